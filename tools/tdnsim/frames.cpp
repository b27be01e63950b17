/*
 * Reports a run's presented frames and whether the requested copy drops took place. Both the
 * printed lines and the CSV rows are tied to the scene's frame index; the CSV picks the render GPU
 * from the frame's draw counts and sums that GPU's busy time from its timeline. The drop hook acts
 * while the scene runs, whereas the check on drops compares the list with the simulator's total,
 * so it makes sense only after the run.
 */
#include "frames.h"

#include "simgpu/simgpu.h"

#include <cstdio>

namespace tdnsim {

unsigned RenderGpuOf(const std::map<unsigned, unsigned>& draws, unsigned fallback) {
    unsigned best = fallback, most = 0;
    for (const auto& [gpu, count] : draws) {
        // The map runs in rising GPU order and the test is strict, so with 50 draws each on GPU 0
        // and GPU 1 the answer stays 0. A count of zero never replaces the fallback.
        if (count > most) best = gpu, most = count;
    }
    return best;
}

void PrintFrameLines(const simrt::SceneResult& result, bool severalGpus) {
    for (size_t i = 0; i < result.drawsPerFrame.size(); ++i) {
        std::string draws;
        for (const auto& [gpu, count] : result.drawsPerFrame[i]) {
            draws += (draws.empty() ? "" : ", ") + std::string("GPU ") + std::to_string(gpu) + " " + std::to_string(count);
        }
        std::printf("frame %zu: draws %s", i, draws.empty() ? "none" : draws.c_str());
        for (const simrt::SceneResult::Frame& shown : result.frames) {
            if (shown.sceneFrame == i) std::printf(", shown on GPU %u", shown.gpu);
        }
        if (severalGpus && i < result.copiesPerFrame.size()) {
            const simgpu::CrossGpuCopyTotals& c = result.copiesPerFrame[i];
            std::printf(", copies %llu (%llu bytes)", static_cast<unsigned long long>(c.copies),
                        static_cast<unsigned long long>(c.bytes));
            if (c.dropped) std::printf(", %llu dropped", static_cast<unsigned long long>(c.dropped));
        }
        std::printf("\n");
    }
}

std::string FrameCsv(const simrt::SceneResult& result,
                     const std::vector<std::shared_ptr<simgpu::TimelineExecutor>>& timelines) {
    std::string csv = "Frame,RenderGpu,DisplayGpu,TimeInSeconds,MsBetweenPresents,MsGPUBusy\n";
    std::vector<std::vector<simgpu::TimelineRecord>> records;
    for (const auto& t : timelines) records.push_back(t ? t->Records() : std::vector<simgpu::TimelineRecord>());
    uint64_t previous = 0;
    for (size_t i = 0; i < result.frames.size(); ++i) {
        const simrt::SceneResult::Frame& shown = result.frames[i];
        const unsigned frame = shown.sceneFrame;
        // A frame without recorded draw counts is taken as rendered by the GPU that showed it.
        const unsigned render = frame < result.drawsPerFrame.size() ? RenderGpuOf(result.drawsPerFrame[frame], shown.gpu)
                                                                    : shown.gpu;
        uint64_t busy = 0;
        if (render < records.size()) {
            for (const simgpu::TimelineRecord& r : records[render]) {
                // Tags run one ahead of the scene's frame index: frame 0 sums the records tagged
                // 1.
                if (r.tag == frame + 1) busy += r.end - r.start;
            }
        }
        // The times are unsigned, so a present stamped earlier than the one before would wrap to a
        // huge gap; it gives 0 instead.
        const uint64_t between = i == 0 || shown.shownAt < previous ? 0 : shown.shownAt - previous;
        previous = shown.shownAt;
        char row[160];
        // Times are in microseconds: 1500000 prints as 1.500000 seconds and a gap of 16667 as
        // 16.667 ms.
        std::snprintf(row, sizeof row, "%u,%u,%u,%.6f,%.3f,%.3f\n", frame, render, shown.gpu, double(shown.shownAt) / 1e6,
                      double(between) / 1e3, double(busy) / 1e3);
        csv += row;
    }
    return csv;
}

bool WriteFrameCsv(const Options& options, const simrt::SceneResult& result,
                   const std::vector<std::shared_ptr<simgpu::TimelineExecutor>>& timelines) {
    if (options.frameCsvFile.empty()) return true;
    const std::string csv = FrameCsv(result, timelines);
    std::FILE* file = std::fopen(options.frameCsvFile.c_str(), "w");
    bool ok = file && std::fwrite(csv.data(), 1, csv.size(), file) == csv.size();
    // fclose comes first in the test so that the file is closed even after a short write, and
    // buffered data that fails to reach the disk counts as an error.
    if (file) ok = std::fclose(file) == 0 && ok;
    if (!ok) {
        std::fprintf(stderr, "tdnsim: cannot write %s\n", options.frameCsvFile.c_str());
        return false;
    }
    std::printf("frame-csv: %zu frames written to %s\n", result.frames.size(), options.frameCsvFile.c_str());
    return true;
}

std::function<void(unsigned)> DropHook(const Options& options, std::function<void(unsigned)> next) {
    if (options.drops.empty()) return next;
    // The list and `next` are captured by value, so the hook does not depend on the options living
    // on.
    return [drops = options.drops, next](unsigned frame) {
        if (next) next(frame);
        for (const DropStep& d : drops) {
            if (d.frame == frame) simgpu::DropCrossGpuCopies(d.count);
        }
    };
}

std::string UnmetDrops(const Options& options) {
    uint64_t asked = 0;
    for (const DropStep& d : options.drops) asked += d.count;
    const uint64_t dropped = simgpu::CrossGpuCopies().dropped;
    if (dropped >= asked) return std::string();
    return "--drop-copies asked for " + std::to_string(asked) + " copies between GPUs; the run made " +
           std::to_string(dropped) + " after the frames named";
}

}  // namespace tdnsim
