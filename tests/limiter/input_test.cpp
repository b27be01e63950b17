// Input sampling: the raw-input block, the mouse speed, the controller, the listener's start.
#include "limiter_fixture.h"

#include <cstring>
#include <limits>

namespace limiter_test {
namespace {

class InputTest : public LimiterTest {
protected:
    void SetUp() override {
        LimiterTest::SetUp();
        tdn::Tarso.Frequency = tdnwin32::kCounterFrequency;
        tdn::Tarso.Settings.MotionStartTimeoutDivider = 20;
        tdn::Tarso.Settings.DirChangeHoldTimeDiv = 125;
        tdn::Tarso.Settings.NumMouseSpeedSamples = 16;
        tdn::Tarso.Settings.KeyHeldSleepCoeff = 128;
        tdn::Tarso.KeyHeldEvent = {0, 0, 2, 32, 1.0f};
        tdn::Tarso.KeyPressedEvent = {0, 0, 2, 8, 1.0f};
        tdn::Tarso.DirChangeEvent = {0, 0, 2, 16, 1.0f};
        block_ = tdnwin32::SectionBytes(tdn::kRawInputSectionName, tdn::kRawInputBlockBytes);
        tdn::Tarso.RawInputView = block_;
    }
    // Under TarsoLock: a listener thread left running by an earlier test of the process sees
    // the update whole or not at all.
    void Write(LONGLONG stamp, INT32 x, INT32 y, INT32 events, INT32 distance) {
        EnterCriticalSection(&tdn::TarsoLock);
        std::memcpy(block_ + 8, &x, 4);
        std::memcpy(block_ + 16, &y, 4);
        std::memcpy(block_ + 24, &events, 4);
        std::memcpy(block_ + 48, &distance, 4);
        std::memcpy(block_, &stamp, 8);
        LeaveCriticalSection(&tdn::TarsoLock);
        tdn::RawInputListenerPoll();
    }
    BYTE* block_ = nullptr;
};

TEST_F(InputTest, BlockChangesBecomeSamplesAndDirectionChanges) {
    const LONGLONG f = tdnwin32::kCounterFrequency;
    tdn::TarsoState& s = tdn::Tarso.State;
    struct Step {
        const char* name;
        LONGLONG stamp;
        INT32 x, y, events, distance;
        UINT samples;    // SampleCount after the step
        bool dirChange;  // DirChangeEvent started by the step
    };
    const LONGLONG t0 = kClockStart;
    const Step steps[] = {
        {"motion after a long pause is a direction change", t0, 5, 0, 1, 512, 1, true},
        {"motion on in the same direction is none", t0 + f / 1000, 9, 0, 2, 1024, 2, false},
        {"a new stamp without motion or events adds nothing", t0 + 2 * f / 1000, 9, 0, 2, 4096, 2, false},
        {"a reversal is one", t0 + 3 * f / 1000, 7, 0, 3, 4352, 3, true},
        {"an event count change alone after 50 ms is one, and resets the direction",
         t0 + 3 * f / 1000 + f / 20 + 1, 7, 0, 4, 4352, 4, true},
        {"after the reset, motion either way is no reversal", t0 + 4 * f / 1000 + f / 20, 9, 0, 5, 4608, 5, false},
        {"differences wrap: 9 to -2^31 is onwards", t0 + 5 * f / 1000 + f / 20, INT32(0x80000000), 0, 6, 4864, 6,
         false},
    };
    Write(0, 0, 0, 0, 0);  // the snapshot's start
    for (const Step& st : steps) {
        SCOPED_TRACE(st.name);
        tdn::Tarso.DirChangeEvent.Level = 1.0f;
        Write(st.stamp, st.x, st.y, st.events, st.distance);
        EXPECT_EQ(s.SampleCount, st.samples);
        EXPECT_EQ(tdn::Tarso.DirChangeEvent.Level == 0.0f, st.dirChange);
        if (st.dirChange) {
            EXPECT_EQ(tdn::Tarso.DirChangeEvent.Time, st.stamp + f / 125);
        }
    }
    // The speed of a sample is its path length / 256.
    EXPECT_FLOAT_EQ(s.SampleSpeed[0], 2.0f);
    EXPECT_EQ(s.PrevSignX, 1);
}

TEST_F(InputTest, StampsOfTheOtherProcessWrapLikeTheCounter) {
    // The block's stamps are the other process's to write: any 64-bit value, and a counter that
    // passes its largest value goes on from its smallest.
    const LONGLONG f = tdnwin32::kCounterFrequency;
    const LONGLONG top = std::numeric_limits<LONGLONG>::max();
    const LONGLONG bottom = std::numeric_limits<LONGLONG>::min();
    tdn::TarsoState& s = tdn::Tarso.State;
    Write(0, 0, 0, 0, 0);
    const UINT samples = s.SampleCount;
    // Far from the last stamp in either direction: a pause, so a direction change that ends one
    // hold time on, past the counter's end.
    Write(top - f / 1000, 5, 0, 1, 512);
    EXPECT_EQ(tdn::Tarso.DirChangeEvent.Level, 0.0f);
    EXPECT_EQ(tdn::Tarso.DirChangeEvent.Time, bottom + (f / 125 - f / 1000 - 1));
    // 2 ms on across the counter's end: no pause, no direction change.
    tdn::Tarso.DirChangeEvent.Level = 1.0f;
    Write(bottom + f / 1000 - 1, 9, 0, 2, 2048);
    EXPECT_EQ(s.SampleCount, samples + 2);
    EXPECT_EQ(tdn::Tarso.DirChangeEvent.Level, 1.0f);
    // Both samples (speeds 2 and 6) are recent at a time just after them, the older one 2 ms back.
    const LONGLONG now = bottom + f / 1000;
    EXPECT_FLOAT_EQ(tdn::TarsoMouseSpeed(&s, now, false), 4.0f);
    // A sample from the other end of the counter's range is far in the past or future.
    Write(bottom, 1, 0, 3, 1280);
    EXPECT_GE(tdn::TarsoMouseSpeed(&s, top, true), 0.0f);
    const float decay = tdn::TarsoEventDecay(&tdn::Tarso.DirChangeEvent, top, s.FrameCounter);
    EXPECT_GE(decay, 0.0f);
    EXPECT_LE(decay, 1.0f);
}

TEST_F(InputTest, MouseSpeedAveragesRecentSamples) {
    const LONGLONG f = tdnwin32::kCounterFrequency;
    const LONGLONG now = kClockStart + f;
    tdn::TarsoState& s = tdn::Tarso.State;
    auto sample = [&](LONGLONG stamp, float speed) {
        UINT i = s.SampleCount % tdn::kTarsoRingSize;
        s.SampleStamp[i] = stamp;
        s.SampleSpeed[i] = speed;
        ++s.SampleCount;
    };
    // No sample at all.
    EXPECT_EQ(tdn::TarsoMouseSpeed(&s, now, true), 0.0f);
    // The newest sample older than 8.3 ms gives no speed without the extension.
    sample(now - 12 * f / 1000, 10.0f);
    EXPECT_EQ(tdn::TarsoMouseSpeed(&s, now, false), 0.0f);
    // With it, samples within 16 gaps of now still count.
    EXPECT_FLOAT_EQ(tdn::TarsoMouseSpeed(&s, now, true), 10.0f);
    // Recent samples chained within 8.3 ms of each other.
    sample(now - 2 * f / 1000, 20.0f);
    sample(now - f / 1000, 30.0f);
    EXPECT_FLOAT_EQ(tdn::TarsoMouseSpeed(&s, now, false), 25.0f);
    EXPECT_FLOAT_EQ(tdn::TarsoMouseSpeed(&s, now, true), 20.0f);
    // More samples wanted than the ring holds: the walk wraps around the ring.
    for (UINT i = 0; i < tdn::kTarsoRingSize; ++i) sample(now, 4.0f);
    tdn::Tarso.Settings.NumMouseSpeedSamples = 600;
    EXPECT_FLOAT_EQ(tdn::TarsoMouseSpeed(&s, now, false), 4.0f);
}

TEST_F(InputTest, ControllerSticksButtonsAndTriggers) {
    tdnwin32::SetXInputModule("xinput1_3.dll", true);
    ASSERT_TRUE(tdn::TarsoLoadXInput());
    const LONGLONG now = tdnwin32::ClockNow();
    struct Case {
        const char* name;
        tdnwin32::PadState pad;
        float result;
        float held;     // KeyHeldEvent level after the reading
        bool pressed;   // KeyPressedEvent started
        bool dirChange;
    };
    auto pad = [](WORD buttons, SHORT lx, SHORT ly, SHORT rx, SHORT ry, BYTE lt = 0) {
        tdnwin32::PadState p;
        p.buttons = buttons;
        p.thumbLX = lx;
        p.thumbLY = ly;
        p.thumbRX = rx;
        p.thumbRY = ry;
        p.leftTrigger = lt;
        return p;
    };
    const Case cases[] = {
        {"at rest", pad(0, 0, 0, 0, 0), 1.0f, 1.0f, false, false},
        {"inside the dead zones", pad(0, 7849, -7849, 8689, -8689, 30), 1.0f, 1.0f, false, false},
        {"a new button is pressed and held", pad(0x1000, 0, 0, 0, 0), 1.0f, 0.5f, true, false},
        {"left stick X at -32768 holds to 0", pad(0, -32768, 0, 0, 0), 1.0f, 0.0f, false, false},
        {"left stick Y alone holds to 1 - k", pad(0, 0, 32767, 0, 0), 1.0f, 0.5f, false, false},
        {"a full trigger holds to 1 - k", pad(0, 0, 0, 0, 0, 255), 1.0f, 0.5f, false, false},
        {"right stick full deflection is full activity", pad(0, 0, 0, 32767, 0), 0.0f, 1.0f, false, false},
        {"right stick reversal is a direction change", pad(0, 0, 0, -32767, 0), 0.0f, 1.0f, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tdnwin32::SetPadTimeline(true, {c.pad});
        tdn::Tarso.KeyHeldEvent.Level = 1.0f;
        tdn::Tarso.KeyPressedEvent.Level = 1.0f;
        tdn::Tarso.DirChangeEvent.Level = 1.0f;
        tdn::Tarso.PrevPadButtons = 0;
        tdn::Tarso.LastStickTime = now;
        tdn::Tarso.State.PrevSignX = c.name[0] == 'r' && c.pad.thumbRX < 0 ? 1 : 0;
        EXPECT_NEAR(tdn::TarsoGamepadActivity(&tdn::Tarso.State, now), c.result, 1e-3);
        EXPECT_NEAR(tdn::Tarso.KeyHeldEvent.Level, c.held, 1e-3);
        EXPECT_EQ(tdn::Tarso.KeyPressedEvent.Level == 0.0f, c.pressed);
        EXPECT_EQ(tdn::Tarso.DirChangeEvent.Level == 0.0f, c.dirChange);
    }
}

TEST_F(InputTest, WithoutAControllerTheFactorIsOneAndNoEventsStart) {
    struct Case {
        const char* name;
        bool library;
    };
    for (const Case& c : {Case{"no library", false}, Case{"controller 0 not connected", true}}) {
        SCOPED_TRACE(c.name);
        Fresh();
        tdnwin32::SetXInputModule("xinput1_4.dll", c.library);
        tdnwin32::SetPadTimeline(false);
        EXPECT_EQ(tdn::TarsoLoadXInput(), c.library);
        tdn::Tarso.KeyHeldEvent.Level = 1.0f;
        EXPECT_EQ(tdn::TarsoGamepadActivity(&tdn::Tarso.State, tdnwin32::ClockNow()), 1.0f);
        EXPECT_EQ(tdn::Tarso.KeyHeldEvent.Level, 1.0f);
    }
}

TEST_F(InputTest, XInputIsTakenLoadedFirstThenFromTheSystemDirectoryInOrder) {
    tdnwin32::SetXInputModule("xinput1_2.dll", true);
    tdnwin32::SetXInputModule("xinput9_1_0.dll", true);
    ASSERT_TRUE(tdn::TarsoLoadXInput());
    EXPECT_EQ(tdn::Tarso.XInputModule, GetModuleHandleA("xinput9_1_0.dll"));
    EXPECT_NE(tdn::Tarso.XInputGetStateProc, nullptr);
    // A failed pin leaves the library unused.
    Fresh();
    tdnwin32::SetXInputModule("xinput1_1.dll", true);
    tdnwin32::FailModulePin();
    EXPECT_FALSE(tdn::TarsoLoadXInput());
    EXPECT_EQ(tdn::Tarso.XInputGetStateProc, nullptr);
}

TEST_F(InputTest, TheListenerStartsOnceAndAFailureSwitchesTheLimiterOff) {
    struct Case {
        const char* name;
        void (*fail)();
        const char* message;
        bool disabled;
    };
    const Case cases[] = {
        {"a listener runs", [] {}, nullptr, false},
        {"the section cannot be made", [] { tdnwin32::FailSectionCreate(); },
         "RawInputListener: Could not create file mapping object.", true},
        {"the view cannot be mapped", [] { tdnwin32::FailSectionMap(); }, "RawInputListener: Could not map view of file.",
         true},
        {"the thread cannot start", [] { tdnwin32::FailThreadStart(); }, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        c.fail();
        tdn::TarsoStartListener();
        EXPECT_EQ(tdn::Tarso.ListenerCreated, 1);
        EXPECT_EQ(tdn::Tarso.TarsoDisabled != 0, c.disabled);
        std::vector<std::string> out = tdnwin32::DebugOutput();
        if (c.message) {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0], c.message);
        }
        EXPECT_EQ(tdnwin32::LiveViews(), c.disabled && c.message ? 0u : 1u);
    }
}

TEST_F(InputTest, KeysPolledAndTheirKinds) {
    struct Case {
        const char* name;
        std::vector<int> down;
        UINT held, pressed;
    };
    const Case cases[] = {
        {"nothing", {}, 0, 0},
        {"a letter", {'A'}, 1, 1},
        {"the letter still held is no new press", {'A'}, 1, 0},
        {"a mouse button with it", {'A', 1}, 3, 3},
        {"Scroll Lock presses but does not hold", {145}, 0, 1},
        {"Shift, Ctrl, Alt and their sides are not polled", {16, 17, 18, 0xA0, 0xA5}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tdnwin32::ClearKeys();
        for (int k : c.down) tdnwin32::AddKeyDown(k, 0);
        UINT pressed = 99;
        EXPECT_EQ(tdn::TarsoPollKeys(&pressed), c.held);
        EXPECT_EQ(pressed, c.pressed);
    }
}

}  // namespace
}  // namespace limiter_test
