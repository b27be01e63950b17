// The state replay: a shadow state block turned back into per-GPU calls, always in one order.
#include "core/mgpu_device.h"

#include <cstring>
#include <new>

namespace tdn {

namespace {

constexpr UINT kAllDirty = 0xFFFFFFFFu;

void ClearDirtyMarks(MgpuStateBlock* b) {
    // RenderStateGroups is not among the marks cleared here, so a block with render state groups
    // sends them at each replay.
    b->ShaderDirtyStages = b->ViewDirtyStages = b->ConstantBufferDirtyStages = b->SamplerDirtyStages = 0;
    b->DirtyBits = 0;
}

// The marker value, not 0, means a slot has no range, because a range may start at constant 0.
bool HasRange(const MgpuStageState* s, UINT slot) { return s->FirstConstants[slot] != kNoConstantRange; }

}  // namespace

// Sends the float, int and bool constants of one stage, numbered 0, 1 and 2 in the record's third
// field. An empty set is skipped, as is a stage without a record.
void ReplayShaderConstantsToGpu(MgpuDevice* device, UINT gpu, UINT stage, MgpuStateBlock* block) {
    MgpuStageState* s = stage < kStateStages ? block->Stages[stage] : nullptr;
    if (!s) return;
    const MgpuConstantsRecord records[] = {{0, s->FloatCount, 0, s->FloatConstants},
                                           {0, s->IntCount, 1, s->IntConstants},
                                           {0, s->BoolCount, 2, s->BoolConstants}};
    for (const MgpuConstantsRecord& r : records) {
        if (r.Count) device->SetShaderConstantsOnGpu(gpu, stage, &r);
    }
}

// Sends only what the stage's bit marks in the four per-stage masks. It leaves the marks set,
// because the same block may still have to go to another GPU.
void ReplayStageToGpu(MgpuDevice* device, UINT gpu, UINT stage, MgpuStateBlock* block) {
    MgpuStageState* s = stage < kStateStages ? block->Stages[stage] : nullptr;
    if (!s) return;
    BYTE bit = BYTE(1u << stage);
    // Stage 0's shader is also sent when only the vertex constants changed. ReplayStateToGpus has
    // sent those constants just before, so the shader call follows them.
    if ((block->ShaderDirtyStages & bit) || (stage == 0 && (block->DirtyBits & kDirtyVertexConstants)))
        device->SetShaderOnGpu(gpu, stage, s->Shader);
    if (block->ViewDirtyStages & bit) {
        MgpuSlotsRecord views = {s->ShaderResourceViews, s->ViewCount};
        device->SetShaderResourcesOnGpu(gpu, stage, 0, &views);
    }
    if (block->ConstantBufferDirtyStages & bit) {
        // Runs of neighbouring slots that agree in having a range; the count is read again after
        // each run.
        for (UINT first = 0; first < s->ConstantBufferCount && first < kStageConstantBuffers;) {
            // One call carries a single range flag for all its slots, so a change of kind starts a
            // new call. With four buffers of which only slot 2 has a range, the calls are (0, 2,
            // FALSE), (2, 1, TRUE) and (3, 1, FALSE).
            bool range = HasRange(s, first);
            UINT end = first + 1;
            while (end < s->ConstantBufferCount && end < kStageConstantBuffers && HasRange(s, end) == range) ++end;
            device->SetConstantBuffersOnGpu(gpu, stage, first, end - first, range ? TRUE : FALSE, s);
            first = end;
        }
    }
    if (block->SamplerDirtyStages & bit) {
        // Samplers have no count to go by here, so the full array is sent, empty slots included.
        MgpuSlotsRecord samplers = {s->Samplers, kStageSamplers};
        device->RestoreSamplersOnGpu(gpu, stage, 0, &samplers);
    }
}

MgpuRenderTargetsRecord RenderTargetsOf(const MgpuStateBlock* b) {
    MgpuRenderTargetsRecord targets = {};
    std::memcpy(targets.Views, b->TargetViews, sizeof targets.Views);
    targets.RenderTargetCount = b->RenderTargetCount;
    targets.DepthStencilView = b->DepthStencilView;
    std::memcpy(targets.InitialCounts, b->TargetUavInitialCounts, sizeof targets.InitialCounts);
    // The bindings beyond the render targets are the unordered access views: 5 bindings with 2
    // targets give 3. The comparison keeps the unsigned subtraction from wrapping when there are
    // fewer bindings than targets.
    targets.UavCount = b->TargetBindingCount > b->RenderTargetCount ? b->TargetBindingCount - b->RenderTargetCount : 0;
    return targets;
}

// Sends the marked state of one block to the GPUs in mask, with that block as the device's current
// one for the duration. The marks are cleared whatever the mask was, so it must name each GPU that
// needs these changes; one left out will not get them from a later replay of the block.
void ReplayStateToGpus(MgpuDevice* device, MgpuStateBlock* b, UINT mask) {
    if (!device || !b) return;
    MgpuStateBlock* remembered = device->CurrentStateBlock;
    device->SetCurrentStateBlock(b);
    // Read once, so that the GPUs in the mask are all served from the same bits.
    UINT dirty = b->DirtyBits;
    for (UINT g = 0; g < device->GpuCount(); ++g) {
        if (!HasGpu(mask, g)) continue;
        // Vertex constants go out ahead of the stage loop, while the pixel constants follow near
        // the end, after the other state.
        if (dirty & kDirtyVertexConstants) ReplayShaderConstantsToGpu(device, g, 0, b);
        for (UINT s = 0; s < kStateStages; ++s) ReplayStageToGpu(device, g, s, b);
        if (dirty & kDirtyComputeUavs) {
            // The cast relies on the compute slot holding the larger record. ReplayAllStateBlocks
            // keeps to this when it builds its copies.
            auto* cs = static_cast<MgpuComputeStageState*>(b->Stages[kStateComputeStage]);
            if (cs) {
                MgpuUavRecord uavs = {};
                uavs.FirstSlot = 0;
                uavs.Count = cs->UavCount;
                std::memcpy(uavs.Views, cs->UnorderedAccessViews, sizeof uavs.Views);
                uavs.InitialCounts = cs->UavInitialCounts;
                device->SetUnorderedAccessViewsOnGpu(g, &uavs);
            }
        }
        // Targets and depth-stencil view travel in one call, so a change to either sends both.
        if (dirty & (kDirtyRenderTargets | kDirtyDepthStencilView)) {
            const MgpuRenderTargetsRecord targets = RenderTargetsOf(b);
            device->RestoreRenderTargetsOnGpu(g, &targets);
        }
        if (dirty & kDirtyBlendState) {
            MgpuBlendRecord blend = {b->BlendState, b->BlendFactor, b->SampleMask};
            device->SetBlendStateOnGpu(g, &blend);
        }
        if (dirty & kDirtyDepthStencilState) {
            MgpuDepthStencilRecord ds = {b->DepthStencilState, b->StencilRef};
            device->SetDepthStencilStateOnGpu(g, &ds);
        }
        if (dirty & kDirtyRasterizerState) device->SetRasterizerStateOnGpu(g, &b->RasterizerState);
        if (dirty & kDirtyInputLayout) device->SetInputLayoutOnGpu(g, &b->InputLayout);
        if (dirty & kDirtyIndexBuffer) device->SetIndexBufferOnGpu(g, b->IndexBuffer);
        if (dirty & kDirtyVertexBuffers) {
            MgpuVertexBuffersRecord vb = {b->VertexBuffers, b->VertexStrides, b->VertexOffsets, b->VertexExtra,
                                          b->VertexBufferCount};
            device->SetVertexBuffersOnGpu(g, 0, &vb);
        }
        if (dirty & kDirtyTopology) device->SetTopologyOnGpu(g, b->Topology);
        if (dirty & kDirtyStreamFrequencies) {
            for (UINT i = 0; i < b->StreamFrequencyCount && i < kStateStreamFrequencies; ++i)
                device->SetStreamSourceFreqOnGpu(g, i, b->StreamFrequencies[i]);
        }
        if (dirty & kDirtyViewports) {
            // The last field is the number of slots left over, so it and the count add up to
            // kStateMaxViewports. A count above that maximum would wrap the unsigned subtraction.
            MgpuRectsRecord vp = {b->ViewportCount, b->Viewports, kStateMaxViewports - b->ViewportCount};
            device->SetViewportsOnGpu(g, &vp);
        }
        if (dirty & kDirtyDepthRange) device->SetZRangeOnGpu(g, b->ZRange);
        if (dirty & kDirtyWRange) device->UpdateWInfoOnGpu(g, b->WInfo);
        if (dirty & kDirtyClipPlanes) {
            for (UINT i = 0; i < b->ClipPlaneCount && i < kStateClipPlanes; ++i) device->SetClipPlaneOnGpu(g, i, b->ClipPlanes[i]);
        }
        if (dirty & kDirtyScissorRects) {
            MgpuRectsRecord sr = {b->ScissorCount, b->ScissorRects, kStateMaxViewports - b->ScissorCount};
            device->SetScissorRectsOnGpu(g, &sr);
        }
        if (dirty & kDirtyStreamOutput) {
            MgpuStreamOutRecord so = {};
            std::memcpy(so.Targets, b->StreamOutTargets, sizeof so.Targets);
            // The count is the full number of slots, not just the bound ones, so empty targets are
            // sent as null.
            so.Count = kStateStreamOutTargets;
            device->SetStreamOutputTargetsOnGpu(g, &so);
        }
        if (dirty & kDirtyPredication) {
            // {query, value}: the predication record of the per-GPU slot.
            struct {
                void* Query;
                UINT Value;
            } predicate = {b->PredicateQuery, b->PredicateValue};
            device->SetPredicationOnGpu(g, &predicate);
        }
        if (dirty & kDirtyPixelConstants) ReplayShaderConstantsToGpu(device, g, 2, b);
        if (b->RenderStateGroups) device->ApplyRenderStateGroupsOnGpu(g, b->RenderStates);
        if (dirty & kDirtyExtensionState)
            device->DxExtCmd11Sub0OnGpu(g, b->ExtensionState, b->ExtensionValues[0], b->ExtensionValues[1]);
    }
    // Must wait until the GPU loop is over: clearing the marks inside it would leave the second
    // GPU without the per-stage state.
    ClearDirtyMarks(b);
    device->SetCurrentStateBlock(remembered);
}

// Nulls the object pointers of a block but keeps plain values such as viewports, blend factor and
// strides. It writes through the Stages pointers, so a caller that wants to keep the original
// bindings must pass a block with its own stage records.
void ClearStateBlockBindings(MgpuStateBlock* c) {
    for (MgpuStageState* s : c->Stages) {
        if (!s) continue;
        s->Shader = nullptr;
        for (UINT i = 0; i < s->ViewCount && i < kStageViews; ++i) s->ShaderResourceViews[i] = nullptr;
        for (UINT i = 0; i < s->ConstantBufferCount && i < kStageConstantBuffers; ++i) {
            s->ConstantBuffers[i] = nullptr;
            s->NumConstants[i] = 0;
            // Zero would count as a range starting at constant 0, so the marker has to be written.
            s->FirstConstants[i] = kNoConstantRange;
        }
        for (void*& sampler : s->Samplers) sampler = nullptr;
    }
    c->ShaderDirtyStages = c->ViewDirtyStages = c->ConstantBufferDirtyStages = c->SamplerDirtyStages = 0;
    // Bits are added to those already set, so values that were waiting in the block are still sent
    // along with the nulls.
    c->DirtyBits |= kDirtyComputeUavs;
    if (auto* cs = static_cast<MgpuComputeStageState*>(c->Stages[kStateComputeStage])) {
        std::memset(cs->UnorderedAccessViews, 0, sizeof cs->UnorderedAccessViews);
        std::memset(cs->UavInitialCounts, 0, sizeof cs->UavInitialCounts);
    }
    std::memset(c->TargetViews, 0, sizeof c->TargetViews);
    c->DirtyBits |= 0x7Fu;
    c->DepthStencilView = c->BlendState = c->DepthStencilState = c->RasterizerState = c->InputLayout = nullptr;
    std::memset(c->IndexBuffer, 0, sizeof(void*));  // the index buffer's object comes first
    for (UINT i = 0; i < c->VertexBufferCount && i < kStateVertexBuffers; ++i) c->VertexBuffers[i] = nullptr;
    c->DirtyBits |= kDirtyVertexBuffers;
    for (MgpuStreamOutTarget& t : c->StreamOutTargets) t.Target = nullptr;
    c->DirtyBits |= kDirtyStreamOutput;
}

// Replays each of the device's blocks, stripped of its bindings, to GPU 1 only (mask 0x2). The
// work is done on copies, so the device's own blocks keep their bindings and dirty marks. Without
// memory for the scratch area nothing is sent.
void ReplayAllStateBlocks(MgpuDevice* device) {
    if (!device) return;
    // One scratch area: the block and its six stage records, the compute one in its larger size.
    struct Scratch {
        MgpuStateBlock Block;
        MgpuStageState Stages[kStateStages - 1];
        MgpuComputeStageState Compute;
    };
    auto* scratch = static_cast<Scratch*>(PrivateHeapAlloc(sizeof(Scratch)));
    if (!scratch) return;
    for (PtrListNode* n = device->StateBlocks.Head; n; n = n->Next) {
        auto* block = static_cast<MgpuStateBlock*>(n->Payload);
        // This also copies the Stages pointers, which still lead to the device's own records. The
        // loop below points each non-null one at a scratch copy; otherwise the clearing would wipe
        // the live bindings.
        scratch->Block = *block;
        for (UINT s = 0; s < kStateStages; ++s) {
            MgpuStageState* from = block->Stages[s];
            if (!from) continue;
            if (s == kStateComputeStage) {
                // Copied as the larger type, so that the unordered access views and their counts
                // come along.
                scratch->Compute = *static_cast<MgpuComputeStageState*>(from);
                scratch->Block.Stages[s] = &scratch->Compute;
            } else {
                // Stages has one entry fewer than kStateStages, so this index fits only while the
                // compute stage is the last one.
                scratch->Stages[s] = *from;
                scratch->Block.Stages[s] = &scratch->Stages[s];
            }
        }
        ClearStateBlockBindings(&scratch->Block);
        ReplayStateToGpus(device, &scratch->Block, 0x2);
    }
    // By now ReplayStateToGpus has put the remembered block back as the current one, so the device
    // no longer points into this memory.
    PrivateHeapFree(scratch);
}

// Makes no per-GPU call itself: it marks each block fully dirty and then notifies the policy. The
// marks have to come first, so that a replay started by the notice finds the full state to send.
void MgpuDevice::ReplayFullState() {
    for (PtrListNode* n = StateBlocks.Head; n; n = n->Next) {
        auto* b = static_cast<MgpuStateBlock*>(n->Payload);
        b->ShaderDirtyStages = b->ViewDirtyStages = b->ConstantBufferDirtyStages = b->SamplerDirtyStages = 0xFF;
        b->DirtyBits = kAllDirty;
    }
    NotifyPolicyReplayAll();
}

}  // namespace tdn
