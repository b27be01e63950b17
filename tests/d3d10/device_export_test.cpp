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

// The registry value name of settings word 149 (the EpMt worker).
constexpr char kEpMtEnable[] = "6806e76237dd26abc7e6d66cea995135f7f05469";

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

// How a run picks an entry set: settings word 149 (the EpMt worker) off or not, and a kernel
// driver of interface 0x2000, which makes the entry points take the device lock.
struct Family {
    const char* set;
    const char* epMt;  // word 149's override, or null
    bool kmd2000;
};
constexpr Family kFamilies[] = {
    {"EpMtDdi10", nullptr, false},
    {"DirectDdi10", "0", false},
    {"LockedDdi10", "0", true},
    {"EpMtLockedDdi10", nullptr, true},
};

// The interfaces the runtime may ask for (10.0 and 11.0 as the runtimes give them), the device
// table's size for each.
struct Interface {
    UINT iface, version;
    unsigned entries;
};
constexpr Interface kInterfaces[] = {
    {0xA0001, 0, 101}, {0xA0002, 0, 103}, {0xB0009, 9, 150}, {0xB000F, 0, 155},
    {0xB0010, 0, 164}, {0xB0020, 0, 168}, {0xB0022, 0, 170}, {0xB0023, 0x40000, 174},
    {0xB0024, 0, 174}, {0xB0025, 0, 174}, {0xB0026, 0, 174}, {0xB0027, 0, 176},
};

void CreateAndDestroy(unsigned gpus, const Family& family, const Interface& i) {
    SCOPED_TRACE(testing::Message() << gpus << " GPUs, " << family.set << ", interface " << std::hex << i.iface);
    simrt::Machine machine;
    ASSERT_TRUE(machine.Ready());
    tdnwin32::SetHostExecutable(u"C:\\Games\\AFR-FriendlyD3D.exe");
    simkmd::Install();
    simkmd::Topology topology = simkmd::LinkedTopology(gpus);
    if (family.kmd2000) {
        topology.flags |= 1u << 9;
        topology.kmdInterfaceVersion = 0x2000;
    }
    simkmd::SetTopology(topology);
    if (family.epMt) tdntest::SetTdnText(kEpMtEnable, family.epMt);
    std::vector<UINT64> versions;
    for (const Interface& v : kInterfaces) versions.push_back(UINT64(v.iface) << 32);
    simgpu::SetSupportedVersions(versions);
    simgpu::ClearCreateDeviceLog();
    tdnwin32::ClearDebugOutput();
    {
        simrt::RuntimeOptions options;
        options.deviceInterface = i.iface;
        options.deviceVersion = i.version;
        simrt::Runtime runtime(options);
        ASSERT_EQ(runtime.Start(), S_OK) << DebugText();
        EXPECT_NE(DeviceLine().find(std::string("entry set ") + family.set + ","), std::string::npos) << DeviceLine();
        const auto made = simgpu::CreateDeviceLog();
        ASSERT_EQ(made.size(), gpus);
        for (unsigned g = 0; g < gpus; ++g) {
            EXPECT_EQ(made[g].gpu, g);
            EXPECT_EQ(made[g].result, S_OK);
        }
        EXPECT_EQ(simgpu::LiveDevices(), gpus);
        for (unsigned k = 0; k < 176; ++k) {
            EXPECT_EQ(simrt::IsTableSentinel(runtime.DeviceFuncEntry(k)), k >= i.entries) << "entry " << std::dec << k;
        }
        EXPECT_EQ(runtime.DestroyDevice(), S_OK);
        EXPECT_EQ(simgpu::LiveDevices(), 0u);
        EXPECT_EQ(runtime.CloseAdapter(), S_OK);
    }
    EXPECT_EQ(simgpu::UnclosedAdapters(), 0u);
}

// Every entry set under every interface on a pair, and every entry set on three and four GPUs.
TEST(DeviceExport, EveryEntrySetIsMadeAndUndoneOnTwoToFourGpus) {
    for (const Family& family : kFamilies) {
        for (const Interface& i : kInterfaces) CreateAndDestroy(2, family, i);
        for (const unsigned gpus : {3u, 4u}) {
            CreateAndDestroy(gpus, family, kInterfaces[2]);
            CreateAndDestroy(gpus, family, kInterfaces[11]);
        }
    }
}

}  // namespace
