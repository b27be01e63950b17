// The simulated GPU's Direct3D 9 driver: adapters per GPU, their group open, capability
// answers, and a device whose resources and overlays go through the runtime's callbacks with
// private data of a set size, and whose clears, draws, blits and uploads are written as
// commands into its context's buffers and handed to the runtime through pfnRenderCb.
#include "d3d9_commands.h"
#include "internal.h"
#include "simgpu/d3d9.h"

#include <algorithm>
#include <memory>

namespace simgpu {
namespace detail {
namespace {

constexpr uint32_t kAdapter9Magic = 0x39475053;  // "SPG9"
constexpr uint32_t kDevice9Magic = 0x44395053;   // "SP9D"
constexpr uint32_t kGroup9Magic = 0x47395053;    // "SP9G"
// The first word of the records given to QopQueryAdapters9 and QdxInitQopAdapterServices must
// equal this.
constexpr UINT kOpenRecordVersion = 0x10003;
constexpr uint64_t kMaxAllocationBytes9 = 64ull << 20;
// Where the record of QopQueryAdapters9 holds its table pointer; the next constant is the most
// bytes copied into that table.
constexpr size_t kSingleTableOffset = 1640;
constexpr size_t kSingleTableBytes = 256;
// Byte offsets in the request of QopOpenAdapters9: three inputs, then the slot at 24 that receives
// the group.
constexpr size_t kRequestArgs = 0;
constexpr size_t kRequestMask = 8;
constexpr size_t kRequestHandles = 16;
constexpr size_t kRequestGroup = 24;

// Answers per GPU for GetCaps9. other holds raw bytes by query type, and an entry there for the
// format count overrides the length of formats.
struct GpuCaps9 {
    std::vector<FORMATOP> formats;
    UINT qualityLevels = 4;
    std::map<UINT, std::vector<uint8_t>> other;
};

// The runtime's adapter handle is this object's address. CloseAdapter9 zeroes magic and deletes
// it.
struct Adapter9 {
    uint32_t magic = kAdapter9Magic;
    unsigned gpu = 0;
    uint64_t id = 0;
    HANDLE rtAdapter = nullptr;  // the handle the adapter was opened with
    const D3DDDI_ADAPTERCALLBACKS* callbacks = nullptr;
    UINT interfaceVersion = 0;
    UINT version = 0;
    // The kernel driver's answer names the WDDM 2 interface (flags bit 9, version 0x2000 on).
    bool wddm2Kernel = false;
};

// Its address is the handle the runtime gets, so each one is held by unique_ptr and stays put
// while the device's vector grows.
struct Resource9 {
    uint64_t id = 0;
    D3DKMT_HANDLE allocation = 0;
    UINT format = 0, width = 0, height = 0;
    UINT bytes = 0;             // of the allocation's memory
    uint8_t* locked = nullptr;  // the runtime's memory while the resource is locked
    bool primary = false;        // a shared primary, freed naming the runtime's resource
    HANDLE rtResource = nullptr;
};

// The device handle is this object's address. resources owns the resources, while target, texture
// and stream only point into them; DestroyResource9 clears such pointers. pending and listed
// belong together: indices in the commands refer to listed, so both are cleared in one go.
struct Device9 {
    uint32_t magic = kDevice9Magic;
    unsigned gpu = 0;
    uint64_t id = 0;
    HANDLE rtAdapter = nullptr;
    HANDLE rtDevice = nullptr;
    const D3DDDI_DEVICECALLBACKS* callbacks = nullptr;
    UINT version = 0;
    // The second callback forms (Lock2, Unlock2, Deallocate2, the second and GPU waits and
    // signals, a paging queue per node made with the device): on a WDDM 2 kernel driver when
    // the runtime's Version offers them.
    bool second = false;
    UINT64 fence = 0;  // the last GPU signal's value
    std::vector<std::unique_ptr<Resource9>> resources;
    // The contexts the device renders on, one per node, made at its first render; it renders
    // on the first and names the others as broadcast contexts.
    std::vector<HANDLE> contexts;
    HANDLE context = nullptr;
    uint8_t* commandBuffer = nullptr;
    // Sizes count bytes for the command buffer, but entries for the allocation and patch lists.
    UINT commandBufferSize = 0;
    uint8_t* allocationList = nullptr;  // 8-byte entries
    UINT allocationListSize = 0;
    uint8_t* patchList = nullptr;  // 24-byte entries
    UINT patchListSize = 0;
    std::vector<D3DKMT_HANDLE> pagingQueues;
    // What the draws read.
    Resource9* target = nullptr;
    Resource9* texture = nullptr;
    Resource9* stream = nullptr;
    UINT streamOffset = 0, streamStride = 0;
    float viewport[4] = {};
    float constant[4] = {};
    // The commands written since the last render and the allocation list they index.
    std::vector<uint8_t> pending;
    std::vector<D3DKMT_HANDLE> listed;
};

struct Group9 {
    uint32_t magic = kGroup9Magic;
    std::vector<Adapter9*> adapters;
};

// The driver's shared settings and lists of live objects. Functions copy what they need under the
// lock and call the runtime without it, since a callback may come back into the driver and the
// mutex is not recursive.
struct State9 {
    std::mutex lock;
    std::array<GpuCaps9, kMaxGpus> gpus;
    bool noGetCaps = false;
    UINT driverVersion = 0x9001;
    std::vector<uint8_t> singleTable;
    UINT infoQuerySize = 2400;
    UINT resourceBytes = 0;
    UINT overlayBytes = 0;
    std::vector<AdapterInfoSeen9> seen;
    std::vector<Adapter9*> adapters;  // live, in open order
    unsigned liveDevices = 0;
    unsigned nodes = 1;
    std::set<std::string> missingEntries;
    std::vector<PatchEntry9> patches;
    std::vector<Device9*> devices;  // live, in creation order
    // Groups are kept here so that the pointer written into an open request stays valid.
    std::vector<std::unique_ptr<Group9>> groups;

    // Leaves adapters, devices, liveDevices and groups alone, as they describe objects already
    // handed out. The caller holds the lock, except in S(), where the state is not yet shared.
    void Defaults() {
        for (GpuCaps9& g : gpus) {
            g = GpuCaps9{};
            // Three formats are offered by default, and query type 51 answers the 4-byte value 3.
            g.formats = {{21, 1, 0xFF, 0xFF, 0}, {22, 1, 0xFF, 0xFF, 0}, {23, 1, 0xFF, 0xFF, 0}};
            g.other[51] = {3, 0, 0, 0};
        }
        noGetCaps = false;
        driverVersion = 0x9001;
        singleTable.clear();
        infoQuerySize = 2400;
        resourceBytes = 0;
        overlayBytes = 0;
        nodes = 1;
        missingEntries.clear();
        patches.clear();
        seen.clear();
    }
};

// Defaults runs inside the static's initializer, so the first caller already sees them, and the
// object is left alive for calls late in shutdown.
State9& S() {
    static State9* state = [] {
        auto* s = new State9;
        s->Defaults();
        return s;
    }();
    return *state;
}

// The texel formats the device's GPU draws (A8R8G8B8, X8R8G8B8, A8B8G8R8), 4 bytes each.
bool IsImageFormat9(UINT format) { return format == 21 || format == 22 || format == 32; }

// A handle is taken as an adapter when its first word is the adapter magic; null or an object with
// another first word gives null.
Adapter9* AdapterOf(HANDLE h) {
    auto* a = static_cast<Adapter9*>(h);
    return a && a->magic == kAdapter9Magic ? a : nullptr;
}

Device9* DeviceOf(HANDLE h) {
    auto* d = static_cast<Device9*>(h);
    return d && d->magic == kDevice9Magic ? d : nullptr;
}

// Asks the runtime for adapter information in a buffer of the set size, keeps the bytes for
// AdapterInfoSeen and derives wddm2Kernel from them. It runs at open and again on
// QueryAdapterInfoNow9, and must be called without the state lock, which it takes twice.
void QueryAdapterInfo(Adapter9* a) {
    UINT size;
    {
        std::lock_guard<std::mutex> g(S().lock);
        size = S().infoQuerySize;
    }
    AdapterInfoSeen9 seen;
    seen.gpu = a->gpu;
    seen.adapter = a->id;
    // Zeroed, so bytes the callback leaves unwritten are seen as 0. The E_FAIL below stands when
    // there is no callback.
    seen.bytes.assign(size, 0);
    seen.result = E_FAIL;
    if (a->callbacks && a->callbacks->pfnQueryAdapterInfoCb) {
        D3DDDICB_QUERYADAPTERINFO q = {seen.bytes.data(), size};
        seen.result = a->callbacks->pfnQueryAdapterInfoCb(a->rtAdapter, &q);
    }
    Entry e(a->gpu, "QueryAdapterInfo9", {{"adapter", a->id}, {"size", size}});
    e.Result(seen.result);
    constexpr size_t kFlagsAt = 2140, kInterfaceAt = 2224;
    // Both words are read only when the buffer reaches byte 2228; the default 2400 does, while a
    // size below that leaves wddm2Kernel as it was.
    if (seen.result == S_OK && seen.bytes.size() >= kInterfaceAt + 4) {
        UINT flags, version;
        std::memcpy(&flags, &seen.bytes[kFlagsAt], 4);
        std::memcpy(&version, &seen.bytes[kInterfaceAt], 4);
        // Flags 0x200 with version 0x2000 give true; the same flags with 0x1FFF give false.
        // CreateDevice9 reads this to choose the second forms.
        a->wddm2Kernel = ((flags >> 9) & 1u) && version >= 0x2000;
    }
    std::lock_guard<std::mutex> g(S().lock);
    S().seen.push_back(std::move(seen));
}

// ---------------------------------------------------------------------------------------
// The device
// ---------------------------------------------------------------------------------------
// One allocation for a resource of the runtime (rtResource, null for none); a primary's is
// marked so for its present source.
HRESULT MakeResource(Device9* d, Entry& e, UINT format, const D3DDDI_SURFACEINFO* surface, HANDLE rtResource,
                     bool primary, UINT source, HANDLE* made) {
    // The size of the private data sent with the allocation call as a whole, apart from the words
    // below that describe the allocation's memory.
    UINT bytes;
    {
        std::lock_guard<std::mutex> g(S().lock);
        bytes = S().resourceBytes;
    }
    std::vector<uint8_t> data(bytes);
    // A known pattern that wraps at 256: byte 0 is 0x40, byte 191 is 0xFF, byte 192 is 0x00.
    for (UINT i = 0; i < bytes; ++i) data[i] = uint8_t(0x40 + i);
    // An image of a texel format the GPU draws holds width x height texels; anything else is
    // a buffer of Width bytes.
    const UINT width = surface ? surface->Width : 0, height = surface ? surface->Height : 0;
    const bool image = IsImageFormat9(format);
    // Computed in 64 bits so that a large image can't wrap: 65536 x 65536 texels give 2^34 bytes
    // and are refused. 4096 x 4096 gives exactly 64 MiB and passes.
    const uint64_t memory = image ? uint64_t(width) * height * 4 : width;
    if (memory > kMaxAllocationBytes9) return e.Result(E_OUTOFMEMORY);
    // The allocation's own data in the driver's word layout: 62 words, word 0 their size, the
    // flags (word 4) 0 (an allocation of its own on every node), then what its memory holds.
    UINT words[kAllocationWords9] = {};
    words[0] = sizeof words;
    words[kWordWidth9] = width;
    // A buffer is described as one row of format 0, which also becomes the height and format the
    // resource keeps.
    words[kWordHeight9] = image ? height : 1;
    words[kWordFormat9] = image ? format : 0;
    words[kWordBytes9] = UINT(memory);
    D3DDDI_ALLOCATIONINFO info = {};
    info.pPrivateDriverData = words;
    info.PrivateDriverDataSize = sizeof words;
    info.VidPnSourceId = source;
    info.Flags.Primary = primary ? 1 : 0;
    D3DDDICB_ALLOCATE alloc = {};
    // With a size of 0 the pointer is null rather than whatever an empty vector returns.
    alloc.pPrivateDriverData = bytes ? data.data() : nullptr;
    alloc.PrivateDriverDataSize = bytes;
    alloc.hResource = rtResource;
    alloc.NumAllocations = 1;
    alloc.pAllocationInfo = &info;
    e.Add("bytes", bytes);
    if (!d->callbacks || !d->callbacks->pfnAllocateCb) return e.Result(E_FAIL);
    HRESULT hr = d->callbacks->pfnAllocateCb(d->rtDevice, &alloc);
    // Logged before the result is tested, so a failed allocation shows in the log too.
    e.Add("kmResource", alloc.hKMResource);
    if (hr != S_OK) return e.Result(hr);
    // The resource is made only once the runtime has allocated, so a failure above leaves nothing
    // to undo.
    auto r = std::make_unique<Resource9>();
    r->id = NextObjectId();
    r->allocation = info.hAllocation;
    r->format = words[kWordFormat9];
    r->width = width;
    r->height = words[kWordHeight9];
    r->bytes = UINT(memory);
    r->primary = primary;
    r->rtResource = rtResource;
    e.Add("allocation", info.hAllocation);
    *made = r.get();
    // Moving the unique_ptr leaves the object where it is, so the handle just given out stays
    // valid.
    d->resources.push_back(std::move(r));
    return S_OK;
}

// hResource goes both ways: the runtime's handle is passed on by value, then its place receives
// the driver's resource. On failure it keeps the runtime's handle.
HRESULT APIENTRY CreateResource9(HANDLE h, D3DDDIARG_CREATERESOURCE* args) {
    Device9* d = DeviceOf(h);
    Entry e(d ? d->gpu : 0, "CreateResource9", {{"device", d ? d->id : 0}});
    if (!d || !args) return e.Result(E_INVALIDARG);
    if (e.Injected()) return e.InjectedResult();
    // Only the first surface shapes the allocation; without a surface, width and height are 0.
    const D3DDDI_SURFACEINFO* surface = args->SurfCount && args->pSurfList ? args->pSurfList : nullptr;
    return MakeResource(d, e, args->Format, surface, args->hResource, false, 0, &args->hResource);
}

// The second form: a shared primary (Primary and SharedResource) gets its allocation marked for
// the present source and is freed naming the runtime's resource.
HRESULT APIENTRY CreateResource2_9(HANDLE h, D3DDDIARG_CREATERESOURCE2* args) {
    Device9* d = DeviceOf(h);
    Entry e(d ? d->gpu : 0, "CreateResource2_9", {{"device", d ? d->id : 0}});
    if (!d || !args) return e.Result(E_INVALIDARG);
    if (e.Injected()) return e.InjectedResult();
    // Both bits are needed: Flags 0x8800 marks a primary, 0x8000 alone does not.
    constexpr UINT kPrimaryShared = (1u << 15) | (1u << 11);
    const bool primary = (args->Flags & kPrimaryShared) == kPrimaryShared;
    e.Add("primary", primary ? 1 : 0);
    const D3DDDI_SURFACEINFO* surface = args->SurfCount && args->pSurfList ? args->pSurfList : nullptr;
    return MakeResource(d, e, args->Format, surface, args->hResource, primary, args->VidPnSourceId, &args->hResource);
}

HRESULT FlushPending(Device9* d);

// An allocation locked, unlocked and freed in the forms the device uses; E_FAIL when the
// runtime's table lacks the entry.
HRESULT LockAllocation(Device9* d, D3DKMT_HANDLE allocation, void** data) {
    *data = nullptr;
    // Stands when the device uses the first forms and the runtime has no lock entry.
    HRESULT hr = E_FAIL;
    if (d->second) {
        D3DDDICB_LOCK2 lock = {};
        lock.hAllocation = allocation;
        // No null test is needed, since CreateDevice9 sets second only after finding this entry,
        // as with Unlock2 and Deallocate2.
        hr = d->callbacks->pfnLock2Cb(d->rtDevice, &lock);
        *data = lock.pData;
    } else if (d->callbacks->pfnLockCb) {
        D3DDDICB_LOCK lock = {};
        lock.hAllocation = allocation;
        hr = d->callbacks->pfnLockCb(d->rtDevice, &lock);
        *data = lock.pData;
    }
    // Success without a pointer is turned into a failure, so callers can use the data whenever
    // they get S_OK.
    return hr == S_OK && !*data ? E_FAIL : hr;
}
HRESULT UnlockAllocation(Device9* d, const D3DKMT_HANDLE* allocation) {
    if (d->second) {
        const D3DDDICB_UNLOCK2 unlock = {*allocation};
        return d->callbacks->pfnUnlock2Cb(d->rtDevice, &unlock);
    }
    if (!d->callbacks->pfnUnlockCb) return E_FAIL;
    const D3DDDICB_UNLOCK unlock = {1, allocation};
    return d->callbacks->pfnUnlockCb(d->rtDevice, &unlock);
}
// resource is the runtime's handle for a primary and null otherwise; the allocation is named in
// the handle list in both cases.
HRESULT FreeAllocation(Device9* d, const D3DKMT_HANDLE* allocation, HANDLE resource) {
    if (d->second) {
        D3DDDICB_DEALLOCATE2 free = {};
        free.hResource = resource;
        free.NumAllocations = 1;
        free.HandleList = allocation;
        return d->callbacks->pfnDeallocate2Cb(d->rtDevice, &free);
    }
    if (!d->callbacks->pfnDeallocateCb) return E_FAIL;
    D3DDDICB_DEALLOCATE free = {};
    free.hResource = resource;
    free.NumAllocations = 1;
    free.HandleList = allocation;
    return d->callbacks->pfnDeallocateCb(d->rtDevice, &free);
}

// Returns S_OK once the resource is found: the results of the flush and the deallocation are
// logged, not returned, and an injected failure is not looked at here.
HRESULT APIENTRY DestroyResource9(HANDLE h, HANDLE resource) {
    Device9* d = DeviceOf(h);
    Entry e(d ? d->gpu : 0, "DestroyResource9", {{"device", d ? d->id : 0}});
    if (!d) return e.Result(E_INVALIDARG);
    // The handle is compared with the addresses the device owns and not read, so an unknown one
    // ends in E_INVALIDARG.
    auto it = std::find_if(d->resources.begin(), d->resources.end(),
                           [&](const std::unique_ptr<Resource9>& r) { return r.get() == resource; });
    if (it == d->resources.end()) return e.Result(E_INVALIDARG);
    Resource9* r = it->get();
    // The commands that name it run before its allocation goes.
    const bool listed = std::find(d->listed.begin(), d->listed.end(), r->allocation) != d->listed.end();
    if (listed) e.Add("flush", uint64_t(uint32_t(FlushPending(d))));
    if (r->allocation)
        e.Add("deallocate",
              uint64_t(uint32_t(FreeAllocation(d, &r->allocation, r->primary ? r->rtResource : nullptr))));
    // A bound resource is unbound, or the next draw or clear would use a freed object.
    for (Resource9** bound : {&d->target, &d->texture, &d->stream})
        if (*bound == r) *bound = nullptr;
    // Comes last, as it destroys *r, which the steps above still read.
    d->resources.erase(it);
    return S_OK;
}

// The overlay's private data is a pattern from 0x80 on, of the size set by SetPrivateDataSizes9.
// The device keeps no record of its overlays.
HRESULT APIENTRY CreateOverlay9(HANDLE h, D3DDDIARG_CREATEOVERLAY* args) {
    Device9* d = DeviceOf(h);
    Entry e(d ? d->gpu : 0, "CreateOverlay9", {{"device", d ? d->id : 0}});
    if (!d || !args) return e.Result(E_INVALIDARG);
    if (e.Injected()) return e.InjectedResult();
    UINT bytes;
    {
        std::lock_guard<std::mutex> g(S().lock);
        bytes = S().overlayBytes;
    }
    std::vector<uint8_t> data(bytes);
    for (UINT i = 0; i < bytes; ++i) data[i] = uint8_t(0x80 + i);
    D3DDDICB_CREATEOVERLAY ov = {};
    ov.VidPnSourceId = args->VidPnSourceId;
    ov.OverlayInfo.pPrivateDriverData = bytes ? data.data() : nullptr;
    ov.OverlayInfo.PrivateDriverDataSize = bytes;
    e.Add("bytes", bytes);
    if (!d->callbacks || !d->callbacks->pfnCreateOverlayCb) return e.Result(E_FAIL);
    HRESULT hr = d->callbacks->pfnCreateOverlayCb(d->rtDevice, &ov);
    e.Add("kernelOverlay", ov.hKernelOverlay);
    // The kernel's number is widened to serve as the overlay handle itself. It is written even
    // when the callback failed.
    args->hOverlay = reinterpret_cast<HANDLE>(uintptr_t(ov.hKernelOverlay));
    return e.Result(hr);
}

// Results are logged only. The list is emptied even when the runtime has no destroy entry, so a
// second call does nothing.
void DestroyPagingQueues(Device9* d, Entry& e) {
    for (D3DKMT_HANDLE queue : d->pagingQueues) {
        if (!d->callbacks->pfnDestroyPagingQueueCb) break;
        D3DDDI_DESTROYPAGINGQUEUE destroy = {queue};
        e.Add("destroyPagingQueue", uint64_t(uint32_t(d->callbacks->pfnDestroyPagingQueueCb(d->rtDevice, &destroy))));
    }
    d->pagingQueues.clear();
}

// Clearing context as well makes the next MakeContext build the contexts anew.
void DestroyContexts(Device9* d, Entry& e) {
    for (HANDLE context : d->contexts) {
        if (!d->callbacks->pfnDestroyContextCb) break;
        D3DDDICB_DESTROYCONTEXT destroy = {context};
        e.Add("destroyContext", uint64_t(uint32_t(d->callbacks->pfnDestroyContextCb(d->rtDevice, &destroy))));
    }
    d->contexts.clear();
    d->context = nullptr;
}

// The device's contexts: one per node through pfnCreateContextCb (the node's bit in
// EngineAffinity) the first time it renders. The first context's buffers are the ones written.
HRESULT MakeContext(Device9* d, Entry& e) {
    // Later calls return at once, so callers run this whenever they need a context or its buffer
    // sizes. A node count set afterwards doesn't change a device that already has its contexts.
    if (d->context) return S_OK;
    if (!d->callbacks->pfnCreateContextCb) return E_FAIL;
    unsigned nodes;
    {
        std::lock_guard<std::mutex> g(S().lock);
        nodes = S().nodes;
    }
    D3DDDICB_CREATECONTEXT c = {};
    // Counts down so that c ends as node 0's answer, whose buffers are used below. With two nodes,
    // node 1 is made first and node 0 is inserted in front of it, which leaves contexts in node
    // order.
    for (unsigned node = nodes; node-- > 0;) {
        c = D3DDDICB_CREATECONTEXT{};
        c.NodeOrdinal = node;
        // With two nodes, node 1 gets 2 and node 0 gets 1; a single node gets 0.
        c.EngineAffinity = nodes > 1 ? 1u << node : 0;
        const HRESULT hr = d->callbacks->pfnCreateContextCb(d->rtDevice, &c);
        e.Add("createContext", uint64_t(uint32_t(hr)));
        if (hr == S_OK && !c.hContext) return E_FAIL;
        if (hr != S_OK) {
            // The contexts made for higher nodes are undone, so the device is left with none and a
            // later call can try again.
            DestroyContexts(d, e);
            return hr;
        }
        d->contexts.insert(d->contexts.begin(), c.hContext);
    }
    // The patch list may be null here; RenderList tests it once there are entries to write.
    if (!c.pCommandBuffer || !c.pAllocationList) return E_FAIL;
    d->context = c.hContext;
    d->commandBuffer = static_cast<uint8_t*>(c.pCommandBuffer);
    d->commandBufferSize = c.CommandBufferSize;
    d->allocationList = static_cast<uint8_t*>(c.pAllocationList);
    d->allocationListSize = c.AllocationListSize;
    d->patchList = static_cast<uint8_t*>(c.pPatchLocationList);
    d->patchListSize = c.PatchLocationListSize;
    return S_OK;
}

// Writes the commands and their allocation list into the context's buffers and hands them to
// the runtime through pfnRenderCb; the runtime's answer names the buffers of the next render.
HRESULT RenderList(Device9* d, const std::vector<uint8_t>& commands, const std::vector<D3DKMT_HANDLE>& allocations) {
    Entry e(d->gpu, "Render9", {{"device", d->id}, {"bytes", commands.size()}, {"allocations", allocations.size()}});
    if (e.Injected()) return e.InjectedResult();
    if (!d->callbacks->pfnRenderCb) return e.Result(E_FAIL);
    // Render comes here without a context when nothing was recorded before, so one is made on
    // demand.
    HRESULT hr = MakeContext(d, e);
    if (hr != S_OK) return e.Result(hr);
    // Both limits are checked before anything is copied, as the buffers belong to the runtime.
    if (commands.size() > d->commandBufferSize || allocations.size() > d->allocationListSize)
        return e.Result(E_OUTOFMEMORY);
    if (!commands.empty()) std::memcpy(d->commandBuffer, commands.data(), commands.size());
    for (size_t i = 0; i < allocations.size(); ++i) {
        // One 8-byte entry: the handle, then a zero word. The third allocation lands at byte 16.
        const UINT entry[2] = {allocations[i], 0};
        std::memcpy(d->allocationList + i * sizeof entry, entry, sizeof entry);
    }
    // The patch entries set for every render, those whose allocation the list holds.
    std::vector<PatchEntry9> patches;
    {
        // Entries naming an index beyond this render's list are left out: with two allocations, an
        // entry for index 2 is skipped.
        std::lock_guard<std::mutex> g(S().lock);
        for (const PatchEntry9& p : S().patches)
            if (p.allocationIndex < allocations.size()) patches.push_back(p);
    }
    // Without entries no list is needed; otherwise the list must exist and have room for them.
    if (patches.size() > d->patchListSize || (!patches.empty() && !d->patchList)) return e.Result(E_OUTOFMEMORY);
    if (!patches.empty()) std::memcpy(d->patchList, patches.data(), patches.size() * sizeof(PatchEntry9));
    D3DDDICB_RENDER r = {};
    r.CommandLength = UINT(commands.size());
    r.NumAllocations = UINT(allocations.size());
    r.NumPatchLocations = UINT(patches.size());
    // The next buffers are asked for at the present sizes; the sizes in the answer are the ones
    // that count.
    r.NewCommandBufferSize = d->commandBufferSize;
    r.NewAllocationListSize = d->allocationListSize;
    r.hContext = d->context;
    // With more than one context the first is named in the broadcast list too, besides hContext.
    // The count is cut to what the array holds.
    if (d->contexts.size() > 1) {
        r.BroadcastContextCount = UINT(std::min<size_t>(d->contexts.size(), D3DDDI_MAX_BROADCAST_CONTEXT));
        for (UINT i = 0; i < r.BroadcastContextCount; ++i) r.BroadcastContext[i] = d->contexts[i];
    }
    hr = d->callbacks->pfnRenderCb(d->rtDevice, &r);
    if (hr != S_OK) return e.Result(hr);
    // A new command buffer and allocation list are taken over together, with their sizes and the
    // patch list. If either is null, the next render writes into the buffers in use.
    if (r.pNewCommandBuffer && r.pNewAllocationList) {
        d->commandBuffer = static_cast<uint8_t*>(r.pNewCommandBuffer);
        d->commandBufferSize = r.NewCommandBufferSize;
        d->allocationList = static_cast<uint8_t*>(r.pNewAllocationList);
        d->allocationListSize = r.NewAllocationListSize;
        d->patchList = static_cast<uint8_t*>(r.pNewPatchLocationList);
        d->patchListSize = r.NewPatchLocationListSize;
    }
    return S_OK;
}

// The given commands with every resource of the device in its allocation list.
HRESULT Render(Device9* d, const std::vector<uint8_t>& commands) {
    // Goes straight to RenderList, past pending, so commands recorded but not flushed stay waiting
    // behind this render.
    std::vector<D3DKMT_HANDLE> all;
    for (const auto& r : d->resources) all.push_back(r->allocation);
    return RenderList(d, commands, all);
}

// Hands the commands written since the last render to the runtime.
HRESULT FlushPending(Device9* d) {
    // An empty list makes no render and no log entry, and also no context.
    if (d->pending.empty()) return S_OK;
    const HRESULT hr = RenderList(d, d->pending, d->listed);
    // Cleared after a failure too: the commands are dropped, not tried again. Clearing listed at
    // the same time lets the indices of the next commands start at 0.
    d->pending.clear();
    d->listed.clear();
    return hr;
}

// Appends one command naming `uses` (by allocation-list index, in order, as `write` gets them);
// renders what is pending first when the command or its allocations would not fit.
template <class Body>
HRESULT Record(Device9* d, Entry& e, Op9 op, size_t bodyBytes, std::initializer_list<const Resource9*> uses,
               Body write) {
    // Comes first because the sizes tested below are known only from the context.
    HRESULT hr = MakeContext(d, e);
    if (hr != S_OK) return hr;
    // The body is rounded up to 4: 13 bytes become 16, and with the 8-byte header the record takes
    // 24.
    const size_t bytes = sizeof(CommandHeader9) + ((bodyBytes + 3) & ~size_t(3));
    // Counts the uses not yet listed. One resource used twice, as in a blit onto itself, counts as
    // 2 though it takes one entry, which at worst flushes a little early.
    auto fresh = [&] {
        size_t n = 0;
        for (const Resource9* r : uses)
            if (std::find(d->listed.begin(), d->listed.end(), r->allocation) == d->listed.end()) ++n;
        return n;
    };
    if (d->pending.size() + bytes > d->commandBufferSize || d->listed.size() + fresh() > d->allocationListSize) {
        hr = FlushPending(d);
        if (hr != S_OK) return hr;
    }
    // Tested again because a flush doesn't help a command larger than an empty buffer.
    if (bytes > d->commandBufferSize || uses.size() > d->allocationListSize) return E_OUTOFMEMORY;
    std::vector<uint32_t> indices;
    for (const Resource9* r : uses) {
        // An allocation already in the list is used again under its old index, so several commands
        // share one entry.
        auto at = std::find(d->listed.begin(), d->listed.end(), r->allocation);
        // Inserting may move the vector's memory, so the iterator it returns replaces the old one.
        if (at == d->listed.end()) at = d->listed.insert(d->listed.end(), r->allocation);
        indices.push_back(uint32_t(at - d->listed.begin()));
    }
    const CommandHeader9 header = {uint32_t(op), uint32_t(bytes)};
    const size_t start = d->pending.size();
    // The growth is zero-filled, so padding after the body is 0. The position is kept as an offset
    // because resize may move the bytes.
    d->pending.resize(start + bytes, 0);
    std::memcpy(&d->pending[start], &header, sizeof header);
    // The body's address holds for this call only, as the next record may move pending; indices
    // follow the order of uses.
    write(&d->pending[start + sizeof header], indices);
    return S_OK;
}

// Looks for the address among the device's own resources without reading through the handle; a
// resource of another device is not found.
Resource9* ResourceOf9(Device9* d, HANDLE h) {
    for (const auto& r : d->resources)
        if (r.get() == h) return r.get();
    return nullptr;
}

// Writes bytes into the device's first resource through pfnLockCb and pfnUnlockCb.
HRESULT Write(Device9* d, const std::vector<uint8_t>& bytes) {
    Entry e(d->gpu, "Write9", {{"device", d->id}, {"bytes", bytes.size()}});
    if (e.Injected()) return e.InjectedResult();
    // The first resource is the oldest one still alive, as new ones are appended.
    if (d->resources.empty()) return e.Result(E_FAIL);
    const D3DKMT_HANDLE allocation = d->resources.front()->allocation;
    void* data = nullptr;
    const HRESULT hr = LockAllocation(d, allocation, &data);
    if (hr != S_OK) return e.Result(hr);
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    return e.Result(UnlockAllocation(d, &allocation));
}

// Submits commands at a GPU address on every node's context through pfnSubmitCommandCb.
HRESULT Submit(Device9* d, uint64_t address, UINT length) {
    Entry e(d->gpu, "Submit9", {{"device", d->id}, {"address", address}, {"length", length}});
    if (e.Injected()) return e.InjectedResult();
    if (!d->callbacks->pfnSubmitCommandCb) return e.Result(E_FAIL);
    HRESULT hr = MakeContext(d, e);
    if (hr != S_OK) return e.Result(hr);
    D3DDDICB_SUBMITCOMMAND c = {};
    // The address is passed on as it is; no command bytes are copied and pending commands are not
    // flushed first.
    c.Commands = address;
    c.CommandLength = length;
    // Lists the contexts from node 0 on even when there is a single one, unlike RenderList, which
    // lists them only from two up.
    c.BroadcastContextCount = UINT(std::min<size_t>(d->contexts.size(), D3DDDI_MAX_BROADCAST_CONTEXT));
    for (UINT i = 0; i < c.BroadcastContextCount; ++i) c.BroadcastContext[i] = d->contexts[i];
    return e.Result(d->callbacks->pfnSubmitCommandCb(d->rtDevice, &c));
}

// One paging queue per index through pfnCreatePagingQueueCb, then every resource made resident
// on each queue.
HRESULT PagingQueues(Device9* d, const std::vector<UINT>& indices) {
    Entry e(d->gpu, "PagingQueues9", {{"device", d->id}, {"count", indices.size()}});
    if (e.Injected()) return e.InjectedResult();
    // Both entries are tested before a queue is made, so a missing one leaves no queue behind.
    if (!d->callbacks->pfnCreatePagingQueueCb || !d->callbacks->pfnMakeResidentCb) return e.Result(E_FAIL);
    std::vector<D3DKMT_HANDLE> resident;
    for (const auto& r : d->resources) resident.push_back(r->allocation);
    for (UINT index : indices) {
        D3DDDI_CREATEPAGINGQUEUE q = {};
        q.PhysicalAdapterIndex = index;
        HRESULT hr = d->callbacks->pfnCreatePagingQueueCb(d->rtDevice, &q);
        if (hr != S_OK) return e.Result(hr);
        // Kept before the residency call, so DestroyDevice9 also destroys a queue on which that
        // call failed.
        d->pagingQueues.push_back(q.hPagingQueue);
        D3DDDI_MAKERESIDENT m = {};
        m.hPagingQueue = q.hPagingQueue;
        m.NumAllocations = UINT(resident.size());
        m.AllocationList = resident.data();
        hr = d->callbacks->pfnMakeResidentCb(d->rtDevice, &m);
        // Creation must give exactly S_OK, while here other success codes pass. The queues made
        // before a failure stay with the device.
        if (FAILED(hr)) return e.Result(hr);
    }
    return S_OK;
}

// The escape packet with the first resource's allocation handle written at `allocationAt`
// (when the packet holds it), through pfnEscapeCb naming the device.
HRESULT Escape(Device9* d, std::vector<uint8_t> packet, size_t allocationAt) {
    Entry e(d->gpu, "Escape9", {{"device", d->id}, {"bytes", packet.size()}});
    if (e.Injected()) return e.InjectedResult();
    if (!d->callbacks->pfnEscapeCb) return e.Result(E_FAIL);
    // The packet is this call's own copy, so one device's handle doesn't reach the next device's
    // packet. A 16-byte packet takes the handle at 12 but not at 13.
    if (!d->resources.empty() && allocationAt + 4 <= packet.size())
        std::memcpy(&packet[allocationAt], &d->resources.front()->allocation, 4);
    D3DDDICB_ESCAPE escape = {};
    escape.hDevice = d->rtDevice;
    escape.pPrivateDriverData = packet.empty() ? nullptr : packet.data();
    escape.PrivateDriverDataSize = UINT(packet.size());
    // The first argument is the runtime's adapter handle; the device goes in the structure.
    return e.Result(d->callbacks->pfnEscapeCb(d->rtAdapter, &escape));
}

// The residency of every resource of the device through pfnQueryResidencyCb.
HRESULT Residency(Device9* d, std::vector<UINT>* status) {
    Entry e(d->gpu, "Residency9", {{"device", d->id}});
    if (e.Injected()) return e.InjectedResult();
    if (!d->callbacks->pfnQueryResidencyCb) return e.Result(E_FAIL);
    std::vector<D3DKMT_HANDLE> handles;
    for (const auto& r : d->resources) handles.push_back(r->allocation);
    // Sized before the call, so the runtime has one slot per handle to write.
    status->assign(handles.size(), 0);
    D3DDDICB_QUERYRESIDENCY q = {nullptr, UINT(handles.size()), handles.data(), status->data()};
    return e.Result(d->callbacks->pfnQueryResidencyCb(d->rtDevice, &q));
}

// Offers every resource of the device, or reclaims them (with what was discarded).
HRESULT Offer(Device9* d, bool reclaim, std::vector<BOOL>* discarded) {
    // discarded is used only when reclaiming, so an offer may pass null.
    Entry e(d->gpu, reclaim ? "Reclaim9" : "Offer9", {{"device", d->id}});
    if (e.Injected()) return e.InjectedResult();
    std::vector<D3DKMT_HANDLE> handles;
    for (const auto& r : d->resources) handles.push_back(r->allocation);
    if (!reclaim) {
        if (!d->callbacks->pfnOfferAllocationsCb) return e.Result(E_FAIL);
        D3DDDICB_OFFERALLOCATIONS o = {nullptr, handles.data(), UINT(handles.size()), 1};
        return e.Result(d->callbacks->pfnOfferAllocationsCb(d->rtDevice, &o));
    }
    if (!d->callbacks->pfnReclaimAllocationsCb) return e.Result(E_FAIL);
    discarded->assign(handles.size(), FALSE);
    D3DDDICB_RECLAIMALLOCATIONS r = {nullptr, handles.data(), discarded->data(), UINT(handles.size())};
    return e.Result(d->callbacks->pfnReclaimAllocationsCb(d->rtDevice, &r));
}

// On the second forms: a signal of one object on node 0's context, then a GPU signal of it on
// every node's context; a wait on node 0's context, then a GPU wait there.
HRESULT SecondSync(Device9* d, bool signal, D3DKMT_HANDLE object) {
    const D3DDDI_DEVICECALLBACKS* cb = d->callbacks;
    if (signal) {
        // Both entries are tested before the first signal, so a missing one doesn't leave half the
        // pair done.
        if (!cb->pfnSignalSynchronizationObject2Cb || !cb->pfnSignalSynchronizationObjectFromGpu2Cb) return E_FAIL;
        D3DDDICB_SIGNALSYNCHRONIZATIONOBJECT2 a = {};
        a.hContext = d->context;
        a.ObjectCount = 1;
        a.ObjectHandleArray[0] = object;
        HRESULT hr = cb->pfnSignalSynchronizationObject2Cb(d->rtDevice, &a);
        if (hr != S_OK) return hr;
        D3DDDICB_SIGNALSYNCHRONIZATIONOBJECTFROMGPU2 g = {};
        g.ObjectCount = 1;
        g.ObjectHandleArray = &object;
        g.BroadcastContextCount = UINT(std::min<size_t>(d->contexts.size(), D3DDDI_MAX_BROADCAST_CONTEXT));
        g.BroadcastContextArray = d->contexts.data();
        // Counts up before use: the first signal of a device has value 1, the second 2. It
        // advances even if the callback then fails.
        g.FenceValue = ++d->fence;
        return cb->pfnSignalSynchronizationObjectFromGpu2Cb(d->rtDevice, &g);
    }
    if (!cb->pfnWaitForSynchronizationObject2Cb || !cb->pfnWaitForSynchronizationObjectFromGpuCb) return E_FAIL;
    D3DDDICB_WAITFORSYNCHRONIZATIONOBJECT2 a = {};
    a.hContext = d->context;
    a.ObjectCount = 1;
    a.ObjectHandleArray[0] = object;
    HRESULT hr = cb->pfnWaitForSynchronizationObject2Cb(d->rtDevice, &a);
    if (hr != S_OK) return hr;
    // Waits for the last value signalled by this device, or 0 if there was none.
    const UINT64 value = d->fence;
    const D3DDDICB_WAITFORSYNCHRONIZATIONOBJECTFROMGPU g = {d->context, 1, &object, &value};
    return cb->pfnWaitForSynchronizationObjectFromGpuCb(d->rtDevice, &g);
}

// A signal or a wait of one object on node 0's context.
HRESULT Sync(Device9* d, bool signal, D3DKMT_HANDLE object) {
    Entry e(d->gpu, signal ? "Signal9" : "Wait9", {{"device", d->id}});
    if (e.Injected()) return e.InjectedResult();
    // SecondSync and the first forms below all name d->context, so it must exist by now.
    HRESULT hr = MakeContext(d, e);
    if (hr != S_OK) return e.Result(hr);
    if (d->second) return e.Result(SecondSync(d, signal, object));
    if (signal) {
        if (!d->callbacks->pfnSignalSynchronizationObjectCb) return e.Result(E_FAIL);
        D3DDDICB_SIGNALSYNCHRONIZATIONOBJECT a = {};
        a.hContext = d->context;
        a.ObjectCount = 1;
        a.ObjectHandleArray[0] = object;
        return e.Result(d->callbacks->pfnSignalSynchronizationObjectCb(d->rtDevice, &a));
    }
    if (!d->callbacks->pfnWaitForSynchronizationObjectCb) return e.Result(E_FAIL);
    D3DDDICB_WAITFORSYNCHRONIZATIONOBJECT a = {d->context, 1, &object};
    return e.Result(d->callbacks->pfnWaitForSynchronizationObjectCb(d->rtDevice, &a));
}

// The display mode of the device's first resource through pfnSetDisplayModeCb, after the
// commands written before; the runtime's attribute goes to *attribute.
HRESULT DisplayMode(Device9* d, UINT* attribute) {
    Entry e(d->gpu, "DisplayMode9", {{"device", d->id}});
    if (e.Injected()) return e.InjectedResult();
    if (!d->callbacks->pfnSetDisplayModeCb || d->resources.empty()) return e.Result(E_FAIL);
    // Pending commands go first; if they fail, the mode is left unchanged and *attribute is not
    // written.
    HRESULT hr = FlushPending(d);
    if (hr != S_OK) return e.Result(hr);
    D3DDDICB_SETDISPLAYMODE m = {d->resources.front()->allocation, 0};
    hr = d->callbacks->pfnSetDisplayModeCb(d->rtDevice, &m);
    *attribute = m.PrivateDriverFormatAttribute;
    e.Add("attribute", m.PrivateDriverFormatAttribute);
    return e.Result(hr);
}

// Presents a resource from node 0's context, after the commands written before it.
HRESULT PresentResource(Device9* d, const Resource9* source, const Resource9* destination) {
    Entry e(d->gpu, "Present9", {{"device", d->id}});
    if (e.Injected()) return e.InjectedResult();
    if (!d->callbacks->pfnPresentCb || !source) return e.Result(E_FAIL);
    // Made explicitly, since FlushPending with nothing pending makes no context and the present
    // names one.
    HRESULT hr = MakeContext(d, e);
    if (hr == S_OK) hr = FlushPending(d);
    if (hr != S_OK) return e.Result(hr);
    D3DDDICB_PRESENT p = {};
    p.hSrcAllocation = source->allocation;
    // A missing destination is passed as handle 0.
    p.hDstAllocation = destination ? destination->allocation : 0;
    p.hContext = d->context;
    e.Add("source", p.hSrcAllocation);
    return e.Result(d->callbacks->pfnPresentCb(d->rtDevice, &p));
}

// Presents the device's first resource.
HRESULT Present(Device9* d) {
    // Without resources the source is null, which PresentResource answers with E_FAIL.
    return PresentResource(d, d->resources.empty() ? nullptr : d->resources.front().get(), nullptr);
}

// ---------------------------------------------------------------------------------------
// The device's rendering entries: state is kept by the driver, work is written as commands
// ---------------------------------------------------------------------------------------
// Starts an entry of a live device: false (with the result in *hr) when the device is unknown
// or the entry is to fail.
bool Start(Entry& e, Device9* d, HRESULT* hr) {
    // Called after the Entry is made, so a bad handle or an injected failure is logged too. An
    // unknown device is reported ahead of an injected failure.
    if (!d) {
        *hr = e.Result(E_INVALIDARG);
        return false;
    }
    if (e.Injected()) {
        *hr = e.InjectedResult();
        return false;
    }
    return true;
}

HRESULT APIENTRY SetRenderTarget9(HANDLE h, const D3DDDIARG_SETRENDERTARGET* a) {
    Device9* d = DeviceOf(h);
    Entry e(d ? d->gpu : 0, "SetRenderTarget9", {{"device", d ? d->id : 0}});
    HRESULT hr;
    if (!Start(e, d, &hr)) return hr;
    if (!a) return e.Result(E_INVALIDARG);
    // A null handle unbinds the target. A handle that is not found, or is not of a drawn format,
    // is refused and the old target stays.
    Resource9* r = a->hRenderTarget ? ResourceOf9(d, a->hRenderTarget) : nullptr;
    if (a->hRenderTarget && (!r || !IsImageFormat9(r->format))) return e.Result(E_INVALIDARG);
    // Other indices are checked like index 0 but then have no effect.
    if (a->RenderTargetIndex == 0) d->target = r;
    return S_OK;
}

HRESULT APIENTRY SetTexture9(HANDLE h, UINT stage, HANDLE texture) {
    Device9* d = DeviceOf(h);
    Entry e(d ? d->gpu : 0, "SetTexture9", {{"device", d ? d->id : 0}, {"slot", stage}});
    HRESULT hr;
    if (!Start(e, d, &hr)) return hr;
    Resource9* r = texture ? ResourceOf9(d, texture) : nullptr;
    if (texture && (!r || !IsImageFormat9(r->format))) return e.Result(E_INVALIDARG);
    // Only stage 0 reaches the draws; a texture for another stage is checked and not kept.
    if (stage == 0) d->texture = r;
    return S_OK;
}

HRESULT APIENTRY SetStreamSource9(HANDLE h, const D3DDDIARG_SETSTREAMSOURCE* a) {
    Device9* d = DeviceOf(h);
    Entry e(d ? d->gpu : 0, "SetStreamSource9", {{"device", d ? d->id : 0}});
    HRESULT hr;
    if (!Start(e, d, &hr)) return hr;
    if (!a) return e.Result(E_INVALIDARG);
    // A resource of the device will do here whether it is a buffer or an image, since the format
    // is not tested.
    Resource9* r = a->hVertexBuffer ? ResourceOf9(d, a->hVertexBuffer) : nullptr;
    if (a->hVertexBuffer && !r) return e.Result(E_INVALIDARG);
    e.Add("stride", a->Stride);
    e.Add("offset", a->Offset);
    if (a->Stream == 0) {
        d->stream = r;
        d->streamOffset = a->Offset;
        d->streamStride = a->Stride;
    }
    return S_OK;
}

HRESULT APIENTRY SetViewport9(HANDLE h, const D3DDDIARG_VIEWPORTINFO* a) {
    Device9* d = DeviceOf(h);
    Entry e(d ? d->gpu : 0, "SetViewport9", {{"device", d ? d->id : 0}});
    HRESULT hr;
    if (!Start(e, d, &hr)) return hr;
    if (!a) return e.Result(E_INVALIDARG);
    // Stored as floats, the form Draw9 carries. Until this is called the viewport is all zero, and
    // a width of 0 means the whole target.
    const float v[4] = {float(a->X), float(a->Y), float(a->Width), float(a->Height)};
    std::memcpy(d->viewport, v, sizeof v);
    return S_OK;
}

// Register 0 is what the GPU's pixel stage adds; the others are accepted and not kept.
HRESULT APIENTRY SetPixelShaderConst9(HANDLE h, const D3DDDIARG_SETPIXELSHADERCONST* a, const FLOAT* data) {
    Device9* d = DeviceOf(h);
    Entry e(d ? d->gpu : 0, "SetPixelShaderConst9", {{"device", d ? d->id : 0}});
    HRESULT hr;
    if (!Start(e, d, &hr)) return hr;
    if (!a || (a->Count && !data)) return e.Result(E_INVALIDARG);
    e.Add("start", a->Register);
    e.Add("count", a->Count);
    // Copies the first four floats, so register 0 alone even when Count is larger; a range
    // starting at a later register leaves it unchanged.
    if (a->Register == 0 && a->Count >= 1) std::memcpy(d->constant, data, sizeof d->constant);
    return S_OK;
}

// Clears the whole render target (rectangles are not drawn apart); depth and stencil are not
// kept by this device.
// Clears the render target, whole or in each of the rectangles given.
HRESULT APIENTRY ClearEntry9(HANDLE h, const D3DDDIARG_CLEAR* a, UINT rects, const D3DDDI_RECT* rect) {
    Device9* d = DeviceOf(h);
    Entry e(d ? d->gpu : 0, "Clear9", {{"device", d ? d->id : 0}, {"count", rects}});
    HRESULT hr;
    if (!Start(e, d, &hr)) return hr;
    if (!a || (rects && !rect)) return e.Result(E_INVALIDARG);
    e.Add("flags", a->Flags);
    // Without the target flag there is nothing to record, and the clear succeeds even when no
    // target is bound.
    if (!(a->Flags & D3DCLEAR_TARGET)) return S_OK;
    if (!d->target) return e.Result(E_INVALIDARG);
    const UINT colour = a->FillColor;
    hr = S_OK;
    // Runs once for the whole target when no rectangle is given, else one command per rectangle. A
    // failure ends the loop without undoing what came before.
    for (UINT i = 0; i < (rects ? rects : 1) && hr == S_OK; ++i) {
        // 8 bytes for the whole target, 24 with a rectangle; the record's length is what tells the
        // two apart.
        const size_t body = sizeof(Clear9) + (rects ? sizeof(ClearRect9) : 0);
        hr = Record(d, e, Op9::Clear, body, {d->target}, [&](uint8_t* p, const std::vector<uint32_t>& at) {
            const Clear9 c = {at[0], colour};
            std::memcpy(p, &c, sizeof c);
            if (!rects) return;
            const ClearRect9 r = {{rect[i].left, rect[i].top, rect[i].right, rect[i].bottom}};
            std::memcpy(p + sizeof c, &r, sizeof r);
        });
    }
    return e.Result(hr);
}

HRESULT APIENTRY DrawPrimitive9(HANDLE h, const D3DDDIARG_DRAWPRIMITIVE* a, const UINT*) {
    Device9* d = DeviceOf(h);
    Entry e(d ? d->gpu : 0, "DrawPrimitive9", {{"device", d ? d->id : 0}});
    HRESULT hr;
    if (!Start(e, d, &hr)) return hr;
    if (!a) return e.Result(E_INVALIDARG);
    e.Add("start", a->VStart);
    e.Add("count", a->PrimitiveCount);
    if (!d->target || !d->stream) return e.Result(E_INVALIDARG);
    uint64_t vertices;
    if (a->PrimitiveType == D3DPT_TRIANGLELIST) {
        // Four triangles take 12 vertices as a list and 6 as a strip; a strip of 0 takes 0, not 2.
        // The sum is in 64 bits so the limit check below can catch a count too large for Draw9.
        vertices = uint64_t(a->PrimitiveCount) * 3;
    } else if (a->PrimitiveType == D3DPT_TRIANGLESTRIP) {
        vertices = a->PrimitiveCount ? uint64_t(a->PrimitiveCount) + 2 : 0;
    } else {
        return e.Result(E_INVALIDARG);
    }
    if (vertices > UINT32_MAX) return e.Result(E_INVALIDARG);
    // The order fixes the meaning of the indices in the lambda: 0 target, 1 vertices, 2 texture.
    // Both lists are named variables, so their arrays outlive the call that a copy of one is
    // passed to.
    std::initializer_list<const Resource9*> textured = {d->target, d->stream, d->texture};
    std::initializer_list<const Resource9*> plain = {d->target, d->stream};
    return e.Result(Record(d, e, Op9::Draw, sizeof(Draw9), d->texture ? textured : plain,
                           [&](uint8_t* p, const std::vector<uint32_t>& at) {
                               Draw9 c = {};
                               c.target = at[0];
                               c.vertices = at[1];
                               c.texture = at.size() > 2 ? at[2] : kNoResource9;
                               // The bound state is copied into the command, so later changes of
                               // stream, viewport or constant don't affect this draw.
                               c.stride = d->streamStride;
                               c.offset = d->streamOffset;
                               c.start = a->VStart;
                               c.count = UINT(vertices);
                               c.topology = a->PrimitiveType;
                               std::memcpy(c.viewport, d->viewport, sizeof c.viewport);
                               std::memcpy(c.constant, d->constant, sizeof c.constant);
                               std::memcpy(p, &c, sizeof c);
                           }));
}

HRESULT APIENTRY BltEntry9(HANDLE h, const D3DDDIARG_BLT* a) {
    Device9* d = DeviceOf(h);
    Entry e(d ? d->gpu : 0, "Blt9", {{"device", d ? d->id : 0}});
    HRESULT hr;
    if (!Start(e, d, &hr)) return hr;
    if (!a) return e.Result(E_INVALIDARG);
    // Source and destination may be the same resource, and then get the same index.
    Resource9* src = ResourceOf9(d, a->hSrcResource);
    Resource9* dst = ResourceOf9(d, a->hDstResource);
    if (!src || !dst || !IsImageFormat9(src->format) || !IsImageFormat9(dst->format)) return e.Result(E_INVALIDARG);
    return e.Result(Record(d, e, Op9::Blt, sizeof(Blt9), {src, dst}, [&](uint8_t* p, const std::vector<uint32_t>& at) {
        const Blt9 c = {at[0], at[1], {a->SrcRect.left, a->SrcRect.top, a->SrcRect.right, a->SrcRect.bottom},
                        {a->DstRect.left, a->DstRect.top, a->DstRect.right, a->DstRect.bottom}};
        std::memcpy(p, &c, sizeof c);
    }));
}

// Locks the resource's memory through pfnLockCb, after the commands written before.
HRESULT APIENTRY Lock9(HANDLE h, D3DDDIARG_LOCK* a) {
    Device9* d = DeviceOf(h);
    Entry e(d ? d->gpu : 0, "Lock9", {{"device", d ? d->id : 0}});
    HRESULT hr;
    if (!Start(e, d, &hr)) return hr;
    Resource9* r = a ? ResourceOf9(d, a->hResource) : nullptr;
    // A resource can be locked once at a time; a second lock is refused until Unlock9 clears the
    // pointer.
    if (!r || r->locked) return e.Result(E_INVALIDARG);
    // Goes first so the commands written earlier have been handed over before the CPU gets the
    // memory.
    hr = FlushPending(d);
    if (hr != S_OK) return e.Result(hr);
    void* data = nullptr;
    hr = LockAllocation(d, r->allocation, &data);
    if (hr != S_OK) return e.Result(hr);
    r->locked = static_cast<uint8_t*>(data);
    a->pSurfData = data;
    // An image 256 texels wide has a pitch of 1024. A buffer's pitch is its whole size and its
    // height 1, so SlicePitch equals bytes as well.
    a->Pitch = IsImageFormat9(r->format) ? r->width * 4 : r->bytes;
    a->SlicePitch = a->Pitch * r->height;
    e.Add("bytes", r->bytes);
    return S_OK;
}

// Unlocks through pfnUnlockCb, then writes the resource's bytes as uploads, so that the copy
// of every node the commands reach holds what the CPU wrote.
HRESULT APIENTRY Unlock9(HANDLE h, const D3DDDIARG_UNLOCK* a) {
    Device9* d = DeviceOf(h);
    Entry e(d ? d->gpu : 0, "Unlock9", {{"device", d ? d->id : 0}});
    HRESULT hr;
    if (!Start(e, d, &hr)) return hr;
    Resource9* r = a ? ResourceOf9(d, a->hResource) : nullptr;
    if (!r || !r->locked) return e.Result(E_INVALIDARG);
    // Copied before the unlock, after which the runtime's memory may no longer be read.
    const std::vector<uint8_t> bytes(r->locked, r->locked + r->bytes);
    // Cleared before the callback, so the resource counts as unlocked even if the callback fails.
    r->locked = nullptr;
    hr = UnlockAllocation(d, &r->allocation);
    if (hr != S_OK) return e.Result(hr);
    hr = MakeContext(d, e);
    if (hr != S_OK) return e.Result(hr);
    // The most upload bytes one record can carry, kept a multiple of 4. A 64-byte buffer leaves 48
    // after 16 bytes of headers, and 100 bytes go as 48, 48 and 4. A buffer of 20 bytes or fewer
    // gives 0.
    const size_t room = d->commandBufferSize > sizeof(CommandHeader9) + sizeof(Upload9) + 4
                            ? (d->commandBufferSize - sizeof(CommandHeader9) - sizeof(Upload9)) & ~size_t(3)
                            : 0;
    // A room of 0 would make the loop below stand still; a resource without bytes needs none and
    // passes.
    if (!room && !bytes.empty()) return e.Result(E_OUTOFMEMORY);
    // The offsets step by room, and Record may hand over earlier pieces when the buffer is full.
    for (size_t at = 0; at < bytes.size() && hr == S_OK; at += room) {
        const size_t n = std::min(room, bytes.size() - at);
        hr = Record(d, e, Op9::Upload, sizeof(Upload9) + n, {r}, [&](uint8_t* p, const std::vector<uint32_t>& list) {
            const Upload9 u = {list[0], uint32_t(at)};
            std::memcpy(p, &u, sizeof u);
            std::memcpy(p + sizeof u, bytes.data() + at, n);
        });
    }
    return e.Result(hr);
}

HRESULT APIENTRY Present9(HANDLE h, const D3DDDIARG_PRESENT* a) {
    Device9* d = DeviceOf(h);
    Entry e(d ? d->gpu : 0, "PresentEntry9", {{"device", d ? d->id : 0}});
    HRESULT hr;
    if (!Start(e, d, &hr)) return hr;
    Resource9* src = a ? ResourceOf9(d, a->hSrcResource) : nullptr;
    if (!src || !IsImageFormat9(src->format)) return e.Result(E_INVALIDARG);
    // A destination that the device doesn't own is treated as none. The log gets two entries for a
    // present: this one and the nested one of PresentResource.
    return e.Result(PresentResource(d, src, a->hDstResource ? ResourceOf9(d, a->hDstResource) : nullptr));
}

HRESULT APIENTRY Flush9(HANDLE h) {
    Device9* d = DeviceOf(h);
    Entry e(d ? d->gpu : 0, "Flush9", {{"device", d ? d->id : 0}});
    HRESULT hr;
    if (!Start(e, d, &hr)) return hr;
    return e.Result(FlushPending(d));
}

// Every device entry by its logged name, for leaving entries out on request.
void FillDeviceFuncs9(D3DDDI_DEVICEFUNCS* f) {
    f->pfnCreateResource = &CreateResource9;
    f->pfnCreateResource2 = &CreateResource2_9;
    f->pfnDestroyResource = &DestroyResource9;
    f->pfnCreateOverlay = &CreateOverlay9;
    f->pfnSetRenderTarget = &SetRenderTarget9;
    f->pfnSetTexture = &SetTexture9;
    f->pfnSetStreamSource = &SetStreamSource9;
    f->pfnSetViewport = &SetViewport9;
    f->pfnSetPixelShaderConst = &SetPixelShaderConst9;
    f->pfnClear = &ClearEntry9;
    f->pfnDrawPrimitive = &DrawPrimitive9;
    f->pfnBlt = &BltEntry9;
    f->pfnLock = &Lock9;
    f->pfnUnlock = &Unlock9;
    f->pfnPresent = &Present9;
    f->pfnFlush = &Flush9;
    std::set<std::string> missing;
    {
        std::lock_guard<std::mutex> g(S().lock);
        missing = S().missingEntries;
    }
    // The slots are handled as void pointers so one loop can null them. Names match those in the
    // entries' log records, such as "PresentEntry9". DestroyResource9 is not in the list, so
    // naming it has no effect.
    const std::pair<const char*, void**> slots[] = {
        {"CreateResource9", reinterpret_cast<void**>(&f->pfnCreateResource)},
        {"CreateResource2_9", reinterpret_cast<void**>(&f->pfnCreateResource2)},
        {"CreateOverlay9", reinterpret_cast<void**>(&f->pfnCreateOverlay)},
        {"SetRenderTarget9", reinterpret_cast<void**>(&f->pfnSetRenderTarget)},
        {"SetTexture9", reinterpret_cast<void**>(&f->pfnSetTexture)},
        {"SetStreamSource9", reinterpret_cast<void**>(&f->pfnSetStreamSource)},
        {"SetViewport9", reinterpret_cast<void**>(&f->pfnSetViewport)},
        {"SetPixelShaderConst9", reinterpret_cast<void**>(&f->pfnSetPixelShaderConst)},
        {"Clear9", reinterpret_cast<void**>(&f->pfnClear)},
        {"DrawPrimitive9", reinterpret_cast<void**>(&f->pfnDrawPrimitive)},
        {"Blt9", reinterpret_cast<void**>(&f->pfnBlt)},
        {"Lock9", reinterpret_cast<void**>(&f->pfnLock)},
        {"Unlock9", reinterpret_cast<void**>(&f->pfnUnlock)},
        {"PresentEntry9", reinterpret_cast<void**>(&f->pfnPresent)},
        {"Flush9", reinterpret_cast<void**>(&f->pfnFlush)},
    };
    // A name that matches no slot is passed over.
    for (const auto& [name, slot] : slots)
        if (missing.count(name)) *slot = nullptr;
}

HRESULT APIENTRY DestroyDevice9(HANDLE h) {
    Device9* d = DeviceOf(h);
    Entry e(d ? d->gpu : 0, "DestroyDevice9", {{"device", d ? d->id : 0}});
    if (!d) return e.Result(E_INVALIDARG);
    {
        // Taken off the list first, so steps started through EachDevice from here on don't pick
        // it.
        std::lock_guard<std::mutex> g(S().lock);
        --S().liveDevices;
        auto& list = S().devices;
        list.erase(std::remove(list.begin(), list.end(), d), list.end());
    }
    // What was written still runs before the device goes.
    e.Add("flush", uint64_t(uint32_t(FlushPending(d))));
    // Follows the flush, which still renders on the contexts destroyed below.
    DestroyPagingQueues(d, e);
    DestroyContexts(d, e);
    // Marks the memory as no device before it is freed. The remaining resource objects go with the
    // device that owns them.
    d->magic = 0;
    delete d;
    return S_OK;
}

// ---------------------------------------------------------------------------------------
// The adapter functions
// ---------------------------------------------------------------------------------------
HRESULT APIENTRY GetCaps9(HANDLE h, const D3DDDIARG_GETCAPS* args) {
    Adapter9* a = AdapterOf(h);
    Entry e(a ? a->gpu : 0, "GetCaps9", {{"adapter", a ? a->id : 0}});
    if (!a || !args) return e.Result(E_INVALIDARG);
    e.Add("type", args->Type);
    e.Add("size", args->DataSize);
    if (e.Injected()) return e.InjectedResult();
    std::vector<uint8_t> answer;
    {
        // Held while the answer is copied out, as the setters replace these vectors.
        std::lock_guard<std::mutex> g(S().lock);
        const GpuCaps9& caps = S().gpus[a->gpu];
        auto set = caps.other.find(args->Type);
        if (args->Type == D3DDDICAPS_GETFORMATCOUNT && set != caps.other.end()) {
            answer = set->second;  // a count that need not match the list
        } else if (args->Type == D3DDDICAPS_GETFORMATCOUNT) {
            UINT n = UINT(caps.formats.size());
            answer.assign(reinterpret_cast<const uint8_t*>(&n), reinterpret_cast<const uint8_t*>(&n) + 4);
        } else if (args->Type == D3DDDICAPS_GETFORMATDATA) {
            const auto* p = reinterpret_cast<const uint8_t*>(caps.formats.data());
            answer.assign(p, p + caps.formats.size() * sizeof(FORMATOP));
        } else if (args->Type == D3DDDICAPS_GETMULTISAMPLEQUALITYLEVELS) {
            // This query writes into the caller's structure directly and checks its size itself,
            // as the common check below is for answers built as bytes.
            if (!args->pData || args->DataSize < sizeof(DDIMULTISAMPLEQUALITYLEVELSDATA)) return e.Result(E_INVALIDARG);
            auto* q = static_cast<DDIMULTISAMPLEQUALITYLEVELSDATA*>(args->pData);
            q->QualityLevels = caps.qualityLevels;
            e.Add("levels", caps.qualityLevels);
            return S_OK;
        } else {
            auto it = caps.other.find(args->Type);
            if (it == caps.other.end()) return e.Result(E_INVALIDARG);
            answer = it->second;
        }
    }
    // A buffer larger than the answer is accepted and its tail left as it was. A smaller one gets
    // nothing.
    if (!args->pData || args->DataSize < answer.size()) return e.Result(E_INVALIDARG);
    if (!answer.empty()) std::memcpy(args->pData, answer.data(), answer.size());
    return S_OK;
}

HRESULT APIENTRY CreateDevice9(HANDLE h, D3DDDIARG_CREATEDEVICE* args) {
    Adapter9* a = AdapterOf(h);
    Entry e(a ? a->gpu : 0, "CreateDevice9", {{"adapter", a ? a->id : 0}});
    if (!a || !args) return e.Result(E_INVALIDARG);
    e.Add("version", args->Version);
    e.Add("rtDevice", uint64_t(uintptr_t(args->hDevice)));
    if (e.Injected()) return e.InjectedResult();
    if (!args->pDeviceFuncs || !args->pCallbacks) return e.Result(E_INVALIDARG);
    // Until it is listed at the end, the device is known to this call alone, so a failure can
    // delete it directly.
    auto* d = new Device9;
    d->gpu = a->gpu;
    d->id = NextObjectId();
    d->rtAdapter = a->rtAdapter;
    d->rtDevice = args->hDevice;
    // The pointer is kept, not a copy of the table, so the table must outlive the device.
    d->callbacks = args->pCallbacks;
    d->version = args->Version;
    // The table is as long as the Version makes it: its second forms are read only from 0x5002.
    d->second = a->wddm2Kernel && d->version >= 0x5002 && d->callbacks->pfnLock2Cb && d->callbacks->pfnUnlock2Cb &&
                d->callbacks->pfnDeallocate2Cb && d->callbacks->pfnCreatePagingQueueCb;
    // True needs the adapter's kernel answer, Version 0x5002 or later and the four second-form
    // entries; missing one keeps the device on the first forms.
    e.Add("secondForms", d->second ? 1 : 0);
    if (d->second) {
        // One paging queue per node, as the device is made.
        unsigned nodes;
        {
            std::lock_guard<std::mutex> g(S().lock);
            nodes = S().nodes;
        }
        for (UINT node = 0; node < nodes; ++node) {
            D3DDDI_CREATEPAGINGQUEUE q = {};
            q.PhysicalAdapterIndex = node;
            const HRESULT hr = d->callbacks->pfnCreatePagingQueueCb(d->rtDevice, &q);
            e.Add("createPagingQueue", uint64_t(uint32_t(hr)));
            if (hr != S_OK) {
                // Destroys the queues of lower nodes, which a failure at node 1 or later would
                // otherwise leave behind.
                DestroyPagingQueues(d, e);
                delete d;
                return e.Result(hr);
            }
            d->pagingQueues.push_back(q.hPagingQueue);
        }
    }
    D3DDDI_DEVICEFUNCS* f = args->pDeviceFuncs;
    FillDeviceFuncs9(f);
    // Set apart from FillDeviceFuncs9, so this entry can't be left out by name.
    f->pfnDestroyDevice = &DestroyDevice9;
    // One escape naming the device, as a driver asks the kernel driver about it at creation.
    if (d->callbacks->pfnEscapeCb) {
        UINT packet[4] = {0x39474453, 0, 0, 0};
        D3DDDICB_ESCAPE escape = {};
        escape.hDevice = d->rtDevice;
        escape.pPrivateDriverData = packet;
        escape.PrivateDriverDataSize = sizeof packet;
        HRESULT hr = d->callbacks->pfnEscapeCb(d->rtAdapter, &escape);
        // The result is only logged; a failing escape doesn't stop the creation.
        e.Add("escape", uint64_t(uint32_t(hr)));
    }
    // Overwrites the runtime's handle, which rtDevice has kept since above. From now on the
    // runtime passes this pointer back.
    args->hDevice = d;
    e.Add("device", d->id);
    // Listed last, so EachDevice meets only devices that are complete.
    std::lock_guard<std::mutex> g(S().lock);
    ++S().liveDevices;
    S().devices.push_back(d);
    return S_OK;
}

HRESULT APIENTRY CloseAdapter9(HANDLE h) {
    Adapter9* a = AdapterOf(h);
    Entry e(a ? a->gpu : 0, "CloseAdapter9", {{"adapter", a ? a->id : 0}});
    if (!a) return e.Result(E_INVALIDARG);
    // Unlike DestroyDevice9, this entry honours an injected failure, and then the adapter stays
    // open.
    if (e.Injected()) return e.InjectedResult();
    a->magic = 0;
    {
        std::lock_guard<std::mutex> g(S().lock);
        auto& list = S().adapters;
        list.erase(std::remove(list.begin(), list.end(), a), list.end());
    }
    delete a;
    return S_OK;
}

// Opens one adapter for the given GPU, fills the runtime's function table and puts the new
// adapter's handle in args. name is the logged function, so failures can be injected under it.
HRESULT OpenOne(D3DDDIARG_OPENADAPTER* args, unsigned gpu, const char* name) {
    Entry e(gpu, name);
    if (!args || !args->pAdapterFuncs) return e.Result(E_INVALIDARG);
    e.Add("interface", args->Interface);
    e.Add("version", args->Version);
    // Logged here because hAdapter is overwritten with the driver's handle below.
    e.Add("rtAdapter", uint64_t(uintptr_t(args->hAdapter)));
    if (e.Injected()) return e.InjectedResult();
    auto* a = new Adapter9;
    a->gpu = gpu;
    a->id = NextObjectId();
    a->rtAdapter = args->hAdapter;
    a->callbacks = args->pAdapterCallbacks;
    a->interfaceVersion = args->Interface;
    a->version = args->Version;
    bool noGetCaps;
    {
        std::lock_guard<std::mutex> g(S().lock);
        noGetCaps = S().noGetCaps;
        args->DriverVersion = S().driverVersion;
        S().adapters.push_back(a);
    }
    // The choice is made once per open, so SetNoGetCaps9 applies to adapters opened after it.
    args->pAdapterFuncs->pfnGetCaps = noGetCaps ? nullptr : &GetCaps9;
    args->pAdapterFuncs->pfnCreateDevice = &CreateDevice9;
    args->pAdapterFuncs->pfnCloseAdapter = &CloseAdapter9;
    args->hAdapter = a;
    e.Add("adapter", a->id);
    // Comes after the adapter is listed and the lock is dropped, as it takes the lock again. Its
    // result doesn't change the open's.
    QueryAdapterInfo(a);
    return S_OK;
}

// The function both slots of the service table get; it logs the context and accepts a record that
// is not null.
HRESULT APIENTRY ServiceEntry9(void* context, void* record) {
    Entry e(0, "AdapterService9", {{"context", uint64_t(uintptr_t(context))}});
    return e.Result(record ? S_OK : E_INVALIDARG);
}

}  // namespace

// Settings go back to the defaults; adapters and devices still open stay listed.
void ResetD3d9() {
    std::lock_guard<std::mutex> g(S().lock);
    S().Defaults();
}

}  // namespace detail

using namespace detail;

// The module path selects the GPU; a path with no mapping opens GPU 0.
HRESULT OpenAdapter9(D3DDDIARG_OPENADAPTER* args, const std::string& modulePath) {
    return OpenOne(args, GpuForModulePath(modulePath), "OpenAdapter");
}

HRESULT QopQueryAdapters9(void* record) {
    Entry e(0, "QopQueryAdapters9");
    if (e.Injected()) return e.InjectedResult();
    if (!record) return e.Result(E_INVALIDARG);
    UINT version;
    // The record is raw memory, so its words are copied out and not read through a typed pointer.
    std::memcpy(&version, record, sizeof version);
    if (version != kOpenRecordVersion) return e.Result(E_INVALIDARG);
    void* table = nullptr;
    std::memcpy(&table, static_cast<uint8_t*>(record) + kSingleTableOffset, sizeof table);
    std::lock_guard<std::mutex> g(S().lock);
    // A missing table or no bytes set is still a success. More than 256 bytes are cut off; with
    // fewer, the rest of the table stays as the caller left it.
    if (table && !S().singleTable.empty())
        std::memcpy(table, S().singleTable.data(), std::min(S().singleTable.size(), kSingleTableBytes));
    return S_OK;
}

HRESULT QopOpenAdapters9(void* request, const std::string& modulePath) {
    (void)modulePath;  // every GPU of the mask is the machine's GPU of that index
    Entry e(0, "QopOpenAdapters9");
    if (e.Injected()) return e.InjectedResult();
    if (!request) return e.Result(E_INVALIDARG);
    auto* bytes = static_cast<uint8_t*>(request);
    D3DDDIARG_OPENADAPTER* block = nullptr;
    void** handles = nullptr;
    UINT mask = 0;
    std::memcpy(&block, bytes + kRequestArgs, sizeof block);
    std::memcpy(&mask, bytes + kRequestMask, sizeof mask);
    std::memcpy(&handles, bytes + kRequestHandles, sizeof handles);
    e.Add("mask", mask);
    // The mask must name at least one GPU and none at or beyond kMaxGpus.
    if (!block || !block->pAdapterFuncs || !handles || mask == 0 || (mask >> kMaxGpus)) return e.Result(E_INVALIDARG);
    auto group = std::make_unique<Group9>();
    for (unsigned gpu = 0; gpu < kMaxGpus; ++gpu) {
        if (!((mask >> gpu) & 1u)) continue;
        // A copy per GPU, since OpenOne overwrites hAdapter; each open thus starts from the
        // runtime's handle. The function table is reached by pointer, so they all fill the same
        // one.
        D3DDDIARG_OPENADAPTER open = *block;
        HRESULT hr = OpenOne(&open, gpu, "OpenAdapter");
        if (hr != S_OK) {
            // Closes the adapters already opened for lower GPUs before the group itself goes.
            for (Adapter9* opened : group->adapters) CloseAdapter9(opened);
            return e.Result(hr);
        }
        // Indexed by GPU number, not packed: mask 5 fills handles 0 and 2 and leaves 1 as it was.
        handles[gpu] = open.hAdapter;
        block->DriverVersion = open.DriverVersion;
        group->adapters.push_back(static_cast<Adapter9*>(open.hAdapter));
    }
    // Taken before the move below empties group. The address stays the same when the state becomes
    // its owner.
    Group9* value = group.get();
    std::memcpy(bytes + kRequestGroup, &value, sizeof value);
    std::lock_guard<std::mutex> g(S().lock);
    S().groups.push_back(std::move(group));
    return S_OK;
}

HRESULT QdxInitQopAdapterServices(void*, void* record, const std::string& modulePath) {
    Entry e(GpuForModulePath(modulePath), "QdxInitQopAdapterServices");
    if (e.Injected()) return e.InjectedResult();
    if (!record) return e.Result(E_INVALIDARG);
    UINT version;
    std::memcpy(&version, record, sizeof version);
    void* table = nullptr;
    std::memcpy(&table, static_cast<uint8_t*>(record) + 8, sizeof table);
    if (version != kOpenRecordVersion || !table) return e.Result(E_INVALIDARG);
    // Both slots get the same function, the second directly behind the first.
    HRESULT(APIENTRY * entry)(void*, void*) = &ServiceEntry9;
    std::memcpy(table, &entry, sizeof entry);
    std::memcpy(static_cast<uint8_t*>(table) + sizeof entry, &entry, sizeof entry);
    return S_OK;
}

void Reset9() { ResetD3d9(); }

// The GPU number wraps at kMaxGpus here, as in the other per-GPU setters below.
void SetFormats9(unsigned gpu, const std::vector<FORMATOP>& formats) {
    std::lock_guard<std::mutex> g(S().lock);
    S().gpus[gpu % kMaxGpus].formats = formats;
}

void SetQualityLevels9(unsigned gpu, UINT levels) {
    std::lock_guard<std::mutex> g(S().lock);
    S().gpus[gpu % kMaxGpus].qualityLevels = levels;
}

// An entry for the format count replaces the list's length. Entries for the format data or the
// quality levels are stored, but GetCaps9 answers those from their own settings.
void SetCaps9(unsigned gpu, UINT type, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> g(S().lock);
    S().gpus[gpu % kMaxGpus].other[type] = bytes;
}

void SetNoGetCaps9(bool none) {
    std::lock_guard<std::mutex> g(S().lock);
    S().noGetCaps = none;
}

void SetDriverVersion9(UINT version) {
    std::lock_guard<std::mutex> g(S().lock);
    S().driverVersion = version;
}

void SetSingleAdapterServices9(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> g(S().lock);
    S().singleTable = bytes;
}

// Takes effect at the next query; the bytes already seen keep their size. Below 2228 bytes an
// adapter opened afterwards doesn't count as WDDM 2.
void SetAdapterInfoQuerySize9(UINT bytes) {
    std::lock_guard<std::mutex> g(S().lock);
    S().infoQuerySize = bytes;
}

// With a size of 0 the callback gets a null private data pointer.
void SetPrivateDataSizes9(UINT resourceBytes, UINT overlayBytes) {
    std::lock_guard<std::mutex> g(S().lock);
    S().resourceBytes = resourceBytes;
    S().overlayBytes = overlayBytes;
}

std::vector<AdapterInfoSeen9> AdapterInfoSeen() {
    std::lock_guard<std::mutex> g(S().lock);
    return S().seen;
}

// The list is copied because QueryAdapterInfo takes the same lock, and this thread must not
// already hold it then.
void QueryAdapterInfoNow9() {
    std::vector<Adapter9*> live;
    {
        std::lock_guard<std::mutex> g(S().lock);
        live = S().adapters;
    }
    for (Adapter9* a : live) QueryAdapterInfo(a);
}

// Gives three results per adapter with callbacks: the registry query, whether the record came back
// unchanged, and the multisample method list. Adapters without callbacks add none, so the
// positions follow the remaining ones.
std::vector<HRESULT> AskRuntimeNow9() {
    std::vector<Adapter9*> live;
    {
        std::lock_guard<std::mutex> g(S().lock);
        live = S().adapters;
    }
    std::vector<HRESULT> results;
    for (Adapter9* a : live) {
        Entry e(a->gpu, "AskRuntime9", {{"adapter", a->id}});
        if (!a->callbacks) continue;
        // A registry record whose bytes would read as a kernel block of two 14848-byte records.
        std::vector<uint8_t> record(2400 + 2 * 14848, 0);
        // The record's own length, 2400 + 2 x 14848 = 32096, stored at byte 2396.
        const UINT lying = UINT(record.size());
        std::memcpy(&record[2396], &lying, sizeof lying);
        D3DDDICB_QUERYADAPTERINFO2 q = {D3DDDI_QUERYADAPTERTYPE_QUERYREGISTRY, record.data(), UINT(record.size())};
        const std::vector<uint8_t> before = record;
        HRESULT hr = a->callbacks->pfnQueryAdapterInfoCb2 ? a->callbacks->pfnQueryAdapterInfoCb2(a->rtAdapter, &q) : E_FAIL;
        results.push_back(hr);
        // Only the status word (at 540) may change.
        std::memcpy(&record[540], &before[540], 4);
        // The status word was put back above, so S_OK here means the rest of the record is
        // untouched.
        results.push_back(record == before ? S_OK : E_FAIL);
        D3DDDI_MULTISAMPLINGMETHOD methods[4] = {};
        D3DDDICB_GETMULTISAMPLEMETHODLIST m = {0, 64, 64, 21, methods, 4};
        results.push_back(a->callbacks->pfnGetMultisampleMethodListCb
                              ? a->callbacks->pfnGetMultisampleMethodListCb(a->rtAdapter, &m)
                              : E_FAIL);
    }
    return results;
}

unsigned LiveAdapters9() {
    std::lock_guard<std::mutex> g(S().lock);
    return unsigned(S().adapters.size());
}

// Read at the next render of each device, where entries beyond the allocation list are skipped.
void SetPatchEntries9(const std::vector<PatchEntry9>& entries) {
    std::lock_guard<std::mutex> g(S().lock);
    S().patches = entries;
}

// Read when a device's table is filled, so it applies to devices created afterwards.
void SetMissingEntries9(const std::vector<std::string>& names) {
    std::lock_guard<std::mutex> g(S().lock);
    S().missingEntries = std::set<std::string>(names.begin(), names.end());
}

// 0 becomes 1 and large counts stop at kMaxGpus. Devices that already have contexts or paging
// queues keep those they have.
void SetNodes9(unsigned nodes) {
    std::lock_guard<std::mutex> g(S().lock);
    S().nodes = std::clamp(nodes, 1u, unsigned(kMaxGpus));
}

// The result of one step per live device, in creation order.
template <class Step>
std::vector<HRESULT> EachDevice(Step step) {
    // The steps take the lock themselves, so they run on a copy of the list. A device in it must
    // not be destroyed while the steps run.
    std::vector<Device9*> live;
    {
        std::lock_guard<std::mutex> g(S().lock);
        live = S().devices;
    }
    std::vector<HRESULT> results;
    for (Device9* d : live) results.push_back(step(d));
    return results;
}

// The same bytes go to each device, with that device's own resources as the allocation list.
std::vector<HRESULT> RenderNow9(const std::vector<uint8_t>& commands) {
    return EachDevice([&](Device9* d) { return Render(d, commands); });
}

std::vector<HRESULT> PresentNow9() { return EachDevice(&Present); }

std::vector<HRESULT> SubmitNow9(uint64_t address, UINT length) {
    return EachDevice([&](Device9* d) { return Submit(d, address, length); });
}

std::vector<HRESULT> WriteNow9(const std::vector<uint8_t>& bytes) {
    return EachDevice([&](Device9* d) { return Write(d, bytes); });
}

std::vector<HRESULT> PagingQueuesNow9(const std::vector<UINT>& indices) {
    return EachDevice([&](Device9* d) {
        // No indices means one queue per node of the present setting. The copy keeps the caller's
        // list unchanged, so the choice is made afresh for each device.
        std::vector<UINT> each = indices;
        if (each.empty()) {
            // The guard ends with this block, before PagingQueues calls the runtime.
            std::lock_guard<std::mutex> g(S().lock);
            for (UINT node = 0; node < S().nodes; ++node) each.push_back(node);
        }
        return PagingQueues(d, each);
    });
}

std::vector<HRESULT> EscapeNow9(const std::vector<uint8_t>& packet, size_t allocationAt) {
    return EachDevice([&](Device9* d) { return Escape(d, packet, allocationAt); });
}

std::vector<HRESULT> DisplayModeNow9(std::vector<UINT>* attributes) {
    attributes->clear();
    return EachDevice([&](Device9* d) {
        // A slot is added first, so attributes has one entry per device even if the step fails, in
        // line with the results. The pointer to it is used only during this step, before the
        // vector can grow again.
        attributes->push_back(0);
        return DisplayMode(d, &attributes->back());
    });
}

std::vector<HRESULT> SignalNow9(D3DKMT_HANDLE object) {
    return EachDevice([&](Device9* d) { return Sync(d, true, object); });
}

std::vector<HRESULT> WaitNow9(D3DKMT_HANDLE object) {
    return EachDevice([&](Device9* d) { return Sync(d, false, object); });
}

std::vector<HRESULT> ResidencyNow9(std::vector<std::vector<UINT>>* status) {
    status->clear();
    return EachDevice([&](Device9* d) {
        // An empty list stays for a device whose query fails before it is filled, which keeps
        // status in step with the results.
        status->emplace_back();
        return Residency(d, &status->back());
    });
}

std::vector<HRESULT> OfferNow9() {
    return EachDevice([&](Device9* d) { return Offer(d, false, nullptr); });
}

std::vector<HRESULT> ReclaimNow9(std::vector<std::vector<BOOL>>* discarded) {
    discarded->clear();
    return EachDevice([&](Device9* d) {
        discarded->emplace_back();
        return Offer(d, true, &discarded->back());
    });
}

std::vector<D3DKMT_HANDLE> FirstAllocations9() {
    std::lock_guard<std::mutex> g(S().lock);
    std::vector<D3DKMT_HANDLE> out;
    // A device without resources gives 0, so the positions match the creation order.
    for (Device9* d : S().devices) out.push_back(d->resources.empty() ? 0 : d->resources.front()->allocation);
    return out;
}

// Counts devices created and not yet destroyed; ResetD3d9 leaves it as it is.
unsigned LiveDevices9() {
    std::lock_guard<std::mutex> g(S().lock);
    return S().liveDevices;
}

std::vector<HANDLE> RuntimeAdapterHandles9() {
    std::lock_guard<std::mutex> g(S().lock);
    std::vector<HANDLE> out;
    for (Adapter9* a : S().adapters) out.push_back(a->rtAdapter);
    return out;
}

}  // namespace simgpu

namespace simgpu {
namespace {

// The cross-node service of the single adapter: the first three pointer slots of the
// single-adapter table. Register keeps the hook block a device gives it, Run logs each request
// it is asked to repeat, and a test drives the hooks as the service would.

constexpr uint64_t kRegistration = 0x5E41;

// What the last Register call handed over. Both pointers belong to the caller and are read later
// by CallNodeHook9 and RegisteredAllocation.
struct NodeService9 {
    std::mutex lock;
    void* device = nullptr;
    void* hooks = nullptr;  // the tracker's 32 hook slots
};
NodeService9& Service() {
    static NodeService9* service = new NodeService9;
    return *service;
}

// Request layout: the device at byte 0, the hook block at 8, and at 16 the registration written
// back, which Unregister and Run expect. A later registration replaces the one before.
HRESULT APIENTRY Register(void* request) {
    Entry e(0, "NodeServiceRegister9");
    if (e.Injected()) return e.InjectedResult();
    if (!request) return e.Result(E_INVALIDARG);
    auto* bytes = static_cast<uint8_t*>(request);
    std::lock_guard<std::mutex> g(Service().lock);
    std::memcpy(&Service().device, bytes, 8);
    std::memcpy(&Service().hooks, bytes + 8, 8);
    std::memcpy(bytes + 16, &kRegistration, 8);
    return S_OK;
}

// Another registration is accepted without effect. Clearing hooks makes CallNodeHook9 answer
// E_FAIL until the next Register.
HRESULT APIENTRY Unregister(uint64_t registration) {
    Entry e(0, "NodeServiceUnregister9", {{"registration", registration}});
    std::lock_guard<std::mutex> g(Service().lock);
    if (registration == kRegistration) Service().hooks = nullptr;
    return S_OK;
}

HRESULT APIENTRY Run(uint64_t registration, void* request) {
    uint32_t handle = 0;
    // Read before the Entry is made so the handle can be logged; a null request logs 0.
    if (request) std::memcpy(&handle, static_cast<uint8_t*>(request) + 8, 4);
    Entry e(0, "NodeServiceRun9", {{"registration", registration}, {"allocation", handle}});
    if (e.Injected()) return e.InjectedResult();
    return registration == kRegistration ? S_OK : e.Result(E_INVALIDARG);
}

}  // namespace

// Builds the bytes of three consecutive 8-byte pointers, at 0, 8 and 16, in the order Register,
// Unregister, Run. They have the form SetSingleAdapterServices9 takes.
std::vector<uint8_t> NodeServiceTable9() {
    using RegisterFn = HRESULT(APIENTRY*)(void*);
    using UnregisterFn = HRESULT(APIENTRY*)(uint64_t);
    using RunFn = HRESULT(APIENTRY*)(uint64_t, void*);
    const RegisterFn reg = &Register;
    const UnregisterFn unreg = &Unregister;
    const RunFn run = &Run;
    std::vector<uint8_t> bytes(3 * sizeof(void*));
    std::memcpy(bytes.data(), &reg, sizeof reg);
    std::memcpy(bytes.data() + 8, &unreg, sizeof unreg);
    std::memcpy(bytes.data() + 16, &run, sizeof run);
    return bytes;
}

// The hook is looked up under the lock but called after it, since a hook that comes back through
// Unregister needs the same lock.
HRESULT CallNodeHook9(unsigned hook, void* request) {
    using Hook = HRESULT(APIENTRY*)(void*, void*);
    Hook fn = nullptr;
    void* device = nullptr;
    {
        std::lock_guard<std::mutex> g(Service().lock);
        // No hooks registered or an index past the 32 slots gives E_FAIL, while an empty slot
        // gives E_NOTIMPL below.
        if (!Service().hooks || hook >= 32) return E_FAIL;
        // Hook 1 is the pointer at byte 8 of the block.
        std::memcpy(&fn, static_cast<uint8_t*>(Service().hooks) + hook * sizeof(void*), sizeof fn);
        device = Service().device;
    }
    if (!fn) return E_NOTIMPL;
    // The vendor's device was made with the tracker as its runtime device.
    auto* vendor = static_cast<detail::Device9*>(device);
    return fn(vendor ? vendor->rtDevice : nullptr, request);
}

}  // namespace simgpu

namespace simgpu {
namespace {

// The request of hook 1, in the layout the hook reads.
struct NodeMapRequest {
    // The two reserved words keep the offsets: baseAddress at 8, allocation at 32 and the map that
    // follows at 40.
    UINT sourceNode;
    UINT reserved4;
    D3DGPU_VIRTUAL_ADDRESS baseAddress;
    UINT64 sizeInPages;
    UINT64 reservedSize;
    D3DKMT_HANDLE allocation;
    UINT reserved36;
    D3DDDI_MAPGPUVIRTUALADDRESS map;
    UINT64 pagingFences[4];
    D3DGPU_VIRTUAL_ADDRESS virtualAddress;
};

// The first resource's allocation of the device registered with the service (0 without one).
D3DKMT_HANDLE RegisteredAllocation() {
    std::lock_guard<std::mutex> g(Service().lock);
    auto* vendor = static_cast<detail::Device9*>(Service().device);
    return vendor && !vendor->resources.empty() ? vendor->resources.front()->allocation : 0;
}

}  // namespace

HRESULT NodeRequestNow9() {
    alignas(8) uint8_t request[240] = {};
    const D3DKMT_HANDLE allocation = RegisteredAllocation();
    // Byte 8 is also where Run looks for the allocation's handle.
    std::memcpy(request + 8, &allocation, sizeof allocation);
    detail::Entry e(0, "NodeRequest9", {{"allocation", allocation}});
    if (e.Injected()) return e.InjectedResult();
    return e.Result(CallNodeHook9(0, request));
}

HRESULT MapOnNodesNow9(UINT sourceNode, UINT64 pages, D3DGPU_VIRTUAL_ADDRESS* address) {
    NodeMapRequest request = {};
    request.sourceNode = sourceNode;
    request.sizeInPages = pages;
    request.allocation = RegisteredAllocation();
    // The page count is given twice, in the request and in its map.
    request.map.SizeInPages = pages;
    detail::Entry e(0, "MapOnNodes9", {{"allocation", request.allocation}, {"node", sourceNode}});
    if (e.Injected()) return e.InjectedResult();
    const HRESULT hr = CallNodeHook9(1, &request);
    // Written even when the hook failed; then it is 0 unless the hook set it.
    if (address) *address = request.virtualAddress;
    return e.Result(hr);
}

}  // namespace simgpu
