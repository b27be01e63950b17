/*
 * Makes, maps and tears down the surfaces through which one GPU's contents reach another, with the
 * objects that order their use. Create takes one of two paths: a shared resource on GPU 0 that the
 * other GPUs map, or, with a foreign GPU 0, surfaces the policy makes. SharedSurfaces is non-null
 * only on the second path, and mapping and teardown branch on it. Wait and Signal spread one slot
 * operation over the objects of several GPUs. The layout is cached: QueryLayout clears
 * LayoutPending, Age sets it again and does nothing while it is set.
 */
#include "core/xfer_staging.h"

#include "base/byte_fields.h"
#include "base/heap.h"
#include "core/mgpu_device.h"
#include "core/mgpu_policy.h"
#include "core/mgpu_resource.h"
#include "core/mgpu_sync_object.h"
#include "core/qop_device.h"

#include <new>

namespace tdn {

namespace {

constexpr SIZE_T kCreateSharedRecordBytes = 96;
constexpr SIZE_T kLayoutRecordBytes = 240;

bool ForeignGpu0(const MgpuDevice* d) { return IsOnForeignGpu0(d); }

// The normal form's surface: one shared resource on GPU 0, mapped on the other active GPUs.
UINT CreateSharedSurface(XferStagingSet* set, const XferStagingDesc* desc) {
    MgpuDevice* d = set->Device;
    if (!d->Qop) return 1;
    alignas(8) BYTE rec[kCreateSharedRecordBytes] = {};
    Write32(rec, 0, 0);
    Write32(rec, 4, set->TileWidth);
    Write32(rec, 8, set->TileHeight);
    // A zero override falls back to the described depth: override 0 with depth 6 makes a surface
    // of depth 6.
    Write32(rec, 12, desc->DepthOverride ? desc->DepthOverride : desc->Depth);
    UINT format = d->FormatTranslator ? d->FormatTranslator->MapFormat(desc->Format) : desc->Format;
    Write32(rec, 16, format);
    // Bit 0 is set whatever the description says, and its low seven flag bits move up by one:
    // Flags 1 gives 3, Flags 0 gives 1.
    Write32(rec, 20, 1u | ((desc->Flags & 0x7Fu) << 1));
    d->Qop->Drain();
    if (d->Qop->Call(kQopCreateSharedGpuResource, rec) != kQopOk) return 1;
    // The call returns the new handle in the last eight bytes of the 96-byte record. A null handle
    // counts as failure even when the call reported success.
    set->Mappings[0] = ReadPtr<QopHandleRecord>(rec, 88);
    if (!set->Mappings[0]) return 1;
    for (UINT g = 1; g < kStagingMaxGpus; ++g) {
        if (!HasGpu(desc->ActiveGpus, g)) continue;
        alignas(8) BYTE map[16] = {};
        Write32(map, 0, g);
        WritePtr(map, 8, set->Mappings[0]);
        // A failed mapping ends the loop but not the creation. The GPUs left with a null entry are
        // tried again by GetGpuMapping when they ask for their view.
        if (d->Qop->MapDdiResource(map) != 0) break;
        set->Mappings[g] = ReadPtr<QopHandleRecord>(map, 8);
    }
    // Null outputs are allowed here: the call only fills the cached pitch and size and clears
    // LayoutPending.
    if (d->Adapter && MgpuAdapter::IsKmdInterfaceAtLeast2000(d->Adapter)) XferStagingSet::QueryLayout(set, nullptr, nullptr);
    return 0;
}

// The wrapped handle of a policy-made surface on gpu, or null.
QopHandleRecord* WrapSurface(MgpuDevice* d, MgpuResource* surface, UINT gpu) {
    if (!surface || !d->Qop) return nullptr;
    alignas(8) BYTE rec[24] = {};
    Write32(rec, 0, gpu);
    // The wrap starts from the handle the surface has on this GPU, so each GPU needs its own call.
    // The result comes back at offset 16.
    Write64(rec, 8, surface->GetGpuHandle(d, gpu));
    if (d->Qop->MapGpuResource(rec) != 0) return nullptr;
    return ReadPtr<QopHandleRecord>(rec, 16);
}

// The foreign-GPU-0 form's surfaces, made by the policy.
UINT CreatePolicySurfaces(XferStagingSet* set, const XferStagingDesc* desc) {
    MgpuDevice* d = set->Device;
    auto* surfaces = static_cast<StagingSurface*>(PrivateHeapAlloc(sizeof(StagingSurface)));
    if (!surfaces) return 1;
    *surfaces = {};
    // The set owns the record from here on, so each failure below can simply return: Create then
    // calls Destroy, which frees the record and whatever the policy had put into it.
    set->SharedSurfaces = surfaces;
    if (!d->Policy) return 1;
    UINT r = d->Policy->CreateStagingSurface(desc->Format, set->TileWidth, set->TileHeight, desc->Dimension,
                                             desc->Depth, desc->Gpu0Source, surfaces);
    if (r != 0) return r;
    if (!surfaces->Resource) return 1;
    // A wrap that fails leaves the entry null without failing the creation; GetGpuMapping repeats
    // it on demand.
    if (HasGpu(desc->ActiveGpus, 0)) set->Mappings[0] = WrapSurface(d, surfaces->Resource, 0);
    if (HasGpu(desc->ActiveGpus, 1)) set->Mappings[1] = WrapSurface(d, set->PolicySurface(1), 1);
    return 0;
}

MgpuSyncObject* MakeObject(MgpuDevice* d, UINT type, UINT initial, UINT activeGpus) {
    SyncObjectDesc o = {};
    o.Type = type;
    o.MaxCount = 1;
    o.Initial = initial;
    o.MakeCpuObjects = 1;
    // GPUs outside the active set are named as excluded: with all GPUs 0xF and active GPUs 0x3,
    // the mask is 0xC.
    o.ExcludedGpus = d->AllGpusMask() & ~activeGpus;
    return MgpuSyncObject::Create(d, &o);
}

void CreateSyncObjects(XferStagingSet* set, const XferStagingDesc* desc) {
    MgpuDevice* d = set->Device;
    if (ForeignGpu0(d)) {
        // This choice affects only slot 1 of GPU 0; the other three objects of this form are
        // mutexes in either case.
        bool mutexOnGpu0 = (d->Policy && (d->Policy->Flags & kPolicyFlagGpu0Copies)) || d->GetApiKind() == kAdapterApi10;
        // SyncCount plays no part in this form beyond being non-zero, which Create checks: a count
        // of 1 still gives four objects.
        set->SyncObjects[0][0] = MakeObject(d, kSyncMutex, desc->SlotInitial[0], desc->ActiveGpus);
        set->SyncObjects[0][1] = MakeObject(d, mutexOnGpu0 ? kSyncMutex : kSyncCpuNotification, desc->SlotInitial[1],
                                            desc->ActiveGpus);
        set->SyncObjects[1][0] = MakeObject(d, kSyncMutex, desc->SlotInitial[0], desc->ActiveGpus);
        set->SyncObjects[1][1] = MakeObject(d, kSyncMutex, desc->SlotInitial[1], desc->ActiveGpus);
        return;
    }
    // The count is clamped to the array's second dimension. Slots at or above it stay null, and
    // ForOwners passes over them.
    UINT count = set->SyncCount < kStagingSlots ? set->SyncCount : kStagingSlots;
    for (UINT g = 0; g < d->GpuCount() && g < kStagingMaxGpus; ++g) {
        for (UINT slot = 0; slot < count; ++slot) {
            set->SyncObjects[g][slot] = MakeObject(d, kSyncMutex, desc->SlotInitial[slot], desc->ActiveGpus);
        }
    }
}

// Applies wait or signal over the owners of a slot.
template <typename Op>
UINT ForOwners(XferStagingSet* set, UINT slot, UINT ownerMask, Op op) {
    // A null set or a slot out of range is reported as success with nothing done, and so is an
    // owner without an object. A set made with SyncCount 0 therefore orders nothing and returns 0.
    if (!set || slot >= kStagingSlots) return 0;
    UINT first = 0;
    for (UINT g = 0; g < kStagingMaxGpus; ++g) {
        MgpuSyncObject* o = HasGpu(ownerMask, g) ? set->SyncObjects[g][slot] : nullptr;
        if (!o) continue;
        UINT r = op(o);
        if (r != 0 && first == 0) first = r;
    }
    return first;
}

void ReleaseSurface(MgpuDevice* d, MgpuResource* r) {
    if (r) r->Destroy(d);
}

}  // namespace

MgpuResource* XferStagingSet::PolicySurface(UINT gpu) const {
    if (!SharedSurfaces) return nullptr;
    return gpu != 0 && SharedSurfaces->MappedResource ? SharedSurfaces->MappedResource : SharedSurfaces->Resource;
}

XferStagingSet* XferStagingSet::Create(MgpuDevice* device, const XferStagingDesc* desc) {
    if (!device || !desc) return nullptr;
    auto* set = static_cast<XferStagingSet*>(PrivateHeapAlloc(sizeof(XferStagingSet)));
    if (!set) return nullptr;
    *set = {};
    // The surface makers below read the device, tile size and LayoutPending from the set, so these
    // are stored before either is called. LayoutPending in particular must not be set later, as
    // CreateSharedSurface may already have queried the layout and cleared it.
    set->Device = device;
    set->LayoutPending = 1;
    set->TileWidth = desc->WidthTexels;
    set->TileHeight = desc->HeightTexels;
    set->Dimension = desc->Dimension;
    set->Depth = desc->Depth;
    set->Format = desc->Format;
    set->WidthBlocks = desc->WidthBlocks;
    set->HeightBlocks = desc->HeightBlocks;
    set->SyncCount = desc->SyncCount;
    set->PendingReaders = 0;
    UINT r = ForeignGpu0(device) ? CreatePolicySurfaces(set, desc) : CreateSharedSurface(set, desc);
    if (r != 0) {
        // Destroy accepts a half-made set because the memory was zeroed first: it skips null
        // mappings, surfaces and objects.
        Destroy(set);
        return nullptr;
    }
    if (set->SyncCount > 0) CreateSyncObjects(set, desc);
    set->MappedGpus = desc->ActiveGpus;
    return set;
}

void XferStagingSet::Destroy(XferStagingSet* set) {
    if (!set) return;
    MgpuDevice* d = set->Device;
    if (d->Qop) {
        // The other GPUs' mappings go first, since in the normal form they are views of the
        // resource in entry 0, which is destroyed next.
        for (UINT g = 1; g < kStagingMaxGpus; ++g) {
            if (set->Mappings[g]) d->Qop->UnmapResource(set->Mappings[g]);
            set->Mappings[g] = nullptr;
        }
        if (QopHandleRecord* shared = set->Mappings[0]) {
            d->Qop->Drain();
            alignas(8) BYTE rec[8] = {};
            WritePtr(rec, 0, shared);
            // With policy surfaces, entry 0 is only a wrapped handle and is unmapped; the resource
            // behind it is destroyed below. In the normal form entry 0 is the resource itself.
            if (set->SharedSurfaces) {
                d->Qop->UnmapResource(shared);
            } else {
                d->Qop->Call(kQopDestroyResource, rec);
            }
            set->Mappings[0] = nullptr;
        }
    }
    if (StagingSurface* s = set->SharedSurfaces) {
        // Both pointers may name the same resource, which must be destroyed once. A separate
        // second resource lies over the first one's mapping, so it goes first, and the system
        // memory behind them goes last.
        if (s->MappedResource != s->Resource) ReleaseSurface(d, s->MappedResource);
        ReleaseSurface(d, s->Resource);
        FreeAligned(s->SystemMemory);
        PrivateHeapFree(s);
    }
    for (auto& perGpu : set->SyncObjects) {
        for (MgpuSyncObject*& o : perGpu) {
            if (o) MgpuSyncObject::Destroy(o);
            o = nullptr;
        }
    }
    PrivateHeapFree(set);
}

// ownerMask picks whose objects are used, gpu who waits on them: slot 0, ownerMask 6 and gpu 0
// make GPU 0 wait on the slot 0 objects of GPUs 1 and 2.
UINT XferStagingSet::Wait(XferStagingSet* set, UINT slot, UINT ownerMask, UINT gpu, UINT flags) {
    return ForOwners(set, slot, ownerMask, [&](MgpuSyncObject* o) {
        SyncOp op = {gpu, flags, 0, 0};
        return MgpuSyncObject::Wait(o, &op);
    });
}

UINT XferStagingSet::Signal(XferStagingSet* set, UINT slot, UINT ownerMask, UINT gpu, UINT flags) {
    return ForOwners(set, slot, ownerMask, [&](MgpuSyncObject* o) {
        SyncOp op = {gpu, flags, 0, 0};
        return MgpuSyncObject::Signal(o, &op);
    });
}

QopHandleRecord* XferStagingSet::GetGpuMapping(XferStagingSet* set, UINT gpu) {
    if (!set || gpu >= kStagingMaxGpus) return nullptr;
    if (set->Mappings[gpu]) return set->Mappings[gpu];
    MgpuDevice* d = set->Device;
    if (!d->Qop) return nullptr;
    QopHandleRecord* made = nullptr;
    if (set->SharedSurfaces) {
        made = WrapSurface(d, set->PolicySurface(gpu), gpu);
    } else if (set->Mappings[0]) {
        alignas(8) BYTE map[16] = {};
        Write32(map, 0, gpu);
        WritePtr(map, 8, set->Mappings[0]);
        if (d->Qop->MapDdiResource(map) == 0) made = ReadPtr<QopHandleRecord>(map, 8);
    }
    // Only success is remembered, so a later call tries a failed mapping again. This is also how a
    // GPU dropped by ReleaseGpus gets its view back.
    if (made) {
        set->Mappings[gpu] = made;
        set->MappedGpus |= 1u << gpu;
    }
    return made;
}

void XferStagingSet::QueryLayout(XferStagingSet* set, UINT* pitchOut, UINT64* sizeOut) {
    if (!set) return;
    MgpuDevice* d = set->Device;
    if (set->LayoutPending && d->Qop) {
        GpuMtWaitIdle(&d->GpuMt, 0);
        alignas(8) BYTE rec[kLayoutRecordBytes] = {};
        WritePtr(rec, 0, GetGpuMapping(set, 0));
        Write32(rec, 128, 0);
        Write32(rec, 132, 1);
        if (ReadPtr<QopHandleRecord>(rec, 0) && d->Qop->Call(kQopGetResourceLayout, rec) == kQopOk) {
            set->LayoutPitch = Read32(rec, 136);
            set->LayoutSize = Read64(rec, 8);
        }
        // Cleared even when the query failed: pitch and size then keep their former values, zero
        // in a new set, and the driver is not asked again until Age runs.
        set->LayoutPending = 0;
    }
    // Both outputs must be given; with either one null, neither is written.
    if (pitchOut && sizeOut) {
        *pitchOut = set->LayoutPitch;
        *sizeOut = set->LayoutSize;
    }
}

void XferStagingSet::Age(XferStagingSet* set, UINT mode) {
    if (!set || set->LayoutPending) return;
    MgpuDevice* d = set->Device;
    if (mode == 0) {
        // Waits for the last batch recorded for each mapped GPU other than 0 before the surface is
        // handed over.
        for (UINT g = 1; g < kStagingMaxGpus; ++g) {
            if (set->Mappings[g]) GpuMtWaitForBatch(&d->GpuMt, g, set->LastBatch[g]);
        }
    }
    if (d->Qop && set->Mappings[0]) {
        alignas(8) BYTE rec[kLayoutRecordBytes] = {};
        WritePtr(rec, 0, set->Mappings[0]);
        Write32(rec, 128, 0);
        Write32(rec, 132, 1);
        d->Qop->QueueSlot42(rec, 0, mode);
    }
    set->LayoutPending = 1;
}

void XferStagingSet::ReleaseGpus(XferStagingSet* set, UINT mask) {
    if (!set) return;
    MgpuDevice* d = set->Device;
    // Starts at 1, so entry 0 is kept even if the mask names GPU 0: in the normal form the other
    // mappings are made from it.
    for (UINT g = 1; g < kStagingMaxGpus; ++g) {
        if (!HasGpu(mask, g) || !set->Mappings[g]) continue;
        if (d->Qop) d->Qop->UnmapResource(set->Mappings[g]);
        set->Mappings[g] = nullptr;
    }
    if (StagingSurface* s = set->SharedSurfaces) {
        // A second pointer equal to the first is replaced by null so that the same resource is not
        // handled twice.
        MgpuResource* surfaces[2] = {s->MappedResource != s->Resource ? s->MappedResource : nullptr, s->Resource};
        for (MgpuResource* r : surfaces) {
            if (!r) continue;
            for (UINT g = 0; g < kStagingMaxGpus; ++g) {
                if (!HasGpu(mask, g)) continue;
                // The GPU moves from the valid and present masks to the pending one: releasing
                // mask 2 from a GpuMask of 3 leaves 1 and sets bit 1 in PendingGpuMask.
                r->GpuValidMask &= ~(1u << g);
                r->GpuMask &= ~(1u << g);
                if (r->CurrentAllocation) r->CurrentAllocation->ReleaseGpuMappings(d, g);
                r->PendingGpuMask |= 1u << g;
            }
        }
    }
    for (auto& perGpu : set->SyncObjects) {
        for (MgpuSyncObject* o : perGpu) {
            for (UINT g = 0; o && g < kStagingMaxGpus; ++g) {
                if (HasGpu(mask, g)) MgpuSyncObject::UnmapFromGpu(o, g);
            }
        }
    }
    set->MappedGpus &= ~mask;
}

}  // namespace tdn
