#include "mt/mt_worker_thread.h"

#include "base/heap.h"

#include <cstring>
#include <new>

namespace tdn {

namespace {

struct BatchEndPayload {
    MtWorkerThread* Worker;
};

struct QuitPayload {
    MtWorkerThread* Worker;
    UINT64 Unused;
};

struct ExecuteChainPayload {
    MtWorkerThread* Worker;
    MtCommand* First;
};

static_assert(sizeof(BatchEndPayload) + kMtCommandHeaderSize == kMtBatchEndSize, "batch end layout");
static_assert(sizeof(QuitPayload) + kMtCommandHeaderSize == kMtQuitSize, "quit layout");
static_assert(sizeof(ExecuteChainPayload) + kMtCommandHeaderSize == kMtExecuteChainSize, "chain layout");

// How long Destroy waits for the consumer thread after its quit command has run.
constexpr DWORD kQuitWaitMs = 500;

bool IsEngineCommand(MtCommandHandler handler) {
    return handler == &MtWorkerThread::BatchEndCommand || handler == &MtWorkerThread::QuitCommand ||
           handler == &MtWorkerThread::ExecuteChainCommand;
}

}  // namespace

static_assert(sizeof(MtWorkerThread) == 576, "the worker is nine cache lines");
// Each group of fields starts a cache line of its own, so that the producer's and the
// consumer's hot fields never share one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(MtWorkerThread, BatchBlock) == 64, "configuration line");
static_assert(offsetof(MtWorkerThread, OpenBatchId) == 128, "ids line");
static_assert(offsetof(MtWorkerThread, ConsumerBatch) == 192, "consumer line");
static_assert(offsetof(MtWorkerThread, FreeBatches) == 256, "rings line");
static_assert(offsetof(MtWorkerThread, ConsumerLock) == 384, "locks line");
static_assert(offsetof(MtWorkerThread, BatchReturnedEvent) == 512, "events line");
#pragma GCC diagnostic pop

MtWorkerConfig MtWorkerConfig::EpMt10() {
    MtWorkerConfig c;
    c.MaxCommandSize = 7168;
    return c;
}

MtWorkerConfig MtWorkerConfig::GpuMt10() { return MtWorkerConfig(); }

MtWorkerConfig MtWorkerConfig::EpMt9() {
    MtWorkerConfig c;
    c.MaxCommandSize = 7168;
    return c;
}

MtWorkerConfig MtWorkerConfig::GpuMt9() { return MtWorkerConfig(); }

MtWorkerConfig MtWorkerConfig::XlatMt() {
    MtWorkerConfig c;
    c.BatchCount = 16;
    c.BatchSize = 4096;
    c.MaxCommandSize = 960;
    return c;
}

// ---------------------------------------------------------------------------------------------
// Life cycle

MtWorkerThread* MtWorkerThread::Create(const MtWorkerConfig& c) {
    return Create(c.BatchCount, c.BatchSize, c.MaxCommandSize, c.AfterFlushCallback, c.CallbackContext, c.SpinCount,
                  c.WaitTimeoutMs);
}

MtWorkerThread* MtWorkerThread::Create(UINT batchCount, UINT batchSize, UINT maxCommandSize,
                                       MtAfterFlushCallback afterFlushCallback, void* callbackContext,
                                       UINT spinCount, UINT waitTimeoutMs) {
    // The sizes come from the registry: bound both factors and the product before anything is made.
    UINT64 size = MtRound16(batchSize);
    if (batchCount == 0 || batchCount > kMtMaxBatchCount) return nullptr;
    if (size < kMtMinBatchSize || size > kMtMaxBatchSize) return nullptr;
    UINT64 blockSize = size * batchCount;
    if (blockSize > kMtMaxBatchBlock) return nullptr;

    // One block; the object on the first 64-byte boundary at least 8 bytes in, the block's
    // address in the word before it.
    constexpr SIZE_T kBlockSize = sizeof(MtWorkerThread) + 64 + 8;
    void* raw = PrivateHeapAllocUninit(kBlockSize);
    if (!raw) return nullptr;
    uintptr_t place = (reinterpret_cast<uintptr_t>(raw) + 8 + 63) & ~uintptr_t(63);
    reinterpret_cast<void**>(place)[-1] = raw;
    std::memset(reinterpret_cast<void*>(place), 0, sizeof(MtWorkerThread));
    auto* w = ::new (reinterpret_cast<void*>(place)) MtWorkerThread();

    InitializeCriticalSection(&w->ConsumerLock);
    InitializeCriticalSection(&w->QueueLock);

    w->BatchCount = batchCount;
    w->BatchSize = UINT(size);
    UINT largest = w->BatchSize - 40;
    w->MaxCommandSize = (maxCommandSize != 0 && maxCommandSize < largest) ? maxCommandSize : largest;
    w->SpinCount = spinCount;
    w->WaitTimeoutMs = waitTimeoutMs;
    w->AfterFlushCallback = afterFlushCallback;
    w->CallbackContext = callbackContext;

    w->BatchReturnedEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    w->BatchQueuedEvent = w->BatchReturnedEvent ? CreateEventA(nullptr, FALSE, FALSE, nullptr) : nullptr;
    bool ok = w->BatchQueuedEvent != nullptr;
    ok = ok && w->QueuedBatches.Init(batchCount) && w->FreeBatches.Init(batchCount);
    if (ok) {
        w->BatchBlock = static_cast<BYTE*>(AllocAligned(SIZE_T(blockSize)));
        ok = w->BatchBlock != nullptr;
    }
    if (ok) {
        for (UINT i = 0; i < batchCount; ++i) w->FreeBatches.Push(w->BatchBlock + UINT64(i) * size);
        ok = w->ConsumerThread.Start(&MtWorkerThread::ThreadProc, w) != 0;
    }
    if (!ok) {
        Destroy(w);
        return nullptr;
    }
    w->Running = 1;
    w->AcquireBatch();
    return w;
}

void MtWorkerThread::Destroy(MtWorkerThread* w) {
    if (!w) return;
    if (w->Running) {
        w->WriteQuitCommand();
        w->WaitIdle();
        DWORD r = WaitForSingleObject(w->ConsumerThread.Handle, kQuitWaitMs);
        if (r != WAIT_OBJECT_0) {
            DWORD code = 0;
            if (GetExitCodeThread(w->ConsumerThread.Handle, &code) && code == STILL_ACTIVE) {
                // The consumer still runs: everything it may touch stays allocated.
                OutputDebugStringA("TDN: worker thread did not end; its worker is left allocated\n");
                return;
            }
        }
        w->ConsumerThread.Close();
        w->Running = 0;
    }
    w->FreeResources();
}

void MtWorkerThread::FreeResources() {
    FreeAligned(BatchBlock);
    BatchBlock = nullptr;
    if (BatchQueuedEvent) CloseHandle(BatchQueuedEvent);
    if (BatchReturnedEvent) CloseHandle(BatchReturnedEvent);
    DeleteCriticalSection(&QueueLock);
    DeleteCriticalSection(&ConsumerLock);
    QueuedBatches.Free();
    FreeBatches.Free();
    void* raw = reinterpret_cast<void**>(this)[-1];
    this->~MtWorkerThread();
    PrivateHeapFree(raw);
}

void MtWorkerThread::WriteQuitCommand() {
    if (BytesLeft < kMtQuitSize) FlushBatch();
    auto* cmd = reinterpret_cast<MtCommand*>(WritePtr);
    BytesLeft -= kMtQuitSize;
    WritePtr += kMtQuitSize;
    cmd->Next = reinterpret_cast<MtCommand*>(WritePtr);
    cmd->Handler = &MtWorkerThread::QuitCommand;
    auto* p = static_cast<QuitPayload*>(cmd->Payload());
    p->Worker = this;
    p->Unused = 0;
}

UINT MtWorkerThread::WaitSlice() const {
    UINT ms = WaitTimeoutMs;
    if (ms == 0) return 1;
    return ms > kMtMaxWaitSliceMs ? kMtMaxWaitSliceMs : ms;
}

// ---------------------------------------------------------------------------------------------
// Producer side

UINT MtWorkerThread::GetMaxCommandSize() { return MaxCommandSize & ~15u; }

void* MtWorkerThread::AllocCommand(MtCommandHandler handler, UINT64 payloadSize) {
    // The 64-bit size is tested before it is rounded, so that no size wraps into range.
    if (payloadSize > (MaxCommandSize & ~15u)) {
        WaitIdle();
        return nullptr;
    }
    UINT need = UINT(MtRound16(payloadSize)) + kMtCommandHeaderSize;
    if (BytesLeft < need) FlushBatch();
    auto* cmd = reinterpret_cast<MtCommand*>(WritePtr);
    BytesLeft -= need;
    WritePtr += need;
    cmd->Next = reinterpret_cast<MtCommand*>(WritePtr);
    cmd->Handler = handler;
    return cmd + 1;
}

void MtWorkerThread::FlushBatch() {
    if (!OpenBatch) {
        AcquireBatch();
        return;
    }
    // The batch end's room is reserved when the batch is opened.
    auto* end = reinterpret_cast<MtCommand*>(WritePtr);
    end->Handler = &MtWorkerThread::BatchEndCommand;
    end->Next = nullptr;
    static_cast<BatchEndPayload*>(end->Payload())->Worker = this;

    EnterCriticalSection(&QueueLock);
    QueuedBatches.Push(OpenBatch);
    INT64 id = OpenBatchId.load(std::memory_order_relaxed);
    LastFlushedBatchId.store(id, std::memory_order_release);
    OpenBatchId.store(id + 1, std::memory_order_release);
    OpenBatch = WritePtr = nullptr;
    BytesLeft = 0;
    if (ConsumerWaiting) {
        ConsumerWaiting = 0;
        SetEvent(BatchQueuedEvent);
    }
    LeaveCriticalSection(&QueueLock);

    // A consumer known to be gone runs nothing: take the batch back at once.
    if (IsConsumerLost()) ReclaimLostBatches();
    AcquireBatch();
}

void MtWorkerThread::TakeFreeBatch() {
    OpenBatch = WritePtr = static_cast<BYTE*>(FreeBatches.Pop());
    BytesLeft = BatchSize - kMtBatchEndSize;
}

template <typename Done>
void MtWorkerThread::WaitForConsumer(Done done) {
    for (;;) {
        EnterCriticalSection(&QueueLock);
        if (done()) {
            LeaveCriticalSection(&QueueLock);
            return;
        }
        ProducerWaiting = 1;
        LeaveCriticalSection(&QueueLock);
        if (!WorkerThread::WaitEventWhileAlive(BatchReturnedEvent, &ConsumerThread, WaitSlice()))
            ReclaimLostBatches();
    }
}

void MtWorkerThread::AcquireBatch() {
    WaitForConsumer([this] {
        if (FreeBatches.Count == 0) return false;
        TakeFreeBatch();
        return true;
    });
    if (AfterFlushCallback) AfterFlushCallback(CallbackContext);
}

BOOL MtWorkerThread::WaitForBatch(INT64 id) {
    INT64 open = OpenBatchId.load(std::memory_order_relaxed);
    if (id > open) id = open;
    if (id == open) FlushBatch();
    if (id > CompletedBatches.load(std::memory_order_acquire))
        WaitForConsumer([&] { return id <= CompletedBatches.load(std::memory_order_relaxed); });
    return BatchRan(id) ? TRUE : FALSE;
}

BOOL MtWorkerThread::WaitIdle() {
    return WaitForBatch(HoldsCommands() ? OpenBatchId.load(std::memory_order_relaxed)
                                        : LastFlushedBatchId.load(std::memory_order_relaxed));
}

void MtWorkerThread::StallConsumer() {
    // StallInProgress before StallRequest: a consumer that sees the request also sees that the
    // staller has not yet got the lock, and spins until it has.
    StallInProgress.store(1, std::memory_order_release);
    StallRequest.store(1, std::memory_order_release);
    EnterCriticalSection(&ConsumerLock);
    StallInProgress.store(0, std::memory_order_release);
}

void MtWorkerThread::ResumeConsumer() {
    StallRequest.store(0, std::memory_order_release);
    LeaveCriticalSection(&ConsumerLock);
}

// The consumer thread has ended without its quit command. Its batches go back to FreeBatches
// and count as completed, so that no producer waits for ever, but they are recorded as lost
// and their commands are handed to the owner's discard callback instead of being run. The
// whole reclaim, the walk of the queued ring and the discard callbacks included, runs under
// QueueLock, as every other touch of the rings does: no flush can queue a batch between the
// walk and the take-back, so every command that is taken back has been seen by the callback.
// The discard callback therefore must not use this worker.
void MtWorkerThread::ReclaimLostBatches() {
    EnterCriticalSection(&QueueLock);
    ProducerWaiting = 0;
    if (!ConsumerLost.load(std::memory_order_relaxed)) {
        FirstLostBatchId.store(CompletedBatches.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        ConsumerLost.store(1, std::memory_order_release);
    }
    INT64 done = CompletedBatches.load(std::memory_order_relaxed);
    if (ConsumerBatch) {
        if (ConsumerNext) DiscardFrom(ConsumerNext);
        FreeBatches.Push(ConsumerBatch);
        ++done;
        ConsumerBatch = nullptr;
        ConsumerNext = nullptr;
    }
    while (QueuedBatches.Count != 0) {
        auto* batch = static_cast<BYTE*>(QueuedBatches.Pop());
        DiscardFrom(reinterpret_cast<MtCommand*>(batch));
        FreeBatches.Push(batch);
        ++done;
    }
    CompletedBatches.store(done, std::memory_order_release);
    LeaveCriticalSection(&QueueLock);
}

void MtWorkerThread::DiscardFrom(MtCommand* cmd) {
    while (cmd && cmd->Handler != &MtWorkerThread::BatchEndCommand) {
        MtCommand* next = cmd->Next;
        if (DiscardCallback && !IsEngineCommand(cmd->Handler)) DiscardCallback(DiscardContext, cmd->Handler, cmd + 1);
        cmd = next;
    }
}

// ---------------------------------------------------------------------------------------------
// Consumer side

unsigned __stdcall MtWorkerThread::ThreadProc(void* worker) {
    static_cast<MtWorkerThread*>(worker)->ConsumerLoop();
    return 0;
}

bool MtWorkerThread::TakeQueuedBatch() {
    ConsumerBatch = static_cast<BYTE*>(QueuedBatches.Pop());
    ConsumerNext = reinterpret_cast<MtCommand*>(ConsumerBatch);
    return ConsumerBatch != nullptr;
}

void MtWorkerThread::WaitQueuedBatch() {
    for (;;) {
        EnterCriticalSection(&QueueLock);
        bool taken = TakeQueuedBatch();
        if (!taken) ConsumerWaiting = 1;
        LeaveCriticalSection(&QueueLock);
        if (taken) return;
        WaitForSingleObject(BatchQueuedEvent, INFINITE);
    }
}

void MtWorkerThread::ReturnBatch() {
    EnterCriticalSection(&QueueLock);
    FreeBatches.Push(ConsumerBatch);
    CompletedBatches.store(CompletedBatches.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    ConsumerBatch = nullptr;
    ConsumerNext = nullptr;
    if (ProducerWaiting) {
        ProducerWaiting = 0;
        SetEvent(BatchReturnedEvent);
    }
    LeaveCriticalSection(&QueueLock);
}

void MtWorkerThread::YieldToStaller(UINT spin) {
    // Lets the staller take ConsumerLock before the consumer asks for it again.
    while (StallInProgress.load(std::memory_order_acquire)) {
        if (SpinCount == 0 || spin > 0) {
            if (spin > 0) --spin;
            YieldProcessor();
        } else {
            Sleep(0);
        }
    }
}

void MtWorkerThread::ConsumerLoop() {
    WaitQueuedBatch();
    for (;;) {
        EnterCriticalSection(&ConsumerLock);
        for (;;) {
            MtCommand* cmd = ConsumerNext;
            ConsumerNext = cmd->Next;
            cmd->Handler(cmd + 1, cmd);
            if (ConsumerExit) return;  // the quit command has given the batch and the lock back
            if (StallRequest.load(std::memory_order_acquire)) break;
        }
        UINT spin = SpinCount;
        LeaveCriticalSection(&ConsumerLock);
        YieldToStaller(spin);
    }
}

void MtWorkerThread::BatchEndCommand(void* payload, MtCommand*) {
    MtWorkerThread* w = static_cast<BatchEndPayload*>(payload)->Worker;
    LeaveCriticalSection(&w->ConsumerLock);
    w->ReturnBatch();
    w->WaitQueuedBatch();
    EnterCriticalSection(&w->ConsumerLock);
}

void MtWorkerThread::QuitCommand(void* payload, MtCommand*) {
    MtWorkerThread* w = static_cast<QuitPayload*>(payload)->Worker;
    w->ReturnBatch();
    LeaveCriticalSection(&w->ConsumerLock);
    // The consumer loop returns to the thread procedure; the batch end behind never runs.
    w->ConsumerExit = 1;
}

void MtWorkerThread::ExecuteChainCommand(void* payload, MtCommand*) {
    auto* p = static_cast<ExecuteChainPayload*>(payload);
    MtWorkerThread* w = p->Worker;
    for (MtCommand* cmd = p->First; cmd;) {
        MtCommand* next = cmd->Next;
        cmd->Handler(cmd + 1, nullptr);
        if (w->ConsumerExit) return;
        if (w->StallRequest.load(std::memory_order_acquire)) {
            // A stall takes effect between two commands of the chain as well.
            UINT spin = w->SpinCount;
            LeaveCriticalSection(&w->ConsumerLock);
            w->YieldToStaller(spin);
            EnterCriticalSection(&w->ConsumerLock);
        }
        cmd = next;
    }
}

bool WriteExecuteChainCommand(MtCommandSink* sink, MtWorkerThread* runner, MtCommand* first) {
    void* p = AllocCommandPacket(sink, &MtWorkerThread::ExecuteChainCommand, sizeof(ExecuteChainPayload));
    if (!p) return false;
    auto* chain = static_cast<ExecuteChainPayload*>(p);
    chain->Worker = runner;
    chain->First = first;
    return true;
}

}  // namespace tdn
