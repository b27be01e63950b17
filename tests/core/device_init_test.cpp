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
#include "simkmd/simkmd.h"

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
    // Initialisation on settings of the adapter's own, `word` set from the registry.
    UINT InitWithWord(UINT word, UINT value) {
        if (!adapter_->Settings) {
            if (tdn::MgpuSettings::Create(nullptr, nullptr, nullptr, &adapter_->Settings) != 0) return 2;
            ownSettings_ = true;
        }
        adapter_->Settings->SetWord(word, value, tdn::SettingSource::Registry);
        return Init();
    }
    void Teardown() {
        if (!device_) return;
        tdn::TeardownMgpuDevice(device_);
        tdn::PrivateHeapFree(device_);  // the deleting destructor ran with flag 0
        device_ = nullptr;
        if (ownSettings_ && adapter_) {
            delete adapter_->Settings;
            adapter_->Settings = nullptr;
        }
        ownSettings_ = false;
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
    bool ownSettings_ = false;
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

// QopInit refused once, then the layer's own.
tdn::PFN_QOP_SERVICE g_layerInit = nullptr;
int g_initCalls = 0;
UINT InitRefusedOnce(void* handle, void* record) {
    if (g_initCalls++ == 0) return 1;
    return g_layerInit(handle, record);
}

// Without a first QopDevice the pending GPUs open at once, and the second attempt covers them.
TEST_F(DeviceInitTest, AFirstCrossGpuHandleThatFailsIsMadeAgainOnceThePendingGpusAreOpen) {
    Make();
    MakePending(1);
    g_layerInit = table_.Slots[tdn::kQopInit];
    g_initCalls = 0;
    table_.Slots[tdn::kQopInit] = &InitRefusedOnce;
    ASSERT_EQ(Init(), 0u);
    EXPECT_EQ(g_initCalls, 2);
    EXPECT_EQ(CallsNamed("CreateGpuDevice"), std::vector<std::string>{"CreateGpuDevice:1"});
    ASSERT_NE(device_->Qop, nullptr);
    EXPECT_EQ(device_->Qop->GpuMask, 3u);
    EXPECT_EQ(device_->ActiveGpuMask, 3u);
}

UINT ContextAnswer(void*, void* record) {
    auto* r = static_cast<tdn::QopContextRecord*>(record);
    r->Handle = 0xC000 + r->Gpu * 0x10 + r->Kind;
    return 0;
}

// The engine slots: the context flag seen at each creation, and the destroys.
tdn::MgpuDevice* g_engineDevice = nullptr;
std::vector<std::pair<UINT, UINT>> g_engineCreates;  // {gpu, CopyEngineContextFlag}
std::vector<UINT> g_engineDestroys;

UINT EngineAnswer(void*, void* record) {
    auto* r = static_cast<tdn::QopEngineRecord*>(record);
    g_engineCreates.push_back({r->Gpu, g_engineDevice ? g_engineDevice->CopyEngineContextFlag : 99u});
    return 0;
}

UINT EngineDestroyAnswer(void*, void* record) {
    g_engineDestroys.push_back(static_cast<tdn::QopEngineRecord*>(record)->Gpu);
    return 0;
}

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
        table_.Slots[tdn::kQopDestroyEngine] = &EngineDestroyAnswer;
        g_engineDevice = device_;
        g_engineCreates.clear();
        g_engineDestroys.clear();
        table_.Slots[tdn::kQopGetContextHandle] = &ContextAnswer;
        // Settings word 43 defaults to 1 without settings.
        ASSERT_EQ(device_->SettingsWord(tdn::MgpuSettings::CopyEnginesEnable), 1u);
        ASSERT_EQ(Init(), 0u);
        for (UINT g = 0; g < 2; ++g) EXPECT_EQ(device_->CopyEngineOpen[g], c.enginesWanted ? 1u : 0u) << g;
        EXPECT_EQ(device_->GpuContextHandles[0], c.gpu0Context);
        EXPECT_EQ(device_->GpuContextHandles[1], 0u);
        EXPECT_EQ(device_->CopyEngineContextFlag, 0u);  // set only during GPU 0's creation
        using Creates = std::vector<std::pair<UINT, UINT>>;
        const Creates wanted = c.enginesWanted ? Creates{{0, 1}, {1, 0}} : Creates{};
        EXPECT_EQ(g_engineCreates, wanted);
        Teardown();
        const std::vector<UINT> destroyed = c.enginesWanted ? std::vector<UINT>{0, 1} : std::vector<UINT>{};
        EXPECT_EQ(g_engineDestroys, destroyed);
        g_engineDevice = nullptr;
        CoreFixture::TearDown();
    }
}

TEST_F(DeviceInitTest, TheStagingBudgetFollowsGpu0AndTheSmallFamilyRule) {
    struct Case {
        const char* name;
        UINT flags;
        UINT revision;
        UINT symmetric;
        UINT word;  // the settings word the budget comes from, 0: 16 MiB
        bool word105;  // settings with word 105 = 1
    };
    static const Case kCases[] = {
        {"own GPU 0", 0, 30, 1, tdn::MgpuSettings::XferStagingBudget, true},
        {"foreign GPU 0", tdn::kMgpuConfigGpu0Foreign, 30, 1, tdn::MgpuSettings::XferStagingBudgetForeign, false},
        {"asymmetric early revision", 0, 10, 0, tdn::MgpuSettings::XferStagingBudget, true},
        {"symmetric early revision without word 105", 0, 10, 1, tdn::MgpuSettings::XferStagingBudget, false},
        {"symmetric early revision with word 105", 0, 10, 1, 0, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        DeviceOptions o;
        o.configFlags = c.flags;
        Make(o);
        adapter_->PrimaryGpu = 1;
        adapter_->Info.Gpus[0].ChipFamily = 141;
        adapter_->Info.Gpus[0].ChipRevision = c.revision;
        adapter_->Symmetric = c.symmetric;
        if (c.word105) {
            ASSERT_EQ(tdn::MgpuSettings::Create(nullptr, nullptr, nullptr, &adapter_->Settings), 0);
            adapter_->Settings->SetWord(tdn::MgpuSettings::FenceSyncWord105, 1, tdn::SettingSource::Registry);
        }
        ASSERT_EQ(Init(), 0u);
        ASSERT_NE(device_->XferEngine, nullptr);
        EXPECT_EQ(device_->XferEngine->StagingBudget, c.word ? device_->SettingsWord(c.word) : 0x1000000u);
        EXPECT_EQ(device_->XferEngine->DirectRingSize, device_->SettingsWord(tdn::MgpuSettings::XferDirectRingSize));
        EXPECT_EQ(device_->XferEngine->TiledRingSize, device_->SettingsWord(tdn::MgpuSettings::XferTiledRingSize));
        Teardown();
        delete adapter_->Settings;
        adapter_->Settings = nullptr;
        CoreFixture::TearDown();
    }
}

// The frame-rate limiter joins the device at the end of a successful initialisation, through the
// device's escape to the kernel driver; a failed one leaves it alone.
TEST_F(DeviceInitTest, ASuccessfulInitialisationSetsUpTheLimiterThroughTheDevicesEscape) {
    struct Case {
        const char* name;
        UINT enable;
        bool failWords, policy;
        unsigned escapes;
        bool shared;
    };
    const Case cases[] = {
        {"limiter on", 1, false, true, 1, true},
        {"limiter off", 0, false, true, 0, false},
        {"the kernel driver refuses the words", 1, true, true, 0, false},
        {"initialisation fails", 1, false, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make();
        if (c.failWords) simkmd::FailLimiterEscape(simkmd::kLimiterSharedWords);
        if (!c.policy) tdn::SetMgpuPolicyFactory(nullptr);
        const unsigned before = simkmd::LimiterEscapes(simkmd::kLimiterSharedWords);
        EXPECT_EQ(InitWithWord(tdn::MgpuSettings::TarsoEnable, c.enable), c.policy ? 0u : 1u);
        EXPECT_EQ(simkmd::LimiterEscapes(simkmd::kLimiterSharedWords) - before, c.escapes);
        EXPECT_EQ(device_->TarsoSharedState != nullptr, c.shared);
        Teardown();
        tdn::RegisterBasePolicy();
        TearDownMachine();
    }
}

// The frame-interval cap's armed timer goes with the device: the teardown neither waits out its
// period nor leaves it to fire into a closed event.
TEST_F(DeviceInitTest, TeardownReleasesTheArmedFrameIntervalTimer) {
    Make();
    ASSERT_EQ(InitWithWord(tdn::MgpuSettings::FrameIntervalMs, 40), 0u);
    ASSERT_EQ(device_->FrameIntervalMs, 40u);
    tdn::TarsoDeviceState seam = tdn::LimiterSeam(device_);
    tdn::WaitFrameInterval(&seam);  // the first call returns at once and arms the next timer
    EXPECT_NE(device_->FrameTimerEvent, nullptr);
    EXPECT_NE(device_->FrameIntervalTimer, nullptr);
    Teardown();
}

}  // namespace
}  // namespace coretest
