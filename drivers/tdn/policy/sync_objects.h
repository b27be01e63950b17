// The policy's cross-GPU synchronisation of present surfaces: the tables of objects keyed by
// the allocation a GPU really uses, and what their holders keep.
#pragma once

#include "core/mgpu_policy.h"

namespace tdn {

class MgpuSyncObject;

// A value of PresentSyncTable: the object a present signals and waits on, and the second one
// of a kind that pairs its presents (null otherwise).
struct PresentSyncHolder {
    MgpuSyncObject* First;
    MgpuSyncObject* Second;
};

// The device's shared present objects, one per purpose.
constexpr UINT kPresentSyncPurposes = 4;

// Every subresource of a resource, where an operation takes one.
constexpr UINT kEverySubresource = 0xFFFFFFFFu;

// The object reached its maximum count and was not consumed yet.
bool IsSyncObjectSignalled(const MgpuSyncObject* o);
// GPU gpu waits on the object (flags: on its copy-engine context): 0, else the wait's failure.
UINT WaitSyncObjectOn(MgpuSyncObject* o, UINT gpu, UINT flags);
// The reference of (gpu, subresource) of the resource as a key: the value and bit word, the rest
// zero.
AllocationRef SurfaceAllocationRef(MgpuResource* resource, UINT gpu, UINT subresource);

}  // namespace tdn
