// The module loader: Windows module semantics over dlopen.
//
// A module handle is the address of a record of ours. Each distinct Windows path (compared
// ignoring case, separators normalised) has one reference-counted record; the system modules
// (kernel32.dll, gdi32.dll, ...) are builtin records whose exports come from a table. The
// loader lock is recursive and is held while a module's DllMain runs, as on Windows.
#include "internal.h"
#include "win32/failpoints.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace tdnwin32 {
namespace {

// Held in the `magic` field of a live record. Both paths that free a record, the refused attach in
// LoadFile and the last FreeLibrary, zero it first. Handle checks do not rely on it: IsLive
// compares addresses.
constexpr uint32_t kModuleMagic = 0x4C444F4D;  // "MODL"

// Real records wrap a dlopen handle and are counted. Builtin records have no file behind them and
// answer from the export table. Host stands for the main executable, whose path and exports are
// read from the facts at the time of the call.
enum class ModuleKind { Real, Builtin, Host };

// An HMODULE is the address of one of these, so a record must not move while a caller may hold its
// handle. That is why the lists in Loader keep pointers and not values.
struct Module {
    uint32_t magic = kModuleMagic;
    ModuleKind kind = ModuleKind::Real;
    std::u16string windowsPath;  // as resolved; builtins live in the system directory
    // Identity of a real module: two spellings of one path give the same key and so share one
    // record and one count.
    std::string key;             // lower-case normalised Windows path
    // Used for builtin lookup and hidden exports. Just ".dll" is stripped, so "foo.ocx" keeps its
    // extension here.
    std::string base;            // lower-case file name without ".dll"
    std::string fileName;        // lower-case file name
    void* dl = nullptr;
    // Identifies the shared object among all loaded ones. OwnSymbol and FindByAddress compare it
    // with the owner that dladdr1 reports; when null, no symbol counts as the module's own.
    link_map* map = nullptr;
    // Counts loads and GetModuleHandleEx references of a real module. Builtins stay at 1 and the
    // host at 0, since neither is released.
    unsigned refs = 0;
    // Set by the pin flag and not cleared again; FreeLibrary then succeeds without touching the
    // count.
    bool pinned = false;
};

typedef BOOL(WINAPI* DllMainProc)(HINSTANCE, DWORD, LPVOID);

// State shared by all loader calls, guarded by `lock`. Code holding it may go on to take
// FactsLock() (HostPath, GetProcAddress, MapWindowsPath), so the order is loader lock first, facts
// lock second. Taking them the other way round could deadlock.
struct Loader {
    // Recursive because DllMain runs with it held and may itself load, look up or free modules on
    // the same thread.
    std::recursive_mutex lock;
    std::vector<Module*> modules;  // real modules, in load order
    // Filled by Builtin on first use. Entries stay for the life of the process, so a builtin
    // handle remains live even after RemoveBuiltinModule.
    std::map<std::string, Module*> builtins;
    std::map<std::string, std::map<std::string, void*>> exports;  // builtin base name -> exports
    // Base names answered without a file. RegisterBuiltinExport adds to the set and
    // RemoveBuiltinModule takes away.
    std::set<std::string> builtinNames{"kernel32", "gdi32", "user32", "dwmapi", "version", "advapi32", "ntdll"};
    // Embedded, not allocated: the address of this member is the handle of the host executable.
    Module host;
    // Paths tried by Load in order, hits and misses alike, for LoadAttempts.
    std::vector<std::string> attempts;
    // Directories from AddDllDirectory in the order they were added, which is also their search
    // order.
    std::vector<std::u16string> userDirs;
};

// Never destroyed: modules are released from at-exit routines.
Loader& TheLoader() {
    static Loader* loader = [] {
        Loader* l = new Loader;
        l->host.kind = ModuleKind::Host;
        return l;
    }();
    return *loader;
}

const char16_t kSystemDir[] = u"C:\\Windows\\System32";
const char16_t kWindowsDir[] = u"C:\\Windows";

// Backslashes only, and no doubled separators (a leading double backslash stays).
std::u16string Normalise(const std::u16string& path) {
    std::u16string r;
    for (size_t i = 0; i < path.size(); ++i) {
        char16_t c = path[i] == u'/' ? u'\\' : path[i];
        if (c == u'\\' && i > 1 && !r.empty() && r.back() == u'\\') continue;
        r.push_back(c);
    }
    return r;
}

// Expects normalised input, as just backslashes are tested. "C:\a" and "\\server\a" are full;
// "C:a" and "\a" are not, and Load joins those to the search directories.
bool IsFullPath(const std::u16string& p) {
    return (p.size() >= 3 && p[1] == u':' && p[2] == u'\\') || (p.size() >= 2 && p[0] == u'\\' && p[1] == u'\\');
}

// The record key of a full path: lower case, "." and ".." resolved, no doubled separators.
std::string PathKey(const std::u16string& fullPath) {
    std::string s = Lower(Utf8(fullPath));
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= s.size()) {
        size_t j = s.find('\\', i);
        if (j == std::string::npos) j = s.size();
        std::string part = s.substr(i, j - i);
        if (part == "..") {
            if (parts.size() > 1) parts.pop_back();
        } else if (part != "." && !(part.empty() && !parts.empty())) {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out;
    for (size_t k = 0; k < parts.size(); ++k) out += (k ? "\\" : "") + parts[k];
    return out;
}

// Relies on Normalise having run, since a forward slash is not seen as a separator.
std::u16string FileComponent(const std::u16string& p) {
    size_t slash = p.find_last_of(u'\\');
    return slash == std::u16string::npos ? p : p.substr(slash + 1);
}

// Empty when there is no separator, which Load uses to skip the application directory of a host
// path without one.
std::u16string DirComponent(const std::u16string& p) {
    size_t slash = p.find_last_of(u'\\');
    return slash == std::u16string::npos ? std::u16string() : p.substr(0, slash);
}

// A file name without an extension gets ".dll", as LoadLibrary and GetModuleHandle do.
std::u16string WithExtension(const std::u16string& name) {
    std::u16string file = FileComponent(name);
    if (file.find(u'.') == std::u16string::npos) return name + u".dll";
    if (!file.empty() && file.back() == u'.') return name.substr(0, name.size() - 1);
    return name;
}

// Follows symbolic links, so a file that InstallFile placed as a link counts as regular. An empty
// path, which MapWindowsPath returns for anything off drive C, is no file.
bool RegularFileExists(const std::string& posixPath) {
    struct stat st;
    return !posixPath.empty() && stat(posixPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Decides whether a caller's handle is good by comparing addresses, without reading through the
// pointer. A stale handle may point at freed memory, so this has to come before any use of its
// fields. Null is not live; callers that take null for the host replace it first.
bool IsLive(Loader& l, const Module* m) {
    if (!m) return false;
    if (m == &l.host) return true;
    for (const auto& b : l.builtins) {
        if (b.second == m) return true;
    }
    for (const Module* r : l.modules) {
        if (r == m) return true;
    }
    return false;
}

// Searches real modules only; builtins are found by base name through Builtin.
Module* FindByKey(Loader& l, const std::string& key) {
    for (Module* m : l.modules) {
        if (m->key == key) return m;
    }
    return nullptr;
}

bool IsBuiltinName(Loader& l, const std::string& base) { return l.builtinNames.count(base) != 0; }

// Returns the one record of a builtin and makes it on first request, so repeated calls give the
// same handle. The caller holds the loader lock and has checked IsBuiltinName, as this function
// would make a record for any name.
Module* Builtin(Loader& l, const std::string& base) {
    auto it = l.builtins.find(base);
    if (it != l.builtins.end()) return it->second;
    Module* m = new Module;
    m->kind = ModuleKind::Builtin;
    m->base = base;
    m->fileName = base + ".dll";
    m->windowsPath = std::u16string(kSystemDir) + u"\\" + Utf16(m->fileName);
    m->key = PathKey(m->windowsPath);
    m->refs = 1;
    l.builtins.emplace(base, m);
    return m;
}

// Copies the path out under the facts lock, so the result stays good if another thread calls
// SetHostExecutable.
std::u16string HostPath() {
    std::lock_guard<std::mutex> g(FactsLock());
    return TheFacts().hostPath;
}

void DebugMessage(const std::string& text) {
    if (std::getenv("TDN_DEBUG_OUTPUT")) std::fprintf(stderr, "%s\n", text.c_str());
}

// The address of a symbol that the module itself defines (not one of its dependencies).
void* OwnSymbol(const Module* m, const char* name) {
    // dlsym on a handle also searches the libraries it depends on. Without the owner check below,
    // a module lacking DllMain could run the DllMain of a dependency, and GetProcAddress would
    // report exports the module does not have.
    void* sym = dlsym(m->dl, name);
    if (!sym) return nullptr;
    Dl_info info;
    link_map* owner = nullptr;
    if (!dladdr1(sym, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP)) return nullptr;
    return owner == m->map ? sym : nullptr;
}

// Used for the detach, where the result of DllMain has no meaning. LoadFile calls the attach
// itself because it must act on a FALSE. The null last argument is what Windows passes for a
// dynamic load or free.
void CallDllMain(Module* m, DWORD reason) {
    if (auto entry = reinterpret_cast<DllMainProc>(OwnSymbol(m, "DllMain"))) {
        entry(reinterpret_cast<HINSTANCE>(m), reason, nullptr);
    }
}

// Takes the record off the list without freeing it; the caller still has to close the library and
// delete the record.
void Remove(Loader& l, Module* m) {
    for (auto it = l.modules.begin(); it != l.modules.end(); ++it) {
        if (*it == m) {
            l.modules.erase(it);
            break;
        }
    }
}

// Loads a file that exists at a Windows path; the loader lock is held.
Module* LoadFile(Loader& l, const std::u16string& windowsPath, const std::string& key, const std::string& posixPath) {
    // RTLD_NOW makes an unresolved symbol fail here and not at some later call; RTLD_LOCAL keeps
    // one module's symbols from satisfying another's. The library's own constructors run inside
    // this call, before its record exists.
    void* dl = dlopen(posixPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!dl) {
        const char* why = dlerror();
        DebugMessage("LoadLibrary " + Utf8(windowsPath) + ": " + (why ? why : "dlopen failed"));
        SetError(kErrorBadExeFormat);
        return nullptr;
    }
    Module* m = new Module;
    m->windowsPath = windowsPath;
    m->key = key;
    m->fileName = Lower(Utf8(FileComponent(windowsPath)));
    m->base = ModuleBaseName(m->fileName);
    m->dl = dl;
    m->refs = 1;
    // Needed before any OwnSymbol call, the DllMain lookup below included.
    if (dlinfo(dl, RTLD_DI_LINKMAP, &m->map) != 0) m->map = nullptr;
    // Listed before DllMain runs, so that calls made from the attach with the module's own handle,
    // such as GetModuleFileName or GetProcAddress, pass IsLive.
    l.modules.push_back(m);
    if (auto entry = reinterpret_cast<DllMainProc>(OwnSymbol(m, "DllMain"))) {
        if (!entry(reinterpret_cast<HINSTANCE>(m), DLL_PROCESS_ATTACH, nullptr)) {
            // A refused attach is followed by the detach, and the module goes away.
            entry(reinterpret_cast<HINSTANCE>(m), DLL_PROCESS_DETACH, nullptr);
            // Unlisted after the detach call, which may still use the handle, and before the
            // library is closed and the record freed.
            Remove(l, m);
            dlclose(dl);
            m->magic = 0;
            delete m;
            SetError(kErrorDllInitFailed);
            return nullptr;
        }
    }
    return m;
}

// A record for a full path: the loaded one gains a reference, else the file is loaded.
// `found` tells whether a file or record was there.
Module* LoadAt(Loader& l, const std::u16string& path, bool* found) {
    std::string key = PathKey(path);
    // Recorded before the outcome is known, so the list shows misses and repeated loads too.
    l.attempts.push_back(Utf8(path));
    if (Module* m = FindByKey(l, key)) {
        *found = true;
        // A further load of the same path just counts: DllMain is not called again, and each such
        // load needs its own FreeLibrary.
        ++m->refs;
        return m;
    }
    std::string posix = MapWindowsPath(Utf8(path));
    if (!RegularFileExists(posix)) {
        *found = false;
        return nullptr;
    }
    *found = true;
    return LoadFile(l, path, key, posix);
}

// The key must be spelled as FailModuleLoad spells it: lower-case file name with extension, as in
// "LoadLibrary/foo.dll".
bool LoadFails(const std::u16string& fileName) { return PointFails("win32", "LoadLibrary/" + Lower(Utf8(fileName))); }

// Resolves a name in a fixed order: forced failure, builtin module, full path, then the search
// directories. LoadAt does the work for real files. Null means failure with the last error set,
// either here or by LoadFile.
HMODULE Load(const std::u16string& requested, DWORD flags) {
    constexpr DWORD kSearchFlags = 0x1F00;
    if (requested.empty()) {
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // An extension is settled first, since the forced failures, the builtin test and the search
    // all compare the completed name. "foo" becomes "foo.dll", while "foo." becomes "foo" and gets
    // no extension.
    std::u16string name = WithExtension(Normalise(requested));
    std::u16string file = FileComponent(name);
    Loader& l = TheLoader();
    std::lock_guard<std::recursive_mutex> g(l.lock);
    // Comes before every lookup, so a forced failure also hits builtins and modules that are
    // already loaded.
    if (LoadFails(file)) {
        l.attempts.push_back(Utf8(name));
        SetError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    std::string base = ModuleBaseName(Utf8(file));
    bool inSystemDir = PathKey(DirComponent(name)) == PathKey(kSystemDir);
    // A builtin answers to its bare name or to its path in the system directory.
    // "C:\App\version.dll" is thus loaded as a real file. The last test rejects "version.", which
    // WithExtension turns into "version": same base name, but no ".dll".
    if (IsBuiltinName(l, base) && (name == file || inSystemDir) && Lower(Utf8(file)) == base + ".dll") {
        Module* m = Builtin(l, base);
        l.attempts.push_back(Utf8(m->windowsPath));
        return reinterpret_cast<HMODULE>(m);
    }
    bool found = false;
    if (IsFullPath(name)) {
        Module* m = LoadAt(l, name, &found);
        // Set just for a missing file. When the file was there but failed to load, LoadFile has
        // already left a more exact error that must not be overwritten.
        if (!found) SetError(ERROR_MOD_NOT_FOUND);
        return reinterpret_cast<HMODULE>(m);
    }
    std::vector<std::u16string> dirs;
    std::u16string appDir = DirComponent(Normalise(HostPath()));
    // Any search flag replaces the standard order. With LOAD_LIBRARY_SEARCH_SYSTEM32 alone, the
    // list is the system directory and nothing else; LOAD_LIBRARY_SEARCH_DEFAULT_DIRS brings in
    // application, user and system directories together.
    if (flags & kSearchFlags) {
        constexpr DWORD kDefaultDirs = LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
        if (flags & (LOAD_LIBRARY_SEARCH_APPLICATION_DIR | kDefaultDirs)) dirs.push_back(appDir);
        if (flags & (LOAD_LIBRARY_SEARCH_USER_DIRS | kDefaultDirs)) {
            dirs.insert(dirs.end(), l.userDirs.begin(), l.userDirs.end());
        }
        if (flags & (LOAD_LIBRARY_SEARCH_SYSTEM32 | kDefaultDirs)) dirs.push_back(kSystemDir);
    } else {
        dirs = {appDir, kSystemDir, kWindowsDir};
    }
    for (const std::u16string& dir : dirs) {
        if (dir.empty()) continue;
        Module* m = LoadAt(l, dir + u"\\" + name, &found);
        // The first directory that has the file ends the search, even if loading it failed. A
        // broken copy in the application directory therefore hides a good one in a later
        // directory.
        if (found) return reinterpret_cast<HMODULE>(m);
    }
    SetError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

// A loaded module by name (file name or full path), without a reference.
Module* FindLoaded(Loader& l, const std::u16string& requested) {
    std::u16string name = WithExtension(Normalise(requested));
    std::u16string file = FileComponent(name);
    std::string fileLower = Lower(Utf8(file));
    // A bare name matches by file name in whatever directory the module was loaded from, the
    // earliest loaded winning; a name with a path must match the whole key.
    bool bare = name == file;
    std::string key = bare ? std::string() : PathKey(name);
    // Real modules are looked at before builtins. If "C:\App\version.dll" is loaded,
    // GetModuleHandle("version") gives that module, although LoadLibrary("version") gives the
    // builtin.
    for (Module* m : l.modules) {
        if (bare ? m->fileName == fileLower : m->key == key) return m;
    }
    std::string base = ModuleBaseName(fileLower);
    if (IsBuiltinName(l, base) && fileLower == base + ".dll" &&
        (bare || PathKey(DirComponent(name)) == PathKey(kSystemDir))) {
        return Builtin(l, base);
    }
    std::u16string host = Normalise(HostPath());
    // With the default host, "APP.EXE" matches, but "app" does not, because it was completed to
    // "app.dll" above.
    if (bare ? Lower(Utf8(FileComponent(host))) == fileLower : PathKey(host) == key) return &l.host;
    return nullptr;
}

// Asks the dynamic linker which shared object holds the address, then maps that object to a
// record. Null for an address in no object, or in a library that was not loaded through this
// loader, such as the C library.
Module* FindByAddress(Loader& l, const void* address) {
    Dl_info info;
    link_map* owner = nullptr;
    if (!dladdr1(address, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) || !owner) return nullptr;
    for (Module* m : l.modules) {
        if (m->map == owner) return m;
    }
    // The platform library itself plays kernel32.
    Dl_info self;
    link_map* selfMap = nullptr;
    if (dladdr1(reinterpret_cast<void*>(&FindByAddress), &self, reinterpret_cast<void**>(&selfMap),
                RTLD_DL_LINKMAP) &&
        selfMap == owner) {
        return Builtin(l, "kernel32");
    }
    // The main program is the host executable.
    if (owner->l_prev == nullptr || !owner->l_name || !owner->l_name[0]) return &l.host;
    return nullptr;
}

// Follows GetModuleFileName: a fit returns the length without terminator, a cut returns the full
// buffer size. For a path of 10 units, size 11 copies everything and returns 10. Size 10 copies 9
// units and a terminator and also returns 10, so the last error is what tells the two apart.
template <typename Char>
DWORD CopyPath(const std::basic_string<Char>& path, Char* out, DWORD size) {
    if (!out || size == 0) {
        SetError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (path.size() < size) {
        std::memcpy(out, path.c_str(), (path.size() + 1) * sizeof(Char));
        // Clears an older error, since callers compare the last error to detect a cut path.
        SetError(ERROR_SUCCESS);
        return DWORD(path.size());
    }
    std::memcpy(out, path.data(), (size - 1) * sizeof(Char));
    out[size - 1] = 0;
    SetError(ERROR_INSUFFICIENT_BUFFER);
    return size;
}

// The host's path is read afresh because SetHostExecutable can change it; the stored windowsPath
// of the host record stays empty.
std::u16string ModulePath(Module* m) { return m->kind == ModuleKind::Host ? HostPath() : m->windowsPath; }

// The path of a module (null: the host executable); false, with ERROR_MOD_NOT_FOUND, when the
// handle is no loaded module.
bool PathOfModule(HMODULE hModule, std::u16string* path) {
    Loader& l = TheLoader();
    std::lock_guard<std::recursive_mutex> g(l.lock);
    Module* m = hModule ? reinterpret_cast<Module*>(hModule) : &l.host;
    if (!IsLive(l, m)) {
        SetError(ERROR_MOD_NOT_FOUND);
        return false;
    }
    *path = ModulePath(m);
    return true;
}

// Common body of the GetModuleHandle family. A null name means the host, and `address` is used
// just with the from-address flag. The handle is written on success and left null on every failure
// after the `ph` check.
BOOL HandleEx(DWORD flags, const std::u16string* name, const void* address, HMODULE* ph) {
    if (!ph) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *ph = nullptr;
    // One flag asks to keep the module for good and the other to leave its lifetime alone, so the
    // pair is refused.
    if ((flags & GET_MODULE_HANDLE_EX_FLAG_PIN) && (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Asked before the module is looked up, so a forced pin failure gives ERROR_ACCESS_DENIED even
    // for a name that is not loaded.
    if ((flags & GET_MODULE_HANDLE_EX_FLAG_PIN) && PinFails()) {
        SetError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    Loader& l = TheLoader();
    std::lock_guard<std::recursive_mutex> g(l.lock);
    Module* m;
    if (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
        m = FindByAddress(l, address);
    } else {
        m = name ? FindLoaded(l, *name) : &l.host;
    }
    if (!m) {
        SetError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    // Lifetime changes apply to real modules alone. Without flags the caller gains a reference and
    // owes a FreeLibrary; a pin sets the mark and adds no reference.
    if (m->kind == ModuleKind::Real) {
        if (flags & GET_MODULE_HANDLE_EX_FLAG_PIN) {
            m->pinned = true;
        } else if (!(flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)) {
            ++m->refs;
        }
    }
    *ph = reinterpret_cast<HMODULE>(m);
    return TRUE;
}

std::u16string FromNarrow(LPCSTR s) { return FromUtf8(s, std::strlen(s)); }

}  // namespace

std::string ModuleBaseName(const std::string& nameOrPath) {
    std::string s = Lower(nameOrPath);
    size_t slash = s.find_last_of("\\/");
    if (slash != std::string::npos) s = s.substr(slash + 1);
    // The length test keeps a file named just ".dll" from becoming an empty base name.
    if (s.size() > 4 && s.compare(s.size() - 4, 4, ".dll") == 0) s.resize(s.size() - 4);
    return s;
}

// Forgets the recorded attempts and the user directories. Loaded modules, builtin names and
// registered exports stay, so handles held across a reset remain good.
void ResetLoaderState() {
    Loader& l = TheLoader();
    std::lock_guard<std::recursive_mutex> g(l.lock);
    l.attempts.clear();
    l.userDirs.clear();
}

// Makes the module a builtin if it was not one. A null address removes the export but leaves the
// module name builtin, so loads of it still succeed.
void RegisterBuiltinExport(const char* moduleName, const char* exportName, void* address) {
    if (!moduleName || !exportName) return;
    Loader& l = TheLoader();
    std::lock_guard<std::recursive_mutex> g(l.lock);
    std::string base = ModuleBaseName(moduleName);
    l.builtinNames.insert(base);
    if (address) {
        l.exports[base][exportName] = address;
    } else {
        l.exports[base].erase(exportName);
    }
}

// Later loads of the name go to the file search. A handle given out earlier stays live, but its
// lookups find no exports.
void RemoveBuiltinModule(const char* moduleName) {
    if (!moduleName) return;
    Loader& l = TheLoader();
    std::lock_guard<std::recursive_mutex> g(l.lock);
    std::string base = ModuleBaseName(moduleName);
    l.builtinNames.erase(base);
    l.exports.erase(base);
}

// Fills the tables GetProcAddress reads for builtin modules. A function of this library that is
// not listed, LoadLibraryW for instance, is not found by name until RegisterBuiltinExport adds it.
void RegisterPlatformExports() {
    struct Entry {
        const char* module;
        const char* name;
        void* address;
    };
    const Entry entries[] = {
        {"kernel32.dll", "AddDllDirectory", reinterpret_cast<void*>(&AddDllDirectory)},
        {"kernel32.dll", "GetLogicalProcessorInformation", reinterpret_cast<void*>(&GetLogicalProcessorInformation)},
        {"kernel32.dll", "GetCurrentPackageId", reinterpret_cast<void*>(&GetCurrentPackageId)},
        {"kernel32.dll", "IsWow64Process", reinterpret_cast<void*>(&IsWow64Process)},
        {"kernel32.dll", "BuildCommDCBA", reinterpret_cast<void*>(&BuildCommDCBA)},
        {"user32.dll", "EnumDisplayDevicesW", reinterpret_cast<void*>(&EnumDisplayDevicesW)},
        {"version.dll", "GetFileVersionInfoSizeW", reinterpret_cast<void*>(&GetFileVersionInfoSizeW)},
        {"version.dll", "GetFileVersionInfoW", reinterpret_cast<void*>(&GetFileVersionInfoW)},
        {"version.dll", "VerQueryValueW", reinterpret_cast<void*>(&VerQueryValueW)},
        {"advapi32.dll", "RegOpenKeyExW", reinterpret_cast<void*>(&RegOpenKeyExW)},
        {"advapi32.dll", "RegOpenKeyExA", reinterpret_cast<void*>(&RegOpenKeyExA)},
        {"advapi32.dll", "RegQueryValueExW", reinterpret_cast<void*>(&RegQueryValueExW)},
        {"advapi32.dll", "RegQueryValueExA", reinterpret_cast<void*>(&RegQueryValueExA)},
        {"advapi32.dll", "RegEnumValueW", reinterpret_cast<void*>(&RegEnumValueW)},
        {"advapi32.dll", "RegCloseKey", reinterpret_cast<void*>(&RegCloseKey)},
    };
    for (const Entry& e : entries) RegisterBuiltinExport(e.module, e.name, e.address);
}

// A snapshot of the real modules in load order, with their counts; builtins and the host are left
// out.
std::vector<ModuleInfo> LoadedModules() {
    Loader& l = TheLoader();
    std::lock_guard<std::recursive_mutex> g(l.lock);
    std::vector<ModuleInfo> out;
    for (const Module* m : l.modules) out.push_back({Utf8(m->windowsPath), m->refs});
    return out;
}

// Zero when no such real module is loaded. No extension is added here: "foo" does not find
// "foo.dll".
unsigned ModuleRefCount(const std::string& fileNameOrPath) {
    Loader& l = TheLoader();
    std::lock_guard<std::recursive_mutex> g(l.lock);
    std::u16string name = Normalise(Utf16(fileNameOrPath));
    bool bare = FileComponent(name) == name;
    std::string wanted = bare ? Lower(fileNameOrPath) : PathKey(name);
    for (const Module* m : l.modules) {
        if ((bare ? m->fileName : m->key) == wanted) return m->refs;
    }
    return 0;
}

std::vector<std::string> LoadAttempts() {
    Loader& l = TheLoader();
    std::lock_guard<std::recursive_mutex> g(l.lock);
    return l.attempts;
}

void ClearLoadAttempts() {
    Loader& l = TheLoader();
    std::lock_guard<std::recursive_mutex> g(l.lock);
    l.attempts.clear();
}

}  // namespace tdnwin32

using namespace tdnwin32;

HMODULE WINAPI LoadLibraryExW(LPCWSTR fileName, HANDLE, DWORD flags) {
    if (!fileName) {
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return Load(fileName, flags);
}

HMODULE WINAPI LoadLibraryW(LPCWSTR fileName) { return LoadLibraryExW(fileName, nullptr, 0); }

HMODULE WINAPI LoadLibraryExA(LPCSTR fileName, HANDLE, DWORD flags) {
    if (!fileName) {
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return Load(FromNarrow(fileName), flags);
}

HMODULE WINAPI LoadLibraryA(LPCSTR fileName) { return LoadLibraryExA(fileName, nullptr, 0); }

// Drops one reference and unloads on the last one. Builtins, the host and pinned modules report
// success with nothing done.
BOOL WINAPI FreeLibrary(HMODULE hModule) {
    Loader& l = TheLoader();
    std::lock_guard<std::recursive_mutex> g(l.lock);
    Module* m = reinterpret_cast<Module*>(hModule);
    if (!IsLive(l, m)) {
        SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (m->kind != ModuleKind::Real || m->pinned) return TRUE;
    if (--m->refs > 0) return TRUE;
    // The detach runs while the module is still listed and mapped, so its code can use its own
    // handle. Unlisting, closing and deleting must follow in that order, as the handle is dead
    // once the record is freed.
    CallDllMain(m, DLL_PROCESS_DETACH);
    Remove(l, m);
    dlclose(m->dl);
    m->magic = 0;
    delete m;
    return TRUE;
}

// Checks the handle, then the forced and hidden failures, then looks in the place that fits the
// kind of module. A null handle means the host. The last error is set on failure and left alone on
// success.
FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR procName) {
    Loader& l = TheLoader();
    std::lock_guard<std::recursive_mutex> g(l.lock);
    Module* m = hModule ? reinterpret_cast<Module*>(hModule) : &l.host;
    if (!IsLive(l, m)) {
        SetError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Lookups by ordinal (a value below 64K in place of a name) are not served.
    if (reinterpret_cast<uintptr_t>(procName) < 0x10000 || ExportLookupFails(procName)) {
        SetError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    // The host's base name keeps its extension, so an export of the default host is hidden under
    // "app.exe".
    std::string base = m->kind == ModuleKind::Host ? ModuleBaseName(Utf8(HostPath())) : m->base;
    if (ExportHidden(base, procName)) {
        SetError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    void* address = nullptr;
    if (m->kind == ModuleKind::Real) {
        address = OwnSymbol(m, procName);
    } else if (m->kind == ModuleKind::Builtin) {
        auto mod = l.exports.find(m->base);
        if (mod != l.exports.end()) {
            auto it = mod->second.find(procName);
            if (it != mod->second.end()) address = it->second;
        }
    } else {
        std::lock_guard<std::mutex> f(FactsLock());
        auto it = TheFacts().hostExports.find(procName);
        if (it != TheFacts().hostExports.end()) address = it->second;
    }
    if (!address) SetError(ERROR_PROC_NOT_FOUND);
    return reinterpret_cast<FARPROC>(address);
}

HMODULE WINAPI GetModuleHandleW(LPCWSTR moduleName) {
    HMODULE h = nullptr;
    // A null name must reach HandleEx as null, because an empty string is looked up as a name and
    // does not mean the host.
    std::u16string name = moduleName ? std::u16string(moduleName) : std::u16string();
    HandleEx(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, moduleName ? &name : nullptr, nullptr, &h);
    return h;
}

HMODULE WINAPI GetModuleHandleA(LPCSTR moduleName) {
    HMODULE h = nullptr;
    std::u16string name = moduleName ? FromNarrow(moduleName) : std::u16string();
    HandleEx(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, moduleName ? &name : nullptr, nullptr, &h);
    return h;
}

BOOL WINAPI GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE* phModule) {
    // With this flag the name argument is an address inside a module and must not be read as a
    // string.
    if (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) return HandleEx(flags, nullptr, moduleName, phModule);
    std::u16string name = moduleName ? std::u16string(moduleName) : std::u16string();
    return HandleEx(flags, moduleName ? &name : nullptr, nullptr, phModule);
}

BOOL WINAPI GetModuleHandleExA(DWORD flags, LPCSTR moduleName, HMODULE* phModule) {
    if (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) return HandleEx(flags, nullptr, moduleName, phModule);
    std::u16string name = moduleName ? FromNarrow(moduleName) : std::u16string();
    return HandleEx(flags, moduleName ? &name : nullptr, nullptr, phModule);
}

DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR fileName, DWORD size) {
    std::u16string path;
    if (!PathOfModule(hModule, &path)) return 0;
    return CopyPath(path, fileName, size);
}

DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR fileName, DWORD size) {
    std::u16string path;
    if (!PathOfModule(hModule, &path)) return 0;
    return CopyPath(Utf8(path), fileName, size);
}

// A short buffer gives the size needed with terminator, a good one the length without. The system
// directory has 19 characters: size 19 writes nothing and returns 20, size 20 copies it and
// returns 19.
template <typename Char>
static UINT SystemDirectoryCopy(const std::basic_string<Char>& dir, Char* buffer, UINT size) {
    if (!buffer || size <= dir.size()) return UINT(dir.size() + 1);
    std::memcpy(buffer, dir.c_str(), (dir.size() + 1) * sizeof(Char));
    return UINT(dir.size());
}

UINT WINAPI GetSystemDirectoryW(LPWSTR buffer, UINT size) {
    return SystemDirectoryCopy(std::u16string(kSystemDir), buffer, size);
}

UINT WINAPI GetSystemDirectoryA(LPSTR buffer, UINT size) {
    return SystemDirectoryCopy(Utf8(kSystemDir), buffer, size);
}

// Takes full paths alone and stores them normalised. Load searches them when the user or default
// directories flag is given. A directory added twice is listed twice, and the directory itself is
// not checked for existence.
PVOID WINAPI AddDllDirectory(PCWSTR newDirectory) {
    std::u16string dir = newDirectory ? Normalise(newDirectory) : std::u16string();
    if (!IsFullPath(dir)) {
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    while (dir.size() > 3 && dir.back() == u'\\') dir.pop_back();
    Loader& l = TheLoader();
    std::lock_guard<std::recursive_mutex> g(l.lock);
    l.userDirs.push_back(dir);
    // The cookie is the directory's position counted from 1, so it is not null on success.
    return reinterpret_cast<PVOID>(uintptr_t(l.userDirs.size()));
}
