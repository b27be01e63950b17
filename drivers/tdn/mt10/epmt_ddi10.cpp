#include "mt10/epmt_ddi10.h"

#include "mt10/epmt_locked10.h"

#include "base/startup.h"
#include "d3d10/epmt_worker10.h"
#include "mt10/epmt_record10.h"
#include "mt10/epmt_replay10.h"

#include <cstdio>

namespace tdn {

namespace {

// One line of debug output as the device goes: the batches the worker was handed and how the
// application's threads met it.
void DescribeEpMtFigures(MgpuDevice10* device) {
    const MgpuDevice10::EpMtFigureCounts& f = device->EpMtFigures;
    constexpr auto kRelaxed = std::memory_order_relaxed;
    char text[192];
    std::snprintf(text, sizeof text,
                  "zuvtdn64: epmt: batches %lld, stalls %u, drains %u, waits %u, presents queued %u, synchronous %u\n",
                  static_cast<long long>(device->EpMtQueue->LastFlushedBatchId.load(std::memory_order_acquire)),
                  f.Stalls.load(kRelaxed), f.Drains.load(kRelaxed), f.Waits.load(kRelaxed),
                  f.QueuedPresents.load(kRelaxed), f.SyncPresents.load(kRelaxed));
    OutputDebugStringA(text);
}

}  // namespace

void APIENTRY EpMtDdi10::DestroyDevice(D3D10DDI_HDEVICE handle) {
    MgpuDevice10* device = MgpuDevice10::FromHandle(handle);
    EpMtDrain(device);
    if (device->EpMtQueue) DescribeEpMtFigures(device);
    DirectDdi10::DestroyDevice(handle);
}

UINT EpMtDdi10::SwitchGpuMode(MgpuDevice10* device, UINT toGpu0) {
    MtWorkerThread* worker = device->EpMtQueue;
    device->QueuedModeSwitch.store(toGpu0 ? 1u : 2u, std::memory_order_release);
    if (EpMtRecord10::SwitchGpuMode(device, worker, toGpu0) != 0) {
        // Not queued: the move is made here once the worker has run what came before.
        EpMtDrain(device);
        const UINT result = MigrateApp(device, toGpu0);
        device->QueuedModeSwitch.store(0, std::memory_order_release);
        return result;
    }
    device->ModeSwitchBatchId = UINT64(worker->OpenBatchId.load(std::memory_order_acquire));
    worker->FlushBatch();
    return 0;
}

const EntrySet10& EpMtDdi10::Set() {
    static const EntrySet10 set = BuildEntrySet10<EpMtFamily10>("EpMtDdi10");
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
