// The settings object's record of the running application.
//
// AppProfile::Detect identifies the host process (its executable path and file version, its
// package identity when it is packaged, its launcher identifier from the environment), lets
// the kernel-mode driver's profile database substitute a pseudo executable, matches the result
// against AppProfileTable and copies the detected application's properties and resource rules
// out of ProfilePropertyTable into per-API lists. It also collects the frame-rate limiter's
// per-application values and two per-application switches from the driver's database.
// Afterwards the object is read-only except for ReferenceKey (the AFR policy writes it) and
// TarsoValues (rewritten by the limiter's present hook).
#pragma once

#include "base/containers.h"
#include "base/heap.h"
#include "settings/app_profile_table.h"

#include <atomic>

namespace tdn {

class AdapterBase;
struct MgpuSettingsFacts;

constexpr UINT kAppProfilePathChars = 1024;
constexpr UINT kAppProfileVersionChars = 24;
// Limiter value ids 0 to 4: enable, level, minimum and maximum frame rate, loading-screen
// draw threshold.
constexpr UINT kTarsoValueCount = 5;

// Property ids whose values the driver's database can override.
constexpr UINT kPropertyAntiStuttering = 55;
constexpr UINT kPropertySwiftlatch = 102;
constexpr UINT kPropertyProfileVersion = 23;
constexpr UINT kPropertyProfileFlags = 32;

// {id, value} entries of the GPU-choice, limiter and pending-override lists.
struct ProfileIdValue {
    UINT Id;
    UINT Value;
};

// One rule of a rule class: the group's pattern and the entry's value.
struct ResourceRule {
    UINT Match[kRuleKeyWords];
    UINT Value;
};

// The nine words a resource is matched by: 0 dimension, 1 format, 2 width, 3 height, 4 depth
// (of the first mip level), 5 property bits in rule form, 6 array size, 7 mip levels, 8 samples.
struct ResourceRuleKey {
    UINT Words[kRuleKeyWords];
};

// Property bits of a resource description in rule form: bits 0 to 8 and 11 stay, bits 24, 25
// and 26 become bits 12, 13 and 14, the rest are dropped.
UINT EncodeResourceRuleFlags(UINT propertyFlags);

// The key of a resource description (any record with the description's field names); all
// zeros for null.
template <typename Desc>
ResourceRuleKey MakeResourceRuleKey(const Desc* desc) {
    ResourceRuleKey key = {};
    if (!desc) return key;
    key.Words[0] = UINT(desc->ResourceDimension);
    key.Words[1] = UINT(desc->Format);
    key.Words[2] = UINT(desc->Width);
    key.Words[3] = UINT(desc->Height);
    key.Words[4] = UINT(desc->Depth);
    key.Words[5] = EncodeResourceRuleFlags(UINT(desc->PropertyFlags));
    key.Words[6] = UINT(desc->ArraySize);
    key.Words[7] = UINT(desc->MipLevels);
    key.Words[8] = UINT(desc->SampleCount);
    return key;
}

// One pattern word against one key word; `reference` is what a relative operand is taken
// from.
bool MatchRuleWord(UINT pattern, UINT keyWord, UINT reference);

// The vendor driver's per-thread record as detection reads it: a record of kind 30 points to
// two entries.
constexpr UINT kVendorThreadRecordVr = 30;
constexpr UINT kVendorPatternChars = 260;
constexpr UINT kVendorLevelLimit = 0xFFFFAD00u;
struct VendorVrEntry {
    WCHAR Pattern[kVendorPatternChars];  // need not be terminated
    UINT On;
    UINT Level;
};
struct VendorThreadRecord {
    UINT Kind;
    UINT Reserved;
    const VendorVrEntry* Entries;  // two entries
};

// Where the detected id came from (for the status display and tdnsim).
enum class AppMatchSource : UINT {
    None,               // nothing matched (or detection stopped early)
    ManualOverride,     // the ManualProfileOverride setting chose the id
    ExecutablePattern,  // a table pattern matched the match path
    LauncherId,         // a table launcher identifier matched
};

class AppProfile : public HeapObject {
public:
    // A zero-filled object (HeapObject) on the settings' word array (element 0 is word 4). facts
    // describes the adapter, or is null without one (no kernel access then).
    AppProfile(UINT* settingsWords, AdapterBase* adapter, const MgpuSettingsFacts* facts);
    // Frees every entry of every list, then the lists.
    virtual ~AppProfile();

    AppProfile(const AppProfile&) = delete;
    AppProfile& operator=(const AppProfile&) = delete;

    // The whole detection; always 0 (a shortage of memory leaves lists short).
    int Detect();

    // The first launcher variable with a value of 1 to 1023 characters gives
    // LauncherId = "<name>:<value>": 1, else 0 (LauncherId empty).
    int ReadLauncherId();
    // Reads the driver's database record of the process: pseudo executables ("TDM",
    // "TDM_EXE") and the per-application switches ("AntiStuttering", "Swiftlatch"). 0, or 1
    // when no record was read.
    int LoadDriverProfile();
    // Reads the limiter values ("Tars_*") of the process's record with op 3 ("<text>::<n>") or 4
    // (the whole value); always 0.
    int LoadTarsoSettings(UINT op);

    // Copies a row's properties (API 1 Direct3D 9, else Direct3D 10/11) / rules into the lists:
    // 0, or 2 when an entry could not be allocated (what was appended stays).
    int LoadProperties(UINT api, const ProfilePropertyRow* row);
    int LoadRules(UINT api, const ProfilePropertyRow* row);

    // 1 with *value set when the property is found for the adapter's API, else 0 (*value left).
    int GetProperty(UINT id, UINT* value) const;

    // The value a rule class gives to a resource: 1 with *value set, else 0.
    template <typename Desc>
    int FindResourceRule(UINT ruleClass, const Desc* desc, UINT* value) const {
        ResourceRuleKey key = MakeResourceRuleKey(desc);
        return FindResourceRuleByKey(ruleClass, &key, value);
    }
    int FindResourceRuleByKey(UINT ruleClass, const ResourceRuleKey* key, UINT* value) const;
    // Takes a new reference key (the nine words of the swap chain's buffer) for the rules.
    void SetReferenceKey(const ResourceRuleKey& key);
    // The first rule of the list that matches the key, or null.
    const ResourceRule* FindRule(const PtrList* list, const ResourceRuleKey* key) const;

    // The switchable-graphics GPU preference: 2 the high-performance GPU, 1 the low-power GPU.
    UINT ChooseObGpu() const;

    // The adapter's API kind (2 Direct3D 10/11, 1 Direct3D 9, 0 none or no adapter).
    UINT ApiKind() const;
    // A settings word by number (words 4 to 230), 0 outside.
    UINT SettingsWord(UINT word) const;

    // Fields in this order.
    WCHAR FileVersion[kAppProfileVersionChars];
    WCHAR ExePath[kAppProfilePathChars];
    WCHAR MatchPath[kAppProfilePathChars];
    WCHAR PackagedExeName[kAppProfilePathChars];
    WCHAR LauncherId[kAppProfilePathChars];
    const WCHAR* ExeFileName;    // into ExePath, after its last backslash
    const WCHAR* MatchFileName;  // into MatchPath likewise
    UINT ForcedByTdm;            // 1 when the driver profile chose MatchPath
    UINT IsPackagedApp;
    UINT AppId;                  // 0: none
    const WCHAR* DisplayName;    // null when detection stopped early
    UINT ProfileVersion10;
    UINT ProfileVersion9;
    UINT* Settings;              // the owning settings' words, word 4 first
    AdapterBase* Adapter;
    UINT ProfileIsExternal;
    PtrList Properties10;        // of ProfileProperty
    PtrList Properties9;
    PtrList GpuChoiceEntries;    // of ProfileIdValue, ids 0 and 1
    PtrList TarsoValues;         // of ProfileIdValue, ids 0 to 4
    // The swap chain's buffer: rewritten by the AFR policy on one device thread while the rules
    // are asked on others. Each word is read and written on its own, without ordering; a key
    // torn between two buffers is allowed.
    std::atomic<UINT> ReferenceKey[kRuleKeyWords];
    PtrList ResourceRules10[kRuleClassCount];  // of ResourceRule
    PtrList ResourceRules9[kRuleClassCount];
    PtrList PendingOverrides;    // of ProfileIdValue, merged into the properties after detection

    // How the id was found.
    const MgpuSettingsFacts* Facts;  // null without an adapter
    AppMatchSource MatchSource;
    const WCHAR* MatchedPattern;     // the pattern or launcher identifier that matched
    UINT MatchedRow;                 // its row of AppProfileTable

private:
    // The record lookup shared by the driver profile and the limiter values: the record's
    // bytes (a private-heap block in the aligned form, freed by the caller) and its size.
    // 0 found and read, 1 nothing (no record, no memory), 2 the read failed.
    int ReadDriverRecord(UINT op, BYTE** record, UINT* size);
    bool SetFromVendorRecord() const;
    void MergePendingOverrides();
    PtrList* PropertyList(UINT api) { return api == 1 ? &Properties9 : &Properties10; }
};

// The process's record in the driver's profile database. QueryDriverProfile fills a query on
// `name` (the part after its last backslash, and the part before as the second string) and
// hands out the record's handle and byte count: 0, or 1 without kernel access, for a name
// shorter than 4 characters or when the query could not be sent. ReadDriverProfile reads the
// record into `buffer` (*byteCount bytes; on return the record's size, never more than the
// buffer): 0, or the failure of the read.
int QueryDriverProfile(const MgpuSettingsFacts* facts, UINT op, const WCHAR* name, UINT64* recordHandle,
                       UINT* byteCount);
int ReadDriverProfile(const MgpuSettingsFacts* facts, void* buffer, UINT64 recordHandle, UINT* byteCount);

// Walks a record of the driver's database: u32 (not read), u32 entry count, then the entries
// back to back, each {char Name[16], u32 ValueBytes, UTF-16 value of ValueBytes bytes} padded
// to 8 bytes ((ValueBytes + 27) & ~7 from the entry's start). visit gets each entry's name (at
// most 16 characters, need not be terminated) and value (in characters). False, without
// visiting anything, when the count or an entry does not fit within `size` bytes.
bool WalkDriverRecord(const BYTE* record, UINT size,
                      void (*visit)(void* context, const char* name, const BYTE* value, UINT valueBytes),
                      void* context);

}  // namespace tdn
