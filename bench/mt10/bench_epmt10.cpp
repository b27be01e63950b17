// A processor-bound Direct3D 10/11 scene on a linked pair of simulated GPUs, reached through the
// module's export and the tables the simulated runtime holds, once with the EpMt worker (settings
// word 149 at 1) and once without it (0), every other setting on its default:
// - the GPUs cost nothing (each GPU runs its work at once) and the driver draws nothing (no render
//   target is bound), the drivers' call log is off;
// - each frame is kDrawsPerFrame draws, each after a vertex-buffer binding, with a fixed amount of
//   the application's own work spun before every call, at three amounts;
// - after every kDrawsPerSync draws the application makes one call that needs the GPUs' result
//   at once: in turn a staging read of a copied texture, or an event query polled until answered;
// - the frame ends with a flip present of the full-screen back buffer whose present context lets
//   the worker present later.
// Figures, each beside its baseline from the same run:
// - the frame time with the worker against the frame time without it, per amount of work;
// - the application thread's time inside one draw call with the worker (the recorded draw)
//   against the same call without it (the direct draw), in the middle amount's scene.
// Beside the frame times: the worker's batches per frame, the polls an event query took, the
// application thread's time per frame inside the staging reads, the query reads and the
// presents, and the GpuMt workers the device made.
#include "driver_key.h"

#include "d3d10/mgpu_device10.h"
#include "simgpu/calls.h"
#include "simgpu/simgpu.h"
#include "simkmd/adapter_info.h"
#include "simkmd/simkmd.h"
#include "simrt/machine.h"
#include "simrt/runtime.h"
#include "simrt/scene.h"
#include "win32/machine.h"

#include "../common/ratio_reporter.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The registry value name of settings word 149 (the EpMt worker), below "TDN".
constexpr char kEpMtEnable[] = "6806e76237dd26abc7e6d66cea995135f7f05469";
// The runtime's present context word that lets the worker present later.
constexpr UINT kContextQueueable = 64;

constexpr UINT kDrawsPerFrame = 60;
constexpr UINT kDrawsPerSync = 20;
constexpr UINT kWarmUpFrames = 8;
constexpr UINT kSide = 8;
// The application's work before each call, in rounds of a xorshift step.
constexpr unsigned kWorkSmall = 250, kWorkMiddle = 1000, kWorkLarge = 4000;

uint64_t g_workState = 0x9E3779B97F4A7C15ull;

// The application's own work: rounds of a dependent xorshift step the compiler cannot drop.
void AppWork(unsigned rounds) {
    uint64_t x = g_workState;
    for (unsigned i = 0; i < rounds; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
    }
    benchmark::DoNotOptimize(x);
    g_workState = x;
}

std::vector<simgpu::Vertex> Triangle(float shift) {
    return {{-1.0f + shift, -1.0f, 0, 0, 1.0f, 0.5f, 0.25f, 1.0f},
            {-1.0f + shift, 1.0f, 0, 0, 1.0f, 0.5f, 0.25f, 1.0f},
            {1.0f, -1.0f, 0, 0, 1.0f, 0.5f, 0.25f, 1.0f}};
}

// The scene's machine, device and objects; Error names what could not be made.
class Scene {
public:
    explicit Scene(bool epMt) {
        machine_ = std::make_unique<simrt::Machine>();
        if (!machine_->Ready()) {
            Error = "the machine's files";
            return;
        }
        tdnwin32::SetHostExecutable(u"C:\\Games\\AFR-FriendlyD3D.exe");
        simkmd::Install();
        simkmd::SetTopology(simkmd::LinkedTopology(2));
        tdntest::SetTdnText(kEpMtEnable, epMt ? "1" : "0");
        simgpu::SetCallLogging(false);
        runtime_ = std::make_unique<simrt::Runtime>();
        if (runtime_->Start() != S_OK) {
            Error = "the device";
            return;
        }
        h_ = runtime_->Device();
        device_ = static_cast<tdn::MgpuDevice10*>(h_.pDrvPrivate);
        if ((device_->EpMtQueue != nullptr) != epMt) {
            Error = epMt ? "no EpMt worker with word 149 at 1" : "an EpMt worker with word 149 at 0";
            return;
        }
        if (!MakeObjects()) {
            Error = "the scene's objects";
            return;
        }
        runtime_->SetPresentContextWord(kContextQueueable, 1);
        Bind();
    }
    ~Scene() {
        if (!runtime_ || !device_) return;
        runtime_->DestroyQuery(query_);
        runtime_->DestroyElementLayout(layout_);
        runtime_->DestroyShader(ps_);
        runtime_->DestroyShader(vs_);
        for (simrt::Resource* r : {&staging_, &source_, &vertices_[1], &vertices_[0], &backBuffer_}) {
            if (*r) runtime_->DestroyResource(*r);
        }
        runtime_->DestroyDevice();
        runtime_.reset();
        machine_.reset();
    }
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    // One frame: the draws with the application's work before every call, a synchronous call
    // after every kDrawsPerSync draws, the present. `drawTime`: the time spent inside the draw
    // calls is added to it.
    void Frame(unsigned work, Clock::duration* drawTime = nullptr) {
        const D3D11DDI_DEVICEFUNCS& f = runtime_->Funcs();
        const UINT stride = sizeof(simgpu::Vertex), offset = 0;
        for (UINT d = 0; d < kDrawsPerFrame; ++d) {
            AppWork(work);
            f.pfnIaSetVertexBuffers(h_, 0, 1, &vertices_[d & 1].handle, &stride, &offset);
            AppWork(work);
            if (drawTime) {
                const auto start = Clock::now();
                f.pfnDraw(h_, 3, 0);
                *drawTime += Clock::now() - start;
            } else {
                f.pfnDraw(h_, 3, 0);
            }
            if ((d + 1) % kDrawsPerSync == 0) {
                AppWork(work);
                const auto start = Clock::now();
                if ((syncs_++ & 1) == 0) {
                    ReadStaging();
                    StagingTime += Clock::now() - start;
                } else {
                    ReadQuery();
                    QueryTime += Clock::now() - start;
                }
            }
        }
        AppWork(work);
        const auto start = Clock::now();
        if (FAILED(runtime_->PresentFlip(backBuffer_))) Error = "a present";
        PresentTime += Clock::now() - start;
    }

    // Draws the vendor drivers made for one frame, with the call log on for it. An answered
    // event query behind the frame tells that every GPU has run what came before it.
    unsigned DrawsOfOneFrame() {
        simgpu::ClearLog();
        simgpu::SetCallLogging(true);
        Frame(0);
        runtime_->Funcs().pfnFlush(h_);
        ReadQuery();
        simgpu::SetCallLogging(false);
        return simgpu::CallCount("Draw");
    }

    // Batches the worker has completed (0 without one).
    int64_t CompletedBatches() const { return device_->EpMtQueue ? device_->EpMtQueue->CompletedBatches.load() : 0; }
    unsigned QueryPolls() const { return polls_; }
    unsigned Syncs() const { return syncs_; }

    std::string Error;
    // The application thread's time inside the staging reads, the query reads and the presents.
    Clock::duration StagingTime{}, QueryTime{}, PresentTime{};
    unsigned GpuWorkers() const { return device_->GpuMt.GpuMtThreadCount; }

private:
    bool MakeObjects() {
        simrt::Runtime& rt = *runtime_;
        backBuffer_ = simrt::CreateFullScreenBackBuffer(rt, kSide, kSide);
        const std::vector<simgpu::Vertex> first = Triangle(0.0f), second = Triangle(0.5f);
        const UINT bytes = UINT(first.size() * sizeof(simgpu::Vertex));
        vertices_[0] = rt.CreateBuffer(bytes, D3D10_DDI_BIND_VERTEX_BUFFER, first.data());
        vertices_[1] = rt.CreateBuffer(bytes, D3D10_DDI_BIND_VERTEX_BUFFER, second.data());
        std::vector<uint8_t> texels(kSide * kSide * 4, 0x5A);
        source_ = rt.CreateTexture2D(kSide, kSide, DXGI_FORMAT_R8G8B8A8_UNORM, D3D10_DDI_BIND_SHADER_RESOURCE,
                                     texels.data());
        staging_ = rt.CreateTexture2D(kSide, kSide, DXGI_FORMAT_R8G8B8A8_UNORM, 0, nullptr, D3D10_DDI_USAGE_STAGING,
                                      D3D10_DDI_CPU_ACCESS_READ);
        vs_ = rt.CreateVertexShader();
        ps_ = rt.CreatePixelShader();
        layout_ = rt.CreateElementLayout();
        query_ = rt.CreateQuery(D3D10DDI_QUERY_EVENT);
        return backBuffer_ && vertices_[0] && vertices_[1] && source_ && staging_ && vs_ && ps_ && layout_ && query_;
    }

    // The pipeline of every draw; no render target, so the drivers draw nothing.
    void Bind() {
        const D3D11DDI_DEVICEFUNCS& f = runtime_->Funcs();
        runtime_->SetRenderTarget(nullptr);
        f.pfnIaSetTopology(h_, D3D10_DDI_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
        f.pfnIaSetInputLayout(h_, layout_.handle);
        f.pfnVsSetShader(h_, vs_.handle);
        f.pfnPsSetShader(h_, ps_.handle);
    }

    // A copy of the texture into the staging texture, read through a map.
    void ReadStaging() {
        const D3D11DDI_DEVICEFUNCS& f = runtime_->Funcs();
        f.pfnResourceCopy(h_, staging_.handle, source_.handle);
        D3D10DDI_MAPPED_SUBRESOURCE m{};
        f.pfnStagingResourceMap(h_, staging_.handle, 0, D3D10_DDI_MAP_READ, 0, &m);
        if (!m.pData || *static_cast<const uint8_t*>(m.pData) != 0x5A) Error = "the staging read";
        f.pfnStagingResourceUnmap(h_, staging_.handle, 0);
    }

    // An event query ended and polled until answered, as an application spins on it: an event
    // query answers TRUE once the GPUs have run its end, and leaves the data alone before.
    void ReadQuery() {
        const D3D11DDI_DEVICEFUNCS& f = runtime_->Funcs();
        f.pfnQueryEnd(h_, query_.handle);
        for (unsigned poll = 0; poll < 1000000; ++poll) {
            ++polls_;
            UINT answer = kNoAnswer;
            f.pfnQueryGetData(h_, query_.handle, &answer, sizeof answer, 0);
            if (answer == TRUE) return;
            if (answer != kNoAnswer) {
                Error = "the query's answer";
                return;
            }
        }
        Error = "a query never answered";
    }
    static constexpr UINT kNoAnswer = 0xA5A5A5A5u;

    std::unique_ptr<simrt::Machine> machine_;
    std::unique_ptr<simrt::Runtime> runtime_;
    D3D10DDI_HDEVICE h_{};
    tdn::MgpuDevice10* device_ = nullptr;
    simrt::Resource backBuffer_, vertices_[2], source_, staging_;
    simrt::Shader vs_, ps_;
    simrt::ElementLayout layout_;
    simrt::Query query_;
    unsigned syncs_ = 0;
    unsigned polls_ = 0;
};

// Starts a scene, checks it draws each draw once on the pair, and warms it up.
std::unique_ptr<Scene> ReadyScene(benchmark::State& state, bool epMt) {
    auto scene = std::make_unique<Scene>(epMt);
    if (scene->Error.empty()) {
        const unsigned draws = scene->DrawsOfOneFrame();
        if (draws != kDrawsPerFrame) scene->Error = "the vendor drivers drew " + std::to_string(draws) + " times a frame";
    }
    for (UINT i = 0; scene->Error.empty() && i < kWarmUpFrames; ++i) scene->Frame(0);
    if (!scene->Error.empty()) {
        state.SkipWithError(scene->Error.c_str());
        return nullptr;
    }
    return scene;
}

void FrameTime(benchmark::State& state, bool epMt, unsigned work) {
    std::unique_ptr<Scene> scene = ReadyScene(state, epMt);
    if (!scene) return;
    const int64_t batches = scene->CompletedBatches();
    const unsigned polls = scene->QueryPolls(), syncs = scene->Syncs();
    scene->StagingTime = scene->QueryTime = scene->PresentTime = {};
    for (auto _ : state) scene->Frame(work);
    if (!scene->Error.empty()) return state.SkipWithError(scene->Error.c_str());
    const double frames = double(state.iterations());
    const auto microseconds = [&](Clock::duration t) { return std::chrono::duration<double, std::micro>(t).count() / frames; };
    state.counters["staging us/frame"] = microseconds(scene->StagingTime);
    state.counters["query us/frame"] = microseconds(scene->QueryTime);
    state.counters["GpuMt workers"] = scene->GpuWorkers();
    state.counters["present us/frame"] = microseconds(scene->PresentTime);
    state.counters["batches/frame"] = double(scene->CompletedBatches() - batches) / frames;
    state.counters["polls/query"] = double(scene->QueryPolls() - polls) / (double(scene->Syncs() - syncs) / 2);
}

// The application thread's time inside the draw calls of the middle amount's frames, per draw.
void DrawCall(benchmark::State& state, bool epMt) {
    std::unique_ptr<Scene> scene = ReadyScene(state, epMt);
    if (!scene) return;
    for (auto _ : state) {
        Clock::duration inside{};
        scene->Frame(kWorkMiddle, &inside);
        state.SetIterationTime(std::chrono::duration<double>(inside).count() / kDrawsPerFrame);
    }
    if (!scene->Error.empty()) state.SkipWithError(scene->Error.c_str());
}

void WorkAlone(benchmark::State& state, unsigned work) {
    for (auto _ : state) AppWork(work);
}

constexpr int kFrames = 300;

BENCHMARK_CAPTURE(WorkAlone, Small, kWorkSmall)->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(WorkAlone, Middle, kWorkMiddle)->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(WorkAlone, Large, kWorkLarge)->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(FrameTime, DirectSmall, false, kWorkSmall)->Iterations(kFrames)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(FrameTime, EpMtSmall, true, kWorkSmall)->Iterations(kFrames)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(FrameTime, DirectMiddle, false, kWorkMiddle)->Iterations(kFrames)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(FrameTime, EpMtMiddle, true, kWorkMiddle)->Iterations(kFrames)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(FrameTime, DirectLarge, false, kWorkLarge)->Iterations(kFrames)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(FrameTime, EpMtLarge, true, kWorkLarge)->Iterations(kFrames)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(DrawCall, Direct, false)->Iterations(kFrames)->UseManualTime()->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(DrawCall, EpMt, true)->Iterations(kFrames)->UseManualTime()->Unit(benchmark::kNanosecond);

}  // namespace

int main(int argc, char** argv) {
    benchcommon::RatioReporter reporter;
    if (!benchcommon::RunBenchmarks(&argc, argv, &reporter)) return 1;
    std::printf("\nRatios (frame time with the EpMt worker / without it; below 1 the worker gains):\n");
    for (const char* amount : {"Small", "Middle", "Large"}) {
        const std::string label = std::string("frame, application work ") + amount;
        reporter.PrintRatio(label.c_str(), std::string("FrameTime/EpMt") + amount + "/iterations:300",
                            std::string("FrameTime/Direct") + amount + "/iterations:300", "us");
    }
    std::printf("\nRatio (application thread's time per recorded draw / per direct draw):\n");
    reporter.PrintRatio("draw call", "DrawCall/EpMt/iterations:300/manual_time",
                        "DrawCall/Direct/iterations:300/manual_time", "ns");
    benchmark::Shutdown();
    return 0;
}
