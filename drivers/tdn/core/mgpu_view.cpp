/*
 * Keeps a view's per-GPU vendor handles in step with a GPU mask and picks the one that fits the
 * resource's state at each use. Init copies the description, makes a layer resource for append and
 * counter views, and fixes the mode before it creates handles, since MultiView decides whether a
 * GpuViews entry is a handle or an array pointer. GetGpuHandle then chooses among the arrays, and
 * SetGpuMask adds or drops GPUs. A zero handle means no view there, which lets the release paths
 * visit every GPU without consulting the mask.
 */
#include "core/mgpu_view.h"

#include "base/heap.h"
#include "core/mgpu_allocation.h"
#include "core/mgpu_device.h"
#include "core/mgpu_policy.h"
#include "core/mgpu_resource.h"

#include <cstring>

namespace tdn {

namespace {

bool Migrates(const MgpuDevice* device) { return device && device->Adapter && device->Adapter->AppMigrationActive; }

// Clamped to the size of ExtraFrameViews: a policy answer of 3 gives 2, so the creation loop stays
// inside the array.
UINT ExtraFrameCountOf(MgpuDevice* device) {
    const UINT n = device->Policy ? device->Policy->ExtraFrameCount() : 0;
    return n < kViewExtraFrames ? n : kViewExtraFrames;
}

UINT ExtraFrameGpuOf(MgpuDevice* device) { return device->Policy ? device->Policy->ExtraFrameGpu() : 0; }

// The spread test of the device's resource lists: an allocation list held on several GPUs.
bool IsSpread(const MgpuResource* r) { return r->IsListForm() && r->Desc.OpenedGpuMask > 1; }

}  // namespace

UINT MgpuView::HasExtraFrames() const {
    const MgpuResource* r = Desc.Resource;
    return r && (r->ExtraFrameAllocations[0] || r->ExtraFrameAllocations[1]);
}

// Answers 1 for success, the reverse of Init. The handle comes back through out, which must point
// at the slot that will own it.
UINT MgpuView::CreateOnGpu(MgpuDevice* device, UINT gpu, UINT index, UINT64* out, UINT second) {
    MgpuViewCreateArgs args = {index, second, this, out};
    return device->CreateViewOnGpu(gpu, &args) != 0;
}

void MgpuView::DestroyOnGpu(MgpuDevice* device, UINT gpu, UINT64* handle) {
    // Makes a repeated release harmless, because the handle is zeroed after the first one.
    if (!*handle) return;
    MgpuViewDestroyArgs args = {Desc.Kind, 0, *handle};
    device->DestroyViewOnGpu(gpu, &args);
    *handle = 0;
}

UINT MgpuView::Init(MgpuDevice* device, const MgpuViewDesc* desc) {
    if (!device || !desc) return 1;
    Desc = *desc;
    MgpuResource* viewed = Desc.Resource;

    if (viewed && (Desc.Flags & (kViewFlagAppend | kViewFlagCounter))) {
        // The append or counter buffer's own resource, placed where the viewed one is.
        UINT mask = viewed->GpuMask;
        MgpuConfig* config = device->Adapter ? device->Adapter->GetConfig() : nullptr;
        // Keeps the layer resource off GPU 0 under this configuration: a viewed mask of 0b11
        // becomes 0b10.
        if (config && (config->Flags & kMgpuConfigGpu0Foreign)) mask &= ~1u;
        MgpuViewSourceRecord source = {1, 0, this, mask, 0, {}};
        source.PolicyWords[0] = viewed->PolicyFlags;
        source.PolicyWords[1] = viewed->SyncFlags;
        source.PolicyWords[2] = viewed->FenceOps;
        source.PolicyWords[3] = viewed->PolicyWord4;
        MgpuResourceDesc layer = {};
        layer.PropertyFlags = kResFromObject;
        layer.Usage = kUsageStaging;
        layer.ResourceDimension = 1;
        layer.VidPnSourceId = 0xFFFFFFFFu;
        layer.XferType = viewed->XferType;
        layer.SourceObject = &source;
        LayerResource = static_cast<MgpuResource*>(device->CreateInternalResource(&layer));
        if (!LayerResource) return 1;
    }

    // Without a policy the mask is 0: no per-GPU view is made below, and that alone is not a
    // failure.
    GpuMask = device->Policy ? device->Policy->GetViewCreateMask(0, &Desc) : 0;
    // Settled before the first creation, because CreateMultiHandle sizes its arrays by
    // AllocationViewCount and the release paths read GpuViews according to MultiView.
    if (viewed && IsSpread(viewed) && (viewed->Desc.PropertyFlags & kResOpened) && viewed->AllocationList) {
        MultiView = 1;
        AllocationViewCount = viewed->AllocationList->Count;
    }

    // The first failure ends both loops. Handles already made stay in their arrays, where the
    // caller's Destroy finds them.
    UINT ok = 1;
    for (UINT g = 0; ok && g < device->GpuCount() && g < 4; ++g) {
        if (!HasGpu(GpuMask, g)) continue;
        ok = MultiView ? CreateMultiHandle(device, g) : CreateOnGpu(device, g, 0xFFFFFFFFu, &GpuViews[g], 0);
    }
    if (ok && HasExtraFrames()) {
        const UINT count = ExtraFrameCountOf(device);
        const UINT gpu = ExtraFrameGpuOf(device);
        // Here the index names an extra-frame allocation, not an entry of the allocation list, and
        // all these views live on the one extra-frame GPU.
        for (UINT i = 0; ok && i < count; ++i) ok = CreateOnGpu(device, gpu, i, &ExtraFrameViews[i], 0);
    }
    PairViews = nullptr;
    PendingClearKind = 0;
    if (!ok) return 1;
    if (Migrates(device)) MgpuRegistry::Insert(device->ObjectRegistry, this);
    return 0;
}

// The cases are tried in order: multi-view array, second allocation of a pair, extra frame, then
// the GPU's own view. The answer can change between calls as the resource's current allocation
// moves, so it holds only for the operation at hand.
UINT64 MgpuView::GetGpuHandle(MgpuDevice* device, UINT g) {
    if (!device || g >= 4) return 0;
    MgpuResource* r = Desc.Resource;
    if (MultiView) {
        const UINT64* views = MultiArray(g);
        MgpuAllocation* a = r ? r->GetAllocation(g, 0) : nullptr;
        if (!views || !a) return 0;
        // The current allocation's index on this GPU selects the view; an index beyond the array
        // gives 0 instead of reading past it.
        const UINT index = a->GpuIndex[g];
        return index < AllocationViewCount ? views[index] : 0;
    }
    // The pair views serve only while the current allocation is not the pair's first entry;
    // otherwise the ordinary view already fits.
    if (r && (r->PolicyFlags & kPolicyPair) && r->CurrentAllocation && r->AllocationPair &&
        r->CurrentAllocation != r->AllocationPair->Entries[0]) {
        if (!PairViews) {
            PairViews = static_cast<UINT64*>(PrivateHeapAlloc(4 * sizeof(UINT64)));
            for (UINT i = 0; PairViews && i < device->GpuCount() && i < 4; ++i) {
                if (HasGpu(GpuMask, i) && !CreateOnGpu(device, i, 0xFFFFFFFFu, &PairViews[i], 1)) break;
            }
        }
        return PairViews ? PairViews[g] : 0;
    }
    if (HasExtraFrames() && g == ExtraFrameGpuOf(device)) {
        const UINT k = device->Policy ? device->Policy->ExtraFrameCount() : 0;
        // The count is one-based: 2 selects ExtraFrameViews[1]. A count of 0 or above 2, or an
        // empty entry, falls through to the GPU's own view.
        if (k && k <= kViewExtraFrames && ExtraFrameViews[k - 1]) return ExtraFrameViews[k - 1];
    }
    return GpuViews[g];
}

// Going from 0b01 to 0b10 destroys GPU 0's handles and makes GPU 1's. GPUs that stay in the mask
// keep the handles they have, and the extra-frame views are not touched.
void MgpuView::SetGpuMask(MgpuDevice* device, UINT mask) {
    if (!device) return;
    for (UINT g = 0; g < device->GpuCount() && g < 4; ++g) {
        if (HasGpu(mask, g)) {
            if (MultiView) {
                CreateMultiHandle(device, g);
            } else if (!GpuViews[g] && CreateOnGpu(device, g, 0xFFFFFFFFu, &GpuViews[g], 0) && PairViews) {
                // Made here only when the pair array already exists. Otherwise GetGpuHandle builds
                // it on first use from the GpuMask of that moment.
                CreateOnGpu(device, g, 0xFFFFFFFFu, &PairViews[g], 1);
            }
            continue;
        }
        if (MultiView) {
            DestroyMultiHandle(device, g);
        } else {
            DestroyOnGpu(device, g, &GpuViews[g]);
        }
        if (PairViews) DestroyOnGpu(device, g, &PairViews[g]);
    }
    GpuMask = mask;
}

void MgpuView::ApplyPendingClear(MgpuDevice* device, UINT mask) {
    MgpuResource* r = Desc.Resource;
    if (!device || !PendingClearKind || !r) return;
    // Only depth-stencil views and multisampled render targets are cleared again. The stored clear
    // is kept afterwards, so it can be repeated for the next GPU that joins.
    const bool handled = Desc.Kind == kViewDepthStencil || (Desc.Kind == kViewRenderTarget && r->Desc.SampleCount > 1);
    if (!handled) return;
    void* const list[1] = {this};
    MgpuViewClearRecord record = {PendingClearKind, list, 1, PendingClearValue, nullptr, 0};
    for (UINT g = 0; g < device->GpuCount() && g < 4; ++g) {
        if (HasGpu(mask, g)) device->ClearOnGpu(g, &record);
    }
}

UINT MgpuView::CreateMultiHandle(MgpuDevice* device, UINT g) {
    if (g >= 4) return 0;
    if (GpuViews[g]) return 1;
    // An empty list succeeds without an array, and GetGpuHandle then answers 0 for this GPU.
    if (!AllocationViewCount) return 1;
    auto* views = static_cast<UINT64*>(PrivateHeapAlloc(SIZE_T(AllocationViewCount) * sizeof(UINT64)));
    if (!views) return 0;
    // Stored before the views are made, so that DestroyMultiHandle can reach the array and its
    // finished entries even when a later entry fails.
    GpuViews[g] = reinterpret_cast<UINT64>(views);
    // Every allocation is tried; one that fails fails the whole.
    UINT ok = 1;
    for (UINT i = 0; i < AllocationViewCount; ++i) {
        if (!CreateOnGpu(device, g, i, &views[i], 0)) ok = 0;
    }
    return ok;
}

void MgpuView::DestroyMultiHandle(MgpuDevice* device, UINT g) {
    UINT64* views = g < 4 ? MultiArray(g) : nullptr;
    if (!views) return;
    // The views go before the array, which holds the only copies of their handles.
    for (UINT i = 0; i < AllocationViewCount; ++i) DestroyOnGpu(device, g, &views[i]);
    PrivateHeapFree(views);
    GpuViews[g] = 0;
}

void MgpuView::Destroy(MgpuDevice* device) {
    if (device) {
        for (UINT g = 0; g < device->GpuCount() && g < 4; ++g) {
            if (MultiView) {
                DestroyMultiHandle(device, g);
            } else {
                DestroyOnGpu(device, g, &GpuViews[g]);
            }
            if (PairViews) DestroyOnGpu(device, g, &PairViews[g]);
        }
        const UINT extraGpu = ExtraFrameGpuOf(device);
        // Both slots are visited whatever the policy's present count, since that may differ from
        // the count at creation; empty slots are skipped.
        for (UINT i = 0; i < kViewExtraFrames; ++i) DestroyOnGpu(device, extraGpu, &ExtraFrameViews[i]);
        // Released after the vendor views. A layer resource that is not staging is first unbound
        // from the device and reported to the policy, while it is still whole.
        if (LayerResource) {
            if (LayerResource->Desc.Usage != kUsageStaging) {
                device->UnbindResource(LayerResource);
                if (device->Policy) device->Policy->OnObjectDestroy(LayerResource);
            }
            LayerResource->Destroy(device);
            LayerResource = nullptr;
        }
        if (Migrates(device)) MgpuRegistry::Remove(device->ObjectRegistry, this);
    }
    PrivateHeapFree(PairViews);
    PairViews = nullptr;
    MultiView = 0;
    // Must come last: no member may be touched after the deleting destructor.
    DeletingDestructor(1);
}

}  // namespace tdn
