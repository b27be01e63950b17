// The worker-thread engine: producers append commands to fixed-size batches, one consumer
// thread runs every batch in order and hands the emptied batch back.
//
// Every asynchronous path of the driver is one MtWorkerThread: the entry-point worker that
// replays DDI calls, the per-GPU workers that feed the vendor drivers and the callback worker
// of the Direct3D 9 pass-through device. The engine knows nothing of Direct3D: a command is a
// handler address followed by a payload, and the consumer calls the handler with the payload.
//
// Producers synchronise with the consumer in four ways: wait until one batch has run
// (WaitForBatch), drain everything written so far (WaitIdle), park the consumer between two
// commands (StallConsumer / ResumeConsumer), and batch ids compared with CompletedBatches.
//
// The producer side is single-producer: the owner serialises it (device lock, per-GPU lock,
// front-end lock) or only one thread ever produces.
#pragma once

#include "win32/win32.h"
#include "base/containers.h"
#include "base/worker_thread.h"

#include <atomic>
#include <cstdint>

namespace tdn {

struct MtCommand;
class MtWorkerThread;

// Runs one command on the consumer thread. The consumer loop passes the command itself as the
// second argument; a recorded chain passes null, so no handler may depend on it.
using MtCommandHandler = void (*)(void* payload, MtCommand* command);

// Called on the producer's thread each time a batch has been opened.
using MtAfterFlushCallback = void (*)(void* context);

// Called on the producer's thread for every command that a worker whose consumer thread has
// ended takes back without running, so that the owner can release what the command owns. It
// runs under the worker's QueueLock and must not use the worker.
using MtDiscardCallback = void (*)(void* context, MtCommandHandler handler, void* payload);

// One recorded call: {Handler, Next, payload rounded up to 16 bytes}.
struct MtCommand {
    MtCommandHandler Handler;
    MtCommand* Next;  // the command right behind this one; 0 at the end of a chunk and in a batch end

    void* Payload() { return this + 1; }
};
static_assert(sizeof(MtCommand) == 16, "command header is 16 bytes");

constexpr UINT kMtCommandHeaderSize = 16;
constexpr UINT kMtBatchEndSize = 24;      // handler, next, worker
constexpr UINT kMtQuitSize = 32;          // handler, next, worker, unused
constexpr UINT kMtExecuteChainSize = 32;  // handler, next, worker, first command of the chain

// round16 in 64 bits: no wrap for any 32-bit input.
constexpr UINT64 MtRound16(UINT64 n) { return (n + 15) & ~UINT64(15); }

// The interface through which producers reserve commands, in a worker's batch or in a
// deferred context's recording chunk. The three operations keep this slot order.
class MtCommandSink {
public:
    // Slot 0: the largest payload that AllocCommand accepts.
    virtual UINT GetMaxCommandSize() = 0;
    // Slot 1: the payload address of a new command whose Handler and Next are set, or null.
    virtual void* AllocCommand(MtCommandHandler handler, UINT64 payloadSize) = 0;
    // Slot 2: closes the batch (or chunk) being filled and opens a new one.
    virtual void FlushBatch() = 0;

    // The form of slot 2 that in-place writers call when their command did not fit.
    void FlushBatchEntry(MtCommandHandler, UINT64, UINT64) { FlushBatch(); }

    // Written in place by producers that reserve fixed-size commands themselves.
    BYTE* OpenBatch = nullptr;  // start of the batch being filled; equal to WritePtr while it is empty
    BYTE* WritePtr = nullptr;   // where the next command goes
    UINT BytesLeft = 0;         // bytes that may still be reserved in the open batch

protected:
    MtCommandSink() = default;
    ~MtCommandSink() = default;
};

// In-place reservation of round16(size) + 16 bytes without the largest-command test: flushes
// first when the open batch is short. Null when the command cannot fit even a fresh batch or
// chunk (the caller then makes the call itself, after draining a worker).
inline void* AllocCommandPacket(MtCommandSink* sink, MtCommandHandler handler, UINT64 payloadSize) {
    if (payloadSize > 0xFFFFFFFFull) return nullptr;
    UINT64 need = MtRound16(payloadSize) + kMtCommandHeaderSize;
    if (sink->BytesLeft < need) {
        sink->FlushBatch();
        if (sink->BytesLeft < need) return nullptr;
    }
    auto* cmd = reinterpret_cast<MtCommand*>(sink->WritePtr);
    sink->BytesLeft -= UINT(need);
    sink->WritePtr += need;
    cmd->Next = reinterpret_cast<MtCommand*>(sink->WritePtr);
    cmd->Handler = handler;
    return cmd + 1;
}

// The sizes of one worker, from the settings of its kind. Defaults are those of a Direct3D
// 10/11 GpuMt worker.
struct MtWorkerConfig {
    UINT BatchCount = 32;
    UINT BatchSize = 32768;
    UINT MaxCommandSize = 0;  // 0: the batch size - 40
    UINT SpinCount = 1000;    // MtSpinCount
    UINT WaitTimeoutMs = 10;  // MtWaitTimeoutMs
    MtAfterFlushCallback AfterFlushCallback = nullptr;
    void* CallbackContext = nullptr;

    static MtWorkerConfig EpMt10();   // 32 x 32768, largest command 7168
    static MtWorkerConfig GpuMt10();  // 32 x 32768, largest command 0
    static MtWorkerConfig EpMt9();    // 32 x 32768, largest command 7168
    static MtWorkerConfig GpuMt9();   // 32 x 32768, largest command 0
    static MtWorkerConfig XlatMt();   // 16 x 4096, largest command 960
};

// Bounds on the sizes a worker accepts: settings words come from the registry.
constexpr UINT kMtMinBatchSize = 64;                    // a quit command and a batch end always fit
constexpr UINT kMtMaxBatchSize = 16u << 20;             // 16 MiB per batch
constexpr UINT kMtMaxBatchCount = 1024;
constexpr UINT64 kMtMaxBatchBlock = UINT64(256) << 20;  // all batches of one worker
constexpr UINT kMtMaxWaitSliceMs = 100;                 // a dead consumer is always noticed

class MtWorkerThread final : public MtCommandSink {
public:
    // Null when the sizes are out of bounds or anything could not be made; nothing is left behind.
    static MtWorkerThread* Create(UINT batchCount, UINT batchSize, UINT maxCommandSize,
                                  MtAfterFlushCallback afterFlushCallback, void* callbackContext, UINT spinCount,
                                  UINT waitTimeoutMs);
    static MtWorkerThread* Create(const MtWorkerConfig& config);
    // Runs everything already written, ends the consumer thread and frees the worker. A consumer
    // that does not end is left with its memory: the worker is never freed under it.
    static void Destroy(MtWorkerThread* worker);

    // MtCommandSink
    UINT GetMaxCommandSize() override;
    void* AllocCommand(MtCommandHandler handler, UINT64 payloadSize) override;
    void FlushBatch() override;

    // Returns when batch `id` has been dealt with: TRUE when it ran, FALSE when its consumer
    // thread had ended and the batch was taken back without running. An id beyond the open
    // batch is treated as the open batch.
    BOOL WaitForBatch(INT64 id);
    // Everything written so far: the open batch when it holds a command, else the last flushed.
    BOOL WaitIdle();
    // Parks the consumer between two commands and holds ConsumerLock until ResumeConsumer.
    void StallConsumer();
    void ResumeConsumer();

    bool HoldsCommands() const { return OpenBatch != WritePtr; }
    bool IsBatchDone(INT64 id) const { return id <= CompletedBatches.load(std::memory_order_acquire); }
    // False for a batch that was taken back from an ended consumer without running.
    bool BatchRan(INT64 id) const {
        INT64 lost = FirstLostBatchId.load(std::memory_order_acquire);
        return lost == 0 || id < lost;
    }
    // True once the consumer thread has been found ended without the quit command.
    bool IsConsumerLost() const { return ConsumerLost.load(std::memory_order_acquire) != 0; }
    // Set by the owner right after Create, before any command that owns memory is written.
    void SetDiscardCallback(MtDiscardCallback callback, void* context) {
        DiscardCallback = callback;
        DiscardContext = context;
    }

    // Engine commands; their payload begins with the worker.
    static void BatchEndCommand(void* payload, MtCommand* command);
    static void QuitCommand(void* payload, MtCommand* command);
    static void ExecuteChainCommand(void* payload, MtCommand* command);

    // Producer line (the MtCommandSink members) comes first.

    // Configuration
    alignas(64) BYTE* BatchBlock = nullptr;
    UINT BatchCount = 0;
    UINT BatchSize = 0;       // rounded up to 16
    UINT MaxCommandSize = 0;  // the normalised largest command; payloads up to its multiple of 16
    UINT Running = 0;         // 1 once the consumer thread has been started
    MtAfterFlushCallback AfterFlushCallback = nullptr;
    void* CallbackContext = nullptr;
    UINT SpinCount = 0;
    UINT WaitTimeoutMs = 0;
    MtDiscardCallback DiscardCallback = nullptr;
    void* DiscardContext = nullptr;

    // Ids, published to other threads with release stores.
    alignas(64) std::atomic<INT64> OpenBatchId{1};  // the batch being filled; the first has id 1
    std::atomic<INT64> LastFlushedBatchId{0};       // the last batch handed to the consumer
    std::atomic<INT64> FirstLostBatchId{0};         // 0, or the first batch that never ran
    std::atomic<UINT> ConsumerLost{0};

    // Consumer line
    alignas(64) BYTE* ConsumerBatch = nullptr;  // the batch being run, null between batches
    MtCommand* ConsumerNext = nullptr;          // the next command the consumer runs
    UINT ConsumerExit = 0;                      // set by the quit command: the loop returns

    // Rings and flags
    alignas(64) PtrRing FreeBatches;  // batches ready to be filled
    PtrRing QueuedBatches;            // flushed batches waiting for the consumer
    std::atomic<INT64> CompletedBatches{0};
    UINT ProducerWaiting = 0;  // under QueueLock
    UINT ConsumerWaiting = 0;  // under QueueLock
    std::atomic<UINT> StallRequest{0};
    std::atomic<UINT> StallInProgress{0};

    // Locks
    alignas(64) CRITICAL_SECTION ConsumerLock;  // held by the consumer while commands run
    CRITICAL_SECTION QueueLock;                 // both rings, CompletedBatches, the flush ids, the waiting flags

    alignas(64) HANDLE BatchReturnedEvent = nullptr;
    HANDLE BatchQueuedEvent = nullptr;
    WorkerThread ConsumerThread;

private:
    MtWorkerThread() = default;
    ~MtWorkerThread() = default;

    static unsigned __stdcall ThreadProc(void* worker);
    void ConsumerLoop();
    void WaitQueuedBatch();
    bool TakeQueuedBatch();
    void TakeFreeBatch();
    void ReturnBatch();
    void AcquireBatch();
    // Until done() (asked under QueueLock) is true: marks the producer waiting and sleeps until
    // a batch comes back, taking the batches back when the consumer has ended.
    template <typename Done>
    void WaitForConsumer(Done done);
    void YieldToStaller(UINT spin);
    void ReclaimLostBatches();
    void DiscardFrom(MtCommand* command);
    void WriteQuitCommand();
    void FreeResources();
    UINT WaitSlice() const;
};

// Writes an ExecuteChainCommand into `sink`: `runner`'s consumer runs the chain that starts at
// `first` (a recorded chunk whose last command has Next 0). False when it cannot be reserved.
bool WriteExecuteChainCommand(MtCommandSink* sink, MtWorkerThread* runner, MtCommand* first);

}  // namespace tdn
