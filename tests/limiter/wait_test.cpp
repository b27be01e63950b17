// The input-driven wait: frame times chosen from input timelines on the manual clock.
#include "limiter_fixture.h"

#include <cmath>
#include <functional>

namespace limiter_test {
namespace {

using WaitTest = LimiterTest;

// Presents frames on the manual clock and checks how long each one took, in milliseconds. Input
// reaches the limiter either through MouseWriter, which updates the raw-input block as the clock
// moves, or through simulated key presses; the limiter turns it into a factor from 0 (short frame,
// 1000/144 = 6.94 ms) to 1 (long frame, 1000/70 = 14.29 ms). IdleDevice brings a device to factor
// 1 first, so that a change in frame time comes from the case's own input. Further tests vary the
// settings, call the decay function directly and feed it extreme registry values.
constexpr double kShortMs = 1000.0 / 144;
constexpr double kLongMs = 1000.0 / 70;

// The expected frame time for factor f, linear between the two limits: Mix(0.5) is about 10.61 ms.
double Mix(double f) { return (1 - f) * kShortMs + f * kLongMs; }

// A device past the start-up frames, whose events have all decayed: every frame is idle.
struct IdleDevice {
    // 40 frames outlast the longest default decay the cases rely on, the 32 frames of a held key.
    // Construct it after Fresh(), as Init and the frames use the limiter's process state.
    IdleDevice() {
        device.Init();
        device.Presents(40);
    }
    FakeDevice device;
};

TEST_F(WaitTest, InputTimelinesGiveTheirFrameTimes) {
    struct Case {
        const char* name;
        std::function<void(FakeDevice&, MouseWriter&)> run;
    };
    const Case cases[] = {
        {"idle frames take the long frame time",
         [](FakeDevice& d, MouseWriter&) {
             for (double ms : d.Presents(5)) EXPECT_NEAR(ms, kLongMs, 0.05);
         }},
        {"fast mouse motion gives the short frame time; when it stops the tail decays to idle",
         [](FakeDevice& d, MouseWriter& m) {
             // The default Distance gives speed 40, twice the fast-motion speed of 20, so the
             // factor is 0 from the first frame on.
             m.Moving = true;
             for (double ms : d.Presents(5)) EXPECT_NEAR(ms, kShortMs, 0.05);
             m.Moving = false;
             // The speed average reaches 16 sample gaps back, then the tail decays over 16 frames.
             std::vector<double> t = d.Presents(50);
             EXPECT_NEAR(t[0], kShortMs, 0.05);
             // The tail may only lengthen frames; the 0.05 ms allows for the wait's granularity,
             // not for a real step back.
             for (size_t i = 1; i < t.size(); ++i) EXPECT_GE(t[i] + 0.05, t[i - 1]);
             EXPECT_NEAR(t.back(), kLongMs, 0.05);
         }},
        {"slow motion gives a factor in between",
         [](FakeDevice& d, MouseWriter& m) {
             m.Moving = true;
             m.Distance = 256 * 10;  // speed 10 of 20
             // Only the last of 20 frames is checked: the start of motion is also a direction
             // change, whose own decay takes 16 frames. After it 1 - 10/20 leaves 0.5.
             std::vector<double> t = d.Presents(20);
             EXPECT_NEAR(t.back(), Mix(0.5), 0.1);
         }},
        {"a newly pressed modifier: factor 0 in its first frame, back to idle over 8 frames",
         [](FakeDevice& d, MouseWriter&) {
             LONGLONG now = tdnwin32::ClockNow();
             // 0xA0 is Left Shift. It is released after 2 ms, within the first frame, so what
             // follows is decay alone.
             tdnwin32::AddKeyDown(0xA0, now, now + Ticks(2));
             std::vector<double> t = d.Presents(10);
             EXPECT_NEAR(t[0], kShortMs, 0.05);
             // Frame 0 saw the press, so frame i has decayed by i/8: frame 3 has factor 0.375 and
             // takes about 9.70 ms.
             for (int i = 1; i <= 7; ++i) EXPECT_NEAR(t[size_t(i)], Mix(i / 8.0), 0.1) << "frame " << i;
             EXPECT_NEAR(t[9], kLongMs, 0.05);
         }},
        {"a pressed key is held in the same pass: the held level decays over 32 frames beside it",
         [](FakeDevice& d, MouseWriter&) {
             LONGLONG now = tdnwin32::ClockNow();
             tdnwin32::AddKeyDown('A', now, now + Ticks(2));
             std::vector<double> t = d.Presents(10);
             for (int i = 1; i <= 9; ++i) {
                 // The two events multiply. In frame 1 the factor is 1/8 * (1 - 0.5 * 31/32),
                 // about 0.064; by frame 9 the press has gone and the held part alone gives about
                 // 0.64.
                 double p = i < 8 ? i / 8.0 : 1.0;
                 double h = 1.0 - 0.5 * (32 - i) / 32.0;
                 EXPECT_NEAR(t[size_t(i)], Mix(p * h), 0.1) << "frame " << i;
             }
         }},
        {"a held key holds the factor at 0.5",
         [](FakeDevice& d, MouseWriter&) {
             // No release time is given, so the key stays down. Twelve frames let the 8-frame
             // press event fade and leave only the held level.
             tdnwin32::AddKeyDown('W', tdnwin32::ClockNow());
             std::vector<double> t = d.Presents(12);
             EXPECT_NEAR(t.back(), Mix(0.5), 0.1);
         }},
        {"holding Right Shift or Right Ctrl stops all holding until released",
         [](FakeDevice& d, MouseWriter&) {
             LONGLONG now = tdnwin32::ClockNow();
             // 0xA3 is Right Ctrl. Two unheld frames of 1 ms work end at 2 ms with the key still
             // down; the release at 2.5 ms falls in the third frame, which is held again.
             tdnwin32::AddKeyDown(0xA3, now, now + Ticks(2.5));
             for (double ms : d.Presents(2)) EXPECT_NEAR(ms, 1.0, 0.1);
             EXPECT_GT(d.Present(), 5.0);
         }},
        {"frames with no more draws than the threshold are not held",
         [](FakeDevice& d, MouseWriter&) {
             // Frames that are not held must not advance FrameCounter either. The default
             // threshold is 150 and the comparison is strict: 150 draws pass, 151 are held.
             UINT counter = tdn::Tarso.State.FrameCounter;
             for (double ms : d.Presents(3, 150)) EXPECT_NEAR(ms, 1.0, 0.05);
             EXPECT_EQ(tdn::Tarso.State.FrameCounter, counter);
             EXPECT_NEAR(d.Present(151), kLongMs, 0.05);
         }},
        {"motion after a pause is a direction change: factor 0, decaying over 16 frames",
         [](FakeDevice& d, MouseWriter& m) {
             m.Moving = true;
             m.Distance = 0;  // no speed, only a start of motion
             d.Present();
             m.Moving = false;
             std::vector<double> t = d.Presents(17);
             // This is the frame after the event, so one sixteenth has already decayed; by the
             // seventeenth the factor has reached 1.
             EXPECT_NEAR(t[0], Mix(1 / 16.0), 0.1);
             EXPECT_NEAR(t.back(), kLongMs, 0.05);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        IdleDevice idle;
        MouseWriter mouse;
        mouse.Attach();
        c.run(idle.device, mouse);
        // The clock watcher holds a plain pointer to `mouse`, so it must be removed before `mouse`
        // goes out of scope.
        mouse.Detach();
    }
}

TEST_F(WaitTest, SettingsChangeTheWait) {
    struct Case {
        const char* name;
        std::function<void(FakeDevice&)> setUp;
        std::function<void(FakeDevice&)> check;
    };
    const Case cases[] = {
        {"bit 26: a key press during the wait ends it in that pass",
         [](FakeDevice& d) { d.SetWord(tdn::MgpuSettings::TarsoLevel, 2 | (1u << 26)); },
         [](FakeDevice& d) {
             // An idle frame would last 14.29 ms, so ending near 4 ms can only come from the key
             // pressed at that moment.
             LONGLONG now = tdnwin32::ClockNow();
             tdnwin32::AddKeyDown('K', now + Ticks(4), now + Ticks(6));
             EXPECT_NEAR(d.Present(), 4.0, 0.25);
         }},
        {"a minimum frame rate of 0 is taken as 1 frame per second",
         [](FakeDevice& d) {
             // The lower end of the range has to go to 0 too, or the load would raise the 0 again.
             SetTarsoDword(u"SETTINGS", "MinFramerateRange", 0);
             SetTarsoDword(u"SETTINGS", "MinFramerateDefault", 0);
             d.SetWord(tdn::MgpuSettings::TarsoMinFramerate, 0);
         },
         [](FakeDevice& d) { EXPECT_NEAR(d.Present(), 1000.0, 0.1); }},
        {"equal minimum and maximum run the fixed rate, 0.125 off the rate",
         [](FakeDevice& d) {
             // The two expected times, 16.63 and 16.70 ms, are about 0.07 ms apart, so the 0.05 ms
             // tolerance still tells them from each other.
             d.SetWord(tdn::MgpuSettings::TarsoMinFramerate, 60);
             d.SetWord(tdn::MgpuSettings::TarsoMaxFramerate, 60);
         },
         [](FakeDevice& d) {
             // The wait measured itself longer than 0.625 of the frame: the rate goes 0.125 up.
             EXPECT_NEAR(d.Present(), 1000.0 / 60.125, 0.05);
             // With most of the frame spent in the application the wait is short: 0.125 down.
             EXPECT_NEAR(d.Present(kBusyFrameDraws, 15.0), 1000.0 / 59.875, 0.05);
         }},
        {"bit 31: the cursor on the client area's edge is not limited",
         [](FakeDevice& d) {
             d.SetWord(tdn::MgpuSettings::TarsoLevel, 2 | (1u << 31));
             tdnwin32::WindowFacts w;
             w.focus = reinterpret_cast<HWND>(0x10);
             w.client = RECT{100, 100, 740, 580};
             w.origin = POINT{100, 100};
             w.hasCursor = true;
             // The client area is 640 wide (740 - 100), so 639 past its left side is the last
             // column inside it.
             w.cursor = POINT{100 + 639, 300};
             tdnwin32::SetWindowFacts(w);
         },
         [](FakeDevice& d) { EXPECT_NEAR(d.Present(), kShortMs, 0.05); }},
        {"bit 29: two minutes without activity make the long frame 200 ms",
         [](FakeDevice& d) { d.SetWord(tdn::MgpuSettings::TarsoLevel, 2 | (1u << 29)); },
         [](FakeDevice& d) {
             EXPECT_NEAR(d.Present(), kLongMs, 0.05);
             // 121 seconds is just past the two minutes.
             tdnwin32::AdvanceClock(121 * tdnwin32::kCounterFrequency);
             // Moves the device's last return up to the new time, so the leap is not taken for
             // time spent in the next frame.
             d.LastReturn = tdnwin32::ClockNow();
             d.Present();
             EXPECT_NEAR(d.Present(), 200.0, 0.1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        IdleDevice idle;
        c.setUp(idle.device);
        // Fresh() set the first word to 1; the change to 2 is what makes the next frame read the
        // settings. That frame is presented here and not measured.
        simkmd::SetLimiterWords(2, 1);  // the settings are read again at the next frame
        idle.device.Present();
        c.check(idle.device);
    }
}

TEST_F(WaitTest, EventDecayByMethod) {
    // No device is initialised in this test, so it supplies the tick frequency that the time-based
    // methods 3 and 4 need.
    tdn::Tarso.Frequency = tdnwin32::kCounterFrequency;
    const LONGLONG f = tdnwin32::kCounterFrequency;
    struct Case {
        const char* name;
        tdn::TarsoEvent event;
        LONGLONG now;
        UINT frame;
        float expected;
    };
    // The result climbs from the event's Level to 1 as the event fades. Method 1 with 2 frames
    // gone: 1 - (1 - 128/256)^2 = 0.75. Method 2: 4 of 8 frames = 0.5. f + f/125 is 8 ms later,
    // which gives 8/16 = 0.5 for method 3 and one halving for method 4.
    const Case cases[] = {
        {"method 1: (1 - a/256)^frames", {0, 10, 1, 128, 0.0f}, 0, 12, 1.0f - 0.25f},
        {"method 2: linear over Alpha frames", {0, 10, 2, 8, 0.0f}, 0, 14, 0.5f},
        {"method 2: a Frame in the future holds the Level", {0, 20, 2, 8, 0.5f}, 0, 14, 0.5f},
        {"method 3: linear over Alpha ms", {f, 0, 3, 16, 0.0f}, f + f / 125, 0, 0.5f},
        {"method 3: Time 0 counts as decayed", {0, 0, 3, 16, 0.0f}, 5 * f, 0, 1.0f},
        {"method 4: (1 - a/256)^(ms/8)", {f, 0, 4, 128, 0.0f}, f + f / 125, 0, 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(tdn::TarsoEventDecay(&c.event, c.now, c.frame), c.expected, 1e-4);
    }
}

TEST_F(WaitTest, AlphaAndFastMotionOfZeroFromTheRegistryStayFinite) {
    // With an Alpha of 0, method 1's (1 - a/256) would stay 1 and the press would never fade; a
    // linear method or the speed ratio would divide by 0. The load has to move these values into
    // range first.
    SetTarsoDword(u"SETTINGS", "KEY_PRESSED_EVENT_ALPHA", 0);
    SetTarsoDword(u"SETTINGS", "KEY_PRESSED_EVENT_METHOD", 1);
    SetTarsoDword(u"SETTINGS", "SPEED_TAIL_EVENT_ALPHA", 0);
    SetTarsoDword(u"SETTINGS", "SPEED_TAIL_EVENT_METHOD", 4);
    SetTarsoDword(u"SETTINGS", "DIR_CHANGE_EVENT_ALPHA", 256);
    SetTarsoDword(u"SETTINGS", "DIR_CHANGE_EVENT_METHOD", 3);
    SetTarsoDword(u"SETTINGS", "FAST_MOUSE_MOTION", 0);
    FakeDevice device;
    device.Init();
    MouseWriter mouse;
    mouse.Attach();
    mouse.Moving = true;
    tdnwin32::AddKeyDown('A', tdnwin32::ClockNow());
    device.Presents(2);  // the first frame has no previous end to wait from
    for (double ms : device.Presents(40)) {
        EXPECT_TRUE(std::isfinite(ms));
        EXPECT_GE(ms, kShortMs - 0.05);
        EXPECT_LE(ms, kLongMs + 0.05);
    }
    // LastFactor is checked as well, since a non-finite factor in the process state could carry
    // over into later frames.
    EXPECT_TRUE(std::isfinite(tdn::Tarso.State.LastFactor));
    mouse.Detach();
}

}  // namespace
}  // namespace limiter_test
