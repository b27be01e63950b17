// Registry values under the driver key and its subkeys, read by the GPU probe and by the adapter's
// settings through the runtime (its registry query answering from the registry), the runtime back
// end of the settings store.
#include "fuzz_machine.h"

#include "simkmd/simkmd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tdnfuzz::Run("settings_runtime", [&] {
        tdnfuzz::Input input(data, size);
        tdnfuzz::WriteRegistryValues(&input, 64);
        // On this pair the GPU probe and the adapter's initialisation read through the runtime too.
        simkmd::SetTopology(tdnfuzz::RuntimeRoadPair());
        tdnfuzz::RunProbesAndAdapter();
    });
    return 0;
}
