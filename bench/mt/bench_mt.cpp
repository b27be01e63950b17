// The worker engine against two baselines measured in the same run: a plain function call doing
// the same work on the producer's thread, and a queue of the same commands guarded by a mutex
// and condition variables. Prints the ratios at the end.
#include "mt/mt_worker_thread.h"

#include "../common/ratio_reporter.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using tdn::MtCommand;
using tdn::MtWorkerThread;

namespace {

// The work of one command: sum its payload bytes behind an 8-byte size word.
struct Accumulator {
    // Written by whichever thread runs the handler. The queue benchmarks read it only after their
    // waits, so it needs no lock, but it must outlive every queued command that points to it.
    UINT64 sum = 0;
};

// Lies over the start of a command's payload, and size counts these bytes as well. In a 64-bit
// build it takes 16 bytes, so the 16-byte commands carry nothing but the header.
struct WorkHeader {
    Accumulator* acc;
    UINT64 size;
};

// Sums what follows the header: 32 bytes for a 48-byte command, 240 for a 256-byte one and none
// for a 16-byte one. The command pointer is not used, which lets the two baselines pass null.
void SumPayload(void* payload, MtCommand*) {
    auto* h = static_cast<WorkHeader*>(payload);
    const BYTE* b = static_cast<const BYTE*>(payload);
    UINT64 s = 0;
    for (UINT64 i = sizeof(WorkHeader); i < h->size; ++i) s += b[i];
    h->acc->sum += s;
}

// As large as the biggest command measured. WriteWork copies from its start, so no size above 256
// may be passed.
alignas(16) BYTE g_source[256];

void FillSource() {
    // The cast keeps the low 8 bits: index 20 gives 261, stored as 5.
    for (size_t i = 0; i < sizeof(g_source); ++i) g_source[i] = BYTE(i * 13 + 1);
}

void WriteWork(void* dst, Accumulator* acc, UINT size) {
    // The copy comes first because it covers the header's place too. In the other order the source
    // bytes would overwrite the pointer and the size. The size must be at least that of the
    // header.
    std::memcpy(dst, g_source, size);
    auto* h = static_cast<WorkHeader*>(dst);
    h->acc = acc;
    h->size = size;
}

// Every engine benchmark gets a new worker from here and has to hand it to Destroy itself.
MtWorkerThread* MakeWorker() { return MtWorkerThread::Create(tdn::MtWorkerConfig::EpMt10()); }

// A queue of the same commands under one mutex: one lock round trip per command on each side.
class MutexQueue {
public:
    struct Cmd {
        tdn::MtCommandHandler handler;
        alignas(16) BYTE payload[256];
    };

    MutexQueue() : ring_(1024) {
        // The thread starts in the body, when the mutex, the conditions and the ring that Run uses
        // are already constructed.
        consumer_ = std::thread([this] { Run(); });
    }
    ~MutexQueue() {
        {
            // The flag is set under the lock so that the consumer cannot miss it between testing
            // its condition and going to sleep. The join then keeps the members alive until the
            // thread has left.
            std::lock_guard<std::mutex> g(m_);
            quit_ = true;
        }
        notEmpty_.notify_one();
        consumer_.join();
    }

    void Push(tdn::MtCommandHandler handler, Accumulator* acc, UINT size) {
        std::unique_lock<std::mutex> g(m_);
        // Blocks while all 1024 slots are taken. The count is what tells a full ring from an empty
        // one, since head and tail are equal in both cases.
        notFull_.wait(g, [this] { return count_ < ring_.size(); });
        Cmd& c = ring_[tail_];
        c.handler = handler;
        WriteWork(c.payload, acc, size);
        tail_ = (tail_ + 1) % ring_.size();
        ++count_;
        ++pushed_;
        // Unlocking before the notify means the woken consumer does not run straight into a mutex
        // that is still held.
        g.unlock();
        notEmpty_.notify_one();
    }

    void WaitIdle() {
        std::unique_lock<std::mutex> g(m_);
        // Compares finished with pushed commands instead of testing count_, which drops as soon as
        // a command is taken out, before its handler has run.
        idle_.wait(g, [this] { return done_ == pushed_; });
    }

private:
    void Run() {
        Cmd local;
        std::unique_lock<std::mutex> g(m_);
        for (;;) {
            notEmpty_.wait(g, [this] { return count_ != 0 || quit_; });
            // Leaves only when the ring is empty, so commands still queued at shutdown are run
            // before the thread ends.
            if (count_ == 0) return;
            // The command is copied out, all 256 payload bytes whatever its size, so the producer
            // can reuse the slot while the handler runs without the lock.
            local = ring_[head_];
            head_ = (head_ + 1) % ring_.size();
            --count_;
            g.unlock();
            notFull_.notify_one();
            local.handler(local.payload, nullptr);
            g.lock();
            // Counted after the handler and under the lock, so a thread woken from WaitIdle also
            // sees what the handler wrote.
            if (++done_ == pushed_) idle_.notify_all();
        }
    }

    std::mutex m_;
    std::condition_variable notEmpty_, notFull_, idle_;
    std::vector<Cmd> ring_;
    size_t head_ = 0, tail_ = 0, count_ = 0;
    UINT64 pushed_ = 0, done_ = 0;
    bool quit_ = false;
    std::thread consumer_;
};

// ---------------------------------------------------------------------------------------------
// The producer's cost per command.

void Producer_Engine(benchmark::State& state) {
    UINT size = UINT(state.range(0));
    Accumulator acc;
    MtWorkerThread* w = MakeWorker();
    for (auto _ : state) {
        // The returned space belongs to the producer until its next call into the worker, so the
        // payload is written right away, with no copy in between.
        void* p = w->AllocCommand(&SumPayload, size);
        WriteWork(p, &acc, size);
    }
    // Draining after the loop keeps the final wait out of the time. It must still come before acc
    // is read or goes out of scope.
    w->WaitIdle();
    MtWorkerThread::Destroy(w);
    benchmark::DoNotOptimize(acc.sum);
    state.SetItemsProcessed(state.iterations());
}

void Producer_PlainCall(benchmark::State& state) {
    UINT size = UINT(state.range(0));
    Accumulator acc;
    alignas(16) BYTE local[256];
    tdn::MtCommandHandler handler = &SumPayload;
    // Hides the pointer's value from the compiler, so the handler stays a real indirect call, as
    // it is in the queues, and is not inlined.
    benchmark::DoNotOptimize(handler);
    for (auto _ : state) {
        WriteWork(local, &acc, size);
        handler(local, nullptr);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(acc.sum);
    state.SetItemsProcessed(state.iterations());
}

void Producer_MutexQueue(benchmark::State& state) {
    UINT size = UINT(state.range(0));
    Accumulator acc;
    // Declared after acc, so it is destroyed first and its consumer has stopped before acc goes
    // away. Once the ring is full, Push waits for the consumer, and that waiting is part of this
    // figure.
    MutexQueue q;
    for (auto _ : state) q.Push(&SumPayload, &acc, size);
    q.WaitIdle();
    benchmark::DoNotOptimize(acc.sum);
    state.SetItemsProcessed(state.iterations());
}

// ---------------------------------------------------------------------------------------------
// End-to-end: commands of 48 bytes per second run by the consumer.

constexpr UINT kBurst = 4096;

void Throughput_Engine(benchmark::State& state) {
    Accumulator acc;
    MtWorkerThread* w = MakeWorker();
    for (auto _ : state) {
        for (UINT i = 0; i < kBurst; ++i) WriteWork(w->AllocCommand(&SumPayload, 48), &acc, 48);
        // Waiting inside the loop makes one iteration the time from the first write until the last
        // of 4096 commands has run.
        w->WaitIdle();
    }
    MtWorkerThread::Destroy(w);
    benchmark::DoNotOptimize(acc.sum);
    state.SetItemsProcessed(state.iterations() * kBurst);
}

void Throughput_PlainCall(benchmark::State& state) {
    Accumulator acc;
    alignas(16) BYTE local[256];
    tdn::MtCommandHandler handler = &SumPayload;
    benchmark::DoNotOptimize(handler);
    for (auto _ : state) {
        for (UINT i = 0; i < kBurst; ++i) {
            WriteWork(local, &acc, 48);
            handler(local, nullptr);
            benchmark::ClobberMemory();
        }
    }
    benchmark::DoNotOptimize(acc.sum);
    state.SetItemsProcessed(state.iterations() * kBurst);
}

void Throughput_MutexQueue(benchmark::State& state) {
    Accumulator acc;
    MutexQueue q;
    for (auto _ : state) {
        // A burst is four times the ring's 1024 slots, so the consumer must have taken out at
        // least 3072 commands before the last Push can finish.
        for (UINT i = 0; i < kBurst; ++i) q.Push(&SumPayload, &acc, 48);
        q.WaitIdle();
    }
    benchmark::DoNotOptimize(acc.sum);
    state.SetItemsProcessed(state.iterations() * kBurst);
}

// ---------------------------------------------------------------------------------------------
// WaitForBatch on the open batch: one command written, flushed and waited for.

void WaitLatency_Engine(benchmark::State& state) {
    Accumulator acc;
    MtWorkerThread* w = MakeWorker();
    for (auto _ : state) {
        WriteWork(w->AllocCommand(&SumPayload, 48), &acc, 48);
        // The batch id is read after the command has been written, so it names the open batch at
        // that point.
        w->WaitForBatch(w->OpenBatchId.load(std::memory_order_relaxed));
    }
    MtWorkerThread::Destroy(w);
    benchmark::DoNotOptimize(acc.sum);
}

// With no other thread involved, this is the bare cost of the work, and the difference from the
// two queue versions is the cost of handing over and waiting.
void WaitLatency_PlainCall(benchmark::State& state) {
    Accumulator acc;
    alignas(16) BYTE local[256];
    tdn::MtCommandHandler handler = &SumPayload;
    benchmark::DoNotOptimize(handler);
    for (auto _ : state) {
        WriteWork(local, &acc, 48);
        handler(local, nullptr);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(acc.sum);
}

void WaitLatency_MutexQueue(benchmark::State& state) {
    Accumulator acc;
    MutexQueue q;
    for (auto _ : state) {
        q.Push(&SumPayload, &acc, 48);
        // One command per wait, so each iteration pays for waking the consumer and then for being
        // woken by it.
        q.WaitIdle();
    }
    benchmark::DoNotOptimize(acc.sum);
}

BENCHMARK(Producer_Engine)->Arg(16)->Arg(48)->Arg(256)->Unit(benchmark::kNanosecond);
BENCHMARK(Producer_PlainCall)->Arg(16)->Arg(48)->Arg(256)->Unit(benchmark::kNanosecond);
BENCHMARK(Producer_MutexQueue)->Arg(16)->Arg(48)->Arg(256)->Unit(benchmark::kNanosecond);
BENCHMARK(Throughput_Engine)->Unit(benchmark::kNanosecond);
BENCHMARK(Throughput_PlainCall)->Unit(benchmark::kNanosecond);
BENCHMARK(Throughput_MutexQueue)->Unit(benchmark::kNanosecond);
BENCHMARK(WaitLatency_Engine)->Unit(benchmark::kNanosecond);
BENCHMARK(WaitLatency_PlainCall)->Unit(benchmark::kNanosecond);
BENCHMARK(WaitLatency_MutexQueue)->Unit(benchmark::kNanosecond);

using benchcommon::RatioReporter;

// Prints no row when either run is absent, as happens under a benchmark filter.
void PrintRatio(const RatioReporter& r, const char* label, const std::string& engine, const std::string& base) {
    auto e = r.times.find(engine);
    auto b = r.times.find(base);
    if (e == r.times.end() || b == r.times.end() || e->second <= 0) return;
    std::printf("%-48s engine %10.1f ns  baseline %10.1f ns  ratio %7.2f\n", label, e->second, b->second,
                e->second / b->second);
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before the runs, because every command copies its bytes from this table.
    FillSource();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nRatios (engine time / baseline time; below 1 the engine is faster):\n");
    struct Group {
        std::string label, name;
    };
    const Group groups[] = {
        {"producer cost, 16 B", "Producer_%s/16"},   {"producer cost, 48 B", "Producer_%s/48"},
        {"producer cost, 256 B", "Producer_%s/256"}, {"throughput, 4096 x 48 B", "Throughput_%s"},
        {"WaitForBatch on the open batch", "WaitLatency_%s"},
    };
    // Puts the variant in place of the marker: "Producer_%s/48" with "Engine" becomes
    // "Producer_Engine/48". Every pattern needs the marker, as replace throws when find does not
    // locate it.
    auto named = [](const std::string& pattern, const char* kind) {
        std::string n = pattern;
        n.replace(n.find("%s"), 2, kind);
        return n;
    };
    for (const Group& g : groups) {
        PrintRatio(reporter, (g.label + " vs plain call").c_str(), named(g.name, "Engine"), named(g.name, "PlainCall"));
        PrintRatio(reporter, (g.label + " vs mutex queue").c_str(), named(g.name, "Engine"),
                   named(g.name, "MutexQueue"));
    }
    // The stored time is nanoseconds per burst, so commands divided by it and multiplied by 1000
    // gives millions per second: 4096 commands in 409600 ns are 10.0.
    auto t = reporter.times.find("Throughput_Engine");
    if (t != reporter.times.end() && t->second > 0)
        std::printf("%-48s %.1f million commands/s\n", "consumer throughput (engine)", kBurst / t->second * 1e3);
    auto q = reporter.times.find("Throughput_MutexQueue");
    if (q != reporter.times.end() && q->second > 0)
        std::printf("%-48s %.1f million commands/s\n", "consumer throughput (mutex queue)", kBurst / q->second * 1e3);
    benchmark::Shutdown();
    return 0;
}
