// The draw, dispatch and pipeline-state entries of the calling-thread sets.
#include "ddi10/draw_entries10.h"

#include "adapter/mgpu_adapter.h"
#include "core/entry_records.h"
#include "core/mgpu_policy.h"
#include "core/mgpu_query.h"
#include "core/mgpu_resource.h"
#include "core/mgpu_state_block.h"
#include "core/mgpu_view.h"
#include "d3d10/format_translator.h"
#include "d3d10/gpu_records10.h"
#include "d3d10/state_objects10.h"

#include <cstring>

namespace tdn {

namespace {

// The object a runtime handle names: the pointer its driver memory holds; null for a null
// handle.
template <typename H>
void* ObjectOf(H handle) {
    // A null handle is ordinary input, since the runtime sends one for an empty slot; the null
    // result then travels on as the empty binding.
    if (!handle.pDrvPrivate) return nullptr;
    void* object = nullptr;
    // The driver memory holds a pointer to the object, not the object itself, so one pointer is
    // copied out. It has to be stored there before the handle is first used, and the object has to
    // outlive its use here.
    std::memcpy(&object, handle.pDrvPrivate, sizeof object);
    return object;
}

// A state object binds by the address of the description it keeps; null for none.
template <typename Traits, typename H>
void* DescOf(H handle) {
    // ObjectOf returns an untyped pointer, so the compiler cannot check that Traits fits the
    // handle: a blend handle with SamplerTraits10 would compile and be read with the wrong layout.
    auto* object = static_cast<MgpuStateObject10<Traits>*>(ObjectOf(handle));
    return object ? object->Body.Desc : nullptr;
}

// Entries that fit at [first, first + count) in an array of `size`.
UINT Fitting(UINT first, UINT count, UINT size) {
    // Has to come before the subtraction below, which would wrap for a first slot past the end.
    if (first >= size) return 0;
    // Comparing count with the space left avoids the sum first + count, which can overflow. With
    // size 16, first 14 and count 5 give 2; count 0xFFFFFFFF also gives 2, where the sum would
    // have wrapped to 13.
    return count < size - first ? count : size - first;
}

// Each GPU of the device's broadcast mask, lowest first.
template <typename Op>
void ForEachBroadcastGpu(const MgpuDevice10* d, Op op) {
    // With an empty mask op does not run, so a setter that writes the state block itself changes
    // nothing else. The mask is read again at each step, so op should leave it alone.
    for (UINT g = 0; g < kMgpuDeviceMaxGpus; ++g) {
        if (HasGpu(d->BroadcastGpuMask, g)) op(g);
    }
}

// The caller makes sure d is not null. A null result means no current state block, a stage index
// out of range or a stage without state.
MgpuStageState* StageOf(MgpuDevice10* d, UINT stage) {
    MgpuStateBlock* b = d->CurrentStateBlock;
    return b && stage < kStateStages ? b->Stages[stage] : nullptr;
}

// The common end of direct and indirect draws. Without a device or a policy the draw is dropped
// silently. The description lives on the caller's stack, so the policy has to be done with the
// pointer when Draw returns.
void RunDraw(D3D10DDI_HDEVICE device, DrawDesc* desc) {
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    if (d && d->Policy) d->Policy->Draw(desc);
}

// Packs the arguments into Args in parameter order, for the policy to interpret by Kind, so
// reordering a caller's arguments changes their meaning. Signed values keep their bits:
// DrawIndexed with 36, 6 and -4 stores 36, 6 and 0xFFFFFFFC. Args needs room for the five words of
// DrawIndexedInstanced, the longest list.
template <typename... Words>
void DrawOfKind(D3D10DDI_HDEVICE device, UINT kind, Words... arguments) {
    DrawDesc desc = {};
    desc.Kind = kind;
    // The extra zero keeps the array from being empty for DrawAuto, which passes no words. The
    // copy below counts only the real arguments, so the zero never reaches Args.
    const UINT words[] = {static_cast<UINT>(arguments)..., 0u};
    std::memcpy(desc.Args, words, sizeof(UINT) * sizeof...(Words));
    RunDraw(device, &desc);
}

// Records where the draw's arguments lie without reading them; a null buffer handle gives a null
// ArgumentBuffer.
void IndirectDraw(D3D10DDI_HDEVICE device, UINT kind, D3D10DDI_HRESOURCE arguments, UINT offset) {
    DrawDesc desc = {};
    desc.Kind = kind;
    desc.Indirect.ArgumentBuffer = ObjectOf(arguments);
    desc.Indirect.ArgumentOffset = offset;
    RunDraw(device, &desc);
}

// A compute unordered-access view whose resource is shared and no present surface (primaries
// never count).
bool IsSharedWrite(const void* view) {
    const MgpuResource* r = view ? static_cast<const MgpuView*>(view)->Desc.Resource : nullptr;
    if (!r || (r->Desc.PropertyFlags & kResPrimary)) return false;
    // Both flags are masked and compared with the shared one alone: shared passes, shared with
    // present fails, and neither flag gives 0, which fails too.
    return (r->Desc.PropertyFlags & (kResShared | kResPresent)) == kResShared;
}

// Looks for shared writes, lets the policy prepare, dispatches on each GPU of the policy's mask
// and then lets the policy finish. The mask comes from the policy and not from BroadcastGpuMask,
// which only steers the state setters.
void RunDispatch(D3D10DDI_HDEVICE device, DispatchDesc* desc) {
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    MgpuPolicy* policy = d ? d->Policy : nullptr;
    if (!policy) return;
    bool sharedWrite = false;
    // The downcast holds only because the compute stage's index is asked for. StageOf may use d
    // unchecked here, since a non-null policy implies a device.
    if (auto* cs = static_cast<MgpuComputeStageState*>(StageOf(d, kStateComputeStage))) {
        const UINT n = cs->UavCount < kStageUavs ? cs->UavCount : kStageUavs;
        // One shared view is enough, so the scan stops at the first. The answer is taken once,
        // before the policy's hook, and serves every GPU in the loop below.
        for (UINT i = 0; i < n && !sharedWrite; ++i) sharedWrite = IsSharedWrite(cs->UnorderedAccessViews[i]);
    }
    // Runs before the loop asks for the GPU mask, so a mask chosen in this hook applies to this
    // very dispatch.
    policy->BeforeDispatch(desc);
    UINT slots = d->Adapter ? d->Adapter->GetGpuSlotCount() : d->GpuCount();
    if (slots > 32) slots = 32;
    // Slots are visited lowest first up to index 31 at most; those outside the policy's mask are
    // skipped, so the mask need not be contiguous.
    for (UINT g = 0; g < slots; ++g) {
        if (!HasGpu(policy->GetGpuMask(), g)) continue;
        d->DispatchOnGpu(g, desc);
        // The flush directly follows the dispatch on the same GPU and precedes the next GPU's
        // dispatch. The policy is asked only when a shared view is bound.
        if (sharedWrite && policy->FlushAfterSharedWrite()) d->FlushOnGpu(g, 0, 1);
    }
    // Runs even if the mask held no GPU, so each BeforeDispatch is paired with an AfterDispatch.
    policy->AfterDispatch();
}

}  // namespace

// --- draws and dispatches ----------------------------------------------------------------------

void APIENTRY DirectDdi10::Draw(D3D10DDI_HDEVICE device, UINT vertexCount, UINT startVertex) {
    DrawOfKind(device, kDrawKindDraw, vertexCount, startVertex);
}

void APIENTRY DirectDdi10::DrawIndexed(D3D10DDI_HDEVICE device, UINT indexCount, UINT startIndex, INT baseVertex) {
    DrawOfKind(device, kDrawKindIndexed, indexCount, startIndex, baseVertex);
}

void APIENTRY DirectDdi10::DrawInstanced(D3D10DDI_HDEVICE device, UINT vertexCountPerInstance, UINT instanceCount,
                                         UINT startVertex, UINT startInstance) {
    DrawOfKind(device, kDrawKindInstanced, vertexCountPerInstance, instanceCount, startVertex, startInstance);
}

void APIENTRY DirectDdi10::DrawIndexedInstanced(D3D10DDI_HDEVICE device, UINT indexCountPerInstance,
                                                UINT instanceCount, UINT startIndex, INT baseVertex,
                                                UINT startInstance) {
    DrawOfKind(device, kDrawKindIndexedInstanced, indexCountPerInstance, instanceCount, startIndex, baseVertex,
               startInstance);
}

void APIENTRY DirectDdi10::DrawAuto(D3D10DDI_HDEVICE device) { DrawOfKind(device, kDrawKindAuto); }

void APIENTRY DirectDdi10::DrawInstancedIndirect(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE arguments, UINT offset) {
    IndirectDraw(device, kDrawKindInstancedIndirect, arguments, offset);
}

void APIENTRY DirectDdi10::DrawIndexedInstancedIndirect(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE arguments,
                                                        UINT offset) {
    IndirectDraw(device, kDrawKindIndexedInstancedIndirect, arguments, offset);
}

// Group counts are passed on unchecked; a count of zero does not end the call early here.
void APIENTRY DirectDdi10::Dispatch(D3D10DDI_HDEVICE device, UINT groupsX, UINT groupsY, UINT groupsZ) {
    DispatchDesc desc = {};
    desc.ThreadGroupCountX = groupsX;
    desc.ThreadGroupCountY = groupsY;
    desc.ThreadGroupCountZ = groupsZ;
    desc.Kind = kDispatchKindDirect;
    RunDispatch(device, &desc);
}

// The group counts stay 0 in this description: Kind tells the receiver to take them from the
// buffer at the given offset.
void APIENTRY DirectDdi10::DispatchIndirect(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE arguments, UINT offset) {
    DispatchDesc desc = {};
    desc.ArgumentBuffer = ObjectOf(arguments);
    desc.AlignedByteOffsetForArgs = offset;
    desc.Kind = kDispatchKindIndirect;
    RunDispatch(device, &desc);
}

// --- the stages' setters -----------------------------------------------------------------------

template <UINT Stage>
void APIENTRY DirectDdi10::SetShader(D3D10DDI_HDEVICE device, D3D10DDI_HSHADER shader) {
    // FromHandle's result is used without a test here and in the setters below, so the handle has
    // to name a live device.
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    auto* object = static_cast<MgpuShader*>(ObjectOf(shader));
    // The count lives in the shader object and not in the binding, so a value left by an earlier
    // SetShaderWithIfaces would otherwise still apply to this plain bind.
    if (object) object->ClassInstanceCount = 0;
    d->BroadcastShader(Stage, object);
}

template <UINT Stage>
void APIENTRY DirectDdi10::SetShaderWithIfaces(D3D10DDI_HDEVICE device, D3D10DDI_HSHADER shader, UINT classInstances,
                                               const UINT* interfaces, const D3D11DDIARG_POINTERDATA* pointerData) {
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    auto* object = static_cast<MgpuShader*>(ObjectOf(shader));
    if (object) {
        // Zero instances are handled as in SetShader: the arrays are not looked at and the old
        // count is cleared.
        if (classInstances) {
            // The pointer data is handed over as plain UINT words, so SetInterfaces depends on the
            // layout of D3D11DDIARG_POINTERDATA.
            object->SetInterfaces(classInstances, interfaces, reinterpret_cast<const UINT*>(pointerData));
        } else {
            object->ClassInstanceCount = 0;
        }
    }
    // Comes after the interface data is in the object, so that the broadcast finds it complete.
    d->BroadcastShader(Stage, object);
}

template <UINT Stage>
void APIENTRY DirectDdi10::SetShaderResources(D3D10DDI_HDEVICE device, UINT offset, UINT count,
                                              const D3D10DDI_HSHADERRESOURCEVIEW* views) {
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    if (!StageOf(d, Stage) || offset >= kStageViews) return;  // a first slot outside the array binds nothing
    // The views go into the stage's array from the offset and the bound count grows to the
    // highest slot filled above it (it never shrinks); the GPUs get the stored slots.
    void* objects[kStageViews] = {};
    // A null array gives a count of 0, unlike SetConstantBuffers11_1, which keeps the count and
    // sends nulls. With 128 slots, offset 126 and count 4 give 2.
    const UINT n = views ? Fitting(offset, count, kStageViews) : 0;
    // The local array starts at the offset: objects[0] belongs to slot `offset`, not to slot 0.
    for (UINT i = 0; i < n; ++i) objects[i] = ObjectOf(views[i]);
    const MgpuSlotsRecord record = {objects, n};
    d->BroadcastShaderResources(Stage, offset, &record);
}

template <UINT Stage>
void APIENTRY DirectDdi10::SetSamplers(D3D10DDI_HDEVICE device, UINT offset, UINT count,
                                       const D3D10DDI_HSAMPLER* samplers) {
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    // Past this check offset is a valid slot, so Fitting returns 0 only for a count of 0.
    if (offset >= kStageSamplers) return;
    void* descs[kStageSamplers] = {};
    const UINT n = samplers ? Fitting(offset, count, kStageSamplers) : 0;
    // Samplers are bound by description address, not by object, so the sampler object has to stay
    // alive as long as its binding is used.
    for (UINT i = 0; i < n; ++i) descs[i] = DescOf<SamplerTraits10>(samplers[i]);
    const MgpuSlotsRecord record = {descs, n};
    d->BroadcastSamplers(Stage, offset, &record);
}

template <UINT Stage>
void APIENTRY DirectDdi10::SetConstantBuffers(D3D10DDI_HDEVICE device, UINT startSlot, UINT count,
                                              const D3D10DDI_HRESOURCE* buffers) {
    // Passes null for both range arrays, so the two constant-buffer entries share one path for
    // bounds and handles.
    SetConstantBuffers11_1<Stage>(device, startSlot, count, buffers, nullptr, nullptr);
}

template <UINT Stage>
void APIENTRY DirectDdi10::SetConstantBuffers11_1(D3D10DDI_HDEVICE device, UINT startSlot, UINT count,
                                                  const D3D10DDI_HRESOURCE* buffers, const UINT* firstConstants,
                                                  const UINT* numConstants) {
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    if (startSlot >= kStageConstantBuffers) return;
    void* objects[kStageConstantBuffers] = {};
    const UINT n = Fitting(startSlot, count, kStageConstantBuffers);
    // Without a buffer array the loop does not run but n keeps its value, so n null objects go out
    // for the range.
    for (UINT i = 0; buffers && i < n; ++i) objects[i] = ObjectOf(buffers[i]);
    // The range arrays are the runtime's own and are not clipped; entry 0 belongs to startSlot,
    // and only the first n entries match a stored buffer.
    d->BroadcastConstantBuffers(Stage, startSlot, n, objects, firstConstants, numConstants);
}

// The setter templates are defined in this source file while the header takes their addresses, so
// each stage has to be instantiated here or linking fails.
#define TDN_STAGE_INSTANCES10(stage)                                                                              \
    template void APIENTRY DirectDdi10::SetShader<stage>(D3D10DDI_HDEVICE, D3D10DDI_HSHADER);                      \
    template void APIENTRY DirectDdi10::SetShaderWithIfaces<stage>(D3D10DDI_HDEVICE, D3D10DDI_HSHADER, UINT,       \
                                                                   const UINT*, const D3D11DDIARG_POINTERDATA*);  \
    template void APIENTRY DirectDdi10::SetShaderResources<stage>(D3D10DDI_HDEVICE, UINT, UINT,                    \
                                                                  const D3D10DDI_HSHADERRESOURCEVIEW*);            \
    template void APIENTRY DirectDdi10::SetSamplers<stage>(D3D10DDI_HDEVICE, UINT, UINT, const D3D10DDI_HSAMPLER*); \
    template void APIENTRY DirectDdi10::SetConstantBuffers<stage>(D3D10DDI_HDEVICE, UINT, UINT,                    \
                                                                  const D3D10DDI_HRESOURCE*);                      \
    template void APIENTRY DirectDdi10::SetConstantBuffers11_1<stage>(D3D10DDI_HDEVICE, UINT, UINT,                \
                                                                      const D3D10DDI_HRESOURCE*, const UINT*,      \
                                                                      const UINT*);
// These numbers have to cover the stages listed in the header's TDN_STAGE_SETTERS10 lines.
TDN_STAGE_INSTANCES10(0)
TDN_STAGE_INSTANCES10(1)
TDN_STAGE_INSTANCES10(2)
TDN_STAGE_INSTANCES10(3)
TDN_STAGE_INSTANCES10(4)
TDN_STAGE_INSTANCES10(5)
#undef TDN_STAGE_INSTANCES10

// --- input assembler and stream output -------------------------------------------------------

void APIENTRY DirectDdi10::IaSetTopology(D3D10DDI_HDEVICE device, D3D10_DDI_PRIMITIVE_TOPOLOGY topology) {
    MgpuDevice10::FromHandle(device)->BroadcastTopology(UINT(topology));
}

void APIENTRY DirectDdi10::IaSetInputLayout(D3D10DDI_HDEVICE device, D3D10DDI_HELEMENTLAYOUT layout) {
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    void* const object = ObjectOf(layout);
    // The block is written before the GPUs are reached and regardless of the mask, so a later
    // replay has the layout even if no GPU gets it now.
    if (MgpuStateBlock* b = d->CurrentStateBlock) {
        b->InputLayout = object;
        b->DirtyBits |= kDirtyInputLayout;
    }
    // Each GPU gets the address of the local pointer, which is valid only during the call.
    ForEachBroadcastGpu(d, [&](UINT g) { d->SetInputLayoutOnGpu(g, &object); });
}

void APIENTRY DirectDdi10::IaSetVertexBuffers(D3D10DDI_HDEVICE device, UINT startSlot, UINT count,
                                              const D3D10DDI_HRESOURCE* buffers, const UINT* strides,
                                              const UINT* offsets) {
    // The per-stream frequencies: always 0 here.
    static const UINT kNoFrequencies[kStateVertexBuffers] = {};
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    if (startSlot >= kStateVertexBuffers) return;
    void* objects[kStateVertexBuffers] = {};
    const UINT n = Fitting(startSlot, count, kStateVertexBuffers);
    for (UINT i = 0; buffers && i < n; ++i) objects[i] = ObjectOf(buffers[i]);
    // Buffers, strides and offsets run in parallel from startSlot, and n limits them all. The
    // strides and offsets are the runtime's arrays, passed on without a copy here, null included.
    const MgpuVertexBuffersRecord record = {objects, strides, offsets, kNoFrequencies, n};
    d->BroadcastVertexBuffers(startSlot, &record);
}

void APIENTRY DirectDdi10::IaSetIndexBuffer(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE buffer, DXGI_FORMAT format,
                                            UINT offset) {
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    MgpuStateBlock* b = d->CurrentStateBlock;
    // BroadcastIndexBuffer takes no arguments, so the binding can reach it only through the state
    // block; with no block there is nothing to send.
    if (!b) return;
    const GpuIndexBufferRecord10 binding = {ObjectOf(buffer), DxgiFormatToDdiFormat(format), offset, 0};
    // The block keeps the binding as the bytes of a GpuIndexBufferRecord10, so its IndexBuffer has
    // to be at least that large and readers have to use the same layout.
    std::memcpy(b->IndexBuffer, &binding, sizeof binding);
    d->BroadcastIndexBuffer();
}

void APIENTRY DirectDdi10::SoSetTargets(D3D10DDI_HDEVICE device, UINT count, UINT clearCount,
                                        const D3D10DDI_HRESOURCE* targets, const UINT* offsets) {
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    MgpuStreamOutRecord record = {};
    record.Count = Fitting(0, count, kStateStreamOutTargets);
    // Slots to clear start right after those set. In an array of 4, count 1 and clearCount 5 give
    // 3; count 4 gives 0, as no slot is left.
    record.ClearCount = Fitting(record.Count, clearCount, kStateStreamOutTargets);
    for (UINT i = 0; i < record.Count; ++i) {
        // A null target array still counts its slots, each with a null target. Offsets are copied
        // unchanged, including 0xFFFFFFFF, which means append in Direct3D.
        record.Targets[i].Target = targets ? ObjectOf(targets[i]) : nullptr;
        record.Targets[i].Offset = offsets ? offsets[i] : 0;
    }
    d->BroadcastStreamOutputTargets(&record);
}

// --- rasteriser and output merger ------------------------------------------------------------

void APIENTRY DirectDdi10::SetRasterizerState(D3D10DDI_HDEVICE device, D3D10DDI_HRASTERIZERSTATE state) {
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    void* const desc = DescOf<RasterizerTraits10>(state);
    if (MgpuStateBlock* b = d->CurrentStateBlock) {
        b->RasterizerState = desc;
        b->DirtyBits |= kDirtyRasterizerState;
    }
    // The lambda passes the address of the local description pointer, so every GPU in the mask
    // gets the same value that the block now holds.
    ForEachBroadcastGpu(d, [&](UINT g) { d->SetRasterizerStateOnGpu(g, &desc); });
}

void APIENTRY DirectDdi10::SetViewports(D3D10DDI_HDEVICE device, UINT count, UINT clearCount,
                                        const D3D10_DDI_VIEWPORT* viewports) {
    // A null array sets the count to 0, so the null pointer is never paired with entries to read.
    // The count to clear is passed on as given.
    const MgpuRectsRecord record = {viewports ? Fitting(0, count, kStateMaxViewports) : 0, viewports, clearCount};
    MgpuDevice10::FromHandle(device)->BroadcastViewports(&record);
}

void APIENTRY DirectDdi10::SetScissorRects(D3D10DDI_HDEVICE device, UINT count, UINT clearCount,
                                           const D3D10_DDI_RECT* rects) {
    // Scissor rectangles share the viewports' limit, one rectangle for each viewport.
    const MgpuRectsRecord record = {rects ? Fitting(0, count, kStateMaxViewports) : 0, rects, clearCount};
    MgpuDevice10::FromHandle(device)->BroadcastScissorRects(&record);
}

void APIENTRY DirectDdi10::SetBlendState(D3D10DDI_HDEVICE device, D3D10DDI_HBLENDSTATE state,
                                         const FLOAT blendFactor[4], UINT sampleMask) {
    // The factor is held by pointer into the caller's memory, so the record is good only for the
    // duration of this call.
    const MgpuBlendRecord record = {DescOf<BlendTraits10>(state), blendFactor, sampleMask};
    MgpuDevice10::FromHandle(device)->BroadcastBlendState(&record);
}

void APIENTRY DirectDdi10::SetDepthStencilState(D3D10DDI_HDEVICE device, D3D10DDI_HDEPTHSTENCILSTATE state,
                                                UINT stencilRef) {
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    // Built first so that the block and the GPUs receive the same description address and
    // reference value.
    const MgpuDepthStencilRecord record = {DescOf<DepthStencilTraits10>(state), stencilRef};
    if (MgpuStateBlock* b = d->CurrentStateBlock) {
        b->StencilRef = stencilRef;
        b->DepthStencilState = record.DepthStencilState;
        b->DirtyBits |= kDirtyDepthStencilState;
    }
    ForEachBroadcastGpu(d, [&](UINT g) { d->SetDepthStencilStateOnGpu(g, &record); });
}

void APIENTRY DirectDdi10::SetRenderTargets(D3D10DDI_HDEVICE device, const D3D10DDI_HRENDERTARGETVIEW* targets,
                                            UINT count, UINT, D3D10DDI_HDEPTHSTENCILVIEW depthStencil) {
    MgpuRenderTargetsRecord record = {};
    // The record starts zeroed, so slots above the count stay null; the runtime's unbind count is
    // therefore not used.
    record.RenderTargetCount = targets ? Fitting(0, count, kStateTargetSlots) : 0;
    for (UINT i = 0; i < record.RenderTargetCount; ++i) record.Views[i] = ObjectOf(targets[i]);
    record.DepthStencilView = ObjectOf(depthStencil);
    record.BindingFlags = 0x3;
    MgpuDevice10::FromHandle(device)->BroadcastRenderTargets(&record);
}

void APIENTRY DirectDdi10::SetRenderTargets11(D3D10DDI_HDEVICE device, const D3D10DDI_HRENDERTARGETVIEW* targets,
                                              UINT count, UINT, D3D10DDI_HDEPTHSTENCILVIEW depthStencil,
                                              const D3D11DDI_HUNORDEREDACCESSVIEW* uavs, const UINT* initialCounts,
                                              UINT uavIndex, UINT uavCount, UINT uavFirstToSet, UINT uavsUpdated) {
    MgpuRenderTargetsRecord record = {};
    // Slots below uavFirstToSet belong to render targets, with 8 as the ceiling. The result is
    // never above uavFirstToSet, so the subtraction below cannot go negative.
    record.RenderTargetCount = uavFirstToSet < 8 ? uavFirstToSet : 8;
    // The unordered-access range ends inside the slots: what lies past them is not bound.
    const UINT64 wanted = UINT64(uavFirstToSet - record.RenderTargetCount) + uavsUpdated;
    const UINT room = kStateTargetSlots - record.RenderTargetCount;
    // With uavFirstToSet 2 and uavsUpdated 3 the range is 3 slots long. With uavFirstToSet 10 the
    // targets stop at 8 and the range becomes 2 + 3 = 5, cut to the room left. The 64-bit sum
    // keeps a huge uavsUpdated from wrapping to a small number.
    record.UavCount = wanted < room ? UINT(wanted) : room;
    const UINT rtvs = targets ? Fitting(0, count, kStateTargetSlots) : 0;
    for (UINT i = 0; i < rtvs; ++i) record.Views[i] = ObjectOf(targets[i]);
    // Bounds uavIndex as well as uavCount: an index past the slots gives 0, so the loop below
    // never writes outside the record.
    const UINT views = Fitting(uavIndex, uavCount, kStateTargetSlots);
    for (UINT i = 0; i < views; ++i) {
        // Render targets and unordered-access views share one slot array. A null view is skipped,
        // so it does not erase a render target placed in that slot above.
        if (void* view = uavs ? ObjectOf(uavs[i]) : nullptr) record.Views[uavIndex + i] = view;
        // Stored even where the view is null; without the array the counts stay 0.
        if (initialCounts) record.InitialCounts[uavIndex + i] = initialCounts[i];
    }
    record.DepthStencilView = ObjectOf(depthStencil);
    MgpuDevice10::FromHandle(device)->BroadcastRenderTargets(&record);
}

void APIENTRY DirectDdi10::CsSetUnorderedAccessViews(D3D10DDI_HDEVICE device, UINT startSlot, UINT count,
                                                     const D3D11DDI_HUNORDEREDACCESSVIEW* views,
                                                     const UINT* initialCounts) {
    if (startSlot >= kStageUavs) return;
    MgpuUavRecord record = {};
    record.FirstSlot = startSlot;
    record.Count = Fitting(startSlot, count, kStageUavs);
    // With a null array Count still covers the range, and its views stay null from the zeroed
    // record.
    for (UINT i = 0; views && i < record.Count; ++i) record.Views[i] = ObjectOf(views[i]);
    // Entry 0 of the counts belongs to startSlot, as with the views; the pointer is passed on as
    // it came.
    record.InitialCounts = initialCounts;
    MgpuDevice10::FromHandle(device)->BroadcastUnorderedAccessViews(&record);
}

void APIENTRY DirectDdi10::SetPredication(D3D10DDI_HDEVICE device, D3D10DDI_HQUERY query, BOOL value) {
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    // A null query handle gives a record with a null Query, which is stored and sent like any
    // other.
    GpuPredicationRecord10 record = {static_cast<MgpuQuery*>(ObjectOf(query)), UINT(value)};
    if (MgpuStateBlock* b = d->CurrentStateBlock) {
        b->PredicateQuery = record.Query;
        b->PredicateValue = record.Value;
        b->DirtyBits |= kDirtyPredication;
    }
    ForEachBroadcastGpu(d, [&](UINT g) { d->SetPredicationOnGpu(g, &record); });
}

}  // namespace tdn
