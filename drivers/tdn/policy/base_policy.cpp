#include "policy/base_policy.h"

#include "core/mgpu_copy_records.h"
#include "core/mgpu_device.h"
#include "core/mgpu_query.h"
#include "core/mgpu_resource.h"
#include "core/xfer_request.h"
#include "adapter/mgpu_adapter.h"
#include "policy/policy_kind.h"

namespace tdn {

MgpuPolicy* BasePolicy::Create(MgpuDevice* device, UINT kind) {
    if (!device || !MakesPolicy(kind)) return nullptr;
    auto* policy = new BasePolicy(device);
    if (!policy) return nullptr;
    policy->Init();
    return policy;
}

void BasePolicy::Init() {
    const PolicyInitArgs args = {kDeviceFlagImmediateState, Device->Adapter ? Device->Adapter->PrimaryGpu : 0};
    Init(&args);
}

namespace {

// The first GPU of each kind: AFR starts on the primary GPU, pass-through on the primary GPU
// within the group, the others on GPU 0.
bool FirstGpuOfKind(const MgpuAdapter* adapter, UINT kind, UINT* gpu) {
    const UINT primary = adapter ? adapter->PrimaryGpu : 0;
    const UINT count = adapter ? adapter->GpuCount : 0;
    switch (kind) {
        case PolicyKindAfr: *gpu = primary; return true;
        case PolicyKindPassthrough: *gpu = count ? (primary < count - 1 ? primary : count - 1) : 0; return true;
        case PolicyKindAppControl:
        case PolicyKindDwm: *gpu = 0; return true;
        default: return false;
    }
}

}  // namespace

MgpuPolicy* StandInPolicy::Create(MgpuDevice* device, UINT kind) {
    UINT first = 0;
    if (!device || !FirstGpuOfKind(device->Adapter, kind, &first)) return nullptr;
    auto* policy = new StandInPolicy(device);
    if (!policy) return nullptr;
    const PolicyInitArgs args = {kDeviceFlagImmediateState, first};
    policy->Init(&args);
    return policy;
}

void BasePolicy::SetCurrentGpu(UINT gpu) {
    CurrentGpu = gpu;
    GpuMask = gpu < 32 ? 1u << gpu : 0;
    Device->PolicyGpuMask = GpuMask;
    Device->BroadcastGpuMask = (Device->DeviceFlags & kDeviceFlagImmediateState) ? GpuMask : 0;
}

UINT BasePolicy::GetStateCreateMask(const void* purpose) { return GetCreateMask(purpose); }

UINT BasePolicy::GetCreateMask(const void* purpose) {
    return purpose ? Device->GetGpuMaskForPurpose(*static_cast<const UINT*>(purpose)) : 0;
}

UINT BasePolicy::GetQueryCreateMask(const MgpuQueryDesc* desc) {
    if (!desc) return 0;
    if (desc->ContextType & (1u << 4)) return GpuMask;
    return Device->GetGpuMaskForPurpose(desc->Purpose);
}

UINT BasePolicy::GetQueryEndMask(MgpuQuery* query, const void*, UINT* mode) {
    UINT type = query ? query->Type : 0;
    if (mode) {
        if (type == 0) {
            *mode = kQueryResultEvent;
        } else if (type == 3 || type == kQueryTypeInternal) {
            *mode = kQueryResultCombined;
        } else {
            *mode = kQueryResultPolicy;
        }
    }
    return GpuMask;
}

void BasePolicy::ClassifyResource(const MgpuResourceDesc*, ResourcePolicyRecord* record) {
    // With a GPU monitor GPU 0 holds every resource too, so that the application can move there.
    if (record) record->GpuMask = Device->GetGpuMaskForPurpose(0);
}

UINT BasePolicy::IsSurfaceOnSeveralGpus(MgpuResource* resource) {
    if (!resource || !(PresentFlags & 1u)) return 0;
    return GpuBits(SurfaceDisplayMask(resource)) > 1 ? 1 : 0;
}

UINT BasePolicy::GetMapGpu(const MgpuResource* resource) const {
    if (resource && (resource->Desc.PropertyFlags & kResShared)) return 0;
    UINT mask = resource ? resource->GpuMask : 0;
    if (HasGpu(mask, CurrentGpu) || mask == 0) return CurrentGpu;
    UINT g = 0;
    while (!HasGpu(mask, g)) ++g;
    return g;
}

UINT BasePolicy::BeforeLock(MgpuResource* resource, MapRequest*) { return GetMapGpu(resource); }

void BasePolicy::GetUploadGpuMask(MgpuResource* resource, UINT* targets, UINT* now) {
    UINT mask = resource ? resource->GpuMask : 0;
    if (now) *now = mask & GpuMask;
    if (targets) *targets = mask & ~GpuMask;
}

void BasePolicy::CopyResource(const MgpuCopyRecord* copy) {
    const UINT mask = copy && copy->Destination ? copy->Destination->GpuMask : 0;
    for (UINT g = 0; g < Device->GpuCount(); ++g) {
        if (HasGpu(mask, g)) Device->CopyResourceOnGpu(g, const_cast<MgpuCopyRecord*>(copy));
    }
}

void BasePolicy::UpdateSubresourceUP(const MgpuUploadRecord* upload) {
    const UINT mask = upload && upload->Resource ? upload->Resource->GpuMask : 0;
    for (UINT g = 0; g < Device->GpuCount(); ++g) {
        if (HasGpu(mask, g)) Device->UpdateSubresourceUPOnGpu(g, const_cast<MgpuUploadRecord*>(upload));
    }
}

UINT BasePolicy::GetFlushGpuMask(UINT, UINT) { return Device->ActiveGpuMask; }

void RegisterBasePolicy() {
    SetMgpuPolicyFactory(&StandInPolicy::Create);
    MgpuPolicyHooks hooks = {};
    hooks.Draw = [](MgpuPolicy* p, const void* record) { static_cast<BasePolicy*>(p)->Draw(record); };
    hooks.OnSetRenderTargets = [](MgpuPolicy*, const MgpuRenderTargetsRecord*) {};
    hooks.ReplayStateToAllGpus = [](MgpuPolicy* p) { static_cast<BasePolicy*>(p)->ReplayStateToAllGpus(); };
    SetMgpuPolicyHooks(hooks);
}

namespace {

// The module's devices find the policy from the moment the module is loaded.
const bool g_registered = (RegisterBasePolicy(), true);

}  // namespace

}  // namespace tdn
