// Layer resources for the per-GPU resource tests: a 4 x 4 RGBA texture (or a buffer of as many
// bytes) on every GPU of a device, filled with seed + i, the bytes one GPU's copy holds, and a
// fixture with a plain policy that makes and releases them.
#pragma once

#include "dispatch_fixture.h"

#include "d3d10/mgpu_device10.h"
#include "d3d10/mgpu_resource10.h"
#include "policy/base_policy.h"
#include "simgpu/simgpu.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace d3d10test {

constexpr UINT kSeededSide = 4;
constexpr UINT kSeededPitch = kSeededSide * 4;
constexpr UINT kSeededBytes = kSeededPitch * kSeededSide;

inline std::vector<uint8_t> SeededBytes(uint8_t seed) {
    std::vector<uint8_t> v(kSeededBytes);
    for (UINT i = 0; i < kSeededBytes; ++i) v[i] = uint8_t(seed + i);
    return v;
}

// Null when the device refused it.
inline tdn::MgpuResource10* MakeSeededResource10(tdn::MgpuDevice10* device, uint8_t seed,
                                                 D3D10DDIRESOURCE_TYPE dimension, UINT bind, UINT usage) {
    const bool buffer = dimension == D3D10DDIRESOURCE_BUFFER;
    const UINT side = kSeededSide, bytes = kSeededBytes;
    D3D10DDI_MIPINFO mip = {buffer ? bytes : side, buffer ? 1 : side, 1, buffer ? bytes : side, buffer ? 1 : side, 1};
    std::vector<uint8_t> initial = SeededBytes(seed);
    D3D10_DDIARG_SUBRESOURCE_UP init = {initial.data(), kSeededPitch, bytes};
    D3D11DDIARG_CREATERESOURCE a = {};
    a.pMipInfoList = &mip;
    a.pInitialDataUP = &init;
    a.ResourceDimension = dimension;
    a.Usage = D3D10_DDI_RESOURCE_USAGE(usage);
    a.BindFlags = bind;
    a.Format = buffer ? DXGI_FORMAT_UNKNOWN : DXGI_FORMAT_R8G8B8A8_UNORM;
    a.SampleDesc.Count = 1;
    a.MipLevels = 1;
    a.ArraySize = 1;
    tdn::ResourceCreateRecord10 record = {};
    tdn::ConvertCreateResourceArgs10(device, &a, &record.Desc);
    record.Desc.InitialData = reinterpret_cast<const tdn::MgpuInitialData*>(a.pInitialDataUP);
    record.MipInfoList = a.pMipInfoList;
    record.SampleCount = 1;
    return tdn::MgpuResource10::Create(device, &record, 0x5000, nullptr);
}

// GPU g's copy through the per-GPU map, after every GPU's worker has run what was recorded;
// empty when the map gave no memory.
inline std::vector<uint8_t> SeededBytesOnGpu(tdn::MgpuDevice10* device, tdn::MgpuResource10* r, UINT gpu) {
    tdn::GpuMtWaitIdleAll(&device->GpuMt);
    tdn::MapRequest q = {};
    q.MapFlags = tdn::kMapRead;
    tdn::MgpuMapArgs map = {r->CurrentAllocation, &q};
    device->MapOnGpu(gpu, &map);
    std::vector<uint8_t> bytes;
    if (q.pData) bytes.assign(static_cast<uint8_t*>(q.pData), static_cast<uint8_t*>(q.pData) + kSeededBytes);
    tdn::MgpuUnmapArgs unmap = {r->CurrentAllocation, {0, 0}};
    device->UnmapOnGpu(gpu, &unmap);
    return bytes;
}

class SeededResourceFixture : public DispatchFixture {
protected:
    class Policy final : public tdn::BasePolicy {
    public:
        explicit Policy(tdn::MgpuDevice* device) : BasePolicy(device) {}
    };

    void BuildGpus(UINT gpus, UINT workers, UINT iface = 0xB0020) {
        DispatchOptions o;
        o.interfaces.assign(gpus, iface);
        o.workers = workers;
        Build(o);
        tdn::RegisterResourceServices10();
        policy_ = new Policy(device_);
        device_->Policy = policy_;
    }
    // The resources, the policy and the device go; the drivers' logs start again.
    void Release() {
        if (!device_) return;
        Drain();
        for (tdn::MgpuResource10* r : made_) r->Destroy(device_);
        made_.clear();
        device_->Policy = nullptr;
        delete policy_;
        policy_ = nullptr;
        DestroyDevice();
        simgpu::ClearLog();
    }
    void TearDown() override {
        Release();
        DispatchFixture::TearDown();
    }
    tdn::MgpuResource10* Make(uint8_t seed, D3D10DDIRESOURCE_TYPE dimension = D3D10DDIRESOURCE_TEXTURE2D,
                              UINT bind = D3D10_DDI_BIND_SHADER_RESOURCE, UINT usage = D3D10_DDI_USAGE_DEFAULT) {
        tdn::MgpuResource10* r = MakeSeededResource10(device_, seed, dimension, bind, usage);
        if (r) made_.push_back(r);
        return r;
    }
    std::vector<uint8_t> BytesOnGpu(tdn::MgpuResource10* r, UINT gpu) { return SeededBytesOnGpu(device_, r, gpu); }
    static std::vector<uint8_t> Seeded(uint8_t seed) { return SeededBytes(seed); }

    tdn::BasePolicy* policy_ = nullptr;
    std::vector<tdn::MgpuResource10*> made_;
};

}  // namespace d3d10test
