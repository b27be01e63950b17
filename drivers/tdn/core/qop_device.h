// The device's handle on the cross-GPU service table.
//
// Each multi-GPU device owns one QopDevice: it creates the service table's per-device set at
// device initialisation and destroys it at teardown, and it is the only way the device core,
// the resources and the transfer engine call the table. Every operation has one of two forms:
// - synchronous: first wait until every GPU's worker has run what is queued (the drain, GPUs
//   in index order), then call the slot on the calling thread, so the call sees the GPU work
//   recorded so far; it must never run on a GPU worker;
// - queued: write the call as a command into one GPU's open batch (flushing first only when
//   the batch is full), so it runs on that GPU's worker in order with its other commands; the
//   batch is not flushed. Without a worker for that GPU the slot is called at once.
// Queued records are copied into the command: the caller's record need not outlive the call.
#pragma once

#include "adapter/qop_service_table.h"
#include "base/heap.h"
#include "mt/gpu_mt_replay9.h"

namespace tdn {

class MgpuDevice;

// Records the queued operations copy (the caller's record holds at least this many bytes).
constexpr SIZE_T kQopTransferRecordBytes = 248;  // QopTransferRecord, up to the u64 at +240
constexpr SIZE_T kQopTransferBoxBytes = 24;      // D3D10_DDI_BOX
constexpr SIZE_T kQopCallRecordBytes = 208;      // call form of a 240-byte command
constexpr SIZE_T kQopDeviceRecordBytes = 200;    // device form of a 240-byte command
constexpr SIZE_T kQopDeviceRecordBytes42 = 184;  // device form of a 224-byte command

// Whole command sizes (header, payload).
constexpr UINT kQopTransferCommandBytes = 336;
constexpr SIZE_T kQopSurfaceCopyRecordBytes = 224;  // slot 26's record
constexpr UINT kQopCallCommandBytes = 240;
constexpr UINT kQopDeviceCommandBytes = 240;
constexpr UINT kQopDeviceCommandBytes42 = 224;

// The record of slot 0 (QopInit).
constexpr SIZE_T kQopInitRecordBytes = 288;

class QopDevice : public HeapObject {
public:
    // Allocates and initialises: null without memory or when the table's QopInit fails.
    static QopDevice* Create(const UINT64* gpuHandles, UINT gpuCount, const QopServiceTable* table,
                             MgpuDevice* device, UINT excludedMask);

    virtual ~QopDevice() = default;

    // Slot 0: 1 success, 0 failure.
    UINT Init(const UINT64* gpuHandles, UINT gpuCount, const QopServiceTable* table, MgpuDevice* device,
              UINT excludedMask);
    // Slot 1 after the drain; deletes the object.
    void Destroy();

    // Synchronous operations: 1 when the slot failed (or is missing), else 0.
    UINT MapDdiResource(void* record);
    UINT MapGpuResource(void* record);
    void UnmapResource(QopHandleRecord* handleRecord);
    UINT CallSlot15(void* record);
    void CallSlot16(UINT64 value);
    UINT CreateEngine(void* record);
    UINT GetContextHandle(void* record);  // the handle comes back at record +16
    UINT CallSlot37(void* record);
    UINT CallSlot39(void* record);

    // Queued operations: 0 when queued; run at once (no worker) 1 when the slot failed.
    UINT QueueTransferResource(void* record);  // on the worker of the GPU at +68, boxes copied
    UINT QueueSlot17(void* record);            // on the worker of the GPU at +16
    void QueueSlot19(void* record, UINT mode); // mode 1 with a worker for the GPU at +8: queued
    // Mode 1: queued on the GPU's worker, the buffer (private heap) freed after the call;
    // otherwise at once, then the buffer freed. 0, or 1 when the call made at once failed.
    UINT QueueSlot29(QopHandleRecord* handle, void* buffer, UINT gpu, UINT mode);
    UINT QueueSlot42(void* record, UINT gpu, UINT mode);  // mode 0 with a worker: queued
    UINT QueueSlot43(void* record);            // on the worker of the GPU at +0
    // Slot 36 (a delay on a GPU's delay engine, call form): queued on gpu's worker when it has
    // one, else at once (then 1 when the slot failed).
    UINT QueueSlot36(void* record, UINT gpu);
    // Slot 30 with a 200-byte record: queued on gpu's worker when it has one, else at once (then
    // 1 when the slot failed).
    UINT QueueSlot30(void* record, UINT gpu);
    // The surface copy (224-byte record): queued on gpu's worker when it has one, else at once.
    void QueueSlot26(void* record, UINT gpu);

    // Every GPU's worker runs dry, in index order.
    void Drain();
    // A slot of the table, called at once with the device's handle: the slot's result, 3 when
    // the table lacks it.
    UINT Call(UINT slot, void* record);

    // Fields in order.
    const QopServiceTable* Table = nullptr;
    void* Handle = nullptr;
    MgpuDevice* Device = nullptr;
    UINT GpuMask = 0;
    UINT GpuValues[4] = {};

private:
    // The drain, then the slot: 1 when it failed or is missing, else 0.
    UINT CallDrained(UINT slot, void* record);
    // The worker that serves GPU gpu, or null (also for an index outside the device).
    MtWorkerThread* QueueOf(UINT gpu) const;
    // Writes a call-form command of `recordBytes` (+ `extraBytes` of boxes) on GPU gpu's
    // worker; the payload's record copy, or null (lock left) when there is no worker.
    BYTE* QueueCall(UINT gpu, UINT slot, const void* record, SIZE_T recordBytes, SIZE_T extraBytes);
    // Writes a device-form command; false (nothing written) without a worker.
    bool QueueDeviceForm(UINT gpu, UINT slot, const void* record, SIZE_T recordBytes, void* freeAfter);

    static void DeviceFormReplay(void* payload, MtCommand* command);
};

}  // namespace tdn
