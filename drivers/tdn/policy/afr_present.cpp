// The AFR present: whether AFR is in force for the frame, the frame made complete on its
// render GPU and handed to the transfer method that brings it to the display GPU, the per-GPU
// presents with their cross-adapter synchronisation, and the move to the next render GPU.
#include "adapter/mgpu_adapter.h"
#include "base/byte_fields.h"
#include "base/heap.h"
#include "core/entry_records.h"
#include "core/mgpu_allocation.h"
#include "core/mgpu_device.h"
#include "core/mgpu_resource.h"
#include "policy/afr_policy.h"
#include "policy/base_policy.h"
#include "settings/mgpu_settings.h"

#include <cstring>

namespace tdn {

namespace {

// PresentOnGpu compares the record's Kind with this value to decide whether a cross-adapter
// present carries kPresentRecordCrossAdapterKind.
constexpr UINT kKindVblankSynced = 2;

// SyncPresentOnGpu operations and purposes.
constexpr UINT kSyncSignal = 1;
constexpr UINT kSyncWait = 0;
// A purpose is the first argument of SyncPresentOnGpu and an operation the third; both are plain
// UINTs that share the value 1, so the compiler does not notice a swap.
constexpr UINT kSyncAfterPresent = 1;
constexpr UINT kSyncBeforePresent = 2;

// The frame is complete on the render GPU.
constexpr UINT kReasonFrameComplete = 19;

// The present private-data record of a surface and the GPU that shows it.
constexpr UINT kSurfaceRecordBytes = 160;
constexpr size_t kSurfaceRecordValidMask = 32;
constexpr size_t kSurfaceRecordIndices = 36;
constexpr size_t kSurfaceRecordShowingGpu = 52;
// The index array ends where the showing GPU's word begins: (52 - 36) / 4 gives four entries.
constexpr UINT kSurfaceRecordGpus = UINT((kSurfaceRecordShowingGpu - kSurfaceRecordIndices) / 4);
constexpr UINT kCurrentAllocation = 0xFFFFFFFEu;

}  // namespace

bool AfrPolicy::IsAfrSuspended() const {
    return (PresentFlags & kPresentFlagSeveralOutputs) || (AfrState & kAfrStateSharedFallback);
}

// Holds for a present of exactly one list-form surface while the settings word is 1. Such a
// present is exempt from the windowed block and does not count as windowed in Present.
bool AfrPolicy::IsSharedPrimaryPresent(const PresentRecord* record) {
    if (!record || record->SurfaceCount != 1 || !record->Surfaces) return false;
    const MgpuResource* surface = record->Surfaces[0].Resource;
    return surface && surface->IsListForm() && Device && Device->SettingsWord(MgpuSettings::AfrClassifyWord70) == 1;
}

bool AfrPolicy::IsWindowedAfrBlocked(const PresentRecord* record) {
    if (PresentFlags & kPresentFlagFullScreen) return false;
    if (IsSharedPrimaryPresent(record)) return false;
    return (AfrCompatFlags & kAfrCompatNoWindowedAfr) != 0;
}

// Extra frames on GPU 0 push GPU 1 along so that their slots do not collide. With StartGpu 0 and
// ExtraFrames 2, GPU 0 uses slots 0, 1 and 2, and GPU 1 with its counter at 0 gets 0 + 1 + 2 = 3.
// Results past the end share the last slot.
UINT AfrPolicy::FrameSlot() const {
    UINT slot = ExtraFrameCounter + CurrentGpu;
    if (StartGpu == 0 && CurrentGpu == 1) slot += ExtraFrames;
    return slot < kAfrFrameSlots ? slot : kAfrFrameSlots - 1;
}

// Works out the next GPU and extra-frame counter in locals and writes them at the end, so a caller
// may pass the members themselves, as Present does, or null for a result it does not need.
void AfrPolicy::NextRenderGpu(UINT* gpu, UINT* counter) {
    UINT next = CurrentGpu;
    UINT frames = ExtraFrameCounter;
    if (AfrState & kAfrStateInForce) {
        // The start GPU keeps the turn until its extra frames are used up. With two slots,
        // StartGpu 0 and ExtraFrames 1, the (GPU, counter) pairs run (0,0), (0,1), (1,0), (0,0).
        if (CurrentGpu == StartGpu && ExtraFrameCounter < ExtraFrames) {
            frames = ExtraFrameCounter + 1;
        } else {
            next = (CurrentGpu + 1) % AfrGpuSlots();
            frames = 0;
        }
    } else {
        // The whole chain of ors is the condition of the ?: operator: suspended AFR or a missing
        // adapter selects GPU 0, otherwise the adapter's primary GPU renders. The counter keeps
        // its value on this path.
        next = IsAfrSuspended() || !Device || !Device->Adapter ? 0 : Device->Adapter->PrimaryGpu;
    }
    if (gpu) *gpu = next;
    if (counter) *counter = frames;
}

// Fills a zeroed block and hands it to the device's queue; it is not freed here. If the allocation
// fails the record is left out and the present carries on without it.
void AfrPolicy::QueueSurfaceGpuRecord(MgpuResource* surface, UINT gpu) {
    if (!Device || !surface) return;
    auto* block = static_cast<BYTE*>(AllocAligned(kSurfaceRecordBytes));
    if (!block) return;
    std::memset(block, 0, kSurfaceRecordBytes);
    Write32(block, 0, kSurfaceRecordBytes);
    Write32(block, 4, 1);
    Write32(block, kSurfaceRecordValidMask, surface->GpuValidMask);
    // The index array has room for the first four GPUs; the showing GPU's word follows it.
    UINT gpus = Device->Adapter ? Device->Adapter->GpuCount : Device->GpuCount();
    // A fifth index would land at 36 + 4 * 4 = 52, on the showing GPU's word.
    if (gpus > kSurfaceRecordGpus) gpus = kSurfaceRecordGpus;
    const MgpuAllocation* allocation = surface->GetAllocation(kCurrentAllocation, kCurrentAllocation);
    for (UINT g = 0; g < gpus; ++g) {
        // GPUs outside the surface's mask are skipped and their index words stay 0 from the
        // memset.
        if (!(surface->GpuMask & (1u << g))) continue;
        Write32(block, kSurfaceRecordIndices + 4 * g, allocation ? allocation->GpuIndex[g] : 0);
    }
    Write32(block, kSurfaceRecordShowingGpu, gpu);
    Device->QueuePresentPrivateData(block);
}

// Visits the GPU slots in ascending order and edits the caller's record in place, so the flags one
// turn sets are still there on the next.
void AfrPolicy::PresentOnGpu(PresentRecord* record, MgpuResource* surface, UINT subresource, UINT displayGpu) {
    if (!record || !Device) return;
    const UINT render = CurrentGpu;
    const bool crossAdapter = (PresentFlags & kPresentFlagCrossAdapterDisplay) != 0;
    const bool otherGpu = displayGpu != render;
    // The copy into the display surface is queued ahead of the signal below, so the display GPU's
    // wait covers it.
    if (crossAdapter)
        QueueSurfaceCopy(surface, subresource, DisplaySurface, DisplaySurfaceSubresource, displayGpu, render, render);
    PacerRecordPresent(render, displayGpu, render, 0, record->Kind == 1 ? 1u : 0u, surface);
    const UINT gpus = GpuSlots();
    for (UINT g = 0; g < gpus; ++g) {
        if (g == displayGpu) {
            // A lower-numbered GPU may have left the not-shown flag in the shared record, so both
            // flags are cleared before this GPU's own state is set.
            record->Flags &= ~(kPresentRecordNotShown | kPresentRecordFromOtherGpu);
            if (otherGpu) record->Flags |= kPresentRecordFromOtherGpu;
            if (crossAdapter) {
                record->Flags &= ~kPresentRecordCrossAdapterKind;
                if (record->Kind == kKindVblankSynced) record->Flags |= kPresentRecordCrossAdapterKind;
                if (otherGpu) {
                    // The render GPU signals and the display GPU waits, which keeps the present
                    // behind the render GPU's work. With a single GPU there is nothing to order
                    // between adapters, so the pair is skipped.
                    SyncPresentOnGpu(kSyncBeforePresent, render, kSyncSignal, 0);
                    SyncPresentOnGpu(kSyncBeforePresent, displayGpu, kSyncWait, 0);
                }
            }
            PresentRecordOnGpu(Device, g, record);
            if (crossAdapter && otherGpu) {
                // The roles swap after the present: the render GPU waits for the display GPU's
                // signal before its later work goes on.
                SyncPresentOnGpu(kSyncAfterPresent, displayGpu, kSyncSignal, 0);
                SyncPresentOnGpu(kSyncAfterPresent, render, kSyncWait, 0);
            }
        } else if (!IsAfrSuspended() && IsWindowedAfrBlocked(record)) {
            // While windowed AFR is blocked every other GPU still records the present.
            record->Flags |= kPresentRecordNotShown;
            PresentRecordOnGpu(Device, g, record);
        }
    }
    // Pacing comes after every present of the loop, while PacerRecordPresent ran before them.
    PacerPaceFrame(displayGpu, render, 0, surface);
}

// Settles the display mode first, then the AFR state, then the transfer, because each step reads
// flags the one before it wrote. A missing record, device or surface list returns E_INVALIDARG
// before any state changes; later paths return 0.
UINT AfrPolicy::Present(PresentRecord* record) {
    if (!record || !Device || !record->Surfaces || record->SurfaceCount == 0) return UINT(E_INVALIDARG);
    MgpuResource* surface = record->Surfaces[0].Resource;
    const bool fullScreen = (record->Flags & kPresentRecordFlip) && surface && (surface->Desc.PropertyFlags & kResPrimary);
    const bool wasFullScreen = (PresentFlags & kPresentFlagFullScreen) != 0;

    bool restart = false;
    if (fullScreen && !wasFullScreen) {
        // The old transfer is dropped while PresentFlags still describe the mode it was set up
        // for.
        DropTransfer(1);
        PresentFlags |= kPresentFlagFullScreen;
        restart = true;
    } else if (!fullScreen && wasFullScreen) {
        DropTransfer(1);
        PresentFlags &= ~kPresentFlagFullScreen;
        AfrState &= ~kAfrStateVariableRefresh;
        restart = true;
    } else if (!fullScreen && (AfrState & kAfrStateWindowed) && PresentGeometryChanged(record)) {
        DropTransfer(1);
        restart = true;
    }
    if (restart) {
        // After a mode or geometry change nothing remembered about the earlier surfaces may carry
        // over, so the refresh state, the last surface with its references and the display surface
        // are all reset before ChooseTransfer runs.
        AfrState &= ~kAfrStateRefreshKnown;
        if (LastPresentSurface) {
            LastPresentSurface = nullptr;
            for (AllocationRef& ref : LastRef) {
                ref.Value = 0;
                ref.Bits = 0;
            }
        }
        DisplaySurface = nullptr;
        DisplaySurfaceSubresource = 0;
    }

    // Must follow the full-screen update above, since IsWindowedAfrBlocked lets every full-screen
    // present through.
    const bool inForce = !IsAfrSuspended() && !IsWindowedAfrBlocked(record) && !(AfrState & kAfrStateForcedOff);
    AfrState &= ~(kAfrStateInForce | kAfrStateWindowed);
    if (inForce) AfrState |= kAfrStateInForce;
    if (inForce && !(PresentFlags & kPresentFlagFullScreen) && !IsSharedPrimaryPresent(record)) AfrState |= kAfrStateWindowed;
    PresentFlags &= ~kPresentFlagCrossAdapterDisplay;
    if (IsSurfaceOnSeveralGpus(surface)) PresentFlags |= kPresentFlagCrossAdapterDisplay;

    ChooseTransfer(record);

    if (surface) {
        surface->RefreshPairCopy(Device, CurrentGpu);
        // The surface is made valid on the render GPU before the HUD is drawn on it and before a
        // transfer method takes it.
        MakeResourceValid(surface, GetCurrentGpuMask(), kReasonFrameComplete);
    }

    const bool everyGpu = surface && (surface->Desc.PropertyFlags & kResAllGpus);
    if (!(record->Flags & kPresentRecordDirect) && !everyGpu) {
        const bool statusShown = Device->SettingsWord(MgpuSettings::HudMode) != 0 || Mode != 1;
        if (statusShown) DrawHud(surface, record->Surfaces[0].Subresource, record->Flags);
        // The two count tests keep the modulo below from dividing by zero, and the row moves on
        // only for frames of the last AFR slot.
        if (statusShown && PrimarySurfaceCount > 0 && FlipChainLength > 0 && inForce &&
            CurrentGpu == AfrGpuSlots() - 1) {
            const UINT64 rows = PrimarySurfaceCount < FlipChainLength ? PrimarySurfaceCount : FlipChainLength;
            // The row wraps at the smaller count: with 3 primaries and a chain of 4 it runs 0, 1,
            // 2, 0. The 64-bit sum cannot overflow.
            LogoRow = UINT((UINT64(LogoRow) + 1) % rows);
        }
        switch (AfrTransferMethod) {
            case kAfrTransferDvo:
            case kAfrTransferQdma: PresentHwTransfer(record); break;
            case kAfrTransferIndirectSw: PresentIndirectSw(record); break;
            default: PresentSwTransfer(record); break;
        }
    } else {
        // Direct presents and surfaces marked for all GPUs bypass the transfer methods and are
        // shown from GPU 0, whichever GPU rendered.
        if (!(record->Flags & kPresentRecordNoGpuPresent)) PresentOnGpu(record, surface, record->Surfaces[0].Subresource, 0);
        // Only GPU 0's copy is marked valid, or none if the destination has no copy there.
        if (record->DstResource) record->DstResource->GpuValidMask = record->DstResource->GpuMask & 1u;
    }

    LastFrameSurface = surface;
    LastFrameSubresource = record->Surfaces[0].Subresource;
    // Taken before the move below, so the mask belongs to the GPU that rendered this frame.
    PresentGpuMask = GetCurrentGpuMask();
    // With AFR forced off the same GPU keeps rendering and the render mask is left alone.
    if (!(AfrState & kAfrStateForcedOff)) {
        NextRenderGpu(&CurrentGpu, &ExtraFrameCounter);
        // The mask is set after CurrentGpu has changed, so that it is asked for with the new GPU
        // in place.
        SetRenderMask(GetWorkGpuMask());
    }
    LastPresentSurface = surface;
    return 0;
}

}  // namespace tdn
