// The AFR class of the running application, its initialisation (compatibility bits, start GPU
// and frame cycle), its teardown and the small answers it gives.
#include "policy/afr_policy.h"

#include "adapter/mgpu_adapter.h"
#include "core/mgpu_device.h"
#include "core/mgpu_resource.h"
#include "settings/app_profile.h"
#include "settings/mgpu_settings.h"

#include <atomic>

namespace tdn {

namespace {

// The application ids that have a class of their own.
struct AfrClassIds {
    UINT Class;
    UINT Id;
};
// The table is scanned from the top and the first matching id wins. Each id appears once, so the
// order of the rows does not matter, but a second row for an id would have no effect. Id 0 must
// stay out of it, because that is the id reported for a device without a profile.
constexpr AfrClassIds kClassIds[] = {
    {AfrClassTrackedSet, 220},     {AfrClassSemaphoreSync, 223},  {AfrClassFenceSync, 268},
    {AfrClassDualSync, 270},       {AfrClassFenceSyncB, 154},     {AfrClassFenceSyncB, 240},
    {AfrClassFenceSyncB, 265},     {AfrClassFenceSyncB, 274},     {AfrClassFenceSyncB, 276},
    {AfrClassFenceSyncB, 278},     {AfrClassFenceSyncB, 282},     {AfrClassFenceSyncB, 283},
    {AfrClassFenceSyncB, 295},     {AfrClassFenceSyncB, 296},     {AfrClassFenceSyncB, 301},
    {AfrClassFenceSyncB, 303},     {AfrClassFenceSyncB, 309},     {AfrClassFenceSyncB, 310},
    {AfrClassFenceSyncB, 311},     {AfrClassFenceSyncB, 312},     {AfrClassFenceSyncB, 313},
    {AfrClassFenceSyncB, 318},     {AfrClassFenceSyncB, 320},     {AfrClassSemaphoreSyncB, 226},
    {AfrClassSemaphoreSyncB, 249}, {AfrClassSemaphoreSyncB, 252}, {AfrClassSemaphoreSyncB, 298},
    {AfrClassSemaphoreSyncB, 299}, {AfrClassSemaphoreSyncB, 251},
};
// The semaphore application that always counts its semaphores.
constexpr UINT kAlwaysCountingId = 251;
constexpr UINT kCountingSemaphores = 2;  // settings word 129
constexpr UINT kFenceSyncEveryone = 2;   // settings word 131

// The compatibility bits: the application-profile property, then the settings word.
struct CompatSource {
    UINT Bit;
    UINT Property;
    UINT Word;
};
// Each row is applied twice, first from its profile property and then from its settings word, so a
// word that does not hold the leave value overrides the profile.
constexpr CompatSource kCompatSources[] = {
    {0, 5, MgpuSettings::AfrCompatBit0Mode},    {1, 6, MgpuSettings::AfrCompatBit1Mode},
    {2, 99, MgpuSettings::AfrCompatBit2Mode},   {3, 11, MgpuSettings::AfrCompatBit3Mode},
    {4, 12, MgpuSettings::AfrCompatBit4Mode},   {5, 18, MgpuSettings::AfrCompatBit5Mode},
    {6, 35, MgpuSettings::AfrCompatBit6Mode},   {7, 36, MgpuSettings::QueryOverrideMode},
    {8, 55, MgpuSettings::AntiStutteringMode},  {9, 80, MgpuSettings::AfrCompatBit9Mode},
    {10, 95, MgpuSettings::AfrCompatBit10Mode},
};
// Bit 8 reads its property and its word the other way round.
constexpr UINT kInvertedCompatBit = 8;
constexpr UINT kWordLeaves = 1;
constexpr UINT kWordSets = 2;
constexpr UINT kPresentQueueWindowedAfr = 1u << 2;  // settings word 154
constexpr UINT kNoStartGpu = 0xFFFFFFFFu;           // settings word 95's default
constexpr UINT kMostExtraFramesAsked = 3;           // settings word 94 counts frames, at most 3

const AppProfile* ProfileOf(const MgpuDevice* device) {
    const MgpuAdapter* adapter = device ? device->Adapter : nullptr;
    return adapter && adapter->Settings ? adapter->Settings->AppProfile : nullptr;
}

// Without a device, adapter, settings or profile the id is 0, which matches no class row and not
// the always-counting id either.
UINT AppIdOf(const MgpuDevice* device) {
    const AppProfile* profile = ProfileOf(device);
    return profile ? profile->AppId : 0;
}

AfrPolicy* Construct(MgpuDevice* device, UINT afrClass) {
    // Only the second semaphore class takes this value. Its id 251 counts whatever the settings
    // word says; the other ids count only when the word is 2.
    const UINT counting = AppIdOf(device) == kAlwaysCountingId ||
                                  device->SettingsWord(MgpuSettings::SyncKindWord129) == kCountingSemaphores
                              ? 1u
                              : 0u;
    switch (afrClass) {
        case AfrClassFenceSyncB: return new AfrPolicyFenceSyncB(device);
        case AfrClassTrackedSet: return new AfrPolicyTrackedSet(device);
        case AfrClassSemaphoreSync: return new AfrPolicySemaphoreSync(device);
        case AfrClassSemaphoreSyncB: return new AfrPolicySemaphoreSyncB(device, counting);
        case AfrClassFenceSync: return new AfrPolicyFenceSync(device);
        case AfrClassDualSync:
            // The dual class looks at the settings word alone, so the application id cannot force
            // counting here.
            return new AfrPolicyDualSync(device, device->SettingsWord(MgpuSettings::SyncKindWord129) == kCountingSemaphores);
        default: return new AfrPolicy(device);
    }
}

AfrPolicy* ConstructAndInit(MgpuDevice* device, UINT afrClass) {
    AfrPolicy* policy = Construct(device, afrClass);
    if (!policy) return nullptr;
    const PolicyInitArgs args = {kDeviceFlagImmediateState, device->Adapter ? device->Adapter->PrimaryGpu : 0};
    // Init runs on the finished object rather than inside the constructor, so the virtual
    // AfterProfileFlags it calls can reach an override in the chosen class.
    policy->Init(&args);
    return policy;
}

}  // namespace

const char* AfrClassName(UINT afrClass) {
    switch (afrClass) {
        case AfrClassPlain: return "AfrPolicy";
        case AfrClassFenceSyncB: return "AfrPolicyFenceSyncB";
        case AfrClassTrackedSet: return "AfrPolicyTrackedSet";
        case AfrClassSemaphoreSync: return "AfrPolicySemaphoreSync";
        case AfrClassSemaphoreSyncB: return "AfrPolicySemaphoreSyncB";
        case AfrClassFenceSync: return "AfrPolicyFenceSync";
        case AfrClassDualSync: return "AfrPolicyDualSync";
        default: return "?";
    }
}

UINT AfrPolicy::ClassForApplication(MgpuDevice* device) {
    const UINT id = AppIdOf(device);
    for (const AfrClassIds& entry : kClassIds) {
        if (entry.Id == id) return entry.Class;
    }
    // The settings word is asked only after the table had no row, so it cannot move an application
    // away from a class listed for it.
    return device && device->SettingsWord(MgpuSettings::FenceSyncMode) == kFenceSyncEveryone ? UINT(AfrClassFenceSyncB)
                                                                                            : UINT(AfrClassPlain);
}

MgpuPolicy* AfrPolicy::CreateAfrPolicy(MgpuDevice* device) {
    if (!device) return nullptr;
    const UINT afrClass = ClassForApplication(device);
    // Null here also stands for the plain class, so Create can take any null as the sign to build
    // a plain policy.
    return afrClass == AfrClassPlain ? nullptr : ConstructAndInit(device, afrClass);
}

MgpuPolicy* AfrPolicy::Create(MgpuDevice* device) {
    if (!device) return nullptr;
    if (MgpuPolicy* policy = CreateAfrPolicy(device)) return policy;
    return ConstructAndInit(device, AfrClassPlain);
}

void AfrPolicy::ApplyProfileCompatBits() {
    const AppProfile* profile = ProfileOf(Device);
    if (!profile) return;
    for (const CompatSource& source : kCompatSources) {
        UINT value = 0;
        // A property the profile lacks leaves the bit as it was, including a default that Init set
        // beforehand.
        if (!profile->GetProperty(source.Property, &value)) continue;
        // The second comparison flips the result for bit 8 alone. A property of 1 sets bit 2 but
        // clears bit 8; a property of 0 clears bit 2 but sets bit 8.
        const bool set = (value == 1) != (source.Bit == kInvertedCompatBit);
        if (set) {
            AfrCompatFlags |= 1u << source.Bit;
        } else {
            AfrCompatFlags &= ~(1u << source.Bit);
        }
    }
}

void AfrPolicy::ApplySettingsCompatBits() {
    for (const CompatSource& source : kCompatSources) {
        const UINT value = Device->SettingsWord(source.Word);
        // The word has three outcomes: 1 keeps what the profile decided, 2 sets an ordinary bit,
        // and any other value, 0 included, clears it. For bit 8 the last two are exchanged.
        if (value == kWordLeaves) continue;
        const bool set = (value == kWordSets) != (source.Bit == kInvertedCompatBit);
        if (set) {
            AfrCompatFlags |= 1u << source.Bit;
        } else {
            AfrCompatFlags &= ~(1u << source.Bit);
        }
    }
}

// The result lies between 1 and 4 even without an adapter. InitFrameCycle depends on both ends: it
// subtracts the result from kAfrFrameSlots and uses it to bound its array indices.
UINT AfrPolicy::AfrGpuSlots() const {
    const UINT slots = Device && Device->Adapter ? Device->Adapter->GpuSlotCount : 0;
    if (slots == 0) return 1;
    return slots < kAfrFrameSlots ? slots : kAfrFrameSlots;
}

// Worked example: two slots, start GPU 0 and one extra frame give weights 2, 1, 0, 0. The slot
// table becomes {0,0}, {0,1}, {1,0}, so GPU 0 renders two frames and GPU 1 one, and the cycle
// length is 3.
void AfrPolicy::InitFrameCycle() {
    const MgpuAdapter* adapter = Device->Adapter;
    const UINT slots = AfrGpuSlots();
    // A high-performance GPU outside the group starts nothing: GPU 0 does.
    ConfiguredStartGpu = Device->SettingsWord(MgpuSettings::HighPerfGpu);
    // The comparison is unsigned, so a huge "none" value also falls back to GPU 0, and the index
    // into GpuInfoWord below stays within the slots.
    if (ConfiguredStartGpu >= slots) ConfiguredStartGpu = 0;
    ExtraFrames = 0;
    if (adapter && (adapter->Symmetric || adapter->AsymmetricPair || adapter->LinkKind3)) {
        const UINT weight = adapter->GpuInfoWord[ConfiguredStartGpu];
        // A weight counts all frames of the GPU in a cycle, the extra ones are one fewer. A weight
        // of 0 is caught because the unsigned subtraction would wrap.
        ExtraFrames = weight ? weight - 1 : 0;
    }
    // A non-zero word replaces the adapter's figure. It counts total frames: 1 gives no extra
    // frame, 3 gives two, and 7 is cut to 3 and also gives two.
    if (const UINT asked = Device->SettingsWord(MgpuSettings::AfrInitWord94)) {
        ExtraFrames = (asked < kMostExtraFramesAsked ? asked : kMostExtraFramesAsked) - 1;
    }
    const UINT start = Device->SettingsWord(MgpuSettings::AfrInitWord95);
    // An out-of-range start GPU is ignored and the choice made above stands.
    if (start != kNoStartGpu && start < slots) ConfiguredStartGpu = start;
    StartGpu = ConfiguredStartGpu;
    // One cycle fits the four frame slots.
    if (ExtraFrames > kAfrFrameSlots - slots) ExtraFrames = kAfrFrameSlots - slots;

    for (UINT g = 0; g < kAfrFrameSlots; ++g) FrameWeights[g] = g < slots ? 1 : 0;
    FrameWeights[StartGpu] = ExtraFrames + 1;
    for (AfrFrameSlot& slot : FrameSlotTable) slot = {0, 0};
    // The index stays inside the table because StartGpu is at most slots - 1 and ExtraFrames at
    // most 4 - slots, which add up to 3 at the highest.
    for (UINT k = 0; k <= ExtraFrames; ++k) FrameSlotTable[StartGpu + k] = {StartGpu, k};
    for (UINT g = StartGpu + 1; g < slots; ++g) FrameSlotTable[ExtraFrames + g] = {g, 0};
    // This equals the sum of the frame weights: one per slot plus the extra frames of the start
    // GPU.
    FrameCycleLength = slots + ExtraFrames;
    FrameSlotCount = adapter && adapter->Symmetric ? slots : FrameCycleLength;
}

void AfrPolicy::Init(const PolicyInitArgs* args) {
    MgpuPolicy::Init(args);
    // Windowed AFR starts out forbidden, and the profile or the settings may lift that. The order
    // matters: set later, this default would overwrite their choice.
    AfrCompatFlags |= kAfrCompatNoWindowedAfr;
    ApplyProfileCompatBits();
    AfterProfileFlags();
    ApplySettingsCompatBits();
    // This comes after both sources so that neither can allow windowed AFR on an older kernel
    // driver.
    if (!Device->IsKmdVersionAtLeast2200()) AfrCompatFlags |= kAfrCompatNoWindowedAfr;
    MgpuSettings* settings = Device->Adapter ? Device->Adapter->Settings : nullptr;
    if (!(AfrCompatFlags & kAfrCompatNoWindowedAfr) && settings) {
        // The word is the adapter's: every device of it may set the bit at once.
        UINT& word = settings->WordArray()[MgpuSettings::EpMtPresentQueueFlags - MgpuSettings::FirstWord];
        std::atomic_ref<UINT>(word).fetch_or(kPresentQueueWindowedAfr, std::memory_order_relaxed);
    }

    InitFrameCycle();

    // Only these three bits are reset; the other AfrState bits keep their values.
    AfrState &= ~(kAfrStateInForce | kAfrStateForcedOff | kAfrStateRefreshKnown);
    FlipHandoverArmed = 1;
    FlipChainLength = 0;
    LastIndirectSyncMode = 0;
    LastPresentKey = {};
    FrameSlotSyncReady = 0;
    TransferStagingSet = nullptr;
    AllGpuWork = 0;
    GpuCountQueried = 0;
    LogoEnabled = Device->SettingsWord(MgpuSettings::DisplayTandrixLogo);
    SetRenderMask(GetWorkGpuMask());
    Describe();
}

void AfrPolicy::Destroy() {
    if (LogoResource) {
        LogoResource->Release(Device);
        // Clearing the pointer lets Destroy run again without releasing the logo twice.
        LogoResource = nullptr;
    }
    ReleaseTransferResources();
    // The present-surface registration is never made on this device.
    SwiftlatchSurfaces = nullptr;
}

void AfrPolicy::Delete(UINT flags) {
    Destroy();
    // The teardown happens for any flags; bit 0 decides whether the memory goes too, and then the
    // caller must not touch the object again.
    if (flags & 1u) delete this;
}

BOOL AfrPolicy::IsSymmetricGroup() { return Device && Device->Adapter && Device->Adapter->Symmetric ? TRUE : FALSE; }

// Outside AFR the answer is 1 whatever the mask. In force, a mask of binary 0011 gives 2.
UINT AfrPolicy::GetResourceGpuCount(MgpuResource* resource) {
    if (!(AfrState & kAfrStateInForce) || !resource) return 1;
    return UINT(__builtin_popcount(resource->GpuMask));
}

UINT AfrPolicy::GetHudPolicyLine(WCHAR* buffer, UINT chars, MgpuResource*, UINT) {
    if (buffer && chars) buffer[0] = 0;
    return 0;
}

UINT AfrPolicy::IsFlipPresent(const PresentRecord* record) {
    constexpr UINT kFlipFlag = 1u << 1;
    constexpr UINT kKindVblankSynced = 2;
    return record && (AfrState & kAfrStateFrameSlotObjects) && record->Kind != kKindVblankSynced &&
                   (record->Flags & kFlipFlag)
               ? 1u
               : 0u;
}

// The lowest set bit wins, so binary 0110 gives GPU 1. The zero test is needed because
// __builtin_ctz is undefined for 0.
UINT AfrPolicy::GetPresentGpu() { return PresentGpuMask ? UINT(__builtin_ctz(PresentGpuMask)) : 0; }

// A cycle of 3 frames gives 2. The test keeps a length of 0, before InitFrameCycle has run, from
// wrapping.
UINT AfrPolicy::GetFramesInFlight() { return FrameCycleLength ? FrameCycleLength - 1 : 0; }

BOOL AfrPolicy::UsesSharedEngine() { return Device && Device->SettingsWord(MgpuSettings::SharedEngineWord91) ? TRUE : FALSE; }

}  // namespace tdn
