// The dispatch tests' fixture: a SimDevice10 (sim_device10.h) per test, and doubles standing
// in for the objects whose classes live above the device (state objects, views, resources and
// shaders with class instances).
#pragma once

#include "sim_device10.h"

#include "d3d10/gpu_dispatch10.h"
#include "d3d10/gpu_records10.h"

#include "core/mgpu_objects.h"
#include "core/mgpu_view.h"
#include "d3d10/format_translator.h"
#include "core/mgpu_query.h"
#include "simgpu/simgpu.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace d3d10test {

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

// The description of a view of kind `kind` on every subresource of a one-level 2D RGBA8
// resource.
inline tdn::MgpuViewDesc Rgba8ViewDesc(tdn::MgpuResource* r, UINT kind) {
    tdn::MgpuViewDesc d = {};
    d.Kind = kind;
    d.Resource = r;
    d.Subresource = 0xFFFFFFFFu;
    d.Format = tdn::DxgiFormatToDdiFormat(DXGI_FORMAT_R8G8B8A8_UNORM);
    d.Dimension = tdn::kViewDimension2D;
    d.MipCount = 1;
    d.SliceCount = 1;
    return d;
}

class DispatchFixture : public ::testing::Test {
public:
    static inline std::vector<HRESULT>& runtimeErrors = SimDevice10::RuntimeErrors;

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

    std::unique_ptr<SimDevice10> sim_;
    tdn::MgpuDevice10* device_ = nullptr;
};

}  // namespace d3d10test
