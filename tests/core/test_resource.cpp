/*
 * Builds the resources and allocations that the transfer tests run on, all placed in the private
 * heap. A description from Describe sizes the subresource table in TestResource::Make;
 * CreateAllocation later initialises an allocation from the resource's own Desc and RuntimeHandle.
 * ReleaseAllocation takes it down again, and Made and Released count the two sides.
 */
#include "test_resource.h"

#include "base/heap.h"
#include "core/mgpu_device.h"

#include <new>
#include <utility>

namespace coretest {

TestAllocation* TestAllocation::Make() {
    void* memory = tdn::PrivateHeapAlloc(sizeof(TestAllocation));
    return memory ? ::new (memory) TestAllocation() : nullptr;
}

// Bit 0 of flags decides whether the memory goes back to the private heap Make took it from;
// without it only the destructor runs.
void TestAllocation::DeletingDestructor(UINT flags) {
    this->~TestAllocation();
    if (flags & 1u) tdn::PrivateHeapFree(this);
}

UINT TestAllocation::OpenOnGpu(tdn::MgpuDevice* device, UINT gpu, const void* openArgs, UINT index) {
    if (gpu >= tdn::kAllocMaxGpus) return 1;
    tdn::MgpuOpenResourceArgs args = {this, openArgs, 0};
    // A failed open clears the handle, so the stored value and the result agree.
    if (device->OpenResourceOnGpu(gpu, &args) != 0) args.Handle = 0;
    GpuIndex[gpu] = index;
    VendorHandles[gpu] = args.Handle;
    return args.Handle ? 0 : 1;
}

void TestAllocation::SwapQopMappings(tdn::MgpuDevice* device, tdn::MgpuAllocation* other, UINT gpu) {
    if (!other || gpu >= tdn::kAllocMaxGpus) return;
    for (UINT i = 0; i < device->GpuCount() && i < tdn::kAllocMaxGpus; ++i) {
        // Only row gpu is exchanged, and its own entry [gpu][gpu] stays with each allocation.
        if (i != gpu) std::swap(QopHandles[gpu][i], other->QopHandles[gpu][i]);
    }
}

TestResource* TestResource::Make(const tdn::MgpuResourceDesc& desc) {
    void* memory = tdn::PrivateHeapAlloc(sizeof(TestResource));
    if (!memory) return nullptr;
    auto* r = ::new (memory) TestResource();
    UINT count = desc.MipLevels * desc.ArraySize;
    r->Subresources = static_cast<tdn::MgpuSubresource*>(tdn::PrivateHeapAlloc(sizeof(tdn::MgpuSubresource) * count));
    // Without a table the count is 0, so the loop is skipped and the resource is still returned.
    r->SubresourceCount = r->Subresources ? count : 0;
    for (UINT i = 0; i < r->SubresourceCount; ++i) {
        UINT mip = i % desc.MipLevels;
        tdn::MgpuSubresource& s = r->Subresources[i];
        // Sizes stop at 1: width 5 gives 5, 2, 1, 1. Depth is not halved.
        s.Width = desc.Width >> mip ? desc.Width >> mip : 1;
        s.Height = desc.Height >> mip ? desc.Height >> mip : 1;
        s.Depth = desc.Depth ? desc.Depth : 1;
        tdn::SetBlockDimensions(&s, desc.Format);
    }
    return r;
}

tdn::MgpuAllocation* TestResource::CreateAllocation(tdn::MgpuDevice* device) {
    TestAllocation* a = TestAllocation::Make();
    if (!a) return nullptr;
    tdn::MgpuResourceDesc desc = {};
    static_cast<tdn::MgpuCommonDesc&>(desc) = Desc;
    a->Init(device, &desc);
    a->RuntimeHandle = RuntimeHandle;
    ++Made;
    return a;
}

UINT TestResource::ReleaseAllocation(tdn::MgpuDevice* device, tdn::MgpuAllocation* a) {
    if (!a) return 0;
    a->ReleaseQopMappings(device);
    UINT ok = tdn::MgpuAllocation::DestroyOnGpus(device, a);
    // An allocation with opens left is not destroyed here, yet it counts as released.
    if (a->OpenCount == 0) a->Destroy();
    ++Released;
    return ok;
}

tdn::MgpuResourceDesc Describe(UINT dimension, INT format, UINT width, UINT height, UINT usage, UINT properties) {
    tdn::MgpuResourceDesc d = {};
    d.ResourceDimension = dimension;
    d.Format = format;
    d.Width = width;
    d.Height = height;
    d.Depth = 1;
    d.ArraySize = 1;
    d.MipLevels = 1;
    d.SampleCount = 1;
    d.Usage = usage;
    d.PropertyFlags = properties;
    d.VidPnSourceId = tdn::kNoVidPnSource;
    if (usage == tdn::kUsageDynamic || usage == tdn::kUsageStaging) d.CpuAccess = 2;
    return d;
}

}  // namespace coretest
