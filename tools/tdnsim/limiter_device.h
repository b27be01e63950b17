// A device for the frame-rate limiter without the multi-GPU device: an adapter that answers its
// information block and configuration, settings of its own, the device's limiter fields bound
// to the limiter's seam, and escapes served by the simulated kernel driver. tdnsim's --limiter
// run and the limiter's tests present through it.
#pragma once

#include "adapter/adapter_base.h"
#include "adapter/mgpu_adapter.h"
#include "adapter/probe.h"
#include "limiter/tarso.h"
#include "settings/mgpu_settings.h"
#include "win32/machine.h"

namespace tdnsim {

class LimiterAdapter : public tdn::AdapterBase {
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

// The limiter switched on in the device's settings (words 191 and 192), a driver of the given
// version.
struct LimiterDevice {
    explicit LimiterDevice(UINT driverYear = 2019, UINT driverMinor = 0);
    ~LimiterDevice();
    LimiterDevice(const LimiterDevice&) = delete;
    LimiterDevice& operator=(const LimiterDevice&) = delete;

    void SetWord(UINT word, UINT value) { Settings->SetWord(word, value, tdn::SettingSource::Override); }
    void Init() { tdn::TarsoInitDevice(&Seam); }
    // One present: the begin hook, `workMs` of the application's work on the manual clock, the
    // end hook. Returns the time since the previous present returned, in milliseconds.
    double Present(UINT draws, double workMs);

    LimiterAdapter* Adapter = nullptr;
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

}  // namespace tdnsim
