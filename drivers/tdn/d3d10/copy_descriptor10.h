// The copy descriptor the device builds from a blit record (slot 136): the copy record of the
// copy services and, for a present blit, the block the vendor's blit takes.
#pragma once

#include "core/mgpu_copy_records.h"
#include "win32/win32.h"

namespace tdn {

class MgpuResource;

using CopyRegion10 = MgpuCopyRegion;

// What the copy entries pass: the whole subresource without a region.
struct CopyRecord10 {
    MgpuResource* Destination;
    MgpuResource* Source;
    const CopyRegion10* Region;
    UINT CopyFlags;
};
static_assert(sizeof(CopyRecord10) == 32, "32 bytes");

using BlitRecord10 = MgpuBlitRecord;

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
    // The copy as slot 28 and the copy services take it: a region copy when there is a
    // region, else a whole copy.
    MgpuCopyRecord Request;
};

// Rebuilds the descriptor from the blit record.
void BuildCopyDescriptor10(const BlitRecord10& blit, CopyDescriptor10* out);

}  // namespace tdn
