// The per-GPU shadow writers. Each range is cut to its array before anything is written.
#include "d3d10/gpu_shadow_state.h"

#include "adapter/mgpu_adapter10.h"
#include "base/heap.h"
#include "ddi/d3d10umddi_wddm2.h"
#include "ddi/d3d11videoddi.h"

#include <algorithm>

namespace tdn {

// The device lives in the runtime's 61,184 bytes. Its four shadow records and its fixed tables
// (per GPU the vendor device, DXGI and video tables, the three hooked callback tables, the
// extension table and the zero vertex offsets) leave 1,920 bytes for the shared base and the
// device's other fields.
constexpr SIZE_T kDevice10FixedTables =
    kShadowGpus * (sizeof(D3DWDDM2_6DDI_DEVICEFUNCS) + sizeof(DXGI1_5_DDI_BASE_FUNCTIONS) +
                   (sizeof(UINT64) + sizeof(D3D11_1DDI_VIDEODEVICEFUNCS))) +
    (65 + D3DDDI_CORELAYER_CALLBACKS_MAX + 5 + 72 + 16) * sizeof(void*);
// Counts every byte: four records of 12,040 bytes take 48,160 of the 61,184, which leaves 13,024
// for the tables and the last 1,920. A field added to the record costs its size four times over,
// so the sum must be worked out again whenever a record or table changes size.
static_assert(kMgpuDevice10Size - kShadowGpus * sizeof(GpuShadowState) - kDevice10FixedTables == 1920,
              "room left in the device memory");

namespace {

// Stage number (0 VS, 1 GS, 2 PS, 3 HS, 4 DS, 5 CS) to its block in memory order.
constexpr ShadowStageSlot kSlotOfStage[kShadowStageCount] = {
    kShadowSlotVertex, kShadowSlotGeometry, kShadowSlotPixel, kShadowSlotHull, kShadowSlotDomain, kShadowSlotCompute,
};

// The part of [start, start + count) that lies inside an array of `size` entries.
struct Span {
    UINT First;
    UINT Count;
    UINT End;  // First + Count, at most size
};
// Never forms start + count from the raw arguments, so a huge count cannot wrap: Clip(13, 4, 15)
// gives {13, 2, 15}. A start at or past the end gives {size, 0, size}, so array + First is at
// worst one past the end, and a high mark raised to End becomes the full size.
Span Clip(UINT start, UINT count, UINT size) {
    if (start >= size) return {size, 0, size};
    const UINT n = std::min(count, size - start);
    return {start, n, start + n};
}

// Copies n entries from a caller's array; a missing array binds zeros.
template <typename T>
void CopyOrZero(T* to, const T* from, UINT n) {
    for (UINT i = 0; i < n; ++i) to[i] = from ? from[i] : T{};
}

// Marks only go up. Binding nulls over a slot leaves it inside the extent that the refresh hooks
// read.
void Raise(UINT& high, UINT end) { high = std::max(high, end); }

}  // namespace

ShadowStage* ShadowStageOf(GpuShadowState* state, UINT stage) {
    if (!state || stage >= kShadowStageCount) return nullptr;
    // The stage number is not the block index: pixel is stage 2 but block 0, and vertex is stage 0
    // but block 1. Indexing Stages directly by stage number would mix up the first three stages.
    return &state->Stages[kSlotOfStage[stage]];
}

GpuShadowState* ShadowRecordOf(GpuShadowState* states, const UINT* enabled, UINT gpu) {
    // The range test comes before enabled[gpu], so the flag array is not read past its end.
    if (!states || !enabled || gpu >= kShadowGpus || !enabled[gpu]) return nullptr;
    return &states[gpu];
}

void ShadowInitRecord(GpuShadowState* state) {
    if (!state) return;
    for (ShadowStage& s : state->Stages) {
        s.ConstantBuffers[0] = {0, 0, kShadowWholeBufferConstants};
        // Raise reads the old mark, and the other fields are left as they are, so the record has
        // to be zeroed before this call.
        Raise(s.ConstantBufferHigh, 1);
    }
}

void ShadowFreeClassInstances(GpuShadowState* state) {
    if (!state) return;
    for (ShadowStage& s : state->Stages) {
        FreeAligned(s.InterfaceIndices);
        FreeAligned(s.PointerData);
        s.InterfaceIndices = nullptr;
        s.PointerData = nullptr;
        s.ClassInstanceCount = 0;
        // With the capacity back at 0, a later ShadowSetShader with interfaces allocates again
        // instead of copying through the null pointers.
        s.ClassInstanceCapacity = 0;
    }
}

void ShadowSetRenderTargets(GpuShadowState* state, const UINT64* renderTargets, UINT count, UINT unbindCount,
                            UINT64 depthStencilView, const UINT64* uavs, const UINT* initialCounts, UINT uavFirst,
                            UINT uavCount, UINT uavsUpdated) {
    if (!state) return;
    const Span targets = Clip(0, count, kShadowRenderTargets);
    CopyOrZero(state->RenderTargets, renderTargets, targets.Count);
    // Unbinding starts where the new targets end: count 3 with unbindCount 5 writes slots 0 to 2
    // and zeroes 3 to 7. With 64 targets nothing is left to unbind.
    const Span unbound = Clip(targets.End, unbindCount, kShadowRenderTargets);
    // The type is spelled out because T cannot be deduced from a bare nullptr.
    CopyOrZero<UINT64>(state->RenderTargets + unbound.First, nullptr, unbound.Count);
    Raise(state->RenderTargetHigh, targets.Count);
    state->RenderTargetCount = targets.Count;

    state->DepthStencilView = depthStencilView;
    // Views land at their own slot, but their initial counts are packed from 0: uavFirst 2 with
    // uavCount 3 fills OmUavs[2..4] and OmUavInitialCounts[0..2]. Readers have to index the two
    // arrays differently.
    const Span placed = Clip(uavFirst, uavCount, kShadowUavs);
    state->OmUavFirst = placed.First;
    state->OmUavCount = placed.Count;
    state->OmUavUpdated = std::min(uavsUpdated, kShadowUavs);
    // Unlike the render targets above, a missing array here leaves the old entries in place,
    // although first, count and updated have already changed.
    if (uavs) CopyOrZero(state->OmUavs + placed.First, uavs, placed.Count);
    if (initialCounts) CopyOrZero(state->OmUavInitialCounts, initialCounts, Clip(0, uavCount, kShadowUavs).Count);
}

void ShadowSetSoTargets(GpuShadowState* state, UINT count, UINT clearCount, const UINT64* targets,
                        const UINT* offsets) {
    if (!state) return;
    const Span set = Clip(0, count, kShadowSoTargets);
    Raise(state->SoTargetHigh, set.Count);
    CopyOrZero(state->SoTargets, targets, set.Count);
    CopyOrZero(state->SoOffsets, offsets, set.Count);
    // Clears the slots right after the ones just set: count 1 with clearCount 3 zeroes targets and
    // offsets 1 to 3. The high mark counts only the set slots.
    const Span cleared = Clip(set.End, clearCount, kShadowSoTargets);
    CopyOrZero<UINT64>(state->SoTargets + cleared.First, nullptr, cleared.Count);
    CopyOrZero<UINT>(state->SoOffsets + cleared.First, nullptr, cleared.Count);
}

bool ShadowSetShader(GpuShadowState* state, UINT stage, UINT64 shader, UINT classInstanceCount,
                     const UINT* interfaceIndices, const D3D11DDIARG_POINTERDATA* pointerData) {
    ShadowStage* s = ShadowStageOf(state, stage);
    // A null record or unknown stage has nothing to keep, so it reports success; false is left for
    // a failed allocation.
    if (!s) return true;
    s->Shader = shader;
    s->ClassInstanceCount = classInstanceCount;
    // The arrays and their capacity survive a plain set-shader, so switching back to a shader with
    // interfaces can reuse them.
    if (classInstanceCount == 0) return true;
    if (!interfaceIndices || !pointerData) {
        s->ClassInstanceCount = 0;
        return true;
    }
    // The old contents are not carried over, since both arrays are rewritten in full below. After
    // a call with 8 instances, one with 3 reuses the blocks and one with 9 replaces them.
    if (classInstanceCount > s->ClassInstanceCapacity) {
        FreeAligned(s->InterfaceIndices);
        FreeAligned(s->PointerData);
        s->InterfaceIndices = static_cast<UINT*>(AllocAligned(SIZE_T(classInstanceCount) * sizeof(UINT)));
        s->PointerData = static_cast<D3D11DDIARG_POINTERDATA*>(
            AllocAligned(SIZE_T(classInstanceCount) * sizeof(D3D11DDIARG_POINTERDATA)));
        // One capacity describes both arrays, so if either allocation fails both are dropped. The
        // shader handle stays recorded, with no instances.
        if (!s->InterfaceIndices || !s->PointerData) {
            FreeAligned(s->InterfaceIndices);
            FreeAligned(s->PointerData);
            s->InterfaceIndices = nullptr;
            s->PointerData = nullptr;
            s->ClassInstanceCapacity = 0;
            s->ClassInstanceCount = 0;
            return false;
        }
        s->ClassInstanceCapacity = classInstanceCount;
    }
    CopyOrZero(s->InterfaceIndices, interfaceIndices, classInstanceCount);
    CopyOrZero(s->PointerData, pointerData, classInstanceCount);
    return true;
}

void ShadowSetConstantBuffers(GpuShadowState* state, UINT stage, UINT start, UINT count, const UINT64* buffers,
                              const UINT* firstConstants, const UINT* constantCounts) {
    ShadowStage* s = ShadowStageOf(state, stage);
    if (!s) return;
    const Span span = Clip(start, count, kShadowConstantBuffers);
    if (count == 0) {
        // An empty range stores no slot but still lifts the mark to its start, so start 5 with
        // count 0 makes it at least 5.
        Raise(s->ConstantBufferHigh, std::min(start, kShadowConstantBuffers));
        return;
    }
    for (UINT i = 0; i < span.Count; ++i) {
        // The caller's arrays are indexed from 0 and the record from First. Each of the three may
        // be missing on its own: without ranges, a buffer is recorded as constants 0 to 4095.
        s->ConstantBuffers[span.First + i] = {buffers ? buffers[i] : 0, firstConstants ? firstConstants[i] : 0,
                                              constantCounts ? constantCounts[i] : kShadowWholeBufferConstants};
    }
    Raise(s->ConstantBufferHigh, span.End);
}

void ShadowSetShaderResources(GpuShadowState* state, UINT stage, UINT start, UINT count, const UINT64* views) {
    ShadowStage* s = ShadowStageOf(state, stage);
    if (!s) return;
    const Span span = Clip(start, count, kShadowShaderResources);
    CopyOrZero(s->ShaderResources + span.First, views, span.Count);
    // Start 126 with count 5 stores two views, in slots 126 and 127, and lifts the mark to 128.
    Raise(s->ShaderResourceHigh, span.End);
}

void ShadowSetSamplers(GpuShadowState* state, UINT stage, UINT start, UINT count, const UINT64* samplers) {
    ShadowStage* s = ShadowStageOf(state, stage);
    if (!s) return;
    const Span span = Clip(start, count, kShadowSamplers);
    // No mark is kept for samplers, so the record does not tell how many slots were ever set.
    CopyOrZero(s->Samplers + span.First, samplers, span.Count);
}

void ShadowSetCsUnorderedAccessViews(GpuShadowState* state, UINT start, UINT count, const UINT64* uavs,
                                     const UINT* initialCounts) {
    if (!state) return;
    const Span span = Clip(start, count, kShadowUavs);
    CopyOrZero(state->CsUavs + span.First, uavs, span.Count);
    // Here the initial counts sit at the same slots as their views, unlike those of the
    // output-merger views.
    CopyOrZero(state->CsUavInitialCounts + span.First, initialCounts, span.Count);
    Raise(state->CsUavHigh, span.End);
}

void ShadowSetVertexBuffers(GpuShadowState* state, UINT start, UINT count, const UINT64* buffers,
                            const UINT* strides, const UINT* offsets) {
    if (!state) return;
    const Span span = Clip(start, count, kShadowVertexBuffers);
    // One span serves all three arrays, so buffer, stride and offset of a slot stay together;
    // whichever array is missing is recorded as zeros.
    CopyOrZero(state->VertexBuffers + span.First, buffers, span.Count);
    CopyOrZero(state->VertexStrides + span.First, strides, span.Count);
    CopyOrZero(state->VertexOffsets + span.First, offsets, span.Count);
    Raise(state->VertexBufferHigh, span.End);
}

void ShadowSetViewports(GpuShadowState* state, UINT count, const D3D10_DDI_VIEWPORT* viewports) {
    if (!state) return;
    const Span span = Clip(0, count, kShadowViewports);
    CopyOrZero(state->Viewports, viewports, span.Count);
    // This count follows the last call and can fall. Entries beyond it keep older viewports, so
    // only the first ViewportCount are current.
    state->ViewportCount = span.Count;
}

void ShadowSetScissorRects(GpuShadowState* state, UINT count, const D3D10_DDI_RECT* rects) {
    if (!state) return;
    const Span span = Clip(0, count, kShadowScissorRects);
    CopyOrZero(state->ScissorRects, rects, span.Count);
    // As with the viewports, a smaller count leaves stale rectangles behind it, and a count of 0
    // leaves none current.
    state->ScissorCount = span.Count;
}

}  // namespace tdn
