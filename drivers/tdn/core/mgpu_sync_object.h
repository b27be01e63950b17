// Cross-GPU synchronisation objects: one GPU signals when a piece of work is done, another waits
// on it before work that depends on it.
//
// One object stands for one underlying object that every GPU of the device can use, made on one
// of three roads: the cross-GPU service table (a CrossGpuSyncRecord), a kernel object through the
// adapter's D3DKMT thunks (when the device synchronises through kernel contexts), or the runtime's
// synchronisation callbacks (device slots 200-206). Each object is destroyed through the road
// that made it.
//
// Waits and signals are made per GPU, at once on the calling thread or as commands on that
// GPU's worker. Queued ones pass a pair of CPU gates (or, for the counting type, a CPU
// semaphore) so that a queued wait runs only after the matching queued signal has run: WaitGate
// and SignalGate are never set together, so queued waits and signals of one object alternate
// strictly across the GPU workers. Owners make the signal before or with the wait; a gate wait
// whose partner never comes ends after CrossGpuWaitLimitMs() and fails its command, so that no
// worker (and no drain behind it) blocks for ever.
//
// Waits and signals are made under the device lock (or on the entry-point worker); the counts
// are plain fields changed there.
#pragma once

#include "base/heap.h"
#include "win32/win32.h"

namespace tdn {

class MgpuDevice;
struct CrossGpuSyncRecord;

// How long a gate wait may block: ample for any correct wait behind costed GPU work.
constexpr DWORD kCrossGpuWaitLimitMs = 30000;
// The bound in force (kCrossGpuWaitLimitMs unless lowered, as tests do).
DWORD CrossGpuWaitLimitMs();
void SetCrossGpuWaitLimitMs(DWORD ms);

// Types of SyncObjectDesc.
enum : UINT {
    kSyncMutex = 1,
    kSyncSemaphore = 2,
    kSyncCpuNotification = 3,  // waits wait on the object's own CPU event
    kSyncDriverMade = 4,       // each GPU's driver makes its object from the CPU event
    kSyncFence = 5,
    kSyncMonitoredFence = 6,   // a wait for a value already reached returns at once
    kSyncCounting = 7,         // one wait consumes Count signals
};

struct SyncObjectDesc {
    UINT Type;
    UINT MaxCount;
    UINT Initial;         // initial count flag or initial state
    UINT MakeCpuObjects;
    UINT ExcludedGpus;    // GPUs not yet active: mapped on first use
    UINT64 InitialValue;  // fence types
};

struct SyncOp {
    UINT Gpu;
    UINT Flags;    // 0: the GPU's main context; non-zero: its copy-engine context
    UINT64 Value;  // fence value
    UINT Count;    // type 7: signals the wait consumes
};

// The road that made the object's kernel or runtime handle.
enum : UINT {
    kSyncMadeByTable = 0,
    kSyncMadeByKernel = 1,
    kSyncMadeByRuntime = 2,
    kSyncMadeByRuntime2 = 3,
};

// The holder of one CPU object.
struct MgpuCpuObject : HeapObject {
    HANDLE Handle = nullptr;
};

// The queued commands.
struct SyncWaitCommand {
    class MgpuSyncObject* Object;
    UINT Flags;
    UINT Gpu;
    UINT64 Value;
    UINT Count;
};
static_assert(sizeof(SyncWaitCommand) == 32, "32-byte wait command");
struct SyncSignalCommand {
    class MgpuSyncObject* Object;
    UINT Flags;
    UINT Gpu;
    UINT64 Value;
};
static_assert(sizeof(SyncSignalCommand) == 24, "24-byte signal command");

// A queued type-7 wait consumes at most this many signals.
constexpr UINT kSyncMaxQueuedCount = 10000;

class MgpuSyncObject : public HeapObject {
public:
    // Null without memory or when the objects cannot be made.
    static MgpuSyncObject* Create(MgpuDevice* device, const SyncObjectDesc* desc);
    // For owners that allocate the object themselves: 1 success, 0 failure (then Destroy).
    static UINT Init(MgpuSyncObject* object, const SyncObjectDesc* desc);
    // Drains every GPU worker, then releases everything and frees the object.
    static void Destroy(MgpuSyncObject* object);

    // 0 success, non-zero failure.
    static UINT Wait(MgpuSyncObject* object, const SyncOp* op);
    static UINT Signal(MgpuSyncObject* object, const SyncOp* op);
    // 0, or 1 when the GPU's per-GPU object cannot be made.
    static UINT MapOnGpu(MgpuSyncObject* object, UINT gpu);
    static void UnmapFromGpu(MgpuSyncObject* object, UINT gpu);

    // The immediate forms, also run by the queued commands.
    static UINT WaitNow(MgpuSyncObject* object, UINT flags, UINT gpu, UINT64 value);
    static UINT SignalNow(MgpuSyncObject* object, UINT flags, UINT gpu, UINT64 value);

    static void WaitReplay(void* payload, struct MtCommand* command);
    static void SignalReplay(void* payload, struct MtCommand* command);

    // Fields in order.
    CrossGpuSyncRecord* QopSync = nullptr;
    UINT KernelSync = 0;
    MgpuDevice* Device = nullptr;
    UINT Count = 0;
    UINT MaxCount = 0;
    HANDLE CpuEvent = nullptr;
    UINT Type = 0;
    MgpuCpuObject* CpuSemaphore = nullptr;
    MgpuCpuObject* WaitGate = nullptr;
    MgpuCpuObject* SignalGate = nullptr;
    UINT QueueReady = 0;
    UINT QopGpus = 0;
    UINT QopMapped = 0;
    const UINT64* FenceValue = nullptr;  // written by the kernel driver: read atomically
    UINT MadeBy = kSyncMadeByTable;
    // Signals the GPU's driver refused: each is owed to one later wait, which then does not
    // wait on the GPU for a signal that will never come. Signals and waits run on the GPU
    // workers, so the count is read and written atomically.
    LONG RefusedSignals = 0;

private:
    UINT CreateGpuObjects(const SyncObjectDesc* desc);
    // The kernel or runtime object of step 4, opened on the served GPUs: 1, or 0.
    UINT CreateKernelOrRuntimeObject(const SyncObjectDesc* desc);
    UINT QopKind() const;
    // One refused signal taken for the wait at hand: true when there was one.
    bool TakeRefusedSignal();
    UINT WaitOrSignalOnGpu(bool wait, UINT flags, UINT gpu, UINT64 value);
    void DestroyCpuObjects();
    void DrainAll();
    bool UsesKernelContexts(UINT gpu) const;
};

// Destroys the device's staging synchronisation objects (the 4 x 6 and the four shared ones) and
// clears their pointers.
void DestroyStagingSyncObjects(MgpuDevice* device);

}  // namespace tdn
