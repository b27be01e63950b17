// The device entries recorded for the EpMt worker (EpMtDdi10); the same under DeviceLock are in
// mt10/epmt_locked10.h. Members not served yet answer E_NOTIMPL naming themselves.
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

TDN_ENTRY_FAMILY10(EpMt, EpMtFamily10)

// Registers both EpMt sets with the device's fill.
void RegisterMt10EntrySets();

}
