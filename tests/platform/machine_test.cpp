// Heaps and the machine's facts as the system services report them.
#include "win32/failpoints.h"
#include "win32/machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

class Machine : public ::testing::Test {
protected:
    void SetUp() override { tdnwin32::ResetMachine(); }
    void TearDown() override { tdnwin32::ResetMachine(); }
};

using Heap = Machine;

TEST_F(Heap, ZeroFillAndDestroyReleasesEveryBlock) {
    unsigned heapsBefore = tdnwin32::LiveHeaps();
    HANDLE heap = HeapCreate(0, 8192, 0);
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(tdnwin32::LiveHeaps(), heapsBefore + 1);

    auto* zeroed = static_cast<unsigned char*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 100));
    ASSERT_NE(zeroed, nullptr);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(zeroed[i], 0) << i;
    EXPECT_EQ(HeapSize(heap, 0, zeroed), SIZE_T(100));

    std::memset(zeroed, 0xAB, 100);
    auto* grown = static_cast<unsigned char*>(HeapReAlloc(heap, HEAP_ZERO_MEMORY, zeroed, 200));
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(grown[99], 0xAB);
    EXPECT_EQ(grown[100], 0);
    EXPECT_EQ(grown[199], 0);

    for (int i = 0; i < 3; ++i) ASSERT_NE(HeapAlloc(heap, 0, 16), nullptr);
    EXPECT_EQ(tdnwin32::HeapBlocksLive(heap), SIZE_T(4));
    ASSERT_TRUE(HeapFree(heap, 0, grown));
    EXPECT_EQ(tdnwin32::HeapBlocksLive(heap), SIZE_T(3));

    // Blocks still live are freed by the destroy (the leak checker would report them).
    ASSERT_TRUE(HeapDestroy(heap));
    EXPECT_EQ(tdnwin32::LiveHeaps(), heapsBefore);
    EXPECT_EQ(tdnwin32::HeapBlocksLive(heap), SIZE_T(0));
}

TEST_F(Heap, ForeignBlocksAndHandlesAreRefused) {
    HANDLE a = HeapCreate(0, 0, 0);
    HANDLE b = HeapCreate(0, 0, 0);
    void* block = HeapAlloc(a, 0, 8);
    EXPECT_FALSE(HeapFree(b, 0, block));
    EXPECT_EQ(HeapSize(b, 0, block), SIZE_T(-1));
    EXPECT_EQ(HeapReAlloc(b, 0, block, 16), nullptr);
    EXPECT_TRUE(HeapFree(a, 0, nullptr));
    EXPECT_TRUE(HeapFree(a, 0, block));
    EXPECT_FALSE(HeapFree(a, 0, block));  // twice
    EXPECT_TRUE(HeapDestroy(a));
    EXPECT_FALSE(HeapDestroy(a));
    EXPECT_EQ(HeapAlloc(a, 0, 8), nullptr);
    EXPECT_FALSE(HeapDestroy(GetProcessHeap()));
    EXPECT_TRUE(HeapDestroy(b));
    // A fixed-size heap does not grow past its maximum, rounded up to whole pages; sizes beyond
    // reason fail.
    HANDLE fixed = HeapCreate(0, 0, 64);
    EXPECT_NE(HeapAlloc(fixed, 0, 48), nullptr);
    EXPECT_NE(HeapAlloc(fixed, 0, 32), nullptr);
    EXPECT_EQ(HeapAlloc(fixed, 0, 4096), nullptr);
    EXPECT_EQ(HeapAlloc(GetProcessHeap(), 0, SIZE_T(-1) / 2), nullptr);
    HeapDestroy(fixed);
}

TEST_F(Heap, InjectedFailuresByCountAndSize) {
    HANDLE heap = HeapCreate(0, 0, 0);
    auto pattern = [&](const std::vector<SIZE_T>& sizes) {
        std::string out;
        for (SIZE_T s : sizes) out += HeapAlloc(heap, 0, s) ? 'o' : 'x';
        return out;
    };
    tdnwin32::FailHeapAlloc(2, 1);
    EXPECT_EQ(pattern({8, 8, 8, 8}), "ooxo");
    tdnwin32::FailHeapAllocOfSize(48, 1, 2);
    EXPECT_EQ(pattern({48, 16, 48, 48, 48}), "ooxxo");
    tdnwin32::FailHeapAlloc(0, 3);
    tdnwin32::ClearFailures();
    EXPECT_EQ(pattern({8}), "o");
    tdnwin32::FailHeapCreate(0, 1);
    EXPECT_EQ(HeapCreate(0, 0, 0), nullptr);
    HANDLE second = HeapCreate(0, 0, 0);
    EXPECT_NE(second, nullptr);
    HeapDestroy(second);
    HeapDestroy(heap);
}

using Version = Machine;

bool AtLeast(DWORD major, DWORD minor) {
    OSVERSIONINFOEXW vi{};
    vi.dwOSVersionInfoSize = sizeof vi;
    vi.dwMajorVersion = major;
    vi.dwMinorVersion = minor;
    ULONGLONG mask = VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    return VerifyVersionInfoW(&vi, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask) != FALSE;
}

TEST_F(Version, AtBelowAndAbove) {
    const struct {
        DWORD machineMajor, machineMinor, major, minor;
        bool want;
    } cases[] = {
        {10, 0, 6, 1, true},  {10, 0, 10, 0, true}, {10, 0, 10, 1, false}, {10, 0, 11, 0, false},
        {6, 1, 6, 1, true},   {6, 1, 6, 0, true},   {6, 1, 6, 2, false},   {6, 0, 6, 1, false},
        {6, 3, 10, 0, false}, {6, 3, 5, 9, true},
    };
    for (const auto& c : cases) {
        tdnwin32::SetWindowsVersion(c.machineMajor, c.machineMinor);
        EXPECT_EQ(AtLeast(c.major, c.minor), c.want)
            << c.machineMajor << "." << c.machineMinor << " >= " << c.major << "." << c.minor;
    }
    tdnwin32::SetWindowsVersion(10, 0, 19045, 0);
    OSVERSIONINFOEXW vi{};
    vi.dwBuildNumber = 20000;
    EXPECT_FALSE(VerifyVersionInfoW(&vi, VER_BUILDNUMBER, VerSetConditionMask(0, VER_BUILDNUMBER, VER_GREATER_EQUAL)));
    EXPECT_TRUE(VerifyVersionInfoW(&vi, VER_BUILDNUMBER, VerSetConditionMask(0, VER_BUILDNUMBER, VER_LESS)));
    vi.dwMajorVersion = 10;
    EXPECT_TRUE(VerifyVersionInfoW(&vi, VER_MAJORVERSION, VerSetConditionMask(0, VER_MAJORVERSION, VER_EQUAL)));
    EXPECT_FALSE(VerifyVersionInfoW(&vi, VER_MAJORVERSION, VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER)));
}

using Processors = Machine;

unsigned CoresInMask(ULONG_PTR affinity) {
    DWORD length = 0;
    EXPECT_FALSE(GetLogicalProcessorInformation(nullptr, &length));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> info(length / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
    EXPECT_TRUE(GetLogicalProcessorInformation(info.data(), &length));
    unsigned cores = 0;
    for (const auto& e : info) {
        if (e.Relationship == RelationProcessorCore && (e.ProcessorMask & affinity)) ++cores;
    }
    return cores;
}

TEST_F(Processors, AffinityAndCoresOfAFourCoreEightThreadMachine) {
    // The default machine is 4 cores of 2 threads, all in the mask.
    DWORD_PTR process = 0, system = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
    EXPECT_EQ(process, DWORD_PTR(0xFF));
    EXPECT_EQ(system, DWORD_PTR(0xFF));
    EXPECT_EQ(CoresInMask(process), 4u);

    const struct {
        ULONG_PTR mask;
        unsigned cores;
    } halves[] = {{0x55, 4}, {0x0F, 2}, {0xC3, 2}};
    for (const auto& h : halves) {
        tdnwin32::SetProcessorTopology({0x03, 0x0C, 0x30, 0xC0}, h.mask);
        ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
        EXPECT_EQ(process, h.mask);
        EXPECT_EQ(system, DWORD_PTR(0xFF));
        EXPECT_EQ(__builtin_popcountll(process), 4);
        EXPECT_EQ(CoresInMask(process), h.cores) << std::hex << h.mask;
    }

    // The entries: one per core with its processors, then the package.
    SYSTEM_LOGICAL_PROCESSOR_INFORMATION info[8];
    DWORD length = sizeof info;
    ASSERT_TRUE(GetLogicalProcessorInformation(info, &length));
    ASSERT_EQ(length, 5 * sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
    EXPECT_EQ(info[1].ProcessorMask, ULONG_PTR(0x0C));
    EXPECT_EQ(info[4].Relationship, RelationProcessorPackage);
    EXPECT_EQ(info[4].ProcessorMask, ULONG_PTR(0xFF));
    length = sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION);
    EXPECT_FALSE(GetLogicalProcessorInformation(info, &length));
    EXPECT_EQ(length, 5 * sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));

    tdnwin32::SetAffinityQueryFails(true);
    EXPECT_FALSE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
}

TEST_F(Processors, CpuVendorFromLeafZero) {
    auto vendor = [] {
        int regs[4];
        __cpuid(regs, 0);
        char text[13] = {};
        std::memcpy(text, &regs[1], 4);
        std::memcpy(text + 4, &regs[3], 4);
        std::memcpy(text + 8, &regs[2], 4);
        EXPECT_GT(regs[0], 0);
        return std::string(text);
    };
    EXPECT_EQ(vendor(), "GenuineIntel");
    tdnwin32::SetCpuVendor("AuthenticQEL");
    EXPECT_EQ(vendor(), "AuthenticQEL");
}

using Identity = Machine;

TEST_F(Identity, PackageIdBothWays) {
    UINT32 length = 77;
    EXPECT_EQ(GetCurrentPackageId(&length, nullptr), LONG(APPMODEL_ERROR_NO_PACKAGE));
    EXPECT_EQ(length, 77u);

    tdnwin32::SetPackage(u"Contoso.Game", 1, 2, 3, 4);
    length = 0;
    ASSERT_EQ(GetCurrentPackageId(&length, nullptr), LONG(ERROR_INSUFFICIENT_BUFFER));
    ASSERT_GT(length, sizeof(PACKAGE_ID));
    std::vector<BYTE> buffer(length);
    UINT32 shortLength = length - 1;
    EXPECT_EQ(GetCurrentPackageId(&shortLength, buffer.data()), LONG(ERROR_INSUFFICIENT_BUFFER));
    ASSERT_EQ(GetCurrentPackageId(&length, buffer.data()), LONG(ERROR_SUCCESS));
    PACKAGE_ID id;
    std::memcpy(&id, buffer.data(), sizeof id);
    EXPECT_EQ(std::u16string(id.name), u"Contoso.Game");
    EXPECT_GE(reinterpret_cast<BYTE*>(id.name), buffer.data() + sizeof(PACKAGE_ID));
    EXPECT_LT(reinterpret_cast<BYTE*>(id.name), buffer.data() + buffer.size());
    EXPECT_EQ(id.version.Major, 1);
    EXPECT_EQ(id.version.Minor, 2);
    EXPECT_EQ(id.version.Build, 3);
    EXPECT_EQ(id.version.Revision, 4);

    BOOL wow = TRUE;
    ASSERT_TRUE(IsWow64Process(GetCurrentProcess(), &wow));
    EXPECT_FALSE(wow);
    tdnwin32::SetWow64(true);
    ASSERT_TRUE(IsWow64Process(GetCurrentProcess(), &wow));
    EXPECT_TRUE(wow);
}

TEST_F(Identity, EnvironmentReturnConventions) {
    tdnwin32::SetEnvironmentValue(u"SteamAppId", u"1234");
    WCHAR wide[8];
    EXPECT_EQ(GetEnvironmentVariableW(TDN_W("STEAMAPPID"), nullptr, 0), 5u);
    EXPECT_EQ(GetEnvironmentVariableW(TDN_W("steamappid"), wide, 4), 5u);  // the size with terminator
    EXPECT_EQ(GetEnvironmentVariableW(TDN_W("SteamAppId"), wide, 5), 4u);
    EXPECT_EQ(std::u16string(wide), u"1234");
    char narrow[8];
    EXPECT_EQ(GetEnvironmentVariableA("SteamAppId", narrow, 8), 4u);
    EXPECT_STREQ(narrow, "1234");
    SetLastError(0);
    EXPECT_EQ(GetEnvironmentVariableA("EALaunchCode", narrow, 8), 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ENVVAR_NOT_FOUND));
    tdnwin32::ClearEnvironment();
    EXPECT_EQ(GetEnvironmentVariableW(TDN_W("SteamAppId"), wide, 8), 0u);
}

TEST_F(Identity, HostFileVersion) {
    tdnwin32::SetHostExecutable(u"C:\\Games\\Title\\game.exe", 2, 3, 4, 5);
    DWORD handle = 1;
    DWORD size = GetFileVersionInfoSizeW(TDN_W("c:\\games\\title\\GAME.exe"), &handle);
    ASSERT_GT(size, 0u);
    std::vector<BYTE> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(TDN_W("C:\\Games\\Title\\game.exe"), handle, size, block.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), TDN_W("\\"), reinterpret_cast<LPVOID*>(&fixed), &length));
    EXPECT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00020003u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00040005u);

    // A cut copy is not read beyond what it holds.
    std::vector<BYTE> part(size / 2);
    ASSERT_TRUE(GetFileVersionInfoW(TDN_W("C:\\Games\\Title\\game.exe"), 0, DWORD(part.size()), part.data()));
    EXPECT_FALSE(VerQueryValueW(part.data(), TDN_W("\\"), reinterpret_cast<LPVOID*>(&fixed), &length));

    EXPECT_EQ(GetFileVersionInfoSizeW(TDN_W("C:\\Games\\Title\\other.exe"), &handle), 0u);
    tdnwin32::SetHostHasVersionInfo(false);
    EXPECT_EQ(GetFileVersionInfoSizeW(TDN_W("C:\\Games\\Title\\game.exe"), &handle), 0u);
}

using Displays = Machine;

TEST_F(Displays, EnumeratesTheSetDevices) {
    DISPLAY_DEVICEW dd{};
    dd.cb = sizeof dd;
    ASSERT_TRUE(EnumDisplayDevicesW(nullptr, 0, &dd, EDD_GET_DEVICE_INTERFACE_NAME));
    EXPECT_EQ(std::u16string(dd.DeviceName), u"\\\\.\\DISPLAY1");
    EXPECT_TRUE(dd.StateFlags & DISPLAY_DEVICE_PRIMARY_DEVICE);
    EXPECT_FALSE(EnumDisplayDevicesW(nullptr, 1, &dd, 0));

    tdnwin32::DisplayDevice second;
    second.deviceName = u"\\\\.\\DISPLAY2";
    second.stateFlags = DISPLAY_DEVICE_ATTACHED_TO_DESKTOP;
    second.deviceId = std::u16string(300, u'x');  // longer than the field: cut and terminated
    tdnwin32::SetDisplayDevices({tdnwin32::DisplayDevice{}, second});
    ASSERT_TRUE(EnumDisplayDevicesW(nullptr, 1, &dd, 0));
    EXPECT_EQ(std::u16string(dd.DeviceName), u"\\\\.\\DISPLAY2");
    EXPECT_EQ(dd.StateFlags, DWORD(DISPLAY_DEVICE_ATTACHED_TO_DESKTOP));
    EXPECT_EQ(std::u16string(dd.DeviceID).size(), 127u);
    EXPECT_FALSE(EnumDisplayDevicesW(nullptr, 2, &dd, 0));
    dd.cb = 8;
    EXPECT_FALSE(EnumDisplayDevicesW(nullptr, 0, &dd, 0));
}

using ProcessMemory = Machine;

TEST_F(ProcessMemory, ReadsOfTheProcessFailOnMemoryTakenBackAndOnRequest) {
    auto* block = static_cast<BYTE*>(tdnwin32::AllocateSharedBlock(64));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 64; ++i) block[i] = BYTE(i + 1);
    BYTE out[64] = {};
    SIZE_T read = 99;
    ASSERT_TRUE(ReadProcessMemory(GetCurrentProcess(), block, out, sizeof out, &read));
    EXPECT_EQ(read, sizeof out);
    EXPECT_EQ(std::memcmp(out, block, sizeof out), 0);

    struct Case {
        const char* name;
        HANDLE process;
        bool failPoint;
        bool revoked;
    } cases[] = {
        {"another process", reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x1234)), false, false},
        {"the failure point", GetCurrentProcess(), true, false},
        {"memory taken back", GetCurrentProcess(), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.failPoint) {
            ASSERT_TRUE(tdnwin32::FailPoint("win32:ReadProcessMemory"));
        }
        if (c.revoked) tdnwin32::RevokeSharedBlock(block);
        read = 99;
        std::memset(out, 0xEE, sizeof out);
        EXPECT_FALSE(ReadProcessMemory(c.process, block, out, sizeof out, &read));
        EXPECT_EQ(read, 0u);
        EXPECT_NE(GetLastError(), 0u);
        tdnwin32::ClearFailPoints();
    }
}

}  // namespace
