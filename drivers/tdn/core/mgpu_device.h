// The multi-GPU device base shared by the Direct3D 10/11 and Direct3D 9 devices.
//
// One object stands behind each device that the runtime creates over a group of linked GPUs:
// the Direct3D 10/11 flavour lives in the runtime's device memory, the Direct3D 9 flavour on
// the private heap. The base holds what both share: each GPU's vendor device handle, the GPU
// masks, the state blocks, the policy, the transfer engine, the handle on the cross-GPU
// services, the registries and caches, and the per-GPU workers (one GpuMtQueueSet).
//
// Its 208 virtual operations are one interface for both APIs, in a fixed slot order (the
// number before each). Most are per-GPU operations (names ending in OnGpu) that take the
// GPU index first and make one call of that GPU's vendor device; the flavours implement them.
// The rest are API-neutral entries, factories, capability tests and wrappers of the runtime's
// callbacks. A pure operation has no base body; a base body that returns 1 reports failure,
// one that does nothing has no effect. Internal results of the per-GPU operations: 0 success,
// 1 failure, 2 out of memory, 3 still drawing, 5 invalid argument.
//
// The record is zero-filled before the constructor runs (the flavours construct in place).
#pragma once

#include "adapter/mgpu_adapter.h"
#include "base/containers.h"
#include "base/hash_table.h"
#include "base/system_services.h"
#include "core/mgpu_copy_records.h"
#include "core/mgpu_format_translator.h"
#include "core/mgpu_present_records.h"
#include "core/mgpu_state_block.h"
#include "ddi/d3d10umddi.h"
#include "mt/gpu_queues.h"

#include <atomic>

namespace tdn {

class MgpuAllocation;
class MgpuPolicy;
class MgpuResource;
class MgpuSyncObject;
class QopDevice;
struct MgpuQuery;
struct MgpuRegistry;
struct XferEngine;

constexpr UINT kMgpuDeviceMaxGpus = 4;

// DeviceFlags bits.
enum : UINT {
    kDeviceFlagImmediateState = 1u << 0,  // state changes go to the GPUs at once
    kDeviceFlagPerGpuLocks = kDeviceFlagGpuLocks,  // bit 1: the per-GPU locks are in use
    kDeviceFlagLazyOpen = 1u << 2,        // GPUs are opened on first use
    kDeviceFlagReevaluateGpus = 1u << 3,  // the GPU set is re-evaluated at the next present
    kDeviceFlagPairFlag2 = 1u << 4,       // every active GPU has pair flag 0x2
    kDeviceFlagPresentBit5 = 1u << 5,     // set by the constructor, read by the present code
    kDeviceFlagBit6 = 1u << 6,
    kDeviceFlagBit7 = 1u << 7,
};
static_assert(kDeviceFlagPerGpuLocks == 0x2, "bit 1");

// The argument of slots 200 and 203: {kind, first value, second value}. Kinds: 1 mutex
// (initial state = second), 2 semaphore (maximum = first, initial count = second), 3 CPU
// notification (slot 203 only; the event is slot 203's value).
struct MgpuSyncObjectRequest {
    UINT Kind;
    UINT First;
    UINT Second;
};
enum : UINT {
    kSyncRequestMutex = 1,
    kSyncRequestSemaphore = 2,
    kSyncRequestCpuNotification = 3,
};

// The argument of slot 165.
struct MgpuEscapeRequest {
    void* Data;
    UINT Size;
    UINT64 Context;
    UINT Flags;  // bit 0: hardware access; bit 1: frame-latency change
};

// The surfaces slot 184 rotates.
struct MgpuSurfaceList {
    MgpuResource* const* Surfaces;
    UINT Count;
};

// Per-GPU creations answer the vendor's handle of the new object (its block's address), 0 on
// failure; the object factories answer the new object or null.

// The argument of AppendPrimarySurfaces.
struct PrimarySurfacesArgs {
    MgpuResource* const* Surfaces;
    UINT Count;
};

// The words of a resource description that FillResourceDesc writes.
constexpr UINT kResourceDescWords = 32;

// The description records of the Direct3D 9 flavour's state objects, copied whole by the base
// state-object factories.
constexpr SIZE_T kBlendDesc9Bytes = 64;
constexpr SIZE_T kDepthStencilDesc9Bytes = 64;
constexpr SIZE_T kRasterizerDesc9Bytes = 48;
constexpr SIZE_T kSamplerDesc9Bytes = 64;

// Frame-table block of the device (two tables, the frame key, the loaded flags, a second word).
struct MgpuFrameTables {
    void* Tables[2];
    UINT64 FrameKey;
    UINT FrameFlags;
    UINT FrameWord;
};

// When the GPU monitor woke up (written by the monitor) and the measured migration time.
struct MgpuMigrationStart {
    float CounterFrequency;
    INT64 Counter;
    float TimeMs;
};

// The recycle cache of released allocations.
struct MgpuAllocationCache {
    CRITICAL_SECTION Lock;
    HashTable* Table;
};

// The seam through which the base reaches the policy's draw and render-target hooks (the policy
// registers them; without them the calls do nothing).
// What a display-mode change on one GPU sets: the resource (or null) and its subresource.
struct DisplayModeRecord {
    MgpuResource* Resource;
    UINT Subresource;
};

struct MgpuPolicyHooks {
    void (*Draw)(MgpuPolicy* policy, const void* record);
    void (*OnSetRenderTargets)(MgpuPolicy* policy, const MgpuRenderTargetsRecord* record);
    void (*ReplayStateToAllGpus)(MgpuPolicy* policy);
};
void SetMgpuPolicyHooks(const MgpuPolicyHooks& hooks);

class MgpuDevice {
public:
    // On zero-filled memory: the lists and locks, the adapter, the flags from settings word 53
    // and the GPU masks.
    MgpuDevice(MgpuAdapter* adapter, UINT gpuCount);

    MgpuDevice(const MgpuDevice&) = delete;
    MgpuDevice& operator=(const MgpuDevice&) = delete;

    // The slots, in order.
    /*   0 */ virtual const D3DDDI_DEVICECALLBACKS* GetRuntimeCallbacks() { return nullptr; }
    /*   1 */ virtual HANDLE GetRuntimeDeviceHandle() { return nullptr; }
    // The state tests of a state block: depth or stencil writes are on; render target `target`
    // is written; `target`'s viewport covers part of it only.
    /*   2 */ virtual BOOL IsDepthStencilWriteEnabled(const MgpuStateBlock* block) = 0;
    /*   3 */ virtual BOOL IsRenderTargetWriteEnabled(const MgpuStateBlock* block, UINT target) = 0;
    /*   4 */ virtual BOOL IsPartialViewport(const MgpuResource* target, const MgpuStateBlock* block) = 0;
    /*   5 */ virtual void SetViewportsOnGpu(UINT /*gpu*/, const MgpuRectsRecord* /*record*/) {}
    /*   6 */ virtual void SetZRangeOnGpu(UINT /*gpu*/, const float* /*range*/) {}
    /*   7 */ virtual void UpdateWInfoOnGpu(UINT /*gpu*/, const float* /*info*/) {}
    /*   8 */ virtual void SetClipPlaneOnGpu(UINT /*gpu*/, UINT /*index*/, const float* /*plane*/) {}
    /*   9 */ virtual void SetScissorRectsOnGpu(UINT /*gpu*/, const MgpuRectsRecord* /*record*/) {}
    /*  10 */ virtual void SetBlendStateOnGpu(UINT /*gpu*/, const MgpuBlendRecord* /*record*/) {}
    /*  11 */ virtual void SetDepthStencilStateOnGpu(UINT /*gpu*/, const MgpuDepthStencilRecord* /*record*/) {}
    /*  12 */ virtual void SetRasterizerStateOnGpu(UINT /*gpu*/, void* const* /*state*/) {}
    /*  13 */ virtual void SetRenderStateOnGpu(UINT /*gpu*/, const UINT* /*stateAndValue*/) {}
    /*  14 */ virtual void SetSamplersOnGpu(UINT gpu, UINT stage, UINT firstSlot, const MgpuSlotsRecord* record) = 0;
    /*  15 */ virtual void SetInputLayoutOnGpu(UINT /*gpu*/, void* const* /*layout*/) {}
    /*  16 */ virtual void SetShaderResourcesOnGpu(UINT gpu, UINT stage, UINT firstSlot, const MgpuSlotsRecord* record) = 0;
    /*  17 */ virtual void SetUnorderedAccessViewsOnGpu(UINT /*gpu*/, const MgpuUavRecord* /*record*/) {}
    /*  18 */ virtual void SetRenderTargetsOnGpu(UINT /*gpu*/, const MgpuRenderTargetsRecord* /*record*/, UINT /*restoring*/) {}
    /*  19 */ virtual void RestoreRenderTargetsOnGpu(UINT gpu, const MgpuRenderTargetsRecord* record) {
        SetRenderTargetsOnGpu(gpu, record, 0);
    }
    /*  20 */ virtual void SetShaderOnGpu(UINT gpu, UINT stage, void* shader) = 0;
    /*  21 */ virtual void DestroyShaderOnGpu(UINT /*gpu*/, UINT /*shaderKind*/, UINT64 /*handle*/) {}
    /*  22 */ virtual void ReservedSlot22(void* /*args*/) {}
    /*  23 */ virtual UINT PresentOnGpu(UINT gpu, void* args) = 0;
    // The multiplane-overlay present of an OverlayPresentRecord on GPU g (kinds 3 and 4 through
    // slot 25 and the flavour's later form); a flavour without overlays names it as not served.
    /*  24 */ virtual void PresentMultiplaneOverlayOnGpu(UINT /*gpu*/, void* /*args*/) {
        ReportNotServed("MgpuDevice::", "PresentMultiplaneOverlayOnGpu");
    }
    /*  25 */ virtual void PresentMultiplaneOverlay1OnGpu(UINT /*gpu*/, void* /*args*/) {}
    /*  26 */ virtual void RotateResourceIdentitiesOnGpu(UINT /*gpu*/, void* /*args*/) {}
    /*  27 */ virtual void SetCopyDescriptorRegion(void* /*args*/) {}
    /*  28 */ virtual void CopyResourceOnGpu(UINT /*gpu*/, void* /*args*/) {}
    /*  29 */ virtual void CopySubresourceRegionOnGpu(UINT /*gpu*/, void* /*args*/) {}
    /*  30 */ virtual void ResourceCopyOnGpu(UINT /*gpu*/, void* /*args*/) {}
    /*  31 */ virtual void UpdateSubresourceUPOnGpu(UINT gpu, void* args) = 0;
    /*  32 */ virtual void ReleaseSharedPayloadOnGpu(UINT gpu, void* args) = 0;
    /*  33 */ virtual void ResolveSubresourceOnGpu(UINT /*gpu*/, void* /*args*/) {}
    /*  34 */ virtual void GenerateMipsOnGpu(UINT /*gpu*/, void* /*args*/) {}
    /*  35 */ virtual void SetIndexBufferOnGpu(UINT /*gpu*/, const void* /*indexBuffer*/) {}
    /*  36 */ virtual void SetVertexBuffersOnGpu(UINT /*gpu*/, UINT /*firstSlot*/, const MgpuVertexBuffersRecord* /*record*/) {}
    /*  37 */ virtual void SetStreamSourceFreqOnGpu(UINT /*gpu*/, UINT /*stream*/, UINT /*frequency*/) {}
    /*  38 */ virtual void SetTopologyOnGpu(UINT /*gpu*/, UINT /*topology*/) {}
    /*  39 */ virtual void SetConstantBuffersOnGpu(UINT /*gpu*/, UINT /*stage*/, UINT /*firstSlot*/, UINT /*count*/, BOOL /*hasRange*/,
                                                      const MgpuStageState* /*stored*/) {}
    /*  40 */ virtual void SetShaderConstantsOnGpu(UINT /*gpu*/, UINT /*stage*/, const MgpuConstantsRecord* /*record*/) {}
    /*  41 */ virtual void SetStreamOutputTargetsOnGpu(UINT /*gpu*/, const MgpuStreamOutRecord* /*record*/) {}
    /*  42 */ virtual void DrawOnGpu(UINT /*gpu*/, void* /*args*/) {}
    /*  43 */ virtual void ClearOnGpu(UINT /*gpu*/, void* /*args*/) {}
    /*  44 */ virtual void ApplyRenderStateGroupsOnGpu(UINT /*gpu*/, const UINT* /*renderStates*/) {}
    /*  45 */ virtual void RestoreSamplersOnGpu(UINT gpu, UINT stage, UINT firstSlot, const MgpuSlotsRecord* record) = 0;
    /*  46 */ virtual UINT64 CreateQueryOnGpu(UINT /*gpu*/, void* /*args*/) { return 0; }
    /*  47 */ virtual void DestroyQueryOnGpu(UINT /*gpu*/, void* /*args*/) {}
    /*  48 */ virtual void QueryBeginOnGpu(UINT /*gpu*/, void* /*args*/) {}
    /*  49 */ virtual void QueryEndOnGpu(UINT /*gpu*/, void* /*args*/) {}
    /*  50 */ virtual UINT QueryGetDataOnGpu(UINT /*gpu*/, void* /*args*/) { return 1; }
    /*  51 */ virtual UINT DestroyResourceOnGpu(UINT /*gpu*/, void* /*args*/) { return 1; }
    /*  52 */ virtual void MapOnGpu(UINT /*gpu*/, void* /*args*/) {}
    /*  53 */ virtual void UnmapOnGpu(UINT /*gpu*/, void* /*args*/) {}
    /*  54 */ virtual void SetPredicationOnGpu(UINT /*gpu*/, void* /*args*/) {}
    /*  55 */ virtual UINT FlushOnGpu(UINT /*gpu*/, UINT /*flags*/, UINT /*mode*/) { return 1; }
    /*  56 */ virtual HRESULT ResolveSharedResourceOnGpu(UINT /*gpu*/, void* /*args*/) { return S_OK; }
    /*  57 */ virtual void DispatchOnGpu(UINT /*gpu*/, void* /*args*/) {}
    /*  58 */ virtual void CopyStructureCountOnGpu(UINT /*gpu*/, void* /*args*/) {}
    /*  59 */ virtual void SetStateBlockOnGpu(UINT /*gpu*/, MgpuStateBlock* /*block*/) {}
    /*  60 */ virtual UINT64 CreateViewOnGpu(UINT /*gpu*/, void* /*args*/) { return 0; }
    /*  61 */ virtual void DestroyViewOnGpu(UINT /*gpu*/, void* /*args*/) {}
    /*  62 */ virtual UINT64 CreateElementLayoutOnGpu(UINT /*gpu*/, void* /*args*/) { return 0; }
    /*  63 */ virtual void DestroyElementLayoutOnGpu(UINT /*gpu*/, UINT64 /*handle*/) {}
    /*  64 */ virtual UINT64 CreateShaderOnGpu(UINT /*gpu*/, void* /*args*/) { return 0; }
    /*  65 */ virtual void DiscardOnGpu(UINT /*gpu*/, void* /*args*/) {}
    /*  66 */ virtual UINT RetrieveSubObjectOnGpu(UINT /*gpu*/, void* /*args*/) { return 1; }
    /*  67 */ virtual UINT64 CreateVideoDecoderOnGpu(UINT /*gpu*/, void* /*args*/) { return 0; }
    /*  68 */ virtual void DestroyVideoDecoderOnGpu(UINT /*gpu*/, void* /*args*/) {}
    /*  69 */ virtual UINT VideoDecoderBeginFrameOnGpu(UINT /*gpu*/, void* /*args*/) { return 1; }
    /*  70 */ virtual void VideoDecoderEndFrameOnGpu(UINT /*gpu*/, void* /*args*/) {}
    /*  71 */ virtual UINT VideoDecoderSubmitBuffersOnGpu(UINT /*gpu*/, void* /*args*/) { return 1; }
    /*  72 */ virtual UINT64 CreateVideoProcessorEnumOnGpu(UINT /*gpu*/, void* /*args*/) { return 0; }
    /*  73 */ virtual void DestroyVideoProcessorEnumOnGpu(UINT /*gpu*/, void* /*args*/) {}
    /*  74 */ virtual UINT64 CreateVideoProcessorOnGpu(UINT /*gpu*/, void* /*args*/) { return 0; }
    /*  75 */ virtual void DestroyVideoProcessorOnGpu(UINT /*gpu*/, void* /*args*/) {}
    /*  76 */ virtual UINT64 CreateCryptoSessionOnGpu(UINT /*gpu*/, void* /*args*/) { return 0; }
    /*  77 */ virtual void DestroyCryptoSessionOnGpu(UINT /*gpu*/, void* /*args*/) {}
    /*  78 */ virtual UINT NegotiateCryptoSessionKeyExchangeOnGpu(UINT /*gpu*/, void* /*args*/) { return 1; }
    /*  79 */ virtual void EncryptionBltOnGpu(UINT /*gpu*/, void* /*args*/) {}
    /*  80 */ virtual void DecryptionBltOnGpu(UINT /*gpu*/, void* /*args*/) {}
    /*  81 */ virtual void StartSessionKeyRefreshOnGpu(UINT /*gpu*/, void* /*args*/) {}
    /*  82 */ virtual void FinishSessionKeyRefreshOnGpu(UINT /*gpu*/, void* /*args*/) {}
    /*  83 */ virtual void GetEncryptionBltKeyOnGpu(UINT /*gpu*/, void* /*args*/) {}
    /*  84 */ virtual UINT64 CreateAuthenticatedChannelOnGpu(UINT /*gpu*/, void* /*args*/) { return 0; }
    /*  85 */ virtual void DestroyAuthenticatedChannelOnGpu(UINT /*gpu*/, void* /*args*/) {}
    /*  86 */ virtual UINT NegotiateAuthenticatedChannelKeyExchangeOnGpu(UINT /*gpu*/, void* /*args*/) { return 1; }
    /*  87 */ virtual UINT QueryAuthenticatedChannelOnGpu(UINT /*gpu*/, void* /*args*/) { return 1; }
    /*  88 */ virtual UINT ConfigureAuthenticatedChannelOnGpu(UINT /*gpu*/, void* /*args*/) { return 1; }
    /*  89 */ virtual UINT VideoDecoderGetHandleOnGpu(UINT /*gpu*/, void* /*args*/) { return 1; }
    /*  90 */ virtual UINT CryptoSessionGetHandleOnGpu(UINT /*gpu*/, void* /*args*/) { return 1; }
    /*  91 */ virtual UINT GetCaptureHandleOnGpu(UINT /*gpu*/, void* /*args*/) { return 1; }
    /*  92 */ virtual UINT OfferResourcesOnGpu(UINT /*gpu*/, void* /*args*/) { return 1; }
    /*  93 */ virtual UINT ReclaimResourcesOnGpu(UINT /*gpu*/, void* /*args*/) { return 1; }
    /*  94 */ virtual UINT CheckPresentDurationSupportOnGpu(UINT /*gpu*/, void* /*args*/) { return 1; }
    /*  95 */ virtual void ReleaseUploadBlockOnGpu(UINT /*gpu*/, void* /*args*/) {}
    /*  96 */ virtual void UploadOnGpu(UINT /*gpu*/, void* /*args*/) {}
    /*  97 */ virtual void CheckDirectFlipSupportOnGpu(UINT gpu, const void* a, const void* b, const void* c, const void* d, UINT* supported) {
        (void)gpu, (void)a, (void)b, (void)c, (void)d;
        if (supported) *supported = 0;
    }
    /*  98 */ virtual void DxExtCmd4Sub1OnGpu(UINT /*gpu*/, void* /*args*/) {}
    /*  99 */ virtual UINT DxExtCmd4Sub2OnGpu(UINT /*gpu*/, void* /*args*/) { return 0; }
    /* 100 */ virtual HRESULT DxExtCmd9Sub1OnGpu(UINT /*gpu*/, void* /*args*/) { return E_FAIL; }
    /* 101 */ virtual UINT SetDisplayModeOnGpu(UINT /*gpu*/, void* /*args*/) { return 1; }
    /* 102 */ virtual void DxExtCmd11Sub0OnGpu(UINT /*gpu*/, UINT /*value*/, float /*a*/, float /*b*/) {}
    /* 103 */ virtual void DxExtCmd15OnGpu(UINT /*gpu*/, void* /*args*/) {}
    /* 104 */ virtual HRESULT DxExtCmd21Sub1OnGpu(UINT /*gpu*/, void* /*args*/) { return E_FAIL; }
    /* 105 */ virtual HRESULT DxExtCmd21Sub2OnGpu(UINT /*gpu*/, void* /*args*/) { return E_FAIL; }
    /* 106 */ virtual void DxExtCmd21Sub3OnGpu(UINT /*gpu*/, void* /*args*/) {}
    /* 107 */ virtual void DxExtCmd21Sub4OnGpu(UINT /*gpu*/, void* /*args*/) {}
    /* 108 */ virtual UINT DxExtCmd10Sub0OnGpu(UINT /*gpu*/, void* /*args*/) { return 1; }
    /* 109 */ virtual UINT DxExtCmd10Sub15OnGpu(UINT /*gpu*/, void* /*args*/) { return 1; }
    /* 110 */ virtual void DxExtCmd10Sub1OnGpu(UINT /*gpu*/, void* /*args*/) {}
    /* 111 */ virtual void DxExtCmd10Sub2OnGpu(UINT /*gpu*/, void* /*args*/) {}
    /* 112 */ virtual UINT DxExtCmd10Sub7OnGpu(UINT /*gpu*/, void* /*args*/) { return 1; }
    /* 113 */ virtual UINT DxExtCmd10Sub9OnGpu(UINT /*gpu*/, void* /*args*/) { return 1; }
    /* 114 */ virtual UINT DxExtCmd10Sub8OnGpu(UINT /*gpu*/, void* /*args*/) { return 1; }
    /* 115 */ virtual UINT DxExtCmd10Sub10OnGpu(UINT /*gpu*/, void* /*args*/) { return 1; }
    /* 116 */ virtual UINT DxExtCmd10Sub6OnGpu(UINT /*gpu*/, void* /*args*/) { return 1; }
    /* 117 */ virtual UINT DxExtCmd10Sub4OnGpu(UINT /*gpu*/, void* /*args*/) { return 1; }
    /* 118 */ virtual UINT DxExtCmd10Sub5OnGpu(UINT /*gpu*/, void* /*args*/) { return 1; }
    /* 119 */ virtual UINT DxExtCmd10Sub12OnGpu(UINT /*gpu*/, void* /*args*/) { return 1; }
    /* 120 */ virtual void DxExtCmd2Sub1OnGpu(UINT /*gpu*/, void* /*args*/) {}
    /* 121 */ virtual void DxExtCmd2Sub3OnGpu(UINT /*gpu*/, void* /*args*/) {}
    /* 122 */ virtual void DxExtCmd2Sub2OnGpu(UINT /*gpu*/, void* /*args*/) {}
    /* 123 */ virtual void* CreateBlendState(const void* desc);
    /* 124 */ virtual void* CreateDepthStencilState(const void* desc);
    /* 125 */ virtual void* CreateRasterizerState(const void* desc);
    /* 126 */ virtual void* CreateSamplerState(const void* desc);
    /* 127 */ virtual void DestroyBlendState(void* state);
    /* 128 */ virtual void DestroyDepthStencilState(void* state);
    /* 129 */ virtual void DestroyRasterizerState(void* state);
    /* 130 */ virtual void DestroySamplerState(void* state);
    /* 131 */ virtual MgpuFormatTranslator* CreateFormatTranslator() = 0;
    /* 132 */ virtual UINT CreateResourceOnGpu(UINT gpu, void* args) = 0;
    /* 133 */ virtual UINT OpenResourceOnGpu(UINT gpu, void* args) = 0;
    /* 134 */ virtual D3DKMT_HANDLE AllocateWithPrivateHeader(UINT headerWord, const void* privateData, UINT privateSize, void* resourcePrivateData, UINT resourcePrivateSize) = 0;
    /* 135 */ virtual UINT ResourceIsStagingBusyOnGpu(UINT /*gpu*/, void* /*args*/) { return 0; }
    // The copy a blit record (MgpuBlitRecord) describes, valid until the next call; null
    // without a record.
    /* 136 */ virtual const MgpuCopyRecord* BuildBltDescriptor(void* /*args*/) { return nullptr; }
    /* 137 */ virtual void SetRenderTargets(void* /*args*/) {}
    /* 138 */ virtual void SetVertexSampler(void* /*args*/) {}
    /* 139 */ virtual void SetPixelSampler(void* /*args*/) {}
    /* 140 */ virtual void SetRenderState(void* /*args*/) {}
    /* 141 */ virtual void SetVertexShaderConstants(const void* record);
    /* 142 */ virtual void SetPixelShaderConstants(const void* record);
    /* 143 */ virtual void SetInputLayout(const void* record);
    /* 144 */ virtual void SetVertexBuffers(const void* record);
    /* 145 */ virtual void SetIndexBuffer(const void* record);
    /* 146 */ virtual void SetVertexShader(const void* record);
    /* 147 */ virtual void SetPixelShader(const void* record);
    /* 148 */ virtual void SetVertexShaderResources(const void* record);
    /* 149 */ virtual void SetPixelShaderResources(const void* record);
    /* 150 */ virtual void SetViewports(const void* record);
    /* 151 */ virtual void SetScissorRects(const void* record);
    /* 152 */ virtual void Draw(const void* record);
    /* 153 */ virtual void ResolveSubresource(void* /*args*/) {}
    /* 154 */ virtual void FillResourceDesc(const UINT* commonDesc, UINT value, UINT* desc);
    /* 155 */ virtual void* CreateInternalResource(void* /*args*/) { return nullptr; }
    /* 156 */ virtual void* CreateElementLayoutObject(void* /*args*/) { return nullptr; }
    /* 157 */ virtual void* CreateShaderObject(void* /*args*/) { return nullptr; }
    /* 158 */ virtual void* CreateViewObject(void* /*args*/) { return nullptr; }
    /* 159 */ virtual UINT GetApiKind();
    /* 160 */ virtual void UnbindResource(void* /*args*/) {}
    /* 161 */ virtual UINT HasVideoFuncsOnGpu(UINT /*gpu*/, UINT /*kind*/) { return 0; }
    /* 162 */ virtual BOOL IsThreadingDisabled() = 0;
    /* 163 */ virtual BOOL HasSyncObjectCallbacks() { return FALSE; }
    /* 164 */ virtual BOOL HasSyncObject2Callbacks() { return FALSE; }
    /* 165 */ virtual UINT Escape(const MgpuEscapeRequest* /*request*/) { return 1; }
    /* 166 */ virtual UINT SyncGpusWithEventQuery(void* /*args*/) { return 1; }
    /* 167 */ virtual BOOL HasGpuMonitor() { return FALSE; }
    /* 168 */ virtual void UpdateTileMappingsOnGpu(UINT /*gpu*/, void* /*args*/) {}
    /* 169 */ virtual void CopyTileMappingsOnGpu(UINT /*gpu*/, void* /*args*/) {}
    /* 170 */ virtual void CopyTilesOnGpu(UINT /*gpu*/, void* /*args*/) {}
    /* 171 */ virtual void UpdateTilesOnGpu(UINT /*gpu*/, void* /*args*/) {}
    /* 172 */ virtual void TiledResourceBarrierOnGpu(UINT /*gpu*/, void* /*args*/) {}
    /* 173 */ virtual void GetMipPackingOnGpu(UINT /*gpu*/, void* /*args*/) {}
    /* 174 */ virtual UINT ResizeTilePoolOnGpu(UINT /*gpu*/, void* /*args*/) { return 1; }
    /* 175 */ virtual UINT GetQueryDataSize(UINT /*type*/) { return 0; }
    /* 176 */ virtual UINT MergeQueryResults(UINT /*type*/, void* /*into*/, const void* /*from*/) { return 1; }
    /* 177 */ virtual UINT SetMarkerModeOnGpu(UINT /*gpu*/, void* /*args*/) { return 1; }
    /* 178 */ virtual UINT SetMarkerOnGpu(UINT /*gpu*/, void* /*args*/) { return 1; }
    /* 179 */ virtual UINT DxExtCmd18Sub0OnGpu(UINT /*gpu*/, void* /*args*/) { return 1; }
    /* 180 */ virtual UINT TrimResidencySetOnGpu(UINT /*gpu*/, void* /*args*/) { return 1; }
    /* 181 */ virtual void AcquireResourceOnGpu(UINT /*gpu*/, void* /*args*/) {}
    /* 182 */ virtual void ReleaseResourceOnGpu(UINT /*gpu*/, void* /*args*/) {}
    // Adds the surfaces of a PrimarySurfacesArgs to the device's primary set.
    /* 183 */ virtual void AppendPrimarySurfaces(void* /*args*/) {}
    // The surfaces of a present and the extra ones after them rotate their identities on GPU g.
    /* 184 */ virtual void RotatePresentSurfacesOnGpu(UINT /*gpu*/, const MgpuSurfaceList* /*record*/,
                                                      MgpuResource* const* /*extra*/, UINT /*extraCount*/) {}
    /* 185 */ virtual BOOL IsDdiPacingActive() { return FALSE; }
    /* 186 */ virtual UINT AllocateGpuAllocations(void* /*args*/) { return 1; }
    /* 187 */ virtual UINT DeallocateAllocations(void* /*args*/) { return 1; }
    /* 188 */ virtual UINT IntersectResourceGpuMasks(UINT mask, const void* args) {
        (void)args;
        return mask;
    }
    // The runtime's present data of a resource into buffer; *size 0 asks for the size. 0 success.
    /* 189 */ virtual UINT GetPresentPrivateData(MgpuResource* /*resource*/, void* /*buffer*/, UINT* /*size*/) { return 1; }
    /* 190 */ virtual HRESULT DxExtCmd23Sub1OnGpu(UINT /*gpu*/, void* /*args*/) { return E_FAIL; }
    /* 191 */ virtual HRESULT DxExtCmd23Sub2OnGpu(UINT /*gpu*/, void* /*args*/) { return E_FAIL; }
    /* 192 */ virtual BOOL IsKmdVersionAtLeast2200() { return FALSE; }
    /* 193 */ virtual HWND GetPresentWindow(const MgpuPresentWindowRecord* /*record*/) { return nullptr; }
    /* 194 */ virtual void DeletingDestructor(UINT flags);
    /* 195 */ virtual void BeginTeardown() {}
    /* 196 */ virtual UINT DestroyDeviceOnGpu(UINT /*gpu*/) { return 1; }
    /* 197 */ virtual void ResetExtensionState() {}
    /* 198 */ virtual D3DKMT_HANDLE GetSyncObjectHandle(UINT64 /*context*/) { return 0; }
    /* 199 */ virtual UINT64 GetRuntimeContextHandle(UINT /*gpu*/, UINT /*flags*/) { return 0; }
    /* 200 */ virtual D3DKMT_HANDLE CreateSynchronizationObject(const MgpuSyncObjectRequest* request) = 0;
    /* 201 */ virtual UINT WaitForSynchronizationObject(D3DKMT_HANDLE object, UINT64 context) = 0;
    /* 202 */ virtual UINT SignalSynchronizationObject(D3DKMT_HANDLE object, UINT64 context) = 0;
    /* 203 */ virtual D3DKMT_HANDLE CreateSynchronizationObject2(const MgpuSyncObjectRequest* request, UINT64 value) = 0;
    /* 204 */ virtual UINT WaitForSynchronizationObject2(D3DKMT_HANDLE object, UINT64 context) = 0;
    /* 205 */ virtual UINT SignalSynchronizationObject2(D3DKMT_HANDLE object, UINT64 context) = 0;
    /* 206 */ virtual UINT DestroySynchronizationObject(D3DKMT_HANDLE object) = 0;
    /* 207 */ virtual UINT CreateGpuDevice(UINT /*gpu*/) { return 1; }

    // Broadcast setters: each writes the current state block (when there is one), marks it dirty
    // and calls its per-GPU operation for each GPU of BroadcastGpuMask from GPU 0 up.
    void BroadcastViewports(const MgpuRectsRecord* record);
    void BroadcastScissorRects(const MgpuRectsRecord* record);
    void BroadcastBlendState(const MgpuBlendRecord* record);
    void BroadcastSamplers(UINT stage, UINT firstSlot, const MgpuSlotsRecord* record);
    void BroadcastInputLayout(void* const* layout);
    void BroadcastShaderResources(UINT stage, UINT firstSlot, const MgpuSlotsRecord* record);
    void RebroadcastShaderResources(UINT stage, UINT firstSlot, UINT count);
    void BroadcastUnorderedAccessViews(const MgpuUavRecord* record);
    void BroadcastShader(UINT stage, void* shader);
    void BroadcastRenderTargets(const MgpuRenderTargetsRecord* record);
    void BroadcastShaderConstants(UINT stage, const MgpuConstantsRecord* record);
    void BroadcastConstantBuffers(UINT stage, UINT firstSlot, UINT count, void* const* buffers,
                                  const UINT* firstConstants, const UINT* numConstants);
    void RebroadcastConstantBuffers(UINT stage, UINT firstSlot, UINT count);
    void BroadcastStreamOutputTargets(const MgpuStreamOutRecord* record);
    void BroadcastIndexBuffer();
    void BroadcastVertexBuffers(UINT firstSlot, const MgpuVertexBuffersRecord* record);
    void BroadcastTopology(UINT topology);
    void BroadcastRenderState(const UINT* stateAndValue);
    // Stores a Direct3D 9 render state and sets its group bit; a number above 209 is not stored.
    void ShadowRenderState(UINT state, UINT value);
    // Marks every group of every state block dirty and has the policy replay the state to all
    // GPUs of the adapter.
    void ReplayFullState();
    // CurrentStateBlock = block, then SetStateBlockOnGpu on every GPU of the adapter's mask.
    void SetCurrentStateBlock(MgpuStateBlock* block);
    // Makes no block current when this one is, and takes its node out of StateBlocks.
    void RemoveStateBlock(MgpuStateBlock* block);

    // Resources: the device's lists and registry at creation and destruction (display
    // resources while GPUs open on first use, spread resources on several GPUs, the registry
    // under migration or with a rename mode).
    void RegisterResource(MgpuResource* resource);
    void UnregisterResource(MgpuResource* resource);
    // Closes the GPUs of mask after every queued command ran: their staging sets and
    // synchronisation objects, their cross-GPU service coverage, their vendor devices; they
    // become pending.
    void ReleaseGpus(UINT mask);
    // After a resource got new per-GPU instances: its constant-buffer, vertex-buffer and
    // index-buffer bindings sent again in every state block, each made current in turn.
    void RebindResourceEverywhere(MgpuResource* resource);
    // A flip chain's identities rotated pairwise: {u64, resource list, u32 count}.
    void RotateResourceIdentities(const void* record);
    // Every state block's stage shaders sent again to BroadcastGpuMask (after a resource
    // changed its allocation under bound shaders).
    void ReplayAllShaders();

    // Closes the active GPUs that no display resource needs (only with GPUs opened on first use
    // and a changed set of display resources): the adapter's GPUs, GPU 0, the GPUs that show a
    // display resource's output and those of spread resources stay.
    void ReleaseUnusedGpus();
    // A display mode on the lowest GPU that shows the resource's output (GPU 0 without a
    // record); a primary first refreshes its output's record and is refused (1) while it does
    // not live on every GPU that shows the output. A result of 0 re-evaluates the GPUs.
    UINT SetDisplayModeOnDisplayGpu(MgpuResource* resource, UINT subresource);
    // The cross-GPU service's mode by kind (0-3) after the GPU workers ran dry: 0 success;
    // nothing on a link of kind 5.
    UINT SetQopMode(UINT kind, UINT value, UINT flag);

    // The GPUs a new object is made on, by purpose (the policy's creation masks): 0 the
    // adapter's GPU mask, with GPU 0 when the device has a GPU monitor; 1 and 4 GPU 0; 2 every
    // GPU but GPU 0; 3 the adapter's GPU mask; 5 every GPU; any other purpose none.
    UINT GetGpuMaskForPurpose(UINT purpose);

    // The copy engines of the active GPUs the policy asks one for (settings word 43 is 1): the
    // result of the last creation, 0 when none was made.
    UINT CreateCopyEngines();
    // After the GPU workers' last batches: each open copy engine, and the shared engine.
    void DestroyCopyEngines();
    void DestroySharedEngine();
    // For each active GPU: its context handle (context mask) and synchronisation handle
    // (synchronisation mask), and the same of its copy-engine context when it has one.
    void OpenGpuContexts(UINT contextMask, UINT syncMask);
    // The frame queries: n event queries and a result block; 0 success, 1 failure.
    UINT CreateFrameQueries(UINT count);
    void DestroyFrameQueries();
    // A settings word, or its default without settings.
    UINT SettingsWord(UINT word) const;

    // The staging synchronisation objects of the transfers, per GPU index and kind (0-5).
    void CreateStagingSyncObject(UINT index, UINT kind);
    // The object of (index, kind), made on first use: signalled on one GPU, then waited on by
    // another. 0, 1 when it does not exist, else the signal's or the wait's result.
    UINT SyncGpusThroughStaging(UINT index, UINT kind, UINT signalGpu, UINT64 signalValue, UINT waitGpu,
                                UINT64 waitValue);
    // Every staging synchronisation object mapped on a GPU of mask unmapped there.
    void UnmapStagingSyncObjects(UINT mask);
    // An allocation a cross-GPU copy wrote, kept for the trimming of stale mappings.
    void RegisterTransferredAllocation(MgpuAllocation* allocation);
    // Under the policy's present flag bit 3: format 22, and 21 with settings word 227 at 1.
    bool IsRgb32FeatureFormat(const MgpuResource* resource) const;

    // Copy, flush and residency services (core/mgpu_device_services.h has their records).
    // A copy whose source is a CPU-written staging resource (PolicyFlags bit 28) becomes
    // uploads from the source's CPU copy, one per subresource without a region; a region
    // outside either subresource, and every other copy, goes to the policy's CopyResource. 0.
    UINT RouteResourceCopy(const MgpuCopyRecord* copy);
    // The bitmap drawn into its internal resource (cached by width and height), then blitted
    // to the point {x, y, z} of the target's subresource.
    void BlitHudBitmap(struct MgpuHudBitmap* bitmap, MgpuResource* target, UINT subresource, const UINT* point);
    // The bitmap drawn into its internal resource (cached by width and height), then stretched
    // into the box {left, top, front, right, bottom, back} of the target's subresource, rotated
    // as the target is when it is not pre-rotated: 0, or 1 when nothing was drawn (an empty box,
    // no resource for the bitmap).
    UINT BlitHudBitmapToBox(struct MgpuHudBitmap* bitmap, MgpuResource* target, UINT subresource, const UINT* box);
    // The resource's subresource copied onto itself on one GPU, as a present prepares it.
    void CopyForPresentOnGpu(UINT gpu, MgpuResource* resource, UINT subresource);
    // A present private-data block (or null, an empty entry) queued for the next present; the
    // ring owns it. The ring holds 16: a record beyond them frees the oldest first.
    void QueuePresentPrivateData(void* record);
    // The oldest queued block (the caller frees it with FreeAlignedBlock), or null when none
    // is queued or the entry was empty: one per present.
    void* PopPresentPrivateData();
    // Frame tables: 1 when the table is absent, n is outside it or it cannot be read (it is
    // then dropped); else 0 with the entry's flags taken.
    UINT GetFrameTableFlags(UINT n, UINT* flags);
    UINT LoadFrameTableFlags(UINT n);
    // The upload pools and rename rings released (mode bit 1 with settings word 50), then the
    // policy's flush: its result.
    UINT Flush(UINT flags, UINT mode);
    // Trim flags: bit 0 trim, bit 2 aggressive. 0, or the first failing GPU's result.
    UINT TrimResidencySet(UINT flags);
    // On each GPU of the adapter's mask: the first non-zero result, 1 with no GPU, else 0.
    UINT SetMarkerMode(UINT type, UINT flags);
    UINT SetMarker();
    // On the policy's current GPU.
    void AcquireResource(MgpuResource* resource, UINT64 key);
    void ReleaseResource(MgpuResource* resource, UINT64 key);

    // GPU masks of the adapter.
    UINT GpuCount() const { return GpuMt.GpuCount; }
    UINT AllGpusMask() const { return (1u << GpuCount()) - 1u; }

    // Base fields, in order.
    UINT64 GpuDeviceHandles[kMgpuDeviceMaxGpus] = {};
    UINT DeviceFlags = 0;
    // Sets or clears bits of DeviceFlags as one step: presents on the workers' threads change
    // other bits of the word at the same time.
    void SetDeviceFlags(UINT bits, bool on) {
        std::atomic_ref<UINT> flags(DeviceFlags);
        if (on) flags.fetch_or(bits);
        else flags.fetch_and(~bits);
    }
    MgpuStateBlock* CurrentStateBlock = nullptr;
    PtrList StateBlocks = {};
    UINT PolicyGpuMask = 0;
    UINT BroadcastGpuMask = 0;
    MgpuPolicy* Policy = nullptr;
    MgpuFormatTranslator* FormatTranslator = nullptr;
    struct XferEngine* XferEngine = nullptr;
    // GpuMtWorkerCount (GpuMt.GpuMtThreadCount), GpuMtWorkers, GpuQueues and GpuLocks.
    GpuMtQueueSet GpuMt = {};
    MtWorkerThread* EpMtQueue = nullptr;
    HashTable* AllocationHandleTable = nullptr;
    HashTable* UploadResourceCache = nullptr;
    HashTable* OutputGpuMasks = nullptr;
    UINT GpuContextSyncHandles[kMgpuDeviceMaxGpus] = {};
    UINT CopyContextSyncHandles[kMgpuDeviceMaxGpus] = {};
    UINT RuntimeContextHandle = 0;
    UINT64 GpuContextHandles[kMgpuDeviceMaxGpus] = {};
    UINT64 CopyContextHandles[kMgpuDeviceMaxGpus] = {};
    UINT ContextGpuMask = 0;
    UINT ContextSyncGpuMask = 0;
    MgpuQuery** FrameQueries = nullptr;
    BYTE* FrameQueryResult = nullptr;
    UINT ActiveGpuMask = 0;
    UINT PendingGpuMask = 0;
    MgpuMigrationStart MigrationStart = {};
    HANDLE GpuMonitorEvents[3] = {};
    PtrRing* PresentDataRing = nullptr;
    CRITICAL_SECTION PresentDataLock;
    UINT CopyEngineContextFlag = 0;
    INT64 QpcFrequency = 0;
    // The frame-rate limiter's per-device state.
    UINT FrameDrawCount = 0;
    UINT* TarsoSharedState = nullptr;  // the two words shared with the kernel driver; null when not set up
    UINT64* TarsoTimestampSlot = nullptr;
    UINT TarsoLastSequence = 0;
    UINT TarsoEnabled = 0;
    UINT TarsoFrameActive = 0;
    MgpuAdapter* Adapter = nullptr;
    UINT FrameCounter = 0;
    QopDevice* Qop = nullptr;
    UINT CopyEngineOpen[kMgpuDeviceMaxGpus] = {};
    UINT SharedEngineOpen = 0;
    PtrList DisplayResources = {};
    PtrList SpreadResources = {};
    UINT SpreadGpuMask = 0;
    MgpuSyncObject* StagingSyncObjects[kMgpuDeviceMaxGpus][6] = {};
    MgpuSyncObject* SharedStagingSyncObjects[4] = {};
    HashTable* TransferredAllocations = nullptr;
    HashTable* HudBitmapCache = nullptr;
    MgpuRegistry* ResourceRegistry = nullptr;
    MgpuRegistry* ObjectRegistry = nullptr;
    MgpuAllocationCache* AllocationRegistry = nullptr;
    UINT SwitchGpuPending = 0;
    UINT OpenedPrimaryKinds = 0;
    MgpuFrameTables FrameTables = {};
    UINT FrameIntervalMs = 0;
    HANDLE FrameTimerEvent = nullptr;
    UINT FrameQueryCount = 0;  // entries of FrameQueries
    HANDLE FrameIntervalTimer = nullptr;  // the frame-interval cap's armed one-shot timer, or null

    // The index-buffer binding and vertex-buffer forms the API-neutral entries take.
    struct VertexBuffersCall {
        UINT FirstSlot;
        MgpuVertexBuffersRecord Record;
    };
    struct StageSlotsCall {
        UINT FirstSlot;
        MgpuSlotsRecord Record;
    };

protected:
    // Ends with the flavours' destructors: the lists' nodes, the locks. Reached through
    // DeletingDestructor.
    ~MgpuDevice();

    // The broadcast loop of the API-neutral setters: the per-GPU operation once for each GPU of
    // BroadcastGpuMask, from GPU 0 upwards.
    // The policy's hooks, when they are registered and the device has a policy.
    void NotifyPolicyRenderTargets(const MgpuRenderTargetsRecord* record);
    void NotifyPolicyReplayAll();

    template <typename Op>
    void ForEachBroadcastGpu(Op op) {
        for (UINT g = 0; g < kMgpuDeviceMaxGpus; ++g) {
            if ((BroadcastGpuMask >> g) & 1u) op(g);
        }
    }
};

// MgpuConfig::Flags bit 0 (GPU 0 is another maker's) is set and the adapter's primary GPU is 0.
bool IsOnForeignGpu0(const MgpuDevice* device);
// True unless GPU 0 is foreign, the primary GPU is 0, MgpuConfig::Flags bit 5 is clear and the
// adapter has no link of kind 5.
bool NeedsGpuContexts(const MgpuDevice* device);

// Opens GPU g on first use: its vendor device when it has none, then it is active, and the
// cross-GPU service is loaded for it (then its copy engine and contexts). 0, or the vendor
// device's failure with nothing changed.
UINT EnsureGpuDevice(MgpuDevice* device, UINT gpu);

// The GPU index of a GPU bit, for loops over masks.
inline bool HasGpu(UINT mask, UINT gpu) { return gpu < 32 && ((mask >> gpu) & 1u) != 0; }

}  // namespace tdn
