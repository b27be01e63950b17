#include "settings/mgpu_settings.h"

#include "base/system_services.h"

#include <cstddef>
#include <cstring>

namespace tdn {

namespace {

// Limits of registry override values that their readers use as GPU indices, ring capacities,
// divisors or factors of a buffer size. A value outside an index range leaves the word as it
// was; other values are brought into their range.
struct OverrideBound {
    UINT Word;
    UINT Min;
    UINT Max;
    bool IgnoreOutside;
};

constexpr UINT kMaxGpuIndex = 3;                // per-GPU arrays hold four GPUs
constexpr UINT kMaxPresentRingCapacity = 64;    // queued presents and pacer sample records
constexpr UINT kMaxHistoryLength = 1024;        // pacing sample windows
constexpr UINT kMaxBatchCount = 1024;           // batches of one worker
constexpr UINT kMinBatchSize = 64;              // a batch holds its end and one command
constexpr UINT kMaxBatchSize = 0x100000;        // count x size stays far below 2^32

constexpr OverrideBound kOverrideBounds[] = {
    {MgpuSettings::TdnPanelGpu, 0, kMaxGpuIndex, true},
    {MgpuSettings::HighPerfGpu, 0, kMaxGpuIndex, true},
    {MgpuSettings::LowPowerGpu, 0, kMaxGpuIndex, true},
    {MgpuSettings::XferTiledRingSize, 1, 0xFFFFFFFFu, false},
    {MgpuSettings::XferDirectRingSize, 1, 0xFFFFFFFFu, false},
    {MgpuSettings::ResourceSweepInterval, 1, 0xFFFFFFFFu, false},
    {MgpuSettings::DdiPacingWindow, 1, kMaxHistoryLength, false},
    {MgpuSettings::PeriodicEscapeWord184, 0, 0xFFFFFFFEu, false},
    {MgpuSettings::EpMtMaxQueuedPresents, 0, kMaxPresentRingCapacity, false},
    {MgpuSettings::GpuPresentRingSize, 0, kMaxPresentRingCapacity, false},
    {MgpuSettings::FramePacingWord138, 0, kMaxPresentRingCapacity, false},
    {MgpuSettings::FramePacingWord139, 1, kMaxHistoryLength, false},
    {MgpuSettings::FramePacingWord140, 1, kMaxHistoryLength, false},
    {MgpuSettings::EpMtBatchCount, 0, kMaxBatchCount, false},
    {MgpuSettings::EpMtBatchSize, kMinBatchSize, kMaxBatchSize, false},
    {MgpuSettings::GpuMtBatchCount, 0, kMaxBatchCount, false},
    {MgpuSettings::GpuMtBatchSize, kMinBatchSize, kMaxBatchSize, false},
    {MgpuSettings::GpuMtBatchCount9, 0, kMaxBatchCount, false},
    {MgpuSettings::GpuMtBatchSize9, kMinBatchSize, kMaxBatchSize, false},
    {MgpuSettings::EpMtBatchCount9, 0, kMaxBatchCount, false},
    {MgpuSettings::EpMtBatchSize9, kMinBatchSize, kMaxBatchSize, false},
    {MgpuSettings::XlatMtBatchCount, 0, kMaxBatchCount, false},
    {MgpuSettings::XlatMtBatchSize, kMinBatchSize, kMaxBatchSize, false},
};

// False when the value must not be applied; otherwise the value is within its bounds.
bool BoundOverride(UINT word, UINT* value) {
    for (const OverrideBound& bound : kOverrideBounds) {
        if (bound.Word != word) continue;
        if (*value < bound.Min || *value > bound.Max) {
            if (bound.IgnoreOutside) return false;
            *value = *value < bound.Min ? bound.Min : bound.Max;
        }
        break;
    }
    return true;
}

constexpr char kHighPerformanceExport[] = "QelOmbrelRequestHighPerformance";

struct ExtraWord {
    UINT Word;
    const char* Name;
};
constexpr ExtraWord kExtraWords[] = {
    {MgpuSettings::FennoryxAIWord, "FennoryxAI"},
    {MgpuSettings::AntiStutteringWord, "AntiStuttering"},
    {MgpuSettings::SwiftlatchWord, "Swiftlatch"},
    {MgpuSettings::AfrTransferCheckWord, "AfrTransferCheck"},
};

}  // namespace

const char* SettingSourceName(SettingSource source) {
    switch (source) {
        case SettingSource::Default: return "default";
        case SettingSource::Registry: return "registry";
        case SettingSource::Platform: return "platform";
        case SettingSource::Profile: return "profile";
        case SettingSource::Adapter: return "adapter";
        case SettingSource::Override: return "override";
        case SettingSource::Clamp: return "clamp";
    }
    return "unknown";
}

void ReadMachineFacts(MgpuSettingsFacts* facts) {
    if (!facts) return;
    facts->ProcessorCores = CountProcessorCores();
    facts->LogicalProcessors = CountLogicalProcessors();
    char vendor[13] = {};
    ReadCpuVendor(vendor);
    facts->CpuVendorIsQel = strcmp(vendor, kOwnCpuVendor) == 0;
}

bool IsDriverVersionAtLeast(const MgpuSettingsFacts* facts, UINT year, UINT minor) {
    if (!facts || !facts->HasAdapterInfo) return false;
    return facts->DriverVersionYear > year || (facts->DriverVersionYear == year && facts->DriverVersionMinor >= minor);
}

// --- creation and destruction -------------------------------------------------------------

int MgpuSettings::Create(AdapterBase* adapter, const MgpuSettingsFacts* facts, SettingsStore* store,
                         MgpuSettings** out) {
    if (!out) return 1;
    *out = nullptr;
    MgpuSettings* settings = new MgpuSettings();
    if (!settings) return 1;
    settings->Adapter = adapter;
    settings->AppProfile = nullptr;
    settings->FennoryxAI = 1;
    settings->AntiStuttering = 1;
    settings->Swiftlatch = 0;
    if (facts) {
        settings->AdapterFacts = *facts;
        settings->HasAdapter = TRUE;
    }
    if (settings->Init(store) != 0) {
        delete settings;
        return 1;
    }
    *out = settings;
    return 0;
}

MgpuSettings::~MgpuSettings() { ReleaseAppProfile(); }

int MgpuSettings::Init(SettingsStore* store) {
    SetDefaults(Words);
    for (SettingSource& source : Sources) source = SettingSource::Default;
    ReadDriverValues(store);
    ReadPlatformFacts();
    ApplyRegistryOverrides(store);
    Clamp();
    if (DetectApplication() != 0) return 1;
    ApplyProfile();
    ApplyRegistryOverrides(store);
    Clamp();
    return 0;
}

void MgpuSettings::FinishForMode(UINT mode, BOOL migrationActive, SettingsStore* store) {
    ApplyAdapterAdjustments(mode, migrationActive);
    ApplyModeProfile(mode);
    ApplyRegistryOverrides(store);
    Clamp();
}

// --- the steps ----------------------------------------------------------------------------

void MgpuSettings::SetDefaults(UINT* words) {
    for (UINT i = 0; i < WordCount; ++i) words[i] = kSettingsWordTable[i].Default;
}

void MgpuSettings::ReadDriverValues(SettingsStore* store) {
    UINT value = 0;
    if (ReadSettingNumber(store, "FennoryxAI", &value, 0)) SetWord(FennoryxAIWord, value, SettingSource::Registry);
    if (ReadSettingFlag(store, "AntiStuttering", &value, 0))
        SetWord(AntiStutteringWord, value, SettingSource::Registry);
    if (ReadSettingFlag(store, "Swiftlatch", &value, 0)) SetWord(SwiftlatchWord, value, SettingSource::Registry);
}

void MgpuSettings::ReadPlatformFacts() {
    const MgpuSettingsFacts* facts = Facts();
    if (!facts) return;

    SetFact(TopologyMode, facts->TopologyMode);
    SetFact(SwitchMode, facts->SwitchMode);
    // The GPU indices come from the kernel driver unchecked; one beyond the per-GPU arrays
    // leaves the default.
    if (facts->HighPerfGpu <= kMaxGpuIndex) SetFact(HighPerfGpu, facts->HighPerfGpu);
    if (facts->LowPowerGpu <= kMaxGpuIndex) SetFact(LowPowerGpu, facts->LowPowerGpu);

    SetFact(HighPerformanceRequested, 0);
    if (facts->NewGenDriver) SetFact(EpMtEnable9, 1);

    // The host executable asks for the high-performance GPU through an exported u32.
    HMODULE host = GetModuleHandleW(nullptr);
    FARPROC request = host ? GetProcAddress(host, kHighPerformanceExport) : nullptr;
    if (request && *reinterpret_cast<const volatile UINT*>(request) != 0) SetFact(HighPerformanceRequested, 1);

    if (facts->LdMode) SetFact(LdMode, 1);
    if (facts->ConfigFlags & 0x80u) SetFact(MigrationCapable, 1);
    if (!DriverVersionAtLeast(2017, 1)) SetFact(AfrCompatBit2Mode, 2);
    if (facts->ChipFamilyAtLeast141) SetFact(SharedEngineWord91, 1);
    SetFact(FrameIntervalMs, (facts->HasAdapterInfo && facts->RefreshRate) ? 1000u / facts->RefreshRate : 0u);
}

void MgpuSettings::ReadRegistryOverrides(SettingsStore* store, UINT* words, SettingSource* sources) {
    if (!store || !words) return;
    for (const SettingsWordInfo& row : kSettingsWordTable) {
        if (row.Kind == SettingKind::None) continue;
        char text[kSettingTextSize] = {};
        // Only DisplayTandrixLogo is also looked for in the main location.
        UINT mgpuOnly = row.Word == DisplayTandrixLogo ? 0 : 1;
        if (!ReadSettingString(store, row.ValueName, text, mgpuOnly)) continue;
        UINT value = row.Kind == SettingKind::Number ? ParseSettingNumber(text) : ParseSettingFlag(text);
        if (!BoundOverride(row.Word, &value)) continue;
        words[row.Word - FirstWord] = value;
        if (sources) sources[row.Word - FirstWord] = SettingSource::Override;
    }
}

void MgpuSettings::ApplyRegistryOverrides(SettingsStore* store) {
    ReadRegistryOverrides(store, Words, Sources + FirstWord);
}

void MgpuSettings::ClampWord(UINT word, UINT value) {
    if (Word(word) != value) SetWord(word, value, SettingSource::Clamp);
}

void MgpuSettings::Clamp() {
    if (const MgpuSettingsFacts* facts = Facts()) {
        if (Word(MaxGpuCount) > facts->GpuCount) ClampWord(MaxGpuCount, facts->GpuCount);
        if (facts->ConfigFlags & 1u) ClampWord(ForeignGpuWord103, 0);
        if (facts->HasAdapterInfo && (facts->DriverVersionYear < 2017 ||
                                      (facts->DriverVersionYear == 2017 && facts->DriverVersionMinor < 1)))
            ClampWord(SwiftlatchEnable, 0);
    }
    if (Word(XferStagingBudget) < 4096) ClampWord(XferStagingBudget, 4096);
    if (Word(XferTiledRingSize) > 8) ClampWord(XferTiledRingSize, 8);
    if (Word(XferDirectRingSize) > 4) ClampWord(XferDirectRingSize, 4);
    if (Word(PresentSyncWord61) > 16) ClampWord(PresentSyncWord61, 0);
}

void MgpuSettings::ApplyAdapterAdjustments(UINT mode, BOOL migrationActive) {
    if (migrationActive) {
        SetWord(StaticResourceWord96, 0, SettingSource::Adapter);
        SetWord(SharedPlacementWord34, 1, SettingSource::Adapter);
    }
    const MgpuSettingsFacts* facts = Facts();
    if (!facts) return;
    if (facts->Gpu0ChipFamily == 0 && facts->Gpu0DeviceId == 70) SetWord(Rgb32Word227, 1, SettingSource::Adapter);
    if (facts->KmdInterfaceAtLeast2100) SetWord(EpMtPresentQueueFlags, 7, SettingSource::Adapter);
    if (mode == kMgpuModeAfr) {
        UINT cores = CountCores();
        UINT slots = facts->GpuSlotCount;
        if (cores > 1 && slots > 0)
            SetWord(AfrCpuWord64, (cores > slots ? cores : slots) / slots, SettingSource::Adapter);
    }
}

// --- reading and changing words -------------------------------------------------------------

UINT MgpuSettings::CountCores() const {
    const MgpuSettingsFacts* facts = Facts();
    if (!facts) return 0;
    switch (Word(CoreCountMode)) {
        case 1: return facts->LogicalProcessors;
        case 2: return facts->CpuVendorIsQel ? facts->LogicalProcessors : facts->ProcessorCores;
        default: return facts->ProcessorCores;
    }
}

UINT MgpuSettings::Word(UINT word) const {
    if (word >= FirstWord && word <= LastWord) return Words[word - FirstWord];
    switch (word) {
        case FennoryxAIWord: return FennoryxAI;
        case AntiStutteringWord: return AntiStuttering;
        case SwiftlatchWord: return Swiftlatch;
        case AfrTransferCheckWord: return AfrTransferCheck;
        default: return 0;
    }
}

void MgpuSettings::SetWord(UINT word, UINT value, SettingSource source) {
    if (word >= FirstWord && word <= LastWord) {
        Words[word - FirstWord] = value;
    } else if (word == FennoryxAIWord) {
        FennoryxAI = value;
    } else if (word == AntiStutteringWord) {
        AntiStuttering = value;
    } else if (word == SwiftlatchWord) {
        Swiftlatch = value;
    } else if (word == AfrTransferCheckWord) {
        AfrTransferCheck = value;
    } else {
        return;
    }
    Sources[word] = source;
}

SettingSource MgpuSettings::Source(UINT word) const {
    if (word >= FirstWord && word <= AfrTransferCheckWord) return Sources[word];
    return SettingSource::Default;
}

UINT ListSettings(const MgpuSettings* settings, void (*visit)(void* context, const SettingsListEntry& entry),
                  void* context) {
    if (!settings) return 0;
    UINT count = 0;
    for (const SettingsWordInfo& row : kSettingsWordTable) {
        SettingsListEntry entry = {row.Word, row.Name, settings->Word(row.Word), settings->Source(row.Word)};
        if (visit) visit(context, entry);
        ++count;
    }
    for (const ExtraWord& extra : kExtraWords) {
        SettingsListEntry entry = {extra.Word, extra.Name, settings->Word(extra.Word), settings->Source(extra.Word)};
        if (visit) visit(context, entry);
        ++count;
    }
    return count;
}

}  // namespace tdn
