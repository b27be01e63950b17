// The records of the Direct3D 10/11 device's presentation on one GPU: the present record the
// policy hands to PresentOnGpu, and the records of identity rotation, shared-resource resolve
// and display-mode change. Resources in them are the layer's; the operations translate them
// to the GPU's handles.
#pragma once

#include <cstddef>

#include "core/entry_records.h"
#include "win32/win32.h"

namespace tdn {

class MgpuResource;
class MgpuDevice10;

// One surface of a present.
struct GpuPresentSurface10 {
    MgpuResource* Resource;
    UINT Subresource;
};
static_assert(sizeof(GpuPresentSurface10) == 16, "16 bytes each");

// The kinds of runtime record a present record carries.
enum : UINT {
    kPresentKindBlt = 0,       // a DXGI_DDI_ARG_BLT
    kPresentKindPresent = 1,   // a DXGI_DDI_ARG_PRESENT (a DXGI_DDI_ARG_BLT1 with a rectangle)
    kPresentKindLayer = 2,     // no usable runtime record (a DXGI_DDI_ARG_BLT1 with a rectangle)
    kPresentKindPresent1 = 3,  // a DXGI_DDI_ARG_PRESENT1
};

// Flags of the present record.
enum : UINT {
    kPresentFlagDeviceBit7 = 1u << 1,   // copied to DeviceFlags bit 7
    kPresentFlagNoDestination = 1u << 2,
    kPresentFlagPrivate5 = 1u << 5,
    kPresentFlagPrivate6 = 1u << 6,
    kPresentFlagPrivate8 = 1u << 8,
    kPresentFlagSkipContextBit4 = 1u << 10,
    kPresentFlagPrivate11 = 1u << 11,
};

// The present record (slot 23).
struct GpuPresentRecord10 {
    const GpuPresentSurface10* Surfaces;
    UINT SurfaceCount;
    MgpuResource* Destination;  // or null
    UINT DestinationSubresource;
    UINT Flags;
    const UINT* Rect;  // left, top, right, bottom; a rectangle asks for a blit
    void* DxgiArgs;    // the runtime's record of the kind, or null
    UINT Kind;
};

// Slot 26: the rotation record of the entries and the policies.
using GpuRotateRecord10 = RotateRequest;

// Slot 56.
struct GpuResolveSharedRecord10 {
    MgpuResource* Resource;
};

// Slot 101: the resource (or null) and its subresource.
struct GpuDisplayModeRecord10 {
    MgpuResource* Resource;
    UINT Subresource;
};

// An entry of GpuPresentRing: a queued present's GPU, the batch it went in and the event its
// worker sets when it has run (or null).
struct GpuPresentEntry10 {
    UINT Gpu;
    INT64 BatchId;
    HANDLE* DoneEvent;
};
static_assert(sizeof(GpuPresentEntry10) == 24, "24-byte entries");

// The words of the runtime's present context the present path reads, and where a queued copy
// keeps the pointer to its own byte 48.
constexpr UINT kPresentContextWord64 = 64;
constexpr UINT kPresentContextWord88 = 88;
constexpr UINT kPresentContextWord92 = 92;
constexpr UINT kPresentContextSelf = 72;
constexpr UINT kPresentContextSelfTarget = 48;

// The decision of a present on a GPU with a worker: a present request first raises the count
// of presents to be made at once to settings word 185; true when the present is to be queued
// (it may be, the count is 0 and the ring allows it), otherwise the count drops by one.
bool DecidePresentQueued(MgpuDevice10* device, bool async, bool ringAllows);
// A surface shown by flipping: a shared single-subresource surface marked for it (a primary or
// its flag word's bit 7), or a surface of an allocation list.
bool IsFlipPresentSurface10(const MgpuResource* resource);
// The done event for the next queued present (its cursor moves by one), null without them.
HANDLE* NextPresentDoneEvent(MgpuDevice10* device);

}  // namespace tdn
