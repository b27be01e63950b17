// Which GPUs drive each output, from the kernel driver's display targets, and the closing of
// GPUs that nothing needs any more.
#pragma once

#include "core/mgpu_device.h"

namespace tdn {

// One display target of an output as the kernel driver reports it, with the mask of the GPUs
// that drive it.
struct DisplayTargetItem {
    UINT X;
    UINT Y;
    UINT Width;
    UINT Height;
    UINT GpuMask;
};

// The value of an OutputGpuMasks entry; GpuMask comes first (readers take the first u32).
struct DisplayGpuRecord {
    UINT GpuMask;            // 1 when the kernel driver named none
    DisplayTargetItem* Items;
    UINT ItemCount;
    UINT Spanning;           // the output at the surface's size spans several GPUs
    UINT SecondValue;        // returned beside the count by the kernel driver
};

// The 64-byte entry of the display-target escape: x, y, width, height, GPU count n, n GPU indices.
constexpr UINT kDisplayTargetEntryBytes = 64;
constexpr UINT kDisplayTargetMaxGpus = (kDisplayTargetEntryBytes - 20) / 4;
// More targets than an output can have: a larger count is refused.
constexpr UINT kDisplayTargetMaxCount = 1024;

// The kernel driver's targets of an output: 0 with *entries (private heap, the caller frees
// it; null for a count of 0) of *count checked entries, or the escape's failure (1 also when a
// packet or the entry buffer cannot be made, or when the reply is malformed: a count above
// kDisplayTargetMaxCount, an entry naming more GPUs than it holds or a GPU index at or above
// the GPU count). When the second answer gives fewer targets than the first, the fewer are kept.
UINT QueryDisplayTargets(MgpuDevice* device, UINT outputId, BYTE** entries, UINT* count, UINT* secondValue);
// Fills *record (which the caller zeroed or freed) from the targets of the output: 0, or 1
// when the adapter does not drive outputs per GPU or the id is none, or the query's failure;
// the record then says GPU 0 alone.
UINT BuildDisplayGpuRecord(MgpuDevice* device, UINT outputId, UINT width, UINT height, DisplayGpuRecord* record);
// Builds a new record for the output and puts it in OutputGpuMasks in place of the old one.
void UpdateDisplayGpuRecord(MgpuDevice* device, UINT outputId, UINT width, UINT height);

}  // namespace tdn
