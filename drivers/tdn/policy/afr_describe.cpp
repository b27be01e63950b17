// The debug lines of an AFR policy: once initialised, its class, frame cycle and compatibility
// bits by name; per resource it classifies, the resource and what the policy made of it.
#include "core/mgpu_resource.h"
#include "policy/afr_policy.h"
#include "policy/afr_rules.h"

#include <cstdio>

namespace tdn {
namespace {

const char* const kCompatBitNames[kAfrCompatBitCount] = {
    "UpdateConstantsEverywhere", "UpdateOthersEverywhere", "NoWindowedAfr",      "SubresourcesPartial",
    "CopyKeepsWorkMask",         "NoEventQueries",         "WorkReturnsToCurrent", "NoOcclusionQueries",
    "AntiStutterOff",            "CopyFromCurrentGpu",     "RotationPrimaryAgree",
};

// Appends to text at *n, stopping at the end of the buffer.
template <typename... Args>
void Append(char* text, size_t size, int* n, const char* format, Args... args) {
    if (*n < 0 || size_t(*n) >= size) return;
    const int wrote = std::snprintf(text + *n, size - size_t(*n), format, args...);
    *n = wrote < 0 ? -1 : *n + wrote;
}

const char* DimensionName(UINT dimension) {
    switch (dimension) {
        case 1: return "buffer";
        case 2: return "texture 1D";
        case 3: return "texture 2D";
        case 4: return "texture 3D";
        case 5: return "cube";
        default: return "resource";
    }
}

}  // namespace

void AfrPolicy::DescribeResource(const MgpuResourceDesc* desc, const ResourcePolicyRecord* record) const {
    if (!desc || !record) return;
    char text[320];
    int n = 0;
    Append(text, sizeof text, &n, "zuvtdn64: afr resource: %s format %d %ux%ux%u, %u slices, %u levels, %u samples,",
           DimensionName(desc->ResourceDimension), desc->Format, desc->Width, desc->Height, desc->Depth, desc->ArraySize,
           desc->MipLevels, desc->SampleCount);
    Append(text, sizeof text, &n, " properties 0x%08X, usage %u:", desc->PropertyFlags, desc->Usage);
    Append(text, sizeof text, &n, " GPUs 0x%X, pending 0x%X, placement %u,", record->GpuMask, record->PendingGpuMask,
           record->PlacementKind);
    Append(text, sizeof text, &n, " policy 0x%08X, sync 0x%08X, fence ops 0x%03X, extra allocations %u",
           record->PolicyWords[kRecordPolicyFlags], record->PolicyWords[kRecordSyncFlags],
           record->PolicyWords[kRecordFenceOps], record->ExtraAllocations);
    if (n < 0 || size_t(n) >= sizeof text - 1) return;  // never a cut line
    Append(text, sizeof text, &n, "%s", "\n");
    OutputDebugStringA(text);
}

void AfrPolicy::Describe() const {
    char text[512];
    int n = 0;
    Append(text, sizeof text, &n, "zuvtdn64: afr: class %s, start GPU %u, extra frames %u, frame slots %u,",
           AfrClassName(Class), StartGpu, ExtraFrames, FrameSlotCount);
    const UINT cycle = FrameCycleLength < kAfrFrameSlots ? FrameCycleLength : kAfrFrameSlots;
    Append(text, sizeof text, &n, " cycle %u:", FrameCycleLength);
    for (UINT k = 0; k < cycle; ++k) Append(text, sizeof text, &n, " GPU %u.%u", FrameSlotTable[k].Gpu, FrameSlotTable[k].SubFrame);
    Append(text, sizeof text, &n, ", compatibility bits 0x%03X", AfrCompatFlags);
    for (UINT bit = 0; bit < kAfrCompatBitCount; ++bit) {
        if (AfrCompatFlags & (1u << bit)) Append(text, sizeof text, &n, " %s", kCompatBitNames[bit]);
    }
    if (n < 0 || size_t(n) >= sizeof text - 1) return;  // never a cut line
    Append(text, sizeof text, &n, "%s", "\n");
    OutputDebugStringA(text);
}

}  // namespace tdn
