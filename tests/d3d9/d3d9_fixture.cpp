/*
 * Gives each test a fresh simulated machine, builds GPU topologies for it and opens the adapter
 * through a simulated runtime. A test first installs a topology and then calls Open, which
 * replaces the runtime, loads the module and opens its adapter; OpenedWay then works out which way
 * was taken. AfrPair and UseNewGenDriver change the machine's settings at once, but their topology
 * counts only after it is installed. The runtime has to go before the machine it runs on.
 */
#include "d3d9_fixture.h"

#include <cstring>

namespace d3d9test {

const char* WayName(Way way) {
    switch (way) {
        case Way::PassThrough: return "pass-through";
        case Way::Single: return "single vendor adapter";
        case Way::Mgpu: return "multi-GPU";
        default: return "refused";
    }
}

void D3d9Test::SetUp() {
    machine_ = std::make_unique<simrt::Machine>();
    ASSERT_TRUE(machine_->Ready());
    simkmd::Install();
    simkmd::Reset();
}

void D3d9Test::TearDown() {
    rt_.reset();
    // Nothing of the module or the drivers stays loaded once the runtime has let go.
    EXPECT_TRUE(tdnwin32::LoadedModules().empty());
    machine_.reset();
}

simkmd::Topology D3d9Test::Group(unsigned n, UINT linkKind) {
    simkmd::Topology t = simkmd::LinkedTopology(n);
    if (n > 1) t.linkKind = linkKind;
    return t;
}

void D3d9Test::UseNewGenDriver(simkmd::Topology* topology) {
    for (unsigned g = 0; g < 2; ++g) {
        tdntest::InstallCopy(kNewGenDrivers[g], simrt::Machine::BuildFile("qelxn64.dll"));
        simgpu::SetGpuForModulePath(kNewGenDrivers[g], g);
    }
    // A topology of one GPU has no second entry to mark, though both driver copies are installed.
    if (topology->gpus.size() > 1) topology->gpus[1].gpuType = 1;
    tdnwin32::SetRegistryMultiString(HKEY_LOCAL_MACHINE, tdntest::kDriverKey, u"D3DVendorName",
                                     {tdnwin32::Utf16(kNewGenDrivers[0]), tdnwin32::Utf16(kNewGenDrivers[1])});
}

simkmd::Topology D3d9Test::AfrPair() {
    tdnwin32::SetHostExecutable(kAfrHost);
    tdntest::SetTdnText(kAfrEnable9, "1");
    simkmd::Topology t = Group(2, 4);
    t.highPerfGpu = 1;
    return t;
}

simrt::Runtime9& D3d9Test::Runtime(UINT version, UINT interfaceVersion) {
    // Assigning the new runtime alone would build it while the old one was still alive.
    rt_.reset();
    simrt::Runtime9Options options;
    options.adapterVersion = version;
    options.adapterInterface = interfaceVersion;
    rt_ = std::make_unique<simrt::Runtime9>(options);
    return *rt_;
}

HRESULT D3d9Test::Open(UINT version, UINT interfaceVersion) {
    simrt::Runtime9& rt = Runtime(version, interfaceVersion);
    HRESULT hr = rt.LoadModule();
    return hr == S_OK ? rt.OpenAdapter() : hr;
}

Way D3d9Test::OpenedWay() {
    if (!rt_ || !rt_->AdapterOpen()) return Way::Refused;
    // Only the vendor's own adapter makes devices; the module's two ways have none yet.
    const unsigned adapters = simgpu::LiveAdapters9();
    HRESULT hr = rt_->CreateDevice(0x9001);
    if (hr == S_OK) {
        rt_->DestroyDevice();
        return Way::PassThrough;
    }
    return adapters > 1 ? Way::Mgpu : Way::Single;
}

std::vector<simgpu::AdapterInfoSeen9> SeenBlocks() { return simgpu::AdapterInfoSeen(); }

}  // namespace d3d9test
