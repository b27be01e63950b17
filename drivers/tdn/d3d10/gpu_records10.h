// The records the callers of the Direct3D 10/11 device's per-GPU operations hand in: draws,
// dispatches, clears, predication, the index-buffer binding, and the creation records of
// state objects, shaders and element layouts. Objects in them are the layer's objects; the
// operations translate them to each GPU's handles.
#pragma once

#include "core/entry_records.h"
#include "ddi/d3d10umddi.h"
#include "win32/win32.h"

namespace tdn {

struct MgpuQuery;

// Slot 42: the draw descriptor of the entries (kinds 0 to 6 here); slot 57: the dispatch
// descriptor.
using GpuDrawRecord10 = DrawDesc;
using GpuDispatchRecord10 = DispatchDesc;

// Slot 43: the clear request of the clear entries; the first set kind bit decides (0
// render-target view, 1 depth, 2 stencil, 3 UAV float, 4 UAV uint, 5-10 view clear). The first
// of the views is cleared; the rectangles are read by the view clear only.
using GpuClearRecord10 = ClearRequest;

// Slot 54.
struct GpuPredicationRecord10 {
    MgpuQuery* Query;
    UINT Value;
};

// Slot 35: the 24-byte index-buffer binding of the state block; the format in the layer's code.
struct GpuIndexBufferRecord10 {
    void* Buffer;
    UINT Format;
    UINT Offset;
    UINT64 Reserved;
};
static_assert(sizeof(GpuIndexBufferRecord10) == 24, "the state block's binding");

// The creation record of a blend, depth-stencil, rasterizer or sampler state: the layer's
// description, the runtime's own description or null, the runtime's handle of the object.
struct GpuStateCreateRecord10 {
    const void* LayerDesc;
    const void* RuntimeDesc;
    void* RuntimeHandle;
};

// The layer's blend description (328 bytes): eight render-target records, then the two flags.
struct LayerBlendTarget {
    UINT BlendEnable, SrcBlend, DestBlend, BlendOp, SrcBlendAlpha, DestBlendAlpha, BlendOpAlpha, RenderTargetWriteMask,
        LogicOpEnable, LogicOp;
};
struct LayerBlendDesc {
    LayerBlendTarget Targets[8];
    UINT AlphaToCoverageEnable;
    UINT IndependentBlendEnable;
};
static_assert(sizeof(LayerBlendDesc) == 328, "328 bytes");

// Slot 64, through MgpuObjectCreateDesc::ApiArgs (its ShaderKind is the stage, 0-5).
struct GpuShaderCreateRecord10 {
    const UINT* Code;
    void* RuntimeHandle;
    const void* StreamOutput;  // the geometry shader's stream-output arguments, or null
    const void* Signatures;
};

// The layer's element layout: up to 32 elements of six u32, then the count.
struct LayerElement {
    UINT InputSlot, AlignedByteOffset, Format, InputSlotClass, InstanceDataStepRate, InputRegister;
};
constexpr UINT kLayerMaxElements = 32;
struct LayerElementLayout {
    LayerElement Elements[kLayerMaxElements];
    UINT Count;
};

// Slot 62, through MgpuObjectCreateDesc::ApiArgs.
struct GpuElementLayoutCreateRecord10 {
    const LayerElementLayout* Layer;
    const D3D10DDIARG_CREATEELEMENTLAYOUT* Runtime;
    void* RuntimeHandle;
};

}  // namespace tdn
