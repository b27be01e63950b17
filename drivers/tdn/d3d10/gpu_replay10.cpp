/*
 * Turns recorded per-GPU commands back into vendor driver calls. A handler casts its payload to
 * the record type it was queued with, takes the entry point and device handle from that record,
 * and passes the recorded arguments on in the vendor's order. The state setters then give the same
 * values to the GPU's shadow, which they find through the record's Tail, so the shadow changes in
 * the order the commands run. The upload handlers depend on a file-wide callback table that must
 * be registered before they run. The present handlers put event waits and sets around the vendor
 * call.
 */
#include "d3d10/gpu_replay10.h"

#include "base/heap.h"
#include "base/system_services.h"
#include "d3d10/gpu_commands10.h"
#include "d3d10/mgpu_device10.h"

#include <cstring>

namespace tdn {

namespace {

// The cast is unchecked, so whoever queues a command must pair the handler with its own record
// type. ResourceCopyOnGpu, for example, queues InvokePtrPtr together with sizeof(CmdInvokePtrPtr).
// A mismatch compiles and then reads the wrong fields.
template <typename P>
P* As(void* payload) {
    return static_cast<P*>(payload);
}

// The record keeps the entry point untyped, so Fn must repeat the vendor function's parameters and
// APIENTRY convention exactly. The compiler cannot notice a wrong signature here.
template <typename Fn>
Fn FunctionOf(const GpuCallHead* head) {
    return reinterpret_cast<Fn>(head->Function);
}

// A stored handle as the vendor's handle record.
template <typename H>
H Handle(const void* h) {
    // The DDI handle types hold a single pointer, which the braces fill. The const_cast is needed
    // because that member is a plain void*; nothing is written through it here.
    return H{const_cast<void*>(h)};
}
template <typename H>
H Handle(UINT64 h) {
    return H{reinterpret_cast<void*>(h)};
}

// Gives null when the record carries no device, or when ShadowRecord has none for the GPU.
// Handlers that write shadow fields themselves must test the result before the first write.
GpuShadowState* ShadowOf(const GpuShadowTail& tail) { return tail.Device ? tail.Device->ShadowRecord(tail.Gpu) : nullptr; }

using HDev = D3D10DDI_HDEVICE;

}  // namespace

// The generic handlers from here on differ in signature alone: the device handle goes first, then
// the recorded words or pointers. One handler can therefore serve several vendor entries that
// share a signature.
void GpuMtReplay10::Invoke0(void* payload, MtCommand*) {
    auto* p = As<CmdInvoke0>(payload);
    FunctionOf<void(APIENTRY*)(HDev)>(p)(p->Handle);
}

void GpuMtReplay10::InvokeU32(void* payload, MtCommand*) {
    auto* p = As<CmdInvokeU32>(payload);
    FunctionOf<void(APIENTRY*)(HDev, UINT)>(p)(p->Handle, p->A);
}

void GpuMtReplay10::InvokeU32U32(void* payload, MtCommand*) {
    auto* p = As<CmdInvokeU32U32>(payload);
    FunctionOf<void(APIENTRY*)(HDev, UINT, UINT)>(p)(p->Handle, p->A, p->B);
}

void GpuMtReplay10::InvokeU32x3(void* payload, MtCommand*) {
    auto* p = As<CmdInvokeU32x3>(payload);
    FunctionOf<void(APIENTRY*)(HDev, UINT, UINT, UINT)>(p)(p->Handle, p->A, p->B, p->C);
}

void GpuMtReplay10::DrawInstanced(void* payload, MtCommand*) {
    auto* p = As<CmdDrawInstanced>(payload);
    FunctionOf<void(APIENTRY*)(HDev, UINT, UINT, UINT, UINT)>(p)(p->Handle, p->A, p->B, p->C, p->D);
}

// In the D3D10 DDI the fourth number after the device is the base vertex, a signed INT. Passing it
// as UINT keeps its bits: a base vertex of -1 is recorded as 0xFFFFFFFF and the driver reads it as
// -1 again.
void GpuMtReplay10::DrawIndexedInstanced(void* payload, MtCommand*) {
    auto* p = As<CmdDrawIndexedInstanced>(payload);
    FunctionOf<void(APIENTRY*)(HDev, UINT, UINT, UINT, UINT, UINT)>(p)(p->Handle, p->A, p->B, p->C, p->D, p->E);
}

// A void* can be passed where the vendor expects a handle type, because those types hold one
// pointer and the Windows calling conventions pass them the way they pass a pointer.
void GpuMtReplay10::InvokePtr(void* payload, MtCommand*) {
    auto* p = As<CmdInvokePtr>(payload);
    FunctionOf<void(APIENTRY*)(HDev, void*)>(p)(p->Handle, p->P);
}

void GpuMtReplay10::InvokePtrU32(void* payload, MtCommand*) {
    auto* p = As<CmdInvokePtrU32>(payload);
    FunctionOf<void(APIENTRY*)(HDev, void*, UINT)>(p)(p->Handle, p->P, p->A);
}

void GpuMtReplay10::InvokePtrPtr(void* payload, MtCommand*) {
    auto* p = As<CmdInvokePtrPtr>(payload);
    FunctionOf<void(APIENTRY*)(HDev, void*, void*)>(p)(p->Handle, p->P, p->Q);
}

// The values go by pointer as raw 32-bit words. A float stored among them reaches the driver with
// its bits unchanged, since no integer conversion takes place.
void GpuMtReplay10::ClearWithValues(void* payload, MtCommand*) {
    auto* p = As<CmdClearWithValues>(payload);
    FunctionOf<void(APIENTRY*)(HDev, void*, UINT*)>(p)(p->Handle, p->View, p->Values);
}

void GpuMtReplay10::ClearDepthStencilView(void* payload, MtCommand*) {
    auto* p = As<CmdClearDepthStencilView>(payload);
    FunctionOf<PFND3D10DDI_CLEARDEPTHSTENCILVIEW>(p)(p->Handle, Handle<D3D10DDI_HDEPTHSTENCILVIEW>(p->View), p->Flags,
                                                     p->Depth, p->Stencil);
}

// Destruction runs as a command, so commands queued earlier for this GPU have already made their
// calls with the object.
void GpuMtReplay10::DestroyObject(void* payload, MtCommand*) {
    auto* p = As<CmdDestroyObject>(payload);
    FunctionOf<void(APIENTRY*)(HDev, void*)>(p)(p->Handle, p->Block);
    // The vendor's object lives inside this block, so the memory may go only after the vendor's
    // destroy has returned.
    FreeAligned(p->Block);
}

// HandleType travels with the untyped View because one entry serves several kinds of view, and the
// driver needs the type to interpret the pointer.
void GpuMtReplay10::ClearView(void* payload, MtCommand*) {
    auto* p = As<CmdClearView>(payload);
    FunctionOf<void(APIENTRY*)(HDev, UINT, void*, const UINT*, const D3D10_DDI_RECT*, UINT)>(p)(
        p->Handle, p->HandleType, p->View, p->Colour, p->Rects, p->RectCount);
}

void GpuMtReplay10::Discard(void* payload, MtCommand*) {
    auto* p = As<CmdDiscard>(payload);
    FunctionOf<void(APIENTRY*)(HDev, UINT, void*, const D3D10_DDI_RECT*, UINT)>(p)(p->Handle, p->HandleType, p->Object,
                                                                                   p->Rects, p->RectCount);
}

void GpuMtReplay10::CopyStructureCount(void* payload, MtCommand*) {
    auto* p = As<CmdCopyStructureCount>(payload);
    FunctionOf<void(APIENTRY*)(HDev, void*, UINT, void*)>(p)(p->Handle, p->Buffer, p->Offset, p->View);
}

// Box is handed over as a pointer. What it points at must stay valid until the worker reaches the
// command, which can be after the recording call has returned.
void GpuMtReplay10::ResourceCopyRegion(void* payload, MtCommand*) {
    auto* p = As<CmdResourceCopyRegion>(payload);
    FunctionOf<void(APIENTRY*)(HDev, void*, UINT, UINT, UINT, UINT, void*, UINT, const D3D10_DDI_BOX*)>(p)(
        p->Handle, p->Destination, p->DestinationSubresource, p->X, p->Y, p->Z, p->Source, p->SourceSubresource, p->Box);
}

// Shares its record with the plain form and adds the trailing CopyFlags. The handler must be
// chosen to match the vendor entry stored in Function, because the two signatures differ in
// length.
void GpuMtReplay10::ResourceCopyRegion11_1(void* payload, MtCommand*) {
    auto* p = As<CmdResourceCopyRegion>(payload);
    FunctionOf<void(APIENTRY*)(HDev, void*, UINT, UINT, UINT, UINT, void*, UINT, const D3D10_DDI_BOX*, UINT)>(p)(
        p->Handle, p->Destination, p->DestinationSubresource, p->X, p->Y, p->Z, p->Source, p->SourceSubresource, p->Box,
        p->CopyFlags);
}

void GpuMtReplay10::ResourceResolveSubresource(void* payload, MtCommand*) {
    auto* p = As<CmdResourceResolveSubresource>(payload);
    FunctionOf<void(APIENTRY*)(HDev, void*, UINT, void*, UINT, UINT)>(p)(
        p->Handle, p->Destination, p->DestinationSubresource, p->Source, p->SourceSubresource, p->Format);
}

// Data is read by the vendor during this call, not at recording time, so the bytes must outlive
// the queueing.
void GpuMtReplay10::ResourceUpdateSubresourceUP(void* payload, MtCommand*) {
    auto* p = As<CmdResourceUpdateSubresourceUP>(payload);
    FunctionOf<void(APIENTRY*)(HDev, void*, UINT, const D3D10_DDI_BOX*, const void*, UINT, UINT)>(p)(
        p->Handle, p->Destination, p->Subresource, p->Box, p->Data, p->RowPitch, p->DepthPitch);
}

void GpuMtReplay10::ResourceUpdateSubresourceUP11_1(void* payload, MtCommand*) {
    auto* p = As<CmdResourceUpdateSubresourceUP>(payload);
    FunctionOf<void(APIENTRY*)(HDev, void*, UINT, const D3D10_DDI_BOX*, const void*, UINT, UINT, UINT)>(p)(
        p->Handle, p->Destination, p->Subresource, p->Box, p->Data, p->RowPitch, p->DepthPitch, p->CopyFlags);
}

void GpuMtReplay10::DeviceFunc175(void* payload, MtCommand*) {
    auto* p = As<CmdDeviceFunc175>(payload);
    FunctionOf<void(APIENTRY*)(HDev, void*, UINT, UINT, UINT, void*)>(p)(p->Handle, p->P, p->A, p->B, p->C, p->Q);
}

// DXGI entries take a single pointer to an argument structure and no separate device handle. The
// record returned by Record() must therefore already hold the vendor's device handle.
void GpuMtReplay10::InvokeDxgi(void* payload, MtCommand*) {
    auto* p = As<CmdInvokeDxgi>(payload);
    reinterpret_cast<HRESULT(APIENTRY*)(void*)>(p->Function)(p->Record());
}

namespace {

// The cell is the address of a handle, so the handle is read when the command runs, not when it
// was recorded. A null cell or an empty one means that there is nothing to signal.
void SetEventCell(HANDLE* cell) {
    if (cell && *cell) SetEvent(*cell);
}

}  // namespace

namespace {

// The wait has no timeout. If the event is not set by someone else, this GPU's worker stops here
// and the commands behind this one do not run.
void WaitEventCell(HANDLE* cell) {
    if (cell && *cell) WaitForSingleObject(*cell, INFINITE);
}

}  // namespace

void GpuMtReplay10::Present(void* payload, MtCommand*) {
    auto* p = As<CmdPresent>(payload);
    WaitEventCell(p->WaitEvent);
    reinterpret_cast<HRESULT(APIENTRY*)(void*)>(p->Function)(p->Record());
    // The present's result is not looked at, so both events are set even after a failed present. A
    // thread waiting on them is not left hanging by the failure.
    SetEventCell(p->SignalEvent);
    SetEventCell(p->DoneEvent);
}

void GpuMtReplay10::Present1(void* payload, MtCommand*) {
    auto* p = As<CmdPresent1>(payload);
    WaitEventCell(p->WaitEvent);
    auto* ignore = reinterpret_cast<volatile LONG*>(p->IgnoreErrors);
    // Raised after the wait, so the time the worker spends blocked on another event is not covered
    // by the flag. The exchange is interlocked because other threads may read the entry meanwhile.
    if (ignore) InterlockedExchange(ignore, 1);
    reinterpret_cast<HRESULT(APIENTRY*)(void*)>(p->Function)(p->Record());
    // Lowered before the events are set, so a thread woken by them already finds the entry at 0.
    // It is a switch and not a count: it goes to 0 whatever it held before.
    if (ignore) InterlockedExchange(ignore, 0);
    SetEventCell(p->SignalEvent);
    SetEventCell(p->DoneEvent);
}

void GpuMtReplay10::PresentMultiplaneOverlay(void* payload, MtCommand*) {
    auto* p = As<CmdPresentMultiplaneOverlay>(payload);
    reinterpret_cast<HRESULT(APIENTRY*)(void*)>(p->Function)(p->Record());
    SetEventCell(p->DoneEvent);
}

namespace {

// The vendor's map of one subresource for writing, `copy` into the mapping, the vendor's unmap.
// A map the vendor refused gives no memory: nothing is copied, and what was not mapped is not
// unmapped.
template <typename Copy>
void MapCopyUnmap(void* map, void* unmap, D3D10DDI_HDEVICE device, void* resource, UINT subresource, UINT mapType,
                  Copy&& copy) {
    // The DDI map returns nothing, so pData is the one sign of success available here. Clearing
    // the structure first makes a refused map read as null, not as stack garbage.
    D3D10DDI_MAPPED_SUBRESOURCE mapped = {};
    reinterpret_cast<PFND3D10DDI_RESOURCEMAP>(map)(device, Handle<D3D10DDI_HRESOURCE>(resource), subresource,
                                                   static_cast<D3D10_DDI_MAP>(mapType), 0, &mapped);
    if (!mapped.pData) return;
    // The pointer and pitches in mapped hold only until the unmap below, so copy must finish its
    // work before it returns and must not keep them.
    copy(mapped);
    reinterpret_cast<PFND3D10DDI_RESOURCEUNMAP>(unmap)(device, Handle<D3D10DDI_HRESOURCE>(resource), subresource);
}

// Both callbacks are null until SetGpuUploadServices10 runs. The table is read by workers without
// a lock, so it has to be set before uploads are queued.
GpuUploadServices10 UploadServices = {};

}  // namespace

void GpuMtReplay10::UploadLinear(void* payload, MtCommand*) {
    auto* p = static_cast<CmdUploadLinear*>(payload);
    MapCopyUnmap(p->Map, p->Unmap, p->Handle, p->Resource, 0, p->MapType, [&](const D3D10DDI_MAPPED_SUBRESOURCE& m) {
        // With a null source or a zero count the buffer is still mapped and unmapped. Under a
        // discard map that leaves its contents undefined.
        if (p->Source && p->ByteCount) std::memcpy(m.pData, p->Source, p->ByteCount);
    });
}

void SetGpuUploadServices10(const GpuUploadServices10& services) { UploadServices = services; }

void GpuMtReplay10::UploadSubresource(void* payload, MtCommand*) {
    auto* p = static_cast<CmdUploadSubresource*>(payload);
    // Leaves before the map is made. Mapping with discard and then copying nothing would throw
    // away the subresource's old contents.
    if (!UploadServices.CopyBlockToMapping) return;
    // Discard lets the driver hand out fresh memory. No-overwrite keeps the current memory and
    // promises that data the GPU may still be reading is left alone, so the uploader must hold to
    // that.
    const UINT type = p->Discard ? D3D10_DDI_MAP_WRITE_DISCARD : D3D10_DDI_MAP_WRITE_NOOVERWRITE;
    MapCopyUnmap(p->Map, p->Unmap, p->Handle, p->ResourceHandle, p->Subresource, type,
                 [&](const D3D10DDI_MAPPED_SUBRESOURCE& m) {
                     // The callback receives the whole mapping, not just the pointer, because the
                     // vendor chooses the row and depth pitch and the copy has to follow them.
                     UploadServices.CopyBlockToMapping(p->Resource, p->Subresource, p->Block, &m);
                 });
}

void GpuMtReplay10::ReleaseUploadBlock(void* payload, MtCommand*) {
    auto* p = static_cast<CmdReleaseUploadBlock*>(payload);
    if (!p->Block) return;
    if (!p->ReleaseNow) {
        // The GPUs that share the block count down; the one that takes the count to 0 returns it.
        auto* count = reinterpret_cast<volatile LONG*>(static_cast<BYTE*>(p->Block) + p->CountOffset);
        // With two GPUs sharing a block the count starts at 2: the first decrement gives 1 and
        // leaves, the second gives 0 and goes on to the release. The atomic decrement ensures that
        // just one worker sees the 0.
        if (InterlockedDecrement(count) != 0) return;
    }
    if (UploadServices.ReleaseUploadBlock) UploadServices.ReleaseUploadBlock(p->Resource, p->Block);
}

void GpuMtReplay10::IaSetTopology(void* payload, MtCommand*) {
    auto* p = As<CmdIaSetTopology>(payload);
    FunctionOf<PFND3D10DDI_IA_SETTOPOLOGY>(p)(p->Handle, static_cast<D3D10_DDI_PRIMITIVE_TOPOLOGY>(p->Topology));
    // The shadow takes the value from the record and not from the driver, so it holds what was
    // asked for even if the driver rejected the call.
    if (GpuShadowState* s = ShadowOf(p->Tail)) s->Topology = p->Topology;
}

void GpuMtReplay10::IaSetInputLayout(void* payload, MtCommand*) {
    auto* p = As<CmdSetObject>(payload);
    FunctionOf<PFND3D10DDI_SETINPUTLAYOUT>(p)(p->Handle, Handle<D3D10DDI_HELEMENTLAYOUT>(p->Object));
    // The shadow keeps handles as 64-bit integers, hence the conversion back from the pointer form
    // the vendor call needed.
    if (GpuShadowState* s = ShadowOf(p->Tail)) s->InputLayout = reinterpret_cast<UINT64>(p->Object);
}

void GpuMtReplay10::IaSetIndexBuffer(void* payload, MtCommand*) {
    auto* p = As<CmdIaSetIndexBuffer>(payload);
    FunctionOf<PFND3D10DDI_IA_SETINDEXBUFFER>(p)(p->Handle, Handle<D3D10DDI_HRESOURCE>(p->Buffer),
                                                 static_cast<DXGI_FORMAT>(p->Format), p->Offset);
    if (GpuShadowState* s = ShadowOf(p->Tail)) {
        s->IndexBuffer = reinterpret_cast<UINT64>(p->Buffer);
        s->IndexFormat = p->Format;
        s->IndexOffset = p->Offset;
    }
}

// Buffers is an array of 64-bit values passed where the vendor expects an array of handles. In a
// 64-bit process both have the same layout, one pointer-sized value per slot, so no conversion is
// needed.
void GpuMtReplay10::IaSetVertexBuffers(void* payload, MtCommand*) {
    auto* p = As<CmdIaSetVertexBuffers>(payload);
    FunctionOf<void(APIENTRY*)(HDev, UINT, UINT, const UINT64*, const UINT*, const UINT*)>(p)(
        p->Handle, p->First, p->Count, p->Buffers, p->Strides, p->Offsets);
    ShadowSetVertexBuffers(ShadowOf(p->Tail), p->First, p->Count, p->Buffers, p->Strides, p->Offsets);
}

void GpuMtReplay10::SetRasterizerState(void* payload, MtCommand*) {
    auto* p = As<CmdSetObject>(payload);
    FunctionOf<PFND3D10DDI_SETRASTERIZERSTATE>(p)(p->Handle, Handle<D3D10DDI_HRASTERIZERSTATE>(p->Object));
    if (GpuShadowState* s = ShadowOf(p->Tail)) s->RasterizerState = reinterpret_cast<UINT64>(p->Object);
}

void GpuMtReplay10::SetDepthStencilState(void* payload, MtCommand*) {
    auto* p = As<CmdSetDepthStencilState>(payload);
    FunctionOf<PFND3D10DDI_SETDEPTHSTENCILSTATE>(p)(p->Handle, Handle<D3D10DDI_HDEPTHSTENCILSTATE>(p->State),
                                                    p->StencilRef);
    if (GpuShadowState* s = ShadowOf(p->Tail)) {
        s->DepthStencilState = reinterpret_cast<UINT64>(p->State);
        s->StencilRef = p->StencilRef;
    }
}

void GpuMtReplay10::SetBlendState(void* payload, MtCommand*) {
    auto* p = As<CmdSetBlendState>(payload);
    FunctionOf<PFND3D10DDI_SETBLENDSTATE>(p)(p->Handle, Handle<D3D10DDI_HBLENDSTATE>(p->State), p->Factor,
                                             p->SampleMask);
    if (GpuShadowState* s = ShadowOf(p->Tail)) {
        s->BlendState = reinterpret_cast<UINT64>(p->State);
        // The factors are copied one by one, because the record's memory belongs to the command
        // and cannot be relied on once the command is done.
        for (UINT i = 0; i < 4; ++i) s->BlendFactor[i] = p->Factor[i];
        s->SampleMask = p->SampleMask;
    }
}

// CmdSetRects also serves the scissor handler. Entries is untyped, so the handler alone decides
// whether it is read as viewports or as rectangles.
void GpuMtReplay10::SetViewports(void* payload, MtCommand*) {
    auto* p = As<CmdSetRects>(payload);
    const auto* viewports = static_cast<const D3D10_DDI_VIEWPORT*>(p->Entries);
    FunctionOf<PFND3D10DDI_SETVIEWPORTS>(p)(p->Handle, p->Count, p->ClearCount, viewports);
    // Count and the entries reach the shadow, while ClearCount goes to the vendor alone.
    ShadowSetViewports(ShadowOf(p->Tail), p->Count, viewports);
}

void GpuMtReplay10::SetScissorRects(void* payload, MtCommand*) {
    auto* p = As<CmdSetRects>(payload);
    const auto* rects = static_cast<const D3D10_DDI_RECT*>(p->Entries);
    FunctionOf<PFND3D10DDI_SETSCISSORRECTS>(p)(p->Handle, p->Count, p->ClearCount, rects);
    ShadowSetScissorRects(ShadowOf(p->Tail), p->Count, rects);
}

void GpuMtReplay10::SetRenderTargets(void* payload, MtCommand*) {
    auto* p = As<CmdSetRenderTargets>(payload);
    FunctionOf<void(APIENTRY*)(HDev, const UINT64*, UINT, UINT, void*)>(p)(p->Handle, p->Views, p->Count,
                                                                           p->ClearCount, p->DepthStencilView);
    // This form binds no unordered-access views: the record's range is cleared.
    ShadowSetRenderTargets(ShadowOf(p->Tail), p->Views, p->Count, p->ClearCount,
                           reinterpret_cast<UINT64>(p->DepthStencilView), nullptr, nullptr, 0, 0, 0);
}

void GpuMtReplay10::SetRenderTargets11(void* payload, MtCommand*) {
    auto* p = As<CmdSetRenderTargets11>(payload);
    FunctionOf<void(APIENTRY*)(HDev, const UINT64*, UINT, UINT, void*, const UINT64*, const UINT*, UINT, UINT, UINT,
                               UINT)>(p)(p->Handle, p->Views, p->Count, p->ClearCount, p->DepthStencilView, p->Uavs,
                                         p->InitialCounts, p->UavIndex, p->UavCount, p->UavFirstToSet, p->UavsUpdated);
    // The render targets are set from slot 0 and none is unbound explicitly; the slots the
    // call updates past them are the unordered-access range.
    ShadowSetRenderTargets(ShadowOf(p->Tail), p->Views, p->Count, 0, reinterpret_cast<UINT64>(p->DepthStencilView),
                           p->Uavs, p->InitialCounts, p->UavIndex, p->UavCount, p->UavsUpdated);
}

void GpuMtReplay10::SoSetTargets(void* payload, MtCommand*) {
    auto* p = As<CmdSoSetTargets>(payload);
    FunctionOf<void(APIENTRY*)(HDev, UINT, UINT, const UINT64*, const UINT*)>(p)(p->Handle, p->Count, p->ClearCount,
                                                                                 p->Targets, p->Offsets);
    ShadowSetSoTargets(ShadowOf(p->Tail), p->Count, p->ClearCount, p->Targets, p->Offsets);
}

void GpuMtReplay10::CsSetUnorderedAccessViews(void* payload, MtCommand*) {
    auto* p = As<CmdCsSetUnorderedAccessViews>(payload);
    FunctionOf<void(APIENTRY*)(HDev, UINT, UINT, const UINT64*, const UINT*)>(p)(p->Handle, p->First, p->Count,
                                                                                 p->Views, p->InitialCounts);
    ShadowSetCsUnorderedAccessViews(ShadowOf(p->Tail), p->First, p->Count, p->Views, p->InitialCounts);
}

// The vendor entry already belongs to one shader stage, but the shadow learns the stage from
// Tail.Stage. The recorder must set the two to agree, or the shader is recorded under another
// stage.
void GpuMtReplay10::SetShader(void* payload, MtCommand*) {
    auto* p = As<CmdSetShader>(payload);
    FunctionOf<PFND3D10DDI_SETSHADER>(p)(p->Handle, Handle<D3D10DDI_HSHADER>(p->Shader));
    ShadowSetShader(ShadowOf(p->Tail), p->Tail.Stage, reinterpret_cast<UINT64>(p->Shader), 0, nullptr, nullptr);
}

void GpuMtReplay10::SetShaderWithIfaces(void* payload, MtCommand*) {
    auto* p = As<CmdSetShaderWithIfaces>(payload);
    FunctionOf<PFND3D11DDI_SETSHADER_WITH_IFACES>(p)(p->Handle, Handle<D3D10DDI_HSHADER>(p->Shader), p->Count,
                                                     p->Interfaces, p->PointerData);
    ShadowSetShader(ShadowOf(p->Tail), p->Tail.Stage, reinterpret_cast<UINT64>(p->Shader), p->Count, p->Interfaces,
                    p->PointerData);
}

// SetSamplers uses the same record and the same vendor signature; the two handlers differ in the
// shadow function they call. Queueing the wrong one would still drive the vendor correctly but
// record the handles in the wrong table.
void GpuMtReplay10::SetShaderResources(void* payload, MtCommand*) {
    auto* p = As<CmdSetStageSlots>(payload);
    FunctionOf<void(APIENTRY*)(HDev, UINT, UINT, const UINT64*)>(p)(p->Handle, p->First, p->Count, p->Handles);
    ShadowSetShaderResources(ShadowOf(p->Tail), p->Tail.Stage, p->First, p->Count, p->Handles);
}

void GpuMtReplay10::SetSamplers(void* payload, MtCommand*) {
    auto* p = As<CmdSetStageSlots>(payload);
    FunctionOf<void(APIENTRY*)(HDev, UINT, UINT, const UINT64*)>(p)(p->Handle, p->First, p->Count, p->Handles);
    ShadowSetSamplers(ShadowOf(p->Tail), p->Tail.Stage, p->First, p->Count, p->Handles);
}

void GpuMtReplay10::SetConstantBuffers(void* payload, MtCommand*) {
    auto* p = As<CmdSetConstantBuffers>(payload);
    FunctionOf<void(APIENTRY*)(HDev, UINT, UINT, const UINT64*)>(p)(p->Handle, p->First, p->Count, p->Buffers);
    // This form binds whole buffers: first constant 0 and 4096 constants in every slot.
    ShadowSetConstantBuffers(ShadowOf(p->Tail), p->Tail.Stage, p->First, p->Count, p->Buffers, nullptr, nullptr);
}

// FirstConstants and ConstantCounts count 16-byte constants in Direct3D 11.1. A first constant of
// 16 starts at byte 256, and 4096 constants cover 65536 bytes.
void GpuMtReplay10::SetConstantBuffers11_1(void* payload, MtCommand*) {
    auto* p = As<CmdSetConstantBuffers>(payload);
    FunctionOf<void(APIENTRY*)(HDev, UINT, UINT, const UINT64*, const UINT*, const UINT*)>(p)(
        p->Handle, p->First, p->Count, p->Buffers, p->FirstConstants, p->ConstantCounts);
    ShadowSetConstantBuffers(ShadowOf(p->Tail), p->Tail.Stage, p->First, p->Count, p->Buffers, p->FirstConstants,
                             p->ConstantCounts);
}

void GpuMtReplay10::DriverExtension(void*, MtCommand*) {
    ReportNotServed("GpuMtReplay10::", "DriverExtension");
}

}  // namespace tdn
