// Where an AFR resource lives and how its copies stay in step: the shared-resource fallback to
// GPU 0, the bookkeeping of primary surfaces (with the kernel driver's frame tables), the
// reference key of the application's rules, the record's defaults, rules and overrides, the
// transfer path, the present pair, the GPUs made later and the extra allocations; and the
// matching part of a resource's destruction.
#include "adapter/mgpu_adapter.h"
#include "base/byte_fields.h"
#include "base/hash_table.h"
#include "base/kmt_adapter.h"
#include "base/system_services.h"
#include "core/mgpu_device.h"
#include "core/mgpu_display_gpus.h"
#include "policy/afr_policy.h"
#include "policy/afr_rules.h"
#include "settings/app_profile.h"
#include "settings/mgpu_settings.h"

#include <cstring>

namespace tdn {
namespace {

using S = MgpuSettings;

// PropertyFlags bits read here.
constexpr UINT kOpened = kResOpened;              // bit 9
constexpr UINT kOwnPresent = kResForeignPresent;  // bit 12: not one of the device's primaries
constexpr UINT kPendingGpus = kResHasPending;     // bit 18
constexpr UINT kPendingKinds = kResPendingKeep22 | kResPendingKeep23;
constexpr UINT kPresentPairAsked = 1u << 27;
constexpr UINT kOnePrimary = 1u << 29;  // the slices count as one primary surface
constexpr UINT kNoTransferPath = (1u << 3) | kResRenderTarget | kOpened | kResShared | kResPendingKeep23;
// PropertyFlags2 (the description's second word) bits.
constexpr UINT kOwnMask = 1u << 0;
constexpr UINT kSharedAllocations = 1u << 3;
constexpr UINT kAllocationList = 1u << 5;
constexpr UINT kSharedUnderAfr = 1u << 7;

constexpr UINT kPolicyDefault = 0x80001800u;      // bits 11, 12, 31
constexpr UINT kPolicyPrimaryDefault = 0x80000400u;  // bits 10, 31
constexpr UINT kFormatNoPresentPair = 23;
constexpr UINT kXferTypeNoPath = 2;

// The kernel driver's frame tables: one escape each.
constexpr UINT kFrameTableEscape = 0x3007703;
constexpr UINT kFrameTableIoBytes = 64;
constexpr UINT kFrameTableFirst = 3, kFrameTableSecond = 4;
constexpr UINT kSecondTableArgument = 191;
constexpr SIZE_T kSecondTableArgumentOffset = 16;  // within the input record
constexpr SIZE_T kFrameKeyOffset = 16;              // within the output record
constexpr UINT kDeviceSizeWordBias = 76;

bool IsPresentPrimary(UINT p) { return (p & (kResPresent | kResPrimary)) == (kResPresent | kResPrimary); }

// The GPUs that show an output: its record's mask; GPU 0 without an output, a record or a mask.
UINT OutputMask(const MgpuDevice* d, UINT sourceId) {
    if (sourceId == kNoVidPnSource || !d->OutputGpuMasks) return 1;
    const auto* record = static_cast<const DisplayGpuRecord*>(HashTableFind(d->OutputGpuMasks, &sourceId));
    return record && record->GpuMask ? record->GpuMask : 1u;
}

AppProfile* ProfileOf(const MgpuDevice* d) {
    const MgpuAdapter* adapter = d->Adapter;
    return adapter && adapter->Settings ? adapter->Settings->AppProfile : nullptr;
}

// Asks the kernel driver for one frame table: true with the table's address (and, for the first,
// the frame key) when the driver served it.
bool AskFrameTable(MgpuDevice* d, UINT subCode, UINT64* address, UINT64* key) {
    UINT total = 0;
    DriverEscapePacket::TotalSize(kFrameTableIoBytes, kFrameTableIoBytes, &total);
    BYTE packet[DriverEscapePacket::kFixedBytes + 2 * kFrameTableIoBytes] = {};
    static_assert(sizeof packet == 340, "the frame-table packet");
    BYTE input[kFrameTableIoBytes] = {};
    Write32(input, 0, subCode);
    if (subCode == kFrameTableSecond) Write32(input, kSecondTableArgumentOffset, kSecondTableArgument);
    const UINT foreign = d->Adapter ? d->Adapter->Config.Flags & kMgpuConfigGpu0Foreign : 0u;
    const BYTE output[kFrameTableIoBytes] = {};
    DriverEscapePacket::Fill(packet, kFrameTableEscape, 0, foreign, total - kDeviceSizeWordBias, kFrameTableIoBytes,
                             input, kFrameTableIoBytes, output);
    const MgpuEscapeRequest request = {packet, total, 0, 0};
    if (d->Escape(&request) != 0) return false;
    if (Read32(packet, offsetof(DriverEscapePacket, Status)) != 0) return false;
    const SIZE_T out = DriverEscapePacket::OutputOffset(kFrameTableIoBytes);
    *address = Read64(packet, out);
    if (key) *key = Read64(packet, out + kFrameKeyOffset);
    return *address != 0;
}

// Fills the device's missing frame tables; a table the driver did not give stays unset, so the
// next primary surface asks again.
void FetchFrameTables(MgpuDevice* d) {
    MgpuFrameTables& t = d->FrameTables;
    UINT64 address = 0, key = 0;
    if (!t.Tables[0] && AskFrameTable(d, kFrameTableFirst, &address, &key)) {
        t.Tables[0] = reinterpret_cast<void*>(UINT_PTR(address));
        t.FrameKey = key;
    }
    const MgpuAdapter* adapter = d->Adapter;
    if (!t.Tables[1] && adapter && adapter->AllGpusPresentStatus == 1 &&
        AskFrameTable(d, kFrameTableSecond, &address, nullptr)) {
        t.Tables[1] = reinterpret_cast<void*>(UINT_PTR(address));
        t.FrameFlags = 0;
        t.FrameWord = 0;
    }
}

// The rule key of a present surface; a surface turned by 90 or 270 degrees on Direct3D 10/11
// keeps its width and height exchanged.
ResourceRuleKey PresentKey(MgpuDevice* d, const MgpuResourceDesc* desc) {
    ResourceRuleKey key = MakeResourceRuleKey(desc);
    if (d->GetApiKind() == kAdapterApi10 && (desc->Rotation == 2 || desc->Rotation == 4)) {
        const UINT width = key.Words[2];
        key.Words[2] = key.Words[3];
        key.Words[3] = width;
    }
    return key;
}

// The transfer-path bit (PolicyFlags bit 0): the first rule that decides.
bool UsesTransferPath(AfrPolicy* policy, const MgpuResourceDesc* desc, UINT policyFlags) {
    MgpuDevice* d = policy->Device;
    const MgpuAdapter* adapter = d->Adapter;
    const UINT p = desc->PropertyFlags, p2 = desc->ResourceFlags;
    const bool smallFamilyPair = adapter && adapter->Symmetric == 1 && adapter->Info.Gpus[0].ChipFamily == 141 &&
                                 adapter->Info.Gpus[0].ChipRevision < 20 && d->SettingsWord(S::FenceSyncWord105) == 1;
    if (d->SettingsWord(S::ClassifyWord104) != 0 || (adapter && (adapter->LinkKind3 || adapter->LinkKind5)) ||
        smallFamilyPair) {
        return true;
    }
    if (desc->XferType == kXferTypeNoPath) return false;
    const bool shared = (p & kResShared) != 0;
    const bool sharedUnopened = shared && !(p & kOpened);
    const bool ordinary = !IsPresentPrimary(p) || sharedUnopened;
    const bool sharedPresentAllocations = shared && (p & kResPresent) && (p2 & kSharedAllocations);
    const bool windowedPresent = (p & kResPresent) && !(p & kResPrimary) && policy->IsAfrEnabled();
    if (ordinary && !sharedPresentAllocations && !(p2 & kAllocationList) && !windowedPresent &&
        (p & kNoTransferPath) != kNoTransferPath && !(policyFlags & kAfrPolicyBroadcastCopies)) {
        return true;
    }
    return policy->GpuSlots() > 2 && (policyFlags & kAfrPolicyTransferAll) && d->SettingsWord(S::AfrResourceWord102) == 0;
}

// Double-buffered present copies for a non-primary render target.
bool UsesPresentPair(MgpuDevice* d, const MgpuResourceDesc* desc) {
    const UINT p = desc->PropertyFlags;
    if (!(p & kResRenderTarget) || (p & kResPrimary) || desc->Format == INT(kFormatNoPresentPair)) return false;
    if (d->SettingsWord(S::ClassifyWord222) != 1) return false;
    if (p & kPresentPairAsked) return true;
    return d->SettingsWord(S::ClassifyWord226) == 1 && !(p & kResShared);
}

}  // namespace

void AfrPolicy::ClassifyResource(const MgpuResourceDesc* desc, ResourcePolicyRecord* record) {
    MgpuDevice* d = Device;
    if (!desc || !record || !d) return;
    MgpuAdapter* adapter = d->Adapter;
    const UINT p = desc->PropertyFlags, p2 = desc->ResourceFlags;

    // A shared resource keeps the whole device on GPU 0 for good; a shared present surface does
    // not on Windows 8 and later.
    if (adapter && adapter->Config.TopologyMode == kTopologyModeLinked && !adapter->IsAsymmetricMgpu() &&
        (p & kResShared) && !(p & kOpened) && !(IsWindowsVersionAtLeast(6, 2) && (p & kResPresent))) {
        AfrState |= kAfrStateSharedFallback;
        CurrentGpu = 0;
        SetRenderMask(1);
        DropTransfer(1);
    }

    // Primary surfaces: the first fetches the frame tables; primaries on two outputs keep the
    // device on GPU 0.
    if (IsPresentPrimary(p) && !(p & kOwnPresent)) {
        if (PrimarySurfaceCount == 0) {
            PrimarySourceId = desc->VidPnSourceId;
            FetchFrameTables(d);
        } else if (desc->VidPnSourceId != PrimarySourceId) {
            PresentFlags |= kPresentFlagSeveralOutputs;
            CurrentGpu = 0;
            SetRenderMask(1);
            DropTransfer(1);
        }
        PrimarySurfaceCount += (p & kOnePrimary) ? 1 : desc->ArraySize;
    }

    if (p & kResPresent) {
        if (AppProfile* profile = ProfileOf(d)) profile->SetReferenceKey(PresentKey(d, desc));
    }

    // The defaults, the application's rules and the registry's overrides.
    UINT* words = record->PolicyWords;
    record->GpuMask = (GetAllGpuMask() & d->GetGpuMaskForPurpose(0)) | OutputMask(d, desc->VidPnSourceId);
    record->PlacementKind = p2 & kOwnMask;
    words[kRecordPolicyFlags] = IsPresentPrimary(p) ? kPolicyPrimaryDefault : kPolicyDefault;
    if (IsPresentPrimary(p) && d->GetApiKind() == kAdapterApi9) words[kRecordSyncFlags] |= kAfrSyncPresentClear;
    ApplyResourceRules(this, desc, record);
    ApplyResourceSettings(this, desc, record);
    UINT& policy = words[kRecordPolicyFlags];
    if (UsesTransferPath(this, desc, policy)) policy |= kAfrPolicyTransferPath;
    policy &= ~(kAfrPolicyNeverTransferredCopy | kAfrPolicyPresentPair);
    if (policy & kAfrPolicyNeverTransferred) policy |= kAfrPolicyNeverTransferredCopy;
    if (UsesPresentPair(d, desc)) policy |= kAfrPolicyPresentPair;
    if (words[kRecordSyncFlags] & kAfrSyncPartialViewport) ++PartialViewportResourceCount;

    // GPUs that get their copy on first use.
    if ((p & kPendingGpus) && (p & kPendingKinds)) {
        record->PendingGpuMask = record->GpuMask & ~1u;
    } else {
        record->PendingGpuMask |= record->GpuMask & ~d->ActiveGpuMask & ~OutputMask(d, desc->VidPnSourceId);
    }
    record->GpuMask &= ~record->PendingGpuMask;

    PlaceSharedResource(desc, record);

    const bool flipChain = (p2 & kAllocationList) != 0;
    const bool sharedAllocations = (p2 & kSharedAllocations) && (p & kResShared) && ((p & kResPrimary) || (p2 & kSharedUnderAfr));
    if (flipChain || sharedAllocations) {
        if (d->SettingsWord(S::AfrClassifyWord70) == 0) {
            record->ExtraAllocations = 1;
        } else {
            record->ExtraAllocations = d->GetApiKind() == kAdapterApi10 ? 3u : GpuSlots();
        }
    }
    DescribeResource(desc, record);
}

void AfrPolicy::OnResourceDestroy(MgpuResource* resource) {
    if (!resource) return;
    const UINT p = resource->Desc.PropertyFlags;
    if (resource->PolicyFlags & kAfrPolicyPresentPair) PresentFlags &= ~kPresentFlagDoubleBuffered;
    if (IsPresentPrimary(p) && !(p & kOwnPresent)) {
        // The count loses what the surface added to it.
        const UINT added = (p & kOnePrimary) ? 1 : resource->Desc.ArraySize;
        PrimarySurfaceCount -= added < PrimarySurfaceCount ? added : PrimarySurfaceCount;
        if (PrimarySurfaceCount == 0) {
            PresentFlags &= ~kPresentFlagSeveralOutputs;
            LogoRow = 0;
            // The last primary takes the transfer method and its surfaces with it.
            DropTransfer(1);
        }
    }
    if (resource == DisplaySurface) {
        DisplaySurface = nullptr;
        DisplaySurfaceSubresource = 0;
    }
    const bool partialViewport = (resource->SyncFlags & kAfrSyncPartialViewport) != 0;
    ForgetResource(resource);
    if (partialViewport) --PartialViewportResourceCount;
}

}  // namespace tdn
