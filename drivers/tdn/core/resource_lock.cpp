// Maps and unmaps of multi-GPU resources: the synchronous Lock and Unlock, the rename ring of
// dynamic buffers, the upload pool of an entry-point worker device, the front-end maps that the
// entry-point worker's producer runs on the application thread and their replays, system-memory
// staging, offer and reclaim.
#include "core/mgpu_resource.h"

#include "base/heap.h"
#include "core/mgpu_device.h"
#include "core/mgpu_policy.h"
#include "core/qop_device.h"
#include "settings/mgpu_settings.h"

#include <cstring>

namespace tdn {

namespace {

// Blocks whose pitches and sizes the 32-bit fields cannot carry are refused.
constexpr UINT64 kMaxCpuBlock = 0xFFFFFFFFull;

// A CPU block of `size` bytes aligned to 16 and not zero-filled, the raw address kept in the
// word before it; `extra` bytes follow the block.
void* AllocCpuBlock(UINT64 size, UINT64 extra) {
    // The limit applies to `size` alone, before `extra` and the 24 bytes of overhead are added in
    // 64 bits, so that sum cannot wrap. A null return covers both a refused size and a failed
    // allocation.
    if (size > kMaxCpuBlock) return nullptr;
    BYTE* raw = static_cast<BYTE*>(PrivateHeapAllocUninit(SIZE_T(size + extra + 24)));
    if (!raw) return nullptr;
    // At least 8 bytes are skipped for the saved raw pointer, then the address is rounded up to
    // 16. A raw address of 0x1000 gives 0x1010 and one of 0x1009 gives 0x1020; the shift is 8 to
    // 23 bytes, which the 24 extra bytes cover.
    auto aligned = reinterpret_cast<BYTE*>((reinterpret_cast<UINT_PTR>(raw) + 8 + 15) & ~UINT_PTR(15));
    std::memcpy(aligned - 8, &raw, sizeof raw);
    return aligned;
}

// Takes only blocks from AllocCpuBlock, because the heap address is read from the word just before
// the block. Null is ignored, so callers pass fields that were never filled.
void FreeCpuBlock(void* block) {
    if (!block) return;
    void* raw;
    std::memcpy(&raw, static_cast<BYTE*>(block) - 8, sizeof raw);
    PrivateHeapFree(raw);
}

// Waits for GPU g's worker to have run batch id; nothing without a worker.
void WaitGpuBatch(MgpuDevice* d, UINT g, INT64 id) {
    if (g < d->GpuCount() && d->GpuMt.GpuQueues[g]) GpuMtWaitForBatch(&d->GpuMt, g, id);
}

// The staging test of a map on GPU g: the GPU's open batch flushed when it is the one, then
// waited for, or with do-not-wait 0 (busy) while it has not run. 1 otherwise.
UINT SyncStagingBatch(MgpuDevice* d, UINT g, INT64 id, bool doNotWait) {
    MtWorkerThread* worker = g < d->GpuCount() ? d->GpuMt.GpuQueues[g] : nullptr;
    if (!worker) return 1;
    // A batch that is still being recorded has not reached the worker, so it is flushed before any
    // wait on its id. The flush also happens for do-not-wait, so that a caller that polls can see
    // the batch finish later.
    if (GpuMtCurrentBatchId(&d->GpuMt, g) == id) GpuMtFlushBatch(&d->GpuMt, g);
    if (doNotWait) return worker->IsBatchDone(id) ? 1 : 0;
    GpuMtWaitForBatch(&d->GpuMt, g, id);
    return 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Lock and unlock.

namespace {

bool IsDynamicShared(const MgpuResource* r) {
    return (r->Desc.PropertyFlags & kResDynamic) && !(r->Desc.PropertyFlags & kResAllGpus);
}

// The block table is tested as well as the flags. For these resources Lock hands out a CPU block
// and makes no GPU map, and Unlock therefore skips its GPU unmap; both must use this same test.
bool IsSystemStaging(const MgpuResource* r) {
    return r->Desc.Usage == kUsageStaging && (r->PolicyFlags & kPolicySystemStaging) && (r->Desc.CpuAccess & 2u) &&
           r->SystemStagingBlocks;
}

// Maps a persistently mapped allocation again for the CPU after its GPUs other than GPU 0 are
// idle (or flushed): on GPU 0 for a dynamic allocation, else on the resource's lowest GPU.
void RemapPersistent(MgpuDevice* d, MgpuResource* r, MgpuAllocation* a, MapRequest* l) {
    a->UnmapPersistent(d);
    // GPU 0 is left out of the idle step: a GpuMask of 3 leaves 2, that is GPU 1 alone.
    UINT m = r->GpuMask & ~1u;
    bool dynamic = (a->PropertyFlags & kResDynamic) != 0;
    if (KmdInterfaceAtLeast2000(d) && dynamic) {
        a->WaitIdleByMap(d, m, FALSE, l);
    } else {
        a->FlushBusyGpus(d, m);
    }
    UINT g = dynamic ? 0 : LowestGpu(r->GpuMask);
    // Cleared first, so that a pointer found after MapOnGpu proves the map worked. On failure
    // nothing is recorded in the allocation and the caller sees a null pData.
    l->pData = nullptr;
    MgpuMapArgs args = {a, l};
    d->MapOnGpu(g, &args);
    if (!l->pData) return;
    // A range map returns a pointer to the range start, but the allocation keeps the pointer to
    // its first byte. With a range starting at 256, 256 is subtracted here, and a later
    // no-overwrite map in Lock adds its own start to the stored base.
    UINT start = (l->MapFlags & kMapRange) ? l->Box[0] : 0;
    a->PersistentPointer = static_cast<BYTE*>(l->pData) - start;
    a->PersistentRowPitch = l->RowPitch;
    a->PersistentDepthPitch = l->DepthPitch;
    a->MappedGpu = INT(g);
}

}  // namespace

// Serves the map from the system-memory block, from the persistent pointer of the allocation, or
// by a map on one GPU. Flags are changed only in the local copy `l`; the caller's request gets
// back the pointer and the two pitches. A null pData means the map failed or the resource is still
// busy.
void MgpuResource::Lock(MgpuDevice* d, MapRequest* q) {
    if (!q) return;
    // A synchronous lock ends upload-pool mode for good: pending data is uploaded, the blocks are
    // freed and RenameMode becomes none. It must come first, since the rest of the method maps the
    // real allocation, which has to hold the latest data.
    if (RenameMode == kRenameUploadPool) FlushUploadPool(d);
    if (IsSystemStaging(this)) {
        if (q->Subresource >= SubresourceCount) {
            q->pData = nullptr;
            return;
        }
        const MgpuSystemStagingBlock& s = SystemStagingBlocks[q->Subresource];
        q->pData = s.Block;
        q->RowPitch = s.RowPitch;
        q->DepthPitch = s.SlicePitch;
        // With this flag the block is handed out only after each worker has run the batch recorded
        // for its GPU in GpuBatchIds; without it the pointer is returned at once.
        if (PolicyFlags & kPolicyStagingWaits) {
            for (UINT g = 0; g < d->GpuCount() && g < kAllocMaxGpus; ++g) WaitGpuBatch(d, g, GpuBatchIds[g]);
        }
        return;
    }
    MapRequest l = *q;
    bool writing = (l.MapFlags & (kMapWrite | kMapDiscard | kMapNoOverwrite)) != 0;
    if ((PolicyFlags & kPolicyDirtyRanges) && writing) {
        // Box[0] and Box[3] serve as the start and end of the range, and a map without kMapRange
        // passes null instead. CpuMapGpu still holds its value from before this call here, and the
        // test against 32 keeps the shift defined.
        UINT range[2] = {l.Box[0], l.Box[3]};
        TrackDirtyRange(0, (l.MapFlags & kMapRange) ? range : nullptr, CpuMapGpu < 32 ? 1u << CpuMapGpu : 0);
    }
    // BeforeLock receives the local request by pointer and may change its flags, so `discard` is
    // read only after it.
    CpuMapGpu = d->Policy ? d->Policy->BeforeLock(this, &l) : LowestGpu(GpuMask);
    bool discard = (l.MapFlags & kMapDiscard) != 0;
    if (IsDynamicShared(this)) {
        // The policy's choice is overridden: a dynamic allocation shared between the GPUs is
        // mapped for the CPU through GPU 0.
        CpuMapGpu = 0;
        // A discard becomes a rename only where the ring has room to retire the current
        // allocation; otherwise it is served as a plain map of the current allocation.
        bool ringRoom = RenameMode == kRenameRing && RenameRing.Capacity && !RenameRing.IsFull();
        if (discard && ringRoom && CurrentAllocation) {
            l.MapFlags &= ~kMapDiscard;
            // Retiring comes before acquiring, so the ring holds at least one allocation. When
            // nothing is idle and no more renames may be created, AcquireRename can then wait for
            // the oldest one instead of failing.
            RetireRename(d, CurrentAllocation);
            ReleaseQopMappings(d);
            MgpuAllocation* a = AcquireRename(d);
            if (a) {
                // The acquired allocation is new, idle or already waited for, so the map below may
                // return its persistent pointer without another wait.
                l.MapFlags |= kMapNoOverwrite;
            } else {
                a = static_cast<MgpuAllocation*>(RenameRing.Pop());
            }
            CurrentAllocation = a;
            d->RebindResourceEverywhere(this);
        }
    }
    // This state works once: the next map loses no-overwrite, even when the rename above has just
    // set it, and so takes a synchronising path. The bit is then cleared, and later maps are not
    // affected.
    if (ResourceStateBits & kStateTransferred) {
        l.MapFlags &= ~kMapNoOverwrite;
        ResourceStateBits &= ~kStateTransferred;
    }
    MgpuAllocation* a = CurrentAllocation;
    if (!a) {
        q->pData = nullptr;
        return;
    }
    if (!a->IsPersistentlyMapped()) {
        UINT result = 1;
        bool staging = Desc.Usage == kUsageStaging;
        bool dnw = (l.MapFlags & kMapDoNotWait) != 0;
        if (IsDynamicShared(this) && !IsForeignPresentShared(d)) {
            // The mask holds the GPUs other than the one being mapped. Do-not-wait is passed on
            // only for staging resources; for the rest the idle wait is a blocking one.
            UINT m = GpuMask & ~(1u << CpuMapGpu);
            if (KmdInterfaceAtLeast2000(d)) {
                result = a->WaitIdleByMap(d, m, staging && dnw, &l);
            } else {
                a->FlushBusyGpus(d, m);
            }
        }
        if (result == 1 && staging) {
            // Runs only when the wait on the other GPUs did not report busy. The flag set
            // afterwards tells the map call that the CPU side has already been synchronised with
            // this GPU's worker.
            result = SyncStagingBatch(d, CpuMapGpu, a->LastUseBatch[CpuMapGpu < kAllocMaxGpus ? CpuMapGpu : 0], dnw);
            l.MapFlags |= kMapSynchronised;
        }
        // Busy under do-not-wait: the caller gets a null pointer and no GPU map is made, so there
        // is nothing to unmap for this call.
        if (result == 0) {
            q->pData = nullptr;
            q->RowPitch = l.RowPitch;
            q->DepthPitch = l.DepthPitch;
            return;
        }
        l.pData = nullptr;
        MgpuMapArgs args = {a, &l};
        d->MapOnGpu(CpuMapGpu, &args);
        // A discard drops the cross-GPU mappings of the mapped GPU's copy, the row of QopHandles
        // selected by the mask. They are released after the map has been made.
        if (discard) ReleaseOtherGpuMappings(d, 1u << CpuMapGpu);
    } else if (l.MapFlags & kMapNoOverwrite) {
        UINT start = (l.MapFlags & kMapRange) ? l.Box[0] : 0;
        l.pData = static_cast<BYTE*>(a->PersistentPointer) + start;
        l.RowPitch = a->PersistentRowPitch;
        l.DepthPitch = a->PersistentDepthPitch;
    } else {
        // A persistently mapped allocation without no-overwrite cannot hand out its old pointer,
        // because GPUs may still use the memory. It is unmapped, synchronised and mapped afresh.
        RemapPersistent(d, this, a, &l);
    }
    q->pData = l.pData;
    q->RowPitch = l.RowPitch;
    q->DepthPitch = l.DepthPitch;
}

void MgpuResource::Unlock(MgpuDevice* d, const UnmapRequest* u) {
    // A null request stands for subresource 0 with no flags, which is a full unmap.
    UnmapRequest request = u ? *u : UnmapRequest{0, 0};
    UINT g = CpuMapGpu;
    if (!HasGpu(GpuMask, g)) {
        g = LowestGpu(GpuMask);
        CpuMapGpu = g;
    }
    // A write to a dynamic resource counts for each GPU in GpuMask, while one to a per-GPU copy
    // counts only for the mapped GPU. With GpuMask 3 and g 1 the valid mask becomes 3 or 2. The
    // policy may change the mask before it is stored, and a notify-only unmap leaves GpuValidMask
    // as it was.
    UINT written = (Desc.PropertyFlags & kResDynamic) ? GpuMask : 1u << g;
    if (d->Policy) d->Policy->AfterUnlock(this, &written);
    bool notifyOnly = (request.Flags & kUnmapNotifyOnly) != 0;
    if (!IsSystemStaging(this)) {
        MgpuAllocation* a = CurrentAllocation;
        if (a && !a->IsPersistentlyMapped()) {
            MgpuUnmapArgs args = {a, request};
            d->UnmapOnGpu(g, &args);
        }
    }
    if (!notifyOnly) GpuValidMask = GpuMask & written;
}

void MgpuResource::ReleaseOtherGpuMappings(MgpuDevice* d, UINT mask) {
    MgpuAllocation* a = CurrentAllocation;
    if (!a || a->QopMappingsMade != 1 || !d->Qop) return;
    // `g` is the GPU whose copy is mapped and `b` the GPU that reads it. Each handle is nulled
    // once released, so a second call finds nothing to unmap.
    for (UINT g = 0; g < kAllocMaxGpus; ++g) {
        if (!HasGpu(mask & GpuMask, g)) continue;
        for (UINT b = 0; b < kAllocMaxGpus; ++b) {
            if (b == g || !HasGpu(GpuMask, b) || !a->QopHandles[g][b]) continue;
            d->Qop->UnmapResource(a->QopHandles[g][b]);
            a->QopHandles[g][b] = nullptr;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Rename ring.

void MgpuResource::InitRenameRing(MgpuDevice* d) {
    MaxRenames = 0;
    if (!(Desc.PropertyFlags & kResShaderResource)) {
        const MgpuSubresource* s = GetSubresource(0);
        UINT64 size = s ? UINT64(s->Width) * s->Height * s->Depth * BytesPerElement(Desc.Format) : 0;
        bool dynamic = (Desc.PropertyFlags & kResDynamic) != 0;
        UINT64 budget = d->SettingsWord(dynamic ? MgpuSettings::RenameDynamicMaxBytes : MgpuSettings::RenameMaxBytes);
        UINT64 cap = d->SettingsWord(dynamic ? MgpuSettings::RenameDynamicMaxCount : MgpuSettings::RenameMaxCount);
        // An empty or oversized buffer gets no ring: its discards are plain maps.
        if (size == 0 || size > kMaxCpuBlock) {
            ResourceStateBits &= ~kStateRenameRing;
            RenameMode = kRenameNone;
            return;
        }
        // The added one allows a rename even when a single buffer exceeds the budget, unless the
        // count limit is 0. A 64 KiB buffer with a 1 MiB budget gives 16 + 1 = 17, then the limit
        // applies.
        UINT64 n = budget / size + 1;
        MaxRenames = UINT(n < cap ? n : cap);
    }
    // One slot more than MaxRenames, because the allocation the resource had before any rename
    // also passes through the ring and GetRename does not count it. If Init fails the ring is
    // reset to empty, and Lock then sees no capacity and does not rename.
    if (!RenameRing.Init(MaxRenames + 1)) RenameRing = {};
}

void MgpuResource::RetireRename(MgpuDevice* d, MgpuAllocation* a) {
    if (!a) return;
    // Commands recorded so far that use the allocation are in the open batch or an earlier one, so
    // the open batch's id is a sufficient last use. A GPU without a worker gets 0.
    for (UINT g = 0; g < d->GpuCount() && g < kAllocMaxGpus; ++g) {
        a->LastUseBatch[g] = d->GpuMt.GpuQueues[g] ? GpuMtCurrentBatchId(&d->GpuMt, g) : 0;
    }
    // The ring holds every allocation the resource can own; one that finds it full (or
    // without slots) is released rather than lost.
    if (!RenameRing.Capacity || !RenameRing.Push(a)) {
        ReleaseAllocation(d, a);
        if (RenamesCreated) --RenamesCreated;
    }
}

MgpuAllocation* MgpuResource::TakeIdleRename(MgpuDevice* d) {
    if (!RenameRing.Count) return nullptr;
    // Only the oldest entry is examined, since younger ones were retired later. It is read in
    // place and popped only once no GPU reports it busy, so a busy entry keeps its position.
    auto* oldest = static_cast<MgpuAllocation*>(RenameRing.Slots[RenameRing.ReadIndex]);
    for (UINT g = 0; oldest && g < d->GpuCount() && g < kAllocMaxGpus; ++g) {
        if (!HasGpu(GpuMask, g)) continue;
        MgpuStagingBusyArgs busy = {oldest->LastUseBatch[g], oldest->VendorHandles[g]};
        if (d->ResourceIsStagingBusyOnGpu(g, &busy)) return nullptr;
    }
    return static_cast<MgpuAllocation*>(RenameRing.Pop());
}

MgpuAllocation* MgpuResource::GetRename(MgpuDevice* d) {
    if (MgpuAllocation* a = TakeIdleRename(d)) return a;
    if (RenamesCreated >= MaxRenames) return nullptr;
    // A pending GPU switch overrides the resource's own mask: state 1 creates the rename for GPU 0
    // alone, state 2 for GPUs 0 and 1. Per-GPU allocations also leave out the GPUs in
    // PendingGpuMask.
    UINT mask = d->SwitchGpuPending == 1 ? 1u : d->SwitchGpuPending == 2 ? 3u : GpuMask;
    MgpuAllocation* a = (Desc.PropertyFlags & kResDynamic) ? CreateSharedAllocation(d, nullptr, mask)
                                                            : CreateAllocationOnGpus(d, nullptr, mask & ~PendingGpuMask);
    if (a) ++RenamesCreated;
    return a;
}

MgpuAllocation* MgpuResource::AcquireRename(MgpuDevice* d) {
    if (MgpuAllocation* a = GetRename(d)) return a;
    auto* a = static_cast<MgpuAllocation*>(RenameRing.Pop());
    if (!a) return nullptr;
    // The allocation may have been retired in a batch that is still open, as when Lock retired it
    // a moment ago, so everything is flushed before the waits. RemapPersistent then stores the new
    // pointer in the allocation; the local request is discarded.
    GpuMtFlushAll(&d->GpuMt);
    for (UINT g = 0; g < d->GpuCount() && g < kAllocMaxGpus; ++g) {
        if (HasGpu(GpuMask, g)) WaitGpuBatch(d, g, a->LastUseBatch[g]);
    }
    MapRequest l = {};
    l.MapFlags = kMapWrite | kMapSynchronised;
    RemapPersistent(d, this, a, &l);
    return a;
}

void MgpuResource::DrainRenames(MgpuDevice* d, BOOL reset) {
    if (RenameMode != kRenameRing) return;
    while (auto* a = static_cast<MgpuAllocation*>(RenameRing.Pop())) ReleaseAllocation(d, a);
    if (reset) {
        ResourceStateBits &= ~kStateRenameRing;
        MaxRenames = 0;
    }
}

// Replaces the shared dynamic allocation with one copy per GPU. Resources whose usage is itself
// dynamic are left alone, as are those for which neither the setting nor the fence and device
// flags ask for it.
void MgpuResource::MakeStaticForGpuWrite(MgpuDevice* d, UINT mask, BOOL noCopy) {
    bool asked = d->SettingsWord(MgpuSettings::StaticResourceWord96) == 1 ||
                 ((FenceOps & 0x400u) && ((d->DeviceFlags & kDeviceFlagBit7) ||
                                          ((d->DeviceFlags & kDeviceFlagBit6) && !(d->DeviceFlags & kDeviceFlagPresentBit5))));
    if (!asked || !(Desc.PropertyFlags & kResDynamic) || Desc.Usage == kUsageDynamic) return;
    Desc.PropertyFlags &= ~kResDynamic;
    MgpuAllocation* old = CurrentAllocation;
    if (MgpuAllocation* a = CreateAllocationOnGpus(d, nullptr, GpuMask)) {
        if (!noCopy && old) {
            for (UINT g = 0; g < d->GpuCount() && g < kAllocMaxGpus; ++g) {
                if (!HasGpu(mask, g)) continue;
                // The copies are issued while the old allocation still exists; it is released only
                // after the loop. Only GPUs in `mask` receive the old contents, and `noCopy` skips
                // the step for all of them.
                MgpuResourceCopyArgs copy = {a, old, this};
                d->ResourceCopyOnGpu(g, &copy);
            }
        }
        ReleaseQopMappings(d);
        if (old) ReleaseAllocation(d, old);
        CurrentAllocation = a;
        if (Desc.Usage != kUsageStaging) d->ReplayAllShaders();
    }
    // The flag follows the allocation that is really current. If creating the static one failed,
    // the old dynamic allocation is still in place and the flag cleared above is set again.
    if (CurrentAllocation && (CurrentAllocation->PropertyFlags & kResDynamic)) {
        Desc.PropertyFlags |= kResDynamic;
    } else {
        Desc.PropertyFlags &= ~kResDynamic;
        GpuValidMask = mask & GpuMask;
    }
}

// ---------------------------------------------------------------------------------------------
// Upload pool. Each block is BlockSize bytes followed by a u32 count of the GPUs that still
// read it.

void MgpuResource::InitUploadPool(MgpuDevice* d) {
    // Each early return leaves RenameMode unchanged, so the resource simply has no pool.
    // Block-compressed formats never get one.
    if (IsBlockCompressed(Desc.Format) || !Subresources) return;
    MgpuSubresource& s = Subresources[0];
    UINT64 row = UINT64(s.WidthInBlocks) * BytesPerElement(Desc.Format);
    UINT64 slice = UINT64(s.HeightInBlocks) * row;
    // The block size is rounded up to 256 bytes. A 100 by 10 texture with 4-byte elements has rows
    // of 400 bytes and a slice of 4000, which gives a block of 4096.
    UINT64 block = (UINT64(s.Depth) * slice + 255) & ~UINT64(255);
    UINT64 maxBlock = d->SettingsWord(MgpuSettings::UploadBlockMaxBytes);
    // An empty block or one above the limit: no pool, the resource maps synchronously.
    if (block == 0 || block > maxBlock || block > kMaxCpuBlock) return;
    s.CpuOffset = 0;
    bool buffer = Desc.ResourceDimension == 1;
    s.RowPitch = UINT(buffer ? block : row);
    s.DepthPitch = UINT(buffer ? block : slice);
    UINT64 count = d->SettingsWord(MgpuSettings::UploadPoolMaxBytes) / block + 1;
    UINT64 cap = d->SettingsWord(MgpuSettings::UploadPoolMaxCount);
    if (count > cap) count = cap;
    if (count == 0 || !RenameRing.Init(UINT(count))) {
        RenameRing = {};
        return;
    }
    // The mode must be set before the first AcquireUploadBlock, which does nothing in any other
    // mode. If that first block cannot be allocated the pool stays active, and a later discard
    // tries again.
    RenameMode = kRenameUploadPool;
    BlockSize = UINT(block);
    AcquireUploadBlock();
    if (CpuBlock) {
        CommittedBlock.store(CpuBlock);
        PendingBlock = CpuBlock;
    }
}

void MgpuResource::AcquireUploadBlock() {
    if (RenameMode != kRenameUploadPool) return;
    void* block = RenameRing.Pop();
    // Returned blocks are reused before new ones are allocated. The 4 extra bytes hold the reader
    // count that CommitUploadBlock writes behind the data.
    if (!block) block = AllocCpuBlock(BlockSize, 4);
    CpuBlock = block;
    CpuMappingValid = block ? 1 : 0;
}

void MgpuResource::ReleaseUploadBlock(MgpuResource* r, void* block) {
    if (!block) return;
    bool kept = false;
    if (r) {
        EnterCriticalSection(&r->ResourceLock);
        // The block is kept only while the pool is active and has a free slot. One that comes back
        // after FlushUploadPool has ended the pool, or finds the ring full, is freed instead, as
        // is one without a resource.
        kept = r->RenameMode == kRenameUploadPool && r->RenameRing.Capacity && r->RenameRing.Push(block);
        LeaveCriticalSection(&r->ResourceLock);
    }
    if (!kept) FreeCpuBlock(block);
}

void MgpuResource::CommitUploadBlock(MgpuDevice* d, void* block) {
    UINT targets = 0;
    UINT now = 0;
    if (d->Policy) d->Policy->GetUploadGpuMask(this, &targets, &now);
    EnterCriticalSection(&ResourceLock);
    // A later discard may already have replaced CpuBlock, and then CommittedBlock must keep the
    // newer value.
    if (block == CpuBlock) CommittedBlock.exchange(block);
    LeaveCriticalSection(&ResourceLock);
    GpuValidMask = 0;
    // The same block is committed again when more data was written into it, as with no-overwrite
    // maps. There is no old block to release, and PendingReaders is kept because those GPUs may
    // still read it.
    if (block == PendingBlock) {
        if (now) UploadToGpus(d, now);
        return;
    }
    PendingTargets = targets;
    if (void* old = PendingBlock) {
        if (PendingReaders) {
            // The count is stored before the first release is issued, because a GPU may finish
            // with the block while others are still to be told. With readers 0b101 the count is 2
            // and GPUs 0 and 2 each get a release; a single reader is marked as such in the last
            // argument.
            UINT count = GpuBits(PendingReaders);
            std::memcpy(static_cast<BYTE*>(old) + BlockSize, &count, sizeof count);
            for (UINT g = 0; g < kAllocMaxGpus; ++g) {
                if (!HasGpu(PendingReaders, g)) continue;
                MgpuUploadBlockReleaseArgs args = {this, old, BlockSize, count == 1};
                d->ReleaseUploadBlockOnGpu(g, &args);
            }
        } else {
            // No GPU was ever given this block, so it returns to the pool at once.
            ReleaseUploadBlock(this, old);
        }
    }
    PendingBlock = block;
    PendingReaders = 0;
    if (now) UploadToGpus(d, now);
}

void MgpuResource::UploadToGpus(MgpuDevice* d, UINT mask) {
    for (UINT g = 0; g < d->GpuCount() && g < kAllocMaxGpus; ++g) {
        if (!HasGpu(mask, g)) continue;
        // The target bit is used up by the first upload to that GPU: this one is marked deferred
        // and later uploads of the same block are not. PendingReaders remembers the GPU for the
        // release in CommitUploadBlock.
        UINT deferred = HasGpu(PendingTargets, g) ? 1 : 0;
        PendingTargets &= ~(1u << g);
        MgpuUploadArgs args = {this, 0, PendingBlock, deferred};
        d->UploadOnGpu(g, &args);
        PendingReaders |= 1u << g;
    }
    GpuValidMask = (GpuValidMask | mask) & GpuMask;
}

void MgpuResource::FlushUploadPool(MgpuDevice* d) {
    if (PendingBlock) {
        // Finds GPUs the policy uses that lack the latest data: policy mask 3, valid mask 1 and
        // GpuMask 3 give 2, so only GPU 1 is uploaded to. The order matters from here: uploads,
        // flush, waits, and only then the freeing of blocks the uploads read.
        UINT lacking = d->PolicyGpuMask & ~GpuValidMask & GpuMask;
        if (lacking) UploadToGpus(d, lacking);
    }
    GpuMtFlushAll(&d->GpuMt);
    for (UINT g = 0; g < d->GpuCount() && g < kAllocMaxGpus; ++g) {
        if (HasGpu(GpuMask, g)) WaitGpuBatch(d, g, GpuBatchIds[g]);
    }
    ReleaseUploadPool();
    RenameMode = kRenameNone;
    CpuMappingValid = 0;
}

void MgpuResource::ReleaseUploadPool() {
    if (RenameMode != kRenameUploadPool) return;
    EnterCriticalSection(&ResourceLock);
    // Both fields can hold the same block, as they do right after InitUploadPool; clearing one
    // prevents a double free.
    if (PendingBlock == CpuBlock) PendingBlock = nullptr;
    FreeCpuBlock(CpuBlock);
    FreeCpuBlock(PendingBlock);
    CpuBlock = nullptr;
    PendingBlock = nullptr;
    CommittedBlock.store(nullptr);
    while (void* block = RenameRing.Pop()) FreeCpuBlock(block);
    LeaveCriticalSection(&ResourceLock);
}

void MgpuResource::CopyBlockToMapping(MgpuDevice*, const void* block, MapRequest* q) {
    if (!block || !q || !q->pData) return;
    // Buffers are copied as one run of Desc.Width bytes, without the padding of the rounded block.
    // Textures go through the subresource copy, because source and mapping can have different
    // pitches.
    if (Desc.ResourceDimension == 1) {
        std::memcpy(q->pData, block, Desc.Width);
        return;
    }
    const MgpuSubresource* s = GetSubresource(q->Subresource);
    if (!s) return;
    CopySubresourceBetween(q->Subresource, static_cast<const BYTE*>(block) + s->CpuOffset, s->RowPitch, s->DepthPitch,
                           q->pData, q->RowPitch, q->DepthPitch);
}

// ---------------------------------------------------------------------------------------------
// Entry-point worker front end.

namespace {

void FillFromSubresource(const MgpuResource* r, void* base, MapRequest* q) {
    // An index out of range falls back to subresource 0. With a null base the request is left
    // untouched.
    const MgpuSubresource* s = r->GetSubresource(q->Subresource < r->SubresourceCount ? q->Subresource : 0);
    if (!s || !base) return;
    q->pData = static_cast<BYTE*>(base) + s->CpuOffset;
    q->RowPitch = s->RowPitch;
    q->DepthPitch = s->DepthPitch;
}

}  // namespace

void MgpuResource::MapCpuShadow(MgpuDevice*, MapRequest* q) {
    // Only discards are served, since the shadow is not filled with the resource's contents. It is
    // allocated on first use with tightly packed rows and reused after that; on any early return
    // the request is unchanged.
    if (!q || !(q->MapFlags & kMapDiscard)) return;
    UINT64 row = UINT64(Desc.Width) * BytesPerElement(Desc.Format);
    UINT64 slice = row * Desc.Height;
    UINT64 size = slice * Desc.Depth;
    if (!CpuShadow.Pointer) {
        if (size == 0 || size > kMaxCpuBlock) return;
        CpuShadow.Pointer = AllocAligned(SIZE_T(size + 8));
        if (!CpuShadow.Pointer) return;
        CpuShadow.RowPitch = UINT(row);
        CpuShadow.DepthPitch = UINT(slice);
    }
    q->pData = CpuShadow.Pointer;
    q->RowPitch = CpuShadow.RowPitch;
    q->DepthPitch = CpuShadow.DepthPitch;
    CpuShadow.Valid = 1;
}

// Tries to serve the map without waiting for a GPU, and leaves pData untouched when it cannot.
// No-overwrite continues in the current CPU block; a discard takes a rename or a pool block,
// according to the mode. A map with neither flag only drops the current CPU mapping in those two
// modes.
void MgpuResource::LockForEpMt(MgpuDevice* d, MapRequest* q) {
    if (!q) return;
    EnterCriticalSection(&ResourceLock);
    if (q->MapFlags & kMapNoOverwrite) {
        if (CpuBlock) FillFromSubresource(this, CpuBlock, q);
    } else if (ResourceStateBits & kStateRenameRing) {
        SetCpuMappedAllocation(nullptr);
        bool workersWithoutLocks = d->GpuMt.GpuMtThreadCount && !(d->DeviceFlags & kDeviceFlagPerGpuLocks);
        if ((q->MapFlags & kMapDiscard) && !workersWithoutLocks) {
            bool afr = d->Adapter && d->Adapter->Mode == kModeAfr;
            // In AFR mode a new rename may be created when none is idle; in the other modes only
            // an idle one is taken.
            SetCpuMappedAllocation(afr ? GetRename(d) : TakeIdleRename(d));
            if (CpuMappedAllocation) {
                FillFromSubresource(this, CpuBlock, q);
                // In ring mode CommittedBlock holds an MgpuAllocation, in pool mode a raw CPU
                // block. Readers must check the mode before they cast it.
                CommittedBlock.store(CpuMappedAllocation);
            }
        }
    } else if (RenameMode == kRenameUploadPool) {
        CommittedBlock.store(nullptr);
        // The previous block is only let go here, not freed: it may still be PendingBlock with
        // GPUs reading it, and CommitUploadBlock returns it to the pool when a newer block
        // replaces it.
        CpuBlock = nullptr;
        CpuMappingValid = 0;
        if (q->MapFlags & kMapDiscard) {
            AcquireUploadBlock();
            if (CpuBlock) {
                FillFromSubresource(this, CpuBlock, q);
                CommittedBlock.store(CpuBlock);
            }
        }
    }
    LeaveCriticalSection(&ResourceLock);
}

void MgpuResource::LockRenameForEpMt(MgpuDevice* d, MapRequest* q) {
    if (!q) return;
    if (!(ResourceStateBits & kStateRenameRing)) {
        // Without a ring only no-overwrite maps are passed to Lock; other requests return
        // unchanged.
        if (q->MapFlags & kMapNoOverwrite) Lock(d, q);
        return;
    }
    if (SubresourceCount != 1) return;
    EnterCriticalSection(&ResourceLock);
    bool discard = (q->MapFlags & kMapDiscard) != 0;
    if (q->MapFlags & kMapNoOverwrite) {
        if (CurrentAllocation && CurrentAllocation->IsPersistentlyMapped()) SetCpuMappedAllocation(CurrentAllocation);
    } else if (discard) {
        // Unlike LockForEpMt this may block, because AcquireRename waits for the oldest rename
        // when none is idle and no more may be created.
        SetCpuMappedAllocation(AcquireRename(d));
    }
    if (MgpuAllocation* a = CpuMappedAllocation) {
        q->pData = a->PersistentPointer;
        q->RowPitch = a->PersistentRowPitch;
        q->DepthPitch = a->PersistentDepthPitch;
        if (discard) CommittedBlock.store(a);
    }
    LeaveCriticalSection(&ResourceLock);
}

// A discard map served from the rename ring that was never unmapped still owns its rename:
// neither current nor back in the ring, it goes with the resource.
void MgpuResource::ReleaseOpenRename(MgpuDevice* d) {
    // The exchange runs only for ring resources and claims the open map once, so a second call
    // releases nothing. An allocation that has become current is skipped further down, since its
    // ownership has passed to CurrentAllocation.
    if (!(ResourceStateBits & kStateRenameRing) || UploadMapped.exchange(0, std::memory_order_acq_rel) == 0) return;
    auto* a = static_cast<MgpuAllocation*>(CommittedBlock.exchange(nullptr));
    if (!a || a == CurrentAllocation) return;
    if (a == CpuMappedAllocation) SetCpuMappedAllocation(nullptr);
    ReleaseAllocation(d, a);
    if (RenamesCreated) --RenamesCreated;
}

// Copies the allocation's persistent pointer and pitches into CpuBlock and subresource 0, so that
// FillFromSubresource serves renames and pool blocks alike. Null clears the mapping and zeroes the
// pitches.
void MgpuResource::SetCpuMappedAllocation(MgpuAllocation* a) {
    CpuMappedAllocation = a;
    CpuBlock = a ? a->PersistentPointer : nullptr;
    CpuMappingValid = a ? 1 : 0;
    if (Subresources && SubresourceCount) {
        MgpuSubresource& s = Subresources[0];
        s.CpuOffset = 0;
        s.RowPitch = a ? a->PersistentRowPitch : 0;
        s.DepthPitch = a ? a->PersistentDepthPitch : 0;
    }
}

void MgpuResource::ReplaceAllocation(MgpuDevice* d, MgpuAllocation* a) {
    // The lock guards the push into the ring, which the front-end maps pop from under the same
    // lock. The resource takes over `a`, and the old allocation becomes a rename that can be
    // reused once its batches have run.
    EnterCriticalSection(&ResourceLock);
    RetireRename(d, CurrentAllocation);
    LeaveCriticalSection(&ResourceLock);
    ReleaseQopMappings(d);
    CurrentAllocation = a;
    d->RebindResourceEverywhere(this);
}

// ---------------------------------------------------------------------------------------------
// System-memory staging, offer and reclaim.

void MgpuResource::CreateSystemStaging() {
    if (!SubresourceCount || !Subresources) {
        PolicyFlags &= ~kPolicySystemStaging;
        return;
    }
    // Entries after a failing one are not written by the loop, so the cleanup relies on this
    // memory starting out zeroed.
    auto* table = static_cast<MgpuSystemStagingBlock*>(PrivateHeapAlloc(sizeof(MgpuSystemStagingBlock) * SubresourceCount));
    bool ok = table != nullptr;
    UINT bpe = BytesPerElement(Desc.Format);
    for (UINT i = 0; ok && i < SubresourceCount; ++i) {
        const MgpuSubresource& s = Subresources[i];
        UINT64 row = UINT64(s.WidthInBlocks) * bpe;
        UINT64 slice = UINT64(s.HeightInBlocks) * row;
        UINT64 size = UINT64(s.Depth) * slice;
        if (size == 0 || size > kMaxCpuBlock) {
            ok = false;
            break;
        }
        table[i] = {AllocCpuBlock(size, 0), size, UINT(row), UINT(slice)};
        ok = table[i].Block != nullptr;
    }
    // Stored before the result is checked, so that FreeSystemStaging can release a partly filled
    // table. After a failure both the table and the policy flag are gone, and Lock uses its normal
    // path.
    SystemStagingBlocks = table;
    if (!ok) {
        FreeSystemStaging();
        PolicyFlags &= ~kPolicySystemStaging;
    }
}

void MgpuResource::FreeSystemStaging() {
    if (!SystemStagingBlocks) return;
    for (UINT i = 0; i < SubresourceCount; ++i) FreeCpuBlock(SystemStagingBlocks[i].Block);
    PrivateHeapFree(SystemStagingBlocks);
    SystemStagingBlocks = nullptr;
}

UINT MgpuResource::Offer(MgpuDevice* d, UINT priority) {
    // A dynamic allocation is offered through GPU 0 alone, a per-GPU one on each GPU that has a
    // copy. The first non-zero result is returned, but the loop still goes on to the other GPUs.
    UINT mask = (Desc.PropertyFlags & kResDynamic) ? 1u : GpuMask;
    UINT result = 0;
    MgpuAllocation* a = CurrentAllocation;
    for (UINT g = 0; a && g < d->GpuCount() && g < kAllocMaxGpus; ++g) {
        if (!HasGpu(mask, g) || a->IsPersistentlyMapped()) continue;
        UINT r = 1;
        // A GPU whose copy could not be made has nothing to offer: its call is refused.
        if (a->VendorHandles[g]) {
            MgpuOfferArgs args = {a->VendorHandles[g], priority};
            r = d->OfferResourcesOnGpu(g, &args);
        }
        if (r && !result) result = r;
    }
    // Only the spare blocks in the ring are freed; CpuBlock and PendingBlock stay, so the pool
    // keeps working after the offer.
    if (RenameMode == kRenameUploadPool) {
        for (UINT g = 0; g < d->GpuCount() && g < kAllocMaxGpus; ++g) {
            MtWorkerThread* worker = d->GpuMt.GpuQueues[g];
            if (HasGpu(GpuMask, g) && worker && !worker->IsBatchDone(GpuBatchIds[g])) {
                GpuMtWaitForBatch(&d->GpuMt, g, GpuBatchIds[g]);
            }
        }
        EnterCriticalSection(&ResourceLock);
        while (void* block = RenameRing.Pop()) FreeCpuBlock(block);
        LeaveCriticalSection(&ResourceLock);
    }
    // Recorded even when some calls failed, and Reclaim visits exactly these GPUs.
    OfferedGpuMask = mask;
    return result;
}

UINT MgpuResource::Reclaim(MgpuDevice* d, BOOL* discarded) {
    UINT result = 0;
    MgpuAllocation* a = CurrentAllocation;
    for (UINT g = 0; g < d->GpuCount() && g < kAllocMaxGpus; ++g) {
        if (!HasGpu(OfferedGpuMask, g)) continue;
        // A persistently mapped allocation was skipped by Offer, so its contents are reported as
        // kept. Clearing the mask at the end makes a second Reclaim return 0 without calling any
        // GPU.
        if (a && !a->IsPersistentlyMapped()) {
            UINT r = 1;
            if (a->VendorHandles[g]) {
                MgpuReclaimArgs args = {a->VendorHandles[g], discarded};
                r = d->ReclaimResourcesOnGpu(g, &args);
            }
            if (r && !result) result = r;
        } else if (discarded) {
            *discarded = FALSE;
        }
    }
    OfferedGpuMask = 0;
    return result;
}

}  // namespace tdn
