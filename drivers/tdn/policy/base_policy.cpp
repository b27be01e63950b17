#include "policy/base_policy.h"

#include "core/mgpu_copy_records.h"
#include "core/mgpu_device.h"
#include "core/mgpu_query.h"
#include "core/mgpu_resource.h"
#include "core/xfer_request.h"
#include "adapter/mgpu_adapter.h"
#include "policy/afr_policy.h"
#include "policy/passthrough_policy.h"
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

void BasePolicy::CopyResource(const MgpuCopyRecord* copy) {
    const UINT mask = copy && copy->Destination ? copy->Destination->GpuMask : 0;
    for (UINT g = 0; g < Device->GpuCount(); ++g) {
        if (HasGpu(mask, g)) Device->CopyResourceOnGpu(g, const_cast<MgpuCopyRecord*>(copy));
    }
}

void BasePolicy::ClassifyResource(const MgpuResourceDesc* desc, ResourcePolicyRecord* record) {
    if (!record) return;
    // With a GPU monitor GPU 0 holds every resource too, so that the application can move there.
    record->GpuMask = Device->GetGpuMaskForPurpose(0);
    // A present surface that names no display source is shown by GPU 0, so it lives there too
    // whichever GPU renders it.
    if (desc && (desc->PropertyFlags & kResPresent) && desc->VidPnSourceId == kNoVidPnSource) record->GpuMask |= 1u;
    PlaceSharedResource(desc, record);
}

UINT BasePolicy::Present(PresentRecord*) {
    NotServed("Present");
    return 1;
}

void BasePolicy::RotateResourceIdentities(RotateRequest*) { NotServed("RotateResourceIdentities"); }

UINT BasePolicy::GetFlushGpuMask(UINT, UINT) { return Device->ActiveGpuMask; }

namespace {

// The policy of each kind: alternate-frame rendering and pass-through their own, the other
// kinds the stand-in.
MgpuPolicy* CreatePolicyOfKind(MgpuDevice* device, UINT kind) {
    if (kind == PolicyKindAfr) return AfrPolicy::Create(device);
    if (kind == PolicyKindPassthrough) return PassthroughPolicy::Create(device);
    return StandInPolicy::Create(device, kind);
}

}  // namespace

void RegisterBasePolicy() {
    SetMgpuPolicyFactory(&CreatePolicyOfKind);
    MgpuPolicyHooks hooks = {};
    hooks.Draw = [](MgpuPolicy* p, const void* record) { p->Draw(static_cast<DrawDesc*>(const_cast<void*>(record))); };
    hooks.OnSetRenderTargets = [](MgpuPolicy* p, const MgpuRenderTargetsRecord* binding) { p->OnSetRenderTargets(binding); };
    hooks.ReplayStateToAllGpus = [](MgpuPolicy* p) { p->ReplayStateToAllGpus(); };
    SetMgpuPolicyHooks(hooks);
}

namespace {

// The module's devices find the policy from the moment the module is loaded.
const bool g_registered = (RegisterBasePolicy(), true);

}  // namespace

}  // namespace tdn
