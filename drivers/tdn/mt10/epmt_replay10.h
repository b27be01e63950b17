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
// The handlers of the inline commands of the presents, DXGI calls, device functions and
// extension entries.
#define TDN_EPMT_INLINE_HANDLERS(H)                                                                          \
    H(Present) H(Present1) H(Blt) H(Blt1) H(RotateResourceIdentities) H(OfferResources) H(TrimResidencySet)    \
    H(PresentMultiplaneOverlay) H(PresentMultiplaneOverlay1) H(DeviceFunc164) H(DeviceFunc175)                \
    H(DestroyShaderCacheSession) H(QueryGetData) H(SwitchGpuMode) H(ResetPipelineState) H(Extension8)          \
    H(Extension13) H(Extension14) H(Extension15) H(Extension18) H(Extension19) H(Extension34) H(Extension46)    \
    H(Extension47) H(Extension49) H(Extension50) H(Extension55) H(Extension58) H(Extension60) H(Extension61)    \
    H(Extension62) H(Extension70)
#define TDN_EPMT_DECLARE(name) void name(void* payload, MtCommand* command);
TDN_EPMT_HANDLERS(TDN_EPMT_DECLARE)
TDN_EPMT_INLINE_HANDLERS(TDN_EPMT_DECLARE)
#undef TDN_EPMT_DECLARE
}  // namespace EpMtReplay10

// What a command owns (an out-of-line block, a shared payload's references, an unmap's upload or
// rename block, an extension command's blocks) given back without running the call: for
// commands a worker whose consumer has ended takes back. Nothing for a command that owns
// nothing.
void EpMtReleaseCommand10(MtCommandHandler handler, void* payload);
// The same for the inline commands; false for a command that is not one of them.
bool EpMtReleaseInlineCommand10(MtCommandHandler handler, void* payload);
// The heap block behind a command's out-of-line block (its address in the 8 bytes before it)
// given back; nothing for null.
void EpMtFreeOutOfLine(void* block);
// Shaped as the worker's discard callback; the context is the device.
void EpMtDiscardCommand10(void* device, MtCommandHandler handler, void* payload);

}  // namespace tdn
