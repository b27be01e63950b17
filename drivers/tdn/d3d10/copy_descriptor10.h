// The copy descriptor the device builds from a blit record (slot 136): the copy record of the
// copy services and, for a present blit, the block the vendor's blit takes.
#pragma once

#include "win32/win32.h"

namespace tdn {

class MgpuResource;

// A region: the subresources, the destination box {left, top, front, right, bottom, back}, the
// source box whose first three words are the source point, and a last word (a present blit's
// rotation).
struct CopyRegion10 {
    UINT DestinationSubresource;
    UINT SourceSubresource;
    const UINT* DestinationBox;
    const UINT* SourceBox;
    UINT64 Last;
};
static_assert(sizeof(CopyRegion10) == 32, "32 bytes");

// What the copy entries pass: the whole subresource without a region.
struct CopyRecord10 {
    MgpuResource* Destination;
    MgpuResource* Source;
    const CopyRegion10* Region;
    UINT CopyFlags;
};
static_assert(sizeof(CopyRecord10) == 32, "32 bytes");

// Slot 136's argument: a copy record and the blit flags (bit 0 present blit, bit 1 its second
// form).
struct BlitRecord10 {
    MgpuResource* Destination;
    MgpuResource* Source;
    const CopyRegion10* Region;
    UINT CopyFlags;
    UINT BlitFlags;
};
static_assert(sizeof(BlitRecord10) == 32, "32 bytes");

struct PresentBlitBlock10 {
    UINT64 Reserved[2];
    UINT DestinationSubresource;
    UINT Left, Top, Right, Bottom;
    UINT Zero[3];
    UINT SourceSubresource;
    UINT BlitFlags;
    UINT Rotation;
};

enum : UINT { kCopyDescriptorPlain = 0, kCopyDescriptorRegion = 1, kCopyDescriptorPresentBlit = 4 };

struct CopyDescriptor10 {
    CopyRecord10 Copy;
    PresentBlitBlock10* Blit;  // the block below for a present blit, else null
    UINT Kind;
    PresentBlitBlock10 Block;
};

// Rebuilds the descriptor from the blit record.
void BuildCopyDescriptor10(const BlitRecord10& blit, CopyDescriptor10* out);

}  // namespace tdn
