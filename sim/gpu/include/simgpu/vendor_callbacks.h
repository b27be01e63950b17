// The simulated driver calling its runtime callbacks as a vendor driver does from its own
// threads: any kernel-thunk or DXGI entry of a GPU's device on demand, presents that carry
// private data of the driver's, and resources made of two allocations.
#pragma once

#include "ddi/d3d10umddi.h"
#include "simgpu/api.h"

#include <cstdint>
#include <vector>

namespace simgpu {

// Calls entry `entry` of the kernel-thunk table (D3DDDI_DEVICECALLBACKS order) or of the DXGI
// table of GPU g's first live device with that device's runtime handle and `args`, on the
// calling thread. `sent` is false when GPU g has no such device or the table lacks the entry.
struct CallbackReply {
    bool sent = false;
    HRESULT result = E_FAIL;
};
SIMGPU_API CallbackReply CallKernelCallback(unsigned gpu, UINT entry, void* args);
SIMGPU_API CallbackReply CallDxgiCallback(unsigned gpu, UINT entry, void* args);
// An escape of GPU g's first live device with these bytes as its private data, through the
// escape callback, naming the device by its runtime handle as the driver does.
SIMGPU_API CallbackReply SendEscape(unsigned gpu, std::vector<uint8_t>& packet);

// From now on (until Reset) the presents on GPU g give the DXGI present callback these bytes as
// their private driver data (empty: none). After each callback the driver checks that the
// record holds its own pointer and size again; PresentDataNotRestored counts the presents
// where it did not (since Reset).
SIMGPU_API void SetPresentPrivateData(unsigned gpu, const std::vector<uint8_t>& bytes);
SIMGPU_API unsigned PresentDataNotRestored();

// From now on (until Reset) each resource created asks the runtime for a second allocation
// after its first, in a call of its own with the same resource handle and private data of the
// same form, and frees both (the second first) when destroyed. Resources() reports the first.
SIMGPU_API void SetTwoAllocationsPerResource(bool two);

// The next draw on GPU g (on the thread that runs it) first makes `count` further allocations of
// the drawing device's newest resource, each freed again at once, as a driver renames or grows
// a resource's memory while it draws. AllocationsInDraws counts the pairs whose allocation and
// release both succeeded, and those where either failed (since Reset).
SIMGPU_API void RequestAllocationsInDraw(unsigned gpu, unsigned count);
struct DrawAllocations {
    unsigned freed = 0;
    unsigned failed = 0;
};
SIMGPU_API DrawAllocations AllocationsInDraws();

}  // namespace simgpu
