// Copies under alternate-frame rendering: the GPUs a copy runs on and what must be made valid
// there first; the flip chain's identity rotation; the GPUs a flush reaches and those that need
// a cross-GPU copy engine.
#include "adapter/mgpu_adapter.h"
#include "base/hash_table.h"
#include "base/heap.h"
#include "core/mgpu_copy_records.h"
#include "core/mgpu_device.h"
#include "core/mgpu_resource.h"
#include "policy/afr_policy.h"
#include "policy/base_policy.h"
#include "settings/mgpu_settings.h"

namespace tdn {

namespace {

// CopyFlags bits AFR reads.
constexpr UINT kCopyOnStartingMask = 1u << 3;  // no further choice of GPUs, no transfers
constexpr UINT kCopyOnCurrentGpu = 1u << 5;    // the current GPU, the destination marked directly

// Bits 17 and 19 recur below with other meanings because PropertyFlags, PolicyFlags and SyncFlags
// are separate words; the prefixes kProperty, kPolicy and kSync say which word a bit is tested
// against.
constexpr UINT kPropertyCreatedOnAllGpus = 1u << 19;
constexpr UINT kPropertyForeignPresent = 1u << 12;
constexpr UINT kValidEverywhereAfterWrite = kResAllGpus | kResDynamic;
constexpr UINT kPolicyOnAllGpus = 1u << 19;
constexpr UINT kPolicyFrameStamped = 1u << 17;
constexpr UINT kSyncCopyOnHolders = 1u << 27;
constexpr UINT kSyncKeepStaleHolders = 1u << 17;
constexpr UINT kSyncFlushCopyIntoStaging = 1u << 7;
constexpr UINT kSyncFlushCopyOutOfStaging = 1u << 8;
constexpr UINT kFlushModeShared = 1;
constexpr UINT kFlushModeQueued = 5;
constexpr UINT kAllSubresources = 0xFFFFFFFFu;
constexpr UINT kChipFamilyCopyEngine = 110;

bool IsStaging(const MgpuResource* r) { return r->Desc.Usage == kUsageStaging; }

// A source whose contents every GPU holding it keeps current.
bool IsReplicated(const MgpuResource* source) {
    const UINT props = source->Desc.PropertyFlags;
    // Dynamic counts as replicated just for a staging source; any other source needs the
    // created-on-all-GPUs bit.
    if (!IsStaging(source)) return (props & kPropertyCreatedOnAllGpus) != 0;
    return (props & (kResDynamic | kPropertyCreatedOnAllGpus)) != 0;
}

}  // namespace

// Returns the GPUs of mask that hold the destination with stale contents the copy would not fully
// replace. With mask 0b11, both GPUs holding it and GPU 0 valid, the answer is 0b10; if GPU 1's
// dirty range is 256 to 511 and the box runs from 0 to 1024, GPU 1 is covered and the answer is 0.
UINT AfrPolicy::GpusNeedingTransfer(const MgpuCopyRecord* copy, UINT mask) const {
    const MgpuResource* destination = copy->Destination;
    UINT box[6] = {};
    // Without a destination box the dirty ranges are not consulted, and each stale holder in mask
    // counts as needing the transfer.
    const bool boxed = copy->Region && copy->Region->DestinationBox && CopyWrittenBox(copy, box);
    UINT needed = 0;
    for (UINT g = 0; g < kAfrFrameSlots && g < kAllocMaxGpus; ++g) {
        if (!HasGpu(destination->GpuMask & mask, g) || HasGpu(destination->GpuValidMask, g)) continue;
        // The copy overwrites every byte that differs on g when g's dirty range lies inside it.
        const MgpuDirtyRange* dirty = destination->DirtyRanges[g];
        const bool covered = (destination->PolicyFlags & kPolicyDirtyRanges) && boxed && dirty && dirty->Min >= box[0] &&
                             dirty->Max <= box[3];
        if (!covered) needed |= 1u << g;
    }
    return needed;
}

// Chooses a GPU mask, brings the source and, for a partial write, the destination up to date
// there, updates validity, then issues the copy once per chosen GPU. The current-GPU flag is
// tested first, so it wins when both copy flags are set; the starting-mask flag alone skips the
// validity work in this method.
void AfrPolicy::CopyResource(const MgpuCopyRecord* copy) {
    MgpuResource* destination = copy ? copy->Destination : nullptr;
    MgpuResource* source = copy ? copy->Source : nullptr;
    if (!destination || !source || !Device) return;
    const UINT all = GetAllGpuMask();
    const UINT flags = copy->CopyFlags;
    // The compatibility bit just narrows the starting mask and leaves the path below to the copy
    // flags, while kCopyOnCurrentGpu also selects the short path.
    UINT mask = ((AfrCompatFlags & kAfrCompatCopyFromCurrentGpu) || (flags & kCopyOnCurrentGpu)) ? GetCurrentGpuMask() : GpuMask;
    const UINT destinationProps = destination->Desc.PropertyFlags;
    // A dynamic destination is written by one GPU; the others see the CPU's copy.
    const bool dynamic = (destinationProps & kResDynamic) != 0;
    if (flags & kCopyOnCurrentGpu) {
        // Holders outside mask turn stale here, unless the property bits say that a write leaves
        // each holder valid.
        destination->GpuValidMask = destination->GpuMask & ((destinationProps & kValidEverywhereAfterWrite) ? all : mask);
    } else if (!(flags & kCopyOnStartingMask)) {
        const MgpuCopyRegion* region = copy->Region;
        const UINT subresource = region ? region->DestinationSubresource : kAllSubresources;
        bool allGpuCopy = false;
        UINT box[6] = {};
        const bool boxed = CopyWrittenBox(copy, box);
        const bool partial = boxed && IsPartialUpdate(destination, region->DestinationSubresource, box);
        const bool present = (destinationProps & kResPresent) != 0;
        if (!(AfrCompatFlags & kAfrCompatCopyKeepsWorkMask) && !present) {
            const bool onHolders = (IsReplicated(source) && !(destination->PolicyFlags & kPolicyOnAllGpus)) ||
                                   (region && destination->SubresourceCount > 1) || UsesResourceGpuMask(destination) ||
                                   (destination->SyncFlags & kSyncCopyOnHolders);
            if (onHolders) {
                // Runs the copy on each GPU holding both resources, less those whose source is
                // stale, so no transfer is made just to feed them. The current GPU stays even when
                // stale, since the source is made valid for it below. With both resources on 0b11
                // and the source valid on 0b01, the mask is 0b01 while GPU 0 is current, but 0b11
                // while GPU 1 is.
                mask = source->GpuMask & destination->GpuMask & all;
                if (!(destination->SyncFlags & kSyncKeepStaleHolders)) mask &= source->GpuValidMask | GetCurrentGpuMask();
                allGpuCopy = mask == all;
            }
        }
        if ((source->Desc.PropertyFlags & kResPrimary) && IsStaging(destination) && !(destinationProps & kPropertyForeignPresent)) {
            // Overrides the choice above: the primary is read where it is already valid, so
            // copying it to staging needs no transfer of the source.
            mask = source->GpuValidMask;
            allGpuCopy = false;
        }
        // destinationProps keeps the flags as they were on entry, while the valid mask further
        // down reads PropertyFlags afresh and so sees a change made by this call.
        if ((destinationProps & kResDynamic) && !(destinationProps & (kResShared | kPropertyCreatedOnAllGpus))) {
            destination->MakeStaticForGpuWrite(Device, mask, partial ? FALSE : TRUE);
        }
        // Must come before the dirty range and valid mask are updated, as the answer rests on the
        // old state. It is used just for a partial copy; a whole one replaces the old contents, so
        // they need not be fetched.
        const UINT needed = GpusNeedingTransfer(copy, mask);
        MakeResourceValid(source, mask, kReasonCopySource);
        const UINT range[2] = {box[0], box[3]};
        // The range is the left and right edge of the box; a copy without a box passes null.
        destination->TrackDirtyRange(region ? region->DestinationSubresource : 0, boxed ? range : nullptr, mask);
        if (partial && needed) MakeResourceValid(destination, needed, kReasonCopyDestination);
        BeforeResourceWrite(destination, subresource);
        // A destination made static here is written by the one GPU that copies.
        const UINT written = dynamic ? mask & (0u - mask) : mask;
        // For a dynamic destination, mask & (0u - mask) keeps the lowest set bit, so 0b110 gives
        // 0b010. That is the same GPU after which the copy loop below stops.
        destination->GpuValidMask =
            destination->GpuMask & ((destination->Desc.PropertyFlags & kValidEverywhereAfterWrite) ? all : written);
        NoteCopyDestWrite(destination, allGpuCopy ? 1u : 0u);
        if (destination->PolicyFlags & kPolicyFrameStamped) StampPresentFrame(destination);
        // A double-buffered source not stamped this frame is read from its first allocation, and
        // is double-buffered no more.
        if ((source->PolicyFlags & kPolicyFrameStamped) && source->LastCpuWriteFrame < Device->FrameCounter) {
            source->SetPairMode(Device, 0);
            source->PolicyFlags &= ~kPolicyFrameStamped;
            PresentFlags &= ~kPresentFlagDoubleBuffered;
        }
    }
    const bool sharedTarget = (destination->Desc.PropertyFlags & (kResShared | kResPresent)) == kResShared;
    const bool intoStaging = IsStaging(destination) && (destination->SyncFlags & kSyncFlushCopyIntoStaging);
    const bool outOfStaging = IsStaging(source) && (source->SyncFlags & kSyncFlushCopyOutOfStaging);
    const UINT slots = GpuSlots();
    for (UINT g = 0; g < slots; ++g) {
        if (!HasGpu(mask, g)) continue;
        Device->CopyResourceOnGpu(g, const_cast<MgpuCopyRecord*>(copy));
        if (sharedTarget && !(flags & kCopyOnCurrentGpu)) Device->FlushOnGpu(g, 0, kFlushModeShared);
        if (intoStaging || outOfStaging) Device->FlushOnGpu(g, 0, kFlushModeQueued);
        // Comes after the flushes so that the one GPU that copied still gets them.
        if (dynamic) break;
    }
    AfterCopyResource(destination);
}

// Three buffers with handles 1, 2 and 3 end with 2, 3 and 1. A single null resource, or one
// without a handle slot, leaves all the handles where they were, but the device still receives the
// request.
void AfrPolicy::RotateResourceIdentities(RotateRequest* request) {
    if (!request || !Device) return;
    const UINT count = request->Resources ? request->Count : 0;
    // The present allocation handles move one place towards the front, and the device's table
    // names the runtime resource each handle now belongs to.
    bool handles = count > 1;
    for (UINT i = 0; handles && i < count; ++i) {
        handles = request->Resources[i] && request->Resources[i]->PresentAllocationHandleSlot();
    }
    if (handles) {
        // Saved because the first step of the loop overwrites this slot.
        const UINT first = *request->Resources[0]->PresentAllocationHandleSlot();
        for (UINT i = 0; i + 1 < count; ++i) {
            *request->Resources[i]->PresentAllocationHandleSlot() = *request->Resources[i + 1]->PresentAllocationHandleSlot();
        }
        *request->Resources[count - 1]->PresentAllocationHandleSlot() = first;
        // A second loop, run once the handles have all moved, so that each entry pairs a handle
        // with its new owner.
        for (UINT i = 0; i < count; ++i) RecordPresentHandle(request->Resources[i]);
    }
    Device->RotateResourceIdentities(request);
}

void AfrPolicy::RecordPresentHandle(MgpuResource* resource) {
    HashTable* table = Device->AllocationHandleTable;
    UINT key = *resource->PresentAllocationHandleSlot();
    if (!table || !key) return;
    if (auto* value = static_cast<UINT64*>(HashTableFind(table, &key))) {
        *value = resource->RuntimeHandle;
        return;
    }
    auto* value = static_cast<UINT64*>(AllocAligned(sizeof(UINT64)));
    if (!value) return;
    *value = resource->RuntimeHandle;
    // Once inserted, the value stays with the table; if the insert fails it is freed here.
    if (HashTableInsert(table, value, &key) != 0) FreeAligned(value);
}

// Both arguments are ignored. In full screen the flush follows the policy's render mask; otherwise
// it reaches the device's active GPUs, or none without a device.
UINT AfrPolicy::GetFlushGpuMask(UINT, UINT) {
    if (PresentFlags & kPresentFlagFullScreen) return GpuMask;
    return Device ? Device->ActiveGpuMask : 0;
}

UINT AfrPolicy::NeedsCopyEngine(UINT gpu) {
    MgpuAdapter* adapter = Device ? Device->Adapter : nullptr;
    if (adapter && adapter->IsLdMode()) return 1;
    if (Device && Device->SettingsWord(MgpuSettings::CopyEngineNeedWord117) != 0) return 1;
    // The two tests above apply to GPU 0 as well; past them it needs no copy engine, and the
    // remaining tests concern the other GPUs.
    if (gpu == 0) return 0;
    if (gpu == 1 && StartGpu == 1 && ExtraFrames > 0) return 1;
    if (adapter && adapter->GetApiKind() == kAdapterApi10 && gpu < kAdapterInfoGpus &&
        adapter->Info.Gpus[gpu].ChipFamily >= kChipFamilyCopyEngine) {
        return 1;
    }
    return gpu == 1 && Device && Device->SettingsWord(MgpuSettings::ClassifyWord222) == 1 ? 1 : 0;
}

}  // namespace tdn
