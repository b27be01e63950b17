// The simulated driver's device creation, per GPU: the interface versions each GPU offers, the
// table forms it fills for each interface, entries a GPU leaves null, and the arguments of
// every CreateDevice it received.
//
// Table forms (entries of the device table / of the DXGI table the runtime handed):
//   10.0 101, 10.1 103, 11.0 150, 11.1 155, WDDM 1.3 164, 2.0 and 2.1 168, 2.2 170,
//   2.3 to 2.5 174, 2.6 176; DXGI 1.0 7 (1.1 8 from the builds that have it), 1.2 11 (11.1),
//   1.3 18 (WDDM 1.3), 1.4 21 (2.0, 2.1), 1.5 22 (2.2 on).
// The entries past 11.0 are accepted and logged (the 11.1 forms of the update, copy, constant
// buffer and flush entries, the WDDM 2.0 query and flush work as their earlier forms).
#pragma once

#include "ddi/d3d10umddi_wddm2.h"
#include "simgpu/api.h"

#include <cstdint>
#include <vector>

namespace simgpu {

// GetSupportedVersions and CreateDevice of one GPU answer from its own list; a GPU without a
// list answers from the machine-wide one (SetSupportedVersions). Reset clears every list.
SIMGPU_API void SetGpuSupportedVersions(unsigned gpu, const std::vector<UINT64>& versions);
SIMGPU_API void ClearGpuSupportedVersions(unsigned gpu);
SIMGPU_API std::vector<UINT64> GpuSupportedVersions(unsigned gpu);

// Entries, by slot, that the driver of one GPU leaves null in the tables it fills (slots past
// the interface's form are ignored). Reset clears them.
SIMGPU_API void SetNullDeviceEntries(unsigned gpu, const std::vector<unsigned>& slots);
SIMGPU_API void SetNullDxgiEntries(unsigned gpu, const std::vector<unsigned>& slots);

// The table forms above: device entries of an interface (0: not implemented), DXGI entries of
// an interface and build.
SIMGPU_API UINT DeviceFuncCount(UINT interfaceVersion);
SIMGPU_API UINT DxgiFuncCount(UINT interfaceVersion, UINT version);

// The callback entries a runtime of an interface and build offers: kernel thunks (22 below
// 11.14, 28 for 11.14 and 11.15, 29 for WDDM 1.3, 50 for 2.0 and 2.1, 52 to 55 for 2.2 and the
// 2.3 builds below 5 by their build word, 63 from there on), core layer (26 for 10.x, 40 for
// 11.x, 42 for 2.0 to 2.2, 46 from 2.3) and DXGI (1, 2 from WDDM 1.3, 3 from 2.3, 4 from 2.4).
struct CallbackCounts {
    UINT kernelThunks;
    UINT coreLayer;
    UINT dxgi;
};
SIMGPU_API CallbackCounts RuntimeCallbackCounts(UINT interfaceVersion, UINT version);

// One CreateDevice as the driver received it. The callback tables are copied as far as the
// interface's tables reach (kernel thunks 65, core layer 46, DXGI 5 at most).
struct SIMGPU_API CreateDeviceArgs {
    unsigned gpu = 0;
    uint64_t device = 0;  // the device's object id; 0 when the call failed
    HRESULT result = S_OK;
    UINT Interface = 0;
    UINT Version = 0;
    UINT Flags = 0;
    void* hRTDevice = nullptr;
    void* hRTCoreLayer = nullptr;
    void* hDrvDevice = nullptr;
    const void* pKTCallbacks = nullptr;
    const void* pUMCallbacks = nullptr;
    const void* pDXGIBaseCallbacks = nullptr;
    void* pDeviceFuncs = nullptr;
    void* pDXGIDDIBaseFunctions = nullptr;
    void* ppfnRetrieveSubObject = nullptr;
    std::vector<const void*> ktCallbacks;
    std::vector<const void*> coreCallbacks;
    std::vector<const void*> dxgiCallbacks;
};
// Every CreateDevice since Reset or ClearCreateDeviceLog, in order.
SIMGPU_API std::vector<CreateDeviceArgs> CreateDeviceLog();
SIMGPU_API void ClearCreateDeviceLog();

}  // namespace simgpu
