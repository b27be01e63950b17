// The calling-thread capability entries: format support, multisample levels, gamma caps and
// the display mode.
#include "ddi10/direct_ddi10.h"

#include "core/mgpu_resource.h"

namespace tdn {

namespace {

// The device handle is the object pointer itself, so a cast is enough. Null passes straight
// through, which is why both DXGI entries below test hDevice before they use the result.
MgpuDevice10* DeviceOf(DXGI_DDI_HDEVICE handle) { return reinterpret_cast<MgpuDevice10*>(handle); }

// The object in the runtime's handle memory; null for a null handle.
MgpuResource* ResourceOf(DXGI_DDI_HRESOURCE handle) {
    // Unlike the device handle, this one is the address of a slot that holds the object pointer,
    // so it takes one dereference. A plain cast would yield the slot, not the resource.
    return handle ? *reinterpret_cast<MgpuResource* const*>(handle) : nullptr;
}

}  // namespace

void APIENTRY DirectDdi10::CheckFormatSupport(D3D10DDI_HDEVICE device, DXGI_FORMAT format, UINT* support) {
    MgpuDevice10::FromHandle(device)->CheckFormatSupport(format, support);
}

void APIENTRY DirectDdi10::CheckMultisampleQualityLevels(D3D10DDI_HDEVICE device, DXGI_FORMAT format,
                                                         UINT sampleCount, UINT* levels) {
    // This older form has no flags parameter; it passes 0 and shares one implementation with the
    // WDDM 1.3 form.
    MgpuDevice10::FromHandle(device)->CheckMultisampleQualityLevels(format, sampleCount, 0, levels);
}

void APIENTRY DirectDdi10::CheckMultisampleQualityLevelsWDDM1_3(D3D10DDI_HDEVICE device, DXGI_FORMAT format,
                                                                UINT sampleCount, UINT flags, UINT* levels) {
    MgpuDevice10::FromHandle(device)->CheckMultisampleQualityLevels(format, sampleCount, flags, levels);
}

HRESULT APIENTRY DirectDdi10::GetGammaCaps(DXGI_DDI_ARG_GET_GAMMA_CONTROL_CAPS* args) {
    if (!args || !args->hDevice) return E_INVALIDARG;
    return DeviceOf(args->hDevice)->GetGammaCaps(args);
}

HRESULT APIENTRY DirectDdi10::SetDisplayMode(DXGI_DDI_ARG_SETDISPLAYMODE* args) {
    if (!args || !args->hDevice) return E_INVALIDARG;
    // A null hResource is not refused here but goes on as a null resource. The method answers with
    // a code of the layer, which has to be turned into an HRESULT.
    return HresultOfCode(DeviceOf(args->hDevice)->SetDisplayModeOnDisplayGpu(ResourceOf(args->hResource), args->SubResourceIndex));
}

}  // namespace tdn
