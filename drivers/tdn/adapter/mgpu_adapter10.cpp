/*
 * Presents two or more GPUs to the Direct3D 10/11 runtime as one adapter and answers the runtime's
 * adapter calls from the vendor driver's per-GPU adapters. Open probes the drivers, loads the
 * vendor module, reads the settings and runs Init, and hands out its entry points last, once
 * nothing can fail any more. The vendor driver is given interposed callbacks whose handle is the
 * adapter object, so kernel driver answers can be evened out between GPUs before the vendor code
 * reads them. OpenDriverAdapters10 stores the vendor function table and the GPU ranking, and the
 * size, caps and version queries depend on that state.
 */
#include "adapter/mgpu_adapter10.h"

#include "base/byte_fields.h"
#include "adapter/probe.h"
#include "base/proc_address.h"
#include "base/system_services.h"
#include "base/tls_slot.h"
#include "adapter/vendor_drivers.h"
#include "adapter/qop_service_table.h"
#include "settings/app_profile.h"
#include "settings/mgpu_settings.h"
#include "settings/settings_store.h"

#include <cstring>

namespace tdn {
namespace {

constexpr char kVendorDriver[] = "zuvuxp64.dll";
constexpr char kVendorServices[] = "zuvdxx64.dll";
// Same value as TLS_OUT_OF_INDEXES; InitVendorTls takes it to mean that the vendor has no slot.
constexpr UINT kNoTlsIndex = 0xFFFFFFFFu;
constexpr UINT kHostPathChars = 1024;

// Capability types of the merge.
constexpr UINT kCapsThreading = D3D11DDICAPS_THREADING;          // 128
constexpr UINT kCapsShader = D3D11DDICAPS_SHADER;                // 129
constexpr UINT kCapsPipeline = D3D11DDICAPS_3DPIPELINESUPPORT;   // 130
// For the types without a public name, the constant tells the merge in GetCaps: All and Both give
// 1 only if the merged GPUs all answer nonzero, And is a bitwise AND, Min is a signed minimum, and
// Source only changes which GPU's answer is copied.
constexpr UINT kCapsBoth131 = 131;
constexpr UINT kCapsAll132 = 132;
constexpr UINT kCapsAnd134 = 134;
constexpr UINT kCapsAndGpu0136 = 136;
constexpr UINT kCapsAnd137 = 137;
constexpr UINT kCapsMin143 = 143;
constexpr UINT kCapsSource145 = 145;
constexpr UINT kCapsAll155 = 155;
constexpr UINT kCapsSource156 = 156;
constexpr UINT kCapsSource157 = 157;

// These are indices for Word(), not values. For the pipeline override a stored 0xFFFFFFFF means no
// override.
constexpr UINT kWordPipelineOverride = MgpuSettings::SettingsWord30;
constexpr UINT kWordDeferredContexts = MgpuSettings::DeferredContextSizing;  // 54
constexpr UINT kWordThreadingMerge = MgpuSettings::SettingsWord173;
constexpr UINT kWordSwitchMode = MgpuSettings::SwitchMode;  // 206
constexpr UINT kPropertyMaxPipelineAllowed = 26;
constexpr UINT kAppIdCompositor = 20;

// Bare file names, because IsDirect2DTestHost strips the directory before it compares.
const WCHAR* const kDirect2DTestHosts[] = {
    TDN_W("BlankD2D.exe"),  TDN_W("BrushTest.exe"),    TDN_W("D2DPerf.exe"), TDN_W("Direct2DHelloWorld.exe"),
    TDN_W("mshtmpad.exe"), TDN_W("MoGoScroll.exe"), TDN_W("PanZoom.exe"),
};

MgpuAdapter10* FromHandle(D3D10DDI_HADAPTER adapter) { return static_cast<MgpuAdapter10*>(adapter.pDrvPrivate); }

D3D10DDI_HADAPTER VendorHandle(void* handle) {
    D3D10DDI_HADAPTER h;
    h.pDrvPrivate = handle;
    return h;
}

// Gives the highest bit set among bits 8, 7, 3, 2 and 1, so GPUs can be compared by a plain
// number. Bits 0x8F score 7, 0x7 scores 2 and 0x3 scores 1. An answer of 0x1 or 0 scores 0, which
// Open and AdjustModeForGpuCaps read as a GPU with no higher pipeline level.
UINT PipelineScore(UINT bits) {
    if (bits & (1u << 8)) return 8;
    if (bits & (1u << 7)) return 7;
    if (bits & (1u << 3)) return 3;
    if (bits & (1u << 2)) return 2;
    return (bits >> 1) & 1u;
}

}  // namespace

// --- free functions ----------------------------------------------------------------------------

UINT GetDdiInterfaceLevel(UINT ddiInterface) {
    // Interface numbers are not ordered by level: 0xA0002 is level 3 while the larger 0xA0003 is
    // level 2. That is why the older ones are listed one by one instead of compared as ranges.
    switch (ddiInterface) {
        case 0xA0000: return 1;
        case 0xA0001:
        case 0xA0003:
        case 0xA0006:
        case 0xA0009: return 2;
        case 0xA0002:
        case 0xA0004:
        case 0xA0007:
        case 0xA000A: return 3;
        case 0xB0009:
        case 0xB000A:
        case 0xB000B: return 4;
        case 0xB000F: return 5;
        case 0xB0010: return 6;
        case 0xB0020: return 7;
        default: break;
    }
    // From here levels rise by one per interface number: 0xB0022 gives 8, 0xB0024 gives 10 and
    // 0xB0027 gives 13. Anything newer stays at 13, and unlisted numbers below the range, such as
    // 0xB0021, give 0.
    if (ddiInterface >= 0xB0022 && ddiInterface <= 0xB0027) return 8 + (ddiInterface - 0xB0022);
    if (ddiInterface > 0xB0027) return 13;
    return 0;
}

// Compares only what follows the last backslash, ignoring case, so the directory of the program
// does not matter. A null path is no match.
bool IsDirect2DTestHost(const WCHAR* hostPath) {
    if (!hostPath) return false;
    const WCHAR* name = hostPath;
    for (const WCHAR* p = hostPath; *p; ++p) {
        if (*p == WCHAR('\\')) name = p + 1;
    }
    for (const WCHAR* host : kDirect2DTestHosts) {
        if (lstrcmpiW(name, host) == 0) return true;
    }
    return false;
}

// Edits a kernel driver answer in place so that the GPUs' records agree. The layout is recognised
// from the length alone: a header of kKmdAdapterInfoSize bytes, then records of one of two sizes.
// A length that fits neither layout leaves the block untouched.
void FixupAdapterPrivateData(MgpuAdapter* adapter, void* block, UINT size) {
    if (!adapter || !block || size < kKmdAdapterInfoSize) return;
    BYTE* bytes = static_cast<BYTE*>(block);
    // Cannot wrap below zero, because the check at the top has already refused blocks shorter than
    // the header.
    const UINT n = size - kKmdAdapterInfoSize;
    const UINT gpuCount = adapter->GpuCount;

    // A length divisible by both record sizes is left to the other branch, and a single record has
    // nothing to be matched against.
    if (n % kKmdRecordSize608 == 0 && n % kKmdRecordSize14848 != 0 && n / kKmdRecordSize608 >= 2) {
        const UINT records = n / kKmdRecordSize608;
        const BYTE* first = bytes + kKmdAdapterInfoSize;
        // Every record must carry its own valid check word before any is touched: a corrupt
        // answer is handed on exactly as the driver wrote it, so that its reader refuses it
        // whichever GPU's record is wrong, rather than getting fresh check words over bad data.
        for (UINT i = 0; i < records; ++i) {
            const BYTE* record = first + i * kKmdRecordSize608;
            UINT expected = 0;
            if (!Record608CheckWord(record, &expected) || expected != Read32(record, kmd608::kCheckWord)) return;
        }
        // The first record is the model: its bit 19 is copied to the others, whether set or clear.
        const UINT bit19 = Read32(first, kmd608::kFlags500) & (1u << 19);
        for (UINT i = 1; i < records; ++i) {
            BYTE* record = bytes + kKmdAdapterInfoSize + i * kKmdRecordSize608;
            Write32(record, kmd608::kFlags500, (Read32(record, kmd608::kFlags500) & ~(1u << 19)) | bit19);
            if (adapter->Mode == kModeAfr)
                std::memcpy(record + kmd608::kDriverName, first + kmd608::kDriverName, kmd608::kDriverNameChars);
            // The check word must be renewed after the flag and name edits. The old one no longer
            // matches the record, and a reader that verifies it would refuse the data.
            Write32(record, kmd608::kCheckWord, 0);
            UINT sum = 0;
            Record608CheckWord(record, &sum);
            Write32(record, kmd608::kCheckWord, sum);
        }
    } else if (n == gpuCount * kKmdRecordSize14848) {
        // Both flags start at 1 and one GPU without the bit clears them, so 1 means that every GPU
        // has it. They are worked out in locals and published once, so another thread never sees a
        // half-finished result.
        LONG flag17 = 1;
        LONG flag2 = 1;
        for (UINT g = 0; g < gpuCount; ++g) {
            const BYTE* record = bytes + kKmdAdapterInfoSize + g * kKmdRecordSize14848;
            if (!(Read32(record, kmd14848::kFlags11776) & (1u << 17))) flag17 = 0;
            if (!(record[kmd14848::kFlags11788] & (1u << 2))) flag2 = 0;
        }
        InterlockedExchange(&adapter->AllGpusDetailFlag17, flag17);
        InterlockedExchange(&adapter->AllGpusDetailFlag2, flag2);
    }
}

// Performs a complete trial open on a temporary adapter and writes the resulting mode decision as
// text. The returned HRESULT is that of the open; the text is filled in for a failed open as well.
HRESULT DescribeMgpuOpen(const D3D10DDIARG_OPENADAPTER* args, BOOL secondForm, WCHAR* text, size_t chars) {
    if (text && chars) text[0] = 0;
    if (!args) return E_INVALIDARG;
    void* memory = PrivateHeapAlloc(kMgpuAdapter10Size);
    if (!memory) return E_OUTOFMEMORY;
    MgpuAdapter10* adapter = new (memory) MgpuAdapter10();
    D3D10DDIARG_OPENADAPTER copy = *args;
    D3D10_2DDI_ADAPTERFUNCS funcs = {};
    // In the DDI structure pAdapterFuncs and pAdapterFuncs_2 share storage, so this one assignment
    // sends the entry points of either form to the local table and leaves the caller's table
    // alone.
    copy.pAdapterFuncs_2 = &funcs;
    char vendorDir[kVendorDirChars] = {};
    HRESULT hr = MgpuAdapter10::Open(adapter, &copy, secondForm, vendorDir);
    FormatModeDecision(adapter, text, chars);
    // Open does not free the adapter when it fails, so it is released here on both outcomes, after
    // the text has been taken from it.
    MgpuAdapter::Release(adapter);
    return hr;
}

// --- the open ------------------------------------------------------------------------------------

HRESULT MgpuAdapter10::Open(MgpuAdapter10* adapter, D3D10DDIARG_OPENADAPTER* args, BOOL secondForm, char* vendorDir) {
    // The adapter stays the caller's on every failure. Some failures clear hAdapter and others
    // leave it as it was, so callers must go by the HRESULT and not by the handle.
    if (!adapter || !args) return E_FAIL;

    // The runtime's callbacks, and the interposers the vendor drivers see instead.
    adapter->RuntimeAdapterCallbacks = args->pAdapterCallbacks ? *args->pAdapterCallbacks : D3DDDI_ADAPTERCALLBACKS{};
    adapter->InterposedCallbacks = D3DDDI_ADAPTERCALLBACKS{};
    // An interposer is offered only where the runtime supplied the callback, so the vendor driver
    // sees the same set of null and non-null entries as it would without the group.
    if (adapter->RuntimeAdapterCallbacks.pfnQueryAdapterInfoCb)
        adapter->InterposedCallbacks.pfnQueryAdapterInfoCb = QueryAdapterInfoCb;
    if (adapter->RuntimeAdapterCallbacks.pfnGetMultisampleMethodListCb)
        adapter->InterposedCallbacks.pfnGetMultisampleMethodListCb = GetMultisampleMethodListCb;
    if (adapter->RuntimeAdapterCallbacks.pfnQueryAdapterInfoCb2)
        adapter->InterposedCallbacks.pfnQueryAdapterInfoCb2 = QueryAdapterInfoCb2;
    adapter->RuntimeInterface = args->Interface;
    adapter->RuntimeVersion = args->Version;
    adapter->RuntimeAdapter = args->hRTAdapter.handle;
    // Out of range until RankGpus has run; the BestGpu < GpuCount tests elsewhere depend on this
    // to skip an unranked group.
    adapter->BestGpu = 0xFFFFFFFFu;

    // The open-argument block the probe and the vendor's group open see.
    D3D10_2DDI_ADAPTERFUNCS vendorFuncs = {};
    D3D10DDIARG_OPENADAPTER openArgs;
    std::memset(&openArgs, 0, sizeof openArgs);
    // The adapter object itself is the runtime handle the vendor sees. The interposed callbacks
    // cast it back and pass RuntimeAdapter on in its place.
    openArgs.hRTAdapter.handle = adapter;
    openArgs.hAdapter.pDrvPrivate = nullptr;
    openArgs.Interface = args->Interface;
    openArgs.Version = args->Version;
    openArgs.pAdapterCallbacks = &adapter->InterposedCallbacks;
    openArgs.pAdapterFuncs_2 = &vendorFuncs;

    AdapterOpenInfo info;
    std::memset(&info, 0, sizeof info);
    QopServiceTable qopServices = {};
    AdapterServiceTable adapterServices = {};
    BYTE vendorBlock[kVendorQueryBlockSize];
    std::memset(vendorBlock, 0, sizeof vendorBlock);
    // Everything info points to lives in this stack frame, so these pointers end with the call.
    info.Version = kAdapterOpenInfoVersion;
    info.OpenArgs = &openArgs;
    info.QopServices = &qopServices;
    info.AdapterServices = &adapterServices;
    info.VendorQueryBlock = vendorBlock;

    HRESULT probed = ProbeAdapter10(&info, vendorDir);
    // Recorded before the result is checked, so the adapter carries it after a failed probe too.
    adapter->NewGenDriver = (info.Flags & kOpenInfoNewGenDriver) ? 1 : 0;
    if (probed != S_OK) {
        args->hAdapter.pDrvPrivate = nullptr;
        return probed;
    }
    // The group needs at least two GPUs, and no more than the per-GPU arrays can hold.
    if (adapter->NewGenDriver || info.GpuCount < 2 || info.GpuCount > kMgpuMaxGpus) {
        args->hAdapter.pDrvPrivate = nullptr;
        return E_FAIL;
    }

    // The Direct2D test programs stay on the single-GPU driver.
    if (!(info.Topology.FlagBits & (1u << 3)) && !(info.Info.Flags & kInfoFlagKmd7)) {
        WCHAR hostPath[kHostPathChars];
        std::memset(hostPath, 0, sizeof hostPath);
        GetModuleFileNameW(nullptr, hostPath, kHostPathChars);
        // Older Windows versions do not terminate a path that was cut to the buffer size, so the
        // last character is forced to zero.
        hostPath[kHostPathChars - 1] = 0;
        if (IsDirect2DTestHost(hostPath)) {
            args->hAdapter.pDrvPrivate = nullptr;
            return E_FAIL;
        }
    }

    // Stays loaded until the destructor, since the vendor function pointers kept in the adapter
    // lead into it. A missing module or query export is tolerated here, but OpenDriverAdapters10
    // cannot work without the module.
    adapter->VendorModule = LoadDriverLibrary(kVendorDriver, vendorDir);
    if (adapter->VendorModule) {
        auto queryAdapters = GetProcAddressAs<PFN_QOP_QUERY_ADAPTERS10>(adapter->VendorModule, "QopQueryAdapters10");
        if (queryAdapters) queryAdapters(&info);
    }
    // The vendor query received a writable info, so the GPU count is tested again.
    if (info.GpuCount > 1) FixupQopAdapterLinks(&info.Info, &info.Topology);
    // The probe puts the driver set's forwarders in the adapter services; they take a driver
    // set as their context, and this road has none: the vendor's group open hands out a context
    // of its own. Only services the vendor put there itself are called with it.
    if (AdapterServiceTable* services = info.AdapterServices) {
        if (services->Entries[0] == &VendorDriverSet::AdapterServiceQuery) services->Entries[0] = nullptr;
        if (services->Entries[1] == &VendorDriverSet::AdapterServiceSet) services->Entries[1] = nullptr;
    }

    SettingsStore* store = nullptr;
    // Settings come through the runtime's second query callback if it exists and the driver is new
    // enough. That is shown by the detail flag or by an interface version of 0x2600 or higher,
    // which counts only when its own flag marks it as present. Otherwise they are read from the
    // registry by driver name.
    const bool runtimeRegistry =
        adapter->RuntimeAdapterCallbacks.pfnQueryAdapterInfoCb2 &&
        ((info.Flags & kOpenInfoDetailFlag) ||
         ((info.Info.Flags & kInfoFlagInterfaceVersion) && info.Info.KmdInterfaceVersion >= 0x2600));
    if (runtimeRegistry) {
        SettingsQueryContext context = {adapter->RuntimeAdapterCallbacks.pfnQueryAdapterInfoCb2, adapter->RuntimeAdapter};
        store = CreateCallbackSettings(&context);
    } else {
        store = CreateRegistrySettings(info.DriverName);
    }
    if (!store) return E_FAIL;

    // The result is not checked: without a vendor slot VendorTls stays null and the open goes on.
    adapter->InitVendorTls(vendorDir);
    UINT initialised = adapter->Init(info.GpuCount, info.QopServices, info.AdapterServices, store, &info.Info,
                                     &info.Topology, &openArgs);
    // Destroyed before Init's result is examined, so that none of the returns below can leak it.
    DestroySettings(store);

    // The first form does not run Direct3D 10.1 on a group whose weakest GPU has no pipeline
    // level of its own.
    if (!secondForm && !(adapter->Config.Flags & kMgpuConfigGpu0Foreign) &&
        args->Interface == D3D10_1_DDI_INTERFACE_VERSION && adapter->WeakestScore == 0) {
        // WeakestScore is 0 when a GPU reported none of the bits PipelineScore looks at, or when
        // its caps call failed. The probed count is put back so that the adapter still describes
        // the group after this refusal.
        adapter->GpuCount = info.GpuCount;
        args->hAdapter.pDrvPrivate = nullptr;
        return E_FAIL;
    }
    if (initialised != 0) return E_FAIL;
    if (adapter->FillQopDriverSet() != 0) return E_FAIL;

    // Nothing below can fail. From here the runtime holds the adapter and gives it back through
    // CloseAdapter.
    args->hAdapter.pDrvPrivate = adapter;
    D3D10DDI_ADAPTERFUNCS* funcs = args->pAdapterFuncs;
    funcs->pfnCalcPrivateDeviceSize = nullptr;
    funcs->pfnCreateDevice = nullptr;
    funcs->pfnCloseAdapter = nullptr;
    // Only the second form's table has these two entries. A first-form table ends after
    // pfnCloseAdapter, so writing them there would overrun the runtime's memory.
    if (secondForm) {
        args->pAdapterFuncs_2->pfnGetCaps = GetCaps;
        args->pAdapterFuncs_2->pfnGetSupportedVersions = GetSupportedVersions;
    }
    funcs->pfnCalcPrivateDeviceSize = CalcPrivateDeviceSize;
    funcs->pfnCreateDevice = CreateDevice;
    funcs->pfnCloseAdapter = CloseAdapter;
    return S_OK;
}

// QopDrivers holds copies of the VendorModule handle, so it is deleted before the module is
// unloaded.
MgpuAdapter10::~MgpuAdapter10() {
    for (UINT g = 0; g < kMgpuMaxGpus; ++g) {
        FreeAligned(VersionLists[g]);
        VersionLists[g] = nullptr;
        VersionCounts[g] = 0;
        VersionCapacity[g] = 0;
    }
    VersionsCached = 0;
    delete QopDrivers;
    QopDrivers = nullptr;
    if (VendorModule) FreeLibrary(VendorModule);
    VendorModule = nullptr;
    ReleaseVendorTls();
}

VendorDriverSet* MgpuAdapter10::GetQopDriverSet() { return QopDrivers; }

// Returns 0 on success. One vendor module serves the whole group, so each slot in use gets the
// same handle, with no reference added, and slots past GpuCount are cleared. An existing set is
// refilled rather than replaced.
UINT MgpuAdapter10::FillQopDriverSet() {
    if (!QopDrivers) QopDrivers = new VendorDriverSet10();
    if (!QopDrivers) return 1;
    QopDrivers->GpuCount = GpuCount;
    for (UINT g = 0; g < kMgpuMaxGpus; ++g) {
        QopDrivers->Gpus[g].Module = g < GpuCount ? VendorModule : nullptr;
        QopDrivers->Gpus[g].ChipFamily = g < GpuCount ? Info.Gpus[g].ChipFamily : 0;
    }
    return 0;
}

// Returns 0 only when a slot was wrapped. An earlier slot is released first, so repeated calls do
// not pile up wrappers.
UINT MgpuAdapter10::InitVendorTls(const char* vendorDir) {
    ReleaseVendorTls();
    HMODULE services = LoadDriverLibrary(kVendorServices, vendorDir);
    if (!services) return 1;
    UINT result = 1;
    auto query = GetProcAddressAs<PFN_QDX_QUERY_TLS_LOOKUP_TABLE>(services, "QdxQueryTlsLookupTable");
    if (query) {
        BYTE record[kVendorTlsRecordBytes];
        std::memset(record, 0, sizeof record);
        if (query(record) == S_OK) {
            // The first 32 bits of the record hold the slot index, the only part of the answer
            // that is used.
            const UINT index = Read32(record, 0);
            if (index != kNoTlsIndex) {
                VendorTls = WrapTlsSlot(index);
                if (VendorTls) result = 0;
            }
        }
    }
    // Only the index is kept, so the library reference is dropped whether or not the query worked.
    FreeLibrary(services);
    return result;
}

// Clears the pointer after the release, so both InitVendorTls and the destructor can call this
// without releasing a slot twice.
void MgpuAdapter10::ReleaseVendorTls() {
    if (!VendorTls) return;
    ReleaseTlsSlot(VendorTls);
    VendorTls = nullptr;
}

// --- the vendor adapters -------------------------------------------------------------------------

UINT MgpuAdapter10::OpenGpuAdapters(void* openArgs, UINT count, void** handles, void** context) {
    return OpenDriverAdapters10(static_cast<D3D10DDIARG_OPENADAPTER*>(openArgs), count, handles, context);
}

// Opens all GPUs with a single vendor call that fills the handles array. Returns 0 on success, and
// the adapter's function table and ranking change only then.
UINT MgpuAdapter10::OpenDriverAdapters10(D3D10DDIARG_OPENADAPTER* block, UINT count, void** handles, void** context) {
    if (!VendorModule || !block || !block->pAdapterFuncs_2 || !handles || count == 0 || count > kMgpuMaxGpus) return 1;
    auto open = GetProcAddressAs<PFN_QOP_OPEN_ADAPTERS10>(VendorModule, "QopOpenAdapters10");
    if (!open) return 1;
    QopOpenAdapters10Args record;
    std::memset(&record, 0, sizeof record);
    record.OpenArgs = block;
    // One bit per GPU from bit 0 up: a count of 2 gives 0x3 and 4 gives 0xF.
    record.GpuMask = (1u << count) - 1;
    record.AdapterHandles = handles;
    if (open(&record) != S_OK) return 1;
    // The table belongs to the caller, in Open's case a local variable, so it is copied into the
    // adapter. This has to come before RankGpus, which calls pfnGetCaps through the copy.
    VendorAdapterFuncs = *block->pAdapterFuncs_2;
    RankGpus(count, handles);
    if (context) *context = record.Context;
    return 0;
}

// Finds the strongest and weakest GPU by pipeline score. Comparisons are strict, so a tie goes to
// the lower index: scores 3, 7, 7 give BestGpu 1 and WeakestGpu 0. The handles are a parameter, so
// ranking does not depend on GpuAdapterHandles being filled yet.
void MgpuAdapter10::RankGpus(UINT count, void* const* handles) {
    BestGpu = 0;
    WeakestGpu = 0;
    BestScore = 0;
    WeakestScore = 8;
    bool first = true;
    for (UINT g = 0; g < count && g < kMgpuMaxGpus; ++g) {
        UINT bits = 0;
        if (VendorAdapterFuncs.pfnGetCaps && handles) {
            D3D10_2DDIARG_GETCAPS caps;
            std::memset(&caps, 0, sizeof caps);
            caps.Type = kCapsPipeline;
            caps.pData = &bits;
            caps.DataSize = sizeof bits;
            // Drops anything written by a failed call, so that GPU ranks as 0 instead of by a
            // partial answer.
            if (FAILED(VendorAdapterFuncs.pfnGetCaps(VendorHandle(handles[g]), &caps))) bits = 0;
        }
        const UINT score = PipelineScore(bits);
        if (first || score > BestScore) {
            BestScore = score;
            BestGpu = g;
        }
        if (first || score < WeakestScore) {
            WeakestScore = score;
            WeakestGpu = g;
        }
        first = false;
    }
}

// Returns 0 on success. The stored handle is not cleared here, so a second call for the same GPU
// would reach the vendor with a closed handle.
UINT MgpuAdapter10::CloseGpuAdapter(UINT gpu) {
    if (gpu >= kMgpuMaxGpus || !GpuAdapterHandles[gpu] || !VendorAdapterFuncs.pfnCloseAdapter) return 1;
    return FAILED(VendorAdapterFuncs.pfnCloseAdapter(VendorHandle(GpuAdapterHandles[gpu]))) ? 1 : 0;
}

// Creates one GPU's vendor device in memory of its own. On success the block passes to the caller
// through vendorDevice; it came from AllocAligned and so must go back through FreeAligned.
UINT MgpuAdapter10::CreateGpuDevice(UINT gpu, void* createArgs, void** vendorDevice) {
    auto* args = static_cast<D3D10DDIARG_CREATEDEVICE*>(createArgs);
    if (!args || gpu >= GpuCount || gpu >= kMgpuMaxGpus || !VendorAdapterFuncs.pfnCalcPrivateDeviceSize ||
        !VendorAdapterFuncs.pfnCreateDevice)
        return 1;
    const D3D10DDI_HADAPTER handle = VendorHandle(GpuAdapterHandles[gpu]);
    D3D10DDIARG_CALCPRIVATEDEVICESIZE sizeArgs = {args->Interface, args->Version, args->Flags};
    const SIZE_T size = VendorAdapterFuncs.pfnCalcPrivateDeviceSize(handle, &sizeArgs);
    if (size == 0) return 1;
    void* block = AllocAligned(size);
    if (!block) return 1;
    // The caller's arguments are lent to the vendor with only the device memory swapped. The old
    // value is restored on success and failure alike, so the same arguments can serve the next
    // GPU.
    const D3D10DDI_HDEVICE saved = args->hDrvDevice;
    args->hDrvDevice.pDrvPrivate = block;
    const HRESULT hr = VendorAdapterFuncs.pfnCreateDevice(handle, args);
    args->hDrvDevice = saved;
    if (FAILED(hr)) {
        FreeAligned(block);
        return 1;
    }
    if (vendorDevice) *vendorDevice = block;
    return 0;
}

// Returns the mode unchanged or switches the group to passthrough on its strongest GPU. With
// interface 0xB000A and scores 1 and 7, the weak GPU would hold the group back, so if none of the
// exceptions below applies PrimaryGpu becomes 1.
UINT MgpuAdapter10::AdjustModeForGpuCaps(UINT mode) {
    if (RuntimeInterface < 0xB000A || WeakestScore >= 2) return mode;
    UINT value = 0;
    // True if any one source says so: the profile property set to 1, Windows 8 (6.2) or later, a
    // runtime version from 0x2000A, or a nonzero switch mode setting. When true, the mode is kept.
    bool a;
    if (ProfileValue(kPropertyMaxPipelineAllowed, 0, &value) && value == 1) {
        a = true;
    } else if (IsWindowsVersionAtLeast(6, 2)) {
        a = true;
    } else if (RuntimeInterface >= 0xB000A && RuntimeVersion >= 0x2000A) {
        a = true;
    } else {
        a = Word(kWordSwitchMode) != 0;
    }
    const bool b = (Config.Flags & kMgpuConfigExtBattery) && (Config.Flags & kMgpuConfigKmdBit5);
    const bool switchable =
        Config.TopologyMode == kTopologyModeDynamicOb || Config.TopologyMode == kTopologyModeDynamicObTd;
    if (ProfileAppId() == kAppIdCompositor || a || b || !switchable) return mode;
    // BestGpu is still 0xFFFFFFFF if no ranking has run, and must not become PrimaryGpu.
    if (BestGpu >= GpuCount) return mode;
    PrimaryGpu = BestGpu;
    PassthroughReason = ReasonMaxPipeline;
    return kModePassthrough;
}

// Asks the runtime directly, not through the interposer. Returns 0 on success; a path longer than
// the buffer is cut to chars - 1 characters and terminated.
UINT MgpuAdapter10::GetDriverKeyPath(WCHAR* out, UINT chars) {
    if (!out || chars == 0) return 1;
    out[0] = 0;
    KmdAdapterInfo* block = QueryKmdAdapterInfo(RuntimeAdapter, RuntimeAdapterCallbacks.pfnQueryAdapterInfoCb, nullptr);
    if (!block) return 1;
    WCHAR path[kDriverKeyPathChars];
    CopyDriverKeyPath(block, path);
    lstrcpynW(out, path, int(chars));
    FreeAligned(block);
    return 0;
}

// --- the adapter functions -----------------------------------------------------------------------

SIZE_T APIENTRY MgpuAdapter10::CalcPrivateDeviceSize(D3D10DDI_HADAPTER handle,
                                                    const D3D10DDIARG_CALCPRIVATEDEVICESIZE* args) {
    MgpuAdapter10* adapter = FromHandle(handle);
    SIZE_T size = 0;
    if (adapter && args && adapter->BestGpu < adapter->GpuCount && adapter->BestGpu < kMgpuMaxGpus &&
        adapter->VendorAdapterFuncs.pfnCalcPrivateDeviceSize) {
        D3D10DDIARG_CALCPRIVATEDEVICESIZE copy = {args->Interface, args->Version, args->Flags};
        size = adapter->VendorAdapterFuncs.pfnCalcPrivateDeviceSize(
            VendorHandle(adapter->GpuAdapterHandles[adapter->BestGpu]), &copy);
    }
    // The runtime allocates one block of this size, so the larger of the group device and the best
    // GPU's vendor device is reported. Without a usable vendor answer the group device's own size
    // stands.
    return size > kMgpuDevice10Size ? size : kMgpuDevice10Size;
}

HRESULT APIENTRY MgpuAdapter10::CreateDevice(D3D10DDI_HADAPTER handle, D3D10DDIARG_CREATEDEVICE* args) {
    MgpuAdapter10* adapter = FromHandle(handle);
    if (!adapter || !args) return E_INVALIDARG;
    // The device and the handles it gives the vendor drivers need 8-aligned device memory.
    const auto memory = reinterpret_cast<UINT_PTR>(args->hDrvDevice.pDrvPrivate);
    // On a 64-bit build the mask is 7: an address ending in 0x8 passes, one ending in 0xC is
    // refused.
    if (memory == 0 || (memory & (alignof(void*) - 1)) != 0) return E_FAIL;
    // Kept per adapter, not per device, so it is the callback of the device created last.
    adapter->RuntimeEscapeCb = args->pKTCallbacks ? args->pKTCallbacks->pfnEscapeCb : nullptr;
    return BuildMgpuDevice10(adapter, args);
}

HRESULT APIENTRY MgpuAdapter10::CloseAdapter(D3D10DDI_HADAPTER handle) {
    MgpuAdapter::Release(FromHandle(handle));
    return S_OK;
}

// Asks every GPU into a buffer of its own, copies the source GPU's answer to the caller, then
// merges the others in by a rule that depends on the type. If one GPU fails, the whole query fails
// and the caller's data stays unwritten.
HRESULT APIENTRY MgpuAdapter10::GetCaps(D3D10DDI_HADAPTER handle, const D3D10_2DDIARG_GETCAPS* args) {
    MgpuAdapter10* adapter = FromHandle(handle);
    if (!adapter || !args) return E_INVALIDARG;
    const UINT count = adapter->GpuCount < kMgpuMaxGpus ? adapter->GpuCount : kMgpuMaxGpus;
    PFND3D10_2DDI_GETCAPS vendorGetCaps = adapter->VendorAdapterFuncs.pfnGetCaps;
    if (count == 0 || !vendorGetCaps) return E_FAIL;

    // The GPU whose answer stands and the GPUs whose answers are merged in.
    UINT source = adapter->PrimaryGpu;
    UINT mask = adapter->GpuMask;
    bool migration = false;
    // During migration the weakest GPU's answer is the base and all slots are merged, so that no
    // capability is promised that a GPU in the group lacks.
    if (adapter->AppMigrationActive) {
        source = adapter->WeakestGpu;
        const UINT slots = adapter->GpuSlotCount < kMgpuMaxGpus ? adapter->GpuSlotCount : kMgpuMaxGpus;
        mask = (1u << slots) - 1;
        migration = true;
    } else if (adapter->Mode != kModePassthrough) {
        // Windows 8 and later start from the weakest GPU, earlier systems from the strongest.
        // Passthrough keeps PrimaryGpu.
        source = IsWindowsVersionAtLeast(6, 2) ? adapter->WeakestGpu : adapter->BestGpu;
    }
    if (args->Type == kCapsSource145) source = adapter->Mode == kModeAfr ? 0 : adapter->PrimaryGpu;
    if ((args->Type == kCapsSource156 || args->Type == kCapsSource157) &&
        (adapter->AppMigrationActive || (adapter->AsymmetricPair && adapter->Mode == kModeAfr)))
        source = 0;
    // Both values can name GPUs that were not opened. The source falls back to PrimaryGpu and then
    // to 0, and the mask is cut to the count: 0xF with two GPUs becomes 0x3.
    if (source >= count) source = adapter->PrimaryGpu < count ? adapter->PrimaryGpu : 0;
    mask &= (1u << count) - 1;

    const UINT size = args->DataSize;
    // Starts as all nulls, so the clean-up loops can run over the whole array even if the queries
    // stopped halfway.
    BYTE* blocks[kMgpuMaxGpus] = {};
    HRESULT hr = S_OK;
    for (UINT g = 0; g < count; ++g) {
        D3D10_2DDIARG_GETCAPS copy = *args;
        if (size) {
            blocks[g] = static_cast<BYTE*>(AllocAligned(size));
            if (!blocks[g]) {
                hr = E_OUTOFMEMORY;
                break;
            }
        }
        copy.pData = blocks[g];
        hr = vendorGetCaps(VendorHandle(adapter->GpuAdapterHandles[g]), &copy);
        if (FAILED(hr)) break;
    }
    if (FAILED(hr)) {
        for (BYTE* block : blocks) FreeAligned(block);
        return hr;
    }

    BYTE* out = static_cast<BYTE*>(args->pData);
    if (out && size) std::memcpy(out, blocks[source], size);
    // Every merge reads and writes only words that lie within the caller's DataSize.
    const bool oneWord = out && size >= 4;
    const bool twoWords = out && size >= 8;
    auto inMask = [&](UINT g) { return ((mask >> g) & 1u) != 0; };
    switch (args->Type) {
        case kCapsThreading: {
            if (!oneWord) break;
            // Cleared first, so that a repeated query leaves no bit from an earlier answer.
            adapter->ThreadingCaps &= ~1u;
            UINT result = 0;
            // Unless the merge setting is 1, the group reports no threading support at all. With
            // it, all GPUs are ANDed regardless of the mask: 0x3 and 0x7 give 0x3, and the
            // deferred context setting raises that to 0x7. That extra bit is added only when bit 0
            // survived the merge.
            if (adapter->Word(kWordThreadingMerge) == 1) {
                result = 0xFFFFFFFFu;
                for (UINT g = 0; g < count; ++g) result &= Read32(blocks[g], 0);
                if (result & 1u) {
                    adapter->ThreadingCaps |= 1u;
                    if (adapter->Word(kWordDeferredContexts) == 1) result |= 1u << 2;
                }
            }
            // Each GPU's own bit 0 is kept even when the merged answer is 0.
            for (UINT g = 0; g < count; ++g) adapter->GpuThreadingBits[g] = Read32(blocks[g], 0) & 1u;
            Write32(out, 0, result);
            break;
        }
        case kCapsShader:
        case kCapsAnd137: {
            if (!oneWord) break;
            // Starts from the source GPU's word already in out, so the source counts even when the
            // mask leaves it out.
            UINT v = Read32(out, 0);
            for (UINT g = 0; g < count; ++g) {
                if (inMask(g)) v &= Read32(blocks[g], 0);
            }
            Write32(out, 0, v);
            break;
        }
        case kCapsPipeline: {
            if (!oneWord) break;
            const UINT level = adapter->Word(kWordPipelineOverride);
            // Levels 0, 1 and 2 become the cumulative masks 1, 3 and 7, and any other override
            // reports 0. Without an override the source GPU's answer stands.
            if (level != 0xFFFFFFFFu) Write32(out, 0, level == 0 ? 1 : level == 1 ? 3 : level == 2 ? 7 : 0);
            break;
        }
        case kCapsBoth131:
        case kCapsAll132:
        case kCapsAll155: {
            const UINT words = args->Type == kCapsBoth131 ? 2 : 1;
            if (!(words == 2 ? twoWords : oneWord)) break;
            for (UINT i = 0; i < words; ++i) {
                // Each word is merged on its own and reduced to 0 or 1: answers {4, 0} and {1, 5}
                // give {1, 0}.
                bool all = Read32(out, 4 * i) != 0;
                for (UINT g = 0; g < count; ++g) {
                    if (inMask(g) && Read32(blocks[g], 4 * i) == 0) all = false;
                }
                Write32(out, 4 * i, all ? 1 : 0);
            }
            break;
        }
        case kCapsAnd134: {
            if (!twoWords) break;
            for (UINT i = 0; i < 2; ++i) {
                UINT v = Read32(out, 4 * i);
                for (UINT g = 0; g < count; ++g) {
                    if (inMask(g)) v &= Read32(blocks[g], 4 * i);
                }
                Write32(out, 4 * i, v);
            }
            break;
        }
        case kCapsAndGpu0136: {
            if (!oneWord) break;
            UINT v = 0;
            // Migration reports 0 here. Otherwise GPU 0 takes part even if the mask excludes it.
            if (!migration) {
                v = Read32(out, 0);
                for (UINT g = 0; g < count; ++g) {
                    if (inMask(g) || g == 0) v &= Read32(blocks[g], 0);
                }
            }
            Write32(out, 0, v);
            break;
        }
        case kCapsMin143: {
            if (!oneWord) break;
            // The comparison is signed, so an answer of 0xFFFFFFFF counts as -1 and wins over 4.
            INT v = INT(Read32(out, 0));
            for (UINT g = 0; g < count; ++g) {
                const INT gv = INT(Read32(blocks[g], 0));
                if (inMask(g) && gv < v) v = gv;
            }
            Write32(out, 0, UINT(v));
            break;
        }
        default:
            break;
    }
    for (BYTE* block : blocks) FreeAligned(block);
    return S_OK;
}

// Follows the two-call pattern: *entries of 0 asks for a count, anything else is the room in
// versions. The counting call has to come first, because the lists are allocated from the counts
// it stores; without it no list exists and none is reported. A symmetric group simply passes GPU
// 0's answer through.
HRESULT APIENTRY MgpuAdapter10::GetSupportedVersions(D3D10DDI_HADAPTER handle, UINT32* entries, UINT64* versions) {
    MgpuAdapter10* adapter = FromHandle(handle);
    if (!adapter || !entries) return E_INVALIDARG;
    PFND3D10_2DDI_GETSUPPORTEDVERSIONS vendor = adapter->VendorAdapterFuncs.pfnGetSupportedVersions;
    if (!vendor) return E_FAIL;
    if (adapter->Symmetric) return vendor(VendorHandle(adapter->GpuAdapterHandles[0]), entries, versions);

    const UINT n = *entries;
    const UINT count = adapter->GpuCount < kMgpuMaxGpus ? adapter->GpuCount : kMgpuMaxGpus;
    HRESULT last = S_OK;
    if (!adapter->VersionsCached) {
        for (UINT g = 0; g < count; ++g) {
            if (adapter->VersionCounts[g] == 0 || adapter->VersionLists[g]) continue;
            adapter->VersionLists[g] = static_cast<UINT64*>(AllocAligned(SIZE_T(adapter->VersionCounts[g]) * 8));
            if (!adapter->VersionLists[g]) return E_OUTOFMEMORY;
            adapter->VersionCapacity[g] = adapter->VersionCounts[g];
        }
        for (UINT g = 0; g < count; ++g) {
            // Without a list this asks for the count only; with one it offers the list's capacity
            // and has it filled.
            UINT32 asked = adapter->VersionLists[g] ? adapter->VersionCapacity[g] : adapter->VersionCounts[g];
            HRESULT hr = vendor(VendorHandle(adapter->GpuAdapterHandles[g]), &asked, adapter->VersionLists[g]);
            // A list never holds more than it has room for.
            if (adapter->VersionLists[g] && asked > adapter->VersionCapacity[g]) asked = adapter->VersionCapacity[g];
            adapter->VersionCounts[g] = asked;
            if (FAILED(hr)) {
                // A call for the list stops at the first failing GPU. A counting call carries on
                // and reports a failure only if it came from the last GPU.
                if (n != 0) return hr;
                if (g == count - 1) last = hr;
            }
        }
        // A counting call does not mark the cache, since the lists may still have to be allocated
        // and filled.
        if (n != 0) adapter->VersionsCached = 1;
    }

    // The largest count is an upper bound for the caller's buffer: counts 5 and 3 give 5, though
    // the list that follows may be shorter.
    if (n == 0) {
        UINT largest = 0;
        for (UINT g = 0; g < count; ++g) {
            if (adapter->VersionCounts[g] > largest) largest = adapter->VersionCounts[g];
        }
        *entries = largest;
        return last;
    }

    // Only versions whose lists were filled are reported.
    auto listed = [&](UINT g) { return adapter->VersionLists[g] ? adapter->VersionCounts[g] : 0u; };
    const UINT mode = adapter->Mode;
    // In these modes several GPUs work for one device, so only versions found in every list are
    // returned, in GPU 0's order. Lists {A, B, C} and {C, A} give A, C; with nothing in common the
    // call fails.
    if (mode == kModeAfr || mode == kModeAppControl || mode == kModeDwm) {
        if (!versions) return E_FAIL;
        UINT found = 0;
        for (UINT i = 0; i < listed(0) && found < n; ++i) {
            const UINT64 version = adapter->VersionLists[0][i];
            bool everywhere = true;
            for (UINT g = 1; g < count && everywhere; ++g) {
                bool has = false;
                for (UINT j = 0; j < listed(g) && !has; ++j) has = adapter->VersionLists[g][j] == version;
                everywhere = has;
            }
            if (everywhere) versions[found++] = version;
        }
        if (found == 0) return E_FAIL;
        *entries = found;
        return S_OK;
    }

    // Passthrough runs on one GPU, so that GPU's list is the answer; the remaining modes use GPU
    // 0's. The copy stops at the caller's room or at the end of the list, whichever comes first.
    UINT source = mode == kModePassthrough ? adapter->PrimaryGpu : 0;
    if (source >= count) source = 0;
    if (!versions) return E_FAIL;
    UINT copied = 0;
    for (; copied < listed(source) && copied < n; ++copied) versions[copied] = adapter->VersionLists[source][copied];
    *entries = copied;
    return S_OK;
}

// --- the interposed adapter callbacks ------------------------------------------------------------

HRESULT APIENTRY MgpuAdapter10::QueryAdapterInfoCb(HANDLE handle, const D3DDDICB_QUERYADAPTERINFO* query) {
    auto* adapter = static_cast<MgpuAdapter10*>(handle);
    if (!adapter || !adapter->RuntimeAdapterCallbacks.pfnQueryAdapterInfoCb) return E_FAIL;
    HRESULT hr = adapter->RuntimeAdapterCallbacks.pfnQueryAdapterInfoCb(adapter->RuntimeAdapter, query);
    // The query itself is const, but the private data it points to is edited in place, and only
    // after the runtime reports success.
    if (SUCCEEDED(hr) && query) FixupAdapterPrivateData(adapter, query->pPrivateDriverData, query->PrivateDriverDataSize);
    return hr;
}

HRESULT APIENTRY MgpuAdapter10::QueryAdapterInfoCb2(HANDLE handle, const D3DDDICB_QUERYADAPTERINFO2* query) {
    auto* adapter = static_cast<MgpuAdapter10*>(handle);
    if (!adapter || !adapter->RuntimeAdapterCallbacks.pfnQueryAdapterInfoCb2) return E_FAIL;
    HRESULT hr = adapter->RuntimeAdapterCallbacks.pfnQueryAdapterInfoCb2(adapter->RuntimeAdapter, query);
    // This callback serves several query types. Only the driver-private one carries the records,
    // so other answers pass through unchanged.
    if (SUCCEEDED(hr) && query && query->QueryType == D3DDDI_QUERYADAPTERTYPE_DRIVERPRIVATE)
        FixupAdapterPrivateData(adapter, query->pPrivateDriverData, query->PrivateDriverDataSize);
    return hr;
}

HRESULT APIENTRY MgpuAdapter10::GetMultisampleMethodListCb(HANDLE handle, D3DDDICB_GETMULTISAMPLEMETHODLIST* list) {
    auto* adapter = static_cast<MgpuAdapter10*>(handle);
    if (!adapter || !adapter->RuntimeAdapterCallbacks.pfnGetMultisampleMethodListCb) return E_FAIL;
    // Only the handle is exchanged; the vendor driver gets the runtime's answer as it is.
    return adapter->RuntimeAdapterCallbacks.pfnGetMultisampleMethodListCb(adapter->RuntimeAdapter, list);
}

}  // namespace tdn
