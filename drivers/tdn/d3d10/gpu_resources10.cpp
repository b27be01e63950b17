// The per-GPU resource operations of the Direct3D 10/11 device: creation, opening and
// destruction of one GPU's copy, maps and unmaps, copies between allocations, the staging
// busy test and the uploads from the layer's CPU blocks.
#include "d3d10/gpu_commands10.h"
#include "d3d10/gpu_dispatch10.h"
#include "d3d10/gpu_replay10.h"
#include "d3d10/mgpu_device10.h"
#include "d3d10/mgpu_resource10.h"

#include "adapter/private_data.h"
#include "base/heap.h"
#include "d3d10/callback_hooks.h"
#include "core/qop_device.h"
#include "settings/mgpu_settings.h"

#include <cstring>

namespace tdn {

namespace {

using HDev = D3D10DDI_HDEVICE;

// Turns an untyped entry point from GpuTarget into the DDI function type. T must match the entry
// that was looked up, since nothing checks the pair.
template <typename T>
T As(void* f) {
    return reinterpret_cast<T>(f);
}

// A stored handle is the address of the block in which the vendor keeps its object. The operations
// below treat 0 as a GPU without a copy.
D3D10DDI_HRESOURCE ResourceHandle(UINT64 block) { return D3D10DDI_HRESOURCE{reinterpret_cast<void*>(block)}; }

// The range test comes first because callers check gpu against kShadowGpus, a different limit from
// the size of the queue array. Without a queue, the vendor calls are made on the calling thread.
bool HasQueue(MgpuDevice10* d, UINT gpu) { return gpu < kMtMaxGpus && d->GpuMt.GpuQueues[gpu] != nullptr; }

// Waits until the worker has nothing left to run. No resume belongs to it, unlike PauseGpu, and
// without a queue it does nothing.
void DrainGpu(MgpuDevice10* d, UINT gpu) {
    if (HasQueue(d, gpu)) GpuMtWaitIdle(&d->GpuMt, gpu);
}

// Holds the worker so the calling thread can call the vendor itself. It must be matched by
// ResumeGpu before the operation returns, or the GPU's queue stays held.
void PauseGpu(MgpuDevice10* d, UINT gpu) {
    if (HasQueue(d, gpu)) GpuMtStall(&d->GpuMt, gpu);
}

void ResumeGpu(MgpuDevice10* d, UINT gpu) {
    if (HasQueue(d, gpu)) GpuMtResume(&d->GpuMt, gpu);
}

// The service's records are raw bytes with fixed offsets. Copying with memcpy avoids assumptions
// about alignment and type aliasing. Offsets are not checked, so a 64-bit write at 224 is the last
// that fits in a 232-byte record.
void Write32(BYTE* record, UINT offset, UINT v) { std::memcpy(record + offset, &v, sizeof v); }
void Write64(BYTE* record, UINT offset, UINT64 v) { std::memcpy(record + offset, &v, sizeof v); }
UINT64 Read64(const BYTE* record, UINT offset) {
    UINT64 v;
    std::memcpy(&v, record + offset, sizeof v);
    return v;
}
UINT Read32(const BYTE* record, UINT offset) {
    UINT v;
    std::memcpy(&v, record + offset, sizeof v);
    return v;
}

// Operation numbers for Qop->Call. Each goes with the record size and offsets written at its call
// below, so number and layout have to change together.
constexpr UINT kQopSharedCreate = 18;
constexpr UINT kQopServiceCreate = 28;

// The shared creation through the cross-GPU service: the vendor's object, or 0.
UINT64 CreateSharedThroughService(MgpuDevice10* d, UINT gpu, MgpuResource10* r, const MgpuCreateResourceArgs* a,
                                  bool withArgs) {
    if (!d->Qop) return 0;
    // Zeroed so that fields not written below reach the service as 0. It is aligned to 8 because
    // it carries 64-bit values.
    alignas(8) BYTE record[232] = {};
    UINT shared[2];
    // The two words do not stay together: the first goes to offset 8 and the second to offset 28.
    std::memcpy(shared, a->SharedInput, sizeof shared);
    Write64(record, 0, gpu);
    Write32(record, 8, shared[0]);
    Write32(record, 16, r->Desc.Width);
    Write32(record, 20, r->Desc.Height);
    Write32(record, 24, d->FormatTranslator ? d->FormatTranslator->MapFormat(UINT(r->Desc.Format)) : 0u);
    Write32(record, 28, shared[1]);
    D3D11DDIARG_CREATERESOURCE* vendor = nullptr;
    if (withArgs) {
        // The null in place of initial data means that a shared creation uploads nothing. A failed
        // build returns before the stall, so there is nothing to resume.
        vendor = BuildGpuCreateArgs10(r, d, a->Allocation, nullptr);
        if (!vendor) return 0;
        Write64(record, 104, reinterpret_cast<UINT64>(vendor));
        Write64(record, 112, reinterpret_cast<UINT64>(a->Allocation));
    }
    // The worker is held during the service call so that it does not drive this GPU's vendor
    // device at the same time.
    GpuMtStallChecked(d, gpu);
    const UINT result = d->Qop->Call(kQopSharedCreate, record);
    GpuMtResumeChecked(d, gpu);
    // The arguments are referenced from the record by address, so they are freed only after the
    // call. Without withArgs the pointer is still null here, so the function must go on accepting
    // null.
    FreeGpuCreateArgs10(vendor);
    // Offset 32 is where the service leaves the new object. It is read only on result 0; a failure
    // becomes 0, which the caller reports as a failed creation.
    return result == 0 ? Read64(record, 32) : 0;
}

// The vendor-private MiscFlags bits of one GPU's creation.
UINT VendorMiscFlags(MgpuDevice10* d, UINT gpu, const MgpuResource10* r, const MgpuAllocation* a) {
    const MgpuCommonDesc& desc = r->Desc;
    const bool kmd2000 = KmdInterfaceAtLeast2000(d);
    // True for a dynamic resource that lives on more than one GPU: a GpuMask of 0x3 counts two
    // bits and qualifies, 0x1 does not.
    const bool multi = (desc.PropertyFlags & kResDynamic) && GpuBits(r->GpuMask) > 1;
    // Needs bit 1 set and bit 0 clear: a CpuAccess of 2 passes, while 3 and 1 fail.
    const bool writeOnly = (desc.CpuAccess & 3u) == 2u;
    UINT bits = 0;
    // The bit is limited to dynamic buffers that are not shared out over several GPUs, and to the
    // placement setting being 1. GPU 0 is left out when it is foreign.
    if ((gpu != 0 || !IsGpu0Foreign(d)) && !multi && desc.Usage == kUsageDynamic && desc.ResourceDimension == 1 &&
        d->SettingsWord(MgpuSettings::DynamicBufferPlacement) == 1) {
        bits |= 0x80000000u;
    }
    // Set by default and withheld for two independent reasons: the staging-transfer policy, or a
    // resource that is presented or primary.
    if (!(r->PolicyFlags & kPolicyStagingTransfers) && !(desc.PropertyFlags & (kResPresent | kResPrimary))) {
        bits |= 0x40000000u;
    }
    // The kernel interface decides which SyncFlags bits count. From 2000 on, bit 15 gives
    // 0x10000000 and bit 14 gives 0x20000000, both just for write-only dynamic resources. Before
    // that, bit 13 alone gives 0x20000000 whatever the usage.
    if (kmd2000 && (r->SyncFlags & (1u << 15)) && desc.Usage == kUsageDynamic && writeOnly) bits |= 0x10000000u;
    if ((!kmd2000 && (r->SyncFlags & (1u << 13))) ||
        (kmd2000 && (r->SyncFlags & (1u << 14)) && desc.Usage == kUsageDynamic && writeOnly)) {
        bits |= 0x20000000u;
    }
    if (r->SyncFlags & (1u << 26)) bits |= 0x8000000u;
    if (a && (a->ResourceFlags & (1u << 4))) bits |= 0x4000000u;
    return bits;
}

}  // namespace

// --- slot 132 -----------------------------------------------------------------------------------

UINT MgpuDevice10::CreateResourceOnGpu(UINT gpu, void* args) {
    auto* a = static_cast<MgpuCreateResourceArgs*>(args);
    if (!a || !a->Resource || gpu >= kShadowGpus) return 1;
    // Cleared before the first step that can fail, so a caller that reads Handle after a return of
    // 1 finds 0 and not an old value.
    a->Handle = 0;
    auto* r = static_cast<MgpuResource10*>(a->Resource);
    const bool kmd2000 = KmdInterfaceAtLeast2000(this);
    const UINT props = r->Desc.PropertyFlags;

    // With a 2000 kernel interface, a dynamic resource splits here: GPU 1 takes the shared
    // creation, while GPU 0 goes on to the ordinary path and is made through the other service
    // call. An all-GPU resource takes this branch on GPU 0 as well.
    if (a->SharedInput && ((props & kResAllGpus) || (kmd2000 && (props & kResDynamic) && gpu != 0))) {
        // There is no second attempt through the vendor's own create: a 0 from the service ends
        // the operation as a failure.
        a->Handle = CreateSharedThroughService(this, gpu, r, a, kmd2000 && (props & kResDynamic));
        return a->Handle ? 0 : 1;
    }

    // Both entry points are looked up before anything is allocated or stalled, so a missing one
    // can return without cleanup.
    const GpuTarget10 size = GpuTarget(this, gpu, TDN_DEVICE_ENTRY(pfnCalcPrivateResourceSize));
    const GpuTarget10 create = GpuTarget(this, gpu, TDN_DEVICE_ENTRY(pfnCreateResource));
    if (!size || !create) return 1;
    D3D11DDIARG_CREATERESOURCE* vendor = BuildGpuCreateArgs10(r, this, a->Allocation, a->InitialData);
    if (!vendor) return 1;
    // All three bits must be present. The description is freed by hand, and the pointer is then
    // cleared so that the later release of the arguments does not free it a second time.
    if ((props & (kResShared | kResOpened | kResPrimary)) == (kResShared | kResOpened | kResPrimary)) {
        PrivateHeapFree(vendor->pPrimaryDesc);
        vendor->pPrimaryDesc = nullptr;
    }
    if (gpu != 0 && (r->Desc.ResourceFlags & kResFlagSharedSingle) && !(props & kResPrimary)) {
        vendor->MiscFlags &= ~0x20000u;
    }

    // The stall lasts until the error has been read further down. The last error belongs to the
    // device and not to the call, so a vendor failure on this GPU's worker in between could be
    // taken for this creation's.
    GpuMtStallChecked(this, gpu);
    void* block = nullptr;
    // The vendor builds its object in memory the caller supplies, so its size has to be asked
    // first, with the same arguments that the create will get.
    const SIZE_T bytes = As<PFND3D11DDI_CALCPRIVATERESOURCESIZE>(size.Function)(size.Handle, vendor);
    block = AllocGpuObjectBlock(bytes);
    if (block) {
        // The vendor's create returns nothing and reports failure through the device's error. An
        // old error left in place would make a good object look failed and get its block freed.
        WriteLastError(this, S_OK);
        vendor->MiscFlags |= VendorMiscFlags(this, gpu, r, a->Allocation);
        // An InitialSyncKind of 0xFFFFFFFF means unset. The service is used when it is set, and
        // for dynamic resources on GPU 0 with a 2000 kernel interface, which the later GPUs then
        // reach through the shared creation above.
        const bool service = r->InitialSyncKind != 0xFFFFFFFFu || (kmd2000 && gpu == 0 && (props & kResDynamic));
        bool made = true;
        if (service && Qop) {
            alignas(8) BYTE record[288] = {};
            Write32(record, 0, gpu);
            // A worked value: a primary description gives 2, and a dynamic non-staging resource
            // adds 0x10 and 8, in total 0x1A. A readable staging one without a description gives
            // 0x14.
            UINT flags = r->PrimaryDesc ? 2u : 0u;
            if (kmd2000 && (props & kResDynamic)) {
                flags |= 0x10u | ((r->Desc.Usage == kUsageStaging && (r->Desc.CpuAccess & 1u)) ? 4u : 8u);
            }
            Write32(record, 20, flags);
            // The unset marker must not reach the service, so it is sent as 0. This happens when
            // the dynamic case alone brought the creation here.
            Write32(record, 28, r->InitialSyncKind == 0xFFFFFFFFu ? 0u : r->InitialSyncKind);
            Write64(record, 96, reinterpret_cast<UINT64>(vendor));
            Write64(record, 104, reinterpret_cast<UINT64>(block));
            Write64(record, 112, reinterpret_cast<UINT64>(a->Allocation));
            // On success the service has written its answers into the same record, and they are
            // passed on just to the callers that gave room for them.
            if (Qop->Call(kQopServiceCreate, record) == 0) {
                if (a->CreationOutput) *a->CreationOutput = Read64(record, 88);
                if (a->SharedOutput) {
                    auto* out = static_cast<MgpuSharedOutput*>(a->SharedOutput);
                    out->Value = Read64(record, 184);
                    out->Words[0] = Read32(record, 120);
                }
            } else {
                made = false;
            }
        } else if (service) {
            made = false;  // a service creation without the service makes nothing
        } else {
            // The vendor gets the layer's allocation as its runtime handle. Callbacks it makes
            // about this resource therefore carry that pointer, not the runtime's own handle.
            As<PFND3D11DDI_CREATERESOURCE>(create.Function)(create.Handle, vendor, D3D10DDI_HRESOURCE{block},
                                                            D3D10DDI_HRTRESOURCE{a->Allocation});
        }
        if (made && r->IsExtensionResource() && a->InitialData && a->InitialData[0].Data) {
            const auto* header = static_cast<const BYTE*>(a->InitialData[0].Data);
            if (Read32(header, 0) == 24 && Read64(header, 8)) {
                // Two pointers are followed: the one at offset 8 of the initial data leads to a
                // block, and the value at offset 16 of that block is kept for this GPU. The test
                // above, for a first word of 24 and a non-null pointer, guards the first step.
                static_cast<MgpuExtResource10*>(r)->ExtensionBlocks[gpu] =
                    reinterpret_cast<void*>(Read64(static_cast<const BYTE*>(reinterpret_cast<void*>(Read64(header, 8))), 16));
            }
        }
        // A creation can fail without an exception or return value, so both signs are checked. The
        // block goes back without a vendor destroy, since no finished object is in it.
        if (!made || ReadLastError(this) != S_OK) {
            FreeAligned(block);
            block = nullptr;
        }
    }
    GpuMtResumeChecked(this, gpu);
    FreeGpuCreateArgs10(vendor);
    a->Handle = reinterpret_cast<UINT64>(block);
    return block ? 0 : 1;
}

// --- slot 133 -----------------------------------------------------------------------------------

UINT MgpuDevice10::OpenResourceOnGpu(UINT gpu, void* args) {
    auto* a = static_cast<MgpuOpenResourceArgs*>(args);
    if (!a || !a->OpenArgs || gpu >= kShadowGpus) return 1;
    a->Handle = 0;
    // The caller's arguments are read through a copy whose first allocation may point at its
    // fifth block; the caller's array is left as it was.
    D3D10DDIARG_OPENRESOURCE open = *static_cast<const D3D10DDIARG_OPENRESOURCE*>(a->OpenArgs);
    D3D10DDI_OPENALLOCATIONINFO first = {};
    if (open.NumAllocations && open.pOpenAllocationInfo) {
        first = open.pOpenAllocationInfo[0];
        const D3D10DDI_OPENALLOCATIONINFO* original = open.pOpenAllocationInfo;
        open.pOpenAllocationInfo = &first;
        const UINT count = open.NumAllocations;
        // RepointOpenedPrivateData must see a count of 1, because pOpenAllocationInfo now points
        // at the single local copy. With a count of 3 it could run past that copy; the real count
        // is put back right after.
        open.NumAllocations = 1;
        RepointOpenedPrivateData(&open);
        open.NumAllocations = count;
        if (count > 1) {
            // Several allocations: the vendor reads the whole array; only the first can change.
            open.pOpenAllocationInfo = const_cast<D3D10DDI_OPENALLOCATIONINFO*>(original);
            if (first.pPrivateDriverData != original[0].pPrivateDriverData) {
                open.pOpenAllocationInfo[0] = first;
            }
        }
    }
    const GpuTarget10 size = GpuTarget(this, gpu, TDN_DEVICE_ENTRY(pfnCalcPrivateOpenedResourceSize));
    const GpuTarget10 fn = GpuTarget(this, gpu, TDN_DEVICE_ENTRY(pfnOpenResource));
    if (!size || !fn) return 1;
    PauseGpu(this, gpu);
    // The size query and the open read the same local arguments, so the block matches what the
    // vendor is then asked to open.
    void* block = AllocGpuObjectBlock(As<PFND3D10DDI_CALCPRIVATEOPENEDRESOURCESIZE>(size.Function)(size.Handle, &open));
    if (block) {
        // As in the creation, the open returns nothing, so the error is cleared first and read
        // afterwards to learn the outcome.
        WriteLastError(this, S_OK);
        As<PFND3D10DDI_OPENRESOURCE>(fn.Function)(fn.Handle, &open, D3D10DDI_HRESOURCE{block},
                                                  D3D10DDI_HRTRESOURCE{a->Allocation});
        if (ReadLastError(this) != S_OK) {
            FreeAligned(block);
            block = nullptr;
        } else if (a->Allocation) {
            // Counted only after a successful open. OpenedCopies holds one bit per GPU, so GPU 2
            // sets 0x4.
            ++a->Allocation->OpenCount;
            a->Allocation->OpenedCopies |= 1u << gpu;
        }
    }
    ResumeGpu(this, gpu);
    a->Handle = reinterpret_cast<UINT64>(block);
    return block ? 0 : 1;
}

// --- slot 51 ------------------------------------------------------------------------------------

UINT MgpuDevice10::DestroyResourceOnGpu(UINT gpu, void* args) {
    auto* a = static_cast<MgpuDestroyResourceArgs*>(args);
    if (!a || !a->Handle || gpu >= kShadowGpus) return 1;
    void* block = reinterpret_cast<void*>(a->Handle);
    auto* service = reinterpret_cast<QopHandleRecord*>(a->CreationOutput);
    const bool allGpus = (a->Flags & kDestroyAllGpus) != 0;
    const bool mayQueue = (a->Flags & kDestroySystemBacking) != 0;
    const bool sharedByKernel = (a->Flags & kDestroyDynamic) != 0;
    // Mirrors the creation: all-GPU resources, and dynamic ones past GPU 0 with a 2000 kernel
    // interface, go to the service at the end of the function. The others are destroyed here.
    if (!allGpus && !(KmdInterfaceAtLeast2000(this) && sharedByKernel && gpu != 0)) {
        // Queueing is allowed only when the caller permits it, a worker exists and no service
        // record is attached. DestroyGpuObject takes over the block, so this path must not free
        // it.
        if (mayQueue && HasQueue(this, gpu) && !service) {
            DestroyGpuObject(this, gpu, TDN_DEVICE_ENTRY(pfnDestroyResource), block);
            return 0;
        }
        if (a->Flags & (kDestroyPrimary | kDestroyPresent)) ++PresentCountdown;
        // Commands still queued may name this object. They have to run before the vendor's destroy
        // and before the memory goes.
        DrainGpu(this, gpu);
        // The block is the dispatch's aligned form, which the service's release does not free:
        // the service destroys at once and the block goes here. A release the service refused
        // leaves the resource with the vendor device, which destroys it itself before its
        // memory goes.
        const bool released = service && Qop && Qop->QueueSlot29(service, nullptr, gpu, 0) == 0;
        if (!released) {
            const GpuTarget10 t = GpuTarget(this, gpu, TDN_DEVICE_ENTRY(pfnDestroyResource));
            if (t) As<PFND3D10DDI_DESTROYRESOURCE>(t.Function)(t.Handle, ResourceHandle(a->Handle));
        }
        FreeAligned(block);
        return 0;
    }
    if (!Qop) return 1;
    // The record travels by copy, so it lives on the stack: a destruction cannot fail for
    // want of memory and leave the vendor's resource alive.
    alignas(8) BYTE record[208] = {};
    Write64(record, 0, a->Handle);
    Write32(record, 8, gpu);
    // Returns success without looking for an outcome; the second argument tells the service
    // whether the caller permitted a deferred destruction.
    Qop->QueueSlot19(record, mayQueue ? 1u : 0u);
    return 0;
}

// --- maps: slots 52, 53 -------------------------------------------------------------------------

namespace {

// True for vertex, index or both together (1, 2 or 3). A bind of 0 fails the first test, and an
// added shader-resource bit makes it 9 or more, which fails the second.
bool OnlyIaBuffer(UINT bind) { return bind && !(bind & ~(D3D10_DDI_BIND_VERTEX_BUFFER | D3D10_DDI_BIND_INDEX_BUFFER)); }

// The vendor map entry for an allocation and a request's subresource and access bits.
UINT MapEntryFor(const MgpuDevice10* d, const MgpuAllocation* a, UINT subresource, UINT access) {
    const UINT bind = PropertyFlagsToBindFlags10(a->PropertyFlags);
    const bool dynamicBuffer = a->ResourceDimension == 1 && a->Usage == kUsageDynamic && subresource == 0;
    // A do-not-wait request counts as neither discard nor no-overwrite here. It therefore goes to
    // the staging entry or the general map, not to the specialised dynamic entries.
    const bool discard = (access & kMapDiscard) && !(access & kMapDoNotWait);
    const bool noOverwrite = (access & kMapNoOverwrite) && !(access & kMapDoNotWait);
    // Tested first, so a staging allocation takes its own entry before the buffer cases are
    // considered.
    if (a->Usage == kUsageStaging && (access & (kMapRead | kMapWrite))) return TDN_DEVICE_ENTRY(pfnStagingResourceMap);
    // An exact comparison, not a bit test: a buffer with further bindings takes the general path.
    // A no-overwrite map on an interface below 0xB000F also falls through to pfnResourceMap.
    if (dynamicBuffer && bind == D3D10_DDI_BIND_CONSTANT_BUFFER) {
        if (discard) return TDN_DEVICE_ENTRY(pfnDynamicConstantBufferMapDiscard);
        if (d->DdiInterface >= 0xB000F && noOverwrite) return TDN_DEVICE_ENTRY(pfnDynamicConstantBufferMapNoOverwrite);
    }
    if (dynamicBuffer && OnlyIaBuffer(bind)) {
        if (discard) return TDN_DEVICE_ENTRY(pfnDynamicIABufferMapDiscard);
        if (noOverwrite) return TDN_DEVICE_ENTRY(pfnDynamicIABufferMapNoOverwrite);
    }
    if (a->Usage == kUsageDynamic && a->SubresourceCount == 1 && subresource == 0 && discard) {
        return TDN_DEVICE_ENTRY(pfnDynamicResourceMapDiscard);
    }
    return TDN_DEVICE_ENTRY(pfnResourceMap);
}

// An unmap has no access bits to go by, so the entry follows from usage, binding and subresource
// alone. The order of the tests matches MapEntryFor.
UINT UnmapEntryFor(const MgpuAllocation* a, UINT subresource) {
    const UINT bind = PropertyFlagsToBindFlags10(a->PropertyFlags);
    const bool dynamicBuffer = a->ResourceDimension == 1 && a->Usage == kUsageDynamic && subresource == 0;
    if (a->Usage == kUsageStaging) return TDN_DEVICE_ENTRY(pfnStagingResourceUnmap);
    if (dynamicBuffer && bind == D3D10_DDI_BIND_CONSTANT_BUFFER) return TDN_DEVICE_ENTRY(pfnDynamicConstantBufferUnmap);
    if (dynamicBuffer && OnlyIaBuffer(bind)) return TDN_DEVICE_ENTRY(pfnDynamicIABufferUnmap);
    if (a->Usage == kUsageDynamic && a->SubresourceCount == 1 && subresource == 0) {
        return TDN_DEVICE_ENTRY(pfnDynamicResourceUnmap);
    }
    return TDN_DEVICE_ENTRY(pfnResourceUnmap);
}

// The tests run from strongest to weakest. Write with no-overwrite gives WRITE_NOOVERWRITE,
// no-overwrite also wins over discard, and a request with no bits at all becomes a read.
D3D10_DDI_MAP MapTypeFor(UINT access) {
    if (access & kMapNoOverwrite) return D3D10_DDI_MAP_WRITE_NOOVERWRITE;
    if (access & kMapDiscard) return D3D10_DDI_MAP_WRITE_DISCARD;
    if ((access & (kMapRead | kMapWrite)) == (kMapRead | kMapWrite)) return D3D10_DDI_MAP_READWRITE;
    if (access & kMapWrite) return D3D10_DDI_MAP_WRITE;
    return D3D10_DDI_MAP_READ;
}

}  // namespace

void MgpuDevice10::MapOnGpu(UINT gpu, void* args) {
    auto* a = static_cast<MgpuMapArgs*>(args);
    if (!a || !a->Request || gpu >= kShadowGpus) return;
    MapRequest* q = a->Request;
    // Null is the caller's sign of failure, since the function returns nothing. It is set before
    // the checks below, so leaving early reports a failed map.
    q->pData = nullptr;
    MgpuAllocation* alloc = a->Allocation;
    // A GPU without its copy is never asked.
    if (!alloc || !alloc->VendorHandles[gpu]) return;
    const GpuTarget10 t = GpuTarget(this, gpu, MapEntryFor(this, alloc, q->Subresource, q->MapFlags));
    if (!t) return;
    // A synchronised request just holds the worker, leaving queued commands where they are.
    // Otherwise the queue is run empty first, so the vendor has seen those commands before the CPU
    // gets the memory. A foreign GPU 0 takes the second way even when synchronised.
    const bool pause = (q->MapFlags & kMapSynchronised) && HasQueue(this, gpu) && !(gpu == 0 && IsGpu0Foreign(this));
    if (pause) PauseGpu(this, gpu);
    else DrainGpu(this, gpu);
    // Zeroed so that a map the vendor refuses, for instance under do-not-wait, comes back as a
    // null pointer and zero pitches.
    D3D10DDI_MAPPED_SUBRESOURCE mapped = {};
    As<PFND3D10DDI_RESOURCEMAP>(t.Function)(t.Handle, ResourceHandle(alloc->VendorHandles[gpu]), q->Subresource,
                                            MapTypeFor(q->MapFlags),
                                            (q->MapFlags & kMapDoNotWait) ? D3D10_DDI_MAP_FLAG_DONOTWAIT : 0u, &mapped);
    if (pause) ResumeGpu(this, gpu);
    q->pData = mapped.pData;
    q->RowPitch = mapped.RowPitch;
    q->DepthPitch = mapped.DepthPitch;
}

void MgpuDevice10::UnmapOnGpu(UINT gpu, void* args) {
    auto* a = static_cast<MgpuUnmapArgs*>(args);
    if (!a || !a->Allocation || gpu >= kShadowGpus || !a->Allocation->VendorHandles[gpu]) return;
    const GpuTarget10 t = GpuTarget(this, gpu, UnmapEntryFor(a->Allocation, a->Request.Subresource));
    if (!t) return;
    // The unmap is made on the calling thread while the worker is held, not queued behind other
    // work. It is finished when this function returns.
    PauseGpu(this, gpu);
    As<PFND3D10DDI_RESOURCEUNMAP>(t.Function)(t.Handle, ResourceHandle(a->Allocation->VendorHandles[gpu]),
                                              a->Request.Subresource);
    ResumeGpu(this, gpu);
}

// --- slot 30 ------------------------------------------------------------------------------------

void MgpuDevice10::ResourceCopyOnGpu(UINT gpu, void* args) {
    auto* a = static_cast<MgpuResourceCopyArgs*>(args);
    if (!a || !a->Destination || !a->Source || gpu >= kShadowGpus) return;
    // The copy needs both resources on this GPU; if either handle is 0, nothing is issued.
    const UINT64 dst = a->Destination->VendorHandles[gpu], src = a->Source->VendorHandles[gpu];
    if (!dst || !src) return;
    const GpuTarget10 t = GpuTarget(this, gpu, TDN_DEVICE_ENTRY(pfnResourceCopy));
    if (!t) return;
    INT64 batch = 0;
    const bool queued = IssueOnGpu(this, gpu, &GpuMtReplay10::InvokePtrPtr, sizeof(CmdInvokePtrPtr),
                                   GpuReserve10::Inline, [&](void* p) {
                                       auto* c = static_cast<CmdInvokePtrPtr*>(p);
                                       c->Function = t.Function;
                                       c->Handle = t.Handle;
                                       c->P = reinterpret_cast<void*>(dst);
                                       c->Q = reinterpret_cast<void*>(src);
                                       // Read while the record is being filled, so that it names
                                       // the batch the command goes into. Read later, it could
                                       // name a following batch. Without a queue there is no batch
                                       // and 0 is kept.
                                       batch = HasQueue(this, gpu) ? GpuMtCurrentBatchId(&GpuMt, gpu) : 0;
                                   });
    if (queued) {
        // Source and destination both remember the batch, because the copy reads one and writes
        // the other, and a later test of either must find it.
        a->Destination->LastUseBatch[gpu] = batch;
        a->Source->LastUseBatch[gpu] = batch;
    }
}

// --- slot 135 -----------------------------------------------------------------------------------

UINT MgpuDevice10::ResourceIsStagingBusyOnGpu(UINT gpu, void* args) {
    auto* a = static_cast<MgpuStagingBusyArgs*>(args);
    if (!a || gpu >= kShadowGpus || !a->Handle) return 0;
    // While the batch is still with the worker, the vendor has not seen its commands and would
    // call the resource idle. The queue is therefore asked first, and a BatchId of 0 means there
    // is no batch to ask about.
    if (HasQueue(this, gpu) && a->BatchId && !GpuMtIsBatchDone(&GpuMt, gpu, a->BatchId)) return 1;
    const GpuTarget10 t = GpuTarget(this, gpu, TDN_DEVICE_ENTRY(pfnResourceIsStagingBusy));
    // Without the vendor's entry the resource is reported as not busy.
    if (!t) return 0;
    return As<PFND3D10DDI_RESOURCEISSTAGINGBUSY>(t.Function)(t.Handle, ResourceHandle(a->Handle)) ? 1u : 0u;
}

// --- uploads: slots 95, 96 ----------------------------------------------------------------------

void MgpuDevice10::ReleaseUploadBlockOnGpu(UINT gpu, void* args) {
    auto* a = static_cast<MgpuUploadBlockReleaseArgs*>(args);
    if (!a || !a->Block || gpu >= kShadowGpus) return;
    INT64 batch = 0;
    const bool queued = IssueOnGpu(this, gpu, &GpuMtReplay10::ReleaseUploadBlock, sizeof(CmdReleaseUploadBlock),
                                   GpuReserve10::Inline, [&](void* p) {
                                       auto* c = static_cast<CmdReleaseUploadBlock*>(p);
                                       c->Resource = a->Resource;
                                       c->Block = a->Block;
                                       // The count of remaining GPUs sits directly behind the
                                       // block's data. With a BlockSize of 4096 the handler
                                       // decrements the LONG at byte 4096, so the allocation has
                                       // to reach past BlockSize.
                                       c->CountOffset = a->BlockSize;
                                       // When set, the handler returns the block at once and
                                       // leaves the count alone.
                                       c->ReleaseNow = a->Last;
                                       batch = HasQueue(this, gpu) ? GpuMtCurrentBatchId(&GpuMt, gpu) : 0;
                                   });
    if (queued && a->Resource) a->Resource->GpuBatchIds[gpu] = batch;
}

void MgpuDevice10::UploadOnGpu(UINT gpu, void* args) {
    auto* a = static_cast<MgpuUploadArgs*>(args);
    if (!a || !a->Resource || !a->Block || gpu >= kShadowGpus) return;
    MgpuResource* r = a->Resource;
    MgpuAllocation* alloc = r->CurrentAllocation;
    if (!alloc || !alloc->VendorHandles[gpu]) return;
    // These bits choose the vendor entry, while MapType and Discard below choose the map mode. All
    // three follow from Deferred and must agree, or a discard entry would be called with a
    // no-overwrite mode.
    const UINT access = kMapWrite | (a->Deferred ? kMapNoOverwrite : kMapDiscard);
    const GpuTarget10 map = GpuTarget(this, gpu, MapEntryFor(this, alloc, a->Subresource, access));
    const GpuTarget10 unmap = GpuTarget(this, gpu, UnmapEntryFor(alloc, a->Subresource));
    if (!map || !unmap) return;
    void* handle = reinterpret_cast<void*>(alloc->VendorHandles[gpu]);
    INT64 batch = 0;
    bool queued;
    // A buffer on a GPU with a worker needs just a flat copy of its bytes: a Width of 100 with a
    // BlockSize of 128 copies 100. Textures need the vendor's pitches and go through the
    // registered copy, as do buffers on a GPU without a worker.
    if (r->Desc.ResourceDimension == 1 && HasQueue(this, gpu)) {
        queued = IssueOnGpu(this, gpu, &GpuMtReplay10::UploadLinear, sizeof(CmdUploadLinear), GpuReserve10::Inline,
                            [&](void* p) {
                                auto* c = static_cast<CmdUploadLinear*>(p);
                                c->Map = map.Function;
                                c->Unmap = unmap.Function;
                                c->Handle = map.Handle;
                                c->Resource = handle;
                                // Just the pointer is recorded. The block must stay untouched
                                // until the worker has copied from it, so its release has to be
                                // issued after this upload.
                                c->Source = a->Block;
                                // The block is rounded up; the buffer holds its width.
                                c->ByteCount = r->Desc.Width < r->BlockSize ? r->Desc.Width : r->BlockSize;
                                c->MapType = a->Deferred ? D3D10_DDI_MAP_WRITE_NOOVERWRITE : D3D10_DDI_MAP_WRITE_DISCARD;
                                batch = GpuMtCurrentBatchId(&GpuMt, gpu);
                            });
    } else {
        queued = IssueOnGpu(this, gpu, &GpuMtReplay10::UploadSubresource, sizeof(CmdUploadSubresource),
                            GpuReserve10::Inline, [&](void* p) {
                                auto* c = static_cast<CmdUploadSubresource*>(p);
                                c->Map = map.Function;
                                c->Unmap = unmap.Function;
                                c->Device = this;
                                c->Handle = map.Handle;
                                c->Resource = r;
                                c->ResourceHandle = handle;
                                c->Subresource = a->Subresource;
                                c->Discard = a->Deferred ? 0u : 1u;
                                c->Block = a->Block;
                                batch = HasQueue(this, gpu) ? GpuMtCurrentBatchId(&GpuMt, gpu) : 0;
                            });
    }
    // Only an issued upload changes the id; if issuing failed, the resource keeps the batch of its
    // previous use.
    if (queued) r->GpuBatchIds[gpu] = batch;
}

}  // namespace tdn

// --- the runtime's allocations: slots 186, 187 -----------------------------------------------------

namespace tdn {

UINT MgpuDevice10::AllocateGpuAllocations(void* args) {
    auto* a = static_cast<MgpuAllocateGpuAllocationsArgs*>(args);
    const D3DDDI_DEVICECALLBACKS* kt = RuntimeCallbacks.KtCallbacks;
    if (!a || !a->Resource || !a->CaptureRecord || !kt || !kt->pfnAllocateCb) return 1;
    MgpuResource* r = a->Resource;
    const UINT mask = r->GpuMask & ((1u << kAllocMaxGpus) - 1u);
    // One record is needed per GPU and per allocation: a mask of 0x3 with a Count of 2 gives 4.
    // The product is taken in 64 bits so that a huge Count cannot wrap and slip under the limits
    // below.
    const UINT64 n = UINT64(GpuBits(mask)) * a->Count;
    // The runtime answers one handle per record: the caller must hold them all.
    if (n == 0 || n > a->ValueCapacity || n > 0xFFFFu || !a->Values) return 1;
    const auto* capture = static_cast<const MgpuCaptureRecord*>(a->CaptureRecord);
    // Both buffers are requested before either is checked, and both are freed at the end. If just
    // one request succeeds, its memory is still returned and the result stays 1.
    auto* trailer = static_cast<PrivateDataTrailer*>(AllocAligned(sizeof(PrivateDataTrailer)));
    auto* infos = static_cast<D3DDDI_ALLOCATIONINFO*>(AllocAligned(SIZE_T(n) * sizeof(D3DDDI_ALLOCATIONINFO)));
    UINT result = 1;
    if (trailer && infos) {
        std::memset(trailer, 0, sizeof *trailer);
        std::memset(infos, 0, SIZE_T(n) * sizeof(D3DDDI_ALLOCATIONINFO));
        trailer->Flags |= 0x84u;
        const bool primary = (r->Desc.PropertyFlags & kResPrimary) != 0;
        const auto* r10 = static_cast<const MgpuResource10*>(r);
        if (primary) {
            trailer->Flags |= kTrailerPrimaryValid;
            if (const DXGI_DDI_PRIMARY_DESC* p = r10->PrimaryDesc) {
                // Packs three 4-bit fields: a rotation of 1, a scaling of 2 and a scanline
                // ordering of 1 give 0x121. Larger values are cut to their low four bits.
                trailer->PrimaryModeBits = (UINT(p->ModeDesc.Rotation) & 0xFu) |
                                           ((UINT(p->ModeDesc.Scaling) & 0xFu) << 4) |
                                           ((UINT(p->ModeDesc.ScanlineOrdering) & 0xFu) << 8);
                trailer->PrimaryFlags = p->Flags;
            }
        }
        // Done after the last field is written; a change to the trailer belongs above this call.
        SealPrivateDataTrailer(trailer);
        UINT k = 0;
        // The allocation index is the outer loop and the GPU the inner one. A mask of 0x5 with a
        // Count of 2 gives allocation 0 on GPU 0 and 2, then allocation 1 on GPU 0 and 2. Values
        // comes back in this order, so its readers depend on it.
        for (UINT i = 0; i < a->Count; ++i) {
            for (UINT g = 0; g < kAllocMaxGpus; ++g) {
                if (!HasGpu(mask, g)) continue;
                D3DDDI_ALLOCATIONINFO& info = infos[k++];
                // The private data depends on the GPU alone, so the records of one GPU share the
                // same captured bytes.
                info.pPrivateDriverData = capture->Data[g];
                info.PrivateDriverDataSize = capture->Size[g];
                info.VidPnSourceId = r->Desc.VidPnSourceId;
                info.Flags.Primary = primary ? 1u : 0u;
            }
        }
        D3DDDICB_ALLOCATE allocate = {};
        allocate.pPrivateDriverData = trailer;
        allocate.PrivateDriverDataSize = sizeof *trailer;
        // Here the runtime's own resource handle is used, since this call goes to the runtime and
        // not to a vendor.
        allocate.hResource = reinterpret_cast<HANDLE>(r->RuntimeHandle);
        allocate.NumAllocations = UINT(n);
        allocate.pAllocationInfo = infos;
        // The result of taking the lock is passed to LeaveCallbackLock, so the two calls must stay
        // paired around the runtime call.
        const bool locked = EnterCallbackLock(this, 0);
        const HRESULT hr = kt->pfnAllocateCb(RuntimeCallbacks.hRTDevice, &allocate);
        LeaveCallbackLock(this, locked);
        if (hr == S_OK) {
            // The runtime has written the handles into the records. They are copied out only on
            // S_OK, so after a failure the caller's Values and ValueCount are unchanged.
            for (UINT v = 0; v < n; ++v) a->Values[v] = infos[v].hAllocation;
            a->ValueCount = UINT(n);
            if (r->CurrentAllocation) r->CurrentAllocation->KmResourceHandle = allocate.hKMResource;
            result = 0;
        }
    }
    FreeAligned(trailer);
    FreeAligned(infos);
    return result;
}

UINT MgpuDevice10::DeallocateAllocations(void* args) {
    const auto* r = static_cast<const MgpuResource*>(args);
    const D3DDDI_DEVICECALLBACKS* kt = RuntimeCallbacks.KtCallbacks;
    if (!r || !kt) return 1;
    const HANDLE resource = reinterpret_cast<HANDLE>(r->RuntimeHandle);
    // WDDM 2.0 devices release through the second form when the runtime offers it.
    const bool second = kt->pfnDeallocate2Cb && IsDdiInterfaceAtLeast(DdiInterface, 5);
    // Without the second form the first one must exist. This is checked before the lock is taken,
    // so the early return leaves nothing held.
    if (!second && !kt->pfnDeallocateCb) return 1;
    const bool locked = EnterCallbackLock(this, 0);
    HRESULT hr;
    if (second) {
        // Zeroed, so the structure carries no list of allocations. Naming the resource alone makes
        // the runtime release the allocations that belong to it.
        D3DDDICB_DEALLOCATE2 d = {};
        d.hResource = resource;
        hr = kt->pfnDeallocate2Cb(RuntimeCallbacks.hRTDevice, &d);
    } else {
        D3DDDICB_DEALLOCATE d = {};
        d.hResource = resource;
        hr = kt->pfnDeallocateCb(RuntimeCallbacks.hRTDevice, &d);
    }
    LeaveCallbackLock(this, locked);
    // Only S_OK counts as success; another success code would also be returned as 1.
    return hr == S_OK ? 0u : 1u;
}

}  // namespace tdn
