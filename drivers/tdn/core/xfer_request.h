// What the policy asks of a resource when a GPU must read contents another GPU produced: the
// transfer record of MgpuResource::Transfer, and the resource's own synchronisation pairs.
#pragma once

#include "core/xfer_engine.h"
#include "win32/win32.h"

#include <cstddef>

namespace tdn {

class MgpuResource;
class MgpuSyncObject;
struct XferStagingSet;

// A box read as {left, top, right, bottom}.
struct TransferRegion {
    UINT SourceSubresource;
    UINT DestinationSubresource;
    const UINT* SourceBox;       // null: the whole source subresource
    const UINT* DestinationBox;  // null: the source box
    UINT Flags;                  // bit 0: only this subresource pair
};
static_assert(sizeof(TransferRegion) == 32, "32 bytes");

// TransferRecord::Flags.
enum : UINT {
    kTransferStagingValue = 0x1,
    kTransferSourceWaitsForDestination = 0x2,
    kTransferDestinationWaitsForSource = 0x4,
    kTransferCopyEngineWaitsForMain = 0x8,
    kTransferMainWaitsForCopyEngine = 0x10,
    kTransferCpuMapping = 0x20,
    kTransferPrepare25 = 0x40,
    kTransferDirect = 0x80,
    kTransferForceStaging = 0x100,
    kTransferOneSided = 0x200,
    kTransferMainWaitsAfter = 0x400,
    kTransferListEntries = 0x800,
    kTransferServiceBit3 = 0x1000,
    kTransferWaitResourceSync = 0x4000,
    kTransferSignalResourceSync = 0x8000,
};

struct TransferRecord {
    UINT Flags;
    UINT SourceGpu;
    MgpuResource* Destination;
    UINT DestinationGpus;
    XferStagingSet* StagingSet;
    UINT StagingValue;
    UINT SourceContext;
    UINT Result;
    UINT Reserved44;
    UINT DestinationContext;
    UINT Reserved52;
    const TransferRegion* Region;
    UINT SourceListEntry;
    UINT DestinationListEntry;
};
static_assert(sizeof(TransferRecord) == 72, "72 bytes");
static_assert(offsetof(TransferRecord, Destination) == 8 && offsetof(TransferRecord, StagingSet) == 24 &&
                  offsetof(TransferRecord, DestinationContext) == 48 && offsetof(TransferRecord, Region) == 56 &&
                  offsetof(TransferRecord, SourceListEntry) == 64,
              "offsets");

// The resource's synchronisation pairs, made on first use.
struct ResourceSyncBlock {
    MgpuSyncObject* First[4];
    MgpuSyncObject* Second[4];
    UINT PendingCount[4];
    UINT64 FirstValue[4];
    UINT Signalled[4];
    UINT64 SecondValue[4];
};

// A transfer region as the engine takes it; the rectangles live in the caller's records.
void ToXferRegion(const TransferRegion* from, XferRegion* to, RECT* sourceRect, RECT* destinationRect);

// XferType values (the application's transfer control).
enum : UINT {
    kXferTypeDefault = 0,
    kXferTypeDisabled = 1,
    kXferType1StepPeer2Peer = 2,
    kXferType2StepNoBroadcast = 3,
    kXferType2StepBroadcast = 4,
};

// A second step waiting in an access cell: the region of its first step, copied.
struct XferPendingEntry {
    XferPendingEntry* Next;
    UINT Subresource;
    UINT Mode;
    XferRegion Region;
    RECT SourceRect;
    RECT DestinationRect;
};

struct XferAccessCell {
    UINT Count;
    XferPendingEntry* Pending;
};

// The access tracking of a resource whose transfers the application controls (types 2-4).
struct XferTrackingArea {
    UINT AccessMask;                                 // type 2: GPUs with an open access
    XferStagingSet** StagingSetArrays[4];            // types 3, 4: one set per subresource
    MgpuSyncObject* AccessSignal[4];
    MgpuSyncObject* AccessWait[4];
    MgpuSyncObject* CellSignal[4][4];
    MgpuSyncObject* CellWait[4][4];
    UINT ObjectsMade;
    UINT FenceObjectsMade;
    XferAccessCell Cells[4][4];
    UINT OneStepTargets[4];
    UINT OneStepPending[4];
    MgpuSyncObject* FenceObjects[4][2];
    // The AFR policy's bracket state: per GPU whether its release object (type 2) was signalled
    // and not yet waited, whether its second hint object was, and (types 3, 4) the GPUs whose
    // wait objects it must wait on before its next first step.
    UINT ReleasePending;
    UINT HintPending;
    UINT StepWaitMask[4];
};

// Per GPU 16 semaphores, or one counting object in the first place.
struct SemaphoreSets {
    MgpuSyncObject* Objects[4][16];
    UINT Counting;
};

}  // namespace tdn
