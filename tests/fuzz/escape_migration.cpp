// The reply of the GPU-state escape, as the adapter's mode decision reads it to learn whether
// an application on the high-performance GPU has been moved.
#include "fuzz_machine.h"

#include "adapter/mgpu_adapter.h"
#include "simkmd/simkmd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tdnfuzz::Run("escape_migration", [&] {
        // A switchable pair that can move applications, with the application on GPU 1.
        simkmd::Topology t = tdnfuzz::GroupTopology(3, 2);
        t.flags |= 1u << 10;
        simkmd::SetTopology(t);
        tdnfuzz::SetWordOverride(tdn::MgpuSettings::ObGpuPreference, "2");
        tdnfuzz::Input input(data, size);
        tdnfuzz::ScriptEscapes(&input, {simkmd::kEscapeGpuState});
        tdnfuzz::RunProbesAndAdapter();
    });
    return 0;
}
