#include "scene.h"

#include "machine.h"
#include "simgpu/simgpu.h"
#include "simgpu/timeline.h"
#include "simkmd/simkmd.h"
#include "simrt/machine.h"
#include "simrt/png.h"
#include "simrt/scene.h"
#include "win32/machine.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace tdnsim {
namespace {

// The adapter the runtime ended up holding, as the vendor driver saw it opened.
std::string AdapterKind(const simrt::SceneResult& result) {
    unsigned qopOpens = 0, directOpens = 0;
    for (const auto& [gpu, calls] : result.callsPerGpu) {
        for (const auto& [name, count] : calls) {
            if (name == "QopOpenAdapters10") qopOpens += count;
            if (name == "OpenAdapter10" || name == "OpenAdapter10_2") directOpens += count;
        }
    }
    if (qopOpens) return "multi-GPU";
    if (directOpens) return "pass-through";
    return "none";
}

std::string CallsPerGpu(const simrt::SceneResult& result) {
    std::string text;
    for (const auto& [gpu, calls] : result.callsPerGpu) {
        unsigned total = 0;
        for (const auto& entry : calls) total += entry.second;
        if (!text.empty()) text += ", ";
        text += "GPU " + std::to_string(gpu) + " " + std::to_string(total);
    }
    return text.empty() ? "none" : text;
}

std::string Hex(HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
    return buf;
}

// Asks the loaded module which GPU drives a monitor, as the maker's other components do.
int QueryOmbrel(const Options& options) {
    HMODULE module = LoadLibraryA(simrt::Machine::SystemPath("zuvtdn64.dll").c_str());
    if (!module) {
        std::fprintf(stderr, "tdnsim: zuvtdn64.dll does not load\n");
        return 1;
    }
    using QueryFn = HRESULT(WINAPI*)(HMONITOR, UINT, UINT, BYTE*);
    FARPROC address = GetProcAddress(module, "QelQueryOmbrelDeviceInfoEx");
    QueryFn query;
    std::memcpy(&query, &address, sizeof query);
    BYTE record[128] = {};
    HMONITOR monitor = tdnwin32::MonitorHandle(static_cast<unsigned>(options.ombrelMonitor));
    HRESULT hr = query ? query(monitor, 0, options.ombrelFlags, record) : E_NOTIMPL;
    UINT words[3];
    std::memcpy(words, record, sizeof words);
    if (SUCCEEDED(hr)) {
        std::printf("ombrel: monitor %d flags 0x%x: word0 0x%04x, device 0x%04x, word2 0x%04x\n", options.ombrelMonitor,
                    options.ombrelFlags, words[0], words[1], words[2]);
    } else {
        std::printf("ombrel: monitor %d flags 0x%x: %s\n", options.ombrelMonitor, options.ombrelFlags,
                    Hex(hr).c_str());
    }
    FreeLibrary(module);
    return 0;
}

// Timelines on every GPU when costs or a timeline file are asked for (the machine's clock).
std::vector<std::shared_ptr<simgpu::TimelineExecutor>> InstallTimelines(const Options& options) {
    if (options.gpuCosts.empty() && options.timelineFile.empty()) return {};
    auto timelines = simgpu::InstallTimelines(options.gpus, nullptr);
    for (const GpuCost& c : options.gpuCosts) {
        for (unsigned g = 0; g < timelines.size(); ++g) {
            if (c.gpu >= 0 && unsigned(c.gpu) != g) continue;
            if (c.operation == "*") {
                timelines[g]->SetDefaultCost(c.microseconds);
            } else {
                timelines[g]->SetCost(c.operation, c.microseconds);
            }
        }
    }
    return timelines;
}

bool WriteTimeline(const Options& options, const std::vector<std::shared_ptr<simgpu::TimelineExecutor>>& timelines) {
    for (const auto& t : timelines) t->WaitIdle();
    if (options.timelineFile.empty()) return true;
    std::FILE* file = std::fopen(options.timelineFile.c_str(), "w");
    std::string csv = simgpu::TimelineCsv(timelines);
    bool ok = file && std::fwrite(csv.data(), 1, csv.size(), file) == csv.size();
    if (file) ok = std::fclose(file) == 0 && ok;
    if (!ok) {
        std::fprintf(stderr, "tdnsim: cannot write %s\n", options.timelineFile.c_str());
        return false;
    }
    size_t operations = 0;
    for (const auto& t : timelines) operations += t->Records().size();
    std::printf("timeline: %zu operations on %zu GPUs written to %s\n", operations, timelines.size(),
                options.timelineFile.c_str());
    return true;
}

}  // namespace

int Run(const Options& options) {
    simrt::Machine machine;
    if (!machine.Ready()) {
        std::fprintf(stderr, "tdnsim: the simulated machine could not be set up (module or driver files missing)\n");
        return 1;
    }
    std::string error;
    if (!SetUpMachineFacts(options, &error)) {
        std::fprintf(stderr, "tdnsim: %s\n", error.c_str());
        return 2;
    }
    simkmd::Install();
    if (!SetUpTopology(options, &error)) {
        std::fprintf(stderr, "tdnsim: %s\n", error.c_str());
        return 2;
    }
    PrintProbe();
    PrintModeDecision(options.form == 2);

    if ((options.settings || options.profile) && PrintInspection(options) != 0) return 1;

    if (options.ombrelMonitor >= 0 && QueryOmbrel(options) != 0) return 1;

    for (const FailSpec& f : options.fails) simgpu::FailCall(f.call, f.skip, f.count);
    std::vector<std::shared_ptr<simgpu::TimelineExecutor>> timelines = InstallTimelines(options);

    simrt::SceneOptions scene;
    scene.frames = options.frames;
    scene.width = 256;
    scene.height = 192;
    scene.textureSize = 64;
    scene.runtime.secondForm = options.form == 2;
    if (options.form == 1) scene.runtime.adapterInterface = D3D10_1_DDI_INTERFACE_VERSION;
    simrt::SceneResult result = simrt::RunScene(scene);
    if (!timelines.empty() && !WriteTimeline(options, timelines)) return 1;

    std::printf("adapter: %s, frames: %u of %u, calls per GPU: %s\n", AdapterKind(result).c_str(),
                result.framesPresented, options.frames, CallsPerGpu(result).c_str());
    if (!result.Succeeded()) {
        for (const simrt::SceneStep& step : result.steps) {
            if (FAILED(step.hr)) {
                const char* why = step.hr == E_NOTIMPL && AdapterKind(result) == "multi-GPU"
                                      ? " (the multi-GPU adapter does not create devices)"
                                      : "";
                std::fprintf(stderr, "tdnsim: %s failed with %s%s\n", step.name.c_str(), Hex(step.hr).c_str(), why);
                break;
            }
        }
        return 1;
    }
    if (result.lastFrame.empty()) {
        std::fprintf(stderr, "tdnsim: no frame was presented\n");
        return 1;
    }
    if (!simrt::WritePng(options.out, result.width, result.height, result.lastFrame)) {
        std::fprintf(stderr, "tdnsim: cannot write %s\n", options.out.c_str());
        return 1;
    }
    std::printf("wrote %s (%ux%u)\n", options.out.c_str(), result.width, result.height);
    return 0;
}

}  // namespace tdnsim
