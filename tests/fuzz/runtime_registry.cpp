// The runtime's answers to the registry query (status, output size, the bytes in the room), as
// the GPU probe's vendor-name and override reads and the settings store's runtime back end
// take them.
#include "fuzz_machine.h"

#include "simkmd/simkmd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tdnfuzz::Run("runtime_registry", [&] {
        // A pair whose kernel interface sends the probe and the settings through the runtime.
        simkmd::SetTopology(tdnfuzz::RuntimeRoadPair());
        tdnfuzz::Input input(data, size);
        tdnfuzz::ScriptRegistryAnswers(&input);
        tdnfuzz::RunProbesAndAdapter();
    });
    return 0;
}
