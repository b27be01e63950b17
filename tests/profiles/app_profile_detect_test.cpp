// Detection of the running application: executable, version, package, the driver's profile
// database, launcher identifiers, manual overrides and the vendor's per-thread record.
#include "profile_fixture.h"

#include "base/tls_slot.h"
#include "settings/app_profile.h"
#include "simkmd/simkmd.h"

#include <cstring>

namespace {

using namespace profile_test;
using tdn::AppMatchSource;
using tdn::MgpuSettings;

// These tests stage a simulated process and a simulated kernel driver, run detection, and compare
// the resulting profile field by field. Host path, package, environment and driver records are set
// first, then Detect builds a fresh profile from them. That staged state outlives a call, so
// Detect() without a path reuses the last host, and looping cases clear records or variables
// before the next run. Driver records count only after OpenKernel, since queries fail without a
// kernel adapter. The settings words and facts_ steer the same calls, so they too must be set
// before Detect.
const char16_t kGame[] = u"C:\\Games\\Nothing\\game.exe";

// Returns 0xDEAD when the profile holds no such property, because GetProperty leaves the output
// untouched on a miss. The status is dropped, so an expected 0 means that a property with the
// value 0 was really found.
UINT PropertyOf(const tdn::AppProfile& profile, UINT id) {
    UINT value = 0xDEAD;
    profile.GetProperty(id, &value);
    return value;
}

// Walks the limiter list from its head and returns the first entry with the id, so with duplicates
// the one nearer the head answers. An absent id gives 0xDEAD, which keeps it apart from a stored
// 0.
UINT TarsoOf(const tdn::AppProfile& profile, UINT id) {
    for (const tdn::PtrListNode* n = profile.TarsoValues.Head; n; n = n->Next) {
        auto* e = static_cast<const tdn::ProfileIdValue*>(n->Payload);
        if (e->Id == id) return e->Value;
    }
    return 0xDEAD;
}

using AppProfileDetect = ProfileTest;

TEST_F(AppProfileDetect, ExecutablePathAndFileVersion) {
    // The four numbers are the file version, which comes back as text joined by dots: 1, 0, 1180,
    // 2 becomes "1.0.1180.2".
    tdnwin32::SetHostExecutable(u"C:\\Program Files\\Rockstar Games\\GTAV\\GTA5.exe", 1, 0, 1180, 2);
    ProfilePtr profile = Detect();
    EXPECT_EQ(profile->AppId, 193u);
    EXPECT_EQ(Text(profile->DisplayName), u"Grand Theft Auto V");
    EXPECT_EQ(Text(profile->ExePath), u"C:\\Program Files\\Rockstar Games\\GTAV\\GTA5.exe");
    EXPECT_EQ(Text(profile->ExeFileName), u"GTA5.exe");
    // MatchPath is the path the table is matched against. It equals ExePath here because nothing
    // redirects the match; a driver record can make the two differ.
    EXPECT_EQ(Text(profile->MatchPath), Text(profile->ExePath));
    EXPECT_EQ(Text(profile->FileVersion), u"1.0.1180.2");
    EXPECT_EQ(profile->MatchSource, AppMatchSource::ExecutablePattern);
    EXPECT_EQ(Text(profile->MatchedPattern), u"GTA5.exe");
    EXPECT_GE(profile->ProfileVersion10, 1u);
    EXPECT_EQ(profile->ProfileVersion9, 0u);

    // Missing version information must yield four zeros, not a null or empty text.
    tdnwin32::SetHostHasVersionInfo(false);
    ProfilePtr unversioned = Detect(kGame);
    EXPECT_EQ(Text(unversioned->FileVersion), u"0.0.0.0");
    EXPECT_EQ(unversioned->AppId, 0u);
    EXPECT_EQ(Text(unversioned->DisplayName), u"Undetected");
    // An undetected process gets the fallback row.
    EXPECT_EQ(PropertyOf(*unversioned, 23), 7u);
    EXPECT_EQ(PropertyOf(*unversioned, 19), 4u);
}

TEST_F(AppProfileDetect, SharedIdsShowTheirFirstNameAndFallBackForProperties) {
    // Two different executables share id 324, so the Origins host also shows the Black Ops name.
    // The display name therefore cannot be used to tell which executable was matched; only the id
    // is reliable for a shared row.
    for (const char16_t* host : {u"C:\\Games\\ACOrigins.exe", u"C:\\Games\\BlackOps4.exe"}) {
        ProfilePtr profile = Detect(host);
        EXPECT_EQ(profile->AppId, 324u);
        EXPECT_EQ(Text(profile->DisplayName), u"Call Of Duty Black Ops 4");
        // Id 324 has no property row: the fallback row answers.
        EXPECT_EQ(PropertyOf(*profile, 23), 7u);
        // This 0 is a stored value of the fallback row. A missing property would have come back as
        // 0xDEAD.
        EXPECT_EQ(PropertyOf(*profile, 0), 0u);
    }
    ProfilePtr hob = Detect(u"C:\\Games\\HOB.exe");
    EXPECT_EQ(hob->AppId, 116u);
    EXPECT_EQ(Text(hob->DisplayName), u"White List App");
}

TEST_F(AppProfileDetect, PackagedApplications) {
    // With a package, the path to match is a backslash plus the package name, and the version is
    // the package's own. The host executable survives only in PackagedExeName.
    tdnwin32::SetPackage(u"Microsoft.ZuneVideo", 10, 17, 1234, 5);
    ProfilePtr video = Detect(u"C:\\Windows\\System32\\WWAHost.exe");
    EXPECT_EQ(video->IsPackagedApp, 1u);
    EXPECT_EQ(Text(video->PackagedExeName), u"WWAHost.exe");
    EXPECT_EQ(Text(video->ExePath), u"\\Microsoft.ZuneVideo");
    EXPECT_EQ(Text(video->FileVersion), u"10.17.1234.5");
    EXPECT_EQ(video->AppId, 245u);

    // Windows 7 knows no packages: the host is an ordinary executable.
    tdnwin32::SetWindowsVersion(6, 1);
    // Host and package are still those set above and only the Windows version changed, so the
    // differing result comes from the version check alone.
    ProfilePtr old = Detect();
    EXPECT_EQ(old->IsPackagedApp, 0u);
    EXPECT_EQ(Text(old->ExePath), u"C:\\Windows\\System32\\WWAHost.exe");
    EXPECT_EQ(Text(old->DisplayName), u"Undetected");

    // A host without a package identity matches nothing and names nothing.
    tdnwin32::SetWindowsVersion(10, 0);
    tdnwin32::SetPackage(u"", 0, 0, 0, 0);
    ProfilePtr orphan = Detect(u"C:\\Windows\\System32\\clr.exe");
    // The flag is 1 although the package name is empty, so it does not by itself mean that a
    // package was identified. DisplayName is then null rather than "Undetected", and callers must
    // cope with both.
    EXPECT_EQ(orphan->IsPackagedApp, 1u);
    EXPECT_EQ(orphan->AppId, 0u);
    EXPECT_EQ(orphan->DisplayName, nullptr);
}

// An override is decided before the detection switch and before the process is looked at. With the
// override at 0 the switch applies, and even when it is off dwm.exe is still recognised as id 20.
TEST_F(AppProfileDetect, ManualOverrideAndDetectionSwitch) {
    struct Case {
        UINT manual;
        UINT detect;
        const char16_t* host;
        UINT id;
        const char16_t* name;
    };
    // With the top bit set, the remaining bits are the id: 0x80000014 gives 0x14, which is 20.
    // 0x80000145 gives 325, just above id 324, and is refused, as is id 1. Without the top bit
    // only small codes count: 1 turns detection off, 2 picks id 2, 3 picks id 99, and 5 is
    // invalid.
    const Case cases[] = {
        {0x80000014, 1, kGame, 20, u"DWM"},
        {0x80000145, 1, kGame, 0, u"Invalid Manual Override"},
        {0x80000001, 1, kGame, 0, u"Invalid Manual Override"},
        {5, 1, kGame, 0, u"Invalid Manual Override"},
        {1, 1, u"C:\\x\\GTA5.exe", 0, u"App Detect Disabled"},
        {2, 1, kGame, 2, u"AFRFriendlyD3D"},
        {3, 1, kGame, 99, u"Render All 1x1"},
        {0x80000004, 1, kGame, 4, nullptr},  // an id without a row names nothing
        {0, 0, u"C:\\x\\GTA5.exe", 0, u"App Detect Disabled"},
        {0, 0, u"C:\\Windows\\System32\\dwm.exe", 20, u"DWM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.manual) + " " + std::to_string(c.detect));
        // Both words are written for every case, since a value left from the previous one would
        // still be in force.
        Word(MgpuSettings::ManualProfileOverride) = c.manual;
        Word(MgpuSettings::AppDetectEnable) = c.detect;
        ProfilePtr profile = Detect(c.host);
        EXPECT_EQ(profile->AppId, c.id);
        // A null name is expected as the text "(null)", which keeps it distinct from an empty
        // name.
        EXPECT_EQ(Text(profile->DisplayName), c.name ? std::u16string(c.name) : u"(null)");
        // An override looks at nothing of the process.
        if (c.manual) {
            // The path stays empty although a host was set, which proves the override returned
            // before reading it.
            EXPECT_EQ(Text(profile->ExePath), u"");
        }
    }
}

// A TDM entry replaces the path to match with a pseudo path, and the ordinary table match then
// runs on that. The id therefore still comes from the table: TDM 3 leads to the RenderAll path and
// so to id 99.
TEST_F(AppProfileDetect, DatabaseChoosesPseudoExecutables) {
    OpenKernel();
    struct Case {
        const char* what;
        std::vector<RecordEntry> entries;
        UINT id;
        const char16_t* matchPath;
        UINT forced;
    };
    // Entry names ignore case and short values lose their blanks, but eight blanks before the 3
    // are kept and the value is then no number. TDM 4 takes its path from TDM_EXE, whichever entry
    // comes first, and the colon becomes a backslash: " Games:game.exe " turns into
    // "Games\game.exe". A leading colon means any directory, so ":GTA5.exe" becomes "*\GTA5.exe"
    // and matches id 193. An oversized second TDM_EXE wipes the good first one, which leaves TDM 4
    // without effect.
    const Case cases[] = {
        {"TDM 3 with blanks", {{"TDM", u" 3 "}}, 99, u"*\\RenderAll-1x1.exe", 1},
        {"TDM 0", {{"tdm", u"0"}}, 3, u"*\\ForceSingleGPU.exe", 1},
        {"TDM 2", {{"TDM", u"2"}}, 2, u"*\\AFR-FriendlyD3D.exe", 1},
        {"TDM 5", {{"TDM", u"5"}}, 117, u"*\\AFR-CompatibleD3D.exe", 1},
        {"TDM 1", {{"TDM", u"1"}}, 0, kGame, 0},
        {"TDM 7", {{"TDM", u"7"}}, 0, kGame, 0},
        {"TDM letter", {{"TDM", u"x3"}}, 0, kGame, 0},
        {"TDM long value keeps its blanks", {{"TDM", u"        3"}}, 0, kGame, 0},
        {"TDM 4 with directory", {{"TDM_EXE", u" Games:game.exe "}, {"TDM", u"4"}}, 0, u"Games\\game.exe", 1},
        {"TDM 4 leading colon", {{"TDM", u"4"}, {"TDM_EXE", u":GTA5.exe"}}, 193, u"*\\GTA5.exe", 1},
        {"TDM 4 without a name", {{"TDM", u"4"}}, 0, kGame, 0},
        {"TDM_EXE too long clears", {{"TDM_EXE", u"GTA5.exe"}, {"TDM_EXE", std::u16string(1024, u'a')}, {"TDM", u"4"}},
         0, kGame, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Records stay registered until cleared, so without this a case could read the record of
        // the one before.
        simkmd::ClearProfileRecords();
        AddRecord(u"game.exe", DriverRecord(c.entries));
        ProfilePtr profile = Detect(kGame);
        EXPECT_EQ(profile->AppId, c.id);
        EXPECT_EQ(Text(profile->MatchPath), c.matchPath);
        EXPECT_EQ(profile->ForcedByTdm, c.forced);
        // Only MatchPath is redirected. ExePath must keep naming the real executable, even when
        // the match was forced.
        EXPECT_EQ(Text(profile->ExePath), kGame);
    }
}

// AntiStuttering sets property 55 and Swiftlatch sets property 102, in each case from the text
// after "::". "anything::0" turns the table's 1 into 0, while "::7" stores 0 and not 7, so the
// number is not passed through as it is.
TEST_F(AppProfileDetect, DatabaseSwitchesOverrideTableProperties) {
    OpenKernel();
    struct Case {
        std::vector<RecordEntry> entries;
        UINT id;
        UINT value;
    };
    // Row 193 carries property 55 = 1 in the table.
    const Case cases[] = {
        {{{"AntiStuttering", u"anything::0"}}, 55, 0},
        {{{"antistuttering", u" x::1 "}}, 55, 1},
        {{{"AntiStuttering", u"0"}}, 55, 1},  // without "::" the table value stays
        {{{"Swiftlatch", u"on::1"}}, 102, 1},
        {{{"Swiftlatch", u"::7"}}, 102, 0},
    };
    for (const Case& c : cases) {
        simkmd::ClearProfileRecords();
        AddRecord(u"GTA5.exe", DriverRecord(c.entries));
        ProfilePtr profile = Detect(u"C:\\Games\\GTAV\\GTA5.exe");
        EXPECT_EQ(profile->AppId, 193u);
        EXPECT_EQ(PropertyOf(*profile, c.id), c.value);
        // No override may still be waiting once detection is done; each must have reached a
        // property list or been dropped.
        EXPECT_EQ(profile->PendingOverrides.Count, 0u);
    }
    // A Direct3D 9 adapter takes the override into its own list.
    facts_.ApiKind = 1;
    simkmd::ClearProfileRecords();
    AddRecord(u"GTA5.exe", DriverRecord({{"Swiftlatch", u"::1"}}));
    // The host is still GTA5.exe from the last case. The override must be found through the
    // Direct3D 9 lookup while the 10 list stays empty.
    ProfilePtr d3d9 = Detect();
    EXPECT_EQ(PropertyOf(*d3d9, 102), 1u);
    EXPECT_EQ(d3d9->Properties10.Count, 0u);
}

TEST_F(AppProfileDetect, LimiterValuesByOp) {
    OpenKernel();
    // The names map to limiter ids: Tars_PFEnable is 0, tars_level 1, Tars_MinFRate 2 and
    // Tars_MaxFRate 3. "a::0x90" shows that hexadecimal values are accepted after the separator,
    // and nothing here supplies id 4.
    AddRecord(u"game.exe", DriverRecord({{"Tars_MinFRate", u"40"},
                                         {"Tars_MaxFRate", u"a::0x90"},
                                         {"tars_level", u" 3 "},
                                         {"Tars_PFEnable", u"x::1"}}));
    ProfilePtr profile = Detect(kGame);
    // Op 4 reads whole values; op 3 reads what follows "::" and wins for the same id.
    EXPECT_EQ(TarsoOf(*profile, 2), 40u);
    EXPECT_EQ(TarsoOf(*profile, 3), 0x90u);
    EXPECT_EQ(TarsoOf(*profile, 1), 3u);
    EXPECT_EQ(TarsoOf(*profile, 0), 1u);
    EXPECT_EQ(TarsoOf(*profile, 4), 0xDEADu);

    // Each op runs alone on an emptied list, otherwise entries left by Detect or by the previous
    // op would answer. What Remove returns is freed here by the caller.
    for (UINT op : {3u, 4u}) {
        while (profile->TarsoValues.Head) tdn::FreeAligned(profile->TarsoValues.Remove(profile->TarsoValues.Head));
        profile->LoadTarsoSettings(op);
        EXPECT_EQ(TarsoOf(*profile, 2), op == 4 ? 40u : 0xDEADu);
        // Op 4 reads "a::0x90" as a whole, finds no number and stores 0. Op 3 stores nothing at
        // all for a value without "::", which is why id 2 gives 0xDEAD in the line above.
        EXPECT_EQ(TarsoOf(*profile, 3), op == 3 ? 0x90u : 0u);
    }
}

TEST_F(AppProfileDetect, DatabaseLookupOrderAndNames) {
    OpenKernel();
    tdnwin32::SetEnvironmentValue(u"SteamAppId", u"570808");
    // Cleared after OpenKernel and just before Detect, so that the count below covers this one
    // detection.
    simkmd::ClearLog();
    ProfilePtr profile = Detect(kGame);
    ASSERT_EQ(profile->AppId, 296u);
    // Path, file name, launcher identifier: for the driver profile (op 3), then the limiter's
    // whole values (op 4) and its "::" values (op 3).
    struct Query {
        std::u16string name, path;
        UINT subCode;
    };
    std::vector<Query> queries;
    for (const auto& e : simkmd::Escapes()) {
        if (e.code != simkmd::kEscapeProfileQuery) continue;
        // The query data starts 208 bytes into the packet, with the name at offset 4 and the
        // directory at 516. The 512 bytes between them hold 256 two-byte characters, terminator
        // included.
        const BYTE* in = e.packet.data() + 208;
        queries.push_back({std::u16string(reinterpret_cast<const char16_t*>(in + 4)),
                           std::u16string(reinterpret_cast<const char16_t*>(in + 516)), e.subCode});
    }
    // The loop below indexes up to queries[8], so a wrong count has to end the test here.
    ASSERT_EQ(queries.size(), 9u);
    // Op 3 goes out as sub-code 7 and op 4 as sub-code 12, so the rounds run op 3, op 4, op 3.
    const UINT subCodes[] = {7, 12, 7};
    for (unsigned round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Each round takes three queries in a row; round 1, for example, starts at queries[3].
        const Query* q = &queries[round * 3];
        EXPECT_EQ(q[0].name, u"game.exe");
        EXPECT_EQ(q[0].path, u"C:\\Games\\Nothing\\");
        EXPECT_EQ(q[1].name, u"game.exe");
        EXPECT_EQ(q[1].path, u"");
        EXPECT_EQ(q[2].name, u"SteamAppId:570808");
        EXPECT_EQ(q[2].path, u"");
        for (unsigned k = 0; k < 3; ++k) EXPECT_EQ(q[k].subCode, subCodes[round]);
    }

    // A directory of 256 characters or more sends its last 255.
    std::u16string deep = u"C:\\" + std::u16string(300, u'd') + u"\\game.exe";
    simkmd::ClearLog();
    ProfilePtr deepProfile = Detect(deep);
    // The list is held in a local because first points into it and is read after the loop.
    const std::vector<simkmd::EscapeRecord> escapes = simkmd::Escapes();
    const simkmd::EscapeRecord* first = nullptr;
    for (const auto& e : escapes)
        if (e.code == simkmd::kEscapeProfileQuery && !first) first = &e;
    ASSERT_NE(first, nullptr);
    // Cutting the eight characters of "game.exe" leaves the directory with its closing backslash:
    // 3 + 300 + 1 = 304 characters. The last 255 start at index 49, so the front of the path is
    // lost and the end nearest the file is kept.
    std::u16string dir = deep.substr(0, deep.size() - 8);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(first->packet.data() + 208 + 516)),
              dir.substr(dir.size() - 255));
}

// One identifier is formed, as the variable's name, a colon and its value. The order is
// SteamAppId, upc_product_id, ContentId, EALaunchCode, and the first usable one wins.
TEST_F(AppProfileDetect, LauncherIdentifiersInOrderWhenTheDatabaseKnowsNothing) {
    OpenKernel();
    struct Case {
        const char* what;
        std::vector<std::pair<std::u16string, std::u16string>> env;
        const char16_t* launcher;
        UINT id;
    };
    // An empty variable is passed over, so an empty SteamAppId lets upc_product_id through. A
    // value of 1024 characters is too long and gives no identifier. An identifier without a table
    // row, such as upc_product_id:4311, is still recorded, but the id stays 0.
    const Case cases[] = {
        {"steam", {{u"SteamAppId", u"570808"}}, u"SteamAppId:570808", 296},
        {"lower-case steam id of a telling row", {{u"SteamAppId", u"19900"}}, u"SteamAppId:19900", 19},
        {"empty steam skipped", {{u"SteamAppId", u""}, {u"upc_product_id", u"4311"}}, u"upc_product_id:4311", 0},
        {"steam before uplay", {{u"upc_product_id", u"1"}, {u"SteamAppId", u"637650"}}, u"SteamAppId:637650", 310},
        {"content id before EA", {{u"EALaunchCode", u"ea"}, {u"ContentId", u"origin"}}, u"ContentId:origin", 0},
        {"EA last", {{u"EALaunchCode", u"Origin.OFR"}}, u"EALaunchCode:Origin.OFR", 0},
        {"too long", {{u"SteamAppId", std::u16string(1024, u'9')}}, u"", 0},
        {"none", {}, u"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A SteamAppId left from an earlier case would win over the later variables and hide their
        // order.
        tdnwin32::ClearEnvironment();
        for (const auto& [k, v] : c.env) tdnwin32::SetEnvironmentValue(k, v);
        ProfilePtr profile = Detect(kGame);
        EXPECT_EQ(Text(profile->LauncherId), c.launcher);
        EXPECT_EQ(profile->AppId, c.id);
        if (c.id) {
            EXPECT_EQ(profile->MatchSource, AppMatchSource::LauncherId);
        }
    }
}

TEST_F(AppProfileDetect, LauncherIdentifiersNeedTheDatabaseLookup) {
    tdnwin32::SetEnvironmentValue(u"SteamAppId", u"570808");
    // Without kernel access no launcher identifier is formed.
    ProfilePtr noKernel = Detect(kGame);
    EXPECT_EQ(Text(noKernel->LauncherId), u"");
    EXPECT_EQ(Text(noKernel->DisplayName), u"Undetected");

    OpenKernel();
    // With the driver profile switched off the launcher match goes too, although the kernel is
    // open and SteamAppId is still set.
    Word(MgpuSettings::DisableDriverProfile) = 1;
    ProfilePtr disabled = Detect(kGame);
    EXPECT_EQ(Text(disabled->DisplayName), u"Undetected");

    // A record for the executable ends the lookup before the launcher step.
    Word(MgpuSettings::DisableDriverProfile) = 0;
    AddRecord(u"game.exe", DriverRecord({{"Other", u"1"}}));
    // The entry "Other" sets none of the fields checked here. The mere presence of a record for
    // game.exe is enough to keep the Steam id from being tried.
    ProfilePtr known = Detect(kGame);
    EXPECT_EQ(Text(known->LauncherId), u"");
    EXPECT_EQ(known->AppId, 0u);

    // A record found through the launcher identifier is read like any other.
    simkmd::ClearProfileRecords();
    AddRecord(u"SteamAppId:570808", DriverRecord({{"TDM", u"0"}}));
    ProfilePtr byLauncher = Detect(kGame);
    // The table would give 296 for this Steam id. The record's TDM 0 comes first and redirects the
    // match to ForceSingleGPU, which is id 3.
    EXPECT_EQ(byLauncher->AppId, 3u);
    EXPECT_EQ(byLauncher->ForcedByTdm, 1u);
}

// A record is parsed only within the bytes the driver returned; a malformed one gives nothing.
TEST(AppProfileDriverRecord, MalformedRecordsAreRejectedWhole) {
    // The context is the case's own counter, so the number of callbacks can be checked apart from
    // the return value.
    auto visit = [](void* context, const char*, const BYTE*, UINT) { ++*static_cast<int*>(context); };
    std::vector<uint8_t> good = DriverRecord({{"TDM", u"3"}, {"TDM_EXE", u"a.exe"}});
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool ok;
        int visits;
    };
    // In this record and in valueCut the first entry is good and only the second is broken.
    // Expecting 0 visits means that the whole record has to be checked before the first callback
    // runs.
    std::vector<uint8_t> pastEnd = DriverRecord({{"TDM", u"3"}, {"TDM_EXE", u"a.exe", 0x7FFFFFF0u}});
    std::vector<uint8_t> headerCut(good.begin(), good.begin() + good.size() - 16);
    std::vector<uint8_t> valueCut = DriverRecord({{"TDM", u"3"}, {"AntiStuttering", u"x::1", 12}});
    valueCut.resize(valueCut.size() - 8);
    // A record with no entries is valid and simply visits nothing, unlike an empty buffer. The
    // count 0xFFFFFFFF is there because multiplying it by an entry size in 32 bits wraps round, so
    // a bounds check on the product could pass by mistake.
    const Case cases[] = {
        {"well formed", good, true, 2},
        {"empty", {}, false, 0},
        {"short header", std::vector<uint8_t>(good.begin(), good.begin() + 7), false, 0},
        {"no entries", DriverRecord({}), true, 0},
        {"count beyond the bytes", DriverRecord({{"TDM", u"3"}}, 1000), false, 0},
        {"huge count", DriverRecord({{"TDM", u"3"}}, 0xFFFFFFFFu), false, 0},
        {"value past the end", pastEnd, false, 0},
        {"entry header past the end", headerCut, false, 0},
        {"value cut short", valueCut, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An exact-size heap copy, so that a read past the end is caught.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[c.bytes.size() ? c.bytes.size() : 1]);
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!c.bytes.empty()) std::memcpy(exact.get(), c.bytes.data(), c.bytes.size());
        int visits = 0;
        EXPECT_EQ(tdn::WalkDriverRecord(exact.get(), UINT(c.bytes.size()), visit, &visits), c.ok);
        EXPECT_EQ(visits, c.visits);
    }
}

TEST_F(AppProfileDetect, MalformedDatabaseRecordsLeaveNoProfile) {
    OpenKernel();
    // The first record claims three entries and holds two, the second gives one value an
    // impossible size, and the third is five bytes long. The first two also carry a sound TDM or
    // AntiStuttering entry, which must not take effect on its own.
    const std::vector<uint8_t> records[] = {
        DriverRecord({{"TDM", u"3"}, {"AntiStuttering", u"x::1"}}, 3),
        DriverRecord({{"AntiStuttering", u"x::1"}, {"TDM", u"3", 0xFFFFFFF0u}}),
        std::vector<uint8_t>{1, 0, 0, 0, 1},
    };
    for (const auto& bytes : records) {
        simkmd::ClearProfileRecords();
        AddRecord(u"game.exe", bytes);
        ProfilePtr profile = Detect(kGame);
        EXPECT_EQ(profile->AppId, 0u);
        EXPECT_EQ(profile->ForcedByTdm, 0u);
        EXPECT_EQ(PropertyOf(*profile, 55), 0xDEADu);
    }
    // A reply that claims more bytes than were asked for is refused, not read.
    simkmd::ClearProfileRecords();
    AddRecord(u"game.exe", DriverRecord({{"TDM", u"3"}}));
    BYTE buffer[8] = {};
    UINT64 handle = 0;
    UINT count = 0;
    // The read needs the handle from a successful query, so a failure here must stop the test.
    ASSERT_EQ(tdn::QueryDriverProfile(&facts_, 3, u"game.exe", &handle, &count), 0);
    simkmd::TamperEscape({simkmd::kEscapeProfileRead, {}, 4096u, {}, {}, 0, 1});
    // The size goes in as the room available. After the refused reply, which claims 4096 bytes, it
    // must still be 8.
    UINT size = sizeof buffer;
    EXPECT_NE(tdn::ReadDriverProfile(&facts_, buffer, handle, &size), 0);
    EXPECT_EQ(size, sizeof buffer);
}

TEST_F(AppProfileDetect, QueriesNeedKernelAccessAndAName) {
    // Both start nonzero, so the zeros expected further down must have been written by the call.
    UINT64 handle = 7;
    UINT count = 9;
    EXPECT_EQ(tdn::QueryDriverProfile(nullptr, 3, u"game.exe", &handle, &count), 1);
    EXPECT_EQ(tdn::QueryDriverProfile(&facts_, 3, u"game.exe", &handle, &count), 1);  // no kernel adapter
    OpenKernel();
    // A three-character name is refused with the same status 1 as a missing adapter.
    EXPECT_EQ(tdn::QueryDriverProfile(&facts_, 3, u"a.e", &handle, &count), 1);
    simkmd::ClearLog();
    // An unknown name is not an error: the call returns 0 and reports it through a zero handle and
    // a zero count.
    EXPECT_EQ(tdn::QueryDriverProfile(&facts_, 3, u"none.exe", &handle, &count), 0);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(simkmd::Escapes().size(), 1u);
}

// The vendor driver's per-thread record can take the process out of the table match.
TEST_F(AppProfileDetect, VendorRecordSkipsTheTableMatch) {
    tdn::TlsSlot* slot = tdn::CreateTlsSlot();
    ASSERT_NE(slot, nullptr);
    facts_.VendorTls = slot;
    // The record points at this array, so changing the entries between cases is enough; the record
    // itself is not rebuilt.
    tdn::VendorVrEntry entries[2] = {};
    tdn::VendorThreadRecord record = {tdn::kVendorThreadRecordVr, 0, entries};
    // The pattern is cleared first and copied without a terminator, so a 260-character pattern
    // leaves no zero behind it. The copy has no bound of its own, so a case must not use a longer
    // one.
    auto setPattern = [](tdn::VendorVrEntry& e, const std::u16string& p, UINT on, UINT level) {
        std::memset(e.Pattern, 0, sizeof e.Pattern);
        std::memcpy(e.Pattern, p.data(), p.size() * sizeof(char16_t));
        e.On = on;
        e.Level = level;
    };
    struct Case {
        const char* what;
        UINT kind;
        std::u16string first;
        UINT firstOn, firstLevel;
        std::u16string second;
        UINT secondOn, secondLevel;
        bool skipped;
    };
    // The match is skipped only for kind 30. If the first entry is on and its pattern fits
    // FullscreenVR, ignoring case, its level decides alone: 0xFFFFAD00 passes, while 0xFFFFAD01
    // ends the check even though the second entry would have passed. Otherwise the second entry
    // counts, if it is on, its pattern is empty or only stars, and its level is not too high.
    const Case cases[] = {
        {"fullscreen VR", 30, u"fullscreen*", 1, 0xFFFFAD00u, u"x", 0, 0, true},
        {"level above the limit stops", 30, u"FullscreenVR", 1, 0xFFFFAD01u, u"*", 1, 0, false},
        {"first off, second empty", 30, u"FullscreenVR", 0, 0, u"", 1, 5, true},
        {"second only stars", 30, u"other", 1, 0, u"**", 1, 0, true},
        {"second not empty", 30, u"other", 1, 0, u"a*", 1, 0, false},
        {"second level too high", 30, u"", 0, 0, u"*", 1, 0xFFFFFFFFu, false},
        {"another kind", 29, u"FullscreenVR", 1, 0, u"*", 1, 0, false},
        {"pattern without terminator", 30, std::u16string(260, u'*'), 1, 0, u"", 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        record.Kind = c.kind;
        setPattern(entries[0], c.first, c.firstOn, c.firstLevel);
        setPattern(entries[1], c.second, c.secondOn, c.secondLevel);
        // The slot holds a value per thread, so Detect has to run on this same thread to see the
        // record.
        ASSERT_TRUE(TlsSetValue(slot->Index, &record));
        ProfilePtr profile = Detect(u"C:\\Games\\GTAV\\GTA5.exe");
        // GTA5.exe is normally id 193, so 0 can only mean that the table match was left out.
        EXPECT_EQ(profile->AppId, c.skipped ? 0u : 193u);
        if (c.skipped) {
            EXPECT_EQ(profile->DisplayName, nullptr);
        }
    }
    // The record is a local, so the slot must stop pointing at it before it goes out of scope.
    TlsSetValue(slot->Index, nullptr);
    tdn::ReleaseTlsSlot(slot);
}

// Kind 2 loads the Direct3D 10/11 lists and kind 1 the Direct3D 9 lists. Kind 0 loads both
// property lists but no resource rules.
TEST_F(AppProfileDetect, ApiKindChoosesTheListsLoaded) {
    struct Case {
        UINT api;
        UINT props10;
        UINT props9;
        bool rules10;
        bool rules9;
    };
    // Row 2: four properties and one rule group for each API.
    const Case cases[] = {{2, 4, 0, true, false}, {1, 0, 4, false, true}, {0, 4, 4, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.api);
        facts_.ApiKind = c.api;
        ProfilePtr profile = Detect(u"C:\\Tests\\AFR-FriendlyD3D.exe");
        ASSERT_EQ(profile->AppId, 2u);
        EXPECT_EQ(profile->Properties10.Count, c.props10);
        EXPECT_EQ(profile->Properties9.Count, c.props9);
        EXPECT_EQ(profile->ResourceRules10[2].Count, c.rules10 ? 1u : 0u);
        EXPECT_EQ(profile->ResourceRules9[2].Count, c.rules9 ? 1u : 0u);
        // A version stays 0 when the property list it belongs to was not loaded.
        EXPECT_EQ(profile->ProfileVersion10, c.props10 ? 3u : 0u);
        EXPECT_EQ(profile->ProfileVersion9, c.props9 ? 1u : 0u);
    }
}

TEST_F(AppProfileDetect, OutOfMemoryLeavesListsShortAndDetectionGoesOn) {
    // Each round moves the first failing allocation one step further, so detection is interrupted
    // at twelve different points.
    for (unsigned skip = 0; skip < 12; ++skip) {
        SCOPED_TRACE(skip);
        // Built before the failures are armed, so that only allocations made by Detect are hit.
        ProfilePtr profile(new tdn::AppProfile(words_.data(), nullptr, &facts_));
        ASSERT_NE(profile, nullptr);
        tdnwin32::SetHostExecutable(u"C:\\Steam\\PUBG\\TslGame.exe");
        tdnwin32::FailHeapAlloc(skip, 1000);
        EXPECT_EQ(profile->Detect(), 0);
        tdnwin32::ClearFailures();
        // The id must be right however early memory runs out. The property list may be cut short,
        // so only its upper bound is checked.
        EXPECT_EQ(profile->AppId, 296u);
        EXPECT_LE(profile->Properties10.Count, 10u);
    }
}

}  // namespace
