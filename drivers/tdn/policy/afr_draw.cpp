// The draw-time GPU choice of alternate-frame rendering: each draw, dispatch and clear runs on
// the render GPU unless one of its outputs lives on its own GPU mask, then on every GPU; its
// inputs are made valid there first. Writes are stamped per frame slot so that a resource that
// every frame rewrites whole is never copied between GPUs.
#include "adapter/mgpu_adapter.h"
#include "core/mgpu_device.h"
#include "core/mgpu_resource.h"
#include "core/mgpu_state_block.h"
#include "core/mgpu_view.h"
#include "policy/afr_policy.h"

#include <cstring>

namespace tdn {

namespace {

// Reason classes: draw or dispatch inputs for the current GPU or for every GPU.
constexpr UINT kReasonClassDispatchAll = 0x4000000u;
constexpr UINT kReasonPartialViewportTarget = 22;

// A resource takes part in frame stamping when it has this bit or the copy form bit; with neither,
// NoteFrameWrite and IsRewrittenEveryFrame return at once.
constexpr UINT kPolicyRenderTargetForm = 1u << 1;
constexpr UINT kPolicyCopyForm = 1u << 2;
constexpr UINT kPolicyNeverTransfer = 1u << 4;
constexpr UINT kPolicyWholeUpdates = 1u << 14;
constexpr UINT kPolicyTwinCandidate = 1u << 15;
constexpr UINT kPolicyClearsEverywhere = 1u << 18;
constexpr UINT kSyncStrictRewrite = 1u << 9;
constexpr UINT kSyncSkipAllGpuDispatch = 1u << 22;
constexpr UINT kSyncSkipDispatch = 1u << 24;
constexpr UINT kValidEverywhereAfterWrite = kResAllGpus | kResDynamic;
// The application-controlled transfer types.
constexpr UINT kXferTypeFirstControlled = 1;
constexpr UINT kXferTypeLastControlled = 4;
constexpr UINT kTransferIndirectSw = 4;
// PropertyFlags bits that mark a surface the windowed present copies from.
constexpr UINT kWindowedPresentBits = (1u << 3) | (1u << 5) | (1u << 9) | (1u << 16) | (1u << 23);
constexpr UINT kPixelStage = 2;

MgpuResource* ViewResource(const void* view) {
    return view ? static_cast<const MgpuView*>(view)->Desc.Resource : nullptr;
}

UINT BoundTargets(const MgpuStateBlock* block) {
    return block->RenderTargetCount < kStateTargetSlots ? block->RenderTargetCount : kStateTargetSlots;
}

// The graphics unordered-access views follow the render targets in the output-merger slots.
UINT TargetUavEnd(const MgpuStateBlock* block) {
    const UINT end = block->RenderTargetCount + block->TargetUavCount;
    // The second test catches a sum that wraps: 2 targets plus 0xFFFFFFFF views gives 1, which is
    // below 2, so the slot limit is returned.
    return end < kStateTargetSlots && end >= block->RenderTargetCount ? end : kStateTargetSlots;
}

UINT ComputeUavs(const MgpuStateBlock* block) {
    const auto* cs = static_cast<const MgpuComputeStageState*>(block->Stages[kStateComputeStage]);
    if (!cs) return 0;
    return cs->UavCount < kStageUavs ? cs->UavCount : kStageUavs;
}

}  // namespace

// Switches the GPUs that later work runs on. State is first replayed to the GPUs left out so far,
// so the replay mask has to be taken from the old GpuMask: with 0b01 in use out of 0b11, GPU 1 is
// replayed to. A zero or unchanged mask does nothing, which keeps repeated draws on one mask free
// of replays.
void AfrPolicy::SetRenderMask(UINT mask) {
    if (mask == 0 || mask == GpuMask) return;
    ReplayState(GetAllGpuMask() & ~GpuMask);
    GpuMask = mask;
    if (!Device) return;
    Device->PolicyGpuMask = mask;
    Device->BroadcastGpuMask = (Device->DeviceFlags & kDeviceFlagImmediateState) ? mask : 0;
}

// AllGpuWork must already describe the coming work, so BeforeDraw and BeforeDispatch set it just
// before they call this.
UINT AfrPolicy::GetWorkGpuMask() { return AllGpuWork ? GetAllGpuMask() : GetCurrentGpuMask(); }

void AfrPolicy::OnSetRenderTargets(const MgpuRenderTargetsRecord* binding) {
    BaseOnSetRenderTargets(binding);
    // Makes the next OutputBindingChanged report a change even when the same views are bound
    // again.
    TargetsRebound = 1;
}

namespace {

// Two resources made from the same creation arguments.
bool SameDescription(const MgpuResource* a, const MgpuResource* b) {
    return std::memcmp(&a->Desc, &b->Desc, sizeof a->Desc) == 0;
}

}  // namespace

// Works out which outputs force a draw onto every GPU and keeps the answer in AllGpuWorkBits. The
// target, draw UAV and depth bits are recomputed only after a binding change, so an unchanged
// binding keeps its earlier answer. The partial viewport step runs on each call and can only add
// bits, which then last until the binding next changes.
void AfrPolicy::PrepareDrawState(MgpuStateBlock* block) {
    if (!block || !Device) return;
    const bool linkKind5 = Device->Adapter && Device->Adapter->LinkKind5;
    const bool changed = OutputBindingChanged(block);
    if (changed) {
        bool anyAll = false;
        const UINT targets = BoundTargets(block);
        // Stops at the first target that needs every GPU, so later targets are not offered for
        // pairing in this pass.
        for (UINT i = 0; i < targets && !anyAll; ++i) {
            const auto* view = static_cast<const MgpuView*>(block->TargetViews[i]);
            MgpuResource* r = view ? view->Desc.Resource : nullptr;
            if (!r) continue;
            // Pairing goes before the mask test below because it may set PlacementKind on this
            // very resource.
            if ((r->PolicyFlags & kPolicyTwinCandidate) && !r->TwinPaired) PairTwins(block, r);
            anyAll = UsesResourceGpuMask(r) || (view->LayerResource && linkKind5);
        }
        AllGpuWorkBits = anyAll ? AllGpuWorkBits | kAllGpuWorkTarget : AllGpuWorkBits & ~kAllGpuWorkTarget;
        bool anyUav = false;
        for (UINT i = targets; i < TargetUavEnd(block) && !anyUav; ++i) {
            anyUav = UsesResourceGpuMask(ViewResource(block->TargetViews[i]));
        }
        AllGpuWorkBits = anyUav ? AllGpuWorkBits | kAllGpuWorkDrawUav : AllGpuWorkBits & ~kAllGpuWorkDrawUav;
    }
    if (changed) {
        const bool all = UsesResourceGpuMask(ViewResource(block->DepthStencilView));
        AllGpuWorkBits = all ? AllGpuWorkBits | kAllGpuWorkDepthStencil : AllGpuWorkBits & ~kAllGpuWorkDepthStencil;
    }
    // A draw through a partial viewport leaves the rest of the surface as it was. The draw is
    // therefore moved to every GPU, and the surface is made valid on all of them first so that the
    // untouched part agrees too. Surfaces whose writes are disabled are left alone.
    if (PartialViewportResourceCount > 0 && block->ViewportCount == 1) {
        const UINT reason = kReasonClassDrawAlt | kReasonPartialViewportTarget;
        MgpuResource* depth = ViewResource(block->DepthStencilView);
        if (depth && Device->IsPartialViewport(depth, block) == 1 && Device->IsDepthStencilWriteEnabled(block) == 1) {
            AllGpuWorkBits |= kAllGpuWorkDepthStencil;
            MakeResourceValid(depth, GetAllGpuMask(), reason);
        }
        const UINT targets = BoundTargets(block);
        for (UINT i = 0; i < targets; ++i) {
            MgpuResource* r = ViewResource(block->TargetViews[i]);
            if (!r || Device->IsPartialViewport(r, block) != 1 || Device->IsRenderTargetWriteEnabled(block, i) != 1) continue;
            AllGpuWorkBits |= kAllGpuWorkTarget;
            MakeResourceValid(r, GetAllGpuMask(), reason);
        }
    }
}

// Compares the binding with the one seen last and stores it, so a second call without a new
// binding answers false; PrepareDrawState keeps the result in a local for that reason. The
// static_assert guards the memcmp and memcpy, which both take their size from SeenTargets.
bool AfrPolicy::OutputBindingChanged(const MgpuStateBlock* block) {
    static_assert(sizeof SeenTargets == sizeof block->TargetViews, "the whole binding");
    const bool changed = TargetsRebound || block != SeenBlock || block->RenderTargetCount != SeenTargetCount ||
                         block->TargetUavCount != SeenUavCount || block->DepthStencilView != SeenDepth ||
                         std::memcmp(SeenTargets, block->TargetViews, sizeof SeenTargets) != 0;
    TargetsRebound = 0;
    if (changed) {
        SeenBlock = block;
        std::memcpy(SeenTargets, block->TargetViews, sizeof SeenTargets);
        SeenTargetCount = block->RenderTargetCount;
        SeenUavCount = block->TargetUavCount;
        SeenDepth = block->DepthStencilView;
    }
    return changed;
}

// Finds two like resources that swap between target and pixel shader input. Draw 1 writes A and
// reads B: B's link 1 becomes A and A's link 0 becomes B. Draw 2 writes B and reads A: A's link 0
// is B, B's link 1 is A and the other two links are null, so the roles have been exchanged and the
// pair is made. Both then get PlacementKind 1, which BeforeClear answers by clearing on every GPU.
void AfrPolicy::PairTwins(MgpuStateBlock* block, MgpuResource* target) {
    const MgpuStageState* ps = block->Stages[kPixelStage];
    if (!ps) return;
    const UINT views = ps->ViewCount < kStageViews ? ps->ViewCount : kStageViews;
    for (UINT i = 0; i < views; ++i) {
        MgpuResource* candidate = ViewResource(ps->ShaderResourceViews[i]);
        if (!candidate || candidate == target || !SameDescription(candidate, target)) continue;
        const bool rolesExchanged = candidate->TwinLinks[0] == target && !candidate->TwinLinks[1] &&
                                    !target->TwinLinks[0] && target->TwinLinks[1] == candidate;
        if (rolesExchanged) {
            candidate->TwinPaired = target->TwinPaired = 1;
            const UINT all = GetAllGpuMask();
            // Just the resource being read needs its contents on all GPUs here; the target is
            // about to be written by the draw.
            if ((candidate->GpuValidMask & all) != all) TransferToGpus(candidate, candidate, all);
            candidate->PlacementKind = target->PlacementKind = 1;
            return;
        }
        // Remembers this draw for a later one with the roles swapped. A further match in the loop
        // replaces the target's link.
        candidate->TwinLinks[1] = target;
        target->TwinLinks[0] = candidate;
    }
}

void AfrPolicy::PrepareDispatchState(MgpuStateBlock* block) {
    // Only the compute views decide bit 3, so it is simply read again.
    if (!block) return;
    const bool linkKind5 = Device && Device->Adapter && Device->Adapter->LinkKind5;
    const auto* cs = static_cast<const MgpuComputeStageState*>(block->Stages[kStateComputeStage]);
    bool any = false;
    // With no compute stage the loop does not run, any stays false and the compute bit is cleared.
    for (UINT i = 0; cs && i < ComputeUavs(block) && !any; ++i) {
        const auto* view = static_cast<const MgpuView*>(cs->UnorderedAccessViews[i]);
        if (!view) continue;
        any = UsesResourceGpuMask(view->Desc.Resource) || (view->LayerResource && linkKind5);
    }
    AllGpuWorkBits = any ? AllGpuWorkBits | kAllGpuWorkComputeUav : AllGpuWorkBits & ~kAllGpuWorkComputeUav;
}

void AfrPolicy::BeforeStateReplay(MgpuStateBlock* block) {
    PrepareDrawState(block);
    PrepareDispatchState(block);
}

// Expects GpuMask to be set for this draw already, since the indirect arguments are made valid on
// exactly those GPUs. Inputs are handled before the outputs are marked as written.
void AfrPolicy::MakeDrawResourcesValid(MgpuStateBlock* block, const DrawDesc* desc, UINT drawAll) {
    const UINT reasonClass = drawAll ? kReasonClassDrawAlt : kReasonClassDraw;
    MakeDrawInputsValid(block, reasonClass);
    MarkDrawOutputsWritten(block, drawAll);
    if (desc && (desc->Kind == kDrawKindInstancedIndirect || desc->Kind == kDrawKindIndexedInstancedIndirect)) {
        if (auto* arguments = static_cast<MgpuResource*>(desc->Indirect.ArgumentBuffer)) {
            MakeResourceValid(arguments, GpuMask, reasonClass | kReasonIndirectDrawArgs);
        }
    }
}

// Rebuilds a binding record from the state block and restores it on the current GPU alone. The
// pending mask is cleared only after that, so a call without a state block leaves the request
// standing. The dirty bit marks the targets for the next state update.
void AfrPolicy::RebindRenderTargets() {
    MgpuStateBlock* block = Device ? Device->CurrentStateBlock : nullptr;
    if (!RebindTargetMask || !block) return;
    MgpuRenderTargetsRecord record = {};
    std::memcpy(record.Views, block->TargetViews, sizeof record.Views);
    record.RenderTargetCount = block->RenderTargetCount;
    record.DepthStencilView = block->DepthStencilView;
    std::memcpy(record.InitialCounts, block->TargetUavInitialCounts, sizeof record.InitialCounts);
    record.UavCount = block->TargetUavCount;
    if (CurrentGpu < 32) Device->RestoreRenderTargetsOnGpu(CurrentGpu, &record);
    RebindTargetMask = 0;
    block->DirtyBits |= kDirtyRenderTargets;
}

// The order matters: the binding decides AllGpuWork, that decides the render mask, and resources
// are then made valid for the mask chosen. Targets are rebound last.
void AfrPolicy::BeforeDraw(DrawDesc* desc) {
    MgpuStateBlock* block = Device ? Device->CurrentStateBlock : nullptr;
    PrepareDrawState(block);
    // The compute bit is left out, so a compute view on every GPU does not widen draws.
    AllGpuWork = (AllGpuWorkBits & (kAllGpuWorkTarget | kAllGpuWorkDepthStencil | kAllGpuWorkDrawUav)) ? 1 : 0;
    SetRenderMask(GetWorkGpuMask());
    MakeDrawResourcesValid(block, desc, AllGpuWork);
    RebindRenderTargets();
}

// Without the compatibility bit the mask of the last work stays in force until a later draw,
// dispatch or clear picks another.
void AfrPolicy::AfterWork() {
    if (!(AfrCompatFlags & kAfrCompatWorkReturnsToCurrent)) return;
    AllGpuWork = 0;
    SetRenderMask(GetWorkGpuMask());
}

// Follows the order of BeforeDraw, with the compute bit alone deciding between one GPU and all of
// them.
void AfrPolicy::BeforeDispatch(DispatchDesc* dispatch) {
    MgpuStateBlock* block = Device ? Device->CurrentStateBlock : nullptr;
    PrepareDispatchState(block);
    AllGpuWork = (AllGpuWorkBits & kAllGpuWorkComputeUav) ? 1 : 0;
    SetRenderMask(GetWorkGpuMask());
    const UINT reasonClass = AllGpuWork ? kReasonClassDispatchAll : kReasonClassDispatch;
    if (block && block->Stages[kStateComputeStage]) {
        auto* cs = static_cast<MgpuComputeStageState*>(block->Stages[kStateComputeStage]);
        // Unordered-access views are made valid as well as marked written below, since a shader
        // may read them or write just part of them.
        MakeViewsValid(cs->UnorderedAccessViews, ComputeUavs(block), reasonClass);
        if (cs->Shader) MakeStageInputsValid(cs, reasonClass);
    }
    MarkDispatchOutputsWritten(block, AllGpuWork);
    if (dispatch && dispatch->Kind == kDispatchKindIndirect) {
        if (auto* arguments = static_cast<MgpuResource*>(dispatch->ArgumentBuffer)) {
            MakeResourceValid(arguments, GpuMask, reasonClass | kReasonIndirectDispatchArgs);
        }
    }
}

// Keeps two answers apart. allGpuClear means this clear itself runs on every GPU; allGpuMarking
// just sets the work bits, so that following draws to the same binding run on every GPU while the
// clear may stay on the current mask. A primary among the views cancels both, even if an earlier
// view had set them.
void AfrPolicy::BeforeClear(ClearRequest* clear) {
    if (!clear || !clear->Views) return;
    UINT mask = GpuMask;
    bool allGpuClear = false;
    bool allGpuMarking = false;
    for (UINT i = 0; i < clear->ViewCount; ++i) {
        MgpuResource* r = ViewResource(clear->Views[i]);
        if (!r) continue;
        if (r->Desc.PropertyFlags & kResPrimary) {
            // A primary is cleared where the frame is rendered, whatever the other views ask.
            mask = GetCurrentGpuMask();
            allGpuClear = allGpuMarking = false;
            break;
        }
        if (r->PlacementKind == 1 || (r->PolicyFlags & kPolicyClearsEverywhere)) {
            mask = GetAllGpuMask();
            allGpuClear = true;
        }
        if (UsesResourceGpuMask(r)) allGpuMarking = true;
    }
    SetRenderMask(mask);
    if (allGpuMarking) {
        // When a request has both kinds, just the target bit is set.
        if (clear->Kind & kClearRenderTarget) {
            AllGpuWorkBits |= kAllGpuWorkTarget;
        } else if (clear->Kind & kClearDepthStencil) {
            AllGpuWorkBits |= kAllGpuWorkDepthStencil;
        }
    }
    // Done once the mask is final and before the valid masks are narrowed below.
    MakeBoundTargetsValid(clear, mask);
    for (UINT i = 0; i < clear->ViewCount; ++i) {
        const auto* view = static_cast<const MgpuView*>(clear->Views[i]);
        MgpuResource* r = view ? view->Desc.Resource : nullptr;
        if (!r) continue;
        BeforeResourceWrite(r, view->Desc.Subresource);
        // A clear on 0b01 of a resource held on 0b11 leaves just GPU 0 valid, unless the property
        // bits keep each holder valid.
        r->GpuValidMask = r->GpuMask & ((r->Desc.PropertyFlags & kValidEverywhereAfterWrite) ? GetAllGpuMask() : mask);
        NoteCopyDestWrite(r, allGpuClear ? 1u : 0u);
    }
    if (clear->Kind & kClearRenderTarget) RebindRenderTargets();
}

// With start GPU 1 and 2 extra frames, GPU 0 has slot 0, GPU 1 has slots 1 to 3 as
// ExtraFrameCounter goes from 0 to 2, and GPU 2 has slot 2 + 2 = 4. The counter is capped at
// ExtraFrames so that it cannot run into the next GPU's slot.
UINT AfrPolicy::CurrentFrameSlotMask() const {
    // The cycle's slots in order: the GPUs before the start GPU, the start GPU's frames, then
    // the GPUs after it.
    UINT slot = CurrentGpu;
    if (CurrentGpu == StartGpu) {
        slot = StartGpu + (ExtraFrameCounter < ExtraFrames ? ExtraFrameCounter : ExtraFrames);
    } else if (CurrentGpu > StartGpu) {
        slot = ExtraFrames + CurrentGpu;
    }
    // A symmetric adapter overrides the result above with one slot per GPU.
    if (Device && Device->Adapter && Device->Adapter->Symmetric) slot = CurrentGpu;
    // A slot out of range gives 0, and NoteFrameWrite then stamps nothing.
    return slot < kAfrFrameSlots ? 1u << slot : 0;
}

UINT AfrPolicy::AllFrameSlotsMask() const {
    const UINT slots = FrameSlotCount < kAfrFrameSlots ? FrameSlotCount : kAfrFrameSlots;
    return (1u << slots) - 1u;
}

// A write by one GPU stamps the current slot; a dynamic resource or a write by all GPUs stamps
// each slot of the cycle with the same frame number. Equal stamps are not consecutive, so with two
// or more slots such a resource fails IsRewrittenEveryFrame until the slots are again written one
// per frame.
void AfrPolicy::NoteFrameWrite(MgpuResource* resource, UINT allGpus) {
    if (!resource || !Device || !(resource->PolicyFlags & (kPolicyRenderTargetForm | kPolicyCopyForm))) return;
    const UINT slots = (resource->Desc.PropertyFlags & kResDynamic) || allGpus ? AllFrameSlotsMask() : CurrentFrameSlotMask();
    for (UINT s = 0; s < kAfrFrameSlots; ++s) {
        if (slots & (1u << s)) resource->FrameSlotStamps[s] = Device->FrameCounter;
    }
}

// Looks for stamps that rise by one around the cycle, starting from the oldest. With three slots
// holding 12, 10 and 11, the oldest is slot 1, then slot 2 holds 11 and slot 0 holds 12, so the
// test passes; 12, 10 and 10 would fail. This is more than a query: success also changes
// GpuValidMask. With a single slot the chain is empty and just the newest stamp counts.
BOOL AfrPolicy::IsRewrittenEveryFrame(MgpuResource* resource) {
    if (!resource || !Device || !(resource->PolicyFlags & (kPolicyRenderTargetForm | kPolicyCopyForm))) return FALSE;
    const UINT n = FrameSlotCount < kAfrFrameSlots ? FrameSlotCount : kAfrFrameSlots;
    if (n == 0) return FALSE;
    const UINT* stamps = resource->FrameSlotStamps;
    UINT oldest = 0;
    for (UINT s = 1; s < n; ++s) {
        if (stamps[s] < stamps[oldest]) oldest = s;
    }
    for (UINT i = 1; i < n; ++i) {
        if (stamps[(oldest + i) % n] != stamps[(oldest + i - 1) % n] + 1) return FALSE;
    }
    const UINT newest = stamps[(oldest + n - 1) % n];
    bool rewritten = newest != kNeverWritten;
    // The strict form also wants the last write in the previous frame and a check in that same
    // frame: at frame 13 both values must be 12. As the check is recorded below, such a resource
    // can pass once per frame at most.
    if (rewritten && (resource->SyncFlags & kSyncStrictRewrite)) {
        rewritten = newest == Device->FrameCounter - 1 && resource->LastRewriteCheck == newest;
    }
    resource->LastRewriteCheck = Device->FrameCounter;
    if (!rewritten) return FALSE;
    // No data moves. Holders count as valid because each slot of the cycle rewrites the resource
    // itself.
    resource->GpuValidMask = resource->GpuMask & GetAllGpuMask();
    return TRUE;
}

// reasonClass is compared for equality, so it must be passed without the reason bits that callers
// combine with it. The rewrite test comes after the two plain flag tests, as it updates the
// resource's state.
BOOL AfrPolicy::SkipsTransfer(MgpuResource* resource, UINT reasonClass) {
    if (!resource) return FALSE;
    if (resource->PolicyFlags & kPolicyNeverTransfer) return TRUE;
    if (resource->XferType >= kXferTypeFirstControlled && resource->XferType <= kXferTypeLastControlled) return TRUE;
    if (IsRewrittenEveryFrame(resource)) return TRUE;
    if (reasonClass == kReasonClassDispatchAll && (resource->SyncFlags & kSyncSkipAllGpuDispatch)) return TRUE;
    return reasonClass == kReasonClassDispatch && (resource->SyncFlags & kSyncSkipDispatch) ? TRUE : FALSE;
}

// A box of 0, 0, 0 to 256, 128, 1 on a 256 by 256 surface is partial because its bottom, 128, is
// less than the height. The subresource rule comes first and needs no box; otherwise a null box or
// an unknown subresource counts as a whole update.
BOOL AfrPolicy::IsPartialUpdate(MgpuResource* resource, UINT subresource, const UINT* box) {
    if (!resource) return FALSE;
    if (resource->SubresourceCount > 1 && (AfrCompatFlags & kAfrCompatSubresourcesPartial)) return TRUE;
    if (!box || (resource->PolicyFlags & kPolicyWholeUpdates)) return FALSE;
    // {left, top, front, right, bottom, back}
    if (box[0] > 0 || box[1] > 0 || box[2] > 0) return TRUE;
    const MgpuSubresource* s = resource->GetSubresource(subresource);
    if (!s) return FALSE;
    return box[4] < s->Height || box[3] < s->Width || box[5] < s->Depth ? TRUE : FALSE;
}

// The subresource argument is ignored. Under other transfer methods, or for a surface that is not
// presentable by the tests below, the call has no effect.
void AfrPolicy::BeforeResourceWrite(MgpuResource* resource, UINT) {
    if (AfrTransferMethod != kTransferIndirectSw || !resource || !Device) return;
    const UINT props = resource->Desc.PropertyFlags;
    const UINT flags2 = resource->Desc.ResourceFlags;
    const bool windowed = (AfrState & kAfrStateWindowed) != 0;
    const bool primaryPresent = (props & kResPrimary) && (props & kResPresent);
    const bool sharedFlip = (props & kResShared) && (flags2 & kResFlagSharedSingle) && resource->SubresourceCount == 1 &&
                            ((flags2 & kResFlagBit7) || (props & kResPrimary));
    // Being windowed widens the test: any present surface then counts, as does one with all five
    // kWindowedPresentBits set.
    const bool presentable = primaryPresent || sharedFlip || (flags2 & kResFlagAllocationList) ||
                             (windowed && ((props & kResPresent) || (props & kWindowedPresentBits) == kWindowedPresentBits));
    if (!presentable) return;
    const UINT display = LowestGpu(SurfaceDisplayMask(resource));
    // CurrentGpu is checked against the array size before it is used as an index.
    const bool copyEngine = CurrentGpu < kMgpuDeviceMaxGpus && Device->CopyEngineOpen[CurrentGpu];
    const bool waitsOnDisplay = display == CurrentGpu && copyEngine;
    const bool waitsOnLastFrame = display != CurrentGpu && windowed && SameSurfaceSync == 1 && copyEngine;
    // The present-synchronisation objects these waits use are not made on this device.
    if (waitsOnDisplay || waitsOnLastFrame) NotServed("WaitPresentSync");
}

}  // namespace tdn
