// The map, copy, update, clear, resolve and discard entries, the hazards, flushes and queries.
//
// Each entry turns the runtime's arguments into one request record on its stack and hands it to
// the device core or the policy, which choose the GPUs. None of them reports an error itself:
// what fails reaches the runtime through the vendor drivers' error callback or the core's own
// reports; Flush11_1 and ResourceIsStagingBusy answer what their callee answers.
#pragma once

#include "core/mgpu_allocation.h"
#include "ddi10/direct_members10.h"

namespace tdn {

namespace DirectDdi10 {
// The map request of (subresource, the runtime's map type, its map flags): read 1, write 2,
// read-write 3, write-discard 6, write-no-overwrite 10, any other type no access bit; the
// do-not-wait flag as kMapDoNotWait, no other flag carried.
void InitMapRequest(MapRequest* request, UINT subresource, UINT mapType, UINT mapFlags);

// A region copy or conversion of every family: nothing for a missing object, a source
// subresource outside the source's table, or a box that is empty-wrapped (right below left,
// bottom below top, back below front) or whose destination would wrap; else the region, with
// the whole source subresource when no box is given, to the device's copy router.
void RouteResourceCopyRegion(MgpuDevice10* device, D3D10DDI_HRESOURCE dst, UINT dstSubresource, UINT dstX,
                             UINT dstY, UINT dstZ, D3D10DDI_HRESOURCE src, UINT srcSubresource,
                             const D3D10_DDI_BOX* srcBox, BOOL convert, UINT copyFlags);

void APIENTRY ResourceCopy(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE dst, D3D10DDI_HRESOURCE src);
void APIENTRY ResourceConvert(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE dst, D3D10DDI_HRESOURCE src);
void APIENTRY ResourceCopyRegion(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE dst, UINT dstSubresource, UINT dstX,
                                 UINT dstY, UINT dstZ, D3D10DDI_HRESOURCE src, UINT srcSubresource,
                                 const D3D10_DDI_BOX* srcBox);
void APIENTRY ResourceCopyRegion11_1(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE dst, UINT dstSubresource, UINT dstX,
                                     UINT dstY, UINT dstZ, D3D10DDI_HRESOURCE src, UINT srcSubresource,
                                     const D3D10_DDI_BOX* srcBox, UINT copyFlags);
void APIENTRY ResourceConvertRegion(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE dst, UINT dstSubresource, UINT dstX,
                                    UINT dstY, UINT dstZ, D3D10DDI_HRESOURCE src, UINT srcSubresource,
                                    const D3D10_DDI_BOX* srcBox);
void APIENTRY ResourceConvertRegion11_1(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE dst, UINT dstSubresource,
                                        UINT dstX, UINT dstY, UINT dstZ, D3D10DDI_HRESOURCE src,
                                        UINT srcSubresource, const D3D10_DDI_BOX* srcBox, UINT copyFlags);
void APIENTRY ResourceResolveSubresource(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE dst, UINT dstSubresource,
                                         D3D10DDI_HRESOURCE src, UINT srcSubresource, DXGI_FORMAT format);
void APIENTRY ResourceUpdateSubresourceUP(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE dst, UINT dstSubresource,
                                          const D3D10_DDI_BOX* dstBox, const VOID* data, UINT rowPitch,
                                          UINT depthPitch);
void APIENTRY ResourceUpdateSubresourceUP11_1(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE dst, UINT dstSubresource,
                                              const D3D10_DDI_BOX* dstBox, const VOID* data, UINT rowPitch,
                                              UINT depthPitch, UINT copyFlags);
BOOL APIENTRY ResourceIsStagingBusy(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE h);

void APIENTRY ClearRenderTargetView(D3D10DDI_HDEVICE device, D3D10DDI_HRENDERTARGETVIEW view, FLOAT colour[4]);
void APIENTRY ClearDepthStencilView(D3D10DDI_HDEVICE device, D3D10DDI_HDEPTHSTENCILVIEW view, UINT flags,
                                    FLOAT depth, UINT8 stencil);
void APIENTRY ClearUnorderedAccessViewUint(D3D10DDI_HDEVICE device, D3D11DDI_HUNORDEREDACCESSVIEW view,
                                           const UINT values[4]);
void APIENTRY ClearUnorderedAccessViewFloat(D3D10DDI_HDEVICE device, D3D11DDI_HUNORDEREDACCESSVIEW view,
                                            const FLOAT values[4]);
void APIENTRY ClearView(D3D10DDI_HDEVICE device, D3D11DDI_HANDLETYPE type, VOID* view, const FLOAT colour[4],
                        const D3D10_DDI_RECT* rects, UINT rectCount);
void APIENTRY GenMips(D3D10DDI_HDEVICE device, D3D10DDI_HSHADERRESOURCEVIEW view);
void APIENTRY Discard(D3D10DDI_HDEVICE device, D3D11DDI_HANDLETYPE type, VOID* object, const D3D10_DDI_RECT* rects,
                      UINT rectCount);

void APIENTRY ResourceReadAfterWriteHazard(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE h);
void APIENTRY ShaderResourceViewReadAfterWriteHazard(D3D10DDI_HDEVICE device, D3D10DDI_HSHADERRESOURCEVIEW view,
                                                     D3D10DDI_HRESOURCE h);
void APIENTRY SetResourceMinLOD(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE h, FLOAT minLod);
void APIENTRY CopyStructureCount(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE dst, UINT dstAlignedByteOffset,
                                 D3D11DDI_HUNORDEREDACCESSVIEW view);

void APIENTRY Flush(D3D10DDI_HDEVICE device);
BOOL APIENTRY Flush11_1(D3D10DDI_HDEVICE device, UINT flushFlags);
void APIENTRY QueryBegin(D3D10DDI_HDEVICE device, D3D10DDI_HQUERY query);
void APIENTRY QueryEnd(D3D10DDI_HDEVICE device, D3D10DDI_HQUERY query);
void APIENTRY QueryGetData(D3D10DDI_HDEVICE device, D3D10DDI_HQUERY query, VOID* data, UINT dataSize, UINT flags);
}

TDN_DIRECT_DEVICE10(ResourceCopy, &DirectDdi10::ResourceCopy)
TDN_DIRECT_DEVICE10(ResourceConvert, &DirectDdi10::ResourceConvert)
TDN_DIRECT_DEVICE10(ResourceCopyRegion, &DirectDdi10::ResourceCopyRegion)
TDN_DIRECT_DEVICE10(ResourceCopyRegion11_1, &DirectDdi10::ResourceCopyRegion11_1)
TDN_DIRECT_DEVICE10(ResourceConvertRegion, &DirectDdi10::ResourceConvertRegion)
TDN_DIRECT_DEVICE10(ResourceConvertRegion11_1, &DirectDdi10::ResourceConvertRegion11_1)
TDN_DIRECT_DEVICE10(ResourceResolveSubresource, &DirectDdi10::ResourceResolveSubresource)
TDN_DIRECT_DEVICE10(ResourceUpdateSubresourceUP, &DirectDdi10::ResourceUpdateSubresourceUP)
TDN_DIRECT_DEVICE10(ResourceUpdateSubresourceUP11_1, &DirectDdi10::ResourceUpdateSubresourceUP11_1)
TDN_DIRECT_DEVICE10(ResourceIsStagingBusy, &DirectDdi10::ResourceIsStagingBusy)
TDN_DIRECT_DEVICE10(ClearRenderTargetView, &DirectDdi10::ClearRenderTargetView)
TDN_DIRECT_DEVICE10(ClearDepthStencilView, &DirectDdi10::ClearDepthStencilView)
TDN_DIRECT_DEVICE10(ClearUnorderedAccessViewUint, &DirectDdi10::ClearUnorderedAccessViewUint)
TDN_DIRECT_DEVICE10(ClearUnorderedAccessViewFloat, &DirectDdi10::ClearUnorderedAccessViewFloat)
TDN_DIRECT_DEVICE10(ClearView, &DirectDdi10::ClearView)
TDN_DIRECT_DEVICE10(GenMips, &DirectDdi10::GenMips)
TDN_DIRECT_DEVICE10(Discard, &DirectDdi10::Discard)
TDN_DIRECT_DEVICE10(ResourceReadAfterWriteHazard, &DirectDdi10::ResourceReadAfterWriteHazard)
TDN_DIRECT_DEVICE10(ShaderResourceViewReadAfterWriteHazard, &DirectDdi10::ShaderResourceViewReadAfterWriteHazard)
TDN_DIRECT_DEVICE10(SetResourceMinLOD, &DirectDdi10::SetResourceMinLOD)
TDN_DIRECT_DEVICE10(CopyStructureCount, &DirectDdi10::CopyStructureCount)
TDN_DIRECT_DEVICE10(Flush, &DirectDdi10::Flush)
TDN_DIRECT_DEVICE10(Flush11_1, &DirectDdi10::Flush11_1)
TDN_DIRECT_DEVICE10(QueryBegin, &DirectDdi10::QueryBegin)
TDN_DIRECT_DEVICE10(QueryEnd, &DirectDdi10::QueryEnd)
TDN_DIRECT_DEVICE10(QueryGetData, &DirectDdi10::QueryGetData)

}  // namespace tdn
