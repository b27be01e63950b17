// The device's services shared by the policy, the per-GPU operations and the entry points: the
// status-display bitmap blit, present copies, the present private-data ring, the frame tables,
// the device flush, the ageing of staging sets and cross-GPU mappings, and the broadcasts of
// markers and of resource acquire and release.
#include "core/mgpu_device_services.h"

#include "base/byte_fields.h"
#include "base/heap.h"
#include "core/mgpu_allocation.h"
#include "core/mgpu_device.h"
#include "core/mgpu_objects.h"
#include "core/mgpu_policy.h"
#include "core/mgpu_resource.h"
#include "core/qop_device.h"
#include "core/xfer_engine.h"
#include "core/xfer_staging.h"
#include "settings/mgpu_settings.h"

namespace tdn {

namespace {

// The residency record of the cross-GPU service's slot 42: the mapping at byte 0, the
// subresource at 128 and 1 at 132.
constexpr SIZE_T kResidencyRecordBytes = 192;
constexpr UINT kQopResidencySlot = 42;

enum : UINT { kTrim = 1u << 0, kTrimAggressive = 1u << 2 };

void FillResidencyRecord(BYTE* record, const void* mapping, UINT subresource) {
    WritePtr(record, 0, mapping);
    Write32(record, 128, subresource);
    Write32(record, 132, 1);
}

// Reads bytes of a frame table; a table that cannot be read is dropped, so it is not read again.
bool ReadFrameTable(void*& table, UINT64 offset, void* out, SIZE_T bytes) {
    SIZE_T read = 0;
    const BYTE* at = static_cast<const BYTE*>(table) + offset;
    if (ReadProcessMemory(GetCurrentProcess(), at, out, bytes, &read) && read == bytes) return true;
    table = nullptr;
    return false;
}

// Entry n of a frame table, after the bounds of its header: 1 when absent, outside or unreadable.
UINT ReadFrameEntry(void*& table, UINT n, BYTE (&entry)[kFrameTableEntryBytes]) {
    if (!table) return 1;
    BYTE header[8] = {};
    if (!ReadFrameTable(table, 0, header, sizeof header)) return 1;
    if (n >= Read32(header, 4)) return 1;
    const UINT64 offset = kFrameTableHeaderBytes + UINT64(n) * kFrameTableEntryBytes;
    return ReadFrameTable(table, offset, entry, sizeof entry) ? 0 : 1;
}

struct TrimWalk {
    MgpuDevice* Device;
    UINT Flags;
};

void TrimStagingRing(void* value, void* context) {
    auto* ring = static_cast<StagingRing*>(value);
    const auto* w = static_cast<const TrimWalk*>(context);
    MgpuDevice* d = w->Device;
    const UINT limit = d->SettingsWord(MgpuSettings::StagingTrimAge);
    for (XferStagingSet* set : ring->Sets) {
        if (!set) continue;
        const UINT age = d->FrameCounter - set->FrameStamp;
        if (age <= limit) continue;
        if (!(w->Flags & kTrimAggressive)) {
            if (w->Flags & kTrim) XferStagingSet::Age(set, 0);
            continue;
        }
        if (set->LayoutPending) continue;
        if (d->Qop) {
            if (QopHandleRecord* mapping = XferStagingSet::GetGpuMapping(set, 0)) {
                alignas(8) BYTE record[kResidencyRecordBytes] = {};
                FillResidencyRecord(record, mapping, 0);
                d->Qop->Call(kQopResidencySlot, record);
            }
        }
        set->LayoutPending = 1;
    }
}

void TrimAllocation(void* value, void* context) {
    auto* a = static_cast<MgpuAllocation*>(value);
    const auto* w = static_cast<const TrimWalk*>(context);
    MgpuDevice* d = w->Device;
    const bool aggressive = (w->Flags & kTrimAggressive) != 0;
    if (!a || !d->Qop || d->FrameCounter - a->LastTransferFrame <= d->SettingsWord(MgpuSettings::TransferTrimAge)) return;
    UINT released = 0;
    for (UINT s = 0; s < a->SubresourceCount; ++s) {
        for (UINT g = 0; g < kAllocMaxGpus; ++g) {
            QopHandleRecord* own = a->QopHandles[g][g];
            if (HasGpu(released, g) || !own || !a->LayoutRegistered[g]) continue;
            alignas(8) BYTE record[kResidencyRecordBytes] = {};
            FillResidencyRecord(record, own, s);
            if (d->Qop->QueueSlot42(record, g, aggressive ? 1 : 0) != 0) continue;
            a->LayoutRegistered[g] = 0;
            a->LayoutWords[g] = 0;
            a->LayoutAddresses[g] = 0;
            released |= 1u << g;
        }
    }
}

// Mode bit 1 of a flush: the resources' upload pools and queued renames go.
void ReleaseRenames(void* value, void* context) {
    auto* r = static_cast<MgpuResource*>(value);
    auto* d = static_cast<MgpuDevice*>(context);
    if (!r) return;
    if (r->RenameMode == kRenameUploadPool) {
        r->ReleaseUploadPool();
    } else if (r->RenameMode == kRenameRing) {
        while (auto* a = static_cast<MgpuAllocation*>(r->RenameRing.Pop())) {
            r->ReleaseAllocation(d, a);
            if (r->RenamesCreated) --r->RenamesCreated;
        }
    }
}

}  // namespace

void FreeAlignedBlock(void* block) { FreeAligned(block); }

// --- the status display and present copies -------------------------------------------------

namespace {

// The cache key of a stretched bitmap's resource: its height with this bit, so that it never
// meets the staging resource of a bitmap of the same size blitted to a point.
constexpr UINT kHudStretchKey = 0x80000000u;
// The runtime's blit flags: a format conversion and a stretch.
constexpr UINT kBltConvert = 1u << 1;
constexpr UINT kBltStretch = 1u << 2;
constexpr UINT kRotationIdentity = 1;

// The internal resource of the bitmap's size in the device's cache, made (usage, CPU access)
// and entered on first use; null when it cannot be made or entered.
MgpuResource* HudBitmapResource(MgpuDevice* device, const MgpuHudBitmap* bitmap, UINT usage, UINT cpuAccess,
                                UINT keyBit) {
    const UINT key[2] = {bitmap->Width, bitmap->Height | keyBit};
    if (auto* entry = static_cast<MgpuCachedResource*>(HashTableFind(device->HudBitmapCache, key))) {
        return entry->Resource;
    }
    MgpuResourceDesc desc = {};
    desc.Usage = usage;
    desc.ResourceDimension = 3;
    desc.CpuAccess = cpuAccess;
    desc.Width = bitmap->Width;
    desc.Height = bitmap->Height;
    desc.Depth = bitmap->Depth ? bitmap->Depth : 1;
    desc.Format = bitmap->Format;
    desc.SampleCount = 1;
    desc.ArraySize = 1;
    desc.MipLevels = 1;
    desc.Rotation = kRotationIdentity;
    desc.VidPnSourceId = kNoVidPnSource;
    auto* resource = static_cast<MgpuResource*>(device->CreateInternalResource(&desc));
    if (!resource) return nullptr;
    auto* entry = static_cast<MgpuCachedResource*>(PrivateHeapAlloc(sizeof(MgpuCachedResource)));
    if (entry) *entry = {device, resource};
    if (!entry || HashTableInsert(device->HudBitmapCache, entry, key) != 0) {
        PrivateHeapFree(entry);
        resource->Destroy(device);
        return nullptr;
    }
    return resource;
}

}  // namespace

void MgpuDevice::BlitHudBitmap(MgpuHudBitmap* bitmap, MgpuResource* target, UINT subresource, const UINT* point) {
    if (!bitmap || !target || !HudBitmapCache || !bitmap->Width || !bitmap->Height) return;
    const UINT x = point ? point[0] : 0, y = point ? point[1] : 0, z = point ? point[2] : 0;
    if (UINT64(x) + bitmap->Width > 0xFFFFFFFFu || UINT64(y) + bitmap->Height > 0xFFFFFFFFu || z == 0xFFFFFFFFu) return;
    // The bitmap writes it.
    MgpuResource* resource = HudBitmapResource(this, bitmap, kUsageStaging, 2, 0);
    if (!resource) return;
    bitmap->Fill(this, resource);
    const UINT sourceBox[6] = {0, 0, 0, bitmap->Width, bitmap->Height, 1};
    const UINT targetBox[6] = {x, y, z, x + bitmap->Width, y + bitmap->Height, z + 1};
    const MgpuCopyRegion region = {subresource, 0, targetBox, sourceBox, 0};
    MgpuBlitRecord blit = {target, resource, &region, 0, 0};
    if (const MgpuCopyRecord* copy = BuildBltDescriptor(&blit)) {
        const MgpuCopyRecord request = *copy;
        RouteResourceCopy(&request);
    }
}

UINT MgpuDevice::BlitHudBitmapToBox(MgpuHudBitmap* bitmap, MgpuResource* target, UINT subresource, const UINT* box) {
    if (!bitmap || !target || !box || !HudBitmapCache || !bitmap->Width || !bitmap->Height ||
        bitmap->Height >= kHudStretchKey) {
        return 1;
    }
    if (box[3] <= box[0] || box[4] <= box[1]) return 1;
    // The bitmap fills it through the policy's update, so it is a resource of default usage.
    MgpuResource* resource = HudBitmapResource(this, bitmap, kUsageDefault, 0, kHudStretchKey);
    if (!resource) return 1;
    bitmap->Fill(this, resource);
    const UINT rotation = (target->Desc.PropertyFlags & kResNotPreRotated) ? target->Desc.Rotation : kRotationIdentity;
    DXGI_DDI_ARG_BLT blt = {};
    blt.DstSubresource = subresource;
    blt.DstLeft = box[0];
    blt.DstTop = box[1];
    blt.DstRight = box[3];
    blt.DstBottom = box[4];
    blt.SrcSubresource = 0;
    blt.Flags.Value = kBltStretch | (target->Desc.Format != bitmap->Format ? kBltConvert : 0u);
    blt.Rotate = DXGI_DDI_MODE_ROTATION(rotation);
    const UINT sourceBox[6] = {0, 0, 0, bitmap->Width, bitmap->Height, 1};
    const MgpuCopyRegion region = {subresource, 0, box, sourceBox, rotation};
    const MgpuCopyRecord copy = {target, resource, &region, 0, &blt, kGpuDxgiBlt};
    RouteResourceCopy(&copy);
    return 0;
}

void MgpuDevice::CopyForPresentOnGpu(UINT gpu, MgpuResource* resource, UINT subresource) {
    if (!resource) return;
    const MgpuCopyRegion region = {subresource, subresource, nullptr, nullptr, 0};
    MgpuBlitRecord blit = {resource, resource, &region, 0, GetApiKind() == 1 ? 1u : 0u};
    if (const MgpuCopyRecord* copy = BuildBltDescriptor(&blit)) {
        MgpuCopyRecord request = *copy;
        CopyResourceOnGpu(gpu, &request);
    }
}

// --- present private data ------------------------------------------------------------------

void MgpuDevice::QueuePresentPrivateData(void* record) {
    EnterCriticalSection(&PresentDataLock);
    if (!PresentDataRing) {
        auto* ring = static_cast<PtrRing*>(PrivateHeapAlloc(sizeof(PtrRing)));
        if (ring && PtrRing::Init(ring, kPresentDataRecords)) {
            PresentDataRing = ring;
        } else {
            PrivateHeapFree(ring);
        }
    }
    if (PtrRing* ring = PresentDataRing) {
        // A full ring gives up its oldest record, so none is overwritten unread.
        if (ring->Count == ring->Capacity) FreeAlignedBlock(PtrRing::Pop(ring));
        PtrRing::Push(ring, record);
        record = nullptr;
    }
    LeaveCriticalSection(&PresentDataLock);
    // The ring owns what it is given: a record that could not be queued goes.
    FreeAlignedBlock(record);
}

void* MgpuDevice::PopPresentPrivateData() {
    EnterCriticalSection(&PresentDataLock);
    void* record = PresentDataRing ? PtrRing::Pop(PresentDataRing) : nullptr;
    LeaveCriticalSection(&PresentDataLock);
    return record;
}

void DestroyPresentDataRing(MgpuDevice* d) {
    PtrRing* ring = d ? d->PresentDataRing : nullptr;
    if (!ring) return;
    while (ring->Count) FreeAlignedBlock(PtrRing::Pop(ring));
    PtrRing::Free(ring);
    PrivateHeapFree(ring);
    d->PresentDataRing = nullptr;
}

// --- frame tables --------------------------------------------------------------------------

UINT MgpuDevice::GetFrameTableFlags(UINT n, UINT* flags) {
    BYTE entry[kFrameTableEntryBytes] = {};
    if (ReadFrameEntry(FrameTables.Tables[0], n, entry) != 0) return 1;
    const UINT flag = Read32(entry, 8);
    UINT out = flags ? *flags & ~0xFu : 0;
    if (Read64(entry, 0) == FrameTables.FrameKey) out |= 1u;
    out |= (flag & 7u) << 1;
    if (flags) *flags = out;
    return 0;
}

UINT MgpuDevice::LoadFrameTableFlags(UINT n) {
    BYTE entry[kFrameTableEntryBytes] = {};
    if (ReadFrameEntry(FrameTables.Tables[1], n, entry) != 0) return 1;
    const UINT word = Read32(entry, 0);
    FrameTables.FrameFlags = (FrameTables.FrameFlags & ~0x7Fu) | (word & 0x3Fu) | (((word >> 7) & 1u) << 6);
    if (Read32(entry, 4) == 1) FrameTables.FrameWord = 1;
    return 0;
}

// --- flush and residency -------------------------------------------------------------------

UINT MgpuDevice::Flush(UINT flags, UINT mode) {
    if ((mode & 2u) && SettingsWord(MgpuSettings::FlushWord50) == 1 && ResourceRegistry && ResourceRegistry->Block) {
        MgpuRegistryBlock* b = ResourceRegistry->Block;
        EnterCriticalSection(&b->Lock);
        HashTableForEach(b->Table, &ReleaseRenames, this);
        LeaveCriticalSection(&b->Lock);
    }
    return Policy ? Policy->Flush(flags, mode) : 0;
}

UINT MgpuDevice::TrimResidencySet(UINT flags) {
    if (flags & kTrimAggressive) DrainGpuWorkers(this);
    TrimWalk walk = {this, flags};
    if (XferEngine && XferEngine->StagingRings) HashTableForEach(XferEngine->StagingRings, &TrimStagingRing, &walk);
    TrimStaleQopMappings(this, flags);
    UINT result = 0;
    for (UINT g = 0; g < GpuCount(); ++g) {
        if (!HasGpu(ActiveGpuMask, g)) continue;
        UINT r = TrimResidencySetOnGpu(g, &flags);
        if (r && !result) result = r;
    }
    return result;
}

void TrimStaleQopMappings(MgpuDevice* d, UINT flags) {
    if (!d || !d->TransferredAllocations || !(flags & (kTrim | kTrimAggressive))) return;
    TrimWalk walk = {d, flags};
    HashTableForEach(d->TransferredAllocations, &TrimAllocation, &walk);
}

// --- markers, acquire and release ----------------------------------------------------------

UINT MgpuDevice::SetMarkerMode(UINT type, UINT flags) {
    const UINT mask = Adapter ? Adapter->GpuMask : 0;
    MgpuMarkerModeArgs args = {type, flags};
    bool any = false;
    for (UINT g = 0; g < GpuCount(); ++g) {
        if (!HasGpu(mask, g)) continue;
        any = true;
        if (UINT r = SetMarkerModeOnGpu(g, &args)) return r;
    }
    return any ? 0 : 1;
}

UINT MgpuDevice::SetMarker() {
    const UINT mask = Adapter ? Adapter->GpuMask : 0;
    bool any = false;
    for (UINT g = 0; g < GpuCount(); ++g) {
        if (!HasGpu(mask, g)) continue;
        any = true;
        if (UINT r = SetMarkerOnGpu(g, nullptr)) return r;
    }
    return any ? 0 : 1;
}

void MgpuDevice::AcquireResource(MgpuResource* resource, UINT64 key) {
    MgpuResourceKeyArgs args = {resource, key};
    const UINT current = Policy ? Policy->CurrentGpu : 0;
    if (current < GpuCount()) AcquireResourceOnGpu(current, &args);
}

void MgpuDevice::ReleaseResource(MgpuResource* resource, UINT64 key) {
    MgpuResourceKeyArgs args = {resource, key};
    const UINT current = Policy ? Policy->CurrentGpu : 0;
    if (current < GpuCount()) ReleaseResourceOnGpu(current, &args);
}

}  // namespace tdn
