// The allocation callbacks a vendor device reaches the runtime through: which resource handle
// the runtime sees per GPU and resource kind, the kept kernel handles, the private-data marks,
// the per-allocation header, the mirror escape of older kernel drivers, the object's end with its
// last allocation, and the split offer and reclaim calls.
#include "dispatch_fixture.h"

#include "adapter/private_data.h"
#include "base/hash_table.h"
#include "base/heap.h"
#include "core/mgpu_resource.h"
#include "d3d10/callback_hooks.h"
#include "d3d10/mgpu_resource10.h"
#include "ddi/d3dumddi.h"
#include "settings/mgpu_settings.h"
#include "win32/machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace d3d10test {
namespace {

using namespace tdn;

// A marker value, never dereferenced. NewAllocation stores it as the object's runtime handle, so a
// call that carries 0x5000 was given the runtime's resource and a call that carries null was not.
const HANDLE kRuntimeResource = reinterpret_cast<HANDLE>(0x5000);

// What reached the runtime, call by call.
struct RtCall {
    std::string name;
    HANDLE resource = nullptr;
    // Holds the handles as copied during the call. A null list and a list of length zero both end
    // up empty here.
    std::vector<D3DKMT_HANDLE> handles;
    std::vector<HANDLE> resources;
    std::vector<uint8_t> data;  // the first allocation's private data (AllocateCb)
    std::vector<uint8_t> resourceData;
    UINT primary = 0;
    D3DKMT_HANDLE pagingQueue = 0;
    // The pointer itself is kept, not the value behind it, so a test can tell which slot of the
    // vendor's array an element was sent with.
    BOOL* discarded = nullptr;
    UINT priority = 0;
};

// Stands in for the runtime behind the hooks. The callbacks are plain function pointers that
// ignore their device argument, so what they record and the answers they give live in static
// members. These outlast a test, which is why Reset must run before each use.
struct Runtime {
    static inline std::vector<RtCall> Calls;
    static inline std::vector<std::vector<uint8_t>> Escapes;
    static inline std::vector<HRESULT> Results;  // per call, in order; S_OK once used up
    // Reclaim2 takes one value per call from the front. Once the list is empty it leaves the
    // caller's PagingFenceValue as it was.
    static inline std::vector<UINT64> Fences;    // per reclaim element
    // The next handle Allocate gives out. It moves on only when an allocation succeeds, so the
    // first two successes after a Reset get 0x900 and 0x901.
    static inline UINT NextHandle = 0x900;

    // Takes the next scripted result from the front. With {E_OUTOFMEMORY} the first call fails and
    // later ones succeed. Escape does not come here, so it never uses up a result.
    static HRESULT Next() {
        if (Results.empty()) return S_OK;
        const HRESULT hr = Results.front();
        Results.erase(Results.begin());
        return hr;
    }
    static void Reset() {
        Calls.clear();
        Escapes.clear();
        Results.clear();
        Fences.clear();
        NextHandle = 0x900;
    }
    static std::vector<D3DKMT_HANDLE> List(const D3DKMT_HANDLE* list, UINT n) {
        return list ? std::vector<D3DKMT_HANDLE>(list, list + n) : std::vector<D3DKMT_HANDLE>{};
    }
    static std::vector<HANDLE> Resources(const HANDLE* list, UINT n) {
        return list ? std::vector<HANDLE>(list, list + n) : std::vector<HANDLE>{};
    }

    // Reads the first allocation info only, so NumAllocations must be at least 1. The private data
    // is copied while the call runs, because a block the hook built for it need not outlive the
    // call.
    static HRESULT APIENTRY Allocate(HANDLE, D3DDDICB_ALLOCATE* a) {
        RtCall c{"Allocate", a->hResource};
        const D3DDDI_ALLOCATIONINFO& info = a->pAllocationInfo[0];
        const auto* p = static_cast<const uint8_t*>(info.pPrivateDriverData);
        if (p) c.data.assign(p, p + info.PrivateDriverDataSize);
        const auto* r = static_cast<const uint8_t*>(a->pPrivateDriverData);
        if (r) c.resourceData.assign(r, r + a->PrivateDriverDataSize);
        c.primary = info.Flags.Primary;
        // Recorded before the result is drawn, so a refused call still shows up in Calls.
        Calls.push_back(c);
        const HRESULT hr = Next();
        // Outputs are written on success only. After a failure hAllocation keeps whatever the hook
        // passed in.
        if (hr == S_OK) {
            a->pAllocationInfo[0].hAllocation = NextHandle++;
            a->hKMResource = 0x77;
        }
        return hr;
    }
    // Shared by the four callbacks whose arguments have an hResource, a HandleList and a
    // NumAllocations. The handle list is read with the full count, so a hook that swaps the list
    // must change the count with it.
    template <typename Args>
    static HRESULT Release(const char* name, const Args* d) {
        RtCall c{name, d->hResource};
        c.handles = List(d->HandleList, d->NumAllocations);
        Calls.push_back(c);
        return Next();
    }
    static HRESULT APIENTRY Deallocate(HANDLE, const D3DDDICB_DEALLOCATE* d) { return Release("Deallocate", d); }
    static HRESULT APIENTRY Deallocate2(HANDLE, const D3DDDICB_DEALLOCATE2* d) { return Release("Deallocate2", d); }
    static HRESULT APIENTRY SetPriority(HANDLE, D3DDDICB_SETPRIORITY* d) { return Release("SetPriority", d); }
    static HRESULT APIENTRY QueryResidency(HANDLE, const D3DDDICB_QUERYRESIDENCY* d) {
        return Release("QueryResidency", d);
    }
    // Records an offer or reclaim, which names its elements by resource or by handle.
    // NumAllocations is the length of whichever list is given, and a null list is recorded as
    // empty.
    template <typename Args>
    static RtCall Element(const char* name, const Args* d) {
        RtCall c{name};
        c.resources = Resources(d->pResources, d->pResources ? d->NumAllocations : 0);
        c.handles = List(d->HandleList, d->HandleList ? d->NumAllocations : 0);
        return c;
    }
    static HRESULT APIENTRY Offer(HANDLE, const D3DDDICB_OFFERALLOCATIONS* d) {
        RtCall c = Element("Offer", d);
        c.priority = d->Priority;
        Calls.push_back(c);
        return Next();
    }
    static HRESULT APIENTRY Reclaim(HANDLE, D3DDDICB_RECLAIMALLOCATIONS* d) {
        RtCall c = Element("Reclaim", d);
        c.discarded = d->pDiscarded;
        Calls.push_back(c);
        return Next();
    }
    static HRESULT APIENTRY Reclaim2(HANDLE, D3DDDICB_RECLAIMALLOCATIONS2* d) {
        RtCall c = Element("Reclaim2", d);
        c.discarded = d->pDiscarded;
        c.pagingQueue = d->PagingQueue;
        Calls.push_back(c);
        // The fence is written whatever the result will be, so a failing call still reports one.
        if (!Fences.empty()) {
            d->PagingFenceValue = Fences.front();
            Fences.erase(Fences.begin());
        }
        return Next();
    }
    // Kept apart from Calls, so a test can check that an escape was sent while no other callback
    // was reached.
    static HRESULT APIENTRY Escape(HANDLE, const D3DDDICB_ESCAPE* e) {
        const auto* p = static_cast<const uint8_t*>(e->pPrivateDriverData);
        Escapes.emplace_back(p, p + e->PrivateDriverDataSize);
        return S_OK;
    }
};

class AllocHooksTest : public DispatchFixture {
protected:
    // Builds the device first, then copies its runtime callback table, replaces the nine entries
    // recorded here and points the device at the copy. The other entries keep the fixture's
    // callbacks. The kmdInterface value selects the path for extra allocations: 0x2100 gives the
    // header form and 0x1000 the mirror escape.
    void BuildGpus(UINT gpus, UINT kmdInterface = 0x2100) {
        DispatchOptions o;
        o.interfaces.assign(gpus, 0xB0020);
        o.kmdInterface = kmdInterface;
        Build(o);
        Runtime::Reset();
        table_ = *device_->RuntimeCallbacks.KtCallbacks;
        table_.pfnAllocateCb = &Runtime::Allocate;
        table_.pfnDeallocateCb = &Runtime::Deallocate;
        table_.pfnDeallocate2Cb = &Runtime::Deallocate2;
        table_.pfnSetPriorityCb = &Runtime::SetPriority;
        table_.pfnQueryResidencyCb = &Runtime::QueryResidency;
        table_.pfnOfferAllocationsCb = &Runtime::Offer;
        table_.pfnReclaimAllocationsCb = &Runtime::Reclaim;
        table_.pfnReclaimAllocations2Cb = &Runtime::Reclaim2;
        table_.pfnEscapeCb = &Runtime::Escape;
        // The old pointer has to be saved before the swap, as TearDown needs it to put the
        // fixture's table back.
        kept_ = device_->RuntimeCallbacks.KtCallbacks;
        device_->RuntimeCallbacks.KtCallbacks = &table_;
    }
    // The fixture's own table goes back before the base class tears down, so the end of the device
    // does not run through the recording callbacks. kept_ is null when a test never built a device
    // or has already restored the table itself.
    void TearDown() override {
        if (device_ && kept_) device_->RuntimeCallbacks.KtCallbacks = kept_;
        kept_ = nullptr;
        DispatchFixture::TearDown();
    }

    // An allocation object as a resource makes it (zero-filled, on the private heap).
    static MgpuAllocation10* NewAllocation(UINT props, UINT flags2 = 0) {
        // The object comes from the private heap, so a test must end it through Destroy() or by
        // freeing its last allocation, not with delete.
        void* memory = PrivateHeapAlloc(sizeof(MgpuAllocation10));
        std::memset(memory, 0, sizeof(MgpuAllocation10));
        auto* a = new (memory) MgpuAllocation10();
        a->PropertyFlags = props;
        a->ResourceFlags = flags2;
        a->RuntimeHandle = UINT64(UINT_PTR(kRuntimeResource));
        return a;
    }

    // Forms the device handle a vendor driver would pass: the device's address with the GPU index
    // in its low bits. GPU 0 gives the plain address and GPU 1 sets bit 0. This needs an address
    // whose alignment leaves those bits clear.
    HANDLE Vendor(UINT gpu) const { return reinterpret_cast<HANDLE>(reinterpret_cast<UINT_PTR>(device_) | gpu); }

    // Nothing checks that Fn fits the entry, so the pair must be right at each use: 0 allocate, 1
    // deallocate, 2 set priority, 3 query residency, 22 offer, 23 reclaim, 46 the second
    // deallocate and 48 the second reclaim.
    template <typename Fn>
    static Fn Hook(UINT n) {
        return reinterpret_cast<Fn>(AllocationHookFor(n));
    }

    // One vendor allocation of `a` on `gpu` with its own data; the runtime's result.
    HRESULT Allocate(MgpuAllocation10* a, UINT gpu, std::vector<uint8_t>& vendor, std::vector<uint8_t>* resource = nullptr,
                     D3DDDI_ALLOCATIONINFO* out = nullptr) {
        D3DDDI_ALLOCATIONINFO info = {};
        info.pPrivateDriverData = vendor.empty() ? nullptr : vendor.data();
        info.PrivateDriverDataSize = UINT(vendor.size());
        info.VidPnSourceId = 0xFFFFFFFFu;
        D3DDDICB_ALLOCATE args = {};
        if (resource) {
            args.pPrivateDriverData = resource->data();
            args.PrivateDriverDataSize = UINT(resource->size());
        }
        // The vendor passes the layer's object as its resource. The hook has to replace it with
        // the runtime's handle or null before the call goes on.
        args.hResource = a;
        args.NumAllocations = 1;
        args.pAllocationInfo = &info;
        const HRESULT hr = Hook<PFND3DDDI_ALLOCATECB>(0)(Vendor(gpu), &args);
        // The hook may send a larger block of its own in place of this buffer. Pointer and size
        // must be back to the vendor's values on return, on failure as well as success.
        EXPECT_EQ(info.pPrivateDriverData, vendor.empty() ? nullptr : vendor.data()) << "the vendor's buffer is its own";
        EXPECT_EQ(info.PrivateDriverDataSize, vendor.size());
        if (out) *out = info;
        return hr;
    }
    // The default 0xABC is a handle Runtime does not give out in these tests, so seeing it in a
    // recorded call shows that the vendor's list was passed on and not the handle the object
    // keeps.
    HRESULT Deallocate(MgpuAllocation10* a, UINT gpu, bool second = false, D3DKMT_HANDLE own = 0xABC) {
        if (second) {
            D3DDDICB_DEALLOCATE2 d = {a, 1, &own, 0};
            return Hook<PFND3DDDI_DEALLOCATE2CB>(46)(Vendor(gpu), &d);
        }
        D3DDDICB_DEALLOCATE d = {};
        d.hResource = a;
        d.NumAllocations = 1;
        d.HandleList = &own;
        return Hook<PFND3DDDI_DEALLOCATECB>(1)(Vendor(gpu), &d);
    }

    // The device points straight at this member between BuildGpus and the restore, so it must stay
    // in place for that time.
    D3DDDI_DEVICECALLBACKS table_ = {};
    const D3DDDI_DEVICECALLBACKS* kept_ = nullptr;
};

// Gives a recognisable pattern: byte i is seed + i, wrapping at 256. Bytes(3, 254) is 254, 255, 0.
std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i);
    return v;
}

// Copies the bytes, so the offset needs no alignment. There is no range check: offset + 4 must not
// exceed the vector's size.
UINT Get32(const std::vector<uint8_t>& v, size_t offset) {
    UINT x = 0;
    std::memcpy(&x, v.data() + offset, sizeof x);
    return x;
}
UINT64 Get64(const std::vector<uint8_t>& v, size_t offset) {
    UINT64 x = 0;
    std::memcpy(&x, v.data() + offset, sizeof x);
    return x;
}
void Put32(std::vector<uint8_t>& v, size_t offset, UINT x) { std::memcpy(v.data() + offset, &x, sizeof x); }

TEST_F(AllocHooksTest, TheDeviceTableCarriesTheAllocationHooks) {
    BuildGpus(2);
    // The device's table and AllocationHookFor share one numbering, so the same index must give
    // the same function in both.
    for (UINT n : {0u, 1u, 2u, 3u, 22u, 23u, 46u, 48u}) {
        EXPECT_EQ(device_->HookedKtCallbacks[n], AllocationHookFor(n)) << "entry " << n;
        EXPECT_NE(AllocationHookFor(n), nullptr) << "entry " << n;
    }
    // An entry without an allocation hook answers null.
    EXPECT_EQ(AllocationHookFor(4), nullptr);
}

TEST_F(AllocHooksTest, TheRuntimeSeesItsResourceOnlyForTheAllocationsItOwns) {
    struct Case {
        const char* name;
        UINT props;
        UINT flags2;
        UINT sibling;
        UINT gpu;
        bool runtimes;
    };
    // The runtime's handle is expected on GPU 0 alone, and there only for a present or shared
    // resource. A foreign maker, an allocation list or a sibling object takes it away again, while
    // the dynamic property makes no difference.
    const Case cases[] = {
        {"default, GPU 0", 0, 0, 0, 0, false},
        {"default, GPU 1", 0, 0, 0, 1, false},
        {"present, GPU 0", kResPresent, 0, 0, 0, true},
        {"present, GPU 1", kResPresent, 0, 0, 1, false},
        {"present of another maker, GPU 0", kResPresent | kResForeignPresent, 0, 0, 0, false},
        {"present allocation list, GPU 0", kResPresent, kResFlagAllocationList, 0, 0, false},
        {"present sibling, GPU 0", kResPresent, 0, kAllocationSibling, 0, false},
        {"shared, GPU 0", kResShared, 0, 0, 0, true},
        {"shared, GPU 1", kResShared, 0, 0, 1, false},
        {"shared dynamic, GPU 0", kResShared | kResDynamic, 0, 0, 0, true},
        {"shared dynamic, GPU 1", kResShared | kResDynamic, 0, 0, 1, false},
    };
    BuildGpus(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts every case afresh, so exactly one call is expected in each and handles begin at
        // 0x900 again.
        Runtime::Reset();
        MgpuAllocation10* a = NewAllocation(c.props, c.flags2);
        a->Flags = c.sibling;
        std::vector<uint8_t> vendor = Bytes(32, 3);
        D3DDDI_ALLOCATIONINFO info = {};
        ASSERT_EQ(Allocate(a, c.gpu, vendor, nullptr, &info), S_OK);
        ASSERT_EQ(Runtime::Calls.size(), 1u);
        EXPECT_EQ(Runtime::Calls[0].resource, c.runtimes ? kRuntimeResource : nullptr);
        EXPECT_EQ(Runtime::Calls[0].data, Bytes(32, 3)) << "the vendor's data as it is";
        // This per-GPU mark records that the allocation was made under the runtime's resource. The
        // priority, residency, offer and reclaim hooks go by it later.
        EXPECT_EQ(a->RuntimeAllocated[c.gpu], c.runtimes ? 1u : 0u);
        EXPECT_EQ(a->AllocationRefs[c.gpu], info.hAllocation);
        EXPECT_EQ(a->OpenCount, 1u);
        a->Destroy();
    }
}

TEST_F(AllocHooksTest, ARefusedAllocationIsNeitherCountedNorKept) {
    BuildGpus(2);
    MgpuAllocation10* a = NewAllocation(kResPresent);
    std::vector<uint8_t> vendor = Bytes(16, 1);
    // One scripted refusal. It is used up by the allocation, so the deallocation further down gets
    // S_OK.
    Runtime::Results = {E_OUTOFMEMORY};
    EXPECT_EQ(Allocate(a, 0, vendor), E_OUTOFMEMORY);
    EXPECT_EQ(a->OpenCount, 0u);
    EXPECT_EQ(a->RuntimeAllocated[0], 0u);
    EXPECT_EQ(a->AllocationRefs[0], 0u);
    // A deallocation the vendor makes anyway does not take the count below zero.
    a->KeepsGpuPrivateData = 1;
    // The count is already 0 here, and the object must survive the call: it is read on the next
    // line and ended by Destroy().
    EXPECT_EQ(Deallocate(a, 0), S_OK);
    EXPECT_EQ(a->OpenCount, 0u);
    a->Destroy();
}

TEST_F(AllocHooksTest, APresentAllocationIsFreedWithTheResourceItWasMadeWith) {
    BuildGpus(2);
    // The hook records allocations in a device table keyed by handle. If the device has none, the
    // test supplies one with 4-byte keys and has to take it away again at the end.
    const HashTableDesc desc = {0, kHashKindIdentity, 4, 0, 4, 0, &FreeAligned};
    HashTable* created = device_->AllocationHandleTable ? nullptr : HashTableCreate(&desc);
    if (created) device_->AllocationHandleTable = created;
    MgpuAllocation10* a = NewAllocation(kResPresent);
    std::vector<uint8_t> vendor = Bytes(16, 2);
    D3DDDI_ALLOCATIONINFO info = {};
    ASSERT_EQ(Allocate(a, 0, vendor, nullptr, &info), S_OK);
    // The key is the allocation handle the runtime returned, and the lookup takes its address.
    UINT key = info.hAllocation;
    const auto* recorded = static_cast<const UINT64*>(HashTableFind(device_->AllocationHandleTable, &key));
    ASSERT_NE(recorded, nullptr);
    // The resource's identity moves on; the allocation still belongs to the runtime's first one.
    a->RuntimeHandle = 0x6000;
    Runtime::Calls.clear();
    EXPECT_EQ(Deallocate(a, 0), S_OK);  // the last allocation: the object ends
    ASSERT_EQ(Runtime::Calls.size(), 1u);
    // The handle recorded at allocation time wins: 0x5000 is expected although the object now says
    // 0x6000.
    EXPECT_EQ(Runtime::Calls[0].resource, kRuntimeResource);
    EXPECT_EQ(Runtime::Calls[0].handles, std::vector<D3DKMT_HANDLE>{0xABC}) << "the vendor's list";
    // Freeing must drop the record too, or a later allocation that is given the same handle would
    // find a stale resource.
    EXPECT_EQ(HashTableFind(device_->AllocationHandleTable, &key), nullptr);
    // The device must not be left pointing at a destroyed table when it is torn down.
    if (created) {
        HashTableDestroy(created);
        device_->AllocationHandleTable = nullptr;
    }
}

TEST_F(AllocHooksTest, TheObjectLivesUntilBothAllocationsOfAGpuAreFreed) {
    for (bool second : {false, true}) {
        SCOPED_TRACE(second ? "Deallocate2" : "Deallocate");
        // Each pass builds its own device, which has to be gone before the next pass builds
        // another.
        BuildGpus(2);
        MgpuAllocation10* a = NewAllocation(0);
        std::vector<uint8_t> first = Bytes(8, 1), other = Bytes(8, 9);
        D3DDDI_ALLOCATIONINFO i0 = {}, i1 = {};
        ASSERT_EQ(Allocate(a, 1, first, nullptr, &i0), S_OK);
        ASSERT_EQ(Allocate(a, 1, other, nullptr, &i1), S_OK);
        // Both allocations are on GPU 1, which has one slot for a kept handle. The count is what
        // tells the object that two are open.
        EXPECT_EQ(a->OpenCount, 2u);
        Runtime::Calls.clear();
        // The first allocation is freed first: the runtime is told of that one, not of the
        // handle kept for the GPU (the last made).
        EXPECT_EQ(Deallocate(a, 1, second, i0.hAllocation), S_OK);
        // Still alive (read under ASan): one allocation is left.
        EXPECT_EQ(a->OpenCount, 1u);
        ASSERT_EQ(Runtime::Calls.size(), 1u);
        EXPECT_EQ(Runtime::Calls[0].resource, nullptr);
        EXPECT_EQ(Runtime::Calls[0].handles, std::vector<D3DKMT_HANDLE>{i0.hAllocation}) << "the vendor's handle";
        // The count reaches 0 and the object ends inside this call, so it must not be touched
        // afterwards.
        EXPECT_EQ(Deallocate(a, 1, second, i1.hAllocation), S_OK);  // ends it (a leak otherwise)
        ASSERT_EQ(Runtime::Calls.size(), 2u);
        EXPECT_EQ(Runtime::Calls[1].handles, std::vector<D3DKMT_HANDLE>{i1.hAllocation});
        // Does by hand what TearDown would do, since TearDown runs once and this loop has two
        // devices. Clearing kept_ stops TearDown from restoring the table a second time.
        device_->RuntimeCallbacks.KtCallbacks = kept_;
        kept_ = nullptr;
        DestroyDevice();
    }
}

// The block sent is a 64-byte header followed by the vendor's data, so 40 bytes become 104. The
// header holds a data size per GPU from +0 on, the GPU index at +16, a seal at +20 and the
// presence bit at +60.
TEST_F(AllocHooksTest, ThePerAllocationFormPutsAHeaderInFrontOfTheVendorsData) {
    BuildGpus(2, 0x2100);
    MgpuAllocation10* a = NewAllocation(0, kResFlagExtraAllocations);
    std::vector<uint8_t> vendor = Bytes(40, 5);
    // The last 64 bytes of the resource's data are the trailer. With 96 bytes it starts at 32,
    // which puts its flag word at 40.
    std::vector<uint8_t> resource(96, 0);
    ASSERT_EQ(Allocate(a, 1, vendor, &resource), S_OK);
    EXPECT_EQ(vendor, Bytes(40, 5));
    ASSERT_EQ(Runtime::Calls.size(), 1u);
    const RtCall& c = Runtime::Calls[0];
    // For extra allocations the runtime's resource is named on GPU 1 as well, unlike the default
    // and shared resources on that GPU.
    EXPECT_EQ(c.resource, kRuntimeResource);
    ASSERT_EQ(c.data.size(), 40u + 64u);
    EXPECT_EQ(Get32(c.data, 60) & 1u, 1u) << "header present";
    EXPECT_EQ(Get32(c.data, 16), 1u) << "GPU index";
    EXPECT_EQ(Get32(c.data, 4 * 1), 40u) << "GPU 1's data size";
    EXPECT_EQ(Get32(c.data, 0), 0u);
    EXPECT_EQ(std::vector<uint8_t>(c.data.begin() + 64, c.data.end()), Bytes(40, 5));
    EXPECT_NE(Get32(c.data, 20), 0u) << "sealed";
    // The resource-level trailer says every allocation carries a header.
    EXPECT_EQ(Get32(c.resourceData, 96 - 64 + 8) & 0x80u, 0x80u);
    EXPECT_EQ(a->RuntimeAllocated[1], 1u);
    a->Destroy();
}

TEST_F(AllocHooksTest, APerAllocationBlockThatCannotBeMadeFailsBeforeTheRuntime) {
    BuildGpus(2, 0x2100);
    MgpuAllocation10* a = NewAllocation(0, kResFlagExtraAllocations);
    a->KeepsGpuPrivateData = 0;
    std::vector<uint8_t> vendor = Bytes(24, 5);
    // Makes the heap refuse the one size the hook needs for its block, 24 + 64 = 88 bytes, so
    // other allocations still succeed.
    tdnwin32::FailHeapAllocOfSize(24 + 64, 0, 1);
    EXPECT_EQ(Allocate(a, 1, vendor), E_FAIL);
    // Disarmed before the checks, so the failure cannot reach anything that runs later.
    tdnwin32::FailHeapAllocOfSize(24 + 64, 0, 0);
    EXPECT_TRUE(Runtime::Calls.empty());
    EXPECT_EQ(vendor, Bytes(24, 5));
    EXPECT_EQ(a->OpenCount, 0u) << "nothing for the vendor to free";
    a->Destroy();
}

TEST_F(AllocHooksTest, AnOlderKernelDriverIsToldOfTheAllocationAndTheRuntimeIsNotCalled) {
    BuildGpus(2, 0x1000);
    MgpuAllocation10* a = NewAllocation(0, kResFlagExtraAllocations);
    // With no runtime call to fill in the results, the hook has to answer from the object: the
    // kept handle of the calling GPU and the kernel resource handle.
    a->AllocationRefs[1] = 0x321;
    a->KmResourceHandle = 0x55;
    std::vector<uint8_t> vendor(256, 0);
    // The word at +176 gives the start of the sub-block, here 200. The values the record takes lie
    // at 8, 16 and 32 bytes into it, which makes 208, 216 and 232.
    Put32(vendor, 176, 200);  // the sub-block at +200
    const UINT64 w8 = 0x1122334455667788ull, w16 = 0x99AABBCCDDEEFF00ull;
    std::memcpy(vendor.data() + 208, &w8, 8);
    std::memcpy(vendor.data() + 216, &w16, 8);
    Put32(vendor, 232, 0xFEED);
    D3DDDI_ALLOCATIONINFO info = {};
    D3DDDICB_ALLOCATE args = {};
    info.pPrivateDriverData = vendor.data();
    info.PrivateDriverDataSize = UINT(vendor.size());
    args.hResource = a;
    args.NumAllocations = 1;
    args.pAllocationInfo = &info;
    // Called directly rather than through the Allocate helper, because the helper does not hand
    // back hKMResource.
    EXPECT_EQ(Hook<PFND3DDDI_ALLOCATECB>(0)(Vendor(1), &args), S_OK);
    EXPECT_TRUE(Runtime::Calls.empty());
    EXPECT_EQ(info.hAllocation, 0x321u);
    EXPECT_EQ(args.hKMResource, 0x55u);
    ASSERT_EQ(Runtime::Escapes.size(), 1u);
    const std::vector<uint8_t>& e = Runtime::Escapes[0];
    ASSERT_EQ(e.size(), 348u);
    EXPECT_EQ(Get32(e, 84), 0x1001F03u);
    EXPECT_EQ(Get32(e, 12), 1u);
    // The record carries the GPU index at +12 and the allocation handle at +216. The sub-block's
    // values follow at +220, +228 and +244.
    EXPECT_EQ(Get32(e, 216), 0x321u);
    EXPECT_EQ(Get64(e, 220), w8);
    EXPECT_EQ(Get64(e, 228), w16);
    EXPECT_EQ(Get32(e, 244), 0xFEEDu);
    EXPECT_EQ(a->OpenCount, 1u) << "the vendor frees it";
    a->Destroy();
}

TEST_F(AllocHooksTest, TheVendorsFieldsAreTouchedOnlyWhereItsDataHoldsThem) {
    struct Case {
        const char* name;
        size_t size;
        UINT sizeWord;     // the vendor's own size at +0
        UINT checksum;     // the word at +140 before
        bool marked;
        bool resealed;
    };
    // The shortest data that takes the mark is 104 bytes, although the marked byte is at 102. The
    // checksum word at +140 is renewed only if it was not 0, as 0 means none is kept.
    const Case cases[] = {
        {"shorter than the mark", 103, 103, 0, false, false},
        {"mark only", 104, 104, 0, true, false},
        {"no checksum kept", 160, 160, 0, true, false},
        {"checksum over its size", 160, 160, 7, true, true},
        {"size word beyond the data", 160, 0xFFFFFFF0u, 7, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> data = Bytes(c.size, 11);
        if (c.size >= 4) Put32(data, 0, c.sizeWord);
        if (c.size >= 144) Put32(data, 140, c.checksum);
        // Copied after the size and checksum words are set, so that any difference comes from the
        // marking call.
        const std::vector<uint8_t> before = data;
        MarkVendorAllocationData(data.data(), UINT(data.size()));
        if (!c.marked) {
            EXPECT_EQ(data, before);
            continue;
        }
        EXPECT_EQ(data[102] & 0x40, 0x40);
        if (!c.resealed) {
            // Only the mark changed.
            std::vector<uint8_t> expected = before;
            expected[102] = uint8_t(expected[102] | 0x40);
            EXPECT_EQ(data, expected);
            continue;
        }
        // The sum of (i xor word i) over the words the data holds, with the checksum word 0.
        std::vector<uint8_t> zeroed = data;
        Put32(zeroed, 140, 0);
        UINT sum = 0;
        // The loop is bounded by the real data and not by the size word: 160 bytes give 40 words
        // even where the size word says 0xFFFFFFF0. The checksum itself is word 35 and, counted as
        // 0, adds 35 to the sum.
        for (UINT i = 0; i < c.size / 4; ++i) sum += i ^ Get32(zeroed, 4 * i);
        EXPECT_EQ(Get32(data, 140), sum);
    }
}

TEST_F(AllocHooksTest, AMirrorRecordTakesTheSubBlockOnlyWhenItLiesInTheData) {
    struct Case {
        const char* name;
        size_t size;
        UINT offset;
        bool taken;
    };
    // The offset word ends at 180, so 179 bytes cannot hold it. The sub-block needs 36 bytes: from
    // 200 it ends at 236, which fits in 240 but not in 235. An offset of 0xFFFFFFF0 plus 36 wraps
    // to 20 in 32 bits and would pass a plain sum check.
    const Case cases[] = {
        {"too short for the offset", 179, 0, false},
        {"sub-block inside", 240, 200, true},
        {"sub-block one byte over", 235, 200, false},
        {"offset wraps", 240, 0xFFFFFFF0u, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> data(c.size, 0xA5);
        if (c.size >= 180) Put32(data, 176, c.offset);
        // Filled with 0xEE beforehand, so a zero in the record shows that the builder wrote it and
        // did not just skip the field.
        std::vector<uint8_t> record(kAllocationMirrorBytes, 0xEE);
        BuildAllocationMirrorRecord(record.data(), 2, 0x44, data.data(), UINT(data.size()));
        EXPECT_EQ(Get32(record, 12), 2u);
        EXPECT_EQ(Get32(record, 216), 0x44u);
        EXPECT_EQ(Get64(record, 220), c.taken ? 0xA5A5A5A5A5A5A5A5ull : 0ull);
        EXPECT_EQ(Get32(record, 244), c.taken ? 0xA5A5A5A5u : 0u);
    }
}

TEST_F(AllocHooksTest, GpuZerosSharedPrimaryCarriesItsModeInTheTrailer) {
    BuildGpus(2);
    DXGI_DDI_PRIMARY_DESC desc = {};
    desc.Flags = 0x2;
    desc.ModeDesc.Rotation = DXGI_DDI_MODE_ROTATION(3);
    desc.ModeDesc.Scaling = DXGI_DDI_MODE_SCALING(2);
    desc.ModeDesc.ScanlineOrdering = DXGI_DDI_MODE_SCANLINE_ORDER(1);
    for (UINT gpu = 0; gpu < 2; ++gpu) {
        SCOPED_TRACE(gpu);
        MgpuAllocation10* a = NewAllocation(kResShared | kResPrimary);
        a->PrimaryDesc = &desc;
        std::vector<uint8_t> vendor = Bytes(8, 1);
        std::vector<uint8_t> resource(80, 0);
        // The trailer starts at 80 - 64 = 16, so this presets its mode word at +52.
        Put32(resource, 16 + 52, 0xA000);  // a bit of the mode word the layer keeps
        ASSERT_EQ(Allocate(a, gpu, vendor, &resource), S_OK);
        const size_t t = resource.size() - 64;
        if (gpu == 0) {
            EXPECT_EQ(Get32(resource, t + 8) & 0x40u, 0x40u);
            EXPECT_EQ(Get32(resource, t + 48), 0x2u);
            // Rotation 3 sits in the lowest four bits, scaling 2 in the next four and the scanline
            // order 1 above them, giving 0x123. The preset 0xA000 is kept, so the word reads
            // 0xA123.
            EXPECT_EQ(Get32(resource, t + 52), 0xA123u);
            EXPECT_NE(Get32(resource, t + 12), 0u) << "sealed";
        } else {
            EXPECT_EQ(Get32(resource, t + 8), 0u) << "only GPU 0 writes it";
        }
        a->Destroy();
    }
}

TEST_F(AllocHooksTest, AForeignGpuZeroGetsTheLayerBlockAndTheVendorKeepsItsBuffer) {
    BuildGpus(2);
    // The flag is set on the simulated adapter and not on the allocation, so the test clears it
    // again before it ends.
    sim_->Adapter->Config.Flags |= kMgpuConfigGpu0Foreign;
    MgpuAllocation10* a = NewAllocation(kResBit30);
    auto* kept = static_cast<uint8_t*>(PrivateHeapAlloc(6));
    std::memcpy(kept, "\x01\x02\x03\x04\x05\x06", 6);
    a->SavedAllocationInfo.pPrivateDriverData = kept;
    a->SavedAllocationInfo.PrivateDriverDataSize = 6;
    std::vector<uint8_t> vendor = Bytes(20, 7);
    std::vector<uint8_t> resource(64, 0);
    ASSERT_EQ(Allocate(a, 0, vendor, &resource), S_OK);
    ASSERT_EQ(Runtime::Calls.size(), 1u);
    const RtCall& c = Runtime::Calls[0];
    EXPECT_EQ(c.resource, kRuntimeResource);
    // The block is the 64-byte header, the vendor's 20 bytes and then the 6 saved bytes, 90 in
    // all. The first two header words give the two lengths, which is how the parts can be told
    // apart.
    ASSERT_EQ(c.data.size(), 64u + 20u + 6u);
    EXPECT_EQ(Get32(c.data, 0), 20u);
    EXPECT_EQ(Get32(c.data, 4), 6u);
    EXPECT_EQ(std::vector<uint8_t>(c.data.begin() + 64, c.data.begin() + 84), Bytes(20, 7));
    EXPECT_EQ(std::vector<uint8_t>(c.data.begin() + 84, c.data.end()), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(Get32(c.resourceData, 8) & 0x18u, 0x18u);
    EXPECT_EQ(vendor, Bytes(20, 7));
    // The object must not hold on to the vendor's data once the call has returned.
    EXPECT_EQ(a->VendorAllocationData, nullptr);
    EXPECT_EQ(a->RuntimeAllocated[0], 1u);
    sim_->Adapter->Config.Flags &= ~kMgpuConfigGpu0Foreign;
    a->Destroy();
}

TEST_F(AllocHooksTest, APrimaryOfAnOutputTheGpuDoesNotDriveIsNoPrimaryThere) {
    struct Case {
        UINT word;
        UINT gpu;
        bool primary;
    };
    // With the word at 1, GPU 0 keeps the primary flag and GPU 1 loses it. With the word at 0, GPU
    // 1 keeps it.
    const Case cases[] = {{1, 0, true}, {1, 1, false}, {0, 1, true}};
    BuildGpus(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "word " << c.word << " GPU " << c.gpu);
        sim_->Adapter->Settings->SetWord(MgpuSettings::MigrationCapable, c.word, SettingSource::Registry);
        Runtime::Calls.clear();
        // Runs once with an object and once with a null resource, because the flag has to be
        // treated the same way when the vendor names no resource.
        for (MgpuAllocation10* a : {NewAllocation(0), static_cast<MgpuAllocation10*>(nullptr)}) {
            D3DDDI_ALLOCATIONINFO info = {};
            info.VidPnSourceId = 0xFFFFFFFFu;
            info.Flags.Primary = 1;
            D3DDDICB_ALLOCATE args = {};
            args.hResource = a;
            args.NumAllocations = 1;
            args.pAllocationInfo = &info;
            EXPECT_EQ(Hook<PFND3DDDI_ALLOCATECB>(0)(Vendor(c.gpu), &args), S_OK);
            if (a) a->Destroy();
        }
        ASSERT_EQ(Runtime::Calls.size(), 2u);
        for (const RtCall& call : Runtime::Calls) EXPECT_EQ(call.primary != 0, c.primary);
    }
}

TEST_F(AllocHooksTest, ResidencyAndPriorityNameTheRuntimesResourceOrTheKeptHandle) {
    BuildGpus(2);
    MgpuAllocation10* a = NewAllocation(kResShared);
    // The state is set by hand instead of by allocating: on GPU 0 the allocation belongs to the
    // runtime's resource, on GPU 1 there is just a kept handle.
    a->RuntimeAllocated[0] = 1;
    a->AllocationRefs[1] = 0x812;
    const D3DKMT_HANDLE list[2] = {0x1, 0x2};
    const UINT priorities[2] = {5, 5};
    for (UINT gpu = 0; gpu < 2; ++gpu) {
        SCOPED_TRACE(gpu);
        Runtime::Calls.clear();
        D3DDDICB_SETPRIORITY p = {a, 2, list, priorities};
        EXPECT_EQ(Hook<PFND3DDDI_SETPRIORITYCB>(2)(Vendor(gpu), &p), S_OK);
        UINT status[2] = {};
        D3DDDICB_QUERYRESIDENCY q = {a, 2, list, status};
        EXPECT_EQ(Hook<PFND3DDDI_QUERYRESIDENCYCB>(3)(Vendor(gpu), &q), S_OK);
        ASSERT_EQ(Runtime::Calls.size(), 2u);
        for (const RtCall& c : Runtime::Calls) {
            // On GPU 0 the resource is named and the vendor's two handles pass unchanged. On GPU 1
            // no resource is named and the list of two shrinks to the single kept handle, so the
            // count must become 1 as well.
            if (gpu == 0) {
                EXPECT_EQ(c.resource, kRuntimeResource) << c.name;
                EXPECT_EQ(c.handles, (std::vector<D3DKMT_HANDLE>{0x1, 0x2})) << c.name;
            } else {
                EXPECT_EQ(c.resource, nullptr) << c.name;
                EXPECT_EQ(c.handles, std::vector<D3DKMT_HANDLE>{0x812}) << c.name;
            }
        }
    }
    a->Destroy();
}

TEST_F(AllocHooksTest, SplitCallsSendEveryElementAndReturnTheFirstFailure) {
    enum Kind { kOffer, kReclaim, kReclaim2 };
    struct Case {
        const char* name;
        Kind kind;
    };
    const Case cases[] = {{"offer", kOffer}, {"reclaim", kReclaim}, {"reclaim 2", kReclaim2}};
    BuildGpus(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MgpuAllocation10* runtimes = NewAllocation(kResShared);
        runtimes->RuntimeAllocated[1] = 1;
        MgpuAllocation10* own = NewAllocation(0);
        own->AllocationRefs[1] = 0x913;
        // One element of each sort: one sent as the runtime's resource, one sent as its kept
        // handle, and one with no object at all.
        const HANDLE resources[3] = {runtimes, own, nullptr};
        BOOL discarded[3] = {};
        // Must come before the results and fences are set, because it clears both lists.
        Runtime::Reset();
        // The second and third elements fail with different codes. The expected E_INVALIDARG shows
        // that a later failure does not replace the first and that the loop does not stop at it.
        Runtime::Results = {S_OK, E_INVALIDARG, E_OUTOFMEMORY};
        // The largest value belongs to the second element, which fails, so a failing element's
        // fence counts too. It is also not the last one, so keeping the latest fence would give 7
        // and not 9.
        Runtime::Fences = {5, 9, 7};
        HRESULT hr = S_OK;
        UINT64 fence = 0xFFFF;
        if (c.kind == kOffer) {
            // Here the count comes before the priority, so 3 is the number of elements and 4 the
            // priority.
            D3DDDICB_OFFERALLOCATIONS o = {resources, nullptr, 3, 4};
            hr = Hook<PFND3DDDI_OFFERALLOCATIONSCB>(22)(Vendor(1), &o);
        } else if (c.kind == kReclaim) {
            // In this structure the count is the last field, after the array of discard results.
            D3DDDICB_RECLAIMALLOCATIONS r = {resources, nullptr, discarded, 3};
            hr = Hook<PFND3DDDI_RECLAIMALLOCATIONSCB>(23)(Vendor(1), &r);
        } else {
            D3DDDICB_RECLAIMALLOCATIONS2 r = {};
            r.PagingQueue = 0x42;
            r.NumAllocations = 3;
            r.pResources = resources;
            r.pDiscarded = discarded;
            hr = Hook<PFND3DDDI_RECLAIMALLOCATIONS2CB>(48)(Vendor(1), &r);
            fence = r.PagingFenceValue;
        }
        EXPECT_EQ(hr, E_INVALIDARG);
        ASSERT_EQ(Runtime::Calls.size(), 3u) << "every element is sent";
        EXPECT_EQ(Runtime::Calls[0].resources, std::vector<HANDLE>{kRuntimeResource});
        EXPECT_TRUE(Runtime::Calls[0].handles.empty());
        EXPECT_TRUE(Runtime::Calls[1].resources.empty());
        EXPECT_EQ(Runtime::Calls[1].handles, std::vector<D3DKMT_HANDLE>{0x913});
        EXPECT_TRUE(Runtime::Calls[2].resources.empty() && Runtime::Calls[2].handles.empty()) << "no resource, count 0";
        for (UINT i = 0; i < 3; ++i) {
            if (c.kind == kOffer) {
                EXPECT_EQ(Runtime::Calls[i].priority, 4u);
            } else {
                // Each single-element call must point at its own slot of the vendor's array, or
                // all three results would land in the first.
                EXPECT_EQ(Runtime::Calls[i].discarded, &discarded[i]);
            }
            if (c.kind == kReclaim2) {
                // The vendor gave queue 0x42, but split calls go out with queue 0. A call that is
                // passed on whole keeps its queue.
                EXPECT_EQ(Runtime::Calls[i].pagingQueue, 0u);
            }
        }
        if (c.kind == kReclaim2) {
            EXPECT_EQ(fence, 9u) << "the largest of the elements' fences";
        }
        runtimes->Destroy();
        own->Destroy();
    }
}

TEST_F(AllocHooksTest, EmptySplitListsAreAnsweredWithoutTheRuntime) {
    BuildGpus(2);
    // The list pointer must not be null, since a null resource list takes the other path and is
    // passed on whole. The count of 0 is what makes it empty.
    const HANDLE none[1] = {nullptr};
    D3DDDICB_OFFERALLOCATIONS o = {none, nullptr, 0, 1};
    EXPECT_EQ(Hook<PFND3DDDI_OFFERALLOCATIONSCB>(22)(Vendor(0), &o), S_OK);
    D3DDDICB_RECLAIMALLOCATIONS r = {none, nullptr, nullptr, 0};
    EXPECT_EQ(Hook<PFND3DDDI_RECLAIMALLOCATIONSCB>(23)(Vendor(0), &r), S_OK);
    D3DDDICB_RECLAIMALLOCATIONS2 r2 = {};
    r2.pResources = none;
    // Preset to 77 to show that the hook itself writes 0 when it refuses. Unlike the offer and the
    // first reclaim, this form answers an empty list with E_FAIL.
    r2.PagingFenceValue = 77;
    EXPECT_EQ(Hook<PFND3DDDI_RECLAIMALLOCATIONS2CB>(48)(Vendor(0), &r2), E_FAIL);
    EXPECT_EQ(r2.PagingFenceValue, 0u);
    EXPECT_TRUE(Runtime::Calls.empty());
    // Without a resource list the call goes whole.
    const D3DKMT_HANDLE list[2] = {3, 4};
    D3DDDICB_RECLAIMALLOCATIONS2 whole = {};
    whole.PagingQueue = 9;
    whole.NumAllocations = 2;
    whole.HandleList = list;
    EXPECT_EQ(Hook<PFND3DDDI_RECLAIMALLOCATIONS2CB>(48)(Vendor(0), &whole), S_OK);
    ASSERT_EQ(Runtime::Calls.size(), 1u);
    // Passed on in one call with both handles and the vendor's paging queue unchanged.
    EXPECT_EQ(Runtime::Calls[0].pagingQueue, 9u);
    EXPECT_EQ(Runtime::Calls[0].handles, (std::vector<D3DKMT_HANDLE>{3, 4}));
}

}  // namespace
}  // namespace d3d10test
