// The AFR frame rate of the full-screen scene on 2 and 4 GPUs beside one GPU. The scene runs
// through the loaded module with an AFR application's profile; the GPUs' timelines keep
// simulated time at fixed costs per operation, so the figures are the same on every host. Each
// run's time is the simulated time per presented frame (between the first and the last present),
// reported as the benchmark's manual time; the lines at the end give the frame rate and its
// ratio to one GPU's, and the bytes copied between GPUs a frame.
#include "ratio_reporter.h"

#include "settings/mgpu_settings.h"
#include "simgpu/simgpu.h"
#include "simgpu/timeline.h"
#include "simkmd/adapter_info.h"
#include "simkmd/simkmd.h"
#include "simrt/machine.h"
#include "simrt/scene.h"
#include "win32/machine.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace {

constexpr unsigned kFrames = 24;
// Costs on every GPU's timeline, in microseconds.
constexpr unsigned kDrawCost = 1000, kPresentCost = 100, kOtherCost = 20;

struct Figures {
    double secondsPerFrame = 0;
    double bytesPerFrame = 0;
    bool ok = false;
};

// Writes a settings word by its name as the driver's registry value.
void SetWord(const char* name, unsigned value) {
    for (const tdn::SettingsWordInfo& row : tdn::kSettingsWordTable) {
        if (!row.Name || !row.ValueName || std::strcmp(row.Name, name) != 0) continue;
        const std::u16string key = simrt::Machine::DriverKey();
        const std::u16string text = tdnwin32::Utf16(std::to_string(value));
        tdnwin32::SetRegistryString(HKEY_LOCAL_MACHINE, key + u"\\TDN", tdnwin32::Utf16(row.ValueName), text);
        tdnwin32::SetRegistryString(HKEY_LOCAL_MACHINE, key + u"\\UMD\\TDN", tdnwin32::Utf16(row.ValueName), text);
    }
}

Figures RunAfr(unsigned gpus, bool feedback, bool full) {
    Figures figures;
    simrt::Machine machine;
    if (!machine.Ready()) return figures;
    tdnwin32::SetHostExecutable(u"C:\\Program Files\\App\\TslGame.exe", 1, 0, 0, 0);
    SetWord("EpMtEnable", 0);
    simkmd::Install();
    simkmd::SetTopology(simkmd::LinkedTopology(gpus));
    simrt::SceneResult result;
    {
        auto timelines = simgpu::InstallSimulatedTimelines(gpus);
        for (const auto& t : timelines) {
            t->SetCost("Draw", kDrawCost);
            t->SetCost("Present", kPresentCost);
            t->SetDefaultCost(kOtherCost);
        }
        simrt::SceneOptions scene;
        scene.frames = kFrames;
        scene.width = 256;
        scene.height = 192;
        scene.textureSize = 64;
        scene.full = full;
        scene.fullscreen = true;
        scene.feedback = feedback;
        scene.keepFrames = true;
        result = simrt::RunScene(scene);
        for (const auto& t : timelines) t->WaitIdle();
        for (unsigned g = 0; g < gpus; ++g) simgpu::SetExecutor(g, nullptr);
    }
    if (!result.Succeeded() || result.frames.size() != kFrames) return figures;
    const uint64_t span = result.frames.back().shownAt - result.frames.front().shownAt;
    figures.secondsPerFrame = double(span) / 1e6 / double(kFrames - 1);
    uint64_t bytes = 0;
    for (const simgpu::CrossGpuCopyTotals& c : result.copiesPerFrame) bytes += c.bytes;
    figures.bytesPerFrame = double(bytes) / double(kFrames);
    figures.ok = figures.secondsPerFrame > 0;
    return figures;
}

std::map<std::string, Figures> gFigures;

std::string Key(unsigned gpus, bool feedback, bool full) {
    return std::string(full ? "full" : "basic") + (feedback ? " feedback" : "") + " on " + std::to_string(gpus);
}

// Args: GPUs, feedback form, full scene.
void BM_AfrFrame(benchmark::State& state) {
    const unsigned gpus = unsigned(state.range(0));
    const bool feedback = state.range(1) != 0, full = state.range(2) != 0;
    Figures figures;
    for (auto _ : state) {
        figures = RunAfr(gpus, feedback, full);
        if (!figures.ok) {
            state.SkipWithError("the scene did not present every frame");
            return;
        }
        state.SetIterationTime(figures.secondsPerFrame);
    }
    state.counters["cross_gpu_bytes_per_frame"] = figures.bytesPerFrame;
    gFigures[Key(gpus, feedback, full)] = figures;
}
BENCHMARK(BM_AfrFrame)
    ->ArgsProduct({{1, 2, 4}, {0, 1}, {1}})
    ->ArgsProduct({{1, 2, 4}, {0}, {0}})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchcommon::RatioReporter reporter;
    if (!benchcommon::RunBenchmarks(&argc, argv, &reporter)) return 1;
    std::printf("AFR frame rate in simulated time (Draw %u us, Present %u us, other operations %u us):\n", kDrawCost,
                kPresentCost, kOtherCost);
    for (const char* scene : {"full", "full feedback", "basic"}) {
        const auto one = gFigures.find(std::string(scene) + " on 1");
        if (one == gFigures.end()) continue;
        const double baseline = 1.0 / one->second.secondsPerFrame;
        for (unsigned n : {2u, 4u}) {
            const auto f = gFigures.find(std::string(scene) + " on " + std::to_string(n));
            if (f == gFigures.end()) continue;
            const double rate = 1.0 / f->second.secondsPerFrame;
            std::printf("%-14s N=%u  %8.1f frames/s  baseline (1 GPU) %8.1f frames/s  ratio %5.2f  cross-GPU bytes a "
                        "frame %10.0f\n",
                        scene, n, rate, baseline, rate / baseline, f->second.bytesPerFrame);
        }
    }
    return 0;
}
