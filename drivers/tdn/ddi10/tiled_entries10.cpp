/*
 * Turns the runtime's handles into the layer's objects, packs the arguments into a record and
 * passes it on. The tiled entries go to the device's policy, while the others call the device,
 * which is told the GPU where the entry itself chooses one. Records and the copies they point to
 * live only as long as the call, so whatever receives them must take what it needs before
 * returning. A shader cache session is the one object made here: it is stored in the handle memory
 * at creation, read from there when set, and freed and cleared on destruction.
 */
#include "ddi10/direct_ddi10.h"

#include "base/heap.h"
#include "core/entry_records.h"
#include "core/mgpu_objects.h"
#include "core/mgpu_policy.h"
#include "core/mgpu_resource.h"
#include "d3d10/gpu_dispatch10.h"
#include "d3d10/view_objects10.h"
#include "mt/gpu_queues.h"

#include <cstring>

namespace tdn {

namespace {

using Coordinate = D3DWDDM1_3DDI_TILED_RESOURCE_COORDINATE;
using RegionSize = D3DWDDM1_3DDI_TILE_REGION_SIZE;

// These masks cut the runtime's flags down before they are handed on; a range flag word of 0x9,
// for instance, goes on as 0x1.
constexpr UINT kRangeFlagBits = 0x7u;
constexpr UINT kCopyMappingFlags = 0x1u;
constexpr UINT kTileCopyFlags = 0x7u;

// Reads the object pointer out of handle memory. Null handle memory and an empty slot both give
// null, so callers need only one test.
template <typename T>
T* ObjectIn(const void* handleMemory) {
    return handleMemory ? *static_cast<T* const*>(handleMemory) : nullptr;
}
MgpuResource* ResourceIn(D3D10DDI_HRESOURCE h) { return ObjectIn<MgpuResource>(h.pDrvPrivate); }

MgpuDevice10* DeviceIn(D3D10DDI_HDEVICE h) { return MgpuDevice10::FromHandle(h); }

// A zero-filled heap copy of count entries; null for none. False when the count has no array
// behind it or the copy cannot be made, the error then reported.
template <typename T>
bool CopyCounted(MgpuDevice10* d, const T* from, UINT count, T** copy) {
    *copy = nullptr;
    // No entries is a success with a null copy, even when the array pointer is null; only a count
    // above zero needs an array.
    if (count == 0) return true;
    if (!from) {
        d->SetDdiError(E_INVALIDARG);
        return false;
    }
    *copy = static_cast<T*>(PrivateHeapAlloc(SIZE_T(count) * sizeof(T)));
    if (!*copy) {
        d->SetDdiError(E_OUTOFMEMORY);
        return false;
    }
    // The count is widened before it is multiplied, so in a 64-bit build 0x40000000 four-byte
    // entries come to 4 GB instead of wrapping to 0.
    std::memcpy(*copy, from, SIZE_T(count) * sizeof(T));
    return true;
}

// A record's own copy of one coordinate or size; zero when the runtime gave none.
template <typename T>
T CopyOne(const T* from) {
    // Because the result is a value, the entries can point their records at a local copy, and the
    // policy gets a valid pointer even where the runtime passed null.
    T copy = {};
    if (from) copy = *from;
    return copy;
}

// A barrier side as the policy takes it: a resource (kind 0) or a view of a kind the vendors
// know. A view of any other kind is no object: read as a resource, it would be misused.
void BarrierSide(D3D11DDI_HANDLETYPE type, VOID* handle, UINT* kind, void** object) {
    *kind = 0;
    *object = nullptr;
    void* held = ObjectIn<void>(handle);
    if (!held) return;
    // Kind 0 means a resource, so a nonzero type that filters to 0 has to be dropped; otherwise
    // the view would pass for a resource. Both outputs then keep the empty values set above.
    const UINT filtered = FilterHandleType(UINT(type));
    if (UINT(type) != 0 && filtered == 0) return;
    *kind = filtered;
    *object = held;
}

}  // namespace

void APIENTRY DirectDdi10::UpdateTileMappings(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE tiled, UINT regionCount,
                                              const Coordinate* coordinates, const RegionSize* sizes,
                                              D3D10DDI_HRESOURCE pool, UINT rangeCount, const UINT* rangeFlags,
                                              const UINT* poolOffsets, const UINT* rangeTileCounts, UINT flags) {
    MgpuDevice10* d = DeviceIn(device);
    TileMappingUpdateArgs args = {};
    // All three start null because the frees at the end run on every path, also when an earlier
    // copy failed and the later ones were never tried.
    Coordinate* coordinateCopy = nullptr;
    RegionSize* sizeCopy = nullptr;
    UINT* flagCopy = nullptr;
    // The chain stops at the first failed copy, so at most one error is reported. Missing range
    // flags are allowed and reach the policy as null, whereas missing coordinates or sizes with a
    // region count of 2 are refused.
    const bool copied = CopyCounted(d, coordinates, regionCount, &coordinateCopy) &&
                        CopyCounted(d, sizes, regionCount, &sizeCopy) &&
                        (!rangeFlags || CopyCounted(d, rangeFlags, rangeCount, &flagCopy));
    if (copied) {
        for (UINT i = 0; flagCopy && i < rangeCount; ++i) flagCopy[i] &= kRangeFlagBits;
        args.TiledResource = ResourceIn(tiled);
        args.RegionCount = regionCount;
        args.RegionCoordinates = coordinateCopy;
        args.RegionSizes = sizeCopy;
        args.TilePool = ResourceIn(pool);
        args.RangeCount = rangeCount;
        args.RangeFlags = flagCopy;
        // The pool offsets and tile counts are not copied: these are the runtime's own arrays,
        // passed on without a check against rangeCount.
        args.TilePoolStartOffsets = poolOffsets;
        args.RangeTileCounts = rangeTileCounts;
        args.Flags = flags & 1u;
        d->Policy->UpdateTileMappings(&args);
    }
    // Freed as soon as the policy is back, so it must not keep the pointers in args.
    PrivateHeapFree(coordinateCopy);
    PrivateHeapFree(sizeCopy);
    PrivateHeapFree(flagCopy);
}

void APIENTRY DirectDdi10::CopyTileMappings(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE destination,
                                            const Coordinate* destinationStart, D3D10DDI_HRESOURCE source,
                                            const Coordinate* sourceStart, const RegionSize* region, UINT flags) {
    // A null start becomes the zero coordinate and a null region a zero size; neither is treated
    // as an error.
    const Coordinate destinationCopy = CopyOne(destinationStart);
    const Coordinate sourceCopy = CopyOne(sourceStart);
    const RegionSize regionCopy = CopyOne(region);
    TileMappingCopyArgs args = {ResourceIn(destination), &destinationCopy, ResourceIn(source), &sourceCopy,
                                &regionCopy, flags & kCopyMappingFlags};
    DeviceIn(device)->Policy->CopyTileMappings(&args);
}

void APIENTRY DirectDdi10::CopyTiles(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE tiled, const Coordinate* start,
                                     const RegionSize* region, D3D10DDI_HRESOURCE buffer, UINT64 bufferOffset,
                                     UINT flags) {
    const Coordinate startCopy = CopyOne(start);
    const RegionSize regionCopy = CopyOne(region);
    TileCopyArgs args = {ResourceIn(tiled), &startCopy, &regionCopy, ResourceIn(buffer), bufferOffset,
                         flags & kTileCopyFlags};
    DeviceIn(device)->Policy->CopyTiles(&args);
}

void APIENTRY DirectDdi10::UpdateTiles(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE destination,
                                       const Coordinate* start, const RegionSize* region, const VOID* data,
                                       UINT flags) {
    const Coordinate startCopy = CopyOne(start);
    const RegionSize regionCopy = CopyOne(region);
    // Only the coordinate and size are copied. The data pointer is the runtime's own and its
    // length is not known here.
    TileUpdateArgs args = {ResourceIn(destination), &startCopy, &regionCopy, data, flags & kTileCopyFlags};
    DeviceIn(device)->Policy->UpdateTiles(&args);
}

void APIENTRY DirectDdi10::TiledResourceBarrier(D3D10DDI_HDEVICE device, D3D11DDI_HANDLETYPE beforeType, VOID* before,
                                                D3D11DDI_HANDLETYPE afterType, VOID* after) {
    // The two sides are worked out independently, and the barrier is passed on even if one or both
    // end up with no object.
    TiledBarrierArgs args = {};
    BarrierSide(beforeType, before, &args.BeforeKind, &args.Before);
    BarrierSide(afterType, after, &args.AfterKind, &args.After);
    DeviceIn(device)->Policy->TiledResourceBarrier(&args);
}

void APIENTRY DirectDdi10::GetMipPacking(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE tiled, UINT* packedMips,
                                         UINT* tilesForPackedMips) {
    // The policy is given the runtime's two output pointers directly; nothing is written to them
    // here.
    MipPackingArgs args = {ResourceIn(tiled), packedMips, tilesForPackedMips};
    DeviceIn(device)->Policy->GetMipPacking(&args);
}

void APIENTRY DirectDdi10::ResizeTilePool(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE pool, UINT64 newSize) {
    TilePoolResizeArgs args = {ResourceIn(pool), newSize};
    DeviceIn(device)->Policy->ResizeTilePool(&args);
}

void APIENTRY DirectDdi10::SetMarker(D3D10DDI_HDEVICE device) { DeviceIn(device)->SetMarker(); }

void APIENTRY DirectDdi10::SetMarkerMode(D3D10DDI_HDEVICE device, D3DWDDM1_3DDI_MARKER_TYPE type, UINT flags) {
    DeviceIn(device)->SetMarkerMode(UINT(type), flags);
}

BOOL APIENTRY DirectDdi10::FlushWDDM2_0(D3D10DDI_HDEVICE device, UINT contextType, UINT flushFlags) {
    // Only the low four bits of the context type and the low two of the flags count: a context
    // type of 0x12 is flushed as 2.
    return DeviceIn(device)->Flush(contextType & 0xFu, flushFlags & 3u) == 0 ? TRUE : FALSE;
}

void APIENTRY DirectDdi10::DeviceFunc164(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE resource, UINT value) {
    MgpuDevice10* d = DeviceIn(device);
    MgpuResource* r = ResourceIn(resource);
    if (!r) return;
    DeviceFunc164Args args = {r, value};
    // Without an adapter the count is 0 and no GPU is called. The loop is also bounded by
    // kMgpuDeviceMaxGpus, whatever count the adapter gives.
    const UINT gpus = d->Adapter ? d->Adapter->GpuCount : 0;
    for (UINT g = 0; g < gpus && g < kMgpuDeviceMaxGpus; ++g) {
        if (HasGpu(r->GpuMask, g)) d->DeviceFunc164OnGpu(g, &args);
    }
}

void APIENTRY DirectDdi10::DeviceFunc165(D3D10DDI_HDEVICE device, UINT64 a, UINT b, UINT64 c, UINT64 e, UINT64 f,
                                         UINT64 g) {
    MgpuDevice10* d = DeviceIn(device);
    const MgpuAdapter* adapter = d->Adapter;
    UINT gpu = adapter ? adapter->PrimaryGpu : 0;
    // The primary GPU gives way to GPU 0 while application migration is active, and for an
    // asymmetric pair in AFR mode. An asymmetric pair in another mode keeps the primary GPU.
    if (adapter && (adapter->AppMigrationActive || (adapter->AsymmetricPair && adapter->Mode == kModeAfr))) gpu = 0;
    DeviceFunc165Args args = {a, b, c, e, f, g};
    d->DeviceFunc165OnGpu(gpu, &args);
}

HRESULT APIENTRY DirectDdi10::DeviceFunc166(D3D10DDI_HDEVICE device, D3D10DDI_HSHADER shader, VOID* a, VOID* b) {
    MgpuDevice10* d = DeviceIn(device);
    auto* s = ObjectIn<MgpuShader>(shader.pDrvPrivate);
    // A creation mask of 0b110 picks GPU 1; a missing shader or an empty mask picks GPU 0.
    const UINT gpu = s && s->CreateMask ? LowestGpu(s->CreateMask) : 0;
    if (gpu >= kShadowGpus) return E_FAIL;
    // The GPU's device is ensured before its target is looked up, and the range check above comes
    // before either uses the index.
    EnsureGpuDevice(d, gpu);
    const GpuTarget10 t = GpuTarget(d, gpu, TDN_DEVICE_ENTRY(pfnDeviceFunc166));
    if (!t) return E_FAIL;
    const D3D10DDI_HSHADER handle = {reinterpret_cast<void*>(ShaderOnGpu(s, gpu))};
    // The vendor's function is called directly on this thread, so the GPU's queue has to run dry
    // first; otherwise the call could overtake commands queued before it.
    GpuMtWaitIdle(&d->GpuMt, gpu);
    return reinterpret_cast<PFND3DWDDM2_0DDI_DEVICEFUNC166>(t.Function)(t.Handle, handle, a, b);
}

void APIENTRY DirectDdi10::DeviceFunc167(D3D10DDI_HDEVICE device, UINT value) { DeviceIn(device)->DeviceFunc167(value); }

void APIENTRY DirectDdi10::DeviceFunc168(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE resource, UINT64 key) {
    DeviceIn(device)->AcquireResource(ResourceIn(resource), key);
}

void APIENTRY DirectDdi10::DeviceFunc169(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE resource, UINT64 key) {
    DeviceIn(device)->ReleaseResource(ResourceIn(resource), key);
}

void APIENTRY DirectDdi10::DeviceFunc174(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE resource, UINT a, UINT outputId,
                                         UINT b, UINT64 c) {
    DeviceIn(device)->DeviceFunc174(ResourceIn(resource), a, outputId, b, c);
}

HRESULT APIENTRY DirectDdi10::DeviceFunc175(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE resource, UINT a,
                                            UINT outputId, UINT b, UINT64 c) {
    MgpuDevice10* d = DeviceIn(device);
    // GPU 0 is the default. It stands when the output id is 0xFFFFFFFF, when there is no table, or
    // when the output has no entry or an empty one. A stored mask of 0b110 sends the call to GPU
    // 1.
    UINT mask = 1;
    if (outputId != 0xFFFFFFFFu && d->OutputGpuMasks) {
        const auto* stored = static_cast<const UINT*>(HashTableFind(d->OutputGpuMasks, &outputId));
        if (stored && *stored) mask = *stored;
    }
    DeviceFunc175Args args = {ResourceIn(resource), a, outputId, b, c};
    d->DeviceFunc175OnGpu(LowestGpu(mask), &args);
    // The runtime gets S_OK whatever happens in the GPU call.
    return S_OK;
}

void APIENTRY DirectDdi10::CreateShaderCacheSession(D3D10DDI_HDEVICE device, D3DWDDM2_3DDI_HSHADERCACHESESSION h,
                                                    D3DWDDM2_3DDI_HRTSHADERCACHESESSION rt) {
    auto* slot = static_cast<ShaderCacheSession**>(h.pDrvPrivate);
    if (!slot) return;
    *slot = nullptr;
    auto* session = static_cast<ShaderCacheSession*>(PrivateHeapAlloc(sizeof(ShaderCacheSession)));
    // Without memory the entry just returns; the null already in the handle memory is the only
    // sign of it.
    if (!session) return;
    // Cleared before creation starts, so if that stops partway the destroy function finds zeros in
    // whatever was not filled in.
    std::memset(session, 0, sizeof *session);
    session->Device = DeviceIn(device);
    const UINT64 runtimeValue = reinterpret_cast<UINT64>(rt.handle);
    // Only an answer of 1 counts as success. The handle memory is written just then, so it never
    // names a session that is about to be destroyed.
    if (CreateShaderCacheSession10(session, &runtimeValue) == 1) {
        *slot = session;
        return;
    }
    DestroyShaderCacheSession10(session);
}

void APIENTRY DirectDdi10::DestroyShaderCacheSession(D3D10DDI_HDEVICE, D3DWDDM2_3DDI_HSHADERCACHESESSION h) {
    auto* slot = static_cast<ShaderCacheSession**>(h.pDrvPrivate);
    if (!slot) return;
    // The slot is cleared after the session is destroyed, so a later read of this handle finds
    // null instead of a stale pointer.
    DestroyShaderCacheSession10(*slot);
    *slot = nullptr;
}

void APIENTRY DirectDdi10::SetShaderCacheSession(D3D10DDI_HDEVICE device, D3DWDDM2_3DDI_HSHADERCACHESESSION h) {
    MgpuDevice10* d = DeviceIn(device);
    // An empty handle gives a null session, which still goes to each GPU in the adapter's mask
    // rather than ending the call.
    ShaderCacheSession* session = ObjectIn<ShaderCacheSession>(h.pDrvPrivate);
    const UINT mask = d->Adapter ? d->Adapter->GpuMask : 0;
    const UINT gpus = d->Adapter ? d->Adapter->GpuCount : 0;
    for (UINT g = 0; g < gpus && g < kMgpuDeviceMaxGpus; ++g) {
        if (HasGpu(mask, g)) d->SetShaderCacheSessionOnGpu(g, session);
    }
}

}  // namespace tdn
