#include "settings_fixture.h"

#include "../common/pair_facts.h"

#include "base/heap.h"

#include <map>
#include <memory>
#include <set>
#include <string>

using namespace settings_test;
using tdn::MgpuSettings;
using tdn::MgpuSettingsFacts;
using tdn::SettingSource;

namespace {

// A linked pair on a current driver: two GPUs, 60 Hz, 4 cores with 8 logical processors.
MgpuSettingsFacts TwoGpus() {
    MgpuSettingsFacts facts = tdntest::PairSettingsFacts();
    // Cores and logical processors differ on purpose, so a result of 4 or 8 tells which count was
    // used.
    facts.ProcessorCores = 4;
    facts.LogicalProcessors = 8;
    facts.DriverVersionMinor = 0;
    // Any family but 0 will do as the starting point; the cases for a foreign GPU 0 overwrite it
    // with 0.
    facts.Gpu0ChipFamily = 120;
    return facts;
}

// Gives an empty string, not null, for a word that has no row or no value name, so the result can
// always be used as text.
const char* ValueName(UINT word) {
    const tdn::SettingsWordInfo* info = tdn::FindSettingsWordInfo(word);
    return info && info->ValueName ? info->ValueName : "";
}

class SettingsTest : public MachineTest {
protected:
    // Builds settings over a fresh store of the back end; the store stays for FinishForMode.
    std::unique_ptr<MgpuSettings> Build(const MgpuSettingsFacts* facts = nullptr, Backend backend = Backend::Registry) {
        // This ends the store of the previous Build. Objects built earlier can still be read, but
        // must not be finished with the old store any more.
        tdn::DestroySettings(store_);
        store_ = MakeStore(backend, &runtime_);
        // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a
        // function that returns one.
        EXPECT_NE(store_, nullptr);
        MgpuSettings* settings = nullptr;
        EXPECT_EQ(MgpuSettings::Create(nullptr, facts, store_, &settings), 0);
        EXPECT_NE(settings, nullptr);
        return std::unique_ptr<MgpuSettings>(settings);
    }
    void TearDown() override {
        // The objects made by Build are locals of the test body and are gone by now, so nothing
        // built on the store is left.
        tdn::DestroySettings(store_);
        store_ = nullptr;
        MachineTest::TearDown();
    }

    FakeRuntime runtime_;
    tdn::SettingsStore* store_ = nullptr;
};

// Every word's default, from the word table; words not listed default to 0.
const std::map<UINT, UINT> kNonZeroDefaults = {
    {8, 8}, {9, 2}, {10, 0x40000}, {11, 1}, {12, 1}, {20, 1}, {21, 1}, {25, 1}, {26, 10000}, {27, 100}, {28, 1},
    {29, 1}, {30, 0xFFFFFFFF}, {32, 7}, {35, 65536}, {36, 0x2000000}, {37, 32}, {38, 65536}, {39, 0x2000000}, {40, 32}, {43, 1},
    {45, 1}, {46, 1}, {48, 1}, {50, 1}, {51, 10}, {52, 1}, {55, 1}, {58, 1}, {60, 0xFFFF}, {62, 100}, {63, 30}, {67, 8},
    {68, 8}, {69, 1}, {70, 1}, {78, 1}, {79, 1}, {80, 1}, {81, 1}, {82, 1}, {83, 1}, {84, 1}, {85, 1}, {87, 1},
    {88, 1}, {90, 1}, {93, 1}, {95, 0xFFFFFFFF}, {96, 1}, {97, 1}, {98, 1}, {99, 1}, {100, 1}, {101, 1}, {103, 1},
    {106, 1}, {109, 1}, {110, 1}, {113, 1}, {114, 1}, {117, 1}, {118, 1}, {119, 105}, {120, 80}, {121, 1},
    {122, 1}, {123, 0xFFFF}, {124, 0xFFFF}, {125, 1}, {126, 1}, {128, 1}, {129, 1}, {130, 1}, {131, 1}, {133, 1},
    {135, 1}, {136, 1}, {137, 95}, {138, 3}, {139, 16}, {140, 8}, {141, 3000}, {142, 200000}, {143, 1}, {145, 8},
    {147, 1}, {148, 2}, {149, 1}, {150, 32}, {151, 32768}, {152, 7168}, {153, 1}, {154, 1}, {155, 0x200000},
    {157, 0x200000}, {158, 32}, {159, 0x80000}, {161, 1}, {163, 6}, {166, 32}, {167, 32768}, {169, 32},
    {170, 32768}, {172, 1}, {175, 8}, {179, 32}, {180, 32768}, {181, 7168}, {182, 0x200000}, {183, 1}, {184, 10},
    {185, 10}, {186, 1000}, {187, 10}, {188, 1}, {191, 1}, {193, 2}, {194, 70}, {195, 144}, {196, 150}, {198, 1}, {199, 25},
    {200, 10}, {201, 16}, {202, 4096}, {203, 960}, {208, 1}, {216, 0x100000}, {219, 1}, {220, 1}, {222, 1}, {228, 1},
};

// A missing word means 0: word 8 gives 8 from the map, word 4 is not listed and gives 0. Tests
// that expect a default go through here, so a changed default has to be entered in the map.
UINT DefaultOf(UINT word) {
    auto it = kNonZeroDefaults.find(word);
    return it == kNonZeroDefaults.end() ? 0u : it->second;
}

TEST(SettingsDefaults, EveryWordGetsItsDefault) {
    UINT words[MgpuSettings::WordCount];
    // The pattern makes a word that SetDefaults skips stand out; on a zeroed array it would pass
    // for a default of 0.
    for (UINT& word : words) word = 0xA5A5A5A5u;
    MgpuSettings::SetDefaults(words);
    // The array begins with word 4, so word 4 is at index 0 and word 230 at index 226.
    for (UINT word = 4; word <= 230; ++word) EXPECT_EQ(words[word - 4], DefaultOf(word)) << "word " << word;
}

TEST_F(SettingsTest, WithoutRegistryOrAdapterOnlyTheProfileChangesDefaults) {
    auto settings = Build();
    for (UINT word = 4; word <= 230; ++word) {
        // Profile words are let through without a check of their value; a word marked as default
        // must still hold exactly its default.
        SettingSource source = settings->Source(word);
        EXPECT_TRUE(source == SettingSource::Default || source == SettingSource::Profile) << "word " << word;
        if (source == SettingSource::Default) {
            EXPECT_EQ(settings->Word(word), DefaultOf(word)) << "word " << word;
        }
    }
    // These three fields lie past word 230 and outside the default map, so their values for an
    // empty registry are pinned here.
    EXPECT_EQ(settings->FennoryxAI, 1u);
    EXPECT_EQ(settings->AntiStuttering, 1u);
    EXPECT_EQ(settings->Swiftlatch, 0u);

    // A null store reads as an empty one.
    MgpuSettings* bare = nullptr;
    ASSERT_EQ(MgpuSettings::Create(nullptr, nullptr, nullptr, &bare), 0);
    // Runs up to 237 to take in the named fields as well. The object was not made by Build, so it
    // is deleted by hand.
    for (UINT word = 4; word <= 237; ++word) EXPECT_EQ(bare->Word(word), settings->Word(word)) << "word " << word;
    delete bare;
}

TEST_F(SettingsTest, CodeReadingTheObjectAsWordsFindsWordsAndFieldsByNumber) {
    // 5 is not the default of 1, so finding it at raw index 234 proves the position and not just a
    // common value.
    SetMainText("FennoryxAI", "5");
    SetWordOverride(MgpuSettings::HighPerformanceRequested, "1");
    auto settings = Build();
    // A word's number is its index in UINTs from the start of the object: word 4 lies at byte 16,
    // word 234 at byte 936. A member added or moved ahead of them would shift the words for code
    // that reads them this way.
    const UINT* raw = reinterpret_cast<const UINT*>(settings.get());
    for (UINT word : {4u, 117u, 230u}) EXPECT_EQ(raw[word], settings->Word(word)) << "word " << word;
    EXPECT_EQ(raw[234], 5u);
    EXPECT_EQ(raw[235], settings->AntiStuttering);
    EXPECT_EQ(raw[236], settings->Swiftlatch);
    EXPECT_EQ(raw[237], settings->AfrTransferCheck);
    EXPECT_EQ(settings->Word(234), 5u);
}

TEST_F(SettingsTest, KnownOverrideNamesReachTheirWords) {
    struct Case {
        const char* Name;
        UINT Word;
        UINT Expected;  // the text "3" as number or flag
    };
    // The names are spelled out and not taken from the word table, so a changed name or a row
    // moved to another word fails here. The text 3 stays 3 in a number word and becomes 1 in a
    // flag word.
    const Case cases[] = {
        {"b35516dc3d30de1312de239d9db62b9cee0d5de4", 4, 3},   {"01507001da112e57d32df9794e550b775034e349", 5, 1},
        {"074e77d43b33c42a728a5daac35801c78f913b4d", 22, 3},  {"DisplayTandrixLogo", 31, 1},
        {"9514781e52c1d7e147436623ca99e6b9a191213c", 62, 3},  {"680b5c6e3b61d19a9d4a4eb25968235c0bc71a7a", 176, 1},
        {"9d6899f10c42dbb3e68111f30a460eecf1386a02", 165, 3}, {"f40b7120e272563bff224e5a04928288f1e792bd", 186, 3},
        {"281452af2ae038e8c8870f8f7f6d844544897743", 230, 1},
    };
    for (const Case& c : cases) {
        // Leaves one override per pass, so a value cannot come from the case before.
        tdnwin32::ClearRegistry();
        SetTdnText(c.Name, "3");
        auto settings = Build();
        EXPECT_EQ(settings->Word(c.Word), c.Expected) << c.Name;
        EXPECT_EQ(settings->Source(c.Word), SettingSource::Override) << c.Name;
    }
}

TEST_F(SettingsTest, EveryOverrideChangesItsOwnWordOnly) {
    // Built before any override is written. It stays readable through the loop although each Build
    // below replaces the store it came from.
    auto baseline = Build();
    for (const tdn::SettingsWordInfo& row : tdn::kSettingsWordTable) {
        // Rows of this kind take no override, so there is nothing to write for them.
        if (row.Kind == tdn::SettingKind::None) continue;
        tdnwin32::ClearRegistry();
        SetTdnText(row.ValueName, "3");
        auto settings = Build();
        // The text is 3 for every row. The words singled out below have a minimum above 3, so they
        // end at that minimum.
        UINT expected = row.Kind == tdn::SettingKind::Flag ? 1u : 3u;
        if (row.Word == MgpuSettings::XferStagingBudget) expected = 4096;  // clamp
        if (row.Word == MgpuSettings::EpMtBatchSize || row.Word == MgpuSettings::GpuMtBatchSize ||
            row.Word == MgpuSettings::GpuMtBatchSize9 || row.Word == MgpuSettings::EpMtBatchSize9 ||
            row.Word == MgpuSettings::XlatMtBatchSize)
            expected = 64;  // smallest batch
        for (UINT word = 4; word <= 230; ++word) {
            // The profile derives some words from others (the GPU preference from the switch
            // mode, for one); those follow the override rather than keep their value.
            if (word != row.Word && settings->Source(word) == SettingSource::Profile) continue;
            UINT want = word == row.Word ? expected : baseline->Word(word);
            // ASSERT ends the test at the first wrong word; one misplaced override could otherwise
            // report a failure for word after word.
            ASSERT_EQ(settings->Word(word), want) << "override of word " << row.Word << ", word " << word;
        }
    }
}

TEST_F(SettingsTest, OverrideTextIsReadByTheWordsKind) {
    struct Case {
        const char* Text;
        UINT Number;
        UINT Flag;
    };
    // Numbers take the base from the prefix: 0x20 is 32, 020 is octal and gives 16, and 20abc
    // stops at the letter with 20. Flags read decimal digits only and ask whether the result is
    // nonzero, so 0x20 stops after its leading 0 and gives 0, while 020 reads as 20 and gives 1.
    // The text -1 wraps to 0xFFFFFFFF.
    const Case cases[] = {
        {"0x20", 32, 0}, {"020", 16, 1}, {"20abc", 20, 1}, {"-1", 0xFFFFFFFFu, 1},
        {"abc", 0, 0},   {"0X1F", 31, 0}, {" 12", 12, 1},  {"0", 0, 0},
    };
    for (const Case& c : cases) {
        tdnwin32::ClearRegistry();
        // The same text goes to a number word and a flag word, so one build shows both readings.
        SetWordOverride(MgpuSettings::FrameIntervalMs, c.Text);
        SetWordOverride(MgpuSettings::AfrTransferWord6, c.Text);
        auto settings = Build();
        EXPECT_EQ(settings->Word(MgpuSettings::FrameIntervalMs), c.Number) << c.Text;
        EXPECT_EQ(settings->Word(MgpuSettings::AfrTransferWord6), c.Flag) << c.Text;
    }
}

TEST_F(SettingsTest, OverridesInTheMainKeyCountOnlyForTheLogo) {
    for (Backend backend : {Backend::Registry, Backend::Runtime}) {
        tdnwin32::ClearRegistry();
        // The main key is the wrong place for this override, so the word must keep its default of
        // 0 whichever back end reads it. The logo is the exception.
        SetBinaryText(kDriverKey, ValueName(MgpuSettings::HudMode), "2");
        SetBinaryText(kDriverKey, "DisplayTandrixLogo", "1");
        auto settings = Build(nullptr, backend);
        EXPECT_EQ(settings->Word(MgpuSettings::HudMode), 0u) << BackendName(backend);
        EXPECT_EQ(settings->Word(MgpuSettings::DisplayTandrixLogo), 1u) << BackendName(backend);
    }
}

TEST_F(SettingsTest, DriverValuesComeFromTheMultiGpuLocationFirst) {
    // The name is present in both places with different numbers, so the 16 read back can only come
    // from the multi-GPU location. The other two are in the main key alone and show the fallback.
    SetTdnText("FennoryxAI", "0x10");
    SetMainText("FennoryxAI", "3");
    // Written in lower case, because registry value names are matched without regard to case.
    SetMainText("antistuttering", "0");
    SetMainText("Swiftlatch", "7");
    auto settings = Build();
    EXPECT_EQ(settings->FennoryxAI, 16u);
    EXPECT_EQ(settings->AntiStuttering, 0u);
    // The 7 is reduced to a flag, whereas FennoryxAI keeps its number.
    EXPECT_EQ(settings->Swiftlatch, 1u);
    for (UINT word : {234u, 235u, 236u}) EXPECT_EQ(settings->Source(word), SettingSource::Registry);
}

TEST_F(SettingsTest, PlatformFactsFillTheirWords) {
    struct Case {
        const char* What;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        // Each one changes the facts of TwoGpus before the build.
        void (*Change)(MgpuSettingsFacts&);
        UINT Word;
        UINT Expected;
    };
    // The frame interval is 1000 divided by the rate in whole milliseconds: 1000 / 60 gives 16 and
    // 1000 / 144 gives 6. A rate of 0 or missing adapter information gives 0 and must not reach
    // the division.
    const Case cases[] = {
        {"60 Hz", [](MgpuSettingsFacts&) {}, MgpuSettings::FrameIntervalMs, 16},
        {"144 Hz", [](MgpuSettingsFacts& f) { f.RefreshRate = 144; }, MgpuSettings::FrameIntervalMs, 6},
        {"no rate", [](MgpuSettingsFacts& f) { f.RefreshRate = 0; }, MgpuSettings::FrameIntervalMs, 0},
        {"no adapter info", [](MgpuSettingsFacts& f) { f.HasAdapterInfo = FALSE; }, MgpuSettings::FrameIntervalMs, 0},
        {"driver 2017.0",
         [](MgpuSettingsFacts& f) {
             f.DriverVersionYear = 2017;
             f.DriverVersionMinor = 0;
         },
         MgpuSettings::AfrCompatBit2Mode, 2},
        {"driver 2017.1",
         [](MgpuSettingsFacts& f) {
             f.DriverVersionYear = 2017;
             f.DriverVersionMinor = 1;
         },
         MgpuSettings::AfrCompatBit2Mode, 1},
        {"driver 2016.9",
         [](MgpuSettingsFacts& f) {
             // Year and minor count as a pair: 2016.9 is older than 2017.1 although 9 is greater
             // than 1, so it gets the same 2 as 2017.0.
             f.DriverVersionYear = 2016;
             f.DriverVersionMinor = 9;
         },
         MgpuSettings::AfrCompatBit2Mode, 2},
        {"driver unknown", [](MgpuSettingsFacts& f) { f.HasAdapterInfo = FALSE; }, MgpuSettings::AfrCompatBit2Mode, 2},
        {"topology", [](MgpuSettingsFacts& f) { f.TopologyMode = 2; }, MgpuSettings::TopologyMode, 2},
        {"switch mode", [](MgpuSettingsFacts& f) { f.SwitchMode = 4; }, MgpuSettings::SwitchMode, 4},
        {"high-performance GPU", [](MgpuSettingsFacts& f) { f.HighPerfGpu = 0; }, MgpuSettings::HighPerfGpu, 0},
        {"low-power GPU", [](MgpuSettingsFacts& f) { f.LowPowerGpu = 3; }, MgpuSettings::LowPowerGpu, 3},
        {"GPU index beyond four", [](MgpuSettingsFacts& f) { f.HighPerfGpu = 9; }, MgpuSettings::HighPerfGpu, 1},
        {"LD mode", [](MgpuSettingsFacts& f) { f.LdMode = TRUE; }, MgpuSettings::LdMode, 1},
        {"migration", [](MgpuSettingsFacts& f) { f.ConfigFlags = 0x80; }, MgpuSettings::MigrationCapable, 1},
        {"chip family 141", [](MgpuSettingsFacts& f) { f.ChipFamilyAtLeast141 = TRUE; },
         MgpuSettings::SharedEngineWord91, 1},
        {"new-generation driver", [](MgpuSettingsFacts& f) { f.NewGenDriver = TRUE; }, MgpuSettings::EpMtEnable9, 1},
    };
    for (const Case& c : cases) {
        MgpuSettingsFacts facts = TwoGpus();
        c.Change(facts);
        auto settings = Build(&facts);
        EXPECT_EQ(settings->Word(c.Word), c.Expected) << c.What;
    }
    // Facts without adapter information count as an old driver and give 2, but with no facts at
    // all the step is left out and the default of 1 stays.
    auto settings = Build();
    EXPECT_EQ(settings->Word(MgpuSettings::AfrCompatBit2Mode), 1u) << "no adapter: no facts";
}

TEST_F(SettingsTest, TheHostExecutableCanAskForTheHighPerformanceGpu) {
    struct Case {
        bool Exported;
        UINT Value;
        UINT Expected;
    };
    // The export has to exist and be nonzero; a value of 7 is stored as 1.
    const Case cases[] = {{false, 0, 0}, {true, 0, 0}, {true, 7, 1}};
    for (const Case& c : cases) {
        static UINT exported;
        exported = c.Value;
        tdnwin32::SetHostExport("QelOmbrelRequestHighPerformance", c.Exported ? &exported : nullptr);
        MgpuSettingsFacts facts = TwoGpus();
        auto settings = Build(&facts);
        EXPECT_EQ(settings->Word(MgpuSettings::HighPerformanceRequested), c.Expected)
            << "exported " << c.Exported << " value " << c.Value;
    }
    // Removes the export so that later tests do not see it.
    tdnwin32::SetHostExport("QelOmbrelRequestHighPerformance", nullptr);
}

TEST_F(SettingsTest, OverridesWinOverPlatformFactsAndAdapterAdjustments) {
    MgpuSettingsFacts facts = TwoGpus();
    // Each fact pulls against an override below: this year with minor 0 would give a compatibility
    // mode of 2, 60 Hz a frame interval of 16, the kernel interface queue flags of 7, and the
    // migration passed to FinishForMode a static placement of 0.
    facts.DriverVersionYear = 2017;
    facts.KmdInterfaceAtLeast2100 = TRUE;
    SetWordOverride(MgpuSettings::FrameIntervalMs, "33");
    SetWordOverride(MgpuSettings::HighPerfGpu, "0");
    SetWordOverride(MgpuSettings::AfrCompatBit2Mode, "1");
    SetWordOverride(MgpuSettings::EpMtPresentQueueFlags, "3");
    SetWordOverride(MgpuSettings::StaticResourceWord96, "1");
    auto settings = Build(&facts);
    // The store is passed again and must be the one from Build, still alive. The checks come after
    // this call because the adapter adjustments made here must not undo an override.
    settings->FinishForMode(tdn::kMgpuModeAfr, TRUE, store_);
    EXPECT_EQ(settings->Word(MgpuSettings::FrameIntervalMs), 33u);
    EXPECT_EQ(settings->Word(MgpuSettings::HighPerfGpu), 0u);
    EXPECT_EQ(settings->Word(MgpuSettings::AfrCompatBit2Mode), 1u);
    EXPECT_EQ(settings->Word(MgpuSettings::EpMtPresentQueueFlags), 3u);
    EXPECT_EQ(settings->Word(MgpuSettings::StaticResourceWord96), 1u);
    EXPECT_EQ(settings->Word(MgpuSettings::SharedPlacementWord34), 1u);  // no override: the adjustment stays
    EXPECT_EQ(settings->Source(MgpuSettings::SharedPlacementWord34), SettingSource::Adapter);
}

TEST_F(SettingsTest, AdapterAdjustmentsFollowTheDecidedMode) {
    struct Case {
        const char* What;
        UINT Mode;
        void (*Change)(MgpuSettingsFacts&);
        BOOL Migration;
        UINT Word;
        UINT Expected;
    };
    // For cases where the mode or the migration argument alone makes the difference.
    auto none = [](MgpuSettingsFacts&) {};
    // The last cases share processors among GPU slots in AFR mode: 4 cores on 2 slots give 2, and
    // 8 logical processors on 2 slots give 4. Three cores on 4 slots still give 1, where a whole
    // division would give 0, but a single core gives 0. Outside AFR the word keeps its default.
    const Case cases[] = {
        {"migration clears static placement", tdn::kMgpuModeAfr, none, TRUE, MgpuSettings::StaticResourceWord96, 0},
        {"no migration", tdn::kMgpuModeAfr, none, FALSE, MgpuSettings::StaticResourceWord96, 1},
        {"kernel interface 2100", tdn::kMgpuModePassthrough,
         [](MgpuSettingsFacts& f) { f.KmdInterfaceAtLeast2100 = TRUE; }, FALSE, MgpuSettings::EpMtPresentQueueFlags, 7},
        {"foreign GPU 0 with id 70", tdn::kMgpuModeNone,
         [](MgpuSettingsFacts& f) {
             // Both facts are needed: family 0 with id 70 sets the word, while the next case has
             // the same family with id 71 and leaves it at 0.
             f.Gpu0ChipFamily = 0;
             f.Gpu0DeviceId = 70;
         },
         FALSE, MgpuSettings::Rgb32Word227, 1},
        {"foreign GPU 0 with another id", tdn::kMgpuModeNone,
         [](MgpuSettingsFacts& f) {
             f.Gpu0ChipFamily = 0;
             f.Gpu0DeviceId = 71;
         },
         FALSE, MgpuSettings::Rgb32Word227, 0},
        {"AFR, 4 cores, 2 slots", tdn::kMgpuModeAfr, none, FALSE, MgpuSettings::AfrCpuWord64, 2},
        {"AFR, 1 core", tdn::kMgpuModeAfr, [](MgpuSettingsFacts& f) { f.ProcessorCores = 1; }, FALSE,
         MgpuSettings::AfrCpuWord64, 0},
        {"AFR, 3 cores, 4 slots", tdn::kMgpuModeAfr,
         [](MgpuSettingsFacts& f) {
             f.ProcessorCores = 3;
             f.GpuSlotCount = 4;
         },
         FALSE, MgpuSettings::AfrCpuWord64, 1},
        {"AFR, logical count on the maker's processors", tdn::kMgpuModeAfr,
         [](MgpuSettingsFacts& f) { f.CpuVendorIsQel = TRUE; }, FALSE, MgpuSettings::AfrCpuWord64, 4},
        {"pass-through leaves the cores alone", tdn::kMgpuModePassthrough, none, FALSE, MgpuSettings::AfrCpuWord64, 0},
    };
    for (const Case& c : cases) {
        MgpuSettingsFacts facts = TwoGpus();
        c.Change(facts);
        auto settings = Build(&facts);
        // Mode and migration are arguments here and not facts, since they are decided only after
        // the object has been created.
        settings->FinishForMode(c.Mode, c.Migration, store_);
        EXPECT_EQ(settings->Word(c.Word), c.Expected) << c.What;
    }
}

TEST_F(SettingsTest, CoreCountModeChoosesTheCount) {
    struct Case {
        const char* Mode;  // override text, or null for the default (2)
        BOOL Qel;
        UINT Expected;
    };
    // Mode 0 takes the 4 cores and mode 1 the 8 logical processors, whoever made the processor.
    // The default of 2 lets the maker decide. An unknown mode such as 7 falls back to the cores,
    // even where the default would pick the logical count.
    const Case cases[] = {
        {nullptr, FALSE, 4}, {nullptr, TRUE, 8}, {"0", TRUE, 4}, {"1", FALSE, 8}, {"7", TRUE, 4},
    };
    for (const Case& c : cases) {
        tdnwin32::ClearRegistry();
        if (c.Mode) SetWordOverride(MgpuSettings::CoreCountMode, c.Mode);
        MgpuSettingsFacts facts = TwoGpus();
        facts.CpuVendorIsQel = c.Qel;
        auto settings = Build(&facts);
        EXPECT_EQ(settings->CountCores(), c.Expected) << (c.Mode ? c.Mode : "default") << " qel " << c.Qel;
    }
    // Without facts there is no count to choose from, so the answer is 0. The override of the last
    // case is still in the registry and makes no difference.
    EXPECT_EQ(Build()->CountCores(), 0u);
}

TEST_F(SettingsTest, MachineFactsComeFromTheSystemServices) {
    struct Case {
        const char* Vendor;
        BOOL Qel;
    };
    // Only the first string may set the flag; the other two are ordinary makers' strings and must
    // leave it clear.
    const Case cases[] = {{"AuthenticQEL", TRUE}, {"GenuineIntel", FALSE}, {"AuthenticAMD", FALSE}};
    for (const Case& c : cases) {
        // Three cores of two logical processors each; the process may run on four of them.
        tdnwin32::SetProcessorTopology({0x3, 0xC, 0x30}, 0x1E);
        tdnwin32::SetCpuVendor(c.Vendor);
        MgpuSettingsFacts facts = {};
        tdn::ReadMachineFacts(&facts);
        // The mask 0x1E allows processors 1 to 4. These touch all three cores, 1 in the first, 2
        // and 3 in the second and 4 in the third, so there are 3 cores but only 4 of the 6 logical
        // processors.
        EXPECT_EQ(facts.ProcessorCores, 3u) << c.Vendor;
        EXPECT_EQ(facts.LogicalProcessors, 4u) << c.Vendor;
        EXPECT_EQ(facts.CpuVendorIsQel, c.Qel) << c.Vendor;
    }
}

TEST_F(SettingsTest, ClampsHaveTheLastWord) {
    struct Case {
        const char* What;
        UINT Word;
        const char* Text;  // override, or null
        void (*Change)(MgpuSettingsFacts&);
        // When false, Build gets null facts and whatever Change did has no effect.
        bool WithAdapter;
        UINT Expected;
    };
    auto none = [](MgpuSettingsFacts&) {};
    auto driver20170 = [](MgpuSettingsFacts& f) {
        f.DriverVersionYear = 2017;
        f.DriverVersionMinor = 0;
    };
    // An excess is not handled alike everywhere: a present sync of 17 turns into 0 and not into
    // the largest allowed 16, while a staging budget of 100 is raised to 4096. The GPU count is
    // cut to the GPUs present, so 8 becomes 2, but 0 stays 0, and without an adapter 8 stays 8.
    const Case cases[] = {
        {"present sync 17", MgpuSettings::PresentSyncWord61, "17", none, false, 0},
        {"present sync 16", MgpuSettings::PresentSyncWord61, "16", none, false, 16},
        {"tiled ring 20", MgpuSettings::XferTiledRingSize, "20", none, false, 8},
        {"direct ring 9", MgpuSettings::XferDirectRingSize, "9", none, false, 4},
        {"staging budget 100", MgpuSettings::XferStagingBudget, "100", none, false, 4096},
        {"GPU count 8 on two GPUs", MgpuSettings::MaxGpuCount, "8", none, true, 2},
        {"GPU count 0", MgpuSettings::MaxGpuCount, "0", none, true, 0},
        {"GPU count 8 without adapter", MgpuSettings::MaxGpuCount, "8", none, false, 8},
        {"foreign GPU 0", MgpuSettings::ForeignGpuWord103, nullptr, [](MgpuSettingsFacts& f) { f.ConfigFlags = 1; },
         true, 0},
        {"own GPU 0", MgpuSettings::ForeignGpuWord103, nullptr, none, true, 1},
        {"Swiftlatch on 2017.0", MgpuSettings::SwiftlatchEnable, "1", driver20170, true, 0},
        {"Swiftlatch on 2017.1",
         MgpuSettings::SwiftlatchEnable, "1",
         [](MgpuSettingsFacts& f) {
             // 2017.1 is the first version that keeps the override; on 2017.0 the clamp takes it
             // back to 0. With an unknown driver version the override also stays, unlike the
             // compatibility mode, which treats an unknown driver as old.
             f.DriverVersionYear = 2017;
             f.DriverVersionMinor = 1;
         },
         true, 1},
        {"Swiftlatch without adapter info", MgpuSettings::SwiftlatchEnable, "1",
         [](MgpuSettingsFacts& f) { f.HasAdapterInfo = FALSE; }, true, 1},
    };
    for (const Case& c : cases) {
        tdnwin32::ClearRegistry();
        if (c.Text) SetWordOverride(c.Word, c.Text);
        MgpuSettingsFacts facts = TwoGpus();
        c.Change(facts);
        auto settings = Build(c.WithAdapter ? &facts : nullptr);
        // The check comes after the last step that writes words, so an adjustment made there
        // cannot slip past a clamp.
        settings->FinishForMode(tdn::kMgpuModeAfr, FALSE, store_);
        EXPECT_EQ(settings->Word(c.Word), c.Expected) << c.What;
    }
}

TEST_F(SettingsTest, OverridesThatIndexOrSizeAreKeptWithinTheirReaders) {
    struct Case {
        UINT Word;
        const char* Text;
        UINT Expected;
    };
    // Out-of-range GPU indexes fall back to the default: 4 gives 0 for the panel GPU, and
    // 0xFFFFFFFF gives 1 for the high-performance GPU. Sizes and counts go to the nearest bound
    // instead: a pacing window of 0 becomes 1 and 100000 becomes 1024, a batch size of 16 becomes
    // 64 and 0x10000000 becomes 0x100000. Zero queued presents is a valid choice and stays.
    const Case cases[] = {
        {MgpuSettings::TdnPanelGpu, "3", 3},
        {MgpuSettings::TdnPanelGpu, "4", 0},  // not a GPU index: the default stays
        {MgpuSettings::HighPerfGpu, "0xFFFFFFFF", 1},
        {MgpuSettings::LowPowerGpu, "2", 2},
        {MgpuSettings::XferTiledRingSize, "0", 1},
        {MgpuSettings::XferDirectRingSize, "0", 1},
        {MgpuSettings::ResourceSweepInterval, "0", 1},
        {MgpuSettings::DdiPacingWindow, "0", 1},
        {MgpuSettings::DdiPacingWindow, "100000", 1024},
        {MgpuSettings::PeriodicEscapeWord184, "0xFFFFFFFF", 0xFFFFFFFE},
        {MgpuSettings::EpMtMaxQueuedPresents, "1000", 64},
        {MgpuSettings::EpMtMaxQueuedPresents, "0", 0},
        {MgpuSettings::GpuPresentRingSize, "1000", 64},
        {MgpuSettings::FramePacingWord138, "1000", 64},
        {MgpuSettings::FramePacingWord139, "0", 1},
        {MgpuSettings::FramePacingWord140, "70000", 1024},
        {MgpuSettings::EpMtBatchCount, "5000", 1024},
        {MgpuSettings::EpMtBatchSize, "16", 64},
        {MgpuSettings::EpMtBatchSize, "0x10000000", 0x100000},
        {MgpuSettings::GpuMtBatchCount9, "0xFFFFFFFF", 1024},
        {MgpuSettings::XlatMtBatchSize, "0xFFFFFFF8", 0x100000},
        {MgpuSettings::RenameMaxCount, "0xFFFFFFFF", 0xFFFFFFFF},  // not bounded
    };
    for (const Case& c : cases) {
        tdnwin32::ClearRegistry();
        SetWordOverride(c.Word, c.Text);
        // There is no FinishForMode here: these bounds must already hold when creation returns.
        auto settings = Build();
        EXPECT_EQ(settings->Word(c.Word), c.Expected) << "word " << c.Word << " text " << c.Text;
    }
}

TEST_F(SettingsTest, BothBackEndsBuildTheSameSettings) {
    // Every override in the multi-GPU location, the driver values in the main location.
    for (const tdn::SettingsWordInfo& row : tdn::kSettingsWordTable) {
        // The values run from 0 to 6 and differ between neighbours, word 10 getting 3 and word 11
        // getting 4, so a back end that mixes up two names would show.
        if (row.Kind != tdn::SettingKind::None) SetTdnText(row.ValueName, std::to_string(row.Word % 7));
    }
    SetBinaryText(kDriverKey, "FennoryxAI", "0");
    SetBinaryText(kDriverKey, "Swiftlatch", "1");
    MgpuSettingsFacts facts = TwoGpus();
    auto direct = Build(&facts, Backend::Registry);
    // Finished before the second Build, which destroys the store this object was made from.
    direct->FinishForMode(tdn::kMgpuModeAfr, FALSE, store_);
    auto runtime = Build(&facts, Backend::Runtime);
    runtime->FinishForMode(tdn::kMgpuModeAfr, FALSE, store_);
    // Shows that the second object was really read through the runtime; otherwise the comparison
    // would set the registry against itself.
    EXPECT_FALSE(runtime_.Queries.empty());
    unsigned overridden = 0;
    for (UINT word = 4; word <= 237; ++word) {
        EXPECT_EQ(direct->Word(word), runtime->Word(word)) << "word " << word;
        EXPECT_EQ(direct->Source(word), runtime->Source(word)) << "word " << word;
        if (direct->Source(word) == SettingSource::Override) ++overridden;
    }
    // Guards against an empty success: if no override were found, both objects would hold the same
    // defaults and still agree.
    EXPECT_GT(overridden, 200u);
    // Both values are the opposite of the defaults 1 and 0, so they must have been read from the
    // main key.
    EXPECT_EQ(direct->FennoryxAI, 0u);
    EXPECT_EQ(direct->Swiftlatch, 1u);
}

TEST_F(SettingsTest, ListingNamesEveryWordWithValueAndSource) {
    MgpuSettingsFacts facts = TwoGpus();
    SetWordOverride(MgpuSettings::HudMode, "1");
    // 40 is above the largest allowed 16, so the clamp replaces the override and must also replace
    // it as the recorded source.
    SetWordOverride(MgpuSettings::PresentSyncWord61, "40");
    SetMainText("AntiStuttering", "0");
    auto settings = Build(&facts);

    // The callback captures nothing and gets its list through the context pointer.
    struct Seen {
        std::vector<tdn::SettingsListEntry> Entries;
    } seen;
    UINT count = tdn::ListSettings(
        settings.get(),
        [](void* context, const tdn::SettingsListEntry& entry) { static_cast<Seen*>(context)->Entries.push_back(entry); },
        &seen);
    // ASSERT, because front and back below need a list that is not empty.
    ASSERT_EQ(count, seen.Entries.size());
    // Words 4 to 230 make 227 entries and the named fields 234 to 237 add 4. Words 231 to 233 are
    // not listed.
    ASSERT_EQ(count, 231u);
    std::set<std::string> names;
    UINT previous = 0;
    std::map<UINT, std::string> sources;
    for (const tdn::SettingsListEntry& entry : seen.Entries) {
        // Strictly rising numbers also rule out a word listed twice; the set does the same for
        // names, as insert reports false for one it already holds.
        EXPECT_GT(entry.Word, previous);
        previous = entry.Word;
        EXPECT_TRUE(names.insert(entry.Name).second) << entry.Name;
        EXPECT_EQ(entry.Value, settings->Word(entry.Word));
        sources[entry.Word] = tdn::SettingSourceName(entry.Source);
    }
    EXPECT_EQ(seen.Entries.front().Word, 4u);
    EXPECT_EQ(seen.Entries.back().Word, 237u);
    EXPECT_EQ(std::string(seen.Entries.back().Name), "AfrTransferCheck");
    EXPECT_EQ(sources[MgpuSettings::HudMode], "override");
    EXPECT_EQ(sources[MgpuSettings::PresentSyncWord61], "clamp");
    EXPECT_EQ(sources[MgpuSettings::FrameIntervalMs], "platform");
    EXPECT_EQ(sources[MgpuSettings::AntiStutteringWord], "registry");
    EXPECT_EQ(sources[MgpuSettings::EpMtBatchSize], "default");
    // Words whose default only their readers give are listed as defaults too.
    for (UINT word : {MgpuSettings::SettingsWord30, MgpuSettings::AfrEnable9, MgpuSettings::XlatMtQueuePresent,
                      MgpuSettings::XlatMtRenderBufferGrowth}) {
        EXPECT_EQ(sources[word], "default") << "word " << word;
        EXPECT_EQ(settings->Word(word), DefaultOf(word)) << "word " << word;
    }
}

TEST_F(SettingsTest, CreationWithoutMemoryLeavesNothing) {
    // Made before the block count and before the failure is armed, so the store is part of the
    // baseline and its own allocations succeed.
    tdn::SettingsStore* store = MakeStore(Backend::Registry, &runtime_);
    SIZE_T before = tdnwin32::HeapBlocksLive(tdn::PrivateHeap);
    tdnwin32::FailHeapAlloc(0);
    // Starts as a non-null address that is not a settings object and is not dereferenced. Create
    // must overwrite it with null even when it fails, or a caller would go on with a stale
    // pointer.
    MgpuSettings* settings = reinterpret_cast<MgpuSettings*>(&runtime_);
    EXPECT_EQ(MgpuSettings::Create(nullptr, nullptr, store, &settings), 1);
    // Disarmed before the checks so that no later allocation is hit by the failure.
    tdnwin32::ClearFailures();
    EXPECT_EQ(settings, nullptr);
    EXPECT_EQ(tdnwin32::HeapBlocksLive(tdn::PrivateHeap), before);
    // A failed Create leaves the store with its caller. This one is not in store_, so TearDown
    // would not destroy it.
    tdn::DestroySettings(store);
}

}  // namespace
