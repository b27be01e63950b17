// tdnsim's command line.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tdnsim {

struct FailSpec {
    std::string family = "gpu";  // gpu, kmt, rt or win32 (see win32/failpoints.h)
    std::string call;            // the point's name in its family, e.g. "CreateDevice"
    unsigned skip = 0;
    unsigned count = 1;

    std::string Point() const { return family + ":" + call; }
};

// A cost of one operation on the simulated GPUs' timelines: on one GPU, or on all (gpu -1).
struct GpuCost {
    int gpu = -1;
    std::string operation;  // as the simulated driver submits it ("Draw", "Present" ...); "*": every other
    unsigned microseconds = 0;
};

// --availability: from `frame` on the kernel driver answers `answer`.
struct AvailabilityStep {
    unsigned frame = 0;
    unsigned answer = 0;
};

// --drop-copies: from the start of `frame` on, the next `count` cross-GPU copies are dropped.
struct DropStep {
    unsigned frame = 0;
    unsigned count = 1;
};

struct Options {
    unsigned frames = 3;
    unsigned gpus = 1;
    int form = 2;  // 1: OpenAdapter10, 2: OpenAdapter10_2
    std::string exe = "C:\\Program Files\\App\\app.exe";
    std::string version = "1.0.0.0";
    std::vector<std::pair<std::string, std::string>> env;
    std::string registryFile;
    std::string topologyFile;
    std::string out = "tdnsim-frame.png";
    std::vector<FailSpec> fails;
    bool settings = false;
    bool listCalls = false;  // print every failure point the run reached, with its calls
    bool deviceOnly = false;  // --device-only: create, describe and destroy the device, no scene
    bool profile = false;  // set by --exe: print the detected profile
    int ombrelMonitor = -1;  // --query-ombrel: the monitor to ask about
    unsigned ombrelFlags = 0;
    std::vector<GpuCost> gpuCosts;  // --gpu-cost
    std::string timelineFile;       // --timeline
    bool help = false;
    unsigned api = 11;  // --api: 11 runs the scene, 9 the Direct3D 9 adapter open
    std::string limiterFile;     // --limiter: a scripted application and input timeline
    std::string frameTimesFile;  // --frame-times: one CSV row per limited frame
    std::vector<std::pair<std::string, std::string>> sets;  // --set NAME=VALUE, in order
    unsigned deviceInterface = 0x000B000A;  // --ddi: 10.0 0xA0001, 10.1 0xA0002, 11.0 0xB000A, 2.6 0xB0027
    bool check = false;        // --check: every frame against the scene on one GPU, passed through
    bool basicScene = false;   // --scene basic
    bool fullscreen = false;   // --fullscreen: a primary back buffer and flip presents
    bool flipsQueue = true;    // --flips-wait: the runtime's flip contexts do not let a flip queue
    std::vector<AvailabilityStep> availability;  // --availability
    bool feedback = false;      // --feedback: the scene's feedback form
    bool laterFunctions = false;  // --later-functions: the scene's later-functions form
    std::string frameCsvFile;   // --frame-csv: a row per presented frame
    std::vector<DropStep> drops;  // --drop-copies, in rising frames
    bool resources = false;    // --resources: each resource as the AFR policy placed it
};

// Parses argv; false with a one-line message on a bad argument.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error);
const char* Usage();

}  // namespace tdnsim
