// The settings store: where the settings object reads the display driver's registry values.
//
// Two back ends hide behind one store. The registry back end opens the driver key itself
// once, when the store is made, and keeps every value of the key and of its "TDN" subkey in
// memory as narrow text. The runtime back end asks the Direct3D runtime for each value through
// its registry query (pfnQueryAdapterInfoCb2 with a D3DDDI_QUERYREGISTRY_INFO record), which
// reads under the adapter's driver key.
//
// Every lookup names a value and gives it back as narrow text of at most 511 characters. A
// store knows two locations: the multi-GPU location (the "TDN" subkey, or "UMD\TDN\" through
// the runtime) and the main location (the key itself, or "UMD\" through the runtime). A store
// lives only while an adapter is opened; one thread makes, reads and destroys it.
#pragma once

#include "win32/win32.h"
#include "base/containers.h"
#include "ddi/d3d10umddi.h"

namespace tdn {

// Room for one value's text or name, the terminating zero included.
constexpr UINT kSettingTextSize = 512;

// One loaded value of a key: its name and its text.
struct SettingValue {
    char Name[kSettingTextSize];
    char Value[kSettingTextSize];
};

// One loaded registry key.
struct SettingsKey {
    char Name[kSettingTextSize];  // the key path as opened
    PtrList Values;               // SettingValue records in registry enumeration order
};

// The driver key and its "TDN" subkey.
struct SettingsKeyPair {
    HKEY Root;                    // HKEY_LOCAL_MACHINE
    char Path[kSettingTextSize];  // the driver key path from its "SYSTEM" component on
    SettingsKey* Keys[2];         // [0] the key itself, [1] its "TDN" subkey (null when absent)
};

// The runtime back end's query context: the runtime's registry query and its adapter handle.
struct SettingsQueryContext {
    PFND3DDDI_QUERYADAPTERINFOCB2 QueryAdapterInfoCb2;
    HANDLE RtAdapter;
};
static_assert(sizeof(SettingsQueryContext) == 16, "the context is copied as 16 bytes");

// Reads one value through the runtime: keyPath followed by valueName, of registry type
// valueType, into output (at most outputSize bytes, raw as the runtime gives them).
// *valueSize receives the value's size in bytes. Result: 0 when the value was read, 1 when
// the runtime failed the call or reported that it did not read the value, 2 out of memory,
// 5 invalid arguments (no callback, no adapter handle, or a name that does not fit the record).
typedef UINT (*SettingsQueryFn)(const SettingsQueryContext* context, const char* keyPath, const char* valueName,
                                UINT valueType, BYTE* output, UINT outputSize, UINT* valueSize);

struct SettingsStore {
    SettingsKeyPair* Keys;                // registry back end: one element; its count is the word before it
    UINT KeyCount;                        // 1 once made; 0 after the key array was released
    SettingsQueryContext* QueryContext;   // runtime back end: a private copy of the context
    UINT QueryContextSize;                // 16 with a context
    SettingsQueryFn QueryFn;              // runtime back end: the query routine
};

// Makes a registry-back-end store for a driver key path ("\Registry\Machine\SYSTEM\..." or
// any path containing "SYSTEM"); null on failure.
SettingsStore* CreateRegistrySettings(const char* driverKeyPath);

// Makes a runtime-back-end store over a copy of the context; null for a null context or
// when memory runs out.
SettingsStore* CreateCallbackSettings(const SettingsQueryContext* context);

// Loads the driver key and its "TDN" subkey into a store. 0 success (also when the key does
// not open: the store then holds no values), 1 bad path or a "TDN" subkey that does not open,
// 2 out of memory (everything loaded so far is released).
UINT LoadRegistrySettings(SettingsStore* store, const char* driverKeyPath);

// Releases a store and everything it loaded; null is ignored.
void DestroySettings(SettingsStore* store);

// Looks a value up; 1 found (text in text[512]), 0 not found. With mgpuOnly non-zero only the
// multi-GPU location is asked; otherwise the main location follows when the value is not there.
UINT ReadSettingString(const SettingsStore* store, const char* name, char* text, UINT mgpuOnly);

// Looks a value up and reads it as a flag: 1 when its text is a non-zero signed decimal
// number, else 0. 1 found, 0 not found (nothing stored).
UINT ReadSettingFlag(const SettingsStore* store, const char* name, UINT* value, UINT mgpuOnly);

// Looks a value up and reads it as an unsigned number with the base from its prefix.
// 1 found, 0 not found (nothing stored).
UINT ReadSettingNumber(const SettingsStore* store, const char* name, UINT* value, UINT mgpuOnly);

// The first value of a loaded key whose name equals name (ignoring case); 1 found, 0 not.
UINT FindSettingValue(const SettingsKey* key, const char* name, char* text);

// Text rules shared by every reader of settings text.
// Unsigned number: leading blanks and a sign are accepted; "0x" or "0X" selects hexadecimal,
// a leading "0" octal, otherwise decimal; reading stops at the first character that is not a
// digit of the base; no digits gives 0; a value beyond 32 bits gives 0xFFFFFFFF; a minus sign
// negates modulo 2^32.
UINT ParseSettingNumber(const char* text);
// Flag: the text read as a signed decimal number is non-zero (1) or not (0).
UINT ParseSettingFlag(const char* text);

// Value names that are never loaded: longer than 4 characters and ending in "_DEF", "_SET"
// or "_TBL", or longer than 3 characters and ending in "_NA", ignoring case.
bool IsNeverLoadedSettingName(const WCHAR* name, UINT length);

// The registry data of a value as settings text: REG_SZ of at most 512 bytes and REG_BINARY of
// fewer than 511 bytes, both read as UTF-16 ending at the first zero or at the data's end and
// narrowed to at most 511 characters. Anything else (other types, larger data, text that does
// not convert) is no settings text: false.
bool SettingTextFromRegistryData(DWORD type, const BYTE* data, DWORD size, char* text);

// The runtime back end's query routine (the store's QueryFn).
UINT QuerySettingsRegistryValue(const SettingsQueryContext* context, const char* keyPath, const char* valueName,
                                UINT valueType, BYTE* output, UINT outputSize, UINT* valueSize);

}  // namespace tdn
