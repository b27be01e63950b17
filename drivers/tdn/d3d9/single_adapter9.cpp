/*
 * Opens one vendor adapter for a group of linked GPUs, closes it again, and folds the kernel
 * driver's per-GPU records into GPU 0's. Open derives the link facts first, then creates the
 * settings, then calls the vendor, and refuses unsuitable groups last. MergeGpuCapsBlocks9 reads
 * the facts Open left in the adapter; before Open they are zero and the merge returns at once.
 * CompareGpuStateBlocks9 is the pairwise step of that merge and touches nothing but its three
 * blocks.
 */
#include "d3d9/single_adapter9.h"

#include "base/byte_fields.h"
#include "d3d9/adapter9.h"
#include "d3d9/kmd_records9.h"
#include "settings/app_profile.h"
#include "settings/mgpu_settings.h"

#include <cstring>

namespace tdn {
namespace {

constexpr UINT kLinkKindPair2 = 2;
constexpr UINT kLinkKind3 = 3;
constexpr UINT kLinkKind4 = 4;
constexpr UINT kCompositorAppId = 20;
constexpr UINT kKmdInterfaceWddm2 = 0x2000;

// 608-byte record 0.
constexpr UINT kGpuCount608 = 212;
constexpr UINT kFlags608 = 500;
constexpr UINT kMutualBit608 = 1u << 3;
constexpr UINT kGpuBytes608 = 584;
// 14848-byte records.
constexpr UINT kCapsBlock14848 = 10752;
constexpr UINT kBlockBytes = 1024;

// The capability block.
constexpr UINT kCapsValid = 0;
constexpr UINT kCapsKind = 4;
constexpr UINT kCapsWindowStart = 8;
constexpr UINT kCapsWindowEnd = 16;
constexpr UINT kCapsWords = 24;
constexpr UINT kCapsWordsBytes = 16;
constexpr UINT kCapsRangeCount = 40;
// 32 slots of 16 bytes from byte 44 end at 556, exactly where kCapsPairs begins, so one range more
// would run into the pairs.
constexpr UINT kCapsRanges = 44;
constexpr UINT kCapsMaxRanges = 32;
constexpr UINT kCapsRangeBytes = 16;
constexpr UINT kCapsPairs = 556;
constexpr UINT kCapsPairsBytes = 352;
constexpr UINT kCapsWord628 = 628;

struct Range {
    UINT64 Start;
    UINT64 Size;  // 0: an empty slot
};

}  // namespace

SingleAdapterBase9::~SingleAdapterBase9() {
    delete Settings;
    Settings = nullptr;
}

HRESULT SingleAdapter9::Open(const AdapterOpenInfo9* info, SettingsStore* store) {
    const AdapterInfo& ai = info->Info;
    Interface = info->OpenArgs ? info->OpenArgs->Interface : 0;
    GpuCount = info->GpuCount;
    // Both pair flags need exactly two GPUs: three GPUs of link kind 3 set neither and therefore
    // count as Symmetric below.
    PairKind34 = GpuCount == 2 && (ai.LinkKind == kLinkKind3 || ai.LinkKind == kLinkKind4);
    PairKind2 = GpuCount == 2 && ai.LinkKind == kLinkKindPair2;
    MutualLinkFound = 0;
    const UINT bytes = GpuCount < kAdapterInfoGpus ? GpuCount : kAdapterInfoGpus;
    // Each pair is visited once with i < j. For GPUs 0 and 1, bytes 2 and 1 match (2 >> 1 is 1 and
    // 1 >> 0 is 1), while bytes 6 and 1 do not, because 6 >> 1 is 3.
    for (UINT i = 0; i < bytes; ++i) {
        for (UINT j = i + 1; j < bytes; ++j) {
            // An equality, not a bit test: the link byte shifted down to the other GPU is 1.
            if ((UINT(ai.GpuByte[i]) >> j) == 1 && (UINT(ai.GpuByte[j]) >> i) == 1) MutualLinkFound = 1;
        }
    }
    Symmetric = GpuCount > 1 && !PairKind2 && !PairKind34;
    Wddm2Forms = (ai.Flags & kInfoFlagInterfaceVersion) && ai.KmdInterfaceVersion >= kKmdInterfaceWddm2;
    Config = MgpuConfig{};
    if (IsLegacyDx()) Config.Flags |= kMgpuConfigLegacyDx;
    HighPerfGpu = 1;
    LowPowerGpu = 0;

    MgpuSettingsFacts facts;
    FillAdapterSettingsFacts(this, nullptr, &facts);
    MgpuSettings* settings = nullptr;
    // A failure here returns before the vendor is called, so VendorAdapter is still null.
    if (MgpuSettings::Create(this, &facts, store, &settings) != 0 || !settings) return E_FAIL;
    Settings = settings;
    if (info->SingleAdapterServices)
        std::memcpy(SingleAdapterServices, info->SingleAdapterServices, sizeof SingleAdapterServices);

    // Stays E_FAIL when there is no owner or no open arguments, so a skipped vendor call is
    // reported as a failure.
    HRESULT hr = E_FAIL;
    if (Owner && info->OpenArgs) {
        QopOpenAdaptersRequest9 request;
        hr = OpenDriverAdapters9(Owner, &request, info->OpenArgs, 1, &VendorAdapter);
    }
    // Turns away a single GPU and a pair of link kind 3 or 4, for which both values are 0. The
    // refusal replaces the vendor's result, even a success.
    if (!LinkedGroup() && !PairKind2) return E_FAIL;
    if (Settings->AppProfile && Settings->AppProfile->AppId == kCompositorAppId) return E_FAIL;
    return hr;
}

HRESULT SingleAdapter9::CloseVendorAdapter() {
    if (!VendorAdapter) return S_OK;
    PFND3DDDI_CLOSEADAPTER close = Owner ? Owner->VendorProcs9.pfnCloseAdapter : nullptr;
    // S_FALSE passes SUCCEEDED, so without a close entry the handle is forgotten as well.
    const HRESULT result = close ? close(VendorAdapter) : S_FALSE;
    if (SUCCEEDED(result)) VendorAdapter = nullptr;
    return result;
}

// The settings are deleted before the vendor adapter is closed, and the pointer is cleared because
// the base destructor deletes it again. The object is freed whatever the vendor returns, so the
// caller must not use it afterwards.
HRESULT SingleAdapter9::Close(SingleAdapter9* adapter) {
    if (!adapter) return E_INVALIDARG;
    delete adapter->Settings;
    adapter->Settings = nullptr;
    HRESULT result = S_OK;
    if (adapter->VendorAdapter) {
        result = adapter->CloseVendorAdapter();
        adapter->VendorAdapter = nullptr;
    }
    delete adapter;
    return result;
}

void MergeGpuCapsBlocks9(SingleAdapter9* adapter, void* data, UINT size) {
    if (!adapter || (!adapter->LinkedGroup() && !adapter->PairKind2)) return;
    const UINT count = adapter->GpuCount < kMgpuMaxGpus ? adapter->GpuCount : kMgpuMaxGpus;
    KmdRecords9 block(data, size, count);
    const BYTE* header = block.Header();
    if (block.RecordSize() == kKmdRecordSize608) {
        BYTE* record0 = block.Record(0);
        if (!record0) return;
        Write32(record0, kGpuCount608, count);
        for (UINT g = 0; g < count; ++g) record0[kGpuBytes608 + g] = header[kKmdGpuBytes + g];
        // The bit has the inverse sense: it is set when no mutual link was found. Flags 0x9 become
        // 0x1 with a mutual link and stay 0x9 without one.
        UINT flags = Read32(record0, kFlags608) & ~kMutualBit608;
        if (!adapter->MutualLinkFound) flags |= kMutualBit608;
        Write32(record0, kFlags608, flags);
        SealKmdRecord(record0, kKmdRecordSize608);
    } else if (block.RecordSize() == kKmdRecordSize14848) {
        BYTE* record0 = block.Record(0);
        if (!record0) return;
        MarkGroupInRecord0(block, count);
        // Only bit 0 comes from the header's word; the other 31 bits of record 0's word are kept.
        Write32(record0, kmd14848::kShared,
                (Read32(record0, kmd14848::kShared) & ~1u) | (Read32(header, kKmdSharedWord) & 1u));
        BYTE* caps0 = record0 + kCapsBlock14848;
        // Starts as GPU 0's own valid word, which is also the final value with a single GPU or
        // when that word is not 1.
        adapter->GpuCapsMerged = Read32(caps0, kCapsValid);
        if (count > 1 && adapter->GpuCapsMerged == 1) {
            // The merge accumulates in a local block, each GPU folded into the result of those
            // before it. GPU 0's block is overwritten only after the last GPU merged; one missing
            // or unmergeable block leaves it as the kernel driver wrote it.
            BYTE merged[kBlockBytes];
            std::memcpy(merged, caps0, sizeof merged);
            for (UINT g = 1; g < count; ++g) {
                const BYTE* caps = block.At(g, kCapsBlock14848, kBlockBytes);
                adapter->GpuCapsMerged = caps ? CompareGpuStateBlocks9(merged, caps, merged) : 0;
                if (adapter->GpuCapsMerged == 0) break;
            }
            if (adapter->GpuCapsMerged == 1) std::memcpy(caps0, merged, sizeof merged);
        }
        if (count != 1) GatherGpuBlocks(block, count);
    }
}

UINT CompareGpuStateBlocks9(const BYTE* a, const BYTE* b, BYTE* out) {
    // The merged window is the overlap of both: 100 to 500 and 200 to 600 give 200 to 500. Windows
    // that only touch, such as 100 to 200 and 200 to 300, give start == end and are refused below.
    const UINT64 start = Read64(a, kCapsWindowStart) > Read64(b, kCapsWindowStart) ? Read64(a, kCapsWindowStart)
                                                                                 : Read64(b, kCapsWindowStart);
    const UINT64 end = Read64(a, kCapsWindowEnd) < Read64(b, kCapsWindowEnd) ? Read64(a, kCapsWindowEnd)
                                                                           : Read64(b, kCapsWindowEnd);
    if (Read32(a, kCapsValid) != 1 || Read32(b, kCapsValid) != 1) return 0;
    if (Read32(a, kCapsKind) != Read32(b, kCapsKind)) return 0;
    if (std::memcmp(a + kCapsWords, b + kCapsWords, kCapsWordsBytes) != 0) return 0;
    if (Read32(a, kCapsWord628) != Read32(b, kCapsWord628)) return 0;
    if (!(start < end)) return 0;
    if (std::memcmp(a + kCapsPairs, b + kCapsPairs, kCapsPairsBytes) != 0) return 0;
    // The counts come from the kernel driver: more ranges than a block holds cannot merge.
    const UINT countA = Read32(a, kCapsRangeCount);
    const UINT countB = Read32(b, kCapsRangeCount);
    if (countA > kCapsMaxRanges || countB > kCapsMaxRanges) return 0;

    Range slots[kCapsMaxRanges] = {};
    for (UINT i = 0; i < countA; ++i) {
        slots[i] = {Read64(a, kCapsRanges + kCapsRangeBytes * i), Read64(a, kCapsRanges + kCapsRangeBytes * i + 8)};
    }
    for (UINT i = 0; i < countB; ++i) {
        Range cur = {Read64(b, kCapsRanges + kCapsRangeBytes * i), Read64(b, kCapsRanges + kCapsRangeBytes * i + 8)};
        // The comparison uses <=, so adjacent ranges join too. With slots {0, 10} and {20, 10}, a
        // current range {10, 10} first grows to {0, 20}, then to {0, 30}; both slots are emptied
        // and one range is stored.
        for (Range& slot : slots) {
            if (slot.Size == 0) continue;
            if (slot.Start <= cur.Start + cur.Size && cur.Start <= slot.Start + slot.Size) {
                const UINT64 lo = slot.Start < cur.Start ? slot.Start : cur.Start;
                const UINT64 hiSlot = slot.Start + slot.Size;
                const UINT64 hiCur = cur.Start + cur.Size;
                cur = {lo, (hiSlot > hiCur ? hiSlot : hiCur) - lo};
                slot = {};
            }
        }
        Range* empty = nullptr;
        for (Range& slot : slots) {
            if (slot.Size == 0) {
                empty = &slot;
                break;
            }
        }
        // All 32 slots are taken by ranges this one does not touch. Returning here leaves out
        // unchanged, since the work so far is in slots alone.
        if (!empty) return 0;
        *empty = cur;
    }

    // Starting from a copy of a keeps the fields that were compared equal. Building it locally
    // lets out be the same memory as an input.
    BYTE merged[kBlockBytes];
    std::memcpy(merged, a, sizeof merged);
    Write64(merged, kCapsWindowStart, start);
    Write64(merged, kCapsWindowEnd, end);
    // Joining can leave fewer ranges than a had, so the old ones are cleared before the rest are
    // packed to the front in slot order.
    std::memset(merged + kCapsRanges, 0, kCapsMaxRanges * kCapsRangeBytes);
    UINT n = 0;
    for (const Range& slot : slots) {
        if (slot.Size == 0) continue;
        Write64(merged, kCapsRanges + kCapsRangeBytes * n, slot.Start);
        Write64(merged, kCapsRanges + kCapsRangeBytes * n + 8, slot.Size);
        ++n;
    }
    Write32(merged, kCapsRangeCount, n);
    std::memcpy(out, merged, sizeof merged);
    return 1;
}

}  // namespace tdn
