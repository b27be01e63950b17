// The device's staging synchronisation objects and the services of its cross-GPU copies.
#include "base/hash_table.h"
#include "core/mgpu_device.h"
#include "core/mgpu_policy.h"
#include "core/mgpu_resource.h"
#include "core/mgpu_sync_object.h"
#include "settings/mgpu_settings.h"

namespace tdn {

namespace {

constexpr UINT kStagingKinds = 6;
constexpr UINT kPresentFlagRgb32 = 1u << 3;
constexpr UINT kPresentFlagForeignStaging = 1u << 6;

}  // namespace

// Fills the slot on first use. A creation that is skipped or fails leaves it null, so a later call
// tries again.
void MgpuDevice::CreateStagingSyncObject(UINT i, UINT k) {
    if (i >= kMgpuDeviceMaxGpus || k >= kStagingKinds || StagingSyncObjects[i][k]) return;
    SyncObjectDesc desc = {};
    desc.Type = kSyncSemaphore;
    desc.MaxCount = 1;
    bool foreign = Adapter && (Adapter->Config.Flags & kMgpuConfigGpu0Foreign);
    // With a foreign GPU 0 and present flag bit 6 clear, just slots [1][3] and [1][4] can be made,
    // and only once GPU 1's copy engine is open. SyncGpusThroughStaging returns 1 for the slots
    // left null.
    if (foreign && !(Policy && (Policy->PresentFlags & kPresentFlagForeignStaging))) {
        if (i != 1 || !CopyEngineOpen[1] || (k != 3 && k != 4)) return;
    } else if (k <= 1) {
        // Four GPUs give a maximum of 3; a single GPU still gets 1, not 0.
        desc.MaxCount = GpuCount() > 1 ? GpuCount() - 1 : 1;
        desc.MakeCpuObjects = 1;
        if (SettingsWord(MgpuSettings::StagingSyncKind) == 2) {
            desc.Type = kSyncCounting;
            desc.MaxCount = kSyncMaxQueuedCount;
        }
    } else if (k == 2) {
        desc.Initial = i == 0 ? 1 : 0;
        desc.MakeCpuObjects = 1;
    }
    StagingSyncObjects[i][k] = MgpuSyncObject::Create(this, &desc);
}

// The signal goes in before the wait, and a failed signal returns at once, so waitGpu is not left
// waiting for a value nobody will signal.
UINT MgpuDevice::SyncGpusThroughStaging(UINT i, UINT k, UINT signalGpu, UINT64 signalValue, UINT waitGpu,
                                        UINT64 waitValue) {
    if (i >= kMgpuDeviceMaxGpus || k >= kStagingKinds) return 1;
    CreateStagingSyncObject(i, k);
    MgpuSyncObject* o = StagingSyncObjects[i][k];
    if (!o) return 1;
    SyncOp signal = {signalGpu, 0, signalValue, 0};
    if (UINT r = MgpuSyncObject::Signal(o, &signal)) return r;
    // The kind is read from the object, not from the setting, so the wait matches what was really
    // created.
    SyncOp wait = {waitGpu, o->Type == kSyncCounting ? 1u : 0u, waitValue, 0};
    return MgpuSyncObject::Wait(o, &wait);
}

void MgpuDevice::UnmapStagingSyncObjects(UINT mask) {
    for (UINT g = 0; g < GpuCount(); ++g) {
        if (!HasGpu(mask, g)) continue;
        for (auto& perGpu : StagingSyncObjects) {
            for (MgpuSyncObject* o : perGpu) MgpuSyncObject::UnmapFromGpu(o, g);
        }
        for (MgpuSyncObject* o : SharedStagingSyncObjects) MgpuSyncObject::UnmapFromGpu(o, g);
    }
}

void MgpuDevice::RegisterTransferredAllocation(MgpuAllocation* allocation) {
    if (!TransferredAllocations || !allocation) return;
    // The key is the pointer's own value, hence the address of the local variable; registering an
    // allocation twice changes nothing.
    if (HashTableFind(TransferredAllocations, &allocation)) return;
    HashTableInsert(TransferredAllocations, allocation, &allocation);
}

bool MgpuDevice::IsRgb32FeatureFormat(const MgpuResource* r) const {
    if (!r || !Policy || !(Policy->PresentFlags & kPresentFlagRgb32)) return false;
    return r->Desc.Format == 22 || (r->Desc.Format == 21 && SettingsWord(MgpuSettings::Rgb32Word227) == 1);
}

}  // namespace tdn
