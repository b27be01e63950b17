/*
 * Writes device calls as commands into a sink, so that a replay handler can carry them out later.
 * Each recorder reserves room for a command together with its handler, then fills in the device,
 * the objects behind the caller's handles and copies of the caller's arrays, so the caller's
 * memory is not needed after the call returns. Zero means the call is dealt with; non-zero means
 * no command was written, and the caller has to run the call itself. Pointers inside a command
 * mostly lead to data stored further on in the same command, so its bytes must stay at the same
 * address until it has been replayed.
 */
#include "mt10/epmt_record10.h"

#include "adapter/mgpu_adapter.h"
#include "base/heap.h"
#include "core/mgpu_resource.h"
#include "d3d10/format_translator.h"
#include "d3d10/mgpu_device10.h"
#include "mt/gpu_queues.h"
#include "mt10/epmt_record_util10.h"
#include "mt10/epmt_replay10.h"

#include <cstring>

namespace tdn {
namespace {

using Sink = MtCommandSink;

using namespace EpMtWrite;

// The draw and dispatch counts are not known here: they stay in the argument buffer, so only the
// buffer's object and the byte offset are recorded. The three indirect calls differ in nothing but
// the handler passed in.
template <typename Cmd>
UINT Indirect(MgpuDevice10* d, Sink* s, MtCommandHandler handler, D3D10DDI_HRESOURCE args, UINT offset) {
    auto* c = Place<EpMtIndirectCmd>(s, handler);
    if (!c) return 1;
    c->Device = d;
    c->ArgumentBuffer = Capture(&c->ArgumentBufferSlot, args);
    c->AlignedByteOffsetForArgs = offset;
    return 0;
}

template <typename H>
UINT OneHandle(MgpuDevice10* d, Sink* s, MtCommandHandler handler, H handle) {
    // The command type and the handler are two separate arguments and nothing here ties them
    // together, so whoever passes a handler must choose one that reads an EpMtOneHandleCmd.
    auto* c = Place<EpMtOneHandleCmd>(s, handler);
    if (!c) return 1;
    c->Device = d;
    // The object is kept in a slot inside the command, and the handler reaches it through that
    // slot. The caller's handle memory may be zeroed or reused before replay, as DestroyObject
    // does, so the command must not point at it.
    c->Object = Capture(&c->Slot, handle);
    return 0;
}

// Which handle is first and which is second is a convention between the caller and the handler.
// The copies pass destination then source, the view hazard passes view then resource.
template <typename H1, typename H2>
UINT TwoHandles(MgpuDevice10* d, Sink* s, MtCommandHandler handler, H1 first, H2 second) {
    auto* c = Place<EpMtTwoHandleCmd>(s, handler);
    if (!c) return 1;
    c->Device = d;
    c->First = Capture(&c->FirstSlot, first);
    c->Second = Capture(&c->SecondSlot, second);
    return 0;
}

// Works as OneHandle does but with a command type of its own, so a handler written for one of the
// two must not be given to the other.
template <typename H>
UINT StateHandle(MgpuDevice10* d, Sink* s, MtCommandHandler handler, H handle) {
    auto* c = Place<EpMtStateHandleCmd>(s, handler);
    if (!c) return 1;
    c->Device = d;
    c->Object = Capture(&c->Slot, handle);
    return 0;
}

// The values are copied as raw bytes without conversion, which lets float colours and integer UAV
// values share one command. Only the handler tells how to read them.
template <typename H>
UINT ClearValues(MgpuDevice10* d, Sink* s, MtCommandHandler handler, H view, const void* values) {
    auto* c = Place<EpMtClearValuesCmd>(s, handler);
    if (!c) return 1;
    c->Device = d;
    c->View = Capture(&c->Slot, view);
    // A null array is recorded as zeros, so the handler can read Values without a test.
    if (values) std::memcpy(c->Values, values, sizeof c->Values);
    else std::memset(c->Values, 0, sizeof c->Values);
    return 0;
}

// The object addresses of `count` handles (samplers as address + 8) written at `at`.
template <typename H>
void PutObjects(BYTE* at, const H* handles, UINT count, bool samplers = false) {
    // With a null handle array the loop still writes `count` null entries, so the handler may read
    // as many entries as the command's count says.
    for (UINT i = 0; i < count; ++i) {
        void* object = nullptr;
        if (handles) object = samplers ? CapturedSampler(handles[i]) : CapturedObject(handles[i]);
        Put(at + 8 * UINT64(i), object);
    }
}

// `count` slot addresses at `addresses`, their slots at `slots`, each slot holding the object.
template <typename H>
void PutSlots(BYTE* addresses, BYTE* slots, const H* handles, UINT count) {
    // The handler gets an array of pointers to slots instead of an array of objects, hence the two
    // writes per entry. With count 2 and the slots 16 bytes after the addresses, the slots lie at
    // 16 and 24 and the two addresses at 0 and 8 point to them. A null handle array still gives
    // valid slot addresses, each slot holding a null object.
    for (UINT i = 0; i < count; ++i) {
        auto* slot = reinterpret_cast<CapturedHandle*>(slots + 8 * UINT64(i));
        Put(reinterpret_cast<BYTE*>(slot), CapturedHandle{handles ? CapturedObject(handles[i]) : nullptr});
        Put(addresses + 8 * UINT64(i), slot);
    }
}

// A null array becomes zeros, so a handler cannot tell a missing array from one full of zeros.
// Where that difference matters, the caller has to record a null pointer instead, as
// SetConstantBuffers does. A count of 0 touches nothing.
void PutWords(BYTE* at, const UINT* words, UINT count) {
    if (words && count) std::memcpy(at, words, 4 * SIZE_T(count));
    else if (count) std::memset(at, 0, 4 * SIZE_T(count));
}

// Shared by shader resource views and samplers. The entries are the object addresses themselves,
// with no slots between, and they follow directly after the fixed part of the command.
UINT Slots(MgpuDevice10* d, Sink* s, MtCommandHandler handler, UINT startSlot, UINT count, UINT stage,
           auto const* handles, bool samplers) {
    // CommandSize takes the payload without the command header: 32 fixed bytes and 8 for each
    // entry, so 4 views ask for 64. The product is formed in 64 bits because a count of 0x20000000
    // would wrap to 0 in 32.
    BYTE* c = PlaceCounted(s, handler, CommandSize(32 + 8 * UINT64(count)));
    if (!c) return 1;
    auto* head = reinterpret_cast<EpMtSlotsCmd*>(c);
    head->Entries = reinterpret_cast<void* const*>(c + sizeof(EpMtSlotsCmd));
    head->Count = count;
    head->Device = d;
    head->StartSlot = startSlot;
    head->Stage = stage;
    PutObjects(c + sizeof(EpMtSlotsCmd), handles, count, samplers);
    return 0;
}

// Writes `count` 16-byte rectangles inline or, when they make the command too large, into an
// out-of-line block; returns the command's bytes or null. `fixed` is the command's fixed payload.
BYTE* PlaceWithRects(Sink* s, MtCommandHandler handler, UINT fixed, const D3D10_DDI_RECT* rects, UINT numRects,
                     const D3D10_DDI_RECT** placed, void** outOfLine) {
    // A null rectangle array adds no bytes whatever numRects says, and the caller then gets a null
    // `placed`.
    const UINT64 variable = rects ? 16 * UINT64(numRects) : 0;
    void* block = nullptr;
    // The separate block is taken only when the whole command would pass the sink's limit. If
    // `block` stays null, the size asked for below still includes the rectangles, so it is never
    // too small for the copy.
    if (fixed + variable > s->GetMaxCommandSize() && variable) block = AllocOutOfLine(variable);
    BYTE* c = PlaceCounted(s, handler, CommandSize(fixed + (block ? 0 : variable)));
    if (!c) {
        // No command exists to own the block at this point, so it must be freed here or it would
        // leak.
        if (block) FreeAligned(block);
        return nullptr;
    }
    *outOfLine = block;
    // Inline rectangles start right after the header and the fixed payload, so `fixed` must be the
    // exact size of the caller's command struct less the header; a smaller value would let the
    // copy overwrite the fields.
    BYTE* area = block ? static_cast<BYTE*>(block) : c + kMtCommandHeaderSize + fixed;
    if (variable) std::memcpy(area, rects, SIZE_T(variable));
    *placed = rects ? reinterpret_cast<const D3D10_DDI_RECT*>(area) : nullptr;
    // The fields of the command are still unset. The caller must fill them all and store the block
    // in OutOfLine, which is the only place left that remembers it.
    return c;
}

// Each class instance needs two 32-bit words, one interface and one pointer-data word, kept as two
// arrays one after the other. With 3 instances that is 24 bytes: interfaces at 0 to 11, pointer
// data at 12 to 23, and a payload of 72 + 24 = 96 when it all fits inline.
UINT ShaderWithIfaces(MgpuDevice10* d, Sink* s, MtCommandHandler handler, D3D10DDI_HSHADER shader, UINT count,
                      const UINT* interfaces, const D3D11DDIARG_POINTERDATA* pointerData) {
    constexpr UINT fixed = sizeof(EpMtShaderWithIfacesCmd) - kMtCommandHeaderSize;  // 72
    const UINT64 variable = 8 * UINT64(count);
    void* block = nullptr;
    // The same choice as in PlaceWithRects: both arrays go inline or both go to one block, never
    // split, so the offsets below hold in either case.
    if (fixed + variable > s->GetMaxCommandSize() && variable) block = AllocOutOfLine(variable);
    BYTE* bytes = PlaceCounted(s, handler, CommandSize(fixed + (block ? 0 : variable)));
    if (!bytes) {
        // Without a command nothing refers to the block any more, so it is released before the
        // call is refused.
        if (block) FreeAligned(block);
        return 1;
    }
    auto* c = reinterpret_cast<EpMtShaderWithIfacesCmd*>(bytes);
    BYTE* area = block ? static_cast<BYTE*>(block) : bytes + sizeof(EpMtShaderWithIfacesCmd);
    c->Device = d;
    c->Shader = Capture(&c->Slot, shader);
    c->NumClassInstances = count;
    c->Interfaces = reinterpret_cast<const UINT*>(area);
    // The second array begins 4 bytes per instance into the area, and its address is set even when
    // pointerData is null; the words there are then zeros.
    c->PointerData = reinterpret_cast<const UINT*>(area + 4 * UINT64(count));
    c->OutOfLine = block;
    PutWords(area, interfaces, count);
    PutWords(area + 4 * UINT64(count), reinterpret_cast<const UINT*>(pointerData), count);
    return 0;
}

}  // namespace

namespace EpMtRecord10 {

// The direct draws carry only numbers, so there is nothing to capture and a full sink is the one
// reason to refuse. Pipeline state is not recorded with them: they depend on the state commands
// recorded earlier, and the order in the sink must stay the order of the calls.
UINT Draw(MgpuDevice10* d, Sink* s, UINT vertexCount, UINT startVertex) {
    auto* c = Place<EpMtDrawCmd>(s, &EpMtReplay10::Draw);
    if (!c) return 1;
    c->Device = d;
    c->VertexCount = vertexCount;
    c->StartVertexLocation = startVertex;
    return 0;
}

UINT DrawIndexed(MgpuDevice10* d, Sink* s, UINT indexCount, UINT startIndex, INT baseVertex) {
    auto* c = Place<EpMtDrawIndexedCmd>(s, &EpMtReplay10::DrawIndexed);
    if (!c) return 1;
    c->Device = d;
    c->IndexCount = indexCount;
    c->StartIndexLocation = startIndex;
    // The base vertex is signed and may be negative, unlike the other draw arguments.
    c->BaseVertexLocation = baseVertex;
    return 0;
}

UINT DrawInstanced(MgpuDevice10* d, Sink* s, UINT vertexCountPerInstance, UINT instanceCount, UINT startVertex,
                   UINT startInstance) {
    auto* c = Place<EpMtDrawInstancedCmd>(s, &EpMtReplay10::DrawInstanced);
    if (!c) return 1;
    c->Device = d;
    c->VertexCountPerInstance = vertexCountPerInstance;
    c->InstanceCount = instanceCount;
    c->StartVertexLocation = startVertex;
    c->StartInstanceLocation = startInstance;
    return 0;
}

UINT DrawIndexedInstanced(MgpuDevice10* d, Sink* s, UINT indexCountPerInstance, UINT instanceCount,
                          UINT startIndex, INT baseVertex, UINT startInstance) {
    auto* c = Place<EpMtDrawIndexedInstancedCmd>(s, &EpMtReplay10::DrawIndexedInstanced);
    if (!c) return 1;
    c->Device = d;
    c->IndexCountPerInstance = indexCountPerInstance;
    c->InstanceCount = instanceCount;
    c->StartIndexLocation = startIndex;
    c->BaseVertexLocation = baseVertex;
    c->StartInstanceLocation = startInstance;
    return 0;
}

UINT DrawInstancedIndirect(MgpuDevice10* d, Sink* s, D3D10DDI_HRESOURCE args, UINT offset) {
    return Indirect<EpMtIndirectCmd>(d, s, &EpMtReplay10::DrawInstancedIndirect, args, offset);
}
UINT DrawIndexedInstancedIndirect(MgpuDevice10* d, Sink* s, D3D10DDI_HRESOURCE args, UINT offset) {
    return Indirect<EpMtIndirectCmd>(d, s, &EpMtReplay10::DrawIndexedInstancedIndirect, args, offset);
}
UINT DispatchIndirect(MgpuDevice10* d, Sink* s, D3D10DDI_HRESOURCE args, UINT offset) {
    return Indirect<EpMtIndirectCmd>(d, s, &EpMtReplay10::DispatchIndirect, args, offset);
}

UINT Dispatch(MgpuDevice10* d, Sink* s, UINT x, UINT y, UINT z) {
    auto* c = Place<EpMtDispatchCmd>(s, &EpMtReplay10::Dispatch);
    if (!c) return 1;
    c->Device = d;
    c->ThreadGroupCountX = x;
    c->ThreadGroupCountY = y;
    c->ThreadGroupCountZ = z;
    return 0;
}

UINT IaSetTopology(MgpuDevice10* d, Sink* s, D3D10_DDI_PRIMITIVE_TOPOLOGY topology) {
    auto* c = Place<EpMtTopologyCmd>(s, &EpMtReplay10::IaSetTopology);
    if (!c) return 1;
    c->Device = d;
    c->PrimitiveTopology = UINT(topology);
    return 0;
}

UINT IaSetInputLayout(MgpuDevice10* d, Sink* s, D3D10DDI_HELEMENTLAYOUT layout) {
    return StateHandle(d, s, &EpMtReplay10::IaSetInputLayout, layout);
}

// Three arrays follow the fixed part: object addresses, 8 bytes each, then strides, then offsets,
// 4 bytes each, which makes 16 per buffer. For 2 buffers the addresses take 0 to 15, the strides
// 16 to 23 and the offsets 24 to 31. Changing one array's size means changing the size asked for,
// the head's pointers and the writes together.
UINT IaSetVertexBuffers(MgpuDevice10* d, Sink* s, UINT startSlot, UINT count, const D3D10DDI_HRESOURCE* buffers,
                        const UINT* strides, const UINT* offsets) {
    BYTE* c = PlaceCounted(s, &EpMtReplay10::IaSetVertexBuffers, CommandSize(56 + 16 * UINT64(count)));
    if (!c) return 1;
    auto* head = reinterpret_cast<EpMtVertexBuffersCmd*>(c);
    BYTE* arrays = c + sizeof(EpMtVertexBuffersCmd);
    head->Buffers = reinterpret_cast<void* const*>(arrays);
    head->Strides = reinterpret_cast<const UINT*>(arrays + 8 * UINT64(count));
    head->Offsets = reinterpret_cast<const UINT*>(arrays + 12 * UINT64(count));
    // This pointer leads into the device and not into the command, so the array is not copied: the
    // handler sees its contents as they are at replay, and the device must outlive the command.
    head->Extra = reinterpret_cast<const UINT*>(d->ZeroVertexOffsets);
    head->NumBuffers = count;
    head->Device = d;
    head->StartSlot = startSlot;
    PutObjects(arrays, buffers, count);
    PutWords(arrays + 8 * UINT64(count), strides, count);
    PutWords(arrays + 12 * UINT64(count), offsets, count);
    return 0;
}

UINT IaSetIndexBuffer(MgpuDevice10* d, Sink* s, D3D10DDI_HRESOURCE buffer, DXGI_FORMAT format, UINT offset) {
    auto* c = Place<EpMtIndexBufferCmd>(s, &EpMtReplay10::IaSetIndexBuffer);
    if (!c) return 1;
    c->Buffer = CapturedObject(buffer);
    // The format is translated while recording, so the handler must not translate it a second
    // time. The resolve command, by contrast, keeps the DXGI number.
    c->Format = DxgiFormatToDdiFormat(format);
    c->Offset = offset;
    c->Zero = 0;
    c->Device = d;
    return 0;
}

UINT SetShader(MgpuDevice10* d, Sink* s, D3D10DDI_HSHADER shader, UINT stage) {
    auto* c = Place<EpMtSetShaderCmd>(s, &EpMtReplay10::SetShader);
    if (!c) return 1;
    c->Device = d;
    // The object address is stored directly, without a slot, and one handler serves every stage
    // passed to it through Stage.
    c->Shader = CapturedObject(shader);
    c->Stage = stage;
    return 0;
}

UINT SetShaderResources(MgpuDevice10* d, Sink* s, UINT startSlot, UINT count,
                        const D3D10DDI_HSHADERRESOURCEVIEW* views, UINT stage) {
    return Slots(d, s, &EpMtReplay10::SetShaderResources, startSlot, count, stage, views, false);
}

UINT SetSamplers(MgpuDevice10* d, Sink* s, UINT startSlot, UINT count, const D3D10DDI_HSAMPLER* samplers,
                 UINT stage) {
    return Slots(d, s, &EpMtReplay10::SetSamplers, startSlot, count, stage, samplers, true);
}

UINT SetConstantBuffers(MgpuDevice10* d, Sink* s, UINT startSlot, UINT count, const D3D10DDI_HRESOURCE* buffers,
                        const UINT* firstConstants, const UINT* numConstants, UINT stage) {
    const UINT64 n = count;
    // Each optional array takes room only when the caller gave it. A count of 0 also makes its
    // size 0, and the array is then recorded as absent.
    const UINT64 f = firstConstants ? 4 * n : 0, k = numConstants ? 4 * n : 0;
    BYTE* c = PlaceCounted(s, &EpMtReplay10::SetConstantBuffers, CommandSize(48 + 8 * n + f + k));
    if (!c) return 1;
    auto* head = reinterpret_cast<EpMtConstantBuffersCmd*>(c);
    BYTE* arrays = c + sizeof(EpMtConstantBuffersCmd);
    head->Device = d;
    head->Stage = stage;
    head->StartSlot = startSlot;
    head->NumBuffers = count;
    head->Buffers = reinterpret_cast<void* const*>(arrays);
    // An absent array is recorded as a null pointer, not as zeros, so the handler can tell a
    // whole-buffer binding from a range.
    head->FirstConstants = f ? reinterpret_cast<const UINT*>(arrays + 8 * n) : nullptr;
    // This array's place depends on whether the first one is there: with 3 buffers it starts at 36
    // when both are given, and at 24 when only numConstants is.
    head->NumConstants = k ? reinterpret_cast<const UINT*>(arrays + 8 * n + f) : nullptr;
    PutObjects(arrays, buffers, count);
    if (f) PutWords(arrays + 8 * n, firstConstants, count);
    if (k) PutWords(arrays + 8 * n + f, numConstants, count);
    return 0;
}

UINT SoSetTargets(MgpuDevice10* d, Sink* s, UINT count, UINT clearTargets, const D3D10DDI_HRESOURCE* targets,
                  const UINT* offsets) {
    // Behind the fixed part come the slot addresses, 8 bytes each, then the offsets, 4 each, then
    // the slots, 8 each. For 2 targets they start at 0, 16 and 24 and end at 40, which is the 20
    // bytes per target asked for below.
    const UINT64 n = count;
    BYTE* c = PlaceCounted(s, &EpMtReplay10::SoSetTargets, CommandSize(48 + 20 * n));
    if (!c) return 1;
    auto* head = reinterpret_cast<EpMtSoTargetsCmd*>(c);
    BYTE* arrays = c + sizeof(EpMtSoTargetsCmd);
    head->Device = d;
    head->NumTargets = count;
    head->ClearTargets = clearTargets;
    head->Targets = reinterpret_cast<CapturedHandle* const*>(arrays);
    head->Offsets = reinterpret_cast<const UINT*>(arrays + 8 * n);
    PutSlots(arrays, arrays + 12 * n, targets, count);
    PutWords(arrays + 8 * n, offsets, count);
    return 0;
}

UINT SetRenderTargets(MgpuDevice10* d, Sink* s, const D3D10DDI_HRENDERTARGETVIEW* views, UINT count,
                      UINT clearSlots, D3D10DDI_HDEPTHSTENCILVIEW depthStencil) {
    // The render targets take 16 bytes each, 8 for the slot address and 8 for the slot. The slot
    // of the depth-stencil view comes after them, at 16 * count, and since the counted part does
    // not cover it, its 8 bytes must come out of the fixed 56.
    const UINT64 n = count;
    BYTE* c = PlaceCounted(s, &EpMtReplay10::SetRenderTargets, CommandSize(56 + 16 * n));
    if (!c) return 1;
    auto* head = reinterpret_cast<EpMtRenderTargetsCmd*>(c);
    BYTE* arrays = c + sizeof(EpMtRenderTargetsCmd);
    head->Device = d;
    head->Targets = reinterpret_cast<CapturedHandle* const*>(arrays);
    head->NumRTVs = count;
    head->ClearSlots = clearSlots;
    PutSlots(arrays, arrays + 8 * n, views, count);
    auto* dsSlot = reinterpret_cast<CapturedHandle*>(arrays + 16 * n);
    head->DepthStencil = Capture(dsSlot, depthStencil);
    return 0;
}

UINT SetRenderTargets11(MgpuDevice10* d, Sink* s, const D3D10DDI_HRENDERTARGETVIEW* views, UINT count,
                        UINT numberToUnbind, D3D10DDI_HDEPTHSTENCILVIEW depthStencil,
                        const D3D11DDI_HUNORDEREDACCESSVIEW* uavs, const UINT* initialCounts, UINT uavIndex,
                        UINT numUavs, UINT uavFirstToSet, UINT uavNumberUpdated) {
    // Two groups follow the fixed part. The first holds the render target slot addresses, their
    // slots and one depth-stencil slot; the second holds the UAV slot addresses, their slots and
    // the initial counts. With 2 targets and 1 UAV the depth-stencil slot is at 32, the second
    // group starts at 40, its slot is at 48 and its count at 56.
    const UINT64 n = count, m = numUavs;
    BYTE* c = PlaceCounted(s, &EpMtReplay10::SetRenderTargets11, CommandSize(88 + 16 * n + 20 * m));
    if (!c) return 1;
    auto* head = reinterpret_cast<EpMtRenderTargets11Cmd*>(c);
    BYTE* rt = c + sizeof(EpMtRenderTargets11Cmd);
    // The extra 8 bytes step over the depth-stencil slot, which is there even with no render
    // targets; without them the first UAV address would overwrite it.
    BYTE* ua = rt + 16 * n + 8;
    head->Device = d;
    head->Targets = reinterpret_cast<CapturedHandle* const*>(rt);
    head->NumRTVs = count;
    head->RTVNumberToUnbind = numberToUnbind;
    PutSlots(rt, rt + 8 * n, views, count);
    head->DepthStencil = Capture(reinterpret_cast<CapturedHandle*>(rt + 16 * n), depthStencil);
    head->Uavs = reinterpret_cast<CapturedHandle* const*>(ua);
    PutSlots(ua, ua + 8 * m, uavs, numUavs);
    head->InitialCounts = reinterpret_cast<const UINT*>(ua + 16 * m);
    // A null array is recorded as zeros behind a valid pointer, so the handler does not see that
    // the caller gave none.
    PutWords(ua + 16 * m, initialCounts, numUavs);
    head->UAVIndex = uavIndex;
    head->NumUAVs = numUavs;
    head->UAVFirstToSet = uavFirstToSet;
    head->UAVNumberUpdated = uavNumberUpdated;
    return 0;
}

UINT CsSetUnorderedAccessViews(MgpuDevice10* d, Sink* s, UINT startSlot, UINT count,
                               const D3D11DDI_HUNORDEREDACCESSVIEW* views, const UINT* initialCounts) {
    // The slots come before the initial counts here, at 8 * count and 16 * count, while
    // SoSetTargets puts its words before the slots. The two layouts cannot be swapped even though
    // both need 20 bytes per entry.
    const UINT64 n = count;
    BYTE* c = PlaceCounted(s, &EpMtReplay10::CsSetUnorderedAccessViews, CommandSize(48 + 20 * n));
    if (!c) return 1;
    auto* head = reinterpret_cast<EpMtCsUavsCmd*>(c);
    BYTE* arrays = c + sizeof(EpMtCsUavsCmd);
    head->Device = d;
    head->StartSlot = startSlot;
    head->NumViews = count;
    head->Views = reinterpret_cast<CapturedHandle* const*>(arrays);
    head->InitialCounts = reinterpret_cast<const UINT*>(arrays + 16 * n);
    PutSlots(arrays, arrays + 8 * n, views, count);
    PutWords(arrays + 16 * n, initialCounts, count);
    return 0;
}

// Viewports and scissor rectangles differ only in the size of an entry, so both are copied as
// plain bytes. Three 16-byte rectangles make 48 bytes and a payload of 88.
static UINT Rects(MgpuDevice10* d, Sink* s, MtCommandHandler handler, UINT count, UINT clearCount,
                  const void* entries, UINT entrySize) {
    const UINT64 bytes = entries ? UINT64(entrySize) * count : 0;
    BYTE* c = PlaceCounted(s, handler, CommandSize(40 + bytes));
    if (!c) return 1;
    auto* head = reinterpret_cast<EpMtRectsCmd*>(c);
    head->Device = d;
    head->Count = count;
    head->ClearCount = clearCount;
    // With no array the pointer is null while Count keeps the caller's number, so the handler has
    // to test Entries before it reads by Count.
    head->Entries = entries ? c + sizeof(EpMtRectsCmd) : nullptr;
    if (bytes) std::memcpy(c + sizeof(EpMtRectsCmd), entries, SIZE_T(bytes));
    return 0;
}

UINT SetViewports(MgpuDevice10* d, Sink* s, UINT count, UINT clearCount, const D3D10_DDI_VIEWPORT* viewports) {
    return Rects(d, s, &EpMtReplay10::SetViewports, count, clearCount, viewports, sizeof(D3D10_DDI_VIEWPORT));
}

UINT SetScissorRects(MgpuDevice10* d, Sink* s, UINT count, UINT clearCount, const D3D10_DDI_RECT* rects) {
    return Rects(d, s, &EpMtReplay10::SetScissorRects, count, clearCount, rects, sizeof(D3D10_DDI_RECT));
}

UINT SetRasterizerState(MgpuDevice10* d, Sink* s, D3D10DDI_HRASTERIZERSTATE state) {
    return StateHandle(d, s, &EpMtReplay10::SetRasterizerState, state);
}

UINT SetBlendState(MgpuDevice10* d, Sink* s, D3D10DDI_HBLENDSTATE state, const FLOAT blendFactor[4],
                   UINT sampleMask) {
    auto* c = Place<EpMtBlendStateCmd>(s, &EpMtReplay10::SetBlendState);
    if (!c) return 1;
    c->Device = d;
    c->State = Capture(&c->Slot, state);
    // The factor is copied because the caller's array may be gone by replay; a null one is
    // recorded as four zeros.
    if (blendFactor) std::memcpy(c->BlendFactor, blendFactor, sizeof c->BlendFactor);
    else std::memset(c->BlendFactor, 0, sizeof c->BlendFactor);
    c->SampleMask = sampleMask;
    return 0;
}

UINT SetDepthStencilState(MgpuDevice10* d, Sink* s, D3D10DDI_HDEPTHSTENCILSTATE state, UINT stencilRef) {
    auto* c = Place<EpMtDepthStencilStateCmd>(s, &EpMtReplay10::SetDepthStencilState);
    if (!c) return 1;
    c->Device = d;
    c->State = Capture(&c->Slot, state);
    c->StencilRef = stencilRef;
    return 0;
}

UINT SetPredication(MgpuDevice10* d, Sink* s, D3D10DDI_HQUERY query, BOOL predicateValue) {
    auto* c = Place<EpMtPredicationCmd>(s, &EpMtReplay10::SetPredication);
    if (!c) return 1;
    c->Device = d;
    c->Query = Capture(&c->Slot, query);
    c->PredicateValue = UINT(predicateValue);
    return 0;
}

UINT SetTextFilterSize(MgpuDevice10* d, Sink* s, UINT width, UINT height) {
    auto* c = Place<EpMtTextFilterSizeCmd>(s, &EpMtReplay10::Nothing);
    if (!c) return 1;
    c->Device = d;
    c->Width = width;
    c->Height = height;
    return 0;
}

UINT ClearRenderTargetView(MgpuDevice10* d, Sink* s, D3D10DDI_HRENDERTARGETVIEW view, const FLOAT color[4]) {
    return ClearValues(d, s, &EpMtReplay10::ClearRenderTargetView, view, color);
}

UINT ClearDepthStencilView(MgpuDevice10* d, Sink* s, D3D10DDI_HDEPTHSTENCILVIEW view, UINT flags, FLOAT depth,
                           UINT8 stencil) {
    auto* c = Place<EpMtClearDepthStencilCmd>(s, &EpMtReplay10::ClearDepthStencilView);
    if (!c) return 1;
    c->Device = d;
    c->View = Capture(&c->Slot, view);
    // Depth and stencil are recorded whatever the flags select, which leaves the choice between
    // them to the handler.
    c->Flags = flags;
    c->Depth = depth;
    c->Stencil = stencil;
    return 0;
}

UINT ClearUnorderedAccessViewUint(MgpuDevice10* d, Sink* s, D3D11DDI_HUNORDEREDACCESSVIEW view,
                                  const UINT values[4]) {
    return ClearValues(d, s, &EpMtReplay10::ClearUnorderedAccessViewUint, view, values);
}

UINT ClearUnorderedAccessViewFloat(MgpuDevice10* d, Sink* s, D3D11DDI_HUNORDEREDACCESSVIEW view,
                                   const FLOAT values[4]) {
    return ClearValues(d, s, &EpMtReplay10::ClearUnorderedAccessViewFloat, view, values);
}

UINT GenMips(MgpuDevice10* d, Sink* s, D3D10DDI_HSHADERRESOURCEVIEW view) {
    return OneHandle(d, s, &EpMtReplay10::GenMips, view);
}
UINT ResourceReadAfterWriteHazard(MgpuDevice10* d, Sink* s, D3D10DDI_HRESOURCE resource) {
    return OneHandle(d, s, &EpMtReplay10::ResourceReadAfterWriteHazard, resource);
}
UINT ShaderResourceViewReadAfterWriteHazard(MgpuDevice10* d, Sink* s, D3D10DDI_HSHADERRESOURCEVIEW view,
                                            D3D10DDI_HRESOURCE resource) {
    return TwoHandles(d, s, &EpMtReplay10::ShaderResourceViewReadAfterWriteHazard, view, resource);
}

UINT ResourceResolveSubresource(MgpuDevice10* d, Sink* s, D3D10DDI_HRESOURCE dst, UINT dstSubresource,
                                D3D10DDI_HRESOURCE src, UINT srcSubresource, DXGI_FORMAT format) {
    auto* c = Place<EpMtResolveCmd>(s, &EpMtReplay10::ResourceResolveSubresource);
    if (!c) return 1;
    c->Device = d;
    c->Destination = Capture(&c->DestinationSlot, dst);
    c->DstSubresource = dstSubresource;
    c->Source = Capture(&c->SourceSlot, src);
    c->SrcSubresource = srcSubresource;
    // The DXGI number is kept untranslated, unlike the index buffer's format.
    c->Format = UINT(format);
    return 0;
}

// Destination goes first and source second. Both have the same handle type, so the compiler would
// not notice a swap, which would turn the copy around.
UINT ResourceCopy(MgpuDevice10* d, Sink* s, D3D10DDI_HRESOURCE dst, D3D10DDI_HRESOURCE src) {
    return TwoHandles(d, s, &EpMtReplay10::ResourceCopy, dst, src);
}
UINT ResourceConvert(MgpuDevice10* d, Sink* s, D3D10DDI_HRESOURCE dst, D3D10DDI_HRESOURCE src) {
    return TwoHandles(d, s, &EpMtReplay10::ResourceConvert, dst, src);
}

// Both the copy and the converting copy of a region use this body, so a change to the command's
// fields affects two handlers.
static UINT CopyRegion(MgpuDevice10* d, Sink* s, MtCommandHandler handler, D3D10DDI_HRESOURCE dst,
                       UINT dstSubresource, UINT dstX, UINT dstY, UINT dstZ, D3D10DDI_HRESOURCE src,
                       UINT srcSubresource, const D3D10_DDI_BOX* box, UINT copyFlags) {
    auto* c = Place<EpMtCopyRegionCmd>(s, handler);
    if (!c) return 1;
    c->Device = d;
    c->Destination = Capture(&c->DestinationSlot, dst);
    c->DstSubresource = dstSubresource;
    c->DstX = dstX;
    c->DstY = dstY;
    c->DstZ = dstZ;
    c->Source = Capture(&c->SourceSlot, src);
    c->SrcSubresource = srcSubresource;
    // The caller's box may not outlive the call, so it is copied into the command and Box points
    // at that copy. Without a box BoxCopy is left unset, and the handler must go through Box,
    // whose null means there is no box.
    if (box) c->BoxCopy = *box;
    c->Box = box ? &c->BoxCopy : nullptr;
    c->CopyFlags = copyFlags;
    return 0;
}

UINT ResourceCopyRegion(MgpuDevice10* d, Sink* s, D3D10DDI_HRESOURCE dst, UINT dstSubresource, UINT dstX,
                        UINT dstY, UINT dstZ, D3D10DDI_HRESOURCE src, UINT srcSubresource, const D3D10_DDI_BOX* box,
                        UINT copyFlags) {
    return CopyRegion(d, s, &EpMtReplay10::ResourceCopyRegion, dst, dstSubresource, dstX, dstY, dstZ, src,
                      srcSubresource, box, copyFlags);
}
UINT ResourceConvertRegion(MgpuDevice10* d, Sink* s, D3D10DDI_HRESOURCE dst, UINT dstSubresource, UINT dstX,
                           UINT dstY, UINT dstZ, D3D10DDI_HRESOURCE src, UINT srcSubresource,
                           const D3D10_DDI_BOX* box, UINT copyFlags) {
    return CopyRegion(d, s, &EpMtReplay10::ResourceConvertRegion, dst, dstSubresource, dstX, dstY, dstZ, src,
                      srcSubresource, box, copyFlags);
}

// Besides recording the copy, this stamps the destination with a batch id. ReclaimResources waits
// for that id before it goes on, so without the stamp it could overlook this use. A refused
// command returns before the stamp and leaves the earlier id in place.
UINT CopyStructureCount(MgpuDevice10* d, Sink* s, D3D10DDI_HRESOURCE dst, UINT dstOffset,
                        D3D11DDI_HUNORDEREDACCESSVIEW src) {
    auto* c = Place<EpMtStructureCountCmd>(s, &EpMtReplay10::CopyStructureCount);
    if (!c) return 1;
    c->Device = d;
    c->Destination = Capture(&c->DestinationSlot, dst);
    c->DstAlignedByteOffset = dstOffset;
    c->SourceView = Capture(&c->SourceViewSlot, src);
    // The destination's last use is the worker's open batch, whichever sink holds the command.
    if (auto* r = static_cast<MgpuResource*>(c->DestinationSlot.Object); r && d->EpMtQueue)
        r->EpMtLastUseBatchId = d->EpMtQueue->OpenBatchId.load(std::memory_order_acquire);
    return 0;
}

UINT QueryBegin(MgpuDevice10* d, Sink* s, D3D10DDI_HQUERY query) {
    return OneHandle(d, s, &EpMtReplay10::QueryBegin, query);
}
UINT QueryEnd(MgpuDevice10* d, Sink* s, D3D10DDI_HQUERY query) {
    return OneHandle(d, s, &EpMtReplay10::QueryEnd, query);
}

UINT ResourceUnmap(MgpuDevice10* d, Sink* s, MgpuResource* resource, UINT64 block) {
    // With no block there is nothing to hand over. Zero is returned although no command was
    // written, so the caller must not run the call itself.
    if (block == 0) return 0;
    // The handler is chosen now, from the resource's state while recording, and a later change of
    // that bit does not alter a command already written. A null resource takes the upload handler.
    const bool rename = resource && (resource->ResourceStateBits & kStateRenameRing) != 0;
    auto* c = Place<EpMtUnmapCmd>(s, rename ? &EpMtReplay10::ResourceUnmapRename : &EpMtReplay10::ResourceUnmapUpload);
    if (!c) return 1;
    c->Device = d;
    c->Resource = resource;
    c->Block = block;
    return 0;
}

UINT ClearView(MgpuDevice10* d, Sink* s, D3D11DDI_HANDLETYPE viewType, void* view, const FLOAT color[4],
               const D3D10_DDI_RECT* rects, UINT numRects) {
    const D3D10_DDI_RECT* placed = nullptr;
    void* block = nullptr;
    // The fixed size is taken from the struct itself, so adding a field to the command moves the
    // inline rectangles along with it.
    BYTE* bytes = PlaceWithRects(s, &EpMtReplay10::ClearView, sizeof(EpMtClearViewCmd) - kMtCommandHeaderSize, rects,
                                 numRects, &placed, &block);
    if (!bytes) return 1;
    auto* c = reinterpret_cast<EpMtClearViewCmd*>(bytes);
    c->Device = d;
    c->ViewType = UINT(viewType);
    // The view may be of several handle types and arrives as bare handle memory, so the slot is
    // filled by hand where the typed recorders use Capture.
    c->Slot.Object = CapturedObject(static_cast<const void*>(view));
    c->View = &c->Slot;
    if (color) std::memcpy(c->Color, color, sizeof c->Color);
    else std::memset(c->Color, 0, sizeof c->Color);
    c->Rects = placed;
    // The count is kept even when Rects is null, so the handler has to look at Rects first.
    c->NumRects = numRects;
    c->OutOfLine = block;
    return 0;
}

UINT Discard(MgpuDevice10* d, Sink* s, D3D11DDI_HANDLETYPE handleType, void* object, const D3D10_DDI_RECT* rects,
             UINT numRects) {
    const D3D10_DDI_RECT* placed = nullptr;
    void* block = nullptr;
    // Placed the same way as in ClearView: the rectangles are inline or in a block, and Rects
    // points at them in both cases.
    BYTE* bytes = PlaceWithRects(s, &EpMtReplay10::Discard, sizeof(EpMtDiscardCmd) - kMtCommandHeaderSize, rects,
                                 numRects, &placed, &block);
    if (!bytes) return 1;
    auto* c = reinterpret_cast<EpMtDiscardCmd*>(bytes);
    c->Device = d;
    c->HandleType = UINT(handleType);
    c->Slot.Object = CapturedObject(static_cast<const void*>(object));
    c->Object = &c->Slot;
    c->Rects = placed;
    c->NumRects = numRects;
    c->OutOfLine = block;
    return 0;
}

// One name yields both the recorder and the replay handler it refers to, so a stage cannot be
// paired with another stage's handler. A new entry needs a function of the same name in
// EpMtReplay10.
#define TDN_EPMT_IFACES(name)                                                                               \
    UINT name(MgpuDevice10* d, Sink* s, D3D10DDI_HSHADER shader, UINT numClassInstances, const UINT* interfaces, \
              const D3D11DDIARG_POINTERDATA* pointerData) {                                                  \
        return ShaderWithIfaces(d, s, &EpMtReplay10::name, shader, numClassInstances, interfaces, pointerData); \
    }
TDN_EPMT_IFACES(VsSetShaderWithIfaces)
TDN_EPMT_IFACES(GsSetShaderWithIfaces)
TDN_EPMT_IFACES(PsSetShaderWithIfaces)
TDN_EPMT_IFACES(HsSetShaderWithIfaces)
TDN_EPMT_IFACES(DsSetShaderWithIfaces)
TDN_EPMT_IFACES(CsSetShaderWithIfaces)
#undef TDN_EPMT_IFACES

UINT ResourceUpdateSubresourceUP(MgpuDevice10* d, Sink* s, const SubresourceLayout& layout, bool layoutValid,
                                 D3D10DDI_HRESOURCE dst, UINT dstSubresource, const D3D10_DDI_BOX* box,
                                 const void* data, UINT rowPitch, UINT depthPitch, UINT copyFlags) {
    // The command holds 32-bit pitches of the packed data.
    constexpr MtCommandHandler handler = &EpMtReplay10::ResourceUpdateSubresourceUP;
    // A pitch above 32 bits would be cut when stored: 0x100000000 would become 0 and the handler
    // would read the same row or slice over and over. Missing data is refused only when there are
    // bytes to copy; an empty layout with null data is still recorded.
    if (!layoutValid || layout.RowPitch > 0xFFFFFFFFull || layout.DepthPitch > 0xFFFFFFFFull ||
        (layout.TotalSize && !data))
        return Refuse(s, handler);
    // The fixed payload is 80 bytes, and the box adds its own 24 when there is one.
    const UINT64 fixed = box ? 104 : 80;
    const UINT64 total = layout.TotalSize;
    void* payload = nullptr;
    // Data that would make the command pass the sink's limit goes to a shared payload. It is
    // created with one reference for each GPU slot of the adapter, so with 2 slots it takes two
    // releases before it is given up.
    if (fixed + total > s->GetMaxCommandSize()) {
        const UINT consumers = d->Adapter ? d->Adapter->GetGpuSlotCount() : 0;
        payload = AllocSharedPayload(total, consumers);
    }
    // With a payload the command carries only its fields and the box; otherwise the data is
    // counted in as well.
    BYTE* bytes = PlaceCounted(s, handler, CommandSize(fixed + (payload ? 0 : total)));
    if (!bytes) {
        // Nobody consumed the payload: every reference goes at once.
        if (payload) {
            const UINT consumers = d->Adapter->GetGpuSlotCount();
            for (UINT i = 0; i < consumers; ++i) ReleaseSharedPayload(payload, total);
        }
        return 1;
    }
    auto* c = reinterpret_cast<EpMtUpdateCmd*>(bytes);
    c->Device = d;
    c->Destination = Capture(&c->Slot, dst);
    c->DstSubresource = dstSubresource;
    // The optional parts are laid out in order behind the struct: the box first, then the inline
    // data. `after` moves past the box only when one was written, so without a box the data starts
    // right behind the struct.
    BYTE* after = bytes + sizeof(EpMtUpdateCmd);
    if (box) {
        std::memcpy(after, box, sizeof *box);
        c->Box = reinterpret_cast<const D3D10_DDI_BOX*>(after);
        after += sizeof *box;
    } else {
        c->Box = nullptr;
    }
    void* packed = payload ? payload : after;
    c->Data = packed;
    c->RowPitch = UINT(layout.RowPitch);
    c->DepthPitch = UINT(layout.DepthPitch);
    c->CopyFlags = copyFlags;
    c->Payload = payload;
    // The size is recorded only along with a payload, because ReleaseSharedPayload asks for it
    // again; for inline data both fields are zero.
    c->PayloadSize = payload ? total : 0;
    // The copy happens before the call returns, since the caller may reuse its memory straight
    // away. It takes the caller's pitches for reading and the layout's for writing, and the
    // layout's are the ones stored in the command.
    if (total) CopyIntoLayout(layout, data, rowPitch, depthPitch, packed);
    return 0;
}

UINT DrawAuto(MgpuDevice10* d, Sink* s) {
    auto* c = Place<EpMtDeviceCmd>(s, &EpMtReplay10::DrawAuto);
    if (!c) return 1;
    c->Device = d;
    return 0;
}

// The object is destroyed by the handler, in its turn among the recorded commands, so commands
// recorded earlier can still use it. Here it is only taken out of the caller's handle memory.
UINT DestroyObject(MgpuDevice10* d, Sink* s, DdiObject10 kind, void* handleMemory) {
    MtCommandHandler handler = nullptr;
    switch (kind) {
    case DdiObject10::Blend: handler = &EpMtReplay10::DestroyBlendState; break;
    case DdiObject10::DepthStencil: handler = &EpMtReplay10::DestroyDepthStencilState; break;
    case DdiObject10::Rasterizer: handler = &EpMtReplay10::DestroyRasterizerState; break;
    case DdiObject10::Sampler: handler = &EpMtReplay10::DestroySampler; break;
    case DdiObject10::ElementLayout: handler = &EpMtReplay10::DestroyElementLayout; break;
    case DdiObject10::Shader: handler = &EpMtReplay10::DestroyShader; break;
    case DdiObject10::Query: handler = &EpMtReplay10::DestroyQuery; break;
    case DdiObject10::View: handler = &EpMtReplay10::DestroyView; break;
    }
    // A kind without a case above is refused before anything is placed, so the sink is left as it
    // was.
    if (!handler) return 1;
    auto* c = Place<EpMtOneHandleCmd>(s, handler);
    if (!c) return 1;
    c->Device = d;
    c->Slot.Object = CapturedObject(static_cast<const void*>(handleMemory));
    c->Object = &c->Slot;
    // The handle is cleared only after its object has been captured; the other way round the
    // command would carry null and the object would never be destroyed. A refusal returns earlier
    // with the handle intact, so the caller can still destroy the object directly.
    if (handleMemory) std::memset(handleMemory, 0, sizeof(void*));
    return 0;
}

UINT DestroyResource(MgpuDevice10* d, Sink* s, D3D10DDI_HRESOURCE resource) {
    auto* c = Place<EpMtOneHandleCmd>(s, &EpMtReplay10::DestroyResource);
    if (!c) return 1;
    c->Device = d;
    c->Object = Capture(&c->Slot, resource);
    // The same order as in DestroyObject: capture first, then clear, and only the pointer-sized
    // start of the handle memory is written.
    if (resource.pDrvPrivate) std::memset(resource.pDrvPrivate, 0, sizeof(void*));
    return 0;
}

UINT SetMarker(MgpuDevice10* d, Sink* s) {
    auto* c = Place<EpMtDeviceCmd>(s, &EpMtReplay10::SetMarker);
    if (!c) return 1;
    c->Device = d;
    return 0;
}

UINT SetMarkerMode(MgpuDevice10* d, Sink* s, UINT type, UINT flags) {
    auto* c = Place<EpMtMarkerModeCmd>(s, &EpMtReplay10::SetMarkerMode);
    if (!c) return 1;
    c->Device = d;
    c->Type = type;
    c->Flags = flags;
    return 0;
}

UINT DeviceFunc167(MgpuDevice10* d, Sink* s, UINT64 value) {
    auto* c = Place<EpMtDeviceValueCmd>(s, &EpMtReplay10::DeviceFunc167);
    if (!c) return 1;
    c->Device = d;
    c->Value = value;
    return 0;
}

// The object goes into the command's Resource slot and no separate pointer to it is stored, so the
// handler works from the slot itself. The 64-bit key is passed on unchanged.
static UINT KeyedResource(MgpuDevice10* d, Sink* s, MtCommandHandler handler, D3D10DDI_HRESOURCE resource,
                          UINT64 key) {
    auto* c = Place<EpMtKeyedResourceCmd>(s, handler);
    if (!c) return 1;
    c->Device = d;
    c->Resource.Object = CapturedObject(resource);
    c->Key = key;
    return 0;
}
UINT DeviceFunc168(MgpuDevice10* d, Sink* s, D3D10DDI_HRESOURCE resource, UINT64 key) {
    return KeyedResource(d, s, &EpMtReplay10::DeviceFunc168, resource, key);
}
UINT DeviceFunc169(MgpuDevice10* d, Sink* s, D3D10DDI_HRESOURCE resource, UINT64 key) {
    return KeyedResource(d, s, &EpMtReplay10::DeviceFunc169, resource, key);
}

}  // namespace EpMtRecord10
}  // namespace tdn
