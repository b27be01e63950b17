// Where a resource lives and where its contents are current: pending instances and their
// cross-GPU mappings, re-homing for application migration, allocation pairs, per-GPU dirty
// ranges, identity rotation of flip chains, the placement tests and the layout queries.
#include "core/mgpu_resource.h"
#include "core/xfer_request.h"

#include "base/byte_fields.h"
#include "base/hash_table.h"
#include "base/heap.h"
#include "core/mgpu_device.h"
#include "core/mgpu_policy.h"
#include "core/qop_device.h"
#include "settings/mgpu_settings.h"

#include <cstring>
#include <utility>

namespace tdn {

namespace {

// The layout answer's buffers are bounded: a driver that names more is refused.
constexpr UINT kMaxLayoutBytes = 1u << 20;
// Word 56 of the first buffer.
constexpr UINT kLayoutWordBytes = 228;

}  // namespace

// Creates the current allocation on each pending GPU, then builds the cross-GPU mappings. A GPU
// that succeeds moves at once from PendingGpuMask to GpuMask, so after a failure midway the masks
// still match what exists and a later call resumes at the GPU that failed. With nothing pending
// the loop is idle, but the mappings call still runs.
UINT MgpuResource::EnsureGpuInstances(MgpuDevice* d) {
    MgpuAllocation* a = CurrentAllocation;
    if (!a) return 1;
    for (UINT g = 0; g < d->GpuCount() && g < kAllocMaxGpus; ++g) {
        if (!HasGpu(PendingGpuMask, g)) continue;
        if (a->CreateOnGpus(d, this, 1u << g, nullptr, 0) < 1) {
            a->VendorHandles[g] = 0;
            return 1;
        }
        PendingGpuMask &= ~(1u << g);
        GpuMask |= 1u << g;
    }
    // The staging flag travels both ways: the call receives the present bit through f and may
    // change it, and the next statement folds the answer back without touching other policy bits.
    UINT f = PolicyFlags & kPolicyStagingTransfers;
    UINT result = a->CreateQopMappings(d, this, &f);
    PolicyFlags = f ? PolicyFlags | kPolicyStagingTransfers : PolicyFlags & ~kPolicyStagingTransfers;
    return result;
}

void MgpuResource::ReleaseQopMappings(MgpuDevice* d) {
    if (AllocationList) {
        for (MgpuAllocation* e : AllocationList->Entries) {
            if (e) e->ReleaseQopMappings(d);
        }
    } else if (CurrentAllocation) {
        CurrentAllocation->ReleaseQopMappings(d);
    }
}

// Applies a new GPU set to the allocations held here and then to the resource's own masks. GpuMask
// is written last, so during the MatchGpuMask calls the resource they receive still shows the old
// placement.
void MgpuResource::SetGpuMask(MgpuDevice* d, UINT mask) {
    // For these resources a mask other than GPU 0 alone is only noted: 0b0111 leaves 0b0110
    // pending and GpuMask as it was, and EnsureGpuInstances creates the instances later.
    if ((Desc.PropertyFlags & kResHasPending) && (Desc.PropertyFlags & (kResPendingKeep22 | kResPendingKeep23)) &&
        mask != 1) {
        PendingGpuMask = mask & ~1u;
        return;
    }
    OfferedGpuMask &= mask;
    if (RenameMode == kRenameRing) {
        if (CpuMappedAllocation) CpuMappedAllocation->MatchGpuMask(d, this, mask);
        // Walks the ring from its newest entry to its oldest. With ReadIndex 3, Count 2 and
        // Capacity 4 it visits slot 0 and then slot 3; the modulo handles the wrap.
        for (UINT i = RenameRing.Count; i > 0; --i) {
            UINT slot = (RenameRing.ReadIndex + i - 1) % RenameRing.Capacity;
            if (auto* a = static_cast<MgpuAllocation*>(RenameRing.Slots[slot])) a->MatchGpuMask(d, this, mask);
        }
    }
    if (AllocationPair) {
        for (MgpuAllocation* e : AllocationPair->Entries) {
            if (e) e->MatchGpuMask(d, this, mask);
        }
    } else if (CurrentAllocation) {
        CurrentAllocation->MatchGpuMask(d, this, mask);
    }
    // A dynamic resource counts as current on the whole new set. Any other keeps only the validity
    // it had: valid on 0b01 with a new mask of 0b11 stays 0b01, so the added GPU still needs the
    // contents.
    GpuValidMask = (Desc.PropertyFlags & kResDynamic) ? mask : GpuValidMask & mask;
    GpuMask = mask;
}

// Gives up the instance on one GPU but remembers that it belongs there: the bit moves from GpuMask
// to PendingGpuMask, which lets EnsureGpuInstances create it again. The contents are gone, so the
// valid bit is cleared too. Mappings are released before the instance.
void MgpuResource::DropGpu(MgpuDevice* d, UINT g) {
    if (g >= kAllocMaxGpus) return;
    GpuValidMask &= ~(1u << g);
    if (CurrentAllocation) {
        CurrentAllocation->ReleaseGpuMappings(d, g);
        CurrentAllocation->ReleaseOnGpu(d, g);
    }
    if (HasGpu(GpuMask, g)) {
        GpuMask &= ~(1u << g);
        PendingGpuMask |= 1u << g;
    }
}

void MgpuResource::TrackDirtyRange(UINT subresource, const UINT* range, UINT reset) {
    if (!(PolicyFlags & kPolicyDirtyRanges)) return;
    // The lookup may find nothing; the width of the whole resource then stands in for that of the
    // subresource.
    const MgpuSubresource* s = GetSubresource(subresource);
    for (UINT g = 0; g < kAllocMaxGpus; ++g) {
        MgpuDirtyRange* r = DirtyRanges[g];
        if (!HasGpu(GpuMask, g) || !r) continue;
        // Reset wins over a range: a GPU named in reset ends up with an empty range even when the
        // caller passes one. Without a range, the other GPUs are marked dirty over the full width.
        if (HasGpu(reset, g)) {
            *r = {0, 0};
        } else if (range) {
            if (range[0] < r->Min) r->Min = range[0];
            if (range[1] > r->Max) r->Max = range[1];
        } else {
            *r = {0, s ? s->Width : Desc.Width};
        }
    }
}

// The result tells whether a pair exists, not which mode was asked for. Leaving the mode makes
// entry 0 current again but keeps the pair, so the result is then still 1 and a later request for
// mode 1 builds no second pair.
UINT MgpuResource::SetPairMode(MgpuDevice* d, UINT mode) {
    if (mode == 1 && !AllocationPair) {
        auto* pair = static_cast<MgpuAllocationPair*>(PrivateHeapAlloc(sizeof(MgpuAllocationPair)));
        MgpuAllocation* second = pair ? CreateAllocation(d) : nullptr;
        if (pair && second) {
            pair->Entries[0] = CurrentAllocation;
            pair->Stamps[0] = LastCpuWriteFrame;
            // The sibling starts without contents, and this stamp is what makes RefreshPairCopy
            // fill it once the first entry has been written.
            pair->Stamps[1] = kNeverWritten;
            pair->Entries[1] = second;
            PolicyFlags |= kPolicyPair;
            // AllocationPair is published only after the sibling exists on the GPUs of GpuMask.
            // The policy bit is already set during this call, and the end of the method derives it
            // again from the pointer, which undoes it on failure.
            if (second->CreateSiblingOnGpus(d, this, GpuMask, CurrentAllocation) == 1) {
                AllocationPair = pair;
            } else {
                MgpuAllocation::DestroyOnGpus(d, second);
                second->Destroy();
                PrivateHeapFree(pair);
            }
        } else {
            if (second) second->Destroy();
            PrivateHeapFree(pair);
        }
    } else if (mode != 1 && AllocationPair) {
        CurrentAllocation = AllocationPair->Entries[0];
    }
    if (AllocationPair) PolicyFlags |= kPolicyPair;
    else PolicyFlags &= ~kPolicyPair;
    return AllocationPair ? 1 : 0;
}

void MgpuResource::RefreshPairCopy(MgpuDevice* d, UINT g) {
    MgpuAllocationPair* p = AllocationPair;
    if (!p || p->Current > 1) return;
    UINT i = p->Current;
    UINT mine = p->Stamps[i];
    UINT other = p->Stamps[1 - i];
    // An entry is refreshed when its stamp is older: 7 against 9 copies and takes stamp 9, while 9
    // against 7 does nothing. The never-written stamp is tested by itself because its numeric
    // order says nothing about age.
    if (mine >= other && !(mine == kNeverWritten && other != kNeverWritten)) return;
    MgpuResourceCopyArgs copy = {p->Entries[i], p->Entries[1 - i], this};
    d->ResourceCopyOnGpu(g, &copy);
    p->Stamps[i] = other;
}

// Exchanges the identities of two surfaces while each allocation object stays with its owner. This
// resource's CurrentAllocation pointer is therefore the same before and after, and it is what the
// caller gets back.
MgpuAllocation* MgpuResource::SwapWithFlipSurface(MgpuDevice* d, MgpuResource* s) {
    if (!s) return CurrentAllocation;
    if (d->DeviceFlags & kDeviceFlagLazyOpen) {
        // The display list must name the resource that now carries the displayed identity, so the
        // node of the other surface is pointed here.
        for (PtrListNode* n = d->DisplayResources.Head; n; n = n->Next) {
            if (n->Payload == s) {
                n->Payload = this;
                break;
            }
        }
        d->DeviceFlags |= kDeviceFlagReevaluateGpus;
    }
    MgpuAllocation* mine = CurrentAllocation;
    MgpuAllocation* theirs = s->AllocationList ? s->AllocationList->Entries[0] : nullptr;
    if (mine) mine->SwapIdentities(d, GpuMask, theirs);
    std::swap(Desc, s->Desc);
    if (mine && theirs) std::swap(mine->PropertyFlags, theirs->PropertyFlags);
    // Entry 0 is replaced before the lists are exchanged, so the list that arrives here already
    // names this resource's own allocation.
    if (s->AllocationList) s->AllocationList->Entries[0] = mine;
    // The list moves to this resource; the other keeps whatever this one held (normally none).
    std::swap(AllocationList, s->AllocationList);
    return CurrentAllocation;
}

UINT MgpuResource::CanUseCopyEngine(MgpuDevice* d) {
    if (IsGpu0Foreign(d) && d->Adapter && d->Adapter->PrimaryGpu == 0) return 0;
    if (d->SettingsWord(MgpuSettings::CopyEnginesEnable) != 1) return 0;
    for (UINT g = 0; g < d->GpuCount() && g < kAllocMaxGpus; ++g) {
        // Only active GPUs for which the policy asks for a copy engine can veto. Without a policy
        // object none of them is checked.
        if (!HasGpu(d->ActiveGpuMask, g) || !d->Policy || d->Policy->NeedsCopyEngine(g) != 1) continue;
        if (d->CopyEngineOpen[g] != 1) return 0;
        if (HasGpu(d->ContextSyncGpuMask, g) && !d->CopyContextSyncHandles[g]) return 0;
    }
    if (Desc.Format == 23) return 0;
    if (Desc.SampleCount == 1) return 1;
    return d->GetApiKind() == 1 ? 1 : 0;
}

UINT MgpuResource::IsForeignPresentShared(MgpuDevice* d) {
    UINT p = Desc.PropertyFlags;
    return (p & (kResBit30 | kResAllGpus)) && IsGpu0Foreign(d) && (p & kResPresent) && (p & kResForeignPresent) ? 1 : 0;
}

UINT MgpuResource::IsSingleGpuPresentable(MgpuDevice* d, const void* a, const void* b) {
    return Desc.SampleCount <= 1 && (!d->Policy || d->Policy->IsWindowedAfr(a, b) == 0) ? 1 : 0;
}

UINT MgpuResource::CoversDisplayGpus(MgpuDevice* d) {
    if (!(Desc.PropertyFlags & kResPrimary)) return 0;
    if (Desc.VidPnSourceId == kNoVidPnSource) return HasGpu(GpuMask, 0) ? 1 : 0;
    // GPU 0 is assumed to drive the output unless the table holds a nonzero mask. Every GPU in
    // that mask must have an instance: a mask of 0b110 with GpuMask 0b010 gives 0.
    UINT shown = 1;
    if (d->OutputGpuMasks) {
        UINT key = Desc.VidPnSourceId;
        if (auto* record = static_cast<const UINT*>(HashTableFind(d->OutputGpuMasks, &key))) {
            if (*record) shown = *record;
        }
    }
    return (GpuMask & shown) == shown ? 1 : 0;
}

// Asks the driver twice with the same record: first without buffers to learn the sizes, then with
// them to fetch the data. On success the caller owns both buffers and must free them; on any
// failure the record is left empty.
UINT MgpuResource::QueryGpuLayout(MgpuDevice* d, UINT g, MgpuLayoutRecord* record) {
    if (!record) return 1;
    *record = {};
    if (!d->Qop) return 1;
    alignas(8) BYTE rec[240] = {};
    Write32(rec, 0, g);
    Write64(rec, 8, GetGpuHandle(d, g));
    if (d->Qop->CallSlot39(rec) != 0) return 1;
    UINT64 firstBytes = Read64(rec, 16);
    UINT64 secondWords = Read64(rec, 32);
    // Checked in 64 bits before any narrowing. At most 262144 words pass, so the multiplication by
    // 4 and the casts to UINT below cannot overflow.
    if (firstBytes > kMaxLayoutBytes || secondWords > kMaxLayoutBytes / 4) return 1;
    // A size of zero still allocates a little, so that a null pointer can only mean that memory
    // ran out.
    record->First = static_cast<BYTE*>(PrivateHeapAlloc(SIZE_T(firstBytes ? firstBytes : 1)));
    record->Second = static_cast<UINT*>(PrivateHeapAlloc(SIZE_T(secondWords ? secondWords * 4 : 4)));
    if (!record->First || !record->Second) {
        PrivateHeapFree(record->First);
        PrivateHeapFree(record->Second);
        *record = {};
        return 2;
    }
    record->FirstBytes = UINT(firstBytes);
    record->SecondWords = UINT(secondWords);
    WritePtr(rec, 24, record->First);
    WritePtr(rec, 40, record->Second);
    UINT r = d->Qop->CallSlot39(rec);
    if (r != 0) {
        PrivateHeapFree(record->First);
        PrivateHeapFree(record->Second);
        *record = {};
    }
    return r;
}

UINT MgpuResource::QueryGpuLayoutWord(MgpuDevice* d, UINT g, UINT* value) {
    MgpuLayoutRecord record = {};
    UINT r = QueryGpuLayout(d, g, &record);
    if (r == 0) {
        // The word is read at byte 224 and ends at 228, hence the size check. On failure the
        // caller's value stays untouched.
        if (record.FirstBytes >= kLayoutWordBytes) {
            if (value) *value = Read32(record.First, 224);
        } else {
            r = 1;
        }
    }
    PrivateHeapFree(record.First);
    PrivateHeapFree(record.Second);
    return r;
}

UINT MgpuResource::GetLayoutWidth(MgpuDevice* d) {
    // All ones means not yet known and is also the failure result. Failures are not stored, so the
    // next call asks again.
    if (LayoutWidthCache != 0xFFFFFFFFu) return LayoutWidthCache;
    UINT low = LowestGpu(GpuMask);
    UINT value = 0;
    if (QueryGpuLayoutWord(d, low, &value) != 0) return 0xFFFFFFFFu;
    bool oneFamily = true;
    if (d->Adapter) {
        for (UINT g = 1; g < d->GpuCount() && g < kAllocMaxGpus; ++g) {
            if (d->Adapter->Info.Gpus[g].ChipFamily != d->Adapter->Info.Gpus[0].ChipFamily) oneFamily = false;
        }
    }
    if (!oneFamily) {
        for (UINT g = 0; g < d->GpuCount() && g < kAllocMaxGpus; ++g) {
            if (g == low || !HasGpu(GpuMask, g)) continue;
            UINT other = 0;
            if (QueryGpuLayoutWord(d, g, &other) != 0) return 0xFFFFFFFFu;
            // With mixed chip families the smallest answer is kept, as it fits every GPU that
            // holds the resource: 256 and 240 give 240.
            if (other < value) value = other;
        }
    }
    LayoutWidthCache = value;
    return value;
}

UINT MgpuResource::InitXferType(MgpuDevice* d) {
    std::memset(XferTracking, 0, sizeof XferTracking);
    if (SyncFlags & kSyncHint) {
        // The hint sits in bits 19 to 21. It replaces a type from 2 to 4, so type 3 with hint 4
        // becomes 4; type 1 with hint 4 stays 1, and a zero hint always ends in type 0.
        UINT hint = (SyncFlags >> 19) & 7u;
        if (XferType >= 2 && XferType <= 4) {
            XferType = hint;
        } else if (hint == 0) {
            XferType = 0;
        }
    }
    if (d->SettingsWord(MgpuSettings::FenceSyncMode) == 2 && XferType == 2) {
        PolicyFlags &= ~(1u << 30);
        XferType = 3;
        XferFenceMode = 1;
    }
    if (XferType >= 2 && XferType <= 4) {
        UINT wanted = (SyncFlags & kSyncFenceMode) ? 1 : XferFenceMode;
        if (wanted != XferFenceMode) {
            if (wanted == 0) {
                XferFenceMode = 0;
            } else if (Desc.ResourceDimension != 4 && Desc.ResourceDimension != 5) {
                bool engines = true;
                // Fence mode is turned on only if every GPU holding the resource has an open copy
                // engine and, where context sync applies, a sync handle.
                for (UINT g = 0; g < kAllocMaxGpus; ++g) {
                    if (!HasGpu(GpuMask, g)) continue;
                    if (d->CopyEngineOpen[g] != 1) engines = false;
                    if (HasGpu(d->ContextSyncGpuMask, g) && !d->CopyContextSyncHandles[g]) engines = false;
                }
                if (engines) XferFenceMode = 1;
            }
        }
    }
    if (XferType < kXferType1StepPeer2Peer || XferType > kXferType2StepBroadcast) return 0;
    // The tracking the access hooks use; without it the resource is not made.
    XferArea = static_cast<XferTrackingArea*>(PrivateHeapAlloc(sizeof(XferTrackingArea)));
    if (!XferArea) return 1;
    *XferArea = {};
    // A failure here leaves XferArea partly filled; DestroyXferObjects can take it down in that
    // state.
    if (XferType == kXferType2StepNoBroadcast || XferType == kXferType2StepBroadcast) return InitXferStagingSets(d);
    return 0;
}

}  // namespace tdn
