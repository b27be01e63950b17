// Multi-GPU resources over the test flavour: creation and the recycle cache, release order,
// maps with the rename ring and the upload pool, placement, allocation set-up and the
// front-end maps of an entry-point worker device. Each GPU's copy is a block of bytes in the
// flavour; the device is initialised over the real cross-GPU service table.
#include "core_fixture.h"
#include "test_resource.h"

#include "adapter/probe.h"
#include "base/heap.h"
#include "core/mgpu_device_init.h"
#include "core/mgpu_display_gpus.h"
#include "core/mgpu_policy.h"
#include "policy/base_policy.h"
#include "settings/mgpu_settings.h"
#include "simgpu/simgpu.h"
#include "simkmd/simkmd.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>

namespace coretest {
namespace {

using tdn::MapRequest;
using tdn::MgpuAllocation;
using tdn::MgpuInitialData;
using tdn::UnmapRequest;

// The stand-in policy with the words a test gives its resources.
class TestPolicy final : public tdn::BasePolicy {
public:
    static TestPolicy* Make(tdn::MgpuDevice* device) {
        auto* p = new TestPolicy(device);
        if (p) p->Init();
        return p;
    }
    // The base class classifies first and the test's words then replace its answers. A Mask of 0
    // keeps the base mask. Pending bits are taken out of GpuMask, so a GPU is in one mask or the
    // other: base mask 3 with Pending 2 gives GpuMask 1 and PendingGpuMask 2.
    void ClassifyResource(const tdn::MgpuResourceDesc* desc, tdn::ResourcePolicyRecord* r) override {
        BasePolicy::ClassifyResource(desc, r);
        if (Mask) r->GpuMask = Mask;
        r->GpuMask &= ~Pending;
        r->PendingGpuMask = Pending;
        r->PolicyWords[0] = PolicyFlags;
        r->PolicyWords[1] = SyncFlags;
        r->ExtraAllocations = Extra;
        r->Dynamic = Dynamic;
    }
    // Read when a resource is classified, so a change affects resources created afterwards and not
    // those that exist. All zero leaves the mask to the base policy and asks for no extras.
    UINT Mask = 0, Pending = 0, PolicyFlags = 0, SyncFlags = 0, Extra = 0, Dynamic = 0;

private:
    explicit TestPolicy(tdn::MgpuDevice* device) : BasePolicy(device) {}
};

// A command for GPU g's worker that waits until `release` and then marks `ran`.
struct GateCommand {
    // Both flags live on the stack of the test that queued the gate, which must not return before
    // the worker has run the command.
    std::atomic<bool>* Release;
    std::atomic<bool>* Ran;
};
void RunGate(void* payload, tdn::MtCommand*) {
    auto* c = static_cast<GateCommand*>(payload);
    while (!c->Release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Set after the gate has opened, so a caller that finds it true after a wait knows the wait
    // really lasted until this command ran.
    c->Ran->store(true);
}

DeviceOptions Options(UINT gpus, UINT workers, UINT configFlags = 0) {
    DeviceOptions o;
    o.gpus = gpus;
    o.workers = workers;
    o.configFlags = configFlags;
    return o;
}

// A thread that opens a gate after a short while.
std::thread OpenLater(std::atomic<bool>* release) {
    // The 20 ms let the test thread enter the wait it is testing before the gate opens. The lambda
    // holds a pointer to the caller's flag, so the caller must join the thread before that flag
    // goes away.
    return std::thread([release] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        release->store(true);
    });
}

// A state block with a vertex and a pixel stage.
struct TwoStageBlock {
    tdn::MgpuStateBlock Block = {};
    tdn::MgpuStageState Vertex = {};
    tdn::MgpuStageState Pixel = {};
};

// SetUp makes no device: a test calls Make with the GPUs, workers and flags it needs, and some do
// so once per case. Teardown returns at once without a device, which lets those tests call it
// themselves between cases.
class ResourceTest : public CoreFixture {
protected:
    void SetUp() override { tdn::RegisterBasePolicy(); }
    void TearDown() override {
        Teardown();
        CoreFixture::TearDown();
    }

    // An initialised device whose policy is a TestPolicy; no worker unless asked.
    void Make(DeviceOptions o) {
        // The service is not asked of the fixture here, because InitMgpuDevice below sets the
        // device up over table_.
        o.qop = false;
        Build(o);
        ConnectGpuDevices();
        // Kept in a member rather than a local, so the table outlives the device that was
        // initialised with its address.
        table_ = adapter_->QopServices;
        ASSERT_EQ(tdn::InitMgpuDevice(device_, &table_, tdn::kModeAfr), 0u);
        // The initialisation has already made a policy for the mode. It is destroyed before the
        // TestPolicy takes its place, and the log is then cleared so that tests count calls from
        // an empty one.
        tdn::MgpuPolicy::Destroy(device_->Policy);
        policy_ = TestPolicy::Make(device_);
        device_->Policy = policy_;
        device_->ClearCalls();
    }
    void Make() { Make(Options(2, 0)); }
    void Teardown() {
        if (!device_) return;
        // Several tests store the address of a local int here. It is no worker, so it has to be
        // gone before the device is torn down.
        device_->EpMtQueue = nullptr;
        TearDownInitialisedDevice();
    }
    void WithSettings() {
        // Made once and then kept, so several SetWord calls in one test add up instead of starting
        // from fresh settings.
        if (!adapter_->Settings) {
            ASSERT_EQ(tdn::MgpuSettings::Create(nullptr, nullptr, nullptr, &adapter_->Settings), 0);
        }
    }
    void SetWord(UINT word, UINT value) {
        WithSettings();
        adapter_->Settings->SetWord(word, value, tdn::SettingSource::Registry);
    }
    void KmdInterface2000() {
        adapter_->Info.Flags |= tdn::kInfoFlagInterfaceVersion;
        adapter_->Info.KmdInterfaceVersion = 0x2000;
    }
    // A resource through Init; `result` gets Init's answer.
    TestResource* Create(const tdn::MgpuResourceDesc& desc, UINT* result = nullptr) {
        // The resource is returned even when Init fails, and the caller has to destroy it in both
        // cases. Without a result pointer a non-zero answer fails the test.
        TestResource* r = TestResource::Make(desc);
        EXPECT_NE(r, nullptr);
        UINT rc = r->Init(device_, &desc, nullptr);
        if (result) {
            *result = rc;
        } else {
            EXPECT_EQ(rc, 0u);
        }
        return r;
    }
    std::vector<std::string> CallsNamed(const std::string& name) {
        std::vector<std::string> out;
        for (const std::string& c : device_->Calls()) {
            // The colon is part of the comparison, so a name does not match a longer one that
            // begins with it.
            if (c.compare(0, name.size() + 1, name + ":") == 0) out.push_back(c);
        }
        return out;
    }
    UINT CacheCount() { return device_->AllocationRegistry->Table->Count; }
    void QueueGate(UINT g, std::atomic<bool>* release, std::atomic<bool>* ran) {
        // The payload is filled before GpuMtLeaveLock, so the worker cannot pick up a gate whose
        // pointers are not yet set.
        auto* c = static_cast<GateCommand*>(tdn::GpuMtAllocCommand(&device_->GpuMt, g, &RunGate, sizeof(GateCommand)));
        ASSERT_NE(c, nullptr);
        c->Release = release;
        c->Ran = ran;
        tdn::GpuMtLeaveLock(&device_->GpuMt, g);
    }
    // Maps with discard and unmaps at once. The pointer comes back after the unmap, so it tells
    // whether the map succeeded and is not for writing.
    static void* Discard(tdn::MgpuDevice* d, tdn::MgpuResource* r) {
        MapRequest q = {};
        q.MapFlags = tdn::kMapWrite | tdn::kMapDiscard;
        r->Lock(d, &q);
        UnmapRequest u = {0, 0};
        r->Unlock(d, &u);
        return q.pData;
    }
    // Makes the copies look in use, so the next discard cannot take this allocation again. GPUs
    // without a copy have handle 0 and are skipped.
    void MarkBusy(const MgpuAllocation* a) {
        for (UINT64 h : a->VendorHandles) {
            if (h) device_->SetBusy(h, true);
        }
    }

    tdn::QopServiceTable table_ = {};
    TestPolicy* policy_ = nullptr;
};

constexpr UINT kDynamicVb = tdn::kResVertexBuffer | tdn::kResDynamic;

// ---------------------------------------------------------------------------------------------
// Creation, release and the recycle cache

TEST_F(ResourceTest, AnInitialTextureIsMadeOncePerGpuOfItsMaskEachCopyHoldingTheData) {
    Make(Options(3, 0));
    // Bits 0 and 2: the GPU in the middle must be passed over, which a loop over a GPU count
    // instead of the mask would get wrong.
    policy_->Mask = 0x5;
    tdn::MgpuResourceDesc desc = coretest::Describe(3, 21, 4, 2);
    std::vector<BYTE> texels(4 * 4 * 2);
    for (size_t i = 0; i < texels.size(); ++i) texels[i] = BYTE(i + 1);
    // A row of 4 texels at 4 bytes is 16 bytes, and two rows make the slice of 32, the size of
    // texels.
    MgpuInitialData init = {texels.data(), 16, 32};
    desc.InitialData = &init;
    TestResource* r = Create(desc);
    EXPECT_EQ(CallsNamed("CreateResourceOnGpu"),
              (std::vector<std::string>{"CreateResourceOnGpu:0:data", "CreateResourceOnGpu:2:data"}));
    EXPECT_EQ(r->GpuMask, 0x5u);
    EXPECT_EQ(r->GpuValidMask, 0x5u);
    EXPECT_EQ(device_->CopyBytes(r->CurrentAllocation->VendorHandles[0]), texels);
    EXPECT_EQ(device_->CopyBytes(r->CurrentAllocation->VendorHandles[2]), texels);
    EXPECT_EQ(r->Release(device_), 0u);
    EXPECT_EQ(device_->LiveCopies(), 0u);
}

TEST_F(ResourceTest, RecyclingTakesACachedAllocationOnlyWithoutInitialDataAndOnTheSameGpus) {
    Make();
    policy_->SyncFlags = tdn::kSyncRecycle;
    tdn::MgpuResourceDesc desc = coretest::Describe(1, 0, 256, 1, tdn::kUsageDefault, tdn::kResVertexBuffer);
    TestResource* first = Create(desc);
    MgpuAllocation* cached = first->CurrentAllocation;
    EXPECT_EQ(first->Release(device_), 0u);
    // With kSyncRecycle the release hands the allocation to the cache instead of destroying it, so
    // both vendor copies stay alive.
    EXPECT_TRUE(CallsNamed("DestroyResourceOnGpu").empty());
    EXPECT_EQ(CacheCount(), 1u);

    // Initial data is written by a vendor creation: the cached copy's old bytes would lose it.
    std::vector<BYTE> bytes(256, 0x5A);
    MgpuInitialData init = {bytes.data(), 256, 256};
    desc.InitialData = &init;
    device_->ClearCalls();
    TestResource* withData = Create(desc);
    EXPECT_EQ(CallsNamed("CreateResourceOnGpu"),
              (std::vector<std::string>{"CreateResourceOnGpu:0:data", "CreateResourceOnGpu:1:data"}));
    EXPECT_EQ(device_->CopyBytes(withData->CurrentAllocation->VendorHandles[1]), bytes);
    // A resource on GPU 0 only cannot use copies made for GPUs 0 and 1.
    desc.InitialData = nullptr;
    policy_->Mask = 1;
    TestResource* narrow = Create(desc);
    // The cached allocation has copies on both GPUs and the request covers GPU 0 alone. The masks
    // have to match, so a new allocation is made and the cache keeps its entry.
    EXPECT_NE(narrow->CurrentAllocation, cached);
    EXPECT_EQ(CacheCount(), 1u);

    // Back to the base policy's mask, the one the cached allocation was made with. Now description
    // and GPUs both match, and the creation needs no vendor call.
    policy_->Mask = 0;
    device_->ClearCalls();
    TestResource* second = Create(desc);
    EXPECT_EQ(second->CurrentAllocation, cached);
    EXPECT_TRUE(CallsNamed("CreateResourceOnGpu").empty());
    EXPECT_EQ(CacheCount(), 0u);
    for (TestResource* r : {withData, narrow, second}) EXPECT_EQ(r->Release(device_), 0u);
}

TEST_F(ResourceTest, AFullCacheDestroysTheReleasedAllocationGpu1BeforeGpu0) {
    Make();
    policy_->SyncFlags = tdn::kSyncRecycle;
    const tdn::MgpuResourceDesc desc = coretest::Describe(1, 0, 64, 1, tdn::kUsageDefault, tdn::kResVertexBuffer);
    std::vector<TestResource*> rs;
    // All 31 are alive together, so each has an allocation of its own. Creating and releasing them
    // one at a time would keep recycling a single one and the cache would not fill.
    for (int i = 0; i < 31; ++i) rs.push_back(Create(desc));
    for (int i = 0; i < 30; ++i) EXPECT_EQ(rs[i]->Release(device_), 0u);
    EXPECT_EQ(CacheCount(), 30u);
    EXPECT_TRUE(CallsNamed("DestroyResourceOnGpu").empty());
    // The cache holds 30. The 31st release finds no room and destroys its copies at once, the
    // highest GPU first.
    EXPECT_EQ(rs[30]->Release(device_), 0u);
    EXPECT_EQ(CallsNamed("DestroyResourceOnGpu"),
              (std::vector<std::string>{"DestroyResourceOnGpu:1", "DestroyResourceOnGpu:0"}));
}

TEST_F(ResourceTest, PresentsSweepTheCacheEveryIntervalWord62ZeroNeverAndTeardownSweepsTheRest) {
    Make();
    policy_->SyncFlags = tdn::kSyncRecycle;
    const tdn::MgpuResourceDesc desc = coretest::Describe(1, 0, 64, 1, tdn::kUsageDefault, tdn::kResVertexBuffer);
    EXPECT_EQ(Create(desc)->Release(device_), 0u);
    // One present short of the default interval of 100: the entry survives 99 frames and goes with
    // the next, one destroy for each of its two GPUs.
    for (int i = 0; i < 99; ++i) tdn::CountPresentedFrame(device_);
    EXPECT_EQ(CacheCount(), 1u);
    tdn::CountPresentedFrame(device_);
    EXPECT_EQ(CacheCount(), 0u);
    EXPECT_EQ(CallsNamed("DestroyResourceOnGpu").size(), 2u);

    // An interval of 0 sweeps nothing (and divides nothing).
    SetWord(tdn::MgpuSettings::ResourceSweepInterval, 0);
    EXPECT_EQ(Create(desc)->Release(device_), 0u);
    // Three times the default interval, enough for three sweeps if the word of 0 were ignored.
    for (int i = 0; i < 300; ++i) tdn::CountPresentedFrame(device_);
    EXPECT_EQ(CacheCount(), 1u);

    unsigned destroyed = 0;
    // Counted by a callback because the device and its call log are gone once Teardown returns.
    device_->OnDestroyResource = [&](UINT, UINT64) { ++destroyed; };
    Teardown();
    EXPECT_EQ(destroyed, 2u);
}

TEST_F(ResourceTest, DestroyWaitsForTheResourcesBatchesBeforeAnyVendorDestroyGpu2BeforeGpu0) {
    Make(Options(3, 3));
    policy_->Mask = 0x5;
    TestResource* r = Create(coretest::Describe(3, 21, 8, 8));
    std::atomic<bool> release{false}, ran{false};
    QueueGate(0, &release, &ran);
    // Makes the resource look used by GPU 0's open batch, the one that holds the gate, so the
    // release has something to wait for.
    r->GpuBatchIds[0] = tdn::GpuMtCurrentBatchId(&device_->GpuMt, 0);
    std::vector<UINT> order;
    std::vector<bool> ranBefore;
    device_->OnDestroyResource = [&](UINT g, UINT64) {
        order.push_back(g);
        // Noted at the moment of each destroy. GPU 2 goes first and has no batch of its own to
        // wait for, so a true value there shows that the waits for all GPUs come before the first
        // destroy.
        ranBefore.push_back(ran.load());
    };
    std::thread opener = OpenLater(&release);
    EXPECT_EQ(r->Release(device_), 0u);
    opener.join();
    EXPECT_EQ(order, (std::vector<UINT>{2, 0}));
    EXPECT_EQ(ranBefore, (std::vector<bool>{true, true}));
}

// ---------------------------------------------------------------------------------------------
// Maps

TEST_F(ResourceTest, ACpuWriteMappedOnGpu1LeavesGpu1ValidAndANotifyOnlyUnmapKeepsTheMask) {
    Make();
    policy_->SetCurrentGpu(1);
    tdn::MgpuResourceDesc desc = coretest::Describe(3, 21, 4, 4, tdn::kUsageDefault, tdn::kResRenderTarget);
    desc.CpuAccess = 2;
    TestResource* r = Create(desc);
    EXPECT_EQ(r->GpuValidMask, 3u);
    MapRequest q = {};
    q.MapFlags = tdn::kMapWrite;
    r->Lock(device_, &q);
    ASSERT_NE(q.pData, nullptr);
    // 4 texels of 4 bytes; the 4 rows make the 64 bytes written below.
    EXPECT_EQ(q.RowPitch, 16u);
    std::memset(q.pData, 0xAB, 64);
    UnmapRequest u = {0, 0};
    r->Unlock(device_, &u);
    // The write reached GPU 1's copy alone, so GPU 0's bit is dropped: mask 3 becomes 2. The
    // CopyBytes checks confirm it, with 0xAB on GPU 1 and zeros still on GPU 0.
    EXPECT_EQ(r->GpuValidMask, 2u);
    EXPECT_EQ(CallsNamed("MapOnGpu"), std::vector<std::string>{"MapOnGpu:1"});
    EXPECT_EQ(device_->CopyBytes(r->CurrentAllocation->VendorHandles[1]), std::vector<BYTE>(64, 0xAB));
    EXPECT_EQ(device_->CopyBytes(r->CurrentAllocation->VendorHandles[0]), std::vector<BYTE>(64, 0));

    // Set back to both GPUs, so that a mask narrowed by the notify-only unmap would show.
    r->GpuValidMask = 3;
    r->Lock(device_, &q);
    u.Flags = tdn::kUnmapNotifyOnly;
    r->Unlock(device_, &u);
    EXPECT_EQ(r->GpuValidMask, 3u);
    EXPECT_EQ(r->Release(device_), 0u);
}

TEST_F(ResourceTest, RenameRingsAreSizedFromTheByteBudget) {
    Make();
    struct Case {
        const char* what;
        UINT properties;
        UINT width, height;
        INT format;
        UINT renames, capacity, mode;
    };
    // A ring has one slot more than it has renames, the extra one for the allocation in use: 32
    // renames need 33 slots, 9 need 10, and none still leaves 1. In the last case 65536 x 65536
    // elements of 4 bytes are 2^34 bytes. In 32 bits that product would wrap to 0 and look like a
    // tiny buffer.
    const Case cases[] = {
        {"65536-byte vertex buffer", kDynamicVb, 65536, 1, 0, 32, 33, tdn::kRenameRing},
        {"4 MiB vertex buffer", kDynamicVb, 4u << 20, 1, 0, 9, 10, tdn::kRenameRing},
        {"shader-resource buffer", kDynamicVb | tdn::kResShaderResource, 65536, 1, 0, 0, 1, tdn::kRenameRing},
        {"16 GiB of elements: no ring", kDynamicVb, 65536, 65536, 21, 0, 0, tdn::kRenameNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UINT result = 0;
        // Passing the result pointer keeps Create from failing the case on a non-zero answer. The
        // test is about the sizes of the ring.
        TestResource* r = Create(coretest::Describe(1, c.format, c.width, c.height, tdn::kUsageDynamic, c.properties), &result);
        EXPECT_EQ(r->MaxRenames, c.renames);
        EXPECT_EQ(r->RenameRing.Capacity, c.capacity);
        EXPECT_EQ(r->RenameMode, c.mode);
        r->Destroy(device_);
    }
    EXPECT_EQ(device_->LiveCopies(), 0u);
}

TEST_F(ResourceTest, SettingsWordsOfZeroGiveNoRenamesOrNoPoolWithoutDividingByThem) {
    struct Case {
        const char* what;
        UINT word, value;
        UINT properties;
        UINT renames, capacity, mode;
    };
    // A cap of 0 allows no rename but leaves a ring of one slot, whereas a byte budget of 0 still
    // allows one. For upload pools, a block limit or a count of 0 means no pool at all, and a
    // budget of 0 gives a pool with a single slot and no renames.
    const Case cases[] = {
        {"rename cap 0", tdn::MgpuSettings::RenameDynamicMaxCount, 0, kDynamicVb, 0, 1, tdn::kRenameRing},
        {"rename budget 0", tdn::MgpuSettings::RenameDynamicMaxBytes, 0, kDynamicVb, 1, 2, tdn::kRenameRing},
        {"upload block limit 0", tdn::MgpuSettings::UploadBlockMaxBytes, 0, 0, 0, 0, tdn::kRenameNone},
        {"upload pool count 0", tdn::MgpuSettings::UploadPoolMaxCount, 0, 0, 0, 0, tdn::kRenameNone},
        {"upload pool budget 0", tdn::MgpuSettings::UploadPoolMaxBytes, 0, 0, 0, 1, tdn::kRenameUploadPool},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Make();
        int epmtStandIn = 0;
        // Only the fact that it is not null matters: it tells the device that it has an
        // entry-point worker, which upload pools depend on. Teardown clears it again.
        device_->EpMtQueue = reinterpret_cast<tdn::MtWorkerThread*>(&epmtStandIn);
        SetWord(c.word, c.value);
        TestResource* r = Create(coretest::Describe(1, 0, 4096, 1, tdn::kUsageDynamic, c.properties));
        EXPECT_EQ(r->MaxRenames, c.renames);
        EXPECT_EQ(r->RenameRing.Capacity, c.capacity);
        EXPECT_EQ(r->RenameMode, c.mode);
        r->Destroy(device_);
        Teardown();
        // Each case changes a settings word on the adapter, so device and adapter are both taken
        // down before the next Make builds new ones.
        CoreFixture::TearDown();
    }
}

TEST_F(ResourceTest, WithEveryRenameBusyADiscardReusesTheOldestAfterItsBatches) {
    Make(Options(2, 2));
    TestResource* r = Create(coretest::Describe(1, 0, 65536, 1, tdn::kUsageDynamic, kDynamicVb));
    MgpuAllocation* oldest = r->CurrentAllocation;
    // The first allocation plus the 32 renames fill all 33 slots, and each is marked busy as soon
    // as it becomes current. The next discard therefore finds nothing idle and cannot create more.
    MarkBusy(oldest);
    for (int i = 0; i < 32; ++i) {
        ASSERT_NE(Discard(device_, r), nullptr);
        MarkBusy(r->CurrentAllocation);
    }
    EXPECT_EQ(r->RenamesCreated, 32u);
    size_t created = CallsNamed("CreateResourceOnGpu").size();
    // The oldest allocation's last use is the open batch of GPU 1's worker.
    std::atomic<bool> release{false}, ran{false};
    QueueGate(1, &release, &ran);
    std::thread opener = OpenLater(&release);
    EXPECT_NE(Discard(device_, r), nullptr);
    opener.join();
    // The discard returned only after the gate had run, so it waited for the allocation's last
    // batch instead of handing out memory a GPU could still be reading.
    EXPECT_TRUE(ran.load());
    EXPECT_EQ(r->CurrentAllocation, oldest);
    // No vendor creation between the snapshot and here: the allocation was reused, not replaced.
    EXPECT_EQ(CallsNamed("CreateResourceOnGpu").size(), created);
    EXPECT_EQ(r->Release(device_), 0u);
    EXPECT_EQ(device_->LiveCopies(), 0u);
}

TEST_F(ResourceTest, ADiscardOfADynamicResourceWithoutRingRoomIsAPlainMap) {
    Make();
    // Dynamic, but neither vertex, index nor constant buffer: no ring.
    TestResource* r = Create(coretest::Describe(3, 21, 8, 8, tdn::kUsageDynamic, tdn::kResShaderResource | tdn::kResDynamic));
    ASSERT_EQ(r->RenameRing.Capacity, 0u);
    MgpuAllocation* a = r->CurrentAllocation;
    void* p = Discard(device_, r);
    EXPECT_NE(p, nullptr);
    // The discard flag is accepted but nothing is swapped: the same allocation stays current and
    // the map goes to the vendor.
    EXPECT_EQ(r->CurrentAllocation, a);
    EXPECT_FALSE(CallsNamed("MapOnGpu").empty());
    EXPECT_EQ(r->Release(device_), 0u);
}

TEST_F(ResourceTest, ADoNotWaitMapOfABusyStagingResourceReturnsNullAndWaitsWithoutIt) {
    Make(Options(2, 2));
    tdn::MgpuResourceDesc desc = coretest::Describe(3, 21, 8, 8, tdn::kUsageStaging);
    desc.CpuAccess = 1;
    TestResource* r = Create(desc);
    std::atomic<bool> release{false}, ran{false};
    QueueGate(0, &release, &ran);
    // The allocation's last use on GPU 0 becomes the batch behind the gate. That alone makes the
    // resource busy for the map below.
    r->CurrentAllocation->LastUseBatch[0] = tdn::GpuMtCurrentBatchId(&device_->GpuMt, 0);
    device_->ClearCalls();
    MapRequest q = {};
    q.MapFlags = tdn::kMapRead | tdn::kMapDoNotWait;
    r->Lock(device_, &q);
    // Answered from the batch ids: with kMapDoNotWait the map gives up before any vendor call, and
    // the null pointer is the caller's sign to try again.
    EXPECT_EQ(q.pData, nullptr);
    EXPECT_TRUE(CallsNamed("MapOnGpu").empty());

    std::thread opener = OpenLater(&release);
    q.MapFlags = tdn::kMapRead;
    r->Lock(device_, &q);
    opener.join();
    EXPECT_TRUE(ran.load());
    EXPECT_NE(q.pData, nullptr);
    // The map was for reading, so the unmap only notifies.
    UnmapRequest u = {0, tdn::kUnmapNotifyOnly};
    r->Unlock(device_, &u);
    EXPECT_EQ(r->Release(device_), 0u);
}

TEST_F(ResourceTest, UploadPoolsServeSmallCpuWrittenTexturesAndCommittedBlocksReachTheGpus) {
    Make();
    int epmtStandIn = 0;  // the device has an entry-point worker
    device_->EpMtQueue = reinterpret_cast<tdn::MtWorkerThread*>(&epmtStandIn);
    struct Case {
        const char* what;
        INT format;
        UINT width, height;
        UINT blockSize;  // 0: no pool
    };
    // At 4 bytes a texel, 1024 x 1024 is 4 MiB and over the limit, while 256 x 256 is 262144 bytes
    // and fits, which is also the block size. 65536 x 65536 is 2^34 bytes, a size that would wrap
    // to 0 in 32 bits and slip under the limit.
    const Case cases[] = {
        {"block-compressed", 404, 64, 64, 0},
        {"4 MiB above the 2 MiB limit", 21, 1024, 1024, 0},
        {"16 GiB of texels", 21, 65536, 65536, 0},
        {"256 KiB", 21, 256, 256, 262144},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UINT result = 0;
        TestResource* r = Create(coretest::Describe(3, c.format, c.width, c.height, tdn::kUsageDynamic), &result);
        EXPECT_EQ(r->RenameMode, c.blockSize ? tdn::kRenameUploadPool : tdn::kRenameNone);
        EXPECT_EQ(r->BlockSize, c.blockSize);
        if (c.blockSize) {
            MapRequest q = {};
            q.MapFlags = tdn::kMapWrite | tdn::kMapDiscard;
            // The front-end map hands out CPU memory from the pool. Its pitch is that of the
            // packed block, 256 x 4 = 1024 bytes, and no GPU copy changes until the block is
            // committed.
            r->LockForEpMt(device_, &q);
            ASSERT_NE(q.pData, nullptr);
            EXPECT_EQ(q.RowPitch, 1024u);
            std::memset(q.pData, 0x3C, c.blockSize);
            r->CommitUploadBlock(device_, r->CommittedBlock.load());
            EXPECT_EQ(r->GpuValidMask, 1u);  // the policy's GPU at once
            // The commit brought GPU 0 up to date; this spreads the same block to both GPUs. The
            // log checked below covers both steps, with GPU 1 served by the deferred form.
            r->UploadToGpus(device_, 0x3);
            EXPECT_EQ(r->GpuValidMask, 3u);
            EXPECT_EQ(CallsNamed("UploadOnGpu"),
                      (std::vector<std::string>{"UploadOnGpu:0", "UploadOnGpu:0", "UploadOnGpu:1:deferred"}));
            EXPECT_EQ(device_->CopyBytes(r->CurrentAllocation->VendorHandles[1]), std::vector<BYTE>(c.blockSize, 0x3C));
            // A synchronous map ends the pool.
            q.MapFlags = tdn::kMapRead;
            r->Lock(device_, &q);
            EXPECT_EQ(r->RenameMode, tdn::kRenameNone);
            UnmapRequest u = {0, tdn::kUnmapNotifyOnly};
            r->Unlock(device_, &u);
        }
        r->Destroy(device_);
        // The log is shared by the cases, so the upload calls of one must not be counted in the
        // next.
        device_->ClearCalls();
    }
    EXPECT_EQ(device_->LiveCopies(), 0u);
}

TEST_F(ResourceTest, FrontEndMapsAndWorkerReplaysShareTheRingAndThePool) {
    Make();
    int epmtStandIn = 0;
    device_->EpMtQueue = reinterpret_cast<tdn::MtWorkerThread*>(&epmtStandIn);
    TestResource* pooled = Create(coretest::Describe(1, 0, 4096, 1, tdn::kUsageDynamic));
    TestResource* ringed = Create(coretest::Describe(1, 0, 4096, 1, tdn::kUsageDynamic, kDynamicVb));
    ASSERT_EQ(pooled->RenameMode, tdn::kRenameUploadPool);
    ASSERT_EQ(ringed->RenameMode, tdn::kRenameRing);
    // Set after both resources exist, because it matters to the maps in the loop and not to the
    // creation.
    adapter_->Mode = tdn::kModeAfr;  // the front end may make renames

    // The worker side: committed blocks and replaced allocations, in order.
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::pair<int, void*>> queue;  // 0 block, 1 allocation, 2 quit
    std::thread worker([&] {
        for (;;) {
            std::unique_lock<std::mutex> g(lock);
            wake.wait(g, [&] { return !queue.empty(); });
            auto [kind, what] = queue.front();
            queue.pop_front();
            // The lock is dropped before the replay, so the front end can go on mapping while the
            // worker commits. Holding it would make the two sides take turns and test nothing
            // about sharing.
            g.unlock();
            if (kind == 2) return;
            if (kind == 0) pooled->CommitUploadBlock(device_, what);
            else ringed->ReplaceAllocation(device_, static_cast<MgpuAllocation*>(what));
        }
    });
    // Called by the front end in the order of its maps. The single queue keeps that order, so the
    // worker commits blocks just as they were written.
    auto hand = [&](int kind, void* what) {
        std::lock_guard<std::mutex> g(lock);
        queue.emplace_back(kind, what);
        wake.notify_one();
    };
    unsigned servedPool = 0, servedRing = 0;
    for (int i = 0; i < 200; ++i) {
        MapRequest q = {};
        q.MapFlags = tdn::kMapWrite | tdn::kMapDiscard;
        pooled->LockForEpMt(device_, &q);
        // A front-end map may find nothing free and give a null pointer. Then nothing was written
        // and nothing may be handed over.
        if (q.pData) {
            std::memset(q.pData, i, 4096);
            // Read on the mapping thread straight after its own map, so it names the block just
            // filled and not one from a later round.
            hand(0, pooled->CommittedBlock.load());
            ++servedPool;
        }
        q = {};
        q.MapFlags = tdn::kMapWrite | tdn::kMapDiscard;
        ringed->LockForEpMt(device_, &q);
        if (q.pData) {
            std::memset(q.pData, i, 4096);
            hand(1, ringed->CommittedBlock.load());
            ++servedRing;
        }
    }
    // Queued behind everything else, so the worker has replayed all blocks and allocations by the
    // time join returns. Destroying the resources any earlier would pull them from under it.
    hand(2, nullptr);
    worker.join();
    // The pool has to serve all 200 maps. The ring may run out of free allocations while the
    // worker lags behind, so there it is enough that some maps succeeded.
    EXPECT_EQ(servedPool, 200u);
    EXPECT_GT(servedRing, 0u);
    pooled->Destroy(device_);
    ringed->Destroy(device_);
    EXPECT_EQ(device_->LiveCopies(), 0u);
}

TEST_F(ResourceTest, ADiscardRenameRebindsTheBufferAndMakingItStaticReplaysTheShaders) {
    Make();
    auto sb = std::make_unique<TwoStageBlock>();
    sb->Block.Stages[0] = &sb->Vertex;
    sb->Block.Stages[2] = &sb->Pixel;
    device_->StateBlocks.PushBack(&sb->Block);
    device_->CurrentStateBlock = &sb->Block;
    // Any pointer that is not null marks a shader as bound. The vertex stage has none, so the
    // replay below must set stage 2 and leave stage 0 alone.
    sb->Pixel.Shader = &sb->Pixel;

    TestResource* vb = Create(coretest::Describe(1, 0, 1024, 1, tdn::kUsageDynamic, kDynamicVb));
    sb->Block.VertexBuffers[3] = vb;
    device_->ClearCalls();
    ASSERT_NE(Discard(device_, vb), nullptr);
    // The rename gave the buffer a new vendor handle, so the binding has to be set again. One call
    // for slot 3 shows that it touched that slot and not the empty ones around it.
    EXPECT_EQ(CallsNamed("SetVertexBuffersOnGpu"), std::vector<std::string>{"SetVertexBuffersOnGpu:0:0:3:1"});

    // A resource the policy made dynamic becomes static before GPU 1 writes it.
    policy_->Dynamic = 1;
    TestResource* rt = Create(coretest::Describe(3, 21, 4, 4, tdn::kUsageDefault, tdn::kResRenderTarget));
    ASSERT_TRUE(rt->Desc.PropertyFlags & tdn::kResDynamic);
    device_->ClearCalls();
    rt->MakeStaticForGpuWrite(device_, 0x2, FALSE);
    EXPECT_FALSE(rt->Desc.PropertyFlags & tdn::kResDynamic);
    EXPECT_EQ(CallsNamed("ResourceCopyOnGpu"), std::vector<std::string>{"ResourceCopyOnGpu:1"});
    EXPECT_EQ(CallsNamed("SetShaderOnGpu"), std::vector<std::string>{"SetShaderOnGpu:0:2:0:0"});
    // GPU 1 is about to write, so after the move its copy is the only one that counts as current.
    EXPECT_EQ(rt->GpuValidMask, 2u);
    for (TestResource* r : {vb, rt}) EXPECT_EQ(r->Release(device_), 0u);
    // The state block belongs to this test and is freed at its end, before the fixture takes the
    // device down, so the device must let go of both pointers first.
    device_->CurrentStateBlock = nullptr;
    device_->RemoveStateBlock(&sb->Block);
}

// ---------------------------------------------------------------------------------------------
// Placement

TEST_F(ResourceTest, MatchingAMaskThatDropsGpu1AndAddsGpu2ReleasesEveryMappingFirst) {
    Make(Options(3, 0));
    policy_->Mask = 0x3;
    TestResource* r = Create(coretest::Describe(3, 21, 8, 8));
    // The simulated service maps only its own shared handles across GPUs: the copies' own
    // handles are what there is to release here.
    r->EnsureGpuInstances(device_);
    MgpuAllocation* a = r->CurrentAllocation;
    ASSERT_NE(a->QopHandles[0][0], nullptr);
    ASSERT_NE(a->QopHandles[1][1], nullptr);
    // Declares GPU 1 the sole holder of the contents, the very GPU the new mask drops.
    r->GpuValidMask = 0x2;
    bool mappingsLeft = false;
    // Looks at the handle table at the moment of the vendor destroy: a handle still set there
    // would refer to a copy that is about to vanish.
    device_->OnDestroyResource = [&](UINT, UINT64) {
        for (auto& row : a->QopHandles) {
            for (auto* h : row) mappingsLeft |= h != nullptr;
        }
    };
    device_->ClearCalls();
    // From 0x3 to 0x5: GPU 1 loses its copy, GPU 2 gets a new one and GPU 0 keeps its own, so
    // exactly one destroy and one creation are expected.
    r->SetGpuMask(device_, 0x5);
    EXPECT_FALSE(mappingsLeft);
    EXPECT_EQ(a->QopMappingsMade, 0u);
    EXPECT_EQ(CallsNamed("DestroyResourceOnGpu"), std::vector<std::string>{"DestroyResourceOnGpu:1"});
    EXPECT_EQ(CallsNamed("CreateResourceOnGpu"), std::vector<std::string>{"CreateResourceOnGpu:2"});
    EXPECT_EQ(a->VendorHandles[1], 0u);
    EXPECT_NE(a->VendorHandles[2], 0u);
    EXPECT_EQ(r->GpuMask, 0x5u);
    // Nothing was copied across before GPU 1 went, so no remaining GPU has valid contents and the
    // mask is empty rather than 0x1.
    EXPECT_EQ(r->GpuValidMask, 0x0u);  // GPU 1 held the contents
    EXPECT_EQ(r->Release(device_), 0u);
}

TEST_F(ResourceTest, OnAForeignGpu0OnlyOwnHandlesAreMade) {
    Make(Options(2, 0, tdn::kMgpuConfigGpu0Foreign));
    TestResource* r = Create(coretest::Describe(3, 21, 8, 8));
    ASSERT_EQ(r->EnsureGpuInstances(device_), 0u);
    MgpuAllocation* a = r->CurrentAllocation;
    // The diagonal holds the handles a copy has on its own GPU, the other entries those across
    // GPUs. With a foreign GPU 0 the cross entries stay null and the call still succeeds.
    EXPECT_NE(a->QopHandles[0][0], nullptr);
    EXPECT_NE(a->QopHandles[1][1], nullptr);
    EXPECT_EQ(a->QopHandles[0][1], nullptr);
    EXPECT_EQ(a->QopHandles[1][0], nullptr);
    EXPECT_EQ(r->Release(device_), 0u);
}

TEST_F(ResourceTest, APendingGpuGetsItsCopyOnFirstUseAndAFailedCopyGivesNoHandle) {
    Make();
    policy_->Pending = 0x2;
    TestResource* r = Create(coretest::Describe(3, 21, 8, 8));
    EXPECT_EQ(r->GpuMask, 1u);
    device_->FailResourceMask = 0x2;
    // A failed copy shows up as handle 0 here and as 1 from EnsureGpuInstances. The GPU stays in
    // PendingGpuMask, which is what allows the later call to try again.
    EXPECT_EQ(r->GetGpuHandle(device_, 1), 0u);
    EXPECT_EQ(r->EnsureGpuInstances(device_), 1u);
    EXPECT_EQ(r->PendingGpuMask, 2u);
    device_->FailResourceMask = 0;
    device_->ClearCalls();
    UINT64 h = r->GetGpuHandle(device_, 1);
    EXPECT_NE(h, 0u);
    // The second call finds the copy made by the first: same handle, still one creation in the
    // log. GPU 1 has moved from the pending mask to GpuMask.
    EXPECT_EQ(r->GetGpuHandle(device_, 1), h);
    EXPECT_EQ(CallsNamed("CreateResourceOnGpu").size(), 1u);
    EXPECT_EQ(r->GpuMask, 3u);
    EXPECT_EQ(r->PendingGpuMask, 0u);
    EXPECT_EQ(r->Release(device_), 0u);
}

TEST_F(ResourceTest, RefreshPairCopyCopiesTheNewerEntryAndStampsIt) {
    Make();
    TestResource* r = Create(coretest::Describe(3, 21, 4, 4));
    ASSERT_EQ(r->SetPairMode(device_, 1), 1u);
    EXPECT_TRUE(r->PolicyFlags & tdn::kPolicyPair);
    struct Case {
        UINT stamps[2];
        bool copies;
        UINT after;
    };
    // Entry 0 is current and entry 1 is the other. {5, 7} copies and stamps entry 0 with 7, while
    // {7, 5} is already the newer one and stays. A never-written entry counts as older than a
    // written one, so {never, 3} copies, and two never-written entries leave nothing to copy.
    const Case cases[] = {
        {{5, 7}, true, 7},
        {{7, 5}, false, 7},
        {{tdn::kNeverWritten, 3}, true, 3},
        {{tdn::kNeverWritten, tdn::kNeverWritten}, false, tdn::kNeverWritten},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stamps[0]);
        r->AllocationPair->Stamps[0] = c.stamps[0];
        r->AllocationPair->Stamps[1] = c.stamps[1];
        r->AllocationPair->Current = 0;
        device_->ClearCalls();
        r->RefreshPairCopy(device_, 1);
        EXPECT_EQ(CallsNamed("ResourceCopyOnGpu").size(), c.copies ? 1u : 0u);
        EXPECT_EQ(r->AllocationPair->Stamps[0], c.after);
    }
    EXPECT_EQ(r->Release(device_), 0u);
    EXPECT_EQ(device_->LiveCopies(), 0u);
}

// A committed upload block reaches a GPU's mapping row by row at the mapping's pitch; a
// subresource past the table writes nothing.
TEST_F(ResourceTest, ABlockIsCopiedToAMappingOnlyForASubresourceOfTheTable) {
    Make();
    TestResource* r = Create(coretest::Describe(3, 21, 4, 4));
    ASSERT_NE(r->GetSubresource(0), nullptr);
    // The block's layout as an upload pool gives it, behind a 16-byte lead.
    tdn::MgpuSubresource* s = &r->Subresources[0];
    // With a 16-byte lead and four rows of 16 bytes the block is 80 bytes. A copy that ignored
    // CpuOffset would deliver the lead instead of row 0.
    s->CpuOffset = 16;
    s->RowPitch = 16;
    s->DepthPitch = 64;
    std::vector<uint8_t> block(s->CpuOffset + 4 * s->RowPitch);
    for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i + 1);
    struct Case {
        UINT subresource;
        bool copies;
    };
    // Index 0 exists; SubresourceCount is the first index past the table and 0xFFFFFFFF the
    // largest possible one. Neither may be used to look up a layout.
    for (const Case c : {Case{0, true}, Case{r->SubresourceCount, false}, Case{0xFFFFFFFFu, false}}) {
        SCOPED_TRACE(c.subresource);
        std::vector<uint8_t> mapping(4 * 32, 0xEE);
        MapRequest q = {};
        q.Subresource = c.subresource;
        q.pData = mapping.data();
        q.RowPitch = 32;
        q.DepthPitch = 4 * 32;
        r->CopyBlockToMapping(device_, block.data(), &q);
        for (UINT row = 0; row < 4; ++row) {
            for (UINT x = 0; x < 32; ++x) {
                // Row 2, byte 3 comes from block[16 + 2 * 16 + 3] = block[51], which holds 52, and
                // lands at mapping[2 * 32 + 3] = 67. Bytes 16 to 31 of a row are padding and keep
                // 0xEE, a value the block, running from 1 to 80, does not contain.
                const uint8_t want = c.copies && x < 16 ? block[s->CpuOffset + row * s->RowPitch + x] : 0xEE;
                ASSERT_EQ(mapping[row * 32 + x], want) << "row " << row << ", byte " << x;
            }
        }
    }
    EXPECT_EQ(r->Release(device_), 0u);
}

TEST_F(ResourceTest, AnOpenedPrimarysSiblingSharesGpu0sCopyAndLeavesItToTheOriginal) {
    Make();
    TestResource* r = Create(coretest::Describe(3, 21, 4, 4));
    // The flags are set by hand on the resource and its allocation, which turns an ordinary
    // texture into an opened primary. GPU 0's handle is noted first to follow who destroys it.
    r->Desc.PropertyFlags |= tdn::kResOpened | tdn::kResPrimary;
    r->CurrentAllocation->PropertyFlags |= tdn::kResOpened | tdn::kResPrimary;
    const UINT64 gpu0 = r->CurrentAllocation->VendorHandles[0];
    device_->ClearCalls();
    ASSERT_EQ(r->SetPairMode(device_, 1), 1u);
    const MgpuAllocation* sibling = r->AllocationPair->Entries[1];
    EXPECT_EQ(sibling->VendorHandles[0], gpu0);
    EXPECT_NE(sibling->VendorHandles[1], 0u);
    // GPU 1's copy must be the sibling's own: sharing it as well would leave the pair with one
    // surface on that GPU instead of two.
    EXPECT_NE(sibling->VendorHandles[1], r->CurrentAllocation->VendorHandles[1]);
    EXPECT_EQ(CallsNamed("CreateResourceOnGpu").size(), 1u) << "only GPU 1 gets a copy of its own";
    UINT gpu0Destroys = 0;
    // Filters on GPU and handle, since the release also destroys the two separate copies on GPU 1.
    device_->OnDestroyResource = [&](UINT g, UINT64 h) {
        if (g == 0 && h == gpu0) ++gpu0Destroys;
    };
    EXPECT_EQ(r->Release(device_), 0u);
    EXPECT_EQ(gpu0Destroys, 1u) << "GPU 0's copy is destroyed once, by the allocation that opened it";
    EXPECT_EQ(device_->LiveCopies(), 0u);
}

TEST_F(ResourceTest, OpenedRecordsInArrayMajorOrderFillTheTableMipMajorAndBadCountsAreRefused) {
    Make();
    tdn::MgpuOpenedRecord records[6] = {};
    for (UINT i = 0; i < 6; ++i) {
        records[i].Width = 100 + i;
        records[i].Height = 10 + i;
    }
    records[0].Flags = 1u << 20;
    struct Case {
        const char* what;
        UINT mips, array, recordCount;
        HRESULT result;
        std::vector<UINT> widths;  // by table index
    };
    // Records run through the slices of one mip before the next mip; the table runs through the
    // mips of one slice. With 2 mips and 3 slices, table index 3 is slice 1, mip 1, whose record
    // is 1 * 3 + 1 = 4, so its width is 104. The huge counts multiply to 2^32, which is 0 in 32
    // bits and would pass a check made on the wrapped product.
    const Case cases[] = {
        {"2 mips x 3 slices", 2, 3, 6, S_OK, {100, 103, 101, 104, 102, 105}},
        {"more records than subresources", 1, 2, 6, S_OK, {100, 101}},
        {"huge counts", 0x10000, 0x10000, 6, E_INVALIDARG, {}},
        {"no subresources", 0, 4, 6, E_INVALIDARG, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tdn::MgpuResourceDesc desc = coretest::Describe(3, 21, 100, 10);
        desc.MipLevels = c.mips;
        desc.ArraySize = c.array;
        tdn::MgpuOpenedInfo v = {};
        v.MipLevels = c.mips;
        v.ArraySize = c.array;
        v.RecordCount = c.recordCount;
        v.Records = records;
        // Not passed through Init: the subresource table is the only thing built, from the
        // description and the opened records.
        TestResource* r = TestResource::Make(coretest::Describe(3, 21, 1, 1));
        EXPECT_EQ(r->BuildOpenedSubresources(device_, &v, &desc), c.result);
        // A refused call leaves the table empty. With more records than subresources the surplus
        // is ignored, so 2 of the 6 are used.
        ASSERT_EQ(r->SubresourceCount, c.widths.size());
        for (UINT j = 0; j < c.widths.size(); ++j) EXPECT_EQ(r->Subresources[j].Width, c.widths[j]) << j;
        r->Destroy(device_);
    }
}

// ---------------------------------------------------------------------------------------------
// Allocation set-up

TEST_F(ResourceTest, EachFormGetsItsAllocationsAndItsInitialDataWhereTheFormPutsIt) {
    std::vector<BYTE> bytes(1024);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = BYTE(i * 7);
    MgpuInitialData init = {bytes.data(), 1024, 1024};
    struct Case {
        const char* what;
        tdn::MgpuResourceDesc desc;
        UINT policyFlags;
        UINT configFlags;
        bool epmt;
        UINT init;
        std::vector<std::string> vendor;  // creations and opens, in order
    };
    // OpenedGpuMask names GPU 0 as the GPU the surface was opened on. The others have nothing to
    // open and need a copy created for them.
    tdn::MgpuResourceDesc flip = coretest::Describe(3, 21, 16, 16, tdn::kUsageDefault, tdn::kResOpened | tdn::kResShared);
    flip.ResourceFlags = tdn::kResFlagAllocationList;
    flip.OpenedGpuMask = 1;
    tdn::MgpuResourceDesc dynamic = coretest::Describe(1, 0, 1024, 1, tdn::kUsageDynamic, kDynamicVb);
    dynamic.InitialData = &init;
    tdn::MgpuResourceDesc pooled = coretest::Describe(1, 0, 1024, 1, tdn::kUsageDynamic);
    pooled.InitialData = &init;
    tdn::MgpuResourceDesc foreign = coretest::Describe(3, 21, 16, 16, tdn::kUsageDefault,
                                                       tdn::kResPresent | tdn::kResForeignPresent | tdn::kResAllGpus);
    // The suffix :data marks a vendor creation that was given the initial data. The shared dynamic
    // buffer shows none, as GPU 0's copy is filled through a map afterwards and GPU 1 opens that
    // same memory. The foreign present surface is refused before any vendor call.
    const Case cases[] = {
        {"a flip-chain surface opened on GPU 0 is created on GPU 1", flip, 0, 0, false, 0,
         {"OpenResourceOnGpu:0", "CreateResourceOnGpu:1"}},
        {"a shared dynamic buffer gets its data through a map of GPU 0", dynamic, 0x10000, 0, false, 0,
         {"CreateResourceOnGpu:0", "OpenResourceOnGpu:1"}},
        {"an upload-pool buffer also gets its data in the CPU block", pooled, 0, 0, true, 0,
         {"CreateResourceOnGpu:0:data", "CreateResourceOnGpu:1:data"}},
        {"a shared present surface of a foreign GPU 0 gets none", foreign, 0, tdn::kMgpuConfigGpu0Foreign, false, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Make(Options(2, 0, c.configFlags));
        int epmtStandIn = 0;
        if (c.epmt) device_->EpMtQueue = reinterpret_cast<tdn::MtWorkerThread*>(&epmtStandIn);
        policy_->PolicyFlags = c.policyFlags;
        UINT result = 0;
        TestResource* r = Create(c.desc, &result);
        EXPECT_EQ(result, c.init);
        // Creations and opens are gathered into one list, because CallsNamed takes one name at a
        // time and would lose their order relative to each other.
        std::vector<std::string> vendor;
        for (const std::string& call : device_->Calls()) {
            if (call.rfind("CreateResourceOnGpu", 0) == 0 || call.rfind("OpenResourceOnGpu", 0) == 0) vendor.push_back(call);
        }
        EXPECT_EQ(vendor, c.vendor);
        if (result == 0 && c.desc.InitialData) {
            // Whichever way the data travelled, GPU 0's copy must end up holding it.
            EXPECT_EQ(device_->CopyBytes(r->CurrentAllocation->VendorHandles[0]), bytes);
        }
        if (c.epmt) {
            // A front-end map works on the CPU block, so the block needs the initial bytes too,
            // not just the GPU copies.
            ASSERT_NE(r->CpuBlock, nullptr);
            EXPECT_EQ(std::memcmp(r->CpuBlock, bytes.data(), bytes.size()), 0);
        }
        if (r->AllocationList) {
            EXPECT_EQ(r->AllocationList->Count, 1u);
        }
        r->Destroy(device_);
        EXPECT_EQ(device_->LiveCopies(), 0u);
        Teardown();
        CoreFixture::TearDown();
    }
}

TEST_F(ResourceTest, OfferAndReclaimReachEveryGpuAndOfferingAPoolFreesItsBlocks) {
    Make();
    int epmtStandIn = 0;
    device_->EpMtQueue = reinterpret_cast<tdn::MtWorkerThread*>(&epmtStandIn);
    TestResource* r = Create(coretest::Describe(1, 0, 4096, 1, tdn::kUsageDynamic));
    ASSERT_EQ(r->RenameMode, tdn::kRenameUploadPool);
    MapRequest q = {};
    q.MapFlags = tdn::kMapWrite | tdn::kMapDiscard;
    r->LockForEpMt(device_, &q);
    r->CommitUploadBlock(device_, r->CommittedBlock.load());  // the first block goes back to the pool
    // Without a block waiting in the ring, the count of 0 after the offer would prove nothing.
    ASSERT_GT(r->RenameRing.Count, 0u);
    EXPECT_EQ(r->Offer(device_, 1), 0u);
    EXPECT_EQ(r->RenameRing.Count, 0u);
    EXPECT_EQ(r->OfferedGpuMask, 3u);
    // Starts as TRUE, so the FALSE expected below has to be written by Reclaim.
    BOOL discarded = TRUE;
    EXPECT_EQ(r->Reclaim(device_, &discarded), 0u);
    EXPECT_FALSE(discarded);
    EXPECT_EQ(r->OfferedGpuMask, 0u);
    EXPECT_EQ(CallsNamed("OfferResourcesOnGpu"), (std::vector<std::string>{"OfferResourcesOnGpu:0", "OfferResourcesOnGpu:1"}));
    EXPECT_EQ(CallsNamed("ReclaimResourcesOnGpu").size(), 2u);
    r->Destroy(device_);
}

TEST_F(ResourceTest, ExtraAllocationsForTheRuntimeAreKeptAndReleasedWithTheResource) {
    struct Case {
        const char* what;
        bool kmd2000;
        UINT values;  // 0: as many as asked
        UINT init;
        size_t creates;
        size_t deallocations;
    };
    // Three allocations on two GPUs make 6 creations. The older interface adds a probe with 2
    // more, hence 8. When the runtime returns too few values, creation stops after the probe: 2
    // creations and an Init answer of 1.
    const Case cases[] = {
        {"interface 0x2000: three allocations", true, 0, 0, 6, 1},
        {"older interface: probe, runtime values, then copies", false, 0, 0, 8, 1},
        {"older interface: too few runtime values", false, 5, 1, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Make();
        if (c.kmd2000) KmdInterface2000();
        device_->AllocationValueCount = c.values;
        policy_->Extra = 3;
        UINT result = 0;
        TestResource* r = Create(coretest::Describe(3, 21, 8, 8), &result);
        EXPECT_EQ(result, c.init);
        EXPECT_EQ(CallsNamed("CreateResourceOnGpu").size(), c.creates);
        if (result == 0) {
            EXPECT_EQ(r->ExtraAllocationCount, 3u);
            EXPECT_EQ(r->CurrentAllocation->GpuIndex[1], c.kmd2000 ? 0u : 2u);
        }
        // Also run after the failed Init, which may have left the probe's copies and the runtime's
        // allocations behind. Both must be given back, so LiveCopies is 0 and there is one
        // deallocation in all three cases.
        r->Destroy(device_);
        EXPECT_EQ(device_->LiveCopies(), 0u);
        EXPECT_EQ(CallsNamed("DeallocateAllocations").size(), c.deallocations);
        Teardown();
        CoreFixture::TearDown();
    }
}

TEST_F(ResourceTest, ASharedDynamicAllocationReleasesItsSystemBlockOnceItsFlagIsCleared) {
    Make();
    KmdInterface2000();
    TestResource* r = Create(coretest::Describe(1, 0, 256, 1, tdn::kUsageDynamic, kDynamicVb));
    MgpuAllocation* a = r->CurrentAllocation;
    // The address is saved before the release, because the allocation that holds it is gone
    // afterwards.
    auto* block = reinterpret_cast<void*>(a->SharedCreationOutput.Value);
    ASSERT_NE(block, nullptr);
    // GPU 1 took GPU 0's shared output without an open: the system-backing bit is gone.
    EXPECT_FALSE(a->PropertyFlags & tdn::kResSystemBacking);
    EXPECT_EQ(r->Release(device_), 0u);
    // VirtualFree fails on an address that is no longer reserved, so FALSE means that the release
    // has already freed the block, even though the flag that marks a system block was cleared.
    EXPECT_FALSE(VirtualFree(block, 0, MEM_RELEASE));  // released already
}

TEST(CopyBoxTest, CopiesTheBoxBetweenPitchesAndFillsOnlyFourByteElements) {
    std::vector<BYTE> src(4 * 8 * 2), dst(4 * 16 * 3, 0);
    // Values run from 1 to 64 and none is 0, so counting the zeros in the destination later shows
    // how many bytes were written.
    for (size_t i = 0; i < src.size(); ++i) src[i] = BYTE(i + 1);
    tdn::CopyBoxDesc c = {};
    c.Source = src.data();
    c.SourceRowPitch = 8;
    c.SourceSlicePitch = 32;
    c.Destination = dst.data();
    c.DestinationRowPitch = 16;
    c.DestinationSlicePitch = 64;
    c.SourceX = 1;
    c.SourceY = 1;
    c.DestinationX = 2;
    c.DestinationY = 2;
    c.DestinationZ = 1;
    c.Width = 3;
    c.Height = 2;
    c.Depth = 1;
    c.BytesPerElement = 2;
    // The source starts at 1 * 8 + 1 * 2 = byte 10 and the destination at 1 * 64 + 2 * 16 + 2 * 2
    // = byte 100. Three elements of 2 bytes are 6 bytes a row; the second row follows one pitch
    // further on each side, at bytes 18 and 116.
    tdn::CopyBox(c);
    // Row 1 of the source from byte 2 (6 bytes) lands at row 2 of slice 1 from byte 4.
    EXPECT_EQ(std::vector<BYTE>(dst.begin() + 64 + 32 + 4, dst.begin() + 64 + 32 + 10),
              std::vector<BYTE>(src.begin() + 8 + 2, src.begin() + 8 + 8));
    EXPECT_EQ(std::vector<BYTE>(dst.begin() + 64 + 48 + 4, dst.begin() + 64 + 48 + 10),
              std::vector<BYTE>(src.begin() + 16 + 2, src.begin() + 16 + 8));
    // Two rows of 6 bytes are 12, so 180 of the 192 destination bytes must still be zero. This
    // catches writes outside the box that the two comparisons above would miss.
    EXPECT_EQ(std::count(dst.begin(), dst.end(), 0), std::ptrdiff_t(dst.size() - 12));

    std::vector<BYTE> fill(16 * 2, 0);
    // Columns 1 up to 3 and rows 0 up to 2 with exclusive ends: at 4 bytes an element, bytes 4 to
    // 11 of both rows take the colour and the elements on either side stay zero.
    tdn::FillBoxDesc f = {fill.data(), 16, 32, 4, {1, 0, 0, 3, 2, 1}, {1, 2, 3, 4}};
    tdn::FillBox32(f);
    const std::vector<BYTE> row = {0, 0, 0, 0, 1, 2, 3, 4, 1, 2, 3, 4, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<BYTE>(fill.begin(), fill.begin() + 16), row);
    EXPECT_EQ(std::vector<BYTE>(fill.begin() + 16, fill.end()), row);
    f.BytesPerElement = 2;
    std::vector<BYTE> before = fill;
    // With the old colour a fill would write the bytes that are already there and go unnoticed.
    f.Colour[0] = 9;
    tdn::FillBox32(f);
    EXPECT_EQ(fill, before);
}

// ---------------------------------------------------------------------------------------------
// Display GPUs and the closing of GPUs

simkmd::DisplayTarget Target(UINT x, UINT y, UINT w, UINT h, std::vector<UINT> gpus) {
    // An entry is x, y, width, height, the number of GPUs and then their indices from word 5. The
    // loop drops indices that do not fit, but the count word keeps the full number, which is how
    // the twelve-GPU case builds an entry that claims more than it can carry.
    simkmd::DisplayTarget t = {x, y, w, h, UINT(gpus.size())};
    for (size_t i = 0; i < gpus.size() && 5 + i < t.size(); ++i) t[5 + i] = gpus[i];
    return t;
}

// Other escapes the device makes are left out, so a before-and-after comparison shows exactly
// whether the targets were asked for.
unsigned TargetEscapes() {
    unsigned n = 0;
    for (const simkmd::EscapeRecord& e : simkmd::Escapes()) n += e.code == simkmd::kEscapeDisplayTargets;
    return n;
}

TEST_F(ResourceTest, DisplayRecordsComeFromTheKernelsTargetsAndMalformedRepliesAreRefused) {
    struct Case {
        const char* name;
        std::vector<simkmd::DisplayTarget> targets;
        std::optional<std::vector<simkmd::DisplayTarget>> changed;  // after the count reply
        UINT result, mask, items, spanning;
    };
    // The last columns are answer, GPU mask, items and spanning. A refused reply gives answer 1,
    // no items and mask 1, so the display falls back to GPU 0. When the count changes between the
    // two calls, the smaller number holds: fewer targets are taken as they come, and of three
    // where one was announced only the first is read.
    const std::vector<Case> cases = {
        {"spanning two GPUs", {Target(0, 0, 800, 600, {0}), Target(800, 0, 800, 600, {1})}, {}, 0, 3, 2, 1},
        {"one target on GPU 1", {Target(0, 0, 800, 600, {1})}, {}, 0, 2, 1, 0},
        {"two GPUs, not the surface's size", {Target(0, 0, 1024, 768, {0, 1})}, {}, 0, 3, 1, 0},
        {"no targets", {}, {}, 0, 1, 0, 0},
        {"twelve GPUs in an entry", {Target(0, 0, 800, 600, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})}, {}, 1, 1, 0, 0},
        {"GPU index 2 of two", {Target(0, 0, 800, 600, {0}), Target(800, 0, 800, 600, {2})}, {}, 1, 1, 0, 0},
        {"huge count", std::vector<simkmd::DisplayTarget>(2000, Target(0, 0, 800, 600, {0})), {}, 1, 1, 0, 0},
        {"fewer on the second call", {Target(0, 0, 800, 600, {0}), Target(800, 0, 800, 600, {1})},
         std::vector<simkmd::DisplayTarget>{Target(0, 0, 800, 600, {1})}, 0, 2, 1, 0},
        {"more on the second call", {Target(0, 0, 800, 600, {1})},
         std::vector<simkmd::DisplayTarget>(3, Target(0, 0, 800, 600, {0})), 0, 1, 1, 0},
    };
    Make(Options(2, 0, tdn::kMgpuConfigLdMode));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simkmd::SetDisplayTargets(3, c.targets, 7);
        if (c.changed) simkmd::ChangeDisplayTargetsAfterCount(3, *c.changed);
        tdn::DisplayGpuRecord record = {};
        EXPECT_EQ(tdn::BuildDisplayGpuRecord(device_, 3, 800, 600, &record), c.result);
        EXPECT_EQ(record.GpuMask, c.mask);
        EXPECT_EQ(record.ItemCount, c.items);
        EXPECT_EQ(record.Spanning, c.spanning);
        // Items is null exactly when there are none, so callers can test either the pointer or the
        // count.
        EXPECT_EQ(record.Items == nullptr, c.items == 0);
        if (c.items) {
            // Word 2 of a target is its width. The cases whose list changes would report the
            // second list, which is 800 wide as well.
            EXPECT_EQ(record.Items[0].Width, c.targets[0].at(2) == 800 || c.changed ? 800u : 1024u);
            EXPECT_EQ(record.SecondValue, 7u);
        }
        // The item array belongs to whoever asked for the record. The cases without items pass
        // null here.
        tdn::PrivateHeapFree(record.Items);
    }
}

TEST_F(ResourceTest, OnlyAnAdapterDrivingOutputsPerGpuAsksTheKernelAndAFailedEscapeMeansGpu0) {
    Make(Options(2, 0));
    simkmd::SetDisplayTargets(0, {Target(0, 0, 64, 64, {1})});
    const unsigned before = TargetEscapes();
    tdn::DisplayGpuRecord record = {};
    // Without kMgpuConfigLdMode the answer is 1 with GPU 0, although the kernel would have named
    // GPU 1, and no escape is sent. A resource without a display source gets the same treatment
    // even with the flag set.
    EXPECT_EQ(tdn::BuildDisplayGpuRecord(device_, 0, 64, 64, &record), 1u);
    EXPECT_EQ(record.GpuMask, 1u);
    EXPECT_EQ(TargetEscapes(), before);

    adapter_->Config.Flags |= tdn::kMgpuConfigLdMode;
    EXPECT_EQ(tdn::BuildDisplayGpuRecord(device_, tdn::kNoVidPnSource, 64, 64, &record), 1u);
    EXPECT_EQ(TargetEscapes(), before);
    simkmd::EscapeTamper failed;
    failed.code = simkmd::kEscapeDisplayTargets;
    failed.result = STATUS_UNSUCCESSFUL;
    simkmd::TamperEscape(failed);
    // Here the escape is sent and fails. The record still has to be usable: GPU 0 and no item
    // array.
    EXPECT_NE(tdn::BuildDisplayGpuRecord(device_, 0, 64, 64, &record), 0u);
    EXPECT_EQ(record.GpuMask, 1u);
    EXPECT_EQ(record.Items, nullptr);
}

TEST_F(ResourceTest, APrimaryOnADisplaySourceRecordsItsOutputsGpusAndReplacesTheOldRecord) {
    Make(Options(2, 0, tdn::kMgpuConfigLdMode));
    policy_->Mask = 0x1;
    simkmd::SetDisplayTargets(0, {Target(0, 0, 8, 8, {0}), Target(8, 0, 8, 8, {1})});
    tdn::MgpuResourceDesc desc = coretest::Describe(3, 21, 8, 8, tdn::kUsageDefault, tdn::kResPrimary);
    desc.VidPnSourceId = 0;
    TestResource* first = Create(desc);
    UINT key = 0;
    // Records are keyed by display source, here 0, and not by resource, so two primaries on one
    // source share an entry.
    auto* record = static_cast<tdn::DisplayGpuRecord*>(tdn::HashTableFind(device_->OutputGpuMasks, &key));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->GpuMask, 3u);
    EXPECT_EQ(record->Spanning, 1u);
    // The output is shown by GPUs 0 and 1 (mask 3) while the resource has a copy on GPU 0 alone,
    // so it does not cover them.
    EXPECT_EQ(first->CoversDisplayGpus(device_), 0u);  // only on GPU 0

    simkmd::SetDisplayTargets(0, {Target(0, 0, 8, 8, {1})});
    policy_->Mask = 0x2;
    TestResource* second = Create(desc);
    EXPECT_EQ(device_->OutputGpuMasks->Count, 1u);
    // Looked up again because the second creation replaced the record; the old pointer must not be
    // used after that.
    record = static_cast<tdn::DisplayGpuRecord*>(tdn::HashTableFind(device_->OutputGpuMasks, &key));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->GpuMask, 2u);
    EXPECT_EQ(second->CoversDisplayGpus(device_), 1u);
    EXPECT_EQ(first->Release(device_), 0u);
    EXPECT_EQ(second->Release(device_), 0u);
}

TEST_F(ResourceTest, UnregisteringTheLastSpreadResourceClosesItsGpus) {
    Make(Options(3, 0));
    policy_->Mask = 0x1;
    TestResource* a = Create(coretest::Describe(3, 21, 8, 8));
    TestResource* b = Create(coretest::Describe(3, 21, 8, 8));
    // The original words are saved because the test changes them by hand. They are put back before
    // the release, so that each resource is released under the description it was created with.
    const UINT flags = a->Desc.ResourceFlags;
    const UINT64 opened = a->Desc.OpenedGpuMask;
    a->Desc.ResourceFlags |= tdn::kResFlagAllocationList;
    b->Desc.ResourceFlags |= tdn::kResFlagAllocationList;
    a->Desc.OpenedGpuMask = 0x3;
    b->Desc.OpenedGpuMask = 0x5;
    device_->RegisterResource(a);
    device_->RegisterResource(b);
    // The union of 0x3 and 0x5 is 0x7, and GPU 0 is not counted as spread, which leaves 0x6.
    EXPECT_EQ(device_->SpreadGpuMask, 0x6u);
    device_->ClearCalls();

    device_->UnregisterResource(a);
    // GPU 1 appears in a's mask alone, yet it stays open: the spread GPUs are closed together when
    // the last such resource goes, not one by one.
    EXPECT_TRUE(CallsNamed("DestroyDeviceOnGpu").empty());
    EXPECT_EQ(device_->ActiveGpuMask, 0x7u);
    device_->UnregisterResource(b);
    EXPECT_EQ(CallsNamed("DestroyDeviceOnGpu"),
              (std::vector<std::string>{"DestroyDeviceOnGpu:1", "DestroyDeviceOnGpu:2"}));
    EXPECT_EQ(device_->SpreadGpuMask, 0u);
    EXPECT_EQ(device_->ActiveGpuMask, 0x1u);
    // Closed GPUs return to the pending mask, so a later use can open them again.
    EXPECT_EQ(device_->PendingGpuMask & 0x6u, 0x6u);
    EXPECT_EQ(device_->GpuDeviceHandles[1], 0u);
    EXPECT_EQ(device_->GpuDeviceHandles[2], 0u);
    EXPECT_NE(device_->GpuDeviceHandles[0], 0u);

    // Closing again finds nothing to close.
    device_->ClearCalls();
    device_->ReleaseGpus(0x6);
    EXPECT_TRUE(CallsNamed("DestroyDeviceOnGpu").empty());
    for (TestResource* r : {a, b}) {
        // See above: the saved words go back before Release.
        r->Desc.ResourceFlags = flags;
        r->Desc.OpenedGpuMask = opened;
        EXPECT_EQ(r->Release(device_), 0u);
    }
}

TEST_F(ResourceTest, AnOpenedResourceIsDescribedByTheKernelAndAFailedEscapeFallsBack) {
    DeviceOptions o = Options(2, 0);
    o.kernel = true;
    Make(o);
    simkmd::SetResourceDescription(0x77, {640, 480, 28, 0, 0, 2, 1 | 4, 60, 1});
    struct Case {
        const char* name;
        bool fail;
        UINT width, height, source;
        INT format;
    };
    // When the escape works, the kernel's 640 x 480, format 28 and source 2 win over the
    // arguments. When it fails, the size 16 x 8 and format 21 passed by the caller are used, with
    // source 0. The call answers S_OK both ways.
    for (const Case& c : {Case{"served", false, 640, 480, 2, 28}, Case{"failed", true, 16, 8, 0, 21}}) {
        SCOPED_TRACE(c.name);
        if (c.fail) {
            simkmd::EscapeTamper failed;
            failed.code = simkmd::kEscapeDescribeResource;
            failed.result = STATUS_UNSUCCESSFUL;
            simkmd::TamperEscape(failed);
        }
        TestResource* r = Create(coretest::Describe(3, 21, 4, 4));
        tdn::MgpuResourceDesc d = {};
        ASSERT_EQ(r->DescribeOpenedByEscape(device_, 0x77, TRUE, 16, 8, 21, &d), S_OK);
        EXPECT_EQ(d.Width, c.width);
        EXPECT_EQ(d.Height, c.height);
        EXPECT_EQ(d.Format, c.format);
        EXPECT_EQ(d.VidPnSourceId, c.source);
        EXPECT_EQ(r->SubresourceCount, 1u);
        // The subresource table is rebuilt from the same description; the 4 x 4 it was created
        // with must be gone.
        EXPECT_EQ(r->Subresources[0].Width, c.width);
        EXPECT_EQ(r->Release(device_), 0u);
    }
}


// ---------------------------------------------------------------------------------------------
// Closing GPUs nothing needs, the display mode on the output's GPU, the service's mode

class ActivationTest : public ResourceTest {
protected:
    // Three GPUs opened on first use, the adapter on GPU 0 alone, outputs driven per GPU; the
    // kernel driver says output 0 at 8 x 8 is shown by `shown`.
    void MakeLazy(const std::vector<UINT>& shown) {
        Make(Options(3, 0, tdn::kMgpuConfigLdMode));
        // Set after Make, so all three GPUs are already open and the test can watch them being
        // closed. Narrowing the adapter's mask to GPU 0 leaves the other two without that reason
        // to stay.
        device_->DeviceFlags |= tdn::kDeviceFlagLazyOpen;
        adapter_->GpuMask = 1;
        simkmd::SetDisplayTargets(0, {Target(0, 0, 8, 8, shown)});
    }
    TestResource* Primary(UINT mask) {
        policy_->Mask = mask;
        tdn::MgpuResourceDesc desc = coretest::Describe(3, 21, 8, 8, tdn::kUsageDefault, tdn::kResPrimary);
        desc.VidPnSourceId = 0;
        return Create(desc);
    }
};

// Only a changed set of display resources on a device that opens GPUs on first use closes GPUs:
// then those neither the adapter, GPU 0 nor an output of a display resource needs, and a display
// resource loses its instances on GPUs outside them.
TEST_F(ActivationTest, UnusedGpusAreClosedOnlyAfterTheDisplayResourcesChanged) {
    MakeLazy({1});
    TestResource* r = Primary(0x7);
    // Creating a primary has changed the set of display resources, which raises the flag. The test
    // clears it next to show that without it nothing is closed.
    ASSERT_NE(device_->DeviceFlags & tdn::kDeviceFlagReevaluateGpus, 0u);

    device_->DeviceFlags &= ~tdn::kDeviceFlagReevaluateGpus;
    device_->ClearCalls();
    device_->ReleaseUnusedGpus();
    EXPECT_TRUE(CallsNamed("DestroyDeviceOnGpu").empty());
    EXPECT_EQ(device_->ActiveGpuMask, 0x7u);

    device_->DeviceFlags |= tdn::kDeviceFlagReevaluateGpus;
    // GPU 0 is kept for the adapter and GPU 1 because it shows the output, so 0x7 shrinks to 0x3
    // and GPU 2 alone is closed. The primary gives up its copy there and notes the GPU as pending.
    device_->ReleaseUnusedGpus();
    EXPECT_EQ(CallsNamed("DestroyDeviceOnGpu"), std::vector<std::string>{"DestroyDeviceOnGpu:2"});
    EXPECT_EQ(device_->ActiveGpuMask, 0x3u);
    EXPECT_EQ(device_->PendingGpuMask & 0x4u, 0x4u);
    EXPECT_EQ(device_->DeviceFlags & tdn::kDeviceFlagReevaluateGpus, 0u);
    EXPECT_EQ(r->GpuMask, 0x3u);
    EXPECT_EQ(r->PendingGpuMask & 0x4u, 0x4u);
    EXPECT_EQ(r->Release(device_), 0u);
}

// The mode goes to the lowest GPU that shows the resource's output (GPU 0 without a record); a
// primary not on every GPU of its output is refused; a success re-evaluates the GPU set.
TEST_F(ActivationTest, TheDisplayModeGoesToTheOutputsLowestGpu) {
    struct Case {
        const char* name;
        std::vector<UINT> shown;
        UINT resourceMask;
        bool primary;
        UINT vendorResult;
        std::vector<std::string> calls;
        UINT result;
        bool reevaluate;
    };
    // The list {2, 1} shows that the lowest index wins and not the first one named. In the third
    // case mask 0x3 lacks GPU 2, so the change is refused before any vendor call. A vendor refusal
    // does show its call, but like the other failure it leaves the flag clear.
    const std::vector<Case> cases = {
        {"shown by GPUs 1 and 2", {2, 1}, 0x7, true, 0, {"SetDisplayModeOnGpu:1"}, 0, true},
        {"shown by GPU 2", {2}, 0x7, true, 0, {"SetDisplayModeOnGpu:2"}, 0, true},
        {"not on every showing GPU", {1, 2}, 0x3, true, 0, {}, 1, false},
        {"the vendor refuses", {2}, 0x7, true, 1, {"SetDisplayModeOnGpu:2"}, 1, false},
        {"not a primary: no record, GPU 0", {2}, 0x7, false, 0, {"SetDisplayModeOnGpu:0"}, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeLazy(c.shown);
        policy_->Mask = c.resourceMask;
        tdn::MgpuResourceDesc desc =
            coretest::Describe(3, 21, 8, 8, tdn::kUsageDefault, c.primary ? UINT(tdn::kResPrimary) : 0u);
        desc.VidPnSourceId = 0;
        TestResource* r = Create(desc);
        // Not made through the primary's creation: the record comes from the mode change.
        if (device_->OutputGpuMasks) tdn::HashTableClear(device_->OutputGpuMasks);
        // Creating a primary raises this flag by itself. Cleared here, it can afterwards only come
        // from the mode change.
        device_->DeviceFlags &= ~tdn::kDeviceFlagReevaluateGpus;
        device_->DisplayModes = true;
        device_->DisplayModeResult = c.vendorResult;
        device_->ClearCalls();
        EXPECT_EQ(device_->SetDisplayModeOnDisplayGpu(r, 3), c.result);
        EXPECT_EQ(CallsNamed("SetDisplayModeOnGpu"), c.calls);
        EXPECT_EQ((device_->DeviceFlags & tdn::kDeviceFlagReevaluateGpus) != 0, c.reevaluate);
        EXPECT_EQ(r->Release(device_), 0u);
        Teardown();
        CoreFixture::TearDown();
    }
}


// The service's mode by kind, through its entry with arguments (a failure there is the answer),
// or without it the plain entry, which takes no value; nothing on a link of kind 5.
TEST_F(ActivationTest, TheServiceModeGoesThroughItsEntryByKind) {
    Make(Options(2, 2));
    ASSERT_NE(device_->Qop, nullptr);
    struct Case {
        UINT kind, value, flag, mode;
    };
    // Kinds 0 to 3 map to modes 3, 6, 0 and 1, and kind 9, which is none of these, gets mode 0.
    // The value passes through unchanged, but only the lowest bit of the flag does: 3 arrives as
    // 1.
    for (const Case& c : {Case{0, 7, 3, 3}, Case{1, 0, 0, 6}, Case{2, 1, 1, 0}, Case{3, 2, 0, 1}, Case{9, 0, 1, 0}}) {
        SCOPED_TRACE(c.kind);
        simgpu::ClearLog();
        EXPECT_EQ(device_->SetQopMode(c.kind, c.value, c.flag), 0u);
        std::vector<simgpu::Call> modes;
        for (const simgpu::Call& call : simgpu::Log()) {
            if (call.function == "QopMode") modes.push_back(call);
        }
        ASSERT_EQ(modes.size(), 1u);
        EXPECT_EQ(modes[0].gpu, 0u);
        EXPECT_EQ(modes[0].Arg("mode"), c.mode);
        EXPECT_EQ(modes[0].Arg("value"), c.value);
        EXPECT_EQ(modes[0].Arg("flag"), c.flag & 1u);
    }
    simgpu::FailCall("QopMode");
    EXPECT_NE(device_->SetQopMode(0, 0, 0), 0u);

    tdn::QopServiceTable plain = *device_->Qop->Table;
    // Without slot 35 the mode takes the plain entry. That entry has no place for a value, so
    // value 0 succeeds and value 4 is answered with 1, and the log shows no QopMode call.
    plain.Slots[35] = nullptr;
    const tdn::QopServiceTable* kept = device_->Qop->Table;
    device_->Qop->Table = &plain;
    simgpu::ClearLog();
    EXPECT_EQ(device_->SetQopMode(0, 0, 0), 0u);
    EXPECT_EQ(device_->SetQopMode(0, 4, 0), 1u);
    EXPECT_EQ(simgpu::CallCount("QopMode"), 0u);
    // The changed table is a local of this test, so the device gets its own back before the scope
    // ends and teardown uses it.
    device_->Qop->Table = kept;

    adapter_->LinkKind5 = 1;
    // Armed so that a call reaching the service would fail. The 0 answer and the empty log
    // together show that none was made, and ClearFailures then removes the failure nobody used.
    simgpu::FailCall("QopMode");
    EXPECT_EQ(device_->SetQopMode(0, 0, 0), 0u);
    EXPECT_EQ(simgpu::CallCount("QopMode"), 0u);
    simgpu::ClearFailures();
}

// A GPU opened on first use joins the service's coverage once (its LoadDevice after the workers
// ran dry); a failing LoadDevice leaves it open but outside the coverage.
TEST_F(ActivationTest, AGpuOpenedOnFirstUseJoinsTheServiceOnce) {
    for (const bool loads : {true, false}) {
        SCOPED_TRACE(loads);
        Make(Options(2, 2));
        ASSERT_NE(device_->Qop, nullptr);
        // Make opened both GPUs, so GPU 1 is closed first. The two checks confirm that it has left
        // the service's mask and has no device handle.
        device_->ReleaseGpus(0x2);
        ASSERT_EQ(device_->Qop->GpuMask & 0x2u, 0u);
        ASSERT_EQ(device_->GpuDeviceHandles[1], 0u);
        if (!loads) simgpu::FailCall("QdxInitQopServices", 0, 100);
        device_->ClearCalls();
        // Answers 0 in both cases: a GPU that the service could not load is still usable as a
        // device, it just stays outside Qop->GpuMask.
        EXPECT_EQ(tdn::EnsureGpuDevice(device_, 1), 0u);
        EXPECT_NE(device_->GpuDeviceHandles[1], 0u);
        EXPECT_EQ(device_->ActiveGpuMask & 0x2u, 0x2u);
        EXPECT_EQ(device_->PendingGpuMask & 0x2u, 0u);
        EXPECT_EQ((device_->Qop->GpuMask & 0x2u) != 0, loads);
        const UINT64 handle = device_->GpuDeviceHandles[1];
        // The GPU is no longer pending, so the second call changes nothing and the handle stays
        // the same.
        EXPECT_EQ(tdn::EnsureGpuDevice(device_, 1), 0u);
        EXPECT_EQ(device_->GpuDeviceHandles[1], handle);
        // Cleared before the teardown, so that the armed failure does not carry over into the next
        // Make.
        simgpu::ClearFailures();
        Teardown();
        CoreFixture::TearDown();
    }
}

}  // namespace
}  // namespace coretest
