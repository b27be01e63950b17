// The full scripted scene through the simulated runtime and zuvuxp64.dll: every frame kept,
// the same on every run, interface and timeline.
#include "simgpu/simgpu.h"
#include "simgpu/timeline.h"
#include "simrt/machine.h"
#include "simrt/scene.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

simrt::SceneOptions FullScene(unsigned frames) {
    simrt::SceneOptions o;
    o.frames = frames;
    o.full = true;
    o.keepFrames = true;
    o.runtime.module = "zuvuxp64.dll";
    return o;
}

std::vector<std::vector<uint8_t>> Images(const simrt::SceneResult& r) {
    std::vector<std::vector<uint8_t>> images;
    for (const simrt::SceneResult::Frame& f : r.frames) images.push_back(f.rgba);
    return images;
}

// The square of `size` texels at (x, y) of an RGBA8 image `width` texels wide.
std::vector<uint8_t> Square(const std::vector<uint8_t>& image, UINT width, UINT x, UINT y, UINT size) {
    std::vector<uint8_t> out;
    for (UINT row = 0; row < size; ++row) {
        auto at = image.begin() + (size_t(y + row) * width + x) * 4;
        out.insert(out.end(), at, at + size_t(size) * 4);
    }
    return out;
}

TEST(FullScene, KeepsEveryFrameTheSameOnEveryRunAndReachesEachPart) {
    simrt::SceneResult runs[2];
    for (simrt::SceneResult& r : runs) {
        simrt::Machine machine;
        ASSERT_TRUE(machine.Ready());
        r = simrt::RunScene(FullScene(3));
        EXPECT_EQ(simgpu::LiveDevices(), 0u);
    }
    const simrt::SceneResult& r = runs[0];
    ASSERT_TRUE(r.Succeeded()) << std::hex << r.FirstFailure();
    EXPECT_EQ(r.liveAllocationsAfter, 0u);
    ASSERT_EQ(r.frames.size(), 3u);
    EXPECT_EQ(Images(runs[1]), Images(r));
    EXPECT_EQ(r.frames.back().rgba, r.lastFrame);
    EXPECT_NE(r.frames[0].rgba, r.frames[1].rgba);
    EXPECT_NE(r.frames[1].rgba, r.frames[2].rgba);
    // Per frame: the pattern into both targets, into the 4-sample target, the quad and the
    // resolved quarter.
    ASSERT_EQ(r.drawsPerFrame.size(), 3u);
    for (const auto& draws : r.drawsPerFrame) EXPECT_EQ(draws, (std::map<unsigned, unsigned>{{0u, 4u}}));
    const std::map<std::string, unsigned>& gpu0 = r.callsPerGpu.at(0);
    for (const char* once : {"CreateBlendState", "CreateRasterizerState", "CreateDepthStencilState", "CreateSampler"}) {
        EXPECT_EQ(gpu0.at(once), 1u) << once;
    }
    for (const char* each : {"DynamicIABufferMapDiscard", "DynamicIABufferUnmap", "ResourceResolveSubresource",
                             "StagingResourceMap", "StagingResourceUnmap", "ResourceUpdateSubresourceUP",
                             "SetBlendState", "SetRasterizerState", "SetDepthStencilState", "PsSetSamplers"}) {
        EXPECT_EQ(gpu0.at(each), 3u) << each;
    }
    EXPECT_EQ(gpu0.at("ResourceCopyRegion"), 6u);
    EXPECT_GE(gpu0.at("QueryGetData"), 6u);
    EXPECT_EQ(gpu0.at("QueryEnd"), 6u);
    // The occlusion query counted the pattern's pixels in the texture.
    EXPECT_GT(r.lastOcclusionCount, 0u);
    EXPECT_LT(r.lastOcclusionCount, 32u * 32);
    // The staging round trip: the bottom right square is the square at a quarter of the
    // width and height, in every frame.
    for (const simrt::SceneResult::Frame& f : r.frames) {
        ASSERT_EQ(f.width, 64u);
        EXPECT_EQ(Square(f.rgba, f.width, f.width - 16, f.height - 16, 16), Square(f.rgba, f.width, 16, 12, 16));
    }
}

TEST(FullScene, EveryDeviceInterfaceAndATimelineGiveTheSameFrames) {
    std::vector<std::vector<uint8_t>> first;
    const struct {
        UINT iface;
        bool timeline;
    } cases[] = {{0x000B0009u, false}, {0x000A0001u, false}, {0x000A0002u, false}, {0x000B0009u, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.iface << (c.timeline ? " timeline" : ""));
        simrt::Machine machine;
        std::vector<std::shared_ptr<simgpu::TimelineExecutor>> timelines;
        if (c.timeline) {
            // The queries' answers come later than their polls.
            timelines = simgpu::InstallTimelines(1, nullptr);
            timelines[0]->SetCost("Draw", 300);
            timelines[0]->SetCost("QueryEnd", 300);
        }
        simrt::SceneOptions o = FullScene(2);
        o.runtime.deviceInterface = c.iface;
        simrt::SceneResult r = simrt::RunScene(o);
        ASSERT_TRUE(r.Succeeded()) << std::hex << r.FirstFailure();
        if (c.timeline) {
            EXPECT_GT(r.callsPerGpu.at(0).at("QueryGetData"), 4u);  // some polls found it not ready
        }
        if (first.empty()) first = Images(r);
        EXPECT_EQ(Images(r), first);
        for (const auto& t : timelines) t->WaitIdle();
    }
}

TEST(FullScene, AFailedPartEndsItsFrameAndTheTeardownStillRuns) {
    const struct {
        const char* call;
        HRESULT hr;
    } cases[] = {{"DynamicIABufferMapDiscard", E_FAIL}, {"ResourceResolveSubresource", E_FAIL},
                 {"StagingResourceMap", E_FAIL},        {"QueryGetData", E_FAIL},
                 {"CreateSampler", E_FAIL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        simrt::Machine machine;
        simgpu::FailCall(c.call);
        simrt::SceneResult r = simrt::RunScene(FullScene(2));
        EXPECT_EQ(r.FirstFailure(), c.hr);
        EXPECT_EQ(r.steps.back().name, "FreeLibrary");
        EXPECT_EQ(r.steps.back().hr, S_OK);
        EXPECT_EQ(simgpu::LiveDevices(), 0u);
        EXPECT_EQ(r.liveAllocationsAfter, 0u);
    }
}

TEST(FullScene, TheFirstDifferenceNamesTheFrameAndPixel) {
    using Frame = simrt::SceneResult::Frame;
    const Frame plain{0, 3, 2, std::vector<uint8_t>(3 * 2 * 4, 10)};
    Frame changed = plain;
    changed.rgba[(1 * 3 + 2) * 4 + 1] = 99;  // pixel (2, 1), green
    Frame wider{0, 6, 1, std::vector<uint8_t>(6 * 4, 10)};
    const struct {
        const char* name;
        std::vector<Frame> got, expected;
        std::string difference;
    } cases[] = {
        {"equal", {plain, plain}, {plain, plain}, ""},
        {"a pixel of the second frame", {plain, changed}, {plain, plain},
         "frame 1 differs at pixel (2, 1): 10 99 10 10, expected 10 10 10 10"},
        {"the first difference is named", {changed, changed}, {plain, plain}, "frame 0 differs at pixel (2, 1)"},
        {"a size", {wider}, {plain}, "frame 0 is 6x1, expected 3x2"},
        {"a frame less", {plain}, {plain, plain}, "1 frames, expected 2"},
        {"a frame more, after a difference", {changed, plain}, {plain}, "frame 0 differs"},
        {"none against none", {}, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = simrt::FirstFrameDifference(c.got, c.expected);
        if (c.difference.empty()) {
            EXPECT_EQ(got, "");
        } else {
            EXPECT_EQ(got.rfind(c.difference, 0), 0u) << got;
        }
    }
}

}  // namespace
