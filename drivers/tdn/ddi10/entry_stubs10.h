// The shared stubs of the Direct3D 10/11 entry sets, one instantiation per entry signature so
// that every slot they serve is called with exactly its own prototype.
#pragma once

#include "d3d10/mgpu_device10.h"

#include <type_traits>

namespace tdn {

template <typename Fn>
struct EntryStub10;

template <typename R, typename... A>
struct EntryStub10<R(APIENTRY*)(D3D10DDI_HDEVICE, A...)> {
    // Does nothing (a value-returning entry answers zero).
    static R APIENTRY Nop(D3D10DDI_HDEVICE, A...) {
        if constexpr (!std::is_void_v<R>) return R{};
    }
    // Answers E_FAIL.
    static R APIENTRY Fail(D3D10DDI_HDEVICE, A...) {
        static_assert(std::is_same_v<R, HRESULT>, "the failing stub serves HRESULT entries");
        return E_FAIL;
    }
    // The runtime's memory for every object holds only the pointer to the layer's own object.
    static R APIENTRY CalcPrivateObjectSize(D3D10DDI_HDEVICE, A...) {
        static_assert(std::is_same_v<R, SIZE_T>, "size entries answer SIZE_T");
        return sizeof(void*);
    }
    // Enters and leaves DeviceLock and does nothing else: the locked set's form of a nop.
    static R APIENTRY LockUnlock(D3D10DDI_HDEVICE device, A...) {
        MgpuDevice10* d = MgpuDevice10::FromHandle(device);
        EnterCriticalSection(&d->DeviceLock);
        LeaveCriticalSection(&d->DeviceLock);
        if constexpr (!std::is_void_v<R>) return R{};
    }
};

}
