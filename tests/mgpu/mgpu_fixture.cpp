#include "mgpu_fixture.h"

#include "../common/machine_files.h"
#include "adapter/mgpu_adapter.h"
#include "adapter/ombrel_query.h"
#include "adapter/probe.h"
#include "simkmd/simkmd.h"

#include <cstring>

namespace mgpu_test {

unsigned g_runtimeQueries = 0;

namespace {

void Put32(std::vector<uint8_t>& b, size_t offset, UINT v) { std::memcpy(b.data() + offset, &v, 4); }
void Put16(std::vector<uint8_t>& b, size_t offset, UINT v) {
    USHORT s = USHORT(v);
    std::memcpy(b.data() + offset, &s, 2);
}
UINT Get32(const std::vector<uint8_t>& b, size_t offset) {
    UINT v;
    std::memcpy(&v, b.data() + offset, 4);
    return v;
}

// The check word of a 608-byte record at `offset`.
UINT CheckWord(const std::vector<uint8_t>& b, size_t offset) {
    UINT length = Get32(b, offset);
    UINT sum = 0;
    for (UINT i = 0; i < length / 4; ++i) sum += (i == 3 ? 0u : Get32(b, offset + 4 * i)) ^ i;
    return sum;
}

// The simulated drive C: of this test program, removed when the program ends.
const std::string& RootDirectory() {
    static tdntest::ScratchDrive drive("tdn-mgpu");
    return drive.Path();
}

}  // namespace

std::vector<uint8_t> InfoBlock(const Topology& t) {
    tdn::KmdAdapterInfo info;
    std::memset(&info, 0, sizeof info);
    info.TopologyKind = t.kind;
    info.GpuCount = UINT(t.gpus.size());
    const std::u16string path = tdnwin32::Utf16(kDriverKeyKernelPath);
    std::memcpy(info.DriverKeyPath, path.data(), path.size() * 2);
    info.Flags = t.flags;
    for (size_t g = 0; g < t.gpus.size() && g < tdn::kKmdMaxGpus; ++g) {
        const GpuDesc& gpu = t.gpus[g];
        info.DeviceId[g] = USHORT(gpu.deviceId);
        info.ChipFamily[g] = gpu.chipFamily;
        info.ChipRevision[g] = gpu.chipRevision;
        info.GpuWord[g] = gpu.gpuWord;
    }
    info.DefaultGpu = t.defaultGpu;
    info.LinkKind = t.linkKind;
    info.HighPerfGpu = t.highPerfGpu;
    info.LowPowerGpu = t.lowPowerGpu;
    info.SwitchMode = t.switchMode;
    if (t.kmdInterface) {
        info.Flags |= 1u << 9;
        info.KmdInterfaceVersion = t.kmdInterface;
    }
    std::vector<uint8_t> bytes(sizeof info);
    std::memcpy(bytes.data(), &info, sizeof info);
    for (size_t g = 0; g < t.gpus.size() && g < tdn::kKmdMaxGpus; ++g) {
        Put16(bytes, 12 + 2 * g, t.gpus[g].word12);
        Put16(bytes, 28 + 2 * g, t.gpus[g].word28);
    }
    return bytes;
}

std::vector<uint8_t> Form608(const Topology& t) {
    std::vector<uint8_t> bytes = InfoBlock(t);
    for (size_t g = 0; g < t.gpus.size(); ++g) {
        size_t r = bytes.size();
        bytes.resize(r + tdn::kKmdRecordSize608, 0);
        Put32(bytes, r, tdn::kKmdRecordSize608);
        Put32(bytes, r + 64, t.gpus[g].word64);
        std::memcpy(bytes.data() + r + 232, kDriverKeyKernelPath, sizeof kDriverKeyKernelPath);
        Put32(bytes, r + 12, CheckWord(bytes, r) + (t.gpus[g].badCheckWord ? 1 : 0));
    }
    return bytes;
}

std::vector<uint8_t> Form14848(const Topology& t) {
    std::vector<uint8_t> bytes = InfoBlock(t);
    for (size_t g = 0; g < t.gpus.size(); ++g) {
        size_t r = bytes.size();
        bytes.resize(r + tdn::kKmdRecordSize14848, 0);
        Put32(bytes, r + 2624, t.gpus[g].detailA);
        Put32(bytes, r + 11812, t.gpus[g].detailB);
    }
    return bytes;
}

void InstallTopology(const Topology& t) {
    simkmd::SetAdapterInfoBlock(0, InfoBlock(t));
    simkmd::SetAdapterInfoForm(0, Form608(t));
    simkmd::SetAdapterInfoForm(0, Form14848(t));
}

HRESULT APIENTRY RuntimeQueryAdapterInfo(HANDLE, const D3DDDICB_QUERYADAPTERINFO* query) {
    ++g_runtimeQueries;
    if (!query) return E_INVALIDARG;
    return simkmd::ServeAdapterInfo(0, query->pPrivateDriverData, query->PrivateDriverDataSize) == STATUS_SUCCESS
               ? S_OK
               : E_FAIL;
}

HRESULT APIENTRY RuntimeMultisampleList(HANDLE, D3DDDICB_GETMULTISAMPLEMETHODLIST* list) {
    if (!list) return E_INVALIDARG;
    list->MethodCount = 1;
    return S_OK;
}

void MachineTest::SetUp() {
    tdnwin32::ResetMachine();
    const std::string& root = RootDirectory();
    ASSERT_FALSE(root.empty());
    tdnwin32::SetRootDirectory(root);
    static bool installed = tdnwin32::InstallFile("C:\\Windows\\System32\\zuvuxp64.dll", FAKE_VENDOR10_FILE) &&
                            tdnwin32::InstallFile("C:\\Windows\\System32\\zuvdxx64.dll", FAKE_SERVICES10_FILE) &&
                            tdnwin32::InstallFile("C:\\Windows\\System32\\miracast.dll", FAKE_SERVICES10_FILE);
    ASSERT_TRUE(installed);
    simkmd::Install();
    simkmd::Reset();
    tdn::ResetObExtGlobals();
    tdn::ForgetMiracastDriverName();
    QelExtRequestMgpuAppControl(0);
    g_runtimeQueries = 0;

    vendor_ = FakeVendor10State();
    for (FakeGpu10& gpu : vendor_.gpus) gpu.capsWords[2][0] = 1u << 8;  // a full 3D pipeline
    tdnwin32::SetHostExport("MgpuFakeVendor", &vendor_);
    tdnwin32::CreateRegistryKey(HKEY_LOCAL_MACHINE, kTdnKey);
    InstallTopology(Topology{});
    heapBlocks_ = tdnwin32::HeapBlocksLive(tdn::PrivateHeap);
}

void MachineTest::TearDown() {
    Close();
    // Everything an adapter made is gone with it.
    EXPECT_EQ(tdnwin32::HeapBlocksLive(tdn::PrivateHeap), heapBlocks_);
    EXPECT_EQ(tdnwin32::ModuleRefCount("zuvuxp64.dll"), 0u);
    tdnwin32::ResetMachine();
}

HRESULT MachineTest::Open(bool secondForm, UINT ddiInterface, UINT version) {
    Close();
    void* memory = tdn::PrivateHeapAlloc(tdn::kMgpuAdapter10Size);
    if (!memory) return E_OUTOFMEMORY;
    adapter_ = new (memory) tdn::MgpuAdapter10();
    args_ = D3D10DDIARG_OPENADAPTER();
    funcs_ = D3D10_2DDI_ADAPTERFUNCS();
    callbacks_ = D3DDDI_ADAPTERCALLBACKS{RuntimeQueryAdapterInfo, RuntimeMultisampleList, nullptr};
    args_.hRTAdapter.handle = &runtimeTag_;
    args_.Interface = ddiInterface;
    args_.Version = version;
    args_.pAdapterCallbacks = &callbacks_;
    args_.pAdapterFuncs_2 = &funcs_;
    char vendorDir[MAX_PATH] = {};
    return tdn::MgpuAdapter10::Open(adapter_, &args_, secondForm ? TRUE : FALSE, vendorDir);
}

void MachineTest::Close() {
    if (!adapter_) return;
    tdn::MgpuAdapter::Release(adapter_);
    adapter_ = nullptr;
}

}  // namespace mgpu_test
