// A registry file of tdnsim, loaded into the machine's registry, then read by the settings as an
// adapter open reads them.
#include "fuzz_machine.h"

#include "win32/machine.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// The file the input is written to for the length of one run, one name per process.
const std::string& FilePath() {
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        return std::string(dir ? dir : "/tmp") + "/tdn-fuzz-registry-" + std::to_string(getpid()) + ".reg";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tdnfuzz::Run("registry_file", [&] {
        FILE* file = std::fopen(FilePath().c_str(), "wb");
        if (!file) tdnfuzz::Fault("registry_file", "cannot write " + FilePath());
        if (size) std::fwrite(data, 1, size, file);
        std::fclose(file);
        std::string error;
        const bool loaded = tdnwin32::LoadRegistryFile(FilePath(), &error);
        std::remove(FilePath().c_str());
        if (!loaded) {
            if (error.empty()) tdnfuzz::Fault("registry_file", "a refused file without a message");
            return;
        }
        tdnfuzz::RunStoreSettings(false);
    });
    return 0;
}
