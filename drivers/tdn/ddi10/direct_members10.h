// The members DirectDdi10 serves with an entry of its own: one specialisation per member,
// written beside the entry's declaration. The direct set installs the entry as it is; the
// locked set wraps the same entry in DeviceLock by its rule for the member. A member without a
// specialisation keeps its placeholder.
#pragma once

#include "ddi10/entry_placeholders10.h"

namespace tdn {

template <EntryTable10 Table, UINT Member>
struct DirectMember10 {
    static constexpr bool Served = false;
};

// The entry of a served member as the slot's exact type T (a mismatch does not compile).
#define TDN_DIRECT_ENTRY10(table, member, entry)                 \
    template <>                                                  \
    struct DirectMember10<EntryTable10::table, UINT(member)> {   \
        static constexpr bool Served = true;                     \
        template <typename T>                                    \
        static constexpr T Entry() {                             \
            return static_cast<T>(entry);                        \
        }                                                        \
    };

#define TDN_DIRECT_DEVICE10(member, entry) TDN_DIRECT_ENTRY10(Device, DeviceMember::member, entry)
#define TDN_DIRECT_DXGI10(member, entry) TDN_DIRECT_ENTRY10(Dxgi, DxgiMember::member, entry)
#define TDN_DIRECT_VIDEO10(member, entry) TDN_DIRECT_ENTRY10(Video, VideoMember::member, entry)
#define TDN_DIRECT_EXTENSION10(number, entry) TDN_DIRECT_ENTRY10(Extension, number, entry)
#define TDN_DIRECT_OTHER10(member, entry) TDN_DIRECT_ENTRY10(Other, OtherEntry10::member, entry)

template <EntryTable10 Table, UINT Member>
constexpr bool IsDirectMember10() {
    return DirectMember10<Table, Member>::Served;
}

// A served entry under DeviceLock by the member's rule: entries whose first argument is the
// device handle (device, video, extension and the other tables).
template <typename Fn, LockRule Lock, auto Impl>
struct LockedEntry10;
template <typename R, typename... A, LockRule Lock, auto Impl>
struct LockedEntry10<R(APIENTRY*)(D3D10DDI_HDEVICE, A...), Lock, Impl> {
    static R APIENTRY Entry(D3D10DDI_HDEVICE handle, A... args) {
        MgpuDevice10* d = MgpuDevice10::FromHandle(handle);
        const bool locked = d && TakesDeviceLock<Lock>(d, args...);
        if (locked) EnterCriticalSection(&d->DeviceLock);
        if constexpr (std::is_void_v<R>) {
            Impl(handle, args...);
            if (locked) LeaveCriticalSection(&d->DeviceLock);
        } else {
            const R result = Impl(handle, args...);
            if (locked) LeaveCriticalSection(&d->DeviceLock);
            return result;
        }
    }
};

// A served DXGI entry under DeviceLock: the device is the argument record's first field.
template <typename Fn, auto Impl>
struct LockedDxgiEntry10;
template <typename Arg, auto Impl>
struct LockedDxgiEntry10<HRESULT(APIENTRY*)(Arg*), Impl> {
    static HRESULT APIENTRY Entry(Arg* arg) {
        MgpuDevice10* d = nullptr;
        if (arg) std::memcpy(&d, static_cast<const void*>(arg), sizeof d);
        if (d) EnterCriticalSection(&d->DeviceLock);
        const HRESULT hr = Impl(arg);
        if (d) LeaveCriticalSection(&d->DeviceLock);
        return hr;
    }
};

// The direct member's entry as type T, bare or under the lock rule.
template <EntryTable10 Table, UINT Member, typename T, bool Locked, LockRule Lock>
void* DirectMemberEntry10() {
    constexpr T impl = DirectMember10<Table, Member>::template Entry<T>();
    if constexpr (!Locked || (Table != EntryTable10::Dxgi && Lock == LockRule::None)) {
        return reinterpret_cast<void*>(impl);
    } else if constexpr (Table == EntryTable10::Dxgi) {
        return reinterpret_cast<void*>(&LockedDxgiEntry10<T, impl>::Entry);
    } else {
        return reinterpret_cast<void*>(&LockedEntry10<T, Lock, impl>::Entry);
    }
}

}  // namespace tdn
