/*
 * Plays a script of input segments twice on a manual clock, with the limiter off and then on, and
 * compares the frame times. Parsing lays the segments end to end in clock ticks from a fixed
 * start. Each run resets the simulated machine and kernel driver, schedules keys and pad states
 * ahead, lets a clock watcher write the mouse movement, and presents until the clock reaches the
 * script's end. The limited run is also broken down by segment and can be written out as CSV.
 */
#include "limiter_run.h"

#include "base/startup.h"
#include "limiter/tarso.h"
#include "limiter_device.h"
#include "simkmd/simkmd.h"
#include "win32/machine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tdnsim {
namespace {

constexpr LONGLONG kTicksPerMs = tdnwin32::kCounterFrequency / 1000;
// A hundred seconds on the counter. It must not be 0, because LimiterDevice reads a last return of
// 0 as no present yet.
constexpr LONGLONG kStart = 100 * tdnwin32::kCounterFrequency;

enum class Input { Idle, Mouse, Keys, Pad };

// One stretch of input, active from `from` up to but not including `to`; the next segment starts
// at that same tick.
struct Segment {
    Input kind = Input::Idle;
    double ms = 0;
    int value = 0;  // mouse: speed (path units per ms / 256); keys: virtual key; pad: 0 right stick, 1 left, 2 buttons
    LONGLONG from = 0, to = 0;
};

struct Script {
    double workMs = 1.0;
    unsigned draws = 400;
    std::vector<Segment> segments;
    LONGLONG end = kStart;
};

bool ParseScript(const std::string& path, Script* script, std::string* error) {
    std::ifstream in(path);
    if (!in) return *error = "cannot read " + path, false;
    std::string line;
    unsigned number = 0;
    LONGLONG at = kStart;
    while (std::getline(in, line)) {
        ++number;
        size_t hash = line.find('#');
        // A line that is empty once its comment is cut is skipped but still counted, so error
        // messages give the true line number.
        if (hash != std::string::npos) line.resize(hash);
        std::istringstream words(line);
        std::string word, a, b;
        if (!(words >> word)) continue;
        words >> a >> b;
        auto bad = [&](const char* what) {
            *error = path + ":" + std::to_string(number) + ": " + what;
            return false;
        };
        char* end = nullptr;
        double x = a.empty() ? 0 : std::strtod(a.c_str(), &end);
        // `end` stays null when there is no number, so the empty test has to come before it is
        // read. A missing number counts as 0, which segments refuse and work and draws accept.
        if (!a.empty() && *end) return bad("a number is expected");
        if (word == "work") {
            if (x < 0 || x > 1000) return bad("work takes 0 to 1000 ms");
            // Work and draws hold for the whole script, not from this line on; when one is given
            // twice, the last wins.
            script->workMs = x;
        } else if (word == "draws") {
            if (x < 0 || x > 1e6) return bad("draws takes 0 to 1000000");
            script->draws = unsigned(x);
        } else if (word == "idle" || word == "mouse" || word == "keys" || word == "pad") {
            if (x <= 0 || x > 600000) return bad("a segment takes 1 to 600000 ms");
            Segment s;
            s.ms = x;
            s.from = at;
            at += LONGLONG(x * double(kTicksPerMs));
            s.to = at;
            if (word == "mouse") {
                s.kind = Input::Mouse;
                s.value = b.empty() ? 40 : std::atoi(b.c_str());
            } else if (word == "keys") {
                s.kind = Input::Keys;
                // Base 0 takes "87" and "0x57" alike, both the W key. A letter converts to 0 and
                // is refused by the range check.
                s.value = b.empty() ? 'W' : int(std::strtol(b.c_str(), nullptr, 0));
                if (s.value <= 0 || s.value > 254) return bad("keys takes a virtual key 1 to 254");
            } else if (word == "pad") {
                s.kind = Input::Pad;
                if (b.empty() || b == "rx") {
                    s.value = 0;
                } else if (b == "lx") {
                    s.value = 1;
                } else if (b == "buttons") {
                    s.value = 2;
                } else {
                    return bad("pad takes rx, lx or buttons");
                }
            }
            script->segments.push_back(s);
        } else {
            return bad("unknown line (work, draws, idle, mouse, keys, pad)");
        }
    }
    script->end = at;
    if (script->segments.empty()) return *error = path + ": no segments", false;
    return true;
}

// The other process that fills the raw-input block, in step with the clock.
struct MouseWriter {
    const Script* script;
    BYTE* block;
    LONGLONG last = 0;
};

void WriteMouse(void* context, LONGLONG now) {
    MouseWriter* w = static_cast<MouseWriter*>(context);
    // Writes at most once per millisecond of the clock. `last` starts at 0, far before the
    // script's start, so the first tick inside a mouse segment writes at once.
    if (now - w->last < kTicksPerMs) return;
    for (const Segment& s : w->script->segments) {
        if (s.kind != Input::Mouse || now < s.from || now >= s.to) continue;
        w->last = now;
        INT32 x, d;
        // The block is raw bytes, so values are copied in and out with memcpy instead of through
        // cast pointers.
        std::memcpy(&x, w->block + 8, 4);
        std::memcpy(&d, w->block + 48, 4);
        x += 1;
        // The speed is scaled by 256: the default of 40 adds 10240 per write, while the value at
        // offset 8 goes up by one.
        d += s.value * 256;
        std::memcpy(w->block + 8, &x, 4);
        std::memcpy(w->block + 48, &d, 4);
        UINT64 stamp = UINT64(now);
        // The time stamp is stored last, after the values it belongs to.
        std::memcpy(w->block, &stamp, 8);
    }
}

struct Frame {
    double at, ms, factor;
};

std::vector<Frame> RunOnce(const Script& script, bool limiterOn) {
    // The resets come first because everything below, from the manual clock to the limiter words,
    // would be lost if they came later.
    tdnwin32::ResetMachine();
    simkmd::Reset();
    tdnwin32::SetManualClock(true, kStart);
    tdn::InitLimiterState();
    simkmd::SetLimiterWords(1, limiterOn ? 1 : 0);
    std::vector<tdnwin32::PadState> pad;
    for (const Segment& s : script.segments) {
        if (s.kind == Input::Keys) tdnwin32::AddKeyDown(s.value, s.from, s.to);
        // From the first pad segment on, each later segment adds a state as well. One that is not
        // a pad segment adds a state with nothing pressed or moved, so with "pad 500 rx" and then
        // "idle 200" the stick is released at 500 ms.
        if (s.kind == Input::Pad || (!pad.empty() && pad.back().from < s.from)) {
            tdnwin32::PadState p;
            p.from = s.from;
            if (s.kind == Input::Pad && s.value == 0) p.thumbRX = 32767;
            if (s.kind == Input::Pad && s.value == 1) p.thumbLX = 32767;
            if (s.kind == Input::Pad && s.value == 2) p.buttons = 0x1000;
            pad.push_back(p);
        }
    }
    if (!pad.empty()) {
        tdnwin32::SetXInputModule("xinput1_4.dll", true);
        tdnwin32::SetPadTimeline(true, pad);
    }
    MouseWriter writer{&script, tdnwin32::SectionBytes(tdn::kRawInputSectionName, tdn::kRawInputBlockBytes)};
    tdnwin32::SetClockWatcher(WriteMouse, &writer);

    LimiterDevice device;
    std::vector<Frame> frames;
    if (!device.Settings) return frames;
    device.Init();

    // The clock is checked before a frame, not during it, so the last frame can end past the
    // script's end.
    while (tdnwin32::ClockNow() < script.end) {
        double ms = device.Present(script.draws, script.workMs);
        // The limiter's state is global and guarded by this lock, so the factor is copied out
        // under it.
        EnterCriticalSection(&tdn::TarsoLock);
        double factor = tdn::Tarso.State.LastFactor;
        LeaveCriticalSection(&tdn::TarsoLock);
        // `at` is when the frame ended, in milliseconds since the script's start. Without the
        // limiter the factor is recorded as 0.
        frames.push_back({double(tdnwin32::ClockNow() - kStart) / double(kTicksPerMs), ms, limiterOn ? factor : 0.0});
    }
    tdnwin32::SetClockWatcher(nullptr, nullptr);
    return frames;
}

void PrintDistribution(const char* label, const std::vector<Frame>& frames, double totalMs) {
    std::vector<double> ms;
    for (const Frame& f : frames) ms.push_back(f.ms);
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) {
        std::printf("%s: no frames\n", label);
        return;
    }
    // Picks the nearest rank of the sorted times, without interpolation. For 20 frames, 0.95 gives
    // 0.95 * 19 + 0.5 = 18.55, so index 18; the median gives index 10, the upper of the two middle
    // ones.
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * double(ms.size() - 1) + 0.5))]; };
    // The rate is frames over the length passed in, not over the sum of the frame times: 300
    // frames in 5000 ms print as 60.0 fps.
    std::printf("%-12s %5zu frames  min %6.2f ms  median %6.2f ms  p95 %6.2f ms  max %6.2f ms  %6.1f fps\n", label,
                ms.size(), ms.front(), at(0.5), at(0.95), ms.back(), double(ms.size()) * 1000.0 / totalMs);
}

}  // namespace

int RunLimiter(const Options& options) {
    Script script;
    std::string error;
    if (!ParseScript(options.limiterFile, &script, &error)) {
        std::fprintf(stderr, "tdnsim: %s\n", error.c_str());
        // A bad script returns 2, an unwritable frame-times file 1.
        return 2;
    }
    simkmd::Install();
    double totalMs = double(script.end - kStart) / double(kTicksPerMs);
    std::printf("limiter script %s: %.0f ms, %.2f ms of work and %u draws per frame\n", options.limiterFile.c_str(),
                totalMs, script.workMs, script.draws);
    std::vector<Frame> off = RunOnce(script, false);
    std::vector<Frame> on = RunOnce(script, true);
    PrintDistribution("limiter off", off, totalMs);
    PrintDistribution("limiter on", on, totalMs);
    for (const Segment& s : script.segments) {
        // Indexed by the value of Input, so the order must follow that enum.
        static const char* const names[] = {"idle", "mouse", "keys", "pad"};
        std::vector<Frame> part;
        for (const Frame& f : on) {
            LONGLONG at = kStart + LONGLONG(f.at * double(kTicksPerMs));
            // A frame counts for the segment in which it ended, and one that ends right on a
            // boundary goes to the earlier segment. A last frame that runs past the script's end
            // is in the total but in no segment.
            if (at > s.from && at <= s.to) part.push_back(f);
        }
        std::string label = std::string("  ") + names[int(s.kind)];
        PrintDistribution(label.c_str(), part, s.ms);
    }
    if (!options.frameTimesFile.empty()) {
        FILE* csv = std::fopen(options.frameTimesFile.c_str(), "w");
        if (!csv) {
            std::fprintf(stderr, "tdnsim: cannot write %s\n", options.frameTimesFile.c_str());
            return 1;
        }
        std::fprintf(csv, "time_ms,frame_ms,factor\n");
        for (const Frame& f : on) std::fprintf(csv, "%.3f,%.3f,%.4f\n", f.at, f.ms, f.factor);
        std::fclose(csv);
        std::printf("frame times: %s (%zu rows)\n", options.frameTimesFile.c_str(), on.size());
    }
    tdnwin32::ResetMachine();
    return 0;
}

}  // namespace tdnsim
