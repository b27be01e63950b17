// The device hooks: the set-up escapes at the kernel driver, the global switch, the timestamp
// slot and the shared memory taken back by the driver.
#include "limiter_fixture.h"

#include <cstring>

namespace limiter_test {
namespace {

using HooksTest = LimiterTest;

// Copies instead of casting, since the bytes need not be aligned for a UINT. The offset is not
// checked, so the caller must know that the packet reaches offset + 4.
UINT Word(const std::vector<uint8_t>& packet, size_t offset) {
    UINT v;
    std::memcpy(&v, packet.data() + offset, 4);
    return v;
}

// Keeps the order of sending, which the tests compare by index.
std::vector<simkmd::EscapeRecord> LimiterEscapes() {
    std::vector<simkmd::EscapeRecord> out;
    for (const simkmd::EscapeRecord& r : simkmd::Escapes()) {
        if (r.code == simkmd::kEscapeLimiter) out.push_back(r);
    }
    return out;
}

// Sub-code 5 asks for the shared words and 7 for the timestamp slot. The cases sit on both sides
// of the limit: 2018.0 sends both, 2017.9 only the first.
TEST_F(HooksTest, SetUpSendsTheSharedWordsAndSlotEscapesFromDriver2018) {
    struct Case {
        const char* name;
        UINT year, minor;
        bool gpu0Foreign;
        std::vector<UINT> subCodes;
    };
    const Case cases[] = {
        {"2018.0 asks both", 2018, 0, false, {5, 7}},
        {"2017.9 asks the words only", 2017, 9, false, {5}},
        {"foreign GPU 0 is marked", 2020, 1, true, {5, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        FakeDevice device(c.year, c.minor);
        // Must be set before Init, which is what sends the packets.
        device.Adapter->Config.Flags = c.gpu0Foreign ? UINT(tdn::kMgpuConfigGpu0Foreign) : 0u;
        device.Init();
        std::vector<simkmd::EscapeRecord> sent = LimiterEscapes();
        // Stops the test on a mismatch, because the loop below indexes subCodes by the packets
        // sent.
        ASSERT_EQ(sent.size(), c.subCodes.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            const std::vector<uint8_t>& p = sent[i].packet;
            // Guards the fixed offsets read below.
            ASSERT_EQ(p.size(), 340u);
            EXPECT_EQ(sent[i].subCode, c.subCodes[i]);
            EXPECT_EQ(Word(p, 0), 2u);
            EXPECT_EQ(Word(p, 4), 0x10002u);
            EXPECT_EQ(Word(p, 12), c.gpu0Foreign ? 1u : 0u);
            EXPECT_EQ(Word(p, 72), 264u);
            EXPECT_EQ(Word(p, 88), 3u);
            EXPECT_EQ(sent[i].inSize, 64u);
            EXPECT_EQ(sent[i].outSize, 64u);
            // Every byte the packet does not name is zero, the output included.
            for (size_t b = 0; b < p.size(); ++b) {
                // The ranges are half-open. Bytes 8 to 11, for example, lie between two named
                // fields and must be zero.
                bool named = b < 8 || (b >= 12 && b < 16) || (b >= 72 && b < 92) || (b >= 204 && b < 212) ||
                             (b >= 272 && b < 276);
                if (!named) {
                    ASSERT_EQ(p[b], 0) << "byte " << b;
                }
            }
        }
        EXPECT_NE(device.SharedState, nullptr);
        // The slot pointer is there only if the second escape was sent.
        EXPECT_EQ(device.TimestampSlot != nullptr, c.subCodes.size() == 2);
        // This value stands for no sequence seen yet, so the first present takes any other number
        // as a change.
        EXPECT_EQ(device.LastSequence, 0xFFFFFFFFu);
    }
}

// The first three cases are refused before anything is sent. In the last the escape goes out and
// fails, which must leave the device in the same state: no shared words, no waiting, no timestamp.
TEST_F(HooksTest, DevicesThatMustNotLimitSendNothingOrStayOff) {
    struct Case {
        const char* name;
        void (*setUp)(FakeDevice&);
        bool escapes;
    };
    const Case cases[] = {
        {"settings word 191 is 2", [](FakeDevice& d) { d.SetWord(tdn::MgpuSettings::TarsoEnable, 2); }, false},
        {"settings word 191 is 0", [](FakeDevice& d) { d.SetWord(tdn::MgpuSettings::TarsoEnable, 0); }, false},
        {"adapter information flag bit 7", [](FakeDevice& d) { d.Adapter->Info.Flags = 1u << 7; }, false},
        {"the shared-words escape fails", [](FakeDevice&) { simkmd::FailLimiterEscape(5); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        FakeDevice device;
        c.setUp(device);
        device.Init();
        EXPECT_EQ(!LimiterEscapes().empty(), c.escapes);
        EXPECT_EQ(device.SharedState, nullptr);
        for (double ms : device.Presents(5)) EXPECT_NEAR(ms, 1.0, 0.1);  // never held
        EXPECT_EQ(simkmd::LimiterTimestamp(), 0u);
    }
}

TEST_F(HooksTest, IdleFramesTakeTheLongFrameTimeAndTheSlotGetsMicroseconds) {
    FakeDevice device;
    device.Init();
    std::vector<double> times = device.Presents(40);
    // The process starts as if every input event had just happened: short frames first.
    EXPECT_NEAR(times[1], 1000.0 / 144, 0.05);
    EXPECT_NEAR(times.back(), 1000.0 / 70, 0.05);
    LONGLONG now = tdnwin32::ClockNow();
    UINT64 us = simkmd::LimiterTimestamp();
    // Dividing the clock by 10 gives microseconds. The stamp may not lie in the future, and the
    // next check lets it be at most 50 microseconds old.
    EXPECT_LE(us, UINT64(now / 10));
    EXPECT_GE(us + 50, UINT64(now / 10));
}

// The cases get a device before Init, so that they can change the shared words or the registry
// first.
TEST_F(HooksTest, EdgeCasesOfTheHooks) {
    struct Case {
        const char* name;
        void (*run)(FakeDevice&);
    };
    const Case cases[] = {
        {"a present without draws leaves everything, even a new sequence",
         [](FakeDevice& d) {
             d.Init();
             d.Presents(3);
             simkmd::SetLimiterWords(2, 0);
             UINT64 stamp = simkmd::LimiterTimestamp();
             // Zero draws: the present returns after its own 1 ms, and sequence 2 stays unread
             // until a frame with draws.
             EXPECT_NEAR(d.Present(0), 1.0, 0.05);
             EXPECT_EQ(d.LastSequence, 1u);
             EXPECT_EQ(simkmd::LimiterTimestamp(), stamp);
             EXPECT_NEAR(d.Present(), 1.0, 0.05);  // the next frame with draws sees the switch go off
             EXPECT_EQ(d.LastSequence, 2u);
             EXPECT_EQ(d.Enabled, 0u);
         }},
        {"a first sequence of 0xFFFFFFFF is no change: off until it changes",
         [](FakeDevice& d) {
             simkmd::SetLimiterWords(0xFFFFFFFFu, 1);
             d.Init();
             for (double ms : d.Presents(3)) EXPECT_NEAR(ms, 1.0, 0.05);
             simkmd::SetLimiterWords(7, 1);
             d.Present();  // the first limited frame has no previous end to wait from
             // A limited start-up frame takes about 7 ms and an unlimited one 1 ms, so 5 tells
             // them apart.
             EXPECT_GT(d.Present(), 5.0);
         }},
        {"switched off globally: one more toggle poll plays the off tones, then nothing",
         [](FakeDevice& d) {
             d.Init();
             d.Presents(3);
             simkmd::SetLimiterWords(2, 0);
             d.Presents(3);
             EXPECT_EQ(d.FrameActive, 0u);
             EXPECT_EQ(tdn::Tarso.TarsoPaused, 1);
         }},
        {"GlobalEnableOverride under HKEY_CURRENT_USER alone switches it on",
         [](FakeDevice& d) {
             simkmd::SetLimiterWords(1, 0);
             // The shared state says off, so only this value can be what enables the device.
             SetTarsoDword(u"SETTINGS", "GlobalEnableOverride", 1, HKEY_CURRENT_USER);
             d.Init();
             d.Present();
             EXPECT_EQ(d.Enabled, 1u);
             EXPECT_GT(d.Present(), 5.0);
         }},
        {"a new sequence reads the settings again",
         [](FakeDevice& d) {
             d.Init();
             // Enough frames to settle at the long frame time; a start-up frame would not show
             // which minimum rate is in use.
             d.Presents(40);
             SetTarsoDword(u"SETTINGS", "MinFramerateDefault", 50);
             d.SetWord(tdn::MgpuSettings::TarsoMinFramerate, 0);  // the profile block leaves it to the registry
             // Still 14.29 ms: the new values are not read while the sequence stays the same.
             EXPECT_NEAR(d.Present(), 1000.0 / 70, 0.05);
             simkmd::SetLimiterWords(2, 1);
             // This present takes in sequence 2. The next one is measured, at 1000 / 50 = 20 ms.
             d.Present();
             EXPECT_NEAR(d.Present(), 1000.0 / 50, 0.05);
         }},
        {"without GlobalEnableOverride and state bit 0 clear it stays off",
         [](FakeDevice& d) {
             simkmd::SetLimiterWords(1, 0);
             d.Init();
             for (double ms : d.Presents(3)) EXPECT_NEAR(ms, 1.0, 0.05);
             EXPECT_EQ(d.Enabled, 0u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        FakeDevice device;
        c.run(device);
    }
}

TEST_F(HooksTest, RevokedSharedMemoryDropsThePointerWithoutACrash) {
    FakeDevice device;
    device.Init();
    device.Presents(3);
    // The two mappings are taken back one at a time, to show that losing the slot does not cost
    // the device its shared words.
    simkmd::RevokeLimiterMemory(simkmd::kLimiterTimestampSlot);
    // The loss is noticed during a present, so the pointer is checked only afterwards.
    device.Present();
    EXPECT_EQ(device.TimestampSlot, nullptr);
    EXPECT_NE(device.SharedState, nullptr);
    EXPECT_GT(device.Present(), 5.0);  // still limited
    simkmd::RevokeLimiterMemory(simkmd::kLimiterSharedWords);
    // The words say on with a new sequence, yet the device must end up off, as it can no longer
    // read them.
    simkmd::SetLimiterWords(2, 1);
    device.Present();
    EXPECT_EQ(device.SharedState, nullptr);
    EXPECT_NEAR(device.Present(), 1.0, 0.05);  // off for the device from now on
}

}  // namespace
}  // namespace limiter_test
