// The command stream of the simulated Direct3D 9 driver: what its device writes into a
// context's command buffer and the GPU runs when the runtime hands it a render. Records are
// 4-byte aligned: a header (operation, record bytes) and the operation's words; resources are
// named by their index in the render's allocation list.
#pragma once

#include <cstdint>

namespace simgpu::detail {

enum class Op9 : uint32_t {
    Upload = 1,  // bytes into an allocation at an offset
    Clear = 2,   // the whole target, or a rectangle of it, to one colour
    Draw = 3,    // triangles from a vertex buffer into a target
    Blt = 4,     // a rectangle of one surface into a rectangle of another, nearest scaling
};

struct CommandHeader9 {
    uint32_t op;
    uint32_t bytes;  // the whole record, header included
};

struct Upload9 {
    uint32_t target;
    uint32_t offset;  // then the bytes, padded to 4
};

struct Clear9 {
    uint32_t target;
    uint32_t colour;  // 0xAARRGGBB; then, in a record of a rectangle, a ClearRect9
};

struct ClearRect9 {
    int32_t rect[4];  // left, top, right, bottom; what lies outside the target is left out
};

constexpr uint32_t kNoResource9 = 0xFFFFFFFF;

struct Draw9 {
    uint32_t target;
    uint32_t texture;   // kNoResource9: none
    uint32_t vertices;
    uint32_t stride;
    uint32_t offset;
    uint32_t start;     // first vertex
    uint32_t count;     // vertices
    uint32_t topology;  // D3DPT_TRIANGLELIST or D3DPT_TRIANGLESTRIP
    float viewport[4];  // x, y, width, height; width 0: the whole target
    float constant[4];
};

struct Blt9 {
    uint32_t source;
    uint32_t destination;
    int32_t sourceRect[4];  // left, top, right, bottom
    int32_t destinationRect[4];
};

// The words of the driver's allocation private data that describe the allocation's memory
// (the kernel side reads them to make it): word 0 the data's size, then these.
constexpr unsigned kWordWidth9 = 12;
constexpr unsigned kWordHeight9 = 13;
constexpr unsigned kWordFormat9 = 14;
constexpr unsigned kWordBytes9 = 15;
constexpr unsigned kAllocationWords9 = 62;

}  // namespace simgpu::detail
