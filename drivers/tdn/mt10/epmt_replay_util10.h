// What the EpMt handlers share: the device's handle and the direct set's entries they call.
#pragma once

#include "d3d10/mgpu_device10.h"
#include "ddi10/direct_ddi10.h"

namespace tdn {
namespace EpMtRun {

inline D3D10DDI_HDEVICE DeviceHandle(MgpuDevice10* d) {
    D3D10DDI_HDEVICE h;
    h.pDrvPrivate = d;
    return h;
}

// The direct set's entry of a member: the member itself, or its loud placeholder while the
// direct set does not serve it.
template <typename T, DeviceMember M>
T Direct() {
    return reinterpret_cast<T>(EntryOf<DirectFamily10, EntryTable10::Device, UINT(M), T>());
}
template <typename T, DxgiMember M>
T DirectDxgi() {
    return reinterpret_cast<T>(EntryOf<DirectFamily10, EntryTable10::Dxgi, UINT(M), T>());
}
template <UINT N>
PFNTDN_EXTENSIONENTRY DirectExtension() {
    return reinterpret_cast<PFNTDN_EXTENSIONENTRY>(
        EntryOf<DirectFamily10, EntryTable10::Extension, N, PFNTDN_EXTENSIONENTRY>());
}

}  // namespace EpMtRun
}  // namespace tdn
