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

// PresentFlags bits the present synchronisation reads.
enum : UINT {
    kPresentFlagFullScreenPresent = 1u << 0,
    kPresentFlagCrossAdapterDisplay = 1u << 6,
    kPresentFlagCrossAdapterNative = 1u << 8,
    kPresentFlagKeyedPresentSync = 1u << 9,
};

// The device's shared present objects, one per purpose.
constexpr UINT kPresentSyncPurposes = 4;

// Every subresource of a resource, where an operation takes one.
constexpr UINT kEverySubresource = 0xFFFFFFFFu;

}  // namespace tdn
