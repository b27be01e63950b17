// A fresh limiter on the manual clock: a fake device bound to the limiter's seam, over an
// adapter and settings of its own, with the simulated kernel driver answering its escapes.
#pragma once

#include "base/startup.h"
#include "limiter/tarso.h"
#include "limiter_device.h"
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

// The limiter's device, presenting busy frames of 1 ms of work by default.
struct FakeDevice : tdnsim::LimiterDevice {
    using tdnsim::LimiterDevice::LimiterDevice;
    double Present(UINT draws = kBusyFrameDraws, double workMs = 1.0) { return LimiterDevice::Present(draws, workMs); }
    std::vector<double> Presents(unsigned count, UINT draws = kBusyFrameDraws, double workMs = 1.0) {
        std::vector<double> out;
        for (unsigned i = 0; i < count; ++i) out.push_back(Present(draws, workMs));
        return out;
    }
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
