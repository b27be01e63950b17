// The base policy: the behaviour every kind shares before a kind adds its own. It keeps one
// current GPU, makes objects on the device's masks by purpose, answers queries from the GPUs
// that ended them, draws on each GPU of its mask and replays the state to the adapter's GPUs.
#pragma once

#include "core/entry_records.h"
#include "core/mgpu_policy.h"
#include "d3d10/gpu_present10.h"

namespace tdn {

class BasePolicy : public MgpuPolicy {
public:
    // Null for a kind that makes no policy or without memory; else an initialised policy.
    static MgpuPolicy* Create(MgpuDevice* device, UINT kind);

    using MgpuPolicy::Init;
    // The base initialisation with immediate state changes and the adapter's primary GPU.
    void Init();

    // Resources live on the adapter's GPUs; nothing else is asked of them.
    void ClassifyResource(const MgpuResourceDesc* desc, ResourcePolicyRecord* record) override;
    // The resource leaves the present and synchronisation state.
    void OnResourceDestroy(MgpuResource* resource) override { ForgetResource(resource); }
    // Copies run on every GPU that holds the destination, the record unchanged.
    void CopyResource(const MgpuCopyRecord* copy) override;
    // Updates reach every GPU that holds the destination.
    UINT GetUpdateGpuMask(const MgpuUploadRecord* upload) override {
        return upload && upload->Resource ? upload->Resource->GpuMask : 0;
    }
    // Presents and rotations belong to a kind; without one they name themselves as not served.
    UINT Present(PresentRecord* record) override;
    void RotateResourceIdentities(RotateRequest* request) override;
    // No status line of its own.
    UINT GetHudPolicyLine(WCHAR* buffer, UINT chars, MgpuResource*, UINT) override {
        if (buffer && chars) buffer[0] = 0;
        return 0;
    }
    // Presents need no synchronisation of their own.
    UINT NeedsPresentSyncOnGpu(UINT, UINT) override { return 0; }
    // An upload block reaches the policy's GPUs of the resource at once and the rest later.
    void GetUploadGpuMask(MgpuResource* resource, UINT* targets, UINT* now) override {
        const UINT mask = resource ? resource->GpuMask : 0;
        if (now) *now = mask & GpuMask;
        if (targets) *targets = mask & ~GpuMask;
    }
    // Every active GPU may hold work.
    UINT GetFlushGpuMask(UINT flags, UINT mode) override;

    // The draw dispatcher, the record passed on.
    void Draw(const void* record) { MgpuPolicy::Draw(static_cast<DrawDesc*>(const_cast<void*>(record))); }

protected:
    explicit BasePolicy(MgpuDevice* device) : MgpuPolicy(device) {}
};

// The policy every kind makes until the kind has its own: the base behaviour, started on the
// kind's first GPU.
class StandInPolicy final : public BasePolicy {
public:
    // Null for a kind that makes no policy, without a device or without memory.
    static MgpuPolicy* Create(MgpuDevice* device, UINT kind);

    // Everything runs on the current GPU: a draw's inputs are made valid there and its outputs
    // marked written there (an indirect draw's argument buffer too).
    void BeforeDraw(DrawDesc* desc) override;
    // Each cleared view's resource is valid afterwards only where the clear ran (everywhere for
    // an all-GPU or dynamic resource).
    void BeforeClear(ClearRequest* clear) override;
    // The compute stage's unordered-access views and inputs made valid, its outputs marked
    // written, an indirect argument buffer made valid.
    void BeforeDispatch(DispatchDesc* dispatch) override;
    // Each surface made valid on the display GPU, then presented there: the present's result.
    UINT Present(PresentRecord* record) override;
    // A copy on the current GPU: the source made valid there first (the destination too when
    // the copy writes only part of it), the destination valid afterwards only there (everywhere
    // for an all-GPU or dynamic one), a shared destination flushed, and a staging copy flushed
    // when its resource asks for it.
    void CopyResource(const MgpuCopyRecord* copy) override;
    // True when the copy writes only part of its destination: a region into a resource of more
    // than one subresource, or a box that leaves part of its subresource.
    BOOL IsPartialCopy(const MgpuCopyRecord* copy);
    // A list mixing surface kinds is rotated by the device itself; otherwise the flip chain's
    // identities are rotated on the current GPU alone, with the layer flag set.
    void RotateResourceIdentities(RotateRequest* rotation) override;

private:
    explicit StandInPolicy(MgpuDevice* device) : BasePolicy(device) {}
};

// The hooks of a policy whose work all runs on its current GPU.
// A draw's inputs made valid there and its outputs marked written there (an indirect draw's
// argument buffer made valid too).
void PrepareDrawOnCurrentGpu(MgpuPolicy* policy, const DrawDesc* desc);
// Each cleared view's resource valid afterwards only on the policy's GPUs (everywhere it lives
// for an all-GPU or dynamic resource).
void MarkClearedViewsWritten(MgpuPolicy* policy, const ClearRequest* clear);
// The compute stage's unordered-access views and inputs made valid, its outputs marked written,
// an indirect argument buffer made valid.
void PrepareDispatchOnCurrentGpu(MgpuPolicy* policy, const DispatchDesc* dispatch);
// The copy on the current GPU, as StandInPolicy::CopyResource describes it.
void CopyOnCurrentGpu(MgpuPolicy* policy, const MgpuCopyRecord* copy);
// True when the copy writes only part of its destination.
BOOL IsPartialCopy(MgpuPolicy* policy, const MgpuCopyRecord* copy);
// A list mixing surface kinds rotated by the device itself; otherwise the identities rotated on
// the current GPU alone, with the layer flag set.
void RotateOnCurrentGpu(MgpuPolicy* policy, RotateRequest* rotation);

// The status display drawn into each surface of the present on the rendering GPU, when the
// settings show it.
void DrawHudOnPresentSurfaces(MgpuPolicy* policy, const PresentRecord* record);
// Each surface of the present made valid on the display GPU, then presented there: the
// present's result.
UINT PresentOnDisplayGpu(MgpuPolicy* policy, PresentRecord* record);
// The present handed to one GPU in the per-GPU record's form (the record's flags as they are):
// that GPU's result.
UINT PresentRecordOnGpu(MgpuDevice* device, UINT gpu, const PresentRecord* record);
// The box a copy writes in its destination ({left, top, front, right, bottom, back}: the
// destination point and the source box's extent, or the whole source or destination
// subresource without one): false without a region or a destination.
bool CopyWrittenBox(const MgpuCopyRecord* copy, UINT box[6]);

// Installs the base policy's factory and its draw and replay hooks on the device core.
void RegisterBasePolicy();

}  // namespace tdn
