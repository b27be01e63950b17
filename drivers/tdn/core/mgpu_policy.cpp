#include "core/mgpu_policy.h"

#include "adapter/mgpu_adapter.h"
#include "base/hash_table.h"
#include "base/kmt_adapter.h"
#include "base/system_services.h"
#include "core/mgpu_device.h"
#include "core/mgpu_display_gpus.h"
#include "core/mgpu_resource.h"
#include "core/mgpu_sync_object.h"
#include "settings/mgpu_settings.h"

#include <atomic>
#include <cstring>

namespace tdn {

namespace {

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
    UINT total = 0;
    DriverEscapePacket::TotalSize(kPolicyEscapeInputBytes, kPolicyEscapeOutputBytes, &total);
    auto* packet = static_cast<BYTE*>(PrivateHeapAlloc(total));
    if (!packet) return 1;
    std::memset(packet, 0, total);
    const UINT input[kPolicyEscapeInputBytes / 4] = {3, 1, 1};
    const BYTE output[kPolicyEscapeOutputBytes] = {};
    DriverEscapePacket::Fill(packet, kPolicyEscapeCode, kPolicyEscapeRequestKind, 0, total - kPolicyEscapeSizeBias,
                             kPolicyEscapeInputBytes, input, kPolicyEscapeOutputBytes, output);
    const MgpuEscapeRequest request = {packet, total, 0, 0};
    const UINT result = device->Escape(&request);
    PrivateHeapFree(packet);
    return result;
}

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

void DestroySyncHolder(void* value) {
    auto* holder = static_cast<PolicySyncHolder*>(value);
    if (!holder) return;
    if (holder->Object) MgpuSyncObject::Destroy(holder->Object);
    PrivateHeapFree(holder);
}

constexpr UINT kSyncKeyBytes = 24;
constexpr UINT kSyncTableLog2Buckets = 9;
constexpr UINT kLogoTileSize = 64;

}  // namespace

void ResetPolicyEscapeAnswer() {
    PolicyEscapeAnswer& a = EscapeAnswer();
    EnterCriticalSection(&a.Lock);
    a.Decided = false;
    a.Succeeded = false;
    LeaveCriticalSection(&a.Lock);
}

MgpuPolicyFactory SetMgpuPolicyFactory(MgpuPolicyFactory factory) {
    return g_factory.exchange(factory, std::memory_order_acq_rel);
}

MgpuPolicy::MgpuPolicy() : MgpuPolicy(nullptr) {}

MgpuPolicy::MgpuPolicy(MgpuDevice* device) : Device(device) {
    InitializeCriticalSection(&PolicyLock);
}

MgpuPolicy* MgpuPolicy::Create(MgpuDevice* device, UINT kind) {
    MgpuPolicyFactory factory = g_factory.load(std::memory_order_acquire);
    return factory ? factory(device, kind) : nullptr;
}

void MgpuPolicy::Init(const PolicyInitArgs* args) {
    MgpuDevice* d = Device;
    MgpuAdapter* adapter = d->Adapter;
    d->DeviceFlags = (d->DeviceFlags & ~kDeviceFlagImmediateState) | (args->Flags & kDeviceFlagImmediateState);
    SetCurrentGpu(args->FirstGpu);

    LogoTileWidth = LogoTileHeight = kLogoTileSize;
    LogoBitmap = nullptr;
    const UINT hudMode = d->SettingsWord(MgpuSettings::HudMode);
    const UINT lineMode = d->SettingsWord(MgpuSettings::HudLineMode);
    // The logo atlas is drawn by the status display when it is first shown; until then the
    // text bitmap may be made.
    if (hudMode == 1 || hudMode == 2 || lineMode == 2 || lineMode == 3) HudSurfaceAllowed = 1;

    const bool foreign = adapter && (adapter->Config.Flags & kMgpuConfigGpu0Foreign);
    if (foreign && adapter && (adapter->Info.Flags & (1u << 3)) &&
        d->SettingsWord(MgpuSettings::PresentFlagWord219) == 1) {
        PresentFlags |= kPresentFlagForeignGpu0;
    }
    if (d->SettingsWord(MgpuSettings::PresentEscapeWord220) == 1 && PolicyEscapeSucceeded(d)) {
        PresentFlags |= kPresentFlagEscapeAnswered;
    }

    LastPresentSurface = nullptr;
    for (AllocationRef& ref : LastRef) {
        ref.Value = 0;
        ref.Bits = 0;
    }
    RebindTargetMask = 0;

    const HashTableDesc table = {0, kHashKindIdentity, kSyncKeyBytes, 0, kSyncTableLog2Buckets, 0, &DestroySyncHolder};
    SyncObjectTable = HashTableCreate(&table);
    PresentSyncTable = nullptr;
    KeyedSyncTable = nullptr;
    LastPresentKey = {};
    Mode = lineMode ? lineMode : 1;
}

void MgpuPolicy::NotServed(const char* operation) { ReportNotServed("MgpuPolicy::", operation); }

UINT MgpuPolicy::AllGpuSlotMask() const {
    const UINT slots = Device && Device->Adapter ? Device->Adapter->GpuSlotCount : 0;
    return slots >= 32 ? 0xFFFFFFFFu : (1u << slots) - 1u;
}

BOOL MgpuPolicy::PolicyFlagBit4(const MgpuResource* resource) {
    return resource && (resource->PolicyFlags & (1u << 4)) ? TRUE : FALSE;
}

BOOL MgpuPolicy::UsesResourceGpuMask(const MgpuResource* resource) const {
    return resource && resource->PlacementKind == 1 ? TRUE : FALSE;
}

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
            if (Device->HasVideoFuncsOnGpu(g, level)) {
                mask |= 1u << g;
                break;
            }
        }
    }
    return mask;
}

UINT MgpuPolicy::SurfaceDisplayMask(const MgpuResource* resource) const {
    if (!resource || !Device || !Device->OutputGpuMasks || resource->Desc.VidPnSourceId == kNoVidPnSource) return 1;
    UINT key = resource->Desc.VidPnSourceId;
    const auto* record = static_cast<const DisplayGpuRecord*>(HashTableFind(Device->OutputGpuMasks, &key));
    return record && record->GpuMask ? record->GpuMask : 1u;
}

void MgpuPolicy::Destroy(MgpuPolicy* policy) {
    if (!policy) return;
    PrivateHeapFree(policy->LogoBitmap);
    policy->LogoBitmap = nullptr;
    for (HashTable** table : {&policy->SyncObjectTable, &policy->PresentSyncTable, &policy->KeyedSyncTable}) {
        if (*table) HashTableDestroy(*table);
        *table = nullptr;
    }
    policy->Delete(1);
}

}  // namespace tdn
