// A Direct3D 10/11 device over the simulated single-GPU driver, for the per-GPU operations:
// one simulated adapter and vendor device per GPU, each GPU with the interface a test asks
// for, GpuMt workers when asked, the shadow state kept, the first state block current, and
// doubles standing in for the objects whose classes live above the device (state objects,
// views, resources and shaders with class instances).
#pragma once

#include "d3d10/gpu_dispatch10.h"
#include "d3d10/gpu_records10.h"

#include "core/mgpu_objects.h"
#include "core/mgpu_query.h"
#include "simgpu/simgpu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace d3d10test {

struct DispatchOptions {
    std::vector<UINT> interfaces = {0xB0020, 0xB0020};  // one per GPU
    UINT workers = 0;
    UINT batchSize = 32768;
    UINT maxCommandSize = 0;
    bool shadow = true;
};

// A state object, view or resource: its handle on each GPU.
struct ObjectDouble {
    UINT64 Handles[4] = {};
};

// A shader with a class-instance binding.
struct ShaderDouble : tdn::MgpuShader {
    UINT InstanceCount = 0;
    const UINT* Interfaces = nullptr;
    const D3D11DDIARG_POINTERDATA* PointerData = nullptr;
};

class DispatchFixture : public ::testing::Test {
public:
    static inline std::vector<HRESULT> runtimeErrors;  // what reached the runtime's pfnSetErrorCb

protected:
    void SetUp() override;
    void TearDown() override;

    void Build(const DispatchOptions& options);
    void DestroyDevice();

    // The calls GPU g's driver logged since the last ClearLog, in order.
    static std::vector<simgpu::Call> Calls(unsigned gpu);
    static std::vector<std::string> Names(unsigned gpu);
    // Waits until every GPU's worker has run what was recorded.
    void Drain();

    DispatchOptions options_;
    tdn::MgpuAdapter10* adapter_ = nullptr;
    tdn::MgpuDevice10* device_ = nullptr;
    BYTE* memory_ = nullptr;
    D3D10DDIARG_CREATEDEVICE args_ = {};
    void* kt_[65] = {};
    void* core_[46] = {};
    void* dxgi_[5] = {};
    D3D10DDI_HADAPTER vendorAdapters_[4] = {};
};

}  // namespace d3d10test
