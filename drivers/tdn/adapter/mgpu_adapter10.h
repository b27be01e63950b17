// The Direct3D 10/11 multi-GPU adapter: the object the runtime holds when an application runs on
// a group of GPUs.
//
// Open interposes the runtime's adapter callbacks, probes the GPUs, refuses what must be passed
// through, loads the vendor's cross-GPU driver, builds the settings store, runs the shared
// initialisation (which opens one vendor adapter per GPU) and installs the adapter functions,
// which answer the runtime for the whole group: device size, device creation, capabilities
// merged over the GPUs, the interface versions every GPU supports, and close.
#pragma once

#include "adapter/mgpu_adapter.h"
#include "adapter/vendor_drivers.h"
#include "ddi/d3d10umddi.h"

namespace tdn {

// The adapter object is a 2896-byte zero-filled block.
constexpr SIZE_T kMgpuAdapter10Size = 2896;
// The size of the multi-GPU device that CreateDevice builds in the runtime's device memory.
constexpr SIZE_T kMgpuDevice10Size = 61184;

class MgpuAdapter10;
// Builds the multi-GPU device in the runtime's device memory (args->hDrvDevice, at least
// kMgpuDevice10Size bytes, 8-aligned) and initialises it; S_OK, or a failure with the memory
// left unused. Defined by the Direct3D 10/11 device.
HRESULT BuildMgpuDevice10(MgpuAdapter10* adapter, D3D10DDIARG_CREATEDEVICE* args);

// The vendor driver's cross-adapter exports (zuvuxp64.dll, zuvdxx64.dll).
// The argument record of QopOpenAdapters10 (224 bytes, zeroed before the fields are set).
struct QopOpenAdapters10Args {
    D3D10DDIARG_OPENADAPTER* OpenArgs;  // 0: the open-argument block; its adapter function table is filled
    UINT GpuMask;                       // 8: the GPUs to open, bit g for GPU g
    UINT Reserved12;
    void** AdapterHandles;              // 16: one vendor adapter handle per GPU (written by the vendor)
    void* Context;                      // 24: out: the vendor's context for the adapter services
    BYTE Reserved32[192];
};
static_assert(sizeof(QopOpenAdapters10Args) == 224, "224-byte record");
static_assert(offsetof(QopOpenAdapters10Args, AdapterHandles) == 16, "layout");
static_assert(offsetof(QopOpenAdapters10Args, Context) == 24, "layout");

typedef HRESULT(APIENTRY* PFN_QOP_QUERY_ADAPTERS10)(AdapterOpenInfo* info);
typedef HRESULT(APIENTRY* PFN_QOP_OPEN_ADAPTERS10)(QopOpenAdapters10Args* args);
// Fills a zeroed 64-byte record whose first u32 is a thread-local index or 0xFFFFFFFF.
constexpr UINT kVendorTlsRecordBytes = 64;
typedef HRESULT(APIENTRY* PFN_QDX_QUERY_TLS_LOOKUP_TABLE)(void* record);

// The pipeline level the per-GPU vendor devices are created for, by DDI interface version: 1 to
// 13, 0 for a version that has none.
UINT GetDdiInterfaceLevel(UINT ddiInterface);

// The Direct2D test programs that run on the single-GPU driver: true for their file names,
// ignoring case (only the file name after the last backslash counts).
bool IsDirect2DTestHost(const WCHAR* hostPath);

// Fixes the blocks the vendor drivers read through the interposed adapter-information
// callbacks: the forms with one 608-byte record per GPU get GPU 0's shared bits (and in AFR its
// name) with recomputed check words; the form with one 14848-byte record per GPU sets the
// all-GPU detail flags. Other sizes are left alone.
void FixupAdapterPrivateData(MgpuAdapter* adapter, void* block, UINT size);

class MgpuAdapter10 : public MgpuAdapter {
public:
    MgpuAdapter10() = default;
    // Frees the version lists, unloads the vendor driver and releases the vendor slot.
    ~MgpuAdapter10() override;

    // Decides the Direct3D 10/11 open: 0 when the runtime now holds the multi-GPU adapter,
    // otherwise a failure that sends the open to the pass-through adapter. vendorDir (260
    // characters) receives the vendor-driver directory that the probe found.
    static HRESULT Open(MgpuAdapter10* adapter, D3D10DDIARG_OPENADAPTER* args, BOOL secondForm, char* vendorDir);

    // The adapter-information interface.
    UINT GetApiKind() override { return kAdapterApi10; }
    UINT InitVendorTls(const char* vendorDir) override;
    void ReleaseVendorTls() override;
    UINT CreateGpuDevice(UINT gpu, void* createArgs, void** vendorDevice) override;
    UINT OpenGpuAdapters(void* openArgs, UINT count, void** handles, void** context) override;
    UINT CloseGpuAdapter(UINT gpu) override;
    UINT AdjustModeForGpuCaps(UINT mode) override;
    BOOL SupportsAppMigration() override { return TRUE; }
    UINT GetDriverKeyPath(WCHAR* out, UINT chars) override;
    VendorDriverSet* GetQopDriverSet() override;
    // Fills QopDrivers from the vendor module and the adapter information: 0, or 1 without
    // memory.
    UINT FillQopDriverSet();

    // Slot 18 of the Direct3D 10/11 adapter: the vendor's group open through QopOpenAdapters10
    // with the open-argument block; copies the vendor's adapter functions, ranks the GPUs and
    // keeps the vendor's context. 0, or 1 without the driver or its export, or when it fails.
    UINT OpenDriverAdapters10(D3D10DDIARG_OPENADAPTER* openArgs, UINT count, void** handles, void** context);

    // Ranks the GPUs by their 3D pipeline support (caps type 130).
    void RankGpus(UINT count, void* const* handles);

    // The adapter functions installed in the runtime's table.
    static SIZE_T APIENTRY CalcPrivateDeviceSize(D3D10DDI_HADAPTER adapter, const D3D10DDIARG_CALCPRIVATEDEVICESIZE* args);
    static HRESULT APIENTRY CreateDevice(D3D10DDI_HADAPTER adapter, D3D10DDIARG_CREATEDEVICE* args);
    static HRESULT APIENTRY CloseAdapter(D3D10DDI_HADAPTER adapter);
    static HRESULT APIENTRY GetSupportedVersions(D3D10DDI_HADAPTER adapter, UINT32* entries, UINT64* versions);
    static HRESULT APIENTRY GetCaps(D3D10DDI_HADAPTER adapter, const D3D10_2DDIARG_GETCAPS* args);

    // The adapter callbacks handed to the vendor drivers and the probe (first argument: the
    // adapter).
    static HRESULT APIENTRY QueryAdapterInfoCb(HANDLE adapter, const D3DDDICB_QUERYADAPTERINFO* query);
    static HRESULT APIENTRY GetMultisampleMethodListCb(HANDLE adapter, D3DDDICB_GETMULTISAMPLEMETHODLIST* list);
    static HRESULT APIENTRY QueryAdapterInfoCb2(HANDLE adapter, const D3DDDICB_QUERYADAPTERINFO2* query);

    // Fields in this order after the MgpuAdapter part.
    HANDLE RuntimeAdapter = nullptr;
    UINT BestGpu = 0xFFFFFFFFu;
    UINT WeakestGpu = 0;
    UINT BestScore = 0;
    UINT WeakestScore = 0;
    UINT RuntimeInterface = 0;
    UINT RuntimeVersion = 0;
    HMODULE VendorModule = nullptr;
    UINT ThreadingCaps = 0;  // bit 0: every GPU reported free threading
    UINT GpuThreadingBits[kMgpuMaxGpus] = {};
    D3D10_2DDI_ADAPTERFUNCS VendorAdapterFuncs = {};  // one table for all GPUs
    D3DDDI_ADAPTERCALLBACKS InterposedCallbacks = {};
    D3DDDI_ADAPTERCALLBACKS RuntimeAdapterCallbacks = {};
    UINT VersionCounts[kMgpuMaxGpus] = {};
    UINT64* VersionLists[kMgpuMaxGpus] = {};  // aligned blocks of VersionCapacity[g] versions
    UINT VersionCapacity[kMgpuMaxGpus] = {};
    UINT VersionsCached = 0;
    PFND3DDDI_ESCAPECB RuntimeEscapeCb = nullptr;  // saved at device creation
    // The driver record of the cross-GPU services: every GPU's Module is VendorModule (not
    // owned by the record), its ChipFamily that of Info. Made at open, deleted with the adapter.
    VendorDriverSet10* QopDrivers = nullptr;
};

static_assert(sizeof(MgpuAdapter10) <= kMgpuAdapter10Size, "the adapter fits its block");

// Runs the multi-GPU open on a copy of the runtime's arguments (the caller's block and table are
// not written), words its mode decision into text as FormatModeDecision does ("Not decided"
// when the open stopped before the decision), and closes and frees whatever it opened. Returns
// the open's result: S_OK when the runtime would hold the multi-GPU adapter.
HRESULT DescribeMgpuOpen(const D3D10DDIARG_OPENADAPTER* args, BOOL secondForm, WCHAR* text, size_t chars);

}  // namespace tdn
