// The simulated Direct3D 9 runtime.
#include "simrt/runtime9.h"

#include "runtime_common.h"
#include "ddi/d3dddi_sync.h"
#include "simgpu/d3d9.h"
#include "simgpu/simgpu.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace simrt {
namespace {

// From compares these tags before it trusts a handle, so a device callback given the adapter's
// handle, or the reverse, is turned away.
constexpr uint32_t kAdapterRecord9 = 0x39545253;  // "SRT9"
constexpr uint32_t kDeviceRecord9 = 0x44395253;   // "SR9D"
constexpr uint32_t kContextRecord9 = 0x43395253;  // "SR9C"
// Patch lists are kept as raw bytes, so this size converts between the entry counts the driver
// sees and the bytes stored: 64 entries take 1536 bytes.
constexpr UINT kPatchEntryBytes = 24;
// FAILED() is true for this value although the address and fence are already filled in, so a
// caller has to compare for it before testing for failure.
constexpr HRESULT kPending = HRESULT(0x8000000AL);  // the mapping completes at its paging fence

// An entry of a context's allocation list: the handle and the entry's flags.
struct AllocationEntry9 {
    D3DKMT_HANDLE hAllocation;
    UINT flags;
};

}  // namespace

// Holds what the simulated kernel side knows, and the static callbacks a driver calls. A typical
// callback turns its handle back into the Impl with From, lets Failing apply a set delay or
// failure, checks its arguments, changes state under the lock and ends in Note, which records the
// call and returns its result. The const getters of Runtime9 read the same records under the same
// lock.
struct Runtime9::Impl {
    // What the opaque runtime handles point at. The callbacks are plain functions that receive
    // only a HANDLE, so the record carries the way back to its Impl. It stores the Impl's address,
    // so an Impl must not be moved or copied once made.
    struct Record {
        uint32_t magic;
        Runtime9::Impl* impl;
    };
    // Guards the state below against driver threads and the getters. It is not recursive: Note,
    // Failing, LockedMemory and Free take it themselves, so none of them may be called while it is
    // held. This is why callbacks close an inner scope before they call Note.
    mutable std::mutex lock;
    std::vector<Callback9> callbacks;
    FailRules rules;
    std::map<std::string, unsigned> delays;  // milliseconds before a callback runs
    // The driver gets the addresses of these two members as the runtime's adapter and device
    // handles.
    Record adapter{kAdapterRecord9, this};
    Record device{kDeviceRecord9, this};
    // Opened by OpenAdapter and closed last in the destructor. DriverPrivate passes the driver's
    // private queries on to it.
    KernelAdapter kmt;
    // One counter serves resources, allocations, overlays, paging queues and sync objects, so a
    // handle of one kind does not equal a handle of another.
    D3DKMT_HANDLE nextHandle = 0x90000100;
    // It must outlive the device, since the driver is given a pointer to this block and not a
    // copy.
    std::unique_ptr<uint8_t[]> table;  // the device callback table, exactly its version's size
    // One driver context. Its address is the handle the driver holds, and the driver writes
    // straight into these vectors, so they must not be resized while the context lives.
    struct Context {
        uint32_t magic = kContextRecord9;
        UINT node = 0;
        std::vector<uint8_t> commands;
        std::vector<AllocationEntry9> allocations;
        std::vector<uint8_t> patches;  // 24-byte entries
    };
    // CreateDevice overwrites these sizes from the options. A context takes them when it is
    // created, so a later change does not reach the contexts already made.
    UINT commandBufferBytes = 4096;
    UINT allocationListEntries = 64;
    UINT patchListEntries = 64;
    // Held by pointer so that growth of this vector moves neither a Context nor the handle that is
    // its address.
    std::vector<std::unique_ptr<Context>> contexts;
    std::vector<Render9> renders;
    std::vector<Present9> presents;
    std::vector<Submission9> submissions;
    UINT lockBytes = 4096;
    // An entry appears in AllocateCb when the private data describes the memory, or else at the
    // first lock. Map nodes stay put, so a pointer given to the driver holds until the allocation
    // is freed.
    std::map<D3DKMT_HANDLE, std::vector<uint8_t>> memory;  // what a lock of each handle reaches
    std::map<D3DKMT_HANDLE, simgpu::Surface9> described;   // what the driver said the memory holds
    std::map<D3DKMT_HANDLE, UINT> queues;                   // paging queues and their nodes
    // Set by tests through SetResidency and read by QueryResidencyCb. MakeResidentCb and EvictCb
    // leave it alone.
    std::map<D3DKMT_HANDLE, UINT> residency;
    std::set<D3DKMT_HANDLE> discarded;
    // Lets a free that names only the resource find its allocations. A handle freed on its own
    // stays listed here, which is harmless because erasing it again does nothing.
    std::map<HANDLE, std::vector<D3DKMT_HANDLE>> byResource;  // the allocations made for a runtime resource
    std::set<D3DKMT_HANDLE> overlays;  // the kernel overlays alive
    UINT formatAttribute = 0;          // what SetDisplayModeCb answers
    bool mapPending = false;
    // Shared by all paging queues and raised before use, so the first answer is 1 and values rise
    // across queues, not separately for each one.
    UINT64 fence = 0;
    UINT64 fenceMemory = 0;  // what a paging queue's fence address reaches
    // Where the next address range starts when the driver names no base.
    D3DGPU_VIRTUAL_ADDRESS nextAddress = 0x100000000ull;
    static constexpr UINT kNoQueue = ~0u;

    // The node of a live context or paging queue (under the lock); false when unknown.
    bool NodeOfContext(HANDLE c, std::vector<UINT>* nodes) {
        Context* ctx = ContextOf(c);
        if (ctx) nodes->push_back(ctx->node);
        return ctx != nullptr;
    }
    // Adds exactly one node when the queue is live and leaves the vector alone otherwise, so
    // callers can pass the vector on to Named whatever the outcome.
    bool NodeOfQueue(D3DKMT_HANDLE q, std::vector<UINT>* nodes) {
        auto it = queues.find(q);
        if (it != queues.end()) nodes->push_back(it->second);
        return it != queues.end();
    }
    // A call naming allocations, recorded with its nodes.
    static Callback9 Named(const char* name, HANDLE h, HRESULT hr, const D3DKMT_HANDLE* list, UINT n,
                           std::vector<UINT> nodes = {}) {
        // The size field holds the number of allocations here, even when list is null. An offer by
        // resources alone is so recorded with its count and no handles.
        Callback9 c{name, h, hr, n, {}, nullptr};
        if (list) c.handles.assign(list, list + n);
        c.nodes = std::move(nodes);
        return c;
    }

    // The GPU's view of an allocation's memory (under the lock): no bytes when it has none.
    simgpu::Surface9 SurfaceOf(D3DKMT_HANDLE h) {
        simgpu::Surface9 s;
        auto m = memory.find(h);
        if (m == memory.end()) return s;
        auto d = described.find(h);
        // The driver's description is copied first and its bytes and size are then replaced by the
        // real buffer's. Memory made by a lock without a description keeps the default layout. The
        // pointer is borrowed and ends when the allocation is freed.
        if (d != described.end()) s = d->second;
        s.bytes = m->second.data();
        s.size = m->second.size();
        return s;
    }

    // The node a context is made on: the lowest bit of its affinity, else its ordinal.
    static UINT NodeOf(UINT ordinal, UINT affinity) {
        // A nonzero mask wins over the ordinal: affinity 6 (binary 110) gives node 1, whatever the
        // ordinal is. The zero test also ends the search below, which needs a set bit to stop.
        if (!affinity) return ordinal;
        UINT node = 0;
        while (!((affinity >> node) & 1u)) ++node;
        return node;
    }

    // The live context of a handle (under the lock).
    Context* ContextOf(HANDLE h) {
        // Compares addresses without reading through the handle, so a stale or foreign handle
        // gives null and is not dereferenced.
        for (auto& c : contexts)
            if (c.get() == h) return c.get();
        return nullptr;
    }

    // Finds the Impl behind a handle, or null for a null handle or a wrong tag. The tag is read
    // through the pointer, so any other value must point at readable memory. Callers answer
    // E_INVALIDARG without recording, since there is no Impl to record in.
    static Impl* From(HANDLE h, uint32_t magic) {
        auto* r = static_cast<Record*>(h);
        return r && r->magic == magic ? r->impl : nullptr;
    }
    HRESULT Note(Callback9 c) {
        std::lock_guard<std::mutex> g(lock);
        callbacks.push_back(std::move(c));
        // Reads the result from the stored entry because c has been moved from.
        return callbacks.back().result;
    }
    // Starts a callback: waits its set delay, then true (and *hr, recorded) when it is to fail.
    bool Failing(const char* name, HANDLE h, HRESULT* hr) {
        unsigned delay = 0;
        {
            // The delay is copied out and the lock released before the sleep, so a slow callback
            // does not hold up callbacks on other threads or the getters.
            std::lock_guard<std::mutex> g(lock);
            auto d = delays.find(name);
            if (d != delays.end()) delay = d->second;
        }
        if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        std::lock_guard<std::mutex> g(lock);
        // The rule is asked after the sleep, so a callback can be both slow and failing. A
        // callback must come through here once per call, or the rule would be consulted twice for
        // it.
        if (!rules.Fails(name, hr)) return false;
        Callback9 c;
        c.name = name;
        c.handle = h;
        c.result = *hr;
        // Pushed directly and not through Note, which would lock the mutex this thread already
        // holds.
        callbacks.push_back(c);
        return true;
    }

    // Sends a driver-private query to the kernel adapter and records the outcome. The answer is
    // E_FAIL when there is no buffer, no kernel entry point or no open kernel adapter.
    HRESULT DriverPrivate(const char* name, HANDLE h, void* data, UINT size) {
        HRESULT hr;
        if (Failing(name, h, &hr)) return hr;
        hr = E_FAIL;
        if (data && kmt.queryAdapterInfo && kmt.handle) {
            D3DKMT_QUERYADAPTERINFO q{};
            q.hAdapter = kmt.handle;
            q.Type = KMTQAITYPE_UMDRIVERPRIVATE;
            q.pPrivateDriverData = data;
            q.PrivateDriverDataSize = size;
            hr = NT_SUCCESS(kmt.queryAdapterInfo(&q)) ? S_OK : E_FAIL;
        }
        Callback9 c{name, h, hr, size, {}, nullptr};
        // Copied after the query, so the record holds the answer written to the buffer and not
        // what the driver put there. A failed query records its size but no bytes.
        if (data && hr == S_OK) c.bytes.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
        return Note(std::move(c));
    }

    // Adapter callbacks.
    static HRESULT APIENTRY QueryAdapterInfoCb(HANDLE h, const D3DDDICB_QUERYADAPTERINFO* q) {
        Impl* im = From(h, kAdapterRecord9);
        if (!im) return E_INVALIDARG;
        // A null argument is answered before DriverPrivate runs, so neither a set delay nor a
        // failure rule applies to it.
        if (!q) return im->Note({"QueryAdapterInfoCb", h, E_INVALIDARG, 0, {}, nullptr});
        return im->DriverPrivate("QueryAdapterInfoCb", h, q->pPrivateDriverData, q->PrivateDriverDataSize);
    }
    static HRESULT APIENTRY QueryAdapterInfoCb2(HANDLE h, const D3DDDICB_QUERYADAPTERINFO2* q) {
        Impl* im = From(h, kAdapterRecord9);
        if (!im) return E_INVALIDARG;
        if (!q) return im->Note({"QueryAdapterInfoCb2", h, E_INVALIDARG, 0, {}, nullptr});
        if (q->QueryType == D3DDDI_QUERYADAPTERTYPE_DRIVERPRIVATE)
            return im->DriverPrivate("QueryAdapterInfoCb2", h, q->pPrivateDriverData, q->PrivateDriverDataSize);
        HRESULT hr;
        if (im->Failing("QueryAdapterInfoCb2", h, &hr)) return hr;
        // Queries of other types are refused. A buffer large enough for the registry header also
        // gets the failed status, so a driver that reads the status and not the HRESULT sees the
        // refusal too.
        if (q->pPrivateDriverData && q->PrivateDriverDataSize >= sizeof(D3DDDI_QUERYREGISTRY_INFO))
            static_cast<D3DDDI_QUERYREGISTRY_INFO*>(q->pPrivateDriverData)->Status = D3DDDI_QUERYREGISTRY_STATUS_FAIL;
        return im->Note({"QueryAdapterInfoCb2", h, E_FAIL, q->PrivateDriverDataSize, {}, nullptr});
    }
    static HRESULT APIENTRY GetMultisampleMethodListCb(HANDLE h, D3DDDICB_GETMULTISAMPLEMETHODLIST* m) {
        Impl* im = From(h, kAdapterRecord9);
        if (!im) return E_INVALIDARG;
        HRESULT hr;
        if (im->Failing("GetMultisampleMethodListCb", h, &hr)) return hr;
        if (!m) return im->Note({"GetMultisampleMethodListCb", h, E_INVALIDARG, 0, {}, nullptr});
        // One method, {1, 1}, is offered. The count is answered even without a list, so a driver
        // can ask for the count with a null list and then call again. A MethodCount of 0 leaves
        // the list untouched.
        if (m->pMethodList && m->MethodCount >= 1) m->pMethodList[0] = {1, 1};
        m->MethodCount = 1;
        return im->Note({"GetMultisampleMethodListCb", h, S_OK, 1, {}, nullptr});
    }

    // Device callbacks.
    static HRESULT APIENTRY AllocateCb(HANDLE h, D3DDDICB_ALLOCATE* a) {
        // Hands out handles and makes the memory that the private data describes. The whole call's
        // private data is recorded; that of the single allocations is only read for its
        // description.
        Impl* im = From(h, kDeviceRecord9);
        if (!im) return E_INVALIDARG;
        HRESULT hr;
        if (im->Failing("AllocateCb", h, &hr)) return hr;
        if (!a || (a->PrivateDriverDataSize && !a->pPrivateDriverData))
            return im->Note({"AllocateCb", h, E_INVALIDARG, 0, {}, nullptr});
        Callback9 c{"AllocateCb", h, S_OK, a->PrivateDriverDataSize, {}, nullptr};
        const auto* p = static_cast<const uint8_t*>(a->pPrivateDriverData);
        if (p) c.bytes.assign(p, p + a->PrivateDriverDataSize);
        {
            std::lock_guard<std::mutex> g(im->lock);
            // The resource takes a handle even when no allocation follows. On a fresh runtime a
            // call with two allocations gives the resource 0x90000100 and the allocations
            // 0x90000101 and 0x90000102.
            a->hKMResource = im->nextHandle++;
            for (UINT i = 0; a->pAllocationInfo && i < a->NumAllocations; ++i) {
                D3DDDI_ALLOCATIONINFO& info = a->pAllocationInfo[i];
                info.hAllocation = im->nextHandle++;
                // The memory the driver's private data asks for, made now.
                simgpu::Surface9 what;
                if (Describe(info.pPrivateDriverData, info.PrivateDriverDataSize, &what)) {
                    // Zero-filled at the described size. An allocation whose data is not
                    // understood gets no entry and so has no GPU view until it is locked.
                    im->memory[info.hAllocation].assign(what.size, 0);
                    im->described[info.hAllocation] = what;
                }
                // Grouped by the runtime's own resource handle, which Free looks up, and not by
                // the hKMResource given out above.
                if (a->hResource) im->byResource[a->hResource].push_back(info.hAllocation);
            }
        }
        return im->Note(std::move(c));
    }
    // What an allocation's private data says of its memory: the driver's words at its start, or
    // after the 64-byte record that a layer between puts before them (bit 0 of its last word).
    // The record is looked for first: its first word can equal the words' size.
    static bool Describe(const void* data, UINT size, simgpu::Surface9* what) {
        constexpr UINT kRecordBytes = 64;
        if (data && size >= kRecordBytes) {
            UINT flags;
            // Reads bytes 60 to 63 of the record. With 96 bytes of data and bit 0 set, the
            // driver's words are the 32 bytes from offset 64. The copy avoids an unaligned read.
            std::memcpy(&flags, static_cast<const uint8_t*>(data) + kRecordBytes - 4, 4);
            if ((flags & 1u) &&
                simgpu::DescribeAllocation9(static_cast<const uint8_t*>(data) + kRecordBytes, size - kRecordBytes, what))
                return true;
        }
        // Reached when the data is too short for a record, when the bit is clear, or when the
        // words after the record are not understood.
        return simgpu::DescribeAllocation9(data, size, what);
    }
    static HRESULT APIENTRY DeallocateCb(HANDLE h, const D3DDDICB_DEALLOCATE* d) {
        Impl* im = From(h, kDeviceRecord9);
        if (!im) return E_INVALIDARG;
        HRESULT hr;
        if (im->Failing("DeallocateCb", h, &hr)) return hr;
        if (!d || (d->NumAllocations && !d->HandleList)) return im->Note({"DeallocateCb", h, E_INVALIDARG, 0, {}, nullptr});
        // Free takes the lock itself, so it is called with no lock held. Unknown handles are
        // ignored, and the answer is S_OK either way.
        im->Free(d->hResource, d->HandleList, d->NumAllocations);
        return im->Note(Named("DeallocateCb", h, S_OK, d->HandleList, d->NumAllocations));
    }
    static HRESULT APIENTRY EscapeCb(HANDLE h, const D3DDDICB_ESCAPE* e) {
        // Escapes come with the adapter's handle, unlike the other callbacks of the device table.
        // The device is taken from the argument and goes in the record's own field.
        Impl* im = From(h, kAdapterRecord9);
        if (!im) return E_INVALIDARG;
        HRESULT hr;
        if (im->Failing("EscapeCb", h, &hr)) return hr;
        if (!e || (e->PrivateDriverDataSize && !e->pPrivateDriverData))
            return im->Note({"EscapeCb", h, E_INVALIDARG, 0, {}, nullptr});
        Callback9 c{"EscapeCb", h, S_OK, e->PrivateDriverDataSize, {}, e->hDevice};
        const auto* p = static_cast<const uint8_t*>(e->pPrivateDriverData);
        if (p) c.bytes.assign(p, p + e->PrivateDriverDataSize);
        // The maker's packet: the target node in word 3, allocation handles among its input.
        auto word = [&](size_t at) {
            UINT v = 0;
            // Copied out because the packet is a byte buffer with no promised alignment.
            std::memcpy(&v, p + at, sizeof v);
            return v;
        };
        if (p && e->PrivateDriverDataSize >= 16) c.nodes.push_back(word(12));
        // Each offset is tested against the packet's end by itself. A 224-byte packet yields the
        // words at 212, 216 and 220, since 220 + 4 is exactly 224, and a 248-byte one yields all
        // six. Zero words are recorded too, so a full packet keeps fixed positions in the list.
        for (size_t at : {212, 216, 220, 232, 236, 244})
            if (p && e->PrivateDriverDataSize >= at + 4) c.handles.push_back(word(at));
        return im->Note(std::move(c));
    }
    static HRESULT APIENTRY CreateOverlayCb(HANDLE h, D3DDDICB_CREATEOVERLAY* o) {
        Impl* im = From(h, kDeviceRecord9);
        if (!im) return E_INVALIDARG;
        HRESULT hr;
        if (im->Failing("CreateOverlayCb", h, &hr)) return hr;
        if (!o || (o->OverlayInfo.PrivateDriverDataSize && !o->OverlayInfo.pPrivateDriverData))
            return im->Note({"CreateOverlayCb", h, E_INVALIDARG, 0, {}, nullptr});
        Callback9 c{"CreateOverlayCb", h, S_OK, o->OverlayInfo.PrivateDriverDataSize, {}, nullptr};
        const auto* p = static_cast<const uint8_t*>(o->OverlayInfo.pPrivateDriverData);
        if (p) c.bytes.assign(p, p + o->OverlayInfo.PrivateDriverDataSize);
        {
            std::lock_guard<std::mutex> g(im->lock);
            o->hKernelOverlay = im->nextHandle++;
            // The handle stays in this set until DestroyOverlayCb, and OverlayCall accepts only
            // handles found here.
            im->overlays.insert(o->hKernelOverlay);
        }
        return im->Note(std::move(c));
    }
    static HRESULT APIENTRY DestroyOverlayCb(HANDLE h, const D3DDDICB_DESTROYOVERLAY* o) {
        Impl* im = From(h, kDeviceRecord9);
        if (!im) return E_INVALIDARG;
        if (o) {
            std::lock_guard<std::mutex> g(im->lock);
            // Erasing an unknown handle changes nothing and the answer is still S_OK. This
            // callback does not call Failing, so delays and failure rules set for its name have no
            // effect.
            im->overlays.erase(o->hKernelOverlay);
        }
        return im->Note({"DestroyOverlayCb", h, S_OK, 0, {}, nullptr});
    }
    // Overlay updates and flips name the kernel overlay the runtime made (which must be alive)
    // and the allocation shown; recorded with their private data.
    HRESULT OverlayCall(const char* name, HANDLE h, D3DKMT_HANDLE overlay, D3DKMT_HANDLE allocation, const void* data,
                        UINT size) {
        HRESULT hr;
        if (Failing(name, h, &hr)) return hr;
        // Also the way a null argument is refused: the two callers then pass a size of 1 with no
        // data, which lands here after the failure rule has had its turn.
        if (size && !data) return Note({name, h, E_INVALIDARG, 0, {}, nullptr});
        bool alive;
        {
            std::lock_guard<std::mutex> g(lock);
            // Only the overlay is checked. The allocation is recorded as given.
            alive = overlays.count(overlay) != 0;
        }
        const D3DKMT_HANDLE named[2] = {overlay, allocation};
        Callback9 c = Named(name, h, alive ? S_OK : E_INVALIDARG, named, 2);
        // Replaces the count of 2 that Named stored with the size of the private data.
        c.size = size;
        if (data) c.bytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
        return Note(std::move(c));
    }
    static HRESULT APIENTRY UpdateOverlayCb(HANDLE h, const D3DDDICB_UPDATEOVERLAY* o) {
        Impl* im = From(h, kDeviceRecord9);
        if (!im) return E_INVALIDARG;
        if (!o) return im->OverlayCall("UpdateOverlayCb", h, 0, 0, nullptr, 1);
        return im->OverlayCall("UpdateOverlayCb", h, o->hKernelOverlay, o->OverlayInfo.hAllocation,
                               o->OverlayInfo.pPrivateDriverData, o->OverlayInfo.PrivateDriverDataSize);
    }
    static HRESULT APIENTRY FlipOverlayCb(HANDLE h, const D3DDDICB_FLIPOVERLAY* o) {
        Impl* im = From(h, kDeviceRecord9);
        if (!im) return E_INVALIDARG;
        if (!o) return im->OverlayCall("FlipOverlayCb", h, 0, 0, nullptr, 1);
        return im->OverlayCall("FlipOverlayCb", h, o->hKernelOverlay, o->hSource, o->pPrivateDriverData,
                               o->PrivateDriverDataSize);
    }
    // The mode of a primary: answered with the attribute set (SetDisplayModeAttribute).
    static HRESULT APIENTRY SetDisplayModeCb(HANDLE h, D3DDDICB_SETDISPLAYMODE* m) {
        Impl* im = From(h, kDeviceRecord9);
        if (!im) return E_INVALIDARG;
        HRESULT hr;
        if (im->Failing("SetDisplayModeCb", h, &hr)) return hr;
        if (!m || !m->hPrimaryAllocation) return im->Note({"SetDisplayModeCb", h, E_INVALIDARG, 0, {}, nullptr});
        {
            std::lock_guard<std::mutex> g(im->lock);
            // The driver reads this answer from its own argument, so it must be written before the
            // callback returns.
            m->PrivateDriverFormatAttribute = im->formatAttribute;
        }
        return im->Note(Named("SetDisplayModeCb", h, S_OK, &m->hPrimaryAllocation, 1));
    }
    static HRESULT APIENTRY SetAsyncCallbacksCb(HANDLE h, BOOL enable) {
        Impl* im = From(h, kDeviceRecord9);
        if (!im) return E_INVALIDARG;
        // The record's size field carries the enable flag. Like DestroyOverlayCb, this one takes
        // no delays or failure rules.
        return im->Note({"SetAsyncCallbacksCb", h, S_OK, UINT(enable), {}, nullptr});
    }
    // Makes a context with its three buffers and hands the driver raw pointers into them. They
    // stay valid until DestroyContextCb, as RenderCb gives the same buffers back each time.
    static HRESULT APIENTRY CreateContextCb(HANDLE h, D3DDDICB_CREATECONTEXT* c) {
        Impl* im = From(h, kDeviceRecord9);
        if (!im) return E_INVALIDARG;
        HRESULT hr;
        if (im->Failing("CreateContextCb", h, &hr)) return hr;
        if (!c) return im->Note({"CreateContextCb", h, E_INVALIDARG, 0, {}, nullptr});
        auto ctx = std::make_unique<Context>();
        ctx->node = NodeOf(c->NodeOrdinal, c->EngineAffinity);
        {
            std::lock_guard<std::mutex> g(im->lock);
            ctx->commands.assign(im->commandBufferBytes, 0);
            ctx->allocations.assign(im->allocationListEntries, AllocationEntry9{});
            ctx->patches.assign(size_t(im->patchListEntries) * kPatchEntryBytes, 0);
            // Taken before the move below, after which ctx is null.
            c->hContext = ctx.get();
            c->pCommandBuffer = ctx->commands.data();
            c->CommandBufferSize = UINT(ctx->commands.size());
            c->pAllocationList = ctx->allocations.data();
            c->AllocationListSize = UINT(ctx->allocations.size());
            c->pPatchLocationList = ctx->patches.data();
            // Counted in entries, while the vector holds bytes, so its size() would be 24 times
            // too large here.
            c->PatchLocationListSize = im->patchListEntries;
            im->contexts.push_back(std::move(ctx));
        }
        Callback9 note{"CreateContextCb", h, S_OK, c->PrivateDriverDataSize, {}, c->hContext};
        const auto* p = static_cast<const uint8_t*>(c->pPrivateDriverData);
        if (p) note.bytes.assign(p, p + c->PrivateDriverDataSize);
        return im->Note(std::move(note));
    }
    static HRESULT APIENTRY DestroyContextCb(HANDLE h, const D3DDDICB_DESTROYCONTEXT* c) {
        Impl* im = From(h, kDeviceRecord9);
        if (!im) return E_INVALIDARG;
        HRESULT hr;
        if (im->Failing("DestroyContextCb", h, &hr)) return hr;
        hr = E_INVALIDARG;
        if (c) {
            std::lock_guard<std::mutex> g(im->lock);
            auto& list = im->contexts;
            for (auto it = list.begin(); it != list.end(); ++it) {
                if (it->get() != c->hContext) continue;
                // Frees the Context and with it the buffers the driver was given. The iterator is
                // invalid afterwards, so the loop has to stop at once.
                list.erase(it);
                hr = S_OK;
                break;
            }
        }
        return im->Note({"DestroyContextCb", h, hr, 0, {}, c ? c->hContext : nullptr});
    }
    // Runs the buffers of each named context on that context's node and records one Render9 per
    // context. The work is finished before the callback returns, which is why the driver can be
    // given the same buffers again at once.
    static HRESULT APIENTRY RenderCb(HANDLE h, D3DDDICB_RENDER* r) {
        Impl* im = From(h, kDeviceRecord9);
        if (!im) return E_INVALIDARG;
        HRESULT hr;
        if (im->Failing("RenderCb", h, &hr)) return hr;
        if (!r || r->BroadcastContextCount > D3DDDI_MAX_BROADCAST_CONTEXT)
            return im->Note({"RenderCb", h, E_INVALIDARG, 0, {}, nullptr});
        std::vector<HANDLE> named;
        // The main context goes first because its buffers are the ones handed back. It is skipped
        // where the broadcast list repeats it, so it does not run twice.
        if (r->hContext) named.push_back(r->hContext);
        for (UINT i = 0; i < r->BroadcastContextCount; ++i)
            if (r->BroadcastContext[i] != r->hContext) named.push_back(r->BroadcastContext[i]);
        std::vector<uint8_t> first;
        {
            std::lock_guard<std::mutex> g(im->lock);
            // Every context named must be live and hold what the render describes.
            for (HANDLE n : named) {
                Context* ctx = im->ContextOf(n);
                // Added in 64 bits so that a huge offset cannot wrap: offset 0xFFFFFFF0 with
                // length 0x20 would come to 0x10 in 32 bits and pass. The patch count is widened
                // for the same reason.
                if (!ctx || uint64_t(r->CommandOffset) + r->CommandLength > ctx->commands.size() ||
                    r->NumAllocations > ctx->allocations.size() ||
                    uint64_t(r->NumPatchLocations) * kPatchEntryBytes > ctx->patches.size())
                    hr = E_INVALIDARG;
            }
            // A render that names no context at all is refused too; the code below relies on a
            // first entry.
            if (named.empty()) hr = E_INVALIDARG;
            if (hr != E_INVALIDARG) {
                for (HANDLE n : named) {
                    Context* ctx = im->ContextOf(n);
                    Render9 rec;
                    rec.context = n;
                    rec.node = ctx->node;
                    rec.thread = GetCurrentThreadId();
                    // Each context's own buffer is read, so a broadcast runs what each context
                    // holds and not copies of the first one's commands.
                    rec.commands.assign(ctx->commands.begin() + r->CommandOffset,
                                        ctx->commands.begin() + r->CommandOffset + r->CommandLength);
                    for (UINT i = 0; i < r->NumAllocations; ++i) rec.allocations.push_back(ctx->allocations[i].hAllocation);
                    // Patches are recorded as words: one 24-byte entry becomes six UINTs.
                    rec.patches.resize(size_t(r->NumPatchLocations) * kPatchEntryBytes / sizeof(UINT));
                    if (!rec.patches.empty())
                        std::memcpy(rec.patches.data(), ctx->patches.data(), rec.patches.size() * sizeof(UINT));
                    // The context's node runs them on the allocations its list names.
                    rec.executed = simgpu::Execute9(ctx->node, rec.commands.data(), rec.commands.size(), rec.allocations,
                                                    [im](D3DKMT_HANDLE a) { return im->SurfaceOf(a); });
                    // The callback record carries the commands of the first context that has some;
                    // the Render9 entries hold those of each context.
                    if (first.empty()) first = rec.commands;
                    im->renders.push_back(std::move(rec));
                }
                Context* own = im->ContextOf(named.front());
                // The same buffers with their old contents, not fresh ones. The command and
                // allocation lists are not cleared between renders.
                r->pNewCommandBuffer = own->commands.data();
                r->NewCommandBufferSize = UINT(own->commands.size());
                r->pNewAllocationList = own->allocations.data();
                r->NewAllocationListSize = UINT(own->allocations.size());
                r->pNewPatchLocationList = own->patches.data();
                r->NewPatchLocationListSize = UINT(own->patches.size() / kPatchEntryBytes);
                r->QueuedBufferCount = 0;
                hr = S_OK;
            }
        }
        return im->Note({"RenderCb", h, hr, r->CommandLength, std::move(first), r->hContext});
    }
    static HRESULT APIENTRY LockCb(HANDLE h, D3DDDICB_LOCK* l) {
        Impl* im = From(h, kDeviceRecord9);
        if (!im) return E_INVALIDARG;
        HRESULT hr;
        if (im->Failing("LockCb", h, &hr)) return hr;
        if (!l || !l->hAllocation) return im->Note({"LockCb", h, E_INVALIDARG, 0, {}, nullptr});
        // LockedMemory takes the lock, so it is not held here. The memory is the allocation's own
        // buffer, so the driver's writes are what later renders and presents see.
        l->pData = im->LockedMemory(l->hAllocation);
        // The record's size field holds the allocation's handle in this callback and in UnlockCb,
        // not a byte count. The second forms use the handle list instead.
        return im->Note({"LockCb", h, S_OK, l->hAllocation, {}, nullptr});
    }
    static HRESULT APIENTRY UnlockCb(HANDLE h, const D3DDDICB_UNLOCK* u) {
        Impl* im = From(h, kDeviceRecord9);
        if (!im) return E_INVALIDARG;
        HRESULT hr;
        if (im->Failing("UnlockCb", h, &hr)) return hr;
        if (!u || (u->NumAllocations && !u->phAllocations)) return im->Note({"UnlockCb", h, E_INVALIDARG, 0, {}, nullptr});
        // Only the first handle is recorded, or 0 for an empty list. Unlocking changes no state,
        // so the pointer from the lock keeps working until the allocation is freed.
        return im->Note({"UnlockCb", h, S_OK, u->NumAllocations ? u->phAllocations[0] : 0, {}, nullptr});
    }
    // Records a submission without running it: the command address and length are kept as given
    // and the commands are not read. The counts are checked first because they bound the reads of
    // the context and primary arrays below.
    static HRESULT APIENTRY SubmitCommandCb(HANDLE h, const D3DDDICB_SUBMITCOMMAND* c) {
        Impl* im = From(h, kDeviceRecord9);
        if (!im) return E_INVALIDARG;
        HRESULT hr;
        if (im->Failing("SubmitCommandCb", h, &hr)) return hr;
        if (!c || c->BroadcastContextCount == 0 || c->BroadcastContextCount > D3DDDI_MAX_BROADCAST_CONTEXT ||
            c->NumPrimaries > D3DDDI_MAX_WRITTEN_PRIMARIES)
            return im->Note({"SubmitCommandCb", h, E_INVALIDARG, 0, {}, nullptr});
        Submission9 rec;
        rec.commands = c->Commands;
        rec.length = c->CommandLength;
        rec.primaries.assign(c->WrittenPrimaries, c->WrittenPrimaries + c->NumPrimaries);
        hr = S_OK;
        {
            std::lock_guard<std::mutex> g(im->lock);
            for (UINT i = 0; i < c->BroadcastContextCount; ++i) {
                Context* ctx = im->ContextOf(c->BroadcastContext[i]);
                if (!ctx) {
                    // One unknown context drops the whole submission. The callback is still
                    // recorded, with E_INVALIDARG, but no Submission9 is added.
                    hr = E_INVALIDARG;
                    break;
                }
                rec.nodes.push_back(ctx->node);
            }
            if (hr == S_OK) im->submissions.push_back(rec);
        }
        return im->Note({"SubmitCommandCb", h, hr, c->CommandLength, {}, c->BroadcastContext[0]});
    }
    // Looks up the context's node, has it show the source allocation and records the outcome. The
    // destination is only recorded.
    static HRESULT APIENTRY PresentCb(HANDLE h, D3DDDICB_PRESENT* p) {
        Impl* im = From(h, kDeviceRecord9);
        if (!im) return E_INVALIDARG;
        HRESULT hr;
        if (im->Failing("PresentCb", h, &hr)) return hr;
        if (!p) return im->Note({"PresentCb", h, E_INVALIDARG, 0, {}, nullptr});
        Present9 rec;
        rec.context = p->hContext;
        rec.thread = GetCurrentThreadId();
        rec.source = p->hSrcAllocation;
        rec.destination = p->hDstAllocation;
        hr = S_OK;
        {
            std::lock_guard<std::mutex> g(im->lock);
            Context* ctx = im->ContextOf(p->hContext);
            if (!ctx) {
                hr = E_INVALIDARG;
            } else {
                rec.node = ctx->node;
                // The context's node shows the source.
                const simgpu::Surface9 shown = im->SurfaceOf(p->hSrcAllocation);
                // A source without memory gives E_INVALIDARG in the Present9 alone. The callback
                // still answers S_OK, so tests have to read rec.shown to learn whether anything
                // was shown.
                rec.shown = shown.bytes ? simgpu::ScanOut9(ctx->node, shown) : E_INVALIDARG;
                im->presents.push_back(rec);
            }
        }
        return im->Note({"PresentCb", h, hr, 0, {}, p->hContext});
    }
    // Residency, offers and reclaims, answered as set.
    static HRESULT APIENTRY SetPriorityCb(HANDLE h, D3DDDICB_SETPRIORITY* a) {
        Impl* im = From(h, kDeviceRecord9);
        if (!im) return E_INVALIDARG;
        HRESULT hr;
        if (im->Failing("SetPriorityCb", h, &hr)) return hr;
        // Both arrays are required once there is a count, although only the handles are recorded
        // and the priorities are not kept.
        if (!a || (a->NumAllocations && (!a->HandleList || !a->pPriorities)))
            return im->Note({"SetPriorityCb", h, E_INVALIDARG, 0, {}, nullptr});
        return im->Note(Named("SetPriorityCb", h, S_OK, a->HandleList, a->NumAllocations));
    }
    static HRESULT APIENTRY QueryResidencyCb(HANDLE h, const D3DDDICB_QUERYRESIDENCY* a) {
        Impl* im = From(h, kDeviceRecord9);
        if (!im) return E_INVALIDARG;
        HRESULT hr;
        if (im->Failing("QueryResidencyCb", h, &hr)) return hr;
        if (!a || (a->NumAllocations && (!a->HandleList || !a->pResidencyStatus)))
            return im->Note({"QueryResidencyCb", h, E_INVALIDARG, 0, {}, nullptr});
        {
            std::lock_guard<std::mutex> g(im->lock);
            for (UINT i = 0; i < a->NumAllocations; ++i) {
                auto it = im->residency.find(a->HandleList[i]);
                // An allocation for which SetResidency was not called answers 1, whether or not
                // the handle is known.
                a->pResidencyStatus[i] = it == im->residency.end() ? 1 : it->second;
            }
        }
        return im->Note(Named("QueryResidencyCb", h, S_OK, a->HandleList, a->NumAllocations));
    }
    static HRESULT APIENTRY OfferAllocationsCb(HANDLE h, const D3DDDICB_OFFERALLOCATIONS* a) {
        Impl* im = From(h, kDeviceRecord9);
        if (!im) return E_INVALIDARG;
        HRESULT hr;
        if (im->Failing("OfferAllocationsCb", h, &hr)) return hr;
        // Offers may name allocations or resources, so the call is refused only when both lists
        // are missing. Offering changes no state; what a later reclaim reports comes from
        // SetDiscarded.
        if (!a || (a->NumAllocations && !a->HandleList && !a->pResources))
            return im->Note({"OfferAllocationsCb", h, E_INVALIDARG, 0, {}, nullptr});
        return im->Note(Named("OfferAllocationsCb", h, S_OK, a->HandleList, a->NumAllocations));
    }
    static HRESULT APIENTRY ReclaimAllocationsCb(HANDLE h, D3DDDICB_RECLAIMALLOCATIONS* a) {
        Impl* im = From(h, kDeviceRecord9);
        if (!im) return E_INVALIDARG;
        HRESULT hr;
        if (im->Failing("ReclaimAllocationsCb", h, &hr)) return hr;
        if (!a || (a->NumAllocations && !a->HandleList && !a->pResources))
            return im->Note({"ReclaimAllocationsCb", h, E_INVALIDARG, 0, {}, nullptr});
        {
            std::lock_guard<std::mutex> g(im->lock);
            for (UINT i = 0; a->HandleList && a->pDiscarded && i < a->NumAllocations; ++i)
                a->pDiscarded[i] = im->discarded.count(a->HandleList[i]) ? TRUE : FALSE;
        }
        return im->Note(Named("ReclaimAllocationsCb", h, S_OK, a->HandleList, a->NumAllocations));
    }

    // The second offer form; the reclaims on a paging queue answer its next fence.
    static HRESULT APIENTRY OfferAllocations2Cb(HANDLE h, const D3DDDICB_OFFERALLOCATIONS2* a) {
        Impl* im = From(h, kDeviceRecord9);
        if (!im) return E_INVALIDARG;
        HRESULT hr;
        if (im->Failing("OfferAllocations2Cb", h, &hr)) return hr;
        if (!a || (a->NumAllocations && !a->HandleList && !a->pResources))
            return im->Note({"OfferAllocations2Cb", h, E_INVALIDARG, 0, {}, nullptr});
        return im->Note(Named("OfferAllocations2Cb", h, S_OK, a->HandleList, a->NumAllocations));
    }
    // Reclaims on a paging queue: the queue must be live; each allocation answered by `answer`
    // (whether the runtime discarded its contents), the queue's next fence.
    template <class Arg, class Answer>
    HRESULT ReclaimOnQueue(const char* name, HANDLE h, Arg* a, Answer answer) {
        HRESULT hr;
        if (Failing(name, h, &hr)) return hr;
        if (!a || (a->NumAllocations && !a->HandleList && !a->pResources)) return Note({name, h, E_INVALIDARG, 0, {}, nullptr});
        std::vector<UINT> nodes;
        {
            std::lock_guard<std::mutex> g(lock);
            hr = NodeOfQueue(a->PagingQueue, &nodes) ? S_OK : E_INVALIDARG;
            if (hr == S_OK) {
                // The answer runs with the lock held, so it must not take it. Nothing is written,
                // and the fence does not move, when the queue is unknown.
                for (UINT i = 0; a->HandleList && i < a->NumAllocations; ++i)
                    answer(i, discarded.count(a->HandleList[i]) != 0);
                a->PagingFenceValue = ++fence;
            }
        }
        return Note(Named(name, h, hr, a->HandleList, a->NumAllocations, nodes));
    }
    static HRESULT APIENTRY ReclaimAllocations2Cb(HANDLE h, D3DDDICB_RECLAIMALLOCATIONS2* a) {
        Impl* im = From(h, kDeviceRecord9);
        if (!im) return E_INVALIDARG;
        return im->ReclaimOnQueue("ReclaimAllocations2Cb", h, a, [a](UINT i, bool lost) {
            // The result array is optional in this form, while the third form insists on one.
            if (a->pDiscarded) a->pDiscarded[i] = lost ? TRUE : FALSE;
        });
    }
    static HRESULT APIENTRY ReclaimAllocations3Cb(HANDLE h, D3DDDICB_RECLAIMALLOCATIONS3* a) {
        Impl* im = From(h, kDeviceRecord9);
        if (!im) return E_INVALIDARG;
        // The results are written without a test further on, so a missing array has to be caught
        // here. Failing is called first so that a set failure still wins over E_INVALIDARG, and
        // this branch returns, so it runs once per call.
        if (a && a->NumAllocations && !a->pResults) {
            HRESULT hr;
            if (im->Failing("ReclaimAllocations3Cb", h, &hr)) return hr;
            return im->Note({"ReclaimAllocations3Cb", h, E_INVALIDARG, 0, {}, nullptr});
        }
        return im->ReclaimOnQueue("ReclaimAllocations3Cb", h, a, [a](UINT i, bool lost) {
            a->pResults[i] = lost ? D3DDDI_RECLAIM_RESULT_DISCARDED : D3DDDI_RECLAIM_RESULT_OK;
        });
    }

    // Paging queues, residency on them and GPU virtual addresses.
    static HRESULT APIENTRY CreatePagingQueueCb(HANDLE h, D3DDDI_CREATEPAGINGQUEUE* q) {
        Impl* im = From(h, kDeviceRecord9);
        if (!im) return E_INVALIDARG;
        HRESULT hr;
        if (im->Failing("CreatePagingQueueCb", h, &hr)) return hr;
        // The index becomes the queue's node, so it must name a GPU the simulation can have.
        if (!q || q->PhysicalAdapterIndex >= simgpu::kMaxGpus)
            return im->Note({"CreatePagingQueueCb", h, E_INVALIDARG, 0, {}, nullptr});
        {
            std::lock_guard<std::mutex> g(im->lock);
            q->hPagingQueue = im->nextHandle++;
            q->hSyncObject = im->nextHandle++;
            // The queues share this one word. Its address stays valid as long as the runtime does,
            // even after a queue is destroyed.
            q->FenceValueCPUVirtualAddress = &im->fenceMemory;
            im->queues[q->hPagingQueue] = q->PhysicalAdapterIndex;
        }
        return im->Note(Named("CreatePagingQueueCb", h, S_OK, &q->hPagingQueue, 1, {q->PhysicalAdapterIndex}));
    }
    static HRESULT APIENTRY DestroyPagingQueueCb(HANDLE h, D3DDDI_DESTROYPAGINGQUEUE* q) {
        Impl* im = From(h, kDeviceRecord9);
        if (!im) return E_INVALIDARG;
        HRESULT hr;
        if (im->Failing("DestroyPagingQueueCb", h, &hr)) return hr;
        std::vector<UINT> nodes;
        {
            std::lock_guard<std::mutex> g(im->lock);
            // The node is read before the erase, or the record of a successful destroy would lack
            // it. A second destroy of the same queue finds nothing and answers E_INVALIDARG.
            hr = q && im->NodeOfQueue(q->hPagingQueue, &nodes) ? S_OK : E_INVALIDARG;
            if (hr == S_OK) im->queues.erase(q->hPagingQueue);
        }
        return im->Note(Named("DestroyPagingQueueCb", h, hr, q ? &q->hPagingQueue : nullptr, q ? 1 : 0, nodes));
    }
    static HRESULT APIENTRY MakeResidentCb(HANDLE h, D3DDDI_MAKERESIDENT* a) {
        Impl* im = From(h, kDeviceRecord9);
        if (!im) return E_INVALIDARG;
        HRESULT hr;
        if (im->Failing("MakeResidentCb", h, &hr)) return hr;
        if (!a || (a->NumAllocations && !a->AllocationList))
            return im->Note({"MakeResidentCb", h, E_INVALIDARG, 0, {}, nullptr});
        std::vector<UINT> nodes;
        {
            std::lock_guard<std::mutex> g(im->lock);
            hr = im->NodeOfQueue(a->hPagingQueue, &nodes) ? S_OK : E_INVALIDARG;
            // Only the fence moves; the allocations are recorded and not looked up. After one
            // MakeResidentCb on a fresh runtime answers 1, the next paging call answers 2, even on
            // another queue.
            if (hr == S_OK) a->PagingFenceValue = ++im->fence;
        }
        return im->Note(Named("MakeResidentCb", h, hr, a->AllocationList, a->NumAllocations, nodes));
    }
    static HRESULT APIENTRY EvictCb(HANDLE h, D3DDDICB_EVICT* a) {
        Impl* im = From(h, kDeviceRecord9);
        if (!im) return E_INVALIDARG;
        HRESULT hr;
        if (im->Failing("EvictCb", h, &hr)) return hr;
        if (!a || (a->NumAllocations && !a->AllocationList)) return im->Note({"EvictCb", h, E_INVALIDARG, 0, {}, nullptr});
        // Tells the driver that it has nothing more to free.
        a->NumBytesToTrim = 0;
        return im->Note(Named("EvictCb", h, S_OK, a->AllocationList, a->NumAllocations));
    }
    static HRESULT APIENTRY ReserveGpuVirtualAddressCb(HANDLE h, D3DDDI_RESERVEGPUVIRTUALADDRESS* a) {
        Impl* im = From(h, kDeviceRecord9);
        if (!im) return E_INVALIDARG;
        HRESULT hr;
        if (im->Failing("ReserveGpuVirtualAddressCb", h, &hr)) return hr;
        if (!a) return im->Note({"ReserveGpuVirtualAddressCb", h, E_INVALIDARG, 0, {}, nullptr});
        std::vector<UINT> nodes;
        {
            std::lock_guard<std::mutex> g(im->lock);
            // An empty reservation is refused. NodeOfQueue stands first, so a zero size on a live
            // queue is still recorded with its node.
            hr = im->NodeOfQueue(a->hPagingQueue, &nodes) && a->Size ? S_OK : E_INVALIDARG;
            if (hr == S_OK) {
                a->VirtualAddress = a->BaseAddress ? a->BaseAddress : im->nextAddress;
                // Ranges are rounded up to 64 KB: 0x12345 bytes at 0x100000000 move the next
                // address to 0x100020000. The max keeps a driver-chosen base below the current
                // point from moving it back, and one above it moves later ranges past its end.
                im->nextAddress = std::max(im->nextAddress, a->VirtualAddress + ((a->Size + 0xFFFF) & ~UINT64(0xFFFF)));
                a->PagingFenceValue = ++im->fence;
            }
        }
        return im->Note(Named("ReserveGpuVirtualAddressCb", h, hr, nullptr, 0, nodes));
    }
    static HRESULT APIENTRY MapGpuVirtualAddressCb(HANDLE h, D3DDDI_MAPGPUVIRTUALADDRESS* a) {
        Impl* im = From(h, kDeviceRecord9);
        if (!im) return E_INVALIDARG;
        HRESULT hr;
        if (im->Failing("MapGpuVirtualAddressCb", h, &hr)) return hr;
        if (!a) return im->Note({"MapGpuVirtualAddressCb", h, E_INVALIDARG, 0, {}, nullptr});
        std::vector<UINT> nodes;
        {
            std::lock_guard<std::mutex> g(im->lock);
            hr = im->NodeOfQueue(a->hPagingQueue, &nodes) && a->hAllocation ? S_OK : E_INVALIDARG;
            if (hr == S_OK) {
                a->VirtualAddress = a->BaseAddress ? a->BaseAddress : im->nextAddress;
                // With a base given, such as one inside an earlier reservation, the next address
                // stays where it is. Otherwise the size is rounded up to 64 KB: 17 pages are
                // 0x11000 bytes and use up 0x20000.
                if (!a->BaseAddress) im->nextAddress += (a->SizeInPages * 4096 + 0xFFFF) & ~UINT64(0xFFFF);
                a->PagingFenceValue = ++im->fence;
                // Replaces S_OK only after the address and fence are filled in, so a driver that
                // waits for the fence can use both.
                if (im->mapPending) hr = kPending;
            }
        }
        return im->Note(Named("MapGpuVirtualAddressCb", h, hr, &a->hAllocation, 1, nodes));
    }
    static HRESULT APIENTRY UpdateGpuVirtualAddressCb(HANDLE h, const D3DDDI_UPDATEGPUVIRTUALADDRESS* a) {
        Impl* im = From(h, kDeviceRecord9);
        if (!im) return E_INVALIDARG;
        HRESULT hr;
        if (im->Failing("UpdateGpuVirtualAddressCb", h, &hr)) return hr;
        if (!a || (a->NumOperations && !a->Operations))
            return im->Note({"UpdateGpuVirtualAddressCb", h, E_INVALIDARG, 0, {}, nullptr});
        std::vector<UINT> nodes;
        std::vector<D3DKMT_HANDLE> handles;
        // Only operations of types 0 and 3 contribute a handle to the record. The others pass
        // silently, so the handle list can be shorter than the number of operations.
        for (UINT i = 0; i < a->NumOperations; ++i)
            if (a->Operations[i].OperationType == 0 || a->Operations[i].OperationType == 3)
                handles.push_back(a->Operations[i].Words[D3DDDI_UPDATEGPUVA_ALLOCATION_WORD - 1]);
        {
            std::lock_guard<std::mutex> g(im->lock);
            // This call names a context and not a paging queue, and it answers no fence.
            hr = im->NodeOfContext(a->hContext, &nodes) ? S_OK : E_INVALIDARG;
        }
        return im->Note(Named("UpdateGpuVirtualAddressCb", h, hr, handles.data(), UINT(handles.size()), nodes));
    }
    static HRESULT APIENTRY UpdateAllocationPropertyCb(HANDLE h, D3DDDI_UPDATEALLOCPROPERTY* a) {
        Impl* im = From(h, kDeviceRecord9);
        if (!im) return E_INVALIDARG;
        HRESULT hr;
        if (im->Failing("UpdateAllocationPropertyCb", h, &hr)) return hr;
        if (!a) return im->Note({"UpdateAllocationPropertyCb", h, E_INVALIDARG, 0, {}, nullptr});
        std::vector<UINT> nodes;
        {
            std::lock_guard<std::mutex> g(im->lock);
            hr = im->NodeOfQueue(a->hPagingQueue, &nodes) ? S_OK : E_INVALIDARG;
            if (hr == S_OK) a->PagingFenceValue = ++im->fence;
        }
        // The allocation is recorded without a check that it exists; only the queue decides the
        // result.
        return im->Note(Named("UpdateAllocationPropertyCb", h, hr, &a->hAllocation, 1, nodes));
    }

    // The second lock and free forms reach the same memory as the first.
    static HRESULT APIENTRY Lock2Cb(HANDLE h, D3DDDICB_LOCK2* l) {
        Impl* im = From(h, kDeviceRecord9);
        if (!im) return E_INVALIDARG;
        HRESULT hr;
        if (im->Failing("Lock2Cb", h, &hr)) return hr;
        if (!l || !l->hAllocation) return im->Note({"Lock2Cb", h, E_INVALIDARG, 0, {}, nullptr});
        l->pData = im->LockedMemory(l->hAllocation);
        return im->Note(Named("Lock2Cb", h, S_OK, &l->hAllocation, 1));
    }
    static HRESULT APIENTRY Unlock2Cb(HANDLE h, const D3DDDICB_UNLOCK2* u) {
        Impl* im = From(h, kDeviceRecord9);
        if (!im) return E_INVALIDARG;
        HRESULT hr;
        if (im->Failing("Unlock2Cb", h, &hr)) return hr;
        if (!u) return im->Note({"Unlock2Cb", h, E_INVALIDARG, 0, {}, nullptr});
        // No lock count is kept, so an unlock without a lock also answers S_OK.
        return im->Note(Named("Unlock2Cb", h, S_OK, &u->hAllocation, 1));
    }
    static HRESULT APIENTRY Deallocate2Cb(HANDLE h, const D3DDDICB_DEALLOCATE2* d) {
        Impl* im = From(h, kDeviceRecord9);
        if (!im) return E_INVALIDARG;
        HRESULT hr;
        if (im->Failing("Deallocate2Cb", h, &hr)) return hr;
        if (!d || (d->NumAllocations && !d->HandleList)) return im->Note({"Deallocate2Cb", h, E_INVALIDARG, 0, {}, nullptr});
        im->Free(d->hResource, d->HandleList, d->NumAllocations);
        return im->Note(Named("Deallocate2Cb", h, S_OK, d->HandleList, d->NumAllocations));
    }

    // Synchronisation: every context named must be live; recorded with their nodes and the
    // objects.
    template <class Arg>
    HRESULT Sync(const char* name, HANDLE h, const Arg* a, std::initializer_list<HANDLE> contexts,
                 const HANDLE* broadcast, UINT broadcastCount, const D3DKMT_HANDLE* objects, UINT count, UINT most) {
        HRESULT hr;
        if (Failing(name, h, &hr)) return hr;
        // The count is checked against the caller's limit before Named copies the handles, so a
        // too large count is not used to read the object array.
        if (!a || count > most || (count && !objects) || broadcastCount > D3DDDI_MAX_BROADCAST_CONTEXT ||
            (broadcastCount && !broadcast))
            return Note({name, h, E_INVALIDARG, 0, {}, nullptr});
        std::vector<UINT> nodes;
        hr = S_OK;
        {
            std::lock_guard<std::mutex> g(lock);
            // Goes on after an unknown context, so the record still lists the nodes of the live
            // ones along with E_INVALIDARG.
            for (HANDLE c : contexts)
                if (!NodeOfContext(c, &nodes)) hr = E_INVALIDARG;
            for (UINT i = 0; i < broadcastCount; ++i)
                if (!NodeOfContext(broadcast[i], &nodes)) hr = E_INVALIDARG;
            // Catches a call that names no context, which is possible in the form that passes only
            // a broadcast list.
            if (nodes.empty()) hr = E_INVALIDARG;
        }
        return Note(Named(name, h, hr, objects, count, nodes));
    }
    static HRESULT APIENTRY WaitCb(HANDLE h, const D3DDDICB_WAITFORSYNCHRONIZATIONOBJECT* a) {
        Impl* im = From(h, kDeviceRecord9);
        if (!im) return E_INVALIDARG;
        return im->Sync("WaitForSynchronizationObjectCb", h, a, {a ? a->hContext : nullptr}, nullptr, 0,
                        a ? a->ObjectHandleArray : nullptr, a ? a->ObjectCount : 0, D3DDDI_MAX_OBJECT_WAITED_ON);
    }
    static HRESULT APIENTRY SignalCb(HANDLE h, const D3DDDICB_SIGNALSYNCHRONIZATIONOBJECT* a) {
        Impl* im = From(h, kDeviceRecord9);
        if (!im) return E_INVALIDARG;
        return im->Sync("SignalSynchronizationObjectCb", h, a, {a ? a->hContext : nullptr}, nullptr, 0,
                        a ? a->ObjectHandleArray : nullptr, a ? a->ObjectCount : 0, D3DDDI_MAX_OBJECT_SIGNALED);
    }
    static HRESULT APIENTRY Wait2Cb(HANDLE h, const D3DDDICB_WAITFORSYNCHRONIZATIONOBJECT2* a) {
        Impl* im = From(h, kDeviceRecord9);
        if (!im) return E_INVALIDARG;
        return im->Sync("WaitForSynchronizationObject2Cb", h, a, {a ? a->hContext : nullptr}, nullptr, 0,
                        a ? a->ObjectHandleArray : nullptr, a ? a->ObjectCount : 0, D3DDDI_MAX_OBJECT_WAITED_ON);
    }
    static HRESULT APIENTRY Signal2Cb(HANDLE h, const D3DDDICB_SIGNALSYNCHRONIZATIONOBJECT2* a) {
        Impl* im = From(h, kDeviceRecord9);
        if (!im) return E_INVALIDARG;
        // The main context and the broadcast contexts are both used, in that order. A context
        // named in both places is recorded twice.
        return im->Sync("SignalSynchronizationObject2Cb", h, a, {a ? a->hContext : nullptr},
                        a ? a->BroadcastContext : nullptr, a ? a->BroadcastContextCount : 0,
                        a ? a->ObjectHandleArray : nullptr, a ? a->ObjectCount : 0, D3DDDI_MAX_OBJECT_SIGNALED);
    }
    static HRESULT APIENTRY WaitFromGpuCb(HANDLE h, const D3DDDICB_WAITFORSYNCHRONIZATIONOBJECTFROMGPU* a) {
        Impl* im = From(h, kDeviceRecord9);
        if (!im) return E_INVALIDARG;
        return im->Sync("WaitForSynchronizationObjectFromGpuCb", h, a, {a ? a->hContext : nullptr}, nullptr, 0,
                        a ? a->ObjectHandleArray : nullptr, a ? a->ObjectCount : 0, D3DDDI_MAX_OBJECT_WAITED_ON);
    }
    static HRESULT APIENTRY SignalFromGpuCb(HANDLE h, const D3DDDICB_SIGNALSYNCHRONIZATIONOBJECTFROMGPU* a) {
        Impl* im = From(h, kDeviceRecord9);
        if (!im) return E_INVALIDARG;
        return im->Sync("SignalSynchronizationObjectFromGpuCb", h, a, {a ? a->hContext : nullptr}, nullptr, 0,
                        a ? a->ObjectHandleArray : nullptr, a ? a->ObjectCount : 0, D3DDDI_MAX_OBJECT_SIGNALED);
    }
    static HRESULT APIENTRY SignalFromGpu2Cb(HANDLE h, const D3DDDICB_SIGNALSYNCHRONIZATIONOBJECTFROMGPU2* a) {
        Impl* im = From(h, kDeviceRecord9);
        if (!im) return E_INVALIDARG;
        // This form has no single context, so the list is empty and at least one broadcast context
        // is needed for success.
        return im->Sync("SignalSynchronizationObjectFromGpu2Cb", h, a, {}, a ? a->BroadcastContextArray : nullptr,
                        a ? a->BroadcastContextCount : 0, a ? a->ObjectHandleArray : nullptr,
                        a ? a->ObjectCount : 0, D3DDDI_MAX_OBJECT_SIGNALED);
    }

    // Synchronisation objects: a handle each, recorded.
    template <class Arg>
    static HRESULT CreateSync(const char* name, HANDLE h, Arg* a) {
        Impl* im = From(h, kDeviceRecord9);
        if (!im) return E_INVALIDARG;
        HRESULT hr;
        if (im->Failing(name, h, &hr)) return hr;
        if (!a) return im->Note({name, h, E_INVALIDARG, 0, {}, nullptr});
        {
            std::lock_guard<std::mutex> g(im->lock);
            // The handle is handed out but not remembered, so waits, signals and destroys do not
            // check that an object exists.
            a->hSyncObject = im->nextHandle++;
        }
        return im->Note(Named(name, h, S_OK, &a->hSyncObject, 1));
    }
    static HRESULT APIENTRY CreateSyncCb(HANDLE h, D3DDDICB_CREATESYNCHRONIZATIONOBJECT* a) {
        return CreateSync("CreateSynchronizationObjectCb", h, a);
    }
    static HRESULT APIENTRY CreateSync2Cb(HANDLE h, D3DDDICB_CREATESYNCHRONIZATIONOBJECT2* a) {
        return CreateSync("CreateSynchronizationObject2Cb", h, a);
    }
    static HRESULT APIENTRY DestroySyncCb(HANDLE h, const D3DDDICB_DESTROYSYNCHRONIZATIONOBJECT* a) {
        Impl* im = From(h, kDeviceRecord9);
        if (!im) return E_INVALIDARG;
        HRESULT hr;
        if (im->Failing("DestroySynchronizationObjectCb", h, &hr)) return hr;
        if (!a) return im->Note({"DestroySynchronizationObjectCb", h, E_INVALIDARG, 0, {}, nullptr});
        return im->Note(Named("DestroySynchronizationObjectCb", h, S_OK, &a->hSyncObject, 1));
    }
    // A context of the second forms: no buffers of the runtime's; submissions name it.
    static HRESULT APIENTRY CreateContextVirtualCb(HANDLE h, D3DDDICB_CREATECONTEXTVIRTUAL* c) {
        Impl* im = From(h, kDeviceRecord9);
        if (!im) return E_INVALIDARG;
        HRESULT hr;
        if (im->Failing("CreateContextVirtualCb", h, &hr)) return hr;
        if (!c) return im->Note({"CreateContextVirtualCb", h, E_INVALIDARG, 0, {}, nullptr});
        // The three buffers stay empty, so RenderCb refuses such a context as soon as a command,
        // allocation or patch is given: a CommandLength of 16 exceeds the buffer size of 0.
        auto ctx = std::make_unique<Context>();
        ctx->node = NodeOf(c->NodeOrdinal, c->EngineAffinity);
        // Kept because ctx is moved into the list before the record is made.
        const UINT node = ctx->node;
        {
            std::lock_guard<std::mutex> g(im->lock);
            c->hContext = ctx.get();
            // Goes in the same list as the first form, so DestroyContextCb, SubmitCommandCb,
            // PresentCb and the synchronisation calls find it in the same way.
            im->contexts.push_back(std::move(ctx));
        }
        Callback9 note = Named("CreateContextVirtualCb", h, S_OK, nullptr, 0, {node});
        note.device = c->hContext;
        return im->Note(std::move(note));
    }

    // What a lock of a handle reaches (made at its first lock when the allocation has none).
    void* LockedMemory(D3DKMT_HANDLE a) {
        std::lock_guard<std::mutex> g(lock);
        // The handle is not checked against those given out: an unknown one gets memory too. The
        // returned pointer outlives the lock, which is sound because the buffer is not resized
        // until Free erases it.
        std::vector<uint8_t>& m = memory[a];
        if (m.empty()) m.assign(lockBytes, 0);
        return m.data();
    }
    // The listed allocations go, and with a resource named every allocation made for it.
    void Free(HANDLE resource, const D3DKMT_HANDLE* list, UINT n) {
        std::lock_guard<std::mutex> g(lock);
        // Copied so that both sources can be erased in one pass. Handles may repeat, as when the
        // list also names allocations of the resource, since a second erase does nothing.
        std::vector<D3DKMT_HANDLE> gone(list, list + n);
        auto r = resource ? byResource.find(resource) : byResource.end();
        if (r != byResource.end()) {
            gone.insert(gone.end(), r->second.begin(), r->second.end());
            // Comes after the insert above, which still reads the entry's list.
            byResource.erase(r);
        }
        // Pointers from earlier locks of these allocations are dead from here on.
        for (D3DKMT_HANDLE a : gone) {
            memory.erase(a);
            described.erase(a);
        }
    }
};

Runtime9::Runtime9(Runtime9Options options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
    adapterCallbacks_.pfnQueryAdapterInfoCb = &Impl::QueryAdapterInfoCb;
    adapterCallbacks_.pfnGetMultisampleMethodListCb = &Impl::GetMultisampleMethodListCb;
    // Offered by option only, so a driver can be tested against a runtime with and without the
    // second query form.
    if (options_.offerQueryAdapterInfoCb2) adapterCallbacks_.pfnQueryAdapterInfoCb2 = &Impl::QueryAdapterInfoCb2;
}

// The order matters: the device needs its adapter, both run the module's code, and the driver may
// still query the kernel adapter while it closes. If the driver refuses to close, FreeModule keeps
// the module loaded.
Runtime9::~Runtime9() {
    if (device_) DestroyDevice();
    if (adapterOpen_) CloseAdapter();
    FreeModule();
    impl_->kmt.Close();
}

HANDLE Runtime9::RuntimeAdapter() const { return &impl_->adapter; }
HANDLE Runtime9::RuntimeDevice() const { return &impl_->device; }

// Size in bytes of the callback table for an interface version. Thresholds are tried from the
// newest down, so a version between two of them gets the older size: 0x5000 gives 232. Versions
// 0x6000 and 0x6001 are matched exactly as each has its own size.
UINT Runtime9::CallbackTableBytes(UINT version) {
    if (version >= 0x9001) return 504;
    if (version >= 0x7000) return 496;
    if (version >= 0x6002) return 440;
    if (version == 0x6001) return 432;
    if (version == 0x6000) return 416;
    if (version >= 0x5002) return 400;
    if (version >= 0x4002) return 232;
    if (version >= 0x3004) return 224;
    return 176;
}

HRESULT Runtime9::LoadModule() {
    if (module_) return S_OK;
    module_ = LoadLibraryA(options_.module.c_str());
    if (!module_) return E_FAIL;
    // The entry point lies inside the module, so it is valid only until FreeModule. OpenAdapter
    // uses it when the options supply no function of their own.
    open_ = Proc<PFND3DDDI_OPENADAPTER>(module_, "OpenAdapter");
    return open_ ? S_OK : E_FAIL;
}

HRESULT Runtime9::OpenAdapter() {
    if (adapterOpen_) return S_OK;
    // Opened before the driver is called, since the driver may ask for its private data while its
    // adapter opens. If the kernel adapter has no handle, those queries answer E_FAIL.
    impl_->kmt.Open(options_.displayName);
    openArgs_ = D3DDDIARG_OPENADAPTER{};
    // Goes in as the runtime's handle and is read back as the driver's, which all later adapter
    // calls pass. The argument and function tables are members because the driver may keep their
    // addresses.
    openArgs_.hAdapter = &impl_->adapter;
    openArgs_.Interface = options_.adapterInterface;
    openArgs_.Version = options_.adapterVersion;
    openArgs_.pAdapterCallbacks = &adapterCallbacks_;
    adapterFuncs_ = D3DDDI_ADAPTERFUNCS{};
    openArgs_.pAdapterFuncs = &adapterFuncs_;
    HRESULT hr = E_FAIL;
    if (options_.openAdapter) {
        hr = options_.openAdapter(&openArgs_);
    } else if (open_) {
        hr = open_(&openArgs_);
    }
    // Success without a handle does not count as open, although hr is returned as the driver gave
    // it. GetCaps and CreateDevice then answer E_FAIL.
    adapterOpen_ = hr == S_OK && openArgs_.hAdapter;
    return hr;
}

HRESULT Runtime9::GetCaps(UINT type, void* data, UINT size) {
    if (!adapterOpen_ || !adapterFuncs_.pfnGetCaps) return E_FAIL;
    D3DDDIARG_GETCAPS args = {type, nullptr, data, size};
    return adapterFuncs_.pfnGetCaps(openArgs_.hAdapter, &args);
}

// Builds the callback table for the version and asks the driver for a device. One device exists at
// a time: with one already there, S_OK comes back and version and flags are ignored.
HRESULT Runtime9::CreateDevice(UINT version, UINT flags) {
    if (!adapterOpen_ || !adapterFuncs_.pfnCreateDevice) return E_FAIL;
    if (device_) return S_OK;
    // The table the runtime of this version has, in a block of exactly its size.
    const UINT bytes = CallbackTableBytes(version);
    D3DDDI_DEVICECALLBACKS full{};
    full.pfnAllocateCb = &Impl::AllocateCb;
    full.pfnDeallocateCb = &Impl::DeallocateCb;
    full.pfnEscapeCb = &Impl::EscapeCb;
    full.pfnCreateOverlayCb = &Impl::CreateOverlayCb;
    full.pfnDestroyOverlayCb = &Impl::DestroyOverlayCb;
    full.pfnSetAsyncCallbacksCb = &Impl::SetAsyncCallbacksCb;
    full.pfnOfferAllocationsCb = &Impl::OfferAllocationsCb;
    full.pfnCreateContextCb = &Impl::CreateContextCb;
    full.pfnDestroyContextCb = &Impl::DestroyContextCb;
    full.pfnRenderCb = &Impl::RenderCb;
    full.pfnPresentCb = &Impl::PresentCb;
    full.pfnLockCb = &Impl::LockCb;
    full.pfnSubmitCommandCb = &Impl::SubmitCommandCb;
    full.pfnUnlockCb = &Impl::UnlockCb;
    full.pfnSetPriorityCb = &Impl::SetPriorityCb;
    full.pfnCreateSynchronizationObjectCb = &Impl::CreateSyncCb;
    full.pfnCreateSynchronizationObject2Cb = &Impl::CreateSync2Cb;
    full.pfnDestroySynchronizationObjectCb = &Impl::DestroySyncCb;
    full.pfnCreateContextVirtualCb = &Impl::CreateContextVirtualCb;
    full.pfnQueryResidencyCb = &Impl::QueryResidencyCb;
    full.pfnReclaimAllocationsCb = &Impl::ReclaimAllocationsCb;
    full.pfnWaitForSynchronizationObjectCb = &Impl::WaitCb;
    full.pfnSignalSynchronizationObjectCb = &Impl::SignalCb;
    full.pfnWaitForSynchronizationObject2Cb = &Impl::Wait2Cb;
    full.pfnSignalSynchronizationObject2Cb = &Impl::Signal2Cb;
    full.pfnMakeResidentCb = &Impl::MakeResidentCb;
    full.pfnEvictCb = &Impl::EvictCb;
    full.pfnWaitForSynchronizationObjectFromGpuCb = &Impl::WaitFromGpuCb;
    full.pfnSignalSynchronizationObjectFromGpuCb = &Impl::SignalFromGpuCb;
    full.pfnCreatePagingQueueCb = &Impl::CreatePagingQueueCb;
    full.pfnDestroyPagingQueueCb = &Impl::DestroyPagingQueueCb;
    full.pfnLock2Cb = &Impl::Lock2Cb;
    full.pfnUnlock2Cb = &Impl::Unlock2Cb;
    full.pfnReserveGpuVirtualAddressCb = &Impl::ReserveGpuVirtualAddressCb;
    full.pfnMapGpuVirtualAddressCb = &Impl::MapGpuVirtualAddressCb;
    full.pfnUpdateGpuVirtualAddressCb = &Impl::UpdateGpuVirtualAddressCb;
    full.pfnDeallocate2Cb = &Impl::Deallocate2Cb;
    full.pfnSignalSynchronizationObjectFromGpu2Cb = &Impl::SignalFromGpu2Cb;
    full.pfnUpdateAllocationPropertyCb = &Impl::UpdateAllocationPropertyCb;
    full.pfnSetDisplayModeCb = &Impl::SetDisplayModeCb;
    full.pfnUpdateOverlayCb = &Impl::UpdateOverlayCb;
    full.pfnFlipOverlayCb = &Impl::FlipOverlayCb;
    full.pfnOfferAllocations2Cb = &Impl::OfferAllocations2Cb;
    full.pfnReclaimAllocations2Cb = &Impl::ReclaimAllocations2Cb;
    full.pfnReclaimAllocations3Cb = &Impl::ReclaimAllocations3Cb;
    {
        std::lock_guard<std::mutex> g(impl_->lock);
        // Set before the driver is called, because it may create contexts or lock memory from
        // inside pfnCreateDevice.
        impl_->commandBufferBytes = options_.commandBufferBytes;
        impl_->allocationListEntries = options_.allocationListEntries;
        impl_->patchListEntries = options_.patchListEntries;
        impl_->lockBytes = options_.lockBytes;
        impl_->mapPending = options_.mapPending;
    }
    impl_->table.reset(new uint8_t[bytes]);
    // Copies only the front of the full table, so the driver gets no entry that lies beyond its
    // version's size. Every size from CallbackTableBytes must be at most
    // sizeof(D3DDDI_DEVICECALLBACKS), or this would read past full.
    std::memcpy(impl_->table.get(), &full, bytes);
    deviceFuncs_ = D3DDDI_DEVICEFUNCS{};
    D3DDDIARG_CREATEDEVICE a{};
    // As with the adapter, the runtime's handle goes in and the driver's comes back in the same
    // field.
    a.hDevice = &impl_->device;
    a.Interface = options_.adapterInterface;
    a.Version = version;
    a.pCallbacks = reinterpret_cast<const D3DDDI_DEVICECALLBACKS*>(impl_->table.get());
    a.pDeviceFuncs = &deviceFuncs_;
    a.Flags.Value = flags;
    HRESULT hr = adapterFuncs_.pfnCreateDevice(openArgs_.hAdapter, &a);
    // Kept only on success, so after a failure CreateDevice can be called again with another
    // version.
    if (hr == S_OK) device_ = a.hDevice;
    return hr;
}

HRESULT Runtime9::DestroyDevice() {
    if (!device_) return S_OK;
    HRESULT hr = deviceFuncs_.pfnDestroyDevice ? deviceFuncs_.pfnDestroyDevice(device_) : E_FAIL;
    // Forgotten even when the driver reports failure, so the destroy is not tried twice. Contexts
    // and memory the driver left behind stay visible to the getters.
    device_ = nullptr;
    return hr;
}

HRESULT Runtime9::CloseAdapter() {
    if (!adapterOpen_) return S_OK;
    if (!adapterFuncs_.pfnCloseAdapter) return E_FAIL;
    HRESULT hr = adapterFuncs_.pfnCloseAdapter(openArgs_.hAdapter);
    // Unlike a device, an adapter that fails to close still counts as open. The close can be tried
    // again, and FreeModule refuses until it succeeds.
    if (hr == S_OK) adapterOpen_ = false;
    return hr;
}

HRESULT Runtime9::FreeModule() {
    if (!module_) return S_OK;
    if (adapterOpen_) return E_FAIL;  // the open adapter still runs its code
    BOOL ok = FreeLibrary(module_);
    module_ = nullptr;
    // Points into the module just released, so it must not be called again before the next
    // LoadModule.
    open_ = nullptr;
    return ok ? S_OK : E_FAIL;
}

std::vector<Callback9> Runtime9::Callbacks() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    // A copy taken under the lock, as in the other getters, so a test can walk it while driver
    // threads go on calling.
    return impl_->callbacks;
}

unsigned Runtime9::CallbackCount(const std::string& name) const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return unsigned(std::count_if(impl_->callbacks.begin(), impl_->callbacks.end(),
                                  [&](const Callback9& c) { return c.name == name; }));
}

// Drops the records only. Contexts, memory, paging queues, delays and failure rules stay, so a
// test can clear after setup and then count what one step does.
void Runtime9::ClearCallbacks() {
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->callbacks.clear();
    impl_->renders.clear();
    impl_->presents.clear();
    impl_->submissions.clear();
}

std::vector<Submission9> Runtime9::Submissions() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->submissions;
}

std::vector<uint8_t> Runtime9::Memory(D3DKMT_HANDLE allocation) const {
    std::lock_guard<std::mutex> g(impl_->lock);
    auto it = impl_->memory.find(allocation);
    // Looks without creating: an allocation that was neither described nor locked gives an empty
    // vector, whereas a lock would make its memory.
    return it == impl_->memory.end() ? std::vector<uint8_t>() : it->second;
}

std::vector<Present9> Runtime9::Presents() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->presents;
}

std::vector<Render9> Runtime9::Renders() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->renders;
}

std::vector<std::pair<HANDLE, UINT>> Runtime9::Contexts() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    std::vector<std::pair<HANDLE, UINT>> out;
    // In order of creation. The handles are plain addresses and name nothing once the driver
    // destroys the context.
    for (const auto& c : impl_->contexts) out.emplace_back(c.get(), c->node);
    return out;
}

void Runtime9::SetResidency(D3DKMT_HANDLE allocation, UINT status) {
    std::lock_guard<std::mutex> g(impl_->lock);
    // Stored even for a handle not given out yet, and it replaces any earlier status.
    impl_->residency[allocation] = status;
}

void Runtime9::SetDisplayModeAttribute(UINT attribute) {
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->formatAttribute = attribute;
}

void Runtime9::SetDiscarded(D3DKMT_HANDLE allocation, bool discarded) {
    std::lock_guard<std::mutex> g(impl_->lock);
    if (discarded) {
        impl_->discarded.insert(allocation);
    } else {
        impl_->discarded.erase(allocation);
    }
}

std::vector<std::pair<D3DKMT_HANDLE, UINT>> Runtime9::PagingQueues() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    // Sorted by handle, which is also creation order because handles count up.
    return std::vector<std::pair<D3DKMT_HANDLE, UINT>>(impl_->queues.begin(), impl_->queues.end());
}

void Runtime9::SlowCallback(const std::string& name, unsigned milliseconds) {
    std::lock_guard<std::mutex> g(impl_->lock);
    // The name must be the one the callback records, such as WaitForSynchronizationObjectCb, and
    // not the name of the function here. Setting 0 turns the delay off again.
    impl_->delays[name] = milliseconds;
}

void Runtime9::FailCallback(const std::string& name, unsigned skip, unsigned count, HRESULT hr) {
    std::lock_guard<std::mutex> g(impl_->lock);
    // The rule is consulted by Failing under the same lock and the same recorded name, so it can
    // be added while driver threads are calling.
    impl_->rules.Add(name, skip, count, hr);
}

}  // namespace simrt
