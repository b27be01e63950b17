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
#include "simrt/runtime.h"

#include <string>
#include <vector>

namespace {

using coretest::DirectDeviceFixture;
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

class SyncObjectsTest : public DirectDeviceFixture {
protected:
    void TearDown() override {
        if (device_ && outputs_) {
            tdn::HashTableDestroy(device_->OutputGpuMasks);
            device_->OutputGpuMasks = savedOutputs_;
        }
        ReleaseResources();
        TearDownInitialisedDevice();
        CoreFixture::TearDown();
    }

    // A device of `gpus` GPUs on the service table without workers, with the suite's policy.
    void Make(UINT gpus, UINT configFlags = 0) {
        MakeDevice(gpus, {}, 0, configFlags, true);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_NE(device_->Policy, nullptr);
        tdn::MgpuPolicy::Destroy(device_->Policy);
        policy_ = new SyncPolicy(device_);
        policy_->Init();
        device_->Policy = policy_;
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
        if (!policy_->PresentSyncTable) return nullptr;
        return static_cast<tdn::PresentSyncHolder*>(tdn::HashTableFind(policy_->PresentSyncTable, &ref));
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

    SyncPolicy* policy_ = nullptr;
    bool outputs_ = false;
    tdn::HashTable* savedOutputs_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Present surfaces written on one GPU

// Each write signals the written surface's object on the copy engine, then waits for the
// surface written before it there; a surface still signalled is consumed first; a second
// resource written as the same object does not wait on itself.
TEST_F(SyncObjectsTest, SurfaceWritesWaitForTheSurfaceWrittenBeforeThemOnTheirGpu) {
    Make(2);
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
        policy_->SetCurrentGpu(s.gpu);
        policy_->SharedEngine = s.sharedEngine;
        simgpu::ClearLog();
        policy_->SyncSurfaceAccess(s.write, s.surface, 0, s.second, 0);
        EXPECT_EQ(DriverOrder(), s.order);
        EXPECT_EQ(policy_->SameSurfaceSync, s.same);
        const AllocationRef written =
            s.write ? Ref(s.second && !s.sharedEngine ? s.second : s.surface, s.gpu) : AllocationRef{};
        EXPECT_EQ(policy_->LastRef[s.gpu].Value, written.Value);
        EXPECT_EQ(policy_->LastRef[s.gpu].Bits, written.Bits);
    }
}

}  // namespace
