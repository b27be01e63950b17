#include "settings_fixture.h"

#include "../common/status_word_runtime.h"

#include "base/heap.h"

#include <string>

using namespace settings_test;

namespace {

// Both back ends over the same registry give the same answers.
class StoreBackendTest : public MachineTest, public testing::WithParamInterface<Backend> {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        store_ = MakeStore(GetParam(), &runtime_);
        ASSERT_NE(store_, nullptr);
    }
    void TearDown() override {
        tdn::DestroySettings(store_);
        MachineTest::TearDown();
    }
    void Remake() {
        tdn::DestroySettings(store_);
        store_ = MakeStore(GetParam(), &runtime_);
        ASSERT_NE(store_, nullptr);
    }
    // The text found, or "<absent>".
    std::string Read(const char* name, UINT mgpuOnly) {
        char text[tdn::kSettingTextSize] = {};
        return tdn::ReadSettingString(store_, name, text, mgpuOnly) ? std::string(text) : std::string("<absent>");
    }

    FakeRuntime runtime_;
    tdn::SettingsStore* store_ = nullptr;
};

TEST_P(StoreBackendTest, LookupsFollowTheLocationsAndTheDataRules) {
    // The runtime reads the multi-GPU location as REG_SZ and the main location as REG_BINARY,
    // so each value sits where both back ends can read it.
    SetTdnText("Alpha", "0x20");
    SetBinaryText(kDriverKey, "Beta", "1");
    SetBinaryText(kDriverKey, "Gamma", "20");
    SetBinaryText(kDriverKey, "Unterminated", "7", false);
    SetTdnText("Both", "tdn");
    SetBinaryText(kDriverKey, "Both", "main");
    SetBinaryText(kDriverKey, "MainOnly", "5");
    tdnwin32::SetRegistryDword(HKEY_LOCAL_MACHINE, kTdnKey, u"Dword", 5);
    tdnwin32::SetRegistryDword(HKEY_LOCAL_MACHINE, kDriverKey, u"MainDword", 5);
    SetBinaryBytes(kDriverKey, "Big", std::vector<BYTE>(511, 'a'));
    std::vector<BYTE> edge;
    for (int i = 0; i < 255; ++i) edge.insert(edge.end(), {'b', 0});
    SetBinaryBytes(kDriverKey, "Edge", edge);
    SetTdnText("Long", std::string(300, 'c'));
    SetTdnText("Fits", std::string(255, 'd'));
    Remake();

    struct Case {
        const char* Name;
        UINT MgpuOnly;
        std::string Expected;
    };
    const Case cases[] = {
        {"Alpha", 1, "0x20"},
        {"alpha", 0, "0x20"},
        {"ALPHA", 1, "0x20"},
        {"Beta", 0, "1"},
        {"Gamma", 0, "20"},
        {"Unterminated", 0, "7"},
        {"Both", 0, "tdn"},
        {"Both", 1, "tdn"},
        {"MainOnly", 0, "5"},
        {"MainOnly", 1, "<absent>"},
        {"Dword", 0, "<absent>"},
        {"MainDword", 0, "<absent>"},
        {"Big", 0, "<absent>"},
        {"Edge", 0, std::string(255, 'b')},
        {"Long", 0, "<absent>"},
        {"Fits", 0, std::string(255, 'd')},
        {"Nothing", 0, "<absent>"},
    };
    for (const Case& c : cases) EXPECT_EQ(Read(c.Name, c.MgpuOnly), c.Expected) << c.Name << " mgpuOnly " << c.MgpuOnly;
}

TEST_P(StoreBackendTest, NamesWithReservedSuffixesAreNeverLoaded) {
    struct Case {
        const char* Name;
        bool Loaded;
    };
    const Case cases[] = {
        {"Value_DEF", false}, {"value_def", false}, {"Thing_Set", false}, {"T_TBL", false},
        {"AB_NA", false},     {"A_na", false},      {"_NA", true},        {"_DEF", true},
        {"_SET", true},       {"_TBL", true},       {"NA", true},         {"X_DEFX", true},
    };
    for (const Case& c : cases) SetTdnText(c.Name, "1");
    Remake();
    for (const Case& c : cases) EXPECT_EQ(Read(c.Name, 1), c.Loaded ? "1" : "<absent>") << c.Name;
}

TEST_P(StoreBackendTest, FlagAndNumberReadsStoreOnlyWhatWasFound) {
    SetTdnText("Number", "0x10");
    SetTdnText("Flag", "-3");
    Remake();
    UINT value = 77;
    EXPECT_EQ(tdn::ReadSettingNumber(store_, "Number", &value, 1), 1u);
    EXPECT_EQ(value, 16u);
    EXPECT_EQ(tdn::ReadSettingFlag(store_, "Flag", &value, 1), 1u);
    EXPECT_EQ(value, 1u);
    value = 77;
    EXPECT_EQ(tdn::ReadSettingNumber(store_, "Missing", &value, 0), 0u);
    EXPECT_EQ(tdn::ReadSettingFlag(store_, "Missing", &value, 0), 0u);
    EXPECT_EQ(value, 77u);
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreBackendTest, testing::Values(Backend::Registry, Backend::Runtime),
                         [](const testing::TestParamInfo<Backend>& info) { return BackendName(info.param); });

using RegistryStoreTest = MachineTest;

TEST_F(RegistryStoreTest, PathsWithoutSystemGiveNoStore) {
    EXPECT_EQ(tdn::CreateRegistrySettings(nullptr), nullptr);
    EXPECT_EQ(tdn::CreateRegistrySettings("\\Registry\\Machine\\Software\\Thing"), nullptr);
    EXPECT_EQ(tdn::CreateRegistrySettings("\\Registry\\Machine\\system\\lower"), nullptr);
}

TEST_F(RegistryStoreTest, AKeyThatDoesNotOpenGivesAnEmptyStore) {
    tdn::SettingsStore* store = tdn::CreateRegistrySettings("\\Registry\\Machine\\SYSTEM\\NoSuchKey");
    ASSERT_NE(store, nullptr);
    char text[tdn::kSettingTextSize] = {};
    EXPECT_EQ(tdn::ReadSettingString(store, "FennoryxAI", text, 0), 0u);
    tdn::DestroySettings(store);
}

TEST_F(RegistryStoreTest, TheStoreIsASnapshotOfBothKeys) {
    SetMainText("MainValue", "m");
    tdn::SettingsStore* store = tdn::CreateRegistrySettings(kDriverKeyKernelPath);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->Keys->Keys[1], nullptr);  // no TDN subkey
    SetTdnText("Later", "1");
    char text[tdn::kSettingTextSize] = {};
    EXPECT_EQ(tdn::ReadSettingString(store, "MainValue", text, 0), 1u);
    EXPECT_STREQ(text, "m");
    EXPECT_EQ(tdn::ReadSettingString(store, "Later", text, 0), 0u);
    tdn::DestroySettings(store);
}

TEST_F(RegistryStoreTest, OutOfMemoryWhileLoadingReleasesEverything) {
    for (int i = 0; i < 4; ++i) SetTdnText("Tdn" + std::to_string(i), "1");
    for (int i = 0; i < 4; ++i) SetMainText("Main" + std::to_string(i), "1");
    SIZE_T before = tdnwin32::HeapBlocksLive(tdn::PrivateHeap);
    bool loaded = false;
    for (unsigned skip = 0; skip < 64 && !loaded; ++skip) {
        tdnwin32::FailHeapAlloc(skip);
        tdn::SettingsStore* store = tdn::CreateRegistrySettings(kDriverKeyKernelPath);
        tdnwin32::ClearFailures();
        if (store) {
            loaded = true;
            char text[tdn::kSettingTextSize] = {};
            EXPECT_EQ(tdn::ReadSettingString(store, "Tdn3", text, 1), 1u);
            EXPECT_EQ(tdn::ReadSettingString(store, "Main3", text, 0), 1u);
            tdn::DestroySettings(store);
        }
        EXPECT_EQ(tdnwin32::HeapBlocksLive(tdn::PrivateHeap), before) << "after failing allocation " << skip;
    }
    EXPECT_TRUE(loaded);
}

using RuntimeStoreTest = MachineTest;

TEST_F(RuntimeStoreTest, AsksTheMultiGpuLocationThenTheMainLocation) {
    FakeRuntime runtime;
    tdn::SettingsStore* store = MakeStore(Backend::Runtime, &runtime);
    ASSERT_NE(store, nullptr);
    char text[tdn::kSettingTextSize] = {};
    EXPECT_EQ(tdn::ReadSettingString(store, "Value", text, 0), 0u);
    EXPECT_EQ(tdn::ReadSettingString(store, "Value", text, 1), 0u);
    ASSERT_EQ(runtime.Queries.size(), 3u);
    const std::u16string names[] = {u"UMD\\TDN\\Value", u"UMD\\Value", u"UMD\\TDN\\Value"};
    const UINT types[] = {REG_SZ, REG_BINARY, REG_SZ};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(runtime.Queries[i].ValueName, names[i]);
        EXPECT_EQ(runtime.Queries[i].ValueType, types[i]);
        EXPECT_EQ(runtime.Queries[i].QueryType, UINT(D3DDDI_QUERYREGISTRY_ADAPTERKEY));
        EXPECT_EQ(runtime.Queries[i].Flags & 1u, 1u);  // TranslatePath
    }
    tdn::DestroySettings(store);
}

TEST_F(RuntimeStoreTest, AFailingCallbackFindsNothing) {
    SetTdnText("Value", "1");
    FakeRuntime runtime;
    runtime.FailCalls = true;
    tdn::SettingsStore* store = MakeStore(Backend::Runtime, &runtime);
    ASSERT_NE(store, nullptr);
    char text[tdn::kSettingTextSize] = {};
    EXPECT_EQ(tdn::ReadSettingString(store, "Value", text, 0), 0u);
    tdn::DestroySettings(store);
}

TEST_F(RuntimeStoreTest, ARuntimeClaimingMoreThanTheRoomFindsNothing) {
    struct Liar {
        static HRESULT APIENTRY Query(HANDLE, const D3DDDICB_QUERYADAPTERINFO2* query) {
            auto* info = static_cast<D3DDDI_QUERYREGISTRY_INFO*>(query->pPrivateDriverData);
            info->Status = D3DDDI_QUERYREGISTRY_STATUS_SUCCESS;
            info->OutputValueSize = 0x100000;
            return S_OK;
        }
    };
    int adapter = 0;
    tdn::SettingsQueryContext context = {Liar::Query, &adapter};
    tdn::SettingsStore* store = tdn::CreateCallbackSettings(&context);
    ASSERT_NE(store, nullptr);
    char text[tdn::kSettingTextSize] = {};
    EXPECT_EQ(tdn::ReadSettingString(store, "Value", text, 0), 0u);
    tdn::DestroySettings(store);
}

TEST_F(RuntimeStoreTest, OnlyTheSuccessStatusWordFindsAValue) {
    // The status is the runtime's 32-bit word; one outside the status names is no success.
    int adapter = 0;
    tdntest::StatusWordRuntime::Text = u"7";
    tdn::SettingsQueryContext context = {tdntest::StatusWordRuntime::Query, &adapter};
    tdn::SettingsStore* store = tdn::CreateCallbackSettings(&context);
    ASSERT_NE(store, nullptr);
    for (UINT status : {0u, 1u, 2u, 3u, 4u, 0x80000000u, 0xFFFFFFFFu}) {
        tdntest::StatusWordRuntime::StatusWord = status;
        char text[tdn::kSettingTextSize] = {};
        EXPECT_EQ(tdn::ReadSettingString(store, "Value", text, 0), status == 0 ? 1u : 0u) << status;
        EXPECT_STREQ(text, status == 0 ? "7" : "") << status;
    }
    tdn::DestroySettings(store);
}

TEST_F(RuntimeStoreTest, CreationNeedsAContextAndMemory) {
    SIZE_T before = tdnwin32::HeapBlocksLive(tdn::PrivateHeap);
    EXPECT_EQ(tdn::CreateCallbackSettings(nullptr), nullptr);
    FakeRuntime runtime;
    tdn::SettingsQueryContext context = {FakeQueryAdapterInfoCb2, &runtime};
    tdnwin32::FailHeapAlloc(1);  // the context copy
    EXPECT_EQ(tdn::CreateCallbackSettings(&context), nullptr);
    tdnwin32::ClearFailures();
    EXPECT_EQ(tdnwin32::HeapBlocksLive(tdn::PrivateHeap), before);
}

}  // namespace
