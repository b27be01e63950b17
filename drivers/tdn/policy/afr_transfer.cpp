// How the AFR frame reaches the display GPU: the choice among the hardware link, the transfer
// engine and the two software copies, each method's set-up, and its undoing.
#include "policy/afr_policy.h"

#include "adapter/mgpu_adapter.h"
#include "base/byte_fields.h"
#include "base/hash_table.h"
#include "core/mgpu_device.h"
#include "core/mgpu_resource.h"
#include "core/mgpu_sync_object.h"
#include "core/qop_device.h"
#include "core/xfer_staging.h"
#include "settings/mgpu_settings.h"

namespace tdn {
namespace {

// The cross-GPU service's entries and records of the choice.
constexpr UINT kQopQdmaSetup = 28;
// This entry number goes with kQdmaReleaseBytes and kQopQdmaSetup with kQdmaSetupBytes: Call takes
// only an entry number and a bare buffer, so each buffer must be declared with the size constant
// of its own entry.
constexpr UINT kQopQdmaRelease = 29;
constexpr UINT kQopUsageQuery = 40;
constexpr SIZE_T kDisplayQueryBytes = 296;
constexpr SIZE_T kUsageQueryBytes = 208;
constexpr SIZE_T kQdmaSetupBytes = 288;
constexpr SIZE_T kQdmaReleaseBytes = 200;

// Display query answer bits.
enum : UINT {
    kCapDvo = 1u << 0,
    kCapQdma = 1u << 1,
    kCapQdmaExtraCall = 1u << 2,
    kCapVariableRefresh = 1u << 3,
    kCapIndirectFirst = 1u << 4,
};

// SetQopMode kinds.
enum : UINT {
    kQopKindDvo = 0,
    kQopKindQdma = 1,
    kQopKindNoHardware = 2,
    kQopKindSoftware = 3,
};

constexpr UINT kPropPrimary = 0x100;
constexpr UINT kPropGeometry = 1u << 29;
// Selects bits 9 and 16, so comparing the masked flags with kPropShared asks for bit 16 set and
// bit 9 clear: 0x10000 matches, 0x10200 does not.
constexpr UINT kPropSharedNoBit9Mask = 0x10200;
constexpr UINT kPropShared = 0x10000;
constexpr UINT kInfoKmdPaces = 1u << 6;
constexpr UINT kFrameTableShareBit = 1u << 5;
// Chip families that never take the intermediate surfaces.
constexpr UINT kNoIndirectFamilies[] = {90, 100, 105};

// The zero test is needed because __builtin_ctz is undefined for 0. An empty mask therefore gives
// the same answer as bit 0, while 0b1100 gives 2.
UINT LowestBit(UINT mask) { return mask ? UINT(__builtin_ctz(mask)) : 0u; }

// Takes the pointer by reference so that the member itself becomes null, which lets the drop,
// teardown and failure paths all call it without destroying a table twice.
void DestroySyncTable(HashTable*& table) {
    if (table) HashTableDestroy(table);
    table = nullptr;
}

}  // namespace

// A present status of 1 on the adapter wins over the compatibility flag. Otherwise pacing is
// allowed unless kAfrCompatAntiStutterOff is set, and even then a SwiftlatchEnable setting of 1
// brings it back.
bool AfrPolicy::IsFramePacingAllowed() {
    MgpuAdapter* adapter = Device ? Device->Adapter : nullptr;
    if (adapter && adapter->AllGpusPresentStatus == 1) return true;
    // The kernel driver's pacing rate is not reported on this adapter.
    if (!(AfrCompatFlags & kAfrCompatAntiStutterOff)) return true;
    return Device && Device->SettingsWord(MgpuSettings::SwiftlatchEnable) == 1;
}

bool AfrPolicy::IsKmdFramePacing() {
    MgpuAdapter* adapter = Device ? Device->Adapter : nullptr;
    return adapter && (adapter->Info.Flags & kInfoKmdPaces);
}

// Once pacing is allowed, both hardware methods are paced. The indirect copy is paced only outside
// windowed mode, and then needs active DDI pacing or no extra frames; the direct copy is never
// paced.
bool AfrPolicy::UsesFramePacer(UINT method) {
    if (!IsFramePacingAllowed()) return false;
    if (method == kAfrTransferDvo || method == kAfrTransferQdma) return true;
    if (method != kAfrTransferIndirectSw || (AfrState & kAfrStateWindowed)) return false;
    return Device->IsDdiPacingActive() || ExtraFrames == 0;
}

UINT AfrPolicy::FindPresentWindow(PresentRecord* /*record*/) { return (AfrState & kAfrStateWindowed) ? 1u : 0u; }

// Works in stages: find out whether anything the choice depends on has changed, return if not,
// drop the method in force, choose again, then set up pacing and store the new geometry. The
// set-up helpers report success only through AfrTransferMethod, so each fallback tests whether it
// is still undecided.
void AfrPolicy::ChooseTransfer(PresentRecord* record) {
    if (!record || !record->Surfaces || record->SurfaceCount == 0 || !Device) return;
    MgpuResource* surface = record->Surfaces[0].Resource;
    if (!surface) return;
    MgpuAdapter* adapter = Device->Adapter;
    const MgpuCommonDesc& desc = surface->Desc;

    const UINT changed = PresentGeometryChanged(record) ? 1u : 0u;

    // The GPUs' memory use moves QDMA away and back.
    UINT leave = 0, back = 0;
    if (Device->SettingsWord(MgpuSettings::AfrTransferCheckWord) == 1 && adapter && Device->Qop) {
        // Compares usage with a percentage of each GPU's memory by cross-multiplying in 64 bits,
        // which avoids both division and overflow. With a limit of 80 and MemoryMb 8192 the bound
        // is 655360, so a usage of 6554 (655400) reaches it and 6553 (655300) does not. A GPU
        // whose query fails is passed over, and one matching GPU is enough.
        auto anyGpu = [&](UINT limit, bool atOrAbove) {
            for (UINT g = 0; g < AfrGpuSlots(); ++g) {
                alignas(8) BYTE query[kUsageQueryBytes] = {};
                Write32(query, 0, g);
                if (Device->Qop->Call(kQopUsageQuery, query) != 0) continue;
                const UINT64 used = UINT64(Read32(query, 8)) * 100u;
                const UINT64 bound = UINT64(limit) * adapter->Info.Gpus[g].MemoryMb;
                if (atOrAbove ? used >= bound : used < bound) return 1u;
            }
            return 0u;
        };
        if (AfrTransferMethod == kAfrTransferQdma) {
            leave = anyGpu(Device->SettingsWord(MgpuSettings::TransferThresholdA), true);
        }
        // Asked only after an earlier choice gave up QDMA over memory use. The second threshold is
        // separate from the first, so a lower value here keeps the method from flipping to and fro
        // around one limit.
        if (QdmaLoadExceeded == 1) back = anyGpu(Device->SettingsWord(MgpuSettings::TransferThresholdB), false);
    }

    UINT shareChange = 0;
    if (surface->IsListForm()) {
        const UINT shared = (Device->DeviceFlags & kDeviceFlagPresentBit5) ? kAfrStateSharedSurface : 0u;
        shareChange = (AfrState & kAfrStateSharedSurface) != shared ? 1u : 0u;
        AfrState = (AfrState & ~kAfrStateSharedSurface) | shared;
    } else {
        // A surface that is not in list form clears the bit without counting as a change, so this
        // alone does not force a new choice.
        AfrState &= ~kAfrStateSharedSurface;
    }

    const UINT tableBit =
        Device->FrameTables.Tables[1] && (Device->FrameTables.FrameFlags & kFrameTableShareBit) ? kAfrStateFrameTableBit5 : 0u;
    const UINT tableChange = (AfrState & kAfrStateFrameTableBit5) != tableBit ? 1u : 0u;
    AfrState = (AfrState & ~kAfrStateFrameTableBit5) | tableBit;

    // The two state bits above are already stored by now, so the next call compares against them
    // even when this one returns here.
    if (!(AfrState & kAfrStateInForce) || !(changed | shareChange | back | leave | tableChange)) return;

    // Must come before the choice, since everything below starts from an undecided method. Only a
    // geometry change releases the present surfaces; for the other causes they are kept for reuse.
    DropTransfer(changed);

    // These three states rule out the hardware methods, so the display query is not made. In
    // windowed mode FindPresentWindow returns 1, which makes SetupIndirectSw refuse, so that case
    // ends in the direct copy.
    if (AfrState & (kAfrStateSharedSurface | kAfrStateFrameTableBit5 | kAfrStateWindowed)) {
        SetupIndirectSw(record);
        if (AfrTransferMethod == kAfrTransferUndecided) {
            AfrTransferMethod = kAfrTransferDirectSw;
            Device->SetQopMode(kQopKindSoftware, PrimarySourceId, 0);
            CreateDirectSwResources(surface);
        }
    } else {
        // Only zero or non-zero matters here: the value 2 ends up as bit 3 of the query's flag
        // word.
        const UINT kmdPace = IsFramePacingAllowed() && IsKmdFramePacing() ? 2u : 0u;
        alignas(8) BYTE query[kDisplayQueryBytes] = {};
        Write32(query, 0, desc.VidPnSourceId);
        Write32(query, 4, desc.Width);
        Write32(query, 8, desc.Height);
        Write32(query, 12, Device->FormatTranslator ? Device->FormatTranslator->MapFormat(UINT(desc.Format)) : UINT(desc.Format));
        // The surface's refresh rate is not kept on this device: 0 / 0 asks for none.
        Write32(query, 28, 1u | ((desc.PropertyFlags & kPropGeometry) ? 2u : 0u) |
                               ((Device->SettingsWord(MgpuSettings::TransferWord147) & 1u) ? 4u : 0u) |
                               (kmdPace ? 8u : 0u));
        Write32(query, 96, LowestBit(SourceDisplayMask(desc.VidPnSourceId)));
        Write64(query, 168, surface->GetGpuHandle(Device, CurrentGpu));

        UINT caps = 0;
        UINT figures[4] = {}, arguments[4] = {};
        // When the query is not made or fails, caps stays 0. Both hardware methods are then off
        // and the choice falls through to the software copies.
        const bool asks = adapter && adapter->LinkKind5 != 1 && (desc.PropertyFlags & kPropPrimary) && Device->Qop;
        if (asks && Device->Qop->CallSlot37(query) == 0) {
            caps = Read32(query, 16);
            // The answer is read for at most four GPUs, the size of the arrays. Entries past the
            // adapter's GPU count stay 0, which SetupQdma takes as nothing to set up.
            const UINT n = adapter->GpuCount < 4 ? adapter->GpuCount : 4u;
            for (UINT g = 0; g < n; ++g) {
                figures[g] = Read32(query, 32 + 4 * g);
                arguments[g] = Read32(query, 64 + 4 * g);
            }
        }

        AfrState = (AfrState & ~kAfrStateVariableRefresh) | ((caps & kCapVariableRefresh) ? kAfrStateVariableRefresh : 0u);
        AfrState |= kAfrStateRefreshKnown;
        const bool dvo = (caps & kCapDvo) && Device->SettingsWord(MgpuSettings::AfrTransferWord6) != 1;
        bool qdma = (caps & kCapQdma) && Device->SettingsWord(MgpuSettings::AfrTransferWord7) != 1;
        // Cleared on each pass through this branch and set again only if memory use is the reason
        // for leaving. A new choice made for another cause, such as a resize, therefore makes QDMA
        // eligible again.
        QdmaLoadExceeded = 0;
        if (leave) {
            QdmaLoadExceeded = 1;
            qdma = false;
        }

        // Lets the indirect copy go ahead of the hardware methods when the display asks for it and
        // it can be paced. If the set-up refuses, the method stays undecided and the usual order
        // follows.
        if ((caps & kCapIndirectFirst) && UsesFramePacer(kAfrTransferIndirectSw)) SetupIndirectSw(record);

        // The order is DVO, QDMA, indirect copy, direct copy. Each step runs only if those before
        // it left the method undecided, and SelectDirectSw sets its method unconditionally, so a
        // choice is always reached.
        if (AfrTransferMethod == kAfrTransferUndecided) {
            if (dvo) {
                const UINT flag = IsFramePacingAllowed() && !(AfrCompatFlags & kAfrCompatAntiStutterOff) ? 1u : 0u;
                if (Device->SetQopMode(kQopKindDvo, PrimarySourceId, flag) == 0) AfrTransferMethod = kAfrTransferDvo;
            }
            if (AfrTransferMethod == kAfrTransferUndecided && qdma) SetupQdma(figures, arguments, caps & kCapQdmaExtraCall);
            if (AfrTransferMethod == kAfrTransferUndecided) {
                SetupIndirectSw(record);
                if (AfrTransferMethod == kAfrTransferUndecided) SelectDirectSw(surface);
            }
        }
    }

    // Has to wait until the method is final, because the answer depends on it. DropTransfer
    // destroyed the previous pacer, so an unpaced method is left without one.
    if (UsesFramePacer(AfrTransferMethod)) ConfigureFramePacer(desc.VidPnSourceId);

    // Stored last because DropTransfer zeroes these words.
    PresentGeometry[0] = desc.Width;
    PresentGeometry[1] = desc.Height;
    PresentGeometry[2] = UINT(desc.Format);
    PresentGeometry[3] = (desc.PropertyFlags & kPropGeometry) ? 1u : 0u;
    PresentGeometry[4] = record->DstResource ? 0u : 1u;
    // The present-surface registration is never made on this device.
}

// Frees by resource rather than by method, so it works whichever method was in force. Unlike
// DropTransfer it makes no SetQopMode call and leaves PresentGeometry alone.
void AfrPolicy::ReleaseTransferResources() {
    if (!Device) return;
    ReleaseQdmaHandles();
    XferStagingSet::Destroy(static_cast<XferStagingSet*>(TransferStagingSet));
    TransferStagingSet = nullptr;
    DestroyFrameSlotSyncObjects();
    ReleasePresentSurfaces();
    DestroyFramePacer();
    AfrTransferMethod = kAfrTransferUndecided;
    AfrState &= ~(UINT(kAfrStateFrameSlotObjects) | UINT(kAfrStateQdmaExtraCall));
}

void AfrPolicy::DropTransfer(UINT releaseSurfaces) {
    if (!Device) return;
    // Cleared first: releasing the method's surfaces reaches the destruction of primaries,
    // which drops the method again.
    const UINT method = AfrTransferMethod;
    AfrTransferMethod = kAfrTransferUndecided;
    // The mode that follows a hardware method depends on the compatibility flag, whereas both
    // software methods go back to kQopKindNoHardware whatever the flag says.
    const UINT hardwareOff = (AfrCompatFlags & kAfrCompatNoWindowedAfr) ? kQopKindNoHardware : kQopKindSoftware;
    switch (method) {
    case kAfrTransferDvo:
        Device->SetQopMode(hardwareOff, PrimarySourceId, 0);
        break;
    case kAfrTransferQdma:
        Device->SetQopMode(hardwareOff, PrimarySourceId, 0);
        ReleaseQdmaHandles();
        AfrState &= ~kAfrStateQdmaExtraCall;
        break;
    case kAfrTransferDirectSw:
        Device->SetQopMode(kQopKindNoHardware, PrimarySourceId, 0);
        XferStagingSet::Destroy(static_cast<XferStagingSet*>(TransferStagingSet));
        TransferStagingSet = nullptr;
        DestroyFrameSlotSyncObjects();
        AfrState &= ~kAfrStateFrameSlotObjects;
        break;
    case kAfrTransferIndirectSw:
        TeardownIndirectSw(releaseSurfaces);
        break;
    default:
        break;
    }
    // TeardownIndirectSw has already done this for the indirect copy, so only the hardware methods
    // need it here. The direct copy leaves the present surfaces as they are.
    if (method == kAfrTransferDvo || method == kAfrTransferQdma) {
        DestroySyncTable(PresentSyncTable);
        if (releaseSurfaces) ReleasePresentSurfaces();
    }
    AfrTransferMethod = kAfrTransferUndecided;
    DestroyFramePacer();
    for (UINT& word : PresentGeometry) word = 0;
}

// Sets up one handle for each GPU with a non-zero figure, then switches the mode. With figures {0,
// 5, 0, 0} only GPU 1 is set up; with all zeros the mode is switched without handles. On failure
// the method stays undecided, and ChooseTransfer goes on to the software copies.
void AfrPolicy::SetupQdma(const UINT* figures, const UINT* arguments, UINT extraCall) {
    if (!Device || !figures || !arguments) return;
    bool made = false;
    bool any = false;
    for (UINT g = 0; g < 4; ++g) any = any || figures[g] != 0;
    if (any) {
        for (UINT g = 0; g < 4; ++g) {
            if (!figures[g]) continue;
            GpuMtWaitIdle(&Device->GpuMt, g);
            alignas(8) BYTE setup[kQdmaSetupBytes] = {};
            Write32(setup, 0, g);
            Write32(setup, 4, figures[g]);
            Write32(setup, 8, 1);
            Write32(setup, 12, 1);
            Write32(setup, 20, 1);
            Write32(setup, 24, arguments[g]);
            if (!Device->Qop || Device->Qop->Call(kQopQdmaSetup, setup) != 0) {
                // Handles made for lower-numbered GPUs are already stored in QdmaGpuHandles, so
                // this undoes a set-up that failed part of the way through.
                ReleaseQdmaHandles();
                return;
            }
            QdmaGpuHandles[g] = Read64(setup, 88);
            made = true;
        }
        if (Device->Adapter && MgpuAdapter::IsKmdInterfaceAtLeast2000(Device->Adapter)) AfrState |= kAfrStateQdmaNewKmd;
    }
    const UINT flag = IsFramePacingAllowed() && !(AfrCompatFlags & kAfrCompatAntiStutterOff) ? 1u : 0u;
    if (Device->SetQopMode(kQopKindQdma, PrimarySourceId, flag) != 0) {
        if (made) ReleaseQdmaHandles();
        return;
    }
    AfrState = (AfrState & ~kAfrStateQdmaExtraCall) | (extraCall ? kAfrStateQdmaExtraCall : 0u);
    AfrTransferMethod = kAfrTransferQdma;
}

// Waits for each GPU to go idle before giving its handle back. The slot is zeroed whatever the
// call returns, so a second call finds nothing to release.
void AfrPolicy::ReleaseQdmaHandles() {
    for (UINT g = 0; g < 4; ++g) {
        if (!QdmaGpuHandles[g]) continue;
        if (Device) {
            GpuMtWaitIdle(&Device->GpuMt, g);
            alignas(8) BYTE release[kQdmaReleaseBytes] = {};
            Write64(release, 0, QdmaGpuHandles[g]);
            if (Device->Qop) Device->Qop->Call(kQopQdmaRelease, release);
        }
        QdmaGpuHandles[g] = 0;
    }
}

// Returns nothing; callers look at AfrTransferMethod. The early returns change neither the mode
// nor any resource, while a refusal after the surfaces and table have been attempted sets
// kQopKindNoHardware and destroys the shared engine.
void AfrPolicy::SetupIndirectSw(PresentRecord* record) {
    if (!Device || !record || !record->Surfaces || record->SurfaceCount == 0) return;
    MgpuResource* surface = record->Surfaces[0].Resource;
    MgpuAdapter* adapter = Device->Adapter;
    if (!surface || Device->SettingsWord(MgpuSettings::CopyEngineNeedWord117) == 0 ||
        (PresentFlags & kPresentFlagCrossAdapterDisplay)) {
        return;
    }
    if (adapter) {
        // Only the first two GPUs are looked at, and one of a listed family is enough to refuse.
        for (UINT g = 0; g < 2; ++g) {
            for (UINT family : kNoIndirectFamilies) {
                if (adapter->Info.Gpus[g].ChipFamily == family) return;
            }
        }
    }
    // A list-form surface needs no intermediates. Any other needs them when the present names no
    // destination resource or the shared engine is in use.
    const bool needSurfaces = !surface->IsListForm() && (!record->DstResource || UsesSharedEngine());
    if (needSurfaces && !PresentSurfaces[0]) CreatePresentSurfaces(surface, 4);
    CreatePresentSyncTable();
    const UINT window = FindPresentWindow(record);
    IndirectSwStartFrame = Device->FrameCounter;
    if (window == 0 && PresentSyncTable && (!needSurfaces || PresentSurfaces[0])) {
        AfrTransferMethod = kAfrTransferIndirectSw;
        const UINT flag = UsesFramePacer(kAfrTransferIndirectSw) && !(AfrCompatFlags & kAfrCompatAntiStutterOff) ? 1u : 0u;
        Device->SetQopMode(kQopKindSoftware, PrimarySourceId, flag);
        return;
    }
    // The table goes, but intermediate surfaces made above stay. A later attempt reuses them,
    // because creation is skipped while PresentSurfaces[0] is set.
    DestroySyncTable(PresentSyncTable);
    Device->SetQopMode(kQopKindNoHardware, PrimarySourceId, 0);
    Device->DestroySharedEngine();
}

void AfrPolicy::TeardownIndirectSw(UINT releaseSurfaces) {
    DestroySyncTable(PresentSyncTable);
    if (!Device) return;
    Device->SetQopMode(kQopKindNoHardware, PrimarySourceId, 0);
    if (releaseSurfaces) ReleasePresentSurfaces();
    Device->DestroySharedEngine();
}

// The method is set before its resources are attempted, so failing to make them still leaves the
// direct copy in force, only without kAfrStateFrameSlotObjects.
void AfrPolicy::SelectDirectSw(MgpuResource* surface) {
    AfrTransferMethod = kAfrTransferDirectSw;
    if (!Device) return;
    Device->SetQopMode(kQopKindSoftware, PrimarySourceId, 0);
    CreateDirectSwResources(surface);
}

// Makes the semaphores and the staging set as a pair: the state bit is set only when both exist,
// and otherwise whatever was made is undone. What already exists is kept, so repeated calls make
// only what is lacking.
void AfrPolicy::CreateDirectSwResources(MgpuResource* surface) {
    if (!Device || !surface) return;
    MgpuAdapter* adapter = Device->Adapter;
    if (Device->SettingsWord(MgpuSettings::ForeignGpuWord103) != 1 ||
        (adapter && (adapter->Config.Flags & kMgpuConfigGpu0Foreign)) ||
        (surface->Desc.PropertyFlags & kPropSharedNoBit9Mask) == kPropShared) {
        return;
    }
    if (FrameSlotSyncReady == 0) {
        for (MgpuSyncObject*& object : FrameSlotSyncObjects) object = nullptr;
        const UINT slots = FrameCycleLength < kAfrFrameSlots ? FrameCycleLength : kAfrFrameSlots;
        bool made = true;
        for (UINT slot = 0; slot < slots && made; ++slot) {
            SyncObjectDesc desc = {};
            desc.Type = kSyncSemaphore;
            desc.MaxCount = 1;
            // Only the last slot starts with a count, so three slots start as 0, 0, 1. One wait on
            // the last slot can pass before anything is signalled, while a wait on another slot
            // needs a signal first.
            desc.Initial = slot + 1 == slots ? 1u : 0u;
            // Every GPU outside the active mask is excluded: with all GPUs 0b1111 and active
            // 0b0011 this gives 0b1100.
            desc.ExcludedGpus = Device->AllGpusMask() & ~Device->ActiveGpuMask;
            FrameSlotSyncObjects[slot] = MgpuSyncObject::Create(Device, &desc);
            made = FrameSlotSyncObjects[slot] != nullptr;
        }
        if (made) FrameSlotSyncReady = 1;
        else DestroyFrameSlotSyncObjects();
    }
    if (FrameSlotSyncReady && !TransferStagingSet) {
        XferStagingDesc desc = {};
        desc.WidthTexels = 16;
        desc.HeightTexels = 1;
        desc.WidthBlocks = 16;
        desc.HeightBlocks = 1;
        desc.ActiveGpus = Device->ActiveGpuMask;
        desc.DepthOverride = 1;
        TransferStagingSet = XferStagingSet::Create(Device, &desc);
    }
    if (FrameSlotSyncReady && TransferStagingSet) {
        AfrState |= kAfrStateFrameSlotObjects;
        return;
    }
    XferStagingSet::Destroy(static_cast<XferStagingSet*>(TransferStagingSet));
    TransferStagingSet = nullptr;
    DestroyFrameSlotSyncObjects();
    AfrState &= ~kAfrStateFrameSlotObjects;
}

void AfrPolicy::DestroyFrameSlotSyncObjects() {
    for (MgpuSyncObject*& object : FrameSlotSyncObjects) {
        if (!object) continue;
        // Destroy runs every GPU's queue dry before it releases the object's handles.
        MgpuSyncObject::Destroy(object);
        object = nullptr;
    }
    // Must be reset along with the objects, because CreateDirectSwResources makes new ones only
    // while this is 0.
    FrameSlotSyncReady = 0;
}

}  // namespace tdn
