// The per-GPU shadow of the pipeline state: what was last handed to one GPU's vendor device.
//
// A vendor driver may ask, through the core-layer state-refresh callbacks, for a part of the
// pipeline state to be set again. The runtime would answer with the state of the one device it
// sees, not with what this GPU received, so the device keeps one GpuShadowState per GPU and the
// refresh hooks answer from it. A record is written after the vendor call, on the thread that
// makes that GPU's vendor calls (the caller, or the GPU's worker), so no lock guards it.
//
// The writers take the GPU's record, or null for a GPU whose shadow is off (ShadowRecordOf), and
// stage numbers 0 vertex, 1 geometry, 2 pixel, 3 hull, 4 domain, 5 compute. Every write is
// clipped to its array: a stage number above 5 writes nothing, a range is cut at the end of its
// array, and the counts kept (which the refresh hooks read as extents) never pass it.
#pragma once

#include "ddi/d3d10umddi.h"
#include "win32/win32.h"

#include <cstddef>

namespace tdn {

constexpr UINT kShadowGpus = 4;
constexpr UINT kShadowStageCount = 6;
constexpr UINT kShadowRenderTargets = 64;
constexpr UINT kShadowUavs = 64;
constexpr UINT kShadowSoTargets = 4;
constexpr UINT kShadowConstantBuffers = 15;
constexpr UINT kShadowShaderResources = 128;
constexpr UINT kShadowSamplers = 16;
constexpr UINT kShadowVertexBuffers = 32;
constexpr UINT kShadowViewports = 16;
constexpr UINT kShadowScissorRects = 16;
// The constant count recorded for a buffer bound without a range.
constexpr UINT kShadowWholeBufferConstants = 4096;

enum ShadowStageNumber : UINT {
    kShadowStageVertex = 0,
    kShadowStageGeometry = 1,
    kShadowStagePixel = 2,
    kShadowStageHull = 3,
    kShadowStageDomain = 4,
    kShadowStageCompute = 5,
};

struct ShadowConstantBuffer {
    UINT64 Buffer;
    UINT FirstConstant;
    UINT ConstantCount;
};
static_assert(sizeof(ShadowConstantBuffer) == 16, "{u64, u32, u32}");

// One shader stage.
struct ShadowStage {
    UINT64 Shader;
    UINT ClassInstanceCount;     // of the last call with interfaces; 0 after a plain set-shader
    UINT ClassInstanceCapacity;  // entries the two arrays hold
    UINT* InterfaceIndices;                // aligned heap block, owned
    D3D11DDIARG_POINTERDATA* PointerData;  // aligned heap block, owned
    ShadowConstantBuffer ConstantBuffers[kShadowConstantBuffers];
    UINT ConstantBufferHigh;  // largest start + count ever set
    UINT64 ShaderResources[kShadowShaderResources];
    UINT ShaderResourceHigh;  // largest start + count ever set
    UINT64 Samplers[kShadowSamplers];
};
static_assert(sizeof(ShadowStage) == 1440, "stage record");
static_assert(offsetof(ShadowStage, InterfaceIndices) == 16, "layout");
static_assert(offsetof(ShadowStage, ConstantBuffers) == 32, "layout");
static_assert(offsetof(ShadowStage, ConstantBufferHigh) == 272, "layout");
static_assert(offsetof(ShadowStage, ShaderResources) == 280, "layout");
static_assert(offsetof(ShadowStage, ShaderResourceHigh) == 1304, "layout");
static_assert(offsetof(ShadowStage, Samplers) == 1312, "layout");

// Memory order of the stage blocks: pixel, vertex, geometry, hull, domain, compute.
enum ShadowStageSlot : UINT {
    kShadowSlotPixel = 0,
    kShadowSlotVertex = 1,
    kShadowSlotGeometry = 2,
    kShadowSlotHull = 3,
    kShadowSlotDomain = 4,
    kShadowSlotCompute = 5,
};

struct GpuShadowState {
    UINT64 RenderTargets[kShadowRenderTargets];
    UINT RenderTargetCount;  // of the last set
    UINT RenderTargetHigh;   // largest count ever set, never lowered
    UINT64 DepthStencilView;
    UINT64 OmUavs[kShadowUavs];                // stored from OmUavFirst
    UINT OmUavInitialCounts[kShadowUavs];      // stored from 0
    UINT OmUavFirst;
    UINT OmUavUpdated;
    UINT OmUavCount;
    UINT64 SoTargets[kShadowSoTargets];
    UINT SoOffsets[kShadowSoTargets];
    UINT SoTargetHigh;
    ShadowStage Stages[kShadowStageCount];     // by ShadowStageSlot
    UINT64 CsUavs[kShadowUavs];
    UINT CsUavInitialCounts[kShadowUavs];
    UINT CsUavHigh;
    UINT64 VertexBuffers[kShadowVertexBuffers];
    UINT VertexStrides[kShadowVertexBuffers];
    UINT VertexOffsets[kShadowVertexBuffers];
    UINT VertexBufferHigh;
    UINT64 IndexBuffer;
    UINT IndexFormat;
    UINT IndexOffset;
    UINT64 InputLayout;
    UINT Topology;
    UINT64 BlendState;
    FLOAT BlendFactor[4];
    UINT SampleMask;
    UINT64 DepthStencilState;
    UINT StencilRef;
    UINT64 RasterizerState;
    UINT ScissorCount;
    D3D10_DDI_RECT ScissorRects[kShadowScissorRects];
    UINT ViewportCount;
    D3D10_DDI_VIEWPORT Viewports[kShadowViewports];
};
static_assert(sizeof(GpuShadowState) == 12040, "four of them fit the device's memory beside its other fields");
static_assert(offsetof(GpuShadowState, RenderTargetCount) == 512, "layout");
static_assert(offsetof(GpuShadowState, DepthStencilView) == 520, "layout");
static_assert(offsetof(GpuShadowState, OmUavs) == 528, "layout");
static_assert(offsetof(GpuShadowState, OmUavInitialCounts) == 1040, "layout");
static_assert(offsetof(GpuShadowState, OmUavFirst) == 1296, "layout");
static_assert(offsetof(GpuShadowState, SoTargets) == 1312, "layout");
static_assert(offsetof(GpuShadowState, SoTargetHigh) == 1360, "layout");
static_assert(offsetof(GpuShadowState, Stages) == 1368, "layout");
static_assert(offsetof(GpuShadowState, CsUavs) == 10008, "layout");
static_assert(offsetof(GpuShadowState, CsUavHigh) == 10776, "layout");
static_assert(offsetof(GpuShadowState, VertexBuffers) == 10784, "layout");
static_assert(offsetof(GpuShadowState, VertexBufferHigh) == 11296, "layout");
static_assert(offsetof(GpuShadowState, IndexBuffer) == 11304, "layout");
static_assert(offsetof(GpuShadowState, InputLayout) == 11320, "layout");
static_assert(offsetof(GpuShadowState, BlendState) == 11336, "layout");
static_assert(offsetof(GpuShadowState, DepthStencilState) == 11368, "layout");
static_assert(offsetof(GpuShadowState, RasterizerState) == 11384, "layout");
static_assert(offsetof(GpuShadowState, ScissorCount) == 11392, "layout");
static_assert(offsetof(GpuShadowState, ViewportCount) == 11652, "layout");
static_assert(offsetof(GpuShadowState, Viewports) == 11656, "layout");

// The stage block of a stage number, or null for a number above 5.
ShadowStage* ShadowStageOf(GpuShadowState* state, UINT stage);
// GPU g's record when its shadow is kept (enabled[g] != 0, g < 4); null otherwise.
GpuShadowState* ShadowRecordOf(GpuShadowState* states, const UINT* enabled, UINT gpu);

// The first contents of a kept record: in every stage constant-buffer slot 0 = {no buffer,
// first constant 0, 4096 constants} and ConstantBufferHigh at least 1.
void ShadowInitRecord(GpuShadowState* state);
// Frees the class-instance arrays of every stage and clears their counts.
void ShadowFreeClassInstances(GpuShadowState* state);

// The writers; each does nothing for a null record.
void ShadowSetRenderTargets(GpuShadowState* state, const UINT64* renderTargets, UINT count, UINT unbindCount,
                            UINT64 depthStencilView, const UINT64* uavs, const UINT* initialCounts, UINT uavFirst,
                            UINT uavCount, UINT uavsUpdated);
void ShadowSetSoTargets(GpuShadowState* state, UINT count, UINT clearCount, const UINT64* targets,
                        const UINT* offsets);
// Keeps copies of the class-instance arrays, grown on demand; false when they could not be
// allocated (the record then holds no class instances).
bool ShadowSetShader(GpuShadowState* state, UINT stage, UINT64 shader, UINT classInstanceCount,
                     const UINT* interfaceIndices, const D3D11DDIARG_POINTERDATA* pointerData);
void ShadowSetConstantBuffers(GpuShadowState* state, UINT stage, UINT start, UINT count, const UINT64* buffers,
                              const UINT* firstConstants, const UINT* constantCounts);
void ShadowSetShaderResources(GpuShadowState* state, UINT stage, UINT start, UINT count, const UINT64* views);
void ShadowSetSamplers(GpuShadowState* state, UINT stage, UINT start, UINT count, const UINT64* samplers);
void ShadowSetCsUnorderedAccessViews(GpuShadowState* state, UINT start, UINT count, const UINT64* uavs,
                                     const UINT* initialCounts);
void ShadowSetVertexBuffers(GpuShadowState* state, UINT start, UINT count, const UINT64* buffers,
                            const UINT* strides, const UINT* offsets);
void ShadowSetViewports(GpuShadowState* state, UINT count, const D3D10_DDI_VIEWPORT* viewports);
void ShadowSetScissorRects(GpuShadowState* state, UINT count, const D3D10_DDI_RECT* rects);

}  // namespace tdn
