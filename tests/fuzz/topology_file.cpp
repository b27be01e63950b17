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
        // A file may count only the GPUs it can describe: the driver builds a record for every
        // GPU counted, so a larger count would only measure the machine's memory.
        if (topology.reportedCount && *topology.reportedCount > simkmd::kMaxTopologyGpus) return;
        simkmd::SetTopology(topology);
        tdnfuzz::RunProbesAndAdapter();
    });
    return 0;
}
