// The runtime's answers to the registry query (status, output size, the bytes in the room), as
// the GPU probe's vendor-name and override reads and the settings store's runtime back end
// take them.
#include "fuzz_machine.h"

#include "simkmd/simkmd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tdnfuzz::Run("runtime_registry", [&] {
        // A pair whose kernel interface sends the probe and the settings through the runtime.
        simkmd::Topology t = tdnfuzz::GroupTopology(2, 2);
        t.flags |= 1u << 9;
        t.kmdInterfaceVersion = 0x2600;
        simkmd::SetTopology(t);
        tdnfuzz::Input input(data, size);
        tdnfuzz::ScriptRegistryAnswers(&input);
        tdnfuzz::RunProbesAndAdapter();
        tdn::SettingsQueryContext context = {&tdnfuzz::RuntimeQueryRegistry, tdnfuzz::RuntimeAdapter()};
        tdn::SettingsStore* store = tdn::CreateCallbackSettings(&context);
        tdn::MgpuSettingsFacts facts = tdnfuzz::PairFacts(false);
        tdnfuzz::RunSettings(store, &facts);
        tdn::DestroySettings(store);
    });
    return 0;
}
