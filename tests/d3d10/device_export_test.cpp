// The multi-GPU device through the module's export, as the runtime makes it: on two to four
// linked GPUs, for every entry set and the interfaces the runtime may ask for, the device is
// created with one vendor device per GPU, fills the runtime's tables inside the interface's
// size and nothing past it, and is destroyed again leaving no vendor device alive.
#include "../common/driver_key.h"

#include "simgpu/device_tables.h"
#include "simgpu/simgpu.h"
#include "simkmd/adapter_info.h"
#include "simkmd/simkmd.h"
#include "simrt/machine.h"
#include "simrt/runtime.h"
#include "win32/machine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The registry value names of the settings words that choose the entry set.
constexpr char kEpMtEnable[] = "6806e76237dd26abc7e6d66cea995135f7f05469";     // word 149
constexpr char kEpMtLockedMode[] = "680b5c6e3b61d19a9d4a4eb25968235c0bc71a7a";  // word 176

// The module's description of the device it made ("zuvtdn64: device ..."), empty without one.
std::string DeviceLine() {
    for (const std::string& line : tdnwin32::DebugOutput()) {
        if (line.rfind("zuvtdn64: device ", 0) == 0) return line;
    }
    return std::string();
}

std::string DebugText() {
    std::string text;
    for (const std::string& line : tdnwin32::DebugOutput()) text += line;
    return text;
}

TEST(DeviceExport, EveryEntrySetIsMadeAndUndoneOnTwoToFourGpus) {
    const struct {
        const char* set;
        UINT iface, version;
        const char* epMt;      // word 149's override, or null
        const char* locked;    // word 176's override, or null
        bool kmd2000;          // the kernel driver reports interface 0x2000
        unsigned entries;      // the device table's size for the interface
    } cases[] = {
        {"EpMtDdi10", 0xB0009, 9, nullptr, nullptr, false, 150},
        {"EpMtDdi10", 0xB0020, 0, nullptr, nullptr, false, 168},
        {"EpMtDdi10", 0xB0027, 0, nullptr, nullptr, false, 176},
        {"DirectDdi10", 0xB000F, 0, "0", nullptr, false, 155},
        {"DirectDdi10", 0xB0009, 9, "0", nullptr, false, 150},
        {"DirectDdi10", 0xA0002, 0, "0", nullptr, false, 103},
        {"LockedDdi10", 0xB0009, 9, "0", nullptr, true, 150},
        {"EpMtLockedDdi10", 0xA0001, 0, nullptr, "1", false, 101},
        {"EpMtLockedDdi10", 0xB0009, 9, nullptr, nullptr, true, 150},
    };
    for (const unsigned gpus : {2u, 3u, 4u}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << gpus << " GPUs, " << c.set << ", interface " << std::hex << c.iface);
            simrt::Machine machine;
            ASSERT_TRUE(machine.Ready());
            tdnwin32::SetHostExecutable(u"C:\\Games\\AFR-FriendlyD3D.exe");
            simkmd::Install();
            simkmd::Topology topology = simkmd::LinkedTopology(gpus);
            if (c.kmd2000) {
                topology.flags |= 1u << 9;
                topology.kmdInterfaceVersion = 0x2000;
            }
            simkmd::SetTopology(topology);
            if (c.epMt) tdntest::SetTdnText(kEpMtEnable, c.epMt);
            if (c.locked) tdntest::SetTdnText(kEpMtLockedMode, c.locked);
            std::vector<UINT64> versions;
            for (const UINT64 v : {0xA0001, 0xA0002, 0xB0009, 0xB000A, 0xB000F, 0xB0010, 0xB0020, 0xB0023, 0xB0027}) {
                versions.push_back(v << 32);
            }
            simgpu::SetSupportedVersions(versions);
            simgpu::ClearCreateDeviceLog();
            tdnwin32::ClearDebugOutput();
            {
                simrt::RuntimeOptions options;
                options.deviceInterface = c.iface;
                options.deviceVersion = c.version;
                simrt::Runtime runtime(options);
                ASSERT_EQ(runtime.Start(), S_OK) << DebugText();
                EXPECT_NE(DeviceLine().find(std::string("entry set ") + c.set + ","), std::string::npos) << DeviceLine();
                const auto made = simgpu::CreateDeviceLog();
                ASSERT_EQ(made.size(), gpus);
                for (unsigned g = 0; g < gpus; ++g) {
                    EXPECT_EQ(made[g].gpu, g);
                    EXPECT_EQ(made[g].result, S_OK);
                }
                EXPECT_EQ(simgpu::LiveDevices(), gpus);
                for (unsigned k = 0; k < 176; ++k) {
                    const bool inside = k < c.entries;
                    EXPECT_EQ(simrt::IsTableSentinel(runtime.DeviceFuncEntry(k)), !inside) << "entry " << std::dec << k;
                }
                EXPECT_EQ(runtime.DestroyDevice(), S_OK);
                EXPECT_EQ(simgpu::LiveDevices(), 0u);
                EXPECT_EQ(runtime.CloseAdapter(), S_OK);
            }
            EXPECT_EQ(simgpu::UnclosedAdapters(), 0u);
        }
    }
}

}  // namespace
