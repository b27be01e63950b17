// tdnsim --api 9: the Direct3D 9 adapter open on the simulated machine. The way the module
// chooses (multi-GPU with its mode line, single vendor adapter, or pass-through and why) is
// worded with the module's own code; then the open runs through the loaded module's export
// as the Direct3D 9 runtime makes it, and where the way makes devices the Direct3D 9 scene is
// drawn and its last frame written as the PNG.
#include "api9.h"

#include "d3d9/adapter9.h"
#include "machine.h"
#include "simgpu/d3d9.h"
#include "simgpu/simgpu.h"
#include "simkmd/simkmd.h"
#include "simrt/machine.h"
#include "simrt/png.h"
#include "simrt/runtime9.h"
#include "simrt/scene9.h"
#include "scene.h"
#include "win32/failpoints.h"

#include <cstdio>
#include <map>
#include <vector>
#include <string>

namespace tdnsim {
namespace {

std::string Hex(HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
    return buf;
}

std::string Ascii(const WCHAR* text) {
    std::string out;
    for (; *text; ++text) out.push_back(*text < 0x80 ? char(*text) : '?');
    return out;
}

// The vendor's device makes a few resources and flushes the same commands twice; worded per
// node of the runtime: its renders, whether every render carried the vendor's commands, and the
// allocation handles it was given.
std::string Renders(simrt::Runtime9& rt) {
    std::string out;
    char line[256];
    constexpr unsigned kResources = 3;
    HRESULT made = S_OK;
    for (unsigned i = 0; i < kResources && made == S_OK; ++i) {
        D3DDDIARG_CREATERESOURCE resource{};
        made = rt.DeviceFuncs().pfnCreateResource ? rt.DeviceFuncs().pfnCreateResource(rt.Device(), &resource) : E_FAIL;
    }
    std::vector<uint8_t> commands(64);
    for (size_t i = 0; i < commands.size(); ++i) commands[i] = uint8_t(0xC0 ^ i);
    HRESULT rendered = S_OK;
    for (unsigned round = 0; round < 2; ++round)
        for (HRESULT hr : simgpu::RenderNow9(commands))
            if (hr != S_OK && rendered == S_OK) rendered = hr;
    std::snprintf(line, sizeof line, "render: CreateResource 0x%08x, flush 0x%08x\n", unsigned(made), unsigned(rendered));
    out += line;
    std::map<UINT, std::vector<simrt::Render9>> perNode;
    for (simrt::Render9& r : rt.Renders()) perNode[r.node].push_back(std::move(r));
    for (const auto& [node, renders] : perNode) {
        bool same = true;
        for (const simrt::Render9& r : renders) same = same && r.commands == commands;
        std::string handles;
        for (D3DKMT_HANDLE h : renders.back().allocations) {
            char one[16];
            std::snprintf(one, sizeof one, "%s0x%x", handles.empty() ? "" : " ", unsigned(h));
            handles += one;
        }
        std::snprintf(line, sizeof line, "node %u: %zu renders, commands %s, allocations %s\n", node, renders.size(),
                      same ? "as flushed" : "changed", handles.empty() ? "none" : handles.c_str());
        out += line;
    }
    return out;
}

// Draws the scene on a runtime of its own and writes its last frame; a one-line reason when it
// fails.
std::string Scene(const Options& options) {
    // The size tdnsim draws the Direct3D 10/11 scene at.
    simrt::Scene9Options scene;
    scene.width = 256;
    scene.height = 192;
    scene.textureSize = 64;
    scene.frames = options.frames;
    const simrt::Scene9Result result = simrt::RunScene9(scene);
    std::map<UINT, unsigned> perNode;
    for (const simrt::Render9& r : result.renders) ++perNode[r.node];
    std::string nodes;
    for (const auto& [node, renders] : perNode) {
        nodes.append(" ").append(std::to_string(node)).append(":").append(std::to_string(renders));
    }
    std::printf("scene: frames: %u of %u, shown on GPU %u, renders per node:%s\n", unsigned(result.presents.size()),
                options.frames, result.scanoutGpu, nodes.empty() ? " none" : nodes.c_str());
    for (const simrt::SceneStep& step : result.steps) {
        if (FAILED(step.hr)) return "the Direct3D 9 scene's " + step.name + " failed with " + Hex(step.hr);
    }
    if (result.presents.size() != options.frames) return "the runtime received fewer presents than frames";
    if (!simrt::WritePng(options.out, result.width, result.height, result.lastFrame)) {
        return "cannot write " + options.out;
    }
    std::printf("wrote %s (%ux%u)\n", options.out.c_str(), result.width, result.height);
    return std::string();
}

// The vendor's adapters and devices that outlived the run; empty when none did.
std::string LeftAlive9() {
    const unsigned adapters = simgpu::LiveAdapters9(), devices = simgpu::LiveDevices9();
    if (!adapters && !devices) return std::string();
    return "left alive at the end: " + std::to_string(devices) + " vendor devices, " + std::to_string(adapters) +
           " vendor adapters";
}

}  // namespace

int RunApi9(const Options& options) {
    simrt::Machine machine;
    if (!machine.Ready()) {
        std::fprintf(stderr, "tdnsim: the simulated machine could not be set up (module or driver files missing)\n");
        return 1;
    }
    std::string error;
    if (!SetUpMachineFacts(options, &error) || (simkmd::Install(), !SetUpTopology(options, &error))) {
        std::fprintf(stderr, "tdnsim: %s\n", error.c_str());
        return 2;
    }
    // The vendor driver of a linked adapter offers its cross-node service at the open.
    simgpu::SetSingleAdapterServices9(simgpu::NodeServiceTable9());
    // From here on the calls of the simulated machine are counted and fail as asked.
    tdnwin32::ClearFailPoints();
    tdnwin32::ClearReachedPoints();
    for (const FailSpec& f : options.fails) tdnwin32::FailPoint(f.Point(), f.skip, f.count);

    std::string failure;
    HRESULT device = E_FAIL;
    {
        simrt::Runtime9 rt;
        HRESULT open = rt.LoadModule();
        if (open == S_OK) open = rt.OpenAdapter();
        // The way, worded by the module's own code on a copy of the runtime's arguments (with the
        // runtime's kernel adapter open).
        D3DDDIARG_OPENADAPTER args{};
        args.hAdapter = rt.RuntimeAdapter();
        args.Interface = 9;
        args.Version = 0x9001;
        args.pAdapterCallbacks = &rt.AdapterCallbacks();
        WCHAR text[512] = {};
        tdn::DescribeOpen9(&args, text, 512);
        const std::string way = Ascii(text);
        // The vendor's adapter of the single way drives every node of the linked group.
        if (way.rfind("single vendor adapter", 0) == 0) simgpu::SetNodes9(options.gpus);

        UINT formats = 0;
        HRESULT caps = open == S_OK ? rt.GetCaps(D3DDDICAPS_GETFORMATCOUNT, &formats, sizeof formats) : E_FAIL;
        device = open == S_OK ? rt.CreateDevice(0x9001) : E_FAIL;
        const std::string renders = device == S_OK ? Renders(rt) : std::string();
        rt.DestroyDevice();
        HRESULT close = rt.CloseAdapter();

        std::printf("direct3d 9: %s\n", way.c_str());
        std::printf("export: OpenAdapter 0x%08x, format count %s, CreateDevice 0x%08x, CloseAdapter 0x%08x\n",
                    unsigned(open), caps == S_OK ? std::to_string(formats).c_str() : "not answered", unsigned(device),
                    unsigned(close));
        std::fputs(renders.c_str(), stdout);
        if (open != S_OK) failure = "OpenAdapter failed with " + Hex(open);
        if (failure.empty() && close != S_OK) failure = "CloseAdapter failed with " + Hex(close);
        // The multi-GPU way makes no devices: the open alone is its run.
        if (failure.empty() && device != S_OK && way.rfind("multi-GPU", 0) != 0)
            failure = "CreateDevice failed with " + Hex(device);
    }
    if (failure.empty() && device == S_OK) failure = Scene(options);
    if (options.listCalls) PrintReachedCalls();
    const std::string unmet = UnmetFailures();
    if (!unmet.empty()) {
        std::fprintf(stderr, "tdnsim: %s\n", unmet.c_str());
        return 2;
    }
    const std::string leak = LeftAlive9();
    if (!failure.empty() || !leak.empty()) {
        const std::string reason = failure.empty() ? leak : leak.empty() ? failure : failure + "; " + leak;
        std::fprintf(stderr, "tdnsim: %s\n", reason.c_str());
        return 1;
    }
    return 0;
}

}  // namespace tdnsim
