#include "adapter/device_callbacks.h"

#include <cstring>

namespace tdn {

UINT DeviceCallbacksBytes(UINT version) {
    struct Form {
        UINT FromVersion;
        UINT Bytes;
    };
    // Newest first; each form holds from its version up to the next newer one.
    static const Form kForms[] = {
        {0x9001, 504}, {0x7000, 496}, {0x6002, 440}, {0x6001, 432}, {0x6000, 416},
        {0x5002, 400}, {0x4002, 232}, {0x3004, 224},
    };
    for (const Form& form : kForms) {
        if (version >= form.FromVersion) return form.Bytes;
    }
    return 176;
}

void CopyDeviceCallbacks(UINT version, D3DDDI_DEVICECALLBACKS* dst, const D3DDDI_DEVICECALLBACKS* runtime) {
    std::memset(dst, 0, sizeof *dst);
    if (!runtime) return;
    std::memcpy(dst, runtime, DeviceCallbacksBytes(version));
}

}  // namespace tdn
