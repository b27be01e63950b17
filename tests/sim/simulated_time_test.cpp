// GPU timelines on simulated time: operations start when their GPU is free or when the CPU
// submitted them and last their cost; the CPU moves on only where it saw a GPU's work end
// (a wait, a query answered, a busy test answered done); what a frame shows carries the time and
// the tag of its present. The display's record of the frames shown.
#include "sim_fixture.h"

#include "simgpu/timeline.h"

#include <chrono>
#include <thread>

namespace {

using simtest::DriverFixture;

struct Op {
    std::string what;
    uint64_t start, end;
    unsigned tag;
};

std::vector<Op> Ops(const simgpu::TimelineExecutor& t) {
    std::vector<Op> out;
    for (const simgpu::TimelineRecord& r : t.Records()) out.push_back(Op{r.what, r.start, r.end, r.tag});
    return out;
}

bool operator==(const Op& a, const Op& b) {
    return a.what == b.what && a.start == b.start && a.end == b.end && a.tag == b.tag;
}

class SimulatedTime : public ::testing::Test {
  protected:
    void TearDown() override {
        for (unsigned g = 0; g < timelines_.size(); ++g) simgpu::SetExecutor(g, nullptr);
        simgpu::SetWorkTag(0);
    }
    std::vector<std::shared_ptr<simgpu::TimelineExecutor>> timelines_;
};

// The CPU stands at 0 until it waits: work submitted meanwhile queues on each GPU; after a wait
// the next work starts no earlier than where the waited GPU ended, and a wait on a GPU that ended
// earlier does not move the CPU back. A work item that blocks for real takes its cost alone.
TEST_F(SimulatedTime, WorkStartsWhenItsGpuIsFreeOrWhereTheCpuStands) {
    timelines_ = simgpu::InstallSimulatedTimelines(2);
    for (const auto& t : timelines_) t->SetCost("Draw", 100);
    timelines_[1]->SetCost("Draw", 350);
    simgpu::SetWorkTag(1);
    timelines_[0]->Submit("Draw", [] {});
    timelines_[0]->Submit("Draw", [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
    timelines_[1]->Submit("Draw", [] {});
    timelines_[1]->WaitIdle();  // the CPU at 350
    simgpu::SetWorkTag(2);
    timelines_[0]->WaitIdle();  // ended at 200: the CPU stays at 350
    timelines_[0]->Submit("Draw", [] {});
    timelines_[1]->Submit("Draw", [] {});
    for (const auto& t : timelines_) t->WaitIdle();
    EXPECT_EQ(Ops(*timelines_[0]), (std::vector<Op>{{"Draw", 0, 100, 1}, {"Draw", 100, 200, 1}, {"Draw", 350, 450, 2}}));
    EXPECT_EQ(Ops(*timelines_[1]), (std::vector<Op>{{"Draw", 0, 350, 1}, {"Draw", 350, 700, 2}}));
}

class SimulatedTimeOnTheDriver : public DriverFixture {
  protected:
    void TearDown() override {
        simgpu::SetExecutor(0, nullptr);
        simgpu::SetExecutor(1, nullptr);
        simgpu::SetWorkTag(0);
        DriverFixture::TearDown();
    }
    // Where the CPU stands: the start of an operation submitted now on the idle second GPU.
    uint64_t CpuNow() {
        idle_->Submit("Probe", [] {});
        idle_->WaitIdle();
        std::vector<simgpu::TimelineRecord> records = idle_->Records();
        return records.empty() ? ~0ull : records.back().start;
    }
    std::shared_ptr<simgpu::TimelineExecutor> idle_;
    std::shared_ptr<simgpu::TimelineExecutor> timeline_;
};

// A query polled until answered moves the CPU to the end of the query's end; a busy test that
// answers done moves it to the end of the GPU's work; a frame shown carries its present's start
// and tag.
TEST_F(SimulatedTimeOnTheDriver, AnsweredQueriesAndBusyTestsMoveTheCpuAndFramesKeepTheirTimes) {
    std::vector<std::shared_ptr<simgpu::TimelineExecutor>> timelines = simgpu::InstallSimulatedTimelines(2);
    timeline_ = timelines[0];
    idle_ = timelines[1];
    timeline_->SetCost("QueryEnd", 500);
    timeline_->SetCost("Present", 40);
    timeline_->SetDefaultCost(0);
    simrt::Query query = Rt().CreateQuery(D3D10DDI_QUERY_EVENT);
    ASSERT_TRUE(query);
    ASSERT_EQ(Rt().Step([&] { F().pfnQueryEnd(D(), query.handle); }), S_OK);
    HRESULT hr = DXGI_DDI_ERR_WASSTILLDRAWING;
    BOOL done = FALSE;
    for (unsigned i = 0; i < 100000 && hr == DXGI_DDI_ERR_WASSTILLDRAWING; ++i) {
        hr = Rt().Step([&] { F().pfnQueryGetData(D(), query.handle, &done, sizeof done, 0); });
        if (hr == DXGI_DDI_ERR_WASSTILLDRAWING) std::this_thread::yield();
    }
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(CpuNow(), 500u);

    simrt::Resource staging = Rt().CreateTexture2D(1, 1, DXGI_FORMAT_R8G8B8A8_UNORM, 0, nullptr,
                                                   D3D10_DDI_USAGE_STAGING, D3D10_DDI_CPU_ACCESS_READ);
    simrt::Resource surface = Rt().CreateTexture2D(1, 1, DXGI_FORMAT_R8G8B8A8_UNORM, D3D10_DDI_BIND_RENDER_TARGET);
    ASSERT_TRUE(staging && surface);
    timeline_->SetCost("ResourceCopy", 300);
    ASSERT_EQ(Rt().Step([&] { F().pfnResourceCopy(D(), staging.handle, surface.handle); }), S_OK);
    BOOL busy = TRUE;
    for (unsigned i = 0; i < 100000 && busy; ++i) busy = F().pfnResourceIsStagingBusy(D(), staging.handle);
    EXPECT_FALSE(busy);
    EXPECT_EQ(CpuNow(), 800u) << "the copy ran from 500 to 800";

    simgpu::SetWorkTag(7);
    ASSERT_EQ(Rt().Present(surface), S_OK);
    const simgpu::Frame shown = simgpu::Scanout(0);
    EXPECT_EQ(shown.shownAt, 800u);
    EXPECT_EQ(shown.tag, 7u);
}

// The display keeps every frame shown, in order, with the GPU that showed it and its bytes; a
// present flagged bit 31 is logged by the GPU and shows nothing, on the scanout or in the record.
using Display = DriverFixture;

TEST_F(Display, KeepsTheFramesShownInOrderAndABit31PresentShowsNothing) {
    const uint8_t red[4] = {255, 0, 0, 255}, green[4] = {0, 255, 0, 255}, blue[4] = {0, 0, 255, 255};
    std::vector<simrt::Resource> surfaces;
    for (const uint8_t* texel : {red, green, blue}) {
        surfaces.push_back(Rt().CreateTexture2D(1, 1, DXGI_FORMAT_R8G8B8A8_UNORM, D3D10_DDI_BIND_RENDER_TARGET, texel));
        ASSERT_TRUE(surfaces.back());
    }
    simgpu::KeepPresentedFrames(true);
    const UINT flags[3] = {1, 1u | 0x80000000u, 1};
    for (unsigned i = 0; i < 3; ++i) {
        DXGI_DDI_ARG_PRESENT p{};
        p.hDevice = Rt().DxgiDevice();
        p.hSurfaceToPresent = DXGI_DDI_HRESOURCE(surfaces[i].handle.pDrvPrivate);
        p.pDXGIContext = const_cast<void*>(Rt().PresentContext());
        p.Flags.Value = flags[i];
        ASSERT_EQ(Rt().Dxgi().pfnPresent(&p), S_OK) << i;
    }
    std::vector<simgpu::Frame> shown = simgpu::PresentedFrames();
    simgpu::KeepPresentedFrames(false);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].bytes, std::vector<uint8_t>(red, red + 4));
    EXPECT_EQ(shown[1].bytes, std::vector<uint8_t>(blue, blue + 4));
    EXPECT_LT(shown[0].presentSeq, shown[1].presentSeq);
    EXPECT_EQ(shown[0].gpu, 0u);
    EXPECT_EQ(shown[1].gpu, 0u);
    EXPECT_EQ(simgpu::Scanout(0).presents, 2u);
    EXPECT_EQ(simgpu::CallCount("Present", 0), 3u);
    EXPECT_EQ(Rt().FramesPresented(), 2u) << "the runtime hears of the frames shown";
}

}  // namespace
