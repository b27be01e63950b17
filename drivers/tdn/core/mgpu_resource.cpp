/*
 * Backs one runtime resource with vendor allocations on several GPUs, with format-size and CPU box
 * helpers beside it. Init copies the description, folds the policy's verdict into masks and flag
 * words, picks a renaming scheme, then takes an allocation from the recycle cache or makes one.
 * The handle getters later choose one GPU's vendor handle from that state. Destroy waits for
 * queued GPU batches, drops transfer objects, and has ReleaseAllocations free the allocation or
 * cache it under the descriptor key that Init searches by. The device's cache has its own lock,
 * and CountPresentedFrame empties it at a set frame interval.
 */
#include "core/mgpu_resource.h"

#include "base/heap.h"
#include "core/mgpu_device.h"
#include "core/mgpu_display_gpus.h"
#include "core/mgpu_objects.h"
#include "core/mgpu_policy.h"
#include "settings/mgpu_settings.h"

#include <cstring>

namespace tdn {

namespace {

// The first character lands in the lowest byte, so N, V, 1, 2 gives 0x3231564E. The BYTE casts
// keep a negative char from spreading its sign into the higher bytes.
constexpr INT Fourcc(char a, char b, char c, char d) {
    return INT(UINT(BYTE(a)) | (UINT(BYTE(b)) << 8) | (UINT(BYTE(c)) << 16) | (UINT(BYTE(d)) << 24));
}

bool InRange(INT f, INT lo, INT hi) { return f >= lo && f <= hi; }

// For block-compressed codes the result is the size of a whole 4 x 4 block, not of a texel, so it
// must be paired with dimensions counted in blocks. A code that no test matches counts as 32 bits.
UINT BitsPerElement(INT f) {
    switch (f) {
    case 0: case 27: case 28: case 41: case 50: case 52: case 85: case 100: case 101: case 102:
        return 8;
    case 23: case 24: case 25: case 26: case 29: case 30: case 40: case 51: case 60: case 61:
    case 70: case 72: case 73: case 80: case 81: case 111: case 117:
        return 16;
    case 20: return 24;
    case 36: case 110: case 113: case 115: return 64;
    case 116: return 128;
    case 118: case 402: return 1;
    default: break;
    }
    if (InRange(f, 397, 401)) return 8;
    if (InRange(f, 387, 396)) return 16;
    if (InRange(f, 357, 367) || InRange(f, 404, 406) || InRange(f, 413, 415)) return 64;
    if (InRange(f, 353, 356)) return 96;
    if (InRange(f, 350, 352) || InRange(f, 407, 412) || InRange(f, 416, 418) || InRange(f, 423, 428)) return 128;
    if (f == Fourcc('N', 'V', '1', '2') || f == Fourcc('O', 'P', 'A', 'Q')) return 8;
    if (f == Fourcc('Y', 'U', 'Y', '2') || f == Fourcc('R', 'G', 'B', 'G') || f == Fourcc('G', 'R', 'G', 'B')) return 16;
    if (f == Fourcc('D', 'X', 'T', '1') || f == Fourcc('Z', 'U', 'V', '1')) return 64;
    if (f == Fourcc('D', 'X', 'T', '2') || f == Fourcc('D', 'X', 'T', '3') || f == Fourcc('D', 'X', 'T', '4') ||
        f == Fourcc('D', 'X', 'T', '5') || f == Fourcc('Z', 'U', 'V', '2')) {
        return 128;
    }
    return 32;
}

// The cache's key: the common descriptor.
const void* CacheKey(const MgpuResource* r) { return &r->Desc; }

}  // namespace

UINT BytesPerElement(INT format) {
    // The 1-bit formats divide to 0 and are raised to 1, so callers can multiply or divide by the
    // result. A 24-bit format gives 3.
    UINT bytes = BitsPerElement(format) / 8;
    return bytes ? bytes : 1;
}

// Codes 419 to 422 lie between the two ranges and count as uncompressed.
bool IsBlockCompressed(INT f) { return InRange(f, 404, 418) || InRange(f, 423, 428); }

void SetBlockDimensions(MgpuSubresource* s, INT format) {
    // Partial blocks round up: a compressed width of 10 gives (10 + 3) / 4 = 3 blocks, and a 1 x 1
    // mip level still takes one block. With b = 1 the dimensions pass through unchanged.
    UINT b = IsBlockCompressed(format) ? 4 : 1;
    s->WidthInBlocks = (s->Width + b - 1) / b;
    s->HeightInBlocks = (s->Height + b - 1) / b;
    // NV12 stores a half-height plane of interleaved chroma below the luma plane at the same row
    // pitch, so 1080 luma rows become 1620 rows in all.
    if (format == Fourcc('N', 'V', '1', '2')) s->HeightInBlocks += s->HeightInBlocks / 2;
}

// Coordinates and sizes count elements, which for compressed formats means blocks. Offsets are
// widened to 64 bits before multiplying so that large surfaces don't wrap.
void CopyBox(const CopyBoxDesc& c) {
    const BYTE* src = c.Source + UINT64(c.SourceX) * c.BytesPerElement + UINT64(c.SourceY) * c.SourceRowPitch +
                      UINT64(c.SourceZ) * c.SourceSlicePitch;
    BYTE* dst = c.Destination + UINT64(c.DestinationX) * c.BytesPerElement +
                UINT64(c.DestinationY) * c.DestinationRowPitch + UINT64(c.DestinationZ) * c.DestinationSlicePitch;
    UINT64 row = UINT64(c.Width) * c.BytesPerElement;
    for (UINT z = 0; z < c.Depth; ++z) {
        const BYTE* s = src + UINT64(z) * c.SourceSlicePitch;
        BYTE* d = dst + UINT64(z) * c.DestinationSlicePitch;
        for (UINT y = 0; y < c.Height; ++y) {
            // Copying row by row lets the two pitches differ and leaves the destination's row
            // padding untouched. The blocks must not overlap, as memcpy requires.
            std::memcpy(d + UINT64(y) * c.DestinationRowPitch, s + UINT64(y) * c.SourceRowPitch, row);
        }
    }
}

// Box holds the x, y, z start followed by the x, y, z end, and the ends are exclusive: x from 2 to
// 5 fills elements 2, 3 and 4. An empty or reversed range fills nothing, and an element size other
// than 4 bytes is ignored without a report.
void FillBox32(const FillBoxDesc& f) {
    if (f.BytesPerElement != 4) return;
    UINT value = UINT(f.Colour[0]) | (UINT(f.Colour[1]) << 8) | (UINT(f.Colour[2]) << 16) | (UINT(f.Colour[3]) << 24);
    for (UINT z = f.Box[2]; z < f.Box[5]; ++z) {
        for (UINT y = f.Box[1]; y < f.Box[4]; ++y) {
            BYTE* row = f.Pointer + UINT64(z) * f.SlicePitch + UINT64(y) * f.RowPitch;
            // memcpy makes no demand on the alignment of the row pointer, which a direct UINT
            // store would.
            for (UINT x = f.Box[0]; x < f.Box[3]; ++x) std::memcpy(row + UINT64(x) * 4, &value, 4);
        }
    }
}

// ---------------------------------------------------------------------------------------------

MgpuResource::MgpuResource() { InitializeCriticalSection(&ResourceLock); }

// The device isn't at hand here, so spare allocations can't be released through it; Destroy
// empties the ring before the object reaches this point.
MgpuResource::~MgpuResource() {
    RenameRing.Free();
    DeleteCriticalSection(&ResourceLock);
}

// Bit 0 asks for the memory to be returned to the private heap as well, as Destroy does. With the
// bit clear only the destructor runs and the storage stays with the caller.
void MgpuResource::DeletingDestructor(UINT flags) {
    this->~MgpuResource();
    if (flags & 1u) PrivateHeapFree(this);
}

// The shared single-subresource form counts when either bit 7 or the primary bit is set. A primary
// that isn't shared doesn't qualify here, although IsDisplayResource accepts it.
bool MgpuResource::IsListForm() const {
    const MgpuCommonDesc& c = Desc;
    if (c.ResourceFlags & kResFlagAllocationList) return true;
    return (c.PropertyFlags & kResShared) && (c.ResourceFlags & kResFlagSharedSingle) && SubresourceCount == 1 &&
           ((c.ResourceFlags & kResFlagBit7) || (c.PropertyFlags & kResPrimary));
}

bool MgpuResource::IsDisplayResource() const {
    const MgpuCommonDesc& c = Desc;
    if (c.PropertyFlags & kResPrimary) return true;
    if ((c.PropertyFlags & kResShared) && (c.ResourceFlags & kResFlagSharedSingle) &&
        (c.ResourceFlags & kResFlagBit7) && SubresourceCount == 1) {
        return true;
    }
    return (c.ResourceFlags & kResFlagAllocationList) != 0;
}

// The flavour must have set RuntimeHandle and SubresourceCount beforehand, since the renaming
// choice and ResourceId are derived from them. The resource is registered with the device only
// when the result is 0.
UINT MgpuResource::Init(MgpuDevice* d, const MgpuResourceDesc* D, const void* openArgs) {
    UINT R = 0;
    Desc = *D;
    for (UINT g = 0; g < d->GpuCount() && g < kAllocMaxGpus; ++g) GpuWriteFrames[g] = kNeverWritten;
    XferFenceMode = D->XferFenceMode;
    CrossGpuShareState = 0;
    ResourcePolicyRecord P = {};
    bool fromObject = (Desc.PropertyFlags & kResFromObject) != 0;

    if (fromObject) {
        // A resource made from an existing object takes its placement and policy from that
        // object's 40-byte record instead of asking the policy. Without a source record the masks
        // keep the values they had.
        const BYTE* src = static_cast<const BYTE*>(D->SourceObject);
        if (src) {
            std::memcpy(SourceRecord, src, sizeof SourceRecord);
            std::memcpy(&GpuMask, src + 16, 4);
            std::memcpy(&PlacementKind, src + 20, 4);
            // One 16-byte copy fills PolicyFlags, SyncFlags, FenceOps and PolicyWord4 together, so
            // these four fields must stay adjacent and in this order in the class.
            std::memcpy(&PolicyFlags, src + 24, 16);
        }
        PendingGpuMask = 0;
        GpuValidMask = GpuMask;
        CurrentAllocation = CreateAllocation(d);
        XferType = D->XferType;
    } else {
        XferType = D->XferType;
        XferHint = D->FlavourWords104[kDescSecondCreationHint];
        if ((Desc.PropertyFlags & kResPrimary) && Desc.VidPnSourceId != kNoVidPnSource) {
            UpdateDisplayGpuRecord(d, Desc.VidPnSourceId, Desc.Width, Desc.Height);
        }
        if (d->Policy) d->Policy->ClassifyResource(D, &P);
        // The verdict is written back into Desc because Desc is the recycle cache's key. Such
        // edits have to come before the lookup below, and a later change to Desc would file the
        // allocation under another key at release.
        if (P.ExtraAllocations) Desc.ResourceFlags |= kResFlagExtraAllocations;
        else Desc.ResourceFlags &= ~kResFlagExtraAllocations;
        if (P.PendingGpuMask) Desc.PropertyFlags |= kResHasPending;
        else Desc.PropertyFlags &= ~kResHasPending;
        if (P.Flags & 1u) Companion = CreateCompanion(d, D);
        GpuMask = P.GpuMask;
        PolicyFlags = P.PolicyWords[0];
        SyncFlags = P.PolicyWords[1];
        FenceOps = P.PolicyWords[2];
        PolicyWord4 = P.PolicyWords[3];
        PlacementKind = P.PlacementKind;
        PendingGpuMask = P.PendingGpuMask;
        if (P.Dynamic == 1) {
            Desc.PropertyFlags |= kResDynamic;
            PolicyFlags &= ~kPolicyExtraFrames;
        }
        // The mask combines the present, primary, opened, shared and bit 30 properties; any one of
        // them rules out system backing.
        if (!(Desc.PropertyFlags & 0x40010380u) && IsExtensionResource() == 0) {
            Desc.PropertyFlags |= kResSystemBacking;
        } else {
            Desc.PropertyFlags &= ~kResSystemBacking;
        }
        if (Desc.PropertyFlags & kResWideWidth) WideWidth = Desc.Width;
        if (CanUseCopyEngine(d)) {
            SyncFlags |= kSyncCopyEngine;
        } else {
            // Both copy-engine bits are cleared, even if the policy asked for them, because the
            // resource's own test overrules the policy.
            SyncFlags &= ~(kSyncCopyEngine | kSyncCopyEngine25);
        }
        // All ones stands for no kind chosen; the pair branch below may replace it with 3.
        InitialSyncKind = 0xFFFFFFFFu;
        bool pairCaps = d->Adapter && d->Adapter->PairCapsActive == 1;
        if (pairCaps && !(PolicyFlags & kPolicyStagingTransfers) &&
            (!(SyncFlags & kSyncCopyEngine) ||
             ((Desc.PropertyFlags & kResPresent) && !(Desc.PropertyFlags & kResPrimary)))) {
            // A resource created here takes sync kind 3. One that was opened, or that carries flag
            // bit 1, can't, and falls back to staging transfers unless the device's
            // OpenedPrimaryKinds is 1, 2 or 3.
            if (!(Desc.PropertyFlags & kResOpened) && !(Desc.ResourceFlags & kResFlagBit1)) {
                InitialSyncKind = 3;
            } else if (d->OpenedPrimaryKinds != 1 && d->OpenedPrimaryKinds != 2 && d->OpenedPrimaryKinds != 3) {
                PolicyFlags |= kPolicyStagingTransfers;
            }
        }
        // This must follow the pair branch, which may just have turned staging transfers on. The
        // pair-caps bit below depends on that same final answer and on kind 3 not having been
        // taken.
        if (!(PolicyFlags & kPolicyStagingTransfers)) Desc.ResourceFlags |= kResFlagNoPairSync;
        if (pairCaps && InitialSyncKind != 3 && !(PolicyFlags & kPolicyStagingTransfers)) {
            SyncFlags |= kSyncPairCaps;
        } else {
            SyncFlags &= ~kSyncPairCaps;
        }
        if (Desc.Rotation > 1 && d->GetApiKind() == 1) SyncFlags |= 0x10;
        GpuValidMask = GpuMask;
        RenameMode = kRenameNone;
        MaxRenames = 0;

        // Rename ring or upload pool, for single-subresource dynamic resources.
        if (SubresourceCount == 1 && Desc.Usage == kUsageDynamic) {
            // Non-zero when the resource can be bound as a vertex, index or constant buffer; a
            // rename ring is made only for those.
            UINT b = Desc.PropertyFlags & 7u;
            bool cpuWrite = (Desc.CpuAccess & 2u) != 0;
            bool upload = false;
            auto makeRing = [&] {
                ResourceStateBits |= kStateRenameRing;
                RenameMode = kRenameRing;
                InitRenameRing(d);
            };
            // When the policy declares the resource dynamic, the binding alone decides between
            // ring and upload pool. Otherwise size, GPU count, settings and CPU access are weighed
            // as well.
            if (Desc.PropertyFlags & kResDynamic) {
                if (b) makeRing();
                else upload = true;
            } else {
                UINT active = GpuMask & ~PendingGpuMask;
                // Clearing the lowest set bit leaves 0 only for a single GPU: 0b0100 & 0b0011 is
                // 0, while 0b0110 & 0b0101 is 0b0100. The first test excludes an empty mask, and
                // GPUs still pending don't count.
                bool oneGpu = active && !(active & (active - 1));
                if (Desc.Width >= d->SettingsWord(MgpuSettings::ResourceInitWord38) && oneGpu &&
                    (!(Desc.PropertyFlags & kResShaderResource) || d->SettingsWord(MgpuSettings::ResourceInitWord41)) &&
                    !(Desc.PropertyFlags & kResAllGpus)) {
                    if (cpuWrite && !IsOnForeignGpu0(d) && b) makeRing();
                    else if (cpuWrite) upload = true;
                } else {
                    upload = true;
                }
            }
            // Wanting the pool isn't enough: it also needs CPU write access, the entry-point
            // worker's queue, a resource not kept on all GPUs, and a transfer type outside 2 to 4.
            // If one is missing, the resource goes on without a pool and creation doesn't fail.
            if (upload && cpuWrite && d->EpMtQueue && !(Desc.PropertyFlags & kResAllGpus) &&
                (XferType < 2 || XferType > 4)) {
                InitUploadPool(d);
            }
        }
        if (d->HasGpuMonitor() &&
            (RenameMode == kRenameNone || (RenameMode == kRenameUploadPool && !(Desc.PropertyFlags & kResDynamic)))) {
            ResourceStateBits |= kStateMonitorNoRename;
        }
        if (PolicyFlags & kPolicyDirtyRanges) {
            for (UINT g = 0; g < d->GpuCount() && g < kAllocMaxGpus; ++g) {
                if (!HasGpu(GpuMask, g)) continue;
                DirtyRanges[g] = static_cast<MgpuDirtyRange*>(PrivateHeapAlloc(sizeof(MgpuDirtyRange)));
                if (!DirtyRanges[g]) {
                    // Tracking is all or nothing. If one record can't be allocated, the policy bit
                    // is withdrawn and the records already made are freed, so the bit never
                    // promises a range for a GPU that has none. Creation itself carries on.
                    PolicyFlags &= ~kPolicyDirtyRanges;
                    for (auto& range : DirtyRanges) {
                        PrivateHeapFree(range);
                        range = nullptr;
                    }
                    break;
                }
            }
        }
        bool systemStaging = false;
        if (Desc.Usage == kUsageStaging && (PolicyFlags & kPolicySystemStaging) && (Desc.CpuAccess & 2u)) {
            CreateSystemStaging();
            // The bit is read again after the call, so if it has been cleared there, the resource
            // falls through to ordinary vendor allocations.
            systemStaging = (PolicyFlags & kPolicySystemStaging) != 0;
        }
        if (!systemStaging) {
            bool recycled = false;
            MgpuAllocationCache* cache = d->AllocationRegistry;
            // A cached allocation holds old contents on the old GPUs: it serves only a resource
            // without initial data whose GPU mask it matches.
            if ((SyncFlags & kSyncRecycle) && cache && !D->InitialData) {
                // Lookup and removal share one hold of the lock, so two resources being created at
                // once can't both take the same allocation.
                EnterCriticalSection(&cache->Lock);
                if (cache->Table->Count) {
                    auto* cached = static_cast<MgpuAllocation*>(HashTableFind(cache->Table, CacheKey(this)));
                    // The masks must be equal, not merely overlap: copies on GPUs 0 and 1 (0x3)
                    // don't serve a resource for GPU 0 alone (0x1). A pending GPU rules out reuse
                    // as well.
                    if (cached && CachedMask(d, cached) == GpuMask && !PendingGpuMask) {
                        HashTableRemove(cache->Table, CacheKey(this), 1);
                        CurrentAllocation = cached;
                        recycled = true;
                    }
                }
                LeaveCriticalSection(&cache->Lock);
                if (recycled) CurrentAllocation->ReleaseQopMappings(d);
            }
            if (!recycled) {
                R = CreateAllocations(d, D->InitialData, openArgs, P.ExtraAllocations);
                if (R == 0 && d->Adapter && MgpuAdapter::IsKmdInterfaceAtLeast2000(d->Adapter) &&
                    (SyncFlags & kSyncLayouts) && CurrentAllocation) {
                    EnsureGpuInstances(d);
                    for (UINT g = 0; g < d->GpuCount() && g < kAllocMaxGpus; ++g) {
                        if (HasGpu(GpuMask, g)) CurrentAllocation->RegisterGpuLayout(d, g, 0, g, 0, nullptr, nullptr);
                    }
                }
            }
            // Here 0x810228 means opened, shared, shader resource, render target and
            // kResPendingKeep23, and all five must be set. The first word of each GPU's layout
            // answer then becomes that GPU's allocation reference.
            if (d->Policy && d->Policy->IsAfrEnabled() && (Desc.PropertyFlags & 0x810228u) == 0x810228u &&
                CurrentAllocation) {
                for (UINT g = 0; g < d->GpuCount() && g < kAllocMaxGpus; ++g) {
                    if (!HasGpu(GpuMask, g)) continue;
                    MgpuLayoutRecord record = {};
                    if (QueryGpuLayout(d, g, &record) == 0 && record.Second && record.SecondWords) {
                        CurrentAllocation->AllocationRefs[g] = record.Second[0];
                    }
                    // The caller owns both buffers, so they are freed whatever the query returned;
                    // the zeroed record leaves them null if nothing was written.
                    PrivateHeapFree(record.First);
                    PrivateHeapFree(record.Second);
                }
            }
        }
        if (R == 0) {
            // Transfer types 1 to 4 are driven by the application and need a policy with AFR
            // control enabled; otherwise creation fails even though the allocations were made.
            if (XferType >= 1 && XferType <= 4 && (!d->Policy || d->Policy->IsAfrControlEnabled() == 0)) {
                R = 1;
            } else {
                R = InitXferType(d);
            }
        }
    }
    if (R == 0) {
        for (UINT g = 0; g < d->GpuCount() && g < kAllocMaxGpus; ++g) GpuBatchIds[g] = 0;
        d->RegisterResource(this);
    }
    AllocationPair = nullptr;
    // The low half of the runtime handle goes above the low half of the object's address: handle
    // 0x12 and an object at 0x7F00001000 give 0x1200001000.
    ResourceId = (RuntimeHandle << 32) | (reinterpret_cast<UINT64>(this) & 0xFFFFFFFFu);
    LayoutWidthCache = 0xFFFFFFFFu;
    return R;
}

// A GPU counts when its vendor handle is non-zero, so handles on GPUs 0 and 2 give 0x5.
UINT MgpuResource::CachedMask(MgpuDevice* d, const MgpuAllocation* a) {
    UINT mask = 0;
    for (UINT g = 0; g < d->GpuCount() && g < kAllocMaxGpus; ++g) {
        if (a->VendorHandles[g]) mask |= 1u << g;
    }
    return mask;
}

// Not a plain getter: asking for a GPU that is still pending creates its copy and changes the
// masks. A return of 0 means the GPU has no usable copy.
UINT64 MgpuResource::GetGpuHandle(MgpuDevice* d, UINT g) {
    if (g >= kAllocMaxGpus) return 0;
    MgpuAllocation* a = CurrentAllocation;
    if ((PolicyFlags & kPolicyExtraFrames) && d->Policy) {
        UINT k = d->Policy->ExtraFrameCount();
        if (k && k <= 2 && d->Policy->ExtraFrameGpu() == g && ExtraFrameAllocations[k - 1]) {
            // The count is one-based, so a count of 2 selects entry 1. The other GPUs keep using
            // the current allocation.
            a = ExtraFrameAllocations[k - 1];
        }
    }
    if (!a) return 0;
    if (HasGpu(PendingGpuMask, g)) {
        if (a->CreateOnGpus(d, this, 1u << g, nullptr, 0) == 1) {
            // The GPU moves from pending to present only once creation has succeeded, so after a
            // failure the next request tries again. GpuValidMask isn't raised here: having a copy
            // doesn't mean holding the newest contents.
            PendingGpuMask &= ~(1u << g);
            GpuMask |= 1u << g;
        } else {
            // The failed copy is no handle: the GPU's call is refused on 0.
            a->VendorHandles[g] = 0;
        }
    }
    return a->VendorHandles[g];
}

// Picks among three forms: an opened resource's allocation list, the extra-frame allocations when
// index isn't all ones, and otherwise the pair entry chosen by second. Unlike GetGpuHandle it
// never creates a pending copy.
UINT64 MgpuResource::GetViewGpuHandle(MgpuDevice* d, UINT g, UINT index, UINT second) {
    if (g >= kAllocMaxGpus) return 0;
    if ((Desc.PropertyFlags & kResOpened) && AllocationList) {
        if (index >= AllocationList->Count || index >= 4 || !AllocationList->Entries[index]) return 0;
        return AllocationList->Entries[index]->VendorHandles[g];
    }
    if (index != 0xFFFFFFFFu) {
        UINT extraGpu = d->Policy ? d->Policy->ExtraFrameGpu() : 0;
        UINT count = d->Policy ? d->Policy->ExtraFrameCount() : 0;
        // The index matters only on the extra-frame GPU; elsewhere every index leads to the
        // current allocation.
        if (!count || g != extraGpu) return CurrentAllocation ? CurrentAllocation->VendorHandles[g] : 0;
        if (index >= count || index >= 2 || !ExtraFrameAllocations[index]) return 0;
        return ExtraFrameAllocations[index]->VendorHandles[g];
    }
    MgpuAllocation* a = CurrentAllocation;
    if ((PolicyFlags & kPolicyPair) && AllocationPair) {
        MgpuAllocation* e = AllocationPair->Entries[second ? 1 : 0];
        if (e) a = e;
    }
    return a ? a->VendorHandles[g] : 0;
}

QopHandleRecord* MgpuResource::GetQopHandle(UINT, UINT a, UINT b) {
    if (!CurrentAllocation || a >= kAllocMaxGpus || b >= kAllocMaxGpus) return nullptr;
    return CurrentAllocation->QopHandles[a][b];
}

void MgpuResource::ReleaseExtraAllocations(MgpuDevice* d) {
    for (UINT i = 0; i < ExtraAllocationCount; ++i) {
        // The current allocation may also stand in this array; it is skipped because the caller
        // releases it itself, and a second release would hit a dead object.
        if (ExtraAllocations[i] && ExtraAllocations[i] != CurrentAllocation) ReleaseAllocation(d, ExtraAllocations[i]);
    }
    PrivateHeapFree(ExtraAllocations);
    ExtraAllocations = nullptr;
    ExtraAllocationCount = 0;
}

// The branches are exclusive, and the pair and list forms come first because their entries are
// what gets released; CurrentAllocation is then only cleared. The result stays 1 when nothing had
// to be released or the allocation went into the cache.
UINT MgpuResource::ReleaseAllocations(MgpuDevice* d) {
    UINT result = 1;
    if (d->Policy) d->Policy->OnResourceDestroy(this);
    ReleaseOpenRename(d);
    if (CpuMappedAllocation) SetCpuMappedAllocation(nullptr);
    if (AllocationPair) {
        for (MgpuAllocation* e : AllocationPair->Entries) {
            if (e) result = ReleaseAllocation(d, e);
        }
        PrivateHeapFree(AllocationPair);
        AllocationPair = nullptr;
        CurrentAllocation = nullptr;
    } else if (AllocationList) {
        for (UINT i = 0; i < AllocationList->Count && i < 4; ++i) {
            if (AllocationList->Entries[i]) result = ReleaseAllocation(d, AllocationList->Entries[i]);
        }
        if (!(Desc.ResourceFlags & kResFlagAllocationList)) d->DeallocateAllocations(this);
        PrivateHeapFree(AllocationList);
        AllocationList = nullptr;
        CurrentAllocation = nullptr;
    } else if (Desc.ResourceFlags & kResFlagExtraAllocations) {
        ReleaseExtraAllocations(d);
        if (CurrentAllocation) result = ReleaseAllocation(d, CurrentAllocation);
        d->DeallocateAllocations(this);
        CurrentAllocation = nullptr;
    } else if (MgpuAllocation* a = CurrentAllocation) {
        bool cached = false;
        MgpuAllocationCache* cache = d->AllocationRegistry;
        if ((SyncFlags & kSyncRecycle) && cache) {
            EnterCriticalSection(&cache->Lock);
            // The count is checked under the same lock as the insert, so concurrent releases can't
            // push the cache past its limit. With a limit of 0 nothing is cached, and a refused
            // insert leads to a normal release.
            if (cache->Table->Count < d->SettingsWord(MgpuSettings::RecycleCacheMax)) {
                cached = HashTableInsert(cache->Table, a, CacheKey(this)) == 0;
            }
            LeaveCriticalSection(&cache->Lock);
        }
        if (cached) {
            // A cached allocation keeps its vendor copies alive after the resource is gone, until
            // Init takes it over or a sweep destroys it.
            OnAllocationCached(d, a);
        } else {
            result = ReleaseAllocation(d, a);
        }
        CurrentAllocation = nullptr;
    }
    for (auto& e : ExtraFrameAllocations) {
        if (e) ReleaseAllocation(d, e);
        e = nullptr;
    }
    return result;
}

// Inverts Destroy's result into 0 for success. The object no longer exists on return, so callers
// must not touch it whatever the answer. Staging resources skip the unbinding and the policy's
// notice.
UINT MgpuResource::Release(MgpuDevice* d) {
    if (Desc.Usage != kUsageStaging) {
        d->UnbindResource(this);
        if (d->Policy) d->Policy->OnObjectDestroy(this);
    }
    return Destroy(d) ? 0 : 1;
}

UINT MgpuResource::Destroy(MgpuDevice* d) {
    // Recorded work is flushed first, then each GPU queue is waited on up to the last batch noted
    // for this resource. Releasing earlier could pull an allocation from under a queued command.
    GpuMtFlushAll(&d->GpuMt);
    for (UINT g = 0; g < d->GpuCount() && g < kAllocMaxGpus; ++g) {
        if (HasGpu(GpuMask, g) && d->GpuMt.GpuQueues[g]) GpuMtWaitForBatch(&d->GpuMt, g, GpuBatchIds[g]);
    }
    // The table's key is the pointer value itself, hence the address of a local holding it. The
    // entries go before the allocations do, so the table isn't left naming freed ones.
    if (HashTable* t = d->TransferredAllocations) {
        if (AllocationPair) {
            for (MgpuAllocation* e : AllocationPair->Entries) {
                if (e) HashTableRemove(t, &e, 1);
            }
        } else if (CurrentAllocation) {
            MgpuAllocation* a = CurrentAllocation;
            HashTableRemove(t, &a, 1);
        }
    }
    // What the transfers made for the resource goes with it.
    DestroySyncPairs();
    DestroySemaphoreSets();
    DestroyXferObjects(d);
    ReleaseQopMappings(d);
    UINT released = ReleaseAllocations(d);
    // The spares in the ring are separate from the current allocation, so ReleaseAllocations
    // hasn't covered them. They are released while the device is still available.
    if (RenameMode == kRenameRing) {
        while (auto* a = static_cast<MgpuAllocation*>(RenameRing.Pop())) ReleaseAllocation(d, a);
        ResourceStateBits &= ~kStateRenameRing;
        MaxRenames = 0;
    }
    ReleaseUploadPool();
    PrivateHeapFree(Subresources);
    Subresources = nullptr;
    for (auto& range : DirtyRanges) {
        PrivateHeapFree(range);
        range = nullptr;
    }
    FreeAligned(CpuShadow.Pointer);
    CpuShadow = {};
    FreeSystemStaging();
    d->UnregisterResource(this);
    // The object ends here, so only locals such as released may be read afterwards.
    DeletingDestructor(1);
    return released != 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Recycle cache sweep.

void SweepAllocationEntry(void* value, void* device) {
    auto* a = static_cast<MgpuAllocation*>(value);
    auto* d = static_cast<MgpuDevice*>(device);
    if (!a || !d) return;
    // Taken before the mappings and vendor copies go. A non-zero count means something still
    // refers to the object, so only its GPU side is torn down and the object itself remains.
    const UINT left = a->CountLeftToCallbacks();
    a->ReleaseQopMappings(d);
    MgpuAllocation::DestroyOnGpus(d, a);
    if (left == 0) a->Destroy();
}

void SweepAllocationCache(MgpuDevice* d) {
    MgpuAllocationCache* cache = d ? d->AllocationRegistry : nullptr;
    if (!cache) return;
    // The lock spans both the walk and the clear: between them the table still points at destroyed
    // allocations, and a lookup from Init would pick one up.
    EnterCriticalSection(&cache->Lock);
    HashTableForEach(cache->Table, &SweepAllocationEntry, d);
    HashTableClear(cache->Table);
    LeaveCriticalSection(&cache->Lock);
}

void CountPresentedFrame(MgpuDevice* d) {
    if (!d) return;
    ++d->FrameCounter;
    UINT interval = d->SettingsWord(MgpuSettings::ResourceSweepInterval);
    // Testing for 0 first also keeps the modulo from dividing by zero. With an interval of 600 the
    // sweep runs at counts 600, 1200 and so on, releasing allocations however recently they were
    // cached.
    if (interval != 0 && d->FrameCounter % interval == 0) SweepAllocationCache(d);
}

}  // namespace tdn
