// The base policy and the objects whose creation masks it chooses, over the test flavour.
#include "core_fixture.h"

#include "core/mgpu_objects.h"
#include "core/mgpu_policy.h"
#include "core/mgpu_query.h"
#include "mt/mt_worker_thread.h"
#include "policy/base_policy.h"

#include <atomic>
#include <new>

namespace coretest {
namespace {

TEST(BasePolicyTest, KindsThatMakeAPolicyGetOneStartingOnThePrimaryGpu) {
    tdn::RegisterBasePolicy();
    FlavourOnAdapter f(2);
    f.adapter->PrimaryGpu = 1;
    for (UINT kind : {0u, 3u, 6u}) EXPECT_EQ(tdn::MgpuPolicy::Create(f.device, kind), nullptr) << kind;
    EXPECT_EQ(f.device->DeviceFlags & tdn::kDeviceFlagImmediateState, 0u);
    for (UINT kind : {1u, 2u, 4u, 5u}) {
        SCOPED_TRACE(kind);
        f.device->DeviceFlags &= ~tdn::kDeviceFlagImmediateState;
        tdn::MgpuPolicy* p = tdn::MgpuPolicy::Create(f.device, kind);
        ASSERT_NE(p, nullptr);
        EXPECT_NE(f.device->DeviceFlags & tdn::kDeviceFlagImmediateState, 0u);
        EXPECT_EQ(p->CurrentGpu, 1u);
        EXPECT_EQ(f.device->PolicyGpuMask, 2u);
        EXPECT_EQ(f.device->BroadcastGpuMask, 2u);
        EXPECT_EQ(p->NeedsCopyEngine(0) | p->IsAfrEnabled() | p->UsesSharedEngine() | p->IsQueryOverridden(nullptr), 0u);
        // Without immediate state changes the broadcast mask stays empty.
        f.device->DeviceFlags &= ~tdn::kDeviceFlagImmediateState;
        p->SetCurrentGpu(0);
        EXPECT_EQ(f.device->PolicyGpuMask, 1u);
        EXPECT_EQ(f.device->BroadcastGpuMask, 0u);
        tdn::MgpuPolicy::Destroy(p);
    }
}

TEST(BasePolicyTest, DrawsOnEachGpuOfItsMaskAndCreatesByPurpose) {
    tdn::RegisterBasePolicy();
    FlavourOnAdapter f(3);
    f.device->Policy = tdn::MgpuPolicy::Create(f.device, tdn::kModeAfr);
    ASSERT_NE(f.device->Policy, nullptr);
    int record = 0;
    f.device->Policy->GpuMask = 0x5;
    f.device->Draw(&record);
    EXPECT_EQ(f.TakeCalls(), (std::vector<std::string>{"DrawOnGpu:0", "DrawOnGpu:2"}));

    const UINT purposes[] = {1, 2, 5};
    for (UINT purpose : purposes) {
        EXPECT_EQ(f.device->Policy->GetCreateMask(&purpose), f.device->GetGpuMaskForPurpose(purpose));
        EXPECT_EQ(f.device->Policy->GetStateCreateMask(&purpose), f.device->GetGpuMaskForPurpose(purpose));
    }
    // A query description with context-type bit 4 takes the policy's mask.
    tdn::MgpuQueryDesc desc = {0, 0, 0, 5, 0x10};
    EXPECT_EQ(f.device->Policy->GetQueryCreateMask(&desc), 0x5u);
    desc.ContextType = 0xFF000000u;
    EXPECT_EQ(f.device->Policy->GetQueryCreateMask(&desc), 0x7u);
    tdn::MgpuPolicy::Destroy(f.device->Policy);
    f.device->Policy = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Element layouts and shaders made on the policy's masks

template <typename Base>
class Stored final : public Base {
public:
    static Stored* Make() {
        void* memory = tdn::PrivateHeapAlloc(sizeof(Stored));
        return memory ? ::new (memory) Stored() : nullptr;
    }
    void DeletingDestructor(UINT flags) override {
        this->~Stored();
        if (flags & 1u) tdn::PrivateHeapFree(this);
    }
};

struct ShaderInfoService {
    static inline std::atomic<int> calls{0};
    static inline std::atomic<UINT> gpu{99};
    static inline std::atomic<UINT64> handle{0};
    static inline std::atomic<bool> workerParked{false};
    static inline tdn::MtWorkerThread* worker = nullptr;
    static UINT Answer(void*, void* record) {
        auto* r = static_cast<tdn::QopShaderInfoRecord*>(record);
        ++calls;
        gpu = r->Gpu;
        handle = r->Handle;
        workerParked = worker && worker->StallRequest.load() == 1 && worker->StallInProgress.load() == 0;
        r->ValueA = 0x11;
        r->ValueB = 0x22;
        return 0;
    }
};

class CreationMaskTest : public CoreFixture {
protected:
    void Make(UINT configFlags = 0) {
        tdn::RegisterBasePolicy();
        DeviceOptions o;
        o.configFlags = configFlags;
        Build(o);
        table_ = adapter_->QopServices;
        table_.Slots[tdn::kQopGetShaderInfo] = &ShaderInfoService::Answer;
        device_->Qop->Table = &table_;
        device_->Policy = tdn::MgpuPolicy::Create(device_, tdn::kModeAfr);
        ASSERT_NE(device_->Policy, nullptr);
        ShaderInfoService::calls = 0;
    }
    void TearDown() override {
        if (device_) {
            if (device_->Qop) device_->Qop->Table = &adapter_->QopServices;
            tdn::MgpuPolicy::Destroy(device_->Policy);
            device_->Policy = nullptr;
        }
        CoreFixture::TearDown();
    }
    tdn::QopServiceTable table_ = {};
};

TEST_F(CreationMaskTest, ALayoutFailingOnGpu1KeepsItsGpu0HandleForDestroy) {
    Make();
    auto* layout = Stored<tdn::MgpuElementLayout>::Make();
    tdn::MgpuObjectCreateDesc desc = {5, 0, 0, 0, nullptr, nullptr};
    device_->FailCreateOnGpu = 1;
    EXPECT_EQ(tdn::InitElementLayoutObject(layout, device_, &desc), 0u);
    EXPECT_NE(layout->GpuHandles[0], 0u);
    EXPECT_EQ(layout->GpuHandles[1], 0u);
    device_->ClearCalls();
    tdn::DestroyElementLayoutObject(layout, device_);
    EXPECT_EQ(device_->Calls(), std::vector<std::string>{"DestroyElementLayoutOnGpu:0"});
}

// The shader information: asked on the lowest GPU of PolicyGpuMask with that GPU's worker parked,
// unless GPU 0 is foreign and primary, the mask is empty or the shader has no handle there.
TEST_F(CreationMaskTest, ShaderInformationIsAskedOnTheLowestPolicyGpuThatHoldsTheShader) {
    struct Case {
        const char* name;
        UINT configFlags;
        UINT purpose;     // the creation mask
        UINT policyMask;  // PolicyGpuMask
        bool slot14;
        int asked;
        UINT gpu;
    };
    static const Case kCases[] = {
        {"GPU 1 of the policy", 0, 5, 0x2, true, 1, 1},
        {"lowest of two", 0, 5, 0x3, true, 1, 0},
        {"empty policy mask", 0, 5, 0x0, true, 0, 0},
        {"no handle on the policy GPU", 0, 1, 0x2, true, 0, 0},
        {"GPU 0 foreign and primary", tdn::kMgpuConfigGpu0Foreign, 5, 0x1, true, 0, 0},
        {"the layer's slot 14", 0, 5, 0x1, false, 0, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Make(c.configFlags);
        if (!c.slot14) table_.Slots[tdn::kQopGetShaderInfo] = adapter_->QopServices.Slots[tdn::kQopGetShaderInfo];
        device_->PolicyGpuMask = c.policyMask;
        ShaderInfoService::worker = device_->GpuMt.GpuQueues[c.gpu];
        auto* shader = Stored<tdn::MgpuShader>::Make();
        tdn::MgpuObjectCreateDesc desc = {c.purpose, 0, 3, 0, nullptr, nullptr};
        ASSERT_EQ(tdn::InitShaderObject(shader, device_, &desc), 1u);
        EXPECT_EQ(shader->ShaderKind, 3u);
        EXPECT_EQ(shader->CreateMask, device_->GetGpuMaskForPurpose(c.purpose));
        EXPECT_EQ(ShaderInfoService::calls.load(), c.asked);
        if (c.asked) {
            EXPECT_EQ(ShaderInfoService::gpu.load(), c.gpu);
            EXPECT_EQ(ShaderInfoService::handle.load(), shader->GpuHandles[c.gpu]);
            EXPECT_TRUE(ShaderInfoService::workerParked.load());
            EXPECT_EQ(shader->InfoA, 0x11u);
            EXPECT_EQ(shader->InfoB, 0x22u);
        } else {
            EXPECT_EQ(shader->InfoA, 0xFFFFFFFFu);
            EXPECT_EQ(shader->InfoB, 0xFFFFFFFFu);
        }
        tdn::DestroyShaderObject(shader, device_);
        ShaderInfoService::worker = nullptr;
        TearDown();
    }
}

}  // namespace
}  // namespace coretest
