#include "base/system_services.h"
#include "win32/machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace tdn {
namespace {

using tdnwin32::Utf8;

std::string Lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

class SystemServicesTest : public ::testing::Test {
protected:
    void SetUp() override { tdnwin32::ResetMachine(); }
    void TearDown() override { tdnwin32::ResetMachine(); }
};

// ---- Windows version ----------------------------------------------------------------------

TEST_F(SystemServicesTest, WindowsVersionAtLeast) {
    struct Case {
        DWORD major, minor;  // of the machine
        WORD wantMajor, wantMinor;
        bool expected;
    };
    const Case cases[] = {
        {6, 1, 6, 1, true},  {6, 1, 6, 0, true},  {6, 1, 6, 2, false}, {6, 1, 5, 2, true},
        {6, 1, 10, 0, false}, {10, 0, 6, 3, true}, {10, 0, 10, 0, true},
    };
    for (const Case& c : cases) {
        tdnwin32::SetWindowsVersion(c.major, c.minor);
        EXPECT_EQ(IsWindowsVersionAtLeast(c.wantMajor, c.wantMinor), c.expected)
            << c.major << "." << c.minor << " >= " << c.wantMajor << "." << c.wantMinor;
    }
}

// ---- Processors ---------------------------------------------------------------------------

const std::vector<ULONG_PTR> kFourCoresEightThreads = {0x03, 0x0C, 0x30, 0xC0};

TEST_F(SystemServicesTest, ProcessorCountsFollowTheAffinityMask) {
    struct Case {
        const char* name;
        ULONG_PTR affinity;
        bool affinityFails;
        bool topologyHidden;
        UINT logical;
        UINT cores;
    };
    const Case cases[] = {
        {"4 of 8 on two cores", 0x0F, false, false, 4, 2},
        {"4 of 8, one per core", 0x55, false, false, 4, 4},
        {"3 of 8 on two cores", 0x31, false, false, 3, 2},
        {"all", 0xFF, false, false, 8, 4},
        {"no topology: the mask's bits", 0x0F, false, true, 4, 4},
        {"mask unreadable", 0xFF, true, false, 1, 1},
        {"empty mask", 0x00, false, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tdnwin32::SetProcessorTopology(kFourCoresEightThreads, c.affinity);
        tdnwin32::SetAffinityQueryFails(c.affinityFails);
        tdnwin32::HideExport("kernel32.dll", "GetLogicalProcessorInformation", c.topologyHidden);
        EXPECT_EQ(CountLogicalProcessors(), c.logical);
        EXPECT_EQ(CountProcessorCores(), c.cores);
    }
}

TEST_F(SystemServicesTest, CoreCountModeChoosesTheCount) {
    struct Case {
        UINT mode;
        const char* vendor;
        UINT expected;
    };
    // Five logical processors of the mask on three cores.
    const Case cases[] = {
        {kCoreCountPhysical, "AuthenticQEL", 3}, {kCoreCountLogical, "GenuineIntel", 5},
        {kCoreCountVendorLogical, "AuthenticQEL", 5}, {kCoreCountVendorLogical, "GenuineIntel", 3},
        {kCoreCountVendorLogical, "AuthenticAMD", 3}, {7, "AuthenticQEL", 3},
    };
    tdnwin32::SetProcessorTopology(kFourCoresEightThreads, 0x1F);
    for (const Case& c : cases) {
        tdnwin32::SetCpuVendor(c.vendor);
        char vendor[13];
        ReadCpuVendor(vendor);
        EXPECT_STREQ(vendor, c.vendor);
        EXPECT_EQ(CountProcessorsForMode(c.mode), c.expected) << "mode " << c.mode << " on " << c.vendor;
    }
}

// ---- Package identity ---------------------------------------------------------------------

struct Outputs {
    WCHAR name[kPackageNameChars + 16];
    WCHAR version[kPackageVersionChars + 8];
    Outputs() {
        std::fill(std::begin(name), std::end(name), u'#');
        std::fill(std::begin(version), std::end(version), u'#');
    }
    bool NameUntouched() const {
        return std::all_of(std::begin(name), std::end(name), [](WCHAR c) { return c == u'#'; });
    }
    bool VersionUntouched() const {
        return std::all_of(std::begin(version), std::end(version), [](WCHAR c) { return c == u'#'; });
    }
};

// A kernel32 that answers with a record whose name is empty, or with a reply shorter than the
// record.
UINT32 g_fakeLength = 0;
LONG WINAPI FakePackageId(UINT32* length, BYTE* buffer) {
    if (!buffer || *length < g_fakeLength) {
        *length = g_fakeLength;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    std::memset(buffer, 0, *length);
    if (g_fakeLength >= sizeof(PACKAGE_ID) + 2) {
        auto* id = reinterpret_cast<PACKAGE_ID*>(buffer);
        id->name = reinterpret_cast<WCHAR*>(buffer + sizeof(PACKAGE_ID));
        id->version.Major = 9;
    }
    return ERROR_SUCCESS;
}

class PackageIdentityTest : public SystemServicesTest {
protected:
    void TearDown() override {
        tdnwin32::RegisterBuiltinExport("kernel32.dll", "GetCurrentPackageId",
                                        reinterpret_cast<void*>(&GetCurrentPackageId));
        SystemServicesTest::TearDown();
    }

public:
    void UseFake(UINT32 length) {
        g_fakeLength = length;
        tdnwin32::RegisterBuiltinExport("kernel32.dll", "GetCurrentPackageId", reinterpret_cast<void*>(&FakePackageId));
    }
};

TEST_F(PackageIdentityTest, PackagedProcess) {
    tdnwin32::SetPackage(u"Contoso.Game", 1, 2, 3, 4);
    Outputs out;
    EXPECT_EQ(GetPackageIdentity(out.name, nullptr, out.version, 0), S_OK);
    EXPECT_EQ(std::u16string(out.name), u"\\Contoso.Game");
    EXPECT_EQ(std::u16string(out.version), u"1.2.3.4");

    Outputs nameOnly;
    EXPECT_EQ(GetPackageIdentity(nameOnly.name, nullptr, nullptr, 0), S_OK);
    EXPECT_EQ(std::u16string(nameOnly.name), u"\\Contoso.Game");

    Outputs versionOnly;
    EXPECT_EQ(GetPackageIdentity(nullptr, nullptr, versionOnly.version, 0), S_OK);
    EXPECT_EQ(std::u16string(versionOnly.version), u"1.2.3.4");

    EXPECT_EQ(GetPackageIdentity(nullptr, nullptr, nullptr, 0), E_INVALIDARG);
}

TEST_F(PackageIdentityTest, LongNameStaysInTheBuffer) {
    tdnwin32::SetPackage(std::u16string(2000, u'n'), 65535, 65535, 65535, 65535);
    Outputs out;
    EXPECT_EQ(GetPackageIdentity(out.name, nullptr, out.version, 0), S_OK);
    std::u16string name(out.name);
    EXPECT_EQ(name.size(), kPackageNameChars - 1);
    EXPECT_EQ(name, u"\\" + std::u16string(kPackageNameChars - 2, u'n'));
    for (size_t i = kPackageNameChars; i < std::size(out.name); ++i) EXPECT_EQ(out.name[i], u'#');
    EXPECT_EQ(std::u16string(out.version), u"65535.65535.65535.65535");
}

TEST_F(PackageIdentityTest, FailuresLeaveTheOutputs) {
    struct Case {
        const char* name;
        void (*arrange)(PackageIdentityTest*);
        bool nameEmptied;
    };
    const Case cases[] = {
        {"not packaged", [](PackageIdentityTest*) {}, false},
        {"kernel32 does not load", [](PackageIdentityTest*) { tdnwin32::FailModuleLoad("kernel32.dll"); }, false},
        {"no GetCurrentPackageId",
         [](PackageIdentityTest*) {
             tdnwin32::SetPackage(u"Contoso.Game", 1, 0, 0, 0);
             tdnwin32::HideExport("kernel32.dll", "GetCurrentPackageId");
         },
         false},
        {"reply shorter than the record", [](PackageIdentityTest* t) { t->UseFake(8); }, false},
        {"empty package name", [](PackageIdentityTest* t) { t->UseFake(sizeof(PACKAGE_ID) + 2); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tdnwin32::ResetMachine();
        c.arrange(this);
        Outputs out;
        EXPECT_EQ(GetPackageIdentity(out.name, nullptr, out.version, 0), E_FAIL);
        if (c.nameEmptied) {
            EXPECT_EQ(out.name[0], 0);
        } else {
            EXPECT_TRUE(out.NameUntouched());
        }
        EXPECT_TRUE(out.VersionUntouched());
        TearDown();
    }
}

// ---- Wow64 --------------------------------------------------------------------------------

TEST_F(SystemServicesTest, IsWow64AsksKernel32) {
    struct Case {
        bool wow64;
        bool hidden;
        BOOL expected;
    };
    for (const Case& c : {Case{true, false, TRUE}, Case{false, false, FALSE}, Case{true, true, FALSE}}) {
        tdnwin32::SetWow64(c.wow64);
        tdnwin32::HideExport("kernel32.dll", "IsWow64Process", c.hidden);
        EXPECT_EQ(IsWow64(), c.expected) << "wow64 " << c.wow64 << " hidden " << c.hidden;
    }
}

// ---- Library loading ----------------------------------------------------------------------

const char kDriverName[] = "zuvuxp64.dll";
const std::string kSystemCopy = "C:\\Windows\\System32\\zuvuxp64.dll";
const std::string kAppCopy = "C:\\Program Files\\App\\zuvuxp64.dll";
const std::string kVendorDir = "C:\\Vendor\\Driver\\";
const std::string kVendorCopy = kVendorDir + kDriverName;

class LoadLibraryTest : public SystemServicesTest {
protected:
    void SetUp() override {
        SystemServicesTest::SetUp();
        tdnwin32::ClearLoadAttempts();
    }
    void TearDown() override {
        if (module) FreeLibrary(module);
        Restart();
        SystemServicesTest::TearDown();
    }
    void Install(const std::string& windowsPath) {
        ASSERT_TRUE(tdnwin32::InstallFile(windowsPath, PROBE_DLL_PATH)) << windowsPath;
        installed.push_back(windowsPath);
    }
    // A machine without the installed files.
    void Restart() {
        for (const std::string& p : installed) std::remove(tdnwin32::MapWindowsPath(p).c_str());
        installed.clear();
        tdnwin32::ResetMachine();
    }
    std::string LoadedFrom() {
        char path[MAX_PATH] = {};
        GetModuleFileNameA(module, path, MAX_PATH);
        return Lower(path);
    }
    std::vector<std::string> Attempts() {
        std::vector<std::string> a = tdnwin32::LoadAttempts();
        for (std::string& s : a) s = Lower(s);
        return a;
    }
    bool Attempted(const std::string& path) {
        std::vector<std::string> a = Attempts();
        return std::find(a.begin(), a.end(), Lower(path)) != a.end();
    }
    HMODULE module = nullptr;
    std::vector<std::string> installed;
};

TEST_F(LoadLibraryTest, DriverFromTheGivenDirectory) {
    Install(kVendorCopy);
    Install(kSystemCopy);
    module = LoadDriverLibrary(kDriverName, kVendorDir.c_str());
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(LoadedFrom(), Lower(kVendorCopy));
    EXPECT_EQ(Attempts(), std::vector<std::string>{Lower(kVendorCopy)});
    auto answer = reinterpret_cast<int (*)()>(reinterpret_cast<void (*)()>(GetProcAddress(module, "ProbeAnswer")));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
}

TEST_F(LoadLibraryTest, DriverInTheGivenDirectoryOnly) {
    Install(kSystemCopy);
    EXPECT_EQ(LoadDriverLibrary(kDriverName, kVendorDir.c_str()), nullptr);
    EXPECT_EQ(Attempts(), std::vector<std::string>{Lower(kVendorCopy)});
}

TEST_F(LoadLibraryTest, NoDirectorySearchesTheSystemDirectoryOnly) {
    for (const char* directory : {"", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(directory ? "empty directory" : "null directory");
        Restart();
        Install(kAppCopy);
        EXPECT_EQ(LoadDriverLibrary(kDriverName, directory), nullptr);
        EXPECT_FALSE(Attempted(kAppCopy));
        EXPECT_TRUE(Attempted(kSystemCopy));

        Install(kSystemCopy);
        module = LoadDriverLibrary(kDriverName, directory);
        ASSERT_NE(module, nullptr);
        EXPECT_EQ(LoadedFrom(), Lower(kSystemCopy));
        EXPECT_FALSE(Attempted(kAppCopy));
        FreeLibrary(module);
        module = nullptr;
    }
}

TEST_F(LoadLibraryTest, TooLongPathIsRefusedNotCut) {
    // "C:\" + letters + "\" + "zuvuxp64.dll": the joined path of `total` characters.
    struct Case {
        size_t total;
        bool tried;
    };
    for (const Case& c : {Case{MAX_PATH - 1, true}, Case{MAX_PATH, false}, Case{MAX_PATH + 40, false}}) {
        SCOPED_TRACE(c.total);
        tdnwin32::ClearLoadAttempts();
        std::string directory = "C:\\" + std::string(c.total - 4 - std::strlen(kDriverName), 'd') + "\\";
        std::string path = directory + kDriverName;
        ASSERT_EQ(path.size(), c.total);
        EXPECT_EQ(LoadDriverLibrary(kDriverName, directory.c_str()), nullptr);
        if (c.tried) {
            EXPECT_EQ(Attempts(), std::vector<std::string>{Lower(path)});
        } else {
            EXPECT_TRUE(Attempts().empty());
        }
    }
}

TEST_F(LoadLibraryTest, SearchFlagsDroppedWithoutAddDllDirectory) {
    // Only the application directory holds the file: it is found when the system-directory
    // flag had to be dropped and the default search runs.
    struct Case {
        bool hidden;
        bool loads;
    };
    for (const Case& c : {Case{false, false}, Case{true, true}}) {
        SCOPED_TRACE(c.hidden ? "AddDllDirectory missing" : "AddDllDirectory present");
        Restart();
        Install(kAppCopy);
        tdnwin32::HideExport("kernel32.dll", "AddDllDirectory", c.hidden);
        HMODULE m = LoadSystemLibrary(kDriverName, LOAD_LIBRARY_SEARCH_SYSTEM32);
        EXPECT_EQ(m != nullptr, c.loads);
        EXPECT_EQ(Attempted(kAppCopy), c.loads);
        if (m) FreeLibrary(m);
    }
}

}  // namespace
}  // namespace tdn
