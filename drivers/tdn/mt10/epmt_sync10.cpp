/*
 * Blocks the calling thread until the EpMt worker finishes a batch or an upload-pool destination
 * is flushed, and records still-drawing errors.
 */
#include "mt10/epmt_sync10.h"

#include "core/mgpu_resource.h"

namespace tdn {

namespace {
constexpr UINT kFenceOpsUploadFenced = 1u << 6;
}

void EpMtWaitForModeSwitch(MgpuDevice10* device) {
    if (device->HasGpuMonitor()) EpMtWaitForBatch(device, INT64(device->ModeSwitchBatchId));
}

void EpMtWaitForBatch(MgpuDevice10* device, INT64 id) {
    MtWorkerThread* worker = device->EpMtQueue;
    // Ids of zero or less count as no batch; Waits counts only calls that reach the wait.
    if (!worker || id <= 0 || worker->IsBatchDone(id)) return;
    device->EpMtFigures.Waits.fetch_add(1, std::memory_order_relaxed);
    worker->WaitForBatch(id);
}

void EpMtSyncCopyDestination(MgpuDevice10* device, MgpuResource* destination) {
    if (!destination || destination->RenameMode != kRenameUploadPool) return;
    if (destination->FenceOps & kFenceOpsUploadFenced) return;
    // Drain first: queued commands may still use the pool this thread flushes next.
    EpMtDrain(device);
    destination->FlushUploadPool(device);
}

void EpMtReportStillDrawing(MgpuDevice10* device) { device->SetDdiError(DXGI_DDI_ERR_WASSTILLDRAWING); }

}  // namespace tdn
