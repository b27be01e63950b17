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

    void SetCurrentGpu(UINT gpu) override;
    // The shadowed state replayed to the adapter's GPUs outside the policy's mask.
    void OnObjectDestroy(const void*) override { ReplayStateToGpusLeavingMask(); }
    UINT GetStateCreateMask(const void* purpose) override;
    UINT GetCreateMask(const void* purpose) override;
    UINT GetQueryCreateMask(const MgpuQueryDesc* desc) override;
    UINT GetQueryBeginMask(MgpuQuery*, const void*) override { return GpuMask; }
    UINT GetQueryEndMask(MgpuQuery* query, const void* argument, UINT* mode) override;
    BOOL IsQueryOverridden(MgpuQuery*) override { return FALSE; }
    UINT NeedsCopyEngine(UINT) override { return 0; }
    UINT IsAfrEnabled() override { return 0; }
    BOOL UsesSharedEngine() override { return FALSE; }
    // Resources live on the adapter's GPUs; nothing else is asked of them.
    void ClassifyResource(const MgpuResourceDesc* desc, ResourcePolicyRecord* record) override;
    void OnResourceDestroy(MgpuResource*) override {}
    void OnResourceRegistered(MgpuResource*) override {}
    // The map GPU, with no transfer.
    UINT BeforeLock(MgpuResource* resource, MapRequest* request) override;
    void AfterUnlock(MgpuResource*, UINT*) override {}
    // Uploads go at once to the policy's GPUs of the resource and later to the rest.
    void GetUploadGpuMask(MgpuResource* resource, UINT* targets, UINT* now) override;
    UINT IsAfrControlEnabled() override { return 0; }
    // A full-screen presentation's surface shown by more than one GPU.
    UINT IsSurfaceOnSeveralGpus(MgpuResource* resource) override;
    UINT IsWindowedAfr(const void*, const void*) override { return 0; }
    UINT ExtraFrameCount() override { return 0; }
    UINT ExtraFrameGpu() override { return 0; }

    // Copies and updates run on every GPU that holds the destination, the record unchanged.
    void CopyResource(const MgpuCopyRecord* copy) override;
    void UpdateSubresourceUP(const MgpuUploadRecord* upload) override;
    // Every active GPU may hold work.
    UINT GetFlushGpuMask(UINT flags, UINT mode) override;

    // GPU 0 for a shared resource; else the current GPU when the resource has a copy there,
    // else its lowest GPU.
    UINT GetMapGpu(const MgpuResource* resource) const;

    // The draw dispatcher, the record passed on.
    void Draw(const void* record) { MgpuPolicy::Draw(static_cast<DrawDesc*>(const_cast<void*>(record))); }
    // The state blocks replayed to the adapter's GPU mask.
    void ReplayStateToAllGpus() { ReplayStateToAdapterGpus(); }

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
    // 0 unless the present flips a primary; then the lowest GPU showing the first surface.
    UINT GetDisplayGpu(const GpuPresentRecord10* record) const;
    // Each surface made valid on the display GPU, then presented there: the present's result.
    using BasePolicy::Present;
    UINT Present(GpuPresentRecord10* record);
    // A copy on the current GPU: the source made valid there first (the destination too when
    // the copy writes only part of it), the destination valid afterwards only there (everywhere
    // for an all-GPU or dynamic one), a shared destination flushed, and a staging copy flushed
    // when its resource asks for it.
    void CopyResource(const MgpuCopyRecord* copy) override;
    // True when the copy writes only part of its destination: a region into a resource of more
    // than one subresource, or a box that leaves part of its subresource.
    BOOL IsPartialCopy(const MgpuCopyRecord* copy);
    // The resource leaves the last present and the per-surface synchronisation state.
    void OnResourceDestroy(MgpuResource* resource) override { ForgetResource(resource); }
    // Clears LastPresentSurface and every LastRef naming one of the resource's allocations, and
    // destroys the synchronisation objects kept for them.
    void ForgetResource(MgpuResource* resource);
    // True when two neighbouring resources of the list differ in kind (a list-form surface
    // beside one that is not); false for a list of one.
    static BOOL RotationMixesSurfaceKinds(const GpuRotateRecord10* rotation);
    // A list mixing surface kinds is rotated by the device itself; otherwise the flip chain's
    // identities are rotated on the current GPU alone, with the layer flag set.
    void RotateResourceIdentities(GpuRotateRecord10* rotation) override;

private:
    explicit StandInPolicy(MgpuDevice* device) : BasePolicy(device) {}
};

// Installs the base policy's factory and its draw and replay hooks on the device core.
void RegisterBasePolicy();

}  // namespace tdn
