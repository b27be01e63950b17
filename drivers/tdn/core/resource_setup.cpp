// A resource's storage: the allocation (or allocations) that hold its contents, realised on the
// GPUs of its mask, by how the resource came about (created or opened), its form (one
// allocation, a flip chain's allocation list, the runtime's extra allocations, a dynamic
// allocation shared by all GPUs, extra-frame copies) and the kernel driver's interface.
#include "core/mgpu_resource.h"

#include "base/heap.h"
#include "core/mgpu_device.h"
#include "core/mgpu_policy.h"

#include <cstring>

namespace tdn {

namespace {

// Every subresource's initial data written through one map of GPU g. False when the map gave
// no pointer.
bool WriteInitialData(MgpuDevice* d, MgpuResource* r, MgpuAllocation* a, UINT g, const MgpuInitialData* data) {
    // data must hold one entry per subresource. When a later map fails, earlier subresources stay
    // written; CreateAllocations then releases the allocation.
    for (UINT i = 0; i < r->SubresourceCount; ++i) {
        MapRequest q = {};
        q.Subresource = i;
        q.MapFlags = kMapWrite | kMapSynchronised;
        MgpuMapArgs map = {a, &q};
        d->MapOnGpu(g, &map);
        // A map without a pointer is not unmapped; each successful map is paired with its unmap
        // before the next subresource.
        if (!q.pData) return false;
        r->CopySubresourceData(i, &q, &data[i]);
        MgpuUnmapArgs unmap = {a, {i, 0}};
        d->UnmapOnGpu(g, &unmap);
    }
    return true;
}

}  // namespace

// Silently does nothing for an unknown subresource or a null pointer, so callers get no sign that
// data was skipped.
void MgpuResource::CopySubresourceBetween(UINT i, const void* source, UINT sourceRow, UINT sourceSlice,
                                          void* destination, UINT destinationRow, UINT destinationSlice) const {
    const MgpuSubresource* s = GetSubresource(i);
    if (!s || !source || !destination) return;
    CopyBoxDesc c = {};
    c.Source = static_cast<const BYTE*>(source);
    c.SourceRowPitch = sourceRow;
    c.SourceSlicePitch = sourceSlice;
    c.Destination = static_cast<BYTE*>(destination);
    c.DestinationRowPitch = destinationRow;
    c.DestinationSlicePitch = destinationSlice;
    // Extents count blocks, not texels: a 256 by 256 texture in 4 by 4 blocks is copied as 64 rows
    // of 64 elements.
    c.Width = s->WidthInBlocks;
    c.Height = s->HeightInBlocks;
    c.Depth = s->Depth;
    c.BytesPerElement = BytesPerElement(Desc.Format);
    CopyBox(c);
}

// Needs only pData and the two pitches of q, which is why CreateAllocations can also pass a
// hand-filled request that points into CpuBlock.
void MgpuResource::CopySubresourceData(UINT i, const MapRequest* q, const MgpuInitialData* data) {
    if (!q || !data) return;
    CopySubresourceBetween(i, data->Data, data->RowPitch, data->DepthPitch, q->pData, q->RowPitch, q->DepthPitch);
}

// CreateOnGpus reports success as 1, unlike CreateAllocations, which returns 0. The caller gets a
// complete allocation to own, or null with the partial one released.
MgpuAllocation* MgpuResource::CreateAllocationOnGpus(MgpuDevice* d, const MgpuInitialData* data, UINT mask) {
    MgpuAllocation* a = CreateAllocation(d);
    if (!a) return nullptr;
    if (a->CreateOnGpus(d, this, mask, data, 0) != 1) {
        ReleaseAllocation(d, a);
        return nullptr;
    }
    return a;
}

MgpuAllocation* MgpuResource::CreateSharedAllocation(MgpuDevice* d, const MgpuInitialData* data, UINT mask) {
    MgpuAllocation* a = CreateAllocation(d);
    if (!a) return nullptr;
    // CreateAndShare takes neither the mask nor the initial data; only the other call receives
    // them.
    UINT ok = (a->PropertyFlags & kResBit30) ? a->CreateAndShare(d, this) : a->CreateSharedOnGpus(d, this, mask, data);
    if (ok != 1) {
        ReleaseAllocation(d, a);
        return nullptr;
    }
    return a;
}

// Either all n slots of the array are filled and the first allocation is returned, or none is
// kept. A count of 0 returns null, which the caller treats as failure.
MgpuAllocation* MgpuResource::CreateAllocationSet(MgpuDevice* d, UINT n, MgpuAllocation** array) {
    MgpuAllocation* first = nullptr;
    for (UINT i = 0; i < n; ++i) {
        MgpuAllocation* a = CreateAllocation(d);
        UINT ok = 0;
        if (a) {
            ok = (Desc.PropertyFlags & kResDynamic) ? a->CreateSharedOnGpus(d, this, GpuMask, nullptr)
                                                    : a->CreateOnGpus(d, this, GpuMask, nullptr, i);
        }
        if (ok != 1) {
            if (a) ReleaseAllocation(d, a);
            // A failure at i = 2 releases the new allocation and entries 0 and 1, and nulls those
            // slots so the list holds no released pointers.
            for (UINT j = 0; j < i; ++j) {
                ReleaseAllocation(d, array[j]);
                array[j] = nullptr;
            }
            return nullptr;
        }
        array[i] = a;
        if (!first) first = a;
    }
    return first;
}

// Works in two passes. A probe is created and destroyed on each GPU to capture its private data
// and size; the runtime then allocates for all n from that capture, and the real allocations are
// created over the values it returns.
MgpuAllocation* MgpuResource::CreateExtraAllocationsLegacy(MgpuDevice* d, UINT n) {
    MgpuAllocation* probe = CreateAllocation(d);
    if (!probe) return nullptr;
    MgpuCaptureRecord capture = {};
    // The capture lives on this stack frame, so the probe's pointer to it is cleared again before
    // the probe is released.
    probe->CaptureRecord = &capture;
    probe->CaptureMode = 1;
    // Held across the probe's copies, so that the deallocation of each copy does not end it.
    ++probe->OpenCount;
    bool ok = true;
    for (UINT g = 0; ok && g < d->GpuCount() && g < kAllocMaxGpus; ++g) {
        if (!HasGpu(GpuMask, g)) continue;
        MgpuCreateResourceArgs args = {this, probe, nullptr, nullptr, nullptr, &probe->CreationOutputs[g], 0};
        // The copy itself is not wanted, only what its creation captured, so it is destroyed at
        // once.
        if (d->CreateResourceOnGpu(g, &args) == 0 && args.Handle) {
            MgpuDestroyResourceArgs destroy = {args.Handle, probe->CreationOutputs[g], probe->DestroyFlags()};
            d->DestroyResourceOnGpu(g, &destroy);
        }
        probe->CreationOutputs[g] = 0;
        // One GPU without captured data or size fails the whole set and ends the loop, as the
        // runtime call needs the full record.
        if (!capture.Data[g] || !capture.Size[g]) ok = false;
    }
    probe->CaptureMode = 0;
    probe->CaptureRecord = nullptr;
    --probe->OpenCount;
    ReleaseAllocation(d, probe);

    MgpuAllocation* last = nullptr;
    UINT perAllocation = GpuBits(GpuMask & ((1u << kAllocMaxGpus) - 1u));
    // One value per GPU per allocation: 3 allocations on 2 GPUs need 6 values. The 64-bit product
    // keeps the limit test below meaningful.
    UINT64 wanted = UINT64(n) * perAllocation;
    UINT* values = nullptr;
    if (ok && wanted && wanted <= 0xFFFFFFu) {
        values = static_cast<UINT*>(PrivateHeapAlloc(SIZE_T(wanted) * sizeof(UINT)));
        MgpuAllocateGpuAllocationsArgs args = {this, n, &capture, 16, values, UINT(wanted), 0};
        // The runtime's answer must carry a value for every GPU of every allocation.
        ok = values && d->AllocateGpuAllocations(&args) == 0 && args.ValueCount >= wanted;
    } else {
        ok = false;
    }
    if (ok) {
        ExtraAllocations = static_cast<MgpuAllocation**>(PrivateHeapAlloc(sizeof(MgpuAllocation*) * n));
        ok = ExtraAllocations != nullptr;
    }
    UINT next = 0;
    for (UINT i = 0; ok && i < n; ++i) {
        MgpuAllocation* a = CreateAllocation(d);
        if (!a) {
            ok = false;
            break;
        }
        // Entered in the array before its GPU copies are made, so that ReleaseExtraAllocations
        // also finds a half-built allocation.
        ExtraAllocations[ExtraAllocationCount++] = a;
        for (UINT j = 0; j < kAllocMaxGpus; ++j) {
            if (!HasGpu(GpuMask, j) || j >= d->GpuCount()) {
                a->AllocationRefs[j] = 0;
                a->VendorHandles[j] = 0;
                continue;
            }
            // Values are used up allocation by allocation in GPU order: with GPUs 0 and 1,
            // allocation 2 takes values 4 and 5. GPUs outside the mask or the device use none, so
            // next cannot pass the number requested.
            a->AllocationRefs[j] = values[next++];
            MgpuCreateResourceArgs args = {this, a, nullptr, nullptr, nullptr, &a->CreationOutputs[j], 0};
            // Clearing the handle lets one test below cover both an error result and a missing
            // handle.
            if (d->CreateResourceOnGpu(j, &args) != 0) args.Handle = 0;
            a->VendorHandles[j] = args.Handle;
            // Stores the allocation's place in the set, not a GPU number.
            a->GpuIndex[j] = i;
            if (!args.Handle) {
                ok = false;
                break;
            }
        }
        if (ok) last = a;
    }
    // The captured buffers are freed on success and failure alike, after the runtime call that
    // reads them.
    for (UINT g = 0; g < kAllocMaxGpus; ++g) PrivateHeapFree(capture.Data[g]);
    PrivateHeapFree(values);
    if (!ok) {
        ReleaseExtraAllocations(d);
        return nullptr;
    }
    // The last allocation becomes the current one here, whereas the other extra-allocation route
    // picks the first.
    return last;
}

// Returns 0 with CurrentAllocation set, or 1. Each form leaves its result in made, and the common
// end decides whether to keep or release it.
UINT MgpuResource::CreateAllocations(MgpuDevice* d, const MgpuInitialData* data, const void* openArgs, UINT n) {
    MgpuAllocation* made = nullptr;
    bool failed = false;
    // A snapshot: a later clearing of kResDynamic in Desc does not alter the tests made on props.
    const UINT props = Desc.PropertyFlags;
    const bool listForm = IsListForm();
    // A dynamic resource is opened on all its GPUs; otherwise only on those of the opened mask.
    UINT openMask = (props & kResDynamic) ? GpuMask : UINT(Desc.OpenedGpuMask);

    if (props & kResOpened) {
        if (listForm && (Desc.ResourceFlags & kResFlagAllocationList)) {
            AllocationList = static_cast<MgpuAllocationList*>(PrivateHeapAlloc(sizeof(MgpuAllocationList)));
            MgpuAllocation* a = AllocationList ? CreateAllocation(d) : nullptr;
            if (a) {
                for (UINT g = 0; g < d->GpuCount() && g < kAllocMaxGpus; ++g) {
                    if (HasGpu(openMask, g)) {
                        // An open failure is noted but the loop goes on, so the allocation still
                        // reaches the list, which then owns it.
                        if (a->OpenOnGpu(d, g, openArgs, 0) != 0) failed = true;
                        a->OpenedOnGpu[g] = 1;
                    } else if (HasGpu(GpuMask, g)) {
                        // GPUs of the resource that do not open the shared handle get storage of
                        // their own in the same allocation.
                        if (a->CreateOnGpus(d, this, 1u << g, nullptr, 0) != 1) failed = true;
                    }
                }
                AllocationList->Entries[0] = a;
                AllocationList->Count = 1;
                made = a;
            } else {
                PrivateHeapFree(AllocationList);
                AllocationList = nullptr;
            }
        } else if (listForm) {
            made = OpenAllocationList(d, openArgs);
        } else if (MgpuAllocation* a = CreateAllocation(d)) {
            for (UINT g = 0; !failed && g < d->GpuCount() && g < kAllocMaxGpus; ++g) {
                if (!HasGpu(openMask, g)) continue;
                MgpuOpenResourceArgs args = {a, openArgs, 0};
                if (d->OpenResourceOnGpu(g, &args) != 0 || !args.Handle) {
                    failed = true;
                    break;
                }
                a->VendorHandles[g] = args.Handle;
                if (a->MultiGpu) a->OpenedOnGpu[g] = 1;
            }
            if (failed) {
                ReleaseAllocation(d, a);
                // The resource is no longer treated as dynamic once opening it has failed.
                Desc.PropertyFlags &= ~kResDynamic;
            } else {
                if (HasGpu(openMask, 0)) a->OpenedOnGpu[0] = 1;
                bool primary = (props & kResPrimary) != 0;
                if (!(props & kResDynamic) && !a->MultiGpu && (primary || !(props & kResHasPending))) {
                    // With GpuMask 0x3 and an opened mask of 0x1, rest is 0x2 and GPU 1 gets its
                    // own storage. A failure here is cleaned up at the common end.
                    UINT rest = GpuMask & ~UINT(Desc.OpenedGpuMask);
                    if (rest && a->CreateOnGpus(d, this, rest, nullptr, 0) != 1) failed = true;
                }
                made = a;
            }
        }
    } else if (listForm) {
        AllocationList = static_cast<MgpuAllocationList*>(PrivateHeapAlloc(sizeof(MgpuAllocationList)));
        // List entries are capped at four, the same bound the transfer code applies when it reads
        // them.
        UINT count = n < 4 ? n : 4;
        if (AllocationList) {
            made = CreateAllocationSet(d, count, AllocationList->Entries);
            AllocationList->Count = made ? count : 0;
        }
    } else if (Desc.ResourceFlags & kResFlagExtraAllocations) {
        if (!KmdInterfaceAtLeast2000(d) && !(props & kResDynamic)) {
            made = CreateExtraAllocationsLegacy(d, n);
        } else {
            // The allocations made for the runtime beside the current one are kept, so that
            // the resource releases them with it.
            ExtraAllocations = n ? static_cast<MgpuAllocation**>(PrivateHeapAlloc(sizeof(MgpuAllocation*) * n)) : nullptr;
            for (UINT i = 0; ExtraAllocations && i < n; ++i) {
                MgpuAllocation* a = CreateAllocation(d);
                UINT ok = 0;
                if (a) {
                    ok = (props & kResDynamic) ? a->CreateSharedOnGpus(d, this, GpuMask, nullptr)
                                               : a->CreateOnGpus(d, this, GpuMask, nullptr, i);
                }
                if (ok != 1) {
                    if (a) ReleaseAllocation(d, a);
                    // Must be cleared: made may point to the first kept allocation, which
                    // ReleaseExtraAllocations is about to release.
                    made = nullptr;
                    break;
                }
                ExtraAllocations[ExtraAllocationCount++] = a;
                if (!made) made = a;
            }
            if (!made) ReleaseExtraAllocations(d);
        }
    } else {
        if (IsForeignPresentShared(d)) {
            failed = true;
        } else {
            bool wasDynamicShared = (props & kResDynamic) && (PolicyFlags & 0x10000u);
            if (props & kResDynamic) {
                if (PolicyFlags & 0x10000u) {
                    made = CreateSharedAllocation(d, nullptr, GpuMask);
                    // The allocation is shared by all GPUs, so writing through the lowest one is
                    // enough.
                    if (made && data && !WriteInitialData(d, this, made, LowestGpu(GpuMask), data)) {
                        ReleaseAllocation(d, made);
                        made = nullptr;
                    }
                } else {
                    made = CreateSharedAllocation(d, data, GpuMask);
                }
                // When sharing fails, the resource stops being dynamic and its rename machinery is
                // taken down, so that the ordinary per-GPU path below can try instead.
                if (!made) {
                    Desc.PropertyFlags &= ~kResDynamic;
                    DrainRenames(d, TRUE);
                    ReleaseUploadPool();
                    RenameMode = kRenameNone;
                }
            }
            // With policy bit 0x10000 there is no such second try; the failure is final.
            if (!made && wasDynamicShared) {
                failed = true;
            } else if (!made) {
                // Keeps the CPU copy in step with the initial data. After a failed share
                // RenameMode is already kRenameNone, so this is skipped.
                if (data && RenameMode == kRenameUploadPool && CpuBlock) {
                    for (UINT i = 0; i < SubresourceCount; ++i) {
                        const MgpuSubresource& s = Subresources[i];
                        MapRequest q = {};
                        q.pData = static_cast<BYTE*>(CpuBlock) + s.CpuOffset;
                        q.RowPitch = s.RowPitch;
                        q.DepthPitch = s.DepthPitch;
                        CopySubresourceData(i, &q, &data[i]);
                    }
                }
                // Pending GPUs get no storage yet: mask 0x3 with GPU 1 pending creates on 0x1
                // only.
                made = CreateAllocationOnGpus(d, data, GpuMask & ~PendingGpuMask);
                if (PolicyFlags & kPolicyExtraFrames) {
                    if (!made) {
                        failed = true;
                    } else if (d->Policy) {
                        UINT count = d->Policy->ExtraFrameCount();
                        UINT gpu = d->Policy->ExtraFrameGpu();
                        for (UINT k = 0; k < count && k < 2; ++k) {
                            // A GPU number of 32 or more gives an empty mask instead of an
                            // undefined shift.
                            ExtraFrameAllocations[k] = CreateAllocationOnGpus(d, nullptr, gpu < 32 ? 1u << gpu : 0);
                            if (!ExtraFrameAllocations[k]) failed = true;
                        }
                    }
                    // A failed extra-frame copy fails the resource but keeps the current
                    // allocation for the flavour's clean-up.
                    if (failed && made) {
                        // This exit bypasses the common end, so it has to release the mappings
                        // itself. It returns 1 although CurrentAllocation is set.
                        ReleaseQopMappings(d);
                        CurrentAllocation = made;
                        return 1;
                    }
                }
            }
        }
    }
    // Allocations held by a list are left to the list; releasing made here as well would leave a
    // dead pointer in its entries.
    if (failed && made && !AllocationList) {
        ReleaseAllocation(d, made);
        made = nullptr;
    }
    CurrentAllocation = failed ? nullptr : made;
    ReleaseQopMappings(d);
    return CurrentAllocation ? 0 : 1;
}

}  // namespace tdn
