// The policy's handlers of tiled resources: each runs on the GPUs that hold the resources it
// names, and the tiled resource is valid afterwards only there.
#include "core/entry_records.h"
#include "core/mgpu_allocation.h"
#include "core/mgpu_device.h"
#include "core/mgpu_policy.h"
#include "core/mgpu_resource.h"
#include "core/mgpu_view.h"
#include "policy/policy_loops.h"

namespace tdn {

namespace {

// A null resource counts as an empty mask, so a mapping copy without a source intersects down to
// no GPU.
UINT MaskOf(const MgpuResource* r) { return r ? r->GpuMask : 0; }

// A barrier's object: kind 0 a resource, another kind a view.
UINT BarrierObjectMask(UINT kind, const void* object) {
    // Both branches dereference the object at once, so BaseTiledResourceBarrier tests each pointer
    // before it calls here.
    if (kind == 0) return static_cast<const MgpuResource*>(object)->GpuMask;
    return static_cast<const MgpuView*>(object)->GpuMask;
}

}  // namespace

void MgpuPolicy::BaseUpdateTileMappings(TileMappingUpdateArgs* args) {
    MgpuDevice* d = PolicyDevice();
    if (!d || !args || !args->TiledResource) return;
    UINT mask = args->TiledResource->GpuMask;
    // A GPU needs both the tiled resource and the pool to take the mapping: masks 0b011 and 0b110
    // leave GPU 1 alone. Without a pool the tiled resource's own mask stands.
    if (args->TilePool) mask &= args->TilePool->GpuMask;
    ForEachGpuOf(this, mask, [&](UINT g) { d->UpdateTileMappingsOnGpu(g, args); });
    MarkWrittenOn(args->TiledResource, mask);
}

void MgpuPolicy::BaseCopyTileMappings(TileMappingCopyArgs* args) {
    MgpuDevice* d = PolicyDevice();
    if (!d || !args || !args->Destination) return;
    const UINT mask = args->Destination->GpuMask & MaskOf(args->Source);
    ForEachGpuOf(this, mask, [&](UINT g) { d->CopyTileMappingsOnGpu(g, args); });
    MarkWrittenOn(args->Destination, mask);
}

void MgpuPolicy::BaseCopyTiles(TileCopyArgs* args) {
    MgpuDevice* d = PolicyDevice();
    if (!d || !args || !args->TiledResource) return;
    UINT mask = args->TiledResource->GpuMask;
    MgpuResource* buffer = args->Buffer;
    if (buffer && (args->Flags & kTileCopyBufferToTiled)) {
        // The buffer is realised on the GPUs it lacks (a dynamic one is served by its ring).
        const UINT missing = mask & ~buffer->GpuMask;
        if (missing && buffer->CurrentAllocation && !(buffer->Desc.PropertyFlags & kResDynamic)) {
            for (UINT g = 0; g < GpuSlots(); ++g) {
                if (!(missing & (1u << g))) continue;
                // A GPU joins the buffer's mask after its own creation succeeded, so the mask
                // gains no GPU without an allocation. Creating them one by one keeps one GPU's
                // failure from costing the others their bits.
                if (buffer->CurrentAllocation->CreateOnGpus(d, buffer, 1u << g, nullptr, 0)) buffer->GpuMask |= 1u << g;
            }
        }
        // The copies below read the buffer on each GPU of the mask, so its contents are brought up
        // to date there first.
        MakeResourceValid(buffer, mask, kReasonCopyTilesSource);
    } else if (args->Flags & kTileCopyTiledToBuffer) {
        // Copying out needs the buffer on the same GPU, so GPUs without it drop out; a null buffer
        // leaves the mask at 0.
        mask &= MaskOf(buffer);
        MakeResourceValid(args->TiledResource, mask, kReasonCopyTilesSource);
    }
    ForEachGpuOf(this, mask, [&](UINT g) { d->CopyTilesOnGpu(g, args); });
    MarkWrittenOn(args->TiledResource, mask);
}

void MgpuPolicy::BaseUpdateTiles(TileUpdateArgs* args) {
    MgpuDevice* d = PolicyDevice();
    if (!d || !args || !args->Destination) return;
    const UINT mask = args->Destination->GpuMask;
    ForEachGpuOf(this, mask, [&](UINT g) { d->UpdateTilesOnGpu(g, args); });
    MarkWrittenOn(args->Destination, mask);
}

void MgpuPolicy::BaseTiledResourceBarrier(TiledBarrierArgs* args) {
    MgpuDevice* d = PolicyDevice();
    if (!d || !args) return;
    UINT mask = 0;
    if (args->Before && args->After) {
        // A barrier between two objects runs where both live: masks 0b011 and 0b001 leave GPU 0.
        mask = BarrierObjectMask(args->BeforeKind, args->Before) & BarrierObjectMask(args->AfterKind, args->After);
    } else if (args->Before) {
        mask = BarrierObjectMask(args->BeforeKind, args->Before);
    } else if (args->After) {
        mask = BarrierObjectMask(args->AfterKind, args->After);
    } else {
        // With neither object named the barrier covers the adapter's whole mask, and without an
        // adapter it has no GPU to run on.
        mask = d->Adapter ? d->Adapter->GpuMask : 0;
    }
    ForEachGpuOf(this, mask, [&](UINT g) { d->TiledResourceBarrierOnGpu(g, args); });
}

void MgpuPolicy::BaseGetMipPacking(MipPackingArgs* args) {
    MgpuDevice* d = PolicyDevice();
    if (!d || !args || !args->TiledResource) return;
    const UINT mask = args->TiledResource->GpuMask;
    // The answering GPU must belong to the adapter and hold the resource. A result at or past
    // GpuSlots() counts as no such GPU, and the caller's cells then stay untouched.
    const UINT first = LowestGpu((d->Adapter ? d->Adapter->GpuMask : 0) & mask);
    // Each GPU answers into cells of its own; the first GPU's answers are the caller's.
    auto ask = [&](UINT g, UINT* mips, UINT* tiles) {
        UINT mipCell = 0, tileCell = 0;
        // A count the caller did not ask for stays null in the copy too, so each GPU gets the same
        // request.
        MipPackingArgs own = {args->TiledResource, args->PackedMipCount ? &mipCell : nullptr,
                              args->PackedTileCount ? &tileCell : nullptr};
        d->GetMipPackingOnGpu(g, &own);
        if (mips) *mips = mipCell;
        if (tiles) *tiles = tileCell;
    };
    if (first < GpuSlots()) ask(first, args->PackedMipCount, args->PackedTileCount);
    // The other GPUs are asked as well and their answers dropped. The test against 32 keeps the
    // shift within the width of the mask.
    ForEachGpuOf(this, mask & ~(first < 32 ? 1u << first : 0), [&](UINT g) { ask(g, nullptr, nullptr); });
}

void MgpuPolicy::BaseResizeTilePool(TilePoolResizeArgs* args) {
    MgpuDevice* d = PolicyDevice();
    if (!d || !args || !args->TilePool) return;
    MgpuResource* pool = args->TilePool;
    const UINT mask = pool->GpuMask;
    // 32 lies past the last bit of a mask, so it can stand for no failure.
    UINT failed = 32;
    ForEachGpuUntil(this, mask, [&](UINT g) {
        if (d->ResizeTilePoolOnGpu(g, args) == 0) return false;
        failed = g;
        return true;
    });
    if (failed == 32) {
        pool->TilePoolSize = args->NewSize;
        return;
    }
    // The GPUs already resized go back to the old size, until one of them refuses.
    TilePoolResizeArgs back = {pool, pool->TilePoolSize};
    // The GPUs below the failed one are those already resized, given a walk in ascending order:
    // mask 0b1011 with GPU 3 failing leaves 0b0011. TilePoolSize changes on full success alone, so
    // it still holds the old size here.
    const UINT earlier = mask & ((1u << failed) - 1u);
    ForEachGpuUntil(this, earlier, [&](UINT g) { return d->ResizeTilePoolOnGpu(g, &back) != 0; });
}

}  // namespace tdn
