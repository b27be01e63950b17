// The module's own handle on the kernel-mode display driver: gdi32's D3DKMT thunks loaded by
// name, the adapter of the primary display (or a given kernel adapter handle), a kernel device
// on it, and the maker's private escapes in one packet form.
#pragma once

#include "base/heap.h"
#include "ddi/d3dkmthk.h"

#include <cstddef>

namespace tdn {

// ---------------------------------------------------------------------------------------
// The private-escape packet (a wire format, little-endian):
//   fixed header of 208 bytes, input size N at 204, N input bytes at 208, output size M at
//   208 + N, M output bytes at 212 + N; N + M + 212 bytes in all, every byte not named zero.
// ---------------------------------------------------------------------------------------
struct DriverEscapePacket {
    UINT32 Version;         // 2
    UINT32 Interface;       // 0x10002
    UINT32 Reserved8;       // 0
    UINT32 TargetFlags;     // bit 0: GPU 0 is a foreign GPU (device escapes only), else 0
    BYTE Reserved16[56];
    UINT32 SizeWord;        // the packet's byte count (device-level senders: less 76)
    UINT32 HeaderSize;      // 128
    UINT32 HeaderVersion;   // 0x10000
    UINT32 EscapeCode;
    UINT32 RequestKind;     // 2 from KmtAdapter::Escape
    BYTE Reserved92[56];
    UINT32 Status;          // written by the driver: 0 = request served
    BYTE Reserved152[48];
    UINT32 Reserved200;
    UINT32 InputSize;       // N; the input record follows

    static constexpr UINT32 kVersion = 2;
    static constexpr UINT32 kInterface = 0x10002;
    static constexpr UINT32 kHeaderSize = 128;
    static constexpr UINT32 kHeaderVersion = 0x10000;
    static constexpr UINT32 kInputOffset = 208;
    // Header, input-size and output-size words: the packet size for N = M = 0.
    static constexpr UINT32 kFixedBytes = 212;
    static constexpr UINT32 kKindKmtAdapter = 2;

    // The whole byte count N + M + 212; false when it does not fit in 32 bits.
    static bool TotalSize(UINT32 inSize, UINT32 outSize, UINT32* size);

    // Writes the header, the sizes and both records into a zero-filled block of
    // TotalSize(inSize, outSize) bytes. `in` / `out` may be null for a size of 0.
    static void Fill(void* block, UINT32 code, UINT32 requestKind, UINT32 targetFlags, UINT32 sizeWord,
                     UINT32 inSize, const void* in, UINT32 outSize, const void* out);

    // Where the records of a packet lie (offsets from the packet's start).
    static constexpr SIZE_T OutputSizeOffset(UINT32 inSize) { return SIZE_T(kInputOffset) + inSize; }
    static constexpr SIZE_T OutputOffset(UINT32 inSize) { return SIZE_T(kFixedBytes) + inSize; }
};
static_assert(offsetof(DriverEscapePacket, Interface) == 4, "wire format");
static_assert(offsetof(DriverEscapePacket, TargetFlags) == 12, "wire format");
static_assert(offsetof(DriverEscapePacket, SizeWord) == 72, "wire format");
static_assert(offsetof(DriverEscapePacket, HeaderSize) == 76, "wire format");
static_assert(offsetof(DriverEscapePacket, HeaderVersion) == 80, "wire format");
static_assert(offsetof(DriverEscapePacket, EscapeCode) == 84, "wire format");
static_assert(offsetof(DriverEscapePacket, RequestKind) == 88, "wire format");
static_assert(offsetof(DriverEscapePacket, Status) == 148, "wire format");
static_assert(offsetof(DriverEscapePacket, Reserved200) == 200, "wire format");
static_assert(offsetof(DriverEscapePacket, InputSize) == 204, "wire format");
static_assert(sizeof(DriverEscapePacket) == DriverEscapePacket::kInputOffset, "wire format");

// Escape codes sent through KmtAdapter.
constexpr UINT32 kEscapeProfileQuery = 0x03002903;
constexpr UINT32 kEscapeProfileRead = 0x03002A03;
constexpr UINT32 kEscapeGpuState = 0x03000000;
constexpr UINT32 kEscapeDisplayTargets = 0x01001103;

// The caller's record for KmtAdapter::QueryProfileData.
struct ProfileDataQuery {
    WCHAR Name[256];        // file name; must not be empty
    WCHAR Path[256];        // second string: the directory part of the path
    BYTE RequestBytes[48];  // further request bytes, sent as they stand
    BYTE Reserved[8];
    UINT32 ByteCount;       // out: the record's byte count
    UINT64 RecordHandle;    // out: the record's handle, 0 when there is none
};
static_assert(offsetof(ProfileDataQuery, Path) == 512, "layout");
static_assert(offsetof(ProfileDataQuery, RequestBytes) == 1024, "layout");
static_assert(offsetof(ProfileDataQuery, ByteCount) == 1080, "layout");
static_assert(offsetof(ProfileDataQuery, RecordHandle) == 1088, "layout");

// The record for KmtAdapter::ReadProfileData.
struct ProfileDataRead {
    BYTE Reserved[8];
    void* Buffer;          // the caller's buffer; the driver writes the record there
    UINT32 ByteCount;      // in: the buffer's size; out: the record's size
    UINT64 RecordHandle;
};
static_assert(offsetof(ProfileDataRead, Buffer) == 8, "layout");
static_assert(offsetof(ProfileDataRead, ByteCount) == 16, "layout");
static_assert(offsetof(ProfileDataRead, RecordHandle) == 24, "layout");

// Video-memory figures of one physical adapter, in bytes.
struct KmtVideoMemoryCounts {
    UINT64 LocalBudget;
    UINT64 LocalCurrentUsage;
    UINT64 LocalAvailableForReservation;
    UINT64 LocalCurrentReservation;
    UINT64 NonLocalBudget;
    UINT64 NonLocalCurrentUsage;
    UINT64 NonLocalAvailableForReservation;
    UINT64 NonLocalCurrentReservation;
};
static_assert(sizeof(KmtVideoMemoryCounts) == 64, "layout");

constexpr UINT32 kKmtMaxPhysicalAdapters = 4;

// The output of KmtAdapter::QueryVideoMemory: the count (set by the caller, at most
// kKmtMaxPhysicalAdapters) and one record per physical adapter index.
struct KmtVideoMemoryReport {
    UINT32 PhysicalAdapterCount;
    KmtVideoMemoryCounts Adapters[kKmtMaxPhysicalAdapters];
};
static_assert(offsetof(KmtVideoMemoryReport, Adapters) == 8, "layout");

// The thunk table: gdi32's module handle and its entry points, loaded and cleared as a whole.
struct KmtThunks {
    HMODULE Gdi32Module;
    PFND3DKMT_ESCAPE Escape;
    PFND3DKMT_OPENADAPTERFROMGDIDISPLAYNAME OpenAdapterFromGdiDisplayName;
    PFND3DKMT_CLOSEADAPTER CloseAdapter;
    PFND3DKMT_CREATEDEVICE CreateDevice;
    PFND3DKMT_DESTROYDEVICE DestroyDevice;
    PFND3DKMT_QUERYADAPTERINFO QueryAdapterInfo;
    PFND3DKMT_SETQUEUEDLIMIT SetQueuedLimit;
    PFND3DKMT_CREATESYNCHRONIZATIONOBJECT2 CreateSynchronizationObject2;  // null before Windows 6.1
    PFND3DKMT_DESTROYSYNCHRONIZATIONOBJECT DestroySynchronizationObject;
    PFND3DKMT_SIGNALSYNCHRONIZATIONOBJECT2 SignalSynchronizationObject2;
    PFND3DKMT_OPENSYNCHRONIZATIONOBJECT OpenSynchronizationObject;
    PFND3DKMT_WAITFORSYNCHRONIZATIONOBJECT2 WaitForSynchronizationObject2;
    PFND3DKMT_QUERYVIDEOMEMORYINFO QueryVideoMemoryInfo;  // may be null
};
static_assert(sizeof(KmtThunks) == 14 * 8, "layout");

// Loads gdi32.dll and its entry points into an empty table: 1 loaded, 0 failed (the module
// then freed and the whole table zeroed).
int LoadKmtThunks(KmtThunks* table);

// The size of the adapter-information block that Open reads once.
constexpr UINT32 kKmtAdapterInfoBytes = 2400;

// After the table (from offset 8, behind the vtable) come hAdapter and hDevice. The entry
// points are called through the table directly (kmt->CreateSynchronizationObject2(...)); the
// escape entry is Thunks().Escape, as Escape names the packet sender here.
class KmtAdapter : public HeapObject, public KmtThunks {
public:
    explicit KmtAdapter(D3DKMT_HANDLE adapter) : KmtThunks{}, hAdapter(adapter) {}
    virtual ~KmtAdapter();

    KmtAdapter(const KmtAdapter&) = delete;
    KmtAdapter& operator=(const KmtAdapter&) = delete;

    KmtThunks& Thunks() { return *this; }
    const KmtThunks& Thunks() const { return *this; }

    // Loads the thunks, finds the primary display's adapter when hAdapter is 0, creates the
    // kernel device and reads the adapter information once: 0 or E_FAIL.
    HRESULT Open();
    // Destroys the device, closes the adapter (a given handle too), frees gdi32, clears the
    // table and deletes the object.
    void Release();

    // One private escape with N input and M output bytes; `out` receives the output record
    // back (also after a failed call), `status` the driver's status word, which is the
    // caller's to judge. 0, or E_FAIL when N + M + 212 does not fit in 32 bits, the packet
    // cannot be allocated or D3DKMTEscape fails.
    HRESULT Escape(UINT32 code, UINT32 inSize, const void* in, UINT32 outSize, void* out, UINT32* status);

    // Profile database lookup, op 0..4. 1 for another op or an empty name (nothing sent) and
    // when the escape fails; else 0, with ByteCount and RecordHandle 0 when the driver refused.
    int QueryProfileData(UINT32 op, ProfileDataQuery* query);
    // Reads a record into the caller's buffer: 0; 1 when the escape fails, the driver refuses the
    // read (non-zero status) or answers a byte count larger than the buffer (ByteCount then
    // keeps the buffer's size).
    int ReadProfileData(ProfileDataRead* read);
    // Video-memory figures of the first report->PhysicalAdapterCount physical adapters: 0, or 1
    // on the first failed query (records already written stay), without the query entry, or
    // for a count the report has no room for.
    int QueryVideoMemory(KmtVideoMemoryReport* report);

    D3DKMT_HANDLE hAdapter = 0;
    D3DKMT_HANDLE hDevice = 0;
};

// A zero-filled KmtAdapter from the private heap on `adapter` (0: the primary display's),
// opened; null when it cannot be made or opened (everything it opened is closed again).
KmtAdapter* CreateKmtAdapter(D3DKMT_HANDLE adapter);

}  // namespace tdn
