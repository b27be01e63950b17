/*
 * Carries the device policy's base behaviour: which GPUs objects are made on, which GPU a map or a
 * present uses, and the synchronisation objects kept for presented surfaces. A policy comes from
 * the registered factory, is set up by Init with a device, answers mask questions through the Base
 * functions its virtual operations forward to, and ends in Destroy. Most answers derive from
 * CurrentGpu and GpuMask, which SetCurrentGpu also mirrors into the device. Display questions go
 * through SourceDisplayMask, which falls back to GPU 0. The escape answer and the factory are
 * shared by the whole process; the rest belongs to one policy.
 */
#include "core/mgpu_policy.h"

#include "adapter/mgpu_adapter.h"
#include "base/hash_table.h"
#include "base/kmt_adapter.h"
#include "base/system_services.h"
#include "core/mgpu_device.h"
#include "core/entry_records.h"
#include "core/mgpu_display_gpus.h"
#include "core/mgpu_query.h"
#include "core/mgpu_resource.h"
#include "core/mgpu_state_block.h"
#include "core/mgpu_sync_object.h"
#include "core/mgpu_view.h"
#include "settings/mgpu_settings.h"

#include <atomic>
#include <cstring>

namespace tdn {

namespace {

// Exchanged with acquire-release and loaded with acquire, so a thread that calls the factory also
// sees what the installing thread wrote before registering it.
std::atomic<MgpuPolicyFactory> g_factory{nullptr};

// The process's answer to the policy escape: asked by the first device that needs it, under the
// lock so that devices made at the same time wait for the one answer.
struct PolicyEscapeAnswer {
    PolicyEscapeAnswer() { InitializeCriticalSection(&Lock); }
    ~PolicyEscapeAnswer() { DeleteCriticalSection(&Lock); }
    CRITICAL_SECTION Lock;
    bool Decided = false;
    bool Succeeded = false;
};

// The function-local static is constructed once, on first use, even when several threads arrive
// together, so the lock exists before anyone enters it.
PolicyEscapeAnswer& EscapeAnswer() {
    static PolicyEscapeAnswer answer;
    return answer;
}

constexpr UINT kPolicyEscapeCode = 0x1002703;
constexpr UINT kPolicyEscapeRequestKind = 3;
constexpr UINT kPolicyEscapeInputBytes = 64;
constexpr UINT kPolicyEscapeOutputBytes = 72;
// The device-level size word leaves out the 76 bytes before it and the size word itself.
constexpr UINT kPolicyEscapeSizeBias = 76;

// 0 when the kernel driver served the policy escape; a failed allocation counts as a refusal.
UINT SendPolicyEscape(MgpuDevice* device) {
    // One block holds the header, 64 bytes of input and 72 bytes of output. It is zeroed before
    // Fill, and the request only points at it, so it must stay allocated until Escape has
    // returned.
    UINT total = 0;
    DriverEscapePacket::TotalSize(kPolicyEscapeInputBytes, kPolicyEscapeOutputBytes, &total);
    auto* packet = static_cast<BYTE*>(PrivateHeapAlloc(total));
    if (!packet) return 1;
    std::memset(packet, 0, total);
    // Sixteen words, of which the first three are set and the other thirteen are zero.
    const UINT input[kPolicyEscapeInputBytes / 4] = {3, 1, 1};
    const BYTE output[kPolicyEscapeOutputBytes] = {};
    DriverEscapePacket::Fill(packet, kPolicyEscapeCode, kPolicyEscapeRequestKind, 0, total - kPolicyEscapeSizeBias,
                             kPolicyEscapeInputBytes, input, kPolicyEscapeOutputBytes, output);
    const MgpuEscapeRequest request = {packet, total, 0, 0};
    const UINT result = device->Escape(&request);
    PrivateHeapFree(packet);
    return result;
}

// The lock is held across the escape itself, so a second device waits instead of sending its own.
// A refusal is remembered just like a success, including one caused by a failed allocation, until
// ResetPolicyEscapeAnswer clears it.
bool PolicyEscapeSucceeded(MgpuDevice* device) {
    PolicyEscapeAnswer& a = EscapeAnswer();
    EnterCriticalSection(&a.Lock);
    if (!a.Decided) {
        a.Succeeded = SendPolicyEscape(device) == 0;
        a.Decided = true;
    }
    const bool succeeded = a.Succeeded;
    LeaveCriticalSection(&a.Lock);
    return succeeded;
}

// Must equal sizeof(PolicySyncKey), because the table reads this many bytes from the key pointers
// that BaseForgetResource passes.
constexpr UINT kSyncKeyBytes = 24;
// A base-2 logarithm: 9 gives 512 buckets.
constexpr UINT kSyncTableLog2Buckets = 9;
constexpr UINT kLogoTileSize = 64;

constexpr UINT kQueryTypeEvent = 0;
constexpr UINT kQueryTypeTimestampDisjoint = 3;
// The video views: decoder output, processor input and processor output.
constexpr UINT kViewKindVideoFirst = 5;
constexpr UINT kViewKindVideoLast = 7;

}  // namespace

// Waits for an escape in progress, since it takes the same lock. A policy already initialised
// keeps the PresentFlags bit it got from the old answer.
void ResetPolicyEscapeAnswer() {
    PolicyEscapeAnswer& a = EscapeAnswer();
    EnterCriticalSection(&a.Lock);
    a.Decided = false;
    a.Succeeded = false;
    LeaveCriticalSection(&a.Lock);
}

// Accepts a null value and a holder whose Object is null. The object goes first because the holder
// has the only pointer to it used here.
void DestroySyncHolder(void* value) {
    auto* holder = static_cast<PolicySyncHolder*>(value);
    if (!holder) return;
    if (holder->Object) MgpuSyncObject::Destroy(holder->Object);
    PrivateHeapFree(holder);
}

MgpuPolicyFactory SetMgpuPolicyFactory(MgpuPolicyFactory factory) {
    return g_factory.exchange(factory, std::memory_order_acq_rel);
}

// With a resource, its SyncFlags can settle the answer: the pair bit gives 1 at once, and a
// missing copy-engine bit gives 0. Without one, the GPU's copy engine and its sync handle decide
// whether to go on. What remains is asked of the kind, and only an answer of exactly 1 counts, so
// 2 would become 0.
UINT MgpuPolicy::BaseNeedsPresentSync(UINT gpu, UINT kind, MgpuResource* resource) {
    if (resource) {
        if (resource->SyncFlags & kSyncPairCaps) return 1;
        if (!(resource->SyncFlags & kSyncCopyEngine)) return 0;
    } else {
        // The range test comes before the array reads and the shift below, which rely on it.
        if (!Device || gpu >= kMgpuDeviceMaxGpus || !Device->CopyEngineOpen[gpu]) return 0;
        if ((Device->ContextSyncGpuMask & (1u << gpu)) && Device->CopyContextSyncHandles[gpu] == 0) return 0;
    }
    return NeedsPresentSyncOnGpu(gpu, kind) == 1 ? 1u : 0u;
}

MgpuPolicy::MgpuPolicy() : MgpuPolicy(nullptr) {}

MgpuPolicy::MgpuPolicy(MgpuDevice* device) : Device(device) {
    InitializeCriticalSection(&PolicyLock);
}

// Only makes the policy; Init is not called here.
MgpuPolicy* MgpuPolicy::Create(MgpuDevice* device, UINT kind) {
    MgpuPolicyFactory factory = g_factory.load(std::memory_order_acquire);
    return factory ? factory(device, kind) : nullptr;
}

// Needs a non-null Device, and belongs on a fresh policy: it overwrites the logo and table
// pointers without freeing what they held.
void MgpuPolicy::Init(const PolicyInitArgs* args) {
    MgpuDevice* d = Device;
    MgpuAdapter* adapter = d->Adapter;
    // Only the immediate-state bit is replaced. This comes before SetCurrentGpu because the base
    // version reads the bit to choose BroadcastGpuMask.
    d->DeviceFlags = (d->DeviceFlags & ~kDeviceFlagImmediateState) | (args->Flags & kDeviceFlagImmediateState);
    SetCurrentGpu(args->FirstGpu);

    // Set before the atlas is built, as its 4 x 4 tiles have this size: 64 gives 256 x 256 pixels.
    LogoTileWidth = LogoTileHeight = kLogoTileSize;
    LogoBitmap = nullptr;
    const UINT hudMode = d->SettingsWord(MgpuSettings::HudMode);
    const UINT lineMode = d->SettingsWord(MgpuSettings::HudLineMode);
    // The logo atlas is built now (drawn without it when there is no memory); the text
    // bitmap may be made by the first present that draws text.
    if (hudMode == 1 || hudMode == 2 || lineMode == 2 || lineMode == 3) {
        CreateLogoBitmap();
        HudSurfaceAllowed = 1;
    }

    const bool foreign = adapter && (adapter->Config.Flags & kMgpuConfigGpu0Foreign);
    if (foreign && adapter && (adapter->Info.Flags & (1u << 3)) &&
        d->SettingsWord(MgpuSettings::PresentFlagWord219) == 1) {
        PresentFlags |= kPresentFlagForeignGpu0;
    }
    // The setting is tested first, so the escape is not sent on behalf of a device that has it
    // off.
    if (d->SettingsWord(MgpuSettings::PresentEscapeWord220) == 1 && PolicyEscapeSucceeded(d)) {
        PresentFlags |= kPresentFlagEscapeAnswered;
    }

    LastPresentSurface = nullptr;
    for (AllocationRef& ref : LastRef) {
        ref.Value = 0;
        ref.Bits = 0;
    }
    RebindTargetMask = 0;

    // Removing an entry hands its holder to DestroySyncHolder, so the table owns its sync objects.
    // Users test SyncObjectTable for null, which stands for no table.
    const HashTableDesc table = {0, kHashKindIdentity, kSyncKeyBytes, 0, kSyncTableLog2Buckets, 0, &DestroySyncHolder};
    SyncObjectTable = HashTableCreate(&table);
    PresentSyncTable = nullptr;
    KeyedSyncTable = nullptr;
    LastPresentKey = {};
    // A setting of 0 becomes line mode 1; other values are kept. The logo test above uses the raw
    // setting, so this default does not itself request the atlas.
    Mode = lineMode ? lineMode : 1;
}

void MgpuPolicy::NotServed(const char* operation) { ReportNotServed("MgpuPolicy::", operation); }

// Three slots give 0b111 and none gives 0. From 32 slots on the full mask is returned directly,
// because shifting a 32-bit value by 32 is undefined.
UINT MgpuPolicy::AllGpuSlotMask() const {
    const UINT slots = Device && Device->Adapter ? Device->Adapter->GpuSlotCount : 0;
    return slots >= 32 ? 0xFFFFFFFFu : (1u << slots) - 1u;
}

BOOL MgpuPolicy::PolicyFlagBit4(const MgpuResource* resource) {
    return resource && (resource->PolicyFlags & (1u << 4)) ? TRUE : FALSE;
}

BOOL MgpuPolicy::BaseUsesResourceGpuMask(const MgpuResource* resource) {
    return resource && resource->PlacementKind == 1 ? TRUE : FALSE;
}

// GPU 2 gives mask 0b100. An index of 32 or more is still stored in CurrentGpu but leaves the mask
// empty. The device's two masks are written here so that they change together with the policy's.
void MgpuPolicy::BaseSetCurrentGpu(UINT gpu) {
    CurrentGpu = gpu;
    GpuMask = gpu < 32 ? 1u << gpu : 0;
    if (!Device) return;
    Device->PolicyGpuMask = GpuMask;
    Device->BroadcastGpuMask = (Device->DeviceFlags & kDeviceFlagImmediateState) ? GpuMask : 0;
}

// A null query is treated as type 0, an event. The mode tells the caller how to combine the GPUs'
// answers, while the mask comes from the kind's GetQueryGpuMask whatever the type.
UINT MgpuPolicy::BaseGetQueryEndMask(MgpuQuery* query, const void*, UINT* mode) {
    const UINT type = query ? query->Type : 0;
    if (mode) {
        if (type == kQueryTypeEvent) {
            *mode = kQueryResultEvent;
        } else if (type == kQueryTypeTimestampDisjoint || type == kQueryTypeInternal) {
            *mode = kQueryResultCombined;
        } else {
            *mode = kQueryResultPolicy;
        }
    }
    return GetQueryGpuMask(query);
}

UINT MgpuPolicy::BaseGetQueryCreateMask(const MgpuQueryDesc* desc) {
    if (!desc || !Device) return 0;
    // This context type follows the policy's current mask; other queries get the GPUs of their
    // purpose.
    if (desc->ContextType & (1u << 4)) return GpuMask;
    return Device->GetGpuMaskForPurpose(desc->Purpose);
}

// Reads only the first UINT behind the pointer, so a description passed here must begin with its
// purpose, as MgpuObjectCreateDesc does.
UINT MgpuPolicy::BaseGetCreateMask(const void* purpose) {
    return purpose && Device ? Device->GetGpuMaskForPurpose(*static_cast<const UINT*>(purpose)) : 0;
}

UINT MgpuPolicy::BaseGetViewCreateMask(const MgpuViewDesc* desc) {
    if (!desc || !desc->Resource || !Device) return 0;
    // A view can exist only where its resource does: purpose GPUs 0b11 with a resource on 0b10
    // give 0b10.
    UINT mask = Device->GetGpuMaskForPurpose(desc->Purpose) & desc->Resource->GpuMask;
    if (desc->Kind >= kViewKindVideoFirst && desc->Kind <= kViewKindVideoLast) mask &= GetVideoGpuMask();
    return mask;
}

// Either output may be null. The targets are the GPUs the resource lives on; the immediate mask
// stays 0 unless the setting, several subresources or a dynamic resource asks for the current work
// GPUs.
void MgpuPolicy::BaseGetUploadGpuMask(MgpuResource* resource, UINT* targets, UINT* now) {
    const UINT mask = resource ? resource->GpuMask : 0;
    if (targets) *targets = mask;
    if (!now) return;
    *now = 0;
    if (!resource || !Device) return;
    if (Device->SettingsWord(MgpuSettings::UploadGpuMaskWord160) != 0 || resource->SubresourceCount >= 2 ||
        (resource->Desc.PropertyFlags & kResDynamic)) {
        *now = GetWorkGpuMask();
    }
}

void MgpuPolicy::BaseOnSetRenderTargets(const MgpuRenderTargetsRecord* binding) {
    if (binding && (binding->BindingFlags & 1u)) RebindTargetMask = 0;
}

UINT MgpuPolicy::BaseIsSurfaceOnSeveralGpus(MgpuResource* resource) {
    if (!resource || !(PresentFlags & 1u)) return 0;
    // A display mask of 0b11 counts two GPUs and gives 1; the fallback mask of 1 gives 0.
    return GpuBits(SurfaceDisplayMask(resource)) > 1 ? 1 : 0;
}

// Only the first surface is examined. An answer of 0 can mean GPU 0 or that the present flips no
// primary, so callers cannot tell these apart from the result.
UINT MgpuPolicy::BaseGetDisplayGpu(const PresentRecord* record) {
    if (!record || !(record->Flags & kPresentRecordFlip) || !record->Surfaces || record->SurfaceCount == 0) return 0;
    const MgpuResource* first = record->Surfaces[0].Resource;
    if (!first || !(first->Desc.PropertyFlags & kResPrimary)) return 0;
    return LowestGpu(SurfaceDisplayMask(first));
}

UINT MgpuPolicy::BaseGetMapGpu(const MgpuResource* resource) {
    if (!Device) return 0;
    if ((resource && (resource->Desc.PropertyFlags & kResShared)) || Device->SwitchGpuPending == 1) return 0;
    // Asks the virtual mask, not CurrentGpu, so a kind that overrides GetCurrentGpuMask also
    // changes where maps run.
    const UINT gpu = LowestGpu(GetCurrentGpuMask());
    if (!resource) return gpu;
    const MgpuCommonDesc& d = resource->Desc;
    const MgpuAdapter* adapter = Device->Adapter;
    const bool swizzled = d.FlavourWords[4] >= 2;  // the texture layout: 2 and above are swizzled
    const bool moves = adapter && (adapter->AppMigrationActive || (adapter->AsymmetricPair && adapter->Mode == 1));
    // All the conditions must hold before the map is pinned to GPU 0: CPU access, default usage, a
    // dimension other than 1, a swizzled layout, and an adapter where the work may change GPU.
    if ((d.CpuAccess & 3u) && d.Usage == kUsageDefault && d.ResourceDimension != 1 && swizzled && moves) return 0;
    return gpu;
}

// Must run while the resource's allocations still exist, because the keys to remove are rebuilt
// from GetAllocationRef for each GPU and subresource.
void MgpuPolicy::BaseForgetResource(MgpuResource* resource) {
    // Done before the early return, so the pointer is dropped even without a device or a table.
    if (resource && resource == LastPresentSurface) LastPresentSurface = nullptr;
    if (!resource || !SyncObjectTable || !Device) return;
    UINT gpus = Device->Adapter ? Device->Adapter->GpuCount : Device->GpuCount();
    // Keeps the shift in the loop below 32 bits.
    if (gpus > 32) gpus = 32;
    for (UINT g = 0; g < gpus; ++g) {
        if (!(resource->GpuMask & (1u << g))) continue;
        for (UINT k = 0; k < resource->SubresourceCount; ++k) {
            AllocationRef ref = {};
            resource->GetAllocationRef(g, k, &ref);
            // LastRef has four entries while the loop may reach 32 GPUs, so the index is tested
            // first.
            if (g < sizeof(LastRef) / sizeof(LastRef[0]) && LastRef[g].Value == ref.Value && LastRef[g].Bits == ref.Bits) {
                LastRef[g].Value = 0;
                LastRef[g].Bits = 0;
            }
            if (ref.Value == 0 && ref.Bits == 0) continue;
            for (UINT kind : {1u, 0u}) {
                // The reserved and last words are set to zero because they are part of the 24 key
                // bytes. The loop repeats until the lookup fails, so several entries under one key
                // all go.
                const PolicySyncKey key = {{ref.Value, ref.Bits, 0}, kind, 0};
                while (HashTableFind(SyncObjectTable, &key)) HashTableRemove(SyncObjectTable, &key, 0);
            }
        }
    }
}

// Comparing neighbours is enough for a list without nulls: kinds A, A, B differ at the last pair.
// A pair with a null entry is passed over.
BOOL MgpuPolicy::RotationMixesSurfaceKinds(const RotateRequest* rotation) {
    if (!rotation || !rotation->Resources || rotation->Count < 2) return FALSE;
    for (UINT i = 1; i < rotation->Count; ++i) {
        const MgpuResource* earlier = rotation->Resources[i - 1];
        const MgpuResource* later = rotation->Resources[i];
        if (earlier && later && earlier->IsListForm() != later->IsListForm()) return TRUE;
    }
    return FALSE;
}

// Without a device or adapter the answer is TRUE.
BOOL MgpuPolicy::IsGpu0Native() const {
    const MgpuAdapter* adapter = Device ? Device->Adapter : nullptr;
    return adapter && (adapter->Config.Flags & kMgpuConfigGpu0Foreign) ? FALSE : TRUE;
}

UINT MgpuPolicy::GetVideoGpuMask() {
    const UINT slots = Device && Device->Adapter ? Device->Adapter->GpuSlotCount : 0;
    UINT mask = 0;
    for (UINT g = 0; g < slots && g < 32; ++g) {
        if (!HasGpu(Device->ActiveGpuMask, g)) continue;
        for (UINT level = 0; level < 4; ++level) {
            // One level with video functions is enough, so the search stops at the first of the
            // four.
            if (Device->HasVideoFuncsOnGpu(g, level)) {
                mask |= 1u << g;
                break;
            }
        }
    }
    return mask;
}

UINT MgpuPolicy::SurfaceDisplayMask(const MgpuResource* resource) const {
    return resource ? SourceDisplayMask(resource->Desc.VidPnSourceId) : 1u;
}

// The result is never 0, so LowestGpu and GpuBits get at least one bit to work on. GPU 0 stands in
// when the source is unknown, unlisted or has an empty mask.
UINT MgpuPolicy::SourceDisplayMask(UINT source) const {
    if (!Device || !Device->OutputGpuMasks || source == kNoVidPnSource) return 1;
    const auto* record = static_cast<const DisplayGpuRecord*>(HashTableFind(Device->OutputGpuMasks, &source));
    return record && record->GpuMask ? record->GpuMask : 1u;
}

void MgpuPolicy::Destroy(MgpuPolicy* policy) {
    if (!policy) return;
    PrivateHeapFree(policy->LogoBitmap);
    policy->LogoBitmap = nullptr;
    policy->ReleaseHudSurface();
    // Walks the addresses of the members so each can be cleared as its table goes; Delete, which
    // runs the destructors, then finds no stale pointers.
    for (HashTable** table : {&policy->SyncObjectTable, &policy->PresentSyncTable, &policy->KeyedSyncTable,
                              &policy->AppSyncHandles}) {
        if (*table) HashTableDestroy(*table);
        *table = nullptr;
    }
    // Must stay last: with bit 0 set the default Delete frees the policy, and its destructor
    // deletes PolicyLock.
    policy->Delete(1);
}

}  // namespace tdn
