// The EpMt members that reach resource memory and query answers from the application thread
// while earlier commands may still be queued. They wait for one batch (the object's last use,
// the last identity rotation, the last queued GPU-mode switch) rather than draining the worker;
// discard and no-overwrite maps are served without it where the resource's renames or upload
// pool allow. Copies and uploads stay in the batch stream and stamp what they touch.
#pragma once

#include "mt10/epmt_entries10.h"

namespace tdn {

namespace EpMtDdi10 {
void APIENTRY ResourceMap(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE h, UINT subresource, D3D10_DDI_MAP type,
                          UINT flags, D3D10DDI_MAPPED_SUBRESOURCE* out);
void APIENTRY ResourceUnmap(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE h, UINT subresource);
void APIENTRY StagingResourceMap(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE h, UINT subresource,
                                 D3D10_DDI_MAP type, UINT flags, D3D10DDI_MAPPED_SUBRESOURCE* out);
void APIENTRY StagingResourceUnmap(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE h, UINT subresource);
BOOL APIENTRY ResourceIsStagingBusy(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE h);
void APIENTRY QueryEnd(D3D10DDI_HDEVICE device, D3D10DDI_HQUERY query);
void APIENTRY QueryGetData(D3D10DDI_HDEVICE device, D3D10DDI_HQUERY query, VOID* data, UINT dataSize, UINT flags);
void APIENTRY ResourceCopy(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE dst, D3D10DDI_HRESOURCE src);
void APIENTRY ResourceConvert(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE dst, D3D10DDI_HRESOURCE src);
void APIENTRY ResourceCopyRegion(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE dst, UINT dstSubresource, UINT dstX,
                                 UINT dstY, UINT dstZ, D3D10DDI_HRESOURCE src, UINT srcSubresource,
                                 const D3D10_DDI_BOX* srcBox);
void APIENTRY ResourceConvertRegion(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE dst, UINT dstSubresource, UINT dstX,
                                    UINT dstY, UINT dstZ, D3D10DDI_HRESOURCE src, UINT srcSubresource,
                                    const D3D10_DDI_BOX* srcBox);
void APIENTRY ResourceCopyRegion11_1(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE dst, UINT dstSubresource, UINT dstX,
                                     UINT dstY, UINT dstZ, D3D10DDI_HRESOURCE src, UINT srcSubresource,
                                     const D3D10_DDI_BOX* srcBox, UINT copyFlags);
void APIENTRY ResourceConvertRegion11_1(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE dst, UINT dstSubresource,
                                        UINT dstX, UINT dstY, UINT dstZ, D3D10DDI_HRESOURCE src,
                                        UINT srcSubresource, const D3D10_DDI_BOX* srcBox, UINT copyFlags);
void APIENTRY ResourceUpdateSubresourceUP(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE dst, UINT dstSubresource,
                                          const D3D10_DDI_BOX* dstBox, const VOID* data, UINT rowPitch,
                                          UINT depthPitch);
void APIENTRY ResourceUpdateSubresourceUP11_1(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE dst, UINT dstSubresource,
                                              const D3D10_DDI_BOX* dstBox, const VOID* data, UINT rowPitch,
                                              UINT depthPitch, UINT copyFlags);
// The whole buffer from the data pointer, whatever box, subresource and pitches the call gives.
void APIENTRY DefaultConstantBufferUpdateSubresourceUP(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE dst,
                                                       UINT dstSubresource, const D3D10_DDI_BOX* dstBox,
                                                       const VOID* data, UINT rowPitch, UINT depthPitch);
void APIENTRY DefaultConstantBufferUpdateSubresourceUPViaMap(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE dst,
                                                             UINT dstSubresource, const D3D10_DDI_BOX* dstBox,
                                                             const VOID* data, UINT rowPitch, UINT depthPitch);
// The box's byte range written through a discard (or, for copy flags 1, no-overwrite) map
// served without the worker, else the recorded upload.
void APIENTRY DefaultConstantBufferUpdateSubresourceUPViaMap11_1(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE dst,
                                                                 UINT dstSubresource, const D3D10_DDI_BOX* dstBox,
                                                                 const VOID* data, UINT rowPitch, UINT depthPitch,
                                                                 UINT copyFlags);
}  // namespace EpMtDdi10

}  // namespace tdn
