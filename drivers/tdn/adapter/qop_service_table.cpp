#include "adapter/qop_service_table.h"

#include "base/byte_fields.h"
#include "adapter/probe.h"
#include "base/proc_address.h"
#include "adapter/vendor_drivers.h"

#include <cstring>

namespace tdn {
namespace {

// ---------------------------------------------------------------------------------------
// Record access by byte offset
// ---------------------------------------------------------------------------------------
void CopyBytes(void* dst, size_t dstOffset, const void* src, size_t srcOffset, size_t n) {
    std::memcpy(static_cast<BYTE*>(dst) + dstOffset, static_cast<const BYTE*>(src) + srcOffset, n);
}

// The zero-filled record handed to a driver slot.
struct DriverRecord {
    alignas(8) BYTE Bytes[kQopDriverRecordSize] = {};
    operator void*() { return Bytes; }
};

QopServiceSet* SetOf(void* handle) { return static_cast<QopServiceSet*>(handle); }

bool ValidGpu(const QopServiceSet* set, UINT g) { return g < set->GpuCount && g < 4; }

bool DriverHas(const QopServiceSet* set, UINT g, UINT slot) {
    return ValidGpu(set, g) && set->GpuTables[g].Slots[slot] != nullptr;
}

// Driver slot `slot` of GPU g: 2 for a GPU the set does not have, 3 for a slot the driver
// does not offer, else the driver's result.
UINT CallDriver(QopServiceSet* set, UINT g, UINT slot, void* record) {
    if (!ValidGpu(set, g)) return kQopBadArgument;
    PFN_QOP_SERVICE fn = set->GpuTables[g].Slots[slot];
    if (!fn) return kQopNotSupported;
    return fn(set->GpuDevices[g], record);
}

// A GPU of the maker (its chip family is known and not 0).
bool IsMakersGpu(const QopServiceSet* set, UINT g) { return set->Drivers && set->Drivers->Gpus[g].ChipFamily != 0; }

// The GPUs the set has, at most the four its arrays hold.
UINT GpusOf(const QopServiceSet* set) { return set->GpuCount < 4 ? set->GpuCount : 4; }

// The GPUs of a mask, refused when it names a GPU the set does not have.
bool MaskFits(const QopServiceSet* set, UINT mask) { return (mask >> GpusOf(set)) == 0; }

QopHandleRecord* NewHandleRecord(UINT gpu, UINT owner, UINT64 handle, UINT type) {
    auto* record = static_cast<QopHandleRecord*>(AllocAligned(sizeof(QopHandleRecord)));
    if (!record) return nullptr;
    record->Gpu = gpu;
    record->OwnerGpu = owner;
    record->Handle = handle;
    record->Type = type;
    return record;
}

// Driver slot `slot` of out's GPU makes the handle of a new record, answered at `handleOffset`
// of d. On failure the record is freed and the driver's result returned.
UINT MakeHandle(QopServiceSet* set, QopHandleRecord* out, UINT slot, DriverRecord& d, size_t handleOffset) {
    UINT r = CallDriver(set, out->Gpu, slot, d);
    if (r != kQopOk) {
        FreeAligned(out);
        return r;
    }
    out->Handle = Read64(d, handleOffset);
    return kQopOk;
}

// Driver slot `slot` of GPU g lets go of a record's handle (+0).
UINT ReleaseHandle(void* handle, const QopHandleRecord* record, UINT g, UINT slot) {
    DriverRecord d;
    Write64(d, 0, record->Handle);
    return CallDriver(SetOf(handle), g, slot, d);
}

// ---------------------------------------------------------------------------------------
// Synchronisation objects
// ---------------------------------------------------------------------------------------
// Lets the GPUs of a mask drop their driver objects of a record (driver slot 5).
void ReleaseSyncOnGpus(QopServiceSet* set, CrossGpuSyncRecord* sync, UINT mask) {
    for (UINT g = 0; g < 4; ++g) {
        if (!((mask >> g) & 1u) || !sync->GpuObjects[g]) continue;
        DriverRecord d;
        WritePtr(d, 0, sync->GpuObjects[g]);
        CallDriver(set, g, 5, d);
        sync->GpuObjects[g] = nullptr;
    }
}

void DestroyCrossGpuSync(QopServiceSet* set, CrossGpuSyncRecord* sync) {
    if (!sync) return;
    ReleaseSyncOnGpus(set, sync, 0xFu);
    if (sync->KernelHandle && !sync->Opened && set->DestroySyncCb) {
        D3DDDICB_DESTROYSYNCHRONIZATIONOBJECT args = {};
        args.hSyncObject = sync->KernelHandle;
        set->DestroySyncCb(set->RuntimeDevice, &args);
    }
    sync->KernelHandle = 0;
    FreeAligned(sync);
}

// Maps the kernel object of a record on GPU g (driver slot 2).
UINT OpenSyncOnGpu(QopServiceSet* set, CrossGpuSyncRecord* sync, UINT g) {
    DriverRecord d;
    Write32(d, 0, sync->KernelHandle);
    Write32(d, 16, sync->MadeBySync2);
    Write32(d, 20, sync->Kind);
    UINT r = CallDriver(set, g, 2, d);
    if (r == kQopOk) sync->GpuObjects[g] = ReadPtr(d, 8);
    return r;
}

// Makes a GPU's object from a value (driver slot 22).
UINT MakeValueSyncOnGpu(QopServiceSet* set, CrossGpuSyncRecord* sync, UINT g) {
    DriverRecord d;
    Write32(d, 0, sync->Kind);
    Write64(d, 8, sync->Value);
    UINT r = CallDriver(set, g, 22, d);
    if (r == kQopOk) sync->GpuObjects[g] = ReadPtr(d, 16);
    return r;
}

// Runs `attach` (OpenSyncOnGpu or MakeValueSyncOnGpu) on every GPU below 4 that `picked`
// names, in order. The first failure destroys the record and is returned; else the record is
// handed out at +8 of rec.
template <typename Picked>
UINT HandOutSync(QopServiceSet* set, CrossGpuSyncRecord* sync, void* rec,
                 UINT (*attach)(QopServiceSet*, CrossGpuSyncRecord*, UINT), Picked picked) {
    for (UINT g = 0; g < 4; ++g) {
        if (!picked(g)) continue;
        UINT r = attach(set, sync, g);
        if (r != kQopOk) {
            DestroyCrossGpuSync(set, sync);
            return r;
        }
    }
    WritePtr(rec, 8, sync);
    return kQopOk;
}

UINT CreateCrossGpuSync(QopServiceSet* set, void* rec) {
    WritePtr(rec, 8, nullptr);
    UINT maxCount = Read32(rec, 0);
    UINT initial = Read32(rec, 4);
    UINT kind = Read32(rec, 16);
    UINT excluded = Read32(rec, 20);
    UINT64 value = Read64(rec, 80);
    UINT64 initialFence = Read64(rec, 24);
    WritePtr(rec, 88, nullptr);
    if (kind < kQopSyncMutex || kind > kQopSyncMonitoredFence) return kQopBadArgument;
    auto* sync = static_cast<CrossGpuSyncRecord*>(AllocAligned(sizeof(CrossGpuSyncRecord)));
    if (!sync) return kQopNoMemory;
    sync->Kind = kind;
    sync->Opened = 0;
    UINT count = GpusOf(set);

    if (kind == kQopSyncValue) {
        sync->Value = value;
        return HandOutSync(set, sync, rec, &MakeValueSyncOnGpu, [&](UINT g) {
            return g < count && !((excluded >> g) & 1u) && IsMakersGpu(set, g);
        });
    }

    D3DDDICB_CREATESYNCHRONIZATIONOBJECT first = {};
    D3DDDICB_CREATESYNCHRONIZATIONOBJECT2 second = {};
    switch (kind) {
    case kQopSyncMutex:
        first.Info.Type = second.Info.Type = D3DDDI_SYNCHRONIZATION_MUTEX;
        first.Info.SynchronizationMutex.InitialState = second.Info.SynchronizationMutex.InitialState =
            initial ? TRUE : FALSE;
        break;
    case kQopSyncSemaphore:
        first.Info.Type = second.Info.Type = D3DDDI_SEMAPHORE;
        first.Info.Semaphore.MaxCount = second.Info.Semaphore.MaxCount = maxCount;
        first.Info.Semaphore.InitialCount = second.Info.Semaphore.InitialCount = initial ? maxCount : 0;
        break;
    case kQopSyncCpuNotification:
        second.Info.Type = D3DDDI_CPU_NOTIFICATION;
        second.Info.CPUNotification.Event = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
        break;
    case kQopSyncFence:
        second.Info.Type = D3DDDI_FENCE;
        second.Info.Fence.FenceValue = initialFence;
        break;
    default:
        second.Info.Type = D3DDDI_MONITORED_FENCE;
        second.Info.MonitoredFence.InitialFenceValue = initialFence;
        break;
    }
    if (set->CreateSync2Cb) {
        if (SUCCEEDED(set->CreateSync2Cb(set->RuntimeDevice, &second))) {
            sync->KernelHandle = second.hSyncObject;
            sync->MadeBySync2 = 1;
            if (kind == kQopSyncMonitoredFence)
                sync->FenceValue = static_cast<const UINT64*>(second.Info.MonitoredFence.FenceValueCPUVirtualAddress);
        }
    } else if ((kind == kQopSyncMutex || kind == kQopSyncSemaphore) && set->CreateSyncCb) {
        if (SUCCEEDED(set->CreateSyncCb(set->RuntimeDevice, &first))) sync->KernelHandle = first.hSyncObject;
    }
    if (!sync->KernelHandle) {
        FreeAligned(sync);
        return kQopNotSupported;
    }
    const UINT64* fence = sync->FenceValue;
    UINT r = HandOutSync(set, sync, rec, &OpenSyncOnGpu, [&](UINT g) {
        return g < count && !((excluded >> g) & 1u) && DriverHas(set, g, 2);
    });
    if (r == kQopOk) WritePtr(rec, 88, const_cast<UINT64*>(fence));
    return r;
}

// ---------------------------------------------------------------------------------------
// The slots
// ---------------------------------------------------------------------------------------
UINT APIENTRY SlotInit(void*, void* rec) { return rec ? QopServiceSet::Init(rec) : kQopBadArgument; }

UINT APIENTRY SlotDestroy(void* handle, void*) {
    delete SetOf(handle);
    return kQopOk;
}

UINT APIENTRY SlotCreateSync(void* handle, void* rec) {
    if (!handle || !rec) return kQopBadArgument;
    return CreateCrossGpuSync(SetOf(handle), rec);
}

UINT APIENTRY SlotDestroySync(void* handle, void* rec) {
    if (!handle || !rec) return kQopOk;
    DestroyCrossGpuSync(SetOf(handle), ReadPtr<CrossGpuSyncRecord>(rec, 0));
    return kQopOk;
}

UINT SyncWaitOrSignal(void* handle, void* rec, UINT driverSlot) {
    if (!handle || !rec) return kQopBadArgument;
    QopServiceSet* set = SetOf(handle);
    UINT g = Read32(rec, 0);
    auto* sync = ReadPtr<CrossGpuSyncRecord>(rec, 8);
    if (!sync || !ValidGpu(set, g)) return kQopBadArgument;
    DriverRecord d;
    WritePtr(d, 0, sync->GpuObjects[g]);
    Write32(d, 8, Read32(rec, 4));
    Write64(d, 16, Read64(rec, 16));
    return CallDriver(set, g, driverSlot, d);
}

UINT APIENTRY SlotSyncWait(void* handle, void* rec) { return SyncWaitOrSignal(handle, rec, 3); }
UINT APIENTRY SlotSyncSignal(void* handle, void* rec) { return SyncWaitOrSignal(handle, rec, 4); }

UINT APIENTRY SlotCreateSharedGpuResource(void* handle, void* rec) {
    if (!handle || !rec) return kQopBadArgument;
    QopServiceSet* set = SetOf(handle);
    WritePtr(rec, 88, nullptr);
    UINT g = Read32(rec, 0);
    if (!ValidGpu(set, g)) return kQopBadArgument;
    QopHandleRecord* out = NewHandleRecord(g, g, 0, kQopHandleCreated);
    if (!out) return kQopNoMemory;
    DriverRecord d;
    CopyBytes(d, 0, rec, 4, 80);
    UINT r = MakeHandle(set, out, 6, d, 80);
    if (r != kQopOk) return r;
    WritePtr(rec, 88, out);
    return kQopOk;
}

UINT APIENTRY SlotMapDdiResource(void* handle, void* rec) {
    if (!handle || !rec) return kQopBadArgument;
    QopServiceSet* set = SetOf(handle);
    UINT target = Read32(rec, 0);
    auto* source = ReadPtr<QopHandleRecord>(rec, 8);
    if (!source || !ValidGpu(set, target)) return kQopBadArgument;
    QopHandleRecord* out = NewHandleRecord(target, source->OwnerGpu, 0, kQopHandleMapped);
    if (!out) return kQopNoMemory;
    DriverRecord d;
    Write64(d, 24, source->Handle);
    UINT r = MakeHandle(set, out, 8, d, 24);
    if (r != kQopOk) return r;
    WritePtr(rec, 8, out);
    return kQopOk;
}

UINT APIENTRY SlotMapGpuResource(void* handle, void* rec) {
    if (!handle || !rec) return kQopBadArgument;
    QopServiceSet* set = SetOf(handle);
    UINT g = Read32(rec, 0);
    if (!ValidGpu(set, g)) return kQopBadArgument;
    QopHandleRecord* out = NewHandleRecord(g, g, Read64(rec, 8), kQopHandleWrapped);
    if (!out) return kQopNoMemory;
    WritePtr(rec, 16, out);
    return kQopOk;
}

UINT APIENTRY SlotDestroyResource(void* handle, void* rec) {
    if (!handle || !rec) return kQopOk;
    auto* record = ReadPtr<QopHandleRecord>(rec, 0);
    if (!record || record->Type != kQopHandleCreated) return kQopOk;
    ReleaseHandle(handle, record, record->Gpu, 9);
    FreeAligned(record);
    return kQopOk;
}

UINT APIENTRY SlotUnmapResource(void* handle, void* rec) {
    if (!handle || !rec) return kQopOk;
    auto* record = ReadPtr<QopHandleRecord>(rec, 0);
    if (!record) return kQopOk;
    if (record->Type == kQopHandleMapped) ReleaseHandle(handle, record, record->Gpu, 10);
    if (record->Type == kQopHandleMapped || record->Type == kQopHandleWrapped) FreeAligned(record);
    return kQopOk;
}

UINT APIENTRY SlotTransferResource(void* handle, void* rec) {
    if (!handle || !rec) return kQopBadArgument;
    auto* source = ReadPtr<QopHandleRecord>(rec, 0);
    auto* dest = ReadPtr<QopHandleRecord>(rec, 24);
    if (!source || !dest) return kQopBadArgument;
    UINT flags = Read32(rec, 56);
    DriverRecord d;
    Write64(d, 0, source->Handle);
    Write32(d, 8, Read32(rec, 8));
    WritePtr(d, 16, ReadPtr(rec, 16));
    Write32(d, 24, dest->OwnerGpu);
    Write64(d, 32, dest->Handle);
    Write32(d, 40, Read32(rec, 32));
    WritePtr(d, 48, ReadPtr(rec, 40));
    Write32(d, 64, flags & 0xFu);
    Write32(d, 72, Read32(rec, 64));
    // The staging layout, when the caller asked for it.
    Write64(d, 80, Read64(rec, 72));
    Write32(d, 88, Read32(rec, 80));
    if (flags & 1u) {
        Write32(d, 68, Read32(rec, 60));
        if (const void* block = ReadPtr(rec, 120)) Write64(d, 128, Read64(block, 8));
    }
    return CallDriver(SetOf(handle), source->Gpu, 11, d);
}

UINT APIENTRY SlotNotSupported(void*, void*) { return kQopNotSupported; }
UINT APIENTRY SlotNothing(void*, void*) { return kQopOk; }

UINT APIENTRY Slot18(void* handle, void* rec) {
    if (!handle || !rec) return kQopBadArgument;
    UINT64 resource = Read64(rec, 8);
    if (!resource) return kQopBadArgument;
    DriverRecord d;
    Write64(d, 0, resource);
    CopyBytes(d, 8, rec, 16, 16);
    Write64(d, 96, Read64(rec, 104));
    Write64(d, 104, Read64(rec, 112));
    UINT r = CallDriver(SetOf(handle), Read32(rec, 0), 16, d);
    if (r == kQopOk) Write64(rec, 32, Read64(d, 24));
    return r;
}

UINT APIENTRY Slot19(void* handle, void* rec) {
    if (!handle || !rec) return kQopBadArgument;
    QopServiceSet* set = SetOf(handle);
    UINT g = Read32(rec, 8);
    if (!DriverHas(set, g, 10)) return kQopOk;
    DriverRecord d;
    Write64(d, 0, Read64(rec, 0));
    return CallDriver(set, g, 10, d);
}

UINT EngineSlot(void* handle, void* rec, UINT driverSlot) {
    if (!handle || !rec) return kQopBadArgument;
    DriverRecord d;
    Write32(d, 0, Read32(rec, 4));
    return CallDriver(SetOf(handle), Read32(rec, 0), driverSlot, d);
}

UINT APIENTRY SlotCreateEngine(void* handle, void* rec) { return EngineSlot(handle, rec, 17); }
UINT APIENTRY SlotDestroyEngine(void* handle, void* rec) { return EngineSlot(handle, rec, 18); }

// Driver slot `driverSlot` of the record's owner GPU with {+0 handle, +8 value}.
UINT OwnerValueSlot(void* handle, const QopHandleRecord* record, UINT64 value, UINT driverSlot) {
    if (!handle || !record) return kQopBadArgument;
    DriverRecord d;
    Write64(d, 0, record->Handle);
    Write64(d, 8, value);
    return CallDriver(SetOf(handle), record->OwnerGpu, driverSlot, d);
}

UINT APIENTRY Slot23(void* handle, void* rec) {
    if (!rec) return kQopBadArgument;
    return OwnerValueSlot(handle, ReadPtr<QopHandleRecord>(rec, 0), Read64(rec, 8), 20);
}

UINT APIENTRY SlotOpenSync(void* handle, void* rec) {
    if (!handle || !rec) return kQopBadArgument;
    QopServiceSet* set = SetOf(handle);
    WritePtr(rec, 8, nullptr);
    UINT mask = Read32(rec, 0);
    if (!MaskFits(set, mask)) return kQopBadArgument;
    auto* sync = static_cast<CrossGpuSyncRecord*>(AllocAligned(sizeof(CrossGpuSyncRecord)));
    if (!sync) return kQopNoMemory;
    sync->KernelHandle = Read32(rec, 4);
    sync->MadeBySync2 = Read32(rec, 16);
    sync->Kind = Read32(rec, 20);
    sync->Opened = 1;
    return HandOutSync(set, sync, rec, &OpenSyncOnGpu, [&](UINT g) { return ((mask >> g) & 1u) != 0; });
}

UINT APIENTRY Slot25(void* handle, void* rec) {
    if (!rec) return kQopBadArgument;
    return OwnerValueSlot(handle, ReadPtr<QopHandleRecord>(rec, 8), Read64(rec, 16), 21);
}

UINT APIENTRY Slot26(void* handle, void* rec) {
    if (!handle || !rec) return kQopBadArgument;
    auto* record = ReadPtr<QopHandleRecord>(rec, 8);
    if (!record) return kQopBadArgument;
    DriverRecord d;
    Write64(d, 0, record->Handle);
    Write32(d, 8, Read32(rec, 16));
    Write32(d, 12, Read32(rec, 20));
    Write32(d, 16, Read32(rec, 24));
    return CallDriver(SetOf(handle), Read32(rec, 0), 23, d);
}

UINT APIENTRY Slot28(void* handle, void* rec) {
    if (!handle || !rec) return kQopBadArgument;
    QopServiceSet* set = SetOf(handle);
    WritePtr(rec, 88, nullptr);
    UINT g = Read32(rec, 0);
    if (!ValidGpu(set, g)) return kQopBadArgument;
    QopHandleRecord* out = NewHandleRecord(g, g, 0, kQopHandleSlot28);
    if (!out) return kQopNoMemory;
    // The driver sees the caller's fields at their own offsets and answers its handle at +88
    // and its outputs at +120 (64 bytes) and +184.
    DriverRecord d;
    CopyBytes(d, 0, rec, 0, 88);
    CopyBytes(d, 96, rec, 96, 24);
    UINT r = MakeHandle(set, out, 25, d, 88);
    if (r != kQopOk) return r;
    CopyBytes(rec, 120, d, 120, 64);
    CopyBytes(rec, 184, d, 184, 8);
    WritePtr(rec, 88, out);
    return kQopOk;
}

UINT APIENTRY Slot29(void* handle, void* rec) {
    if (!handle || !rec) return kQopOk;
    auto* record = ReadPtr<QopHandleRecord>(rec, 0);
    if (!record || record->Type != kQopHandleSlot28) return kQopOk;
    // The record goes either way; a release the driver refused is told, since the resource
    // then still lives in the driver's device.
    const UINT r = ReleaseHandle(handle, record, record->OwnerGpu, 26);
    FreeAligned(record);
    return r;
}

UINT APIENTRY Slot30(void* handle, void* rec) {
    if (!handle || !rec) return kQopBadArgument;
    return CallDriver(SetOf(handle), Read32(rec, 0), 27, rec);
}

UINT APIENTRY SlotLoadDevice(void* handle, void* rec) {
    if (!handle || !rec) return kQopBadArgument;
    QopServiceSet* set = SetOf(handle);
    UINT mask = Read32(rec, 0);
    void* const* handles = ReadPtr<void* const>(rec, 8);
    if (!MaskFits(set, mask)) return kQopBadArgument;
    for (UINT g = 0; g < 4; ++g) {
        if (!((mask >> g) & 1u)) continue;
        if (!handles || !handles[g]) return kQopBadArgument;
        set->GpuDevices[g] = handles[g];
        UINT r = InitGpuQopServices(set, g);
        if (r != kQopOk) return r;
    }
    return kQopOk;
}

UINT APIENTRY SlotUnloadDevice(void* handle, void* rec) {
    if (!handle || !rec) return kQopBadArgument;
    QopServiceSet* set = SetOf(handle);
    UINT mask = Read32(rec, 0);
    for (UINT g = 0; g < 4; ++g) {
        if (!((mask >> g) & 1u)) continue;
        set->GpuDevices[g] = nullptr;
        set->GpuTables[g] = QopGpuServiceTable{};
    }
    return kQopOk;
}

UINT APIENTRY SlotMapGpuSync(void* handle, void* rec) {
    if (!handle || !rec) return kQopBadArgument;
    QopServiceSet* set = SetOf(handle);
    auto* sync = ReadPtr<CrossGpuSyncRecord>(rec, 0);
    UINT mask = Read32(rec, 8);
    if (!sync || !MaskFits(set, mask)) return kQopBadArgument;
    // A GPU that already holds its object would lose the driver's object to the new one: the
    // whole request is refused before any driver is asked.
    for (UINT g = 0; g < 4; ++g) {
        if (((mask >> g) & 1u) && sync->GpuObjects[g]) return kQopBadArgument;
    }
    // The record's kind says how its GPU objects are made: kind 4 from the value (which may be
    // 0), every other kind from the kernel object.
    auto attach = sync->Kind == kQopSyncValue ? &MakeValueSyncOnGpu : &OpenSyncOnGpu;
    for (UINT g = 0; g < 4; ++g) {
        if (!((mask >> g) & 1u)) continue;
        UINT r = attach(set, sync, g);
        if (r != kQopOk) return r;
    }
    return kQopOk;
}

UINT APIENTRY SlotUnmapGpuSync(void* handle, void* rec) {
    if (!handle || !rec) return kQopBadArgument;
    QopServiceSet* set = SetOf(handle);
    auto* sync = ReadPtr<CrossGpuSyncRecord>(rec, 0);
    UINT mask = Read32(rec, 8);
    if (!sync) return kQopBadArgument;
    ReleaseSyncOnGpus(set, sync, mask);
    return kQopOk;
}

UINT APIENTRY Slot35(void* handle, void* rec) {
    if (!handle || !rec) return kQopBadArgument;
    DriverRecord d;
    Write32(d, 0, Read32(rec, 0));
    Write32(d, 4, Read32(rec, 4));
    Write32(d, 8, Read32(rec, 8) & 1u);
    return CallDriver(SetOf(handle), 0, 1, d);
}

UINT APIENTRY Slot36(void* handle, void* rec) {
    if (!handle || !rec) return kQopBadArgument;
    DriverRecord d;
    Write32(d, 0, Read32(rec, 4));
    Write32(d, 4, Read32(rec, 8) & 1u);
    return CallDriver(SetOf(handle), Read32(rec, 0), 28, d);
}

UINT APIENTRY Slot37(void* handle, void* rec) {
    if (!handle || !rec) return kQopBadArgument;
    DriverRecord d;
    static const size_t kWords[] = {0, 4, 8, 12, 20, 24};
    for (size_t offset : kWords) Write32(d, offset, Read32(rec, offset));
    Write32(d, 28, Read32(rec, 28) & 0xFu);
    Write32(d, 96, Read32(rec, 96));
    Write64(d, 160, Read64(rec, 168));
    UINT r = CallDriver(SetOf(handle), Read32(rec, 96), 29, d);
    if (r == kQopOk) {
        Write32(rec, 16, (Read32(rec, 16) & ~0x1Fu) | (Read32(d, 16) & 0x1Fu));
        CopyBytes(rec, 32, d, 32, 64);
    }
    return r;
}

UINT APIENTRY Slot39(void* handle, void* rec) {
    if (!handle || !rec) return kQopBadArgument;
    DriverRecord d;
    CopyBytes(d, 0, rec, 8, 40);
    UINT r = CallDriver(SetOf(handle), Read32(rec, 0), 7, d);
    if (r == kQopOk) {
        Write64(rec, 16, Read64(d, 8));
        Write64(rec, 32, Read64(d, 24));
    }
    return r;
}

UINT APIENTRY Slot40(void* handle, void* rec) {
    if (!handle || !rec) return kQopBadArgument;
    DriverRecord d;
    UINT r = CallDriver(SetOf(handle), Read32(rec, 0), 31, d);
    if (r == kQopOk) {
        Write32(rec, 4, Read32(d, 0));
        Write32(rec, 8, Read32(d, 4));
    }
    return r;
}

UINT APIENTRY SlotGetResourceLayout(void* handle, void* rec) {
    if (!handle || !rec) return kQopBadArgument;
    auto* record = ReadPtr<QopHandleRecord>(rec, 0);
    if (!record) return kQopBadArgument;
    DriverRecord d;
    Write64(d, 0, record->Handle);
    Write32(d, 128, Read32(rec, 128));
    Write32(d, 132, Read32(rec, 132) & 1u);
    Write32(d, 140, Read32(rec, 140));
    UINT r = CallDriver(SetOf(handle), record->Gpu, 32, d);
    // The layout comes back where the callers read it: the size at +8, the pitch at +136.
    if (r == kQopOk) {
        Write64(rec, 8, Read64(d, 8));
        Write32(rec, 136, Read32(d, 136));
    }
    return r;
}

UINT APIENTRY Slot42(void* handle, void* rec) {
    if (!handle || !rec) return kQopBadArgument;
    auto* record = ReadPtr<QopHandleRecord>(rec, 0);
    if (!record) return kQopBadArgument;
    DriverRecord d;
    Write64(d, 0, record->Handle);
    Write32(d, 128, Read32(rec, 128));
    Write32(d, 132, Read32(rec, 132) & 1u);
    return CallDriver(SetOf(handle), record->OwnerGpu, 33, d);
}

UINT APIENTRY Slot43(void* handle, void* rec) {
    if (!handle || !rec) return kQopBadArgument;
    DriverRecord d;
    Write32(d, 0, Read32(rec, 4) & 3u);
    Write32(d, 4, Read32(rec, 8));
    Write64(d, 72, Read64(rec, 72));
    return CallDriver(SetOf(handle), Read32(rec, 0), 34, d);
}

UINT APIENTRY Slot45(void* handle, void* rec) {
    if (!handle || !rec) return kQopBadArgument;
    constexpr UINT kMaxPairs = 16;
    UINT pairs = Read32(rec, 12);
    if (pairs > kMaxPairs) return kQopBadArgument;
    DriverRecord d;
    Write32(d, 4, Read32(rec, 4));
    Write32(d, 8, Read32(rec, 8));
    Write32(d, 12, pairs);
    CopyBytes(d, 64, rec, 64, SIZE_T(pairs) * 16);
    return CallDriver(SetOf(handle), Read32(rec, 0), 36, d);
}

}  // namespace

UINT QopServiceSet::Init(void* rec) {
    WritePtr(rec, 80, nullptr);
    UINT count = Read32(rec, 64);
    void* const* handles = ReadPtr<void* const>(rec, 72);
    UINT excluded = Read32(rec, 88);
    if (count > 4 || (count && !handles)) return kQopBadArgument;
    auto* set = new QopServiceSet();
    if (!set) return kQopNotSupported;
    set->Drivers = ReadPtr<VendorDriverSet>(rec, 128);
    set->GpuCount = count;
    set->RuntimeDevice = ReadPtr(rec, 136);
    if (const auto* callbacks = ReadPtr<const D3DDDI_DEVICECALLBACKS>(rec, 144)) {
        set->CreateSyncCb = callbacks->pfnCreateSynchronizationObjectCb;
        set->DestroySyncCb = callbacks->pfnDestroySynchronizationObjectCb;
        set->CreateSync2Cb = callbacks->pfnCreateSynchronizationObject2Cb;
    }
    for (UINT g = 0; g < count; ++g) {
        set->GpuDevices[g] = handles[g];
        // Another maker's GPUs and the excluded ones get their table later, if at all.
        if ((excluded >> g) & 1u) continue;
        if (!IsMakersGpu(set, g)) continue;
        if (InitGpuQopServices(set, g) != kQopOk) {
            delete set;
            return kQopNotSupported;
        }
    }
    WritePtr(rec, 80, set);
    return kQopOk;
}

UINT InitGpuQopServices(QopServiceSet* set, UINT g) {
    if (!set || g >= 4 || !set->Drivers) return kQopNotSupported;
    auto init = GetProcAddressAs<PFN_QDX_INIT_QOP_SERVICES>(set->Drivers->Gpus[g].Module, "QdxInitQopServices");
    if (!init) return kQopNotSupported;
    alignas(8) BYTE record[kQopInitRecordSize] = {};
    Write32(record, 0, kQopInterfaceVersion);
    WritePtr(record, kQopInitTableOffset, &set->GpuTables[g]);
    return init(nullptr, record);
}

void FillQopServiceTable(QopServiceTable* table) {
    if (!table) return;
    *table = QopServiceTable{};
    PFN_QOP_SERVICE* s = table->Slots;
    s[0] = &SlotInit;
    s[1] = &SlotDestroy;
    s[4] = &SlotCreateSync;
    s[5] = &SlotDestroySync;
    s[6] = &SlotSyncWait;
    s[7] = &SlotSyncSignal;
    s[8] = &SlotCreateSharedGpuResource;
    s[9] = &SlotMapDdiResource;
    s[10] = &SlotMapGpuResource;
    s[11] = &SlotDestroyResource;
    s[12] = &SlotUnmapResource;
    s[13] = &SlotTransferResource;
    s[14] = &SlotNotSupported;
    s[15] = &SlotNothing;
    s[16] = &SlotNothing;
    s[17] = &SlotNothing;
    s[18] = &Slot18;
    s[19] = &Slot19;
    s[20] = &SlotCreateEngine;
    s[21] = &SlotDestroyEngine;
    s[22] = &SlotNotSupported;
    s[23] = &Slot23;
    s[24] = &SlotOpenSync;
    s[25] = &Slot25;
    s[26] = &Slot26;
    s[28] = &Slot28;
    s[29] = &Slot29;
    s[30] = &Slot30;
    s[31] = &SlotLoadDevice;
    s[32] = &SlotUnloadDevice;
    s[33] = &SlotMapGpuSync;
    s[34] = &SlotUnmapGpuSync;
    s[35] = &Slot35;
    s[36] = &Slot36;
    s[37] = &Slot37;
    s[38] = &SlotNotSupported;
    s[39] = &Slot39;
    s[40] = &Slot40;
    s[41] = &SlotGetResourceLayout;
    s[42] = &Slot42;
    s[43] = &Slot43;
    s[44] = &SlotNotSupported;
    s[45] = &Slot45;
    s[62] = &SlotNotSupported;
    s[63] = &SlotNotSupported;
}

void FixupQopAdapterLinks(AdapterInfo* info, const KmdTopology* topology) {
    if (!info) return;
    UINT topologyWord = topology ? topology->TopologyMode : 0;
    if (info->LinkKind == 0 && topologyWord != 1) {
        GpuInfo& gpu0 = info->Gpus[0];
        GpuInfo& gpu1 = info->Gpus[1];
        UINT f0 = gpu0.ChipFamily;
        UINT f1 = gpu1.ChipFamily;
        auto older = [](UINT f) { return f == 71 || f == 72; };
        auto revisionFits = [](UINT r) { return r <= 20 || (r >= 61 && r <= 80); };
        if (older(f0) && f1 == 75 && revisionFits(gpu0.ChipRevision)) {
            info->LinkKind = 2;
        } else if (f0 == 75 && older(f1) && revisionFits(gpu1.ChipRevision)) {
            info->LinkKind = 2;
        } else if (f0 != f1) {
            info->LinkKind = 4;
        } else {
            info->LinkKind = 1;
        }
        gpu0.GpuWord = 1;
        gpu1.GpuWord = 1;
    }
    if (!(info->Flags & kInfoFlagHighPerfValid)) info->HighPerfGpu = 1;
    if (!(info->Flags & kInfoFlagLowPowerValid)) info->LowPowerGpu = 0;
}

}  // namespace tdn
