// The mode decision of a Direct3D 10/11 adapter open over the simulated machine: every rule in
// its order, from the kernel driver's topology, the settings words in the registry, the
// application's request and its profile, with the mode, the GPU and the reason each gives, and
// the words the status display and tdnsim print for it.
#include "mgpu_fixture.h"

#include "adapter/mgpu_adapter.h"
#include "adapter/mgpu_adapter10.h"
#include "adapter/ombrel_query.h"
#include "simkmd/simkmd.h"

#include <string>
#include <vector>

namespace mgpu_test {
namespace {

constexpr char16_t kUnprofiled[] = u"C:\\Program Files\\App\\app.exe";
constexpr char16_t kAfrProfile[] = u"C:\\Games\\AFR-FriendlyD3D.exe";
constexpr char16_t kCompositor[] = u"C:\\Windows\\System32\\DWM.exe";
constexpr char16_t kPairingProfile[] = u"C:\\Games\\BlackOps4.exe";

enum Extra {
    None,
    Miracast,          // the driver names a Miracast module that the process has loaded
    MiracastUnloaded,  // ... that the process has not loaded
    MiracastWindows8,  // ... loaded, on Windows 8.0, which has no Miracast
    ObExtGpu1,         // a switchable-graphics query chose GPU 1 first
    Answer20,          // the GPU-availability escape answers 20 (moved), 12 (stays), 4 (gone)
    Answer12,
    Answer4,
    NoEscape,          // the escape fails
    OldWindowsWeakGpu, // Windows 7, Direct3D 11.1 runtime, GPU 1 without its own pipeline
    Kmd2000,           // the kernel driver reports interface 0x2000
    Kmd1300,           // ... 0x1300
};

struct Case {
    const char* name;
    INT kind;
    UINT linkKind;
    UINT kmdFlags;
    std::vector<std::pair<UINT, UINT>> words;
    UINT request;
    std::u16string host;
    Extra extra;
    UINT mode;
    UINT gpu;
    UINT reason;
};

using namespace tdn;

const Case kCases[] = {
    // 1-2: the application's own request.
    {"linked, request app control", 2, 1, 0, {}, 1, kUnprofiled, None, kModeAppControl, 0, ReasonAppRequest},
    {"symmetric, request one gpu", 2, 1, 0, {}, 2, kAfrProfile, None, kModeNone, 0, ReasonAppRequest},
    {"asymmetric ignores request one gpu", 2, 4, 0, {}, 2, kAfrProfile, None, kModeAfr, 1, ReasonAsymAfr},
    // 3: the compositor.
    {"compositor", 2, 1, 0, {}, 0, kCompositor, None, kModeNone, 0, ReasonDefault},
    {"compositor in ld mode", 2, 1, 0, {{217, 1}}, 0, kCompositor, None, kModeDwm, 0, ReasonDwm},
    {"compositor on kernel interface 0x2000", 2, 1, 0, {}, 0, kCompositor, Kmd2000, kModeDwm, 0, ReasonDwm},
    {"compositor on kernel interface 0x2000, word 70 off", 2, 1, 0, {{70, 0}}, 0, kCompositor, Kmd2000, kModeNone, 0,
     ReasonDefault},
    {"compositor on kernel interface 0x1300", 2, 1, 0, {}, 0, kCompositor, Kmd1300, kModeNone, 0, ReasonDefault},
    // 4: the workstation topology.
    {"workstation", 5, 1, 0, {}, 0, kUnprofiled, None, kModePassthrough, 0, ReasonWorkstationMgpuMvs},
    // 6: a loaded Miracast driver.
    {"miracast", 2, 1, 0, {}, 0, kAfrProfile, Miracast, kModeNone, 0, ReasonDefault},
    {"miracast not loaded", 2, 1, 0, {}, 0, kAfrProfile, MiracastUnloaded, kModeAfr, 0, ReasonDefault},
    {"miracast before windows 8.1", 2, 1, 0, {}, 0, kAfrProfile, MiracastWindows8, kModeAfr, 0, ReasonDefault},
    // 7: blocked by the profile flags, the control panel, the pairing rules, the GPU preference.
    {"profile flags block", 2, 1, 0, {{44, 1}}, 0, kAfrProfile, None, kModeNone, 0, ReasonAppProfForcedToMaster},
    {"blocked in ld mode", 2, 1, 0, {{44, 1}, {217, 1}}, 0, kAfrProfile, None, kModePassthrough, 0,
     ReasonAppProfForcedToMaster},
    {"panel passthrough gpu 1", 2, 1, 0, {{12, 3}, {13, 1}}, 0, kUnprofiled, None, kModePassthrough, 1,
     ReasonTdnPanelOverride},
    {"panel passthrough gpu 0", 2, 1, 0, {{12, 3}, {13, 0}}, 0, kUnprofiled, None, kModeNone, 0, ReasonTdnPanelOverride},
    {"panel afr", 2, 1, 0, {{12, 2}}, 0, kUnprofiled, None, kModeAfr, 0, ReasonTdnPanelOverride},
    {"linked without a profile", 2, 1, 0, {}, 0, kUnprofiled, None, kModeNone, 0, ReasonDefault},
    {"linked with an afr profile", 2, 1, 0, {}, 0, kAfrProfile, None, kModeAfr, 0, ReasonDefault},
    {"asymmetric with an afr profile", 2, 4, 0, {}, 0, kAfrProfile, None, kModeAfr, 1, ReasonAsymAfr},
    {"pairing request", 2, 1, 0, {}, 3, kPairingProfile, None, kModeAfr, 0, ReasonAppRequest},
    {"forced asymmetric", 2, 1, 0, {{42, 1}}, 0, kAfrProfile, None, kModeAfr, 1, ReasonAsymAfr},
    {"switchable prefers high performance", 3, 1, 0, {{207, 2}}, 0, kUnprofiled, None, kModePassthrough, 1,
     ReasonObGpuAffinity},
    {"switchable prefers low power", 3, 1, 0, {{207, 1}}, 0, kUnprofiled, None, kModeNone, 0, ReasonObGpuAffinity},
    {"switchable afr", 4, 1, 0, {{207, 2}}, 0, kAfrProfile, None, kModeAfr, 0, ReasonDefault},
    // 8: the switchable-graphics query's choice.
    {"switchable query chose gpu 1", 3, 1, 0, {{207, 1}}, 0, kUnprofiled, ObExtGpu1, kModePassthrough, 1,
     ReasonObExtOverride},
    // 9: the migration check.
    {"migrated", 3, 1, kKmdMigration, {{207, 2}}, 0, kUnprofiled, Answer20, kModePassthrough, 0, ReasonAppMigrated},
    {"migration stays", 3, 1, kKmdMigration, {{207, 2}}, 0, kUnprofiled, Answer12, kModePassthrough, 1,
     ReasonObGpuAffinity},
    {"migration gone", 3, 1, kKmdMigration, {{207, 2}}, 0, kUnprofiled, Answer4, kModePassthrough, 1,
     ReasonObGpuAffinity},
    // After the vendor adapters: the pipeline of the weakest GPU.
    {"max pipeline", 3, 1, 0, {{207, 2}}, 0, kUnprofiled, OldWindowsWeakGpu, kModePassthrough, 0, ReasonMaxPipeline},
};

// A GPU named by the control panel or by the switchable-graphics preference that lies beyond the
// group: the user's mode still holds, on GPU 0; a single GPU never turns into AFR.
const Case kGpuBeyondTheGroupCases[] = {
    {"panel one gpu, gpu 3 of 2", 2, 1, 0, {{12, 3}, {13, 3}}, 0, kAfrProfile, None, kModeNone, 0,
     ReasonTdnPanelOverride},
    {"panel one gpu, gpu 2 of 2", 2, 1, 0, {{12, 3}, {13, 2}}, 0, kAfrProfile, None, kModeNone, 0,
     ReasonTdnPanelOverride},
    {"panel one gpu, gpu 5 of 2, ld mode", 2, 1, 0, {{12, 3}, {13, 5}, {217, 1}}, 0, kAfrProfile, None,
     kModePassthrough, 0, ReasonTdnPanelOverride},
    {"panel afr, gpu 7 of 2", 2, 1, 0, {{12, 2}, {13, 7}}, 0, kUnprofiled, None, kModeAfr, 0, ReasonTdnPanelOverride},
    {"prefers high performance gpu 3 of 2", 3, 1, 0, {{207, 2}, {208, 3}}, 0, kAfrProfile, None, kModeNone, 0,
     ReasonObGpuAffinity},
    {"prefers low power gpu 4 of 2, ld mode", 3, 1, 0, {{207, 1}, {209, 4}, {217, 1}}, 0, kAfrProfile, None,
     kModePassthrough, 0, ReasonObGpuAffinity},
};

class DecideModeTest : public MachineTest {
protected:
    void Arrange(const Case& c) {
        Topology t;
        t.kind = c.kind;
        t.linkKind = c.linkKind;
        t.flags = c.kmdFlags;
        t.kmdInterface = c.extra == Kmd2000 ? 0x2000 : c.extra == Kmd1300 ? 0x1300 : 0;
        InstallTopology(t);
        for (auto [word, value] : c.words) SetWordOverride(word, value);
        QelExtRequestMgpuAppControl(c.request);
        tdnwin32::SetHostExecutable(c.host);
        switch (c.extra) {
            case Miracast:
            case MiracastUnloaded:
            case MiracastWindows8:
                tdnwin32::SetRegistryString(HKEY_LOCAL_MACHINE, kDriverKey, u"MiracastDriverName", u"miracast.dll");
                if (c.extra == MiracastWindows8) tdnwin32::SetWindowsVersion(6, 2);
                if (c.extra == MiracastUnloaded) break;
                miracast_ = LoadLibraryA("C:\\Windows\\System32\\miracast.dll");
                ASSERT_NE(miracast_, nullptr);
                break;
            case ObExtGpu1: {
                tdnwin32::SetRegistryString(HKEY_LOCAL_MACHINE, kDriverKey + u"\\TDN",
                                            tdnwin32::Utf16(FindSettingsWordInfo(207)->ValueName), u"2");
                BYTE record[128] = {};
                ASSERT_EQ(QelQueryOmbrelDeviceInfoEx(tdnwin32::MonitorHandle(0), 0, 0, record), S_OK);
                ASSERT_EQ(GetObExtGpuOverride(), 1u);
                // The adapter itself prefers the low-power GPU.
                SetWordOverride(207, 1);
                break;
            }
            case Answer20: simkmd::SetGpuAvailability(20); break;
            case Answer12: simkmd::SetGpuAvailability(12); break;
            case Answer4: simkmd::SetGpuAvailability(4); break;
            case NoEscape: simkmd::FailThunk("D3DKMTEscape", 0, 1000); break;
            case OldWindowsWeakGpu:
                tdnwin32::SetWindowsVersion(6, 1);
                vendor_.gpus[1].capsWords[2][0] = 0;
                break;
            case Kmd2000:
            case Kmd1300:
            case None: break;
        }
    }

    void TearDown() override {
        Close();
        if (miracast_) FreeLibrary(miracast_);
        miracast_ = nullptr;
        MachineTest::TearDown();
    }

    UINT RuntimeInterface(const Case& c) const {
        return c.extra == OldWindowsWeakGpu ? D3D11_1_DDI_INTERFACE_VERSION : D3D11_0_DDI_INTERFACE_VERSION;
    }

    // Opens the adapter on the case's machine and checks the decision.
    void Check(const Case& c) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        Arrange(c);
        HRESULT hr = Open(true, RuntimeInterface(c));
        ASSERT_NE(adapter_, nullptr);
        EXPECT_EQ(adapter_->Mode, c.mode);
        EXPECT_EQ(adapter_->PrimaryGpu, c.gpu);
        EXPECT_STREQ(tdnwin32::Utf8(PassthroughReasonName(adapter_->PassthroughReason)).c_str(),
                     tdnwin32::Utf8(PassthroughReasonName(c.reason)).c_str());
        // Only a multi-GPU mode keeps the adapter; none sends the open to the pass-through road.
        EXPECT_EQ(hr == S_OK, c.mode != kModeNone);
        if (c.extra == Answer20 || c.extra == Answer12) {
            EXPECT_EQ(adapter_->AppMigrationActive, 1u);
        } else if (c.extra == Answer4) {
            EXPECT_EQ(adapter_->AppMigrationActive, 0u);
        }
    }

    HMODULE miracast_ = nullptr;
};

TEST_F(DecideModeTest, EveryRuleInItsOrder) {
    for (const Case& c : kCases) Check(c);
}

TEST_F(DecideModeTest, AGpuBeyondTheGroupKeepsTheUsersModeOnGpu0) {
    for (const Case& c : kGpuBeyondTheGroupCases) Check(c);
}

TEST_F(DecideModeTest, MigrationCheckWithoutAnAnswerKeepsTheApplicationWhereItIs) {
    Case c = {"escape fails", 3, 1, kKmdMigration, {{207, 2}}, 0, kUnprofiled, NoEscape, kModePassthrough, 1,
              ReasonObGpuAffinity};
    Arrange(c);
    Open();
    ASSERT_NE(adapter_, nullptr);
    EXPECT_EQ(adapter_->PrimaryGpu, 1u);
    EXPECT_EQ(adapter_->AppMigrationActive, 0u);
}

TEST_F(DecideModeTest, GpuMaskFollowsTheMode) {
    struct MaskCase {
        const char* name;
        std::vector<std::pair<UINT, UINT>> words;
        std::u16string host;
        UINT mask;
        UINT slots;
    };
    const MaskCase cases[] = {
        {"afr", {}, kAfrProfile, 0x3, 2},
        {"afr limited to one gpu", {{14, 1}}, kAfrProfile, 0x1, 1},
        {"passthrough gpu 1", {{12, 3}, {13, 1}}, kUnprofiled, 0x2, 2},
    };
    for (const MaskCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        for (auto [word, value] : c.words) SetWordOverride(word, value);
        tdnwin32::SetHostExecutable(c.host);
        ASSERT_EQ(Open(), S_OK);
        EXPECT_EQ(adapter_->GpuMask, c.mask);
        EXPECT_EQ(adapter_->GpuSlotCount, c.slots);
    }
}

TEST_F(DecideModeTest, DecisionIsWordedAsTheStatusDisplayShowsIt) {
    struct TextCase {
        const char* name;
        std::vector<std::pair<UINT, UINT>> words;
        std::u16string host;
        const char* text;
    };
    const TextCase cases[] = {
        {"no profile", {}, kUnprofiled, "No multi-GPU, GPU 0, Reason: Default"},
        {"afr profile", {}, kAfrProfile, "AFR, GpuMask: 0x3, Reason: Default"},
        {"panel", {{12, 3}, {13, 1}}, kUnprofiled, "Passthrough GPU 1, Reason: TDNPanelOverride"},
        {"blocked", {{44, 1u | (1u << 19) | (1u << 16)}, {217, 1}}, kAfrProfile,
         "Passthrough GPU 0, Reason: AppProfForcedToMaster (VideoApp, Dwm)"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        for (auto [word, value] : c.words) SetWordOverride(word, value);
        tdnwin32::SetHostExecutable(c.host);
        Open();
        ASSERT_NE(adapter_, nullptr);
        WCHAR text[128];
        FormatModeDecision(adapter_, text, 128);
        EXPECT_EQ(tdnwin32::Utf8(text), c.text);
    }

    // The same words for a runtime's open that keeps nothing: a pair without and with a profile.
    struct RunCase {
        std::u16string host;
        HRESULT hr;
        const char* text;
    };
    for (const RunCase& r : {RunCase{kUnprofiled, E_FAIL, "No multi-GPU, GPU 0, Reason: Default"},
                             RunCase{kAfrProfile, S_OK, "AFR, GpuMask: 0x3, Reason: Default"}}) {
        TearDown();
        SetUp();
        tdnwin32::SetHostExecutable(r.host);
        D3D10DDIARG_OPENADAPTER args = {};
        D3D10_2DDI_ADAPTERFUNCS funcs = {};
        args.hRTAdapter.handle = &runtimeTag_;
        args.Interface = D3D11_0_DDI_INTERFACE_VERSION;
        args.pAdapterCallbacks = &callbacks_;
        args.pAdapterFuncs_2 = &funcs;
        callbacks_ = D3DDDI_ADAPTERCALLBACKS{RuntimeQueryAdapterInfo, RuntimeMultisampleList, nullptr};
        WCHAR text[128];
        EXPECT_EQ(DescribeMgpuOpen(&args, TRUE, text, 128), r.hr);
        EXPECT_EQ(tdnwin32::Utf8(text), r.text);
        EXPECT_EQ(funcs.pfnCloseAdapter, nullptr);  // the caller's table stays untouched
        EXPECT_EQ(vendor_.gpus[0].closes, r.hr == S_OK ? 1u : 0u);
    }

    // The forced-to-master text is the status display's: at most 49 characters.
    WCHAR text[128];
    FormatPassthroughReason(ReasonAppProfForcedToMaster, 0x3F0000u, text, 128);
    EXPECT_EQ(tdnwin32::Utf8(text), std::string("AppProfForcedToMaster (VideoApp, Dwm, UnsafeShared").substr(0, 49));
    FormatPassthroughReason(ReasonAppProfForcedToMaster, 0, text, 128);
    EXPECT_EQ(tdnwin32::Utf8(text), "AppProfForcedToMaster");
    EXPECT_EQ(tdnwin32::Utf8(PassthroughReasonName(17)), "Unknown");
}

}  // namespace
}  // namespace mgpu_test
