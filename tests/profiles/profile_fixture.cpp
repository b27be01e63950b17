#include "profile_fixture.h"

#include "../common/pair_facts.h"

#include "simkmd/simkmd.h"

#include <cstring>

namespace profile_test {

std::vector<uint8_t> DriverRecord(const std::vector<RecordEntry>& entries, std::optional<UINT> count) {
    std::vector<uint8_t> bytes(8, 0);
    UINT n = count ? *count : UINT(entries.size());
    std::memcpy(bytes.data() + 4, &n, 4);
    for (const RecordEntry& e : entries) {
        size_t start = bytes.size();
        UINT trueBytes = UINT(e.Value.size() * sizeof(char16_t));
        UINT valueBytes = e.ValueBytes ? *e.ValueBytes : trueBytes;
        size_t next = start + ((size_t(trueBytes) + 27) & ~size_t(7));
        bytes.resize(next, 0);
        std::memcpy(bytes.data() + start, e.Name.data(), e.Name.size() < 16 ? e.Name.size() : 16);
        std::memcpy(bytes.data() + start + 16, &valueBytes, 4);
        std::memcpy(bytes.data() + start + 20, e.Value.data(), trueBytes);
    }
    return bytes;
}

void AddRecord(const std::u16string& name, const std::vector<uint8_t>& bytes, UINT subCode) {
    simkmd::ProfileRecord record;
    record.subCode = subCode;
    record.name = name;
    record.bytes = bytes;
    simkmd::AddProfileRecord(record);
}

tdn::MgpuSettingsFacts PairFacts() { return tdntest::PairSettingsFacts(); }

std::u16string Text(const WCHAR* s) { return s ? std::u16string(s) : std::u16string(u"(null)"); }

void ProfileTest::SetUp() {
    tdnwin32::ResetMachine();
    simkmd::Install();
    simkmd::Reset();
    heapBlocks_ = tdnwin32::HeapBlocksLive(tdn::PrivateHeap);
    words_.assign(tdn::MgpuSettings::WordCount, 0);
    tdn::MgpuSettings::SetDefaults(words_.data());
    facts_ = PairFacts();
}

void ProfileTest::TearDown() {
    if (kmt_) kmt_->Release();
    kmt_ = nullptr;
    // Every profile frees what it allocated.
    EXPECT_EQ(tdnwin32::HeapBlocksLive(tdn::PrivateHeap), heapBlocks_);
    tdnwin32::ResetMachine();
}

void ProfileTest::OpenKernel() {
    if (!kmt_) kmt_ = tdn::CreateKmtAdapter(0);
    ASSERT_NE(kmt_, nullptr);
    facts_.Kmt = kmt_;
}

ProfilePtr ProfileTest::Detect(const std::u16string& host) {
    if (!host.empty()) tdnwin32::SetHostExecutable(host);
    ProfilePtr profile(new tdn::AppProfile(words_.data(), nullptr, &facts_));
    EXPECT_NE(profile, nullptr);
    if (profile) {
        EXPECT_EQ(profile->Detect(), 0);
    }
    return profile;
}

ProfilePtr ProfileTest::Bare(const tdn::MgpuSettingsFacts* facts) {
    return ProfilePtr(new tdn::AppProfile(words_.data(), nullptr, facts));
}

}  // namespace profile_test
