// The EpMt entries under DeviceLock (EpMtLockedDdi10): application threads are serialised per
// device before they reach the EpMt producer side, while the worker replays on its own thread.
// Every member is made from the EpMt member of its slot by one table of rows: most take the lock
// around that member; the creations lock by settings word 176 and the GPU monitor; CreateResource
// has an unlocked path for ordinary resources; the format and counter checks lock only with word
// 176 at 1. Direct work that runs beside the worker parks it unless every GPU's driver is
// free-threaded.
#pragma once

#include "mt10/epmt_ddi10.h"

#include <cstring>

namespace tdn {

// The conditional lock of the creation members: with word 176 at 0 and no GPU monitor nothing;
// else DeviceLock, then, with a monitor, the wait for the last queued GPU-mode switch.
void EpMtLockAndDrain(MgpuDevice10* device);
void EpMtUnlock(MgpuDevice10* device);
// Word 176 non-zero or a GPU monitor: the creations take DeviceLock.
bool EpMtLocksCreations(MgpuDevice10* device);
// Direct work beside the worker's replays must park the worker: some GPU's driver is not
// free-threaded.
bool EpMtDirectWorkStalls(MgpuDevice10* device);

// DeviceLock held for a scope.
class EpMtDeviceLockHold {
public:
    explicit EpMtDeviceLockHold(MgpuDevice10* device) : device_(device) {
        if (device_) EnterCriticalSection(&device_->DeviceLock);
    }
    ~EpMtDeviceLockHold() {
        if (device_) LeaveCriticalSection(&device_->DeviceLock);
    }
    EpMtDeviceLockHold(const EpMtDeviceLockHold&) = delete;
    EpMtDeviceLockHold& operator=(const EpMtDeviceLockHold&) = delete;

private:
    MgpuDevice10* device_;
};

// EpMtLockAndDrain .. EpMtUnlock for a scope.
class EpMtCreationLockHold {
public:
    explicit EpMtCreationLockHold(MgpuDevice10* device) : device_(device) { EpMtLockAndDrain(device_); }
    ~EpMtCreationLockHold() { EpMtUnlock(device_); }
    EpMtCreationLockHold(const EpMtCreationLockHold&) = delete;
    EpMtCreationLockHold& operator=(const EpMtCreationLockHold&) = delete;

private:
    MgpuDevice10* device_;
};

// The worker parked for a scope of direct work, unless every GPU is free-threaded.
class EpMtDirectWorkHold {
public:
    explicit EpMtDirectWorkHold(MgpuDevice10* device) : device_(EpMtDirectWorkStalls(device) ? device : nullptr) {
        if (device_) EpMtStall(device_);
    }
    ~EpMtDirectWorkHold() {
        if (device_) EpMtResume(device_);
    }
    EpMtDirectWorkHold(const EpMtDirectWorkHold&) = delete;
    EpMtDirectWorkHold& operator=(const EpMtDirectWorkHold&) = delete;

private:
    MgpuDevice10* device_;
};

namespace EpMtLockedDdi10 {
// The queued move under DeviceLock.
UINT SwitchGpuMode(MgpuDevice10* device, UINT toGpu0);
// Ordinary resources with word 176 not 1 and no monitor: the direct creation without the lock
// (the worker parked); primaries, resources bound for presenting or above, word 176 at 1 or a
// monitor: the EpMt creation under the lock, after the last queued GPU-mode switch.
void APIENTRY CreateResource(D3D10DDI_HDEVICE device, const D3D10DDIARG_CREATERESOURCE* args, D3D10DDI_HRESOURCE h,
                             D3D10DDI_HRTRESOURCE rt);
void APIENTRY CreateResource11(D3D10DDI_HDEVICE device, const D3D11DDIARG_CREATERESOURCE* args, D3D10DDI_HRESOURCE h,
                               D3D10DDI_HRTRESOURCE rt);
const EntrySet10& Set();
}  // namespace EpMtLockedDdi10

// How the locked set makes a member from the EpMt member of its slot.
enum class EpMtLockedRow : UINT {
    Rule,            // DeviceLock around the EpMt member
    CreateByMode,    // creation lock; word 176 at 1: the EpMt member, else the direct one
    CreateDirect,    // creation lock; the direct member
    CheckByMode,     // word 176 at 1: the rule; else the direct check, unlocked
    CheckDrainedByMode,  // word 176 at 1: lock, drain, the direct member; else the direct member
    CreateResource,  // EpMtLockedDdi10::CreateResource / CreateResource11
};

constexpr EpMtLockedRow EpMtLockedRowOf(EntryTable10 table, UINT member) {
    using M = DeviceMember;
    using R = EpMtLockedRow;
    if (table == EntryTable10::Video) {
        return IsVideoCreationMember(VideoMember(member)) ? R::CreateDirect : R::Rule;
    }
    if (table != EntryTable10::Device) return R::Rule;
    switch (M(member)) {
    case M::CreateShaderResourceView: case M::CreateRenderTargetView: case M::CreateDepthStencilView:
    case M::CreateElementLayout: case M::CreateBlendState: case M::CreateBlendState10_1:
    case M::CreateDepthStencilState: case M::CreateRasterizerState: case M::CreateVertexShader:
    case M::CreateGeometryShader: case M::CreatePixelShader: case M::CreateGeometryShaderWithStreamOutput:
    case M::CreateSampler: case M::CreateQuery:
        return R::CreateByMode;
    case M::CreateResource: case M::CreateResource11: return R::CreateResource;
    case M::CheckFormatSupport: case M::CheckMultisampleQualityLevels: case M::CheckMultisampleQualityLevelsWDDM1_3:
        return R::CheckByMode;
    case M::CheckCounterInfo: case M::CheckCounter: case M::CheckDeferredContextHandleSizes:
        return R::CheckDrainedByMode;
    default: return IsCreationMember(M(member)) ? R::CreateDirect : R::Rule;
    }
}

// True when the EpMt set serves member M of table Tb with an entry of its own (not its
// placeholder): the locked set then wraps it, else it keeps a placeholder of its own name.
template <EntryTable10 Tb, UINT M>
constexpr bool EpMtServes10() {
    constexpr MemberRule r = EpMtFamily10::Rule(Tb, M);
    if constexpr (r.Redirect || (r.How != Serve::Own && r.How != Serve::Special)) {
        return true;
    } else if constexpr (r.How == Serve::Own) {
        return false;
    } else if constexpr (Tb == EntryTable10::Dxgi) {
        return EpMtDxgiMember10<M>::Served;
    } else if constexpr (EpMtMember10<Tb, M>::Served) {
        return true;
    } else if constexpr (Tb == EntryTable10::Device) {
        return M == UINT(DeviceMember::DestroyDevice) || M == UINT(DeviceMember::AssignDebugBinary);
    } else {
        return Tb == EntryTable10::Extension || Tb == EntryTable10::Other;
    }
}

inline bool EpMtLockedModeOne(MgpuDevice10* d) { return d->SettingsWord(MgpuSettings::EpMtLockedMode) == 1; }

// The members made from the EpMt and direct entries of slot (Tb, M), of entry type T.
template <typename T, EntryTable10 Tb, UINT M>
struct EpMtLocked10;
template <typename R, typename... A, EntryTable10 Tb, UINT M>
struct EpMtLocked10<R(APIENTRY*)(D3D10DDI_HDEVICE, A...), Tb, M> {
    using Fn = R(APIENTRY*)(D3D10DDI_HDEVICE, A...);
    static Fn EpMt() { return reinterpret_cast<Fn>(EntryOf<EpMtFamily10, Tb, M, Fn>()); }
    static Fn Direct() { return reinterpret_cast<Fn>(EntryOf<DirectFamily10, Tb, M, Fn>()); }

    static R APIENTRY Rule(D3D10DDI_HDEVICE handle, A... args) {
        EpMtDeviceLockHold lock(MgpuDevice10::FromHandle(handle));
        return EpMt()(handle, args...);
    }
    static R APIENTRY CreateByMode(D3D10DDI_HDEVICE handle, A... args) {
        MgpuDevice10* d = MgpuDevice10::FromHandle(handle);
        EpMtCreationLockHold lock(d);
        if (EpMtLockedModeOne(d)) return EpMt()(handle, args...);
        EpMtDirectWorkHold stall(d);
        return Direct()(handle, args...);
    }
    static R APIENTRY CreateDirect(D3D10DDI_HDEVICE handle, A... args) {
        MgpuDevice10* d = MgpuDevice10::FromHandle(handle);
        EpMtCreationLockHold lock(d);
        EpMtDirectWorkHold stall(d);
        return Direct()(handle, args...);
    }
    static R APIENTRY CheckByMode(D3D10DDI_HDEVICE handle, A... args) {
        MgpuDevice10* d = MgpuDevice10::FromHandle(handle);
        if (EpMtLockedModeOne(d)) return Rule(handle, args...);
        EpMtDirectWorkHold stall(d);
        return Direct()(handle, args...);
    }
    static R APIENTRY CheckDrainedByMode(D3D10DDI_HDEVICE handle, A... args) {
        MgpuDevice10* d = MgpuDevice10::FromHandle(handle);
        if (EpMtLockedModeOne(d)) {
            EpMtDeviceLockHold lock(d);
            EpMtDrain(d);
            return Direct()(handle, args...);
        }
        EpMtDirectWorkHold stall(d);
        return Direct()(handle, args...);
    }
};

// A DXGI member under DeviceLock: the device is the argument record's first field.
template <typename T, UINT M>
struct EpMtLockedDxgi10;
template <typename Arg, UINT M>
struct EpMtLockedDxgi10<HRESULT(APIENTRY*)(Arg*), M> {
    using Fn = HRESULT(APIENTRY*)(Arg*);
    static HRESULT APIENTRY Rule(Arg* arg) {
        MgpuDevice10* d = nullptr;
        if (arg) std::memcpy(&d, static_cast<const void*>(arg), sizeof d);
        EpMtDeviceLockHold lock(d);
        return reinterpret_cast<Fn>(EntryOf<EpMtFamily10, EntryTable10::Dxgi, M, Fn>())(arg);
    }
};

// Every EpMt member under DeviceLock by its row but: DestroyDevice and DeviceFunc165 (the EpMt
// members themselves), the waits for the worker, and the members the locked or direct set
// serves.
struct EpMtLockedFamily10 {
    static constexpr Family10 Id = Family10::EpMtLocked;
    static constexpr MemberRule Made() { return StubRule(Serve::Special); }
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
            default: return Made();
            }
        case EntryTable10::Dxgi: return SharedDxgiRule(Id, DxgiMember(member), Made());
        case EntryTable10::Video: {
            const V m = V(member);
            if (m == V::CheckVideoDecoderFormat || m == V::CheckVideoProcessorFormat) return UseRule(locked, m);
            return SharedVideoRule(Id, m, OtherEntry10::DestroyVideoView, Made());
        }
        case EntryTable10::Extension:
            if (member == 48) return UseRule(direct, EntryTable10::Extension, member);
            if (member == 59 || member == 63) return UseRule(locked, EntryTable10::Extension, member);
            return Made();
        default:
            return Made();
        }
    }
    template <EntryTable10 Tb, UINT M, typename T>
    static void* Special() {
        constexpr bool waitIdle =
            (Tb == EntryTable10::Extension && (M == 1 || M == 2)) ||
            (Tb == EntryTable10::Device && M == UINT(DeviceMember::AssignDebugBinary));
        constexpr EpMtLockedRow row = EpMtLockedRowOf(Tb, M);
        if constexpr (waitIdle) {
            return reinterpret_cast<void*>(&EpMtStub10<T>::LockedWaitIdle);
        } else if constexpr (row == EpMtLockedRow::CreateResource) {
            if constexpr (M == UINT(DeviceMember::CreateResource)) {
                return reinterpret_cast<void*>(static_cast<T>(&EpMtLockedDdi10::CreateResource));
            } else {
                return reinterpret_cast<void*>(static_cast<T>(&EpMtLockedDdi10::CreateResource11));
            }
        } else if constexpr (row == EpMtLockedRow::Rule && !EpMtServes10<Tb, M>()) {
            if constexpr (Tb == EntryTable10::Dxgi) {
                return reinterpret_cast<void*>(&DxgiPlaceholder10<T, UINT(Id), M, true>::Entry);
            } else {
                return reinterpret_cast<void*>(&Placeholder10<T, UINT(Id), Tb, M, LockRule::Always>::Entry);
            }
        } else if constexpr (Tb == EntryTable10::Dxgi) {
            return reinterpret_cast<void*>(&EpMtLockedDxgi10<T, M>::Rule);
        } else if constexpr (row == EpMtLockedRow::Rule) {
            return reinterpret_cast<void*>(&EpMtLocked10<T, Tb, M>::Rule);
        } else if constexpr (row == EpMtLockedRow::CreateByMode) {
            return reinterpret_cast<void*>(&EpMtLocked10<T, Tb, M>::CreateByMode);
        } else if constexpr (row == EpMtLockedRow::CreateDirect) {
            return reinterpret_cast<void*>(&EpMtLocked10<T, Tb, M>::CreateDirect);
        } else if constexpr (row == EpMtLockedRow::CheckByMode) {
            return reinterpret_cast<void*>(&EpMtLocked10<T, Tb, M>::CheckByMode);
        } else {
            return reinterpret_cast<void*>(&EpMtLocked10<T, Tb, M>::CheckDrainedByMode);
        }
    }
    static constexpr SwitchGpuModeFn SwitchGpuMode = &EpMtLockedDdi10::SwitchGpuMode;
};

TDN_ENTRY_FAMILY10(EpMtLocked, EpMtLockedFamily10)

}  // namespace tdn
