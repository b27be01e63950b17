// The simulated driver's calls as a multi-GPU layer drives them: per-GPU free threading, calls
// held until a test releases them, and a check that no two threads are inside one device at
// once.
//
// Every device entry is one call (simgpu.h's log). A call is "inside" its device from its start
// to its end; when a second thread starts a call on the same device meanwhile, the overlap is
// counted, except for object creation (CalcPrivate*Size and Create* entries) on a GPU whose
// driver is free-threaded, which the interface allows to run beside rendering.
#pragma once

#include "simgpu/api.h"

#include <string>

namespace simgpu {

// GPU g's driver reports D3D11DDICAPS_FREETHREADED in its threading caps (GetCaps type 128 of
// its adapters); off for every GPU after Reset.
SIMGPU_API void SetGpuFreeThreaded(unsigned gpu, bool freeThreaded);
SIMGPU_API bool GpuFreeThreaded(unsigned gpu);

// From now on, calls of `function` (its logged name) on `gpu` (kAnyGpu: every GPU) wait inside
// their device, before doing anything, until ReleaseHeldCalls. HeldCalls counts those waiting.
SIMGPU_API void HoldCalls(const std::string& function, int gpu = -1);
SIMGPU_API void ReleaseHeldCalls();
SIMGPU_API unsigned HeldCalls();

// DXGI presents (Present, Present1) return only when their GPU's timeline has shown the frame,
// so that a present's cost on the timeline is paid by the presenting thread; off after Reset.
SIMGPU_API void SetPresentsWaitForScanout(bool on);

// Calls that started on a device while another thread was inside it, since Reset.
SIMGPU_API unsigned OverlappingCalls();

// Whether calls are kept in the log (on after Reset); off, the log stays as it is, for
// measurements that should not pay for it.
SIMGPU_API void SetCallLogging(bool on);

}  // namespace simgpu
