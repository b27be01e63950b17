// The handlers of the Direct3D 10/11 device's per-GPU commands.
//
// A GPU worker runs each command by calling its handler with the payload (gpu_commands10.h).
// A handler makes the one vendor call the per-GPU operation recorded, in the form the direct
// path would have made it, and the handlers of the state setters then record the call in the
// GPU's GpuShadowState when that GPU's shadow is kept. The per-GPU operations run the same
// handlers on the calling thread when the GPU has no worker, so both routes do one thing.
#pragma once

#include "ddi/d3d10umddi.h"
#include "mt/mt_worker_thread.h"

namespace tdn {

// What the upload handlers ask of the layer's resources, registered by the resource code:
// the copy of a subresource from an upload block into a mapping, and the return of a block to
// the resource's pool. Without them the uploads map nothing and the blocks stay with their
// resource.
struct GpuUploadServices10 {
    void (*CopyBlockToMapping)(void* resource, UINT subresource, const void* block,
                               const D3D10DDI_MAPPED_SUBRESOURCE* mapped);
    void (*ReleaseUploadBlock)(void* resource, void* block);
};
void SetGpuUploadServices10(const GpuUploadServices10& services);

struct GpuMtReplay10 {
    // Generic calls; the call's result is dropped.
    static void Invoke0(void* payload, MtCommand* command);
    static void InvokeU32(void* payload, MtCommand* command);
    static void InvokeU32U32(void* payload, MtCommand* command);
    static void InvokeU32x3(void* payload, MtCommand* command);
    static void DrawInstanced(void* payload, MtCommand* command);
    static void DrawIndexedInstanced(void* payload, MtCommand* command);
    static void InvokePtr(void* payload, MtCommand* command);
    static void InvokePtrU32(void* payload, MtCommand* command);
    static void InvokePtrPtr(void* payload, MtCommand* command);
    static void ClearWithValues(void* payload, MtCommand* command);
    static void ClearDepthStencilView(void* payload, MtCommand* command);
    // The vendor's destroy, then the block's heap memory (nothing for a null block).
    static void DestroyObject(void* payload, MtCommand* command);
    static void ClearView(void* payload, MtCommand* command);
    static void Discard(void* payload, MtCommand* command);
    static void CopyStructureCount(void* payload, MtCommand* command);
    static void ResourceCopyRegion(void* payload, MtCommand* command);
    static void ResourceCopyRegion11_1(void* payload, MtCommand* command);
    static void ResourceResolveSubresource(void* payload, MtCommand* command);
    static void ResourceUpdateSubresourceUP(void* payload, MtCommand* command);
    static void ResourceUpdateSubresourceUP11_1(void* payload, MtCommand* command);
    static void DeviceFunc175(void* payload, MtCommand* command);
    // Function(address of the argument record kept in the command).
    static void InvokeDxgi(void* payload, MtCommand* command);
    // The present handshake: wait for the wait event (when given), present, set the signal and
    // done events given. Present1 also holds the GPU's IgnoreErrors entry at 1 around the call;
    // the overlay present has only a done event.
    static void Present(void* payload, MtCommand* command);
    static void Present1(void* payload, MtCommand* command);
    static void PresentMultiplaneOverlay(void* payload, MtCommand* command);
    // Maps subresource 0 of a buffer, copies the bytes in and unmaps; a map that gave no
    // memory copies nothing and is not unmapped.
    static void UploadLinear(void* payload, MtCommand* command);
    // The same for one subresource, copied from the upload block by the resource; a refused map
    // again copies nothing and is not unmapped.
    static void UploadSubresource(void* payload, MtCommand* command);
    // Gives the upload block back to its resource when this is the last GPU to release it.
    static void ReleaseUploadBlock(void* payload, MtCommand* command);
    // A driver-extension command: the extension channel does not serve it, so the handler only
    // names itself as not implemented on the debug output and calls no driver.
    static void DriverExtension(void* payload, MtCommand* command);

    // State setters: the call, then the shadow record.
    static void IaSetTopology(void* payload, MtCommand* command);
    static void IaSetInputLayout(void* payload, MtCommand* command);
    static void IaSetIndexBuffer(void* payload, MtCommand* command);
    static void IaSetVertexBuffers(void* payload, MtCommand* command);
    static void SetRasterizerState(void* payload, MtCommand* command);
    static void SetDepthStencilState(void* payload, MtCommand* command);
    static void SetBlendState(void* payload, MtCommand* command);
    static void SetViewports(void* payload, MtCommand* command);
    static void SetScissorRects(void* payload, MtCommand* command);
    static void SetRenderTargets(void* payload, MtCommand* command);
    static void SetRenderTargets11(void* payload, MtCommand* command);
    static void SoSetTargets(void* payload, MtCommand* command);
    static void CsSetUnorderedAccessViews(void* payload, MtCommand* command);
    static void SetShader(void* payload, MtCommand* command);
    static void SetShaderWithIfaces(void* payload, MtCommand* command);
    static void SetShaderResources(void* payload, MtCommand* command);
    static void SetSamplers(void* payload, MtCommand* command);
    static void SetConstantBuffers(void* payload, MtCommand* command);
    static void SetConstantBuffers11_1(void* payload, MtCommand* command);
};

}  // namespace tdn
