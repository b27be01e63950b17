// The simulated GPU driver's cross-adapter exports, reached as the module reaches them: through
// the driver files' exports and the module's cross-GPU service table.
#include "../common/bytes.h"
#include "../common/exports.h"
#include "../common/machine_files.h"
#include "base/heap.h"
#include "adapter/probe.h"
#include "adapter/vendor_drivers.h"
#include "adapter/qop_service_table.h"
#include "simgpu/qop.h"
#include "simgpu/simgpu.h"
#include "win32/machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

const char* const kDrivers[2] = {"C:\\Drv\\gpu0\\qelxx64.dll", "C:\\Drv\\gpu1\\qelxx64.dll"};

using tdntest::At;
using tdntest::Export;
using tdntest::Set;

class SimQopTest : public ::testing::Test {
protected:
    void SetUp() override {
        tdnwin32::ResetMachine();
        simgpu::Reset();
        simgpu::ResetQop();
        for (UINT g = 0; g < 2; ++g) {
            tdntest::InstallCopy(kDrivers[g], SIMGPU_DRIVER_FILE);
            simgpu::SetGpuForModulePath(kDrivers[g], g);
            drivers.Gpus[g].Module = LoadLibraryA(kDrivers[g]);
            ASSERT_NE(drivers.Gpus[g].Module, nullptr);
            drivers.Gpus[g].ChipFamily = 141;
        }
        drivers.GpuCount = 2;
    }
    void TearDown() override {
        for (UINT g = 0; g < 2; ++g) {
            if (devices[g].pDrvPrivate) deviceFuncs[g].pfnDestroyDevice(devices[g]);
            if (adapters[g].pDrvPrivate) adapterFuncs[g].pfnCloseAdapter(adapters[g]);
        }
        tdn::FreeVendorDrivers(&drivers);
        EXPECT_TRUE(tdnwin32::LoadedModules().empty());
    }

    // A device of GPU g's driver, opened through that GPU's driver file.
    void OpenDevice(UINT g) {
        D3DDDI_ADAPTERCALLBACKS callbacks = {};
        D3D10DDIARG_OPENADAPTER open = {};
        open.Interface = 0xA0001;
        open.pAdapterCallbacks = &callbacks;
        open.pAdapterFuncs_2 = &adapterFuncs[g];
        auto entry = Export<PFND3D10DDI_OPENADAPTER>(drivers.Gpus[g].Module, "OpenAdapter10_2");
        ASSERT_EQ(entry(&open), S_OK);
        adapters[g] = open.hAdapter;
        D3D10DDIARG_CREATEDEVICE create = {};
        create.Interface = 0xA0001;
        create.pKTCallbacks = &kt;
        create.pDeviceFuncs = &deviceFuncs[g];
        create.hDrvDevice.pDrvPrivate = memory[g];
        ASSERT_EQ(adapterFuncs[g].pfnCreateDevice(open.hAdapter, &create), S_OK);
        devices[g].pDrvPrivate = memory[g];
    }

    tdn::VendorDriverSet10 drivers;
    D3D10_2DDI_ADAPTERFUNCS adapterFuncs[2] = {};
    D3D10DDI_HADAPTER adapters[2] = {};
    D3D10DDI_DEVICEFUNCS deviceFuncs[2] = {};
    D3D10DDI_HDEVICE devices[2] = {};
    D3DDDI_DEVICECALLBACKS kt = {};
    alignas(16) BYTE memory[2][simgpu::kDeviceSize] = {};
};

TEST_F(SimQopTest, TransfersBetweenGpusCopyTheBytes) {
    OpenDevice(0);
    OpenDevice(1);
    tdn::QopServiceTable table;
    tdn::FillQopServiceTable(&table);
    void* handles[2] = {memory[0], memory[1]};
    alignas(8) BYTE init[288] = {};
    Set<UINT>(init, 64, 2);
    Set<void**>(init, 72, handles);
    Set<tdn::VendorDriverSet*>(init, 128, &drivers);
    ASSERT_EQ(table.Slots[tdn::kQopInit](nullptr, init), 0u);
    void* qop = At<void*>(init, 80);

    tdn::QopHandleRecord* made[2] = {};
    for (UINT g = 0; g < 2; ++g) {
        alignas(8) BYTE create[96] = {};
        Set<UINT>(create, 0, g);
        Set<UINT64>(create, 4, 64);  // the description: 64 bytes
        ASSERT_EQ(table.Slots[tdn::kQopCreateSharedGpuResource](qop, create), 0u) << g;
        made[g] = At<tdn::QopHandleRecord*>(create, 88);
    }
    std::vector<uint8_t> pattern(64);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = uint8_t(i * 3 + 1);
    ASSERT_TRUE(simgpu::WriteSharedResource(made[0]->Handle, pattern));
    EXPECT_EQ(simgpu::SharedResourceBytes(made[1]->Handle), std::vector<uint8_t>(64, 0));

    alignas(8) BYTE transfer[256] = {};
    Set<tdn::QopHandleRecord*>(transfer, 0, made[0]);
    Set<tdn::QopHandleRecord*>(transfer, 24, made[1]);
    ASSERT_EQ(table.Slots[tdn::kQopTransferResource](qop, transfer), 0u);
    EXPECT_EQ(simgpu::SharedResourceBytes(made[1]->Handle), pattern);
    EXPECT_EQ(simgpu::CallCount("QopTransfer", 0), 1u);  // run by the source GPU's driver

    // A box of rows 0 to 1 and bytes 4 to 7 of a one-row resource.
    std::vector<uint8_t> zero(64, 0);
    ASSERT_TRUE(simgpu::WriteSharedResource(made[1]->Handle, zero));
    D3D10_DDI_BOX box = {4, 0, 0, 8, 1, 1};
    Set<const void*>(transfer, 16, &box);
    ASSERT_EQ(table.Slots[tdn::kQopTransferResource](qop, transfer), 0u);
    std::vector<uint8_t> expected(64, 0);
    std::copy(pattern.begin() + 4, pattern.begin() + 8, expected.begin());
    EXPECT_EQ(simgpu::SharedResourceBytes(made[1]->Handle), expected);

    for (UINT g = 0; g < 2; ++g) {
        alignas(8) BYTE destroy[8] = {};
        Set<tdn::QopHandleRecord*>(destroy, 0, made[g]);
        table.Slots[tdn::kQopDestroyResource](qop, destroy);
    }
    EXPECT_EQ(simgpu::LiveSharedResources(), 0u);
    table.Slots[tdn::kQopDestroy](qop, nullptr);
}

TEST_F(SimQopTest, TheGroupOpenAndTheAdapterServices) {
    HMODULE module = drivers.Gpus[0].Module;
    auto query = Export<HRESULT(APIENTRY*)(void*)>(module, "QopQueryAdapters10");
    auto open = Export<HRESULT(APIENTRY*)(void*)>(module, "QopOpenAdapters10");
    auto tls = Export<UINT(APIENTRY*)(void*)>(module, "QdxQueryTlsLookupTable");
    ASSERT_TRUE(query && open && tls);

    simgpu::SetDriverVersion(2026, 12);
    simgpu::SetRefreshRate(144);
    simgpu::SetGpuServiceCaps(1, 0x20, 0xFF);
    auto info = std::make_unique<tdn::AdapterOpenInfo>();
    tdn::AdapterServiceTable services = {};
    info->Version = tdn::kAdapterOpenInfoVersion;
    info->AdapterServices = &services;
    EXPECT_EQ(query(info.get()), S_OK);
    EXPECT_EQ(info->Info.DriverVersionYear, 2026u);
    EXPECT_EQ(info->Info.DriverVersionMinor, 12u);
    EXPECT_EQ(info->Info.RefreshRate, 144u);
    ASSERT_NE(services.Entries[0], nullptr);

    D3D10_2DDI_ADAPTERFUNCS funcs = {};
    D3DDDI_ADAPTERCALLBACKS callbacks = {};
    D3D10DDIARG_OPENADAPTER block = {};
    block.Interface = 0xB000B;
    block.pAdapterCallbacks = &callbacks;
    block.pAdapterFuncs_2 = &funcs;
    void* handles[4] = {};
    alignas(8) BYTE record[224] = {};
    Set<D3D10DDIARG_OPENADAPTER*>(record, 0, &block);
    Set<UINT>(record, 8, 0x3);
    Set<void**>(record, 16, handles);
    ASSERT_EQ(open(record), S_OK);
    EXPECT_EQ(simgpu::CallCount("OpenAdapter10_2", 0), 1u);
    EXPECT_EQ(simgpu::CallCount("OpenAdapter10_2", 1), 1u);
    ASSERT_TRUE(handles[0] && handles[1] && funcs.pfnCloseAdapter);
    void* context = At<void*>(record, 24);
    ASSERT_NE(context, nullptr);

    alignas(8) BYTE caps[416] = {};
    Set<UINT>(caps, 0, 1);
    EXPECT_EQ(services.Entries[0](context, caps), S_OK);
    EXPECT_EQ(At<UINT>(caps, 4), 0x20u);
    EXPECT_EQ(At<UINT>(caps, 112), 0xFFu);
    alignas(8) BYTE config[304] = {};
    Set<UINT>(config, 0, 1);
    Set<UINT>(config, 4, 0xC0);
    EXPECT_EQ(services.Entries[1](context, config), S_OK);
    ASSERT_EQ(simgpu::ServiceConfigs().size(), 1u);
    EXPECT_EQ(simgpu::ServiceConfigs()[0].gpu, 1u);
    EXPECT_EQ(At<UINT>(simgpu::ServiceConfigs()[0].bytes.data(), 4), 0xC0u);

    for (void* h : {handles[0], handles[1]}) {
        D3D10DDI_HADAPTER adapter;
        adapter.pDrvPrivate = h;
        EXPECT_EQ(funcs.pfnCloseAdapter(adapter), S_OK);
    }

    alignas(8) BYTE slot[64] = {};
    EXPECT_EQ(tls(slot), 0u);
    EXPECT_NE(At<UINT>(slot, 0), TLS_OUT_OF_INDEXES);
    simgpu::SetNoVendorTls(true);
    EXPECT_EQ(tls(slot), 0u);
    EXPECT_EQ(At<UINT>(slot, 0), TLS_OUT_OF_INDEXES);
}

}  // namespace
