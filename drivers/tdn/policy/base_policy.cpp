#include "policy/base_policy.h"

#include "core/mgpu_device.h"
#include "core/mgpu_query.h"
#include "core/mgpu_resource.h"
#include "core/xfer_request.h"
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
    Device->DeviceFlags |= kDeviceFlagImmediateState;
    SetCurrentGpu(Device->Adapter ? Device->Adapter->PrimaryGpu : 0);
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

UINT BasePolicy::QueryGetData(MgpuQuery* query, MgpuQueryDataRequest* request) {
    UINT result = 0;
    for (UINT g = 0; query && g < Device->GpuCount(); ++g) {
        if (!HasGpu(query->EndedMask, g)) continue;
        MgpuQueryCall call = {query, request};
        UINT r = Device->QueryGetDataOnGpu(g, &call);
        if (r) result = r;
    }
    return result;
}

void BasePolicy::ClassifyResource(const MgpuResourceDesc*, ResourcePolicyRecord* record) {
    // With a GPU monitor GPU 0 holds every resource too, so that the application can move there.
    if (record) record->GpuMask = Device->GetGpuMaskForPurpose(0);
}

UINT BasePolicy::GetMapGpu(const MgpuResource* resource) const {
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

void RegisterBasePolicy() {
    SetMgpuPolicyFactory(&BasePolicy::Create);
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
