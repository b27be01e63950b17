// Where AFR places a new resource, and what it forgets of one that goes: the adapter's GPUs
// (GPU 0 too under a GPU monitor), nothing asked of it.
#include "core/mgpu_device.h"
#include "core/mgpu_resource.h"
#include "policy/afr_policy.h"

namespace tdn {

void AfrPolicy::ClassifyResource(const MgpuResourceDesc*, ResourcePolicyRecord* record) {
    if (record) record->GpuMask = Device->GetGpuMaskForPurpose(0);
}

void AfrPolicy::OnResourceDestroy(MgpuResource* resource) { ForgetResource(resource); }

}  // namespace tdn
