// The per-adapter settings object.
//
// Every adapter-like object owns one MgpuSettings: 227 numbered unsigned 32-bit settings words
// (numbers 4 to 230) that every subsystem reads, plus four fields that code treating the
// whole object as words calls words 234 to 237. The object is built once, when the adapter
// is opened, from built-in defaults, the display driver's registry values, facts about the
// adapter and the machine, and the profile of the running application. Registry overrides
// are applied after every step that can change a word, so that an override always wins, and
// a clamp pass after each keeps a few words inside their limits. After construction the
// words are only read, without a lock.
#pragma once

#include "base/heap.h"
#include "settings/settings_store.h"

namespace tdn {

class AdapterBase;
class AppProfile;
class KmtAdapter;
struct TlsSlot;

// How a word's registry override is read.
enum class SettingKind : UINT8 {
    None,    // no override
    Number,  // unsigned number, base from its prefix
    Flag,    // signed decimal number tested for non-zero
};

// Where a word's current value came from.
enum class SettingSource : UINT8 {
    Default,   // the built-in default (or the creation value of words 234 to 237)
    Registry,  // one of the driver's named registry values
    Platform,  // a fact of the adapter or the machine
    Profile,   // the running application's profile
    Adapter,   // the adapter's adjustments after its mode decision
    Override,  // a registry override
    Clamp,     // the clamp pass
};

const char* SettingSourceName(SettingSource source);

// One row of the built-in settings table: a word, its name, its default, and its registry
// override (value name and kind; none for words 197, 199 and 200).
struct SettingsWordInfo {
    UINT Word;
    const char* Name;
    UINT Default;
    SettingKind Kind;
    const char* ValueName;
};

// The table in ascending word order, words 4 to 230.
extern const SettingsWordInfo kSettingsWordTable[227];
// The row of a word, or null outside 4 to 230.
const SettingsWordInfo* FindSettingsWordInfo(UINT word);

// What the settings read about the adapter and the machine. The adapter open fills it from its
// adapter-information interface and the system services; creating settings without it means
// creating them without an adapter (platform facts and the adapter clamps are skipped).
struct MgpuSettingsFacts {
    // The machine.
    UINT ProcessorCores;     // processor cores with a logical processor in the affinity mask
    UINT LogicalProcessors;  // logical processors in the affinity mask
    BOOL CpuVendorIsQel;     // the CPUID vendor string is "AuthenticQEL"

    // The adapter, by adapter-information slot.
    UINT GpuCount;                  // slot 0
    UINT GpuSlotCount;              // slot 1
    BOOL AsymmetricMgpu;            // slot 2
    BOOL LdMode;                    // slot 3
    UINT TopologyMode;              // slot 4: MgpuConfig::TopologyMode
    UINT SwitchMode;                // slot 4: MgpuConfig::SwitchMode
    UINT ConfigFlags;               // slot 4: MgpuConfig flag word (bit 0 GPU 0 foreign, bit 7 migration)
    UINT DefaultGpu;                // slot 4: MgpuConfig::DefaultGpu
    UINT ApiKind;                   // slot 5: 2 Direct3D 10/11, 1 Direct3D 9, 0 none
    UINT HighPerfGpu;               // slot 8
    UINT LowPowerGpu;               // slot 9
    BOOL KmdInterfaceAtLeast2100;   // slot 10
    BOOL HasAdapterInfo;            // slot 11 answers an AdapterInfo
    UINT DriverVersionYear;         // AdapterInfo::DriverVersionYear
    UINT DriverVersionMinor;        // AdapterInfo::DriverVersionMinor
    UINT RefreshRate;               // AdapterInfo::RefreshRate (0: not reported)
    BOOL ChipFamilyAtLeast141;      // slot 12 for GPU 0
    UINT Gpu0ChipFamily;            // GpuInfo of GPU 0 (0: a foreign GPU)
    UINT Gpu0ChipRevision;
    UINT Gpu0DeviceId;
    BOOL Symmetric;                 // MgpuAdapter::Symmetric
    BOOL NewGenDriver;              // MgpuAdapter::NewGenDriver

    // What the application profile asks of the adapter.
    KmtAdapter* Kmt;                // the profile database (slots 6 and 7); null: no kernel access
    const TlsSlot* VendorTls;       // MgpuAdapter::VendorTls, or null
    // The adapter's DwmIsCompositionEnabled entry point, or null when dwmapi is absent.
    HRESULT (WINAPI* DwmIsCompositionEnabled)(BOOL* enabled);
};

// Fills the processor counts and the processor vendor of the facts from the system services.
void ReadMachineFacts(MgpuSettingsFacts* facts);

// True when the adapter reports a driver of at least year.minor; false without an AdapterInfo.
bool IsDriverVersionAtLeast(const MgpuSettingsFacts* facts, UINT year, UINT minor);

// Multi-GPU modes as the adapter decides them.
enum : UINT {
    kMgpuModeAfr = 1,
    kMgpuModePassthrough = 2,
    kMgpuModeNone = 3,
    kMgpuModeAppControl = 4,
    kMgpuModeDwm = 5,
};

class MgpuSettings : public HeapObject {
public:
    // Settings word numbers.
    enum : UINT {
        FirstWord = 4,
        LastWord = 230,
        WordCount = 227,
        FrameIntervalMs = 4,
        SettingsWord5 = 5,
        AfrTransferWord6 = 6,
        AfrTransferWord7 = 7,
        XferTiledRingSize = 8,
        XferDirectRingSize = 9,
        XferStagingBudget = 10,
        AppDetectEnable = 11,
        TdnPanelMode = 12,
        TdnPanelGpu = 13,
        MaxGpuCount = 14,
        ResPlacementBySize = 15,
        ResPlacementMinWidth = 16,
        ResPlacementMaxWidth = 17,
        ResPlacementMinHeight = 18,
        ResPlacementMaxHeight = 19,
        SharedPlacementWord20 = 20,
        SharedPlacementWord21 = 21,
        HudMode = 22,
        HudLineMode = 23,
        ManualProfileOverride = 24,
        QueryOverrideMode = 25,
        QueryOverrideValue = 26,
        EpMtQueryWord27 = 27,
        AfrCompatBit5Mode = 28,
        EpMtQueryWord29 = 29,
        SettingsWord30 = 30,
        DisplayTandrixLogo = 31,
        SharedPlacementWord32 = 32,
        SharedPlacementWord33 = 33,
        SharedPlacementWord34 = 34,
        SharedPlacementWord35 = 35,
        RenameDynamicMaxBytes = 36,
        RenameDynamicMaxCount = 37,
        ResourceInitWord38 = 38,
        RenameMaxBytes = 39,
        RenameMaxCount = 40,
        ResourceInitWord41 = 41,
        ForceAsymmetric = 42,
        CopyEnginesEnable = 43,
        ProfileFlags = 44,
        ExtensionResourceWord45 = 45,
        ExtensionCapsWord46 = 46,
        DisableDriverProfile = 47,
        AfrEnable9 = 48,
        DeviceFuncsWord49 = 49,
        FlushWord50 = 50,
        XferTableMaxEntries = 51,
        XferTableEvictBatch = 52,
        EagerGpuOpen = 53,
        DeferredContextSizing = 54,
        CrossGpuCopyWord55 = 55,
        XferTileWord56 = 56,
        MigrationCapable = 57,
        LegacyDxPassthrough = 58,
        AfrModeWord59 = 59,
        PassthroughModeWord60 = 60,
        PresentSyncWord61 = 61,
        ResourceSweepInterval = 62,
        RecycleCacheMax = 63,
        AfrCpuWord64 = 64,
        PassthroughModeWord65 = 65,
        EpMtWord66 = 66,
        StagingTrimAge = 67,
        TransferTrimAge = 68,
        PassthroughPresentWord69 = 69,
        AfrClassifyWord70 = 70,
        PresentCbWord71 = 71,
        DirectFlipWord72 = 72,
        StagingMapWord73 = 73,
        ProfileWord74 = 74,
        SwiftlatchEnable = 75,
        IgnoreVendorErrors = 76,
        IndirectSwWord77 = 77,
        AfrCompatBit0Mode = 78,
        AfrCompatBit1Mode = 79,
        ResPolicyBit14Mode = 80,
        AfrCompatBit3Mode = 81,
        ResPolicyBit1Mode = 82,
        ResPolicyBit2Mode = 83,
        ResPolicyBit3Mode = 84,
        ResSyncBit1Mode = 85,
        ResourceRuleWord86 = 86,
        ResPolicyBit15Mode = 87,
        ResPolicyBit4Mode = 88,
        ResPolicyBit5Force = 89,
        AfrCompatBit2Mode = 90,
        SharedEngineWord91 = 91,
        ResPolicyBit6Clear = 92,
        AfrCompatBit4Mode = 93,
        AfrInitWord94 = 94,
        AfrInitWord95 = 95,
        StaticResourceWord96 = 96,
        ResPolicyBit8Mode = 97,
        ResPolicyBit10Mode = 98,
        ResPolicyBit11Mode = 99,
        ResPolicyBit9Mode = 100,
        ResPolicyBit12Mode = 101,
        AfrResourceWord102 = 102,
        ForeignGpuWord103 = 103,
        ClassifyWord104 = 104,
        FenceSyncWord105 = 105,
        AppControlClassifyWord106 = 106,
        SettingsWord107 = 107,
        SettingsWord108 = 108,
        AfrCompatBit6Mode = 109,
        DynamicBufferPlacement = 110,
        CpuWord111 = 111,
        ProfileWord112 = 112,
        ResPolicyBit31Mode = 113,
        ResSyncBit0Mode = 114,
        ResourceDescWord115 = 115,
        AfrModeWord116 = 116,
        CopyEngineNeedWord117 = 117,
        AfrVariantMode = 118,
        TransferThresholdA = 119,
        TransferThresholdB = 120,
        AfrCompatBit9Mode = 121,
        ResSyncBit10Mode = 122,
        AppControlGpuMask = 123,
        AppControlFtMask = 124,
        AsymmetricAfrWord125 = 125,
        XferLogAllowed = 126,
        HwTransferWord127 = 127,
        AfrCompatBit10Mode = 128,
        SyncKindWord129 = 129,
        StagingSyncKind = 130,
        FenceSyncMode = 131,
        SettingsWord132 = 132,
        ResourceWord133 = 133,
        ResFenceDistance = 134,
        LinkedWord135 = 135,
        AntiStutteringMode = 136,
        FramePacingWord137 = 137,
        FramePacingWord138 = 138,
        FramePacingWord139 = 139,
        FramePacingWord140 = 140,
        FramePacingWord141 = 141,
        FramePacingWord142 = 142,
        FramePacingWord143 = 143,
        DdiPacingPercent = 144,
        DdiPacingWindow = 145,
        DdiPacingTimerPeriodMs = 146,
        TransferWord147 = 147,
        CoreCountMode = 148,
        EpMtEnable = 149,
        EpMtBatchCount = 150,
        EpMtBatchSize = 151,
        EpMtMaxCommandSize = 152,
        EpMtMaxQueuedPresents = 153,
        EpMtPresentQueueFlags = 154,
        EpMtCopySyncThreshold = 155,
        PresentSyncWord156 = 156,
        UploadBlockMaxBytes = 157,
        UploadPoolMaxCount = 158,
        UploadPoolMaxBytes = 159,
        UploadGpuMaskWord160 = 160,
        EpMtConstantBufferViaMap = 161,
        EpMtFlushWord162 = 162,
        SyncPresentsAfterDestroy = 163,
        GpuMtWorkerCount9 = 164,
        GpuMtWorkerCount = 165,
        GpuMtBatchCount = 166,
        GpuMtBatchSize = 167,
        GpuMtMaxCommandSize = 168,
        GpuMtBatchCount9 = 169,
        GpuMtBatchSize9 = 170,
        GpuMtMaxCommandSize9 = 171,
        GpuPresentRingSize = 172,
        SettingsWord173 = 173,
        ForceCallbackLock = 174,
        CallbackLockSkipMask = 175,
        EpMtLockedMode = 176,
        EpMtEnable9 = 177,
        EpMtWord178 = 178,
        EpMtBatchCount9 = 179,
        EpMtBatchSize9 = 180,
        EpMtMaxCommandSize9 = 181,
        EpMtCopySyncThreshold9 = 182,
        ThreadingEscapeEnable = 183,
        PeriodicEscapeWord184 = 184,
        PresentOnGpuWord185 = 185,
        MtSpinCount = 186,
        MtWaitTimeoutMs = 187,
        PresentMultiplaneWord188 = 188,
        SettingsWord189 = 189,
        SettingsWord190 = 190,
        TarsoEnable = 191,
        TarsoProfileEnable = 192,
        TarsoLevel = 193,
        TarsoMinFramerate = 194,
        TarsoMaxFramerate = 195,
        TarsoLoadingScreenDrawsThresh = 196,
        XlatMtEnable9 = 197,
        XlatMtQueuePresent = 198,
        XlatMtPoolSize = 199,
        XlatMtRenderBufferGrowth = 200,
        XlatMtBatchCount = 201,
        XlatMtBatchSize = 202,
        XlatMtMaxCommandSize = 203,
        ProfileWord204 = 204,
        TopologyMode = 205,
        SwitchMode = 206,
        ObGpuPreference = 207,
        HighPerfGpu = 208,
        LowPowerGpu = 209,
        SettingsWord210 = 210,
        SettingsWord211 = 211,
        SettingsWord212 = 212,
        SettingsWord213 = 213,
        SettingsWord214 = 214,
        SettingsWord215 = 215,
        XferStagingBudgetForeign = 216,
        LdMode = 217,
        CopyRegionWord218 = 218,
        PresentFlagWord219 = 219,
        PresentEscapeWord220 = 220,
        XferUseStaging = 221,
        ClassifyWord222 = 222,
        DirectFlipWord223 = 223,
        CounterInfoWord224 = 224,
        StagingSurfaceWord225 = 225,
        ClassifyWord226 = 226,
        Rgb32Word227 = 227,
        ClassifyWord228 = 228,
        MeasureMigrationTime = 229,
        HighPerformanceRequested = 230,

        // The fields that code treating the whole object as words numbers 234 to 237.
        FennoryxAIWord = 234,
        AntiStutteringWord = 235,
        SwiftlatchWord = 236,
        AfrTransferCheckWord = 237,

        // Names under which other subsystems read some of the words.
        EpMtQueryRetryLimit = EpMtQueryWord27,
        EpMtQueryTryUnstalled = EpMtQueryWord29,
        OfferReclaimEnable = DeviceFuncsWord49,
        DriverCommandLists = DeferredContextSizing,
        StagingReadSkipsRotateWait = StagingMapWord73,
        EpMtIgnoreFlush = EpMtFlushWord162,
        EpMtFrontLock9 = EpMtWord178,
        EpMtUpdateSyncThreshold9 = EpMtCopySyncThreshold9,
        EpMtOverlayQueueMode = PresentMultiplaneWord188,
        XlatMtEnable = XlatMtEnable9,
        XlatMtRenderBufferCount = XlatMtPoolSize,
        DisableSingleAdapter9 = ProfileWord204,
    };

    // Builds the settings of an adapter: allocates the object, sets its creation values and
    // runs Init with the store (which may be null: every lookup then finds nothing). facts may
    // be null (no adapter). *out receives the object, or null when memory ran out or Init
    // failed; the result is 0 when *out is set, else 1. The adapter keeps the object as its
    // settings and deletes it with itself.
    static int Create(AdapterBase* adapter, const MgpuSettingsFacts* facts, SettingsStore* store,
                      MgpuSettings** out);

    virtual ~MgpuSettings();

    // The construction: defaults, driver values, platform facts, overrides, clamps, the
    // application's detection, its profile, overrides and clamps again. 0, or 1 when the
    // application profile could not be made.
    int Init(SettingsStore* store);

    // The adapter's steps after its mode decision: its adjustments of a few words, the profile
    // of the decided mode, the overrides and the clamps.
    void FinishForMode(UINT mode, BOOL migrationActive, SettingsStore* store);

    // The steps, each also callable alone.
    static void SetDefaults(UINT* words);
    void ReadDriverValues(SettingsStore* store);
    void ReadPlatformFacts();
    // Reads every registry override of the built-in table into words (the array of words 4 to
    // 230); sources, when given, is indexed like words and marks each word found.
    static void ReadRegistryOverrides(SettingsStore* store, UINT* words, SettingSource* sources = nullptr);
    void ApplyRegistryOverrides(SettingsStore* store);
    void Clamp();
    void ApplyAdapterAdjustments(UINT mode, BOOL migrationActive);

    // The application profile stages.
    int DetectApplication();
    void ApplyProfile();
    void ApplyModeProfile(UINT mode);
    // The limiter's profile values into words 192 to 196 (and TarsoEnable for old drivers).
    void ApplyTarsoProfile();
    // True when the profile blocks multi-GPU on this configuration; *reason (may be null)
    // then receives the pass-through reason.
    bool IsMgpuBlocked(UINT* reason) const;
    // A GPU-count-relative value resolved against the adapter's GPU slots.
    UINT ResolveRelativeValue(UINT value) const;

    // Reading and changing words by number (4 to 230, and 234 to 237); other numbers read 0
    // and are not written.
    UINT Word(UINT word) const;
    void SetWord(UINT word, UINT value, SettingSource source);
    SettingSource Source(UINT word) const;
    // The word array as handed to the override reader and the application profile: element 0
    // is word 4.
    UINT* WordArray() { return Words; }
    const UINT* WordArray() const { return Words; }

    // The adapter and machine facts (null without an adapter).
    const MgpuSettingsFacts* Facts() const { return HasAdapter ? &AdapterFacts : nullptr; }
    // The adapter's facts again, once the adapter has learnt more of itself (its link flags
    // after the settings, its GPU slots after the mode decision); the application profile
    // reads the same record. Nothing for settings made without an adapter.
    void UpdateFacts(const MgpuSettingsFacts& facts) {
        if (HasAdapter) AdapterFacts = facts;
    }
    // Processor cores as CoreCountMode says: 1 logical processors; 2 logical processors on an
    // "AuthenticQEL" processor, else cores; any other value cores. 0 without facts.
    UINT CountCores() const;
    bool DriverVersionAtLeast(UINT year, UINT minor) const { return IsDriverVersionAtLeast(Facts(), year, minor); }

    // Fields in this order; the words start 16 bytes into the object and the four fields after
    // the profile are words 234 to 237.
    AdapterBase* Adapter;
    UINT Words[WordCount];
    class AppProfile* AppProfile;  // owned; null until the application is detected
    UINT FennoryxAI;               // the driver value "FennoryxAI"; 1 at creation
    UINT AntiStuttering;           // the driver value "AntiStuttering"; 1 at creation
    UINT Swiftlatch;               // the driver value "Swiftlatch"; 0 at creation
    UINT AfrTransferCheck;         // written by the mode profile, read by the AFR transfer choice

private:
    MgpuSettings() = default;
    void ReleaseAppProfile();
    void SetFact(UINT word, UINT value) { SetWord(word, value, SettingSource::Platform); }
    void ClampWord(UINT word, UINT value);

    MgpuSettingsFacts AdapterFacts;
    BOOL HasAdapter;
    SettingSource Sources[AfrTransferCheckWord + 1];
};

// One entry of the settings listing.
struct SettingsListEntry {
    UINT Word;
    const char* Name;
    UINT Value;
    SettingSource Source;
};

// Lists every settings word in ascending order (words 4 to 230, then 234 to 237) with its
// name, value and source; visit is called once per word. Returns the number of words listed.
UINT ListSettings(const MgpuSettings* settings, void (*visit)(void* context, const SettingsListEntry& entry),
                  void* context);

}  // namespace tdn
