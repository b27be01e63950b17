// The Direct3D 10/11 multi-GPU device.
//
// The one device object the Direct3D 10/11 runtime sees over a group of linked GPUs. It is not
// allocated here: the runtime allocates kMgpuDevice10Size bytes (the adapter's answer to
// CalcPrivateDeviceSize), hands them over as hDrvDevice, and the adapter's CreateDevice builds
// the object in place (BuildMgpuDevice10). The runtime owns and frees that memory; the deleting
// destructor (slot 194) is called with flags 0 for this flavour.
//
// On top of the shared base it holds each GPU's vendor tables, the runtime's handles and
// callbacks, the callback tables handed to the vendor drivers, the per-GPU shadow state, the
// device and callback locks, the last-error slot and the bookkeeping of the workers and of the
// application extension channel.
#pragma once

#include "adapter/mgpu_adapter10.h"
#include "base/containers.h"
#include "base/tls_slot.h"
#include "base/worker_thread.h"
#include "core/mgpu_device.h"
#include "d3d10/copy_descriptor10.h"
#include "d3d10/gpu_shadow_state.h"
#include "ddi/d3d10umddi.h"
#include "ddi/d3d10umddi_wddm2.h"
#include "ddi/d3d11videoddi.h"
#include "ddi/dxgiddi.h"

#include <atomic>

namespace tdn {

struct GpuStateCreateRecord10;
struct ClearRequest;
struct OverlayPresentRecord;
using GpuClearRecord10 = ClearRequest;

constexpr UINT kHookedKtCallbacks = 65;
constexpr UINT kHookedDxgiCallbacks = 5;
constexpr UINT kDeviceExtensionEntries = 72;
constexpr UINT kZeroVertexOffsets = 16;
constexpr UINT kDeviceFuncEntries = D3D10DDI_DEVICEFUNCS_MAX;  // 176
constexpr UINT kDxgiFuncEntries = 22;
constexpr UINT kVideoFuncEntries = sizeof(D3D11_1DDI_VIDEODEVICEFUNCS) / sizeof(void*);  // 97

// A pointer to an array of event cells (8-byte heap blocks holding one event handle), a cursor
// and a count.
struct EventCellArray {
    HANDLE** Cells;
    UINT Cursor;
    UINT Count;
};

// A zero-filled 8-byte cell holding a new auto-reset, non-signalled, unnamed event; null when
// the cell or the event cannot be made (nothing left behind).
HANDLE* NewEventCell();
// Closes the cell's event and frees the cell; nothing for null.
void CloseEventCell(HANDLE* cell);

// A GPU's vendor video device functions: the valid flag, then the table.
struct GpuVideoFuncTable {
    UINT GpuVideoFuncsValid;
    UINT Reserved;
    D3D11_1DDI_VIDEODEVICEFUNCS Funcs;
};

// The five runtime values of the create arguments.
struct RuntimeCallbackSet {
    HANDLE hRTDevice;
    HANDLE hRTCoreLayer;
    const D3DDDI_DEVICECALLBACKS* KtCallbacks;
    const D3D10DDI_CORELAYER_DEVICECALLBACKS* CoreLayerCallbacks;  // entry 0 pfnSetErrorCb
    const DXGI_DDI_BASE_CALLBACKS* DxgiCallbacks;
};

// A shader-cache session of the layer: the handle the vendor drivers' core-layer session
// callbacks (entries 42-45) are given.
struct ShaderCacheSession {
    class MgpuDevice10* Device;
    void* GpuBlocks[4];       // per GPU the vendor's session block, null where none
    UINT64 RuntimeSession;    // the runtime's handle from its creation arguments
};

// What the per-GPU resource calls of the device need of a resource: the GPUs it lives on, its
// vendor handle on each and the GpuMt batch that last used it there (filled by the resource).
struct ResourceOnGpus {
    UINT GpuMask;
    UINT64 Handles[4];
    INT64 LastUseBatch[4];
};

// The arguments of the vendor device functions 164, 165 and 175 on one GPU (the resources are
// the layer's, each GPU gets its own handle).
struct DeviceFunc164Args {
    MgpuResource* Resource;
    UINT Value;
};
struct DeviceFunc165Args {
    UINT64 A;
    UINT B;
    UINT64 C, D, E, F;
};
struct DeviceFunc175Args {
    MgpuResource* Resource;  // or null
    UINT A;
    UINT OutputId;
    UINT B;
    UINT64 C;
};

// How the device moves between GPUs; set by the entry-set fill, called by the GPU monitor.
using SwitchGpuModeFn = UINT (*)(class MgpuDevice10* device, UINT mode);

class MgpuDevice10 final : public MgpuDevice {
public:
    // The shared base, then the device's own members started empty and both locks made. On
    // zero-filled memory.
    MgpuDevice10(MgpuAdapter10* adapter, UINT gpuCount);

    // The device in the memory of hDrvDevice; null for a null handle.
    static MgpuDevice10* FromHandle(D3D10DDI_HDEVICE handle) { return static_cast<MgpuDevice10*>(handle.pDrvPrivate); }

    // --- slots of the shared base answered by this flavour ------------------------------------
    // Slots 2-4 (gpu_caps10.cpp): the bound depth-stencil and blend descriptions of the block;
    // a target with SyncFlags bit 1 whose first viewport starts off the origin or is smaller.
    BOOL IsDepthStencilWriteEnabled(const MgpuStateBlock* block) override;
    BOOL IsRenderTargetWriteEnabled(const MgpuStateBlock* block, UINT target) override;
    BOOL IsPartialViewport(const MgpuResource* target, const MgpuStateBlock* block) override;
    // Slot 184: at most six surfaces (the record's, then the extra ones) through slot 26.
    void RotatePresentSurfacesOnGpu(UINT gpu, const MgpuSurfaceList* record, MgpuResource* const* extra,
                                    UINT extraCount) override;
    void SetSamplersOnGpu(UINT gpu, UINT stage, UINT firstSlot, const MgpuSlotsRecord* record) override;
    void SetShaderResourcesOnGpu(UINT gpu, UINT stage, UINT firstSlot, const MgpuSlotsRecord* record) override;
    void SetShaderOnGpu(UINT gpu, UINT stage, void* shader) override;
    UINT PresentOnGpu(UINT gpu, void* args) override;
    void UpdateSubresourceUPOnGpu(UINT gpu, void* args) override;
    void ReleaseSharedPayloadOnGpu(UINT gpu, void* args) override;
    // Slot 45: the samplers again, through slot 14.
    void RestoreSamplersOnGpu(UINT gpu, UINT stage, UINT firstSlot, const MgpuSlotsRecord* record) override {
        SetSamplersOnGpu(gpu, stage, firstSlot, record);
    }
    // Slot 131: a FormatTranslator10 of this device on the private heap; null without memory.
    MgpuFormatTranslator* CreateFormatTranslator() override;
    // The per-GPU resource operations (gpu_resources10.cpp): slots 132 and 133 answer 0 with the
    // block in the record's handle, slot 51 answers 0 when the copy was destroyed or queued.
    UINT CreateResourceOnGpu(UINT gpu, void* args) override;
    UINT OpenResourceOnGpu(UINT gpu, void* args) override;
    UINT DestroyResourceOnGpu(UINT gpu, void* args) override;
    void MapOnGpu(UINT gpu, void* args) override;
    void UnmapOnGpu(UINT gpu, void* args) override;
    void ResourceCopyOnGpu(UINT gpu, void* args) override;
    UINT ResourceIsStagingBusyOnGpu(UINT gpu, void* args) override;
    void ReleaseUploadBlockOnGpu(UINT gpu, void* args) override;
    void UploadOnGpu(UINT gpu, void* args) override;
    // The per-GPU copies (gpu_copies10.cpp, records in gpu_copies10.h).
    void CopyResourceOnGpu(UINT gpu, void* args) override;
    void CopySubresourceRegionOnGpu(UINT gpu, void* args) override;
    void ResolveSubresourceOnGpu(UINT gpu, void* args) override;
    void GenerateMipsOnGpu(UINT gpu, void* args) override;
    void CopyStructureCountOnGpu(UINT gpu, void* args) override;
    void DiscardOnGpu(UINT gpu, void* args) override;
    // The vendor's quality levels on GPU g after its recorded work; 0 levels when it cannot answer.
    void CheckMultisampleQualityLevelsOnGpu(UINT gpu, DXGI_FORMAT format, UINT sampleCount, UINT flags, UINT* levels);
    // Slots 186, 187: the runtime's allocations of a resource, under the callback lock.
    UINT AllocateGpuAllocations(void* args) override;
    UINT DeallocateAllocations(void* args) override;
    // Slot 134: one runtime allocation of the private data, behind the resource's private data
    // whose trailer takes the header word and its checksum (the runtime is called without the
    // callback lock); the new allocation handle, 0 on failure or for a block shorter than a
    // trailer.
    D3DKMT_HANDLE AllocateWithPrivateHeader(UINT headerWord, const void* privateData, UINT privateSize,
                                            void* resourcePrivateData, UINT resourcePrivateSize) override;
    // Slot 166: each of the adapter's GPUs' timestamp frequency into frequencies[g], through a
    // timestamp-disjoint query begun, ended and read there. 0, else the first failing GPU's
    // read (the later entries untouched); 1 when the query cannot be made.
    UINT QueryTimestampFrequencies(UINT64* frequencies);
    UINT SyncGpusWithEventQuery(void* args) override { return QueryTimestampFrequencies(static_cast<UINT64*>(args)); }
    // Slot 196: destroys GPU g's vendor device and frees its block; 1 when it has none.
    UINT DestroyDeviceOnGpu(UINT gpu) override;
    // Slot 207: GPU g's vendor device from the kept create arguments; 1 without them.
    UINT CreateGpuDevice(UINT gpu) override;
    // Slot 161: the GPU's video table is valid, for a kind (0-3) whose interface the device
    // speaks; 0 otherwise.
    UINT HasVideoFuncsOnGpu(UINT gpu, UINT kind) override;
    // Slot 162: the application turned extra threads off (create flag bit 0).
    BOOL IsThreadingDisabled() override { return (CreateFlags & 1u) != 0; }
    // Slots 163, 164: the runtime offers the synchronisation callbacks of the first form, of
    // the second form.
    BOOL HasSyncObjectCallbacks() override;
    BOOL HasSyncObject2Callbacks() override;
    // Slot 165: a kernel escape through the runtime's escape callback, under the callback lock;
    // 0 success, 1 failure or no callback.
    UINT Escape(const MgpuEscapeRequest* request) override;
    UINT GetPresentPrivateData(MgpuResource* resource, void* buffer, UINT* size) override;
    // Slot 167.
    BOOL HasGpuMonitor() override { return GpuMonitor != nullptr; }
    // Slot 185: the pacing event cell exists.
    BOOL IsDdiPacingActive() override { return DdiPacingEvent != nullptr; }
    // Slot 192.
    BOOL IsKmdVersionAtLeast2200() override;
    // Slot 193: the window of a present whose kind carries one (the window its context keeps),
    // else null.
    HWND GetPresentWindow(const MgpuPresentWindowRecord* record) override;
    // Slot 194: the destructor; bit 0 of flags also frees the object's bytes to the private heap.
    void DeletingDestructor(UINT flags) override;
    // Slot 195: stops the GPU monitor.
    void BeginTeardown() override;
    // Slot 197: clears extension state k (0..3) for each set bit k of the flags.
    void ResetExtensionState(UINT flags);
    void ResetExtensionState() override { ResetExtensionState(0xFu); }
    // Slot 198: the synchronisation handle of a context record (the u32 after its first 8
    // bytes); 0 from 0xB000F on and for no context.
    D3DKMT_HANDLE GetSyncObjectHandle(UINT64 context) override;
    // Slot 199: the context handle in the runtime's own device object.
    UINT64 GetRuntimeContextHandle(UINT gpu, UINT flags) override;
    D3DKMT_HANDLE CreateSynchronizationObject(const MgpuSyncObjectRequest* request) override;
    UINT WaitForSynchronizationObject(D3DKMT_HANDLE object, UINT64 context) override;
    UINT SignalSynchronizationObject(D3DKMT_HANDLE object, UINT64 context) override;
    D3DKMT_HANDLE CreateSynchronizationObject2(const MgpuSyncObjectRequest* request, UINT64 value) override;
    UINT WaitForSynchronizationObject2(D3DKMT_HANDLE object, UINT64 context) override;
    UINT SignalSynchronizationObject2(D3DKMT_HANDLE object, UINT64 context) override;
    UINT DestroySynchronizationObject(D3DKMT_HANDLE object) override;

    // --- tiled resources, markers, residency and the later device functions (gpu_tiled10.cpp) -
    // Slot 97: (resource, resource, const UINT* flags or null, unused, out): 0 without asking the
    // vendor when either resource is missing on the GPU.
    void CheckDirectFlipSupportOnGpu(UINT gpu, const void* a, const void* b, const void* c, const void* d,
                                     UINT* supported) override;
    // Slots 92-94: 1 when the vendor lacks the function or fails it; offer and reclaim run after
    // the GPU's worker ran dry. Slot 94's argument is four u32: target, duration, two answers.
    UINT OfferResourcesOnGpu(UINT gpu, void* args) override;
    UINT ReclaimResourcesOnGpu(UINT gpu, void* args) override;
    UINT CheckPresentDurationSupportOnGpu(UINT gpu, void* args) override;
    // Slots 168-174: the tiled-resource records with GPU g's handles, after its worker ran dry;
    // slot 174 answers 1 when the vendor reported an error during the resize.
    void UpdateTileMappingsOnGpu(UINT gpu, void* args) override;
    void CopyTileMappingsOnGpu(UINT gpu, void* args) override;
    void CopyTilesOnGpu(UINT gpu, void* args) override;
    void UpdateTilesOnGpu(UINT gpu, void* args) override;
    void TiledResourceBarrierOnGpu(UINT gpu, void* args) override;
    void GetMipPackingOnGpu(UINT gpu, void* args) override;
    UINT ResizeTilePoolOnGpu(UINT gpu, void* args) override;
    // Slots 177, 178, 181, 182: queued when the GPU has a worker; 0, or 1 for a GPU that cannot
    // be called. Slot 180: the trim flags (UINT*), queued (0) or the vendor's answer mapped.
    UINT SetMarkerModeOnGpu(UINT gpu, void* args) override;
    UINT SetMarkerOnGpu(UINT gpu, void* args) override;
    UINT TrimResidencySetOnGpu(UINT gpu, void* args) override;
    void AcquireResourceOnGpu(UINT gpu, void* args) override;
    void ReleaseResourceOnGpu(UINT gpu, void* args) override;

    // --- the per-GPU dispatch (gpu_state10.cpp, gpu_objects10.cpp, gpu_queries10.cpp) --------
    void SetViewportsOnGpu(UINT gpu, const MgpuRectsRecord* record) override;
    void SetScissorRectsOnGpu(UINT gpu, const MgpuRectsRecord* record) override;
    void SetBlendStateOnGpu(UINT gpu, const MgpuBlendRecord* record) override;
    void SetDepthStencilStateOnGpu(UINT gpu, const MgpuDepthStencilRecord* record) override;
    void SetRasterizerStateOnGpu(UINT gpu, void* const* state) override;
    void SetInputLayoutOnGpu(UINT gpu, void* const* layout) override;
    void SetUnorderedAccessViewsOnGpu(UINT gpu, const MgpuUavRecord* record) override;
    void SetRenderTargetsOnGpu(UINT gpu, const MgpuRenderTargetsRecord* record, UINT restoring) override;
    void SetIndexBufferOnGpu(UINT gpu, const void* indexBuffer) override;
    void SetVertexBuffersOnGpu(UINT gpu, UINT firstSlot, const MgpuVertexBuffersRecord* record) override;
    void SetTopologyOnGpu(UINT gpu, UINT topology) override;
    void SetConstantBuffersOnGpu(UINT gpu, UINT stage, UINT firstSlot, UINT count, BOOL hasRange,
                                 const MgpuStageState* stored) override;
    void SetStreamOutputTargetsOnGpu(UINT gpu, const MgpuStreamOutRecord* record) override;
    void SetPredicationOnGpu(UINT gpu, void* args) override;
    void DrawOnGpu(UINT gpu, void* args) override;
    void DispatchOnGpu(UINT gpu, void* args) override;
    void ClearOnGpu(UINT gpu, void* args) override;
    void DestroyShaderOnGpu(UINT gpu, UINT shaderKind, UINT64 handle) override;
    UINT64 CreateShaderOnGpu(UINT gpu, void* args) override;
    UINT64 CreateElementLayoutOnGpu(UINT gpu, void* args) override;
    void DestroyElementLayoutOnGpu(UINT gpu, UINT64 handle) override;
    UINT64 CreateQueryOnGpu(UINT gpu, void* args) override;
    void DestroyQueryOnGpu(UINT gpu, void* args) override;
    void QueryBeginOnGpu(UINT gpu, void* args) override;
    void QueryEndOnGpu(UINT gpu, void* args) override;
    UINT QueryGetDataOnGpu(UINT gpu, void* args) override;
    // Slot 55: (context type or 0xFF000000, flags; bit 2 queues the flush); returns 1.
    UINT FlushOnGpu(UINT gpu, UINT contextType, UINT flags) override;
    UINT GetQueryDataSize(UINT type) override;
    // Slot 176: one GPU's answer merged into the accumulated answer (the third argument).
    UINT MergeQueryResults(UINT type, void* gpuData, const void* accumulated) override;
    // Device-level per-GPU operations: the indirect dispatch, the hazards, the state objects
    // (the create functions write the block or null to *out and return out).
    void DispatchIndirectOnGpu(UINT gpu, void* argumentBuffer, UINT offset);
    // The view clear of the clear kinds 0x20-0x400 (slot 43 forwards them): the vendor's
    // ClearView with the handle type of the kind, the colour and the rectangles, queued with a
    // copy of the rectangles when the GPU has a worker.
    void ClearViewOnGpu(UINT gpu, const GpuClearRecord10* record);
    void ResourceReadAfterWriteHazardOnGpu(UINT gpu, void* resource);
    void ShaderResourceViewReadAfterWriteHazardOnGpu(UINT gpu, void* view, void* resource);
    void** CreateBlendStateOnGpu(void** out, UINT gpu, const GpuStateCreateRecord10* record);
    void** CreateDepthStencilStateOnGpu(void** out, UINT gpu, const GpuStateCreateRecord10* record);
    void** CreateRasterizerStateOnGpu(void** out, UINT gpu, const GpuStateCreateRecord10* record);
    void** CreateSamplerOnGpu(void** out, UINT gpu, const GpuStateCreateRecord10* record);
    void DestroyBlendStateOnGpu(UINT gpu, void* block);
    void DestroyDepthStencilStateOnGpu(UINT gpu, void* block);
    void DestroyRasterizerStateOnGpu(UINT gpu, void* block);
    void DestroySamplerOnGpu(UINT gpu, void* block);

    // --- presentation on one GPU (gpu_present10.cpp, records in gpu_present10.h) -------------
    // Slot 26: rotates the identities of a flip chain on the GPU (or every GPU that holds it).
    void RotateResourceIdentitiesOnGpu(UINT gpu, void* args) override;
    // The vendor's rotation of count vendor handles of GPU g (the resource and allocation
    // identity swaps, which exchange the layer's identities themselves).
    void RotateHandleIdentitiesOnGpu(UINT gpu, UINT count, const UINT64* handles);
    // Slot 56: the vendor's HRESULT, after the GPU's worker ran dry.
    HRESULT ResolveSharedResourceOnGpu(UINT gpu, void* args) override;
    // Slot 101: the vendor's answer as a result code; the next present is not queued.
    UINT SetDisplayModeOnGpu(UINT gpu, void* args) override;
    // Slot 188: the mask ANDed with the GpuMask of every resource of a GpuRotateRecord10.
    UINT IntersectResourceGpuMasks(UINT mask, const void* args) override;
    // The vendor's gamma capabilities on GPU g, after its worker ran dry.
    HRESULT GetGammaCapsOnGpu(UINT gpu, const DXGI_DDI_ARG_GET_GAMMA_CONTROL_CAPS* runtimeArgs);
    // The pfnPresent1 route of slot 23 (a GpuPresentRecord10 of kind 3).
    void Present1OnGpu(UINT gpu, const struct GpuPresentRecord10& record);
    // The ring of outstanding queued presents: waits for the oldest when the ring is full; adds
    // one; waits for every one, oldest first. The chain events' cells for the next queued present.
    void ThrottleGpuPresents();
    void PushGpuPresent(UINT gpu, HANDLE* doneEvent);
    void DrainGpuPresents();
    void NextPresentChainEvents(HANDLE** waitEvent, HANDLE** signalEvent);
    // Slots 24 and 25 and the WDDM 2.2 form (gpu_overlay10.cpp): an OverlayPresentRecord on GPU
    // g (slot 24 dispatches kinds 3 and 4), at once or queued to the GPU's worker with copies of
    // what the vendor reads; the WDDM 2.2 form always at once.
    void PresentMultiplaneOverlayOnGpu(UINT gpu, void* args) override;
    void PresentMultiplaneOverlay1OnGpu(UINT gpu, void* args) override;
    void PresentMultiplaneOverlay1WDDM2_2OnGpu(UINT gpu, const OverlayPresentRecord* record);

    // --- views and the device's own state objects (view_objects10.cpp, state_objects10.cpp) ---
    // Slot 60: GPU g's vendor view of an MgpuViewCreateArgs (the video views through the GPU's
    // video table, its worker paused); 1 success (or a kind without a vendor view), 0 when the
    // size is 0 or memory is short. Slot 61: an MgpuViewDestroyArgs (video views after a drain).
    UINT64 CreateViewOnGpu(UINT gpu, void* args) override;
    void DestroyViewOnGpu(UINT gpu, void* args) override;
    // Slots 123-126: a state object of the layer's description; the address of its kept
    // description, or null. Slots 127-130: that address back (null accepted).
    void* CreateBlendState(const void* desc) override;
    void* CreateDepthStencilState(const void* desc) override;
    void* CreateRasterizerState(const void* desc) override;
    void* CreateSamplerState(const void* desc) override;
    void DestroyBlendState(void* desc) override;
    void DestroyDepthStencilState(void* desc) override;
    void DestroyRasterizerState(void* desc) override;
    void DestroySamplerState(void* desc) override;
    // Slot 155: a resource the layer makes for itself (MgpuResource10) from a description; one
    // mip level of the description's size; null on failure.
    void* CreateInternalResource(void* args) override;
    // Slot 156: an element layout (MgpuElementLayout10) from an ElementLayoutRequest10; null on
    // failure.
    void* CreateElementLayoutObject(void* args) override;
    // Slot 157: a shader (MgpuShader) from a 32-byte MgpuObjectCreateDesc whose ShaderKind is the
    // stage 0-5; null on failure.
    void* CreateShaderObject(void* args) override;
    // Slot 136: rebuilds CopyDescriptor from a BlitRecord10 (valid until the next call); its
    // copy request, or null without a record.
    const MgpuCopyRecord* BuildBltDescriptor(void* args) override;

    // --- the flavour's own slots, after the base's 208 -----------------------------------------
    /* 208 */ virtual void DeviceFunc165OnGpu(UINT gpu, void* args);
    /* 209 */ virtual void VideoFunc81OnGpu(UINT gpu, void* args);
    /* 210 */ virtual void VideoFunc82OnGpu(UINT gpu, void* args);
    /* 211 */ virtual void VideoFunc84OnGpu(UINT gpu, void* args);
    /* 212 */ virtual void VideoFunc85OnGpu(UINT gpu, void* args);
    /* 213 */ virtual void VideoFunc83OnGpu(UINT gpu, void* args);
    /* 214 */ virtual void VideoFunc86OnGpu(UINT gpu, void* args);
    /* 215 */ virtual void VideoFunc87OnGpu(UINT gpu, void* args);
    /* 216 */ virtual void VideoFunc88OnGpu(UINT gpu, void* args);
    /* 217 */ virtual void VideoFunc89OnGpu(UINT gpu, void* args);
    /* 218 */ virtual void VideoFunc90OnGpu(UINT gpu, void* args);
    /* 219 */ virtual void VideoDecoderBeginFrameWDDM2_4OnGpu(UINT gpu, void* args);
    /* 220 */ virtual void VideoFunc83WDDM2_4OnGpu(UINT gpu, void* args);
    /* 221 */ virtual void NegotiateCryptoSessionKeyExchangeWDDM2_4OnGpu(UINT gpu, void* args);
    /* 222 */ virtual void VideoFunc96OnGpu(UINT gpu, void* args);
    /* 223 */ virtual void DeviceFunc164OnGpu(UINT gpu, void* args);
    // Vendor device function 167 with the value, queued when the GPU has a worker; 174 with the
    // object's handle on the GPU (0 without one), the worker paused around it.
    /* 224 */ virtual void DeviceFunc167OnGpu(UINT gpu, UINT value);
    /* 225 */ virtual void DeviceFunc174OnGpu(UINT gpu, MgpuResource* object, UINT a, UINT outputId, UINT b, UINT64 c);
    /* 226 */ virtual void DeviceFunc175OnGpu(UINT gpu, void* args);
    /* 227 */ virtual void CreateShaderCacheSessionOnGpu(UINT gpu, void* args);
    /* 228 */ virtual void DestroyShaderCacheSessionOnGpu(UINT gpu, void* args);
    /* 229 */ virtual void SetShaderCacheSessionOnGpu(UINT gpu, void* args);

    // --- one answer for the group of GPUs (gpu_caps10.cpp) ------------------------------------
    // The DXGI gamma caps from the GPUs that drive the outputs: the lowest alone, or (LD mode)
    // every display GPU from the highest down, each followed by the gamma escape.
    HRESULT GetGammaCaps(DXGI_DDI_ARG_GET_GAMMA_CONTROL_CAPS* args);
    // Render-target support where every GPU of the adapter has it, every other capability where
    // one GPU of the adapter has it; the not-supported flag alone when any GPU answers it.
    void CheckFormatSupport(DXGI_FORMAT format, UINT* support);
    // The fewest levels of the GPUs of an asymmetric pair, else the lowest GPU's answer.
    void CheckMultisampleQualityLevels(DXGI_FORMAT format, UINT sampleCount, UINT flags, UINT* levels);
    // Vendor device function 167 on every GPU of the adapter; 174 on the lowest GPU of the output.
    void DeviceFunc167(UINT value);
    void DeviceFunc174(MgpuResource* object, UINT a, UINT outputId, UINT b, UINT64 c);
    // Before an EpMt present is queued or run: the periodic escape, the frame-latency escape or
    // queued limit, and the wait for the frame query of this present index.
    void PresentSync(UINT flipPresent, UINT surfaceFlag);
    // 1 when this call's periodic escape made the kernel driver ask for synchronous presents.
    UINT PeriodicKmdEscape();

    // Initialises the new device for the create arguments, the adapter's cross-GPU services and
    // its multi-GPU mode; 0 on success.
    UINT Init(D3D10DDIARG_CREATEDEVICE* args, const QopServiceTable* services, UINT mode);

    // Keeps the runtime's handles and callback tables of the create arguments.
    void TakeRuntimeCallbacks(const D3D10DDIARG_CREATEDEVICE* args);

    // The GpuMt workers the settings allow for the mode, GPU g's queue, the present events and
    // the present ring.
    void CreateGpuMtWorkers(UINT mode);
    // Close and free every event cell of the array, then the array; nothing without one.
    void DestroyPresentChainEvents();
    void DestroyPresentDoneEvents();
    // Tells the kernel driver how the application stands on the GPUs: kind 0 at creation on a
    // switchable topology and after a move, kind 1 (with the monitor's wake events) when the
    // monitor starts. Nothing is sent without memory; the answer is not used.
    void SendAppStateEscape(UINT kind);
    // The open (0x1000903) or close (0x1000A03) notification of a device with workers.
    void SendThreadingNotification(UINT code);

    // --- small members -----------------------------------------------------------------------
    // The GPU's vendor device handle; a null handle of a pending GPU first opens the GPU.
    UINT64 GetGpuDevice(UINT gpu);
    // The oldest block of PresentDataRing under its lock (blocks start with their u32 size);
    // null when the ring is empty or missing.
    void* PopPresentPrivateData();
    // The DXGI SetResourcePriority on each GPU of the resource, after its worker ran dry: the
    // first failure ends it; E_FAIL for a resource on no GPU.
    HRESULT SetResourcePriority(const ResourceOnGpus& resource, UINT priority);
    // The resource is busy on any of its GPUs: a GPU whose worker has not run the resource's
    // last batch counts as busy without asking its driver; the others are asked with their
    // worker paused around the one call.
    BOOL ResourceIsStagingBusy(const ResourceOnGpus& resource);
    // The entry points' error path: this thread's last error, then the runtime's error callback.
    void SetDdiError(HRESULT hr);
    // The GPU's shadow record, null when the GPU's shadow is off.
    GpuShadowState* ShadowRecord(UINT gpu) { return ShadowRecordOf(ShadowStates, ShadowStateEnabled, gpu); }
    void ShadowSetConstantBuffers(UINT gpu, UINT stage, UINT start, UINT count, const UINT64* buffers,
                                  const UINT* firstConstants, const UINT* numConstants);

    // --- own fields, in order ------------------------------------------------------------------
    UINT IgnoreErrors[kShadowGpus] = {};
    UINT ShadowStateEnabled[kShadowGpus] = {};
    GpuShadowState ShadowStates[kShadowGpus];
    UINT SyncPresentCount = 0;
    PtrRing PresentMarkRing = {};
    PtrRing GpuPresentRing = {};
    UINT64 RotateBatchId = 0;
    UINT64 ModeSwitchBatchId = 0;
    // The GPU-mode switch the EpMt worker has not run yet: 1 moves the application to GPU 0,
    // 2 to GPU 1, 0 none. Written by the worker, read by the application's threads.
    std::atomic<UINT> QueuedModeSwitch{0};
    UINT DeferredEpMtCallback = 0;
    UINT DeferredGpuMtCallback = 0;
    UINT PresentIndex = 0;
    UINT PresentCountdown = 0;
    EventCellArray PresentChainEvents = {};
    EventCellArray PresentDoneEvents = {};
    WorkerThread* GpuMonitor = nullptr;
    SwitchGpuModeFn SwitchGpuMode = nullptr;
    UINT DdiInterface = 0;
    UINT ThreadingFlags = 0;
    UINT CreateFlags = 0;
    RuntimeCallbackSet RuntimeCallbacks = {};
    D3D10DDIARG_CREATEDEVICE* CreateArgsCopy = nullptr;
    void* GpuDeviceFuncs[kShadowGpus][kDeviceFuncEntries] = {};
    void* GpuDxgiFuncs[kShadowGpus][kDxgiFuncEntries] = {};
    UINT GpuDdiInterface[kShadowGpus] = {};
    UINT64 SubObjectPointer = 0;
    PFND3D10DDI_RETRIEVESUBOBJECT GpuRetrieveSubObject[kShadowGpus] = {};
    GpuVideoFuncTable GpuVideoFuncs[kShadowGpus] = {};
    void* HookedKtCallbacks[kHookedKtCallbacks] = {};
    void* HookedCoreLayerCallbacks[D3DDDI_CORELAYER_CALLBACKS_MAX] = {};
    void* HookedDxgiCallbacks[kHookedDxgiCallbacks] = {};
    TlsSlot* LastErrorTls = nullptr;
    CRITICAL_SECTION CallbackLock;
    CRITICAL_SECTION DeviceLock;
    CountedPtrRing ExtResourceRing = {};
    void* DeviceExtensionTable[kDeviceExtensionEntries] = {};
    void* ExtResource0 = nullptr;
    void* ExtResource1 = nullptr;
    UINT EpMtPresentDataSize = 0;
    UINT64* ExtensionGpuState = nullptr;  // four u64 states
    UINT EscapeCounter = 0;
    UINT PresentRequest = 0;
    UINT* DeferredContextSizes = nullptr;  // {chunk size, chunk count}, zero-filled heap block
    HANDLE* DdiPacingEvent = nullptr;      // the pacing event cell; pacing is off without it
    UINT numDraws = 0;        // draws recorded in this frame while pacing is on
    UINT numDrawsToSync = 0;  // the draw count at which the next pacing checkpoint is taken
    float DdiPacingDrawFraction = 0.0f;  // the share of a frame's draws at which the next checkpoint falls
    UINT PrimaryCreatedFlag = 0;  // a primary or presentable resource was made since the last present
    UINT64 ZeroVertexOffsets[kZeroVertexOffsets] = {};
    TlsSlot* ExtensionTls = nullptr;  // borrowed index: never freed
    // Set when the open notification was sent at creation: the destructor sends the close.
    UINT OpenNotificationSent = 0;
    CopyDescriptor10 CopyDescriptor = {};
    UINT64 RuntimeVideoValue = 0;  // the runtime's value of a RetrieveSubObject request of kind 1
    // Vendor errors handed on to the runtime's error callback: an entry that counts one on its
    // way has failed in the runtime's eyes, whatever it made afterwards.
    std::atomic<UINT> RuntimeErrorsReported{0};
    // How the application's threads met the EpMt worker, for the device's closing summary line:
    // stalls, drains and waits for one batch, and presents queued for the worker or run at once.
    struct EpMtFigureCounts {
        std::atomic<UINT> Stalls{0};
        std::atomic<UINT> Drains{0};
        std::atomic<UINT> Waits{0};
        std::atomic<UINT> QueuedPresents{0};
        std::atomic<UINT> SyncPresents{0};
    } EpMtFigures;

private:
    ~MgpuDevice10();
    // The placeholder of a per-GPU operation that is not served yet: E_NOTIMPL to the runtime,
    // and a debug line naming the operation.
    void NotServed(const char* operation);
};

// The interface every gate of the device compares with, from the one the runtime asked for.
UINT NormaliseDdiInterface(UINT iface);
// The gates' level test (levels 0-2 exactly 10.0, 10.1, 11.0; 3-10 at least 11.1 .. WDDM 2.6
// among the normalised values; 11 exactly 0xB0027).
UINT IsDdiInterfaceAtLeast(UINT iface, UINT level);
// The threading flags of the create flags for a normalised interface.
UINT ThreadingFlagsFor(UINT ddiInterface, UINT createFlags);
// The DXGI present private-data bytes the queued presents copy.
UINT EpMtPresentDataSizeFor(MgpuAdapter* adapter, UINT givenInterface);
// The entry points must take DeviceLock.
BOOL NeedsDeviceLock(MgpuDevice10* device);

// Escape codes of the notifications a device with workers sends.
constexpr UINT kEscapeThreadingOpen = 0x1000903;
constexpr UINT kEscapeThreadingClose = 0x1000A03;
// The status escape a vendor driver sends, answered by the layer itself.
constexpr UINT kEscapeMgpuStatus = 0x8000103;
// The application-state escape (code kEscapeGpuState) and its sub-code.
constexpr UINT kSubCodeAppState = 0x22000D;

// The adapter information says the kernel-mode driver's interface is at least 0x2400.
BOOL IsKmdInterfaceAtLeast2400(MgpuAdapter* adapter);

// Fits the runtime's device memory.
static_assert(sizeof(MgpuDevice10) <= kMgpuDevice10Size, "the device fits the runtime's device memory");

// The state block and six stage records of a new device, appended to StateBlocks and made
// current. False, with nothing left behind, when any of the seven blocks cannot be allocated.
bool CreateFirstStateBlock(MgpuDevice* device);

// Frees every state block of StateBlocks with its stage records (the blocks made by
// CreateFirstStateBlock) and empties the list; no block is current afterwards.
void FreeStateBlocks(MgpuDevice* device);

}  // namespace tdn
