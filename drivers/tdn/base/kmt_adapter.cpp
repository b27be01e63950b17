/*
 * Loads gdi32's D3DKMT entry points by name, opens a display adapter and a kernel device on it,
 * and sends private escapes to the driver. CreateKmtAdapter runs Open, which must succeed before
 * the other calls have entry points and handles to work with; Release undoes it in reverse order.
 * The profile calls build fixed-size request and reply buffers and hand them to Escape, which
 * packs them with DriverEscapePacket, calls the thunk and copies the reply back. QueryProfileData
 * yields the record handle that ReadProfileData needs. QueryVideoMemory uses no packet and calls
 * its own entry point.
 */
#include "base/kmt_adapter.h"

#include "base/byte_fields.h"
#include "base/system_services.h"

#include <cstring>

namespace tdn {

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#endif
// The 8-byte vtable pointer and 14 table pointers of 8 bytes end at 120, where hAdapter starts;
// the two 4-byte handles bring the size to 128. A new thunk moves both handles, so these numbers
// must change with the table.
static_assert(offsetof(KmtAdapter, Gdi32Module) == 8, "the table follows the vtable");
static_assert(offsetof(KmtAdapter, QueryVideoMemoryInfo) == 112, "layout");
static_assert(offsetof(KmtAdapter, hAdapter) == 120, "layout");
static_assert(offsetof(KmtAdapter, hDevice) == 124, "layout");
static_assert(sizeof(KmtAdapter) == 128, "layout");
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace {

// Profile-database requests.
constexpr UINT32 kProfileQueryInBytes = 1152;
// The request packs its fields without gaps after the leading size word: 4 + 512 bytes of name =
// 516, + 512 of path = 1028, + 48 request bytes = 1076 for the sub-code. The rest up to 1152 stays
// zero.
constexpr UINT32 kProfileQueryOffName = 4;
constexpr UINT32 kProfileQueryOffPath = 516;
constexpr UINT32 kProfileQueryOffRequest = 1028;
constexpr UINT32 kProfileQueryOffSubCode = 1076;
constexpr UINT32 kProfileReadInBytes = 64;
constexpr UINT32 kProfileReplyBytes = 64;
// Sub-codes of the profile query, by op.
constexpr UINT32 kProfileSubCodes[] = {3, 5, 6, 7, 12};

constexpr WORD kSyncMajor = 6;
constexpr WORD kSyncMinor = 1;

// GetProcAddress into a typed entry point; false when the export is missing.
template <typename Fn>
bool Lookup(HMODULE module, const char* name, Fn* out) {
    // A missing export also stores null in the output, so an optional entry can be tested later.
    FARPROC proc = GetProcAddress(module, name);
    *out = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc));
    return proc != nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// DriverEscapePacket
// ---------------------------------------------------------------------------------------
bool DriverEscapePacket::TotalSize(UINT32 inSize, UINT32 outSize, UINT32* size) {
    // The sum is made in 64 bits so that a wrap can be seen: inSize 0xFFFFFFFF with outSize 0
    // would come out as 211 in 32 bits and pass for a tiny packet.
    UINT64 total = UINT64(inSize) + UINT64(outSize) + kFixedBytes;
    if (total > 0xFFFFFFFFull) return false;
    if (size) *size = UINT32(total);
    return true;
}

// Only the non-zero fields are written, so the block must arrive zero-filled. With 1152 input and
// 64 output bytes, the input lies at 208, the output size at 1360 and the output record at 1364,
// which ends the packet at 1428.
void DriverEscapePacket::Fill(void* block, UINT32 code, UINT32 requestKind, UINT32 targetFlags, UINT32 sizeWord,
                              UINT32 inSize, const void* in, UINT32 outSize, const void* out) {
    DriverEscapePacket* header = static_cast<DriverEscapePacket*>(block);
    header->Version = kVersion;
    header->Interface = kInterface;
    header->TargetFlags = targetFlags;
    header->SizeWord = sizeWord;
    header->HeaderSize = kHeaderSize;
    header->HeaderVersion = kHeaderVersion;
    header->EscapeCode = code;
    header->RequestKind = requestKind;
    header->InputSize = inSize;
    BYTE* bytes = static_cast<BYTE*>(block);
    // The size test keeps a null pointer, allowed for an empty record, away from memcpy.
    if (inSize) std::memcpy(bytes + kInputOffset, in, inSize);
    // This word moves with the input length, so it cannot be a member of the struct.
    Write32(bytes, OutputSizeOffset(inSize), outSize);
    if (outSize) std::memcpy(bytes + OutputOffset(inSize), out, outSize);
}

// ---------------------------------------------------------------------------------------
// Thunks
// ---------------------------------------------------------------------------------------
int LoadKmtThunks(KmtThunks* table) {
    // A table that already holds a module is refused, since overwriting it would lose the handle
    // that FreeLibrary needs.
    if (!table || table->Gdi32Module) return 0;

    DWORD flags = 0;
    HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    // Systems without AddDllDirectory do not know this search flag and would fail the load, so the
    // export's presence decides whether it is passed.
    if (kernel32 && GetProcAddress(kernel32, "AddDllDirectory")) flags = LOAD_LIBRARY_SEARCH_SYSTEM32;
    HMODULE gdi32 = LoadLibraryExA("gdi32.dll", nullptr, flags);
    if (!gdi32) return 0;

    // The entries are gathered in a local table and copied out only at the end, so the caller gets
    // a complete table or an empty one.
    KmtThunks t = {};
    t.Gdi32Module = gdi32;
    bool ok = Lookup(gdi32, "D3DKMTOpenAdapterFromGdiDisplayName", &t.OpenAdapterFromGdiDisplayName) &&
              Lookup(gdi32, "D3DKMTEscape", &t.Escape) && Lookup(gdi32, "D3DKMTCloseAdapter", &t.CloseAdapter) &&
              Lookup(gdi32, "D3DKMTQueryAdapterInfo", &t.QueryAdapterInfo) &&
              Lookup(gdi32, "D3DKMTCreateDevice", &t.CreateDevice) &&
              Lookup(gdi32, "D3DKMTDestroyDevice", &t.DestroyDevice) &&
              Lookup(gdi32, "D3DKMTSetQueuedLimit", &t.SetQueuedLimit);
    // On older systems the synchronization entries stay null and the load still succeeds; callers
    // must test them before use.
    if (ok && IsWindowsVersionAtLeast(kSyncMajor, kSyncMinor)) {
        ok = Lookup(gdi32, "D3DKMTCreateSynchronizationObject2", &t.CreateSynchronizationObject2) &&
             Lookup(gdi32, "D3DKMTDestroySynchronizationObject", &t.DestroySynchronizationObject) &&
             Lookup(gdi32, "D3DKMTSignalSynchronizationObject2", &t.SignalSynchronizationObject2) &&
             Lookup(gdi32, "D3DKMTOpenSynchronizationObject", &t.OpenSynchronizationObject) &&
             Lookup(gdi32, "D3DKMTWaitForSynchronizationObject2", &t.WaitForSynchronizationObject2);
        // The result is ignored: without this export the load succeeds and QueryVideoMemory
        // returns 1.
        if (ok) Lookup(gdi32, "D3DKMTQueryVideoMemoryInfo", &t.QueryVideoMemoryInfo);  // optional
    }
    if (!ok) {
        FreeLibrary(gdi32);
        *table = KmtThunks{};
        return 0;
    }
    *table = t;
    return 1;
}

// ---------------------------------------------------------------------------------------
// KmtAdapter
// ---------------------------------------------------------------------------------------
KmtAdapter::~KmtAdapter() = default;

// A failure part of the way leaves the module, adapter or device that was already obtained in
// place; the caller must then call Release, as CreateKmtAdapter does.
HRESULT KmtAdapter::Open() {
    KmtThunks& t = Thunks();
    // LoadKmtThunks accepts only an empty table.
    t = KmtThunks{};
    if (LoadKmtThunks(&t) != 1) return E_FAIL;

    if (!hAdapter) {
        // The first primary display device whose adapter opens.
        for (DWORD i = 0;; ++i) {
            DISPLAY_DEVICEW device;
            std::memset(&device, 0, sizeof device);
            device.cb = sizeof device;
            // Running out of display devices is the only way this loop ends without an adapter.
            if (!EnumDisplayDevicesW(nullptr, i, &device, EDD_GET_DEVICE_INTERFACE_NAME)) return E_FAIL;
            if (!(device.StateFlags & DISPLAY_DEVICE_PRIMARY_DEVICE)) continue;
            D3DKMT_OPENADAPTERFROMGDIDISPLAYNAME open;
            std::memset(&open, 0, sizeof open);
            std::memcpy(open.DeviceName, device.DeviceName, sizeof open.DeviceName);
            // A primary device whose adapter does not open is passed over, and the search goes on
            // with the next index.
            if (t.OpenAdapterFromGdiDisplayName(&open) == STATUS_SUCCESS && open.hAdapter) {
                hAdapter = open.hAdapter;
                break;
            }
        }
    }

    D3DKMT_CREATEDEVICE create;
    std::memset(&create, 0, sizeof create);
    create.hAdapter = hAdapter;
    if (t.CreateDevice(&create) != STATUS_SUCCESS) return E_FAIL;
    hDevice = create.hDevice;

    // Read once so that an adapter the driver does not serve is refused here.
    BYTE info[kKmtAdapterInfoBytes];
    std::memset(info, 0, sizeof info);
    D3DKMT_QUERYADAPTERINFO query;
    std::memset(&query, 0, sizeof query);
    query.hAdapter = hAdapter;
    query.Type = KMTQAITYPE_UMDRIVERPRIVATE;
    query.pPrivateDriverData = info;
    query.PrivateDriverDataSize = sizeof info;
    if (t.QueryAdapterInfo(&query) != STATUS_SUCCESS) return E_FAIL;
    return S_OK;
}

// Works on a half-opened object too: handles that are 0 and entry points that are null are
// skipped. The object is gone on return, so the pointer must not be used again.
void KmtAdapter::Release() {
    KmtThunks& t = Thunks();
    // The device was created on the adapter, so it goes first; gdi32 is freed last because both
    // calls run code inside it.
    if (hDevice && t.DestroyDevice) {
        D3DKMT_DESTROYDEVICE destroy = {hDevice};
        t.DestroyDevice(&destroy);
    }
    hDevice = 0;
    if (hAdapter && t.CloseAdapter) {
        D3DKMT_CLOSEADAPTER close = {hAdapter};
        t.CloseAdapter(&close);
    }
    hAdapter = 0;
    if (t.Gdi32Module) FreeLibrary(t.Gdi32Module);
    t = KmtThunks{};
    delete this;
}

// The early E_FAIL returns leave out and status untouched, so callers set their status variable
// beforehand.
HRESULT KmtAdapter::Escape(UINT32 code, UINT32 inSize, const void* in, UINT32 outSize, void* out, UINT32* status) {
    // Every wrap of the 32-bit size sum is refused, not only the one to exactly 0.
    UINT32 size = 0;
    if (!DriverEscapePacket::TotalSize(inSize, outSize, &size)) return E_FAIL;
    if ((inSize && !in) || (outSize && !out) || !Thunks().Escape) return E_FAIL;

    // The zero fill matters: Fill leaves the reserved fields and Status unwritten.
    BYTE* packet = static_cast<BYTE*>(AllocAligned(size));
    if (!packet) return E_FAIL;
    // The output record is sent along with its present contents, which is how the profile calls
    // pass the reply's size word to the driver.
    DriverEscapePacket::Fill(packet, code, DriverEscapePacket::kKindKmtAdapter, 0, size, inSize, in, outSize, out);

    D3DKMT_ESCAPE escape;
    std::memset(&escape, 0, sizeof escape);
    escape.hAdapter = hAdapter;
    escape.hDevice = hDevice;
    escape.Type = D3DKMT_ESCAPE_DRIVERPRIVATE;
    escape.Flags.Value = 0;
    escape.pPrivateDriverData = packet;
    escape.PrivateDriverDataSize = size;
    escape.hContext = 0;
    NTSTATUS result = Thunks().Escape(&escape);

    // Status began as zero, so a call that failed before the driver wrote it also reads 0; the
    // HRESULT has to be checked as well.
    if (status) *status = Read32(packet, offsetof(DriverEscapePacket, Status));
    if (outSize) std::memcpy(out, packet + DriverEscapePacket::OutputOffset(inSize), outSize);
    FreeAligned(packet);
    return result == STATUS_SUCCESS ? S_OK : E_FAIL;
}

int KmtAdapter::QueryProfileData(UINT32 op, ProfileDataQuery* query) {
    // The op indexes kProfileSubCodes, so 0 to 4 are valid; op 4, for example, sends sub-code 12.
    if (op >= sizeof kProfileSubCodes / sizeof kProfileSubCodes[0] || !query || !query->Name[0]) return 1;

    BYTE request[kProfileQueryInBytes];
    BYTE reply[kProfileReplyBytes];
    std::memset(request, 0, sizeof request);
    std::memset(reply, 0, sizeof reply);
    Write32(request, 0, kProfileQueryInBytes);
    std::memcpy(request + kProfileQueryOffName, query->Name, sizeof query->Name);
    std::memcpy(request + kProfileQueryOffPath, query->Path, sizeof query->Path);
    std::memcpy(request + kProfileQueryOffRequest, query->RequestBytes, sizeof query->RequestBytes);
    Write32(request, kProfileQueryOffSubCode, kProfileSubCodes[op]);
    Write32(reply, 0, kProfileReplyBytes);

    UINT32 status = 0;
    HRESULT hr = Escape(kEscapeProfileQuery, sizeof request, request, sizeof reply, reply, &status);
    if (hr == S_OK && status == 0) {
        query->ByteCount = Read32(reply, 4);
        query->RecordHandle = Read64(reply, 8);
    } else {
        query->ByteCount = 0;
        query->RecordHandle = 0;
    }
    // A refusal by the driver still returns 0, so a caller learns whether a record exists from
    // RecordHandle, not from the result.
    return hr == S_OK ? 0 : 1;
}

int KmtAdapter::ReadProfileData(ProfileDataRead* read) {
    // The zero handle left by an unsuccessful QueryProfileData is turned away here, before
    // anything is sent.
    if (!read || !read->RecordHandle || !read->Buffer) return 1;

    BYTE request[kProfileReadInBytes];
    BYTE reply[kProfileReplyBytes];
    std::memset(request, 0, sizeof request);
    std::memset(reply, 0, sizeof reply);
    Write32(request, 0, kProfileReadInBytes);
    Write32(request, 4, read->ByteCount);
    Write64(request, 8, read->RecordHandle);
    // The request carries the buffer's address, so the record does not travel in the packet; the
    // buffer must stay valid until Escape returns.
    Write64(request, 16, UINT64(reinterpret_cast<UINT_PTR>(read->Buffer)));
    Write32(reply, 0, kProfileReplyBytes);

    UINT32 status = 0;
    if (Escape(kEscapeProfileRead, sizeof request, request, sizeof reply, reply, &status) != S_OK) return 1;
    // A read the driver refused has filled nothing.
    if (status != 0) return 1;
    // The buffer holds ByteCount bytes; a larger count would send the parser past its end.
    UINT32 count = Read32(reply, 4);
    if (count > read->ByteCount) return 1;
    // With a 4096-byte buffer, a reply of 1000 sets ByteCount to 1000, while a reply of 0 counts
    // as success and leaves it at 4096.
    if (count) read->ByteCount = count;
    return 0;
}

int KmtAdapter::QueryVideoMemory(KmtVideoMemoryReport* report) {
    if (!report) return 1;
    UINT32 count = report->PhysicalAdapterCount;
    // Asking for no adapters succeeds even where the query entry is missing.
    if (!count) return 0;
    if (count > kKmtMaxPhysicalAdapters || !QueryVideoMemoryInfo) return 1;
    for (UINT32 i = 0; i < count; ++i) {
        KmtVideoMemoryCounts& record = report->Adapters[i];
        D3DKMT_QUERYVIDEOMEMORYINFO info;
        // Each adapter takes two queries, local memory first and then non-local, so a count of 2
        // makes four calls. A failure on the second leaves that adapter's record half filled.
        for (UINT32 group = 0; group < 2; ++group) {
            // The structure also carries the previous answer, so it is cleared before it is used
            // again.
            std::memset(&info, 0, sizeof info);
            info.hProcess = nullptr;
            info.hAdapter = hAdapter;
            info.MemorySegmentGroup = group ? D3DKMT_MEMORY_SEGMENT_GROUP_NON_LOCAL : D3DKMT_MEMORY_SEGMENT_GROUP_LOCAL;
            info.PhysicalAdapterIndex = i;
            if (QueryVideoMemoryInfo(&info) != STATUS_SUCCESS) return 1;
            if (group == 0) {
                record.LocalBudget = info.Budget;
                record.LocalCurrentUsage = info.CurrentUsage;
                record.LocalAvailableForReservation = info.AvailableForReservation;
                record.LocalCurrentReservation = info.CurrentReservation;
            } else {
                record.NonLocalBudget = info.Budget;
                record.NonLocalCurrentUsage = info.CurrentUsage;
                record.NonLocalAvailableForReservation = info.AvailableForReservation;
                record.NonLocalCurrentReservation = info.CurrentReservation;
            }
        }
    }
    return 0;
}

KmtAdapter* CreateKmtAdapter(D3DKMT_HANDLE adapter) {
    KmtAdapter* kmt = new KmtAdapter(adapter);
    // The class's operator new is noexcept, so a failed allocation arrives here as null and the
    // constructor has not run.
    if (!kmt) return nullptr;
    if (kmt->Open() != S_OK) {
        // Release also deletes the object, so no separate delete may follow. A handle passed in by
        // the caller is closed here as well if the thunks were loaded.
        kmt->Release();
        return nullptr;
    }
    return kmt;
}

}  // namespace tdn
