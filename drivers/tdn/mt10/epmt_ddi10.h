// The device entries recorded for the EpMt worker (EpMtDdi10) and the same under DeviceLock
// (EpMtLockedDdi10). Members not served yet answer E_NOTIMPL naming themselves.
#pragma once

#include "ddi10/direct_ddi10.h"
#include "mt10/epmt_members10.h"
#include "mt10/epmt_present10.h"
#include "mt10/epmt_stubs10.h"

namespace tdn {

namespace EpMtDdi10 {
// Drains the worker, then ends the device as the direct set does (the teardown ends the worker).
void APIENTRY DestroyDevice(D3D10DDI_HDEVICE device);
// Queues the move between GPUs behind what is recorded: the worker migrates when it gets there.
UINT SwitchGpuMode(MgpuDevice10* device, UINT toGpu0);
const EntrySet10& Set();
}

namespace EpMtLockedDdi10 {
// The queued move under DeviceLock.
UINT SwitchGpuMode(MgpuDevice10* device, UINT toGpu0);
const EntrySet10& Set();
}

struct EpMtFamily10 {
    static constexpr Family10 Id = Family10::EpMt;
    static constexpr MemberRule Rule(EntryTable10 table, UINT member) {
        using M = DeviceMember;
        switch (table) {
        case EntryTable10::Device:
            switch (M(member)) {
            case M::RelocateDeviceFuncs: case M::AbandonCommandList: case M::RecycleCommandList:
            case M::CreateCommandList:
                return StubRule(Serve::Nop);
            case M::RecycleCreateCommandList: case M::RecycleCreateDeferredContext: return StubRule(Serve::Fail);
            case M::AssignDebugBinary: case M::DestroyDevice: return StubRule(Serve::Special);
            case M::CalcPrivateObjectSize: case M::CalcPrivateDeferredContextSize:
                return UseRule(Family10::Direct, M(member));
            default: return StubRule(Serve::Special);
            }
        case EntryTable10::Dxgi:
            return SharedDxgiRule(Id, DxgiMember(member), StubRule(Serve::Special));
        case EntryTable10::Video:
            return SharedVideoRule(Id, VideoMember(member), OtherEntry10::DestroyVideoView, OwnRule(LockRule::None));
        case EntryTable10::Extension:
            return member == 1 || member == 2 ? StubRule(Serve::Special) : OwnRule(LockRule::None);
        case EntryTable10::Other:
            return member == UINT(OtherEntry10::RetrieveSubObject) ? StubRule(Serve::Special) : OwnRule(LockRule::None);
        default:
            return OwnRule(LockRule::None);
        }
    }
    // The device and DXGI members by the tables of EpMt members (the rest keep their placeholder), the
    // waits of AssignDebugBinary and extension entries 1 and 2, and RetrieveSubObject after a
    // drain.
    template <EntryTable10 Table, UINT Member, typename T>
    static void* Special() {
        constexpr bool waitIdle = Table == EntryTable10::Extension ||
                                  (Table == EntryTable10::Device && Member == UINT(DeviceMember::AssignDebugBinary));
        if constexpr (Table == EntryTable10::Device && Member == UINT(DeviceMember::DestroyDevice)) {
            return reinterpret_cast<void*>(static_cast<T>(&EpMtDdi10::DestroyDevice));
        } else if constexpr (Table == EntryTable10::Dxgi) {
            if constexpr (EpMtDxgiMember10<Member>::Served) return EpMtDxgiMember10<Member>::template Entry<T>();
            else return reinterpret_cast<void*>(&DxgiPlaceholder10<T, UINT(Id), Member, false>::Entry);
        } else if constexpr (EpMtMember10<Table, Member>::Served) {
            return EpMtMember10<Table, Member>::template Entry<T>();
        } else if constexpr (waitIdle) {
            return reinterpret_cast<void*>(&EpMtStub10<T>::WaitIdle);
        } else if constexpr (Table == EntryTable10::Other) {
            constexpr T direct = DirectMember10<Table, Member>::template Entry<T>();
            return reinterpret_cast<void*>(&EpMtSynced10<T, direct, EpMtSync::Drain>::Entry);
        } else {
            return reinterpret_cast<void*>(&Placeholder10<T, UINT(Id), Table, Member, LockRule::None>::Entry);
        }
    }
    static constexpr SwitchGpuModeFn SwitchGpuMode = &EpMtDdi10::SwitchGpuMode;
};

// Every EpMt member under DeviceLock but: DestroyDevice and DeviceFunc165 (the EpMt members
// themselves), the creation members (with settings word 176 set or a GPU monitor; CreateResource
// also for presentable resources), the checks (only with word 176 at 1), and the members the
// locked or direct set serves.
struct EpMtLockedFamily10 {
    static constexpr Family10 Id = Family10::EpMtLocked;
    static constexpr MemberRule Rule(EntryTable10 table, UINT member) {
        using M = DeviceMember;
        using V = VideoMember;
        constexpr Family10 direct = Family10::Direct, locked = Family10::Locked, epMt = Family10::EpMt;
        switch (table) {
        case EntryTable10::Device:
            switch (M(member)) {
            case M::DestroyDevice: case M::DeviceFunc165: return UseRule(epMt, M(member));
            case M::CommandListExecute: return UseRule(locked, M(member));
            case M::RecycleCreateCommandList: case M::CheckDirectFlipSupport: case M::CalcPrivateObjectSize:
            case M::CalcPrivateDeferredContextSize:
                return UseRule(direct, M(member));
            case M::RecycleCreateDeferredContext: return UseRule(direct, M::CreateDeferredContext);
            case M::RecycleDestroyCommandList: return UseRule(Id, M::DestroyCommandList);
            case M::CreateShaderResourceViewWDDM2_0: return UseRule(Id, M::CreateShaderResourceView11);
            case M::CreateGeometryShaderWithStreamOutput11_1: return UseRule(Id, M::CreateGeometryShaderWithStreamOutput11);
            case M::RelocateDeviceFuncs: case M::AbandonCommandList: case M::RecycleCommandList:
                return StubRule(Serve::Nop);
            case M::AssignDebugBinary: return StubRule(Serve::Special);
            case M::CheckFormatSupport: case M::CheckMultisampleQualityLevels:
            case M::CheckMultisampleQualityLevelsWDDM1_3: case M::CheckCounterInfo: case M::CheckCounter:
            case M::CheckDeferredContextHandleSizes:
                return OwnRule(LockRule::LockedModeOne);
            case M::CreateResource: case M::CreateResource11: return OwnRule(LockRule::LockedModeOrPresentable);
            default: return OwnRule(IsCreationMember(M(member)) ? LockRule::LockedModeOrMonitor : LockRule::Always);
            }
        case EntryTable10::Dxgi: return SharedDxgiRule(Id, DxgiMember(member), OwnRule(LockRule::Always));
        case EntryTable10::Video: {
            const V m = V(member);
            if (m == V::CheckVideoDecoderFormat || m == V::CheckVideoProcessorFormat) return UseRule(locked, m);
            return SharedVideoRule(
                Id, m, OtherEntry10::DestroyVideoView,
                OwnRule(IsVideoCreationMember(m) ? LockRule::LockedModeOrMonitor : LockRule::Always));
        }
        case EntryTable10::Extension:
            if (member == 1 || member == 2) return StubRule(Serve::Special);
            if (member == 48) return UseRule(direct, EntryTable10::Extension, member);
            if (member == 59 || member == 63) return UseRule(locked, EntryTable10::Extension, member);
            return OwnRule(LockRule::Always);
        default:
            return OwnRule(LockRule::Always);
        }
    }
    template <EntryTable10, UINT, typename T>
    static void* Special() {
        return reinterpret_cast<void*>(&EpMtStub10<T>::LockedWaitIdle);
    }
    static constexpr SwitchGpuModeFn SwitchGpuMode = &EpMtLockedDdi10::SwitchGpuMode;
};

TDN_ENTRY_FAMILY10(EpMt, EpMtFamily10)
TDN_ENTRY_FAMILY10(EpMtLocked, EpMtLockedFamily10)

// Registers both EpMt sets with the device's fill.
void RegisterMt10EntrySets();

}
