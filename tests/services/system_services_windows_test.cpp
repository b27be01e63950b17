// The system services on Windows itself: the rules the stand-in machine's tests pin, where
// Windows' own facts can be read (an unpackaged 64-bit process on Windows 10) and where
// driver files can be copied into the directories the loader searches.
#include "base/system_services.h"

#include "../common/test_platform.h"
#include "../common/windows_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace tdn {
namespace {

using tdntest::DirectoryOf;
using tdntest::Lower;
using tdntest::ProgramDirectory;
using tdntest::SystemDirectory;

// Each pass clears the lowest set bit, so the loop runs once per set bit: 1011 becomes 1010, 1000,
// then 0, giving 3. An empty mask gives 0.
UINT CountBits(DWORD_PTR mask) {
    UINT n = 0;
    for (; mask; mask &= mask - 1) ++n;
    return n;
}

TEST(WindowsFacts, VersionProcessorsPackageAndWow64) {
    // The major number decides before the minor one: Windows 10.0 has minor 0, below the 1 and the
    // 2 asked for here, yet both checks must hold.
    EXPECT_TRUE(IsWindowsVersionAtLeast(6, 1));
    EXPECT_TRUE(IsWindowsVersionAtLeast(5, 2));
    EXPECT_FALSE(IsWindowsVersionAtLeast(99, 0));

    DWORD_PTR processMask = 0;
    DWORD_PTR systemMask = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask));
    EXPECT_EQ(CountLogicalProcessors(), CountBits(processMask));
    UINT cores = CountProcessorCores();
    EXPECT_GE(cores, 1u);
    EXPECT_LE(cores, CountLogicalProcessors());
    EXPECT_EQ(CountProcessorsForMode(kCoreCountLogical), CountLogicalProcessors());
    EXPECT_EQ(CountProcessorsForMode(kCoreCountPhysical), cores);

    // Twelve vendor characters and the terminator that strlen relies on.
    char vendor[13];
    ReadCpuVendor(vendor);
    EXPECT_EQ(std::strlen(vendor), 12u);

    // Not packaged: a failure, and neither output is written.
    WCHAR name[kPackageNameChars];
    WCHAR version[kPackageVersionChars];
    // The marker shows even a lone terminator written to an output, which an empty buffer would
    // hide.
    std::fill(std::begin(name), std::end(name), WCHAR(u'#'));
    std::fill(std::begin(version), std::end(version), WCHAR(u'#'));
    EXPECT_EQ(GetPackageIdentity(name, nullptr, version, 0), E_FAIL);
    EXPECT_EQ(name[0], WCHAR(u'#'));
    EXPECT_EQ(version[0], WCHAR(u'#'));
    // Null outputs are reported as a bad argument, not as the missing package.
    EXPECT_EQ(GetPackageIdentity(nullptr, nullptr, nullptr, 0), E_INVALIDARG);

    EXPECT_EQ(IsWow64(), FALSE);
}

const char kDriverName[] = "zuvuxp64.dll";

// Copies of the probe library under the single-GPU driver's file name.
class WindowsDriverLoad : public ::testing::Test {
protected:
    void SetUp() override {
        // Checked up front so that an unbuilt probe library fails here and does not look like a
        // refused load later.
        source_ = ProgramDirectory() + "\\" PROBE_SUBDIR "\\svcprobe.dll";
        ASSERT_NE(GetFileAttributesA(source_.c_str()), INVALID_FILE_ATTRIBUTES) << source_;
        vendorDir_ = ProgramDirectory() + "\\services-vendor\\";
        appCopy_ = ProgramDirectory() + "\\" + kDriverName;
        systemCopy_ = SystemDirectory() + "\\" + kDriverName;
        vendorCopy_ = vendorDir_ + kDriverName;
    }
    void TearDown() override {
        // Windows will not delete a DLL that is still mapped, so the module goes before its file,
        // and the files before the directory, which must be empty to be removed.
        if (module_) FreeLibrary(module_);
        EXPECT_EQ(GetModuleHandleA(kDriverName), nullptr) << "still loaded";
        for (const std::string& p : installed_) DeleteFileA(p.c_str());
        RemoveDirectoryA(vendorDir_.c_str());
    }
    // An existing directory only makes CreateDirectoryA fail, which is ignored, and an existing
    // file is overwritten. A path is recorded for TearDown only once its copy exists.
    void Install(const std::string& path) {
        CreateDirectoryA(DirectoryOf(path).c_str(), nullptr);
        ASSERT_TRUE(CopyFileA(source_.c_str(), path.c_str(), FALSE)) << path << " error " << GetLastError();
        installed_.push_back(path);
    }
    std::string LoadedFrom() { return tdntest::LowerModuleFileName(module_); }
    void Unload() {
        if (module_) FreeLibrary(module_);
        module_ = nullptr;
    }
    std::string source_, vendorDir_, appCopy_, systemCopy_, vendorCopy_;
    std::vector<std::string> installed_;
    HMODULE module_ = nullptr;
};

TEST_F(WindowsDriverLoad, FromTheGivenDirectoryOnly) {
    // The system copy is a decoy: with nothing yet in the vendor directory, the load must fail and
    // not fall back to it.
    Install(systemCopy_);
    EXPECT_EQ(LoadDriverLibrary(kDriverName, vendorDir_.c_str()), nullptr);

    Install(vendorCopy_);
    module_ = LoadDriverLibrary(kDriverName, vendorDir_.c_str());
    ASSERT_NE(module_, nullptr);
    EXPECT_EQ(LoadedFrom(), Lower(vendorCopy_));
    auto answer = reinterpret_cast<int (*)()>(reinterpret_cast<void (*)()>(GetProcAddress(module_, "ProbeAnswer")));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
}

TEST_F(WindowsDriverLoad, WithoutADirectoryTheSystemDirectoryOnly) {
    // The cast gives both list elements the type const char*; a bare nullptr would leave the
    // list's type undeducible.
    for (const char* directory : {"", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(directory ? "empty directory" : "null directory");
        // The program's own directory comes early in the usual DLL search, so this copy would be
        // found if that search were used.
        Install(appCopy_);
        EXPECT_EQ(LoadDriverLibrary(kDriverName, directory), nullptr);
        EXPECT_EQ(LoadSystemLibrary(kDriverName, LOAD_LIBRARY_SEARCH_SYSTEM32), nullptr);

        Install(systemCopy_);
        module_ = LoadDriverLibrary(kDriverName, directory);
        ASSERT_NE(module_, nullptr);
        EXPECT_EQ(LoadedFrom(), Lower(systemCopy_));
        Unload();
        // The next pass again expects a failed load first, so the system copy must be gone by
        // then.
        DeleteFileA(systemCopy_.c_str());
    }
}

TEST_F(WindowsDriverLoad, TooLongPathIsRefused) {
    // 3 + 260 + 1 characters make 264, past MAX_PATH before the file name is even added.
    std::string directory = "C:\\" + std::string(MAX_PATH, 'd') + "\\";
    EXPECT_EQ(LoadDriverLibrary(kDriverName, directory.c_str()), nullptr);
}

}  // namespace
}  // namespace tdn
