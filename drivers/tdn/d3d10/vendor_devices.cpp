// Each GPU's device in the single-GPU driver, made through the GPU's vendor adapter with a copy
// of the runtime's create arguments that points at the device's own tables.
#include "d3d10/vendor_devices.h"

#include "base/heap.h"
#include "d3d10/callback_hooks.h"
#include "settings/mgpu_settings.h"

#include <cstring>

namespace tdn {

namespace {

constexpr UINT kInterface11_1 = 0xB000F;  // from here the arguments carry the RetrieveSubObject out-pointer
constexpr UINT kMaxAskedVersions = 64;

// The vendor's pair flags of GPU g, asked only with exactly two GPUs.
UINT PairFlags(MgpuAdapter10* adapter, UINT gpu) {
    UINT flags = 0;
    if (adapter->GpuCount == 2) adapter->GetPairCapsFlags(&flags, gpu);
    return flags;
}

// The pair flags and the private flag each maps to.
constexpr struct {
    UINT PairFlags;
    UINT Private;
} kPairFlagMap[] = {
    {0x1 | 0x10, 0x00800000}, {0x2, 0x40000000},         {0x4, 0x20000000},    {0x8 | 0x40, 0x00400000},
    {0x20 | 0x80, 0x00200000}, {0x100 | 0x200, 0x00100000}, {0x400, 0x00080000},
};

// The interface GPU g's device is made with when the requested one is not in `versions`.
UINT BestListedInterface(UINT requested, const UINT64* versions, UINT count) {
    // The requested interface's level is the ceiling. The highest level at or below it wins, and
    // within one level the larger low 16 bits, so 0xB000F would beat 0xB000A if both had the same
    // level. When no entry fits under the ceiling, the starting value 0xA0000 is returned.
    const UINT ceiling = GetDdiInterfaceLevel(requested);
    UINT choice = 0xA0000;
    for (UINT i = 0; i < count; ++i) {
        const UINT candidate = UINT(versions[i] >> 32);
        const UINT level = GetDdiInterfaceLevel(candidate);
        if (level > ceiling) continue;
        const UINT current = GetDdiInterfaceLevel(choice);
        if (level > current || (level == current && (candidate & 0xFFFFu) > (choice & 0xFFFFu))) choice = candidate;
    }
    return choice;
}

}  // namespace

// Gathers the bits MakeGpuDevice adds to the creation flags. In AFR mode with the transfer check
// word at 1, and neither the 0x10000000 bit nor a pair flag applying, the result is 0x80000000 |
// 0x08000000 | 0x02000000 = 0x8A000000.
UINT PrivateCreateFlags(MgpuDevice10* device, UINT gpu) {
    auto* adapter = static_cast<MgpuAdapter10*>(device->Adapter);
    UINT flags = 0x80000000u;
    if (device->SettingsWord(MgpuSettings::AfrModeWord116) & 1u) flags |= 0x10000000u;
    const UINT mode = adapter->Mode;
    if ((mode == kModeAfr && device->SettingsWord(MgpuSettings::AfrTransferCheckWord) == 1) ||
        device->SettingsWord(MgpuSettings::HudMode) == 1)
        flags |= 0x08000000u;
    if (mode == kModeAppControl) flags |= 0x04000000u;
    if (mode == kModeAfr) flags |= 0x02000000u;
    const UINT pair = PairFlags(adapter, gpu);
    for (const auto& m : kPairFlagMap) {
        if (pair & m.PairFlags) flags |= m.Private;
    }
    return flags;
}

UINT ChooseGpuInterface(MgpuAdapter10* adapter, UINT gpu, UINT requested) {
    const UINT64* list = gpu < kMgpuMaxGpus ? adapter->VersionLists[gpu] : nullptr;
    UINT count = list ? adapter->VersionCounts[gpu] : 0;
    UINT64 asked[kMaxAskedVersions];
    if (count == 0 && gpu < kMgpuMaxGpus && adapter->VendorAdapterFuncs.pfnGetSupportedVersions) {
        // No list was kept (the runtime did not ask, or the adapter is symmetric): the vendor's.
        const D3D10DDI_HADAPTER handle{adapter->GpuAdapterHandles[gpu]};
        UINT32 n = 0;
        // The first call, without a buffer, asks for the count and the second fills the array. The
        // count is clamped before the second call to state the room there is, and again after it
        // because the driver may write it: 200 becomes 64. If either call fails, count stays 0.
        if (SUCCEEDED(adapter->VendorAdapterFuncs.pfnGetSupportedVersions(handle, &n, nullptr)) && n > 0) {
            n = n < kMaxAskedVersions ? n : kMaxAskedVersions;
            if (SUCCEEDED(adapter->VendorAdapterFuncs.pfnGetSupportedVersions(handle, &n, asked))) {
                list = asked;
                count = n < kMaxAskedVersions ? n : kMaxAskedVersions;
            }
        }
    }
    // Nothing to choose from: the requested interface, never the oldest one.
    if (count == 0) return requested;
    for (UINT i = 0; i < count; ++i) {
        if (UINT(list[i] >> 32) == requested) return requested;
    }
    return BestListedInterface(requested, list, count);
}

UINT MakeGpuDevice(MgpuDevice10* device, UINT gpu, const D3D10DDIARG_CREATEDEVICE* args, UINT64* handle,
                   UINT* ddiInterface) {
    if (!device || !args || gpu >= kMgpuDeviceMaxGpus || !handle || !ddiInterface) return 1;
    auto* adapter = static_cast<MgpuAdapter10*>(device->Adapter);
    if (!adapter) return 1;

    D3D10DDIARG_CREATEDEVICE copy = *args;
    // The GPU index is put in the low bits of the device's address, so one handle names both. This
    // relies on the device being aligned so that those bits are zero: an address ending in 0x000
    // with GPU 2 ends in 0x002.
    const auto vendorHandle = reinterpret_cast<HANDLE>(reinterpret_cast<UINT_PTR>(device) | gpu);
    copy.hRTDevice.handle = vendorHandle;
    copy.hRTCoreLayer.handle = vendorHandle;
    copy.pKTCallbacks = reinterpret_cast<const D3DDDI_DEVICECALLBACKS*>(device->HookedKtCallbacks);
    copy.pUMCallbacks = reinterpret_cast<const D3D10DDI_CORELAYER_DEVICECALLBACKS*>(device->HookedCoreLayerCallbacks);
    copy.DXGIBaseDDI.pDXGIBaseCallbacks = reinterpret_cast<DXGI_DDI_BASE_CALLBACKS*>(device->HookedDxgiCallbacks);

    const bool gpu0Foreign = (adapter->Config.Flags & kMgpuConfigGpu0Foreign) != 0;
    if (!(gpu0Foreign && gpu == 0)) copy.Flags |= PrivateCreateFlags(device, gpu);

    const bool keep0x10 = !MgpuAdapter::IsKmdInterfaceAtLeast2000(adapter) && (args->Flags & 0x10u) &&
                          device->SettingsWord(MgpuSettings::EpMtEnable) == 0 &&
                          device->SettingsWord(MgpuSettings::GpuMtWorkerCount) == 0;
    // The bit survives on a GPU if keep0x10 holds or that GPU has no threading bits; otherwise it
    // is removed from this GPU's copy only.
    if (!keep0x10 && adapter->GpuThreadingBits[gpu] != 0) copy.Flags &= ~0x10u;

    const UINT topology = adapter->Config.TopologyMode;
    if ((topology == kTopologyModeDynamicOb || topology == kTopologyModeDynamicObTd) && gpu != adapter->PrimaryGpu) {
        if (device->ThreadingFlags > adapter->WeakestScore && gpu != adapter->BestGpu) {
            // Replaces bits 1 to 3 of the flags with the weakest score: a score of 3 is shifted to
            // 6, so bits 1 and 2 end up set and bit 3 clear.
            copy.Flags = (copy.Flags & ~0xEu) | ((adapter->WeakestScore << 1) & 0xEu);
        }
        copy.Interface = ChooseGpuInterface(adapter, gpu, args->Interface);
    }
    *ddiInterface = copy.Interface;

    copy.pDeviceFuncs = reinterpret_cast<D3D10DDI_DEVICEFUNCS*>(device->GpuDeviceFuncs[gpu]);
    copy.DXGIBaseDDI.pDXGIDDIBaseFunctions = reinterpret_cast<DXGI_DDI_BASE_FUNCTIONS*>(device->GpuDxgiFuncs[gpu]);
    if (device->DdiInterface >= kInterface11_1) copy.ppfnRetrieveSubObject = &device->GpuRetrieveSubObject[gpu];

    void* vendorDevice = nullptr;
    const UINT result = adapter->CreateGpuDevice(gpu, &copy, &vendorDevice);
    if (result == 0) *handle = reinterpret_cast<UINT64>(vendorDevice);
    return result;
}

UINT CreateGpuDevice(MgpuDevice10* device, UINT gpu, const D3D10DDIARG_CREATEDEVICE* args) {
    if (!device || gpu >= kMgpuDeviceMaxGpus) return 1;
    UINT64 handle = 0;
    UINT ddiInterface = device->GpuDdiInterface[gpu];
    const UINT result = MakeGpuDevice(device, gpu, args, &handle, &ddiInterface);
    // Stored even when the vendor call fails, whereas the handle is stored only on success. If the
    // arguments are rejected early, the value read above is written back unchanged.
    device->GpuDdiInterface[gpu] = ddiInterface;
    if (result == 0) device->GpuDeviceHandles[gpu] = handle;
    return result;
}

HRESULT CreateGpuDevices(MgpuDevice10* device, const D3D10DDIARG_CREATEDEVICE* args) {
    if (device->DeviceFlags & kDeviceFlagLazyOpen) {
        device->CreateArgsCopy = static_cast<D3D10DDIARG_CREATEDEVICE*>(PrivateHeapAlloc(sizeof *args));
        if (device->CreateArgsCopy) {
            *device->CreateArgsCopy = *args;
        } else {
            // Without kept arguments no GPU could be opened later, so the pending GPUs become
            // active and are created in the loop below with the rest.
            device->DeviceFlags &= ~kDeviceFlagLazyOpen;
            device->ActiveGpuMask |= device->PendingGpuMask;
            device->PendingGpuMask = 0;
        }
    }
    // Clears the tables of every GPU, so this must run before any device exists; a repeat would
    // wipe the entries of live ones.
    std::memset(device->GpuDeviceFuncs, 0, sizeof device->GpuDeviceFuncs);
    std::memset(device->GpuDxgiFuncs, 0, sizeof device->GpuDxgiFuncs);
    if (device->DdiInterface >= kInterface11_1) {
        std::memset(device->GpuRetrieveSubObject, 0, sizeof device->GpuRetrieveSubObject);
    }
    // Must come before the loop, since MakeGpuDevice points each vendor device at the hooked
    // callback tables.
    FillCallbackHooks(device, args);

    auto* adapter = static_cast<MgpuAdapter10*>(device->Adapter);
    const UINT count = adapter->GpuCount < kMgpuDeviceMaxGpus ? adapter->GpuCount : kMgpuDeviceMaxGpus;
    bool failed = false;
    for (UINT g = 0; g < count && !failed; ++g) {
        if (HasGpu(device->ActiveGpuMask, g)) failed = CreateGpuDevice(device, g, args) != 0;
    }

    // Starts false for an empty mask, which would otherwise pass as all paired. PairFlags gives 0
    // unless there are exactly two GPUs, so only then can this stay true.
    bool allPaired = device->ActiveGpuMask != 0;
    for (UINT g = 0; g < kMgpuDeviceMaxGpus; ++g) {
        if (HasGpu(device->ActiveGpuMask, g) && !(PairFlags(adapter, g) & 0x2u)) allPaired = false;
    }
    if (allPaired) {
        device->DeviceFlags |= kDeviceFlagPairFlag2;
    } else {
        device->DeviceFlags &= ~kDeviceFlagPairFlag2;
    }
    return failed ? E_FAIL : S_OK;
}

UINT MgpuDevice10::CreateGpuDevice(UINT gpu) {
    if (!CreateArgsCopy) return 1;
    // The qualifier is needed: inside the class, the plain name would find this one-argument
    // member and hide the free function.
    return tdn::CreateGpuDevice(this, gpu, CreateArgsCopy);
}

}  // namespace tdn
