// Staging sets of cross-GPU transfers.
//
// A copy from one GPU's copy of a resource into another's goes through a staging surface that
// every GPU of the device can reach. One set is such a surface with its per-GPU mappings and the
// synchronisation objects that order its writer and its readers:
// - slot 0 of GPU g: signalled by g when it has read the set, waited on by the next writer;
// - slot 1 of GPU g: signalled by the writer when a tile is in the set for g, waited on by g
//   before it reads.
// On systems whose GPU 0 is another maker's, the surfaces are ordinary multi-GPU resources the
// policy makes, and four objects stand in GPU 0's and GPU 1's slots 0 and 1.
// Sets are used under the device lock by the transfer engine.
#pragma once

#include "adapter/qop_service_table.h"
#include "win32/win32.h"

namespace tdn {

class MgpuDevice;
class MgpuResource;
class MgpuSyncObject;

constexpr UINT kStagingMaxGpus = 4;
constexpr UINT kStagingSlots = 4;

// What a set is made from.
struct XferStagingDesc {
    UINT WidthTexels;
    UINT HeightTexels;
    UINT Dimension;
    UINT Depth;
    UINT Format;
    UINT WidthBlocks;
    UINT HeightBlocks;
    UINT SyncCount;  // synchronisation objects per GPU, 0 to 4
    UINT Gpu0Source;
    UINT SlotInitial[kStagingSlots];
    UINT ActiveGpus;
    UINT DepthOverride;  // depth of the shared surface; 0 takes Depth
    UINT Flags;          // bit 0: the resource's property flag bit 6
    UINT Reserved;
};

// The two staging resources of the foreign-GPU-0 form (the second may be absent).
// The staging surfaces a policy makes for a set: the staging resource, and for its fallback a
// second resource over the first one's CPU mapping; the system memory behind the first (page
// aligned, freed with the set) or null.
struct StagingSurface {
    BYTE* SystemMemory;
    UINT RowPitch;
    MgpuResource* Resource;
    MgpuResource* MappedResource;
};

struct XferStagingSet {
    static XferStagingSet* Create(MgpuDevice* device, const XferStagingDesc* desc);
    static void Destroy(XferStagingSet* set);
    // GPU gpu waits on (signals) the slot's object of every GPU of ownerMask that has one:
    // 0, or the first failure (every object is still visited).
    static UINT Wait(XferStagingSet* set, UINT slot, UINT ownerMask, UINT gpu, UINT flags);
    static UINT Signal(XferStagingSet* set, UINT slot, UINT ownerMask, UINT gpu, UINT flags);
    // The surface as seen from gpu, mapped on first use; null when it cannot be.
    static QopHandleRecord* GetGpuMapping(XferStagingSet* set, UINT gpu);
    static void QueryLayout(XferStagingSet* set, UINT* pitchOut, UINT64* sizeOut);
    // Gives up the layout and lets the drivers age the surface (mode 0 waits for the readers).
    static void Age(XferStagingSet* set, UINT mode);
    // Drops what the set holds on the GPUs of mask.
    static void ReleaseGpus(XferStagingSet* set, UINT mask);

    // The staging resource of the foreign-GPU-0 form a source or destination GPU uses: the
    // second for GPUs other than 0 when there is one, else the first; null in the normal form.
    MgpuResource* PolicySurface(UINT gpu) const;

    // Fields in order.
    MgpuDevice* Device;
    QopHandleRecord* Mappings[kStagingMaxGpus];
    MgpuSyncObject* SyncObjects[kStagingMaxGpus][kStagingSlots];
    UINT TileWidth;
    UINT TileHeight;
    UINT Dimension;
    UINT Depth;
    UINT Format;
    UINT WidthBlocks;
    UINT HeightBlocks;
    UINT SyncCount;
    UINT PendingReaders;
    StagingSurface* SharedSurfaces;
    UINT MappedGpus;
    UINT FrameStamp;
    UINT LayoutPending;
    UINT LayoutPitch;
    UINT64 LayoutSize;
    INT64 LastBatch[kStagingMaxGpus];
};

}  // namespace tdn
