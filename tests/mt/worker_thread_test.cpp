#include "mt/mt_reasons.h"
#include "mt/mt_worker_thread.h"
#include "mt_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace mttest;
using tdn::MtWorkerConfig;

namespace {

MtWorkerThread* Make(UINT count, UINT size, UINT maxCommand = 0, UINT spin = 1000, UINT timeoutMs = 10,
                     tdn::MtAfterFlushCallback cb = nullptr, void* ctx = nullptr) {
    return MtWorkerThread::Create(count, size, maxCommand, cb, ctx, spin, timeoutMs);
}

struct FlushCounter {
    std::atomic<int> calls{0};
    std::atomic<DWORD> lastThread{0};
};

void CountFlush(void* ctx) {
    auto* c = static_cast<FlushCounter*>(ctx);
    c->calls++;
    c->lastThread = GetCurrentThreadId();
}

// ---------------------------------------------------------------------------------------------

struct SizeCase {
    UINT batchSize, givenMax;
    UINT expectBatchSize, expectMax, expectAccepted;
};

TEST(MtWorkerThreadSizes, NormalisesBatchSizeAndLargestCommand) {
    const SizeCase cases[] = {
        {32768, 0, 32768, 32728, 32720},          {32768, 7168, 32768, 7168, 7168},
        {32768, 1, 32768, 1, 0},                  {32768, 32727, 32768, 32727, 32720},
        {32768, 32728, 32768, 32728, 32720},      {32768, 0xFFFFFFFFu, 32768, 32728, 32720},
        {4000, 0, 4000, 3960, 3952},              {4001, 0, 4016, 3976, 3968},
        {4001, 7170, 4016, 3976, 3968},           {32768, 7170, 32768, 7170, 7168},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.batchSize << " / " << c.givenMax);
        MtWorkerThread* w = Make(2, c.batchSize, c.givenMax);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->BatchSize, c.expectBatchSize);
        EXPECT_EQ(w->MaxCommandSize, c.expectMax);
        EXPECT_EQ(w->GetMaxCommandSize(), c.expectAccepted);
        EXPECT_EQ(w->BytesLeft, c.expectBatchSize - 24);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(w) % 64, 0u);
        MtWorkerThread::Destroy(w);
    }
}

TEST(MtWorkerThreadSizes, RefusesBatchBlocksOutsideTheBounds) {
    struct Case {
        UINT count, size;
        bool made;
    };
    const Case cases[] = {
        {0, 32768, false},          {1, 48, false},        {1, 49, true},  // 49 rounds to 64
        {1, 0, false},              {2, 0xFFFFFFF8u, false},               // would round past 32 bits
        {65537, 65536, false},      // a 32-bit product would wrap to 65536
        {1025, 64, false},          {1, (16u << 20) + 1, false},
        {17, 16u << 20, false},     // 272 MiB of batches
        {1, 16u << 20, true},       {32, 32768, true},
    };
    SIZE_T before = LiveBlocks();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " x " << c.size);
        MtWorkerThread* w = Make(c.count, c.size);
        EXPECT_EQ(w != nullptr, c.made);
        MtWorkerThread::Destroy(w);
        EXPECT_EQ(LiveBlocks(), before);
    }
}

#if !defined(_WIN32)  // allocation and thread-start failures are injected on the stand-in machine only
TEST(MtWorkerThreadCreate, LeavesNothingBehindWhenAPartCannotBeMade) {
    SIZE_T blocks = LiveBlocks();
    unsigned threads = tdnwin32::LiveThreads();
    int failures = 0;
    for (unsigned skip = 0;; ++skip) {
        tdnwin32::FailHeapAlloc(skip);
        MtWorkerThread* w = Make(4, 256);
        tdnwin32::ClearFailures();
        if (w) {
            MtWorkerThread::Destroy(w);
            break;
        }
        ++failures;
        EXPECT_EQ(LiveBlocks(), blocks) << "skip " << skip;
        EXPECT_EQ(tdnwin32::LiveThreads(), threads) << "skip " << skip;
    }
    EXPECT_GE(failures, 3);  // object, rings, batch block

    tdnwin32::FailThreadStart(0);
    EXPECT_EQ(Make(4, 256), nullptr);
    tdnwin32::ClearFailures();
    EXPECT_EQ(LiveBlocks(), blocks);
    EXPECT_EQ(tdnwin32::LiveThreads(), threads);
}
#endif

// ---------------------------------------------------------------------------------------------

TEST(MtWorkerThreadOrder, RunsEveryCommandInOrderOnOneThreadAcrossBatches) {
    FlushCounter flushes;
    MtWorkerThread* w = Make(4, 256, 0, 1000, 10, &CountFlush, &flushes);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(flushes.calls, 1);

    RunLog log;
    constexpr UINT kCommands = 3000;
    for (UINT i = 0; i < kCommands; ++i) {
        ASSERT_TRUE(WriteRecord(w, &log, i, 16 + (i * 37) % 190));
        ASSERT_EQ(w->OpenBatchId.load(), w->LastFlushedBatchId.load() + 1);
        if (i % 500 == 499) {
            INT64 id = w->OpenBatchId.load();
            EXPECT_TRUE(w->WaitForBatch(id));
            EXPECT_GE(w->CompletedBatches.load(), id);
        }
    }
    EXPECT_TRUE(w->WaitIdle());
    EXPECT_EQ(w->CompletedBatches.load(), w->LastFlushedBatchId.load());

    ASSERT_EQ(log.seqs.size(), kCommands);
    for (UINT i = 0; i < kCommands; ++i) ASSERT_EQ(log.seqs[i], i);
    for (DWORD t : log.threads) ASSERT_EQ(t, log.threads[0]);
    EXPECT_NE(log.threads[0], GetCurrentThreadId());
    EXPECT_GT(w->LastFlushedBatchId.load(), 100);  // many batches, each reused many times
    EXPECT_EQ(flushes.calls, 1 + w->LastFlushedBatchId.load());
    EXPECT_EQ(flushes.lastThread, GetCurrentThreadId());
    MtWorkerThread::Destroy(w);
}

TEST(MtWorkerThreadIds, CompletedBatchesFollowsTheIdsTheConsumerPassed) {
    MtWorkerThread* w = Make(8, 256);
    ASSERT_NE(w, nullptr);
    Gate gate;
    RunLog log;
    ASSERT_TRUE(WriteGate(w, &gate));
    w->FlushBatch();  // batch 1 holds the gate
    ASSERT_TRUE(WriteRecord(w, &log, 0));
    w->FlushBatch();  // batch 2
    gate.WaitStarted();
    EXPECT_EQ(w->CompletedBatches.load(), 0);
    EXPECT_FALSE(w->IsBatchDone(1));
    EXPECT_EQ(w->OpenBatchId.load(), 3);
    gate.Open();
    EXPECT_TRUE(w->WaitForBatch(2));
    EXPECT_GE(w->CompletedBatches.load(), 2);
    EXPECT_EQ(log.seqs.size(), 1u);
    MtWorkerThread::Destroy(w);
}

TEST(MtWorkerThreadIds, WaitForTheOpenBatchFlushesItEvenWhenEmpty) {
    FlushCounter flushes;
    MtWorkerThread* w = Make(4, 256, 0, 1000, 10, &CountFlush, &flushes);
    ASSERT_NE(w, nullptr);

    // An empty open batch and nothing flushed: WaitIdle has nothing to flush.
    EXPECT_TRUE(w->WaitIdle());
    EXPECT_EQ(w->LastFlushedBatchId.load(), 0);
    EXPECT_EQ(flushes.calls, 1);

    EXPECT_TRUE(w->WaitForBatch(1));
    EXPECT_EQ(w->LastFlushedBatchId.load(), 1);
    EXPECT_EQ(w->OpenBatchId.load(), 2);
    EXPECT_GE(w->CompletedBatches.load(), 1);
    EXPECT_EQ(flushes.calls, 2);

    // An id beyond the open batch is the open batch.
    EXPECT_TRUE(w->WaitForBatch(1000));
    EXPECT_EQ(w->LastFlushedBatchId.load(), 2);

    // A batch that has run: no lock is taken (QueueLock is held by another thread meanwhile).
    HANDLE held = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread holder([&] {
        EnterCriticalSection(&w->QueueLock);
        SetEvent(held);
        WaitForSingleObject(release, INFINITE);
        LeaveCriticalSection(&w->QueueLock);
    });
    WaitForSingleObject(held, INFINITE);
    EXPECT_TRUE(w->WaitForBatch(1));
    EXPECT_TRUE(w->WaitForBatch(0));
    SetEvent(release);
    holder.join();
    CloseHandle(held);
    CloseHandle(release);
    MtWorkerThread::Destroy(w);
}

TEST(MtWorkerThreadBackPressure, FlushWaitsUntilTheConsumerReturnsABatch) {
    FlushCounter flushes;
    MtWorkerThread* w = Make(2, 256, 0, 1000, 10, &CountFlush, &flushes);
    ASSERT_NE(w, nullptr);
    Gate gate;
    RunLog log;
    ASSERT_TRUE(WriteGate(w, &gate));
    w->FlushBatch();  // batch 1: the consumer holds it
    gate.WaitStarted();
    ASSERT_TRUE(WriteRecord(w, &log, 1));

    std::atomic<bool> flushed{false};
    std::thread producer([&] {
        w->FlushBatch();  // batch 2 queued; no batch is free
        flushed = true;
    });
    while (!ProducerWaiting(w)) Sleep(1);
    EXPECT_FALSE(flushed);
    EXPECT_EQ(flushes.calls, 2);  // creation and the first flush only
    gate.Open();
    producer.join();
    EXPECT_TRUE(flushed);
    EXPECT_EQ(flushes.calls, 3);
    EXPECT_TRUE(w->WaitIdle());
    EXPECT_EQ(log.seqs, std::vector<UINT>{1});
    MtWorkerThread::Destroy(w);
}

// ---------------------------------------------------------------------------------------------

struct StallLog {
    std::vector<int> events;  // appended by the consumer and by the staller while it holds the lock
};

struct MarkPayload {
    StallLog* log;
    int begin, end;
    Gate* gate;  // null: no wait between begin and end
};

void MarkHandler(void* payload, MtCommand*) {
    auto* p = static_cast<MarkPayload*>(payload);
    p->log->events.push_back(p->begin);
    if (p->gate) GateHandler(&p->gate, nullptr);
    p->log->events.push_back(p->end);
}

void WriteMark(tdn::MtCommandSink* sink, StallLog* log, int begin, int end, Gate* gate) {
    auto* p = static_cast<MarkPayload*>(tdn::AllocCommandPacket(sink, &MarkHandler, sizeof(MarkPayload)));
    ASSERT_NE(p, nullptr);
    *p = MarkPayload{log, begin, end, gate};
}

// A recorded chunk: commands back to back, the last one's Next 0.
struct Chunk : tdn::MtCommandSink {
    alignas(16) BYTE bytes[512];
    Chunk() {
        OpenBatch = WritePtr = bytes;
        BytesLeft = sizeof(bytes);
    }
    UINT GetMaxCommandSize() override { return 256; }
    void* AllocCommand(tdn::MtCommandHandler h, UINT64 n) override { return tdn::AllocCommandPacket(this, h, n); }
    void FlushBatch() override {}
    MtCommand* Close() {
        MtCommand* last = nullptr;
        for (BYTE* p = bytes; p < WritePtr; p = reinterpret_cast<BYTE*>(last->Next)) last = reinterpret_cast<MtCommand*>(p);
        if (last) last->Next = nullptr;
        return reinterpret_cast<MtCommand*>(bytes);
    }
};

TEST(MtWorkerThreadStall, ParksTheConsumerOnlyBetweenTwoCommands) {
    struct Case {
        bool chain;
        UINT spin;
    };
    const Case cases[] = {{false, 1000}, {true, 1000}, {false, 0}, {true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "chain " << c.chain << " spin " << c.spin);
        MtWorkerThread* w = Make(4, 1024, 0, c.spin);
        ASSERT_NE(w, nullptr);
        StallLog log;
        Gate gate;
        Chunk chunk;
        tdn::MtCommandSink* target = c.chain ? static_cast<tdn::MtCommandSink*>(&chunk) : w;
        WriteMark(target, &log, 1, 2, &gate);  // A waits inside the command
        WriteMark(target, &log, 3, 4, nullptr);  // B
        if (c.chain) {
            ASSERT_TRUE(tdn::WriteExecuteChainCommand(w, w, chunk.Close()));
        }
        w->FlushBatch();
        gate.WaitStarted();

        // A second thread lets A finish once the stall has been asked for, so the stall is
        // requested while a command runs.
        std::thread opener([&] {
            while (w->StallRequest.load() == 0) Sleep(0);
            gate.Open();
        });
        w->StallConsumer();
        log.events.push_back(100);  // parked: A has ended and B has not begun
        opener.join();
        w->ResumeConsumer();
        EXPECT_TRUE(w->WaitIdle());
        EXPECT_EQ(log.events, (std::vector<int>{1, 2, 100, 3, 4}));
        MtWorkerThread::Destroy(w);
    }
}

TEST(MtWorkerThreadStall, StallsAConsumerThatWaitsForABatch) {
    MtWorkerThread* w = Make(4, 256);
    ASSERT_NE(w, nullptr);
    RunLog log;
    EXPECT_TRUE(w->WaitIdle());
    w->StallConsumer();  // the consumer waits for a batch and does not hold its lock
    ASSERT_TRUE(WriteRecord(w, &log, 7));
    w->FlushBatch();
    // The batch is queued but nothing runs until the resume.
    EXPECT_FALSE(w->IsBatchDone(w->LastFlushedBatchId.load()));
    w->ResumeConsumer();
    EXPECT_TRUE(w->WaitIdle());
    EXPECT_EQ(log.seqs, std::vector<UINT>{7});
    MtWorkerThread::Destroy(w);
}

// ---------------------------------------------------------------------------------------------

TEST(MtWorkerThreadOversized, DrainsWritesNothingAndReturnsNull) {
    struct Case {
        UINT batchSize, max;
        UINT64 payload;
        bool accepted;
    };
    const Case cases[] = {
        {32768, 7168, 7169, false},
        {32768, 7168, 7153, true},
        {32768, 7168, 7168, true},
        {32768, 7168, (UINT64(1) << 32) + 16, false},  // wraps to 32 in 32-bit rounding
        {32768, 7168, ~UINT64(0), false},
        {4096, 0, 4048, true},  // the largest payload: fills a fresh batch up to its batch end
        {4096, 0, 4049, false},
        {4096, 0, 4056, false},  // the normalised largest command, not a multiple of 16
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.batchSize << " / " << c.max << " / " << c.payload);
        MtWorkerThread* w = Make(4, c.batchSize, c.max);
        ASSERT_NE(w, nullptr);
        RunLog log;
        ASSERT_TRUE(WriteRecord(w, &log, 1));
        UINT leftBefore = w->BytesLeft;
        void* p = w->AllocCommand(&RecordHandler, c.payload);
        EXPECT_EQ(p != nullptr, c.accepted);
        if (c.accepted) {
            FillRecord(p, &log, 2, sizeof(RecordPayload));
            UINT need = UINT((c.payload + 15) & ~15u) + 16;
            if (leftBefore >= need) {
                EXPECT_EQ(w->BytesLeft, leftBefore - need);
            } else {
                // It went into a fresh batch; with the largest payload exactly up to the batch end.
                EXPECT_EQ(w->BytesLeft, c.batchSize - 24 - need);
                EXPECT_EQ(static_cast<BYTE*>(p) + c.payload, w->OpenBatch + c.batchSize - 32);
            }
            EXPECT_TRUE(w->WaitIdle());
            EXPECT_EQ(log.seqs, (std::vector<UINT>{1, 2}));
        } else {
            // The first command has run and the open batch holds nothing.
            EXPECT_EQ(log.seqs, std::vector<UINT>{1});
            EXPECT_FALSE(w->HoldsCommands());
            EXPECT_EQ(w->CompletedBatches.load(), w->LastFlushedBatchId.load());
        }
        MtWorkerThread::Destroy(w);
    }
}

// ---------------------------------------------------------------------------------------------

struct Discarded {
    std::vector<UINT> seqs;
};

void DiscardRecord(void* ctx, tdn::MtCommandHandler handler, void* payload) {
    if (handler == &RecordHandler) static_cast<Discarded*>(ctx)->seqs.push_back(static_cast<RecordPayload*>(payload)->seq);
}

struct OwnedPayload {
    void* block;
};

void OwnedHandler(void* payload, MtCommand*) { tdn::PrivateHeapFree(static_cast<OwnedPayload*>(payload)->block); }

void DiscardOwned(void* ctx, tdn::MtCommandHandler handler, void* payload) {
    DiscardRecord(ctx, handler, payload);
    if (handler == &OwnedHandler) tdn::PrivateHeapFree(static_cast<OwnedPayload*>(payload)->block);
}

TEST(MtWorkerThreadDeadConsumer, QueuedCommandsAreReportedNotRunAndReleased) {
    enum class Notice { WaitForBatch, FullRings, Destroy };
    struct Case {
        Notice notice;
        UINT timeoutMs;
    };
    // An infinite wait slice would never look at the consumer: it is bounded.
    const Case cases[] = {{Notice::WaitForBatch, 10}, {Notice::FullRings, 10}, {Notice::Destroy, 10},
                          {Notice::WaitForBatch, INFINITE}};
    for (const Case& c : cases) {
        Notice notice = c.notice;
        SCOPED_TRACE(testing::Message() << int(notice) << " / " << c.timeoutMs);
        SIZE_T blocks = LiveBlocks();
        unsigned threads = tdntest::LiveThreadCount();
        MtWorkerThread* w = Make(2, 256, 0, 1000, c.timeoutMs);
        ASSERT_NE(w, nullptr);
        Discarded discarded;
        w->SetDiscardCallback(&DiscardOwned, &discarded);
        RunLog log;
        ASSERT_TRUE(WriteRecord(w, &log, 0));
        ASSERT_TRUE(WriteEndConsumer(w));
        ASSERT_TRUE(WriteRecord(w, &log, 1));
        w->FlushBatch();  // batch 1: runs 0, then the consumer is gone
        auto* owned = static_cast<OwnedPayload*>(w->AllocCommand(&OwnedHandler, sizeof(OwnedPayload)));
        ASSERT_NE(owned, nullptr);
        owned->block = tdn::PrivateHeapAlloc(64);
        ASSERT_TRUE(WriteRecord(w, &log, 2));

        if (notice == Notice::WaitForBatch) {
            EXPECT_FALSE(w->WaitForBatch(w->OpenBatchId.load()));
            EXPECT_TRUE(w->IsConsumerLost());
        } else if (notice == Notice::FullRings) {
            w->FlushBatch();  // batch 2 queued, and no batch is free until the dead consumer's are taken back
            // Known gone: a command written now is taken back at its flush.
            ASSERT_TRUE(WriteRecord(w, &log, 3));
            w->FlushBatch();
            EXPECT_TRUE(w->IsConsumerLost());
            EXPECT_FALSE(w->WaitIdle());
        }
        MtWorkerThread::Destroy(w);

        EXPECT_EQ(log.seqs, std::vector<UINT>{0});
        std::vector<UINT> expect = notice == Notice::FullRings ? std::vector<UINT>{1, 2, 3} : std::vector<UINT>{1, 2};
        EXPECT_EQ(discarded.seqs, expect);
        EXPECT_EQ(LiveBlocks(), blocks);  // the owned block was released, the worker freed
        EXPECT_EQ(tdntest::LiveThreadCount(), threads);
    }
}

// The discard callback sees each taken-back command while the rings are still locked: another
// thread can neither flush nor take a batch until the reclaim has ended.
struct LockProbe {
    MtWorkerThread* worker = nullptr;
    std::vector<UINT> seqs;
    unsigned heldDuringDiscard = 0;
};

void DiscardUnderProbe(void* ctx, tdn::MtCommandHandler handler, void* payload) {
    auto* probe = static_cast<LockProbe*>(ctx);
    if (handler != &RecordHandler) return;
    probe->seqs.push_back(static_cast<RecordPayload*>(payload)->seq);
    bool entered = false;
    std::thread other([&] {
        entered = TryEnterCriticalSection(&probe->worker->QueueLock) != FALSE;
        if (entered) LeaveCriticalSection(&probe->worker->QueueLock);
    });
    other.join();
    if (!entered) ++probe->heldDuringDiscard;
}

TEST(MtWorkerThreadDeadConsumer, EveryQueuedBatchIsDiscardedUnderTheQueueLock) {
    MtWorkerThread* w = Make(4, 256, 0, 1000, 10);
    ASSERT_NE(w, nullptr);
    LockProbe probe;
    probe.worker = w;
    w->SetDiscardCallback(&DiscardUnderProbe, &probe);
    RunLog log;
    ASSERT_TRUE(WriteEndConsumer(w));
    ASSERT_TRUE(WriteRecord(w, &log, 1));  // behind the end, in the running batch
    w->FlushBatch();
    // Queued batches behind the dead one, each with a command.
    for (UINT seq = 2; seq <= 3; ++seq) {
        ASSERT_TRUE(WriteRecord(w, &log, seq));
        w->FlushBatch();
    }
    ASSERT_TRUE(WriteRecord(w, &log, 4));
    EXPECT_FALSE(w->WaitIdle());
    MtWorkerThread::Destroy(w);
    EXPECT_TRUE(log.seqs.empty());
    EXPECT_EQ(probe.seqs, (std::vector<UINT>{1, 2, 3, 4}));
    EXPECT_EQ(probe.heldDuringDiscard, 4u);
}

TEST(MtWorkerThreadDestroy, RunsEverythingWrittenThenEndsItsThread) {
    // Open batches with room for the quit command and without.
    const UINT fills[] = {1, 7};
    for (UINT fill : fills) {
        SCOPED_TRACE(fill);
        SIZE_T blocks = LiveBlocks();
        unsigned threads = tdntest::LiveThreadCount();
        MtWorkerThread* w = Make(2, 256);
        ASSERT_NE(w, nullptr);
        RunLog log;
        for (UINT i = 0; i < fill; ++i) ASSERT_TRUE(WriteRecord(w, &log, i, 16));
        if (fill == 7) {
            ASSERT_LT(w->BytesLeft, tdn::kMtQuitSize);
        }
        MtWorkerThread::Destroy(w);
        EXPECT_EQ(log.seqs.size(), fill);
        EXPECT_EQ(LiveBlocks(), blocks);
        EXPECT_EQ(tdntest::LiveThreadCount(), threads);
    }
}

TEST(MtWorkerConfig, DefaultsOfEachWorkerKind) {
    struct Case {
        MtWorkerConfig config;
        UINT count, size, max;
    };
    const Case cases[] = {
        {MtWorkerConfig::EpMt10(), 32, 32768, 7168}, {MtWorkerConfig::GpuMt10(), 32, 32768, 32728},
        {MtWorkerConfig::EpMt9(), 32, 32768, 7168},  {MtWorkerConfig::GpuMt9(), 32, 32768, 32728},
        {MtWorkerConfig::XlatMt(), 16, 4096, 960},
    };
    for (const Case& c : cases) {
        MtWorkerThread* w = MtWorkerThread::Create(c.config);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->BatchCount, c.count);
        EXPECT_EQ(w->BatchSize, c.size);
        EXPECT_EQ(w->MaxCommandSize, c.max);
        EXPECT_EQ(w->SpinCount, 1000u);
        EXPECT_EQ(w->WaitTimeoutMs, 10u);
        MtWorkerThread::Destroy(w);
    }
}

TEST(MtReasons, NamesJoinWorkerAndReason) {
    EXPECT_STREQ(tdn::MtReasonName(tdn::XlatMtFlushReason(2)), "EpMtFlushPresent");
    EXPECT_STREQ(tdn::MtReasonName(tdn::GpuMtFlushPresentOverlay), "GpuMtFlushPresentOverlay");
    EXPECT_STREQ(tdn::MtReasonName(tdn::EpMtStallMap), "EpMtStallMap");
    EXPECT_STREQ(tdn::MtReasonName(tdn::GpuMtStallReason(99)), "?");
}

}  // namespace
