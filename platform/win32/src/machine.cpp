// The machine's facts, their defaults and the system services that answer from them.
#include "internal.h"
#include "win32/failpoints.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

namespace tdnwin32 {
namespace {

// Puts every fact back to its default except the root directory, which is kept because files
// already installed live beneath it. The caller holds the facts lock or, as in FactsHolder's
// constructor, is the sole user.
void SetDefaults(Facts& f) {
    std::string root = f.rootDir;
    f = Facts{};
    f.rootDir = root;
    // One mask per core, one bit per logical processor: four cores with two processors each.
    // Together they cover bits 0 to 7, which is the 0xFF given as the process affinity.
    f.coreMasks = {0x03, 0x0C, 0x30, 0xC0};
    f.affinity = 0xFF;
    // Fills the array exactly; there is no terminator, so it must not be read as a C string.
    std::memcpy(f.vendor, "GenuineIntel", 12);
    f.hostPath = TDN_W("C:\\Program Files\\App\\app.exe");
    DisplayDevice primary;
    primary.deviceName = TDN_W("\\\\.\\DISPLAY1");
    primary.deviceString = TDN_W("Display Adapter");
    f.displays.push_back(primary);
}

// Keeps the facts beside their lock and fills in the defaults on construction, so the first reader
// finds a complete machine without calling ResetMachine.
struct FactsHolder {
    std::mutex lock;
    Facts facts;
    FactsHolder() { SetDefaults(facts); }
};

// Made once and never destroyed, so that at-exit routines of the module find it intact.
FactsHolder& Holder() {
    static FactsHolder* holder = new FactsHolder;
    return *holder;
}

// Registers the platform's own exports once, when the library is loaded.
struct PlatformExportsAtStart {
    // Runs during static initialisation. That works whatever the order of the source files,
    // because the loader's state is made inside TheLoader on first use.
    PlatformExportsAtStart() { RegisterPlatformExports(); }
} g_platformExports;

// The union of the core masks, 0xFF by default and 0 without cores. The caller holds the facts
// lock.
ULONG_PTR SystemMask(const Facts& f) {
    ULONG_PTR m = 0;
    for (ULONG_PTR c : f.coreMasks) m |= c;
    return m;
}

// VS_VERSIONINFO as version.dll lays it out: a header naming the block, then the fixed info.
struct VersionBlock {
    WORD length;
    WORD valueLength;
    WORD type;
    // Room for the 15 letters of "VS_VERSION_INFO" and the terminator, all 16 of which
    // VerQueryValueW compares.
    WCHAR key[16];
    // Brings the fixed info from offset 38 to 40, a multiple of four.
    WORD padding;
    VS_FIXEDFILEINFO fixed;
};
// 6 bytes of header words, 32 of key, 2 of padding and 52 of fixed info. Callers get these bytes
// raw, so padding added by a changed field would shift the fixed info.
static_assert(sizeof(VersionBlock) == 92, "version block layout");
constexpr DWORD kFixedInfoSignature = 0xFEEF04BD;

// Compares ignoring case and the kind of slash. Unlike the loader's PathKey it does not resolve
// ".." or doubled separators, so such spellings of the host path do not match. The caller holds
// the facts lock.
bool IsHostPath(const Facts& f, LPCWSTR fileName) {
    if (!fileName) return false;
    std::u16string a(fileName), b(f.hostPath);
    for (char16_t& c : a) c = c == u'/' ? u'\\' : c;
    for (char16_t& c : b) c = c == u'/' ? u'\\' : c;
    return EqualNoCase(a, b);
}

}  // namespace

// The mutex is not recursive: code holding it must not call RootDirectory, ExportHidden or another
// function that locks it again.
std::mutex& FactsLock() { return Holder().lock; }
Facts& TheFacts() { return Holder().facts; }

// Brings the machine back to its starting facts and clears forced failures. The root directory
// with its files, loaded modules and registered builtin exports survive.
void ResetMachine() {
    {
        // Released before the hooks run. ResetLoaderState takes the loader lock, and loader code
        // takes the facts lock while holding that one, so keeping this lock would reverse the
        // order.
        std::lock_guard<std::mutex> g(FactsLock());
        SetDefaults(TheFacts());
    }
    ResetHeapFailures();
    ClearFailPoints("win32");
    ClearReachedPoints();
    ResetRegistry();
    ResetLoaderState();
    ResetMonitors();
    ResetClock();
    ResetInput();
    ResetSections();
    ResetSerial();
}

// Trailing slashes go because MapWindowsPath appends "/c"; a lone "/" is kept. An empty string
// makes the next RootDirectory call create a temporary directory.
void SetRootDirectory(const std::string& posixDir) {
    std::lock_guard<std::mutex> g(FactsLock());
    std::string d = posixDir;
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    TheFacts().rootDir = d;
}

namespace {

// The directories the machine made itself, removed with everything in them when the process
// ends.
std::vector<std::string>& MadeDirectories() {
    // Not destroyed at exit, since the at-exit routine still reads it. Callers hold the facts
    // lock.
    static std::vector<std::string>* made = new std::vector<std::string>();
    return *made;
}

void RemoveMadeDirectories() {
    std::lock_guard<std::mutex> g(FactsLock());
    for (const std::string& dir : MadeDirectories()) {
        std::error_code ec;
        // The error code form does not throw, so one directory that cannot be removed does not
        // stop the others or the exit.
        std::filesystem::remove_all(dir, ec);
    }
    MadeDirectories().clear();
}

}  // namespace

// Returns the directory that stands for the machine's disks and creates a temporary one on first
// need. A directory given to SetRootDirectory is used as it is and is not deleted at exit.
std::string RootDirectory() {
    std::lock_guard<std::mutex> g(FactsLock());
    Facts& f = TheFacts();
    if (f.rootDir.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tdnwin32-XXXXXX";
        // mkdtemp replaces the X's in place, so it needs a writable copy with its own terminator.
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) {
            f.rootDir = buf.data();
            // An empty list means no directory was made before, so the routine is registered once
            // however many directories follow.
            if (MadeDirectories().empty()) std::atexit(RemoveMadeDirectories);
            MadeDirectories().push_back(f.rootDir);
        }
    }
    return f.rootDir;
}

// Turns a drive C path into a path under the root; other drives and paths without a drive give an
// empty string, which callers take as no such file. With root "/r", "C:\Windows\..\Temp/A.txt"
// becomes "/r/c/temp/a.txt".
std::string MapWindowsPath(const std::string& windowsPath) {
    if (windowsPath.size() < 2 || (windowsPath[0] != 'C' && windowsPath[0] != 'c') || windowsPath[1] != ':') return {};
    // Components, with "." and ".." resolved; ".." never leaves the drive.
    std::vector<std::string> parts;
    // Skips the drive letter and colon.
    size_t i = 2;
    while (i <= windowsPath.size()) {
        size_t j = windowsPath.find_first_of("\\/", i);
        if (j == std::string::npos) j = windowsPath.size();
        // Lower case throughout gives Windows' case-blind lookup on a case-sensitive file system.
        // Files put under the root by other means need lower-case names to be found.
        std::string part = Lower(windowsPath.substr(i, j - i));
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out = RootDirectory() + "/c";
    for (const std::string& p : parts) out += "/" + p;
    return out;
}

// Puts a file of the real disk at a Windows path, creating parent directories and replacing what
// was there. False when the path is not on drive C, the source is empty or a step fails.
bool InstallFile(const std::string& windowsPath, const std::string& posixSource) {
    std::string target = MapWindowsPath(windowsPath);
    if (target.empty() || posixSource.empty()) return false;
    std::string source = posixSource;
    // A link's relative target is read from the directory of the link, not the working directory,
    // so the source must be made absolute.
    if (source[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) return false;
        source = std::string(cwd) + "/" + source;
    }
    // Stops at each slash after the first character and creates the directory up to it. The last
    // component has no slash after it, so the file itself is not made a directory.
    for (size_t k = 1; k < target.size(); ++k) {
        if (target[k] != '/') continue;
        std::string dir = target.substr(0, k);
        struct stat st;
        if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        // An existing name is accepted here because another process may create the directory
        // between the two calls.
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    // symlink fails when the name exists. The copy further down needs this too: writing to an old
    // link would overwrite the file it points at.
    unlink(target.c_str());
    // The first path of a file links to the build; a second path of the same file gets a copy of
    // its own, so that the loader maps it as a module of its own, as Windows maps each distinct
    // DLL file.
    static std::mutex installedLock;
    // Keyed by root as well as source, so under a new root the first install of a file is a link
    // again.
    static std::set<std::pair<std::string, std::string>>* installed = new std::set<std::pair<std::string, std::string>>();
    std::lock_guard<std::mutex> g(installedLock);
    std::string root = RootDirectory();
    bool seen = false;
    for (const auto& entry : *installed) {
        if (entry.first == root && entry.second == source) seen = true;
    }
    if (!seen) {
        installed->emplace(root, source);
        return symlink(source.c_str(), target.c_str()) == 0;
    }
    std::ifstream in(source, std::ios::binary);
    std::ofstream out(target, std::ios::binary);
    if (!in || !out) return false;
    out << in.rdbuf();
    // Closing flushes the buffer, so a write error such as a full disk shows in the check that
    // follows.
    out.close();
    if (!out) return false;
    return chmod(target.c_str(), 0755) == 0;
}

// Reads a whole string as a decimal or "0x" number no larger than `max`. Signs, spaces, trailing
// text and empty input are refused, and `*out` is written on success alone.
bool ParseFileNumber(const std::string& text, uint64_t max, uint64_t* out) {
    size_t i = 0;
    unsigned base = 10;
    // Needs at least one character after the prefix: a bare "0x" is read as decimal and fails at
    // the "x".
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    if (text.empty()) return false;
    uint64_t v = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        unsigned d;
        if (c >= '0' && c <= '9') d = unsigned(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
        else return false;
        // Tests before multiplying, so nothing can overflow, even with the largest `max`. The
        // first part keeps `max - d` from wrapping. With max 255 and v 25, digit 5 passes since
        // 250 / 10 is 25; digit 6 fails since 249 / 10 is 24.
        if (d > max || v > (max - d) / base) return false;
        v = v * base + d;
    }
    *out = v;
    return true;
}

// Reads a file into `*text` if it has at most `limit` bytes. On failure `*text` is untouched and
// `*error`, when given, names the path and the reason.
bool ReadBoundedFile(const std::string& posixPath, size_t limit, std::string* text, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = posixPath + ": " + why;
        return false;
    };
    struct stat st;
    if (posixPath.empty() || stat(posixPath.c_str(), &st) != 0) return fail("cannot open");
    if (S_ISDIR(st.st_mode)) return fail("is a directory");
    std::FILE* file = std::fopen(posixPath.c_str(), "rb");
    if (!file) return fail("cannot open");
    std::string content;
    char chunk[65536];
    bool tooLarge = false;
    while (true) {
        // Cannot wrap, because the loop ends before content grows beyond the limit.
        size_t room = limit - content.size();
        size_t want = room < sizeof chunk ? room + 1 : sizeof chunk;  // one byte past the limit tells
        size_t got = std::fread(chunk, 1, want, file);
        // With a limit of 10, the first read asks for 11 bytes. A file of 10 returns 10 and is
        // accepted; a longer one returns 11 and is refused without reading the rest.
        if (got > room) {
            tooLarge = true;
            break;
        }
        content.append(chunk, got);
        // A short read means end of file or an error; ferror below tells which, and has to be
        // asked before fclose.
        if (got < want) break;
    }
    bool readError = std::ferror(file) != 0;
    std::fclose(file);
    if (tooLarge) return fail("larger than " + std::to_string(limit) + " bytes");
    if (readError) return fail("cannot be read");
    *text = std::move(content);
    return true;
}

// The loader's kSystemDir holds the same path; a change to one needs the same change in the other.
std::string SystemDirectory() { return "C:\\Windows\\System32"; }

void SetWindowsVersion(DWORD major, DWORD minor, DWORD build, WORD servicePackMajor) {
    std::lock_guard<std::mutex> g(FactsLock());
    Facts& f = TheFacts();
    f.major = major;
    f.minor = minor;
    f.build = build;
    f.spMajor = servicePackMajor;
}

// Takes one mask per core. The process mask is stored as given and is not checked against the
// cores.
void SetProcessorTopology(const std::vector<ULONG_PTR>& coreMasks, ULONG_PTR processAffinityMask) {
    std::lock_guard<std::mutex> g(FactsLock());
    TheFacts().coreMasks = coreMasks;
    TheFacts().affinity = processAffinityMask;
}

void SetAffinityQueryFails(bool fails) {
    std::lock_guard<std::mutex> g(FactsLock());
    TheFacts().affinityFails = fails;
}

void SetCpuVendor(const char* twelveChars) {
    std::lock_guard<std::mutex> g(FactsLock());
    char* v = TheFacts().vendor;
    // Names shorter than 12 characters are padded with zeros and longer ones cut. Null leaves all
    // zeros.
    std::memset(v, 0, 12);
    if (twelveChars) std::memcpy(v, twelveChars, strnlen(twelveChars, 12));
}

// An empty name means the process has no package, and GetCurrentPackageId then reports
// APPMODEL_ERROR_NO_PACKAGE.
void SetPackage(const std::u16string& name, WORD major, WORD minor, WORD build, WORD revision) {
    std::lock_guard<std::mutex> g(FactsLock());
    Facts& f = TheFacts();
    f.packageName = name;
    f.pkgMajor = major;
    f.pkgMinor = minor;
    f.pkgBuild = build;
    f.pkgRevision = revision;
}

void SetWow64(bool wow64) {
    std::lock_guard<std::mutex> g(FactsLock());
    TheFacts().wow64 = wow64;
}

// Also moves the application directory that later LoadLibrary calls search, since the loader
// derives it from this path.
void SetHostExecutable(const std::u16string& windowsPath, WORD major, WORD minor, WORD build, WORD revision) {
    std::lock_guard<std::mutex> g(FactsLock());
    Facts& f = TheFacts();
    f.hostPath = windowsPath;
    f.hostMajor = major;
    f.hostMinor = minor;
    f.hostBuild = build;
    f.hostRevision = revision;
}

void SetHostHasVersionInfo(bool has) {
    std::lock_guard<std::mutex> g(FactsLock());
    TheFacts().hostHasVersion = has;
}

// Sets what GetProcAddress finds on the host's handle. A null address removes the export.
void SetHostExport(const char* name, void* address) {
    if (!name) return;
    std::lock_guard<std::mutex> g(FactsLock());
    if (address) {
        TheFacts().hostExports[name] = address;
    } else {
        TheFacts().hostExports.erase(name);
    }
}

// Fills the modelled environment, which is separate from the process's own: TDN_DEBUG_OUTPUT is
// read with getenv and is not affected. Names compare without case, and a replaced value keeps the
// first spelling of its name.
void SetEnvironmentValue(const std::u16string& name, const std::u16string& value) {
    std::lock_guard<std::mutex> g(FactsLock());
    for (auto& e : TheFacts().environment) {
        if (EqualNoCase(e.first, name)) {
            e.second = value;
            return;
        }
    }
    TheFacts().environment.emplace_back(name, value);
}

void ClearEnvironment() {
    std::lock_guard<std::mutex> g(FactsLock());
    TheFacts().environment.clear();
}

void SetDisplayDevices(const std::vector<DisplayDevice>& devices) {
    std::lock_guard<std::mutex> g(FactsLock());
    TheFacts().displays = devices;
}

void FailThreadStart(unsigned skip, unsigned count) { FailPoint("win32:_beginthreadex", skip, count); }

void FailModuleLoad(const char* fileName, unsigned skip, unsigned count) {
    if (!fileName) return;
    // Matched against the file name of each load, which has ".dll" when it had no extension.
    std::string name = Lower(fileName);
    size_t slash = name.find_last_of("\\/");
    if (slash != std::string::npos) name = name.substr(slash + 1);
    if (name.find('.') == std::string::npos) name += ".dll";
    // Must give the name that the loader's LoadFails asks for. "C:\x\Foo" ends up as
    // "win32:LoadLibrary/foo.dll".
    FailPoint("win32:LoadLibrary/" + name, skip, count);
}

void FailExportLookup(const char* exportName, unsigned skip, unsigned count) {
    if (!exportName) return;
    // Unlike module names, export names keep their case, as GetProcAddress compares them exactly.
    FailPoint(std::string("win32:GetProcAddress/") + exportName, skip, count);
}

// Ends forced failures but leaves the facts alone: hidden exports and a failing affinity query
// stay until they are changed or the machine is reset.
void ClearFailures() {
    ClearFailPoints("win32");
    ResetHeapFailures();
}

// Keeps at most one entry per module and export, so one call with `hidden` false undoes any number
// of earlier hides.
void HideExport(const char* moduleName, const char* exportName, bool hidden) {
    if (!moduleName || !exportName) return;
    std::lock_guard<std::mutex> g(FactsLock());
    auto& list = TheFacts().hiddenExports;
    std::pair<std::string, std::string> key(ModuleBaseName(moduleName), exportName);
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (*it == key) {
            if (!hidden) list.erase(it);
            return;
        }
    }
    if (hidden) list.push_back(key);
}

bool ExportHidden(const std::string& moduleBase, const char* exportName) {
    std::lock_guard<std::mutex> g(FactsLock());
    for (const auto& h : TheFacts().hiddenExports) {
        if (h.first == moduleBase && h.second == exportName) return true;
    }
    return false;
}

bool ExportLookupFails(const char* exportName) {
    return PointFails("win32", std::string("GetProcAddress/") + exportName);
}

}  // namespace tdnwin32

using namespace tdnwin32;

// Version

ULONGLONG WINAPI VerSetConditionMask(ULONGLONG conditionMask, DWORD typeMask, BYTE condition) {
    // Gives each of the eight type bits a three-bit slot for its condition. VER_MAJORVERSION is
    // bit 1, so VER_GREATER_EQUAL (3) goes to bits 3 to 5 and adds 0x18.
    for (unsigned bit = 0; bit < 8; ++bit) {
        if (typeMask & (1u << bit)) {
            // Empties the slot first, so setting a type a second time replaces its condition
            // instead of mixing the two.
            conditionMask &= ~(ULONGLONG(7) << (3 * bit));
            conditionMask |= ULONGLONG(condition & 7) << (3 * bit);
        }
    }
    return conditionMask;
}

namespace {

bool Compare(uint64_t actual, uint64_t wanted, unsigned condition) {
    switch (condition) {
        case VER_EQUAL: return actual == wanted;
        case VER_GREATER: return actual > wanted;
        case VER_GREATER_EQUAL: return actual >= wanted;
        case VER_LESS: return actual < wanted;
        case VER_LESS_EQUAL: return actual <= wanted;
    }
    // Reached for conditions that are not comparisons; such a test fails.
    return false;
}

}  // namespace

// Compares the machine's version with the caller's, using the conditions packed by
// VerSetConditionMask. FALSE comes with kErrorBadArguments for a malformed request and
// kErrorOldWinVersion for an honest mismatch.
BOOL WINAPI VerifyVersionInfoW(LPOSVERSIONINFOEXW vi, DWORD typeMask, DWORDLONG conditionMask) {
    if (!vi || typeMask == 0) {
        SetError(kErrorBadArguments);
        return FALSE;
    }
    // Reverses the packing of VerSetConditionMask. `type` must be a single set bit, as counting
    // trailing zeros of 0 is undefined.
    auto condition = [&](DWORD type) {
        unsigned bit = unsigned(__builtin_ctz(type));
        return unsigned((conditionMask >> (3 * bit)) & 7);
    };
    // Ordered by weight, not by bit value. The first four match the indexes of `actual` and
    // `wanted`; build and platform are compared separately.
    const DWORD tested[] = {VER_MAJORVERSION, VER_MINORVERSION, VER_SERVICEPACKMAJOR, VER_SERVICEPACKMINOR,
                            VER_BUILDNUMBER, VER_PLATFORMID};
    for (DWORD type : tested) {
        // An empty slot means a part was to be tested but got no condition, so the request is
        // refused before anything is compared.
        if ((typeMask & type) && condition(type) == 0) {
            SetError(kErrorBadArguments);
            return FALSE;
        }
    }
    uint64_t actual[4], wanted[4];
    DWORD build, platform = 2;  // VER_PLATFORM_WIN32_NT
    {
        std::lock_guard<std::mutex> g(FactsLock());
        const Facts& f = TheFacts();
        actual[0] = f.major;
        actual[1] = f.minor;
        actual[2] = f.spMajor;
        actual[3] = 0;
        build = f.build;
    }
    wanted[0] = vi->dwMajorVersion;
    wanted[1] = vi->dwMinorVersion;
    wanted[2] = vi->wServicePackMajor;
    wanted[3] = vi->wServicePackMinor;
    // Major, minor and service pack are one version, compared in that order: the first tested
    // part that differs decides under its own condition; when all are equal the last decides.
    bool ok = true;
    bool decided = false;
    unsigned lastCondition = 0;
    // Version 10.0 against a wanted 6.1, both parts with VER_GREATER_EQUAL: the majors differ and
    // 10 >= 6 holds, so the result is true and the minors are not compared. Part by part, 0 >= 1
    // would have failed it.
    for (int k = 0; k < 4 && !decided; ++k) {
        if (!(typeMask & tested[k])) continue;
        lastCondition = condition(tested[k]);
        if (actual[k] != wanted[k]) {
            ok = Compare(actual[k], wanted[k], lastCondition);
            decided = true;
        }
    }
    // Two equal values satisfy the equal, greater-or-equal and less-or-equal conditions and fail
    // the strict ones. `lastCondition` is 0 when no version part was tested, which leaves `ok`
    // true.
    if (!decided && lastCondition) ok = Compare(0, 0, lastCondition);
    // Build is a separate test and not a lower part of the version: a higher major does not excuse
    // a build number that fails.
    if (ok && (typeMask & VER_BUILDNUMBER)) ok = Compare(build, vi->dwBuildNumber, condition(VER_BUILDNUMBER));
    if (ok && (typeMask & VER_PLATFORMID)) ok = Compare(platform, vi->dwPlatformId, condition(VER_PLATFORMID));
    if (!ok) SetError(kErrorOldWinVersion);
    return ok ? TRUE : FALSE;
}

// Processors

BOOL WINAPI GetProcessAffinityMask(HANDLE hProcess, PDWORD_PTR processMask, PDWORD_PTR systemMask) {
    // Only the current process is modelled, so the handle must equal what GetCurrentProcess
    // returns.
    if (hProcess != GetCurrentProcess()) {
        SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!processMask || !systemMask) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(FactsLock());
    const Facts& f = TheFacts();
    if (f.affinityFails) {
        SetError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    *processMask = f.affinity;
    *systemMask = SystemMask(f);
    return TRUE;
}

// Reports one entry per core, then one package entry covering them all: five by default. Callers
// usually ask twice, first to learn the size and then with a buffer.
BOOL WINAPI GetLogicalProcessorInformation(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION buffer, PDWORD returnedLength) {
    if (!returnedLength) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> entries;
    {
        std::lock_guard<std::mutex> g(FactsLock());
        const Facts& f = TheFacts();
        for (ULONG_PTR core : f.coreMasks) {
            SYSTEM_LOGICAL_PROCESSOR_INFORMATION e{};
            e.ProcessorMask = core;
            e.Relationship = RelationProcessorCore;
            // Set to 1 when the core's mask has more than one bit, meaning its logical processors
            // share the core. The default mask 0x03 gives 1, a mask of 0x01 gives 0.
            e.ProcessorCore.Flags = __builtin_popcountll(core) > 1 ? 1 : 0;
            entries.push_back(e);
        }
        SYSTEM_LOGICAL_PROCESSOR_INFORMATION package{};
        package.ProcessorMask = SystemMask(f);
        package.Relationship = RelationProcessorPackage;
        entries.push_back(package);
    }
    DWORD needed = DWORD(entries.size() * sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
    // A null or short buffer gets the size needed and no partial data.
    if (!buffer || *returnedLength < needed) {
        *returnedLength = needed;
        SetError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, entries.data(), needed);
    *returnedLength = needed;
    return TRUE;
}

void __cpuid(int cpuInfo[4], int function) {
    cpuInfo[0] = cpuInfo[1] = cpuInfo[2] = cpuInfo[3] = 0;
    // Other leaves return zeros in all four registers, so no processor feature is reported.
    if (function != 0) return;
    char vendor[12];
    {
        std::lock_guard<std::mutex> g(FactsLock());
        std::memcpy(vendor, TheFacts().vendor, 12);
    }
    cpuInfo[0] = 0x16;  // highest standard leaf
    // The vendor text runs through EBX, EDX and ECX, while the array is ordered EAX, EBX, ECX,
    // EDX. "GenuineIntel" is therefore stored as "Genu" in 1, "ineI" in 3 and "ntel" in 2.
    std::memcpy(&cpuInfo[1], vendor, 4);      // EBX
    std::memcpy(&cpuInfo[3], vendor + 4, 4);  // EDX
    std::memcpy(&cpuInfo[2], vendor + 8, 4);  // ECX
}

// Package identity: PACKAGE_ID, then its strings.

LONG WINAPI GetCurrentPackageId(UINT32* bufferLength, BYTE* buffer) {
    // Errors are the return value here, unlike the BOOL functions; the last error is not set.
    if (!bufferLength) return ERROR_INVALID_PARAMETER;
    std::u16string name, publisher = TDN_W("CN=Publisher"), publisherId = TDN_W("8wekyb3d8bbwe");
    PACKAGE_ID id{};
    {
        std::lock_guard<std::mutex> g(FactsLock());
        const Facts& f = TheFacts();
        if (f.packageName.empty()) return APPMODEL_ERROR_NO_PACKAGE;
        name = f.packageName;
        id.version.Major = f.pkgMajor;
        id.version.Minor = f.pkgMinor;
        id.version.Build = f.pkgBuild;
        id.version.Revision = f.pkgRevision;
    }
    id.processorArchitecture = 9;  // x64
    // The structure plus three terminated strings of two-byte units. For the name "App" the
    // strings take (4 + 13 + 14) * 2 = 62 bytes.
    size_t needed = sizeof(PACKAGE_ID) + (name.size() + 1 + publisher.size() + 1 + publisherId.size() + 1) * 2;
    if (!buffer || *bufferLength < needed) {
        *bufferLength = UINT32(needed);
        return ERROR_INSUFFICIENT_BUFFER;
    }
    WCHAR* text = reinterpret_cast<WCHAR*>(buffer + sizeof(PACKAGE_ID));
    // Copies a string with its terminator to the next free place and returns where it went. The
    // pointers in the result thus lead into the caller's buffer and hold only while that buffer
    // stays where it is.
    auto place = [&](const std::u16string& s) {
        WCHAR* at = text;
        std::memcpy(at, s.c_str(), (s.size() + 1) * 2);
        text += s.size() + 1;
        return at;
    };
    id.name = place(name);
    id.publisher = place(publisher);
    id.publisherId = place(publisherId);
    id.resourceId = nullptr;
    // Written last, when the string addresses are known.
    std::memcpy(buffer, &id, sizeof id);
    *bufferLength = UINT32(needed);
    return ERROR_SUCCESS;
}

BOOL WINAPI IsWow64Process(HANDLE hProcess, PBOOL wow64Process) {
    if (!wow64Process || hProcess != GetCurrentProcess()) {
        // A null result pointer is reported ahead of a wrong handle when both apply.
        SetError(!wow64Process ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(FactsLock());
    *wow64Process = TheFacts().wow64 ? TRUE : FALSE;
    return TRUE;
}

// Environment

static bool FindEnvironment(const std::u16string& name, std::u16string* value) {
    // The value is copied while the lock is held, so callers can use it after another thread
    // changes the environment.
    std::lock_guard<std::mutex> g(FactsLock());
    for (const auto& e : TheFacts().environment) {
        if (EqualNoCase(e.first, name)) {
            *value = e.second;
            return true;
        }
    }
    return false;
}

template <typename Char>
static DWORD ReturnEnvironment(const std::basic_string<Char>& value, Char* buffer, DWORD size) {
    // For "abc", size 3 writes nothing and returns 4, the room needed with terminator; size 4
    // copies it and returns 3. A result not below `size` therefore means the buffer was too small.
    if (value.size() >= size || !buffer) return DWORD(value.size() + 1);
    std::memcpy(buffer, value.c_str(), (value.size() + 1) * sizeof(Char));
    // An empty value returns 0, as a missing variable does. Clearing the last error lets the
    // caller tell it from ERROR_ENVVAR_NOT_FOUND.
    if (value.empty()) SetError(ERROR_SUCCESS);
    return DWORD(value.size());
}

DWORD WINAPI GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
    std::u16string value;
    if (!name || !FindEnvironment(name, &value)) {
        SetError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    return ReturnEnvironment(value, buffer, size);
}

DWORD WINAPI GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size) {
    std::u16string value;
    if (!name || !FindEnvironment(FromUtf8(name, std::strlen(name)), &value)) {
        SetError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    // Converted before measuring, so sizes here count UTF-8 bytes and may exceed the number of
    // characters.
    return ReturnEnvironment(Utf8(value), buffer, size);
}

void WINAPI OutputDebugStringA(LPCSTR text) {
    if (text) RecordDebugOutput(text);
    if (text && std::getenv("TDN_DEBUG_OUTPUT")) std::fputs(text, stderr);
}

void WINAPI OutputDebugStringW(LPCWSTR text) {
    if (text) RecordDebugOutput(ToUtf8(text, WideLength(text)));
    if (text && std::getenv("TDN_DEBUG_OUTPUT")) std::fputs(ToUtf8(text, WideLength(text)).c_str(), stderr);
}

// File version information: only the host executable carries a version resource.

DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle) {
    // Cleared even when the call fails.
    if (handle) *handle = 0;
    std::lock_guard<std::mutex> g(FactsLock());
    const Facts& f = TheFacts();
    if (!IsHostPath(f, fileName)) {
        SetError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    if (!f.hostHasVersion) {
        SetError(kErrorResourceTypeNotFound);
        return 0;
    }
    // The size of the whole block; a buffer this long makes GetFileVersionInfoW deliver it uncut.
    return sizeof(VersionBlock);
}

// Builds the version block from the facts and copies it out. The path and resource checks are the
// same as in GetFileVersionInfoSizeW and have to stay so, or one call would accept a file the
// other refuses.
BOOL WINAPI GetFileVersionInfoW(LPCWSTR fileName, DWORD, DWORD len, LPVOID data) {
    if (!data || len == 0) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    VersionBlock block{};
    {
        std::lock_guard<std::mutex> g(FactsLock());
        const Facts& f = TheFacts();
        if (!IsHostPath(f, fileName)) {
            SetError(ERROR_FILE_NOT_FOUND);
            return FALSE;
        }
        if (!f.hostHasVersion) {
            SetError(kErrorResourceTypeNotFound);
            return FALSE;
        }
        block.fixed.dwFileVersionMS = DWORD(f.hostMajor) << 16 | f.hostMinor;
        block.fixed.dwFileVersionLS = DWORD(f.hostBuild) << 16 | f.hostRevision;
    }
    block.length = sizeof block;
    block.valueLength = sizeof(VS_FIXEDFILEINFO);
    std::memcpy(block.key, TDN_W("VS_VERSION_INFO"), 16 * sizeof(WCHAR));
    block.fixed.dwSignature = kFixedInfoSignature;
    block.fixed.dwStrucVersion = 0x00010000;
    // The facts hold one version for the host, so the product version repeats the file version.
    block.fixed.dwProductVersionMS = block.fixed.dwFileVersionMS;
    block.fixed.dwProductVersionLS = block.fixed.dwFileVersionLS;
    block.fixed.dwFileFlagsMask = 0x3F;
    block.fixed.dwFileOS = 0x00040004;  // VOS_NT_WINDOWS32
    block.fixed.dwFileType = 1;         // VFT_APP
    // A short buffer gets the leading part, and the block's length says how much it holds.
    DWORD n = len < sizeof block ? len : DWORD(sizeof block);
    if (n < sizeof block) block.length = WORD(n);
    std::memcpy(data, &block, n);
    return TRUE;
}

// Serves the root block alone, asked for as "" or "\"; string tables such as "\StringFileInfo" are
// reported as not found. The result points into the caller's block and is good as long as that
// block is.
BOOL WINAPI VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, PUINT len) {
    if (!block || !subBlock || !buffer) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const VersionBlock* v = static_cast<const VersionBlock*>(block);
    bool root = subBlock[0] == 0 || (subBlock[0] == u'\\' && subBlock[1] == 0);
    // The stored length is tested before the later fields are read. A block cut by a short buffer
    // in GetFileVersionInfoW carries its reduced length and is turned away here.
    if (!root || v->length < sizeof(VersionBlock) || v->valueLength != sizeof(VS_FIXEDFILEINFO) ||
        std::memcmp(v->key, TDN_W("VS_VERSION_INFO"), 16 * sizeof(WCHAR)) != 0) {
        SetError(kErrorResourceTypeNotFound);
        return FALSE;
    }
    *buffer = const_cast<VS_FIXEDFILEINFO*>(&v->fixed);
    if (len) *len = sizeof(VS_FIXEDFILEINFO);
    return TRUE;
}

// Display devices

BOOL WINAPI EnumDisplayDevicesW(LPCWSTR device, DWORD devNum, PDISPLAY_DEVICEW dd, DWORD) {
    // `cb` tells which version of the structure the caller has. The smallest accepted one ends
    // before DeviceID.
    if (!dd || dd->cb < offsetof(DISPLAY_DEVICEW, DeviceID)) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (device) return FALSE;  // monitors of an adapter are not modelled
    DisplayDevice d;
    {
        std::lock_guard<std::mutex> g(FactsLock());
        const auto& list = TheFacts().displays;
        // How an enumeration ends: callers count devNum up from 0 until they get FALSE. No last
        // error is set.
        if (devNum >= list.size()) return FALSE;
        d = list[devNum];
    }
    DWORD cb = dd->cb;
    // Cuts a string to leave room for the terminator and zeroes the rest of the field. A name of
    // 40 units in a field of 32 keeps 31 and one zero.
    auto copy = [](WCHAR* out, size_t cap, const std::u16string& s) {
        size_t n = s.size() < cap - 1 ? s.size() : cap - 1;
        std::memcpy(out, s.data(), n * sizeof(WCHAR));
        std::memset(out + n, 0, (cap - n) * sizeof(WCHAR));
    };
    copy(dd->DeviceName, 32, d.deviceName);
    copy(dd->DeviceString, 128, d.deviceString);
    dd->StateFlags = d.stateFlags;
    // DeviceID and DeviceKey are written when the caller's structure is long enough to hold them
    // whole; writing past `cb` would damage the memory behind an older, shorter structure.
    if (cb >= offsetof(DISPLAY_DEVICEW, DeviceKey)) copy(dd->DeviceID, 128, d.deviceId);
    if (cb >= sizeof(DISPLAY_DEVICEW)) copy(dd->DeviceKey, 128, d.deviceKey);
    return TRUE;
}
