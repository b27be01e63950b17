// Entries of a set that are not served yet: each keeps its slot's exact signature, names its
// set and member, and answers E_NOTIMPL (as its HRESULT, else through the runtime's error
// callback, returning zero).
#pragma once

#include "d3d10/mgpu_device10.h"

#include <type_traits>

namespace tdn {

// The last entry that answered E_NOTIMPL on this thread ("Set::Member"), or null.
const char* LastMissingEntry10();
void NoteMissingEntry10(const char* name);

template <typename Fn, const char* Name, bool Locked>
struct Placeholder10;

template <typename R, typename... A, const char* Name, bool Locked>
struct Placeholder10<R(APIENTRY*)(D3D10DDI_HDEVICE, A...), Name, Locked> {
    static R APIENTRY Entry(D3D10DDI_HDEVICE handle, A...) {
        MgpuDevice10* d = MgpuDevice10::FromHandle(handle);
        if constexpr (Locked) EnterCriticalSection(&d->DeviceLock);
        NoteMissingEntry10(Name);
        if constexpr (!std::is_same_v<R, HRESULT>) d->SetDdiError(E_NOTIMPL);
        if constexpr (Locked) LeaveCriticalSection(&d->DeviceLock);
        if constexpr (std::is_same_v<R, HRESULT>) return E_NOTIMPL;
        else if constexpr (!std::is_void_v<R>) return R{};
    }
};

// DXGI entries take only their arguments and answer an HRESULT.
template <typename Fn, const char* Name>
struct DxgiPlaceholder10;

template <typename Arg, const char* Name>
struct DxgiPlaceholder10<HRESULT(APIENTRY*)(Arg*), Name> {
    static HRESULT APIENTRY Entry(Arg*) {
        NoteMissingEntry10(Name);
        return E_NOTIMPL;
    }
    static HRESULT APIENTRY Fail(Arg*) { return E_FAIL; }
};

}
