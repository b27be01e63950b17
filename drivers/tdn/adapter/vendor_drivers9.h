// The Direct3D 9 form of the vendor driver set: with the new-generation vendor driver the
// module opens the vendor's Direct3D 9 adapters itself, one driver copy per GPU, either GPU 0
// alone for the pass-through road (OpenVendorAdapter9) or every GPU of a mask for the
// multi-GPU adapter (OpenMgpuAdapter9, in place of the vendor's group open).
//
// A GPU of another maker's chip family (0) stands behind a device-callback shim: every
// allocation and overlay its vendor device creates gets a 64-byte trailer appended to its
// private data, and the shim maps the device handle between the vendor and the runtime. The
// shims belong to their set and go with it.
#pragma once

#include "adapter/vendor_drivers.h"
#include "base/containers.h"
#include "ddi/d3dumddi.h"

namespace tdn {

// The request of the vendor's group open "QopOpenAdapters9" (and of OpenMgpuAdapter9), 224
// bytes zeroed before the fields are set.
struct QopOpenAdaptersRequest9 {
    D3DDDIARG_OPENADAPTER* OpenArgs;  // 0: the argument block; the vendor fills its function table
    UINT GpuMask;                     // 8: bit g opens GPU g
    UINT Reserved12;
    void** AdapterHandles;            // 16: one vendor adapter handle per GPU index (out)
    void* GroupValue;                 // 24: out: the vendor's value for the adapter group
    BYTE Reserved32[192];
};
static_assert(sizeof(QopOpenAdaptersRequest9) == 224, "224 bytes");
static_assert(offsetof(QopOpenAdaptersRequest9, AdapterHandles) == 16, "layout");
static_assert(offsetof(QopOpenAdaptersRequest9, GroupValue) == 24, "layout");

typedef HRESULT(APIENTRY* PFN_QOP_OPEN_ADAPTERS9)(QopOpenAdaptersRequest9* request);
// The per-GPU adapter services of the new-generation driver: (null, 216-byte record whose u32
// at 0 is 0x10003 and whose pointer at 8 is the GPU's 416-byte adapter-service table).
typedef HRESULT(APIENTRY* PFN_QDX_INIT_QOP_ADAPTER_SERVICES)(void* handle, void* record);
constexpr UINT kAdapterServicesInitRecordBytes = 216;

struct VendorAdapterFuncs9 {
    PFND3DDDI_GETCAPS GetCaps;
    PFND3DDDI_CREATEDEVICE CreateDevice;
    PFND3DDDI_CLOSEADAPTER CloseAdapter;
};

// The runtime's interface version as a vendor behind an older kernel driver may see it:
// 0x4002 and above become 0x3004 when the kernel interface is below 0x1300.
UINT ClampVendorVersion9(UINT version, UINT kmdInterfaceVersion);

// Private data bigger than this cannot take the 64-byte trailer within 32 bits.
constexpr UINT kShimMaxPrivateData = 0xFFFFFFFFu - 64;

class DeviceCallbackShim : public HeapObject {
public:
    DeviceCallbackShim() = default;
    virtual ~DeviceCallbackShim() = default;

    // Fills Callbacks from RuntimeCallbacks: a slot only where the runtime has one, slots 22-26
    // only from Version 0x3004 on.
    void FillCallbacks();

    static HRESULT APIENTRY AllocateCb(HANDLE shim, D3DDDICB_ALLOCATE* args);
    static HRESULT APIENTRY CreateOverlayCb(HANDLE shim, D3DDDICB_CREATEOVERLAY* args);
    // Called with the runtime-side adapter handle the vendor was opened with (a VendorGpu).
    static HRESULT APIENTRY EscapeCb(HANDLE gpu, const D3DDDICB_ESCAPE* args);

    HANDLE RuntimeDevice = nullptr;
    UINT Version = 0;
    D3DDDI_DEVICECALLBACKS RuntimeCallbacks = {};
    D3DDDI_DEVICECALLBACKS Callbacks = {};
};
static_assert(sizeof(DeviceCallbackShim) == 1064, "the shim is 1064 bytes");

class VendorDriverSet9 : public VendorDriverSet {
public:
    VendorDriverSet9(HANDLE runtimeAdapter, UINT runtimeVersion, const D3DDDI_ADAPTERCALLBACKS* callbacks);
    // Deletes the shims of the set's devices.
    ~VendorDriverSet9() override;

    // The adapter functions installed in the runtime's table (hAdapter: a VendorGpu record).
    static HRESULT APIENTRY GetCaps(HANDLE gpu, const D3DDDIARG_GETCAPS* args);
    static HRESULT APIENTRY CreateDevice(HANDLE gpu, D3DDDIARG_CREATEDEVICE* args);
    static HRESULT APIENTRY CloseAdapter(HANDLE gpu);

    // Closes every vendor adapter of the set that is open; the last close deletes the set.
    static void CloseAll(VendorDriverSet9* set);

    VendorAdapterFuncs9 VendorAdapterFuncs[kKmdMaxGpus] = {};
    PtrList Shims = {};
};

// Opens the vendor adapters of the mask on a set with a copy of the argument block: 0 with
// handles[g] = GPU g's VendorGpu record and the set's three functions in the block's table, or
// the failure (adapters opened before the failing one stay open).
HRESULT OpenVendorAdapters9(VendorDriverSet9* set, UINT mask, D3DDDIARG_OPENADAPTER* args, void** handles);

// The pass-through open of GPU 0 on a new set: S_OK with args->hAdapter = GPU 0's VendorGpu
// record, or the failure with nothing of the set left.
HRESULT APIENTRY OpenVendorAdapter9(D3DDDIARG_OPENADAPTER* args);

// The multi-GPU open on a new set, in place of the vendor's group open: S_OK with the set as
// the request's group value, or the failure with every adapter it opened closed again and
// nothing of the set left.
HRESULT APIENTRY OpenMgpuAdapter9(QopOpenAdaptersRequest9* request);

}  // namespace tdn
