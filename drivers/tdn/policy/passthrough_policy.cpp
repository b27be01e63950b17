// The pass-through policy: creation, placement of new resources, the hooks around draws,
// clears, dispatches and copies, the small answers the device asks, and the status line.
#include "policy/passthrough_policy.h"

#include "adapter/mgpu_adapter.h"
#include "adapter/ombrel_query.h"
#include "core/mgpu_device.h"
#include "core/mgpu_resource.h"
#include "core/mgpu_state_block.h"
#include "policy/afr_rules.h"
#include "policy/base_policy.h"
#include "settings/app_profile.h"
#include "settings/mgpu_settings.h"

#include <cstdio>
#include <cstring>

namespace tdn {

namespace {

using S = MgpuSettings;

// PropertyFlags bits read here besides the named ones.
constexpr UINT kPresentPrimary = kResPresent | kResPrimary;
constexpr UINT kSharedOrPrimary = kResShared | kResPrimary;
constexpr UINT kDiscardedAtPresent = 1u << 27;
// ResourceFlags (the description's second word) bits.
constexpr UINT kSharedAllocations = kResFlagSharedSingle;  // bit 3
constexpr UINT kAllocationList = kResFlagAllocationList;   // bit 5
constexpr UINT kSharedUnderAfr = kResFlagBit7;             // bit 7

// PolicyFlags and SyncFlags bits this policy sets.
constexpr UINT kPolicyNeverTransferred = 1u << 4;
constexpr UINT kPolicyDisplayPlaced = 1u << 30;
constexpr UINT kSyncRule30 = 1u << 5;
constexpr UINT kSyncFlushCopyIntoStaging = 1u << 7;
constexpr UINT kSyncFlushCopyOutOfStaging = 1u << 8;
constexpr UINT kRecordMakesCompanion = 1u << 0;

// The application profile's resource rule classes and the bit each one decides.
struct RuleBit {
    UINT RuleClass;
    UINT Bit;
};
// SyncFlags bits decided by a rule.
constexpr RuleBit kSyncRules[] = {
    {30, kSyncRule30},
    {32, kSyncFlushCopyIntoStaging},
    {33, kSyncFlushCopyOutOfStaging},
};
constexpr UINT kRuleSystemStaging = 24, kRuleStagingWaits = 28;

constexpr UINT kFormatR5G6B5 = 23;
constexpr UINT kFlushModeQueued = 5;

// The present flags of a record as the status line reads them.
constexpr UINT kPresentFlip = 1u << 1;
constexpr UINT kPresentOverlay = 1u << 9;

// The creation purpose word of a description (the word FillResourceDesc writes last).
UINT CreationPurpose(const MgpuResourceDesc* desc) { return desc->FlavourWords104[0]; }

// The eFSE test of a description's two property words; an existing resource's shared form also
// needs a single subresource.
bool IsEfse(UINT p, UINT p2, bool singleSubresource) {
    if (p2 & kAllocationList) return true;
    return (p & kResShared) && (p2 & kSharedAllocations) && singleSubresource && ((p & kResPrimary) || (p2 & kSharedUnderAfr));
}

AppProfile* ProfileOf(const MgpuDevice* d) {
    const MgpuAdapter* adapter = d->Adapter;
    return adapter && adapter->Settings ? adapter->Settings->AppProfile : nullptr;
}

// A rule's value decides the bit: 1 sets it, any other value clears it; no rule leaves it.
void ApplyRule(const AppProfile* profile, const MgpuResourceDesc* desc, UINT ruleClass, UINT* word, UINT bit) {
    UINT value = 0;
    if (!profile || !profile->FindResourceRule(ruleClass, desc, &value)) return;
    *word = value == 1 ? *word | bit : *word & ~bit;
}

bool Gpu0Foreign(const MgpuDevice* d) { return d->Adapter && (d->Adapter->Config.Flags & kMgpuConfigGpu0Foreign); }

}  // namespace

bool IsEfseSurface(const MgpuResource* resource) {
    return resource && IsEfse(resource->Desc.PropertyFlags, resource->Desc.ResourceFlags, resource->SubresourceCount == 1);
}

MgpuPolicy* PassthroughPolicy::Create(MgpuDevice* device) {
    if (!device) return nullptr;
    auto* policy = new PassthroughPolicy(device);
    if (!policy) return nullptr;
    const MgpuAdapter* adapter = device->Adapter;
    const UINT primary = adapter ? adapter->PrimaryGpu : 0;
    const UINT count = adapter ? adapter->GpuCount : 0;
    const PolicyInitArgs args = {kDeviceFlagImmediateState, count && primary > count - 1 ? count - 1 : primary};
    policy->Init(&args);
    return policy;
}

void PassthroughPolicy::ClassifyResource(const MgpuResourceDesc* desc, ResourcePolicyRecord* record) {
    MgpuDevice* d = Device;
    if (!desc || !record || !d) return;
    MgpuAdapter* adapter = d->Adapter;
    const UINT p = desc->PropertyFlags;
    const bool shared = (p & kResShared) != 0;
    const bool monitor = d->HasGpuMonitor() != FALSE;
    const bool foreign = Gpu0Foreign(d);
    UINT& policy = record->PolicyWords[kRecordPolicyFlags];
    UINT& sync = record->PolicyWords[kRecordSyncFlags];

    // Without the monitor the application never moves: nothing is ever transferred.
    if (!monitor) policy |= kPolicyNeverTransferred;
    record->PlacementKind = 0;
    // A multisampled window surface is resolved into a companion before it is shown.
    if ((p & kResPresent) && !(p & kSharedOrPrimary) && desc->SampleCount > 1) record->Flags |= kRecordMakesCompanion;

    // Surfaces placed for the display: a present primary the maker's GPU 0 shows, or a window
    // surface of a pair that can present it.
    const bool primaryShown = (p & kPresentPrimary) == kPresentPrimary && (p & (kResShared | kResOpened)) != kResShared &&
                              !foreign;
    const bool pairedWindow = (p & kResPresent) && !(p & kResPrimary) && d->SettingsWord(S::ClassifyWord228) == 1 &&
                              ((d->DeviceFlags & kDeviceFlagPairFlag2) || (adapter && adapter->PairCapsActive == 1) ||
                               (adapter && adapter->Symmetric == 1));
    if (primaryShown || pairedWindow) policy |= kPolicyDisplayPlaced;
    else policy &= ~kPolicyDisplayPlaced;
    const bool staging = d->SettingsWord(S::ClassifyWord104) == 1 || !(policy & kPolicyDisplayPlaced) || foreign;
    policy = staging ? policy | kPolicyStagingTransfers : policy & ~kPolicyStagingTransfers;

    PlaceSharedResource(desc, record);

    const UINT output = SourceDisplayMask(desc->VidPnSourceId);
    if (const UINT purpose = CreationPurpose(desc)) {
        record->GpuMask = d->GetGpuMaskForPurpose(purpose);
        record->PendingGpuMask = 0;
    } else {
        UINT mask = (adapter ? adapter->GpuMask : 0) | output;
        const bool lonePresent = (p & kResPresent) && desc->VidPnSourceId == kNoVidPnSource &&
                                 !(record->Flags & kRecordMakesCompanion);
        if (record->Dynamic || shared || (p & kResOpened) || lonePresent || monitor) mask |= 1u;
        record->GpuMask = mask;
        const UINT gpu0UnlessRendering = CurrentGpu != 0 ? 1u : 0u;
        bool pending = false;
        if (LowestGpu(output) > 0 && !shared) {
            record->PendingGpuMask = gpu0UnlessRendering;
            pending = true;
        } else if (p & kResHasPending) {
            record->PendingGpuMask = shared && CurrentGpu != 0 ? 1u << CurrentGpu : gpu0UnlessRendering;
            pending = true;
        } else {
            record->PendingGpuMask = 0;
        }
        if (pending) {
            record->GpuMask &= ~record->PendingGpuMask;
            if (desc->ArraySize > 1 || desc->MipLevels > 1) policy |= kPolicyStagingTransfers;
        }
    }

    // GPUs the device has not opened, and that show no output of the resource, are made on
    // first use.
    const UINT later = record->GpuMask & ~d->ActiveGpuMask & ~output;
    record->PendingGpuMask |= later;
    record->GpuMask &= ~later;

    if (GetObExtPinToPrimaryGpu() && (p & (kResShared | kResOpened)) == kResShared) {
        record->GpuMask = 1u << (adapter ? adapter->PrimaryGpu : 0);
    }

    // Double-buffered present copies of a window render target.
    const bool pair = (p & kResRenderTarget) && !(p & kResPrimary) && desc->Format != INT(kFormatR5G6B5) &&
                      d->SettingsWord(S::ClassifyWord222) == 1 &&
                      ((p & kDiscardedAtPresent) || (!shared && d->SettingsWord(S::ClassifyWord226) == 1));
    policy = pair ? policy | kPolicyPair : policy & ~kPolicyPair;

    const AppProfile* profile = ProfileOf(d);
    ApplyRule(profile, desc, kRuleSystemStaging, &policy, kPolicySystemStaging);
    if (policy & kPolicySystemStaging) ApplyRule(profile, desc, kRuleStagingWaits, &policy, kPolicyStagingWaits);
    for (const RuleBit& rule : kSyncRules) ApplyRule(profile, desc, rule.RuleClass, &sync, rule.Bit);

    if (IsEfse(desc->PropertyFlags, desc->ResourceFlags, true)) record->ExtraAllocations = 1;
}

void PassthroughPolicy::OnResourceDestroy(MgpuResource* resource) {
    if (!resource) return;
    if (resource->PolicyFlags & kPolicyPair) PresentFlags &= ~kPresentFlagDoubleBuffered;
    const UINT p = resource->Desc.PropertyFlags;
    if ((p & kPresentPrimary) == kPresentPrimary && !(p & kResForeignPresent)) {
        ReleasePresentSurfaces();
        std::memset(PresentGeometry, 0, sizeof PresentGeometry);
    }
    ForgetResource(resource);
}

void PassthroughPolicy::ForgetResource(MgpuResource* resource) {
    // The plain present lays its region out again for the next surface.
    if (resource && resource == LastPresentSurface) RegionCount = 0;
    BaseForgetResource(resource);
}

void PassthroughPolicy::CopyResource(const MgpuCopyRecord* copy) { CopyOnCurrentGpu(this, copy); }

UINT PassthroughPolicy::Present(PresentRecord* record) {
    MgpuDevice* d = Device;
    if (!record || !d) return UINT(E_INVALIDARG);
    DrawHudOnPresentSurfaces(this, record);
    // Each surface the render GPU drew reaches the display GPU by a present copy, which runs
    // whether or not the resource is ever transferred otherwise; then the display GPU shows it.
    const UINT display = GetDisplayGpu(record);
    for (UINT i = 0; record->Surfaces && i < record->SurfaceCount && display < 32; ++i) {
        MgpuResource* r = record->Surfaces[i].Resource;
        if (!r || (r->Desc.PropertyFlags & (kResAllGpus | kResDynamic))) continue;
        const UINT need = (1u << display) & r->GpuMask & ~r->GpuValidMask;
        if (need && r->GpuValidMask) TransferToGpus(r, r, need);
    }
    return PresentRecordOnGpu(d, display, record);
}

BOOL PassthroughPolicy::TracksPrimaryFlipChain() {
    MgpuAdapter* adapter = Device ? Device->Adapter : nullptr;
    return adapter && Device->SettingsWord(S::PassthroughPresentWord69) != 0 && adapter->IsLdMode() ? TRUE : FALSE;
}

void PassthroughPolicy::RotateResourceIdentities(RotateRequest* rotation) {
    MgpuDevice* d = Device;
    if (!rotation || !d) return;
    const bool extraSurfaces = PresentSurfaceCount && d->SettingsWord(S::PassthroughPresentWord69) == 1 &&
                               (PresentFlags & kPresentFlagCrossAdapterDisplay) && CurrentGpu != 0 && Gpu0Foreign(d);
    if (MgpuPolicy::RotationMixesSurfaceKinds(rotation) || !extraSurfaces || CurrentGpu >= 32) {
        RotateOnCurrentGpu(this, rotation);
        return;
    }
    // The chain turns on the render GPU together with the extra flip surfaces; the other GPUs
    // that hold the whole chain turn it alone.
    rotation->AllGpus = 0;
    const MgpuSurfaceList chain = {rotation->Resources, rotation->Count};
    d->RotatePresentSurfacesOnGpu(CurrentGpu, &chain, PresentSurfaces, PresentSurfaceCount);
    const UINT mask = d->IntersectResourceGpuMasks(~(1u << CurrentGpu), rotation);
    for (UINT g = 0; g < GpuSlots(); ++g) {
        if (mask & (1u << g)) d->RotateResourceIdentitiesOnGpu(g, rotation);
    }
}

UINT PassthroughPolicy::NeedsCopyEngine(UINT gpu) {
    MgpuAdapter* adapter = Device ? Device->Adapter : nullptr;
    if (adapter && adapter->IsLdMode()) return gpu < 32 && (adapter->GpuMask & (1u << gpu)) ? 1 : 0;
    return gpu == 1 ? 1 : 0;
}

BOOL PassthroughPolicy::RendersOnSecondaryGpu() {
    return Device && Gpu0Foreign(Device) && Device->Adapter->PrimaryGpu != 0 ? TRUE : FALSE;
}

void PassthroughPolicy::FlushStalledQuery() {
    if (Device) Device->FlushOnGpu(CurrentGpu, 0, kFlushModeQueued);
}

void PassthroughPolicy::GetUploadGpuMask(MgpuResource* resource, UINT* targets, UINT* now) {
    if (targets) *targets = resource ? resource->GpuMask : 0;
    if (now) *now = GetCurrentGpuMask();
}

void PassthroughPolicy::Delete(UINT flags) {
    // No present of this policy makes the region helper; nothing else is owned beyond the
    // base's.
    DrawHelper = nullptr;
    if (flags & 1u) delete this;
}

void PassthroughPolicy::BeforeDraw(DrawDesc* desc) {
    PrepareDrawOnCurrentGpu(this, desc);
    // The first two extension draws name their operand buffer in the block's fourth word.
    if (desc && (desc->Kind == kDrawKindExtensionFirst || desc->Kind == kDrawKindExtensionFirst + 1)) {
        MgpuResource* operand = nullptr;
        std::memcpy(&operand, desc->Block + 3 * sizeof(UINT64), sizeof operand);
        if (operand) MakeResourceValid(operand, GpuMask, kReasonClassDraw | kReasonExtraDrawBuffer);
    }
    RebindRenderTargets();
}

void PassthroughPolicy::BeforeClear(ClearRequest* clear) {
    MarkClearedViewsWritten(this, clear);
    if (clear && (clear->Kind & kClearRenderTarget)) RebindRenderTargets();
}

void PassthroughPolicy::BeforeDispatch(DispatchDesc* dispatch) { PrepareDispatchOnCurrentGpu(this, dispatch); }

BOOL PassthroughPolicy::AllowsSharedPlacement() { return Device && Device->HasGpuMonitor() ? TRUE : FALSE; }

UINT PassthroughPolicy::NeedsPresentSyncOnGpu(UINT, UINT kind) {
    if (kind != 1 && !(PresentFlags & (kPresentFlagDoubleBuffered | kPresentFlagExactStagingWidth))) return 0;
    if (IsGpu0Native()) return 1;
    return Device && Device->GpuMt.GpuQueues[0] ? 1 : 0;
}

UINT PassthroughPolicy::GetFlushGpuMask(UINT, UINT) { return Device ? Device->ActiveGpuMask : 0; }

UINT PassthroughPolicy::GetHudPolicyLine(WCHAR* buffer, UINT chars, MgpuResource* surface, UINT flags) {
    if (!buffer || !chars) return 0;
    buffer[0] = 0;
    MgpuDevice* d = Device;
    MgpuAdapter* adapter = d ? d->Adapter : nullptr;
    if (!adapter) return 0;

    const UINT reason = adapter->PassthroughReason;
    WCHAR wide[64];
    FormatPassthroughReason(reason, d->SettingsWord(S::ProfileFlags), wide, 64);
    char reasonText[64];
    UINT n = 0;
    for (; wide[n] && n + 1 < sizeof reasonText; ++n) reasonText[n] = wide[n] < 0x80 ? char(wide[n]) : '?';
    reasonText[n] = 0;

    char migration[32] = "";
    if (d->HasGpuMonitor() && d->SettingsWord(S::MeasureMigrationTime) && reason == ReasonAppMigrated) {
        std::snprintf(migration, sizeof migration, "(%.3f ms)", double(d->MigrationStart.TimeMs));
    }
    const bool flip = (flags & kPresentFlip) != 0;
    const UINT displayGpu = flip && surface ? LowestGpu(SurfaceDisplayMask(surface)) : 0;
    char presentGpu[16] = "";
    if (adapter->Config.Flags & kMgpuConfigLdMode) std::snprintf(presentGpu, sizeof presentGpu, "Present GPU %u, ", displayGpu);
    const bool composited = CurrentGpu != displayGpu || (PresentFlags & kPresentFlagCrossAdapterDisplay);
    const bool efse = IsEfseSurface(surface);
    // The line is ASCII: it is made narrow and widened into the caller's buffer.
    char narrow[512];
    const UINT room = chars < sizeof narrow ? chars : UINT(sizeof narrow);
    const int wrote = std::snprintf(
        narrow, room, "Passthrough GPU %u, Reason: %s%s, %s%s Compositing, %s%s%s%s%s%s%s%s\n", CurrentGpu, reasonText,
        migration, presentGpu, composited ? "SW" : "NO", flip ? "Fullscreen" : "Windowed",
        (flags & kPresentOverlay) ? ", Multiplane Overlay" : "",
        (PresentFlags & kPresentFlagDoubleBuffered) ? ", Double-Buffered" : "",
        (PresentFlags & kPresentFlagForeignGpu0) ? ", Q+I Shared Segment" : "",
        (PresentFlags & kPresentFlagSharedResources) ? ", Non-present shared surface" : "",
        PresentSurfaceCount ? ", ExtraFlipSurface" : "", efse ? ", eFSE" : "",
        efse && !(surface->Desc.PropertyFlags & kResRenderTarget) ? "(proxy)" : "");
    if (wrote < 0) return 0;
    const UINT length = UINT(wrote) < room ? UINT(wrote) : room - 1;
    for (UINT i = 0; i < length; ++i) buffer[i] = WCHAR(static_cast<unsigned char>(narrow[i]));
    buffer[length] = 0;
    return length;
}

}  // namespace tdn
