// Transfers that the application controls: the per-resource tracking of open accesses and
// pending second steps that the AFR policy's access hooks use, and the transfers they call.
#include "base/heap.h"
#include "core/mgpu_device.h"
#include "core/mgpu_resource.h"
#include "core/mgpu_sync_object.h"
#include "core/xfer_engine.h"
#include "core/xfer_request.h"
#include "core/xfer_staging.h"

#include <algorithm>

namespace tdn {

namespace {

constexpr UINT kTypePeer = kXferType1StepPeer2Peer;
bool IsTwoStep(UINT type) { return type == kXferType2StepNoBroadcast || type == kXferType2StepBroadcast; }
// Wildcard for either index of IsXferAccessOpen with the two-step types.
constexpr UINT kAllSlots = 0xFFFFFFFFu;

// Makes a semaphore with a maximum count of 1, leaving out the GPUs that are not active. With GPUs
// 0b1111 present and 0b0011 active, the excluded set is 0b1100.
MgpuSyncObject* MakeSemaphore(MgpuDevice* d, bool cpuObjects) {
    SyncObjectDesc desc = {};
    desc.Type = kSyncSemaphore;
    desc.MaxCount = 1;
    desc.MakeCpuObjects = cpuObjects ? 1 : 0;
    desc.ExcludedGpus = d->AllGpusMask() & ~d->ActiveGpuMask;
    return MgpuSyncObject::Create(d, &desc);
}

// Takes the pointer by reference and clears it, so a second teardown of the same slot finds null
// instead of a stale object.
void DestroyObject(MgpuSyncObject*& o) {
    MgpuSyncObject::Destroy(o);
    o = nullptr;
}

}  // namespace

// Gives each GPU its own array with one staging set per subresource, all made from the same
// description. It returns 1 at the first failure and leaves what was made in XferArea for
// DestroyXferObjects.
UINT MgpuResource::InitXferStagingSets(MgpuDevice* d) {
    XferTrackingArea& t = *XferArea;
    XferStagingDesc desc = {};
    desc.WidthTexels = (Desc.PropertyFlags & kResStreamOutput) ? GetLayoutWidth(d) : Desc.Width;
    desc.HeightTexels = Desc.Height;
    desc.Dimension = Desc.ResourceDimension;
    desc.Depth = Desc.Depth;
    desc.Format = UINT(Desc.Format);
    bool bc = IsBlockCompressed(Desc.Format);
    // Block-compressed formats are counted in blocks of 4 by 4 texels: 256 by 128 texels become 64
    // by 32 blocks.
    desc.WidthBlocks = bc ? desc.WidthTexels >> 2 : desc.WidthTexels;
    desc.HeightBlocks = bc ? desc.HeightTexels >> 2 : desc.HeightTexels;
    desc.ActiveGpus = d->ActiveGpuMask;
    // Bit 6 of the property flags becomes bit 0, and the low six bits move up by one to make room:
    // 0x41 becomes 0x03.
    desc.Flags = ((Desc.PropertyFlags >> 6) & 1u) | ((Desc.PropertyFlags & 0x3Fu) << 1);
    desc.Reserved = XferType;
    for (UINT g = 0; g < d->GpuCount() && g < kAllocMaxGpus; ++g) {
        // Every access hook reads these arrays: without them the resource is not made.
        auto* sets = static_cast<XferStagingSet**>(PrivateHeapAlloc(sizeof(XferStagingSet*) * (SubresourceCount ? SubresourceCount : 1)));
        if (!sets) return 1;
        // The slots are cleared before the first set is created, because teardown walks the whole
        // array even when creation stopped halfway.
        for (UINT i = 0; i < SubresourceCount; ++i) sets[i] = nullptr;
        t.StagingSetArrays[g] = sets;
        for (UINT i = 0; i < SubresourceCount; ++i) {
            sets[i] = XferStagingSet::Create(d, &desc);
            if (!sets[i]) return 1;
        }
    }
    return 0;
}

void MgpuResource::CreateXferSyncObjects(MgpuDevice* d) {
    if (!XferArea) return;
    XferTrackingArea& t = *XferArea;
    if (t.ObjectsMade) return;
    // Set before anything is created, so there is one attempt per resource. A semaphore that could
    // not be made stays null, and the cell waits and signals in this code skip null slots.
    t.ObjectsMade = 1;
    // Without its fence objects the resource falls back to mode 0. The request bit is cleared as
    // well, so both places agree that fences are off.
    if (XferFenceMode == 1 && !CreateXferFenceObjects(d)) {
        XferFenceMode = 0;
        SyncFlags &= ~kSyncFenceMode;
    }
    for (UINT g = 0; g < d->GpuCount() && g < kAllocMaxGpus; ++g) {
        if (XferType == kTypePeer) {
            t.AccessSignal[g] = MakeSemaphore(d, true);
            t.AccessWait[g] = MakeSemaphore(d, true);
        } else if (IsTwoStep(XferType)) {
            for (UINT h = 0; h < d->GpuCount() && h < kAllocMaxGpus; ++h) {
                t.CellSignal[g][h] = MakeSemaphore(d, true);
                t.CellWait[g][h] = MakeSemaphore(d, true);
            }
        }
    }
}

// All or nothing: two semaphores per GPU, and if one fails all those already made are destroyed. A
// later call may then try again, since FenceObjectsMade is set only at the end.
UINT MgpuResource::CreateXferFenceObjects(MgpuDevice* d) {
    if (!XferArea) return 0;
    XferTrackingArea& t = *XferArea;
    if (t.FenceObjectsMade) return 1;
    for (UINT g = 0; g < d->GpuCount() && g < kAllocMaxGpus; ++g) {
        for (UINT k = 0; k < 2; ++k) {
            t.FenceObjects[g][k] = MakeSemaphore(d, false);
            if (!t.FenceObjects[g][k]) {
                for (auto& perGpu : t.FenceObjects) {
                    for (MgpuSyncObject*& o : perGpu) DestroyObject(o);
                }
                return 0;
            }
        }
    }
    t.FenceObjectsMade = 1;
    return 1;
}

void MgpuResource::ClearXferCell(UINT x, UINT y) {
    if (!XferArea || x >= kAllocMaxGpus || y >= kAllocMaxGpus) return;
    // Being a reference to the cell's own head, this keeps the list valid after each step and
    // leaves it null at the end.
    XferPendingEntry*& head = XferArea->Cells[x][y].Pending;
    while (head) {
        XferPendingEntry* next = head->Next;
        PrivateHeapFree(head);
        head = next;
    }
}

void MgpuResource::DestroyXferObjects(MgpuDevice* d) {
    (void)d;
    if (!XferArea) return;
    XferTrackingArea& t = *XferArea;
    // Covers every possible slot, not just the GPUs present, so it also handles an area that was
    // only partly filled; unused slots are null. SubresourceCount must still be what it was when
    // the arrays were made, as it bounds the walk over them.
    for (UINT g = 0; g < kAllocMaxGpus; ++g) {
        DestroyObject(t.AccessSignal[g]);
        DestroyObject(t.AccessWait[g]);
        for (UINT h = 0; h < kAllocMaxGpus; ++h) {
            DestroyObject(t.CellSignal[g][h]);
            DestroyObject(t.CellWait[g][h]);
            ClearXferCell(g, h);
        }
        for (MgpuSyncObject*& o : t.FenceObjects[g]) DestroyObject(o);
        if (XferStagingSet** sets = t.StagingSetArrays[g]) {
            for (UINT i = 0; i < SubresourceCount; ++i) XferStagingSet::Destroy(sets[i]);
            PrivateHeapFree(sets);
            t.StagingSetArrays[g] = nullptr;
        }
    }
    PrivateHeapFree(XferArea);
    XferArea = nullptr;
}

// For the peer type only b counts, as a bit number in AccessMask. For the two-step types a and b
// select a row and a column of the cells, and one open cell among those matched is enough.
UINT MgpuResource::IsXferAccessOpen(UINT a, UINT b) {
    if (!XferArea) return 0;
    XferTrackingArea& t = *XferArea;
    if (XferType == kTypePeer) return b < 32 && ((t.AccessMask >> b) & 1u) ? 1 : 0;
    if (!IsTwoStep(XferType)) return 0;
    for (UINT x = 0; x < kAllocMaxGpus; ++x) {
        for (UINT y = 0; y < kAllocMaxGpus; ++y) {
            bool match = (a == kAllSlots || a == x) && (b == kAllSlots || b == y);
            if (match && t.Cells[x][y].Count) return 1;
        }
    }
    return 0;
}

// The peer type keeps one bit per slot, so repeated opens do not add up. The two-step types count:
// mask 0b110 with a = 0 raises Cells[0][1] and Cells[0][2] by one, and each needs its own close.
void MgpuResource::OpenXferAccess(UINT mask, UINT a) {
    if (!XferArea) return;
    XferTrackingArea& t = *XferArea;
    if (XferType == kTypePeer) {
        t.AccessMask |= mask;
    } else if (IsTwoStep(XferType) && a < kAllocMaxGpus) {
        for (UINT g = 0; g < kAllocMaxGpus; ++g) {
            if (HasGpu(mask, g)) ++t.Cells[a][g].Count;
        }
    }
}

void MgpuResource::CloseXferAccess(UINT a, UINT b) {
    if (!XferArea) return;
    XferTrackingArea& t = *XferArea;
    if (XferType == kTypePeer) {
        if (a < 32) t.AccessMask &= ~(1u << a);
    } else if (IsTwoStep(XferType) && a < kAllocMaxGpus && b < kAllocMaxGpus && t.Cells[a][b].Count) {
        --t.Cells[a][b].Count;
    }
}

UINT MgpuResource::WaitXferAccess(MgpuDevice* d, UINT gpu, UINT slot, UINT mask) {
    (void)d;
    if (!XferArea || slot >= kAllocMaxGpus) return 0;
    XferTrackingArea& t = *XferArea;
    UINT first = 0;
    for (UINT w = 0; w < kAllocMaxGpus; ++w) {
        if (!HasGpu(mask, w) || !t.CellWait[slot][w]) continue;
        SyncOp op = {gpu, 0, 0, 0};
        UINT r = MgpuSyncObject::Wait(t.CellWait[slot][w], &op);
        // An error does not end the loop: the remaining semaphores are still waited on, and the
        // caller gets the first error.
        if (r != 0 && first == 0) first = r;
    }
    return first;
}

// Queues a second step for TransferTwoStep to run later. It returns 1 only when memory runs out;
// unusable arguments return 0 and queue nothing.
UINT MgpuResource::AppendXferPending(UINT s, UINT g, UINT subresource, const XferRegion* region) {
    if (!XferArea || s >= kAllocMaxGpus || g >= kAllocMaxGpus || !region) return 0;
    auto* e = static_cast<XferPendingEntry*>(PrivateHeapAlloc(sizeof(XferPendingEntry)));
    if (!e) return 1;
    *e = {};
    e->Subresource = subresource;
    e->Mode = region->Flags;
    e->Region = *region;
    // The region holds pointers to rectangles of the caller, which may be gone when the entry is
    // run. The rectangles are copied into the entry and the pointers redirected to those copies.
    if (region->SourceRect) {
        e->SourceRect = *region->SourceRect;
        e->Region.SourceRect = &e->SourceRect;
    }
    if (region->DestinationRect) {
        e->DestinationRect = *region->DestinationRect;
        e->Region.DestinationRect = &e->DestinationRect;
    }
    // Entries go to the end, so those for one subresource later run in the order they were queued.
    XferPendingEntry** tail = &XferArea->Cells[s][g].Pending;
    while (*tail) tail = &(*tail)->Next;
    *tail = e;
    return 0;
}

UINT MgpuResource::TransferOneStepQop(MgpuDevice* d, TransferRecord* t) {
    MgpuResource* dest = t->Destination;
    if (!dest || t->DestinationGpus == 0) return 1;
    EnsureGpuInstances(d);
    if (dest != this) dest->EnsureGpuInstances(d);
    PrepareTransfer(d, t);
    // Finds the lowest destination GPU. The loop has no bound of its own and ends only because a
    // zero mask was refused above.
    UINT g = 0;
    while (!HasGpu(t->DestinationGpus, g)) ++g;
    UINT r = QopCopyAll(d, t, t->SourceGpu, g, dest);
    ResourceStateBits |= kStateTransferred;
    ++TransferCount;
    return r;
}

// Runs the first step from the source GPU through the staging set of the region's subresource. The
// arguments are checked before EnsureGpuInstances, so a refused call creates no instances.
UINT MgpuResource::TransferOneStep(MgpuDevice* d, TransferRecord* t) {
    MgpuResource* dest = t->Destination;
    if (!XferArea) return 1;
    XferTrackingArea& area = *XferArea;
    if (!dest || !t->Region || t->SourceGpu >= kAllocMaxGpus || !d->XferEngine) return 1;
    UINT sub = t->Region->SourceSubresource;
    XferStagingSet** sets = area.StagingSetArrays[t->SourceGpu];
    if (!sets || sub >= SubresourceCount || !sets[sub]) return 1;
    EnsureGpuInstances(d);
    if (dest != this) dest->EnsureGpuInstances(d);
    PrepareTransfer(d, t);
    XferRegion region = {};
    // These locals back the rectangle pointers in the converted region and must live until the
    // engine call returns.
    RECT sourceRect = {}, destinationRect = {};
    ToXferRegion(t->Region, &region, &sourceRect, &destinationRect);
    XferRequest q = {this, dest, t->SourceGpu, t->DestinationGpus, t->SourceContext, t->DestinationContext, 0, &region,
                     sets[sub]};
    UINT r = XferEngine::TransferOneStep(d->XferEngine, &q, sub);
    // Targets remembers whom to signal, while Pending is worked off by TransferTwoStep. For 0b110,
    // finishing target 1 leaves 0b100 pending and finishing target 2 leaves 0.
    area.OneStepTargets[t->SourceGpu] = area.OneStepPending[t->SourceGpu] = t->DestinationGpus;
    ResourceStateBits = r == 0 ? ResourceStateBits | kStateTransferred : ResourceStateBits & ~kStateTransferred;
    ++TransferCount;
    return r;
}

// Runs the queued second steps for one target, the lowest destination GPU, from every source with
// an open access to it. Sources are visited in a circle that starts after the target: target 1 of
// 4 GPUs gives 2, 3, 0. The first error ends the walk.
UINT MgpuResource::TransferTwoStep(MgpuDevice* d, TransferRecord* t) {
    if (!XferArea) return 1;
    XferTrackingArea& area = *XferArea;
    MgpuResource* dest = t->Destination;
    if (!dest || t->DestinationGpus == 0 || !d->XferEngine) return 1;
    UINT target = 0;
    while (!HasGpu(t->DestinationGpus, target)) ++target;
    UINT n = std::min<UINT>(d->GpuCount(), kAllocMaxGpus);
    if (target >= n) return 1;
    UINT open = 0;
    for (UINT x = 0; x < n; ++x) {
        if (area.Cells[x][target].Count) open |= 1u << x;
    }
    UINT s = (target + 1) % n;
    // True only with a single GPU, where there is no other source and the contents are already in
    // place.
    if (s == target) {
        ResourceStateBits |= kStateTransferred;
        return 0;
    }
    UINT r = 0;
    while (s != target && r == 0) {
        if (HasGpu(open, s)) {
            XferStagingSet** sets = area.StagingSetArrays[s];
            // The outer loop goes by subresource, so all entries of subresource 0 run before those
            // of 1, whatever order they were queued in.
            for (UINT i = 0; i < SubresourceCount && r == 0; ++i) {
                for (XferPendingEntry* e = area.Cells[s][target].Pending; e && r == 0; e = e->Next) {
                    if (e->Subresource != i || !sets || !sets[i]) continue;
                    XferRequest q = {this, dest, s, 1u << target, t->SourceContext, t->DestinationContext, 0, &e->Region,
                                     sets[i]};
                    // Uses the mode saved when the entry was queued, not one from the present
                    // call.
                    r = XferEngine::TransferTwoStep(d->XferEngine, &q, i, e->Mode);
                    if (XferType == kTypePeer) {
                        area.AccessMask &= ~(1u << s);
                    } else if (area.Cells[s][target].Count) {
                        // As a closed access: never below zero, or the access would stay open.
                        --area.Cells[s][target].Count;
                    }
                }
            }
            ClearXferCell(s, target);
            area.OneStepPending[s] &= ~(1u << target);
            // The source is signalled as finished only once its last pending target is done, and
            // then for all targets of its first step, not just this one.
            if (area.OneStepPending[s] == 0) {
                for (UINT w = 0; w < kAllocMaxGpus; ++w) {
                    if (!HasGpu(area.OneStepTargets[s], w) || !area.CellSignal[s][w]) continue;
                    SyncOp op = {target, t->SourceContext, 0, 0};
                    MgpuSyncObject::Signal(area.CellSignal[s][w], &op);
                }
            }
        }
        s = (s + 1) % n;
    }
    // The transferred bit follows the result, so an error also clears a bit left by an earlier
    // transfer.
    ResourceStateBits = r == 0 ? ResourceStateBits | kStateTransferred : ResourceStateBits & ~kStateTransferred;
    return r;
}

}  // namespace tdn
