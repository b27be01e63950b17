// The device entries run on the calling thread (DirectDdi10) and the same under DeviceLock
// (LockedDdi10). Members not served yet answer E_NOTIMPL naming themselves.
#pragma once

#include "d3d10/app_migration10.h"
#include "ddi10/direct_members10.h"
#include "ddi10/create_entries10.h"
#include "ddi10/draw_entries10.h"
#include "ddi10/entry_families10.h"
#include "ddi10/overlay_entries10.h"
#include "ddi10/extension_entries10.h"
#include "ddi10/present_entries10.h"
#include "ddi10/tiled_entries10.h"
#include "ddi10/transfer_entries10.h"

namespace tdn {

namespace DirectDdi10 {
// Ends the device: its current state block goes, then the shared teardown, which ends the
// policy, the workers and the per-GPU devices and runs the destructor. The runtime keeps the
// memory.
void APIENTRY DestroyDevice(D3D10DDI_HDEVICE device);
// The resource entries: the object is kept in the runtime's handle memory (one pointer); a
// failed creation leaves it null and reports through the runtime's error callback.
void APIENTRY CreateResource(D3D10DDI_HDEVICE device, const D3D10DDIARG_CREATERESOURCE* args, D3D10DDI_HRESOURCE h,
                             D3D10DDI_HRTRESOURCE rt);
void APIENTRY CreateResource11(D3D10DDI_HDEVICE device, const D3D11DDIARG_CREATERESOURCE* args, D3D10DDI_HRESOURCE h,
                               D3D10DDI_HRTRESOURCE rt);
void APIENTRY OpenResource(D3D10DDI_HDEVICE device, const D3D10DDIARG_OPENRESOURCE* args, D3D10DDI_HRESOURCE h,
                           D3D10DDI_HRTRESOURCE rt);
void APIENTRY DestroyResource(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE h);
void APIENTRY ResourceMap(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE h, UINT subresource, D3D10_DDI_MAP type,
                          UINT flags, D3D10DDI_MAPPED_SUBRESOURCE* out);
void APIENTRY ResourceUnmap(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE h, UINT subresource);
// The capability entries: one answer for the device's GPUs; the DXGI ones answer E_INVALIDARG
// without an argument record.
void APIENTRY CheckFormatSupport(D3D10DDI_HDEVICE device, DXGI_FORMAT format, UINT* support);
void APIENTRY CheckMultisampleQualityLevels(D3D10DDI_HDEVICE device, DXGI_FORMAT format, UINT sampleCount,
                                            UINT* levels);
void APIENTRY CheckMultisampleQualityLevelsWDDM1_3(D3D10DDI_HDEVICE device, DXGI_FORMAT format, UINT sampleCount,
                                                   UINT flags, UINT* levels);
HRESULT APIENTRY GetGammaCaps(DXGI_DDI_ARG_GET_GAMMA_CONTROL_CAPS* args);
HRESULT APIENTRY SetDisplayMode(DXGI_DDI_ARG_SETDISPLAYMODE* args);
const EntrySet10& Set();
}

// The layer's result codes as the runtime's HRESULTs: 0 S_OK, 2 E_OUTOFMEMORY, 3 still drawing,
// 5 E_INVALIDARG, any other E_FAIL.
HRESULT HresultOfCode10(UINT code);

TDN_DIRECT_DEVICE10(DestroyDevice, &DirectDdi10::DestroyDevice)
TDN_DIRECT_DEVICE10(CreateResource, &DirectDdi10::CreateResource)
TDN_DIRECT_DEVICE10(CreateResource11, &DirectDdi10::CreateResource11)
TDN_DIRECT_DEVICE10(OpenResource, &DirectDdi10::OpenResource)
TDN_DIRECT_DEVICE10(DestroyResource, &DirectDdi10::DestroyResource)
TDN_DIRECT_DEVICE10(ResourceMap, &DirectDdi10::ResourceMap)
TDN_DIRECT_DEVICE10(ResourceUnmap, &DirectDdi10::ResourceUnmap)
TDN_DIRECT_DEVICE10(CheckFormatSupport, &DirectDdi10::CheckFormatSupport)
TDN_DIRECT_DEVICE10(CheckMultisampleQualityLevels, &DirectDdi10::CheckMultisampleQualityLevels)
TDN_DIRECT_DEVICE10(CheckMultisampleQualityLevelsWDDM1_3, &DirectDdi10::CheckMultisampleQualityLevelsWDDM1_3)
TDN_DIRECT_DXGI10(GetGammaCaps, &DirectDdi10::GetGammaCaps)
TDN_DIRECT_DXGI10(SetDisplayMode, &DirectDdi10::SetDisplayMode)

namespace LockedDdi10 {
// MigrateApp under DeviceLock.
UINT SwitchGpuMode(MgpuDevice10* device, UINT toGpu0);
const EntrySet10& Set();
}

// The members both calling-thread sets serve with another of their own: slot 0 before 11.1 with
// the plain upload, the staging maps with the general ones, the recycling destroy with the plain.
constexpr MemberRule CallingThreadRule(Family10 self, DeviceMember m, MemberRule otherwise) {
    using M = DeviceMember;
    switch (m) {
    case M::DefaultConstantBufferUpdateSubresourceUP: return UseRule(self, M::ResourceUpdateSubresourceUP);
    case M::StagingResourceMap: return UseRule(self, M::ResourceMap);
    case M::StagingResourceUnmap: return UseRule(self, M::ResourceUnmap);
    case M::RecycleDestroyCommandList: return UseRule(self, M::DestroyCommandList);
    default: return otherwise;
    }
}

struct DirectFamily10 {
    static constexpr Family10 Id = Family10::Direct;
    static constexpr MemberRule Rule(EntryTable10 table, UINT member) {
        using M = DeviceMember;
        switch (table) {
        case EntryTable10::Device:
            switch (M(member)) {
            case M::RecycleCreateDeferredContext: return UseRule(Id, M::CreateDeferredContext);
            case M::RelocateDeviceFuncs: case M::SetTextFilterSize: case M::AbandonCommandList:
            case M::RecycleCommandList: case M::AssignDebugBinary:
                return StubRule(Serve::Nop);
            case M::CalcPrivateObjectSize: return StubRule(Serve::Size);
            case M::DefaultConstantBufferUpdateSubresourceUPViaMap:
            case M::DefaultConstantBufferUpdateSubresourceUPViaMap11_1:
                return StubRule(Serve::None);
            default: return CallingThreadRule(Id, M(member), OwnRule(LockRule::None));
            }
        case EntryTable10::Dxgi:
            return SharedDxgiRule(Id, DxgiMember(member), OwnRule(LockRule::None));
        case EntryTable10::Video:
            return SharedVideoRule(Id, VideoMember(member), OtherEntry10::DestroyView, OwnRule(LockRule::None));
        case EntryTable10::Extension:
            return member == 1 || member == 2 ? StubRule(Serve::Nop) : OwnRule(LockRule::None);
        default:
            return OwnRule(LockRule::None);
        }
    }
    // The direct members, bare.
    static constexpr bool UsesDirectMembers = true;
    static constexpr bool LocksDirectMembers = false;
    static constexpr SwitchGpuModeFn SwitchGpuMode = &MigrateApp;
};

// Every member under DeviceLock but: the forwards without it, the creation members (only with a
// GPU monitor; the 10.0 CreateResource also for presentable resources), the direct members of
// the size and format queries, and LockUnlock where the direct set does nothing.
struct LockedFamily10 {
    static constexpr Family10 Id = Family10::Locked;
    static constexpr MemberRule Rule(EntryTable10 table, UINT member) {
        using M = DeviceMember;
        using V = VideoMember;
        constexpr Family10 direct = Family10::Direct;
        switch (table) {
        case EntryTable10::Device:
            switch (M(member)) {
            case M::RelocateDeviceFuncs: return StubRule(Serve::Nop);
            case M::SetTextFilterSize: case M::AbandonCommandList: case M::RecycleCommandList:
            case M::AssignDebugBinary:
                return StubRule(Serve::LockUnlock);
            case M::DestroyDevice: case M::CalcPrivateObjectSize: case M::CalcPrivateDeferredContextSize:
            case M::CheckFormatSupport: case M::CheckMultisampleQualityLevels:
            case M::CheckMultisampleQualityLevelsWDDM1_3: case M::CheckCounterInfo: case M::CheckDirectFlipSupport:
            case M::DefaultConstantBufferUpdateSubresourceUPViaMap:
            case M::DefaultConstantBufferUpdateSubresourceUPViaMap11_1:
                return UseRule(direct, M(member));
            case M::CheckCounter: case M::CheckDeferredContextHandleSizes: case M::DeviceFunc165:
                return OwnRule(LockRule::None);
            case M::CreateResource: return OwnRule(LockRule::MonitorOrPresent);
            case M::RecycleCreateDeferredContext: return StubRule(Serve::Special);
            default:
                return CallingThreadRule(Id, M(member),
                                         OwnRule(IsCreationMember(M(member)) ? LockRule::Monitor : LockRule::Always));
            }
        case EntryTable10::Video: {
            const V m = V(member);
            const bool forward = m == V::CheckVideoDecoderFormat || m == V::CheckVideoProcessorFormat;
            return SharedVideoRule(Id, m, OtherEntry10::DestroyView,
                                   OwnRule(forward                    ? LockRule::None
                                           : IsVideoCreationMember(m) ? LockRule::Monitor
                                                                      : LockRule::Always));
        }
        case EntryTable10::Dxgi:
            return SharedDxgiRule(Id, DxgiMember(member), OwnRule(LockRule::Always));
        case EntryTable10::Extension:
            if (member == 1 || member == 2) return StubRule(Serve::LockUnlock);
            if (member == 48) return UseRule(direct, EntryTable10::Extension, member);
            return OwnRule(LockRule::Always);
        default:
            return OwnRule(LockRule::Always);
        }
    }
    // The recycling deferred-context creation is the plain creation's direct entry, under the
    // lock always where the plain one takes it only with a monitor.
    template <EntryTable10 Tb, UINT M, typename T>
    static void* Special() {
        static_assert(Tb == EntryTable10::Device && M == UINT(DeviceMember::RecycleCreateDeferredContext),
                      "the one special member");
        constexpr UINT create = UINT(DeviceMember::CreateDeferredContext);
        if constexpr (IsDirectMember10<Tb, create>()) {
            return DirectMemberEntry10<Tb, create, T, true, LockRule::Always>();
        } else {
            return reinterpret_cast<void*>(&Placeholder10<T, UINT(Id), Tb, M, LockRule::Always>::Entry);
        }
    }
    // The direct members, each under its lock rule.
    static constexpr bool UsesDirectMembers = true;
    static constexpr bool LocksDirectMembers = true;
    static constexpr SwitchGpuModeFn SwitchGpuMode = &LockedDdi10::SwitchGpuMode;
};

TDN_ENTRY_FAMILY10(Direct, DirectFamily10)
TDN_ENTRY_FAMILY10(Locked, LockedFamily10)

// Registers both sets with the device's fill.
void RegisterDdi10EntrySets();

}
