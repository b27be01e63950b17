// The two waits on the real clock against Sleep to the same deadline, measured in the same run:
// the input-driven wait of the limiter (an idle frame of 10 ms from the previous frame's end)
// and the frame-interval cap (10 ms between returns). For each: how late it returns past its
// deadline and how much processor time the waiting thread spends. Prints the ratios at the end.
#include "base/startup.h"
#include "limiter/tarso.h"

#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

// Each benchmark makes 40 waits and adds up two figures: how far past the deadline a wait ended,
// and the thread's processor time during it. Record turns the sums into averages and stores them
// in g_figures under a name, and main reads them back once all runs are over. Times are kept in
// performance-counter ticks and converted to microseconds only when added up.
constexpr DWORD kFrameMs = 10;
constexpr int kWaits = 40;

INT64 Now() {
    LARGE_INTEGER v;
    QueryPerformanceCounter(&v);
    return v.QuadPart;
}

INT64 Frequency() {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f.QuadPart;
}

// This clock advances only while the calling thread runs. A wait that blocks adds almost nothing,
// whereas one that spins adds its full length.
double ThreadCpuUs() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

struct Figures {
    double lateUs = 0, cpuUs = 0;
};
std::map<std::string, Figures> g_figures;

// Takes totals and divides them by the number of waits, which must not be 0. The names are the
// keys main looks up, so a change here has to be made there too.
void Record(benchmark::State& state, const char* name, double lateUs, double cpuUs, int waits) {
    Figures f{lateUs / waits, cpuUs / waits};
    g_figures[name] = f;
    state.counters["late_us"] = f.lateUs;
    state.counters["cpu_us"] = f.cpuUs;
}

// An idle limiter: switched on, every input event long decayed, 100 to 200 frames per second.
void IdleLimiter() {
    tdn::InitLimiterState();
    tdn::Tarso.Frequency = Frequency();
    tdn::Tarso.TarsoPaused = 0;
    tdn::Tarso.TarsoSwitchedOn = 1;
    // The lower frame rate sets the length of the idle wait: 1000 / 10 gives 100 frames per
    // second, the 10 ms that BM_InputWait uses as its deadline. The upper one comes to 200.
    tdn::Tarso.MinFramerate = 1000 / kFrameMs;
    tdn::Tarso.MaxFramerate = 2000 / kFrameMs;
    tdn::Tarso.Profile.MinFramerate = 1;
    tdn::Tarso.Settings.FastMouseMotion = 20;
    tdn::Tarso.Settings.NumMouseSpeedSamples = 16;
    for (tdn::TarsoEvent* e : {&tdn::Tarso.SpeedTailEvent, &tdn::Tarso.DirChangeEvent, &tdn::Tarso.KeyPressedEvent,
                               &tdn::Tarso.KeyHeldEvent}) {
        e->Method = 2;
    }
    tdn::Tarso.State.FrameCounter = 1000;
}

void BM_InputWait(benchmark::State& state) {
    IdleLimiter();
    const INT64 f = Frequency();
    double late = 0, cpu = 0;
    int waits = 0;
    for (auto _ : state) {
        for (int i = 0; i < kWaits; ++i) {
            // The limiter measures from the previous frame's end, so setting it to now starts a
            // fresh 10 ms wait and keeps the lateness of one wait out of the next.
            tdn::Tarso.FrameEndTime = Now();
            INT64 deadline = tdn::Tarso.FrameEndTime + INT64(kFrameMs) * f / 1000;
            double c0 = ThreadCpuUs();
            tdn::TarsoOnFrame(400);
            cpu += ThreadCpuUs() - c0;
            // TarsoOnFrame leaves its own end time in FrameEndTime, and lateness is taken from
            // that rather than from another clock read. The value is signed: an early return
            // counts as negative.
            late += double(tdn::Tarso.FrameEndTime - deadline) * 1e6 / double(f);
            ++waits;
        }
    }
    Record(state, "input wait", late, cpu, waits);
}

void BM_FrameInterval(benchmark::State& state) {
    UINT interval = kFrameMs;
    HANDLE event = nullptr, timer = nullptr;
    INT64 qpf = Frequency();
    UINT* shared = nullptr;
    UINT64* slot = nullptr;
    UINT zero[3] = {};
    // The state consists of pointers to this function's locals, so they must stay alive until
    // ReleaseFrameInterval. The event and timer start out null.
    tdn::TarsoDeviceState seam = {nullptr, nullptr, nullptr, nullptr, &qpf, &shared, &slot, &zero[0], &zero[1],
                                  &zero[2], &interval, &event, &timer};
    const INT64 f = Frequency();
    double late = 0, cpu = 0;
    int waits = 0;
    for (auto _ : state) {
        // This uncounted call sets the starting point, since the cap works from one return to the
        // next. Without it the first measured wait would have no previous return to count from.
        tdn::WaitFrameInterval(&seam);
        INT64 previous = Now();
        for (int i = 0; i < kWaits; ++i) {
            double c0 = ThreadCpuUs();
            tdn::WaitFrameInterval(&seam);
            cpu += ThreadCpuUs() - c0;
            INT64 now = Now();
            // Each wait is judged against the return before it, so errors do not pile up. Returns
            // at 0, 10.1 and 20.3 ms give 100 and 200 us late.
            late += double(now - previous - INT64(kFrameMs) * f / 1000) * 1e6 / double(f);
            previous = now;
            ++waits;
        }
    }
    tdn::ReleaseFrameInterval(&seam);
    Record(state, "frame-interval cap", late, cpu, waits);
}

void BM_Sleep(benchmark::State& state) {
    const INT64 f = Frequency();
    double late = 0, cpu = 0;
    int waits = 0;
    for (auto _ : state) {
        for (int i = 0; i < kWaits; ++i) {
            INT64 start = Now();
            double c0 = ThreadCpuUs();
            Sleep(kFrameMs);
            cpu += ThreadCpuUs() - c0;
            late += double(Now() - start - INT64(kFrameMs) * f / 1000) * 1e6 / double(f);
            ++waits;
        }
    }
    Record(state, "Sleep", late, cpu, waits);
}

// One iteration already holds 40 waits, about 400 ms, so the count is fixed to stop the library
// from repeating it to calibrate.
BENCHMARK(BM_Sleep)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InputWait)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameInterval)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // If the Sleep run was filtered out, the lookup creates a zero entry, and the checks below
    // then print 0.00 instead of dividing by zero.
    const Figures base = g_figures["Sleep"];
    std::printf("\n%u ms waits on the real clock, each beside Sleep(%u) from the same start:\n", unsigned(kFrameMs),
                unsigned(kFrameMs));
    std::printf("  %-20s %12s %10s %12s %10s\n", "wait", "late (us)", "x Sleep", "cpu (us)", "x Sleep");
    for (const char* name : {"Sleep", "input wait", "frame-interval cap"}) {
        const Figures& f = g_figures[name];
        std::printf("  %-20s %12.1f %10.2f %12.1f %10.2f\n", name, f.lateUs, base.lateUs != 0 ? f.lateUs / base.lateUs : 0.0,
                    f.cpuUs, base.cpuUs != 0 ? f.cpuUs / base.cpuUs : 0.0);
    }
    return 0;
}
