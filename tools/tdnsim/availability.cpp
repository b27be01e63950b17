/*
 * Plays the availability list against the simulated kernel driver. The text becomes steps with
 * strictly rising frames; a step at frame 0 is set as the driver's answer at once, and later ones
 * run from the per-frame hook, which sets the answer, signals the move event and polls until the
 * application registers again. Which GPU the application is on is not stored here but read from
 * the mask the driver recorded.
 */
#include "availability.h"

#include "simkmd/simkmd.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tdnsim {
namespace {

// The answer that lets the application use GPU 1.
constexpr unsigned kUseGpu1 = 12;
// How long a move may take before the run goes on without it.
constexpr auto kMoveWait = std::chrono::seconds(2);
constexpr auto kPoll = std::chrono::milliseconds(2);

// The first character has to be a digit because strtoul would itself take leading blanks and a
// sign.
bool ParseNumber(const std::string& text, unsigned long max, unsigned* out) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    if (*end != '\0' || value > max) return false;
    *out = unsigned(value);
    return true;
}

// The GPU the application runs on, by the GPU mask of the latest application-state escape.
unsigned GpuOfMask(unsigned mask) { return (mask & 2u) && !(mask & 1u) ? 1u : 0u; }

void Step(unsigned frame, unsigned answer) {
    UINT mask = 0;
    // The count is taken before the answer changes, so a registration the signal brings about
    // shows as a difference even when it comes at once.
    const unsigned registrations = simkmd::AppStateRegistrations(&mask);
    const unsigned on = GpuOfMask(mask);
    simkmd::SetGpuAvailability(answer);
    if (!simkmd::SignalMoveEvent(on)) {
        std::printf("frame %u: answer %u, no GPU monitor to wake\n", frame, answer);
        return;
    }
    // A move is due when answer and GPU disagree: 12 on GPU 0, or another answer on GPU 1. With 12
    // on GPU 1 both sides are true and nothing is waited for.
    const bool moves = (answer == kUseGpu1) != (on == 1);
    if (!moves) return;
    const auto deadline = std::chrono::steady_clock::now() + kMoveWait;
    while (simkmd::AppStateRegistrations(&mask) == registrations && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(kPoll);
    if (simkmd::AppStateRegistrations(&mask) == registrations) {
        std::printf("frame %u: answer %u, the application did not move\n", frame, answer);
        return;
    }
    std::printf("frame %u: application moved to GPU %u\n", frame, GpuOfMask(mask));
}

}  // namespace

bool ParseAvailability(const std::string& text, std::vector<AvailabilityStep>* out) {
    std::vector<AvailabilityStep> steps;
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const size_t at = item.find('@');
        AvailabilityStep step;
        if (!ParseNumber(item.substr(0, at), 0xFFFFFFFFul, &step.answer)) return false;
        if (at != std::string::npos && !ParseNumber(item.substr(at + 1), 1000, &step.frame)) return false;
        // Equal frames are refused too, so "5@3,12@3" fails, as does a later item without a frame.
        if (!steps.empty() && step.frame <= steps.back().frame) return false;
        steps.push_back(step);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    *out = steps;
    return true;
}

void ApplyInitialAvailability(const Options& options) {
    if (!options.availability.empty() && options.availability.front().frame == 0)
        simkmd::SetGpuAvailability(options.availability.front().answer);
}

std::function<void(unsigned)> AvailabilityHook(const Options& options) {
    if (options.availability.empty()) return {};
    const std::vector<AvailabilityStep> steps = options.availability;
    return [steps](unsigned frame) {
        for (const AvailabilityStep& s : steps) {
            // Frame 0 is left out because ApplyInitialAvailability handles it.
            if (s.frame == frame && frame > 0) Step(frame, s.answer);
        }
    };
}

}  // namespace tdnsim
