// Entries of a set that are not served yet: each keeps its slot's exact signature, names its
// set and member, and answers E_NOTIMPL (as its HRESULT, else through the runtime's error
// callback, returning zero). Whether it takes DeviceLock follows its set's rule for the member.
#pragma once

#include "d3d10/entry_sets.h"
#include "mt/mt_worker_thread.h"
#include "settings/mgpu_settings.h"

#include <cstring>
#include <type_traits>

namespace tdn {

// The tables an entry's name is looked up in; Other holds RetrieveSubObject and the shared
// view-destroy members of the video table.
enum class EntryTable10 : UINT { Device, Dxgi, Video, Extension, Other };
enum class OtherEntry10 : UINT { RetrieveSubObject, DestroyView, DestroyVideoView, Count };

// The last entry that answered E_NOTIMPL on this thread ("Set::Member"), or null.
const char* LastMissingEntry10();
void NoteMissingEntry10(UINT family, EntryTable10 table, UINT member);
void NoteMissingFunction10(const char* name);

// When a member takes DeviceLock.
enum class LockRule : UINT {
    None,
    Always,
    Monitor,                // while the device has a GPU monitor
    MonitorOrPresent,       // also for a primary or a resource with the present bind flag (0x80)
    LockedModeOrMonitor,    // settings word 176 non-zero, or a GPU monitor
    LockedModeOne,          // settings word 176 at 1
    LockedModeOrPresentable // word 176 at 1, a GPU monitor, a primary or bind flags of 0x80 or more
};

constexpr UINT kBindPresent = 0x80;

template <typename Args>
bool IsPrimaryOrBoundAbove(const Args* args, bool presentBitOnly) {
    if constexpr (requires { args->pPrimaryDesc; args->BindFlags; }) {
        if (!args) return false;
        return args->pPrimaryDesc || (presentBitOnly ? (args->BindFlags & kBindPresent) != 0 : args->BindFlags >= kBindPresent);
    } else {
        return false;
    }
}

template <LockRule L, typename First = void*, typename... Rest>
bool TakesDeviceLock(MgpuDevice10* d, First first = {}, Rest...) {
    (void)first;
    [[maybe_unused]] const UINT mode = L >= LockRule::LockedModeOrMonitor ? d->SettingsWord(MgpuSettings::EpMtLockedMode) : 0;
    if constexpr (L == LockRule::None) return false;
    else if constexpr (L == LockRule::Always) return true;
    else if constexpr (L == LockRule::Monitor) return d->HasGpuMonitor();
    else if constexpr (L == LockRule::LockedModeOrMonitor) return mode != 0 || d->HasGpuMonitor();
    else if constexpr (L == LockRule::LockedModeOne) return mode == 1;
    else if constexpr (L == LockRule::MonitorOrPresent) return d->HasGpuMonitor() || IsPrimaryOrBoundAbove(first, true);
    else return mode == 1 || d->HasGpuMonitor() || IsPrimaryOrBoundAbove(first, false);
}

// The EpMt creations under the lock first let the worker run the last queued GPU-mode switch
// while the device has a GPU monitor.
template <LockRule L>
void AwaitModeSwitch(MgpuDevice10* d) {
    if constexpr (L == LockRule::LockedModeOrMonitor || L == LockRule::LockedModeOrPresentable) {
        if (d->HasGpuMonitor() && d->EpMtQueue) d->EpMtQueue->WaitForBatch(INT64(d->ModeSwitchBatchId));
    }
}

template <typename Fn, UINT Family, EntryTable10 Table, UINT Member, LockRule Lock>
struct Placeholder10;

template <typename R, typename... A, UINT Family, EntryTable10 Table, UINT Member, LockRule Lock>
struct Placeholder10<R(APIENTRY*)(D3D10DDI_HDEVICE, A...), Family, Table, Member, Lock> {
    static R APIENTRY Entry(D3D10DDI_HDEVICE handle, A... args) {
        MgpuDevice10* d = MgpuDevice10::FromHandle(handle);
        const bool locked = TakesDeviceLock<Lock>(d, args...);
        if (locked) {
            EnterCriticalSection(&d->DeviceLock);
            AwaitModeSwitch<Lock>(d);
        }
        NoteMissingEntry10(Family, Table, Member);
        if constexpr (!std::is_same_v<R, HRESULT>) d->SetDdiError(E_NOTIMPL);
        if (locked) LeaveCriticalSection(&d->DeviceLock);
        if constexpr (std::is_same_v<R, HRESULT>) return E_NOTIMPL;
        else if constexpr (!std::is_void_v<R>) return R{};
    }
};

// DXGI entries take only their argument record, whose first field is the device handle.
template <typename Fn, UINT Family, UINT Member, bool Locked>
struct DxgiPlaceholder10;

template <typename Arg, UINT Family, UINT Member, bool Locked>
struct DxgiPlaceholder10<HRESULT(APIENTRY*)(Arg*), Family, Member, Locked> {
    static HRESULT APIENTRY Entry(Arg* arg) {
        MgpuDevice10* d = nullptr;
        if (Locked && arg) std::memcpy(&d, static_cast<const void*>(arg), sizeof d);
        if (d) EnterCriticalSection(&d->DeviceLock);
        NoteMissingEntry10(Family, EntryTable10::Dxgi, Member);
        if (d) LeaveCriticalSection(&d->DeviceLock);
        return E_NOTIMPL;
    }
    static HRESULT APIENTRY Fail(Arg*) { return E_FAIL; }
};

}
