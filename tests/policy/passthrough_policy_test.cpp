// The pass-through policy over the test flavour: the factory's kind-2 policy and its render
// GPU, where new resources are placed (rows of a description and the machine's facts in, the
// record out), the draw, clear and dispatch hooks by what they made valid and re-sent per GPU,
// the answers the device asks, and the status line.
#include "handler_fixture.h"

#include "adapter/mgpu_adapter.h"
#include "core/mgpu_display_gpus.h"
#include "core/entry_records.h"
#include "policy/passthrough_policy.h"
#include "policy/policy_kind.h"

#include <cstring>
#include <string>
#include <vector>

namespace coretest {
namespace {

using tdn::MgpuSettings;

// Checks that the pass-through policy keeps a two-GPU device's work on one render GPU, which is
// GPU 1 unless a test names another primary. Make builds the machine and the device, sets the
// adapter's facts and swaps the policy in; the tests then call the policy or the device and read
// the record filled, the resources' valid masks or the recorded device calls. Finish undoes this,
// so tests whose cases need a fresh machine pair Make and Finish per case, and the others leave it
// to TearDown. In a GPU mask bit n is GPU n: 0x2 is GPU 1 alone, 0x3 both.
constexpr UINT kForeign = tdn::kMgpuConfigGpu0Foreign;
constexpr UINT kLd = tdn::kMgpuConfigLdMode;
// The one key ShowSourceOn puts in the output table; a description or surface has to carry it as
// its VidPnSourceId to be found there.
constexpr UINT kSource = 4;

class PassthroughTest : public DirectDeviceFixture {
protected:
    // Also runs after a table test has finished its last case, so Finish has to cope with a device
    // that is already gone.
    void TearDown() override { Finish(); }

    // Two GPUs, the adapter rendering on GPU 1 alone (a switchable pair, or a linked pair kept
    // on one GPU), with the factory's kind-2 policy.
    void Make(UINT configFlags = 0, bool monitor = false, const std::map<UINT, UINT>& words = {}, UINT primary = 1) {
        MakeDevice(2, words, 0, configFlags);
        // A failed ASSERT inside MakeDevice returns only from MakeDevice, so without this check
        // the lines below would use a device that was never made.
        if (HasFatalFailure()) return;
        // The adapter's fields come before the policy is created, because the policy picks its
        // render GPU at the start from PrimaryGpu. A primary outside the pair keeps its number
        // here, while the mask falls back to GPU 1: 3 gives 1 << 1 = 0x2.
        adapter_->PrimaryGpu = primary;
        adapter_->GpuMask = 1u << (primary < 2 ? primary : 1);
        adapter_->Symmetric = 0;
        adapter_->PairCapsActive = 0;
        device_->GpuMonitor = monitor ? TRUE : FALSE;
        // Both GPUs count as opened. A case that wants fewer has to change this after Make.
        device_->ActiveGpuMask = 0x3;
        device_->SetDeviceFlags(tdn::kDeviceFlagPairFlag2, false);
        // The device comes with a policy of its own, which must go before its pointer is
        // overwritten. The cast below holds because the factory was asked for the pass-through
        // kind.
        tdn::MgpuPolicy::Destroy(device_->Policy);
        device_->Policy = tdn::MgpuPolicy::Create(device_, tdn::PolicyKindPassthrough);
        policy_ = static_cast<tdn::PassthroughPolicy*>(device_->Policy);
        ASSERT_NE(policy_, nullptr);
        // The tests bind targets in a block of the fixture's own. The device's block is kept so
        // that Finish can put it back before the device is torn down.
        saved_ = device_->CurrentStateBlock;
        device_->CurrentStateBlock = &stages_.block;
    }

    // The device and the machine gone, for the next case of a table.
    void Finish() {
        // Runs only if ShowSourceOn replaced the table. The fixture's table is destroyed and the
        // device's earlier one put back, so that the device goes down with what it had.
        if (outputs_ && device_) {
            tdn::HashTableDestroy(device_->OutputGpuMasks);
            device_->OutputGpuMasks = savedOutputs_;
        }
        outputs_ = false;
        // Resources go while their device still exists, then the device, then the machine under
        // it.
        ReleaseResources();
        if (device_) device_->CurrentStateBlock = saved_;
        TearDownInitialisedDevice();
        TearDownMachine();
    }

    // Video-present source 4 shown by the GPUs of mask.
    void ShowSourceOn(UINT mask) {
        // The table frees its values with PrivateHeapFree, so the records must come from
        // PrivateHeapAlloc, and an inserted record belongs to the table.
        const tdn::HashTableDesc table = {0, tdn::kHashKindIdentity, 4, 0, 4, 0, [](void* v) { tdn::PrivateHeapFree(v); }};
        savedOutputs_ = device_->OutputGpuMasks;
        device_->OutputGpuMasks = tdn::HashTableCreate(&table);
        ASSERT_NE(device_->OutputGpuMasks, nullptr);
        // Set as soon as the device holds the new table, so that Finish restores the old one even
        // if an ASSERT below fails.
        outputs_ = true;
        auto* record = static_cast<tdn::DisplayGpuRecord*>(tdn::PrivateHeapAlloc(sizeof(tdn::DisplayGpuRecord)));
        ASSERT_NE(record, nullptr);
        *record = {mask, nullptr, 0, 0, 0};
        const UINT source = kSource;
        ASSERT_EQ(tdn::HashTableInsert(device_->OutputGpuMasks, record, &source), 0u);
    }

    tdn::ResourcePolicyRecord Classify(const tdn::MgpuResourceDesc& desc) {
        // Starts from zero, so a field the policy leaves alone reads as 0 in the comparisons.
        tdn::ResourcePolicyRecord record = {};
        policy_->ClassifyResource(&desc, &record);
        return record;
    }

    std::string Line(tdn::MgpuResource* surface, UINT flags, UINT chars = 256) {
        // One element more than the policy is told of, filled with '#'. A missing terminator or a
        // wrong returned length then shows up as a line whose size differs from n.
        std::vector<WCHAR> text(chars + 1, WCHAR('#'));
        const UINT n = policy_->GetHudPolicyLine(text.data(), chars, surface, flags);
        std::string line;
        for (size_t i = 0; i < text.size() && text[i]; ++i) line += char(text[i]);
        EXPECT_EQ(line.size(), size_t(n));
        return line;
    }

    tdn::PassthroughPolicy* policy_ = nullptr;
    tdn::MgpuStateBlock* saved_ = nullptr;
    StageBlock stages_;
    tdn::HashTable* savedOutputs_ = nullptr;
    bool outputs_ = false;
};

// The render GPU is the adapter's primary GPU within the group, and the policy's GPU mask and
// the device's broadcast follow it.
TEST_F(PassthroughTest, TheFactoryStartsKind2OnThePrimaryGpuWithinTheGroup) {
    struct Case {
        const char* name;
        UINT primary, gpu;
    };
    // With two GPUs a primary of 3 names none of them, and GPU 1 is taken.
    const Case cases[] = {{"primary GPU 1", 1, 1}, {"primary GPU 0", 0, 0}, {"primary GPU 3 of two", 3, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(kForeign, false, {}, c.primary);
        EXPECT_EQ(policy_->CurrentGpu, c.gpu);
        EXPECT_EQ(policy_->GetGpuMask(), 1u << c.gpu);
        EXPECT_EQ(policy_->GetPresentGpu(), c.gpu);
        EXPECT_EQ(device_->BroadcastGpuMask, 1u << c.gpu) << "state goes to the render GPU at once";
        // Each case needs a new policy, since the render GPU checked here is the one it starts on.
        Finish();
    }
}

// Placement: where a resource lives (GpuMask), which GPUs get it on first use, and the policy
// bits the present and transfer paths read. The adapter renders on GPU 1; GPU 0 is the maker's
// unless the row says foreign.
TEST_F(PassthroughTest, PlacementFollowsTheDisplayAndTheRenderGpu) {
    // Bits of the record's first policy word. The row names tell their use: staging for a
    // transfer, never transferred, double-buffered, and placed for the display.
    constexpr UINT kStaging = 1u << 0, kNever = 1u << 4, kPair = 1u << 17, kDisplay = 1u << 30;
    constexpr UINT kPresent = tdn::kResPresent, kPrimary = tdn::kResPrimary, kShared = tdn::kResShared;
    struct Case {
        const char* name;
        UINT properties, resourceFlags, samples, purpose;
        bool onSource;  // names source 4 (shown by `shownBy`)
        UINT shownBy;
        UINT configFlags;
        bool monitor;
        // The GPUs the device has opened, put over the 0x3 that Make sets.
        UINT active;
        std::map<UINT, UINT> words;
        // What the record holds.
        UINT gpuMask, pending, policyBits, recordFlags, extra;
    };
    // Only these four bits are compared; others in the word may change without failing a row.
    const UINT bits = kStaging | kNever | kPair | kDisplay;
    // GpuMask and PendingGpuMask never overlap, and together they cover both GPUs in every row but
    // the one with a creation purpose. An output on GPU 1 gives 0x2 now and 0x1 later; with only
    // GPU 0 opened it is 0x1 now and 0x2 later. The purpose 2 gives 0x2 and leaves nothing
    // pending. Without the monitor the unshared plain textures carry kNever, and with it they do
    // not.
    const std::vector<Case> cases = {
        {"a texture, no GPU monitor: never transferred", 0, 0, 1, 0, false, 0, 0, false, 3, {}, 0x3, 0, kStaging | kNever, 0, 0},
        {"a texture with the monitor", 0, 0, 1, 0, false, 0, 0, true, 3, {}, 0x3, 0, kStaging, 0, 0},
        {"a texture on an output of GPU 1: GPU 0 made on first use", 0, 0, 1, 0, true, 0x2, 0, true, 3, {}, 0x2, 0x1,
         kStaging, 0, 0},
        {"the same without the monitor", 0, 0, 1, 0, true, 0x2, 0, false, 3, {}, 0x2, 0x1, kStaging | kNever, 0, 0},
        {"a GPU the device has not opened waits for first use", 0, 0, 1, 0, false, 0, 0, true, 1, {}, 0x1, 0x2, kStaging, 0,
         0},
        {"a multisampled window surface makes a companion", kPresent, 0, 4, 0, false, 0, 0, false, 3, {}, 0x3, 0,
         kStaging | kNever, 1, 0},
        {"a single-sample window surface does not", kPresent, 0, 1, 0, false, 0, 0, false, 3, {}, 0x3, 0, kStaging | kNever,
         0, 0},
        {"a primary shown by the maker's GPU 0", kPresent | kPrimary, 0, 1, 0, false, 0, 0, false, 3, {}, 0x3, 0,
         kNever | kDisplay, 0, 0},
        {"a primary shown by a foreign GPU 0 goes through staging", kPresent | kPrimary, 0, 1, 0, false, 0, kForeign, false,
         3, {}, 0x3, 0, kStaging | kNever, 0, 0},
        {"word 104 sends a primary through staging", kPresent | kPrimary, 0, 1, 0, false, 0, 0, false, 3,
         {{MgpuSettings::ClassifyWord104, 1}}, 0x3, 0, kStaging | kNever | kDisplay, 0, 0},
        {"a shared primary is not placed for the display", kPresent | kPrimary | kShared, 0, 1, 0, false, 0, 0, true, 3, {},
         0x3, 0, kStaging, 0, 0},
        {"a shared resource waiting for GPUs gets the render GPU later", kShared | tdn::kResHasPending, 0, 1, 0, false, 0, 0,
         true, 3, {}, 0x1, 0x2, kStaging, 0, 0},
        {"an unshared one gets GPU 0 later", tdn::kResHasPending, 0, 1, 0, false, 0, 0, true, 3, {}, 0x2, 0x1, kStaging, 0,
         0},
        {"a render target discarded at present is double-buffered", tdn::kResRenderTarget | (1u << 27), 0, 1, 0, false, 0,
         0, true, 3, {}, 0x3, 0, kStaging | kPair, 0, 0},
        {"word 222 at 0 keeps it single", tdn::kResRenderTarget | (1u << 27), 0, 1, 0, false, 0, 0, true, 3,
         {{MgpuSettings::ClassifyWord222, 0}}, 0x3, 0, kStaging, 0, 0},
        {"word 226 double-buffers an unshared target", tdn::kResRenderTarget, 0, 1, 0, false, 0, 0, true, 3,
         {{MgpuSettings::ClassifyWord226, 1}}, 0x3, 0, kStaging | kPair, 0, 0},
        {"a creation purpose decides the GPUs", 0, 0, 1, 2, false, 0, 0, true, 3, {}, 0x2, 0, kStaging, 0, 0},
        {"a flip chain of its own allocations", 0, tdn::kResFlagAllocationList, 1, 0, false, 0, 0, true, 3, {}, 0x3, 0,
         kStaging, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(c.configFlags, c.monitor, c.words);
        if (HasFatalFailure()) return;
        // After Make, which sets the mask to 0x3, and before the classification that reads it.
        device_->ActiveGpuMask = c.active;
        if (c.onSource) ShowSourceOn(c.shownBy);
        tdn::MgpuResourceDesc desc = Describe(3, kTextureFormat, 32, 16, tdn::kUsageDefault, c.properties);
        desc.ResourceFlags = c.resourceFlags;
        desc.SampleCount = c.samples;
        desc.FlavourWords104[0] = c.purpose;
        // Set only for the rows that name a source, as the others are to be placed without looking
        // at an output.
        if (c.onSource) desc.VidPnSourceId = kSource;
        const tdn::ResourcePolicyRecord r = Classify(desc);
        EXPECT_EQ(r.GpuMask, c.gpuMask);
        EXPECT_EQ(r.PendingGpuMask, c.pending);
        EXPECT_EQ(r.PolicyWords[0] & bits, c.policyBits);
        EXPECT_EQ(r.Flags, c.recordFlags);
        EXPECT_EQ(r.ExtraAllocations, c.extra);
        EXPECT_EQ(r.PlacementKind, 0u);
        Finish();
    }
}

// A resource made through the core lands where placement put it: only the render GPU and the
// GPU that shows it get a vendor resource, and the GPU made on first use gets none yet.
TEST_F(PassthroughTest, AResourceIsCreatedOnlyOnTheGpusPlacementNames) {
    Make(kForeign, true);
    ShowSourceOn(0x2);
    tdn::MgpuResourceDesc desc = Describe(3, kTextureFormat, 32, 16);
    desc.VidPnSourceId = kSource;
    // Drops the calls made while the device was set up, so that only those of this resource's
    // creation are compared.
    device_->ClearCalls();
    TestResource* r = TestResource::Make(desc);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->Init(device_, &desc, nullptr), 0u);
    resources_.push_back(r);
    EXPECT_EQ(r->GpuMask, 0x2u);
    EXPECT_EQ(r->PendingGpuMask, 0x1u);
    // Named takes the calls of that name whatever their GPU, so a creation on GPU 0 would make the
    // lists differ.
    EXPECT_EQ(Named({"CreateResourceOnGpu"}), CallsOn("CreateResourceOnGpu", 0x2));
}

// The hooks keep everything on the render GPU: inputs made valid there (the extra buffer of
// the draw kinds that name one), outputs valid only there, and the targets a swap moved re-sent
// there before the work.
TEST_F(PassthroughTest, DrawsClearsAndDispatchesReadAndWriteOnTheRenderGpu) {
    // One device serves the whole table, so each case makes new textures and puts the bindings
    // back at its end.
    Make(kForeign, true);
    struct Case {
        const char* name;
        UINT drawKind;  // or kClear / kDispatch
        UINT clearKind;
        bool extraMadeValid;
        bool rebinds;
    };
    // Share the drawKind field with the real draw kinds, so they must stay clear of those values.
    constexpr UINT kClear = 100, kDispatchIndirect = 101;
    const Case cases[] = {
        {"a plain draw", tdn::kDrawKindDraw, 0, false, true},
        {"an indirect draw reads its arguments", tdn::kDrawKindInstancedIndirect, 0, true, true},
        {"the first extension draw reads its operand", tdn::kDrawKindExtensionFirst, 0, true, true},
        {"the second extension draw reads its operand", tdn::kDrawKindExtensionFirst + 1, 0, true, true},
        {"the third does not", tdn::kDrawKindExtensionFirst + 2, 0, false, true},
        {"a render-target clear", kClear, tdn::kClearRenderTarget, false, true},
        {"a depth clear re-sends nothing", kClear, tdn::kClearDepth, false, false},
        {"an indirect dispatch reads its arguments", kDispatchIndirect, 0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both textures start with their newest bytes on GPU 0 alone, the GPU that does not
        // render, so a hook that does nothing leaves 0x1.
        TestResource* target = Texture(0x1);
        TestResource* extra = Texture(0x1);
        MaskedView view(target, 0x3);
        void* views[1] = {&view};
        stages_.block.TargetViews[0] = &view;
        stages_.block.RenderTargetCount = 1;
        // Marks target 0 as moved by a swap. A hook that re-sends the targets must clear the bit
        // again, and one that does not must leave it.
        policy_->RebindTargetMask = 1;
        device_->ClearCalls();
        if (c.drawKind == kClear) {
            tdn::ClearRequest clear = {c.clearKind, views, 1, nullptr, nullptr, 0};
            policy_->BeforeClear(&clear);
        } else if (c.drawKind == kDispatchIndirect) {
            tdn::DispatchDesc dispatch = {};
            dispatch.Kind = tdn::kDispatchKindIndirect;
            dispatch.ArgumentBuffer = extra;
            policy_->BeforeDispatch(&dispatch);
        } else {
            tdn::DrawDesc draw = {};
            draw.Kind = c.drawKind;
            if (c.drawKind == tdn::kDrawKindInstancedIndirect) {
                draw.Indirect.ArgumentBuffer = extra;
            } else {
                tdn::MgpuResource* operand = extra;
                // Copied as bytes because the block is raw storage. The plain draw and the third
                // extension draw get the operand too, which shows that the kind decides whether it
                // is read and not the pointer being there.
                std::memcpy(draw.Block + 24, &operand, sizeof operand);
            }
            policy_->BeforeDraw(&draw);
        }
        const bool wrote = c.drawKind != kDispatchIndirect;
        // A written target is valid on GPU 1 only, 0x2, as GPU 0's bytes are now old. A dispatch
        // is not told of the target, so that keeps 0x1.
        EXPECT_EQ(target->GpuValidMask, wrote ? 0x2u : 0x1u) << "the target holds the newest bytes on GPU 1 alone";
        // Reading adds the render GPU to the valid ones, 0x1 | 0x2 = 0x3, since the copy leaves
        // GPU 0's bytes as new as before.
        EXPECT_EQ(extra->GpuValidMask, c.extraMadeValid ? 0x3u : 0x1u);
        if (c.extraMadeValid) {
            EXPECT_EQ(Bytes(extra, 1), Bytes(extra, 0));
        }
        EXPECT_EQ(Named({"SetRenderTargetsOnGpu"}).size(), c.rebinds ? 1u : 0u);
        for (const std::string& call : Named({"SetRenderTargetsOnGpu", "ResourceCopyOnGpu"})) {
            // A recorded call reads as its name, a colon and the GPU, so the two characters from
            // the first colon on must be ":1".
            EXPECT_EQ(call.substr(call.find(':'), 2), ":1") << call;
        }
        EXPECT_EQ(policy_->RebindTargetMask, c.rebinds ? 0u : 1u);
        // The view lives only for this case while the block outlives it, so the binding has to go
        // before the next round.
        stages_.block.TargetViews[0] = nullptr;
        stages_.block.RenderTargetCount = 0;
        policy_->RebindTargetMask = 0;
    }
}

// A copy through the device reaches the render GPU alone, from a source made valid there, and
// leaves the destination's newest bytes there.
TEST_F(PassthroughTest, ACopyRunsOnTheRenderGpuWithTheSourcesNewestBytes) {
    Make(kForeign, true);
    TestResource* source = Texture(0x1);
    TestResource* destination = Texture(0x1);
    // Taken before the copy, as the reference for both resources afterwards.
    const std::vector<BYTE> newest = Bytes(source, 0);
    device_->ClearCalls();
    const tdn::MgpuCopyRecord copy = {destination, source, nullptr, 0, nullptr, tdn::kGpuCopy};
    // Goes through the device and not straight to the policy, so the routing to one GPU is tested
    // together with the move of the source's bytes.
    device_->RouteResourceCopy(&copy);
    EXPECT_EQ(Named({"CopyResourceOnGpu"}), CallsOn("CopyResourceOnGpu", 0x2));
    EXPECT_EQ(Bytes(source, 1), newest);
    EXPECT_EQ(Bytes(destination, 1), newest);
    // The copy replaced the destination's content on GPU 1, so its old bytes on GPU 0 no longer
    // count.
    EXPECT_EQ(destination->GpuValidMask, 0x2u);
}

// The answers the device asks of the policy, by the machine's facts.
TEST_F(PassthroughTest, TheSmallAnswersFollowTheMachine) {
    struct Case {
        const char* name;
        UINT configFlags, workers;
        std::map<UINT, UINT> words;
        UINT presentFlags;
        BOOL tracksFlipChain, secondary;
        UINT copyEngineGpu0, copyEngineGpu1;
        UINT syncKind0, syncKind1;  // NeedsPresentSyncOnGpu (GPU 1, kind)
    };
    // GPU 1 needs the copy engine in every row and GPU 0 in none. Sync of kind 0 is needed only in
    // the row with present bit 5, and sync of kind 1 in the rows where GPU 0 is not foreign. The
    // flip chain is tracked in LD mode unless word 69 is 0.
    const Case cases[] = {
        {"maker's GPU 0", 0, 0, {}, 0, FALSE, FALSE, 0, 1, 0, 1},
        {"maker's GPU 0, double-buffered", 0, 0, {}, 1u << 5, FALSE, FALSE, 0, 1, 1, 1},
        {"foreign GPU 0 without workers", kForeign, 0, {}, 0, FALSE, TRUE, 0, 1, 0, 0},
        {"foreign GPU 0, shared-segment present, no workers", kForeign, 0, {}, 1u << 7, FALSE, TRUE, 0, 1, 0, 0},
        {"LD mode", kLd, 0, {}, 0, TRUE, FALSE, 0, 1, 0, 1},
        {"LD mode, word 69 off", kLd, 0, {{MgpuSettings::PassthroughPresentWord69, 0}}, 0, FALSE, FALSE, 0, 1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(c.configFlags, false, c.words);
        if (HasFatalFailure()) return;
        // Make has just created a new policy, so the flags can only be set after it.
        policy_->PresentFlags = c.presentFlags;
        EXPECT_EQ(policy_->TracksPrimaryFlipChain(), c.tracksFlipChain);
        EXPECT_EQ(policy_->RendersOnSecondaryGpu(), c.secondary);
        EXPECT_EQ(policy_->NeedsCopyEngine(0), c.copyEngineGpu0);
        EXPECT_EQ(policy_->NeedsCopyEngine(1), c.copyEngineGpu1);
        EXPECT_EQ(policy_->NeedsPresentSyncOnGpu(1, 0), c.syncKind0);
        EXPECT_EQ(policy_->NeedsPresentSyncOnGpu(1, 1), c.syncKind1);
        EXPECT_EQ(policy_->GetFlushGpuMask(0, 0), device_->ActiveGpuMask);
        UINT targets = 0, now = 0;
        TestResource* r = Texture(0x1);
        policy_->GetUploadGpuMask(r, &targets, &now);
        // The first mask is where the resource lives, the second where the upload goes at once:
        // GPU 1 alone, although the texture's newest bytes are on GPU 0.
        EXPECT_EQ(targets, r->GpuMask);
        EXPECT_EQ(now, 0x2u);
        device_->ClearCalls();
        policy_->FlushStalledQuery();
        // Compares the whole list, so a second flush or one on GPU 0 fails as well.
        EXPECT_EQ(Named({"FlushOnGpu"}), std::vector<std::string>{"FlushOnGpu:1:5"});
        Finish();
    }
}

// The destruction of a double-buffered resource ends double-buffered presents; the last present
// surface's going lays the present region out again.
TEST_F(PassthroughTest, ADestroyedResourceLeavesThePresentState) {
    Make(kForeign, true);
    TestResource* surface = Texture(0x2, 32, 16, tdn::kResRenderTarget | (1u << 27));
    // Bit 17 is what placement gives a double-buffered resource. Without it the test would not be
    // about such a resource, so it stops here.
    ASSERT_TRUE(surface->PolicyFlags & (1u << 17));
    policy_->PresentFlags |= 1u << 5;
    policy_->LastPresentSurface = surface;
    policy_->RegionCount = 1;
    // Called directly, so the surface still exists and only the policy's own references to it are
    // checked.
    policy_->OnResourceDestroy(surface);
    EXPECT_EQ(policy_->PresentFlags & (1u << 5), 0u);
    EXPECT_EQ(policy_->LastPresentSurface, nullptr);
    EXPECT_EQ(policy_->RegionCount, 0u);
}

// The status line names the render GPU, the reason, the display GPU in LD mode, whether the
// frame crosses GPUs, the kind of present and the present's features.
TEST_F(PassthroughTest, TheStatusLineDescribesThePresent) {
    constexpr UINT kFlip = 1u << 1, kOverlay = 1u << 9;
    struct Case {
        const char* name;
        UINT configFlags;
        UINT reason;
        std::map<UINT, UINT> words;
        bool monitor;
        UINT presentFlags, flags, surfaceProperties, surfaceFlags;
        const char* line;
    };
    // Profile flag bits 16 and 19 give the names in the brackets, and without them the brackets go
    // too. "NO Compositing" needs the flip with the output on the render GPU; present bit 6 turns
    // the same flip back to "SW Compositing". The row with every feature also fixes the order in
    // which the words follow each other.
    const std::vector<Case> cases = {
        {"windowed on GPU 1", 0, tdn::ReasonTdnPanelOverride, {}, false, 0, 0, 0, 0,
         "Passthrough GPU 1, Reason: TDNPanelOverride, SW Compositing, Windowed\n"},
        {"forced by the profile's flags", 0, tdn::ReasonAppProfForcedToMaster,
         {{MgpuSettings::ProfileFlags, (1u << 16) | (1u << 19)}}, false, 0, 0, 0, 0,
         "Passthrough GPU 1, Reason: AppProfForcedToMaster (VideoApp, Dwm), SW Compositing, Windowed\n"},
        {"forced without flags", 0, tdn::ReasonAppProfForcedToMaster, {}, false, 0, 0, 0, 0,
         "Passthrough GPU 1, Reason: AppProfForcedToMaster, SW Compositing, Windowed\n"},
        {"a flip on the render GPU's output in LD mode", kLd, tdn::ReasonDefault, {}, false, 0, kFlip, 0, 0,
         "Passthrough GPU 1, Reason: Default, Present GPU 1, NO Compositing, Fullscreen\n"},
        {"an output across GPUs is composited", 0, tdn::ReasonDefault, {}, false, 1u << 6, kFlip, 0, 0,
         "Passthrough GPU 1, Reason: Default, SW Compositing, Fullscreen\n"},
        {"the migration time", 0, tdn::ReasonAppMigrated, {{MgpuSettings::MeasureMigrationTime, 1}}, true, 0, 0, 0, 0,
         "Passthrough GPU 1, Reason: AppMigrated(12.500 ms), SW Compositing, Windowed\n"},
        {"every feature", 0, tdn::ReasonDefault, {}, false, (1u << 5) | (1u << 2) | (1u << 4), kOverlay, tdn::kResShared,
         tdn::kResFlagAllocationList,
         "Passthrough GPU 1, Reason: Default, SW Compositing, Windowed, Multiplane Overlay, Double-Buffered, Q+I Shared "
         "Segment, Non-present shared surface, eFSE(proxy)\n"},
        {"an eFSE render target is no proxy", 0, tdn::ReasonDefault, {}, false, 0, 0, tdn::kResRenderTarget,
         tdn::kResFlagAllocationList, "Passthrough GPU 1, Reason: Default, SW Compositing, Windowed, eFSE\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(c.configFlags, c.monitor, c.words);
        if (HasFatalFailure()) return;
        ShowSourceOn(0x2);
        adapter_->PassthroughReason = c.reason;
        // Set in every row, but printed only in the one that has the measuring word, the monitor
        // and the migrated reason. 12.5 has an exact binary form, so the three decimals come out
        // as 12.500.
        device_->MigrationStart.TimeMs = 12.5f;
        policy_->PresentFlags = c.presentFlags;
        TestResource* surface = Texture(0x2, 32, 16, c.surfaceProperties);
        // Changed after the texture is made, so these fields reach the status line without having
        // influenced the placement.
        surface->Desc.ResourceFlags = c.surfaceFlags;
        surface->Desc.VidPnSourceId = kSource;
        EXPECT_EQ(Line(surface, c.flags), c.line);
        Finish();
    }
}

// A short buffer gets the start of the line, terminated; none gets nothing.
TEST_F(PassthroughTest, TheStatusLineIsCutToTheBuffer) {
    Make();
    // Twelve characters hold the 11 letters of "Passthrough" and the terminator. The line is also
    // made without a surface here.
    EXPECT_EQ(Line(nullptr, 0, 12), "Passthrough");
    EXPECT_EQ(policy_->GetHudPolicyLine(nullptr, 12, nullptr, 0), 0u);
    // Room for the terminator alone: the '#' must be overwritten, and the length returned is 0.
    WCHAR one[1] = {WCHAR('#')};
    EXPECT_EQ(policy_->GetHudPolicyLine(one, 1, nullptr, 0), 0u);
    EXPECT_EQ(one[0], 0);
}

}  // namespace
}  // namespace coretest
