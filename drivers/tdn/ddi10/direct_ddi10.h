// The device entries run on the calling thread (DirectDdi10) and the same under DeviceLock
// (LockedDdi10). Members not served yet answer E_NOTIMPL naming themselves.
#pragma once

#include "ddi10/entry_families10.h"

namespace tdn {

// Moves the application between GPUs (non-zero: to GPU 0, zero: to GPU 1). Not served yet:
// answers E_NOTIMPL naming itself.
UINT MigrateApp(MgpuDevice10* device, UINT toGpu0);

namespace DirectDdi10 {
// Ends the device: its current state block goes, then the shared teardown, which ends the
// policy, the workers and the per-GPU devices and runs the destructor. The runtime keeps the
// memory.
void APIENTRY DestroyDevice(D3D10DDI_HDEVICE device);
const EntrySet10& Set();
}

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
            case M::DefaultConstantBufferUpdateSubresourceUPViaMap:
            case M::DefaultConstantBufferUpdateSubresourceUPViaMap11_1:
                return StubRule(Serve::None);
            default: return CallingThreadRule(Id, M(member), OwnRule(LockRule::None));
            }
        case EntryTable10::Dxgi: return SharedDxgiRule(Id, DxgiMember(member), OwnRule(LockRule::None));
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
        static_assert(Table == EntryTable10::Device && Member == UINT(DeviceMember::DestroyDevice), "DestroyDevice");
        return reinterpret_cast<void*>(static_cast<T>(&DirectDdi10::DestroyDevice));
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
            case M::CreateResource: return OwnRule(LockRule::MonitorOrPresent);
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
        case EntryTable10::Dxgi: return SharedDxgiRule(Id, DxgiMember(member), OwnRule(LockRule::Always));
        case EntryTable10::Extension:
            if (member == 1 || member == 2) return StubRule(Serve::LockUnlock);
            if (member == 48) return UseRule(direct, EntryTable10::Extension, member);
            return OwnRule(LockRule::Always);
        default:
            return OwnRule(LockRule::Always);
        }
    }
    template <EntryTable10, UINT, typename>
    static void* Special() { return nullptr; }
    static constexpr SwitchGpuModeFn SwitchGpuMode = &LockedDdi10::SwitchGpuMode;
};

TDN_ENTRY_FAMILY10(Direct, DirectFamily10)
TDN_ENTRY_FAMILY10(Locked, LockedFamily10)

// Registers both sets with the device's fill.
void RegisterDdi10EntrySets();

}
