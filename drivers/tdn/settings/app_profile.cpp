/*
 * Works out which application the process is and gathers the settings that go with it. Detect
 * drives the work: it takes a manual override or reads the module path, lets the driver's record
 * redirect the path to be matched, and looks that up in the profile table. The resulting id
 * selects built-in properties and rules, which are copied into lists the object owns. Limiter
 * values go into a list of their own, and overrides from the driver's record are merged in last.
 * GetProperty and FindResourceRuleByKey answer from these lists, so Detect has to run before them.
 */
#include "settings/app_profile.h"

#include "base/byte_fields.h"
#include "base/kmt_adapter.h"
#include "base/system_services.h"
#include "base/tls_slot.h"
#include "settings/mgpu_settings.h"

#include <cstring>

namespace tdn {
namespace {

constexpr WCHAR kAppDetectDisabled[] = TDN_W("App Detect Disabled");
constexpr WCHAR kInvalidManualOverride[] = TDN_W("Invalid Manual Override");
constexpr WCHAR kUndetected[] = TDN_W("Undetected");

constexpr UINT kManualOverrideBase = 0x80000000u;
constexpr UINT kFirstAppId = 2;
constexpr UINT kLastAppId = 324;

// Record entries: Name[16], ValueBytes, then the value.
constexpr UINT kRecordHeaderBytes = 8;
constexpr UINT kEntryNameBytes = 16;
constexpr UINT kEntryValueOffset = 20;

// The driver-profile query's name fields hold 255 characters and a terminator.
constexpr UINT kQueryNameChars = 256;

// Limiter value names, in the order each entry is compared, with their ids.
struct TarsoName {
    const char* Name;
    UINT Id;
};
constexpr TarsoName kTarsoNames[] = {
    {"Tars_PFEnable", 0}, {"Tars_MinFRate", 2}, {"Tars_MaxFRate", 3}, {"Tars_Level", 1}, {"Tars_LdThresh", 4},
};

// The launcher variables, in the order they are tried.
const WCHAR* const kLauncherVariables[] = {
    TDN_W("SteamAppId"),
    TDN_W("upc_product_id"),
    TDN_W("ContentId"),
    TDN_W("EALaunchCode"),
};

// Reads at most max characters, so the text needs no terminator within that range; a result of max
// means it may go on.
UINT WideLength(const WCHAR* s, UINT max) {
    UINT n = 0;
    while (n < max && s[n]) ++n;
    return n;
}

// Cuts the text to fit and terminates it unless dstChars is 0. A null source gives an empty
// string.
void CopyWide(WCHAR* dst, UINT dstChars, const WCHAR* src) {
    if (!dstChars) return;
    UINT n = 0;
    if (src) {
        for (; n + 1 < dstChars && src[n]; ++n) dst[n] = src[n];
    }
    dst[n] = 0;
}

// Returns a pointer into path, not a copy. "C:\Games\app.exe" gives "app.exe", a text without a
// backslash gives itself, and one ending in a backslash gives its empty tail.
const WCHAR* AfterLastBackslash(const WCHAR* path) {
    const WCHAR* name = path;
    for (const WCHAR* p = path; *p; ++p) {
        if (*p == u'\\') name = p + 1;
    }
    return name;
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c; }

// An entry name (at most 16 bytes, need not be terminated) against a known name, ignoring case.
bool EntryNameIs(const char* entryName, const char* name) {
    UINT i = 0;
    for (; i < kEntryNameBytes; ++i) {
        if (LowerAscii(entryName[i]) != LowerAscii(name[i])) return false;
        // Both characters are equal here, so a zero means that both names end together. A known
        // name must be shorter than 16 characters: otherwise the loop runs out before its
        // terminator and the answer is false.
        if (!name[i]) return true;
    }
    return false;
}

// Copies an entry value of valueBytes bytes into text (textChars with its terminator), cut at
// its length (and at a zero character) and trimmed of spaces at both ends. Returns the length.
UINT TakeValueText(const BYTE* value, UINT valueBytes, WCHAR* text, UINT textChars, bool trim) {
    UINT chars = valueBytes / sizeof(WCHAR);
    // The last cell is kept for the terminator, so textChars must be at least 1.
    if (chars > textChars - 1) chars = textChars - 1;
    UINT n = 0;
    for (; n < chars; ++n) {
        WCHAR c;
        // The value is raw record bytes, so the character is copied out instead of being read
        // through a cast pointer that might not be aligned.
        std::memcpy(&c, value + n * sizeof(WCHAR), sizeof(WCHAR));
        if (!c) break;
        text[n] = c;
    }
    text[n] = 0;
    if (!trim) return n;
    UINT start = 0;
    while (start < n && text[start] == u' ') ++start;
    while (n > start && text[n - 1] == u' ') --n;
    // The ranges may overlap, hence memmove. With two leading spaces before "ab", start is 2 and n
    // is 4, so two characters move to the front and the length becomes 2.
    if (start) std::memmove(text, text + start, (n - start) * sizeof(WCHAR));
    n -= start;
    text[n] = 0;
    return n;
}

const WCHAR* FindDoubleColon(const WCHAR* text) {
    for (const WCHAR* p = text; p[0]; ++p) {
        // Reading p[1] stays inside the text because p[0] is not the terminator.
        if (p[0] == u':' && p[1] == u':') return p;
    }
    return nullptr;
}

// Unsigned number with the base from its prefix: leading blanks and a sign accepted, "0x"
// hexadecimal, a leading "0" octal, else decimal; reading stops at the first character that is
// not a digit of the base; no digits give 0.
UINT ParseWideNumber(const WCHAR* text) {
    // "0x1F" gives 31, "010" gives 8, "08" gives 0 because 8 is no octal digit, and "-1" gives
    // 0xFFFFFFFF. Numbers too large for 32 bits wrap.
    const WCHAR* p = text;
    while (*p == u' ' || *p == u'\t') ++p;
    bool negative = false;
    if (*p == u'+' || *p == u'-') negative = *p++ == u'-';
    UINT base = 10;
    if (p[0] == u'0' && (p[1] == u'x' || p[1] == u'X')) {
        base = 16;
        p += 2;
    } else if (p[0] == u'0') {
        base = 8;
    }
    UINT value = 0;
    for (;; ++p) {
        UINT digit;
        if (*p >= u'0' && *p <= u'9') {
            digit = UINT(*p - u'0');
        } else if (*p >= u'a' && *p <= u'f') {
            digit = UINT(*p - u'a' + 10);
        } else if (*p >= u'A' && *p <= u'F') {
            digit = UINT(*p - u'A' + 10);
        } else {
            break;
        }
        if (digit >= base) break;
        value = value * base + digit;
    }
    return negative ? 0u - value : value;
}

// Appends a zero-filled aligned entry; null when no memory.
template <typename T>
T* AppendEntry(PtrList* list) {
    // No constructor runs here and no destructor in FreeEntries, so T has to be a plain struct
    // that may start as zero bytes. The list owns the entry once PushBack has succeeded.
    T* entry = static_cast<T*>(AllocAligned(sizeof(T)));
    if (!entry) return nullptr;
    if (!list->PushBack(entry)) {
        FreeAligned(entry);
        return nullptr;
    }
    return entry;
}

// Updates the entry with the id, or appends one; false when no memory.
template <typename T>
bool SetIdValue(PtrList* list, UINT id, UINT value) {
    // Holding one entry per id lets a later load replace an earlier one, which the second
    // LoadTarsoSettings pass in Detect relies on.
    for (PtrListNode* node = list->Head; node; node = node->Next) {
        T* entry = static_cast<T*>(node->Payload);
        if (entry->Id == id) {
            entry->Value = value;
            return true;
        }
    }
    T* entry = AppendEntry<T>(list);
    if (!entry) return false;
    entry->Id = id;
    entry->Value = value;
    return true;
}

// Destroy has to leave the list empty: PendingOverrides is freed after the merge and once more by
// the destructor.
void FreeEntries(PtrList* list) {
    for (PtrListNode* node = list->Head; node; node = node->Next) FreeAligned(node->Payload);
    list->Destroy();
}

// When an id occurs twice the earlier entry counts. MergePendingOverrides changes the first entry
// as well, so its value is the one a lookup returns.
const ProfileProperty* FindFirstProperty(const PtrList* list, UINT id) {
    for (const PtrListNode* node = list->Head; node; node = node->Next) {
        const ProfileProperty* property = static_cast<const ProfileProperty*>(node->Payload);
        if (property->Id == id) return property;
    }
    return nullptr;
}

// What the driver profile's walk collects.
struct DriverProfileWalk {
    AppProfile* Profile;
    WCHAR Tdm[8];
    bool TdmTaken;
    WCHAR TdmExe[1024];
};

void VisitDriverProfileEntry(void* context, const char* name, const BYTE* value, UINT valueBytes) {
    DriverProfileWalk* walk = static_cast<DriverProfileWalk*>(context);
    if (EntryNameIs(name, "TDM")) {
        // The first seven characters; a short value is cut at its length and trimmed.
        walk->TdmTaken = true;
        // 16 bytes are eight characters, one more than fits beside the terminator. A value that
        // long is cut to seven and not trimmed.
        TakeValueText(value, valueBytes, walk->Tdm, 8, valueBytes < 16);
    } else if (EntryNameIs(name, "TDM_EXE")) {
        // 2047 bytes hold at most 1023 characters, which fit with the terminator. A longer value
        // is dropped whole, since a cut path could name another file.
        if (valueBytes <= 2047) {
            TakeValueText(value, valueBytes, walk->TdmExe, 1024, true);
        } else {
            walk->TdmExe[0] = 0;
        }
    } else if (EntryNameIs(name, "AntiStuttering") || EntryNameIs(name, "Swiftlatch")) {
        if (valueBytes > 255) return;
        WCHAR text[128];
        TakeValueText(value, valueBytes, text, 128, true);
        const WCHAR* colons = FindDoubleColon(text);
        if (!colons) return;
        // Set aside because LoadDriverProfile runs before the property lists are filled;
        // MergePendingOverrides applies it afterwards.
        ProfileIdValue* pending = AppendEntry<ProfileIdValue>(&walk->Profile->PendingOverrides);
        if (!pending) return;
        pending->Id = EntryNameIs(name, "Swiftlatch") ? kPropertySwiftlatch : kPropertyAntiStuttering;
        // The text before the colons is ignored: "on::1" gives 1, while "on::0" and "on::" give 0.
        // Index 2 is at worst the terminator.
        pending->Value = colons[2] == u'1' ? 1 : 0;
    }
}

struct TarsoWalk {
    AppProfile* Profile;
    UINT Op;
};

void VisitTarsoEntry(void* context, const char* name, const BYTE* value, UINT valueBytes) {
    TarsoWalk* walk = static_cast<TarsoWalk*>(context);
    for (const TarsoName& tarso : kTarsoNames) {
        if (!EntryNameIs(name, tarso.Name)) continue;
        // Below 256 bytes there are at most 127 characters, so the text fits the buffer uncut.
        if (valueBytes >= 256) return;
        WCHAR text[128];
        TakeValueText(value, valueBytes, text, 128, true);
        const WCHAR* number = text;
        // An op 3 value carries its number after a double colon and is skipped without one; for
        // the other op the whole value is the number. "cap::60" under op 3 and "60" under op 4
        // both store 60.
        if (walk->Op == 3) {
            const WCHAR* colons = FindDoubleColon(text);
            if (!colons) return;
            number = colons + 2;
        }
        SetIdValue<ProfileIdValue>(&walk->Profile->TarsoValues, tarso.Id, ParseWideNumber(number));
        return;
    }
}

}  // namespace

// --- rule matching -----------------------------------------------------------------------

UINT EncodeResourceRuleFlags(UINT f) {
    // Keeps bits 0 to 8 and 11 in place and moves bits 24 to 26 down to 12 to 14; the other bits
    // are lost. 0x01000800 becomes 0x1800.
    return (f & 0x9FFu) | ((f >> 12) & 0x7000u);
}

// Tests one key word against a pattern that packs an operation and an operand. An operation not
// handled here matches nothing.
bool MatchRuleWord(UINT pattern, UINT keyWord, UINT reference) {
    if (pattern == kRuleAny) return true;
    UINT x = pattern & kRuleOperandMask;
    UINT op = pattern & kRuleOpMask;
    UINT operand = x;
    if (x >= kRuleRelativeFirst && x <= kRuleRelativeLast) {
        UINT j = x - kRuleRelativeFirst;
        // Operands in the relative range are scalings of the reference by a power of two. Two
        // neighbouring steps share a shift, the even one to the left and the odd one to the right:
        // j = 28 and j = 29 both shift by 1, so a reference of 1920 becomes 3840 or 960.
        UINT shift = 15 - (j >> 1);
        operand = (j & 1) ? reference >> shift : reference << shift;
        // This operation is settled here. The others go on to the switch and compare with the
        // scaled operand in place of the encoded one.
        if (op == kRuleOpRelativeEqual) return keyWord == operand;
    }
    switch (op) {
        case kRuleOpEqual: return keyWord == operand;
        case kRuleOpNotEqual: return keyWord != operand;
        case kRuleOpAtMost: return keyWord <= operand;
        case kRuleOpAtLeast: return keyWord >= operand;
        default: return false;
    }
}

// --- the object ----------------------------------------------------------------------------

AppProfile::AppProfile(UINT* settingsWords, AdapterBase* adapter, const MgpuSettingsFacts* facts) {
    // The three pointers are borrowed: the destructor does not free them, so they must outlive the
    // object. The file name pointers aim into the object's own buffers, so a bytewise copy would
    // still point into the source object.
    Settings = settingsWords;
    Adapter = adapter;
    Facts = facts;
    ExeFileName = ExePath;
    MatchFileName = MatchPath;
    MatchSource = AppMatchSource::None;
}

AppProfile::~AppProfile() {
    FreeEntries(&GpuChoiceEntries);
    FreeEntries(&Properties10);
    for (PtrList& list : ResourceRules10) FreeEntries(&list);
    FreeEntries(&Properties9);
    for (PtrList& list : ResourceRules9) FreeEntries(&list);
    FreeEntries(&TarsoValues);
    FreeEntries(&PendingOverrides);
}

UINT AppProfile::ApiKind() const { return Facts ? Facts->ApiKind : 0; }

UINT AppProfile::SettingsWord(UINT word) const {
    // The array starts at FirstWord, so word numbers are shifted down by it. A word out of range
    // or a missing array reads as 0, which Detect takes as no manual override and as detection
    // switched off.
    if (!Settings || word < MgpuSettings::FirstWord || word > MgpuSettings::LastWord) return 0;
    return Settings[word - MgpuSettings::FirstWord];
}

// The steps depend on one another. The driver profile can replace MatchPath and fill LauncherId,
// so it is read before the table match; the id selects the property row; pending overrides follow
// the properties they change. LoadProperties and LoadRules append to the lists without emptying
// them, so one call per object is expected. The result is 0 even when a step fails, and the
// profile then holds what was loaded so far.
int AppProfile::Detect() {
    ProfileIsExternal = 0;
    ExePath[0] = 0;
    MatchPath[0] = 0;
    ForcedByTdm = 0;
    ProfileVersion10 = 0;
    ProfileVersion9 = 0;
    ExeFileName = ExePath;
    MatchFileName = MatchPath;

    const UINT manual = SettingsWord(MgpuSettings::ManualProfileOverride);
    if (manual != 0) {
        MatchSource = AppMatchSource::ManualOverride;
        if (manual == 1) {
            AppId = 0;
            DisplayName = kAppDetectDisabled;
            MatchSource = AppMatchSource::None;
        } else if (manual == 2) {
            AppId = 2;
        } else if (manual == 3) {
            AppId = 99;
        } else {
            // The subtraction is unsigned, so a setting below the base wraps to a large number and
            // fails the range test: 0x80000014 gives id 20, while 4 gives 0x80000004 and is
            // refused.
            UINT id = manual - kManualOverrideBase;
            if (id >= kFirstAppId && id <= kLastAppId) {
                AppId = id;
            } else {
                AppId = 0;
                DisplayName = kInvalidManualOverride;
                MatchSource = AppMatchSource::None;
            }
        }
    } else {
        bool detectionError = false;
        bool packaged = false;

        // A packaged application runs inside a host executable of the platform.
        WCHAR modulePath[kAppProfilePathChars] = {};
        DWORD length = GetModuleFileNameW(nullptr, modulePath, kAppProfilePathChars);
        // A length of 0 is a failure and one equal to the buffer size a cut path. Neither is
        // compared with the host names, and the process then counts as not packaged.
        if (length >= 1 && length < kAppProfilePathChars) {
            modulePath[length] = 0;
            const WCHAR* fileName = AfterLastBackslash(modulePath);
            if (IsWindowsVersionAtLeast(6, 2) &&
                (lstrcmpiW(fileName, TDN_W("wwahost.exe")) == 0 || lstrcmpiW(fileName, TDN_W("clr.exe")) == 0)) {
                packaged = true;
                IsPackagedApp = 1;
                CopyWide(PackagedExeName, kAppProfilePathChars, fileName);
                // For a packaged application the package identity is asked for in place of the
                // module path and file version. If that fails, the table match below is skipped.
                if (FAILED(GetPackageIdentity(ExePath, nullptr, FileVersion, 0))) detectionError = true;
            }
        }

        if (!packaged) {
            DWORD n = GetModuleFileNameW(nullptr, ExePath, kAppProfilePathChars);
            // A cut path returns the buffer size, so the index is pulled back to the last cell. A
            // failed call returns 0 and leaves an empty path.
            if (n >= kAppProfilePathChars) n = kAppProfilePathChars - 1;
            ExePath[n] = 0;
            UINT ms = 0, ls = 0;
            bool haveVersion = false;
            DWORD handle = 0;
            DWORD size = GetFileVersionInfoSizeW(ExePath, &handle);
            if (size) {
                void* block = PrivateHeapAlloc(size);
                if (block) {
                    void* fixed = nullptr;
                    UINT fixedLength = 0;
                    if (GetFileVersionInfoW(ExePath, handle, size, block) &&
                        VerQueryValueW(block, TDN_W("\\"), &fixed, &fixedLength) && fixed &&
                        fixedLength >= sizeof(VS_FIXEDFILEINFO)) {
                        const VS_FIXEDFILEINFO* info = static_cast<const VS_FIXEDFILEINFO*>(fixed);
                        // The pointer leads into block, so the version words are copied out before
                        // block is freed.
                        ms = info->dwFileVersionMS;
                        ls = info->dwFileVersionLS;
                        haveVersion = true;
                    }
                    PrivateHeapFree(block);
                }
            }
            if (haveVersion) {
                // Each word packs two parts, the high half first: ms 0x00010002 and ls 0x00030004
                // print as 1.2.3.4.
                FormatTruncatedW(FileVersion, kAppProfileVersionChars, TDN_W("%d.%d.%d.%d"), int(ms >> 16),
                                 int(ms & 0xFFFF), int(ls >> 16), int(ls & 0xFFFF));
            } else {
                CopyWide(FileVersion, kAppProfileVersionChars, TDN_W("0.0.0.0"));
            }
        }

        // Matching starts from the real path. LoadDriverProfile may replace MatchPath, while
        // ExePath stays as it is for the driver queries.
        CopyWide(MatchPath, kAppProfilePathChars, ExePath);
        ExeFileName = AfterLastBackslash(ExePath);

        if (SettingsWord(MgpuSettings::DisableDriverProfile) == 0) LoadDriverProfile();

        // A path forced by TDM goes to the table without the vendor record being asked. Otherwise
        // a true answer skips the table and leaves AppId as it stood.
        bool skipTable = !ForcedByTdm && SetFromVendorRecord();
        // Taken again because the text in MatchPath may have changed since the pointer was set.
        MatchFileName = AfterLastBackslash(MatchPath);

        if (!detectionError && !skipTable) {
            AppProfileMatch match = {};
            // LauncherId is filled on the way through ReadDriverRecord, and there only after the
            // queries by path and file name gave no handle.
            AppId = MatchAppProfileTable(MatchPath, LauncherId, &match);
            if (AppId) {
                MatchSource = match.ByLauncherId ? AppMatchSource::LauncherId : AppMatchSource::ExecutablePattern;
                MatchedPattern = match.Pattern;
                MatchedRow = match.Row;
            } else {
                DisplayName = kUndetected;
            }
        }

        // With detection switched off only the compositor keeps its profile.
        if (SettingsWord(MgpuSettings::AppDetectEnable) == 0 && AppId != 20) {
            // This sits in the branch without a manual override, so an id chosen by hand survives
            // the switch.
            AppId = 0;
            DisplayName = kAppDetectDisabled;
            MatchSource = AppMatchSource::None;
            MatchedPattern = nullptr;
        }
    }

    if (AppId != 0) {
        // An id without a display name keeps the text set before.
        if (const WCHAR* name = FindAppDisplayName(AppId)) DisplayName = name;
    }

    // Properties and rules of the detected id (or of the fallback row).
    bool loaded = true;
    const ProfilePropertyRow* row = FindProfilePropertyRow(AppId);
    const UINT api = ApiKind();
    if (row) {
        if (api == 2) {
            loaded = LoadProperties(2, row) == 0;
        } else if (api == 1) {
            loaded = LoadProperties(1, row) == 0;
        } else if (api == 0) {
            // An ApiKind of 0 receives both property lists but no rules. The second list is not
            // tried once the first has run out of memory.
            loaded = LoadProperties(2, row) == 0 && LoadProperties(1, row) == 0;
        }
        if (loaded && (api == 1 || api == 2)) loaded = LoadRules(api, row) == 0;
    }

    // Limiter values: the whole values first, then those written "<text>::<n>", which win.
    if (Facts && SettingsWord(MgpuSettings::ManualProfileOverride) == 0 && loaded) LoadTarsoSettings(4);
    // This pass lacks the conditions of the one above, yet under a manual override it finds
    // nothing either: ExePath is still empty then, and QueryDriverProfile refuses names under four
    // characters.
    LoadTarsoSettings(3);

    MergePendingOverrides();
    return 0;
}

// Tells Detect whether to skip the table match, from a record the current thread keeps in the
// vendor's slot; the profile itself is not changed. A missing slot or record, or one of another
// kind, gives false. A record of this kind must hold at least two entries.
bool AppProfile::SetFromVendorRecord() const {
    const TlsSlot* slot = Facts ? Facts->VendorTls : nullptr;
    if (!slot || slot->Index == TLS_OUT_OF_INDEXES) return false;
    const VendorThreadRecord* record = static_cast<const VendorThreadRecord*>(TlsGetValue(slot->Index));
    if (!record || record->Kind != kVendorThreadRecordVr || !record->Entries) return false;

    // The patterns need not be terminated.
    WCHAR pattern[kVendorPatternChars + 1];
    const VendorVrEntry& first = record->Entries[0];
    std::memcpy(pattern, first.Pattern, sizeof(first.Pattern));
    pattern[kVendorPatternChars] = 0;
    if (first.On && WildcardMatch(pattern, TDN_W("FullscreenVR"))) {
        // Once the first entry is on and matches, its level alone decides, and the second entry is
        // not looked at even when the level is above the limit.
        return first.Level <= kVendorLevelLimit;
    }
    const VendorVrEntry& second = record->Entries[1];
    std::memcpy(pattern, second.Pattern, sizeof(second.Pattern));
    pattern[kVendorPatternChars] = 0;
    return second.On && WildcardMatch(pattern, TDN_W("")) && second.Level <= kVendorLevelLimit;
}

void AppProfile::MergePendingOverrides() {
    // An ApiKind of 0 has both lists filled, but its overrides go to list 2.
    PtrList* list = PropertyList(ApiKind() == 1 ? 1 : 2);
    for (PtrListNode* node = PendingOverrides.Head; node; node = node->Next) {
        const ProfileIdValue* pending = static_cast<const ProfileIdValue*>(node->Payload);
        bool updated = false;
        for (PtrListNode* p = list->Head; p; p = p->Next) {
            ProfileProperty* property = static_cast<ProfileProperty*>(p->Payload);
            if (property->Id == pending->Id) {
                // Pending entries are applied in the order they were read, so the last one of an
                // id wins.
                property->Value = pending->Value;
                updated = true;
                break;
            }
        }
        if (!updated) {
            ProfileProperty* property = AppendEntry<ProfileProperty>(list);
            // Without memory this override is dropped and the loop goes on with the rest.
            if (property) {
                property->Id = pending->Id;
                property->Value = pending->Value;
            }
        }
    }
    FreeEntries(&PendingOverrides);
}

// --- launcher identifiers and the driver's database ---------------------------------------------

int AppProfile::ReadLauncherId() {
    LauncherId[0] = 0;
    WCHAR value[kAppProfilePathChars];
    for (const WCHAR* name : kLauncherVariables) {
        value[0] = 0;
        DWORD length = GetEnvironmentVariableW(name, value, kAppProfilePathChars);
        // 0 means the variable is missing or empty. A length beyond the buffer is the size that
        // would have been needed, with no usable text copied. Both move on to the next variable.
        if (length < 1 || length > kAppProfilePathChars - 1) continue;
        value[length] = 0;
        // The first usable variable wins and its name stays in the id, so equal numbers from two
        // launchers differ: SteamAppId set to 1234 gives "SteamAppId:1234".
        FormatTruncatedW(LauncherId, kAppProfilePathChars, TDN_W("%s:%s"), name, value);
        return 1;
    }
    return 0;
}

int QueryDriverProfile(const MgpuSettingsFacts* facts, UINT op, const WCHAR* name, UINT64* recordHandle,
                       UINT* byteCount) {
    // Names under four characters are refused before the kernel is asked, which covers an empty
    // path as well.
    if (!facts || !name || WideLength(name, 4) < 4) return 1;
    ProfileDataQuery query;
    // Fields not filled below go to the kernel as zero. The name is then split: "C:\Games\app.exe"
    // gives "app.exe" and "C:\Games\", and a launcher id has no backslash, so it goes whole into
    // the name field.
    std::memset(&query, 0, sizeof(query));
    const WCHAR* fileName = AfterLastBackslash(name);
    // A file name longer than the field keeps its first 255 characters.
    CopyWide(query.Name, kQueryNameChars, fileName);
    // The directory part with its backslash, or its last 255 characters when longer.
    UINT dirChars = UINT(fileName - name);
    const WCHAR* dir = name;
    if (dirChars >= kQueryNameChars) {
        // A directory part of 300 characters skips 45 and keeps the 255 nearest to the file name.
        dir += dirChars - (kQueryNameChars - 1);
        dirChars = kQueryNameChars - 1;
    }
    std::memcpy(query.Path, dir, dirChars * sizeof(WCHAR));
    query.Path[dirChars] = 0;
    // Without kernel access every query fails.
    if (!facts->Kmt) return 1;
    int result = facts->Kmt->QueryProfileData(op, &query);
    if (result != 0) return result;
    *recordHandle = query.RecordHandle;
    *byteCount = query.ByteCount;
    return 0;
}

int ReadDriverProfile(const MgpuSettingsFacts* facts, void* buffer, UINT64 recordHandle, UINT* byteCount) {
    if (!facts || !facts->Kmt) return 1;
    ProfileDataRead read;
    std::memset(&read, 0, sizeof(read));
    read.Buffer = buffer;
    // The count goes in as the buffer's size and comes back as the record's length, which can
    // lower the caller's value but not raise it.
    read.ByteCount = *byteCount;
    read.RecordHandle = recordHandle;
    int result = facts->Kmt->ReadProfileData(&read);
    // A refused read is a failure whatever it left in the byte count, and a record is never
    // taken as longer than the buffer it was read into.
    if (result != 0) return result;
    if (read.ByteCount < *byteCount) *byteCount = read.ByteCount;
    return 0;
}

// Looks for a record from the most specific name to the least: the full path, the file name, then
// the launcher id. On 0 the caller owns the record and releases it with FreeAligned; otherwise the
// pointer stays null. 1 means that no record was obtained to read or memory ran out, and 2 that
// the read itself failed.
int AppProfile::ReadDriverRecord(UINT op, BYTE** record, UINT* size) {
    *record = nullptr;
    *size = 0;
    UINT64 handle = 0;
    UINT count = 0;
    if (QueryDriverProfile(Facts, op, ExePath, &handle, &count) != 0) return 1;
    if (!handle) {
        // A size without a handle counts as a failed query and ends the search; a plain miss has
        // both at 0 and goes on to the next name.
        if (count != 0) return 1;
        // The file name alone, when the path holds a directory.
        if (ExeFileName != ExePath) {
            if (QueryDriverProfile(Facts, op, ExeFileName, &handle, &count) != 0) return 1;
            if (!handle && count != 0) return 1;
        }
    }
    if (!handle) {
        if (!ReadLauncherId()) return 1;
        if (QueryDriverProfile(Facts, op, LauncherId, &handle, &count) != 0 || !handle) return 1;
    }
    if (count == 0) return 1;
    BYTE* buffer = static_cast<BYTE*>(AllocAligned(count));
    if (!buffer) return 1;
    UINT read = count;
    if (ReadDriverProfile(Facts, buffer, handle, &read) != 0) {
        FreeAligned(buffer);
        return 2;
    }
    *record = buffer;
    *size = read;
    return 0;
}

bool WalkDriverRecord(const BYTE* record, UINT size,
                      void (*visit)(void* context, const char* name, const BYTE* value, UINT valueBytes),
                      void* context) {
    if (!record || size < kRecordHeaderBytes) return false;
    UINT count = Read32(record, 4);
    // First pass: every entry, with its value, lies within the record.
    UINT64 offset = kRecordHeaderBytes;
    for (UINT i = 0; i < count; ++i) {
        if (offset + kEntryValueOffset > size) return false;
        UINT valueBytes = Read32(record, offset + kEntryNameBytes);
        if (offset + kEntryValueOffset + UINT64(valueBytes) > size) return false;
        // Rounds the 20 bytes before the value plus the value up to a multiple of 8: a 6-byte
        // value makes 26 and moves on by 32. Even an empty value advances by 24, so a count too
        // large for the record ends at a bounds test. The 64-bit offset keeps a huge size from
        // wrapping past those tests.
        offset += (UINT64(valueBytes) + 27) & ~UINT64(7);
    }
    offset = kRecordHeaderBytes;
    // Steps exactly as the first pass did, whose checks cover these reads, so the two must change
    // together. The visitor gets pointers into the record and has to copy what it keeps, since the
    // callers free the record after the walk.
    for (UINT i = 0; i < count; ++i) {
        UINT valueBytes = Read32(record, offset + kEntryNameBytes);
        visit(context, reinterpret_cast<const char*>(record + offset), record + offset + kEntryValueOffset,
              valueBytes);
        offset += (UINT64(valueBytes) + 27) & ~UINT64(7);
    }
    return true;
}

// Detect ignores the result: on failure MatchPath still holds the real path and matching goes on
// with that.
int AppProfile::LoadDriverProfile() {
    BYTE* record = nullptr;
    UINT size = 0;
    if (ReadDriverRecord(3, &record, &size) != 0) return 1;

    DriverProfileWalk* walk = static_cast<DriverProfileWalk*>(PrivateHeapAlloc(sizeof(DriverProfileWalk)));
    if (!walk) {
        FreeAligned(record);
        return 1;
    }
    walk->Profile = this;
    // A malformed record is checked whole before any entry is taken, so it leaves nothing.
    bool wellFormed = WalkDriverRecord(record, size, VisitDriverProfileEntry, walk);
    FreeAligned(record);
    if (!wellFormed) {
        PrivateHeapFree(walk);
        return 1;
    }

    const WCHAR* selected = nullptr;
    // Without a leading digit TDM selects nothing. Reading stops at the first other character, so
    // "2x" gives 2, and seven digits at most cannot overflow m.
    if (walk->TdmTaken && walk->Tdm[0] >= u'0' && walk->Tdm[0] <= u'9') {
        UINT m = 0;
        for (const WCHAR* p = walk->Tdm; *p >= u'0' && *p <= u'9'; ++p) m = m * 10 + UINT(*p - u'0');
        switch (m) {
            // The fixed names are put through the profile table as if the application were called
            // that. Value 4 takes its name from TDM_EXE instead, and numbers without a case leave
            // the real path in place.
            case 0: selected = TDN_W("ForceSingleGPU.exe"); break;
            case 2: selected = TDN_W("AFR-FriendlyD3D.exe"); break;
            case 3: selected = TDN_W("RenderAll-1x1.exe"); break;
            case 5: selected = TDN_W("AFR-CompatibleD3D.exe"); break;
            case 4: {
                WCHAR* exe = walk->TdmExe;
                // A colon stands where a path would have a backslash: ":app.exe" becomes the bare
                // name "app.exe", and "games:app.exe" becomes "games\app.exe". Only the first
                // colon is replaced.
                if (exe[0] == u':') {
                    // Drops the colon; the terminator moves along.
                    std::memmove(exe, exe + 1, WideLength(exe, 1024) * sizeof(WCHAR));
                } else {
                    for (WCHAR* p = exe; *p; ++p) {
                        if (*p == u':') {
                            *p = u'\\';
                            break;
                        }
                    }
                }
                if (exe[0]) selected = exe;
                break;
            }
            default: break;
        }
    }
    if (selected) {
        bool hasBackslash = false;
        for (const WCHAR* p = selected; *p; ++p) hasBackslash |= *p == u'\\';
        UINT length = WideLength(selected, kAppProfilePathChars);
        // A selection with a backslash is used as it is. A bare name gets a wildcard directory in
        // front, so "app.exe" becomes "*\app.exe" and can match in whatever folder it lies. The
        // length test leaves room for the two added characters and the terminator.
        if (hasBackslash) {
            CopyWide(MatchPath, kAppProfilePathChars, selected);
            ForcedByTdm = 1;
        } else if (length + 2 < kAppProfilePathChars) {
            MatchPath[0] = u'*';
            MatchPath[1] = u'\\';
            CopyWide(MatchPath + 2, kAppProfilePathChars - 2, selected);
            ForcedByTdm = 1;
        } else {
            CopyWide(MatchPath, kAppProfilePathChars, ExePath);
        }
    }
    PrivateHeapFree(walk);
    return 0;
}

// Limiter values are optional, so a missing or malformed record also returns 0 and adds nothing.
int AppProfile::LoadTarsoSettings(UINT op) {
    BYTE* record = nullptr;
    UINT size = 0;
    if (ReadDriverRecord(op, &record, &size) != 0) return 0;
    TarsoWalk walk = {this, op};
    WalkDriverRecord(record, size, VisitTarsoEntry, &walk);
    FreeAligned(record);
    return 0;
}

// --- properties and rules -------------------------------------------------------------------

int AppProfile::LoadProperties(UINT api, const ProfilePropertyRow* row) {
    if (!row) return 0;
    const bool d3d9 = api == 1;
    const UINT count = d3d9 ? row->PropertyCount9 : row->PropertyCount10;
    const ProfileProperty* properties = d3d9 ? row->Properties9 : row->Properties10;
    PtrList* list = PropertyList(d3d9 ? 1 : 2);
    for (UINT i = 0; i < count; ++i) {
        ProfileProperty* copy = AppendEntry<ProfileProperty>(list);
        // The entries copied so far stay in the list. Detect then skips the rules and the op 4
        // limiter pass.
        if (!copy) return 2;
        *copy = properties[i];
        if (copy->Id == kPropertyProfileVersion) (d3d9 ? ProfileVersion9 : ProfileVersion10) = copy->Value;
    }
    return 0;
}

int AppProfile::LoadRules(UINT api, const ProfilePropertyRow* row) {
    if (!row) return 0;
    const bool d3d9 = api == 1;
    const UINT groupCount = d3d9 ? row->RuleGroupCount9 : row->RuleGroupCount10;
    const RuleGroup* groups = d3d9 ? row->RuleGroups9 : row->RuleGroups10;
    PtrList* lists = d3d9 ? ResourceRules9 : ResourceRules10;
    const bool symmetric = Facts && Facts->Symmetric;
    for (UINT g = 0; g < groupCount; ++g) {
        const RuleGroup& group = groups[g];
        for (UINT e = 0; e < group.EntryCount; ++e) {
            const RuleEntry& entry = group.Entries[e];
            if (entry.Flags & (kRuleOnlySymmetric | kRuleOnlyAsymmetric)) {
                // An entry with neither flag fits both kinds of system and passes without this
                // test; one with both flags passes it either way. Without Facts the system counts
                // as asymmetric.
                bool used = symmetric ? (entry.Flags & kRuleOnlySymmetric) != 0
                                      : (entry.Flags & kRuleOnlyAsymmetric) != 0;
                if (!used) continue;
            }
            if (entry.RuleClass >= kRuleClassCount) continue;
            ResourceRule* rule = AppendEntry<ResourceRule>(&lists[entry.RuleClass]);
            if (!rule) return 2;
            // The entries of a group share one pattern, which is copied into each rule so that the
            // lists by class stand alone. Table order is kept, and it matters because FindRule
            // returns the first match.
            std::memcpy(rule->Match, group.Match, sizeof(rule->Match));
            rule->Value = entry.Value;
        }
    }
    return 0;
}

// Returns 1 and writes the value when the property exists; on 0 the caller's variable is left
// untouched.
int AppProfile::GetProperty(UINT id, UINT* value) const {
    switch (ApiKind()) {
        case 2:
        case 1: {
            const ProfileProperty* property = FindFirstProperty(ApiKind() == 2 ? &Properties10 : &Properties9, id);
            if (!property) return 0;
            *value = property->Value;
            return 1;
        }
        case 0: {
            // An adapter without an API answers only the profile flags, of both lists together.
            if (id != kPropertyProfileFlags) return 0;
            // A list without the entry adds no bits: 0x1 in one list and 0x4 in the other answer
            // 0x5.
            const ProfileProperty* a = FindFirstProperty(&Properties10, id);
            const ProfileProperty* b = FindFirstProperty(&Properties9, id);
            if (!a && !b) return 0;
            *value = (a ? a->Value : 0) | (b ? b->Value : 0);
            return 1;
        }
        default: return 0;
    }
}

// Returns the first rule whose nine words all accept the key, so an earlier rule hides later ones
// that would match too. The pointer leads into the list and lives as long as its entry.
const ResourceRule* AppProfile::FindRule(const PtrList* list, const ResourceRuleKey* key) const {
    if (!list || !key) return nullptr;
    const UINT* k = key->Words;
    UINT ref[kRuleKeyWords] = {};
    // Words 1 to 3 are the ones compared with the key last given to SetReferenceKey; the other
    // words use a fixed reference or none.
    for (UINT i = 1; i <= 3; ++i) ref[i] = ReferenceKey[i].load(std::memory_order_relaxed);
    for (const PtrListNode* node = list->Head; node; node = node->Next) {
        const ResourceRule* rule = static_cast<const ResourceRule*>(node->Payload);
        const UINT* m = rule->Match;
        // Word 1 takes no operations: it matches as a wildcard, by equality, or by equality with
        // the reference word when the pattern says so.
        if (!(m[1] == kRuleAny || m[1] == k[1] || (m[1] == kRuleReference && k[1] == ref[1]))) continue;
        if (!MatchRuleWord(m[2], k[2], ref[2])) continue;
        if (!MatchRuleWord(m[3], k[3], ref[3])) continue;
        // Words 4 and 6 to 8 use the same operations as words 2 and 3, but scale a constant, so
        // their result does not depend on the reference key. Words 0 and 5 know just the wildcard
        // and equality.
        if (!MatchRuleWord(m[4], k[4], kRuleFixedReference)) continue;
        if (!(m[0] == kRuleAny || m[0] == k[0])) continue;
        if (!MatchRuleWord(m[6], k[6], kRuleFixedReference) || !MatchRuleWord(m[7], k[7], kRuleFixedReference) ||
            !MatchRuleWord(m[8], k[8], kRuleFixedReference))
            continue;
        if (!(m[5] == kRuleAny || m[5] == k[5])) continue;
        return rule;
    }
    return nullptr;
}

void AppProfile::SetReferenceKey(const ResourceRuleKey& key) {
    // The words are atomic one by one, with no order between them, so FindRule may read them from
    // another thread without a data race.
    for (UINT i = 0; i < kRuleKeyWords; ++i) ReferenceKey[i].store(key.Words[i], std::memory_order_relaxed);
}

int AppProfile::FindResourceRuleByKey(UINT ruleClass, const ResourceRuleKey* key, UINT* value) const {
    if (ruleClass >= kRuleClassCount) return 0;
    ResourceRuleKey zero = {};
    // Detect loads no rules for an ApiKind of 0, so a lookup there finds an empty list and returns
    // 0.
    const PtrList* lists = ApiKind() == 1 ? ResourceRules9 : ResourceRules10;
    const ResourceRule* rule = FindRule(&lists[ruleClass], key ? key : &zero);
    if (!rule) return 0;
    *value = rule->Value;
    return 1;
}

}  // namespace tdn
