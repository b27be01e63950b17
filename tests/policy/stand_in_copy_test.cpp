// The stand-in policy's copies over the test flavour: a copy runs on the current GPU alone, from
// a source made valid there, and leaves its destination valid only there; a target drawn on
// GPU 1 reaches a staging copy and its map with the drawn bytes wherever the copy runs.
#include "handler_fixture.h"

#include "core/entry_records.h"
#include "core/mgpu_allocation.h"
#include "core/mgpu_copy_records.h"
#include "core/mgpu_state_block.h"
#include "core/mgpu_view.h"
#include "policy/base_policy.h"
#include "simgpu/simgpu.h"

#include <memory>
#include <string>
#include <vector>

namespace coretest {
namespace {

constexpr INT kFormat = 42;  // four bytes per texel
constexpr UINT kWidth = 32, kHeight = 16;

class TargetView final : public tdn::MgpuView {
public:
    explicit TargetView(tdn::MgpuResource* r) { Desc.Resource = r; }
    void DeletingDestructor(UINT) override {}
};

class StandInCopyTest : public DirectDeviceFixture {
protected:
    void TearDown() override {
        ReleaseResources();
        if (device_) device_->CurrentStateBlock = saved_;
        TearDownInitialisedDevice();
        simgpu::ClearFailures();
        CoreFixture::TearDown();
    }

    // Two GPUs; the stand-in policy of kind 1 on GPU 1.
    void Make(UINT workers = 0, UINT configFlags = 0) {
        for (UINT s = 0; s < tdn::kStateStages; ++s) state_.Stages[s] = &stages_[s];
        MakeDevice(2, {}, workers, configFlags);
        if (HasFatalFailure()) return;
        saved_ = device_->CurrentStateBlock;
        device_->CurrentStateBlock = &state_;
        tdn::MgpuPolicy::Destroy(device_->Policy);
        policy_ = static_cast<tdn::StandInPolicy*>(tdn::StandInPolicy::Create(device_, 1));
        ASSERT_NE(policy_, nullptr);
        device_->Policy = policy_;
        policy_->SetCurrentGpu(1);
    }

    // A 2-D texture on both GPUs, each GPU's copy with bytes of its own (seeded by `seed`),
    // valid on `valid`.
    TestResource* Texture(UINT valid, UINT properties = 0, UINT usage = tdn::kUsageDefault, UINT seed = 0) {
        tdn::MgpuResourceDesc desc = Describe(3, kFormat, kWidth, kHeight, usage, properties);
        TestResource* r = TestResource::Make(desc);
        EXPECT_NE(r, nullptr);
        if (!r) return nullptr;
        EXPECT_EQ(r->Init(device_, &desc, nullptr), 0u);
        r->EnsureGpuInstances(device_);
        resources_.push_back(r);
        for (UINT g = 0; g < 2; ++g) EXPECT_TRUE(device_->WriteCopy(Handle(r, g), Seeded(seed + 16 * g)));
        r->GpuValidMask = valid;
        return r;
    }
    static std::vector<BYTE> Seeded(UINT seed) {
        std::vector<BYTE> bytes(size_t(kWidth) * kHeight * 4);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = BYTE((i * 7 + seed * 101) & 0xFF);
        return bytes;
    }
    // The flavour's copies and flushes since the log was cleared.
    std::vector<std::string> CopiesAndFlushes() const {
        std::vector<std::string> calls;
        for (const std::string& call : device_->Calls()) {
            if (call.rfind("CopyResourceOnGpu", 0) == 0 || call.rfind("FlushOnGpu", 0) == 0) calls.push_back(call);
        }
        return calls;
    }

    // What the CPU reads of the resource through its map, row by row.
    std::vector<BYTE> Mapped(TestResource* r) {
        tdn::MapRequest q = {};
        q.MapFlags = tdn::kMapRead;
        r->Lock(device_, &q);
        std::vector<BYTE> bytes;
        if (!q.pData) return bytes;
        for (UINT y = 0; y < kHeight; ++y) {
            const BYTE* row = static_cast<const BYTE*>(q.pData) + size_t(y) * q.RowPitch;
            bytes.insert(bytes.end(), row, row + kWidth * 4);
        }
        const tdn::UnmapRequest u = {0, tdn::kUnmapNotifyOnly};
        r->Unlock(device_, &u);
        return bytes;
    }

    tdn::StandInPolicy* policy_ = nullptr;
    tdn::MgpuStateBlock* saved_ = nullptr;
    tdn::MgpuStateBlock state_ = {};
    tdn::MgpuComputeStageState stages_[tdn::kStateStages] = {};
};

// A target drawn on GPU 1 is stale on GPU 0 until a present shown there makes it valid; a copy
// into a staging resource then holds the drawn bytes and so does the CPU's map of it, whether
// the copy runs on the drawing GPU or, after the application moved, on GPU 0, which first
// receives the drawn bytes itself.
TEST_F(StandInCopyTest, ACopyAndAStagingMapOfADrawnTargetSeeTheDrawnBytes) {
    Make();
    struct Case {
        const char* name;
        bool presentFirst;
        UINT copyGpu;
        UINT targetValidAfter;
    };
    const Case cases[] = {
        {"copied on the drawing GPU", false, 1, 0x2},
        {"copied on GPU 0 after the application moved there", false, 0, 0x3},
        {"presented on GPU 0, then copied on the drawing GPU", true, 1, 0x3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        policy_->SetCurrentGpu(1);
        TestResource* target = Texture(0x3, tdn::kResRenderTarget, tdn::kUsageDefault, 1);
        TestResource* staging = Texture(0x3, 0, tdn::kUsageStaging, 5);
        target->PolicyFlags = 1u << 30;
        staging->PolicyFlags = 1u << 30;
        TargetView view(target);
        state_.TargetViews[0] = &view;
        state_.RenderTargetCount = 1;
        tdn::DrawDesc draw = {};
        device_->ClearCalls();
        device_->Draw(&draw);
        state_.RenderTargetCount = 0;
        state_.TargetViews[0] = nullptr;
        // What the draw wrote, on GPU 1 alone.
        const std::vector<BYTE> drawn(size_t(kWidth) * kHeight * 4, 0x5A);
        ASSERT_TRUE(device_->WriteCopy(Handle(target, 1), drawn));
        EXPECT_EQ(target->GpuValidMask, 0x2u);
        EXPECT_NE(Bytes(target, 0), drawn);

        if (c.presentFirst) {
            tdn::PresentSurface surface = {target, 0};
            tdn::PresentRecord present = {};
            present.Surfaces = &surface;
            present.SurfaceCount = 1;
            present.PresentOrigin = tdn::kPresentOriginPresent;
            EXPECT_EQ(policy_->Present(&present), 0u);
            EXPECT_EQ(Bytes(target, 0), drawn);
        }
        policy_->SetCurrentGpu(c.copyGpu);
        device_->ClearCalls();
        const tdn::MgpuCopyRecord copy = {staging, target, nullptr, 0, nullptr, tdn::kGpuCopy};
        device_->RouteResourceCopy(&copy);
        EXPECT_EQ(CopiesAndFlushes(), (std::vector<std::string>{"CopyResourceOnGpu:" + std::to_string(c.copyGpu)}));
        EXPECT_EQ(target->GpuValidMask, c.targetValidAfter);
        EXPECT_EQ(Bytes(staging, c.copyGpu), drawn);
        EXPECT_EQ(staging->GpuValidMask, 1u << c.copyGpu);
        EXPECT_NE(Bytes(staging, 1 - c.copyGpu), drawn) << "the other GPU's copy is left alone";
        EXPECT_EQ(Mapped(staging), drawn);
    }
}

// Which GPUs a copy runs on and flushes, what is made valid first, and where the destination is
// valid afterwards: the source and destination hold their newest bytes on GPU 0 only and the
// copy runs on GPU 1.
TEST_F(StandInCopyTest, ACopyRunsOnTheCurrentGpuFromValidContents) {
    Make();
    const UINT whole[6] = {0, 0, 0, kWidth, kHeight, 1};
    const UINT shortByOne[6] = {0, 0, 0, kWidth - 1, kHeight, 1};
    const UINT atOrigin[6] = {0, 0, 0, kWidth, kHeight, 1};
    const UINT atRow1[6] = {0, 1, 0, kWidth, kHeight, 1};
    const UINT oneRow[6] = {0, 0, 0, kWidth, 1, 1};
    constexpr UINT kIntoStaging = 1u << 7, kOutOfStaging = 1u << 8;
    const UINT kSharedTarget = tdn::kResShared | tdn::kResRenderTarget;
    struct Case {
        const char* name;
        bool region;
        const UINT* destinationBox;
        const UINT* sourceBox;
        UINT destinationProperties, destinationUsage, destinationSync;
        UINT sourceUsage, sourceSync;
        UINT destinationTransfers;  // the destination made valid before the copy
        UINT validAfter;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"a whole copy", false, nullptr, nullptr, tdn::kResRenderTarget, 0, 0, 0, 0, 0, 0x2, {"CopyResourceOnGpu:1"}},
        {"a region without boxes covers the destination", true, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0x2,
         {"CopyResourceOnGpu:1"}},
        {"a source box covering the destination", true, atOrigin, whole, 0, 0, 0, 0, 0, 0, 0x2, {"CopyResourceOnGpu:1"}},
        {"a box one texel short", true, atOrigin, shortByOne, 0, 0, 0, 0, 0, 1, 0x2, {"CopyResourceOnGpu:1"}},
        {"one row copied one row down", true, atRow1, oneRow, 0, 0, 0, 0, 0, 1, 0x2, {"CopyResourceOnGpu:1"}},
        {"an all-GPU destination", false, nullptr, nullptr, tdn::kResAllGpus, 0, 0, 0, 0, 0, 0x3, {"CopyResourceOnGpu:1"}},
        {"a shared target", false, nullptr, nullptr, kSharedTarget, 0, 0, 0, 0, 0, 0x2,
         {"CopyResourceOnGpu:1", "FlushOnGpu:1:1"}},
        {"a shared present surface", false, nullptr, nullptr, kSharedTarget | tdn::kResPresent, 0, 0, 0, 0, 0, 0x2,
         {"CopyResourceOnGpu:1"}},
        {"into staging that asks for a flush", false, nullptr, nullptr, 0, tdn::kUsageStaging, kIntoStaging, 0, 0, 0, 0x2,
         {"CopyResourceOnGpu:1", "FlushOnGpu:1:5"}},
        {"into staging that does not", false, nullptr, nullptr, 0, tdn::kUsageStaging, kOutOfStaging, 0, 0, 0, 0x2,
         {"CopyResourceOnGpu:1"}},
        {"out of staging that asks for a flush", false, nullptr, nullptr, 0, 0, 0, tdn::kUsageStaging, kOutOfStaging, 0, 0x2,
         {"CopyResourceOnGpu:1", "FlushOnGpu:1:5"}},
        {"the flush bits on resources that are not staging", false, nullptr, nullptr, 0, 0, kIntoStaging, 0, kOutOfStaging,
         0, 0x2, {"CopyResourceOnGpu:1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestResource* source = Texture(0x1, 0, c.sourceUsage, 2);
        TestResource* destination = Texture(0x1, c.destinationProperties, c.destinationUsage, 3);
        source->SyncFlags = c.sourceSync;
        destination->SyncFlags = c.destinationSync;
        const std::vector<BYTE> sourceBytes = Bytes(source, 0), destinationBytes = Bytes(destination, 0);
        const tdn::MgpuCopyRegion region = {0, 0, c.destinationBox, c.sourceBox, 0};
        const tdn::MgpuCopyRecord copy = {destination, source, c.region ? &region : nullptr, 0, nullptr,
                                          c.region ? tdn::kGpuCopyRegion : tdn::kGpuCopy};
        device_->ClearCalls();
        policy_->CopyResource(&copy);
        EXPECT_EQ(CopiesAndFlushes(), c.calls);
        EXPECT_EQ(source->TransferCount, 1u);
        EXPECT_EQ(Bytes(source, 1), sourceBytes);
        EXPECT_EQ(destination->TransferCount, c.destinationTransfers);
        EXPECT_EQ(destination->GpuValidMask, c.validAfter);
        // What GPU 1's copy holds: the source's bytes where the copy wrote, the newest
        // destination bytes around them once the destination was made valid first.
        if (c.destinationTransfers && c.sourceBox[3] <= kWidth) {
            std::vector<BYTE> expect = destinationBytes;
            const UINT* at = c.destinationBox;
            const UINT* box = c.sourceBox;
            for (UINT y = box[1]; y < box[4]; ++y) {
                for (UINT x = box[0] * 4; x < box[3] * 4; ++x) {
                    expect[(at[1] + y - box[1]) * kWidth * 4 + at[0] * 4 + x - box[0] * 4] = sourceBytes[y * kWidth * 4 + x];
                }
            }
            EXPECT_EQ(Bytes(destination, 1), expect);
        } else if (!c.destinationTransfers) {
            EXPECT_EQ(Bytes(destination, 1), sourceBytes);
        }
        EXPECT_EQ(Bytes(destination, 0), destinationBytes) << "GPU 0 runs no copy";
    }
    // A copy that names no resource reaches no GPU.
    TestResource* one = Texture(0x1);
    const tdn::MgpuCopyRecord halves[] = {{one, nullptr, nullptr, 0, nullptr, 0}, {nullptr, one, nullptr, 0, nullptr, 0}};
    device_->ClearCalls();
    policy_->CopyResource(nullptr);
    for (const tdn::MgpuCopyRecord& half : halves) policy_->CopyResource(&half);
    EXPECT_EQ(CopiesAndFlushes(), std::vector<std::string>{});
    EXPECT_EQ(one->GpuValidMask, 0x1u);
}

// A copy on GPU 0 into a shared target is flushed there unless GPU 0 is another maker's GPU fed
// by a worker, which orders the copy itself.
TEST_F(StandInCopyTest, ACopyIntoASharedTargetOnGpu0IsFlushedUnlessAWorkerFeedsAForeignGpu0) {
    struct Case {
        const char* name;
        UINT workers, configFlags;
        bool flushed;
    };
    const Case cases[] = {
        {"GPU 0 of this maker, no workers", 0, 0, true},
        {"GPU 0 of this maker, fed by a worker", 2, 0, true},
        {"a foreign GPU 0, no workers", 0, tdn::kMgpuConfigGpu0Foreign, true},
        {"a foreign GPU 0 fed by a worker", 2, tdn::kMgpuConfigGpu0Foreign, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(c.workers, c.configFlags);
        policy_->SetCurrentGpu(0);
        TestResource* source = Texture(0x3, 0, tdn::kUsageDefault, 2);
        TestResource* destination = Texture(0x3, tdn::kResShared | tdn::kResRenderTarget, tdn::kUsageDefault, 3);
        const tdn::MgpuCopyRecord copy = {destination, source, nullptr, 0, nullptr, tdn::kGpuCopy};
        device_->ClearCalls();
        policy_->CopyResource(&copy);
        std::vector<std::string> expect = {"CopyResourceOnGpu:0"};
        if (c.flushed) expect.push_back("FlushOnGpu:0:1");
        EXPECT_EQ(CopiesAndFlushes(), expect);
        EXPECT_EQ(destination->GpuValidMask, 0x1u);
        StandInCopyTest::TearDown();
    }
}

// A double-buffered source whose stamp is older than the frame is read from its first
// allocation and leaves double buffering; one stamped this frame keeps its current allocation.
// A double-buffered destination takes the frame's stamp.
TEST_F(StandInCopyTest, ADoubleBufferedSourceNotWrittenThisFrameIsReadFromItsFirstAllocation) {
    Make();
    struct Case {
        const char* name;
        UINT sourceStamp;
        bool fallsBack;
    };
    const Case cases[] = {
        {"stamped before this frame", 6, true},
        {"stamped this frame", 7, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device_->FrameCounter = 7;
        TestResource* source = Texture(0x3, tdn::kResRenderTarget, tdn::kUsageDefault, 4);
        TestResource* destination = Texture(0x3, tdn::kResRenderTarget, tdn::kUsageDefault, 6);
        ASSERT_EQ(source->SetPairMode(device_, 1), 1u);
        ASSERT_EQ(destination->SetPairMode(device_, 1), 1u);
        // The source's second allocation is current, with bytes of its own on GPU 1.
        tdn::MgpuAllocation* first = source->AllocationPair->Entries[0];
        tdn::MgpuAllocation* second = source->AllocationPair->Entries[1];
        source->CurrentAllocation = second;
        source->AllocationPair->Current = 1;
        const std::vector<BYTE> secondBytes(size_t(kWidth) * kHeight * 4, 0x77);
        ASSERT_TRUE(device_->WriteCopy(second->VendorHandles[1], secondBytes));
        const std::vector<BYTE> firstBytes = device_->CopyBytes(first->VendorHandles[1]);
        source->LastCpuWriteFrame = c.sourceStamp;
        policy_->PresentFlags |= 1u << 5;

        const tdn::MgpuCopyRecord copy = {destination, source, nullptr, 0, nullptr, tdn::kGpuCopy};
        policy_->CopyResource(&copy);
        EXPECT_EQ(source->CurrentAllocation, c.fallsBack ? first : second);
        EXPECT_EQ((source->PolicyFlags >> 17) & 1u, c.fallsBack ? 0u : 1u);
        EXPECT_EQ((policy_->PresentFlags >> 5) & 1u, c.fallsBack ? 0u : 1u);
        EXPECT_EQ(Bytes(destination, 1), c.fallsBack ? firstBytes : secondBytes);
        EXPECT_EQ(destination->LastCpuWriteFrame, 7u);
        EXPECT_EQ(destination->AllocationPair->Stamps[destination->AllocationPair->Current], 7u);
        // The pair's allocations go with the resource.
        source->CurrentAllocation = first;
    }
}

}  // namespace
}  // namespace coretest
