// The EpMt set under DeviceLock: its conditional creation lock, its resource creation, its
// GPU-mode switch and the set itself.
#include "mt10/epmt_locked10.h"

#include "d3d10/gpu_dispatch10.h"
#include "d3d10/mgpu_resource10.h"
#include "mt10/epmt_entries10.h"

namespace tdn {

namespace {

// Decides when resource creation and GPU-mode switches take DeviceLock, and when direct work has
// to park the worker. An ordinary resource can skip the lock and go straight to the direct
// creation; the other cases hold the lock across both the wait for a mode switch and the EpMt
// creation, so no other holder gets in between.
template <typename Args, auto Direct, auto EpMt>
void CreateResourceLocked(D3D10DDI_HDEVICE device, const Args* args, D3D10DDI_HRESOURCE h, D3D10DDI_HRTRESOURCE rt) {
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    if (!EpMtLockedModeOne(d) && !d->HasGpuMonitor() && !IsPrimaryOrBoundAbove(args, false)) {
        {
            EpMtDirectWorkHold stall(d);
            Direct(device, args, h, rt);
        }
        auto* slot = static_cast<MgpuResource10**>(h.pDrvPrivate);
        // The direct path bypasses the EpMt creation, which would have cleared this id itself.
        if (slot && *slot) (*slot)->EpMtLastUseBatchId = 0;
        return;
    }
    EpMtDeviceLockHold lock(d);
    EpMtWaitForModeSwitch(d);
    EpMt(device, args, h, rt);
}

}  // namespace

bool EpMtLocksCreations(MgpuDevice10* device) {
    // Any non-zero word counts here, while CreateResourceLocked tests for 1: at 2 without a
    // monitor, view creations lock but ordinary resources do not.
    return device->SettingsWord(MgpuSettings::EpMtLockedMode) != 0 || device->HasGpuMonitor();
}

void EpMtLockAndDrain(MgpuDevice10* device) {
    if (!EpMtLocksCreations(device)) return;
    EnterCriticalSection(&device->DeviceLock);
    EpMtWaitForModeSwitch(device);
}

void EpMtUnlock(MgpuDevice10* device) {
    // The condition is asked afresh, so its answer must stay the same since EpMtLockAndDrain for
    // enter and leave to pair up.
    if (EpMtLocksCreations(device)) LeaveCriticalSection(&device->DeviceLock);
}

bool EpMtDirectWorkStalls(MgpuDevice10* device) {
    if (!device->EpMtQueue) return false;
    for (UINT g = 0; g < device->GpuCount(); ++g) {
        // One GPU is enough: if only the second of two is not free-threaded, the answer is true at
        // g = 1.
        if (!IsGpuFreeThreaded(device, g)) return true;
    }
    return false;
}

void APIENTRY EpMtLockedDdi10::CreateResource(D3D10DDI_HDEVICE device, const D3D10DDIARG_CREATERESOURCE* args,
                                              D3D10DDI_HRESOURCE h, D3D10DDI_HRTRESOURCE rt) {
    CreateResourceLocked<D3D10DDIARG_CREATERESOURCE, &DirectDdi10::CreateResource, &EpMtDdi10::CreateResource>(
        device, args, h, rt);
}

void APIENTRY EpMtLockedDdi10::CreateResource11(D3D10DDI_HDEVICE device, const D3D11DDIARG_CREATERESOURCE* args,
                                                D3D10DDI_HRESOURCE h, D3D10DDI_HRTRESOURCE rt) {
    CreateResourceLocked<D3D11DDIARG_CREATERESOURCE, &DirectDdi10::CreateResource11, &EpMtDdi10::CreateResource11>(
        device, args, h, rt);
}

UINT EpMtLockedDdi10::SwitchGpuMode(MgpuDevice10* device, UINT toGpu0) {
    EpMtDeviceLockHold lock(device);
    return EpMtDdi10::SwitchGpuMode(device, toGpu0);
}

const EntrySet10& EpMtLockedDdi10::Set() {
    // Built on the first call and shared by all devices; the language makes this initialisation
    // happen once even when threads race.
    static const EntrySet10 set = BuildEntrySet10<EpMtLockedFamily10>("EpMtLockedDdi10");
    return set;
}

}  // namespace tdn
