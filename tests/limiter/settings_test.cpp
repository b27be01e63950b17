// The limiter's values from the registry, per application, and merged with the profile block.
#include "limiter_fixture.h"

#include <functional>

namespace limiter_test {
namespace {

using SettingsTest = LimiterTest;

// Loads the limiter's settings from a simulated registry and compares what lands in the
// process-wide tdn::Tarso. The order within a case matters: Fresh() resets the machine and process
// state, the case writes its registry values, the profile block is put in place, and only then
// does TarsoLoadSettings read and merge them. Another test follows how the executable's path
// becomes a section name and which existing section is picked. The last one checks the values of
// the input events and the range their Alpha is held to.
TEST_F(SettingsTest, RegistryValuesAndProfileMerge) {
    struct Case {
        const char* name;
        std::function<void()> setUp;
        tdn::TarsoProfileBlock block;
        INT32 min, max, thresh;
        UINT level, enable;
    };
    const tdn::TarsoProfileBlock none = {0, 0, 0, 0, 0};
    // In the profile cases the block's 6, 40, 120 and 300 come out as level, minimum, maximum and
    // threshold.
    const Case cases[] = {
        {"defaults", [] {}, none, 70, 144, 150, 2, 0},
        {"a minimum below the range is raised to it", [] { SetTarsoDword(u"SETTINGS", "MinFramerateDefault", 20); },
         none, 30, 144, 150, 2, 0},
        {"a maximum below the minimum is raised to it", [] { SetTarsoDword(u"SETTINGS", "MaxFramerateDefault", 50); },
         none, 70, 70, 150, 2, 0},
        {"a maximum of 0 stays 0", [] { SetTarsoDword(u"SETTINGS", "MaxFramerateDefault", 0); }, none, 70, 0, 150, 2, 0},
        {"a maximum above the range is lowered to it", [] { SetTarsoDword(u"SETTINGS", "MaxFramerateDefault", 500); },
         none, 70, 300, 150, 2, 0},
        {"the string 0x20 reads as 32", [] { SetTarsoString(u"SETTINGS", "LoadingScreenDrawsThreshDefault_TDN", "0x20"); },
         none, 70, 144, 32, 2, 0},
        {"octal and leading blanks as %i reads them",
         [] { SetTarsoString(u"SETTINGS", "LoadingScreenDrawsThreshDefault_TDN", "  010"); }, none, 70, 144, 8, 2, 0},
        {"a string that is no number keeps the default",
         [] { SetTarsoString(u"SETTINGS", "LoadingScreenDrawsThreshDefault_TDN", "many"); }, none, 70, 144, 150, 2, 0},
        {"a string longer than the buffer keeps the default",
         [] { SetTarsoString(u"SETTINGS", "LoadingScreenDrawsThreshDefault_TDN", "7" + std::string(600, '0')); }, none,
         70, 144, 150, 2, 0},
        {"four binary bytes read as a number",
         [] {
             // 99 lies between the minimum of 70 and the upper limit of 300, so no clamp can hide
             // a misread value.
             DWORD v = 99;
             tdnwin32::SetRegistryValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\QEL\\Tarso", u"MaxFramerateDefault", REG_BINARY,
                                        &v, 4);
         },
         none, 70, 99, 150, 2, 0},
        {"HKEY_CURRENT_USER wins over HKEY_LOCAL_MACHINE",
         [] {
             SetTarsoDword(u"SETTINGS", "MinFramerateDefault", 40);
             SetTarsoDword(u"SETTINGS", "MinFramerateDefault", 50, HKEY_CURRENT_USER);
         },
         none, 50, 144, 150, 2, 0},
        {"the profile block replaces what it gives and enables", [] {}, {1, 6, 40, 120, 300}, 40, 120, 300, 6, 1},
        {"a profile block of zeros changes nothing", [] { SetTarsoDword(u"SETTINGS", "ProfileEnableDefault", 1); },
         none, 70, 144, 150, 2, 1},
        {"bit 28: no profile values, but the clamps apply",
         [] {
             // The profile's 40, 120 and 300 must not appear, while the 10 still comes out as 30,
             // the lower end of the range.
             SetTarsoDword(u"SETTINGS", "TarsoLevelDefault", 1u << 28);
             SetTarsoDword(u"SETTINGS", "MinFramerateDefault", 10);
         },
         {1, 6, 40, 120, 300}, 30, 144, 150, 1u << 28, 0},
        {"the application's section overrides what it names",
         [] {
             // The minimum comes from APP and the maximum from SETTINGS, so sections are merged
             // value by value, not chosen as a whole.
             SetTarsoDword(u"APP", "MinFramerateDefault", 45);
             SetTarsoDword(u"SETTINGS", "MaxFramerateDefault", 100);
         },
         none, 45, 100, 150, 2, 0},
        {"Folder/Name is preferred over Name",
         [] {
             SetTarsoDword(u"APP", "MinFramerateDefault", 45);
             SetTarsoDword(u"APP/APP", "MinFramerateDefault", 55, HKEY_CURRENT_USER);
         },
         none, 55, 144, 150, 2, 0},
        {"bit 28 ignores the application's section",
         [] {
             // Without the bit this 45 would be the minimum, as in the case that names only APP.
             SetTarsoDword(u"SETTINGS", "TarsoLevelDefault", 1u << 28);
             SetTarsoDword(u"APP", "MinFramerateDefault", 45);
         },
         none, 70, 144, 150, 1u << 28, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        c.setUp();
        // Set after Fresh(), which initialises the limiter state again, and before the load that
        // merges it.
        tdn::Tarso.Profile = c.block;
        EXPECT_TRUE(tdn::TarsoLoadSettings());
        EXPECT_EQ(tdn::Tarso.MinFramerate, c.min);
        EXPECT_EQ(tdn::Tarso.MaxFramerate, c.max);
        EXPECT_EQ(tdn::Tarso.LoadingScreenDrawsThresh, c.thresh);
        EXPECT_EQ(tdn::Tarso.TarsoLevelFlags, c.level);
        EXPECT_EQ(tdn::Tarso.ProfileEnable, c.enable);
    }
}

TEST_F(SettingsTest, ApplicationSectionNames) {
    struct Case {
        const char* exe;
        const char* name;  // Folder/Name candidate
    };
    // Only the last extension is dropped, so bar.game.exe keeps "bar.game"; a file in the drive's
    // root has no folder to put in front.
    const Case cases[] = {
        {"C:\\Games\\Foo\\bar.exe", "Foo/bar"},
        {"C:\\bar.exe", "bar"},
        {"C:\\Games\\Foo\\bar.game.exe", "Foo/bar.game"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exe);
        Fresh();
        tdnwin32::SetHostExecutable(tdnwin32::Utf16(c.exe));
        char name[2 * MAX_PATH];
        tdn::TarsoAppSectionName(name, sizeof name);
        EXPECT_STREQ(name, c.name);
    }
    Fresh();
    tdnwin32::SetHostExecutable(u"C:\\Games\\Foo\\bar.exe");
    // The value x serves only to make the section exist. The section is found under the upper-case
    // form of the executable's name.
    SetTarsoDword(u"BAR", "x", 1);
    char section[2 * MAX_PATH];
    tdn::TarsoFindAppSection(section, sizeof section);
    EXPECT_STREQ(section, "BAR");
    // BAR still exists under the other root, so this shows the Folder/Name section winning while
    // both are present.
    SetTarsoDword(u"FOO/BAR", "x", 1, HKEY_CURRENT_USER);
    tdn::TarsoFindAppSection(section, sizeof section);
    EXPECT_STREQ(section, "FOO/BAR");
}

TEST_F(SettingsTest, EventsTakeTheirValuesWithAlphaKeptInRange) {
    // Alpha is held to 1 through 255: 0 is raised to 1 and 1000 lowered to 255, while
    // KeyPressedEvent, not set here, keeps its default of 8.
    SetTarsoDword(u"SETTINGS", "DIR_CHANGE_EVENT_ALPHA", 0);
    SetTarsoDword(u"SETTINGS", "KEY_HELD_EVENT_ALPHA", 1000);
    SetTarsoDword(u"SETTINGS", "KEY_HELD_EVENT_METHOD", 4);
    // Stored as 0xFFFFFFFB. It has to be read as a signed number to be raised to 1; read as
    // unsigned it would be a huge speed.
    SetTarsoDword(u"SETTINGS", "FAST_MOUSE_MOTION", DWORD(-5));
    tdn::TarsoLoadSettings();
    EXPECT_EQ(tdn::Tarso.DirChangeEvent.Alpha, 1u);
    EXPECT_EQ(tdn::Tarso.KeyHeldEvent.Alpha, 255u);
    EXPECT_EQ(tdn::Tarso.KeyHeldEvent.Method, 4u);
    EXPECT_EQ(tdn::Tarso.KeyPressedEvent.Alpha, 8u);
    EXPECT_EQ(tdn::Tarso.Settings.FastMouseMotion, 1);
}

}  // namespace
}  // namespace limiter_test
