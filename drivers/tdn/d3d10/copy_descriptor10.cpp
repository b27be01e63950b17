/*
 * Turns one blit record into a copy descriptor that holds the same copy in two record forms, plus
 * a present-blit block when the record asks for one. BuildBltDescriptor is the device's entry to
 * it: it builds into the device's own CopyDescriptor and hands back a pointer to the Request
 * inside. The next call overwrites that storage, so a caller must finish with the result first.
 */
#include "d3d10/copy_descriptor10.h"

#include "d3d10/mgpu_device10.h"

#include <cstring>

namespace tdn {

void BuildCopyDescriptor10(const BlitRecord10& blit, CopyDescriptor10* out) {
    out->Copy = {blit.Destination, blit.Source, blit.Region, blit.CopyFlags};
    // Request.Kind depends on the region alone, while the descriptor's Kind below also looks at
    // the boxes. A region without boxes therefore gives kGpuCopyRegion here but
    // kCopyDescriptorPlain there.
    out->Request = {blit.Destination, blit.Source, blit.Region, blit.CopyFlags, nullptr,
                    blit.Region ? kGpuCopyRegion : kGpuCopy};
    // Cleared on each build because the descriptor is reused; a pointer left from an earlier
    // present blit would make a plain copy look like one.
    out->Blit = nullptr;
    const CopyRegion10* region = blit.Region;
    // A record with flag bit 0 but no region falls through to the plain copy, since the block's
    // subresources come from the region.
    if ((blit.BlitFlags & 1u) && region) {
        PresentBlitBlock10& b = out->Block;
        // Zeroing first keeps the reserved words at 0 and leaves a rectangle of 0,0,0,0 when the
        // region has no destination box.
        std::memset(&b, 0, sizeof b);
        b.DestinationSubresource = region->DestinationSubresource;
        b.SourceSubresource = region->SourceSubresource;
        b.Rotation = UINT(region->Last);
        if (const UINT* box = region->DestinationBox) {
            // The box is in left, top, front, right, bottom, back order, so indexes 2 and 5 (the
            // depth range) are skipped.
            b.Left = box[0], b.Top = box[1], b.Right = box[3], b.Bottom = box[4];
        }
        // Bit 2 is set for each present blit; flag bit 1 of the record moves to bit 20. BlitFlags
        // 3 gives 0x100004, BlitFlags 1 gives 0x4.
        b.BlitFlags = 0x4u | ((blit.BlitFlags & 2u) ? 1u << 20 : 0u);
        out->Kind = kCopyDescriptorPresentBlit;
        out->Blit = &b;
        return;
    }
    // The region kind needs both boxes; a region with one box or none counts as plain.
    out->Kind = region && region->DestinationBox && region->SourceBox ? kCopyDescriptorRegion : kCopyDescriptorPlain;
}

const MgpuCopyRecord* MgpuDevice10::BuildBltDescriptor(void* args) {
    if (!args) return nullptr;
    BuildCopyDescriptor10(*static_cast<const BlitRecord10*>(args), &CopyDescriptor);
    return &CopyDescriptor.Request;
}

}  // namespace tdn
