// The AFR frame pacer, seen at the cross-GPU service: the delays it asks for from the GPUs'
// frame times (robust means, the weights of an asymmetric pair, the limits of the delay), the
// delay engines it makes and removes, the present events of a kernel-paced device, and the
// conditions and failures that leave the policy without a pacer.
#include "afr_fixture.h"

#include "base/byte_fields.h"
#include "base/heap.h"
#include "core/entry_records.h"
#include "policy/afr_pacer.h"
#include "settings/mgpu_settings.h"

#include <gtest/gtest.h>

#include <string>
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

}  // namespace
}  // namespace coretest
