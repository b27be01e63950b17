// DXGI user-mode driver interface: presentation, gamma, display modes, residency, identity
// rotation and blits, in the driver's DXGI function table, and the runtime's DXGI callbacks.
// Fixed-width fields with the 64-bit Windows layout; sizes and offsets pinned below.
#pragma once

#include "ddi/d3dkmthk.h"
#include "ddi/dxgiformat.h"
#include "win32/win32.h"

#include <cstddef>

// The driver's device and resource as DXGI names them: the hDrvDevice / hDrvResource
// addresses of the Direct3D 10/11 interface.
typedef UINT_PTR DXGI_DDI_HDEVICE;
// Both handle types are the same UINT_PTR to the compiler, so passing a resource where a device is
// expected compiles without a warning. Keep the order of the record members in mind when filling
// them by hand.
typedef UINT_PTR DXGI_DDI_HRESOURCE;

// Sizes the BroadcastContext array inside DXGIDDICB_PRESENT: 64 handles of 8 bytes take 512 bytes.
// Every member after that array moves if this number changes, while the asserts there pin only
// where the array starts.
#define D3DDDI_MAX_BROADCAST_CONTEXT 64

// Results a DXGI entry may give besides the usual HRESULTs (on Windows from winerror.h).
#if !defined(_WIN32)
#define DXGI_DDI_ERR_WASSTILLDRAWING ((HRESULT)0x887B0001L)
// The top bit is set in all three codes, so as signed 32-bit values they are negative and FAILED()
// holds for each. A caller that wants to retry on still-drawing has to compare with that code
// before its general failure test.
#define DXGI_DDI_ERR_UNSUPPORTED ((HRESULT)0x887B0002L)
#define DXGI_DDI_ERR_NONEXCLUSIVE ((HRESULT)0x887B0003L)
#endif

// ---------------------------------------------------------------------------------------
// Display modes and primaries
// ---------------------------------------------------------------------------------------
typedef struct DXGI_DDI_RATIONAL {
    // The rate is kept as a fraction so that uneven rates stay exact: 60000 over 1001 is about
    // 59.94 Hz, which no single whole number can hold. Compare rates by cross-multiplying in 64
    // bits, since two pairs such as 60/1 and 120/2 are equal in value but not in bytes.
    UINT Numerator;
    // Test for zero before dividing; nothing in the type rules it out, and a zero-filled mode has
    // 0 here.
    UINT Denominator;
} DXGI_DDI_RATIONAL;

typedef enum DXGI_DDI_MODE_SCANLINE_ORDER {
    DXGI_DDI_MODE_SCANLINE_ORDER_UNSPECIFIED = 0,
    DXGI_DDI_MODE_SCANLINE_ORDER_PROGRESSIVE = 1,
    DXGI_DDI_MODE_SCANLINE_ORDER_UPPER_FIELD_FIRST = 2,
    DXGI_DDI_MODE_SCANLINE_ORDER_LOWER_FIELD_FIRST = 3,
} DXGI_DDI_MODE_SCANLINE_ORDER;

// STRETCHED comes before CENTERED here, while the public DXGI_MODE_SCALING has CENTERED as 1 and
// STRETCHED as 2. A plain cast between the two enums therefore swaps the modes; translate them by
// name.
typedef enum DXGI_DDI_MODE_SCALING {
    DXGI_DDI_MODE_SCALING_UNSPECIFIED = 0,
    DXGI_DDI_MODE_SCALING_STRETCHED = 1,
    DXGI_DDI_MODE_SCALING_CENTERED = 2,
} DXGI_DDI_MODE_SCALING;

// The values are not degrees. For 1 to 4 the angle is (value - 1) * 90, so ROTATE180, which is 3,
// gives 180; 0 means no rotation was stated and must be handled before that formula is used.
// ROTATE90 and ROTATE270 exchange width and height.
typedef enum DXGI_DDI_MODE_ROTATION {
    DXGI_DDI_MODE_ROTATION_UNSPECIFIED = 0,
    DXGI_DDI_MODE_ROTATION_IDENTITY = 1,
    DXGI_DDI_MODE_ROTATION_ROTATE90 = 2,
    DXGI_DDI_MODE_ROTATION_ROTATE180 = 3,
    DXGI_DDI_MODE_ROTATION_ROTATE270 = 4,
} DXGI_DDI_MODE_ROTATION;

// Eight 4-byte fields with no padding, which gives the 32 bytes asserted below. The last three are
// enums of equal size, so exchanging two of them would still pass the size check and yet misread
// every mode; Rotation comes before Scaling.
typedef struct DXGI_DDI_MODE_DESC {
    UINT Width;
    UINT Height;
    DXGI_FORMAT Format;
    DXGI_DDI_RATIONAL RefreshRate;
    DXGI_DDI_MODE_SCANLINE_ORDER ScanlineOrdering;
    DXGI_DDI_MODE_ROTATION Rotation;
    DXGI_DDI_MODE_SCALING Scaling;
} DXGI_DDI_MODE_DESC;
static_assert(sizeof(DXGI_DDI_MODE_DESC) == 32, "layout");

// The first four values are single bits of DXGI_DDI_PRIMARY_DESC::Flags and may be combined.
// NO_SCANOUT belongs to the separate DriverFlags word and has the same value as OPTIONAL, so
// testing it against Flags would silently answer a different question.
#define DXGI_DDI_PRIMARY_OPTIONAL 0x1u
#define DXGI_DDI_PRIMARY_NONPREROTATED 0x2u
#define DXGI_DDI_PRIMARY_STEREO 0x4u
#define DXGI_DDI_PRIMARY_INDIRECT 0x8u
#define DXGI_DDI_PRIMARY_DRIVER_FLAG_NO_SCANOUT 0x1u

// 4 + 4 + 32 + 4 bytes, with 4-byte alignment and so no tail padding: 44 in all. This record holds
// no pointer or handle, which is why its size is not a multiple of 8.
typedef struct DXGI_DDI_PRIMARY_DESC {
    UINT Flags;
    D3DDDI_VIDEO_PRESENT_SOURCE_ID VidPnSourceId;
    DXGI_DDI_MODE_DESC ModeDesc;
    UINT DriverFlags;
} DXGI_DDI_PRIMARY_DESC;
static_assert(sizeof(DXGI_DDI_PRIMARY_DESC) == 44, "layout");

// ---------------------------------------------------------------------------------------
// Present
// ---------------------------------------------------------------------------------------
typedef struct DXGI_DDI_PRESENT_FLAGS {
    // The named bits and Value are two views of the same 32 bits. Bits are assigned from the low
    // end on this platform, so Blt is 0x1, Flip is 0x2 and AllowTearing is 0x10; a tearing flip
    // reads as 0x12 in Value.
    union {
        struct {
            UINT Blt : 1;
            UINT Flip : 1;
            UINT PreferRight : 1;
            UINT TempMono : 1;
            UINT AllowTearing : 1;
            UINT AllowFlexibleRefresh : 1;
            UINT NoScanoutTransform : 1;
            // The seven named bits and these 25 make 32. A new flag has to be placed after
            // NoScanoutTransform and taken out of this count, or the struct grows past the 4 bytes
            // asserted below.
            UINT Reserved : 25;
        };
        // Assigning this replaces every flag at once, which makes it the simple way to start from
        // zero, reserved bits included, before setting single bits.
        UINT Value;
    };
} DXGI_DDI_PRESENT_FLAGS;
static_assert(sizeof(DXGI_DDI_PRESENT_FLAGS) == 4, "layout");

// The number is the count of vertical blanks a frame stays up, so it can be used directly in
// arithmetic: TWO on a 60 Hz output gives 30 frames a second. IMMEDIATE is 0 and does not wait for
// one.
typedef enum DXGI_DDI_FLIP_INTERVAL_TYPE {
    DXGI_DDI_FLIP_INTERVAL_IMMEDIATE = 0,
    DXGI_DDI_FLIP_INTERVAL_ONE = 1,
    DXGI_DDI_FLIP_INTERVAL_TWO = 2,
    DXGI_DDI_FLIP_INTERVAL_THREE = 3,
    DXGI_DDI_FLIP_INTERVAL_FOUR = 4,
} DXGI_DDI_FLIP_INTERVAL_TYPE;

// The two subresource indices are each followed by 4 bytes of padding, because an 8-byte member
// comes next. That is why hDstResource is at 24 rather than 20 and pDXGIContext at 40 rather than
// 36.
typedef struct DXGI_DDI_ARG_PRESENT {
    DXGI_DDI_HDEVICE hDevice;
    DXGI_DDI_HRESOURCE hSurfaceToPresent;
    UINT SrcSubResourceIndex;
    DXGI_DDI_HRESOURCE hDstResource;
    UINT DstSubResourceIndex;
    // Opaque to the driver. It is handed back to the runtime in the pDXGIContext member of the
    // present callback's record, so it must be carried unchanged from this call to that one.
    VOID* pDXGIContext;
    DXGI_DDI_PRESENT_FLAGS Flags;
    DXGI_DDI_FLIP_INTERVAL_TYPE FlipInterval;
} DXGI_DDI_ARG_PRESENT;
static_assert(sizeof(DXGI_DDI_ARG_PRESENT) == 56, "layout");
static_assert(offsetof(DXGI_DDI_ARG_PRESENT, hSurfaceToPresent) == 8, "layout");
static_assert(offsetof(DXGI_DDI_ARG_PRESENT, hDstResource) == 24, "layout");
static_assert(offsetof(DXGI_DDI_ARG_PRESENT, pDXGIContext) == 40, "layout");
static_assert(offsetof(DXGI_DDI_ARG_PRESENT, Flags) == 48, "layout");

// The 12 bytes of members are padded to 16, and that is also the stride of the array that
// phSurfacesToPresent points to. Stepping through it with any other element size would misread
// every surface after the first.
typedef struct DXGI_DDI_PRESENT_SURFACE {
    DXGI_DDI_HRESOURCE hSurface;
    UINT SubResourceIndex;
} DXGI_DDI_PRESENT_SURFACE;
static_assert(sizeof(DXGI_DDI_PRESENT_SURFACE) == 16, "layout");

// From hDstResource at 24 to FlipInterval at 52 the offsets equal those of DXGI_DDI_ARG_PRESENT.
// The source differs: bytes 8 to 15 hold a pointer to an array instead of a handle, and the UINT
// at 16 is a count instead of a subresource index. Code shared by both presents must read the
// source from the right type.
typedef struct DXGI_DDI_ARG_PRESENT1 {
    DXGI_DDI_HDEVICE hDevice;
    const DXGI_DDI_PRESENT_SURFACE* phSurfacesToPresent;
    UINT SurfacesToPresent;
    DXGI_DDI_HRESOURCE hDstResource;
    UINT DstSubResourceIndex;
    VOID* pDXGIContext;
    DXGI_DDI_PRESENT_FLAGS Flags;
    DXGI_DDI_FLIP_INTERVAL_TYPE FlipInterval;
    UINT Reserved;
    // Reserved ends at 60 and this pointer needs 8-byte alignment, so it starts at 64. The number
    // of rectangles is in DirtyRects, not in SurfacesToPresent.
    const RECT* pDirtyRects;
    UINT DirtyRects;
    // Sits at 76, in the four bytes that would otherwise be tail padding after DirtyRects. The
    // record is thus 80 bytes with or without this member, and its size cannot tell which
    // interface version is in use.
    UINT BackBufferMultiplicity;  // WDDM 2.2 on: written by the driver
} DXGI_DDI_ARG_PRESENT1;
static_assert(sizeof(DXGI_DDI_ARG_PRESENT1) == 80, "layout");
static_assert(offsetof(DXGI_DDI_ARG_PRESENT1, BackBufferMultiplicity) == 76, "layout");
static_assert(offsetof(DXGI_DDI_ARG_PRESENT1, pDirtyRects) == 64, "layout");

// ---------------------------------------------------------------------------------------
// Gamma, display mode, priority, residency, identity rotation
// ---------------------------------------------------------------------------------------
typedef struct DXGI_GAMMA_CONTROL_CAPABILITIES {
    BOOL ScaleAndOffsetSupported;
    FLOAT MaxConvertedValue;
    FLOAT MinConvertedValue;
    // Tells how many leading entries of ControlPointPositions count. It must not exceed 1025, the
    // fixed length of that array.
    UINT NumGammaControlPoints;
    // The array is stored inline, so the whole struct takes 16 + 1025 * 4 = 4116 bytes whatever
    // the number of points used.
    FLOAT ControlPointPositions[1025];
} DXGI_GAMMA_CONTROL_CAPABILITIES;

typedef struct DXGI_DDI_ARG_GET_GAMMA_CONTROL_CAPS {
    DXGI_DDI_HDEVICE hDevice;
    // The capabilities are written through this pointer into the caller's storage; the entry's own
    // return value is only an HRESULT.
    DXGI_GAMMA_CONTROL_CAPABILITIES* pGammaCapabilities;
} DXGI_DDI_ARG_GET_GAMMA_CONTROL_CAPS;

typedef struct DXGI_DDI_ARG_SETDISPLAYMODE {
    DXGI_DDI_HDEVICE hDevice;
    DXGI_DDI_HRESOURCE hResource;
    UINT SubResourceIndex;
} DXGI_DDI_ARG_SETDISPLAYMODE;
static_assert(sizeof(DXGI_DDI_ARG_SETDISPLAYMODE) == 24, "layout");

// Has the same member offsets as DXGI_DDI_ARG_SETDISPLAYMODE, with Priority where that one has a
// subresource index. Only the pointer type in the function table keeps the two apart.
typedef struct DXGI_DDI_ARG_SETRESOURCEPRIORITY {
    DXGI_DDI_HDEVICE hDevice;
    DXGI_DDI_HRESOURCE hResource;
    // Not the 0-4 scale of the offer records. DXGI's resource priorities are large 32-bit
    // constants, with DXGI_RESOURCE_PRIORITY_NORMAL at 0x78000000, so a value from one scale must
    // not be passed on as the other.
    UINT Priority;
} DXGI_DDI_ARG_SETRESOURCEPRIORITY;
static_assert(sizeof(DXGI_DDI_ARG_SETRESOURCEPRIORITY) == 24, "layout");

// Values start at 1, so a status left at zero is not a valid answer. A higher number means the
// contents are further from being usable by the GPU, which lets the worst state of a group be
// found as the maximum.
typedef enum DXGI_DDI_RESIDENCY {
    DXGI_DDI_RESIDENCY_FULLY_RESIDENT = 1,
    DXGI_DDI_RESIDENCY_RESIDENT_IN_SHARED_MEMORY = 2,
    DXGI_DDI_RESIDENCY_EVICTED_TO_DISK = 3,
} DXGI_DDI_RESIDENCY;

typedef struct DXGI_DDI_ARG_QUERYRESOURCERESIDENCY {
    DXGI_DDI_HDEVICE hDevice;
    const DXGI_DDI_HRESOURCE* pResources;
    // Runs parallel to pResources: entry i answers for handle i, so both arrays need Resources
    // elements. The elements differ in size, 4 bytes here against 8 for a handle.
    DXGI_DDI_RESIDENCY* pStatus;
    // A 64-bit count, unlike the UINT counts of the other resource lists here. Loop with an index
    // of the same width; the 8 bytes also account for the 32 asserted below.
    SIZE_T Resources;
} DXGI_DDI_ARG_QUERYRESOURCERESIDENCY;
static_assert(sizeof(DXGI_DDI_ARG_QUERYRESOURCERESIDENCY) == 32, "layout");

// The order of pResources matters, since the identities move one step round the list. The handles
// stay the same while the storage behind them changes, so anything a driver derived from the old
// storage, such as an address kept in a view, must follow. With zero or one resource there is
// nothing to move.
typedef struct DXGI_DDI_ARG_ROTATE_RESOURCE_IDENTITIES {
    DXGI_DDI_HDEVICE hDevice;
    const DXGI_DDI_HRESOURCE* pResources;
    UINT Resources;
} DXGI_DDI_ARG_ROTATE_RESOURCE_IDENTITIES;
static_assert(sizeof(DXGI_DDI_ARG_ROTATE_RESOURCE_IDENTITIES) == 24, "layout");

// ---------------------------------------------------------------------------------------
// Blits
// ---------------------------------------------------------------------------------------
typedef struct DXGI_DDI_ARG_BLT_FLAGS {
    // Resolve is 0x1, Convert 0x2, Stretch 0x4 and Present 0x8 in Value. Bit 0 means Blt in
    // DXGI_DDI_PRESENT_FLAGS but Resolve here, so the raw words of the two types cannot be
    // exchanged.
    union {
        struct {
            UINT Resolve : 1;
            UINT Convert : 1;
            UINT Stretch : 1;
            UINT Present : 1;
            // 28 bits fill the word after the four named ones; a flag added above must be
            // subtracted here.
            UINT Reserved : 28;
        };
        UINT Value;
    };
} DXGI_DDI_ARG_BLT_FLAGS;
static_assert(sizeof(DXGI_DDI_ARG_BLT_FLAGS) == 4, "layout");

// There is a destination rectangle but no source rectangle, so the source is named only by
// resource and subresource. DstBottom ends at 36 and the source handle is aligned to 40; Rotate
// ends at 60 and the tail is padded to 64.
typedef struct DXGI_DDI_ARG_BLT {
    DXGI_DDI_HDEVICE hDevice;
    DXGI_DDI_HRESOURCE hDstResource;
    UINT DstSubresource;
    UINT DstLeft;
    UINT DstTop;
    // Right and bottom are exclusive edges: left 100 and right 740 cover 640 columns. The fields
    // are unsigned, so a right edge below the left one makes the difference wrap to a huge width
    // instead of a negative one.
    UINT DstRight;
    UINT DstBottom;
    DXGI_DDI_HRESOURCE hSrcResource;
    UINT SrcSubresource;
    DXGI_DDI_ARG_BLT_FLAGS Flags;
    DXGI_DDI_MODE_ROTATION Rotate;
} DXGI_DDI_ARG_BLT;
static_assert(sizeof(DXGI_DDI_ARG_BLT) == 64, "layout");
static_assert(offsetof(DXGI_DDI_ARG_BLT, hDstResource) == 8, "layout");
static_assert(offsetof(DXGI_DDI_ARG_BLT, DstSubresource) == 16, "layout");
static_assert(offsetof(DXGI_DDI_ARG_BLT, DstLeft) == 20, "layout");
static_assert(offsetof(DXGI_DDI_ARG_BLT, hSrcResource) == 40, "layout");
static_assert(offsetof(DXGI_DDI_ARG_BLT, SrcSubresource) == 48, "layout");

// The first 52 bytes match DXGI_DDI_ARG_BLT. After that the source rectangle pushes Flags from 52
// to 68 and Rotate from 56 to 72, so reading this record through the older type would take SrcLeft
// for the flags. A common blit path should copy the fields into one form, not cast.
typedef struct DXGI_DDI_ARG_BLT1 {
    DXGI_DDI_HDEVICE hDevice;
    DXGI_DDI_HRESOURCE hDstResource;
    UINT DstSubresource;
    UINT DstLeft;
    UINT DstTop;
    UINT DstRight;
    UINT DstBottom;
    DXGI_DDI_HRESOURCE hSrcResource;
    UINT SrcSubresource;
    UINT SrcLeft;
    UINT SrcTop;
    UINT SrcRight;
    UINT SrcBottom;
    DXGI_DDI_ARG_BLT_FLAGS Flags;
    DXGI_DDI_MODE_ROTATION Rotate;
} DXGI_DDI_ARG_BLT1;
static_assert(sizeof(DXGI_DDI_ARG_BLT1) == 80, "layout");

typedef struct DXGI_DDI_ARG_RESOLVESHAREDRESOURCE {
    DXGI_DDI_HDEVICE hDevice;
    DXGI_DDI_HRESOURCE hResource;
} DXGI_DDI_ARG_RESOLVESHAREDRESOURCE;

// ---------------------------------------------------------------------------------------
// Offer and reclaim, residency trimming, present durations (DXGI 1.2 and later)
// ---------------------------------------------------------------------------------------
typedef struct DXGI_DDI_ARG_OFFERRESOURCES {
    DXGI_DDI_HDEVICE hDevice;
    const DXGI_DDI_HRESOURCE* pResources;
    // This count and Priority together fill bytes 16 to 23, so the record has no padding.
    UINT Resources;
    UINT Priority;  // 0-4
} DXGI_DDI_ARG_OFFERRESOURCES;
static_assert(sizeof(DXGI_DDI_ARG_OFFERRESOURCES) == 24, "layout");
static_assert(offsetof(DXGI_DDI_ARG_OFFERRESOURCES, Priority) == 20, "layout");

typedef struct DXGI_DDI_ARG_RECLAIMRESOURCES {
    DXGI_DDI_HDEVICE hDevice;
    const DXGI_DDI_HRESOURCE* pResources;
    // When given, it holds one BOOL per resource, in the order of pResources. TRUE tells the
    // caller that the contents were lost while on offer and must be written again; check the
    // pointer before storing any answer.
    BOOL* pDiscarded;  // may be null
    // At 24 rather than the 16 of the offer record, because pDiscarded comes first. Offer and
    // reclaim therefore cannot share code that reads the count through one type.
    UINT Resources;
} DXGI_DDI_ARG_RECLAIMRESOURCES;
static_assert(sizeof(DXGI_DDI_ARG_RECLAIMRESOURCES) == 32, "layout");
static_assert(offsetof(DXGI_DDI_ARG_RECLAIMRESOURCES, Resources) == 24, "layout");

typedef struct DXGI_DDI_ARG_CHECKPRESENTDURATIONSUPPORT {
    DXGI_DDI_HDEVICE hDevice;
    // A target identifier, while the overlay records further down name a VidPn source. Both are
    // 32-bit numbers, so the compiler will not notice if one is passed for the other.
    UINT VidPnTargetId;
    UINT DesiredPresentDuration;
    // The two answers bracket the duration asked for, giving the nearest choice on either side in
    // one call. They are separate from the HRESULT and are written into the caller's record.
    UINT ClosestSmallerPresentDuration;  // out
    UINT ClosestLargerPresentDuration;   // out
} DXGI_DDI_ARG_CHECKPRESENTDURATIONSUPPORT;
static_assert(sizeof(DXGI_DDI_ARG_CHECKPRESENTDURATIONSUPPORT) == 24, "layout");

// TrimFlags ends at 12 and the 64-bit byte count is aligned to 16, which leaves four bytes of
// padding between them.
typedef struct DXGI_DDI_ARG_TRIMRESIDENCYSET {
    DXGI_DDI_HDEVICE hDevice;
    UINT TrimFlags;  // bits 0-2
    // Counted in 64 bits because a trim request can exceed the 4 GB a UINT could express.
    UINT64 NumBytesToTrim;
} DXGI_DDI_ARG_TRIMRESIDENCYSET;
static_assert(sizeof(DXGI_DDI_ARG_TRIMRESIDENCYSET) == 24, "layout");
static_assert(offsetof(DXGI_DDI_ARG_TRIMRESIDENCYSET, NumBytesToTrim) == 16, "layout");

// ---------------------------------------------------------------------------------------
// Multiplane overlays (DXGI 1.3 and later)
// ---------------------------------------------------------------------------------------
struct DXGI_DDI_PRESENT_MULTIPLANE_OVERLAY;

// The members both overlay presents' records share, with the plane list of each form.
#define TDN_DXGI_OVERLAY_PRESENT_MEMBERS(PLANE, planes) \
    DXGI_DDI_HDEVICE hDevice;                           \
    VOID* pDXGIContext;                                 \
    D3DDDI_VIDEO_PRESENT_SOURCE_ID VidPnSourceId;       \
    DXGI_DDI_PRESENT_FLAGS Flags;                       \
    DXGI_DDI_FLIP_INTERVAL_TYPE FlipInterval;           \
    UINT PresentPlaneCount;                             \
    const struct PLANE* const* planes;

// The forward declaration above lets the macro name the plane type before it is defined. The plane
// member is an array of PresentPlaneCount pointers, not an array of planes, so plane i is reached
// as pPresentPlanes[i]-> and the planes need not be next to each other in memory.
typedef struct DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY {
    TDN_DXGI_OVERLAY_PRESENT_MEMBERS(DXGI_DDI_PRESENT_MULTIPLANE_OVERLAY, pPresentPlanes)
} DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY;
// Two 8-byte members, four 4-byte ones and a pointer: 16 + 16 + 8 = 40, with no padding.
static_assert(sizeof(DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY) == 40, "layout");
static_assert(offsetof(DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY, PresentPlaneCount) == 28, "layout");
static_assert(offsetof(DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY, pPresentPlanes) == 32, "layout");

// One plane's attributes (the 1.3 form); the later form adds one u32 after StretchQuality.
typedef struct DXGI_DDI_MULTIPLANE_OVERLAY_ATTRIBUTES {
    // Flags, three 16-byte rectangles and the three UINTs after them come to 64 bytes, so
    // pDirtyRects is aligned without padding. One more UINT ahead of it would move the pointer to
    // 72 and break the offsets asserted below.
    UINT Flags;
    RECT SrcRect;
    RECT DstRect;
    RECT ClipRect;
    // Declared as a plain UINT, not as DXGI_DDI_MODE_ROTATION, so the compiler does not check what
    // is stored here.
    UINT Rotation;
    UINT Blend;
    UINT DirtyRectCount;
    // Points to DirtyRectCount rectangles outside the record. Copying the attributes copies the
    // pointer only, so the rectangles must outlive any such copy.
    RECT* pDirtyRects;
    UINT VideoFrameFormat;
    UINT YCbCrFlags;
    UINT StereoFormat;
    UINT StereoLeftViewFrame0;
    UINT StereoBaseViewFrame0;
    UINT StereoFlipMode;
    // Ends at 100. The pointer member gives the struct 8-byte alignment, so it is rounded up to
    // 104 and the last four bytes belong to no member.
    UINT StretchQuality;
} DXGI_DDI_MULTIPLANE_OVERLAY_ATTRIBUTES;
static_assert(sizeof(DXGI_DDI_MULTIPLANE_OVERLAY_ATTRIBUTES) == 104, "layout");
static_assert(offsetof(DXGI_DDI_MULTIPLANE_OVERLAY_ATTRIBUTES, DirtyRectCount) == 60, "layout");
static_assert(offsetof(DXGI_DDI_MULTIPLANE_OVERLAY_ATTRIBUTES, pDirtyRects) == 64, "layout");
static_assert(offsetof(DXGI_DDI_MULTIPLANE_OVERLAY_ATTRIBUTES, StretchQuality) == 96, "layout");

typedef struct DXGI_DDI_MULTIPLANE_OVERLAY_ATTRIBUTES1 {
    // Wrapping the 1.3 form lets the same code read either form through Base. The extra value has
    // no member of its own and is reached by the byte offset below.
    DXGI_DDI_MULTIPLANE_OVERLAY_ATTRIBUTES Base;
} DXGI_DDI_MULTIPLANE_OVERLAY_ATTRIBUTES1;
// The later form's u32 after StretchQuality, in the padding of the 1.3 form.
constexpr UINT kDxgiOverlayAttributesTrailing = 100;
// The trailing value fills bytes 100 to 103, so the size does not change. Within a plane it lies
// at 24 + 100 = 124, the last four bytes of the 128. Because those bytes are padding to the
// compiler, a struct assignment need not preserve them; copy with memcpy when the value matters,
// and read it only from the later form.
static_assert(sizeof(DXGI_DDI_MULTIPLANE_OVERLAY_ATTRIBUTES1) == 104, "layout");

// One plane of a multiplane-overlay present: 128 bytes, in both forms.
#define TDN_DXGI_OVERLAY_PLANE_MEMBERS(ATTRIBUTES) \
    UINT LayerIndex;                               \
    UINT Enabled;                                  \
    DXGI_DDI_HRESOURCE hResource;                  \
    UINT SubResourceIndex;                         \
    UINT Reserved;                                 \
    ATTRIBUTES PlaneAttributes;
// The two UINTs after the handle take 16 to 23 and put the attributes at 24; 24 + 104 gives 128.
// The explicit Reserved member holds the place where the compiler would otherwise add padding.
typedef struct DXGI_DDI_PRESENT_MULTIPLANE_OVERLAY {
    TDN_DXGI_OVERLAY_PLANE_MEMBERS(DXGI_DDI_MULTIPLANE_OVERLAY_ATTRIBUTES)
} DXGI_DDI_PRESENT_MULTIPLANE_OVERLAY;
static_assert(sizeof(DXGI_DDI_PRESENT_MULTIPLANE_OVERLAY) == 128, "layout");
static_assert(offsetof(DXGI_DDI_PRESENT_MULTIPLANE_OVERLAY, SubResourceIndex) == 16, "layout");
static_assert(offsetof(DXGI_DDI_PRESENT_MULTIPLANE_OVERLAY, PlaneAttributes) == 24, "layout");

// Identical in layout to the 1.3 plane but a distinct type, so the later present's plane list
// cannot be passed to the earlier one without a cast. The difference lies only in whether the
// attributes' last four bytes carry a value.
typedef struct DXGI_DDI_PRESENT_MULTIPLANE_OVERLAY1 {
    TDN_DXGI_OVERLAY_PLANE_MEMBERS(DXGI_DDI_MULTIPLANE_OVERLAY_ATTRIBUTES1)
} DXGI_DDI_PRESENT_MULTIPLANE_OVERLAY1;
#undef TDN_DXGI_OVERLAY_PLANE_MEMBERS
static_assert(sizeof(DXGI_DDI_PRESENT_MULTIPLANE_OVERLAY1) == 128, "layout");

// The later present: the same 40 bytes; from WDDM 2.2 the runtime's record goes on with one
// pointer-sized member.
typedef struct DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY1 {
    TDN_DXGI_OVERLAY_PRESENT_MEMBERS(DXGI_DDI_PRESENT_MULTIPLANE_OVERLAY1, ppPresentPlanes)
} DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY1;
#undef TDN_DXGI_OVERLAY_PRESENT_MEMBERS
static_assert(sizeof(DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY1) == 40, "layout");
// Base comes first, so a pointer to this record is also the address of the 40-byte one. The
// entry's function type names the shorter record, and Extra, at offset 40, may be read only when
// the negotiated interface is one that supplies it; otherwise the read runs past the caller's
// record.
typedef struct DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY1_2 {
    DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY1 Base;
    UINT64 Extra;
} DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY1_2;
static_assert(sizeof(DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY1_2) == 48, "layout");

// The overlay questions about one output: the answers follow the question.
typedef struct DXGI_DDI_ARG_GETMULTIPLANEOVERLAYCAPS {
    DXGI_DDI_HDEVICE hDevice;
    D3DDDI_VIDEO_PRESENT_SOURCE_ID VidPnSourceId;
    // The input ends at offset 16 and both answers are written in place after it, followed by four
    // bytes of tail padding.
    UINT MaxPlanes;            // out
    UINT NumCapabilityGroups;  // out
} DXGI_DDI_ARG_GETMULTIPLANEOVERLAYCAPS;
static_assert(sizeof(DXGI_DDI_ARG_GETMULTIPLANEOVERLAYCAPS) == 24, "layout");

// The limits are integer steps and Multiplier turns a step into the real filter value: with a
// multiplier of 0.01, step 50 stands for 0.5. Default is in steps too and belongs between Minimum
// and Maximum.
typedef struct DXGI_DDI_MULTIPLANE_OVERLAY_FILTER_RANGE {
    INT Minimum;
    INT Maximum;
    INT Default;
    FLOAT Multiplier;
} DXGI_DDI_MULTIPLANE_OVERLAY_FILTER_RANGE;
typedef struct DXGI_DDI_ARG_GETMULTIPLANEOVERLAYGROUPCAPS {
    DXGI_DDI_HDEVICE hDevice;
    D3DDDI_VIDEO_PRESENT_SOURCE_ID VidPnSourceId;
    // Selects the one filter this call asks about, so a caller interested in several makes one
    // call for each.
    UINT Filter;
    DXGI_DDI_MULTIPLANE_OVERLAY_FILTER_RANGE FilterRange;  // out
    UINT FilterFlags;                                      // out
} DXGI_DDI_ARG_GETMULTIPLANEOVERLAYGROUPCAPS;
static_assert(sizeof(DXGI_DDI_ARG_GETMULTIPLANEOVERLAYGROUPCAPS) == 40, "layout");
static_assert(offsetof(DXGI_DDI_ARG_GETMULTIPLANEOVERLAYGROUPCAPS, FilterRange) == 16, "layout");

typedef struct DXGI_DDI_ARG_CHECKMULTIPLANEOVERLAYCOLORSPACESUPPORT {
    DXGI_DDI_HDEVICE hDevice;
    D3DDDI_VIDEO_PRESENT_SOURCE_ID VidPnSourceId;
    DXGI_FORMAT Format;
    UINT ColorSpace;
    // The answer is apart from the HRESULT: a successful call with FALSE here means the
    // combination was checked and is not supported.
    BOOL Supported;  // out
} DXGI_DDI_ARG_CHECKMULTIPLANEOVERLAYCOLORSPACESUPPORT;
static_assert(sizeof(DXGI_DDI_ARG_CHECKMULTIPLANEOVERLAYCOLORSPACESUPPORT) == 24, "layout");

// The offer of the DXGI 1.5 tables (entry 9 from WDDM 2.2 on): the older record and flags.
typedef struct DXGI_DDI_ARG_OFFERRESOURCES1 {
    DXGI_DDI_HDEVICE hDevice;
    const DXGI_DDI_HRESOURCE* pResources;
    UINT Resources;
    UINT Priority;  // 0-4
    // Follows the 24 bytes that match DXGI_DDI_ARG_OFFERRESOURCES member for member. Code may
    // treat the two offers alike up to Priority, but must not read this field from the older
    // record, which ends just before it.
    UINT Flags;
} DXGI_DDI_ARG_OFFERRESOURCES1;
static_assert(offsetof(DXGI_DDI_ARG_OFFERRESOURCES1, Flags) == 24, "layout");
// Declared but not defined here, so only pointers to it can be passed along; its members and size
// are not available to code using this header alone.
struct DXGI_DDI_ARG_RECLAIMRESOURCES1;

// ---------------------------------------------------------------------------------------
// The driver's DXGI function tables, by DXGI version
// ---------------------------------------------------------------------------------------
typedef HRESULT(APIENTRY* PFNDDXGIDDI_PRESENT)(DXGI_DDI_ARG_PRESENT*);
// The entries take a single pointer to their argument record and return an HRESULT. The records
// defined here all begin with hDevice, so an entry finds its device at offset 0. APIENTRY fixes
// the calling convention and has to be repeated on the driver's functions.
typedef HRESULT(APIENTRY* PFNDDXGIDDI_GET_GAMMA_CONTROL_CAPS)(DXGI_DDI_ARG_GET_GAMMA_CONTROL_CAPS*);
typedef HRESULT(APIENTRY* PFNDDXGIDDI_SETDISPLAYMODE)(DXGI_DDI_ARG_SETDISPLAYMODE*);
typedef HRESULT(APIENTRY* PFNDDXGIDDI_SETRESOURCEPRIORITY)(DXGI_DDI_ARG_SETRESOURCEPRIORITY*);
typedef HRESULT(APIENTRY* PFNDDXGIDDI_QUERYRESOURCERESIDENCY)(DXGI_DDI_ARG_QUERYRESOURCERESIDENCY*);
typedef HRESULT(APIENTRY* PFNDDXGIDDI_ROTATE_RESOURCE_IDENTITIES)(DXGI_DDI_ARG_ROTATE_RESOURCE_IDENTITIES*);
typedef HRESULT(APIENTRY* PFNDDXGIDDI_BLT)(DXGI_DDI_ARG_BLT*);
typedef HRESULT(APIENTRY* PFNDDXGIDDI_RESOLVESHAREDRESOURCE)(DXGI_DDI_ARG_RESOLVESHAREDRESOURCE*);
typedef HRESULT(APIENTRY* PFNDDXGIDDI_BLT1)(DXGI_DDI_ARG_BLT1*);
typedef HRESULT(APIENTRY* PFNDDXGIDDI_OFFERRESOURCES)(DXGI_DDI_ARG_OFFERRESOURCES*);
typedef HRESULT(APIENTRY* PFNDDXGIDDI_RECLAIMRESOURCES)(DXGI_DDI_ARG_RECLAIMRESOURCES*);
typedef HRESULT(APIENTRY* PFNDDXGIDDI_GETMULTIPLANEOVERLAYCAPS)(DXGI_DDI_ARG_GETMULTIPLANEOVERLAYCAPS*);
typedef HRESULT(APIENTRY* PFNDDXGIDDI_GETMULTIPLANEOVERLAYGROUPCAPS)(DXGI_DDI_ARG_GETMULTIPLANEOVERLAYGROUPCAPS*);
// Takes an untyped pointer because it only gives the reserved slots a type of the right size,
// keeping the entries after them in position.
typedef HRESULT(APIENTRY* PFNDDXGIDDI_RESERVED)(void*);
typedef HRESULT(APIENTRY* PFNDDXGIDDI_PRESENTMULTIPLANEOVERLAY)(DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY*);
typedef HRESULT(APIENTRY* PFNDDXGIDDI_PRESENT1)(DXGI_DDI_ARG_PRESENT1*);
typedef HRESULT(APIENTRY* PFNDDXGIDDI_CHECKPRESENTDURATIONSUPPORT)(DXGI_DDI_ARG_CHECKPRESENTDURATIONSUPPORT*);
typedef HRESULT(APIENTRY* PFNDDXGIDDI_TRIMRESIDENCYSET)(DXGI_DDI_ARG_TRIMRESIDENCYSET*);
typedef HRESULT(APIENTRY* PFNDDXGIDDI_CHECKMULTIPLANEOVERLAYCOLORSPACESUPPORT)(
    DXGI_DDI_ARG_CHECKMULTIPLANEOVERLAYCOLORSPACESUPPORT*);
typedef HRESULT(APIENTRY* PFNDDXGIDDI_PRESENTMULTIPLANEOVERLAY1)(DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY1*);
typedef HRESULT(APIENTRY* PFNDDXGIDDI_OFFERRESOURCES1)(DXGI_DDI_ARG_OFFERRESOURCES1*);
typedef HRESULT(APIENTRY* PFNDDXGIDDI_RECLAIMRESOURCES1)(DXGI_DDI_ARG_RECLAIMRESOURCES1*);

// The runtime finds an entry by its position, so the order is part of the binary interface. With
// 8-byte pointers entry n is at 8 * n, which puts pfnBlt, entry 6, at 48. The size asserts count
// entries but do not notice two that have been exchanged.
typedef struct DXGI_DDI_BASE_FUNCTIONS {
    PFNDDXGIDDI_PRESENT pfnPresent;
    PFNDDXGIDDI_GET_GAMMA_CONTROL_CAPS pfnGetGammaCaps;
    PFNDDXGIDDI_SETDISPLAYMODE pfnSetDisplayMode;
    PFNDDXGIDDI_SETRESOURCEPRIORITY pfnSetResourcePriority;
    PFNDDXGIDDI_QUERYRESOURCERESIDENCY pfnQueryResourceResidency;
    PFNDDXGIDDI_ROTATE_RESOURCE_IDENTITIES pfnRotateResourceIdentities;
    PFNDDXGIDDI_BLT pfnBlt;
} DXGI_DDI_BASE_FUNCTIONS;
static_assert(sizeof(DXGI_DDI_BASE_FUNCTIONS) == 7 * sizeof(void*), "7 entries");

// Keeps entries 0-6 as they were and appends entry 7. The tables up to DXGI 1.4 all grow this way,
// so an older table is a prefix of a newer one and new entries go at the end.
typedef struct DXGI1_1_DDI_BASE_FUNCTIONS {
    PFNDDXGIDDI_PRESENT pfnPresent;
    PFNDDXGIDDI_GET_GAMMA_CONTROL_CAPS pfnGetGammaCaps;
    PFNDDXGIDDI_SETDISPLAYMODE pfnSetDisplayMode;
    PFNDDXGIDDI_SETRESOURCEPRIORITY pfnSetResourcePriority;
    PFNDDXGIDDI_QUERYRESOURCERESIDENCY pfnQueryResourceResidency;
    PFNDDXGIDDI_ROTATE_RESOURCE_IDENTITIES pfnRotateResourceIdentities;
    PFNDDXGIDDI_BLT pfnBlt;
    PFNDDXGIDDI_RESOLVESHAREDRESOURCE pfnResolveSharedResource;
} DXGI1_1_DDI_BASE_FUNCTIONS;
static_assert(sizeof(DXGI1_1_DDI_BASE_FUNCTIONS) == 8 * sizeof(void*), "8 entries");

// Adds entries 8-10. The older blit stays at 6 beside pfnBlt1, so a driver filling this table has
// both to provide.
typedef struct DXGI1_2_DDI_BASE_FUNCTIONS {
    PFNDDXGIDDI_PRESENT pfnPresent;
    PFNDDXGIDDI_GET_GAMMA_CONTROL_CAPS pfnGetGammaCaps;
    PFNDDXGIDDI_SETDISPLAYMODE pfnSetDisplayMode;
    PFNDDXGIDDI_SETRESOURCEPRIORITY pfnSetResourcePriority;
    PFNDDXGIDDI_QUERYRESOURCERESIDENCY pfnQueryResourceResidency;
    PFNDDXGIDDI_ROTATE_RESOURCE_IDENTITIES pfnRotateResourceIdentities;
    PFNDDXGIDDI_BLT pfnBlt;
    PFNDDXGIDDI_RESOLVESHAREDRESOURCE pfnResolveSharedResource;
    PFNDDXGIDDI_BLT1 pfnBlt1;
    PFNDDXGIDDI_OFFERRESOURCES pfnOfferResources;
    PFNDDXGIDDI_RECLAIMRESOURCES pfnReclaimResources;
} DXGI1_2_DDI_BASE_FUNCTIONS;
static_assert(sizeof(DXGI1_2_DDI_BASE_FUNCTIONS) == 11 * sizeof(void*), "11 entries");

// Adds entries 11-17, two of them reserved.
typedef struct DXGI1_3_DDI_BASE_FUNCTIONS {
    PFNDDXGIDDI_PRESENT pfnPresent;
    PFNDDXGIDDI_GET_GAMMA_CONTROL_CAPS pfnGetGammaCaps;
    PFNDDXGIDDI_SETDISPLAYMODE pfnSetDisplayMode;
    PFNDDXGIDDI_SETRESOURCEPRIORITY pfnSetResourcePriority;
    PFNDDXGIDDI_QUERYRESOURCERESIDENCY pfnQueryResourceResidency;
    PFNDDXGIDDI_ROTATE_RESOURCE_IDENTITIES pfnRotateResourceIdentities;
    PFNDDXGIDDI_BLT pfnBlt;
    PFNDDXGIDDI_RESOLVESHAREDRESOURCE pfnResolveSharedResource;
    PFNDDXGIDDI_BLT1 pfnBlt1;
    PFNDDXGIDDI_OFFERRESOURCES pfnOfferResources;
    PFNDDXGIDDI_RECLAIMRESOURCES pfnReclaimResources;
    PFNDDXGIDDI_GETMULTIPLANEOVERLAYCAPS pfnGetMultiplaneOverlayCaps;
    PFNDDXGIDDI_GETMULTIPLANEOVERLAYGROUPCAPS pfnGetMultiplaneOverlayGroupCaps;
    // Entry 13, with the other reserved slot at 15. Removing either would shift every later entry
    // by 8 bytes; pfnPresent1, for one, would no longer be entry 16.
    PFNDDXGIDDI_RESERVED pfnReserved1;
    PFNDDXGIDDI_PRESENTMULTIPLANEOVERLAY pfnPresentMultiplaneOverlay;
    PFNDDXGIDDI_RESERVED pfnReserved2;
    PFNDDXGIDDI_PRESENT1 pfnPresent1;
    PFNDDXGIDDI_CHECKPRESENTDURATIONSUPPORT pfnCheckPresentDurationSupport;
} DXGI1_3_DDI_BASE_FUNCTIONS;
static_assert(sizeof(DXGI1_3_DDI_BASE_FUNCTIONS) == 18 * sizeof(void*), "18 entries");

// Entries 0-20 of the DXGI 1.4 and later tables, with their entry 9.
#define TDN_DXGI_BASE_FUNCTIONS_0_20(OFFER) \
    PFNDDXGIDDI_PRESENT pfnPresent; \
    PFNDDXGIDDI_GET_GAMMA_CONTROL_CAPS pfnGetGammaCaps; \
    PFNDDXGIDDI_SETDISPLAYMODE pfnSetDisplayMode; \
    PFNDDXGIDDI_SETRESOURCEPRIORITY pfnSetResourcePriority; \
    PFNDDXGIDDI_QUERYRESOURCERESIDENCY pfnQueryResourceResidency; \
    PFNDDXGIDDI_ROTATE_RESOURCE_IDENTITIES pfnRotateResourceIdentities; \
    PFNDDXGIDDI_BLT pfnBlt; \
    PFNDDXGIDDI_RESOLVESHAREDRESOURCE pfnResolveSharedResource; \
    PFNDDXGIDDI_BLT1 pfnBlt1; \
    OFFER \
    PFNDDXGIDDI_RECLAIMRESOURCES pfnReclaimResources; \
    PFNDDXGIDDI_GETMULTIPLANEOVERLAYCAPS pfnGetMultiplaneOverlayCaps; \
    PFNDDXGIDDI_GETMULTIPLANEOVERLAYGROUPCAPS pfnGetMultiplaneOverlayGroupCaps; \
    PFNDDXGIDDI_RESERVED pfnReserved1; \
    PFNDDXGIDDI_PRESENTMULTIPLANEOVERLAY pfnPresentMultiplaneOverlay; \
    PFNDDXGIDDI_RESERVED pfnReserved2; \
    PFNDDXGIDDI_PRESENT1 pfnPresent1; \
    PFNDDXGIDDI_CHECKPRESENTDURATIONSUPPORT pfnCheckPresentDurationSupport; \
    PFNDDXGIDDI_TRIMRESIDENCYSET pfnTrimResidencySet; \
    PFNDDXGIDDI_CHECKMULTIPLANEOVERLAYCOLORSPACESUPPORT pfnCheckMultiplaneOverlayColorSpaceSupport; \
    PFNDDXGIDDI_PRESENTMULTIPLANEOVERLAY1 pfnPresentMultiplaneOverlay1;

// The macro's argument is a whole member declaration, semicolon included, because entry 9 differs
// in both type and name between this table and the next.
typedef struct DXGI1_4_DDI_BASE_FUNCTIONS {
    TDN_DXGI_BASE_FUNCTIONS_0_20(PFNDDXGIDDI_OFFERRESOURCES pfnOfferResources;)
} DXGI1_4_DDI_BASE_FUNCTIONS;
static_assert(sizeof(DXGI1_4_DDI_BASE_FUNCTIONS) == 21 * sizeof(void*), "21 entries");
// Entry 9 is replaced in place, so this table is not a plain extension of the 1.4 one: a function
// put there for the older offer would receive the longer record. Reclaim is handled differently,
// with the older form kept at entry 10 and the new one appended at 21.
typedef struct DXGI1_5_DDI_BASE_FUNCTIONS {
    TDN_DXGI_BASE_FUNCTIONS_0_20(PFNDDXGIDDI_OFFERRESOURCES1 pfnOfferResources1;)
    PFNDDXGIDDI_RECLAIMRESOURCES1 pfnReclaimResources1;
} DXGI1_5_DDI_BASE_FUNCTIONS;
static_assert(sizeof(DXGI1_5_DDI_BASE_FUNCTIONS) == 22 * sizeof(void*), "22 entries");
#undef TDN_DXGI_BASE_FUNCTIONS_0_20
// These offsets check what the size assert cannot: that the replaced offer is still entry 9 and
// that the entries after it have not moved.
static_assert(offsetof(DXGI1_5_DDI_BASE_FUNCTIONS, pfnOfferResources1) == 9 * sizeof(void*), "entry 9");
static_assert(offsetof(DXGI1_5_DDI_BASE_FUNCTIONS, pfnTrimResidencySet) == 18 * sizeof(void*), "entry 18");
static_assert(offsetof(DXGI1_5_DDI_BASE_FUNCTIONS, pfnReclaimResources1) == 21 * sizeof(void*), "entry 21");

// The most entries a DXGI function table holds across the DXGI versions.
#define DXGI_DDI_BASE_FUNCTIONS_MAX 22u

// ---------------------------------------------------------------------------------------
// The runtime's DXGI callbacks
// ---------------------------------------------------------------------------------------
typedef struct DXGIDDICB_PRESENT {
    D3DKMT_HANDLE hSrcAllocation;
    D3DKMT_HANDLE hDstAllocation;
    VOID* pDXGIContext;
    HANDLE hContext;
    // Counts the used entries of BroadcastContext, which may not exceed
    // D3DDDI_MAX_BROADCAST_CONTEXT. The contexts listed there are in addition to hContext, so 0 is
    // the normal value for a present to one context.
    UINT BroadcastContextCount;
    HANDLE BroadcastContext[D3DDDI_MAX_BROADCAST_CONTEXT];
    // Unlike the context list, which is stored inline, the two broadcast allocation lists are
    // pointers to arrays kept by the driver, and these must stay valid during the callback.
    D3DKMT_HANDLE* BroadcastSrcAllocation;
    D3DKMT_HANDLE* BroadcastDstAllocation;
    UINT PrivateDriverDataSize;
    PVOID pPrivateDriverData;
    // A one-byte BOOLEAN, followed by three bytes of padding before the four-byte BOOL. Exchanging
    // the two types would change which bytes are read.
    BOOLEAN bOptimizeForComposition;
    // Needed because an override of 0 is itself a real choice, DXGI_DDI_FLIP_INTERVAL_IMMEDIATE.
    // Clear the record before filling it, so that this is FALSE unless an override is meant.
    BOOL SyncIntervalOverrideValid;
    DXGI_DDI_FLIP_INTERVAL_TYPE SyncIntervalOverride;
} DXGIDDICB_PRESENT;
// A second name for the same type, so pointers to either can be used interchangeably.
typedef DXGIDDICB_PRESENT DXGI_DDICB_PRESENT;
static_assert(offsetof(DXGIDDICB_PRESENT, pDXGIContext) == 8, "layout");
static_assert(offsetof(DXGIDDICB_PRESENT, BroadcastContext) == 32, "layout");

struct DXGIDDICB_PRESENT_MULTIPLANE_OVERLAY;
// One plane of a second-form overlay present: the allocation shown and the driver's private
// data for the kernel driver.
typedef struct DXGIDDI_MULTIPLANE_OVERLAY_PLANE_INFO {
    // Two pairs of 4-byte members put the pointer at 16 without padding. The plane is identified
    // by a kernel allocation handle here, not by the DXGI_DDI_HRESOURCE of the incoming present,
    // so the driver has to translate between them.
    UINT LayerIndex;
    BOOL Enabled;
    D3DKMT_HANDLE hAllocation;
    UINT PrivateDriverDataSize;
    VOID* pPrivateDriverData;
} DXGIDDI_MULTIPLANE_OVERLAY_PLANE_INFO;

// PresentPlaneCount is followed by four bytes of padding before the pointer at 16. As in the
// incoming overlay presents, the planes are reached through an array of pointers, and pDXGIContext
// is the one received with that present.
typedef struct DXGIDDICB_PRESENT_MULTIPLANE_OVERLAY1 {
    VOID* pDXGIContext;
    DWORD PresentPlaneCount;
    DXGIDDI_MULTIPLANE_OVERLAY_PLANE_INFO** ppPresentPlanes;
} DXGIDDICB_PRESENT_MULTIPLANE_OVERLAY1;
static_assert(offsetof(DXGIDDICB_PRESENT_MULTIPLANE_OVERLAY1, ppPresentPlanes) == 16, "layout");
struct DXGIDDICB_SUBMITPRESENTBLTTOHWQUEUE;
struct DXGIDDICB_SUBMITPRESENTTOHWQUEUE;

// The hDevice passed to a callback is the runtime's own device handle, a HANDLE, not the
// DXGI_DDI_HDEVICE that the driver's entries receive. Mixing them up hands the runtime an address
// it does not know.
typedef HRESULT(APIENTRY* PFNDDXGIDDI_PRESENTCB)(HANDLE hDevice, DXGIDDICB_PRESENT*);
typedef HRESULT(APIENTRY* PFNDDXGIDDI_PRESENT_MULTIPLANE_OVERLAYCB)(HANDLE hDevice,
                                                                  const DXGIDDICB_PRESENT_MULTIPLANE_OVERLAY*);
typedef HRESULT(APIENTRY* PFNDDXGIDDI_PRESENT_MULTIPLANE_OVERLAY1CB)(HANDLE hDevice,
                                                                   const DXGIDDICB_PRESENT_MULTIPLANE_OVERLAY1*);
typedef HRESULT(APIENTRY* PFNDDXGIDDI_SUBMITPRESENTBLTTOHWQUEUECB)(HANDLE hDevice,
                                                                 const DXGIDDICB_SUBMITPRESENTBLTTOHWQUEUE*);
typedef HRESULT(APIENTRY* PFNDDXGIDDI_SUBMITPRESENTTOHWQUEUECB)(HANDLE hDevice, DXGIDDICB_SUBMITPRESENTTOHWQUEUE*);

// Called by position like the driver's table, but in the other direction: the runtime supplies
// these and the driver calls them while it handles a present.
typedef struct DXGI_DDI_BASE_CALLBACKS {
    PFNDDXGIDDI_PRESENTCB pfnPresentCb;
    PFNDDXGIDDI_PRESENT_MULTIPLANE_OVERLAYCB pfnPresentMultiplaneOverlayCb;
    PFNDDXGIDDI_PRESENT_MULTIPLANE_OVERLAY1CB pfnPresentMultiplaneOverlay1Cb;
    PFNDDXGIDDI_SUBMITPRESENTBLTTOHWQUEUECB pfnSubmitPresentBltToHwQueueCb;
    PFNDDXGIDDI_SUBMITPRESENTTOHWQUEUECB pfnSubmitPresentToHwQueueCb;
} DXGI_DDI_BASE_CALLBACKS;
static_assert(sizeof(DXGI_DDI_BASE_CALLBACKS) == 5 * sizeof(void*), "5 entries");

// The DXGI part of the device-creation record: the runtime's callbacks and the table the
// driver fills.
typedef struct DXGI_DDI_BASE_ARGS {
    DXGI_DDI_BASE_CALLBACKS* pDXGIBaseCallbacks;
    // One pointer seen as six types, which is why the record stays at 16 bytes. The interface
    // version agreed with the runtime decides which member to use, and nothing in the record
    // states it. The choice sets how much is written: the first table has 7 * 8 = 56 bytes, the
    // last 22 * 8 = 176, so filling the larger type in a smaller table writes past its end.
    union {
        DXGI_DDI_BASE_FUNCTIONS* pDXGIDDIBaseFunctions;
        DXGI1_1_DDI_BASE_FUNCTIONS* pDXGIDDIBaseFunctions2;
        DXGI1_2_DDI_BASE_FUNCTIONS* pDXGIDDIBaseFunctions3;
        DXGI1_3_DDI_BASE_FUNCTIONS* pDXGIDDIBaseFunctions4;
        DXGI1_4_DDI_BASE_FUNCTIONS* pDXGIDDIBaseFunctions5;
        DXGI1_5_DDI_BASE_FUNCTIONS* pDXGIDDIBaseFunctions6;
    };
} DXGI_DDI_BASE_ARGS;
static_assert(sizeof(DXGI_DDI_BASE_ARGS) == 16, "layout");
