// Cross-GPU transfer throughput of a 4096 x 4096 texture of four-byte texels from GPU 0 to
// GPUs 1-3 on four simulated GPUs with their workers and the real cross-GPU service table:
// - staged through the transfer engine's ring (ring sizes 1, 2 and 8; staging budgets of 1 MiB
//   and 16 MiB, settings word 10): GPU 0 copies each tile into a staging set and every
//   destination copies it out on its own worker;
// - the baseline: the direct service copy of the same bytes, GPU 0's copy of the resource into
//   each destination's, every copy run by GPU 0.
// Every copy costs its GPU's timeline 0.25 ns a byte (4 GB/s). Prints each staged figure beside
// the direct one as a ratio at the end.
#include "core_machine.h"
#include "test_resource.h"

#include "core/mgpu_policy.h"
#include "core/xfer_engine.h"
#include "core/xfer_request.h"
#include "policy/base_policy.h"
#include "settings/mgpu_settings.h"
#include "simgpu/qop.h"

#include "../common/ratio_reporter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr UINT kGpus = 4;
constexpr UINT kSide = 4096;
constexpr INT kFormat = 42;  // four bytes per texel
constexpr UINT kDestinations = 0xE;
constexpr uint64_t kCopyCostPs = 250;  // per byte
constexpr UINT kIterations = 3;

class XferMachine : public coretest::CoreMachine {
public:
    // A device of four GPUs with the settings words given and the texture on every GPU, GPU 0's
    // copy filled; empty Error on success.
    explicit XferMachine(const std::map<UINT, UINT>& words) {
        tdn::RegisterBasePolicy();
        coretest::DeviceOptions o;
        o.gpus = kGpus;
        o.workers = kGpus;
        o.qop = false;
        if (!Build(o) || !InitialiseDevice(words, tdn::kModeAfr)) return;
        tdn::AdapterInfo* info = adapter_->GetAdapterInfo();
        info->Flags |= 1u;  // every GPU reaches every other directly
        for (UINT g = 0; g < kGpus; ++g) info->GpuByte[g] = 0xF;
        tdn::MgpuResourceDesc desc = coretest::Describe(3, kFormat, kSide, kSide);
        texture_ = coretest::TestResource::Make(desc);
        if (!texture_ || texture_->Init(device_, &desc, nullptr) != 0 || texture_->EnsureGpuInstances(device_) != 0) {
            Error = "the texture";
            return;
        }
        std::vector<BYTE> bytes(size_t(kSide) * kSide * 4);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = BYTE((i * 7 + i / 4093) & 0xFF);
        if (!device_->WriteCopy(Handle(0), bytes)) Error = "GPU 0's bytes";
        for (UINT g = 0; g < kGpus; ++g) simgpu::SetTransferCost(g, kCopyCostPs);
    }
    ~XferMachine() override {
        if (texture_) texture_->Destroy(device_);
        TearDownInitialisedDevice();
        TearDownMachine();
    }

    // GPU 0's copy to GPUs 1-3 through the ring of staging sets; 0 on success.
    UINT Staged() {
        tdn::XferRequest q = {};
        q.Source = q.Destination = texture_;
        q.SourceGpu = 0;
        q.DestinationGpus = kDestinations;
        tdn::StagingRing* ring = tdn::XferEngine::GetStagingRing(device_->XferEngine, &q);
        if (!ring) return 1;
        UINT r = tdn::XferEngine::TransferStaged(device_->XferEngine, &q, 0, 0, ring);
        Settle();
        return r;
    }
    // The same by the direct service copy; 0 on success, 1 also when the copy was not direct.
    UINT Direct() {
        texture_->GpuValidMask = 0x1;
        tdn::TransferRecord t = {};
        t.SourceGpu = 0;
        t.Destination = texture_;
        t.DestinationGpus = kDestinations;
        UINT r = texture_->Transfer(device_, &t);
        Settle();
        return r != 0 || !(t.Flags & tdn::kTransferDirect);
    }
    // Every destination holds GPU 0's bytes.
    bool Moved() const {
        std::vector<BYTE> source = device_->CopyBytes(Handle(0));
        for (UINT g = 1; g < kGpus; ++g) {
            if (device_->CopyBytes(Handle(g)) != source) return false;
        }
        return true;
    }
    // Every destination's copy cleared again.
    void ClearDestinations() {
        std::vector<BYTE> zero(size_t(kSide) * kSide * 4, 0);
        for (UINT g = 1; g < kGpus; ++g) device_->WriteCopy(Handle(g), zero);
    }

private:
    UINT64 Handle(UINT g) const { return texture_->CurrentAllocation->VendorHandles[g]; }
    void Settle() {
        tdn::GpuMtFlushAll(&device_->GpuMt);
        device_->Qop->Drain();
    }

    coretest::TestResource* texture_ = nullptr;
};

constexpr int64_t kTextureBytes = int64_t(kSide) * kSide * 4;

// One transfer to warm the ring and check the bytes, then the timed ones.
void Run(benchmark::State& state, const std::map<UINT, UINT>& words, bool staged) {
    XferMachine m(words);
    if (!m.Error.empty()) {
        state.SkipWithError(m.Error.c_str());
        return;
    }
    m.ClearDestinations();
    if ((staged ? m.Staged() : m.Direct()) != 0 || !m.Moved()) {
        state.SkipWithError("the transfer failed or moved the wrong bytes");
        return;
    }
    for (auto _ : state) {
        if ((staged ? m.Staged() : m.Direct()) != 0) {
            state.SkipWithError("a transfer failed");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kTextureBytes * 3);
}

void Xfer_Direct(benchmark::State& state) { Run(state, {}, false); }
void Xfer_Staged(benchmark::State& state) {
    Run(state,
        {{tdn::MgpuSettings::XferTiledRingSize, UINT(state.range(0))},
         {tdn::MgpuSettings::XferStagingBudget, UINT(state.range(1))}},
        true);
}

BENCHMARK(Xfer_Direct)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);
BENCHMARK(Xfer_Staged)
    ->ArgNames({"ring", "budget"})
    ->ArgsProduct({{1, 2, 8}, {0x100000, 0x1000000}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(kIterations);

}  // namespace

int main(int argc, char** argv) {
    benchcommon::RatioReporter reporter;
    if (!benchcommon::RunBenchmarks(&argc, argv, &reporter)) return 1;
    std::printf("\nRatios (measured time / baseline time; baseline: the direct service copy):\n");
    const std::string base = "Xfer_Direct/iterations:3/real_time";
    for (int ring : {1, 2, 8}) {
        for (int budget : {0x100000, 0x1000000}) {
            std::string name = "Xfer_Staged/ring:" + std::to_string(ring) + "/budget:" + std::to_string(budget) +
                               "/iterations:3/real_time";
            std::string label = "staged, ring " + std::to_string(ring) + ", budget " + std::to_string(budget >> 20) +
                                " MiB vs direct";
            reporter.PrintRatio(label.c_str(), name, base, "ms");
        }
    }
    benchmark::Shutdown();
    return 0;
}
