#include "d3d9/mgpu_adapter9.h"

#include "adapter/private_data.h"
#include "base/heap.h"
#include "d3d9/adapter9.h"
#include "d3d9/kmd_records9.h"
#include "settings/app_profile.h"
#include "settings/mgpu_settings.h"

#include <cstring>

namespace tdn {
namespace {

constexpr UINT kPanelForcesAfr = 2;
constexpr UINT kFamilyWithoutAfr = 95;
constexpr UINT kPropertyAfrLevel9 = 40;
constexpr UINT kAfrLevelMissing = 6;
constexpr UINT kAfrLevelLimit = 5;
constexpr UINT kType51Preset = 3;

// Record offsets of the fix-up.
constexpr UINT kName608 = 232;
constexpr UINT kNameBytes608 = 256;

// One vendor GetCaps on GPU gpu: S_FALSE without the vendor's entry.
HRESULT VendorGetCaps(const MgpuAdapter9* adapter, UINT gpu, const D3DDDIARG_GETCAPS* args) {
    PFND3DDDI_GETCAPS fn = adapter->Owner ? adapter->Owner->VendorProcs9.pfnGetCaps : nullptr;
    return fn ? fn(adapter->GpuAdapterHandles[gpu], args) : S_FALSE;
}

bool InMask(const MgpuAdapter9* adapter, UINT gpu) { return (adapter->GpuMask >> gpu) & 1u; }

}  // namespace

void SealKmdRecord(BYTE* record, UINT bytes) {
    Write32(record, 12, 0);
    Write32(record, 12, PrivateDataChecksum(record, bytes / 4));
}

void MarkGroupInRecord0(const KmdRecords9& block, UINT count) {
    BYTE* record0 = block.At(0, 0, kmd14848::kGpuBlock);
    if (!record0) return;
    Write32(record0, kmd14848::kGpuCount, count);
    Write32(record0, kmd14848::kGroupFlag, 1);
    for (UINT g = 0; g < count; ++g) record0[kmd14848::kGpuBytes + g] = block.Header()[kKmdGpuBytes + g];
}

void GatherGpuBlocks(const KmdRecords9& block, UINT count) {
    for (UINT g = 1; g < count; ++g) {
        const BYTE* from = block.At(g, kmd14848::kGpuBlock, kmd14848::kGpuBlockBytes);
        BYTE* to = block.At(0, kmd14848::kGpuBlock + kmd14848::kGpuBlockBytes * g, kmd14848::kGpuBlockBytes);
        if (from && to) std::memcpy(to, from, kmd14848::kGpuBlockBytes);
    }
}

MgpuAdapter9::~MgpuAdapter9() {
    FreeAligned(FormatTable);
    FormatTable = nullptr;
}

UINT MgpuAdapter9::CreateGpuDevice(UINT gpu, void* createArgs, void** vendorDevice) {
    auto* args = static_cast<D3DDDIARG_CREATEDEVICE*>(createArgs);
    if (!args || gpu >= kMgpuMaxGpus || !Owner || !Owner->VendorProcs9.pfnCreateDevice) return 1;
    HANDLE prepared = args->hDevice;
    HRESULT hr = Owner->VendorProcs9.pfnCreateDevice(GpuAdapterHandles[gpu], args);
    if (hr == S_OK && vendorDevice) *vendorDevice = args->hDevice;
    args->hDevice = prepared;
    return hr == S_OK ? 0 : 1;
}

UINT MgpuAdapter9::OpenGpuAdapters(void* openArgs, UINT count, void** handles, void** context) {
    if (!Owner || !openArgs || count == 0 || count > kMgpuMaxGpus) return 1;
    QopOpenAdaptersRequest9 request;
    std::memset(&request, 0, sizeof request);
    HRESULT hr = OpenDriverAdapters9(Owner, &request, static_cast<D3DDDIARG_OPENADAPTER*>(openArgs),
                                     (1u << count) - 1, handles);
    if (hr != S_OK) return 1;
    if (context) *context = request.GroupValue;
    return 0;
}

UINT MgpuAdapter9::CloseGpuAdapter(UINT gpu) {
    if (!Owner || !Owner->VendorProcs9.pfnCloseAdapter || gpu >= kMgpuMaxGpus) return 1;
    return Owner->VendorProcs9.pfnCloseAdapter(GpuAdapterHandles[gpu]) == S_OK ? 0 : 1;
}

UINT MgpuAdapter9::AdjustMode(UINT mode) {
    const MgpuSettings* settings = Settings;
    if (!settings) return mode;
    if (mode == kModeAfr) {
        const bool afrEnabled = settings->Word(MgpuSettings::AfrEnable9) != 0;
        if (!afrEnabled) {
            mode = kModePassthrough;
        } else if (settings->Word(MgpuSettings::TdnPanelMode) != kPanelForcesAfr) {
            bool family95 = false;
            for (UINT g = 0; g < GpuCount && g < kAdapterInfoGpus; ++g) {
                if (Info.Gpus[g].ChipFamily == kFamilyWithoutAfr) family95 = true;
            }
            UINT level = kAfrLevelMissing;
            if (const AppProfile* profile = settings->AppProfile) profile->GetProperty(kPropertyAfrLevel9, &level);
            if (family95 || level > kAfrLevelLimit) mode = kModePassthrough;
        }
    }
    if (mode != kModeNone && (Config.Flags & kMgpuConfigLegacyDx) &&
        settings->Word(MgpuSettings::LegacyDxPassthrough) == 1) {
        PrimaryGpu = 0;
        PassthroughReason = ReasonLegacyDx;
        return kModePassthrough;
    }
    return mode;
}

UINT MgpuAdapter9::GetDriverKeyPath(WCHAR* out, UINT chars) {
    if (!out || chars == 0 || !Owner || !Owner->RuntimeCallbacks.pfnQueryAdapterInfoCb) return 1;
    auto* block = static_cast<KmdAdapterInfo*>(AllocAligned(sizeof(KmdAdapterInfo)));
    if (!block) return 1;
    D3DDDICB_QUERYADAPTERINFO query = {block, sizeof(KmdAdapterInfo)};
    UINT result = 1;
    if (Owner->RuntimeCallbacks.pfnQueryAdapterInfoCb(Owner->RuntimeAdapter, &query) == S_OK) {
        // The path may fill its field without a terminator: it is cut to the field and to out.
        UINT n = 0;
        while (n + 1 < chars && n < kDriverKeyPathChars && block->DriverKeyPath[n]) {
            out[n] = block->DriverKeyPath[n];
            ++n;
        }
        out[n] = 0;
        result = 0;
    }
    FreeAligned(block);
    return result;
}

// ---------------------------------------------------------------------------------------
// Capabilities over all GPUs
// ---------------------------------------------------------------------------------------
void MgpuAdapter9::MergeFormatCaps() {
    UINT64 counts[kMgpuMaxGpus] = {};
    FORMATOP* lists[kMgpuMaxGpus] = {};
    HRESULT last = S_OK;
    for (UINT g = 0; g < kMgpuMaxGpus; ++g) {
        if (!InMask(this, g)) continue;
        UINT count = 0;
        D3DDDIARG_GETCAPS args = {D3DDDICAPS_GETFORMATCOUNT, nullptr, &count, sizeof count};
        last = VendorGetCaps(this, g, &args);
        counts[g] = count;
        if (last == S_FALSE) break;
    }
    bool merge = last == S_OK;
    for (UINT g = 0; merge && g < kMgpuMaxGpus; ++g) {
        if (!InMask(this, g)) continue;
        // The count is the vendor's: the size is reckoned in 64 bits and must fit the query.
        const UINT64 bytes = counts[g] * sizeof(FORMATOP);
        if (counts[g] == 0 || bytes > 0xFFFFFFFFu) {
            merge = false;
            break;
        }
        lists[g] = static_cast<FORMATOP*>(AllocAligned(SIZE_T(bytes)));
        if (!lists[g]) merge = false;
    }
    for (UINT g = 0; merge && g < kMgpuMaxGpus; ++g) {
        if (!InMask(this, g)) continue;
        D3DDDIARG_GETCAPS args = {D3DDDICAPS_GETFORMATDATA, nullptr, lists[g], UINT(counts[g] * sizeof(FORMATOP))};
        last = VendorGetCaps(this, g, &args);
        if (last == S_FALSE) break;
    }
    if (merge && last == S_OK) MergeGpuFormats(counts, lists);
    for (FORMATOP* list : lists) FreeAligned(list);
}

void MgpuAdapter9::MergeGpuFormats(const UINT64* counts, FORMATOP* const* lists) {
    UINT base = 0;
    while (base < kMgpuMaxGpus && !InMask(this, base)) ++base;
    if (base == kMgpuMaxGpus) base = 0;
    FreeAligned(FormatTable);
    FormatTable = nullptr;
    FormatCount = 0;
    FormatTableReady = 0;
    const UINT64 baseCount = counts[base];
    if (baseCount == 0 || !lists[base] || baseCount * sizeof(FORMATOP) > 0xFFFFFFFFu) return;
    FormatTable = static_cast<FORMATOP*>(AllocAligned(SIZE_T(baseCount * sizeof(FORMATOP))));
    if (!FormatTable) return;
    UINT taken = 0;
    for (UINT64 i = 0; i < baseCount; ++i) {
        FORMATOP entry = lists[base][i];
        bool everyGpu = true;
        for (UINT g = 0; g < kMgpuMaxGpus && everyGpu; ++g) {
            if (g == base || !InMask(this, g)) continue;
            const FORMATOP* match = nullptr;
            for (UINT64 j = 0; lists[g] && j < counts[g] && !match; ++j) {
                if (lists[g][j].Format == entry.Format) match = &lists[g][j];
            }
            if (!match) {
                everyGpu = false;
                break;
            }
            if (match->FlipMsTypes < entry.FlipMsTypes) entry.FlipMsTypes = match->FlipMsTypes;
            if (match->BltMsTypes < entry.BltMsTypes) entry.BltMsTypes = match->BltMsTypes;
        }
        if (everyGpu) FormatTable[taken++] = entry;
    }
    FormatCount = taken;
    FormatTableReady = 1;
}

HRESULT MgpuAdapter9::GetCaps(const D3DDDIARG_GETCAPS* args) {
    if (FormatTableReady != 1) return S_FALSE;
    if (!args) return E_INVALIDARG;
    switch (args->Type) {
        case D3DDDICAPS_GETFORMATCOUNT:
            if (!args->pData || args->DataSize < sizeof(UINT)) return E_INVALIDARG;
            Write32(args->pData, 0, FormatCount);
            return S_OK;
        case D3DDDICAPS_GETFORMATDATA:
            if (!args->pData || UINT64(args->DataSize) < UINT64(FormatCount) * sizeof(FORMATOP)) return E_INVALIDARG;
            if (FormatCount) std::memcpy(args->pData, FormatTable, SIZE_T(FormatCount) * sizeof(FORMATOP));
            return S_OK;
        case D3DDDICAPS_GETMULTISAMPLEQUALITYLEVELS: {
            if (!args->pData || args->DataSize < sizeof(DDIMULTISAMPLEQUALITYLEVELSDATA)) return E_INVALIDARG;
            DDIMULTISAMPLEQUALITYLEVELSDATA kept = {};
            UINT least = 0xFFFFFFFFu;
            bool any = false;
            for (UINT g = 0; g < kMgpuMaxGpus; ++g) {
                if (!InMask(this, g)) continue;
                DDIMULTISAMPLEQUALITYLEVELSDATA mine;
                std::memcpy(&mine, args->pData, sizeof mine);
                D3DDDIARG_GETCAPS copy = *args;
                copy.pData = &mine;
                HRESULT hr = VendorGetCaps(this, g, &copy);
                if (hr != S_OK) return hr;
                if (!any || mine.QualityLevels < least) {
                    kept = mine;
                    least = mine.QualityLevels;
                }
                any = true;
            }
            if (!any) return S_FALSE;
            std::memcpy(args->pData, &kept, sizeof kept);
            return S_OK;
        }
        case D3DDDICAPS_TYPE51: {
            if (!args->pData || args->DataSize < sizeof(UINT)) return E_INVALIDARG;
            Write32(args->pData, 0, kType51Preset);
            for (UINT g = 0; g < kMgpuMaxGpus; ++g) {
                if (!InMask(this, g)) continue;
                UINT bits = 0;
                D3DDDIARG_GETCAPS copy = *args;
                copy.pData = &bits;
                copy.DataSize = sizeof bits;
                HRESULT hr = VendorGetCaps(this, g, &copy);
                if (hr != S_OK) return hr;
                Write32(args->pData, 0, Read32(args->pData, 0) & bits);
            }
            return S_OK;
        }
        default: {
            const UINT gpu = PrimaryGpu < kMgpuMaxGpus ? PrimaryGpu : 0;
            return VendorGetCaps(this, gpu, args);
        }
    }
}

// ---------------------------------------------------------------------------------------
// The private-data fix-up
// ---------------------------------------------------------------------------------------
void FixupAdapterInfo9(MgpuAdapter9* adapter, void* data, UINT size) {
    if (!adapter) return;
    const UINT count = adapter->GpuCount < kMgpuMaxGpus ? adapter->GpuCount : kMgpuMaxGpus;
    KmdRecords9 block(data, size, count);
    if (block.RecordSize() == kKmdRecordSize608) {
        if (adapter->Mode != kModeAfr) return;
        const BYTE* name0 = block.At(0, kName608, kNameBytes608);
        for (UINT g = 1; name0 && g < count; ++g) {
            BYTE* record = block.Record(g);
            if (!record) break;
            BYTE* name = record + kName608;
            UINT n = 0;
            while (n + 1 < kNameBytes608 && name0[n]) {
                name[n] = name0[n];
                ++n;
            }
            std::memset(name + n, 0, kNameBytes608 - n);
            SealKmdRecord(record, kKmdRecordSize608);
        }
    } else if (block.RecordSize() == kKmdRecordSize14848) {
        const UINT shared = Read32(block.Header(), kKmdSharedWord) & 1u;
        MarkGroupInRecord0(block, count);
        for (UINT g = 0; g < count; ++g) {
            if (BYTE* word = block.At(g, kmd14848::kShared, 4)) Write32(word, 0, (Read32(word, 0) & ~1u) | shared);
        }
        if (count != 1 && !adapter->NewGenDriver) GatherGpuBlocks(block, count);
    }
}

}  // namespace tdn
