// Device initialisation and teardown over the test flavour, the real cross-GPU service table
// and the simulated GPUs.
#include "core_fixture.h"

#include "core/mgpu_device_init.h"
#include "core/mgpu_objects.h"
#include "core/mgpu_policy.h"
#include "core/xfer_engine.h"
#include "policy/base_policy.h"
#include "settings/mgpu_settings.h"
#include "simgpu/simgpu.h"

#include <algorithm>
#include <functional>

namespace coretest {
namespace {

class DeviceInitTest : public CoreFixture {
protected:
    void SetUp() override { tdn::RegisterBasePolicy(); }
    void TearDown() override {
        Teardown();
        tdn::RegisterBasePolicy();
        CoreFixture::TearDown();
    }

    // A device without a QopDevice yet, its vendor devices open through the fixture.
    void Make(DeviceOptions o = {}) {
        o.qop = false;
        Build(o);
        ConnectGpuDevices();
        table_ = adapter_->QopServices;
    }
    // GPU g's vendor device closed and the GPU made pending.
    void MakePending(UINT g) {
        CloseGpu(g);
        device_->GpuDeviceHandles[g] = 0;
        device_->ActiveGpuMask &= ~(1u << g);
        device_->PendingGpuMask |= 1u << g;
    }
    UINT Init(UINT kind = tdn::kModeAfr) { return tdn::InitMgpuDevice(device_, &table_, kind); }
    void Teardown() {
        if (!device_) return;
        tdn::TeardownMgpuDevice(device_);
        tdn::PrivateHeapFree(device_);  // the deleting destructor ran with flag 0
        device_ = nullptr;
    }
    // The flavour's calls named `name`, in order.
    std::vector<std::string> CallsNamed(const std::string& name) {
        std::vector<std::string> out;
        for (const std::string& c : device_->Calls()) {
            if (c.compare(0, name.size() + 1, name + ":") == 0) out.push_back(c);
        }
        return out;
    }

    tdn::QopServiceTable table_ = {};
};

TEST_F(DeviceInitTest, ASuccessfulInitialisationFillsTheDeviceAndTeardownReleasesItInOrder) {
    Make();
    ASSERT_EQ(Init(), 0u);
    EXPECT_NE(device_->Qop, nullptr);
    EXPECT_NE(device_->FormatTranslator, nullptr);
    ASSERT_NE(device_->Policy, nullptr);
    EXPECT_EQ(device_->PolicyGpuMask, 1u);  // the adapter's primary GPU
    EXPECT_EQ(device_->BroadcastGpuMask, 1u);
    EXPECT_TRUE(device_->DeviceFlags & tdn::kDeviceFlagImmediateState);
    ASSERT_NE(device_->XferEngine, nullptr);
    EXPECT_EQ(device_->XferEngine->StagingSyncCount, 2u);
    EXPECT_NE(device_->HudBitmapCache, nullptr);
    EXPECT_NE(device_->UploadResourceCache, nullptr);
    EXPECT_NE(device_->OutputGpuMasks, nullptr);
    EXPECT_NE(device_->AllocationRegistry, nullptr);
    EXPECT_NE(device_->ResourceRegistry, nullptr);
    EXPECT_NE(device_->ObjectRegistry, nullptr);
    EXPECT_NE(device_->QpcFrequency, 0);
    // Without GPU 0 foreign no context is fetched (empty context mask).
    EXPECT_EQ(device_->GpuContextHandles[0], 0u);

    // Entries of the caches are released with their tables.
    auto* entry = tdn::PrivateHeapAlloc(32);
    UINT64 key = 7;
    ASSERT_EQ(tdn::HashTableInsert(device_->UploadResourceCache, entry, &key), 0u);

    device_->ClearCalls();
    unsigned destroys = DriverCalls("DestroyDevice");
    Teardown();
    EXPECT_EQ(DriverCalls("DestroyDevice") - destroys, 2u);
    for (UINT g = 0; g < 2; ++g) EXPECT_EQ(handles_[g], 0u) << g;
}

TEST_F(DeviceInitTest, TeardownOrderStartsWithTheFlavourAndEndsWithTheVendorDevices) {
    Make();
    ASSERT_EQ(Init(), 0u);
    device_->ClearCalls();
    std::vector<std::string> calls;
    device_->CloseGpu = [&](UINT g) {
        calls = device_->Calls();
        CloseGpu(g);
    };
    Teardown();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "BeginTeardown:0");
    EXPECT_EQ(calls.back(), "DestroyDeviceOnGpu:1");
}

// Each step that can fail in turn: initialisation answers 1 and teardown cleans up whatever was
// made, with no leak (AddressSanitizer) and no crash.
TEST_F(DeviceInitTest, EachFailingStepFailsInitialisationAndTeardownCleansUp) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    auto cannotOpen = [this] { device_->OpenGpu = [](UINT) { return UINT64(0); }; };
    const Case kCases[] = {
        {"no translator", [this] { device_->TranslatorKind = TestDevice::kNoTranslator; }},
        {"invalid translator", [this] { device_->TranslatorKind = TestDevice::kInvalidTranslator; }},
        {"no policy", [] { tdn::SetMgpuPolicyFactory(nullptr); }},
        {"no Qop", [this] { table_.Slots[tdn::kQopInit] = nullptr; }},
        {"pending GPU without Qop cannot open",
         [&, this] {
             table_.Slots[tdn::kQopInit] = nullptr;
             MakePending(1);
             cannotOpen();
         }},
        {"pending GPU with Qop cannot open",
         [&, this] {
             table_.Slots[tdn::kQopLoadDevice] = nullptr;
             MakePending(1);
             cannotOpen();
         }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Make();
        c.arrange();
        EXPECT_EQ(Init(), 1u);
        EXPECT_NE(device_->QpcFrequency, 0);
        Teardown();
        tdn::RegisterBasePolicy();
        CoreFixture::TearDown();
    }
}

TEST_F(DeviceInitTest, KindThreeFailsAtOnceTouchingNothing) {
    Make();
    EXPECT_EQ(Init(tdn::kModeNone), 1u);
    EXPECT_EQ(device_->Qop, nullptr);
    EXPECT_EQ(device_->Policy, nullptr);
    EXPECT_EQ(device_->FormatTranslator, nullptr);
    EXPECT_EQ(device_->HudBitmapCache, nullptr);
    EXPECT_EQ(device_->FrameIntervalMs, 0u);
    EXPECT_NE(device_->QpcFrequency, 0);
    EXPECT_TRUE(device_->Calls().empty());
}

TEST_F(DeviceInitTest, PendingGpusStayPendingOnTheLayerTableAndOpenWithoutLoadDevice) {
    // The layer's table offers all four lazy-opening services.
    Make();
    MakePending(1);
    ASSERT_EQ(Init(), 0u);
    EXPECT_EQ(device_->PendingGpuMask, 2u);
    EXPECT_TRUE(device_->DeviceFlags & tdn::kDeviceFlagLazyOpen);
    EXPECT_TRUE(CallsNamed("CreateGpuDevice").empty());
    EXPECT_EQ(device_->Qop->GpuMask, 1u);
    Teardown();
    CoreFixture::TearDown();

    // A copy of the table without slot 31: the pending GPU opens now and a second QopDevice
    // covers both GPUs.
    Make();
    table_.Slots[tdn::kQopLoadDevice] = nullptr;
    MakePending(1);
    ASSERT_EQ(Init(), 0u);
    EXPECT_EQ(device_->PendingGpuMask, 0u);
    EXPECT_EQ(device_->ActiveGpuMask, 3u);
    EXPECT_FALSE(device_->DeviceFlags & tdn::kDeviceFlagLazyOpen);
    EXPECT_EQ(CallsNamed("CreateGpuDevice"), std::vector<std::string>{"CreateGpuDevice:1"});
    EXPECT_NE(device_->GpuDeviceHandles[1], 0u);
    EXPECT_EQ(device_->Qop->GpuMask, 3u);
}

UINT ContextAnswer(void*, void* record) {
    auto* r = static_cast<tdn::QopContextRecord*>(record);
    r->Handle = 0xC000 + r->Gpu * 0x10 + r->Kind;
    return 0;
}

UINT EngineAnswer(void*, void*) { return 0; }

struct CopyEnginePolicy final : tdn::BasePolicy {
    explicit CopyEnginePolicy(tdn::MgpuDevice* d) : BasePolicy(d) {}
    UINT NeedsCopyEngine(UINT) override { return 1; }
    UINT IsAfrEnabled() override { return 1; }
    static tdn::MgpuPolicy* Make(tdn::MgpuDevice* d, UINT) {
        auto* p = new CopyEnginePolicy(d);
        p->Init();
        return p;
    }
};

// Copy engines and GPU contexts by GPU 0's kind, the primary GPU, the LD mode, link kind 5 and
// settings word 43 (the layer answers 3 at slots 20 and 22: a table copy answers them here).
TEST_F(DeviceInitTest, CopyEnginesAndContextsFollowTheForeignGpu0AndTheLinks) {
    struct Case {
        const char* name;
        UINT flags;
        UINT primary;
        UINT link5;
        bool enginesWanted;
        UINT64 gpu0Context;
    };
    static const Case kCases[] = {
        {"own GPU 0", 0, 0, 0, true, 0},
        {"foreign GPU 0, primary 0", tdn::kMgpuConfigGpu0Foreign, 0, 0, false, 0},
        {"foreign GPU 0, primary 0, LD mode", tdn::kMgpuConfigGpu0Foreign | tdn::kMgpuConfigLdMode, 0, 0, false, 0xC000},
        {"foreign GPU 0, primary 0, link kind 5", tdn::kMgpuConfigGpu0Foreign, 0, 1, false, 0xC000},
        {"foreign GPU 0, primary 1", tdn::kMgpuConfigGpu0Foreign, 1, 0, true, 0xC000},
    };
    tdn::SetMgpuPolicyFactory(&CopyEnginePolicy::Make);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        DeviceOptions o;
        o.configFlags = c.flags;
        Make(o);
        adapter_->PrimaryGpu = c.primary;
        adapter_->LinkKind5 = c.link5;
        table_.Slots[tdn::kQopCreateEngine] = &EngineAnswer;
        table_.Slots[tdn::kQopGetContextHandle] = &ContextAnswer;
        // Settings word 43 defaults to 1 without settings.
        ASSERT_EQ(device_->SettingsWord(tdn::MgpuSettings::CopyEnginesEnable), 1u);
        ASSERT_EQ(Init(), 0u);
        for (UINT g = 0; g < 2; ++g) EXPECT_EQ(device_->CopyEngineOpen[g], c.enginesWanted ? 1u : 0u) << g;
        EXPECT_EQ(device_->GpuContextHandles[0], c.gpu0Context);
        EXPECT_EQ(device_->GpuContextHandles[1], 0u);
        EXPECT_EQ(device_->CopyEngineContextFlag, 0u);  // set only during GPU 0's creation
        Teardown();
        CoreFixture::TearDown();
    }
}

}  // namespace
}  // namespace coretest
