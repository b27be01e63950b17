// What tdnsim reports of the frames a run presented: a line per frame, the --frame-csv rows, and
// the --drop-copies hook.
#pragma once

#include "options.h"

#include "simgpu/timeline.h"
#include "simrt/scene.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tdnsim {

// Per frame of the scene: the GPUs that ran its draws, the GPU that showed it and, on more than
// one GPU, the copies between GPUs made while it ran ("copies 2 (98304 bytes)", and the copies
// dropped by --drop-copies).
void PrintFrameLines(const simrt::SceneResult& result, bool severalGpus);

// The GPU that ran most of a frame's draws (the lowest of equals); `fallback` when none did.
unsigned RenderGpuOf(const std::map<unsigned, unsigned>& draws, unsigned fallback);

// The --frame-csv rows of the presented frames, with the header: Frame, RenderGpu, DisplayGpu,
// TimeInSeconds (the present's start), MsBetweenPresents (0 for the first), MsGPUBusy (the
// render GPU's operations of that frame) on the timelines' time.
std::string FrameCsv(const simrt::SceneResult& result,
                     const std::vector<std::shared_ptr<simgpu::TimelineExecutor>>& timelines);

// Writes FrameCsv to options.frameCsvFile and says so; false (with the reason on stderr) when the
// file cannot be written.
bool WriteFrameCsv(const Options& options, const simrt::SceneResult& result,
                   const std::vector<std::shared_ptr<simgpu::TimelineExecutor>>& timelines);

// The scene's hook before each frame with --drop-copies added to `next` (which may be empty).
std::function<void(unsigned)> DropHook(const Options& options, std::function<void(unsigned)> next);

// Empty when the run dropped every copy --drop-copies asked for; else why not.
std::string UnmetDrops(const Options& options);

}  // namespace tdnsim
