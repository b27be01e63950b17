// The stand-in policy's draw, clear, dispatch, present and rotation hooks: all work runs on the
// current GPU, so the hooks make inputs valid there, keep outputs valid only there, and bring
// each presented surface to the GPU that shows it.
#include "base/hash_table.h"
#include "base/heap.h"
#include "core/mgpu_allocation.h"
#include "core/mgpu_device.h"
#include "core/mgpu_resource.h"
#include "core/mgpu_state_block.h"
#include "core/mgpu_view.h"
#include "policy/base_policy.h"

namespace tdn {

namespace {

// Resources written on one GPU stay valid on all of theirs when they live on every GPU or are
// dynamic (the CPU's copy reaches each GPU).
constexpr UINT kValidEverywhereAfterWrite = kResAllGpus | kResDynamic;

}  // namespace

void StandInPolicy::BeforeDraw(DrawDesc* desc) {
    MgpuStateBlock* block = Device ? Device->CurrentStateBlock : nullptr;
    MakeDrawInputsValid(block, kReasonClassDraw);
    MarkDrawOutputsWritten(block, 0);
    if (desc && (desc->Kind == kDrawKindInstancedIndirect || desc->Kind == kDrawKindIndexedInstancedIndirect)) {
        if (auto* arguments = static_cast<MgpuResource*>(desc->Indirect.ArgumentBuffer)) {
            MakeResourceValid(arguments, GpuMask, kReasonClassDraw | kReasonIndirectDrawArgs);
        }
    }
}

void StandInPolicy::BeforeClear(ClearRequest* clear) {
    if (!clear || !clear->Views) return;
    for (UINT i = 0; i < clear->ViewCount; ++i) {
        const auto* view = static_cast<const MgpuView*>(clear->Views[i]);
        MgpuResource* r = view ? view->Desc.Resource : nullptr;
        if (!r) continue;
        BeforeResourceWrite(r, view->Desc.Subresource);
        r->GpuValidMask = r->GpuMask & ((r->Desc.PropertyFlags & kValidEverywhereAfterWrite) ? ~0u : GpuMask);
    }
}

void StandInPolicy::BeforeDispatch(DispatchDesc* dispatch) {
    MgpuStateBlock* block = Device ? Device->CurrentStateBlock : nullptr;
    if (block && block->Stages[kStateComputeStage]) {
        auto* cs = static_cast<MgpuComputeStageState*>(block->Stages[kStateComputeStage]);
        const UINT uavs = cs->UavCount < kStageUavs ? cs->UavCount : kStageUavs;
        MakeViewsValid(cs->UnorderedAccessViews, uavs, kReasonClassDispatch);
        if (cs->Shader) MakeStageInputsValid(cs, kReasonClassDispatch);
    }
    MarkDispatchOutputsWritten(block, 0);
    if (dispatch && dispatch->Kind == kDispatchKindIndirect) {
        if (auto* arguments = static_cast<MgpuResource*>(dispatch->ArgumentBuffer)) {
            MakeResourceValid(arguments, GpuMask, kReasonClassDispatch | kReasonIndirectDispatchArgs);
        }
    }
}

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
    if (!record || !Device) return UINT(E_INVALIDARG);
    const UINT display = GetDisplayGpu(record);
    for (UINT i = 0; record->Surfaces && i < record->SurfaceCount; ++i) {
        if (MgpuResource* r = record->Surfaces[i].Resource) MakeResourceValid(r, 1u << display, 0);
    }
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
    const UINT result = Device->PresentOnGpu(display, &onGpu);
    if (surfaces != few) PrivateHeapFree(surfaces);
    return result;
}

void StandInPolicy::RotateResourceIdentities(RotateRequest* rotation) {
    if (!rotation || !Device) return;
    if (RotationMixesSurfaceKinds(rotation)) {
        Device->RotateResourceIdentities(rotation);
        return;
    }
    rotation->AllGpus = 1;
    if (CurrentGpu < 32) Device->RotateResourceIdentitiesOnGpu(CurrentGpu, rotation);
}

}  // namespace tdn
