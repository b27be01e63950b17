// The per-GPU vendor driver set over the simulated GPU driver, loaded from per-GPU copies of
// its driver file: finding the paths, all-or-none loading, the open of GPU 0, the close, and
// the callbacks that the vendor driver sees.
#include "adapter/vendor_drivers.h"

#include "../common/machine_files.h"
#include "base/heap.h"
#include "runtime_stub.h"
#include "simgpu/qop.h"
#include "simgpu/simgpu.h"
#include "simkmd/adapter_info.h"
#include "simkmd/simkmd.h"
#include "win32/machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using probetest::GpuTypedPair;
using probetest::RuntimeStub;

const char kGpu0Driver[] = "C:\\Drv\\gpu0\\qelxx64.dll";
const char kGpu1Driver[] = "C:\\Drv\\gpu1\\qelxx64.dll";
const char kSystemCopy[] = "C:\\Windows\\System32\\qelxx64.dll";
const char kAppCopy[] = "C:\\Program Files\\App\\qelxx64.dll";

// The registry names the service module per GPU type; the set loads the new-generation driver
// from the same directory.
const std::vector<std::u16string> kNames = {u"C:\\Drv\\gpu0\\zuvuxp64.dll", u"C:\\Drv\\gpu1\\zuvuxp64.dll",
                                            u"C:\\Drv\\gpu0\\zuvdxx64.dll", u"C:\\Drv\\gpu1\\zuvdxx64.dll"};

class VendorDriversTest : public ::testing::Test {
protected:
    void SetUp() override {
        tdnwin32::ResetMachine();
        simkmd::Install();
        simkmd::Reset();
        simgpu::Reset();
        simgpu::ResetQop();
        std::filesystem::remove_all(tdnwin32::MapWindowsPath("C:\\Drv"));
        std::filesystem::remove(tdnwin32::MapWindowsPath(kSystemCopy));
        tdntest::InstallCopy(kGpu0Driver, SIMGPU_DRIVER_FILE);
        tdntest::InstallCopy(kGpu1Driver, SIMGPU_DRIVER_FILE);
        simgpu::SetGpuForModulePath(kGpu0Driver, 0);
        simgpu::SetGpuForModulePath(kGpu1Driver, 1);
        probetest::SetVendorNames(kNames);
        simkmd::SetTopology(GpuTypedPair());
        heapBlocks_ = tdnwin32::HeapBlocksLive(tdn::PrivateHeap);
        liveAdapters_ = simgpu::LiveAdapters();
    }

    void TearDown() override {
        EXPECT_TRUE(tdnwin32::LoadedModules().empty());
        EXPECT_EQ(simgpu::LiveAdapters(), liveAdapters_);
        EXPECT_EQ(tdnwin32::HeapBlocksLive(tdn::PrivateHeap), heapBlocks_);
        EXPECT_EQ(rt.wrongHandleCalls, 0u);
    }

    HRESULT Open(BOOL secondForm = TRUE) {
        funcs = D3D10_2DDI_ADAPTERFUNCS{};
        args = rt.OpenArgs(&funcs);
        return tdn::OpenVendorAdapter10(&args, secondForm);
    }
    tdn::VendorGpu* Gpu0() { return static_cast<tdn::VendorGpu*>(args.hAdapter.pDrvPrivate); }
    tdn::VendorDriverSet* Set() { return Gpu0()->Set; }
    HRESULT Close() { return funcs.pfnCloseAdapter(args.hAdapter); }

    RuntimeStub rt;
    D3D10_2DDI_ADAPTERFUNCS funcs{};
    D3D10DDIARG_OPENADAPTER args{};
    SIZE_T heapBlocks_ = 0;
    unsigned liveAdapters_ = 0;
};

// ---------------------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------------------
TEST_F(VendorDriversTest, PathsComeFromTheVendorNameOnBothRoads) {
    struct Case {
        const char* what;
        UINT interfaceVersion;  // 0x2600 and more: through the runtime
        UINT apiKind;
        UINT runtimeVersion;
        const char* legacy;
        const char* newGen;
        std::vector<std::u16string> names;
        std::string gpu0, gpu1;
    };
    const std::vector<std::u16string> names9 = {u"C:\\D9\\a\\zuvumd64.dll", u"C:\\D9\\b\\zuvumd64.dll", u"x", u"y"};
    const Case cases[] = {
        {"runtime road", 0x2600, 2, 0, "zuvdxx64.dll", "qelxx64.dll", kNames, kGpu0Driver, kGpu1Driver},
        {"direct road", 0x2100, 2, 0, "zuvdxx64.dll", "qelxx64.dll", kNames, kGpu0Driver, kGpu1Driver},
        {"Direct3D 9 on an older runtime reads directly", 0x2600, 1, 0x9000, "zuvumd64.dll", "qelxn64.dll", names9,
         "C:\\D9\\a\\qelxn64.dll", "C:\\D9\\b\\qelxn64.dll"},
    };
    for (const Case& c : cases) {
        SetUp();
        simkmd::Topology t = GpuTypedPair();
        t.kmdInterfaceVersion = c.interfaceVersion;
        t.linkKind = 3;
        simkmd::SetTopology(t);
        probetest::SetVendorNames(c.names);
        auto* set = new tdn::VendorDriverSet(c.legacy, c.newGen, c.apiKind);
        set->RuntimeAdapter = rt.Handle();
        set->RuntimeVersion = c.runtimeVersion;
        set->RuntimeAdapterCallbacks = rt.callbacks;
        rt.registryAsks.clear();
        ASSERT_EQ(tdn::ResolveVendorDrivers(set), S_OK) << c.what;
        EXPECT_EQ(set->GpuCount, 2u) << c.what;
        EXPECT_EQ(std::string(set->Gpus[0].Path), c.gpu0) << c.what;
        EXPECT_EQ(std::string(set->Gpus[1].Path), c.gpu1) << c.what;
        EXPECT_EQ(set->Gpus[1].ChipFamily, 141u) << c.what;
        EXPECT_EQ(set->LinkKind, 3u) << c.what;
        EXPECT_EQ(set->KmdInterfaceVersion, c.interfaceVersion) << c.what;
        EXPECT_EQ(rt.registryAsks.empty(), c.interfaceVersion < 0x2600 || c.apiKind == 1) << c.what;
        delete set;
        TearDown();
    }
}

TEST_F(VendorDriversTest, TheNewNameReplacesTheLegacyOneWithinThePathField) {
    std::u16string longDir = u"C:\\" + std::u16string(240, u'd') + u"\\";
    probetest::SetVendorNames({u"a", u"b", longDir + u"zuvdxx64.dll", u"d"});
    simkmd::Topology t = GpuTypedPair();
    t.gpus[1].gpuType = 0;
    simkmd::SetTopology(t);
    tdn::VendorDriverSet10 set;
    set.RuntimeAdapter = rt.Handle();
    set.RuntimeAdapterCallbacks = rt.callbacks;
    ASSERT_EQ(tdn::ResolveVendorDrivers(&set), S_OK);
    EXPECT_EQ(std::string(set.Gpus[0].Path), tdnwin32::Utf8(longDir) + "qelxx64.dll");
}

TEST_F(VendorDriversTest, AGroupTheSetCannotHoldIsRefused) {
    simkmd::SetTopology(simkmd::LinkedTopology(6));
    EXPECT_EQ(Open(), E_FAIL);
    EXPECT_TRUE(tdnwin32::LoadAttempts().empty());
}

// ---------------------------------------------------------------------------------------
// Loading
// ---------------------------------------------------------------------------------------
TEST_F(VendorDriversTest, LoadingIsAllOrNone) {
    struct Case {
        const char* what;
        std::vector<std::u16string> names;
        bool removeGpu1File;
    };
    const Case cases[] = {
        {"GPU 1's driver missing", kNames, true},
        {"a bare file name found only beside the application",
         {u"a", u"b", u"C:\\Drv\\gpu0\\zuvdxx64.dll", u"qelxx64.dll"},
         false},
        {"an empty path", {u"a", u"b", u"C:\\Drv\\gpu0\\zuvdxx64.dll", u""}, false},
    };
    for (const Case& c : cases) {
        SetUp();
        if (c.removeGpu1File) std::filesystem::remove(tdnwin32::MapWindowsPath(kGpu1Driver));
        probetest::SetVendorNames(c.names);
        // A bare name would be found in the application's own directory.
        tdntest::InstallCopy(kAppCopy, SIMGPU_DRIVER_FILE);
        tdnwin32::ClearLoadAttempts();
        EXPECT_EQ(Open(), E_FAIL) << c.what;
        std::vector<std::string> attempts = tdnwin32::LoadAttempts();
        ASSERT_FALSE(attempts.empty()) << c.what;
        EXPECT_EQ(attempts.front(), kGpu0Driver) << c.what;
        for (const std::string& a : attempts) EXPECT_EQ(a.find("Program Files"), std::string::npos) << c.what;
        EXPECT_EQ(simgpu::CallCount("OpenAdapter10_2"), 0u) << c.what;
        TearDown();
    }
}

TEST_F(VendorDriversTest, ABareNameIsLoadedFromTheSystemDirectoryAndNowhereElse) {
    struct Case {
        const char* what;
        std::u16string gpu1Name;
        HRESULT result;
        std::vector<std::string> attempts;
    };
    const Case cases[] = {
        {"a bare name", u"qelxx64.dll", S_OK, {kGpu0Driver, kSystemCopy}},
        {"a relative path", u"App\\qelxx64.dll", E_FAIL, {kGpu0Driver}},
        {"a path relative to the current drive", u"\\Program Files\\App\\qelxx64.dll", E_FAIL, {kGpu0Driver}},
    };
    for (const Case& c : cases) {
        SetUp();
        // Copies beside the application and in the system directory; only the latter may serve.
        tdntest::InstallCopy(kAppCopy, SIMGPU_DRIVER_FILE);
        tdntest::InstallCopy(kSystemCopy, SIMGPU_DRIVER_FILE);
        simgpu::SetGpuForModulePath(kSystemCopy, 1);
        probetest::SetVendorNames({u"a", u"b", u"C:\\Drv\\gpu0\\zuvdxx64.dll", c.gpu1Name});
        tdnwin32::ClearLoadAttempts();
        EXPECT_EQ(Open(), c.result) << c.what;
        EXPECT_EQ(tdnwin32::LoadAttempts(), c.attempts) << c.what;
        EXPECT_EQ(tdnwin32::ModuleRefCount(kAppCopy), 0u) << c.what;
        if (c.result == S_OK) {
            EXPECT_EQ(tdnwin32::ModuleRefCount(kSystemCopy), 1u) << c.what;
            EXPECT_EQ(Close(), S_OK) << c.what;
        }
        TearDown();
    }
}

// ---------------------------------------------------------------------------------------
// Open and close
// ---------------------------------------------------------------------------------------
TEST_F(VendorDriversTest, OnlyGpu0IsOpenedAndEveryModuleStaysLoadedUntilClose) {
    ASSERT_EQ(Open(), S_OK);
    EXPECT_EQ(simgpu::CallCount("OpenAdapter10_2", 0), 1u);
    EXPECT_EQ(simgpu::CallCount("OpenAdapter10_2", 1), 0u);
    EXPECT_EQ(tdnwin32::ModuleRefCount(kGpu0Driver), 1u);
    EXPECT_EQ(tdnwin32::ModuleRefCount(kGpu1Driver), 1u);
    EXPECT_EQ(Gpu0()->GpuIndex, 0u);
    EXPECT_EQ(Set()->OpenAdapterCount, 1u);

    // The runtime's table holds the set's functions; they reach GPU 0's vendor adapter.
    D3D10DDIARG_CALCPRIVATEDEVICESIZE calc = {0xA0001, 0, 0};
    EXPECT_EQ(funcs.pfnCalcPrivateDeviceSize(args.hAdapter, &calc), simgpu::kDeviceSize);
    UINT32 entries = 0;
    EXPECT_EQ(funcs.pfnGetSupportedVersions(args.hAdapter, &entries, nullptr), S_OK);
    EXPECT_EQ(entries, simgpu::SupportedVersions().size());
    EXPECT_EQ(simgpu::CallCount("GetSupportedVersions", 0), 1u);

    EXPECT_EQ(Close(), S_OK);
    EXPECT_EQ(simgpu::CallCount("CloseAdapter", 0), 1u);
}

TEST_F(VendorDriversTest, TheFirstFormWritesThreeEntries) {
    D3D10_2DDI_ADAPTERFUNCS sentinel = {};
    sentinel.pfnGetSupportedVersions = reinterpret_cast<PFND3D10_2DDI_GETSUPPORTEDVERSIONS>(0x20);
    sentinel.pfnGetCaps = reinterpret_cast<PFND3D10_2DDI_GETCAPS>(0x30);
    args = rt.OpenArgs(&sentinel);
    ASSERT_EQ(tdn::OpenVendorAdapter10(&args, FALSE), S_OK);
    EXPECT_EQ(simgpu::CallCount("OpenAdapter10", 0), 1u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(sentinel.pfnGetSupportedVersions), 0x20u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(sentinel.pfnGetCaps), 0x30u);
    EXPECT_EQ(sentinel.pfnCloseAdapter(args.hAdapter), S_OK);
}

TEST_F(VendorDriversTest, AFailedVendorOpenLeavesNothingBehind) {
    simgpu::FailCall("OpenAdapter10_2");
    EXPECT_EQ(Open(), E_FAIL);
    tdnwin32::HideExport("qelxx64.dll", "OpenAdapter10_2");
    EXPECT_EQ(Open(), E_FAIL);
    tdnwin32::HideExport("qelxx64.dll", "OpenAdapter10_2", false);
}

TEST_F(VendorDriversTest, TheLastCloseUnloadsEverythingEvenAfterAFailedVendorClose) {
    ASSERT_EQ(Open(), S_OK);
    auto* set10 = static_cast<tdn::VendorDriverSet10*>(Set());
    PFND3D10DDI_CLOSEADAPTER vendorClose = set10->VendorAdapterFuncs[0].CloseAdapter;
    D3D10DDI_HADAPTER vendorAdapter;
    vendorAdapter.pDrvPrivate = set10->Gpus[0].VendorAdapter;
    simgpu::FailCall("CloseAdapter");
    // The GPU counts as closed: the set and its modules are gone, and the close says so.
    EXPECT_EQ(Close(), S_OK);
    EXPECT_EQ(simgpu::CallCount("CloseAdapter", 0), 1u);
    EXPECT_TRUE(tdnwin32::LoadedModules().empty());
    // The vendor kept its adapter after its failed close; it is freed here.
    EXPECT_EQ(simgpu::LiveAdapters(), liveAdapters_ + 1);
    EXPECT_EQ(vendorClose(vendorAdapter), S_OK);
}

// ---------------------------------------------------------------------------------------
// What the vendor driver sees
// ---------------------------------------------------------------------------------------
TEST_F(VendorDriversTest, AForeignGpusQueryReceivesItsOwnSliceOfTheGroupForm) {
    simkmd::Topology t = GpuTypedPair();
    t.kind = 3;
    t.gpus[0].chipFamily = 0;
    t.gpus[0].word84 = 0xA0;
    t.gpus[1].word84 = 0xA1;
    simkmd::SetTopology(t);
    ASSERT_EQ(Open(), S_OK);
    const std::vector<uint8_t> form = simkmd::BuildInfoForm608(t);
    tdn::VendorDriverSet* set = Set();
    ASSERT_NE(set->VendorCallbacks.pfnQueryAdapterInfoCb, nullptr);
    for (UINT g = 0; g < 2; ++g) {
        set->Gpus[g].ChipFamily = 0;
        std::vector<uint8_t> slice(608, 0xEE);
        D3DDDICB_QUERYADAPTERINFO q = {slice.data(), 608};
        rt.infoSizes.clear();
        ASSERT_EQ(set->VendorCallbacks.pfnQueryAdapterInfoCb(&set->Gpus[g], &q), S_OK);
        EXPECT_EQ(rt.infoSizes, std::vector<UINT>{2400 + 2 * 608});
        EXPECT_EQ(slice, std::vector<uint8_t>(form.begin() + 2400 + g * 608, form.begin() + 2400 + (g + 1) * 608)) << g;
    }
    // A slice size that would wrap the group's size is refused before the runtime is asked.
    std::vector<uint8_t> small(16);
    D3DDDICB_QUERYADAPTERINFO huge = {small.data(), 0x80000000u};
    rt.infoSizes.clear();
    EXPECT_EQ(set->VendorCallbacks.pfnQueryAdapterInfoCb(&set->Gpus[0], &huge), E_FAIL);
    D3DDDICB_QUERYADAPTERINFO empty = {small.data(), 0};
    EXPECT_EQ(set->VendorCallbacks.pfnQueryAdapterInfoCb(&set->Gpus[0], &empty), E_FAIL);
    EXPECT_TRUE(rt.infoSizes.empty());
    // A GPU of the maker asks the runtime for exactly what it asked.
    set->Gpus[1].ChipFamily = 141;
    std::vector<uint8_t> block(2400);
    D3DDDICB_QUERYADAPTERINFO whole = {block.data(), 2400};
    EXPECT_EQ(set->VendorCallbacks.pfnQueryAdapterInfoCb(&set->Gpus[1], &whole), S_OK);
    EXPECT_EQ(rt.infoSizes, std::vector<UINT>{2400});
    EXPECT_EQ(Close(), S_OK);
}

TEST_F(VendorDriversTest, CallbacksAndTheDeviceEscapeReachTheRuntimeWithItsAdapter) {
    rt.callbacks.pfnQueryAdapterInfoCb2 = nullptr;  // a runtime without the second query
    probetest::SetVendorNames(kNames);
    simkmd::Topology t = GpuTypedPair();
    t.kmdInterfaceVersion = 0x2100;
    simkmd::SetTopology(t);
    ASSERT_EQ(Open(), S_OK);
    tdn::VendorDriverSet* set = Set();
    EXPECT_EQ(set->VendorCallbacks.pfnQueryAdapterInfoCb2, nullptr);
    D3DDDICB_GETMULTISAMPLEMETHODLIST list = {};
    EXPECT_EQ(set->VendorCallbacks.pfnGetMultisampleMethodListCb(&set->Gpus[0], &list), S_OK);
    EXPECT_EQ(rt.multisampleCalls, 1u);

    // A device made through the set: the vendor gets the runtime's callbacks with the set's
    // escape entry, and the runtime's arguments keep the runtime's own table.
    alignas(16) BYTE deviceMemory[simgpu::kDeviceSize] = {};
    D3D10DDI_DEVICEFUNCS deviceFuncs = {};
    D3D10DDIARG_CREATEDEVICE create = {};
    create.Interface = 0xA0001;
    create.pKTCallbacks = &rt.deviceCallbacks;
    create.pDeviceFuncs = &deviceFuncs;
    create.hDrvDevice.pDrvPrivate = deviceMemory;
    ASSERT_EQ(funcs.pfnCreateDevice(args.hAdapter, &create), S_OK);
    EXPECT_EQ(create.pKTCallbacks, &rt.deviceCallbacks);
    EXPECT_EQ(set->VendorDeviceCallbacks.pfnAllocateCb, rt.deviceCallbacks.pfnAllocateCb);
    ASSERT_NE(set->VendorDeviceCallbacks.pfnEscapeCb, rt.deviceCallbacks.pfnEscapeCb);
    D3DDDICB_ESCAPE escape = {};
    EXPECT_EQ(set->VendorDeviceCallbacks.pfnEscapeCb(&set->Gpus[0], &escape), S_OK);
    EXPECT_EQ(rt.escapeAdapters, std::vector<HANDLE>{rt.Handle()});
    D3D10DDI_HDEVICE device;
    device.pDrvPrivate = deviceMemory;
    deviceFuncs.pfnDestroyDevice(device);
    EXPECT_EQ(simgpu::LiveDevices(), 0u);
    EXPECT_EQ(Close(), S_OK);
}

TEST_F(VendorDriversTest, AdapterServiceForwardersCallTheGpusTableWithItsAdapter) {
    ASSERT_EQ(Open(), S_OK);
    tdn::VendorDriverSet* set = Set();
    struct Seen {
        void* adapter = nullptr;
        std::vector<BYTE> block;
    };
    static Seen seen;
    seen = Seen{};
    set->GpuAdapterServices[0].Entries[0] = [](void* adapter, void* block) -> HRESULT {
        seen.adapter = adapter;
        auto* b = static_cast<BYTE*>(block);
        seen.block.assign(b, b + 408);
        for (int i = 0; i < 408; ++i) b[i] = BYTE(i);
        return 0x1234;
    };
    set->GpuAdapterServices[0].Entries[1] = [](void* adapter, void* block) -> HRESULT {
        seen.adapter = adapter;
        auto* b = static_cast<BYTE*>(block);
        seen.block.assign(b, b + 304);
        return 0x5678;
    };
    BYTE query[220];
    std::memset(query, 0xCC, sizeof query);
    std::memset(query, 0, 4);
    EXPECT_EQ(tdn::VendorDriverSet::AdapterServiceQuery(set, query), 0x1234);
    EXPECT_EQ(seen.adapter, set->Gpus[0].VendorAdapter);
    EXPECT_EQ(seen.block, std::vector<BYTE>(408, 0));
    for (int i = 0; i < 216; ++i) ASSERT_EQ(query[4 + i], BYTE(i)) << i;

    BYTE config[128];
    for (int i = 0; i < 128; ++i) config[i] = BYTE(i + 1);
    std::memset(config, 0, 4);
    EXPECT_EQ(tdn::VendorDriverSet::AdapterServiceSet(set, config), 0x5678);
    std::vector<BYTE> expected(config + 4, config + 128);
    expected.resize(304, 0);
    EXPECT_EQ(seen.block, expected);

    // A context that is not a set, a GPU the set does not have, or one without a service table.
    alignas(8) BYTE foreign[64] = {};
    EXPECT_EQ(tdn::VendorDriverSet::AdapterServiceQuery(foreign, query), E_INVALIDARG);
    EXPECT_EQ(tdn::VendorDriverSet::AdapterServiceSet(foreign, config), E_INVALIDARG);
    std::memset(query, 0, sizeof query);
    query[0] = 2;
    EXPECT_EQ(tdn::VendorDriverSet::AdapterServiceQuery(set, query), E_INVALIDARG);
    query[0] = 1;
    EXPECT_EQ(tdn::VendorDriverSet::AdapterServiceQuery(set, query), E_FAIL);
    EXPECT_EQ(Close(), S_OK);
}

}  // namespace
