// The cross-GPU services of the device core, each beside a baseline of the same run:
// - a synchronous service call, which first drains every GPU worker, against the same call
//   queued on one worker, with work in flight on 2 and 4 workers;
// - a queued wait/signal hand-over of a synchronisation object between two workers against two
//   threads handing a turn back and forth with two events.
// The service table is the module's own form with cheap stand-in slots, so what is measured is
// the device core and the worker engine. Prints the ratios at the end.
#include "test_device.h"

#include "adapter/mgpu_adapter10.h"
#include "base/byte_fields.h"
#include "core/mgpu_sync_object.h"
#include "core/qop_device.h"

#include "../common/ratio_reporter.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

namespace {

std::atomic<UINT64> g_calls{0};

// A slot that does a little work, as a driver call would.
UINT APIENTRY CheapSlot(void*, void* record) {
    UINT64 sum = 0;
    for (UINT i = 0; i < 16; ++i) sum += tdn::Read32(record, 4 * i);
    g_calls.fetch_add(sum + 1, std::memory_order_relaxed);
    return 0;
}

tdn::CrossGpuSyncRecord g_syncRecord = {};
UINT APIENTRY CreateSyncSlot(void*, void* record) {
    tdn::WritePtr(record, 8, &g_syncRecord);
    return 0;
}

// Work in flight: a command that keeps its worker busy for about a microsecond.
void BusyCommand(void*, tdn::MtCommand*) {
    volatile UINT64 x = 0;
    for (UINT i = 0; i < 300; ++i) x = x + i;
}

struct Bench {
    explicit Bench(UINT gpus) {
        adapter = new tdn::MgpuAdapter10();
        adapter->GpuCount = gpus;
        adapter->GpuMask = (1u << gpus) - 1u;
        adapter->QopDrivers = new tdn::VendorDriverSet10();  // no driver of the maker: no GPU tables
        tdn::FillQopServiceTable(&table);
        table.Slots[37] = &CheapSlot;
        table.Slots[43] = &CheapSlot;
        table.Slots[tdn::kQopCreateSync] = &CreateSyncSlot;
        table.Slots[tdn::kQopDestroySync] = &CheapSlot;
        table.Slots[tdn::kQopSyncWait] = &CheapSlot;
        table.Slots[tdn::kQopSyncSignal] = &CheapSlot;
        adapter->QopServices = table;
        device = coretest::TestDevice::Make(adapter, gpus, coretest::RuntimeSide{});
        tdn::GpuMtCreateWorkers(&device->GpuMt, gpus, tdn::MtWorkerConfig::GpuMt10());
        UINT64 handles[4] = {1, 2, 3, 4};
        device->Qop = tdn::QopDevice::Create(handles, gpus, &table, device, 0);
    }
    ~Bench() {
        if (device->Qop) device->Qop->Destroy();
        coretest::TestDevice::Free(device);
        delete adapter;
    }
    void WorkInFlight(UINT commands) {
        for (UINT g = 0; g < device->GpuCount(); ++g) {
            for (UINT i = 0; i < commands; ++i) {
                if (tdn::GpuMtAllocCommand(&device->GpuMt, g, &BusyCommand, 16)) tdn::GpuMtLeaveLock(&device->GpuMt, g);
            }
            tdn::GpuMtFlushBatch(&device->GpuMt, g);
        }
    }
    tdn::QopServiceTable table = {};
    tdn::MgpuAdapter10* adapter = nullptr;
    coretest::TestDevice* device = nullptr;
};

constexpr UINT kInFlight = 8;

void ServiceCall_Synchronous(benchmark::State& state) {
    Bench b(UINT(state.range(0)));
    alignas(8) BYTE rec[256] = {};
    for (auto _ : state) {
        b.WorkInFlight(kInFlight);
        benchmark::DoNotOptimize(b.device->Qop->CallSlot37(rec));
    }
    tdn::GpuMtWaitIdleAll(&b.device->GpuMt);
}

void ServiceCall_Queued(benchmark::State& state) {
    Bench b(UINT(state.range(0)));
    alignas(8) BYTE rec[tdn::kQopCallRecordBytes] = {};
    for (auto _ : state) {
        b.WorkInFlight(kInFlight);
        benchmark::DoNotOptimize(b.device->Qop->QueueSlot43(rec));
    }
    tdn::GpuMtWaitIdleAll(&b.device->GpuMt);
}

constexpr int kHandOvers = 256;

void HandOver_SyncObject(benchmark::State& state) {
    Bench b(2);
    tdn::SyncObjectDesc desc{tdn::kSyncSemaphore, 1, 0, 1, 0, 0};
    tdn::MgpuSyncObject* o = tdn::MgpuSyncObject::Create(b.device, &desc);
    if (!o) {
        state.SkipWithError("no synchronisation object");
        return;
    }
    for (auto _ : state) {
        for (int i = 0; i < kHandOvers; ++i) {
            tdn::SyncOp signal{0, 0, 0, 1};
            tdn::SyncOp wait{1, 0, 0, 1};
            tdn::MgpuSyncObject::Signal(o, &signal);
            tdn::MgpuSyncObject::Wait(o, &wait);
        }
        tdn::GpuMtWaitIdleAll(&b.device->GpuMt);
    }
    tdn::MgpuSyncObject::Destroy(o);
}

void HandOver_EventPingPong(benchmark::State& state) {
    HANDLE ping = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE pong = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::atomic<bool> quit{false};
    std::thread other([&] {
        for (;;) {
            WaitForSingleObject(ping, INFINITE);
            if (quit.load()) return;
            SetEvent(pong);
        }
    });
    for (auto _ : state) {
        for (int i = 0; i < kHandOvers; ++i) {
            SetEvent(ping);
            WaitForSingleObject(pong, INFINITE);
        }
    }
    quit.store(true);
    SetEvent(ping);
    other.join();
    CloseHandle(ping);
    CloseHandle(pong);
}

BENCHMARK(ServiceCall_Synchronous)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ServiceCall_Queued)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(HandOver_SyncObject)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(HandOver_EventPingPong)->Unit(benchmark::kMicrosecond)->UseRealTime();

using benchcommon::RatioReporter;

void PrintRatio(const RatioReporter& r, const char* label, const std::string& measured, const std::string& base) {
    auto m = r.times.find(measured);
    auto b = r.times.find(base);
    if (m == r.times.end() || b == r.times.end() || b->second <= 0) return;
    std::printf("%-56s %10.2f us  baseline %10.2f us  ratio %7.2f\n", label, m->second, b->second, m->second / b->second);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nRatios (measured time / baseline time):\n");
    PrintRatio(reporter, "synchronous call vs queued call, 2 workers busy", "ServiceCall_Synchronous/2/real_time",
               "ServiceCall_Queued/2/real_time");
    PrintRatio(reporter, "synchronous call vs queued call, 4 workers busy", "ServiceCall_Synchronous/4/real_time",
               "ServiceCall_Queued/4/real_time");
    PrintRatio(reporter, "256 queued wait/signal hand-overs vs event ping-pong", "HandOver_SyncObject/real_time",
               "HandOver_EventPingPong/real_time");
    benchmark::Shutdown();
    return 0;
}
