/*
 * Opens vendor Direct3D 9 drivers per GPU and stands between them and the runtime in both
 * directions. An open resolves and loads the drivers, then opens the selected GPUs with their
 * VendorGpu records as handles; the runtime gets the same records back, so later adapter calls
 * find the vendor's functions by GpuIndex. Device creation gives the vendor a callback table kept
 * in the set, and for a GPU of chip family 0 also a shim that wraps private data and translates
 * device handles. The count of open adapters decides the set's lifetime, so a failed open must go
 * through CloseAll and the last close deletes everything.
 */
#include "adapter/vendor_drivers9.h"

#include "adapter/device_callbacks.h"
#include "adapter/private_data.h"
#include "base/proc_address.h"
#include "base/table_forwarder.h"

#include <cstring>

namespace tdn {
namespace {

constexpr UINT kRuntimeVersionWithQuery2 = 0x9001;
constexpr UINT kVersionClampFrom = 0x4002;
constexpr UINT kVersionClampTo = 0x3004;
constexpr UINT kKmdInterfaceNoClamp = 0x1300;
// Equal to kVersionClampTo, so a device whose version was clamped still passes the test in
// FillCallbacks and gets the later entries.
constexpr UINT kVersionWithLaterCallbacks = 0x3004;

VendorGpu* GpuOf(HANDLE handle) { return static_cast<VendorGpu*>(handle); }
VendorDriverSet9* Set9Of(VendorGpu* gpu) { return static_cast<VendorDriverSet9*>(gpu->Set); }
DeviceCallbackShim* ShimOf(HANDLE handle) { return static_cast<DeviceCallbackShim*>(handle); }

// Slot i of the shim's table calls slot i of the runtime's with the runtime's device handle.
#define TDN_SHIM_FORWARD(field)                                                                        \
    if (RuntimeCallbacks.field)                                                                        \
    Callbacks.field = TableForwarder<&DeviceCallbackShim::RuntimeCallbacks, &DeviceCallbackShim::RuntimeDevice, \
                                     &D3DDDI_DEVICECALLBACKS::field, decltype(D3DDDI_DEVICECALLBACKS::field)>::Call

// The private data enlarged by a zeroed 64-byte trailer that records the caller's size:
// null for a size the trailer cannot follow within 32 bits or without memory.
BYTE* WithTrailer(const void* data, UINT size, bool checksum) {
    // The bound keeps size plus the trailer within the 32-bit size fields that the callers fill.
    // Callers report this refusal as E_OUTOFMEMORY, the same as a failed allocation.
    if (size > kShimMaxPrivateData) return nullptr;
    auto* block = static_cast<BYTE*>(AllocAligned(SIZE_T(size) + kPrivateDataRecordBytes));
    if (!block) return nullptr;
    if (data && size) std::memcpy(block, data, size);
    PrivateDataTrailer trailer = {};
    trailer.PayloadSize = size;
    if (checksum) SealPrivateDataTrailer(&trailer);
    // The trailer starts right behind the payload, at whatever alignment size gives, so it is
    // copied in bytewise. A payload of 100 bytes gives a 164-byte block with the trailer at offset
    // 100 and PayloadSize 100.
    std::memcpy(block + size, &trailer, sizeof trailer);
    return block;
}

}  // namespace

// Lowers a version only when both conditions hold. With kernel interface 0x1200, version 0x5000
// becomes 0x3004 while 0x4001 stays; with interface 0x1300 nothing changes. Clamping twice is
// harmless, because 0x3004 lies below the threshold.
UINT ClampVendorVersion9(UINT version, UINT kmdInterfaceVersion) {
    return version >= kVersionClampFrom && kmdInterfaceVersion < kKmdInterfaceNoClamp ? kVersionClampTo : version;
}

// ---------------------------------------------------------------------------------------
// The device-callback shim
// ---------------------------------------------------------------------------------------
void DeviceCallbackShim::FillCallbacks() {
    // Starting from an empty table leaves a null entry wherever the runtime has no callback, so a
    // vendor testing an entry sees what the runtime really offers.
    Callbacks = D3DDDI_DEVICECALLBACKS{};
    if (RuntimeCallbacks.pfnAllocateCb) Callbacks.pfnAllocateCb = &DeviceCallbackShim::AllocateCb;
    TDN_SHIM_FORWARD(pfnDeallocateCb);
    TDN_SHIM_FORWARD(pfnSetPriorityCb);
    TDN_SHIM_FORWARD(pfnQueryResidencyCb);
    TDN_SHIM_FORWARD(pfnSetDisplayModeCb);
    TDN_SHIM_FORWARD(pfnPresentCb);
    TDN_SHIM_FORWARD(pfnRenderCb);
    TDN_SHIM_FORWARD(pfnLockCb);
    TDN_SHIM_FORWARD(pfnUnlockCb);
    // Not a plain forward: the first argument of an escape is the adapter handle, not the device
    // handle that the other entries receive.
    if (RuntimeCallbacks.pfnEscapeCb) Callbacks.pfnEscapeCb = &DeviceCallbackShim::EscapeCb;
    if (RuntimeCallbacks.pfnCreateOverlayCb) Callbacks.pfnCreateOverlayCb = &DeviceCallbackShim::CreateOverlayCb;
    TDN_SHIM_FORWARD(pfnUpdateOverlayCb);
    TDN_SHIM_FORWARD(pfnFlipOverlayCb);
    TDN_SHIM_FORWARD(pfnDestroyOverlayCb);
    TDN_SHIM_FORWARD(pfnCreateContextCb);
    TDN_SHIM_FORWARD(pfnDestroyContextCb);
    TDN_SHIM_FORWARD(pfnCreateSynchronizationObjectCb);
    TDN_SHIM_FORWARD(pfnDestroySynchronizationObjectCb);
    TDN_SHIM_FORWARD(pfnWaitForSynchronizationObjectCb);
    TDN_SHIM_FORWARD(pfnSignalSynchronizationObjectCb);
    TDN_SHIM_FORWARD(pfnSetAsyncCallbacksCb);
    TDN_SHIM_FORWARD(pfnSetDisplayPrivateDriverFormatCb);
    if (Version < kVersionWithLaterCallbacks) return;
    TDN_SHIM_FORWARD(pfnOfferAllocationsCb);
    TDN_SHIM_FORWARD(pfnReclaimAllocationsCb);
    TDN_SHIM_FORWARD(pfnCreateSynchronizationObject2Cb);
    TDN_SHIM_FORWARD(pfnWaitForSynchronizationObject2Cb);
    TDN_SHIM_FORWARD(pfnSignalSynchronizationObject2Cb);
}

#undef TDN_SHIM_FORWARD

// Passes the runtime a copy of the arguments whose private data carries the trailer, sealed with a
// checksum. The vendor's own structure keeps its original pointer and size.
HRESULT APIENTRY DeviceCallbackShim::AllocateCb(HANDLE handle, D3DDDICB_ALLOCATE* args) {
    DeviceCallbackShim* shim = ShimOf(handle);
    if (!shim || !args) return E_INVALIDARG;
    BYTE* block = WithTrailer(args->pPrivateDriverData, args->PrivateDriverDataSize, true);
    if (!block) return E_OUTOFMEMORY;
    D3DDDICB_ALLOCATE copy = *args;
    copy.pPrivateDriverData = block;
    copy.PrivateDriverDataSize = args->PrivateDriverDataSize + kPrivateDataRecordBytes;
    HRESULT hr = shim->RuntimeCallbacks.pfnAllocateCb(shim->RuntimeDevice, &copy);
    // The resource handle is a direct member of the copy and would be lost without this. The
    // per-allocation handles need no such step, since both structures point to the same allocation
    // array.
    args->hKMResource = copy.hKMResource;
    // The block lives only for the duration of the runtime's call, on success and failure alike.
    FreeAligned(block);
    return hr;
}

HRESULT APIENTRY DeviceCallbackShim::CreateOverlayCb(HANDLE handle, D3DDDICB_CREATEOVERLAY* args) {
    DeviceCallbackShim* shim = ShimOf(handle);
    if (!shim || !args) return E_INVALIDARG;
    const UINT size = args->OverlayInfo.PrivateDriverDataSize;
    // Overlay data gets the trailer with the payload size but, unlike allocations, no checksum.
    BYTE* block = WithTrailer(args->OverlayInfo.pPrivateDriverData, size, false);
    if (!block) return E_OUTOFMEMORY;
    D3DDDICB_CREATEOVERLAY copy = *args;
    copy.OverlayInfo.pPrivateDriverData = block;
    copy.OverlayInfo.PrivateDriverDataSize = size + kPrivateDataRecordBytes;
    HRESULT hr = shim->RuntimeCallbacks.pfnCreateOverlayCb(shim->RuntimeDevice, &copy);
    args->hKernelOverlay = copy.hKernelOverlay;
    FreeAligned(block);
    return hr;
}

HRESULT APIENTRY DeviceCallbackShim::EscapeCb(HANDLE handle, const D3DDDICB_ESCAPE* args) {
    // The handle is the GPU's record here, not a shim; casting it to a shim as the other callbacks
    // do would read the wrong object.
    VendorGpu* gpu = GpuOf(handle);
    if (!gpu || !args) return E_INVALIDARG;
    VendorDriverSet* set = gpu->Set;
    if (!set->RuntimeEscapeCb) return E_FAIL;
    D3DDDICB_ESCAPE copy = *args;
    // The vendor knows its device by the shim's address, which means nothing to the runtime. An
    // adapter-level escape without a device keeps its null.
    if (copy.hDevice) copy.hDevice = ShimOf(copy.hDevice)->RuntimeDevice;
    // Goes straight to the runtime's saved entry with the runtime's own adapter handle, bypassing
    // the set's forwarder.
    return set->RuntimeEscapeCb(set->RuntimeAdapter, &copy);
}

// ---------------------------------------------------------------------------------------
// The set
// ---------------------------------------------------------------------------------------
VendorDriverSet9::VendorDriverSet9(HANDLE runtimeAdapter, UINT runtimeVersion,
                                   const D3DDDI_ADAPTERCALLBACKS* callbacks)
    : VendorDriverSet("zuvumd64.dll", "qelxn64.dll", kVendorApi9) {
    RuntimeAdapter = runtimeAdapter;
    // The callers pass the version before clamping it, so this keeps what the runtime actually
    // asked for.
    RuntimeVersion = runtimeVersion;
    if (callbacks) RuntimeAdapterCallbacks = *callbacks;
    const D3DDDI_ADAPTERCALLBACKS& runtime = RuntimeAdapterCallbacks;
    if (runtime.pfnQueryAdapterInfoCb) VendorCallbacks.pfnQueryAdapterInfoCb = &VendorDriverSet::QueryAdapterInfoCb;
    if (runtime.pfnGetMultisampleMethodListCb)
        VendorCallbacks.pfnGetMultisampleMethodListCb = &VendorDriverSet::GetMultisampleMethodListCb;
    // The second query form needs both the entry and a runtime version of at least 0x9001;
    // otherwise the vendor sees no such callback.
    if (runtime.pfnQueryAdapterInfoCb2 && runtimeVersion >= kRuntimeVersionWithQuery2)
        VendorCallbacks.pfnQueryAdapterInfoCb2 = &VendorDriverSet::QueryAdapterInfoCb2;
}

// Shims of successful creates stay listed until here, since nothing removes them when a device
// goes away. The vendor adapters must be closed before this runs, as their devices hold addresses
// inside the shims.
VendorDriverSet9::~VendorDriverSet9() {
    while (Shims.Head) delete static_cast<DeviceCallbackShim*>(Shims.Remove(Shims.Head));
    Shims.Destroy();
}

HRESULT APIENTRY VendorDriverSet9::GetCaps(HANDLE handle, const D3DDDIARG_GETCAPS* args) {
    VendorGpu* gpu = GpuOf(handle);
    if (!gpu) return E_INVALIDARG;
    // Each GPU has its own copy of the driver, so both the function and the adapter handle must
    // come from the same GPU's slot.
    auto fn = Set9Of(gpu)->VendorAdapterFuncs[gpu->GpuIndex].GetCaps;
    return fn ? fn(gpu->VendorAdapter, args) : E_FAIL;
}

HRESULT APIENTRY VendorDriverSet9::CreateDevice(HANDLE handle, D3DDDIARG_CREATEDEVICE* args) {
    VendorGpu* gpu = GpuOf(handle);
    if (!gpu || !args) return E_INVALIDARG;
    VendorDriverSet9* set = Set9Of(gpu);
    auto fn = set->VendorAdapterFuncs[gpu->GpuIndex].CreateDevice;
    if (!fn) return E_FAIL;
    args->Version = ClampVendorVersion9(args->Version, set->KmdInterfaceVersion);

    // The vendor keeps the table's address: it lives in the set, copied only as far as the
    // runtime's interface version has entries, and is built aside and stored whole.
    const D3DDDI_DEVICECALLBACKS* runtimeTable = args->pCallbacks;
    D3DDDI_DEVICECALLBACKS table;
    CopyDeviceCallbacks(args->Version, &table, runtimeTable);
    // The runtime's entry must be saved before the next line replaces it, or escapes would be
    // forwarded back to the set's own callback.
    set->RuntimeEscapeCb = table.pfnEscapeCb;
    table.pfnEscapeCb = &VendorDriverSet::EscapeCb;
    set->VendorDeviceCallbacks = table;
    args->pCallbacks = &set->VendorDeviceCallbacks;

    DeviceCallbackShim* shim = nullptr;
    // Only GPUs of another maker get a shim; for the others the vendor calls the runtime's entries
    // directly with the runtime's device handle, apart from the escape.
    if (gpu->ChipFamily == 0) {
        shim = new DeviceCallbackShim();
        if (!shim || !set->Shims.PushBack(shim)) {
            delete shim;
            args->pCallbacks = runtimeTable;
            return E_OUTOFMEMORY;
        }
        shim->RuntimeDevice = args->hDevice;
        shim->Version = args->Version;
        // The source is the set's table, so it is already cut to the device's version.
        // FillCallbacks reads this copy and must come after it.
        CopyDeviceCallbacks(args->Version, &shim->RuntimeCallbacks, &set->VendorDeviceCallbacks);
        shim->FillCallbacks();
        // The vendor passes this handle back as the first argument of its device callbacks, which
        // is how they find the shim.
        args->hDevice = shim;
        args->pCallbacks = &shim->Callbacks;
    }
    HRESULT hr = fn(gpu->VendorAdapter, args);
    if (hr != S_OK && shim) {
        // No vendor device holds the shim: it goes at once, and the runtime's handle comes back.
        args->hDevice = shim->RuntimeDevice;
        // The tail is this shim because it was appended last; the step relies on no other shim
        // being appended to the set during the vendor's call.
        delete static_cast<DeviceCallbackShim*>(set->Shims.Remove(set->Shims.Tail));
    }
    // The caller's structure gets its own table pointer back on success and failure, so the
    // substitution stays invisible to the runtime.
    args->pCallbacks = runtimeTable;
    return hr;
}

HRESULT APIENTRY VendorDriverSet9::CloseAdapter(HANDLE handle) {
    VendorGpu* gpu = GpuOf(handle);
    if (!gpu) return E_INVALIDARG;
    VendorDriverSet9* set = Set9Of(gpu);
    auto fn = set->VendorAdapterFuncs[gpu->GpuIndex].CloseAdapter;
    // The vendor must close while its module is still loaded, so this precedes the release, after
    // which neither gpu nor set may be touched.
    if (fn && gpu->VendorAdapter) fn(gpu->VendorAdapter);
    // The close is reported as done, so that no caller retries on a handle that may be freed.
    ReleaseClosedGpu(gpu);
    return S_OK;
}

void VendorDriverSet9::CloseAll(VendorDriverSet9* set) {
    if (!set) return;
    // With no adapter open there is no last close to trigger the cleanup, so the modules and the
    // set are released directly.
    if (set->OpenAdapterCount == 0) {
        FreeVendorDrivers(set);
        delete set;  // the destructor deletes the shims
        return;
    }
    // A local count is needed because the final close deletes the set. With GPUs 0 and 2 open it
    // goes from 2 to 1 to 0, and the loop ends before reading the freed set for GPU 3.
    UINT open = set->OpenAdapterCount;
    for (UINT g = 0; g < kKmdMaxGpus && open > 0; ++g) {
        if (!set->Gpus[g].VendorAdapter) continue;
        --open;
        CloseAdapter(&set->Gpus[g]);  // the last one deletes the set
    }
}

// ---------------------------------------------------------------------------------------
// The opens
// ---------------------------------------------------------------------------------------
HRESULT OpenVendorAdapters9(VendorDriverSet9* set, UINT mask, D3DDDIARG_OPENADAPTER* args, void** handles) {
    if (!set || !args || !args->pAdapterFuncs || !handles) return E_FAIL;
    if (mask == 0 || (mask >> kKmdMaxGpus)) return E_FAIL;
    D3DDDIARG_OPENADAPTER copy = *args;
    copy.pAdapterCallbacks = &set->VendorCallbacks;
    for (UINT g = 0; g < kKmdMaxGpus; ++g) {
        if (!((mask >> g) & 1u)) continue;
        VendorGpu& gpu = set->Gpus[g];
        auto open = GetProcAddressAs<PFND3DDDI_OPENADAPTER>(gpu.Module, "OpenAdapter");
        if (!open) return E_FAIL;
        D3DDDI_ADAPTERFUNCS funcs = {};
        // Set again for each GPU, because the vendor's open replaces hAdapter with its own handle.
        copy.hAdapter = &gpu;
        copy.pAdapterFuncs = &funcs;
        HRESULT hr = open(&copy);
        if (hr != S_OK) return hr;
        gpu.VendorAdapter = copy.hAdapter;
        set->VendorAdapterFuncs[g] = {funcs.pfnGetCaps, funcs.pfnCreateDevice, funcs.pfnCloseAdapter};
        handles[g] = &gpu;
        // Counted only after a successful open, so the count matches the closes that are still
        // due.
        set->OpenAdapterCount += 1;
    }
    args->pAdapterFuncs->pfnGetCaps = &VendorDriverSet9::GetCaps;
    args->pAdapterFuncs->pfnCreateDevice = &VendorDriverSet9::CreateDevice;
    args->pAdapterFuncs->pfnCloseAdapter = &VendorDriverSet9::CloseAdapter;
    // The copy is shared by all rounds, so with several GPUs the runtime sees the version left by
    // the last one opened.
    args->DriverVersion = copy.DriverVersion;
    return S_OK;
}

HRESULT APIENTRY OpenVendorAdapter9(D3DDDIARG_OPENADAPTER* args) {
    if (!args || !args->pAdapterFuncs) return E_FAIL;
    auto* set = new VendorDriverSet9(args->hAdapter, args->Version, args->pAdapterCallbacks);
    if (!set) return E_FAIL;
    HRESULT hr = ResolveVendorDrivers(set);
    if (hr == S_OK) hr = LoadVendorDrivers(set);
    if (hr == S_OK) {
        // Clamped before the open, so that the vendor is opened with the lowered version; the
        // driver's answer is clamped the same way afterwards.
        args->Version = ClampVendorVersion9(args->Version, set->KmdInterfaceVersion);
        void* handles[kKmdMaxGpus] = {};
        hr = OpenVendorAdapters9(set, 1, args, handles);
        args->DriverVersion = ClampVendorVersion9(args->DriverVersion, set->KmdInterfaceVersion);
    }
    if (hr != S_OK) {
        VendorDriverSet9::CloseAll(set);
        return hr;
    }
    // The runtime gets the record rather than the vendor's handle, since the installed adapter
    // functions cast their handle to a VendorGpu.
    args->hAdapter = &set->Gpus[0];
    return S_OK;
}

// Opens the GPUs of the request's mask on one set and returns their records in AdapterHandles.
// Adapter services are initialised first, for each of the set's GPUs with a nonzero chip family,
// whether or not the mask selects it.
HRESULT APIENTRY OpenMgpuAdapter9(QopOpenAdaptersRequest9* request) {
    if (!request || !request->OpenArgs || !request->AdapterHandles || request->GpuMask == 0) return E_FAIL;
    D3DDDIARG_OPENADAPTER* args = request->OpenArgs;
    auto* set = new VendorDriverSet9(args->hAdapter, args->Version, args->pAdapterCallbacks);
    if (!set) return E_FAIL;
    HRESULT hr = ResolveVendorDrivers(set);
    if (hr == S_OK) hr = LoadVendorDrivers(set);
    const UINT count = set->GpuCount < kKmdMaxGpus ? set->GpuCount : kKmdMaxGpus;
    for (UINT g = 0; hr == S_OK && g < count; ++g) {
        if (set->Gpus[g].ChipFamily == 0) continue;  // another maker's GPU gets no adapter services
        auto init = GetProcAddressAs<PFN_QDX_INIT_QOP_ADAPTER_SERVICES>(set->Gpus[g].Module, "QdxInitQopAdapterServices");
        alignas(8) BYTE record[kAdapterServicesInitRecordBytes] = {};
        const UINT version = kAdapterOpenInfoVersion;
        AdapterServiceTable* table = &set->GpuAdapterServices[g];
        std::memcpy(record, &version, sizeof version);
        // The record holds the version at offset 0 and the address of this GPU's service table at
        // offset 8. The table is a member of the set, so the address stays valid as long as the
        // set does.
        std::memcpy(record + 8, &table, sizeof table);
        if (!init || init(nullptr, record) != 0) hr = E_FAIL;
    }
    if (hr == S_OK) {
        args->Version = ClampVendorVersion9(args->Version, set->KmdInterfaceVersion);
        hr = OpenVendorAdapters9(set, request->GpuMask, args, request->AdapterHandles);
        args->DriverVersion = ClampVendorVersion9(args->DriverVersion, set->KmdInterfaceVersion);
    }
    if (hr != S_OK) {
        // The caller never gets the adapters of a failed open: they are closed here.
        for (UINT g = 0; g < kKmdMaxGpus; ++g) request->AdapterHandles[g] = nullptr;
        VendorDriverSet9::CloseAll(set);
        return hr;
    }
    request->GroupValue = set;
    return S_OK;
}

}  // namespace tdn
