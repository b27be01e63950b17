// The recorders of the Direct3D 10/11 EpMt commands: one per device function, writing that
// function's command into any command sink (the device's EpMt worker, a deferred context's
// recorder). Each takes the device, the sink and the function's own arguments in the runtime's
// order; the per-stage setters take the stage last.
//
// Every recorder answers 0 when the command was written and 1 when nothing was written; the
// caller then makes the call itself. A worker has drained itself before it refuses, so the
// direct call keeps the application's order. Fixed commands are refused only by a sink whose
// batches cannot hold them; commands sized by the runtime's counts are tested against the
// sink's largest command.
#pragma once

#include "mt10/epmt_commands10.h"
#include "core/subresource_layout.h"
#include "ddi10/create_entries10.h"

namespace tdn {

namespace EpMtRecord10 {
using Sink = MtCommandSink;
UINT Draw(MgpuDevice10* d, Sink* s, UINT vertexCount, UINT startVertex);
UINT DrawIndexed(MgpuDevice10* d, Sink* s, UINT indexCount, UINT startIndex, INT baseVertex);
UINT DrawInstanced(MgpuDevice10* d, Sink* s, UINT vertexCountPerInstance, UINT instanceCount, UINT startVertex,
                   UINT startInstance);
UINT DrawIndexedInstanced(MgpuDevice10* d, Sink* s, UINT indexCountPerInstance, UINT instanceCount,
                          UINT startIndex, INT baseVertex, UINT startInstance);
UINT DrawInstancedIndirect(MgpuDevice10* d, Sink* s, D3D10DDI_HRESOURCE args, UINT offset);
UINT DrawIndexedInstancedIndirect(MgpuDevice10* d, Sink* s, D3D10DDI_HRESOURCE args, UINT offset);
UINT Dispatch(MgpuDevice10* d, Sink* s, UINT x, UINT y, UINT z);
UINT DispatchIndirect(MgpuDevice10* d, Sink* s, D3D10DDI_HRESOURCE args, UINT offset);
UINT IaSetTopology(MgpuDevice10* d, Sink* s, D3D10_DDI_PRIMITIVE_TOPOLOGY topology);
UINT IaSetInputLayout(MgpuDevice10* d, Sink* s, D3D10DDI_HELEMENTLAYOUT layout);
UINT IaSetVertexBuffers(MgpuDevice10* d, Sink* s, UINT startSlot, UINT count, const D3D10DDI_HRESOURCE* buffers,
                        const UINT* strides, const UINT* offsets);
UINT IaSetIndexBuffer(MgpuDevice10* d, Sink* s, D3D10DDI_HRESOURCE buffer, DXGI_FORMAT format, UINT offset);
UINT SetShader(MgpuDevice10* d, Sink* s, D3D10DDI_HSHADER shader, UINT stage);
UINT SetShaderResources(MgpuDevice10* d, Sink* s, UINT startSlot, UINT count,
                        const D3D10DDI_HSHADERRESOURCEVIEW* views, UINT stage);
UINT SetSamplers(MgpuDevice10* d, Sink* s, UINT startSlot, UINT count, const D3D10DDI_HSAMPLER* samplers,
                 UINT stage);
UINT SetConstantBuffers(MgpuDevice10* d, Sink* s, UINT startSlot, UINT count, const D3D10DDI_HRESOURCE* buffers,
                        const UINT* firstConstants, const UINT* numConstants, UINT stage);
UINT SoSetTargets(MgpuDevice10* d, Sink* s, UINT count, UINT clearTargets, const D3D10DDI_HRESOURCE* targets,
                  const UINT* offsets);
UINT SetRenderTargets(MgpuDevice10* d, Sink* s, const D3D10DDI_HRENDERTARGETVIEW* views, UINT count,
                      UINT clearSlots, D3D10DDI_HDEPTHSTENCILVIEW depthStencil);
UINT SetRenderTargets11(MgpuDevice10* d, Sink* s, const D3D10DDI_HRENDERTARGETVIEW* views, UINT count,
                        UINT numberToUnbind, D3D10DDI_HDEPTHSTENCILVIEW depthStencil,
                        const D3D11DDI_HUNORDEREDACCESSVIEW* uavs, const UINT* initialCounts, UINT uavIndex,
                        UINT numUavs, UINT uavFirstToSet, UINT uavNumberUpdated);
UINT CsSetUnorderedAccessViews(MgpuDevice10* d, Sink* s, UINT startSlot, UINT count,
                               const D3D11DDI_HUNORDEREDACCESSVIEW* views, const UINT* initialCounts);
UINT SetViewports(MgpuDevice10* d, Sink* s, UINT count, UINT clearCount, const D3D10_DDI_VIEWPORT* viewports);
UINT SetScissorRects(MgpuDevice10* d, Sink* s, UINT count, UINT clearCount, const D3D10_DDI_RECT* rects);
UINT SetRasterizerState(MgpuDevice10* d, Sink* s, D3D10DDI_HRASTERIZERSTATE state);
UINT SetBlendState(MgpuDevice10* d, Sink* s, D3D10DDI_HBLENDSTATE state, const FLOAT blendFactor[4],
                   UINT sampleMask);
UINT SetDepthStencilState(MgpuDevice10* d, Sink* s, D3D10DDI_HDEPTHSTENCILSTATE state, UINT stencilRef);
UINT SetPredication(MgpuDevice10* d, Sink* s, D3D10DDI_HQUERY query, BOOL predicateValue);
UINT SetTextFilterSize(MgpuDevice10* d, Sink* s, UINT width, UINT height);
UINT ClearRenderTargetView(MgpuDevice10* d, Sink* s, D3D10DDI_HRENDERTARGETVIEW view, const FLOAT color[4]);
UINT ClearDepthStencilView(MgpuDevice10* d, Sink* s, D3D10DDI_HDEPTHSTENCILVIEW view, UINT flags, FLOAT depth,
                           UINT8 stencil);
UINT ClearUnorderedAccessViewUint(MgpuDevice10* d, Sink* s, D3D11DDI_HUNORDEREDACCESSVIEW view,
                                  const UINT values[4]);
UINT ClearUnorderedAccessViewFloat(MgpuDevice10* d, Sink* s, D3D11DDI_HUNORDEREDACCESSVIEW view,
                                   const FLOAT values[4]);
UINT GenMips(MgpuDevice10* d, Sink* s, D3D10DDI_HSHADERRESOURCEVIEW view);
UINT ResourceReadAfterWriteHazard(MgpuDevice10* d, Sink* s, D3D10DDI_HRESOURCE resource);
UINT ShaderResourceViewReadAfterWriteHazard(MgpuDevice10* d, Sink* s, D3D10DDI_HSHADERRESOURCEVIEW view,
                                            D3D10DDI_HRESOURCE resource);
UINT ResourceResolveSubresource(MgpuDevice10* d, Sink* s, D3D10DDI_HRESOURCE dst, UINT dstSubresource,
                                D3D10DDI_HRESOURCE src, UINT srcSubresource, DXGI_FORMAT format);
UINT ResourceCopy(MgpuDevice10* d, Sink* s, D3D10DDI_HRESOURCE dst, D3D10DDI_HRESOURCE src);
UINT ResourceConvert(MgpuDevice10* d, Sink* s, D3D10DDI_HRESOURCE dst, D3D10DDI_HRESOURCE src);
UINT ResourceCopyRegion(MgpuDevice10* d, Sink* s, D3D10DDI_HRESOURCE dst, UINT dstSubresource, UINT dstX,
                        UINT dstY, UINT dstZ, D3D10DDI_HRESOURCE src, UINT srcSubresource, const D3D10_DDI_BOX* box,
                        UINT copyFlags);
UINT ResourceConvertRegion(MgpuDevice10* d, Sink* s, D3D10DDI_HRESOURCE dst, UINT dstSubresource, UINT dstX,
                           UINT dstY, UINT dstZ, D3D10DDI_HRESOURCE src, UINT srcSubresource,
                           const D3D10_DDI_BOX* box, UINT copyFlags);
UINT CopyStructureCount(MgpuDevice10* d, Sink* s, D3D10DDI_HRESOURCE dst, UINT dstOffset,
                        D3D11DDI_HUNORDEREDACCESSVIEW src);
UINT QueryBegin(MgpuDevice10* d, Sink* s, D3D10DDI_HQUERY query);
UINT QueryEnd(MgpuDevice10* d, Sink* s, D3D10DDI_HQUERY query);
// The resource object and the upload or rename block its map took; nothing for block 0.
UINT ResourceUnmap(MgpuDevice10* d, Sink* s, MgpuResource* resource, UINT64 block);
UINT ClearView(MgpuDevice10* d, Sink* s, D3D11DDI_HANDLETYPE viewType, void* view, const FLOAT color[4],
               const D3D10_DDI_RECT* rects, UINT numRects);
UINT Discard(MgpuDevice10* d, Sink* s, D3D11DDI_HANDLETYPE handleType, void* object, const D3D10_DDI_RECT* rects,
             UINT numRects);
// The six stages' SetShaderWithIfaces: one recorder each, the stage given by the handler.
#define TDN_EPMT_IFACES_RECORDER(name)                                                              \
    UINT name(MgpuDevice10* d, Sink* s, D3D10DDI_HSHADER shader, UINT numClassInstances, const UINT* interfaces, \
              const D3D11DDIARG_POINTERDATA* pointerData);
TDN_EPMT_IFACES_RECORDER(VsSetShaderWithIfaces)
TDN_EPMT_IFACES_RECORDER(GsSetShaderWithIfaces)
TDN_EPMT_IFACES_RECORDER(PsSetShaderWithIfaces)
TDN_EPMT_IFACES_RECORDER(HsSetShaderWithIfaces)
TDN_EPMT_IFACES_RECORDER(DsSetShaderWithIfaces)
TDN_EPMT_IFACES_RECORDER(CsSetShaderWithIfaces)
#undef TDN_EPMT_IFACES_RECORDER
// `layout` was filled by ComputeSubresourceLayout for the destination and box; the pitches are
// those of the caller's data. A layout the computation refused is not recorded.
UINT ResourceUpdateSubresourceUP(MgpuDevice10* d, Sink* s, const SubresourceLayout& layout, bool layoutValid,
                                 D3D10DDI_HRESOURCE dst, UINT dstSubresource, const D3D10_DDI_BOX* box,
                                 const void* data, UINT rowPitch, UINT depthPitch, UINT copyFlags);

// The commands the entries write without a recorder of their own: DrawAuto, the destroys (the
// runtime's handle memory is cleared once the command holds the object), the markers and the
// device functions 167 to 169.
UINT DrawAuto(MgpuDevice10* d, Sink* s);
// `kind`: the object the handle names; DestroyResource is its own.
UINT DestroyObject(MgpuDevice10* d, Sink* s, DdiObject10 kind, void* handleMemory);
UINT DestroyResource(MgpuDevice10* d, Sink* s, D3D10DDI_HRESOURCE resource);
UINT SetMarker(MgpuDevice10* d, Sink* s);
UINT SetMarkerMode(MgpuDevice10* d, Sink* s, UINT type, UINT flags);
UINT DeviceFunc167(MgpuDevice10* d, Sink* s, UINT64 value);
UINT DeviceFunc168(MgpuDevice10* d, Sink* s, D3D10DDI_HRESOURCE resource, UINT64 key);
UINT DeviceFunc169(MgpuDevice10* d, Sink* s, D3D10DDI_HRESOURCE resource, UINT64 key);

// The inline commands of the presents, blits and DXGI calls. Each copies the argument record
// with its handles captured and its arrays behind it; the presents copy the first
// EpMtPresentDataSize bytes of the runtime's present context. Those sized by the runtime's
// counts answer 1 above the sink's largest command.
UINT Present(MgpuDevice10* d, Sink* s, const DXGI_DDI_ARG_PRESENT* args);
UINT Present1(MgpuDevice10* d, Sink* s, const DXGI_DDI_ARG_PRESENT1* args);
UINT Blt(MgpuDevice10* d, Sink* s, const DXGI_DDI_ARG_BLT* args);
UINT Blt1(MgpuDevice10* d, Sink* s, const DXGI_DDI_ARG_BLT1* args);
UINT RotateResourceIdentities(MgpuDevice10* d, Sink* s, const DXGI_DDI_ARG_ROTATE_RESOURCE_IDENTITIES* args);
UINT OfferResources(MgpuDevice10* d, Sink* s, const DXGI_DDI_ARG_OFFERRESOURCES* args);
UINT TrimResidencySet(MgpuDevice10* d, Sink* s, const DXGI_DDI_ARG_TRIMRESIDENCYSET* args);
// The two multiplane-overlay forms (`second`: the later one, whose context counts its entries at
// byte 284); `copyContext` false keeps the caller's context pointer and copies none.
UINT PresentMultiplaneOverlay(MgpuDevice10* d, Sink* s, const DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY* args,
                              bool second, bool copyContext);

// The other inline commands.
UINT DeviceFunc164(MgpuDevice10* d, Sink* s, D3D10DDI_HRESOURCE resource, UINT64 value);
UINT DeviceFunc175(MgpuDevice10* d, Sink* s, D3D10DDI_HRESOURCE resource, UINT first, UINT output, UINT third,
                   UINT64 value);
// The runtime's handle memory is cleared once the command holds the session.
UINT DestroyShaderCacheSession(MgpuDevice10* d, Sink* s, D3DWDDM2_3DDI_HSHADERCACHESESSION session);
// The retry of a query that keeps answering still-drawing: the query object.
UINT QueryGetData(MgpuDevice10* d, Sink* s, void* query);
UINT SwitchGpuMode(MgpuDevice10* d, Sink* s, UINT toGpu0);
UINT ResetPipelineState(MgpuDevice10* d, Sink* s);

// The extension entries' commands. The record forms copy the record at its leading size and
// answer 1 for a record shorter than the fields read or above the sink's largest command.
UINT Extension8(MgpuDevice10* d, Sink* s, UINT64 value);
UINT Extension13(MgpuDevice10* d, Sink* s, UINT mode, FLOAT a, FLOAT b);
UINT Extension14(MgpuDevice10* d, Sink* s, UINT64 value);
UINT Extension15(MgpuDevice10* d, Sink* s, const void* request56);
UINT Extension18(MgpuDevice10* d, Sink* s);
UINT Extension19(MgpuDevice10* d, Sink* s, UINT64 value);
// Entry 34 with a function code of 101 to 110, entries 46 and 47 (codes 104, 109): the record's
// offset 8 holds the channel's per-call block.
UINT Extension34(MgpuDevice10* d, Sink* s, const void* record, UINT code);
UINT Extension46(MgpuDevice10* d, Sink* s, const void* record);
UINT Extension47(MgpuDevice10* d, Sink* s, const void* record);
UINT Extension49(MgpuDevice10* d, Sink* s, const void* record);
UINT Extension55(MgpuDevice10* d, Sink* s, const void* record);
UINT Extension58(MgpuDevice10* d, Sink* s, const void* record);
// The 40-byte record and its two arrays (count at its offset 32) copied; 1 without memory.
UINT Extension60(MgpuDevice10* d, Sink* s, MgpuResource* resource, const void* record40);
UINT Extension61(MgpuDevice10* d, Sink* s, MgpuResource* resource);
UINT Extension62(MgpuDevice10* d, Sink* s, MgpuResource* resource);
UINT Extension70(MgpuDevice10* d, Sink* s, const void* record24);
// The two handles (each the address of the object's pointer) and the transfer record, into the
// device's EpMt worker: 0 written; 1, nothing written, for a record shorter than its block
// pointers, longer than 56 bytes or above the largest command.
UINT Extension50(MgpuDevice10* d, void* first, void* second, const void* record);
UINT Extension50(MgpuDevice10* d, Sink* s, void* first, void* second, const void* record);
}  // namespace EpMtRecord10

}  // namespace tdn
