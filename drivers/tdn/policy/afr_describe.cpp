// The debug line an AFR policy writes once initialised: its class, frame cycle and
// compatibility bits by name.
#include "policy/afr_policy.h"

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

}  // namespace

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
