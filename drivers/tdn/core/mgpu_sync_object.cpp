/*
 * Creates, maps, waits on, signals and destroys synchronization objects that order work between
 * the GPUs of one device. Each GPU is served by one of three routes: the service table for GPUs in
 * QopGpus, else kernel thunks, else runtime callbacks. Wait and Signal normally queue a command
 * for the GPU and return at once; its replay runs WaitNow or SignalNow, which the callers run
 * themselves when nothing can be queued. Optional CPU gates hold a replayed wait back until the
 * matching signal has been issued. Queued commands carry a raw object pointer, so the queues must
 * be drained before an object goes away.
 */
#include "core/mgpu_sync_object.h"

#include "base/byte_fields.h"
#include "base/kmt_adapter.h"
#include "core/mgpu_device.h"
#include "core/qop_device.h"

#include <atomic>
#include <cstring>

namespace tdn {

namespace {

// Atomic because the limit may be changed while other threads read it. Relaxed order is enough,
// since no other data is published through it.
std::atomic<DWORD> g_waitLimitMs{kCrossGpuWaitLimitMs};

// FlushOnGpu's mode for work that must reach the kernel before a wait or signal.
constexpr UINT kFlushForSync = 5;

// The range test comes first because shifting a 32-bit value by 32 or more is undefined.
bool HasBit(UINT mask, UINT gpu) { return gpu < 32 && ((mask >> gpu) & 1u) != 0; }

// A bounded wait on a CPU object: true when it was signalled.
bool WaitCpuObject(HANDLE handle) { return WaitForSingleObject(handle, CrossGpuWaitLimitMs()) == WAIT_OBJECT_0; }

// Takes ownership of the handle: it ends up in the holder or is closed here. A null handle gives a
// null holder, so a failed CreateEvent or CreateSemaphore shows up in Init as a missing gate.
MgpuCpuObject* NewCpuObject(HANDLE handle) {
    if (!handle) return nullptr;
    auto* holder = new MgpuCpuObject();
    if (!holder) {
        CloseHandle(handle);
        return nullptr;
    }
    holder->Handle = handle;
    return holder;
}

// Takes the pointer by reference and nulls it, so a second call for the same member does nothing.
void CloseCpuObject(MgpuCpuObject*& holder) {
    if (!holder) return;
    if (holder->Handle) CloseHandle(holder->Handle);
    delete holder;
    holder = nullptr;
}

// The CPU-visible value of a monitored fence, which the kernel driver changes at any time.
UINT64 ReadFenceValue(const UINT64* value) {
    // The atomic load makes the compiler really read the memory each time. The const_cast is there
    // for atomic_ref, which wants a non-const type; nothing is written.
    return std::atomic_ref<UINT64>(*const_cast<UINT64*>(value)).load(std::memory_order_acquire);
}

// One object through a kernel wait or signal thunk: 0, or 1 without the thunk or on failure.
template <typename Args, typename Thunk>
UINT KernelOneObject(Thunk thunk, D3DKMT_HANDLE context, D3DKMT_HANDLE object, UINT64 value) {
    if (!thunk) return 1;
    // The wait and signal argument structs name these fields alike, so one body serves both.
    // Zeroing first leaves the fields not set here at 0.
    Args args = {};
    args.hContext = context;
    args.ObjectCount = 1;
    args.ObjectHandleArray[0] = object;
    args.Fence.FenceValue = value;
    return thunk(&args) == STATUS_SUCCESS ? 0 : 1;
}

// Null when the device, its adapter or the kernel adapter is absent, so callers test the result
// before using a thunk.
KmtAdapter* KmtOf(MgpuDevice* device) { return device && device->Adapter ? device->Adapter->Kmt : nullptr; }

}  // namespace

DWORD CrossGpuWaitLimitMs() { return g_waitLimitMs.load(std::memory_order_relaxed); }
void SetCrossGpuWaitLimitMs(DWORD ms) { g_waitLimitMs.store(ms, std::memory_order_relaxed); }

// ---------------------------------------------------------------------------------------------
// Creation

MgpuSyncObject* MgpuSyncObject::Create(MgpuDevice* device, const SyncObjectDesc* desc) {
    if (!device || !desc) return nullptr;
    auto* object = new MgpuSyncObject();
    if (!object) return nullptr;
    object->Device = device;
    // Init can fail halfway. Destroy tests each member before releasing it, so it also cleans up a
    // partly built object.
    if (Init(object, desc) != 1) {
        Destroy(object);
        return nullptr;
    }
    return object;
}

// The table knows the counting type under its own semaphore number; the other types are passed
// with the number they have here.
UINT MgpuSyncObject::QopKind() const { return Type == kSyncCounting ? UINT(kQopSyncSemaphore) : Type; }

bool MgpuSyncObject::UsesKernelContexts(UINT gpu) const { return HasBit(Device->ContextSyncGpuMask, gpu); }

void MgpuSyncObject::DrainAll() { GpuMtWaitIdleAll(&Device->GpuMt); }

// Returns 1 for success and 0 for failure, the reverse of Wait, Signal and MapOnGpu, where 0 is
// success. The type check relies on the valid types lying between kSyncMutex and kSyncCounting.
UINT MgpuSyncObject::Init(MgpuSyncObject* o, const SyncObjectDesc* desc) {
    if (!o || !desc || !o->Device || desc->Type < kSyncMutex || desc->Type > kSyncCounting) return 0;
    MgpuDevice* device = o->Device;
    o->Type = desc->Type;
    UINT all = device->AllGpusMask();
    o->QopGpus = all;
    MgpuConfig* config = device->Adapter ? device->Adapter->GetConfig() : nullptr;
    // Takes GPU 0 away from the table: with two GPUs, all is 3 and QopGpus becomes 2. As that no
    // longer equals the full mask, CreateGpuObjects goes to the kernel or runtime object and opens
    // it for GPU 1.
    if (config && (config->Flags & kMgpuConfigGpu0Foreign)) o->QopGpus = all & ~1u;
    if (o->Type == kSyncCpuNotification && !device->HasSyncObject2Callbacks()) o->QopGpus = 0;
    // Without the device's handle on the service table nothing can be served through it.
    if (!device->Qop) o->QopGpus = 0;

    if (o->CreateGpuObjects(desc) != 1) return 0;

    if (o->Type == kSyncMutex || o->Type == kSyncSemaphore || o->Type == kSyncCounting) {
        o->MaxCount = desc->MaxCount;
        // Initial means full, not one: a MaxCount of 4 starts at 4 with it and at 0 without.
        o->Count = desc->Initial ? o->MaxCount : 0;
    }
    if (desc->MakeCpuObjects && o->Type != kSyncCpuNotification) {
        if (o->Type == kSyncCounting) {
            // The Win32 maximum is a signed LONG, so a MaxCount of 0xFFFFFFFF is clamped to
            // 0x7FFFFFFF; cast directly it would turn negative and CreateSemaphoreW would refuse
            // it.
            LONG maximum = desc->MaxCount > 0x7FFFFFFFu ? 0x7FFFFFFF : LONG(desc->MaxCount);
            o->CpuSemaphore = NewCpuObject(CreateSemaphoreW(nullptr, 0, maximum, nullptr));
            o->QueueReady = o->CpuSemaphore ? 1 : 0;
        } else {
            // The two auto-reset events make signals and waits alternate. Without Initial,
            // SignalGate starts open: a signal passes it and opens WaitGate, then a wait passes
            // that and opens SignalGate again. With Initial the wait goes first.
            BOOL initial = desc->Initial ? TRUE : FALSE;
            o->WaitGate = NewCpuObject(CreateEventA(nullptr, FALSE, initial, nullptr));
            o->SignalGate = NewCpuObject(CreateEventA(nullptr, FALSE, initial ? FALSE : TRUE, nullptr));
            o->QueueReady = (o->WaitGate && o->SignalGate) ? 1 : 0;
        }
    } else {
        // No gates were asked for, or the type waits on CpuEvent instead, so nothing stands in the
        // way of queueing.
        o->QueueReady = 1;
    }
    return 1;
}

UINT MgpuSyncObject::CreateGpuObjects(const SyncObjectDesc* desc) {
    if (Type == kSyncCpuNotification || Type == kSyncDriverMade) {
        // Auto-reset, so one successful wait consumes one notification. It must exist before the
        // object is made, because its handle is handed over at creation.
        CpuEvent = CreateEventA(nullptr, FALSE, desc->Initial ? TRUE : FALSE, nullptr);
        if (!CpuEvent) return 0;
    }
    DrainAll();
    QopMapped = 0;
    UINT all = Device->AllGpusMask();
    // The table creates the object itself when it serves every GPU of the device; with a partial
    // or empty QopGpus the object is made elsewhere first.
    if (QopGpus == all && all != 0) {
        // Fixed byte layout, aligned for its 64-bit fields. The call writes its results into the
        // same record: the object at offset 8 and, for a monitored fence, the address of its value
        // at 88.
        alignas(8) BYTE rec[kQopCreateSyncRecordBytes] = {};
        Write32(rec, 0, desc->MaxCount);
        Write32(rec, 4, desc->Initial ? 1u : 0u);
        Write32(rec, 16, QopKind());
        Write32(rec, 20, desc->ExcludedGpus);
        Write64(rec, 24, desc->InitialValue);
        if (Type == kSyncCpuNotification || Type == kSyncDriverMade)
            Write64(rec, 80, UINT64(reinterpret_cast<uintptr_t>(CpuEvent)));
        UINT r = Device->Qop->Call(kQopCreateSync, rec);
        if (r == kQopOk) {
            QopSync = ReadPtr<CrossGpuSyncRecord>(rec, 8);
            // Excluded GPUs start unmapped and are mapped by MapOnGpu on first use. With all = 3
            // and ExcludedGpus = 2, QopMapped is 1 until GPU 1 first waits or signals.
            QopMapped = all & ~desc->ExcludedGpus;
            if (Type == kSyncMonitoredFence) FenceValue = ReadPtr<const UINT64>(rec, 88);
            return QopSync ? 1 : 0;
        }
        // A layer that cannot make the kernel object itself (no runtime callbacks, as on
        // Direct3D 10/11) answers "not supported": the object is then made as for a GPU group
        // the table does not serve whole, and opened on each GPU. Driver-made objects have no
        // such form, fences none either.
        if (r != kQopNotSupported || Type == kSyncDriverMade) return 0;
    }
    return CreateKernelOrRuntimeObject(desc);
}

UINT MgpuSyncObject::CreateKernelOrRuntimeObject(const SyncObjectDesc* desc) {
    UINT maxCount = desc->MaxCount;
    UINT initialCount = desc->Initial ? maxCount : 0;
    if (Type == kSyncFence || Type == kSyncMonitoredFence || Type == kSyncDriverMade) return 0;
    // A nonzero mask selects the kernel thunk for creation, without falling back to the runtime:
    // if the thunk is absent or fails, KernelSync stays 0 and creation fails below.
    if (Device->ContextSyncGpuMask != 0) {
        KmtAdapter* kmt = KmtOf(Device);
        if (kmt && kmt->CreateSynchronizationObject2) {
            D3DKMT_CREATESYNCHRONIZATIONOBJECT2 args = {};
            args.hDevice = kmt->hDevice;
            if (Type == kSyncMutex) {
                args.Info.Type = D3DDDI_SYNCHRONIZATION_MUTEX;
                args.Info.SynchronizationMutex.InitialState = desc->Initial ? TRUE : FALSE;
            } else if (Type == kSyncCpuNotification) {
                args.Info.Type = D3DDDI_CPU_NOTIFICATION;
                args.Info.CPUNotification.Event = CpuEvent;
            } else {
                args.Info.Type = D3DDDI_SEMAPHORE;
                args.Info.Semaphore.MaxCount = maxCount;
                args.Info.Semaphore.InitialCount = initialCount;
            }
            if (kmt->CreateSynchronizationObject2(&args) == STATUS_SUCCESS) KernelSync = args.hSyncObject;
        }
        // MadeBy is remembered because Destroy must release the handle through the side that
        // created it.
        MadeBy = kSyncMadeByKernel;
    } else {
        // The last two values are the maximum and the initial count; for a mutex the last one is
        // its initial state and the maximum is left at 0.
        MgpuSyncObjectRequest request = {};
        if (Type == kSyncMutex) {
            request = {kSyncRequestMutex, 0, desc->Initial ? 1u : 0u};
        } else if (Type == kSyncCpuNotification) {
            request = {kSyncRequestCpuNotification, 0, 0};
        } else {
            request = {kSyncRequestSemaphore, maxCount, initialCount};
        }
        if (Device->HasSyncObject2Callbacks()) {
            KernelSync = Device->CreateSynchronizationObject2(&request, UINT64(reinterpret_cast<uintptr_t>(CpuEvent)));
            MadeBy = kSyncMadeByRuntime2;
        } else {
            KernelSync = Device->CreateSynchronizationObject(&request);
            MadeBy = kSyncMadeByRuntime;
        }
    }
    if (!KernelSync) return 0;

    // The handle exists now; this step additionally gives the table its own object for the GPUs it
    // serves. KernelSync is kept, since the other GPUs use it directly.
    UINT open = QopGpus & ~desc->ExcludedGpus;
    if (QopGpus != 0 && open != 0) {
        alignas(8) BYTE rec[32] = {};
        Write32(rec, 0, open);
        Write32(rec, 4, KernelSync);
        Write32(rec, 16, MadeBy == kSyncMadeByRuntime2 ? 1u : 0u);
        Write32(rec, 20, QopKind());
        if (Device->Qop->Call(kQopOpenSync, rec) == kQopOk && ReadPtr(rec, 8)) {
            QopSync = ReadPtr<CrossGpuSyncRecord>(rec, 8);
            QopMapped = open;
        } else {
            // Every GPU is then served through the handle itself.
            QopGpus = 0;
        }
    }
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Mapping

UINT MgpuSyncObject::MapOnGpu(MgpuSyncObject* o, UINT gpu) {
    // Returns 0 when there is nothing to do: the GPU is not served by the table, is already
    // mapped, or there is no table object.
    if (!HasBit(o->QopGpus, gpu) || HasBit(o->QopMapped, gpu) || !o->QopSync) return 0;
    GpuMtWaitIdle(&o->Device->GpuMt, gpu);
    alignas(8) BYTE rec[16] = {};
    WritePtr(rec, 0, o->QopSync);
    Write32(rec, 8, 1u << gpu);
    if (o->Device->Qop->Call(kQopMapGpuSync, rec) != kQopOk) return 1;
    o->QopMapped |= 1u << gpu;
    return 0;
}

void MgpuSyncObject::UnmapFromGpu(MgpuSyncObject* o, UINT gpu) {
    if (!o || !HasBit(o->QopMapped, gpu)) return;
    // Commands already queued for this GPU may still use the mapping, so they must finish first. A
    // later Wait or Signal maps the GPU again, because its bit is cleared below.
    GpuMtWaitIdle(&o->Device->GpuMt, gpu);
    alignas(8) BYTE rec[16] = {};
    WritePtr(rec, 0, o->QopSync);
    Write32(rec, 8, 1u << gpu);
    o->Device->Qop->Call(kQopUnmapGpuSync, rec);
    o->QopMapped &= ~(1u << gpu);
}

// ---------------------------------------------------------------------------------------------
// Waits and signals

UINT MgpuSyncObject::Wait(MgpuSyncObject* o, const SyncOp* op) {
    if (!o || !op || op->Gpu >= o->Device->GpuCount()) return 1;
    UINT gpu = op->Gpu;
    // Mapping comes before the count changes, so a failure here leaves Count as it was.
    if (UINT r = MapOnGpu(o, gpu)) return r;
    // A fence that has already reached the value needs no GPU wait: with the fence at 7, a wait
    // for 5 returns at once.
    if (o->Type == kSyncMonitoredFence && o->FenceValue && op->Value <= ReadFenceValue(o->FenceValue)) return 0;
    if (o->Type == kSyncMutex || o->Type == kSyncSemaphore) o->Count -= 1;
    if (o->Type == kSyncCounting) o->Count -= op->Count;
    if (!HasBit(o->QopGpus, gpu)) o->Device->FlushOnGpu(gpu, 0, kFlushForSync);

    GpuMtQueueSet* queues = &o->Device->GpuMt;
    // QueueReady is 0 when the requested gates could not be made; the wait then runs on the
    // calling thread.
    if (o->QueueReady && queues->GpuQueues[gpu]) {
        auto* cmd = static_cast<SyncWaitCommand*>(GpuMtAllocCommand(queues, gpu, &WaitReplay, sizeof(SyncWaitCommand)));
        if (cmd) {
            *cmd = SyncWaitCommand{o, op->Flags, gpu, op->Value, op->Count};
            // The payload is complete before the lock is left and the batch is flushed. The 0
            // returned below means queued: a failure during replay does not reach this caller.
            GpuMtLeaveLock(queues, gpu);
            GpuMtFlushBatch(queues, gpu);
            return 0;
        }
    }
    // Without a queued command, earlier work of this GPU has to finish first to keep the order of
    // calls.
    GpuMtWaitIdle(queues, gpu);
    // A counting wait is done one unit at a time: a Count of 3 makes three WaitNow calls, each
    // taking one unit of CpuSemaphore if there is one.
    UINT times = o->Type == kSyncCounting ? op->Count : 1;
    UINT r = 0;
    for (UINT i = 0; i < times; ++i) {
        r = WaitNow(o, op->Flags, gpu, op->Value);
        if (r != 0) break;
    }
    return r;
}

UINT MgpuSyncObject::Signal(MgpuSyncObject* o, const SyncOp* op) {
    if (!o || !op || op->Gpu >= o->Device->GpuCount()) return 1;
    UINT gpu = op->Gpu;
    if (UINT r = MapOnGpu(o, gpu)) return r;
    if (o->Type == kSyncMutex || o->Type == kSyncSemaphore || o->Type == kSyncCounting) o->Count += 1;
    if (!HasBit(o->QopGpus, gpu)) o->Device->FlushOnGpu(gpu, 0, kFlushForSync);

    GpuMtQueueSet* queues = &o->Device->GpuMt;
    if (o->QueueReady && queues->GpuQueues[gpu]) {
        auto* cmd =
            static_cast<SyncSignalCommand*>(GpuMtAllocCommand(queues, gpu, &SignalReplay, sizeof(SyncSignalCommand)));
        if (cmd) {
            *cmd = SyncSignalCommand{o, op->Flags, gpu, op->Value};
            GpuMtLeaveLock(queues, gpu);
            GpuMtFlushBatch(queues, gpu);
            return 0;
        }
    }
    GpuMtWaitIdle(queues, gpu);
    // One signal adds one unit, for the counting type too, so unlike Wait there is no loop here.
    return SignalNow(o, op->Flags, gpu, op->Value);
}

// The GPU wait or signal itself, on the road that serves the GPU: the service table for its
// GPUs, else the kernel thunks on the GPU's kernel contexts, else the runtime's callbacks.
UINT MgpuSyncObject::WaitOrSignalOnGpu(bool wait, UINT flags, UINT gpu, UINT64 value) {
    MgpuDevice* device = Device;
    // The table works on QopSync; the other two routes use KernelSync. Nonzero flags pick the copy
    // context on those routes, while the table receives the flags themselves.
    if (HasBit(QopGpus, gpu)) {
        alignas(8) BYTE rec[24] = {};
        Write32(rec, 0, gpu);
        Write32(rec, 4, flags);
        WritePtr(rec, 8, QopSync);
        Write64(rec, 16, value);
        return device->Qop->Call(wait ? kQopSyncWait : kQopSyncSignal, rec) == kQopOk ? 0 : 1;
    }
    if (UsesKernelContexts(gpu)) {
        KmtAdapter* kmt = KmtOf(device);
        D3DKMT_HANDLE context = flags ? device->CopyContextSyncHandles[gpu] : device->GpuContextSyncHandles[gpu];
        if (!kmt) return 1;
        return wait ? KernelOneObject<D3DKMT_WAITFORSYNCHRONIZATIONOBJECT2>(kmt->WaitForSynchronizationObject2, context,
                                                                            KernelSync, value)
                    : KernelOneObject<D3DKMT_SIGNALSYNCHRONIZATIONOBJECT2>(kmt->SignalSynchronizationObject2, context,
                                                                           KernelSync, value);
    }
    // The callbacks take no value. Fences never need one here, since CreateKernelOrRuntimeObject
    // refuses to make them.
    UINT64 context = flags ? device->CopyContextHandles[gpu] : device->GpuContextHandles[gpu];
    bool second = device->HasSyncObject2Callbacks() != FALSE;
    if (wait) {
        return second ? device->WaitForSynchronizationObject2(KernelSync, context)
                      : device->WaitForSynchronizationObject(KernelSync, context);
    }
    return second ? device->SignalSynchronizationObject2(KernelSync, context)
                  : device->SignalSynchronizationObject(KernelSync, context);
}

UINT MgpuSyncObject::WaitNow(MgpuSyncObject* o, UINT flags, UINT gpu, UINT64 value) {
    // Init makes either the semaphore or the pair of events, never both, so at most one of them
    // gates the wait.
    MgpuCpuObject* gate = o->CpuSemaphore ? o->CpuSemaphore : o->WaitGate;
    // A gate whose signal never comes fails the wait; the other gate is left as it is.
    if (gate && !WaitCpuObject(gate->Handle)) return 1;
    UINT r = 0;
    if (o->Type == kSyncCpuNotification) {
        // This type waits on the CPU for its event; no GPU wait is issued.
        r = WaitCpuObject(o->CpuEvent) ? 0 : 1;
    } else if (o->TakeRefusedSignal()) {
        r = 1;
    } else {
        r = o->WaitOrSignalOnGpu(true, flags, gpu, value);
    }
    // Opened even when the wait failed, so the next signal is not held up until its time limit.
    if (o->SignalGate) SetEvent(o->SignalGate->Handle);
    return r;
}

UINT MgpuSyncObject::SignalNow(MgpuSyncObject* o, UINT flags, UINT gpu, UINT64 value) {
    if (o->SignalGate && !WaitCpuObject(o->SignalGate->Handle)) return 1;
    UINT r = o->WaitOrSignalOnGpu(false, flags, gpu, value);
    // Counted before the gate opens, so the wait it lets through sees it.
    if (r != 0) InterlockedIncrement(&o->RefusedSignals);
    // The gate opens even after a refused GPU signal. The wait behind it then takes the refusal
    // through TakeRefusedSignal and fails, rather than making the GPU wait for a signal that was
    // never issued.
    if (o->CpuSemaphore) {
        ReleaseSemaphore(o->CpuSemaphore->Handle, 1, nullptr);
    } else if (o->WaitGate) {
        SetEvent(o->WaitGate->Handle);
    }
    return r;
}

// Takes one refusal if there is one. The compare-exchange lets several threads compete without
// going below zero: with RefusedSignals at 1 and two waits, one gets true, the other rereads 0 and
// gets false.
bool MgpuSyncObject::TakeRefusedSignal() {
    for (LONG seen = RefusedSignals; seen > 0; seen = RefusedSignals) {
        if (InterlockedCompareExchange(&RefusedSignals, seen - 1, seen) == seen) return true;
    }
    return false;
}

void MgpuSyncObject::WaitReplay(void* payload, MtCommand*) {
    auto* cmd = static_cast<SyncWaitCommand*>(payload);
    MgpuSyncObject* o = cmd->Object;
    UINT times = 1;
    if (o->Type == kSyncCounting) times = cmd->Count < kSyncMaxQueuedCount ? cmd->Count : kSyncMaxQueuedCount;
    for (UINT i = 0; i < times; ++i) {
        // Stopping at the first failure means a gate that never opens costs one time limit, not
        // one per unit.
        if (WaitNow(o, cmd->Flags, cmd->Gpu, cmd->Value) != 0) break;
    }
}

void MgpuSyncObject::SignalReplay(void* payload, MtCommand*) {
    auto* cmd = static_cast<SyncSignalCommand*>(payload);
    // The result is dropped because the Signal that queued this has already returned; a refused
    // signal is still counted in RefusedSignals for the wait.
    SignalNow(cmd->Object, cmd->Flags, cmd->Gpu, cmd->Value);
}

// ---------------------------------------------------------------------------------------------
// Destruction

void MgpuSyncObject::DestroyCpuObjects() {
    if (!WaitGate && !SignalGate && !CpuSemaphore) return;
    // A replay may be blocked on one of these handles, so the queues must be idle before they are
    // closed.
    DrainAll();
    CloseCpuObject(WaitGate);
    CloseCpuObject(SignalGate);
    CloseCpuObject(CpuSemaphore);
}

void MgpuSyncObject::Destroy(MgpuSyncObject* o) {
    if (!o) return;
    MgpuDevice* device = o->Device;
    // Must come first: queued waits and signals point at this object and use every handle released
    // below.
    if (device) o->DrainAll();
    // KernelSync is tested before MadeBy, which can be set although creation failed.
    if (o->KernelSync && device) {
        if (o->MadeBy == kSyncMadeByKernel) {
            KmtAdapter* kmt = KmtOf(device);
            if (kmt && kmt->DestroySynchronizationObject) {
                D3DKMT_DESTROYSYNCHRONIZATIONOBJECT args = {};
                args.hSyncObject = o->KernelSync;
                kmt->DestroySynchronizationObject(&args);
            }
        } else {
            device->DestroySynchronizationObject(o->KernelSync);
        }
        o->KernelSync = 0;
    }
    if (o->QopSync && device && device->Qop) {
        alignas(8) BYTE rec[8] = {};
        WritePtr(rec, 0, o->QopSync);
        device->Qop->Call(kQopDestroySync, rec);
        o->QopSync = nullptr;
    }
    if (device) o->DestroyCpuObjects();
    // Closed after the kernel and table objects, which were given this event when they were
    // created.
    if (o->CpuEvent) CloseHandle(o->CpuEvent);
    o->CpuEvent = nullptr;
    delete o;
}

void DestroyStagingSyncObjects(MgpuDevice* device) {
    if (!device) return;
    for (auto& perGpu : device->StagingSyncObjects) {
        for (MgpuSyncObject*& o : perGpu) {
            MgpuSyncObject::Destroy(o);
            // Nulling each slot makes a repeated call harmless, as Destroy ignores null.
            o = nullptr;
        }
    }
    for (MgpuSyncObject*& o : device->SharedStagingSyncObjects) {
        MgpuSyncObject::Destroy(o);
        o = nullptr;
    }
}

}  // namespace tdn
