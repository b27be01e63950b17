// A record of the kernel driver's profile database, as the application profile's detection
// walks it (pseudo executables, per-application switches, the limiter's values).
#include "fuzz_machine.h"

#include "simkmd/simkmd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tdnfuzz::Run("profile_record", [&] {
        simkmd::ProfileRecord record;
        record.name = u"app.exe";
        record.bytes.assign(data, data + size);
        simkmd::AddProfileRecord(record);
        tdn::MgpuSettingsFacts facts = tdnfuzz::PairFacts(true);
        tdnfuzz::RunSettings(nullptr, &facts);
        tdnfuzz::ReleaseFacts(&facts);
    });
    return 0;
}
