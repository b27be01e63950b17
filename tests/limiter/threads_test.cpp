// Two devices presenting on two threads share the limiter's process state.
#include "limiter_fixture.h"

#include <thread>

namespace limiter_test {
namespace {

using LimiterThreadsTest = LimiterTest;

TEST_F(LimiterThreadsTest, TwoDevicesOnTwoThreadsAreBothLimited) {
    FakeDevice a, b;
    a.FrameIntervalMs = 8;
    a.Init();
    b.Init();
    std::vector<double> timesA, timesB;
    auto run = [](FakeDevice* d, std::vector<double>* times) {
        tdnwin32::DriveClock();
        for (int i = 0; i < 60; ++i) {
            times->push_back(d->Present());
            tdn::WaitFrameInterval(&d->Seam);
        }
    };
    std::thread ta(run, &a, &timesA), tb(run, &b, &timesB);
    ta.join();
    tb.join();
    EXPECT_EQ(a.Enabled, 1u);
    EXPECT_EQ(b.Enabled, 1u);
    EXPECT_GT(tdn::Tarso.State.FrameCounter, 100u);
    // Both were held: the clock moved far more than the presents' own work.
    EXPECT_GT(Ms(tdnwin32::ClockNow() - kClockStart), 300.0);
    EXPECT_NE(simkmd::LimiterTimestamp(), 0u);
}

}  // namespace
}  // namespace limiter_test

namespace limiter_test {
namespace {

TEST_F(LimiterThreadsTest, FrameIntervalCapsOnTheRealClockOnTwoThreads) {
    tdnwin32::SetManualClock(false);
    FakeDevice a, b;
    a.FrameIntervalMs = 3;
    b.FrameIntervalMs = 4;
    // The first call returns at once and arms the first timer. The time is read before it, so
    // that a thread preempted between the arming and the read cannot shorten the ten intervals.
    auto run = [](FakeDevice* d, double* elapsedMs) {
        LONGLONG start = tdnwin32::ClockNow();
        tdn::WaitFrameInterval(&d->Seam);
        for (int i = 0; i < 10; ++i) tdn::WaitFrameInterval(&d->Seam);
        *elapsedMs = Ms(tdnwin32::ClockNow() - start);
    };
    double ea = 0, eb = 0;
    std::thread ta(run, &a, &ea), tb(run, &b, &eb);
    ta.join();
    tb.join();
    EXPECT_GE(ea, 29.0);
    EXPECT_GE(eb, 39.0);
    EXPECT_LE(tdnwin32::LiveTimers(), 2u);
}

}  // namespace
}  // namespace limiter_test
