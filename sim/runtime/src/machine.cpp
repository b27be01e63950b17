// The simulated machine: root directory, installed files, registry defaults.
#include "simrt/machine.h"

#include "simgpu/simgpu.h"
#include "win32/failpoints.h"
#include "win32/machine.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace simrt {
namespace {

// Pairs the name that BuildFile matches with a path fixed at compile time by a SIMRT_FILE_ macro.
struct BuiltFile {
    const char* name;
    const char* path;
};

const BuiltFile kBuiltFiles[] = {
    {"zuvtdn64.dll", SIMRT_FILE_ZUVTDN64},
    {"zuvuxp64.dll", SIMRT_FILE_ZUVUXP64},
    {"zuvdxx64.dll", SIMRT_FILE_ZUVDXX64},
    {"qelxx64.dll", SIMRT_FILE_QELXX64},
    {"zuvu9p64.dll", SIMRT_FILE_ZUVU9P64},
    {"zuvumd64.dll", SIMRT_FILE_ZUVUMD64},
    {"qelxn64.dll", SIMRT_FILE_QELXN64},
};

// An unset or empty TMPDIR falls back to /tmp; with TMPDIR=/var/tmp the pattern is
// /var/tmp/simrt-XXXXXX. mkdtemp overwrites the X's in place, hence the writable, null-terminated
// copy. Empty on failure.
std::string NewRootDirectory() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/simrt-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) return std::string();
    return std::string(buffer.data());
}

}  // namespace

Machine::Machine() : Machine(MachineOptions()) {}

Machine::Machine(const MachineOptions& options) {
    tdnwin32::ResetMachine();
    simgpu::Reset();
    tdnwin32::ClearFailPoints("rt");
    root_ = options.rootDirectory;
    if (root_.empty()) {
        root_ = NewRootDirectory();
        // Set only for a directory made here, so the destructor never deletes one the caller
        // supplied.
        removeRoot_ = !root_.empty();
    }
    // Without a root, nothing is installed or registered and ready_ is not assigned.
    if (root_.empty()) return;
    tdnwin32::SetRootDirectory(root_);
    bool ok = true;
    if (options.installFiles) {
        // Install stands left of && so that every file is tried even after one fails, while a
        // single failure keeps ok false.
        for (const BuiltFile& f : kBuiltFiles) ok = Install(SystemPath(f.name), f.name) && ok;
    }
    if (options.registryDefaults) {
        std::u16string key = DriverKey();
        tdnwin32::SetRegistryString(HKEY_LOCAL_MACHINE, key, u"DriverDesc", u"Simulated display adapter");
        tdnwin32::SetRegistryMultiString(HKEY_LOCAL_MACHINE, key, u"UserModeDriverName", {u"zuvtdn64.dll"});
        tdnwin32::SetRegistryMultiString(HKEY_LOCAL_MACHINE, key, u"D3DVendorName",
                                         {u"C:\\Windows\\System32\\zuvu9p64.dll", u"zuvumd64.dll", u"zuvuxp64.dll",
                                          u"zuvuxp64.dll"});
    }
    // With installFiles off, ok is still true here, so having a root is enough.
    ready_ = ok;
}

Machine::~Machine() {
    if (removeRoot_) {
        // The error_code overload reports a failed removal through ec instead of throwing out of
        // the destructor.
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
}

std::u16string Machine::DriverKey() {
    return u"SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}\\0000";
}

std::string Machine::SystemPath(const std::string& file) { return tdnwin32::SystemDirectory() + "\\" + file; }

// The match is exact and case-sensitive; an unlisted name gives an empty string, which Install
// turns into false without calling InstallFile.
std::string Machine::BuildFile(const std::string& file) {
    for (const BuiltFile& f : kBuiltFiles) {
        if (file == f.name) return f.path;
    }
    return std::string();
}

bool Machine::Install(const std::string& windowsPath, const std::string& builtFile) {
    std::string source = BuildFile(builtFile);
    return !source.empty() && tdnwin32::InstallFile(windowsPath, source);
}

}  // namespace simrt
