// A fresh limiter on the manual clock: a fake device bound to the limiter's seam, over an
// adapter and settings of its own, with the simulated kernel driver answering its escapes.
#pragma once

#include "adapter/adapter_base.h"
#include "adapter/mgpu_adapter.h"
#include "adapter/probe.h"
#include "base/startup.h"
#include "limiter/tarso.h"
#include "settings/mgpu_settings.h"
#include "simkmd/simkmd.h"
#include "win32/machine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace limiter_test {

constexpr LONGLONG kTicksPerMs = tdnwin32::kCounterFrequency / 1000;
constexpr LONGLONG kClockStart = 100 * tdnwin32::kCounterFrequency;
constexpr UINT kBusyFrameDraws = 400;  // above the loading-screen threshold

inline double Ms(LONGLONG ticks) { return double(ticks) / double(kTicksPerMs); }
inline LONGLONG Ticks(double ms) { return LONGLONG(ms * double(kTicksPerMs)); }

// An adapter that answers its information block and configuration.
class FakeAdapter : public tdn::AdapterBase {
public:
    UINT GetGpuCount() override { return 1; }
    UINT GetGpuSlotCount() override { return 1; }
    tdn::MgpuConfig* GetConfig() override { return &Config; }
    int QueryProfileData(UINT32, tdn::ProfileDataQuery*) override { return 1; }
    int ReadProfileData(tdn::ProfileDataRead*) override { return 1; }
    UINT GetHighPerfGpu() override { return 0; }
    UINT GetLowPowerGpu() override { return 0; }
    tdn::AdapterInfo* GetAdapterInfo() override { return HasInfo ? &Info : nullptr; }

    tdn::MgpuConfig Config = {};
    tdn::AdapterInfo Info = {};
    bool HasInfo = true;
};

// What a device keeps for the limiter, bound to the seam.
struct FakeDevice {
    explicit FakeDevice(UINT driverYear = 2019, UINT driverMinor = 0);
    ~FakeDevice();
    FakeDevice(const FakeDevice&) = delete;
    FakeDevice& operator=(const FakeDevice&) = delete;

    void SetWord(UINT word, UINT value) { Settings->SetWord(word, value, tdn::SettingSource::Override); }
    void Init() { tdn::TarsoInitDevice(&Seam); }
    // One present: the begin hook, `workMs` of the application's work, the end hook. Returns the
    // time from the previous Present's return to this one's, in milliseconds.
    double Present(UINT draws = kBusyFrameDraws, double workMs = 1.0);
    std::vector<double> Presents(unsigned count, UINT draws = kBusyFrameDraws, double workMs = 1.0);

    FakeAdapter* Adapter = nullptr;
    tdn::MgpuSettings* Settings = nullptr;
    // The device's plain fields.
    INT64 QpcFrequency = tdnwin32::kCounterFrequency;
    UINT* SharedState = nullptr;
    UINT64* TimestampSlot = nullptr;
    UINT LastSequence = 0;
    UINT Enabled = 0;
    UINT FrameActive = 0;
    UINT FrameIntervalMs = 0;
    HANDLE FrameTimerEvent = nullptr;
    HANDLE FrameIntervalTimer = nullptr;
    tdn::TarsoDeviceState Seam = {};
    LONGLONG LastReturn = 0;
    unsigned EscapeCalls = 0;
};

// The raw-input block's writer, playing the other process in step with the manual clock:
// while `moving`, every millisecond adds a sample of `step` counts and `distance` path units.
struct MouseWriter {
    void Attach();
    void Detach();
    void Write(LONGLONG now);  // one update at `now`
    BYTE* Block = nullptr;
    bool Moving = false;
    INT32 StepX = 1, StepY = 0;
    INT32 Distance = 256 * 40;  // twice the default fast-motion speed per sample
    INT32 Events = 0;           // added to EventCount with each update
    LONGLONG LastWrite = 0;
};

void SetTarsoDword(const std::u16string& section, const std::string& name, DWORD value, HKEY root = HKEY_LOCAL_MACHINE);
void SetTarsoString(const std::u16string& section, const std::string& name, const std::string& value,
                    HKEY root = HKEY_LOCAL_MACHINE);

// A fresh machine, kernel driver and limiter on the manual clock, the driver's global switch on.
class LimiterTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Starts again from a fresh machine, kernel driver and process state (one case of a table).
    void Fresh();
    // Waits (real time) until the feedback threads recorded `tones` tones and `keys` key events.
    void WaitForFeedback(size_t tones, size_t keys);
};

}  // namespace limiter_test
