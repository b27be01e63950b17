#include "d3d10/callback_hooks.h"

#include "adapter/mgpu_adapter.h"
#include "adapter/ombrel_query.h"
#include "base/heap.h"
#include "core/mgpu_device_services.h"
#include "core/mgpu_policy.h"
#include "core/mgpu_resource.h"
#include "d3d10/mgpu_resource10.h"
#include "settings/mgpu_settings.h"

#include <atomic>
#include <cstring>
#include <utility>

namespace tdn {

namespace {

constexpr UINT kInterface11_0 = 0xB000A;
constexpr UINT kInterface11_14 = 0xB000E;
constexpr UINT kInterface11_1 = 0xB000F;
constexpr UINT kInterfaceWddm1_3 = 0xB0010;
constexpr UINT kInterfaceWddm2_0 = 0xB0020;
constexpr UINT kInterfaceWddm2_1 = 0xB0021;
constexpr UINT kInterfaceWddm2_2 = 0xB0022;
constexpr UINT kInterfaceWddm2_3 = 0xB0023;
constexpr UINT kInterfaceWddm2_5 = 0xB0025;

constexpr UINT kKtPresent = 5;
constexpr UINT kKtAsyncCallbacks = 20;
constexpr UINT kKtEscape = 9;
constexpr UINT kKtCreateContext = 14;
constexpr UINT kKtDestroyContext = 15;
constexpr UINT kKtPresentData = 49;
constexpr UINT kDxgiPresentMultiplaneOverlay1 = 2;
// The kernel driver's answer to a present-data request whose buffer is too small.
constexpr HRESULT kBufferTooSmall = HRESULT(0xC0000206u);
// What the runtime adds to a vendor's present data: the exact surplus the retry serves.
constexpr UINT kPresentDataSurplus = 160;
// The context's private-data word that marks GPU 0's copy engine of an AFR device.
constexpr UINT kContextCopyEngineWord = 4;
constexpr UINT kContextCopyEngineBit = 1u << 16;

MgpuAdapter10* AdapterOf(MgpuDevice10* device) { return static_cast<MgpuAdapter10*>(device->Adapter); }

void* const* RuntimeKt(const MgpuDevice10* d) { return reinterpret_cast<void* const*>(d->RuntimeCallbacks.KtCallbacks); }
void* const* RuntimeDxgi(const MgpuDevice10* d) { return reinterpret_cast<void* const*>(d->RuntimeCallbacks.DxgiCallbacks); }

template <typename Fn>
Fn RuntimeEntry(void* const* table, UINT index) {
    return table ? reinterpret_cast<Fn>(table[index]) : nullptr;
}

// The lock kind of kernel-thunk entry n (0: the plain lock).
constexpr UINT KtLockKind(UINT n) {
    switch (n) {
        case 0: return kCallbackKindAllocate;
        case 6: return kCallbackKindRender;
        case 7: return kCallbackKindLock;
        case 8: return kCallbackKindUnlock;
        case 18: return kCallbackKindWait;
        case 19: return kCallbackKindSignal;
        default: return 0;
    }
}

// --- kernel thunks: (runtime device handle, argument record) ---------------------------------

using KtFn = HRESULT(APIENTRY*)(HANDLE, void*);

template <UINT N>
HRESULT APIENTRY KtHook(HANDLE handle, void* args) {
    MgpuDevice10* device = DeviceOfVendorHandle(handle);
    const KtFn runtime = RuntimeEntry<KtFn>(RuntimeKt(device), N);
    if (!runtime) return E_FAIL;
    const bool locked = EnterCallbackLock(device, KtLockKind(N));
    const HRESULT hr = runtime(device->RuntimeCallbacks.hRTDevice, args);
    LeaveCallbackLock(device, locked);
    return hr;
}

MgpuStatusPolicyQueries gStatusQueries = {};

constexpr UINT kStatusPacketBytes = 288;  // through word 71
constexpr UINT kPacketCodeOffset = 84;

UINT PacketWord(const BYTE* p, UINT word) {
    UINT v = 0;
    std::memcpy(&v, p + 4 * SIZE_T(word), sizeof v);
    return v;
}
void SetPacketWord(BYTE* p, UINT word, UINT v) { std::memcpy(p + 4 * SIZE_T(word), &v, sizeof v); }

// A status escape of a GPU other than a foreign GPU 0 is the layer's to answer.
bool IsLocalStatusEscape(MgpuDevice10* device, UINT gpu, const D3DDDICB_ESCAPE* escape) {
    if (!escape->pPrivateDriverData || escape->PrivateDriverDataSize < kPacketCodeOffset + 4) return false;
    if (PacketWord(static_cast<const BYTE*>(escape->pPrivateDriverData), kPacketCodeOffset / 4) != kEscapeMgpuStatus)
        return false;
    const bool gpu0Foreign = device->Adapter && (device->Adapter->Config.Flags & kMgpuConfigGpu0Foreign);
    return gpu != 0 || !gpu0Foreign;
}

// The escape takes the adapter handle: the device is the tagged handle in the record, which
// must name one.
HRESULT APIENTRY EscapeHook(HANDLE, const D3DDDICB_ESCAPE* escape) {
    if (!escape || DeviceOfVendorHandle(escape->hDevice) == nullptr) return E_INVALIDARG;
    MgpuDevice10* device = DeviceOfVendorHandle(escape->hDevice);
    // The layer answers the status escape itself; a packet too short for the answer is refused.
    if (IsLocalStatusEscape(device, GpuOfVendorHandle(escape->hDevice), escape))
        return FillEscapeMgpuStatus(device, escape->pPrivateDriverData, escape->PrivateDriverDataSize) ? S_OK
                                                                                                         : E_INVALIDARG;
    const auto runtime = RuntimeEntry<PFND3DDDI_ESCAPECB>(RuntimeKt(device), kKtEscape);
    MgpuAdapter10* adapter = AdapterOf(device);
    if (!runtime || !adapter) return E_FAIL;
    D3DDDICB_ESCAPE copy = *escape;
    copy.hDevice = device->RuntimeCallbacks.hRTDevice;
    const bool locked = EnterCallbackLock(device, 0);
    const HRESULT hr = runtime(adapter->RuntimeAdapter, &copy);
    LeaveCallbackLock(device, locked);
    return hr;
}

bool IsGpu0Foreign(const MgpuDevice10* device) {
    return device->Adapter && (device->Adapter->Config.Flags & kMgpuConfigGpu0Foreign);
}

// Kernel-thunk entry 14. GPU 0's copy engine of an AFR device that does not share its engine is
// marked in the context's private data (only where the data holds the word); a foreign GPU 0's
// first context is the device's render context.
HRESULT APIENTRY CreateContextHook(HANDLE handle, D3DDDICB_CREATECONTEXT* args) {
    MgpuDevice10* device = DeviceOfVendorHandle(handle);
    const UINT gpu = GpuOfVendorHandle(handle);
    const auto runtime = RuntimeEntry<PFND3DDDI_CREATECONTEXTCB>(RuntimeKt(device), kKtCreateContext);
    if (!runtime) return E_FAIL;
    const bool locked = EnterCallbackLock(device, 0);
    if (args && device->CopyEngineContextFlag && args->pPrivateDriverData &&
        args->PrivateDriverDataSize >= kContextCopyEngineWord + sizeof(UINT)) {
        BYTE* word = static_cast<BYTE*>(args->pPrivateDriverData) + kContextCopyEngineWord;
        UINT v = 0;
        std::memcpy(&v, word, sizeof v);
        v |= kContextCopyEngineBit;
        std::memcpy(word, &v, sizeof v);
    }
    const HRESULT hr = runtime(device->RuntimeCallbacks.hRTDevice, args);
    if (hr == S_OK && args && gpu == 0 && IsGpu0Foreign(device) && device->GpuContextHandles[0] == 0)
        device->GpuContextHandles[0] = reinterpret_cast<UINT_PTR>(args->hContext);
    LeaveCallbackLock(device, locked);
    return hr;
}

// Kernel-thunk entry 15: a destroyed context the device kept for the GPU is forgotten, with its
// sync handle.
HRESULT APIENTRY DestroyContextHook(HANDLE handle, const D3DDDICB_DESTROYCONTEXT* args) {
    MgpuDevice10* device = DeviceOfVendorHandle(handle);
    const UINT gpu = GpuOfVendorHandle(handle);
    const auto runtime = RuntimeEntry<PFND3DDDI_DESTROYCONTEXTCB>(RuntimeKt(device), kKtDestroyContext);
    if (!runtime) return E_FAIL;
    const bool locked = EnterCallbackLock(device, 0);
    const HRESULT hr = runtime(device->RuntimeCallbacks.hRTDevice, args);
    const UINT64 context = args ? UINT64(reinterpret_cast<UINT_PTR>(args->hContext)) : 0;
    if (context != 0) {
        if (device->GpuContextHandles[gpu] == context) {
            device->GpuContextHandles[gpu] = 0;
            device->GpuContextSyncHandles[gpu] = 0;
        }
        if (device->CopyContextHandles[gpu] == context) {
            device->CopyContextHandles[gpu] = 0;
            device->CopyContextSyncHandles[gpu] = 0;
        }
    }
    LeaveCallbackLock(device, locked);
    return hr;
}

// Kernel-thunk entry 49. A runtime that asks for exactly its own surplus beyond the vendor's
// buffer is served from a buffer of the size it reports, and the vendor gets the head of it.
HRESULT APIENTRY PresentDataHook(HANDLE handle, D3DDDI_GETRESOURCEPRESENTPRIVATEDRIVERDATA* args) {
    MgpuDevice10* device = DeviceOfVendorHandle(handle);
    const auto runtime =
        RuntimeEntry<PFND3DDDI_GETRESOURCEPRESENTPRIVATEDRIVERDATACB>(RuntimeKt(device), kKtPresentData);
    if (!runtime) return E_FAIL;
    const bool locked = EnterCallbackLock(device, 0);
    void* const callerData = args ? args->pPrivateDriverData : nullptr;
    const UINT callerSize = args ? args->PrivateDriverDataSize : 0;
    HRESULT hr = runtime(device->RuntimeCallbacks.hRTDevice, args);
    if (hr == kBufferTooSmall && callerData && callerSize != 0 && callerSize <= ~0u - kPresentDataSurplus &&
        args->PrivateDriverDataSize == callerSize + kPresentDataSurplus) {
        const UINT reported = args->PrivateDriverDataSize;
        if (void* larger = PrivateHeapAlloc(reported)) {
            args->pPrivateDriverData = larger;
            hr = runtime(device->RuntimeCallbacks.hRTDevice, args);
            if (SUCCEEDED(hr)) std::memcpy(callerData, larger, callerSize);
            PrivateHeapFree(larger);
            args->pPrivateDriverData = callerData;
            args->PrivateDriverDataSize = callerSize;
        }
    }
    LeaveCallbackLock(device, locked);
    return hr;
}

HRESULT APIENTRY NotImplementedStub(HANDLE, void*) { return E_NOTIMPL; }
HRESULT APIENTRY FailStub(HANDLE, void*) { return E_FAIL; }

template <size_t... I>
void* KtHookOf(UINT n, std::index_sequence<I...>) {
    static void* const hooks[] = {reinterpret_cast<void*>(&KtHook<UINT(I)>)...};
    return hooks[n];
}

// The kernel-thunk entry n for a device of interface `ddi`.
void* KtEntryFor(UINT n, UINT ddi) {
    if (n == kKtPresent || n == kKtAsyncCallbacks || n > 62) return nullptr;
    if (n == kKtEscape) return reinterpret_cast<void*>(&EscapeHook);
    if (n == kKtCreateContext) return reinterpret_cast<void*>(&CreateContextHook);
    if (n == kKtDestroyContext) return reinterpret_cast<void*>(&DestroyContextHook);
    if (n == kKtPresentData) return ddi >= kInterfaceWddm2_0 ? reinterpret_cast<void*>(&PresentDataHook) : nullptr;
    void* const allocation = AllocationHookFor(n);
    const auto hook = [&](UINT gate) {
        return ddi >= gate ? (allocation ? allocation : KtHookOf(n, std::make_index_sequence<kHookedKtCallbacks>())) : nullptr;
    };
    if (n <= 21) return hook(0);
    if (n <= 26) return hook(kInterface11_1);
    if (n == 27) return ddi >= kInterfaceWddm1_3 ? reinterpret_cast<void*>(&NotImplementedStub) : nullptr;
    if (n == 28) return hook(kInterfaceWddm1_3);
    if (n <= 49) return hook(kInterfaceWddm2_0);
    if (n <= 52) return ddi >= kInterfaceWddm2_2 ? reinterpret_cast<void*>(&FailStub) : nullptr;
    if (n <= 54) return hook(kInterfaceWddm2_2);
    if (n <= 61) return hook(kInterfaceWddm2_3);
    return ddi >= kInterfaceWddm2_5 ? reinterpret_cast<void*>(&NotImplementedStub) : nullptr;  // 62
}

// --- DXGI: (runtime device handle, record) -----------------------------------------------------

template <UINT N>
HRESULT APIENTRY DxgiHook(HANDLE handle, void* args) {
    MgpuDevice10* device = DeviceOfVendorHandle(handle);
    const KtFn runtime = RuntimeEntry<KtFn>(RuntimeDxgi(device), N);
    if (!runtime) return E_FAIL;
    const bool locked = EnterCallbackLock(device, N < 3 ? UINT(kCallbackKindPresent) : 0u);
    const HRESULT hr = runtime(device->RuntimeCallbacks.hRTDevice, args);
    LeaveCallbackLock(device, locked);
    return hr;
}

// The private data a present hands the runtime: its own data followed by the oldest queued
// present block (a block starts with its u32 byte size). The queued block is consumed either way;
// null when the present keeps its own data (nothing queued, nothing to hand over, no memory, or
// more than the record's u32 size can carry). A non-null answer is freed after the call.
void* JoinPresentData(MgpuDevice10* device, const DXGIDDICB_PRESENT& present, UINT* size) {
    if (!MgpuAdapter::IsKmdInterfaceAtLeast2000(device->Adapter)) return nullptr;
    void* block = static_cast<MgpuDevice*>(device)->PopPresentPrivateData();
    if (!block) return nullptr;
    UINT blockSize = 0;
    std::memcpy(&blockSize, block, sizeof blockSize);
    const UINT own = present.pPrivateDriverData ? present.PrivateDriverDataSize : 0;
    const UINT64 joined = UINT64(own) + blockSize;
    if (blockSize < sizeof blockSize || joined > 0xFFFFFFFFu) {
        FreeAlignedBlock(block);
        return nullptr;
    }
    *size = UINT(joined);
    if (!own) return block;
    auto* both = static_cast<BYTE*>(AllocAligned(SIZE_T(joined)));
    if (both) {
        std::memcpy(both, present.pPrivateDriverData, own);
        std::memcpy(both + own, block, blockSize);
    }
    FreeAlignedBlock(block);
    return both;
}

HRESULT APIENTRY DxgiPresentHook(HANDLE handle, DXGIDDICB_PRESENT* present) {
    MgpuDevice10* device = DeviceOfVendorHandle(handle);
    const auto runtime = RuntimeEntry<PFNDDXGIDDI_PRESENTCB>(RuntimeDxgi(device), 0);
    if (!runtime) return E_FAIL;
    const bool locked = EnterCallbackLock(device, kCallbackKindPresent);
    UINT size = 0;
    void* joined = present ? JoinPresentData(device, *present, &size) : nullptr;
    void* ownData = nullptr;
    UINT ownSize = 0;
    if (joined) {
        ownData = present->pPrivateDriverData;
        ownSize = present->PrivateDriverDataSize;
        present->pPrivateDriverData = joined;
        present->PrivateDriverDataSize = size;
    }
    const HRESULT hr = runtime(device->RuntimeCallbacks.hRTDevice, present);
    if (joined) {
        FreeAlignedBlock(joined);
        present->pPrivateDriverData = ownData;
        present->PrivateDriverDataSize = ownSize;
    }
    // The present lock can be skipped, so several GPUs' presents may set the bit at once.
    if (present && device->SettingsWord(MgpuSettings::PresentCbWord71) == 0) {
        device->SetDeviceFlags(kDeviceFlagPresentBit5, (present->bOptimizeForComposition & 1) != 0);
    }
    LeaveCallbackLock(device, locked);
    return hr;
}

// The second overlay present: from the last plane to the first, each takes the oldest queued
// present block as its private data (a plane keeps its own once the queue is empty); the blocks
// go after the call and the planes they were given are left without private data.
HRESULT APIENTRY DxgiPresentMultiplaneOverlay1Hook(HANDLE handle, const DXGIDDICB_PRESENT_MULTIPLANE_OVERLAY1* present) {
    MgpuDevice10* device = DeviceOfVendorHandle(handle);
    const auto runtime =
        RuntimeEntry<PFNDDXGIDDI_PRESENT_MULTIPLANE_OVERLAY1CB>(RuntimeDxgi(device), kDxgiPresentMultiplaneOverlay1);
    if (!runtime) return E_FAIL;
    const bool locked = EnterCallbackLock(device, kCallbackKindPresent);
    DXGIDDI_MULTIPLANE_OVERLAY_PLANE_INFO* const* planes = present ? present->ppPresentPlanes : nullptr;
    const UINT count = planes ? UINT(present->PresentPlaneCount) : 0u;
    // The ring holds at most kPresentDataRecords blocks, so no more planes can be given one.
    struct Given {
        UINT plane;
        void* block;
    } given[kPresentDataRecords];
    UINT givenCount = 0;
    for (UINT i = device->PresentDataRing ? count : 0u; i-- > 0 && givenCount < kPresentDataRecords;) {
        DXGIDDI_MULTIPLANE_OVERLAY_PLANE_INFO* plane = planes[i];
        if (!plane) continue;
        void* block = static_cast<MgpuDevice*>(device)->PopPresentPrivateData();
        if (!block) continue;
        UINT size = 0;
        std::memcpy(&size, block, sizeof size);
        given[givenCount++] = {i, block};
        plane->pPrivateDriverData = block;
        plane->PrivateDriverDataSize = size;
    }
    const HRESULT hr = runtime(device->RuntimeCallbacks.hRTDevice, present);
    for (UINT k = 0; k < givenCount; ++k) {
        FreeAlignedBlock(given[k].block);
        planes[given[k].plane]->pPrivateDriverData = nullptr;
        planes[given[k].plane]->PrivateDriverDataSize = 0;
    }
    LeaveCallbackLock(device, locked);
    return hr;
}

void* DxgiEntryFor(UINT n, UINT ddi) {
    switch (n) {
        case 0: return reinterpret_cast<void*>(&DxgiPresentHook);
        case 1: return ddi >= kInterfaceWddm1_3 ? reinterpret_cast<void*>(&DxgiHook<1>) : nullptr;
        case 2: return ddi >= kInterfaceWddm2_3 ? reinterpret_cast<void*>(&DxgiPresentMultiplaneOverlay1Hook) : nullptr;
        case 3: return ddi >= kInterfaceWddm2_5 ? reinterpret_cast<void*>(&DxgiHook<3>) : nullptr;
        default: return nullptr;
    }
}

// The kernel-thunk entries the runtime's table holds for its Interface and Version.
UINT RuntimeKtCount(UINT iface, UINT version) {
    const bool buildWordAtLeast5 = (version >> 16) >= 5;
    if (iface > kInterfaceWddm2_3 || (iface == kInterfaceWddm2_3 && buildWordAtLeast5)) return 55;
    if (iface == kInterfaceWddm2_2 || iface == kInterfaceWddm2_3) {
        if (version >= 0x6002) return 55;
        if (version >= 0x6001) return 54;
        if (version >= 0x6000) return 52;
        return 0;
    }
    if (iface >= kInterfaceWddm2_0 && iface <= kInterfaceWddm2_1) return 50;
    if (iface >= kInterfaceWddm1_3 && iface < kInterfaceWddm2_0) return 29;
    if (iface == kInterface11_14 || iface == kInterface11_1) return 28;
    return 22;
}

UINT RuntimeDxgiCount(UINT iface) { return iface >= kInterface11_14 ? 2 : 1; }

UINT RuntimeCoreCount(UINT iface) {
    if (iface >= kInterfaceWddm2_3) return D3DDDI_CORELAYER_CALLBACKS_MAX;
    if (iface >= kInterfaceWddm2_0) return 42;
    if (iface >= kInterface11_0) return 40;
    return 26;
}

void Prune(void** hooks, void* const* runtime, UINT count) {
    for (UINT i = 0; i < count; ++i) {
        if (!runtime || !runtime[i]) hooks[i] = nullptr;
    }
}

}  // namespace

bool EnterCallbackLock(MgpuDevice10* device, UINT kind) {
    if (kind != 0 && (device->SettingsWord(MgpuSettings::CallbackLockSkipMask) & kind) &&
        device->DdiInterface >= kInterface11_0) {
        MgpuAdapter10* adapter = AdapterOf(device);
        if (adapter && (adapter->ThreadingCaps & 1u) &&
            (MgpuAdapter::IsKmdInterfaceAtLeast2000(adapter) || !(device->CreateFlags & 0x10u)))
            return false;
    }
    // A GPU monitor calls the runtime from its own thread, beside the application's (the
    // teardown clears the field while workers may still call back).
    const bool monitor = std::atomic_ref<WorkerThread*>(device->GpuMonitor).load(std::memory_order_relaxed) != nullptr;
    if (device->GpuMt.GpuMtThreadCount == 0 && device->SettingsWord(MgpuSettings::ForceCallbackLock) == 0 && !monitor)
        return false;
    EnterCriticalSection(&device->CallbackLock);
    return true;
}

void LeaveCallbackLock(MgpuDevice10* device, bool taken) {
    if (taken) LeaveCriticalSection(&device->CallbackLock);
}

void FillCallbackHooks(MgpuDevice10* device, const D3D10DDIARG_CREATEDEVICE* args) {
    const UINT ddi = device->DdiInterface;
    for (UINT n = 0; n < kHookedKtCallbacks; ++n) device->HookedKtCallbacks[n] = KtEntryFor(n, ddi);
    for (UINT n = 0; n < D3DDDI_CORELAYER_CALLBACKS_MAX; ++n) device->HookedCoreLayerCallbacks[n] = CoreLayerHookFor(n, ddi);
    for (UINT n = 0; n < kHookedDxgiCallbacks; ++n) device->HookedDxgiCallbacks[n] = DxgiEntryFor(n, ddi);
    PruneCallbackHooks(device, args);
}

void PruneCallbackHooks(MgpuDevice10* device, const D3D10DDIARG_CREATEDEVICE* args) {
    Prune(device->HookedKtCallbacks, reinterpret_cast<void* const*>(args->pKTCallbacks),
          RuntimeKtCount(args->Interface, args->Version));
    Prune(device->HookedDxgiCallbacks, reinterpret_cast<void* const*>(args->DXGIBaseDDI.pDXGIBaseCallbacks),
          RuntimeDxgiCount(args->Interface));
    Prune(device->HookedCoreLayerCallbacks, reinterpret_cast<void* const*>(args->pUMCallbacks),
          RuntimeCoreCount(args->Interface));
}

void SetMgpuStatusPolicyQueries(const MgpuStatusPolicyQueries& queries) { gStatusQueries = queries; }

bool FillEscapeMgpuStatus(MgpuDevice10* device, void* packet, UINT size) {
    if (!packet || size < kStatusPacketBytes) return false;
    auto* p = static_cast<BYTE*>(packet);
    const MgpuAdapter* adapter = device->Adapter;
    SetPacketWord(p, 37, 0);
    // The primary GPU changes under a move on another thread.
    const UINT primary = adapter ? std::atomic_ref<UINT>(const_cast<UINT&>(adapter->PrimaryGpu)).load(std::memory_order_acquire) : 0u;
    SetPacketWord(p, 69, primary != 0 ? 1u : 0u);
    UINT flags = PacketWord(p, 71);
    if (MgpuPolicy* policy = device->Policy) {
        const UINT kind = PacketWord(p, 52) & 1u;
        const UINT sync = gStatusQueries.NeedsPresentSync
                              ? gStatusQueries.NeedsPresentSync(policy, policy->CurrentGpu, kind, nullptr)
                              : policy->NeedsPresentSync(policy->CurrentGpu, kind, nullptr);
        if (sync == 0) SetPacketWord(p, 70, 1);
        if (sync == 1) SetPacketWord(p, 70, 2);
        const bool secondary = gStatusQueries.RendersOnSecondaryGpu ? gStatusQueries.RendersOnSecondaryGpu(policy) != 0
                                                                    : policy->RendersOnSecondaryGpu() != 0;
        flags = secondary ? flags | 2u : flags & ~2u;
    } else {
        flags &= ~2u;
        SetPacketWord(p, 70, 0);
        SetPacketWord(p, 37, 1);
    }
    const bool gpu0Foreign = adapter && (adapter->Config.Flags & kMgpuConfigGpu0Foreign);
    flags = gpu0Foreign ? flags | 1u : flags & ~1u;
    SetPacketWord(p, 71, flags);
    return true;
}

}  // namespace tdn
