// tdnsim --api 9: the Direct3D 9 adapter open on the simulated machine. The way the module
// chooses (multi-GPU with its mode line, single vendor adapter, or pass-through and why) is
// worded with the module's own code; then the open runs through the loaded module's export
// as the Direct3D 9 runtime makes it.
#include "api9.h"

#include "d3d9/adapter9.h"
#include "machine.h"
#include "simgpu/d3d9.h"
#include "simgpu/simgpu.h"
#include "simkmd/simkmd.h"
#include "simrt/machine.h"
#include "simrt/runtime9.h"

#include <cstdio>
#include <string>

namespace tdnsim {
namespace {

std::string Ascii(const WCHAR* text) {
    std::string out;
    for (; *text; ++text) out.push_back(*text < 0x80 ? char(*text) : '?');
    return out;
}

}  // namespace

int RunApi9(const Options& options) {
    simrt::Machine machine;
    if (!machine.Ready()) {
        std::fprintf(stderr, "tdnsim: the simulated machine could not be set up (module or driver files missing)\n");
        return 1;
    }
    std::string error;
    if (!SetUpMachineFacts(options, &error) || (simkmd::Install(), !SetUpTopology(options, &error))) {
        std::fprintf(stderr, "tdnsim: %s\n", error.c_str());
        return 2;
    }
    // The vendor driver of a linked adapter offers its cross-node service at the open.
    simgpu::SetSingleAdapterServices9(simgpu::NodeServiceTable9());
    for (const FailSpec& f : options.fails) simgpu::FailCall(f.call, f.skip, f.count);

    simrt::Runtime9 rt;
    HRESULT open = rt.LoadModule();
    if (open == S_OK) open = rt.OpenAdapter();
    UINT formats = 0;
    HRESULT caps = open == S_OK ? rt.GetCaps(D3DDDICAPS_GETFORMATCOUNT, &formats, sizeof formats) : E_FAIL;
    HRESULT device = open == S_OK ? rt.CreateDevice(0x9001) : E_FAIL;
    rt.DestroyDevice();
    HRESULT close = rt.CloseAdapter();

    D3DDDIARG_OPENADAPTER args{};
    args.hAdapter = rt.RuntimeAdapter();
    args.Interface = 9;
    args.Version = 0x9001;
    args.pAdapterCallbacks = &rt.AdapterCallbacks();
    WCHAR text[512] = {};
    tdn::DescribeOpen9(&args, text, 512);
    std::printf("direct3d 9: %s\n", Ascii(text).c_str());
    std::printf("export: OpenAdapter 0x%08x, format count %s, CreateDevice 0x%08x, CloseAdapter 0x%08x\n",
                unsigned(open), caps == S_OK ? std::to_string(formats).c_str() : "not answered", unsigned(device),
                unsigned(close));
    return open == S_OK && close == S_OK ? 0 : 1;
}

}  // namespace tdnsim
