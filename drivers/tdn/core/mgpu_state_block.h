// The API-neutral shadow of the pipeline state.
//
// Every state change the runtime sends passes through the device's current MgpuStateBlock before
// it reaches any GPU: a broadcast setter writes the change into the block, marks it dirty and then
// hands it to each GPU of BroadcastGpuMask; with that mask empty the change stays in the shadow
// and reaches the GPUs later through the replay. The same block type serves both API flavours;
// Direct3D 9 adds its render states and the group bits that say which of them changed.
//
// Counts from the runtime are bounded by the arrays that hold them: what fits is stored, the
// counts never leave their arrays, and the call still goes on to the GPUs unchanged.
#pragma once

#include "win32/win32.h"

namespace tdn {

constexpr UINT kStateMaxViewports = 16;
constexpr UINT kStateTargetSlots = 64;
constexpr UINT kStateVertexBuffers = 32;
constexpr UINT kStateStages = 6;  // 0 vertex, 1 geometry, 2 pixel, 3 hull, 4 domain, 5 compute
constexpr UINT kStateComputeStage = 5;
constexpr UINT kStateStreamOutTargets = 4;
constexpr UINT kStateRenderStates = 210;
constexpr UINT kStateStreamFrequencies = 32;
constexpr UINT kStateClipPlanes = 6;
constexpr UINT kStageViews = 128;
constexpr UINT kStageSamplers = 16;
constexpr UINT kStageFloatConstants = 256;
constexpr UINT kStageIntConstants = 16;
constexpr UINT kStageBoolConstants = 16;
constexpr UINT kStageConstantBuffers = 15;
constexpr UINT kStageUavs = 64;
constexpr UINT kNoConstantRange = 0xFFFFFFFFu;

// StateDirtyBits.
enum : UINT {
    kDirtyRenderTargets = 0x1,
    kDirtyDepthStencilView = 0x2,
    kDirtyBlendState = 0x4,
    kDirtyDepthStencilState = 0x8,
    kDirtyRasterizerState = 0x10,
    kDirtyInputLayout = 0x20,
    kDirtyIndexBuffer = 0x40,
    kDirtyVertexBuffers = 0x80,
    kDirtyTopology = 0x100,
    kDirtyViewports = 0x200,
    kDirtyScissorRects = 0x400,
    kDirtyStreamOutput = 0x800,
    kDirtyPredication = 0x1000,
    kDirtyComputeUavs = 0x2000,
    kDirtyPixelConstants = 0x4000,
    kDirtyVertexConstants = 0x8000,
    kDirtyStreamFrequencies = 0x10000,
    kDirtyWRange = 0x20000,
    kDirtyDepthRange = 0x40000,
    kDirtyClipPlanes = 0x80000,
    kDirtyExtensionState = 0x100000,
};

struct MgpuStageState {
    void* Shader;
    void* ShaderResourceViews[kStageViews];
    void* Samplers[kStageSamplers];
    UINT ViewCount;
    UINT ConstantBufferCount;
    BYTE FloatConstants[kStageFloatConstants][16];
    BYTE IntConstants[kStageIntConstants][16];
    UINT BoolConstants[kStageBoolConstants];
    UINT FloatCount, IntCount, BoolCount;
    void* ConstantBuffers[kStageConstantBuffers];
    UINT FirstConstants[kStageConstantBuffers];
    UINT NumConstants[kStageConstantBuffers];
};

// The compute stage's record.
struct MgpuComputeStageState : MgpuStageState {
    void* UnorderedAccessViews[kStageUavs];
    UINT UavInitialCounts[kStageUavs];
    UINT UavCount;
};

struct MgpuViewport {
    float X, Y, Width, Height, MinDepth, MaxDepth;
};
struct MgpuRect {
    INT Left, Top, Right, Bottom;
};
struct MgpuStreamOutTarget {
    void* Target;
    UINT64 Offset;
};

struct MgpuStateBlock {
    UINT ViewportCount;
    MgpuViewport Viewports[kStateMaxViewports];
    UINT ScissorCount;
    MgpuRect ScissorRects[kStateMaxViewports];
    void* BlendState;
    void* TargetViews[kStateTargetSlots];
    UINT RenderTargetCount;
    UINT TargetUavCount;
    UINT TargetBindingCount;
    void* DepthStencilView;
    UINT TargetUavInitialCounts[kStateTargetSlots];
    float BlendFactor[4];
    UINT SampleMask;
    void* DepthStencilState;
    UINT StencilRef;
    void* RasterizerState;
    void* InputLayout;
    UINT Topology;
    alignas(8) BYTE IndexBuffer[24];  // read as the flavour's binding record
    void* VertexBuffers[kStateVertexBuffers];
    UINT VertexStrides[kStateVertexBuffers];
    UINT VertexOffsets[kStateVertexBuffers];
    UINT VertexExtra[kStateVertexBuffers];
    UINT VertexBufferCount;
    MgpuStageState* Stages[kStateStages];
    MgpuStreamOutTarget StreamOutTargets[kStateStreamOutTargets];
    UINT StreamOutCount;
    UINT RenderStates[kStateRenderStates];
    UINT RenderStateGroups;
    UINT ExtensionState;
    float ExtensionValues[2];
    UINT StreamFrequencies[kStateStreamFrequencies];
    UINT StreamFrequencyCount;
    float ZRange[2];
    float WInfo[2];
    float ClipPlanes[kStateClipPlanes][4];
    UINT ClipPlaneCount;
    BYTE ShaderDirtyStages;
    BYTE ViewDirtyStages;
    BYTE ConstantBufferDirtyStages;
    BYTE SamplerDirtyStages;
    UINT DirtyBits;
    // The predicate: the query object and the value it is compared with.
    void* PredicateQuery;
    UINT PredicateValue;
};

// Records the setters pass on unchanged to the per-GPU operations.
struct MgpuRectsRecord {  // viewports (MgpuViewport) or scissor rectangles (MgpuRect)
    UINT Count;
    const void* Entries;
    UINT ClearCount;
};
struct MgpuBlendRecord {
    void* BlendState;
    const float* BlendFactor;
    UINT SampleMask;
};
struct MgpuDepthStencilRecord {
    void* DepthStencilState;
    UINT StencilRef;
};
struct MgpuSlotsRecord {  // samplers or views of a stage
    void* const* Entries;
    UINT Count;
};
struct MgpuUavRecord {
    UINT FirstSlot;
    UINT Count;
    void* Views[kStageUavs];
    const UINT* InitialCounts;
};
struct MgpuRenderTargetsRecord {
    void* Views[kStateTargetSlots];
    UINT RenderTargetCount;
    void* DepthStencilView;
    UINT InitialCounts[kStateTargetSlots];
    UINT UavCount;
    UINT BindingFlags;  // bits 0 and 1 from the Direct3D 10 form, 0 from the later one
};
struct MgpuConstantsRecord {
    UINT FirstConstant;
    UINT Count;
    UINT Kind;  // 0 float4, 1 int4, 2 bool
    const void* Data;
};
struct MgpuVertexBuffersRecord {
    void* const* Buffers;
    const UINT* Strides;
    const UINT* Offsets;  // may be null
    const UINT* Extra;
    UINT Count;
};
struct MgpuStreamOutRecord {
    MgpuStreamOutTarget Targets[kStateStreamOutTargets];
    UINT Count;
    UINT ClearCount;
};

class MgpuDevice;

// The block's render-target bindings (views, count, depth view, the unordered-access views bound
// with them) as the per-GPU render-target operation takes them.
MgpuRenderTargetsRecord RenderTargetsOf(const MgpuStateBlock* block);

// Sends every dirty group of the block to each GPU of the mask below the adapter's GPU count (the
// block current meanwhile), then clears the block's dirty marks, also for an empty mask.
void ReplayStateToGpus(MgpuDevice* device, MgpuStateBlock* block, UINT mask);
void ReplayStageToGpu(MgpuDevice* device, UINT gpu, UINT stage, MgpuStateBlock* block);
void ReplayShaderConstantsToGpu(MgpuDevice* device, UINT gpu, UINT stage, MgpuStateBlock* block);
// Replays an unbound copy of every state block to GPU 1; the blocks themselves stay as they are.
void ReplayAllStateBlocks(MgpuDevice* device);
// Removes every binding from a copy of a block and marks the cleared groups dirty.
void ClearStateBlockBindings(MgpuStateBlock* copy);

// The group bit of a Direct3D 9 render state (0 for a state stored without one).
UINT RenderStateGroupBit(UINT state);

}  // namespace tdn
