// The AFR frame pacer, seen at the cross-GPU service: the delays it asks for from the GPUs'
// frame times (robust means, the weights of an asymmetric pair, the limits of the delay), the
// delay engines it makes and removes, the present events of a kernel-paced device, and the
// conditions and failures that leave the policy without a pacer.
#include "afr_fixture.h"

#include "base/byte_fields.h"
#include "base/heap.h"
#include "core/entry_records.h"
#include "core/mgpu_sync_object.h"
#include "policy/afr_pacer.h"
#include "settings/mgpu_settings.h"
#include "simgpu/qop.h"
#include "simgpu/queries.h"
#include "simgpu/simgpu.h"
#include "simgpu/timeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace coretest {
namespace {

constexpr UINT kPropPrimary = 0x100;
constexpr UINT kKmdPaces = 1u << 6;

// A service call as the pacer made it: the GPU and the two words after it.
struct ServiceCall {
    UINT gpu, first, second;
    bool operator==(const ServiceCall& o) const { return std::tie(gpu, first, second) == std::tie(o.gpu, o.first, o.second); }
};

struct PacerService {
    std::vector<ServiceCall> engines;   // entry 20 {GPU, kind}
    std::vector<ServiceCall> removed;   // entry 21 {GPU, kind}
    std::vector<ServiceCall> delays;    // entry 36 {GPU, delay, fine}
    std::vector<ServiceCall> events;    // entry 43 {GPU, flags, sync mode}
    int failEngineOnGpu = -1;
    UINT delayResult = 0;
};
PacerService g_pacer;

ServiceCall Words(void* record, size_t second) {
    return {tdn::Read32(record, 0), tdn::Read32(record, 4), tdn::Read32(record, second)};
}
UINT APIENTRY CreateEngine(void*, void* record) {
    g_pacer.engines.push_back(Words(record, 4));
    return int(tdn::Read32(record, 0)) == g_pacer.failEngineOnGpu ? 1u : 0u;
}
UINT APIENTRY DestroyEngine(void*, void* record) {
    g_pacer.removed.push_back(Words(record, 4));
    return 0;
}
UINT APIENTRY InsertDelay(void*, void* record) {
    g_pacer.delays.push_back(Words(record, 8));
    return g_pacer.delayResult;
}
UINT APIENTRY PresentEvent(void*, void* record) {
    g_pacer.events.push_back(Words(record, 8));
    return 0;
}

class AfrPacerTest : public AfrFixture {
protected:
    void TearDown() override {
        for (tdn::AfrFramePacer* p : pacers_) tdn::AfrFramePacer::Destroy(p);
        if (policy_ && device_) policy_->DropTransfer(1);
        AfrFixture::TearDown();
    }

    void MakePacing(UINT gpus, const AfrGroup& group = {}) {
        g_pacer = {};
        Make(gpus, {}, group);
        ASSERT_NE(policy_, nullptr);
        ASSERT_NE(device_->Qop, nullptr);
        deviceTable_.Slots[20] = &CreateEngine;
        deviceTable_.Slots[21] = &DestroyEngine;
        deviceTable_.Slots[36] = &InsertDelay;
        deviceTable_.Slots[43] = &PresentEvent;
        policy_->AfrState |= tdn::kAfrStateInForce;
        surface_ = Texture(device_->AllGpusMask(), 64, 32, kPropPrimary);
        ASSERT_NE(surface_, nullptr);
        entry_ = {surface_, 0};
        record_ = {};
        record_.Surfaces = &entry_;
        record_.SurfaceCount = 1;
        record_.Flags = 1;
    }

    // A pacer record of the policy's defaults that measures (no queries: its rings are the
    // test's), each GPU's ring `frames` long and filled with its frame time.
    tdn::AfrFramePacer* Measured(const std::vector<float>& frameTimes, UINT frames = 8) {
        auto* p = static_cast<tdn::AfrFramePacer*>(tdn::PrivateHeapAlloc(sizeof(tdn::AfrFramePacer)));
        pacers_.push_back(p);
        p->Device = device_;
        p->Policy = policy_;
        p->UmdPacing = 1;
        p->DelayFactor = 0.95f;
        p->MinDelay = 3.0f;
        p->MaxDelay = 200.0f;
        p->PendingWaitGpu = tdn::kAfrPacerNoGpu;
        p->TotalWeight = UINT(frameTimes.size());
        for (UINT g = 0; g < frameTimes.size(); ++g) {
            p->Weight[g] = 1;
            Fill(p, g, std::vector<float>(frames, frameTimes[g]));
        }
        return p;
    }

    static void Fill(tdn::AfrFramePacer* p, UINT gpu, const std::vector<float>& values) {
        tdn::AfrPacerRing& ring = p->FrameTimes[gpu];
        tdn::PrivateHeapFree(ring.Data);
        ring.Capacity = UINT(values.size());
        ring.Data = static_cast<float*>(tdn::PrivateHeapAlloc(sizeof(float) * (values.empty() ? 1 : values.size())));
        for (size_t i = 0; i < values.size(); ++i) ring.Data[i] = values[i];
        ring.Cursor = 0;
    }

    TestResource* surface_ = nullptr;
    tdn::PresentSurface entry_ = {};
    tdn::PresentRecord record_ = {};
    std::vector<tdn::AfrFramePacer*> pacers_;
};

std::vector<float> Repeat(std::vector<float> values, float value, size_t count) {
    values.insert(values.end(), count, value);
    return values;
}

// The mean leaves out values beyond two standard deviations in a ring of up to 12, three in a
// longer one, and caps each value at the GPU's share of the largest delay.
TEST_F(AfrPacerTest, TheRobustMeanDropsOutliersAndCapsValues) {
    struct Case {
        const char* name;
        std::vector<float> values;
        float maxDelay;
        float mean;
    };
    const Case cases[] = {
        {"steady", Repeat({}, 10.0f, 8), 200.0f, 10.0f},
        {"one long frame", Repeat({100.0f}, 10.0f, 7), 200.0f, 10.0f},
        {"two long frames in 12: outside two sigma", Repeat({40.0f, 40.0f}, 10.0f, 10), 200.0f, 10.0f},
        {"two long frames in 13: inside three sigma", Repeat({40.0f, 40.0f}, 10.0f, 11), 200.0f, 190.0f / 13.0f},
        {"capped at the share of the largest delay", Repeat({}, 30.0f, 8), 5.0f, 10.0f},
        {"an empty ring", {}, 200.0f, 0.0f},
    };
    MakePacing(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tdn::AfrFramePacer* p = Measured({1.0f, 1.0f});
        p->MaxDelay = c.maxDelay;
        Fill(p, 0, c.values);
        EXPECT_NEAR(tdn::AfrFramePacer::RobustMeanFrameTime(p, 0), c.mean, 1e-4);
    }
}

// The delay asked for after a frame: half the slowest GPU's frame on a symmetric pair, shaped
// by the delay factor, the half millisecond of whole-millisecond delays, the minimum delay and
// the minimum interval; an asymmetric pair holds the next GPU by its share of the cycle.
TEST_F(AfrPacerTest, TheDelayFollowsTheSlowestGpuAndItsLimits) {
    struct Case {
        const char* name;
        AfrGroup group;
        std::vector<float> frameTimes;
        UINT weights[2];
        float factor, minDelay, minInterval;
        UINT fine, umd, delayOnRender, nextGpu;
        std::vector<ServiceCall> delays;  // on the display GPU 0, or the render GPU 1
    };
    const AfrGroup symmetric = {};
    AfrGroup asymmetric = {};
    asymmetric.symmetric = 0;
    const Case cases[] = {
        {"symmetric: half the slower frame", symmetric, {12.0f, 4.0f}, {1, 1}, 0.95f, 3.0f, 0, 0, 1, 0, 1, {{0, 6, 0}}},
        {"factor below the half millisecond", symmetric, {20.0f, 20.0f}, {1, 1}, 0.5f, 3.0f, 0, 0, 1, 0, 1, {{0, 5, 0}}},
        {"below the minimum delay", symmetric, {4.0f, 4.0f}, {1, 1}, 0.95f, 3.0f, 0, 0, 1, 0, 1, {}},
        {"0.5 ms truncates to nothing", symmetric, {1.0f, 1.0f}, {1, 1}, 1.0f, 0.0f, 0, 0, 1, 0, 1, {}},
        {"0.5 ms in microseconds", symmetric, {1.0f, 1.0f}, {1, 1}, 1.0f, 0.0f, 0, 1, 1, 0, 1, {{0, 500, 1}}},
        {"microseconds under the minimum delay", symmetric, {1.0f, 1.0f}, {1, 1}, 1.0f, 3.0f, 0, 1, 1, 0, 1, {}},
        {"the minimum interval raises it", symmetric, {12.0f, 4.0f}, {1, 1}, 0.95f, 3.0f, 8.0f, 0, 1, 0, 1, {{0, 8, 0}}},
        {"a raised delay still below the minimum", symmetric, {1.0f, 1.0f}, {1, 1}, 0.95f, 3.0f, 2.0f, 0, 1, 0, 1, {}},
        {"kernel pacing: the minimum interval alone", symmetric, {12.0f, 4.0f}, {1, 1}, 0.95f, 3.0f, 4.0f, 0, 0, 0, 1, {{0, 4, 0}}},
        {"asymmetric, next is the slower: near", asymmetric, {5.0f, 8.0f}, {2, 1}, 0.95f, 0.0f, 0, 0, 1, 1, 0, {{1, 3, 0}}},
        {"asymmetric, next is the faster: near", asymmetric, {5.0f, 8.0f}, {2, 1}, 0.95f, 0.0f, 0, 0, 1, 1, 1, {{1, 7, 0}}},
        {"asymmetric, next is the slower: far", asymmetric, {5.0f, 4.0f}, {2, 1}, 0.95f, 0.0f, 0, 0, 1, 1, 0, {}},
        {"asymmetric, next is the faster: far", asymmetric, {5.0f, 4.0f}, {2, 1}, 0.95f, 0.0f, 0, 0, 1, 1, 1, {{1, 10, 0}}},
    };
    MakePacing(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Group(c.group);
        g_pacer = {};
        tdn::AfrFramePacer* p = Measured(c.frameTimes);
        p->Weight[0] = c.weights[0];
        p->Weight[1] = c.weights[1];
        p->TotalWeight = c.weights[0] + c.weights[1];
        for (UINT g = 0; g < 2; ++g) Fill(p, g, std::vector<float>(4 * p->Weight[g], c.frameTimes[g]));
        p->DelayFactor = c.factor;
        p->MinDelay = c.minDelay;
        p->MinInterval = c.minInterval;
        p->FineDelay = c.fine;
        p->UmdPacing = c.umd;
        p->DelayOnRenderGpu = c.delayOnRender;
        tdn::AfrFramePacer::PaceFrame(p, c.nextGpu, 0, 1, 0, surface_);
        EXPECT_EQ(g_pacer.delays, c.delays);
    }
}

// Where the kernel driver paces frames, the pacer measures nothing: the presenting GPU and the
// next render GPU are told to the kernel driver, and only its minimum interval is inserted;
// the delay engines are made on every GPU for a hardware method and removed with the method.
TEST_F(AfrPacerTest, AKernelPacedDevicePassesThePresentEventsThrough) {
    MakePacing(2);
    adapter_->Info.Flags |= kKmdPaces;
    policy_->AfrTransferMethod = tdn::kAfrTransferDvo;
    policy_->ConfigureFramePacer(0);
    ASSERT_NE(policy_->FramePacer, nullptr);
    EXPECT_EQ(g_pacer.engines, (std::vector<ServiceCall>{{0, 2, 2}, {1, 2, 2}}));
    device_->ClearCalls();

    policy_->CurrentGpu = 1;
    policy_->PresentOnGpu(&record_, surface_, 0, 1);
    // The GPU presenting (flag 1), then the next render GPU (flag 0).
    EXPECT_EQ(g_pacer.events, (std::vector<ServiceCall>{{1, 2, 0}, {0, 1, 0}}));
    // No minimum interval is reported: the delay inserted is none, on the presenting GPU.
    EXPECT_EQ(g_pacer.delays, (std::vector<ServiceCall>{{1, 0, 0}}));
    for (const std::string& call : device_->Calls()) EXPECT_EQ(call.find("Query"), std::string::npos) << call;

    policy_->DropTransfer(1);
    EXPECT_EQ(policy_->FramePacer, nullptr);
    EXPECT_EQ(g_pacer.removed, (std::vector<ServiceCall>{{0, 2, 2}, {1, 2, 2}}));
}

// Without a pacer the presents ask nothing of it; a failed part of its creation leaves the
// policy without one and nothing made behind: a GPU whose timestamp frequency cannot be asked
// (this flavour answers none), a delay engine the service refuses.
TEST_F(AfrPacerTest, AFailedCreationLeavesNoPacerAndNothingMade) {
    struct Case {
        const char* name;
        UINT kmdPaces;
        int failEngineOnGpu;
        std::vector<ServiceCall> engines, removed;
    };
    const Case cases[] = {
        {"no timestamp frequency", 0, -1, {}, {}},
        {"the second engine refused", 1, 1, {{0, 2, 2}, {1, 2, 2}}, {{0, 2, 2}}},
        {"the first engine refused", 1, 0, {{0, 2, 2}}, {}},
    };
    MakePacing(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_pacer = {};
        g_pacer.failEngineOnGpu = c.failEngineOnGpu;
        adapter_->Info.Flags = c.kmdPaces ? (adapter_->Info.Flags | kKmdPaces) : (adapter_->Info.Flags & ~kKmdPaces);
        policy_->AfrTransferMethod = tdn::kAfrTransferDvo;
        policy_->ConfigureFramePacer(0);
        EXPECT_EQ(policy_->FramePacer, nullptr);
        EXPECT_EQ(g_pacer.engines, c.engines);
        EXPECT_EQ(g_pacer.removed, c.removed);
        policy_->PresentOnGpu(&record_, surface_, 0, 0);
        EXPECT_TRUE(g_pacer.events.empty());
        EXPECT_TRUE(g_pacer.delays.empty());
        policy_->DropTransfer(1);
    }
}

// The kernel driver's frame table says frame by frame what a kernel-paced device's pacer does:
// the key bit lets the delay through, bit 6 moves it before the presents (once a frame), bits 2
// and 1 let the present events through, bit 3 asks for the frame table's present record.
TEST_F(AfrPacerTest, TheFrameTableGatesTheDelaysAndTheEvents) {
    struct Case {
        const char* name;
        UINT entry;  // the entry's flag word: bits 0-5 as they are, bit 7 for bit 6
        std::vector<ServiceCall> events, delays;
    };
    const Case cases[] = {
        {"nothing for this frame", 0x00, {}, {}},
        {"the delay after the presents", 0x01, {}, {{1, 0, 0}}},
        {"the delay before the presents, once", 0x81, {}, {{1, 0, 0}}},
        {"the events both ways", 0x07, {{1, 2, 0}, {0, 1, 0}}, {{1, 0, 0}}},
        {"the frame table's present record", 0x08, {{1, 0, 0}}, {}},
    };
    MakePacing(2);
    adapter_->Info.Flags |= kKmdPaces;
    policy_->AfrTransferMethod = tdn::kAfrTransferDvo;
    policy_->ConfigureFramePacer(0);
    ASSERT_NE(policy_->FramePacer, nullptr);
    // The second frame table: a 64-byte header whose second word counts the 64-byte entries.
    std::vector<BYTE> table(64 + 64 * 4, 0);
    tdn::Write32(table.data(), 4, 4);
    device_->FrameTables.Tables[1] = table.data();
    const UINT source = surface_->Desc.VidPnSourceId < 4 ? surface_->Desc.VidPnSourceId : 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tdn::Write32(table.data(), 64 + 64 * source, c.entry);
        device_->LoadFrameTableFlags(source);
        g_pacer.events.clear();
        g_pacer.delays.clear();
        policy_->CurrentGpu = 1;
        policy_->PresentOnGpu(&record_, surface_, 0, 1);
        EXPECT_EQ(g_pacer.events, c.events);
        EXPECT_EQ(g_pacer.delays, c.delays);
        // Every delay's end is waited for before the next delay is bracketed: no object holds
        // a second signal (which would stall the next signal until the cross-GPU wait limit).
        auto* p = static_cast<tdn::AfrFramePacer*>(policy_->FramePacer);
        for (const tdn::AfrPacerSync& sync : p->PacingSync) {
            if (sync.Second) {
                EXPECT_LE(sync.Second->Count, 1u);
            }
        }
    }
    device_->FrameTables.Tables[1] = nullptr;
}

// A delay the service refuses still closes its brackets: the next present's wait on it is
// owed and made, and nothing is left pending after it.
TEST_F(AfrPacerTest, ARefusedDelayStillReleasesTheNextPresent) {
    MakePacing(2);
    adapter_->Info.Flags |= kKmdPaces;
    policy_->AfrTransferMethod = tdn::kAfrTransferDvo;
    policy_->ConfigureFramePacer(0);
    auto* p = static_cast<tdn::AfrFramePacer*>(policy_->FramePacer);
    ASSERT_NE(p, nullptr);
    g_pacer.delayResult = 1;
    policy_->CurrentGpu = 0;
    policy_->PresentOnGpu(&record_, surface_, 0, 0);
    ASSERT_EQ(g_pacer.delays.size(), 1u);
    EXPECT_EQ(p->PendingWaitGpu, 0u);
    policy_->CurrentGpu = 1;
    policy_->PresentOnGpu(&record_, surface_, 0, 1);
    EXPECT_EQ(g_pacer.delays.size(), 2u);
    EXPECT_EQ(p->PendingWaitGpu, 1u);
}

// The GPUs' own timelines on simulated time, with each GPU rendering its frames at its own cost
// and the CPU running ahead until it reads a measurement: the frames of the pair come in bursts
// without the pacer; with it, each present waits for the delay the service inserted after the
// previous one, half the slower GPU's frame, and the presents come evenly.
class AfrPacerTimelineTest : public AfrPacerTest {
protected:
    void TearDown() override {
        for (unsigned g = 0; g < timelines_.size(); ++g) simgpu::SetExecutor(g, nullptr);
        timelines_.clear();
        AfrPacerTest::TearDown();
    }

    // Frames rendered in turn on GPUs 0 and 1 (each showing its own, as the display link does),
    // with the pacer or without: the time each present was reached on its GPU, in frame order.
    std::vector<uint64_t> Run(bool paced, UINT frames, const uint64_t (&cost)[2]) {
        MakePacing(2);
        // The table of the simulated driver serves the pacer here.
        deviceTable_ = adapter_->QopServices;
        auto* test = static_cast<TestDevice*>(device_);
        test->TimestampFrequencyResult = 0;
        for (UINT g = 0; g < 2; ++g) test->TimestampFrequencies[g] = simgpu::TimestampFrequency(g);
        timelines_ = simgpu::InstallSimulatedTimelines(2);
        for (UINT g = 0; g < 2; ++g) timelines_[g]->SetCost("Frame", cost[g]);
        policy_->AfrTransferMethod = tdn::kAfrTransferDvo;
        // Immediate presents: nothing but the pacer holds them (a present synchronised to the
        // vertical blank is held by the display instead).
        record_.Kind = 1;
        if (paced) {
            policy_->ConfigureFramePacer(0);
            EXPECT_NE(policy_->FramePacer, nullptr);
        }
        std::vector<size_t> shownBefore;
        for (UINT f = 0; f < frames; ++f) {
            const UINT gpu = f % 2;
            policy_->CurrentGpu = gpu;
            timelines_[gpu]->Submit("Frame", [] {});
            policy_->PresentOnGpu(&record_, surface_, 0, gpu);
            timelines_[gpu]->Submit("Shown", [] {});
            // The measurements of earlier frames are on the GPUs' timelines before the CPU reads
            // them: the run does not depend on how fast the host is.
            for (const auto& t : timelines_) {
                for (int i = 0; i < 5000 && t->Pending() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        policy_->DropTransfer(1);
        std::vector<std::vector<uint64_t>> shown(2);
        for (UINT g = 0; g < 2; ++g) {
            for (const simgpu::TimelineRecord& r : timelines_[g]->Records()) {
                if (r.what == "Shown") shown[g].push_back(r.start);
            }
        }
        std::vector<uint64_t> times;
        for (UINT f = 0; f < frames; ++f) {
            const auto& own = shown[f % 2];
            if (f / 2 < own.size()) times.push_back(own[f / 2]);
        }
        return times;
    }

    // The gaps between successive presents in time, over the last `count` presents.
    static std::vector<uint64_t> LastGaps(std::vector<uint64_t> times, size_t count) {
        std::sort(times.begin(), times.end());
        std::vector<uint64_t> gaps;
        for (size_t i = times.size() > count ? times.size() - count : 1; i < times.size(); ++i) {
            gaps.push_back(times[i] - times[i - 1]);
        }
        return gaps;
    }

    std::vector<std::shared_ptr<simgpu::TimelineExecutor>> timelines_;
};

TEST_F(AfrPacerTimelineTest, PacedPresentsComeEvenlyWhereUnpacedOnesBurst) {
    constexpr UINT kFrames = 40;
    const uint64_t cost[2] = {10000, 8000};  // microseconds a frame on GPU 0 and GPU 1

    const std::vector<uint64_t> unpaced = Run(false, kFrames, cost);
    ASSERT_EQ(unpaced.size(), kFrames);
    const std::vector<uint64_t> burst = LastGaps(unpaced, 12);
    const auto [burstLow, burstHigh] = std::minmax_element(burst.begin(), burst.end());
    TearDown();
    SetUp();

    const std::vector<uint64_t> paced = Run(true, kFrames, cost);
    ASSERT_EQ(paced.size(), kFrames);
    // The delays asked for once the rings are full: half the slower GPU's frame, in whole
    // milliseconds on the GPU that just presented.
    const std::vector<simgpu::InsertedDelay> delays = simgpu::InsertedDelays();
    ASSERT_GE(delays.size(), kFrames / 2);
    for (size_t i = delays.size() - 8; i < delays.size(); ++i) {
        EXPECT_FALSE(delays[i].fine);
        EXPECT_EQ(uint64_t(delays[i].value) * 1000u * 2u, cost[0]) << i;
        EXPECT_EQ(delays[i].end - delays[i].start, uint64_t(delays[i].value) * 1000u) << i;
    }
    const std::vector<uint64_t> even = LastGaps(paced, 12);
    const auto [evenLow, evenHigh] = std::minmax_element(even.begin(), even.end());
    // Unpaced, some presents follow each other at once or nearly so and others after a long
    // gap; paced, every gap is the inserted delay, give or take the cost of a query.
    EXPECT_GE(*burstHigh - *burstLow, cost[0] / 4);
    EXPECT_LE(*evenHigh - *evenLow, 200u);
    EXPECT_NEAR(double(*evenLow), double(cost[0]) / 2.0, 200.0);
}

}  // namespace
}  // namespace coretest
