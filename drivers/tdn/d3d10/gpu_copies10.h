// The records of the per-GPU copies of the Direct3D 10/11 device: copies and conversions,
// DXGI blits, resolves, updates from CPU memory, shared payload releases, mip generation,
// structure counts and discards.
#pragma once

#include "d3d10/copy_descriptor10.h"
#include "ddi/d3d10umddi.h"

namespace tdn {

class MgpuResource;

// The copy kinds of slot 28.
enum : UINT {
    kGpuCopy = 0,
    kGpuCopyRegion = 1,
    kGpuConvert = 2,
    kGpuConvertRegion = 3,
    kGpuDxgiBlt = 4,
    kGpuDxgiBlt1 = 5,
};

// Slot 28. The region's destination box gives the destination point (its first three words);
// its source box may be null (the whole subresource). For the DXGI kinds the record names the
// first resource at byte 8 and the second at byte 40.
struct GpuCopyDescriptor10 {
    MgpuResource* Destination;
    MgpuResource* Source;
    const CopyRegion10* Region;
    UINT CopyFlags;
    const void* DxgiArgs;  // DXGI_DDI_ARG_BLT (kind 4) or DXGI_DDI_ARG_BLT1 (kind 5)
    UINT Kind;
};

// Slot 31: an update from CPU memory. With a shared payload its data is what the GPU reads,
// and the caller drops the GPU's reference behind the command through slot 32.
struct GpuUpdateRecord10 {
    MgpuResource* Resource;
    UINT Subresource;
    const D3D10_DDI_BOX* Box;
    const void* Data;
    UINT RowPitch;
    UINT DepthPitch;
    const void* SharedPayload;
    UINT CopyFlags;
    MgpuResource* Stamp;  // the object whose GpuBatchIds entry gets the GPU's batch, or null
};

// Slot 32.
struct GpuPayloadRelease10 {
    void* Payload;
    UINT64 Size;
};

// Slot 33. Kind 0 resolves; kind 1 is a DXGI blit; any other a DXGI blit1.
struct GpuResolveRecord10 {
    MgpuResource* Destination;
    UINT DestinationSubresource;
    MgpuResource* Source;
    UINT SourceSubresource;
    UINT Format;  // the layer's code
    const void* DxgiArgs;
    UINT Kind;
};

// Slot 34.
struct GpuGenMipsRecord10 {
    void* View;
};

// Slot 58.
struct GpuStructureCountRecord10 {
    MgpuResource* Buffer;
    UINT Offset;
    void* View;
};

// Slot 65: handle type 0 names a resource, any other a view.
struct GpuDiscardRecord10 {
    UINT HandleType;
    void* Object;
    const D3D10_DDI_RECT* Rects;
    UINT Count;
};

}  // namespace tdn
