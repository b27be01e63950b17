// The request records the entries build on their stack and hand by address to the policy and the
// device: the draw and dispatch descriptors and the clear request. Every record is zero-filled
// before use; what a kind does not use stays zero.
#pragma once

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

}  // namespace tdn
