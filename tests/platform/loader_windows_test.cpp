// The loader rules that the stand-in's loader follows, checked on Windows itself: one module
// per path with reference counts, the entry point's calls, the search order of bare names
// (the system directory alone when asked), user directories and module handles from
// addresses. Files are copied into place as the stand-in installs them.
#include "../common/test_platform.h"
#include "../common/windows_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct EntryCall {
    HINSTANCE module;
    DWORD reason;
};
std::vector<EntryCall> g_entryCalls;

typedef int (*AddProc)(int, int);

using tdntest::DirectoryOf;
using tdntest::Lower;
using tdntest::LowerModuleFileName;
using tdntest::ProgramDirectory;
using tdntest::SystemDirectory;

class WindowsLoader : public ::testing::Test {
protected:
    void SetUp() override {
        g_entryCalls.clear();
        source_ = ProgramDirectory() + "\\" TESTMOD_SUBDIR "\\testmod.dll";
        ASSERT_NE(GetFileAttributesA(source_.c_str()), INVALID_FILE_ATTRIBUTES) << source_;
        appCopy_ = ProgramDirectory() + "\\testmod.dll";
        systemCopy_ = SystemDirectory() + "\\testmod.dll";
        otherDir_ = ProgramDirectory() + "\\loader-other";
        vendorDir_ = ProgramDirectory() + "\\loader-vendor";
        SetEnvironmentVariableA("TESTMOD_REFUSE", nullptr);
    }
    void TearDown() override {
        SetEnvironmentVariableA("TESTMOD_REFUSE", nullptr);
        EXPECT_EQ(GetModuleHandleA("testmod.dll"), nullptr) << "still loaded";
        for (const std::string& p : installed_) DeleteFileA(p.c_str());
        RemoveDirectoryA(otherDir_.c_str());
        RemoveDirectoryA(vendorDir_.c_str());
    }
    void Install(const std::string& path) {
        CreateDirectoryA(DirectoryOf(path).c_str(), nullptr);
        ASSERT_TRUE(CopyFileA(source_.c_str(), path.c_str(), FALSE)) << path << " error " << GetLastError();
        installed_.push_back(path);
    }
    std::string source_, appCopy_, systemCopy_, otherDir_, vendorDir_;
    std::vector<std::string> installed_;
};

TEST_F(WindowsLoader, OneModulePerPathWithReferenceCounts) {
    Install(appCopy_);
    HMODULE a = LoadLibraryExA(appCopy_.c_str(), nullptr, 0);
    ASSERT_NE(a, nullptr);
    HMODULE b = LoadLibraryA(appCopy_.c_str());
    EXPECT_EQ(a, b);
    ASSERT_EQ(g_entryCalls.size(), 1u);
    EXPECT_EQ(g_entryCalls[0].reason, DWORD(DLL_PROCESS_ATTACH));
    EXPECT_EQ(g_entryCalls[0].module, a);  // the entry point gets the module's own handle
    EXPECT_EQ(LowerModuleFileName(a), Lower(appCopy_));
    EXPECT_EQ(GetModuleHandleA("TESTMOD"), a);

    auto add = reinterpret_cast<AddProc>(reinterpret_cast<void*>(GetProcAddress(a, "TestModAdd")));
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add(2, 3), 5);
    // Only the module's own exports: not those of the libraries it uses.
    EXPECT_EQ(GetProcAddress(a, "HeapAlloc"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PROC_NOT_FOUND));

    EXPECT_TRUE(FreeLibrary(a));
    EXPECT_EQ(g_entryCalls.size(), 1u);  // still referenced
    EXPECT_TRUE(FreeLibrary(b));
    ASSERT_EQ(g_entryCalls.size(), 2u);
    EXPECT_EQ(g_entryCalls.back().reason, DWORD(DLL_PROCESS_DETACH));
    EXPECT_EQ(g_entryCalls.back().module, a);
    EXPECT_EQ(GetModuleHandleA("testmod.dll"), nullptr);
}

TEST_F(WindowsLoader, SearchOrderOfBareNames) {
    Install(appCopy_);
    Install(systemCopy_);

    HMODULE system = LoadLibraryExA("testmod.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(LowerModuleFileName(system), Lower(systemCopy_));
    FreeLibrary(system);

    HMODULE app = LoadLibraryExA("testmod", nullptr, 0);
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(LowerModuleFileName(app), Lower(appCopy_));
    FreeLibrary(app);

    EXPECT_EQ(LoadLibraryExA("tdn-missing.dll", nullptr, 0), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
}

TEST_F(WindowsLoader, TheSystemDirectoryAloneNeverLooksBesideTheProgram) {
    Install(appCopy_);
    EXPECT_EQ(LoadLibraryExA("testmod.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
    EXPECT_TRUE(g_entryCalls.empty());
}

TEST_F(WindowsLoader, RefusedAttachUnloads) {
    Install(appCopy_);
    SetEnvironmentVariableA("TESTMOD_REFUSE", "1");
    EXPECT_EQ(LoadLibraryA(appCopy_.c_str()), nullptr);
    ASSERT_EQ(g_entryCalls.size(), 2u);
    EXPECT_EQ(g_entryCalls[0].reason, DWORD(DLL_PROCESS_ATTACH));
    EXPECT_EQ(g_entryCalls[1].reason, DWORD(DLL_PROCESS_DETACH));
    EXPECT_EQ(GetModuleHandleA("testmod.dll"), nullptr);

    SetEnvironmentVariableA("TESTMOD_REFUSE", nullptr);
    HMODULE m = LoadLibraryA(appCopy_.c_str());
    ASSERT_NE(m, nullptr);
    FreeLibrary(m);
}

TEST_F(WindowsLoader, BuiltinModules) {
    HMODULE kernel = LoadLibraryExA("kernel32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    ASSERT_NE(kernel, nullptr);
    EXPECT_EQ(LoadLibraryA("KERNEL32"), kernel);
    EXPECT_EQ(LoadLibraryA((SystemDirectory() + "\\kernel32.dll").c_str()), kernel);
    EXPECT_EQ(GetModuleHandleW(TDN_W("Kernel32.dll")), kernel);
    EXPECT_NE(GetProcAddress(kernel, "AddDllDirectory"), nullptr);
    EXPECT_EQ(GetProcAddress(kernel, "NoSuchExport"), nullptr);
    EXPECT_EQ(LowerModuleFileName(kernel), Lower(SystemDirectory() + "\\kernel32.dll"));
    FreeLibrary(kernel);
    FreeLibrary(kernel);
    FreeLibrary(kernel);

    HMODULE gdi = LoadLibraryExA("gdi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    ASSERT_NE(gdi, nullptr);
    EXPECT_NE(GetProcAddress(gdi, "D3DKMTOpenAdapterFromGdiDisplayName"), nullptr);
    EXPECT_NE(GetProcAddress(gdi, "D3DKMTEscape"), nullptr);
    EXPECT_TRUE(FreeLibrary(gdi));
}

TEST_F(WindowsLoader, HostModuleAndFileNames) {
    HMODULE host = GetModuleHandleW(nullptr);
    ASSERT_NE(host, nullptr);
    char full[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, full, MAX_PATH);
    ASSERT_GT(length, 8u);
    EXPECT_EQ(length, DWORD(std::strlen(full)));

    // A short buffer: the size is returned and the text is cut. (Windows also terminates the
    // cut text, as the stand-in does; Wine leaves the last unit as it was.)
    WCHAR small[8];
    EXPECT_EQ(GetModuleFileNameW(nullptr, small, 8), 8u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(tdntest::Utf8(tdntest::WString(small, 7)), std::string(full, 7));

    WCHAR dir[MAX_PATH];
    UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    ASSERT_GT(n, 3u);
    EXPECT_EQ(n, UINT(lstrlenW(dir)));
    EXPECT_EQ(GetSystemDirectoryW(dir, 5), n + 1);  // too small: the size with the terminator
}

TEST_F(WindowsLoader, HandleFromAddress) {
    Install(appCopy_);
    HMODULE m = LoadLibraryA(appCopy_.c_str());
    ASSERT_NE(m, nullptr);
    auto add = reinterpret_cast<LPCWSTR>(GetProcAddress(m, "TestModAdd"));
    HMODULE found = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   add, &found));
    EXPECT_EQ(found, m);
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, add, &found));
    EXPECT_TRUE(FreeLibrary(found));
    EXPECT_EQ(g_entryCalls.size(), 1u);  // the extra reference kept the module

    // An address of this program is the host executable; one on the stack is no module.
    ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   reinterpret_cast<LPCSTR>(&ProgramDirectory), &found));
    EXPECT_EQ(found, GetModuleHandleW(nullptr));
    int local = 0;
    EXPECT_FALSE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&local), &found));
    EXPECT_EQ(found, nullptr);
    FreeLibrary(m);
}

TEST_F(WindowsLoader, UserDirectories) {
    std::string copy = vendorDir_ + "\\testmod.dll";
    Install(copy);
    EXPECT_EQ(LoadLibraryExA("testmod.dll", nullptr, LOAD_LIBRARY_SEARCH_USER_DIRS), nullptr);
    tdntest::WString wideDir = tdntest::Wide(vendorDir_);
    DLL_DIRECTORY_COOKIE cookie = AddDllDirectory(wideDir.c_str());
    ASSERT_NE(cookie, nullptr);
    EXPECT_EQ(AddDllDirectory(TDN_W("relative\\dir")), nullptr);
    HMODULE m = LoadLibraryExA("testmod.dll", nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(LowerModuleFileName(m), Lower(copy));
    FreeLibrary(m);
    RemoveDllDirectory(cookie);
}

}  // namespace

// The module's entry point reports to this export of the host program.
extern "C" __declspec(dllexport) void TestModEvent(HINSTANCE module, DWORD reason) {
    // Threads that Wine or the C runtime start on their own attach to every loaded module; the
    // tests are about loads and unloads.
    if (reason == DLL_THREAD_ATTACH || reason == DLL_THREAD_DETACH) return;
    g_entryCalls.push_back({module, reason});
}
