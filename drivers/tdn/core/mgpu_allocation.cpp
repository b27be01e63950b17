/*
 * Creates, opens, maps and destroys the per-GPU copies behind one allocation. The create paths
 * fill VendorHandles and CreationOutputs through CreateCopy or OpenCopy, and the mapping, waiting
 * and destroying methods read those arrays by GPU index. QopHandles is a matrix built on top of
 * the handles: entry [g][g] is the own record of GPU g's copy, and [a][b] is the mapping of GPU
 * a's copy on GPU b. Mappings therefore go before the handles they came from, as MatchGpuMask
 * does. Most methods return 1 for success, but CreateQopMappings and RegisterGpuLayout return 0.
 */
#include "core/mgpu_allocation.h"

#include "base/byte_fields.h"
#include "base/heap.h"
#include "core/mgpu_device.h"
#include "core/mgpu_policy.h"
#include "core/mgpu_resource.h"
#include "core/qop_device.h"

#include <cstring>
#include <utility>

namespace tdn {

// An empty mask gives 0, the same answer as a mask holding GPU 0, so a caller that must tell them
// apart tests the mask first. Mask 0b1100 gives 2.
UINT LowestGpu(UINT mask) {
    for (UINT g = 0; g < kAllocMaxGpus; ++g) {
        if (HasGpu(mask, g)) return g;
    }
    return 0;
}

UINT GpuBits(UINT64 mask) {
    UINT n = 0;
    // Clearing the lowest set bit per round makes the loop run once per GPU in the mask: 0b1011
    // goes to 0b1010, 0b1000, 0 and counts 3.
    for (; mask; mask &= mask - 1) ++n;
    return n;
}

bool KmdInterfaceAtLeast2000(const MgpuDevice* d) {
    return d->Adapter && MgpuAdapter::IsKmdInterfaceAtLeast2000(d->Adapter);
}

bool IsGpu0Foreign(const MgpuDevice* d) { return d->Adapter && (d->Adapter->Config.Flags & kMgpuConfigGpu0Foreign); }

void DrainGpuWorkers(MgpuDevice* device) {
    for (UINT g = 0; g < device->GpuCount(); ++g) {
        // GPUs without a worker queue have nothing to wait for.
        if (device->GpuMt.GpuQueues[g]) GpuMtWaitIdle(&device->GpuMt, g);
    }
}

UINT MgpuAllocation::Init(MgpuDevice* device, const void* description) {
    auto* desc = static_cast<const MgpuResourceDesc*>(description);
    PropertyFlags = desc->PropertyFlags;
    ResourceFlags = desc->ResourceFlags;
    Usage = desc->Usage;
    ResourceDimension = desc->ResourceDimension;
    // Mip levels times array slices, so 10 mips of 6 slices make 60 subresources.
    SubresourceCount = desc->MipLevels * desc->ArraySize;
    QopMappingsMade = 0;
    for (UINT g = 0; g < device->GpuCount() && g < kAllocMaxGpus; ++g) {
        OpenedOnGpu[g] = 0;
        LastUseBatch[g] = 0;
    }
    MappedGpu = -1;
    // Counts the GPUs the resource was opened on, not those of the device: one opened GPU leaves
    // this 0 even on a multi-GPU device.
    MultiGpu = GpuBits(desc->OpenedGpuMask) > 1 ? 1 : 0;
    return 1;
}

void MgpuAllocation::Destroy() {
    // The system block of a shared dynamic allocation is released once, whatever became of
    // PropertyFlags 0x20000 after it was made.
    if (SharedCreationOutput.Value && (PropertyFlags & kResDynamic)) {
        // VirtualFree demands size 0 together with MEM_RELEASE; the whole reservation goes at
        // once. The value is zeroed afterwards so the block cannot be released twice.
        VirtualFree(reinterpret_cast<void*>(SharedCreationOutput.Value), 0, MEM_RELEASE);
        SharedCreationOutput.Value = 0;
    }
    FreeOpenArgs();
    // Ends the object, so no member may be touched after this call.
    DeletingDestructor(1);
}

// Worked out from PropertyFlags at the time of the destroy, so a bit cleared after creation, such
// as the system backing dropped in CreateSharedOnGpus, no longer reaches the vendor.
UINT MgpuAllocation::DestroyFlags() const {
    UINT f = 0;
    if (PropertyFlags & kResAllGpus) f |= kDestroyAllGpus;
    if (PropertyFlags & kResSystemBacking) f |= kDestroySystemBacking;
    if (PropertyFlags & kResPrimary) f |= kDestroyPrimary;
    if (PropertyFlags & kResPresent) f |= kDestroyPresent;
    if (PropertyFlags & kResDynamic) f |= kDestroyDynamic;
    return f;
}

UINT64 MgpuAllocation::CreateCopy(MgpuDevice* d, MgpuResource* r, UINT g, const MgpuInitialData* data,
                                  const void* sharedIn, void* sharedOut) {
    MgpuCreateResourceArgs args = {r, this, data, sharedIn, sharedOut, &CreationOutputs[g], 0};
    // The device call answers 0 for success. A failure is turned into handle 0, which the callers
    // test instead of a separate error code.
    if (d->CreateResourceOnGpu(g, &args) != 0) args.Handle = 0;
    // Stored even on failure, so the slot then reads as having no copy. OpenCopy differs: it
    // leaves the slot as it was when the open fails.
    VendorHandles[g] = args.Handle;
    return args.Handle;
}

UINT64 MgpuAllocation::OpenCopy(MgpuDevice* d, UINT g, const void* openArgs) {
    MgpuOpenResourceArgs args = {this, openArgs, 0};
    if (d->OpenResourceOnGpu(g, &args) != 0) args.Handle = 0;
    if (args.Handle) VendorHandles[g] = args.Handle;
    return args.Handle;
}

UINT MgpuAllocation::CreateOnGpus(MgpuDevice* d, MgpuResource* r, UINT mask, const MgpuInitialData* data,
                                  UINT index) {
    for (UINT g = 0; g < d->GpuCount() && g < kAllocMaxGpus; ++g) {
        if (!HasGpu(mask, g)) continue;
        // Stops at the first failure. Copies made on lower GPUs stay in VendorHandles, where
        // DestroyOnGpus can find them.
        if (!CreateCopy(d, r, g, data, nullptr, nullptr)) return 0;
        if (r->IsListForm()) GpuIndex[g] = index;
    }
    if (r->ResourceStateBits & kStateRenameRing) {
        // Rename rings are written by the CPU through one GPU's copy: GPU 0 when it is in the
        // mask, otherwise the lowest one. Mask 0b0110 maps on GPU 1.
        UINT g = (mask == 0 || (mask & 1u)) ? 0 : LowestGpu(mask);
        return MapPersistent(d, g);
    }
    return 1;
}

// GPU 0's copy comes first and whatever the mask says, because the other GPUs may share its
// storage. The initial data goes to GPU 0, and to the others just when they get separate copies.
UINT MgpuAllocation::CreateSharedOnGpus(MgpuDevice* d, MgpuResource* r, UINT mask, const MgpuInitialData* data) {
    bool k = KmdInterfaceAtLeast2000(d);
    MgpuSharedOutput shared = {};
    bool ok = CreateCopy(d, r, 0, data, nullptr, k ? &shared : nullptr) != 0;
    // Kept in the allocation because later copies take it as their shared input, here and in
    // MatchGpuMask, and because Destroy releases the block it names.
    if (ok && k) SharedCreationOutput = shared;
    UINT copies = 0;
    for (UINT g = 1; ok && g < d->GpuCount() && g < kAllocMaxGpus; ++g) {
        if (!HasGpu(mask, g)) continue;
        // Three ways to make a further copy: an independent one with its own data for all-GPU
        // resources, one built on GPU 0's shared output with the newer kernel interface, and one
        // opened from GPU 0's open arguments with the older interface.
        if (PropertyFlags & kResAllGpus) {
            ok = CreateCopy(d, r, g, data, nullptr, nullptr) != 0;
        } else if (k) {
            ok = CreateCopy(d, r, g, nullptr, &SharedCreationOutput, nullptr) != 0;
        } else {
            ok = OpenCopy(d, g, GetOpenArgs()) != 0;
        }
        if (ok) ++copies;
    }
    // When the opens counted so far do not match the copies made, the system backing bit is
    // dropped, and DestroyFlags stops reporting it to the vendor.
    if (k && OpenCount != copies) PropertyFlags &= ~kResSystemBacking;
    // With a GPU monitor the open arguments are kept for later use; otherwise nothing past this
    // point of the method needs them.
    if (!d->HasGpuMonitor()) FreeOpenArgs();
    if (ok && IsDynamic()) return MapPersistent(d, 0);
    return ok ? 1 : 0;
}

UINT MgpuAllocation::CreateAndShare(MgpuDevice* d, MgpuResource* r) {
    // A trial copy on GPU 1, destroyed again before the real work. Its success or failure does not
    // affect the result.
    UINT64 probe = CreateCopy(d, r, 1, nullptr, nullptr, nullptr);
    if (probe) {
        MgpuDestroyResourceArgs args = {probe, CreationOutputs[1], DestroyFlags()};
        d->DestroyResourceOnGpu(1, &args);
        // Both slots are cleared so that the destroyed trial copy is not destroyed a second time.
        VendorHandles[1] = 0;
        CreationOutputs[1] = 0;
    }
    UINT result = 0;
    // GPU 1 opens what GPU 0 created, so the order is fixed, and the open arguments can be freed
    // only after the open. The result is 1 only when both steps worked.
    if (CreateCopy(d, r, 0, nullptr, nullptr, nullptr)) result = OpenCopy(d, 1, GetOpenArgs()) != 0;
    FreeOpenArgs();
    return result;
}

UINT MgpuAllocation::CreateSiblingOnGpus(MgpuDevice* d, MgpuResource* r, UINT mask, MgpuAllocation* other) {
    Flags |= kAllocationSibling;
    bool opened = (PropertyFlags & kResOpened) != 0;
    // GPU 0's copy of an opened resource is borrowed from the other allocation, so it is taken out
    // of the mask: 0b0111 creates on GPUs 1 and 2 alone.
    UINT result = CreateOnGpus(d, r, opened ? mask & ~1u : mask, nullptr, 0);
    // The handle now stands in two allocations. DestroyOnGpus recognises the borrower by the
    // sibling flag together with kResOpened and leaves GPU 0's copy to its owner.
    if (result && opened && other) VendorHandles[0] = other->VendorHandles[0];
    return result;
}

// Static because the object may be gone before the method returns. A null allocation counts as
// destroyed.
UINT MgpuAllocation::DestroyOnGpus(MgpuDevice* d, MgpuAllocation* a) {
    if (!a) return 1;
    a->UnmapPersistent(d);
    UINT64 handles[kAllocMaxGpus];
    UINT64 outputs[kAllocMaxGpus];
    // Handles, outputs, flags and the borrowed state are all taken into locals before the first
    // destroy, since the members cannot be relied on once GPU 0's copy goes.
    std::memcpy(handles, a->VendorHandles, sizeof handles);
    std::memcpy(outputs, a->CreationOutputs, sizeof outputs);
    std::memset(a->VendorHandles, 0, sizeof a->VendorHandles);
    std::memset(a->CreationOutputs, 0, sizeof a->CreationOutputs);
    UINT flags = a->DestroyFlags();
    const bool borrowedGpu0 = (a->Flags & kAllocationSibling) && (a->PropertyFlags & kResOpened);
    UINT result = 1;
    auto destroy = [&](UINT g) {
        // Before the destroy: the deallocation of GPU 0's own copy may end the object.
        a->DropOpenedCopy(g);
        MgpuDestroyResourceArgs args = {handles[g], outputs[g], flags};
        // A failed destroy is remembered but does not stop the others.
        if (d->DestroyResourceOnGpu(g, &args) != 0) result = 0;
    };
    for (UINT g = 1; g < d->GpuCount() && g < kAllocMaxGpus; ++g) {
        if (handles[g]) destroy(g);
    }
    // GPU 0 goes last, as its destroy may end the object that the earlier rounds still use.
    if (handles[0] && !borrowedGpu0) destroy(0);
    return result;
}

void MgpuAllocation::ReleaseOnGpu(MgpuDevice* d, UINT g) {
    if (g >= kAllocMaxGpus || !VendorHandles[g]) return;
    DrainGpuWorkers(d);
    bool open = OpenCount != 0;
    // Holds one extra count during the destroy, so that callbacks giving back counts cannot bring
    // it to zero and end the object while this method still writes to it. It is taken back right
    // after.
    if (open) ++OpenCount;
    MgpuDestroyResourceArgs args = {VendorHandles[g], CreationOutputs[g], DestroyFlags()};
    DropOpenedCopy(g);
    d->DestroyResourceOnGpu(g, &args);
    if (open) --OpenCount;
    VendorHandles[g] = 0;
    CreationOutputs[g] = 0;
}

void MgpuAllocation::DropOpenedCopy(UINT g) {
    const UINT bit = g < kAllocMaxGpus ? 1u << g : 0u;
    if (!(OpenedCopies & bit)) return;
    // Clearing the bit makes a second call for the same GPU do nothing, so one open gives back one
    // count.
    OpenedCopies &= ~bit;
    if (OpenCount) --OpenCount;
}

UINT MgpuAllocation::CountLeftToCallbacks() const {
    UINT opened = 0;
    for (UINT g = 0; g < kAllocMaxGpus; ++g) {
        if ((OpenedCopies & (1u << g)) && VendorHandles[g]) ++opened;
    }
    // With OpenCount 3 and two opened copies still holding handles, 1 is left to the callbacks.
    // The comparison keeps the unsigned difference from wrapping.
    return OpenCount > opened ? OpenCount - opened : 0;
}

void MgpuAllocation::MatchGpuMask(MgpuDevice* d, MgpuResource* r, UINT mask) {
    // The cross-GPU mappings rest on the vendor handles about to change, so they go first.
    // CreateQopMappings has to run again afterwards.
    ReleaseQopMappings(d);
    for (UINT g = 0; g < d->GpuCount() && g < kAllocMaxGpus; ++g) {
        if (!HasGpu(mask, g)) {
            if (VendorHandles[g]) {
                MgpuDestroyResourceArgs args = {VendorHandles[g], CreationOutputs[g], DestroyFlags()};
                DropOpenedCopy(g);
                d->DestroyResourceOnGpu(g, &args);
                VendorHandles[g] = 0;
                CreationOutputs[g] = 0;
            }
            continue;
        }
        // Copies that exist are kept, and resources made from an object get no new copies here.
        if (VendorHandles[g] || (PropertyFlags & kResFromObject)) continue;
        bool sharedDynamic = (PropertyFlags & kResDynamic) && !(PropertyFlags & kResAllGpus);
        // Dynamic resources not made on all GPUs share GPU 0's storage, so a missing copy is
        // joined to it in the way CreateSharedOnGpus chose. New copies get no initial data.
        if (sharedDynamic && g != 0) {
            if (KmdInterfaceAtLeast2000(d)) {
                CreateCopy(d, r, g, nullptr, &SharedCreationOutput, nullptr);
            } else {
                OpenCopy(d, g, GetOpenArgs());
            }
        } else {
            CreateCopy(d, r, g, nullptr, nullptr, nullptr);
        }
    }
}

UINT MgpuAllocation::MapPersistent(MgpuDevice* d, UINT g) {
    MapRequest q = {};
    // No-overwrite and synchronised together ask for a map without a wait, since the pointer stays
    // valid across many uses.
    q.MapFlags = kMapWrite | kMapNoOverwrite | kMapSynchronised;
    MgpuMapArgs args = {this, &q};
    d->MapOnGpu(g, &args);
    // On failure the persistent fields keep their old values, and IsPersistentlyMapped answers as
    // before.
    if (!q.pData) return 0;
    PersistentPointer = q.pData;
    PersistentRowPitch = q.RowPitch;
    PersistentDepthPitch = q.DepthPitch;
    MappedGpu = INT(g);
    return 1;
}

void MgpuAllocation::UnmapPersistent(MgpuDevice* d) {
    if (MappedGpu < 0) return;
    MgpuUnmapArgs args = {this, {0, 0}};
    d->UnmapOnGpu(UINT(MappedGpu), &args);
    PersistentPointer = nullptr;
    PersistentRowPitch = 0;
    PersistentDepthPitch = 0;
    MappedGpu = -1;
}

void MgpuAllocation::FlushBusyGpus(MgpuDevice* d, UINT mask) {
    for (UINT g = 0; g < d->GpuCount() && g < kAllocMaxGpus; ++g) {
        if (!HasGpu(mask, g)) continue;
        MgpuStagingBusyArgs busy = {LastUseBatch[g], VendorHandles[g]};
        if (d->ResourceIsStagingBusyOnGpu(g, &busy)) d->FlushOnGpu(g, 0, 1);
    }
}

// Maps and unmaps the copy on the masked GPUs in turn, so that the map itself does the waiting.
// With doNotWait it gives up at the first busy GPU and returns 0.
UINT MgpuAllocation::WaitIdleByMap(MgpuDevice* d, UINT mask, BOOL dnw, const MapRequest* request) {
    UINT result = 1;
    for (UINT g = 0; result == 1 && g < d->GpuCount() && g < kAllocMaxGpus; ++g) {
        if (!HasGpu(mask, g)) continue;
        MapRequest q = *request;
        q.MapFlags = dnw ? q.MapFlags | kMapDoNotWait : q.MapFlags & ~kMapDoNotWait;
        q.pData = nullptr;
        if (Usage == kUsageStaging) {
            INT64 id = LastUseBatch[g];
            MtWorkerThread* worker = d->GpuMt.GpuQueues[g];
            if (dnw) {
                // A batch still being recorded would not complete while the caller polls, so it is
                // sent off first; the next line then asks whether it is done.
                if (worker && GpuMtCurrentBatchId(&d->GpuMt, g) == id) GpuMtFlushBatch(&d->GpuMt, g);
                if (worker && !worker->IsBatchDone(id)) result = 0;
            } else if (worker) {
                GpuMtWaitForBatch(&d->GpuMt, g, id);
            }
            // The worker batch has been dealt with above, so the map need not wait for it again.
            q.MapFlags |= kMapSynchronised;
        }
        if (result != 1) break;
        MgpuMapArgs args = {this, &q};
        d->MapOnGpu(g, &args);
        if (dnw && !q.pData) {
            result = 0;
            continue;
        }
        MgpuUnmapArgs unmap = {this, {0, 0}};
        d->UnmapOnGpu(g, &unmap);
    }
    return result;
}

// Works in two stages: own handles on the diagonal, then mappings of those on the other active
// GPUs. Filled entries are skipped, so a repeated call adds just what is missing.
UINT MgpuAllocation::CreateQopMappings(MgpuDevice* d, MgpuResource* r, UINT* incomplete) {
    if (!d->Qop) return 1;
    if (!QopMappingsMade) {
        for (UINT g = 0; g < d->GpuCount() && g < kAllocMaxGpus; ++g) {
            if (!HasGpu(r->GpuMask, g) || QopHandles[g][g]) continue;
            QopHandleRecord* own = nullptr;
            if (r->Desc.PropertyFlags & kResFromObject) {
                own = r->CreateOwnQopHandle(d, g, r->SourceRecord);
            } else {
                alignas(8) BYTE rec[24] = {};
                Write32(rec, 0, g);
                Write64(rec, 8, VendorHandles[g]);
                if (d->Qop->MapGpuResource(rec) == 0) own = ReadPtr<QopHandleRecord>(rec, 16);
            }
            if (!own) {
                // Without an own handle for one copy the set is useless, so everything made so far
                // is released and the next call starts afresh.
                ReleaseQopMappings(d);
                return 1;
            }
            QopHandles[g][g] = own;
        }
        QopMappingsMade = 1;
    }
    // With a foreign GPU 0 the own handles are enough and no cross mappings are made; this still
    // counts as success.
    if (IsGpu0Foreign(d)) return 0;
    // After an earlier incomplete attempt the mappings are tried again only if the policy, when
    // there is one, says the surface is on several GPUs.
    if (incomplete && *incomplete && d->Policy && d->Policy->IsSurfaceOnSeveralGpus(r) != 1) return 0;
    for (UINT a = 0; a < d->GpuCount() && a < kAllocMaxGpus; ++a) {
        if (!HasGpu(r->GpuMask, a)) continue;
        for (UINT b = 0; b < d->GpuCount() && b < kAllocMaxGpus; ++b) {
            if (a == b || !HasGpu(d->ActiveGpuMask, b) || QopHandles[a][b]) continue;
            alignas(8) BYTE rec[16] = {};
            Write32(rec, 0, b);
            // The word at offset 8 goes both ways: in, the own record of GPU a's copy; out, its
            // mapping on GPU b.
            WritePtr(rec, 8, QopHandles[a][a]);
            if (d->Qop->MapDdiResource(rec) == 0) {
                QopHandles[a][b] = ReadPtr<QopHandleRecord>(rec, 8);
            } else if (a != 0 && !(r->Desc.PropertyFlags & kResHasPending)) {
                if (incomplete) *incomplete = 1;
                return 1;
            }
        }
    }
    return 0;
}

void MgpuAllocation::ReleaseMapping(MgpuDevice* d, QopHandleRecord* record, bool own) {
    if (!record || !d->Qop) return;
    // Own handles of resources made from an object came from CreateOwnQopHandle and go back
    // through a different service entry than those made by mapping.
    if (own && (PropertyFlags & kResFromObject)) {
        d->Qop->CallSlot16(reinterpret_cast<UINT64>(record));
    } else {
        d->Qop->UnmapResource(record);
    }
}

void MgpuAllocation::ReleaseQopMappings(MgpuDevice* d) {
    for (UINT a = 0; a < kAllocMaxGpus; ++a) {
        for (UINT b = 0; b < kAllocMaxGpus; ++b) {
            // The mappings of a copy on other GPUs go before the copy's own handle.
            if (a == b) continue;
            ReleaseMapping(d, QopHandles[a][b], false);
            QopHandles[a][b] = nullptr;
        }
    }
    for (UINT a = 0; a < kAllocMaxGpus; ++a) {
        ReleaseMapping(d, QopHandles[a][a], true);
        QopHandles[a][a] = nullptr;
    }
    QopMappingsMade = 0;
}

// Clears row and column g of the matrix, meaning GPU g's copy as seen elsewhere and the other
// copies as seen on GPU g, and the own handle last.
void MgpuAllocation::ReleaseGpuMappings(MgpuDevice* d, UINT g) {
    if (g >= kAllocMaxGpus) return;
    DrainGpuWorkers(d);
    for (UINT i = 0; i < kAllocMaxGpus; ++i) {
        if (i == g) continue;
        ReleaseMapping(d, QopHandles[g][i], false);
        QopHandles[g][i] = nullptr;
        ReleaseMapping(d, QopHandles[i][g], false);
        QopHandles[i][g] = nullptr;
    }
    ReleaseMapping(d, QopHandles[g][g], true);
    QopHandles[g][g] = nullptr;
    // Makes the next CreateQopMappings go through the diagonal again; own handles of the other
    // GPUs are still there and are skipped.
    QopMappingsMade = 0;
}

void MgpuAllocation::SwapGpuIdentity(MgpuDevice* d, MgpuAllocation* other, UINT g) {
    if (!other || g >= kAllocMaxGpus) return;
    std::swap(AllocationRefs[g], other->AllocationRefs[g]);
    std::swap(OpenedOnGpu[g], other->OpenedOnGpu[g]);
    std::swap(GpuIndex[g], other->GpuIndex[g]);
    SwapQopMappings(d, other, g);
    // The registered flag travels with its words and address, so neither allocation reports a
    // layout that belongs to the other's copy.
    std::swap(LayoutRegistered[g], other->LayoutRegistered[g]);
    std::swap(LayoutWords[g], other->LayoutWords[g]);
    std::swap(LayoutAddresses[g], other->LayoutAddresses[g]);
}

UINT MgpuAllocation::RegisterGpuLayout(MgpuDevice* d, UINT g, UINT value, UINT s, UINT flag, UINT* outWord,
                                       UINT64* outAddress) {
    if (g >= kAllocMaxGpus || s >= kAllocMaxGpus) return 1;
    bool newGen = d->Adapter && d->Adapter->NewGenDriver;
    UINT result = 0;
    if (!LayoutRegistered[g]) {
        alignas(8) BYTE rec[192] = {};
        Write32(rec, 128, value);
        Write32(rec, 132, 1);
        if (newGen) Write32(rec, 140, flag);
        // New-generation drivers register GPU s's copy through its mapping on GPU g, older ones
        // GPU g's own copy. The worker waited for below is that of the GPU owning the copy.
        QopHandleRecord* handle = newGen ? QopHandles[s][g] : QopHandles[g][g];
        WritePtr(rec, 0, handle);
        UINT waitGpu = newGen ? s : g;
        if (waitGpu < d->GpuCount() && d->GpuMt.GpuQueues[waitGpu]) GpuMtWaitIdle(&d->GpuMt, waitGpu);
        // A missing service or handle counts as a failure. LayoutRegistered then stays 0, so a
        // later call tries again.
        UINT r = (d->Qop && handle) ? d->Qop->Call(kQopGetResourceLayout, rec) : 3;
        if (r != 0) {
            result = 1;
        } else {
            if (!newGen) {
                LayoutWords[g] = Read32(rec, 136);
                LayoutAddresses[g] = Read64(rec, 8);
            }
            LayoutRegistered[g] = 1;
        }
    }
    // The outputs are written for older drivers alone, from the stored values, so a repeated call
    // returns them without asking the service again.
    if (outWord && outAddress && !newGen) {
        *outWord = LayoutWords[g];
        *outAddress = LayoutAddresses[g];
    }
    return result;
}

}  // namespace tdn
