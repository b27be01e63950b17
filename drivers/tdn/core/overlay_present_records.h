// The record of a multiplane-overlay present as the entries hand it to the policy, and the
// per-GPU present of the device takes it: the output, the present's flags and its planes.
#pragma once

#include "win32/win32.h"

namespace tdn {

class MgpuResource;

// The attributes of one plane, the runtime's reordered.
struct OverlayPlaneAttributes {
    RECT DstRect;
    RECT SrcRect;
    UINT DirtyRectCount;
    const RECT* DirtyRects;
    UINT Flags;
    RECT ClipRect;
    UINT StretchQuality;
    UINT Rotation;
    UINT Blend;
    UINT VideoWords[6];  // VideoFrameFormat through StereoFlipMode, in the runtime's order
    UINT Trailing;       // the later attribute forms only
};

struct OverlayPlane {
    MgpuResource* Resource;  // or null
    UINT SubResourceIndex;
    OverlayPlaneAttributes* Attributes;
    UINT Enabled;
    UINT LayerIndex;
};

// OverlayPresentRecord::Flags bits.
enum : UINT {
    kOverlayFlagBlit = 1u << 0,
    kOverlayFlagFlip = 1u << 1,
    kOverlayFlagNotShown = 1u << 2,        // presented on a GPU that does not drive the output
    kOverlayFlagOtherGpu = 1u << 5,        // the presenting GPU is not the output's
    kOverlayFlagSeveralGpus = 1u << 6,
    kOverlayFlagAlways = 0x200u,
};

// The kinds of OverlayPresentRecord::OverlayKind.
enum : UINT {
    kOverlayKindFirst = 2,   // PresentMultiplaneOverlay
    kOverlayKindSecond = 3,  // PresentMultiplaneOverlay1
    kOverlayKindLater = 4,   // PresentMultiplaneOverlay1 of the later argument form
};

struct OverlayPresentRecord {
    UINT OverlayKind;
    UINT VidPnSourceId;
    UINT Flags;
    UINT IntervalKind;  // 2 with a flip interval, else 1
    UINT PlaneCount;
    OverlayPlane* Planes;  // null without planes
    void* DxgiContext;
    UINT64 Extra;  // the later argument form's member after the planes
    UINT64 Reserved;
};

}  // namespace tdn
