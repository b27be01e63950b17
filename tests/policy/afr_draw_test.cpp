// Draws, dispatches, clears and copies under alternate-frame rendering over the test flavour:
// the GPUs each reaches, what was copied to them first (by the bytes of the GPUs' copies), the
// frame-slot stamps writes leave and the transfers that those stamps make unnecessary.
#include "afr_fixture.h"

#include "core/entry_records.h"
#include "base/hash_table.h"
#include "core/mgpu_copy_records.h"
#include "settings/mgpu_settings.h"
#include "win32/machine.h"

#include <algorithm>

namespace coretest {
namespace {

class AfrDrawTest : public AfrFixture {
protected:
    // The render targets bound as the runtime binds them.
    void BindTargets(std::initializer_list<tdn::MgpuView*> views, tdn::MgpuView* depth = nullptr) {
        tdn::MgpuRenderTargetsRecord record = {};
        UINT n = 0;
        for (tdn::MgpuView* v : views) record.Views[n++] = v;
        record.RenderTargetCount = n;
        record.DepthStencilView = depth;
        device_->BroadcastRenderTargets(&record);
    }

    std::vector<std::string> Draw() {
        device_->ClearCalls();
        tdn::DrawDesc draw = {};
        draw.Args[0] = 3;
        device_->Draw(&draw);
        return Named({"DrawOnGpu"});
    }

    // The test's block current, a pixel shader bound with the input as its one view.
    void BindInput(tdn::MgpuView* input) {
        tdn::MgpuStateBlock& b = State();
        b.Stages[2]->Shader = input;  // any bound shader
        b.Stages[2]->ShaderResourceViews[0] = input;
        b.Stages[2]->ViewCount = input ? 1 : 0;
    }
};

// Each frame's draws reach its render GPU alone, the shader input copied there from the GPU
// that has its contents first; the target is then valid only where it was drawn.
TEST_F(AfrDrawTest, EachDrawReachesTheRenderGpuWithItsInputsCopiedThereFirst) {
    Make(3);
    TestResource* input = DirectTexture(0x1);
    TestResource* target = DirectTexture(0x7, tdn::kResRenderTarget);
    MaskedView inputView(input, 0x7), targetView(target, 0x7);
    BindInput(&inputView);
    BindTargets({&targetView});
    const std::vector<BYTE> original = Bytes(input, 0);
    for (UINT g : {0u, 1u, 2u, 0u, 1u}) {
        SCOPED_TRACE(testing::Message() << "frame on GPU " << g);
        policy_->SetCurrentGpu(g);
        EXPECT_EQ(Draw(), CallsOn("DrawOnGpu", 1u << g));
        EXPECT_EQ(Bytes(input, g), original);
        EXPECT_EQ(target->GpuValidMask, 1u << g);
        EXPECT_EQ(policy_->GpuMask, 1u << g);
    }
}

// A target that lives on its own GPU mask sends the draws to every GPU until the targets
// change; with compatibility bit 6 the work mask returns to the render GPU after each draw.
TEST_F(AfrDrawTest, AnOwnMaskTargetSendsDrawsEverywhereUntilTheTargetsChange) {
    Make(3);
    for (UINT word109 : {1u, 2u}) {
        SCOPED_TRACE(testing::Message() << "word 109 " << word109);
        Word(tdn::MgpuSettings::AfrCompatBit6Mode, word109);
        ASSERT_NE(Remake(), nullptr);
        policy_->SetCurrentGpu(1);
        TestResource* own = DirectTexture(0x2, tdn::kResRenderTarget);
        TestResource* plain = DirectTexture(0x2, tdn::kResRenderTarget);
        own->PlacementKind = 1;
        MaskedView ownView(own, 0x7), plainView(plain, 0x7);
        State();
        BindTargets({&ownView});
        EXPECT_EQ(Draw(), CallsOn("DrawOnGpu", 0x7));
        EXPECT_EQ(policy_->GpuMask, word109 == 2 ? 0x2u : 0x7u);
        EXPECT_EQ(Draw(), CallsOn("DrawOnGpu", 0x7));
        // A dispatch that needs one GPU recomputes its own mask.
        tdn::DispatchDesc dispatch = {};
        policy_->BeforeDispatch(&dispatch);
        EXPECT_EQ(policy_->GpuMask, 0x2u);
        BindTargets({&plainView});
        EXPECT_EQ(Draw(), CallsOn("DrawOnGpu", 0x2));
        ReleaseResources();
    }
}

// A clear goes where its views ask: the render GPU, every GPU for a view placed on every GPU
// (and the following draws with it while the targets stay), but a primary's clear stays on
// the render GPU whatever the other views ask.
TEST_F(AfrDrawTest, AClearGoesWhereItsViewsAskButAPrimaryStaysOnTheRenderGpu) {
    Make(3);
    policy_->SetCurrentGpu(2);
    TestResource* plain = DirectTexture(0x4, tdn::kResRenderTarget);
    TestResource* own = DirectTexture(0x4, tdn::kResRenderTarget);
    TestResource* primary = DirectTexture(0x4, tdn::kResRenderTarget | tdn::kResPrimary);
    own->PlacementKind = 1;
    MaskedView plainView(plain, 0x7), ownView(own, 0x7), primaryView(primary, 0x7);
    State();
    BindTargets({&plainView});
    Draw();
    struct Case {
        const char* name;
        std::vector<tdn::MgpuView*> views;
        UINT kind;
        UINT cleared;
        UINT bits;  // AllGpuWorkBits afterwards
        UINT drawn;  // the GPUs of the next draw
    };
    const Case cases[] = {
        {"a plain target", {&plainView}, tdn::kClearRenderTarget, 0x4, 0, 0x4},
        {"a target on every GPU", {&ownView}, tdn::kClearRenderTarget, 0x7, tdn::kAllGpuWorkTarget, 0x7},
        {"depth on every GPU", {&ownView}, tdn::kClearDepth, 0x7, tdn::kAllGpuWorkDepthStencil, 0x7},
        {"a primary beside one on every GPU", {&ownView, &primaryView}, tdn::kClearRenderTarget, 0x4, 0, 0x4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        policy_->AllGpuWorkBits = 0;
        policy_->SetRenderMask(0x4);
        std::vector<void*> list(c.views.begin(), c.views.end());
        tdn::ClearRequest request = {c.kind, list.data(), UINT(list.size()), nullptr, nullptr, 0};
        device_->ClearCalls();
        policy_->Clear(&request);
        EXPECT_EQ(Named({"ClearOnGpu"}), CallsOn("ClearOnGpu", c.cleared));
        EXPECT_EQ(policy_->AllGpuWorkBits, c.bits);
        for (tdn::MgpuView* v : c.views) EXPECT_EQ(v->Desc.Resource->GpuValidMask, c.cleared);
        EXPECT_EQ(Draw(), CallsOn("DrawOnGpu", c.drawn));
    }
}

// Two like textures drawn in turn into each other become twins on the second draw: both on
// every GPU with the input's contents copied everywhere, the draw on every GPU.
TEST_F(AfrDrawTest, TexturesDrawnIntoEachOtherInTurnBecomeTwinsOnEveryGpu) {
    Make(2);
    policy_->SetCurrentGpu(1);
    TestResource* a = DirectTexture(0x2, tdn::kResRenderTarget);
    TestResource* b = DirectTexture(0x2, tdn::kResRenderTarget);
    TestResource* other = DirectTexture(0x2, tdn::kResRenderTarget, 16, 16);
    for (TestResource* r : {a, b, other}) r->PolicyFlags |= 1u << 15;
    MaskedView aView(a, 0x3), bView(b, 0x3), otherView(other, 0x3);

    BindInput(&otherView);
    BindTargets({&aView});
    EXPECT_EQ(Draw(), CallsOn("DrawOnGpu", 0x2));
    EXPECT_EQ(a->TwinLinks[0], nullptr);

    BindInput(&bView);
    BindTargets({&aView});
    EXPECT_EQ(Draw(), CallsOn("DrawOnGpu", 0x2));
    EXPECT_EQ(a->TwinPaired, 0u);

    BindInput(&aView);
    BindTargets({&bView});
    EXPECT_EQ(Draw(), CallsOn("DrawOnGpu", 0x3));
    EXPECT_EQ(a->TwinPaired, 1u);
    EXPECT_EQ(b->TwinPaired, 1u);
    EXPECT_EQ(a->PlacementKind, 1u);
    EXPECT_EQ(b->PlacementKind, 1u);
    EXPECT_EQ(HoldersOf(a, 1), 0x3u);
    EXPECT_EQ(other->TwinPaired, 0u);
}

// While resources with partial viewports live, a draw through one viewport that covers part of
// its target brings the target to every GPU first and draws everywhere.
TEST_F(AfrDrawTest, APartialViewportDrawTransfersItsTargetFirst) {
    Make(2);
    policy_->SetCurrentGpu(0);
    TestResource* target = DirectTexture(0x1, tdn::kResRenderTarget);
    MaskedView view(target, 0x3);
    tdn::MgpuStateBlock& b = State();
    b.ViewportCount = 1;
    BindTargets({&view});
    std::vector<BYTE> seen;
    device_->TargetWrites = TRUE;
    for (bool partial : {false, true}) {
        SCOPED_TRACE(partial ? "partial" : "whole");
        device_->PartialViewport = partial ? TRUE : FALSE;
        policy_->PartialViewportResourceCount = 1;
        target->GpuValidMask = 0x1;
        const std::vector<BYTE> gpu1 = Bytes(target, 1);
        EXPECT_EQ(Draw(), CallsOn("DrawOnGpu", partial ? 0x3 : 0x1));
        EXPECT_EQ(Bytes(target, 1), partial ? Bytes(target, 0) : gpu1);
        BindTargets({&view});
    }
}

// The work mask changes only for a new, non-empty mask; the GPUs that join receive the
// shadowed state before anything else.
TEST_F(AfrDrawTest, SetRenderMaskReplaysTheStateOnlyToJoiningGpus) {
    Make(3);
    policy_->SetCurrentGpu(0);
    tdn::MgpuStateBlock& b = State();
    tdn::PtrListNode* listed = device_->StateBlocks.PushBack(&b);  // the replay reaches it
    ASSERT_NE(listed, nullptr);
    b.ViewportCount = 1;
    b.Viewports[0] = {0, 0, 32, 16, 0, 1};
    for (UINT mask : {0u, 1u}) {
        b.DirtyBits |= tdn::kDirtyViewports;
        device_->ClearCalls();
        policy_->SetRenderMask(mask);
        EXPECT_EQ(Named({"SetViewportsOnGpu"}), std::vector<std::string>{}) << mask;
        EXPECT_EQ(policy_->GpuMask, 1u);
    }
    device_->ClearCalls();
    policy_->SetRenderMask(0x5);
    EXPECT_EQ(Named({"SetViewportsOnGpu"}), CallsOn("SetViewportsOnGpu", 0x6));
    EXPECT_EQ(device_->PolicyGpuMask, 0x5u);
    EXPECT_EQ(device_->BroadcastGpuMask, 0x5u);
    device_->StateBlocks.Remove(listed);
}

// The rewritten-every-frame test over three frame slots: consecutive stamps from the oldest
// slot pass, and with SyncFlags bit 9 only when the newest is the last frame's and the test
// was asked then too.
TEST_F(AfrDrawTest, StampsThatRunOnFromTheOldestSlotMeanRewrittenEveryFrame) {
    Make(2, {{tdn::MgpuSettings::HighPerfGpu, 0}}, AfrGroup{0, 1, 0, {2, 1, 1, 1}});
    ASSERT_EQ(policy_->FrameSlotCount, 3u);
    constexpr UINT kNever = tdn::kNeverWritten;
    struct Case {
        const char* name;
        UINT stamps[3];
        UINT policyFlags, syncFlags;
        UINT frame, lastCheck;
        bool rewritten;
        bool checked;  // the stamps ran on, so the frame of the test is kept
    };
    const Case cases[] = {
        {"7, 8, 6", {7, 8, 6}, 2, 0, 9, 0, true, true},
        {"7, 9, 8", {7, 9, 8}, 2, 0, 10, 0, false, false},
        {"copy form", {5, 6, 7}, 4, 0, 8, 0, true, true},
        {"neither form", {5, 6, 7}, 0, 0, 8, 0, false, false},
        {"a slot never written", {kNever, 0, 1}, 2, 0, 2, 0, false, false},
        {"strict, asked last frame", {7, 8, 6}, 2, 1u << 9, 9, 8, true, true},
        {"strict, not asked last frame", {7, 8, 6}, 2, 1u << 9, 9, 7, false, true},
        {"strict, a frame missed", {7, 8, 6}, 2, 1u << 9, 10, 8, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestResource* r = DirectTexture(0x1);
        r->PolicyFlags |= c.policyFlags;
        r->SyncFlags = c.syncFlags;
        for (UINT s = 0; s < 3; ++s) r->FrameSlotStamps[s] = c.stamps[s];
        r->LastRewriteCheck = c.lastCheck;
        device_->FrameCounter = c.frame;
        const std::vector<BYTE> gpu1 = Bytes(r, 1);
        device_->ClearCalls();
        policy_->MakeResourceValid(r, 0x2, tdn::kReasonClassDraw | tdn::kReasonStageView);
        // Rewritten every frame: every GPU's copy counts as current and nothing is copied.
        EXPECT_EQ(Bytes(r, 1), c.rewritten ? gpu1 : Bytes(r, 0));
        EXPECT_EQ(r->GpuValidMask, 0x3u);
        EXPECT_EQ(r->LastRewriteCheck, c.checked ? c.frame : c.lastCheck);
    }
}

// Writes stamp the frame slot of the frame being drawn (on an asymmetric pair starting on GPU
// 0 with one extra frame: slots 0 and 1 for GPU 0's frames, 2 for GPU 1's), a dynamic target
// every slot at once; a target drawn in each frame of the cycle is no longer copied to the
// GPU that reads it, one without the render-target form (from the application's rule 5 as
// the targets are created, or set on them) still is.
TEST_F(AfrDrawTest, ATargetDrawnEveryFrameIsNoLongerCopiedOnceItsStampsRunOn) {
    Make(2, {{tdn::MgpuSettings::HighPerfGpu, 0}}, AfrGroup{0, 1, 0, {2, 1, 1, 1}});
    ASSERT_EQ(policy_->StartGpu, 0u);
    ASSERT_EQ(policy_->ExtraFrames, 1u);
    struct Variant {
        const char* name;
        bool rule, set;
    };
    for (const Variant& v : {Variant{"rule 5", true, false}, Variant{"render-target form", false, true},
                             Variant{"no form", false, false}}) {
        SCOPED_TRACE(v.name);
        const bool form = v.rule || v.set;
        Profile(0);
        if (v.rule) AddRules({{5, 0, 1}});
        if (HasFatalFailure()) return;
        TestResource* target = DirectTexture(0x1, tdn::kResRenderTarget);
        TestResource* dynamic = DirectTexture(0x1, tdn::kResRenderTarget);
        dynamic->Desc.PropertyFlags |= tdn::kResDynamic;  // written by the CPU, seen by every GPU
        for (TestResource* r : {target, dynamic}) r->PolicyFlags |= v.set ? 1u << 1 : 0;
        MaskedView targetView(target, 0x3), dynamicView(dynamic, 0x3);
        State();
        BindTargets({&targetView, &dynamicView});
        struct Frame {
            UINT gpu, extra;
        };
        const Frame frames[] = {{0, 0}, {0, 1}, {1, 0}};
        UINT frame = 20;
        for (const Frame& f : frames) {
            device_->FrameCounter = frame++;
            policy_->SetCurrentGpu(f.gpu);
            policy_->ExtraFrameCounter = f.extra;
            Draw();
        }
        const UINT none = tdn::kNeverWritten;
        const std::vector<UINT> stamps(target->FrameSlotStamps, target->FrameSlotStamps + 4);
        EXPECT_EQ(stamps, form ? (std::vector<UINT>{20, 21, 22, none}) : std::vector<UINT>(4, none));
        const std::vector<UINT> dynamicStamps(dynamic->FrameSlotStamps, dynamic->FrameSlotStamps + 4);
        EXPECT_EQ(dynamicStamps, form ? (std::vector<UINT>{22, 22, 22, none}) : std::vector<UINT>(4, none));

        // The next frame reads the target on GPU 0.
        device_->FrameCounter = frame;
        policy_->SetCurrentGpu(0);
        const std::vector<BYTE> gpu0 = Bytes(target, 0);
        policy_->MakeResourceValid(target, 0x1, tdn::kReasonClassDraw | tdn::kReasonStageView);
        EXPECT_EQ(Bytes(target, 0) == gpu0, form);
        EXPECT_EQ(Bytes(target, 0) == Bytes(target, 1), !form);
        ReleaseResources();
    }
}

// What counts as a partial update: every update of a resource of several subresources with
// compatibility bit 3; else a box that leaves part of its subresource, unless PolicyFlags bit
// 14 makes every update whole.
TEST_F(AfrDrawTest, APartialUpdateLeavesPartOfItsSubresource) {
    Make(2);
    TestResource* r = DirectTexture(0x1, 0, 16, 8);
    struct Case {
        const char* name;
        bool box;
        UINT b[6];
        UINT policyFlags, subresources, compat;
        bool partial;
    };
    const Case cases[] = {
        {"no box", false, {}, 0, 1, 0, false},
        {"the whole subresource", true, {0, 0, 0, 16, 8, 1}, 0, 1, 0, false},
        {"left 1", true, {1, 0, 0, 16, 8, 1}, 0, 1, 0, true},
        {"one row short", true, {0, 0, 0, 16, 7, 1}, 0, 1, 0, true},
        {"whole updates", true, {1, 0, 0, 16, 8, 1}, 1u << 14, 1, 0, false},
        {"several subresources", false, {}, 0, 2, 0, false},
        {"several subresources, bit 3", false, {}, 0, 2, tdn::kAfrCompatSubresourcesPartial, true},
    };
    const UINT count = r->SubresourceCount;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        r->PolicyFlags = kDirectTransfers | c.policyFlags;
        r->SubresourceCount = c.subresources;
        policy_->AfrCompatFlags = c.compat;
        EXPECT_EQ(policy_->IsPartialUpdate(r, 0, c.box ? c.b : nullptr), c.partial ? TRUE : FALSE);
    }
    r->SubresourceCount = count;
}

// Copies: on the render GPU, or on the GPUs that hold both resources and current source
// contents for a source created on every GPU; a dynamic destination made static and copied
// on one GPU; a partial copy into a stale GPU brings the destination there first unless the
// copy covers all that differs there.
TEST_F(AfrDrawTest, CopiesRunWhereTheirResourcesAreCurrent) {
    Make(3, {{tdn::MgpuSettings::StaticResourceWord96, 1}});
    policy_->SetCurrentGpu(1);
    struct Case {
        const char* name;
        UINT sourceProps, sourceValid;
        UINT destinationProps, destinationValid;
        bool region;
        UINT point[3];
        UINT dirty[4];  // per GPU the dirty range's end (from 0), 0 none
        UINT copied;    // the GPUs of the per-GPU copy
        UINT destinationTransferredTo;
        UINT validAfter;
    };
    const UINT onAll = 1u << 19;
    const Case cases[] = {
        {"on the render GPU", 0, 0x1, 0, 0x7, false, {}, {}, 0x2, 0, 0x2},
        {"a replicated source where it is current", onAll, 0x5, 0, 0x7, false, {}, {}, 0x7, 0, 0x7},
        {"a replicated source, stale on GPU 2", onAll, 0x1, 0, 0x7, false, {}, {}, 0x3, 0, 0x3},
        {"a dynamic destination", 0, 0x1, tdn::kResDynamic, 0x7, false, {}, {}, 0x2, 0, 0x2},
        {"a partial copy into a stale GPU", 0, 0x1, 0, 0x1, true, {4, 0, 0}, {}, 0x2, 0x2, 0x2},
        {"the dirty range inside the copy", 0, 0x1, 0, 0x1, true, {0, 0, 0}, {0, 8, 0, 0}, 0x2, 0, 0x2},
        {"the dirty range beyond the copy", 0, 0x1, 0, 0x1, true, {0, 0, 0}, {0, 24, 0, 0}, 0x2, 0x2, 0x2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestResource* source = DirectTexture(c.sourceValid, c.sourceProps, 16, 8);
        TestResource* destination = DirectTexture(c.destinationValid);
        destination->Desc.PropertyFlags |= c.destinationProps;
        tdn::MgpuDirtyRange ranges[4] = {};
        bool dirty = false;
        for (UINT g = 0; g < 3; ++g) {
            if (!c.dirty[g]) continue;
            ranges[g] = {0, c.dirty[g]};
            destination->DirtyRanges[g] = &ranges[g];
            dirty = true;
        }
        if (dirty) destination->PolicyFlags |= tdn::kPolicyDirtyRanges;
        const std::vector<BYTE> destination0 = Bytes(destination, 0);
        const std::vector<BYTE> destination1 = Bytes(destination, 1);
        const UINT sourceBox[6] = {0, 0, 0, 16, 8, 1};
        tdn::MgpuCopyRegion region = {0, 0, c.point, sourceBox, 0};
        tdn::MgpuCopyRecord copy = {destination, source, c.region ? &region : nullptr, 0, nullptr, c.region ? 1u : 0u};
        device_->ClearCalls();
        policy_->CopyResource(&copy);
        EXPECT_EQ(Named({"CopyResourceOnGpu"}), CallsOn("CopyResourceOnGpu", c.copied));
        EXPECT_EQ(destination->GpuValidMask, c.validAfter);
        // The destination's last row, which no copy here writes, shows whether GPU 0's contents
        // reached GPU 1 first.
        const size_t lastRow = destination0.size() - 32 * 4;
        const std::vector<BYTE> after1 = Bytes(destination, 1);
        ASSERT_EQ(after1.size(), destination0.size());
        EXPECT_EQ(std::equal(after1.begin() + lastRow, after1.end(), destination0.begin() + lastRow),
                  (c.destinationTransferredTo & 0x2) != 0);
        EXPECT_NE(destination0, destination1);
        if (c.destinationProps & tdn::kResDynamic) {
            EXPECT_EQ(destination->Desc.PropertyFlags & tdn::kResDynamic, 0u);
        }
        for (UINT g = 0; g < 3; ++g) destination->DirtyRanges[g] = nullptr;
    }
}

// A rotation moves each present allocation handle one resource towards the front of the list
// and the device's table then names, under each handle, the runtime resource that holds it; an
// entry the table cannot take leaves the rest as they are.
TEST_F(AfrDrawTest, ARotationMovesThePresentHandlesAndNamesTheirResources) {
    Make(2);
    const tdn::HashTableDesc desc = {0, 1, 4, 0, 4, 0, [](void* v) { tdn::FreeAligned(v); }};
    device_->AllocationHandleTable = tdn::HashTableCreate(&desc);
    ASSERT_NE(device_->AllocationHandleTable, nullptr);
    std::vector<TestResource*> chain;
    for (UINT i = 0; i < 3; ++i) {
        chain.push_back(DirectTexture(0x3, tdn::kResPresent));
        chain.back()->PresentHandle = 11 * (i + 1);
        chain.back()->RuntimeHandle = 0x1000 + i;
    }
    auto named = [&](UINT handle) {
        const auto* value = static_cast<const UINT64*>(tdn::HashTableFind(device_->AllocationHandleTable, &handle));
        return value ? *value : 0;
    };
    tdn::MgpuResource* list[3] = {chain[0], chain[1], chain[2]};
    tdn::RotateRequest rotation = {3, list, 3, 0};
    policy_->RotateResourceIdentities(&rotation);
    EXPECT_EQ((std::vector<UINT>{chain[0]->PresentHandle, chain[1]->PresentHandle, chain[2]->PresentHandle}),
              (std::vector<UINT>{22, 33, 11}));
    EXPECT_EQ((std::vector<UINT64>{named(22), named(33), named(11)}), (std::vector<UINT64>{0x1000, 0x1001, 0x1002}));

    // Without memory for one new entry the other handles are still named.
    tdnwin32::FailHeapAllocOfSize(sizeof(UINT64) + 16);
    chain[0]->PresentHandle = 44;
    policy_->RotateResourceIdentities(&rotation);
    tdnwin32::ClearFailures();
    EXPECT_EQ((std::vector<UINT>{chain[0]->PresentHandle, chain[1]->PresentHandle, chain[2]->PresentHandle}),
              (std::vector<UINT>{33, 11, 44}));
    EXPECT_EQ(named(44), 0u);
    EXPECT_EQ((std::vector<UINT64>{named(33), named(11)}), (std::vector<UINT64>{0x1000, 0x1001}));
    tdn::HashTableDestroy(device_->AllocationHandleTable);
    device_->AllocationHandleTable = nullptr;
}

}  // namespace
}  // namespace coretest
