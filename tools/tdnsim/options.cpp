#include "options.h"

#include "availability.h"

#include "win32/failpoints.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace tdnsim {
namespace {

bool ParseUnsigned(const std::string& text, unsigned min, unsigned max, unsigned* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    unsigned long value = std::strtoul(text.c_str(), &end, 10);
    if (*end != '\0' || text[0] == '-' || value < min || value > max) return false;
    *out = static_cast<unsigned>(value);
    return true;
}

bool ParseVersion(const std::string& text) {
    unsigned parts = 0;
    size_t start = 0;
    while (true) {
        size_t dot = text.find('.', start);
        std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        unsigned value;
        if (!ParseUnsigned(part, 0, 65535, &value)) return false;
        ++parts;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts == 4;
}

// "[FAMILY:]CALL[:SKIP[:COUNT]]"; a first part that names no family is a call of the GPU
// driver.
bool ParseFail(const std::string& text, FailSpec* f, std::string* error) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t colon = text.find(':', start);
        parts.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    size_t next = 0;
    if (parts.size() >= 2 && tdnwin32::IsFailPointFamily(parts[0])) {
        f->family = parts[0];
        next = 1;
    } else if (parts.size() >= 2 && !parts[1].empty() && (parts[1][0] < '0' || parts[1][0] > '9')) {
        *error = "--fail: unknown family " + parts[0] + " (gpu, kmt, rt, win32)";
        return false;
    }
    f->call = parts[next++];
    if (f->call.empty()) return *error = "--fail needs a call name", false;
    if (parts.size() > next + 2) return *error = "--fail takes [FAMILY:]CALL[:SKIP[:COUNT]]", false;
    if (parts.size() > next && !ParseUnsigned(parts[next], 0, 1000000, &f->skip))
        return *error = "--fail SKIP must be a number", false;
    if (parts.size() > next + 1 && !ParseUnsigned(parts[next + 1], 1, 1000000, &f->count))
        return *error = "--fail COUNT must be a number from 1", false;
    return true;
}

// "[G:]OP=US[,OP=US...]".
bool ParseGpuCosts(const std::string& text, std::vector<GpuCost>* out) {
    int gpu = -1;
    std::string rest = text;
    size_t colon = text.find(':');
    if (colon != std::string::npos) {
        unsigned g;
        if (!ParseUnsigned(text.substr(0, colon), 0, 7, &g)) return false;
        gpu = static_cast<int>(g);
        rest = text.substr(colon + 1);
    }
    size_t start = 0;
    while (true) {
        size_t comma = rest.find(',', start);
        std::string item = rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t eq = item.find('=');
        if (eq == std::string::npos || eq == 0) return false;
        GpuCost cost;
        cost.gpu = gpu;
        cost.operation = item.substr(0, eq);
        if (!ParseUnsigned(item.substr(eq + 1), 0, 10000000, &cost.microseconds)) return false;
        out->push_back(cost);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return true;
}

// "FRAME[:COUNT]".
bool ParseDrop(const std::string& text, DropStep* out) {
    const size_t colon = text.find(':');
    if (!ParseUnsigned(text.substr(0, colon), 0, 999, &out->frame)) return false;
    if (colon != std::string::npos && !ParseUnsigned(text.substr(colon + 1), 1, 1000000, &out->count)) return false;
    return true;
}

}  // namespace

const char* Usage() {
    return "usage: tdnsim [options]\n"
           "Runs a scripted Direct3D 11 scene through zuvtdn64.dll on a simulated machine and writes the\n"
           "last presented frame as a PNG.\n"
           "\n"
           "  --frames N        frames to render (1-1000, default 3)\n"
           "  --gpus N          GPUs behind the adapter (1-8, default 1)\n"
           "  --topology FILE   adapter topology file (rarer fields of the kernel driver's block)\n"
           "  --form 1|2        open through OpenAdapter10 (1) or OpenAdapter10_2 (2, default)\n"
           "  --exe PATH        the host executable (default C:\\Program Files\\App\\app.exe); also prints\n"
           "                    the application profile detected for it\n"
           "  --version A.B.C.D the host executable's file version (default 1.0.0.0)\n"
           "  --env K=V         an environment variable of the host process (repeatable)\n"
           "  --registry FILE   registry values to load (lines \"[HKLM\\path]\" and \"Name=dword:0x1\",\n"
           "                    \"Name=sz:text\", \"Name=multi:a|b\", \"Name=hex:01 02\")\n"
           "  --settings        print every settings word with its value and source\n"
           "  --query-ombrel M[:FLAGS]  ask the module which GPU drives monitor M (QelQueryOmbrelDeviceInfoEx)\n"
           "  --fail [FAMILY:]CALL[:SKIP[:COUNT]]  make a call of the simulated machine fail, after SKIP\n"
           "                    calls that run (default 0), COUNT times (default 1); repeatable. Families:\n"
           "                    gpu (the GPU driver's entries, the default: gpu:CreateResource), kmt (kernel\n"
           "                    thunks: kmt:D3DKMTEscape), rt (runtime callbacks: rt:pfnAllocateCb), win32\n"
           "                    (services: win32:HeapAlloc, win32:LoadLibrary/gdi32.dll,\n"
           "                    win32:GetProcAddress/OpenAdapter10_2); a rule no call met is an error\n"
           "  --list-calls      print every call the run reached that can be failed, with its count\n"
           "  --device-only     create the device, describe it (interface, entry set, workers; per GPU\n"
           "                    the vendor interface, private flags and state) and destroy it\n"
           "  --gpu-cost [G:]OP=US[,OP=US]  the simulated GPUs run each operation OP (\"Draw\", \"Present\",\n"
           "                    \"*\" for every other) in US microseconds, on GPU G or on all (repeatable)\n"
           "  --timeline FILE   write each GPU's executed operations with their start and end (CSV); with\n"
           "                    --gpu-cost, --timeline or --frame-csv the GPUs keep simulated time: an\n"
           "                    operation starts when its GPU is free or when the CPU, which moves on only\n"
           "                    where it saw a GPU's work end, submitted it, so the figures repeat\n"
           "  --out FILE        the PNG to write (default tdnsim-frame.png)\n"
           "  --api 9|11        9: open the Direct3D 9 adapter, print its way and draw the Direct3D 9 scene\n"
           "  --limiter FILE    run a scripted application and input timeline through the frame-rate\n"
           "                    limiter on a manual clock; prints the frame times without and with it\n"
           "  --frame-times FILE  with --limiter: a CSV row per frame (time, ms since last present, factor)\n"
           "  --set NAME=VALUE  a settings word by its name (--settings lists them), written to the\n"
           "                    driver's registry key as its value; repeatable\n"
           "  --ddi 10.0|10.1|11.0|2.6  the device interface the runtime creates the device with (default\n"
           "                    11.0; 2.6 is WDDM 2.6, which the simulated drivers then also offer)\n"
           "  --later-functions  with --ddi 2.6: each frame also sets markers, maps a tile, asks the mip\n"
           "                    packing, sets a tiled barrier and calls device functions 164 and 167; the\n"
           "                    first frame makes, sets and destroys a shader cache session\n"
           "  --scene full|basic  the full scene (default: several targets, a 4-sample target and its\n"
           "                    resolve, a dynamic buffer, a staging read-back, queries and states) or the\n"
           "                    basic one (a texture drawn into the back buffer)\n"
           "  --fullscreen      the back buffer is a primary of the display and every frame is a flip\n"
           "                    present, as a full-screen swap chain presents (AFR alternates only so)\n"
           "  --flips-wait      the runtime's flip presents are to be shown within the call (their\n"
           "                    context does not let the driver queue them)\n"
           "  --check           run the scene again on one GPU through the pass-through adapter and\n"
           "                    compare every presented frame; a difference names the frame and pixel\n"
           "  --availability A[@F],...  on a switchable pair: the kernel driver answers A to the GPU\n"
           "                    monitor's availability query from frame F on (12: use GPU 1; 4, 20: GPU 0)\n"
           "                    and wakes it; each move of the application is printed\n"
           "  --feedback        the scene also draws a texture in frame 0 only and samples it every frame,\n"
           "                    and two textures in turn, each frame drawing from what the other held\n"
           "                    (shown in the frame's top band): a copy between GPUs that is skipped or\n"
           "                    wrong shows in the picture\n"
           "  --drop-copies F[:N]  from the start of frame F on, the next N (default 1) copies between GPUs\n"
           "                    (the cross-GPU service's transfers and copies through shared staging\n"
           "                    memory) do nothing yet answer success; repeatable, in rising frames\n"
           "  --frame-csv FILE  a row per presented frame: Frame, RenderGpu, DisplayGpu, TimeInSeconds (the\n"
           "                    present's start), MsBetweenPresents, MsGPUBusy (the render GPU's work for\n"
           "                    the frame); times are the GPUs' simulated time (see --gpu-cost)\n"
           "  --resources       on a multi-GPU run: each resource as the AFR policy placed it when it was\n"
           "                    created, in creation order (dimension, format, size, property flags, usage;\n"
           "                    its GPU mask, GPUs that get their copy on first use (pending), placement\n"
           "                    kind, policy, sync and fence-operation words, extra allocations)\n"
           "  --help            this text\n";
}

bool ParseOptions(int argc, char** argv, Options* o, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) {
                *error = arg + " needs a value";
                return false;
            }
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (arg == "--help" || arg == "-h") {
            o->help = true;
        } else if (arg == "--api") {
            if (!value(&v)) return false;
            if (v != "9" && v != "11") return *error = "--api takes 9 or 11", false;
            o->api = v == "9" ? 9u : 11u;
        } else if (arg == "--frames") {
            if (!value(&v)) return false;
            if (!ParseUnsigned(v, 1, 1000, &o->frames)) return *error = "--frames takes 1 to 1000", false;
        } else if (arg == "--gpus") {
            if (!value(&v)) return false;
            if (!ParseUnsigned(v, 1, 8, &o->gpus)) return *error = "--gpus takes 1 to 8", false;
        } else if (arg == "--form") {
            if (!value(&v)) return false;
            if (v != "1" && v != "2") return *error = "--form takes 1 or 2", false;
            o->form = v[0] - '0';
        } else if (arg == "--exe") {
            if (!value(&o->exe)) return false;
            if (o->exe.empty()) return *error = "--exe needs a file name", false;
            if (o->exe.find('\\') == std::string::npos) o->exe = "C:\\Program Files\\App\\" + o->exe;
            o->profile = true;
        } else if (arg == "--version") {
            if (!value(&o->version)) return false;
            if (!ParseVersion(o->version)) return *error = "--version takes four numbers A.B.C.D", false;
        } else if (arg == "--env") {
            if (!value(&v)) return false;
            size_t eq = v.find('=');
            if (eq == std::string::npos || eq == 0) return *error = "--env takes NAME=VALUE", false;
            o->env.emplace_back(v.substr(0, eq), v.substr(eq + 1));
        } else if (arg == "--registry") {
            if (!value(&o->registryFile)) return false;
            if (o->registryFile.empty()) return *error = "--registry needs a file name", false;
        } else if (arg == "--topology") {
            if (!value(&o->topologyFile)) return false;
            if (o->topologyFile.empty()) return *error = "--topology needs a file name", false;
        } else if (arg == "--settings") {
            o->settings = true;
        } else if (arg == "--query-ombrel") {
            if (!value(&v)) return false;
            size_t colon = v.find(':');
            unsigned monitor = 0;
            if (!ParseUnsigned(v.substr(0, colon), 0, 15, &monitor))
                return *error = "--query-ombrel takes a monitor number 0-15", false;
            o->ombrelMonitor = static_cast<int>(monitor);
            if (colon != std::string::npos) {
                char* end = nullptr;
                std::string flags = v.substr(colon + 1);
                unsigned long f = std::strtoul(flags.c_str(), &end, 0);
                if (flags.empty() || *end != '\0' || f > 0xFFFFFFFFul) return *error = "--query-ombrel FLAGS must be a number", false;
                o->ombrelFlags = static_cast<unsigned>(f);
            }
        } else if (arg == "--fail") {
            if (!value(&v)) return false;
            FailSpec f;
            if (!ParseFail(v, &f, error)) return false;
            o->fails.push_back(f);
        } else if (arg == "--limiter") {
            if (!value(&o->limiterFile)) return false;
            if (o->limiterFile.empty()) return *error = "--limiter needs a file name", false;
        } else if (arg == "--frame-times") {
            if (!value(&o->frameTimesFile)) return false;
            if (o->frameTimesFile.empty()) return *error = "--frame-times needs a file name", false;
        } else if (arg == "--set") {
            if (!value(&v)) return false;
            size_t eq = v.find('=');
            if (eq == std::string::npos || eq == 0 || eq + 1 == v.size()) return *error = "--set takes NAME=VALUE", false;
            o->sets.emplace_back(v.substr(0, eq), v.substr(eq + 1));
        } else if (arg == "--ddi") {
            if (!value(&v)) return false;
            if (v == "10.0") {
                o->deviceInterface = 0x000A0001;
            } else if (v == "10.1") {
                o->deviceInterface = 0x000A0002;
            } else if (v == "11.0") {
                o->deviceInterface = 0x000B000A;
            } else if (v == "2.6") {
                o->deviceInterface = 0x000B0027;
            } else {
                return *error = "--ddi takes 10.0, 10.1, 11.0 or 2.6", false;
            }
        } else if (arg == "--scene") {
            if (!value(&v)) return false;
            if (v != "full" && v != "basic") return *error = "--scene takes full or basic", false;
            o->basicScene = v == "basic";
        } else if (arg == "--availability") {
            if (!value(&v)) return false;
            if (!ParseAvailability(v, &o->availability))
                return *error = "--availability takes ANSWER[@FRAME],... with rising frames", false;
        } else if (arg == "--feedback") {
            o->feedback = true;
        } else if (arg == "--later-functions") {
            o->laterFunctions = true;
        } else if (arg == "--frame-csv") {
            if (!value(&o->frameCsvFile)) return false;
            if (o->frameCsvFile.empty()) return *error = "--frame-csv needs a file name", false;
        } else if (arg == "--drop-copies") {
            if (!value(&v)) return false;
            DropStep drop;
            if (!ParseDrop(v, &drop) || (!o->drops.empty() && drop.frame <= o->drops.back().frame))
                return *error = "--drop-copies takes FRAME[:COUNT] with rising frames", false;
            o->drops.push_back(drop);
        } else if (arg == "--check") {
            o->check = true;
        } else if (arg == "--fullscreen") {
            o->fullscreen = true;
        } else if (arg == "--resources") {
            o->resources = true;
        } else if (arg == "--flips-wait") {
            o->flipsQueue = false;
        } else if (arg == "--list-calls") {
            o->listCalls = true;
        } else if (arg == "--device-only") {
            o->deviceOnly = true;
        } else if (arg == "--gpu-cost") {
            if (!value(&v)) return false;
            if (!ParseGpuCosts(v, &o->gpuCosts)) return *error = "--gpu-cost takes [GPU:]OPERATION=MICROSECONDS[,...]", false;
        } else if (arg == "--timeline") {
            if (!value(&o->timelineFile)) return false;
            if (o->timelineFile.empty()) return *error = "--timeline needs a file name", false;
        } else if (arg == "--out") {
            if (!value(&o->out)) return false;
            if (o->out.empty()) return *error = "--out needs a file name", false;
        } else {
            *error = "unknown option " + arg + " (see --help)";
            return false;
        }
    }
    if (!o->availability.empty() && o->availability.back().frame >= o->frames)
        return *error = "--availability names a frame past the last", false;
    if (!o->drops.empty() && o->drops.back().frame >= o->frames)
        return *error = "--drop-copies names a frame past the last", false;
    return true;
}

}  // namespace tdnsim
