// Discard maps of a 64 KiB dynamic vertex buffer while each GPU's worker has work in flight:
// - served by the rename ring (up to 32 spare allocations, the oldest idle one reused);
// - the baseline: the same buffer as a shader resource, which keeps no spare allocations, so
//   every discard waits for the GPU work that last used the buffer.
// Both run over the test flavour of the device with two GPU workers. Prints the ratio at the end.
#include "test_device.h"
#include "test_resource.h"

#include "adapter/mgpu_adapter10.h"
#include "core/mgpu_policy.h"
#include "policy/base_policy.h"

#include "../common/ratio_reporter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

// Work in flight: a command that keeps its worker busy for some microseconds, as a draw would.
void GpuWork(void*, tdn::MtCommand*) {
    volatile UINT64 x = 0;
    for (UINT i = 0; i < 20000; ++i) x = x + i;
}

struct Bench {
    Bench() {
        adapter = new tdn::MgpuAdapter10();
        adapter->GpuCount = 2;
        adapter->GpuMask = 0x3;
        device = coretest::TestDevice::Make(adapter, 2, coretest::RuntimeSide{});
        tdn::GpuMtCreateWorkers(&device->GpuMt, 2, tdn::MtWorkerConfig::GpuMt10());
        device->Policy = tdn::BasePolicy::Create(device, tdn::kModeAfr);
    }
    ~Bench() {
        tdn::MgpuPolicy::Destroy(device->Policy);
        device->Policy = nullptr;
        coretest::TestDevice::Free(device);
        delete adapter;
    }
    // One frame's GPU work on each GPU, handed to the workers.
    void QueueWork() {
        for (UINT g = 0; g < 2; ++g) {
            if (tdn::GpuMtAllocCommand(&device->GpuMt, g, &GpuWork, 16)) tdn::GpuMtLeaveLock(&device->GpuMt, g);
            tdn::GpuMtFlushBatch(&device->GpuMt, g);
        }
    }
    tdn::MgpuAdapter10* adapter = nullptr;
    coretest::TestDevice* device = nullptr;
};

void RunDiscards(benchmark::State& state, UINT properties) {
    Bench b;
    tdn::MgpuResourceDesc desc = coretest::Describe(1, 0, 65536, 1, tdn::kUsageDynamic, properties);
    coretest::TestResource* r = coretest::TestResource::Make(desc);
    if (!r || r->Init(b.device, &desc, nullptr) != 0) {
        state.SkipWithError("no resource");
        return;
    }
    for (auto _ : state) {
        b.QueueWork();
        tdn::MapRequest q = {};
        q.MapFlags = tdn::kMapWrite | tdn::kMapDiscard;
        r->Lock(b.device, &q);
        benchmark::DoNotOptimize(q.pData);
        tdn::UnmapRequest u = {0, 0};
        r->Unlock(b.device, &u);
    }
    r->Destroy(b.device);
}

void Discard_RenameRing(benchmark::State& state) { RunDiscards(state, tdn::kResVertexBuffer | tdn::kResDynamic); }
void Discard_Waiting(benchmark::State& state) {
    RunDiscards(state, tdn::kResVertexBuffer | tdn::kResShaderResource | tdn::kResDynamic);
}

BENCHMARK(Discard_RenameRing)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Discard_Waiting)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchcommon::RatioReporter reporter;
    if (!benchcommon::RunBenchmarks(&argc, argv, &reporter)) return 1;
    auto m = reporter.times.find("Discard_RenameRing/real_time");
    auto w = reporter.times.find("Discard_Waiting/real_time");
    std::printf("\nRatios (measured time / baseline time):\n");
    if (m != reporter.times.end() && w != reporter.times.end() && w->second > 0) {
        std::printf("%-56s %10.2f us  baseline %10.2f us  ratio %7.2f\n", "ring-served discard map vs waiting discard",
                    m->second, w->second, m->second / w->second);
    }
    benchmark::Shutdown();
    return 0;
}
