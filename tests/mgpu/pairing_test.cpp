// The pairing rules of mixed and linked pairs, the per-GPU capability flags, the GPU mask, the
// rules that only an API without run-time migration reaches, and the Direct3D 9 adapter's last
// word on the mode, on an adapter whose GPUs and profile the test sets directly.
#include "mgpu_fixture.h"

#include "adapter/mgpu_adapter.h"
#include "d3d9/mgpu_adapter9.h"
#include "settings/app_profile.h"

#include <vector>

namespace mgpu_test {
namespace {

using namespace tdn;

// A multi-GPU adapter with the slots of an API that opens nothing; the Direct3D 9 cases take
// the Direct3D 9 adapter's own last word on the mode.
class TestAdapter : public MgpuAdapter9 {
public:
    UINT CreateGpuDevice(UINT, void*, void**) override { return 1; }
    UINT OpenGpuAdapters(void*, UINT, void**, void**) override { return 0; }
    UINT CloseGpuAdapter(UINT) override { return 0; }
    BOOL SupportsAppMigration() override { return migration; }
    BOOL IsLegacyDx() override { return legacy; }
    UINT GetApiKind() override { return api; }
    UINT GetDriverKeyPath(WCHAR* out, UINT chars) override {
        if (chars) out[0] = 0;
        return 1;
    }
    UINT AdjustMode(UINT mode) override { return d3d9 ? MgpuAdapter9::AdjustMode(mode) : mode; }

    BOOL migration = TRUE;
    BOOL legacy = FALSE;
    bool d3d9 = false;
    UINT api = kAdapterApi10;
};

struct Gpu {
    UINT family = 130;
    UINT revision = 0;
    UINT deviceId = 0;
    UINT a = 0;  // GpuInfo byte 36
    UINT b = 0;  // GpuInfo byte 40
    UINT word28 = 0;
};

class PairingTest : public MachineTest {
protected:
    void TearDown() override {
        if (test_) MgpuAdapter::Release(test_);
        test_ = nullptr;
        MachineTest::TearDown();
    }

    // An adapter of two GPUs with its settings (the machine's host has no profile of its own)
    // and, in front of the profile's own, the given properties.
    TestAdapter* Make(Gpu g0, Gpu g1, UINT link, std::vector<std::pair<UINT, UINT>> properties = {},
                      std::vector<std::pair<UINT, UINT>> words = {}, UINT api = kAdapterApi10) {
        if (test_) MgpuAdapter::Release(test_);
        test_ = new TestAdapter();
        EXPECT_NE(test_, nullptr);
        test_->api = api;
        test_->GpuCount = 2;
        test_->Info.HighPerfGpu = 1;
        const Gpu gpus[2] = {g0, g1};
        for (int i = 0; i < 2; ++i) {
            GpuInfo& info = test_->Info.Gpus[i];
            info.ChipFamily = gpus[i].family;
            info.ChipRevision = gpus[i].revision;
            info.DeviceId = gpus[i].deviceId;
            info.Kmd14848Word2624 = gpus[i].a;
            info.Kmd14848Word11812 = gpus[i].b;
            info.Kmd608Word64 = gpus[i].word28;
        }
        test_->Symmetric = link == 1;
        test_->LinkKind3 = link == 3;
        test_->AsymmetricPair = link == 4;
        test_->LinkKind5 = link == 5;
        MgpuSettingsFacts facts;
        test_->FillSettingsFacts(&facts);
        MgpuSettings* settings = nullptr;
        EXPECT_EQ(MgpuSettings::Create(test_, &facts, nullptr, &settings), 0);
        test_->Settings = settings;
        for (auto [word, value] : words) settings->SetWord(word, value, SettingSource::Override);
        // The last property given is looked up first; put them in front in reverse.
        for (auto it = properties.rbegin(); it != properties.rend(); ++it) {
            auto* p = static_cast<ProfileProperty*>(AllocAligned(sizeof(ProfileProperty)));
            p->Id = it->first;
            p->Value = it->second;
            (api == kAdapterApi9 ? settings->AppProfile->Properties9 : settings->AppProfile->Properties10).PushFront(p);
        }
        return test_;
    }

    TestAdapter* test_ = nullptr;
};

struct PairCase {
    const char* name;
    Gpu g0, g1;
    UINT link;
    std::vector<std::pair<UINT, UINT>> properties;
    std::vector<std::pair<UINT, UINT>> words;
    UINT result;
    UINT gpu;
    UINT reason;
};

// Property 0 is the requested mode: 2 AFR. Without it the machine's host has the fallback
// profile, whose requested mode is 0.
const PairCase kPairCases[] = {
    {"asks afr", {}, {}, 1, {{0, 2}}, {}, 2, 0, ReasonDefault},
    {"asks nothing", {}, {}, 1, {{0, 1}}, {}, 3, 0, ReasonDefault},
    {"fallback profile", {}, {}, 1, {}, {}, 0, 0, ReasonDefault},
    {"profile's own value", {}, {}, 1, {{0, 5}}, {}, 5, 0, ReasonDefault},
    {"link kind 3 asks through 17", {}, {}, 3, {{17, 2}}, {}, 2, 0, ReasonDefault},
    {"asymmetric asks through 30", {}, {}, 4, {{30, 2}}, {}, 2, 1, ReasonAsymAfr},
    {"asymmetric afr on word 208", {}, {}, 4, {{0, 2}}, {{208, 0}}, 2, 0, ReasonAsymAfr},
    {"asymmetric refused", {}, {}, 4, {{0, 3}}, {}, 3, 1, ReasonDesktopQtdOverride},
    {"asymmetric, word 208 beyond the pair", {}, {}, 4, {{0, 3}}, {{208, 3}}, 3, 0, ReasonDefault},
    {"105 with 110 without 44", {105}, {110}, 4, {{0, 2}}, {}, 3, 1, ReasonDesktopQtdOverride},
    {"105 with 110 with 44", {105}, {110}, 4, {{0, 2}, {44, 1}}, {}, 2, 1, ReasonAsymAfr},
    {"105 with 90, 52 refuses", {105}, {90}, 4, {{0, 2}, {52, 1}}, {}, 3, 1, ReasonDesktopQtdOverride},
    {"105 with 100, 52 allows", {100}, {105}, 4, {{0, 2}, {52, 0}}, {}, 2, 1, ReasonAsymAfr},
    {"link kind 5 without 45", {}, {}, 5, {{0, 2}}, {}, 3, 0, ReasonDefault},
    {"link kind 5 with 45", {}, {}, 5, {{0, 2}, {45, 1}}, {}, 2, 0, ReasonDefault},
    {"device rule 81 without", {130, 0, 0x6604, 129}, {135, 0, 0, 196, 3000}, 1, {{0, 2}}, {}, 3, 0, ReasonDefault},
    {"device rule 81 exchanged", {135, 0, 0, 196, 3000}, {130, 0, 0x6604, 129}, 1, {{0, 2}, {81, 1}, {84, 0}},
     {}, 2, 0, ReasonDefault},
    {"device rule 82 without", {130, 0, 0x6665, 131}, {135, 0, 0, 198, 100}, 1, {{0, 2}}, {}, 3, 0, ReasonDefault},
    {"device rule 96 with", {135, 0, 0, 202, 0xC0000010u}, {130, 0, 0x6900, 195}, 1, {{0, 2}, {96, 1}}, {}, 2, 0,
     ReasonDefault},
    {"family 135 refused by 84", {135}, {135}, 1, {{0, 2}, {84, 1}}, {}, 3, 0, ReasonDefault},
    {"family 125 marked, without 74", {125, 0, 0, 0, 0, 1}, {125}, 1, {{0, 2}}, {}, 3, 0, ReasonDefault},
    {"family 125 marked, with 74", {125, 0, 0, 0, 0, 1}, {125}, 1, {{0, 2}, {74, 1}}, {}, 2, 0, ReasonDefault},
    {"family 141 early, word 132 of 2", {141, 10}, {141, 10}, 1, {{0, 2}}, {{132, 2}}, 0, 0, ReasonDefault},
    {"family 141 early, word 132 of 1 and 101", {141, 10}, {141, 10}, 1, {{0, 2}, {101, 1}}, {{132, 1}}, 0, 0,
     ReasonDefault},
    {"family 141 revision 20 links", {141, 20}, {141, 20}, 1, {{0, 2}}, {}, 2, 0, ReasonDefault},
    {"family 143 kept apart", {143}, {143}, 1, {{0, 2}}, {}, 0, 0, ReasonDefault},
    {"family 143 with word 135 of 0", {143}, {143}, 1, {{0, 2}}, {{135, 0}}, 2, 0, ReasonDefault},
};

TEST_F(PairingTest, PairingRulesInTheirOrder) {
    for (const PairCase& c : kPairCases) {
        SCOPED_TRACE(c.name);
        TestAdapter* adapter = Make(c.g0, c.g1, c.link, c.properties, c.words);
        EXPECT_EQ(adapter->CheckHybridPair(), c.result);
        EXPECT_EQ(adapter->PrimaryGpu, c.gpu);
        EXPECT_EQ(adapter->PassthroughReason, c.reason);
    }
}

TEST_F(PairingTest, PairingRequestNeedsTheProfileTheRequestAndAnIndexWithinThePair) {
    struct Case {
        const char* name;
        UINT appId;
        UINT request;
        UINT link;
        UINT word208;
        UINT gpuWord1;
        UINT result;
        UINT gpu;
        UINT reason;
    };
    // On an asymmetric pair the AFR GPU rule comes last and names the high-performance GPU.
    const Case cases[] = {
        {"symmetric", 324, 3, 1, 1, 0, 2, 0, ReasonAppRequest},
        {"other profile", 2, 3, 1, 1, 0, 0, 0, ReasonDefault},
        {"other request", 324, 1, 1, 1, 0, 0, 0, ReasonDefault},
        {"asymmetric, high-performance gpu marked", 324, 3, 4, 1, 1, 2, 1, ReasonAsymAfr},
        {"asymmetric, unmarked", 324, 3, 4, 1, 0, 0, 0, ReasonDefault},
        {"asymmetric, word 208 beyond the pair", 324, 3, 4, 3, 1, 0, 0, ReasonDefault},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestAdapter* adapter = Make({}, {}, c.link, {}, {{208, c.word208}});
        adapter->Settings->AppProfile->AppId = c.appId;
        adapter->GpuInfoWord[1] = c.gpuWord1;
        QelExtRequestMgpuAppControl(c.request);
        EXPECT_EQ(adapter->CheckHybridPair(), c.result);
        EXPECT_EQ(adapter->PrimaryGpu, c.gpu);
        EXPECT_EQ(adapter->PassthroughReason, c.reason);
    }
    QelExtRequestMgpuAppControl(0);
}

TEST_F(PairingTest, PairCapsFlagsByFamilies) {
    struct Case {
        const char* name;
        UINT f0, r0, f1;
        UINT link;
        UINT mode;
        UINT capsFlag5;
        UINT gpu;
        UINT flags;  // in: 0x7000 (kept when no family rule applies)
        UINT expect;
        UINT pairCapsActive;
    };
    const Case cases[] = {
        {"95", 95, 0, 100, 1, kModeAfr, 0, 1, 0x7000, 2, 0},
        {"95 afr on 100 rev 40", 100, 50, 95, 1, kModeAfr, 0, 0, 0x7000, 3, 0},
        {"105 with 90 on 105", 105, 0, 90, 4, kModePassthrough, 0, 0, 0x7000, 258 | 4, 0},
        {"105 with 110 afr on 110", 105, 0, 110, 4, kModeAfr, 0, 1, 0x7000, 2 | 16 | 4, 0},
        {"105 with 110 gpu 0", 105, 0, 110, 4, kModePassthrough, 0, 0, 0x7000, 2 | 128 | 4, 0},
        {"105 linked afr", 105, 0, 105, 1, kModeAfr, 0, 0, 0x7000, 2 | 8, 0},
        {"125 with caps", 125, 0, 130, 1, kModePassthrough, 1, 0, 0x7000, 0, 1},
        {"125 with 110 afr", 125, 0, 110, 1, kModeAfr, 0, 0, 0x7000, 2 | 32, 0},
        {"125 with 130 afr on 130", 125, 0, 130, 1, kModeAfr, 0, 1, 0x7000, 2 | 512, 0},
        {"135 with caps", 135, 0, 140, 1, kModePassthrough, 1, 0, 0x7000, 1024, 1},
        {"135 with 110 afr on 110", 135, 0, 110, 1, kModeAfr, 0, 1, 0x7000, 1026 | 64, 0},
        {"other families keep the flags", 130, 0, 130, 1, kModeAfr, 0, 0, 0x7000, 0x7000, 0},
        {"gpu beyond the pair", 95, 0, 95, 1, kModeAfr, 0, 2, 0x7000, 0x7000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestAdapter* adapter = Make({c.f0, c.r0}, {c.f1}, c.link);
        adapter->Mode = c.mode;
        adapter->CapsFlag5 = c.capsFlag5;
        UINT flags = c.flags;
        adapter->GetPairCapsFlags(&flags, c.gpu);
        EXPECT_EQ(flags, c.expect);
        EXPECT_EQ(adapter->PairCapsActive, c.pairCapsActive);
    }
}

TEST_F(PairingTest, GpuMaskForEachMode) {
    struct Case {
        UINT mode;
        UINT maskGpus;
        UINT primary;
        UINT gpuCount;
        UINT mask;
        UINT slots;
    };
    const Case cases[] = {
        {kModeAfr, 3, 0, 4, 0x7, 3},        {kModeAppControl, 2, 0, 2, 0x3, 2}, {kModePassthrough, 1, 1, 2, 0x2, 2},
        {kModeDwm, 1, 0, 2, 0x1, 1},        {kModeNone, 2, 1, 2, 0x5, 3},       {kModeAfr, 9, 0, 4, 0xF, 4},
        {kModePassthrough, 1, 2, 2, 0x5, 3},  // a GPU beyond the group leaves the mask
    };
    for (const Case& c : cases) {
        TestAdapter adapter;
        adapter.Mode = c.mode;
        adapter.MaskGpuCount = c.maskGpus;
        adapter.PrimaryGpu = c.primary;
        adapter.GpuCount = c.gpuCount;
        adapter.GpuMask = 0x5;
        adapter.ComputeGpuMask();
        EXPECT_EQ(adapter.GpuMask, c.mask) << c.mode << " " << c.maskGpus;
        EXPECT_EQ(adapter.GpuSlotCount, c.slots) << c.mode << " " << c.maskGpus;
    }
    TestAdapter empty;
    empty.Mode = kModeAfr;
    empty.ComputeGpuMask();
    EXPECT_EQ(empty.GpuMask, 0u);
    EXPECT_EQ(empty.GpuSlotCount, 1u);
}

TEST_F(PairingTest, ConfigurationThatMovesApplicationsNeedsAnApiThatCan) {
    struct Case {
        BOOL migration;
        UINT mode;
        UINT reason;
    };
    for (Case c : {Case{FALSE, kModeNone, ReasonNoAppMigration}, Case{TRUE, kModeAfr, ReasonDefault}}) {
        TestAdapter* adapter = Make({}, {}, 1, {{0, 2}});
        adapter->migration = c.migration;
        adapter->Config.Flags = kMgpuConfigAppMigration;
        EXPECT_EQ(adapter->DecideMode(), c.mode);
        EXPECT_EQ(adapter->PassthroughReason, c.reason);
    }
}

TEST_F(PairingTest, MigrationCheckWithoutKernelAccessIsSkipped) {
    TestAdapter* adapter = Make({}, {}, 1, {}, {{12, 3}, {13, 1}});
    ASSERT_EQ(adapter->Kmt, nullptr);
    adapter->Config.Flags = kMgpuConfigAppMigration;
    EXPECT_EQ(adapter->DecideMode(), kModePassthrough);
    EXPECT_EQ(adapter->PrimaryGpu, 1u);
    EXPECT_EQ(adapter->AppMigrationActive, 0u);
}

TEST_F(PairingTest, Direct3D9KeepsAfrOnlyWhereItsProfileAllows) {
    struct Case {
        const char* name;
        std::vector<std::pair<UINT, UINT>> properties;
        std::vector<std::pair<UINT, UINT>> words;
        UINT family1;
        BOOL legacy;
        UINT mode;
        UINT gpu;
        UINT reason;
    };
    // The pair is asymmetric: AFR runs with the high-performance GPU (1) as the display GPU.
    const Case cases[] = {
        {"afr level 3", {{0, 2}, {40, 3}}, {{48, 1}}, 130, FALSE, kModeAfr, 1, ReasonAsymAfr},
        {"no afr level", {{0, 2}}, {{48, 1}}, 130, FALSE, kModePassthrough, 1, ReasonAsymAfr},
        {"afr level 6", {{0, 2}, {40, 6}}, {{48, 1}}, 130, FALSE, kModePassthrough, 1, ReasonAsymAfr},
        {"afr disabled", {{0, 2}, {40, 3}}, {{48, 0}}, 130, FALSE, kModePassthrough, 1, ReasonAsymAfr},
        {"family 95", {{0, 2}, {40, 3}}, {{48, 1}}, 95, FALSE, kModePassthrough, 1, ReasonAsymAfr},
        {"panel forces afr", {{0, 2}}, {{48, 1}, {12, 2}}, 130, FALSE, kModeAfr, 0, ReasonTdnPanelOverride},
        // Passthrough on GPU 0 without LD mode is no multi-GPU at all.
        {"legacy direct3d", {{0, 2}, {40, 3}}, {{48, 1}}, 130, TRUE, kModeNone, 0, ReasonLegacyDx},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestAdapter* adapter = Make({}, {c.family1}, 4, c.properties, c.words, kAdapterApi9);
        adapter->d3d9 = true;
        adapter->migration = FALSE;
        if (c.legacy) adapter->Config.Flags |= kMgpuConfigLegacyDx;
        UINT mode = adapter->DecideMode();
        EXPECT_EQ(mode, c.mode);
        EXPECT_EQ(adapter->PrimaryGpu, c.gpu);
        EXPECT_EQ(adapter->PassthroughReason, c.reason);
    }
}

}  // namespace
}  // namespace mgpu_test
