// The request records the entries build on their stack and hand by address to the policy and the
// device: the draw and dispatch descriptors, the copy, update, resolve, clear, discard and
// structure-count requests, and the present and rotation records. Every record is zero-filled
// before use; what a kind does not use stays zero.
#pragma once

#include "core/mgpu_copy_records.h"
#include "win32/win32.h"

#include <cstddef>

namespace tdn {

// DrawDesc::Kind.
enum : UINT {
    kDrawKindDraw = 0,
    kDrawKindIndexed = 1,
    kDrawKindInstanced = 2,
    kDrawKindIndexedInstanced = 3,
    kDrawKindAuto = 4,
    kDrawKindInstancedIndirect = 5,
    kDrawKindIndexedInstancedIndirect = 6,
    kDrawKindExtensionFirst = 7,  // 7 to 10: the application's extension draw block
    kDrawKindExtensionLast = 10,
    kDrawKindPrimitive2 = 11,  // the Direct3D 9 device's DrawPrimitive2 draw
};

// A draw: the kind, then the kind's argument block (the blocks share the storage from byte 8).
//   0 Draw                  VertexCount, StartVertexLocation
//   1 DrawIndexed           IndexCount, StartIndexLocation, BaseVertexLocation (i32)
//   2 DrawInstanced         VertexCountPerInstance, InstanceCount, StartVertexLocation,
//                           StartInstanceLocation
//   3 DrawIndexedInstanced  IndexCountPerInstance, InstanceCount, StartIndexLocation,
//                           BaseVertexLocation (i32), StartInstanceLocation
//   4 DrawAuto              none
//   5, 6 indirect           the argument-buffer object, AlignedByteOffsetForArgs
//   7-10 extension draws    the application's 48-byte block
//   11 DrawPrimitive2       FirstVertexOffset, PrimitiveCount
struct DrawDesc {
    UINT Kind;
    union {  // at byte 8, aligned for the pointer
        UINT Args[12];
        struct {
            void* ArgumentBuffer;
            UINT ArgumentOffset;
        } Indirect;
        BYTE Block[48];
    };
};
static_assert(sizeof(DrawDesc) == 56, "56 bytes");
static_assert(offsetof(DrawDesc, Args) == 8 && offsetof(DrawDesc, Indirect) == 8, "arguments from byte 8");

// DispatchDesc::Kind.
enum : UINT { kDispatchKindDirect = 0, kDispatchKindIndirect = 1 };

struct DispatchDesc {
    UINT ThreadGroupCountX, ThreadGroupCountY, ThreadGroupCountZ;
    void* ArgumentBuffer;
    UINT AlignedByteOffsetForArgs;
    UINT Kind;
};
static_assert(offsetof(DispatchDesc, ArgumentBuffer) == 16, "the argument buffer after the counts");

// ClearRequest::Kind.
enum : UINT {
    kClearRenderTarget = 1,
    kClearDepth = 2,
    kClearStencil = 4,
    kClearDepthStencil = 6,
    kClearUavFloat = 8,
    kClearUavUint = 16,
    kClearViewFirst = 32,  // 32 to 1024: a view clear by the view's handle type
    kClearViewLast = 1024,
};

// The depth-stencil clear value.
struct ClearDepthStencilValue {
    float Depth;
    BYTE Stencil;
};

// A clear: the kind, the views (one from the clear entries), the value (four floats, four u32
// or a ClearDepthStencilValue) and the rectangles of a view clear.
struct ClearRequest {
    UINT Kind;
    void* const* Views;
    UINT ViewCount;
    const void* Value;
    const RECT* Rects;
    UINT RectCount;
};

// A copy: destination, source, the region (null: the whole resource), the copy flags, the
// runtime's argument block of a DXGI blit and the copy kind (kGpuCopy...).
using CopyRegion = MgpuCopyRegion;
using CopyRequest = MgpuCopyRecord;
// An update from CPU memory: resource, subresource, box (null: the whole subresource), data,
// pitches, two zero words and the copy flags.
using UpdateRequest = MgpuUploadRecord;

// ResolveRequest::Origin.
enum : UINT { kResolveFromEntry = 0, kResolveFromBlt = 1, kResolveFromBlt1 = 2 };

struct ResolveRequest {
    MgpuResource* Destination;
    UINT DestinationSubresource;
    MgpuResource* Source;
    UINT SourceSubresource;
    UINT Format;              // the driver's format
    const void* RuntimeArgs;  // the runtime's argument block (blits only)
    UINT Origin;
};

// A discard: the runtime's handle type (0 a resource, else a view kind), the object, a zero
// word and the rectangles.
struct DiscardRequest {
    UINT HandleType;
    void* Object;
    UINT64 Reserved;
    const RECT* Rects;
    UINT RectCount;
};

struct StructureCountRequest {
    MgpuResource* Destination;
    UINT DstAlignedByteOffset;
    void* SourceView;  // the unordered-access view object
};

// GenMips: the shader-resource view object.
struct GenMipsRequest {
    void* View;
};

// One surface of a present.
struct PresentSurface {
    MgpuResource* Resource;
    UINT Subresource;
};

// PresentRecord::Flags bits the entries set (the policies add their own above them).
enum : UINT { kPresentRecordBlt = 1u << 0, kPresentRecordFlip = 1u << 1 };
// PresentRecord::PresentOrigin.
enum : UINT { kPresentOriginBlt = 0, kPresentOriginPresent = 1, kPresentOriginBlt1 = 2, kPresentOriginPresent1 = 3 };

// A present as the entries hand it to the policy. A present naming no surface has Surfaces null
// and SurfaceCount 0.
struct PresentRecord {
    const PresentSurface* Surfaces;
    UINT SurfaceCount;
    MgpuResource* DstResource;  // or null
    UINT DstSubresource;
    UINT Flags;
    UINT Kind;             // 2 with a flip interval, 1 a present, 0 a blit
    const UINT* DstRect;   // left, top, right, bottom (blits only)
    MgpuResource* PairSource;
    const void* RuntimeArgs;  // the runtime's argument block of the call
    UINT PresentOrigin;
};

// A rotation of a flip chain's identities: a first word the policy does not read, the resources
// in order, their count, and 1 to rotate on every GPU (set by the policy for the per-GPU
// rotation).
struct RotateRequest {
    UINT64 First;
    MgpuResource* const* Resources;
    UINT Count;
    UINT AllGpus;
};
static_assert(offsetof(RotateRequest, Resources) == 8 && offsetof(RotateRequest, Count) == 16 &&
                  offsetof(RotateRequest, AllGpus) == 20,
              "the rotation record the policies and the entries build");

// A RetrieveSubObject request as the policy and each GPU take it: the sub-object's kind (0 to 3
// for the runtime's sub-device ids 2, 3, 5 and 7) and the runtime's arguments.
struct SubObjectRequest {
    UINT Kind;
    SIZE_T ParamSize;
    void* Params;
    SIZE_T OutputParamSize;
    void* Output;
};

// The tiled-resource records: the runtime's coordinates and sizes are the entry's own copies
// (three u32 and a subresource index; tile count, box flag, width, u16 height, u16 depth).
struct TileMappingUpdateArgs {
    MgpuResource* TiledResource;
    UINT RegionCount;
    const void* RegionCoordinates;
    const void* RegionSizes;
    MgpuResource* TilePool;  // or null
    UINT RangeCount;
    const UINT* RangeFlags;
    const UINT* TilePoolStartOffsets;
    const UINT* RangeTileCounts;
    UINT Flags;
};

struct TileMappingCopyArgs {
    MgpuResource* Destination;
    const void* DestinationCoordinate;
    MgpuResource* Source;
    const void* SourceCoordinate;
    const void* RegionSize;
    UINT Flags;
};

// TileCopyArgs::Flags.
enum : UINT { kTileCopyBufferToTiled = 1u << 1, kTileCopyTiledToBuffer = 1u << 2 };

struct TileCopyArgs {
    MgpuResource* TiledResource;
    const void* Coordinate;
    const void* RegionSize;
    MgpuResource* Buffer;
    UINT64 BufferStartOffset;
    UINT Flags;
};

struct TileUpdateArgs {
    MgpuResource* Destination;
    const void* Coordinate;
    const void* RegionSize;
    const void* SourceData;
    UINT Flags;
};

// A barrier between two objects: kind 0 a resource, another kind a view (null: none).
struct TiledBarrierArgs {
    UINT BeforeKind;
    void* Before;
    UINT AfterKind;
    void* After;
};

struct MipPackingArgs {
    MgpuResource* TiledResource;
    UINT* PackedMipCount;   // or null
    UINT* PackedTileCount;  // or null
};

struct TilePoolResizeArgs {
    MgpuResource* TilePool;
    UINT64 NewSize;
};

// Driver extension 4/1 on one GPU: the application's value and both resources.
struct DxExtCmd4Sub1Record {
    UINT Command;
    MgpuResource* Destination;
    MgpuResource* Source;
};

// Driver extension 9/1 on one GPU: the application's value, the running index of the GPU among
// those asked and the application's argument.
struct DxExtCmd9Sub1Record {
    UINT Command;
    UINT Index;
    const void* Argument;
};

// The present data of a present that one GPU renders and others show: the first surface, the
// second one (shown where the first is not), the rendering GPU and the GPU that shows the
// first surface.
struct PresentDataArgs {
    MgpuResource* Surface;
    UINT Subresource;
    MgpuResource* SecondSurface;
    UINT SecondSubresource;
    UINT RenderGpu;
    UINT ShowingGpu;
};

// The present private data appended to a present for the kernel driver: a 128-byte header and
// one 32-byte entry per GPU that shows the surface besides the rendering GPU.
struct PresentPrivateDataEntry {
    UINT Gpu;
    UINT AllocationValue;
    BYTE Zero[24];
};
static_assert(sizeof(PresentPrivateDataEntry) == 32, "32-byte entries");

struct PresentPrivateData {
    UINT TotalSize;    // 128 + 32 x EntryCount
    UINT Version;      // 1
    UINT HeaderBytes;  // 96
    BYTE Zero12[84];
    UINT ListBytes;    // 32 + 32 x EntryCount
    UINT EntryCount;
    BYTE Zero104[24];
    PresentPrivateDataEntry Entries[1];  // EntryCount of them
};
static_assert(offsetof(PresentPrivateData, ListBytes) == 96 && offsetof(PresentPrivateData, Entries) == 128,
              "the layout the kernel driver reads");

}  // namespace tdn
