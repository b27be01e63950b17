#include "limiter_fixture.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace limiter_test {
namespace {

void WatchClock(void* context, LONGLONG now) { static_cast<MouseWriter*>(context)->Write(now); }

}  // namespace

void MouseWriter::Attach() {
    Block = tdnwin32::SectionBytes(tdn::kRawInputSectionName, tdn::kRawInputBlockBytes);
    LastWrite = tdnwin32::ClockNow();
    tdnwin32::SetClockWatcher(WatchClock, this);
}

void MouseWriter::Detach() { tdnwin32::SetClockWatcher(nullptr, nullptr); }

void MouseWriter::Write(LONGLONG now) {
    if (now - LastWrite < kTicksPerMs || (!Moving && Events == 0)) return;
    LastWrite = now;
    // The listener thread copies the block whenever its real-time sleep ends, with TarsoLock
    // held. Each update is made under that lock too, so a copy sees it whole or not at all:
    // a copy taken half-way through would join two updates into one sample of double speed.
    EnterCriticalSection(&tdn::TarsoLock);
    auto add = [&](UINT offset, INT32 delta) {
        INT32 v;
        std::memcpy(&v, Block + offset, 4);
        v = INT32(UINT32(v) + UINT32(delta));
        std::memcpy(Block + offset, &v, 4);
    };
    if (Moving) {
        add(8, StepX);
        add(16, StepY);
        add(48, Distance);
    }
    add(24, Events);
    UINT64 stamp = UINT64(now);
    std::memcpy(Block, &stamp, 8);
    LeaveCriticalSection(&tdn::TarsoLock);
}

void SetTarsoDword(const std::u16string& section, const std::string& name, DWORD value, HKEY root) {
    std::u16string key = u"SOFTWARE\\QEL\\Tarso";
    if (section != u"SETTINGS") key += u"\\" + section;
    tdnwin32::SetRegistryDword(root, key, tdnwin32::Utf16(name), value);
}

void SetTarsoString(const std::u16string& section, const std::string& name, const std::string& value, HKEY root) {
    std::u16string key = u"SOFTWARE\\QEL\\Tarso";
    if (section != u"SETTINGS") key += u"\\" + section;
    tdnwin32::SetRegistryString(root, key, tdnwin32::Utf16(name), tdnwin32::Utf16(value));
}

void LimiterTest::SetUp() { Fresh(); }

void LimiterTest::Fresh() {
    tdnwin32::ResetMachine();
    simkmd::Reset();
    tdnwin32::SetManualClock(true, kClockStart);
    tdn::InitLimiterState();
    simkmd::SetLimiterWords(1, 1);
}

void LimiterTest::TearDown() {
    tdnwin32::SetClockWatcher(nullptr, nullptr);
    tdnwin32::ResetMachine();
}

void LimiterTest::WaitForFeedback(size_t tones, size_t keys) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until &&
           (tdnwin32::Tones().size() < tones || tdnwin32::KeyEvents().size() < keys)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace limiter_test
