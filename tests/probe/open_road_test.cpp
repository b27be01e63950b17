// The Direct3D 10/11 adapter open through the module's exports, loaded by name, over the
// simulated kernel driver and GPU driver: what the probe finds decides the road.
#include "../common/exports.h"
#include "../common/machine_files.h"
#include "runtime_stub.h"
#include "simgpu/simgpu.h"
#include "simkmd/adapter_info.h"
#include "simkmd/simkmd.h"
#include "win32/machine.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Calls the module's exported open function and tells from the loaded drivers which road it took.
// The fixture builds a scratch drive with the module, one system driver and one driver for each
// GPU, then loads the module. A test sets the topology and the registry names, opens, and reads
// the module reference counts and the log of the simulated GPU driver. A block the probe refuses
// ends in the system driver; a sound pair ends in one driver for each GPU. Closing must drop every
// driver reference that the open took.
constexpr char kModulePath[] = "C:\\Windows\\System32\\zuvtdn64.dll";
constexpr char kSystemDriver[] = "C:\\Windows\\System32\\zuvuxp64.dll";
const char* const kGpuDrivers[2] = {"C:\\Drv\\gpu0\\qelxx64.dll", "C:\\Drv\\gpu1\\qelxx64.dll"};
// The probe takes string 2 here, or string 3 for GPU type 1, and both name the new-generation
// driver.
const std::vector<std::u16string> kNewGenNames = {u"C:\\Drv\\gpu0\\zuvuxp64.dll", u"C:\\Drv\\gpu1\\zuvuxp64.dll",
                                                   u"C:\\Drv\\gpu0\\qelxx64.dll", u"C:\\Drv\\gpu1\\qelxx64.dll"};

using probetest::GpuTypedPair;
using probetest::RuntimeStub;
using tdntest::Export;

class OpenRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        tdnwin32::ResetMachine();
        ASSERT_FALSE(drive_.Path().empty());
        // The root is set before the installs, so that the C: paths land on the scratch drive.
        tdnwin32::SetRootDirectory(drive_.Path());
        ASSERT_TRUE(tdnwin32::InstallFile(kModulePath, TDN_MODULE_FILE));
        ASSERT_TRUE(tdnwin32::InstallFile(kSystemDriver, SIMGPU_ZUVUXP64));
        // Both GPUs use the same built driver, so each path gets its own copy and can be counted
        // as a module of its own.
        for (const char* driver : kGpuDrivers) tdntest::InstallCopy(driver, SIMGPU_QELXX64);
        simkmd::Install();
        simkmd::Reset();
        simgpu::Reset();
        // Only the second path is assigned; calls into the first are counted for GPU 0 without it.
        simgpu::SetGpuForModulePath(kGpuDrivers[1], 1);
        // Loaded last, when the files and both simulated drivers are in place.
        module_ = LoadLibraryA(kModulePath);
        ASSERT_NE(module_, nullptr);
    }

    void TearDown() override {
        FreeLibrary(module_);
        // With the module itself freed, anything still loaded is a driver reference that an open
        // or close failed to give back.
        EXPECT_TRUE(tdnwin32::LoadedModules().empty());
        EXPECT_EQ(rt.wrongHandleCalls, 0u);
    }

    HRESULT Open() {
        // Cleared on each open, so that entries left by an earlier case cannot pass for this
        // one's. Both structures are members because the tests call the close entry with the
        // adapter handle after this returns.
        funcs = D3D10_2DDI_ADAPTERFUNCS{};
        args = rt.OpenArgs(&funcs);
        return Export<PFND3D10DDI_OPENADAPTER>(module_, "OpenAdapter10_2")(&args);
    }

    RuntimeStub rt;
    D3D10_2DDI_ADAPTERFUNCS funcs{};
    D3D10DDIARG_OPENADAPTER args{};
    HMODULE module_ = nullptr;
    tdntest::ScratchDrive drive_{"tdn-probe"};  // removed after TearDown
};

TEST_F(OpenRoadTest, ACorruptBlockEndsInThePassThroughToTheSingleGpuDriver) {
    struct Case {
        const char* what;
        std::function<void(simkmd::Topology&)> corrupt;
    };
    const Case cases[] = {
        {"bad check word on GPU 0", [](simkmd::Topology& t) { t.gpus[0].badCheckWord = true; }},
        {"bad check word on GPU 1", [](simkmd::Topology& t) { t.gpus[1].badCheckWord = true; }},
        {"record length past GPU 1's record", [](simkmd::Topology& t) { t.gpus[1].recordLength = 0x7FFFFFFF; }},
        {"record length past the record", [](simkmd::Topology& t) { t.gpus[0].recordLength = 0x7FFFFFFF; }},
        {"eight GPUs", [](simkmd::Topology& t) { t = simkmd::LinkedTopology(8); }},
    };
    for (const Case& c : cases) {
        simkmd::Topology t = GpuTypedPair();
        c.corrupt(t);
        simkmd::SetTopology(t);
        // The names would lead a sound pair to the drivers of the GPUs, as the next test shows.
        // Ending in the system driver can therefore only come from the damaged block.
        probetest::SetVendorNames(kNewGenNames);
        // The log runs on across cases, and the count of one call below is meant for this open
        // alone.
        simgpu::ClearLog();
        ASSERT_EQ(Open(), S_OK) << c.what;
        EXPECT_EQ(tdnwin32::ModuleRefCount(kSystemDriver), 1u) << c.what;
        EXPECT_EQ(tdnwin32::ModuleRefCount(kGpuDrivers[0]), 0u) << c.what;
        EXPECT_EQ(simgpu::CallCount("OpenAdapter10_2"), 1u) << c.what;
        // The close must release the single reference; the next case expects to find a count of 1
        // again after its own open.
        EXPECT_EQ(funcs.pfnCloseAdapter(args.hAdapter), S_OK) << c.what;
        EXPECT_EQ(tdnwin32::ModuleRefCount(kSystemDriver), 0u) << c.what;
    }
}

TEST_F(OpenRoadTest, TheNewGenerationDriverIsLoadedPerGpuAndOpenedOnGpu0) {
    simkmd::SetTopology(GpuTypedPair());
    probetest::SetVendorNames(kNewGenNames);
    ASSERT_EQ(Open(), S_OK);
    EXPECT_EQ(tdnwin32::ModuleRefCount(kSystemDriver), 0u);
    EXPECT_EQ(tdnwin32::ModuleRefCount(kGpuDrivers[0]), 1u);
    EXPECT_EQ(tdnwin32::ModuleRefCount(kGpuDrivers[1]), 1u);
    EXPECT_EQ(simgpu::CallCount("OpenAdapter10_2", 0), 1u);
    // GPU 1's driver is loaded but not opened at this point; only GPU 0's has seen the open call.
    EXPECT_EQ(simgpu::CallCount("OpenAdapter10_2", 1), 0u);
    D3D10DDIARG_CALCPRIVATEDEVICESIZE calc = {0xA0001, 0, 0};
    // The table handed to the runtime reaches the GPU driver, whose own device size comes back.
    EXPECT_EQ(funcs.pfnCalcPrivateDeviceSize(args.hAdapter, &calc), simgpu::kDeviceSize);
    EXPECT_EQ(funcs.pfnCloseAdapter(args.hAdapter), S_OK);
    // One close lets go of both drivers, although only one of them was opened.
    EXPECT_EQ(tdnwin32::ModuleRefCount(kGpuDrivers[0]), 0u);
    EXPECT_EQ(tdnwin32::ModuleRefCount(kGpuDrivers[1]), 0u);
}

}  // namespace
