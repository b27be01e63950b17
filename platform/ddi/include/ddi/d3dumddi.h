// Direct3D 9 user-mode driver interface: the adapter-open record, the adapter functions, the
// capability queries and the device creation with its 143-entry device function table.
// Fixed-width fields; sizes pinned below.
#pragma once

#include "ddi/d3d10umddi.h"

struct D3DDDI_ADAPTERFUNCS;

typedef struct D3DDDIARG_OPENADAPTER {
    HANDLE hAdapter;
    UINT Interface;
    UINT Version;
    const D3DDDI_ADAPTERCALLBACKS* pAdapterCallbacks;
    struct D3DDDI_ADAPTERFUNCS* pAdapterFuncs;
    UINT DriverVersion;
} D3DDDIARG_OPENADAPTER;
static_assert(sizeof(D3DDDIARG_OPENADAPTER) == 40, "layout");
static_assert(offsetof(D3DDDIARG_OPENADAPTER, pAdapterCallbacks) == 16, "layout");
static_assert(offsetof(D3DDDIARG_OPENADAPTER, DriverVersion) == 32, "layout");

typedef HRESULT(APIENTRY* PFND3DDDI_OPENADAPTER)(D3DDDIARG_OPENADAPTER*);

// ---------------------------------------------------------------------------------------
// Capabilities
// ---------------------------------------------------------------------------------------
enum : UINT {
    D3DDDICAPS_GETFORMATCOUNT = 3,
    D3DDDICAPS_GETFORMATDATA = 4,
    D3DDDICAPS_GETMULTISAMPLEQUALITYLEVELS = 5,
    // A bit set that every GPU of a group must report for the group to report it.
    D3DDDICAPS_TYPE51 = 51,
};

typedef struct D3DDDIARG_GETCAPS {
    UINT Type;
    VOID* pInfo;
    VOID* pData;
    UINT DataSize;
} D3DDDIARG_GETCAPS;
static_assert(sizeof(D3DDDIARG_GETCAPS) == 32, "layout");
static_assert(offsetof(D3DDDIARG_GETCAPS, pData) == 16, "layout");
static_assert(offsetof(D3DDDIARG_GETCAPS, DataSize) == 24, "layout");

// One entry of the format list (D3DDDICAPS_GETFORMATDATA).
typedef struct FORMATOP {
    UINT Format;
    UINT Operations;
    UINT FlipMsTypes;
    UINT BltMsTypes;
    UINT PrivateFormatBitCount;
} FORMATOP;
static_assert(sizeof(FORMATOP) == 20, "20 bytes");

// The record of D3DDDICAPS_GETMULTISAMPLEQUALITYLEVELS: in Format, Flip and MsType, out
// QualityLevels.
typedef struct DDIMULTISAMPLEQUALITYLEVELSDATA {
    UINT Format;
    UINT Flip;  // bit 0
    UINT MsType;
    UINT QualityLevels;
} DDIMULTISAMPLEQUALITYLEVELSDATA;
static_assert(sizeof(DDIMULTISAMPLEQUALITYLEVELSDATA) == 16, "16 bytes");

// ---------------------------------------------------------------------------------------
// Device callbacks that the Direct3D 9 drivers use beside the shared table
// ---------------------------------------------------------------------------------------
typedef struct D3DDDI_RECT {
    LONG left, top, right, bottom;
} D3DDDI_RECT;

typedef struct D3DDDI_KERNELOVERLAYINFO {
    D3DKMT_HANDLE hAllocation;
    D3DDDI_RECT DstRect;
    D3DDDI_RECT SrcRect;
    VOID* pPrivateDriverData;
    UINT PrivateDriverDataSize;
} D3DDDI_KERNELOVERLAYINFO;
static_assert(offsetof(D3DDDI_KERNELOVERLAYINFO, pPrivateDriverData) == 40, "layout");
static_assert(sizeof(D3DDDI_KERNELOVERLAYINFO) == 56, "layout");

typedef struct D3DDDICB_CREATEOVERLAY {
    D3DDDI_VIDEO_PRESENT_SOURCE_ID VidPnSourceId;
    D3DDDI_KERNELOVERLAYINFO OverlayInfo;
    D3DKMT_HANDLE hKernelOverlay;  // out
} D3DDDICB_CREATEOVERLAY;
static_assert(offsetof(D3DDDICB_CREATEOVERLAY, OverlayInfo) == 8, "layout");
static_assert(offsetof(D3DDDICB_CREATEOVERLAY, hKernelOverlay) == 64, "layout");
static_assert(sizeof(D3DDDICB_CREATEOVERLAY) == 72, "layout");

// ---------------------------------------------------------------------------------------
// Device functions
// ---------------------------------------------------------------------------------------
// A surface of a resource.
typedef struct D3DDDI_SURFACEINFO {
    UINT Width;
    UINT Height;
    UINT Depth;
    const VOID* pSysMem;
    UINT SysMemPitch;
    UINT SysMemSlicePitch;
} D3DDDI_SURFACEINFO;
static_assert(sizeof(D3DDDI_SURFACEINFO) == 32, "layout");

typedef struct D3DDDIARG_CREATERESOURCE {
    UINT Format;
    UINT Pool;
    UINT MultisampleType;
    UINT MultisampleQuality;
    const D3DDDI_SURFACEINFO* pSurfList;
    UINT SurfCount;
    UINT MipLevels;
    UINT Fvf;
    D3DDDI_VIDEO_PRESENT_SOURCE_ID VidPnSourceId;
    UINT RefreshRateNumerator;
    UINT RefreshRateDenominator;
    HANDLE hResource;  // in: the runtime's handle; out: the driver's
    UINT Flags;
    UINT Rotation;
} D3DDDIARG_CREATERESOURCE;
static_assert(offsetof(D3DDDIARG_CREATERESOURCE, pSurfList) == 16, "layout");
static_assert(offsetof(D3DDDIARG_CREATERESOURCE, hResource) == 48, "layout");
static_assert(sizeof(D3DDDIARG_CREATERESOURCE) == 64, "layout");

typedef struct D3DDDIARG_CREATEOVERLAY {
    D3DDDI_VIDEO_PRESENT_SOURCE_ID VidPnSourceId;
    HANDLE hResource;
    UINT SubResourceIndex;
    D3DDDI_RECT DstRect;
    D3DDDI_RECT SrcRect;
    UINT Flags;
    HANDLE hOverlay;  // out
} D3DDDIARG_CREATEOVERLAY;

// An entry whose arguments this description does not lay out.
typedef HRESULT(APIENTRY* PFND3DDDI_DEVICEFUNC)(HANDLE hDevice, const void* pArgs);
typedef HRESULT(APIENTRY* PFND3DDDI_CREATERESOURCE)(HANDLE hDevice, D3DDDIARG_CREATERESOURCE*);
typedef HRESULT(APIENTRY* PFND3DDDI_DESTROYRESOURCE)(HANDLE hDevice, HANDLE hResource);
typedef HRESULT(APIENTRY* PFND3DDDI_CREATEOVERLAY)(HANDLE hDevice, D3DDDIARG_CREATEOVERLAY*);
typedef HRESULT(APIENTRY* PFND3DDDI_DESTROYDEVICE)(HANDLE hDevice);

// The 143 entries in the order of the runtime's table; later interface versions fill more of
// them, entry 131 is reserved.
typedef struct D3DDDI_DEVICEFUNCS {
    PFND3DDDI_DEVICEFUNC pfnSetRenderState;                    // 0
    PFND3DDDI_DEVICEFUNC pfnUpdateWInfo;
    PFND3DDDI_DEVICEFUNC pfnValidateDevice;
    PFND3DDDI_DEVICEFUNC pfnSetTextureStageState;
    PFND3DDDI_DEVICEFUNC pfnSetTexture;
    PFND3DDDI_DEVICEFUNC pfnSetPixelShader;
    PFND3DDDI_DEVICEFUNC pfnSetPixelShaderConst;
    PFND3DDDI_DEVICEFUNC pfnSetStreamSourceUm;
    PFND3DDDI_DEVICEFUNC pfnSetIndices;
    PFND3DDDI_DEVICEFUNC pfnSetIndicesUm;
    PFND3DDDI_DEVICEFUNC pfnDrawPrimitive;                     // 10
    PFND3DDDI_DEVICEFUNC pfnDrawIndexedPrimitive;
    PFND3DDDI_DEVICEFUNC pfnDrawRectPatch;
    PFND3DDDI_DEVICEFUNC pfnDrawTriPatch;
    PFND3DDDI_DEVICEFUNC pfnDrawPrimitive2;
    PFND3DDDI_DEVICEFUNC pfnDrawIndexedPrimitive2;
    PFND3DDDI_DEVICEFUNC pfnVolBlt;
    PFND3DDDI_DEVICEFUNC pfnBufBlt;
    PFND3DDDI_DEVICEFUNC pfnTexBlt;
    PFND3DDDI_DEVICEFUNC pfnStateSet;
    PFND3DDDI_DEVICEFUNC pfnSetPriority;                       // 20
    PFND3DDDI_DEVICEFUNC pfnClear;
    PFND3DDDI_DEVICEFUNC pfnUpdatePalette;
    PFND3DDDI_DEVICEFUNC pfnSetPalette;
    PFND3DDDI_DEVICEFUNC pfnSetVertexShaderConst;
    PFND3DDDI_DEVICEFUNC pfnMultiplyTransform;
    PFND3DDDI_DEVICEFUNC pfnSetTransform;
    PFND3DDDI_DEVICEFUNC pfnSetViewport;
    PFND3DDDI_DEVICEFUNC pfnSetZRange;
    PFND3DDDI_DEVICEFUNC pfnSetMaterial;
    PFND3DDDI_DEVICEFUNC pfnSetLight;                          // 30
    PFND3DDDI_DEVICEFUNC pfnCreateLight;
    PFND3DDDI_DEVICEFUNC pfnDestroyLight;
    PFND3DDDI_DEVICEFUNC pfnSetClipPlane;
    PFND3DDDI_DEVICEFUNC pfnGetInfo;
    PFND3DDDI_DEVICEFUNC pfnLock;
    PFND3DDDI_DEVICEFUNC pfnUnlock;
    PFND3DDDI_CREATERESOURCE pfnCreateResource;
    PFND3DDDI_DESTROYRESOURCE pfnDestroyResource;
    PFND3DDDI_DEVICEFUNC pfnSetDisplayMode;
    PFND3DDDI_DEVICEFUNC pfnPresent;                           // 40
    PFND3DDDI_DEVICEFUNC pfnFlush;
    PFND3DDDI_DEVICEFUNC pfnCreateVertexShaderFunc;
    PFND3DDDI_DEVICEFUNC pfnDeleteVertexShaderFunc;
    PFND3DDDI_DEVICEFUNC pfnSetVertexShaderFunc;
    PFND3DDDI_DEVICEFUNC pfnCreateVertexShaderDecl;
    PFND3DDDI_DEVICEFUNC pfnDeleteVertexShaderDecl;
    PFND3DDDI_DEVICEFUNC pfnSetVertexShaderDecl;
    PFND3DDDI_DEVICEFUNC pfnSetVertexShaderConstI;
    PFND3DDDI_DEVICEFUNC pfnSetVertexShaderConstB;
    PFND3DDDI_DEVICEFUNC pfnSetScissorRect;                    // 50
    PFND3DDDI_DEVICEFUNC pfnSetStreamSource;
    PFND3DDDI_DEVICEFUNC pfnSetStreamSourceFreq;
    PFND3DDDI_DEVICEFUNC pfnSetConvolutionKernelMono;
    PFND3DDDI_DEVICEFUNC pfnComposeRects;
    PFND3DDDI_DEVICEFUNC pfnBlt;
    PFND3DDDI_DEVICEFUNC pfnColorFill;
    PFND3DDDI_DEVICEFUNC pfnDepthFill;
    PFND3DDDI_DEVICEFUNC pfnCreateQuery;
    PFND3DDDI_DEVICEFUNC pfnDestroyQuery;
    PFND3DDDI_DEVICEFUNC pfnIssueQuery;                        // 60
    PFND3DDDI_DEVICEFUNC pfnGetQueryData;
    PFND3DDDI_DEVICEFUNC pfnSetRenderTarget;
    PFND3DDDI_DEVICEFUNC pfnSetDepthStencil;
    PFND3DDDI_DEVICEFUNC pfnGenerateMipSubLevels;
    PFND3DDDI_DEVICEFUNC pfnSetPixelShaderConstI;
    PFND3DDDI_DEVICEFUNC pfnSetPixelShaderConstB;
    PFND3DDDI_DEVICEFUNC pfnCreatePixelShader;
    PFND3DDDI_DEVICEFUNC pfnDeletePixelShader;
    PFND3DDDI_DEVICEFUNC pfnCreateDecodeDevice;
    PFND3DDDI_DEVICEFUNC pfnDestroyDecodeDevice;               // 70
    PFND3DDDI_DEVICEFUNC pfnSetDecodeRenderTarget;
    PFND3DDDI_DEVICEFUNC pfnDecodeBeginFrame;
    PFND3DDDI_DEVICEFUNC pfnDecodeEndFrame;
    PFND3DDDI_DEVICEFUNC pfnDecodeExecute;
    PFND3DDDI_DEVICEFUNC pfnDecodeExtensionExecute;
    PFND3DDDI_DEVICEFUNC pfnCreateVideoProcessDevice;
    PFND3DDDI_DEVICEFUNC pfnDestroyVideoProcessDevice;
    PFND3DDDI_DEVICEFUNC pfnVideoProcessBeginFrame;
    PFND3DDDI_DEVICEFUNC pfnVideoProcessEndFrame;
    PFND3DDDI_DEVICEFUNC pfnSetVideoProcessRenderTarget;       // 80
    PFND3DDDI_DEVICEFUNC pfnVideoProcessBlt;
    PFND3DDDI_DEVICEFUNC pfnCreateExtensionDevice;
    PFND3DDDI_DEVICEFUNC pfnDestroyExtensionDevice;
    PFND3DDDI_DEVICEFUNC pfnExtensionExecute;
    PFND3DDDI_CREATEOVERLAY pfnCreateOverlay;
    PFND3DDDI_DEVICEFUNC pfnUpdateOverlay;
    PFND3DDDI_DEVICEFUNC pfnFlipOverlay;
    PFND3DDDI_DEVICEFUNC pfnGetOverlayColorControls;
    PFND3DDDI_DEVICEFUNC pfnSetOverlayColorControls;
    PFND3DDDI_DEVICEFUNC pfnDestroyOverlay;                    // 90
    PFND3DDDI_DESTROYDEVICE pfnDestroyDevice;
    PFND3DDDI_DEVICEFUNC pfnQueryResourceResidency;
    PFND3DDDI_DEVICEFUNC pfnOpenResource;
    PFND3DDDI_DEVICEFUNC pfnGetCaptureAllocationHandle;
    PFND3DDDI_DEVICEFUNC pfnCaptureToSysMem;
    PFND3DDDI_DEVICEFUNC pfnLockAsync;
    PFND3DDDI_DEVICEFUNC pfnUnlockAsync;
    PFND3DDDI_DEVICEFUNC pfnRename;
    PFND3DDDI_DEVICEFUNC pfnCreateVideoProcessor;
    PFND3DDDI_DEVICEFUNC pfnSetVideoProcessBltState;           // 100
    PFND3DDDI_DEVICEFUNC pfnGetVideoProcessBltStatePrivate;
    PFND3DDDI_DEVICEFUNC pfnSetVideoProcessStreamState;
    PFND3DDDI_DEVICEFUNC pfnGetVideoProcessStreamStatePrivate;
    PFND3DDDI_DEVICEFUNC pfnVideoProcessBltHD;
    PFND3DDDI_DEVICEFUNC pfnDestroyVideoProcessor;
    PFND3DDDI_DEVICEFUNC pfnCreateAuthenticatedChannel;
    PFND3DDDI_DEVICEFUNC pfnAuthenticatedChannelKeyExchange;
    PFND3DDDI_DEVICEFUNC pfnQueryAuthenticatedChannel;
    PFND3DDDI_DEVICEFUNC pfnConfigureAuthenticatedChannel;
    PFND3DDDI_DEVICEFUNC pfnDestroyAuthenticatedChannel;       // 110
    PFND3DDDI_DEVICEFUNC pfnCreateCryptoSession;
    PFND3DDDI_DEVICEFUNC pfnCryptoSessionKeyExchange;
    PFND3DDDI_DEVICEFUNC pfnDestroyCryptoSession;
    PFND3DDDI_DEVICEFUNC pfnEncryptionBlt;
    PFND3DDDI_DEVICEFUNC pfnGetPitch;
    PFND3DDDI_DEVICEFUNC pfnStartSessionKeyRefresh;
    PFND3DDDI_DEVICEFUNC pfnFinishSessionKeyRefresh;
    PFND3DDDI_DEVICEFUNC pfnGetEncryptionBltKey;
    PFND3DDDI_DEVICEFUNC pfnDecryptionBlt;
    PFND3DDDI_DEVICEFUNC pfnResolveSharedResource;             // 120
    PFND3DDDI_DEVICEFUNC pfnVolBlt1;
    PFND3DDDI_DEVICEFUNC pfnBufBlt1;
    PFND3DDDI_DEVICEFUNC pfnTexBlt1;
    PFND3DDDI_DEVICEFUNC pfnDiscard;
    PFND3DDDI_DEVICEFUNC pfnOfferResources;
    PFND3DDDI_DEVICEFUNC pfnReclaimResources;
    PFND3DDDI_DEVICEFUNC pfnCheckDirectFlipSupport;
    PFND3DDDI_DEVICEFUNC pfnCreateResource2;
    PFND3DDDI_DEVICEFUNC pfnCheckMultiPlaneOverlaySupport;
    PFND3DDDI_DEVICEFUNC pfnPresentMultiPlaneOverlay;          // 130
    PFND3DDDI_DEVICEFUNC pfnReserved1;
    PFND3DDDI_DEVICEFUNC pfnFlush1;
    PFND3DDDI_DEVICEFUNC pfnCheckCounterInfo;
    PFND3DDDI_DEVICEFUNC pfnCheckCounter;
    PFND3DDDI_DEVICEFUNC pfnUpdateSubresourceUP;
    PFND3DDDI_DEVICEFUNC pfnPresent1;
    PFND3DDDI_DEVICEFUNC pfnCheckPresentDurationSupport;
    PFND3DDDI_DEVICEFUNC pfnSetMarker;
    PFND3DDDI_DEVICEFUNC pfnSetMarkerMode;
    PFND3DDDI_DEVICEFUNC pfnTrimResidencySet;                  // 140
    PFND3DDDI_DEVICEFUNC pfnAcquireResource;
    PFND3DDDI_DEVICEFUNC pfnReleaseResource;
} D3DDDI_DEVICEFUNCS;
static_assert(sizeof(D3DDDI_DEVICEFUNCS) == 143 * sizeof(void*), "143 entries");
static_assert(offsetof(D3DDDI_DEVICEFUNCS, pfnDrawRectPatch) == 12 * sizeof(void*), "entry 12");
static_assert(offsetof(D3DDDI_DEVICEFUNCS, pfnCreateResource) == 37 * sizeof(void*), "entry 37");
static_assert(offsetof(D3DDDI_DEVICEFUNCS, pfnCreateOverlay) == 85 * sizeof(void*), "entry 85");
static_assert(offsetof(D3DDDI_DEVICEFUNCS, pfnDestroyDevice) == 91 * sizeof(void*), "entry 91");
static_assert(offsetof(D3DDDI_DEVICEFUNCS, pfnRename) == 98 * sizeof(void*), "entry 98");
static_assert(offsetof(D3DDDI_DEVICEFUNCS, pfnResolveSharedResource) == 120 * sizeof(void*), "entry 120");
static_assert(offsetof(D3DDDI_DEVICEFUNCS, pfnCreateResource2) == 128 * sizeof(void*), "entry 128");
static_assert(offsetof(D3DDDI_DEVICEFUNCS, pfnReserved1) == 131 * sizeof(void*), "entry 131");
static_assert(offsetof(D3DDDI_DEVICEFUNCS, pfnTrimResidencySet) == 140 * sizeof(void*), "entry 140");

typedef struct D3DDDI_CREATEDEVICEFLAGS {
    UINT Value;  // bit 0 AllowMultithreading; the runtime's other flag bits above it
} D3DDDI_CREATEDEVICEFLAGS;

typedef struct D3DDDIARG_CREATEDEVICE {
    HANDLE hDevice;  // in: the runtime's device; out: the driver's
    UINT Interface;
    UINT Version;
    const struct D3DDDI_DEVICECALLBACKS* pCallbacks;
    VOID* pCommandBuffer;
    UINT CommandBufferSize;
    VOID* pAllocationList;
    UINT AllocationListSize;
    VOID* pPatchLocationList;
    UINT PatchLocationListSize;
    D3DDDI_DEVICEFUNCS* pDeviceFuncs;
    D3DDDI_CREATEDEVICEFLAGS Flags;
} D3DDDIARG_CREATEDEVICE;
static_assert(offsetof(D3DDDIARG_CREATEDEVICE, pCallbacks) == 16, "layout");
static_assert(offsetof(D3DDDIARG_CREATEDEVICE, pDeviceFuncs) == 72, "layout");
static_assert(sizeof(D3DDDIARG_CREATEDEVICE) == 88, "layout");

// ---------------------------------------------------------------------------------------
// Adapter functions
// ---------------------------------------------------------------------------------------
typedef HRESULT(APIENTRY* PFND3DDDI_GETCAPS)(HANDLE hAdapter, const D3DDDIARG_GETCAPS*);
typedef HRESULT(APIENTRY* PFND3DDDI_CREATEDEVICE)(HANDLE hAdapter, D3DDDIARG_CREATEDEVICE*);
typedef HRESULT(APIENTRY* PFND3DDDI_CLOSEADAPTER)(HANDLE hAdapter);

typedef struct D3DDDI_ADAPTERFUNCS {
    PFND3DDDI_GETCAPS pfnGetCaps;
    PFND3DDDI_CREATEDEVICE pfnCreateDevice;
    PFND3DDDI_CLOSEADAPTER pfnCloseAdapter;
} D3DDDI_ADAPTERFUNCS;
static_assert(sizeof(D3DDDI_ADAPTERFUNCS) == 24, "three entries");
