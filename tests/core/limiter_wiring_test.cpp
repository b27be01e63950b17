// The frame-rate limiter joins the device at the end of its initialisation, through the
// device's escape to the simulated kernel driver, and the device's teardown releases the
// frame-interval cap it armed.
#include "core_fixture.h"

#include "base/heap.h"
#include "core/mgpu_device_init.h"
#include "policy/base_policy.h"
#include "settings/mgpu_settings.h"
#include "simkmd/simkmd.h"

#include <map>

namespace coretest {
namespace {

class LimiterWiringTest : public CoreFixture {
protected:
    void SetUp() override { tdn::RegisterBasePolicy(); }
    void TearDown() override {
        Teardown();
        tdn::RegisterBasePolicy();
        CoreFixture::TearDown();
    }
    // The device's own teardown, then its memory (the deleting destructor ran with flag 0).
    void Teardown() {
        if (!device_) return;
        tdn::TeardownMgpuDevice(device_);
        tdn::PrivateHeapFree(device_);
        device_ = nullptr;
    }
    void Make() {
        DeviceOptions o;
        o.qop = false;
        Build(o);
    }
};

TEST_F(LimiterWiringTest, ASuccessfulInitialisationSetsUpTheLimiterThroughTheDevicesEscape) {
    struct Case {
        const char* name;
        UINT enable;
        bool failWords;
        unsigned escapes;
        bool shared;
    };
    const Case cases[] = {
        {"limiter on", 1, false, 1, true},
        {"limiter off", 0, false, 0, false},
        {"the kernel driver refuses the words", 1, true, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Teardown();
        TearDownMachine();
        Make();
        if (c.failWords) simkmd::FailLimiterEscape(simkmd::kLimiterSharedWords);
        const unsigned before = simkmd::LimiterEscapes(simkmd::kLimiterSharedWords);
        ASSERT_TRUE(InitialiseDevice({{tdn::MgpuSettings::TarsoEnable, c.enable}}, tdn::kModeAfr)) << Error;
        EXPECT_EQ(simkmd::LimiterEscapes(simkmd::kLimiterSharedWords) - before, c.failWords ? 0u : c.escapes);
        EXPECT_EQ(device_->TarsoSharedState != nullptr, c.shared);
    }
}

TEST_F(LimiterWiringTest, AFailedInitialisationLeavesTheLimiterAlone) {
    Make();
    tdn::SetMgpuPolicyFactory(nullptr);
    const unsigned before = simkmd::LimiterEscapes(simkmd::kLimiterSharedWords);
    EXPECT_FALSE(InitialiseDevice({{tdn::MgpuSettings::TarsoEnable, 1}}, tdn::kModeAfr));
    EXPECT_EQ(simkmd::LimiterEscapes(simkmd::kLimiterSharedWords), before);
    EXPECT_EQ(device_->TarsoSharedState, nullptr);
}

TEST_F(LimiterWiringTest, TeardownReleasesTheArmedFrameIntervalTimer) {
    Make();
    ASSERT_TRUE(InitialiseDevice({{tdn::MgpuSettings::FrameIntervalMs, 40}}, tdn::kModeAfr)) << Error;
    ASSERT_EQ(device_->FrameIntervalMs, 40u);
    tdn::TarsoDeviceState seam = tdn::LimiterSeam(device_);
    tdn::WaitFrameInterval(&seam);  // the first call returns at once and arms the next timer
    EXPECT_NE(device_->FrameTimerEvent, nullptr);
    EXPECT_NE(device_->FrameIntervalTimer, nullptr);
    // The teardown must neither wait for the timer's period nor leave it to fire into a closed event.
    Teardown();
}

}  // namespace
}  // namespace coretest
