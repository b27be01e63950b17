#include "limiter_fixture.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace limiter_test {
namespace {

int FakeEscape(void* device, void* packet, UINT size, UINT flags) {
    FakeDevice* d = static_cast<FakeDevice*>(device);
    ++d->EscapeCalls;
    if (flags != 0) return 1;
    return simkmd::ServeEscape(0, packet, size) == STATUS_SUCCESS ? 0 : 1;
}

void WatchClock(void* context, LONGLONG now) { static_cast<MouseWriter*>(context)->Write(now); }

}  // namespace

FakeDevice::FakeDevice(UINT driverYear, UINT driverMinor) {
    Adapter = new FakeAdapter;
    Adapter->Info.DriverVersionYear = driverYear;
    Adapter->Info.DriverVersionMinor = driverMinor;
    tdn::MgpuSettingsFacts facts = {};
    facts.GpuCount = 1;
    facts.GpuSlotCount = 1;
    facts.ApiKind = 2;
    facts.HasAdapterInfo = TRUE;
    facts.DriverVersionYear = driverYear;
    facts.DriverVersionMinor = driverMinor;
    tdn::MgpuSettings::Create(Adapter, &facts, nullptr, &Settings);
    Adapter->Settings = Settings;
    SetWord(tdn::MgpuSettings::TarsoEnable, 1);
    SetWord(tdn::MgpuSettings::TarsoProfileEnable, 1);
    Seam.Device = this;
    Seam.Escape = FakeEscape;
    Seam.Settings = Settings;
    Seam.Adapter = Adapter;
    Seam.QpcFrequency = &QpcFrequency;
    Seam.TarsoSharedState = &SharedState;
    Seam.TarsoTimestampSlot = &TimestampSlot;
    Seam.TarsoLastSequence = &LastSequence;
    Seam.TarsoEnabled = &Enabled;
    Seam.TarsoFrameActive = &FrameActive;
    Seam.FrameIntervalMs = &FrameIntervalMs;
    Seam.FrameTimerEvent = &FrameTimerEvent;
    Seam.FrameIntervalTimer = &FrameIntervalTimer;
}

FakeDevice::~FakeDevice() {
    tdn::ReleaseFrameInterval(&Seam);
    delete Settings;
    Adapter->Settings = nullptr;
    delete Adapter;
}

double FakeDevice::Present(UINT draws, double workMs) {
    if (LastReturn == 0) LastReturn = tdnwin32::ClockNow();
    tdn::TarsoFrameBegin(&Seam, draws);
    tdnwin32::AdvanceClock(Ticks(workMs));
    tdn::TarsoFrameEnd(&Seam, draws);
    LONGLONG now = tdnwin32::ClockNow();
    double ms = Ms(now - LastReturn);
    LastReturn = now;
    return ms;
}

std::vector<double> FakeDevice::Presents(unsigned count, UINT draws, double workMs) {
    std::vector<double> out;
    for (unsigned i = 0; i < count; ++i) out.push_back(Present(draws, workMs));
    return out;
}

void MouseWriter::Attach() {
    Block = tdnwin32::SectionBytes(tdn::kRawInputSectionName, tdn::kRawInputBlockBytes);
    LastWrite = tdnwin32::ClockNow();
    tdnwin32::SetClockWatcher(WatchClock, this);
}

void MouseWriter::Detach() { tdnwin32::SetClockWatcher(nullptr, nullptr); }

void MouseWriter::Write(LONGLONG now) {
    if (now - LastWrite < kTicksPerMs || (!Moving && Events == 0)) return;
    LastWrite = now;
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
