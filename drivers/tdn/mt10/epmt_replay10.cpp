/*
 * Runs queued Direct3D 10/11 commands by reading each payload as one command struct and passing
 * its arguments on, mostly to the device's Broadcast calls, to the policy or to the direct entry
 * of the same slot. Work that needs a policy is dropped without an error when the device has none.
 * Handlers whose command owns an out-of-line block or a shared payload give it back after the call
 * that uses it. EpMtReleaseCommand10 gives the same things back for a command that did not run,
 * and picks the struct by comparing handler addresses. A command is therefore either run or
 * released, and a new handler whose command owns memory needs a branch there too.
 */
#include "mt10/epmt_replay10.h"

#include "adapter/mgpu_adapter.h"
#include "base/heap.h"
#include "core/entry_records.h"
#include "core/mgpu_copy_records.h"
#include "core/mgpu_objects.h"
#include "core/mgpu_policy.h"
#include "core/mgpu_query.h"
#include "core/mgpu_resource.h"
#include "core/mgpu_state_block.h"
#include "d3d10/mgpu_device10.h"
#include "ddi10/direct_ddi10.h"
#include "mt/gpu_queues.h"
#include "mt10/epmt_replay_util10.h"

#include <cstring>

namespace tdn {
namespace {

// The template argument alone decides how the payload is read, so a handler must name the same
// struct its command was recorded with.
template <typename Cmd>
Cmd* Cmd_(void* payload) {
    return CommandOf<Cmd>(payload);
}

using namespace EpMtRun;

// Takes the slot by address because a direct entry wants a DDI handle. Handlers that need the
// object itself use SlotObject on the slot instead.
template <typename H>
H Handle(CapturedHandle* slot) {
    return AsHandle<H>(slot);
}

// Common end of the draw handlers. The descriptor lives on the calling handler's stack, so it is
// valid only until Draw returns.
void RunDraw(MgpuDevice10* d, DrawDesc* desc) {
    if (d->Policy) d->Policy->Draw(desc);
}

void FreeOutOfLine(void* block) { EpMtFreeOutOfLine(block); }

// An unmap taken back unrun: its block goes back to the resource as if the map had not been
// made, unless the resource still holds it as its own.
void ReleaseUnmapBlock(MgpuDevice10* d, MgpuResource* r, UINT64 block, bool rename) {
    // A null resource or a zero block means there is nothing to give back, and the lock is not
    // touched.
    if (!r || !block) return;
    EnterCriticalSection(&r->ResourceLock);
    // For a rename the block is an MgpuAllocation. The comparison and the retirement share one
    // hold of the lock, so the current allocation cannot be swapped between them by a thread that
    // also takes it. If the block is already current, it stays with the resource.
    if (rename) {
        auto* a = reinterpret_cast<MgpuAllocation*>(block);
        if (a != r->CurrentAllocation) r->RetireRename(d, a);
        LeaveCriticalSection(&r->ResourceLock);
        return;
    }
    void* b = reinterpret_cast<void*>(block);
    // An upload block may still be the resource's own, as its CPU block or its pending one, and
    // releasing it then would leave the resource with a dead pointer. The answer is taken under
    // the lock and kept in a local, and the release runs after the lock is left.
    const bool held = b == r->CpuBlock || b == r->PendingBlock;
    LeaveCriticalSection(&r->ResourceLock);
    if (!held) MgpuResource::ReleaseUploadBlock(r, b);
}

// One reference per GPU slot of the adapter, each released behind that GPU's commands.
void ReleasePayloadPerGpu(MgpuDevice10* d, void* payload, UINT64 size) {
    MgpuPayloadRelease release = {payload, size};
    // With two GPU slots this makes two calls, for g = 0 and g = 1, which match the two references
    // the payload holds. Without an adapter the loop makes no call. The same release record on
    // this stack serves each of them.
    for (UINT g = 0; d->Adapter && g < d->Adapter->GetGpuSlotCount(); ++g) d->ReleaseSharedPayloadOnGpu(g, &release);
}

// Shared body of the six stage handlers, which differ only in the stage they pass. The class
// instances are put on the shader before the broadcast, so the shader is sent out with this call's
// interfaces and not those of an earlier one.
void ShaderWithIfaces(void* payload, UINT stage) {
    auto* c = Cmd_<EpMtShaderWithIfacesCmd>(payload);
    auto* shader = static_cast<MgpuShader*>(SlotObject(c->Shader));
    if (shader) {
        if (c->NumClassInstances > 0) shader->SetInterfaces(c->NumClassInstances, c->Interfaces, c->PointerData);
        else shader->ClassInstanceCount = 0;
    }
    // A null shader is broadcast too, so that clearing a stage reaches the device like setting
    // one.
    c->Device->BroadcastShader(stage, shader);
    // Freed last, once SetInterfaces and the broadcast have finished with the command's arrays.
    FreeOutOfLine(c->OutOfLine);
}

}  // namespace

namespace EpMtReplay10 {

// Args is positional and its meaning depends on Kind, so the order of the fills here must match
// what the policy reads for that kind. The descriptor is zeroed first, which leaves unused
// arguments at 0.
void Draw(void* payload, MtCommand*) {
    auto* c = Cmd_<EpMtDrawCmd>(payload);
    DrawDesc desc = {};
    desc.Kind = kDrawKindDraw;
    desc.Args[0] = c->VertexCount;
    desc.Args[1] = c->StartVertexLocation;
    RunDraw(c->Device, &desc);
}

void DrawIndexed(void* payload, MtCommand*) {
    auto* c = Cmd_<EpMtDrawIndexedCmd>(payload);
    DrawDesc desc = {};
    desc.Kind = kDrawKindIndexed;
    desc.Args[0] = c->IndexCount;
    desc.Args[1] = c->StartIndexLocation;
    // The base vertex may be negative and keeps its bits through the cast: -4 becomes 0xFFFFFFFC,
    // which is -4 again when read as signed.
    desc.Args[2] = UINT(c->BaseVertexLocation);
    RunDraw(c->Device, &desc);
}

void DrawInstanced(void* payload, MtCommand*) {
    auto* c = Cmd_<EpMtDrawInstancedCmd>(payload);
    DrawDesc desc = {};
    desc.Kind = kDrawKindInstanced;
    desc.Args[0] = c->VertexCountPerInstance;
    desc.Args[1] = c->InstanceCount;
    desc.Args[2] = c->StartVertexLocation;
    desc.Args[3] = c->StartInstanceLocation;
    RunDraw(c->Device, &desc);
}

void DrawIndexedInstanced(void* payload, MtCommand*) {
    auto* c = Cmd_<EpMtDrawIndexedInstancedCmd>(payload);
    DrawDesc desc = {};
    desc.Kind = kDrawKindIndexedInstanced;
    desc.Args[0] = c->IndexCountPerInstance;
    desc.Args[1] = c->InstanceCount;
    desc.Args[2] = c->StartIndexLocation;
    // The base vertex is at index 3 here but at index 2 in DrawIndexed, because the instance count
    // takes index 1 and moves the later arguments up by one.
    desc.Args[3] = UINT(c->BaseVertexLocation);
    desc.Args[4] = c->StartInstanceLocation;
    RunDraw(c->Device, &desc);
}

// The counts are in the argument buffer and not in the command, so this fills Indirect with the
// buffer object and the byte offset and sets no Args. The two callers differ only in the kind.
static void DrawIndirect(void* payload, UINT kind) {
    auto* c = Cmd_<EpMtIndirectCmd>(payload);
    DrawDesc desc = {};
    desc.Kind = kind;
    desc.Indirect.ArgumentBuffer = SlotObject(c->ArgumentBuffer);
    desc.Indirect.ArgumentOffset = c->AlignedByteOffsetForArgs;
    RunDraw(c->Device, &desc);
}
void DrawInstancedIndirect(void* payload, MtCommand*) { DrawIndirect(payload, kDrawKindInstancedIndirect); }
void DrawIndexedInstancedIndirect(void* payload, MtCommand*) {
    DrawIndirect(payload, kDrawKindIndexedInstancedIndirect);
}

// Compute work does not go through RunDraw: it calls the direct entry of its slot with the three
// group counts.
void Dispatch(void* payload, MtCommand*) {
    auto* c = Cmd_<EpMtDispatchCmd>(payload);
    Direct<PFND3D11DDI_DISPATCH, DeviceMember::Dispatch>()(DeviceHandle(c->Device), c->ThreadGroupCountX,
                                                           c->ThreadGroupCountY, c->ThreadGroupCountZ);
}

void DispatchIndirect(void* payload, MtCommand*) {
    // The same struct carries indirect draws and indirect dispatches. Here the buffer is passed on
    // as a handle, while DrawIndirect passes the object.
    auto* c = Cmd_<EpMtIndirectCmd>(payload);
    Direct<PFND3D11DDI_DISPATCHINDIRECT, DeviceMember::DispatchIndirect>()(
        DeviceHandle(c->Device), Handle<D3D10DDI_HRESOURCE>(c->ArgumentBuffer), c->AlignedByteOffsetForArgs);
}

void IaSetTopology(void* payload, MtCommand*) {
    auto* c = Cmd_<EpMtTopologyCmd>(payload);
    c->Device->BroadcastTopology(c->PrimitiveTopology);
}

void IaSetInputLayout(void* payload, MtCommand*) {
    auto* c = Cmd_<EpMtStateHandleCmd>(payload);
    Direct<PFND3D10DDI_SETINPUTLAYOUT, DeviceMember::IaSetInputLayout>()(DeviceHandle(c->Device),
                                                                         Handle<D3D10DDI_HELEMENTLAYOUT>(c->Object));
}

void IaSetVertexBuffers(void* payload, MtCommand*) {
    auto* c = Cmd_<EpMtVertexBuffersCmd>(payload);
    // The record points at the command's arrays and does not copy them, so both it and the payload
    // must outlive the broadcast. Its fields are filled by position, with the count last.
    MgpuVertexBuffersRecord record = {c->Buffers, c->Strides, c->Offsets, c->Extra, c->NumBuffers};
    c->Device->BroadcastVertexBuffers(c->StartSlot, &record);
}

void IaSetIndexBuffer(void* payload, MtCommand*) {
    auto* c = Cmd_<EpMtIndexBufferCmd>(payload);
    // The broadcast below takes no arguments, so the new binding has to be in the current state
    // block before it is called. Without a current state block the copy is skipped and the
    // broadcast still runs.
    if (MgpuStateBlock* b = c->Device->CurrentStateBlock) {
        static_assert(sizeof(b->IndexBuffer) == 24, "buffer, format, offset, no-validate word");
        // Copies 16 bytes starting at Buffer, which runs on into the fields after it: 8 for the
        // buffer, 4 for the format and 4 for the offset. The command's field order must therefore
        // stay the same as the state block's. The last 8 of the 24 bytes come from Zero.
        std::memcpy(b->IndexBuffer, &c->Buffer, 16);
        std::memcpy(b->IndexBuffer + 16, &c->Zero, 8);
    }
    c->Device->BroadcastIndexBuffer();
}

void SetShader(void* payload, MtCommand*) {
    auto* c = Cmd_<EpMtSetShaderCmd>(payload);
    c->Device->BroadcastShader(c->Stage, c->Shader);
}

void SetShaderResources(void* payload, MtCommand*) {
    // Shader resources and samplers share this command struct, and the stage travels inside it.
    // One handler thus serves all stages, and the handler chosen decides what the entries are.
    auto* c = Cmd_<EpMtSlotsCmd>(payload);
    MgpuSlotsRecord record = {c->Entries, c->Count};
    c->Device->BroadcastShaderResources(c->Stage, c->StartSlot, &record);
}

void SetSamplers(void* payload, MtCommand*) {
    auto* c = Cmd_<EpMtSlotsCmd>(payload);
    MgpuSlotsRecord record = {c->Entries, c->Count};
    c->Device->BroadcastSamplers(c->Stage, c->StartSlot, &record);
}

void SetConstantBuffers(void* payload, MtCommand*) {
    auto* c = Cmd_<EpMtConstantBuffersCmd>(payload);
    // FirstConstants and NumConstants are the per-buffer ranges of Direct3D 11.1, given in
    // constants of 16 bytes: a first constant of 16 starts 256 bytes into the buffer.
    c->Device->BroadcastConstantBuffers(c->Stage, c->StartSlot, c->NumBuffers, c->Buffers, c->FirstConstants,
                                        c->NumConstants);
}

void SoSetTargets(void* payload, MtCommand*) {
    auto* c = Cmd_<EpMtSoTargetsCmd>(payload);
    // The captured slots are read in place as an array of DDI handles. This holds only while one
    // slot has the size and layout of one handle, because otherwise each entry after the first
    // would be read from the wrong place.
    Direct<PFND3D10DDI_SO_SETTARGETS, DeviceMember::SoSetTargets>()(
        DeviceHandle(c->Device), c->NumTargets, c->ClearTargets,
        reinterpret_cast<const D3D10DDI_HRESOURCE*>(c->Targets), c->Offsets);
}

void SetRenderTargets(void* payload, MtCommand*) {
    auto* c = Cmd_<EpMtRenderTargetsCmd>(payload);
    Direct<PFND3D10DDI_SETRENDERTARGETS, DeviceMember::SetRenderTargets>()(
        DeviceHandle(c->Device), reinterpret_cast<const D3D10DDI_HRENDERTARGETVIEW*>(c->Targets), c->NumRTVs,
        c->ClearSlots, Handle<D3D10DDI_HDEPTHSTENCILVIEW>(c->DepthStencil));
}

void SetRenderTargets11(void* payload, MtCommand*) {
    auto* c = Cmd_<EpMtRenderTargets11Cmd>(payload);
    // Targets and Uavs are both captured slot arrays read as handle arrays, as in SoSetTargets.
    // The render targets, the depth view and the unordered access views go down in one call
    // because they share the output slots in Direct3D 11.
    Direct<PFND3D11DDI_SETRENDERTARGETS, DeviceMember::SetRenderTargets11>()(
        DeviceHandle(c->Device), reinterpret_cast<const D3D10DDI_HRENDERTARGETVIEW*>(c->Targets), c->NumRTVs,
        c->RTVNumberToUnbind, Handle<D3D10DDI_HDEPTHSTENCILVIEW>(c->DepthStencil),
        reinterpret_cast<const D3D11DDI_HUNORDEREDACCESSVIEW*>(c->Uavs), c->InitialCounts, c->UAVIndex, c->NumUAVs,
        c->UAVFirstToSet, c->UAVNumberUpdated);
}

void CsSetUnorderedAccessViews(void* payload, MtCommand*) {
    auto* c = Cmd_<EpMtCsUavsCmd>(payload);
    Direct<PFND3D11DDI_SETUNORDEREDACCESSVIEWS, DeviceMember::CsSetUnorderedAccessViews>()(
        DeviceHandle(c->Device), c->StartSlot, c->NumViews,
        reinterpret_cast<const D3D11DDI_HUNORDEREDACCESSVIEW*>(c->Views), c->InitialCounts);
}

void SetViewports(void* payload, MtCommand*) {
    auto* c = Cmd_<EpMtRectsCmd>(payload);
    // Here the count comes first and the entries second, the reverse of MgpuSlotsRecord. Viewports
    // and scissor rectangles use the same command struct, so only the handler tells which kind the
    // entries are.
    MgpuRectsRecord record = {c->Count, c->Entries, c->ClearCount};
    c->Device->BroadcastViewports(&record);
}

void SetScissorRects(void* payload, MtCommand*) {
    auto* c = Cmd_<EpMtRectsCmd>(payload);
    MgpuRectsRecord record = {c->Count, c->Entries, c->ClearCount};
    c->Device->BroadcastScissorRects(&record);
}

void SetRasterizerState(void* payload, MtCommand*) {
    auto* c = Cmd_<EpMtStateHandleCmd>(payload);
    Direct<PFND3D10DDI_SETRASTERIZERSTATE, DeviceMember::SetRasterizerState>()(
        DeviceHandle(c->Device), Handle<D3D10DDI_HRASTERIZERSTATE>(c->Object));
}

void SetBlendState(void* payload, MtCommand*) {
    auto* c = Cmd_<EpMtBlendStateCmd>(payload);
    void* state = SlotObject(c->State);
    // The record wants the address 8 bytes into the state object. A null state is tested first and
    // stays null, since adding 8 to it would give an address that looks valid.
    MgpuBlendRecord record = {state ? static_cast<BYTE*>(state) + 8 : nullptr, c->BlendFactor, c->SampleMask};
    c->Device->BroadcastBlendState(&record);
}

void SetDepthStencilState(void* payload, MtCommand*) {
    auto* c = Cmd_<EpMtDepthStencilStateCmd>(payload);
    Direct<PFND3D10DDI_SETDEPTHSTENCILSTATE, DeviceMember::SetDepthStencilState>()(
        DeviceHandle(c->Device), Handle<D3D10DDI_HDEPTHSTENCILSTATE>(c->State), c->StencilRef);
}

void SetPredication(void* payload, MtCommand*) {
    auto* c = Cmd_<EpMtPredicationCmd>(payload);
    Direct<PFND3D10DDI_SETPREDICATION, DeviceMember::SetPredication>()(
        DeviceHandle(c->Device), Handle<D3D10DDI_HQUERY>(c->Query), BOOL(c->PredicateValue));
}

// Leaves the payload unread, so a command queued with this handler has no effect beyond taking its
// turn in the queue.
void Nothing(void*, MtCommand*) {}

void ClearRenderTargetView(void* payload, MtCommand*) {
    auto* c = Cmd_<EpMtClearValuesCmd>(payload);
    Direct<PFND3D10DDI_CLEARRENDERTARGETVIEW, DeviceMember::ClearRenderTargetView>()(
        DeviceHandle(c->Device), Handle<D3D10DDI_HRENDERTARGETVIEW>(c->View), reinterpret_cast<FLOAT*>(c->Values));
}

void ClearDepthStencilView(void* payload, MtCommand*) {
    auto* c = Cmd_<EpMtClearDepthStencilCmd>(payload);
    Direct<PFND3D10DDI_CLEARDEPTHSTENCILVIEW, DeviceMember::ClearDepthStencilView>()(
        DeviceHandle(c->Device), Handle<D3D10DDI_HDEPTHSTENCILVIEW>(c->View), c->Flags, c->Depth, c->Stencil);
}

void ClearUnorderedAccessViewUint(void* payload, MtCommand*) {
    auto* c = Cmd_<EpMtClearValuesCmd>(payload);
    // The three view clears that use this struct share one Values field, and the cast reinterprets
    // its bits without converting them. A stored 1.0f has the bits 0x3F800000 and would reach this
    // entry as that integer, so the handler must match the kind of values recorded.
    Direct<PFND3D11DDI_CLEARUNORDEREDACCESSVIEWUINT, DeviceMember::ClearUnorderedAccessViewUint>()(
        DeviceHandle(c->Device), Handle<D3D11DDI_HUNORDEREDACCESSVIEW>(c->View), reinterpret_cast<UINT*>(c->Values));
}

void ClearUnorderedAccessViewFloat(void* payload, MtCommand*) {
    auto* c = Cmd_<EpMtClearValuesCmd>(payload);
    Direct<PFND3D11DDI_CLEARUNORDEREDACCESSVIEWFLOAT, DeviceMember::ClearUnorderedAccessViewFloat>()(
        DeviceHandle(c->Device), Handle<D3D11DDI_HUNORDEREDACCESSVIEW>(c->View), reinterpret_cast<FLOAT*>(c->Values));
}

void GenMips(void* payload, MtCommand*) {
    auto* c = Cmd_<EpMtOneHandleCmd>(payload);
    Direct<PFND3D10DDI_GENMIPS, DeviceMember::GenMips>()(DeviceHandle(c->Device),
                                                         Handle<D3D10DDI_HSHADERRESOURCEVIEW>(c->Object));
}

void ResourceReadAfterWriteHazard(void* payload, MtCommand*) {
    auto* c = Cmd_<EpMtOneHandleCmd>(payload);
    Direct<PFND3D10DDI_RESOURCEREADAFTERWRITEHAZARD, DeviceMember::ResourceReadAfterWriteHazard>()(
        DeviceHandle(c->Device), Handle<D3D10DDI_HRESOURCE>(c->Object));
}

void ShaderResourceViewReadAfterWriteHazard(void* payload, MtCommand*) {
    auto* c = Cmd_<EpMtTwoHandleCmd>(payload);
    // First and Second have no fixed role in this struct: here they are the view and its resource,
    // and in ResourceCopy and ResourceConvert they are the destination and the source.
    Direct<PFND3D10DDI_SHADERRESOURCEVIEWREADAFTERWRITEHAZARD, DeviceMember::ShaderResourceViewReadAfterWriteHazard>()(
        DeviceHandle(c->Device), Handle<D3D10DDI_HSHADERRESOURCEVIEW>(c->First), Handle<D3D10DDI_HRESOURCE>(c->Second));
}

void ResourceResolveSubresource(void* payload, MtCommand*) {
    auto* c = Cmd_<EpMtResolveCmd>(payload);
    Direct<PFND3D10DDI_RESOURCERESOLVESUBRESOURCE, DeviceMember::ResourceResolveSubresource>()(
        DeviceHandle(c->Device), Handle<D3D10DDI_HRESOURCE>(c->Destination), c->DstSubresource,
        Handle<D3D10DDI_HRESOURCE>(c->Source), c->SrcSubresource, DXGI_FORMAT(c->Format));
}

void ResourceCopy(void* payload, MtCommand*) {
    auto* c = Cmd_<EpMtTwoHandleCmd>(payload);
    Direct<PFND3D10DDI_RESOURCECOPY, DeviceMember::ResourceCopy>()(
        DeviceHandle(c->Device), Handle<D3D10DDI_HRESOURCE>(c->First), Handle<D3D10DDI_HRESOURCE>(c->Second));
}

void ResourceConvert(void* payload, MtCommand*) {
    auto* c = Cmd_<EpMtTwoHandleCmd>(payload);
    // Convert has the same signature as copy, so it uses the copy's function type. The
    // DeviceMember argument is what selects the other entry.
    Direct<PFND3D10DDI_RESOURCECOPY, DeviceMember::ResourceConvert>()(
        DeviceHandle(c->Device), Handle<D3D10DDI_HRESOURCE>(c->First), Handle<D3D10DDI_HRESOURCE>(c->Second));
}

// The command does not say whether it is a copy or a conversion. That is known only from the
// handler it was queued with, and the two wrappers below turn it into the flag.
static void CopyRegion(void* payload, BOOL convert) {
    auto* c = Cmd_<EpMtCopyRegionCmd>(payload);
    DirectDdi10::RouteResourceCopyRegion(c->Device, Handle<D3D10DDI_HRESOURCE>(c->Destination), c->DstSubresource, c->DstX,
                                         c->DstY, c->DstZ, Handle<D3D10DDI_HRESOURCE>(c->Source), c->SrcSubresource, c->Box,
                                         convert, c->CopyFlags);
}
void ResourceCopyRegion(void* payload, MtCommand*) { CopyRegion(payload, FALSE); }
void ResourceConvertRegion(void* payload, MtCommand*) { CopyRegion(payload, TRUE); }

void CopyStructureCount(void* payload, MtCommand*) {
    auto* c = Cmd_<EpMtStructureCountCmd>(payload);
    StructureCountRequest request = {static_cast<MgpuResource*>(SlotObject(c->Destination)), c->DstAlignedByteOffset,
                                     SlotObject(c->SourceView)};
    if (c->Device->Policy) c->Device->Policy->CopyStructureCount(&request);
}

void QueryBegin(void* payload, MtCommand*) {
    auto* c = Cmd_<EpMtOneHandleCmd>(payload);
    // An empty slot makes the command do nothing, here and in QueryEnd.
    if (auto* q = static_cast<MgpuQuery*>(SlotObject(c->Object))) MgpuQuery::Begin(q, c->Device, nullptr);
}

void QueryEnd(void* payload, MtCommand*) {
    auto* c = Cmd_<EpMtOneHandleCmd>(payload);
    if (auto* q = static_cast<MgpuQuery*>(SlotObject(c->Object))) MgpuQuery::End(q, c->Device, nullptr);
}

void ResourceUnmapRename(void* payload, MtCommand*) {
    auto* c = Cmd_<EpMtUnmapCmd>(payload);
    if (auto* r = static_cast<MgpuResource*>(c->Resource))
        r->ReplaceAllocation(c->Device, reinterpret_cast<MgpuAllocation*>(c->Block));
}

void ResourceUnmapUpload(void* payload, MtCommand*) {
    auto* c = Cmd_<EpMtUnmapCmd>(payload);
    if (auto* r = static_cast<MgpuResource*>(c->Resource))
        r->CommitUploadBlock(c->Device, reinterpret_cast<void*>(c->Block));
}

void ClearView(void* payload, MtCommand*) {
    auto* c = Cmd_<EpMtClearViewCmd>(payload);
    Direct<PFND3D11_1DDI_CLEARVIEW, DeviceMember::ClearView>()(DeviceHandle(c->Device), D3D11DDI_HANDLETYPE(c->ViewType),
                                                               c->View, c->Color, c->Rects, c->NumRects);
    // Must come after the call, which is given the command's rectangles. A command without an
    // out-of-line block holds null here, and freeing that does nothing.
    FreeOutOfLine(c->OutOfLine);
}

void Discard(void* payload, MtCommand*) {
    auto* c = Cmd_<EpMtDiscardCmd>(payload);
    Direct<PFND3D11_1DDI_DISCARD, DeviceMember::Discard>()(DeviceHandle(c->Device), D3D11DDI_HANDLETYPE(c->HandleType),
                                                           c->Object, c->Rects, c->NumRects);
    FreeOutOfLine(c->OutOfLine);
}

void VsSetShaderWithIfaces(void* payload, MtCommand*) { ShaderWithIfaces(payload, kStageVertex); }
void GsSetShaderWithIfaces(void* payload, MtCommand*) { ShaderWithIfaces(payload, kStageGeometry); }
void PsSetShaderWithIfaces(void* payload, MtCommand*) { ShaderWithIfaces(payload, kStagePixel); }
void HsSetShaderWithIfaces(void* payload, MtCommand*) { ShaderWithIfaces(payload, kStageHull); }
void DsSetShaderWithIfaces(void* payload, MtCommand*) { ShaderWithIfaces(payload, kStageDomain); }
void CsSetShaderWithIfaces(void* payload, MtCommand*) { ShaderWithIfaces(payload, kStageCompute); }

void ResourceUpdateSubresourceUP(void* payload, MtCommand*) {
    auto* c = Cmd_<EpMtUpdateCmd>(payload);
    MgpuUploadRecord request = {};
    request.Resource = static_cast<MgpuResource*>(SlotObject(c->Destination));
    request.Subresource = c->DstSubresource;
    request.Box = c->Box;
    request.Data = c->Data;
    request.RowPitch = c->RowPitch;
    request.DepthPitch = c->DepthPitch;
    request.SharedPayload = c->Payload;
    request.PayloadSize = c->PayloadSize;
    // Passes on only the low three flag bits: 0xB, for example, becomes 3.
    request.CopyFlags = c->CopyFlags & 7u;
    if (request.Resource && c->Device->Policy) c->Device->Policy->UpdateSubresourceUP(&request);
    // Runs even when the update was skipped for lack of a resource or policy, because the command
    // holds the references either way. It must follow the update, so that each GPU's release is
    // queued behind the commands that read the payload.
    if (c->Payload) ReleasePayloadPerGpu(c->Device, c->Payload, c->PayloadSize);
}

// The vertex count is not known to the caller of an auto draw, so only the kind is set and the
// arguments stay zero.
void DrawAuto(void* payload, MtCommand*) {
    auto* c = Cmd_<EpMtDeviceCmd>(payload);
    DrawDesc desc = {};
    desc.Kind = kDrawKindAuto;
    RunDraw(c->Device, &desc);
}

// The destroys run the direct entry of their slot on the kept object: the policy hears of the
// object first (not for untracked views), then the object goes.
#define TDN_EPMT_DESTROY(name, handleType, entryType)                                         \
    void name(void* payload, MtCommand*) {                                                     \
        auto* c = Cmd_<EpMtOneHandleCmd>(payload);                                             \
        Direct<entryType, DeviceMember::name>()(DeviceHandle(c->Device), Handle<handleType>(c->Object)); \
    }
// The macro uses the handler's name as the DeviceMember name as well, so the two must be spelled
// alike. The handle and entry types must fit that member, because the slot is converted to
// whatever type is given here.
TDN_EPMT_DESTROY(DestroyView, D3D10DDI_HSHADERRESOURCEVIEW, PFND3D10DDI_DESTROYSHADERRESOURCEVIEW)
TDN_EPMT_DESTROY(DestroyShader, D3D10DDI_HSHADER, PFND3D10DDI_DESTROYSHADER)
TDN_EPMT_DESTROY(DestroyElementLayout, D3D10DDI_HELEMENTLAYOUT, PFND3D10DDI_DESTROYELEMENTLAYOUT)
TDN_EPMT_DESTROY(DestroyQuery, D3D10DDI_HQUERY, PFND3D10DDI_DESTROYQUERY)
TDN_EPMT_DESTROY(DestroySampler, D3D10DDI_HSAMPLER, PFND3D10DDI_DESTROYSAMPLER)
TDN_EPMT_DESTROY(DestroyDepthStencilState, D3D10DDI_HDEPTHSTENCILSTATE, PFND3D10DDI_DESTROYDEPTHSTENCILSTATE)
TDN_EPMT_DESTROY(DestroyBlendState, D3D10DDI_HBLENDSTATE, PFND3D10DDI_DESTROYBLENDSTATE)
TDN_EPMT_DESTROY(DestroyRasterizerState, D3D10DDI_HRASTERIZERSTATE, PFND3D10DDI_DESTROYRASTERIZERSTATE)
#undef TDN_EPMT_DESTROY

void DestroyResource(void* payload, MtCommand*) {
    auto* c = Cmd_<EpMtOneHandleCmd>(payload);
    // Resources are not in the macro's list: this works on the object and not on a handle, and
    // calls DestroyResourceObject in place of a direct entry. An empty slot is skipped.
    if (auto* r = static_cast<MgpuResource*>(SlotObject(c->Object))) DirectDdi10::DestroyResourceObject(c->Device, r);
}

void SetMarker(void* payload, MtCommand*) { Cmd_<EpMtDeviceCmd>(payload)->Device->SetMarker(); }

void SetMarkerMode(void* payload, MtCommand*) {
    auto* c = Cmd_<EpMtMarkerModeCmd>(payload);
    c->Device->SetMarkerMode(c->Type, c->Flags);
}

void DeviceFunc167(void* payload, MtCommand*) {
    auto* c = Cmd_<EpMtDeviceValueCmd>(payload);
    c->Device->DeviceFunc167(UINT(c->Value));
}

void DeviceFunc168(void* payload, MtCommand*) {
    auto* c = Cmd_<EpMtKeyedResourceCmd>(payload);
    // Acquires the resource with the command's key, and DeviceFunc169 releases it through the same
    // struct. The object is read straight from the slot.
    c->Device->AcquireResource(static_cast<MgpuResource*>(c->Resource.Object), c->Key);
}

void DeviceFunc169(void* payload, MtCommand*) {
    auto* c = Cmd_<EpMtKeyedResourceCmd>(payload);
    c->Device->ReleaseResource(static_cast<MgpuResource*>(c->Resource.Object), c->Key);
}

}  // namespace EpMtReplay10

void EpMtFreeOutOfLine(void* block) {
    if (!block) return;
    void* raw = nullptr;
    // The usable block starts inside a larger heap block whose own address is kept in the 8 bytes
    // before it. If the heap returned 0x1000 and the block starts at 0x1010, the word at 0x1008
    // holds 0x1000, and that is the address to free.
    std::memcpy(&raw, static_cast<BYTE*>(block) - 8, sizeof raw);
    PrivateHeapFree(raw);
}

void EpMtReleaseCommand10(MtCommandHandler handler, void* payload) {
    using namespace EpMtReplay10;
    // The inline commands get the first look. A false answer means only that nothing was released
    // there, and the tests below then go on.
    if (EpMtReleaseInlineCommand10(handler, payload)) return;
    // Both unmap handlers share one struct, in which Block is either an allocation or an upload
    // block. The handler's address is the only thing that tells them apart.
    if (handler == &ResourceUnmapRename || handler == &ResourceUnmapUpload) {
        auto* c = Cmd_<EpMtUnmapCmd>(payload);
        ReleaseUnmapBlock(c->Device, static_cast<MgpuResource*>(c->Resource), c->Block,
                          handler == &ResourceUnmapRename);
    } else if (handler == &ClearView) {
        FreeOutOfLine(Cmd_<EpMtClearViewCmd>(payload)->OutOfLine);
    } else if (handler == &Discard) {
        FreeOutOfLine(Cmd_<EpMtDiscardCmd>(payload)->OutOfLine);
    } else if (handler == &VsSetShaderWithIfaces || handler == &GsSetShaderWithIfaces ||
               handler == &PsSetShaderWithIfaces || handler == &HsSetShaderWithIfaces ||
               handler == &DsSetShaderWithIfaces || handler == &CsSetShaderWithIfaces) {
        // The six stage handlers share one command struct, so one branch covers them. The shader
        // is left as it was, since its interfaces are set only when the command runs.
        FreeOutOfLine(Cmd_<EpMtShaderWithIfacesCmd>(payload)->OutOfLine);
    } else if (handler == &ResourceUpdateSubresourceUP) {
        auto* c = Cmd_<EpMtUpdateCmd>(payload);
        // No GPU command reads a payload whose update never ran: every reference goes here.
        if (c->Payload) {
            // The count must equal the one ReleasePayloadPerGpu uses, one reference per GPU slot:
            // with two slots the payload is released twice. These releases happen at once and are
            // not queued behind a GPU.
            const UINT refs = c->Device->Adapter ? c->Device->Adapter->GetGpuSlotCount() : 0;
            for (UINT i = 0; i < refs; ++i) ReleaseSharedPayload(c->Payload, c->PayloadSize);
        }
    }
}

// The context is ignored because the commands that need a device carry it in their payload.
void EpMtDiscardCommand10(void*, MtCommandHandler handler, void* payload) { EpMtReleaseCommand10(handler, payload); }

}  // namespace tdn
