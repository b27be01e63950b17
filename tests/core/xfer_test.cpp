// Cross-GPU transfers over the test flavour: staging sets and the transfer engine on 2-4
// simulated GPUs with their workers, the real cross-GPU service table, and bytes compared in
// each GPU's copy of the resources.
#include "core_fixture.h"
#include "test_resource.h"

#include "base/heap.h"
#include "core/mgpu_device_init.h"
#include "core/mgpu_policy.h"
#include "core/mgpu_sync_object.h"
#include "core/xfer_engine.h"
#include "core/xfer_request.h"
#include "core/xfer_staging.h"
#include "policy/base_policy.h"
#include "settings/mgpu_settings.h"
#include "simgpu/qop.h"
#include "simgpu/simgpu.h"
#include "simgpu/timeline.h"

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>

namespace coretest {
namespace {

using tdn::XferEngine;
using tdn::XferRequest;
using tdn::XferStagingSet;

constexpr INT kFormat = 42;  // four bytes per texel in the layer's table and the simulated driver's

// The stand-in policy with the resources' GPU mask, and a copy of its own that counts its
// calls and answers CopyResult.
class XferPolicy final : public tdn::BasePolicy {
public:
    explicit XferPolicy(tdn::MgpuDevice* device) : BasePolicy(device) {}
    void ClassifyResource(const tdn::MgpuResourceDesc* desc, tdn::ResourcePolicyRecord* r) override {
        BasePolicy::ClassifyResource(desc, r);
        if (Mask) r->GpuMask = Mask;
        r->PolicyWords[1] |= SyncWords;
    }
    UINT CopyRegionOnGpu(UINT gpu, tdn::MgpuResource*, UINT, const void*, tdn::MgpuResource*, UINT,
                         const void*) override {
        ++Copies[gpu];
        return CopyResult;
    }
    // The foreign-GPU-0 staging surfaces: Surfaces of them made by MakeSurface, then SurfaceResult.
    UINT CreateStagingSurface(UINT format, UINT width, UINT height, UINT dimension, UINT depth, UINT gpu0Source,
                              tdn::StagingSurface* out) override {
        Asked = {format, width, height, dimension, depth, gpu0Source};
        if (Surfaces > 0) out->Resource = MakeSurface(width, height);
        if (Surfaces > 1) out->MappedResource = MakeSurface(width, height);
        return SurfaceResult;
    }
    UINT IsAfrControlEnabled() override { return 1; }
    UINT UsesResourceSemaphores() override { return Counting; }
    std::function<tdn::MgpuResource*(UINT, UINT)> MakeSurface;
    UINT Surfaces = 2;
    UINT SurfaceResult = 0;
    std::vector<UINT> Asked;
    UINT Counting = 0;
    UINT Mask = 0;
    UINT SyncWords = 0;  // SyncFlags bits every resource is given
    UINT CopyResult = 1;
    std::map<UINT, UINT> Copies;
};

class XferTest : public CoreFixture {
protected:
    void SetUp() override { tdn::RegisterBasePolicy(); }
    void TearDown() override {
        for (TestResource* r : resources_) r->Destroy(device_);
        resources_.clear();
        TearDownInitialisedDevice();
        simgpu::ClearFailures();
        CoreFixture::TearDown();
    }

    // A device of `gpus` GPUs, one worker each unless told, with the settings words given.
    void Make(UINT gpus, std::map<UINT, UINT> words = {}, UINT workers = 0xFFFFFFFFu) {
        DeviceOptions o;
        o.gpus = gpus;
        o.workers = workers == 0xFFFFFFFFu ? gpus : workers;
        o.qop = false;
        Build(o);
        ASSERT_TRUE(InitialiseDevice(words, tdn::kModeAfr)) << Error;
        tdn::MgpuPolicy::Destroy(device_->Policy);
        policy_ = new XferPolicy(device_);
        policy_->Init();
        device_->Policy = policy_;
        ASSERT_NE(device_->XferEngine, nullptr);
    }

    // A transfer to GPU 1 (its ring's sets mapped on both GPUs) and a staging object mapped on
    // both GPUs: the ring.
    tdn::StagingRing* StagingWithSyncOnBothGpus() {
        TestResource* r = Texture(64, 64);
        XferRequest q = Request(r, r, 0, 0x2);
        tdn::StagingRing* ring = nullptr;
        EXPECT_EQ(Transfer(&q, &ring), 0u);
        device_->CreateStagingSyncObject(1, 3);
        tdn::MgpuSyncObject* staging = device_->StagingSyncObjects[1][3];
        EXPECT_NE(staging, nullptr);
        for (UINT g = 0; staging && g < 2; ++g) tdn::MgpuSyncObject::MapOnGpu(staging, g);
        EXPECT_TRUE(staging && (staging->QopMapped & 0x2u));
        return ring;
    }

    // A 2-D texture of kFormat on every GPU, each copy filled with its own pattern.
    TestResource* Texture(UINT width, UINT height, UINT xferType = 0) {
        tdn::MgpuResourceDesc desc = coretest::Describe(3, kFormat, width, height);
        desc.XferType = xferType;
        TestResource* r = TestResource::Make(desc);
        EXPECT_NE(r, nullptr);
        EXPECT_EQ(r->Init(device_, &desc, nullptr), 0u);
        // Own handles on every GPU (the simulated service maps only its shared surfaces across
        // GPUs, so the cross mappings stay incomplete).
        r->EnsureGpuInstances(device_);
        for (UINT g = 0; g < device_->GpuCount(); ++g) EXPECT_NE(r->GetQopHandle(0, g, g), nullptr) << g;
        resources_.push_back(r);
        for (UINT g = 0; g < device_->GpuCount(); ++g) {
            std::vector<BYTE> bytes(size_t(width) * height * 4);
            for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = BYTE((i * 7 + i / 4093 + g * 101) & 0xFF);
            EXPECT_TRUE(device_->WriteCopy(Handle(r, g), bytes));
        }
        return r;
    }
    static UINT64 Handle(const TestResource* r, UINT g) { return r->CurrentAllocation->VendorHandles[g]; }
    std::vector<BYTE> Bytes(const TestResource* r, UINT g) const { return device_->CopyBytes(Handle(r, g)); }

    XferRequest Request(TestResource* source, TestResource* destination, UINT sourceGpu, UINT destinations,
                        const tdn::XferRegion* region = nullptr, UINT flags = 0) {
        XferRequest q = {};
        q.Source = source;
        q.Destination = destination;
        q.SourceGpu = sourceGpu;
        q.DestinationGpus = destinations;
        q.Flags = flags;
        q.Region = region;
        return q;
    }
    // A one-sided request of r from GPU 0 to GPU 1 through the first set of its ring (no set:
    // no ring).
    XferRequest OneSidedThroughFirstSet(TestResource* r) {
        XferRequest q = Request(r, r, 0, 0x2, nullptr, tdn::kXferOneSided);
        tdn::StagingRing* ring = XferEngine::GetStagingRing(device_->XferEngine, &q);
        q.Set = ring ? ring->Sets[0] : nullptr;
        return q;
    }
    // The request's ring and the staged transfer of subresource 0; the workers run dry.
    UINT Transfer(XferRequest* q, tdn::StagingRing** ringOut = nullptr) {
        XferEngine* e = device_->XferEngine;
        tdn::StagingRing* ring = XferEngine::GetStagingRing(e, q);
        EXPECT_NE(ring, nullptr);
        if (!ring) return 1;
        if (ringOut) *ringOut = ring;
        UINT r = XferEngine::TransferStaged(e, q, 0, 0, ring);
        tdn::GpuMtFlushAll(&device_->GpuMt);
        device_->Qop->Drain();
        return r;
    }

    // The texels of a rectangle of a width-wide 4-byte image, row by row.
    static std::vector<BYTE> Rect(const std::vector<BYTE>& image, UINT width, UINT l, UINT t, UINT r, UINT b) {
        std::vector<BYTE> out;
        for (UINT y = t; y < b; ++y) {
            auto row = image.begin() + (size_t(y) * width + l) * 4;
            out.insert(out.end(), row, row + size_t(r - l) * 4);
        }
        return out;
    }

    // The slot-level log of the transfers, per GPU in order: "wait", "copy", "signal".
    static std::vector<std::string> Steps(unsigned gpu) {
        std::vector<std::string> out;
        for (const simgpu::Call& c : simgpu::Log(gpu)) {
            if (c.function == "QopSyncWait") out.push_back("wait");
            if (c.function == "QopSyncSignal") out.push_back("signal");
            if (c.function == "QopTransfer") out.push_back("copy");
        }
        return out;
    }

    XferPolicy* policy_ = nullptr;
    std::vector<TestResource*> resources_;
};

// ---------------------------------------------------------------------------------------------
// The transfer engine

TEST_F(XferTest, ARegionMovesInBudgetTilesThroughConsecutiveSetsIntoEveryDestination) {
    Make(3, {{tdn::MgpuSettings::XferStagingBudget, 0x100000}});
    TestResource* r = Texture(1000, 600);
    std::vector<BYTE> source = Bytes(r, 0);
    ASSERT_NE(Bytes(r, 1), source);
    simgpu::ClearLog();
    XferRequest q = Request(r, r, 0, 0x6);
    tdn::StagingRing* ring = nullptr;
    ASSERT_EQ(Transfer(&q, &ring), 0u);
    EXPECT_EQ(Bytes(r, 1), source);
    EXPECT_EQ(Bytes(r, 2), source);
    // 512 x 512 tiles: 2 x 2 of them, one per set, the ring moved on by four.
    EXPECT_EQ(ring->Sets[0]->TileWidth, 512u);
    EXPECT_EQ(ring->Current, 4u);
    for (UINT i = 0; i < 4; ++i) EXPECT_EQ(ring->Sets[i]->PendingReaders, 0x6u) << i;
    EXPECT_EQ(ring->Sets[4]->PendingReaders, 0u);
    // Per tile: the source copies in and signals both destinations; each destination waits,
    // copies out and signals that it has read. No set was used before: no writer waits.
    std::vector<std::string> source4, reader4;
    for (int t = 0; t < 4; ++t) {
        source4.insert(source4.end(), {"copy", "signal", "signal"});
        reader4.insert(reader4.end(), {"wait", "copy", "signal"});
    }
    EXPECT_EQ(Steps(0), source4);
    EXPECT_EQ(Steps(1), reader4);
    EXPECT_EQ(Steps(2), reader4);
    // The copies ran on the GPUs' workers, not on the calling thread.
    for (const simgpu::Call& c : simgpu::Log()) {
        if (c.function == "QopTransfer") {
            EXPECT_NE(c.thread, GetCurrentThreadId());
        }
    }
}

TEST_F(XferTest, ARingOfEightSetsReusesSetZeroAfterTheReadersOfItsFirstTile) {
    // 4096-byte tiles of 32 x 32 texels: nine of them side by side.
    Make(2, {{tdn::MgpuSettings::XferStagingBudget, 4096}});
    TestResource* r = Texture(9 * 32, 32);
    std::vector<BYTE> source = Bytes(r, 0);
    simgpu::ClearLog();
    XferRequest q = Request(r, r, 0, 0x2);
    tdn::StagingRing* ring = nullptr;
    ASSERT_EQ(Transfer(&q, &ring), 0u);
    EXPECT_EQ(ring->Count, 8u);
    EXPECT_EQ(ring->Current, 1u);
    EXPECT_EQ(Bytes(r, 1), source);
    // Only the ninth tile found readers on its set: GPU 0 waited once, before its ninth copy.
    std::vector<std::string> steps = Steps(0);
    std::vector<std::string> expected;
    for (int t = 0; t < 8; ++t) expected.insert(expected.end(), {"copy", "signal"});
    expected.insert(expected.end(), {"wait", "copy", "signal"});
    EXPECT_EQ(steps, expected);
}

TEST_F(XferTest, RegionsKeepTheirHeightAndNeverWritePastTheDestination) {
    Make(2, {{tdn::MgpuSettings::XferStagingBudget, 4096}});
    TestResource* big = Texture(100, 100);
    TestResource* small = Texture(40, 30);
    struct Case {
        const char* name;
        TestResource* destination;
        RECT source;
        RECT destinationRect;
        bool hasDestinationRect;
    };
    const Case cases[] = {
        {"a destination top below the source's", big, {0, 10, 100, 70}, {0, 40, 100, 100}, true},
        {"a destination smaller than the source", small, {0, 0, 100, 100}, {}, false},
        {"a destination rectangle beyond the destination", small, {0, 0, 64, 64}, {8, 4, 72, 68}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<BYTE> source = Bytes(big, 0);
        std::vector<BYTE> before = Bytes(c.destination, 1);
        tdn::XferRegion region = {0, 0, &c.source, c.hasDestinationRect ? &c.destinationRect : nullptr, 1};
        XferRequest q = Request(big, c.destination, 0, 0x2, &region);
        ASSERT_EQ(Transfer(&q), 0u);
        UINT dw = c.destination->Desc.Width, dh = c.destination->Desc.Height;
        LONG dl = c.hasDestinationRect ? c.destinationRect.left : c.source.left;
        LONG dt = c.hasDestinationRect ? c.destinationRect.top : c.source.top;
        UINT w = std::min<UINT>(c.source.right - c.source.left, dw - dl);
        UINT h = std::min<UINT>(c.source.bottom - c.source.top, dh - dt);
        // Inside the destination: the source's texels; everything else as it was.
        std::vector<BYTE> expected = before;
        for (UINT y = 0; y < h; ++y) {
            for (UINT x = 0; x < w; ++x) {
                size_t from = (size_t(c.source.top + y) * 100 + c.source.left + x) * 4;
                size_t to = (size_t(dt + y) * dw + dl + x) * 4;
                std::copy_n(source.begin() + from, 4, expected.begin() + to);
            }
        }
        EXPECT_EQ(Bytes(c.destination, 1), expected);
    }
}

TEST_F(XferTest, AOneSidedRequestLeavesTheDestinationsAndHandsBackTheSet) {
    Make(2);
    TestResource* r = Texture(64, 64);
    std::vector<BYTE> before = Bytes(r, 1);
    XferRequest q = Request(r, r, 0, 0x2, nullptr, tdn::kXferOneSided);
    ASSERT_EQ(Transfer(&q), 0u);
    EXPECT_EQ(Bytes(r, 1), before);
    ASSERT_NE(q.Set, nullptr);
    // The tile waits in the set's surface.
    std::vector<uint8_t> staged = simgpu::SharedResourceBytes(q.Set->Mappings[0]->Handle);
    std::vector<BYTE> source = Bytes(r, 0);
    ASSERT_GE(staged.size(), source.size());
    EXPECT_TRUE(std::equal(source.begin(), source.end(), staged.begin()));
}

TEST_F(XferTest, SettingsWord56MakesEveryTileANoOpWithNothingStamped) {
    Make(2, {{tdn::MgpuSettings::XferTileWord56, 1}});
    TestResource* r = Texture(64, 64);
    std::vector<BYTE> before = Bytes(r, 1);
    simgpu::ClearLog();
    XferRequest q = Request(r, r, 0, 0x2);
    tdn::StagingRing* ring = nullptr;
    ASSERT_EQ(Transfer(&q, &ring), 0u);
    EXPECT_EQ(simgpu::CallCount("QopTransfer"), 0u);
    EXPECT_EQ(Bytes(r, 1), before);
    EXPECT_EQ(ring->Sets[0]->LastBatch[0], 0);
    EXPECT_EQ(ring->Sets[0]->LastBatch[1], 0);
    EXPECT_EQ(r->CurrentAllocation->LastUseBatch[1], 0);
}

TEST_F(XferTest, AFailedCopyOutFailsTheTransferButEveryDestinationIsStillServed) {
    // No workers: each copy runs at once and its result reaches the engine.
    Make(3, {}, 0);
    TestResource* r = Texture(64, 64);
    std::vector<BYTE> source = Bytes(r, 0);
    std::vector<BYTE> before1 = Bytes(r, 1);
    simgpu::FailCall("QopTransfer", 0, 1, 1);
    XferRequest q = Request(r, r, 0, 0x6);
    EXPECT_NE(Transfer(&q), 0u);
    EXPECT_EQ(Bytes(r, 1), before1);
    EXPECT_EQ(Bytes(r, 2), source);
    // The failed destination asked the policy's own copy, which failed too.
    EXPECT_EQ(policy_->Copies[1], 1u);
    EXPECT_EQ(policy_->Copies[2], 0u);
}

TEST_F(XferTest, AFailedCopyIntoStagingFallsBackToThePolicysCopy) {
    Make(2, {}, 0);
    TestResource* r = Texture(64, 64);
    simgpu::FailCall("QopTransfer", 0, 1, 0);
    policy_->CopyResult = 0;
    XferRequest q = Request(r, r, 0, 0x2);
    EXPECT_EQ(Transfer(&q), 0u);
    EXPECT_EQ(policy_->Copies[0], 1u);
    // Without the fallback the tile fails and the source marks itself the set's only reader.
    policy_->CopyResult = 1;
    simgpu::FailCall("QopTransfer", 0, 1, 0);
    tdn::StagingRing* ring = nullptr;
    EXPECT_NE(Transfer(&q, &ring), 0u);
    EXPECT_EQ(ring->Sets[(ring->Current + ring->Count - 1) % ring->Count]->PendingReaders, 0x1u);
}

TEST_F(XferTest, RingSizesAndBudgetsOfZeroStillMoveTheRegion) {
    Make(2, {{tdn::MgpuSettings::XferTiledRingSize, 0},
             {tdn::MgpuSettings::XferDirectRingSize, 0},
             {tdn::MgpuSettings::XferStagingBudget, 0}});
    TestResource* r = Texture(64, 64);
    XferRequest q = Request(r, r, 0, 0x2);
    tdn::StagingRing* ring = nullptr;
    ASSERT_EQ(Transfer(&q, &ring), 0u);
    EXPECT_EQ(ring->Count, 1u);
    EXPECT_EQ(Bytes(r, 1), Bytes(r, 0));
}

TEST_F(XferTest, TheRingOfAKindIsFoundAgainAndASecondKindGetsItsOwn) {
    Make(2);
    TestResource* r = Texture(64, 64);
    XferRequest q = Request(r, r, 0, 0x2);
    tdn::StagingRing* a = XferEngine::GetStagingRing(device_->XferEngine, &q);
    EXPECT_EQ(XferEngine::GetStagingRing(device_->XferEngine, &q), a);
    XferRequest oneSided = Request(r, r, 0, 0x2, nullptr, tdn::kXferOneSided);
    tdn::StagingRing* b = XferEngine::GetStagingRing(device_->XferEngine, &oneSided);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(b, a);
    // A one-sided request takes a ring of the resource's size.
    EXPECT_EQ(b->Sets[0]->TileWidth, 64u);
    EXPECT_EQ(b->Count, 2u);
}

TEST_F(XferTest, TheSplitFormMovesATileIntoStagingNowAndOutOfItLater) {
    Make(2);
    TestResource* r = Texture(64, 64);
    std::vector<BYTE> before = Bytes(r, 1);
    XferRequest q = OneSidedThroughFirstSet(r);
    ASSERT_NE(q.Set, nullptr);
    ASSERT_EQ(XferEngine::TransferOneStep(device_->XferEngine, &q, 0), 0u);
    device_->Qop->Drain();
    EXPECT_EQ(Bytes(r, 1), before);
    ASSERT_EQ(XferEngine::TransferTwoStep(device_->XferEngine, &q, 0, 0), 0u);
    device_->Qop->Drain();
    EXPECT_EQ(Bytes(r, 1), Bytes(r, 0));
    EXPECT_NE(q.Set->LastBatch[1], 0);
}

// ---------------------------------------------------------------------------------------------
// Staging sets

tdn::XferStagingDesc SetDesc(UINT activeGpus, UINT syncCount) {
    tdn::XferStagingDesc d = {};
    d.WidthTexels = d.WidthBlocks = 16;
    d.HeightTexels = d.HeightBlocks = 16;
    d.Dimension = 2;
    d.Depth = 1;
    d.Format = kFormat;
    d.SyncCount = syncCount;
    d.ActiveGpus = activeGpus;
    d.DepthOverride = 1;
    return d;
}

TEST_F(XferTest, ASetMapsItsSurfaceOnFirstUseOfAGpu) {
    Make(3);
    tdn::XferStagingDesc d = SetDesc(0x1, 2);
    XferStagingSet* set = XferStagingSet::Create(device_, &d);
    ASSERT_NE(set, nullptr);
    EXPECT_NE(set->Mappings[0], nullptr);
    EXPECT_EQ(set->Mappings[1], nullptr);
    EXPECT_EQ(set->Mappings[2], nullptr);
    EXPECT_EQ(set->MappedGpus, 0x1u);
    unsigned maps = DriverCalls("QopMapShared", 2);
    tdn::QopHandleRecord* m = XferStagingSet::GetGpuMapping(set, 2);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Gpu, 2u);
    EXPECT_EQ(set->MappedGpus, 0x5u);
    EXPECT_EQ(DriverCalls("QopMapShared", 2), maps + 1);
    EXPECT_EQ(XferStagingSet::GetGpuMapping(set, 2), m);
    EXPECT_EQ(DriverCalls("QopMapShared", 2), maps + 1);
    unsigned live = simgpu::LiveSharedResources();
    XferStagingSet::Destroy(set);
    EXPECT_EQ(simgpu::LiveSharedResources(), live - 2);
}

TEST_F(XferTest, ASetWithoutSynchronisationObjectsOrdersNothing) {
    Make(2);
    tdn::XferStagingDesc d = SetDesc(0x3, 0);
    XferStagingSet* set = XferStagingSet::Create(device_, &d);
    ASSERT_NE(set, nullptr);
    simgpu::ClearLog();
    EXPECT_EQ(XferStagingSet::Wait(set, 0, 0x3, 1, 0), 0u);
    EXPECT_EQ(XferStagingSet::Signal(set, 1, 0x3, 0, 0), 0u);
    device_->Qop->Drain();
    EXPECT_EQ(simgpu::CallCount("QopSyncWait") + simgpu::CallCount("QopSyncSignal"), 0u);
    XferStagingSet::Destroy(set);
}

TEST_F(XferTest, AgeingWaitsForTheReadersBatchesAndOnlyAfterALayoutQuery) {
    Make(2);
    tdn::XferStagingDesc d = SetDesc(0x3, 2);
    XferStagingSet* set = XferStagingSet::Create(device_, &d);
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(set->LayoutPending, 1u);
    XferStagingSet::Age(set, 0);
    device_->Qop->Drain();
    EXPECT_EQ(DriverCalls("QopSlot33"), 0u);
    UINT pitch = 0;
    UINT64 size = 0;
    XferStagingSet::QueryLayout(set, &pitch, &size);
    EXPECT_EQ(pitch, 16u * 4);
    EXPECT_EQ(size, 16u * 16 * 4);
    // GPU 1 used the set in its current batch: ageing waits until that batch has run.
    set->LastBatch[1] = tdn::GpuMtCurrentBatchId(&device_->GpuMt, 1);
    tdn::GpuMtFlushBatch(&device_->GpuMt, 1);
    XferStagingSet::Age(set, 0);
    EXPECT_TRUE(tdn::GpuMtIsBatchDone(&device_->GpuMt, 1, set->LastBatch[1]));
    device_->Qop->Drain();
    EXPECT_EQ(DriverCalls("QopSlot33", 0), 1u);
    EXPECT_EQ(set->LayoutPending, 1u);
    XferStagingSet::Destroy(set);
}

TEST_F(XferTest, ReleasingGpuZeroKeepsTheSurfaceAndUnmapsOnlyTheObjects) {
    Make(2);
    TestResource* r = Texture(64, 64);
    XferRequest q = Request(r, r, 0, 0x2);
    tdn::StagingRing* ring = nullptr;
    ASSERT_EQ(Transfer(&q, &ring), 0u);
    XferStagingSet* set = ring->Sets[0];
    tdn::MgpuSyncObject* own = set->SyncObjects[0][0];
    ASSERT_NE(own, nullptr);
    ASSERT_TRUE(own->QopMapped & 0x1u);
    XferStagingSet::ReleaseGpus(set, 0x1);
    EXPECT_NE(set->Mappings[0], nullptr);
    EXPECT_NE(set->Mappings[1], nullptr);
    EXPECT_FALSE(own->QopMapped & 0x1u);
    EXPECT_EQ(set->MappedGpus, 0x2u);
    // The engine's release walks every ring: each set lets GPU 1 go.
    XferEngine::ReleaseGpus(device_->XferEngine, 0x2);
    for (UINT i = 0; i < ring->Count; ++i) {
        EXPECT_EQ(ring->Sets[i]->Mappings[1], nullptr) << i;
        EXPECT_EQ(ring->Sets[i]->MappedGpus & 0x2u, 0u) << i;
    }
}

TEST_F(XferTest, ClosingAGpuLetsItGoFromEveryStagingSetAndSyncObject) {
    Make(2);
    tdn::StagingRing* ring = StagingWithSyncOnBothGpus();
    tdn::MgpuSyncObject* staging = device_->StagingSyncObjects[1][3];
    device_->ReleaseGpus(0x2);
    EXPECT_EQ(device_->ActiveGpuMask & 0x2u, 0u);
    EXPECT_EQ(device_->GpuDeviceHandles[1], 0u);
    for (UINT i = 0; i < ring->Count; ++i) EXPECT_EQ(ring->Sets[i]->MappedGpus & 0x2u, 0u) << i;
    EXPECT_EQ(staging->QopMapped & 0x2u, 0u);
    EXPECT_EQ(device_->StagingSyncObjects[1][3], staging);
}

TEST_F(XferTest, ClosingEveryGpuButGpu0OfAOneGpuAdapterMaskEndsTheStaging) {
    Make(2);
    StagingWithSyncOnBothGpus();
    adapter_->GpuMask = 1;
    device_->ReleaseGpus(0x2);
    EXPECT_EQ(device_->GpuDeviceHandles[1], 0u);
    EXPECT_EQ(device_->XferEngine->StagingRings->Count, 0u);
    EXPECT_EQ(device_->StagingSyncObjects[1][3], nullptr);
}


// On a system whose GPU 0 is foreign the policy makes the staging surfaces: GPU 0 sees the first
// through a wrapped handle, the other GPUs the second (the first when there is only one), and
// four objects order them, GPU 0's reader slot a CPU notification for a Direct3D 9 device
// unless the policy copies on GPU 0.
TEST_F(XferTest, OnAForeignGpu0SystemASetWrapsThePolicysSurfacesWithFourObjects) {
    Make(3);
    adapter_->Config.Flags |= tdn::kMgpuConfigGpu0Foreign;
    std::vector<TestResource*> made;
    policy_->MakeSurface = [&](UINT w, UINT h) -> tdn::MgpuResource* {
        tdn::MgpuResourceDesc desc = coretest::Describe(3, kFormat, w, h);
        TestResource* r = TestResource::Make(desc);
        if (!r || r->Init(device_, &desc, nullptr) != 0) return nullptr;
        r->EnsureGpuInstances(device_);
        made.push_back(r);
        return r;
    };
    struct Case {
        const char* name;
        UINT surfaces, result, policyFlags, api;
        bool made;
        UINT gpu0ReaderType;
    };
    const Case cases[] = {
        {"two surfaces, Direct3D 10/11 device", 2, 0, 0, 0, true, tdn::kSyncMutex},
        {"Direct3D 9 device", 2, 0, 0, tdn::kAdapterApi9, true, tdn::kSyncCpuNotification},
        {"Direct3D 9 device, the policy copies on GPU 0", 2, 0, tdn::kPolicyFlagGpu0Copies, tdn::kAdapterApi9, true,
         tdn::kSyncMutex},
        {"one surface for every GPU", 1, 0, 0, 0, true, tdn::kSyncMutex},
        {"the policy fails", 2, 1, 0, 0, false, 0},
        {"the policy makes no surface", 0, 0, 0, 0, false, 0},
    };
    const size_t live = device_->LiveCopies();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        made.clear();
        policy_->Surfaces = c.surfaces;
        policy_->SurfaceResult = c.result;
        policy_->Flags = c.policyFlags;
        device_->ApiKind = c.api;
        tdn::XferStagingDesc d = SetDesc(0x3, 2);
        d.Gpu0Source = 1;
        XferStagingSet* set = XferStagingSet::Create(device_, &d);
        EXPECT_EQ(policy_->Asked, (std::vector<UINT>{UINT(kFormat), 16, 16, 2, 1, 1}));
        if (!c.made) {
            EXPECT_EQ(set, nullptr);
            EXPECT_EQ(device_->LiveCopies(), live);
            continue;
        }
        ASSERT_NE(set, nullptr);
        TestResource* first = made[0];
        TestResource* second = made.size() > 1 ? made[1] : made[0];
        ASSERT_NE(set->Mappings[0], nullptr);
        ASSERT_NE(set->Mappings[1], nullptr);
        EXPECT_EQ(set->Mappings[0]->Handle, Handle(first, 0));
        EXPECT_EQ(set->Mappings[1]->Handle, Handle(second, 1));
        // GPU 2 is not active: its mapping comes on first use, of the second surface.
        EXPECT_EQ(set->Mappings[2], nullptr);
        tdn::QopHandleRecord* m = XferStagingSet::GetGpuMapping(set, 2);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->Handle, Handle(second, 2));
        EXPECT_EQ(set->MappedGpus, 0x7u);
        // GPU 0's and GPU 1's slots 0 and 1, whatever the set's count; nothing else.
        for (UINT g = 0; g < 4; ++g) {
            for (UINT slot = 0; slot < 4; ++slot) {
                tdn::MgpuSyncObject* o = set->SyncObjects[g][slot];
                if (g > 1 || slot > 1) {
                    EXPECT_EQ(o, nullptr) << g << "/" << slot;
                    continue;
                }
                ASSERT_NE(o, nullptr) << g << "/" << slot;
                EXPECT_EQ(o->Type, g == 0 && slot == 1 ? c.gpu0ReaderType : UINT(tdn::kSyncMutex)) << g << "/" << slot;
            }
        }
        // The set gives the policy's surfaces back with it.
        XferStagingSet::Destroy(set);
        EXPECT_EQ(device_->LiveCopies(), live);
    }
    device_->ApiKind = 0;
    adapter_->Config.Flags &= ~tdn::kMgpuConfigGpu0Foreign;
}

// A set that goes while copies through it are still queued on the workers lets them run first.
TEST_F(XferTest, DestroyingASetRunsTheCopiesQueuedThroughItFirst) {
    Make(2);
    TestResource* r = Texture(16, 16);
    tdn::XferStagingDesc d = SetDesc(0x3, 2);
    XferStagingSet* set = XferStagingSet::Create(device_, &d);
    ASSERT_NE(set, nullptr);
    XferRequest q = Request(r, r, 0, 0x2, nullptr, tdn::kXferOneSided);
    q.Set = set;
    simgpu::ClearLog();
    ASSERT_EQ(XferEngine::TransferOneStep(device_->XferEngine, &q, 0), 0u);
    ASSERT_EQ(XferEngine::TransferTwoStep(device_->XferEngine, &q, 0, 0), 0u);
    ASSERT_EQ(DriverCalls("QopTransfer"), 0u) << "the copies ran before the set went";
    XferStagingSet::Destroy(set);
    EXPECT_EQ(Bytes(r, 1), Bytes(r, 0));
    uint64_t lastCopy = 0, destroyed = 0;
    for (const simgpu::Call& c : simgpu::Log()) {
        if (c.function == "QopTransfer") lastCopy = c.seq;
        if (c.function == "QopDestroyShared" && !destroyed) destroyed = c.seq;
    }
    EXPECT_EQ(DriverCalls("QopTransfer"), 2u);
    EXPECT_LT(lastCopy, destroyed);
}

// With a kernel-mode interface of 0x2000 or later every copy through a set carries the set's
// layout to the driver, which addresses the surface's rows by it; a layout the surface cannot
// hold is refused and fails the transfer.
TEST_F(XferTest, CopiesThroughASetCarryItsLayoutToTheDriver) {
    Make(2, {}, 0);  // every copy at once, so that its result comes back
    tdn::AdapterInfo* info = adapter_->GetAdapterInfo();
    info->Flags |= tdn::kInfoFlagInterfaceVersion;
    info->KmdInterfaceVersion = 0x2000;
    struct Case {
        const char* name;
        UINT64 extraSize;  // added to the layout the driver reported
        bool moved;
    };
    const Case cases[] = {
        {"the layout as reported", 0, true},
        {"a layout larger than the surface", 4096, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestResource* r = Texture(64, 32);
        std::vector<BYTE> before = Bytes(r, 1);
        XferRequest q = OneSidedThroughFirstSet(r);
        ASSERT_NE(q.Set, nullptr);
        UINT pitch = 0;
        UINT64 size = 0;
        XferStagingSet::QueryLayout(q.Set, &pitch, &size);
        ASSERT_EQ(pitch, 64u * 4);
        q.Set->LayoutSize += c.extraSize;
        simgpu::ClearLog();
        UINT one = XferEngine::TransferOneStep(device_->XferEngine, &q, 0);
        device_->Qop->Drain();
        UINT two = XferEngine::TransferTwoStep(device_->XferEngine, &q, 0, 0);
        device_->Qop->Drain();
        q.Set->LayoutSize -= c.extraSize;
        EXPECT_EQ(one == 0 && two == 0, c.moved);
        EXPECT_EQ(Bytes(r, 1) == Bytes(r, 0), c.moved);
        if (!c.moved) {
            EXPECT_EQ(Bytes(r, 1), before);
        }
        unsigned copies = 0;
        for (const simgpu::Call& call : simgpu::Log()) {
            if (call.function != "QopTransfer") continue;
            ++copies;
            EXPECT_EQ(call.Arg("pitch"), pitch);
            EXPECT_EQ(call.Arg("size"), size + c.extraSize);
        }
        EXPECT_EQ(copies, 2u);
    }
}

// A copy's cost lands on the timeline of the GPU whose driver was asked for it: GPU 0 for the
// copy into staging, each destination for its copy out; none while the cost is off.
TEST_F(XferTest, ACopysCostIsSpentOnTheTimelineOfTheGpuThatCopies) {
    Make(3);
    auto timelines = simgpu::InstallTimelines(3, nullptr);
    TestResource* r = Texture(64, 32);
    for (uint64_t cost : {0u, 1u}) {
        SCOPED_TRACE(cost);
        for (UINT g = 0; g < 3; ++g) simgpu::SetTransferCost(g, cost);
        std::vector<size_t> before;
        for (const auto& t : timelines) before.push_back(t->Records().size());
        simgpu::ClearLog();
        XferRequest q = Request(r, r, 0, 0x6);
        ASSERT_EQ(Transfer(&q), 0u);
        EXPECT_EQ(Bytes(r, 2), Bytes(r, 0));
        for (UINT g = 0; g < 3; ++g) {
            unsigned costed = 0;
            auto records = timelines[g]->Records();
            for (size_t i = before[g]; i < records.size(); ++i) costed += records[i].what == "QopTransferCost";
            EXPECT_EQ(costed, cost ? DriverCalls("QopTransfer", int(g)) : 0u) << g;
            EXPECT_GE(DriverCalls("QopTransfer", int(g)), 1u) << g;
        }
    }
    simgpu::ResetQop();
}

// ---------------------------------------------------------------------------------------------
// Transfer requests

class TransferRequestTest : public XferTest {
protected:
    // Every GPU reaches every other directly.
    void Peers() {
        tdn::AdapterInfo* info = adapter_->GetAdapterInfo();
        info->Flags |= 1u;
        for (UINT g = 0; g < 4; ++g) info->GpuByte[g] = 0xF;
    }
    static tdn::TransferRecord Record(tdn::MgpuResource* destination, UINT source, UINT destinations, UINT flags = 0) {
        tdn::TransferRecord t = {};
        t.Flags = flags;
        t.SourceGpu = source;
        t.Destination = destination;
        t.DestinationGpus = destinations;
        return t;
    }
    UINT Run(TestResource* r, tdn::TransferRecord* t) {
        UINT result = r->Transfer(device_, t);
        tdn::GpuMtFlushAll(&device_->GpuMt);
        device_->Qop->Drain();
        return result;
    }
};

TEST_F(TransferRequestTest, AWholeDirectTransferMakesTheDestinationValidBesideTheOldMask) {
    Make(2);
    Peers();
    TestResource* r = Texture(64, 32);
    r->GpuValidMask = 0x2;
    tdn::TransferRecord t = Record(r, 1, 0x1);
    ASSERT_EQ(Run(r, &t), 0u);
    EXPECT_TRUE(t.Flags & tdn::kTransferDirect);
    EXPECT_EQ(Bytes(r, 0), Bytes(r, 1));
    EXPECT_EQ(r->GpuValidMask, 0x3u);
    EXPECT_EQ(r->TransferCount, 1u);
    // The copy ran on the source GPU's driver and the destination's allocation remembers it.
    EXPECT_GE(DriverCalls("QopTransfer", 1), 1u);
    EXPECT_EQ(r->CurrentAllocation->LastTransferFrame, device_->FrameCounter);
}

// The direct path's order on each destination: the source waits for the destination, the
// copy engine and the main context wait for each other, the copy, then the destination waits
// for the source and the main context for the copy engine once more.
TEST_F(TransferRequestTest, TheDirectPathSynchronisesAroundTheCopyInItsOrder) {
    Make(2);
    Peers();
    TestResource* r = Texture(64, 32);
    r->GpuValidMask = 0x2;
    const UINT order = tdn::kTransferSourceWaitsForDestination | tdn::kTransferCopyEngineWaitsForMain |
                       tdn::kTransferMainWaitsForCopyEngine | tdn::kTransferWaitResourceSync |
                       tdn::kTransferDestinationWaitsForSource | tdn::kTransferMainWaitsAfter |
                       tdn::kTransferSignalResourceSync;
    tdn::TransferRecord t = Record(r, 1, 0x1, order);
    simgpu::ClearLog();
    ASSERT_EQ(Run(r, &t), 0u);
    EXPECT_EQ(Bytes(r, 0), Bytes(r, 1));
    // Per GPU (each runs on its own worker): (step, context value; the resource's own signal
    // carries flag 1, counted as 10; a copy names its destination GPU).
    using Step = std::pair<std::string, uint64_t>;
    std::vector<Step> seen[2];
    for (const simgpu::Call& c : simgpu::Log()) {
        if (c.gpu > 1) continue;
        const uint64_t value = c.Arg("value") + 10 * c.Arg("flags");
        if (c.function == "QopSyncWait") seen[c.gpu].emplace_back("wait", value);
        if (c.function == "QopSyncSignal") seen[c.gpu].emplace_back("signal", value);
        if (c.function == "QopTransfer") seen[c.gpu].emplace_back("copy", c.Arg("dstGpu"));
    }
    // The destination lets the source go first and waits for the copy afterwards.
    EXPECT_EQ(seen[0], (std::vector<Step>{{"signal", 0}, {"wait", 0}}));
    const std::vector<Step> source = {
        {"wait", 0},                   // until the destination is done with it
        {"signal", 0}, {"wait", 1},    // the copy engine waits for the main context
        {"signal", 1}, {"wait", 0},    // the main context waits for the copy engine
        {"copy", 0},                   // into GPU 0
        {"signal", 0},                 // the destination may read
        {"signal", 1}, {"wait", 0},    // the main context waits for the copy engine again
        {"signal", 10},                // the resource's own signal
    };
    EXPECT_EQ(seen[1], source);
}

TEST_F(TransferRequestTest, APartialBoxCountsButLeavesTheValidMask) {
    Make(2);
    Peers();
    TestResource* r = Texture(64, 32);
    r->GpuValidMask = 0x2;
    const UINT box[4] = {8, 0, 64, 32};
    tdn::TransferRegion region = {0, 0, box, nullptr, 1};
    tdn::TransferRecord t = Record(r, 1, 0x1);
    t.Region = &region;
    std::vector<BYTE> source = Bytes(r, 1), before = Bytes(r, 0);
    ASSERT_EQ(Run(r, &t), 0u);
    EXPECT_EQ(r->GpuValidMask, 0x2u);
    EXPECT_EQ(r->TransferCount, 1u);
    std::vector<BYTE> expected = before;
    for (UINT y = 0; y < 32; ++y) std::copy_n(source.begin() + (y * 64 + 8) * 4, 56 * 4, expected.begin() + (y * 64 + 8) * 4);
    EXPECT_EQ(Bytes(r, 0), expected);
}

TEST_F(TransferRequestTest, TheLastCountedTransferStopsFurtherTransfers) {
    Make(2);
    Peers();
    TestResource* r = Texture(16, 16);
    r->PolicyFlags |= 2u << 23;
    tdn::TransferRecord t = Record(r, 0, 0x2);
    ASSERT_EQ(Run(r, &t), 0u);
    EXPECT_EQ((r->PolicyFlags >> 23) & 7u, 1u);
    EXPECT_FALSE(r->PolicyFlags & (1u << 4));
    t = Record(r, 0, 0x2);
    ASSERT_EQ(Run(r, &t), 0u);
    EXPECT_EQ((r->PolicyFlags >> 23) & 7u, 0u);
    EXPECT_TRUE(r->PolicyFlags & (1u << 4));
}

TEST_F(TransferRequestTest, StagingIsNeededUnlessEveryDirectConditionHolds) {
    Make(3);
    TestResource* r = Texture(16, 16);
    struct Case {
        const char* name;
        UINT flags;
        UINT policyFlags;
        BYTE peers;
        UINT infoFlags;
        UINT cpuAccess;
        UINT expected;
    };
    const Case cases[] = {
        {"every condition for the direct copy", 0, 0, 0x7, 1, 0, 0},
        {"staging forced by the record", tdn::kTransferForceStaging, 0, 0x7, 1, 0, 1},
        {"staging asked by the policy", 0, tdn::kPolicyStagingTransfers, 0x7, 1, 0, 1},
        {"a destination the source does not reach", 0, 0, 0x3, 1, 0, 1},
        {"no peer access on the adapter", 0, 0, 0x7, 0, 0, 1},
        {"a resource with CPU access", 0, 0, 0x7, 1, 1, 1},
    };
    tdn::AdapterInfo* info = adapter_->GetAdapterInfo();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        info->Flags = (info->Flags & ~1u) | c.infoFlags;
        info->GpuByte[0] = c.peers;
        r->PolicyFlags = c.policyFlags;
        r->Desc.CpuAccess = c.cpuAccess;
        tdn::TransferRecord t = Record(r, 0, 0x6, c.flags);
        EXPECT_EQ(r->NeedsStaging(device_, &t), c.expected);
    }
    r->PolicyFlags = 0;
    r->Desc.CpuAccess = 0;
}

TEST_F(TransferRequestTest, AFailedDirectCopyFailsTheTransferWithTheMaskUnchanged) {
    // No workers: every copy's answer reaches the resource.
    Make(3, {}, 0);
    Peers();
    TestResource* r = Texture(16, 16);
    r->GpuValidMask = 0x1;
    std::vector<BYTE> before1 = Bytes(r, 1);
    simgpu::FailCall("QopTransfer", 0, 1, 0);
    tdn::TransferRecord t = Record(r, 0, 0x6);
    EXPECT_NE(Run(r, &t), 0u);
    EXPECT_EQ(r->GpuValidMask, 0x1u);
    EXPECT_EQ(r->TransferCount, 0u);
    // The failure was the first destination's; the second still got its copy.
    EXPECT_EQ(Bytes(r, 1), before1);
    EXPECT_EQ(Bytes(r, 2), Bytes(r, 0));
}

TEST_F(TransferRequestTest, AFailedCopyEngineTransferTakesTheResourceOffTheCopyEngine) {
    Make(2, {}, 0);
    Peers();
    TestResource* r = Texture(16, 16);
    r->SyncFlags |= tdn::kSyncCopyEngine | tdn::kSyncPairCaps;
    simgpu::FailCall("QopTransfer", 0, 1, 0);
    tdn::TransferRecord t = Record(r, 0, 0x2);
    t.SourceContext = 1;
    EXPECT_NE(Run(r, &t), 0u);
    EXPECT_EQ(r->SyncFlags & (tdn::kSyncCopyEngine | tdn::kSyncPairCaps), 0u);
}

TEST_F(TransferRequestTest, AStagedTransferMovesEverySubresourceThroughTheEngine) {
    Make(3, {{tdn::MgpuSettings::XferStagingBudget, 4096}});
    TestResource* r = Texture(100, 40);
    r->GpuValidMask = 0x1;
    tdn::TransferRecord t = Record(r, 0, 0x6, tdn::kTransferForceStaging);
    ASSERT_EQ(Run(r, &t), 0u);
    EXPECT_FALSE(t.Flags & tdn::kTransferDirect);
    EXPECT_EQ(Bytes(r, 1), Bytes(r, 0));
    EXPECT_EQ(Bytes(r, 2), Bytes(r, 0));
    EXPECT_EQ(r->GpuValidMask, 0x7u);
    EXPECT_TRUE(r->ResourceStateBits & tdn::kStateTransferred);
}

// The runtime's present data: {size 160, source GPU or flag word at 32, list indices at 36 + 4g,
// GPU word at 52}.
std::vector<BYTE> PresentData(UINT word32, UINT word52 = 0, UINT index = 0, UINT size = 160) {
    std::vector<BYTE> d(160, 0);
    auto put = [&](size_t at, UINT v) { std::memcpy(d.data() + at, &v, 4); };
    put(0, size);
    put(32, word32);
    for (UINT g = 0; g < 4; ++g) put(36 + 4 * g, index);
    put(52, word52);
    return d;
}

TEST_F(TransferRequestTest, PresentDataNamesTheSourceOnlyWithinTheDevice) {
    Make(2);
    Peers();
    TestResource* r = Texture(16, 16);
    r->Desc.ResourceFlags |= tdn::kResFlagAllocationList;
    struct Case {
        const char* name;
        std::vector<BYTE> data;
        UINT answer;
        UINT transferred;
    };
    const Case cases[] = {
        {"GPU 1 presented the newest frame", PresentData(1), 1, 1},
        {"a source GPU beyond the device", PresentData(4), 1, 0},
        {"a source GPU far beyond the masks", PresentData(40), 1, 0},
        {"a record of another size", PresentData(1, 0, 0, 96), 0, 0},
        {"no present data", {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device_->PresentData = c.data;
        UINT transferred = 0, direct = 0;
        UINT before = r->TransferCount;
        EXPECT_EQ(r->TransferToDisplayGpu(device_, &transferred, &direct), c.answer);
        tdn::GpuMtFlushAll(&device_->GpuMt);
        device_->Qop->Drain();
        EXPECT_EQ(transferred, c.transferred);
        EXPECT_EQ(r->TransferCount - before, c.transferred);
        if (c.transferred) {
            EXPECT_EQ(direct, 1u);
            EXPECT_EQ(Bytes(r, 0), Bytes(r, 1));
        }
    }
}

TEST_F(TransferRequestTest, AFlipChainTakesOnlyAGpuAndAnEntryItHas) {
    Make(2);
    TestResource* r = Texture(16, 16);
    // Without a list nothing is taken from the present data.
    device_->PresentData = PresentData(0x3, 1, 0);
    UINT transferred = 0, direct = 0;
    r->GpuValidMask = 0x1;
    EXPECT_EQ(r->TransferFlipChainToDisplayGpu(device_, &transferred, &direct), 1u);
    EXPECT_EQ(r->GpuValidMask, 0x1u);
    // A list of one entry; flag bit 0 makes entry i current with the flag word's GPUs valid.
    tdn::MgpuAllocationList list = {};
    list.Entries[0] = r->CurrentAllocation;
    list.Count = 1;
    r->AllocationList = &list;
    struct Case {
        const char* name;
        std::vector<BYTE> data;
        UINT valid;
    };
    const Case cases[] = {
        {"a GPU word and an index of the device", PresentData(0x3, 1, 0), 0x3},
        {"a GPU word beyond the device", PresentData(0x3, 9, 0), 0x1},
        {"a GPU word far beyond the records", PresentData(0x3, 0x40000000, 0), 0x1},
        {"a list index beyond the list", PresentData(0x3, 1, 7), 0x1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        r->GpuValidMask = 0x1;
        device_->PresentData = c.data;
        transferred = 0;
        EXPECT_EQ(r->TransferFlipChainToDisplayGpu(device_, &transferred, &direct), 1u);
        EXPECT_EQ(transferred, 0u);
        EXPECT_EQ(r->GpuValidMask, c.valid);
        EXPECT_EQ(r->CurrentAllocation, list.Entries[0]);
    }
    r->AllocationList = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Application-controlled transfers

TEST_F(TransferRequestTest, BeginEndWritesBeginMovesTheBytesInTwoSteps) {
    Make(2);
    TestResource* r = Texture(64, 32, tdn::kXferType2StepNoBroadcast);
    ASSERT_NE(r->XferArea, nullptr);
    r->CreateXferSyncObjects(device_);
    std::vector<BYTE> before = Bytes(r, 1);
    // GPU 0 ends its writes: the first step into its set, GPU 1's access opened.
    tdn::TransferRegion region = {0, 0, nullptr, nullptr, 1};
    tdn::TransferRecord t = Record(r, 0, 0x2);
    t.Region = &region;
    ASSERT_EQ(r->TransferOneStep(device_, &t), 0u);
    r->OpenXferAccess(0x2, 0);
    device_->Qop->Drain();
    EXPECT_EQ(Bytes(r, 1), before);
    EXPECT_EQ(r->IsXferAccessOpen(0xFFFFFFFFu, 1), 1u);
    // GPU 1 begins: the second step out of GPU 0's set; the cell closes and GPU 0's pending
    // destinations empty, which signals GPU 1's wait object.
    unsigned signals = DriverCalls("QopSyncSignal", 1);
    t = Record(r, 0, 0x2);
    ASSERT_EQ(r->TransferTwoStep(device_, &t), 0u);
    device_->Qop->Drain();
    EXPECT_EQ(Bytes(r, 1), Bytes(r, 0));
    EXPECT_EQ(r->IsXferAccessOpen(0xFFFFFFFFu, 1), 0u);
    EXPECT_EQ(r->XferArea->Cells[0][1].Pending, nullptr);
    EXPECT_EQ(r->XferArea->OneStepPending[0], 0u);
    EXPECT_EQ(DriverCalls("QopSyncSignal", 1), signals + 1);
    EXPECT_EQ(r->TransferCount, 1u);
}

TEST_F(TransferRequestTest, AccessCellsOpenCloseAndNeverCountBelowZero) {
    Make(2);
    TestResource* peer = Texture(16, 16, tdn::kXferType1StepPeer2Peer);
    TestResource* staged = Texture(16, 16, tdn::kXferType2StepBroadcast);
    TestResource* plain = Texture(16, 16);
    struct Step {
        const char* name;
        TestResource* r;
        int op;  // 0 open(mask, a), 1 close(a, b)
        UINT first, second;
        UINT askA, askB;
        UINT open;
    };
    const Step steps[] = {
        {"type 2: an access opened on GPU 1", peer, 0, 0x2, 0, 0, 1, 1},
        {"type 2: closed", peer, 1, 1, 0, 0, 1, 0},
        {"type 3/4: cell (0, 1) opened", staged, 0, 0x2, 0, 0, 1, 1},
        {"type 3/4: any source for GPU 1", staged, 0, 0, 0, 0xFFFFFFFFu, 1, 1},
        {"type 3/4: any destination of GPU 0", staged, 0, 0, 0, 0, 0xFFFFFFFFu, 1},
        {"type 3/4: cell (1, 0) stays closed", staged, 0, 0, 0, 1, 0, 0},
        {"type 3/4: closed", staged, 1, 0, 1, 0, 1, 0},
        {"type 3/4: a second close keeps it closed", staged, 1, 0, 1, 0, 1, 0},
        {"type 3/4: opened again after that", staged, 0, 0x2, 0, 0, 1, 1},
        {"other types track nothing", plain, 0, 0x3, 0, 0, 1, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        if (s.op == 0) {
            s.r->OpenXferAccess(s.first, s.second);
        } else {
            s.r->CloseXferAccess(s.first, s.second);
        }
        EXPECT_EQ(s.r->IsXferAccessOpen(s.askA, s.askB), s.open);
    }
    // A second step that finds a closed cell leaves it at zero.
    tdn::TransferRecord t = Record(staged, 0, 0x1);
    staged->CloseXferAccess(0, 1);
    EXPECT_EQ(staged->TransferTwoStep(device_, &t), 0u);
    EXPECT_EQ(staged->XferArea->Cells[1][0].Count, 0u);
}

// GPU gpu waits on the wait object of cell (slot, w) for each GPU w of the mask; a cell without
// its object is skipped, and a wait that fails does not stop the others.
TEST_F(TransferRequestTest, WaitingForAccessesWaitsOnTheSlotsCellOfEachGpuOfTheMask) {
    Make(3, {}, 0);
    TestResource* r = Texture(16, 16, tdn::kXferType2StepNoBroadcast);
    r->CreateXferSyncObjects(device_);
    tdn::XferTrackingArea& area = *r->XferArea;
    tdn::MgpuSyncObject* absent = area.CellWait[1][2];
    ASSERT_NE(absent, nullptr);
    area.CellWait[1][2] = nullptr;
    struct Case {
        const char* name;
        UINT slot, mask;
        std::vector<std::pair<UINT, UINT>> waited;  // cells
    };
    const Case cases[] = {
        {"slot 1 for GPUs 0 and 2: cell (1, 2) has no object", 1, 0x5, {{1, 0}}},
        {"slot 1 for every GPU", 1, 0x7, {{1, 0}, {1, 1}}},
        {"slot 0 for GPUs 1 and 2", 0, 0x6, {{0, 1}, {0, 2}}},
        {"no GPU", 1, 0, {}},
        {"a slot beyond the GPUs", 4, 0x7, {}},
    };
    // Nothing signals the objects: each wait gives up at once, having taken its count.
    tdn::SetCrossGpuWaitLimitMs(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UINT before[3][3] = {};
        for (UINT a = 0; a < 3; ++a) {
            for (UINT b = 0; b < 3; ++b) before[a][b] = area.CellWait[a][b] ? area.CellWait[a][b]->Count : 0;
        }
        UINT result = r->WaitXferAccess(device_, 2, c.slot, c.mask);
        EXPECT_EQ(result != 0, !c.waited.empty());
        for (UINT a = 0; a < 3; ++a) {
            for (UINT b = 0; b < 3; ++b) {
                if (!area.CellWait[a][b]) continue;
                bool waited = false;
                for (auto [x, y] : c.waited) waited = waited || (x == a && y == b);
                EXPECT_EQ(area.CellWait[a][b]->Count, before[a][b] - (waited ? 1u : 0u)) << a << "/" << b;
            }
        }
    }
    area.CellWait[1][2] = absent;
}

// The type a resource ends with: a policy hint of 0 turns a disabled type into the default one, a
// non-zero hint leaves types 0 and 1 and replaces types 2 to 4; type 2 under fence sync mode 2
// becomes type 3 in fence mode. Types 3 and 4 get their staging sets.
TEST_F(TransferRequestTest, TheTransferTypeFollowsTheHintAndTheFenceSyncMode) {
    Make(2);
    struct Case {
        const char* name;
        UINT type;
        int hint;  // -1: none
        UINT fenceSyncMode;
        UINT endType, fenceMode;
    };
    const Case cases[] = {
        {"hint 0: disabled becomes the default", tdn::kXferTypeDisabled, 0, 0, tdn::kXferTypeDefault, 0},
        {"hint 3 leaves the default", tdn::kXferTypeDefault, 3, 0, tdn::kXferTypeDefault, 0},
        {"hint 3 leaves disabled", tdn::kXferTypeDisabled, 3, 0, tdn::kXferTypeDisabled, 0},
        {"hint 4 replaces type 2", tdn::kXferType1StepPeer2Peer, 4, 0, tdn::kXferType2StepBroadcast, 0},
        {"hint 2 replaces type 4", tdn::kXferType2StepBroadcast, 2, 0, tdn::kXferType1StepPeer2Peer, 0},
        {"hint 0 replaces type 3", tdn::kXferType2StepNoBroadcast, 0, 0, tdn::kXferTypeDefault, 0},
        {"no hint keeps type 2", tdn::kXferType1StepPeer2Peer, -1, 0, tdn::kXferType1StepPeer2Peer, 0},
        {"fence sync mode 2: type 2 becomes 3 in fence mode", tdn::kXferType1StepPeer2Peer, -1, 2,
         tdn::kXferType2StepNoBroadcast, 1},
        {"fence sync mode 2 leaves type 4", tdn::kXferType2StepBroadcast, -1, 2, tdn::kXferType2StepBroadcast, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        policy_->SyncWords = c.hint < 0 ? 0u : tdn::kSyncHint | (UINT(c.hint) << 19);
        adapter_->Settings->SetWord(tdn::MgpuSettings::FenceSyncMode, c.fenceSyncMode, tdn::SettingSource::Registry);
        TestResource* r = Texture(16, 16, c.type);
        EXPECT_EQ(r->XferType, c.endType);
        EXPECT_EQ(r->XferFenceMode, c.fenceMode);
        bool tracked = c.endType >= tdn::kXferType1StepPeer2Peer;
        bool staged = c.endType >= tdn::kXferType2StepNoBroadcast;
        ASSERT_EQ(r->XferArea != nullptr, tracked);
        if (tracked) {
            for (UINT g = 0; g < 2; ++g) {
                ASSERT_EQ(r->XferArea->StagingSetArrays[g] != nullptr, staged) << g;
                if (staged) {
                    EXPECT_NE(r->XferArea->StagingSetArrays[g][0], nullptr) << g;
                }
            }
        }
    }
}

// A second step for destination 0 serves the sources with an open access to it, in turn from
// GPU 1, and leaves steps meant for other destinations; a device of one GPU has nothing to serve.
TEST_F(TransferRequestTest, ASecondStepServesOnlyTheSourcesOpenTowardsItsDestination) {
    for (UINT gpus : {1u, 2u, 3u}) {
        SCOPED_TRACE(gpus);
        if (gpus > 1) {
            for (TestResource* r : resources_) r->Destroy(device_);
            resources_.clear();
            TearDownInitialisedDevice();
            TearDownMachine();
        }
        Make(gpus);
        TestResource* r = Texture(32, 16, tdn::kXferType2StepNoBroadcast);
        ASSERT_NE(r->XferArea, nullptr);
        r->CreateXferSyncObjects(device_);
        std::vector<std::vector<BYTE>> before;
        for (UINT g = 0; g < gpus; ++g) before.push_back(Bytes(r, g));
        tdn::TransferRegion region = {0, 0, nullptr, nullptr, 1};
        // GPU 1 ends its writes for GPU 0, GPU 2 for GPU 1.
        for (UINT s = 1; s < gpus; ++s) {
            tdn::TransferRecord t = Record(r, s, 1u << (s - 1));
            t.Region = &region;
            ASSERT_EQ(r->TransferOneStep(device_, &t), 0u) << s;
            r->OpenXferAccess(1u << (s - 1), s);
        }
        device_->Qop->Drain();
        simgpu::ClearLog();
        tdn::TransferRecord t = Record(r, 0, 0x1);
        r->ResourceStateBits &= ~tdn::kStateTransferred;
        ASSERT_EQ(r->TransferTwoStep(device_, &t), 0u);
        tdn::GpuMtFlushAll(&device_->GpuMt);
        device_->Qop->Drain();
        EXPECT_TRUE(r->ResourceStateBits & tdn::kStateTransferred);
        EXPECT_EQ(DriverCalls("QopTransfer"), gpus > 1 ? 1u : 0u);
        EXPECT_EQ(Bytes(r, 0), gpus > 1 ? before[1] : before[0]);
        if (gpus > 1) {
            EXPECT_EQ(r->XferArea->Cells[1][0].Count, 0u);
            EXPECT_EQ(r->XferArea->OneStepPending[1], 0u);
        }
        if (gpus > 2) {
            EXPECT_EQ(Bytes(r, 1), before[1]);
            EXPECT_EQ(r->XferArea->Cells[2][1].Count, 1u);
            EXPECT_EQ(r->XferArea->OneStepPending[2], 0x2u);
        }
    }
}

TEST_F(TransferRequestTest, AFenceObjectThatCannotBeMadeTurnsFenceModeOff) {
    Make(2);
    TestResource* r = Texture(16, 16, tdn::kXferType1StepPeer2Peer);
    r->XferFenceMode = 1;
    r->SyncFlags |= tdn::kSyncFenceMode;
    simgpu::FailCall("QopOpenSync", 0, 100);
    r->CreateXferSyncObjects(device_);
    simgpu::ClearFailures();
    EXPECT_EQ(r->XferFenceMode, 0u);
    EXPECT_EQ(r->SyncFlags & tdn::kSyncFenceMode, 0u);
    for (auto& perGpu : r->XferArea->FenceObjects) {
        for (tdn::MgpuSyncObject* o : perGpu) EXPECT_EQ(o, nullptr);
    }
}

TEST_F(TransferRequestTest, ATwoStepResourceWithoutItsStagingSetsIsNotMade) {
    Make(2);
    tdn::MgpuResourceDesc desc = coretest::Describe(3, kFormat, 16, 16);
    desc.XferType = tdn::kXferType2StepNoBroadcast;
    TestResource* r = TestResource::Make(desc);
    ASSERT_NE(r, nullptr);
    simgpu::FailCall("QopCreateShared", 1, 1);
    EXPECT_NE(r->Init(device_, &desc, nullptr), 0u);
    simgpu::ClearFailures();
    r->Destroy(device_);
}

TEST_F(TransferRequestTest, SemaphoreSetsHoldSixteenSemaphoresOrOneCountingObjectPerGpu) {
    Make(2);
    for (UINT counting : {0u, 1u}) {
        SCOPED_TRACE(counting);
        policy_->Counting = counting;
        TestResource* r = Texture(16, 16);
        r->CreateSemaphoreSets(device_);
        auto* sets = static_cast<tdn::SemaphoreSets*>(r->SemaphoreSets);
        ASSERT_NE(sets, nullptr);
        for (UINT g = 0; g < 2; ++g) {
            UINT made = 0;
            for (tdn::MgpuSyncObject* o : sets->Objects[g]) {
                if (!o) continue;
                ++made;
                EXPECT_EQ(o->Type, counting ? UINT(tdn::kSyncCounting) : UINT(tdn::kSyncSemaphore));
            }
            EXPECT_EQ(made, counting ? 1u : 16u) << g;
        }
    }
}

}  // namespace
}  // namespace coretest
