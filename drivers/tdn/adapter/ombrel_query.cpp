#include "adapter/ombrel_query.h"

#include "base/byte_fields.h"
#include "base/kmt_adapter.h"
#include "adapter/probe.h"
#include "base/proc_address.h"
#include "base/system_services.h"
#include "settings/app_profile_apply.h"
#include "settings/mgpu_settings.h"
#include "settings/settings_store.h"

#include <atomic>
#include <cstring>

namespace tdn {
namespace {

constexpr UINT kNoGpuOverride = 0xFFFFFFFFu;

std::atomic<UINT> ObExtGpuOverride{kNoGpuOverride};
std::atomic<UINT> ObExtPinToPrimaryGpu{0};

// The display-target escape: a 64-byte request whose first u32 is the display source, a 64-byte
// reply whose first u32 is the entry count and whose last u64 carries the address of a block of
// 64-byte entries; word 5 of an entry is the GPU that drives the target.
constexpr UINT kTargetRecordBytes = 64;
constexpr UINT kTargetReplyBlockOffset = 56;
constexpr UINT kTargetEntryGpuOffset = 5 * 4;
// A display source has a handful of targets; a larger count is not believed.
constexpr UINT kMaxDisplayTargets = 1024;

// Byte offsets of the adapter-information block that the query reads.
constexpr UINT kInfoTopologyKind = 4;
constexpr UINT kInfoGpuCount = 8;
constexpr UINT kInfoWord12 = 12;
constexpr UINT kInfoDeviceId = 20;
constexpr UINT kInfoWord28 = 28;
constexpr UINT kInfoFlags = 2140;        // word 535
constexpr UINT kInfoChipFamily0 = 2144;  // word 536
constexpr UINT kInfoDefaultGpu = 2180;   // word 545
constexpr UINT kInfoHighPerfGpu = 2204;  // word 551
constexpr UINT kInfoLowPowerGpu = 2208;  // word 552
constexpr UINT kInfoSwitchMode = 2216;   // word 554

// One private adapter-information query of `size` zeroed bytes; null when it cannot be made or
// fails. The block is in the aligned form.
BYTE* QueryInfoBlock(OmbrelQuery* query, UINT size) {
    BYTE* block = static_cast<BYTE*>(AllocAligned(size));
    if (!block) return nullptr;
    D3DKMT_QUERYADAPTERINFO info;
    std::memset(&info, 0, sizeof info);
    info.hAdapter = query->KmtHandle;
    info.Type = KMTQAITYPE_UMDRIVERPRIVATE;
    info.pPrivateDriverData = block;
    info.PrivateDriverDataSize = size;
    if (!query->QueryAdapterInfo || query->QueryAdapterInfo(&info) != STATUS_SUCCESS) {
        FreeAligned(block);
        return nullptr;
    }
    return block;
}

bool LoadQueryThunks(OmbrelQuery* query) {
    if (query->Gdi32) return true;
    HMODULE gdi32 = LoadSystemLibrary("gdi32.dll", LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!gdi32) return false;
    query->Gdi32 = gdi32;
    query->OpenAdapterFromGdiDisplayName =
        GetProcAddressAs<PFND3DKMT_OPENADAPTERFROMGDIDISPLAYNAME>(gdi32, "D3DKMTOpenAdapterFromGdiDisplayName");
    query->QueryAdapterInfo = GetProcAddressAs<PFND3DKMT_QUERYADAPTERINFO>(gdi32, "D3DKMTQueryAdapterInfo");
    query->CloseAdapter = GetProcAddressAs<PFND3DKMT_CLOSEADAPTER>(gdi32, "D3DKMTCloseAdapter");
    return query->OpenAdapterFromGdiDisplayName && query->QueryAdapterInfo && query->CloseAdapter;
}

// A kernel adapter on the query's handle; the handle stays the query's to close.
KmtAdapter* OpenQueryKmt(D3DKMT_HANDLE handle) {
    KmtAdapter* kmt = new KmtAdapter(handle);
    if (!kmt) return nullptr;
    if (kmt->Open() != S_OK) {
        kmt->hAdapter = 0;
        kmt->Release();
        return nullptr;
    }
    return kmt;
}

// The GPU that drives the monitor, from the display targets of its source; 0 when the driver
// does not say.
UINT FindDisplayGpu(OmbrelQuery* query) {
    BYTE request[kTargetRecordBytes];
    BYTE reply[kTargetRecordBytes];
    std::memset(request, 0, sizeof request);
    std::memset(reply, 0, sizeof reply);
    std::memcpy(request, &query->VidPnSourceId, 4);
    UINT32 status = 1;
    if (query->Kmt->Escape(kEscapeDisplayTargets, sizeof request, request, sizeof reply, reply, &status) != S_OK ||
        status != 0)
        return 0;
    const UINT count = Read32(reply, 0);
    if (count == 0 || count > kMaxDisplayTargets) return 0;

    const SIZE_T bytes = SIZE_T(count) * kTargetRecordBytes;
    BYTE* block = static_cast<BYTE*>(PrivateHeapAlloc(bytes));
    if (!block) return 0;
    std::memset(reply, 0, sizeof reply);
    UINT64 address = UINT64(reinterpret_cast<UINT_PTR>(block));
    std::memcpy(reply + kTargetReplyBlockOffset, &address, 8);
    UINT gpu = 0;
    status = 1;
    if (query->Kmt->Escape(kEscapeDisplayTargets, sizeof request, request, sizeof reply, reply, &status) == S_OK &&
        status == 0) {
        // The entries are read only when they lie within the block that was made for them.
        const UINT written = Read32(reply, 0);
        if (written >= 1 && written <= count) {
            const UINT answer = Read32(block, kTargetEntryGpuOffset);
            if (answer < query->GpuCount) gpu = answer;
        }
    }
    PrivateHeapFree(block);
    return gpu;
}

}  // namespace

UINT GetObExtGpuOverride() { return ObExtGpuOverride.load(std::memory_order_relaxed); }
UINT GetObExtPinToPrimaryGpu() { return ObExtPinToPrimaryGpu.load(std::memory_order_relaxed); }

void ResetObExtGlobals() {
    ObExtGpuOverride.store(kNoGpuOverride, std::memory_order_relaxed);
    ObExtPinToPrimaryGpu.store(0, std::memory_order_relaxed);
}

int OmbrelQuery::QueryProfileData(UINT32 op, ProfileDataQuery* query) {
    return Kmt ? Kmt->QueryProfileData(op, query) : 1;
}

int OmbrelQuery::ReadProfileData(ProfileDataRead* read) { return Kmt ? Kmt->ReadProfileData(read) : 1; }

bool ParseKmdTopology(OmbrelQuery* query, const BYTE* info) {
    if (!query || !info) return false;
    const INT kind = INT(Read32(info, kInfoTopologyKind));
    const UINT count = Read32(info, kInfoGpuCount);
    const UINT flagsWord = Read32(info, kInfoFlags);
    MgpuConfig& config = query->Config;
    UINT flags = 0;
    switch (kind) {
        case 0:
        case 1:
            config.TopologyMode = kTopologyModeLinked;
            query->GpuCount = 1;
            return false;
        case 2: config.TopologyMode = kTopologyModeLinked; break;
        case 3: config.TopologyMode = kTopologyModeDynamicOb; break;
        case 4: config.TopologyMode = kTopologyModeDynamicObTd; break;
        case 5: config.TopologyMode = kTopologyModeWorkstation; break;
        default: return false;
    }
    query->GpuCount = count;
    if (kind == 3 || kind == 4) {
        flags |= ((flagsWord >> 3) & 0xFu) << 2;
        if (flagsWord & (1u << 8)) flags |= 1u << 6;
    }
    config.DefaultGpu = Read32(info, kInfoDefaultGpu);
    query->HighPerfGpu = (flagsWord & (1u << 1)) ? Read32(info, kInfoHighPerfGpu) : 1;
    query->LowPowerGpu = (flagsWord & (1u << 2)) ? Read32(info, kInfoLowPowerGpu) : 0;
    const UINT switchMode = Read32(info, kInfoSwitchMode);
    config.SwitchMode = switchMode >= 1 && switchMode <= 4 ? switchMode : 0;
    if ((config.TopologyMode == kTopologyModeDynamicOb || config.TopologyMode == kTopologyModeDynamicObTd) &&
        Read32(info, kInfoChipFamily0) == 0)
        flags |= kMgpuConfigGpu0Foreign;
    flags &= ~kMgpuConfigLegacyDx;
    config.Flags = flags;
    return true;
}

bool ReadOmbrelAdapterInfo(OmbrelQuery* query, char* driverKeyOut) {
    if (!query || !driverKeyOut) return false;
    driverKeyOut[0] = 0;
    BYTE* block = QueryInfoBlock(query, kKmdAdapterInfoSize);
    if (!block) return false;
    const UINT count = Read32(block, kInfoGpuCount);
    if (count < 2 || count > kOmbrelMaxGpus || !ParseKmdTopology(query, block)) {
        FreeAligned(block);
        return false;
    }
    const UINT size = kKmdAdapterInfoSize + count * kKmdRecordSize608;
    BYTE* records = QueryInfoBlock(query, size);
    if (!records) {
        FreeAligned(block);
        return false;
    }
    const UINT first = (query->Config.Flags & kMgpuConfigGpu0Foreign) ? 1 : 0;
    bool ok = true;
    for (UINT g = first; g < count && ok; ++g) {
        const BYTE* record = records + kKmdAdapterInfoSize + g * kKmdRecordSize608;
        UINT expected = 0;
        ok = Record608CheckWord(record, &expected) && expected == Read32(record, kmd608::kCheckWord);
    }
    if (ok) {
        for (UINT g = 0; g < count; ++g) {
            OmbrelDeviceInfo& device = query->Devices[g];
            device.Word12 = Read16(block, kInfoWord12 + 2 * g);
            device.DeviceId = Read16(block, kInfoDeviceId + 2 * g);
            device.Word28 = Read16(block, kInfoWord28 + 2 * g);
        }
        // The key is the same narrow field that the GPU probe reads as the driver's name.
        const BYTE* record = records + kKmdAdapterInfoSize + first * kKmdRecordSize608;
        CopyTerminatedField(reinterpret_cast<const char*>(record + kmd608::kDriverName), kmd608::kDriverNameChars,
                            driverKeyOut, kOmbrelDriverKeyChars);
    }
    FreeAligned(records);
    FreeAligned(block);
    return ok;
}

bool InitOmbrelQuery(OmbrelQuery* query, HMONITOR monitor) {
    if (!query) return false;
    query->DisplayGpu = 0;
    if (query->KmtHandle) return false;

    MONITORINFOEXW monitorInfo;
    std::memset(&monitorInfo, 0, sizeof monitorInfo);
    monitorInfo.cbSize = sizeof monitorInfo;
    if (!GetMonitorInfoW(monitor, &monitorInfo)) return false;
    if (!LoadQueryThunks(query)) return false;

    D3DKMT_OPENADAPTERFROMGDIDISPLAYNAME open;
    std::memset(&open, 0, sizeof open);
    static_assert(sizeof open.DeviceName == sizeof monitorInfo.szDevice, "32 characters");
    std::memcpy(open.DeviceName, monitorInfo.szDevice, sizeof open.DeviceName);
    open.DeviceName[CCHDEVICENAME - 1] = 0;
    if (query->OpenAdapterFromGdiDisplayName(&open) != STATUS_SUCCESS || !open.hAdapter) return false;
    query->KmtHandle = open.hAdapter;
    query->VidPnSourceId = open.VidPnSourceId;

    char driverKey[kOmbrelDriverKeyChars];
    if (!ReadOmbrelAdapterInfo(query, driverKey)) return false;

    query->Kmt = OpenQueryKmt(query->KmtHandle);
    if (!query->Kmt) return false;
    query->DisplayGpu = FindDisplayGpu(query);

    SettingsStore* store = CreateRegistrySettings(driverKey);
    if (!store) return false;
    MgpuSettingsFacts facts = {};
    ReadMachineFacts(&facts);
    facts.GpuCount = query->GetGpuCount();
    facts.GpuSlotCount = query->GetGpuSlotCount();
    facts.AsymmetricMgpu = query->IsAsymmetricMgpu();
    facts.LdMode = query->IsLdMode();
    facts.TopologyMode = query->Config.TopologyMode;
    facts.SwitchMode = query->Config.SwitchMode;
    facts.ConfigFlags = query->Config.Flags;
    facts.DefaultGpu = query->Config.DefaultGpu;
    facts.ApiKind = query->GetApiKind();
    facts.HighPerfGpu = query->GetHighPerfGpu();
    facts.LowPowerGpu = query->GetLowPowerGpu();
    facts.Kmt = query->Kmt;
    facts.DwmIsCompositionEnabled = query->DwmIsCompositionEnabled;
    MgpuSettings* settings = nullptr;
    int created = MgpuSettings::Create(query, &facts, store, &settings);
    DestroySettings(store);
    if (created != 0 || !settings) return false;
    query->Settings = settings;
    return true;
}

void DestroyOmbrelQuery(OmbrelQuery* query) {
    if (!query) return;
    if (query->Settings) {
        delete query->Settings;
        query->Settings = nullptr;
    }
    if (query->Kmt) {
        // The handle is the query's: the kernel adapter destroys its device and drops its gdi32
        // reference, the handle is closed below, once.
        query->Kmt->hAdapter = 0;
        query->Kmt->Release();
        query->Kmt = nullptr;
    }
    if (query->KmtHandle && query->CloseAdapter) {
        D3DKMT_CLOSEADAPTER close;
        std::memset(&close, 0, sizeof close);
        close.hAdapter = query->KmtHandle;
        query->CloseAdapter(&close);
    }
    query->KmtHandle = 0;
    query->OpenAdapterFromGdiDisplayName = nullptr;
    query->QueryAdapterInfo = nullptr;
    query->CloseAdapter = nullptr;
    if (query->Gdi32) FreeLibrary(query->Gdi32);
    query->Gdi32 = nullptr;
    delete query;
}

HRESULT QueryOmbrelDeviceInfo(HMONITOR monitor, UINT index, UINT flags, BYTE* out) {
    OmbrelQuery* query = new OmbrelQuery();
    if (!query) return E_FAIL;
    if (!InitOmbrelQuery(query, monitor)) {
        DestroyOmbrelQuery(query);
        return E_FAIL;
    }

    HRESULT hr = S_OK;
    const UINT topologyMode = query->Config.TopologyMode;
    if (index > 3 || !out) {
        hr = E_INVALIDARG;
    } else if (query->GpuCount != 2 ||
               (topologyMode != kTopologyModeDynamicOb && topologyMode != kTopologyModeDynamicObTd)) {
        hr = E_FAIL;
    } else {
        const MgpuSettings* settings = query->Settings;
        UINT blocked = 0;
        UINT gpu = 0;
        if ((flags & kOmbrelPreferDisplayGpu) && !IsDwmCompositionEnabled(query->DwmIsCompositionEnabled)) {
            gpu = query->DisplayGpu;
        } else if (settings->IsMgpuBlocked(&blocked)) {
            gpu = 0;
        } else if (flags & (kOmbrelGpu0A | kOmbrelGpu0B)) {
            gpu = 0;
        } else if (settings->Word(MgpuSettings::ObGpuPreference) == 1) {
            gpu = query->DisplayGpu;
        } else {
            gpu = settings->Word(MgpuSettings::HighPerfGpu);
        }
        // The settings word comes from the registry or the kernel driver; a GPU beyond the
        // pair is no choice.
        if (gpu >= query->GpuCount) gpu = 0;
        ObExtGpuOverride.store(gpu, std::memory_order_relaxed);
        ObExtPinToPrimaryGpu.store((flags & kOmbrelPinToPrimaryGpu) ? 1u : 0u, std::memory_order_relaxed);
        std::memcpy(out, &query->Devices[gpu], sizeof(OmbrelDeviceInfo));
    }
    DestroyOmbrelQuery(query);
    return hr;
}

}  // namespace tdn
