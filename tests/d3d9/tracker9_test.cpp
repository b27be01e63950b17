// The pass-through device's callback tracker on a runtime and a vendor the test provides: the
// vendor device's creation, the hooks and their registration, the callback table by version,
// and the per-node translations of the callbacks, with malformed vendor input refused.
#include "d3d9/adapter9.h"
#include "d3d9/callback_tracker9.h"
#include "d3d9/passthrough_device9.h"
#include "adapter/private_data.h"
#include "d3d9/single_adapter9.h"
#include "mt/mt_worker_thread.h"
#include "settings/mgpu_settings.h"
#include "settings/settings_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using tdn::CallbackTracker9;

// Puts a CallbackTracker9 between a runtime and a vendor that are plain functions in this test. A
// call goes in through tracker->VendorCallbacks, the tracker translates its handles and contexts
// per node, and the Rt functions note what arrives in g, g_renders, g_order and g_presents.
// Tracker9::SetUp clears these and fills the runtime's table; a test then adjusts adapter, runtime
// or g and calls Make, which runs Init. Render9 adds a context per node, and XlatMt9 a worker
// thread, so that the queue has to be drained before the notes are read.
constexpr UINT kEntries = 65;
void* const kRuntimeDevice = reinterpret_cast<void*>(uintptr_t(0xD0D0));
void* const kRuntimeAdapter = reinterpret_cast<void*>(uintptr_t(0xADAD));
void* const kVendorDevice = reinterpret_cast<void*>(uintptr_t(0x7E7D));

// Reads entry k by position, not by member name, which lets a test walk the table by number. It
// relies on the table being an unbroken run of pointer-sized entries, and k has to stay below
// kEntries; memcpy avoids a cast between function and object pointers.
void* Slot(const D3DDDI_DEVICECALLBACKS& t, UINT k) {
    void* p;
    std::memcpy(&p, reinterpret_cast<const BYTE*>(&t) + k * sizeof(void*), sizeof p);
    return p;
}
void SetSlot(D3DDDI_DEVICECALLBACKS& t, UINT k, void* p) {
    std::memcpy(reinterpret_cast<BYTE*>(&t) + k * sizeof(void*), &p, sizeof p);
}

// What the runtime and the vendor saw.
struct Log {
    std::vector<std::vector<UINT>> lists;   // allocation lists per call
    std::vector<HANDLE> devices;            // device handle of each runtime call
    std::vector<HANDLE> contexts;           // context of each submission
    std::vector<std::vector<UINT>> primaries;
    std::vector<UINT> submitData;           // ninth word of the first private entry
    std::vector<D3DDDI_MAPGPUVIRTUALADDRESS> maps;
    std::vector<UINT64> reserves;
    std::vector<UINT64> serviceRuns;        // handle of each service run
    UINT queues = 0;
    UINT escapes = 0;
    std::vector<std::vector<UINT>> escapeWords;  // words 3, 53 (byte 212), 58 (232), 61 (244) of each escape
    std::vector<UINT> offers, reclaims, locks, unlocks;
    std::vector<std::vector<UINT>> residencyQueries;
    BYTE nodeMemory[4][16] = {};
    std::vector<UINT> allocCounts, allocTrailerNodes;
    // Allocations are numbered from here on in the order they are made, which lets the tests
    // predict handles: the first is 0x100, the next 0x101.
    UINT nextHandle = 0x100;
    // The number of successful allocation calls after which the next one fails; -1 matches no
    // count and lets each call through.
    int failAllocAt = -1;
    HRESULT escapeResult = S_OK;
    HRESULT mapResult = S_OK;
    // The vendor's create.
    D3DDDIARG_CREATEDEVICE vendorArgs = {};
    HRESULT vendorResult = S_OK;
    UINT vendorDestroyed = 0;
    std::vector<UINT> queueNodes;  // paging queues the vendor makes while it creates its device
    HRESULT registerResult = S_OK;
    UINT registered = 0;
    UINT unregistered = 0;
    void* hooks = nullptr;
};
// Shared by the functions below, which get no context of their own to write to; assigning a fresh
// Log starts the counts and handle numbers again.
Log g;

HRESULT APIENTRY RtMakeResident(HANDLE d, D3DDDI_MAKERESIDENT* a) {
    g.devices.push_back(d);
    g.lists.emplace_back(a->AllocationList, a->AllocationList + a->NumAllocations);
    a->PagingFenceValue = 77;
    return S_OK;
}
HRESULT APIENTRY RtEvict(HANDLE d, D3DDDICB_EVICT* a) {
    g.devices.push_back(d);
    g.lists.emplace_back(a->AllocationList, a->AllocationList + a->NumAllocations);
    return S_OK;
}
HRESULT APIENTRY RtSetPriority(HANDLE d, D3DDDICB_SETPRIORITY* a) {
    g.devices.push_back(d);
    g.lists.emplace_back(a->HandleList, a->HandleList + a->NumAllocations);
    return S_OK;
}
HRESULT APIENTRY RtDeallocate(HANDLE d, const D3DDDICB_DEALLOCATE* a) {
    g.devices.push_back(d);
    g.lists.emplace_back(a->HandleList, a->HandleList + a->NumAllocations);
    return S_OK;
}
HRESULT APIENTRY RtCreatePagingQueue(HANDLE d, D3DDDI_CREATEPAGINGQUEUE* a) {
    g.devices.push_back(d);
    // The queue's handle contains its node, so queue 0x101 in a later call means node 1.
    a->hPagingQueue = 0x100 + a->PhysicalAdapterIndex;
    ++g.queues;
    return S_OK;
}
HRESULT APIENTRY RtDestroyPagingQueue(HANDLE, D3DDDI_DESTROYPAGINGQUEUE*) { return S_OK; }
HRESULT APIENTRY RtReserve(HANDLE, D3DDDI_RESERVEGPUVIRTUALADDRESS* a) {
    g.reserves.push_back(a->Size);
    a->VirtualAddress = 0x40000;
    return S_OK;
}
// The argument is noted before the results are written, so g.maps holds what the tracker asked
// for. The fence contains the queue, and the result can be set to the pending code to test that
// path.
HRESULT APIENTRY RtMap(HANDLE, D3DDDI_MAPGPUVIRTUALADDRESS* a) {
    g.maps.push_back(*a);
    a->VirtualAddress = a->BaseAddress;
    a->PagingFenceValue = 10 + a->hPagingQueue;
    return g.mapResult;
}
HRESULT APIENTRY RtSubmit(HANDLE, const D3DDDICB_SUBMITCOMMAND* a) {
    for (UINT i = 0; i < a->BroadcastContextCount; ++i) g.contexts.push_back(a->BroadcastContext[i]);
    g.primaries.emplace_back(a->WrittenPrimaries, a->WrittenPrimaries + a->NumPrimaries);
    UINT word = 0;
    // The word read is at byte 40: 8 bytes of header, then 32 bytes into the first entry. Data
    // shorter than 44 bytes does not reach it and is noted as 0.
    if (a->PrivateDriverDataSize >= 44) std::memcpy(&word, static_cast<const BYTE*>(a->pPrivateDriverData) + 8 + 32, 4);
    g.submitData.push_back(word);
    return S_OK;
}
// A call counts even when it is set to fail. Words are kept only for a packet of at least 248
// bytes, because word 61, the last one read, ends there; shorter packets show up in the count
// alone.
HRESULT APIENTRY RtEscape(HANDLE adapter, const D3DDDICB_ESCAPE* a) {
    EXPECT_EQ(adapter, kRuntimeAdapter);
    ++g.escapes;
    if (g.escapeResult != S_OK) return g.escapeResult;
    if (a->PrivateDriverDataSize >= 248) {
        const auto* w = static_cast<const UINT*>(a->pPrivateDriverData);
        g.escapeWords.push_back({w[3], w[53], w[58], w[61]});
    }
    return S_OK;
}
// The runtime's contexts: buffers per node, and what each render found in them.
struct RuntimeContext {
    // An allocation entry takes two words with the handle in the first, a patch entry six with the
    // allocation's index in the first; both lists hold 16 entries.
    BYTE commands[256] = {};
    UINT allocations[16 * 2] = {};
    UINT patches[16 * 6] = {};
};
RuntimeContext g_contexts[4];
struct Render {
    UINT context;
    std::vector<UINT> handles;
    std::vector<UINT> patchIndices;
};
std::vector<Render> g_renders;
std::vector<std::string> g_order;  // renders, signals and waits as the runtime got them
std::vector<BYTE> g_renderData;     // the first byte of each render's private data

HRESULT APIENTRY RtCreateContext(HANDLE, D3DDDICB_CREATECONTEXT* a) {
    // Affinity bit 1 selects node 1, anything else node 0. The handle is 0xC0 plus the node, which
    // is how RtRender finds the buffers again.
    const UINT node = a->EngineAffinity == 2 ? 1 : 0;
    RuntimeContext& c = g_contexts[node];
    a->hContext = reinterpret_cast<HANDLE>(uintptr_t(0xC0 + node));
    a->pCommandBuffer = c.commands;
    a->CommandBufferSize = sizeof c.commands;
    a->pAllocationList = c.allocations;
    a->AllocationListSize = 16;
    a->pPatchLocationList = c.patches;
    a->PatchLocationListSize = 16;
    return S_OK;
}
HRESULT APIENTRY RtDestroyContext(HANDLE, const D3DDDICB_DESTROYCONTEXT*) { return S_OK; }
HRESULT APIENTRY RtSignal(HANDLE, const D3DDDICB_SIGNALSYNCHRONIZATIONOBJECT* a) {
    g_order.push_back("signal " + std::to_string(uintptr_t(a->hContext)) + " " + std::to_string(a->ObjectHandleArray[0]));
    return S_OK;
}
HRESULT APIENTRY RtWait(HANDLE, const D3DDDICB_WAITFORSYNCHRONIZATIONOBJECT* a) {
    g_order.push_back("wait " + std::to_string(uintptr_t(a->hContext)) + " " + std::to_string(a->ObjectHandleArray[0]));
    return S_OK;
}
HRESULT APIENTRY RtSetDisplayMode(HANDLE, D3DDDICB_SETDISPLAYMODE*) {
    g_order.push_back("display mode");
    return S_OK;
}
std::vector<D3DDDICB_PRESENT> g_presents;
std::vector<BYTE> g_presentData;  // the first byte of each present's private data
HRESULT APIENTRY RtPresent(HANDLE, D3DDDICB_PRESENT* a) {
    g_presents.push_back(*a);
    // The struct copy above holds just the pointer to the private data, which may be reused later,
    // so its first byte is read during the call.
    if (a->PrivateDriverDataSize) g_presentData.push_back(*static_cast<const BYTE*>(a->pPrivateDriverData));
    // Written after the copy is taken: a 1 in the vendor's argument shows that the tracker passed
    // the result back.
    a->OptimizeForComposition = 1;
    return S_OK;
}
std::atomic<UINT> g_renderDelayMs{0};
HRESULT APIENTRY RtRender(HANDLE, D3DDDICB_RENDER* a) {
    if (g_renderDelayMs) Sleep(g_renderDelayMs);
    const UINT node = UINT(uintptr_t(a->hContext)) - 0xC0;
    RuntimeContext& c = g_contexts[node];
    Render r{UINT(uintptr_t(a->hContext)), {}, {}};
    // The lists are read from the context's own buffers, not through the argument, so a render
    // passes a test only if the tracker wrote its translated lists into the buffers of that node.
    for (UINT i = 0; i < a->NumAllocations; ++i) r.handles.push_back(c.allocations[2 * i]);
    for (UINT i = 0; i < a->NumPatchLocations; ++i) r.patchIndices.push_back(c.patches[6 * i]);
    g_renders.push_back(r);
    g_order.push_back("render");
    if (a->PrivateDriverDataSize) g_renderData.push_back(*static_cast<const BYTE*>(a->pPrivateDriverData));
    a->pNewCommandBuffer = c.commands;
    a->NewCommandBufferSize = sizeof c.commands;
    a->pNewAllocationList = c.allocations;
    a->NewAllocationListSize = 16;
    a->pNewPatchLocationList = c.patches;
    a->NewPatchLocationListSize = 16;
    return S_OK;
}

HRESULT APIENTRY RtAllocate(HANDLE, D3DDDICB_ALLOCATE* a) {
    // A failed call is not counted, so once the count has reached failAllocAt each later call
    // fails as well, until g is replaced.
    if (int(g.allocCounts.size()) == g.failAllocAt) return E_OUTOFMEMORY;
    g.allocCounts.push_back(a->NumAllocations);
    // 0xFF marks private data too short for a trailer; otherwise the node is the first word of the
    // last 64 bytes.
    UINT node = 0xFF;
    if (a->PrivateDriverDataSize >= 64)
        std::memcpy(&node, static_cast<const BYTE*>(a->pPrivateDriverData) + a->PrivateDriverDataSize - 64, 4);
    g.allocTrailerNodes.push_back(node);
    for (UINT i = 0; i < a->NumAllocations; ++i) a->pAllocationInfo[i].hAllocation = g.nextHandle++;
    a->hKMResource = 0x4B;
    return S_OK;
}
HRESULT APIENTRY RtOffer(HANDLE, const D3DDDICB_OFFERALLOCATIONS* a) {
    g.offers.push_back(a->HandleList ? a->HandleList[0] : 0);
    return S_OK;
}
HRESULT APIENTRY RtReclaim(HANDLE, D3DDDICB_RECLAIMALLOCATIONS* a) {
    g.reclaims.push_back(a->HandleList ? a->HandleList[0] : 0);
    a->pDiscarded[0] = TRUE;
    return S_OK;
}
HRESULT APIENTRY RtResidency(HANDLE, const D3DDDICB_QUERYRESIDENCY* a) {
    g.residencyQueries.emplace_back(a->HandleList, a->HandleList + a->NumAllocations);
    // The state is the handle's low four bits, so a test chooses a node's answer through its
    // handle: 0x11 reports 1 and 0x13 reports 3.
    for (UINT i = 0; i < a->NumAllocations; ++i) a->pResidencyStatus[i] = a->HandleList[i] & 0xF;
    return S_OK;
}
HRESULT APIENTRY RtLock(HANDLE, D3DDDICB_LOCK* a) {
    g.locks.push_back(a->hAllocation);
    a->pData = g.nodeMemory[a->hAllocation & 3];
    return S_OK;
}
HRESULT APIENTRY RtUnlock(HANDLE, const D3DDDICB_UNLOCK* a) {
    g.unlocks.push_back(a->phAllocations[0]);
    return S_OK;
}

HRESULT APIENTRY VendorDestroyDevice(HANDLE device) {
    EXPECT_EQ(device, kVendorDevice);
    ++g.vendorDestroyed;
    return S_OK;
}
HRESULT APIENTRY VendorCreateDevice(HANDLE, D3DDDIARG_CREATEDEVICE* args) {
    // The copy is taken before hDevice is replaced, so it shows the handle the vendor was given
    // for its callbacks.
    g.vendorArgs = *args;
    // A vendor may call back before its create returns, so the tracker's table and node state have
    // to be usable by then. The results are ignored: a refused queue does not fail the creation.
    for (UINT node : g.queueNodes) {
        D3DDDI_CREATEPAGINGQUEUE q = {};
        q.PhysicalAdapterIndex = node;
        args->pCallbacks->pfnCreatePagingQueueCb(args->hDevice, &q);
    }
    args->pDeviceFuncs->pfnDestroyDevice = &VendorDestroyDevice;
    if (g.vendorResult == S_OK) args->hDevice = kVendorDevice;
    return g.vendorResult;
}
HRESULT APIENTRY ServiceRegister(void* request) {
    ++g.registered;
    // The request holds the address of the hook array at byte 8 and takes the registration at byte
    // 16; the latter is written even when the result is a failure.
    std::memcpy(&g.hooks, static_cast<BYTE*>(request) + 8, 8);
    const UINT64 registration = 0x5EC;
    std::memcpy(static_cast<BYTE*>(request) + 16, &registration, 8);
    return g.registerResult;
}
HRESULT APIENTRY ServiceUnregister(UINT64) {
    ++g.unregistered;
    return S_OK;
}
HRESULT APIENTRY ServiceRun(UINT64 registration, void* request) {
    EXPECT_EQ(registration, 0x5ECu);
    UINT handle;
    // The allocation's handle sits at byte 8 of the request, the word the hook replaces for each
    // node.
    std::memcpy(&handle, static_cast<BYTE*>(request) + 8, 4);
    g.serviceRuns.push_back(handle);
    return S_OK;
}

// Owns one adapter, one runtime table and at most one tracker. Changes to the runtime's table
// count only if made before Make, which copies it. A test that calls Make again destroys the
// former tracker itself, as the pointer is overwritten.
class Tracker9 : public testing::Test {
protected:
    void SetUp() override {
        g = Log{};
        owner.RuntimeAdapter = kRuntimeAdapter;
        owner.RuntimeEscapeCb = &RtEscape;
        owner.VendorProcs9.pfnCreateDevice = &VendorCreateDevice;
        adapter.Owner = &owner;
        adapter.GpuCount = 2;
        SetService(true);
        runtime.pfnMakeResidentCb = &RtMakeResident;
        runtime.pfnEvictCb = &RtEvict;
        runtime.pfnSetPriorityCb = &RtSetPriority;
        runtime.pfnDeallocateCb = &RtDeallocate;
        runtime.pfnCreatePagingQueueCb = &RtCreatePagingQueue;
        runtime.pfnDestroyPagingQueueCb = &RtDestroyPagingQueue;
        runtime.pfnReserveGpuVirtualAddressCb = &RtReserve;
        runtime.pfnMapGpuVirtualAddressCb = &RtMap;
        runtime.pfnSubmitCommandCb = &RtSubmit;
        runtime.pfnEscapeCb = &RtEscape;
        runtime.pfnOfferAllocationsCb = &RtOffer;
        runtime.pfnAllocateCb = &RtAllocate;
        runtime.pfnCreateContextCb = &RtCreateContext;
        runtime.pfnDestroyContextCb = &RtDestroyContext;
        runtime.pfnRenderCb = &RtRender;
        runtime.pfnPresentCb = &RtPresent;
        runtime.pfnSignalSynchronizationObjectCb = &RtSignal;
        runtime.pfnWaitForSynchronizationObjectCb = &RtWait;
        runtime.pfnSetDisplayModeCb = &RtSetDisplayMode;
        g_order.clear();
        g_renderData.clear();
        g_presents.clear();
        g_presentData.clear();
        g_renders.clear();
        for (RuntimeContext& c : g_contexts) c = RuntimeContext{};
        runtime.pfnReclaimAllocationsCb = &RtReclaim;
        runtime.pfnQueryResidencyCb = &RtResidency;
        runtime.pfnLockCb = &RtLock;
        runtime.pfnUnlockCb = &RtUnlock;
    }
    void TearDown() override {
        CallbackTracker9::Destroy(tracker);
        // Owner points at another member of this fixture, so the link is cut before the members
        // are destroyed.
        adapter.Owner = nullptr;
    }
    void SetService(bool withRegister) {
        // A null register slot makes a service that cannot register hooks, so that Init fails
        // after the vendor's device exists.
        tdn::NodeServiceTable9 service = {withRegister ? &ServiceRegister : nullptr, &ServiceUnregister, &ServiceRun};
        std::memcpy(adapter.SingleAdapterServices, &service, sizeof service);
    }
    // The runtime's table in a block of exactly the size its version has, as a runtime gives it.
    HRESULT Make(UINT version) {
        // The pairs run from the newest version down and the first one not above the given version
        // decides: 0x5002 gives 50 entries, 0x3003 falls through to 22.
        UINT entries = 63;
        for (auto [from, count] : {std::pair{0x9001u, 63u}, {0x7001u, 62u}, {0x6003u, 55u}, {0x5002u, 50u},
                                   {0x4002u, 29u}, {0x3004u, 28u}, {0u, 22u}}) {
            if (version >= from) {
                entries = count;
                break;
            }
        }
        // The block ends with the last entry of the version, so a tracker reading further leaves
        // the allocation instead of finding a null entry.
        table.resize(entries);
        std::memcpy(table.data(), &runtime, entries * sizeof(void*));
        // The member is set before Init so that a test can inspect and destroy a tracker whose
        // creation failed.
        tracker = new CallbackTracker9(&adapter);
        create = {};
        create.hDevice = kRuntimeDevice;
        create.Version = version;
        create.pCallbacks = reinterpret_cast<const D3DDDI_DEVICECALLBACKS*>(table.data());
        create.pDeviceFuncs = &vendorFuncs;
        tdn::CreateTrackerArgs9 args = {&adapter, &create};
        return tracker->Init(&args);
    }
    // A tracked allocation with the given handle per node.
    void Track(std::vector<UINT> handles, UINT sameOnAllNodes = 0, UINT lockOnAllNodes = 0) {
        // The tracker's node count goes into the entry, so Make has to come first. The first
        // handle is node 0's and the one the vendor uses; at most four fit.
        tdn::TrackedAllocationDesc9 desc = {};
        desc.LockOnAllNodes = lockOnAllNodes;
        desc.HandleCount = UINT(handles.size());
        for (size_t i = 0; i < handles.size(); ++i) desc.Handles[i] = handles[i];
        desc.SameOnAllNodes = sameOnAllNodes;
        ASSERT_TRUE(tracker->AllocationMap.Insert(tdn::CreateTrackedAllocation9(tracker, tracker->NodeCount, &desc)));
    }
    tdn::XlatMtContext9* Context(UINT node, uintptr_t runtimeContext) {
        // The context skips the runtime's create call, which lets a test choose the runtime
        // handle. AddContext hands it to the tracker, and the tests do not delete it.
        auto* context = new tdn::XlatMtContext9();
        context->Tracker = tracker;
        context->NodeIndex = node;
        context->RuntimeContext = reinterpret_cast<HANDLE>(runtimeContext);
        EXPECT_TRUE(tracker->AddContext(context));
        return context;
    }
    const D3DDDI_DEVICECALLBACKS& Vendor() const { return tracker->VendorCallbacks; }

    tdn::Adapter9 owner;
    tdn::SingleAdapter9 adapter;
    D3DDDI_DEVICECALLBACKS runtime = {};
    std::vector<void*> table;
    D3DDDI_DEVICEFUNCS vendorFuncs = {};
    D3DDDIARG_CREATEDEVICE create = {};
    CallbackTracker9* tracker = nullptr;
};

// ---------------------------------------------------------------------------------------
// Creation, hooks and registration
// ---------------------------------------------------------------------------------------
TEST_F(Tracker9, TheVendorDeviceIsMadeForTheTrackerAndItsHooksRegistered) {
    struct Case {
        UINT version;
        bool hook0, hook1;
    };
    for (const Case& c : {Case{0x3003, false, false}, Case{0x3004, true, false}, Case{0x5002, true, true}}) {
        SCOPED_TRACE(c.version);
        ASSERT_EQ(Make(c.version), S_OK);
        // The vendor's device gets the tracker as its runtime handle; this is why later callbacks
        // find their tracker in the first argument.
        EXPECT_EQ(g.vendorArgs.hDevice, tracker);
        EXPECT_EQ(g.vendorArgs.pCallbacks, &tracker->VendorCallbacks);
        EXPECT_EQ(g.vendorArgs.pDeviceFuncs, &vendorFuncs);
        EXPECT_NE(g.vendorArgs.Flags.Value & 0x8000000u, 0u);
        EXPECT_EQ(tracker->VendorDevice, kVendorDevice);
        EXPECT_EQ(g.registered, 1u);
        // The service is given the address of the array inside the tracker, not a copy, so the
        // registration must end with the tracker; Destroy does this, as the unregister count
        // shows.
        EXPECT_EQ(g.hooks, static_cast<void*>(&tracker->NodeHooks[0]));
        EXPECT_EQ(tracker->NodeHooks[0] != nullptr, c.hook0);
        EXPECT_EQ(tracker->NodeHooks[1] != nullptr, c.hook1);
        EXPECT_EQ(tracker->ServiceLink->Registration, 0x5ECu);
        CallbackTracker9::Destroy(tracker);
        tracker = nullptr;
        EXPECT_EQ(g.unregistered, 1u);
        g = Log{};
    }
}

TEST_F(Tracker9, FailedCreationsReturnTheirCause) {
    // The vendor's own code comes back unchanged, and since no device exists the service is never
    // asked to register.
    g.vendorResult = HRESULT(0x88760868L);
    EXPECT_EQ(Make(0x5002), HRESULT(0x88760868L));
    EXPECT_EQ(g.registered, 0u);
    CallbackTracker9::Destroy(tracker);

    // A service without a register slot: E_FAIL after the vendor device was made, and the
    // vendor device does not outlive the failed creation.
    g = Log{};
    SetService(false);
    EXPECT_EQ(Make(0x5002), E_FAIL);
    EXPECT_EQ(g.vendorDestroyed, 1u);
    EXPECT_EQ(g.unregistered, 1u);
    EXPECT_EQ(tracker->ServiceLink, nullptr);
    CallbackTracker9::Destroy(tracker);

    g = Log{};
    SetService(true);
    g.registerResult = E_OUTOFMEMORY;
    EXPECT_EQ(Make(0x5002), E_FAIL);
    EXPECT_EQ(g.vendorDestroyed, 1u);
    CallbackTracker9::Destroy(tracker);

    g = Log{};
    owner.VendorProcs9.pfnCreateDevice = nullptr;
    g.registerResult = S_OK;
    // Without a vendor create function the result is 1, which is not negative, so a caller finds
    // this case by comparing with S_OK.
    EXPECT_EQ(Make(0x5002), HRESULT(1));
}

TEST_F(Tracker9, OnTheSecondFormsTheNodesAreThoseWithAPagingQueue) {
    adapter.Wddm2Forms = 1;
    adapter.GpuCount = 4;
    g.queueNodes = {0, 2, 7};  // the queue on node 7 is refused
    ASSERT_EQ(Make(0x5002), S_OK);
    EXPECT_EQ(g.queues, 2u);
    // Bits 0 and 2, for the nodes that got a queue: 1 + 4 = 5. The node count follows this mask,
    // not the adapter's four GPUs, and the queues are stored by node number.
    EXPECT_EQ(tracker->NodeMask, 0x5u);
    EXPECT_EQ(tracker->NodeCount, 2u);
    EXPECT_EQ(tracker->PagingQueues[2], 0x102u);
}

// ---------------------------------------------------------------------------------------
// The callback table
// ---------------------------------------------------------------------------------------
TEST_F(Tracker9, TheVendorSeesTheRuntimesEntriesItsVersionAdmits) {
    for (UINT k = 0; k < kEntries; ++k) {
        // Empty entries get distinct invented addresses that are compared but not called, so a
        // null in the vendor's table is the tracker's choice and not a gap in the runtime's, apart
        // from entry 3 below.
        if (!Slot(runtime, k)) SetSlot(runtime, k, reinterpret_cast<void*>(uintptr_t(0x5E5E0000 + k)));
    }
    SetSlot(runtime, 3, nullptr);  // an entry the runtime lacks
    struct Case {
        UINT version;
        UINT filledBelow;  // every admitted entry below this one is filled
    };
    for (const Case& c : {Case{0x3003, 22}, Case{0x5002, 49}, Case{0x9001, 63}}) {
        SCOPED_TRACE(c.version);
        ASSERT_EQ(Make(c.version), S_OK);
        for (UINT k = 0; k < kEntries; ++k) {
            // Each range needs a minimum version: at 0x5002 entries 22 to 26 and 28 to 48 are open
            // and 50 to 62 are closed. Entries 27 and 49 stay null at each of these versions.
            const bool gated = (k >= 22 && k <= 26 && c.version < 0x3004) || (k == 28 && c.version < 0x4002) ||
                               (k >= 29 && k <= 48 && c.version < 0x5002) ||
                               (k >= 50 && k <= 54 && c.version < 0x6003) ||
                               (k >= 55 && k <= 61 && c.version < 0x7001) || (k == 62 && c.version < 0x9001);
            const bool expected = k < c.filledBelow && k != 3 && k != 27 && k != 49 && !gated;
            EXPECT_EQ(Slot(Vendor(), k) != nullptr, expected) << "entry " << k;
            if (Slot(Vendor(), k)) {
                // A filled entry has to be the tracker's own function; the runtime's pointer
                // passed straight through would receive the tracker's handles.
                EXPECT_NE(Slot(Vendor(), k), Slot(runtime, k)) << "entry " << k;
            }
        }
        CallbackTracker9::Destroy(tracker);
        tracker = nullptr;
    }
}

// ---------------------------------------------------------------------------------------
// Translations per node
// ---------------------------------------------------------------------------------------
TEST_F(Tracker9, ResidencyListsKeepTheHandlesEachNodeHas) {
    g.queueNodes = {0, 1};
    ASSERT_EQ(Make(0x5002), S_OK);
    Track({0x10, 0x11});
    const UINT list[] = {0x10, 0x20 /* untracked */};

    // Node 1's queue: the tracked allocation becomes node 1's, the untracked one is dropped.
    D3DDDI_MAKERESIDENT resident = {};
    resident.hPagingQueue = 0x101;
    resident.NumAllocations = 2;
    resident.AllocationList = list;
    ASSERT_EQ(Vendor().pfnMakeResidentCb(tracker, &resident), S_OK);
    ASSERT_EQ(g.lists.size(), 1u);
    EXPECT_EQ(g.lists[0], std::vector<UINT>({0x11}));
    // Entries 0 and 1 come from the two paging queues made during creation; entry 2 is this call.
    EXPECT_EQ(g.devices[2], kRuntimeDevice);
    EXPECT_EQ(resident.NumAllocations, 1u);
    EXPECT_EQ(resident.PagingFenceValue, 77u);

    // Nothing left for node 1: no runtime call and a count of 0.
    resident.NumAllocations = 1;
    resident.AllocationList = &list[1];
    ASSERT_EQ(Vendor().pfnMakeResidentCb(tracker, &resident), S_OK);
    EXPECT_EQ(g.lists.size(), 1u);
    EXPECT_EQ(resident.NumAllocations, 0u);

    // Evict asks every node with the handles it has.
    g.lists.clear();
    D3DDDICB_EVICT evict = {};
    evict.NumAllocations = 2;
    evict.AllocationList = list;
    ASSERT_EQ(Vendor().pfnEvictCb(tracker, &evict), S_OK);
    // An untracked handle counts as node 0's alone: it is passed on there unchanged and left out
    // for node 1.
    EXPECT_EQ(g.lists, (std::vector<std::vector<UINT>>{{0x10, 0x20}, {0x11}}));

    // SetPriority skips a node on which any handle is missing.
    g.lists.clear();
    const UINT prio[] = {1, 2};
    D3DDDICB_SETPRIORITY priority = {nullptr, 2, list, prio};
    ASSERT_EQ(Vendor().pfnSetPriorityCb(tracker, &priority), S_OK);
    // Node 1 has 0x11 for the first handle but nothing for 0x20. The list is not shortened as for
    // Evict: each priority belongs to the handle at the same index.
    EXPECT_EQ(g.lists, (std::vector<std::vector<UINT>>{{0x10, 0x20}}));
}

TEST_F(Tracker9, MalformedVendorInputIsRefusedInBounds) {
    g.queueNodes = {0, 1};
    ASSERT_EQ(Make(0x6003), S_OK);
    const UINT queuesBefore = g.queues;
    D3DDDI_CREATEPAGINGQUEUE queue = {};
    queue.PhysicalAdapterIndex = 7;
    EXPECT_EQ(Vendor().pfnCreatePagingQueueCb(tracker, &queue), E_INVALIDARG);
    EXPECT_EQ(g.queues, queuesBefore);
    EXPECT_EQ(tracker->NodeMask, 0x3u);

    tdn::XlatMtContext9* context = Context(0, 0xC0);
    struct Case {
        const char* what;
        UINT broadcastCount, primaries, entryBytes;
    };
    // Each case breaks one limit. After its header of 8 bytes the data holds 44, so an entry of
    // 200 runs past the end, and an entry of 0 would never advance to the next; 64 contexts and 16
    // primaries are the most one submission takes.
    for (const Case& c : {Case{"entry size 0", 1, 0, 0}, Case{"entry past the data", 1, 0, 200},
                          Case{"65 broadcast contexts", 65, 0, 44}, Case{"17 primaries", 1, 17, 44}}) {
        SCOPED_TRACE(c.what);
        UINT data[13] = {0, 1, 4, c.entryBytes, 0x34800, 0, 1, 0, 0, 0, 0x10};
        D3DDDICB_SUBMITCOMMAND submit = {};
        submit.BroadcastContextCount = c.broadcastCount;
        submit.BroadcastContext[0] = context;
        submit.NumPrimaries = c.primaries;
        submit.pPrivateDriverData = data;
        submit.PrivateDriverDataSize = sizeof data;
        EXPECT_EQ(Vendor().pfnSubmitCommandCb(tracker, &submit), E_INVALIDARG);
    }
    EXPECT_TRUE(g.contexts.empty());
}

TEST_F(Tracker9, SubmissionsWithWrittenPrimariesReachTheRuntimeOncePerContext) {
    ASSERT_EQ(Make(0x5002), S_OK);
    Track({0x10, 0x11});
    Track({0x30, 0x31});
    tdn::XlatMtContext9* c0 = Context(0, 0xC0);
    tdn::XlatMtContext9* c1 = Context(1, 0xC1);
    // One private entry of kind 4, cross-node patch, naming node 1 for allocation 0x30.
    UINT data[2 + 11] = {0, 1, 4, 44, 0x34800, 0, 1, 0, 0, 0, 0x30};
    D3DDDICB_SUBMITCOMMAND submit = {};
    submit.BroadcastContextCount = 2;
    submit.BroadcastContext[0] = c0;
    submit.BroadcastContext[1] = c1;
    submit.NumPrimaries = 1;
    submit.WrittenPrimaries[0] = 0x10;
    submit.pPrivateDriverData = data;
    submit.PrivateDriverDataSize = sizeof data;
    ASSERT_EQ(Vendor().pfnSubmitCommandCb(tracker, &submit), S_OK);
    EXPECT_EQ(g.contexts, (std::vector<HANDLE>{c0->RuntimeContext, c1->RuntimeContext}));
    // Written primaries differ per node, so a submission to two contexts becomes two runtime
    // calls, each with the handle of its context's node: 0x10 for node 0, 0x11 for node 1.
    EXPECT_EQ(g.primaries, (std::vector<std::vector<UINT>>{{0x10}, {0x11}}));
    // The private entry is translated for the node it names, not for the context's node: it names
    // node 1, so both calls carry 0x31.
    EXPECT_EQ(g.submitData, (std::vector<UINT>{0x31, 0x31}));
    EXPECT_EQ(data[10], 0x30u);  // the vendor's data keeps its own handle

    // Without primaries: one call with every context replaced.
    g.contexts.clear();
    submit.NumPrimaries = 0;
    ASSERT_EQ(Vendor().pfnSubmitCommandCb(tracker, &submit), S_OK);
    EXPECT_EQ(g.contexts, (std::vector<HANDLE>{c0->RuntimeContext, c1->RuntimeContext}));
}

TEST_F(Tracker9, TheHooksRepeatARequestOnEveryNode) {
    g.queueNodes = {0, 1};
    ASSERT_EQ(Make(0x5002), S_OK);
    Track({0x10, 0x11});
    Track({0x20}, 1);
    struct Case {
        UINT handle;
        std::vector<UINT64> runs;
    };
    // A handle per node gives a run per node, an allocation shared by the nodes runs once, and an
    // untracked handle runs once unchanged.
    for (const Case& c : {Case{0x10, {0x10, 0x11}}, Case{0x20, {0x20}}, Case{0x99, {0x99}}}) {
        alignas(8) BYTE request[240] = {};
        std::memcpy(request + 8, &c.handle, 4);
        g.serviceRuns.clear();
        EXPECT_EQ(tracker->NodeHooks[0](tracker, request), S_OK);
        EXPECT_EQ(g.serviceRuns, c.runs);
    }

    // Hook 1: no base reserves whole 64 KiB on node 0's queue, then node 1 maps node 0's
    // allocation there; a pending map counts as done.
    g.mapResult = HRESULT(0x8000000AL);
    tdn::NodeMapRequest9 map = {};
    map.SizeInPages = 17;
    map.hAllocation = 0x10;
    EXPECT_EQ(tracker->NodeHooks[1](tracker, &map), HRESULT(0x8000000AL));
    // 17 pages of 4 KiB are 68 KiB, which rounds up to two blocks of 64 KiB: 0x20000 bytes.
    EXPECT_EQ(g.reserves, std::vector<UINT64>({0x20000}));
    // Node 0 owns the allocation and gets no map call; node 1 maps it through its own queue under
    // node 0's handle, and that queue's fence lands in slot 1.
    ASSERT_EQ(g.maps.size(), 1u);
    EXPECT_EQ(g.maps[0].hPagingQueue, 0x101u);
    EXPECT_EQ(g.maps[0].hAllocation, 0x10u);
    EXPECT_EQ(map.BaseAddress, 0x40000u);
    EXPECT_EQ(map.VirtualAddress, 0x40000u);
    EXPECT_EQ(map.PagingFenceValues[1], 10u + 0x101u);
    map.SourceNode = 5;
    EXPECT_EQ(tracker->NodeHooks[1](tracker, &map), E_INVALIDARG);
}

TEST_F(Tracker9, DeallocateOnAllNodesFreesTheOtherNodesInOneCall) {
    adapter.GpuCount = 3;
    ASSERT_EQ(Make(0x5002), S_OK);
    Track({0x10, 0x11, 0x12});
    Track({0x20}, 1);
    // Neither a shared allocation nor an untracked handle has further nodes to free, so no call is
    // made.
    tracker->DeallocateOnAllNodes(0x20);
    tracker->DeallocateOnAllNodes(0x77);
    EXPECT_TRUE(g.lists.empty());
    tracker->DeallocateOnAllNodes(0x10);
    // Node 0's 0x10 is left alone; the other two handles go in one list.
    EXPECT_EQ(g.lists, (std::vector<std::vector<UINT>>{{0x11, 0x12}}));
}

TEST_F(Tracker9, AnEscapeWithoutADeviceGoesToTheRuntimesAdapter) {
    ASSERT_EQ(Make(0x5002), S_OK);
    D3DDDICB_ESCAPE escape = {};
    // The vendor passes its adapter handle, here the owner, and RtEscape checks that the runtime's
    // adapter handle arrives instead.
    ASSERT_EQ(Vendor().pfnEscapeCb(&owner, &escape), S_OK);
    EXPECT_EQ(g.escapes, 1u);
}

// ---------------------------------------------------------------------------------------
// The per-node books
// ---------------------------------------------------------------------------------------
TEST_F(Tracker9, OffersAndReclaimsGoOncePerNodeAndSkipUntrackedAllocations) {
    ASSERT_EQ(Make(0x5002), S_OK);
    Track({0x10, 0x11});
    Track({0x20}, 1);
    const UINT list[] = {0x10, 0x20, 0x99};
    D3DDDICB_OFFERALLOCATIONS offer = {nullptr, list, 3, 1};
    ASSERT_EQ(Vendor().pfnOfferAllocationsCb(tracker, &offer), S_OK);
    // The second offer finds the allocations offered already and makes no runtime call, so the
    // list below has three entries, not six: two nodes for 0x10 and one for the shared 0x20.
    ASSERT_EQ(Vendor().pfnOfferAllocationsCb(tracker, &offer), S_OK);
    EXPECT_EQ(g.offers, (std::vector<UINT>{0x10, 0x11, 0x20}));
    BOOL discarded[3] = {};
    D3DDDICB_RECLAIMALLOCATIONS reclaim = {nullptr, list, discarded, 3};
    ASSERT_EQ(Vendor().pfnReclaimAllocationsCb(tracker, &reclaim), S_OK);
    ASSERT_EQ(Vendor().pfnReclaimAllocationsCb(tracker, &reclaim), S_OK);
    EXPECT_EQ(g.reclaims, (std::vector<UINT>{0x10, 0x11, 0x20}));
    // RtReclaim reports TRUE, so the vendor's flag came from the runtime; the slot of the
    // untracked 0x99 stays FALSE.
    EXPECT_EQ(discarded[0], TRUE);
    EXPECT_EQ(discarded[2], FALSE);
    // Offered again after the reclaim.
    g.offers.clear();
    ASSERT_EQ(Vendor().pfnOfferAllocationsCb(tracker, &offer), S_OK);
    EXPECT_EQ(g.offers.size(), 3u);
}

TEST_F(Tracker9, FreesReachEveryNodeAndASharedPrimaryGoesAtItsLastFree) {
    ASSERT_EQ(Make(0x5002), S_OK);
    Track({0x10, 0x11});
    Track({0x20}, 1);
    const UINT list[] = {0x10, 0x99, 0x20};
    D3DDDICB_DEALLOCATE free = {nullptr, 3, list};
    ASSERT_EQ(Vendor().pfnDeallocateCb(tracker, &free), S_OK);
    // Each node's handle goes in a call of its own, the shared one once. Unlike Evict, a free
    // drops the untracked 0x99 instead of passing it to node 0.
    EXPECT_EQ(g.lists, (std::vector<std::vector<UINT>>{{0x10}, {0x11}, {0x20}}));
    EXPECT_FALSE(tracker->AllocationMap.Contains(0x10));
    EXPECT_FALSE(tracker->AllocationMap.Contains(0x20));

    // A primary handed out twice: its resource goes at the second free only.
    g.lists.clear();
    HANDLE resource = reinterpret_cast<HANDLE>(uintptr_t(0x4E5));
    // The record is filled by hand as if two rows had been handed out: Handles holds one row per
    // primary and one column per node, {0x40, 0x41} and {0x50, 0x51}. AllocAligned supplies the
    // block because the tracker releases it with the record.
    tdn::PresentSourceRecord& source = tracker->PresentSources[0];
    source.Resource = UINT64(uintptr_t(resource));
    source.Flags = 1;
    source.HandedOut = 2;
    source.Handles = static_cast<UINT*>(tdn::AllocAligned(4 * sizeof(UINT)));
    const UINT handles[] = {0x40, 0x41, 0x50, 0x51};
    std::memcpy(source.Handles, handles, sizeof handles);
    Track({0x40, 0x41});
    Track({0x50, 0x51});
    D3DDDICB_DEALLOCATE primary = {resource, 1, &handles[0]};
    ASSERT_EQ(Vendor().pfnDeallocateCb(tracker, &primary), S_OK);
    // The first free only lowers the number handed out; the vendor sees S_OK although the runtime
    // has freed nothing yet.
    EXPECT_TRUE(g.lists.empty());
    ASSERT_EQ(Vendor().pfnDeallocateCb(tracker, &primary), S_OK);
    EXPECT_EQ(g.lists, (std::vector<std::vector<UINT>>{{}}));  // one free of the resource
    EXPECT_EQ(source.Resource, 0u);
    EXPECT_EQ(source.Handles, nullptr);
    EXPECT_FALSE(tracker->AllocationMap.Contains(0x40));
    EXPECT_FALSE(tracker->AllocationMap.Contains(0x50));
}

TEST_F(Tracker9, ResidencyIsTheMostResidentStateOverTheNodesInCrossNodeMode) {
    ASSERT_EQ(Make(0x5002), S_OK);
    Track({0x11, 0x13});
    const UINT list[] = {0x11};
    UINT status[1] = {};
    D3DDDICB_QUERYRESIDENCY query = {nullptr, 1, list, status};
    ASSERT_EQ(Vendor().pfnQueryResidencyCb(tracker, &query), S_OK);
    EXPECT_EQ(g.residencyQueries.size(), 1u);
    EXPECT_EQ(status[0], 1u);
    tracker->CrossNodeMode = 1;
    g.residencyQueries.clear();
    ASSERT_EQ(Vendor().pfnQueryResidencyCb(tracker, &query), S_OK);
    EXPECT_EQ(g.residencyQueries, (std::vector<std::vector<UINT>>{{0x11}, {0x13}}));
    // Node 0 reports 1 and node 1 reports 3; the larger one is returned.
    EXPECT_EQ(status[0], 3u);
}

TEST_F(Tracker9, AnAllocationLockedOnEveryNodeGetsNodeZerosFirstBytesAtUnlock) {
    ASSERT_EQ(Make(0x5002), S_OK);
    Track({0x10, 0x11}, 0, 1);
    D3DDDICB_LOCK lock = {};
    lock.hAllocation = 0x10;
    ASSERT_EQ(Vendor().pfnLockCb(tracker, &lock), S_OK);
    // Node 0 is locked last and its pointer is the one returned, so the vendor writes to node 0's
    // memory. The argument still names the vendor's own handle afterwards.
    EXPECT_EQ(g.locks, (std::vector<UINT>{0x11, 0x10}));
    EXPECT_EQ(lock.hAllocation, 0x10u);
    EXPECT_EQ(lock.pData, g.nodeMemory[0]);
    std::memset(g.nodeMemory[0], 0xAB, 16);
    const UINT handle = 0x10;
    D3DDDICB_UNLOCK unlock = {1, &handle};
    ASSERT_EQ(Vendor().pfnUnlockCb(tracker, &unlock), S_OK);
    EXPECT_EQ(g.unlocks, (std::vector<UINT>{0x11, 0x10}));
    // The vendor wrote through node 0's pointer alone; unlocking copied those bytes to node 1. The
    // copy needs both mappings, so it has to happen before the runtime's unlocks.
    EXPECT_EQ(std::memcmp(g.nodeMemory[1], g.nodeMemory[0], 16), 0);

    // Bit 7 without bit 8 is refused before the runtime.
    g.locks.clear();
    lock.Flags = 1u << 7;
    EXPECT_EQ(Vendor().pfnLockCb(tracker, &lock), E_FAIL);
    EXPECT_TRUE(g.locks.empty());
}

TEST_F(Tracker9, PrivateEscapesAreSpreadOverTheNodes) {
    ASSERT_EQ(Make(0x5002), S_OK);
    Track({0x10, 0x11});
    Track({0x20, 0x21});
    struct Case {
        const char* what;
        UINT code, size;
        std::vector<std::pair<UINT, UINT>> words;  // byte offset, value
        HRESULT result;
        std::vector<std::vector<UINT>> seen;        // words 3, 53, 58, 61 per runtime call
    };
    // For the copy from node 0, each runtime call carries its own node in word 3, the peer's
    // handle in word 53, the peer's node in word 58 and its own handle in word 61: node 0 gets {0,
    // 0x11, 1, 0x20} and node 1 the mirror {1, 0x10, 0, 0x21}. A copy from the last node ends in
    // S_FALSE without a runtime call.
    const Case cases[] = {
        {"peer copy from the last node", 0x1002003, 348, {{232, 1}, {212, 0x10}}, S_FALSE, {}},
        {"peer copy from node 0", 0x1002003, 348, {{232, 0}, {212, 0x10}, {244, 0x20}}, S_OK,
         {{0, 0x11, 1, 0x20}, {1, 0x10, 0, 0x21}}},
        {"node handle on a node beyond the adapter", 0x1002403, 348, {{216, 5}}, E_INVALIDARG, {}},
        {"node handle on node 1", 0x1002403, 348, {{216, 1}, {236, 0x20}}, S_OK, {{1, 0, 0, 0}}},
        {"every node", 0x1000503, 348, {}, S_OK, {{0, 0, 0, 0}, {1, 0, 0, 0}}},
        {"short packet passes unchanged", 0x1002003, 100, {}, S_OK, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g.escapeWords.clear();
        g.escapes = 0;
        alignas(8) BYTE packet[348] = {};
        std::memcpy(packet + 84, &c.code, 4);
        for (auto [offset, value] : c.words) std::memcpy(packet + offset, &value, 4);
        BYTE before[348];
        std::memcpy(before, packet, sizeof packet);
        D3DDDICB_ESCAPE escape = {};
        escape.hDevice = tracker;
        escape.pPrivateDriverData = packet;
        escape.PrivateDriverDataSize = c.size;
        EXPECT_EQ(Vendor().pfnEscapeCb(&owner, &escape), c.result);
        EXPECT_EQ(g.escapeWords, c.seen);
        // The short packet is counted but too short for its words to be noted, so an empty list
        // with S_OK means one call.
        EXPECT_EQ(g.escapes, c.seen.empty() && c.result == S_OK ? 1u : UINT(c.seen.size()));
        EXPECT_EQ(std::memcmp(before, packet, sizeof packet), 0);  // the vendor's words come back
    }

    // The cross-node mode the kernel driver accepted.
    alignas(8) BYTE packet[348] = {};
    const UINT code = 0x3000703, mode = 4;
    std::memcpy(packet + 84, &code, 4);
    std::memcpy(packet + 208, &mode, 4);
    D3DDDICB_ESCAPE escape = {};
    escape.hDevice = tracker;
    escape.pPrivateDriverData = packet;
    escape.PrivateDriverDataSize = sizeof packet;
    ASSERT_EQ(Vendor().pfnEscapeCb(&owner, &escape), S_OK);
    // RtEscape returned S_OK, so the mode word from byte 208 is kept; residency queries read it to
    // decide whether to ask further nodes.
    EXPECT_EQ(tracker->CrossNodeMode, 4u);
}

// The vendor's allocation: 256 bytes of private data with its flags word, and a resource
// block whose last 64 bytes are the trailer.
struct VendorAllocation {
    UINT data[64] = {};
    BYTE resource[128] = {};
    D3DDDI_ALLOCATIONINFO info = {};
    D3DDDICB_ALLOCATE args = {};
    // The arguments point into the object itself, so it must not be copied or moved. The trailer
    // RtAllocate reads begins at byte 64 of the 128-byte resource block.
    explicit VendorAllocation(UINT flags, HANDLE resourceHandle = nullptr) {
        data[4] = flags;
        data[28] = 0x1000;  // the two addresses
        data[30] = 0x2000;
        info.pPrivateDriverData = data;
        info.PrivateDriverDataSize = sizeof data;
        args.pPrivateDriverData = resource;
        args.PrivateDriverDataSize = sizeof resource;
        args.hResource = resourceHandle;
        args.NumAllocations = 1;
        args.pAllocationInfo = &info;
    }
};

TEST_F(Tracker9, AnAllocationIsMadeOnEveryNodeOrOnceForAll) {
    struct Case {
        const char* what;
        UINT flags;
        std::vector<UINT> trailerNodes;  // one runtime allocation per entry
        std::vector<UINT> handles;       // the entry's node handles
    };
    // Flag 0x8000000 makes one runtime allocation whose handle serves both nodes; bit 31 makes one
    // for node 0 only, so node 1 translates to 0; without either, the trailer's node word goes 0,
    // then 1.
    const Case cases[] = {
        {"per node", 0, {0, 1}, {0x100, 0x101}},
        {"the same on all nodes", 0x8000000u, {0}, {0x100, 0x100}},
        {"one allocation only", 1u << 31, {0}, {0x100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Make(0x5002), S_OK);
        VendorAllocation v(c.flags);
        const std::vector<UINT> before(v.data, v.data + 64);
        ASSERT_EQ(Vendor().pfnAllocateCb(tracker, &v.args), S_OK);
        EXPECT_EQ(g.allocTrailerNodes, c.trailerNodes);
        EXPECT_EQ(v.info.hAllocation, 0x100u);
        EXPECT_EQ(v.args.hKMResource, 0x4Bu);
        EXPECT_EQ(std::vector<UINT>(v.data, v.data + 64), before);  // the vendor's data comes back
        for (UINT n = 0; n < 2; ++n) EXPECT_EQ(tracker->TranslateHandle(0x100, n), n < c.handles.size() ? c.handles[n] : 0);
        CallbackTracker9::Destroy(tracker);
        tracker = nullptr;
        g = Log{};
    }
}

TEST_F(Tracker9, AFailedAllocationOnANodeGivesBackWhatWasMade) {
    ASSERT_EQ(Make(0x5002), S_OK);
    // Node 0's allocation succeeds as 0x100 and node 1's fails; the one made is freed and is not
    // in the map, so the vendor is not left with half an allocation.
    g.failAllocAt = 1;
    VendorAllocation v(0);
    EXPECT_EQ(Vendor().pfnAllocateCb(tracker, &v.args), E_OUTOFMEMORY);
    EXPECT_EQ(g.lists, (std::vector<std::vector<UINT>>{{0x100}}));
    EXPECT_FALSE(tracker->AllocationMap.Contains(0x100));

    // The kernel driver refusing a further node of a shared allocation fails it as well.
    g = Log{};
    // With merged capabilities the further node of a shared allocation is added through an escape
    // to the kernel driver, which is made to fail here. The fresh Log also lets allocation calls
    // through again and restarts the handles at 0x100.
    adapter.GpuCapsMerged = 1;
    g.escapeResult = E_FAIL;
    VendorAllocation same(0x8000000u);
    EXPECT_EQ(Vendor().pfnAllocateCb(tracker, &same.args), E_FAIL);
    EXPECT_EQ(g.escapes, 1u);
    EXPECT_EQ(g.lists, (std::vector<std::vector<UINT>>{{0x100}}));

    // Two allocations in one call are not taken.
    same.args.NumAllocations = 2;
    EXPECT_EQ(Vendor().pfnAllocateCb(tracker, &same.args), E_INVALIDARG);
}

TEST_F(Tracker9, ASharedPrimaryIsMadeAtItsFirstFlipAndHandedOutRowByRow) {
    ASSERT_EQ(Make(0x5002), S_OK);
    HANDLE resource = reinterpret_cast<HANDLE>(uintptr_t(0x4E5));
    // Slot 3 rather than 0 shows that the record is found by its resource, not by position.
    tdn::PresentSourceRecord& source = tracker->PresentSources[3];
    source.Resource = UINT64(uintptr_t(resource));
    source.Flags = 1;
    std::vector<UINT> handed;
    for (int flip = 0; flip < 3; ++flip) {
        VendorAllocation v(0, resource);
        const HRESULT hr = Vendor().pfnAllocateCb(tracker, &v.args);
        EXPECT_EQ(hr, flip < 2 ? S_OK : E_INVALIDARG) << flip;  // two rows on two nodes
        if (hr == S_OK) handed.push_back(v.info.hAllocation);
    }
    // The first flip makes four at once, 2 rows x 2 nodes: 0x100 and 0x101 for the first row,
    // 0x102 and 0x103 for the second. Each flip then hands out the next row's node 0 handle, and a
    // third one finds no row left.
    EXPECT_EQ(g.allocCounts, std::vector<UINT>({4}));
    EXPECT_EQ(handed, (std::vector<UINT>{0x100, 0x102}));
    EXPECT_EQ(tracker->TranslateHandle(0x102, 1), 0x103u);
    EXPECT_EQ(source.HandedOut, 2u);
}

// ---------------------------------------------------------------------------------------
// The pass-through device's resource entries
// ---------------------------------------------------------------------------------------
HRESULT g_vendorCreateResult = S_OK;
UINT g_vendorCreates = 0;
HRESULT APIENTRY VendorCreateResource2(HANDLE device, D3DDDIARG_CREATERESOURCE2*) {
    EXPECT_EQ(device, kVendorDevice);
    ++g_vendorCreates;
    return g_vendorCreateResult;
}

TEST_F(Tracker9, CreateResource2AnnouncesSharedDisplayablePrimariesOfOneSurface) {
    ASSERT_EQ(Make(0x9001), S_OK);
    tdn::PassThroughDevice9 device;
    device.Tracker = tracker;
    device.VendorDevice = kVendorDevice;
    device.VendorFuncs.pfnCreateResource2 = &VendorCreateResource2;
    struct Case {
        const char* what;
        UINT flags, flags2, surfaces;
        HRESULT vendor;
        bool recorded;
    };
    // The rows differ from the first in one respect each: 0x800 is the shared bit of flags, 8 in
    // flags2 the displayable one, and both are needed together with one surface and a vendor that
    // succeeds.
    const Case cases[] = {
        {"a shared displayable primary", 0x8800, 8, 1, S_OK, true},
        {"two surfaces", 0x8800, 8, 2, S_OK, false},
        {"not displayable", 0x8800, 0, 1, S_OK, false},
        {"not shared", 0x8000, 8, 1, S_OK, false},
        {"the vendor fails", 0x8800, 8, 1, E_OUTOFMEMORY, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A record left by the case before would satisfy FindPresentSource, since the resource
        // handle is the same in each case.
        for (tdn::PresentSourceRecord& r : tracker->PresentSources) r = {};
        g_vendorCreateResult = c.vendor;
        g_vendorCreates = 0;
        D3DDDIARG_CREATERESOURCE2 args = {};
        args.Flags = c.flags;
        args.Flags2 = c.flags2;
        args.SurfCount = c.surfaces;
        args.VidPnSourceId = 2;
        args.hResource = reinterpret_cast<HANDLE>(uintptr_t(0x7E5));
        EXPECT_EQ(tdn::PassThroughDdi9::CreateResource2(&device, &args), c.vendor);
        EXPECT_EQ(g_vendorCreates, 1u);
        EXPECT_EQ(tracker->FindPresentSource(args.hResource) != nullptr, c.recorded);
        if (c.recorded) {
            EXPECT_EQ(tracker->FindPresentSource(args.hResource)->VidPnSourceId, 2u);
        }
    }
    // A ninth primary while eight are recorded: the vendor is still called, nothing recorded.
    g_vendorCreateResult = S_OK;
    // The last case recorded nothing, so eight records are free at the start; handle 0x108 finds
    // none and its create still returns S_OK.
    for (UINT i = 0; i < 9; ++i) {
        D3DDDIARG_CREATERESOURCE2 args = {};
        args.Flags = 0x8800;
        args.Flags2 = 8;
        args.SurfCount = 1;
        args.hResource = reinterpret_cast<HANDLE>(uintptr_t(0x100 + i));
        EXPECT_EQ(tdn::PassThroughDdi9::CreateResource2(&device, &args), S_OK);
        EXPECT_EQ(tracker->FindPresentSource(args.hResource) != nullptr, i < 8) << i;
    }
    device.Tracker = nullptr;  // the fixture destroys it
}

HRESULT g_vendorOpenResult = S_OK;
HRESULT APIENTRY VendorOpenResource(HANDLE device, D3DDDIARG_OPENRESOURCE*) {
    EXPECT_EQ(device, kVendorDevice);
    return g_vendorOpenResult;
}

TEST_F(Tracker9, OpenedResourcesAreTrackedOnEveryNode) {
    ASSERT_EQ(Make(0x9001), S_OK);
    tdn::PassThroughDevice9 device;
    device.Tracker = tracker;
    device.VendorDevice = kVendorDevice;
    device.VendorFuncs.pfnOpenResource = &VendorOpenResource;

    // A resource with per-GPU allocations: the opened allocations are the nodes' handles.
    tdn::PrivateDataTrailer trailer = {};
    trailer.Flags = tdn::kTrailerPerAllocation;
    BYTE blocks[2][128] = {};
    D3DDDI_OPENALLOCATIONINFO opened[2] = {};
    // Inside this loop g is the GPU index and hides the log of the same name.
    for (UINT g = 0; g < 2; ++g) {
        auto* header = reinterpret_cast<tdn::PrivateDataHeader*>(blocks[g]);
        header->GpuIndex = g;
        header->Flags = tdn::kHeaderPresent;
        opened[g] = {0x60 + g, blocks[g], sizeof blocks[g]};
    }
    D3DDDIARG_OPENRESOURCE open = {};
    open.NumAllocations = 2;
    open.pOpenAllocationInfo = opened;
    open.pPrivateDriverData = &trailer;
    open.PrivateDriverDataSize = sizeof trailer;
    ASSERT_EQ(tdn::PassThroughDdi9::OpenResource(&device, &open), S_OK);
    // The headers name the GPU of each opened allocation, so the two become one entry with 0x60 as
    // its key and no allocation is made.
    EXPECT_EQ(tracker->TranslateHandle(0x60, 1), 0x61u);
    EXPECT_TRUE(g.allocCounts.empty());

    // An opened primary of one allocation: node 1's allocation is made here, with its trailer.
    UINT data[64] = {};
    D3DDDI_OPENALLOCATIONINFO primary = {0x70, data, sizeof data};
    D3DDDIARG_OPENRESOURCE openPrimary = {};
    openPrimary.NumAllocations = 1;
    openPrimary.pOpenAllocationInfo = &primary;
    openPrimary.Flags = 1;
    openPrimary.hResource = reinterpret_cast<HANDLE>(uintptr_t(0x7E5));
    ASSERT_EQ(tdn::PassThroughDdi9::OpenResource(&device, &openPrimary), S_OK);
    EXPECT_EQ(g.allocTrailerNodes, std::vector<UINT>({1}));
    // Only node 0's allocation came with the open, so node 1's is made as 0x100 and joined to
    // 0x70; the tracker remembers 0x70 as the opened primary until it is freed.
    EXPECT_EQ(tracker->TranslateHandle(0x70, 1), 0x100u);
    EXPECT_EQ(tracker->OpenedPrimaryAllocation, 0x70u);
    // Its resource's free also frees the allocation made for node 1.
    const UINT handle = 0x70;
    D3DDDICB_DEALLOCATE free = {openPrimary.hResource, 1, &handle};
    ASSERT_EQ(Vendor().pfnDeallocateCb(tracker, &free), S_OK);
    EXPECT_EQ(g.lists, (std::vector<std::vector<UINT>>{{0x70}, {0x100}}));
    EXPECT_EQ(tracker->OpenedPrimaryAllocation, 0u);

    // The vendor's failure is returned, and the tracker keeps nothing of that resource.
    g_vendorOpenResult = E_OUTOFMEMORY;
    EXPECT_EQ(tdn::PassThroughDdi9::OpenResource(&device, &openPrimary), E_OUTOFMEMORY);
    opened[0].hKMAllocation = 0x80;
    opened[1].hKMAllocation = 0x81;
    EXPECT_EQ(tdn::PassThroughDdi9::OpenResource(&device, &open), E_OUTOFMEMORY);
    EXPECT_FALSE(tracker->AllocationMap.Contains(0x80));
    EXPECT_TRUE(tracker->AllocationMap.Contains(0x60));  // recorded by an open that succeeded
    g_vendorOpenResult = S_OK;
    device.Tracker = nullptr;  // the fixture destroys it
}

HRESULT APIENTRY RtCreateContextVirtual(HANDLE, D3DDDICB_CREATECONTEXTVIRTUAL* a) {
    a->hContext = reinterpret_cast<HANDLE>(uintptr_t(0xC5));
    return S_OK;
}

TEST_F(Tracker9, AVirtualContextIsWrappedAndItsSubmissionsReachTheRuntimesContext) {
    adapter.Wddm2Forms = 1;
    g.queueNodes = {0, 1};
    runtime.pfnCreateContextVirtualCb = &RtCreateContextVirtual;
    ASSERT_EQ(Make(0x9001), S_OK);
    D3DDDICB_CREATECONTEXTVIRTUAL create = {};
    // Affinity is a bit per node: 2 is node 1, and 1 << 6 further down names node 6, which has no
    // queue here.
    create.EngineAffinity = 2;
    ASSERT_EQ(Vendor().pfnCreateContextVirtualCb(tracker, &create), S_OK);
    // The handle the vendor gets is the tracker's own context; the runtime's 0xC5 stays inside and
    // is put back at submission.
    const tdn::XlatMtContext9* context = tracker->FindContext(create.hContext);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->NodeIndex, 1u);
    D3DDDICB_SUBMITCOMMAND submit = {};
    submit.BroadcastContextCount = 1;
    submit.BroadcastContext[0] = create.hContext;
    ASSERT_EQ(Vendor().pfnSubmitCommandCb(tracker, &submit), S_OK);
    EXPECT_EQ(g.contexts, std::vector<HANDLE>({reinterpret_cast<HANDLE>(uintptr_t(0xC5))}));
    create.EngineAffinity = 1u << 6;  // no node of the tracker's
    EXPECT_EQ(Vendor().pfnCreateContextVirtualCb(tracker, &create), E_INVALIDARG);
}

// ---------------------------------------------------------------------------------------
// Contexts and renders
// ---------------------------------------------------------------------------------------
class Render9 : public Tracker9 {
protected:
    void SetUp() override {
        Tracker9::SetUp();
        ASSERT_EQ(Make(0x9001), S_OK);
        MakeContexts();
    }
    // Two tracked allocations and a context on each node.
    void MakeContexts() {
        Track({0x10, 0x11});
        Track({0x20, 0x21});
        for (UINT node = 0; node < 2; ++node) {
            D3DDDICB_CREATECONTEXT create = {};
            create.EngineAffinity = 1u << node;
            ASSERT_EQ(Vendor().pfnCreateContextCb(tracker, &create), S_OK);
            contexts[node] = create.hContext;
            // The whole argument is kept because it carries the buffer and list pointers the
            // vendor writes its first render into.
            vendorBuffers[node] = create;
        }
    }
    void TearDown() override {
        // Contexts have to go before the tracker: their destroy call runs through the tracker's
        // own table, which Tracker9::TearDown takes away.
        for (HANDLE c : contexts) {
            D3DDDICB_DESTROYCONTEXT destroy = {c};
            EXPECT_EQ(Vendor().pfnDestroyContextCb(tracker, &destroy), S_OK);
        }
        Tracker9::TearDown();
    }
    // The vendor writes a render into node 0's context and renders it on both nodes.
    D3DDDICB_RENDER Write(std::vector<UINT> handles, std::vector<std::vector<UINT>> patches) {
        auto* allocations = static_cast<UINT*>(vendorBuffers[0].pAllocationList);
        auto* patchList = static_cast<UINT*>(vendorBuffers[0].pPatchLocationList);
        // Both lists are laid out as in RuntimeContext. Only node 0's buffers are written; the
        // tracker has to produce node 1's from them.
        for (size_t i = 0; i < handles.size(); ++i) allocations[2 * i] = handles[i];
        for (size_t i = 0; i < patches.size(); ++i) {
            for (size_t w = 0; w < patches[i].size(); ++w) patchList[6 * i + w] = patches[i][w];
        }
        D3DDDICB_RENDER render = {};
        render.hContext = contexts[0];
        render.BroadcastContextCount = 1;
        render.BroadcastContext[0] = contexts[1];
        render.CommandLength = 64;
        render.NumAllocations = UINT(handles.size());
        render.NumPatchLocations = UINT(patches.size());
        return render;
    }
    HANDLE contexts[2] = {};
    D3DDDICB_CREATECONTEXT vendorBuffers[2] = {};
};

TEST_F(Render9, ARenderIsReplayedOnEachBroadcastContextThenOnTheMainOne) {
    // Two entries of kind 0x2F400 for node 1 on the same allocation add one list entry.
    D3DDDICB_RENDER render = Write({0x10, 0x20, 0x99}, {{0, 0x2F401}, {0, 0x2F401}, {1, 0}});
    ASSERT_EQ(Vendor().pfnRenderCb(tracker, &render), S_OK);
    ASSERT_EQ(g_renders.size(), 2u);
    EXPECT_EQ(g_renders[0].context, 0xC1u);
    // The list gets 0x11 as a fourth entry because the first two patches want node 1's allocation
    // of entry 0; both then point to index 3, and the third keeps index 1. The handle added is
    // node 1's on node 0 as well, while the first two follow the node and the untracked 0x99
    // stays.
    EXPECT_EQ(g_renders[0].handles, (std::vector<UINT>{0x11, 0x21, 0x99, 0x11}));
    EXPECT_EQ(g_renders[0].patchIndices, (std::vector<UINT>{3, 3, 1}));
    EXPECT_EQ(g_renders[1].context, 0xC0u);
    EXPECT_EQ(g_renders[1].handles, (std::vector<UINT>{0x10, 0x20, 0x99, 0x11}));
    EXPECT_EQ(render.pNewCommandBuffer, g_contexts[0].commands);
}

TEST_F(Render9, MalformedRendersAreRefusedBeforeTheRuntime) {
    struct Case {
        const char* what;
        std::function<void(D3DDDICB_RENDER&)> change;
    };
    const Case cases[] = {
        {"five broadcast contexts", [](D3DDDICB_RENDER& r) { r.BroadcastContextCount = 5; }},
        {"a context the tracker did not make", [](D3DDDICB_RENDER& r) { r.BroadcastContext[0] = &r; }},
        {"commands beyond the buffer", [](D3DDDICB_RENDER& r) { r.CommandLength = 257; }},
        {"allocations beyond the list", [](D3DDDICB_RENDER& r) { r.NumAllocations = 17; }},
        {"a patch naming no allocation", [](D3DDDICB_RENDER& r) { r.NumPatchLocations = 2; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The second patch names entry 5 of a list of one. It is written each time but counted
        // only in the last case, so the others fail for their own reason.
        D3DDDICB_RENDER render = Write({0x10}, {{0, 0}, {5, 0}});
        render.NumPatchLocations = 1;
        c.change(render);
        EXPECT_EQ(Vendor().pfnRenderCb(tracker, &render), E_INVALIDARG);
        EXPECT_TRUE(g_renders.empty());
    }
}

TEST_F(Render9, APresentNamesTheAllocationsOfItsContextsNode) {
    D3DDDICB_PRESENT present = {};
    present.hSrcAllocation = 0x10;
    present.hDstAllocation = 0x20;
    // The context belongs to node 1, so both allocations become node 1's, although a context of
    // node 0 is in the broadcast list.
    present.hContext = contexts[1];
    present.BroadcastContextCount = 1;
    present.BroadcastContext[0] = contexts[0];
    ASSERT_EQ(Vendor().pfnPresentCb(tracker, &present), S_OK);
    ASSERT_EQ(g_presents.size(), 1u);
    EXPECT_EQ(g_presents[0].hSrcAllocation, 0x11u);
    EXPECT_EQ(g_presents[0].hDstAllocation, 0x21u);
    EXPECT_EQ(g_presents[0].hContext, reinterpret_cast<HANDLE>(uintptr_t(0xC1)));
    EXPECT_EQ(g_presents[0].BroadcastContext[0], reinterpret_cast<HANDLE>(uintptr_t(0xC0)));
    EXPECT_EQ(present.OptimizeForComposition, 1u);
    present.BroadcastContextCount = 65;
    EXPECT_EQ(Vendor().pfnPresentCb(tracker, &present), E_INVALIDARG);
    EXPECT_EQ(g_presents.size(), 1u);
}

// ---------------------------------------------------------------------------------------
// The callback worker
// ---------------------------------------------------------------------------------------
HRESULT APIENTRY NoRegistry(HANDLE, const D3DDDICB_QUERYADAPTERINFO2*) { return E_FAIL; }

// The adapter's settings with the worker on (word 197 has no registry value: it is set in the
// settings), a pool of two sets and the given growth.
class XlatMt9 : public Render9 {
protected:
    void SetUp() override {
        // Render9::SetUp would call Make before the settings exist, and the worker is decided at
        // Make; so the base is set up directly and Make follows the settings.
        Tracker9::SetUp();
        // NoRegistry fails each query, so no setting comes from the registry of the machine the
        // test runs on.
        tdn::SettingsQueryContext query = {&NoRegistry, kRuntimeAdapter};
        store = tdn::CreateCallbackSettings(&query);
        ASSERT_NE(store, nullptr);
        tdn::MgpuSettingsFacts facts = {};
        facts.GpuCount = 2;
        tdn::MgpuSettings* settings = nullptr;
        ASSERT_EQ(tdn::MgpuSettings::Create(nullptr, &facts, store, &settings), 0);
        settings->SetWord(tdn::MgpuSettings::XlatMtEnable9, 1, tdn::SettingSource::Adapter);
        settings->SetWord(tdn::MgpuSettings::XlatMtPoolSize, 2, tdn::SettingSource::Adapter);
        // Growth is virtual and called here, not in a constructor, so a derived fixture's value is
        // used.
        settings->SetWord(tdn::MgpuSettings::XlatMtRenderBufferGrowth, Growth(), tdn::SettingSource::Adapter);
        adapter.Settings = settings;
        g_renderDelayMs = 2;  // the worker lags behind the vendor: the pool runs dry
        ASSERT_EQ(Make(0x9001), S_OK);
        ASSERT_NE(tracker->XlatMtWorker, nullptr);
        MakeContexts();
    }
    void TearDown() override {
        // The tracker and its worker go first; only then are the delay and the settings they read
        // taken away.
        Render9::TearDown();
        g_renderDelayMs = 0;
        tdn::DestroySettings(store);
    }
    virtual UINT Growth() const { return 10; }
    // A render written into the buffers the vendor was handed last.
    D3DDDICB_RENDER Next(void* commands, void* allocations, void* patches, UINT frame) {
        // Writes through the pointers of the previous render, as a vendor must: after each render
        // the former buffers may still be read by the worker.
        std::memset(commands, int(frame), 64);
        auto* list = static_cast<UINT*>(allocations);
        list[0] = 0x10;
        auto* patch = static_cast<UINT*>(patches);
        patch[0] = 0;
        D3DDDICB_RENDER render = {};
        render.hContext = contexts[0];
        render.BroadcastContextCount = 1;
        render.BroadcastContext[0] = contexts[1];
        render.CommandLength = 64;
        render.NumAllocations = 1;
        render.NumPatchLocations = 1;
        return render;
    }
    tdn::SettingsStore* store = nullptr;
};

TEST_F(XlatMt9, RendersAreQueuedAndReplayedInOrderOnEveryNodeWhileThePoolGrows) {
    void* commands = vendorBuffers[0].pCommandBuffer;
    void* allocations = vendorBuffers[0].pAllocationList;
    void* patches = vendorBuffers[0].pPatchLocationList;
    EXPECT_NE(commands, static_cast<void*>(g_contexts[0].commands));  // a set of the pool
    for (UINT frame = 1; frame <= 6; ++frame) {
        D3DDDICB_RENDER render = Next(commands, allocations, patches, frame);
        ASSERT_EQ(Vendor().pfnRenderCb(tracker, &render), S_OK);
        // The worker may not have read the former set yet, so the vendor has to be given another
        // one.
        ASSERT_NE(render.pNewCommandBuffer, commands);
        commands = render.pNewCommandBuffer;
        allocations = render.pNewAllocationList;
        patches = render.pNewPatchLocationList;
    }
    // The notes are written on the worker's thread; they are complete only after the flush has
    // emptied the queue.
    tdn::FlushXlatMtQueue9(tracker);
    // Six frames on two nodes. Within a frame the broadcast context comes first, so even indices
    // are node 1's.
    ASSERT_EQ(g_renders.size(), 12u);
    for (UINT i = 0; i < 12; ++i) {
        EXPECT_EQ(g_renders[i].context, i % 2 ? 0xC0u : 0xC1u) << i;
        EXPECT_EQ(g_renders[i].handles, std::vector<UINT>({i % 2 ? 0x10u : 0x11u})) << i;
    }
    // Two sets at the start and one growth by 10.
    EXPECT_EQ(tracker->RenderBufferPool.RenderBufferCount, 12u);
    EXPECT_EQ(tracker->XlatMtOn, 1u);
}

class XlatMtNoGrowth9 : public XlatMt9 {
protected:
    UINT Growth() const override { return 0; }
};

TEST_F(XlatMtNoGrowth9, APoolThatCannotGrowHandsTheVendorTheRuntimesBuffersAgain) {
    void* commands = vendorBuffers[0].pCommandBuffer;
    void* allocations = vendorBuffers[0].pAllocationList;
    void* patches = vendorBuffers[0].pPatchLocationList;
    // With two sets, a slow worker and no growth, one of these renders finds the pool empty; from
    // then on the queue is off and the vendor writes straight into the runtime's buffers.
    for (UINT frame = 1; frame <= 4; ++frame) {
        D3DDDICB_RENDER render = Next(commands, allocations, patches, frame);
        ASSERT_EQ(Vendor().pfnRenderCb(tracker, &render), S_OK);
        commands = render.pNewCommandBuffer;
        allocations = render.pNewAllocationList;
        patches = render.pNewPatchLocationList;
    }
    EXPECT_EQ(tracker->XlatMtOn, 0u);
    EXPECT_EQ(commands, static_cast<void*>(g_contexts[0].commands));
    tdn::FlushXlatMtQueue9(tracker);
    EXPECT_EQ(g_renders.size(), 8u);  // every render reached both nodes
}

TEST_F(Render9, SignalsAndWaitsNameTheRuntimesContextAndBoundedObjectCounts) {
    D3DDDICB_SIGNALSYNCHRONIZATIONOBJECT signal = {};
    signal.hContext = contexts[1];
    signal.ObjectCount = 1;
    signal.ObjectHandleArray[0] = 7;
    ASSERT_EQ(Vendor().pfnSignalSynchronizationObjectCb(tracker, &signal), S_OK);
    const UINT objects[] = {8};
    D3DDDICB_WAITFORSYNCHRONIZATIONOBJECT wait = {contexts[0], 1, objects};
    ASSERT_EQ(Vendor().pfnWaitForSynchronizationObjectCb(tracker, &wait), S_OK);
    EXPECT_EQ(g_order, (std::vector<std::string>{"signal 193 7", "wait 192 8"}));
    // 32 objects are the most a call takes. The wait's own array has one element, so the count has
    // to be refused before the handles are read.
    signal.ObjectCount = 33;
    wait.ObjectCount = 33;
    EXPECT_EQ(Vendor().pfnSignalSynchronizationObjectCb(tracker, &signal), E_INVALIDARG);
    EXPECT_EQ(Vendor().pfnWaitForSynchronizationObjectCb(tracker, &wait), E_INVALIDARG);
    EXPECT_EQ(g_order.size(), 2u);
}

TEST_F(XlatMt9, ASignalQueuedAfterARenderReachesTheRuntimeAfterItAndADisplayModeWaitsForBoth) {
    D3DDDICB_RENDER render =
        Next(vendorBuffers[0].pCommandBuffer, vendorBuffers[0].pAllocationList, vendorBuffers[0].pPatchLocationList, 1);
    ASSERT_EQ(Vendor().pfnRenderCb(tracker, &render), S_OK);
    D3DDDICB_SIGNALSYNCHRONIZATIONOBJECT signal = {};
    signal.hContext = contexts[0];
    signal.ObjectCount = 1;
    signal.ObjectHandleArray[0] = 9;
    ASSERT_EQ(Vendor().pfnSignalSynchronizationObjectCb(tracker, &signal), S_OK);
    UINT objects[] = {4};
    D3DDDICB_WAITFORSYNCHRONIZATIONOBJECT wait = {contexts[1], 1, objects};
    ASSERT_EQ(Vendor().pfnWaitForSynchronizationObjectCb(tracker, &wait), S_OK);
    objects[0] = 99;  // the queued wait took its own copy
    // No flush is needed before the check: setting the display mode drains the queue first, or its
    // note could come before the others.
    ASSERT_EQ(Vendor().pfnSetDisplayModeCb(tracker, nullptr), S_OK);
    EXPECT_EQ(g_order, (std::vector<std::string>{"render", "render", "signal 192 9", "wait 193 4", "display mode"}));
}

TEST_F(XlatMt9, AQueuedPresentKeepsItsOwnCopyOfTheVendorsArgument) {
    BYTE data[16] = {0x5A};
    D3DDDICB_PRESENT present = {};
    present.hSrcAllocation = 0x10;
    present.hContext = contexts[1];
    present.pPrivateDriverData = data;
    present.PrivateDriverDataSize = sizeof data;
    // Stopping the worker makes the next check reliable; otherwise the present might already have
    // been made when g_presents is read.
    tracker->XlatMtWorker->StallConsumer();
    ASSERT_EQ(Vendor().pfnPresentCb(tracker, &present), S_OK);
    EXPECT_TRUE(g_presents.empty());  // queued, not made
    // The vendor reuses both once its call has returned.
    present.hSrcAllocation = 0x99;
    data[0] = 0;
    tracker->XlatMtWorker->ResumeConsumer();
    tdn::FlushXlatMtQueue9(tracker);
    ASSERT_EQ(g_presents.size(), 1u);
    // 0x11 shows that the handle was taken from the argument as it was at the call; the later 0x99
    // did not get in.
    EXPECT_EQ(g_presents[0].hSrcAllocation, 0x11u);
    EXPECT_EQ(g_presents[0].hContext, reinterpret_cast<HANDLE>(uintptr_t(0xC1)));
    EXPECT_EQ(g_presentData, std::vector<BYTE>({0x5A}));
}

TEST_F(XlatMt9, AQueuedRenderKeepsItsPrivateDataAndOneTooBigForABatchIsMadeAtOnce) {
    void* commands = vendorBuffers[0].pCommandBuffer;
    std::vector<BYTE> data(16, 0x33);
    D3DDDICB_RENDER render = Next(commands, vendorBuffers[0].pAllocationList, vendorBuffers[0].pPatchLocationList, 1);
    render.pPrivateDriverData = data.data();
    render.PrivateDriverDataSize = UINT(data.size());
    tracker->XlatMtWorker->StallConsumer();
    ASSERT_EQ(Vendor().pfnRenderCb(tracker, &render), S_OK);
    data[0] = 0;  // reused by the vendor
    tracker->XlatMtWorker->ResumeConsumer();
    tdn::FlushXlatMtQueue9(tracker);
    EXPECT_EQ(g_renderData, std::vector<BYTE>({0x33, 0x33}));

    // Private data beyond a batch: the render is made at once from its set, which the vendor keeps.
    commands = render.pNewCommandBuffer;
    std::vector<BYTE> big(8192, 0x44);
    render = Next(commands, render.pNewAllocationList, render.pNewPatchLocationList, 2);
    render.pPrivateDriverData = big.data();
    render.PrivateDriverDataSize = UINT(big.size());
    ASSERT_EQ(Vendor().pfnRenderCb(tracker, &render), S_OK);
    // Read without a flush: this render was finished when the call returned, and the queue had
    // been emptied above.
    EXPECT_EQ(g_renderData, std::vector<BYTE>({0x33, 0x33, 0x44, 0x44}));
    // Nothing queued still refers to the set, so the vendor may go on writing into it, and the
    // worker stays on for later renders.
    EXPECT_EQ(render.pNewCommandBuffer, commands);
    EXPECT_EQ(tracker->XlatMtOn, 1u);
}

}  // namespace
