// The later device functions on one GPU: tiled resources, markers, residency, offer and
// reclaim, present-duration and direct-flip checks, shader cache sessions and the unnamed
// functions 164, 165 and 175. Each follows the per-GPU pattern of gpu_dispatch10.h: the calls
// that read or write what earlier work made run after the GPU's worker ran dry, the fire-and-
// forget ones are queued behind it, and the creations pause it.
#include "base/heap.h"
#include "core/entry_records.h"
#include "core/mgpu_allocation.h"
#include "core/mgpu_device_services.h"
#include "core/mgpu_resource.h"
#include "d3d10/gpu_commands10.h"
#include "d3d10/gpu_dispatch10.h"
#include "d3d10/gpu_replay10.h"
#include "d3d10/mgpu_device10.h"
#include "d3d10/view_objects10.h"
#include "mt/gpu_queues.h"

#include <cstddef>
#include <cstring>

namespace tdn {

namespace {

using Coordinate = D3DWDDM1_3DDI_TILED_RESOURCE_COORDINATE;
using RegionSize = D3DWDDM1_3DDI_TILE_REGION_SIZE;

// The function table is read as a plain array of pointers, so a member's byte offset divided by
// the pointer size is its entry number: with 8-byte pointers, offset 72 gives entry 9.
// GpuDxgiTarget is asked by that number.
constexpr UINT kDxgiEntryOffer = UINT(offsetof(DXGI1_3_DDI_BASE_FUNCTIONS, pfnOfferResources) / sizeof(void*));
constexpr UINT kDxgiEntryReclaim = UINT(offsetof(DXGI1_3_DDI_BASE_FUNCTIONS, pfnReclaimResources) / sizeof(void*));
constexpr UINT kDxgiEntryPresentDuration =
    UINT(offsetof(DXGI1_3_DDI_BASE_FUNCTIONS, pfnCheckPresentDurationSupport) / sizeof(void*));
// Trim is counted on from its neighbour instead of being taken from a member: 17 + 1 = 18. The
// assertion below stops the build when a changed structure moves an entry, since a wrong number
// would call a function that expects another argument record.
constexpr UINT kDxgiEntryTrim = kDxgiEntryPresentDuration + 1;
static_assert(kDxgiEntryOffer == 9 && kDxgiEntryReclaim == 10 && kDxgiEntryTrim == 18, "the DXGI entries used here");

// The range flags a vendor is handed: reuse-single-tile, skip and null.
constexpr UINT kRangeFlagBits = 0x7u;
// CopyTileMappings keeps its no-hazard bit; CopyTiles and UpdateTiles their three direction bits.
constexpr UINT kCopyMappingFlags = 0x1u;
constexpr UINT kTileCopyFlags = 0x7u;
// Trim flags above the low three bits are dropped before the record is built: 0xF reaches the
// vendor as 0x7.
constexpr UINT kTrimFlagBits = 0x7u;
// The first vendor interface whose DXGI table has the flagged offer at entry 9.
constexpr UINT kFlaggedOfferInterface = 0xB0022;

// The result is the vendor handle of this one GPU and must only be passed to functions looked up
// for the same GPU.
D3D10DDI_HRESOURCE HandleOf(MgpuDevice10* d, MgpuResource* r, UINT gpu) {
    return D3D10DDI_HRESOURCE{reinterpret_cast<void*>(ResourceOnGpu(d, r, gpu))};
}

// Waits until the GPU's worker has run its queue, so that a vendor call made directly afterwards
// keeps its place behind the queued ones. A GPU number outside the per-GPU range returns without
// waiting.
void DrainGpu(MgpuDevice10* d, UINT gpu) {
    if (gpu < kShadowGpus) GpuMtWaitIdle(&d->GpuMt, gpu);
}

// The record's coordinate or size, as its own copy (zero when the caller gave none).
template <typename T>
T CopyOf(const void* from) {
    // The zeroed local is what the vendor sees for a null pointer: it still gets the address of a
    // whole record, and a coordinate then means the origin of subresource 0.
    T copy = {};
    if (from) std::memcpy(&copy, from, sizeof copy);
    return copy;
}

// A heap copy of count records of bytes each, or of count flag words masked; null for none.
// Sets *failed when the copy is needed but cannot be made.
void* CopyArray(const void* from, UINT count, SIZE_T bytes, bool* failed) {
    // Null is also the normal answer for an empty array, so callers must test *failed and not the
    // pointer. The flag is raised here but not cleared, which lets several calls share one that
    // starts false.
    if (!from || count == 0) return nullptr;
    // The count is widened first, so the product is formed in SIZE_T: three flag words of 4 bytes
    // take 12 bytes.
    void* copy = PrivateHeapAlloc(SIZE_T(count) * bytes);
    if (!copy) {
        *failed = true;
        return nullptr;
    }
    std::memcpy(copy, from, SIZE_T(count) * bytes);
    return copy;
}

// A queued call of the fixed-size generic commands; made here without a worker. 1 when GPU g
// cannot be called.
template <typename Cmd, typename Fill>
UINT QueueFixed(MgpuDevice10* d, UINT gpu, UINT entry, MtCommandHandler handler, Fill&& fill) {
    // The target is looked up before any queue space is taken, so a GPU that cannot be called
    // leaves no half-written command behind.
    const GpuTarget10 t = GpuTarget(d, gpu, entry);
    if (!t) return 1;
    // The lambdas capture by reference, so they have to run before this function returns. Whatever
    // fill writes must be complete in itself, because the caller's arguments may be gone when the
    // worker reaches the command.
    IssueOnGpu(d, gpu, handler, sizeof(Cmd), GpuReserve10::Inline, [&](void* p) {
        auto* c = static_cast<Cmd*>(p);
        c->Function = t.Function;
        c->Handle = t.Handle;
        fill(c);
    });
    return 0;
}

void QueueResourceKey(MgpuDevice10* d, UINT gpu, UINT entry, const MgpuResourceKeyArgs* a) {
    if (!a) return;
    // The answer of QueueFixed is dropped, as acquire and release return nothing: a GPU that
    // cannot be called is skipped. The key travels as the second pointer of the command, but it is
    // a number and must not be dereferenced.
    QueueFixed<CmdInvokePtrPtr>(d, gpu, entry, &GpuMtReplay10::InvokePtrPtr, [&](CmdInvokePtrPtr* c) {
        c->P = reinterpret_cast<void*>(ResourceOnGpu(d, a->Resource, gpu));
        c->Q = reinterpret_cast<void*>(static_cast<UINT_PTR>(a->Key));
    });
}

// A barrier's side: a resource (kind 0), a view (its kind filtered), or nothing.
struct BarrierSide {
    D3D11DDI_HANDLETYPE Kind;
    void* Handle;
};
BarrierSide BarrierSideOf(MgpuDevice10* d, UINT kind, void* object, UINT gpu) {
    // Without an object the side is kind 0 with a null handle whatever kind the caller named, so
    // no view type is passed on without a view.
    if (!object) return {D3D11DDI_HANDLETYPE(0), nullptr};
    if (kind == 0) return {D3D11DDI_HANDLETYPE(0), reinterpret_cast<void*>(ResourceOnGpu(d, object, gpu))};
    // The kind decides which lookup the untyped object goes through. A view passed with kind 0
    // would be taken for a resource, so kind and object must match.
    return {D3D11DDI_HANDLETYPE(FilterHandleType(kind)), reinterpret_cast<void*>(ViewOnGpu(d, object, gpu))};
}

}  // namespace

// --- direct-flip, offer, reclaim and present-duration checks -----------------------------------

void MgpuDevice10::CheckDirectFlipSupportOnGpu(UINT gpu, const void* a, const void* b, const void* c, const void*,
                                               UINT* supported) {
    auto* first = static_cast<MgpuResource*>(const_cast<void*>(a));
    auto* second = static_cast<MgpuResource*>(const_cast<void*>(b));
    if (!supported) return;
    *supported = 0;
    // Both resources need a vendor handle on this GPU. The answer was set to 0 just above, so this
    // return and the next one both mean "not supported".
    if (!first || !second || !HasGpu(first->GpuMask, gpu) || !HasGpu(second->GpuMask, gpu)) return;
    const GpuTarget10 t = GpuTarget(this, gpu, TDN_DEVICE_ENTRY(pfnCheckDirectFlipSupport));
    if (!t) return;
    const UINT flags = c ? *static_cast<const UINT*>(c) : 0;
    // The vendor answers into a local BOOL, and the caller gets exactly 0 or 1 from it.
    BOOL answer = FALSE;
    reinterpret_cast<PFND3D11_1DDI_CHECKDIRECTFLIPSUPPORT>(t.Function)(
        t.Handle, HandleOf(this, first, gpu), HandleOf(this, second, gpu), flags, &answer);
    *supported = answer ? 1u : 0u;
}

UINT MgpuDevice10::OfferResourcesOnGpu(UINT gpu, void* args) {
    const auto* a = static_cast<const MgpuOfferArgs*>(args);
    // The wait comes before the offer because the contents of an offered resource may be
    // discarded: queued commands that still use it have to reach the vendor first.
    DrainGpu(this, gpu);
    const GpuTarget10 t = GpuDxgiTarget(this, gpu, kDxgiEntryOffer);
    if (!a || !t) return 1;
    const DXGI_DDI_HRESOURCE handle = static_cast<DXGI_DDI_HRESOURCE>(a->Handle);
    // A vendor device of WDDM 2.2 or later has the flagged offer in this entry: it is given the
    // record it reads, never the shorter one.
    if (GpuDdiInterface[gpu] >= kFlaggedOfferInterface) {
        // One handle is passed as an array of one, and its address only has to last for this
        // direct call. The trailing flags field is 0. By the test above, interface 0xB0020 takes
        // the shorter record and 0xB0023 this one.
        DXGI_DDI_ARG_OFFERRESOURCES1 call = {DxgiDeviceOf(t), &handle, 1, a->Priority, 0};
        return FAILED(reinterpret_cast<PFNDDXGIDDI_OFFERRESOURCES1>(t.Function)(&call)) ? 1u : 0u;
    }
    DXGI_DDI_ARG_OFFERRESOURCES call = {DxgiDeviceOf(t), &handle, 1, a->Priority};
    return FAILED(reinterpret_cast<PFNDDXGIDDI_OFFERRESOURCES>(t.Function)(&call)) ? 1u : 0u;
}

UINT MgpuDevice10::ReclaimResourcesOnGpu(UINT gpu, void* args) {
    const auto* a = static_cast<const MgpuReclaimArgs*>(args);
    DrainGpu(this, gpu);
    const GpuTarget10 t = GpuDxgiTarget(this, gpu, kDxgiEntryReclaim);
    if (!a || !t) return 1;
    const DXGI_DDI_HRESOURCE handle = static_cast<DXGI_DDI_HRESOURCE>(a->Handle);
    // The vendor writes its answer straight through the caller's Discarded pointer, one element
    // for the one handle. The count is the last field here, whereas the offer record has it before
    // the priority.
    DXGI_DDI_ARG_RECLAIMRESOURCES call = {DxgiDeviceOf(t), &handle, a->Discarded, 1};
    return FAILED(reinterpret_cast<PFNDDXGIDDI_RECLAIMRESOURCES>(t.Function)(&call)) ? 1u : 0u;
}

UINT MgpuDevice10::CheckPresentDurationSupportOnGpu(UINT gpu, void* args) {
    // The four words serve both ways: 0 and 1 are read as the question, 2 and 3 receive the
    // closest smaller and larger durations. On any failure words 2 and 3 keep what they held.
    auto* words = static_cast<UINT*>(args);
    const GpuTarget10 t = GpuDxgiTarget(this, gpu, kDxgiEntryPresentDuration);
    if (!words || !t) return 1;
    DXGI_DDI_ARG_CHECKPRESENTDURATIONSUPPORT call = {DxgiDeviceOf(t), words[0], words[1], 0, 0};
    if (FAILED(reinterpret_cast<PFNDDXGIDDI_CHECKPRESENTDURATIONSUPPORT>(t.Function)(&call))) return 1;
    words[2] = call.ClosestSmallerPresentDuration;
    words[3] = call.ClosestLargerPresentDuration;
    return 0;
}

// --- tiled resources ---------------------------------------------------------------------------

void MgpuDevice10::UpdateTileMappingsOnGpu(UINT gpu, void* args) {
    const auto* a = static_cast<const TileMappingUpdateArgs*>(args);
    if (!a || !a->TiledResource) return;
    const GpuTarget10 t = GpuTarget(this, gpu, TDN_DEVICE_ENTRY(pfnUpdateTileMappings));
    if (!t) return;
    bool failed = false;
    // The copies are made before the drain, so a shortage of memory costs no wait. All three are
    // attempted and share one flag; an array the caller left out stays null and does not count as
    // a failure.
    auto* coordinates = static_cast<Coordinate*>(CopyArray(a->RegionCoordinates, a->RegionCount, sizeof(Coordinate), &failed));
    auto* sizes = static_cast<RegionSize*>(CopyArray(a->RegionSizes, a->RegionCount, sizeof(RegionSize), &failed));
    auto* flags = static_cast<UINT*>(CopyArray(a->RangeFlags, a->RangeCount, sizeof(UINT), &failed));
    if (failed) {
        // No mapping is half made: the application hears that memory ran out.
        SetDdiError(E_OUTOFMEMORY);
    } else {
        // Masking works on the copy, so the caller's array stays as it was: a flag word of 0x9
        // becomes 0x1. Without range flags the pointer is null and the loop does not run.
        for (UINT i = 0; flags && i < a->RangeCount; ++i) flags[i] &= kRangeFlagBits;
        DrainGpu(this, gpu);
        // The start offsets and tile counts are handed over as the caller's own arrays. That holds
        // only because the vendor is called directly here; a queued call would need copies of them
        // too. Of the mapping flags only bit 0 is passed.
        reinterpret_cast<PFND3DWDDM1_3DDI_UPDATETILEMAPPINGS>(t.Function)(
            t.Handle, HandleOf(this, a->TiledResource, gpu), a->RegionCount, coordinates, sizes,
            HandleOf(this, a->TilePool, gpu), a->RangeCount, flags, a->TilePoolStartOffsets, a->RangeTileCounts,
            a->Flags & 1u);
    }
    // Both paths end here, so copies that succeeded are released even when another one failed.
    PrivateHeapFree(coordinates);
    PrivateHeapFree(sizes);
    PrivateHeapFree(flags);
}

void MgpuDevice10::CopyTileMappingsOnGpu(UINT gpu, void* args) {
    const auto* a = static_cast<const TileMappingCopyArgs*>(args);
    if (!a) return;
    const GpuTarget10 t = GpuTarget(this, gpu, TDN_DEVICE_ENTRY(pfnCopyTileMappings));
    if (!t) return;
    // The vendor is given the addresses of these locals, so an absent coordinate or size arrives
    // as a zeroed record and not as a null pointer.
    const Coordinate destination = CopyOf<Coordinate>(a->DestinationCoordinate);
    const Coordinate source = CopyOf<Coordinate>(a->SourceCoordinate);
    const RegionSize region = CopyOf<RegionSize>(a->RegionSize);
    DrainGpu(this, gpu);
    reinterpret_cast<PFND3DWDDM1_3DDI_COPYTILEMAPPINGS>(t.Function)(
        t.Handle, HandleOf(this, a->Destination, gpu), &destination, HandleOf(this, a->Source, gpu), &source, &region,
        a->Flags & kCopyMappingFlags);
}

void MgpuDevice10::CopyTilesOnGpu(UINT gpu, void* args) {
    const auto* a = static_cast<const TileCopyArgs*>(args);
    if (!a) return;
    const GpuTarget10 t = GpuTarget(this, gpu, TDN_DEVICE_ENTRY(pfnCopyTiles));
    if (!t) return;
    const Coordinate start = CopyOf<Coordinate>(a->Coordinate);
    const RegionSize region = CopyOf<RegionSize>(a->RegionSize);
    // Commands still in the queue may write the tiles or the buffer. Copying ahead of them would
    // pick up old contents or be overwritten out of order.
    DrainGpu(this, gpu);
    reinterpret_cast<PFND3DWDDM1_3DDI_COPYTILES>(t.Function)(t.Handle, HandleOf(this, a->TiledResource, gpu), &start,
                                                            &region, HandleOf(this, a->Buffer, gpu),
                                                            a->BufferStartOffset, a->Flags & kTileCopyFlags);
}

void MgpuDevice10::UpdateTilesOnGpu(UINT gpu, void* args) {
    const auto* a = static_cast<const TileUpdateArgs*>(args);
    if (!a) return;
    const GpuTarget10 t = GpuTarget(this, gpu, TDN_DEVICE_ENTRY(pfnUpdateTiles));
    if (!t) return;
    const Coordinate start = CopyOf<Coordinate>(a->Coordinate);
    const RegionSize region = CopyOf<RegionSize>(a->RegionSize);
    // After this wait the call is made directly, so the caller's source data is read in place
    // without a copy. It has to stay readable until the vendor function returns.
    DrainGpu(this, gpu);
    reinterpret_cast<PFND3DWDDM1_3DDI_UPDATETILES>(t.Function)(t.Handle, HandleOf(this, a->Destination, gpu), &start,
                                                              &region, a->SourceData, a->Flags & kTileCopyFlags);
}

void MgpuDevice10::TiledResourceBarrierOnGpu(UINT gpu, void* args) {
    const auto* a = static_cast<const TiledBarrierArgs*>(args);
    if (!a) return;
    const GpuTarget10 t = GpuTarget(this, gpu, TDN_DEVICE_ENTRY(pfnTiledResourceBarrier));
    if (!t) return;
    // Each side is translated by itself, so a resource before and nothing after is a valid pair:
    // the second side then goes out as kind 0 with a null handle.
    const BarrierSide before = BarrierSideOf(this, a->BeforeKind, a->Before, gpu);
    const BarrierSide after = BarrierSideOf(this, a->AfterKind, a->After, gpu);
    DrainGpu(this, gpu);
    reinterpret_cast<PFND3DWDDM1_3DDI_TILEDRESOURCEBARRIER>(t.Function)(t.Handle, before.Kind, before.Handle,
                                                                       after.Kind, after.Handle);
}

void MgpuDevice10::GetMipPackingOnGpu(UINT gpu, void* args) {
    const auto* a = static_cast<const MipPackingArgs*>(args);
    if (!a) return;
    const GpuTarget10 t = GpuTarget(this, gpu, TDN_DEVICE_ENTRY(pfnGetMipPacking));
    if (!t) return;
    DrainGpu(this, gpu);
    // The vendor writes both counts through the caller's pointers. The early returns above leave
    // them untouched, so a caller has to set them beforehand if it reads them regardless.
    reinterpret_cast<PFND3DWDDM1_3DDI_GETMIPPACKING>(t.Function)(t.Handle, HandleOf(this, a->TiledResource, gpu),
                                                                a->PackedMipCount, a->PackedTileCount);
}

UINT MgpuDevice10::ResizeTilePoolOnGpu(UINT gpu, void* args) {
    const auto* a = static_cast<const TilePoolResizeArgs*>(args);
    if (!a) return 1;
    const GpuTarget10 t = GpuTarget(this, gpu, TDN_DEVICE_ENTRY(pfnResizeTilePool));
    if (!t) return 1;
    DrainGpu(this, gpu);
    // The resize answers nothing: an error the vendor reports during the call is its failure.
    WriteLastError(this, S_OK);
    reinterpret_cast<PFND3DWDDM1_3DDI_RESIZETILEPOOL>(t.Function)(t.Handle, HandleOf(this, a->TilePool, gpu), a->NewSize);
    // An error left in the slot by earlier work would turn a good resize into a 1. That is why it
    // is cleared after the drain, and read before anything else can write to it.
    return ReadLastError(this) != S_OK ? 1u : 0u;
}

// --- markers, residency, acquire and release ---------------------------------------------------

UINT MgpuDevice10::SetMarkerModeOnGpu(UINT gpu, void* args) {
    const auto* a = static_cast<const MgpuMarkerModeArgs*>(args);
    if (!a) return 1;
    // Type and flags are stored by value in the command. An answer of 0 says that the call was
    // queued or made, not that the vendor accepted the mode.
    return QueueFixed<CmdInvokeU32U32>(this, gpu, TDN_DEVICE_ENTRY(pfnSetMarkerMode), &GpuMtReplay10::InvokeU32U32,
                                       [&](CmdInvokeU32U32* c) {
                                           c->A = a->Type;
                                           c->B = a->Flags;
                                       });
}

UINT MgpuDevice10::SetMarkerOnGpu(UINT gpu, void*) {
    return QueueFixed<CmdInvoke0>(this, gpu, TDN_DEVICE_ENTRY(pfnSetMarker), &GpuMtReplay10::Invoke0, [](CmdInvoke0*) {});
}

UINT MgpuDevice10::TrimResidencySetOnGpu(UINT gpu, void* args) {
    const UINT flags = args ? *static_cast<const UINT*>(args) : 0;
    const GpuTarget10 t = GpuDxgiTarget(this, gpu, kDxgiEntryTrim);
    // A vendor without the entry has nothing to trim: it is not called.
    if (!t) return 1;
    const DXGI_DDI_ARG_TRIMRESIDENCYSET call = {DxgiDeviceOf(t), flags & kTrimFlagBits, 0};
    constexpr UINT64 kBytes = sizeof(CmdInvokeDxgi) + sizeof(DXGI_DDI_ARG_TRIMRESIDENCYSET);
    // A null pointer means that the command could not be placed in a queue, and the vendor is then
    // called directly below.
    if (void* p = BeginGpuCommand(this, gpu, &GpuMtReplay10::InvokeDxgi, kBytes, GpuReserve10::Inline)) {
        auto* c = static_cast<CmdInvokeDxgi*>(p);
        c->Function = t.Function;
        // The argument record lies behind the command header, which is why kBytes is the sum of
        // both sizes. It must be copied, since the local is gone when the worker runs the command.
        std::memcpy(c->Record(), &call, sizeof call);
        EndGpuCommand(this, gpu);
        return 0;
    }
    // The vendor function takes a writable record while call is const, so it gets a copy. Only
    // this direct route can hand back the vendor's result; the queued one has already answered 0.
    DXGI_DDI_ARG_TRIMRESIDENCYSET direct = call;
    return GpuResultFromHresult(reinterpret_cast<PFNDDXGIDDI_TRIMRESIDENCYSET>(t.Function)(&direct));
}

void MgpuDevice10::AcquireResourceOnGpu(UINT gpu, void* args) {
    QueueResourceKey(this, gpu, TDN_DEVICE_ENTRY(pfnDeviceFunc168), static_cast<const MgpuResourceKeyArgs*>(args));
}

void MgpuDevice10::ReleaseResourceOnGpu(UINT gpu, void* args) {
    QueueResourceKey(this, gpu, TDN_DEVICE_ENTRY(pfnDeviceFunc169), static_cast<const MgpuResourceKeyArgs*>(args));
}

// --- the unnamed device functions --------------------------------------------------------------

void MgpuDevice10::DeviceFunc164OnGpu(UINT gpu, void* args) {
    const auto* a = static_cast<const DeviceFunc164Args*>(args);
    if (!a) return;
    QueueFixed<CmdInvokePtrU32>(this, gpu, TDN_DEVICE_ENTRY(pfnDeviceFunc164), &GpuMtReplay10::InvokePtrU32,
                                [&](CmdInvokePtrU32* c) {
                                    // The handle is resolved now, on the calling thread, so the
                                    // queued command holds the vendor's handle and not the layer's
                                    // resource.
                                    c->P = reinterpret_cast<void*>(ResourceOnGpu(this, a->Resource, gpu));
                                    c->A = a->Value;
                                });
}

void MgpuDevice10::DeviceFunc165OnGpu(UINT gpu, void* args) {
    const auto* a = static_cast<const DeviceFunc165Args*>(args);
    if (!a) return;
    const GpuTarget10 t = GpuTarget(this, gpu, TDN_DEVICE_ENTRY(pfnDeviceFunc165));
    if (!t) return;
    // The call is made on this thread while the worker is held. Both early returns lie before the
    // stall, so each stall is matched by the resume below; a return added in between would leave
    // the worker stopped.
    GpuMtStall(&GpuMt, gpu);
    reinterpret_cast<PFND3DWDDM2_0DDI_DEVICEFUNC165>(t.Function)(t.Handle, a->A, a->B, a->C, a->D, a->E, a->F);
    GpuMtResume(&GpuMt, gpu);
}

void MgpuDevice10::DeviceFunc175OnGpu(UINT gpu, void* args) {
    const auto* a = static_cast<const DeviceFunc175Args*>(args);
    if (!a) return;
    QueueFixed<CmdDeviceFunc175>(this, gpu, TDN_DEVICE_ENTRY(pfnDeviceFunc175), &GpuMtReplay10::DeviceFunc175,
                                 [&](CmdDeviceFunc175* c) {
                                     // The command's letters do not match those of the arguments:
                                     // A stays A, OutputId goes to B, B goes to C, and the
                                     // argument C travels as the pointer-sized Q.
                                     c->P = reinterpret_cast<void*>(ResourceOnGpu(this, a->Resource, gpu));
                                     c->A = a->A;
                                     c->B = a->OutputId;
                                     c->C = a->B;
                                     c->Q = reinterpret_cast<void*>(static_cast<UINT_PTR>(a->C));
                                 });
}

// --- shader cache sessions ---------------------------------------------------------------------

void MgpuDevice10::CreateShaderCacheSessionOnGpu(UINT gpu, void* args) {
    auto* session = static_cast<ShaderCacheSession*>(args);
    if (!session || gpu >= 4) return;
    // Cleared before anything can fail, so a GPU that gets no session reads as null in the set and
    // destroy functions. The check above keeps the index inside the four-entry array.
    session->GpuBlocks[gpu] = nullptr;
    const GpuTarget10 size = GpuTarget(this, gpu, TDN_DEVICE_ENTRY(pfnCalcPrivateShaderCacheSessionSize));
    const GpuTarget10 create = GpuTarget(this, gpu, TDN_DEVICE_ENTRY(pfnCreateShaderCacheSession));
    // Both functions are needed before the worker is stalled: the size alone would give a block
    // that no session was created in.
    if (!size || !create) return;
    GpuMtStallChecked(this, gpu);
    const SIZE_T bytes = reinterpret_cast<PFND3DWDDM2_3DDI_CALCPRIVATESHADERCACHESESSIONSIZE>(size.Function)(size.Handle);
    void* block = AllocGpuObjectBlock(bytes);
    if (block) {
        std::memset(block, 0, bytes);
        // The vendor receives the layer's own session as the runtime-side handle, so its session
        // callbacks come back with an object that the layer can resolve.
        reinterpret_cast<PFND3DWDDM2_3DDI_CREATESHADERCACHESESSION>(create.Function)(
            create.Handle, D3DWDDM2_3DDI_HSHADERCACHESESSION{block}, D3DWDDM2_3DDI_HRTSHADERCACHESESSION{session});
    }
    GpuMtResumeChecked(this, gpu);
    // Stores null when no memory was available. No error is raised here, so the empty slot is the
    // only sign of it.
    session->GpuBlocks[gpu] = block;
}

void MgpuDevice10::DestroyShaderCacheSessionOnGpu(UINT gpu, void* args) {
    auto* session = static_cast<ShaderCacheSession*>(args);
    if (!session || gpu >= 4 || !session->GpuBlocks[gpu]) return;
    DestroyGpuObject(this, gpu, TDN_DEVICE_ENTRY(pfnDestroyShaderCacheSession), session->GpuBlocks[gpu]);
    // With the slot emptied, a second destroy for this GPU returns at the check above and does not
    // release the block twice.
    session->GpuBlocks[gpu] = nullptr;
}

void MgpuDevice10::SetShaderCacheSessionOnGpu(UINT gpu, void* args) {
    const auto* session = static_cast<const ShaderCacheSession*>(args);
    if (gpu >= 4) return;
    const GpuTarget10 t = GpuTarget(this, gpu, TDN_DEVICE_ENTRY(pfnSetShaderCacheSession));
    if (!t) return;
    GpuMtStallChecked(this, gpu);
    // A null session, or one that has no block on this GPU, is passed on as a null handle. The
    // vendor is still called, so a session set earlier does not silently stay in place.
    reinterpret_cast<PFND3DWDDM2_3DDI_SETSHADERCACHESESSION>(t.Function)(
        t.Handle, D3DWDDM2_3DDI_HSHADERCACHESESSION{session ? session->GpuBlocks[gpu] : nullptr});
    GpuMtResumeChecked(this, gpu);
}

}  // namespace tdn
