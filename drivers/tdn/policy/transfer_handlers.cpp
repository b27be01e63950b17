// The policy's handlers of updates, resolves, structure counts, discards, maps and the driver
// extension commands: each chooses its GPUs, makes what it reads valid there, marks what it
// writes valid only there and runs the device's per-GPU operation on each of them.
#include "core/entry_records.h"
#include "core/mgpu_allocation.h"
#include "core/mgpu_device.h"
#include "core/mgpu_policy.h"
#include "core/mgpu_resource.h"
#include "core/mgpu_view.h"
#include "policy/policy_loops.h"

namespace tdn {

namespace {

// Shared but not a present surface: with both bits set the comparison fails, and a null resource
// gives false.
bool IsSharedTarget(const MgpuResource* r) {
    return r && (r->Desc.PropertyFlags & (kResShared | kResPresent)) == kResShared;
}

// Dynamic and not shared. The handlers below use it to decide whether a destination must become
// static before a GPU writes to it.
bool IsDynamicPrivate(const MgpuResource* r) {
    return r && (r->Desc.PropertyFlags & (kResDynamic | kResShared)) == kResDynamic;
}

// PropertyFlags 0x8000: the constant buffer keeps CPU mappings on other GPUs.
constexpr UINT kResConstantMappings = 0x8000;

}  // namespace

void MgpuPolicy::BaseUpdateSubresourceUP(const MgpuUploadRecord* upload) {
    MgpuDevice* d = PolicyDevice();
    MgpuResource* r = upload ? upload->Resource : nullptr;
    if (!d || !r) return;
    const UINT mask = GetUpdateGpuMask(upload);
    // A partial update keeps the rest of the contents, so the target GPUs need them current first;
    // a full one replaces them and spares the transfer. This has to precede MarkWrittenOn, which
    // declares the copies on the mask valid.
    if (IsPartialUpdate(r, upload->Subresource, reinterpret_cast<const UINT*>(upload->Box))) {
        MakeResourceValid(r, mask, kReasonPartialUpdate);
    }
    BeforeResourceWrite(r, upload->Subresource);
    MarkWrittenOn(r, mask);
    StampPresentFrame(r);
    // Decided once ahead of the loop; the flush then follows the update on each GPU, so the write
    // to a shared target does not wait in that GPU's queue.
    const bool flush = IsSharedTarget(r) && FlushAfterSharedWrite();
    ForEachGpuOf(this, mask, [&](UINT g) {
        d->UpdateSubresourceUPOnGpu(g, const_cast<MgpuUploadRecord*>(upload));
        if (flush) d->FlushOnGpu(g, 0, 1);
    });
    // Mappings kept on GPUs outside the mask belong to contents this update has replaced, so they
    // are released.
    if (r->Desc.PropertyFlags & kResConstantMappings) r->ReleaseOtherGpuMappings(d, mask);
    AfterUpdateSubresource(r);
}

void MgpuPolicy::BaseResolveSubresource(ResolveRequest* request) {
    MgpuDevice* d = PolicyDevice();
    MgpuResource* dst = request ? request->Destination : nullptr;
    if (!d || !dst) return;
    // Remembers which rule chose the mask: the destination's own GPUs, or the policy's current
    // GpuMask. NoteCopyDestWrite is later told the same answer.
    const UINT note = UsesResourceGpuMask(dst) ? 1 : 0;
    const UINT mask = note ? dst->GpuMask : GpuMask;
    // The conversion comes first, so the validity steps and the resolve below work on the static
    // resource.
    if (IsDynamicPrivate(dst)) dst->MakeStaticForGpuWrite(d, mask, TRUE);
    MakeResourceValid(request->Source, mask, kReasonResolveSource);
    BeforeResourceWrite(dst, request->DestinationSubresource);
    MarkWrittenOn(dst, mask);
    NoteCopyDestWrite(dst, note);
    ForEachGpuOf(this, mask, [&](UINT g) { d->ResolveSubresourceOnGpu(g, request); });
    AfterResolve(dst);
}

void MgpuPolicy::BaseCopyStructureCount(StructureCountRequest* request) {
    MgpuDevice* d = PolicyDevice();
    MgpuResource* dst = request ? request->Destination : nullptr;
    if (!d || !dst) return;
    const UINT note = UsesResourceGpuMask(dst) ? 1 : 0;
    // Unlike the resolve, a destination with its own mask rule takes the adapter's whole mask
    // here, not the mask it holds now.
    const UINT mask = note ? (d->Adapter ? d->Adapter->GpuMask : 0) : GpuMask;
    if (IsDynamicPrivate(dst)) dst->MakeStaticForGpuWrite(d, mask, FALSE);
    const auto* view = static_cast<const MgpuView*>(request->SourceView);
    if (view) MakeResourceValid(view->LayerResource, mask, kReasonStructureCountSource);
    // The count fills a single 32-bit value of the destination, so the rest of the buffer has to
    // be current on these GPUs before MarkWrittenOn declares their copies valid.
    MakeResourceValid(dst, mask, kReasonStructureCountDest);
    MarkWrittenOn(dst, mask);
    NoteCopyDestWrite(dst, note);
    ForEachGpuOf(this, mask, [&](UINT g) { d->CopyStructureCountOnGpu(g, request); });
}

void MgpuPolicy::BaseDiscard(DiscardRequest* request) {
    MgpuDevice* d = PolicyDevice();
    if (!d || !request || !request->Object) return;
    MgpuResource* r = nullptr;
    UINT mask = 0;
    // Type 0 is a resource and other values are taken as a view. A view's own mask picks the GPUs,
    // while the resource behind it is the one marked.
    if (request->HandleType == 0) {
        r = static_cast<MgpuResource*>(request->Object);
        mask = r->GpuMask;
    } else {
        const auto* view = static_cast<const MgpuView*>(request->Object);
        r = view->Desc.Resource;
        mask = view->GpuMask;
    }
    // A discard gives up the old contents, so nothing is made valid beforehand.
    MarkWrittenOn(r, mask);
    ForEachGpuOf(this, mask, [&](UINT g) { d->DiscardOnGpu(g, request); });
}

UINT MgpuPolicy::BaseBeforeLock(MgpuResource* resource, MapRequest* request) {
    UINT gpu = GetMapGpu(resource);
    // A resource without a copy on that GPU is mapped where it lives.
    if (resource && resource->GpuMask && !(resource->GpuMask & (gpu < 32 ? 1u << gpu : 0))) {
        // If GetMapGpu answers 2 and the mask is 0b0011, the map goes to GPU 0. A resource with an
        // empty mask keeps the first answer.
        gpu = LowestGpu(resource->GpuMask);
    }
    const UINT access = request ? request->MapFlags : 0;
    if (access & kMapWrite) StampPresentFrame(resource);
    // A discarding map drops the old contents, so fetching them would be wasted. Other maps,
    // including one without a request, where access is 0, need current data on the chosen GPU.
    if (!(access & kMapDiscard) && gpu < 32) MakeResourceValid(resource, 1u << gpu, kReasonCpuLock);
    return gpu;
}

// Runs on the GPU the caller names without consulting the policy's masks; without a device the
// answer is 1.
UINT MgpuPolicy::BaseDxExtCmd18Sub0(UINT gpu, void* data) {
    MgpuDevice* d = PolicyDevice();
    return d ? d->DxExtCmd18Sub0OnGpu(gpu, data) : 1;
}

namespace {

// Shared by the two commands below, which differ in the device call alone: GetWorkGpuMask picks
// the GPUs and a non-zero answer is the one passed back.
template <typename Ask>
UINT FirstNonZeroOfWorkGpus(MgpuPolicy* policy, Ask ask) {
    return FirstNonZeroOf(policy, policy->GetWorkGpuMask(), ask);
}

}  // namespace

UINT MgpuPolicy::BaseDxExtCmd23Sub1(void* args) {
    MgpuDevice* d = PolicyDevice();
    return d ? FirstNonZeroOfWorkGpus(this, [&](UINT g) { return d->DxExtCmd23Sub1OnGpu(g, args); }) : 0;
}

UINT MgpuPolicy::BaseDxExtCmd23Sub2(void* args) {
    MgpuDevice* d = PolicyDevice();
    return d ? FirstNonZeroOfWorkGpus(this, [&](UINT g) { return d->DxExtCmd23Sub2OnGpu(g, args); }) : 0;
}

void MgpuPolicy::BaseDxExtCmd4Sub1(UINT command, MgpuResource* destination, MgpuResource* source) {
    MgpuDevice* d = PolicyDevice();
    if (!d || !destination) return;
    const UINT note = UsesResourceGpuMask(destination) ? 1 : 0;
    const UINT mask = note ? destination->GpuMask : GpuMask;
    MakeResourceValid(source, mask, kReasonExtensionCommand);
    MarkWrittenOn(destination, mask);
    NoteCopyDestWrite(destination, note);
    DxExtCmd4Sub1Record record = {command, destination, source};
    ForEachGpuOf(this, mask, [&](UINT g) { d->DxExtCmd4Sub1OnGpu(g, &record); });
}

UINT MgpuPolicy::BaseDxExtCmd4Sub2(MgpuResource* resource) {
    MgpuDevice* d = PolicyDevice();
    if (!d || !resource) return 1;
    // Starting at 1 makes a resource on no GPU answer non-zero. The walk stops at the first GPU
    // that answers 0; failing that, the last GPU's answer is returned.
    UINT answer = 1;
    ForEachGpuUntil(this, resource->GpuMask, [&](UINT g) {
        answer = d->DxExtCmd4Sub2OnGpu(g, resource);
        return answer == 0;
    });
    return answer;
}

UINT MgpuPolicy::BaseDxExtCmd9Sub1(UINT command, const void* argument) {
    MgpuDevice* d = PolicyDevice();
    if (!d) return 0;
    const UINT mask = (d->Adapter ? d->Adapter->GpuMask : 0) & d->ActiveGpuMask;
    UINT answer = 0;
    UINT index = 0;
    ForEachGpuUntil(this, mask, [&](UINT g) {
        // The index counts the GPUs asked and is not their number: with mask 0b1010 the first call
        // passes 0 and the second 1. The first non-zero answer ends the walk and is returned.
        DxExtCmd9Sub1Record record = {command, index++, argument};
        answer = UINT(d->DxExtCmd9Sub1OnGpu(g, &record));
        return answer != 0;
    });
    return answer;
}

}  // namespace tdn
