// The per-GPU pipeline state, draws, dispatches, clears and hazards of the Direct3D 10/11
// device: one command each, recorded for the GPU's worker or run at once.
#include "d3d10/gpu_commands10.h"
#include "d3d10/gpu_dispatch10.h"
#include "d3d10/gpu_records10.h"
#include "d3d10/gpu_replay10.h"

#include "core/mgpu_query.h"
#include "core/mgpu_view.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace tdn {

namespace {

// Both values are lower bounds compared with >= against GpuDdiInterface, so a GPU that reports a
// higher interface also takes the newer path.
constexpr UINT kInterface11 = 0xB000A;
constexpr UINT kInterface11_1 = 0xB000F;

// The command of type C at p, with the call's function and handle written.
template <typename C>
C* Head(void* p, const GpuTarget10& t) {
    // Only Function and Handle are written here and nothing is zeroed, so each fill has to set the
    // other fields that its replay handler reads.
    auto* c = static_cast<C*>(p);
    c->Function = t.Function;
    c->Handle = t.Handle;
    return c;
}

// The array area behind a command's fixed fields.
template <typename C>
BYTE* Behind(C* c) {
    // c + 1 is the first byte past sizeof(C). The sizes reserved below are therefore sizeof(C)
    // plus the array bytes, and a command with several arrays lays them out from this point.
    return reinterpret_cast<BYTE*>(c + 1);
}

// Entries that fit behind a first slot in an array of `bound` slots.
UINT Fitting(UINT first, UINT count, UINT bound) { return std::min(count, bound - std::min(first, bound)); }

using StageEntries = StageEntries10;
constexpr const StageEntries* kStageEntries = kStageEntries10;

// The stage exists on the GPU: stages 0-2 always, the hull, domain and compute stages from the
// Direct3D 11 interface on.
bool StageOnGpu(MgpuDevice10* device, UINT gpu, UINT stage) {
    // The stage bound is tested first, so a true result also means that stage is a valid index
    // into kStageEntries. Callers rely on that and index the table right after this check.
    return stage < kShadowStageCount && (stage < 3 || device->GpuDdiInterface[gpu] >= kInterface11);
}

// State that belongs to no shader stage leaves stage at 0. The per-stage setters must pass theirs,
// or the tail would name stage 0 for a binding made on another stage.
GpuShadowTail Tail(MgpuDevice10* device, UINT gpu, UINT stage = 0) { return {device, gpu, stage}; }

// The view clears of slot 43's kind bits 5-10, and the vendor handle type each names (render
// target, depth-stencil, unordered access, then the three video views); none of them: render
// target.
constexpr UINT kViewClearKinds = 0x7E0u;
// The lowest set bit wins, because the loop starts at 0x20 and returns on the first match. Kind
// 0x80 matches at bit 2 and gives 12; kind 0x140 has 0x40 and 0x100 set and gives 3 from the lower
// one.
UINT ViewClearHandleType(UINT kind) {
    constexpr UINT kTypes[] = {2, 3, 12, 16, 17, 18};
    for (UINT bit = 0; bit < 6; ++bit) {
        if (kind & (0x20u << bit)) return kTypes[bit];
    }
    return 2;
}

// One command of a single fixed payload: the target's function and handle, then `fill`.
template <typename C, typename Fill>
void IssueFixed(MgpuDevice10* device, UINT gpu, UINT entry, MtCommandHandler handler, Fill&& fill) {
    // The driver entry is looked up before any space is reserved, so a GPU without a usable target
    // gets no command at all, not an empty one.
    const GpuTarget10 t = GpuTarget(device, gpu, entry);
    if (!t) return;
    // The lambda holds fill and t by reference, so it must have run by the time IssueOnGpu
    // returns. Handles translated inside fill are thus resolved when the command is written, not
    // when the worker replays it.
    IssueOnGpu(device, gpu, handler, sizeof(C), GpuReserve10::Inline, [&](void* p) { fill(Head<C>(p, t)); });
}

// Viewports and scissor rectangles: the count entries copied behind the command.
void IssueRects(MgpuDevice10* device, UINT gpu, const MgpuRectsRecord* record, UINT entry, MtCommandHandler handler,
                UINT entryBytes, UINT bound) {
    if (!record) return;
    const GpuTarget10 t = GpuTarget(device, gpu, entry);
    if (!t) return;
    // Entries beyond the bound are dropped. These lists start at slot 0, so a plain min is enough
    // where the slot-based setters need Fitting.
    const UINT n = std::min(record->Count, bound);
    // A record without an entry array reserves no array space and later stores a null Entries, yet
    // Count still carries n. Widening to SIZE_T before the multiplication keeps the product out of
    // 32-bit arithmetic.
    const SIZE_T bytes = record->Entries ? SIZE_T(n) * entryBytes : 0;
    IssueOnGpu(device, gpu, handler, sizeof(CmdSetRects) + bytes, GpuReserve10::Checked, [&](void* p) {
        auto* c = Head<CmdSetRects>(p, t);
        c->Count = n;
        c->ClearCount = record->ClearCount;
        if (bytes) std::memcpy(Behind(c), record->Entries, bytes);
        // The pointer must lead to the copy behind the command, since a worker may replay it after
        // the record's own array has changed or gone.
        c->Entries = bytes ? Behind(c) : nullptr;
        c->Tail = Tail(device, gpu);
    });
}

// Samplers and shader resources of a stage: the objects translated into the command.
template <typename Translate>
void IssueStageSlots(MgpuDevice10* device, UINT gpu, UINT stage, UINT first, const MgpuSlotsRecord* record,
                     UINT StageEntries::*entry, MtCommandHandler handler, UINT bound, Translate&& translate) {
    // This check must come before the table lookup in the next step, because it is what bounds
    // stage.
    if (!record || !StageOnGpu(device, gpu, stage)) return;
    const GpuTarget10 t = GpuTarget(device, gpu, kStageEntries[stage].*entry);
    if (!t) return;
    const UINT n = Fitting(first, record->Count, bound);
    // Each slot takes one 8-byte handle, so 4 slots need 32 bytes behind the command. The handles
    // are written in place and not first gathered in a temporary array.
    IssueOnGpu(device, gpu, handler, sizeof(CmdSetStageSlots) + 8ull * n, GpuReserve10::Inline, [&](void* p) {
        auto* c = Head<CmdSetStageSlots>(p, t);
        auto* handles = reinterpret_cast<UINT64*>(Behind(c));
        // A missing array unbinds the slots: each of the n handles becomes 0 and the command is
        // still sent.
        for (UINT i = 0; i < n; ++i) handles[i] = record->Entries ? translate(record->Entries[i]) : 0;
        c->First = first;
        c->Count = n;
        c->Handles = handles;
        c->Tail = Tail(device, gpu, stage);
    });
}

}  // namespace

// --- state setters -----------------------------------------------------------------------------

void MgpuDevice10::SetViewportsOnGpu(UINT gpu, const MgpuRectsRecord* record) {
    IssueRects(this, gpu, record, TDN_DEVICE_ENTRY(pfnSetViewports), &GpuMtReplay10::SetViewports,
               sizeof(D3D10_DDI_VIEWPORT), kShadowViewports);
}

// The same path as the viewports, with its own element size and bound; a wrong entryBytes would
// make IssueRects copy the wrong amount from the record.
void MgpuDevice10::SetScissorRectsOnGpu(UINT gpu, const MgpuRectsRecord* record) {
    IssueRects(this, gpu, record, TDN_DEVICE_ENTRY(pfnSetScissorRects), &GpuMtReplay10::SetScissorRects,
               sizeof(D3D10_DDI_RECT), kShadowScissorRects);
}

// The state object is shared by the GPUs on the caller's side, so StateObjectOnGpu has to pick
// this GPU's own handle before the command is written.
void MgpuDevice10::SetBlendStateOnGpu(UINT gpu, const MgpuBlendRecord* record) {
    if (!record) return;
    IssueFixed<CmdSetBlendState>(this, gpu, TDN_DEVICE_ENTRY(pfnSetBlendState), &GpuMtReplay10::SetBlendState,
                                 [&](CmdSetBlendState* c) {
                                     c->State = reinterpret_cast<void*>(StateObjectOnGpu(record->BlendState, gpu));
                                     // Without a factor array all four factors are 0. The values
                                     // are copied into the command, so the record need not outlive
                                     // the call.
                                     for (UINT i = 0; i < 4; ++i) c->Factor[i] = record->BlendFactor ? record->BlendFactor[i] : 0.0f;
                                     c->SampleMask = record->SampleMask;
                                     c->Tail = Tail(this, gpu);
                                 });
}

// The stencil reference travels with the state object in one command, so changing only the
// reference still sends both.
void MgpuDevice10::SetDepthStencilStateOnGpu(UINT gpu, const MgpuDepthStencilRecord* record) {
    if (!record) return;
    IssueFixed<CmdSetDepthStencilState>(
        this, gpu, TDN_DEVICE_ENTRY(pfnSetDepthStencilState), &GpuMtReplay10::SetDepthStencilState,
        [&](CmdSetDepthStencilState* c) {
            c->State = reinterpret_cast<void*>(StateObjectOnGpu(record->DepthStencilState, gpu));
            c->StencilRef = record->StencilRef;
            c->Tail = Tail(this, gpu);
        });
}

// The state comes through a pointer to the stored slot. A null pointer and a slot that holds null
// are treated alike: both translate a null object, and a command is still sent.
void MgpuDevice10::SetRasterizerStateOnGpu(UINT gpu, void* const* state) {
    IssueFixed<CmdSetObject>(this, gpu, TDN_DEVICE_ENTRY(pfnSetRasterizerState), &GpuMtReplay10::SetRasterizerState,
                             [&](CmdSetObject* c) {
                                 c->Object = reinterpret_cast<void*>(StateObjectOnGpu(state ? *state : nullptr, gpu));
                                 c->Tail = Tail(this, gpu);
                             });
}

// Samplers are state objects, so they go through StateObjectOnGpu and not through the view
// translation used for shader resources.
void MgpuDevice10::SetSamplersOnGpu(UINT gpu, UINT stage, UINT firstSlot, const MgpuSlotsRecord* record) {
    IssueStageSlots(this, gpu, stage, firstSlot, record, &StageEntries::Samplers, &GpuMtReplay10::SetSamplers,
                    kShadowSamplers, [&](void* object) { return StateObjectOnGpu(object, gpu); });
}

// Shader resources are views and need the device as well as the GPU index to be translated, hence
// ViewOnGpu in the callback.
void MgpuDevice10::SetShaderResourcesOnGpu(UINT gpu, UINT stage, UINT firstSlot, const MgpuSlotsRecord* record) {
    IssueStageSlots(this, gpu, stage, firstSlot, record, &StageEntries::ShaderResources,
                    &GpuMtReplay10::SetShaderResources, kShadowShaderResources,
                    [&](void* view) { return ViewOnGpu(this, view, gpu); });
}

// Input layouts have their own translation, LayoutOnGpu, but share the CmdSetObject payload with
// the rasterizer state. As there, a null pointer or a null slot still sends a command.
void MgpuDevice10::SetInputLayoutOnGpu(UINT gpu, void* const* layout) {
    IssueFixed<CmdSetObject>(this, gpu, TDN_DEVICE_ENTRY(pfnIaSetInputLayout), &GpuMtReplay10::IaSetInputLayout,
                             [&](CmdSetObject* c) {
                                 c->Object = reinterpret_cast<void*>(LayoutOnGpu(layout ? *layout : nullptr, gpu));
                                 c->Tail = Tail(this, gpu);
                             });
}

// Binds the unordered-access slots of the compute stage; those of the pixel pipeline go out with
// the render targets in SetRenderTargetsOnGpu. GPUs below the Direct3D 11 interface get no
// command.
void MgpuDevice10::SetUnorderedAccessViewsOnGpu(UINT gpu, const MgpuUavRecord* record) {
    if (!record || GpuDdiInterface[gpu < kShadowGpus ? gpu : 0] < kInterface11) return;
    const GpuTarget10 t = GpuTarget(this, gpu, TDN_DEVICE_ENTRY(pfnCsSetUnorderedAccessViews));
    if (!t) return;
    const UINT n = Fitting(record->FirstSlot, record->Count, kShadowUavs);
    // Each slot takes 12 bytes: an 8-byte handle and a 4-byte initial count. With n = 3 the
    // handles fill bytes 0-23 of the array area and the counts bytes 24-35. Placing the 64-bit
    // array first keeps it aligned without padding.
    IssueOnGpu(this, gpu, &GpuMtReplay10::CsSetUnorderedAccessViews, sizeof(CmdCsSetUnorderedAccessViews) + 12ull * n,
               GpuReserve10::Inline, [&](void* p) {
                   auto* c = Head<CmdCsSetUnorderedAccessViews>(p, t);
                   auto* views = reinterpret_cast<UINT64*>(Behind(c));
                   auto* counts = reinterpret_cast<UINT*>(views + n);
                   for (UINT i = 0; i < n; ++i) {
                       views[i] = ViewOnGpu(this, record->Views[i], gpu);
                       // 0xFFFFFFFF is -1, which in Direct3D 11 leaves the hidden counter of an
                       // append or counter buffer as it is. A default of 0 would reset it.
                       counts[i] = record->InitialCounts ? record->InitialCounts[i] : 0xFFFFFFFFu;
                   }
                   c->First = record->FirstSlot;
                   c->Count = n;
                   c->Views = views;
                   c->InitialCounts = counts;
                   c->Tail = Tail(this, gpu);
               });
}

// Sends the colour targets, the depth-stencil view and, on Direct3D 11, the unordered-access views
// in one command, because these bindings are set together. The interface level of the GPU decides
// which of two command types is built.
void MgpuDevice10::SetRenderTargetsOnGpu(UINT gpu, const MgpuRenderTargetsRecord* record, UINT) {
    if (!record || gpu >= kShadowGpus) return;
    const GpuTarget10 t = GpuTarget(this, gpu, TDN_DEVICE_ENTRY(pfnSetRenderTargets));
    if (!t) return;
    const UINT rtvs = std::min(record->RenderTargetCount, kShadowRenderTargets);
    // Render targets and unordered-access views share one slot range here, with the latter
    // starting right after the last target. Their room is therefore what remains of kShadowUavs
    // past rtvs.
    const UINT uavs = Fitting(rtvs, record->UavCount, kShadowUavs);
    // The slots of the last binding past these targets: cleared (Direct3D 10) or updated as
    // unordered-access slots (Direct3D 11); none when the binding is no wider.
    const UINT range = std::min(CurrentStateBlock ? CurrentStateBlock->TargetBindingCount : 0u, kShadowRenderTargets);
    // If the last binding had 5 targets and this one has 2, beyond is 3. If this one is as wide or
    // wider, the test gives 0 where a bare unsigned subtraction would wrap to a huge count.
    const UINT beyond = range > rtvs ? range - rtvs : 0;
    // Resolved once up front, since both command forms below need it.
    const UINT64 dsv = ViewOnGpu(this, record->DepthStencilView, gpu);
    // record->Views holds the targets first and the unordered-access views behind them. With 2
    // targets and 3 such views, the first call reads entries 0-1 and the second, starting at rtvs,
    // entries 2-4.
    auto translate = [&](UINT64* out, UINT first, UINT n) {
        for (UINT i = 0; i < n; ++i) out[i] = ViewOnGpu(this, record->Views[first + i], gpu);
    };
    if (GpuDdiInterface[gpu] >= kInterface11) {
        // The array area holds rtvs target handles, then uavs view handles, then uavs 32-bit
        // counts. Two targets and three views need 16 + 24 + 12 = 52 bytes. The order must match
        // the pointers computed in the lambda.
        IssueOnGpu(this, gpu, &GpuMtReplay10::SetRenderTargets11,
                   sizeof(CmdSetRenderTargets11) + 8ull * rtvs + 12ull * uavs, GpuReserve10::Inline, [&](void* p) {
                       auto* c = Head<CmdSetRenderTargets11>(p, t);
                       auto* views = reinterpret_cast<UINT64*>(Behind(c));
                       auto* uavHandles = views + rtvs;
                       auto* counts = reinterpret_cast<UINT*>(uavHandles + uavs);
                       translate(views, 0, rtvs);
                       translate(uavHandles, rtvs, uavs);
                       // InitialCounts is indexed by slot like Views, so the counts of the
                       // unordered-access views also begin at rtvs.
                       std::memcpy(counts, record->InitialCounts + rtvs, 4ull * uavs);
                       c->Views = views;
                       c->Count = rtvs;
                       // On this path the leftover slots are reported through UavsUpdated, so no
                       // render targets are listed for clearing.
                       c->ClearCount = 0;
                       c->DepthStencilView = reinterpret_cast<void*>(dsv);
                       c->Uavs = uavHandles;
                       c->InitialCounts = counts;
                       c->UavIndex = rtvs;
                       c->UavCount = uavs;
                       c->UavFirstToSet = rtvs;
                       c->UavsUpdated = beyond;
                       c->Tail = Tail(this, gpu);
                   });
        return;
    }
    // The Direct3D 10 form has no place for unordered-access views, so those of the record are not
    // sent. Leftover targets go into ClearCount here.
    IssueOnGpu(this, gpu, &GpuMtReplay10::SetRenderTargets, sizeof(CmdSetRenderTargets) + 8ull * rtvs,
               GpuReserve10::Inline, [&](void* p) {
                   auto* c = Head<CmdSetRenderTargets>(p, t);
                   auto* views = reinterpret_cast<UINT64*>(Behind(c));
                   translate(views, 0, rtvs);
                   c->Views = views;
                   c->Count = rtvs;
                   c->ClearCount = beyond;
                   c->DepthStencilView = reinterpret_cast<void*>(dsv);
                   c->Tail = Tail(this, gpu);
               });
}

// Asks the resolver first whether the shader carries class-instance data, then sends either the
// form with interfaces or the plain one. A null shader skips the question and takes the plain
// path, which is how a stage is unbound.
void MgpuDevice10::SetShaderOnGpu(UINT gpu, UINT stage, void* shader) {
    if (gpu >= kShadowGpus) return;
    UINT count = 0;
    const UINT* interfaces = nullptr;
    const D3D11DDIARG_POINTERDATA* pointerData = nullptr;
    // The resolver is optional. When it is not set, the three outputs keep their empty values and
    // each shader is sent in the plain form.
    if (shader && GpuObjectResolvers().ShaderInterfaces) {
        GpuObjectResolvers().ShaderInterfaces(shader, &count, &interfaces, &pointerData);
    }
    const UINT64 handle = ShaderOnGpu(shader, gpu);
    if (count || interfaces || pointerData) {
        // Class instances exist only from the Direct3D 11 interface on; a Direct3D 10 GPU gets
        // nothing, not even the plain shader.
        if (stage >= kShadowStageCount || GpuDdiInterface[gpu] < kInterface11) return;
        const GpuTarget10 t = GpuTarget(this, gpu, kStageEntries[stage].ShaderWithIfaces);
        if (!t) return;
        // Both arrays are needed for the copy; if either is missing, no instance data is copied
        // and both pointers in the command are null.
        const UINT copied = interfaces && pointerData ? count : 0;
        // Each instance takes 8 bytes, 4 in each array. For 3 instances the interface indices fill
        // bytes 0-11 and the pointer data bytes 12-23.
        IssueOnGpu(this, gpu, &GpuMtReplay10::SetShaderWithIfaces, sizeof(CmdSetShaderWithIfaces) + 8ull * copied,
                   GpuReserve10::Checked, [&](void* p) {
                       auto* c = Head<CmdSetShaderWithIfaces>(p, t);
                       auto* ifaces = reinterpret_cast<UINT*>(Behind(c));
                       auto* data = reinterpret_cast<D3D11DDIARG_POINTERDATA*>(ifaces + copied);
                       if (copied) {
                           std::memcpy(ifaces, interfaces, 4ull * copied);
                           std::memcpy(data, pointerData, 4ull * copied);
                       }
                       c->Shader = reinterpret_cast<void*>(handle);
                       c->Count = count;
                       c->Interfaces = copied ? ifaces : nullptr;
                       c->PointerData = copied ? data : nullptr;
                       c->Tail = Tail(this, gpu, stage);
                   });
        return;
    }
    // Setting a shader on a stage this GPU does not have is dropped, which also keeps stage within
    // the entry table.
    if (!StageOnGpu(this, gpu, stage)) return;
    IssueFixed<CmdSetShader>(this, gpu, kStageEntries[stage].Shader, &GpuMtReplay10::SetShader, [&](CmdSetShader* c) {
        c->Shader = reinterpret_cast<void*>(handle);
        c->Tail = Tail(this, gpu, stage);
    });
}

// The untyped argument must point to a GpuIndexBufferRecord10. A null record sends nothing,
// whereas a record with a null Buffer still goes through and sends a command.
void MgpuDevice10::SetIndexBufferOnGpu(UINT gpu, const void* indexBuffer) {
    if (!indexBuffer) return;
    const auto* binding = static_cast<const GpuIndexBufferRecord10*>(indexBuffer);
    IssueFixed<CmdIaSetIndexBuffer>(this, gpu, TDN_DEVICE_ENTRY(pfnIaSetIndexBuffer), &GpuMtReplay10::IaSetIndexBuffer,
                                    [&](CmdIaSetIndexBuffer* c) {
                                        c->Buffer = reinterpret_cast<void*>(ResourceOnGpu(this, binding->Buffer, gpu));
                                        // The format is mapped for the driver as the command is
                                        // written. Without a translator it is sent as 0, not as
                                        // the unmapped value.
                                        c->Format = FormatTranslator ? FormatTranslator->MapFormat(binding->Format) : 0;
                                        c->Offset = binding->Offset;
                                        c->Tail = Tail(this, gpu);
                                    });
}

// The three source arrays are optional one by one: a missing buffer array gives null buffers, and
// missing strides or offsets give zeros, while the slots themselves are still set.
void MgpuDevice10::SetVertexBuffersOnGpu(UINT gpu, UINT firstSlot, const MgpuVertexBuffersRecord* record) {
    if (!record) return;
    const GpuTarget10 t = GpuTarget(this, gpu, TDN_DEVICE_ENTRY(pfnIaSetVertexBuffers));
    if (!t) return;
    const UINT n = Fitting(firstSlot, record->Count, kShadowVertexBuffers);
    // Each slot takes 16 bytes: an 8-byte buffer handle, a 4-byte stride and a 4-byte offset. With
    // n = 2 the handles fill bytes 0-15, the strides 16-23 and the offsets 24-31.
    IssueOnGpu(this, gpu, &GpuMtReplay10::IaSetVertexBuffers, sizeof(CmdIaSetVertexBuffers) + 16ull * n,
               GpuReserve10::Inline, [&](void* p) {
                   auto* c = Head<CmdIaSetVertexBuffers>(p, t);
                   auto* buffers = reinterpret_cast<UINT64*>(Behind(c));
                   auto* strides = reinterpret_cast<UINT*>(buffers + n);
                   auto* offsets = strides + n;
                   for (UINT i = 0; i < n; ++i) {
                       buffers[i] = ResourceOnGpu(this, record->Buffers ? record->Buffers[i] : nullptr, gpu);
                       strides[i] = record->Strides ? record->Strides[i] : 0;
                       offsets[i] = record->Offsets ? record->Offsets[i] : 0;
                   }
                   c->First = firstSlot;
                   c->Count = n;
                   c->Buffers = buffers;
                   c->Strides = strides;
                   c->Offsets = offsets;
                   c->Tail = Tail(this, gpu);
               });
}

void MgpuDevice10::SetTopologyOnGpu(UINT gpu, UINT topology) {
    IssueFixed<CmdIaSetTopology>(this, gpu, TDN_DEVICE_ENTRY(pfnIaSetTopology), &GpuMtReplay10::IaSetTopology,
                                 [&](CmdIaSetTopology* c) {
                                     c->Topology = topology;
                                     c->Tail = Tail(this, gpu);
                                 });
}

// Unlike the other slot setters, the source is the stage's whole stored slot table and not a list
// of only the changed entries. Reads therefore start at the slot number, and the table must
// already hold the new bindings when this runs.
void MgpuDevice10::SetConstantBuffersOnGpu(UINT gpu, UINT stage, UINT firstSlot, UINT count, BOOL hasRange,
                                           const MgpuStageState* stored) {
    if (!stored || !StageOnGpu(this, gpu, stage)) return;
    const GpuTarget10 t = GpuTarget(this, gpu, kStageEntries[stage].ConstantBuffers);
    if (!t) return;
    // The clamp keeps the index into the stored arrays in range. With a start at or past the
    // bound, n becomes 0 and no stored entry is read.
    const UINT first = std::min(firstSlot, kShadowConstantBuffers);
    const UINT n = Fitting(first, count, kShadowConstantBuffers);
    // The GPU's interface picks the replay handler, not hasRange. Both handlers take the same
    // CmdSetConstantBuffers, so the payload is built the same way for either.
    const bool eleven1 = GpuDdiInterface[gpu] >= kInterface11_1;
    // Ranges add two 4-byte values per slot. Three buffers take 24 bytes without ranges and 48
    // with them.
    const UINT64 bytes = 8ull * n + (hasRange ? 8ull * n : 0);
    IssueOnGpu(this, gpu, eleven1 ? &GpuMtReplay10::SetConstantBuffers11_1 : &GpuMtReplay10::SetConstantBuffers,
               sizeof(CmdSetConstantBuffers) + bytes, GpuReserve10::Inline, [&](void* p) {
                   auto* c = Head<CmdSetConstantBuffers>(p, t);
                   auto* buffers = reinterpret_cast<UINT64*>(Behind(c));
                   // Without ranges, firsts and counts point past the reserved bytes. They must
                   // then be neither written nor passed on, which the hasRange tests below ensure.
                   auto* firsts = reinterpret_cast<UINT*>(buffers + n);
                   auto* counts = firsts + n;
                   for (UINT i = 0; i < n; ++i) buffers[i] = ResourceOnGpu(this, stored->ConstantBuffers[first + i], gpu);
                   if (hasRange) {
                       std::memcpy(firsts, stored->FirstConstants + first, 4ull * n);
                       std::memcpy(counts, stored->NumConstants + first, 4ull * n);
                   }
                   c->First = firstSlot;
                   c->Count = n;
                   c->Buffers = buffers;
                   // Null arrays tell the handler that there are no ranges, which differs from
                   // ranges that are all zero.
                   c->FirstConstants = hasRange ? firsts : nullptr;
                   c->ConstantCounts = hasRange ? counts : nullptr;
                   c->Tail = Tail(this, gpu, stage);
               });
}

// Stream-output targets are set from slot 0, so the record has no first slot. ClearCount is passed
// through from the record, not worked out here as it is for render targets.
void MgpuDevice10::SetStreamOutputTargetsOnGpu(UINT gpu, const MgpuStreamOutRecord* record) {
    if (!record) return;
    const GpuTarget10 t = GpuTarget(this, gpu, TDN_DEVICE_ENTRY(pfnSoSetTargets));
    if (!t) return;
    const UINT n = std::min(record->Count, kShadowSoTargets);
    IssueOnGpu(this, gpu, &GpuMtReplay10::SoSetTargets, sizeof(CmdSoSetTargets) + 12ull * n, GpuReserve10::Inline,
               [&](void* p) {
                   auto* c = Head<CmdSoSetTargets>(p, t);
                   auto* targets = reinterpret_cast<UINT64*>(Behind(c));
                   auto* offsets = reinterpret_cast<UINT*>(targets + n);
                   for (UINT i = 0; i < n; ++i) {
                       targets[i] = ResourceOnGpu(this, record->Targets[i].Target, gpu);
                       // The narrowing keeps the low 32 bits, so an offset of -1, Direct3D's
                       // request to append after the data already written, arrives as 0xFFFFFFFF.
                       offsets[i] = UINT(record->Targets[i].Offset);
                   }
                   c->Count = n;
                   c->ClearCount = record->ClearCount;
                   c->Targets = targets;
                   c->Offsets = offsets;
                   c->Tail = Tail(this, gpu);
               });
}

// gpu is checked here because it indexes the query's handle array directly, with no translation
// helper in between.
void MgpuDevice10::SetPredicationOnGpu(UINT gpu, void* args) {
    const auto* record = static_cast<const GpuPredicationRecord10*>(args);
    if (!record || gpu >= kShadowGpus) return;
    IssueFixed<CmdInvokePtrU32>(this, gpu, TDN_DEVICE_ENTRY(pfnSetPredication), &GpuMtReplay10::InvokePtrU32,
                                [&](CmdInvokePtrU32* c) {
                                    // Without a query the handle is null and the command is still
                                    // sent; in Direct3D a null predicate turns predication off, so
                                    // skipping it would leave the old predicate active.
                                    c->P = record->Query ? reinterpret_cast<void*>(record->Query->GpuHandles[gpu]) : nullptr;
                                    c->A = record->Value;
                                });
}

// --- draws, dispatches and clears -------------------------------------------------------------

void MgpuDevice10::DrawOnGpu(UINT gpu, void* args) {
    const auto* d = static_cast<const GpuDrawRecord10*>(args);
    if (!d) return;
    const UINT* a = d->Args;
    switch (d->Kind) {
        case 0:
            return IssueFixed<CmdInvokeU32U32>(this, gpu, TDN_DEVICE_ENTRY(pfnDraw), &GpuMtReplay10::InvokeU32U32,
                                               [&](CmdInvokeU32U32* c) { c->A = a[0], c->B = a[1]; });
        case 1:
            return IssueFixed<CmdInvokeU32x3>(this, gpu, TDN_DEVICE_ENTRY(pfnDrawIndexed), &GpuMtReplay10::InvokeU32x3,
                                              [&](CmdInvokeU32x3* c) { c->A = a[0], c->B = a[1], c->C = a[2]; });
        case 2:
            return IssueFixed<CmdDrawInstanced>(this, gpu, TDN_DEVICE_ENTRY(pfnDrawInstanced),
                                                &GpuMtReplay10::DrawInstanced, [&](CmdDrawInstanced* c) {
                                                    c->A = a[0], c->B = a[1], c->C = a[2], c->D = a[3];
                                                });
        case 3:
            return IssueFixed<CmdDrawIndexedInstanced>(
                this, gpu, TDN_DEVICE_ENTRY(pfnDrawIndexedInstanced), &GpuMtReplay10::DrawIndexedInstanced,
                [&](CmdDrawIndexedInstanced* c) { c->A = a[0], c->B = a[1], c->C = a[2], c->D = a[3], c->E = a[4]; });
        case 4:
            return IssueFixed<CmdInvoke0>(this, gpu, TDN_DEVICE_ENTRY(pfnDrawAuto), &GpuMtReplay10::Invoke0,
                                          [](CmdInvoke0*) {});
        case 5:
        case 6: {
            // Both indirect draws take a buffer and an offset, so only the driver entry differs.
            // The buffer is translated per GPU, and the draw's counts are read from it by the GPU,
            // not here.
            const UINT entry = d->Kind == 5 ? TDN_DEVICE_ENTRY(pfnDrawInstancedIndirect)
                                            : TDN_DEVICE_ENTRY(pfnDrawIndexedInstancedIndirect);
            return IssueFixed<CmdInvokePtrU32>(this, gpu, entry, &GpuMtReplay10::InvokePtrU32, [&](CmdInvokePtrU32* c) {
                c->P = reinterpret_cast<void*>(ResourceOnGpu(this, d->Indirect.ArgumentBuffer, gpu));
                c->A = d->Indirect.ArgumentOffset;
            });
        }
        default: return;  // driver-extension draws, or no draw at all
    }
}

// Kind 0 carries the three group counts in the command and kind 1 takes them from a buffer.
// Another kind sends nothing.
void MgpuDevice10::DispatchOnGpu(UINT gpu, void* args) {
    const auto* d = static_cast<const GpuDispatchRecord10*>(args);
    if (!d) return;
    if (d->Kind == 0) {
        IssueFixed<CmdInvokeU32x3>(this, gpu, TDN_DEVICE_ENTRY(pfnDispatch), &GpuMtReplay10::InvokeU32x3,
                                   [&](CmdInvokeU32x3* c) { c->A = d->ThreadGroupCountX, c->B = d->ThreadGroupCountY, c->C = d->ThreadGroupCountZ; });
    } else if (d->Kind == 1) {
        DispatchIndirectOnGpu(gpu, d->ArgumentBuffer, d->AlignedByteOffsetForArgs);
    }
}

// Separate from DispatchOnGpu so that it can be called with a bare buffer and offset, without a
// GpuDispatchRecord10.
void MgpuDevice10::DispatchIndirectOnGpu(UINT gpu, void* argumentBuffer, UINT offset) {
    IssueFixed<CmdInvokePtrU32>(this, gpu, TDN_DEVICE_ENTRY(pfnDispatchIndirect), &GpuMtReplay10::InvokePtrU32,
                                [&](CmdInvokePtrU32* c) {
                                    c->P = reinterpret_cast<void*>(ResourceOnGpu(this, argumentBuffer, gpu));
                                    c->A = offset;
                                });
}

// The value is read as raw 32-bit words, so float and integer clears share one copy and one
// payload, CmdClearWithValues. The driver entry chosen by Kind decides how the words are
// understood.
void MgpuDevice10::ClearOnGpu(UINT gpu, void* args) {
    const auto* d = static_cast<const GpuClearRecord10*>(args);
    if (!d) return;
    void* view = reinterpret_cast<void*>(ViewOnGpu(this, d->Views ? *d->Views : nullptr, gpu));
    // Zeroed first, so a record without a value clears to 0.
    UINT values[4] = {};
    // A depth-stencil clear's value is a ClearDepthStencilValue; every other clear has four words.
    const bool depthStencil = (d->Kind & 0x1u) == 0 && (d->Kind & 0x6u) != 0;
    if (d->Value) std::memcpy(values, d->Value, depthStencil ? sizeof(ClearDepthStencilValue) : sizeof values);
    auto withValues = [&](UINT entry) {
        IssueFixed<CmdClearWithValues>(this, gpu, entry, &GpuMtReplay10::ClearWithValues, [&](CmdClearWithValues* c) {
            c->View = view;
            std::memcpy(c->Values, values, sizeof c->Values);
        });
    };
    // The first kind bit that matches is the only clear made.
    if (d->Kind & 0x1u) return withValues(TDN_DEVICE_ENTRY(pfnClearRenderTargetView));
    if (d->Kind & 0x6u) {
        return IssueFixed<CmdClearDepthStencilView>(
            this, gpu, TDN_DEVICE_ENTRY(pfnClearDepthStencilView), &GpuMtReplay10::ClearDepthStencilView,
            [&](CmdClearDepthStencilView* c) {
                c->View = view;
                // Kind bits 1 and 2 move down to flag bits 0 and 1, the depth and stencil clear
                // flags of Direct3D. Kind 0x2 gives 1, 0x4 gives 2 and 0x6 gives 3.
                c->Flags = ((d->Kind >> 1) & 1u) | (((d->Kind >> 2) & 1u) << 1);
                // Word 0 holds the bits of the float. A cast would convert the integer's numeric
                // value: 0x3F800000 must become 1.0, not 1065353216.0.
                std::memcpy(&c->Depth, &values[0], sizeof c->Depth);
                // Only the low byte of word 1 is the stencil value, so 0x1FF clears to 0xFF.
                c->Stencil = UINT8(values[1] & 0xFFu);
            });
    }
    if (d->Kind & 0x8u) return withValues(TDN_DEVICE_ENTRY(pfnClearUnorderedAccessViewFloat));
    if (d->Kind & 0x10u) return withValues(TDN_DEVICE_ENTRY(pfnClearUnorderedAccessViewUint));
    if (d->Kind & kViewClearKinds) ClearViewOnGpu(gpu, d);
}

// Uses BeginGpuCommand and EndGpuCommand directly, so that the rectangles are copied only when the
// command is queued. When it runs at once, the handler reads the caller's array and no copy is
// made.
void MgpuDevice10::ClearViewOnGpu(UINT gpu, const GpuClearRecord10* record) {
    if (!record) return;
    const GpuTarget10 t = GpuTarget(this, gpu, TDN_DEVICE_ENTRY(pfnClearView));
    if (!t) return;
    // The fixed fields are built on the stack because both paths need them: one copies them into
    // the queue, the other passes them straight to the handler.
    CmdClearView call = {};
    call.Function = t.Function;
    call.Handle = t.Handle;
    call.HandleType = ViewClearHandleType(record->Kind);
    call.View = reinterpret_cast<void*>(ViewOnGpu(this, record->Views ? *record->Views : nullptr, gpu));
    if (record->Value) std::memcpy(call.Colour, record->Value, sizeof call.Colour);
    // No rectangle array means no rectangles, whatever the count says.
    call.RectCount = record->Rects ? record->RectCount : 0;
    // Widened before multiplying because the rectangle count has no bound here. At 16 bytes each,
    // 0x10000000 rectangles would wrap to 0 in 32 bits.
    const UINT64 bytes = UINT64(call.RectCount) * sizeof(D3D10_DDI_RECT);
    // A null result selects the immediate path below. A non-null one must be matched by
    // EndGpuCommand once the command and its rectangles are fully written.
    if (void* p = BeginGpuCommand(this, gpu, &GpuMtReplay10::ClearView, sizeof(CmdClearView) + bytes,
                                  GpuReserve10::Checked)) {
        auto* c = static_cast<CmdClearView*>(p);
        *c = call;
        if (bytes) std::memcpy(Behind(c), record->Rects, SIZE_T(bytes));
        // Set after the structure copy, which would otherwise overwrite it with the null from
        // call.
        c->Rects = bytes ? reinterpret_cast<const D3D10_DDI_RECT*>(Behind(c)) : nullptr;
        EndGpuCommand(this, gpu);
        return;
    }
    // Here, with the worker idle or absent: the caller's rectangles are still there.
    call.Rects = call.RectCount ? record->Rects : nullptr;
    // Calls the same handler the worker would use, so queued and immediate clears share one path
    // into the driver.
    GpuMtReplay10::ClearView(&call, nullptr);
}

// The resource is translated to this GPU's handle like a binding. The command keeps its place
// among the others, which matters because a hazard notice lies between the write and the read it
// separates.
void MgpuDevice10::ResourceReadAfterWriteHazardOnGpu(UINT gpu, void* resource) {
    IssueFixed<CmdInvokePtr>(this, gpu, TDN_DEVICE_ENTRY(pfnResourceReadAfterWriteHazard), &GpuMtReplay10::InvokePtr,
                             [&](CmdInvokePtr* c) { c->P = reinterpret_cast<void*>(ResourceOnGpu(this, resource, gpu)); });
}

// The order is fixed: P carries the view and Q the resource. Each has its own translation, so
// swapping them would hand the driver the wrong kind of handle.
void MgpuDevice10::ShaderResourceViewReadAfterWriteHazardOnGpu(UINT gpu, void* view, void* resource) {
    IssueFixed<CmdInvokePtrPtr>(this, gpu, TDN_DEVICE_ENTRY(pfnShaderResourceViewReadAfterWriteHazard),
                                &GpuMtReplay10::InvokePtrPtr, [&](CmdInvokePtrPtr* c) {
                                    c->P = reinterpret_cast<void*>(ViewOnGpu(this, view, gpu));
                                    c->Q = reinterpret_cast<void*>(ResourceOnGpu(this, resource, gpu));
                                });
}

}  // namespace tdn
