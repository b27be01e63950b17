/*
 * Carries a region from one GPU's copy of a resource to other GPUs' copies through staging
 * surfaces. GetStagingRing comes first: UseStaging chooses between budget-sized tiles and one
 * full-size surface, and DescribeStaging turns the choice into the description from which a new
 * ring's sets are made. TransferStaged then runs CopyTileToStaging and CopyTileFromStaging for
 * each tile and steps the ring's Current. Those two helpers meet through the set's two sync slots
 * and PendingReaders, so a wait on one side relies on a signal queued by the other.
 * TransferOneStep and TransferTwoStep split the same trip, need the request's Set filled in
 * beforehand, and neither wait nor signal themselves.
 */
#include "core/xfer_engine.h"

#include "base/byte_fields.h"
#include "base/heap.h"
#include "core/mgpu_device.h"
#include "core/mgpu_policy.h"
#include "core/mgpu_resource.h"
#include "core/qop_device.h"
#include "core/xfer_staging.h"
#include "settings/mgpu_settings.h"

#include <algorithm>

namespace tdn {

namespace {

// PolicyFlags bits of the resource the engine reads.
constexpr UINT kPolicySelfOrdered = 1u << 9;      // the resource orders its own transfers
constexpr UINT kPolicyWholeSurface = 1u << 27;    // transfers go in one surface of its size
// Becomes bit 0 of the staging description's Flags.
constexpr UINT kPropertyFlag6 = 1u << 6;
// Under the two dynamic OB topology modes, a resource with this bit goes through a full-size
// surface instead of tiles.
constexpr UINT kPropertyFlag7 = 1u << 7;
// XferType values that transfer in two steps.
constexpr UINT kXferTypeOneStep = 3;
constexpr UINT kXferTypeTwoStep = 4;

// These formats get a one-row staging surface in DescribeTiled rather than a square one.
bool IsBufferFormat(UINT f) { return f == 0 || (f >= 100 && f <= 102); }

// Rounds down, and gives 0 for both 0 and 1, so 1 << result is at least 1.
UINT Log2Floor(UINT64 v) {
    UINT n = 0;
    while (v > 1) {
        v >>= 1;
        ++n;
    }
    return n;
}

// Finds the root one binary digit at a time, rounding down. The probe starts at 2^62, the highest
// power of four in 64 bits. For v = 10 the probe 4 leaves v = 6, r = 4; the probe 1 then sees 6 >=
// 5 and gives r = 3.
UINT64 IntegerSqrt(UINT64 v) {
    UINT64 r = 0;
    for (UINT64 bit = UINT64(1) << 62; bit; bit >>= 2) {
        if (v >= r + bit) {
            v -= r + bit;
            r = (r >> 1) + bit;
        } else {
            r >>= 1;
        }
    }
    return r;
}

// Both halves of a tile copy ask this of the source resource, never the destination, so they agree
// on whether the waits take place.
bool Orders(const XferRequest* q) {
    return !(q->Source->PolicyFlags & kPolicySelfOrdered) && !(q->Flags & kXferCpuMapping);
}

// Value 1 skips the copies on both sides of staging, value 2 only the copy in; other values run
// both. The waits and signals do not depend on it.
UINT TileWord56(MgpuDevice* d) { return d->SettingsWord(MgpuSettings::XferTileWord56); }

struct RectU {
    UINT Left, Top, Right, Bottom;
};

D3D10_DDI_BOX MakeBox(UINT left, UINT top, UINT front, UINT right, UINT bottom, UINT back) {
    return D3D10_DDI_BOX{INT(left), INT(top), INT(front), INT(right), INT(bottom), INT(back)};
}

// An inverted box counts as empty, so a negative difference never turns into a huge unsigned size.
UINT BoxWidth(const D3D10_DDI_BOX& b) { return b.right > b.left ? UINT(b.right - b.left) : 0; }
UINT BoxHeight(const D3D10_DDI_BOX& b) { return b.bottom > b.top ? UINT(b.bottom - b.top) : 0; }

// A rectangle of the caller clipped to a subresource of width x height; the whole subresource
// for null.
RectU ClipRect(const RECT* r, UINT width, UINT height) {
    if (!r) return {0, 0, width, height};
    // The sign is tested before the cast: as a UINT, -8 would be huge and clamp to the far edge
    // instead of 0. On a 256 x 128 subresource, {-8, 0, 300, 50} becomes {0, 0, 256, 50}.
    auto clip = [](LONG v, UINT edge) { return v < 0 ? 0u : std::min(UINT(v), edge); };
    RectU out = {clip(r->left, width), clip(r->top, height), clip(r->right, width), clip(r->bottom, height)};
    // An inverted rectangle collapses to an empty one, so callers can subtract Left from Right
    // without wrapping.
    out.Right = std::max(out.Right, out.Left);
    out.Bottom = std::max(out.Bottom, out.Top);
    return out;
}

// A transfer record between two handle records, queued on the worker of `gpu`.
UINT QueueTransfer(XferStagingSet* set, QopHandleRecord* source, UINT sourceSub, const D3D10_DDI_BOX* sourceBox,
                   QopHandleRecord* destination, UINT destinationSub, const D3D10_DDI_BOX* destinationBox,
                   UINT context, UINT gpu) {
    MgpuDevice* d = set->Device;
    if (!d->Qop || !source || !destination) return 1;
    // Fields are written at fixed byte offsets and the gaps stay zero. The boxes go in by address,
    // so they must live at least until the queue call below returns.
    alignas(8) BYTE rec[kQopTransferRecordBytes] = {};
    WritePtr(rec, 0, source);
    Write32(rec, 8, sourceSub);
    WritePtr(rec, 16, sourceBox);
    WritePtr(rec, 24, destination);
    Write32(rec, 32, destinationSub);
    WritePtr(rec, 40, destinationBox);
    Write32(rec, 56, context);
    Write32(rec, 68, gpu);
    // The staging surface's size and pitch are filled in only from this interface level on; below
    // it both fields stay zero.
    if (d->Adapter && MgpuAdapter::IsKmdInterfaceAtLeast2000(d->Adapter)) {
        UINT pitch = 0;
        UINT64 size = 0;
        XferStagingSet::QueryLayout(set, &pitch, &size);
        Write64(rec, 72, size);
        Write32(rec, 80, pitch);
    }
    return d->Qop->QueueTransferResource(rec);
}

// Notes g's current batch on the resource's allocation and on the set. The set is stamped even if
// GPU g has no allocation for the subresource.
void StampBatchIds(XferStagingSet* set, MgpuResource* r, UINT subresource, UINT g) {
    MgpuDevice* d = set->Device;
    INT64 id = GpuMtCurrentBatchId(&d->GpuMt, g);
    if (MgpuAllocation* a = r->GetAllocation(g, subresource)) a->LastUseBatch[g] = id;
    set->LastBatch[g] = id;
}

// The context a copy on GPU g may use: the copy engine only where it is open and, where the
// device synchronises through kernel contexts, has a kernel handle.
UINT EffectiveContext(MgpuDevice* d, UINT context, UINT g) {
    // The range test has to precede the array lookup. Any failed condition falls back to context
    // 0, so the caller's waits and signals go to a context that can carry them out.
    if (context != 1 || g >= kMgpuDeviceMaxGpus || !d->CopyEngineOpen[g]) return 0;
    return HasGpu(d->ContextSyncGpuMask, g) && !d->CopyContextSyncHandles[g] ? 0u : 1u;
}

// The CPU-mapping path: the resource's subresource mapped and unmapped on g with the policy's
// current GPU switched to g.
void MapThroughCpu(MgpuDevice* d, MgpuResource* r, UINT subresource, UINT g) {
    if (!r || !d->Policy) return;
    // The current GPU is device-wide policy state, so it is put back on exit, including when the
    // map yields no pointer and the unmap is skipped.
    UINT previous = d->Policy->CurrentGpu;
    d->Policy->SetCurrentGpu(g);
    MapRequest map = {};
    map.Subresource = subresource;
    r->Lock(d, &map);
    if (map.pData) {
        UnmapRequest unmap = {subresource, 0};
        r->Unlock(d, &unmap);
    }
    d->Policy->SetCurrentGpu(previous);
}

UINT QueueQopCopy(XferEngine* e, XferRequest* q, XferStagingSet* set, const D3D10_DDI_BOX* sourceBox,
                  const D3D10_DDI_BOX* stagingBox, UINT subresource) {
    MgpuDevice* d = e->Device;
    UINT s = q->SourceGpu;
    // The queued call is not used for GPU 0 of a foreign-GPU-0 system. The failure code lets
    // CopyTileToStaging try the policy's copy; TransferOneStep has no such fallback and just
    // returns it.
    if (IsOnForeignGpu0(d) && s == 0) return 1;
    return QueueTransfer(set, q->Source->GetQopHandle(subresource, s, s), q->Source->MapSubresourceIndex(subresource, s),
                         sourceBox, XferStagingSet::GetGpuMapping(set, s), 0, stagingBox, q->SourceContext, s);
}

UINT QueueQopCopyFromStaging(XferEngine* e, XferRequest* q, XferStagingSet* set, const D3D10_DDI_BOX* stagingBox,
                             const D3D10_DDI_BOX* destinationBox, UINT subresource, UINT g) {
    MgpuDevice* d = e->Device;
    // Starts as a failure so that foreign GPU 0, which skips the queued call, still returns an
    // error when there is no policy to copy with.
    UINT r = 1;
    if (!IsOnForeignGpu0(d) || g != 0) {
        r = QueueTransfer(set, XferStagingSet::GetGpuMapping(set, g), 0, stagingBox,
                          q->Destination->GetQopHandle(subresource, g, g),
                          q->Destination->MapSubresourceIndex(subresource, g), destinationBox, q->DestinationContext, g);
        if (r == 0) return 0;
        // A failed copy-engine request ends here: the policy's copy is a fallback for the main
        // context.
        if (q->DestinationContext == 1) return r;
    }
    if (!d->Policy) return r;
    return d->Policy->CopyRegionOnGpu(g, set->PolicySurface(g), 0, stagingBox, q->Destination, subresource,
                                      destinationBox);
}

UINT CopyTileToStaging(XferEngine* e, XferRequest* q, XferStagingSet* set, const D3D10_DDI_BOX* sourceBox,
                       const D3D10_DDI_BOX* stagingBox, UINT subresource) {
    MgpuDevice* d = e->Device;
    UINT s = q->SourceGpu;
    UINT c = EffectiveContext(d, q->SourceContext, s);
    bool orders = Orders(q);
    // The set may still hold a tile from its previous round. Without this wait the copy below
    // could overwrite it before the GPUs in PendingReaders have read it.
    if (orders) XferStagingSet::Wait(set, 0, set->PendingReaders, s, c);
    if (orders && c == 1 && (q->Flags & kXferCopyEngineWaitsBefore)) d->SyncGpusThroughStaging(s, 3, s, 0, s, 1);
    UINT word56 = TileWord56(d);
    bool copied = false;
    if (word56 != 1 && word56 != 2) {
        UINT r = QueueQopCopy(e, q, set, sourceBox, stagingBox, subresource);
        // A request for the copy engine keeps its error; others get a second try through the
        // policy's copy, using the set's surface on the source GPU.
        if (r != 0 && q->SourceContext != 1 && d->Policy) {
            r = d->Policy->CopyRegionOnGpu(s, q->Source, subresource, sourceBox, set->PolicySurface(s), 0, stagingBox);
        }
        if (r != 0) {
            // The destinations will not run for this tile, so they will never signal slot 0. The
            // source signals it for itself and becomes the only pending reader, which lets the
            // set's next wait finish.
            if (orders) {
                XferStagingSet::Signal(set, 0, 1u << s, s, c);
                set->PendingReaders = 1u << s;
            }
            return r;
        }
        copied = true;
    }
    if (!(q->Source->PolicyFlags & kPolicySelfOrdered)) {
        if (q->Flags & kXferCpuMapping) {
            MapThroughCpu(d, set->PolicySurface(s), 0, s);
        } else {
            // Queued after the copy, so a destination released by slot 1 finds the tile complete.
            // A skipped copy signals as well, since the destinations wait regardless.
            XferStagingSet::Signal(set, 1, q->DestinationGpus, s, c);
            if (c == 1 && (q->Flags & kXferCopyEngineWaitsAfter)) d->SyncGpusThroughStaging(s, 4, s, 1, s, 0);
        }
    }
    if (copied) StampBatchIds(set, q->Source, subresource, s);
    return 0;
}

// Every destination GPU is visited; the first failure is the result.
UINT CopyTileFromStaging(XferEngine* e, XferRequest* q, XferStagingSet* set, const D3D10_DDI_BOX* stagingBox,
                         const D3D10_DDI_BOX* destinationBox, UINT subresource) {
    MgpuDevice* d = e->Device;
    bool orders = Orders(q);
    // A tile wholly past the destination's edge arrives with an empty box. Only its copy is
    // dropped; the wait and signal still run, keeping the slots paired for the set's next use.
    bool empty = BoxWidth(*stagingBox) == 0 || BoxHeight(*stagingBox) == 0;
    UINT first = 0;
    for (UINT g = 0; g < kMgpuDeviceMaxGpus; ++g) {
        if (!HasGpu(q->DestinationGpus, g)) continue;
        if (orders) XferStagingSet::Wait(set, 1, 1u << g, g, q->DestinationContext);
        bool copied = false;
        if (TileWord56(d) != 1 && !empty) {
            UINT r = QueueQopCopyFromStaging(e, q, set, stagingBox, destinationBox, subresource, g);
            // A failure on one GPU does not stop the loop, because the remaining destinations must
            // still take their wait and give their signal.
            if (r != 0 && first == 0) first = r;
            copied = r == 0;
        }
        if (!(q->Source->PolicyFlags & kPolicySelfOrdered)) {
            if (q->Flags & kXferCpuMapping) {
                MapThroughCpu(d, q->Destination, subresource, g);
            } else {
                // Sent even when the copy failed: the source's next wait on this set names every
                // destination GPU, and a missing signal would hold it up.
                XferStagingSet::Signal(set, 0, 1u << g, g, q->DestinationContext);
            }
        }
        if (copied) StampBatchIds(set, q->Destination, subresource, g);
    }
    return first;
}

bool DescribeTiled(XferEngine* e, const XferRequest* q, XferStagingDesc* desc) {
    (void)q;
    UINT f = desc->Format;
    if (IsBufferFormat(f)) {
        // The budget is used directly as the width, with no division by an element size.
        desc->WidthTexels = desc->WidthBlocks = e->StagingBudget;
        desc->HeightTexels = desc->HeightBlocks = 1;
        desc->Dimension = 1;
    } else {
        // The largest power-of-two square that fits the budget. With 8388608 bytes and 4 bytes per
        // element, 2097152 elements have root 1448, which rounds down to 1024 x 1024, or 4 MiB.
        // For block-compressed formats the side counts blocks, so the texel size is four times
        // larger.
        UINT64 side = IntegerSqrt(e->StagingBudget / BytesPerElement(INT(f)));
        UINT blocks = 1u << Log2Floor(side);
        desc->WidthBlocks = desc->HeightBlocks = blocks;
        desc->WidthTexels = desc->HeightTexels = IsBlockCompressed(INT(f)) ? 4 * blocks : blocks;
        desc->Dimension = 2;
    }
    desc->Depth = 1;
    return true;
}

void DescribeStaging(XferEngine* e, const XferRequest* q, bool tiled, XferStagingDesc* desc) {
    MgpuDevice* d = e->Device;
    MgpuResource* r = q->Source;
    *desc = {};
    desc->Format = UINT(r->Desc.Format);
    desc->Flags = (r->Desc.PropertyFlags & kPropertyFlag6) ? 1u : 0u;
    // CPU mapping replaces the slot signals, so such sets are made without sync objects.
    desc->SyncCount = (q->Flags & kXferCpuMapping) ? 0 : e->StagingSyncCount;
    if (tiled) {
        DescribeTiled(e, q, desc);
    } else {
        desc->Dimension = r->Desc.ResourceDimension;
        desc->Depth = r->Desc.Depth;
        desc->WidthTexels = r->Desc.Width;
        desc->HeightTexels = r->Desc.Height;
        UINT b = IsBlockCompressed(r->Desc.Format) ? 4 : 1;
        desc->WidthBlocks = desc->WidthTexels / b;
        desc->HeightBlocks = desc->HeightTexels / b;
    }
    desc->ActiveGpus = d->ActiveGpuMask;
    // Format 22, or 21 when the setting is 1, clears Gpu0Source under a policy with the retry-ring
    // flag, whatever CanCopyFromGpu0 would say.
    bool rgbRule = d->Policy && (d->Policy->Flags & kPolicyFlagRetryRing) &&
                   (desc->Format == 22 || (desc->Format == 21 && d->SettingsWord(MgpuSettings::Rgb32Word227) == 1));
    desc->Gpu0Source = rgbRule ? 0 : XferEngine::CanCopyFromGpu0(e, q->SourceGpu);
    desc->DepthOverride = IsOnForeignGpu0(d) ? 0 : 1;
}

void FreeRingSets(StagingRing* ring) {
    // Walks every slot rather than Count, because a ring that failed halfway is freed before Count
    // is set. Destroy therefore has to accept null.
    for (XferStagingSet*& s : ring->Sets) {
        XferStagingSet::Destroy(s);
        s = nullptr;
    }
}

}  // namespace

UINT XferEngine::CanCopyFromGpu0(XferEngine* e, UINT gpu) {
    MgpuDevice* d = e ? e->Device : nullptr;
    return gpu == 0 && d && IsOnForeignGpu0(d) && d->Adapter->GetApiKind() == kAdapterApi9 ? 1u : 0u;
}

bool XferEngine::UseStaging(XferEngine* e, const XferRequest* q) {
    MgpuDevice* d = e->Device;
    MgpuResource* r = q->Source;
    // These requests need a surface of the resource's size: TransferOneStep moves a single tile,
    // so a budget-sized one could cut the region short.
    if (q->SourceContext == 1 || (q->Flags & kXferOneSided)) return false;
    if (r->PolicyFlags & kPolicyWholeSurface) return false;
    UINT mode = d->Adapter ? d->Adapter->Config.TopologyMode : 0;
    if ((mode == kTopologyModeDynamicOb || mode == kTopologyModeDynamicObTd) && (r->Desc.PropertyFlags & kPropertyFlag7)) {
        return false;
    }
    // With a foreign GPU 0, tiles are used only for Direct3D 9 and only when GPU 0 has a worker.
    // If the policy also has the GPU 0 copies flag, RGB32 feature formats follow a setting and
    // other formats need GPU 0 as the source.
    if (IsOnForeignGpu0(d)) {
        if (d->GetApiKind() != kAdapterApi9 || !d->GpuMt.GpuMtWorkers[0]) return false;
        if (d->Policy && (d->Policy->Flags & kPolicyFlagGpu0Copies)) {
            bool ok = d->IsRgb32FeatureFormat(r) ? d->SettingsWord(MgpuSettings::XferUseStaging) != 0
                                                 : CanCopyFromGpu0(e, q->SourceGpu) != 0;
            if (!ok) return false;
        }
    }
    return r->XferType != kXferTypeOneStep && r->XferType != kXferTypeTwoStep;
}

StagingRing* XferEngine::GetStagingRing(XferEngine* e, XferRequest* q) {
    if (!e || !q || !q->Source) return nullptr;
    MgpuResource* r = q->Source;
    bool tiled = UseStaging(e, q);
    XferStagingDesc desc;
    // Has to run before the lookup, since the key takes Gpu0Source from the description.
    DescribeStaging(e, q, tiled, &desc);
    StagingRingKey key = {};
    key.Format = UINT(r->Desc.Format);
    key.Gpu0Source = desc.Gpu0Source;
    key.VidPnSource = kNoVidPnSource;
    key.OneSided = (q->Flags & kXferOneSided) ? 1u : 0u;
    // Tiled keys leave the size at zero, so resources of different sizes but one format can share
    // a ring. Full-size rings must match exactly, and primaries are also kept apart by display
    // source.
    if (!tiled) {
        key.Width = r->Desc.Width;
        key.Height = r->Desc.Height;
        if (r->Desc.PropertyFlags & kResPrimary) key.VidPnSource = r->Desc.VidPnSourceId;
    }
    if (auto* found = static_cast<StagingRing*>(HashTableFind(e->StagingRings, &key))) return found;
    UINT count = std::clamp<UINT>(tiled ? e->TiledRingSize : e->DirectRingSize, 1, kStagingRingMaxSets);
    auto* ring = static_cast<StagingRing*>(PrivateHeapAlloc(sizeof(StagingRing)));
    if (!ring) return nullptr;
    *ring = {};
    for (UINT i = 0; i < count; ++i) {
        ring->Sets[i] = XferStagingSet::Create(e->Device, &desc);
        if (!ring->Sets[i]) {
            // The ring was zeroed before the loop, so the unfilled slots are null and a partly
            // built ring can go through the normal destroy path.
            FreeStagingRing(ring);
            return nullptr;
        }
    }
    ring->Count = count;
    ring->Current = 0;
    // Until the insert succeeds the ring belongs to this function, which is why a failure frees it
    // here. Afterwards the table holds it and later calls find it by key.
    if (HashTableInsert(e->StagingRings, ring, &key) != 0) {
        FreeStagingRing(ring);
        return nullptr;
    }
    return ring;
}

UINT XferEngine::TransferStaged(XferEngine* e, XferRequest* q, UINT sourceSub, UINT destinationSub, StagingRing* ring) {
    if (!e || !q || !ring || ring->Count == 0 || !q->Source || !q->Destination) return 1;
    const MgpuSubresource* ss = q->Source->GetSubresource(sourceSub);
    const MgpuSubresource* ds = q->Destination->GetSubresource(destinationSub);
    if (!ss || !ds) return 1;
    MgpuDevice* d = e->Device;
    const XferRegion* region = q->Region;
    RectU src = ClipRect(region ? region->SourceRect : nullptr, ss->Width, ss->Height);
    // ClipRect guarantees ordered edges, so neither subtraction wraps. An empty region gives zero
    // tiles below and the transfer returns 0.
    UINT width = src.Right - src.Left, height = src.Bottom - src.Top;
    UINT dl, dt, dr, db;
    if (region && region->DestinationRect) {
        const RECT* r = region->DestinationRect;
        dl = r->left < 0 ? 0 : UINT(r->left);
        dt = r->top < 0 ? 0 : UINT(r->top);
        dr = r->right < 0 ? 0 : UINT(r->right);
        db = r->bottom < 0 ? 0 : UINT(r->bottom);
    } else {
        dl = src.Left;
        dt = src.Top;
        dr = src.Right;
        db = src.Bottom;
    }
    // Nothing is written past the destination's edges.
    dr = std::min(dr, ds->Width);
    db = std::min(db, ds->Height);
    // Any set could supply the tile size, as all sets of a ring are made from one description.
    XferStagingSet* first = ring->Sets[ring->Current % ring->Count];
    UINT tw = first ? first->TileWidth : 0, th = first ? first->TileHeight : 0;
    if (tw == 0 || th == 0) return 1;
    // Rounds up so a partial tile is still visited: width 2500 with 1024-wide tiles gives 3523 /
    // 1024 = 3.
    UINT tilesX = (width + tw - 1) / tw, tilesY = (height + th - 1) / th;
    UINT depth = std::max<UINT>(1, ss->Depth);
    for (UINT z = 0; z < depth; ++z) {
        for (UINT ty = 0; ty < tilesY; ++ty) {
            for (UINT tx = 0; tx < tilesX; ++tx) {
                UINT sl = src.Left + tx * tw, st = src.Top + ty * th;
                // The last tile of a row or column is cut at the region's edge. In the 2500-wide
                // example with Left 0, tile 2 runs from 2048 to 2500. Each depth slice is tiled
                // separately.
                D3D10_DDI_BOX sourceBox = MakeBox(sl, st, z, std::min(sl + tw, src.Right), std::min(st + th, src.Bottom), z + 1);
                UINT l = dl + tx * tw, t = dt + ty * th;
                // The outer max keeps a tile beyond the destination empty instead of inverted.
                // With dr = 2000 and a tile starting at 2048, the right edge becomes 2048 and the
                // width 0.
                D3D10_DDI_BOX destinationBox =
                    MakeBox(l, t, z, std::max(l, std::min(l + tw, dr)), std::max(t, std::min(t + th, db)), z + 1);
                D3D10_DDI_BOX stagingBox = MakeBox(0, 0, 0, BoxWidth(sourceBox), BoxHeight(sourceBox), 1);
                // What comes out of staging fits the destination box.
                D3D10_DDI_BOX outBox = MakeBox(0, 0, 0, std::min(BoxWidth(sourceBox), BoxWidth(destinationBox)),
                                               std::min(BoxHeight(sourceBox), BoxHeight(destinationBox)), 1);
                XferStagingSet* set = ring->Sets[ring->Current % ring->Count];
                set->FrameStamp = d->FrameCounter;
                UINT r = CopyTileToStaging(e, q, set, &sourceBox, &stagingBox, sourceSub);
                if (r == 0) {
                    // After the copy out, the destinations become the readers that the set's next
                    // fill waits for, even if one of them failed, since they signal either way. A
                    // one-sided request hands back the set of its latest tile instead.
                    if (!(q->Flags & kXferOneSided)) {
                        r = CopyTileFromStaging(e, q, set, &outBox, &destinationBox, destinationSub);
                        set->PendingReaders = q->DestinationGpus;
                    } else {
                        q->Set = set;
                    }
                }
                // Advances before the error return, so the next transfer starts on a different set
                // from the one that failed.
                ring->Current = (ring->Current + 1) % ring->Count;
                if (r != 0) return r;
            }
        }
    }
    return 0;
}

UINT XferEngine::TransferOneStep(XferEngine* e, XferRequest* q, UINT subresource) {
    if (!e || !q || !q->Set || !q->Source) return 1;
    const MgpuSubresource* ss = q->Source->GetSubresource(subresource);
    if (!ss) return 1;
    XferStagingSet* set = q->Set;
    RectU src = ClipRect(q->Region ? q->Region->SourceRect : nullptr, ss->Width, ss->Height);
    UINT depth = std::max<UINT>(1, ss->Depth);
    // Takes at most one tile from the region's top left corner, but all depth slices at once,
    // unlike TransferStaged.
    D3D10_DDI_BOX box = MakeBox(src.Left, src.Top, 0, std::min(src.Left + set->TileWidth, src.Right),
                                std::min(src.Top + set->TileHeight, src.Bottom), depth);
    D3D10_DDI_BOX stagingBox = MakeBox(0, 0, 0, BoxWidth(box), BoxHeight(box), depth);
    set->FrameStamp = e->Device->FrameCounter;
    UINT r = QueueQopCopy(e, q, set, &box, &stagingBox, subresource);
    if (r != 0 || !q->Region) return r;
    // Each destination finds the region in its cell for the second step; a region that cannot
    // be kept fails the step.
    for (UINT g = 0; g < kMgpuDeviceMaxGpus; ++g) {
        // The copy is already queued at this point, so a failure here reports an error without
        // undoing it. Without a region nothing is recorded.
        if (HasGpu(q->DestinationGpus, g) && q->Source->AppendXferPending(q->SourceGpu, g, subresource, q->Region) != 0) {
            return 1;
        }
    }
    return 0;
}

UINT XferEngine::TransferTwoStep(XferEngine* e, XferRequest* q, UINT subresource, UINT mode) {
    (void)mode;
    // The destination mask must be non-zero, because the search for its lowest GPU below has no
    // other bound.
    if (!e || !q || !q->Set || !q->Source || !q->Destination || q->DestinationGpus == 0) return 1;
    const MgpuSubresource* ss = q->Source->GetSubresource(subresource);
    const MgpuSubresource* ds = q->Destination->GetSubresource(subresource);
    if (!ss || !ds) return 1;
    XferStagingSet* set = q->Set;
    UINT g = 0;
    while (!HasGpu(q->DestinationGpus, g)) ++g;
    RectU src = ClipRect(q->Region ? q->Region->SourceRect : nullptr, ss->Width, ss->Height);
    UINT dl = src.Left, dt = src.Top;
    if (q->Region && q->Region->DestinationRect) {
        dl = q->Region->DestinationRect->left < 0 ? 0 : UINT(q->Region->DestinationRect->left);
        dt = q->Region->DestinationRect->top < 0 ? 0 : UINT(q->Region->DestinationRect->top);
    }
    // Capped at the tile size, because TransferOneStep put no more than one tile into the set.
    UINT w = std::min(src.Right - src.Left, set->TileWidth), h = std::min(src.Bottom - src.Top, set->TileHeight);
    UINT depth = std::max<UINT>(1, ss->Depth);
    D3D10_DDI_BOX destinationBox = MakeBox(dl, dt, 0, std::max(dl, std::min(dl + w, ds->Width)),
                                           std::max(dt, std::min(dt + h, ds->Height)), depth);
    // Sized from the clipped destination, so both boxes match and staging texels past the
    // destination's edge are left behind. If 100 columns were staged but only 60 fit, 60 are read.
    D3D10_DDI_BOX stagingBox = MakeBox(0, 0, 0, BoxWidth(destinationBox), BoxHeight(destinationBox), depth);
    set->FrameStamp = e->Device->FrameCounter;
    UINT r = QueueQopCopyFromStaging(e, q, set, &stagingBox, &destinationBox, subresource, g);
    StampBatchIds(set, q->Destination, subresource, g);
    return r;
}

void XferEngine::FreeStagingRing(void* value) {
    auto* ring = static_cast<StagingRing*>(value);
    if (!ring) return;
    FreeRingSets(ring);
    PrivateHeapFree(ring);
}

void XferEngine::ReleaseGpus(XferEngine* e, UINT mask) {
    if (!e || !e->StagingRings) return;
    // The mask travels by address as the callback's context, so the parameter itself must outlive
    // the walk over the table.
    HashTableForEach(
        e->StagingRings,
        [](void* value, void* context) {
            auto* ring = static_cast<StagingRing*>(value);
            UINT m = *static_cast<UINT*>(context);
            for (XferStagingSet* s : ring->Sets) XferStagingSet::ReleaseGpus(s, m);
        },
        &mask);
}

}  // namespace tdn
