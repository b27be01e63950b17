// The runtime's device callback table as far as the runtime's interface version defines it:
// older runtimes hand a shorter table, so a copy reads only the entries that exist.
#pragma once

#include "ddi/d3d10umddi.h"

namespace tdn {

// Bytes of D3DDDI_DEVICECALLBACKS that a runtime of this interface version gives.
UINT DeviceCallbacksBytes(UINT version);

// Copies that many bytes of the runtime's table into dst and zeroes the rest of dst.
void CopyDeviceCallbacks(UINT version, D3DDDI_DEVICECALLBACKS* dst, const D3DDDI_DEVICECALLBACKS* runtime);

}  // namespace tdn
