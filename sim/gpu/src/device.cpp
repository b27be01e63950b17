// The simulated GPU's Direct3D 10/11 device: objects, pipeline state, and the work on real
// bytes (clears, copies, updates, maps, draws, queries).
#include "simgpu/caps.h"
#include "device.h"

#include "ddi/d3d10umddi_wddm2.h"
#include "ddi/dxgiddi.h"
#include "simgpu/queries.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <iterator>

namespace simgpu::detail {

// ---------------------------------------------------------------------------------------
// Lookups
// ---------------------------------------------------------------------------------------
Device* DeviceOf(void* memory) {
    // Finds the device behind a runtime handle. Both the header in the driver memory and the
    // device it points to must carry the magic. DestroyDevice clears both, so a later call on the
    // same memory gets null here and is refused by Begin.
    if (!memory) return nullptr;
    auto* h = static_cast<DeviceHeader*>(memory);
    if (h->magic != kDeviceMagic || !h->device || h->device->magic != kDeviceMagic) return nullptr;
    return h->device;
}

// The table is searched by address before the header is read, so only memory that AddObject
// recorded is looked into. Header and table must then agree on kind and object, which means a
// render-target view passed as a shader-resource view gives null. The lock ends with the call: the
// raw pointer returned is good only until the object is removed.
Object* ObjectOf(Device* dev, void* memory, Kind kind) {
    if (!dev || !memory) return nullptr;
    std::lock_guard<std::mutex> g(dev->objectsLock);
    auto it = dev->objects.find(memory);
    if (it == dev->objects.end()) return nullptr;
    auto* h = static_cast<ObjectHeader*>(memory);
    if (h->magic != kObjectMagic || h->kind != kind || h->object != it->second.get()) return nullptr;
    return it->second.get();
}

// Returns a shared reference, so work queued with it keeps the resource alive even if
// DestroyResource runs before the work does.
std::shared_ptr<Resource> ResourceOf(Device* dev, void* memory) {
    Object* o = ObjectOf(dev, memory, Kind::Resource);
    return o ? o->resource : nullptr;
}

// As ResourceOf, for views. The kind has to match the one the view was created with, and an object
// without a view gives null.
std::shared_ptr<View> ViewOf(Device* dev, void* memory, Kind kind) {
    Object* o = ObjectOf(dev, memory, kind);
    return o ? o->view : nullptr;
}

// The gate at the start of an entry: on false the entry has to return without doing its work.
// Without a device the error can only go into the log entry; an injected failure is also reported
// through the device.
bool Begin(Entry& e, Device* dev) {
    if (!dev) {
        e.Result(E_INVALIDARG);
        return false;
    }
    if (e.Injected()) {
        dev->Error(e.InjectedResult());
        return false;
    }
    return true;
}

// Differs from Begin in that an injected failure is reported but the destruction still goes ahead.
// The runtime takes the object's memory back after a destroy call, so the tables must not go on
// pointing to it.
bool BeginDestroy(Entry& e, Device* dev) {
    if (!dev) {
        e.Result(E_INVALIDARG);
        return false;
    }
    if (e.Injected()) dev->Error(e.InjectedResult());
    return true;
}

// Records the failure in the log entry and hands it to the device. Most entries return void, so
// the device's error is how the failure gets out. Returning void itself lets callers write it as
// their return statement.
void Refuse(Entry& e, Device* dev, HRESULT hr) {
    e.Result(hr);
    if (dev) dev->Error(hr);
}

// Creates the object for a piece of driver memory, which must have room for an ObjectHeader. An
// object still recorded at that address is replaced. Table and header are written under one lock,
// so ObjectOf sees both or neither. The resource, view or query is filled in by the caller
// afterwards, so creation entries call this once their checks have passed.
Object* AddObject(Device* dev, void* memory, Kind kind) {
    auto obj = std::make_unique<Object>();
    obj->kind = kind;
    obj->id = NextObjectId();
    Object* raw = obj.get();
    std::lock_guard<std::mutex> g(dev->objectsLock);
    dev->objects[memory] = std::move(obj);
    auto* h = static_cast<ObjectHeader*>(memory);
    h->magic = kObjectMagic;
    h->kind = kind;
    h->object = raw;
    return raw;
}

// Clears the header and destroys the Object, so raw pointers from ObjectOf are dangling afterwards
// and callers log ids first. The resource, view or query inside lives on while a slot or queued
// work holds a reference. The memory must be that of a live object, as no check is made here.
void RemoveObject(Device* dev, void* memory) {
    auto* h = static_cast<ObjectHeader*>(memory);
    std::lock_guard<std::mutex> g(dev->objectsLock);
    h->magic = 0;
    h->object = nullptr;
    dev->objects.erase(memory);
}

// A resource without storage has no subresources, so each index check against this count refuses
// it.
UINT SubresourceCount(const Resource& r) { return r.storage ? UINT(r.storage->subs.size()) : 0; }

namespace {
// Work each GPU's devices submitted that its timeline has not run yet.
std::array<std::atomic<unsigned>, kMaxGpus> gPendingWork{};
// Where the last of that work ended on its timeline.
std::array<std::atomic<uint64_t>, kMaxGpus> gWorkEnded{};
}  // namespace

// Hands work to the GPU's executor and keeps its busy count. The count rises before the executor
// sees the work, so GpuBusy cannot report idle in between. It falls after the end time is stored,
// so a reader that sees zero also sees that time. The closure keeps pointers to the static
// counters and not to the device. The work itself must likewise hold shared references or copies,
// since it may run after the caller has returned.
void Submit(Device* dev, const char* what, std::function<void()> work) {
    std::atomic<unsigned>* pending = &gPendingWork[dev->gpu % kMaxGpus];
    std::atomic<uint64_t>* ended = &gWorkEnded[dev->gpu % kMaxGpus];
    pending->fetch_add(1, std::memory_order_acq_rel);
    ExecutorOf(dev->gpu)->Submit(what, [pending, ended, work = std::move(work)] {
        work();
        ended->store(CurrentOperationEnd(), std::memory_order_release);
        pending->fetch_sub(1, std::memory_order_acq_rel);
    });
}

// Answers for the whole GPU: work from another device on the same GPU counts as well.
bool GpuBusy(unsigned gpu) { return gPendingWork[gpu % kMaxGpus].load(std::memory_order_acquire) != 0; }

namespace {

// ---------------------------------------------------------------------------------------
// Resources
// ---------------------------------------------------------------------------------------
constexpr uint64_t kMaxResourceBytes = uint64_t(1) << 30;

// Takes a resource out of each buffer slot it is bound to, since one buffer may sit in several.
// Without this the slot's reference would keep a destroyed buffer alive and later draws would go
// on using it. Views are left alone: a bound view holds its own reference to its resource.
void Unbind(Device* dev, const Resource* r) {
    for (auto& vb : dev->vertexBuffers) {
        if (vb.get() == r) vb.reset();
    }
    if (dev->indexBuffer.get() == r) dev->indexBuffer.reset();
    for (auto& cb : dev->psConstants) {
        if (cb.get() == r) cb.reset();
    }
    for (auto& cb : dev->vsConstants) {
        if (cb.get() == r) cb.reset();
    }
}

// The same for a view, which may be bound as a render target or as a pixel shader resource.
void Unbind(Device* dev, const View* v) {
    for (auto& t : dev->targets) {
        if (t.get() == v) t.reset();
    }
    for (auto& s : dev->psViews) {
        if (s.get() == v) s.reset();
    }
}

// Lays out the subresources of a new resource; false when the description is unusable.
bool BuildStorage(Resource& r, const D3D10DDI_MIPINFO* mips, HRESULT* why) {
    *why = E_INVALIDARG;
    // Buffers are measured in bytes, so their format does not matter. A texel of a texture
    // includes all its samples: 4 bytes with 4 samples make 16. A format of unknown size gives 0
    // and is refused as invalid.
    UINT texel = r.dimension == D3D10DDIRESOURCE_BUFFER || r.dimension == D3D11DDIRESOURCE_BUFFEREX
                     ? 1
                     : FormatSize(r.format) * r.samples;
    if (texel == 0) return false;
    uint64_t total = 0;
    auto storage = std::make_shared<Storage>();
    storage->subs.resize(size_t(r.mips) * r.slices);
    for (UINT slice = 0; slice < r.slices; ++slice) {
        for (UINT mip = 0; mip < r.mips; ++mip) {
            // All mips of one slice come before the next slice. With 3 mips, mip 1 of slice 2 is
            // subresource 1 + 2 * 3 = 7. The same formula is used wherever a view is turned into a
            // subresource.
            Subresource& s = storage->subs[mip + size_t(slice) * r.mips];
            // A zero extent counts as 1, so neither the pitches nor the byte count can become
            // zero.
            s.width = std::max(1u, mips[mip].TexelWidth);
            s.height = std::max(1u, mips[mip].TexelHeight);
            s.depth = std::max(1u, mips[mip].TexelDepth);
            s.samples = r.samples;
            // The sizes are worked out in 64 bits and checked before they are narrowed to UINT.
            // The total runs over all subresources: a single 16384 x 16384 texture with 4-byte
            // texels is exactly 1 GiB and passes, while a second mip takes it over the limit and
            // gives E_OUTOFMEMORY.
            uint64_t row = uint64_t(s.width) * texel;
            uint64_t slicePitch = row * s.height;
            uint64_t bytes = slicePitch * s.depth;
            total += bytes;
            if (row > 0xFFFFFFFFu || slicePitch > 0xFFFFFFFFu || total > kMaxResourceBytes) {
                *why = E_OUTOFMEMORY;
                return false;
            }
            s.rowPitch = UINT(row);
            s.slicePitch = UINT(slicePitch);
        }
    }
    // Memory is taken only after every subresource has passed, so a refused description costs
    // nothing. New resources start as zeros. The storage is attached last and stays empty on
    // failure.
    for (Subresource& s : storage->subs) s.bytes.assign(size_t(s.slicePitch) * s.depth, 0);
    r.storage = std::move(storage);
    return true;
}

// Expects one entry per subresource, in the order BuildStorage lays them out. An entry without
// memory leaves its subresource at zero.
void CopyInitialData(Resource& r, const D3D10_DDIARG_SUBRESOURCE_UP* init) {
    for (size_t i = 0; i < r.storage->subs.size(); ++i) {
        Subresource& s = r.storage->subs[i];
        const auto* src = static_cast<const uint8_t*>(init[i].pSysMem);
        if (!src) continue;
        // A pitch shorter than a row is taken to mean packed rows. With rows of 400 bytes, a pitch
        // of 512 is used as given and a pitch of 0 becomes 400. The slice pitch is treated the
        // same way.
        UINT pitch = init[i].SysMemPitch >= s.rowPitch ? init[i].SysMemPitch : s.rowPitch;
        UINT slicePitch = init[i].SysMemSlicePitch >= pitch * s.height ? init[i].SysMemSlicePitch : pitch * s.height;
        for (UINT z = 0; z < s.depth; ++z) {
            for (UINT y = 0; y < s.height; ++y) {
                // Source and destination step by their own pitches and only the row itself is
                // copied, so padding in the caller's memory does not get into the resource.
                std::memcpy(s.bytes.data() + size_t(z) * s.slicePitch + size_t(y) * s.rowPitch,
                            src + size_t(z) * slicePitch + size_t(y) * pitch, s.rowPitch);
            }
        }
    }
}

// Makes a resource findable by GPU and id, which is how OpenResource reaches one created on
// another device. The registry holds a weak reference, so being listed does not keep a resource
// alive.
void Register(const std::shared_ptr<Resource>& r) {
    Registry& reg = Reg();
    std::lock_guard<std::mutex> g(reg.lock);
    reg.resources[{r->gpu, r->id}] = r;
}

void Unregister(const Resource& r) {
    Registry& reg = Reg();
    std::lock_guard<std::mutex> g(reg.lock);
    reg.resources.erase({r.gpu, r.id});
}

// Gives null both for an unknown id and for a resource whose last owner has gone.
std::shared_ptr<Resource> FindRegistered(unsigned gpu, uint64_t id) {
    Registry& reg = Reg();
    std::lock_guard<std::mutex> g(reg.lock);
    auto it = reg.resources.find({gpu, id});
    return it == reg.resources.end() ? nullptr : it->second.lock();
}

// The code the driver describes a format by in its allocation data (the Direct3D 9 format of
// the same layout; 0 for a format without one).
UINT DescribedFormat(DXGI_FORMAT f) {
    // The codes 21, 22 and 32 are the ones TexelFormat9 turns back into the same DXGI formats, so
    // the two tables have to stay in step.
    switch (f) {
        case DXGI_FORMAT_R32G32B32A32_FLOAT: return 116;
        case DXGI_FORMAT_R16G16B16A16_UNORM: return 36;
        case DXGI_FORMAT_R8G8B8A8_UNORM: return 32;
        case DXGI_FORMAT_R32_FLOAT: return 114;
        case DXGI_FORMAT_B8G8R8A8_UNORM: return 21;
        case DXGI_FORMAT_B8G8R8X8_UNORM: return 22;
        default: return 0;
    }
}

// Copies byte by byte, so the offset needs no alignment. The buffer has to be large enough
// already; nothing grows it.
void Put32(std::vector<uint8_t>& b, size_t o, uint32_t v) { std::memcpy(b.data() + o, &v, sizeof v); }
void Put64(std::vector<uint8_t>& b, size_t o, uint64_t v) { std::memcpy(b.data() + o, &v, sizeof v); }

}  // namespace

// Frees one allocation of a resource through the runtime's callback.
HRESULT FreeAllocation(Device* dev, HANDLE resource, const D3DKMT_HANDLE* allocation) {
    // The resource handle is the runtime's own, not the driver's. One handle goes in each call,
    // which lets the callers choose the order of the frees and see the result of each one. The
    // device must have its callback table.
    D3DDDICB_DEALLOCATE d{};
    d.hResource = resource;
    d.NumAllocations = 1;
    d.HandleList = allocation;
    return dev->kt->pfnDeallocateCb(dev->rtDevice.handle, &d);
}

std::vector<uint8_t> AllocationData(const Resource& r) {
    namespace v = vendor_data;
    // Builds the private data as a fixed head, one record per subresource and a closing sub-block.
    // The resource needs its storage and its id before this is called, as both are written into
    // the block. The vector starts as zeros, so words not written below stay zero.
    const UINT subs = SubresourceCount(r);
    const bool buffer = r.dimension == D3D10DDIRESOURCE_BUFFER || r.dimension == D3D11DDIRESOURCE_BUFFEREX;
    const size_t subBlock = v::kRecords + size_t(subs) * v::kRecordBytes;
    std::vector<uint8_t> b(subBlock + v::kSubBlockBytes, 0);
    Put32(b, v::kSize, UINT(b.size()));
    Put32(b, v::kTag, kAllocationTag);
    Put32(b, v::kGpu, r.gpu);
    Put64(b, v::kResource, r.id);
    Put32(b, v::kSubresources, subs);
    // Word 144 bit 22: the allocation may be shared; word 200 bit 0: every subresource lives in
    // this one allocation, bit 5: a buffer.
    Put32(b, v::kFlags2, (r.misc & D3D10_DDI_RESOURCE_MISC_SHARED) ? 1u << 22 : 0u);
    Put32(b, v::kOpenFlags, 1u | (buffer ? 1u << 5 : 0u));
    Put32(b, v::kSubBlock, UINT(subBlock));
    // The description: {flags, buffer width, sample count, array size, mip levels}.
    Put32(b, v::kDescription + 4, buffer ? r.width : 0);
    Put32(b, v::kDescription + 8, r.samples);
    Put32(b, v::kDescription + 12, r.slices);
    Put32(b, v::kDescription + 16, r.mips);
    for (UINT i = 0; i < subs; ++i) {
        const Subresource& s = r.storage->subs[i];
        const size_t o = v::kRecords + size_t(i) * v::kRecordBytes;
        // The primary flag, the kind and the format are the same in every record of a resource;
        // the extents are what differs from mip to mip.
        Put32(b, o + 0, r.primary ? 1u : 0u);
        Put32(b, o + 8, buffer ? 1u : (r.dimension == D3D10DDIRESOURCE_TEXTURE3D ? 3u : 2u));
        Put32(b, o + 12, DescribedFormat(r.format));
        Put32(b, o + 16, s.width);
        Put32(b, o + 20, s.height);
        Put32(b, o + 24, s.depth);
    }
    // The sub-block the kernel driver is told of: the resource, its bytes, the GPU.
    uint64_t bytes = 0;
    for (const Subresource& s : r.storage->subs) bytes += s.bytes.size();
    Put64(b, subBlock + 8, r.id);
    Put64(b, subBlock + 16, bytes);
    Put32(b, subBlock + 32, r.gpu);
    // The checksum over every word with its own word zero.
    uint32_t sum = 0;
    // This has to come after all other writes, because a word changed later would no longer match
    // the sum. The checksum's own word is still zero at this point. Mixing in the word's index
    // makes the order matter: the words 1, 2 give (0 ^ 1) + (1 ^ 2) = 4, while 2, 1 give (0 ^ 2) +
    // (1 ^ 1) = 2.
    for (size_t w = 0; w < b.size() / 4; ++w) {
        uint32_t word;
        std::memcpy(&word, b.data() + 4 * w, sizeof word);
        sum += uint32_t(w) ^ word;
    }
    Put32(b, v::kChecksum, sum);
    return b;
}

std::shared_ptr<Resource> FindResource(unsigned gpu, uint64_t id) { return FindRegistered(gpu, id); }

// Both the 10 and the 11 record: the 10 record is the leading part of the 11 one.
template <typename Arg>
void CreateResourceImpl(D3D10DDI_HDEVICE hDevice, const Arg* a, D3D10DDI_HRESOURCE h, D3D10DDI_HRTRESOURCE rt) {
    // Creation goes from checks to storage, id, private data and the runtime's allocation, and
    // enters the object and registry tables last. A refusal on the way therefore leaves nothing in
    // the tables, and the half-made resource goes with its last reference.
    Device* dev = DeviceOf(hDevice.pDrvPrivate);
    Entry e(dev ? dev->gpu : 0, "CreateResource", {{"device", dev ? dev->id : 0}});
    if (!Begin(e, dev)) return;
    // At least one mip is required because the first entry of the mip list is read below. The
    // upper limits bound the number of subresources that BuildStorage creates.
    if (!a || !h.pDrvPrivate || !a->pMipInfoList || a->MipLevels == 0 || a->ArraySize == 0 ||
        a->MipLevels > 32 || a->ArraySize > 2048 || a->ResourceDimension < D3D10DDIRESOURCE_BUFFER ||
        a->ResourceDimension > D3D11DDIRESOURCE_BUFFEREX) {
        return Refuse(e, dev, E_INVALIDARG);
    }
    auto r = std::make_shared<Resource>();
    r->device = dev;
    r->gpu = dev->gpu;
    r->dimension = UINT(a->ResourceDimension);
    r->usage = a->Usage;
    r->bind = a->BindFlags;
    r->mapFlags = a->MapFlags;
    r->misc = a->MiscFlags;
    r->format = a->Format;
    r->width = a->pMipInfoList[0].TexelWidth;
    r->height = a->pMipInfoList[0].TexelHeight;
    r->depth = a->pMipInfoList[0].TexelDepth;
    r->mips = a->MipLevels;
    r->slices = a->ArraySize;
    // Textures of 2 and 4 samples are taken (2D, one mip level); buffers ignore the count.
    const bool buffer = r->dimension == D3D10DDIRESOURCE_BUFFER || r->dimension == D3D11DDIRESOURCE_BUFFEREX;
    // A count of 0 or 1 leaves the sample count at its default. Three or eight samples, a second
    // mip, a dimension other than 2D or a format that cannot be written are refused.
    if (!buffer && a->SampleDesc.Count > 1) {
        if ((a->SampleDesc.Count != 2 && a->SampleDesc.Count != 4) || r->dimension != D3D10DDIRESOURCE_TEXTURE2D ||
            a->MipLevels != 1 || !CanWrite(a->Format)) {
            return Refuse(e, dev, E_INVALIDARG);
        }
        r->samples = a->SampleDesc.Count;
    }
    r->primary = a->pPrimaryDesc != nullptr;
    r->rt = rt;
    // The 10 record has no stride member, so the test must be made at compile time for both
    // instantiations to build. The device's version is checked as well before the member is used.
    if constexpr (std::is_same_v<Arg, D3D11DDIARG_CREATERESOURCE>) {
        if (dev->IsEleven()) r->byteStride = a->ByteStride;
    }
    e.Add("width", r->width);
    e.Add("height", r->height);
    e.Add("format", UINT(r->format));
    e.Add("bind", r->bind);
    e.Add("usage", r->usage);
    e.Add("mips", r->mips);
    e.Add("slices", r->slices);
    if (r->samples > 1) e.Add("samples", r->samples);
    HRESULT why = S_OK;
    if (!BuildStorage(*r, a->pMipInfoList, &why)) return Refuse(e, dev, why);
    // The copy is made at once and not submitted: no queued work can know the new resource yet,
    // and the caller's memory is read during the call.
    if (a->pInitialDataUP) CopyInitialData(*r, a->pInitialDataUP);
    // The id is drawn after the storage succeeded and before AllocationData, which writes it into
    // the block that OpenResource later reads.
    r->id = NextResourceId(dev->gpu);
    e.Add("resource", r->id);

    r->privateData = AllocationData(*r);
    // A device without this callback still gets a working resource, as the bytes live in its
    // storage. It stays marked as not allocated, so DestroyResource has nothing to free.
    if (dev->kt && dev->kt->pfnAllocateCb) {
        D3DDDI_ALLOCATIONINFO info{};
        info.pPrivateDriverData = r->privateData.data();
        info.PrivateDriverDataSize = UINT(r->privateData.size());
        info.VidPnSourceId = a->pPrimaryDesc ? a->pPrimaryDesc->VidPnSourceId : 0;
        // The allocation is described by the resource's own copy of the private data, which the
        // info points into, so that vector must not be resized before the callback returns.
        info.Flags.Primary = r->primary ? 1 : 0;
        // The resource-level block: the driver's own words, with room for a layer's trailer.
        std::vector<uint8_t> resourceData(128, 0);
        std::memcpy(resourceData.data(), &kAllocationTag, sizeof kAllocationTag);
        D3DDDICB_ALLOCATE alloc{};
        alloc.pPrivateDriverData = resourceData.data();
        alloc.PrivateDriverDataSize = UINT(resourceData.size());
        alloc.hResource = rt.handle;
        alloc.NumAllocations = 1;
        alloc.pAllocationInfo = &info;
        HRESULT hr = dev->kt->pfnAllocateCb(dev->rtDevice.handle, &alloc);
        if (FAILED(hr)) return Refuse(e, dev, hr);
        r->allocation = info.hAllocation;
        r->allocated = true;
        e.Add("allocation", r->allocation);
        if (TwoAllocationsPerResource()) {
            // A second allocation of the same resource, in a call of its own.
            r->secondPrivateData = r->privateData;
            // The allocate record is used again with the new info. The kernel resource handle is
            // set back to zero because the first call may have filled it in.
            D3DDDI_ALLOCATIONINFO second{};
            second.pPrivateDriverData = r->secondPrivateData.data();
            second.PrivateDriverDataSize = UINT(r->secondPrivateData.size());
            alloc.pAllocationInfo = &second;
            alloc.hKMResource = 0;
            hr = dev->kt->pfnAllocateCb(dev->rtDevice.handle, &alloc);
            // Either both allocations exist or neither does: when the second fails, the first is
            // freed before the error is reported, and the mark is taken back.
            if (FAILED(hr)) {
                FreeAllocation(dev, r->rt.handle, &r->allocation);
                r->allocated = false;
                return Refuse(e, dev, hr);
            }
            r->secondAllocation = second.hAllocation;
            e.Add("secondAllocation", r->secondAllocation);
        }
    }
    // From here on the handle resolves, and once Register has run other devices can open the
    // resource by its id.
    Object* o = AddObject(dev, h.pDrvPrivate, Kind::Resource);
    o->resource = r;
    Register(r);
}
// The template's body is in this source file, so a record type used from another one links only if
// it is instantiated here. The same holds for the view templates below.
template void CreateResourceImpl<D3D10DDIARG_CREATERESOURCE>(D3D10DDI_HDEVICE, const D3D10DDIARG_CREATERESOURCE*,
                                                             D3D10DDI_HRESOURCE, D3D10DDI_HRTRESOURCE);
template void CreateResourceImpl<D3D11DDIARG_CREATERESOURCE>(D3D10DDI_HDEVICE, const D3D11DDIARG_CREATERESOURCE*,
                                                             D3D10DDI_HRESOURCE, D3D10DDI_HRTRESOURCE);

void APIENTRY OpenResource(D3D10DDI_HDEVICE hDevice, const D3D10DDIARG_OPENRESOURCE* a, D3D10DDI_HRESOURCE h,
                           D3D10DDI_HRTRESOURCE rt) {
    // Opens a shared resource from the private data its creator wrote. The data names the owning
    // GPU and the resource id, and the registry turns these into the live resource. If the
    // creator's resource is gone, the open is refused.
    Device* dev = DeviceOf(hDevice.pDrvPrivate);
    Entry e(dev ? dev->gpu : 0, "OpenResource", {{"device", dev ? dev->id : 0}});
    if (!Begin(e, dev)) return;
    if (!a || !h.pDrvPrivate || a->NumAllocations == 0 || !a->pOpenAllocationInfo) return Refuse(e, dev, E_INVALIDARG);
    const D3D10DDI_OPENALLOCATIONINFO& info = a->pOpenAllocationInfo[0];
    // The driver's data, at the start or behind a 64-byte layer header (present bit at +60).
    constexpr UINT kLayerHeader = 64, kWords = vendor_data::kResource + 8;
    const auto* data = static_cast<const BYTE*>(info.pPrivateDriverData);
    if (!data || info.PrivateDriverDataSize < kWords) return Refuse(e, dev, E_INVALIDARG);
    // Reads one word relative to a base. It copies the bytes, so the data need not be aligned. The
    // caller has to know that base + offset lies inside the data.
    auto word = [&](UINT base, UINT offset) {
        uint32_t v;
        std::memcpy(&v, data + base + offset, sizeof v);
        return v;
    };
    UINT base = 0;
    // The shifted position is tried only if the tag is not at the start, the data is long enough
    // for the header and the words behind it, and the present bit is set. Otherwise the base stays
    // 0.
    if (word(0, vendor_data::kTag) != kAllocationTag && info.PrivateDriverDataSize >= kLayerHeader + kWords &&
        (word(0, 60) & 1u)) {
        base = kLayerHeader;
    }
    uint64_t id = 0;
    std::memcpy(&id, data + base + vendor_data::kResource, sizeof id);
    e.Add("src", id);
    const unsigned owner = word(base, vendor_data::kGpu);
    e.Add("srcGpu", owner);
    // The tag is tested again at the base finally chosen, which also refuses data that had it in
    // neither place. The GPU number comes from the data, so it is bounded before it is used.
    if (word(base, vendor_data::kTag) != kAllocationTag || owner >= kMaxGpus) return Refuse(e, dev, E_INVALIDARG);
    // Another GPU's resource is opened through the kernel's shared allocation: its bytes.
    std::shared_ptr<Resource> source = FindRegistered(owner, id);
    if (!source) return Refuse(e, dev, E_INVALIDARG);
    // Copies the record but shares its storage pointer, so both resources read and write the same
    // bytes, and those bytes outlive whichever of the two is destroyed first. The fields set next
    // give the copy its own device, GPU and id.
    auto r = std::make_shared<Resource>(*source);
    r->device = dev;
    r->gpu = dev->gpu;
    r->opened = true;
    // The allocation belongs to the creator. With opened set and allocated cleared,
    // DestroyResource drops this resource without freeing it.
    r->allocated = false;
    r->driverMemory = false;
    r->rt = rt;
    r->allocation = info.hAllocation;
    r->id = NextResourceId(dev->gpu);
    e.Add("resource", r->id);
    Object* o = AddObject(dev, h.pDrvPrivate, Kind::Resource);
    o->resource = r;
    Register(r);
}

// Takes the resource out of the slots, the runtime's allocations, the registry and the object
// table, in that order. Work already queued has its own reference, so the bytes stay until it has
// run.
void APIENTRY DestroyResource(D3D10DDI_HDEVICE hDevice, D3D10DDI_HRESOURCE h) {
    Device* dev = DeviceOf(hDevice.pDrvPrivate);
    Entry e(dev ? dev->gpu : 0, "DestroyResource", {{"device", dev ? dev->id : 0}});
    if (!BeginDestroy(e, dev)) return;
    std::shared_ptr<Resource> r = ResourceOf(dev, h.pDrvPrivate);
    if (!r) return Refuse(e, dev, E_INVALIDARG);
    e.Add("resource", r->id);
    Unbind(dev, r.get());
    if (!r->opened && r->allocated && dev->kt && dev->kt->pfnDeallocateCb) {
        // The second allocation goes first, the one the resource was made with last.
        HRESULT hr = r->secondAllocation ? FreeAllocation(dev, r->rt.handle, &r->secondAllocation) : S_OK;
        // The first allocation is freed even if freeing the second failed, and the earliest
        // failure is the one reported. An error does not stop the function, so the object leaves
        // the tables either way.
        const HRESULT first = FreeAllocation(dev, r->rt.handle, &r->allocation);
        if (SUCCEEDED(hr)) hr = first;
        if (FAILED(hr)) Refuse(e, dev, hr);
    }
    Unregister(*r);
    RemoveObject(dev, h.pDrvPrivate);
}

// ---------------------------------------------------------------------------------------
// Views
// ---------------------------------------------------------------------------------------
namespace {

// Checks a view's place in its resource and fills the view; false when it lies outside.
bool PlaceView(View& v, const Resource& r, DXGI_FORMAT format, UINT mip, UINT firstSlice, UINT slices) {
    // An unknown format means the view takes the resource's own, and a slice count of zero counts
    // as one.
    v.format = format == DXGI_FORMAT_UNKNOWN ? r.format : format;
    v.mip = mip;
    v.firstSlice = firstSlice;
    v.slices = std::max(1u, slices);
    // Mips, slices and texel sizes do not apply to a buffer, so it is accepted before they are
    // compared.
    if (r.dimension == D3D10DDIRESOURCE_BUFFER || r.dimension == D3D11DDIRESOURCE_BUFFEREX) return true;
    // Only the first slice is tested. The slice count is kept as given and may reach past the last
    // slice, so code that walks the slices has to stop at the resource's end, as
    // ClearRenderTargetView does.
    if (mip >= r.mips || firstSlice >= r.slices) return false;
    // A view may read the texels as another format of the same size, for example B8G8R8A8 over
    // R8G8B8A8, but not as one with a different texel size.
    return FormatSize(v.format) == FormatSize(r.format);
}

// Where a view of the form lies: a texture's mip and array slices, a buffer's element range,
// or a dimension the form has no place for.
enum class Place { Texture, Buffer, None };

template <typename Arg>
Place PlaceOf(const Arg& d, UINT& mip, UINT& first, UINT& count) {
    // Every form begins its 1-D, 2-D and cube records with the mip, then the first array slice;
    // shader-resource views give their slice count after their mip count.
    constexpr bool resourceView = requires { d.Tex1D.MostDetailedMip; };
    // The requires tests choose the members at compile time, because the record types differ in
    // which dimensions and field names they have. Outputs that a form does not give keep the
    // values the caller put in.
    switch (d.ResourceDimension) {
        case D3D10DDIRESOURCE_TEXTURE1D:
        case D3D10DDIRESOURCE_TEXTURE2D:
            if constexpr (resourceView) {
                mip = d.Tex1D.MostDetailedMip, first = d.Tex1D.FirstArraySlice, count = d.Tex1D.ArraySize;
            } else {
                mip = d.Tex1D.MipSlice, first = d.Tex1D.FirstArraySlice, count = d.Tex1D.ArraySize;
            }
            return Place::Texture;
        case D3D10DDIRESOURCE_TEXTURECUBE:
            // A shader-resource view of a cube gives just its mip here, so first and count stay at
            // the caller's 0 and 1. Other forms need a cube record of their own; those without one
            // cannot describe a cube and are refused.
            if constexpr (resourceView) {
                mip = d.Tex1D.MostDetailedMip;
                return Place::Texture;
            } else if constexpr (requires { d.TexCube; }) {
                mip = d.TexCube.MipSlice, first = d.TexCube.FirstArraySlice, count = d.TexCube.ArraySize;
                return Place::Texture;
            } else {
                return Place::None;
            }
        case D3D10DDIRESOURCE_TEXTURE3D:
            // A form without a 3-D record has no way to place such a view. Where there is one,
            // only the mip is taken, and the view keeps slice 0.
            if constexpr (requires { d.Tex3D; }) {
                if constexpr (resourceView) {
                    mip = d.Tex3D.MostDetailedMip;
                } else {
                    mip = d.Tex3D.MipSlice;
                }
                return Place::Texture;
            } else {
                return Place::None;
            }
        default:
            // Takes in both buffer dimensions and also any value not named above. A form that has
            // no buffer record gives None for all of them.
            if constexpr (requires { d.Buffer; }) {
                return Place::Buffer;
            } else {
                return Place::None;
            }
    }
}

constexpr const char* kViewWordNames[] = {"w0", "w1", "w2", "w3", "w4", "w5"};

}  // namespace

// Creates a view of a->hDrvResource in the driver memory given. Besides its place it logs the
// form's "dimension", its flags word where the form has one, and the words of its dimension's
// record as "w0", "w1", ... (as many as the form holds).
template <typename Arg>
void CreateViewImpl(D3D10DDI_HDEVICE hDevice, const Arg* a, void* memory, Kind kind, const char* name) {
    Device* dev = DeviceOf(hDevice.pDrvPrivate);
    Entry e(dev ? dev->gpu : 0, name, {{"device", dev ? dev->id : 0}});
    // The raw words are logged before Begin and before any check, so the log shows what was passed
    // even when the call is refused.
    if (a) {
        e.Add("dimension", UINT(a->ResourceDimension));
        if constexpr (requires { a->Flags; }) e.Add("flags", a->Flags);
        // The dimension records share one union, so the offset of Tex1D is where the record begins
        // whichever dimension is in use.
        constexpr size_t offset = offsetof(Arg, Tex1D);
        // The form's own size limits the words read, so the copy stays inside the structure. A
        // form with 12 bytes from there on gives 3 words, and a larger one stops at the six names.
        constexpr size_t words = std::min<size_t>((sizeof(Arg) - offset) / 4, std::size(kViewWordNames));
        const auto* bytes = reinterpret_cast<const uint8_t*>(a) + offset;
        for (size_t i = 0; i < words; ++i) {
            UINT w;
            std::memcpy(&w, bytes + 4 * i, sizeof w);
            e.Add(kViewWordNames[i], w);
        }
    }
    if (!Begin(e, dev)) return;
    if (!a || !memory) return Refuse(e, dev, E_INVALIDARG);
    std::shared_ptr<Resource> r = ResourceOf(dev, a->hDrvResource.pDrvPrivate);
    if (!r) return Refuse(e, dev, E_INVALIDARG);
    auto v = std::make_shared<View>();
    v->kind = kind;
    v->resource = r;
    // Start values for the forms that leave some of these out: the top mip and one slice from the
    // first.
    UINT mip = 0, first = 0, count = 1;
    switch (PlaceOf(*a, mip, first, count)) {
        case Place::Buffer:
            // Forms without a buffer record do not get here at run time, but the member access
            // would not compile for them without this test.
            if constexpr (requires { a->Buffer; }) {
                v->firstElement = a->Buffer.FirstElement;
                v->elements = a->Buffer.NumElements;
            }
            break;
        case Place::None:
            return Refuse(e, dev, E_INVALIDARG);
        case Place::Texture:
            break;
    }
    // The view is complete and checked before AddObject is called, so a refused view leaves the
    // driver memory unregistered.
    if (!PlaceView(*v, *r, a->Format, mip, first, count)) return Refuse(e, dev, E_INVALIDARG);
    Object* o = AddObject(dev, memory, kind);
    v->id = o->id;
    o->view = v;
    e.Add("view", v->id);
    e.Add("resource", r->id);
    // The first subresource the view covers: mip 2 of slice 3 in a resource with 4 mips is 2 + 3 *
    // 4 = 14.
    e.Add("subresource", v->mip + v->firstSlice * r->mips);
    e.Add("mip", v->mip);
    e.Add("slices", v->slices);
    e.Add("format", UINT(v->format));
}
template void CreateViewImpl(D3D10DDI_HDEVICE, const D3D10DDIARG_CREATERENDERTARGETVIEW*, void*, Kind, const char*);
template void CreateViewImpl(D3D10DDI_HDEVICE, const D3DWDDM2_0DDIARG_CREATERENDERTARGETVIEW*, void*, Kind,
                             const char*);
template void CreateViewImpl(D3D10DDI_HDEVICE, const D3D10DDIARG_CREATESHADERRESOURCEVIEW*, void*, Kind, const char*);
template void CreateViewImpl(D3D10DDI_HDEVICE, const D3D10_1DDIARG_CREATESHADERRESOURCEVIEW*, void*, Kind,
                             const char*);
template void CreateViewImpl(D3D10DDI_HDEVICE, const D3D11DDIARG_CREATESHADERRESOURCEVIEW*, void*, Kind, const char*);
template void CreateViewImpl(D3D10DDI_HDEVICE, const D3DWDDM2_0DDIARG_CREATESHADERRESOURCEVIEW*, void*, Kind,
                             const char*);
template void CreateViewImpl(D3D10DDI_HDEVICE, const D3D10DDIARG_CREATEDEPTHSTENCILVIEW*, void*, Kind, const char*);
template void CreateViewImpl(D3D10DDI_HDEVICE, const D3D11DDIARG_CREATEDEPTHSTENCILVIEW*, void*, Kind, const char*);
template void CreateViewImpl(D3D10DDI_HDEVICE, const D3D11DDIARG_CREATEUNORDEREDACCESSVIEW*, void*, Kind,
                             const char*);
template void CreateViewImpl(D3D10DDI_HDEVICE, const D3DWDDM2_0DDIARG_CREATEUNORDEREDACCESSVIEW*, void*, Kind,
                             const char*);

void APIENTRY CreateRenderTargetView(D3D10DDI_HDEVICE hDevice, const D3D10DDIARG_CREATERENDERTARGETVIEW* a,
                                     D3D10DDI_HRENDERTARGETVIEW h, D3D10DDI_HRTRENDERTARGETVIEW) {
    CreateViewImpl(hDevice, a, h.pDrvPrivate, Kind::RenderTargetView, "CreateRenderTargetView");
}

template <typename Arg>
void CreateShaderResourceViewImpl(D3D10DDI_HDEVICE hDevice, const Arg* a, D3D10DDI_HSHADERRESOURCEVIEW h) {
    CreateViewImpl(hDevice, a, h.pDrvPrivate, Kind::ShaderResourceView, "CreateShaderResourceView");
}
template void CreateShaderResourceViewImpl<D3D10DDIARG_CREATESHADERRESOURCEVIEW>(
    D3D10DDI_HDEVICE, const D3D10DDIARG_CREATESHADERRESOURCEVIEW*, D3D10DDI_HSHADERRESOURCEVIEW);
template void CreateShaderResourceViewImpl<D3D10_1DDIARG_CREATESHADERRESOURCEVIEW>(
    D3D10DDI_HDEVICE, const D3D10_1DDIARG_CREATESHADERRESOURCEVIEW*, D3D10DDI_HSHADERRESOURCEVIEW);
template void CreateShaderResourceViewImpl<D3D11DDIARG_CREATESHADERRESOURCEVIEW>(
    D3D10DDI_HDEVICE, const D3D11DDIARG_CREATESHADERRESOURCEVIEW*, D3D10DDI_HSHADERRESOURCEVIEW);

// The view leaves the bound slots before its object goes, so later draws no longer use it. Queued
// draws keep the view, and through it the resource, until they have run.
void DestroyViewImpl(D3D10DDI_HDEVICE hDevice, void* memory, Kind kind, const char* name) {
    Device* dev = DeviceOf(hDevice.pDrvPrivate);
    Entry e(dev ? dev->gpu : 0, name, {{"device", dev ? dev->id : 0}});
    if (!BeginDestroy(e, dev)) return;
    Object* o = ObjectOf(dev, memory, kind);
    if (!o) return Refuse(e, dev, E_INVALIDARG);
    e.Add("view", o->id);
    if (o->view) Unbind(dev, o->view.get());
    RemoveObject(dev, memory);
}

// Objects the driver keeps no contents for (layouts, states, samplers, shaders, other views).
void CreatePlain(D3D10DDI_HDEVICE hDevice, void* memory, Kind kind, const char* name, UINT tokens, void* resource,
                 const void* data, size_t size) {
    // Records an object of which only the identity matters, so that later calls can check its
    // handle. When a resource is given it must resolve before the object is added.
    Device* dev = DeviceOf(hDevice.pDrvPrivate);
    Entry e(dev ? dev->gpu : 0, name, {{"device", dev ? dev->id : 0}});
    e.AddData(data, size);
    if (!Begin(e, dev)) return;
    if (!memory) return Refuse(e, dev, E_INVALIDARG);
    std::shared_ptr<Resource> r;
    if (resource) {
        r = ResourceOf(dev, resource);
        if (!r) return Refuse(e, dev, E_INVALIDARG);
    }
    Object* o = AddObject(dev, memory, kind);
    if (r) {
        // This view does no more than tie the object to its resource and keep that alive. Its mip,
        // slices and format stay at their defaults, as no description is read here.
        o->view = std::make_shared<View>();
        o->view->kind = kind;
        o->view->resource = r;
        o->view->id = o->id;
        e.Add("resource", r->id);
    }
    // The count is stored for every kind but logged only for shaders.
    o->tokens = tokens;
    e.Add("object", o->id);
    if (kind == Kind::Shader) e.Add("tokens", tokens);
}

// There are no slots to clear, unlike in DestroyViewImpl: SetShaderImpl and IaSetInputLayout check
// their objects but do not bind them.
void DestroyPlain(D3D10DDI_HDEVICE hDevice, void* memory, Kind kind, const char* name) {
    Device* dev = DeviceOf(hDevice.pDrvPrivate);
    Entry e(dev ? dev->gpu : 0, name, {{"device", dev ? dev->id : 0}});
    if (!BeginDestroy(e, dev)) return;
    Object* o = ObjectOf(dev, memory, kind);
    if (!o) return Refuse(e, dev, E_INVALIDARG);
    e.Add("object", o->id);
    RemoveObject(dev, memory);
}

// ---------------------------------------------------------------------------------------
// Pipeline state
// ---------------------------------------------------------------------------------------
void SetConstantBuffersImpl(D3D10DDI_HDEVICE hDevice, const char* name, int stage, UINT start, UINT count,
                            const D3D10DDI_HRESOURCE* buffers, UINT form, bool ranges) {
    Device* dev = DeviceOf(hDevice.pDrvPrivate);
    Entry e(dev ? dev->gpu : 0, name,
            {{"device", dev ? dev->id : 0}, {"start", start}, {"count", count}, {"form", form}, {"ranges", ranges}});
    if (buffers) e.AddData(buffers, sizeof(*buffers) * std::min<UINT>(count, kCbSlots));
    if (!Begin(e, dev)) return;
    // The sum is formed in 64 bits. In 32 bits a start of 0xFFFFFFFF with a count of 2 would wrap
    // to 1 and pass. A count of zero needs no array.
    if (uint64_t(start) + count > kCbSlots || (count && !buffers)) return Refuse(e, dev, E_INVALIDARG);
    // Stage 0 is the pixel shader and stage 1 the vertex shader. For another stage the pointer is
    // null: the handles are still checked and logged, but nothing is bound.
    std::array<std::shared_ptr<Resource>, kCbSlots>* slots =
        stage == 0 ? &dev->psConstants : stage == 1 ? &dev->vsConstants : nullptr;
    for (UINT i = 0; i < count; ++i) {
        std::shared_ptr<Resource> r;
        // A null handle empties its slot. Slots are written one by one, so if the second of three
        // handles is refused, the first slot has already changed and the other two keep what they
        // had.
        if (buffers[i].pDrvPrivate) {
            r = ResourceOf(dev, buffers[i].pDrvPrivate);
            if (!r) return Refuse(e, dev, E_INVALIDARG);
        }
        if (i == 0) e.Add("resource", r ? r->id : 0);
        if (slots) (*slots)[start + i] = r;
    }
}

void SetShaderResourcesImpl(D3D10DDI_HDEVICE hDevice, const char* name, int stage, UINT start, UINT count,
                            const D3D10DDI_HSHADERRESOURCEVIEW* views) {
    Device* dev = DeviceOf(hDevice.pDrvPrivate);
    Entry e(dev ? dev->gpu : 0, name, {{"device", dev ? dev->id : 0}, {"start", start}, {"count", count}});
    if (views) e.AddData(views, sizeof(*views) * std::min<UINT>(count, kSlots));
    if (!Begin(e, dev)) return;
    if (uint64_t(start) + count > kSlots || (count && !views)) return Refuse(e, dev, E_INVALIDARG);
    // Follows the pattern of the constant buffers: a null handle empties the slot and an unknown
    // one ends the call. Only views for stage 0 are kept, since Snapshot takes the texture from
    // the pixel shader's slots.
    for (UINT i = 0; i < count; ++i) {
        std::shared_ptr<View> v;
        if (views[i].pDrvPrivate) {
            v = ViewOf(dev, views[i].pDrvPrivate, Kind::ShaderResourceView);
            if (!v) return Refuse(e, dev, E_INVALIDARG);
        }
        if (i == 0) e.Add("view", v ? v->id : 0);
        if (stage == 0) dev->psViews[start + i] = v;
    }
}

// Checks and logs the shader without storing it. Snapshot passes no shader to the rasteriser, so
// changing the shader does not change what a draw does. A null handle is valid and is logged as
// object 0.
void SetShaderImpl(D3D10DDI_HDEVICE hDevice, const char* name, D3D10DDI_HSHADER h) {
    Device* dev = DeviceOf(hDevice.pDrvPrivate);
    Entry e(dev ? dev->gpu : 0, name, {{"device", dev ? dev->id : 0}});
    if (!Begin(e, dev)) return;
    if (h.pDrvPrivate) {
        Object* o = ObjectOf(dev, h.pDrvPrivate, Kind::Shader);
        if (!o) return Refuse(e, dev, E_INVALIDARG);
        e.Add("object", o->id);
    } else {
        e.Add("object", 0);
    }
}

// Like the shaders, the layout is checked but not kept: a DrawState has a stride and an offset,
// and no element description is put into it.
void APIENTRY IaSetInputLayout(D3D10DDI_HDEVICE hDevice, D3D10DDI_HELEMENTLAYOUT h) {
    Device* dev = DeviceOf(hDevice.pDrvPrivate);
    Entry e(dev ? dev->gpu : 0, "IaSetInputLayout", {{"device", dev ? dev->id : 0}});
    if (!Begin(e, dev)) return;
    if (h.pDrvPrivate && !ObjectOf(dev, h.pDrvPrivate, Kind::ElementLayout)) return Refuse(e, dev, E_INVALIDARG);
}

void APIENTRY IaSetVertexBuffers(D3D10DDI_HDEVICE hDevice, UINT start, UINT count, const D3D10DDI_HRESOURCE* buffers,
                                 const UINT* strides, const UINT* offsets) {
    Device* dev = DeviceOf(hDevice.pDrvPrivate);
    Entry e(dev ? dev->gpu : 0, "IaSetVertexBuffers",
            {{"device", dev ? dev->id : 0}, {"start", start}, {"count", count}});
    if (!Begin(e, dev)) return;
    if (uint64_t(start) + count > kBufferSlots || (count && (!buffers || !strides || !offsets))) {
        return Refuse(e, dev, E_INVALIDARG);
    }
    for (UINT i = 0; i < count; ++i) {
        std::shared_ptr<Resource> r;
        if (buffers[i].pDrvPrivate) {
            r = ResourceOf(dev, buffers[i].pDrvPrivate);
            if (!r) return Refuse(e, dev, E_INVALIDARG);
        }
        if (i == 0) {
            e.Add("resource", r ? r->id : 0);
            e.Add("stride", strides[0]);
            e.Add("offset", offsets[0]);
        }
        // Buffer, stride and offset of a slot change together, also when the buffer is null.
        // Several slots can be set, but Snapshot draws from slot 0.
        dev->vertexBuffers[start + i] = r;
        dev->strides[start + i] = strides[i];
        dev->offsets[start + i] = offsets[i];
    }
}

// The format and offset are stored as given; nothing is checked against the buffer here. A null
// handle removes the buffer but still sets the other two.
void APIENTRY IaSetIndexBuffer(D3D10DDI_HDEVICE hDevice, D3D10DDI_HRESOURCE h, DXGI_FORMAT format, UINT offset) {
    Device* dev = DeviceOf(hDevice.pDrvPrivate);
    Entry e(dev ? dev->gpu : 0, "IaSetIndexBuffer",
            {{"device", dev ? dev->id : 0}, {"format", UINT(format)}, {"offset", offset}});
    if (!Begin(e, dev)) return;
    std::shared_ptr<Resource> r;
    if (h.pDrvPrivate) {
        r = ResourceOf(dev, h.pDrvPrivate);
        if (!r) return Refuse(e, dev, E_INVALIDARG);
    }
    e.Add("resource", r ? r->id : 0);
    dev->indexBuffer = r;
    dev->indexFormat = format;
    dev->indexOffset = offset;
}

void APIENTRY IaSetTopology(D3D10DDI_HDEVICE hDevice, D3D10_DDI_PRIMITIVE_TOPOLOGY topology) {
    Device* dev = DeviceOf(hDevice.pDrvPrivate);
    Entry e(dev ? dev->gpu : 0, "IaSetTopology", {{"device", dev ? dev->id : 0}, {"type", UINT(topology)}});
    if (!Begin(e, dev)) return;
    dev->topology = topology;
}

// Resolves all the views into a local array and then replaces the whole set in one assignment, so
// a refused call leaves the old targets bound. The clear count matters only for the range check,
// because slots without a new view end up empty anyway.
void SetRenderTargetsImpl(Device* dev, Entry& e, const D3D10DDI_HRENDERTARGETVIEW* views, UINT count,
                          UINT clear) {
    if (uint64_t(count) + clear > kTargets || (count && !views)) return Refuse(e, dev, E_INVALIDARG);
    std::array<std::shared_ptr<View>, kTargets> next;
    for (UINT i = 0; i < count; ++i) {
        // A null entry leaves a gap, which is allowed: slot 0 may be empty while slot 1 has a
        // target, and RunDraw still draws.
        if (!views[i].pDrvPrivate) continue;
        next[i] = ViewOf(dev, views[i].pDrvPrivate, Kind::RenderTargetView);
        if (!next[i]) return Refuse(e, dev, E_INVALIDARG);
    }
    e.Add("view", next[0] ? next[0]->id : 0);
    // Slots from count on are cleared (the runtime's "number to unbind" adds to them).
    dev->targets = next;
}

// The depth-stencil view is accepted but neither checked nor bound.
void APIENTRY SetRenderTargets10(D3D10DDI_HDEVICE hDevice, const D3D10DDI_HRENDERTARGETVIEW* views, UINT count,
                                 UINT clear, D3D10DDI_HDEPTHSTENCILVIEW) {
    Device* dev = DeviceOf(hDevice.pDrvPrivate);
    Entry e(dev ? dev->gpu : 0, "SetRenderTargets",
            {{"device", dev ? dev->id : 0}, {"count", count}, {"form", 10}, {"clear", clear}});
    if (views) e.AddData(views, sizeof(*views) * std::min<UINT>(count, 64));
    if (!Begin(e, dev)) return;
    SetRenderTargetsImpl(dev, e, views, count, clear);
}

void APIENTRY SetRenderTargets11(D3D10DDI_HDEVICE hDevice, const D3D10DDI_HRENDERTARGETVIEW* views, UINT count,
                                 UINT clear, D3D10DDI_HDEPTHSTENCILVIEW, const D3D11DDI_HUNORDEREDACCESSVIEW*,
                                 const UINT*, UINT uavIndex, UINT uavCount, UINT uavFirst, UINT uavsUpdated) {
    // The unordered-access arguments are only logged. Binding the targets is left to the same
    // function as for the 10 form, so both follow the same rules.
    Device* dev = DeviceOf(hDevice.pDrvPrivate);
    Entry e(dev ? dev->gpu : 0, "SetRenderTargets",
            {{"device", dev ? dev->id : 0}, {"count", count}, {"form", 11}, {"clear", clear}, {"uavIndex", uavIndex},
             {"uavCount", uavCount}, {"uavFirst", uavFirst}, {"uavsUpdated", uavsUpdated}});
    if (views) e.AddData(views, sizeof(*views) * std::min<UINT>(count, 64));
    if (!Begin(e, dev)) return;
    SetRenderTargetsImpl(dev, e, views, count, clear);
}

void APIENTRY SetViewports(D3D10DDI_HDEVICE hDevice, UINT count, UINT clear, const D3D10_DDI_VIEWPORT* viewports) {
    Device* dev = DeviceOf(hDevice.pDrvPrivate);
    Entry e(dev ? dev->gpu : 0, "SetViewports", {{"device", dev ? dev->id : 0}, {"count", count}});
    if (viewports) e.AddData(viewports, sizeof(D3D10_DDI_VIEWPORT) * std::min<UINT>(count, kViewports));
    if (!Begin(e, dev)) return;
    if (uint64_t(count) + clear > kViewports || (count && !viewports)) return Refuse(e, dev, E_INVALIDARG);
    for (UINT i = 0; i < count; ++i) dev->viewports[i] = viewports[i];
    // A count of 0 means that no viewport is set, and Snapshot tells the rasteriser so. Entries
    // past the count keep old values in the array but are not used.
    dev->viewportCount = count;
    if (count) {
        e.Add("width", UINT(viewports[0].Width));
        e.Add("height", UINT(viewports[0].Height));
    }
}

// ---------------------------------------------------------------------------------------
// Work on bytes
// ---------------------------------------------------------------------------------------
void APIENTRY ClearRenderTargetView(D3D10DDI_HDEVICE hDevice, D3D10DDI_HRENDERTARGETVIEW h, FLOAT colour[4]) {
    Device* dev = DeviceOf(hDevice.pDrvPrivate);
    Entry e(dev ? dev->gpu : 0, "ClearRenderTargetView", {{"device", dev ? dev->id : 0}});
    if (!Begin(e, dev)) return;
    std::shared_ptr<View> v = ViewOf(dev, h.pDrvPrivate, Kind::RenderTargetView);
    if (!v || !colour) return Refuse(e, dev, E_INVALIDARG);
    e.Add("view", v->id);
    e.Add("resource", v->resource->id);
    Float4 c{{colour[0], colour[1], colour[2], colour[3]}};
    // The closure holds the view and a copy of the colour, because the caller's array is good only
    // during the call and the view may be destroyed before the work runs.
    Submit(dev, "ClearRenderTargetView", [v, c] {
        Resource& r = *v->resource;
        UINT size = FormatSize(v->format);
        bool buffer = r.dimension == D3D10DDIRESOURCE_BUFFER || r.dimension == D3D11DDIRESOURCE_BUFFEREX;
        // This test is part of the queued work, so clearing a buffer or an unwritable format is
        // not refused; it has no effect on the bytes.
        if (!CanWrite(v->format) || size == 0 || buffer) return;
        std::vector<uint8_t> texel(size);
        // The colour is converted once and the encoded texel is then repeated over each
        // subresource.
        WriteTexel(v->format, c, texel.data());
        // Stops at the last slice of the resource, as the view's count may go beyond it. A view
        // from slice 4 with 8 slices of a 6-slice texture clears slices 4 and 5.
        for (UINT s = 0; s < v->slices && v->firstSlice + s < r.slices; ++s) {
            Subresource& sub = r.storage->subs[v->mip + (v->firstSlice + s) * r.mips];
            // Steps by the size of one sample, so all samples are filled: with 4 bytes and 4
            // samples each texel takes 4 copies. The rows have no padding that would have to be
            // skipped.
            for (size_t i = 0; i + size <= sub.bytes.size(); i += size) std::memcpy(&sub.bytes[i], texel.data(), size);
        }
    });
}

namespace {

// A box of texels in one subresource, clipped to it: false when nothing is left.
struct Box {
    UINT x0, y0, z0, x1, y1, z1;  // half-open
};

// Cuts a box to the subresource, with no box meaning all of it. Callers take false as nothing to
// copy and not as an error. After false the output may be partly filled and must not be used.
bool ClipBox(const Subresource& s, const D3D10_DDI_BOX* box, Box* out) {
    if (!box) {
        *out = {0, 0, 0, s.width, s.height, s.depth};
        return true;
    }
    auto clip = [](INT lo, INT hi, UINT limit, UINT* a, UINT* b) {
        // The upper bound is compared in 64 bits, because a negative INT compared with a UINT
        // would turn into a huge value. On a width of 8, the range -5 to 10 becomes 0 to 8, while
        // 8 to 12 is empty and gives false.
        INT l = std::max(lo, 0);
        INT h = std::min<int64_t>(hi, limit) < 0 ? 0 : INT(std::min<int64_t>(hi, limit));
        if (l >= h) return false;
        *a = UINT(l);
        *b = UINT(h);
        return true;
    };
    return clip(box->left, box->right, s.width, &out->x0, &out->x1) &&
           clip(box->top, box->bottom, s.height, &out->y0, &out->y1) &&
           clip(box->front, box->back, s.depth, &out->z0, &out->z1);
}

// Bytes of one texel with all its samples.
UINT TexelSize(const Resource& r) {
    // For a buffer the unit is one byte, so x positions and widths in a copy are byte counts. For
    // textures one step in x passes over all samples of a texel.
    return r.dimension == D3D10DDIRESOURCE_BUFFER || r.dimension == D3D11DDIRESOURCE_BUFFEREX
               ? 1
               : FormatSize(r.format) * r.samples;
}

// Memory that another GPU also reaches: an opened resource, or one made from another GPU's
// shared creation.
bool ReachesAnotherGpu(const Resource& r) { return r.opened || r.driverMemory; }

}  // namespace

void CopyImpl(D3D10DDI_HDEVICE hDevice, const char* name, D3D10DDI_HRESOURCE hDst, D3D10DDI_HRESOURCE hSrc) {
    Device* dev = DeviceOf(hDevice.pDrvPrivate);
    Entry e(dev ? dev->gpu : 0, name, {{"device", dev ? dev->id : 0}});
    if (!Begin(e, dev)) return;
    std::shared_ptr<Resource> dst = ResourceOf(dev, hDst.pDrvPrivate), src = ResourceOf(dev, hSrc.pDrvPrivate);
    if (!dst || !src) return Refuse(e, dev, E_INVALIDARG);
    e.Add("dst", dst->id);
    e.Add("src", src->id);
    // A whole copy moves raw bytes without conversion. It therefore compares the texel size, the
    // sample count and the bytes of each subresource, and leaves the formats themselves free to
    // differ.
    bool same = TexelSize(*dst) == TexelSize(*src) && dst->samples == src->samples &&
                SubresourceCount(*dst) == SubresourceCount(*src);
    for (UINT i = 0; same && i < SubresourceCount(*dst); ++i) {
        same = dst->storage->subs[i].bytes.size() == src->storage->subs[i].bytes.size();
    }
    if (!same) return Refuse(e, dev, E_INVALIDARG);
    // An opened resource shares its creator's storage, so copying between the two has nothing to
    // move. The return comes before the cross-GPU count, which does not include such a copy.
    if (dst->storage == src->storage) return;
    // The bytes are counted when the call is made, not when the work runs. A copy that is to be
    // dropped is logged as such and is neither counted nor submitted, so the destination keeps its
    // old bytes.
    if (ReachesAnotherGpu(*dst) || ReachesAnotherGpu(*src)) {
        uint64_t bytes = 0;
        for (const Subresource& sub : src->storage->subs) bytes += sub.bytes.size();
        if (CrossGpuCopyDropped()) return e.Add("dropped", 1);
        CountCrossGpuCopy(bytes);
    }
    Submit(dev, name, [dst, src] {
        for (size_t i = 0; i < dst->storage->subs.size(); ++i) dst->storage->subs[i].bytes = src->storage->subs[i].bytes;
    });
}

void CopyRegionImpl(D3D10DDI_HDEVICE hDevice, const char* name, D3D10DDI_HRESOURCE hDst, UINT dstSub, UINT dstX,
                    UINT dstY, UINT dstZ, D3D10DDI_HRESOURCE hSrc, UINT srcSub, const D3D10_DDI_BOX* box,
                    int64_t copyFlags) {
    Device* dev = DeviceOf(hDevice.pDrvPrivate);
    Entry e(dev ? dev->gpu : 0, name,
            {{"device", dev ? dev->id : 0}, {"dstSubresource", dstSub}, {"srcSubresource", srcSub}});
    e.Add("box", box ? 1 : 0);
    // A negative value means that the calling form has no copy flags, so none are logged. The
    // flags have no effect on the copy.
    if (copyFlags >= 0) e.Add("copyFlags", uint64_t(copyFlags));
    if (!Begin(e, dev)) return;
    std::shared_ptr<Resource> dst = ResourceOf(dev, hDst.pDrvPrivate), src = ResourceOf(dev, hSrc.pDrvPrivate);
    if (!dst || !src) return Refuse(e, dev, E_INVALIDARG);
    e.Add("dst", dst->id);
    e.Add("src", src->id);
    // Indices are checked before the subresources are touched. Equal texel size and sample count
    // are enough, because the bytes are moved as they are.
    if (dstSub >= SubresourceCount(*dst) || srcSub >= SubresourceCount(*src) || TexelSize(*dst) != TexelSize(*src) ||
        dst->samples != src->samples) {
        return Refuse(e, dev, E_INVALIDARG);
    }
    Box b;
    if (!ClipBox(src->storage->subs[srcSub], box, &b)) return;  // an empty box copies nothing
    if (ReachesAnotherGpu(*dst) || ReachesAnotherGpu(*src)) {
        const uint64_t bytes = uint64_t(b.x1 - b.x0) * (b.y1 - b.y0) * (b.z1 - b.z0) * TexelSize(*src);
        if (CrossGpuCopyDropped()) return e.Add("dropped", 1);
        CountCrossGpuCopy(bytes);
    }
    // The box is copied, since the caller's pointer is good only during the call. The flag keeps
    // no box apart from a box of zeros, which would be empty.
    bool hasBox = box != nullptr;
    D3D10_DDI_BOX boxCopy = box ? *box : D3D10_DDI_BOX{};
    Submit(dev, name, [dst, src, dstSub, srcSub, dstX, dstY, dstZ, hasBox, boxCopy] {
        const Subresource& s = src->storage->subs[srcSub];
        Subresource& d = dst->storage->subs[dstSub];
        Box c;
        if (!ClipBox(s, hasBox ? &boxCopy : nullptr, &c)) return;
        UINT size = TexelSize(*dst);
        // Clip to the destination too.
        if (dstX >= d.width || dstY >= d.height || dstZ >= d.depth) return;
        // Copies what fits: a box 8 wide placed at x = 12 in a destination 16 wide copies 4
        // texels. The origin was tested above, so these differences cannot wrap.
        UINT w = std::min(c.x1 - c.x0, d.width - dstX);
        UINT h = std::min(c.y1 - c.y0, d.height - dstY);
        UINT depth = std::min(c.z1 - c.z0, d.depth - dstZ);
        std::vector<uint8_t> staging;  // the same storage may be both source and destination
        const uint8_t* from = s.bytes.data();
        // Within one subresource the rows may overlap, which memcpy does not allow, and rows
        // already written would be read again as source. The source is then copied first.
        // Comparing addresses also catches a resource and its opened twin, as they share storage.
        if (&s == &d) {
            staging = s.bytes;
            from = staging.data();
        }
        for (UINT z = 0; z < depth; ++z) {
            for (UINT y = 0; y < h; ++y) {
                std::memcpy(d.bytes.data() + size_t(dstZ + z) * d.slicePitch + size_t(dstY + y) * d.rowPitch +
                                size_t(dstX) * size,
                            from + size_t(c.z0 + z) * s.slicePitch + size_t(c.y0 + y) * s.rowPitch +
                                size_t(c.x0) * size,
                            size_t(w) * size);
            }
        }
    });
}

void UpdateSubresourceImpl(D3D10DDI_HDEVICE hDevice, const char* name, D3D10DDI_HRESOURCE hDst, UINT dstSub,
                           const D3D10_DDI_BOX* box, const void* data, UINT rowPitch, UINT depthPitch,
                           int64_t copyFlags) {
    Device* dev = DeviceOf(hDevice.pDrvPrivate);
    Entry e(dev ? dev->gpu : 0, name, {{"device", dev ? dev->id : 0}, {"subresource", dstSub}});
    e.Add("box", box ? 1 : 0);
    if (copyFlags >= 0) e.Add("copyFlags", uint64_t(copyFlags));
    if (!Begin(e, dev)) return;
    std::shared_ptr<Resource> dst = ResourceOf(dev, hDst.pDrvPrivate);
    if (!dst || !data || dstSub >= SubresourceCount(*dst)) return Refuse(e, dev, E_INVALIDARG);
    e.Add("resource", dst->id);
    const Subresource& d = dst->storage->subs[dstSub];
    Box b;
    if (!ClipBox(d, box, &b)) return;
    UINT size = TexelSize(*dst);
    // Sizes of the clipped region: 10 texels of 4 bytes give a row of 40 bytes, whatever the pitch
    // in the caller's memory.
    size_t row = size_t(b.x1 - b.x0) * size;
    UINT rows = b.y1 - b.y0, slices = b.z1 - b.z0;
    // A pitch below the row length would read overlapping rows: the rows are taken as packed.
    size_t pitch = rowPitch >= row ? rowPitch : row;
    // The same rule for slices: with a pitch of 64 and 3 rows, a depth pitch of 0 becomes 192, and
    // one of 256 is used as given.
    size_t slicePitch = depthPitch >= pitch * rows ? depthPitch : pitch * rows;
    // The caller's memory is read now; the write runs on the GPU.
    std::vector<uint8_t> bytes(row * rows * slices);
    const auto* src = static_cast<const uint8_t*>(data);
    for (UINT z = 0; z < slices; ++z) {
        for (UINT y = 0; y < rows; ++y) {
            // The staged copy is packed, with neither row nor slice padding, and the queued work
            // below uses the same layout to find its rows.
            std::memcpy(bytes.data() + (size_t(z) * rows + y) * row, src + z * slicePitch + y * pitch, row);
        }
    }
    e.Add("bytes", bytes.size());
    // The staged bytes are moved into the closure, so they belong to the work and are not copied a
    // second time. The box was clipped at the call and still holds, as a resource's extents do not
    // change after creation.
    Submit(dev, name, [dst, dstSub, b, size, row, bytes = std::move(bytes)] {
        Subresource& s = dst->storage->subs[dstSub];
        UINT rows = b.y1 - b.y0;
        for (UINT z = 0; z < b.z1 - b.z0; ++z) {
            for (UINT y = 0; y < rows; ++y) {
                std::memcpy(s.bytes.data() + size_t(b.z0 + z) * s.slicePitch + size_t(b.y0 + y) * s.rowPitch +
                                size_t(b.x0) * size,
                            bytes.data() + (size_t(z) * rows + y) * row, row);
            }
        }
    });
}

void APIENTRY Discard(D3D10DDI_HDEVICE hDevice, D3D11DDI_HANDLETYPE type, VOID* object, const D3D10_DDI_RECT* rects,
                      UINT count) {
    Device* dev = DeviceOf(hDevice.pDrvPrivate);
    Entry e(dev ? dev->gpu : 0, "Discard",
            {{"device", dev ? dev->id : 0}, {"handleType", UINT(type)}, {"count", count}});
    if (rects && count) e.AddData(rects, size_t(count) * sizeof(D3D10_DDI_RECT));
    if (!Begin(e, dev)) return;
    // The handle type is used as the index, so the order of this table has to follow the values of
    // the enumeration. A type beyond the table is refused.
    static constexpr Kind kKinds[] = {Kind::Resource, Kind::ShaderResourceView, Kind::RenderTargetView,
                                      Kind::DepthStencilView, Kind::UnorderedAccessView};
    Object* o = UINT(type) < std::size(kKinds) ? ObjectOf(dev, object, kKinds[type]) : nullptr;
    if (!o) return Refuse(e, dev, E_INVALIDARG);
    // The contents may be thrown away but need not be, so the bytes are left as they are and no
    // work is submitted.
    e.Add("object", o->id);
}

void MapImpl(D3D10DDI_HDEVICE hDevice, const char* name, D3D10DDI_HRESOURCE h, UINT sub, D3D10_DDI_MAP type,
             UINT flags, D3D10DDI_MAPPED_SUBRESOURCE* out) {
    Device* dev = DeviceOf(hDevice.pDrvPrivate);
    Entry e(dev ? dev->gpu : 0, name,
            {{"device", dev ? dev->id : 0}, {"subresource", sub}, {"mapType", UINT(type)}, {"flags", flags}});
    // Cleared before any check, so a refused map leaves the caller with a null pointer and not an
    // old one.
    if (out) *out = D3D10DDI_MAPPED_SUBRESOURCE{};
    if (!Begin(e, dev)) return;
    std::shared_ptr<Resource> r = ResourceOf(dev, h.pDrvPrivate);
    if (!r || !out || sub >= SubresourceCount(*r) || type < D3D10_DDI_MAP_READ ||
        type > D3D10_DDI_MAP_WRITE_NOOVERWRITE) {
        return Refuse(e, dev, E_INVALIDARG);
    }
    e.Add("resource", r->id);
    // A map that may not wait answers still drawing while the GPU's timeline has work left.
    if ((flags & D3D10_DDI_MAP_FLAG_DONOTWAIT) && GpuBusy(dev->gpu)) {
        e.Add("busy", 1);
        return Refuse(e, dev, DXGI_DDI_ERR_WASSTILLDRAWING);
    }
    // The CPU sees the bytes once the GPU has done everything before.
    ExecutorOf(dev->gpu)->WaitIdle();
    // The pointer leads straight into the resource's storage, so what the CPU writes is there
    // without a copy at unmap. The map type does not change this: the discard and no-overwrite
    // types also wait and get the same memory with its present contents.
    Subresource& s = r->storage->subs[sub];
    out->pData = s.bytes.data();
    out->RowPitch = s.rowPitch;
    out->DepthPitch = s.slicePitch;
}

// There is nothing to write back, because MapImpl gave out the storage itself. The call only
// checks and logs its arguments, and no record is kept of which subresources are mapped.
void UnmapImpl(D3D10DDI_HDEVICE hDevice, const char* name, D3D10DDI_HRESOURCE h, UINT sub) {
    Device* dev = DeviceOf(hDevice.pDrvPrivate);
    Entry e(dev ? dev->gpu : 0, name, {{"device", dev ? dev->id : 0}, {"subresource", sub}});
    if (!Begin(e, dev)) return;
    std::shared_ptr<Resource> r = ResourceOf(dev, h.pDrvPrivate);
    if (!r || sub >= SubresourceCount(*r)) return Refuse(e, dev, E_INVALIDARG);
    e.Add("resource", r->id);
}

void APIENTRY ResourceResolveSubresource(D3D10DDI_HDEVICE hDevice, D3D10DDI_HRESOURCE hDst, UINT dstSub,
                                         D3D10DDI_HRESOURCE hSrc, UINT srcSub, DXGI_FORMAT format) {
    Device* dev = DeviceOf(hDevice.pDrvPrivate);
    Entry e(dev ? dev->gpu : 0, "ResourceResolveSubresource",
            {{"device", dev ? dev->id : 0}, {"dstSubresource", dstSub}, {"srcSubresource", srcSub},
             {"format", UINT(format)}});
    if (!Begin(e, dev)) return;
    std::shared_ptr<Resource> dst = ResourceOf(dev, hDst.pDrvPrivate), src = ResourceOf(dev, hSrc.pDrvPrivate);
    if (!dst || !src) return Refuse(e, dev, E_INVALIDARG);
    e.Add("dst", dst->id);
    e.Add("src", src->id);
    // A multisampled source into a one-sample destination of its size, in a format both hold.
    if (dstSub >= SubresourceCount(*dst) || srcSub >= SubresourceCount(*src) || src->samples < 2 || dst->samples != 1 ||
        !CanRead(format) || FormatSize(format) != FormatSize(src->format) ||
        FormatSize(format) != FormatSize(dst->format)) {
        return Refuse(e, dev, E_INVALIDARG);
    }
    const Subresource& s = src->storage->subs[srcSub];
    const Subresource& d = dst->storage->subs[dstSub];
    // The extents must be equal, because each texel of the destination comes from the one at the
    // same place in the source. Extents do not change later, so the queued work need not test them
    // again.
    if (s.width != d.width || s.height != d.height || s.depth != d.depth) return Refuse(e, dev, E_INVALIDARG);
    Submit(dev, "ResourceResolveSubresource", [dst, src, dstSub, srcSub, format] {
        ResolveSamples(src->storage->subs[srcSub], dst->storage->subs[dstSub], format);
    });
}

namespace {

// Collects what a draw needs, so that state set afterwards does not affect a draw already queued.
// It takes references and not bytes: the contents are those present when the work runs. Vertex
// buffer, texture and constants come from slot 0, the constants being those of the pixel shader.
DrawState Snapshot(const Device* dev) {
    DrawState s;
    s.vertexBuffer = dev->vertexBuffers[0];
    s.stride = dev->strides[0];
    s.offset = dev->offsets[0];
    s.indexBuffer = dev->indexBuffer;
    s.indexFormat = dev->indexFormat;
    s.indexOffset = dev->indexOffset;
    s.topology = dev->topology;
    s.target = dev->targets[0];
    // Target 0 has a field of its own, so the others move down by one: slot 3 goes to
    // moreTargets[2]. Empty slots are passed on as null.
    for (unsigned slot = 1; slot < kTargets; ++slot) s.moreTargets[slot - 1] = dev->targets[slot];
    s.texture = dev->psViews[0];
    s.constants = dev->psConstants[0];
    s.hasViewport = dev->viewportCount > 0;
    if (s.hasViewport) s.viewport = dev->viewports[0];
    return s;
}

// The common path of the four draw entries. It runs pending requests, takes the snapshot, logs
// what is bound, notes which queries are counting and submits the work. The log entry belongs to
// the call and is not used inside the work.
void RunDraw(Device* dev, Entry& e, const DrawCall& call, UINT instances) {
    RunCoreLayerRequests(dev);
    RunAllocationRequests(dev);
    DrawState s = Snapshot(dev);
    e.Add("target", s.target ? s.target->resource->id : 0);
    unsigned bound = s.target ? 1 : 0;
    for (const auto& t : s.moreTargets) bound += t ? 1 : 0;
    e.Add("targets", bound);
    e.Add("texture", s.texture ? s.texture->resource->id : 0);
    e.Add("constants", s.constants ? s.constants->id : 0);
    e.Add("vertexBuffer", s.vertexBuffer ? s.vertexBuffer->id : 0);
    if (!bound || !s.vertexBuffer) return;  // nothing to draw with: nothing is drawn
    std::vector<std::shared_ptr<Query>> queries;
    // The queries are chosen when the draw is called, so one begun or ended later does not change
    // whether this draw counts. The table is locked while it is walked, and the references keep
    // each query alive if it is destroyed before the work runs.
    std::unique_lock<std::mutex> objectsHeld(dev->objectsLock);
    for (const auto& o : dev->objects) {
        if (o.second->query && o.second->query->active &&
            (o.second->query->type == D3D10DDI_QUERY_OCCLUSION ||
             o.second->query->type == D3D10DDI_QUERY_OCCLUSIONPREDICATE)) {
            queries.push_back(o.second->query);
        }
    }
    // Released before submitting, since an inline executor runs the work within Submit and the
    // lock should not be held for that long.
    objectsHeld.unlock();
    unsigned gpu = dev->gpu;
    Submit(dev, "Draw", [s, call, instances, queries, gpu] {
        uint64_t pixels = 0;
        unsigned skipped = 0;
        // Each instance repeats the same draw, as nothing that differs per instance is passed to
        // the rasteriser. Three instances of 100 pixels add 300 to the queries, and zero instances
        // draw nothing.
        for (UINT i = 0; i < instances; ++i) {
            DrawResult r = Rasterize(s, call);
            pixels += r.pixels;
            skipped += r.skippedTriangles;
        }
        // Each counting query gets the full number. The add happens on the executor before the
        // work of a later QueryEnd, whose flag tells the reader that the sum is complete.
        for (const auto& q : queries) q->pixels += pixels;
        // Skipped triangles are known only once the work has run, when the draw's own entry may be
        // closed, so they get an entry of their own. This is also why the GPU number is captured
        // and not the device.
        if (skipped) {
            Entry note(gpu, "DrawSkippedTriangles", {{"count", skipped}});
            note.Result(E_INVALIDARG);
        }
    });
}

}  // namespace

void APIENTRY Draw(D3D10DDI_HDEVICE hDevice, UINT count, UINT start) {
    Device* dev = DeviceOf(hDevice.pDrvPrivate);
    Entry e(dev ? dev->gpu : 0, "Draw", {{"device", dev ? dev->id : 0}, {"vertices", count}, {"start", start}});
    if (!Begin(e, dev)) return;
    // The fields are indexed or not, count, start and base vertex, followed by one instance.
    RunDraw(dev, e, DrawCall{false, count, start, 0}, 1);
}

void APIENTRY DrawIndexed(D3D10DDI_HDEVICE hDevice, UINT count, UINT start, INT base) {
    Device* dev = DeviceOf(hDevice.pDrvPrivate);
    Entry e(dev ? dev->gpu : 0, "DrawIndexed", {{"device", dev ? dev->id : 0}, {"indices", count}, {"start", start}});
    if (!Begin(e, dev)) return;
    RunDraw(dev, e, DrawCall{true, count, start, base}, 1);
}

// The unnamed last argument, the first instance, is not used: the instances are all alike, so
// where they begin makes no difference.
void APIENTRY DrawInstanced(D3D10DDI_HDEVICE hDevice, UINT count, UINT instances, UINT start, UINT) {
    Device* dev = DeviceOf(hDevice.pDrvPrivate);
    Entry e(dev ? dev->gpu : 0, "DrawInstanced",
            {{"device", dev ? dev->id : 0}, {"vertices", count}, {"instances", instances}, {"start", start}});
    if (!Begin(e, dev)) return;
    RunDraw(dev, e, DrawCall{false, count, start, 0}, instances);
}

void APIENTRY DrawIndexedInstanced(D3D10DDI_HDEVICE hDevice, UINT count, UINT instances, UINT start, INT base,
                                   UINT) {
    Device* dev = DeviceOf(hDevice.pDrvPrivate);
    Entry e(dev ? dev->gpu : 0, "DrawIndexedInstanced",
            {{"device", dev ? dev->id : 0}, {"indices", count}, {"instances", instances}, {"start", start}});
    if (!Begin(e, dev)) return;
    RunDraw(dev, e, DrawCall{true, count, start, base}, instances);
}

// ---------------------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------------------
void APIENTRY CreateQuery(D3D10DDI_HDEVICE hDevice, const D3D10DDIARG_CREATEQUERY* a, D3D10DDI_HQUERY h,
                          D3D10DDI_HRTQUERY) {
    CreateQueryImpl(hDevice, a, h, 0, 0);
}

void CreateQueryImpl(D3D10DDI_HDEVICE hDevice, const D3D10DDIARG_CREATEQUERY* a, D3D10DDI_HQUERY h, UINT form,
                     UINT contextType) {
    // The type is stored without a check. A type that QueryGetData does not know can be created
    // and ended, and its answer is then all zeros.
    Device* dev = DeviceOf(hDevice.pDrvPrivate);
    Entry e(dev ? dev->gpu : 0, "CreateQuery", {{"device", dev ? dev->id : 0}});
    if (!Begin(e, dev)) return;
    if (!a || !h.pDrvPrivate) return Refuse(e, dev, E_INVALIDARG);
    e.Add("type", UINT(a->Query));
    e.Add("misc", a->MiscFlags);
    e.Add("form", form);
    e.Add("contextType", contextType);
    Object* o = AddObject(dev, h.pDrvPrivate, Kind::Query);
    o->query = std::make_shared<Query>();
    o->query->type = a->Query;
    e.Add("object", o->id);
}

void APIENTRY QueryBegin(D3D10DDI_HDEVICE hDevice, D3D10DDI_HQUERY h) {
    Device* dev = DeviceOf(hDevice.pDrvPrivate);
    Entry e(dev ? dev->gpu : 0, "QueryBegin", {{"device", dev ? dev->id : 0}});
    if (!Begin(e, dev)) return;
    Object* o = ObjectOf(dev, h.pDrvPrivate, Kind::Query);
    if (!o) return Refuse(e, dev, E_INVALIDARG);
    e.Add("object", o->id);
    // The active flag is what RunDraw looks for, and the pixel count starts again from zero.
    o->query->active = true;
    o->query->ended = false;
    o->query->pixels = 0;
    // Each round gets a new flag. An end of the previous round that is still queued holds the old
    // one, so it cannot mark this round as finished.
    o->query->done = std::make_shared<std::atomic<bool>>(false);
}

void APIENTRY QueryEnd(D3D10DDI_HDEVICE hDevice, D3D10DDI_HQUERY h) {
    Device* dev = DeviceOf(hDevice.pDrvPrivate);
    Entry e(dev ? dev->gpu : 0, "QueryEnd", {{"device", dev ? dev->id : 0}});
    if (!Begin(e, dev)) return;
    Object* o = ObjectOf(dev, h.pDrvPrivate, Kind::Query);
    if (!o) return Refuse(e, dev, E_INVALIDARG);
    e.Add("object", o->id);
    o->query->active = false;
    o->query->ended = true;
    // The device's own count gives each end a higher number than the last. It is the answer to a
    // timestamp query when there is no timeline.
    o->query->timestamp = ++dev->timestamp;
    // A timestamp is ended without a begin: each end has an answer of its own, not ready before
    // the GPU ran it. On a timeline it is the time the end was reached, in ticks of the GPU's
    // frequency counted from one second before the timelines' start; elsewhere a count.
    const bool timestamp = o->query->type == D3D10DDI_QUERY_TIMESTAMP;
    if (timestamp) {
        o->query->done = std::make_shared<std::atomic<bool>>(false);
        o->query->endedAt = std::make_shared<std::atomic<uint64_t>>(0);
        // Starts with the count, which the work replaces only when it runs on a timeline. New
        // atomics are made for each end, so an older one still queued cannot write into this
        // answer.
        o->query->ticks = std::make_shared<std::atomic<uint64_t>>(o->query->timestamp);
    }
    // The answer is ready once the GPU's timeline has reached the end.
    std::shared_ptr<std::atomic<bool>> done = o->query->done;
    std::shared_ptr<std::atomic<uint64_t>> endedAt = o->query->endedAt;
    std::shared_ptr<std::atomic<uint64_t>> ticks = o->query->ticks;
    // Read at the call, so the closure needs neither the device nor the query.
    const uint64_t frequency = TimestampFrequency(dev->gpu);
    Submit(dev, "QueryEnd", [done, endedAt, ticks, timestamp, frequency] {
        endedAt->store(CurrentOperationEnd(), std::memory_order_relaxed);
        if (timestamp && OnTimeline()) {
            const uint64_t end = CurrentOperationEnd();
            // The end is in microseconds. Whole seconds and the rest are scaled apart, which keeps
            // the products small. With a frequency of 10000000 and an end of 2500000 this gives
            // 10000000 for the extra second, 20000000 for two seconds and 5000000 for the half, so
            // 35000000.
            ticks->store(frequency + end / 1000000u * frequency + end % 1000000u * frequency / 1000000u,
                         std::memory_order_relaxed);
        }
        // This store comes last. Its release order makes the relaxed stores above visible to
        // QueryGetData, which reads the flag with acquire before it reads them.
        done->store(true, std::memory_order_release);
    });
}

void APIENTRY QueryGetData(D3D10DDI_HDEVICE hDevice, D3D10DDI_HQUERY h, void* data, UINT size, UINT flags) {
    Device* dev = DeviceOf(hDevice.pDrvPrivate);
    Entry e(dev ? dev->gpu : 0, "QueryGetData", {{"device", dev ? dev->id : 0}, {"size", size}, {"flags", flags}});
    if (!Begin(e, dev)) return;
    Object* o = ObjectOf(dev, h.pDrvPrivate, Kind::Query);
    if (!o) return Refuse(e, dev, E_INVALIDARG);
    e.Add("object", o->id);
    // The answer comes from the GPU's timeline: an end it has not reached yet answers still
    // drawing (with the inline executor every end has run at once).
    if (o->query->ended && !o->query->done->load(std::memory_order_acquire)) {
        // The call does not wait, whatever the flags say; the caller has to ask again.
        return Refuse(e, dev, DXGI_DDI_ERR_WASSTILLDRAWING);
    }
    // Passes on the time at which the GPU reached the end, as the CPU now knows of it. A relaxed
    // read is enough here because the flag was read with acquire just before.
    if (o->query->ended) CpuSawGpuTime(o->query->endedAt->load(std::memory_order_relaxed));
    if (!data) return;  // a poll: the result is ready
    const Query& q = *o->query;
    uint8_t answer[16] = {};
    UINT needed = 0;
    switch (q.type) {
        case D3D10DDI_QUERY_EVENT:
        case D3D10DDI_QUERY_OCCLUSIONPREDICATE: {
            // An ended event query is answered TRUE, since getting this far means that its end has
            // run. The predicate is TRUE as soon as one pixel was counted.
            BOOL v = q.type == D3D10DDI_QUERY_EVENT ? TRUE : (q.pixels != 0 ? TRUE : FALSE);
            std::memcpy(answer, &v, sizeof v);
            needed = sizeof v;
            break;
        }
        case D3D10DDI_QUERY_OCCLUSION:
            std::memcpy(answer, &q.pixels, 8);
            needed = 8;
            break;
        case D3D10DDI_QUERY_TIMESTAMP: {
            const uint64_t t = q.ticks->load(std::memory_order_relaxed);
            std::memcpy(answer, &t, 8);
            needed = 8;
            break;
        }
        case D3D10DDI_QUERY_TIMESTAMPDISJOINT: {
            // The frequency is the one used to work out the timestamps, so ticks divided by it
            // give seconds. The clock does not change its rate, hence FALSE for disjoint.
            D3D10_DDI_QUERY_DATA_TIMESTAMP_DISJOINT d{TimestampFrequency(dev->gpu), FALSE};
            std::memcpy(answer, &d, sizeof d);
            needed = sizeof d;
            break;
        }
        default:
            needed = 0;
            break;
    }
    // A buffer that is too small is refused before anything is written to it. A larger one is
    // filled up with zeros: an occlusion answer in 16 bytes is 8 bytes of count and 8 of zeros.
    if (size < needed) return Refuse(e, dev, E_INVALIDARG);
    std::memset(data, 0, size);
    std::memcpy(data, answer, needed);
}

// ---------------------------------------------------------------------------------------
// Device-wide entries
// ---------------------------------------------------------------------------------------
void FlushImpl(D3D10DDI_HDEVICE hDevice, UINT form, UINT contextType, UINT flags) {
    // There is nothing to push out, because Submit hands each piece of work to the executor at
    // once. The call is checked and logged.
    Device* dev = DeviceOf(hDevice.pDrvPrivate);
    Entry e(dev ? dev->gpu : 0, "Flush",
            {{"device", dev ? dev->id : 0}, {"form", form}, {"contextType", contextType}, {"flags", flags}});
    if (!Begin(e, dev)) return;
}

BOOL APIENTRY ResourceIsStagingBusy(D3D10DDI_HDEVICE hDevice, D3D10DDI_HRESOURCE h) {
    Device* dev = DeviceOf(hDevice.pDrvPrivate);
    Entry e(dev ? dev->gpu : 0, "ResourceIsStagingBusy", {{"device", dev ? dev->id : 0}});
    if (!Begin(e, dev)) return FALSE;
    std::shared_ptr<Resource> r = ResourceOf(dev, h.pDrvPrivate);
    if (!r) {
        Refuse(e, dev, E_INVALIDARG);
        return FALSE;
    }
    e.Add("resource", r->id);
    // The answer is for the GPU as a whole: a resource with no work of its own is reported busy
    // while anything is pending there. A refused call answers FALSE.
    const BOOL busy = GpuBusy(dev->gpu) ? TRUE : FALSE;
    e.Add("busy", busy);
    // An answer of done tells the CPU where the GPU's work ended (simulated time).
    if (!busy) CpuSawGpuTime(gWorkEnded[dev->gpu % kMaxGpus].load(std::memory_order_acquire));
    return busy;
}

void APIENTRY CheckFormatSupport(D3D10DDI_HDEVICE hDevice, DXGI_FORMAT format, UINT* caps) {
    Device* dev = DeviceOf(hDevice.pDrvPrivate);
    Entry e(dev ? dev->gpu : 0, "CheckFormatSupport", {{"device", dev ? dev->id : 0}, {"format", UINT(format)}});
    if (!Begin(e, dev)) return;
    if (!caps) return Refuse(e, dev, E_INVALIDARG);
    // The bits follow from what the texel functions can read and write, and a format of unknown
    // size is reported as not supported. If FormatSupportAnswer has a value for this GPU and
    // format, that value replaces the computed bits as a whole.
    UINT bits = 0;
    if (CanRead(format)) bits |= D3D10_DDI_FORMAT_SUPPORT_SHADER_SAMPLE;
    if (CanWrite(format)) bits |= D3D10_DDI_FORMAT_SUPPORT_RENDERTARGET;
    if (FormatSize(format) == 0) bits = D3D10_DDI_FORMAT_SUPPORT_NOT_SUPPORTED;
    *caps = detail::FormatSupportAnswer(dev->gpu, format).value_or(bits);
    e.Add("support", *caps);
}

void APIENTRY CheckMultisampleQualityLevels(D3D10DDI_HDEVICE hDevice, DXGI_FORMAT format, UINT samples,
                                            UINT* levels) {
    Device* dev = DeviceOf(hDevice.pDrvPrivate);
    Entry e(dev ? dev->gpu : 0, "CheckMultisampleQualityLevels",
            {{"device", dev ? dev->id : 0}, {"format", UINT(format)}, {"count", samples}});
    if (!Begin(e, dev)) return;
    // QualityLevelsAnswer decides if it has a value. Without one, a single sample of a known
    // format has one level, and every other count has 0.
    if (!levels) return Refuse(e, dev, E_INVALIDARG);
    *levels = detail::QualityLevelsAnswer(dev->gpu, format, samples).value_or(samples == 1 && FormatSize(format) != 0 ? 1 : 0);
    e.Add("levels", *levels);
}

void APIENTRY DestroyDevice(D3D10DDI_HDEVICE hDevice) {
    Device* dev = DeviceOf(hDevice.pDrvPrivate);
    Entry e(dev ? dev->gpu : 0, "DestroyDevice", {{"device", dev ? dev->id : 0}});
    if (!BeginDestroy(e, dev)) return;
    // Work already submitted is allowed to finish before the objects are taken apart.
    ExecutorOf(dev->gpu)->WaitIdle();
    // The objects lock is held here while Unregister takes the registry lock. Code that holds the
    // registry lock must therefore not take an objects lock, or the two could wait for each other.
    std::unique_lock<std::mutex> objectsHeld(dev->objectsLock);
    e.Add("objects", dev->objects.size());
    // Handles objects the runtime did not destroy itself. Their headers are cleared so that the
    // handles no longer resolve, and their resources leave the registry.
    for (auto& o : dev->objects) {
        auto* h = static_cast<ObjectHeader*>(o.first);
        h->magic = 0;
        h->object = nullptr;
        if (o.second->resource) Unregister(*o.second->resource);
    }
    dev->objects.clear();
    // The lock must be released before the device is deleted, because the mutex is a member of it.
    objectsHeld.unlock();
    // The memory belongs to the runtime and is not freed here. Clearing its header is what makes
    // DeviceOf return null for the old handle.
    auto* header = static_cast<DeviceHeader*>(dev->memory);
    header->magic = 0;
    header->device = nullptr;
    dev->magic = 0;
    Registry& reg = Reg();
    {
        std::lock_guard<std::mutex> g(reg.lock);
        // The device leaves the shared list under the registry lock before it is deleted, so that
        // no one finds a dangling pointer there.
        --reg.liveDevices;
        reg.devices.erase(std::remove(reg.devices.begin(), reg.devices.end(), dev), reg.devices.end());
    }
    delete dev;
}

}  // namespace simgpu::detail
