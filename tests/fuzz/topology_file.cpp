// A topology file of tdnsim, read by the simulated kernel driver and answered to the GPU probes
// and the adapter's initialisation.
#include "fuzz_machine.h"

#include "simkmd/simkmd.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tdnfuzz::Run("topology_file", [&] {
        simkmd::Topology topology;
        std::string error;
        if (!simkmd::ParseTopologyText(std::string(reinterpret_cast<const char*>(data), size), &topology, &error)) {
            if (error.empty()) tdnfuzz::Fault("topology_file", "a refused file without a message");
            return;
        }
        simkmd::SetTopology(topology);
        tdnfuzz::RunProbesAndAdapter();
    });
    return 0;
}
