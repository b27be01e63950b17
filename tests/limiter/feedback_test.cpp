// The toggle chord and enable logic with their tones and NumLock blinks, the debug keys and the
// timing trace on the first serial port.
#include "limiter_fixture.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace limiter_test {
namespace {

// The codes also appear packed in the ToggleKey case below: 0x1179 is Ctrl (0x11) in the high byte
// and F10 (0x79) in the low one.
constexpr int kVkF10 = 0x79;
constexpr int kVkF11 = 0x7A;
constexpr int kVkCtrl = 0x11;
// The helpers below count on these sizes: three tones for on, and 3 + 2 = 5 once an off has
// followed.
const std::vector<DWORD> kOn = {440, 555, 660};
const std::vector<DWORD> kOff = {220, 220};

// The helpers drive the device on the manual clock, while the tones come from threads that run in
// real time. The tones of a case add up, so a count given to TonesAfter is the total since the
// case began, not the number of new tones.
class FeedbackTest : public LimiterTest {
protected:
    // Presses a key for the next present only.
    static void Tap(int vk) {
        LONGLONG now = tdnwin32::ClockNow();
        // An unheld present takes about 1 ms, so a window of half a millisecond is over by a later
        // present. That one finds the key up, and the next Tap is a fresh press.
        tdnwin32::AddKeyDown(vk, now, now + Ticks(0.5));
    }
    // The tones after `count` have been played (waiting for the feedback threads), then a moment
    // more, so that a tone too many would show.
    static std::vector<DWORD> TonesAfter(size_t count) {
        // Real time, because the manual clock does not move while this thread waits. The limit
        // turns a missing tone into a failed comparison instead of a hang.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // With a count of 0 the loop ends at once and only the pause below remains.
        while (tdnwin32::Tones().size() < count && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        std::vector<DWORD> out;
        for (const tdnwin32::ToneRecord& t : tdnwin32::Tones()) {
            // Durations are checked here for every caller, so the cases compare frequencies alone.
            EXPECT_EQ(t.durationMs, 50u);
            out.push_back(t.frequency);
        }
        return out;
    }
    // The first frames switch the limiter on (its tones played).
    static void SwitchOn(FakeDevice& d) {
        d.Presents(2);
        // Waiting here keeps the on tones ahead of those of a later switch, which another feedback
        // thread may play.
        TonesAfter(3);
    }
    // A press of the chord switches it off again (its tones played).
    static void ChordOff(FakeDevice& d) {
        Tap(kVkF11);
        d.Presents(2);
        // Five is the running total, 3 on and 2 off, so this fits only straight after SwitchOn.
        TonesAfter(5);
    }
    // Join({kOn, kOff}) gives 440, 555, 660, 220, 220, the whole sequence a case should leave
    // behind.
    static std::vector<DWORD> Join(std::initializer_list<std::vector<DWORD>> parts) {
        std::vector<DWORD> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    }
};

// Each case gets a device whose Init has already run. The order of the tones shows every flip, and
// the paused flag shows which state the last flip left.
TEST_F(FeedbackTest, ChordAndEnableLogic) {
    struct Case {
        const char* name;
        std::function<void(FakeDevice&)> run;
        std::vector<DWORD> tones;
        UINT8 paused;
    };
    const Case cases[] = {
        {"the first poll sees no edge, even with the chord held",
         [](FakeDevice& d) {
             // Without an end time the key stays down. It is down at the first poll and never
             // changes, so only the on tones of the start are heard.
             tdnwin32::AddKeyDown(kVkF11, 0);
             d.Presents(4);
         },
         kOn, 0},
        {"each fresh press flips the limiter",
         [](FakeDevice& d) {
             SwitchOn(d);
             ChordOff(d);
             Tap(kVkF11);
             d.Presents(2);
         },
         Join({kOn, kOff, kOn}), 0},
        {"holding the chord flips it once",
         [](FakeDevice& d) {
             SwitchOn(d);
             // Down for all six presents, but only the change from up to down counts, so the
             // limiter ends paused.
             tdnwin32::AddKeyDown(kVkF11, tdnwin32::ClockNow());
             d.Presents(6);
         },
         Join({kOn, kOff}), 1},
        {"a settings change from the kernel driver switches it back on",
         [](FakeDevice& d) {
             SwitchOn(d);
             ChordOff(d);
             // The first argument is the sequence number and the second the on/off state. The new
             // sequence 2 is what makes the device look at the words again.
             simkmd::SetLimiterWords(2, 1);
             d.Presents(2);
         },
         Join({kOn, kOff, kOn}), 0},
        {"a second device's set-up does not switch it back on",
         [](FakeDevice& d) {
             SwitchOn(d);
             ChordOff(d);
             // The paused flag is in the process-wide tdn::Tarso, so another device's Init could
             // disturb it. The first device must stay off afterwards.
             FakeDevice second;
             second.Init();
             d.Presents(2);
         },
         Join({kOn, kOff}), 1},
        {"switched off globally while running: off once; on again: on",
         [](FakeDevice& d) {
             SwitchOn(d);
             simkmd::SetLimiterWords(2, 0);
             d.Presents(3);
             // The off tones must be complete before sequence 3 arrives, or the two sets could
             // mix.
             TonesAfter(5);
             simkmd::SetLimiterWords(3, 1);
             d.Presents(2);
         },
         Join({kOn, kOff, kOn}), 0},
        {"ToggleKey 0x1179 is down only while F10 and Ctrl both are",
         [](FakeDevice& d) {
             // Written after Init but before the first present, which is early enough to take
             // effect.
             SetTarsoDword(u"SETTINGS", "ToggleKey", 0x1179);
             SwitchOn(d);
             // Each key alone must leave the limiter running, so the only off tones come from the
             // common press at the end.
             Tap(kVkF10);
             d.Presents(2);
             Tap(kVkCtrl);
             d.Presents(2);
             // One start time for both keys makes their windows overlap exactly.
             LONGLONG now = tdnwin32::ClockNow();
             tdnwin32::AddKeyDown(kVkF10, now, now + Ticks(0.5));
             tdnwin32::AddKeyDown(kVkCtrl, now, now + Ticks(0.5));
             d.Presents(2);
         },
         Join({kOn, kOff}), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        FakeDevice device;
        device.Init();
        c.run(device);
        // Waits for as many tones as expected, then compares the full list, so missing, extra and
        // misordered tones all fail.
        EXPECT_EQ(TonesAfter(c.tones.size()), c.tones);
        EXPECT_EQ(tdn::Tarso.TarsoPaused, c.paused);
    }
}

TEST_F(FeedbackTest, SwitchOnBlinksNumLockFiveTimesAndBackToItsState) {
    // Blink threads of earlier tests in this process end first (they are never waited for).
    for (size_t seen = SIZE_MAX; seen != tdnwin32::KeyEvents().size();) {
        seen = tdnwin32::KeyEvents().size();
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
    }
    // Only after the quiet, so that no event of an older thread is counted among the 20 below.
    Fresh();
    FakeDevice device;
    device.Init();
    device.Present();
    WaitForFeedback(3, 20);
    std::vector<tdnwin32::KeyEventRecord> keys = tdnwin32::KeyEvents();
    ASSERT_EQ(keys.size(), 20u);  // ten changes of the light, each a press and a release
    for (size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(keys[i].vk, 0x90);
        EXPECT_EQ(keys[i].scan, 0x45);
        // Even indexes are presses, odd ones releases. Ten full presses are an even number of
        // changes, so the light ends as it began.
        EXPECT_EQ(keys[i].flags, i % 2 ? DWORD(KEYEVENTF_EXTENDEDKEY | KEYEVENTF_KEYUP) : DWORD(KEYEVENTF_EXTENDEDKEY));
    }
}

TEST_F(FeedbackTest, AFailedPinLeavesTheLimiterOffWithoutListenerOrFeedback) {
    // Set before Init and the first present, so that the start of the limiter meets the failure.
    tdnwin32::FailModulePin();
    FakeDevice device;
    device.Init();
    device.Presents(3);
    // An unheld present takes just its 1 ms of work, so this shows that no frame waits.
    for (double ms : device.Presents(3)) EXPECT_NEAR(ms, 1.0, 0.1);
    EXPECT_EQ(tdn::Tarso.TarsoDisabled, 1);
    EXPECT_EQ(tdn::Tarso.ListenerCreated, 0);
    EXPECT_EQ(tdnwin32::LiveViews(), 0u);
    EXPECT_TRUE(TonesAfter(0).empty());
    std::vector<std::string> out = tdnwin32::DebugOutput();
    // One message after six presents: the failure is not reported again on each frame.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], "GetModuleHandleExA returned an error...");
}

TEST_F(FeedbackTest, DebugKeysWriteTheirMessagesOnceAPress) {
    FakeDevice device;
    device.Init();
    device.Presents(2);
    LONGLONG now = tdnwin32::ClockNow();
    // Start-up frames last about 7 ms, so 30 ms cover all three presents. One message is still
    // expected, because holding the key is no new press.
    tdnwin32::AddKeyDown(0xA1, now, now + Ticks(30));
    device.Presents(3, 321);
    now = tdnwin32::ClockNow();
    tdnwin32::AddKeyDown(0xA3, now, now + Ticks(2));  // down when the frame's work is done
    device.Present(654);
    std::vector<std::string> out = tdnwin32::DebugOutput();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], "DBG_FIRST: 321");
    EXPECT_EQ(out[1], "DBG_SECOND: 654");
}

// Each failure case stops the set-up of the port at a different step and expects that step's
// message. Only the working port goes on to the settings and the trace lines.
TEST_F(FeedbackTest, TraceOnTheFirstSerialPort) {
    struct Case {
        const char* name;
        tdnwin32::SerialPortState port;
        std::vector<std::string> messages;
        bool open;
    };
    const Case cases[] = {
        {"no port", tdnwin32::SerialPortState::Absent, {"COM1 not available!"}, false},
        {"a busy port", tdnwin32::SerialPortState::Busy, {"COM1 is busy..."}, false},
        {"its state cannot be read", tdnwin32::SerialPortState::GetStateFails, {"Error getting comm state"}, false},
        {"the settings do not build", tdnwin32::SerialPortState::BuildFails, {"Error building comm DCB"}, false},
        {"the settings are refused", tdnwin32::SerialPortState::SetStateFails, {"Error adjusting port settings"}, false},
        {"a working port", tdnwin32::SerialPortState::Present, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        tdnwin32::SetSerialPort(1, c.port);
        FakeDevice device;
        device.SetWord(tdn::MgpuSettings::TarsoLevel, 2 | (1u << 4));
        device.Init();
        device.Presents(5);
        // Five presents leave at most one message, so a failed port is not tried again every
        // frame.
        EXPECT_EQ(tdnwin32::DebugOutput(), c.messages);
        // The three failures that concern the port's state or settings come after a successful
        // open, so they count one open too.
        bool opens = c.port != tdnwin32::SerialPortState::Absent && c.port != tdnwin32::SerialPortState::Busy;
        EXPECT_EQ(tdnwin32::SerialOpens(1), opens ? 1u : 0u);
        if (!c.open) continue;
        DCB dcb = tdnwin32::SerialSettings(1);
        EXPECT_EQ(dcb.BaudRate, 2000000u);
        EXPECT_EQ(dcb.ByteSize, 8);
        EXPECT_EQ(dcb.Parity, NOPARITY);
        EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
        // One write in flight at a time: the lines of frames meanwhile are skipped.
        EXPECT_EQ(tdnwin32::PendingSerialWrites(1), 1u);
        EXPECT_EQ(tdnwin32::CompleteSerialWrites(1), 1u);
        // The greeting was the write in flight during the five presents, so none of their lines
        // was sent.
        EXPECT_EQ(tdnwin32::SerialBytes(1), "COM1 Ready.\n");
        device.Presents(3);
        // With the port idle again, the first of the three presents starts a write and the other
        // two are skipped.
        EXPECT_EQ(tdnwin32::CompleteSerialWrites(1), 1u);
        // "COM1 Ready.\n" is 12 characters long, so the rest is the trace line alone.
        std::string line = tdnwin32::SerialBytes(1).substr(12);
        // A search from position 0 that must return 0 tests for a prefix; further decimals are
        // left open.
        EXPECT_EQ(line.rfind("FRAME_TIME = 7.0", 0), 0u) << line;  // a start-up frame: short
        EXPECT_NE(line.find(", ZERO = 0, TARSO_TIME = "), std::string::npos) << line;
        EXPECT_NE(line.find(", TIME_INSIDE_PRESENT = 1.0"), std::string::npos) << line;
        EXPECT_EQ(line.back(), '\n');
    }
}

}  // namespace
}  // namespace limiter_test
