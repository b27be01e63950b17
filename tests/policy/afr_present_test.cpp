// The alternate-frame present over the test flavour: which GPU renders each frame, the frame's
// bytes reaching the display GPU, the per-GPU presents and their flags, and the present
// private-data record of a surface.
#include "afr_fixture.h"

#include "base/heap.h"
#include "core/entry_records.h"
#include "core/mgpu_allocation.h"
#include "win32/machine.h"

#include <cstring>

namespace coretest {
namespace {

constexpr UINT kFlip = 1u << 1;
constexpr UINT kNotShown = 1u << 2;
constexpr UINT kDirect = 1u << 3;
constexpr UINT kNoGpuPresent = 1u << 4;
constexpr UINT kFromOtherGpu = 1u << 5;

class AfrPresentTest : public AfrFixture {
protected:
    std::vector<std::string> Draw() {
        device_->ClearCalls();
        tdn::DrawDesc draw = {};
        draw.Args[0] = 3;
        device_->Draw(&draw);
        return Named({"DrawOnGpu"});
    }

    // A present of the surface: the GPUs it reached with the flags each saw.
    struct Shown {
        std::vector<std::string> calls;
        std::vector<UINT> flags;
    };
    Shown Present(TestResource* surface, UINT flags) {
        Shown shown;
        device_->SeePresent = [&](UINT, const void* args) {
            shown.flags.push_back(static_cast<const tdn::GpuPresentRecord10*>(args)->Flags);
        };
        tdn::PresentSurface entry = {surface, 0};
        tdn::PresentRecord record = {};
        record.Surfaces = &entry;
        record.SurfaceCount = 1;
        record.Flags = flags;
        record.Kind = 1;
        record.PresentOrigin = tdn::kPresentOriginPresent;
        device_->ClearCalls();
        EXPECT_EQ(policy_->Present(&record), 0u);
        shown.calls = Named({"PresentOnGpu"});
        device_->SeePresent = nullptr;
        return shown;
    }

    // A full-screen back buffer of the flip chain.
    TestResource* Primary(UINT valid, UINT property = 0) {
        return DirectTexture(valid, tdn::kResPrimary | tdn::kResRenderTarget | property);
    }
};

struct RotationCase {
    const char* name;
    UINT gpus;
    AfrGroup group;
    std::vector<UINT> renders;
};

class AfrRotationTest : public AfrPresentTest, public testing::WithParamInterface<RotationCase> {};

// Full-screen frames go to the GPUs of the cycle in turn, each frame's draws to its render GPU
// alone, and every frame's bytes reach GPU 0, which shows it.
TEST_P(AfrRotationTest, FramesRotateOverTheCycleAndEachReachesTheDisplayGpu) {
    const RotationCase& c = GetParam();
    Make(c.gpus, {{tdn::MgpuSettings::HighPerfGpu, 0}}, c.group);
    State();
    TestResource* surface = Primary((1u << c.gpus) - 1);
    EXPECT_EQ(policy_->GetPresentGpu(), 0u);
    for (size_t frame = 0; frame < c.renders.size(); ++frame) {
        SCOPED_TRACE(testing::Message() << "frame " << frame);
        const UINT render = c.renders[frame];
        EXPECT_EQ(Draw(), CallsOn("DrawOnGpu", 1u << render));
        // What the render GPU drew, there alone.
        std::vector<BYTE> drawn(32 * 16 * 4, BYTE(0x40 + frame));
        ASSERT_TRUE(device_->WriteCopy(Handle(surface, render), drawn));
        surface->GpuValidMask = 1u << render;
        const Shown shown = Present(surface, kFlip);
        // A render GPU other than the display GPU records a present that shows nothing; GPU 0
        // shows the frame, last.
        std::vector<std::string> expected;
        if (render != 0) expected.push_back("PresentOnGpu:" + std::to_string(render));
        expected.push_back("PresentOnGpu:0");
        EXPECT_EQ(shown.calls, expected);
        ASSERT_EQ(shown.flags.size(), expected.size());
        // The showing present names a frame from another GPU whenever the render GPU is not
        // GPU 0 (the intermediate copy's sync mode sets the bit on GPU 0's own frames too).
        if (render != 0) {
            EXPECT_EQ(shown.flags[0] & kNotShown, kNotShown);
            EXPECT_EQ(shown.flags.back() & kFromOtherGpu, kFromOtherGpu);
        }
        EXPECT_EQ(shown.flags.back() & kNotShown, 0u);
        EXPECT_EQ(Bytes(surface, 0), drawn);
        EXPECT_EQ(policy_->GetPresentGpu(), render);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Groups, AfrRotationTest,
    testing::Values(RotationCase{"SymmetricPair", 2, {}, {0, 1, 0, 1}},
                    RotationCase{"SymmetricFour", 4, {}, {0, 1, 2, 3, 0}},
                    RotationCase{"AsymmetricPairOneExtraFrame", 2, {0, 1, 0, {2, 1, 1, 1}}, {0, 0, 1, 0, 0, 1}}),
    [](const testing::TestParamInfo<RotationCase>& info) { return std::string(info.param.name); });

// A present asking for the direct route, or of a surface on every GPU, is shown by GPU 0
// without a copy from the render GPU; with bit 4 as well no GPU presents. The render GPU moves
// on all the same.
TEST_F(AfrPresentTest, TheDirectRouteShowsOnGpu0WithoutACopy) {
    struct Case {
        const char* name;
        UINT flags;
        UINT property;
        UINT shownBy;
    };
    const Case cases[] = {
        {"direct", kFlip | kDirect, 0, 0x1},
        {"direct, no per-GPU present", kFlip | kDirect | kNoGpuPresent, 0, 0},
        {"surface on every GPU", kFlip, tdn::kResAllGpus, 0x1},
    };
    Make(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestResource* surface = Primary(0x3, c.property);
        policy_->SetCurrentGpu(1);
        policy_->SetRenderMask(0x2);
        std::vector<BYTE> drawn(32 * 16 * 4, 0x77);
        ASSERT_TRUE(device_->WriteCopy(Handle(surface, 1), drawn));
        surface->GpuValidMask = 0x2;
        const Shown shown = Present(surface, c.flags);
        EXPECT_EQ(shown.calls, CallsOn("PresentOnGpu", c.shownBy));
        EXPECT_NE(Bytes(surface, 0), drawn);
        EXPECT_EQ(policy_->CurrentGpu, 0u);
    }
}

// A windowed present while windowed AFR is forbidden: AFR is not in force, the primary GPU
// shows the frame, the other GPU records it without showing, and rendering stays on GPU 0.
TEST_F(AfrPresentTest, ABlockedWindowedPresentReachesEveryGpuButShowsOnOne) {
    Make(2);
    ASSERT_TRUE(policy_->AfrCompatFlags & tdn::kAfrCompatNoWindowedAfr);
    TestResource* surface = DirectTexture(0x1, tdn::kResRenderTarget);
    for (int frame = 0; frame < 2; ++frame) {
        const Shown shown = Present(surface, 0);
        EXPECT_EQ(shown.calls, CallsOn("PresentOnGpu", 0x3));
        ASSERT_EQ(shown.flags.size(), 2u);
        EXPECT_EQ(shown.flags[0] & kNotShown, 0u);
        EXPECT_EQ(shown.flags[1] & kNotShown, kNotShown);
        EXPECT_FALSE(policy_->AfrState & tdn::kAfrStateInForce);
        EXPECT_EQ(policy_->CurrentGpu, 0u);
    }
}

// Switched off for good, AFR keeps the render GPU and its mask at a present.
TEST_F(AfrPresentTest, ForcedOffTheRenderGpuStays) {
    Make(2);
    State();
    TestResource* surface = Primary(0x3);
    Present(surface, kFlip);
    policy_->AfrState |= tdn::kAfrStateForcedOff;
    for (int frame = 0; frame < 2; ++frame) {
        Present(surface, kFlip);
        EXPECT_EQ(policy_->CurrentGpu, 1u);
        EXPECT_EQ(Draw(), CallsOn("DrawOnGpu", 0x2));
    }
}

// The private-data record names the surface's valid GPUs, its current allocation's per-GPU
// index on each GPU it lives on and the GPU that shows it; without memory nothing is queued.
TEST_F(AfrPresentTest, TheSurfaceRecordNamesTheAllocationIndicesAndTheShowingGpu) {
    Make(3);
    TestResource* surface = Texture(0x5);
    surface->GpuMask = 0x5;
    for (UINT g = 0; g < 3; ++g) surface->CurrentAllocation->GpuIndex[g] = 0x30 + g;
    policy_->QueueSurfaceGpuRecord(surface, 2);
    auto* block = static_cast<BYTE*>(device_->PopPresentPrivateData());
    ASSERT_NE(block, nullptr);
    std::vector<BYTE> expected(160, 0);
    auto put = [&](size_t at, UINT v) { std::memcpy(&expected[at], &v, 4); };
    put(0, 160);
    put(4, 1);
    put(32, 0x5);
    put(36, 0x30);
    put(44, 0x32);
    put(52, 2);
    EXPECT_EQ(std::vector<BYTE>(block, block + 160), expected);
    tdn::FreeAligned(block);

    tdnwin32::FailHeapAllocOfSize(160 + 16);
    policy_->QueueSurfaceGpuRecord(surface, 0);
    EXPECT_EQ(device_->PopPresentPrivateData(), nullptr);
}

}  // namespace
}  // namespace coretest
