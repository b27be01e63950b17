// The Direct3D 9 pass-through device of the single-vendor-adapter way: the runtime holds it as
// hDevice and every device function of the runtime's table forwards to the one vendor device
// with the vendor's device handle, the other arguments unchanged.
//
// The table is filled by the device's interface version: the entries the runtime's version
// has are cleared first, then those of them that the vendor offers are filled. OpenResource
// and CreateResource2 tell the device's callback tracker about shared and opened resources.
#pragma once

#include "base/heap.h"
#include "ddi/d3dumddi.h"

namespace tdn {

class CallbackTracker9;
struct DeviceCreateContext9;

class PassThroughDevice9 : public HeapObject {
public:
    PassThroughDevice9() = default;
    // Frees the object only; DestroyDevice releases the vendor device and the tracker first.
    virtual ~PassThroughDevice9() = default;

    // Fields in this order.
    CallbackTracker9* Tracker = nullptr;
    HANDLE VendorDevice = nullptr;
    D3DDDI_DEVICEFUNCS VendorFuncs = {};  // written by the vendor's CreateDevice
    UINT Interface = 0;
    UINT Version = 0;
};

// The entries of the runtime's table that a device of this version clears, and the last
// entry it may fill (entries 129-130 and 131 follow their own rules, see the source).
struct PassThroughGate9 {
    UINT FromVersion;
    UINT Cleared;   // entries 0 to Cleared - 1
    UINT Fillable;  // entries 0 to Fillable - 1, but 131 and, below 0x4002, 129 and 130
};

// Clears the runtime's table (args->pDeviceFuncs) as far as the device's Version reaches and
// fills every admitted entry the vendor offers with the device's member for it.
void FillPassThroughDeviceFuncs9(PassThroughDevice9* device, D3DDDIARG_CREATEDEVICE* args);

// The device with its tracker and vendor device, the runtime's table filled; null when any of
// them could not be made (nothing is left behind, the runtime's table is untouched).
PassThroughDevice9* CreatePassThroughDevice9(const DeviceCreateContext9* context);

struct PassThroughDdi9 {
    // The vendor's DestroyDevice (when there is a vendor device), then the tracker and the
    // device go; the vendor's result.
    static HRESULT APIENTRY DestroyDevice(HANDLE device);
    // The tracker records the opened resource's allocations on every node.
    static HRESULT APIENTRY OpenResource(HANDLE device, D3DDDIARG_OPENRESOURCE* args);
    // A shared displayable primary of one surface is announced to the tracker.
    static HRESULT APIENTRY CreateResource2(HANDLE device, D3DDDIARG_CREATERESOURCE2* args);
};

}  // namespace tdn
