// Per-GPU version lists, null entries and the record of every CreateDevice.
#include "device.h"
#include "simgpu/device_tables.h"

#include <cstring>
#include <map>
#include <mutex>

namespace simgpu {
namespace detail {
namespace {

// Per-GPU test settings and the creation log, shared by the functions below, which take the lock
// before touching any of the maps or the log. A GPU missing from a map has no setting: its
// versions fall back to SupportedVersions and none of its table entries are nulled.
struct TableState {
    std::mutex lock;
    std::map<unsigned, std::vector<UINT64>> versions;
    std::map<unsigned, std::vector<unsigned>> nullDevice;
    std::map<unsigned, std::vector<unsigned>> nullDxgi;
    std::vector<CreateDeviceArgs> creates;
};

// The object is never deleted, so a call made during static destruction still finds a valid lock
// and maps.
TableState& State() {
    static TableState* state = new TableState;  // lives for the process, as the registry does
    return *state;
}

// Treats the table as an array of pointers: with 8-byte pointers, slot 3 is bytes 24 to 31. Slots
// at or past the entry count are skipped, since the write would land outside the table.
void ClearEntries(void* table, UINT entries, const std::vector<unsigned>& slots) {
    for (unsigned slot : slots) {
        if (slot < entries) std::memset(static_cast<char*>(table) + size_t(slot) * sizeof(void*), 0, sizeof(void*));
    }
}

// Reads the callback struct as count consecutive pointers, so count must not exceed what the
// caller's table really holds. A null table gives an empty list.
template <typename T>
std::vector<const void*> CopyEntries(const T* table, UINT count) {
    std::vector<const void*> out;
    if (!table) return out;
    out.resize(count);
    std::memcpy(out.data(), table, count * sizeof(void*));
    return out;
}

}  // namespace

void ResetDeviceTables() {
    TableState& s = State();
    std::lock_guard<std::mutex> g(s.lock);
    s.versions.clear();
    s.nullDevice.clear();
    s.nullDxgi.clear();
    s.creates.clear();
}

// Works on tables already filled, as a later fill would write the entries back. A null table is
// skipped.
void ClearNullEntries(unsigned gpu, void* deviceFuncs, UINT deviceEntries, void* dxgiFuncs, UINT dxgiEntries) {
    TableState& s = State();
    std::lock_guard<std::mutex> g(s.lock);
    if (auto it = s.nullDevice.find(gpu); it != s.nullDevice.end() && deviceFuncs) {
        ClearEntries(deviceFuncs, deviceEntries, it->second);
    }
    if (auto it = s.nullDxgi.find(gpu); it != s.nullDxgi.end() && dxgiFuncs) {
        ClearEntries(dxgiFuncs, dxgiEntries, it->second);
    }
}

void RecordCreateDevice(unsigned gpu, uint64_t device, HRESULT result, const D3D10DDIARG_CREATEDEVICE& a) {
    CreateDeviceArgs r;
    r.gpu = gpu;
    r.device = device;
    r.result = result;
    r.Interface = a.Interface;
    r.Version = a.Version;
    r.Flags = a.Flags;
    r.hRTDevice = a.hRTDevice.handle;
    r.hRTCoreLayer = a.hRTCoreLayer.handle;
    r.hDrvDevice = a.hDrvDevice.pDrvPrivate;
    r.pKTCallbacks = a.pKTCallbacks;
    r.pUMCallbacks = a.pUMCallbacks;
    r.pDXGIBaseCallbacks = a.DXGIBaseDDI.pDXGIBaseCallbacks;
    r.pDeviceFuncs = a.pDeviceFuncs;
    r.pDXGIDDIBaseFunctions = a.DXGIBaseDDI.pDXGIDDIBaseFunctions;
    r.ppfnRetrieveSubObject = reinterpret_cast<void*>(a.ppfnRetrieveSubObject);
    // The counts depend on the interface and version; too large a count would read past the
    // runtime's tables.
    const CallbackCounts counts = RuntimeCallbackCounts(a.Interface, a.Version);
    // The entries are copied as well as the table addresses, so the log keeps the values seen at
    // this call even if the tables change later.
    r.ktCallbacks = CopyEntries(a.pKTCallbacks, counts.kernelThunks);
    r.coreCallbacks = CopyEntries(a.pUMCallbacks, counts.coreLayer);
    r.dxgiCallbacks = CopyEntries(a.DXGIBaseDDI.pDXGIBaseCallbacks, counts.dxgi);
    TableState& s = State();
    std::lock_guard<std::mutex> g(s.lock);
    s.creates.push_back(std::move(r));
}

// A list that was set wins even when it is empty. The inner block releases the lock before
// SupportedVersions is called.
std::vector<UINT64> VersionsOf(unsigned gpu) {
    {
        TableState& s = State();
        std::lock_guard<std::mutex> g(s.lock);
        if (auto it = s.versions.find(gpu); it != s.versions.end()) return it->second;
    }
    return SupportedVersions();
}

}  // namespace detail

void SetGpuSupportedVersions(unsigned gpu, const std::vector<UINT64>& versions) {
    detail::TableState& s = detail::State();
    std::lock_guard<std::mutex> g(s.lock);
    s.versions[gpu] = versions;
}

void ClearGpuSupportedVersions(unsigned gpu) {
    detail::TableState& s = detail::State();
    std::lock_guard<std::mutex> g(s.lock);
    s.versions.erase(gpu);
}

std::vector<UINT64> GpuSupportedVersions(unsigned gpu) { return detail::VersionsOf(gpu); }

// Replaces the GPU's earlier list; slot numbers are checked against the table size only when the
// entries are cleared.
void SetNullDeviceEntries(unsigned gpu, const std::vector<unsigned>& slots) {
    detail::TableState& s = detail::State();
    std::lock_guard<std::mutex> g(s.lock);
    s.nullDevice[gpu] = slots;
}

void SetNullDxgiEntries(unsigned gpu, const std::vector<unsigned>& slots) {
    detail::TableState& s = detail::State();
    std::lock_guard<std::mutex> g(s.lock);
    s.nullDxgi[gpu] = slots;
}

// Picks the table sizes by interface, newest first, so the order of the tests matters. Interface
// 0xB0023 with version 0x00046002 has high word 4, misses the 63 case, and its build 0x6002 gives
// 55 kernel, 46 core-layer and 3 DXGI callbacks.
CallbackCounts RuntimeCallbackCounts(UINT iface, UINT version) {
    const UINT build = version & 0xFFFF;
    UINT kt = 22;
    if (iface >= 0xB0025 || (iface >= 0xB0023 && (version >> 16) >= 5)) {
        kt = 63;
    } else if (iface >= 0xB0022) {
        kt = build >= 0x6002 ? 55 : build >= 0x6001 ? 54 : 52;
    } else if (iface >= 0xB0020) {
        kt = 50;
    } else if (iface >= 0xB0010) {
        kt = 29;
    } else if (iface >= 0xB000E) {
        kt = 28;
    }
    const UINT core = iface >= 0xB0023 ? 46 : iface >= 0xB0020 ? 42 : iface >= 0xB0000 ? 40 : 26;
    const UINT dxgi = iface >= 0xB0025 ? 4 : iface >= 0xB0023 ? 3 : iface >= 0xB0010 ? 2 : 1;
    return {kt, core, dxgi};
}

UINT DeviceFuncCount(UINT interfaceVersion) { return detail::DeviceTableEntries(interfaceVersion); }

UINT DxgiFuncCount(UINT interfaceVersion, UINT version) { return detail::DxgiTableEntries(interfaceVersion, version); }

// Returns a copy made under the lock, so the caller can read it while other devices are created.
std::vector<CreateDeviceArgs> CreateDeviceLog() {
    detail::TableState& s = detail::State();
    std::lock_guard<std::mutex> g(s.lock);
    return s.creates;
}

void ClearCreateDeviceLog() {
    detail::TableState& s = detail::State();
    std::lock_guard<std::mutex> g(s.lock);
    s.creates.clear();
}

}  // namespace simgpu
