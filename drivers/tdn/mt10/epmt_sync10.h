// How the EpMt entries meet the EpMt worker on the application thread: drain it, park it
// between two commands, wait for the last queued GPU-mode switch, settle an upload-pool copy
// destination, and report a still-drawing answer.
#pragma once

#include "d3d10/mgpu_device10.h"
#include "mt/mt_worker_thread.h"

namespace tdn {

class MgpuResource;

// Returns once the EpMt worker has run everything recorded so far, the open batch included.
inline void EpMtDrain(MgpuDevice10* device) {
    if (!device->EpMtQueue) return;
    device->EpMtFigures.Drains.fetch_add(1, std::memory_order_relaxed);
    device->EpMtQueue->WaitIdle();
}
// Parks the worker between two commands: the calling thread is then the only one doing
// multi-GPU work until EpMtResume. Commands already queued stay queued.
inline void EpMtStall(MgpuDevice10* device) {
    if (!device->EpMtQueue) return;
    device->EpMtFigures.Stalls.fetch_add(1, std::memory_order_relaxed);
    device->EpMtQueue->StallConsumer();
}
inline void EpMtResume(MgpuDevice10* device) {
    if (device->EpMtQueue) device->EpMtQueue->ResumeConsumer();
}
// With a GPU-availability monitor: returns once the worker has run the last queued switch.
void EpMtWaitForModeSwitch(MgpuDevice10* device);
// Waits for batch `id` unless the worker has run it already.
void EpMtWaitForBatch(MgpuDevice10* device, INT64 id);
// A copy destination fed from its upload pool (and not fenced by the policy) is made whole on
// its GPUs first: the worker drains, then the pool is flushed.
void EpMtSyncCopyDestination(MgpuDevice10* device, MgpuResource* destination);
// The still-drawing answer of an entry without a result.
void EpMtReportStillDrawing(MgpuDevice10* device);

}  // namespace tdn
