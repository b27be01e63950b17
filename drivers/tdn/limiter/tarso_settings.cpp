// The limiter's values: the registry under "SOFTWARE\QEL\Tarso" (HKEY_LOCAL_MACHINE, then
// HKEY_CURRENT_USER over it), globally and per application, merged with the application's
// profile block. Callers hold TarsoLock.
#include "limiter/tarso.h"

#include <cstdlib>
#include <cstring>

namespace tdn {
namespace {

const char kTarsoRootKey[] = "SOFTWARE\\QEL\\Tarso";
const char kGlobalSection[] = "SETTINGS";
constexpr UINT kStringValueBytes = 512;

struct TableRow {
    const char* Name;
    INT32 Default;
    INT32 TarsoSettings::*Field;
};

// The 22 tuning values, in the order they are read.
const TableRow kTable[] = {
    {"ProfileEnableDefault", 0, &TarsoSettings::ProfileEnableDefault},
    {"TarsoLevelDefault", 2, &TarsoSettings::LevelDefault},
    {"MinFramerateDefault", 70, &TarsoSettings::MinFramerateDefault},
    {"MaxFramerateDefault", 144, &TarsoSettings::MaxFramerateDefault},
    {"MinFramerateRange", 30, &TarsoSettings::MinFramerateRange},
    {"MaxFramerateRange", 300, &TarsoSettings::MaxFramerateRange},
    {"LoadingScreenDrawsThreshDefault_TDN", 150, &TarsoSettings::LoadingScreenDrawsThresh},
    {"FAST_MOUSE_MOTION", 20, &TarsoSettings::FastMouseMotion},
    {"DIR_CHANGE_EVENT_ALPHA", 16, &TarsoSettings::DirChangeEventAlpha},
    {"DIR_CHANGE_EVENT_METHOD", 2, &TarsoSettings::DirChangeEventMethod},
    {"SPEED_TAIL_EVENT_ALPHA", 16, &TarsoSettings::SpeedTailEventAlpha},
    {"SPEED_TAIL_EVENT_METHOD", 2, &TarsoSettings::SpeedTailEventMethod},
    {"KEY_PRESSED_EVENT_ALPHA", 8, &TarsoSettings::KeyPressedEventAlpha},
    {"KEY_PRESSED_EVENT_METHOD", 2, &TarsoSettings::KeyPressedEventMethod},
    {"KEY_HELD_EVENT_ALPHA", 32, &TarsoSettings::KeyHeldEventAlpha},
    {"KEY_HELD_EVENT_METHOD", 2, &TarsoSettings::KeyHeldEventMethod},
    {"MOTION_START_TIMEOUT_DIVIDER", 20, &TarsoSettings::MotionStartTimeoutDivider},
    {"KEY_HELD_SLEEP_COEFF", 128, &TarsoSettings::KeyHeldSleepCoeff},
    {"NUM_MOUSE_SPEED_SAMPLES", 16, &TarsoSettings::NumMouseSpeedSamples},
    {"NUM_DIR_CHANGE_HOLD_FRAMES", 0, &TarsoSettings::NumDirChangeHoldFrames},
    {"DIR_CHANGE_HOLD_TIME_DIV", 125, &TarsoSettings::DirChangeHoldTimeDiv},
    {"MOUSE_SPEED_ESTIMATION_OPT", 1, &TarsoSettings::MouseSpeedEstimationOpt},
};

// An Alpha outside 1 to 255 would divide by zero or take the logarithm of a value <= 0.
UINT ClampAlpha(INT32 alpha) { return alpha < 1 ? 1u : alpha > 255 ? 255u : UINT(alpha); }

// The events take their Alpha and Method as the values are read.
void CopyEventSettings() {
    const TarsoSettings& s = Tarso.Settings;
    Tarso.DirChangeEvent.Alpha = ClampAlpha(s.DirChangeEventAlpha);
    Tarso.DirChangeEvent.Method = UINT(s.DirChangeEventMethod);
    Tarso.SpeedTailEvent.Alpha = ClampAlpha(s.SpeedTailEventAlpha);
    Tarso.SpeedTailEvent.Method = UINT(s.SpeedTailEventMethod);
    Tarso.KeyPressedEvent.Alpha = ClampAlpha(s.KeyPressedEventAlpha);
    Tarso.KeyPressedEvent.Method = UINT(s.KeyPressedEventMethod);
    Tarso.KeyHeldEvent.Alpha = ClampAlpha(s.KeyHeldEventAlpha);
    Tarso.KeyHeldEvent.Method = UINT(s.KeyHeldEventMethod);
}

// "%i": decimal, hexadecimal after 0x, octal after a leading 0, with optional sign and
// leading blanks. False when the text does not begin with a number.
bool ParseNumber(const char* text, INT32* value) {
    char* end = nullptr;
    long long v = std::strtoll(text, &end, 0);
    if (end == text) return false;
    *value = INT32(UINT32(v));
    return true;
}

HKEY OpenSection(HKEY root, const char* section) {
    char path[sizeof kTarsoRootKey + MAX_PATH + 2];
    if (std::strcmp(section, kGlobalSection) == 0) {
        std::memcpy(path, kTarsoRootKey, sizeof kTarsoRootKey);
    } else {
        size_t n = std::strlen(section);
        if (n > MAX_PATH) return nullptr;
        std::memcpy(path, kTarsoRootKey, sizeof kTarsoRootKey - 1);
        path[sizeof kTarsoRootKey - 1] = '\\';
        std::memcpy(path + sizeof kTarsoRootKey, section, n + 1);
    }
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) return nullptr;
    return key;
}

// Upper case, character by character (ASCII letters).
void ToUpper(char* s) {
    for (; *s; ++s) {
        if (*s >= 'a' && *s <= 'z') *s = char(*s - 'a' + 'A');
    }
}

}  // namespace

INT32 TarsoRegReadDword(HKEY root, const char* section, const char* name, INT32 defaultValue) {
    HKEY key = OpenSection(root, section);
    if (!key) return defaultValue;
    INT32 result = defaultValue;
    DWORD type = 0;
    DWORD word = 0;
    DWORD size = sizeof word;
    LONG rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&word), &size);
    if (rc == ERROR_SUCCESS && size == sizeof word && (type == REG_DWORD || type == REG_BINARY)) {
        result = INT32(word);
    } else {
        // As text: only the bytes returned count, terminated inside the buffer.
        char text[kStringValueBytes];
        DWORD bytes = kStringValueBytes - 1;
        rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &bytes);
        if (rc == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) && bytes < kStringValueBytes) {
            text[bytes] = '\0';
            INT32 v;
            if (ParseNumber(text, &v)) result = v;
        }
    }
    RegCloseKey(key);
    return result;
}

void TarsoReadSetting(const char* section, INT32* value, const char* name, INT32 defaultValue) {
    INT32 v = TarsoRegReadDword(HKEY_LOCAL_MACHINE, section, name, defaultValue);
    *value = TarsoRegReadDword(HKEY_CURRENT_USER, section, name, v);
}

void TarsoReadSettingsTable(const char* section) {
    bool global = std::strcmp(section, kGlobalSection) == 0;
    for (const TableRow& row : kTable) {
        INT32* field = &(Tarso.Settings.*row.Field);
        TarsoReadSetting(section, field, row.Name, global ? row.Default : *field);
    }
    if (Tarso.Settings.FastMouseMotion < 1) Tarso.Settings.FastMouseMotion = 1;  // it divides
    CopyEventSettings();
}

UINT TarsoReadGlobalOverride(UINT rootSelector) {
    HKEY root = rootSelector == 1 ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    HKEY key = OpenSection(root, kGlobalSection);
    if (!key) return 0;
    DWORD type = 0, word = 0, size = sizeof word;
    LONG rc = RegQueryValueExA(key, "GlobalEnableOverride", nullptr, &type, reinterpret_cast<BYTE*>(&word), &size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS && type == REG_DWORD && size == sizeof word && word != 0 ? 1u : 0u;
}

bool TarsoExePathKey() {
    if (Tarso.IdentityRead) return Tarso.ExeName[0] != '\0';
    Tarso.IdentityRead = TRUE;
    char path[MAX_PATH + 1];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return false;
    path[n] = '\0';
    const char* file = path;
    for (const char* p = path; *p; ++p) {
        if (*p == '\\' || *p == '/') file = p + 1;
    }
    size_t folder = size_t(file - path);
    std::memcpy(Tarso.ExeFolder, path, folder);
    Tarso.ExeFolder[folder] = '\0';
    size_t nameLen = std::strlen(file);
    const char* dot = std::strrchr(file, '.');
    if (dot) nameLen = size_t(dot - file);
    std::memcpy(Tarso.ExeName, file, nameLen);
    Tarso.ExeName[nameLen] = '\0';
    return nameLen > 0;
}

void TarsoAppSectionName(char* name, UINT size) {
    name[0] = '\0';
    if (!TarsoExePathKey() || size == 0) return;
    const char* folder = Tarso.ExeFolder;
    size_t len = std::strlen(folder);
    // The separator before the trailing one.
    long prev = -1;
    if (len >= 2) {
        for (long i = long(len) - 2; i >= 0; --i) {
            if (folder[i] == '\\' || folder[i] == '/') {
                prev = i;
                break;
            }
        }
    }
    size_t nameLen = std::strlen(Tarso.ExeName);
    if (len == 0 || prev <= 1) {
        if (nameLen + 1 > size) return;
        std::memcpy(name, Tarso.ExeName, nameLen + 1);
        return;
    }
    size_t dirLen = len - 1 - size_t(prev + 1);
    if (dirLen + 1 + nameLen + 1 > size) return;
    std::memcpy(name, folder + prev + 1, dirLen);
    name[dirLen] = '/';
    std::memcpy(name + dirLen + 1, Tarso.ExeName, nameLen + 1);
}

bool TarsoRegKeyExists(HKEY root, const char* name) {
    HKEY key = OpenSection(root, name);
    if (!key) return false;
    RegCloseKey(key);
    return true;
}

bool TarsoAppKeyExists(const char* name) {
    return TarsoRegKeyExists(HKEY_LOCAL_MACHINE, name) || TarsoRegKeyExists(HKEY_CURRENT_USER, name);
}

void TarsoFindAppSection(char* section, UINT size) {
    section[0] = '\0';
    char a[MAX_PATH], b[2 * MAX_PATH];
    if (!TarsoExePathKey()) return;
    std::memcpy(a, Tarso.ExeName, std::strlen(Tarso.ExeName) + 1);
    TarsoAppSectionName(b, sizeof b);
    if (!a[0] || !b[0]) return;
    ToUpper(a);
    ToUpper(b);
    const char* found = TarsoAppKeyExists(b) ? b : TarsoAppKeyExists(a) ? a : nullptr;
    if (found && std::strlen(found) < size) std::memcpy(section, found, std::strlen(found) + 1);
}

void TarsoApplyProfile(const TarsoProfileBlock* block) {
    if (!(Tarso.TarsoLevelFlags & (1u << 28))) {
        if (block->Enable) Tarso.ProfileEnable = 1;
        if (block->Level) Tarso.TarsoLevelFlags = block->Level;
        if (block->MinFramerate) Tarso.MinFramerate = INT32(block->MinFramerate);
        if (block->MaxFramerate) Tarso.MaxFramerate = INT32(block->MaxFramerate);
        if (block->LoadingScreenDrawsThresh) Tarso.LoadingScreenDrawsThresh = INT32(block->LoadingScreenDrawsThresh);
    }
    const TarsoSettings& s = Tarso.Settings;
    if (Tarso.MinFramerate < s.MinFramerateRange) Tarso.MinFramerate = s.MinFramerateRange;
    if (Tarso.MaxFramerate > s.MaxFramerateRange) Tarso.MaxFramerate = s.MaxFramerateRange;
    if (Tarso.MaxFramerate != 0 && Tarso.MaxFramerate < Tarso.MinFramerate) Tarso.MaxFramerate = Tarso.MinFramerate;
}

bool TarsoLoadSettings() {
    TarsoSettings& s = Tarso.Settings;
    TarsoReadSetting(kGlobalSection, &s.ToggleKey, "ToggleKey", 122);
    TarsoReadSetting(kGlobalSection, &s.GlobalEnableOverride, "GlobalEnableOverride", 0);
    if (s.GlobalEnableOverride) Tarso.TarsoEnableAllowed = 1;
    LARGE_INTEGER f;
    Tarso.Frequency = QueryPerformanceFrequency(&f) ? f.QuadPart : 0;
    TarsoReadSettingsTable(kGlobalSection);
    if (!(UINT(s.LevelDefault) & (1u << 28))) {
        char section[2 * MAX_PATH];
        TarsoFindAppSection(section, sizeof section);
        if (section[0]) TarsoReadSettingsTable(section);
    }
    Tarso.ProfileEnable = UINT(s.ProfileEnableDefault);
    Tarso.TarsoLevelFlags = UINT(s.LevelDefault);
    Tarso.MinFramerate = s.MinFramerateDefault;
    Tarso.MaxFramerate = s.MaxFramerateDefault;
    Tarso.LoadingScreenDrawsThresh = s.LoadingScreenDrawsThresh;
    TarsoApplyProfile(&Tarso.Profile);
    return true;
}

}  // namespace tdn
