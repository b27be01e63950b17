// The draw, dispatch and pipeline-state entries.
//
// A draw fills a DrawDesc and hands it to the device's policy; a dispatch runs the policy's hooks
// around the per-GPU dispatches itself. A state setter writes the current state block, marks it
// dirty and reaches the GPUs of the device's BroadcastGpuMask; with that mask empty the state is
// only shadowed and reaches a GPU when the state is replayed to it. Counts and slots from the
// runtime are bounded by the arrays they index: what fits is stored, nothing beyond.
#pragma once

#include "ddi10/direct_members10.h"

namespace tdn {

namespace DirectDdi10 {
// Draws.
void APIENTRY Draw(D3D10DDI_HDEVICE device, UINT vertexCount, UINT startVertex);
// The base vertex is signed, and negative values are legal: they pass through the unsigned
// argument words with their bits unchanged.
void APIENTRY DrawIndexed(D3D10DDI_HDEVICE device, UINT indexCount, UINT startIndex, INT baseVertex);
void APIENTRY DrawInstanced(D3D10DDI_HDEVICE device, UINT vertexCountPerInstance, UINT instanceCount,
                            UINT startVertex, UINT startInstance);
// Has the most arguments of the draws, and so sets the space that the description's argument words
// need.
void APIENTRY DrawIndexedInstanced(D3D10DDI_HDEVICE device, UINT indexCountPerInstance, UINT instanceCount,
                                   UINT startIndex, INT baseVertex, UINT startInstance);
// Takes no vertex count: in Direct3D it follows from what stream output wrote to the bound vertex
// buffer.
void APIENTRY DrawAuto(D3D10DDI_HDEVICE device);
// The offset is in bytes from the start of the argument buffer. The entry does not read the
// buffer, so its contents are not checked here.
void APIENTRY DrawInstancedIndirect(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE arguments, UINT offset);
void APIENTRY DrawIndexedInstancedIndirect(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE arguments, UINT offset);
// Dispatches.
void APIENTRY Dispatch(D3D10DDI_HDEVICE device, UINT groupsX, UINT groupsY, UINT groupsZ);
// Shares its path with Dispatch; the Kind in the description decides whether the counts or the
// buffer apply.
void APIENTRY DispatchIndirect(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE arguments, UINT offset);

// The six stages' setters, one template over the stage (0 vertex, 1 geometry, 2 pixel, 3 hull,
// 4 domain, 5 compute).
template <UINT Stage>
void APIENTRY SetShader(D3D10DDI_HDEVICE device, D3D10DDI_HSHADER shader);
// With classInstances at 0 this does the same as SetShader, and both arrays may then be null.
// Otherwise they go straight to the shader object. A null shader skips the interface data
// altogether.
template <UINT Stage>
void APIENTRY SetShaderWithIfaces(D3D10DDI_HDEVICE device, D3D10DDI_HSHADER shader, UINT classInstances,
                                  const UINT* interfaces, const D3D11DDIARG_POINTERDATA* pointerData);
// The stage needs state in the current block; without it, or with the offset outside the slots,
// the call changes nothing.
template <UINT Stage>
void APIENTRY SetShaderResources(D3D10DDI_HDEVICE device, UINT offset, UINT count,
                                 const D3D10DDI_HSHADERRESOURCEVIEW* views);
// Null handles inside the array become null entries for their slots; a null array sends a count of
// 0.
template <UINT Stage>
void APIENTRY SetSamplers(D3D10DDI_HDEVICE device, UINT offset, UINT count, const D3D10DDI_HSAMPLER* samplers);
// The same as SetConstantBuffers11_1 with both range arrays null.
template <UINT Stage>
void APIENTRY SetConstantBuffers(D3D10DDI_HDEVICE device, UINT startSlot, UINT count,
                                 const D3D10DDI_HRESOURCE* buffers);
// The range arrays run parallel to the buffers and may be null, as SetConstantBuffers passes them.
// A null buffer array empties the range instead of leaving it alone.
template <UINT Stage>
void APIENTRY SetConstantBuffers11_1(D3D10DDI_HDEVICE device, UINT startSlot, UINT count,
                                     const D3D10DDI_HRESOURCE* buffers, const UINT* firstConstants,
                                     const UINT* numConstants);

// Input assembler and stream output.
void APIENTRY IaSetTopology(D3D10DDI_HDEVICE device, D3D10_DDI_PRIMITIVE_TOPOLOGY topology);
void APIENTRY IaSetInputLayout(D3D10DDI_HDEVICE device, D3D10DDI_HELEMENTLAYOUT layout);
// The three arrays run in parallel, with entry 0 for startSlot. A first slot outside the array
// makes the call do nothing.
void APIENTRY IaSetVertexBuffers(D3D10DDI_HDEVICE device, UINT startSlot, UINT count,
                                 const D3D10DDI_HRESOURCE* buffers, const UINT* strides, const UINT* offsets);
// Has no effect without a current state block, unlike IaSetInputLayout, which then still reaches
// the GPUs.
void APIENTRY IaSetIndexBuffer(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE buffer, DXGI_FORMAT format, UINT offset);
// The cleared slots follow the set ones directly, and the two counts together stay inside the
// target array. Null offsets are taken as 0.
void APIENTRY SoSetTargets(D3D10DDI_HDEVICE device, UINT count, UINT clearCount, const D3D10DDI_HRESOURCE* targets,
                           const UINT* offsets);

// Rasteriser and output merger.
void APIENTRY SetRasterizerState(D3D10DDI_HDEVICE device, D3D10DDI_HRASTERIZERSTATE state);
// Viewports and scissor rectangles are separate lists with the same limit; setting one does not
// touch the other here.
void APIENTRY SetViewports(D3D10DDI_HDEVICE device, UINT count, UINT clearCount, const D3D10_DDI_VIEWPORT* viewports);
void APIENTRY SetScissorRects(D3D10DDI_HDEVICE device, UINT count, UINT clearCount, const D3D10_DDI_RECT* rects);
// The blend factor has to point to four floats, or be null if the receiver accepts that; the array
// size in a parameter is not enforced by C++.
void APIENTRY SetBlendState(D3D10DDI_HDEVICE device, D3D10DDI_HBLENDSTATE state, const FLOAT blendFactor[4],
                            UINT sampleMask);
// The reference value is part of the same call, so changing it alone means binding the state
// again.
void APIENTRY SetDepthStencilState(D3D10DDI_HDEVICE device, D3D10DDI_HDEPTHSTENCILSTATE state, UINT stencilRef);
// The unbind count is accepted to fit the slot's signature but not read: slots beyond count go out
// as null.
void APIENTRY SetRenderTargets(D3D10DDI_HDEVICE device, const D3D10DDI_HRENDERTARGETVIEW* targets, UINT count,
                               UINT unbindCount, D3D10DDI_HDEPTHSTENCILVIEW depthStencil);
// Render targets and unordered-access views are bound in one call because they share slots.
// uavIndex and uavCount say which handles are supplied, while uavFirstToSet and uavsUpdated give
// the range to bind. The unbind count is not read.
void APIENTRY SetRenderTargets11(D3D10DDI_HDEVICE device, const D3D10DDI_HRENDERTARGETVIEW* targets, UINT count,
                                 UINT unbindCount, D3D10DDI_HDEPTHSTENCILVIEW depthStencil,
                                 const D3D11DDI_HUNORDEREDACCESSVIEW* uavs, const UINT* initialCounts,
                                 UINT uavIndex, UINT uavCount, UINT uavFirstToSet, UINT uavsUpdated);
// Serves the compute stage only; the output merger's views come through SetRenderTargets11.
void APIENTRY CsSetUnorderedAccessViews(D3D10DDI_HDEVICE device, UINT startSlot, UINT count,
                                        const D3D11DDI_HUNORDEREDACCESSVIEW* views, const UINT* initialCounts);
// The query and the value are stored together, since Direct3D compares the query's result with the
// value to decide whether to skip later commands.
void APIENTRY SetPredication(D3D10DDI_HDEVICE device, D3D10DDI_HQUERY query, BOOL value);
}  // namespace DirectDdi10

// These specialisations have to be seen before anything asks for the member, or the primary
// template answers that it is not served. Each static_cast checks the entry against the slot's
// type, and for the stage setters the number picks the instance. The macro brings its own
// semicolon, so the lines have none.
TDN_DIRECT_DEVICE10(Draw, &DirectDdi10::Draw)
TDN_DIRECT_DEVICE10(DrawIndexed, &DirectDdi10::DrawIndexed)
TDN_DIRECT_DEVICE10(DrawInstanced, &DirectDdi10::DrawInstanced)
TDN_DIRECT_DEVICE10(DrawIndexedInstanced, &DirectDdi10::DrawIndexedInstanced)
TDN_DIRECT_DEVICE10(DrawAuto, &DirectDdi10::DrawAuto)
TDN_DIRECT_DEVICE10(DrawInstancedIndirect, &DirectDdi10::DrawInstancedIndirect)
TDN_DIRECT_DEVICE10(DrawIndexedInstancedIndirect, &DirectDdi10::DrawIndexedInstancedIndirect)
TDN_DIRECT_DEVICE10(Dispatch, &DirectDdi10::Dispatch)
TDN_DIRECT_DEVICE10(DispatchIndirect, &DirectDdi10::DispatchIndirect)

#define TDN_STAGE_SETTERS10(S, stage)                                                            \
    TDN_DIRECT_DEVICE10(S##SetShader, &DirectDdi10::SetShader<stage>)                            \
    TDN_DIRECT_DEVICE10(S##SetShaderWithIfaces, &DirectDdi10::SetShaderWithIfaces<stage>)        \
    TDN_DIRECT_DEVICE10(S##SetShaderResources, &DirectDdi10::SetShaderResources<stage>)          \
    TDN_DIRECT_DEVICE10(S##SetSamplers, &DirectDdi10::SetSamplers<stage>)                        \
    TDN_DIRECT_DEVICE10(S##SetConstantBuffers, &DirectDdi10::SetConstantBuffers<stage>)          \
    TDN_DIRECT_DEVICE10(S##SetConstantBuffers11_1, &DirectDdi10::SetConstantBuffers11_1<stage>)
TDN_STAGE_SETTERS10(Vs, 0)
TDN_STAGE_SETTERS10(Gs, 1)
TDN_STAGE_SETTERS10(Ps, 2)
TDN_STAGE_SETTERS10(Hs, 3)
TDN_STAGE_SETTERS10(Ds, 4)
TDN_STAGE_SETTERS10(Cs, 5)
#undef TDN_STAGE_SETTERS10

TDN_DIRECT_DEVICE10(IaSetTopology, &DirectDdi10::IaSetTopology)
TDN_DIRECT_DEVICE10(IaSetInputLayout, &DirectDdi10::IaSetInputLayout)
TDN_DIRECT_DEVICE10(IaSetVertexBuffers, &DirectDdi10::IaSetVertexBuffers)
TDN_DIRECT_DEVICE10(IaSetIndexBuffer, &DirectDdi10::IaSetIndexBuffer)
TDN_DIRECT_DEVICE10(SoSetTargets, &DirectDdi10::SoSetTargets)
TDN_DIRECT_DEVICE10(SetRasterizerState, &DirectDdi10::SetRasterizerState)
TDN_DIRECT_DEVICE10(SetViewports, &DirectDdi10::SetViewports)
TDN_DIRECT_DEVICE10(SetScissorRects, &DirectDdi10::SetScissorRects)
TDN_DIRECT_DEVICE10(SetBlendState, &DirectDdi10::SetBlendState)
TDN_DIRECT_DEVICE10(SetDepthStencilState, &DirectDdi10::SetDepthStencilState)
TDN_DIRECT_DEVICE10(SetRenderTargets, &DirectDdi10::SetRenderTargets)
TDN_DIRECT_DEVICE10(SetRenderTargets11, &DirectDdi10::SetRenderTargets11)
TDN_DIRECT_DEVICE10(CsSetUnorderedAccessViews, &DirectDdi10::CsSetUnorderedAccessViews)
TDN_DIRECT_DEVICE10(SetPredication, &DirectDdi10::SetPredication)

}  // namespace tdn
