// Each GPU's vendor device behind the multi-GPU device.
#pragma once

#include "d3d10/mgpu_device10.h"

namespace tdn {

// The creation step of the device's initialisation: keeps a copy of the arguments when GPUs
// are opened on first use, fills the hooked callback tables and makes the vendor device of each
// active GPU in order, stopping at the first failure. Sets DeviceFlags bit 4 when every active
// GPU has pair flag 0x2. S_OK, or E_FAIL when a vendor device could not be made (those made
// stay for the teardown).
HRESULT CreateGpuDevices(MgpuDevice10* device, const D3D10DDIARG_CREATEDEVICE* args);

// Makes GPU g's vendor device from the runtime's arguments: a per-GPU copy that names the
// device (its address with g in the two low bits), its hooked callback tables and g's function
// tables, with the private creation flags and the interface chosen for g. 0 on success (the
// handle is in GpuDeviceHandles[g]), non-zero on failure.
UINT CreateGpuDevice(MgpuDevice10* device, UINT gpu, const D3D10DDIARG_CREATEDEVICE* args);
// The same without touching the device's per-GPU fields: the vendor device's handle and the
// interface it was made with are answered, for a caller that publishes them under its lock.
UINT MakeGpuDevice(MgpuDevice10* device, UINT gpu, const D3D10DDIARG_CREATEDEVICE* args, UINT64* handle,
                   UINT* ddiInterface);

// The private creation flags of GPU g: the device's role in the group for the vendor driver.
UINT PrivateCreateFlags(MgpuDevice10* device, UINT gpu);

// The interface GPU g's vendor device is made with when `requested` may not be among those it
// supports (the adapter's kept list of g, else the vendor's own answer).
UINT ChooseGpuInterface(MgpuAdapter10* adapter, UINT gpu, UINT requested);

}  // namespace tdn
