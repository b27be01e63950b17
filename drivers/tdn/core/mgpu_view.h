// View objects.
//
// A view names part of a resource, and every GPU that uses it needs a vendor view of its own
// copy of that resource. MgpuView keeps one vendor view per GPU and, as the resource requires,
// the further per-GPU views of its other allocations: one per allocation of a flip chain
// (multi-view mode), the views of a double-buffered pair's second allocation (made on first
// use) and those of the extra-frame allocations on the policy's extra-frame GPU. It hands the
// right one to each per-GPU operation, and repeats a stored clear on GPUs that join it.
#pragma once

#include "core/entry_records.h"
#include "core/mgpu_objects.h"
#include "win32/win32.h"

namespace tdn {

class MgpuDevice;
class MgpuResource;

// View kinds.
enum : UINT {
    kViewRenderTarget = 1,
    kViewShaderResource = 2,
    kViewDepthStencil = 3,
    kViewUnorderedAccess = 4,
    kViewVideoDecoderOutput = 5,
    kViewVideoProcessorInput = 6,
    kViewVideoProcessorOutput = 7,
    kViewBlit9 = 8,
};

// View dimensions.
enum : UINT {
    kViewDimensionNone = 0,
    kViewDimensionBuffer = 1,
    kViewDimension1D = 2,
    kViewDimension2D = 3,
    kViewDimension3D = 4,
    kViewDimensionCube = 5,
};

// Flag bits.
enum : UINT {
    kViewFlagRaw = 1u << 0,
    kViewFlagAppend = 1u << 1,
    kViewFlagCounter = 1u << 2,
    kViewFlagReadOnlyDepth = 1u << 3,
    kViewFlagReadOnlyStencil = 1u << 4,
};

// The common view description.
struct MgpuViewDesc {
    UINT Kind;
    MgpuResource* Resource;  // null for a view of no resource
    UINT Subresource;
    UINT Format;  // the layer's format code
    UINT Dimension;
    UINT Flags;
    UINT First;       // first mip (or mip slice); first element of buffers
    UINT FirstSlice;  // first array slice, cube face or depth slice; element count of buffers
    UINT MipCount;
    UINT SliceCount;
    UINT PlaneSlice;
    BYTE VideoData[16];
    // What the view is made for, as the device's creation masks read it: 0 (the application's
    // views, placed with the resources) unless the creation names another.
    UINT Purpose;
};

class MgpuView;

// Slot 60's record: the allocation index (0xFFFFFFFF the resource's current allocation, else
// the index in its allocation list, or of the extra-frame allocation), the second-allocation
// flag of a double-buffered pair, the view, and where the vendor view goes. Non-zero answers
// success.
struct MgpuViewCreateArgs {
    UINT AllocationIndex;
    UINT Second;
    MgpuView* View;
    UINT64* Out;
};

// Slot 61's record.
struct MgpuViewDestroyArgs {
    UINT Kind;
    UINT Reserved;
    UINT64 Handle;
};

// The clear request of slot 43 as the view's stored clear issues it: the kind bits, a
// one-entry view list, the clear value, no rectangles.
using MgpuViewClearRecord = ClearRequest;

// The source-object record of a view's layer resource: kind 1, the view, the GPUs and policy
// words the resource takes.
struct MgpuViewSourceRecord {
    UINT Kind;
    UINT Reserved;
    const void* Object;
    UINT GpuMask;
    UINT PlacementKind;
    UINT PolicyWords[4];
};
static_assert(sizeof(MgpuViewSourceRecord) == 40, "the resource's source record");

// The most extra-frame views a view keeps.
constexpr UINT kViewExtraFrames = 2;

class MgpuView : public MgpuDdiObject {
public:
    // Slot 0: the view exists exactly on the GPUs of the mask.
    void SetGpuMask(MgpuDevice* device, UINT mask) override;
    // Slot 1: the stored clear again on the GPUs of the mask.
    void ReapplyOnGpus(MgpuDevice* device, UINT mask) override { ApplyPendingClear(device, mask); }

    // 0 success, 1 failure (the caller destroys the view).
    UINT Init(MgpuDevice* device, const MgpuViewDesc* desc);
    // The vendor view to use on GPU g now; 0 where there is none.
    UINT64 GetGpuHandle(MgpuDevice* device, UINT gpu);
    // Releases every vendor view and the layer resource, then the deleting destructor (flag 1).
    void Destroy(MgpuDevice* device);
    void ApplyPendingClear(MgpuDevice* device, UINT mask);
    // GPU g's views of every allocation of the list: 1 when all were made (or the GPU already
    // has them), 0 when any failed.
    UINT CreateMultiHandle(MgpuDevice* device, UINT gpu);
    void DestroyMultiHandle(MgpuDevice* device, UINT gpu);

    // Fields, in order.
    MgpuViewDesc Desc = {};
    MgpuResource* LayerResource = nullptr;
    UINT64 GpuViews[4] = {};  // in multi-view mode each is a UINT64* array of AllocationViewCount
    UINT64* PairViews = nullptr;
    UINT64 ExtraFrameViews[kViewExtraFrames] = {};
    UINT GpuMask = 0;
    UINT PendingClearKind = 0;
    BYTE PendingClearValue[16] = {};
    UINT MultiView = 0;
    UINT AllocationViewCount = 0;

protected:
    MgpuView() = default;
    ~MgpuView() = default;

private:
    UINT CreateOnGpu(MgpuDevice* device, UINT gpu, UINT index, UINT64* out, UINT second);
    void DestroyOnGpu(MgpuDevice* device, UINT gpu, UINT64* handle);
    UINT64* MultiArray(UINT gpu) const { return reinterpret_cast<UINT64*>(GpuViews[gpu]); }
    UINT HasExtraFrames() const;
};

}  // namespace tdn
