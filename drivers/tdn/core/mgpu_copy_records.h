// The records of the device's copies: what the copy entries, the copy services and the policy
// hand to the per-GPU copy and update operations (slots 28, 31 and 32), unchanged.
#pragma once

#include "ddi/d3d10umddi.h"

namespace tdn {

class MgpuResource;

// A region: the subresources, the destination box {left, top, front, right, bottom, back}, the
// source box whose first three words are the source point, and a last word (a present blit's
// rotation). A null destination box is the whole subresource.
struct MgpuCopyRegion {
    UINT DestinationSubresource;
    UINT SourceSubresource;
    const UINT* DestinationBox;
    const UINT* SourceBox;
    UINT64 Last;
};
static_assert(sizeof(MgpuCopyRegion) == 32, "32 bytes");

// The copy kinds of slot 28.
enum : UINT {
    kGpuCopy = 0,
    kGpuCopyRegion = 1,
    kGpuConvert = 2,
    kGpuConvertRegion = 3,
    kGpuDxgiBlt = 4,
    kGpuDxgiBlt1 = 5,
};

// A copy as slot 28 and the policy's CopyResource take it. The region's destination box gives
// the destination point (its first three words); its source box may be null (the whole
// subresource). For the DXGI kinds the record names the first resource at byte 8 and the
// second at byte 40.
struct MgpuCopyRecord {
    MgpuResource* Destination;
    MgpuResource* Source;
    const MgpuCopyRegion* Region;  // null: the whole resource
    UINT CopyFlags;
    const void* DxgiArgs;  // DXGI_DDI_ARG_BLT (kind 4) or DXGI_DDI_ARG_BLT1 (kind 5)
    UINT Kind;
};

// An update from CPU memory, as the policy's UpdateSubresourceUP and slot 31 take it. With a
// shared payload its data is what the GPU reads, and the caller drops each GPU slot's reference
// behind the commands through slot 32. A source passed on instead of copied is the stamp: its
// GpuBatchIds entry gets each GPU's batch, so that its CPU copy outlives the reads.
struct MgpuUploadRecord {
    MgpuResource* Resource;
    UINT Subresource;
    const D3D10_DDI_BOX* Box;
    const void* Data;
    UINT RowPitch;
    UINT DepthPitch;
    const void* SharedPayload;
    UINT CopyFlags;
    MgpuResource* Stamp;  // the object whose GpuBatchIds entry gets the GPU's batch, or null
    UINT64 PayloadSize;   // the shared payload's size (slot 31 does not read it)
};

// Slot 136's argument: a copy record's first four fields and the blit flags (bit 0 present
// blit, bit 1 its second form).
struct MgpuBlitRecord {
    MgpuResource* Destination;
    MgpuResource* Source;
    const MgpuCopyRegion* Region;
    UINT CopyFlags;
    UINT BlitFlags;
};
static_assert(sizeof(MgpuBlitRecord) == 32, "32 bytes");

// Slot 32.
struct MgpuPayloadRelease {
    void* Payload;
    UINT64 Size;
};

}  // namespace tdn
