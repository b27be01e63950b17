// The packed layout of a subresource, or of a box inside it, as the CPU copies of updates and
// uploads hold it.
#pragma once

#include "win32/win32.h"

namespace tdn {

class MgpuResource;

// A box of a subresource: {left, top, front, right, bottom, back}, the right edges exclusive.
struct SubresourceBox {
    INT Left, Top, Front, Right, Bottom, Back;
};
static_assert(sizeof(SubresourceBox) == 24, "the runtime's box");

// The request (resource, subresource, box or null), then the results. Sizes are 64-bit, so no
// box or pitch wraps.
struct SubresourceLayout {
    const MgpuResource* Resource;
    UINT Subresource;
    const SubresourceBox* Box;
    UINT BytesPerElement;   // per element or 4 x 4 block, at least 1
    UINT ElementsPerRow;    // elements or blocks
    UINT Rows;
    UINT Depth;
    UINT64 RowPitch;
    UINT64 DepthPitch;
    UINT64 TotalSize;
};

// Fills the results. False, with the results zero, when the resource has no such subresource
// or the box is inverted or reaches outside the subresource.
bool ComputeSubresourceLayout(SubresourceLayout* layout);

// The layout's rows copied from memory of the given pitches into packed memory of the
// layout's pitches.
void CopyIntoLayout(const SubresourceLayout& layout, const void* source, UINT rowPitch, UINT depthPitch,
                    void* destination);

}  // namespace tdn
