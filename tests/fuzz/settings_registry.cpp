// Registry values under the driver key and its "TDN" subkey, read through the registry back end
// of the settings store into the settings words.
#include "fuzz_machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tdnfuzz::Run("settings_registry", [&] {
        tdnfuzz::Input input(data, size);
        tdnfuzz::WriteRegistryValues(&input, 64);
        tdn::SettingsStore* store = tdn::CreateRegistrySettings(tdnfuzz::kDriverKeyKernelPath);
        tdn::MgpuSettingsFacts facts = tdnfuzz::PairFacts(false);
        tdnfuzz::RunSettings(store, &facts);
        tdn::DestroySettings(store);
    });
    return 0;
}
