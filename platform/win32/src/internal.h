// Shared pieces of the stand-in machine: the facts lock, failure counters and text helpers.
#pragma once

#include "win32/machine.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tdnwin32 {

// Error codes the services report beyond those the public header names.
constexpr DWORD kErrorInvalidFunction = 1;
constexpr DWORD kErrorBadExeFormat = 193;
constexpr DWORD kErrorBadArguments = 160;
constexpr DWORD kErrorNoAccess = 998;
constexpr DWORD kErrorDllInitFailed = 1114;
constexpr DWORD kErrorNoUnicodeTranslation = 1113;
constexpr DWORD kErrorOldWinVersion = 1150;
constexpr DWORD kErrorResourceTypeNotFound = 1813;

// A failure rule: the next `count` matching calls fail after `skip` matching calls succeeded.
struct FailRule {
    unsigned skip = 0;
    unsigned count = 0;
    // True when this call is to fail; advances the rule.
    bool Hit() {
        if (count == 0) return false;
        if (skip > 0) {
            --skip;
            return false;
        }
        --count;
        return true;
    }
};

// Lower-case ASCII and Latin-1 letters of one UTF-16 unit.
inline char16_t FoldCase(char16_t c) {
    if (c >= u'A' && c <= u'Z') return char16_t(c + 32);
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return char16_t(c + 32);
    return c;
}
inline char FoldCase(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

std::u16string Lower(const std::u16string& s);
std::string Lower(const std::string& s);
bool EqualNoCase(const std::u16string& a, const std::u16string& b);
size_t WideLength(const WCHAR* s);

// UTF-8 <-> UTF-16; invalid input becomes U+FFFD.
std::u16string FromUtf8(const char* s, size_t n);
std::string ToUtf8(const char16_t* s, size_t n);

// Set SetLastError's per-thread value.
void SetError(DWORD code);

// The machine's facts. Every field is guarded by FactsLock().
struct Facts {
    DWORD major = 10, minor = 0, build = 19045;
    WORD spMajor = 0;
    std::vector<ULONG_PTR> coreMasks;
    ULONG_PTR affinity = 0;
    bool affinityFails = false;
    char vendor[12] = {};
    std::u16string packageName;
    WORD pkgMajor = 0, pkgMinor = 0, pkgBuild = 0, pkgRevision = 0;
    bool wow64 = false;
    std::u16string hostPath;
    WORD hostMajor = 1, hostMinor = 0, hostBuild = 0, hostRevision = 0;
    bool hostHasVersion = true;
    std::map<std::string, void*> hostExports;
    std::vector<std::pair<std::u16string, std::u16string>> environment;
    std::vector<DisplayDevice> displays;
    std::vector<std::pair<std::string, std::string>> hiddenExports;  // (lower-case module, export)
    std::string rootDir;
};

std::mutex& FactsLock();
Facts& TheFacts();  // only with FactsLock() held

// Hooks of the parts that keep state of their own, run by ResetMachine.
void ResetHeapFailures();
void ResetRegistry();
void ResetLoaderState();
void ResetMonitors();
void RegisterPlatformExports();
// The clock, the input devices, the sections and the serial ports (their own files).
void ResetClock();
void ResetInput();
void ResetSections();
void ResetSerial();
// On the manual clock, a thread that drives it and is about to block moves the clock to the
// next due timer and fires it: true when it did (the wait then looks again).
bool ManualClockIdleAdvance();
bool ManualClockDriving();  // the manual clock is on and this thread drives it
// Debug output is recorded for the tests as well as echoed with TDN_DEBUG_OUTPUT.
void RecordDebugOutput(const std::string& text);
// True when this pin of a module (GetModuleHandleEx with the pin flag) is to fail.
bool PinFails();

// The lower-case module name without ".dll" ("gdi32" for "C:\Windows\System32\GDI32.DLL").
std::string ModuleBaseName(const std::string& nameOrPath);
bool ExportHidden(const std::string& moduleBase, const char* exportName);
bool ExportLookupFails(const char* exportName);

}  // namespace tdnwin32
