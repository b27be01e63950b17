// Whether a new resource is served by the rename ring, whether the application is shown every
// GPU, and the present private data that tells the kernel driver which GPUs show a surface.
#include "adapter/mgpu_adapter.h"
#include "base/heap.h"
#include "core/entry_records.h"
#include "core/mgpu_allocation.h"
#include "core/mgpu_device.h"
#include "core/mgpu_policy.h"
#include "core/mgpu_resource.h"
#include "settings/mgpu_settings.h"

namespace tdn {

namespace {

// PropertyFlags bits read here.
constexpr UINT kPlaceForeignDynamic = 0x81080;    // all of them: dynamic on a foreign-GPU-0 system
constexpr UINT kPlaceAlwaysDynamic = 1u << 30;
constexpr UINT kPlaceNeverDynamic = 1u << 31;
constexpr UINT kPlaceCpuUpload = 0x2000;
constexpr UINT kPlaceStagingCopy = 0x1000;
constexpr UINT kPlaceStagingKept = 0x7000000;
constexpr UINT kPlaceSharedKinds = 0x100180;
constexpr UINT kPlaceSharedRender = 0x200;
constexpr UINT kPlaceBindVertex = 1, kPlaceBindIndex = 2, kPlaceBindConstant = 4, kPlaceBindShaderResource = 8;
// Record PolicyFlags bits.
constexpr UINT kRecordNoShared = 1u << 5;
constexpr UINT kRecordInitialCopy = 0x100;
constexpr UINT kRecordRingInitialData = 1u << 16;
// Record SyncFlags bit.
constexpr UINT kRecordSyncDynamic = 0x2000;
// The policy's PresentFlags bit 4: a shared, non-present resource was placed.

constexpr UINT kLinkAsymmetricPair = 4;

bool HasAll(UINT value, UINT bits) { return (value & bits) == bits; }

}  // namespace

BOOL MgpuPolicy::ExposesAllGpus() {
    MgpuAdapter* adapter = Device ? Device->Adapter : nullptr;
    if (!adapter) return FALSE;
    if (MgpuAdapter::IsKmdInterfaceAtLeast2000(adapter) || (adapter->Config.Flags & kMgpuConfigGpu0Foreign)) {
        return FALSE;
    }
    if (adapter->Config.TopologyMode == kTopologyModeDynamicOb || adapter->Config.TopologyMode == kTopologyModeDynamicObTd) {
        return TRUE;
    }
    return adapter->Info.LinkKind == kLinkAsymmetricPair ? TRUE : FALSE;
}

void MgpuPolicy::PlaceSharedResource(const MgpuResourceDesc* desc, ResourcePolicyRecord* record) {
    if (!desc || !record || !Device) return;
    MgpuAdapter* adapter = Device->Adapter;
    const UINT p = desc->PropertyFlags;
    const UINT u = desc->Usage;
    const bool foreign = adapter && (adapter->Config.Flags & kMgpuConfigGpu0Foreign);
    const bool initial = desc->InitialData != nullptr;
    UINT& policyFlags = record->PolicyWords[0];
    UINT& syncFlags = record->PolicyWords[1];
    auto s = [&](UINT word) { return Device->SettingsWord(word); };

    UINT dynamic = 0;
    // The steps choose Dynamic, then the final adjustments below always run.
    [&] {
        if (foreign && HasAll(p, kPlaceForeignDynamic)) {
            dynamic = 1;
            return;
        }
        if (p & kPlaceAlwaysDynamic) {
            dynamic = 1;
            return;
        }
        if (!foreign && !(p & kResShared) && !(policyFlags & kRecordNoShared)) {
            const bool cpuWrite = (desc->CpuAccess & 2u) != 0;
            if (cpuWrite || AllowsSharedPlacement()) {
                if ((p & kPlaceCpuUpload) && desc->XferType < 2) {
                    if (initial && !((p & kPlaceStagingCopy) && u == kUsageStaging) && (policyFlags & kRecordInitialCopy)) {
                        const bool keep = (s(MgpuSettings::SharedPlacementWord20) && u == kUsageStaging) ||
                                          (s(MgpuSettings::SharedPlacementWord21) && u == kUsageDynamic);
                        if (!keep) return;
                    }
                    if (u == kUsageStaging) {
                        if (p & kPlaceStagingKept) return;
                        dynamic = 1;
                        if (initial && s(MgpuSettings::SharedPlacementWord20)) policyFlags |= kRecordRingInitialData;
                        return;
                    }
                    if (u == kUsageDynamic) {
                        if (desc->ArraySize != 1 || desc->MipLevels != 1 ||
                            desc->Width < s(MgpuSettings::SharedPlacementWord35) || (p & kResAllGpus)) {
                            return;
                        }
                        if (!((p & kPlaceBindShaderResource) && s(MgpuSettings::SharedPlacementWord33) == 0)) {
                            const UINT kinds = s(MgpuSettings::SharedPlacementWord32);
                            if (((p & kPlaceBindVertex) && (kinds & 1u)) || ((p & kPlaceBindIndex) && (kinds & 2u)) ||
                                ((p & kPlaceBindConstant) && (kinds & 4u))) {
                                dynamic = 1;
                            }
                        }
                        if (dynamic && initial && s(MgpuSettings::SharedPlacementWord21)) policyFlags |= kRecordRingInitialData;
                        return;
                    }
                    if (u == kUsageDefault && (desc->CpuAccess & 3u)) {
                        if (s(MgpuSettings::SharedPlacementWord34)) dynamic = 1;
                        return;
                    }
                    return;
                }
            }
        }
        // Shared resources on every GPU that the application sees.
        if (p & kPlaceSharedKinds) return;
        const bool sharedOnly = (p & (kResShared | kPlaceSharedRender)) == kResShared;
        const bool sharedRender = HasAll(p, kResShared | kPlaceSharedRender) && !(p & ((1u << 22) | (1u << 23)));
        if (!sharedOnly && !sharedRender) return;
        if (ExposesAllGpus()) dynamic = 1;
    }();

    if ((p & kPlaceNeverDynamic) || (desc->ResourceFlags & 1u)) dynamic = 0;
    if ((p & (kResShared | kPlaceSharedRender)) == kResShared && !(p & (kResPresent | kResPrimary))) {
        PresentFlags |= kPresentFlagSharedResources;
    }
    if (syncFlags & kRecordSyncDynamic) dynamic = 1;
    if (dynamic && initial && adapter && MgpuAdapter::IsKmdInterfaceAtLeast2000(adapter)) policyFlags |= kRecordRingInitialData;
    // The creation hint: the word before XferType.
    if (desc->FlavourWords104[5] != 0) {
        syncFlags |= kRecordSyncDynamic;
        dynamic = 1;
    }
    record->Dynamic = dynamic;
}

void MgpuPolicy::BuildPresentPrivateData(const PresentDataArgs* args) {
    MgpuDevice* d = Device;
    if (!d) return;
    MgpuAdapter* adapter = d->Adapter;
    UINT gpus = adapter ? adapter->GpuCount : d->GpuCount();
    if (gpus > kAllocMaxGpus) gpus = kAllocMaxGpus;
    const UINT shown = args && args->Surface ? SurfaceDisplayMask(args->Surface) : 0;
    UINT entries[kAllocMaxGpus] = {};
    UINT n = 0;
    for (UINT g = 0; args && g < gpus; ++g) {
        if (g == args->RenderGpu || !args->Surface || GpuBits(shown) < 2 || !(shown & (1u << g))) continue;
        entries[n++] = g;
    }
    const UINT size = 128 + 32 * n;
    // Zero-filled, in the aligned form the device's present-data ring frees.
    auto* block = static_cast<PresentPrivateData*>(AllocAligned(size));
    if (!block) {
        d->QueuePresentPrivateData(nullptr);
        return;
    }
    block->TotalSize = size;
    block->Version = 1;
    block->HeaderBytes = 96;
    block->ListBytes = 32 + 32 * n;
    block->EntryCount = n;
    for (UINT k = 0; k < n; ++k) {
        const UINT g = entries[k];
        const bool first = g == args->ShowingGpu;
        MgpuResource* r = first ? args->Surface : args->SecondSurface;
        const UINT sub = first ? args->Subresource : args->SecondSubresource;
        const MgpuAllocation* a = r ? r->GetAllocation(g, sub) : nullptr;
        block->Entries[k].Gpu = g;
        block->Entries[k].AllocationValue = a ? a->AllocationRefs[g] : 0;
    }
    d->QueuePresentPrivateData(block);
}

}  // namespace tdn
