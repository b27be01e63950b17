// Registry values under the driver key and its "TDN" subkey, read through the runtime back end
// of the settings store (the runtime's registry query answering from the registry) into the
// settings words.
#include "fuzz_machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tdnfuzz::Run("settings_runtime", [&] {
        tdnfuzz::Input input(data, size);
        tdnfuzz::WriteRegistryValues(&input, 64);
        tdn::SettingsQueryContext context = {&tdnfuzz::RuntimeQueryRegistry, tdnfuzz::RuntimeAdapter()};
        tdn::SettingsStore* store = tdn::CreateCallbackSettings(&context);
        tdn::MgpuSettingsFacts facts = tdnfuzz::PairFacts(false);
        tdnfuzz::RunSettings(store, &facts);
        tdn::DestroySettings(store);
    });
    return 0;
}
