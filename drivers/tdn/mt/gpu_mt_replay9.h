// Replays of the commands that the device core writes into the per-GPU workers as plain calls.
#pragma once

#include "mt/mt_worker_thread.h"

namespace tdn {

// A stored call: function(handle, &arguments).
using GpuMtCallFunction = UINT(APIENTRY*)(void* handle, void* arguments);

// The payload of GpuMtReplay9::Call: the function, its handle, then the arguments (as many bytes
// as the command holds).
struct GpuMtCallPayload {
    GpuMtCallFunction Function;
    void* Handle;
    // the arguments follow
    void* Arguments() { return this + 1; }
};
static_assert(sizeof(GpuMtCallPayload) == 16, "function and handle");

struct GpuMtReplay9 {
    // Runs function(handle, &arguments); the result is not reported back.
    static void Call(void* payload, MtCommand* command);
};

}  // namespace tdn
