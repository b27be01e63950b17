#include "mt/gpu_queues.h"

#include "base/heap.h"

#include <atomic>
#include <cstring>

namespace tdn {

void GpuMtInitQueueSet(GpuMtQueueSet* set, UINT gpuCount, const UINT* deviceFlags) {
    std::memset(set, 0, sizeof(*set));
    for (CRITICAL_SECTION& cs : set->GpuLocks) InitializeCriticalSection(&cs);
    set->DeviceFlags = deviceFlags;
    set->GpuCount = gpuCount > kMtMaxGpus ? kMtMaxGpus : gpuCount;
}

UINT GpuMtCreateWorkers(GpuMtQueueSet* set, UINT workerCount, const MtWorkerConfig& config) {
    UINT n = workerCount < set->GpuCount ? workerCount : set->GpuCount;
    for (UINT i = 0; i < n; ++i) {
        set->GpuMtWorkers[i] = MtWorkerThread::Create(config);
        if (!set->GpuMtWorkers[i]) {
            // All or none.
            GpuMtDestroyWorkers(set);
            return 0;
        }
        set->GpuMtThreadCount = i + 1;
    }
    for (UINT g = 0; n != 0 && g < set->GpuCount; ++g) set->GpuQueues[g] = set->GpuMtWorkers[g % n];
    return n;
}

void GpuMtDestroyWorkers(GpuMtQueueSet* set) {
    for (MtWorkerThread*& q : set->GpuQueues) q = nullptr;
    for (MtWorkerThread*& w : set->GpuMtWorkers) {
        MtWorkerThread::Destroy(w);
        w = nullptr;
    }
    set->GpuMtThreadCount = 0;
}

void GpuMtDeleteQueueSet(GpuMtQueueSet* set) {
    GpuMtDestroyWorkers(set);
    for (CRITICAL_SECTION& cs : set->GpuLocks) DeleteCriticalSection(&cs);
}

UINT GpuMtLockIndex(const GpuMtQueueSet* set, UINT gpu) {
    MtWorkerThread* w = set->GpuQueues[gpu];
    if (!w) return gpu;
    for (UINT h = 0; h < gpu; ++h) {
        if (set->GpuQueues[h] == w) return h;
    }
    return gpu;
}

bool GpuMtUsesLocks(const GpuMtQueueSet* set) {
    // Presents on other threads change other bits of the word at the same time.
    if (!set->DeviceFlags) return false;
    const UINT flags = std::atomic_ref<UINT>(*const_cast<UINT*>(set->DeviceFlags)).load(std::memory_order_relaxed);
    return (flags & kDeviceFlagGpuLocks) != 0;
}

void GpuMtEnterLock(GpuMtQueueSet* set, UINT gpu) {
    if (GpuMtUsesLocks(set)) EnterCriticalSection(&set->GpuLocks[GpuMtLockIndex(set, gpu)]);
}

void GpuMtLeaveLock(GpuMtQueueSet* set, UINT gpu) {
    if (GpuMtUsesLocks(set)) LeaveCriticalSection(&set->GpuLocks[GpuMtLockIndex(set, gpu)]);
}

void GpuMtWaitIdle(GpuMtQueueSet* set, UINT gpu) {
    MtWorkerThread* w = set->GpuQueues[gpu];
    if (!w) return;
    GpuMtEnterLock(set, gpu);
    w->WaitIdle();
    GpuMtLeaveLock(set, gpu);
}

void GpuMtWaitIdleAll(GpuMtQueueSet* set) {
    for (UINT g = 0; g < set->GpuCount; ++g) GpuMtWaitIdle(set, g);
}

void* GpuMtAllocCommand(GpuMtQueueSet* set, UINT gpu, MtCommandHandler handler, UINT64 payloadSize) {
    MtWorkerThread* w = set->GpuQueues[gpu];
    if (!w) return nullptr;
    GpuMtEnterLock(set, gpu);
    void* p = w->AllocCommand(handler, payloadSize);
    if (!p) GpuMtLeaveLock(set, gpu);
    return p;
}

void* GpuMtAllocCommandUnchecked(GpuMtQueueSet* set, UINT gpu, MtCommandHandler handler, UINT64 payloadSize) {
    MtWorkerThread* w = set->GpuQueues[gpu];
    if (!w) return nullptr;
    GpuMtEnterLock(set, gpu);
    void* p = AllocCommandPacket(w, handler, payloadSize);
    if (!p) {
        // Larger than a batch: the caller calls the vendor driver once the worker is idle.
        w->WaitIdle();
        GpuMtLeaveLock(set, gpu);
    }
    return p;
}

void GpuMtStall(GpuMtQueueSet* set, UINT gpu) {
    MtWorkerThread* w = set->GpuQueues[gpu];
    if (!w) return;
    GpuMtEnterLock(set, gpu);
    w->StallConsumer();
}

void GpuMtResume(GpuMtQueueSet* set, UINT gpu) {
    MtWorkerThread* w = set->GpuQueues[gpu];
    if (!w) return;
    w->ResumeConsumer();
    GpuMtLeaveLock(set, gpu);
}

void GpuMtFlushBatch(GpuMtQueueSet* set, UINT gpu) {
    MtWorkerThread* w = set->GpuQueues[gpu];
    if (!w) return;
    GpuMtEnterLock(set, gpu);
    w->FlushBatch();
    GpuMtLeaveLock(set, gpu);
}

void GpuMtFlushAll(GpuMtQueueSet* set) {
    for (UINT g = 0; g < set->GpuCount; ++g) {
        MtWorkerThread* w = set->GpuQueues[g];
        if (!w) continue;
        GpuMtEnterLock(set, g);
        if (w->HoldsCommands()) w->FlushBatch();
        GpuMtLeaveLock(set, g);
    }
}

INT64 GpuMtCurrentBatchId(GpuMtQueueSet* set, UINT gpu) {
    MtWorkerThread* w = set->GpuQueues[gpu];
    if (!w) return 0;
    GpuMtEnterLock(set, gpu);
    INT64 id = w->OpenBatchId.load(std::memory_order_acquire);
    GpuMtLeaveLock(set, gpu);
    return id;
}

BOOL GpuMtWaitForBatch(GpuMtQueueSet* set, UINT gpu, INT64 id) {
    MtWorkerThread* w = set->GpuQueues[gpu];
    if (!w) return TRUE;
    if (w->IsBatchDone(id)) return w->BatchRan(id) ? TRUE : FALSE;
    GpuMtEnterLock(set, gpu);
    BOOL ran = w->WaitForBatch(id);
    GpuMtLeaveLock(set, gpu);
    return ran;
}

BOOL GpuMtIsBatchDone(GpuMtQueueSet* set, UINT gpu, INT64 id) {
    MtWorkerThread* w = set->GpuQueues[gpu];
    if (!w) return TRUE;
    GpuMtEnterLock(set, gpu);
    if (id == w->OpenBatchId.load(std::memory_order_relaxed)) w->FlushBatch();
    GpuMtLeaveLock(set, gpu);
    return w->IsBatchDone(id) ? TRUE : FALSE;
}

// ---------------------------------------------------------------------------------------------
// Shared payloads

namespace {

constexpr UINT64 kSharedPayloadExtra = 28;  // block address, alignment slack, count

// The count sits right behind the data and need not be aligned, so it is changed under a small
// interlocked lock chosen by the payload's address rather than by an unaligned interlocked
// instruction. Releases are few (one per GPU per shared update).
constexpr UINT kCountLockStripes = 16;
alignas(64) LONG CountLocks[kCountLockStripes];

LONG* CountLockOf(const void* payload) {
    return &CountLocks[(reinterpret_cast<uintptr_t>(payload) >> 4) % kCountLockStripes];
}

void LockCount(LONG* lock) {
    while (InterlockedCompareExchange(lock, 1, 0) != 0) YieldProcessor();
}

void UnlockCount(LONG* lock) { InterlockedExchange(lock, 0); }

}  // namespace

void* AllocSharedPayload(UINT64 size, UINT consumers) {
    if (consumers == 0) return nullptr;
    if (size > UINT64(SIZE_T(-1)) - kSharedPayloadExtra) return nullptr;
    void* block = PrivateHeapAllocUninit(SIZE_T(size + kSharedPayloadExtra));
    if (!block) return nullptr;
    uintptr_t payload = (reinterpret_cast<uintptr_t>(block) + 23) & ~uintptr_t(15);
    reinterpret_cast<void**>(payload)[-1] = block;
    UINT32 count = consumers;
    std::memcpy(reinterpret_cast<BYTE*>(payload) + size, &count, sizeof(count));
    return reinterpret_cast<void*>(payload);
}

void ReleaseSharedPayload(void* payload, UINT64 size) {
    if (!payload) return;
    BYTE* countAt = static_cast<BYTE*>(payload) + size;
    LONG* lock = CountLockOf(payload);
    LockCount(lock);
    UINT32 count;
    std::memcpy(&count, countAt, sizeof(count));
    UINT32 left = count != 0 ? count - 1 : 0;
    std::memcpy(countAt, &left, sizeof(left));
    UnlockCount(lock);
    if (count == 1) PrivateHeapFree(static_cast<void**>(payload)[-1]);
}

}  // namespace tdn
