// The least transfer methods of the AFR present: whatever the method, the frame is copied from
// its render GPU to the display GPU through the present copy and shown there.
#include "core/entry_records.h"
#include "core/mgpu_device.h"
#include "core/mgpu_resource.h"
#include "policy/afr_policy.h"

namespace tdn {

namespace {

constexpr UINT kPropGeometryBit29 = 1u << 29;
constexpr UINT kReasonFrameComplete = 19;

// The frame copied to the display GPU and presented there.
void PresentThroughDisplayGpu(AfrPolicy* policy, PresentRecord* record) {
    if (!record || !record->Surfaces || record->SurfaceCount == 0) return;
    const PresentSurface& entry = record->Surfaces[0];
    const UINT display = policy->GetDisplayGpu(record);
    // When the rendering GPU is also the display GPU the frame is already in place, and no copy is
    // made.
    if (entry.Resource && display != policy->CurrentGpu) {
        PresentBltRecord blt = {};
        blt.Args = record;
        blt.SourceGpu = policy->CurrentGpu;
        blt.DestGpu = display;
        blt.OtherGpu = display;
        policy->BltPresentSurface(&blt);
    }
    // Queued after the copy and before the present, and naming the display GPU rather than the one
    // that rendered.
    if (policy->IsSharedPrimaryPresent(record)) policy->QueueSurfaceGpuRecord(entry.Resource, display);
    policy->PresentOnGpu(record, entry.Resource, entry.Subresource, display);
}

}  // namespace

// Only records the surface's geometry; AfrTransferMethod is left untouched. The last word is 1
// when the present names no destination resource.
void AfrPolicy::ChooseTransfer(PresentRecord* record) {
    if (!record || !record->Surfaces || record->SurfaceCount == 0 || !record->Surfaces[0].Resource) return;
    const MgpuCommonDesc& desc = record->Surfaces[0].Resource->Desc;
    PresentGeometry[0] = desc.Width;
    PresentGeometry[1] = desc.Height;
    PresentGeometry[2] = UINT(desc.Format);
    PresentGeometry[3] = (desc.PropertyFlags & kPropGeometryBit29) ? 1u : 0u;
    PresentGeometry[4] = record->DstResource ? 0u : 1u;
}

void AfrPolicy::DropTransfer(UINT) {}

// The three present entries share one path, so a change to PresentThroughDisplayGpu affects each
// of them.
void AfrPolicy::PresentHwTransfer(PresentRecord* record) { PresentThroughDisplayGpu(this, record); }

void AfrPolicy::PresentSwTransfer(PresentRecord* record) { PresentThroughDisplayGpu(this, record); }

void AfrPolicy::PresentIndirectSw(PresentRecord* record) { PresentThroughDisplayGpu(this, record); }

// Returns 1 for a record it cannot use and 0 once the copy has been requested. SourceGpu is not
// read: only the destination is passed on, as a mask, so DestGpu 2 becomes 0b100. The limit of 32
// keeps that shift within the width of the mask.
UINT AfrPolicy::BltToDisplayGpu(PresentBltRecord* record) {
    if (!record || !record->Args || !record->Args->Surfaces || record->SurfaceIndex >= record->Args->SurfaceCount)
        return 1;
    MgpuResource* surface = record->Args->Surfaces[record->SurfaceIndex].Resource;
    if (!surface || record->DestGpu >= 32) return 1;
    MakeResourceValid(surface, 1u << record->DestGpu, kReasonFrameComplete);
    return 0;
}

}  // namespace tdn
