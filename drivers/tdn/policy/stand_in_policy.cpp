// The stand-in policy's draw, clear, dispatch, copy, present and rotation hooks: all work runs
// on the current GPU, so the hooks make inputs valid there, keep outputs valid only there, and
// bring each presented surface to the GPU that shows it.
#include "base/hash_table.h"
#include "base/heap.h"
#include "core/mgpu_allocation.h"
#include "core/mgpu_copy_records.h"
#include "core/mgpu_device.h"
#include "core/mgpu_resource.h"
#include "core/mgpu_state_block.h"
#include "core/mgpu_view.h"
#include "policy/base_policy.h"
#include "settings/mgpu_settings.h"

namespace tdn {

namespace {

// Resources written on one GPU stay valid on all of theirs when they live on every GPU or are
// dynamic (the CPU's copy reaches each GPU).
constexpr UINT kValidEverywhereAfterWrite = kResAllGpus | kResDynamic;

// SyncFlags bits 7 and 8: flush after a copy into, or out of, a staging resource.
constexpr UINT kSyncFlushCopyIntoStaging = 1u << 7;
constexpr UINT kSyncFlushCopyOutOfStaging = 1u << 8;
constexpr UINT kFlushModeShared = 1;
constexpr UINT kFlushModeQueued = 5;
constexpr UINT kAllSubresources = 0xFFFFFFFFu;

bool IsStaging(const MgpuResource* r) { return r && r->Desc.Usage == kUsageStaging; }

// One end of a copy's written extent along an axis, kept within 32 bits.
UINT ExtentEnd(UINT start, UINT64 length) {
    const UINT64 end = UINT64(start) + length;
    return end > 0xFFFFFFFFu ? 0xFFFFFFFFu : UINT(end);
}

}  // namespace

void PrepareDrawOnCurrentGpu(MgpuPolicy* policy, const DrawDesc* desc) {
    MgpuDevice* device = policy->PolicyDevice();
    MgpuStateBlock* block = device ? device->CurrentStateBlock : nullptr;
    policy->MakeDrawInputsValid(block, kReasonClassDraw);
    policy->MarkDrawOutputsWritten(block, 0);
    if (desc && (desc->Kind == kDrawKindInstancedIndirect || desc->Kind == kDrawKindIndexedInstancedIndirect)) {
        if (auto* arguments = static_cast<MgpuResource*>(desc->Indirect.ArgumentBuffer)) {
            policy->MakeResourceValid(arguments, policy->GpuMask, kReasonClassDraw | kReasonIndirectDrawArgs);
        }
    }
}

void MarkClearedViewsWritten(MgpuPolicy* policy, const ClearRequest* clear) {
    if (!clear || !clear->Views) return;
    for (UINT i = 0; i < clear->ViewCount; ++i) {
        const auto* view = static_cast<const MgpuView*>(clear->Views[i]);
        MgpuResource* r = view ? view->Desc.Resource : nullptr;
        if (!r) continue;
        policy->BeforeResourceWrite(r, view->Desc.Subresource);
        r->GpuValidMask = r->GpuMask & ((r->Desc.PropertyFlags & kValidEverywhereAfterWrite) ? ~0u : policy->GpuMask);
    }
}

void PrepareDispatchOnCurrentGpu(MgpuPolicy* policy, const DispatchDesc* dispatch) {
    MgpuDevice* device = policy->PolicyDevice();
    MgpuStateBlock* block = device ? device->CurrentStateBlock : nullptr;
    if (block && block->Stages[kStateComputeStage]) {
        auto* cs = static_cast<MgpuComputeStageState*>(block->Stages[kStateComputeStage]);
        const UINT uavs = cs->UavCount < kStageUavs ? cs->UavCount : kStageUavs;
        policy->MakeViewsValid(cs->UnorderedAccessViews, uavs, kReasonClassDispatch);
        if (cs->Shader) policy->MakeStageInputsValid(cs, kReasonClassDispatch);
    }
    policy->MarkDispatchOutputsWritten(block, 0);
    if (dispatch && dispatch->Kind == kDispatchKindIndirect) {
        if (auto* arguments = static_cast<MgpuResource*>(dispatch->ArgumentBuffer)) {
            policy->MakeResourceValid(arguments, policy->GpuMask, kReasonClassDispatch | kReasonIndirectDispatchArgs);
        }
    }
}

void StandInPolicy::BeforeDraw(DrawDesc* desc) { PrepareDrawOnCurrentGpu(this, desc); }

void StandInPolicy::BeforeClear(ClearRequest* clear) { MarkClearedViewsWritten(this, clear); }

void StandInPolicy::BeforeDispatch(DispatchDesc* dispatch) { PrepareDispatchOnCurrentGpu(this, dispatch); }

bool CopyWrittenBox(const MgpuCopyRecord* copy, UINT box[6]) {
    const MgpuCopyRegion* region = copy ? copy->Region : nullptr;
    MgpuResource* destination = copy ? copy->Destination : nullptr;
    if (!region || !destination) return false;
    // The copy writes the source's box (the whole source subresource without one) at the
    // destination's point.
    UINT64 length[3] = {};
    if (const UINT* b = region->SourceBox) {
        for (UINT axis = 0; axis < 3; ++axis) length[axis] = b[axis + 3] > b[axis] ? b[axis + 3] - b[axis] : 0;
    } else if (const MgpuSubresource* s = copy->Source ? copy->Source->GetSubresource(region->SourceSubresource) : nullptr) {
        length[0] = s->Width, length[1] = s->Height, length[2] = s->Depth;
    } else if (const MgpuSubresource* d = destination->GetSubresource(region->DestinationSubresource)) {
        length[0] = d->Width, length[1] = d->Height, length[2] = d->Depth;
    }
    const UINT* at = region->DestinationBox;
    for (UINT axis = 0; axis < 3; ++axis) {
        box[axis] = at ? at[axis] : 0;
        box[axis + 3] = ExtentEnd(box[axis], length[axis]);
    }
    return true;
}

BOOL IsPartialCopy(MgpuPolicy* policy, const MgpuCopyRecord* copy) {
    UINT box[6] = {};
    if (!CopyWrittenBox(copy, box)) return FALSE;
    return policy->IsPartialUpdate(copy->Destination, copy->Region->DestinationSubresource, box);
}

void CopyOnCurrentGpu(MgpuPolicy* policy, const MgpuCopyRecord* copy) {
    MgpuDevice* device = policy->PolicyDevice();
    MgpuResource* destination = copy ? copy->Destination : nullptr;
    MgpuResource* source = copy ? copy->Source : nullptr;
    const UINT g = policy->CurrentGpu;
    if (!destination || !source || !device || g >= 32) return;
    const UINT mask = policy->GpuMask;
    policy->MakeResourceValid(source, mask, kReasonCopySource);
    if (IsPartialCopy(policy, copy)) policy->MakeResourceValid(destination, mask, kReasonCopyDestination);
    policy->BeforeResourceWrite(destination, copy->Region ? copy->Region->DestinationSubresource : kAllSubresources);
    policy->MarkWrittenOn(destination, mask);
    policy->StampPresentFrame(destination);
    // A double-buffered source not stamped this frame is read from its first allocation, and is
    // double-buffered no more.
    if ((source->PolicyFlags & kPolicyPair) && source->LastCpuWriteFrame < device->FrameCounter) {
        source->SetPairMode(device, 0);
        source->PolicyFlags &= ~kPolicyPair;
        policy->PresentFlags &= ~kPresentFlagDoubleBuffered;
    }
    device->CopyResourceOnGpu(g, const_cast<MgpuCopyRecord*>(copy));
    // A shared destination that is not presented reaches its other users at once; GPU 0's worker
    // orders that itself when GPU 0 is another maker's.
    const bool sharedTarget = (destination->Desc.PropertyFlags & (kResShared | kResPresent)) == kResShared;
    const bool gpu0Worker = g == 0 && device->GpuMt.GpuQueues[0] && !policy->IsGpu0Native();
    if (sharedTarget && !gpu0Worker) device->FlushOnGpu(g, 0, kFlushModeShared);
    const bool intoStaging = IsStaging(destination) && (destination->SyncFlags & kSyncFlushCopyIntoStaging);
    const bool outOfStaging = IsStaging(source) && (source->SyncFlags & kSyncFlushCopyOutOfStaging);
    if (intoStaging || outOfStaging) device->FlushOnGpu(g, 0, kFlushModeQueued);
}

BOOL StandInPolicy::IsPartialCopy(const MgpuCopyRecord* copy) { return tdn::IsPartialCopy(this, copy); }

void StandInPolicy::CopyResource(const MgpuCopyRecord* copy) { CopyOnCurrentGpu(this, copy); }

namespace {

constexpr UINT kFewPresentSurfaces = 8;
constexpr UINT kResultOutOfMemory = 2;

// The per-GPU present's kind of record for the entry that made the present.
UINT GpuPresentKind(UINT origin) {
    switch (origin) {
        case kPresentOriginBlt: return kPresentKindBlt;
        case kPresentOriginPresent1: return kPresentKindPresent1;
        default: return kPresentKindPresent;  // a present, or a blit of the later form
    }
}

}  // namespace

UINT StandInPolicy::Present(PresentRecord* record) {
    // The status display goes into each surface on the rendering GPU before it reaches the
    // display GPU.
    DrawHudOnPresentSurfaces(this, record);
    return PresentOnDisplayGpu(this, record);
}

void DrawHudOnPresentSurfaces(MgpuPolicy* policy, const PresentRecord* record) {
    MgpuDevice* device = policy ? policy->PolicyDevice() : nullptr;
    if (!record || !record->Surfaces || !device || device->SettingsWord(MgpuSettings::HudMode) == 0) return;
    for (UINT i = 0; i < record->SurfaceCount; ++i) {
        policy->DrawHud(record->Surfaces[i].Resource, record->Surfaces[i].Subresource, record->Flags);
    }
}

UINT PresentOnDisplayGpu(MgpuPolicy* policy, PresentRecord* record) {
    MgpuDevice* device = policy ? policy->PolicyDevice() : nullptr;
    if (!record || !device) return UINT(E_INVALIDARG);
    const UINT display = policy->GetDisplayGpu(record);
    for (UINT i = 0; record->Surfaces && i < record->SurfaceCount; ++i) {
        if (MgpuResource* r = record->Surfaces[i].Resource) policy->MakeResourceValid(r, 1u << display, 0);
    }
    return PresentRecordOnGpu(device, display, record);
}

UINT PresentRecordOnGpu(MgpuDevice* device, UINT gpu, const PresentRecord* record) {
    if (!record || !device) return UINT(E_INVALIDARG);
    // The per-GPU record names the same surfaces in its own form.
    GpuPresentSurface10 few[kFewPresentSurfaces];
    GpuPresentSurface10* surfaces = few;
    const UINT count = record->Surfaces ? record->SurfaceCount : 0;
    if (count > kFewPresentSurfaces) {
        surfaces = static_cast<GpuPresentSurface10*>(PrivateHeapAlloc(SIZE_T(count) * sizeof(GpuPresentSurface10)));
        if (!surfaces) return kResultOutOfMemory;
    }
    for (UINT i = 0; i < count; ++i) surfaces[i] = {record->Surfaces[i].Resource, record->Surfaces[i].Subresource};
    GpuPresentRecord10 onGpu = {};
    onGpu.Surfaces = count ? surfaces : nullptr;
    onGpu.SurfaceCount = record->SurfaceCount;
    onGpu.Destination = record->DstResource;
    onGpu.DestinationSubresource = record->DstSubresource;
    onGpu.Flags = record->Flags;
    onGpu.Rect = record->DstRect;
    onGpu.DxgiArgs = const_cast<void*>(record->RuntimeArgs);
    onGpu.Kind = GpuPresentKind(record->PresentOrigin);
    const UINT result = device->PresentOnGpu(gpu, &onGpu);
    if (surfaces != few) PrivateHeapFree(surfaces);
    return result;
}

void RotateOnCurrentGpu(MgpuPolicy* policy, RotateRequest* rotation) {
    MgpuDevice* device = policy->PolicyDevice();
    if (!rotation || !device) return;
    if (MgpuPolicy::RotationMixesSurfaceKinds(rotation)) {
        device->RotateResourceIdentities(rotation);
        return;
    }
    rotation->AllGpus = 1;
    if (policy->CurrentGpu < 32) device->RotateResourceIdentitiesOnGpu(policy->CurrentGpu, rotation);
}

void StandInPolicy::RotateResourceIdentities(RotateRequest* rotation) { RotateOnCurrentGpu(this, rotation); }

}  // namespace tdn
