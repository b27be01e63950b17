/*
 * Wraps Windows and C runtime services in fixed forms: bounded formatting, a version test,
 * processor counts, package identity and library loading. Exports that an older Windows may lack
 * are looked up by name on each call, so a missing one becomes a fallback or a failure result
 * instead of stopping the module from loading. Both processor counts start from the process
 * affinity mask. Core counting and the package query take their variable-size buffers from the
 * private heap, which must therefore exist before they are called.
 */
#include "base/system_services.h"

#include <cstdio>

#include "base/heap.h"

#include <cstring>

namespace tdn {

void ReportNotServed(const char* prefix, const char* what) {
    char line[160];
    // A text beyond 159 characters is cut, its newline included, but the zero is still written.
    std::snprintf(line, sizeof line, "zuvtdn64: E_NOTIMPL: %s%s\n", prefix ? prefix : "", what ? what : "");
    OutputDebugStringA(line);
}
namespace {

using GetLogicalProcessorInformationFn = BOOL(WINAPI*)(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION, PDWORD);
using GetCurrentPackageIdFn = LONG(WINAPI*)(UINT32*, BYTE*);
using IsWow64ProcessFn = BOOL(WINAPI*)(HANDLE, PBOOL);

// Bits 8 to 12, from LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR (0x100) to LOAD_LIBRARY_SEARCH_DEFAULT_DIRS
// (0x1000).
constexpr DWORD kLoadLibrarySearchBits = 0x1F00;

// An export of kernel32 by name, or null.
template <typename Fn>
Fn Kernel32Export(const char* name) {
    // Takes no reference, so there is nothing to free; kernel32 stays loaded for the whole life of
    // the process.
    HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    FARPROC proc = kernel32 ? GetProcAddress(kernel32, name) : nullptr;
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc));
}

// Windows that know AddDllDirectory accept the LOAD_LIBRARY_SEARCH_ flags.
bool HasSearchFlags() { return Kernel32Export<FARPROC>("AddDllDirectory") != nullptr; }

UINT CountBits(DWORD_PTR mask) {
    UINT n = 0;
    // Each pass clears the lowest set bit: 1011 becomes 1010, 1000, then 0, giving 3.
    for (; mask; mask &= mask - 1) ++n;
    return n;
}

// Characters of `s` before its zero, counting no further than `limit`.
size_t BoundedLength(const char* s, size_t limit) {
    size_t n = 0;
    while (n < limit && s[n]) ++n;
    return n;
}

}  // namespace

int FormatTruncatedVW(WCHAR* buffer, size_t count, const WCHAR* format, va_list args) {
    if (!buffer || count == 0) return 0;
    // The result is an int, so the count is capped to keep count - 1 representable.
    if (count > size_t(INT32_MAX)) count = size_t(INT32_MAX);
    int written = _vsnwprintf_s(buffer, count, _TRUNCATE, format, args);
    // _TRUNCATE reports a cut text as -1 with the buffer still terminated: a count of 8 and ten
    // characters give 7.
    return written < 0 ? int(count - 1) : written;
}

int FormatTruncatedW(WCHAR* buffer, size_t count, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    int written = FormatTruncatedVW(buffer, count, format, args);
    va_end(args);
    return written;
}

bool IsWindowsVersionAtLeast(WORD major, WORD minor) {
    OSVERSIONINFOEXW info;
    std::memset(&info, 0, sizeof(info));
    info.dwOSVersionInfoSize = sizeof(info);
    info.dwMajorVersion = major;
    info.dwMinorVersion = minor;
    info.wServicePackMajor = 0;
    ULONGLONG conditions = 0;
    // The version parts are compared in order, minor only when major is equal, so a request for
    // 6.1 accepts 10.0 although 0 is below 1.
    conditions = VerSetConditionMask(conditions, VER_MAJORVERSION, VER_GREATER_EQUAL);
    conditions = VerSetConditionMask(conditions, VER_MINORVERSION, VER_GREATER_EQUAL);
    conditions = VerSetConditionMask(conditions, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    return VerifyVersionInfoW(&info, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, conditions) !=
           FALSE;
}

UINT CountProcessorCores() {
    DWORD_PTR processMask = 0;
    DWORD_PTR systemMask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask) != TRUE) return 1;

    UINT cores = 0;
    auto query = Kernel32Export<GetLogicalProcessorInformationFn>("GetLogicalProcessorInformation");
    DWORD length = 0;
    // The sizing call must fail with this error and leave the byte count in length; any other
    // answer keeps cores at 0, and the affinity mask's bits are counted instead.
    if (query && !query(nullptr, &length) && GetLastError() == DWORD(ERROR_INSUFFICIENT_BUFFER) && length != 0) {
        auto* entries = static_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION*>(PrivateHeapAlloc(length));
        if (entries) {
            DWORD filled = length;
            if (query(entries, &filled)) {
                // Only whole entries inside the block are read, whatever length came back.
                if (filled > length) filled = length;
                DWORD n = filled / DWORD(sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
                for (DWORD i = 0; i < n; ++i) {
                    // Each core entry carries the mask of its logical processors: with affinity
                    // 0x3 and cores 0x3 and 0xC, only the first counts.
                    if (entries[i].Relationship == RelationProcessorCore && (entries[i].ProcessorMask & processMask))
                        ++cores;
                }
            }
            PrivateHeapFree(entries);
        }
    }
    return cores != 0 ? cores : CountBits(processMask);
}

UINT CountLogicalProcessors() {
    DWORD_PTR processMask = 0;
    DWORD_PTR systemMask = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask)) return 1;
    return CountBits(processMask);
}

void ReadCpuVendor(char vendor[13]) {
    int regs[4] = {0, 0, 0, 0};
    __cpuid(regs, 0);
    // __cpuid stores EAX, EBX, ECX, EDX in that order, while the text runs EBX, EDX, ECX, hence
    // indices 1, 3, 2.
    std::memcpy(vendor, &regs[1], 4);      // EBX
    std::memcpy(vendor + 4, &regs[3], 4);  // EDX
    std::memcpy(vendor + 8, &regs[2], 4);  // ECX
    vendor[12] = 0;
}

UINT CountProcessorsForMode(UINT mode) {
    switch (mode) {
        case kCoreCountLogical: return CountLogicalProcessors();
        case kCoreCountVendorLogical: {
            char vendor[13];
            ReadCpuVendor(vendor);
            return std::memcmp(vendor, kOwnCpuVendor, 12) == 0 ? CountLogicalProcessors() : CountProcessorCores();
        }
        default: return CountProcessorCores();
    }
}

HRESULT GetPackageIdentity(WCHAR* nameOut, void*, WCHAR* versionOut, DWORD) {
    if (!nameOut && !versionOut) return E_INVALIDARG;
    // The reference taken here keeps the export callable until FreeLibrary below; the flags fall
    // to 0 where the search bits would be rejected.
    HMODULE kernel32 = LoadLibraryExA("kernel32.dll", nullptr, HasSearchFlags() ? LOAD_LIBRARY_SEARCH_SYSTEM32 : 0);
    if (!kernel32) return E_FAIL;
    auto getId = reinterpret_cast<GetCurrentPackageIdFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(kernel32, "GetCurrentPackageId")));

    HRESULT hr = E_FAIL;
    UINT32 length = 0;
    // An unpackaged process answers something other than "buffer too small"; a reply shorter
    // than the record itself is not read.
    if (getId && getId(&length, nullptr) == ERROR_INSUFFICIENT_BUFFER && length >= sizeof(PACKAGE_ID)) {
        auto* block = static_cast<BYTE*>(PrivateHeapAlloc(length));
        UINT32 filled = length;
        if (block && getId(&filled, block) == ERROR_SUCCESS) {
            // The name pointer leads into the same block, so the text is copied out before the
            // block is freed.
            const auto* id = reinterpret_cast<const PACKAGE_ID*>(block);
            const WCHAR* name = id->name;
            bool named = name && name[0];
            if (nameOut) {
                // "\" and at most 1022 characters of the name: the text and its zero fill the
                // 1024 characters at most.
                size_t n = 0;
                if (named) {
                    nameOut[n++] = u'\\';
                    for (size_t i = 0; name[i] && n < kPackageNameChars - 1; ++i) nameOut[n++] = name[i];
                }
                nameOut[n] = 0;
            }
            if (named) {
                hr = S_OK;
                if (versionOut) {
                    // Four 16-bit numbers need at most 4 x 5 digits and 3 dots, 23 characters,
                    // which with the zero fill the 24.
                    FormatTruncatedW(versionOut, kPackageVersionChars, TDN_W("%d.%d.%d.%d"),
                                     int(id->version.Major), int(id->version.Minor), int(id->version.Build),
                                     int(id->version.Revision));
                }
            }
        }
        PrivateHeapFree(block);
    }
    FreeLibrary(kernel32);
    return hr;
}

BOOL IsWow64() {
    auto query = Kernel32Export<IsWow64ProcessFn>("IsWow64Process");
    if (!query) return 0;
    BOOL wow64 = FALSE;
    if (!query(GetCurrentProcess(), &wow64)) return 0;
    return wow64;
}

HMODULE LoadSystemLibrary(const char* name, DWORD flags) {
    if (!name) return nullptr;
    if (!HasSearchFlags()) flags &= ~kLoadLibrarySearchBits;
    return LoadLibraryExA(name, nullptr, flags);
}

HMODULE LoadDriverLibrary(const char* name, const char* directory) {
    if (!name) return nullptr;
    if (!directory || !directory[0]) return LoadSystemLibrary(name, LOAD_LIBRARY_SEARCH_SYSTEM32);

    // The joined path and its zero must fit MAX_PATH; a longer one is refused rather than cut
    // into the name of some other file.
    size_t dirLength = BoundedLength(directory, MAX_PATH);
    size_t nameLength = BoundedLength(name, MAX_PATH);
    // Both lengths stop at MAX_PATH (260), so an overlong string is refused as well: 200 + 59 + 1
    // fits, 200 + 60 + 1 does not.
    if (dirLength + nameLength + 1 > MAX_PATH) return nullptr;
    char path[MAX_PATH];
    std::memcpy(path, directory, dirLength);
    std::memcpy(path + dirLength, name, nameLength);
    path[dirLength + nameLength] = 0;
    return LoadLibraryExA(path, nullptr, 0);
}

}  // namespace tdn
