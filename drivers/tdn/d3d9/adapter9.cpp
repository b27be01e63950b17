/*
 * Opens a Direct3D 9 adapter for the runtime in one of three ways: the multi-GPU adapter, a single
 * vendor adapter over all the GPUs, or a plain pass-through to the vendor. OpenAdapter9 tries
 * Adapter9::Init, which probes the GPUs, reads settings, builds the mode adapter and puts the
 * AdapterDdi9 functions in the runtime's table; if that fails, a PassThroughAdapter9 record takes
 * its place. AdapterMode9 tells which class ModeAdapter points to, and the casts depend on it.
 * Vendor drivers opened through OpenDriverAdapters9 get wrapped callbacks, so the kernel driver's
 * private data can be adjusted on its way to them.
 */
#include "d3d9/adapter9.h"

#include "d3d9/passthrough_device9.h"

#include "adapter/qop_service_table.h"
#include "base/heap.h"
#include "base/kmt_adapter.h"
#include "base/proc_address.h"
#include "base/system_services.h"
#include "d3d9/mgpu_adapter9.h"
#include "d3d9/single_adapter9.h"
#include "settings/app_profile.h"
#include "settings/mgpu_settings.h"
#include "settings/settings_store.h"

#include <cstring>

namespace tdn {
namespace {

constexpr char kVendorDriver9[] = "zuvu9p64.dll";
// The open version from which Init looks at pfnQueryAdapterInfoCb2 when it chooses the settings
// store.
constexpr UINT kVersionWithQuery2 = 0x9001;
// The kernel driver interface version from which settings are fetched through the runtime's
// callback. It is compared only when kInfoFlagInterfaceVersion marks the version field as filled.
constexpr UINT kKmdInterfaceCallbackSettings = 0x2600;
constexpr char kTopologyOverride[] = "7abdde5ab7e96fac591221eac88d98877e967775";
constexpr UINT kLinkKindAsymmetric = 4;
constexpr UINT kVendorBlockBytes = 464;

typedef HRESULT(APIENTRY* PFN_QOP_QUERY_ADAPTERS9)(AdapterOpenInfo9* info);

// Valid only for handles that are an Adapter9: the one Init gives the runtime and the one
// OpenDriverAdapters9 gives the vendor. A pass-through handle is a different type.
Adapter9* AdapterOf(HANDLE handle) { return static_cast<Adapter9*>(handle); }

// The blocks the open record points to, zero-filled, on the stack of the open.
struct OpenRecordBlocks {
    QopServiceTable QopServices;
    // A byte array has no alignment of its own, so alignas gives the block the 8 bytes that
    // pointers and 64-bit fields need.
    alignas(8) BYTE VendorBlock[kVendorBlockBytes];
    AdapterServiceTable AdapterServices;
    alignas(8) BYTE SingleAdapterServices[kSingleAdapterServicesBytes];
};

// A setting's text read as a number in C notation; false when the text holds no digit at all
// (such text is no topology mode and leaves the probe's topology).
bool TextNumber(const char* text, UINT* value) {
    // Only the first character after the blanks and one optional sign decides. " +2" and "0x3" are
    // accepted, while "mode2" is refused although it contains a digit, and *value then stays as it
    // was.
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '+' || *p == '-') ++p;
    if (*p < '0' || *p > '9') return false;
    *value = ParseSettingNumber(text);
    return true;
}

void WrapCallbacks(Adapter9* adapter) {
    const D3DDDI_ADAPTERCALLBACKS& runtime = adapter->RuntimeCallbacks;
    D3DDDI_ADAPTERCALLBACKS& wrapped = adapter->WrappedCallbacks;
    // Cleared first, then filled only where the runtime has the callback, so the vendor sees the
    // same callbacks as present or absent as it would without the wrapping.
    wrapped = D3DDDI_ADAPTERCALLBACKS{};
    if (runtime.pfnQueryAdapterInfoCb) wrapped.pfnQueryAdapterInfoCb = &Adapter9::QueryAdapterInfoCb;
    if (runtime.pfnGetMultisampleMethodListCb)
        wrapped.pfnGetMultisampleMethodListCb = &Adapter9::GetMultisampleMethodListCb;
    if (runtime.pfnQueryAdapterInfoCb2) wrapped.pfnQueryAdapterInfoCb2 = &Adapter9::QueryAdapterInfoCb2;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The adapter object
// ---------------------------------------------------------------------------------------
Adapter9::~Adapter9() {
    // Runs from the delete at the end of Close, after the mode adapter has been released. The
    // vendor's code must stay loaded until then.
    if (VendorModule) FreeLibrary(VendorModule);
    VendorModule = nullptr;
}

BOOL Adapter9::IsLdMode() {
    return (Config.Flags & kMgpuConfigLdMode) || (Info.Flags & kInfoFlagKmd7) ? TRUE : FALSE;
}

int Adapter9::QueryProfileData(UINT32 op, ProfileDataQuery* query) {
    // 1 stands for failure. Kmt is null until InitCommon gets past its GPU count test, so an early
    // failure or a one-GPU system answers 1 here.
    return Kmt ? Kmt->QueryProfileData(op, query) : 1;
}

int Adapter9::ReadProfileData(ProfileDataRead* read) { return Kmt ? Kmt->ReadProfileData(read) : 1; }

void Adapter9::FixupPrivateData(HRESULT queried, void* data, UINT size) {
    // A failed query leaves nothing the vendor may take as the kernel driver's block.
    if (queried != S_OK || !ModeAdapter || !data) return;
    // Edits the caller's buffer in place. AdapterMode9 must be settled before ModeAdapter is set,
    // or the pointer would be cast to the wrong class; while ModeAdapter is null a query passes
    // through unchanged.
    if (AdapterMode9 == kAdapterMode9Mgpu) {
        FixupAdapterInfo9(static_cast<MgpuAdapter9*>(ModeAdapter), data, size);
    } else {
        MergeGpuCapsBlocks9(static_cast<SingleAdapter9*>(ModeAdapter), data, size);
    }
}

HRESULT APIENTRY Adapter9::QueryAdapterInfoCb(HANDLE handle, const D3DDDICB_QUERYADAPTERINFO* query) {
    Adapter9* adapter = AdapterOf(handle);
    if (!adapter || !adapter->RuntimeCallbacks.pfnQueryAdapterInfoCb) return E_FAIL;
    // The vendor knows the Adapter9 as its runtime handle, so the runtime's own handle has to be
    // put back before the call is forwarded.
    HRESULT hr = adapter->RuntimeCallbacks.pfnQueryAdapterInfoCb(adapter->RuntimeAdapter, query);
    // Done after the runtime has filled the buffer and before the vendor sees it. The runtime's
    // result is returned as it came.
    if (query) adapter->FixupPrivateData(hr, query->pPrivateDriverData, query->PrivateDriverDataSize);
    return hr;
}

HRESULT APIENTRY Adapter9::GetMultisampleMethodListCb(HANDLE handle, D3DDDICB_GETMULTISAMPLEMETHODLIST* list) {
    Adapter9* adapter = AdapterOf(handle);
    if (!adapter || !adapter->RuntimeCallbacks.pfnGetMultisampleMethodListCb) return E_FAIL;
    return adapter->RuntimeCallbacks.pfnGetMultisampleMethodListCb(adapter->RuntimeAdapter, list);
}

HRESULT APIENTRY Adapter9::QueryAdapterInfoCb2(HANDLE handle, const D3DDDICB_QUERYADAPTERINFO2* query) {
    Adapter9* adapter = AdapterOf(handle);
    if (!adapter || !adapter->RuntimeCallbacks.pfnQueryAdapterInfoCb2) return E_FAIL;
    HRESULT hr = adapter->RuntimeCallbacks.pfnQueryAdapterInfoCb2(adapter->RuntimeAdapter, query);
    // Other query types return structures with their own layout, and rewriting those as a
    // driver-private block would corrupt them.
    if (query && query->QueryType == D3DDDI_QUERYADAPTERTYPE_DRIVERPRIVATE)
        adapter->FixupPrivateData(hr, query->pPrivateDriverData, query->PrivateDriverDataSize);
    return hr;
}

// ---------------------------------------------------------------------------------------
// The runtime's adapter functions
// ---------------------------------------------------------------------------------------
HRESULT APIENTRY AdapterDdi9::GetCaps(HANDLE handle, const D3DDDIARG_GETCAPS* args) {
    Adapter9* adapter = AdapterOf(handle);
    // VendorProcs9 is filled when OpenDriverAdapters9 opens the vendor's adapters. Without a
    // vendor entry the answer is S_FALSE in both modes, even though the multi-GPU adapter has a
    // GetCaps of its own.
    if (!adapter->VendorProcs9.pfnGetCaps) return S_FALSE;
    if (adapter->AdapterMode9 == kAdapterMode9Mgpu)
        return static_cast<MgpuAdapter9*>(adapter->ModeAdapter)->GetCaps(args);
    return adapter->VendorProcs9.pfnGetCaps(adapter->VendorAdapter, args);
}

HRESULT APIENTRY AdapterDdi9::CreateDevice(HANDLE handle, D3DDDIARG_CREATEDEVICE* args) {
    return AdapterOf(handle)->CreateDevice(args);
}

// The vendor adapter of the single way closes first. When it refuses, nothing is released and
// its failure is returned, so that the runtime's next close finds the adapter whole: releasing
// it and answering the failure would invite a close of freed memory and leave the vendor's
// adapter open for good.
HRESULT APIENTRY AdapterDdi9::CloseAdapter(HANDLE handle) {
    Adapter9* adapter = AdapterOf(handle);
    HRESULT vendor = S_OK;
    if (adapter && adapter->AdapterMode9 == kAdapterMode9Single && adapter->ModeAdapter) {
        // Only the vendor's adapter is closed at this point; the SingleAdapter9 itself is released
        // by Adapter9::Close below.
        vendor = static_cast<SingleAdapter9*>(adapter->ModeAdapter)->CloseVendorAdapter();
        if (FAILED(vendor)) return vendor;
    }
    const HRESULT hr = Adapter9::Close(adapter);
    // A success code of the vendor's other than S_OK still reaches the runtime, unless the layer's
    // own close reports something else.
    return hr == S_OK ? vendor : hr;
}

HRESULT Adapter9::CreateDevice(D3DDDIARG_CREATEDEVICE* args) {
    if (!args) return E_INVALIDARG;
    // Kept on the adapter, not per device, so each creation replaces the previous device's
    // callback. Arguments without callbacks set it to null.
    RuntimeEscapeCb = args->pCallbacks ? args->pCallbacks->pfnEscapeCb : nullptr;
    if (AdapterMode9 == kAdapterMode9Single) {
        auto* single = static_cast<SingleAdapter9*>(ModeAdapter);
        if (!single) return E_FAIL;
        // Lives on the stack for the length of the call. It ties the runtime's arguments to the
        // single adapter and the services that adapter holds.
        DeviceCreateContext9 context = {};
        context.ModeAdapter = single;
        context.AdapterMode9 = kAdapterMode9Single;
        context.Args = args;
        context.Services = single->SingleAdapterServices;
        return CreatePassThroughDevice9(&context) ? S_OK : E_FAIL;
    }
    // The multi-GPU device does not exist in this module: the creation fails loudly, naming it.
    ReportNotServed(nullptr, "no MgpuDevice9 for the multi-GPU adapter");
    return E_NOTIMPL;
}

// ---------------------------------------------------------------------------------------
// The open
// ---------------------------------------------------------------------------------------
UINT Adapter9::InitCommon(const AdapterOpenInfo9* info, SettingsStore* store) {
    // Clamped so that GpuCount never exceeds the array limit. The test further down uses the
    // unclamped count, so a system with too many GPUs is refused, not cut to the limit.
    GpuCount = info->GpuCount < kMgpuMaxGpus ? info->GpuCount : kMgpuMaxGpus;
    Info = info->Info;
    const KmdTopology& t = info->Topology;
    Config = MgpuConfig{};
    Config.TopologyMode = t.TopologyMode;
    Config.DefaultGpu = t.DefaultGpu;
    Config.SwitchMode = t.SwitchMode;
    UINT flags = 0;
    // Each topology bit moves up two places, and bits 1 and 2 count only when SwitchMode is 0.
    // FlagBits 0x0B gives 0x2C with SwitchMode 0, and 0x24 with any other mode.
    if (t.FlagBits & (1u << 0)) flags |= 1u << 2;
    if (t.FlagBits & (1u << 3)) flags |= 1u << 5;
    if (t.FlagBits & (1u << 4)) flags |= 1u << 6;
    if (t.SwitchMode == 0) {
        if (t.FlagBits & (1u << 1)) flags |= 1u << 3;
        if (t.FlagBits & (1u << 2)) flags |= 1u << 4;
    }
    // In this topology mode a chip family of 0 marks GPU 0 as foreign.
    if (t.TopologyMode == kTopologyModeDynamicOb && Info.Gpus[0].ChipFamily == 0) flags |= kMgpuConfigGpu0Foreign;
    if (IsLegacyDx()) flags |= kMgpuConfigLegacyDx;
    Config.Flags = flags;
    // Fails for fewer than two GPUs before Kmt or Settings exist. GpuCount, Info and Config are
    // already filled by then, and DescribeOpen9 uses GpuCount to word the pass-through answer.
    if (info->GpuCount < 2 || info->GpuCount > kMgpuMaxGpus) return 1;

    Kmt = CreateKmtAdapter(0);
    MgpuSettingsFacts facts;
    FillAdapterSettingsFacts(this, Kmt, &facts);
    MgpuSettings* settings = nullptr;
    int created = MgpuSettings::Create(this, &facts, store, &settings);
    // A zero code without an object still counts as a failure and is turned into 1, so the caller
    // can test the result alone.
    if (created != 0 || !settings) return created != 0 ? UINT(created) : 1;
    // The adapter owns the settings from here on, and Close deletes them.
    Settings = settings;
    // Symmetric stays unset for the asymmetric link kind and in any topology mode other than
    // linked.
    if (t.TopologyMode == kTopologyModeLinked && Info.LinkKind != kLinkKindAsymmetric) Symmetric = 1;
    return 0;
}

// Sets InitFailure on each failing exit, for DescribeOpen9 to report. Once the settings store
// exists, every way out destroys it, success included. The handle and entry points in args are
// replaced only at the very end, which lets OpenAdapter9 reuse args for the pass-through after a
// failure.
HRESULT Adapter9::Init(D3DDDIARG_OPENADAPTER* args, char* vendorDir) {
    OpenRecordBlocks blocks;
    std::memset(&blocks, 0, sizeof blocks);
    AdapterOpenInfo9 record;
    std::memset(&record, 0, sizeof record);
    record.Version = kAdapterOpenInfoVersion;
    record.OpenArgs = args;
    record.QopServices = &blocks.QopServices;
    record.VendorBlock = blocks.VendorBlock;
    record.AdapterServices = &blocks.AdapterServices;
    record.SingleAdapterServices = blocks.SingleAdapterServices;

    HRESULT probed = ProbeAdapter9(&record, vendorDir);
    // Recorded before the probe's result is tested, because OpenAdapter9 reads it after a failure
    // to choose which vendor open to call.
    NewGenDriver = (record.Flags & kOpenInfoNewGenDriver) ? 1 : 0;
    if (record.GpuCount > 1) FixupQopAdapterLinks(&record.Info, &record.Topology);
    if (probed != S_OK) {
        InitFailure = kInit9Probe;
        return probed;
    }

    SettingsStore* store = nullptr;
    const D3DDDI_ADAPTERCALLBACKS* callbacks = args->pAdapterCallbacks;
    const bool kmdWantsRuntime =
        (record.Info.Flags & kInfoFlagInterfaceVersion) && record.Info.KmdInterfaceVersion >= kKmdInterfaceCallbackSettings;
    // The runtime's callback serves the settings only when it is present, the open version is
    // recent enough, and either the probe's detail flag or the kernel driver's version asks for
    // it. Otherwise they come from the registry under the driver's name.
    if (args->Version >= kVersionWithQuery2 && callbacks && callbacks->pfnQueryAdapterInfoCb2 &&
        ((record.Flags & kOpenInfoDetailFlag) || kmdWantsRuntime)) {
        SettingsQueryContext context = {callbacks->pfnQueryAdapterInfoCb2, args->hAdapter};
        store = CreateCallbackSettings(&context);
    } else {
        store = CreateRegistrySettings(record.DriverName);
    }
    if (!store) {
        InitFailure = kInit9Store;
        return E_FAIL;
    }

    char text[kSettingTextSize] = {};
    UINT mode = 0;
    // A number above the last known mode is ignored and the probed topology stays. This has to
    // happen before InitCommon, which copies the mode into Config.
    if (ReadSettingString(store, kTopologyOverride, text, 1) && TextNumber(text, &mode) && mode <= kTopologyModeWorkstation)
        record.Topology.TopologyMode = mode;

    if (InitCommon(&record, store) != 0) {
        InitFailure = kInit9Common;
        DestroySettings(store);
        return E_FAIL;
    }

    HRESULT result = S_OK;
    if (!NewGenDriver) {
        // Assumed failed until the vendor's query answers, so a missing library and a missing
        // export both end as kInit9VendorQuery. With a new-generation driver the block is skipped
        // and the result stays S_OK.
        result = E_FAIL;
        VendorModule = LoadDriverLibrary(kVendorDriver9, vendorDir);
        if (VendorModule) {
            auto query = GetProcAddressAs<PFN_QOP_QUERY_ADAPTERS9>(VendorModule, "QopQueryAdapters9");
            if (query) {
                result = query(&record);
                // Repeated because the vendor's query was given the whole record and may have
                // written new link data into it.
                if (record.GpuCount > 1) FixupQopAdapterLinks(&record.Info, &record.Topology);
            }
        }
    }

    // The single way needs the separately loaded vendor module, so a new-generation driver takes
    // the multi-GPU way whatever SingleCapable answers.
    AdapterMode9 = SingleCapable() && !NewGenDriver ? kAdapterMode9Single : kAdapterMode9Mgpu;
    // Tested before the vendor's result, so InitFailure names the switched-off setting even when
    // the query failed as well.
    if (AdapterMode9 == kAdapterMode9Single && Settings->Word(MgpuSettings::DisableSingleAdapter9) != 0) {
        InitFailure = kInit9SingleDisabled;
        DestroySettings(store);
        return E_FAIL;
    }
    if (result != S_OK) {
        InitFailure = kInit9VendorQuery;
        DestroySettings(store);
        return result;
    }

    // The handle, the callbacks and their wrappers must be in place before a mode adapter is
    // built. OpenDriverAdapters9 hands out WrappedCallbacks, and the wrappers forward with
    // RuntimeAdapter.
    RuntimeAdapter = args->hAdapter;
    if (callbacks) RuntimeCallbacks = *callbacks;
    WrapCallbacks(this);

    bool built = false;
    if (AdapterMode9 == kAdapterMode9Mgpu) {
        auto* mgpu = new MgpuAdapter9();
        if (mgpu) {
            mgpu->Owner = this;
            mgpu->NewGenDriver = NewGenDriver;
            mgpu->Interface = args->Interface;
            // Set before Init, so that a query arriving through the wrapped callbacks during the
            // opening already finds the adapter FixupPrivateData needs.
            ModeAdapter = mgpu;
            if (mgpu->Init(record.GpuCount, record.QopServices, record.AdapterServices, store, &record.Info,
                           &record.Topology, args) == 0) {
                mgpu->MergeFormatCaps();
                // A primary GPU index outside the array falls back to GPU 0's handle.
                VendorAdapter = mgpu->GpuAdapterHandles[mgpu->PrimaryGpu < kMgpuMaxGpus ? mgpu->PrimaryGpu : 0];
                built = true;
            } else {
                // Cleared before the release, or the Adapter9::Close that follows a failed Init
                // would release the same object again.
                ModeAdapter = nullptr;
                MgpuAdapter::Release(mgpu);
            }
        }
    } else {
        auto* single = new SingleAdapter9();
        if (single) {
            single->Owner = this;
            if (single->Open(&record, store) == S_OK) {
                ModeAdapter = single;
                VendorAdapter = single->VendorAdapter;
                built = true;
            } else {
                // ModeAdapter was not set for this object, so Adapter9::Close would not find it
                // and it must be closed here.
                SingleAdapter9::Close(single);
            }
        }
    }
    if (!built) {
        InitFailure = kInit9ModeAdapter;
        DestroySettings(store);
        return E_FAIL;
    }

    // The runtime's own handle was saved in RuntimeAdapter above. From here on the runtime passes
    // the Adapter9 into the three functions installed below.
    args->hAdapter = this;
    args->pAdapterFuncs->pfnGetCaps = &AdapterDdi9::GetCaps;
    args->pAdapterFuncs->pfnCreateDevice = &AdapterDdi9::CreateDevice;
    args->pAdapterFuncs->pfnCloseAdapter = &AdapterDdi9::CloseAdapter;
    DestroySettings(store);
    return S_OK;
}

// Also used for an adapter whose Init failed halfway, so each member is tested before it is
// released. The object is deleted even when the single adapter's close reports a failure, which is
// why AdapterDdi9::CloseAdapter has the vendor close first.
HRESULT Adapter9::Close(Adapter9* adapter) {
    if (!adapter) return E_INVALIDARG;
    if (adapter->Settings) {
        delete adapter->Settings;
        adapter->Settings = nullptr;
    }
    if (adapter->Kmt) {
        adapter->Kmt->Release();
        adapter->Kmt = nullptr;
    }
    HRESULT result = S_OK;
    if (adapter->ModeAdapter) {
        if (adapter->AdapterMode9 == kAdapterMode9Mgpu) {
            MgpuAdapter::Release(static_cast<MgpuAdapter9*>(adapter->ModeAdapter));
        } else {
            result = SingleAdapter9::Close(static_cast<SingleAdapter9*>(adapter->ModeAdapter));
        }
        adapter->ModeAdapter = nullptr;
    }
    delete adapter;
    return result;
}

HRESULT OpenDriverAdapters9(Adapter9* adapter, QopOpenAdaptersRequest9* request, D3DDDIARG_OPENADAPTER* args,
                            UINT mask, void** handles) {
    // A new-generation driver is opened through a function linked into this module. Otherwise the
    // entry comes from the library Init loaded, and a missing export ends in E_FAIL.
    PFN_QOP_OPEN_ADAPTERS9 open = adapter->NewGenDriver
                                      ? &OpenMgpuAdapter9
                                      : GetProcAddressAs<PFN_QOP_OPEN_ADAPTERS9>(adapter->VendorModule, "QopOpenAdapters9");
    if (!open) return E_FAIL;
    // The vendor works on a copy: it sees the Adapter9 as its runtime, calls the wrapped callbacks
    // and writes its functions into VendorProcs9. The runtime's own table stays untouched.
    D3DDDIARG_OPENADAPTER copy = *args;
    copy.hAdapter = adapter;
    copy.pAdapterCallbacks = &adapter->WrappedCallbacks;
    copy.pAdapterFuncs = &adapter->VendorProcs9;
    // Cleared on each call, so nothing from an earlier open reaches the vendor in the fields not
    // set below.
    std::memset(request, 0, sizeof *request);
    request->OpenArgs = &copy;
    request->GpuMask = mask;
    request->AdapterHandles = handles;
    HRESULT hr = open(request);
    // The driver version is the only value carried back from the copy, and only after a successful
    // open.
    if (hr == S_OK) args->DriverVersion = copy.DriverVersion;
    request->OpenArgs = nullptr;  // the copy ends here
    return hr;
}

// ---------------------------------------------------------------------------------------
// The pass-through way
// ---------------------------------------------------------------------------------------
HRESULT APIENTRY PassThroughAdapterThunk0(HANDLE handle, const D3DDDIARG_GETCAPS* args) {
    // The record is the handle the runtime holds, so the vendor's own handle is put in its place
    // before forwarding. Without a vendor function the answer is S_FALSE here and E_FAIL for the
    // device creation.
    auto* record = static_cast<PassThroughAdapter9*>(handle);
    return record->VendorGetCaps ? record->VendorGetCaps(record->VendorAdapter, args) : S_FALSE;
}

HRESULT APIENTRY PassThroughAdapterThunk1(HANDLE handle, D3DDDIARG_CREATEDEVICE* args) {
    auto* record = static_cast<PassThroughAdapter9*>(handle);
    return record->VendorCreateDevice ? record->VendorCreateDevice(record->VendorAdapter, args) : E_FAIL;
}

HRESULT APIENTRY PassThroughAdapter9::CloseAdapter(HANDLE handle) {
    auto* record = static_cast<PassThroughAdapter9*>(handle);
    // Without a vendor close function the result is E_FAIL, which keeps the record and the library
    // just as a refusal does.
    HRESULT hr = record->VendorCloseAdapter ? record->VendorCloseAdapter(record->VendorAdapter) : E_FAIL;
    if (hr != S_OK) return hr;  // the record and the library stay for a retry
    // Unloaded only after the vendor's close has returned, since that function is code inside the
    // library. The record goes last because it holds the module handle.
    if (record->VendorModule) FreeLibrary(record->VendorModule);
    FreeAligned(record);
    return S_OK;
}

HRESULT OpenAdapter9(D3DDDIARG_OPENADAPTER* args) {
    if (!args || !args->pAdapterFuncs) return E_FAIL;
    auto* adapter = new Adapter9();
    if (!adapter) return E_FAIL;

    // Shared between the two attempts: Init passes it to the probe, and the pass-through loads the
    // vendor library with whatever it then holds.
    char vendorDir[kVendorDirChars];
    std::memset(vendorDir, 0, sizeof vendorDir);
    if (adapter->Init(args, vendorDir) == S_OK) return S_OK;

    // Copied out first, because Close deletes the adapter.
    const BOOL newGen = adapter->NewGenDriver;
    Adapter9::Close(adapter);

    // Allocated before the vendor is opened, so running out of memory leaves no vendor adapter to
    // close again.
    auto* record = static_cast<PassThroughAdapter9*>(AllocAligned(sizeof(PassThroughAdapter9)));
    if (!record) return E_FAIL;
    HMODULE module = nullptr;
    HRESULT hr;
    if (newGen) {
        // No library is loaded on this way, so module stays null and the later close skips
        // FreeLibrary.
        hr = OpenVendorAdapter9(args);
    } else {
        // A directory that does not fit the path with the file name is refused, never cut.
        module = LoadDriverLibrary(kVendorDriver9, vendorDir);
        auto open = GetProcAddressAs<PFND3DDDI_OPENADAPTER>(module, "OpenAdapter");
        if (!open) {
            FreeAligned(record);
            if (module) FreeLibrary(module);
            return E_FAIL;
        }
        // The vendor gets the runtime's own arguments and callbacks, unwrapped, and writes its
        // handle and functions straight into args.
        hr = open(args);
    }
    if (hr != S_OK) {
        FreeAligned(record);
        if (module) FreeLibrary(module);
        return hr;
    }
    record->VendorModule = module;
    // The vendor's handle and functions must be saved before the thunks overwrite them in the same
    // structure; otherwise the thunks would end up calling themselves.
    record->VendorAdapter = args->hAdapter;
    record->VendorGetCaps = args->pAdapterFuncs->pfnGetCaps;
    record->VendorCreateDevice = args->pAdapterFuncs->pfnCreateDevice;
    record->VendorCloseAdapter = args->pAdapterFuncs->pfnCloseAdapter;
    args->pAdapterFuncs->pfnGetCaps = &PassThroughAdapterThunk0;
    args->pAdapterFuncs->pfnCreateDevice = &PassThroughAdapterThunk1;
    args->pAdapterFuncs->pfnCloseAdapter = &PassThroughAdapter9::CloseAdapter;
    args->hAdapter = record;
    return S_OK;
}

HRESULT DescribeOpen9(const D3DDDIARG_OPENADAPTER* runtimeArgs, WCHAR* text, size_t chars) {
    if (!text || chars == 0) return E_INVALIDARG;
    text[0] = 0;
    if (!runtimeArgs) return E_INVALIDARG;
    // Init writes to its arguments, so it runs on a copy with a local function table and the
    // caller's structure stays as it was.
    D3DDDIARG_OPENADAPTER args = *runtimeArgs;
    D3DDDI_ADAPTERFUNCS funcs = {};
    args.pAdapterFuncs = &funcs;
    auto* adapter = new Adapter9();
    if (!adapter) return E_OUTOFMEMORY;
    char vendorDir[kVendorDirChars];
    std::memset(vendorDir, 0, sizeof vendorDir);
    HRESULT hr = adapter->Init(&args, vendorDir);
    if (hr == S_OK && adapter->AdapterMode9 == kAdapterMode9Mgpu) {
        auto* mgpu = static_cast<MgpuAdapter9*>(adapter->ModeAdapter);
        WCHAR mode[256];
        FormatModeDecision(mgpu, mode, 256);
        if (mgpu->FormatTableReady)
            FormatTruncatedW(text, chars, TDN_W("multi-GPU adapter, %ls, formats: %u"), mode, mgpu->FormatCount);
        else
            FormatTruncatedW(text, chars, TDN_W("multi-GPU adapter, %ls, formats: none merged"), mode);
    } else if (hr == S_OK) {
        // A successful Init that did not choose the multi-GPU mode can only be the single adapter.
        FormatTruncatedW(text, chars, TDN_W("single vendor adapter over %u GPUs"), adapter->GpuCount);
    } else if (adapter->InitFailure == kInit9Common) {
        // A failure in InitCommon is described by the GPU count, since fewer than two GPUs is one
        // of its causes. One GPU gives "pass-through: 1 GPU", three give "pass-through: 3 GPUs".
        FormatTruncatedW(text, chars, TDN_W("pass-through: %u GPU%ls"), adapter->GpuCount,
                         adapter->GpuCount == 1 ? TDN_W("") : TDN_W("s"));
    } else {
        // Indexed by InitFailure, so the texts must keep the order of the kInit9 values. A value
        // beyond the table is shown as entry 0.
        static const WCHAR* const kWhy[] = {
            TDN_W("no reason"), TDN_W("the probe failed"), TDN_W("no settings store"), TDN_W("no settings"),
            TDN_W("zuvu9p64.dll or its QopQueryAdapters9 failed"),
            TDN_W("the single vendor adapter is switched off (settings word 204)"),
            TDN_W("the mode adapter did not open")};
        const UINT why = adapter->InitFailure < sizeof kWhy / sizeof kWhy[0] ? adapter->InitFailure : 0;
        FormatTruncatedW(text, chars, TDN_W("pass-through: %ls"), kWhy[why]);
    }
    // Closed as the runtime closes it: a vendor adapter that refuses is asked once more before
    // the rest goes, so that a passing refusal leaves no vendor adapter open.
    if (hr == S_OK && FAILED(AdapterDdi9::CloseAdapter(adapter)) && FAILED(AdapterDdi9::CloseAdapter(adapter)))
        Adapter9::Close(adapter);
    // A failed Init installed no entry points, so the adapter is released directly. The failure is
    // still returned to the caller, along with the text that explains it.
    if (hr != S_OK) Adapter9::Close(adapter);
    return hr;
}

UINT OpenedWay9(const D3DDDIARG_OPENADAPTER* args) {
    if (!args || !args->hAdapter || !args->pAdapterFuncs) return kOpenWay9Refused;
    // The close function tells which open served the runtime. It must be checked before the handle
    // is cast, because a pass-through handle is a PassThroughAdapter9 and has no AdapterMode9.
    if (args->pAdapterFuncs->pfnCloseAdapter == &PassThroughAdapter9::CloseAdapter) return kOpenWay9PassThrough;
    if (args->pAdapterFuncs->pfnCloseAdapter != &AdapterDdi9::CloseAdapter) return kOpenWay9Refused;
    return AdapterOf(args->hAdapter)->AdapterMode9 == kAdapterMode9Mgpu ? kOpenWay9Mgpu : kOpenWay9Single;
}

}  // namespace tdn
