// Loading the single-GPU drivers per GPU.
//
// With the new-generation vendor driver the single-GPU driver is loaded once per GPU, each copy
// from the path that the driver's registry entry names for that GPU, and the runtime's adapter
// callbacks that each copy sees are routed through the module. A VendorDriverSet owns these
// per-GPU modules and the vendor adapters opened on them: each open vendor adapter holds one
// count, and the close that brings the count back to 0 unloads every module and deletes the set.
//
// The vendor driver sees the address of a GPU's VendorGpu record as its runtime-side adapter
// handle, and the runtime (or the pass-through adapter) sees the same address as the adapter.
#pragma once

#include "base/heap.h"
#include "adapter/probe.h"
#include "ddi/d3d10umddi.h"

namespace tdn {

class VendorDriverSet;

// The process's record of the sets alive (the constructor and the destructor keep it).
void RegisterVendorDriverSet(VendorDriverSet* set);
void UnregisterVendorDriverSet(VendorDriverSet* set);

struct VendorGpu {
    UINT GpuIndex;         // 0-3, set at construction
    VendorDriverSet* Set;  // the owning set
    UINT ChipFamily;       // the kernel driver's chip family of this GPU (0: another maker's)
    HMODULE Module;
    char Path[MAX_PATH];   // the driver file to load
    void* VendorAdapter;   // the vendor's hAdapter for this GPU
};

// API kinds of a set.
enum : UINT {
    kVendorApi9 = 1,
    kVendorApi10 = 2,
};

// Adapter functions of the Direct3D 10/11 vendor driver, per GPU.
struct VendorAdapterFuncs10 {
    PFND3D10DDI_CALCPRIVATEDEVICESIZE CalcPrivateDeviceSize;
    PFND3D10DDI_CREATEDEVICE CreateDevice;
    PFND3D10DDI_CLOSEADAPTER CloseAdapter;
    PFND3D10_2DDI_GETSUPPORTEDVERSIONS GetSupportedVersions;
    PFND3D10_2DDI_GETCAPS GetCaps;
};

class VendorDriverSet : public HeapObject {
public:
    VendorDriverSet(const char* legacyDllName, const char* newGenDllName, UINT apiKind);
    // Frees the object; it unloads nothing.
    virtual ~VendorDriverSet() { UnregisterVendorDriverSet(this); }

    VendorDriverSet(const VendorDriverSet&) = delete;
    VendorDriverSet& operator=(const VendorDriverSet&) = delete;

    // Adapter callbacks handed to every vendor driver opened on the set (first argument: the
    // GPU's VendorGpu record).
    static HRESULT APIENTRY QueryAdapterInfoCb(HANDLE gpu, const D3DDDICB_QUERYADAPTERINFO* query);
    static HRESULT APIENTRY GetMultisampleMethodListCb(HANDLE gpu, D3DDDICB_GETMULTISAMPLEMETHODLIST* list);
    static HRESULT APIENTRY QueryAdapterInfoCb2(HANDLE gpu, const D3DDDICB_QUERYADAPTERINFO2* query);
    // The device escape callback given to vendor drivers; they call it with the runtime-side
    // adapter handle they were opened with.
    static HRESULT APIENTRY EscapeCb(HANDLE gpu, const D3DDDICB_ESCAPE* escape);

    // Adapter-service forwarders (context: the set). The query record is 220 bytes: the GPU
    // index, then the 216 bytes of the GPU's answer; the configuration record is the GPU
    // index followed by 124 bytes for the GPU. A context that is not a live set (the single
    // vendor module's own context on the road without a set) is refused with E_INVALIDARG.
    static HRESULT APIENTRY AdapterServiceQuery(void* set, void* record);
    static HRESULT APIENTRY AdapterServiceSet(void* set, void* record);

    // After the vendor's close of a GPU, whatever it answered: the GPU counts as closed, and
    // the last close unloads every module and deletes the set.
    static void ReleaseClosedGpu(VendorGpu* gpu);

    const char* LegacyDllName;
    const char* NewGenDllName;
    AdapterServiceTable GpuAdapterServices[kKmdMaxGpus];
    UINT OpenAdapterCount;
    VendorGpu Gpus[kKmdMaxGpus];
    HANDLE RuntimeAdapter;
    UINT GpuCount;
    KmdTopology Topology;
    UINT LinkKind;
    UINT RuntimeVersion;
    UINT ApiKind;
    UINT KmdInterfaceVersion;
    PFND3DDDI_ESCAPECB RuntimeEscapeCb;
    D3DDDI_ADAPTERCALLBACKS RuntimeAdapterCallbacks;
    // The forwarders handed to the vendor drivers; an entry is set only when the runtime has
    // the callback.
    D3DDDI_ADAPTERCALLBACKS VendorCallbacks;
    // The runtime's device callbacks as the vendor drivers get them, with the set's escape
    // entry. It lives with the set, so a vendor that keeps the table's address stays safe.
    D3DDDI_DEVICECALLBACKS VendorDeviceCallbacks;
};

class VendorDriverSet10 : public VendorDriverSet {
public:
    VendorDriverSet10() : VendorDriverSet("zuvdxx64.dll", "qelxx64.dll", kVendorApi10) {}

    // The adapter functions installed in the runtime's table (hAdapter: a VendorGpu record).
    static SIZE_T APIENTRY CalcPrivateDeviceSize(D3D10DDI_HADAPTER, const D3D10DDIARG_CALCPRIVATEDEVICESIZE*);
    static HRESULT APIENTRY CreateDevice(D3D10DDI_HADAPTER, D3D10DDIARG_CREATEDEVICE*);
    static HRESULT APIENTRY CloseAdapter(D3D10DDI_HADAPTER);
    static HRESULT APIENTRY GetSupportedVersions(D3D10DDI_HADAPTER, UINT32*, UINT64*);
    static HRESULT APIENTRY GetCaps(D3D10DDI_HADAPTER, const D3D10_2DDIARG_GETCAPS*);

    VendorAdapterFuncs10 VendorAdapterFuncs[kKmdMaxGpus] = {};
};

// The pass-through open for the new-generation vendor driver: loads the driver of every GPU,
// opens the vendor adapter of GPU 0 and installs the set's adapter functions in the runtime's
// table; args->hAdapter becomes GPU 0's VendorGpu record. S_OK or the failure (nothing stays
// loaded then).
HRESULT OpenVendorAdapter10(D3D10DDIARG_OPENADAPTER* args, BOOL secondForm);
// The two entry forms for a table of open entries.
HRESULT APIENTRY OpenVendorAdapter10First(D3D10DDIARG_OPENADAPTER* args);
HRESULT APIENTRY OpenVendorAdapter10Second(D3D10DDIARG_OPENADAPTER* args);

// Reads the topology and finds each GPU's driver path: 0 or the failure.
HRESULT ResolveVendorDrivers(VendorDriverSet* set);

// The driver path of a GPU from the driver key's vendor-name value: string 3 (Direct3D 10/11,
// GPU type 1), 2 (Direct3D 10/11), 1 (Direct3D 9, GPU type 1) or 0. With a key path, an output
// and a GPU type below 3 the output is cleared and then filled when the string exists; otherwise
// it is left as it was.
void ReadVendorDriverName(const WCHAR* driverKeyPath, UINT gpuType, UINT apiKind, char* pathOut, BOOL wow);

// Loads every GPU's driver, all or none: 0, or E_FAIL with nothing of the set loaded. Only full
// paths are loaded, so no driver is ever searched for in the application's directories.
HRESULT LoadVendorDrivers(VendorDriverSet* set);
void FreeVendorDrivers(VendorDriverSet* set);

// True while `context` is a set that has been constructed and not yet destroyed.
bool IsLiveVendorDriverSet(const void* context);

// The index of the vendor-name string for a GPU.
UINT VendorNameStringIndex(UINT apiKind, UINT gpuType);

}  // namespace tdn
