#include "scene.h"

#include "api9.h"
#include "availability.h"
#include "frames.h"

#include "machine.h"
#include "simgpu/simgpu.h"
#include "simgpu/timeline.h"
#include "simkmd/simkmd.h"
#include "simrt/machine.h"
#include "simgpu/device_tables.h"
#include "simrt/png.h"
#include "simrt/runtime.h"
#include "simrt/scene.h"
#include "win32/failpoints.h"
#include "win32/machine.h"

#include <cctype>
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

// Per GPU the resources its driver made or opened and the copies it ran.
std::string ResourcesPerGpu(const simrt::SceneResult& result) {
    std::string text;
    for (const auto& [gpu, calls] : result.callsPerGpu) {
        unsigned resources = 0, copies = 0;
        for (const auto& [name, count] : calls) {
            if (name == "CreateResource" || name == "OpenResource") resources += count;
            if (name.rfind("ResourceCopy", 0) == 0) copies += count;
        }
        if (!text.empty()) text += ", ";
        text += "GPU " + std::to_string(gpu) + " " + std::to_string(resources) + "/" + std::to_string(copies);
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
    FreeLibrary(module);
    if (FAILED(hr)) {
        std::printf("ombrel: monitor %d flags 0x%x: %s\n", options.ombrelMonitor, options.ombrelFlags,
                    Hex(hr).c_str());
        std::fprintf(stderr, "tdnsim: QelQueryOmbrelDeviceInfoEx failed with %s\n", Hex(hr).c_str());
        return 1;
    }
    std::printf("ombrel: monitor %d flags 0x%x: word0 0x%04x, device 0x%04x, word2 0x%04x\n", options.ombrelMonitor,
                options.ombrelFlags, words[0], words[1], words[2]);
    return 0;
}

std::string Lower(std::string text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Driver objects and allocations that outlived the run and that nobody asked to release
// (a release or close the simulated machine refused on purpose is not counted); empty when
// none did.
std::string LeftAlive(const simrt::SceneResult& result) {
    unsigned allocations = result.liveAllocationsAfter, devices = simgpu::LiveDevices(),
             adapters = simgpu::UnclosedAdapters();
    if (!allocations && !devices && !adapters) return std::string();
    return "left alive at the end: " + std::to_string(allocations) + " driver allocations, " +
           std::to_string(devices) + " vendor devices, " + std::to_string(adapters) + " vendor adapters";
}

// What the module said it does not do yet (its "E_NOTIMPL: ..." debug lines), as
// " (...; ...)", or empty.
std::string MissingParts() {
    std::string text;
    for (const std::string& line : tdnwin32::DebugOutput()) {
        const size_t at = line.find("E_NOTIMPL: ");
        if (at == std::string::npos) continue;
        std::string what = line.substr(at + 11);
        while (!what.empty() && (what.back() == '\n' || what.back() == '\r')) what.pop_back();
        if (text.find(what) != std::string::npos) continue;  // named once
        text += (text.empty() ? "" : "; ") + what;
    }
    return text.empty() ? text : " (" + text + ")";
}

// Why the scene failed; empty when every step succeeded and presented every frame.
std::string SceneFailure(const simrt::SceneResult& result, unsigned frames) {
    for (const simrt::SceneStep& step : result.steps) {
        if (FAILED(step.hr)) return step.name + " failed with " + Hex(step.hr) + MissingParts();
    }
    if (result.framesPresented != frames) {
        return "the runtime received " + std::to_string(result.framesPresented) + " of " + std::to_string(frames) +
               " frames";
    }
    if (result.lastFrame.empty()) return "no frame was presented";
    return std::string();
}

// Timelines on every GPU when costs, a timeline file or frame times are asked for, on simulated
// time, so that the figures are the same on every host.
std::vector<std::shared_ptr<simgpu::TimelineExecutor>> InstallTimelines(const Options& options) {
    if (options.gpuCosts.empty() && options.timelineFile.empty() && options.frameCsvFile.empty()) return {};
    auto timelines = simgpu::InstallSimulatedTimelines(options.gpus);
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

// --device-only: the device is created, described and destroyed; no scene runs.
int RunDeviceOnly(const Options& options) {
    simgpu::ClearCreateDeviceLog();
    tdnwin32::ClearDebugOutput();
    simrt::RuntimeOptions ro;
    ro.secondForm = options.form == 2;
    if (options.form == 1) ro.adapterInterface = D3D10_1_DDI_INTERFACE_VERSION;
    std::string failure;
    {
        simrt::Runtime runtime(ro);
        const struct {
            const char* name;
            HRESULT (simrt::Runtime::*step)();
        } steps[] = {{"LoadModule", &simrt::Runtime::LoadModule}, {"OpenAdapter", &simrt::Runtime::OpenAdapter},
                     {"CreateDevice", &simrt::Runtime::CreateDevice}};
        for (const auto& step : steps) {
            const HRESULT hr = (runtime.*step.step)();
            if (FAILED(hr)) {
                failure = std::string(step.name) + " failed with " + Hex(hr) + MissingParts();
                break;
            }
        }
        std::printf("device: runtime interface 0x%08X, version %u, threading caps 0x%x\n", ro.deviceInterface,
                    ro.deviceVersion, runtime.ThreadingCaps());
        for (const std::string& line : tdnwin32::DebugOutput()) {
            if (line.rfind("zuvtdn64: device ", 0) == 0) std::printf("%s", line.c_str() + 10);
        }
        const bool created = failure.empty();
        std::vector<simgpu::CreateDeviceArgs> log = simgpu::CreateDeviceLog();
        for (unsigned g = 0; g < options.gpus; ++g) {
            const simgpu::CreateDeviceArgs* made = nullptr;
            for (const simgpu::CreateDeviceArgs& a : log) {
                if (a.gpu == g) made = &a;
            }
            if (!made) {
                std::printf("GPU %u: pending\n", g);
                continue;
            }
            const std::string state = FAILED(made->result) ? "failed with " + Hex(made->result)
                                      : created            ? std::string("open")
                                                           : std::string("destroyed again");
            std::printf("GPU %u: vendor interface 0x%08X, private flags 0x%08X, %s\n", g, made->Interface, made->Flags,
                        state.c_str());
        }
        if (created) {
            const HRESULT hr = runtime.DestroyDevice();
            if (FAILED(hr)) failure = "DestroyDevice failed with " + Hex(hr) + MissingParts();
        }
        if (failure.empty() && FAILED(runtime.CloseAdapter())) failure = "CloseAdapter failed";
    }
    if (options.listCalls) PrintReachedCalls();
    std::string unmet = UnmetFailures();
    if (!unmet.empty()) {
        std::fprintf(stderr, "tdnsim: %s\n", unmet.c_str());
        return 2;
    }
    if (simgpu::LiveDevices() || simgpu::UnclosedAdapters()) {
        const std::string leak = "left alive at the end: " + std::to_string(simgpu::LiveDevices()) +
                                 " vendor devices, " + std::to_string(simgpu::UnclosedAdapters()) + " vendor adapters";
        failure = failure.empty() ? leak : failure + "; " + leak;
    }
    if (!failure.empty()) {
        std::fflush(stdout);
        std::fprintf(stderr, "tdnsim: %s\n", failure.c_str());
        return 1;
    }
    std::printf("device destroyed\n");
    return 0;
}

// The scene as tdnsim runs it.
simrt::SceneOptions SceneOf(const Options& options) {
    simrt::SceneOptions scene;
    scene.frames = options.frames;
    scene.width = 256;
    scene.height = 192;
    scene.textureSize = 64;
    scene.full = !options.basicScene;
    scene.keepFrames = options.check || !options.frameCsvFile.empty();
    scene.fullscreen = options.fullscreen;
    scene.feedback = options.feedback;
    scene.laterFunctions = options.laterFunctions;
    scene.runtime.secondForm = options.form == 2;
    if (options.form == 1) scene.runtime.adapterInterface = D3D10_1_DDI_INTERFACE_VERSION;
    scene.runtime.deviceInterface = options.deviceInterface;
    scene.runtime.flipContextQueueable = options.flipsQueue ? 1 : 0;
    scene.beforeFrame = DropHook(options, AvailabilityHook(options));
    return scene;
}

// --check: the scene again on a machine of one GPU with the same facts, which the module
// passes through; every frame must equal that run's. Empty when they all do.
std::string CheckAgainstOneGpu(const Options& options, const simrt::SceneResult& result) {
    Options one = options;
    one.gpus = 1;
    one.topologyFile.clear();
    one.fails.clear();
    one.availability.clear();
    one.drops.clear();
    one.frameCsvFile.clear();
    simrt::Machine machine;
    std::string error;
    if (!machine.Ready() || !SetUpMachineFacts(one, &error)) return "--check: the one-GPU machine: " + error;
    simkmd::Install();
    if (!SetUpTopology(one, &error)) return "--check: the one-GPU machine: " + error;
    tdnwin32::ClearFailPoints();
    simrt::SceneResult reference = simrt::RunScene(SceneOf(one));
    std::string failure = SceneFailure(reference, one.frames);
    if (!failure.empty()) return "--check: the scene on one GPU: " + failure;
    const std::string difference = simrt::FirstFrameDifference(result.frames, reference.frames);
    if (!difference.empty()) return "--check: " + difference + " on one GPU";
    std::printf("check: %zu frames equal to the one-GPU pass-through's\n", result.frames.size());
    return std::string();
}

// The module's own lines of one kind (debug lines "zuvtdn64: <kind>"), as "<kind>...".
void PrintModuleLines(const char* kind) {
    const std::string prefix = std::string("zuvtdn64: ") + kind;
    for (const std::string& line : tdnwin32::DebugOutput()) {
        if (line.rfind(prefix, 0) == 0) std::printf("%s", line.c_str() + sizeof "zuvtdn64: " - 1);
    }
}

// What the multi-GPU device made of the machine, one line each per device: its AFR policy,
// its entry family with its workers, and the EpMt worker's figures as the device went.
void PrintDeviceSummary() {
    PrintModuleLines("afr: ");
    PrintModuleLines("device ");
    PrintModuleLines("epmt: ");
}

// --resources: each resource the AFR policy classified (its "zuvtdn64: afr resource: " debug
// lines), numbered in creation order.
void PrintAfrResources() {
    constexpr char kPrefix[] = "zuvtdn64: afr resource: ";
    unsigned n = 0;
    for (const std::string& line : tdnwin32::DebugOutput()) {
        if (line.rfind(kPrefix, 0) == 0) std::printf("resource %u: %s", ++n, line.c_str() + sizeof kPrefix - 1);
    }
    if (n == 0) std::printf("resources: none placed by an AFR policy\n");
}

}  // namespace

// A rule of --fail no call met: a name no call has, or a skip past the calls made.
std::string UnmetFailures() {
    std::vector<std::pair<std::string, unsigned>> reached = tdnwin32::ReachedPoints();
    for (const tdnwin32::FailPointRule& rule : tdnwin32::FailPointRules()) {
        if (rule.fired) continue;
        for (const auto& [point, calls] : reached) {
            if (point == rule.point) {
                return "--fail " + rule.point + " never failed: the run made " + std::to_string(calls) + " such call" +
                       (calls == 1 ? "" : "s");
            }
        }
        std::string why = "--fail " + rule.point + ": the run made no such call";
        for (const auto& entry : reached) {
            if (Lower(entry.first) == Lower(rule.point)) return why + " (did you mean " + entry.first + "?)";
        }
        return why + " (--list-calls prints the calls a run makes)";
    }
    return std::string();
}

void PrintReachedCalls() {
    std::vector<std::pair<std::string, unsigned>> reached = tdnwin32::ReachedPoints();
    std::printf("calls reached: %zu\n", reached.size());
    for (const auto& [point, calls] : reached) std::printf("  %s %u\n", point.c_str(), calls);
}

int Run(const Options& options) {
    if (options.api == 9 && options.check) {
        std::fprintf(stderr, "tdnsim: --check compares the Direct3D 10/11 scene, not --api 9\n");
        return 2;
    }
    if (options.api == 9) return RunApi9(options);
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
    ApplyInitialAvailability(options);
    PrintProbe();
    PrintModeDecision(options.form == 2);

    if ((options.settings || options.profile) && PrintInspection(options) != 0) return 1;

    // From here on the calls of the simulated machine are counted and fail as asked.
    tdnwin32::ClearFailPoints();
    tdnwin32::ClearReachedPoints();
    for (const FailSpec& f : options.fails) tdnwin32::FailPoint(f.Point(), f.skip, f.count);

    if (options.ombrelMonitor >= 0 && QueryOmbrel(options) != 0) {
        if (options.listCalls) PrintReachedCalls();
        return 1;
    }
    if (options.deviceOnly) return RunDeviceOnly(options);
    std::vector<std::shared_ptr<simgpu::TimelineExecutor>> timelines = InstallTimelines(options);
    tdnwin32::ClearDebugOutput();

    simrt::SceneResult result = simrt::RunScene(SceneOf(options));
    if (!timelines.empty() && !WriteTimeline(options, timelines)) return 1;
    if (!WriteFrameCsv(options, result, timelines)) return 1;

    std::printf("adapter: %s, frames: %u of %u, calls per GPU: %s\n", AdapterKind(result).c_str(),
                result.framesPresented, options.frames, CallsPerGpu(result).c_str());
    std::printf("resources/copies per GPU: %s\n", ResourcesPerGpu(result).c_str());
    PrintDeviceSummary();
    if (options.resources) PrintAfrResources();
    if (options.listCalls) PrintReachedCalls();
    std::string unmet = UnmetFailures();
    if (unmet.empty()) unmet = UnmetDrops(options);
    if (!unmet.empty()) {
        std::fprintf(stderr, "tdnsim: %s\n", unmet.c_str());
        return 2;
    }
    // One line: why the run failed, and what it left behind.
    std::string failure = SceneFailure(result, options.frames);
    std::string leak = LeftAlive(result);
    if (!failure.empty() || !leak.empty()) {
        std::string reason = failure.empty() ? leak : leak.empty() ? failure : failure + "; " + leak;
        std::fprintf(stderr, "tdnsim: %s\n", reason.c_str());
        return 1;
    }
    if (!simrt::WritePng(options.out, result.width, result.height, result.lastFrame)) {
        std::fprintf(stderr, "tdnsim: cannot write %s\n", options.out.c_str());
        return 1;
    }
    std::printf("wrote %s (%ux%u)\n", options.out.c_str(), result.width, result.height);
    const bool severalGpus = AdapterKind(result) == "multi-GPU";
    if (!options.check && severalGpus) PrintFrameLines(result, severalGpus);
    if (options.check) {
        PrintFrameLines(result, severalGpus);
        std::fflush(stdout);
        std::string difference = CheckAgainstOneGpu(options, result);
        if (!difference.empty()) {
            std::fflush(stdout);
            std::fprintf(stderr, "tdnsim: %s\n", difference.c_str());
            return 1;
        }
    }
    return 0;
}

}  // namespace tdnsim
