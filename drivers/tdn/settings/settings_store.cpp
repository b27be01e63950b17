#include "settings/settings_store.h"

#include "base/byte_fields.h"
#include "base/heap.h"

#include <cstddef>
#include <cstring>

namespace tdn {

namespace {

// The runtime's locations of the two keys.
constexpr char kRuntimeMgpuLocation[] = "UMD\\TDN\\";
constexpr char kRuntimeMainLocation[] = "UMD\\";

// The registry calls each value by its index; a key that never reports its end is not
// walked past this many indices.
constexpr DWORD kMaxValueIndex = 0x10000;

// Room the runtime is given for one value: two bytes per character of the text buffer.
constexpr UINT kRuntimeOutputSize = 2 * kSettingTextSize;

// Largest text kept, without its terminating zero.
constexpr int kMaxTextChars = int(kSettingTextSize) - 1;

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
WCHAR WideLower(WCHAR c) { return (c >= u'A' && c <= u'Z') ? WCHAR(c - u'A' + u'a') : c; }

bool EqualsIgnoreCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        char ca = AsciiLower(*a);
        if (ca != AsciiLower(*b)) return false;
        if (!ca) return true;
    }
}

// Copies at most size - 1 characters and always terminates.
void CopyText(char* dst, size_t size, const char* src) {
    size_t n = 0;
    if (src) {
        while (n + 1 < size && src[n]) {
            dst[n] = src[n];
            ++n;
        }
    }
    dst[n] = 0;
}

bool EndsWithIgnoreCase(const WCHAR* name, UINT length, const char* suffix) {
    UINT n = UINT(strlen(suffix));
    if (length < n) return false;
    const WCHAR* tail = name + (length - n);
    for (UINT i = 0; i < n; ++i) {
        if (WideLower(tail[i]) != WCHAR(AsciiLower(suffix[i]))) return false;
    }
    return true;
}

// UTF-16 units before the first zero, at most `units`.
int TextUnits(const WCHAR* text, int units) {
    int n = 0;
    while (n < units && text[n]) ++n;
    return n;
}

// Narrows `units` UTF-16 units into dst (kSettingTextSize bytes), keeping at most 511 bytes of
// text: a text that does not fit is cut at a character boundary. False on a conversion error.
bool NarrowText(const WCHAR* src, int units, char* dst) {
    int n = units;
    while (n > 0) {
        int need = WideCharToMultiByte(CP_UTF8, 0, src, n, nullptr, 0, nullptr, nullptr);
        if (need <= 0) return false;
        if (need <= kMaxTextChars) {
            int written = WideCharToMultiByte(CP_UTF8, 0, src, n, dst, kMaxTextChars, nullptr, nullptr);
            if (written <= 0 || written > kMaxTextChars) return false;
            dst[written] = 0;
            return true;
        }
        // Too long: give up the last character (both halves of a surrogate pair).
        --n;
        if (n > 0 && src[n] >= 0xDC00 && src[n] <= 0xDFFF && src[n - 1] >= 0xD800 && src[n - 1] <= 0xDBFF) --n;
    }
    dst[0] = 0;
    return true;
}

// Widens narrow text into dst of dstChars characters; false when it does not fit whole.
bool WidenText(const char* src, WCHAR* dst, int dstChars) {
    int length = int(strlen(src));
    if (length == 0) {
        dst[0] = 0;
        return true;
    }
    if (length >= dstChars) return false;
    int written = MultiByteToWideChar(CP_UTF8, 0, src, length, dst, dstChars - 1);
    if (written <= 0 || written >= dstChars) return false;
    dst[written] = 0;
    return true;
}

// --- the registry back end --------------------------------------------------------------

void ReleaseKey(SettingsKey* key) {
    if (!key) return;
    for (PtrListNode* node = key->Values.Head; node; node = node->Next) FreeAligned(node->Payload);
    PtrList::Destroy(&key->Values);
    FreeAligned(key);
}

void ReleaseKeyPair(SettingsKeyPair* pair) {
    for (SettingsKey*& key : pair->Keys) {
        ReleaseKey(key);
        key = nullptr;
    }
}

// The key array keeps its element count in the 8 bytes before the first element.
SettingsKeyPair* AllocKeyArray(UINT count) {
    void* block = AllocAligned(sizeof(UINT64) + SIZE_T(count) * sizeof(SettingsKeyPair));
    if (!block) return nullptr;
    *static_cast<UINT64*>(block) = count;
    return reinterpret_cast<SettingsKeyPair*>(static_cast<BYTE*>(block) + sizeof(UINT64));
}

void ReleaseKeyArray(SettingsStore* store) {
    if (store->Keys) {
        UINT64 count = reinterpret_cast<UINT64*>(store->Keys)[-1];
        for (UINT64 i = 0; i < count; ++i) ReleaseKeyPair(&store->Keys[i]);
        FreeAligned(reinterpret_cast<BYTE*>(store->Keys) - sizeof(UINT64));
        store->Keys = nullptr;
    }
    store->KeyCount = 0;
}

bool AppendValue(SettingsKey* key, const char* name, const char* text) {
    auto* value = static_cast<SettingValue*>(AllocAligned(sizeof(SettingValue)));
    if (!value) return false;
    CopyText(value->Name, sizeof(value->Name), name);
    CopyText(value->Value, sizeof(value->Value), text);
    if (!key->Values.PushBack(value)) {
        FreeAligned(value);
        return false;
    }
    return true;
}

// Walks the values of an open key into the loaded key: 0, or 2 when memory ran out.
UINT LoadKeyValues(HKEY handle, SettingsKey* key) {
    for (DWORD index = 0; index < kMaxValueIndex; ++index) {
        WCHAR name[kSettingTextSize];
        BYTE data[kSettingTextSize];
        DWORD nameChars = kSettingTextSize;
        DWORD dataSize = sizeof(data);
        DWORD type = REG_NONE;
        LONG rc = RegEnumValueW(handle, index, name, &nameChars, nullptr, &type, data, &dataSize);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        // A value that does not fit the buffers, or that fails otherwise, is passed over.
        if (rc != ERROR_SUCCESS || nameChars >= kSettingTextSize || dataSize > sizeof(data)) continue;
        name[nameChars] = 0;
        if (IsNeverLoadedSettingName(name, nameChars)) continue;

        char text[kSettingTextSize];
        if (!SettingTextFromRegistryData(type, data, dataSize, text)) continue;
        char narrowName[kSettingTextSize];
        if (!NarrowText(name, int(nameChars), narrowName)) continue;
        if (!AppendValue(key, narrowName, text)) return 2;
    }
    return 0;
}

// Loads one open key into slot `index` of the pair: 0, or 2 when memory ran out (both keys of
// the pair are then released).
UINT LoadSettingsKey(SettingsKeyPair* pair, HKEY handle, const char* path, UINT index) {
    auto* key = static_cast<SettingsKey*>(AllocAligned(sizeof(SettingsKey)));
    if (!key) {
        ReleaseKeyPair(pair);
        return 2;
    }
    CopyText(key->Name, sizeof(key->Name), path);
    PtrList::Init(&key->Values);
    ReleaseKey(pair->Keys[index]);
    pair->Keys[index] = key;
    UINT result = LoadKeyValues(handle, key);
    if (result != 0) ReleaseKeyPair(pair);
    return result;
}

// --- the runtime back end ---------------------------------------------------------------

// The never-loaded rule for a narrow name.
bool IsNeverLoadedName(const char* name) {
    WCHAR wide[kSettingTextSize];
    UINT length = 0;
    while (name[length] && length + 1 < kSettingTextSize) {
        wide[length] = WCHAR(static_cast<unsigned char>(name[length]));
        ++length;
    }
    return IsNeverLoadedSettingName(wide, length);
}

// One value through the runtime, as settings text. The runtime answers by the same rules as
// a loaded key: names the registry back end never loads are not asked for.
bool ReadRuntimeValue(const SettingsStore* store, const char* location, const char* name, DWORD type, char* text) {
    if (!store->QueryFn || IsNeverLoadedName(name)) return false;
    BYTE data[kRuntimeOutputSize];
    UINT size = 0;
    if (store->QueryFn(store->QueryContext, location, name, type, data, sizeof(data), &size) != 0) return false;
    if (size > sizeof(data)) return false;
    return SettingTextFromRegistryData(type, data, size, text);
}

}  // namespace

// --- text rules -------------------------------------------------------------------------

UINT ParseSettingNumber(const char* text) {
    if (!text) return 0;
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return 99;
    };
    int base = 10;
    if (p[0] == '0') {
        if ((p[1] == 'x' || p[1] == 'X') && digit(p[2]) < 16) {
            base = 16;
            p += 2;
        } else {
            base = 8;
        }
    }
    UINT64 value = 0;
    bool overflow = false;
    for (; digit(*p) < base; ++p) {
        value = value * UINT64(base) + UINT64(digit(*p));
        if (value > 0xFFFFFFFFull) {
            overflow = true;
            value = 0xFFFFFFFFull;
        }
    }
    if (overflow) return 0xFFFFFFFFu;
    UINT result = UINT(value);
    return negative ? UINT(0u - result) : result;
}

UINT ParseSettingFlag(const char* text) {
    if (!text) return 0;
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
    if (*p == '+' || *p == '-') ++p;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (*p != '0') return 1;
    }
    return 0;
}

bool IsNeverLoadedSettingName(const WCHAR* name, UINT length) {
    if (length > 4 && (EndsWithIgnoreCase(name, length, "_DEF") || EndsWithIgnoreCase(name, length, "_SET") ||
                       EndsWithIgnoreCase(name, length, "_TBL")))
        return true;
    return length > 3 && EndsWithIgnoreCase(name, length, "_NA");
}

bool SettingTextFromRegistryData(DWORD type, const BYTE* data, DWORD size, char* text) {
    if (type == REG_SZ) {
        if (size > kSettingTextSize) return false;
    } else if (type == REG_BINARY) {
        if (size >= kSettingTextSize - 1) return false;
    } else {
        return false;
    }
    WCHAR units[kSettingTextSize / 2];
    int count = int(size / 2);
    memcpy(units, data, SIZE_T(count) * sizeof(WCHAR));
    return NarrowText(units, TextUnits(units, count), text);
}

// --- making and releasing stores ---------------------------------------------------------

UINT LoadRegistrySettings(SettingsStore* store, const char* driverKeyPath) {
    if (!store) return 1;
    if (store->Keys) ReleaseKeyArray(store);

    SettingsKeyPair* pair = AllocKeyArray(1);
    if (!pair) return 2;
    store->Keys = pair;
    store->KeyCount = 1;

    if (!driverKeyPath) return 1;
    const char* system = strstr(driverKeyPath, "SYSTEM");
    if (!system) return 1;
    pair->Root = HKEY_LOCAL_MACHINE;
    CopyText(pair->Path, sizeof(pair->Path), system);

    WCHAR widePath[kSettingTextSize];
    if (!WidenText(pair->Path, widePath, int(kSettingTextSize))) return 1;
    HKEY handle = nullptr;
    // A driver key that does not open leaves a valid store without values.
    if (RegOpenKeyExW(pair->Root, widePath, 0, KEY_READ, &handle) != ERROR_SUCCESS) return 0;

    UINT result = LoadSettingsKey(pair, handle, pair->Path, 0);
    if (result == 0) {
        // Key names compare without case, so "TDN" opens the subkey however it is written.
        HKEY sub = nullptr;
        LONG rc = RegOpenKeyExW(handle, TDN_W("TDN"), 0, KEY_READ, &sub);
        if (rc == ERROR_SUCCESS) {
            char subPath[kSettingTextSize];
            CopyText(subPath, sizeof(subPath), pair->Path);
            size_t used = strlen(subPath);
            CopyText(subPath + used, sizeof(subPath) - used, "\\TDN");
            result = LoadSettingsKey(pair, sub, subPath, 1);
            RegCloseKey(sub);
        } else if (rc != ERROR_FILE_NOT_FOUND) {
            // The subkey is there but cannot be read.
            result = 1;
        }
    }
    RegCloseKey(handle);
    if (result != 0) ReleaseKeyArray(store);
    return result;
}

SettingsStore* CreateRegistrySettings(const char* driverKeyPath) {
    auto* store = static_cast<SettingsStore*>(PrivateHeapAlloc(sizeof(SettingsStore)));
    if (!store) return nullptr;
    store->KeyCount = 1;
    if (LoadRegistrySettings(store, driverKeyPath) != 0) {
        DestroySettings(store);
        return nullptr;
    }
    return store;
}

SettingsStore* CreateCallbackSettings(const SettingsQueryContext* context) {
    auto* store = static_cast<SettingsStore*>(PrivateHeapAlloc(sizeof(SettingsStore)));
    if (!store) return nullptr;
    store->KeyCount = 1;
    if (!context) {
        DestroySettings(store);
        return nullptr;
    }
    auto* copy = static_cast<SettingsQueryContext*>(AllocAligned(sizeof(SettingsQueryContext)));
    if (!copy) {
        DestroySettings(store);
        return nullptr;
    }
    *copy = *context;
    store->QueryContext = copy;
    store->QueryContextSize = sizeof(SettingsQueryContext);
    store->QueryFn = QuerySettingsRegistryValue;
    return store;
}

void DestroySettings(SettingsStore* store) {
    if (!store) return;
    if (store->QueryContext) {
        FreeAligned(store->QueryContext);
        store->QueryContext = nullptr;
    } else {
        ReleaseKeyArray(store);
    }
    PrivateHeapFree(store);
}

// --- lookups ----------------------------------------------------------------------------

UINT FindSettingValue(const SettingsKey* key, const char* name, char* text) {
    if (!key || !name || !text) return 0;
    for (const PtrListNode* node = key->Values.Head; node; node = node->Next) {
        const auto* value = static_cast<const SettingValue*>(node->Payload);
        if (EqualsIgnoreCase(value->Name, name)) {
            CopyText(text, kSettingTextSize, value->Value);
            return 1;
        }
    }
    return 0;
}

UINT ReadSettingString(const SettingsStore* store, const char* name, char* text, UINT mgpuOnly) {
    if (!store || !name || !text) return 0;
    if (store->QueryContext) {
        if (ReadRuntimeValue(store, kRuntimeMgpuLocation, name, REG_SZ, text)) return 1;
        if (!mgpuOnly && ReadRuntimeValue(store, kRuntimeMainLocation, name, REG_BINARY, text)) return 1;
        return 0;
    }
    if (store->Keys && store->KeyCount == 1) {
        const SettingsKeyPair* pair = store->Keys;
        if (pair->Keys[1] && FindSettingValue(pair->Keys[1], name, text)) return 1;
        if (!mgpuOnly && pair->Keys[0] && FindSettingValue(pair->Keys[0], name, text)) return 1;
    }
    return 0;
}

UINT ReadSettingFlag(const SettingsStore* store, const char* name, UINT* value, UINT mgpuOnly) {
    char text[kSettingTextSize] = {};
    if (!ReadSettingString(store, name, text, mgpuOnly)) return 0;
    if (value) *value = ParseSettingFlag(text);
    return 1;
}

UINT ReadSettingNumber(const SettingsStore* store, const char* name, UINT* value, UINT mgpuOnly) {
    char text[kSettingTextSize] = {};
    if (!ReadSettingString(store, name, text, mgpuOnly)) return 0;
    if (value) *value = ParseSettingNumber(text);
    return 1;
}

// --- the runtime's registry query ---------------------------------------------------------

UINT QuerySettingsRegistryValue(const SettingsQueryContext* context, const char* keyPath, const char* valueName,
                                UINT valueType, BYTE* output, UINT outputSize, UINT* valueSize) {
    if (!context || !context->QueryAdapterInfoCb2 || !context->RtAdapter || !keyPath || !valueName || !output)
        return 5;

    // The key path and the value name together; a name cut to fit would name another value.
    char fullName[MAX_PATH];
    size_t pathLength = strlen(keyPath);
    size_t nameLength = strlen(valueName);
    if (pathLength + nameLength >= MAX_PATH) return 5;
    memcpy(fullName, keyPath, pathLength);
    memcpy(fullName + pathLength, valueName, nameLength + 1);

    constexpr SIZE_T kHeaderSize = offsetof(D3DDDI_QUERYREGISTRY_INFO, OutputDword);
    SIZE_T recordSize = sizeof(D3DDDI_QUERYREGISTRY_INFO) + outputSize;
    auto* info = static_cast<D3DDDI_QUERYREGISTRY_INFO*>(AllocAligned(recordSize));
    if (!info) return 2;
    info->QueryType = D3DDDI_QUERYREGISTRY_ADAPTERKEY;
    info->QueryFlags.Value = 1;  // TranslatePath
    if (!WidenText(fullName, info->ValueName, MAX_PATH)) {
        FreeAligned(info);
        return 5;
    }
    info->ValueType = valueType;
    info->OutputValueSize = outputSize;

    D3DDDICB_QUERYADAPTERINFO2 query = {};
    query.QueryType = D3DDDI_QUERYADAPTERTYPE_QUERYREGISTRY;
    query.pPrivateDriverData = info;
    query.PrivateDriverDataSize = UINT(recordSize);
    HRESULT hr = context->QueryAdapterInfoCb2(context->RtAdapter, &query);

    // Found only when the call succeeded and the record says the value was read into the room
    // it was given; a missing value must not read as an empty text. The status is the runtime's
    // word, read as it stands (it may hold a value outside the status names).
    UINT result = 1;
    const UINT status = Read32(info, offsetof(D3DDDI_QUERYREGISTRY_INFO, Status));
    if (SUCCEEDED(hr) && status == D3DDDI_QUERYREGISTRY_STATUS_SUCCESS && info->OutputValueSize <= outputSize) {
        memcpy(output, reinterpret_cast<const BYTE*>(info) + kHeaderSize, info->OutputValueSize);
        if (valueSize) *valueSize = info->OutputValueSize;
        result = 0;
    }
    FreeAligned(info);
    return result;
}

}  // namespace tdn
