/*
 * Works out how a group of two or more GPUs serves the process and keeps the answer as Mode,
 * PrimaryGpu, GpuMask and PassthroughReason. Init copies the caller's descriptions into Info and
 * Config, derives the link flags, builds Settings from a set of facts, and only then decides the
 * mode, since the decision reads all of these. The mask, the per-GPU adapters and the capability
 * records follow from the mode, so each step relies on the fields the earlier ones left behind.
 * The small answering methods read the same fields and are called back while facts are collected,
 * which is why facts are collected again after a change. Release takes apart whatever Init got as
 * far as making.
 */
#include "adapter/mgpu_adapter.h"

#include "base/byte_fields.h"
#include "base/kmt_adapter.h"
#include "adapter/module_entry.h"
#include "adapter/ombrel_query.h"
#include "base/system_services.h"
#include "settings/app_profile.h"
#include "settings/mgpu_settings.h"

#include <cstring>
#include <initializer_list>

namespace tdn {

// The decided mode is the mode the settings' mode profile is chosen by (and the kind of policy
// every device of the adapter makes: the policy folder holds that side of the pact).
constexpr bool SameModes(UINT a, UINT b) { return a == b; }
// Init passes Mode to Settings->FinishForMode without converting it, so renumbering either set of
// modes has to fail the build here.
static_assert(SameModes(kModeAfr, kMgpuModeAfr) && SameModes(kModePassthrough, kMgpuModePassthrough) &&
                  SameModes(kModeNone, kMgpuModeNone) && SameModes(kModeAppControl, kMgpuModeAppControl) &&
                  SameModes(kModeDwm, kMgpuModeDwm),
              "the settings know the modes by the same numbers");

namespace {

// Settings words the adapter reads.
constexpr UINT kWordPanelMode = MgpuSettings::TdnPanelMode;         // 12
constexpr UINT kWordPanelGpu = MgpuSettings::TdnPanelGpu;           // 13
constexpr UINT kWordMaxGpuCount = MgpuSettings::MaxGpuCount;        // 14
constexpr UINT kWordForceAsymmetric = MgpuSettings::ForceAsymmetric;  // 42
constexpr UINT kWordProfileFlags = MgpuSettings::ProfileFlags;      // 44
constexpr UINT kWordAfrMode59 = MgpuSettings::AfrModeWord59;
constexpr UINT kWordPassthroughMode60 = MgpuSettings::PassthroughModeWord60;
constexpr UINT kWordAfrCpu64 = MgpuSettings::AfrCpuWord64;
constexpr UINT kWordPassthroughMode65 = MgpuSettings::PassthroughModeWord65;
constexpr UINT kWordEpMt66 = MgpuSettings::EpMtWord66;
constexpr UINT kWordCompositorAfr70 = MgpuSettings::AfrClassifyWord70;
constexpr UINT kWordCpu111 = MgpuSettings::CpuWord111;
constexpr UINT kWordProfile112 = MgpuSettings::ProfileWord112;
constexpr UINT kWordPairing132 = MgpuSettings::SettingsWord132;
constexpr UINT kWordLinked135 = MgpuSettings::LinkedWord135;
constexpr UINT kWordObGpuPreference = MgpuSettings::ObGpuPreference;  // 207
constexpr UINT kWordHighPerfGpu = MgpuSettings::HighPerfGpu;          // 208
constexpr UINT kWordLowPowerGpu = MgpuSettings::LowPowerGpu;          // 209
constexpr UINT kWordLdMode = MgpuSettings::LdMode;                    // 217

// Profile ids and properties of the mode decision.
constexpr UINT kAppIdCompositor = 20;
constexpr UINT kAppIdPairingRequest = 324;
constexpr UINT kPropertyRequestedMode = 0;
constexpr UINT kPropertyLinkKind3Mode = 17;
constexpr UINT kPropertyAsymmetricMode = 30;
constexpr UINT kPropertyPair105With110 = 44;
constexpr UINT kPropertyLinkKind5 = 45;
constexpr UINT kPropertyPair105With90 = 52;
constexpr UINT kPropertyFamily125Special = 74;
constexpr UINT kPropertyFamily135Special = 83;
constexpr UINT kPropertyFamily135Refuse = 84;
constexpr UINT kPropertyFamily141Early = 101;

// The GPU-availability escape of the migration check.
constexpr UINT kGpuAvailabilitySubCode = 0x22000F;
constexpr UINT kGpuAvailable = 12;
constexpr UINT kGpuAvailableMigrated = 20;

// GetObExtGpuOverride gives this when there is no override. DecideMode compares with it and also
// requires the answer to be below GpuCount.
constexpr UINT kNoGpuOverride = 0xFFFFFFFFu;
constexpr UINT kDriverKeyChars = 512;
constexpr DWORD kMiracastNameBytes = 1024;

// The Miracast driver of the process, looked up once.
struct MiracastCache {
    // Set once a lookup has come to an end, even one that found no name. An empty Name with Done
    // set therefore means there is none, and the registry is not read again.
    UINT Done;
    char Name[kMiracastNameBytes];
};
MiracastCache g_miracast;

// Indexed directly by the reason value, so the order must follow the reason enumeration. The array
// takes its size from PassthroughReasonCount: a text left out would still compile and leave a null
// pointer in the last slot.
const WCHAR* const kReasonNames[PassthroughReasonCount] = {
    TDN_W("Default"),
    TDN_W("AppProfForcedToMaster"),
    TDN_W("ObGpuAffinity"),
    TDN_W("ObExtOverride"),
    TDN_W("LegacyDX"),
    TDN_W("ExtBatteryMode"),
    TDN_W("MaxPipeline"),
    TDN_W("AsymAFR"),
    TDN_W("DesktopQTDOverride"),
    TDN_W("MobileQtdOverride"),
    TDN_W("DWM"),
    TDN_W("TDNPanelOverride"),
    TDN_W("NoAppMigration"),
    TDN_W("AppMigrated"),
    TDN_W("AppMigrationInitFail"),
    TDN_W("WorkstationMgpuMvs"),
    TDN_W("AppRequest"),
};

// The profile flags that force an application onto one GPU, in the order the status display
// lists them.
struct ProfileFlagName {
    // A bit position in settings word 44, not a mask; FormatPassthroughReason shifts 1 by it.
    UINT Bit;
    const WCHAR* Name;
};
const ProfileFlagName kForcedFlags[] = {
    {19, TDN_W("VideoApp")}, {16, TDN_W("Dwm")},  {17, TDN_W("UnsafeSharedSurf")},
    {18, TDN_W("IntelTool")}, {20, TDN_W("NoMT")}, {21, TDN_W("SysApp")},
};
// The status display builds the forced-to-master text in a buffer of this many characters.
constexpr size_t kForcedReasonChars = 50;

bool IsOneOf(UINT value, std::initializer_list<UINT> values) {
    for (UINT v : values) {
        if (v == value) return true;
    }
    return false;
}

// Shifts the mask down until nothing is left, counting the steps: 0 gives 0, binary 10 gives 2 and
// binary 101 gives 3. Gaps below the top bit count too.
UINT HighestBitPlusOne(UINT mask) {
    UINT n = 0;
    while (mask) {
        ++n;
        mask >>= 1;
    }
    return n;
}

}  // namespace

// --- reason texts ----------------------------------------------------------------------------

const WCHAR* PassthroughReasonName(UINT reason) {
    return reason < PassthroughReasonCount ? kReasonNames[reason] : TDN_W("Unknown");
}

// For the forced-to-master reason, appends the names of the profile flags that are set. With bits
// 19 and 20 the text grows to "AppProfForcedToMaster (VideoApp, NoMT, ", then loses its last two
// characters and gains a bracket: "AppProfForcedToMaster (VideoApp, NoMT)". Other reasons ignore
// profileFlags. A null or empty buffer gives 0 and is not written.
int FormatPassthroughReason(UINT reason, UINT profileFlags, WCHAR* buffer, size_t chars) {
    if (!buffer || chars == 0) return 0;
    if (reason != ReasonAppProfForcedToMaster) return FormatTruncatedW(buffer, chars, TDN_W("%ls"), PassthroughReasonName(reason));

    WCHAR text[kForcedReasonChars];
    int n = FormatTruncatedW(text, kForcedReasonChars, TDN_W("%ls"), kReasonNames[ReasonAppProfForcedToMaster]);
    bool any = false;
    for (const ProfileFlagName& flag : kForcedFlags) {
        if (!(profileFlags & (1u << flag.Bit))) continue;
        // n is both the write position and the amount taken off the room left, so this relies on
        // FormatTruncatedW returning the characters it stored, not the length it wanted. The first
        // name also opens the bracket.
        n += FormatTruncatedW(text + n, kForcedReasonChars - size_t(n), any ? TDN_W("%ls, ") : TDN_W(" (%ls, "),
                              flag.Name);
        any = true;
    }
    if (any) {
        // The trailing separator goes; the list is closed.
        if (n >= 2 && text[n - 1] == WCHAR(' ') && text[n - 2] == WCHAR(',')) n -= 2;
        text[n] = 0;
        n += FormatTruncatedW(text + n, kForcedReasonChars - size_t(n), TDN_W(")"));
    }
    return FormatTruncatedW(buffer, chars, TDN_W("%ls"), text);
}

// Modes that spread over several GPUs show GpuMask, and modes that stay on one GPU show
// PrimaryGpu. A null adapter counts as undecided. Without settings the profile flags read as 0, so
// a forced-to-master reason appears without its list of names.
int FormatModeDecision(const MgpuAdapter* adapter, WCHAR* buffer, size_t chars) {
    if (!buffer || chars == 0) return 0;
    if (!adapter || adapter->Mode == kModeUndecided) return FormatTruncatedW(buffer, chars, TDN_W("Not decided"));
    const UINT profileFlags = adapter->Settings ? adapter->Settings->Word(kWordProfileFlags) : 0;
    WCHAR reason[64];
    FormatPassthroughReason(adapter->PassthroughReason, profileFlags, reason, 64);
    switch (adapter->Mode) {
        case kModeAfr:
            return FormatTruncatedW(buffer, chars, TDN_W("AFR, GpuMask: 0x%X, Reason: %ls"), adapter->GpuMask, reason);
        case kModePassthrough:
            return FormatTruncatedW(buffer, chars, TDN_W("Passthrough GPU %u, Reason: %ls"), adapter->PrimaryGpu, reason);
        case kModeAppControl:
            return FormatTruncatedW(buffer, chars, TDN_W("JexAppControl, GpuMask: 0x%X, Reason: %ls"), adapter->GpuMask,
                                    reason);
        case kModeDwm:
            return FormatTruncatedW(buffer, chars, TDN_W("DWM compositing on GPU %u, Reason: %ls"), adapter->PrimaryGpu,
                                    reason);
        default:
            return FormatTruncatedW(buffer, chars, TDN_W("No multi-GPU, GPU %u, Reason: %ls"), adapter->PrimaryGpu, reason);
    }
}

// Clears the process-wide cache, so the next MiracastDriverLoaded call reads the registry again.
void ForgetMiracastDriverName() {
    g_miracast.Done = 0;
    g_miracast.Name[0] = 0;
}

// --- the adapter-information answers -----------------------------------------------------------

BOOL MgpuAdapter::IsAsymmetricMgpu() {
    // Narrower than the AsymmetricPair field: topology modes 1 and 2 answer FALSE whatever the
    // field holds. CheckHybridPair tests the field for its pairing rules and for AFR, but this
    // method when it picks the GPU for passthrough.
    return AsymmetricPair && Config.TopologyMode != 1 && Config.TopologyMode != 2 ? TRUE : FALSE;
}

BOOL MgpuAdapter::IsLdMode() {
    return (Config.Flags & kMgpuConfigLdMode) || (Info.Flags & kInfoFlagKmd7) ? TRUE : FALSE;
}

int MgpuAdapter::QueryProfileData(UINT32 op, ProfileDataQuery* query) {
    // Kmt may be null, because Init goes on without kernel access. The result 1 then tells the
    // caller that there is no answer.
    return Kmt ? Kmt->QueryProfileData(op, query) : 1;
}

int MgpuAdapter::ReadProfileData(ProfileDataRead* read) { return Kmt ? Kmt->ReadProfileData(read) : 1; }

// The version number counts only when the flag says it was filled in; without the flag the answer
// is FALSE whatever the number is.
BOOL MgpuAdapter::IsKmdInterfaceAtLeast2100() {
    return (Info.Flags & kInfoFlagInterfaceVersion) && Info.KmdInterfaceVersion >= 0x2100 ? TRUE : FALSE;
}

BOOL MgpuAdapter::IsChipFamilyAtLeast141(UINT gpu) {
    return gpu < kAdapterInfoGpus && Info.Gpus[gpu].ChipFamily >= 141 ? TRUE : FALSE;
}

// DecideMode grants an application's multi-GPU request only when this holds. The group must be
// symmetric, hold no GPU of family 90, 100 or 105, and not be kept apart by settings word 135.
// That word looks at GPU 0 alone: family 141 at revision 40 is refused while the word is 1, but
// revision 39 goes on to the family check.
BOOL MgpuAdapter::IsLinked() {
    if (Symmetric == 0) return FALSE;
    const AdapterInfo* info = GetAdapterInfo();
    if (!info) return FALSE;
    const GpuInfo& gpu0 = info->Gpus[0];
    bool newerFamily = (gpu0.ChipFamily == 141 && gpu0.ChipRevision >= 40 && gpu0.ChipRevision <= 254) ||
                       gpu0.ChipFamily >= 143;
    // Without settings the word has its default, 1.
    UINT keepApart = Settings ? Settings->Word(kWordLinked135) : 1;
    if (newerFamily && keepApart == 1) return FALSE;
    UINT count = GetGpuCount();
    for (UINT g = 0; g < count && g < kAdapterInfoGpus; ++g) {
        if (IsOneOf(info->Gpus[g].ChipFamily, {90, 100, 105})) return FALSE;
    }
    return TRUE;
}

BOOL MgpuAdapter::IsKmdInterfaceAtLeast2000(AdapterBase* adapter) {
    const AdapterInfo* info = adapter ? adapter->GetAdapterInfo() : nullptr;
    return info && (info->Flags & kInfoFlagInterfaceVersion) && info->KmdInterfaceVersion >= 0x2000 ? TRUE : FALSE;
}

// --- helpers -----------------------------------------------------------------------------------

UINT MgpuAdapter::Word(UINT word) const {
    // Falls back to the settings table's default while Settings is null, and to 0 for a word the
    // table does not know, so callers need not test Settings first.
    if (Settings) return Settings->Word(word);
    const SettingsWordInfo* row = FindSettingsWordInfo(word);
    return row ? row->Default : 0;
}

// The preset is stored before anything is looked up, so *value is defined even without a profile.
// The preset comes by value, so a caller may pass the same variable as preset and as target, as
// CheckHybridPair does with v. The return value tells a value found in the profile from the
// preset.
bool MgpuAdapter::ProfileValue(UINT id, UINT preset, UINT* value) const {
    *value = preset;
    const AppProfile* profile = Settings ? Settings->AppProfile : nullptr;
    return profile && profile->GetProperty(id, value) == 1;
}

UINT MgpuAdapter::ProfileAppId() const {
    const AppProfile* profile = Settings ? Settings->AppProfile : nullptr;
    return profile ? profile->AppId : 0;
}

// Takes a snapshot through the adapter-information interface, so it serves other adapter kinds as
// well as this one. Later changes to the adapter do not reach a filled structure: Init has to fill
// it again and hand it to UpdateFacts. Without a config or adapter information those facts keep
// their initial values.
void FillAdapterSettingsFacts(AdapterBase* adapter, KmtAdapter* kmt, MgpuSettingsFacts* facts) {
    *facts = MgpuSettingsFacts{};
    ReadMachineFacts(facts);
    facts->GpuCount = adapter->GetGpuCount();
    facts->GpuSlotCount = adapter->GetGpuSlotCount();
    facts->AsymmetricMgpu = adapter->IsAsymmetricMgpu();
    facts->LdMode = adapter->IsLdMode();
    if (const MgpuConfig* config = adapter->GetConfig()) {
        facts->TopologyMode = config->TopologyMode;
        facts->SwitchMode = config->SwitchMode;
        facts->ConfigFlags = config->Flags;
        facts->DefaultGpu = config->DefaultGpu;
    }
    facts->ApiKind = adapter->GetApiKind();
    facts->HighPerfGpu = adapter->GetHighPerfGpu();
    facts->LowPowerGpu = adapter->GetLowPowerGpu();
    facts->KmdInterfaceAtLeast2100 = adapter->IsKmdInterfaceAtLeast2100();
    if (const AdapterInfo* info = adapter->GetAdapterInfo()) {
        facts->HasAdapterInfo = TRUE;
        facts->DriverVersionYear = info->DriverVersionYear;
        facts->DriverVersionMinor = info->DriverVersionMinor;
        facts->RefreshRate = info->RefreshRate;
        facts->Gpu0ChipFamily = info->Gpus[0].ChipFamily;
        facts->Gpu0ChipRevision = info->Gpus[0].ChipRevision;
        facts->Gpu0DeviceId = info->Gpus[0].DeviceId;
    }
    facts->ChipFamilyAtLeast141 = adapter->IsChipFamilyAtLeast141(0);
    facts->Symmetric = adapter->Symmetric;
    facts->NewGenDriver = adapter->NewGenDriver;
    facts->Kmt = kmt;
    facts->VendorTls = adapter->VendorTls;
    facts->DwmIsCompositionEnabled = adapter->DwmIsCompositionEnabled;
}

void MgpuAdapter::FillSettingsFacts(MgpuSettingsFacts* facts) { FillAdapterSettingsFacts(this, Kmt, facts); }

// Clears all four flags and then sets at most one, so callers can treat them as alternatives. In
// the two topologies tested here the link kind is ignored and every flag stays 0. Settings word 42
// is not considered here, because the settings do not exist yet when Init calls this.
void MgpuAdapter::ComputeLinkFlags() {
    Symmetric = 0;
    AsymmetricPair = 0;
    LinkKind3 = 0;
    LinkKind5 = 0;
    if (Config.TopologyMode == kTopologyModeDynamicOb || Config.TopologyMode == kTopologyModeWorkstation) return;
    switch (Info.LinkKind) {
        case 1:
        case 2: Symmetric = 1; break;
        case 3: LinkKind3 = 1; break;
        case 4: AsymmetricPair = 1; break;
        case 5: LinkKind5 = 1; break;
        default: break;
    }
}

// --- initialisation ------------------------------------------------------------------------------

UINT MgpuAdapter::Init(UINT gpuCount, const QopServiceTable* qopServices, const AdapterServiceTable* adapterServices,
                       SettingsStore* store, const AdapterInfo* info, const KmdTopology* topology, void* openArgs) {
    // The clamped count keeps later loops inside the per-GPU arrays. The size test further down
    // uses the parameter itself, so a group that is too large is refused rather than quietly cut
    // short.
    GpuCount = gpuCount < kMgpuMaxGpus ? gpuCount : kMgpuMaxGpus;
    QopServices = qopServices ? *qopServices : QopServiceTable{};
    PassthroughReason = ReasonDefault;
    AdapterServices = adapterServices ? *adapterServices : AdapterServiceTable{};
    // A missing description becomes an empty one, so later code tests its values instead of a
    // pointer. The service tables above are treated the same way.
    Info = info ? *info : AdapterInfo{};

    const KmdTopology t = topology ? *topology : KmdTopology{};
    Config.TopologyMode = t.TopologyMode;
    Config.DefaultGpu = t.DefaultGpu;
    Config.SwitchMode = t.SwitchMode;
    UINT flags = 0;
    if ((t.TopologyMode == kTopologyModeDynamicOb || t.TopologyMode == kTopologyModeDynamicObTd) &&
        Info.Gpus[0].ChipFamily == 0)
        flags |= kMgpuConfigGpu0Foreign;
    if (IsLegacyDx()) flags |= kMgpuConfigLegacyDx;
    // KmdTopology FlagBits hold the kernel Flags bits 3, 4, 5, 6, 8 and 10 as bits 0-5.
    if (t.FlagBits & (1u << 0)) flags |= kMgpuConfigKmdBit3;
    // These two bits count only with SwitchMode 0. FlagBits 0x22, bits 1 and 5, gives the battery
    // and migration flags with SwitchMode 0, but only the migration flag with another SwitchMode.
    if (t.SwitchMode == 0) {
        if (t.FlagBits & (1u << 1)) flags |= kMgpuConfigExtBattery;
        if (t.FlagBits & (1u << 2)) flags |= kMgpuConfigKmdBit5;
    }
    if (t.FlagBits & (1u << 3)) flags |= kMgpuConfigLdMode;
    if (t.FlagBits & (1u << 4)) flags |= kMgpuConfigKmdBit8;
    if (t.FlagBits & (1u << 5)) flags |= kMgpuConfigAppMigration;
    Config.Flags = flags;

    // Refused before the kernel adapter, the settings or a GPU adapter is opened. The code below
    // may therefore assume at least two GPUs, which CheckHybridPair needs for its reads of GPUs 0
    // and 1.
    if (gpuCount < 2 || gpuCount > kMgpuMaxGpus) return 1;

    // Without kernel access the adapter goes on: the profile database and the migration check
    // then have no answers.
    Kmt = CreateKmtAdapter(0);

    // The link flags come first so that the application detection sees the pair as it is;
    // settings word 42 can still force a symmetric pair asymmetric afterwards.
    ComputeLinkFlags();
    MgpuSettingsFacts facts;
    FillSettingsFacts(&facts);
    MgpuSettings* settings = nullptr;
    int created = MgpuSettings::Create(this, &facts, store, &settings);
    // A creation that reports 0 but hands back no settings is turned into 1, so Init cannot report
    // success without settings.
    if (created != 0 || !settings) return created != 0 ? UINT(created) : 1;
    Settings = settings;
    // Moves a symmetric pair over to the asymmetric rules: IsLinked then refuses it and
    // CheckHybridPair uses its asymmetric branches. The facts collected before this still describe
    // the old pair, hence the refill and UpdateFacts that follow.
    if (Symmetric && Word(kWordForceAsymmetric) == 1) {
        Symmetric = 0;
        AsymmetricPair = 1;
    }
    FillSettingsFacts(&facts);
    Settings->UpdateFacts(facts);

    // Must come before DecideMode, because CheckHybridPair reads GpuInfoWord for the
    // high-performance GPU. Entries beyond the group are set to 0.
    for (UINT g = 0; g < kMgpuMaxGpus; ++g) GpuInfoWord[g] = g < GpuCount ? Info.Gpus[g].GpuWord : 0;

    Mode = DecideMode();
    if (Mode == kModeNone) return 1;

    // Passthrough on GPU 0 can still arrive here, for instance from the workstation topology, and
    // needs a single GPU. Otherwise settings word 14 can lower the count: with four GPUs, 2 gives
    // 2, while 0, 4 or more gives 4. ComputeGpuMask uses the count for the AFR and
    // application-controlled modes.
    if (Mode == kModePassthrough && PrimaryGpu == 0 && !IsLdMode()) {
        MaskGpuCount = 1;
    } else {
        UINT limit = Word(kWordMaxGpuCount);
        MaskGpuCount = limit != 0 && limit < GpuCount ? limit : GpuCount;
    }
    ComputeGpuMask();

    // The adjustments of a few words, the mode's profile values, the overrides and the clamps.
    FillSettingsFacts(&facts);
    Settings->UpdateFacts(facts);
    Settings->FinishForMode(Mode, AppMigrationActive, store);

    // A failure here undoes nothing. Kmt, Settings and any handle already stored stay on the
    // object until Release is called.
    if (OpenGpuAdapters(openArgs, gpuCount, GpuAdapterHandles, &AdapterServiceContext) != 0) return 1;

    // Unlike the earlier check, a mode of none at this point is not a failure: Init still returns
    // 0 and only leaves out the capability step. It does not compute the mask again here.
    Mode = AdjustModeForGpuCaps(Mode);
    if (Mode != kModeNone) GatherGpuCaps();
    return 0;
}

// --- the mode decision ---------------------------------------------------------------------------

bool MgpuAdapter::MiracastDriverLoaded() {
    // The name is looked up until one attempt finishes. Windows before 6.3 counts as finished with
    // no name, and so does a key that opens but lacks the value. A driver path that cannot be read
    // or a key that cannot be opened leaves Done at 0, so the next call tries again.
    if (!g_miracast.Done) {
        if (!IsWindowsVersionAtLeast(6, 3)) {
            g_miracast.Name[0] = 0;
            g_miracast.Done = 1;
        } else {
            WCHAR keyPath[kDriverKeyChars];
            std::memset(keyPath, 0, sizeof keyPath);
            char ansi[kDriverKeyChars];
            std::memset(ansi, 0, sizeof ansi);
            if (GetDriverKeyPath(keyPath, kDriverKeyChars) == 0 &&
                WideCharToMultiByte(CP_ACP, 0, keyPath, -1, ansi, int(sizeof ansi), nullptr, nullptr) > 0) {
                ansi[sizeof ansi - 1] = 0;
                // strstr is case-sensitive, so the path is put in capitals before the search.
                // Registry key names ignore case, so the changed path still opens the same key.
                for (char* p = ansi; *p; ++p) {
                    if (*p >= 'a' && *p <= 'z') *p = char(*p - 'a' + 'A');
                }
                // Drops whatever precedes SYSTEM, because the open below is relative to
                // HKEY_LOCAL_MACHINE. A path such as \Registry\Machine\System\X would become
                // SYSTEM\X.
                const char* system = std::strstr(ansi, "SYSTEM");
                HKEY key = nullptr;
                if (system && RegOpenKeyExA(HKEY_LOCAL_MACHINE, system, 0, KEY_READ, &key) == ERROR_SUCCESS) {
                    g_miracast.Done = 1;
                    DWORD type = 0;
                    // One byte is held back for the terminator written below, as a registry string
                    // may be stored without one.
                    DWORD size = kMiracastNameBytes - 1;
                    std::memset(g_miracast.Name, 0, sizeof g_miracast.Name);
                    if (RegQueryValueExA(key, "MiracastDriverName", nullptr, &type,
                                         reinterpret_cast<BYTE*>(g_miracast.Name), &size) != ERROR_SUCCESS ||
                        type != REG_SZ)
                        g_miracast.Name[0] = 0;
                    g_miracast.Name[kMiracastNameBytes - 1] = 0;
                    RegCloseKey(key);
                }
            }
        }
    }
    if (!g_miracast.Name[0]) return false;
    HMODULE module = nullptr;
    // Only asks whether the module is already in the process. The flag leaves its reference count
    // alone, so no FreeLibrary is owed.
    return GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, g_miracast.Name, &module) != FALSE &&
           module != nullptr;
}

// The first branch that applies wins: the application's own request, the compositor profile, the
// workstation topology, refused migration, Miracast, and last the settings and pairing rules.
// PrimaryGpu and PassthroughReason are set along the way, and a branch that does not write them
// leaves their earlier values. The migration check at the end runs after every branch and may
// still move the application back to GPU 0.
UINT MgpuAdapter::DecideMode() {
    const UINT request = GetAppControlRequest();
    const UINT appId = ProfileAppId();
    const UINT topologyMode = Config.TopologyMode;
    UINT mode = kModeNone;

    if (IsLinked() && request == AppControlMgpu) {
        mode = kModeAppControl;
        PrimaryGpu = 0;
        PassthroughReason = ReasonAppRequest;
    } else if (IsSymmetric() && request == AppControlSingleGpu) {
        mode = kModeNone;
        PrimaryGpu = 0;
        PassthroughReason = ReasonAppRequest;
    } else if (appId == kAppIdCompositor) {
        if (IsLdMode() || Word(kWordLdMode) != 0 || (IsKmdInterfaceAtLeast2000(this) && Word(kWordCompositorAfr70) != 0)) {
            mode = kModeDwm;
            PrimaryGpu = 0;
            PassthroughReason = ReasonDwm;
        } else {
            mode = kModeNone;
        }
    } else if (topologyMode == kTopologyModeWorkstation) {
        mode = kModePassthrough;
        PrimaryGpu = 0;
        PassthroughReason = ReasonWorkstationMgpuMvs;
    } else if ((Config.Flags & kMgpuConfigAppMigration) && !SupportsAppMigration()) {
        mode = kModeNone;
        PrimaryGpu = 0;
        PassthroughReason = ReasonNoAppMigration;
    } else if (MiracastDriverLoaded()) {
        mode = kModeNone;
    } else {
        // The panel value.
        UINT v = 0;
        UINT blockedReason = ReasonDefault;
        const UINT panelMode = Word(kWordPanelMode);
        const UINT panelGpu = Word(kWordPanelGpu);
        // A block comes before the user's panel mode. Its v of 0 means no multi-GPU mode, though
        // settings word 217 can still raise that to passthrough below.
        if (Settings && Settings->IsMgpuBlocked(&blockedReason)) {
            v = 0;
            PrimaryGpu = 0;
            PassthroughReason = blockedReason;
        } else if (panelMode != 1) {
            // The user's mode holds; a GPU beyond the group runs it on GPU 0, the adapter's own.
            v = panelMode;
            PrimaryGpu = GpuOfGroupOr0(panelGpu);
            PassthroughReason = ReasonTdnPanelOverride;
        } else if (topologyMode != kTopologyModeDynamicOb && topologyMode != kTopologyModeDynamicObTd) {
            v = CheckHybridPair();
        } else {
            // The switchable topologies: the preferred GPU, unless the pairing rules give AFR.
            const UINT preference = Word(kWordObGpuPreference);
            // CheckHybridPair may already have written PrimaryGpu and the reason. Unless it
            // answers 2, both are replaced by the preferred GPU: the high-performance one for
            // preference 2, the low-power one for other values.
            bool afr = false;
            if (preference == 2 && topologyMode == kTopologyModeDynamicObTd) {
                v = CheckHybridPair();
                afr = v == 2;
            }
            if (!afr) {
                UINT gpu = preference == 2 ? Word(kWordHighPerfGpu) : Word(kWordLowPowerGpu);
                PrimaryGpu = GpuOfGroupOr0(gpu);
                v = 3;
                PassthroughReason = ReasonObGpuAffinity;
            }
        }
        // v carries the panel's numbers, which CheckHybridPair returns too. A number not listed,
        // including its 0, ends as no multi-GPU mode.
        switch (v) {
            case 2: mode = kModeAfr; break;
            case 3: mode = kModePassthrough; break;
            case 5: mode = kModeAppControl; break;
            default: mode = kModeNone; break;
        }

        const UINT gpuOverride = GetObExtGpuOverride();
        // Applies only while the panel leaves the choice open with 1, and only to a GPU inside the
        // group. It replaces the GPU and the reason but keeps the mode, and AdjustMode is then
        // skipped.
        if (panelMode == 1 && gpuOverride != kNoGpuOverride && gpuOverride < GpuCount) {
            PrimaryGpu = gpuOverride;
            PassthroughReason = ReasonObExtOverride;
        } else {
            mode = AdjustMode(mode);
        }
        // With word 217 on, no mode is raised to passthrough so that the adapter stays in use.
        // With it off, passthrough on GPU 0 becomes no mode, and Init then returns 1. The branches
        // above, such as the workstation one, do not pass through here.
        if (Word(kWordLdMode) != 0) {
            if (mode == kModeNone) mode = kModePassthrough;
        } else if (mode == kModePassthrough && PrimaryGpu == 0) {
            mode = kModeNone;
        }
    }

    // The migration check: an application on GPU 1 of a configuration that can move it.
    if ((Config.Flags & kMgpuConfigAppMigration) && PrimaryGpu == 1) {
        // Set ahead of the query and withdrawn unless the answer is one of the two known ones. On
        // 12 the application stays on GPU 1; on 20 it goes to GPU 0; both keep the flag, which
        // Init passes to FinishForMode.
        AppMigrationActive = 1;
        bool answered = false;
        UINT answer = 0;
        if (Kmt) {
            UINT32 in[4] = {16, kGpuAvailabilitySubCode, 0, 0};
            UINT32 out[8] = {32, 0, 0, 0, 0, 0, 0, 0};
            UINT32 status = 1;
            // The call and the returned status must both succeed. Status starts at 1, so a call
            // that leaves it unwritten counts as no answer.
            if (Kmt->Escape(kEscapeGpuState, sizeof in, in, sizeof out, out, &status) == S_OK && status == 0) {
                answered = true;
                answer = out[1];
            }
        }
        if (answered && answer == kGpuAvailableMigrated) {
            PrimaryGpu = 0;
            PassthroughReason = ReasonAppMigrated;
        } else if (!answered || answer != kGpuAvailable) {
            AppMigrationActive = 0;
        }
    }
    return mode;
}

// Returns 2 for AFR, 3 for passthrough and 0 for neither; another number from the profile is
// passed back as it is. It first finds the value asked for, then lets the device rules turn a 2
// into 3 or 0. PrimaryGpu and PassthroughReason are written only on some paths, so a caller cannot
// count on them being set.
UINT MgpuAdapter::CheckHybridPair() {
    const GpuInfo& g0 = Info.Gpus[0];
    const GpuInfo& g1 = Info.Gpus[1];
    const UINT F0 = g0.ChipFamily, F1 = g1.ChipFamily;
    const UINT R0 = g0.ChipRevision;
    const UINT D[2] = {g0.DeviceId, g1.DeviceId};
    const UINT A[2] = {g0.Kmd14848Word2624, g1.Kmd14848Word2624};
    // Keeps the low 30 bits, so the top two cannot upset the comparisons with 3500. For example
    // 0x40000DAC becomes 0xDAC, which is exactly 3500 and so not below it.
    const UINT B[2] = {g0.Kmd14848Word11812 & 0x3FFFFFFFu, g1.Kmd14848Word11812 & 0x3FFFFFFFu};
    const UINT F[2] = {F0, F1};
    const UINT highPerf = Word(kWordHighPerfGpu);
    const bool highPerfValid = highPerf < GpuCount;
    auto either = [&](UINT family) { return F0 == family || F1 == family; };

    // The value the profile asks for.
    UINT v = 1;
    // The presets decide whether the general property is asked. Link kind 3 without a profile
    // value gives 0, which skips it and ends as no mode. An asymmetric pair without one keeps 1
    // and goes on to the general property.
    if (LinkKind3) ProfileValue(kPropertyLinkKind3Mode, 0, &v);
    if (AsymmetricPair) ProfileValue(kPropertyAsymmetricMode, v, &v);
    if (v == 1) ProfileValue(kPropertyRequestedMode, 1, &v);

    // An explicit pairing request replaces the profile's value, but the device rules below can
    // still refuse it. The validity test has to stand before GpuInfoWord is indexed with the
    // settings value.
    if (ProfileAppId() == kAppIdPairingRequest && GetAppControlRequest() == AppControlPairing &&
        (Symmetric || (AsymmetricPair && highPerfValid && GpuInfoWord[highPerf] == 1))) {
        v = 2;
        PrimaryGpu = 0;
        PassthroughReason = ReasonAppRequest;
    }

    if (v == 2) {
        UINT p = 0;
        const bool pair105With110 = (F0 == 105 && F1 == 110) || (F0 == 110 && F1 == 105);
        const bool pair105With90 =
            (F0 == 105 && (F1 == 90 || F1 == 100)) || (F1 == 105 && (F0 == 90 || F0 == 100));
        // The presets differ on purpose of the test: a 105 and 110 pair is refused unless the
        // profile gives 0 or 1, while a 105 with a 90 or 100 is allowed unless the profile gives
        // 1. Link kind 5 works like the first case.
        if (pair105With110 && AsymmetricPair) {
            ProfileValue(kPropertyPair105With110, 2, &p);
            if (p > 1) v = 3;
        } else if (pair105With90 && AsymmetricPair) {
            ProfileValue(kPropertyPair105With90, 0, &p);
            if (p == 1) v = 3;
        } else if (LinkKind5) {
            ProfileValue(kPropertyLinkKind5, 2, &p);
            if (p > 1) v = 3;
        } else {
            // The device rules, with GPUs 0 and 1 in either order.
            auto rule81 = [&](int x, int y) {
                return IsOneOf(D[x], {0x6600, 0x6604, 0x6605}) && A[x] == 129 && F[y] == 135 && B[y] < 3500 &&
                       A[y] == 196;
            };
            auto rule82 = [&](int x, int y) {
                return ((D[x] == 0x6660 && (A[x] == 129 || A[x] == 131)) ||
                        (IsOneOf(D[x], {0x6663, 0x6665, 0x6667}) && A[x] == 131)) &&
                       F[y] == 135 && B[y] < 3500 && A[y] == 198;
            };
            auto rule96 = [&](int x, int y) {
                return F[x] == 135 && B[x] < 3500 && A[x] == 202 && D[y] == 0x6900 && (A[y] == 195 || A[y] == 131);
            };
            // Stays 0 when no device rule matches, and AFR is then not restricted here. A match
            // needs a non-zero profile value under that number to keep AFR, since the preset is 0.
            UINT property = 0;
            if (rule81(0, 1) || rule81(1, 0)) {
                property = 81;
            } else if (rule82(0, 1) || rule82(1, 0)) {
                property = 82;
            } else if (rule96(0, 1) || rule96(1, 0)) {
                property = 96;
            }
            if (property) {
                ProfileValue(property, 0, &p);
                if (p == 0) v = 3;
            }
        }

        // The scan covers the whole group, but the property is chosen by GPUs 0 and 1, with family
        // 125 ahead of 135. If only a later GPU matched, AFR is refused without asking the
        // profile.
        bool special = false;
        for (UINT g = 0; g < GpuCount && g < kAdapterInfoGpus; ++g) {
            const GpuInfo& gpu = Info.Gpus[g];
            if ((gpu.ChipFamily == 125 || gpu.ChipFamily == 135) && gpu.Kmd608Word64 == 1) special = true;
        }
        if (special) {
            if (either(125)) {
                ProfileValue(kPropertyFamily125Special, 0, &p);
                if (p == 0) v = 3;
            } else if (either(135)) {
                ProfileValue(kPropertyFamily135Special, 0, &p);
                if (p == 0) v = 3;
            } else {
                v = 3;
            }
        }

        if (either(135)) {
            ProfileValue(kPropertyFamily135Refuse, 0, &p);
            if (p == 1) v = 3;
        }

        // Replaces whatever the rules above left, even a 3, with no mode at all. Word 132 at 2
        // does so outright; at 1 it needs a profile that really holds the value 1.
        if (F0 == 141 && R0 < 20 && Symmetric) {
            const UINT pairing = Word(kWordPairing132);
            if (pairing == 2) {
                v = 0;
            } else if (pairing == 1 && ProfileValue(kPropertyFamily141Early, 0, &p) && p == 1) {
                v = 0;
            }
        }
    }

    // Stands outside the AFR rules, so it also stops passthrough for these families. The range is
    // the one IsLinked refuses on the same word.
    if (((F0 == 141 && R0 >= 40 && R0 <= 254) || F0 >= 143) && Word(kWordLinked135) == 1) return 0;

    if (v == 1) v = 3;
    // On an asymmetric pair this replaces the GPU 0 and the reason that a pairing request stored
    // above.
    if (v == 2) {
        if (AsymmetricPair && highPerfValid) {
            PrimaryGpu = highPerf;
            PassthroughReason = ReasonAsymAfr;
        }
        return 2;
    }
    if (v == 3) {
        if (IsAsymmetricMgpu() && highPerfValid) {
            PrimaryGpu = highPerf;
            PassthroughReason = ReasonDesktopQtdOverride;
        }
        return 3;
    }
    return v;
}

// --- per-GPU capabilities ------------------------------------------------------------------------

void MgpuAdapter::GetPairCapsFlags(UINT* flags, UINT gpu) {
    // On a bad index *flags is left alone. It also keeps the caller's value when no family below
    // matches, apart from the bit added at the end, so the caller must initialise it.
    if (!flags || gpu >= GpuCount || gpu >= kAdapterInfoGpus) return;
    const UINT F0 = Info.Gpus[0].ChipFamily, F1 = Info.Gpus[1].ChipFamily;
    const UINT Fg = Info.Gpus[gpu].ChipFamily, Rg = Info.Gpus[gpu].ChipRevision;
    const bool afr = Mode == kModeAfr;
    auto either = [&](UINT family) { return F0 == family || F1 == family; };
    const bool bothAtLeast120 = F0 >= 120 && F1 >= 120;

    // The order settles mixed pairs: a 105 with a 125 follows the 105 rules. As an example, an
    // asymmetric AFR pair with a 105 as GPU 0 and a 110 as GPU 1 gives 2 + 128 = 130 for GPU 0 and
    // 2 + 16 = 18 for GPU 1, before the final bit.
    if (either(95)) {
        *flags = 2;
        if (afr && Fg == 100 && Rg >= 40 && Rg <= 79) *flags = 3;
    } else if (either(105)) {
        const bool with90or100 = (F0 == 105 && (F1 == 90 || F1 == 100)) || (F1 == 105 && (F0 == 90 || F0 == 100));
        const bool with110 = (F0 == 105 && F1 == 110) || (F0 == 110 && F1 == 105);
        *flags = with90or100 && Fg == 105 ? 258 : 2;
        if (afr) {
            if (with110 && AsymmetricPair) {
                if (Fg == 110) *flags |= 16;
            } else if (Fg == 105) {
                *flags |= 8;
            }
        }
        if (gpu == 0 && F0 == 105 && F1 >= 110) *flags |= 128;
    } else if (either(125)) {
        // CapsFlag5 is written by GatherGpuCaps, so the result depends on whether that has run.
        // PairCapsActive is a side effect that this method never clears.
        if (CapsFlag5 && bothAtLeast120) {
            *flags = 0;
            PairCapsActive = 1;
        } else {
            *flags = 2;
        }
        if (afr) {
            if (either(110)) {
                if (Fg == 125) {
                    *flags |= 32;
                } else if (Fg == 110) {
                    *flags |= 64;
                }
            } else if (either(130) && Fg == 130) {
                *flags |= 512;
            }
        }
    } else if (either(135)) {
        if (bothAtLeast120 && CapsFlag5) {
            *flags = 1024;
            PairCapsActive = 1;
        } else {
            *flags = 1026;
        }
        if (afr && either(110)) {
            if (Fg == 135) {
                *flags |= 0x220;
            } else if (Fg == 110) {
                *flags |= 64;
            }
        }
    }
    const bool switchable = Config.TopologyMode == kTopologyModeDynamicOb || Config.TopologyMode == kTopologyModeDynamicObTd;
    if ((switchable && !(Config.Flags & kMgpuConfigGpu0Foreign)) || IsAsymmetricMgpu()) *flags |= 4;
}

// Queries the GPUs through service entry 0 and hands each one its settings through entry 1. In AFR
// all GPUs receive one merged record, while in other modes each receives its own. Without a
// context or entry 1 it returns before touching CapsFlag5.
void MgpuAdapter::GatherGpuCaps() {
    PFN_ADAPTER_SERVICE query = AdapterServices.Entries[0];
    PFN_ADAPTER_SERVICE configure = AdapterServices.Entries[1];
    if (!AdapterServiceContext || !configure) return;

    const bool afr = Mode == kModeAfr;
    const UINT first = (Config.Flags & kMgpuConfigGpu0Foreign) ? 1 : 0;
    const UINT count = GpuCount < kMgpuMaxGpus ? GpuCount : kMgpuMaxGpus;
    BYTE combined[kGpuCapsRecordBytes];
    BYTE records[kMgpuMaxGpus][kGpuCapsRecordBytes];
    std::memset(combined, 0, sizeof combined);
    std::memset(records, 0, sizeof records);

    if (afr) {
        UINT caps = 0;
        UINT requirements = 0xFFFFFFFFu;
        bool allAnswered = true;
        for (UINT g = first; g < count && query; ++g) {
            BYTE record[kGpuCapsQueryBytes];
            std::memset(record, 0, sizeof record);
            Write32(record, 0, g);
            // One GPU without an answer voids the merge for the whole group: the merged flags stay
            // 0, and words 111 and 112 add nothing.
            if (FAILED(query(AdapterServiceContext, record))) {
                allAnswered = false;
                break;
            }
            caps |= Read32(record, 4);
            requirements &= Read32(record, kGpuCapsRequirementOffset);
        }
        UINT merged = 0;
        if (allAnswered) {
            // A bit survives if some GPU reports it and every GPU's requirement word allows it.
            // Capabilities 0x220 and 0x20 with requirements 0x2A0 and 0x220 give 0x220; dropping
            // bit 9 leaves 0x20, so CapsFlag5 becomes 1.
            merged = caps & requirements & ~(1u << 9);
            if (Word(kWordCpu111) != 0) merged |= 1u << 2;
            if (Word(kWordProfile112) > 0) merged |= 1u << 3;
        }
        Write32(combined, 0, merged);
        CapsFlag5 = (merged >> 5) & 1u;
    } else {
        for (UINT g = first; g < count && query; ++g) {
            BYTE record[kGpuCapsQueryBytes];
            std::memset(record, 0, sizeof record);
            Write32(record, 0, g);
            // The records from the failing GPU onwards stay zero. They lack bit 5, so CapsFlag5
            // ends as 0 below, while the GPUs before it keep their records.
            if (FAILED(query(AdapterServiceContext, record))) break;
            std::memcpy(records[g], record + 4, kGpuCapsRecordBytes);
        }
        UINT flag5 = 1;
        for (UINT g = first; g < count; ++g) {
            if (!(Read32(records[g], 0) & (1u << 5))) {
                flag5 = 0;
                break;
            }
        }
        CapsFlag5 = first < count ? flag5 : 0;
    }

    // CapsFlag5 is already set at this point, so adapters of other API kinds get it without
    // configuring the GPUs.
    if (GetApiKind() != kAdapterApi10) return;
    for (UINT g = first; g < count; ++g) {
        BYTE config[kGpuConfigRecordBytes];
        std::memset(config, 0, sizeof config);
        Write32(config, 0, g);
        std::memcpy(config + 4, afr ? combined : records[g], kGpuCapsRecordBytes);
        UINT flags = Read32(config, 4);
        UINT values[4] = {0, 0, 0, 0};
        if (flags & (1u << 3)) values[0] = Word(kWordProfile112);
        const UINT mode2 = Word(afr ? kWordAfrMode59 : kWordPassthroughMode60);
        const UINT mode3 = Word(afr ? kWordAfrCpu64 : kWordPassthroughMode65);
        const UINT mode4 = Word(kWordEpMt66);
        // Here 0xFFFF means not set, so 0 is a usable value, whereas for the two words below 0
        // means not set. Each flag bit is forced on or off to match, overruling what the query
        // reported.
        if (mode2 != 0xFFFFu) {
            values[1] = mode2;
            flags |= 1u << 4;
        } else {
            flags &= ~(1u << 4);
        }
        if (mode3 != 0) {
            values[2] = mode3;
            flags |= 1u << 6;
        } else {
            flags &= ~(1u << 6);
        }
        if (mode4 != 0) {
            values[3] = mode4;
            flags |= 1u << 7;
        } else {
            flags &= ~(1u << 7);
        }
        Write32(config, 4, flags);
        std::memcpy(config + 4 + kGpuCapsRecordBytes, values, sizeof values);
        configure(AdapterServiceContext, config);
    }
}

// Two GPUs in AFR give mask 0x3 and passthrough on GPU 1 gives 0x2. Both have a slot count of 2,
// because slots run up to the highest GPU in use rather than counting the GPUs. Other modes leave
// the mask as it was, and an empty mask still has one slot.
void MgpuAdapter::ComputeGpuMask() {
    switch (Mode) {
        case kModeAfr:
        case kModeAppControl: {
            UINT n = MaskGpuCount < kMgpuMaxGpus ? MaskGpuCount : kMgpuMaxGpus;
            GpuMask = (1u << n) - 1;
            break;
        }
        case kModePassthrough:
        case kModeDwm:
            if (PrimaryGpu < GpuCount && PrimaryGpu < kMgpuMaxGpus) GpuMask = 1u << PrimaryGpu;
            break;
        default:
            break;
    }
    GpuSlotCount = GpuMask ? HighestBitPlusOne(GpuMask) : 1;
}

// Accepts null and an adapter whose Init stopped early, as each part is tested first. The settings
// go before Kmt because the facts they were given carry that pointer. GpuCount is cleared only
// after the loop that needs it, and the base destructor then unloads dwmapi.dll.
void MgpuAdapter::Release(MgpuAdapter* adapter) {
    if (!adapter) return;
    if (adapter->Settings) {
        delete adapter->Settings;
        adapter->Settings = nullptr;
    }
    if (adapter->Kmt) {
        adapter->Kmt->Release();
        adapter->Kmt = nullptr;
    }
    const UINT count = adapter->GpuCount < kMgpuMaxGpus ? adapter->GpuCount : kMgpuMaxGpus;
    for (UINT g = 0; g < count; ++g) {
        if (!adapter->GpuAdapterHandles[g]) continue;
        adapter->CloseGpuAdapter(g);
        adapter->GpuAdapterHandles[g] = nullptr;
    }
    adapter->GpuCount = 0;
    delete adapter;
}

}  // namespace tdn
