// The scene on a switchable pair whose application runs on GPU 1 (the high-performance GPU)
// while GPU 0 shows the frames: each presented frame equals the frame one GPU draws, with the
// GPU monitor watching the kernel driver's answer and without it.
#include "../common/switchable_machine.h"

#include "simgpu/simgpu.h"
#include "simkmd/simkmd.h"
#include "simrt/machine.h"
#include "simrt/scene.h"

#include <gtest/gtest.h>

namespace {

constexpr unsigned kFrames = 3;

simrt::SceneOptions Scene() {
    simrt::SceneOptions o;
    o.frames = kFrames;
    o.keepFrames = true;
    return o;
}

TEST(SwitchableScene, FramesDrawnOnGpu1AreShownByGpu0AsOneGpuDrawsThem) {
    simrt::SceneResult reference;
    {
        simrt::Machine machine;
        ASSERT_TRUE(machine.Ready());
        reference = simrt::RunScene(Scene());
        ASSERT_TRUE(reference.Succeeded()) << std::hex << reference.FirstFailure();
    }
    struct Case {
        const char* name;
        UINT answer;  // the kernel driver's answer to the availability query
    };
    // 12 keeps migration active (the device has a monitor, GPU 0 holds every resource); 4 ends
    // it at the adapter's open (no monitor: only what GPU 0 shows lives there).
    for (const Case& c : {Case{"with the monitor", 12}, Case{"without a monitor", 4}}) {
        SCOPED_TRACE(c.name);
        simrt::Machine machine;
        ASSERT_TRUE(machine.Ready());
        tdntest::SetUpSwitchableMachine(0);
        simkmd::SetGpuAvailability(c.answer);
        const simrt::SceneResult r = simrt::RunScene(Scene());
        ASSERT_TRUE(r.Succeeded()) << std::hex << r.FirstFailure();
        EXPECT_EQ(r.framesPresented, kFrames);
        // Every draw ran on GPU 1, every frame was shown by GPU 0.
        ASSERT_EQ(r.drawsPerFrame.size(), size_t(kFrames));
        for (const auto& draws : r.drawsPerFrame) {
            EXPECT_EQ(draws.count(0), 0u);
            EXPECT_EQ(draws.count(1), 1u);
        }
        ASSERT_EQ(r.frames.size(), size_t(kFrames));
        for (const simrt::SceneResult::Frame& f : r.frames) EXPECT_EQ(f.gpu, 0u);
        EXPECT_EQ(simrt::FirstFrameDifference(r.frames, reference.frames), "");
        EXPECT_EQ(simgpu::LiveDevices(), 0u);
    }
}

}  // namespace
