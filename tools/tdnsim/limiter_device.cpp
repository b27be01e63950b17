/*
 * Builds a one-GPU device for the limiter and steps it frame by frame. The constructor links
 * adapter and settings to each other and binds the device's fields to the seam by address; the
 * limiter's hooks then work on those fields, and each present moves the manual clock between them.
 */
#include "limiter_device.h"

#include "simkmd/simkmd.h"

namespace tdnsim {
namespace {

// Counts refused calls as well, and reduces the driver's status to 0 for success and 1 for
// failure.
int Escape(void* device, void* packet, UINT size, UINT flags) {
    LimiterDevice* d = static_cast<LimiterDevice*>(device);
    ++d->EscapeCalls;
    if (flags != 0) return 1;
    return simkmd::ServeEscape(0, packet, size) == STATUS_SUCCESS ? 0 : 1;
}

}  // namespace

LimiterDevice::LimiterDevice(UINT driverYear, UINT driverMinor) {
    Adapter = new LimiterAdapter;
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
    if (Settings) {
        SetWord(tdn::MgpuSettings::TarsoEnable, 1);
        SetWord(tdn::MgpuSettings::TarsoProfileEnable, 1);
    }
    Seam = {this, Escape, Settings, Adapter, &QpcFrequency, &SharedState, &TimestampSlot, &LastSequence,
            &Enabled, &FrameActive, &FrameIntervalMs, &FrameTimerEvent, &FrameIntervalTimer};
}

LimiterDevice::~LimiterDevice() {
    tdn::ReleaseFrameInterval(&Seam);
    // The adapter's pointer is cleared first so that it does not dangle while the settings are
    // deleted.
    Adapter->Settings = nullptr;
    delete Settings;
    delete Adapter;
}

double LimiterDevice::Present(UINT draws, double workMs) {
    constexpr double kTicksPerMs = double(tdnwin32::kCounterFrequency) / 1000.0;
    // Zero means no present yet, so the first frame is timed from its own start.
    if (LastReturn == 0) LastReturn = tdnwin32::ClockNow();
    tdn::TarsoFrameBegin(&Seam, draws);
    tdnwin32::AdvanceClock(LONGLONG(workMs * kTicksPerMs));
    tdn::TarsoFrameEnd(&Seam, draws);
    LONGLONG now = tdnwin32::ClockNow();
    double ms = double(now - LastReturn) / kTicksPerMs;
    LastReturn = now;
    return ms;
}

}  // namespace tdnsim
