// The handlers of the Direct3D 10/11 EpMt commands. Each runs on the EpMt consumer thread with
// the command's payload and does the multi-GPU work the direct entry of its slot does, with the
// arguments the command holds; results are dropped (no queued call has a caller to answer).
#pragma once

#include "mt10/epmt_commands10.h"

namespace tdn {

namespace EpMtReplay10 {
#define TDN_EPMT_HANDLERS(H)                                                                                  \
    H(Draw) H(DrawIndexed) H(DrawInstanced) H(DrawIndexedInstanced) H(DrawInstancedIndirect)                   \
    H(DrawIndexedInstancedIndirect) H(Dispatch) H(DispatchIndirect) H(IaSetTopology) H(IaSetInputLayout)       \
    H(IaSetVertexBuffers) H(IaSetIndexBuffer) H(SetShader) H(SetShaderResources) H(SetSamplers)               \
    H(SetConstantBuffers) H(SoSetTargets) H(SetRenderTargets) H(SetRenderTargets11) H(CsSetUnorderedAccessViews) \
    H(SetViewports) H(SetScissorRects) H(SetRasterizerState) H(SetBlendState) H(SetDepthStencilState)          \
    H(SetPredication) H(Nothing) H(ClearRenderTargetView) H(ClearDepthStencilView)                            \
    H(ClearUnorderedAccessViewUint) H(ClearUnorderedAccessViewFloat) H(GenMips) H(ResourceReadAfterWriteHazard) \
    H(ShaderResourceViewReadAfterWriteHazard) H(ResourceResolveSubresource) H(ResourceCopy) H(ResourceConvert) \
    H(ResourceCopyRegion) H(ResourceConvertRegion) H(CopyStructureCount) H(QueryBegin) H(QueryEnd)            \
    H(ResourceUnmapRename) H(ResourceUnmapUpload) H(ClearView) H(Discard) H(VsSetShaderWithIfaces)            \
    H(GsSetShaderWithIfaces) H(PsSetShaderWithIfaces) H(HsSetShaderWithIfaces) H(DsSetShaderWithIfaces)       \
    H(CsSetShaderWithIfaces) H(ResourceUpdateSubresourceUP) H(DrawAuto) H(DestroyView) H(DestroyResource)         \
    H(DestroyShader) H(DestroyElementLayout) H(DestroyQuery) H(DestroySampler) H(DestroyDepthStencilState)     \
    H(DestroyBlendState) H(DestroyRasterizerState) H(SetMarker) H(SetMarkerMode) H(DeviceFunc167)              \
    H(DeviceFunc168) H(DeviceFunc169)
#define TDN_EPMT_DECLARE(name) void name(void* payload, MtCommand* command);
TDN_EPMT_HANDLERS(TDN_EPMT_DECLARE)
#undef TDN_EPMT_DECLARE
}  // namespace EpMtReplay10

// What a command owns (an out-of-line block, a shared payload's references) given back without
// running the call: for commands a worker whose consumer has ended takes back. Nothing for a
// command that owns nothing.
void EpMtReleaseCommand10(MtCommandHandler handler, void* payload);
// Shaped as the worker's discard callback; the context is the device.
void EpMtDiscardCommand10(void* device, MtCommandHandler handler, void* payload);

}  // namespace tdn
