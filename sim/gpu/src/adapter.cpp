// The simulated GPU's adapter: the adapter-open entries and the five adapter functions.
#include "device.h"
#include "simgpu/calls.h"

#include <algorithm>

namespace simgpu {
namespace detail {
namespace {

// Opens adapters on the GPU chosen by the driver file's path and answers the runtime through them
// until they are closed. Opening allocates an Adapter and hands out its pointer as the handle;
// later calls turn the handle back through its magic value and refuse null or unmarked ones. Each
// entry creates its log Entry before checking arguments, so refused calls are logged too, on GPU 0
// with adapter id 0 when the handle is bad. Versions and caps come from shared settings, while the
// live counts, the device list and the refused closes sit in the registry and change under its
// lock.
Adapter* AdapterOf(D3D10DDI_HADAPTER h) {
    auto* a = static_cast<Adapter*>(h.pDrvPrivate);
    return a && a->magic == kAdapterMagic ? a : nullptr;
}

// Zero doubles as the failure answer, since a size query has no HRESULT to return. The size covers
// only the header that CreateDevice writes into the caller's memory.
SIZE_T APIENTRY CalcPrivateDeviceSize(D3D10DDI_HADAPTER h, const D3D10DDIARG_CALCPRIVATEDEVICESIZE* a) {
    Adapter* ad = AdapterOf(h);
    Entry e(ad ? ad->gpu : 0, "CalcPrivateDeviceSize", {{"adapter", ad ? ad->id : 0}});
    if (!ad || !a) {
        e.Result(E_INVALIDARG);
        return 0;
    }
    e.Add("interface", a->Interface);
    e.Add("version", a->Version);
    e.Add("flags", a->Flags);
    if (e.Injected()) return 0;
    e.Add("size", kDeviceSize);
    return kDeviceSize;
}

// Compares only the upper 32 bits of each entry, so any build of a listed interface matches:
// 0xB000A00000001 shifted right by 32 gives 0xB000A.
bool Listed(unsigned gpu, UINT interfaceVersion) {
    for (UINT64 v : VersionsOf(gpu)) {
        if (UINT(v >> 32) == interfaceVersion) return true;
    }
    return false;
}

// Every argument of CreateDevice, as logged.
void LogCreateArgs(Entry& e, const D3D10DDIARG_CREATEDEVICE& a) {
    e.Add("interface", a.Interface);
    e.Add("version", a.Version);
    e.Add("flags", a.Flags);
    e.Add("hRTDevice", uint64_t(a.hRTDevice.handle));
    e.Add("pKTCallbacks", uint64_t(a.pKTCallbacks));
    e.Add("pDeviceFuncs", uint64_t(a.pDeviceFuncs));
    e.Add("hDrvDevice", uint64_t(a.hDrvDevice.pDrvPrivate));
    e.Add("pDXGIBaseCallbacks", uint64_t(a.DXGIBaseDDI.pDXGIBaseCallbacks));
    e.Add("pDXGIDDIBaseFunctions", uint64_t(a.DXGIBaseDDI.pDXGIDDIBaseFunctions));
    e.Add("hRTCoreLayer", uint64_t(a.hRTCoreLayer.handle));
    e.Add("pUMCallbacks", uint64_t(a.pUMCallbacks));
    e.Add("ppfnRetrieveSubObject", uint64_t(a.ppfnRetrieveSubObject));
}

// Records the failed attempt under device id 0, as no Device exists yet, and passes hr through so
// that callers can return it directly.
HRESULT Refused(unsigned gpu, const D3D10DDIARG_CREATEDEVICE& a, HRESULT hr) {
    RecordCreateDevice(gpu, 0, hr, a);
    return hr;
}

// The arguments are logged before the injected failure is looked at, so a call failed on purpose
// still shows what it was given. Everything that can be refused is checked before the Device is
// allocated, so no refusal has anything to undo.
HRESULT APIENTRY CreateDevice(D3D10DDI_HADAPTER h, D3D10DDIARG_CREATEDEVICE* a) {
    Adapter* ad = AdapterOf(h);
    Entry e(ad ? ad->gpu : 0, "CreateDevice", {{"adapter", ad ? ad->id : 0}});
    if (!ad || !a) return e.Result(E_INVALIDARG);
    LogCreateArgs(e, *a);
    if (e.Injected()) return Refused(ad->gpu, *a, e.InjectedResult());
    if (!a->hDrvDevice.pDrvPrivate || !a->pDeviceFuncs) return Refused(ad->gpu, *a, e.Result(E_INVALIDARG));
    // Only the interfaces both listed by GetSupportedVersions and implemented here.
    if (!Listed(ad->gpu, a->Interface) || DeviceTableEntries(a->Interface) == 0) {
        return Refused(ad->gpu, *a, e.Result(E_NOTIMPL));
    }
    auto* dev = new Device;
    dev->gpu = ad->gpu;
    dev->id = NextObjectId();
    dev->adapter = ad->id;
    dev->interfaceVersion = a->Interface;
    dev->version = a->Version;
    dev->rtDevice = a->hRTDevice;
    dev->rtCoreLayer = a->hRTCoreLayer;
    dev->kt = a->pKTCallbacks;
    dev->core = a->pUMCallbacks;
    dev->dxgi = a->DXGIBaseDDI.pDXGIBaseCallbacks;
    dev->memory = a->hDrvDevice.pDrvPrivate;
    // The caller owns this memory and gets only a small header in it; the Device itself is a
    // separate heap object that the header points to.
    auto* header = static_cast<DeviceHeader*>(dev->memory);
    header->magic = kDeviceMagic;
    header->reserved = 0;
    header->device = dev;
    FillDeviceFuncs(*dev, a);
    e.Add("device", dev->id);
    RecordCreateDevice(ad->gpu, dev->id, S_OK, *a);
    Registry& reg = Reg();
    // The device is published last, with its fields and function table already filled, so code
    // that finds it through the registry never meets a half-built one.
    std::lock_guard<std::mutex> g(reg.lock);
    ++reg.liveDevices;
    reg.devices.push_back(dev);
    return S_OK;
}

HRESULT APIENTRY CloseAdapter(D3D10DDI_HADAPTER h) {
    Adapter* ad = AdapterOf(h);
    Entry e(ad ? ad->gpu : 0, "CloseAdapter", {{"adapter", ad ? ad->id : 0}});
    if (!ad) return e.Result(E_INVALIDARG);
    Registry& reg = Reg();
    if (e.Injected()) {
        // The adapter stays open, and the caller is no longer to blame for it.
        std::lock_guard<std::mutex> g(reg.lock);
        reg.closeRefused.insert(ad);
        return e.InjectedResult();
    }
    ad->magic = 0;
    std::lock_guard<std::mutex> g(reg.lock);
    // An earlier close may have failed on purpose and left this pointer in the set. Left there, it
    // would outlive the adapter and could match a new one allocated at the same address.
    reg.closeRefused.erase(ad);
    delete ad;
    --reg.liveAdapters;
    return S_OK;
}

// Serves both steps of the usual query: without an array it returns the number of versions, with
// one it copies as many as fit and returns that number. With five versions listed and room for
// three, three are copied, the count becomes 3 and the result is still S_OK.
HRESULT APIENTRY GetSupportedVersions(D3D10DDI_HADAPTER h, UINT32* entries, UINT64* versions) {
    Adapter* ad = AdapterOf(h);
    Entry e(ad ? ad->gpu : 0, "GetSupportedVersions", {{"adapter", ad ? ad->id : 0}});
    if (!ad || !entries) return e.Result(E_INVALIDARG);
    if (e.Injected()) return e.InjectedResult();
    std::vector<UINT64> list = VersionsOf(ad->gpu);
    // Logs the caller's capacity, so it must come before the count is overwritten.
    e.Add("count", *entries);
    if (versions) {
        UINT32 n = std::min<UINT32>(*entries, UINT32(list.size()));
        std::copy(list.begin(), list.begin() + n, versions);
        *entries = n;
    } else {
        *entries = UINT32(list.size());
    }
    return S_OK;
}

HRESULT APIENTRY GetCaps(D3D10DDI_HADAPTER h, const D3D10_2DDIARG_GETCAPS* a) {
    Adapter* ad = AdapterOf(h);
    Entry e(ad ? ad->gpu : 0, "GetCaps", {{"adapter", ad ? ad->id : 0}});
    if (!ad || !a) return e.Result(E_INVALIDARG);
    e.Add("type", a->Type);
    e.Add("size", a->DataSize);
    if (e.Injected()) return e.InjectedResult();
    std::vector<uint8_t> answer;
    {
        // The answer is copied out under the lock, so the later steps work on a private copy while
        // the settings may change.
        Registry& reg = Reg();
        std::lock_guard<std::mutex> g(reg.lock);
        auto it = reg.caps.find(a->Type);
        if (it == reg.caps.end()) return e.Result(E_INVALIDARG);
        answer = it->second;
    }
    // A free-threaded GPU overrides the first four bytes of the configured threading answer, in
    // the local copy only. An answer shorter than that is left as configured.
    if (a->Type == D3D11DDICAPS_THREADING && GpuFreeThreaded(ad->gpu) && answer.size() >= 4) {
        const UINT freeThreaded = D3D11DDICAPS_FREETHREADED;
        std::memcpy(answer.data(), &freeThreaded, 4);
    }
    // A larger buffer is accepted and its tail left untouched: a 4-byte answer into 8 bytes writes
    // the first 4. A smaller one is refused with nothing written.
    if (!a->pData || a->DataSize < answer.size()) return e.Result(E_INVALIDARG);
    std::memcpy(a->pData, answer.data(), answer.size());
    return S_OK;
}

HRESULT OpenAdapter(D3D10DDIARG_OPENADAPTER* args, const std::string& modulePath, bool secondForm) {
    unsigned gpu = GpuForModulePath(modulePath);
    Entry e(gpu, secondForm ? "OpenAdapter10_2" : "OpenAdapter10");
    // One check serves both forms, because pAdapterFuncs and pAdapterFuncs_2 share a union in this
    // structure.
    if (!args || !args->pAdapterFuncs) return e.Result(E_INVALIDARG);
    e.Add("interface", args->Interface);
    e.Add("version", args->Version);
    if (e.Injected()) return e.InjectedResult();
    auto* ad = new Adapter;
    ad->gpu = gpu;
    ad->id = NextObjectId();
    ad->modulePath = modulePath;
    // Copied before hAdapter is filled in below, so the saved arguments are as the caller passed
    // them.
    ad->open = *args;
    ad->callbacks = args->pAdapterCallbacks;
    ad->secondForm = secondForm;
    args->hAdapter.pDrvPrivate = ad;
    // The table's type depends on the export called. The older one has no room for the version and
    // caps entries, so writing them there would run past its end.
    if (secondForm) {
        args->pAdapterFuncs_2->pfnCalcPrivateDeviceSize = &CalcPrivateDeviceSize;
        args->pAdapterFuncs_2->pfnCreateDevice = &CreateDevice;
        args->pAdapterFuncs_2->pfnCloseAdapter = &CloseAdapter;
        args->pAdapterFuncs_2->pfnGetSupportedVersions = &GetSupportedVersions;
        args->pAdapterFuncs_2->pfnGetCaps = &GetCaps;
    } else {
        args->pAdapterFuncs->pfnCalcPrivateDeviceSize = &CalcPrivateDeviceSize;
        args->pAdapterFuncs->pfnCreateDevice = &CreateDevice;
        args->pAdapterFuncs->pfnCloseAdapter = &CloseAdapter;
    }
    e.Add("adapter", ad->id);
    Registry& reg = Reg();
    std::lock_guard<std::mutex> g(reg.lock);
    ++reg.liveAdapters;
    return S_OK;
}

}  // namespace
}  // namespace detail

HRESULT OpenAdapter10(D3D10DDIARG_OPENADAPTER* args, const std::string& modulePath) {
    return detail::OpenAdapter(args, modulePath, false);
}

HRESULT OpenAdapter10_2(D3D10DDIARG_OPENADAPTER* args, const std::string& modulePath) {
    return detail::OpenAdapter(args, modulePath, true);
}

}  // namespace simgpu
