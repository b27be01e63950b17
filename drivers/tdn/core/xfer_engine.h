// The cross-GPU transfer engine: copies a subresource region of a multi-GPU resource from the
// copy of one GPU (the source) into the copies of other GPUs (the destinations) through staging
// sets.
//
// The engine keeps rings of staging sets in a bounded table keyed by format (and size for
// full-size rings). A transfer cuts its region into tiles of the staging budget and moves each
// tile through the next set of the ring: the source's worker waits until the readers of the
// set's previous tile are done (slot 0), copies the tile in and signals each destination
// (slot 1); each destination's worker waits for that signal, copies the tile out and signals
// that it is done. So the source can fill set k + 1 while the destinations still read set k.
// The copies are queued cross-GPU transfer calls; the policy's own GPU copy is the fallback.
// Used under the device lock.
#pragma once

#include "base/hash_table.h"
#include "ddi/d3d10umddi.h"
#include "win32/win32.h"

namespace tdn {

class MgpuDevice;
class MgpuResource;
struct XferStagingSet;

constexpr UINT kStagingRingMaxSets = 8;

// The ring table's key (24 bytes).
struct StagingRingKey {
    UINT Format;
    UINT Width;   // full-size rings: the resource's; tiled rings 0
    UINT Height;
    UINT Gpu0Source;
    UINT VidPnSource;  // full-size rings of primaries: the display source; else kNoVidPnSource
    UINT OneSided;
};
static_assert(sizeof(StagingRingKey) == 24, "24-byte key");

struct StagingRing {
    XferStagingSet* Sets[kStagingRingMaxSets];
    UINT Current;  // the set of the next tile
    UINT Count;    // sets made
};

// The region of a transfer.
struct XferRegion {
    UINT SourceSubresource;
    UINT DestinationSubresource;
    const RECT* SourceRect;       // null: the whole subresource
    const RECT* DestinationRect;  // null: at the source rectangle
    UINT Flags;                   // bit 0: this subresource pair only
};

// Request flags.
enum : UINT {
    kXferCopyEngineWaitsAfter = 1u << 0,   // the main context waits for the copy engine after the copy
    kXferCopyEngineWaitsBefore = 1u << 1,  // the copy engine waits for the main context first
    kXferCpuMapping = 1u << 2,             // no staging objects: tiles move by CPU mapping
    kXferOneSided = 1u << 3,               // stop after the copy into staging; the set comes back
    kXferWaitResourceSync = 1u << 4,
    kXferSignalResourceSync = 1u << 5,
};

struct XferRequest {
    MgpuResource* Source;
    MgpuResource* Destination;
    UINT SourceGpu;
    UINT DestinationGpus;
    UINT SourceContext;       // 1: the GPU's copy-engine context
    UINT DestinationContext;
    UINT Flags;
    const XferRegion* Region;
    XferStagingSet* Set;      // out: the set of a one-sided transfer
};

struct XferEngine {
    MgpuDevice* Device;
    HashTable* StagingRings;
    UINT DirectRingSize;
    UINT TiledRingSize;
    UINT StagingSyncCount;
    UINT StagingBudget;

    // The ring of the request's kind, made on first use; null when a set cannot be made.
    static StagingRing* GetStagingRing(XferEngine* engine, XferRequest* request);
    // The region of one subresource pair, tile by tile: 0, or the first failure (the tiles
    // after it are not copied).
    static UINT TransferStaged(XferEngine* engine, XferRequest* request, UINT sourceSubresource,
                               UINT destinationSubresource, StagingRing* ring);
    // The split form: the region's first tile into the request's set now ...
    static UINT TransferOneStep(XferEngine* engine, XferRequest* request, UINT subresource);
    // ... and out of it into the lowest destination GPU when that GPU begins its access.
    static UINT TransferTwoStep(XferEngine* engine, XferRequest* request, UINT subresource, UINT mode);
    // The destroy function of the ring table: the ring's sets, then the ring.
    static void FreeStagingRing(void* ring);
    // 1 only for GPU 0 of a foreign-GPU-0 system serving Direct3D 9.
    static UINT CanCopyFromGpu0(XferEngine* engine, UINT gpu);
    // True when the request moves in tiles of the budget, false for one surface of the
    // resource's size.
    static bool UseStaging(XferEngine* engine, const XferRequest* request);
    // Every ring's sets give up the GPUs of mask.
    static void ReleaseGpus(XferEngine* engine, UINT mask);
};

}  // namespace tdn
