// Draw dispatch and resource validity of the policy over the test flavour: textures on two or
// three simulated GPUs, each copy with its own bytes, transfers through the real cross-GPU
// service, and the flavour's per-GPU call log.
#include "core_fixture.h"
#include "test_resource.h"

#include "base/hash_table.h"
#include "core/entry_records.h"
#include "core/mgpu_display_gpus.h"
#include "core/mgpu_policy.h"
#include "core/mgpu_state_block.h"
#include "core/mgpu_view.h"
#include "core/xfer_request.h"
#include "policy/base_policy.h"
#include "settings/mgpu_settings.h"
#include "simgpu/simgpu.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace coretest {
namespace {

constexpr INT kFormat = 42;  // four bytes per texel

// The base policy with the hooks a kind fills: its draw makes the inputs valid first and marks
// its targets written after; logging on request; the visited writes noted.
class DrawPolicy final : public tdn::BasePolicy {
public:
    explicit DrawPolicy(tdn::MgpuDevice* device) : BasePolicy(device) {}
    void BeforeDraw(tdn::DrawDesc*) override {
        MakeDrawInputsValid(Device->CurrentStateBlock, tdn::kReasonClassDraw);
        if (AtDraw) AtDraw();
    }
    void AfterDraw() override { MarkDrawOutputsWritten(Device->CurrentStateBlock, 0); }
    BOOL FlushAfterSharedWrite() override { return Flushes; }
    BOOL IsXferLogging() override { return Logging; }
    void NoteRenderTargetWrite(tdn::MgpuResource* r, UINT) override { Noted.push_back(r); }
    BOOL Logging = FALSE;
    BOOL Flushes = TRUE;
    std::function<void()> AtDraw;  // run as the draw is about to be issued
    std::vector<tdn::MgpuResource*> Noted;
};

// A view of the core that names its resource.
class NamingView final : public tdn::MgpuView {
public:
    explicit NamingView(tdn::MgpuResource* r, UINT slices = 1) {
        Desc.Resource = r;
        Desc.SliceCount = slices;
    }
    void DeletingDestructor(UINT) override {}
};

struct StageBlock {
    tdn::MgpuStateBlock block = {};
    std::unique_ptr<tdn::MgpuComputeStageState> stages[tdn::kStateStages];
    StageBlock() {
        for (UINT s = 0; s < tdn::kStateStages; ++s) {
            stages[s] = std::make_unique<tdn::MgpuComputeStageState>();
            block.Stages[s] = stages[s].get();
        }
    }
};

class ValidityTest : public CoreFixture {
protected:
    void TearDown() override {
        for (TestResource* r : resources_) r->Destroy(device_);
        resources_.clear();
        if (device_) device_->CurrentStateBlock = saved_;
        TearDownInitialisedDevice();
        simgpu::ClearFailures();
        CoreFixture::TearDown();
    }

    // A device of `gpus` GPUs that reach each other directly, no workers (each copy at once).
    void Make(UINT gpus, std::map<UINT, UINT> words = {}) {
        tdn::RegisterBasePolicy();
        DeviceOptions o;
        o.gpus = gpus;
        o.workers = 0;
        o.qop = false;
        Build(o);
        ASSERT_TRUE(InitialiseDevice(words, tdn::kModeAfr)) << Error;
        tdn::MgpuPolicy::Destroy(device_->Policy);
        policy_ = new DrawPolicy(device_);
        policy_->Init();
        device_->Policy = policy_;
        tdn::AdapterInfo* info = adapter_->GetAdapterInfo();
        info->Flags |= 1u;
        for (UINT g = 0; g < 4; ++g) info->GpuByte[g] = 0xF;
        saved_ = device_->CurrentStateBlock;
        device_->CurrentStateBlock = &state_.block;
    }

    // A 2-D texture on every GPU, each copy with its own bytes, valid on `valid`.
    TestResource* Texture(UINT valid, UINT width = 32, UINT height = 16, UINT property = 0) {
        tdn::MgpuResourceDesc desc = coretest::Describe(3, kFormat, width, height);
        desc.PropertyFlags |= property;
        TestResource* r = TestResource::Make(desc);
        EXPECT_NE(r, nullptr);
        EXPECT_EQ(r->Init(device_, &desc, nullptr), 0u);
        r->EnsureGpuInstances(device_);
        resources_.push_back(r);
        for (UINT g = 0; g < device_->GpuCount(); ++g) {
            std::vector<BYTE> bytes(size_t(width) * height * 4);
            for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = BYTE((i * 7 + g * 101) & 0xFF);
            EXPECT_TRUE(device_->WriteCopy(Handle(r, g), bytes));
        }
        r->GpuValidMask = valid;
        return r;
    }
    static UINT64 Handle(const TestResource* r, UINT g) { return r->CurrentAllocation->VendorHandles[g]; }
    std::vector<BYTE> Bytes(const TestResource* r, UINT g) const { return device_->CopyBytes(Handle(r, g)); }
    // The GPUs whose copy holds the bytes of GPU `source`'s copy.
    UINT HoldersOf(const TestResource* r, UINT source) const {
        UINT mask = 0;
        for (UINT g = 0; g < device_->GpuCount(); ++g) {
            if (Bytes(r, g) == Bytes(r, source)) mask |= 1u << g;
        }
        return mask;
    }

    // The draws and flushes of the flavour's call log.
    std::vector<std::string> Draws() const {
        std::vector<std::string> calls;
        for (const std::string& call : device_->Calls()) {
            if (call.rfind("DrawOnGpu", 0) == 0 || call.rfind("FlushOnGpu", 0) == 0) calls.push_back(call);
        }
        return calls;
    }

    DrawPolicy* policy_ = nullptr;
    StageBlock state_;
    tdn::MgpuStateBlock* saved_ = nullptr;
    std::vector<TestResource*> resources_;
};

// ---------------------------------------------------------------------------------------------
// The transfer request

TEST_F(ValidityTest, TheTransferRecordFollowsThePlacementWords) {
    Make(3, {{tdn::MgpuSettings::FenceSyncMode, 2}});
    struct Case {
        const char* name;
        UINT policyFlags, syncFlags, gpuMask, valid, mask;
        UINT flags, source, destinations, mode, fence;
    };
    const Case cases[] = {
        {"staged by default", 0, 0, 0x7, 0x1, 0x2, 0x100, 0, 0x2, 0, 0},
        {"direct with bit 30", 1u << 30, 0, 0x7, 0x1, 0x2, 0, 0, 0x2, 0, 0},
        {"wait bits 10 and 11 move to 1 and 2", (1u << 30) | (3u << 10), 0, 0x7, 0x1, 0x2, 0x6, 0, 0x2, 0, 0},
        {"resource fences", 1u << 30, 1u << 25, 0x7, 0x1, 0x2, 0xC000, 0, 0x2, 1, 1},
        {"lowest valid GPU is the source", 1u << 30, 0, 0x7, 0x6, 0x1, 0, 1, 0x1, 0, 0},
        {"no valid GPU: source 0", 1u << 30, 0, 0x7, 0, 0x3, 0, 0, 0x3, 0, 0},
        {"only GPUs lacking and living there", 1u << 30, 0, 0x3, 0x1, 0x7, 0, 0, 0x2, 0, 0},
        {"bit 12 fills every GPU lacking it", (1u << 30) | (1u << 12), 0, 0x7, 0x1, 0x2, 0, 0, 0x6, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestResource* r = Texture(c.valid);
        r->GpuMask = c.gpuMask;
        r->PolicyFlags = c.policyFlags;
        r->SyncFlags = c.syncFlags;
        tdn::TransferRecord t;
        policy_->FillTransferRecord(r, r, c.mask, &t);
        EXPECT_EQ(t.Flags, c.flags);
        EXPECT_EQ(t.SourceGpu, c.source);
        EXPECT_EQ(t.Destination, r);
        EXPECT_EQ(t.DestinationGpus, c.destinations);
        EXPECT_EQ(t.SourceContext, c.mode);
        EXPECT_EQ(t.Reserved44, c.fence);
        EXPECT_EQ(t.Region, nullptr);
        r->GpuMask = 0x7;
    }
}

// What MakeResourceValid copies, seen in the bytes of each GPU's copy.
TEST_F(ValidityTest, MakingValidCopiesOnlyWhatIsMissingWhereTheResourceLives) {
    Make(3);
    struct Case {
        const char* name;
        UINT policyFlags, gpuMask, valid, mask;
        UINT validAfter, holders;  // holders: GPUs with the source GPU's bytes afterwards
    };
    const UINT direct = 1u << 30;
    const Case cases[] = {
        {"one missing GPU", direct, 0x7, 0x1, 0x2, 0x3, 0x3},
        {"mask outside the resource's GPUs", direct, 0x3, 0x1, 0x4, 0x1, 0x1},
        {"already valid", direct, 0x7, 0x3, 0x2, 0x3, 0x1},
        {"never transferred (bit 4)", direct | (1u << 4), 0x7, 0x1, 0x6, 0x1, 0x1},
        {"bit 12: every GPU lacking it", direct | (1u << 12), 0x7, 0x1, 0x2, 0x7, 0x7},
        {"staged", 0, 0x7, 0x2, 0x5, 0x7, 0x7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestResource* r = Texture(c.valid);
        r->GpuMask = c.gpuMask;
        r->PolicyFlags = c.policyFlags;
        UINT source = 0;
        while (!(c.valid & (1u << source))) ++source;
        policy_->MakeResourceValid(r, c.mask, 0);
        EXPECT_EQ(r->GpuValidMask, c.validAfter);
        EXPECT_EQ(HoldersOf(r, source), c.holders);
        r->GpuMask = 0x7;
    }
    policy_->MakeResourceValid(nullptr, 0x7, 0);
}

TEST_F(ValidityTest, AFailedTransferLeavesTheMaskShortAndTheNextRequestTriesAgain) {
    Make(2);
    TestResource* r = Texture(0x1);
    r->PolicyFlags = 1u << 30;
    const std::vector<BYTE> stale = Bytes(r, 1);
    simgpu::FailCall("QopTransfer", 0, 1);
    policy_->MakeResourceValid(r, 0x2, 0);
    EXPECT_EQ(r->GpuValidMask, 0x1u);
    EXPECT_EQ(Bytes(r, 1), stale);
    policy_->MakeResourceValid(r, 0x2, 0);
    EXPECT_EQ(r->GpuValidMask, 0x3u);
    EXPECT_EQ(Bytes(r, 1), Bytes(r, 0));
}

// ---------------------------------------------------------------------------------------------
// The transfer log

TEST_F(ValidityTest, TransfersOfOneDescriptionShareOneLogRecordThatFollowsTheLatest) {
    Make(2);
    policy_->Logging = TRUE;
    TestResource* r = Texture(0x1);
    r->PolicyFlags = 1u << 30;
    policy_->MakeResourceValid(r, 0x2, tdn::kReasonClassDraw | tdn::kReasonVertexBuffer);
    r->GpuValidMask = 0x1;  // written on GPU 0 again
    policy_->MakeResourceValid(r, 0x2, tdn::kReasonGenMips);
    ASSERT_EQ(policy_->PolicyXferLog.Records.Count, 1u);
    const auto* record = static_cast<const tdn::XferLogRecord*>(policy_->PolicyXferLog.Records.Head->Payload);
    EXPECT_EQ(record->ResourceId, r->ResourceId);
    EXPECT_EQ(record->Reason, UINT(tdn::kReasonGenMips));
    EXPECT_EQ(record->TransferCount, 1u);  // counted before this transfer
    EXPECT_EQ(record->GpuValidMask, 0x1u);
    EXPECT_EQ(record->Description.Width, 32u);
    EXPECT_EQ(r->TransferCount, 2u);

    // Another description of the same resource gets a record of its own; a request with
    // nothing to copy logs nothing.
    r->Desc.Width = 16;
    r->GpuValidMask = 0x1;
    policy_->MakeResourceValid(r, 0x2, 3);
    policy_->MakeResourceValid(r, 0x2, 3);
    EXPECT_EQ(policy_->PolicyXferLog.Records.Count, 2u);
    r->Desc.Width = 32;
}

class LogSwitchTest : public ValidityTest, public ::testing::WithParamInterface<std::pair<UINT, BOOL>> {};

// Settings word 126 and the policy's logging switch must both be on.
TEST_P(LogSwitchTest, NothingIsLoggedUnlessBothSwitchesAreOn) {
    const auto [allowed, logging] = GetParam();
    Make(2, {{tdn::MgpuSettings::XferLogAllowed, allowed}});
    policy_->Logging = logging;
    TestResource* r = Texture(0x1);
    r->PolicyFlags = 1u << 30;
    policy_->MakeResourceValid(r, 0x2, 1);
    EXPECT_EQ(r->GpuValidMask, 0x3u);
    EXPECT_EQ(policy_->PolicyXferLog.Records.Count, allowed == 1 && logging ? 1u : 0u);
}
INSTANTIATE_TEST_SUITE_P(Switches, LogSwitchTest,
                         ::testing::Values(std::pair<UINT, BOOL>{0, TRUE}, std::pair<UINT, BOOL>{1, FALSE},
                                           std::pair<UINT, BOOL>{1, TRUE}));

// ---------------------------------------------------------------------------------------------
// Draws

// A draw's inputs are made valid on the drawing GPU before the draw is issued; the target it
// writes there stays stale on GPU 0 until it is made valid there.
TEST_F(ValidityTest, ADrawOnGpu1ReadsValidInputsAndLeavesItsTargetStaleOnGpu0) {
    Make(2);
    TestResource* texture = Texture(0x1);
    TestResource* vertices = Texture(0x1, 64, 1);
    TestResource* target = Texture(0x1, 32, 16, tdn::kResRenderTarget);
    for (TestResource* r : {texture, vertices, target}) r->PolicyFlags = 1u << 30;
    NamingView textureView(texture), targetView(target);
    state_.block.Stages[2]->Shader = &textureView;  // any bound shader
    state_.block.Stages[2]->ShaderResourceViews[0] = &textureView;
    state_.block.Stages[2]->ViewCount = 1;
    state_.block.VertexBuffers[0] = vertices;
    state_.block.VertexBufferCount = 1;
    state_.block.TargetViews[0] = &targetView;
    state_.block.RenderTargetCount = 1;
    // What the inputs' copies hold when the draw is issued.
    std::vector<UINT> holders;
    policy_->AtDraw = [&] {
        for (TestResource* r : {texture, vertices}) holders.push_back(HoldersOf(r, 0));
    };
    policy_->SetCurrentGpu(1);
    device_->ClearCalls();

    tdn::DrawDesc draw = {};
    draw.Args[0] = 3;
    device_->Draw(&draw);
    EXPECT_EQ(Draws(), (std::vector<std::string>{"DrawOnGpu:1"}));
    EXPECT_EQ(holders, (std::vector<UINT>{0x3, 0x3}));
    EXPECT_EQ(texture->GpuValidMask, 0x3u);

    // The draw's output on GPU 1; GPU 0 keeps its old bytes until asked for.
    std::vector<BYTE> drawn(32 * 16 * 4, 0x5A);
    ASSERT_TRUE(device_->WriteCopy(Handle(target, 1), drawn));
    EXPECT_EQ(target->GpuValidMask, 0x2u);
    EXPECT_NE(Bytes(target, 0), drawn);
    policy_->MakeResourceValid(target, 0x1, 0);
    EXPECT_EQ(Bytes(target, 0), drawn);
    EXPECT_EQ(target->GpuValidMask, 0x3u);
}

// The flush after each GPU's draw when a shared target that is not presented is written.
TEST_F(ValidityTest, ASharedTargetIsFlushedAfterEachDrawUnlessAPrimaryIsDrawnToo) {
    Make(2);
    struct Case {
        const char* name;
        UINT first, second;  // PropertyFlags of the two targets (0: none bound)
        BOOL flushes;
        std::vector<std::string> calls;
    };
    const UINT shared = tdn::kResShared | tdn::kResRenderTarget;
    const std::vector<std::string> flushed = {"DrawOnGpu:0", "FlushOnGpu:0:1", "DrawOnGpu:1", "FlushOnGpu:1:1"};
    const std::vector<std::string> plain = {"DrawOnGpu:0", "DrawOnGpu:1"};
    const Case cases[] = {
        {"shared target", shared, 0, TRUE, flushed},
        {"the kind answers no flush", shared, 0, FALSE, plain},
        {"a primary beside it", shared, tdn::kResPrimary | tdn::kResRenderTarget, TRUE, plain},
        {"a presented shared surface", shared | tdn::kResPresent, 0, TRUE, plain},
        {"no target", 0, 0, TRUE, plain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<NamingView>> views;
        state_.block.RenderTargetCount = 0;
        for (UINT flags : {c.first, c.second}) {
            if (!flags) continue;
            TestResource* r = Texture(0x3, 32, 16, flags);
            views.push_back(std::make_unique<NamingView>(r));
            state_.block.TargetViews[state_.block.RenderTargetCount++] = views.back().get();
        }
        policy_->Flushes = c.flushes;
        policy_->GpuMask = 0x3;
        device_->ClearCalls();
        tdn::DrawDesc draw = {};
        device_->Draw(&draw);
        EXPECT_EQ(Draws(), c.calls);
    }
    state_.block.RenderTargetCount = 0;
}

TEST_F(ValidityTest, WrittenOutputsBecomeValidOnlyWhereTheyWereWrittenButDynamicOnesEverywhere) {
    Make(3);
    TestResource* target = Texture(0x7);
    TestResource* dynamic = Texture(0x1);
    TestResource* depth = Texture(0x7);
    TestResource* uav = Texture(0x7);
    dynamic->Desc.PropertyFlags |= tdn::kResDynamic;
    dynamic->GpuMask = 0x3;
    NamingView t(target), d(dynamic), z(depth), u(uav);
    state_.block.TargetViews[0] = &t;
    state_.block.TargetViews[1] = nullptr;
    state_.block.TargetViews[2] = &d;
    state_.block.TargetViews[3] = &u;
    state_.block.RenderTargetCount = 3;
    state_.block.TargetUavCount = 1;
    state_.block.DepthStencilView = &z;
    policy_->GpuMask = 0x4;
    policy_->MarkDrawOutputsWritten(&state_.block, 0);
    EXPECT_EQ(target->GpuValidMask, 0x4u);
    EXPECT_EQ(dynamic->GpuValidMask, 0x3u);  // every GPU it lives on
    dynamic->GpuMask = 0x7;
    dynamic->Desc.PropertyFlags &= ~tdn::kResDynamic;
    EXPECT_EQ(depth->GpuValidMask, 0x4u);
    EXPECT_EQ(uav->GpuValidMask, 0x4u);
    // Each target slot is noted, the empty one as null.
    EXPECT_EQ(policy_->Noted, (std::vector<tdn::MgpuResource*>{depth, target, nullptr, dynamic, uav}));

    TestResource* written = Texture(0x7);
    NamingView w(written);
    auto* cs = static_cast<tdn::MgpuComputeStageState*>(state_.block.Stages[tdn::kStateComputeStage]);
    cs->UnorderedAccessViews[0] = &w;
    cs->UavCount = 1;
    policy_->GpuMask = 0x2;
    policy_->MarkDispatchOutputsWritten(&state_.block, 0);
    EXPECT_EQ(written->GpuValidMask, 0x2u);
    state_.block.RenderTargetCount = 0;
    state_.block.TargetUavCount = 0;
    state_.block.DepthStencilView = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Clears and partial updates

TEST_F(ValidityTest, AClearThatOverwritesTheWholeTargetTransfersNothing) {
    Make(2);
    struct Case {
        const char* name;
        UINT slices;  // of the view; the texture has one
        UINT rects;
        RECT rect;
        UINT validAfter;
    };
    const Case cases[] = {
        {"no rectangles", 1, 0, {}, 0x1},
        {"one rectangle over it all", 1, 1, {0, 0, 32, 16}, 0x1},
        {"one smaller rectangle", 1, 1, {0, 0, 31, 16}, 0x3},
        {"one rectangle off the origin", 1, 1, {1, 0, 32, 16}, 0x3},
        {"two rectangles", 1, 2, {0, 0, 32, 16}, 0x3},
        {"a view of part of it", 0, 0, {}, 0x3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestResource* r = Texture(0x1);
        r->PolicyFlags = 1u << 30;
        NamingView view(r, c.slices);
        void* views[] = {&view};
        const RECT rects[2] = {c.rect, c.rect};
        tdn::ClearRequest request = {tdn::kClearRenderTarget, views, 1, nullptr, c.rects ? rects : nullptr, c.rects};
        policy_->MakeBoundTargetsValid(&request, 0x2);
        EXPECT_EQ(r->GpuValidMask, c.validAfter);
        EXPECT_EQ(HoldersOf(r, 0), c.validAfter);
    }
}

TEST_F(ValidityTest, AnUpdateIsPartialUnlessItsBoxCoversTheOneSubresource) {
    Make(2);
    TestResource* r = Texture(0x3, 32, 16);
    struct Case {
        const char* name;
        bool box;
        UINT b[6];
        BOOL partial;
    };
    const Case cases[] = {
        {"no box", false, {}, FALSE},
        {"the whole texture", true, {0, 0, 0, 32, 16, 1}, FALSE},
        {"one column short", true, {0, 0, 0, 31, 16, 1}, TRUE},
        {"one row short", true, {0, 0, 0, 32, 15, 1}, TRUE},
        {"off the origin", true, {0, 1, 0, 32, 16, 1}, TRUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(policy_->IsPartialUpdate(r, 0, c.box ? c.b : nullptr), c.partial);
    }
}


// ---------------------------------------------------------------------------------------------
// The stand-in policy: everything runs on the current GPU, presents reach the display GPU

class StandInTest : public ValidityTest {
protected:
    void TearDown() override {
        if (device_ && outputs_) {
            tdn::HashTableDestroy(device_->OutputGpuMasks);
            device_->OutputGpuMasks = saved_outputs_;
        }
        ValidityTest::TearDown();
    }

    // Two GPUs, the stand-in policy of kind 1 moved to GPU 1.
    void MakeStandIn() {
        Make(2);
        tdn::MgpuPolicy::Destroy(device_->Policy);
        policy_ = nullptr;
        stand_in_ = static_cast<tdn::StandInPolicy*>(tdn::StandInPolicy::Create(device_, 1));
        ASSERT_NE(stand_in_, nullptr);
        device_->Policy = stand_in_;
        stand_in_->SetCurrentGpu(1);
    }

    // Video-present source 4 shown by the GPUs of mask.
    void ShowSource4On(UINT mask) {
        if (!outputs_) {
            const tdn::HashTableDesc table = {0, tdn::kHashKindIdentity, 4, 0, 4, 0, [](void* v) { tdn::PrivateHeapFree(v); }};
            saved_outputs_ = device_->OutputGpuMasks;
            device_->OutputGpuMasks = tdn::HashTableCreate(&table);
            ASSERT_NE(device_->OutputGpuMasks, nullptr);
            outputs_ = true;
        }
        const UINT source = 4;
        tdn::HashTableRemove(device_->OutputGpuMasks, &source, 0);
        auto* record = static_cast<tdn::DisplayGpuRecord*>(tdn::PrivateHeapAlloc(sizeof(tdn::DisplayGpuRecord)));
        ASSERT_NE(record, nullptr);
        *record = {mask, nullptr, 0, 0, 0};
        ASSERT_EQ(tdn::HashTableInsert(device_->OutputGpuMasks, record, &source), 0u);
    }

    std::vector<std::string> Named(const char* prefix) const {
        std::vector<std::string> calls;
        for (const std::string& call : device_->Calls()) {
            if (call.rfind(prefix, 0) == 0) calls.push_back(call);
        }
        return calls;
    }

    tdn::StandInPolicy* stand_in_ = nullptr;
    bool outputs_ = false;
    tdn::HashTable* saved_outputs_ = nullptr;
};

// A target written on GPU 1 (by a draw or a clear) stays stale on GPU 0 until a present shown
// by GPU 0 makes it valid there; a flip shown by GPU 1 presents there and leaves GPU 0 stale.
TEST_F(StandInTest, APresentMakesTheSurfaceValidOnTheGpuThatShowsIt) {
    MakeStandIn();
    constexpr UINT kFlip = 1u << 1;
    const UINT primary = tdn::kResRenderTarget | tdn::kResPresent | tdn::kResPrimary;
    struct Case {
        const char* name;
        bool cleared;   // else drawn
        UINT properties, flags, shownBy;
        UINT presentGpu;
    };
    const Case cases[] = {
        {"drawn, blit present", false, tdn::kResRenderTarget, 0, 0x2, 0},
        {"cleared, blit present", true, tdn::kResRenderTarget, 0, 0x2, 0},
        {"drawn, flip of a render target that is not primary", false, tdn::kResRenderTarget, kFlip, 0x2, 0},
        {"drawn, flip of a primary shown by GPU 0", false, primary, kFlip, 0x1, 0},
        {"cleared, flip of a primary shown by GPUs 0 and 1", true, primary, kFlip, 0x3, 0},
        {"drawn, flip of a primary shown by GPU 1", false, primary, kFlip, 0x2, 1},
        {"cleared, blit of a primary shown by GPU 1", true, primary, 0, 0x2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShowSource4On(c.shownBy);
        TestResource* target = Texture(0x3, 32, 16, c.properties);
        target->PolicyFlags = 1u << 30;
        target->Desc.VidPnSourceId = 4;
        NamingView view(target);
        void* views[] = {&view};
        device_->ClearCalls();
        if (c.cleared) {
            tdn::ClearRequest clear = {tdn::kClearRenderTarget, views, 1, nullptr, nullptr, 0};
            stand_in_->BeforeClear(&clear);
        } else {
            state_.block.TargetViews[0] = &view;
            state_.block.RenderTargetCount = 1;
            tdn::DrawDesc draw = {};
            device_->Draw(&draw);
            state_.block.RenderTargetCount = 0;
            state_.block.TargetViews[0] = nullptr;
            EXPECT_EQ(Draws(), (std::vector<std::string>{"DrawOnGpu:1"}));
        }
        // What the GPU wrote, on GPU 1 alone.
        std::vector<BYTE> written(32 * 16 * 4, 0x5A);
        ASSERT_TRUE(device_->WriteCopy(Handle(target, 1), written));
        EXPECT_EQ(target->GpuValidMask, 0x2u);
        EXPECT_NE(Bytes(target, 0), written);

        tdn::GpuPresentSurface10 surface = {target, 0};
        tdn::GpuPresentRecord10 present = {&surface, 1, nullptr, 0, c.flags, nullptr, nullptr, 0};
        EXPECT_EQ(stand_in_->GetDisplayGpu(&present), c.presentGpu);
        device_->ClearCalls();
        EXPECT_EQ(stand_in_->Present(&present), 0u);
        EXPECT_EQ(Named("PresentOnGpu"), (std::vector<std::string>{"PresentOnGpu:" + std::to_string(c.presentGpu)}));
        EXPECT_EQ(Bytes(target, c.presentGpu), written);
        if (c.presentGpu == 0) {
            EXPECT_EQ(target->GpuValidMask, 0x3u);
        } else {
            EXPECT_EQ(target->GpuValidMask, 0x2u);
            EXPECT_NE(Bytes(target, 0), written);
        }
    }
    EXPECT_EQ(stand_in_->GetDisplayGpu(nullptr), 0u);
}

// A draw's and a dispatch's inputs (with an indirect argument buffer) are valid on GPU 1 when
// they run; their outputs are valid afterwards only there, an all-GPU output everywhere.
TEST_F(StandInTest, DrawsAndDispatchesReadValidInputsAndKeepTheirOutputsOnTheCurrentGpu) {
    MakeStandIn();
    TestResource* texture = Texture(0x1);
    TestResource* arguments = Texture(0x1, 64, 1);
    TestResource* target = Texture(0x3, 32, 16, tdn::kResRenderTarget);
    for (TestResource* r : {texture, arguments, target}) r->PolicyFlags = 1u << 30;
    NamingView textureView(texture), targetView(target);

    // An indirect draw reading the texture in the pixel stage.
    state_.block.Stages[4]->Shader = &textureView;
    state_.block.Stages[4]->ShaderResourceViews[0] = &textureView;
    state_.block.Stages[4]->ViewCount = 1;
    state_.block.TargetViews[0] = &targetView;
    state_.block.RenderTargetCount = 1;
    tdn::DrawDesc draw = {};
    draw.Kind = tdn::kDrawKindInstancedIndirect;
    draw.Indirect.ArgumentBuffer = static_cast<tdn::MgpuResource*>(arguments);
    device_->ClearCalls();
    device_->Draw(&draw);
    EXPECT_EQ(Draws(), (std::vector<std::string>{"DrawOnGpu:1"}));
    EXPECT_EQ(HoldersOf(texture, 0), 0x3u);
    EXPECT_EQ(HoldersOf(arguments, 0), 0x3u);
    EXPECT_EQ(target->GpuValidMask, 0x2u);
    state_.block.RenderTargetCount = 0;
    state_.block.Stages[4]->ViewCount = 0;
    state_.block.Stages[4]->Shader = nullptr;

    // An indirect dispatch reading the texture and two unordered-access views.
    struct DispatchCase {
        const char* name;
        bool shader;
        UINT readValid;  // the stage's shader-resource view afterwards
    };
    const DispatchCase cases[] = {
        {"without a compute shader the stage's views are not read", false, 0x1},
        {"with a compute shader its views are read", true, 0x3},
    };
    for (const DispatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh resources: each GPU's copy with its own bytes, valid on GPU 0.
        TestResource* read = Texture(0x1);
        TestResource* uav = Texture(0x1, 32, 16, tdn::kResUnorderedAccess);
        TestResource* shared = Texture(0x1, 32, 16, tdn::kResUnorderedAccess | tdn::kResAllGpus);
        TestResource* dispatchArguments = Texture(0x1, 64, 1);
        for (TestResource* r : {read, uav, shared, dispatchArguments}) r->PolicyFlags = 1u << 30;
        NamingView readView(read), uavView(uav), sharedView(shared);
        auto* cs = static_cast<tdn::MgpuComputeStageState*>(state_.block.Stages[tdn::kStateComputeStage]);
        cs->Shader = c.shader ? &readView : nullptr;
        cs->ShaderResourceViews[0] = &readView;
        cs->ViewCount = 1;
        cs->UnorderedAccessViews[0] = &uavView;
        cs->UnorderedAccessViews[1] = &sharedView;
        cs->UavCount = 2;
        tdn::DispatchDesc dispatch = {};
        dispatch.Kind = tdn::kDispatchKindIndirect;
        dispatch.ArgumentBuffer = static_cast<tdn::MgpuResource*>(dispatchArguments);
        stand_in_->BeforeDispatch(&dispatch);
        EXPECT_EQ(HoldersOf(uav, 0), 0x3u);  // read before it is written
        EXPECT_EQ(HoldersOf(dispatchArguments, 0), 0x3u);
        EXPECT_EQ(HoldersOf(read, 0), c.readValid);
        EXPECT_EQ(read->GpuValidMask, c.readValid);
        EXPECT_EQ(uav->GpuValidMask, 0x2u);
        EXPECT_EQ(shared->GpuValidMask, 0x3u);
        *cs = {};
    }
}

// The flip chain rotates on the current GPU alone with the layer flag set, unless it mixes
// list-form surfaces with others: then the device swaps the identities and no GPU is asked.
TEST_F(StandInTest, ARotationRunsOnTheCurrentGpuUnlessTheChainMixesSurfaceKinds) {
    MakeStandIn();
    struct Case {
        const char* name;
        UINT firstFlags, secondFlags;  // ResourceFlags of the two surfaces
        UINT count;
        bool mixes;
    };
    const Case cases[] = {
        {"two plain surfaces", 0, 0, 2, false},
        {"two list-form surfaces", tdn::kResFlagAllocationList, tdn::kResFlagAllocationList, 2, false},
        {"a list-form surface beside a plain one", tdn::kResFlagAllocationList, 0, 2, true},
        {"a list of one", tdn::kResFlagAllocationList, 0, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestResource* first = Texture(0x3, 32, 16, tdn::kResRenderTarget);
        TestResource* second = Texture(0x3, 32, 16, tdn::kResRenderTarget);
        first->Desc.ResourceFlags |= c.firstFlags;
        second->Desc.ResourceFlags |= c.secondFlags;
        tdn::MgpuResource* chain[] = {first, second};
        tdn::GpuRotateRecord10 rotation = {2, chain, c.count, 0};
        EXPECT_EQ(tdn::StandInPolicy::RotationMixesSurfaceKinds(&rotation), c.mixes ? TRUE : FALSE);
        device_->ClearCalls();
        stand_in_->RotateResourceIdentities(&rotation);
        EXPECT_EQ(Named("RotateResourceIdentitiesOnGpu"),
                  c.mixes ? std::vector<std::string>{} : std::vector<std::string>{"RotateResourceIdentitiesOnGpu:1"});
        EXPECT_EQ(rotation.AllGpus, c.mixes ? 0u : 1u);
        first->Desc.ResourceFlags &= ~c.firstFlags;
        second->Desc.ResourceFlags &= ~c.secondFlags;
    }
}

// A destroyed resource leaves the last present, the GPUs' last references and the sync table;
// another resource's entries stay.
TEST_F(StandInTest, ADestroyedResourceIsForgottenByThePresentAndSyncState) {
    MakeStandIn();
    TestResource* gone = Texture(0x3, 32, 16, tdn::kResRenderTarget);
    TestResource* kept = Texture(0x3, 32, 16, tdn::kResRenderTarget);
    struct Key {
        tdn::AllocationRef Ref;
        UINT Kind, Zero;
    };
    auto keyOf = [](TestResource* r, UINT g, UINT kind) {
        Key key = {};
        r->GetAllocationRef(g, 0, &key.Ref);
        key.Kind = kind;
        return key;
    };
    for (TestResource* r : {gone, kept}) {
        for (UINT g = 0; g < 2; ++g) {
            for (UINT kind : {0u, 1u}) {
                auto* holder = static_cast<tdn::PolicySyncHolder*>(tdn::PrivateHeapAlloc(sizeof(tdn::PolicySyncHolder)));
                ASSERT_NE(holder, nullptr);
                holder->Object = nullptr;
                const Key key = keyOf(r, g, kind);
                ASSERT_NE(key.Ref.Value, 0u);
                ASSERT_EQ(tdn::HashTableInsert(stand_in_->SyncObjectTable, holder, &key), 0u);
            }
        }
    }
    stand_in_->LastPresentSurface = gone;
    stand_in_->LastRef[0] = keyOf(kept, 0, 0).Ref;
    stand_in_->LastRef[1] = keyOf(gone, 1, 0).Ref;

    stand_in_->OnResourceDestroy(gone);
    EXPECT_EQ(stand_in_->LastPresentSurface, nullptr);
    EXPECT_EQ(stand_in_->LastRef[0].Value, keyOf(kept, 0, 0).Ref.Value);
    EXPECT_EQ(stand_in_->LastRef[1].Value, 0u);
    EXPECT_EQ(stand_in_->LastRef[1].Bits, 0u);
    for (UINT g = 0; g < 2; ++g) {
        for (UINT kind : {0u, 1u}) {
            const Key goneKey = keyOf(gone, g, kind), keptKey = keyOf(kept, g, kind);
            EXPECT_EQ(tdn::HashTableFind(stand_in_->SyncObjectTable, &goneKey), nullptr) << g << ":" << kind;
            EXPECT_NE(tdn::HashTableFind(stand_in_->SyncObjectTable, &keptKey), nullptr) << g << ":" << kind;
        }
    }
    // Without a resource nothing changes.
    stand_in_->LastPresentSurface = kept;
    stand_in_->OnResourceDestroy(nullptr);
    EXPECT_EQ(stand_in_->LastPresentSurface, kept);
}

}  // namespace
}  // namespace coretest
