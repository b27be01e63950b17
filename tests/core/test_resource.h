// The test flavour's resource and allocation: a resource whose subresource table follows its
// description (mip-major, each level half the last), and an allocation released through the
// core's own mapping and per-GPU destroy operations.
#pragma once

#include "core/mgpu_resource.h"

namespace coretest {

class TestAllocation final : public tdn::MgpuAllocation {
public:
    static TestAllocation* Make();
    void SetGpuPrivateData(const void*, UINT) override {}
    // The per-GPU open with the runtime's arguments, as the flavours do: 0, or 1 without a handle.
    UINT OpenOnGpu(tdn::MgpuDevice* device, UINT gpu, const void* openArgs, UINT index) override;
    void DeletingDestructor(UINT flags) override;
    // Any non-null record: the flavour's driver opens GPU 0's copy from it.
    const void* GetOpenArgs() override { return this; }
    void FreeOpenArgs() override {}
    BOOL IsDynamic() override { return Usage == tdn::kUsageDynamic; }
    void SwapQopMappings(tdn::MgpuDevice* device, tdn::MgpuAllocation* other, UINT gpu) override;
};

class TestResource final : public tdn::MgpuResource {
public:
    // A zero-filled resource with the description's subresource table; null without memory.
    static TestResource* Make(const tdn::MgpuResourceDesc& desc);
    // The GPU's handle of the current allocation and the subresource as its bit word.
    void* GetAllocationRef(UINT gpu, UINT subresource, void* out) override {
        auto* ref = static_cast<UINT*>(out);
        const UINT64 handle = CurrentAllocation && gpu < tdn::kAllocMaxGpus ? CurrentAllocation->VendorHandles[gpu] : 0;
        ref[0] = UINT(handle);
        ref[1] = UINT(handle >> 32);
        ref[2] = subresource;
        return out;
    }
    void RotateIdentities(tdn::MgpuDevice*, UINT, UINT) override {}
    tdn::MgpuAllocation* CreateAllocation(tdn::MgpuDevice* device) override;
    UINT ReleaseAllocation(tdn::MgpuDevice* device, tdn::MgpuAllocation* allocation) override;
    // Allocations made and released through the slots.
    UINT Made = 0;
    UINT Released = 0;
    // The handle of a present allocation, as the Direct3D 10/11 flavour keeps one.
    UINT PresentHandle = 0;
    UINT* PresentAllocationHandleSlot() override { return &PresentHandle; }

private:
    TestResource() = default;
};

// A description: dimension, format, width, height, usage, property flags; depth, array size and
// mip levels 1, CPU write access for dynamic and staging usage.
tdn::MgpuResourceDesc Describe(UINT dimension, INT format, UINT width, UINT height, UINT usage = tdn::kUsageDefault,
                               UINT properties = 0);

}  // namespace coretest
