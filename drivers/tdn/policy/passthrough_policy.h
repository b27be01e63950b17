// Pass-through: all of a device's work runs on one GPU, the render GPU (CurrentGpu), and the
// frames reach the GPU that drives the display when the two differ. It serves the switchable
// pairs (a high-performance GPU rendering beside a GPU 0 that scans out, possibly another
// maker's), the application that the GPU-availability monitor moves between GPUs, and every
// application the adapter keeps on one GPU for a reason of its own.
//
// The render GPU starts on the adapter's primary GPU (within the group) and changes only
// through SetCurrentGpu, when the application moves. GpuMask is always 1 << CurrentGpu.
#pragma once

#include "core/entry_records.h"
#include "core/mgpu_policy.h"

namespace tdn {

// The region-scrambling helper of restricted-content presents (null until such a present).
struct PassthroughDrawHelper;

// A present region {left, top, front, right, bottom, back}.
struct PassthroughRegion {
    UINT Left, Top, Front, Right, Bottom, Back;
};
static_assert(sizeof(PassthroughRegion) == 24, "six words");

constexpr UINT kPassthroughRegions = 7;

class PassthroughPolicy final : public MgpuPolicy {
public:
    // Kind 2 of the policy factory: initialised on min(primary GPU, GPU count - 1) with
    // immediate state changes; null without a device or without memory.
    static MgpuPolicy* Create(MgpuDevice* device);

    // ---- Replaced operations, in slot order.
    // Only the render GPU holds state: nothing is replayed elsewhere.
    void OnObjectDestroy(const void*) override {}
    // Where a new resource lives, which GPUs get it on first use, and its policy words.
    void ClassifyResource(const MgpuResourceDesc* desc, ResourcePolicyRecord* record) override;
    // A double-buffered resource ends double-buffered presents; a present primary takes the
    // extra flip surfaces with it; the resource leaves the present and sync state.
    void OnResourceDestroy(MgpuResource* resource) override;
    // The copy on the render GPU from valid contents, the destination valid only there after
    // it (everywhere for an all-GPU or dynamic one); shared and staging copies flushed.
    void CopyResource(const MgpuCopyRecord* copy) override;
    // Each surface copied to the display GPU when the render GPU holds its newest contents,
    // then presented there: the present's result.
    UINT Present(PresentRecord* record) override;
    // Settings word 69 and the adapter's LD mode.
    BOOL TracksPrimaryFlipChain() override;
    // A list mixing surface kinds is rotated by the device; otherwise on the render GPU.
    void RotateResourceIdentities(RotateRequest* rotation) override;
    // In LD mode the adapter's GPUs; otherwise GPU 1 alone.
    UINT NeedsCopyEngine(UINT gpu) override;
    // GPU 0 is another maker's and the adapter renders on another GPU.
    BOOL RendersOnSecondaryGpu() override;
    // A stalled query's GPU is flushed through its worker.
    void FlushStalledQuery() override;
    // An upload block is for the resource's GPUs and reaches the render GPU at once.
    void GetUploadGpuMask(MgpuResource* resource, UINT* targets, UINT* now) override;
    UINT GetPresentGpu() override { return CurrentGpu; }
    // The region helper with everything it made, then the object.
    void Delete(UINT flags) override;
    // Inputs made valid on the render GPU and outputs marked written there, then the pending
    // render-target rebind.
    void BeforeDraw(DrawDesc* desc) override;
    void BeforeClear(ClearRequest* clear) override;
    void BeforeDispatch(DispatchDesc* dispatch) override;
    // "Passthrough GPU %d, Reason: ..." for the presented surface and the present's flags.
    UINT GetHudPolicyLine(WCHAR* buffer, UINT chars, MgpuResource* surface, UINT flags) override;
    // Shared resources may be placed on several GPUs only while the GPU monitor exists.
    BOOL AllowsSharedPlacement() override;
    UINT NeedsPresentSyncOnGpu(UINT gpu, UINT kind) override;
    UINT GetFlushGpuMask(UINT flags, UINT mode) override;
    // The base's, and the present regions are laid out again when the last present surface
    // goes.
    void ForgetResource(MgpuResource* resource) override;

    // Fields of the kind, in order.
    PassthroughDrawHelper* DrawHelper = nullptr;
    UINT RegionCount = 0;
    PassthroughRegion Regions[kPassthroughRegions] = {};
    UINT CopyPending = 0;

private:
    explicit PassthroughPolicy(MgpuDevice* device) : MgpuPolicy(device) {}
};

// The status display's eFSE surface, tested on an existing resource: a flip chain of its own
// allocation list, or a shared one-subresource resource of shared allocations that is primary
// or shared under AFR.
bool IsEfseSurface(const MgpuResource* resource);

}  // namespace tdn
