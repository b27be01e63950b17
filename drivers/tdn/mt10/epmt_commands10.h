// The commands the Direct3D 10/11 EpMt worker runs: one fixed layout per device function, shared
// by every writer (the EpMt entries, a deferred context's recorder) and by the handler that
// replays the call on the consumer thread.
//
// Offsets count from the start of the command, header included. A command of n payload bytes
// takes 16 + round16(n) bytes. Bytes no field names are neither written nor read.
//
// A command never keeps the runtime's handle: the runtime may free or reuse the handle's memory
// before the consumer gets there. It keeps a CapturedHandle instead (the object address the
// handle held when the call was recorded) and, where the handler passes a handle on, the
// address of that slot, which reads exactly like a runtime handle while the command lives.
#pragma once

#include "mt/mt_worker_thread.h"
#include "ddi/d3d10umddi.h"
#include "ddi/dxgiddi.h"
#include "win32/win32.h"

#include <cstddef>
#include <cstring>

namespace tdn {

class MgpuDevice10;

// The command header: the handler, then the address just past the command.
using EpMtCommand = MtCommand;

// The 8-byte slot of a captured handle: the object's address, or 0 for a null handle.
struct CapturedHandle {
    void* Object;
};
static_assert(sizeof(CapturedHandle) == 8, "a slot is 8 bytes");

// The object a runtime handle names: the first 8 bytes of its private area; null for a null handle.
inline void* CapturedObject(const void* handleMemory) {
    void* object = nullptr;
    if (handleMemory) std::memcpy(&object, handleMemory, sizeof object);
    return object;
}
template <typename H>
inline void* CapturedObject(H handle) {
    return CapturedObject(static_cast<const void*>(handle.pDrvPrivate));
}
// Samplers travel as the address 8 bytes into the object; a null handle or object gives 0.
template <typename H>
inline void* CapturedSampler(H handle) {
    void* object = CapturedObject(handle);
    return object ? static_cast<BYTE*>(object) + 8 : nullptr;
}
// Stores the captured object in `slot` and returns the slot's address as the handle to keep.
template <typename H>
inline CapturedHandle* Capture(CapturedHandle* slot, H handle) {
    slot->Object = CapturedObject(handle);
    return slot;
}
// A handle whose private area is the slot, as the handlers pass it on.
template <typename H>
inline H AsHandle(CapturedHandle* slot) {
    H handle;
    handle.pDrvPrivate = slot;
    return handle;
}
// The object behind a kept slot address; null for a null slot address or an empty slot.
inline void* SlotObject(const CapturedHandle* slot) { return slot ? slot->Object : nullptr; }
// The command whose payload (offset 16) is at `payload`, as the handlers are given it.
template <typename Cmd>
inline Cmd* CommandOf(void* payload) {
    return reinterpret_cast<Cmd*>(static_cast<BYTE*>(payload) - kMtCommandHeaderSize);
}

// Shader stages as the commands number them.
enum : UINT { kStageVertex = 0, kStageGeometry = 1, kStagePixel = 2, kStageHull = 3, kStageDomain = 4, kStageCompute = 5 };

// --- fixed commands ---------------------------------------------------------------------------

struct EpMtDrawCmd {  // 32
    EpMtCommand Header;
    MgpuDevice10* Device;
    UINT VertexCount, StartVertexLocation;
};
struct EpMtDrawIndexedCmd {  // 48
    EpMtCommand Header;
    MgpuDevice10* Device;
    UINT IndexCount, StartIndexLocation;
    INT BaseVertexLocation;
    BYTE Unused[12];
};
struct EpMtDrawInstancedCmd {  // 48
    EpMtCommand Header;
    MgpuDevice10* Device;
    UINT VertexCountPerInstance, InstanceCount, StartVertexLocation, StartInstanceLocation;
    BYTE Unused[8];
};
struct EpMtDrawIndexedInstancedCmd {  // 48
    EpMtCommand Header;
    MgpuDevice10* Device;
    UINT IndexCountPerInstance, InstanceCount, StartIndexLocation;
    INT BaseVertexLocation;
    UINT StartInstanceLocation;
    BYTE Unused[4];
};
// DrawInstancedIndirect, DrawIndexedInstancedIndirect and DispatchIndirect.
struct EpMtIndirectCmd {  // 48
    EpMtCommand Header;
    MgpuDevice10* Device;
    CapturedHandle* ArgumentBuffer;
    UINT AlignedByteOffsetForArgs;
    CapturedHandle ArgumentBufferSlot;
};
struct EpMtDispatchCmd {  // 48
    EpMtCommand Header;
    MgpuDevice10* Device;
    UINT ThreadGroupCountX, ThreadGroupCountY, ThreadGroupCountZ;
    BYTE Unused[12];
};
// DrawAuto and SetMarker: the device alone.
struct EpMtDeviceCmd {  // 32
    EpMtCommand Header;
    MgpuDevice10* Device;
    BYTE Unused[8];
};
struct EpMtTopologyCmd {  // 48
    EpMtCommand Header;
    MgpuDevice10* Device;
    UINT PrimitiveTopology;
    BYTE Unused[20];
};
// IaSetInputLayout, SetRasterizerState: one handle with its slot at +48.
struct EpMtStateHandleCmd {  // 64
    EpMtCommand Header;
    MgpuDevice10* Device;
    CapturedHandle* Object;
    BYTE Unused[16];
    CapturedHandle Slot;
    BYTE Unused2[8];
};
struct EpMtIndexBufferCmd {  // 48
    EpMtCommand Header;
    void* Buffer;
    UINT Format;  // the driver's format code
    UINT Offset;
    UINT64 Zero;
    MgpuDevice10* Device;
};
struct EpMtSetShaderCmd {  // 48
    EpMtCommand Header;
    MgpuDevice10* Device;
    void* Shader;
    UINT Stage;
    BYTE Unused[12];
};
struct EpMtBlendStateCmd {  // 80
    EpMtCommand Header;
    MgpuDevice10* Device;
    CapturedHandle* State;
    FLOAT BlendFactor[4];
    UINT SampleMask;
    BYTE Unused[20];
    CapturedHandle Slot;
};
struct EpMtDepthStencilStateCmd {  // 64
    EpMtCommand Header;
    MgpuDevice10* Device;
    CapturedHandle* State;
    UINT StencilRef;
    BYTE Unused[20];
    CapturedHandle Slot;
};
struct EpMtPredicationCmd {  // 48
    EpMtCommand Header;
    MgpuDevice10* Device;
    CapturedHandle* Query;
    UINT PredicateValue;
    BYTE Unused[4];
    CapturedHandle Slot;
};
struct EpMtTextFilterSizeCmd {  // 32
    EpMtCommand Header;
    MgpuDevice10* Device;
    UINT Width, Height;
};
// ClearRenderTargetView and the two unordered-access clears: a handle and four 4-byte values.
struct EpMtClearValuesCmd {  // 64
    EpMtCommand Header;
    MgpuDevice10* Device;
    CapturedHandle* View;
    BYTE Values[16];
    CapturedHandle Slot;
    BYTE Unused[8];
};
struct EpMtClearDepthStencilCmd {  // 64
    EpMtCommand Header;
    MgpuDevice10* Device;
    CapturedHandle* View;
    UINT Flags;
    FLOAT Depth;
    UINT8 Stencil;
    BYTE Unused[7];
    CapturedHandle Slot;
    BYTE Unused2[8];
};
// GenMips, ResourceReadAfterWriteHazard, QueryBegin, QueryEnd and the destroys: one handle with
// its slot at +32.
struct EpMtOneHandleCmd {  // 48
    EpMtCommand Header;
    MgpuDevice10* Device;
    CapturedHandle* Object;
    CapturedHandle Slot;
    BYTE Unused[8];
};
// ShaderResourceViewReadAfterWriteHazard, ResourceCopy, ResourceConvert: two handles.
struct EpMtTwoHandleCmd {  // 64
    EpMtCommand Header;
    MgpuDevice10* Device;
    CapturedHandle* First;
    CapturedHandle* Second;
    CapturedHandle FirstSlot;
    CapturedHandle SecondSlot;
    BYTE Unused[8];
};
struct EpMtResolveCmd {  // 80
    EpMtCommand Header;
    MgpuDevice10* Device;
    CapturedHandle* Destination;
    UINT DstSubresource;
    BYTE Unused[4];
    CapturedHandle* Source;
    UINT SrcSubresource;
    UINT Format;
    CapturedHandle DestinationSlot;
    CapturedHandle SourceSlot;
    BYTE Unused2[8];
};
struct EpMtCopyRegionCmd {  // 128
    EpMtCommand Header;
    MgpuDevice10* Device;
    CapturedHandle* Destination;
    UINT DstSubresource, DstX, DstY, DstZ;
    CapturedHandle* Source;
    UINT SrcSubresource;
    BYTE Unused[4];
    const D3D10_DDI_BOX* Box;  // the copy at +96, or null
    UINT CopyFlags;
    BYTE Unused2[4];
    CapturedHandle DestinationSlot;
    CapturedHandle SourceSlot;
    D3D10_DDI_BOX BoxCopy;
    BYTE Unused3[8];
};
struct EpMtStructureCountCmd {  // 64
    EpMtCommand Header;
    MgpuDevice10* Device;
    CapturedHandle* Destination;
    UINT DstAlignedByteOffset;
    BYTE Unused[4];
    CapturedHandle* SourceView;
    CapturedHandle SourceViewSlot;
    CapturedHandle DestinationSlot;
};
struct EpMtUnmapCmd {  // 48
    EpMtCommand Header;
    MgpuDevice10* Device;
    void* Resource;
    UINT64 Block;  // the upload or rename block
    BYTE Unused[8];
};

// --- commands with arrays: the fixed head; the arrays follow it ------------------------------

struct EpMtVertexBuffersCmd {  // 16 + round16(56 + 16n)
    EpMtCommand Header;
    void* const* Buffers;  // +72
    const UINT* Strides;   // +72 + 8n
    const UINT* Offsets;   // +72 + 12n
    const UINT* Extra;     // the device's zero offsets
    UINT NumBuffers;
    BYTE Unused[4];
    MgpuDevice10* Device;
    UINT StartSlot;
    BYTE Unused2[4];
};
// SetShaderResources and SetSamplers.
struct EpMtSlotsCmd {  // 16 + round16(32 + 8n)
    EpMtCommand Header;
    void* const* Entries;  // +48
    UINT Count;
    BYTE Unused[4];
    MgpuDevice10* Device;
    UINT StartSlot;
    UINT Stage;
};
struct EpMtConstantBuffersCmd {  // 16 + round16(48 + 8n + f + c)
    EpMtCommand Header;
    MgpuDevice10* Device;
    UINT Stage, StartSlot, NumBuffers;
    BYTE Unused[4];
    void* const* Buffers;         // +64
    const UINT* FirstConstants;   // behind the buffers, or null
    const UINT* NumConstants;     // behind those, or null
};
struct EpMtSoTargetsCmd {  // 16 + round16(48 + 20n)
    EpMtCommand Header;
    MgpuDevice10* Device;
    UINT NumTargets, ClearTargets;
    CapturedHandle* const* Targets;  // +64
    const UINT* Offsets;             // +64 + 8n
    BYTE Unused[16];
};
struct EpMtRenderTargetsCmd {  // 16 + round16(56 + 16n)
    EpMtCommand Header;
    MgpuDevice10* Device;
    CapturedHandle* const* Targets;  // +64
    UINT NumRTVs, ClearSlots;
    CapturedHandle* DepthStencil;    // slot at +64 + 16n
    BYTE Unused[16];
};
struct EpMtRenderTargets11Cmd {  // 16 + round16(88 + 16n + 20m)
    EpMtCommand Header;
    MgpuDevice10* Device;
    CapturedHandle* const* Targets;  // +96
    UINT NumRTVs, RTVNumberToUnbind;
    CapturedHandle* DepthStencil;    // slot at +96 + 16n
    CapturedHandle* const* Uavs;     // +104 + 16n
    const UINT* InitialCounts;       // +104 + 16n + 16m
    UINT UAVIndex, NumUAVs, UAVFirstToSet, UAVNumberUpdated;
    BYTE Unused[16];
};
struct EpMtCsUavsCmd {  // 16 + round16(48 + 20n)
    EpMtCommand Header;
    MgpuDevice10* Device;
    UINT StartSlot, NumViews;
    CapturedHandle* const* Views;  // +64
    const UINT* InitialCounts;     // +64 + 16n
    BYTE Unused[16];
};
// SetViewports (24-byte entries) and SetScissorRects (16-byte entries).
struct EpMtRectsCmd {  // 16 + round16(40 + 24n) or 16 + round16(40 + 16n)
    EpMtCommand Header;
    MgpuDevice10* Device;
    UINT Count, ClearCount;
    const void* Entries;  // +56
    BYTE Unused[16];
};
struct EpMtClearViewCmd {  // 16 + round16(72 + r)
    EpMtCommand Header;
    MgpuDevice10* Device;
    UINT ViewType;
    BYTE Unused[4];
    CapturedHandle* View;
    FLOAT Color[4];
    const D3D10_DDI_RECT* Rects;  // inline at +88, the out-of-line block, or null
    UINT NumRects;
    BYTE Unused2[4];
    void* OutOfLine;              // owned by the command, or null
    CapturedHandle Slot;
};
struct EpMtDiscardCmd {  // 16 + round16(56 + r)
    EpMtCommand Header;
    MgpuDevice10* Device;
    UINT HandleType;
    BYTE Unused[4];
    CapturedHandle* Object;
    const D3D10_DDI_RECT* Rects;  // inline at +72, the out-of-line block, or null
    UINT NumRects;
    BYTE Unused2[4];
    void* OutOfLine;
    CapturedHandle Slot;
};
struct EpMtShaderWithIfacesCmd {  // 16 + round16(72 + 8n) inline, else 88
    EpMtCommand Header;
    MgpuDevice10* Device;
    CapturedHandle* Shader;
    UINT NumClassInstances;
    BYTE Unused[4];
    const UINT* Interfaces;   // inline at +88, or the out-of-line block
    const UINT* PointerData;  // Interfaces + n
    BYTE Unused2[16];
    void* OutOfLine;
    CapturedHandle Slot;
};
struct EpMtUpdateCmd {  // 16 + round16(80 + d) without a box, 16 + round16(104 + d) with one
    EpMtCommand Header;
    MgpuDevice10* Device;
    CapturedHandle* Destination;
    UINT DstSubresource;
    BYTE Unused[4];
    const D3D10_DDI_BOX* Box;  // the copy at +96, or null
    const void* Data;          // packed: inline behind the head (and box), or the shared payload
    UINT RowPitch, DepthPitch;
    UINT CopyFlags;
    BYTE Unused2[4];
    void* Payload;             // the SharedPayload, or null
    UINT64 PayloadSize;
    CapturedHandle Slot;
};
struct EpMtExtension50Cmd {  // 16 + round16(32 + s + b)
    EpMtCommand Header;
    MgpuDevice10* Device;
    CapturedHandle First;
    CapturedHandle Second;
    void* Record;  // the copy at +48
};

// SetMarkerMode.
struct EpMtMarkerModeCmd {  // 32
    EpMtCommand Header;
    MgpuDevice10* Device;
    UINT Type, Flags;
};
// DeviceFunc167: one u64 argument.
struct EpMtDeviceValueCmd {  // 32
    EpMtCommand Header;
    MgpuDevice10* Device;
    UINT64 Value;
};
// DeviceFunc168 and DeviceFunc169: the resource captured at record time (the runtime may reuse
// its handle before the command runs) and the key.
struct EpMtKeyedResourceCmd {  // 48
    EpMtCommand Header;
    MgpuDevice10* Device;
    CapturedHandle Resource;
    UINT64 Key;
    BYTE Unused[8];
};

#define TDN_EPMT_SIZE(T, n) static_assert(sizeof(T) == (n), #T " size")
#define TDN_EPMT_AT(T, f, o) static_assert(offsetof(T, f) == (o), #T "::" #f " offset")

TDN_EPMT_SIZE(EpMtDrawCmd, 32);
TDN_EPMT_AT(EpMtDrawCmd, Device, 16); TDN_EPMT_AT(EpMtDrawCmd, VertexCount, 24);
TDN_EPMT_AT(EpMtDrawCmd, StartVertexLocation, 28);
TDN_EPMT_SIZE(EpMtDrawIndexedCmd, 48);
TDN_EPMT_AT(EpMtDrawIndexedCmd, IndexCount, 24); TDN_EPMT_AT(EpMtDrawIndexedCmd, BaseVertexLocation, 32);
TDN_EPMT_SIZE(EpMtDrawInstancedCmd, 48);
TDN_EPMT_AT(EpMtDrawInstancedCmd, StartInstanceLocation, 36);
TDN_EPMT_SIZE(EpMtDrawIndexedInstancedCmd, 48);
TDN_EPMT_AT(EpMtDrawIndexedInstancedCmd, BaseVertexLocation, 36);
TDN_EPMT_AT(EpMtDrawIndexedInstancedCmd, StartInstanceLocation, 40);
TDN_EPMT_SIZE(EpMtIndirectCmd, 48);
TDN_EPMT_AT(EpMtIndirectCmd, ArgumentBuffer, 24); TDN_EPMT_AT(EpMtIndirectCmd, AlignedByteOffsetForArgs, 32);
TDN_EPMT_AT(EpMtIndirectCmd, ArgumentBufferSlot, 40);
TDN_EPMT_SIZE(EpMtDispatchCmd, 48); TDN_EPMT_AT(EpMtDispatchCmd, ThreadGroupCountZ, 32);
TDN_EPMT_SIZE(EpMtDeviceCmd, 32);
TDN_EPMT_SIZE(EpMtTopologyCmd, 48); TDN_EPMT_AT(EpMtTopologyCmd, PrimitiveTopology, 24);
TDN_EPMT_SIZE(EpMtStateHandleCmd, 64);
TDN_EPMT_AT(EpMtStateHandleCmd, Object, 24); TDN_EPMT_AT(EpMtStateHandleCmd, Slot, 48);
TDN_EPMT_SIZE(EpMtIndexBufferCmd, 48);
TDN_EPMT_AT(EpMtIndexBufferCmd, Buffer, 16); TDN_EPMT_AT(EpMtIndexBufferCmd, Format, 24);
TDN_EPMT_AT(EpMtIndexBufferCmd, Offset, 28); TDN_EPMT_AT(EpMtIndexBufferCmd, Zero, 32);
TDN_EPMT_AT(EpMtIndexBufferCmd, Device, 40);
TDN_EPMT_SIZE(EpMtSetShaderCmd, 48);
TDN_EPMT_AT(EpMtSetShaderCmd, Shader, 24); TDN_EPMT_AT(EpMtSetShaderCmd, Stage, 32);
TDN_EPMT_SIZE(EpMtBlendStateCmd, 80);
TDN_EPMT_AT(EpMtBlendStateCmd, State, 24); TDN_EPMT_AT(EpMtBlendStateCmd, BlendFactor, 32);
TDN_EPMT_AT(EpMtBlendStateCmd, SampleMask, 48); TDN_EPMT_AT(EpMtBlendStateCmd, Slot, 72);
TDN_EPMT_SIZE(EpMtDepthStencilStateCmd, 64);
TDN_EPMT_AT(EpMtDepthStencilStateCmd, StencilRef, 32); TDN_EPMT_AT(EpMtDepthStencilStateCmd, Slot, 56);
TDN_EPMT_SIZE(EpMtPredicationCmd, 48);
TDN_EPMT_AT(EpMtPredicationCmd, PredicateValue, 32); TDN_EPMT_AT(EpMtPredicationCmd, Slot, 40);
TDN_EPMT_SIZE(EpMtTextFilterSizeCmd, 32); TDN_EPMT_AT(EpMtTextFilterSizeCmd, Height, 28);
TDN_EPMT_SIZE(EpMtClearValuesCmd, 64);
TDN_EPMT_AT(EpMtClearValuesCmd, Values, 32); TDN_EPMT_AT(EpMtClearValuesCmd, Slot, 48);
TDN_EPMT_SIZE(EpMtClearDepthStencilCmd, 64);
TDN_EPMT_AT(EpMtClearDepthStencilCmd, Flags, 32); TDN_EPMT_AT(EpMtClearDepthStencilCmd, Depth, 36);
TDN_EPMT_AT(EpMtClearDepthStencilCmd, Stencil, 40); TDN_EPMT_AT(EpMtClearDepthStencilCmd, Slot, 48);
TDN_EPMT_SIZE(EpMtOneHandleCmd, 48);
TDN_EPMT_AT(EpMtOneHandleCmd, Object, 24); TDN_EPMT_AT(EpMtOneHandleCmd, Slot, 32);
TDN_EPMT_SIZE(EpMtTwoHandleCmd, 64);
TDN_EPMT_AT(EpMtTwoHandleCmd, Second, 32); TDN_EPMT_AT(EpMtTwoHandleCmd, FirstSlot, 40);
TDN_EPMT_AT(EpMtTwoHandleCmd, SecondSlot, 48);
TDN_EPMT_SIZE(EpMtResolveCmd, 80);
TDN_EPMT_AT(EpMtResolveCmd, DstSubresource, 32); TDN_EPMT_AT(EpMtResolveCmd, Source, 40);
TDN_EPMT_AT(EpMtResolveCmd, SrcSubresource, 48); TDN_EPMT_AT(EpMtResolveCmd, Format, 52);
TDN_EPMT_AT(EpMtResolveCmd, DestinationSlot, 56); TDN_EPMT_AT(EpMtResolveCmd, SourceSlot, 64);
TDN_EPMT_SIZE(EpMtCopyRegionCmd, 128);
TDN_EPMT_AT(EpMtCopyRegionCmd, DstZ, 44); TDN_EPMT_AT(EpMtCopyRegionCmd, Source, 48);
TDN_EPMT_AT(EpMtCopyRegionCmd, SrcSubresource, 56); TDN_EPMT_AT(EpMtCopyRegionCmd, Box, 64);
TDN_EPMT_AT(EpMtCopyRegionCmd, CopyFlags, 72); TDN_EPMT_AT(EpMtCopyRegionCmd, DestinationSlot, 80);
TDN_EPMT_AT(EpMtCopyRegionCmd, SourceSlot, 88); TDN_EPMT_AT(EpMtCopyRegionCmd, BoxCopy, 96);
TDN_EPMT_SIZE(EpMtStructureCountCmd, 64);
TDN_EPMT_AT(EpMtStructureCountCmd, DstAlignedByteOffset, 32); TDN_EPMT_AT(EpMtStructureCountCmd, SourceView, 40);
TDN_EPMT_AT(EpMtStructureCountCmd, SourceViewSlot, 48); TDN_EPMT_AT(EpMtStructureCountCmd, DestinationSlot, 56);
TDN_EPMT_SIZE(EpMtUnmapCmd, 48);
TDN_EPMT_AT(EpMtUnmapCmd, Resource, 24); TDN_EPMT_AT(EpMtUnmapCmd, Block, 32);
TDN_EPMT_SIZE(EpMtVertexBuffersCmd, 72);
TDN_EPMT_AT(EpMtVertexBuffersCmd, Extra, 40); TDN_EPMT_AT(EpMtVertexBuffersCmd, NumBuffers, 48);
TDN_EPMT_AT(EpMtVertexBuffersCmd, Device, 56); TDN_EPMT_AT(EpMtVertexBuffersCmd, StartSlot, 64);
TDN_EPMT_SIZE(EpMtSlotsCmd, 48);
TDN_EPMT_AT(EpMtSlotsCmd, Count, 24); TDN_EPMT_AT(EpMtSlotsCmd, Device, 32);
TDN_EPMT_AT(EpMtSlotsCmd, StartSlot, 40); TDN_EPMT_AT(EpMtSlotsCmd, Stage, 44);
TDN_EPMT_SIZE(EpMtConstantBuffersCmd, 64);
TDN_EPMT_AT(EpMtConstantBuffersCmd, NumBuffers, 32); TDN_EPMT_AT(EpMtConstantBuffersCmd, Buffers, 40);
TDN_EPMT_AT(EpMtConstantBuffersCmd, FirstConstants, 48); TDN_EPMT_AT(EpMtConstantBuffersCmd, NumConstants, 56);
TDN_EPMT_SIZE(EpMtSoTargetsCmd, 64);
TDN_EPMT_AT(EpMtSoTargetsCmd, ClearTargets, 28); TDN_EPMT_AT(EpMtSoTargetsCmd, Offsets, 40);
TDN_EPMT_SIZE(EpMtRenderTargetsCmd, 64);
TDN_EPMT_AT(EpMtRenderTargetsCmd, NumRTVs, 32); TDN_EPMT_AT(EpMtRenderTargetsCmd, DepthStencil, 40);
TDN_EPMT_SIZE(EpMtRenderTargets11Cmd, 96);
TDN_EPMT_AT(EpMtRenderTargets11Cmd, Uavs, 48); TDN_EPMT_AT(EpMtRenderTargets11Cmd, InitialCounts, 56);
TDN_EPMT_AT(EpMtRenderTargets11Cmd, UAVIndex, 64); TDN_EPMT_AT(EpMtRenderTargets11Cmd, UAVNumberUpdated, 76);
TDN_EPMT_SIZE(EpMtCsUavsCmd, 64);
TDN_EPMT_AT(EpMtCsUavsCmd, NumViews, 28); TDN_EPMT_AT(EpMtCsUavsCmd, InitialCounts, 40);
TDN_EPMT_SIZE(EpMtRectsCmd, 56); TDN_EPMT_AT(EpMtRectsCmd, Entries, 32);
TDN_EPMT_SIZE(EpMtClearViewCmd, 88);
TDN_EPMT_AT(EpMtClearViewCmd, View, 32); TDN_EPMT_AT(EpMtClearViewCmd, Color, 40);
TDN_EPMT_AT(EpMtClearViewCmd, Rects, 56); TDN_EPMT_AT(EpMtClearViewCmd, NumRects, 64);
TDN_EPMT_AT(EpMtClearViewCmd, OutOfLine, 72); TDN_EPMT_AT(EpMtClearViewCmd, Slot, 80);
TDN_EPMT_SIZE(EpMtDiscardCmd, 72);
TDN_EPMT_AT(EpMtDiscardCmd, Object, 32); TDN_EPMT_AT(EpMtDiscardCmd, Rects, 40);
TDN_EPMT_AT(EpMtDiscardCmd, NumRects, 48); TDN_EPMT_AT(EpMtDiscardCmd, OutOfLine, 56);
TDN_EPMT_AT(EpMtDiscardCmd, Slot, 64);
TDN_EPMT_SIZE(EpMtShaderWithIfacesCmd, 88);
TDN_EPMT_AT(EpMtShaderWithIfacesCmd, NumClassInstances, 32); TDN_EPMT_AT(EpMtShaderWithIfacesCmd, Interfaces, 40);
TDN_EPMT_AT(EpMtShaderWithIfacesCmd, PointerData, 48); TDN_EPMT_AT(EpMtShaderWithIfacesCmd, OutOfLine, 72);
TDN_EPMT_AT(EpMtShaderWithIfacesCmd, Slot, 80);
TDN_EPMT_SIZE(EpMtUpdateCmd, 96);
TDN_EPMT_AT(EpMtUpdateCmd, DstSubresource, 32); TDN_EPMT_AT(EpMtUpdateCmd, Box, 40);
TDN_EPMT_AT(EpMtUpdateCmd, Data, 48); TDN_EPMT_AT(EpMtUpdateCmd, RowPitch, 56);
TDN_EPMT_AT(EpMtUpdateCmd, DepthPitch, 60); TDN_EPMT_AT(EpMtUpdateCmd, CopyFlags, 64);
TDN_EPMT_AT(EpMtUpdateCmd, Payload, 72); TDN_EPMT_AT(EpMtUpdateCmd, PayloadSize, 80);
TDN_EPMT_AT(EpMtUpdateCmd, Slot, 88);
TDN_EPMT_SIZE(EpMtExtension50Cmd, 48);
TDN_EPMT_AT(EpMtExtension50Cmd, First, 24); TDN_EPMT_AT(EpMtExtension50Cmd, Second, 32);
TDN_EPMT_AT(EpMtExtension50Cmd, Record, 40);

TDN_EPMT_SIZE(EpMtMarkerModeCmd, 32); TDN_EPMT_AT(EpMtMarkerModeCmd, Flags, 28);
TDN_EPMT_SIZE(EpMtDeviceValueCmd, 32); TDN_EPMT_AT(EpMtDeviceValueCmd, Value, 24);
TDN_EPMT_SIZE(EpMtKeyedResourceCmd, 48);
TDN_EPMT_AT(EpMtKeyedResourceCmd, Resource, 24); TDN_EPMT_AT(EpMtKeyedResourceCmd, Key, 32);

// --- the inline commands of the presents, blits and DXGI calls -------------------------------
//
// The handler passes the payload (offset 16) as the call's argument record: the record is
// copied there with its handles replaced by the addresses of stored values (a null handle
// stays null) and its pointers by the addresses of copies behind it.

// Present: 16 + round16(72 + S), S = the device's EpMtPresentDataSize; the first S bytes of
// the runtime's present context at +72 (its pointer at 72 set to its own offset 48), then the
// stored source and destination values.
struct EpMtPresentCmd {  // 72, the context copy behind
    EpMtCommand Header;
    DXGI_DDI_ARG_PRESENT Args;
};
// Present1: 16 + round16(88 + S + 24n + 16r): the context copy at +96, n surface copies
// {address of the stored value, subresource}, the n stored values, the r dirty rectangles, the
// destination's stored value.
struct EpMtPresent1Cmd {  // 96, the copies behind
    EpMtCommand Header;
    DXGI_DDI_ARG_PRESENT1 Args;
};
struct EpMtBltCmd {  // 96
    EpMtCommand Header;
    DXGI_DDI_ARG_BLT Args;
    CapturedHandle Destination;
    CapturedHandle Source;
};
struct EpMtBlt1Cmd {  // 112
    EpMtCommand Header;
    DXGI_DDI_ARG_BLT1 Args;
    CapturedHandle Destination;
    CapturedHandle Source;
};
// RotateResourceIdentities and OfferResources: 16 + round16(24 + 16n); the record (device,
// array address, count, the offer's priority), n stored-value addresses at +40, then the n
// stored values.
struct EpMtResourceListCmd {  // 40, the arrays behind
    EpMtCommand Header;
    DXGI_DDI_HDEVICE Device;
    const DXGI_DDI_HRESOURCE* Resources;
    UINT Count;
    UINT Priority;
};
struct EpMtTrimCmd {  // 48
    EpMtCommand Header;
    DXGI_DDI_ARG_TRIMRESIDENCYSET Args;
    BYTE Unused[8];
};
// The multiplane-overlay presents: the record at +16, then the 304-byte context copy (when
// made) and its entries, the plane pointers, the 128-byte plane copies, their stored values
// and their dirty rectangles.
struct EpMtOverlayCmd {  // 56, the copies behind
    EpMtCommand Header;
    DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY Args;
};
// The overlay records the copies rewrite.
constexpr UINT kOverlayContextBytes = 304;
constexpr UINT kOverlayContextEntryCount = 280;
constexpr UINT kOverlayContextEntryCount1 = 284;
constexpr UINT kOverlayContextEntries = 288;
constexpr UINT kOverlayContextEntryBytes = 120;
constexpr UINT kOverlayEntryDirtyRects = 80;
constexpr UINT kOverlayPlaneBytes = 128;
constexpr UINT kOverlayPlaneResource = 8;
constexpr UINT kOverlayPlaneDirtyRectCount = 84;
constexpr UINT kOverlayPlaneDirtyRects = 88;

// --- the other inline commands ---------------------------------------------------------------

// DeviceFunc164: the resource captured at record time and the value.
struct EpMtDeviceFunc164Cmd {  // 48
    EpMtCommand Header;
    MgpuDevice10* Device;
    CapturedHandle* Resource;
    UINT64 Value;
    CapturedHandle Slot;
};
// DeviceFunc175: the resource captured at record time (slot at +56), three words and a value.
struct EpMtDeviceFunc175Cmd {  // 64
    EpMtCommand Header;
    MgpuDevice10* Device;
    CapturedHandle* Resource;
    UINT First, Output, Third;
    BYTE Unused[4];
    UINT64 Value;
    CapturedHandle Slot;
};
// The query retry of a query that keeps answering still-drawing.
struct EpMtQueryRetryCmd {  // 32
    EpMtCommand Header;
    MgpuDevice10* Device;
    void* Query;
};
// The queued GPU-mode switch: non-zero moves the application to GPU 0.
struct EpMtSwitchGpuModeCmd {  // 32
    EpMtCommand Header;
    MgpuDevice10* Device;
    UINT64 ToGpu0;
};
// Extension 13: the mode and two factors.
struct EpMtExtension13Cmd {  // 48
    EpMtCommand Header;
    MgpuDevice10* Device;
    UINT Mode;
    FLOAT A, B;
    BYTE Unused[12];
};
// Extension 15: a whole draw request (kind, then the arguments from its byte 8).
struct EpMtExtensionDrawCmd {  // 80
    EpMtCommand Header;
    MgpuDevice10* Device;
    BYTE Request[56];
};
// Extensions 34, 46, 47, 49, 55 and 58: 16 + round16(24 + s), the argument record copied whole
// (s = its leading u32) at +40.
struct EpMtExtensionRecordCmd {  // 40, the copy behind
    EpMtCommand Header;
    MgpuDevice10* Device;
    void* Record;  // the copy at +40
    UINT Code;     // the driver-extension function code (34, 46, 47), or 1, 2, 0 (49, 55, 58)
    BYTE Unused[4];
};
// Extension 60: the resource and the 40-byte record; the record's two arrays (count at its
// offset 32, addresses at 16 and 24) are heap copies owned by the command.
struct EpMtExtension60Cmd {  // 80
    EpMtCommand Header;
    MgpuDevice10* Device;
    void* Resource;
    void* Record;  // the copy at +40
    BYTE RecordCopy[40];
};
// Extensions 61 and 62: the resource object.
struct EpMtExtensionObjectCmd {  // 32
    EpMtCommand Header;
    MgpuDevice10* Device;
    void* Object;
};
// Extension 70: the 24-byte record.
struct EpMtExtension70Cmd {  // 64
    EpMtCommand Header;
    MgpuDevice10* Device;
    void* Record;  // the copy at +32
    BYTE RecordCopy[24];
    BYTE Unused[8];
};
// The argument record extension entry 50 is called with: the two handles the channel popped
// (each the address of a slot holding the object) and the transfer record.
struct ExtensionTransferArgs {
    void* First;
    void* Second;
    void* Record;
};
// The transfer record as entry 50 reads it: its leading size, then the two optional 16-byte
// blocks pointed to at 32 and 40; the copy in a command holds the blocks at 56 and 72.
constexpr UINT kTransferRecordBytes = 56;
constexpr UINT kTransferRecordFirstBlock = 32;
constexpr UINT kTransferRecordSecondBlock = 40;
constexpr UINT kTransferBlockBytes = 16;

TDN_EPMT_SIZE(EpMtPresentCmd, 72);
TDN_EPMT_AT(EpMtPresentCmd, Args.hSurfaceToPresent, 24); TDN_EPMT_AT(EpMtPresentCmd, Args.hDstResource, 40);
TDN_EPMT_AT(EpMtPresentCmd, Args.pDXGIContext, 56);
TDN_EPMT_SIZE(EpMtPresent1Cmd, 96);
TDN_EPMT_AT(EpMtPresent1Cmd, Args.phSurfacesToPresent, 24); TDN_EPMT_AT(EpMtPresent1Cmd, Args.pDXGIContext, 56);
TDN_EPMT_AT(EpMtPresent1Cmd, Args.pDirtyRects, 80);
TDN_EPMT_SIZE(EpMtBltCmd, 96);
TDN_EPMT_AT(EpMtBltCmd, Args.hDstResource, 24); TDN_EPMT_AT(EpMtBltCmd, Args.hSrcResource, 56);
TDN_EPMT_AT(EpMtBltCmd, Destination, 80); TDN_EPMT_AT(EpMtBltCmd, Source, 88);
TDN_EPMT_SIZE(EpMtBlt1Cmd, 112);
TDN_EPMT_AT(EpMtBlt1Cmd, Args.hSrcResource, 56); TDN_EPMT_AT(EpMtBlt1Cmd, Destination, 96);
TDN_EPMT_AT(EpMtBlt1Cmd, Source, 104);
TDN_EPMT_SIZE(EpMtResourceListCmd, 40);
TDN_EPMT_AT(EpMtResourceListCmd, Resources, 24); TDN_EPMT_AT(EpMtResourceListCmd, Count, 32);
TDN_EPMT_AT(EpMtResourceListCmd, Priority, 36);
TDN_EPMT_SIZE(EpMtTrimCmd, 48); TDN_EPMT_AT(EpMtTrimCmd, Args.NumBytesToTrim, 32);
TDN_EPMT_SIZE(EpMtOverlayCmd, 56); TDN_EPMT_AT(EpMtOverlayCmd, Args.pPresentPlanes, 48);
TDN_EPMT_SIZE(EpMtDeviceFunc164Cmd, 48);
TDN_EPMT_AT(EpMtDeviceFunc164Cmd, Resource, 24); TDN_EPMT_AT(EpMtDeviceFunc164Cmd, Value, 32);
TDN_EPMT_AT(EpMtDeviceFunc164Cmd, Slot, 40);
TDN_EPMT_SIZE(EpMtDeviceFunc175Cmd, 64);
TDN_EPMT_AT(EpMtDeviceFunc175Cmd, First, 32); TDN_EPMT_AT(EpMtDeviceFunc175Cmd, Third, 40);
TDN_EPMT_AT(EpMtDeviceFunc175Cmd, Value, 48); TDN_EPMT_AT(EpMtDeviceFunc175Cmd, Slot, 56);
TDN_EPMT_SIZE(EpMtQueryRetryCmd, 32); TDN_EPMT_AT(EpMtQueryRetryCmd, Query, 24);
TDN_EPMT_SIZE(EpMtSwitchGpuModeCmd, 32); TDN_EPMT_AT(EpMtSwitchGpuModeCmd, ToGpu0, 24);
TDN_EPMT_SIZE(EpMtExtension13Cmd, 48);
TDN_EPMT_AT(EpMtExtension13Cmd, A, 28); TDN_EPMT_AT(EpMtExtension13Cmd, B, 32);
TDN_EPMT_SIZE(EpMtExtensionDrawCmd, 80); TDN_EPMT_AT(EpMtExtensionDrawCmd, Request, 24);
TDN_EPMT_SIZE(EpMtExtensionRecordCmd, 40);
TDN_EPMT_AT(EpMtExtensionRecordCmd, Record, 24); TDN_EPMT_AT(EpMtExtensionRecordCmd, Code, 32);
TDN_EPMT_SIZE(EpMtExtension60Cmd, 80);
TDN_EPMT_AT(EpMtExtension60Cmd, Resource, 24); TDN_EPMT_AT(EpMtExtension60Cmd, Record, 32);
TDN_EPMT_AT(EpMtExtension60Cmd, RecordCopy, 40);
TDN_EPMT_SIZE(EpMtExtensionObjectCmd, 32); TDN_EPMT_AT(EpMtExtensionObjectCmd, Object, 24);
TDN_EPMT_SIZE(EpMtExtension70Cmd, 64); TDN_EPMT_AT(EpMtExtension70Cmd, RecordCopy, 32);

#undef TDN_EPMT_SIZE
#undef TDN_EPMT_AT

}  // namespace tdn
