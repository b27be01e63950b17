// The policy's cross-GPU synchronisation of present surfaces, over the cross-GPU service table:
// the waits and signals as each simulated GPU driver saw them, the tables' objects made, kept,
// unmapped and released, the overlay present's GPUs, and the application's semaphores at the
// simulated runtime.
#include "handler_fixture.h"

#include "core/mgpu_display_gpus.h"
#include "core/mgpu_sync_object.h"
#include "core/overlay_present_records.h"
#include "policy/sync_objects.h"
#include "simgpu/qop.h"
#include "simgpu/simgpu.h"
#include "simkmd/simkmd.h"
#include "simrt/runtime.h"

#include "win32/failpoints.h"
#include "win32/machine.h"

#include <functional>
#include <string>
#include <vector>

namespace {

using coretest::HandlerFixture;
using coretest::TestResource;
using tdn::AllocationRef;
using tdn::MgpuSyncObject;

// The base policy with the answers a kind gives: whether presents pair their objects and
// whether a shared engine copies.
class SyncPolicy final : public tdn::BasePolicy {
public:
    explicit SyncPolicy(tdn::MgpuDevice* device) : BasePolicy(device) {}
    BOOL UsesSyncPairs() override { return Pairs; }
    BOOL UsesSharedEngine() override { return SharedEngine; }
    BOOL Pairs = FALSE;
    BOOL SharedEngine = FALSE;
};

// The GPU drivers' waits and signals in order: "S0" a signal on GPU 0's main context, "W1c" a
// wait on GPU 1's copy-engine context.
std::string DriverOrder() {
    std::string out;
    for (const simgpu::Call& c : simgpu::Log()) {
        const bool wait = c.function == "QopSyncWait";
        if (!wait && c.function != "QopSyncSignal") continue;
        if (!out.empty()) out += " ";
        out += (wait ? "W" : "S") + std::to_string(c.gpu) + (c.Arg("flags") ? "c" : "");
    }
    return out;
}

class SyncObjectsTest : public HandlerFixture {
protected:
    void TearDown() override {
        if (device_ && outputs_) {
            tdn::HashTableDestroy(device_->OutputGpuMasks);
            device_->OutputGpuMasks = savedOutputs_;
        }
        HandlerFixture::TearDown();
    }

    // A device of `gpus` GPUs on the service table without workers, with the suite's policy;
    // `sync2`: the runtime offers the second generation of its synchronisation callbacks.
    void MakeOnTable(UINT gpus, bool sync2 = true) {
        coretest::DeviceOptions o;
        o.gpus = gpus;
        o.workers = 0;
        o.sync2 = sync2;
        MakeDevice(o, {});
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_NE(device_->Policy, nullptr);
        tdn::MgpuPolicy::Destroy(device_->Policy);
        sync_ = new SyncPolicy(device_);
        sync_->Init();
        device_->Policy = sync_;
        simgpu::ClearLog();
    }

    // A present primary (or another surface of the given flags) of `subresources` subresources.
    TestResource* Surface(UINT property = tdn::kResPrimary | tdn::kResPresent) {
        return Texture(0x3, 16, 8, property | tdn::kResRenderTarget);
    }

    static AllocationRef Ref(TestResource* r, UINT gpu, UINT subresource = 0) {
        AllocationRef ref = {};
        r->GetAllocationRef(gpu, subresource, &ref);
        return ref;
    }

    // The pair of a reference in PresentSyncTable, or null.
    tdn::PresentSyncHolder* Pair(const AllocationRef& ref) {
        if (!sync_->PresentSyncTable) return nullptr;
        return static_cast<tdn::PresentSyncHolder*>(tdn::HashTableFind(sync_->PresentSyncTable, &ref));
    }

    // Video-present source `source` shown by the GPUs of mask.
    void ShowSourceOn(UINT source, UINT mask) {
        if (!outputs_) {
            const tdn::HashTableDesc table = {0, tdn::kHashKindIdentity, 4, 0, 4, 0,
                                              [](void* v) { tdn::PrivateHeapFree(v); }};
            savedOutputs_ = device_->OutputGpuMasks;
            device_->OutputGpuMasks = tdn::HashTableCreate(&table);
            ASSERT_NE(device_->OutputGpuMasks, nullptr);
            outputs_ = true;
        }
        tdn::HashTableRemove(device_->OutputGpuMasks, &source, 0);
        auto* record = static_cast<tdn::DisplayGpuRecord*>(tdn::PrivateHeapAlloc(sizeof(tdn::DisplayGpuRecord)));
        ASSERT_NE(record, nullptr);
        *record = {mask, nullptr, 0, 0, 0};
        ASSERT_EQ(tdn::HashTableInsert(device_->OutputGpuMasks, record, &source), 0u);
    }

    SyncPolicy* sync_ = nullptr;
    bool outputs_ = false;
    tdn::HashTable* savedOutputs_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Present surfaces written on one GPU

// Each write signals the written surface's object on the copy engine, then waits for the
// surface written before it there; a surface still signalled is consumed first; a second
// resource written as the same object does not wait on itself.
TEST_F(SyncObjectsTest, SurfaceWritesWaitForTheSurfaceWrittenBeforeThemOnTheirGpu) {
    MakeOnTable(2);
    TestResource* a = Surface();
    TestResource* b = Surface();
    struct Step {
        UINT gpu;
        UINT write;
        TestResource* surface;
        TestResource* second;
        BOOL sharedEngine;
        const char* order;
        UINT same;
    };
    const Step steps[] = {
        {0, 1, a, nullptr, FALSE, "S0c", 0},
        {0, 1, b, nullptr, FALSE, "S0c W0", 0},           // a waited on
        {0, 1, a, nullptr, FALSE, "S0c W0", 0},           // a was consumed: no wait first
        {0, 1, b, a, FALSE, "W0c S0c", 1},                // the second resource is a, still signalled
        {0, 1, b, a, TRUE, "S0c W0", 0},                  // a shared engine writes the surface itself
        {1, 1, b, nullptr, FALSE, "S1c", 0},              // GPU 1 has written nothing before
        {1, 0, a, nullptr, FALSE, "W1", 0},               // no write: the last one is waited on
        {1, 0, a, nullptr, FALSE, "", 0},                 // nothing is left to wait for
    };
    int i = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(i++);
        sync_->SetCurrentGpu(s.gpu);
        sync_->SharedEngine = s.sharedEngine;
        simgpu::ClearLog();
        sync_->SyncSurfaceAccess(s.write, s.surface, 0, s.second, 0);
        EXPECT_EQ(DriverOrder(), s.order);
        EXPECT_EQ(sync_->SameSurfaceSync, s.same);
        const AllocationRef written =
            s.write ? Ref(s.second && !s.sharedEngine ? s.second : s.surface, s.gpu) : AllocationRef{};
        EXPECT_EQ(sync_->LastRef[s.gpu].Value, written.Value);
        EXPECT_EQ(sync_->LastRef[s.gpu].Bits, written.Bits);
    }
}

// ---------------------------------------------------------------------------------------------
// Present pairs

// A signal on a full object lands on a fresh one; a wait for a key never signalled makes its
// pair and waits for nothing; a signal is waited for once.
TEST_F(SyncObjectsTest, PresentSignalsNeverLandOnAFullObjectAndWaitsOnlyFollowASignal) {
    MakeOnTable(2);
    TestResource* s = Surface();
    ASSERT_EQ(sync_->CreatePresentSyncTable(), 0u);
    const AllocationRef key = Ref(s, 0);
    EXPECT_EQ(sync_->WaitPresentSync(&key, 1, 0), 0u);
    ASSERT_NE(Pair(key), nullptr);
    EXPECT_EQ(Pair(key)->Second, nullptr);
    EXPECT_EQ(DriverOrder(), "");

    sync_->SignalPresentSync(&key, 0, 0);
    MgpuSyncObject* first = Pair(key)->First;
    const unsigned live = simgpu::LiveQopSyncObjects();
    sync_->SignalPresentSync(&key, 0, 1);
    EXPECT_NE(Pair(key)->First, first);
    EXPECT_EQ(Pair(key)->First->Count, 1u);
    EXPECT_EQ(simgpu::LiveQopSyncObjects(), live);  // the full one went
    EXPECT_EQ(DriverOrder(), "S0 S0c");

    for (const char* order : {"W1", ""}) {
        simgpu::ClearLog();
        EXPECT_EQ(sync_->WaitPresentSync(&key, 1, 0), 0u);
        EXPECT_EQ(DriverOrder(), order);
    }
}

// A pair's second object orders the signal GPU's context before the wait GPU's; equal ends
// and a kind without pairs do nothing.
TEST_F(SyncObjectsTest, PresentPairsOrderTheSignalContextBeforeTheWaitContext) {
    MakeOnTable(2);
    ASSERT_EQ(sync_->CreatePresentSyncTable(), 0u);
    struct Case {
        BOOL pairs;
        UINT waitGpu, waitFlags, signalGpu, signalFlags;
        const char* order;
        bool pairMade;
    };
    const Case cases[] = {
        {TRUE, 1, 0, 0, 0, "S0 W1", true},
        {TRUE, 0, 1, 0, 0, "S0 W0c", true},
        {TRUE, 0, 1, 1, 1, "S1c W0c", true},
        {TRUE, 1, 1, 1, 1, "", false},
        {FALSE, 1, 0, 0, 0, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.waitGpu << c.waitFlags << c.signalGpu << c.signalFlags << c.pairs);
        sync_->Pairs = c.pairs;
        const AllocationRef key = Ref(Surface(), 0);
        simgpu::ClearLog();
        sync_->SyncPresentPair(c.waitGpu, c.waitFlags, c.signalGpu, c.signalFlags, &key);
        EXPECT_EQ(DriverOrder(), c.order);
        ASSERT_EQ(Pair(key) != nullptr, c.pairMade);
        if (Pair(key)) {
            EXPECT_EQ(Pair(key)->Second != nullptr, c.pairs != FALSE);
        }
        // Once more: the second object was consumed, so the order repeats.
        simgpu::ClearLog();
        sync_->SyncPresentPair(c.waitGpu, c.waitFlags, c.signalGpu, c.signalFlags, &key);
        EXPECT_EQ(DriverOrder(), c.order);
    }
}

// The device's shared present objects exist only for a display that crosses adapters.
TEST_F(SyncObjectsTest, SharedPresentObjectsServeOnlyACrossAdapterDisplay) {
    MakeOnTable(2);
    sync_->SyncPresentOnGpu(2, 1, 1, 0);
    sync_->SyncPresentOnGpu(2, 0, 0, 0);
    EXPECT_EQ(device_->SharedStagingSyncObjects[2], nullptr);
    EXPECT_EQ(DriverOrder(), "");

    sync_->PresentFlags |= tdn::kPresentFlagCrossAdapterDisplay;
    sync_->SyncPresentOnGpu(2, 1, 1, 1);
    MgpuSyncObject* shared = device_->SharedStagingSyncObjects[2];
    ASSERT_NE(shared, nullptr);
    sync_->SyncPresentOnGpu(2, 0, 7, 0);
    sync_->SyncPresentOnGpu(4, 0, 1, 0);  // no such purpose
    EXPECT_EQ(device_->SharedStagingSyncObjects[2], shared);
    for (UINT p : {0u, 1u, 3u}) EXPECT_EQ(device_->SharedStagingSyncObjects[p], nullptr) << p;
    EXPECT_EQ(DriverOrder(), "S1c W0");
}

// ---------------------------------------------------------------------------------------------
// Writes of present primaries

// Before a GPU writes a present primary it waits for the present that showed it: through the
// present pair of a display crossing adapters, or the keyed object of a surface another GPU
// shows.
TEST_F(SyncObjectsTest, APresentPrimaryWaitsBeforeItIsWrittenOnlyWhereAPresentShowedIt) {
    MakeOnTable(2);
    const UINT primary = tdn::kResPrimary | tdn::kResPresent;
    const UINT cross = tdn::kPresentFlagCrossAdapterDisplay;
    const UINT native = tdn::kPresentFlagCrossAdapterNative;
    const UINT keyed = tdn::kPresentFlagKeyedPresentSync;
    struct Case {
        const char* name;
        UINT property;
        UINT presentFlags;
        bool foreign;  // GPU 0 is another maker's
        UINT gpu;
        bool table;        // PresentSyncTable exists
        bool signalKeyed;  // the keyed object is signalled, else the present pair
        UINT displayMask;  // of the surface's output (0: none)
        UINT subresource;
        const char* order;
    };
    const Case cases[] = {
        {"native cross-adapter", primary, cross | native, false, 1, true, false, 0, 0, "W1"},
        {"every subresource", primary, cross | native, false, 1, true, false, 0, 0xFFFFFFFFu, "W1"},
        {"cross-adapter alone", primary, cross, false, 1, true, false, 0, 0, ""},
        {"foreign GPU 0, GPU 1", primary, cross, true, 1, true, false, 0, 0, "W1"},
        {"foreign GPU 0, GPU 0", primary, cross, true, 0, true, false, 0, 0, ""},
        {"not a present surface", tdn::kResPrimary, cross | native, false, 1, true, false, 0, 0, ""},
        {"not a primary", tdn::kResPresent, cross | native, false, 1, true, false, 0, 0, ""},
        {"no such subresource", primary, cross | native, false, 1, true, false, 0, 1, ""},
        {"keyed, other GPU shows", primary, keyed, false, 1, true, true, 0, 0, "W1"},
        {"keyed, own GPU shows", primary, keyed, false, 1, true, true, 0x2, 0, ""},
        {"keyed, GPU 0 shows", primary, keyed, false, 0, true, true, 0, 0, ""},
        {"keyed without the flag", primary, 0, false, 1, true, true, 0, 0, ""},
    };
    const UINT sourceId = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestResource* s = Surface(c.property);
        if (c.displayMask) {
            s->Desc.VidPnSourceId = sourceId;
            ShowSourceOn(sourceId, c.displayMask);
        }
        if (c.table) {
            ASSERT_EQ(sync_->CreatePresentSyncTable(), 0u);
        }
        ASSERT_EQ(sync_->CreateKeyedSyncTable(), 0u);
        // The present that showed the surface signalled on GPU 0.
        const AllocationRef key = Ref(s, c.gpu);
        if (c.signalKeyed) {
            MgpuSyncObject* o = sync_->GetKeyedSyncObject(&key);
            ASSERT_NE(o, nullptr);
            const tdn::SyncOp op = {0, 0, 0, 0};
            ASSERT_EQ(MgpuSyncObject::Signal(o, &op), 0u);
        } else if (c.table) {
            sync_->SignalPresentSync(&key, 0, 0);
        }
        simgpu::ClearLog();
        sync_->PresentFlags = c.presentFlags;
        sync_->SetCurrentGpu(c.gpu);
        if (c.foreign) adapter_->Config.Flags |= tdn::kMgpuConfigGpu0Foreign;
        sync_->BeforeResourceWrite(s, c.subresource);
        adapter_->Config.Flags &= ~tdn::kMgpuConfigGpu0Foreign;
        EXPECT_EQ(DriverOrder(), c.order);
        sync_->PresentFlags = 0;
        tdn::MgpuPolicy::Destroy(device_->Policy);
        sync_ = new SyncPolicy(device_);
        sync_->Init();
        device_->Policy = sync_;
    }
}

// ---------------------------------------------------------------------------------------------
// Growth, unmapping and release

// The resource table keeps every reference's one object past its buckets; GPUs that go lose
// every held object's mapping on them alone; the release empties the resource table and ends
// the present table.
TEST_F(SyncObjectsTest, TheTablesGrowUnmapReleasedGpusAloneAndRelease) {
    MakeOnTable(2);
    const unsigned baseline = simgpu::LiveQopSyncObjects();
    constexpr UINT kRefs = 600;  // more than the table's buckets
    std::vector<MgpuSyncObject*> objects;
    for (UINT i = 0; i < kRefs; ++i) {
        const AllocationRef ref = {0x10000u + i * 512u, i & 3u, 0};
        objects.push_back(sync_->GetResourceSyncObject(&ref));
        ASSERT_NE(objects.back(), nullptr) << i;
    }
    for (UINT i = 0; i < kRefs; ++i) {
        const AllocationRef ref = {0x10000u + i * 512u, i & 3u, 0};
        ASSERT_EQ(sync_->GetResourceSyncObject(&ref), objects[i]) << i;
    }
    EXPECT_EQ(sync_->SyncObjectTable->Count, kRefs);
    const AllocationRef zero = {};
    EXPECT_EQ(sync_->GetResourceSyncObject(&zero), nullptr);

    sync_->Pairs = TRUE;
    ASSERT_EQ(sync_->CreatePresentSyncTable(), 0u);
    const AllocationRef key = Ref(Surface(), 0);
    sync_->SignalPresentSync(&key, 0, 0);
    ASSERT_NE(Pair(key), nullptr);
    ASSERT_NE(Pair(key)->Second, nullptr);
    objects.push_back(Pair(key)->First);
    objects.push_back(Pair(key)->Second);
    for (MgpuSyncObject* o : objects) ASSERT_EQ(o->QopMapped, 0x3u);

    for (UINT round = 0; round < 2; ++round) {
        simgpu::ClearLog();
        sync_->UnmapSyncObjects(0x2);
        EXPECT_EQ(coretest::CoreMachine::DriverCalls("QopCloseSync", 1), round == 0 ? objects.size() : 0u);
        EXPECT_EQ(coretest::CoreMachine::DriverCalls("QopCloseSync", 0), 0u);
    }
    for (MgpuSyncObject* o : objects) EXPECT_EQ(o->QopMapped, 0x1u);

    sync_->ReleaseSyncTables();
    ASSERT_NE(sync_->SyncObjectTable, nullptr);
    EXPECT_EQ(sync_->SyncObjectTable->Count, 0u);
    EXPECT_EQ(sync_->PresentSyncTable, nullptr);
    EXPECT_EQ(simgpu::LiveQopSyncObjects(), baseline);
    const AllocationRef again = {0x10000u, 0, 0};
    EXPECT_NE(sync_->GetResourceSyncObject(&again), nullptr);
}

// Every call an object is made through can fail: the operation then skips its wait or signal,
// keeps nothing of what it made, and makes the object at its next call.
TEST_F(SyncObjectsTest, ObjectsThatCannotBeMadeAreSkippedAndLeaveNothingBehind) {
    MakeOnTable(2);
    ASSERT_EQ(sync_->CreatePresentSyncTable(), 0u);
    ASSERT_EQ(sync_->CreateKeyedSyncTable(), 0u);
    sync_->Pairs = TRUE;
    // The table of the application's handles stays once made.
    sync_->DestroySyncObject(sync_->CreateSyncObject(0));
    UINT serial = 0;
    auto nextRef = [&serial] { return AllocationRef{0x40000u + 512u * ++serial, 0, 0}; };
    struct Op {
        const char* name;
        std::function<bool()> run;  // true when the object was made (and its signal sent)
    };
    const Op ops[] = {
        {"resource object", [&] {
             const AllocationRef ref = nextRef();
             return sync_->GetResourceSyncObject(&ref) != nullptr;
         }},
        {"keyed object", [&] {
             const AllocationRef ref = nextRef();
             return sync_->GetKeyedSyncObject(&ref) != nullptr;
         }},
        {"present pair", [&] {
             const AllocationRef ref = nextRef();
             sync_->SignalPresentSync(&ref, 1, 0);
             const bool made = Pair(ref) != nullptr;
             EXPECT_EQ(DriverOrder(), made ? "S1" : "");
             return made;
         }},
        {"shared present object", [&] {
             sync_->PresentFlags = tdn::kPresentFlagCrossAdapterDisplay;
             sync_->SyncPresentOnGpu(1, 0, 1, 0);
             MgpuSyncObject*& o = device_->SharedStagingSyncObjects[1];
             const bool made = o != nullptr;
             EXPECT_EQ(DriverOrder(), made ? "S0" : "");
             MgpuSyncObject::Destroy(o);
             o = nullptr;
             return made;
         }},
        {"application semaphore", [&] {
             const UINT handle = sync_->CreateSyncObject(0);
             sync_->DestroySyncObject(handle);
             return handle != 0;
         }},
    };
    const char* points[] = {"win32:HeapAlloc", "win32:CreateEvent", "rt:pfnCreateSynchronizationObject2Cb",
                            "gpu:QopOpenSync"};
    for (const Op& op : ops) {
        for (const char* point : points) {
            for (unsigned skip = 0;; ++skip) {
                SCOPED_TRACE(testing::Message() << op.name << ", " << point << " after " << skip);
                ASSERT_LT(skip, 64u);
                simgpu::ClearLog();
                const SIZE_T blocks = tdnwin32::HeapBlocksLive(tdn::PrivateHeap);
                const unsigned live = simgpu::LiveQopSyncObjects();
                const unsigned kernel = simkmd::LiveSyncObjects();
                ASSERT_TRUE(tdnwin32::FailPoint(point, skip, 1));
                const bool made = op.run();
                const bool fired = tdnwin32::FailPointRules().front().fired != 0;
                tdnwin32::ClearFailPoints();
                if (!fired) {
                    EXPECT_TRUE(made);
                    break;
                }
                if (!made) {
                    EXPECT_EQ(tdnwin32::HeapBlocksLive(tdn::PrivateHeap), blocks);
                    EXPECT_EQ(simgpu::LiveQopSyncObjects(), live);
                    EXPECT_EQ(simkmd::LiveSyncObjects(), kernel);
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The overlay present

// An overlay present reaches the output's GPU; from another GPU it is first presented there,
// marked as not shown; the flags say whether the presenting GPU drives the output, and a flip
// of a primary marks the presentation full-screen (across GPUs when the output spans them).
TEST_F(SyncObjectsTest, OverlayPresentsReachTheOutputsGpuAfterTheCurrentOne) {
    MakeOnTable(2);
    const UINT flip = tdn::kOverlayFlagFlip | tdn::kOverlayFlagAlways;
    const UINT fullScreen = tdn::kPresentFlagFullScreen;
    const UINT several = tdn::kPresentFlagCrossAdapterDisplay;
    struct Case {
        UINT current;
        UINT displayMask;
        UINT flags;
        bool primary;
        std::vector<std::string> presents;
        UINT presentFlags;
    };
    const Case cases[] = {
        {0, 0x1, flip, true, {"PresentMultiplaneOverlayOnGpu:0:202"}, fullScreen},
        {1, 0x1, flip, true, {"PresentMultiplaneOverlayOnGpu:1:226", "PresentMultiplaneOverlayOnGpu:0:222"}, fullScreen},
        {0, 0x3, flip | tdn::kOverlayFlagSeveralGpus, true, {"PresentMultiplaneOverlayOnGpu:0:202"}, fullScreen | several},
        {1, 0x2, tdn::kOverlayFlagBlit | tdn::kOverlayFlagAlways, true, {"PresentMultiplaneOverlayOnGpu:1:201"}, 0},
        {0, 0x2, flip, false, {"PresentMultiplaneOverlayOnGpu:0:226", "PresentMultiplaneOverlayOnGpu:1:222"}, 0},
        {1, 0x4, flip, true, {"PresentMultiplaneOverlayOnGpu:1:226", "PresentMultiplaneOverlayOnGpu:0:222"}, fullScreen},
    };
    const UINT sourceId = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "current " << c.current << ", display mask " << c.displayMask);
        TestResource* surface = Surface(c.primary ? tdn::kResPrimary | tdn::kResPresent : tdn::kResPresent);
        surface->Desc.VidPnSourceId = sourceId;
        ShowSourceOn(sourceId, c.displayMask);
        tdn::OverlayPlane plane = {surface, 0, nullptr, 1, 0};
        tdn::OverlayPresentRecord record = {};
        record.OverlayKind = tdn::kOverlayKindFirst;
        record.VidPnSourceId = sourceId;
        record.Flags = c.flags;
        record.PlaneCount = 1;
        record.Planes = &plane;
        sync_->SetCurrentGpu(c.current);
        sync_->PresentFlags = fullScreen | several;
        sync_->LastPresentSurface = surface;
        sync_->LastRef[1] = Ref(surface, 1);
        device_->ClearCalls();
        EXPECT_EQ(sync_->PresentMultiplaneOverlay(&record), 0u);
        EXPECT_EQ(Named({"PresentMultiplaneOverlayOnGpu"}), c.presents);
        EXPECT_EQ(sync_->PresentFlags & (fullScreen | several), c.presentFlags);
        EXPECT_EQ(sync_->LastPresentSurface, nullptr);
        EXPECT_EQ(sync_->LastRef[1].Value, 0u);
    }
}

// ---------------------------------------------------------------------------------------------
// The application's semaphores

// The application's semaphores go through the runtime's callbacks of the generation it
// offers; waits and signals reach only an active GPU of the adapter and only handles made here.
TEST_F(SyncObjectsTest, ApplicationSemaphoresServeOnlyTheirOwnHandlesOnActiveGpus) {
    for (bool sync2 : {true, false}) {
        SCOPED_TRACE(sync2);
        MakeOnTable(2, sync2);
        const std::string suffix = sync2 ? "2Cb" : "Cb";
        const std::string create = "CreateSynchronizationObject" + suffix;
        const std::string wait = "WaitForSynchronizationObject" + suffix;
        const std::string signal = "SignalSynchronizationObject" + suffix;
        EXPECT_EQ(sync_->CreateSyncObject(0x80000000u), 0u);
        EXPECT_EQ(runtime_->CallbackCount(create), 0u);
        const UINT handle = sync_->CreateSyncObject(1);
        ASSERT_NE(handle, 0u);
        EXPECT_EQ(runtime_->CallbackCount(create), 1u);

        device_->ClearCalls();
        EXPECT_EQ(sync_->GpuWaitSyncObject(handle, 1, 0), 1u);
        EXPECT_EQ(sync_->GpuSignalSyncObject(handle, 0, 1), 1u);
        EXPECT_EQ(runtime_->CallbackCount(wait), 1u);
        EXPECT_EQ(runtime_->CallbackCount(signal), 1u);
        EXPECT_EQ(Named({"FlushOnGpu"}), (std::vector<std::string>{"FlushOnGpu:1:1", "FlushOnGpu:0:1"}));

        // GPUs outside the adapter or not active, and handles made elsewhere, touch nothing.
        device_->ActiveGpuMask &= ~0x2u;
        const struct {
            UINT64 handle;
            UINT gpu;
        } refused[] = {{handle, 2}, {handle, 0xFFFFFFFFu}, {handle, 1}, {handle + 1, 0}, {handle | (1ull << 32), 0}, {0, 0}};
        device_->ClearCalls();
        for (const auto& r : refused) {
            EXPECT_EQ(sync_->GpuWaitSyncObject(r.handle, r.gpu, 0), 0u) << r.handle << " on " << r.gpu;
            EXPECT_EQ(sync_->GpuSignalSyncObject(r.handle, r.gpu, 0), 0u) << r.handle << " on " << r.gpu;
            sync_->DestroySyncObject(r.handle == handle ? handle + 1 : r.handle);
        }
        device_->ActiveGpuMask |= 0x2u;
        EXPECT_EQ(runtime_->CallbackCount(wait), 1u);
        EXPECT_EQ(runtime_->CallbackCount(signal), 1u);
        EXPECT_EQ(runtime_->CallbackCount("DestroySynchronizationObjectCb"), 0u);
        EXPECT_EQ(Named({"FlushOnGpu"}), std::vector<std::string>{});

        // Destroyed once; the handle is then no longer served.
        for (int i = 0; i < 2; ++i) sync_->DestroySyncObject(handle);
        EXPECT_EQ(runtime_->CallbackCount("DestroySynchronizationObjectCb"), 1u);
        EXPECT_EQ(sync_->GpuSignalSyncObject(handle, 0, 0), 0u);

        // A create the runtime refuses answers 0.
        runtime_->FailCallback(create);
        EXPECT_EQ(sync_->CreateSyncObject(0), 0u);
        ReleaseResources();
        TearDownInitialisedDevice();
        TearDownMachine();
    }
}

}  // namespace
