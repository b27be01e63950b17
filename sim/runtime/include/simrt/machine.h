// The simulated machine for a run of the module: a fresh root directory with the built module
// and driver files installed in the system directory, and the display driver's registry key.
#pragma once

#include <string>

namespace simrt {

struct MachineOptions {
    std::string rootDirectory;       // empty: a new directory under $TMPDIR, removed afterwards
    bool installFiles = true;        // the module and the driver files in C:\Windows\System32
    bool registryDefaults = true;    // the values below under the driver key
};

// Constructing a machine resets the stand-in Windows machine (tdnwin32::ResetMachine), the
// simulated GPU (simgpu::Reset) and the runtime's callback failures, then prepares the root
// directory, files and registry.
// Registry defaults under HKLM\<DriverKey()>:
//   DriverDesc         REG_SZ        "Simulated display adapter"
//   UserModeDriverName REG_MULTI_SZ  "zuvtdn64.dll"
//   D3DVendorName      REG_MULTI_SZ  "C:\Windows\System32\zuvu9p64.dll", "zuvumd64.dll",
//                                    "zuvuxp64.dll", "zuvuxp64.dll"
class Machine {
  public:
    Machine();
    explicit Machine(const MachineOptions& options);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    const std::string& RootDirectory() const { return root_; }
    // True when every file was installed.
    bool Ready() const { return ready_; }

    // The display driver's key below HKLM.
    static std::u16string DriverKey();
    // The Windows path of a file in the system directory ("C:\Windows\System32\<file>").
    static std::string SystemPath(const std::string& file);
    // The POSIX path of a built file: "zuvtdn64.dll", "zuvuxp64.dll", "zuvdxx64.dll",
    // "qelxx64.dll", "zuvu9p64.dll", "zuvumd64.dll", "qelxn64.dll"; empty for another name.
    static std::string BuildFile(const std::string& file);
    // Places a built file at a Windows path (a driver file under another GPU's path).
    static bool Install(const std::string& windowsPath, const std::string& builtFile);

  private:
    std::string root_;
    bool removeRoot_ = false;
    bool ready_ = false;
};

}  // namespace simrt
