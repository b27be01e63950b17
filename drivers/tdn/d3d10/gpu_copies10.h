// The records of the per-GPU copies of the Direct3D 10/11 device: copies and conversions,
// DXGI blits, resolves, updates from CPU memory, shared payload releases, mip generation,
// structure counts and discards.
#pragma once

#include "core/mgpu_copy_records.h"
#include "d3d10/copy_descriptor10.h"
#include "ddi/d3d10umddi.h"

namespace tdn {

class MgpuResource;

// Slots 28, 31 and 32 take the core's copy, update and payload-release records.
using GpuCopyDescriptor10 = MgpuCopyRecord;
using GpuUpdateRecord10 = MgpuUploadRecord;
using GpuPayloadRelease10 = MgpuPayloadRelease;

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
