// Free functions over the Windows services the driver needs in one fixed form. They keep no
// state and report failure through their result only.
#pragma once

#include "win32/win32.h"

namespace tdn {

// The secure wide formatter with truncation: the characters written, or count - 1 when the text
// was cut (or could not be formatted). The buffer always ends with a zero; 0 for a null buffer
// or a count of 0.
int FormatTruncatedW(WCHAR* buffer, size_t count, const WCHAR* format, ...);
int FormatTruncatedVW(WCHAR* buffer, size_t count, const WCHAR* format, va_list args);

// Names, on the debug output, what the module does not serve yet: one line
// "zuvtdn64: E_NOTIMPL: <prefix><what>", which tools and log readers look for.
void ReportNotServed(const char* prefix, const char* what);

// True when the running Windows is at least major.minor (service pack 0 or later).
bool IsWindowsVersionAtLeast(WORD major, WORD minor);

// Processor cores that own a logical processor of the process's affinity mask; the bits of the
// mask when the topology cannot be read, 1 when the mask cannot be read.
UINT CountProcessorCores();
// Logical processors of the process's affinity mask; 1 when the mask cannot be read.
UINT CountLogicalProcessors();

// How the CPU count is taken (settings word CoreCountMode).
constexpr UINT kCoreCountPhysical = 0;       // CountProcessorCores
constexpr UINT kCoreCountLogical = 1;        // CountLogicalProcessors
constexpr UINT kCoreCountVendorLogical = 2;  // logical on the maker's own processors, else physical
// The maker's processor vendor string (CPUID leaf 0).
constexpr char kOwnCpuVendor[] = "AuthenticQEL";

// The twelve characters of CPUID leaf 0 (EBX, EDX, ECX) and a terminating zero.
void ReadCpuVendor(char vendor[13]);
// The CPU count by CoreCountMode; unknown modes count cores.
UINT CountProcessorsForMode(UINT mode);

constexpr size_t kPackageNameChars = 1024;
constexpr size_t kPackageVersionChars = 24;
// nameOut (kPackageNameChars) = "\" followed by the package name; versionOut
// (kPackageVersionChars, may be null) = "major.minor.build.revision". S_OK; E_INVALIDARG when
// both outputs are null; E_FAIL when the process is not packaged (outputs untouched) or the
// package has no name (nameOut empty).
HRESULT GetPackageIdentity(WCHAR* nameOut, void* reserved, WCHAR* versionOut, DWORD flags);

// The IsWow64Process answer for the current process; 0 when the function is missing.
BOOL IsWow64();

// LoadLibraryExA(name, null, flags); the LOAD_LIBRARY_SEARCH_ bits are dropped on a Windows
// without AddDllDirectory, which rejects them.
HMODULE LoadSystemLibrary(const char* name, DWORD flags);
// `directory` (with its own trailing separator) followed directly by `name`; with a null or
// empty directory, the system directory only. Null when the joined path does not fit MAX_PATH
// characters with its terminating zero.
HMODULE LoadDriverLibrary(const char* name, const char* directory);

}  // namespace tdn
