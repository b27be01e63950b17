// The device entries run on the calling thread (DirectDdi10) and the same under DeviceLock
// (LockedDdi10). Members not served yet answer E_NOTIMPL naming themselves.
#pragma once

#include "d3d10/app_migration10.h"
#include "ddi10/entry_families10.h"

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

// The calling-thread entry of a served member, for the sets' rules.
constexpr bool IsServedResourceMember(DeviceMember m) {
    using M = DeviceMember;
    return m == M::CreateResource || m == M::CreateResource11 || m == M::OpenResource || m == M::DestroyResource ||
           m == M::ResourceMap || m == M::ResourceUnmap;
}
template <UINT Member>
constexpr auto ServedResourceEntry() {
    using M = DeviceMember;
    if constexpr (Member == UINT(M::CreateResource)) return &DirectDdi10::CreateResource;
    else if constexpr (Member == UINT(M::CreateResource11)) return &DirectDdi10::CreateResource11;
    else if constexpr (Member == UINT(M::OpenResource)) return &DirectDdi10::OpenResource;
    else if constexpr (Member == UINT(M::DestroyResource)) return &DirectDdi10::DestroyResource;
    else if constexpr (Member == UINT(M::ResourceMap)) return &DirectDdi10::ResourceMap;
    else return &DirectDdi10::ResourceUnmap;
}

// The DXGI members served on the calling thread, and the served entry of a member.
constexpr bool IsServedDxgiMember(DxgiMember m) { return m == DxgiMember::GetGammaCaps || m == DxgiMember::SetDisplayMode; }
template <UINT Member>
constexpr auto ServedDeviceEntry() {
    using M = DeviceMember;
    if constexpr (Member == UINT(M::CheckFormatSupport)) return &DirectDdi10::CheckFormatSupport;
    else if constexpr (Member == UINT(M::CheckMultisampleQualityLevels)) return &DirectDdi10::CheckMultisampleQualityLevels;
    else if constexpr (Member == UINT(M::CheckMultisampleQualityLevelsWDDM1_3)) {
        return &DirectDdi10::CheckMultisampleQualityLevelsWDDM1_3;
    } else {
        return ServedResourceEntry<Member>();
    }
}
template <UINT Member>
constexpr auto ServedDxgiEntry() {
    if constexpr (Member == UINT(DxgiMember::GetGammaCaps)) return &DirectDdi10::GetGammaCaps;
    else return &DirectDdi10::SetDisplayMode;
}

// A served DXGI entry under DeviceLock: the device is the argument record's first field.
template <typename Fn, auto Impl>
struct LockedDxgiEntry10;
template <typename Arg, auto Impl>
struct LockedDxgiEntry10<HRESULT(APIENTRY*)(Arg*), Impl> {
    static HRESULT APIENTRY Entry(Arg* arg) {
        MgpuDevice10* d = arg ? reinterpret_cast<MgpuDevice10*>(arg->hDevice) : nullptr;
        if (d) EnterCriticalSection(&d->DeviceLock);
        const HRESULT hr = Impl(arg);
        if (d) LeaveCriticalSection(&d->DeviceLock);
        return hr;
    }
};

// A served entry under DeviceLock by the member's rule.
template <typename Fn, LockRule Lock, auto Impl>
struct LockedEntry10;
template <typename... A, LockRule Lock, auto Impl>
struct LockedEntry10<void(APIENTRY*)(D3D10DDI_HDEVICE, A...), Lock, Impl> {
    static void APIENTRY Entry(D3D10DDI_HDEVICE handle, A... args) {
        MgpuDevice10* d = MgpuDevice10::FromHandle(handle);
        const bool locked = TakesDeviceLock<Lock>(d, args...);
        if (locked) EnterCriticalSection(&d->DeviceLock);
        Impl(handle, args...);
        if (locked) LeaveCriticalSection(&d->DeviceLock);
    }
};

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
            case M::DestroyDevice: return StubRule(Serve::Special);
            case M::CreateResource: case M::CreateResource11: case M::OpenResource: case M::DestroyResource:
            case M::ResourceMap: case M::ResourceUnmap:
                return StubRule(Serve::Special);
            case M::DefaultConstantBufferUpdateSubresourceUPViaMap:
            case M::DefaultConstantBufferUpdateSubresourceUPViaMap11_1:
                return StubRule(Serve::None);
            case M::CheckFormatSupport: case M::CheckMultisampleQualityLevels:
            case M::CheckMultisampleQualityLevelsWDDM1_3:
                return StubRule(Serve::Special);
            default: return CallingThreadRule(Id, M(member), OwnRule(LockRule::None));
            }
        case EntryTable10::Dxgi:
            if (IsServedDxgiMember(DxgiMember(member))) return StubRule(Serve::Special);
            return SharedDxgiRule(Id, DxgiMember(member), OwnRule(LockRule::None));
        case EntryTable10::Video:
            return SharedVideoRule(Id, VideoMember(member), OtherEntry10::DestroyView, OwnRule(LockRule::None));
        case EntryTable10::Extension:
            return member == 1 || member == 2 ? StubRule(Serve::Nop) : OwnRule(LockRule::None);
        default:
            return OwnRule(LockRule::None);
        }
    }
    template <EntryTable10 Table, UINT Member, typename T>
    static void* Special() {
        static_assert(Table == EntryTable10::Device || Table == EntryTable10::Dxgi, "device and DXGI entries");
        if constexpr (Table == EntryTable10::Dxgi) {
            return reinterpret_cast<void*>(static_cast<T>(ServedDxgiEntry<Member>()));
        } else if constexpr (Member == UINT(DeviceMember::DestroyDevice)) {
            return reinterpret_cast<void*>(static_cast<T>(&DirectDdi10::DestroyDevice));
        } else {
            return reinterpret_cast<void*>(static_cast<T>(ServedDeviceEntry<Member>()));
        }
    }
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
            case M::CreateResource: return {Serve::Special, LockRule::MonitorOrPresent};
            case M::CreateResource11: return {Serve::Special, LockRule::Monitor};
            case M::OpenResource: case M::DestroyResource: case M::ResourceMap: case M::ResourceUnmap:
                return {Serve::Special, LockRule::Always};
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
            if (IsServedDxgiMember(DxgiMember(member))) return {Serve::Special, LockRule::Always};
            return SharedDxgiRule(Id, DxgiMember(member), OwnRule(LockRule::Always));
        case EntryTable10::Extension:
            if (member == 1 || member == 2) return StubRule(Serve::LockUnlock);
            if (member == 48) return UseRule(direct, EntryTable10::Extension, member);
            return OwnRule(LockRule::Always);
        default:
            return OwnRule(LockRule::Always);
        }
    }
    template <EntryTable10 Table, UINT Member, typename T>
    static void* Special() {
        static_assert(Table == EntryTable10::Device || Table == EntryTable10::Dxgi, "device and DXGI entries");
        if constexpr (Table == EntryTable10::Dxgi) {
            return reinterpret_cast<void*>(&LockedDxgiEntry10<T, ServedDxgiEntry<Member>()>::Entry);
        } else {
            constexpr LockRule lock = Rule(Table, Member).Lock;
            return reinterpret_cast<void*>(&LockedEntry10<T, lock, ServedResourceEntry<Member>()>::Entry);
        }
    }
    static constexpr SwitchGpuModeFn SwitchGpuMode = &LockedDdi10::SwitchGpuMode;
};

TDN_ENTRY_FAMILY10(Direct, DirectFamily10)
TDN_ENTRY_FAMILY10(Locked, LockedFamily10)

// Registers both sets with the device's fill.
void RegisterDdi10EntrySets();

}
