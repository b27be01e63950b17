// A Direct3D 10/11 device over the simulated single-GPU driver, without a test framework: one
// simulated adapter and vendor device per GPU, each GPU with the interface asked for, GpuMt
// workers when asked, the shadow state kept and the first state block current. Used by the
// dispatch tests and the Direct3D 10/11 benchmark.
#pragma once

#include "d3d10/mgpu_device10.h"
#include "d3d10/mgpu_resource10.h"

#include <string>
#include <vector>

namespace d3d10test {

struct DispatchOptions {
    std::vector<UINT> interfaces = {0xB0020, 0xB0020};  // one per GPU
    UINT workers = 0;
    UINT batchSize = 32768;
    UINT maxCommandSize = 0;
    bool shadow = true;
    UINT kmdInterface = 0;  // the kernel-mode driver's interface the adapter reports (0: none)
    bool qop = false;       // a QopDevice over the simulated driver's cross-GPU table
};

class SimDevice10 {
public:
    // Empty on failure, with Error saying which step failed.
    explicit SimDevice10(const DispatchOptions& options);
    ~SimDevice10();
    SimDevice10(const SimDevice10&) = delete;
    SimDevice10& operator=(const SimDevice10&) = delete;

    // The runtime's create arguments the vendor devices were made from.
    const D3D10DDIARG_CREATEDEVICE& Args() const { return args_; }

    tdn::MgpuAdapter10* Adapter = nullptr;
    tdn::MgpuDevice10* Device = nullptr;
    std::string Error;
    // What reached the runtime's pfnSetErrorCb, over every device.
    static inline std::vector<HRESULT> RuntimeErrors;

private:
    bool Fail(const std::string& step);

    BYTE* memory_ = nullptr;
    D3D10DDIARG_CREATEDEVICE args_ = {};
    void* kt_[65] = {};
    void* core_[46] = {};
    void* dxgi_[5] = {};
    D3D10DDI_HADAPTER vendorAdapters_[4] = {};
    HMODULE qopModule_ = nullptr;
};

// A layer resource made from the runtime's creation arguments as the create entry makes it (initial
// data, mips, misc flags, samples and primary description taken over); null on failure, with the
// reason in *hr when given.
tdn::MgpuResource10* CreateLayerResource10(tdn::MgpuDevice10* device, const D3D11DDIARG_CREATERESOURCE& args,
                                           HRESULT* hr = nullptr);

// A side x side RGBA texture made as the create entry makes it, of the transfer type the
// application's creation hints give (its bytes zero), with its handles on every GPU; null on
// failure.
tdn::MgpuResource10* CreateControlledTexture10(tdn::MgpuDevice10* device, UINT side, UINT xferType,
                                               HRESULT* hr = nullptr);

}  // namespace d3d10test
