/*
 * Puts a tracker between the Direct3D 9 runtime and a vendor device that spans several GPUs, here
 * called nodes. Init copies the runtime's callbacks, creates the vendor device with the tracker as
 * its runtime device, and registers two hooks that repeat a vendor request on the nodes. The hooks
 * and the Runtime functions then go back to the runtime through the saved table, translating
 * handles through AllocationMap. An optional worker thread runs queued callbacks. Trackers that
 * have one share a process-wide list, so all of them can be drained together. The calls run
 * constructor, Init, use, then Destroy.
 */
#include "d3d9/callback_tracker9.h"

#include "d3d9/adapter9.h"
#include "d3d9/single_adapter9.h"
#include "mt/mt_worker_thread.h"
#include "settings/app_profile.h"
#include "settings/mgpu_settings.h"

#include <cstring>

namespace tdn {
namespace {

// A mapping that returns this has been accepted and completes later, when its paging fence is
// reached, so the node loop below treats it as success.
constexpr HRESULT kPending = HRESULT(0x8000000AL);
constexpr UINT kVendorCreateFlag = 0x8000000u;  // the vendor device is made for the tracker
constexpr UINT kHook0Version = 0x3004;
constexpr UINT kHook1Version = 0x5002;
// Byte offset of the allocation handle inside a broadcast request. It is the one field that
// differs from node to node.
constexpr UINT kBroadcastHandleOffset = 8;
// Stands in for a result when the service has no Run entry. It is not S_OK, so the broadcast
// reports E_FAIL.
constexpr HRESULT kNoRunSlot = 3;
constexpr UINT64 kPageBytes = 4096;
constexpr UINT64 kReserveAlign = 65536;
constexpr UINT kXlatMtEnableBit = 1;

// The process's trackers that have a callback worker, walked by the adapter's escape.
// Joins, leaves and walks are serialised by one process-wide lock, made on first use.
struct XlatMtTrackerList {
    PtrList* List = nullptr;
};
XlatMtTrackerList g_xlatMtTrackers;

// The comma expression initialises the critical section as part of initialising a function-local
// static, which C++ runs exactly once even if several threads arrive together.
CRITICAL_SECTION* TrackerListLock() {
    static CRITICAL_SECTION lock;
    static const bool made = (InitializeCriticalSection(&lock), true);
    (void)made;
    return &lock;
}

// Creates the list for the first tracker that joins. Returns false when the tracker could not be
// added, and InitXlatMt then gives up the worker.
bool JoinTrackerList(CallbackTrackerBase9* tracker) {
    EnterCriticalSection(TrackerListLock());
    if (!g_xlatMtTrackers.List) {
        g_xlatMtTrackers.List = new PtrList();
        if (g_xlatMtTrackers.List) g_xlatMtTrackers.List->Init();
    }
    const bool joined = g_xlatMtTrackers.List && g_xlatMtTrackers.List->PushBack(tracker);
    // A list that is still empty after a failed add is dropped again, so a list that exists has at
    // least one tracker in it.
    if (!joined && g_xlatMtTrackers.List && g_xlatMtTrackers.List->Count == 0) {
        delete g_xlatMtTrackers.List;
        g_xlatMtTrackers.List = nullptr;
    }
    LeaveCriticalSection(TrackerListLock());
    return joined;
}

// Does nothing for a tracker that is not in the list, so it may also be called after a join that
// failed. The last one out frees the list, and the next join makes a new one.
void LeaveTrackerList(CallbackTrackerBase9* tracker) {
    EnterCriticalSection(TrackerListLock());
    if (PtrList* list = g_xlatMtTrackers.List) {
        for (PtrListNode* node = list->Head; node; node = node->Next) {
            if (node->Payload == tracker) {
                list->Remove(node);
                break;
            }
        }
        if (list->Count == 0) {
            list->Destroy();
            delete list;
            g_xlatMtTrackers.List = nullptr;
        }
    }
    LeaveCriticalSection(TrackerListLock());
}

// Reads as 0 without an adapter or settings, which leaves the callback worker off because its
// enable bit is then clear.
UINT SettingsWord(const SingleAdapter9* adapter, UINT word) {
    return adapter && adapter->Settings ? adapter->Settings->Word(word) : 0;
}

// Each step clears the lowest set bit, so the loop runs once per set bit: 0b1011 becomes 0b1010,
// 0b1000, then 0, giving 3. Init uses it to turn NodeMask into a node count.
UINT BitCount(UINT v) {
    UINT n = 0;
    for (; v; v &= v - 1) ++n;
    return n;
}

// The entries of the runtime's callback table that a runtime of this version has: the table
// ends after the last entry its version admits, so nothing beyond it is read.
UINT RuntimeCallbackEntries(UINT version) {
    // Each limit is the first version that has more entries. For example 0x5001 is below 0x5002
    // and gives 29, while 0x5002 itself gives 50.
    if (version < 0x3004) return 22;
    if (version < 0x4002) return 28;
    if (version < 0x5002) return 29;
    if (version < 0x6003) return 50;
    if (version < 0x7001) return 55;
    if (version < 0x9001) return 62;
    return 63;
}

// Capped at kTrackerMaxNodes because the count bounds loops over arrays of that size. Without an
// adapter it is 0.
UINT NodeCountOf(const SingleAdapter9* adapter) {
    const UINT count = adapter ? adapter->GpuCount : 0;
    return count < kTrackerMaxNodes ? count : kTrackerMaxNodes;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Creation and teardown
// ---------------------------------------------------------------------------------------
CallbackTracker9::CallbackTracker9(SingleAdapter9* adapter) {
    // Only plain state and locks are set up here. Whatever can fail is left to Init, which can
    // return a result.
    NodeCount = NodeCountOf(adapter);
    Adapter = adapter;
    RenderBufferPool.RenderBufferCount = SettingsWord(adapter, MgpuSettings::XlatMtPoolSize);
    InitializeCriticalSection(&RenderBufferPoolLock);
    InitializeCriticalSection(&XlatMtQueueLock);
    InitializeCriticalSection(&ContextsLock);
    // Tells the base destructor that the two locks it deletes exist. ContextsLock is not among
    // them; Destroy deletes that one.
    LocksMade = true;
    Contexts.Init();
    // Only the lowest bit of the setting counts: a value of 3 turns the worker on, a value of 2
    // does not.
    XlatMtOn = SettingsWord(adapter, MgpuSettings::XlatMtEnable9) & kXlatMtEnableBit;
}

CallbackTrackerBase9::~CallbackTrackerBase9() {
    // The worker pointer also stands for the pool arrays and the list entry. InitXlatMt sets it
    // only once all of them are in place and undoes them itself on failure, so without a worker
    // there is nothing here to release.
    if (XlatMtWorker) {
        MtWorkerThread::Destroy(XlatMtWorker);
        XlatMtWorker = nullptr;
        RenderBufferPool9& pool = RenderBufferPool;
        for (UINT i = 0; i < pool.RenderBufferCount; ++i) {
            if (pool.CommandBuffers) FreeAligned(pool.CommandBuffers[i]);
            if (pool.AllocationLists) FreeAligned(pool.AllocationLists[i]);
            if (pool.PatchLists) FreeAligned(pool.PatchLists[i]);
        }
        FreeAligned(pool.CommandBuffers);
        FreeAligned(pool.AllocationLists);
        FreeAligned(pool.PatchLists);
        pool.CommandBuffers = pool.AllocationLists = pool.PatchLists = nullptr;
        LeaveTrackerList(this);
    }
    if (LocksMade) {
        DeleteCriticalSection(&RenderBufferPoolLock);
        DeleteCriticalSection(&XlatMtQueueLock);
    }
    RenderBufferPool.FreeSets.Free();
}

// Starts the worker and its render buffer pool. It returns no result: on failure it releases what
// it made and clears XlatMtOn, and the tracker carries on without a worker.
void CallbackTrackerBase9::InitXlatMt() {
    if (!XlatMtOn) return;
    const SingleAdapter9* adapter = Adapter;
    MtWorkerThread* worker = MtWorkerThread::Create(
        SettingsWord(adapter, MgpuSettings::XlatMtBatchCount), SettingsWord(adapter, MgpuSettings::XlatMtBatchSize),
        SettingsWord(adapter, MgpuSettings::XlatMtMaxCommandSize), nullptr, nullptr,
        SettingsWord(adapter, MgpuSettings::MtSpinCount), SettingsWord(adapter, MgpuSettings::MtWaitTimeoutMs));
    if (!worker) {
        XlatMtOn = 0;
        return;
    }
    RenderBufferPool9& pool = RenderBufferPool;
    // A pool size of 0 still asks for one pointer, so the request is never for zero bytes and a
    // null result can only mean failure.
    const SIZE_T slots = SIZE_T(pool.RenderBufferCount ? pool.RenderBufferCount : 1) * sizeof(void*);
    pool.CommandBuffers = static_cast<void**>(AllocAligned(slots));
    pool.AllocationLists = static_cast<void**>(AllocAligned(slots));
    pool.PatchLists = static_cast<void**>(AllocAligned(slots));
    const bool arrays = pool.CommandBuffers && pool.AllocationLists && pool.PatchLists;
    if (arrays) {
        // The slots start as null so that teardown can walk the whole pool even when some buffers
        // were never allocated.
        std::memset(pool.CommandBuffers, 0, slots);
        std::memset(pool.AllocationLists, 0, slots);
        std::memset(pool.PatchLists, 0, slots);
    }
    // The order matters: the list is joined only with all three arrays present, and the ring of
    // free sets is made only after joining.
    if (!arrays || !JoinTrackerList(this) || !pool.FreeSets.Init(pool.RenderBufferCount)) {
        if (arrays && pool.FreeSets.Slots == nullptr) {
            // Joined the list but no ring: leave it again.
            LeaveTrackerList(this);
        }
        MtWorkerThread::Destroy(worker);
        FreeAligned(pool.CommandBuffers);
        FreeAligned(pool.AllocationLists);
        FreeAligned(pool.PatchLists);
        pool.CommandBuffers = pool.AllocationLists = pool.PatchLists = nullptr;
        XlatMtOn = 0;
        return;
    }
    // Set last. FlushXlatMtQueue9 skips a tracker without a worker, so a walk of the list passes
    // over this one until its pool is complete.
    XlatMtWorker = worker;
}

// Chooses between the older runtime callbacks and their second forms, such as Deallocate2, Lock2
// and the virtual context creation.
bool CallbackTrackerBase9::UsesWddm2Callbacks() const { return Adapter && Adapter->Wddm2Forms; }

// Returns S_OK only when the vendor device exists and its hooks are registered. The arguments are
// checked before any state is written.
HRESULT CallbackTracker9::Init(const CreateTrackerArgs9* args) {
    if (!args || !args->CreateDevice || !args->CreateDevice->pCallbacks || !Adapter) return E_INVALIDARG;
    D3DDDIARG_CREATEDEVICE* create = args->CreateDevice;
    // 1. The runtime's callbacks.
    RuntimeCallbacks = D3DDDI_DEVICECALLBACKS{};
    // The table is cleared first, so entries that the runtime's version lacks stay null, and
    // callers test for that. A version 0x4002 runtime has 29 entries, which is 232 bytes with
    // 8-byte pointers.
    std::memcpy(&RuntimeCallbacks, create->pCallbacks, SIZE_T(RuntimeCallbackEntries(create->Version)) * sizeof(void*));
    std::memset(NodeHooks, 0, sizeof NodeHooks);
    // 2. No callback worker for the hosts that do not bear it.
    const AppProfile* profile = Adapter->Settings ? Adapter->Settings->AppProfile : nullptr;
    // Has to come before InitXlatMt, which reads XlatMtOn to decide whether to start a thread.
    if (profile && ExcludesCallbackWorker(profile->ExePath)) XlatMtOn = 0;
    // 3. The allocation map, then the worker.
    if (!AllocationMap.Create()) return E_FAIL;
    InitXlatMt();
    // 4. The vendor's callbacks.
    RuntimeDevice = create->hDevice;
    // These runtime values are stored before the vendor device is created, since the vendor may
    // already call back during its creation.
    RuntimeVersion = create->Version;
    RuntimeAdapter = Adapter->Owner ? Adapter->Owner->RuntimeAdapter : nullptr;
    FillTrackerCallbacks9(this);
    // 5. The vendor device, made for the tracker.
    PFND3DDDI_CREATEDEVICE vendorCreate = Adapter->Owner ? Adapter->Owner->VendorProcs9.pfnCreateDevice : nullptr;
    if (!vendorCreate) return 1;
    // Changes go into a copy, so the runtime's own block keeps its device handle and callbacks.
    // The copy still points at the runtime's device function table, so the vendor fills that table
    // directly.
    D3DDDIARG_CREATEDEVICE vendorArgs = *create;
    // The vendor passes this handle back as the first argument of its callbacks, which is how they
    // find the tracker.
    vendorArgs.hDevice = this;
    vendorArgs.pCallbacks = &VendorCallbacks;
    vendorArgs.Flags.Value |= kVendorCreateFlag;
    const HRESULT created = vendorCreate(Adapter->VendorAdapter, &vendorArgs);
    if (created != S_OK) return created;
    // Creation replaces the runtime's handle in hDevice with the vendor's own device handle.
    VendorDevice = vendorArgs.hDevice;
    // 6. The hooks the runtime's version admits.
    if (RuntimeVersion >= kHook0Version) NodeHooks[0] = &CallbackTracker9::BroadcastNodeRequest;
    // A hook that the version does not admit stays null from the clearing above. A 0x4002 runtime
    // gets hook 0 only, a 0x5002 runtime gets both.
    if (RuntimeVersion >= kHook1Version) NodeHooks[1] = &CallbackTracker9::MapGpuVirtualAddressOnNodes;
    // 7. The hooks registered with the vendor's service. Without a registration the vendor
    // device could call hooks that no one answers: it is destroyed with the creation.
    NodeServiceTable9 service;
    std::memcpy(&service, Adapter->SingleAdapterServices, sizeof service);
    auto* link = new TrackerServiceLink9();
    HRESULT registered = E_FAIL;
    if (link) {
        link->Service = service;
        // Layout of the request: the vendor device at byte 0, the address of the hook table at
        // byte 8, and the registration that the service writes back at byte 16. NodeHooks is
        // passed by address, so the tracker must not move while it is registered.
        alignas(8) BYTE request[kNodeServiceRegisterBytes] = {};
        const UINT64 device = UINT64(uintptr_t(VendorDevice));
        const UINT64 hooks = UINT64(uintptr_t(&NodeHooks[0]));
        std::memcpy(request, &device, 8);
        std::memcpy(request + 8, &hooks, 8);
        registered = service.Register ? service.Register(request) : E_FAIL;
        if (registered == S_OK) std::memcpy(&link->Registration, request + 16, 8);
    }
    if (registered != S_OK) {
        if (service.Unregister) service.Unregister(0);
        delete link;
        // The vendor's destroy entry is taken from the runtime's table, which the creation above
        // filled through the shared pointer.
        if (create->pDeviceFuncs && create->pDeviceFuncs->pfnDestroyDevice) create->pDeviceFuncs->pfnDestroyDevice(VendorDevice);
        VendorDevice = nullptr;
        return E_FAIL;
    }
    ServiceLink = link;
    // 8. On the second callback forms the vendor made one paging queue per node.
    if (UsesWddm2Callbacks()) NodeCount = BitCount(NodeMask);
    return S_OK;
}

// The counterpart of the constructor and Init; accepts null. The base destructor, run by the
// delete at the end, takes down the worker, its pool and the remaining locks.
void CallbackTracker9::Destroy(CallbackTracker9* tracker) {
    if (!tracker) return;
    // Queued renders use the map and the runtime's entries: they run first.
    if (tracker->XlatMtWorker) tracker->XlatMtWorker->WaitIdle();
    tracker->AllocationMap.Destroy();
    // The link exists only after a successful registration, so a tracker whose Init failed earlier
    // skips this part.
    if (TrackerServiceLink9* link = tracker->ServiceLink) {
        if (link->Service.Unregister) link->Service.Unregister(link->Registration);
        link->Registration = 0;
        delete link;
        tracker->ServiceLink = nullptr;
    }
    while (tracker->Contexts.Head) delete static_cast<XlatMtContext9*>(tracker->Contexts.Remove(tracker->Contexts.Head));
    tracker->Contexts.Destroy();
    DeleteCriticalSection(&tracker->ContextsLock);
    delete tracker;
}

// ---------------------------------------------------------------------------------------
// Handles, queues and contexts
// ---------------------------------------------------------------------------------------
UINT CallbackTrackerBase9::TranslateHandle(UINT handle, UINT node) {
    // The runtime-side handle is already node 0's handle, so only higher nodes need the map. A
    // zero handle stays 0 on every node.
    if (node == 0) return handle;
    return handle ? AllocationMap.NodeHandle(handle, node) : 0;
}

// Returns kTrackerMaxNodes, which is no valid node index, for an unknown queue. Zero is turned
// away first so that it cannot match a slot that holds 0.
UINT CallbackTracker9::NodeOfPagingQueue(D3DKMT_HANDLE queue) const {
    if (!queue) return kTrackerMaxNodes;
    for (UINT n = 0; n < kTrackerMaxNodes; ++n) {
        if (PagingQueues[n] == queue) return n;
    }
    return kTrackerMaxNodes;
}

// Contexts still in the list when the tracker is destroyed are deleted there. False means the
// context was not added.
bool CallbackTracker9::AddContext(XlatMtContext9* context) {
    EnterCriticalSection(&ContextsLock);
    const bool added = Contexts.PushBack(context) != nullptr;
    LeaveCriticalSection(&ContextsLock);
    return added;
}

// Only unlinks the context and does not delete it. A context that is not in the list is ignored.
void CallbackTracker9::RemoveContext(XlatMtContext9* context) {
    EnterCriticalSection(&ContextsLock);
    for (PtrListNode* node = Contexts.Head; node; node = node->Next) {
        if (node->Payload == context) {
            Contexts.Remove(node);
            break;
        }
    }
    LeaveCriticalSection(&ContextsLock);
}

// Compares the handle with the stored pointers and never dereferences it, so a handle that is not
// one of the tracker's contexts simply gives null.
XlatMtContext9* CallbackTracker9::FindContext(HANDLE handle) {
    if (!handle) return nullptr;
    XlatMtContext9* found = nullptr;
    EnterCriticalSection(&ContextsLock);
    for (PtrListNode* node = Contexts.Head; node && !found; node = node->Next) {
        if (node->Payload == handle) found = static_cast<XlatMtContext9*>(node->Payload);
    }
    LeaveCriticalSection(&ContextsLock);
    return found;
}

// A handle the tracker does not know comes back unchanged, so callers can pass either kind.
HANDLE CallbackTracker9::RuntimeContextOf(HANDLE handle) {
    const XlatMtContext9* context = FindContext(handle);
    return context ? context->RuntimeContext : handle;
}

// ---------------------------------------------------------------------------------------
// The node hooks
// ---------------------------------------------------------------------------------------
HRESULT APIENTRY CallbackTracker9::BroadcastNodeRequest(void* self, void* request) {
    auto* tracker = static_cast<CallbackTracker9*>(self);
    if (!tracker || !request) return E_INVALIDARG;
    if (tracker->NodeCount == 0) return E_FAIL;
    // The handle is patched in a copy, so the caller's request keeps its own handle.
    alignas(8) BYTE copy[kNodeServiceRequestBytes];
    std::memcpy(copy, request, sizeof copy);
    UINT handle;
    std::memcpy(&handle, copy + kBroadcastHandleOffset, 4);
    // The handles are read under the map's lock; the service runs without it.
    UINT handles[kTrackerMaxNodes] = {};
    UINT count = 0;
    tracker->AllocationMap.Lock();
    if (const TrackedAllocation9* entry = tracker->AllocationMap.Find(handle)) {
        // Gathers one handle per node, but stops after the first when all nodes share it. With two
        // nodes and handles 0x40 and 0x80 the service runs twice; with SameOnAllNodes set it runs
        // once.
        for (UINT n = 0; n < tracker->NodeCount && n < kTrackerMaxNodes; ++n) {
            handles[n] = entry->NodeHandles[n];
            count = n + 1;
            if (entry->SameOnAllNodes) break;
        }
    } else {
        // Not one of the tracker's: run once, as the vendor gave it.
        handles[0] = handle;
        count = 1;
    }
    tracker->AllocationMap.Unlock();
    const TrackerServiceLink9* link = tracker->ServiceLink;
    HRESULT last = S_OK;
    for (UINT n = 0; n < count; ++n) {
        // A node without a handle of its own has nothing to run on and is skipped without counting
        // as a failure.
        if (!handles[n]) continue;
        std::memcpy(copy + kBroadcastHandleOffset, &handles[n], 4);
        last = link && link->Service.Run ? link->Service.Run(link->Registration, copy) : kNoRunSlot;
    }
    return last == S_OK ? S_OK : E_FAIL;
}

HRESULT APIENTRY CallbackTracker9::MapGpuVirtualAddressOnNodes(void* self, void* raw) {
    auto* tracker = static_cast<CallbackTracker9*>(self);
    auto* request = static_cast<NodeMapRequest9*>(raw);
    if (!tracker || !request) return E_INVALIDARG;
    const D3DDDI_DEVICECALLBACKS& rt = tracker->RuntimeCallbacks;
    // Also refuses every request while NodeCount is 0, since no source node is below 0.
    if (request->SourceNode >= tracker->NodeCount) return E_INVALIDARG;
    // 1. Address space first, in whole 64 KiB units.
    if (request->BaseAddress == 0) {
        // Keeps the multiplication and the rounding below from wrapping around 64 bits, which
        // would reserve far too little.
        if (request->SizeInPages > (~UINT64(0) - (kReserveAlign - 1)) / kPageBytes) return E_INVALIDARG;
        if (!rt.pfnReserveGpuVirtualAddressCb) return E_FAIL;
        D3DDDI_RESERVEGPUVIRTUALADDRESS reserve = {};
        reserve.hPagingQueue = tracker->PagingQueues[0];
        // Rounds up to the next 64 KiB. For example 17 pages are 69632 bytes and become 131072.
        reserve.Size = (request->SizeInPages * kPageBytes + (kReserveAlign - 1)) & ~(kReserveAlign - 1);
        const HRESULT hr = rt.pfnReserveGpuVirtualAddressCb(tracker->RuntimeDevice, &reserve);
        if (hr != S_OK) return hr;
        // Written back to the request so that the caller learns the address and the size. When the
        // caller brings its own base address, this block is skipped and ReservedSize is left
        // alone.
        request->BaseAddress = reserve.VirtualAddress;
        request->ReservedSize = reserve.Size;
    }
    // 2. The source node's allocation is what every other node maps.
    const UINT source = tracker->TranslateHandle(request->hAllocation, request->SourceNode);
    // 3. Every other node.
    HRESULT last = S_OK;
    // With two nodes and source node 0, only node 1 is mapped here. With a single node the loop
    // maps nothing and the result is S_OK.
    for (UINT n = 0; n < tracker->NodeCount; ++n) {
        if (n == request->SourceNode) continue;
        if (!rt.pfnMapGpuVirtualAddressCb) return E_FAIL;
        // The request's Map serves as a template for the remaining fields; the queue, allocation,
        // address and size are replaced for each node. All nodes get the same base address, so one
        // GPU address is valid on each of them.
        D3DDDI_MAPGPUVIRTUALADDRESS map = request->Map;
        map.hPagingQueue = tracker->PagingQueues[n];
        map.hAllocation = source;
        map.BaseAddress = request->BaseAddress;
        map.SizeInPages = request->SizeInPages;
        last = rt.pfnMapGpuVirtualAddressCb(tracker->RuntimeDevice, &map);
        if (last != S_OK && last != kPending) return last;
        // Kept per node because each node has its own paging queue, and so its own fence to wait
        // for. The source node's slot is not written.
        request->PagingFenceValues[n] = map.PagingFenceValue;
        request->VirtualAddress = map.VirtualAddress;
    }
    return last;
}

// ---------------------------------------------------------------------------------------
// The runtime-side operations
// ---------------------------------------------------------------------------------------
void CallbackTracker9::DeallocateOnAllNodes(UINT handle) {
    // Frees the copies on nodes 1 and up and leaves node 0's handle alone. The handles are copied
    // out under the map's lock and the runtime is called after it is released.
    D3DKMT_HANDLE others[kTrackerMaxNodes] = {};
    UINT count = 0;
    AllocationMap.Lock();
    if (const TrackedAllocation9* entry = AllocationMap.Find(handle); entry && entry->NodeHandles[1]) {
        // With three nodes and handles 10, 11 and 12, the list becomes 11 and 12 with a count of
        // 2. Without a handle on node 1 the list stays empty and the runtime is not called.
        for (UINT n = 1; n < NodeCount && n < kTrackerMaxNodes; ++n) others[count++] = entry->NodeHandles[n];
    }
    AllocationMap.Unlock();
    if (!count) return;
    if (UsesWddm2Callbacks()) {
        if (!RuntimeCallbacks.pfnDeallocate2Cb) return;
        // The resource handle stays zero, so the runtime frees the listed allocations and not a
        // whole resource.
        D3DDDICB_DEALLOCATE2 args = {};
        args.NumAllocations = count;
        args.HandleList = others;
        RuntimeCallbacks.pfnDeallocate2Cb(RuntimeDevice, &args);
    } else if (RuntimeCallbacks.pfnDeallocateCb) {
        D3DDDICB_DEALLOCATE args = {};
        args.NumAllocations = count;
        args.HandleList = others;
        RuntimeCallbacks.pfnDeallocateCb(RuntimeDevice, &args);
    }
}

namespace {

// Extracts the argument type from a callback's function pointer type. The general template has no
// body, so an entry with another signature fails to compile.
template <typename Fn>
struct ArgOf;
template <typename R, typename A>
struct ArgOf<R(APIENTRY*)(HANDLE, A)> {
    using Type = A;
};

// The runtime's entry with the argument in its own type; E_FAIL when the runtime lacks it.
template <typename Fn>
HRESULT CallEntry(Fn fn, HANDLE device, void* args) {
    // Tested on each call because entries beyond the runtime's version were left null by Init.
    if (!fn) return E_FAIL;
    return fn(device, static_cast<typename ArgOf<Fn>::Type>(args));
}

}  // namespace

// This and the following functions pass the call on with the runtime's device handle in place of
// the tracker, which the vendor knows as its device.
HRESULT CallbackTracker9::RuntimeRenderCb(D3DDDICB_RENDER* args) {
    return CallEntry(RuntimeCallbacks.pfnRenderCb, RuntimeDevice, args);
}
HRESULT CallbackTracker9::RuntimeAllocateCb(D3DDDICB_ALLOCATE* args) {
    return CallEntry(RuntimeCallbacks.pfnAllocateCb, RuntimeDevice, args);
}
HRESULT CallbackTracker9::RuntimeDeallocateCb(const TrackerCall9& call) {
    // The second form needs both the record's Form of 1 and an adapter that uses those callbacks,
    // because the two entries take different argument structures.
    if (call.Form == 1 && UsesWddm2Callbacks()) return CallEntry(RuntimeCallbacks.pfnDeallocate2Cb, RuntimeDevice, call.Args);
    return CallEntry(RuntimeCallbacks.pfnDeallocateCb, RuntimeDevice, call.Args);
}
HRESULT CallbackTracker9::RuntimeOfferAllocationsCb(const TrackerCall9& call) {
    return CallEntry(RuntimeCallbacks.pfnOfferAllocationsCb, RuntimeDevice, call.Args);
}
HRESULT CallbackTracker9::RuntimeReclaimAllocationsCb(const TrackerCall9& call) {
    return CallEntry(RuntimeCallbacks.pfnReclaimAllocationsCb, RuntimeDevice, call.Args);
}
HRESULT CallbackTracker9::RuntimeSetPriorityCb(const TrackerCall9& call) {
    return CallEntry(RuntimeCallbacks.pfnSetPriorityCb, RuntimeDevice, call.Args);
}
HRESULT CallbackTracker9::RuntimeQueryResidencyCb(const TrackerCall9& call) {
    return CallEntry(RuntimeCallbacks.pfnQueryResidencyCb, RuntimeDevice, call.Args);
}
HRESULT CallbackTracker9::RuntimeSetDisplayModeCb(const TrackerCall9& call) {
    return CallEntry(RuntimeCallbacks.pfnSetDisplayModeCb, RuntimeDevice, call.Args);
}
HRESULT CallbackTracker9::RuntimeLockCb(const TrackerCall9& call) {
    if (call.Form == 1 && UsesWddm2Callbacks()) return CallEntry(RuntimeCallbacks.pfnLock2Cb, RuntimeDevice, call.Args);
    return CallEntry(RuntimeCallbacks.pfnLockCb, RuntimeDevice, call.Args);
}
HRESULT CallbackTracker9::RuntimeUnlockCb(const TrackerCall9& call) {
    if (call.Form == 1 && UsesWddm2Callbacks()) return CallEntry(RuntimeCallbacks.pfnUnlock2Cb, RuntimeDevice, call.Args);
    return CallEntry(RuntimeCallbacks.pfnUnlockCb, RuntimeDevice, call.Args);
}
HRESULT CallbackTracker9::RuntimeCreateContextCb(const TrackerCall9& call) {
    if (call.Form == 1 && UsesWddm2Callbacks())
        return CallEntry(RuntimeCallbacks.pfnCreateContextVirtualCb, RuntimeDevice, call.Args);
    return CallEntry(RuntimeCallbacks.pfnCreateContextCb, RuntimeDevice, call.Args);
}
HRESULT CallbackTracker9::RuntimeDestroyContextCb(const TrackerCall9& call) {
    return CallEntry(RuntimeCallbacks.pfnDestroyContextCb, RuntimeDevice, call.Args);
}
HRESULT CallbackTracker9::RuntimePresentCb(D3DDDICB_PRESENT* args) {
    return CallEntry(RuntimeCallbacks.pfnPresentCb, RuntimeDevice, args);
}
// The synchronisation calls take their form from the record alone.
HRESULT CallbackTracker9::RuntimeSignalSynchronizationObjectCb(const TrackerCall9& call) {
    // Unlike the calls above, any nonzero Form selects the second entry, whatever callback forms
    // the adapter uses.
    if (call.Form) return CallEntry(RuntimeCallbacks.pfnSignalSynchronizationObject2Cb, RuntimeDevice, call.Args);
    return CallEntry(RuntimeCallbacks.pfnSignalSynchronizationObjectCb, RuntimeDevice, call.Args);
}
HRESULT CallbackTracker9::RuntimeWaitForSynchronizationObjectCb(const TrackerCall9& call) {
    if (call.Form) return CallEntry(RuntimeCallbacks.pfnWaitForSynchronizationObject2Cb, RuntimeDevice, call.Args);
    return CallEntry(RuntimeCallbacks.pfnWaitForSynchronizationObjectCb, RuntimeDevice, call.Args);
}
HRESULT CallbackTracker9::RuntimeEscapeCb(const TrackerEscape9& escape) {
    if (!RuntimeCallbacks.pfnEscapeCb) return E_FAIL;
    D3DDDICB_ESCAPE args = {};
    args.hDevice = RuntimeDevice;
    args.Flags = escape.Flags;
    args.pPrivateDriverData = escape.Data;
    args.PrivateDriverDataSize = escape.Size;
    // Unlike RuntimeContextOf, an unknown context is not passed through: hContext stays null and
    // the escape goes out without a context.
    if (const XlatMtContext9* context = FindContext(escape.Context)) args.hContext = context->RuntimeContext;
    // The escape callback takes the runtime's adapter handle as its first argument, not the
    // device; the device travels inside the arguments.
    return RuntimeCallbacks.pfnEscapeCb(RuntimeAdapter, &args);
}

// Takes the CPU address out of a completed lock and stores it as the entry's mapping for that
// node. Form tells which of the two lock structures Args points to. An entry without a mapping
// array is left as it is.
void CallbackTracker9::GetNodeHandle(UINT node, TrackedAllocation9* entry, const TrackerCall9& lock) {
    if (!entry || !entry->NodeMappings || !lock.Args || node >= NodeCount || node >= kTrackerMaxNodes) return;
    entry->NodeMappings[node] =
        lock.Form ? static_cast<D3DDDICB_LOCK2*>(lock.Args)->pData : static_cast<D3DDDICB_LOCK*>(lock.Args)->pData;
}

// ---------------------------------------------------------------------------------------
// Draining the callback worker
// ---------------------------------------------------------------------------------------
void FlushXlatMtQueue9(CallbackTrackerBase9* tracker) {
    // Waits while holding XlatMtQueueLock, so no other holder of that lock gets in until the
    // worker is idle. Returns at once for a tracker without a worker.
    if (!tracker || !tracker->XlatMtOn || !tracker->XlatMtWorker) return;
    EnterCriticalSection(&tracker->XlatMtQueueLock);
    tracker->XlatMtWorker->WaitIdle();
    LeaveCriticalSection(&tracker->XlatMtQueueLock);
}

// Takes the list lock first and each tracker's queue lock inside it. Code that already holds a
// queue lock must therefore not ask for the list lock, or the two could deadlock.
void FlushAllXlatMtQueues9() {
    // Trackers join and leave under the same lock, so none goes while it is drained.
    EnterCriticalSection(TrackerListLock());
    if (const PtrList* list = g_xlatMtTrackers.List) {
        for (const PtrListNode* node = list->Head; node; node = node->Next)
            FlushXlatMtQueue9(static_cast<CallbackTrackerBase9*>(node->Payload));
    }
    LeaveCriticalSection(TrackerListLock());
}

}  // namespace tdn
