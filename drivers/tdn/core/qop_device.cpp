/*
 * Forwards operations to a table of service functions, each taking the handle that Init obtained
 * and a raw byte record. Synchronous operations first drain every GPU worker, so work queued
 * earlier has finished before the call. Queued operations copy the record into a command on one
 * GPU's worker and, when that cannot be done, make the call on the calling thread instead. A 0
 * from a queued operation therefore means either that it was queued or that the direct call
 * succeeded; a failure on the worker is not reported back.
 */
#include "core/qop_device.h"

#include "base/byte_fields.h"
#include "core/mgpu_device.h"

#include <cstring>

namespace tdn {

namespace {

// The payload of a device-form command: the QopDevice, the slot, a buffer to free after the
// call, then the record.
struct QopDevicePayload {
    QopDevice* Qop;
    UINT Slot;
    UINT Reserved;
    void* FreeAfter;
};
// The record starts right behind this header, at p + 1; 8 + 4 + 4 + 8 bytes keep it on an 8-byte
// boundary for the pointers it holds.
static_assert(sizeof(QopDevicePayload) == 24, "device form header");
static_assert(kQopDeviceCommandBytes == kMtCommandHeaderSize + sizeof(QopDevicePayload) + kQopDeviceRecordBytes + 0,
              "240-byte device-form command");
static_assert(kQopDeviceCommandBytes42 == kMtCommandHeaderSize + sizeof(QopDevicePayload) + kQopDeviceRecordBytes42,
              "224-byte device-form command");
static_assert(kQopCallCommandBytes == kMtCommandHeaderSize + sizeof(GpuMtCallPayload) + kQopCallRecordBytes,
              "240-byte call-form command");
static_assert(kQopTransferCommandBytes >=
                  kMtCommandHeaderSize + sizeof(GpuMtCallPayload) + kQopTransferRecordBytes + 2 * kQopTransferBoxBytes,
              "the transfer command holds the record and both boxes");

// Byte offsets in the transfer record: the GPU index, then the two box pointers that
// QueueTransferResource redirects.
constexpr size_t kTransferGpuOffset = 68;
constexpr size_t kTransferSourceBox = 16;
constexpr size_t kTransferDestBox = 40;

// Folds every status other than kQopOk into 1, so callers cannot tell an empty slot from a failed
// call.
UINT Failed(UINT r) { return r != kQopOk ? 1u : 0u; }

}  // namespace

QopDevice* QopDevice::Create(const UINT64* gpuHandles, UINT gpuCount, const QopServiceTable* table,
                             MgpuDevice* device, UINT excludedMask) {
    auto* qop = new QopDevice();
    if (!qop) return nullptr;
    if (qop->Init(gpuHandles, gpuCount, table, device, excludedMask) != 1) {
        qop->Destroy();
        return nullptr;
    }
    return qop;
}

// Answers 1 for success, unlike the operations below, where 0 is success. Up to four GPUs are
// accepted, and zero GPUs need no handle array.
UINT QopDevice::Init(const UINT64* gpuHandles, UINT gpuCount, const QopServiceTable* table, MgpuDevice* device,
                     UINT excludedMask) {
    Table = table;
    Device = device;
    if (!table || !table->Slots[kQopInit] || gpuCount > 4 || (gpuCount && !gpuHandles)) return 0;
    alignas(8) BYTE rec[kQopInitRecordBytes] = {};
    void** handles = nullptr;
    if (gpuCount) {
        handles = static_cast<void**>(PrivateHeapAlloc(gpuCount * sizeof(void*)));
        if (!handles) return 0;
        // The service takes an array of pointers, so the 64-bit handles are converted one by one.
        // The array has to live only until the init call returns.
        for (UINT g = 0; g < gpuCount; ++g) handles[g] = reinterpret_cast<void*>(static_cast<uintptr_t>(gpuHandles[g]));
    }
    Write32(rec, 64, gpuCount);
    WritePtr(rec, 72, handles);
    Write32(rec, 88, excludedMask);
    VendorDriverSet* drivers = device && device->Adapter ? device->Adapter->GetQopDriverSet() : nullptr;
    WritePtr(rec, 128, drivers);
    WritePtr(rec, 136, device ? device->GetRuntimeDeviceHandle() : nullptr);
    WritePtr(rec, 144, device ? device->GetRuntimeCallbacks() : nullptr);
    Drain();
    // The handle argument is null because the service creates the handle in this call and returns
    // it in the record.
    UINT r = table->Slots[kQopInit](nullptr, rec);
    PrivateHeapFree(handles);
    if (r != kQopOk) return 0;
    Handle = ReadPtr(rec, 80);
    UINT all = gpuCount ? (1u << gpuCount) - 1u : 0u;
    // GPUs can be added later only when all four of these slots are filled. With two GPUs and
    // excludedMask 0b10, GpuMask is then 0b01; without the slots it is 0b11, as no GPU could join
    // afterwards.
    bool joinsLater = table->Slots[kQopLoadDevice] && table->Slots[kQopUnloadDevice] &&
                      table->Slots[kQopMapGpuSync] && table->Slots[kQopUnmapGpuSync];
    GpuMask = joinsLater ? all & ~excludedMask : all;
    for (UINT g = 0; g < 4; ++g) {
        // The service wrote one 32-bit value per GPU from offset 92, so GPU 2's is at 100. Entries
        // outside GpuMask are not taken.
        if ((GpuMask >> g) & 1u) GpuValues[g] = Read32(rec, 92 + 4 * g);
    }
    return 1;
}

void QopDevice::Destroy() {
    if (Handle && Table && Table->Slots[kQopDestroy]) {
        // Queued commands carry this object or its Handle, so they must have run before either
        // goes away.
        Drain();
        Table->Slots[kQopDestroy](Handle, nullptr);
    }
    Handle = nullptr;
    delete this;
}

void QopDevice::Drain() {
    // Waits for the workers of all GPUs, not just one; without a device there is nothing to wait
    // for.
    if (Device) GpuMtWaitIdleAll(&Device->GpuMt);
}

// The common way into the table: an empty slot answers kQopNotSupported without a call. It does
// not drain, so callers that need earlier queued work finished must do that first.
UINT QopDevice::Call(UINT slot, void* record) {
    PFN_QOP_SERVICE fn = Table ? Table->Slots[slot] : nullptr;
    if (!fn) return kQopNotSupported;
    return fn(Handle, record);
}

// Null means that this GPU has no queue here, which the queueing functions take as the sign to
// refuse.
MtWorkerThread* QopDevice::QueueOf(UINT gpu) const {
    if (!Device || gpu >= kMtMaxGpus || gpu >= Device->GpuMt.GpuCount) return nullptr;
    return Device->GpuMt.GpuQueues[gpu];
}

// ---------------------------------------------------------------------------------------------
// Synchronous operations

UINT QopDevice::CallDrained(UINT slot, void* record) {
    Drain();
    return Failed(Call(slot, record));
}

UINT QopDevice::MapDdiResource(void* record) { return CallDrained(kQopMapDdiResource, record); }

UINT QopDevice::MapGpuResource(void* record) { return CallDrained(kQopMapGpuResource, record); }

// The service expects a record holding the pointer, not the pointer itself, hence the small
// wrapper. The status is dropped.
void QopDevice::UnmapResource(QopHandleRecord* handleRecord) {
    Drain();
    alignas(8) BYTE rec[16] = {};
    WritePtr(rec, 0, handleRecord);
    Call(kQopUnmapResource, rec);
}

UINT QopDevice::CallSlot15(void* record) { return CallDrained(15, record); }

void QopDevice::CallSlot16(UINT64 value) {
    Drain();
    alignas(8) BYTE rec[16] = {};
    Write64(rec, 0, value);
    Call(16, rec);
}

UINT QopDevice::CreateEngine(void* record) { return CallDrained(kQopCreateEngine, record); }

UINT QopDevice::GetContextHandle(void* record) { return CallDrained(kQopGetContextHandle, record); }

UINT QopDevice::CallSlot37(void* record) { return CallDrained(37, record); }

UINT QopDevice::CallSlot39(void* record) { return CallDrained(39, record); }

// ---------------------------------------------------------------------------------------------
// Queued operations

BYTE* QopDevice::QueueCall(UINT gpu, UINT slot, const void* record, SIZE_T recordBytes, SIZE_T extraBytes) {
    // Null means nothing was queued and no lock is held. Otherwise the caller may still edit the
    // returned copy and fill the extra bytes behind it, and must then call GpuMtLeaveLock exactly
    // once for this GPU.
    if (!QueueOf(gpu) || !Table || !Table->Slots[slot]) return nullptr;
    UINT64 size = sizeof(GpuMtCallPayload) + recordBytes + extraBytes;
    auto* call = static_cast<GpuMtCallPayload*>(GpuMtAllocCommand(&Device->GpuMt, gpu, &GpuMtReplay9::Call, size));
    if (!call) return nullptr;
    // Function and handle are fixed at queueing time, whereas the device form looks its slot up
    // when the worker runs it.
    call->Function = Table->Slots[slot];
    call->Handle = Handle;
    auto* copy = static_cast<BYTE*>(call->Arguments());
    std::memcpy(copy, record, recordBytes);
    return copy;
}

// On true, the command owns freeAfter and the replay frees it. On false, nothing was queued and
// the buffer still belongs to the caller. The lock is already left on return, unlike with
// QueueCall.
bool QopDevice::QueueDeviceForm(UINT gpu, UINT slot, const void* record, SIZE_T recordBytes, void* freeAfter) {
    if (!QueueOf(gpu)) return false;
    UINT64 size = sizeof(QopDevicePayload) + recordBytes;
    auto* p = static_cast<QopDevicePayload*>(GpuMtAllocCommand(&Device->GpuMt, gpu, &DeviceFormReplay, size));
    if (!p) return false;
    p->Qop = this;
    p->Slot = slot;
    p->Reserved = 0;
    p->FreeAfter = freeAfter;
    std::memcpy(p + 1, record, recordBytes);
    GpuMtLeaveLock(&Device->GpuMt, gpu);
    return true;
}

void QopDevice::DeviceFormReplay(void* payload, MtCommand*) {
    auto* p = static_cast<QopDevicePayload*>(payload);
    p->Qop->Call(p->Slot, p + 1);
    // Freed only after the call has returned, so the buffer outlives the service's use of it.
    PrivateHeapFree(p->FreeAfter);
}

UINT QopDevice::QueueTransferResource(void* record) {
    UINT gpu = Read32(record, kTransferGpuOffset);
    BYTE* copy = QueueCall(gpu, kQopTransferResource, record, kQopTransferRecordBytes, 2 * kQopTransferBoxBytes);
    // The direct call can use the caller's record unchanged, since its boxes are still alive
    // during the call.
    if (!copy) return Failed(Call(kQopTransferResource, record));
    // The boxes travel inside the command, behind the record.
    BYTE* boxes = copy + kQopTransferRecordBytes;
    const size_t offsets[] = {kTransferSourceBox, kTransferDestBox};
    for (size_t i = 0; i < 2; ++i) {
        const void* box = ReadPtr(record, offsets[i]);
        BYTE* place = boxes + i * kQopTransferBoxBytes;
        if (box) std::memcpy(place, box, kQopTransferBoxBytes);
        // The copied record still points at the caller's boxes, which may be gone when the worker
        // runs, so each pointer is turned to its copy in the command. A null box stays null.
        WritePtr(copy, offsets[i], box ? place : nullptr);
    }
    // Left only once both pointers are redirected, since the command is still being written until
    // then.
    GpuMtLeaveLock(&Device->GpuMt, gpu);
    return 0;
}

UINT QopDevice::QueueSlot17(void* record) {
    UINT gpu = Read32(record, 16);
    if (!QueueCall(gpu, 17, record, kQopCallRecordBytes, 0)) return Failed(Call(17, record));
    GpuMtLeaveLock(&Device->GpuMt, gpu);
    return 0;
}

void QopDevice::QueueSlot19(void* record, UINT mode) {
    UINT gpu = Read32(record, 8);
    // Only mode 1 queues. Any other mode, or a refused queueing, waits for all workers and calls
    // directly, which keeps the call behind work already queued.
    if (mode == 1 && QueueDeviceForm(gpu, 19, record, kQopDeviceRecordBytes, nullptr)) return;
    Drain();
    Call(19, record);
}

// Takes over the buffer on every path: the replay frees it when the call is queued, and this
// function frees it after a direct call. The caller must not use it afterwards.
UINT QopDevice::QueueSlot29(QopHandleRecord* handle, void* buffer, UINT gpu, UINT mode) {
    alignas(8) BYTE rec[kQopDeviceRecordBytes] = {};
    WritePtr(rec, 0, handle);
    if (mode == 1 && QueueDeviceForm(gpu, 29, rec, sizeof rec, buffer)) return 0;
    const UINT r = Failed(Call(29, rec));
    PrivateHeapFree(buffer);
    return r;
}

UINT QopDevice::QueueSlot42(void* record, UINT gpu, UINT mode) {
    // Here mode 0 is the queued one, the reverse of slots 19 and 29, and the record copied is the
    // shorter one of this slot.
    if (mode == 0 && QueueDeviceForm(gpu, 42, record, kQopDeviceRecordBytes42, nullptr)) return 0;
    return Failed(Call(42, record));
}

UINT QopDevice::QueueSlot30(void* record, UINT gpu) {
    if (QueueDeviceForm(gpu, 30, record, kQopDeviceRecordBytes, nullptr)) return 0;
    return Failed(Call(30, record));
}

// Copies a record of its own size, so the caller must supply kQopSurfaceCopyRecordBytes readable
// bytes. No status is returned on either path.
void QopDevice::QueueSlot26(void* record, UINT gpu) {
    if (QueueDeviceForm(gpu, 26, record, kQopSurfaceCopyRecordBytes, nullptr)) return;
    Call(26, record);
}

UINT QopDevice::QueueSlot36(void* record, UINT gpu) {
    if (!QueueCall(gpu, 36, record, kQopCallRecordBytes, 0)) return Failed(Call(36, record));
    GpuMtLeaveLock(&Device->GpuMt, gpu);
    return 0;
}

UINT QopDevice::QueueSlot43(void* record) {
    // This record names its GPU in its first four bytes, where slot 17 has it at 16 and slot 19 at
    // 8.
    UINT gpu = Read32(record, 0);
    if (!QueueCall(gpu, 43, record, kQopCallRecordBytes, 0)) return Failed(Call(43, record));
    GpuMtLeaveLock(&Device->GpuMt, gpu);
    return 0;
}

}  // namespace tdn
