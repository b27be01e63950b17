// The base policy: the behaviour every kind shares before a kind adds its own. It keeps one
// current GPU, makes objects on the device's masks by purpose, answers queries from the GPUs
// that ended them, draws on each GPU of its mask and replays the state to the adapter's GPUs.
#pragma once

#include "core/mgpu_policy.h"

namespace tdn {

class BasePolicy : public MgpuPolicy {
public:
    // Null for a kind that makes no policy or without memory; else an initialised policy.
    static MgpuPolicy* Create(MgpuDevice* device, UINT kind);

    // DeviceFlags bit 0, then the adapter's primary GPU current.
    void Init();

    void SetCurrentGpu(UINT gpu) override;
    // The shadowed state replayed to the adapter's GPUs outside the policy's mask.
    void OnObjectDestroy(const void*) override { ReplayStateToGpusLeavingMask(); }
    UINT GetStateCreateMask(const void* purpose) override;
    UINT GetCreateMask(const void* purpose) override;
    UINT GetQueryCreateMask(const MgpuQueryDesc* desc) override;
    UINT GetQueryBeginMask(MgpuQuery*, const void*) override { return GpuMask; }
    UINT GetQueryEndMask(MgpuQuery* query, const void* argument, UINT* mode) override;
    UINT QueryGetData(MgpuQuery* query, MgpuQueryDataRequest* request) override;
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
    UINT IsSurfaceOnSeveralGpus(MgpuResource*) override { return 0; }
    UINT IsWindowedAfr(const void*, const void*) override { return 0; }
    UINT ExtraFrameCount() override { return 0; }
    UINT ExtraFrameGpu() override { return 0; }

    // The current GPU when the resource has a copy there, else its lowest GPU.
    UINT GetMapGpu(const MgpuResource* resource) const;

    // The draw dispatcher, the record passed on.
    void Draw(const void* record) { MgpuPolicy::Draw(static_cast<DrawDesc*>(const_cast<void*>(record))); }
    // The state blocks replayed to the adapter's GPU mask.
    void ReplayStateToAllGpus() { ReplayStateToAdapterGpus(); }
    MgpuDevice* PolicyDevice() override { return Device; }

    MgpuDevice* Device = nullptr;

protected:
    explicit BasePolicy(MgpuDevice* device) : Device(device) {}
};

// Installs the base policy's factory and its draw and replay hooks on the device core.
void RegisterBasePolicy();

}  // namespace tdn
