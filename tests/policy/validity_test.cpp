// Draw dispatch and resource validity of the policy over the test flavour: textures on two or
// three simulated GPUs, each copy with its own bytes, transfers through the real cross-GPU
// service, and the flavour's per-GPU call log.
#include "core_fixture.h"
#include "handler_fixture.h"
#include "test_resource.h"

#include "base/hash_table.h"
#include "core/entry_records.h"
#include "core/mgpu_display_gpus.h"
#include "core/mgpu_policy.h"
#include "core/mgpu_query.h"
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

class ValidityTest : public DirectDeviceFixture {
protected:
    void TearDown() override {
        ReleaseResources();
        if (device_) device_->CurrentStateBlock = saved_;
        TearDownInitialisedDevice();
        simgpu::ClearFailures();
        CoreFixture::TearDown();
    }

    // A device of `gpus` GPUs that reach each other directly, no workers (each copy at once).
    void Make(UINT gpus, std::map<UINT, UINT> words = {}) {
        policy_ = MakeDirect<DrawPolicy>(gpus, words);
        ASSERT_NE(policy_, nullptr);
        saved_ = device_->CurrentStateBlock;
        device_->CurrentStateBlock = &state_.block;
    }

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

        tdn::PresentSurface surface = {target, 0};
        tdn::PresentRecord present = {};
        present.Surfaces = &surface;
        present.SurfaceCount = 1;
        present.Flags = c.flags;
        present.PresentOrigin = tdn::kPresentOriginPresent;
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


// The base clear: each view keeps the clear's kind and value while a GPU monitor is on (a
// depth-stencil value is a float and a stencil byte, the rest four words), its frame stamped;
// the clear runs on each GPU of the policy's mask, a GPU that cleared a shared target flushed.
TEST_F(ValidityTest, AClearRunsOnEachGpuOfTheMaskAndTheViewKeepsItsValueForALaterGpu) {
    Make(3);
    struct Case {
        const char* name;
        UINT kind;
        BOOL monitor;
        UINT property;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"render target", tdn::kClearRenderTarget, TRUE, 0, {"ClearOnGpu:0", "ClearOnGpu:2"}},
        {"depth", tdn::kClearDepth, TRUE, 0, {"ClearOnGpu:0", "ClearOnGpu:2"}},
        {"stencil", tdn::kClearStencil, TRUE, 0, {"ClearOnGpu:0", "ClearOnGpu:2"}},
        {"depth and stencil", tdn::kClearDepthStencil, TRUE, 0, {"ClearOnGpu:0", "ClearOnGpu:2"}},
        {"unordered-access words", tdn::kClearUavUint, TRUE, 0, {"ClearOnGpu:0", "ClearOnGpu:2"}},
        {"no monitor", tdn::kClearRenderTarget, FALSE, 0, {"ClearOnGpu:0", "ClearOnGpu:2"}},
        {"shared target", tdn::kClearRenderTarget, TRUE, tdn::kResShared,
         {"ClearOnGpu:0", "FlushOnGpu:0:1", "ClearOnGpu:2", "FlushOnGpu:2:1"}},
        {"shared present surface", tdn::kClearRenderTarget, TRUE, tdn::kResShared | tdn::kResPresent,
         {"ClearOnGpu:0", "ClearOnGpu:2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestResource* r = Texture(0x1, 32, 16, c.property);
        r->PolicyFlags = 1u << 17;
        device_->FrameCounter = 40 + c.kind;
        device_->GpuMonitor = c.monitor;
        policy_->GpuMask = 0x5;
        NamingView view(r);
        void* views[] = {&view};
        const bool depthStencil = c.kind == tdn::kClearDepth || c.kind == tdn::kClearStencil || c.kind == tdn::kClearDepthStencil;
        // The value on the heap at its own size, so that reading past it is caught.
        const size_t size = depthStencil ? sizeof(tdn::ClearDepthStencilValue) : 16;
        std::unique_ptr<BYTE[]> value(new BYTE[size]);
        for (size_t i = 0; i < size; ++i) value[i] = BYTE(0xA0 + i);
        tdn::ClearRequest request = {c.kind, views, 1, value.get(), nullptr, 0};
        device_->ClearCalls();
        policy_->Clear(&request);
        device_->GpuMonitor = FALSE;
        EXPECT_EQ(device_->Calls(), c.calls);
        std::vector<BYTE> kept(view.PendingClearValue, view.PendingClearValue + sizeof view.PendingClearValue);
        std::vector<BYTE> expected(sizeof view.PendingClearValue, 0);
        if (c.monitor) std::copy(value.get(), value.get() + size, expected.begin());
        EXPECT_EQ(view.PendingClearKind, c.monitor ? c.kind : 0u);
        EXPECT_EQ(kept, expected);
        EXPECT_EQ(r->LastCpuWriteFrame, 40 + c.kind);
        EXPECT_EQ(r->GpuValidMask, 0x1u);  // the base clear leaves the valid mask to the kind
    }
}

// Under the occlusion override (settings word 25 = 2) an occlusion query answers word 26 as its
// 64-bit count at once, cut to the caller's data; otherwise the GPUs that ended it are asked
// (the flavour's GPUs without a vendor device answer 1).
TEST_F(ValidityTest, TheOcclusionOverrideAnswersAtOnceWithinTheCallersData) {
    struct Case {
        const char* name;
        UINT mode;  // word 25
        UINT type;
        UINT size;
        UINT result;
        size_t written;  // bytes of the answer at the start of the data
    };
    const Case cases[] = {
        {"no data", 2, 1, 0, 0, 0},
        {"one byte", 2, 1, 1, 0, 1},
        {"three bytes", 2, 1, 3, 0, 3},
        {"four bytes", 2, 1, 4, 0, 4},
        {"the count", 2, 1, 8, 0, 8},
        {"more than the count", 2, 1, 16, 0, 8},
        {"override off", 1, 1, 8, 1, 0},
        {"not occlusion", 2, 2, 8, 1, 0},
    };
    const UINT64 answer = 0x1234567;
    Make(2, {{tdn::MgpuSettings::QueryOverrideValue, UINT(answer)}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        adapter_->Settings->SetWord(tdn::MgpuSettings::QueryOverrideMode, c.mode, tdn::SettingSource::Registry);
        tdn::MgpuQuery* query = tdn::MgpuQuery::Allocate();
        ASSERT_NE(query, nullptr);
        query->Type = c.type;
        query->EndedMask = 0x3;
        // The data on the heap at its own size, so that writing past it is caught.
        std::unique_ptr<BYTE[]> data(new BYTE[c.size ? c.size : 1]);
        std::fill(data.get(), data.get() + (c.size ? c.size : 1), BYTE(0xCD));
        tdn::MgpuQueryDataRequest request = {data.get(), c.size, 0};
        EXPECT_EQ(policy_->QueryGetData(query, &request), c.result);
        tdn::MgpuQuery::Destroy(query, device_);
        std::vector<BYTE> expected(c.size ? c.size : 1, 0xCD);
        for (size_t i = 0; i < c.written; ++i) expected[i] = BYTE(answer >> (8 * i));
        EXPECT_EQ(std::vector<BYTE>(data.get(), data.get() + expected.size()), expected);
    }
}

// A flush reaches the kind's flush mask, or the policy's own mask with flag 16 whatever the
// kind's mask; it succeeds when one GPU's flush did.
TEST_F(ValidityTest, AFlushReachesTheKindsMaskOrWithFlag16ThePolicysOwn) {
    Make(3);
    struct Case {
        const char* name;
        UINT flags;
        UINT active;  // the stand-in's flush mask
        UINT result;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"the kind's mask", 0, 0x6, 1, {"FlushOnGpu:1:2", "FlushOnGpu:2:2"}},
        {"flag 16", 16, 0x6, 1, {"FlushOnGpu:0:2"}},
        {"no GPU", 0, 0, 0, {}},
    };
    const UINT savedActive = device_->ActiveGpuMask;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        policy_->GpuMask = 0x1;
        device_->ActiveGpuMask = c.active;
        device_->ClearCalls();
        EXPECT_EQ(policy_->Flush(c.flags, 2), c.result);
        EXPECT_EQ(device_->Calls(), c.calls);
    }
    device_->ActiveGpuMask = savedActive;
}

// RetrieveSubObject asks the GPUs of the mask until one answers non-zero; with no GPU it fails.
TEST_F(ValidityTest, ASubObjectIsTheFirstNonZeroAnswerOfTheMasksGpus) {
    Make(3);
    struct Case {
        const char* name;
        UINT mask;
        UINT answers[3];
        UINT result;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"all answer 0", 0x5, {0, 0, 0}, 0, {"RetrieveSubObjectOnGpu:0", "RetrieveSubObjectOnGpu:2"}},
        {"the first fails", 0x5, {7, 0, 0}, 7, {"RetrieveSubObjectOnGpu:0"}},
        {"the last fails", 0x7, {0, 0, 9}, 9,
         {"RetrieveSubObjectOnGpu:0", "RetrieveSubObjectOnGpu:1", "RetrieveSubObjectOnGpu:2"}},
        {"no GPU", 0, {0, 0, 0}, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        policy_->GpuMask = c.mask;
        for (UINT g = 0; g < 3; ++g) device_->SubObjectAnswers[g] = c.answers[g];
        device_->ClearCalls();
        EXPECT_EQ(policy_->RetrieveSubObject(nullptr), c.result);
        EXPECT_EQ(device_->Calls(), c.calls);
    }
    policy_->GpuMask = 0x6;
    device_->ClearCalls();
    policy_->ResolveSharedResource(nullptr);
    EXPECT_EQ(device_->Calls(), (std::vector<std::string>{"ResolveSharedResourceOnGpu:1", "ResolveSharedResourceOnGpu:2"}));
}

// Mip generation reads valid contents on the GPUs it runs on and leaves the result valid only
// there (everywhere for a dynamic resource).
TEST_F(ValidityTest, MipsAreMadeFromValidContentsAndAreValidOnlyWhereMade) {
    Make(3);
    struct Case {
        const char* name;
        UINT property;
        UINT placement;
        std::vector<std::string> calls;
        UINT validAfter;
    };
    const Case cases[] = {
        {"the policy's GPU", 0, 0, {"GenerateMipsOnGpu:1"}, 0x2},
        {"dynamic", tdn::kResDynamic, 0, {"GenerateMipsOnGpu:1"}, 0x7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestResource* r = Texture(0x1);
        r->Desc.PropertyFlags |= c.property;  // after its copies are made
        r->PlacementKind = c.placement;
        policy_->GpuMask = 0x2;
        NamingView view(r);
        void* record[] = {&view};
        device_->ClearCalls();
        policy_->GenMips(record);
        std::vector<std::string> mips;
        for (const std::string& call : device_->Calls()) {
            if (call.rfind("GenerateMipsOnGpu", 0) == 0) mips.push_back(call);
        }
        EXPECT_EQ(mips, c.calls);
        EXPECT_EQ(r->GpuValidMask, c.validAfter);
        // The GPUs it ran on read GPU 0's contents first.
        EXPECT_EQ(HoldersOf(r, 0) & 0x2u, 0x2u);
    }
}

}  // namespace
}  // namespace coretest
