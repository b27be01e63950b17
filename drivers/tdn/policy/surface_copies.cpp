// Cross-GPU surface copies and the staging surfaces: the staging surfaces the transfer engine
// asks for and the one-region copy it runs on a GPU, the present copies of a surface to the
// further GPUs that show it, the double-buffered present surfaces and the extra present
// surfaces of the frames in flight.
#include "adapter/mgpu_adapter.h"
#include "base/byte_fields.h"
#include "base/containers.h"
#include "base/heap.h"
#include "base/system_services.h"
#include "core/entry_records.h"
#include "core/mgpu_allocation.h"
#include "core/mgpu_copy_records.h"
#include "core/mgpu_device.h"
#include "core/mgpu_display_gpus.h"
#include "core/mgpu_policy.h"
#include "core/mgpu_resource.h"
#include "core/mgpu_state_block.h"
#include "core/mgpu_view.h"
#include "core/qop_device.h"
#include "core/xfer_staging.h"
#include "settings/mgpu_settings.h"

#include <cstring>

namespace tdn {

namespace {

constexpr UINT kPolicyDoubleBuffered = 1u << 17;
constexpr UINT kPropNoPresentCopy = 0x200;
constexpr UINT kPropSourceBit20 = 1u << 20;
constexpr UINT kPropPairedCopy = 1u << 27;
constexpr UINT kPropGeometryBit29 = 1u << 29;
// Copy request flags and descriptor flags of the blit record.
constexpr UINT kCopyWhole = 1;
constexpr UINT kCopyRegionOnGpu = 8;
constexpr UINT kBltDescriptorApi9 = 1u << 0;
constexpr UINT kBltDescriptorBit2 = 1u << 2;
constexpr UINT kBltDescriptorBit3 = 1u << 3;
// The render-target dirty bit of a state block.
constexpr UINT kRenderTargetsDirty = 1u << 0;
// What a system-memory staging block is aligned to, and what is asked beyond its size.
constexpr UINT64 kStagingPage = 4096;
// One page to move forward to the next boundary, plus 8 bytes for the raw pointer kept in front of
// the block.
constexpr UINT64 kStagingSlack = 4104;
// Marks a surface that belongs to no display source; DisplayRecordOf finds no record for it.
constexpr UINT kNoSource = 0xFFFFFFFFu;
constexpr UINT kFreshPairStamp = 0xFFFFFFF0u;

// The first character lands in the lowest byte, so 'D','X','T','1' gives 0x31545844. The BYTE
// casts keep a negative char from spreading its sign into the higher bytes.
constexpr UINT FourCc(char a, char b, char c, char d) {
    return UINT(BYTE(a)) | UINT(BYTE(b)) << 8 | UINT(BYTE(c)) << 16 | UINT(BYTE(d)) << 24;
}

struct FormatBits {
    UINT First, Last, Bits;
};

// Bits per element by format code (ranges inclusive); every other code has 32.
constexpr FormatBits kFormatBits[] = {
    {FourCc('D', 'X', 'T', '1'), FourCc('D', 'X', 'T', '1'), 64},
    {FourCc('Z', 'U', 'V', '1'), FourCc('Z', 'U', 'V', '1'), 64},
    {FourCc('D', 'X', 'T', '2'), FourCc('D', 'X', 'T', '2'), 128},
    {FourCc('D', 'X', 'T', '3'), FourCc('D', 'X', 'T', '3'), 128},
    {FourCc('D', 'X', 'T', '4'), FourCc('D', 'X', 'T', '4'), 128},
    {FourCc('D', 'X', 'T', '5'), FourCc('D', 'X', 'T', '5'), 128},
    {FourCc('Z', 'U', 'V', '2'), FourCc('Z', 'U', 'V', '2'), 128},
    {FourCc('Y', 'U', 'Y', '2'), FourCc('Y', 'U', 'Y', '2'), 16},
    {FourCc('R', 'G', 'B', 'G'), FourCc('R', 'G', 'B', 'G'), 16},
    {FourCc('G', 'R', 'G', 'B'), FourCc('G', 'R', 'G', 'B'), 16},
    {FourCc('N', 'V', '1', '2'), FourCc('N', 'V', '1', '2'), 8},
    {FourCc('O', 'P', 'A', 'Q'), FourCc('O', 'P', 'A', 'Q'), 8},
    {0, 0, 8}, {27, 28, 8}, {41, 41, 8}, {50, 50, 8}, {52, 52, 8}, {85, 85, 8}, {100, 102, 8},
    {20, 20, 24},
    {23, 26, 16}, {29, 30, 16}, {40, 40, 16}, {51, 51, 16}, {60, 61, 16}, {70, 70, 16}, {72, 73, 16},
    {80, 81, 16}, {111, 111, 16}, {117, 117, 16},
    {36, 36, 64}, {110, 110, 64}, {113, 113, 64}, {115, 115, 64},
    {116, 116, 128}, {118, 118, 1}, {350, 352, 128},
    {353, 356, 96}, {357, 367, 64}, {404, 406, 64}, {413, 415, 64}, {387, 396, 16}, {397, 401, 8}, {402, 402, 1},
    {407, 412, 128}, {416, 418, 128}, {423, 428, 128},
};

// The first matching range wins, and a format not in the table counts as 4 bytes.
UINT BytesPerElement(UINT format) {
    UINT bits = 32;
    for (const FormatBits& f : kFormatBits) {
        if (format >= f.First && format <= f.Last) {
            bits = f.Bits;
            break;
        }
    }
    // A format below 8 bits still counts as one byte, so callers can divide by the result.
    return bits / 8 ? bits / 8 : 1;
}

// Page-aligned system memory, freed by FreeAligned (the raw block sits just before it).
BYTE* AllocStagingMemory(UINT64 bytes) {
    // Guards the addition below, which would otherwise wrap to a small allocation for a huge
    // request.
    if (bytes > UINT64(SIZE_T(-1)) - kStagingSlack) return nullptr;
    void* raw = PrivateHeapAlloc(SIZE_T(bytes + kStagingSlack));
    if (!raw) return nullptr;
    // The 8 is added before rounding, so there is always room for the pointer. A raw address of
    // 0x10010 gives the block 0x11000, with the pointer stored directly below it. The shift is at
    // most 4103 bytes, within the slack.
    const UINT_PTR block = (reinterpret_cast<UINT_PTR>(raw) + 8 + kStagingPage - 1) & ~UINT_PTR(kStagingPage - 1);
    reinterpret_cast<void**>(block)[-1] = raw;
    return reinterpret_cast<BYTE*>(block);
}

MgpuResource* MakeInternal(MgpuDevice* d, MgpuResourceDesc* desc) {
    return static_cast<MgpuResource*>(d->CreateInternalResource(desc));
}

// Describes a single-mip, single-sample staging resource tied to no display source. Property
// flags, CPU access and initial data stay zero for the caller to fill in, and a depth of 0 becomes
// 1.
MgpuResourceDesc StagingDesc(UINT format, UINT width, UINT height, UINT dimension, UINT depth) {
    MgpuResourceDesc desc = {};
    desc.Usage = kUsageStaging;
    desc.ResourceDimension = dimension;
    desc.Format = INT(format);
    desc.Width = width;
    desc.Height = height;
    desc.Depth = depth ? depth : 1;
    desc.ArraySize = 1;
    desc.MipLevels = 1;
    desc.SampleCount = 1;
    desc.Rotation = 1;
    desc.VidPnSourceId = kNoSource;
    return desc;
}

// Null covers both a surface without a display source and a source with no entry in the table, so
// callers need only one test.
const DisplayGpuRecord* DisplayRecordOf(MgpuDevice* d, const MgpuResource* r) {
    if (!d || !r || !d->OutputGpuMasks || r->Desc.VidPnSourceId == kNoSource) return nullptr;
    UINT key = r->Desc.VidPnSourceId;
    return static_cast<const DisplayGpuRecord*>(HashTableFind(d->OutputGpuMasks, &key));
}

// 0b0101 gives 2. An empty mask gives 0, the same as a mask holding only GPU 0.
UINT HighestGpu(UINT mask) {
    UINT g = 0;
    for (UINT i = 0; i < 32; ++i) {
        if (mask & (1u << i)) g = i;
    }
    return g;
}

// The staging synchronisation after a present copy: from the source side when the copy went
// direct, else from the destination side, unless that side is the other one already.
void SyncFromSide(MgpuDevice* d, const PresentBltRecord* r) {
    const bool direct = (r->ResultFlags & kBltWentDirect) != 0;
    const UINT gpu = direct ? r->SourceGpu : r->DestGpu;
    const UINT flags = direct ? r->SyncKind : 0;
    if (gpu == r->OtherGpu && flags == r->OtherFlags) return;
    d->SyncGpusThroughStaging(gpu, 1, gpu, flags, r->OtherGpu, r->OtherFlags);
}

// Null unless the record leads to a valid entry of its surface array, which spares the callers the
// separate checks.
const PresentSurface* SurfaceOf(const PresentBltRecord* r) {
    if (!r || !r->Args || !r->Args->Surfaces || r->SurfaceIndex >= r->Args->SurfaceCount) return nullptr;
    return &r->Args->Surfaces[r->SurfaceIndex];
}

}  // namespace

UINT MgpuPolicy::BaseCreateStagingSurface(UINT format, UINT width, UINT height, UINT dimension, UINT depth,
                                          UINT systemMemoryOnly, StagingSurface* out) {
    // Returns 0 on success and 1 on failure. There are three ways to the surface: a device-made
    // resource for a foreign GPU 0, a resource over our own system memory, and as a fallback a
    // mapped resource with a second one on top. The caller must pass out zeroed, because
    // MappedResource is tested below even when this call has not set it.
    MgpuDevice* d = PolicyDevice();
    if (!out) return 1;
    if (!d) return 1;
    const UINT bpe = BytesPerElement(format);
    // Rounds the row up to 256 bytes and turns it back into elements: 100 elements of 4 bytes are
    // 400 bytes, rounded to 512, so 128 elements.
    const UINT64 padded = ((UINT64(bpe) * width + 255) & ~UINT64(255)) / bpe;
    if (padded > 0xFFFFFFFFull) return 1;
    const UINT paddedWidth = UINT(padded);
    if ((PresentFlags & kPresentFlagForeignGpu0) && !systemMemoryOnly) {
        // The unpadded width is used only when both the present flag and the setting ask for it.
        const bool exact = (PresentFlags & kPresentFlagExactStagingWidth) &&
                           d->SettingsWord(MgpuSettings::StagingSurfaceWord225) == 2;
        MgpuResourceDesc desc = StagingDesc(format, exact ? width : paddedWidth, height, dimension, depth);
        desc.PropertyFlags = kResBit30;
        out->Resource = MakeInternal(d, &desc);
        // A failure here also withdraws the policy's kPresentFlagEscapeAnswered, so it has an
        // effect beyond this one surface.
        if (!out->Resource) PresentFlags &= ~kPresentFlagEscapeAnswered;
        return out->Resource ? 0 : 1;
    }
    const UINT64 pitch = UINT64(paddedWidth) * bpe;
    // The pitch and the total size are handed on as 32-bit values, so anything larger is refused
    // before memory is taken.
    if (pitch > 0xFFFFFFFFull || pitch * height > 0xFFFFFFFFull) return 1;
    out->RowPitch = UINT(pitch);
    out->SystemMemory = AllocStagingMemory(pitch * height);
    if (!out->SystemMemory) return 1;
    // This path passes fixed values for dimension and depth; the arguments count only in the
    // branch above. The width is the one asked for, while the padding shows only in the row pitch.
    MgpuResourceDesc desc = StagingDesc(format, width, height, 3, 1);
    desc.PropertyFlags = kResAllGpus | kResPresent;
    desc.CpuAccess = 3;
    // The resource is described over the block just allocated. On success the block stays in out,
    // whose owner has to release it with FreeAligned.
    const MgpuInitialData initial = {out->SystemMemory, out->RowPitch, UINT(pitch * height)};
    desc.InitialData = &initial;
    out->Resource = MakeInternal(d, &desc);
    if (!out->Resource) {
        // Without a resource over the system memory: a plain staging resource, and a second one
        // over its CPU mapping on GPU 0.
        FreeAligned(out->SystemMemory);
        // Cleared so that the owner of out does not free the block a second time.
        out->SystemMemory = nullptr;
        MgpuResourceDesc plain = StagingDesc(format, paddedWidth, height, 3, 1);
        plain.PropertyFlags = kResPresent;
        plain.CpuAccess = 3;
        out->Resource = MakeInternal(d, &plain);
        if (out->Resource) {
            MapRequest q = {};
            q.MapFlags = kMapWrite;
            // CurrentGpu is set directly and put back after the lock, because Lock is given no GPU
            // and SetCurrentGpu would change the GPU masks as well.
            const UINT previous = CurrentGpu;
            CurrentGpu = 0;
            out->Resource->Lock(d, &q);
            CurrentGpu = previous;
            if (q.pData) {
                // No unlock follows, since this second resource lies over the mapped address.
                MgpuResourceDesc over = StagingDesc(format, paddedWidth, height, 3, 1);
                over.PropertyFlags = kResAllGpus | kResPresent;
                over.CpuAccess = 3;
                const MgpuInitialData mapped = {q.pData, q.RowPitch, q.DepthPitch};
                over.InitialData = &mapped;
                out->MappedResource = MakeInternal(d, &over);
            }
            // The fallback needs both resources; with only the first, it is destroyed and the call
            // reports failure.
            if (!out->MappedResource) {
                out->Resource->Destroy(d);
                out->Resource = nullptr;
            }
        }
    }
    return out->Resource ? 0 : 1;
}

UINT MgpuPolicy::BaseCopyRegionOnGpu(UINT gpu, MgpuResource* source, UINT sourceSubresource, const void* sourceBox,
                                     MgpuResource* destination, UINT destinationSubresource,
                                     const void* destinationBox) {
    // Returns 1 only when the device or one of the resources is absent. When no descriptor can be
    // built nothing is copied, and the result is still 0.
    MgpuDevice* d = PolicyDevice();
    if (!d || !source || !destination) return 1;
    UINT flags = d->GetApiKind() == kAdapterApi9 ? kBltDescriptorApi9 : 0u;
    if (source->Desc.PropertyFlags & kPropSourceBit20) flags |= kBltDescriptorBit3;
    // Every GPU but a foreign GPU 0 gets the bit at once. A foreign GPU 0 gets it only before
    // Windows 6.2, with the setting other than 1 and LinkKind5 other than 1, and not when the
    // destination alone is on all GPUs.
    if (gpu != 0 || IsGpu0Native()) {
        flags |= kBltDescriptorBit2;
    } else {
        const MgpuAdapter* adapter = d->Adapter;
        const bool sourceEverywhere = (source->Desc.PropertyFlags & kResAllGpus) != 0;
        const bool destinationEverywhere = (destination->Desc.PropertyFlags & kResAllGpus) != 0;
        if (!IsWindowsVersionAtLeast(6, 2) && d->SettingsWord(MgpuSettings::CopyRegionWord218) != 1 &&
            (sourceEverywhere || !destinationEverywhere) && !(adapter && adapter->LinkKind5 == 1))
            flags |= kBltDescriptorBit2;
    }
    // The destination box: the point the source box's extent goes to.
    const auto* box = static_cast<const UINT*>(sourceBox);
    const auto* point = static_cast<const UINT*>(destinationBox);
    UINT target[6] = {};
    if (box && point) {
        // Only the first three values of the destination box are read. A source box from (10, 0)
        // to (110, 50) sent to the point (200, 20) gives the target (200, 20) to (300, 70).
        target[0] = point[0];
        target[1] = point[1];
        target[2] = point[2];
        target[3] = point[0] + (box[3] - box[0]);
        target[4] = point[1] + (box[4] - box[1]);
        target[5] = point[2] + (box[5] - box[2]);
    }
    const MgpuCopyRegion region = {destinationSubresource, sourceSubresource, point ? target : nullptr, box, 0};
    MgpuBlitRecord blit = {destination, source, &region, kCopyRegionOnGpu, flags};
    // Switching GPUs narrows the policy's and the device's masks to the copy's GPU; a copy made
    // while a draw for every GPU is being prepared must leave them as it found them, or the draw
    // goes to one GPU.
    const UINT previousGpu = CurrentGpu;
    const UINT previousMask = GpuMask;
    const UINT previousPolicyMask = d->PolicyGpuMask;
    const UINT previousBroadcastMask = d->BroadcastGpuMask;
    SetCurrentGpu(gpu);
    if (const MgpuCopyRecord* copy = d->BuildBltDescriptor(&blit)) {
        // Taken by value, so the request does not depend on the storage behind the returned
        // pointer while it is being routed.
        const MgpuCopyRecord request = *copy;
        d->RouteResourceCopy(&request);
    }
    // The GPU is switched back first and the masks are written after it; in the other order the
    // switch would narrow the restored masks again.
    SetCurrentGpu(previousGpu);
    GpuMask = previousMask;
    d->PolicyGpuMask = previousPolicyMask;
    d->BroadcastGpuMask = previousBroadcastMask;
    return 0;
}

void MgpuPolicy::CopyBltSurface(const PresentRecord* record) {
    MgpuDevice* d = PolicyDevice();
    // Copies the record's first surface onto its destination; further surfaces in the record are
    // not looked at.
    if (!d || !record || !record->DstResource || !record->Surfaces || record->SurfaceCount == 0) return;
    MgpuResource* destination = record->DstResource;
    // Destinations carrying either of these flags are left alone.
    if (destination->Desc.PropertyFlags & (kPropNoPresentCopy | kPropPairedCopy)) return;
    const PresentSurface& surface = record->Surfaces[0];
    if (!surface.Resource) return;
    // Both boxes cover their whole resource, so source and destination may differ in size.
    const UINT sourceBox[6] = {0, 0, 0, surface.Resource->Desc.Width, surface.Resource->Desc.Height, 1};
    const UINT targetBox[6] = {0, 0, 0, destination->Desc.Width, destination->Desc.Height, 1};
    const MgpuCopyRegion region = {record->DstSubresource, surface.Subresource, targetBox, sourceBox, 0};
    MgpuBlitRecord blit = {destination, surface.Resource, &region, kCopyWhole, 0};
    if (const MgpuCopyRecord* copy = d->BuildBltDescriptor(&blit)) {
        const MgpuCopyRecord request = *copy;
        d->RouteResourceCopy(&request);
    }
}

BOOL MgpuPolicy::IsOtherDisplayGpu(UINT sourceGpu, UINT gpu, const MgpuResource* resource) const {
    // Tells whether gpu is a further GPU that shows the surface. With the display mask 0b0110 and
    // source GPU 1, GPU 2 gives TRUE while GPUs 0 and 1 give FALSE. A mask with a single bit gives
    // FALSE for every GPU. The limit of 32 keeps the shift below defined.
    if (!resource || gpu == sourceGpu || gpu >= 32) return FALSE;
    const UINT mask = SurfaceDisplayMask(resource);
    if (GpuBits(mask) < 2) return FALSE;
    return (mask >> gpu) & 1u ? TRUE : FALSE;
}

UINT MgpuPolicy::BaseBltPresentSurface(PresentBltRecord* record) {
    const PresentSurface* surface = SurfaceOf(record);
    // The path for several GPUs does its own synchronisation per destination, so it returns before
    // the one below.
    if (surface && IsSurfaceOnSeveralGpus(surface->Resource)) return CopySurfaceAcrossGpus(record);
    const UINT r = BltToDisplayGpu(record);
    if (record && (record->ResultFlags & kBltSyncThroughStaging)) SyncBltGpus(record);
    return r;
}

UINT MgpuPolicy::CopySurfaceAcrossGpus(PresentBltRecord* record) {
    MgpuDevice* d = PolicyDevice();
    const PresentSurface* surface = SurfaceOf(record);
    if (!d || !surface) return 0;
    const DisplayGpuRecord* display = DisplayRecordOf(d, surface->Resource);
    if (!display || display->ItemCount == 0 || !display->Items) return 0;
    // The source GPU is taken out, so last names the highest GPU that is still to receive a copy.
    const UINT others = display->GpuMask & ~(record->SourceGpu < 32 ? 1u << record->SourceGpu : 0u);
    const UINT last = HighestGpu(others);
    const UINT gpus = d->Adapter ? d->Adapter->GpuCount : d->GpuCount();
    // Copying each display's part by itself needs the setting, a display record without the
    // Spanning bit and a SecondValue of 0. Otherwise each GPU gets one copy with no box set here.
    const bool byRegion = d->SettingsWord(MgpuSettings::CrossGpuCopyWord55) == 1 && !(display->Spanning & 1u) &&
                          display->SecondValue == 0;
    UINT result = 0;
    // The first GPU whose copy ends with a result other than 0 stops the loop, and that result is
    // returned.
    for (UINT i = 0; i < gpus && result == 0; ++i) {
        if (!IsOtherDisplayGpu(record->SourceGpu, i, surface->Resource)) continue;
        record->DestGpu = i;
        if (byRegion) {
            for (UINT k = 0; k < display->ItemCount; ++k) {
                const DisplayTargetItem& item = display->Items[k];
                if (!((item.GpuMask >> i) & 1u)) continue;
                // A display item of 1920 x 1080 at x = 1920 gives the box (1920, 0) to (3840,
                // 1080).
                const UINT box[6] = {item.X, item.Y, 0, item.X + item.Width, item.Y + item.Height, 1};
                record->Box = box;
                result = BltToDisplayGpu(record);
                // Box points at a local array, so it has to be cleared before the array goes out
                // of scope.
                record->Box = nullptr;
            }
        } else {
            result = BltToDisplayGpu(record);
        }
        // Copies that did not go direct are synchronised one by one, direct ones once at the end.
        // With others = 0b0110, last is 2, so direct copies to GPUs 1 and 2 are followed by one
        // synchronisation, after GPU 2.
        if ((record->ResultFlags & kBltSyncThroughStaging) && (!(record->ResultFlags & kBltWentDirect) || i == last))
            SyncFromSide(d, record);
    }
    return result;
}

void MgpuPolicy::SyncBltGpus(const PresentBltRecord* record) {
    MgpuDevice* d = PolicyDevice();
    if (d && record) SyncFromSide(d, record);
}

void MgpuPolicy::QueueSurfaceCopy(MgpuResource* surface, UINT subresource, MgpuResource* second,
                                  UINT secondSubresource, UINT sourceGpu, UINT firstSurfaceGpu, UINT engineGpu) {
    // Queues one record for each further GPU that shows the surface; the copying itself is left to
    // the engine the records go to.
    MgpuDevice* d = PolicyDevice();
    if (!d || !surface || !d->Qop) return;
    const UINT gpus = d->Adapter ? d->Adapter->GpuCount : d->GpuCount();
    for (UINT i = 0; i < gpus; ++i) {
        if (!IsOtherDisplayGpu(sourceGpu, i, surface)) continue;
        // The GPU named by firstSurfaceGpu works with the first surface and all others with the
        // second; without a second surface they are skipped.
        MgpuResource* r = i == firstSurfaceGpu ? surface : second;
        const UINT sub = i == firstSurfaceGpu ? subresource : secondSubresource;
        if (!r) continue;
        // The per-GPU instances are ensured before the handle and the index for GPU i are asked
        // for.
        r->EnsureGpuInstances(d);
        // Zeroed and aligned to 8, because the handle is stored as a pointer at byte 8 and the
        // bytes not written below stay 0.
        alignas(8) BYTE rec[kQopSurfaceCopyRecordBytes] = {};
        Write32(rec, 0, engineGpu);
        WritePtr(rec, 8, r->GetQopHandle(sub, i, engineGpu));
        Write32(rec, 16, r->MapSubresourceIndex(sub, i));
        Write32(rec, 20, i);
        Write32(rec, 24, r->Desc.VidPnSourceId);
        d->Qop->QueueSlot26(rec, engineGpu);
    }
}

UINT MgpuPolicy::FlipDoubleBufferedSurfaces(const PresentRecord* record) {
    MgpuDevice* d = PolicyDevice();
    // Swaps the two allocations of each double-buffered surface that was written since the last
    // present, creating the second allocation when it is first needed. The result is 0 when the
    // last surface handled was swapped, and 1 when it was not or there was nothing to do.
    if (!d || !record || !(PresentFlags & kPresentFlagDoubleBuffered)) return 1;
    UINT result = 1;
    for (UINT s = 0; record->Surfaces && s < record->SurfaceCount; ++s) {
        MgpuResource* r = record->Surfaces[s].Resource;
        if (!r || !(r->ResourceStateBits & kStateWrittenSincePresent)) continue;
        bool swapped = false;
        if ((r->PolicyFlags & kPolicyDoubleBuffered) && !r->AllocationPair) {
            auto* pair = static_cast<MgpuAllocationPair*>(PrivateHeapAlloc(sizeof(MgpuAllocationPair)));
            MgpuAllocation* fresh = pair ? r->CreateAllocation(d) : nullptr;
            if (fresh && fresh->CreateSiblingOnGpus(d, r, r->GpuMask, r->CurrentAllocation) == 1) {
                *pair = {};
                // The present allocation becomes entry 0 and the new one entry 1. Current starts
                // at 0, so the swap further down selects the new allocation right away.
                pair->Entries[0] = r->CurrentAllocation;
                pair->Entries[1] = fresh;
                pair->Stamps[0] = r->LastCpuWriteFrame;
                pair->Stamps[1] = kFreshPairStamp;
                pair->Current = 0;
                r->AllocationPair = pair;
                if (!(r->Desc.PropertyFlags & kPropPairedCopy)) {
                    MgpuResourceCopyArgs copy = {fresh, r->CurrentAllocation, r};
                    d->ResourceCopyOnGpu(CurrentGpu, &copy);
                    // The copy ran on CurrentGpu alone, so only that GPU still counts as holding
                    // valid contents: with CurrentGpu 1 and GpuMask 0b11 the mask becomes 0b10.
                    r->GpuValidMask = (CurrentGpu < 32 ? 1u << CurrentGpu : 0u) & r->GpuMask;
                }
            } else {
                if (fresh) r->ReleaseAllocation(d, fresh);
                PrivateHeapFree(pair);
                // Dropping the flag keeps the allocation from being tried again on each present;
                // the surface goes on with its single allocation.
                r->PolicyFlags &= ~kPolicyDoubleBuffered;
            }
        }
        if (MgpuAllocationPair* pair = r->AllocationPair) {
            // Toggles between the entries: 0 - 1 wraps and the mask leaves 1, while 1 - 1 gives 0.
            pair->Current = (pair->Current - 1) & 1u;
            r->CurrentAllocation = pair->Entries[pair->Current];
            swapped = true;
        }
        // Cleared whether or not a swap took place, so the surface is passed over until something
        // writes it again.
        r->ResourceStateBits &= ~kStateWrittenSincePresent;
        if (swapped) {
            if (!(r->Desc.PropertyFlags & kPropPairedCopy)) r->RefreshPairCopy(d, CurrentGpu);
            // Targets already bound were set up with the allocation used before the swap. Their
            // slots are noted here, and RebindRenderTargets sets them again later.
            if (const MgpuStateBlock* b = d->CurrentStateBlock) {
                for (UINT k = 0; k < kStateTargetSlots && k < 32; ++k) {
                    const auto* view = static_cast<const MgpuView*>(b->TargetViews[k]);
                    if (view && view->Desc.Resource == r) RebindTargetMask |= 1u << k;
                }
            }
        }
        result = swapped ? 0 : 1;
    }
    return result;
}

void MgpuPolicy::RebindRenderTargets() {
    MgpuDevice* d = PolicyDevice();
    // The mask only decides whether anything is done; once a slot is marked, the whole set of
    // render targets is restored.
    if (!d || RebindTargetMask == 0) return;
    MgpuStateBlock* b = d->CurrentStateBlock;
    if (b) {
        const MgpuRenderTargetsRecord targets = RenderTargetsOf(b);
        d->RestoreRenderTargetsOnGpu(CurrentGpu, &targets);
        // Marks the render targets as changed in the state block too, besides restoring them on
        // the current GPU.
        b->DirtyBits |= kRenderTargetsDirty;
    }
    // Cleared even without a state block, so old marks do not cause a rebind for a later one.
    RebindTargetMask = 0;
}

BOOL MgpuPolicy::PreparePairCopy(const PresentRecord* record, UINT index) {
    MgpuDevice* d = PolicyDevice();
    if (!d || !record || !record->Surfaces || index >= record->SurfaceCount) return FALSE;
    MgpuResource* surface = record->Surfaces[index].Resource;
    if (!surface) return FALSE;
    // This step changes the surface: it may be put in pair mode even when the answer is FALSE. It
    // has to come before the last line, which reads the policy flags anew.
    if ((record->Flags & (1u << 4)) && record->PairSource &&
        (record->PairSource->Desc.PropertyFlags & kPropPairedCopy) && !(surface->PolicyFlags & kPolicyDoubleBuffered))
        surface->SetPairMode(d, 1);
    if (!(record->Flags & ((1u << 0) | (1u << 4)))) return FALSE;
    // No pair copy is wanted when the current GPU is the display GPU itself.
    if (CurrentGpu == GetDisplayGpu(record)) return FALSE;
    return (surface->PolicyFlags & kPolicyDoubleBuffered) ? TRUE : FALSE;
}

void MgpuPolicy::CreatePresentSurfaces(MgpuResource* surface, UINT purpose) {
    MgpuDevice* d = PolicyDevice();
    // The slots are overwritten and the count is added to, so earlier present surfaces must have
    // been released before this is called.
    if (!d || !surface) return;
    MgpuResourceDesc desc = {};
    d->FillResourceDesc(reinterpret_cast<const UINT*>(&surface->Desc), purpose, reinterpret_cast<UINT*>(&desc));
    const UINT frames = GetFramesInFlight();
    for (UINT i = 0; i < frames && i < 3; ++i) {
        PresentSurfaces[i] = MakeInternal(d, &desc);
        if (!PresentSurfaces[i]) {
            // All or nothing: when one surface cannot be made, those already created are released
            // and the count goes back to 0.
            ReleasePresentSurfaces();
            return;
        }
        ++PresentSurfaceCount;
    }
    // Multisampled surfaces, and those presented in the windowed AFR case, are not added to the
    // device's primary surfaces.
    if (surface->Desc.SampleCount <= 1 && !IsWindowedAfr(nullptr, nullptr)) {
        PrimarySurfacesArgs added = {PresentSurfaces, PresentSurfaceCount};
        d->AppendPrimarySurfaces(&added);
    }
}

void MgpuPolicy::ReleasePresentSurfaces() {
    MgpuDevice* d = PolicyDevice();
    // The walk goes by the frames in flight and not by PresentSurfaceCount, so that number must
    // not shrink between creation and release, or the last slots would be passed over.
    const UINT frames = GetFramesInFlight();
    for (UINT i = 0; d && i < frames && i < 3; ++i) {
        MgpuResource* r = PresentSurfaces[i];
        if (!r) continue;
        // Taken out of the table first: destroying a surface can come back here (the last
        // primary going drops the transfer method, which releases these surfaces).
        PresentSurfaces[i] = nullptr;
        // Surfaces other than staging ones may still be bound or known to the policy, so both ties
        // are cut while the object still exists.
        if (r->Desc.Usage != kUsageStaging) {
            d->UnbindResource(r);
            OnObjectDestroy(r);
        }
        r->Destroy(d);
    }
    PresentSurfaceCount = 0;
}

BOOL MgpuPolicy::PresentGeometryChanged(const PresentRecord* record) const {
    // A record without a usable first surface counts as unchanged.
    if (!record || !record->Surfaces || record->SurfaceCount == 0 || !record->Surfaces[0].Resource) return FALSE;
    const MgpuCommonDesc& desc = record->Surfaces[0].Resource->Desc;
    // The order must match the one PresentGeometry is stored in, as the values are compared by
    // position. The last one is 1 when there is no destination resource, so gaining or losing it
    // also counts as a change. Going from 1920 x 1080 to 1920 x 1200 differs at index 1 and gives
    // TRUE.
    const UINT now[5] = {desc.Width, desc.Height, UINT(desc.Format), (desc.PropertyFlags & kPropGeometryBit29) ? 1u : 0u,
                         record->DstResource ? 0u : 1u};
    for (UINT i = 0; i < 5; ++i) {
        if (now[i] != PresentGeometry[i]) return TRUE;
    }
    return FALSE;
}

}  // namespace tdn
