// The payloads of the per-GPU commands of the Direct3D 10/11 device: what the per-GPU
// operations write and what the GpuMtReplay10 handlers read, one layout for both.
//
// Every payload begins with the call to make: the vendor function and, for device functions,
// the GPU's vendor device handle. Arrays a call receives by pointer are copied behind the fixed
// fields, and the fixed field points at that copy; the handles in them are already the GPU's.
// State setters end their fixed part with the device, the GPU and, where the call is
// per stage, the stage, so that the handler can record the GPU's shadow state after the call.
#pragma once

#include "ddi/d3d10umddi.h"
#include "win32/win32.h"


namespace tdn {

class MgpuDevice10;

struct GpuCallHead {
    void* Function;
    D3D10DDI_HDEVICE Handle;
};
static_assert(sizeof(GpuCallHead) == 16, "function, handle");

// The fields every state-setting command ends with.
struct GpuShadowTail {
    MgpuDevice10* Device;
    UINT Gpu;
    UINT Stage;
};

// --- generic calls ---------------------------------------------------------------------------
struct CmdInvoke0 : GpuCallHead {};
struct CmdInvokeU32 : GpuCallHead {
    UINT A;
};
struct CmdInvokeU32U32 : GpuCallHead {
    UINT A, B;
};
struct CmdInvokeU32x3 : GpuCallHead {
    UINT A, B, C;
};
struct CmdDrawInstanced : GpuCallHead {
    UINT A, B, C, D;
};
struct CmdDrawIndexedInstanced : GpuCallHead {
    UINT A, B, C, D, E;
};
struct CmdInvokePtr : GpuCallHead {
    void* P;
};
struct CmdInvokePtrU32 : GpuCallHead {
    void* P;
    UINT A;
};
struct CmdInvokePtrPtr : GpuCallHead {
    void* P;
    void* Q;
};
struct CmdDestroyObject : GpuCallHead {
    void* Block;  // the per-GPU object block, or null
};
struct CmdClearWithValues : GpuCallHead {
    void* View;
    UINT Values[4];  // four f32 or four u32, as the function reads them
};
struct CmdClearDepthStencilView : GpuCallHead {
    void* View;
    UINT Flags;
    FLOAT Depth;
    UINT8 Stencil;
};
static_assert(sizeof(CmdClearDepthStencilView) >= 32, "Stencil at 32");

// --- state setters ---------------------------------------------------------------------------
struct CmdIaSetTopology : GpuCallHead {
    UINT Topology;
    UINT Reserved;
    GpuShadowTail Tail;
};
static_assert(sizeof(CmdIaSetTopology) >= 24, "Tail at 24");
struct CmdSetObject : GpuCallHead {  // IaSetInputLayout, SetRasterizerState
    void* Object;
    GpuShadowTail Tail;
};
static_assert(sizeof(CmdSetObject) >= 24, "Tail at 24");
struct CmdIaSetIndexBuffer : GpuCallHead {
    void* Buffer;
    UINT Format;
    UINT Offset;
    GpuShadowTail Tail;
};
static_assert(sizeof(CmdIaSetIndexBuffer) >= 32, "Tail at 32");
struct CmdSetDepthStencilState : GpuCallHead {
    void* State;
    UINT StencilRef;
    UINT Reserved;
    GpuShadowTail Tail;
};
static_assert(sizeof(CmdSetDepthStencilState) >= 32, "Tail at 32");
struct CmdSetBlendState : GpuCallHead {
    void* State;
    FLOAT Factor[4];
    UINT SampleMask;
    UINT Reserved;
    GpuShadowTail Tail;
};
static_assert(sizeof(CmdSetBlendState) >= 48, "Tail at 48");
struct CmdSetRects : GpuCallHead {  // SetViewports, SetScissorRects
    UINT Count;
    UINT ClearCount;
    const void* Entries;
    GpuShadowTail Tail;
};
static_assert(sizeof(CmdSetRects) >= 32, "Tail at 32");
struct CmdSetStageSlots : GpuCallHead {  // SetShaderResources, SetSamplers
    UINT First;
    UINT Count;
    const UINT64* Handles;
    GpuShadowTail Tail;
};
static_assert(sizeof(CmdSetStageSlots) >= 32, "Tail at 32");
struct CmdIaSetVertexBuffers : GpuCallHead {
    UINT First;
    UINT Count;
    const UINT64* Buffers;
    const UINT* Strides;
    const UINT* Offsets;
    GpuShadowTail Tail;
};
static_assert(sizeof(CmdIaSetVertexBuffers) >= 48, "Tail at 48");
struct CmdSetConstantBuffers : GpuCallHead {  // both forms
    UINT First;
    UINT Count;
    const UINT64* Buffers;
    const UINT* FirstConstants;  // null without ranges
    const UINT* ConstantCounts;
    GpuShadowTail Tail;
};
static_assert(sizeof(CmdSetConstantBuffers) >= 48, "Tail at 48");
struct CmdSoSetTargets : GpuCallHead {
    UINT Count;
    UINT ClearCount;
    const UINT64* Targets;
    const UINT* Offsets;
    GpuShadowTail Tail;
};
static_assert(sizeof(CmdSoSetTargets) >= 40, "Tail at 40");
struct CmdCsSetUnorderedAccessViews : GpuCallHead {
    UINT First;
    UINT Count;
    const UINT64* Views;
    const UINT* InitialCounts;
    GpuShadowTail Tail;
};
static_assert(sizeof(CmdCsSetUnorderedAccessViews) >= 40, "Tail at 40");
struct CmdSetRenderTargets : GpuCallHead {  // the Direct3D 10 form
    const UINT64* Views;
    UINT Count;
    UINT ClearCount;
    void* DepthStencilView;
    GpuShadowTail Tail;
};
static_assert(sizeof(CmdSetRenderTargets) >= 40, "Tail at 40");
struct CmdSetRenderTargets11 : GpuCallHead {
    const UINT64* Views;
    UINT Count;
    UINT ClearCount;
    void* DepthStencilView;
    const UINT64* Uavs;
    const UINT* InitialCounts;
    UINT UavIndex;
    UINT UavCount;
    UINT UavFirstToSet;
    UINT UavsUpdated;
    GpuShadowTail Tail;
};
static_assert(sizeof(CmdSetRenderTargets11) >= 72, "Tail at 72");
struct CmdSetShader : GpuCallHead {
    void* Shader;
    GpuShadowTail Tail;
};
static_assert(sizeof(CmdSetShader) >= 24, "Tail at 24");
struct CmdSetShaderWithIfaces : GpuCallHead {
    void* Shader;
    UINT Count;
    UINT Reserved;
    const UINT* Interfaces;
    const D3D11DDIARG_POINTERDATA* PointerData;
    GpuShadowTail Tail;
};
static_assert(sizeof(CmdSetShaderWithIfaces) >= 48, "Tail at 48");

// --- copies, updates and the other generic calls -----------------------------------------------
struct CmdClearView : GpuCallHead {
    UINT HandleType;
    UINT Reserved;
    void* View;
    UINT Colour[4];
    const D3D10_DDI_RECT* Rects;
    UINT RectCount;
};
static_assert(sizeof(CmdClearView) >= 60, "RectCount at 56");
struct CmdDiscard : GpuCallHead {
    UINT HandleType;
    UINT Reserved;
    void* Object;
    const D3D10_DDI_RECT* Rects;
    UINT RectCount;
};
static_assert(sizeof(CmdDiscard) >= 44, "RectCount at 40");
struct CmdCopyStructureCount : GpuCallHead {
    void* Buffer;
    UINT Offset;
    UINT Reserved;
    void* View;
};
struct CmdResourceCopyRegion : GpuCallHead {  // both forms; the 10.0 handler reads no flags
    void* Destination;
    UINT DestinationSubresource, X, Y, Z;
    void* Source;
    UINT SourceSubresource;
    UINT Reserved;
    const D3D10_DDI_BOX* Box;
    UINT CopyFlags;
};
static_assert(sizeof(CmdResourceCopyRegion) >= 68, "CopyFlags at 64");
struct CmdResourceResolveSubresource : GpuCallHead {
    void* Destination;
    UINT DestinationSubresource;
    UINT Reserved;
    void* Source;
    UINT SourceSubresource;
    UINT Format;
};
static_assert(sizeof(CmdResourceResolveSubresource) >= 48, "Format at 44");
struct CmdResourceUpdateSubresourceUP : GpuCallHead {  // both forms
    void* Destination;
    UINT Subresource;
    UINT Reserved;
    const D3D10_DDI_BOX* Box;
    const void* Data;
    UINT RowPitch;
    UINT DepthPitch;
    UINT CopyFlags;
};
static_assert(sizeof(CmdResourceUpdateSubresourceUP) >= 60, "CopyFlags at 56");
struct CmdDeviceFunc175 : GpuCallHead {
    void* P;
    UINT A, B, C;
    UINT Reserved;
    void* Q;
};
static_assert(sizeof(CmdDeviceFunc175) >= 48, "Q at 40");

// A DXGI call: the function, then the argument record itself (its first member the GPU's
// vendor device handle), with any arrays it points to behind it.
struct CmdInvokeDxgi {
    void* Function;
    // the record follows at +8
    void* Record() { return this + 1; }
};
static_assert(sizeof(CmdInvokeDxgi) == 8, "the record at +8");

// Presents: the vendor function, then the cells of the events the handler waits for and sets
// (each the address of a cell holding an event handle, or null), then the DXGI argument record
// with the copies it points to behind it.
struct CmdPresent {
    void* Function;  // the DXGI Present
    HANDLE* WaitEvent;
    HANDLE* SignalEvent;
    HANDLE* DoneEvent;
    void* Record() { return this + 1; }
};
static_assert(sizeof(CmdPresent) == 32, "the record at +32");
struct CmdPresent1 {
    void* Function;  // the DXGI Present1
    HANDLE* WaitEvent;
    HANDLE* SignalEvent;
    HANDLE* DoneEvent;
    UINT* IgnoreErrors;  // the GPU's entry, 1 during the call
    void* Record() { return this + 1; }
};
static_assert(sizeof(CmdPresent1) == 40, "the record at +40");
struct CmdPresentMultiplaneOverlay {
    HANDLE* DoneEvent;
    void* Function;
    void* Record() { return this + 1; }
};
static_assert(sizeof(CmdPresentMultiplaneOverlay) == 16, "the record at +16");

// A driver-extension command for one GPU: the device, the GPU, command, subcommand and the
// data (kept behind the fixed fields).
struct CmdDriverExtension {
    MgpuDevice10* Device;
    UINT Gpu;
    UINT Command;
    UINT Subcommand;
    UINT DataSize;
    const void* Data;
};
static_assert(sizeof(CmdDriverExtension) == 32, "Data at 24");

// A buffer filled from CPU memory through the vendor's own map: map type 4 (write-discard) or
// 5 (write-no-overwrite), subresource 0.
struct CmdUploadLinear {
    void* Map;
    void* Unmap;
    D3D10DDI_HDEVICE Handle;
    void* Resource;
    const void* Source;
    UINT ByteCount;
    UINT MapType;
};
static_assert(sizeof(CmdUploadLinear) == 48, "MapType at 44");

// One subresource of a resource's copy on a GPU filled from an upload block through the
// vendor's own map: write-discard when Discard is set, else write-no-overwrite.
struct CmdUploadSubresource {
    void* Map;
    void* Unmap;
    MgpuDevice10* Device;
    D3D10DDI_HDEVICE Handle;
    void* Resource;  // the layer's resource
    void* ResourceHandle;
    UINT Subresource;
    UINT Discard;
    void* Block;
};
static_assert(sizeof(CmdUploadSubresource) == 64, "Block at 56");

// An upload block given back once every GPU that copies it is done: at once with ReleaseNow,
// else when the u32 count at Block + CountOffset drops to 0.
struct CmdReleaseUploadBlock {
    void* Resource;
    void* Block;
    UINT CountOffset;
    UINT ReleaseNow;
};
static_assert(sizeof(CmdReleaseUploadBlock) == 24, "ReleaseNow at 20");

}  // namespace tdn
