// The simulated machine of the Direct3D 9 adapter tests: the module and the Direct3D 9 driver
// files installed, the simulated kernel driver describing the GPUs, and a Direct3D 9 runtime
// that loads the module by name and opens its adapter through the export.
#pragma once

#include "../common/driver_key.h"
#include "../common/machine_files.h"
#include "simgpu/d3d9.h"
#include "simgpu/simgpu.h"
#include "simkmd/adapter_info.h"
#include "simkmd/simkmd.h"
#include "simrt/machine.h"
#include "simrt/runtime9.h"
#include "win32/machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace d3d9test {

constexpr char kOldDriver[] = "C:\\Windows\\System32\\zuvu9p64.dll";
const char* const kNewGenDrivers[2] = {"C:\\Drv\\gpu0\\qelxn64.dll", "C:\\Drv\\gpu1\\qelxn64.dll"};
// The system's value names: the topology override and the settings words used here.
constexpr char kTopologyOverride[] = "7abdde5ab7e96fac591221eac88d98877e967775";
constexpr char kAfrEnable9[] = "a806dfdd468aa39532c8a6d2b9d40f50413f3fea";             // word 48
constexpr char kDisableSingleAdapter9[] = "4ec421d7bb4b155973a7463b670ebf91d90c0311";  // word 204
constexpr char16_t kAfrHost[] = u"C:\\Games\\AFR-FriendlyD3D.exe";
constexpr char16_t kCompositorHost[] = u"C:\\Windows\\System32\\DWM.exe";

// The three ways, as the tests tell them apart from outside.
enum class Way { Refused, PassThrough, Single, Mgpu };
const char* WayName(Way way);

class D3d9Test : public testing::Test {
public:
    void SetUp() override;
    void TearDown() override;

    // The kernel driver's GPUs: n GPUs of the maker, linked with the given link kind.
    simkmd::Topology Group(unsigned n, UINT linkKind = 1);
    void Install(const simkmd::Topology& topology) { simkmd::SetTopology(topology); }
    // The new-generation driver: one copy per GPU (GPU 1 of type 1, so that it reads its own
    // vendor-name string), registered as the vendor driver.
    void UseNewGenDriver(simkmd::Topology* topology);
    // AFR for the AFR-friendly host on an asymmetric pair, with AfrEnable9 set.
    simkmd::Topology AfrPair();

    // A runtime of that interface and version; the previous one goes first.
    simrt::Runtime9& Runtime(UINT version = 0x9001, UINT interfaceVersion = 9);
    // Loads the module and opens the adapter.
    HRESULT Open(UINT version = 0x9001, UINT interfaceVersion = 9);
    // The way the open took, told by what the simulated driver saw and by the device creation.
    Way OpenedWay();

    std::unique_ptr<simrt::Machine> machine_;
    std::unique_ptr<simrt::Runtime9> rt_;
};

// The driver-private bytes that the vendor adapters received, per adapter, in order.
std::vector<simgpu::AdapterInfoSeen9> SeenBlocks();

inline UINT Word(const std::vector<uint8_t>& bytes, size_t offset) {
    UINT v = 0;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}

}  // namespace d3d9test
