// The callback tracker of the pass-through device. The vendor device of the single-vendor way
// drives every node of the linked adapter by itself and never sees the runtime's callbacks:
// it is created with the tracker as its runtime device and with the tracker's own callback
// table. The tracker turns each allocation into one allocation per node, translates the handles
// the vendor passes back to the node they are meant for, wraps the vendor's contexts and gives
// the vendor's cross-node service two hooks through which it repeats a request on every node.
#pragma once

#include "base/containers.h"
#include "base/heap.h"
#include "d3d9/tracked_allocation9.h"
#include "ddi/d3dumddi.h"

namespace tdn {

class CallbackTracker9;
class MtWorkerThread;
class SingleAdapter9;

constexpr UINT kTrackerCallbackEntries = sizeof(D3DDDI_DEVICECALLBACKS) / sizeof(void*);
constexpr UINT kTrackerNodeHooks = 32;
constexpr UINT kNodeServiceRegisterBytes = 216;
constexpr UINT kNodeServiceRequestBytes = 240;

// A hook the vendor's cross-node service calls with the tracker and a request.
using NodeHook9 = HRESULT(APIENTRY*)(void* tracker, void* request);

// The vendor's cross-node service: the first three pointer slots of the block the vendor
// fills at the adapter's open. The register request holds the vendor device in its first
// 8-byte word, the hook block in its second and gets the registration in its third.
struct NodeServiceTable9 {
    HRESULT(APIENTRY* Register)(void* request);
    HRESULT(APIENTRY* Unregister)(UINT64 registration);
    HRESULT(APIENTRY* Run)(UINT64 registration, void* request);
};

class TrackerServiceLink9 : public HeapObject {
public:
    TrackerServiceLink9() = default;
    virtual ~TrackerServiceLink9() = default;

    NodeServiceTable9 Service = {};  // copied from the vendor's block
    UINT64 Registration = 0;
};

// The request of hook 1: map an allocation of the source node at the same virtual address on
// every other node.
struct NodeMapRequest9 {
    UINT SourceNode;
    UINT Reserved4;
    D3DGPU_VIRTUAL_ADDRESS BaseAddress;  // 0: reserve first; out: the reserved base
    UINT64 SizeInPages;
    UINT64 ReservedSize;                 // out: the bytes reserved
    D3DKMT_HANDLE hAllocation;           // as the vendor sees it
    UINT Reserved36;
    D3DDDI_MAPGPUVIRTUALADDRESS Map;     // the fields of every map call
    UINT64 PagingFenceValues[kTrackerMaxNodes];  // out, per node
    D3DGPU_VIRTUAL_ADDRESS VirtualAddress;       // out: of the last map call
};

// The argument of a runtime-side operation: the argument in the runtime's layout and, for
// calls with a second form, the form word (1: the second form).
struct TrackerCall9 {
    void* Args;
    UINT Form;
};

// The records of the tracker's book-keeping operations.
struct TrackerDeallocate9 {
    HANDLE Resource;
    UINT Count;
    const D3DKMT_HANDLE* Handles;
    UINT Form;  // 1: Deallocate2Cb
};
struct TrackerAllocate9 {
    D3DDDICB_ALLOCATE* Vendor;    // the vendor's argument: its handles come back here
    BYTE* ResourceData;           // a copy of the resource's private data, trailer last
    UINT ResourceSize;
    D3DDDI_ALLOCATIONINFO* Info;  // the vendor's first allocation
};
struct TrackerOffer9 {
    const HANDLE* Resources;  // or
    const D3DKMT_HANDLE* Handles;
    UINT Count;
    UINT Priority;
    BOOL* Discarded;  // reclaim only
};
struct TrackerResidency9 {
    HANDLE Resource;
    UINT Count;
    const D3DKMT_HANDLE* Handles;
    UINT* Status;
};
struct TrackerEscape9 {
    HANDLE Adapter;
    CallbackTracker9* Tracker;
    void* Data;
    UINT Size;
    D3DDDI_ESCAPEFLAGS Flags;
    HANDLE Context;  // a vendor context, or null
};

// A signal or wait as the tracker runs it: the runtime's argument with the runtime's contexts,
// a wait's objects taken into the record.
struct SyncRecord9 {
    UINT Size;
    UINT Form;  // 1: the second form
    HANDLE RuntimeContext;
    union {
        D3DDDICB_WAITFORSYNCHRONIZATIONOBJECT Wait;
        D3DDDICB_SIGNALSYNCHRONIZATIONOBJECT Signal;
        D3DDDICB_WAITFORSYNCHRONIZATIONOBJECT2 Wait2;
        D3DDDICB_SIGNALSYNCHRONIZATIONOBJECT2 Signal2;
    };
    D3DKMT_HANDLE Objects[D3DDDI_MAX_OBJECT_WAITED_ON];
};

// A context of the vendor: the vendor's context handle is its address.
class XlatMtContext9 : public HeapObject {
public:
    XlatMtContext9() = default;
    virtual ~XlatMtContext9() = default;

    CallbackTracker9* Tracker = nullptr;
    UINT NodeIndex = 0;
    HANDLE RuntimeContext = nullptr;
    VOID* CommandBuffer = nullptr;
    VOID* AllocationList = nullptr;
    VOID* PatchLocationList = nullptr;
    UINT CommandBufferSize = 0;
    UINT AllocationListSize = 0;      // entries of 8 bytes
    UINT PatchLocationListSize = 0;   // entries of 24 bytes
    UINT QueuedBufferCount = 0;
    UINT BufferSetIndex = 0xFFFFFFFFu;
    // The sizes the vendor is told with each pool set; the runtime's buffers above change on the
    // callback worker, these only when the context is made.
    UINT SetCommandBufferSize = 0;
    UINT SetAllocationListSize = 0;
    UINT SetPatchLocationListSize = 0;
};

// A render as the tracker replays it (160 bytes).
constexpr UINT kRenderBroadcastMax = 4;
struct RenderRecord9 {
    UINT Size;
    UINT Reserved4;
    XlatMtContext9* Context;
    UINT BroadcastCount;
    UINT Reserved20;
    XlatMtContext9* Broadcast[kRenderBroadcastMax];
    UINT CommandLength;
    UINT CommandOffset;
    UINT NumAllocations;
    UINT NumPatchLocations;
    UINT NewCommandBufferSize;
    UINT NewAllocationListSize;
    UINT NewPatchLocationListSize;
    UINT Flags;  // bits 0-3 of the vendor's
    void* PrivateDriverData;
    UINT PrivateDriverDataSize;
    UINT Marker;  // 1: the marker fields are valid
    UINT MarkerWords[6];
    UINT64 MarkerValues[4];
};
static_assert(sizeof(RenderRecord9) == 160, "160 bytes");
static_assert(offsetof(RenderRecord9, CommandLength) == 56, "layout");
static_assert(offsetof(RenderRecord9, MarkerWords) == 104, "layout");

// The buffers the vendor fills next.
struct RenderOut9 {
    void* CommandBuffer;
    UINT CommandBufferSize;
    void* AllocationList;
    UINT AllocationListSize;
    void* PatchLocationList;
    UINT PatchLocationListSize;
    UINT QueuedBufferCount;
    UINT64 NewCommandBuffer;
};

// One buffer set as the source of a replay.
struct RenderSet9 {
    const void* CommandBuffer;
    UINT64 CommandBytes;
    const void* AllocationList;
    UINT64 AllocationBytes;
    const void* PatchList;
    UINT64 PatchBytes;
};

// The command buffers, allocation lists and patch lists handed to the vendor while the callback
// worker is on.
struct RenderBufferPool9 {
    void** CommandBuffers = nullptr;
    UINT64 CommandBufferBytes = 0;
    void** AllocationLists = nullptr;
    UINT64 AllocationListBytes = 0;
    void** PatchLists = nullptr;
    UINT PatchListBytes = 0;
    UINT RenderBufferCount = 0;
    PtrRing FreeSets;
};

class CallbackTrackerBase9 : public HeapObject {
public:
    CallbackTrackerBase9() = default;

    // Runtime-side operations, in slot order; each calls one runtime callback with the runtime's
    // device handle.
    virtual void DeallocateOnAllNodes(UINT handle) = 0;                 // 0
    virtual HRESULT RuntimeRenderCb(D3DDDICB_RENDER* args) = 0;         // 1
    virtual HRESULT RuntimeAllocateCb(D3DDDICB_ALLOCATE* args) = 0;     // 2
    virtual HRESULT RuntimeDeallocateCb(const TrackerCall9& call) = 0;  // 3
    // Slot 4. Destroys the callback worker, the pool and the locks.
    virtual ~CallbackTrackerBase9();
    virtual HRESULT RuntimeOfferAllocationsCb(const TrackerCall9& call) = 0;         // 5
    virtual HRESULT RuntimeReclaimAllocationsCb(const TrackerCall9& call) = 0;       // 6
    virtual HRESULT RuntimeSetPriorityCb(const TrackerCall9& call) = 0;              // 7
    virtual HRESULT RuntimeQueryResidencyCb(const TrackerCall9& call) = 0;           // 8
    virtual HRESULT RuntimeSetDisplayModeCb(const TrackerCall9& call) = 0;           // 9
    virtual HRESULT RuntimeLockCb(const TrackerCall9& call) = 0;                     // 10
    virtual HRESULT RuntimeUnlockCb(const TrackerCall9& call) = 0;                   // 11
    virtual HRESULT RuntimeCreateContextCb(const TrackerCall9& call) = 0;            // 12
    virtual HRESULT RuntimeDestroyContextCb(const TrackerCall9& call) = 0;           // 13
    virtual HRESULT RuntimePresentCb(D3DDDICB_PRESENT* args) = 0;                    // 14
    virtual HRESULT RuntimeSignalSynchronizationObjectCb(const TrackerCall9& call) = 0;   // 15
    virtual HRESULT RuntimeWaitForSynchronizationObjectCb(const TrackerCall9& call) = 0;  // 16
    virtual HRESULT RuntimeEscapeCb(const TrackerEscape9& escape) = 0;               // 17
    // Slot 18: keeps the CPU address of a node's lock of a tracked allocation.
    virtual void GetNodeHandle(UINT, TrackedAllocation9*, const TrackerCall9&) {}

    // Made with the callback worker when settings word 197 asks for it and the host allows it.
    void InitXlatMt();

    // The pool of buffer sets: sets first..end-1 allocated and freed to the ring; a grow by
    // settings word 200 (E_FAIL for 0 or without memory, with the pool lock held); a free set,
    // growing first when none is left (0xFFFFFFFF when the pool cannot grow); a set back.
    HRESULT AllocRenderBuffers(UINT first, UINT end);
    HRESULT GrowRenderBufferPool();
    UINT TakeRenderBuffers();
    void ReturnRenderBuffers(UINT set);
    // The buffers of a set, read on the thread that grows the pool.
    RenderSet9 RenderSet(UINT set) const;

    // The book-keeping of the per-node allocations; each drains the callback worker first (the
    // escape's interceptor drains for it).
    HRESULT AllocateCb(const TrackerAllocate9& record);
    HRESULT DeallocateCb(const TrackerDeallocate9& record);
    HRESULT OfferAllocationsCb(const TrackerOffer9& record);
    HRESULT ReclaimAllocationsCb(const TrackerOffer9& record);
    HRESULT QueryResidencyCb(const TrackerResidency9& record);
    HRESULT LockCb(const TrackerCall9& record);
    HRESULT UnlockCb(const TrackerCall9& record);
    HRESULT EscapeCb(const TrackerEscape9& record);

    // The runtime's handle of a handle the vendor passes for node n: node 0 keeps it, another
    // node gets the tracked allocation's handle there, 0 when untracked.
    UINT TranslateHandle(UINT handle, UINT node);
    bool UsesWddm2Callbacks() const;
    // Frees allocations on the runtime in one call, in the callback form in use.
    HRESULT FreeOnRuntime(const D3DKMT_HANDLE* handles, UINT count);

    // Fields in this order.
    UINT NodeCount = 0;
    SingleAdapter9* Adapter = nullptr;
    AllocationMap9 AllocationMap;
    UINT XlatMtOn = 0;
    UINT CrossNodeMode = 0;
    UINT64 OpenedPrimaryResource = 0;
    UINT OpenedPrimaryAllocation = 0;
    PresentSourceRecord PresentSources[kPresentSources] = {};
    MtWorkerThread* XlatMtWorker = nullptr;
    RenderBufferPool9 RenderBufferPool;
    TrackerServiceLink9* ServiceLink = nullptr;
    CRITICAL_SECTION RenderBufferPoolLock;
    CRITICAL_SECTION XlatMtQueueLock;
    bool LocksMade = false;
};

struct CreateTrackerArgs9 {
    SingleAdapter9* Adapter;
    D3DDDIARG_CREATEDEVICE* CreateDevice;
};

class CallbackTracker9 final : public CallbackTrackerBase9 {
public:
    // Zero state, NodeCount the adapter's GPU count (at most 4), the locks made, the worker
    // asked for by settings word 197 and the pool's size from word 199.
    explicit CallbackTracker9(SingleAdapter9* adapter);
    ~CallbackTracker9() override = default;

    // Creates the vendor device with the tracker as its runtime device; the vendor's failure,
    // E_FAIL without a map or without a hook registration, E_INVALIDARG for missing arguments.
    HRESULT Init(const CreateTrackerArgs9* args);
    // Releases the map and the service link and deletes the tracker; nothing for null.
    static void Destroy(CallbackTracker9* tracker);

    // Hook 0: the request run once per node with that node's allocation handle.
    static HRESULT APIENTRY BroadcastNodeRequest(void* tracker, void* request);
    // Hook 1: a NodeMapRequest9.
    static HRESULT APIENTRY MapGpuVirtualAddressOnNodes(void* tracker, void* request);

    void DeallocateOnAllNodes(UINT handle) override;
    HRESULT RuntimeRenderCb(D3DDDICB_RENDER* args) override;
    HRESULT RuntimeAllocateCb(D3DDDICB_ALLOCATE* args) override;
    HRESULT RuntimeDeallocateCb(const TrackerCall9& call) override;
    HRESULT RuntimeOfferAllocationsCb(const TrackerCall9& call) override;
    HRESULT RuntimeReclaimAllocationsCb(const TrackerCall9& call) override;
    HRESULT RuntimeSetPriorityCb(const TrackerCall9& call) override;
    HRESULT RuntimeQueryResidencyCb(const TrackerCall9& call) override;
    HRESULT RuntimeSetDisplayModeCb(const TrackerCall9& call) override;
    HRESULT RuntimeLockCb(const TrackerCall9& call) override;
    HRESULT RuntimeUnlockCb(const TrackerCall9& call) override;
    HRESULT RuntimeCreateContextCb(const TrackerCall9& call) override;
    HRESULT RuntimeDestroyContextCb(const TrackerCall9& call) override;
    HRESULT RuntimePresentCb(D3DDDICB_PRESENT* args) override;
    HRESULT RuntimeSignalSynchronizationObjectCb(const TrackerCall9& call) override;
    HRESULT RuntimeWaitForSynchronizationObjectCb(const TrackerCall9& call) override;
    HRESULT RuntimeEscapeCb(const TrackerEscape9& escape) override;
    void GetNodeHandle(UINT node, TrackedAllocation9* entry, const TrackerCall9& lock) override;

    // A context for the vendor wrapped round the runtime's (the vendor's hContext becomes the
    // wrapper), and its teardown.
    HRESULT CreateContext(D3DDDICB_CREATECONTEXT* args, UINT virtualForm);
    HRESULT CreateContextVirtual(D3DDDICB_CREATECONTEXTVIRTUAL* args);
    // The wrapper of a runtime context, recorded; null (the runtime's context destroyed) without memory.
    XlatMtContext9* WrapContext(HANDLE runtimeContext, UINT node);
    HRESULT DestroyContext(const D3DDDICB_DESTROYCONTEXT* args);
    // The vendor's render: queued on the callback worker, or replayed at once on every
    // broadcast context and the main one. `out` gets the buffers the vendor fills next.
    HRESULT RenderCb(RenderRecord9* record, RenderOut9* out);
    HRESULT RenderNow(RenderRecord9* record, RenderOut9* out, const RenderSet9* set);
    // One replay of the record on `target` from `source`'s buffers or from a pool set.
    HRESULT ReplayRender(XlatMtContext9* target, XlatMtContext9* source, RenderRecord9* record, RenderOut9* out,
                         const RenderSet9* set);
    void GiveRuntimeBuffers(XlatMtContext9* context, RenderOut9* out);
    void GiveSetBuffers(XlatMtContext9* context, RenderOut9* out);
    // The vendor's present: queued with its own copy of the argument and its private data, or
    // made at once with the allocations of the context's node and the runtime's contexts.
    HRESULT Present(D3DDDICB_PRESENT* args);
    HRESULT PresentNow(D3DDDICB_PRESENT* args);
    // Entries 18, 19, 25 and 26: queued behind the renders, or made at once after a drain.
    HRESULT SyncCb(const void* args, UINT form, bool signal);
    HRESULT MakeSyncRecord(const void* args, UINT form, bool signal, SyncRecord9* record);

    // The allocations of a shared primary: all of them at its first, then one row per call.
    HRESULT AddNodePrivateData(PresentSourceRecord* source, const TrackerAllocate9& record);
    PresentSourceRecord* FindPresentSource(HANDLE resource);
    // Before the vendor's OpenResource: a resource with per-GPU allocations is recorded at once
    // (handled 1); on the second callback forms the other nodes' allocations are made at once
    // (handled 2).
    HRESULT CheckOpenResource(const D3DDDIARG_OPENRESOURCE* args, UINT* handled);
    // After it: the other nodes' allocations of an opened primary, and the entry.
    HRESULT TrackOpenedResource(UINT afterHeader, const D3DDDIARG_OPENRESOURCE* args);

    // The node of a paging queue, or kTrackerMaxNodes for one the tracker does not know.
    UINT NodeOfPagingQueue(D3DKMT_HANDLE queue) const;
    // The context the vendor names, or null for a handle the tracker did not make.
    XlatMtContext9* FindContext(HANDLE handle);
    // Records a context the tracker made; false without memory.
    bool AddContext(XlatMtContext9* context);
    void RemoveContext(XlatMtContext9* context);
    // The runtime context of a vendor context handle; an unknown handle passes unchanged.
    HANDLE RuntimeContextOf(HANDLE handle);

    // Fields in this order.
    NodeHook9 NodeHooks[kTrackerNodeHooks] = {};
    D3DDDI_DEVICECALLBACKS RuntimeCallbacks = {};
    D3DDDI_DEVICECALLBACKS VendorCallbacks = {};
    D3DKMT_HANDLE PagingQueues[kTrackerMaxNodes] = {};
    UINT NodeMask = 0;
    HANDLE RuntimeDevice = nullptr;
    HANDLE RuntimeAdapter = nullptr;
    HANDLE VendorDevice = nullptr;
    UINT RuntimeVersion = 0;
    // The contexts made for the vendor, so that a handle it passes back is known before use.
    PtrList Contexts;
    CRITICAL_SECTION ContextsLock;
};

// Fills the tracker's VendorCallbacks: an entry only where the runtime has one and its version
// reaches the entry's gate; entries 27 and 49 never.
void FillTrackerCallbacks9(CallbackTracker9* tracker);
// Waits until the callback worker has run everything queued so far; nothing without it.
void FlushXlatMtQueue9(CallbackTrackerBase9* tracker);
// Drains the callback worker of every tracker of the process that has one.
void FlushAllXlatMtQueues9();

}  // namespace tdn
