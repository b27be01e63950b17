// The draw dispatcher, the marking of draw and dispatch outputs, and the replay of the shadowed
// state to GPUs.
#include "core/entry_records.h"
#include "core/mgpu_device.h"
#include "core/mgpu_policy.h"
#include "core/mgpu_resource.h"
#include "core/mgpu_state_block.h"
#include "core/mgpu_view.h"

namespace tdn {

namespace {

// Runs each draw through a fixed sequence: the bound targets are classified, the policy's
// BeforeDraw hook runs, the draw is issued on each GPU in the policy's mask, and AfterDraw closes
// it. The marking methods walk a state block's output views and record the policy's GPUs as the
// ones where the written resources are valid. Replay walks the device's list of state blocks and
// sends them to the GPUs of a given mask. All of it reads its state from the device and tolerates
// a missing one by doing nothing.
constexpr UINT kSharedNotPresent = kResShared | kResPresent;

// The draw's targets: bit 0 a primary, bit 1 a shared surface that is not presented.
constexpr UINT kTargetsPrimary = 1u << 0;
constexpr UINT kTargetsShared = 1u << 1;

// The graphics unordered-access views follow the render targets in the output-merger slots.
UINT UavEnd(const MgpuStateBlock* block) {
    // Both counts are unsigned, so the second test catches a sum that wrapped around. Either
    // failure yields the slot limit, which keeps callers' loops within the slots. With 2 targets
    // and 3 views, the views occupy slots 2 to 4 and the end is 5, if the limit is higher.
    const UINT end = block->RenderTargetCount + block->TargetUavCount;
    return end < kStateTargetSlots && end >= block->RenderTargetCount ? end : kStateTargetSlots;
}

UINT ClassifyTarget(const void* view) {
    const MgpuResource* r = view ? static_cast<const MgpuView*>(view)->Desc.Resource : nullptr;
    if (!r) return 0;
    UINT bits = 0;
    if (r->Desc.PropertyFlags & kResPrimary) bits |= kTargetsPrimary;
    // Both bits are masked but only the shared one may remain, so a surface that is shared and
    // presented does not count.
    if ((r->Desc.PropertyFlags & kSharedNotPresent) == kResShared) bits |= kTargetsShared;
    return bits;
}

UINT ClassifyTargets(const MgpuStateBlock* block) {
    if (!block) return 0;
    UINT bits = 0;
    const UINT targets = block->RenderTargetCount < kStateTargetSlots ? block->RenderTargetCount : kStateTargetSlots;
    for (UINT i = 0; i < targets; ++i) bits |= ClassifyTarget(block->TargetViews[i]);
    // Depth and unordered-access views can add only the shared bit, so once it is set there is
    // nothing left to find.
    if (bits & kTargetsShared) return bits;
    bits |= ClassifyTarget(block->DepthStencilView) & kTargetsShared;
    for (UINT i = targets; i < UavEnd(block) && !(bits & kTargetsShared); ++i) {
        bits |= ClassifyTarget(block->TargetViews[i]) & kTargetsShared;
    }
    return bits;
}

}  // namespace

void MgpuPolicy::Draw(DrawDesc* desc) {
    MgpuDevice* d = PolicyDevice();
    if (!d) return;
    // Taken before the hook, so the flush decision rests on the targets bound when the draw
    // arrived, even if an override rebinds them.
    const UINT targets = ClassifyTargets(d->CurrentStateBlock);
    BeforeDraw(desc);
    UINT slots = d->Adapter ? d->Adapter->GetGpuSlotCount() : d->GpuCount();
    // GPU masks have 32 bits, so no higher slot can be selected.
    if (slots > 32) slots = 32;
    // The policy is asked only when a shared target is bound without a primary render target; the
    // answer then holds for every GPU of this draw.
    const bool flush = (targets & kTargetsShared) && !(targets & kTargetsPrimary) && FlushAfterSharedWrite();
    for (UINT g = 0; g < slots; ++g) {
        if (!HasGpu(GpuMask, g)) continue;
        d->DrawOnGpu(g, desc);
        if (flush) d->FlushOnGpu(g, 0, 1);
    }
    AfterDraw();
}

namespace {

// The mask a written resource is valid on afterwards.
void MarkWritten(MgpuPolicy* policy, MgpuResource* r) { policy->MarkWrittenOn(r, policy->GpuMask); }


// A written view: its resource and, when it has one, its layer-owned resource.
void MarkViewWritten(MgpuPolicy* policy, const void* view, UINT note) {
    const auto* v = static_cast<const MgpuView*>(view);
    MgpuResource* r = v ? v->Desc.Resource : nullptr;
    if (r) {
        // Must precede the marking, so the hook still sees the validity from before this write.
        policy->BeforeResourceWrite(r, v->Desc.Subresource);
        MarkWritten(policy, r);
    }
    // Outside the null test, so an empty slot reaches these two calls with a null resource, which
    // they have to accept.
    policy->NoteRenderTargetWrite(r, note);
    policy->StampPresentFrame(r);
    if (v && v->LayerResource && (v->Desc.Flags & (kViewFlagAppend | kViewFlagCounter))) {
        MarkWritten(policy, v->LayerResource);
        policy->NoteRenderTargetWrite(v->LayerResource, note);
    }
}

}  // namespace

void MgpuPolicy::MarkDrawOutputsWritten(MgpuStateBlock* block, UINT note) {
    MgpuDevice* d = PolicyDevice();
    if (!block || !d) return;
    if (const auto* depth = static_cast<const MgpuView*>(block->DepthStencilView)) {
        if (MgpuResource* r = depth->Desc.Resource) {
            BeforeResourceWrite(r, depth->Desc.Subresource);
            MarkWritten(this, r);
            NoteRenderTargetWrite(r, note);
        }
    }
    const UINT targets = block->RenderTargetCount < kStateTargetSlots ? block->RenderTargetCount : kStateTargetSlots;
    for (UINT i = 0; i < targets; ++i) MarkViewWritten(this, block->TargetViews[i], note);
    for (UINT i = targets; i < UavEnd(block); ++i) {
        const auto* v = static_cast<const MgpuView*>(block->TargetViews[i]);
        MgpuResource* r = v ? v->Desc.Resource : nullptr;
        MarkWritten(this, r);
        NoteRenderTargetWrite(r, note);
    }
}

void MgpuPolicy::MarkDispatchOutputsWritten(MgpuStateBlock* block, UINT note) {
    MgpuDevice* d = PolicyDevice();
    if (!block || !d || !block->Stages[kStateComputeStage]) return;
    auto* cs = static_cast<MgpuComputeStageState*>(block->Stages[kStateComputeStage]);
    const UINT uavs = cs->UavCount < kStageUavs ? cs->UavCount : kStageUavs;
    for (UINT i = 0; i < uavs; ++i) MarkViewWritten(this, cs->UnorderedAccessViews[i], note);
}

void MgpuPolicy::ReplayState(UINT mask) {
    MgpuDevice* d = PolicyDevice();
    if (!d) return;
    // Runs once, ahead of the whole list, and gets only the current block.
    BeforeStateReplay(d->CurrentStateBlock);
    for (PtrListNode* n = d->StateBlocks.Head; n; n = n->Next) {
        ReplayStateToGpus(d, static_cast<MgpuStateBlock*>(n->Payload), mask);
    }
}

void MgpuPolicy::ReplayStateToAdapterGpus() {
    MgpuDevice* d = PolicyDevice();
    ReplayState(d && d->Adapter ? d->Adapter->GpuMask : 0);
}

void MgpuPolicy::ReplayStateToGpusLeavingMask() {
    MgpuDevice* d = PolicyDevice();
    // With adapter GPUs 0b11 and a policy mask of 0b01, the replay goes to 0b10.
    ReplayState(d && d->Adapter ? d->Adapter->GpuMask & ~GpuMask : 0);
}

}  // namespace tdn
