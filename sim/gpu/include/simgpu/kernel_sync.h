// Kernel synchronisation objects as the simulated components use them: through gdi32's D3DKMT
// thunks (the simulated kernel-mode driver's store), on a kernel device of the primary display's
// adapter that is opened on first use. The simulated runtime serves its synchronisation callbacks
// through one, and the simulated GPU driver's cross-GPU objects wait and signal through one, so
// that every component sees the same objects.
#pragma once

#include "ddi/d3dkmthk.h"
#include "simgpu/api.h"

namespace simgpu {

class SIMGPU_API KernelSync {
  public:
    KernelSync();
    // Destroys the kernel device (and with it the objects made on it) and frees gdi32.
    ~KernelSync();
    KernelSync(const KernelSync&) = delete;
    KernelSync& operator=(const KernelSync&) = delete;

    // The thunks' answers; STATUS_NOT_SUPPORTED when gdi32 or a thunk is missing.
    NTSTATUS Create(D3DDDI_SYNCHRONIZATIONOBJECTINFO2* info, D3DKMT_HANDLE* handle);
    NTSTATUS Destroy(D3DKMT_HANDLE handle);
    NTSTATUS Wait(D3DKMT_HANDLE context, D3DKMT_HANDLE object, UINT64 fenceValue);
    NTSTATUS Signal(D3DKMT_HANDLE context, D3DKMT_HANDLE object, UINT64 fenceValue);

    struct State;

  private:
    State* state_;
};

// The process's one instance for the simulated GPU driver.
SIMGPU_API KernelSync& DriverKernelSync();

}  // namespace simgpu
