// The GPU probe of both APIs.
#include "adapter/probe.h"

#include "base/byte_fields.h"
#include "base/heap.h"
#include "base/system_services.h"
#include "adapter/vendor_drivers.h"
#include "adapter/qop_service_table.h"

#include <cstring>

namespace tdn {
namespace {

bool IsKnownInterfaceVersion(UINT v) {
    static const UINT kVersions[] = {0x1000, 0x1200, 0x1300, 0x2000, 0x2100, 0x2200, 0x2300, 0x2400, 0x2500, 0x2600};
    for (UINT known : kVersions) {
        if (v == known) return true;
    }
    return false;
}

}  // namespace

BYTE* QueryAdapterInfoForm(HANDLE runtimeAdapter, PFND3DDDI_QUERYADAPTERINFOCB query, UINT gpuCount,
                           UINT recordSize, UINT* size, HRESULT* result) {
    if (!query) return nullptr;
    UINT64 total = UINT64(gpuCount) * recordSize + kKmdAdapterInfoSize;
    if (total > 0xFFFFFFFFull) return nullptr;
    auto* block = static_cast<BYTE*>(AllocAligned(SIZE_T(total)));
    if (!block) return nullptr;
    D3DDDICB_QUERYADAPTERINFO request = {};
    request.pPrivateDriverData = block;
    request.PrivateDriverDataSize = UINT(total);
    HRESULT hr = query(runtimeAdapter, &request);
    if (result) *result = hr;
    if (FAILED(hr)) {
        FreeAligned(block);
        return nullptr;
    }
    *size = UINT(total);
    return block;
}

KmdAdapterInfo* QueryKmdAdapterInfo(HANDLE runtimeAdapter, PFND3DDDI_QUERYADAPTERINFOCB query, HRESULT* result) {
    UINT size = 0;
    return reinterpret_cast<KmdAdapterInfo*>(QueryAdapterInfoForm(runtimeAdapter, query, 0, 0, &size, result));
}

const BYTE* AdapterInfoFormRecord(const BYTE* block, UINT size, UINT recordSize, UINT g) {
    if (!block) return nullptr;
    UINT64 end = kKmdAdapterInfoSize + (UINT64(g) + 1) * recordSize;
    return end <= size ? block + kKmdAdapterInfoSize + SIZE_T(g) * recordSize : nullptr;
}

namespace {

bool ContainsWide(const WCHAR* text, const char* word) {
    size_t wordLength = std::strlen(word);
    for (const WCHAR* p = text; *p; ++p) {
        size_t i = 0;
        while (i < wordLength && p[i] == WCHAR(static_cast<unsigned char>(word[i]))) ++i;
        if (i == wordLength) return true;
    }
    return false;
}

// The vendor driver names and the new-generation decision of one probe.
struct NewGenQuery {
    HANDLE RuntimeAdapter;
    PFND3DDDI_QUERYADAPTERINFOCB2 Query2;  // null: the registry is read directly
    const KmdAdapterInfo* Block;
    UINT CandidateIndex;                   // the string of the vendor name value to take
    const char* OverrideName;
    const char* NewGenDllName;
};

BOOL DecideNewGen(const NewGenQuery& q, UINT gpuType, char* vendorDir) {
    const bool wow = IsWow64() != FALSE;
    const char* valueName = wow ? "D3DVendorNameWoW" : "D3DVendorName";
    char candidate[MAX_PATH] = {};
    char overrideText = '2';

    if (q.Query2) {
        char strings[4][MAX_PATH] = {};
        if (QueryRegistryValue(q.Query2, q.RuntimeAdapter, "", REG_MULTI_SZ, valueName, 4, &strings[0][0], MAX_PATH) ==
            kRegistryQueryOk) {
            // The first string names a driver file; its directory, with the separator, is where
            // the vendor drivers live.
            const char* slash = std::strrchr(strings[0], '\\');
            if (slash) {
                size_t length = size_t(slash - strings[0]) + 1;
                std::memcpy(vendorDir, strings[0], length);
                vendorDir[length] = 0;
            }
            std::memcpy(candidate, strings[q.CandidateIndex], MAX_PATH);
        }
        char text[2] = {};
        if (QueryRegistryValue(q.Query2, q.RuntimeAdapter, "UMD\\TDN\\", REG_SZ, q.OverrideName, 1, text, 2) ==
                kRegistryQueryOk &&
            text[0]) {
            overrideText = text[0];
        }
    } else if (gpuType < 3) {
        WCHAR keyPath[kDriverKeyPathChars];
        if (CopyDriverKeyPath(q.Block, keyPath)) {
            WCHAR wideName[32] = {};
            for (size_t i = 0; valueName[i] && i < 31; ++i) wideName[i] = WCHAR(valueName[i]);
            HKEY key = nullptr;
            if (OpenKernelRegistryPath(keyPath, nullptr, &key) == ERROR_SUCCESS) {
                ReadMultiStringValue(key, wideName, q.CandidateIndex, candidate, MAX_PATH);
                RegCloseKey(key);
            }
            if (OpenKernelRegistryPath(keyPath, TDN_W("\\UMD\\TDN\\"), &key) == ERROR_SUCCESS) {
                WCHAR overrideName[64] = {};
                for (size_t i = 0; q.OverrideName[i] && i < 63; ++i) overrideName[i] = WCHAR(q.OverrideName[i]);
                WCHAR text[MAX_PATH] = {};
                DWORD bytes = sizeof text - sizeof(WCHAR);
                DWORD type = REG_NONE;
                if (RegQueryValueExW(key, overrideName, nullptr, &type, reinterpret_cast<BYTE*>(text), &bytes) ==
                        ERROR_SUCCESS &&
                    type == REG_SZ && bytes >= sizeof(WCHAR) && text[0] < 0x80 && text[0] != 0) {
                    overrideText = char(text[0]);
                }
                RegCloseKey(key);
            }
        }
    }

    if (overrideText == '1') return TRUE;
    if (overrideText == '0') return FALSE;
    return std::strstr(candidate, q.NewGenDllName) != nullptr ? TRUE : FALSE;
}

// The common part of both probes up to the driver names: the block, its parse and the details.
struct ProbeState {
    KmdAdapterInfo* Block;
    UINT Skip;
    UINT Count;
    UINT Detail;
};

HRESULT ProbeCommon(HANDLE runtimeAdapter, PFND3DDDI_QUERYADAPTERINFOCB query, KmdTopology* topology,
                    char* driverName, AdapterInfo* info, char* vendorDir, ProbeState* state) {
    state->Block = nullptr;
    HRESULT hr = E_FAIL;
    KmdAdapterInfo* block = QueryKmdAdapterInfo(runtimeAdapter, query, &hr);
    if (!block) return hr;
    hr = ParseKmdAdapterInfo(block, topology, &state->Skip, &state->Count);
    if (hr == S_OK) {
        hr = FillGpuDetails(runtimeAdapter, state->Count, state->Skip, query, driverName, info, vendorDir,
                            &state->Detail);
    }
    if (hr != S_OK) {
        FreeAligned(block);
        return hr;
    }
    state->Block = block;
    return S_OK;
}

void InstallAdapterServiceForwarders(AdapterServiceTable* table) {
    if (!table) return;
    table->Entries[0] = &VendorDriverSet::AdapterServiceQuery;
    table->Entries[1] = &VendorDriverSet::AdapterServiceSet;
}

}  // namespace

bool Record608CheckWord(const BYTE* record, UINT* checkWord) {
    UINT length = Read32(record, kmd608::kLength);
    if (length > kKmdRecordSize608) return false;
    UINT sum = 0;
    for (UINT i = 0; i < length / 4; ++i) {
        UINT word = i == kmd608::kCheckWord / 4 ? 0 : Read32(record, 4 * i);
        sum += word ^ i;
    }
    *checkWord = sum;
    return true;
}

HRESULT ParseKmdAdapterInfo(const KmdAdapterInfo* block, KmdTopology* topology, UINT* skipGpu0, UINT* gpuCount) {
    if (!block || !topology || !skipGpu0 || !gpuCount) return E_FAIL;
    INT kind = block->TopologyKind;
    if (kind < 0) return E_FAIL;
    if (kind <= kTopologySingle) {
        *skipGpu0 = 0;
        *gpuCount = 1;
        return S_OK;
    }
    // A count the per-GPU arrays cannot hold describes no group this module can drive.
    if (kind > kTopologyWorkstationMgpuMvs || block->GpuCount > kKmdMaxGpus) return E_FAIL;
    topology->TopologyMode = UINT(kind - kTopologyLinked);
    if (kind == kTopologyDynamicOb || kind == kTopologyDynamicObTd) {
        UINT f = block->Flags;
        topology->DefaultGpu = block->DefaultGpu;
        topology->FlagBits = ((f >> 3) & 1) | (((f >> 4) & 1) << 1) | (((f >> 5) & 1) << 2) | (((f >> 6) & 1) << 3) |
                             (((f >> 8) & 1) << 4) | (((f >> 10) & 1) << 5);
        topology->SwitchMode = block->SwitchMode <= 4 ? block->SwitchMode : 0;
    }
    *skipGpu0 = block->ChipFamily[0] == 0 ? 1 : 0;
    *gpuCount = block->GpuCount;
    for (UINT g = 0; g < block->GpuCount; ++g) {
        if (block->GpuType[g] >= 3) return E_FAIL;
    }
    return S_OK;
}

void FillAdapterInfoFromKmd(const KmdAdapterInfo* block, AdapterInfo* info, UINT gpuCount) {
    if (!block || !info) return;
    UINT n = gpuCount < kKmdMaxGpus ? gpuCount : kKmdMaxGpus;
    UINT f = block->Flags;
    UINT flags = (f & 7u) | ((block->FlagWord & 1u) << 3) | (((f >> 7) & 1u) << 4) | (((f >> 9) & 1u) << 5);
    info->Flags = (info->Flags & kInfoFlagDetail) | flags;
    for (UINT g = 0; g < n; ++g) {
        info->GpuByte[g] = block->GpuByte[g];
        GpuInfo& gpu = info->Gpus[g];
        gpu.ChipFamily = block->ChipFamily[g];
        gpu.ChipRevision = block->ChipRevision[g];
        gpu.GpuWord = block->GpuWord[g];
        gpu.DeviceId = block->DeviceId[g];
    }
    info->LinkKind = block->LinkKind >= 1 && block->LinkKind <= 4 ? block->LinkKind : 0;
    info->HighPerfGpu = block->HighPerfGpu;
    info->LowPowerGpu = block->LowPowerGpu;
    if (f & kKmdFlagInterfaceVersionValid) {
        UINT v = block->KmdInterfaceVersion;
        info->KmdInterfaceVersion = IsKnownInterfaceVersion(v) ? v : 0;
    }
}

HRESULT FillGpuDetails(HANDLE runtimeAdapter, UINT gpuCount, UINT skipGpu0, PFND3DDDI_QUERYADAPTERINFOCB query,
                       char* driverName, AdapterInfo* info, char* vendorDir, UINT* detailFlag) {
    if (!query) return S_OK;
    UINT count = gpuCount < kKmdMaxGpus ? gpuCount : kKmdMaxGpus;
    UINT first = skipGpu0 ? 1 : 0;
    UINT size = 0;

    if (BYTE* block = QueryAdapterInfoForm(runtimeAdapter, query, count, kKmdRecordSize608, &size)) {
        // Every record read must carry its check word; a corrupt answer is not used at all.
        for (UINT g = first; g < count; ++g) {
            const BYTE* record = AdapterInfoFormRecord(block, size, kKmdRecordSize608, g);
            UINT expected = 0;
            if (!record || !Record608CheckWord(record, &expected) || expected != Read32(record, kmd608::kCheckWord)) {
                FreeAligned(block);
                return E_FAIL;
            }
        }
        if (const BYTE* record = first < count ? AdapterInfoFormRecord(block, size, kKmdRecordSize608, first) : nullptr) {
            if (driverName) {
                CopyTerminatedField(reinterpret_cast<const char*>(record + kmd608::kDriverName),
                                    kmd608::kDriverNameChars, driverName, kDriverNameChars);
            }
        }
        if (info) {
            for (UINT g = first; g < count; ++g) {
                const BYTE* record = AdapterInfoFormRecord(block, size, kKmdRecordSize608, g);
                GpuInfo& gpu = info->Gpus[g];
                gpu.Kmd608Word84 = Read32(record, kmd608::kWord84);
                gpu.Kmd608Word88 = Read32(record, kmd608::kWord88);
                gpu.Kmd608Word64 = Read32(record, kmd608::kWord64);
                gpu.MemoryMb = Read32(record, kmd608::kMemoryBytes) >> 20;
            }
        }
        FreeAligned(block);
    }

    if (BYTE* block = QueryAdapterInfoForm(runtimeAdapter, query, count, kKmdRecordSize14848, &size)) {
        if (const BYTE* record = first < count ? AdapterInfoFormRecord(block, size, kKmdRecordSize14848, first) : nullptr) {
            if (detailFlag) *detailFlag = (Read32(record, kmd14848::kDetailFlags) >> 1) & 1u;
            if (vendorDir) {
                CopyTerminatedField(reinterpret_cast<const char*>(record + kmd14848::kVendorDir), kVendorDirChars,
                                    vendorDir, kVendorDirChars);
            }
            if (info) {
                info->DetailValue =
                    (Read32(record, kmd14848::kFlags11788) & 1u) ? Read32(record, kmd14848::kDetailValue) : 0;
                if (Read32(record, kmd14848::kFlags11776) & (1u << 9)) info->Flags |= kInfoFlagDetail;
            }
        }
        if (info) {
            for (UINT g = first; g < count; ++g) {
                const BYTE* record = AdapterInfoFormRecord(block, size, kKmdRecordSize14848, g);
                if (!record) break;
                GpuInfo& gpu = info->Gpus[g];
                UINT64 memory = Read64(record, kmd14848::kMemoryA) + Read64(record, kmd14848::kMemoryB);
                if (memory) gpu.MemoryMb = UINT(memory >> 20);
                gpu.Kmd14848Word2624 = Read32(record, kmd14848::kWord2624);
                gpu.Kmd14848Word11812 = Read32(record, kmd14848::kWord11812);
                if (Read32(record, kmd14848::kFlags11776) & (1u << 7)) gpu.Flags |= 1u << 1;
            }
        }
        FreeAligned(block);
    }
    return S_OK;
}

bool IsNewGenExcludedHost(const WCHAR* hostPath) {
    static const char* const kHosts[] = {"dwm",      "LogonUI",       "devenv",         "Explorer",
                                         "ShellExperienceHost", "SearchUI", "MicrosoftEdge", "PelmixSettings",
                                         "Microsoft.Photos",    "WinStore.App", "SystemSettings"};
    if (!hostPath) return false;
    for (const char* host : kHosts) {
        if (ContainsWide(hostPath, host)) return true;
    }
    return false;
}

namespace {

// What the probes of the two APIs do differently.
struct ProbeApi {
    bool Query2Allowed;          // the runtime's registry query may be used at all
    UINT CandidateIndex[2];      // the vendor name string to take: [1] for GPU type 1, else [0]
    const char* OverrideName;
    const char* NewGenDllName;
    bool ExcludeSystemHosts;     // programs of the system itself never get the new-generation driver
};

template <typename OpenInfo>
HRESULT ProbeAdapter(OpenInfo* info, HANDLE runtimeAdapter, const D3DDDI_ADAPTERCALLBACKS* callbacks,
                     const ProbeApi& api, char* vendorDir) {
    if (!callbacks) return E_FAIL;

    ProbeState state = {};
    HRESULT hr = ProbeCommon(runtimeAdapter, callbacks->pfnQueryAdapterInfoCb, &info->Topology, info->DriverName,
                             &info->Info, vendorDir, &state);
    if (hr != S_OK) return hr;
    const KmdAdapterInfo* block = state.Block;
    if (state.Detail) info->Flags |= kOpenInfoDetailFlag;

    UINT gpuType = block->GpuType[state.Skip ? 1 : 0];
    NewGenQuery q = {};
    q.RuntimeAdapter = runtimeAdapter;
    if (api.Query2Allowed && callbacks->pfnQueryAdapterInfoCb2 &&
        (block->KmdInterfaceVersion >= 0x2600 || state.Detail))
        q.Query2 = callbacks->pfnQueryAdapterInfoCb2;
    q.Block = block;
    q.CandidateIndex = api.CandidateIndex[gpuType == 1 ? 1 : 0];
    q.OverrideName = api.OverrideName;
    q.NewGenDllName = api.NewGenDllName;
    BOOL newGen = DecideNewGen(q, gpuType, vendorDir);

    if (api.ExcludeSystemHosts) {
        WCHAR hostPath[MAX_PATH] = {};
        DWORD length = GetModuleFileNameW(nullptr, hostPath, MAX_PATH);
        if (length > 0) {
            hostPath[MAX_PATH - 1] = 0;
            if (IsNewGenExcludedHost(hostPath)) newGen = FALSE;
        }
    }
    if (newGen) info->Flags |= kOpenInfoNewGenDriver;

    info->GpuCount = state.Count;
    InstallAdapterServiceForwarders(info->AdapterServices);
    if (info->QopServices) FillQopServiceTable(info->QopServices);
    FillAdapterInfoFromKmd(block, &info->Info, state.Count);
    FreeAligned(state.Block);
    return S_OK;
}

}  // namespace

HRESULT ProbeAdapter10(AdapterOpenInfo* info, char* vendorDir) {
    if (!info || !info->OpenArgs || !vendorDir) return E_FAIL;
    const D3D10DDIARG_OPENADAPTER* args = info->OpenArgs;
    static const ProbeApi kApi10 = {.Query2Allowed = true,
                                    .CandidateIndex = {2, 3},
                                    .OverrideName = "01507001da112e57d32df9794e550b775034e349",
                                    .NewGenDllName = "qelxx64.dll",
                                    .ExcludeSystemHosts = true};
    return ProbeAdapter(info, args->hRTAdapter.handle, args->pAdapterCallbacks, kApi10, vendorDir);
}

HRESULT ProbeAdapter9(AdapterOpenInfo9* info, char* vendorDir) {
    if (!info || !info->OpenArgs || !vendorDir) return E_FAIL;
    const D3DDDIARG_OPENADAPTER* args = info->OpenArgs;
    const ProbeApi api9 = {.Query2Allowed = args->Version >= 0x9001,
                           .CandidateIndex = {0, 1},
                           .OverrideName = "b62bc308385c390e872f835780c52151b19e25b0",
                           .NewGenDllName = "qelxn64.dll",
                           .ExcludeSystemHosts = false};
    return ProbeAdapter(info, args->hAdapter, args->pAdapterCallbacks, api9, vendorDir);
}

}  // namespace tdn
