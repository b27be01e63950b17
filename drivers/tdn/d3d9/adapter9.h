// The Direct3D 9 adapter open and the adapter object the runtime holds.
//
// OpenAdapter decides for each adapter the runtime opens which of three ways the application
// runs on: the multi-GPU way (an Adapter9 over an MgpuAdapter9, one vendor adapter per GPU),
// the single-vendor-adapter way (an Adapter9 over a SingleAdapter9, one vendor adapter that
// drives the linked GPUs itself) or plain pass-through (the vendor driver's own adapter behind
// a small PassThroughAdapter9 record). Every failure of the first two ends in the third, and
// none of them reaches the runtime.
//
// The Adapter9 answers the runtime's three adapter functions, hands the vendor adapters
// wrapped adapter callbacks that fix up the kernel driver's private adapter data on its way to
// them, and answers the adapter-information interface from the probe's data.
#pragma once

#include "adapter/adapter_base.h"
#include "adapter/mgpu_adapter.h"
#include "adapter/probe.h"
#include "adapter/vendor_drivers9.h"
#include "ddi/d3dumddi.h"

namespace tdn {

class KmtAdapter;
struct SettingsStore;

// Ways of Adapter9::AdapterMode9.
enum : UINT {
    kAdapterMode9Single = 0,
    kAdapterMode9Mgpu = 1,
};

class Adapter9 : public AdapterBase {
public:
    Adapter9() = default;
    // Frees the vendor library.
    ~Adapter9() override;

    // The adapter-information interface.
    UINT GetGpuCount() override { return GpuCount; }
    UINT GetGpuSlotCount() override { return AdapterMode9 == kAdapterMode9Mgpu ? 1 : GpuCount; }
    BOOL IsLdMode() override;
    MgpuConfig* GetConfig() override { return &Config; }
    UINT GetApiKind() override { return kAdapterApi9; }
    int QueryProfileData(UINT32 op, ProfileDataQuery* query) override;
    int ReadProfileData(ProfileDataRead* read) override;
    UINT GetHighPerfGpu() override { return Info.HighPerfGpu; }
    UINT GetLowPowerGpu() override { return Info.LowPowerGpu; }
    AdapterInfo* GetAdapterInfo() override { return &Info; }
    // Two operations of its own that answer 0.
    virtual UINT Reserved17() { return 0; }
    virtual UINT Reserved18() { return 0; }

    // The open decision for the first two ways: 0 when the runtime now holds this adapter
    // (args->hAdapter and the adapter functions set), otherwise a failure that only selects
    // the pass-through way. vendorDir (260 characters) receives the vendor directory.
    HRESULT Init(D3DDDIARG_OPENADAPTER* args, char* vendorDir);
    // The common part: GPU count, adapter information, configuration, kernel adapter and
    // settings. 0, 1 for a GPU count outside 2-4, or the settings' failure.
    UINT InitCommon(const AdapterOpenInfo9* info, SettingsStore* store);
    // Releases what Init built and frees the adapter; the result of a single vendor adapter's
    // close, else 0.
    static HRESULT Close(Adapter9* adapter);

    HRESULT CreateDevice(D3DDDIARG_CREATEDEVICE* args);

    // The configuration allows the single-vendor-adapter way (the base's first word).
    BOOL SingleCapable() const { return Symmetric; }

    // The adapter callbacks handed to the vendor adapters (first argument: the Adapter9).
    static HRESULT APIENTRY QueryAdapterInfoCb(HANDLE adapter, const D3DDDICB_QUERYADAPTERINFO* query);
    static HRESULT APIENTRY GetMultisampleMethodListCb(HANDLE adapter, D3DDDICB_GETMULTISAMPLEMETHODLIST* list);
    static HRESULT APIENTRY QueryAdapterInfoCb2(HANDLE adapter, const D3DDDICB_QUERYADAPTERINFO2* query);

    // Fields in this order after the AdapterBase part.
    AdapterBase* ModeAdapter = nullptr;  // the MgpuAdapter9 or the SingleAdapter9
    UINT AdapterMode9 = kAdapterMode9Single;
    HANDLE RuntimeAdapter = nullptr;
    HANDLE VendorAdapter = nullptr;      // the vendor adapter GetCaps asks in the single way
    D3DDDI_ADAPTERFUNCS VendorProcs9 = {};
    D3DDDI_ADAPTERCALLBACKS WrappedCallbacks = {};
    D3DDDI_ADAPTERCALLBACKS RuntimeCallbacks = {};
    HMODULE VendorModule = nullptr;      // zuvu9p64.dll when Init loaded it
    UINT GpuCount = 0;
    MgpuConfig Config = {};
    KmtAdapter* Kmt = nullptr;
    AdapterInfo Info = {};
    PFND3DDDI_ESCAPECB RuntimeEscapeCb = nullptr;  // from every CreateDevice's callbacks
    UINT InitFailure = 0;  // the kInit9* step at which Init failed, 0 after a success

private:
    // The fix-up of the mode adapter on a block the runtime returned.
    void FixupPrivateData(HRESULT queried, void* data, UINT size);
};

// The runtime's adapter functions of the first two ways (hAdapter: the Adapter9).
struct AdapterDdi9 {
    static HRESULT APIENTRY GetCaps(HANDLE adapter, const D3DDDIARG_GETCAPS* args);
    static HRESULT APIENTRY CreateDevice(HANDLE adapter, D3DDDIARG_CREATEDEVICE* args);
    static HRESULT APIENTRY CloseAdapter(HANDLE adapter);
};

// What the adapter hands to the device it creates.
struct DeviceCreateContext9 {
    AdapterBase* ModeAdapter;
    UINT AdapterMode9;
    D3DDDIARG_CREATEDEVICE* Args;
    void* Device;           // the multi-GPU way: the new device
    UINT GpuCount;
    UINT Mode;
    const void* Services;   // the cross-GPU services copy, or the single-adapter services
    UINT64 Reserved;
};

// The record of the pass-through way, handed to the runtime as hAdapter.
struct PassThroughAdapter9 {
    HMODULE VendorModule;  // the loaded zuvu9p64.dll; null when the driver set did the open
    HANDLE VendorAdapter;
    PFND3DDDI_GETCAPS VendorGetCaps;
    PFND3DDDI_CREATEDEVICE VendorCreateDevice;
    PFND3DDDI_CLOSEADAPTER VendorCloseAdapter;

    // The vendor's close; on success the library and the record go, on failure both stay.
    static HRESULT APIENTRY CloseAdapter(HANDLE record);
};
static_assert(sizeof(PassThroughAdapter9) == 40, "five fields");

// The pass-through record's first and second saved adapter functions with its vendor handle.
HRESULT APIENTRY PassThroughAdapterThunk0(HANDLE record, const D3DDDIARG_GETCAPS* args);
HRESULT APIENTRY PassThroughAdapterThunk1(HANDLE record, D3DDDIARG_CREATEDEVICE* args);

// The core behind the OpenAdapter export.
HRESULT OpenAdapter9(D3DDDIARG_OPENADAPTER* args);

// The vendor's group open for the adapter: through OpenMgpuAdapter9 with the new-generation
// driver, else through "QopOpenAdapters9" of the adapter's vendor library. The open sees a
// copy of args whose hAdapter is the Adapter9, whose callbacks are its wrappers and whose
// function table is its VendorProcs9. On success args->DriverVersion takes the vendor's.
HRESULT OpenDriverAdapters9(Adapter9* adapter, QopOpenAdaptersRequest9* request, D3DDDIARG_OPENADAPTER* args,
                            UINT mask, void** handles);

// The steps at which Adapter9::Init can fail.
enum : UINT {
    kInit9Ok = 0,
    kInit9Probe = 1,
    kInit9Store = 2,
    kInit9Common = 3,         // a GPU count outside 2-4, or the settings
    kInit9VendorQuery = 4,    // zuvu9p64.dll or its QopQueryAdapters9
    kInit9SingleDisabled = 5, // settings word 204
    kInit9ModeAdapter = 6,    // the mode adapter did not open (or refused)
};

// Runs the open on a copy of the runtime's arguments (the caller's block and table are not
// written), words the way into text ("multi-GPU adapter, AFR, GpuMask: 0x3, Reason: Default,
// formats: 3", "single vendor adapter over 2 GPUs", "pass-through: 1 GPU"), and closes and
// frees whatever it opened. Returns the open's result: S_OK when the runtime would hold an
// Adapter9.
HRESULT DescribeOpen9(const D3DDDIARG_OPENADAPTER* args, WCHAR* text, size_t chars);

// The adapter open's way, as tdnsim shows it.
enum : UINT {
    kOpenWay9Refused = 0,
    kOpenWay9Mgpu = 1,
    kOpenWay9Single = 2,
    kOpenWay9PassThrough = 3,
};
// The way an opened hAdapter of this module stands for (the runtime's args after OpenAdapter).
UINT OpenedWay9(const D3DDDIARG_OPENADAPTER* args);

}  // namespace tdn
