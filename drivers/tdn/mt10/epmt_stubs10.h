// The stubs of the EpMt entry sets that wait for the EpMt worker, one instantiation per entry
// signature.
#pragma once

#include "d3d10/mgpu_device10.h"
#include "mt10/epmt_sync10.h"

#include <type_traits>

namespace tdn {

template <typename Fn>
struct EpMtStub10;

template <typename R, typename... A>
struct EpMtStub10<R(APIENTRY*)(D3D10DDI_HDEVICE, A...)> {
    // Returns once the EpMt worker has run everything queued so far.
    static R APIENTRY WaitIdle(D3D10DDI_HDEVICE device, A...) {
        EpMtDrain(MgpuDevice10::FromHandle(device));
        if constexpr (!std::is_void_v<R>) return R{};
    }
    // The same under DeviceLock.
    static R APIENTRY LockedWaitIdle(D3D10DDI_HDEVICE device, A... args) {
        MgpuDevice10* d = MgpuDevice10::FromHandle(device);
        EnterCriticalSection(&d->DeviceLock);
        if constexpr (std::is_void_v<R>) {
            WaitIdle(device, args...);
            LeaveCriticalSection(&d->DeviceLock);
        } else {
            R r = WaitIdle(device, args...);
            LeaveCriticalSection(&d->DeviceLock);
            return r;
        }
    }
};

}
