// The device's factory of its own resources: the resources the layer makes for itself (an
// append or counter buffer's layer resource, a status bitmap) through the Direct3D 10/11
// resource path.
#include "d3d10/mgpu_device10.h"
#include "d3d10/mgpu_resource10.h"

namespace tdn {

namespace {

// The description's mark of a resource the layer made for itself.
constexpr UINT kResLayerMade = 0x1000;
// The runtime's shared-resource misc flag, for a description marked shared.
constexpr UINT kMiscShared10 = 0x20000;

}  // namespace

void* MgpuDevice10::CreateInternalResource(void* args) {
    const auto* desc = static_cast<const MgpuResourceDesc*>(args);
    if (!desc) return nullptr;
    // One mip level of the description's size, held as both texel and physical size.
    const D3D10DDI_MIPINFO mip = {desc->Width, desc->Height, desc->Depth, desc->Width, desc->Height, desc->Depth};
    ResourceCreateRecord10 record = {};
    record.Desc = *desc;
    record.Desc.PropertyFlags |= kResLayerMade;
    if (!(desc->PropertyFlags & kResPrimary)) record.Desc.VidPnSourceId = kNoVidPnSource;
    record.MipInfoList = &mip;
    record.MiscFlags = (desc->ResourceFlags & kResFlagSharedSingle) ? kMiscShared10 : 0u;
    record.SampleCount = 1;
    return MgpuResource10::Create(this, &record, 0);
}

}  // namespace tdn
