// A full-screen frame of the alternate-frame policy under the application's resource rules: the
// back buffer is classified through the rules, drawn on the render GPU and presented; the bytes
// GPU 0 shows are the render GPU's.
#include "afr_fixture.h"

#include "core/entry_records.h"

#include <vector>

namespace coretest {
namespace {

constexpr UINT kFlip = 1u << 1;

class AfrFrameTest : public AfrFixture {
protected:
    // The full-screen back buffer, classified by the policy as the device creates it.
    TestResource* BackBuffer() {
        tdn::MgpuResourceDesc desc = Describe(3, kTextureFormat, 32, 16, tdn::kUsageDefault,
                                              tdn::kResPresent | tdn::kResPrimary | tdn::kResRenderTarget);
        desc.VidPnSourceId = 0;
        TestResource* r = TestResource::Make(desc);
        EXPECT_NE(r, nullptr);
        if (!r) return nullptr;
        EXPECT_EQ(r->Init(device_, &desc, nullptr), 0u);
        r->EnsureGpuInstances(device_);
        r->PolicyFlags |= kDirectTransfers;
        resources_.push_back(r);
        return r;
    }

    void Present(TestResource* surface) {
        tdn::PresentSurface entry = {surface, 0};
        tdn::PresentRecord record = {};
        record.Surfaces = &entry;
        record.SurfaceCount = 1;
        record.Flags = kFlip;
        record.Kind = 1;
        record.PresentOrigin = tdn::kPresentOriginPresent;
        EXPECT_EQ(policy_->Present(&record), 0u);
    }
};

// Rules that keep resources from being copied on demand (never transferred; stamps at
// render-target writes, which soon count the back buffer as rewritten every frame) leave the
// finished frame's way to the display GPU alone: every frame, whichever GPU drew it, is what
// GPU 0 holds once presented.
TEST_F(AfrFrameTest, EveryFrameReachesTheDisplayGpuWhateverTheRulesSayOfTheBackBuffer) {
    struct Case {
        const char* name;
        std::vector<tdn::RuleEntry> rules;
    };
    const Case cases[] = {
        {"no rule", {}},
        {"never transferred", {{2, 0, 1}}},
        {"stamped at render-target writes", {{5, 0, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(2, {{tdn::MgpuSettings::HighPerfGpu, 0}});
        Profile(0);
        AddRules(c.rules);
        if (HasFatalFailure()) return;
        TestResource* surface = BackBuffer();
        ASSERT_NE(surface, nullptr);
        for (UINT frame = 0; frame < 4; ++frame) {
            SCOPED_TRACE(testing::Message() << "frame " << frame);
            const UINT render = policy_->CurrentGpu;
            EXPECT_EQ(render, frame % 2);
            const std::vector<BYTE> drawn(32 * 16 * 4, BYTE(0x50 + frame));
            ASSERT_TRUE(device_->WriteCopy(Handle(surface, render), drawn));
            surface->GpuValidMask = 1u << render;
            device_->FrameCounter = 10 + frame;
            policy_->NoteRenderTargetWrite(surface, 0);
            Present(surface);
            EXPECT_EQ(Bytes(surface, 0), drawn);
        }
        ReleaseResources();
        TearDownInitialisedDevice();
        TearDownMachine();
    }
}

}  // namespace
}  // namespace coretest
