// Layer resources for the per-GPU resource tests: a device of 1 to 4 simulated GPUs with the base
// policy, 4 x 4 RGBA textures (or buffers) on every GPU filled with seed + i, and the bytes one
// GPU's copy holds.
#pragma once

#include "dispatch_fixture.h"

#include "core/subresource_layout.h"
#include "d3d10/gpu_copies10.h"
#include "d3d10/gpu_replay10.h"
#include "d3d10/mgpu_resource10.h"
#include "mt/gpu_queues.h"
#include "policy/base_policy.h"
#include "simgpu/simgpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace d3d10test {

using namespace tdn;

constexpr UINT kSide = 4;
constexpr UINT kPitch = kSide * 4;
constexpr UINT kBytes = kPitch * kSide;

class SeededPolicy final : public BasePolicy {
public:
    explicit SeededPolicy(MgpuDevice* device) : BasePolicy(device) {}
};

class SeededResourceFixture : public DispatchFixture {
protected:
    void BuildGpus(UINT gpus, UINT workers, UINT iface = 0xB0020) {
        DispatchOptions o;
        o.interfaces.assign(gpus, iface);
        o.workers = workers;
        Build(o);
        RegisterResourceServices10();
        policy_ = new SeededPolicy(device_);
        device_->Policy = policy_;
    }
    // The resources, the policy and the device go; the drivers' logs start again.
    void Release() {
        if (!device_) return;
        Drain();
        for (MgpuResource10* r : made_) r->Destroy(device_);
        made_.clear();
        device_->Policy = nullptr;
        delete policy_;
        policy_ = nullptr;
        DestroyDevice();
        simgpu::ClearLog();
    }
    void TearDown() override {
        Release();
        SetGpuUploadServices10({});
        DispatchFixture::TearDown();
    }

    // A 4 x 4 RGBA texture (or a buffer of as many bytes) on every GPU, filled with seed + i.
    // A buffer's size is `bufferBytes`; cpuAccess takes the runtime's D3D10_DDI_CPU_ACCESS bits.
    MgpuResource10* Make(uint8_t seed, D3D10DDIRESOURCE_TYPE dimension = D3D10DDIRESOURCE_TEXTURE2D,
                         UINT bind = D3D10_DDI_BIND_SHADER_RESOURCE, UINT usage = D3D10_DDI_USAGE_DEFAULT,
                         UINT cpuAccess = 0, UINT bufferBytes = kBytes) {
        const bool buffer = dimension == D3D10DDIRESOURCE_BUFFER;
        return MakeFrom(Seeded(seed, buffer ? bufferBytes : kBytes), dimension, bind, usage, cpuAccess);
    }
    // The same, filled with the bytes (a buffer as long as they are).
    MgpuResource10* MakeFrom(std::vector<uint8_t> bytes, D3D10DDIRESOURCE_TYPE dimension,
                             UINT bind = D3D10_DDI_BIND_SHADER_RESOURCE, UINT usage = D3D10_DDI_USAGE_DEFAULT,
                             UINT cpuAccess = 0) {
        const bool buffer = dimension == D3D10DDIRESOURCE_BUFFER;
        const UINT size = buffer ? UINT(bytes.size()) : kBytes;
        bytes.resize(size);
        D3D10DDI_MIPINFO mip = {buffer ? size : kSide, buffer ? 1 : kSide, 1, buffer ? size : kSide,
                                buffer ? 1 : kSide, 1};
        D3D10_DDIARG_SUBRESOURCE_UP init = {bytes.data(), buffer ? size : kPitch, size};
        D3D11DDIARG_CREATERESOURCE a = {};
        a.pMipInfoList = &mip;
        a.pInitialDataUP = &init;
        a.ResourceDimension = dimension;
        a.Usage = D3D10_DDI_RESOURCE_USAGE(usage);
        a.BindFlags = bind;
        a.MapFlags = cpuAccess;
        a.Format = buffer ? DXGI_FORMAT_UNKNOWN : DXGI_FORMAT_R8G8B8A8_UNORM;
        a.SampleDesc.Count = 1;
        a.MipLevels = 1;
        a.ArraySize = 1;
        MgpuResource10* r = CreateLayerResource10(device_, a);
        if (r) made_.push_back(r);
        return r;
    }

    static std::vector<uint8_t> Seeded(uint8_t seed, UINT bytes = kBytes) {
        std::vector<uint8_t> v(bytes);
        for (UINT i = 0; i < bytes; ++i) v[i] = uint8_t(seed + i);
        return v;
    }

    std::vector<uint8_t> BytesOnGpu(MgpuResource10* r, UINT gpu, UINT size = kBytes) {
        Drain();
        MapRequest q = {};
        q.MapFlags = kMapRead;
        MgpuMapArgs map = {r->CurrentAllocation, &q};
        device_->MapOnGpu(gpu, &map);
        std::vector<uint8_t> bytes;
        if (q.pData) bytes.assign(static_cast<uint8_t*>(q.pData), static_cast<uint8_t*>(q.pData) + size);
        MgpuUnmapArgs unmap = {r->CurrentAllocation, {0, 0}};
        device_->UnmapOnGpu(gpu, &unmap);
        return bytes;
    }

    size_t Count(unsigned gpu, const std::string& name) {
        const auto names = Names(gpu);
        return size_t(std::count(names.begin(), names.end(), name));
    }

    BasePolicy* policy_ = nullptr;
    std::vector<MgpuResource10*> made_;
};

}  // namespace d3d10test
