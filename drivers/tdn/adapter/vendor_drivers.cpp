#include "adapter/vendor_drivers.h"

#include "base/byte_fields.h"
#include "base/proc_address.h"
#include "base/system_services.h"

#include <cstring>

namespace tdn {
namespace {

constexpr UINT kRuntimeVersionWithQuery2 = 0x9001;
constexpr UINT kDetailRecordFlags = 520;

VendorGpu* GpuOf(HANDLE handle) { return static_cast<VendorGpu*>(handle); }
VendorGpu* GpuOf(D3D10DDI_HADAPTER h) { return static_cast<VendorGpu*>(h.pDrvPrivate); }
VendorDriverSet10* Set10Of(VendorGpu* gpu) { return static_cast<VendorDriverSet10*>(gpu->Set); }

D3D10DDI_HADAPTER VendorHandle(const VendorGpu* gpu) {
    D3D10DDI_HADAPTER h;
    h.pDrvPrivate = gpu->VendorAdapter;
    return h;
}

bool IsFullPath(const char* path) {
    bool drive = ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) && path[1] == ':' &&
                 (path[2] == '\\' || path[2] == '/');
    bool unc = path[0] == '\\' && path[1] == '\\';
    return drive || unc;
}

// A file name without any directory or drive part.
bool IsBareFileName(const char* path) {
    if (!path[0]) return false;
    for (const char* c = path; *c; ++c) {
        if (*c == '\\' || *c == '/' || *c == ':') return false;
    }
    return true;
}

// A driver file named with its full path is loaded from there; a bare file name only from the
// system directory, by its full path there, so that neither the application's directory nor the
// current directory is ever searched. Anything else (a relative path) is refused.
HMODULE LoadVendorDriver(const char* path) {
    if (IsFullPath(path)) return LoadLibraryA(path);
    if (!IsBareFileName(path)) return nullptr;
    char directory[MAX_PATH];
    UINT length = GetSystemDirectoryA(directory, MAX_PATH);
    if (length == 0 || length + 1 >= MAX_PATH) return nullptr;
    if (directory[length - 1] != '\\') {
        directory[length++] = '\\';
        directory[length] = 0;
    }
    return LoadDriverLibrary(path, directory);
}

// A path that names the legacy service module names the new-generation driver from there on.
void ReplaceLegacyName(char* path, const char* legacyName, const char* newGenName) {
    char* at = std::strstr(path, legacyName);
    if (!at) return;
    size_t room = MAX_PATH - 1 - size_t(at - path);
    size_t length = std::strlen(newGenName);
    if (length > room) length = room;
    std::memcpy(at, newGenName, length);
    at[length] = 0;
}

// The sets alive in the process, so that a context handed to the adapter-service forwarders is
// only used as a set when it is one. Slots are claimed and released with interlocked exchanges.
constexpr UINT kLiveSetSlots = 64;
PVOID volatile LiveSets[kLiveSetSlots];

}  // namespace

void RegisterVendorDriverSet(VendorDriverSet* set) {
    for (UINT i = 0; i < kLiveSetSlots; ++i) {
        if (InterlockedCompareExchangePointer(&LiveSets[i], set, nullptr) == nullptr) return;
    }
}

void UnregisterVendorDriverSet(VendorDriverSet* set) {
    for (UINT i = 0; i < kLiveSetSlots; ++i) {
        if (InterlockedCompareExchangePointer(&LiveSets[i], nullptr, set) == set) return;
    }
}

bool IsLiveVendorDriverSet(const void* context) {
    if (!context) return false;
    for (UINT i = 0; i < kLiveSetSlots; ++i) {
        if (InterlockedCompareExchangePointer(&LiveSets[i], nullptr, nullptr) == context) return true;
    }
    return false;
}

VendorDriverSet::VendorDriverSet(const char* legacyDllName, const char* newGenDllName, UINT apiKind)
    : LegacyDllName(legacyDllName), NewGenDllName(newGenDllName), GpuAdapterServices{}, OpenAdapterCount(0), Gpus{},
      RuntimeAdapter(nullptr), GpuCount(0), Topology{}, LinkKind(0), RuntimeVersion(0), ApiKind(apiKind),
      KmdInterfaceVersion(0), RuntimeEscapeCb(nullptr), RuntimeAdapterCallbacks{}, VendorCallbacks{},
      VendorDeviceCallbacks{} {
    for (UINT g = 0; g < kKmdMaxGpus; ++g) {
        Gpus[g].GpuIndex = g;
        Gpus[g].Set = this;
    }
    RegisterVendorDriverSet(this);
}

UINT VendorNameStringIndex(UINT apiKind, UINT gpuType) {
    if (apiKind == kVendorApi10) return gpuType == 1 ? 3 : 2;
    return gpuType == 1 ? 1 : 0;
}

// ---------------------------------------------------------------------------------------
// Callbacks handed to the vendor drivers
// ---------------------------------------------------------------------------------------
HRESULT APIENTRY VendorDriverSet::QueryAdapterInfoCb(HANDLE handle, const D3DDDICB_QUERYADAPTERINFO* query) {
    VendorGpu* gpu = GpuOf(handle);
    if (!gpu || !query) return E_INVALIDARG;
    VendorDriverSet* set = gpu->Set;
    PFND3DDDI_QUERYADAPTERINFOCB runtime = set->RuntimeAdapterCallbacks.pfnQueryAdapterInfoCb;
    if (!runtime) return E_FAIL;
    if (gpu->ChipFamily != 0) return runtime(set->RuntimeAdapter, query);

    // Another maker's GPU 0 stands in front: the vendor asks for its own record, which is this
    // GPU's slice of the per-GPU form.
    UINT slice = query->PrivateDriverDataSize;
    if (slice == 0 || !query->pPrivateDriverData || gpu->GpuIndex >= set->GpuCount) return E_FAIL;
    UINT size = 0;
    HRESULT hr = E_FAIL;
    BYTE* block = QueryAdapterInfoForm(set->RuntimeAdapter, runtime, set->GpuCount, slice, &size, &hr);
    if (!block) return hr;
    std::memcpy(query->pPrivateDriverData, block + kKmdAdapterInfoSize + SIZE_T(gpu->GpuIndex) * slice, slice);
    FreeAligned(block);
    return hr;
}

HRESULT APIENTRY VendorDriverSet::GetMultisampleMethodListCb(HANDLE handle, D3DDDICB_GETMULTISAMPLEMETHODLIST* list) {
    VendorGpu* gpu = GpuOf(handle);
    if (!gpu) return E_INVALIDARG;
    VendorDriverSet* set = gpu->Set;
    PFND3DDDI_GETMULTISAMPLEMETHODLISTCB runtime = set->RuntimeAdapterCallbacks.pfnGetMultisampleMethodListCb;
    return runtime ? runtime(set->RuntimeAdapter, list) : E_FAIL;
}

HRESULT APIENTRY VendorDriverSet::QueryAdapterInfoCb2(HANDLE handle, const D3DDDICB_QUERYADAPTERINFO2* query) {
    VendorGpu* gpu = GpuOf(handle);
    if (!gpu) return E_INVALIDARG;
    VendorDriverSet* set = gpu->Set;
    PFND3DDDI_QUERYADAPTERINFOCB2 runtime = set->RuntimeAdapterCallbacks.pfnQueryAdapterInfoCb2;
    return runtime ? runtime(set->RuntimeAdapter, query) : E_FAIL;
}

HRESULT APIENTRY VendorDriverSet::EscapeCb(HANDLE handle, const D3DDDICB_ESCAPE* escape) {
    VendorGpu* gpu = GpuOf(handle);
    if (!gpu) return E_INVALIDARG;
    VendorDriverSet* set = gpu->Set;
    return set->RuntimeEscapeCb ? set->RuntimeEscapeCb(set->RuntimeAdapter, escape) : E_FAIL;
}

void VendorDriverSet::ReleaseClosedGpu(VendorGpu* gpu) {
    VendorDriverSet* set = gpu->Set;
    gpu->VendorAdapter = nullptr;
    if (set->OpenAdapterCount > 0) set->OpenAdapterCount -= 1;
    if (set->OpenAdapterCount == 0) {
        FreeVendorDrivers(set);
        delete set;
    }
}

// ---------------------------------------------------------------------------------------
// Adapter-service forwarders
// ---------------------------------------------------------------------------------------
namespace {

constexpr SIZE_T kServiceQueryBlock = 408;
constexpr SIZE_T kServiceQueryAnswer = 216;
constexpr SIZE_T kServiceSetBlock = 304;
constexpr SIZE_T kServiceSetRecord = 124;

// The GPU a service record names, or kKmdMaxGpus when the set has no such GPU.
UINT ServiceGpu(const VendorDriverSet* set, const void* record) {
    UINT g = Read32(record, 0);
    return g < set->GpuCount && g < kKmdMaxGpus ? g : kKmdMaxGpus;
}

}  // namespace

HRESULT APIENTRY VendorDriverSet::AdapterServiceQuery(void* context, void* record) {
    if (!IsLiveVendorDriverSet(context) || !record) return E_INVALIDARG;
    auto* set = static_cast<VendorDriverSet*>(context);
    UINT g = ServiceGpu(set, record);
    if (g == kKmdMaxGpus) return E_INVALIDARG;
    PFN_ADAPTER_SERVICE service = set->GpuAdapterServices[g].Entries[0];
    if (!service) return E_FAIL;
    alignas(8) BYTE block[kServiceQueryBlock] = {};
    HRESULT hr = service(set->Gpus[g].VendorAdapter, block);
    std::memcpy(static_cast<BYTE*>(record) + sizeof(UINT), block, kServiceQueryAnswer);
    return hr;
}

HRESULT APIENTRY VendorDriverSet::AdapterServiceSet(void* context, void* record) {
    if (!IsLiveVendorDriverSet(context) || !record) return E_INVALIDARG;
    auto* set = static_cast<VendorDriverSet*>(context);
    UINT g = ServiceGpu(set, record);
    if (g == kKmdMaxGpus) return E_INVALIDARG;
    PFN_ADAPTER_SERVICE service = set->GpuAdapterServices[g].Entries[1];
    if (!service) return E_FAIL;
    alignas(8) BYTE block[kServiceSetBlock] = {};
    std::memcpy(block, static_cast<const BYTE*>(record) + sizeof(UINT), kServiceSetRecord);
    return service(set->Gpus[g].VendorAdapter, block);
}

// ---------------------------------------------------------------------------------------
// Finding and loading the drivers
// ---------------------------------------------------------------------------------------
void ReadVendorDriverName(const WCHAR* driverKeyPath, UINT gpuType, UINT apiKind, char* pathOut, BOOL wow) {
    if (!driverKeyPath || !pathOut || gpuType >= 3) return;
    pathOut[0] = 0;
    HKEY key = nullptr;
    if (OpenKernelRegistryPath(driverKeyPath, nullptr, &key) != ERROR_SUCCESS) return;
    const WCHAR* name = wow ? TDN_W("D3DVendorNameWoW") : TDN_W("D3DVendorName");
    ReadMultiStringValue(key, name, VendorNameStringIndex(apiKind, gpuType), pathOut, MAX_PATH);
    RegCloseKey(key);
}

HRESULT ResolveVendorDrivers(VendorDriverSet* set) {
    if (!set) return E_FAIL;
    PFND3DDDI_QUERYADAPTERINFOCB query = set->RuntimeAdapterCallbacks.pfnQueryAdapterInfoCb;
    HRESULT hr = E_FAIL;
    KmdAdapterInfo* block = QueryKmdAdapterInfo(set->RuntimeAdapter, query, &hr);
    if (!block) return hr;
    UINT skip = 0;
    UINT count = 0;
    hr = ParseKmdAdapterInfo(block, &set->Topology, &skip, &count);
    if (hr != S_OK) {
        FreeAligned(block);
        return FAILED(hr) ? hr : E_FAIL;
    }
    set->GpuCount = count;

    UINT detail = 0;
    UINT size = 0;
    if (BYTE* form = QueryAdapterInfoForm(set->RuntimeAdapter, query, count, kKmdRecordSize14848, &size)) {
        if (const BYTE* record = AdapterInfoFormRecord(form, size, kKmdRecordSize14848, skip ? 1 : 0))
            detail = (Read32(record, kDetailRecordFlags) >> 1) & 1u;
        FreeAligned(form);
    }

    PFND3DDDI_QUERYADAPTERINFOCB2 query2 = set->RuntimeAdapterCallbacks.pfnQueryAdapterInfoCb2;
    bool throughRuntime = (set->ApiKind == kVendorApi10 || set->RuntimeVersion >= kRuntimeVersionWithQuery2) &&
                          query2 && (block->KmdInterfaceVersion >= 0x2600 || detail);
    BOOL wow = IsWow64();
    WCHAR keyPath[kDriverKeyPathChars];
    bool haveKeyPath = CopyDriverKeyPath(block, keyPath);
    char strings[4][MAX_PATH] = {};
    bool asked = false;
    bool found = false;
    for (UINT g = 0; g < count && g < kKmdMaxGpus; ++g) {
        VendorGpu& gpu = set->Gpus[g];
        UINT gpuType = block->GpuType[g];
        if (throughRuntime) {
            if (!asked) {
                found = QueryRegistryValue(query2, set->RuntimeAdapter, "", REG_MULTI_SZ,
                                           wow ? "D3DVendorNameWoW" : "D3DVendorName", 4, &strings[0][0],
                                           MAX_PATH) == kRegistryQueryOk;
                asked = true;
            }
            if (found) std::memcpy(gpu.Path, strings[VendorNameStringIndex(set->ApiKind, gpuType)], MAX_PATH);
        } else {
            ReadVendorDriverName(haveKeyPath ? keyPath : nullptr, gpuType, set->ApiKind, gpu.Path, wow);
        }
        gpu.Path[MAX_PATH - 1] = 0;
        ReplaceLegacyName(gpu.Path, set->LegacyDllName, set->NewGenDllName);
        gpu.ChipFamily = block->ChipFamily[g];
    }
    set->LinkKind = block->LinkKind >= 1 && block->LinkKind <= 4 ? block->LinkKind : 0;
    set->KmdInterfaceVersion = (block->Flags & kKmdFlagInterfaceVersionValid) ? block->KmdInterfaceVersion : 0;
    FreeAligned(block);
    return S_OK;
}

HRESULT LoadVendorDrivers(VendorDriverSet* set) {
    if (!set) return E_FAIL;
    UINT count = set->GpuCount < kKmdMaxGpus ? set->GpuCount : kKmdMaxGpus;
    for (UINT g = 0; g < count; ++g) {
        VendorGpu& gpu = set->Gpus[g];
        gpu.Module = LoadVendorDriver(gpu.Path);
        if (!gpu.Module) {
            FreeVendorDrivers(set);
            return E_FAIL;
        }
    }
    return S_OK;
}

void FreeVendorDrivers(VendorDriverSet* set) {
    if (!set) return;
    UINT count = set->GpuCount < kKmdMaxGpus ? set->GpuCount : kKmdMaxGpus;
    for (UINT g = 0; g < count; ++g) {
        if (set->Gpus[g].Module) {
            FreeLibrary(set->Gpus[g].Module);
            set->Gpus[g].Module = nullptr;
        }
    }
}

// ---------------------------------------------------------------------------------------
// The Direct3D 10/11 open on a set
// ---------------------------------------------------------------------------------------
HRESULT OpenVendorAdapter10(D3D10DDIARG_OPENADAPTER* args, BOOL secondForm) {
    if (!args || !args->pAdapterFuncs) return E_INVALIDARG;
    auto* set = new VendorDriverSet10();
    if (!set) return E_FAIL;
    set->RuntimeAdapter = args->hRTAdapter.handle;
    set->RuntimeVersion = args->Version;
    if (args->pAdapterCallbacks) set->RuntimeAdapterCallbacks = *args->pAdapterCallbacks;
    const D3DDDI_ADAPTERCALLBACKS& runtime = set->RuntimeAdapterCallbacks;
    if (runtime.pfnQueryAdapterInfoCb) set->VendorCallbacks.pfnQueryAdapterInfoCb = &VendorDriverSet::QueryAdapterInfoCb;
    if (runtime.pfnGetMultisampleMethodListCb)
        set->VendorCallbacks.pfnGetMultisampleMethodListCb = &VendorDriverSet::GetMultisampleMethodListCb;
    if (runtime.pfnQueryAdapterInfoCb2)
        set->VendorCallbacks.pfnQueryAdapterInfoCb2 = &VendorDriverSet::QueryAdapterInfoCb2;

    HRESULT hr = ResolveVendorDrivers(set);
    if (hr == S_OK) hr = LoadVendorDrivers(set);
    if (hr != S_OK) {
        FreeVendorDrivers(set);
        delete set;
        return hr;
    }

    // GPU 0 only: the runtime talks to one vendor adapter; the other GPUs' drivers stay loaded
    // for the vendor's own use until the adapter is closed.
    VendorGpu& gpu0 = set->Gpus[0];
    D3D10DDIARG_OPENADAPTER open = *args;
    open.hRTAdapter.handle = &gpu0;
    open.hAdapter.pDrvPrivate = nullptr;
    open.pAdapterCallbacks = &set->VendorCallbacks;
    D3D10_2DDI_ADAPTERFUNCS funcs = {};
    open.pAdapterFuncs_2 = &funcs;
    auto entry = GetProcAddressAs<PFND3D10DDI_OPENADAPTER>(gpu0.Module, secondForm ? "OpenAdapter10_2" : "OpenAdapter10");
    hr = entry ? entry(&open) : E_FAIL;
    if (hr != S_OK) {
        FreeVendorDrivers(set);
        delete set;
        return hr;
    }

    gpu0.VendorAdapter = open.hAdapter.pDrvPrivate;
    VendorAdapterFuncs10& vendor = set->VendorAdapterFuncs[0];
    vendor.CalcPrivateDeviceSize = funcs.pfnCalcPrivateDeviceSize;
    vendor.CreateDevice = funcs.pfnCreateDevice;
    vendor.CloseAdapter = funcs.pfnCloseAdapter;
    if (secondForm) {
        vendor.GetSupportedVersions = funcs.pfnGetSupportedVersions;
        vendor.GetCaps = funcs.pfnGetCaps;
    }
    set->OpenAdapterCount += 1;

    args->pAdapterFuncs->pfnCalcPrivateDeviceSize = &VendorDriverSet10::CalcPrivateDeviceSize;
    args->pAdapterFuncs->pfnCreateDevice = &VendorDriverSet10::CreateDevice;
    args->pAdapterFuncs->pfnCloseAdapter = &VendorDriverSet10::CloseAdapter;
    if (secondForm) {
        args->pAdapterFuncs_2->pfnGetSupportedVersions = &VendorDriverSet10::GetSupportedVersions;
        args->pAdapterFuncs_2->pfnGetCaps = &VendorDriverSet10::GetCaps;
    }
    args->hAdapter.pDrvPrivate = &gpu0;
    return S_OK;
}

HRESULT APIENTRY OpenVendorAdapter10First(D3D10DDIARG_OPENADAPTER* args) { return OpenVendorAdapter10(args, FALSE); }
HRESULT APIENTRY OpenVendorAdapter10Second(D3D10DDIARG_OPENADAPTER* args) { return OpenVendorAdapter10(args, TRUE); }

SIZE_T APIENTRY VendorDriverSet10::CalcPrivateDeviceSize(D3D10DDI_HADAPTER h,
                                                         const D3D10DDIARG_CALCPRIVATEDEVICESIZE* args) {
    VendorGpu* gpu = GpuOf(h);
    auto fn = Set10Of(gpu)->VendorAdapterFuncs[gpu->GpuIndex].CalcPrivateDeviceSize;
    return fn ? fn(VendorHandle(gpu), args) : 0;
}

HRESULT APIENTRY VendorDriverSet10::CreateDevice(D3D10DDI_HADAPTER h, D3D10DDIARG_CREATEDEVICE* args) {
    VendorGpu* gpu = GpuOf(h);
    VendorDriverSet10* set = Set10Of(gpu);
    auto fn = set->VendorAdapterFuncs[gpu->GpuIndex].CreateDevice;
    if (!fn || !args) return E_FAIL;
    const D3DDDI_DEVICECALLBACKS* runtimeTable = args->pKTCallbacks;
    if (!runtimeTable) return fn(VendorHandle(gpu), args);

    // The vendor gets a copy of the runtime's callbacks whose escape entry is the set's own.
    // Every device creation writes the same values, so a vendor device made earlier still
    // reads a valid table.
    // The copy is made aside and stored whole, so the set's table never holds the runtime's
    // escape entry, not even for a moment.
    D3DDDI_DEVICECALLBACKS table = *runtimeTable;
    table.pfnEscapeCb = &VendorDriverSet::EscapeCb;
    set->RuntimeEscapeCb = runtimeTable->pfnEscapeCb;
    set->VendorDeviceCallbacks = table;
    args->pKTCallbacks = &set->VendorDeviceCallbacks;
    HRESULT hr = fn(VendorHandle(gpu), args);
    // The runtime's arguments never point at the dead copy.
    args->pKTCallbacks = runtimeTable;
    return hr;
}

HRESULT APIENTRY VendorDriverSet10::CloseAdapter(D3D10DDI_HADAPTER h) {
    VendorGpu* gpu = GpuOf(h);
    VendorDriverSet10* set = Set10Of(gpu);
    auto fn = set->VendorAdapterFuncs[gpu->GpuIndex].CloseAdapter;
    if (fn) fn(VendorHandle(gpu));
    // The close is reported as done, so that no caller keeps the handle for a retry.
    ReleaseClosedGpu(gpu);
    return S_OK;
}

HRESULT APIENTRY VendorDriverSet10::GetSupportedVersions(D3D10DDI_HADAPTER h, UINT32* entries, UINT64* versions) {
    VendorGpu* gpu = GpuOf(h);
    auto fn = Set10Of(gpu)->VendorAdapterFuncs[gpu->GpuIndex].GetSupportedVersions;
    return fn ? fn(VendorHandle(gpu), entries, versions) : E_FAIL;
}

HRESULT APIENTRY VendorDriverSet10::GetCaps(D3D10DDI_HADAPTER h, const D3D10_2DDIARG_GETCAPS* args) {
    VendorGpu* gpu = GpuOf(h);
    auto fn = Set10Of(gpu)->VendorAdapterFuncs[gpu->GpuIndex].GetCaps;
    return fn ? fn(VendorHandle(gpu), args) : E_FAIL;
}

}  // namespace tdn
