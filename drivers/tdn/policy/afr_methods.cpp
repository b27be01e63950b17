// The AFR present paths of the transfer methods: the render GPU showing its own frame (DVO,
// QDMA), the frame copied to the display GPU and shown there (Direct SW), and the frame going
// through the intermediate surfaces guarded by present-sync pairs (Indirect SW); the ring
// semaphores that keep the render GPUs in turn and the flip hand-over of the frame slots.
#include "policy/afr_policy.h"

#include "adapter/mgpu_adapter.h"
#include "base/byte_fields.h"
#include "base/heap.h"
#include "core/mgpu_allocation.h"
#include "core/mgpu_device.h"
#include "core/mgpu_resource.h"
#include "core/mgpu_sync_object.h"
#include "core/qop_device.h"
#include "core/xfer_request.h"
#include "core/xfer_staging.h"
#include "policy/base_policy.h"
#include "settings/mgpu_settings.h"

namespace tdn {
namespace {

// The hand-over record is zeroed in full and QueueHandover then fills its first 24 bytes, so the
// service reads the remaining bytes as zero.
constexpr SIZE_T kHandoverRecordBytes = 208;
constexpr SIZE_T kQdmaExtraRecordBytes = 200;

// Besides switching off the ring semaphores in PresentSwTransfer, this surface bit rules out the
// direct copy case in PresentIndirectSw.
constexpr UINT kPolicyNoRing = 1u << 0;
constexpr UINT kPolicyAllocationPair = 1u << 17;
constexpr UINT kPropGeometry = 1u << 29;
constexpr UINT kPropEverywhereOrDynamic = kResAllGpus | kResDynamic;
constexpr UINT kRingKind = 2;
// Families from this value up swap the roles of the two sync kinds: below it the slot hand-over
// goes with sync kind 0, from it on with sync kind 1, and then on an API 10 adapter.
constexpr UINT kNewFamily = 110;

constexpr UINT kSignal = 1;
constexpr UINT kWait = 0;

// A null object is ignored, so callers can pass a semaphore whose creation failed or a slot that
// has none. The flags go into the operation's second field, where the callers put the present's
// sync kind.
void SignalObject(MgpuSyncObject* object, UINT gpu, UINT flags) {
    if (!object) return;
    SyncOp op = {gpu, flags, 0, 0};
    MgpuSyncObject::Signal(object, &op);
}

void WaitObject(MgpuSyncObject* object, UINT gpu, UINT flags) {
    if (!object) return;
    SyncOp op = {gpu, flags, 0, 0};
    MgpuSyncObject::Wait(object, &op);
}

AllocationRef RefOf(MgpuResource* resource, UINT gpu, UINT subresource) {
    AllocationRef ref = {};
    if (resource) resource->GetAllocationRef(gpu, subresource, &ref);
    return ref;
}

struct RingTable {
    UINT Entries[4][4][4];
};
// An entry is indexed by display GPU, current GPU and ring owner. The current GPU's own semaphore
// is expected signalled unless that GPU directly follows the display GPU. With display 0, the row
// for current GPU 2 is {0, 0, 1, 0}, while the row for current GPU 1 is all zero, because
// PresentSwTransfer makes GPU 1 copy without a ring wait.
constexpr RingTable MakeRingTable() {
    RingTable t = {};
    for (UINT d = 0; d < 4; ++d) {
        for (UINT c = 0; c < 4; ++c) {
            for (UINT g = 0; g < 4; ++g) t.Entries[d][c][g] = (g == c && c != (d + 1) % 4) ? 1u : 0u;
        }
    }
    return t;
}
constexpr RingTable kRingTable = MakeRingTable();

}  // namespace

const UINT AfrPolicy::RingSyncExpected[4][4][4] = {
#define TDN_RING_ROW(d, c) {kRingTable.Entries[d][c][0], kRingTable.Entries[d][c][1], kRingTable.Entries[d][c][2], kRingTable.Entries[d][c][3]}
#define TDN_RING_PLANE(d) {TDN_RING_ROW(d, 0), TDN_RING_ROW(d, 1), TDN_RING_ROW(d, 2), TDN_RING_ROW(d, 3)}
    TDN_RING_PLANE(0), TDN_RING_PLANE(1), TDN_RING_PLANE(2), TDN_RING_PLANE(3),
#undef TDN_RING_PLANE
#undef TDN_RING_ROW
};

// ---- The ring semaphores and the frame slots.

void AfrPolicy::RingSyncOnGpu(UINT ringGpu, UINT gpu, UINT signal, UINT flags) {
    // ringGpu picks whose semaphore is used and gpu is where the operation runs; the two differ
    // when one GPU signals its successor. The bound check protects the index into
    // StagingSyncObjects, and the semaphore is made on first use.
    if (!Device || (PresentFlags & kPresentFlagCrossAdapterDisplay) || ringGpu >= kMgpuDeviceMaxGpus) return;
    if (!Device->StagingSyncObjects[ringGpu][kRingKind]) Device->CreateStagingSyncObject(ringGpu, kRingKind);
    MgpuSyncObject* ring = Device->StagingSyncObjects[ringGpu][kRingKind];
    if (signal) SignalObject(ring, gpu, flags);
    else WaitObject(ring, gpu, flags);
}

// Brings one ring semaphore to the count the table expects, so that the operation the caller
// queues next neither waits for a signal that is not coming nor signals a semaphore that is
// already at one. Callers therefore run it directly before RingSyncOnGpu.
void AfrPolicy::RestoreRingState(UINT gpu, UINT displayGpu, UINT fullscreen, MgpuResource* surface) {
    if (!Device || gpu >= kMgpuDeviceMaxGpus || (Device->Adapter && Device->Adapter->LinkKind5 == 1)) return;
    // A cross-adapter display takes no ring semaphore at all: none is made for it either.
    if (PresentFlags & kPresentFlagCrossAdapterDisplay) return;
    const UINT slots = GpuSlots();
    if (slots == 0) return;
    if (!Device->StagingSyncObjects[gpu][kRingKind]) Device->CreateStagingSyncObject(gpu, kRingKind);
    const MgpuSyncObject* ring = Device->StagingSyncObjects[gpu][kRingKind];
    const UINT signalled = ring && ring->Count == 1 ? 1u : 0u;
    // The second index is CurrentGpu, not the gpu argument. When a GPU prepares its successor's
    // semaphore the two differ, the expected value is 0, and a leftover signal is taken away
    // before the new one is given.
    if (signalled == RingSyncExpected[displayGpu & 3][CurrentGpu & 3][gpu & 3]) return;
    if (!signalled) {
        // A missing signal is given by the GPU before the owner in the ring, which is the one that
        // would normally have given it. Adding slots first keeps the unsigned value from wrapping:
        // for GPU 0 of 4 the result is (0 + 4 - 1) % 4 = 3.
        const UINT previous = (gpu + slots - 1) % slots;
        RingSyncOnGpu(gpu, previous, kSignal, NeedsPresentSync(previous, fullscreen, surface));
    } else {
        // A surplus signal is consumed on the owner itself, which returns the semaphore's count to
        // zero.
        RingSyncOnGpu(gpu, gpu, kWait, NeedsPresentSync(gpu, fullscreen, surface));
    }
}

// Decides from the GPU recorded for the slot, not from CurrentGpu. A slot rendered on the display
// GPU needs no hand-over, and neither does a sync kind other than 0 or 1.
bool AfrPolicy::SlotNeedsHandover(UINT syncKind, UINT slot, UINT displayGpu) {
    if (slot >= kAfrFrameSlots || !Device || !Device->Adapter) return false;
    const UINT g = FrameSlotTable[slot].Gpu;
    if (g >= kAdapterInfoGpus) return false;
    const UINT family = Device->Adapter->Info.Gpus[g].ChipFamily;
    if (syncKind == 0) {
        if (family >= kNewFamily) return false;
    } else if (syncKind == 1) {
        if (family < kNewFamily || Device->Adapter->GetApiKind() != kAdapterApi10) return false;
    } else {
        return false;
    }
    return g != displayGpu;
}

// ---- The paths.

UINT AfrPolicy::NeedsPresentSyncOnGpu(UINT gpu, UINT kind) {
    // Double buffering forces the sync whatever the kind. After that only kind 1 can need it: with
    // the Indirect SW method, on a new family under API 10, or on the start GPU while its extra
    // frames are still running.
    if (PresentFlags & kPresentFlagDoubleBuffered) return 1;
    if (kind != 1) return 0;
    if (AfrTransferMethod == kAfrTransferIndirectSw) return 1;
    MgpuAdapter* adapter = Device ? Device->Adapter : nullptr;
    if (adapter && gpu < kAdapterInfoGpus && adapter->Info.Gpus[gpu].ChipFamily >= kNewFamily &&
        adapter->GetApiKind() == kAdapterApi10) {
        return 1;
    }
    return gpu == StartGpu && ExtraFrameCounter < ExtraFrames ? 1u : 0u;
}

// The frame stays on the GPU that rendered it, so there is no copy and no ring semaphore; the
// render GPU simply becomes the last display GPU.
void AfrPolicy::PresentHwTransfer(PresentRecord* record) {
    if (!record || !record->Surfaces || record->SurfaceCount == 0 || !Device) return;
    const UINT render = CurrentGpu;
    MgpuResource* surface = record->Surfaces[0].Resource;
    if (IsSharedPrimaryPresent(record)) QueueSurfaceGpuRecord(surface, render);
    record->Flags = (record->Flags & ~kPresentRecordWordBit) |
                    ((Device->SettingsWord(MgpuSettings::HwTransferWord127) & 1u) ? kPresentRecordWordBit : 0u);
    PresentOnGpu(record, surface, record->Surfaces[0].Subresource, render);
    // The extra service call is left out on GPU 0, and it is queued after the present so that it
    // follows the present on the same GPU.
    if (AfrTransferMethod == kAfrTransferQdma && (AfrState & kAfrStateQdmaExtraCall) && render != 0 && Device->Qop) {
        alignas(8) BYTE extra[kQdmaExtraRecordBytes] = {};
        Write32(extra, 0, render);
        Device->Qop->QueueSlot30(extra, render);
    }
    LastDisplayGpu = render;
}

namespace {

// Queues the flip hand-over record on the render GPU's worker.
void QueueHandover(MgpuDevice* d, void* stagingSet, UINT cell, UINT arming, UINT render, UINT syncKind) {
    // Cell is the slot number times four, the same step BltToDisplayGpu uses for its staging
    // value, so the record and the copy refer to the same place in the staging set. Arming is 1
    // when a frame is handed over and 0 when the following present releases it.
    if (!d || !d->Qop) return;
    alignas(8) BYTE handover[kHandoverRecordBytes] = {};
    auto* set = static_cast<XferStagingSet*>(stagingSet);
    WritePtr(handover, 0, set ? XferStagingSet::GetGpuMapping(set, render) : nullptr);
    Write32(handover, 8, cell);
    Write32(handover, 12, arming);
    Write32(handover, 16, render);
    Write32(handover, 20, syncKind);
    d->Qop->QueueSlot17(handover);
}

}  // namespace

void AfrPolicy::PresentSwTransfer(PresentRecord* record) {
    if (!record || !record->Surfaces || record->SurfaceCount == 0 || !record->Surfaces[0].Resource || !Device) return;
    const UINT render = CurrentGpu;
    const UINT display = GetDisplayGpu(record);
    MgpuResource* surface = record->Surfaces[0].Resource;
    const UINT subresource = record->Surfaces[0].Subresource;
    // A slot count or cycle length of zero is replaced by one, because both are used as divisors
    // below.
    const UINT slots = GpuSlots() ? GpuSlots() : 1u;
    const UINT fullscreen = PresentFlags & kPresentFlagFullScreen;

    const BOOL pair = PreparePairCopy(record, 0);
    const UINT ps = NeedsPresentSync(render, fullscreen, surface);
    // The double-buffered flag is worked out anew for this present: it needs both a prepared pair
    // copy and sync kind 1. The end of the method reads it to decide whether the surfaces are
    // flipped.
    PresentFlags = (PresentFlags & ~kPresentFlagDoubleBuffered) | (pair && ps == 1 ? kPresentFlagDoubleBuffered : 0u);

    const bool flip = IsFlipPresent(record) != 0;
    const UINT cycle = FrameCycleLength ? FrameCycleLength : 1u;
    const UINT slot = FrameSlot() % cycle;
    // Adding the cycle before subtracting one keeps the unsigned value in range: slot 0 in a cycle
    // of 3 gives (3 - 1 + 0) % 3 = 2.
    const UINT previousSlot = (cycle - 1 + slot) % cycle;
    UINT ring = 0;
    if (fullscreen) {
        if (flip) {
            MgpuSyncObject* previous = FrameSlotSyncObjects[previousSlot];
            // The previous slot's semaphore is topped up to one so that the wait on it further
            // down can complete even if nobody signalled it.
            if (previous && previous->Count == 0) SignalObject(previous, render, 0);
            MgpuSyncObject* own = FrameSlotSyncObjects[slot];
            // A signal left in this slot's own semaphore is consumed before the hand-over below
            // signals it again, which keeps the count from going past one.
            if (SlotNeedsHandover(ps, slot, display) && own && own->Count == 1) WaitObject(own, render, 0);
        }
        ring = (surface->PolicyFlags & kPolicyNoRing) ? 0u : 1u;
    }
    // FlipHandoverArmed still holds what the last present did. If that present armed its slot,
    // this one waits for the slot's semaphore and queues the record with arming 0, before it arms
    // a slot of its own.
    if (flip && FlipHandoverArmed == 1) {
        WaitObject(FrameSlotSyncObjects[previousSlot], render, 0);
        QueueHandover(Device, TransferStagingSet, previousSlot * 4, 0, render, 0);
    }

    // A surface with one of these property flags skips the copy, the ring turn and the hand-over,
    // and is presented on the display GPU directly. The same holds for a frame rendered on the
    // display GPU whose surface is not on several GPUs.
    if (!(surface->Desc.PropertyFlags & kPropEverywhereOrDynamic)) {
        if (render == display && !IsSurfaceOnSeveralGpus(surface)) {
            FlipHandoverArmed = 0;
        } else {
            // Counts how many places the render GPU lies behind the display GPU in the ring. With
            // 4 slots and display 0, GPU 2 gives 2 and waits for its turn; GPU 1 gives 1 and
            // copies at once; the display GPU gives 0 and takes its wait at the end of the method.
            if (fullscreen && ring && (slots - display + render) % slots > 1) {
                RestoreRingState(render, display, 1, surface);
                RingSyncOnGpu(render, render, kWait, ps);
            }
            if (!DisplaySurface) {
                DisplaySurface = surface;
                DisplaySurfaceSubresource = subresource;
            }
            if (flip && SlotNeedsHandover(ps, slot, display)) {
                // The record is queued before the slot's semaphore is signalled, and the flag is
                // left for the next present, which will wait for that signal.
                FlipHandoverArmed = 1;
                QueueHandover(Device, TransferStagingSet, slot * 4, 1, render, ps);
                SignalObject(FrameSlotSyncObjects[slot], render, ps);
            } else {
                FlipHandoverArmed = 0;
            }
            // A cross-adapter display has no ring semaphores, so the order is made here instead:
            // the render GPU's work is flushed, then the display GPU signals and the render GPU
            // waits before the copy is queued.
            if (render != display && (PresentFlags & kPresentFlagCrossAdapterDisplay)) {
                Device->FlushOnGpu(render, 0, 1);
                SyncPresentOnGpu(0, display, kSignal, 0);
                SyncPresentOnGpu(0, render, kWait, 0);
            }
            PresentBltRecord blt = {};
            blt.SyncKind = ps;
            blt.Args = record;
            blt.SurfaceIndex = 0;
            blt.SourceGpu = render;
            blt.DestGpu = display;
            blt.OtherGpu = display;
            BltPresentSurface(&blt);
            SyncSurfaceAccess(ps == 1, surface, subresource, nullptr, 0);
            // Passes the turn on once the copy is queued, so the next GPU's copy follows this one:
            // with 4 slots GPU 3 signals GPU 0. While extra frames are still running the turn is
            // kept, unless the start GPU is itself the display GPU.
            if (fullscreen && ring && (StartGpu == display || ExtraFrameCounter == ExtraFrames)) {
                const UINT next = (render + 1) % slots;
                RestoreRingState(next, display, 1, surface);
                RingSyncOnGpu(next, render, kSignal, ps);
            }
            if (render != display) {
                if (!(record->Flags & kPresentRecordNoGpuPresent)) {
                    // The render GPU gets the present record too, marked as not shown, before the
                    // display GPU presents the copy.
                    record->Flags |= kPresentRecordNotShown | kPresentRecordFromOtherGpu;
                    PresentRecordOnGpu(Device, render, record);
                }
                if (AfrState & kAfrStateInForce) {
                    // The entry's surface list is the present's own, written in place.
                    auto* entries = const_cast<PresentSurface*>(record->Surfaces);
                    // This has to come after the copy, because BltToDisplayGpu takes its source
                    // from the same list entry. The caller's array keeps the display surface
                    // afterwards.
                    entries[0] = {DisplaySurface, DisplaySurfaceSubresource};
                }
            }
        }
    } else {
        FlipHandoverArmed = 0;
    }

    if (IsSharedPrimaryPresent(record)) QueueSurfaceGpuRecord(surface, display);
    if (!(record->Flags & kPresentRecordNoGpuPresent)) PresentOnGpu(record, surface, subresource, display);
    // The present has written the destination on the display GPU alone, so the other GPUs' copies
    // stop counting as valid.
    if (record->DstResource) record->DstResource->GpuValidMask = (1u << display) & record->DstResource->GpuMask;
    // The display GPU did not wait before its copy, so it takes its ring signal here, after the
    // present. Leaving it would carry a stale count into the next round.
    if (render == display && (StartGpu != display || ExtraFrameCounter == 0) && fullscreen && ring) {
        RestoreRingState(display, display, 1, surface);
        RingSyncOnGpu(display, display, kWait, 0);
    }
    if (PresentFlags & kPresentFlagDoubleBuffered) {
        surface->ResourceStateBits |= kStateWrittenSincePresent;
        FlipDoubleBufferedSurfaces(record);
    }
    LastDisplayGpu = display;
}

// Builds the transfer from the render GPU to the display GPU and returns its result; missing or
// out-of-range arguments return 1.
UINT AfrPolicy::BltToDisplayGpu(PresentBltRecord* blt) {
    if (!blt || !blt->Args || !blt->Args->Surfaces || blt->SurfaceIndex >= blt->Args->SurfaceCount || !Device) return 1;
    const PresentRecord* args = blt->Args;
    MgpuResource* surface = args->Surfaces[blt->SurfaceIndex].Resource;
    const UINT subresource = args->Surfaces[blt->SurfaceIndex].Subresource;
    if (!surface) return 1;
    const bool inForce = (AfrState & kAfrStateInForce) != 0;

    TransferRecord request = {};
    TransferRegion region = {};
    request.Flags = kTransferPrepare25;
    request.SourceGpu = blt->SourceGpu;
    // A GPU number of 32 or more gives an empty mask, since shifting a 32-bit one that far is
    // undefined in C++.
    request.DestinationGpus = blt->DestGpu < 32 ? 1u << blt->DestGpu : 0u;
    request.Destination = inForce ? DisplaySurface : surface;
    const UINT destinationSubresource = inForce ? DisplaySurfaceSubresource : subresource;
    region.SourceSubresource = subresource;
    region.DestinationSubresource = destinationSubresource;
    // A region is attached when the surface has several subresources and is not geometry, or
    // further down when a source box is given. In other cases the request goes out without a
    // region.
    if (surface->SubresourceCount > 1 && !(surface->Desc.PropertyFlags & kPropGeometry)) {
        region.Flags = 1;
        request.Region = &region;
    }

    MgpuAdapter* adapter = Device->Adapter;
    const UINT family = adapter && CurrentGpu < kAdapterInfoGpus ? adapter->Info.Gpus[CurrentGpu].ChipFamily : 0u;
    const bool api10 = adapter && adapter->GetApiKind() == kAdapterApi10;
    // The conditions match those of SlotNeedsHandover, with the family taken from the current GPU.
    // The copy then carries the staging set and its slot's cell, for example 8 for slot 2.
    if (IsFlipPresent(args) && ((blt->SyncKind == 0 && family < kNewFamily) || (blt->SyncKind == 1 && family >= kNewFamily && api10))) {
        request.Flags |= kTransferStagingValue;
        request.StagingSet = static_cast<XferStagingSet*>(TransferStagingSet);
        request.StagingValue = FrameSlot() * 4;
    }

    // These waits order the copy against work on both GPUs. They are left out for a cross-adapter
    // display, which PresentSwTransfer orders with its own signal and wait.
    if (!(PresentFlags & kPresentFlagCrossAdapterDisplay)) {
        const bool extraFrame = StartGpu == 1 && ExtraFrameCounter >= 1 && ExtraFrameCounter <= ExtraFrames;
        if (!extraFrame && (surface->PolicyFlags & (1u << 10))) request.Flags |= kTransferSourceWaitsForDestination;
        if (surface->PolicyFlags & (1u << 11)) request.Flags |= kTransferDestinationWaitsForSource;
        if (blt->SyncKind == 1) {
            if (surface->SyncFlags & (1u << 4)) request.Flags |= kTransferMainWaitsAfter;
            request.Flags |= kTransferCopyEngineWaitsForMain;
        }
        if (CurrentGpu == ConfiguredStartGpu && (PresentFlags & kPresentFlagFullScreen) && blt->SyncKind == 0) {
            if (NeedsPresentSync(CurrentGpu, 1, nullptr)) request.Flags |= kTransferMainWaitsForCopyEngine;
        } else if (blt->SyncKind == 1 && !(request.Flags & kTransferMainWaitsAfter) && ExtraFrameCounter == 1 &&
                   ExtraFrames == 2) {
            request.Flags |= kTransferMainWaitsForCopyEngine;
        }
    }

    request.SourceContext = blt->SyncKind;
    if (blt->Box) {
        region.SourceBox = blt->Box;
        request.Region = &region;
    }

    const UINT result = surface->Transfer(Device, &request);
    CopyBltSurface(args);
    // This method does not set the direct flag in the request, so finding it here means that the
    // transfer itself chose the direct way.
    if (request.Flags & kTransferDirect) blt->ResultFlags |= kBltWentDirect;
    return result;
}

// Renders into one surface while the display GPU shows another. A copy first waits for the
// present-sync pair of its target, and that pair is signalled by a later present, once the display
// GPU has moved on to a newer frame.
void AfrPolicy::PresentIndirectSw(PresentRecord* record) {
    if (!record || !record->Surfaces || record->SurfaceCount == 0 || !record->Surfaces[0].Resource || !Device) return;
    const UINT render = CurrentGpu;
    const UINT display = GetDisplayGpu(record);
    MgpuResource* application = record->Surfaces[0].Resource;
    MgpuResource* src = application;
    UINT srcSub = record->Surfaces[0].Subresource;
    const bool windowed = (AfrState & kAfrStateWindowed) != 0;
    const bool sharedEngine = UsesSharedEngine() != FALSE;

    record->Flags = (record->Flags & ~kPresentRecordWordBit) |
                    ((Device->SettingsWord(MgpuSettings::IndirectSwWord77) & 1u) ? kPresentRecordWordBit : 0u);

    if (record->DstResource && !sharedEngine) {
        // The window's client area inside its rectangle; without a present window it is empty.
        const UINT clientBox[6] = {};
        const UINT surfaceBox[6] = {0, 0, 0, application->Desc.Width, application->Desc.Height, 0};
        BeforeResourceWrite(record->DstResource, record->DstSubresource);
        const MgpuCopyRegion region = {record->DstSubresource, srcSub, clientBox, surfaceBox, 1};
        MgpuBlitRecord blit = {record->DstResource, src, &region, 0x20, 1};
        if (const MgpuCopyRecord* copy = Device->BuildBltDescriptor(&blit)) {
            // The description is copied into a local before routing, so the routing does not
            // depend on the builder's pointer.
            const MgpuCopyRecord request = *copy;
            Device->RouteResourceCopy(&request);
        }
        src = record->DstResource;
        srcSub = record->DstSubresource;
    }

    UINT mode = 0;
    // Mode is the context the display GPU presents with: 0 without present sync, 3 for a windowed
    // present that was not first copied into a destination resource, and 1 otherwise.
    if (NeedsPresentSync(display, 1, nullptr)) mode = windowed && (!record->DstResource || sharedEngine) ? 3u : 1u;
    if (!DisplaySurface) {
        DisplaySurface = src;
        DisplaySurfaceSubresource = srcSub;
    }
    const bool pairCopy = windowed && (!record->DstResource || sharedEngine) && (application->PolicyFlags & kPolicyAllocationPair);
    PresentFlags = (PresentFlags & ~kPresentFlagDoubleBuffered) | (pairCopy ? kPresentFlagDoubleBuffered : 0u);

    MgpuResource* xsrc = src;
    UINT xsub = srcSub;
    if (display != render && PresentSurfaceCount > 0 && (src->Desc.SampleCount > 1 || IsWindowedAfr(nullptr, nullptr))) {
        // The frame's intermediate surface is the one of the slot before it; slot 0 has none and
        // the frame goes without it.
        const UINT slot = FrameSlot();
        // The lower bound is tested first because slot - 1 would wrap for slot 0. Slot 2, for
        // example, uses PresentSurfaces[1].
        if (slot >= 1 && slot - 1 < PresentSurfaceCount && slot - 1 < 3 && PresentSurfaces[slot - 1]) {
            xsrc = PresentSurfaces[slot - 1];
            xsub = 0;
        }
    }
    // The allocation on the display GPU identifies the frame from here on: it finds the
    // present-sync pair and is remembered in LastPresentKey for the next present.
    const AllocationRef key = RefOf(xsrc, display, xsub);

    UINT ps = 0;
    if (display != render) {
        TransferRecord request = {};
        TransferRegion region = {};
        region.SourceSubresource = srcSub;
        region.DestinationSubresource = xsub;
        request.Region = &region;
        request.Flags |= kTransferPrepare25;
        // A kernel-paced device is told which copies belong to paced frames.
        if (FramePacer && IsKmdFramePacing() &&
            (!Device->FrameTables.Tables[1] || (Device->FrameTables.FrameFlags & (1u << 4)))) {
            request.Flags |= kTransferServiceBit3;
        }
        request.SourceGpu = render;
        request.Destination = xsrc;
        request.DestinationGpus = 1u << display;
        request.DestinationContext = 1;
        ps = NeedsPresentSync(render, 1, application);
        request.SourceContext = ps;
        if (ps == 1) {
            if (application->SyncFlags & (1u << 4)) request.Flags |= kTransferMainWaitsAfter;
            request.Flags |= kTransferCopyEngineWaitsForMain;
        }
        MgpuAdapter* adapter = Device->Adapter;
        const UINT peers = adapter && render < kAdapterInfoGpus ? adapter->Info.GpuByte[render] : 0u;
        // A direct copy needs each destination bit in the render GPU's byte: with display GPU 1
        // the mask is 2, so a byte of 2 or 3 passes and 1 does not. The outcome decides which GPU
        // and context carry the sync: the render GPU with ps, or the display GPU with 1.
        const bool direct = !(request.Flags & kTransferForceStaging) && !(src->PolicyFlags & kPolicyNoRing) &&
                            (peers & request.DestinationGpus) == request.DestinationGpus &&
                            ((adapter && (adapter->Info.Flags & 1u)) || src->Desc.CpuAccess);
        const UINT copyGpu = direct ? render : display;
        const UINT copyFlags = direct ? ps : 1u;
        const AllocationRef wkey =
            record->DstResource && !sharedEngine ? RefOf(xsrc, render, xsub) : key;
        PresentSyncHolder* pairHolder = PresentSyncTable ? static_cast<PresentSyncHolder*>(HashTableFind(PresentSyncTable, &wkey)) : nullptr;
        if (!pairHolder) pairHolder = CreatePresentSyncPair(&wkey);
        // The wait must be queued before the transfer. Without it the copy could overwrite a
        // surface that the display GPU is still showing.
        if (pairHolder) WaitPresentSync(&wkey, copyGpu, copyFlags);
        src->Transfer(Device, &request);
        SyncPresentPair(display, mode, copyGpu, copyFlags, &key);
        SyncSurfaceAccess(ps == 1, application, record->Surfaces[0].Subresource, record->DstResource, record->DstSubresource);
        record->Flags |= kPresentRecordNotShown | kPresentRecordFromOtherGpu;
        PresentRecordOnGpu(Device, render, record);
    } else if (mode != 0) {
        src->EnsureGpuInstances(Device);
        src->QopSubresourceOp23(Device, display, srcSub);
        src->QopSubresourceOp25(Device, render);
        SyncPresentPair(display, mode, render, 0, &key);
        ps = 0;
    }

    // The same record may already have gone to the render GPU marked as not shown, so the flags of
    // that use are cleared before the display GPU gets it.
    record->Flags &= ~(kPresentRecordNotShown | kPresentRecordSyncMode1 | kPresentRecordFromOtherGpu | kPresentRecordCrossAdapterKind | kPresentRecordSyncMode3);
    if (mode == 1) record->Flags |= kPresentRecordSyncMode1;
    // The flag also covers one GPU with two contexts: rendering and showing on GPU 0 with mode 1
    // and ps 0 sets it.
    if (display != render || mode != ps) record->Flags |= kPresentRecordFromOtherGpu;
    if (record->Kind == 2 && !(Device->Adapter && MgpuAdapter::IsKmdInterfaceAtLeast2000(Device->Adapter))) {
        record->Flags |= kPresentRecordCrossAdapterKind;
    }
    if (mode == 3) record->Flags |= kPresentRecordSyncMode3;

    // The pacer queues its wait for a pending delay here, ahead of the present that the delay has
    // to hold back. PacerPaceFrame follows after the present and prepares the next delay.
    if (FramePacer) {
        PacerRecordPresent(CurrentGpu, display, render, mode, record->Kind == 1 ? 1u : 0u, xsrc);
        Device->FlushOnGpu(CurrentGpu, 0, 5);
    }
    // When the presenting context changes, the new one is ordered behind the old one, because work
    // on two contexts has no order of its own.
    if (mode != LastIndirectSyncMode) Device->SyncGpusThroughStaging(display, 5, display, LastIndirectSyncMode, display, mode);
    if (IsSharedPrimaryPresent(record)) QueueSurfaceGpuRecord(application, display);
    if (!record->DstResource || sharedEngine) {
        auto* entries = const_cast<PresentSurface*>(record->Surfaces);
        entries[0] = {xsrc, xsub};
    }
    PresentRecordOnGpu(Device, display, record);
    PacerPaceFrame(display, render, mode, application);

    // The next frame's signal on the display GPU.
    const bool hasLast = LastPresentKey.Value != 0 || LastPresentKey.Bits != 0;
    if (!record->DstResource) {
        // Presenting this frame frees the surface shown before it, so that surface's pair is
        // signalled. There is none on the first present, and an unchanged key outside windowed
        // mode is skipped because that surface has only now gone on show.
        if (hasLast && !(LastPresentKey.Value == key.Value && LastPresentKey.Bits == key.Bits && !windowed)) {
            SignalPresentSync(&LastPresentKey, display, mode);
        }
    } else {
        UINT next = 0;
        if (AfrState & kAfrStateInForce) {
            // The signal goes to the GPU that renders next: the start GPU again while it has extra
            // frames left, otherwise the next in the ring, for example (1 + 1) % 2 = 0 after GPU 1
            // of 2.
            next = (CurrentGpu == StartGpu && ExtraFrameCounter < ExtraFrames) ? CurrentGpu : (CurrentGpu + 1) % (GpuSlots() ? GpuSlots() : 1u);
        }
        const AllocationRef signalKey = sharedEngine ? LastPresentKey : RefOf(xsrc, next, xsub);
        SignalPresentSync(&signalKey, display, mode);
    }

    const UINT slots = GpuSlots() ? GpuSlots() : 1u;
    // The pair is flipped once per round of the GPUs: with 2 slots at frames 0, 2 and 4 counted
    // from the start frame.
    if ((PresentFlags & kPresentFlagDoubleBuffered) && (Device->FrameCounter - IndirectSwStartFrame) % slots == 0) {
        src->ResourceStateBits |= kStateWrittenSincePresent;
        FlipDoubleBufferedSurfaces(record);
    }
    LastPresentKey = key;
    LastIndirectSyncMode = mode;
    LastDisplayGpu = display;
}

}  // namespace tdn
