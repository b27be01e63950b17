// The simulated Direct3D runtime: module loading, adapter and device creation, the runtime's
// callbacks, and driver objects in memory of its own.
#include "simrt/runtime.h"

#include "ddi/d3d10umddi_states.h"

#include "ddi/d3dddi_sync.h"
#include "simgpu/kernel_sync.h"

#include "ddi/d3dkmthk.h"
#include "simgpu/device_tables.h"
#include "simgpu/simgpu.h"
#include "simrt/machine.h"
#include "win32/failpoints.h"
#include "runtime_common.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <tuple>
#include <type_traits>
#include <cstring>
#include <iterator>
#include <utility>

namespace simrt {
namespace {

constexpr uint32_t kAdapterRecord = 0x41545253;  // "SRTA"
constexpr uint32_t kDeviceRecord = 0x44545253;   // "SRTD"
constexpr uint32_t kCoreRecord = 0x43545253;     // "SRTC"
constexpr uint32_t kObjectRecord = 0x4F545253;   // "SRTO"

const char* const kKtNames[65] = {"AllocateCb",
                                  "DeallocateCb",
                                  "SetPriorityCb",
                                  "QueryResidencyCb",
                                  "SetDisplayModeCb",
                                  "PresentCb",
                                  "RenderCb",
                                  "LockCb",
                                  "UnlockCb",
                                  "EscapeCb",
                                  "CreateOverlayCb",
                                  "UpdateOverlayCb",
                                  "FlipOverlayCb",
                                  "DestroyOverlayCb",
                                  "CreateContextCb",
                                  "DestroyContextCb",
                                  "CreateSynchronizationObjectCb",
                                  "DestroySynchronizationObjectCb",
                                  "WaitForSynchronizationObjectCb",
                                  "SignalSynchronizationObjectCb",
                                  "SetAsyncCallbacksCb",
                                  "SetDisplayPrivateDriverFormatCb",
                                  "OfferAllocationsCb",
                                  "ReclaimAllocationsCb",
                                  "CreateSynchronizationObject2Cb",
                                  "WaitForSynchronizationObject2Cb",
                                  "SignalSynchronizationObject2Cb",
                                  "PresentMultiPlaneOverlayCb",
                                  "LogUMDMarkerCb",
                                  "MakeResidentCb",
                                  "EvictCb",
                                  "WaitForSynchronizationObjectFromCpuCb",
                                  "SignalSynchronizationObjectFromCpuCb",
                                  "WaitForSynchronizationObjectFromGpuCb",
                                  "SignalSynchronizationObjectFromGpuCb",
                                  "CreatePagingQueueCb",
                                  "DestroyPagingQueueCb",
                                  "Lock2Cb",
                                  "Unlock2Cb",
                                  "InvalidateCacheCb",
                                  "ReserveGpuVirtualAddressCb",
                                  "MapGpuVirtualAddressCb",
                                  "FreeGpuVirtualAddressCb",
                                  "UpdateGpuVirtualAddressCb",
                                  "CreateContextVirtualCb",
                                  "SubmitCommandCb",
                                  "Deallocate2Cb",
                                  "SignalSynchronizationObjectFromGpu2Cb",
                                  "ReclaimAllocations2Cb",
                                  "GetResourcePresentPrivateDriverDataCb",
                                  "UpdateAllocationPropertyCb",
                                  "OfferAllocations2Cb",
                                  "ReclaimAllocations3Cb",
                                  "KtCallback53Cb",
                                  "KtCallback54Cb",
                                  "KtCallback55Cb",
                                  "KtCallback56Cb",
                                  "KtCallback57Cb",
                                  "KtCallback58Cb",
                                  "KtCallback59Cb",
                                  "KtCallback60Cb",
                                  "KtCallback61Cb",
                                  "KtCallback62Cb",
                                  "KtCallback63Cb",
                                  "KtCallback64Cb"};

// Token streams standing for compiled shaders: a version token and the length in tokens.
const UINT kVertexShaderTokens[] = {0x00010040, 2};
const UINT kPixelShaderTokens[] = {0x00000040, 2};

}  // namespace

struct Runtime::Impl {
    struct Allocation {
        HANDLE resource = nullptr;
        D3DKMT_HANDLE kmResource = 0;
        std::vector<uint8_t> privateData;
        bool primary = false;
        bool releaseRefused = false;  // the driver asked to release it and the runtime refused
        std::vector<uint8_t> presentData;  // what entry 49 serves
    };
    mutable std::mutex lock;
    std::vector<CallbackRecord> callbacks;
    std::vector<AllocateRecord> allocateLog;
    // Threads inside the device callbacks that never block; a second one at once is flagged.
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    struct Inside {
        Impl& im;
        explicit Inside(Impl& i) : im(i) {
            if (im.inside.fetch_add(1) != 0) im.overlapped = true;
        }
        ~Inside() { im.inside.fetch_sub(1); }
        Inside(const Inside&) = delete;
        Inside& operator=(const Inside&) = delete;
    };
    std::vector<HRESULT> errors;
    unsigned framesPresented = 0;
    std::vector<const void*> presentContexts;  // pDXGIContext of every DXGI pfnPresentCb
    std::vector<std::vector<uint8_t>> presentData;  // pPrivateDriverData of every DXGI pfnPresentCb
    std::map<D3DKMT_HANDLE, Allocation> allocations;
    std::vector<ContextRecord> contexts;
    D3DKMT_HANDLE nextHandle = 0x40000100;
    UINT64 pagingFence = 0;
    FailRules rules;
    KernelAdapter kmt;  // the adapter opened from the display name

    // The synchronisation objects of the callbacks: the kernel driver's, through gdi32's thunks.
    simgpu::KernelSync kernelSync;

    std::map<void*, std::unique_ptr<uint8_t[]>> objectMemory;
    std::vector<std::unique_ptr<Record>> runtimeHandles;

    // The one call to hold on entry, and whether one is held now.
    std::mutex holdLock;
    std::condition_variable holdChanged;
    std::string holdName;
    bool holding = false;
    bool holdReleased = false;
    // Without the lock: stops the calling callback here while it is the one to hold.
    void HoldPoint(const char* name) {
        std::unique_lock<std::mutex> g(holdLock);
        if (holdName.empty() || holdName != name) return;
        holdName.clear();
        holding = true;
        holdReleased = false;
        holdChanged.notify_all();
        holdChanged.wait(g, [&] { return holdReleased; });
        holding = false;
        holdChanged.notify_all();
    }

    // With the lock held: true (and *hr) when the callback is to fail now.
    static bool Fails(const std::string& name, HRESULT* hr) { return FailRules().Fails(name, hr); }
    // With the lock held: records a callback and answers its result.
    HRESULT Note(const char* name, HRESULT hr, uint64_t value = 0) {
        callbacks.push_back(CallbackRecord{name, GetCurrentThreadId(), hr, value});
        return hr;
    }

    // With the lock held: the request as the driver made it.
    void LogAllocate(const D3DDDICB_ALLOCATE& a) {
        AllocateRecord rec;
        rec.resource = a.hResource;
        const auto* p = static_cast<const uint8_t*>(a.pPrivateDriverData);
        if (p && a.PrivateDriverDataSize <= 0x10000) rec.resourceData.assign(p, p + a.PrivateDriverDataSize);
        for (UINT i = 0; a.pAllocationInfo && i < a.NumAllocations && i < 256; ++i) {
            const D3DDDI_ALLOCATIONINFO& info = a.pAllocationInfo[i];
            AllocateRecord::Info out;
            const auto* q = static_cast<const uint8_t*>(info.pPrivateDriverData);
            if (q && info.PrivateDriverDataSize <= 0x10000) out.privateData.assign(q, q + info.PrivateDriverDataSize);
            out.vidPnSourceId = info.VidPnSourceId;
            out.primary = info.Flags.Primary != 0;
            rec.infos.push_back(std::move(out));
        }
        allocateLog.push_back(std::move(rec));
    }

    static Runtime* From(const void* handle, uint32_t magic) {
        auto* r = static_cast<const Record*>(handle);
        return r && r->magic == magic ? r->runtime : nullptr;
    }

    // ---------------------------------------------------------------------------------
    // Driver objects
    // ---------------------------------------------------------------------------------
    // Asks the driver the object's size (calc), gives it that memory and a runtime handle
    // and creates it (create); when either step reports an error the memory is released.
    template <typename Object, typename Calc, typename Create>
    static Object MakeObject(Runtime& rt, Object o, Calc calc, Create create) {
        SIZE_T size = 0;
        o.hr = rt.Step([&] { size = calc(); });
        if (SUCCEEDED(o.hr) && size == 0) o.hr = E_FAIL;
        if (FAILED(o.hr)) return o;
        o.handle.pDrvPrivate = rt.NewObjectMemory(size);
        o.rt.handle = rt.NewRuntimeHandle();
        o.hr = rt.Step([&] { create(o.handle, o.rt); });
        if (FAILED(o.hr)) {
            rt.FreeObjectMemory(o.handle.pDrvPrivate);
            o.handle = decltype(o.handle){};
        }
        return o;
    }
    template <typename CreateShader>
    static Shader MakeShader(Runtime& rt, const UINT* tokens, CreateShader create) {
        if (!rt.hDevice_.pDrvPrivate) return Shader{};
        D3D10DDIARG_STAGE_IO_SIGNATURES sig{};
        return MakeObject(
            rt, Shader{}, [&] { return rt.Funcs().pfnCalcPrivateShaderSize(rt.hDevice_, tokens, &sig); },
            [&](D3D10DDI_HSHADER h, D3D10DDI_HRTSHADER r) { create(rt.hDevice_, tokens, h, r, &sig); });
    }
    // An object of an entry pair taken as untyped table entries (size, create) and given its
    // description as bytes; E_NOTIMPL when the driver left either entry unfilled.
    template <typename Object>
    static Object MakeFromRecord(Runtime& rt, Object empty, const void* size, const void* create, const void* record) {
        using Size = SIZE_T(APIENTRY*)(D3D10DDI_HDEVICE, const void*);
        using Create = void(APIENTRY*)(D3D10DDI_HDEVICE, const void*, AnyViewHandle, AnyRtViewHandle);
        if (!size || !create || IsTableSentinel(size) || IsTableSentinel(create)) {
            empty.hr = E_NOTIMPL;
            return empty;
        }
        const auto sizeFn = reinterpret_cast<Size>(const_cast<void*>(size));
        const auto createFn = reinterpret_cast<Create>(const_cast<void*>(create));
        return MakeObject(
            rt, empty, [&] { return sizeFn(rt.hDevice_, record); },
            [&](AnyViewHandle h, AnyRtViewHandle r) { createFn(rt.hDevice_, record, h, r); });
    }
    // Destroys an object made by MakeFromRecord through its untyped destroy entry.
    template <typename Object>
    static void DestroyThroughEntry(Runtime& rt, Object& o, const void* destroy) {
        using Destroy = void(APIENTRY*)(D3D10DDI_HDEVICE, AnyViewHandle);
        if (!destroy || IsTableSentinel(destroy)) return;
        DestroyObject(rt, o, reinterpret_cast<Destroy>(const_cast<void*>(destroy)));
    }
    // Destroys a created object (destroy) and releases its memory.
    template <typename Object, typename Destroy>
    static void DestroyObject(Runtime& rt, Object& o, Destroy destroy) {
        if (!o.handle.pDrvPrivate || !rt.hDevice_.pDrvPrivate) return;
        o.hr = rt.Step([&] { destroy(rt.hDevice_, o.handle); });
        rt.FreeObjectMemory(o.handle.pDrvPrivate);
        o.handle = decltype(o.handle){};
    }

    // ---------------------------------------------------------------------------------
    // Adapter callbacks
    // ---------------------------------------------------------------------------------
    static HRESULT DriverPrivate(Runtime* rt, void* data, UINT size, const char* name) {
        Impl& im = *rt->impl_;
        PFND3DKMT_QUERYADAPTERINFO query;
        D3DKMT_HANDLE adapter;
        {
            std::lock_guard<std::mutex> g(im.lock);
            HRESULT hr;
            if (Fails(name, &hr)) return im.Note(name, hr, size);
            if (!data) return im.Note(name, E_INVALIDARG, size);
            query = im.kmt.queryAdapterInfo;
            adapter = im.kmt.handle;
        }
        HRESULT hr = E_FAIL;
        if (query && adapter) {
            D3DKMT_QUERYADAPTERINFO q{};
            q.hAdapter = adapter;
            q.Type = KMTQAITYPE_UMDRIVERPRIVATE;
            q.pPrivateDriverData = data;
            q.PrivateDriverDataSize = size;
            hr = NT_SUCCESS(query(&q)) ? S_OK : E_FAIL;
        }
        std::lock_guard<std::mutex> g(im.lock);
        return im.Note(name, hr, size);
    }

    static HRESULT APIENTRY QueryAdapterInfoCb(HANDLE hAdapter, const D3DDDICB_QUERYADAPTERINFO* q) {
        Runtime* rt = From(hAdapter, kAdapterRecord);
        if (!rt) return E_INVALIDARG;
        if (!q) {
            std::lock_guard<std::mutex> g(rt->impl_->lock);
            return rt->impl_->Note("QueryAdapterInfoCb", E_INVALIDARG);
        }
        return DriverPrivate(rt, q->pPrivateDriverData, q->PrivateDriverDataSize, "QueryAdapterInfoCb");
    }

    static HRESULT APIENTRY GetMultisampleMethodListCb(HANDLE hAdapter, D3DDDICB_GETMULTISAMPLEMETHODLIST* m) {
        Runtime* rt = From(hAdapter, kAdapterRecord);
        if (!rt) return E_INVALIDARG;
        Impl& im = *rt->impl_;
        std::lock_guard<std::mutex> g(im.lock);
        HRESULT hr;
        if (Fails("GetMultisampleMethodListCb", &hr)) return im.Note("GetMultisampleMethodListCb", hr);
        if (!m) return im.Note("GetMultisampleMethodListCb", E_INVALIDARG);
        const D3DDDI_MULTISAMPLINGMETHOD methods[] = {{1, 1}, {4, 1}};
        if (!m->pMethodList) {
            m->MethodCount = 2;
        } else {
            UINT n = std::min<UINT>(m->MethodCount, 2);
            std::copy(methods, methods + n, m->pMethodList);
            m->MethodCount = n;
        }
        return im.Note("GetMultisampleMethodListCb", S_OK, m->MethodCount);
    }

    // A registry query of the published record; the rules are those of the header.
    static HRESULT QueryRegistry(Runtime* rt, void* data, UINT size) {
        constexpr size_t kOutput = offsetof(D3DDDI_QUERYREGISTRY_INFO, OutputDword);
        auto* info = static_cast<D3DDDI_QUERYREGISTRY_INFO*>(data);
        if (!info || size < sizeof(D3DDDI_QUERYREGISTRY_INFO)) {
            if (info && size >= offsetof(D3DDDI_QUERYREGISTRY_INFO, Status) + sizeof(info->Status)) {
                info->Status = D3DDDI_QUERYREGISTRY_STATUS_FAIL;
            }
            return E_INVALIDARG;
        }
        auto fail = [info] {
            info->Status = D3DDDI_QUERYREGISTRY_STATUS_FAIL;
            return E_FAIL;
        };
        size_t room = size - kOutput;
        std::vector<uint8_t> value;
        if (info->QueryType == D3DDDI_QUERYREGISTRY_DRIVERSTOREPATH ||
            info->QueryType == D3DDDI_QUERYREGISTRY_DRIVERIMAGEPATH) {
            if (info->ValueType != 0) return fail();
            std::u16string path = u"C:\\Windows\\System32";
            if (info->QueryType == D3DDDI_QUERYREGISTRY_DRIVERIMAGEPATH) path += u"\\zuvtdn64.dll";
            value.resize((path.size() + 1) * sizeof(char16_t));
            std::memcpy(value.data(), path.c_str(), value.size());
        } else if (info->QueryType == D3DDDI_QUERYREGISTRY_ADAPTERKEY ||
                   info->QueryType == D3DDDI_QUERYREGISTRY_SERVICEKEY) {
            const WCHAR* begin = info->ValueName;
            const WCHAR* end = std::find(begin, begin + MAX_PATH, WCHAR(0));
            if (end == begin + MAX_PATH) return fail();  // unterminated
            std::u16string name(begin, end);
            std::u16string key = info->QueryType == D3DDDI_QUERYREGISTRY_ADAPTERKEY
                                     ? (rt->options_.driverKey.empty() ? Machine::DriverKey() : rt->options_.driverKey)
                                     : rt->options_.serviceKey;
            size_t slash = name.find_last_of(u'\\');
            if (slash != std::u16string::npos) {
                std::u16string sub = name.substr(0, slash);
                while (!sub.empty() && sub.front() == u'\\') sub.erase(sub.begin());
                if (!sub.empty()) key += u"\\" + sub;
                name = name.substr(slash + 1);
            }
            // The registry takes WCHAR text (char16_t on the stand-in, wchar_t on Windows).
            const std::basic_string<WCHAR> wideKey(key.begin(), key.end());
            const std::basic_string<WCHAR> wideName(name.begin(), name.end());
            HKEY hKey = nullptr;
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, wideKey.c_str(), 0, KEY_QUERY_VALUE, &hKey) != ERROR_SUCCESS) {
                return fail();
            }
            DWORD type = 0, needed = 0;
            LONG r = RegQueryValueExW(hKey, wideName.c_str(), nullptr, &type, nullptr, &needed);
            if (r == ERROR_SUCCESS && type == info->ValueType) {
                value.resize(needed);
                r = RegQueryValueExW(hKey, wideName.c_str(), nullptr, &type, value.data(), &needed);
                value.resize(needed);
            }
            RegCloseKey(hKey);
            if (r != ERROR_SUCCESS || type != info->ValueType) return fail();
        } else {
            return fail();
        }
        info->OutputValueSize = ULONG(value.size());
        if (value.size() > room) {
            info->Status = D3DDDI_QUERYREGISTRY_STATUS_BUFFER_OVERFLOW;
            return S_OK;
        }
        std::memcpy(info->OutputBinary, value.data(), value.size());
        info->Status = D3DDDI_QUERYREGISTRY_STATUS_SUCCESS;
        return S_OK;
    }

    static HRESULT APIENTRY QueryAdapterInfoCb2(HANDLE hAdapter, const D3DDDICB_QUERYADAPTERINFO2* q) {
        Runtime* rt = From(hAdapter, kAdapterRecord);
        if (!rt) return E_INVALIDARG;
        Impl& im = *rt->impl_;
        if (q && q->QueryType == D3DDDI_QUERYADAPTERTYPE_DRIVERPRIVATE) {
            return DriverPrivate(rt, q->pPrivateDriverData, q->PrivateDriverDataSize, "QueryAdapterInfoCb2");
        }
        {
            std::lock_guard<std::mutex> g(im.lock);
            HRESULT hr;
            if (Fails("QueryAdapterInfoCb2", &hr)) return im.Note("QueryAdapterInfoCb2", hr);
            if (!q || q->QueryType != D3DDDI_QUERYADAPTERTYPE_QUERYREGISTRY) {
                return im.Note("QueryAdapterInfoCb2", E_INVALIDARG);
            }
        }
        HRESULT hr = QueryRegistry(rt, q->pPrivateDriverData, q->PrivateDriverDataSize);
        std::lock_guard<std::mutex> g(im.lock);
        return im.Note("QueryAdapterInfoCb2", hr, q->PrivateDriverDataSize);
    }

    // ---------------------------------------------------------------------------------
    // Device callbacks (kernel-thunk table)
    // ---------------------------------------------------------------------------------
    static HRESULT APIENTRY AllocateCb(HANDLE hDevice, D3DDDICB_ALLOCATE* a) {
        Runtime* rt = From(hDevice, kDeviceRecord);
        if (!rt) return E_INVALIDARG;
        Impl& im = *rt->impl_;
        im.HoldPoint("AllocateCb");
        Inside inside(im);
        std::lock_guard<std::mutex> g(im.lock);
        HRESULT hr;
        if (Fails("AllocateCb", &hr)) return im.Note("AllocateCb", hr);
        if (a) im.LogAllocate(*a);
        if (!a || a->NumAllocations == 0 || a->NumAllocations > 256 || !a->pAllocationInfo) {
            return im.Note("AllocateCb", E_INVALIDARG);
        }
        for (UINT i = 0; i < a->NumAllocations; ++i) {
            const D3DDDI_ALLOCATIONINFO& info = a->pAllocationInfo[i];
            if (info.PrivateDriverDataSize > 0x10000 || (info.PrivateDriverDataSize && !info.pPrivateDriverData)) {
                return im.Note("AllocateCb", E_INVALIDARG);
            }
        }
        D3DKMT_HANDLE km = a->hResource ? im.nextHandle++ : 0;
        for (UINT i = 0; i < a->NumAllocations; ++i) {
            D3DDDI_ALLOCATIONINFO& info = a->pAllocationInfo[i];
            Allocation rec;
            rec.resource = a->hResource;
            rec.kmResource = km;
            const auto* p = static_cast<const uint8_t*>(info.pPrivateDriverData);
            rec.privateData.assign(p, p + info.PrivateDriverDataSize);
            rec.primary = info.Flags.Primary != 0;
            info.hAllocation = im.nextHandle++;
            im.allocations[info.hAllocation] = std::move(rec);
        }
        a->hKMResource = km;
        return im.Note("AllocateCb", S_OK, a->pAllocationInfo[0].hAllocation);
    }

    // Each reclaim request gets a paging fence of its own, the next of the device's.
    static HRESULT APIENTRY ReclaimAllocations2Cb(HANDLE hDevice, D3DDDICB_RECLAIMALLOCATIONS2* r) {
        Runtime* rt = From(hDevice, kDeviceRecord);
        if (!rt) return E_INVALIDARG;
        Impl& im = *rt->impl_;
        Inside inside(im);
        std::lock_guard<std::mutex> g(im.lock);
        HRESULT hr;
        if (Fails("ReclaimAllocations2Cb", &hr)) return im.Note("ReclaimAllocations2Cb", hr);
        if (!r) return im.Note("ReclaimAllocations2Cb", E_INVALIDARG);
        r->PagingFenceValue = ++im.pagingFence;
        return im.Note("ReclaimAllocations2Cb", S_OK, r->PagingFenceValue);
    }

    static HRESULT APIENTRY DeallocateCb(HANDLE hDevice, const D3DDDICB_DEALLOCATE* d) {
        return Deallocate(hDevice, "DeallocateCb", d);
    }

    // The second form: the same release, with flags that must be 0 here.
    static HRESULT APIENTRY Deallocate2Cb(HANDLE hDevice, const D3DDDICB_DEALLOCATE2* d2) {
        if (d2 && d2->Flags != 0) {
            Runtime* rt = From(hDevice, kDeviceRecord);
            if (!rt) return E_INVALIDARG;
            std::lock_guard<std::mutex> g(rt->impl_->lock);
            return rt->impl_->Note("Deallocate2Cb", E_INVALIDARG);
        }
        D3DDDICB_DEALLOCATE d = {};
        if (d2) {
            d.hResource = d2->hResource;
            d.NumAllocations = d2->NumAllocations;
            d.HandleList = d2->HandleList;
        }
        return Deallocate(hDevice, "Deallocate2Cb", d2 ? &d : nullptr);
    }

    static HRESULT Deallocate(HANDLE hDevice, const char* name, const D3DDDICB_DEALLOCATE* d) {
        Runtime* rt = From(hDevice, kDeviceRecord);
        if (!rt) return E_INVALIDARG;
        Impl& im = *rt->impl_;
        im.HoldPoint(name);
        Inside inside(im);
        std::lock_guard<std::mutex> g(im.lock);
        HRESULT hr;
        if (Fails(name, &hr)) {
            // The allocations stay, but they are no longer the driver's to release.
            for (auto& [handle, a] : im.allocations) {
                bool listed = d && d->HandleList &&
                              std::find(d->HandleList, d->HandleList + d->NumAllocations, handle) !=
                                  d->HandleList + d->NumAllocations;
                if (listed || (d && d->NumAllocations == 0 && d->hResource && a.resource == d->hResource)) {
                    a.releaseRefused = true;
                }
            }
            return im.Note(name, hr);
        }
        if (!d) return im.Note(name, E_INVALIDARG);
        if (d->NumAllocations > 0) {
            if (!d->HandleList) return im.Note(name, E_INVALIDARG);
            for (UINT i = 0; i < d->NumAllocations; ++i) {
                if (!im.allocations.count(d->HandleList[i])) return im.Note(name, E_INVALIDARG);
            }
            for (UINT i = 0; i < d->NumAllocations; ++i) im.allocations.erase(d->HandleList[i]);
            return im.Note(name, S_OK, d->HandleList[0]);
        }
        if (!d->hResource) return im.Note(name, E_INVALIDARG);
        size_t freed = 0;
        for (auto it = im.allocations.begin(); it != im.allocations.end();) {
            if (it->second.resource == d->hResource) {
                it = im.allocations.erase(it);
                ++freed;
            } else {
                ++it;
            }
        }
        return im.Note(name, freed ? S_OK : E_INVALIDARG);
    }

    static HRESULT APIENTRY EscapeCb(HANDLE hAdapter, const D3DDDICB_ESCAPE* e) {
        Runtime* rt = From(hAdapter, kAdapterRecord);
        if (!rt) return E_INVALIDARG;
        Impl& im = *rt->impl_;
        im.HoldPoint("EscapeCb");
        Inside inside(im);
        PFND3DKMT_ESCAPE escape;
        D3DKMT_HANDLE adapter;
        {
            std::lock_guard<std::mutex> g(im.lock);
            HRESULT hr;
            if (Fails("EscapeCb", &hr)) return im.Note("EscapeCb", hr);
            if (!e || (e->PrivateDriverDataSize && !e->pPrivateDriverData)) return im.Note("EscapeCb", E_INVALIDARG);
            escape = im.kmt.escape;
            adapter = im.kmt.handle;
        }
        HRESULT hr = E_FAIL;
        if (escape && adapter) {
            D3DKMT_ESCAPE k{};
            k.hAdapter = adapter;
            k.Type = D3DKMT_ESCAPE_DRIVERPRIVATE;
            k.Flags = e->Flags;
            k.pPrivateDriverData = e->pPrivateDriverData;
            k.PrivateDriverDataSize = e->PrivateDriverDataSize;
            hr = NT_SUCCESS(escape(&k)) ? S_OK : E_FAIL;
        }
        std::lock_guard<std::mutex> g(im.lock);
        return im.Note("EscapeCb", hr, e->PrivateDriverDataSize);
    }

    // Entry 49: the present data of a live allocation. A size that cannot hold it (0 among
    // them) is answered with the size alone; an unknown allocation is refused.
    static HRESULT APIENTRY GetPresentDataCb(HANDLE hDevice, D3DDDI_GETRESOURCEPRESENTPRIVATEDRIVERDATA* q) {
        static constexpr const char* kName = "GetResourcePresentPrivateDriverDataCb";
        Runtime* rt = From(hDevice, kDeviceRecord);
        if (!rt) return E_INVALIDARG;
        Impl& im = *rt->impl_;
        im.HoldPoint(kName);
        Inside inside(im);
        std::lock_guard<std::mutex> g(im.lock);
        HRESULT hr;
        if (Fails(kName, &hr)) return im.Note(kName, hr);
        if (!q) return im.Note(kName, E_INVALIDARG);
        const auto it = im.allocations.find(q->hResource);
        if (it == im.allocations.end()) return im.Note(kName, E_INVALIDARG, q->PrivateDriverDataSize);
        const std::vector<uint8_t>& data = it->second.presentData;
        const UINT asked = q->PrivateDriverDataSize;
        q->PrivateDriverDataSize = UINT(data.size());
        if (rt->options_.presentDataTooSmallStatus && asked != 0 && asked < data.size())
            return im.Note(kName, HRESULT(0xC0000206u), asked);
        if (asked >= data.size() && !data.empty()) {
            if (!q->pPrivateDriverData) return im.Note(kName, E_INVALIDARG, asked);
            std::memcpy(q->pPrivateDriverData, data.data(), data.size());
        }
        return im.Note(kName, S_OK, asked);
    }

    // Entries 14 and 15: a context gets a handle of its own and keeps the private data it was
    // made with; only a live context can be destroyed.
    static HRESULT APIENTRY CreateContextCb(HANDLE hDevice, D3DDDICB_CREATECONTEXT* c) {
        Runtime* rt = From(hDevice, kDeviceRecord);
        if (!rt) return E_INVALIDARG;
        Impl& im = *rt->impl_;
        im.HoldPoint("CreateContextCb");
        Inside inside(im);
        std::lock_guard<std::mutex> g(im.lock);
        HRESULT hr;
        if (Fails("CreateContextCb", &hr)) return im.Note("CreateContextCb", hr);
        if (!c || c->PrivateDriverDataSize > 0x10000 || (c->PrivateDriverDataSize && !c->pPrivateDriverData))
            return im.Note("CreateContextCb", E_INVALIDARG);
        ContextRecord rec;
        rec.handle = im.nextHandle++;
        rec.node = c->NodeOrdinal;
        rec.thread = GetCurrentThreadId();
        const auto* p = static_cast<const uint8_t*>(c->pPrivateDriverData);
        if (p) rec.privateData.assign(p, p + c->PrivateDriverDataSize);
        c->hContext = reinterpret_cast<HANDLE>(uintptr_t(rec.handle));
        im.contexts.push_back(std::move(rec));
        return im.Note("CreateContextCb", S_OK, im.contexts.back().handle);
    }
    static HRESULT APIENTRY DestroyContextCb(HANDLE hDevice, const D3DDDICB_DESTROYCONTEXT* c) {
        Runtime* rt = From(hDevice, kDeviceRecord);
        if (!rt) return E_INVALIDARG;
        Impl& im = *rt->impl_;
        Inside inside(im);
        std::lock_guard<std::mutex> g(im.lock);
        HRESULT hr;
        if (Fails("DestroyContextCb", &hr)) return im.Note("DestroyContextCb", hr);
        const auto handle = c ? D3DKMT_HANDLE(reinterpret_cast<uintptr_t>(c->hContext)) : 0u;
        for (ContextRecord& rec : im.contexts) {
            if (rec.handle == handle && rec.live) {
                rec.live = false;
                return im.Note("DestroyContextCb", S_OK, handle);
            }
        }
        return im.Note("DestroyContextCb", E_INVALIDARG, handle);
    }

    // The other entries 0-21: recorded; those that would return objects are not offered.
    template <int Index, HRESULT Answer, typename... A>
    static HRESULT APIENTRY KtEntry(HANDLE hDevice, A... args) {
        Runtime* rt = From(hDevice, kDeviceRecord);
        if (!rt) return E_INVALIDARG;
        Impl& im = *rt->impl_;
        im.HoldPoint(kKtNames[Index]);
        Inside inside(im);
        std::lock_guard<std::mutex> g(im.lock);
        HRESULT hr;
        if (!Fails(kKtNames[Index], &hr)) hr = Answer;
        im.Note(kKtNames[Index], hr);
        im.NoteArguments(hDevice, args...);
        return hr;
    }

    // With the lock held: the handle and the argument record of the last call recorded.
    // An entry whose one argument is a record of a known layout keeps the record's bytes.
    template <typename... A>
    void NoteArguments(HANDLE handle, A... args) {
        callbacks.back().handle = handle;
        if constexpr (sizeof...(A) == 1) {
            using P = std::remove_pointer_t<std::tuple_element_t<0, std::tuple<A...>>>;
            if constexpr ((std::is_pointer_v<A> && ...) && !std::is_void_v<std::remove_cv_t<P>> &&
                          requires { sizeof(P); }) {
                const auto* record = reinterpret_cast<const uint8_t*>((args, ...));
                if (record) callbacks.back().args.assign(record, record + sizeof(P));
            }
        }
    }

    // ---------------------------------------------------------------------------------
    // Synchronisation callbacks (entries 16-19 and 24-26), served by the kernel driver
    // ---------------------------------------------------------------------------------
    static HRESULT FromStatus(NTSTATUS status) {
        if (status == STATUS_SUCCESS) return S_OK;
        return status == STATUS_INVALID_PARAMETER || status == STATUS_INVALID_HANDLE ? E_INVALIDARG : E_FAIL;
    }
    // The runtime of a callback, or null after recording a refusal or an injected failure.
    static Runtime* SyncEntry(HANDLE hDevice, const char* name, const void* args, HRESULT* early) {
        Runtime* rt = From(hDevice, kDeviceRecord);
        *early = E_INVALIDARG;
        if (!rt) return nullptr;
        Impl& im = *rt->impl_;
        std::lock_guard<std::mutex> g(im.lock);
        if (im.Fails(name, early)) {
            im.Note(name, *early);
            return nullptr;
        }
        if (!args) {
            *early = im.Note(name, E_INVALIDARG);
            return nullptr;
        }
        return rt;
    }
    static HRESULT Noted(Runtime* rt, const char* name, HRESULT hr, uint64_t value) {
        std::lock_guard<std::mutex> g(rt->impl_->lock);
        return rt->impl_->Note(name, hr, value);
    }
    static HRESULT APIENTRY CreateSyncCb(HANDLE hDevice, D3DDDICB_CREATESYNCHRONIZATIONOBJECT* a) {
        const char* name = "CreateSynchronizationObjectCb";
        HRESULT hr;
        Runtime* rt = SyncEntry(hDevice, name, a, &hr);
        if (!rt) return hr;
        D3DDDI_SYNCHRONIZATIONOBJECTINFO2 info = {};
        info.Type = a->Info.Type;
        if (a->Info.Type == D3DDDI_SYNCHRONIZATION_MUTEX) {
            info.SynchronizationMutex.InitialState = a->Info.SynchronizationMutex.InitialState;
        } else if (a->Info.Type == D3DDDI_SEMAPHORE) {
            info.Semaphore.MaxCount = a->Info.Semaphore.MaxCount;
            info.Semaphore.InitialCount = a->Info.Semaphore.InitialCount;
        } else {
            return Noted(rt, name, E_INVALIDARG, 0);  // the first form has mutexes and semaphores only
        }
        D3DKMT_HANDLE handle = 0;
        hr = FromStatus(rt->impl_->kernelSync.Create(&info, &handle));
        a->hSyncObject = handle;
        return Noted(rt, name, hr, handle);
    }
    static HRESULT APIENTRY CreateSync2Cb(HANDLE hDevice, D3DDDICB_CREATESYNCHRONIZATIONOBJECT2* a) {
        const char* name = "CreateSynchronizationObject2Cb";
        HRESULT hr;
        Runtime* rt = SyncEntry(hDevice, name, a, &hr);
        if (!rt) return hr;
        D3DKMT_HANDLE handle = 0;
        hr = FromStatus(rt->impl_->kernelSync.Create(&a->Info, &handle));
        a->hSyncObject = handle;
        return Noted(rt, name, hr, handle);
    }
    static HRESULT APIENTRY DestroySyncCb(HANDLE hDevice, const D3DDDICB_DESTROYSYNCHRONIZATIONOBJECT* a) {
        const char* name = "DestroySynchronizationObjectCb";
        HRESULT hr;
        Runtime* rt = SyncEntry(hDevice, name, a, &hr);
        if (!rt) return hr;
        return Noted(rt, name, FromStatus(rt->impl_->kernelSync.Destroy(a->hSyncObject)), a->hSyncObject);
    }
    // Waits and signals every listed object in turn; the first failure ends the call.
    template <bool Wait>
    static HRESULT EachObject(Runtime* rt, const char* name, D3DKMT_HANDLE context, UINT count,
                              const D3DKMT_HANDLE* objects, UINT64 fence) {
        if (count == 0 || count > D3DDDI_MAX_OBJECT_WAITED_ON) return Noted(rt, name, E_INVALIDARG, 0);
        HRESULT hr = S_OK;
        for (UINT i = 0; i < count && hr == S_OK; ++i) {
            NTSTATUS st = Wait ? rt->impl_->kernelSync.Wait(context, objects[i], fence)
                               : rt->impl_->kernelSync.Signal(context, objects[i], fence);
            hr = FromStatus(st);
        }
        return Noted(rt, name, hr, objects[0]);
    }
    // The four wait and signal callbacks: the record's objects, and its fence value when it has one.
    template <bool Wait, typename Record>
    static HRESULT ObjectsCb(HANDLE hDevice, const Record* a, const char* name) {
        HRESULT hr;
        Runtime* rt = SyncEntry(hDevice, name, a, &hr);
        if (!rt) return hr;
        UINT64 fence = 0;
        if constexpr (requires { a->FenceValue; }) fence = a->FenceValue;
        if constexpr (std::is_pointer_v<decltype(a->ObjectHandleArray)>) {
            if (!a->ObjectHandleArray) return Noted(rt, name, E_INVALIDARG, 0);
        }
        // The context is the runtime's handle of a kernel context.
        const auto context = static_cast<D3DKMT_HANDLE>(reinterpret_cast<uintptr_t>(a->hContext));
        return EachObject<Wait>(rt, name, context, a->ObjectCount, a->ObjectHandleArray, fence);
    }
    static HRESULT APIENTRY WaitSyncCb(HANDLE hDevice, const D3DDDICB_WAITFORSYNCHRONIZATIONOBJECT* a) {
        return ObjectsCb<true>(hDevice, a, "WaitForSynchronizationObjectCb");
    }
    static HRESULT APIENTRY SignalSyncCb(HANDLE hDevice, const D3DDDICB_SIGNALSYNCHRONIZATIONOBJECT* a) {
        return ObjectsCb<false>(hDevice, a, "SignalSynchronizationObjectCb");
    }
    static HRESULT APIENTRY WaitSync2Cb(HANDLE hDevice, const D3DDDICB_WAITFORSYNCHRONIZATIONOBJECT2* a) {
        return ObjectsCb<true>(hDevice, a, "WaitForSynchronizationObject2Cb");
    }
    static HRESULT APIENTRY SignalSync2Cb(HANDLE hDevice, const D3DDDICB_SIGNALSYNCHRONIZATIONOBJECT2* a) {
        return ObjectsCb<false>(hDevice, a, "SignalSynchronizationObject2Cb");
    }

    // ---------------------------------------------------------------------------------
    // Core-layer and DXGI callbacks
    // ---------------------------------------------------------------------------------
    static void APIENTRY SetErrorCb(D3D10DDI_HRTCORELAYER h, HRESULT error) {
        Runtime* rt = From(h.handle, kCoreRecord);
        if (!rt) return;
        Impl& im = *rt->impl_;
        std::lock_guard<std::mutex> g(im.lock);
        im.errors.push_back(error);
        im.Note("SetErrorCb", S_OK, uint32_t(error));
    }

    template <int Index>
    static void APIENTRY StateRangeCb(D3D10DDI_HRTCORELAYER h, UINT, UINT) {
        if (Runtime* rt = From(h.handle, kCoreRecord)) {
            std::lock_guard<std::mutex> g(rt->impl_->lock);
            rt->impl_->Note("CoreLayerCb", S_OK, Index);
        }
    }

    template <int Index>
    static void APIENTRY StateCb(D3D10DDI_HRTCORELAYER h) {
        if (Runtime* rt = From(h.handle, kCoreRecord)) {
            std::lock_guard<std::mutex> g(rt->impl_->lock);
            rt->impl_->Note("CoreLayerCb", S_OK, Index);
        }
    }

    // Entries 40 and 41: one argument record, logged with the entry's index.
    template <int Index>
    static HRESULT APIENTRY ArgumentCb(D3D10DDI_HRTCORELAYER h, void*) {
        StateCb<Index>(h);
        return S_OK;
    }

    static BOOL APIENTRY PerformAmortizedProcessingCb(D3D10DDI_HRTCORELAYER h) {
        StateCb<34>(h);
        return FALSE;
    }

    // DXGI callbacks 1 to 4: answer S_OK, recorded by name.
    template <int Index, typename... A>
    static HRESULT APIENTRY DxgiEntry(HANDLE hDevice, A...) {
        static const char* const kNames[5] = {"DxgiPresentCb", "DxgiPresentMultiplaneOverlayCb",
                                              "DxgiPresentMultiplaneOverlay1Cb", "DxgiSubmitPresentBltToHwQueueCb",
                                              "DxgiSubmitPresentToHwQueueCb"};
        Runtime* rt = From(hDevice, kDeviceRecord);
        if (!rt) return E_INVALIDARG;
        Impl& im = *rt->impl_;
        im.HoldPoint(kNames[Index]);
        std::lock_guard<std::mutex> g(im.lock);
        HRESULT hr;
        if (!Fails(kNames[Index], &hr)) hr = S_OK;
        im.Note(kNames[Index], hr);
        im.NoteArguments(hDevice);
        return hr;
    }

    template <size_t... I>
    static void FillUndescribed(D3DDDI_DEVICECALLBACKS& kt, std::index_sequence<I...>) {
        ((kt.pfnUndescribedCb[I] = &KtEntry<int(53 + I), S_OK>), ...);
    }

    static HRESULT APIENTRY DxgiPresentCb(HANDLE hDevice, DXGIDDICB_PRESENT* p) {
        Runtime* rt = From(hDevice, kDeviceRecord);
        if (!rt) return E_INVALIDARG;
        Impl& im = *rt->impl_;
        im.HoldPoint("DxgiPresentCb");
        std::lock_guard<std::mutex> g(im.lock);
        HRESULT hr;
        if (p) {
            im.presentContexts.push_back(p->pDXGIContext);
            const auto* data = static_cast<const uint8_t*>(p->pPrivateDriverData);
            im.presentData.emplace_back(data ? data : nullptr, data ? data + p->PrivateDriverDataSize : nullptr);
        }
        if (Fails("DxgiPresentCb", &hr)) return im.Note("DxgiPresentCb", hr);
        if (!p || !im.allocations.count(p->hSrcAllocation)) return im.Note("DxgiPresentCb", E_INVALIDARG);
        ++im.framesPresented;
        return im.Note("DxgiPresentCb", S_OK, p->hSrcAllocation);
    }
};

Runtime::Runtime(RuntimeOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
    adapterRecord_ = Record{kAdapterRecord, this};
    deviceRecord_.head = Record{kDeviceRecord, this};
    for (size_t offset : {72, 96, 112}) {
        std::memcpy(reinterpret_cast<uint8_t*>(&deviceRecord_) + offset, &kContextHandle, sizeof kContextHandle);
    }
    coreRecord_ = Record{kCoreRecord, this};

    adapterCallbacks_.pfnQueryAdapterInfoCb = &Impl::QueryAdapterInfoCb;
    adapterCallbacks_.pfnGetMultisampleMethodListCb = &Impl::GetMultisampleMethodListCb;
    adapterCallbacks_.pfnQueryAdapterInfoCb2 = &Impl::QueryAdapterInfoCb2;

    kt_.pfnAllocateCb = &Impl::AllocateCb;
    kt_.pfnDeallocateCb = &Impl::DeallocateCb;
    kt_.pfnSetPriorityCb = &Impl::KtEntry<2, S_OK>;
    kt_.pfnQueryResidencyCb = &Impl::KtEntry<3, S_OK>;
    kt_.pfnSetDisplayModeCb = &Impl::KtEntry<4, S_OK>;
    kt_.pfnPresentCb = &Impl::KtEntry<5, S_OK>;
    kt_.pfnRenderCb = &Impl::KtEntry<6, S_OK>;
    kt_.pfnLockCb = &Impl::KtEntry<7, E_NOTIMPL>;
    kt_.pfnUnlockCb = &Impl::KtEntry<8, S_OK>;
    kt_.pfnEscapeCb = &Impl::EscapeCb;
    kt_.pfnCreateOverlayCb = &Impl::KtEntry<10, E_NOTIMPL>;
    kt_.pfnUpdateOverlayCb = &Impl::KtEntry<11, S_OK>;
    kt_.pfnFlipOverlayCb = &Impl::KtEntry<12, S_OK>;
    kt_.pfnDestroyOverlayCb = &Impl::KtEntry<13, S_OK>;
    kt_.pfnCreateContextCb = &Impl::CreateContextCb;
    kt_.pfnDestroyContextCb = &Impl::DestroyContextCb;
    kt_.pfnCreateSynchronizationObjectCb = &Impl::CreateSyncCb;
    kt_.pfnDestroySynchronizationObjectCb = &Impl::DestroySyncCb;
    kt_.pfnWaitForSynchronizationObjectCb = &Impl::WaitSyncCb;
    kt_.pfnSignalSynchronizationObjectCb = &Impl::SignalSyncCb;
    kt_.pfnSetAsyncCallbacksCb = &Impl::KtEntry<20, S_OK>;
    kt_.pfnSetDisplayPrivateDriverFormatCb = &Impl::KtEntry<21, S_OK>;

    auto* core = reinterpret_cast<D3D11DDI_CORELAYER_DEVICECALLBACKS*>(core_);
    core->pfnSetErrorCb = &Impl::SetErrorCb;
    core->pfnStateVsConstBufCb = &Impl::StateRangeCb<1>;
    core->pfnStatePsSrvCb = &Impl::StateRangeCb<2>;
    core->pfnStatePsShaderCb = &Impl::StateCb<3>;
    core->pfnStatePsSamplerCb = &Impl::StateRangeCb<4>;
    core->pfnStateVsShaderCb = &Impl::StateCb<5>;
    core->pfnStatePsConstBufCb = &Impl::StateRangeCb<6>;
    core->pfnStateIaInputLayoutCb = &Impl::StateCb<7>;
    core->pfnStateIaVertexBufCb = &Impl::StateRangeCb<8>;
    core->pfnStateIaIndexBufCb = &Impl::StateCb<9>;
    core->pfnStateGsConstBufCb = &Impl::StateRangeCb<10>;
    core->pfnStateGsShaderCb = &Impl::StateCb<11>;
    core->pfnStateIaPrimitiveTopologyCb = &Impl::StateCb<12>;
    core->pfnStateVsSrvCb = &Impl::StateRangeCb<13>;
    core->pfnStateVsSamplerCb = &Impl::StateRangeCb<14>;
    core->pfnStateGsSrvCb = &Impl::StateRangeCb<15>;
    core->pfnStateGsSamplerCb = &Impl::StateRangeCb<16>;
    core->pfnStateOmRenderTargetsCb = &Impl::StateCb<17>;
    core->pfnStateOmBlendStateCb = &Impl::StateCb<18>;
    core->pfnStateOmDepthStateCb = &Impl::StateCb<19>;
    core->pfnStateRsRastStateCb = &Impl::StateCb<20>;
    core->pfnStateSoTargetsCb = &Impl::StateCb<21>;
    core->pfnStateRsViewportsCb = &Impl::StateCb<22>;
    core->pfnStateRsScissorCb = &Impl::StateCb<23>;
    core->pfnDisableDeferredStagingResourceDestruction = &Impl::StateCb<24>;
    core->pfnStateTextFilterSizeCb = &Impl::StateCb<25>;
    core->pfnStateHsSrvCb = &Impl::StateRangeCb<26>;
    core->pfnStateHsShaderCb = &Impl::StateCb<27>;
    core->pfnStateHsSamplerCb = &Impl::StateRangeCb<28>;
    core->pfnStateHsConstBufCb = &Impl::StateRangeCb<29>;
    core->pfnStateDsSrvCb = &Impl::StateRangeCb<30>;
    core->pfnStateDsShaderCb = &Impl::StateCb<31>;
    core->pfnStateDsSamplerCb = &Impl::StateRangeCb<32>;
    core->pfnStateDsConstBufCb = &Impl::StateRangeCb<33>;
    core->pfnPerformAmortizedProcessingCb = &Impl::PerformAmortizedProcessingCb;
    core->pfnStateCsSrvCb = &Impl::StateRangeCb<35>;
    core->pfnStateCsUavCb = &Impl::StateRangeCb<36>;
    core->pfnStateCsShaderCb = &Impl::StateCb<37>;
    core->pfnStateCsSamplerCb = &Impl::StateRangeCb<38>;
    core->pfnStateCsConstBufCb = &Impl::StateRangeCb<39>;

    dxgiCallbacks_.pfnPresentCb = &Impl::DxgiPresentCb;
    FillLaterCallbacks();
}

// The callback entries past the first forms, then only as many of each table as a runtime of
// the device interface offers: the others stay null.
void Runtime::FillLaterCallbacks() {
    kt_.pfnOfferAllocationsCb = &Impl::KtEntry<22, S_OK>;
    kt_.pfnReclaimAllocationsCb = &Impl::KtEntry<23, S_OK>;
    // The second synchronisation forms are served from the kernel driver's store, or absent.
    kt_.pfnCreateSynchronizationObject2Cb = options_.sync2Callbacks ? &Impl::CreateSync2Cb : nullptr;
    kt_.pfnWaitForSynchronizationObject2Cb = options_.sync2Callbacks ? &Impl::WaitSync2Cb : nullptr;
    kt_.pfnSignalSynchronizationObject2Cb = options_.sync2Callbacks ? &Impl::SignalSync2Cb : nullptr;
    kt_.pfnPresentMultiPlaneOverlayCb = &Impl::KtEntry<27, S_OK>;
    kt_.pfnLogUMDMarkerCb = &Impl::KtEntry<28, S_OK>;
    kt_.pfnMakeResidentCb = &Impl::KtEntry<29, S_OK>;
    kt_.pfnEvictCb = &Impl::KtEntry<30, S_OK>;
    kt_.pfnWaitForSynchronizationObjectFromCpuCb = &Impl::KtEntry<31, S_OK>;
    kt_.pfnSignalSynchronizationObjectFromCpuCb = &Impl::KtEntry<32, S_OK>;
    kt_.pfnWaitForSynchronizationObjectFromGpuCb = &Impl::KtEntry<33, S_OK>;
    kt_.pfnSignalSynchronizationObjectFromGpuCb = &Impl::KtEntry<34, S_OK>;
    kt_.pfnCreatePagingQueueCb = &Impl::KtEntry<35, E_NOTIMPL>;
    kt_.pfnDestroyPagingQueueCb = &Impl::KtEntry<36, S_OK>;
    kt_.pfnLock2Cb = &Impl::KtEntry<37, E_NOTIMPL>;
    kt_.pfnUnlock2Cb = &Impl::KtEntry<38, S_OK>;
    kt_.pfnInvalidateCacheCb = &Impl::KtEntry<39, S_OK>;
    kt_.pfnReserveGpuVirtualAddressCb = &Impl::KtEntry<40, E_NOTIMPL>;
    kt_.pfnMapGpuVirtualAddressCb = &Impl::KtEntry<41, E_NOTIMPL>;
    kt_.pfnFreeGpuVirtualAddressCb = &Impl::KtEntry<42, S_OK>;
    kt_.pfnUpdateGpuVirtualAddressCb = &Impl::KtEntry<43, S_OK>;
    kt_.pfnCreateContextVirtualCb = &Impl::KtEntry<44, E_NOTIMPL>;
    kt_.pfnSubmitCommandCb = &Impl::KtEntry<45, S_OK>;
    kt_.pfnDeallocate2Cb = &Impl::Deallocate2Cb;
    kt_.pfnSignalSynchronizationObjectFromGpu2Cb = &Impl::KtEntry<47, S_OK>;
    kt_.pfnReclaimAllocations2Cb = &Impl::ReclaimAllocations2Cb;
    kt_.pfnGetResourcePresentPrivateDriverDataCb = &Impl::GetPresentDataCb;
    kt_.pfnUpdateAllocationPropertyCb = &Impl::KtEntry<50, S_OK>;
    kt_.pfnOfferAllocations2Cb = &Impl::KtEntry<51, S_OK>;
    kt_.pfnReclaimAllocations3Cb = &Impl::KtEntry<52, S_OK>;
    Impl::FillUndescribed(kt_, std::make_index_sequence<12>());
    for (int i = 40; i < int(D3DDDI_CORELAYER_CALLBACKS_MAX); ++i) {
        core_[i] = reinterpret_cast<void*>(&Impl::StateCb<40>);
    }
    core_[40] = reinterpret_cast<void*>(&Impl::ArgumentCb<40>);
    core_[41] = reinterpret_cast<void*>(&Impl::ArgumentCb<41>);
    dxgiCallbacks_.pfnPresentMultiplaneOverlayCb = &Impl::DxgiEntry<1>;
    dxgiCallbacks_.pfnPresentMultiplaneOverlay1Cb = &Impl::DxgiEntry<2>;
    dxgiCallbacks_.pfnSubmitPresentBltToHwQueueCb = &Impl::DxgiEntry<3>;
    dxgiCallbacks_.pfnSubmitPresentToHwQueueCb = &Impl::DxgiEntry<4>;

    const simgpu::CallbackCounts counts =
        simgpu::RuntimeCallbackCounts(options_.deviceInterface, options_.deviceVersion);
    void** kt = reinterpret_cast<void**>(&kt_);
    for (UINT i = counts.kernelThunks; i < 65; ++i) kt[i] = nullptr;
    for (UINT i = counts.coreLayer; i < D3DDDI_CORELAYER_CALLBACKS_MAX; ++i) core_[i] = nullptr;
    void** dxgi = reinterpret_cast<void**>(&dxgiCallbacks_);
    for (UINT i = counts.dxgi; i < 5; ++i) dxgi[i] = nullptr;
}

Runtime::~Runtime() {
    if (hDevice_.pDrvPrivate) DestroyDevice();
    // An adapter whose close failed is closed once more; while it stays open its module stays
    // loaded.
    if (adapterOpen_) CloseAdapter();
    FreeModule();
    impl_->kmt.Close();
}

HRESULT Runtime::LoadModule() {
    if (module_) return S_OK;
    module_ = LoadLibraryA(options_.module.c_str());
    if (!module_) return E_FAIL;
    open10_ = Proc<PFND3D10DDI_OPENADAPTER>(module_, "OpenAdapter10");
    open10_2_ = Proc<PFND3D10DDI_OPENADAPTER>(module_, "OpenAdapter10_2");
    return (options_.secondForm ? open10_2_ : open10_) ? S_OK : E_FAIL;
}

HRESULT Runtime::OpenAdapter() {
    if (adapterOpen_) return S_OK;
    // The kernel-mode adapter behind the display, when gdi32 offers the thunks.
    impl_->kmt.Open(options_.displayName);
    openArgs_ = D3D10DDIARG_OPENADAPTER{};
    openArgs_.hRTAdapter.handle = &adapterRecord_;
    openArgs_.Interface = options_.adapterInterface;
    openArgs_.Version = options_.adapterVersion;
    openArgs_.pAdapterCallbacks = &adapterCallbacks_;
    adapterFuncs_ = D3D10_2DDI_ADAPTERFUNCS{};
    openArgs_.pAdapterFuncs_2 = &adapterFuncs_;
    HRESULT hr = E_FAIL;
    if (options_.openAdapter) {
        hr = options_.openAdapter(&openArgs_);
    } else if (PFND3D10DDI_OPENADAPTER entry = options_.secondForm ? open10_2_ : open10_) {
        hr = entry(&openArgs_);
    }
    adapterOpen_ = SUCCEEDED(hr) && openArgs_.hAdapter.pDrvPrivate;
    if (SUCCEEDED(hr) && !adapterOpen_) hr = E_FAIL;  // success without an adapter
    return hr;
}

HRESULT Runtime::CreateDevice() {
    if (!adapterOpen_ || !adapterFuncs_.pfnCalcPrivateDeviceSize || !adapterFuncs_.pfnCreateDevice) return E_FAIL;
    if (hDevice_.pDrvPrivate) return S_OK;
    threadingCaps_ = 0;
    if (options_.threadingCapsFirst && (options_.deviceInterface >> 16) >= 11 && adapterFuncs_.pfnGetCaps) {
        D3D11DDI_THREADING_CAPS caps = {};
        D3D10_2DDIARG_GETCAPS query = {D3D11DDICAPS_THREADING, nullptr, &caps, sizeof caps};
        if (SUCCEEDED(adapterFuncs_.pfnGetCaps(openArgs_.hAdapter, &query))) threadingCaps_ = caps.Caps;
    }
    D3D10DDIARG_CALCPRIVATEDEVICESIZE calc{options_.deviceInterface, options_.deviceVersion, options_.createFlags};
    SIZE_T size = adapterFuncs_.pfnCalcPrivateDeviceSize(openArgs_.hAdapter, &calc);
    if (size == 0) return E_FAIL;
    deviceMemory_.reset(new uint8_t[size + 16]());
    void* memory = reinterpret_cast<void*>((uintptr_t(deviceMemory_.get()) + 15) & ~uintptr_t(15));
    FillSentinel();
    D3D10DDIARG_CREATEDEVICE a{};
    a.hRTDevice.handle = &deviceRecord_;
    a.Interface = options_.deviceInterface;
    a.Version = options_.deviceVersion;
    a.pKTCallbacks = &kt_;
    a.p11DeviceFuncs = reinterpret_cast<D3D11DDI_DEVICEFUNCS*>(deviceFuncs_);
    a.hDrvDevice.pDrvPrivate = memory;
    a.DXGIBaseDDI.pDXGIBaseCallbacks = &dxgiCallbacks_;
    a.DXGIBaseDDI.pDXGIDDIBaseFunctions = reinterpret_cast<DXGI_DDI_BASE_FUNCTIONS*>(&dxgiFuncs_);
    a.hRTCoreLayer.handle = &coreRecord_;
    a.pUMCallbacks = reinterpret_cast<const D3D10DDI_CORELAYER_DEVICECALLBACKS*>(core_);
    a.Flags = options_.createFlags;
    a.ppfnRetrieveSubObject = &retrieveSubObject_;
    HRESULT hr = adapterFuncs_.pfnCreateDevice(openArgs_.hAdapter, &a);
    if (FAILED(hr)) {
        deviceMemory_.reset();
        std::memset(deviceFuncs_, 0, sizeof deviceFuncs_);
        std::memset(&dxgiFuncs_, 0, sizeof dxgiFuncs_);
        return hr;
    }
    hDevice_ = a.hDrvDevice;
    return S_OK;
}

// Before the driver fills them, every entry of the device and DXGI tables holds the sentinel
// (or null when the options ask for empty tables).
void Runtime::FillSentinel() {
    void* fill = options_.sentinelTables ? reinterpret_cast<void*>(kTableSentinel) : nullptr;
    std::fill(std::begin(deviceFuncs_), std::end(deviceFuncs_), fill);
    std::fill(std::begin(dxgiFuncs_.slots), std::end(dxgiFuncs_.slots), fill);
}

const void* Runtime::DeviceFuncEntry(unsigned slot) const {
    return slot < std::size(deviceFuncs_) ? deviceFuncs_[slot] : nullptr;
}

const void* Runtime::DxgiEntry(unsigned slot) const {
    return slot < std::size(dxgiFuncs_.slots) ? dxgiFuncs_.slots[slot] : nullptr;
}

HRESULT Runtime::DestroyDevice() {
    if (!hDevice_.pDrvPrivate) return S_OK;
    HRESULT hr = E_FAIL;
    if (Funcs().pfnDestroyDevice) hr = Step([&] { Funcs().pfnDestroyDevice(hDevice_); });
    hDevice_ = D3D10DDI_HDEVICE{};
    deviceMemory_.reset();
    std::memset(deviceFuncs_, 0, sizeof deviceFuncs_);
    std::memset(&dxgiFuncs_, 0, sizeof dxgiFuncs_);
    impl_->objectMemory.clear();
    return hr;
}

HRESULT Runtime::CloseAdapter() {
    if (!adapterOpen_) return S_OK;
    if (!adapterFuncs_.pfnCloseAdapter) return E_FAIL;
    HRESULT hr = adapterFuncs_.pfnCloseAdapter(openArgs_.hAdapter);
    if (SUCCEEDED(hr)) adapterOpen_ = false;
    return hr;
}

HRESULT Runtime::FreeModule() {
    if (!module_) return S_OK;
    if (adapterOpen_ && !options_.openAdapter) return E_FAIL;  // the open adapter still runs its code
    BOOL ok = FreeLibrary(module_);
    module_ = nullptr;
    open10_ = open10_2_ = nullptr;
    return ok ? S_OK : E_FAIL;
}

HRESULT Runtime::Start() {
    HRESULT hr = options_.openAdapter ? S_OK : LoadModule();
    if (SUCCEEDED(hr)) hr = OpenAdapter();
    if (SUCCEEDED(hr)) hr = CreateDevice();
    return hr;
}

void* Runtime::NewObjectMemory(SIZE_T size) {
    auto block = std::unique_ptr<uint8_t[]>(new uint8_t[size + 16]());
    void* memory = reinterpret_cast<void*>((uintptr_t(block.get()) + 15) & ~uintptr_t(15));
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->objectMemory[memory] = std::move(block);
    return memory;
}

void Runtime::FreeObjectMemory(void* memory) {
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->objectMemory.erase(memory);
}

void* Runtime::NewRuntimeHandle() {
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->runtimeHandles.push_back(std::make_unique<Record>(Record{kObjectRecord, this}));
    return impl_->runtimeHandles.back().get();
}

HRESULT Runtime::Step(const std::function<void()>& work) {
    size_t mark;
    {
        std::lock_guard<std::mutex> g(impl_->lock);
        mark = impl_->errors.size();
    }
    work();
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->errors.size() > mark ? impl_->errors[mark] : S_OK;
}

Resource Runtime::CreateResource(const D3D11DDIARG_CREATERESOURCE& args) {
    Resource r;
    r.dimension = args.ResourceDimension;
    if (!hDevice_.pDrvPrivate || !Funcs().pfnCalcPrivateResourceSize || !Funcs().pfnCreateResource) return r;
    return Impl::MakeObject(
        *this, r, [&] { return Funcs().pfnCalcPrivateResourceSize(hDevice_, &args); },
        [&](D3D10DDI_HRESOURCE h, D3D10DDI_HRTRESOURCE rt) { Funcs().pfnCreateResource(hDevice_, &args, h, rt); });
}

Resource Runtime::CreateTexture2D(UINT width, UINT height, DXGI_FORMAT format, UINT bind, const void* initial,
                                  UINT usage, UINT mapFlags, UINT samples) {
    D3D10DDI_MIPINFO mip{width, height, 1, width, height, 1};
    D3D10_DDIARG_SUBRESOURCE_UP init{initial, width * simgpu::FormatSize(format), 0};
    D3D11DDIARG_CREATERESOURCE a{};
    a.pMipInfoList = &mip;
    a.pInitialDataUP = initial ? &init : nullptr;
    a.ResourceDimension = D3D10DDIRESOURCE_TEXTURE2D;
    a.Usage = usage;
    a.BindFlags = bind;
    a.MapFlags = mapFlags;
    a.Format = format;
    a.SampleDesc = DXGI_SAMPLE_DESC{samples, 0};
    a.MipLevels = 1;
    a.ArraySize = 1;
    return CreateResource(a);
}

Resource Runtime::CreateBuffer(UINT bytes, UINT bind, const void* initial, UINT usage, UINT mapFlags) {
    D3D10DDI_MIPINFO mip{bytes, 1, 1, bytes, 1, 1};
    D3D10_DDIARG_SUBRESOURCE_UP init{initial, bytes, bytes};
    D3D11DDIARG_CREATERESOURCE a{};
    a.pMipInfoList = &mip;
    a.pInitialDataUP = initial ? &init : nullptr;
    a.ResourceDimension = D3D10DDIRESOURCE_BUFFER;
    a.Usage = usage;
    a.BindFlags = bind;
    a.MapFlags = mapFlags;
    a.Format = DXGI_FORMAT_UNKNOWN;
    a.SampleDesc = DXGI_SAMPLE_DESC{1, 0};
    a.MipLevels = 1;
    a.ArraySize = 1;
    return CreateResource(a);
}

void Runtime::DestroyResource(Resource& r) { Impl::DestroyObject(*this, r, Funcs().pfnDestroyResource); }

RenderTargetView Runtime::CreateRenderTargetView(const Resource& r, DXGI_FORMAT format) {
    if (!hDevice_.pDrvPrivate) return RenderTargetView{};
    // Zeros follow the record: a driver of the WDDM 2.0 form reads its plane slice there.
    struct {
        D3D10DDIARG_CREATERENDERTARGETVIEW a;
        UINT later[4];
    } block{};
    D3D10DDIARG_CREATERENDERTARGETVIEW& a = block.a;
    a.hDrvResource = r.handle;
    a.Format = format;
    a.ResourceDimension = D3D10DDIRESOURCE_TYPE(r.dimension ? r.dimension : UINT(D3D10DDIRESOURCE_TEXTURE2D));
    a.Tex2D = D3D10DDIARG_TEX2D_RENDERTARGETVIEW{0, 0, 1};
    return Impl::MakeObject(
        *this, RenderTargetView{}, [&] { return Funcs().pfnCalcPrivateRenderTargetViewSize(hDevice_, &a); },
        [&](D3D10DDI_HRENDERTARGETVIEW h, D3D10DDI_HRTRENDERTARGETVIEW rt) {
            Funcs().pfnCreateRenderTargetView(hDevice_, &a, h, rt);
        });
}

void Runtime::DestroyRenderTargetView(RenderTargetView& v) {
    Impl::DestroyObject(*this, v, Funcs().pfnDestroyRenderTargetView);
}

ShaderResourceView Runtime::CreateShaderResourceView(const Resource& r, DXGI_FORMAT format) {
    if (!hDevice_.pDrvPrivate) return ShaderResourceView{};
    // Zeros follow the record: a driver of the WDDM 2.0 form reads its plane slice there.
    struct {
        D3D11DDIARG_CREATESHADERRESOURCEVIEW a;
        UINT later[4];
    } block{};
    D3D11DDIARG_CREATESHADERRESOURCEVIEW& a = block.a;
    a.hDrvResource = r.handle;
    a.Format = format;
    a.ResourceDimension = D3D10DDIRESOURCE_TYPE(r.dimension ? r.dimension : UINT(D3D10DDIRESOURCE_TEXTURE2D));
    a.Tex2D = D3D10DDIARG_TEX2D_SHADERRESOURCEVIEW{0, 0, 1, 1};
    return Impl::MakeObject(
        *this, ShaderResourceView{}, [&] { return Funcs().pfnCalcPrivateShaderResourceViewSize(hDevice_, &a); },
        [&](D3D10DDI_HSHADERRESOURCEVIEW h, D3D10DDI_HRTSHADERRESOURCEVIEW rt) {
            Funcs().pfnCreateShaderResourceView(hDevice_, &a, h, rt);
        });
}

void Runtime::DestroyShaderResourceView(ShaderResourceView& v) {
    Impl::DestroyObject(*this, v, Funcs().pfnDestroyShaderResourceView);
}

View Runtime::CreateView(const Resource& r, const ViewArgs& args) {
    View empty;
    empty.kind = args.kind;
    if (!hDevice_.pDrvPrivate || args.kind < 1 || args.kind > 4) return empty;
    // Every form: the resource, the format and the dimension, then (the 11.x depth-stencil
    // forms) the flags word, then the dimension's record. The largest form is 40 bytes; the
    // driver reads as much as its own form holds.
    alignas(8) BYTE record[48] = {};
    std::memcpy(record, &r.handle, sizeof r.handle);
    std::memcpy(record + 8, &args.format, 4);
    std::memcpy(record + 12, &args.dimension, 4);
    size_t at = 16;
    if (args.kind == 3 && (options_.deviceInterface >> 16) >= 11) {
        std::memcpy(record + at, &args.flags, 4);
        at += 4;
    }
    std::memcpy(record + at, args.words, sizeof args.words);
    const D3D11DDI_DEVICEFUNCS& f = Funcs();
    const void* const entries[4][2] = {
        {reinterpret_cast<const void*>(f.pfnCalcPrivateRenderTargetViewSize),
         reinterpret_cast<const void*>(f.pfnCreateRenderTargetView)},
        {reinterpret_cast<const void*>(f.pfnCalcPrivateShaderResourceViewSize),
         reinterpret_cast<const void*>(f.pfnCreateShaderResourceView)},
        {reinterpret_cast<const void*>(f.pfnCalcPrivateDepthStencilViewSize),
         reinterpret_cast<const void*>(f.pfnCreateDepthStencilView)},
        {reinterpret_cast<const void*>(f.pfnCalcPrivateUnorderedAccessViewSize),
         reinterpret_cast<const void*>(f.pfnCreateUnorderedAccessView)},
    };
    return Impl::MakeFromRecord(*this, empty, entries[args.kind - 1][0], entries[args.kind - 1][1], record);
}

void Runtime::DestroyView(View& v) {
    const D3D11DDI_DEVICEFUNCS& f = Funcs();
    const void* const entries[4] = {reinterpret_cast<const void*>(f.pfnDestroyRenderTargetView),
                                    reinterpret_cast<const void*>(f.pfnDestroyShaderResourceView),
                                    reinterpret_cast<const void*>(f.pfnDestroyDepthStencilView),
                                    reinterpret_cast<const void*>(f.pfnDestroyUnorderedAccessView)};
    if (v.kind < 1 || v.kind > 4) return;
    Impl::DestroyThroughEntry(*this, v, entries[v.kind - 1]);
}

Shader Runtime::CreateVertexShader() {
    return Impl::MakeShader(*this, kVertexShaderTokens, Funcs().pfnCreateVertexShader);
}

Shader Runtime::CreatePixelShader() {
    return Impl::MakeShader(*this, kPixelShaderTokens, Funcs().pfnCreatePixelShader);
}

void Runtime::DestroyShader(Shader& s) { Impl::DestroyObject(*this, s, Funcs().pfnDestroyShader); }

ElementLayout Runtime::CreateElementLayout() {
    if (!hDevice_.pDrvPrivate) return ElementLayout{};
    const D3D10DDIARG_INPUT_ELEMENT_DESC elements[] = {
        {0, 0, DXGI_FORMAT_R32G32_FLOAT, D3D10_DDI_INPUT_PER_VERTEX_DATA, 0, 0},
        {0, 8, DXGI_FORMAT_R32G32_FLOAT, D3D10_DDI_INPUT_PER_VERTEX_DATA, 0, 1},
        {0, 16, DXGI_FORMAT_R32G32B32A32_FLOAT, D3D10_DDI_INPUT_PER_VERTEX_DATA, 0, 2},
    };
    D3D10DDIARG_CREATEELEMENTLAYOUT a{elements, 3};
    return Impl::MakeObject(
        *this, ElementLayout{}, [&] { return Funcs().pfnCalcPrivateElementLayoutSize(hDevice_, &a); },
        [&](D3D10DDI_HELEMENTLAYOUT h, D3D10DDI_HRTELEMENTLAYOUT rt) {
            Funcs().pfnCreateElementLayout(hDevice_, &a, h, rt);
        });
}

void Runtime::DestroyElementLayout(ElementLayout& l) {
    Impl::DestroyObject(*this, l, Funcs().pfnDestroyElementLayout);
}

Query Runtime::CreateQuery(D3D10DDI_QUERY type) {
    if (!hDevice_.pDrvPrivate) return Query{};
    // A zero follows the record: a driver of the WDDM 2.0 form reads its context type there.
    struct {
        D3D10DDIARG_CREATEQUERY a;
        UINT later[2];
    } block{};
    D3D10DDIARG_CREATEQUERY& a = block.a;
    a = D3D10DDIARG_CREATEQUERY{type, 0};
    return Impl::MakeObject(
        *this, Query{}, [&] { return Funcs().pfnCalcPrivateQuerySize(hDevice_, &a); },
        [&](D3D10DDI_HQUERY h, D3D10DDI_HRTQUERY rt) { Funcs().pfnCreateQuery(hDevice_, &a, h, rt); });
}

void Runtime::DestroyQuery(Query& q) { Impl::DestroyObject(*this, q, Funcs().pfnDestroyQuery); }

void Runtime::SetRenderTarget(const RenderTargetView* v) { SetRenderTargets(&v, 1); }

void Runtime::SetRenderTargets(const RenderTargetView* const* views, UINT count) {
    D3D10DDI_HRENDERTARGETVIEW h[8] = {};
    count = std::min<UINT>(count, 8);
    for (UINT i = 0; i < count; ++i) h[i] = views[i] ? views[i]->handle : D3D10DDI_HRENDERTARGETVIEW{};
    if ((options_.deviceInterface >> 16) >= 11) {
        // No unordered-access views: their range starts past the render targets and is empty.
        Funcs().pfnSetRenderTargets(hDevice_, h, count, 0, D3D10DDI_HDEPTHSTENCILVIEW{}, nullptr, nullptr, count, 0, count,
                                    0);
    } else {
        reinterpret_cast<const D3D10DDI_DEVICEFUNCS*>(deviceFuncs_)
            ->pfnSetRenderTargets(hDevice_, h, count, 0, D3D10DDI_HDEPTHSTENCILVIEW{});
    }
}

StateObject Runtime::CreateState(StateKind kind) {
    StateObject empty;
    empty.kind = kind;
    if (!hDevice_.pDrvPrivate) return empty;
    const UINT iface = options_.deviceInterface;
    alignas(8) BYTE record[sizeof(D3D11_1_DDI_BLEND_DESC)] = {};
    const D3D11DDI_DEVICEFUNCS& f = Funcs();
    const void* size = nullptr;
    const void* create = nullptr;
    switch (kind) {
        case StateKind::Blend: {
            size = reinterpret_cast<const void*>(f.pfnCalcPrivateBlendStateSize);
            create = reinterpret_cast<const void*>(f.pfnCreateBlendState);
            // Blending off (source times one plus destination times zero), every channel
            // written, in the interface's form.
            auto plain = [](auto& t) {
                t.SrcBlend = t.SrcBlendAlpha = 2;    // one
                t.DestBlend = t.DestBlendAlpha = 1;  // zero
                t.BlendOp = t.BlendOpAlpha = 1;      // add
            };
            if (iface == D3D10_DDI_INTERFACE_VERSION) {
                D3D10_DDI_BLEND_DESC d{};
                plain(d);
                for (UINT8& m : d.RenderTargetWriteMask) m = 0xF;
                std::memcpy(record, &d, sizeof d);
            } else if (iface < D3D11_1_DDI_INTERFACE_VERSION) {
                D3D10_1_DDI_BLEND_DESC d{};
                for (auto& t : d.RenderTarget) plain(t), t.RenderTargetWriteMask = 0xF;
                std::memcpy(record, &d, sizeof d);
            } else {
                D3D11_1_DDI_BLEND_DESC d{};
                for (auto& t : d.RenderTarget) plain(t), t.RenderTargetWriteMask = 0xF, t.LogicOp = 4;  // no operation
                std::memcpy(record, &d, sizeof d);
            }
            break;
        }
        case StateKind::Rasterizer: {
            size = reinterpret_cast<const void*>(f.pfnCalcPrivateRasterizerStateSize);
            create = reinterpret_cast<const void*>(f.pfnCreateRasterizerState);
            D3DWDDM2_0DDI_RASTERIZER_DESC d{};
            d.FillMode = 3;  // solid
            d.CullMode = 1;  // none
            d.DepthClipEnable = TRUE;
            std::memcpy(record, &d, sizeof d);  // the shorter forms read their leading part
            break;
        }
        case StateKind::DepthStencil: {
            size = reinterpret_cast<const void*>(f.pfnCalcPrivateDepthStencilStateSize);
            create = reinterpret_cast<const void*>(f.pfnCreateDepthStencilState);
            D3D10_DDI_DEPTH_STENCIL_DESC d{};
            d.DepthFunc = 8;  // always
            d.StencilReadMask = d.StencilWriteMask = 0xFF;
            for (D3D10_DDI_DEPTH_STENCILOP_DESC* op : {&d.FrontFace, &d.BackFace}) {
                op->StencilFailOp = op->StencilDepthFailOp = op->StencilPassOp = 1;  // keep
                op->StencilFunc = 8;
            }
            std::memcpy(record, &d, sizeof d);
            break;
        }
        case StateKind::Sampler: {
            size = reinterpret_cast<const void*>(f.pfnCalcPrivateSamplerSize);
            create = reinterpret_cast<const void*>(f.pfnCreateSampler);
            D3D10_DDI_SAMPLER_DESC d{};
            d.AddressU = d.AddressV = d.AddressW = 3;  // clamp
            d.MaxAnisotropy = 1;
            d.ComparisonFunc = 1;  // never
            d.MaxLOD = 3.402823466e+38f;
            std::memcpy(record, &d, sizeof d);
            break;
        }
    }
    return Impl::MakeFromRecord(*this, empty, size, create, record);
}

void Runtime::DestroyState(StateObject& s) {
    const D3D11DDI_DEVICEFUNCS& f = Funcs();
    const void* const entries[4] = {reinterpret_cast<const void*>(f.pfnDestroyBlendState),
                                    reinterpret_cast<const void*>(f.pfnDestroyRasterizerState),
                                    reinterpret_cast<const void*>(f.pfnDestroyDepthStencilState),
                                    reinterpret_cast<const void*>(f.pfnDestroySampler)};
    Impl::DestroyThroughEntry(*this, s, entries[static_cast<int>(s.kind)]);
}

HRESULT Runtime::Present(const Resource& surface) { return PresentAs(surface, false); }

HRESULT Runtime::PresentFlip(const Resource& surface) { return PresentAs(surface, true); }

HRESULT Runtime::PresentAs(const Resource& surface, bool flip) {
    if (!hDevice_.pDrvPrivate || !Dxgi().pfnPresent) return E_FAIL;
    DXGI_DDI_ARG_PRESENT p{};
    p.hDevice = DxgiDevice();
    p.hSurfaceToPresent = DXGI_DDI_HRESOURCE(surface.handle.pDrvPrivate);
    p.pDXGIContext = dxgiContext_;
    if (flip) {
        constexpr UINT kQueueableWord = 64;
        if (options_.flipContextQueueable >= 0) SetPresentContextWord(kQueueableWord, UINT(options_.flipContextQueueable));
        p.Flags.Flip = 1;
        p.FlipInterval = DXGI_DDI_FLIP_INTERVAL_ONE;
    } else {
        p.Flags.Blt = 1;
        p.FlipInterval = DXGI_DDI_FLIP_INTERVAL_IMMEDIATE;
    }
    return Dxgi().pfnPresent(&p);
}

std::vector<ContextRecord> Runtime::Contexts() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->contexts;
}

std::vector<CallbackRecord> Runtime::Callbacks() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->callbacks;
}

void Runtime::SetPresentContextWord(UINT offset, UINT value) {
    if (offset > sizeof dxgiContext_ - sizeof value) return;
    std::memcpy(dxgiContext_ + offset, &value, sizeof value);
}

UINT Runtime::PresentContextWord(UINT offset) const {
    UINT value = 0;
    if (offset <= sizeof dxgiContext_ - sizeof value) std::memcpy(&value, dxgiContext_ + offset, sizeof value);
    return value;
}

std::vector<const void*> Runtime::PresentContextsReceived() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->presentContexts;
}

std::vector<std::vector<uint8_t>> Runtime::PresentPrivateDataReceived() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->presentData;
}

unsigned Runtime::CallbackCount(const std::string& name) const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return unsigned(std::count_if(impl_->callbacks.begin(), impl_->callbacks.end(),
                                  [&](const CallbackRecord& c) { return c.name == name; }));
}

std::vector<HRESULT> Runtime::Errors() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->errors;
}

unsigned Runtime::FramesPresented() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->framesPresented;
}

size_t Runtime::LiveAllocations() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->allocations.size();
}

std::vector<AllocateRecord> Runtime::AllocateRequests() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->allocateLog;
}

bool Runtime::CallbacksOverlapped() const { return impl_->overlapped.load(); }

bool Runtime::SetPresentPrivateData(D3DKMT_HANDLE allocation, const void* data, size_t size) {
    std::lock_guard<std::mutex> g(impl_->lock);
    const auto it = impl_->allocations.find(allocation);
    if (it == impl_->allocations.end()) return false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    it->second.presentData.assign(bytes, bytes + (bytes ? size : 0));
    return true;
}

size_t Runtime::UnreleasedAllocations() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return size_t(std::count_if(impl_->allocations.begin(), impl_->allocations.end(),
                                [](const auto& a) { return !a.second.releaseRefused; }));
}

void Runtime::FailCallback(const std::string& name, unsigned skip, unsigned count, HRESULT hr) {
    impl_->rules.Add(name, skip, count, hr);
}

void Runtime::HoldCallback(const std::string& name) {
    std::lock_guard<std::mutex> g(impl_->holdLock);
    impl_->holdName = name;
}

bool Runtime::WaitUntilHeld(unsigned milliseconds) {
    std::unique_lock<std::mutex> g(impl_->holdLock);
    return impl_->holdChanged.wait_for(g, std::chrono::milliseconds(milliseconds), [&] { return impl_->holding; });
}

void Runtime::ReleaseCallback() {
    std::unique_lock<std::mutex> g(impl_->holdLock);
    impl_->holdName.clear();
    if (!impl_->holding) return;
    impl_->holdReleased = true;
    impl_->holdChanged.notify_all();
    impl_->holdChanged.wait(g, [&] { return !impl_->holding; });
}

}  // namespace simrt
