// The replies of the profile database's query and read escapes, as the application profile's
// detection reads them: status words, byte counts, record handles and the bytes written into
// the record buffer.
#include "fuzz_machine.h"

#include "simkmd/simkmd.h"

#include <cstring>

namespace {

// A record of each kind of entry the detection reads.
std::vector<uint8_t> SeedRecord() {
    struct Entry {
        const char* name;
        std::u16string value;
    };
    const Entry entries[] = {{"TDM", u"4"},         {"TDM_EXE", u"Games:Seed.exe"}, {"AntiStuttering", u"x::1"},
                             {"Tars_Level", u"a::3"}, {"Tars_MaxFRate", u"144"}};
    std::vector<uint8_t> bytes(8, 0);
    bytes[4] = uint8_t(sizeof entries / sizeof entries[0]);
    for (const Entry& e : entries) {
        size_t start = bytes.size();
        UINT valueBytes = UINT(e.value.size() * 2);
        bytes.resize(start + ((valueBytes + 27) & ~7u), 0);
        std::memcpy(bytes.data() + start, e.name, std::strlen(e.name));
        std::memcpy(bytes.data() + start + 16, &valueBytes, 4);
        std::memcpy(bytes.data() + start + 20, e.value.data(), valueBytes);
    }
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tdnfuzz::Run("escape_profile", [&] {
        simkmd::ProfileRecord record;
        record.name = u"app.exe";
        record.bytes = SeedRecord();
        simkmd::AddProfileRecord(record);
        tdnfuzz::Input input(data, size);
        tdnfuzz::ScriptEscapes(&input, {simkmd::kEscapeProfileQuery, simkmd::kEscapeProfileRead});
        tdn::MgpuSettingsFacts facts = tdnfuzz::PairFacts(true);
        tdnfuzz::RunSettings(nullptr, &facts);
        tdnfuzz::ReleaseFacts(&facts);
    });
    return 0;
}
