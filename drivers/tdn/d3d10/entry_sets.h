// The entry sets the device hands the runtime: one table of which member goes to which slot of
// the runtime's device, DXGI and extension tables under which interface, and the fill that
// writes a set's members by it. The sets themselves live above this layer and register here.
#pragma once

#include "d3d10/mgpu_device10.h"

namespace tdn {

// Every member a set offers for the device table, by name.
#define TDN_DEVICE_MEMBERS(M)                                                                               \
    M(DefaultConstantBufferUpdateSubresourceUP) M(DefaultConstantBufferUpdateSubresourceUPViaMap)           \
    M(DefaultConstantBufferUpdateSubresourceUPViaMap11_1) M(VsSetConstantBuffers) M(PsSetShaderResources)   \
    M(PsSetShader) M(PsSetSamplers) M(VsSetShader) M(DrawIndexed) M(Draw) M(ResourceMap) M(ResourceUnmap)  \
    M(PsSetConstantBuffers) M(IaSetInputLayout) M(IaSetVertexBuffers) M(IaSetIndexBuffer)                  \
    M(DrawIndexedInstanced) M(DrawInstanced) M(GsSetConstantBuffers) M(GsSetShader) M(IaSetTopology)       \
    M(StagingResourceMap) M(StagingResourceUnmap) M(VsSetShaderResources) M(VsSetSamplers)                 \
    M(GsSetShaderResources) M(GsSetSamplers) M(SetRenderTargets) M(ShaderResourceViewReadAfterWriteHazard) \
    M(ResourceReadAfterWriteHazard) M(SetBlendState) M(SetDepthStencilState) M(SetRasterizerState)         \
    M(QueryEnd) M(QueryBegin) M(ResourceCopyRegion) M(ResourceUpdateSubresourceUP) M(SoSetTargets)         \
    M(DrawAuto) M(SetViewports) M(SetScissorRects) M(ClearRenderTargetView) M(ClearDepthStencilView)       \
    M(SetPredication) M(QueryGetData) M(Flush) M(GenMips) M(ResourceCopy) M(ResourceResolveSubresource)    \
    M(ResourceIsStagingBusy) M(RelocateDeviceFuncs) M(CalcPrivateObjectSize) M(CreateResource)              \
    M(OpenResource) M(DestroyResource) M(CreateShaderResourceView) M(DestroyView)                           \
    M(CreateRenderTargetView) M(CreateDepthStencilView) M(CreateElementLayout) M(DestroyElementLayout)     \
    M(CreateBlendState) M(DestroyBlendState) M(CreateDepthStencilState) M(DestroyDepthStencilState)        \
    M(CreateRasterizerState) M(DestroyRasterizerState) M(CreateVertexShader) M(CreateGeometryShader)       \
    M(CreatePixelShader) M(CreateGeometryShaderWithStreamOutput) M(DestroyShader) M(CreateSampler)         \
    M(DestroySampler) M(CreateQuery) M(DestroyQuery) M(CheckFormatSupport) M(CheckMultisampleQualityLevels) \
    M(CheckCounterInfo) M(CheckCounter) M(DestroyDevice) M(SetTextFilterSize)                               \
    M(CreateBlendState10_1) M(ResourceConvert) M(ResourceConvertRegion)                                     \
    M(SetRenderTargets11) M(CreateResource11) M(CreateShaderResourceView11) M(CreateDepthStencilView11)    \
    M(CreateGeometryShaderWithStreamOutput11) M(DrawIndexedInstancedIndirect) M(DrawInstancedIndirect)     \
    M(CommandListExecute) M(HsSetShaderResources) M(HsSetShader) M(HsSetSamplers) M(HsSetConstantBuffers)  \
    M(DsSetShaderResources) M(DsSetShader) M(DsSetSamplers) M(DsSetConstantBuffers) M(CreateHullShader)    \
    M(CreateDomainShader) M(CheckDeferredContextHandleSizes) M(CalcDeferredContextHandleSize)              \
    M(CalcPrivateDeferredContextSize) M(CreateDeferredContext) M(AbandonCommandList) M(CreateCommandList)  \
    M(DestroyCommandList) M(PsSetShaderWithIfaces) M(VsSetShaderWithIfaces) M(GsSetShaderWithIfaces)       \
    M(HsSetShaderWithIfaces) M(DsSetShaderWithIfaces) M(CsSetShaderWithIfaces) M(CreateComputeShader)      \
    M(CsSetShader) M(CsSetShaderResources) M(CsSetSamplers) M(CsSetConstantBuffers)                         \
    M(CreateUnorderedAccessView) M(ClearUnorderedAccessViewUint) M(ClearUnorderedAccessViewFloat)          \
    M(CsSetUnorderedAccessViews) M(Dispatch) M(DispatchIndirect) M(SetResourceMinLOD) M(CopyStructureCount) \
    M(RecycleCommandList) M(RecycleCreateCommandList) M(RecycleCreateDeferredContext)                       \
    M(RecycleDestroyCommandList) M(ResourceUpdateSubresourceUP11_1) M(VsSetConstantBuffers11_1)            \
    M(PsSetConstantBuffers11_1) M(GsSetConstantBuffers11_1) M(ResourceCopyRegion11_1) M(Flush11_1)         \
    M(CreateBlendState11_1) M(CreateRasterizerState11_1) M(CreateVertexShader11_1)                          \
    M(CreateGeometryShader11_1) M(CreatePixelShader11_1) M(CreateGeometryShaderWithStreamOutput11_1)       \
    M(ResourceConvertRegion11_1) M(HsSetConstantBuffers11_1) M(DsSetConstantBuffers11_1)                   \
    M(CsSetConstantBuffers11_1) M(CreateHullShader11_1) M(CreateDomainShader11_1) M(Discard)                \
    M(AssignDebugBinary) M(CheckDirectFlipSupport) M(ClearView) M(CheckMultisampleQualityLevelsWDDM1_3)     \
    M(UpdateTileMappings) M(CopyTileMappings) M(CopyTiles) M(UpdateTiles) M(TiledResourceBarrier)          \
    M(GetMipPacking) M(ResizeTilePool) M(SetMarker) M(SetMarkerMode) M(FlushWDDM2_0)                        \
    M(CreateShaderResourceViewWDDM2_0) M(CreateRenderTargetViewWDDM2_0) M(CreateRasterizerStateWDDM2_0)    \
    M(CreateQueryWDDM2_0) M(CreateUnorderedAccessViewWDDM2_0) M(DeviceFunc164) M(DeviceFunc165)            \
    M(DeviceFunc166) M(DeviceFunc167) M(DeviceFunc168) M(DeviceFunc169) M(CreateShaderCacheSession)        \
    M(DestroyShaderCacheSession) M(SetShaderCacheSession) M(DeviceFunc174) M(DeviceFunc175)

// The device table by gate, each row {gate, slot, member, the slot's entry type at that gate},
// in rising gate order (gate 0: always); a slot written again later takes the later member.
// R rows are written from their gate on, E rows only at exactly their gate, V rows (the
// map-based constant-buffer updates) from their gate on when the set offers them and settings
// word 161 is set. The map and discard slots take ResourceMap, the unmap slots ResourceUnmap,
// the view-destroy slots DestroyView and every CalcPrivate*Size slot CalcPrivateObjectSize.
#define TDN_DEVICE_ROWS(R, E, V)                                                                                 \
    R(0, 0, DefaultConstantBufferUpdateSubresourceUP, PFND3D10DDI_RESOURCEUPDATESUBRESOURCEUP)                   \
    V(0, 0, DefaultConstantBufferUpdateSubresourceUPViaMap, PFND3D10DDI_RESOURCEUPDATESUBRESOURCEUP)             \
    R(0, 1, VsSetConstantBuffers, PFND3D10DDI_SETCONSTANTBUFFERS)                                                \
    R(0, 2, PsSetShaderResources, PFND3D10DDI_SETSHADERRESOURCES) R(0, 3, PsSetShader, PFND3D10DDI_SETSHADER)    \
    R(0, 4, PsSetSamplers, PFND3D10DDI_SETSAMPLERS) R(0, 5, VsSetShader, PFND3D10DDI_SETSHADER)                  \
    R(0, 6, DrawIndexed, PFND3D10DDI_DRAWINDEXED) R(0, 7, Draw, PFND3D10DDI_DRAW)                                \
    R(0, 8, ResourceMap, PFND3D10DDI_RESOURCEMAP) R(0, 9, ResourceUnmap, PFND3D10DDI_RESOURCEUNMAP)              \
    R(0, 10, ResourceMap, PFND3D10DDI_RESOURCEMAP) R(0, 11, ResourceMap, PFND3D10DDI_RESOURCEMAP)                \
    R(0, 12, ResourceUnmap, PFND3D10DDI_RESOURCEUNMAP)                                                           \
    R(0, 13, PsSetConstantBuffers, PFND3D10DDI_SETCONSTANTBUFFERS)                                               \
    R(0, 14, IaSetInputLayout, PFND3D10DDI_SETINPUTLAYOUT)                                                       \
    R(0, 15, IaSetVertexBuffers, PFND3D10DDI_IA_SETVERTEXBUFFERS)                                                \
    R(0, 16, IaSetIndexBuffer, PFND3D10DDI_IA_SETINDEXBUFFER)                                                    \
    R(0, 17, DrawIndexedInstanced, PFND3D10DDI_DRAWINDEXEDINSTANCED)                                             \
    R(0, 18, DrawInstanced, PFND3D10DDI_DRAWINSTANCED) R(0, 19, ResourceMap, PFND3D10DDI_RESOURCEMAP)            \
    R(0, 20, ResourceUnmap, PFND3D10DDI_RESOURCEUNMAP)                                                           \
    R(0, 21, GsSetConstantBuffers, PFND3D10DDI_SETCONSTANTBUFFERS) R(0, 22, GsSetShader, PFND3D10DDI_SETSHADER)  \
    R(0, 23, IaSetTopology, PFND3D10DDI_IA_SETTOPOLOGY) R(0, 24, StagingResourceMap, PFND3D10DDI_RESOURCEMAP)    \
    R(0, 25, StagingResourceUnmap, PFND3D10DDI_RESOURCEUNMAP)                                                    \
    R(0, 26, VsSetShaderResources, PFND3D10DDI_SETSHADERRESOURCES)                                               \
    R(0, 27, VsSetSamplers, PFND3D10DDI_SETSAMPLERS)                                                             \
    R(0, 28, GsSetShaderResources, PFND3D10DDI_SETSHADERRESOURCES)                                               \
    R(0, 29, GsSetSamplers, PFND3D10DDI_SETSAMPLERS) R(0, 30, SetRenderTargets, PFND3D10DDI_SETRENDERTARGETS)    \
    R(0, 31, ShaderResourceViewReadAfterWriteHazard, PFND3D10DDI_SHADERRESOURCEVIEWREADAFTERWRITEHAZARD)         \
    R(0, 32, ResourceReadAfterWriteHazard, PFND3D10DDI_RESOURCEREADAFTERWRITEHAZARD)                             \
    R(0, 33, SetBlendState, PFND3D10DDI_SETBLENDSTATE)                                                           \
    R(0, 34, SetDepthStencilState, PFND3D10DDI_SETDEPTHSTENCILSTATE)                                             \
    R(0, 35, SetRasterizerState, PFND3D10DDI_SETRASTERIZERSTATE) R(0, 36, QueryEnd, PFND3D10DDI_QUERYEND)        \
    R(0, 37, QueryBegin, PFND3D10DDI_QUERYBEGIN) R(0, 38, ResourceCopyRegion, PFND3D10DDI_RESOURCECOPYREGION)    \
    R(0, 39, ResourceUpdateSubresourceUP, PFND3D10DDI_RESOURCEUPDATESUBRESOURCEUP)                               \
    R(0, 40, SoSetTargets, PFND3D10DDI_SO_SETTARGETS) R(0, 41, DrawAuto, PFND3D10DDI_DRAWAUTO)                   \
    R(0, 42, SetViewports, PFND3D10DDI_SETVIEWPORTS) R(0, 43, SetScissorRects, PFND3D10DDI_SETSCISSORRECTS)      \
    R(0, 44, ClearRenderTargetView, PFND3D10DDI_CLEARRENDERTARGETVIEW)                                           \
    R(0, 45, ClearDepthStencilView, PFND3D10DDI_CLEARDEPTHSTENCILVIEW)                                           \
    R(0, 46, SetPredication, PFND3D10DDI_SETPREDICATION) R(0, 47, QueryGetData, PFND3D10DDI_QUERYGETDATA)        \
    R(0, 48, Flush, PFND3D10DDI_FLUSH) R(0, 49, GenMips, PFND3D10DDI_GENMIPS)                                    \
    R(0, 50, ResourceCopy, PFND3D10DDI_RESOURCECOPY)                                                             \
    R(0, 51, ResourceResolveSubresource, PFND3D10DDI_RESOURCERESOLVESUBRESOURCE)                                 \
    R(0, 52, ResourceMap, PFND3D10DDI_RESOURCEMAP) R(0, 53, ResourceUnmap, PFND3D10DDI_RESOURCEUNMAP)            \
    R(0, 54, ResourceIsStagingBusy, PFND3D10DDI_RESOURCEISSTAGINGBUSY)                                           \
    R(0, 55, RelocateDeviceFuncs, PFND3D10DDI_RELOCATEDEVICEFUNCS)                                               \
    R(0, 56, CalcPrivateObjectSize, PFND3D10DDI_CALCPRIVATERESOURCESIZE)                                         \
    R(0, 57, CalcPrivateObjectSize, PFND3D10DDI_CALCPRIVATEOPENEDRESOURCESIZE)                                   \
    R(0, 58, CreateResource, PFND3D10DDI_CREATERESOURCE) R(0, 59, OpenResource, PFND3D10DDI_OPENRESOURCE)        \
    R(0, 60, DestroyResource, PFND3D10DDI_DESTROYRESOURCE)                                                       \
    R(0, 61, CalcPrivateObjectSize, PFND3D10DDI_CALCPRIVATESHADERRESOURCEVIEWSIZE)                               \
    R(0, 62, CreateShaderResourceView, PFND3D10DDI_CREATESHADERRESOURCEVIEW)                                     \
    R(0, 63, DestroyView, PFND3D10DDI_DESTROYSHADERRESOURCEVIEW)                                                 \
    R(0, 64, CalcPrivateObjectSize, PFND3D10DDI_CALCPRIVATERENDERTARGETVIEWSIZE)                                 \
    R(0, 65, CreateRenderTargetView, PFND3D10DDI_CREATERENDERTARGETVIEW)                                         \
    R(0, 66, DestroyView, PFND3D10DDI_DESTROYRENDERTARGETVIEW)                                                   \
    R(0, 67, CalcPrivateObjectSize, PFND3D10DDI_CALCPRIVATEDEPTHSTENCILVIEWSIZE)                                 \
    R(0, 68, CreateDepthStencilView, PFND3D10DDI_CREATEDEPTHSTENCILVIEW)                                         \
    R(0, 69, DestroyView, PFND3D10DDI_DESTROYDEPTHSTENCILVIEW)                                                   \
    R(0, 70, CalcPrivateObjectSize, PFND3D10DDI_CALCPRIVATEELEMENTLAYOUTSIZE)                                    \
    R(0, 71, CreateElementLayout, PFND3D10DDI_CREATEELEMENTLAYOUT)                                               \
    R(0, 72, DestroyElementLayout, PFND3D10DDI_DESTROYELEMENTLAYOUT)                                             \
    R(0, 73, CalcPrivateObjectSize, PFND3D10DDI_CALCPRIVATEBLENDSTATESIZE)                                       \
    R(0, 74, CreateBlendState, PFND3D10DDI_CREATEBLENDSTATE)                                                     \
    R(0, 75, DestroyBlendState, PFND3D10DDI_DESTROYBLENDSTATE)                                                   \
    R(0, 76, CalcPrivateObjectSize, PFND3D10DDI_CALCPRIVATEDEPTHSTENCILSTATESIZE)                                \
    R(0, 77, CreateDepthStencilState, PFND3D10DDI_CREATEDEPTHSTENCILSTATE)                                       \
    R(0, 78, DestroyDepthStencilState, PFND3D10DDI_DESTROYDEPTHSTENCILSTATE)                                     \
    R(0, 79, CalcPrivateObjectSize, PFND3D10DDI_CALCPRIVATERASTERIZERSTATESIZE)                                  \
    R(0, 80, CreateRasterizerState, PFND3D10DDI_CREATERASTERIZERSTATE)                                           \
    R(0, 81, DestroyRasterizerState, PFND3D10DDI_DESTROYRASTERIZERSTATE)                                         \
    R(0, 82, CalcPrivateObjectSize, PFND3D10DDI_CALCPRIVATESHADERSIZE)                                           \
    R(0, 83, CreateVertexShader, PFND3D10DDI_CREATEVERTEXSHADER)                                                 \
    R(0, 84, CreateGeometryShader, PFND3D10DDI_CREATEGEOMETRYSHADER)                                             \
    R(0, 85, CreatePixelShader, PFND3D10DDI_CREATEPIXELSHADER)                                                   \
    R(0, 86, CalcPrivateObjectSize, PFND3D10DDI_CALCPRIVATEGEOMETRYSHADERWITHSTREAMOUTPUT)                       \
    R(0, 87, CreateGeometryShaderWithStreamOutput, PFND3D10DDI_CREATEGEOMETRYSHADERWITHSTREAMOUTPUT)             \
    R(0, 88, DestroyShader, PFND3D10DDI_DESTROYSHADER)                                                           \
    R(0, 89, CalcPrivateObjectSize, PFND3D10DDI_CALCPRIVATESAMPLERSIZE)                                          \
    R(0, 90, CreateSampler, PFND3D10DDI_CREATESAMPLER) R(0, 91, DestroySampler, PFND3D10DDI_DESTROYSAMPLER)      \
    R(0, 92, CalcPrivateObjectSize, PFND3D10DDI_CALCPRIVATEQUERYSIZE)                                            \
    R(0, 93, CreateQuery, PFND3D10DDI_CREATEQUERY) R(0, 94, DestroyQuery, PFND3D10DDI_DESTROYQUERY)              \
    R(0, 95, CheckFormatSupport, PFND3D10DDI_CHECKFORMATSUPPORT)                                                 \
    R(0, 96, CheckMultisampleQualityLevels, PFND3D10DDI_CHECKMULTISAMPLEQUALITYLEVELS)                           \
    R(0, 97, CheckCounterInfo, PFND3D10DDI_CHECKCOUNTERINFO) R(0, 98, CheckCounter, PFND3D10DDI_CHECKCOUNTER)    \
    R(0, 99, DestroyDevice, PFND3D10DDI_DESTROYDEVICE)                                                           \
    R(0, 100, SetTextFilterSize, PFND3D10DDI_SETTEXTFILTERSIZE)                                                  \
    R(0xA0002, 55, RelocateDeviceFuncs, PFND3D10_1DDI_RELOCATEDEVICEFUNCS)                                       \
    R(0xA0002, 61, CalcPrivateObjectSize, PFND3D10_1DDI_CALCPRIVATESHADERRESOURCEVIEWSIZE)                       \
    R(0xA0002, 62, CreateShaderResourceView, PFND3D10_1DDI_CREATESHADERRESOURCEVIEW)                             \
    R(0xA0002, 73, CalcPrivateObjectSize, PFND3D10_1DDI_CALCPRIVATEBLENDSTATESIZE)                               \
    R(0xA0002, 74, CreateBlendState10_1, PFND3D10_1DDI_CREATEBLENDSTATE)                                         \
    R(0xA0002, 101, ResourceConvert, PFND3D10DDI_RESOURCECOPY)                                                   \
    R(0xA0002, 102, ResourceConvertRegion, PFND3D10DDI_RESOURCECOPYREGION)                                       \
    R(0xB000A, 30, SetRenderTargets11, PFND3D11DDI_SETRENDERTARGETS)                                             \
    R(0xB000A, 55, RelocateDeviceFuncs, PFND3D11DDI_RELOCATEDEVICEFUNCS)                                         \
    R(0xB000A, 56, CalcPrivateObjectSize, PFND3D11DDI_CALCPRIVATERESOURCESIZE)                                   \
    R(0xB000A, 58, CreateResource11, PFND3D11DDI_CREATERESOURCE)                                                 \
    R(0xB000A, 61, CalcPrivateObjectSize, PFND3D11DDI_CALCPRIVATESHADERRESOURCEVIEWSIZE)                         \
    R(0xB000A, 62, CreateShaderResourceView11, PFND3D11DDI_CREATESHADERRESOURCEVIEW)                             \
    R(0xB000A, 67, CalcPrivateObjectSize, PFND3D11DDI_CALCPRIVATEDEPTHSTENCILVIEWSIZE)                           \
    R(0xB000A, 68, CreateDepthStencilView11, PFND3D11DDI_CREATEDEPTHSTENCILVIEW)                                 \
    R(0xB000A, 86, CalcPrivateObjectSize, PFND3D11DDI_CALCPRIVATEGEOMETRYSHADERWITHSTREAMOUTPUT)                 \
    R(0xB000A, 87, CreateGeometryShaderWithStreamOutput11, PFND3D11DDI_CREATEGEOMETRYSHADERWITHSTREAMOUTPUT)     \
    R(0xB000A, 103, DrawIndexedInstancedIndirect, PFND3D11DDI_DRAWINDEXEDINSTANCEDINDIRECT)                      \
    R(0xB000A, 104, DrawInstancedIndirect, PFND3D11DDI_DRAWINSTANCEDINDIRECT)                                    \
    R(0xB000A, 105, CommandListExecute, PFND3D11DDI_COMMANDLISTEXECUTE)                                          \
    R(0xB000A, 106, HsSetShaderResources, PFND3D10DDI_SETSHADERRESOURCES)                                        \
    R(0xB000A, 107, HsSetShader, PFND3D10DDI_SETSHADER) R(0xB000A, 108, HsSetSamplers, PFND3D10DDI_SETSAMPLERS)  \
    R(0xB000A, 109, HsSetConstantBuffers, PFND3D10DDI_SETCONSTANTBUFFERS)                                        \
    R(0xB000A, 110, DsSetShaderResources, PFND3D10DDI_SETSHADERRESOURCES)                                        \
    R(0xB000A, 111, DsSetShader, PFND3D10DDI_SETSHADER) R(0xB000A, 112, DsSetSamplers, PFND3D10DDI_SETSAMPLERS)  \
    R(0xB000A, 113, DsSetConstantBuffers, PFND3D10DDI_SETCONSTANTBUFFERS)                                        \
    R(0xB000A, 114, CreateHullShader, PFND3D11DDI_CREATEHULLSHADER)                                              \
    R(0xB000A, 115, CreateDomainShader, PFND3D11DDI_CREATEDOMAINSHADER)                                          \
    R(0xB000A, 116, CheckDeferredContextHandleSizes, PFND3D11DDI_CHECKDEFERREDCONTEXTHANDLESIZES)                \
    R(0xB000A, 117, CalcPrivateObjectSize, PFND3D11DDI_CALCDEFERREDCONTEXTHANDLESIZE)                            \
    R(0xB000A, 118, CalcPrivateDeferredContextSize, PFND3D11DDI_CALCPRIVATEDEFERREDCONTEXTSIZE)                  \
    R(0xB000A, 119, CreateDeferredContext, PFND3D11DDI_CREATEDEFERREDCONTEXT)                                    \
    R(0xB000A, 120, AbandonCommandList, PFND3D11DDI_ABANDONCOMMANDLIST)                                          \
    R(0xB000A, 121, CalcPrivateObjectSize, PFND3D11DDI_CALCPRIVATECOMMANDLISTSIZE)                               \
    R(0xB000A, 122, CreateCommandList, PFND3D11DDI_CREATECOMMANDLIST)                                            \
    R(0xB000A, 123, DestroyCommandList, PFND3D11DDI_DESTROYCOMMANDLIST)                                          \
    R(0xB000A, 124, CalcPrivateObjectSize, PFND3D11DDI_CALCPRIVATETESSELLATIONSHADERSIZE)                        \
    R(0xB000A, 125, PsSetShaderWithIfaces, PFND3D11DDI_SETSHADER_WITH_IFACES)                                    \
    R(0xB000A, 126, VsSetShaderWithIfaces, PFND3D11DDI_SETSHADER_WITH_IFACES)                                    \
    R(0xB000A, 127, GsSetShaderWithIfaces, PFND3D11DDI_SETSHADER_WITH_IFACES)                                    \
    R(0xB000A, 128, HsSetShaderWithIfaces, PFND3D11DDI_SETSHADER_WITH_IFACES)                                    \
    R(0xB000A, 129, DsSetShaderWithIfaces, PFND3D11DDI_SETSHADER_WITH_IFACES)                                    \
    R(0xB000A, 130, CsSetShaderWithIfaces, PFND3D11DDI_SETSHADER_WITH_IFACES)                                    \
    R(0xB000A, 131, CreateComputeShader, PFND3D11DDI_CREATECOMPUTESHADER)                                        \
    R(0xB000A, 132, CsSetShader, PFND3D10DDI_SETSHADER)                                                          \
    R(0xB000A, 133, CsSetShaderResources, PFND3D10DDI_SETSHADERRESOURCES)                                        \
    R(0xB000A, 134, CsSetSamplers, PFND3D10DDI_SETSAMPLERS)                                                      \
    R(0xB000A, 135, CsSetConstantBuffers, PFND3D10DDI_SETCONSTANTBUFFERS)                                        \
    R(0xB000A, 136, CalcPrivateObjectSize, PFND3D11DDI_CALCPRIVATEUNORDEREDACCESSVIEWSIZE)                       \
    R(0xB000A, 137, CreateUnorderedAccessView, PFND3D11DDI_CREATEUNORDEREDACCESSVIEW)                            \
    R(0xB000A, 138, DestroyView, PFND3D11DDI_DESTROYUNORDEREDACCESSVIEW)                                         \
    R(0xB000A, 139, ClearUnorderedAccessViewUint, PFND3D11DDI_CLEARUNORDEREDACCESSVIEWUINT)                      \
    R(0xB000A, 140, ClearUnorderedAccessViewFloat, PFND3D11DDI_CLEARUNORDEREDACCESSVIEWFLOAT)                    \
    R(0xB000A, 141, CsSetUnorderedAccessViews, PFND3D11DDI_SETUNORDEREDACCESSVIEWS)                              \
    R(0xB000A, 142, Dispatch, PFND3D11DDI_DISPATCH)                                                              \
    R(0xB000A, 143, DispatchIndirect, PFND3D11DDI_DISPATCHINDIRECT)                                              \
    R(0xB000A, 144, SetResourceMinLOD, PFND3D11DDI_SETRESOURCEMINLOD)                                            \
    R(0xB000A, 145, CopyStructureCount, PFND3D11DDI_COPYSTRUCTURECOUNT)                                          \
    R(0xB000A, 146, RecycleCommandList, PFND3D11DDI_RECYCLECOMMANDLIST)                                          \
    R(0xB000A, 147, RecycleCreateCommandList, PFND3D11DDI_RECYCLECREATECOMMANDLIST)                              \
    R(0xB000A, 148, RecycleCreateDeferredContext, PFND3D11DDI_RECYCLECREATEDEFERREDCONTEXT)                      \
    R(0xB000A, 149, RecycleDestroyCommandList, PFND3D11DDI_RECYCLEDESTROYCOMMANDLIST)                            \
    R(0xB000F, 0, ResourceUpdateSubresourceUP11_1, PFND3D11_1DDI_RESOURCEUPDATESUBRESOURCEUP)                    \
    V(0xB000F, 0, DefaultConstantBufferUpdateSubresourceUPViaMap11_1, PFND3D11_1DDI_RESOURCEUPDATESUBRESOURCEUP) \
    R(0xB000F, 39, ResourceUpdateSubresourceUP11_1, PFND3D11_1DDI_RESOURCEUPDATESUBRESOURCEUP)                   \
    R(0xB000F, 1, VsSetConstantBuffers11_1, PFND3D11_1DDI_SETCONSTANTBUFFERS)                                    \
    R(0xB000F, 13, PsSetConstantBuffers11_1, PFND3D11_1DDI_SETCONSTANTBUFFERS)                                   \
    R(0xB000F, 21, GsSetConstantBuffers11_1, PFND3D11_1DDI_SETCONSTANTBUFFERS)                                   \
    R(0xB000F, 38, ResourceCopyRegion11_1, PFND3D11_1DDI_RESOURCECOPYREGION)                                     \
    R(0xB000F, 48, Flush11_1, PFND3D11_1DDI_FLUSH)                                                               \
    R(0xB000F, 55, RelocateDeviceFuncs, PFND3D11_1DDI_RELOCATEDEVICEFUNCS)                                       \
    R(0xB000F, 73, CalcPrivateObjectSize, PFND3D11_1DDI_CALCPRIVATEBLENDSTATESIZE)                               \
    R(0xB000F, 74, CreateBlendState11_1, PFND3D11_1DDI_CREATEBLENDSTATE)                                         \
    R(0xB000F, 79, CalcPrivateObjectSize, PFND3D11_1DDI_CALCPRIVATERASTERIZERSTATESIZE)                          \
    R(0xB000F, 80, CreateRasterizerState11_1, PFND3D11_1DDI_CREATERASTERIZERSTATE)                               \
    R(0xB000F, 82, CalcPrivateObjectSize, PFND3D11_1DDI_CALCPRIVATESHADERSIZE)                                   \
    R(0xB000F, 83, CreateVertexShader11_1, PFND3D11_1DDI_CREATEVERTEXSHADER)                                     \
    R(0xB000F, 84, CreateGeometryShader11_1, PFND3D11_1DDI_CREATEGEOMETRYSHADER)                                 \
    R(0xB000F, 85, CreatePixelShader11_1, PFND3D11_1DDI_CREATEPIXELSHADER)                                       \
    R(0xB000F, 86, CalcPrivateObjectSize, PFND3D11_1DDI_CALCPRIVATEGEOMETRYSHADERWITHSTREAMOUTPUT)               \
    R(0xB000F, 87, CreateGeometryShaderWithStreamOutput11_1, PFND3D11_1DDI_CREATEGEOMETRYSHADERWITHSTREAMOUTPUT) \
    R(0xB000F, 102, ResourceConvertRegion11_1, PFND3D11_1DDI_RESOURCECOPYREGION)                                 \
    R(0xB000F, 109, HsSetConstantBuffers11_1, PFND3D11_1DDI_SETCONSTANTBUFFERS)                                  \
    R(0xB000F, 113, DsSetConstantBuffers11_1, PFND3D11_1DDI_SETCONSTANTBUFFERS)                                  \
    R(0xB000F, 131, CreateComputeShader, PFND3D11_1DDI_CREATECOMPUTESHADER)                                      \
    R(0xB000F, 135, CsSetConstantBuffers11_1, PFND3D11_1DDI_SETCONSTANTBUFFERS)                                  \
    R(0xB000F, 114, CreateHullShader11_1, PFND3D11_1DDI_CREATEHULLSHADER)                                        \
    R(0xB000F, 115, CreateDomainShader11_1, PFND3D11_1DDI_CREATEDOMAINSHADER)                                    \
    R(0xB000F, 124, CalcPrivateObjectSize, PFND3D11_1DDI_CALCPRIVATETESSELLATIONSHADERSIZE)                      \
    R(0xB000F, 150, Discard, PFND3D11_1DDI_DISCARD)                                                              \
    R(0xB000F, 151, AssignDebugBinary, PFND3D11_1DDI_ASSIGNDEBUGBINARY)                                          \
    R(0xB000F, 152, ResourceMap, PFND3D10DDI_RESOURCEMAP)                                                        \
    R(0xB000F, 153, CheckDirectFlipSupport, PFND3D11_1DDI_CHECKDIRECTFLIPSUPPORT)                                \
    R(0xB000F, 154, ClearView, PFND3D11_1DDI_CLEARVIEW)                                                          \
    R(0xB0010, 55, RelocateDeviceFuncs, PFND3DWDDM1_3DDI_RELOCATEDEVICEFUNCS)                                    \
    R(0xB0010, 96, CheckMultisampleQualityLevelsWDDM1_3, PFND3DWDDM1_3DDI_CHECKMULTISAMPLEQUALITYLEVELS)         \
    R(0xB0010, 155, UpdateTileMappings, PFND3DWDDM1_3DDI_UPDATETILEMAPPINGS)                                     \
    R(0xB0010, 156, CopyTileMappings, PFND3DWDDM1_3DDI_COPYTILEMAPPINGS)                                         \
    R(0xB0010, 157, CopyTiles, PFND3DWDDM1_3DDI_COPYTILES)                                                       \
    R(0xB0010, 158, UpdateTiles, PFND3DWDDM1_3DDI_UPDATETILES)                                                   \
    R(0xB0010, 159, TiledResourceBarrier, PFND3DWDDM1_3DDI_TILEDRESOURCEBARRIER)                                 \
    R(0xB0010, 160, GetMipPacking, PFND3DWDDM1_3DDI_GETMIPPACKING)                                               \
    R(0xB0010, 161, ResizeTilePool, PFND3DWDDM1_3DDI_RESIZETILEPOOL)                                             \
    R(0xB0010, 162, SetMarker, PFND3DWDDM1_3DDI_SETMARKER)                                                       \
    R(0xB0010, 163, SetMarkerMode, PFND3DWDDM1_3DDI_SETMARKERMODE)                                               \
    R(0xB0020, 48, FlushWDDM2_0, PFND3DWDDM2_0DDI_FLUSH)                                                         \
    R(0xB0020, 55, RelocateDeviceFuncs, PFND3DWDDM2_0DDI_RELOCATEDEVICEFUNCS)                                    \
    R(0xB0020, 61, CalcPrivateObjectSize, PFND3DWDDM2_0DDI_CALCPRIVATESHADERRESOURCEVIEWSIZE)                    \
    R(0xB0020, 62, CreateShaderResourceViewWDDM2_0, PFND3DWDDM2_0DDI_CREATESHADERRESOURCEVIEW)                   \
    R(0xB0020, 64, CalcPrivateObjectSize, PFND3DWDDM2_0DDI_CALCPRIVATERENDERTARGETVIEWSIZE)                      \
    R(0xB0020, 65, CreateRenderTargetViewWDDM2_0, PFND3DWDDM2_0DDI_CREATERENDERTARGETVIEW)                       \
    R(0xB0020, 79, CalcPrivateObjectSize, PFND3DWDDM2_0DDI_CALCPRIVATERASTERIZERSTATESIZE)                       \
    R(0xB0020, 80, CreateRasterizerStateWDDM2_0, PFND3DWDDM2_0DDI_CREATERASTERIZERSTATE)                         \
    R(0xB0020, 92, CalcPrivateObjectSize, PFND3DWDDM2_0DDI_CALCPRIVATEQUERYSIZE)                                 \
    R(0xB0020, 93, CreateQueryWDDM2_0, PFND3DWDDM2_0DDI_CREATEQUERY)                                             \
    R(0xB0020, 136, CalcPrivateObjectSize, PFND3DWDDM2_0DDI_CALCPRIVATEUNORDEREDACCESSVIEWSIZE)                  \
    R(0xB0020, 137, CreateUnorderedAccessViewWDDM2_0, PFND3DWDDM2_0DDI_CREATEUNORDEREDACCESSVIEW)                \
    R(0xB0020, 164, DeviceFunc164, PFND3DWDDM2_0DDI_DEVICEFUNC164)                                               \
    R(0xB0020, 165, DeviceFunc165, PFND3DWDDM2_0DDI_DEVICEFUNC165)                                               \
    R(0xB0020, 166, DeviceFunc166, PFND3DWDDM2_0DDI_DEVICEFUNC166)                                               \
    R(0xB0020, 167, DeviceFunc167, PFND3DWDDM2_0DDI_DEVICEFUNC167)                                               \
    R(0xB0022, 55, RelocateDeviceFuncs, PFND3DWDDM2_2DDI_RELOCATEDEVICEFUNCS)                                    \
    R(0xB0022, 168, DeviceFunc168, PFND3DWDDM2_2DDI_DEVICEFUNC168)                                               \
    R(0xB0022, 169, DeviceFunc169, PFND3DWDDM2_2DDI_DEVICEFUNC169)                                               \
    R(0xB0023, 55, RelocateDeviceFuncs, PFND3DWDDM2_3DDI_RELOCATEDEVICEFUNCS)                                    \
    R(0xB0023, 170, CalcPrivateObjectSize, PFND3DWDDM2_3DDI_CALCPRIVATESHADERCACHESESSIONSIZE)                   \
    R(0xB0023, 171, CreateShaderCacheSession, PFND3DWDDM2_3DDI_CREATESHADERCACHESESSION)                         \
    R(0xB0023, 172, DestroyShaderCacheSession, PFND3DWDDM2_3DDI_DESTROYSHADERCACHESESSION)                       \
    R(0xB0023, 173, SetShaderCacheSession, PFND3DWDDM2_3DDI_SETSHADERCACHESESSION)                               \
    R(0xB0027, 55, RelocateDeviceFuncs, PFND3DWDDM2_6DDI_RELOCATEDEVICEFUNCS)                                    \
    E(0xB0027, 174, DeviceFunc174, PFND3DWDDM2_6DDI_DEVICEFUNC174)                                               \
    E(0xB0027, 175, DeviceFunc175, PFND3DWDDM2_6DDI_DEVICEFUNC175)                                               

// Every member a set offers for the DXGI table, with its entry type. OfferResources1 and
// ReclaimResources1 are the failing stubs of entries 9 and 21 from 0xB0022 on.
#define TDN_DXGI_MEMBERS(M)                                                                                      \
    M(Present, PFNDDXGIDDI_PRESENT) M(GetGammaCaps, PFNDDXGIDDI_GET_GAMMA_CONTROL_CAPS)                          \
    M(SetDisplayMode, PFNDDXGIDDI_SETDISPLAYMODE) M(SetResourcePriority, PFNDDXGIDDI_SETRESOURCEPRIORITY)        \
    M(QueryResourceResidency, PFNDDXGIDDI_QUERYRESOURCERESIDENCY)                                                \
    M(RotateResourceIdentities, PFNDDXGIDDI_ROTATE_RESOURCE_IDENTITIES) M(Blt, PFNDDXGIDDI_BLT)                  \
    M(ResolveSharedResource, PFNDDXGIDDI_RESOLVESHAREDRESOURCE) M(Blt1, PFNDDXGIDDI_BLT1)                        \
    M(OfferResources, PFNDDXGIDDI_OFFERRESOURCES) M(ReclaimResources, PFNDDXGIDDI_RECLAIMRESOURCES)              \
    M(GetMultiplaneOverlayCaps, PFNDDXGIDDI_GETMULTIPLANEOVERLAYCAPS)                                            \
    M(GetMultiplaneOverlayFilterRange, PFNDDXGIDDI_GETMULTIPLANEOVERLAYGROUPCAPS)                                \
    M(PresentMultiplaneOverlay, PFNDDXGIDDI_PRESENTMULTIPLANEOVERLAY) M(Present1, PFNDDXGIDDI_PRESENT1)          \
    M(CheckPresentDurationSupport, PFNDDXGIDDI_CHECKPRESENTDURATIONSUPPORT)                                      \
    M(TrimResidencySet, PFNDDXGIDDI_TRIMRESIDENCYSET)                                                            \
    M(CheckMultiplaneOverlayColorSpaceSupport, PFNDDXGIDDI_CHECKMULTIPLANEOVERLAYCOLORSPACESUPPORT)              \
    M(PresentMultiplaneOverlay1, PFNDDXGIDDI_PRESENTMULTIPLANEOVERLAY1) M(Present1WDDM2_2, PFNDDXGIDDI_PRESENT1) \
    M(PresentMultiplaneOverlay1WDDM2_2, PFNDDXGIDDI_PRESENTMULTIPLANEOVERLAY1)                                   \
    M(OfferResources1, PFNDDXGIDDI_OFFERRESOURCES1) M(ReclaimResources1, PFNDDXGIDDI_RECLAIMRESOURCES1)          

// Every member a set offers for the video table, with its entry type: entries 0-90 in
// published order, then the later forms; Nop and FailStub serve entries 91-95.
#define TDN_VIDEO_MEMBERS(M)                                                                                  \
    M(GetVideoDecoderProfileCount, PFND3D11_1DDI_GETVIDEODECODERPROFILECOUNT)                                 \
    M(GetVideoDecoderProfile, PFND3D11_1DDI_GETVIDEODECODERPROFILE)                                           \
    M(CheckVideoDecoderFormat, PFND3D11_1DDI_CHECKVIDEODECODERFORMAT)                                         \
    M(GetVideoDecoderConfigCount, PFND3D11_1DDI_GETVIDEODECODERCONFIGCOUNT)                                   \
    M(GetVideoDecoderConfig, PFND3D11_1DDI_GETVIDEODECODERCONFIG)                                             \
    M(GetVideoDecoderBufferTypeCount, PFND3D11_1DDI_GETVIDEODECODERBUFFERTYPECOUNT)                           \
    M(GetVideoDecoderBufferInfo, PFND3D11_1DDI_GETVIDEODECODERBUFFERINFO)                                     \
    M(CalcPrivateVideoDecoderSize, PFND3D11_1DDI_CALCPRIVATEVIDEODECODERSIZE)                                 \
    M(CreateVideoDecoder, PFND3D11_1DDI_CREATEVIDEODECODER)                                                   \
    M(DestroyVideoDecoder, PFND3D11_1DDI_DESTROYVIDEODECODER)                                                 \
    M(VideoDecoderExtension, PFND3D11_1DDI_VIDEODECODEREXTENSION)                                             \
    M(VideoDecoderBeginFrame, PFND3D11_1DDI_VIDEODECODERBEGINFRAME)                                           \
    M(VideoDecoderEndFrame, PFND3D11_1DDI_VIDEODECODERENDFRAME)                                               \
    M(VideoDecoderSubmitBuffers, PFND3D11_1DDI_VIDEODECODERSUBMITBUFFERS)                                     \
    M(CalcPrivateVideoProcessorEnumSize, PFND3D11_1DDI_CALCPRIVATEVIDEOPROCESSORENUMSIZE)                     \
    M(CreateVideoProcessorEnum, PFND3D11_1DDI_CREATEVIDEOPROCESSORENUM)                                       \
    M(DestroyVideoProcessorEnum, PFND3D11_1DDI_DESTROYVIDEOPROCESSORENUM)                                     \
    M(CheckVideoProcessorFormat, PFND3D11_1DDI_CHECKVIDEOPROCESSORFORMAT)                                     \
    M(GetVideoProcessorCaps, PFND3D11_1DDI_GETVIDEOPROCESSORCAPS)                                             \
    M(GetVideoProcessorRateConversionCaps, PFND3D11_1DDI_GETVIDEOPROCESSORRATECONVERSIONCAPS)                 \
    M(GetVideoProcessorCustomRate, PFND3D11_1DDI_GETVIDEOPROCESSORCUSTOMRATE)                                 \
    M(GetVideoProcessorFilterRange, PFND3D11_1DDI_GETVIDEOPROCESSORFILTERRANGE)                               \
    M(CalcPrivateVideoProcessorSize, PFND3D11_1DDI_CALCPRIVATEVIDEOPROCESSORSIZE)                             \
    M(CreateVideoProcessor, PFND3D11_1DDI_CREATEVIDEOPROCESSOR)                                               \
    M(DestroyVideoProcessor, PFND3D11_1DDI_DESTROYVIDEOPROCESSOR)                                             \
    M(VideoProcessorSetOutputTargetRect, PFND3D11_1DDI_VIDEOPROCESSORSETOUTPUTTARGETRECT)                     \
    M(VideoProcessorSetOutputBackgroundColor, PFND3D11_1DDI_VIDEOPROCESSORSETOUTPUTBACKGROUNDCOLOR)           \
    M(VideoProcessorSetOutputColorSpace, PFND3D11_1DDI_VIDEOPROCESSORSETOUTPUTCOLORSPACE)                     \
    M(VideoProcessorSetOutputAlphaFillMode, PFND3D11_1DDI_VIDEOPROCESSORSETOUTPUTALPHAFILLMODE)               \
    M(VideoProcessorSetOutputConstriction, PFND3D11_1DDI_VIDEOPROCESSORSETOUTPUTCONSTRICTION)                 \
    M(VideoProcessorSetOutputStereoMode, PFND3D11_1DDI_VIDEOPROCESSORSETOUTPUTSTEREOMODE)                     \
    M(VideoProcessorSetOutputExtension, PFND3D11_1DDI_VIDEOPROCESSORSETOUTPUTEXTENSION)                       \
    M(VideoProcessorGetOutputExtension, PFND3D11_1DDI_VIDEOPROCESSORGETOUTPUTEXTENSION)                       \
    M(VideoProcessorSetStreamFrameFormat, PFND3D11_1DDI_VIDEOPROCESSORSETSTREAMFRAMEFORMAT)                   \
    M(VideoProcessorSetStreamColorSpace, PFND3D11_1DDI_VIDEOPROCESSORSETSTREAMCOLORSPACE)                     \
    M(VideoProcessorSetStreamOutputRate, PFND3D11_1DDI_VIDEOPROCESSORSETSTREAMOUTPUTRATE)                     \
    M(VideoProcessorSetStreamSourceRect, PFND3D11_1DDI_VIDEOPROCESSORSETSTREAMSOURCERECT)                     \
    M(VideoProcessorSetStreamDestRect, PFND3D11_1DDI_VIDEOPROCESSORSETSTREAMDESTRECT)                         \
    M(VideoProcessorSetStreamAlpha, PFND3D11_1DDI_VIDEOPROCESSORSETSTREAMALPHA)                               \
    M(VideoProcessorSetStreamPalette, PFND3D11_1DDI_VIDEOPROCESSORSETSTREAMPALETTE)                           \
    M(VideoProcessorSetStreamPixelAspectRatio, PFND3D11_1DDI_VIDEOPROCESSORSETSTREAMPIXELASPECTRATIO)         \
    M(VideoProcessorSetStreamLumaKey, PFND3D11_1DDI_VIDEOPROCESSORSETSTREAMLUMAKEY)                           \
    M(VideoProcessorSetStreamStereoFormat, PFND3D11_1DDI_VIDEOPROCESSORSETSTREAMSTEREOFORMAT)                 \
    M(VideoProcessorSetStreamAutoProcessingMode, PFND3D11_1DDI_VIDEOPROCESSORSETSTREAMAUTOPROCESSINGMODE)     \
    M(VideoProcessorSetStreamFilter, PFND3D11_1DDI_VIDEOPROCESSORSETSTREAMFILTER)                             \
    M(VideoProcessorSetStreamExtension, PFND3D11_1DDI_VIDEOPROCESSORSETSTREAMEXTENSION)                       \
    M(VideoProcessorGetStreamExtension, PFND3D11_1DDI_VIDEOPROCESSORGETSTREAMEXTENSION)                       \
    M(VideoProcessorBlt, PFND3D11_1DDI_VIDEOPROCESSORBLT)                                                     \
    M(CalcPrivateVideoDecoderOutputViewSize, PFND3D11_1DDI_CALCPRIVATEVIDEODECODEROUTPUTVIEWSIZE)             \
    M(CreateVideoDecoderOutputView, PFND3D11_1DDI_CREATEVIDEODECODEROUTPUTVIEW)                               \
    M(DestroyVideoDecoderOutputView, PFND3D11_1DDI_DESTROYVIDEODECODEROUTPUTVIEW)                             \
    M(CalcPrivateVideoProcessorInputViewSize, PFND3D11_1DDI_CALCPRIVATEVIDEOPROCESSORINPUTVIEWSIZE)           \
    M(CreateVideoProcessorInputView, PFND3D11_1DDI_CREATEVIDEOPROCESSORINPUTVIEW)                             \
    M(DestroyVideoProcessorInputView, PFND3D11_1DDI_DESTROYVIDEOPROCESSORINPUTVIEW)                           \
    M(CalcPrivateVideoProcessorOutputViewSize, PFND3D11_1DDI_CALCPRIVATEVIDEOPROCESSOROUTPUTVIEWSIZE)         \
    M(CreateVideoProcessorOutputView, PFND3D11_1DDI_CREATEVIDEOPROCESSOROUTPUTVIEW)                           \
    M(DestroyVideoProcessorOutputView, PFND3D11_1DDI_DESTROYVIDEOPROCESSOROUTPUTVIEW)                         \
    M(VideoProcessorInputViewReadAfterWriteHazard, PFND3D11_1DDI_VIDEOPROCESSORINPUTVIEWREADAFTERWRITEHAZARD) \
    M(GetContentProtectionCaps, PFND3D11_1DDI_GETCONTENTPROTECTIONCAPS)                                       \
    M(GetCryptoKeyExchangeType, PFND3D11_1DDI_GETCRYPTOKEYEXCHANGETYPE)                                       \
    M(CalcPrivateCryptoSessionSize, PFND3D11_1DDI_CALCPRIVATECRYPTOSESSIONSIZE)                               \
    M(CreateCryptoSession, PFND3D11_1DDI_CREATECRYPTOSESSION)                                                 \
    M(DestroyCryptoSession, PFND3D11_1DDI_DESTROYCRYPTOSESSION)                                               \
    M(GetCertificateSize, PFND3D11_1DDI_GETCERTIFICATESIZE) M(GetCertificate, PFND3D11_1DDI_GETCERTIFICATE)   \
    M(NegotiateCryptoSessionKeyExchange, PFND3D11_1DDI_NEGOTIATECRYPTOSESSIONKEYEXCHANGE)                     \
    M(EncryptionBlt, PFND3D11_1DDI_ENCRYPTIONBLT) M(DecryptionBlt, PFND3D11_1DDI_DECRYPTIONBLT)               \
    M(StartSessionKeyRefresh, PFND3D11_1DDI_STARTSESSIONKEYREFRESH)                                           \
    M(FinishSessionKeyRefresh, PFND3D11_1DDI_FINISHSESSIONKEYREFRESH)                                         \
    M(GetEncryptionBltKey, PFND3D11_1DDI_GETENCRYPTIONBLTKEY)                                                 \
    M(CalcPrivateAuthenticatedChannelSize, PFND3D11_1DDI_CALCPRIVATEAUTHENTICATEDCHANNELSIZE)                 \
    M(CreateAuthenticatedChannel, PFND3D11_1DDI_CREATEAUTHENTICATEDCHANNEL)                                   \
    M(DestroyAuthenticatedChannel, PFND3D11_1DDI_DESTROYAUTHENTICATEDCHANNEL)                                 \
    M(NegotiateAuthenticatedChannelKeyExchange, PFND3D11_1DDI_NEGOTIATEAUTHENTICATEDCHANNELKEYEXCHANGE)       \
    M(QueryAuthenticatedChannel, PFND3D11_1DDI_QUERYAUTHENTICATEDCHANNEL)                                     \
    M(ConfigureAuthenticatedChannel, PFND3D11_1DDI_CONFIGUREAUTHENTICATEDCHANNEL)                             \
    M(VideoDecoderGetHandle, PFND3D11_1DDI_VIDEODECODERGETHANDLE)                                             \
    M(CryptoSessionGetHandle, PFND3D11_1DDI_CRYPTOSESSIONGETHANDLE)                                           \
    M(VideoProcessorSetStreamRotation, PFND3D11_1DDI_VIDEOPROCESSORSETSTREAMROTATION)                         \
    M(GetCaptureHandle, PFND3D11_1DDI_GETCAPTUREHANDLE) M(VideoFunc81, PFND3DWDDM2_0DDI_VIDEOFUNC81)          \
    M(VideoFunc82, PFND3DWDDM2_0DDI_VIDEOFUNC82) M(VideoFunc83, PFND3DWDDM2_0DDI_VIDEOFUNC83)                 \
    M(VideoFunc84, PFND3DWDDM2_0DDI_VIDEOFUNC84) M(VideoFunc85, PFND3DWDDM2_0DDI_VIDEOFUNC85)                 \
    M(VideoFunc86, PFND3DWDDM2_0DDI_VIDEOFUNC86) M(VideoFunc87, PFND3DWDDM2_0DDI_VIDEOFUNC87)                 \
    M(VideoFunc88, PFND3DWDDM2_0DDI_VIDEOFUNC88) M(VideoFunc89, PFND3DWDDM2_0DDI_VIDEOFUNC89)                 \
    M(VideoFunc90, PFND3DWDDM2_0DDI_VIDEOFUNC90) M(VideoFunc96, PFND3DWDDM2_4DDI_VIDEOFUNC96)                 \
    M(VideoDecoderBeginFrameWDDM2_4, PFND3DWDDM2_4DDI_VIDEODECODERBEGINFRAME)                                 \
    M(NegotiateCryptoSessionKeyExchangeWDDM2_4, PFND3DWDDM2_4DDI_NEGOTIATECRYPTOSESSIONKEYEXCHANGE)           \
    M(VideoFunc83WDDM2_4, PFND3DWDDM2_0DDI_VIDEOFUNC83) M(Nop, PFND3DWDDM2_0DDI_VIDEOFUNCNOP)                 \
    M(FailStub, PFND3DWDDM2_0DDI_VIDEOFUNC92)                                                                 

// Turns each name of a member list into an enumerator, so the position in the list is the value.
// Moving a name changes its value, and for the DXGI and video lists also its index in a set.
#define TDN_MEMBER_ENUM(name) name,
// The DXGI and video lists carry an entry type beside each name; the enumerator takes the name and
// drops the type. The device list has no types because a member's type depends on the gate, which
// is why the row table carries it instead.
#define TDN_TYPED_MEMBER_ENUM(name, type) name,
// Names what a device row writes; the value is neither a slot nor an index into
// EntrySet10::Device. One member can serve many rows: ResourceMap stands at slots 8, 10, 11, 19,
// 52 and 152, and CalcPrivateObjectSize at the size slots. One slot can also take several members:
// slot 62 goes from CreateShaderResourceView to CreateShaderResourceView11 at 0xB000A and to
// CreateShaderResourceViewWDDM2_0 at 0xB0020.
enum class DeviceMember : UINT { TDN_DEVICE_MEMBERS(TDN_MEMBER_ENUM) Count };
// Index into EntrySet10::Dxgi, which is not the same as the slot. The two agree from Present (0)
// to GetMultiplaneOverlayFilterRange (12) and then part: PresentMultiplaneOverlay is member 13 but
// goes to slot 14, and Present1 is member 14 but goes to slot 16. Only the first seven must keep
// their places, as FillDxgiFuncs casts slot numbers 0 to 6 to members; the others are named one by
// one. A later form has its own member, so Present1 and Present1WDDM2_2 both exist for slot 16.
enum class DxgiMember : UINT { TDN_DXGI_MEMBERS(TDN_TYPED_MEMBER_ENUM) Count };
// Index into EntrySet10::Video. Members 0 to 80 must equal their slots, because FillVideoFuncs
// copies them by number; asserts beside the video rows check three of these positions. From 81 on
// a row names slot and member separately. The values still agree up to VideoFunc90, but
// VideoFunc96 is member 91 and goes to slot 96. Nop serves slots 91, 93, 94 and 95, and FailStub
// slot 92, so one member can fill several slots.
enum class VideoMember : UINT { TDN_VIDEO_MEMBERS(TDN_TYPED_MEMBER_ENUM) Count };
#undef TDN_MEMBER_ENUM
#undef TDN_TYPED_MEMBER_ENUM

// Each row becomes "+1", so the list expands to 0 +1 +1 and so on, a sum the compiler can
// evaluate. The leading 0 makes the expansion a complete expression.
#define TDN_COUNT_ROW(gate, slot, member, type) +1
// The same macro is passed for all three kinds, so Exact and ViaMap rows are counted along with
// the ordinary ones, whether or not an interface ever writes them. It is needed as a constant
// because it sizes EntrySet10::Device. Adding a row therefore changes the layout of a set, and
// code that builds sets must be compiled against the same list.
constexpr UINT kDeviceRowCount = 0 TDN_DEVICE_ROWS(TDN_COUNT_ROW, TDN_COUNT_ROW, TDN_COUNT_ROW);
#undef TDN_COUNT_ROW
// The number of distinct device members, taken from the closing enumerator. It is not the length
// of EntrySet10::Device: that array goes by row, and a member that stands in several rows has an
// element for each of them. Use kDeviceRowCount to walk a set.
constexpr UINT kDeviceMemberCount = UINT(DeviceMember::Count);
// Count stands last in the enum, so its value is the number of members before it, here 23. It is a
// number of members, not of slots: at most 22 DXGI slots are compared in pruning, and slots 13 and
// 15 have no member at all.
constexpr UINT kDxgiMemberCount = UINT(DxgiMember::Count);
// Comes to 97, the same as the number of video slots from 0 to 96, but the two do not match one to
// one. Nop fills four slots, while slots 11, 65 and 83 have two members each. Do not use it as the
// length of the runtime's video table.
constexpr UINT kVideoMemberCount = UINT(VideoMember::Count);

// An entry of the device's extension table: the device and the entry's argument block.
typedef HRESULT(APIENTRY* PFNTDN_EXTENSIONENTRY)(D3D10DDI_HDEVICE, void* args);

// The four sets: on the calling thread or recorded for the EpMt worker, each also under
// DeviceLock.
enum class EntrySetKind : UINT { Direct, Locked, EpMt, EpMtLocked, Count };

// One set's entries: Device by row of DeviceSlotRows(), each of that row's exact entry type;
// Dxgi and Video by member. A null entry leaves the slot as the runtime gave it (the
// map-based constant-buffer rows are null in the sets that do not offer them). Extension
// entry 64 is never written.
struct EntrySet10 {
    // A label for the set; FillDeviceFuncs and FillVideoFuncs go by the arrays below and take
    // nothing from it.
    const char* Name;
    // Element i belongs to row i, not to slot i. Rows 0 and 1 both write slot 0 (the ordinary
    // constant-buffer update and its map-based form), so slot 1 is already row 2. Going by row
    // lets one member appear with different signatures: CreateComputeShader has a row at 0xB000A
    // and another at 0xB000F, each with its own entry type. The elements are void*, so the
    // compiler cannot notice an entry of the wrong type; whoever fills the array must take the
    // type from the row.
    void* Device[kDeviceRowCount];
    // Indexed by DxgiMember; FillDxgiFuncs picks the slot. Both forms of an entry that changes
    // with the interface are held side by side: at 0xB0022 slot 16 takes Present1, at 0xB0024
    // Present1WDDM2_2. OfferResources and ReclaimResources are used only when AllGpusOfferReclaim
    // returns 1; otherwise null goes into their slots.
    void* Dxgi[kDxgiMemberCount];
    // Indexed by VideoMember. Elements 0 to 80 are copied to the slots of the same number, except
    // 11 and 65 above 0xB0024, where the rows put the later forms in. The copy has no null test
    // and no pruning follows it, so a null element reaches the runtime's table as null.
    void* Video[kVideoMemberCount];
    // Copied element by element into the device's own DeviceExtensionTable, on each interface and
    // without a null test, so a null here clears the device's entry. Element 64 is passed over,
    // and what the device had there before the fill stays.
    void* Extension[kDeviceExtensionEntries];
    // Copied into the device rather than into a runtime table. It comes from the same set as the
    // other entries, so mode switching goes with the threading and locking form the device was
    // given. FillDeviceFuncs writes it last, whatever the interface.
    SwitchGpuModeFn SwitchGpuMode;
    // Handed to the runtime only when DdiInterface is 0xB000F or more and the runtime supplied the
    // out-pointer. It is stored through that pointer, not in the device table, so no row covers it
    // and PruneDeviceFuncs does not look at it.
    PFND3D10DDI_RETRIEVESUBOBJECT RetrieveSubObject;
};

// The layer above registers each set once, from the module's start-up.
void RegisterEntrySet10(EntrySetKind kind, const EntrySet10* set);
// Returns the registered pointer itself, or null when nothing has been registered for the kind.
// Device initialisation tests for null, writes a debug line and fails; the per-kind fills below
// dereference the result and so rely on registration having been done. Count is not a valid
// argument, as the array behind this has exactly Count elements.
const EntrySet10* EntrySet10Of(EntrySetKind kind);

// Says how a row's gate is read. Always applies from the gate on, so gate 0xB0010 holds for
// 0xB0020 too. Exact applies at the gate alone: DeviceFunc174 is written at 0xB0027 and not at
// 0xB0028. ViaMap applies from the gate on, but only with settings word 161 nonzero and a non-null
// element in the set; otherwise the row before it for the same slot stands.
enum class DeviceRowKind : UINT { Always, Exact, ViaMap };
// One row of the device table in the form the fill reads at run time. The order of the rows
// carries meaning: FillDeviceFuncs lets later rows overwrite earlier ones, so a newer form must
// stand after the older form of its slot. The row's position is also its index in
// EntrySet10::Device, so a row cannot be moved on its own without moving the matching element in
// each set.
struct DeviceSlotRow {
    // Compared with the device's normalised DdiInterface, not with the number the runtime passed
    // in. The high 16 bits are the major and the low 16 bits the minor version, so plain integer
    // comparison orders them: 0xA0002 is below 0xB000A, and 0 passes on each interface.
    UINT Gate;
    // Index into the runtime's device table, which the fill treats as an array of pointers. The
    // same slot may stand in several rows: slot 55 has nine, from gate 0 to gate 0xB0027. At
    // 0xB0022 the first seven of them apply and the one with gate 0xB0022 is written last. Slots
    // 174 and 175 appear only in Exact rows.
    UINT Slot;
    // Tells which member the row stands for, for code that walks the rows through DeviceSlotRows.
    // The fill does not look it up: it takes the pointer from Device at the row's own index, so
    // this field and that element must be kept in agreement by whoever builds the set.
    DeviceMember Member;
    // Selects the test made against Gate. For ViaMap it also adds the check of the setting and of
    // the set's element, the only case in which a null element is left out instead of written.
    DeviceRowKind Kind;
};
// The rows of TDN_DEVICE_ROWS in their order.
const DeviceSlotRow* DeviceSlotRows(UINT* count);

// Writes the set's entries into the runtime's device and DXGI tables (and, from 0xB000F, the
// RetrieveSubObject out-pointer), the device's extension table and SwitchGpuMode.
void FillDeviceFuncs(MgpuDevice10* device, D3D10DDIARG_CREATEDEVICE* args, const EntrySet10& set);
// Writes the set's video entries into the runtime's video table by DdiInterface; each time the
// runtime retrieves the video sub-object. The video table is not pruned.
void FillVideoFuncs(const MgpuDevice10* device, D3D11_1DDI_VIDEODEVICEFUNCS* table, const EntrySet10& set);

// The fills of each registered set: the device's at the end of its initialisation, the video
// table's for a RetrieveSubObject request (its second field is the runtime's video table).
void FillDeviceFuncsDirect(MgpuDevice10* device, D3D10DDIARG_CREATEDEVICE* args);
// Runs FillDeviceFuncs with the set registered as Locked, which must be there before the call. The
// rows and gates are the same for all four kinds; only the pointers written differ. Device
// initialisation chooses this kind when there is no entry-point worker and NeedsDeviceLock says
// the entries must take the lock.
void FillDeviceFuncsLocked(MgpuDevice10* device, D3D10DDIARG_CREATEDEVICE* args);
// For a device that has an EpMtQueue and needs no lock. Its entries record calls for that worker,
// so it must not be used on a device whose worker was not made; ChooseEntrySet tests the queue for
// this reason.
void FillDeviceFuncsEpMt(MgpuDevice10* device, D3D10DDIARG_CREATEDEVICE* args);
// For a device with an EpMtQueue whose entries must also take DeviceLock. Like the other device
// fills it only writes; entries the vendor drivers lack stay in the tables until PruneDeviceFuncs
// takes them out, so that call has to follow.
void FillDeviceFuncsEpMtLocked(MgpuDevice10* device, D3D10DDIARG_CREATEDEVICE* args);
// Takes the video table from the request and fills it from the Direct set. A null request, or one
// with a null pVideoFuncs, writes nothing, but the set is looked up all the same and must be
// registered. The device is only read, for its DdiInterface.
void FillVideoFuncsDirect(const MgpuDevice10* device, const D3D11_1DDI_RETRIEVESUBOBJECT_PARAMS* request);
// The kind should be the one the device table was filled with: the Locked entries run under
// DeviceLock and the Direct ones do not, so mixing them would let video calls and device calls run
// side by side without a common lock.
void FillVideoFuncsLocked(const MgpuDevice10* device, const D3D11_1DDI_RETRIEVESUBOBJECT_PARAMS* request);
// Follows the same slot rules as the other video fills. On a device at 0xB0024, slot 11 gets
// VideoDecoderBeginFrame from the first loop; at 0xB0025 that loop leaves it out and a row writes
// VideoDecoderBeginFrameWDDM2_4. Below 0xB0020 only slots 0 to 80 are written, and what lies
// beyond them in the runtime's table is not touched.
void FillVideoFuncsEpMt(const MgpuDevice10* device, const D3D11_1DDI_RETRIEVESUBOBJECT_PARAMS* request);
// Can be called again for each request, since it changes nothing in the device or the set and
// writes the same pointers for the same interface. The table must be large enough for
// DdiInterface: up to slot 80 below 0xB0020, slot 93 from there, slot 95 from 0xB0022 and slot 96
// from 0xB0025.
void FillVideoFuncsEpMtLocked(const MgpuDevice10* device, const D3D11_1DDI_RETRIEVESUBOBJECT_PARAMS* request);

}
