// The simulated machine of the multi-GPU adapter tests: the kernel driver's adapter
// information for a GPU group, the driver's registry key with settings overrides, a runtime
// whose adapter callbacks answer from the simulated kernel driver, and the stand-in vendor
// driver installed in the system directory.
#pragma once

#include "../common/word_override.h"
#include "adapter/mgpu_adapter10.h"
#include "fake_vendor10.h"
#include "settings/mgpu_settings.h"
#include "win32/machine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mgpu_test {

using tdntest::kDriverKey;
using tdntest::kDriverKeyKernelPath;
using tdntest::kTdnKey;
using tdntest::SetWordOverride;

// What the kernel driver reports of one GPU.
struct GpuDesc {
    UINT chipFamily = 130;
    UINT chipRevision = 0;
    UINT deviceId = 0x6000;
    UINT gpuWord = 0;
    UINT detailA = 0;      // the 14848-byte record's word at 2624 (GpuInfo byte 36)
    UINT detailB = 0;      // the 14848-byte record's word at 11812 (GpuInfo byte 40)
    UINT word64 = 0;       // the 608-byte record's word at 64 (GpuInfo byte 28)
    UINT word12 = 0;       // the block's u16 at 12 + 2g
    UINT word28 = 0;       // the block's u16 at 28 + 2g
    bool badCheckWord = false;
};

// A GPU group as the kernel driver describes it.
struct Topology {
    INT kind = 2;          // 2 linked, 3 DynamicOb, 4 DynamicObTd, 5 WorkstationMgpuMvs
    std::vector<GpuDesc> gpus = std::vector<GpuDesc>(2);
    UINT linkKind = 1;     // 1 and 2 symmetric, 3, 4 asymmetric
    UINT flags = 0;        // the kernel Flags word (bit 1 and 2 make the GPUs below valid)
    UINT highPerfGpu = 1;
    UINT lowPowerGpu = 0;
    UINT switchMode = 0;
    UINT defaultGpu = 0;
    UINT kmdInterface = 0;  // the kernel interface version; 0: none reported (Flags bit 9 clear)
};

// Kernel Flags bits the tests use.
constexpr UINT kKmdHighPerfValid = 1u << 1;
constexpr UINT kKmdLowPowerValid = 1u << 2;
constexpr UINT kKmdExtBattery = 1u << 4;
constexpr UINT kKmdMigration = 1u << 10;

// The three forms of the adapter information for a group.
std::vector<uint8_t> InfoBlock(const Topology& t);
std::vector<uint8_t> Form608(const Topology& t);
std::vector<uint8_t> Form14848(const Topology& t);
// Installs the forms on the simulated kernel driver's adapter 0.
void InstallTopology(const Topology& t);

// The runtime's adapter callbacks: adapter information from the simulated kernel driver.
HRESULT APIENTRY RuntimeQueryAdapterInfo(HANDLE adapter, const D3DDDICB_QUERYADAPTERINFO* query);
HRESULT APIENTRY RuntimeMultisampleList(HANDLE adapter, D3DDDICB_GETMULTISAMPLEMETHODLIST* list);
extern unsigned g_runtimeQueries;

class MachineTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Opens the multi-GPU adapter as the adapter-open export does and keeps it, also when the
    // open fails (so that the decision can be read); Close releases it.
    HRESULT Open(bool secondForm = true, UINT ddiInterface = D3D11_0_DDI_INTERFACE_VERSION, UINT version = 9);
    void Close();

    FakeVendor10State vendor_;
    tdn::MgpuAdapter10* adapter_ = nullptr;
    D3D10DDIARG_OPENADAPTER args_{};
    D3D10_2DDI_ADAPTERFUNCS funcs_{};
    D3DDDI_ADAPTERCALLBACKS callbacks_{};
    int runtimeTag_ = 0;
    SIZE_T heapBlocks_ = 0;
};

}  // namespace mgpu_test

// The module's small exports, called directly.
extern "C" BOOL WINAPI QelExtRequestMgpuAppControl(UINT request);
extern "C" HRESULT APIENTRY OpenAdapter10(D3D10DDIARG_OPENADAPTER* args);
extern "C" HRESULT APIENTRY OpenAdapter10_2(D3D10DDIARG_OPENADAPTER* args);
extern "C" HRESULT WINAPI QelQueryOmbrelDeviceInfoEx(HMONITOR monitor, UINT index, UINT flags, BYTE* out);
extern "C" HRESULT WINAPI QelQueryOmbrelDeviceInfo(HMONITOR monitor, UINT index, BYTE* out);
