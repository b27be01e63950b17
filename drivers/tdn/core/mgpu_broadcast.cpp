// The broadcast setters of the device base and the management of its state blocks.
#include "core/mgpu_device.h"

#include <cstring>

namespace tdn {

namespace {

// The slots [first, first + n) of an array of `size` entries that a call may write: n clipped so
// that nothing beyond the array is touched (0 when first is outside it).
UINT Fitting(UINT first, UINT n, UINT size) {
    if (first >= size) return 0;
    // Comparing with size - first instead of adding first and n keeps large counts from wrapping.
    // With first 14, n 4 and size 16, two slots fit.
    return n < size - first ? n : size - first;
}

// A slot count that only grows: after entries were stored at [first, first + n), the highest
// non-null entry at or above the count and below first + n raises it.
void GrowCount(UINT* count, void* const* entries, UINT first, UINT n) {
    UINT end = first + n;
    // Goes down from the end, so the first non-null entry met is the highest. With count 2 and a
    // call on slots 4 to 6 where 6 is null and 5 is set, the count becomes 6. Null entries alone
    // leave it unchanged.
    for (UINT i = end; i > *count; --i) {
        if (entries[i - 1]) {
            *count = i;
            return;
        }
    }
}

// Viewports or scissor rectangles: stored only when the record's count fits the shadow.
template <typename Entry>
void StoreRects(UINT* count, Entry (&entries)[kStateMaxViewports], const MgpuRectsRecord* record) {
    // A rejected record leaves the stored count and entries as they were; the calling setter still
    // marks them dirty and passes the record on.
    if (!record || record->Count > kStateMaxViewports || (!record->Entries && record->Count != 0)) return;
    *count = record->Count;
    // A count of 0 may come with null entries, which must not reach memcpy.
    if (record->Count) std::memcpy(entries, record->Entries, record->Count * sizeof(Entry));
}

// One row of the render-state group table: states [first, last] set `bit`.
struct RenderStateGroup {
    // One bit of MgpuStateBlock::RenderStateGroups; several rows may share it when a group's
    // states are not contiguous.
    UINT bit;
    // Both ends are inclusive, so a single state has first equal to last.
    UINT first, last;
};
// Bit 0x1000, for example, covers states 52 to 59 and 185 to 189 through two rows. The rows need
// no order by state, since the lookup scans them one by one.
const RenderStateGroup kRenderStateGroups[] = {
    {0x1, 29, 29},          {0x2, 26, 26},          {0x2, 194, 194},        {0x4, 161, 161},
    {0x8, 162, 162},        {0x10, 60, 60},         {0x20, 41, 41},         {0x20, 144, 144},
    {0x40, 168, 168},       {0x40, 190, 192},       {0x80, 10, 10},         {0x80, 16, 16},
    {0x80, 176, 176},       {0x100, 8, 9},          {0x100, 22, 22},        {0x200, 15, 15},
    {0x200, 24, 25},        {0x400, 28, 28},        {0x400, 34, 38},        {0x400, 48, 48},
    {0x400, 140, 140},      {0x800, 7, 7},          {0x800, 14, 14},        {0x800, 23, 23},
    {0x800, 47, 47},        {0x800, 175, 175},      {0x800, 195, 195},      {0x1000, 52, 59},
    {0x1000, 185, 189},     {0x2000, 19, 20},       {0x2000, 27, 27},       {0x2000, 171, 171},
    {0x2000, 193, 193},     {0x2000, 206, 209},     {0x4000, 174, 174},     {0x8000, 136, 136},
    {0x8000, 152, 152},     {0x10000, 151, 151},    {0x10000, 167, 167},    {0x10000, 170, 170},
    {0x20000, 163, 163},    {0x40000, 164, 164},    {0x80000, 153, 153},    {0x100000, 172, 172},
    {0x200000, 173, 173},   {0x400000, 178, 179},   {0x800000, 180, 184},   {0x1000000, 154, 160},
    {0x1000000, 166, 166},  {0x2000000, 137, 137},  {0x2000000, 139, 139},  {0x2000000, 142, 143},
    {0x4000000, 141, 141},  {0x4000000, 145, 148},  {0x8000000, 128, 135},  {0x8000000, 198, 205},
    {0x10000000, 64, 95},
};

}  // namespace

// State 191 falls into the row 190 to 192 and gives 0x40. State 100 is in no row and gives 0,
// which marks no group when or-ed in.
UINT RenderStateGroupBit(UINT state) {
    for (const RenderStateGroup& g : kRenderStateGroups) {
        if (state >= g.first && state <= g.last) return g.bit;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Setters

void MgpuDevice::BroadcastViewports(const MgpuRectsRecord* record) {
    // The setters share this pattern: the call is written to the current state block, its dirty
    // bit is set, and then the GPUs are called. Without a current block the shadowing is skipped
    // and the GPUs still get the call.
    if (MgpuStateBlock* b = CurrentStateBlock) {
        StoreRects(&b->ViewportCount, b->Viewports, record);
        b->DirtyBits |= kDirtyViewports;
    }
    ForEachBroadcastGpu([&](UINT g) { SetViewportsOnGpu(g, record); });
}

void MgpuDevice::BroadcastScissorRects(const MgpuRectsRecord* record) {
    if (MgpuStateBlock* b = CurrentStateBlock) {
        StoreRects(&b->ScissorCount, b->ScissorRects, record);
        b->DirtyBits |= kDirtyScissorRects;
    }
    ForEachBroadcastGpu([&](UINT g) { SetScissorRectsOnGpu(g, record); });
}

void MgpuDevice::BroadcastBlendState(const MgpuBlendRecord* record) {
    // A null record leaves the shadow and its dirty bit alone but is still passed on to the GPUs.
    if (MgpuStateBlock* b = CurrentStateBlock; b && record) {
        b->SampleMask = record->SampleMask;
        // Without a blend factor the stored one stays in force.
        if (record->BlendFactor) std::memcpy(b->BlendFactor, record->BlendFactor, sizeof b->BlendFactor);
        b->BlendState = record->BlendState;
        b->DirtyBits |= kDirtyBlendState;
    }
    ForEachBroadcastGpu([&](UINT g) { SetBlendStateOnGpu(g, record); });
}

void MgpuDevice::BroadcastSamplers(UINT stage, UINT firstSlot, const MgpuSlotsRecord* record) {
    MgpuStateBlock* b = CurrentStateBlock;
    if (b && stage < kStateStages && record) {
        if (MgpuStageState* s = b->Stages[stage]) {
            // Clipping protects the shadow array alone; the GPUs get the caller's record with its
            // full count.
            UINT n = Fitting(firstSlot, record->Count, kStageSamplers);
            if (n && record->Entries) std::memcpy(&s->Samplers[firstSlot], record->Entries, n * sizeof(void*));
        }
        // One bit per stage, so stage 2 sets 0x4. It is set even when the stage has no state
        // object or no slot fitted.
        b->SamplerDirtyStages |= BYTE(1u << stage);
    }
    ForEachBroadcastGpu([&](UINT g) { SetSamplersOnGpu(g, stage, firstSlot, record); });
}

void MgpuDevice::BroadcastInputLayout(void* const* layout) {
    if (MgpuStateBlock* b = CurrentStateBlock) {
        // The argument points to the layout pointer; a null argument and a pointer to null are
        // both stored as no layout.
        b->InputLayout = layout ? *layout : nullptr;
        b->DirtyBits |= kDirtyInputLayout;
    }
    ForEachBroadcastGpu([&](UINT g) { SetInputLayoutOnGpu(g, layout); });
}

// Unlike the sampler setter, this sends the GPUs the stored views instead of the caller's record:
// the views go into the shadow first and RebroadcastShaderResources reads them back from there.
void MgpuDevice::BroadcastShaderResources(UINT stage, UINT firstSlot, const MgpuSlotsRecord* record) {
    MgpuStateBlock* b = CurrentStateBlock;
    MgpuStageState* s = b && stage < kStateStages ? b->Stages[stage] : nullptr;
    if (!s || !record) {
        // Nothing to shadow: the call still reaches the GPUs as it came.
        ForEachBroadcastGpu([&](UINT g) { SetShaderResourcesOnGpu(g, stage, firstSlot, record); });
        return;
    }
    UINT n = Fitting(firstSlot, record->Count, kStageViews);
    if (n && record->Entries) {
        std::memcpy(&s->ShaderResourceViews[firstSlot], record->Entries, n * sizeof(void*));
        // Must follow the copy, because the count is raised by looking at the stored entries.
        GrowCount(&s->ViewCount, s->ShaderResourceViews, firstSlot, n);
    }
    // Passes the clipped count, so the GPUs are not given slots beyond the shadow array.
    RebroadcastShaderResources(stage, firstSlot, n);
}

// Sends slots from the shadow again without changing them. It needs a current block with state for
// the stage, and otherwise does nothing.
void MgpuDevice::RebroadcastShaderResources(UINT stage, UINT firstSlot, UINT count) {
    MgpuStateBlock* b = CurrentStateBlock;
    MgpuStageState* s = b && stage < kStateStages ? b->Stages[stage] : nullptr;
    if (!s) return;
    b->ViewDirtyStages |= BYTE(1u << stage);
    UINT n = Fitting(firstSlot, count, kStageViews);
    // The record points straight into the state block, so the per-GPU calls see the stored views.
    // When nothing fits it carries a null pointer and a count of 0.
    MgpuSlotsRecord stored = {n ? &s->ShaderResourceViews[firstSlot] : nullptr, n};
    ForEachBroadcastGpu([&](UINT g) { SetShaderResourcesOnGpu(g, stage, firstSlot, &stored); });
}

void MgpuDevice::BroadcastUnorderedAccessViews(const MgpuUavRecord* record) {
    MgpuStateBlock* b = CurrentStateBlock;
    if (b && record) {
        b->DirtyBits |= kDirtyComputeUavs;
        // The cast relies on the compute slot of Stages holding the larger compute state, which
        // has the unordered access arrays. A null there skips the loop, while the dirty bit is
        // already set.
        auto* cs = static_cast<MgpuComputeStageState*>(b->Stages[kStateComputeStage]);
        UINT n = Fitting(record->FirstSlot, record->Count, kStageUavs);
        for (UINT i = 0; cs && i < n && i < kStageUavs; ++i) {
            UINT slot = record->FirstSlot + i;
            // Only a non-null view raises the count, to its slot plus one: a view at slot 3 makes
            // it at least 4. Unbinding does not lower it.
            if (record->Views[i] && cs->UavCount < slot + 1) cs->UavCount = slot + 1;
            cs->UnorderedAccessViews[slot] = record->Views[i];
            // Without initial counts the counters are kept (the runtime's -1).
            cs->UavInitialCounts[slot] = record->InitialCounts ? record->InitialCounts[i] : 0xFFFFFFFFu;
        }
    }
    ForEachBroadcastGpu([&](UINT g) { SetUnorderedAccessViewsOnGpu(g, record); });
}

void MgpuDevice::BroadcastShader(UINT stage, void* shader) {
    MgpuStateBlock* b = CurrentStateBlock;
    if (b && stage < kStateStages) {
        if (MgpuStageState* s = b->Stages[stage]) s->Shader = shader;
        // Set even when the stage has no state object to hold the shader.
        b->ShaderDirtyStages |= BYTE(1u << stage);
    }
    ForEachBroadcastGpu([&](UINT g) { SetShaderOnGpu(g, stage, shader); });
}

void MgpuDevice::BroadcastRenderTargets(const MgpuRenderTargetsRecord* record) {
    if (MgpuStateBlock* b = CurrentStateBlock; b && record) {
        // Render targets and unordered access views share one array of slots, so the two counts
        // are added: 2 targets and 1 view bind 3 slots.
        UINT bound = record->RenderTargetCount + record->UavCount;
        if (bound > kStateTargetSlots) bound = kStateTargetSlots;
        // The binding count only grows, and the copies below use it rather than this call's own
        // count. After a call that bound 5 slots, one that binds 3 still copies 5 entries, so
        // older bindings in slots 3 and 4 are overwritten. The record's arrays must be readable up
        // to that count.
        if (bound > b->TargetBindingCount) b->TargetBindingCount = bound;
        std::memcpy(b->TargetViews, record->Views, b->TargetBindingCount * sizeof(void*));
        std::memcpy(b->TargetUavInitialCounts, record->InitialCounts, b->TargetBindingCount * sizeof(UINT));
        b->DepthStencilView = record->DepthStencilView;
        // The exact counts of this call are kept apart from the growing binding count.
        b->RenderTargetCount = record->RenderTargetCount;
        b->TargetUavCount = record->UavCount;
        b->DirtyBits |= kDirtyRenderTargets | kDirtyDepthStencilView;
    }
    // The policy hears of the targets before the GPUs do, and also when no state block is current.
    NotifyPolicyRenderTargets(record);
    ForEachBroadcastGpu([&](UINT g) { SetRenderTargetsOnGpu(g, record, 0); });
}

void MgpuDevice::BroadcastShaderConstants(UINT stage, const MgpuConstantsRecord* record) {
    MgpuStateBlock* b = CurrentStateBlock;
    MgpuStageState* s = b && stage < kStateStages ? b->Stages[stage] : nullptr;
    if (s && record && record->Data) {
        UINT first = record->FirstConstant;
        // Kind selects the register file: 0 for float and 1 for integer constants, both 16 bytes
        // per register, and 2 for booleans at 4 bytes each. Other kinds are not shadowed but still
        // go to the GPUs.
        if (record->Kind == 0) {
            UINT n = Fitting(first, record->Count, kStageFloatConstants);
            if (n) std::memcpy(s->FloatConstants[first], record->Data, n * 16);
            // The count is one past the highest register written so far: 4 registers from 10 make
            // it 14, and a later write to lower registers does not reduce it.
            if (n && first + n > s->FloatCount) s->FloatCount = first + n;
        } else if (record->Kind == 1) {
            UINT n = Fitting(first, record->Count, kStageIntConstants);
            if (n) std::memcpy(s->IntConstants[first], record->Data, n * 16);
            if (n && first + n > s->IntCount) s->IntCount = first + n;
        } else if (record->Kind == 2) {
            UINT n = Fitting(first, record->Count, kStageBoolConstants);
            if (n) std::memcpy(&s->BoolConstants[first], record->Data, n * 4);
            if (n && first + n > s->BoolCount) s->BoolCount = first + n;
        }
    }
    // Constants have dirty bits for stages 0 and 2. The bits are set even when nothing was copied,
    // and other stages set none here.
    if (b && stage == 0) b->DirtyBits |= kDirtyVertexConstants;
    if (b && stage == 2) b->DirtyBits |= kDirtyPixelConstants;
    ForEachBroadcastGpu([&](UINT g) { SetShaderConstantsOnGpu(g, stage, record); });
}

void MgpuDevice::BroadcastConstantBuffers(UINT stage, UINT firstSlot, UINT count, void* const* buffers,
                                          const UINT* firstConstants, const UINT* numConstants) {
    MgpuStateBlock* b = CurrentStateBlock;
    MgpuStageState* s = b && stage < kStateStages ? b->Stages[stage] : nullptr;
    // The per-GPU call reads the buffers and ranges from the stage's state, so without that state
    // there is nothing to send.
    if (!s) return;
    UINT n = Fitting(firstSlot, count, kStageConstantBuffers);
    for (UINT i = 0; i < n; ++i) {
        UINT slot = firstSlot + i;
        // Ranges need both arrays; if one is missing, the slots are marked as having no range.
        if (!firstConstants || !numConstants) {
            s->FirstConstants[slot] = kNoConstantRange;  // the number of constants stays
        } else {
            s->FirstConstants[slot] = firstConstants[i];
            s->NumConstants[slot] = numConstants[i];
        }
        s->ConstantBuffers[slot] = buffers ? buffers[i] : nullptr;
    }
    // Runs after the loop, since it looks at the buffers just stored.
    if (n) GrowCount(&s->ConstantBufferCount, s->ConstantBuffers, firstSlot, n);
    RebroadcastConstantBuffers(stage, firstSlot, n);
}

void MgpuDevice::RebroadcastConstantBuffers(UINT stage, UINT firstSlot, UINT count) {
    MgpuStateBlock* b = CurrentStateBlock;
    MgpuStageState* s = b && stage < kStateStages ? b->Stages[stage] : nullptr;
    if (!s) return;
    b->ConstantBufferDirtyStages |= BYTE(1u << stage);
    UINT n = Fitting(firstSlot, count, kStageConstantBuffers);
    // The first slot decides for the whole call. BroadcastConstantBuffers writes ranges for all of
    // its slots or for none, so its first slot speaks for the rest. Testing n first avoids reading
    // past the array when firstSlot lies outside it.
    BOOL hasRange = n && s->FirstConstants[firstSlot] != kNoConstantRange;
    ForEachBroadcastGpu([&](UINT g) { SetConstantBuffersOnGpu(g, stage, firstSlot, n, hasRange, s); });
}

void MgpuDevice::BroadcastStreamOutputTargets(const MgpuStreamOutRecord* record) {
    if (MgpuStateBlock* b = CurrentStateBlock; b && record) {
        UINT n = Fitting(0, record->Count, kStateStreamOutTargets);
        for (UINT i = 0; i < n; ++i) b->StreamOutTargets[i] = record->Targets[i];
        // The slots to clear follow directly after those set, and are clipped against what is left
        // of the array. With Count 1 and ClearCount 2, slot 0 is stored and slots 1 and 2 are
        // emptied if the array reaches that far.
        UINT clear = Fitting(n, record->ClearCount, kStateStreamOutTargets);
        for (UINT i = 0; i < clear; ++i) b->StreamOutTargets[n + i] = MgpuStreamOutTarget{nullptr, 0};
        // Grows with the targets set; clearing slots does not bring it down.
        if (n > b->StreamOutCount) b->StreamOutCount = n;
        b->DirtyBits |= kDirtyStreamOutput;
    }
    ForEachBroadcastGpu([&](UINT g) { SetStreamOutputTargetsOnGpu(g, record); });
}

// Takes no record: the caller has to store the binding in the state block's IndexBuffer
// beforehand. Without a current block there is no binding to send, so the GPUs are not called.
void MgpuDevice::BroadcastIndexBuffer() {
    MgpuStateBlock* b = CurrentStateBlock;
    if (!b) return;
    b->DirtyBits |= kDirtyIndexBuffer;
    ForEachBroadcastGpu([&](UINT g) { SetIndexBufferOnGpu(g, b->IndexBuffer); });
}

void MgpuDevice::BroadcastVertexBuffers(UINT firstSlot, const MgpuVertexBuffersRecord* record) {
    if (MgpuStateBlock* b = CurrentStateBlock; b && record) {
        UINT n = Fitting(firstSlot, record->Count, kStateVertexBuffers);
        for (UINT i = 0; i < n; ++i) {
            UINT slot = firstSlot + i;
            // Strides, offsets and the extra words are optional arrays, and a missing one does not
            // change those slots in this loop. A missing buffer array, by contrast, unbinds the
            // slots.
            if (record->Strides) b->VertexStrides[slot] = record->Strides[i];
            if (record->Offsets) b->VertexOffsets[slot] = record->Offsets[i];
            b->VertexBuffers[slot] = record->Buffers ? record->Buffers[i] : nullptr;
            if (record->Extra) b->VertexExtra[slot] = record->Extra[i];
        }
        if (n && !record->Offsets) b->VertexOffsets[firstSlot] = 0xFFFFFFFFu;
        // Needs the new buffers in place, as it searches them for the highest bound slot.
        if (n) GrowCount(&b->VertexBufferCount, b->VertexBuffers, firstSlot, n);
        b->DirtyBits |= kDirtyVertexBuffers;
    }
    ForEachBroadcastGpu([&](UINT g) { SetVertexBuffersOnGpu(g, firstSlot, record); });
}

void MgpuDevice::BroadcastTopology(UINT topology) {
    if (MgpuStateBlock* b = CurrentStateBlock) {
        b->Topology = topology;
        b->DirtyBits |= kDirtyTopology;
    }
    ForEachBroadcastGpu([&](UINT g) { SetTopologyOnGpu(g, topology); });
}

void MgpuDevice::BroadcastRenderState(const UINT* stateAndValue) {
    // The argument is a pair, state first and value second. A null pair is not shadowed but still
    // reaches the GPUs.
    if (stateAndValue) ShadowRenderState(stateAndValue[0], stateAndValue[1]);
    ForEachBroadcastGpu([&](UINT g) { SetRenderStateOnGpu(g, stateAndValue); });
}

void MgpuDevice::ShadowRenderState(UINT state, UINT value) {
    MgpuStateBlock* b = CurrentStateBlock;
    // States beyond the shadow array are ignored here; BroadcastRenderState forwards them all the
    // same.
    if (!b || state >= kStateRenderStates) return;
    b->RenderStates[state] = value;
    // Group bits add up over calls, so the block records which groups were touched, while
    // RenderStates holds the latest values.
    b->RenderStateGroups |= RenderStateGroupBit(state);
}

// ---------------------------------------------------------------------------------------------
// State blocks

void MgpuDevice::SetCurrentStateBlock(MgpuStateBlock* block) {
    // Switched before the GPUs are told, so setters from here on shadow into the new block. A null
    // block turns shadowing off.
    CurrentStateBlock = block;
    // Goes by the adapter's GPU mask instead of the broadcast set used by the setters. Without an
    // adapter the mask is 0 and no GPU is told.
    UINT mask = Adapter ? Adapter->GpuMask : 0;
    for (UINT g = 0; g < GpuCount(); ++g) {
        if (HasGpu(mask, g)) SetStateBlockOnGpu(g, block);
    }
}

void MgpuDevice::RemoveStateBlock(MgpuStateBlock* block) {
    if (!block) return;
    // Detaches the block from the device and its GPUs before it leaves the list, so later setters
    // do not write into a removed block.
    if (CurrentStateBlock == block) SetCurrentStateBlock(nullptr);
    for (PtrListNode* n = StateBlocks.Head; n; n = n->Next) {
        if (n->Payload == block) {
            StateBlocks.Remove(n);
            // Leaves at once, because the loop must not step on from a node that was just removed.
            // A block not in the list is no error.
            return;
        }
    }
}

}  // namespace tdn
