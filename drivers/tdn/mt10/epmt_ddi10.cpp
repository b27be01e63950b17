#include "mt10/epmt_ddi10.h"

#include "base/startup.h"
#include "d3d10/epmt_worker10.h"
#include "mt10/epmt_replay10.h"

namespace tdn {
namespace {

// The queued move: {device, target} behind the command header.
struct SwitchGpuModeCommand {
    MgpuDevice10* Device;
    UINT64 ToGpu0;
};

void ReplaySwitchGpuMode(void* payload, MtCommand*) {
    const auto* command = static_cast<const SwitchGpuModeCommand*>(payload);
    MigrateApp(command->Device, UINT(command->ToGpu0));
    command->Device->QueuedModeSwitch.store(0, std::memory_order_release);
}

}  // namespace

void APIENTRY EpMtDdi10::DestroyDevice(D3D10DDI_HDEVICE handle) {
    EpMtDrain(MgpuDevice10::FromHandle(handle));
    DirectDdi10::DestroyDevice(handle);
}

UINT EpMtDdi10::SwitchGpuMode(MgpuDevice10* device, UINT toGpu0) {
    MtWorkerThread* worker = device->EpMtQueue;
    device->QueuedModeSwitch.store(toGpu0 ? 1u : 2u, std::memory_order_release);
    auto* command = static_cast<SwitchGpuModeCommand*>(worker->AllocCommand(&ReplaySwitchGpuMode, sizeof(SwitchGpuModeCommand)));
    if (!command) {
        // The worker is idle after a refused command: the move is made here, nothing is queued.
        const UINT result = MigrateApp(device, toGpu0);
        device->QueuedModeSwitch.store(0, std::memory_order_release);
        return result;
    }
    *command = {device, toGpu0};
    device->ModeSwitchBatchId = UINT64(worker->OpenBatchId.load(std::memory_order_acquire));
    worker->FlushBatch();
    return 0;
}

UINT EpMtLockedDdi10::SwitchGpuMode(MgpuDevice10* device, UINT toGpu0) {
    EnterCriticalSection(&device->DeviceLock);
    const UINT result = EpMtDdi10::SwitchGpuMode(device, toGpu0);
    LeaveCriticalSection(&device->DeviceLock);
    return result;
}

const EntrySet10& EpMtDdi10::Set() {
    static const EntrySet10 set = BuildEntrySet10<EpMtFamily10>("EpMtDdi10");
    return set;
}

const EntrySet10& EpMtLockedDdi10::Set() {
    static const EntrySet10 set = BuildEntrySet10<EpMtLockedFamily10>("EpMtLockedDdi10");
    return set;
}

void RegisterMt10EntrySets() {
    RegisterEntrySet10(EntrySetKind::EpMt, &EpMtDdi10::Set());
    RegisterEntrySet10(EntrySetKind::EpMtLocked, &EpMtLockedDdi10::Set());
    SetEpMtDiscardCallback10(&EpMtDiscardCommand10);
}

// The module's start-up registers all four Direct3D 10/11 entry sets.
void InitEntrySets10() {
    RegisterDdi10EntrySets();
    RegisterMt10EntrySets();
}

}  // namespace tdn
