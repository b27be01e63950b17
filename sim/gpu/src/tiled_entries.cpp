/*
 * Answers the simulated driver's tiled-resource, shader-cache-session and DXGI residency calls by
 * writing each one into an Entry instead of doing real tile or memory work. A call first turns its
 * device handle into a Device, opens an Entry and then passes a gate: Begin, BeginDestroy,
 * DxgiStart or the same checks written inline. Handles of resources, views and shaders are
 * resolved to ids only behind that gate, because the lookup needs a device. Void calls report a
 * bad handle through Refuse, while HRESULT calls return a failure code. The only state kept here
 * is the set of session counters, and the session id itself lives in the caller's handle memory.
 */
#include "tiled_entries.h"

#include "device.h"

#include <atomic>
#include <cstring>

namespace simgpu::detail {
namespace {

Device* Dev(D3D10DDI_HDEVICE h) { return DeviceOf(h.pDrvPrivate); }

// Accepts a null device, using GPU 0 and device id 0, so callers can open the entry and add
// arguments before the device has been checked.
Entry Start(Device* dev, const char* name) { return Entry(dev ? dev->gpu : 0, name, {{"device", dev ? dev->id : 0}}); }

// The resource's id on this device under `name`; 0 for a null handle. False (refused) for a
// handle that is not one of the device's resources.
bool AddResource(Entry& e, Device* dev, const char* name, void* memory) {
    if (!memory) {
        e.Add(name, 0);
        return true;
    }
    std::shared_ptr<Resource> r = ResourceOf(dev, memory);
    if (!r) {
        // On refusal the named field is not added. The refusal is already reported here, so
        // callers only need to stop.
        Refuse(e, dev, E_INVALIDARG);
        return false;
    }
    e.Add(name, r->id);
    return true;
}

// A barrier side: a resource (type 0) or a view of the type's kind, by id.
bool AddBarrierObject(Entry& e, Device* dev, const char* name, UINT type, void* memory) {
    if (type == 0) return AddResource(e, dev, name, memory);
    Kind kind = Kind::Resource;
    switch (type) {
    case 1: kind = Kind::ShaderResourceView; break;
    case 2: kind = Kind::RenderTargetView; break;
    case 3: kind = Kind::DepthStencilView; break;
    case 12: kind = Kind::UnorderedAccessView; break;
    // The pointer is not examined for these types: even a non-null handle is recorded as 0 and the
    // barrier goes on.
    default: e.Add(name, 0); return true;  // the video views are not the simulated driver's
    }
    // The lookup is made with the kind chosen above. A null handle skips it and is recorded as 0,
    // so only a non-null handle that finds no object is refused.
    Object* o = memory ? ObjectOf(dev, memory, kind) : nullptr;
    if (memory && !o) {
        Refuse(e, dev, E_INVALIDARG);
        return false;
    }
    e.Add(name, o ? o->id : 0);
    return true;
}

// Last session id handed out in each GPU slot, shared by the devices on that GPU and atomic so
// that concurrent creations get different ids. Counting starts from zero and the increment comes
// first, so 0 is never the first id and can stand for "no session".
std::atomic<uint64_t> gSessionIds[kMaxGpus] = {};

// Reads back the id that CreateShaderCacheSession stored in the handle's memory, or 0 for a null
// block. The block must hold at least eight bytes; memcpy avoids assuming anything about its
// alignment.
uint64_t SessionIn(const void* block) {
    uint64_t id = 0;
    if (block) std::memcpy(&id, block, sizeof id);
    return id;
}

// Takes the device handle from the leading bytes of the argument structure, so it works only for
// structures whose first member is that handle.
Device* DxgiDev(const void* args) {
    DXGI_DDI_HDEVICE h = 0;
    if (args) std::memcpy(&h, args, sizeof h);
    return args ? DeviceOf(reinterpret_cast<void*>(h)) : nullptr;
}

// The common start of the DXGI entries: false with *hr set to stop.
bool DxgiStart(Entry& e, Device* dev, HRESULT* hr) {
    // The device check comes before the injected failure, so a bad device gives E_INVALIDARG even
    // when a failure is injected. On success *hr is left alone, which is why callers set it to
    // S_OK first.
    if (!dev) {
        *hr = e.Result(E_INVALIDARG);
        return false;
    }
    if (e.Injected()) {
        *hr = e.InjectedResult();
        return false;
    }
    return true;
}

// The offered or reclaimed resources' ids as the call's data (u64 each).
bool AddResourceList(Entry& e, Device* dev, const DXGI_DDI_HRESOURCE* list, UINT count) {
    // Ids are gathered locally first, so a bad handle anywhere in the list leaves neither the
    // count nor partial data in the entry.
    std::vector<uint8_t> ids;
    for (UINT i = 0; i < count; ++i) {
        // A null list fails as soon as count is above zero; with a count of zero the loop is
        // skipped and an empty list is recorded.
        std::shared_ptr<Resource> r = list ? ResourceOf(dev, reinterpret_cast<void*>(list[i])) : nullptr;
        if (!r) return false;
        const uint64_t id = r->id;
        // Appends the id in the host's byte order; three resources give 24 bytes.
        ids.insert(ids.end(), reinterpret_cast<const uint8_t*>(&id), reinterpret_cast<const uint8_t*>(&id) + sizeof id);
    }
    e.Add("count", count);
    e.AddData(ids.data(), ids.size());
    return true;
}

}  // namespace

void APIENTRY UpdateTileMappings(D3D10DDI_HDEVICE hDevice, D3D10DDI_HRESOURCE tiled, UINT regions,
                                 const D3DWDDM1_3DDI_TILED_RESOURCE_COORDINATE* coordinates,
                                 const D3DWDDM1_3DDI_TILE_REGION_SIZE* sizes, D3D10DDI_HRESOURCE pool, UINT ranges,
                                 const UINT* rangeFlags, const UINT* offsets, const UINT* counts, UINT flags) {
    Device* dev = Dev(hDevice);
    Entry e = Start(dev, "UpdateTileMappings");
    e.Add("regions", regions);
    e.Add("ranges", ranges);
    e.Add("flags", flags);
    // Only the presence of these three arrays is recorded as a field. The contents of rangeFlags
    // also go into the data below, but those of offsets and counts do not.
    e.Add("rangeFlags", rangeFlags ? 1 : 0);
    e.Add("offsets", offsets ? 1 : 0);
    e.Add("tileCounts", counts ? 1 : 0);
    // The data: the region coordinates, the sizes, then the range flags, as given.
    std::vector<uint8_t> bytes;
    // A null array adds no bytes and leaves no gap, so what follows moves up. With 2 regions, 3
    // ranges and null sizes, the data is two coordinates followed directly by 12 bytes of range
    // flags.
    auto append = [&](const void* p, size_t n) {
        if (p) bytes.insert(bytes.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    };
    append(coordinates, size_t(regions) * sizeof *coordinates);
    append(sizes, size_t(regions) * sizeof *sizes);
    append(rangeFlags, size_t(ranges) * sizeof *rangeFlags);
    e.AddData(bytes.data(), bytes.size());
    // The arguments are added before this gate, so they are in the entry even when the call stops
    // here.
    if (!Begin(e, dev)) return;
    if (!AddResource(e, dev, "resource", tiled.pDrvPrivate)) return;
    // The result can be ignored because nothing follows; a null pool is accepted and recorded as
    // 0.
    AddResource(e, dev, "pool", pool.pDrvPrivate);
}

void APIENTRY CopyTileMappings(D3D10DDI_HDEVICE hDevice, D3D10DDI_HRESOURCE dst,
                               const D3DWDDM1_3DDI_TILED_RESOURCE_COORDINATE* dstStart, D3D10DDI_HRESOURCE src,
                               const D3DWDDM1_3DDI_TILED_RESOURCE_COORDINATE* srcStart,
                               const D3DWDDM1_3DDI_TILE_REGION_SIZE* region, UINT flags) {
    Device* dev = Dev(hDevice);
    Entry e = Start(dev, "CopyTileMappings");
    e.Add("flags", flags);
    // Optional structures leave their field out when null, so a missing field differs from a
    // recorded 0. Only X and the tile count are taken from them.
    if (dstStart) e.Add("dstX", dstStart->X);
    if (srcStart) e.Add("srcX", srcStart->X);
    if (region) e.Add("tiles", region->NumTiles);
    if (!Begin(e, dev)) return;
    // Stopping here keeps a call with two bad handles to a single refusal.
    if (!AddResource(e, dev, "dst", dst.pDrvPrivate)) return;
    AddResource(e, dev, "src", src.pDrvPrivate);
}

void APIENTRY CopyTiles(D3D10DDI_HDEVICE hDevice, D3D10DDI_HRESOURCE tiled,
                        const D3DWDDM1_3DDI_TILED_RESOURCE_COORDINATE* start, const D3DWDDM1_3DDI_TILE_REGION_SIZE* region,
                        D3D10DDI_HRESOURCE buffer, UINT64 offset, UINT flags) {
    Device* dev = Dev(hDevice);
    Entry e = Start(dev, "CopyTiles");
    e.Add("flags", flags);
    e.Add("offset", offset);
    if (start) e.Add("x", start->X);
    if (region) e.Add("tiles", region->NumTiles);
    if (!Begin(e, dev)) return;
    if (!AddResource(e, dev, "resource", tiled.pDrvPrivate)) return;
    AddResource(e, dev, "buffer", buffer.pDrvPrivate);
}

void APIENTRY UpdateTiles(D3D10DDI_HDEVICE hDevice, D3D10DDI_HRESOURCE dst,
                          const D3DWDDM1_3DDI_TILED_RESOURCE_COORDINATE* start, const D3DWDDM1_3DDI_TILE_REGION_SIZE* region,
                          const VOID* data, UINT flags) {
    Device* dev = Dev(hDevice);
    Entry e = Start(dev, "UpdateTiles");
    e.Add("flags", flags);
    // Only whether source data was passed is recorded; the data itself is not read.
    e.Add("source", data ? 1 : 0);
    if (start) e.Add("x", start->X);
    if (region) e.Add("tiles", region->NumTiles);
    if (!Begin(e, dev)) return;
    AddResource(e, dev, "resource", dst.pDrvPrivate);
}

void APIENTRY TiledResourceBarrier(D3D10DDI_HDEVICE hDevice, D3D11DDI_HANDLETYPE beforeType, VOID* before,
                                   D3D11DDI_HANDLETYPE afterType, VOID* after) {
    Device* dev = Dev(hDevice);
    Entry e = Start(dev, "TiledResourceBarrier");
    e.Add("beforeType", UINT(beforeType));
    e.Add("afterType", UINT(afterType));
    if (!Begin(e, dev)) return;
    // Each side is looked up by its own type, so a barrier may pair a resource with a view.
    if (!AddBarrierObject(e, dev, "before", UINT(beforeType), before)) return;
    AddBarrierObject(e, dev, "after", UINT(afterType), after);
}

void APIENTRY GetMipPacking(D3D10DDI_HDEVICE hDevice, D3D10DDI_HRESOURCE tiled, UINT* mips, UINT* tiles) {
    Device* dev = Dev(hDevice);
    Entry e = Start(dev, "GetMipPacking");
    if (!Begin(e, dev)) return;
    if (!AddResource(e, dev, "resource", tiled.pDrvPrivate)) return;
    // The answers depend on the GPU index: GPU 0 gives 2 and 10, GPU 1 gives 3 and 11. Both
    // outputs are optional and stay untouched if the call stopped earlier.
    if (mips) *mips = dev->gpu + 2;
    if (tiles) *tiles = dev->gpu + 10;
}

void APIENTRY ResizeTilePool(D3D10DDI_HDEVICE hDevice, D3D10DDI_HRESOURCE pool, UINT64 size) {
    Device* dev = Dev(hDevice);
    Entry e = Start(dev, "ResizeTilePool");
    e.Add("size", size);
    if (!Begin(e, dev)) return;
    AddResource(e, dev, "pool", pool.pDrvPrivate);
}

void APIENTRY CheckDirectFlipSupport(D3D10DDI_HDEVICE hDevice, D3D10DDI_HRESOURCE a, D3D10DDI_HRESOURCE b, UINT flags,
                                     BOOL* supported) {
    Device* dev = Dev(hDevice);
    Entry e = Start(dev, "CheckDirectFlipSupport");
    e.Add("flags", flags);
    // Written before any check so that every early return leaves a defined answer. TRUE follows
    // only once both handles pass, and null handles do pass.
    if (supported) *supported = FALSE;
    if (!Begin(e, dev)) return;
    if (!AddResource(e, dev, "dst", a.pDrvPrivate) || !AddResource(e, dev, "src", b.pDrvPrivate)) return;
    if (supported) *supported = TRUE;
}

void APIENTRY DeviceFunc164(D3D10DDI_HDEVICE hDevice, D3D10DDI_HRESOURCE resource, UINT value) {
    Device* dev = Dev(hDevice);
    Entry e = Start(dev, "DeviceFunc164");
    e.Add("a1", value);
    if (!Begin(e, dev)) return;
    AddResource(e, dev, "resource", resource.pDrvPrivate);
}

HRESULT APIENTRY DeviceFunc166(D3D10DDI_HDEVICE hDevice, D3D10DDI_HSHADER shader, VOID*, VOID*) {
    Device* dev = Dev(hDevice);
    Entry e = Start(dev, "DeviceFunc166");
    if (!dev) return e.Result(E_INVALIDARG);
    if (e.Injected()) return e.InjectedResult();
    // Unlike AddResource, a null handle is an error here, since it leaves no object to record.
    Object* o = shader.pDrvPrivate ? ObjectOf(dev, shader.pDrvPrivate, Kind::Shader) : nullptr;
    if (!o) return e.Result(E_INVALIDARG);
    e.Add("object", o->id);
    return S_OK;
}

namespace {
// Shared body of the two keyed calls below, which differ only in the name given to the entry.
void ResourceKey(const char* name, D3D10DDI_HDEVICE hDevice, D3D10DDI_HRESOURCE resource, UINT64 key) {
    Device* dev = Dev(hDevice);
    Entry e = Start(dev, name);
    e.Add("key", key);
    if (!Begin(e, dev)) return;
    AddResource(e, dev, "resource", resource.pDrvPrivate);
}
}  // namespace

void APIENTRY DeviceFunc168(D3D10DDI_HDEVICE h, D3D10DDI_HRESOURCE r, UINT64 key) { ResourceKey("DeviceFunc168", h, r, key); }
void APIENTRY DeviceFunc169(D3D10DDI_HDEVICE h, D3D10DDI_HRESOURCE r, UINT64 key) { ResourceKey("DeviceFunc169", h, r, key); }

HRESULT APIENTRY DeviceFunc175(D3D10DDI_HDEVICE hDevice, D3D10DDI_HRESOURCE resource, UINT a, UINT output, UINT b,
                               UINT64 c) {
    Device* dev = Dev(hDevice);
    Entry e = Start(dev, "DeviceFunc175");
    e.Add("a", a);
    e.Add("output", output);
    e.Add("b", b);
    e.Add("c", c);
    if (!dev) return e.Result(E_INVALIDARG);
    if (e.Injected()) return e.InjectedResult();
    // AddResource has already refused the call on the entry, so the code is returned directly and
    // not through e.Result. A null resource is accepted.
    if (!AddResource(e, dev, "resource", resource.pDrvPrivate)) return E_INVALIDARG;
    return S_OK;
}

void APIENTRY CreateShaderCacheSession(D3D10DDI_HDEVICE hDevice, D3DWDDM2_3DDI_HSHADERCACHESESSION h,
                                       D3DWDDM2_3DDI_HRTSHADERCACHESESSION) {
    Device* dev = Dev(hDevice);
    Entry e = Start(dev, "CreateShaderCacheSession");
    if (!Begin(e, dev)) return;
    if (!h.pDrvPrivate) return Refuse(e, dev, E_INVALIDARG);
    // Ids are unique only within a GPU slot: the first session on GPU 0 and the first on GPU 1
    // both get 1.
    const uint64_t id = ++gSessionIds[dev->gpu % kMaxGpus];
    // This copy in the caller's memory is the only link between the handle and its id; the destroy
    // and set calls read it from there.
    std::memcpy(h.pDrvPrivate, &id, sizeof id);
    e.Add("session", id);
}

void APIENTRY DestroyShaderCacheSession(D3D10DDI_HDEVICE hDevice, D3DWDDM2_3DDI_HSHADERCACHESESSION h) {
    Device* dev = Dev(hDevice);
    Entry e = Start(dev, "DestroyShaderCacheSession");
    // The id is read but not cleared, and no counter goes back, so ids are not reused after a
    // destroy.
    e.Add("session", SessionIn(h.pDrvPrivate));
    BeginDestroy(e, dev);
}

void APIENTRY SetShaderCacheSession(D3D10DDI_HDEVICE hDevice, D3DWDDM2_3DDI_HSHADERCACHESESSION h) {
    Device* dev = Dev(hDevice);
    Entry e = Start(dev, "SetShaderCacheSession");
    e.Add("session", SessionIn(h.pDrvPrivate));
    Begin(e, dev);
}

namespace {
// Both offers: the priority (and the later form's flags), then the resources.
template <typename Arg>
HRESULT Offer(Arg* a, const char* name) {
    // Null arguments give a null device, which DxgiStart rejects, so the structure is dereferenced
    // only after that check.
    Device* dev = DxgiDev(a);
    Entry e = Start(dev, name);
    HRESULT hr = S_OK;
    if (!DxgiStart(e, dev, &hr)) return hr;
    e.Add("priority", a->Priority);
    // Decided at compile time by whether the argument type has a Flags member, so one body serves
    // both structures.
    if constexpr (requires { a->Flags; }) e.Add("flags", a->Flags);
    if (!AddResourceList(e, dev, a->pResources, a->Resources)) return e.Result(E_INVALIDARG);
    return S_OK;
}
}  // namespace

HRESULT APIENTRY OfferResources(DXGI_DDI_ARG_OFFERRESOURCES* a) { return Offer(a, "OfferResources"); }
HRESULT APIENTRY OfferResources1(DXGI_DDI_ARG_OFFERRESOURCES1* a) { return Offer(a, "OfferResources1"); }

HRESULT APIENTRY ReclaimResources(DXGI_DDI_ARG_RECLAIMRESOURCES* a) {
    Device* dev = DxgiDev(a);
    Entry e = Start(dev, "ReclaimResources");
    HRESULT hr = S_OK;
    if (!DxgiStart(e, dev, &hr)) return hr;
    if (!AddResourceList(e, dev, a->pResources, a->Resources)) return e.Result(E_INVALIDARG);
    // Runs only after the whole list has resolved, and reports every resource as still holding its
    // contents. The array is optional.
    for (UINT i = 0; a->pDiscarded && i < a->Resources; ++i) a->pDiscarded[i] = FALSE;
    return S_OK;
}

HRESULT APIENTRY CheckPresentDurationSupport(DXGI_DDI_ARG_CHECKPRESENTDURATIONSUPPORT* a) {
    Device* dev = DxgiDev(a);
    Entry e = Start(dev, "CheckPresentDurationSupport");
    HRESULT hr = S_OK;
    if (!DxgiStart(e, dev, &hr)) return hr;
    e.Add("target", a->VidPnTargetId);
    e.Add("duration", a->DesiredPresentDuration);
    // Brackets the requested duration by half and double: 5 gives 2, as the division drops the
    // remainder, and 10. A request of 0 gives 0 for both.
    a->ClosestSmallerPresentDuration = a->DesiredPresentDuration / 2;
    a->ClosestLargerPresentDuration = a->DesiredPresentDuration * 2;
    return S_OK;
}

HRESULT APIENTRY TrimResidencySet(DXGI_DDI_ARG_TRIMRESIDENCYSET* a) {
    Device* dev = DxgiDev(a);
    Entry e = Start(dev, "TrimResidencySet");
    HRESULT hr = S_OK;
    if (!DxgiStart(e, dev, &hr)) return hr;
    // The request is only recorded; nothing is trimmed, and the call succeeds for any byte count.
    e.Add("flags", a->TrimFlags);
    e.Add("bytes", a->NumBytesToTrim);
    return S_OK;
}

}  // namespace simgpu::detail
