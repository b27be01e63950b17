// Registry values under the driver key and its subkeys, read by the GPU probe directly and by the
// adapter's settings through the registry back end of the settings store.
#include "fuzz_machine.h"

#include "simkmd/simkmd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tdnfuzz::Run("settings_registry", [&] {
        tdnfuzz::Input input(data, size);
        tdnfuzz::WriteRegistryValues(&input, 64);
        // The GPU probe reads the driver key directly on this pair (vendor names, overrides), and
        // the adapter's initialisation makes its settings over the same back end.
        simkmd::SetTopology(simkmd::LinkedTopology(2));
        tdnfuzz::RunProbesAndAdapter();
    });
    return 0;
}
