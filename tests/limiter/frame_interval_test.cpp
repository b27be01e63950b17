// The fixed frame-interval cap on the manual clock.
#include "limiter_fixture.h"

#include <functional>

namespace limiter_test {
namespace {

// Runs the cap without the rest of the limiter. Work moves the manual clock by hand, the wait
// inside WaitFrameInterval moves it further, and the sum since the last return is what the tests
// compare.
class FrameIntervalTest : public LimiterTest {
protected:
    // One present of `workMs` and the cap; the time since the previous return.
    double Present(FakeDevice& d, double workMs) {
        // Zero means no present yet. Starting from the current time makes the first result the
        // work alone.
        if (d.LastReturn == 0) d.LastReturn = tdnwin32::ClockNow();
        tdnwin32::AdvanceClock(Ticks(workMs));
        tdn::WaitFrameInterval(&d.Seam);
        LONGLONG now = tdnwin32::ClockNow();
        double ms = Ms(now - d.LastReturn);
        d.LastReturn = now;
        return ms;
    }
};

TEST_F(FrameIntervalTest, PresentsAreHeldToTheInterval) {
    struct Case {
        const char* name;
        UINT interval;
        std::function<void()> setUp;
        // Matched by index: entry i is the work before present i and the time it should take in
        // all.
        std::vector<double> work, expected;
        // Zero here means that the cap has cleared the interval itself.
        UINT intervalAfter;
        int periodsRaised;
    };
    // With an interval of 16, work of 2 waits 14 more. Work of 20 is already late and returns at
    // once, and the next interval counts from there: work of 3 then waits 13.
    const Case cases[] = {
        {"no interval: nothing waits or is made", 0, [] {}, {2, 2}, {2, 2}, 0, 0},
        {"presents 2 ms apart are held 16 ms apart", 16, [] {}, {0, 2, 2}, {0, 16, 16}, 16, 1},
        {"a late present does not wait", 16, [] {}, {0, 20, 3}, {0, 20, 16}, 16, 1},
        {"a timer that cannot give 1 ms switches the cap off", 16, [] { tdnwin32::SetTimerCaps(true, 2, 1000); },
         {0, 2, 2}, {0, 2, 2}, 0, 0},
        {"unreadable timer capabilities: no wait now, set up at a later call", 16,
         [] { tdnwin32::SetTimerCaps(false); }, {0, 2}, {0, 2}, 16, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        c.setUp();
        FakeDevice device;
        device.FrameIntervalMs = c.interval;
        for (size_t i = 0; i < c.work.size(); ++i) {
            EXPECT_NEAR(Present(device, c.work[i]), c.expected[i], 0.01) << "present " << i;
        }
        EXPECT_EQ(device.FrameIntervalMs, c.intervalAfter);
        EXPECT_EQ(tdnwin32::TimerPeriodsRaised(), c.periodsRaised);
        // The event and the raised timer period must exist together or not at all.
        EXPECT_EQ(device.FrameTimerEvent != nullptr, c.periodsRaised == 1);
        // Reached only by the case with unreadable capabilities: its interval is kept, so one more
        // present with readable ones must complete the set-up.
        if (c.intervalAfter && !c.periodsRaised) {
            tdnwin32::SetTimerCaps(true);
            Present(device, 1);
            EXPECT_NE(device.FrameTimerEvent, nullptr);
        }
    }
}

TEST_F(FrameIntervalTest, EachTimerIsReleasedAfterItFired) {
    FakeDevice device;
    device.FrameIntervalMs = 5;
    for (int i = 0; i < 1000; ++i) Present(device, 1);
    EXPECT_LE(tdnwin32::LiveTimers(), 1u);
    // Each present arms one timer, and the last of the 1000 may still be pending.
    EXPECT_GE(tdnwin32::TimerCallbacksRun(), 999u);
    tdn::ReleaseFrameInterval(&device.Seam);
    EXPECT_EQ(tdnwin32::LiveTimers(), 0u);
    EXPECT_EQ(tdnwin32::TimerPeriodsRaised(), 0);
    EXPECT_EQ(device.FrameTimerEvent, nullptr);
}

TEST_F(FrameIntervalTest, ATimerThatCannotBeArmedNeverHangsTheNextPresent) {
    FakeDevice device;
    device.FrameIntervalMs = 16;
    Present(device, 0);
    // The next two attempts to create a timer fail, and later ones work again.
    tdnwin32::FailTimerCreate(0, 2);
    EXPECT_NEAR(Present(device, 2), 16.0, 0.01);  // waits for the timer armed before; arming fails
    EXPECT_NEAR(Present(device, 2), 2.0, 0.01);   // returns at once; arming fails again
    EXPECT_NEAR(Present(device, 2), 2.0, 0.01);   // arms again
    // 2 ms of work and 14 of waiting: the cap is back once a timer could be armed.
    EXPECT_NEAR(Present(device, 2), 16.0, 0.01);
}

}  // namespace
}  // namespace limiter_test
