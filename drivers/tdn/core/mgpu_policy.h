// The operations of the device's policy that the device core calls.
//
// The policy decides on which GPUs objects are made and calls run. It lives in a folder above
// the core, so the core holds only this interface and a factory seam: the policy folder
// registers its factory (and the draw and render-target hooks of MgpuPolicyHooks) and
// MgpuPolicy::Create reaches it. Without a registered factory no policy is made.
#pragma once

#include "base/containers.h"
#include "base/heap.h"
#include "core/mgpu_resource.h"
#include "win32/win32.h"

namespace tdn {

class MgpuDevice;
class MgpuResource;
struct MapRequest;
struct MgpuQuery;
struct MgpuResourceDesc;
struct ResourcePolicyRecord;
struct MgpuQueryDesc;
struct MgpuQueryDataRequest;
struct HashTable;
struct HudTextSurface;
struct PresentSyncHolder;
class MgpuSyncObject;

// The allocation reference that keys present synchronisation: a value and its bit word.
struct AllocationRef {
    UINT64 Value;
    UINT Bits;
    UINT Reserved;
};
static_assert(sizeof(AllocationRef) == 16, "16 bytes");

// A value of the policy's sync tables: the one object it holds.
struct PolicySyncHolder {
    class MgpuSyncObject* Object;
};

// The value-destroy function of the tables of PolicySyncHolder: the object destroyed, the
// holder freed.
void DestroySyncHolder(void* value);

// A key of SyncObjectTable: the allocation, the object's kind (0 or 1) and a zero word.
struct PolicySyncKey {
    AllocationRef Ref;
    UINT Kind;
    UINT Zero;
};
static_assert(sizeof(PolicySyncKey) == 24, "24-byte keys");

// The arguments of MgpuPolicy::Init.
struct PolicyInitArgs {
    UINT Flags;     // bit 0 becomes the device's DeviceFlags bit 0
    UINT FirstGpu;  // the GPU made current
};

// PresentFlags bits set once by Init.
enum : UINT {
    kPresentFlagForeignGpu0 = 1u << 2,     // also: staging surfaces in video memory
    kPresentFlagEscapeAnswered = 1u << 3,  // cleared when a video-memory staging surface fails
};

// PresentFlags bits the present paths keep.
enum : UINT {
    kPresentFlagFullScreen = 1u << 0,
    kPresentFlagSeveralOutputs = 1u << 1,   // primaries on two outputs
    kPresentFlagSharedResources = 1u << 4,  // shared non-present resources exist
    kPresentFlagDoubleBuffered = 1u << 5,
    kPresentFlagCrossAdapterDisplay = 1u << 6,
    kPresentFlagExactStagingWidth = 1u << 7,
    kPresentFlagCrossAdapterNative = 1u << 8,
    kPresentFlagKeyedPresentSync = 1u << 9,
};

struct MgpuStateBlock;
struct MgpuStageState;
struct DrawDesc;
struct DispatchDesc;
struct ClearRequest;
struct ResolveRequest;
struct DiscardRequest;
struct StructureCountRequest;
struct PresentRecord;
struct RotateRequest;

// Why a resource is made valid on GPUs: the low 24 bits of a request's reason (they go into the
// transfer log); the top 8 bits are the caller's class.
enum : UINT {
    kReasonPartialUpdate = 1,        // UpdateSubresourceUP with a partial update
    kReasonResolveSource = 2,        // ResolveSubresource source
    kReasonGenMips = 3,              // GenMips
    kReasonCpuLock = 4,              // CPU lock
    kReasonExtensionCommand = 5,     // driver extension command 4/1
    kReasonStructureCountSource = 6,  // CopyStructureCount source
    kReasonStructureCountDest = 7,   // CopyStructureCount destination
    kReasonStageView = 8,            // shader-resource view of a shader stage
    kReasonViewList = 9,             // a view of a view list
    kReasonClearTarget = 10,         // a bound target before a partial clear
    kReasonConstantBuffer = 11,      // constant buffer of a shader stage
    kReasonVertexBuffer = 12,        // vertex buffer
    kReasonIndexBuffer = 13,         // index buffer
    kReasonCopySource = 14, kReasonCopyDestination = 15,  // a copy's source; its destination, partly written
    kReasonIndirectDrawArgs = 16,    // indirect-argument buffer of an indirect draw
    kReasonIndirectDispatchArgs = 17,  // indirect-argument buffer of an indirect dispatch
    kReasonViewLayerResource = 18,   // a view's layer-owned resource
    kReasonCopyTilesSource = 20,     // the source of CopyTiles
    kReasonMigration = 21,           // the application moves to GPU 0
    kReasonExtraDrawBuffer = 26,     // the extra buffer of the other draw kinds
    // The classes.
    kReasonCodeMask = 0xFFFFFFu,
    kReasonClassMask = 0xFF000000u,
    kReasonClassDraw = 0x1000000u,
    kReasonClassDrawAlt = 0x2000000u,
    kReasonClassDispatch = 0x3000000u,
};

// One transfer-log entry per resource description, refreshed at each logged transfer.
struct XferLogRecord {
    UINT64 ResourceId;
    MgpuCommonDesc Description;
    UINT TransferCount;
    UINT GpuValidMask;  // before the transfer
    UINT PolicyFlags, SyncFlags, FenceOps, PolicyExtra;
    UINT PlacementKind;
    UINT Reason;
    UINT ApiWord;
    UINT XferType;
    PtrList Details;
};

// The application's bracket of one resource's use in a frame (begin of access, end of writes,
// end of access): the resource and its access list of count entries, each a region of one
// subresource pair (a rectangle or the whole subresource) with flags bit 0 set; no entries
// stand for the whole resource.
struct XferAccessArgs {
    MgpuResource* Resource;
    const struct TransferRegion* Entries;
    UINT Count;
};

// The application's read of the transfer log: its array of count entries of
// kXferLogEntryBytes (null: only the number of records is asked) and the count, which the
// read replaces with the number written.
struct XferLogRequest {
    BYTE* Entries;
    UINT* Count;
};
constexpr UINT kXferLogEntryBytes = 56;

// MgpuPolicy::Flags bits.
enum : UINT {
    kPolicyFlagGpu0Copies = 1u << 2,
    kPolicyFlagRetryRing = 1u << 3,
};

// Flush flag bit 4: the flush reaches the policy's own GpuMask.
constexpr UINT kFlushPolicyMask = 1u << 4;

struct MgpuViewDesc;
struct MgpuRenderTargetsRecord;
struct OverlayPresentRecord;
struct PresentBltRecord;
struct TileMappingUpdateArgs;
struct TileMappingCopyArgs;
struct TileCopyArgs;
struct TileUpdateArgs;
struct TiledBarrierArgs;
struct MipPackingArgs;
struct TilePoolResizeArgs;
struct PresentDataArgs;

struct XferStagingSet;

// A present copy of a surface to the GPU that shows it (BltPresentSurface, the kinds'
// BltToDisplayGpu).
struct PresentBltRecord {
    UINT SyncKind;  // the render GPU's present-sync answer; the source side's staging flags
    PresentRecord* Args;
    UINT SurfaceIndex;
    UINT SourceGpu;
    UINT DestGpu;
    UINT OtherGpu;  // the GPU the staging synchronisation after the copy pairs with
    const UINT* Box;  // a region of the display, or null for the whole surface
    XferStagingSet* StagingOut;
    UINT OtherFlags;
    UINT ResultFlags;
};
// PresentBltRecord::ResultFlags.
enum : UINT {
    kBltWentDirect = 1u << 0,
    kBltScrambledRegion = 1u << 1,
    kBltSyncThroughStaging = 1u << 2,
    kBltWantsStaging = 1u << 3,
};

class MgpuPolicy : public HeapObject {
public:
    MgpuPolicy(const MgpuPolicy&) = delete;
    MgpuPolicy& operator=(const MgpuPolicy&) = delete;

    // The registered factory's policy of this kind for the device, or null (no factory, a kind
    // that makes no policy, no memory).
    static MgpuPolicy* Create(MgpuDevice* device, UINT kind);
    // Frees the logo, the text bitmap, the sync tables and the transfer log, then Delete(1);
    // nothing for null.
    static void Destroy(MgpuPolicy* policy);

    // The base initialisation: DeviceFlags bit 0, the first GPU, the logo size, the status
    // display's permissions, PresentFlags bits 2 and 3, the cleared present records, the sync
    // table and the line mode.
    void Init(const PolicyInitArgs* args);

    // ---- The operations, in slot order. Pure ones are every kind's own; the others carry the
    // behaviour a kind keeps unless it says otherwise. Where the answer belongs to the
    // application's sync objects, the present copies or the status display, which the base does
    // not keep, it answers no: false, 0 or failure.

    // Before a DDI object, internal resource or resource is destroyed: the shadowed state
    // replayed to the adapter's GPUs outside the policy's mask.
    virtual void OnObjectDestroy(const void* /*object*/) { ReplayStateToGpusLeavingMask(); }
    // The shadowed state replayed to every GPU of the adapter (after an application moves).
    virtual void ReplayStateToAllGpus() { ReplayStateToAdapterGpus(); }
    // Fills the zeroed record of a new resource: its GPU masks, placement and policy words.
    virtual void ClassifyResource(const MgpuResourceDesc* desc, ResourcePolicyRecord* record) = 0;
    // After a resource was registered with the device.
    virtual void OnResourceRegistered(MgpuResource* /*resource*/) {}
    // Before a resource's allocations are released; every kind ends with ForgetResource.
    virtual void OnResourceDestroy(MgpuResource* resource) = 0;
    // A GPU copy on the GPUs the policy chooses, the record passed on unchanged.
    virtual void CopyResource(const struct MgpuCopyRecord* copy) = 0;
    // An update from CPU memory: a partial update reads the destination's valid contents first;
    // the destination is valid afterwards only where it was updated.
    virtual void UpdateSubresourceUP(const struct MgpuUploadRecord* upload) { BaseUpdateSubresourceUP(upload); }
    // The mip levels of a shader-resource view (the record's first member) made on the GPUs of
    // the policy's mask (the resource's own with placement kind 1), from valid contents.
    virtual void GenMips(void* args) { BaseGenMips(args); }
    // The resolve on the destination's GPUs from a source valid there.
    virtual void ResolveSubresource(ResolveRequest* request) { BaseResolveSubresource(request); }
    // Each view keeps the clear while a GPU monitor is on; the clear on each GPU of GpuMask, a
    // GPU that cleared a shared target flushed after it.
    virtual void Clear(ClearRequest* request) { BaseClear(request); }
    // A present: the policy's result (0 success).
    virtual UINT Present(PresentRecord* record) = 0;
    virtual BOOL TracksPrimaryFlipChain() { return FALSE; }
    virtual void RotateResourceIdentities(RotateRequest* request) = 0;
    // The hidden counter of an unordered-access view copied into a buffer on the policy's GPUs.
    virtual void CopyStructureCount(StructureCountRequest* request) { BaseCopyStructureCount(request); }
    // FlushOnGpu on each GPU of GetFlushGpuMask (GpuMask with flags bit 4): 1 when at least one
    // GPU's flush answered 0 (success), else 0.
    virtual UINT Flush(UINT flags, UINT mode) { return BaseFlush(flags, mode); }
    // The shared resource's handle resolved on each GPU of GpuMask.
    virtual void ResolveSharedResource(void* handle) { BaseResolveSharedResource(handle); }
    // A discarded resource or view: valid (its contents undefined) on the GPUs that discard it.
    virtual void Discard(DiscardRequest* request) { BaseDiscard(request); }
    // The first non-zero answer of the GPUs of GpuMask, else the last (1 with no GPU).
    virtual UINT RetrieveSubObject(void* args) { return BaseRetrieveSubObject(args); }
    // 1 when that GPU needs a cross-GPU copy engine.
    virtual UINT NeedsCopyEngine(UINT /*gpu*/) { return 0; }
    // Non-zero under alternate-frame rendering.
    virtual UINT IsAfrEnabled() { return 0; }
    // 1 when a present with these two arguments is a windowed AFR present (Direct3D 9 routing).
    virtual UINT IsWindowedAfr(const void* /*a*/, const void* /*b*/) { return 0; }
    virtual BOOL UsesSharedEngine() { return FALSE; }
    // The application's choice of transfer and work masks.
    virtual void SetFtMask(UINT /*mask*/) {}
    virtual void SetGpuMask(UINT /*mask*/) {}
    // An application-driven transfer between two resources: E_FAIL without a kind that runs one.
    virtual HRESULT TransferResource(const void* /*args*/) { return E_FAIL; }
    virtual void OnExtEntry53(MgpuResource* /*resource*/) {}
    // The application's own semaphores through the runtime's callbacks, after the GPU workers
    // ran what they hold: the handle of a new one (0 on failure), its destruction, and a wait
    // (1 success, else 0) or signal on a GPU's render or copy-engine context. Only handles
    // this policy made are served.
    virtual UINT CreateSyncObject(UINT initialCount) { return BaseCreateSyncObject(initialCount); }
    virtual void DestroySyncObject(UINT64 handle) { BaseDestroySyncObject(handle); }
    virtual UINT GpuWaitSyncObject(UINT64 handle, UINT gpu, UINT useCopyEngine) {
        return BaseGpuWaitSyncObject(handle, gpu, useCopyEngine);
    }
    virtual UINT GpuSignalSyncObject(UINT64 handle, UINT gpu, UINT useCopyEngine) {
        return BaseGpuSignalSyncObject(handle, gpu, useCopyEngine);
    }
    // Driver extension 18/0 on that GPU with the application's block: the device's answer.
    virtual UINT DxExtCmd18Sub0(UINT gpu, void* data) { return BaseDxExtCmd18Sub0(gpu, data); }
    // The application's transfer control (args unused): on, for good.
    virtual void EnableAfrControl(void* /*args*/) {}
    // Non-zero when the application may control the transfers of its resources.
    virtual UINT IsAfrControlEnabled() { return 0; }
    virtual BOOL IsSymmetricAfr() { return FALSE; }
    virtual UINT GetAfrGpuCount(void* /*args*/) { return 0; }
    // The brackets of an application-controlled resource: args is an XferAccessArgs (the end
    // brackets take the resource first and may be given no list).
    virtual void BeginAllAccess(void* /*args*/) {}
    virtual void EndWrites(MgpuResource* /*resource*/, void* /*args*/) {}
    virtual void EndAllAccess(MgpuResource* /*resource*/, void* /*args*/) {}
    // Driver extensions 23/1 and 23/2: the first non-zero answer of the work GPUs, else 0.
    virtual UINT DxExtCmd23Sub1(void* args) { return BaseDxExtCmd23Sub1(args); }
    virtual UINT DxExtCmd23Sub2(void* args) { return BaseDxExtCmd23Sub2(args); }
    // A multiplane-overlay present on the output's GPU (first on the current GPU when that is
    // another): the result (0 success).
    virtual UINT PresentMultiplaneOverlay(OverlayPresentRecord* record) { return BasePresentMultiplaneOverlay(record); }
    virtual BOOL RendersOnSecondaryGpu() { return FALSE; }
    virtual UINT GetQueryBeginMask(MgpuQuery* query, const void* /*argument*/) { return GetQueryGpuMask(query); }
    // The end mask; *mode gets the query's result mode (0 policy, 1 event, 2 combined).
    virtual UINT GetQueryEndMask(MgpuQuery* query, const void* argument, UINT* mode) { return BaseGetQueryEndMask(query, argument, mode); }
    // The answer of a query of result mode 0: under the occlusion override (settings word 25
    // = 2) the override value at once, at most the data's size; else the last non-zero answer
    // of the GPUs that ended the query (0 when all answered 0).
    virtual UINT QueryGetData(MgpuQuery* query, MgpuQueryDataRequest* request) {
        return BaseQueryGetData(query, request);
    }
    virtual BOOL IsQueryOverridden(MgpuQuery* /*query*/) { return FALSE; }
    virtual void FlushStalledQuery() {}
    // Before a map: the GPU the map runs on; a write stamps the resource's frame and, unless the
    // map discards, the resource is made valid there first.
    virtual UINT BeforeLock(MgpuResource* resource, MapRequest* request) { return BaseBeforeLock(resource, request); }
    // After an unmap: may narrow the GPUs that got the CPU's write.
    virtual void AfterUnlock(MgpuResource* /*resource*/, UINT* /*written*/) {}
    // A committed upload block: the GPUs it is for (targets) and those that take it at once.
    virtual void GetUploadGpuMask(MgpuResource* resource, UINT* targets, UINT* now) { BaseGetUploadGpuMask(resource, targets, now); }
    virtual UINT GetQueryCreateMask(const MgpuQueryDesc* desc) { return BaseGetQueryCreateMask(desc); }
    // The GPUs a new shader or other object (purpose*) is made on.
    virtual UINT GetCreateMask(const void* purpose) { return BaseGetCreateMask(purpose); }
    // The GPUs a new view is made on: its purpose's GPUs that hold the resource (and can run
    // video for a video view); none without a resource.
    virtual UINT GetViewCreateMask(const MgpuViewDesc* desc) { return BaseGetViewCreateMask(desc); }
    // The GPUs a new state object or element layout (purpose*) is made on.
    virtual UINT GetStateCreateMask(const void* purpose) { return GetCreateMask(purpose); }
    // Video objects are made on the GPUs that can run them.
    virtual UINT GetAuthenticatedChannelMask(const void* args) { return GetVideoCreateMask(args); }
    virtual UINT GetVideoDecoderMask(const void* args) { return GetVideoCreateMask(args); }
    virtual UINT GetVideoProcessorMask(const void* args) { return GetVideoCreateMask(args); }
    virtual UINT GetVideoProcessorEnumMask(const void* args) { return GetVideoCreateMask(args); }
    // The answer of the CheckDirectFlipSupport entry: no direct flip.
    virtual void CheckDirectFlipSupport(MgpuResource* /*compositor*/, MgpuResource* /*application*/, UINT /*flags*/,
                                        BOOL* supported) {
        if (supported) *supported = FALSE;
    }
    // Tiled resources: each runs on the GPUs that hold the resources it names.
    virtual void UpdateTileMappings(TileMappingUpdateArgs* args) { BaseUpdateTileMappings(args); }
    virtual void CopyTileMappings(TileMappingCopyArgs* args) { BaseCopyTileMappings(args); }
    virtual void CopyTiles(TileCopyArgs* args) { BaseCopyTiles(args); }
    virtual void UpdateTiles(TileUpdateArgs* args) { BaseUpdateTiles(args); }
    virtual void TiledResourceBarrier(TiledBarrierArgs* args) { BaseTiledResourceBarrier(args); }
    // The first GPU's answers; the other GPUs are asked too, their answers dropped.
    virtual void GetMipPacking(MipPackingArgs* args) { BaseGetMipPacking(args); }
    // All GPUs of the pool resized, or none: a failure resizes the earlier GPUs back.
    virtual void ResizeTilePool(TilePoolResizeArgs* args) { BaseResizeTilePool(args); }
    // Driver extension 4/1: a copy-like command from a source valid on the destination's GPUs.
    virtual void DxExtCmd4Sub1(UINT command, MgpuResource* destination, MgpuResource* source) { BaseDxExtCmd4Sub1(command, destination, source); }
    // Driver extension 4/2 on the resource's GPUs: 0 at the first GPU that answers 0, else the
    // last answer (1 with no GPU).
    virtual UINT DxExtCmd4Sub2(MgpuResource* resource) { return BaseDxExtCmd4Sub2(resource); }
    // Driver extension 9/1 on the adapter's active GPUs, counted from 0: the first non-zero
    // answer, else 0.
    virtual UINT DxExtCmd9Sub1(UINT command, const void* argument) { return BaseDxExtCmd9Sub1(command, argument); }
    virtual BOOL IsSymmetricGroup() { return FALSE; }
    virtual void DxExtCmd2Sub1(UINT /*value*/) {}
    virtual void DxExtCmd2Sub3(void* /*args*/) {}
    virtual void DxExtCmd2Sub2(void* /*args*/) {}
    virtual void BeforeStateReplay(MgpuStateBlock* /*block*/) {}
    // After the device stored a render-target binding, before it reaches the GPUs: a binding with
    // BindingFlags bit 0 ends the pending rebind of targets.
    virtual void OnSetRenderTargets(const MgpuRenderTargetsRecord* binding) { BaseOnSetRenderTargets(binding); }
    // Whether an update of the box (null: the whole subresource) leaves part of the resource.
    virtual BOOL IsPartialUpdate(MgpuResource* resource, UINT subresource, const UINT* box) {
        return BaseIsPartialUpdate(resource, subresource, box);
    }
    // 1 when the surface is drawn on several GPUs (its cross-GPU mappings must all exist): a
    // full-screen presentation's surface shown by more than one GPU.
    virtual UINT IsSurfaceOnSeveralGpus(MgpuResource* resource) { return BaseIsSurfaceOnSeveralGpus(resource); }
    // Current GPU = gpu, the policy's mask and the device's PolicyGpuMask = 1 << gpu, the
    // device's BroadcastGpuMask the same while its DeviceFlags bit 0 is set, else 0.
    virtual void SetCurrentGpu(UINT gpu) { BaseSetCurrentGpu(gpu); }
    virtual UINT GetPresentGpu() { return 0; }
    // GPUs being closed: the policy's own synchronisation objects leave the GPUs of mask, or,
    // when GPU 0 alone stays, its synchronisation tables are released.
    virtual void ReleaseSyncTables() { BaseReleaseSyncTables(); }
    virtual void UnmapSyncObjects(UINT mask) { BaseUnmapSyncObjects(mask); }
    virtual BOOL UsesDdiPacing() { return FALSE; }
    virtual UINT GetResourceGpuCount(MgpuResource* /*resource*/) { return 1; }
    // Non-zero: a resource's semaphore sets hold one counting object per GPU instead of 16
    // semaphores.
    virtual UINT UsesResourceSemaphores() { return 0; }
    // The transfer log the application reads (args: an XferLogRequest): E_FAIL without a kind
    // that keeps one.
    virtual HRESULT GetXferLog(void* /*args*/) { return E_FAIL; }
    virtual HRESULT StartXferLog(void* /*args*/) { return E_FAIL; }
    virtual HRESULT StopXferLog(void* /*args*/) { return E_FAIL; }
    virtual BOOL IsXferLogging() { return FALSE; }
    // Deleting destructor: flags bit 0 frees the object.
    virtual void Delete(UINT flags) {
        if (flags & 1u) delete this;
    }
    // Every GPU slot of the adapter.
    virtual UINT GetAllGpuMask() { return AllGpuSlotMask(); }
    virtual UINT GetCurrentGpuMask() { return CurrentGpu < 32 ? 1u << CurrentGpu : 0; }
    // The GPUs the current frame's work goes to.
    virtual UINT GetWorkGpuMask() { return GetCurrentGpuMask(); }
    // The resource leaves the last present, the per-GPU present references and the sync-object
    // table (its objects destroyed).
    virtual void ForgetResource(MgpuResource* resource) { BaseForgetResource(resource); }
    // The hooks a kind fills around draws, clears and dispatches.
    virtual void BeforeDraw(DrawDesc* /*desc*/) {}
    virtual void BeforeClear(ClearRequest* /*request*/) {}
    virtual void BeforeDispatch(DispatchDesc* /*desc*/) {}
    // The status display's logo, its place on the surface and its lines (written into buffer,
    // at most chars including the end; the answer is the characters written).
    // The atlas (4 x 4 tiles of LogoTileWidth x LogoTileHeight, row pitch in bytes) filled
    // with the tiles' colours; nothing for null pixels or a zero pitch.
    virtual void FillLogoBitmap(UINT* pixels, UINT rowPitch) { BaseFillLogoBitmap(pixels, rowPitch); }
    // The box {left, top, front, right, bottom, back} of the surface that takes the logo tile
    // of this frame: the tile at column CurrentGpu, row LogoRow (moved by a rotation the
    // surface is not pre-rotated for); 1 when there is one.
    virtual BOOL GetLogoRect(MgpuResource* surface, UINT* box) { return BaseGetLogoRect(surface, box); }
    virtual UINT GetHudPolicyLine(WCHAR* buffer, UINT chars, MgpuResource* surface, UINT flags) = 0;
    // The API, the executable and the profile; with the full display the threading and the
    // GPUs' memory in use.
    virtual UINT GetHudAppLine(WCHAR* buffer, UINT chars) { return BaseGetHudAppLine(buffer, chars); }
    virtual BOOL AllowsSharedPlacement() { return FALSE; }
    // A GPU is about to write the resource: a present primary waits for the present that
    // showed it on another GPU.
    virtual void BeforeResourceWrite(MgpuResource* resource, UINT subresource) { BaseBeforeResourceWrite(resource, subresource); }
    virtual void AfterDraw() {}
    virtual void AfterDispatch() {}
    virtual void AfterClear(ClearRequest* /*request*/) {}
    virtual void AfterUpdateSubresource(MgpuResource* /*resource*/) {}
    virtual void AfterResolve(MgpuResource* /*resource*/) {}
    // 0 unless the present flips a primary; then the lowest GPU showing the first surface.
    virtual UINT GetDisplayGpu(const PresentRecord* record) { return BaseGetDisplayGpu(record); }
    // A present copy of a surface to the display GPU: 0 when made.
    virtual UINT BltPresentSurface(PresentBltRecord* record) { return BaseBltPresentSurface(record); }
    virtual UINT BltToDisplayGpu(PresentBltRecord* /*record*/) { return 1; }
    virtual UINT NeedsPresentSyncOnGpu(UINT gpu, UINT kind) = 0;
    // Whether a present of `resource` (or, without one, of the GPU's frame) on `gpu` waits for
    // the copies before it: the resource's sync bits decide first; without a resource a GPU with
    // no copy engine, or one whose kernel contexts lack the engine's sync handle, never waits;
    // the rest is the kind's NeedsPresentSyncOnGpu.
    virtual UINT NeedsPresentSync(UINT gpu, UINT kind, MgpuResource* resource) {
        return BaseNeedsPresentSync(gpu, kind, resource);
    }
    virtual BOOL UsesSyncPairs() { return FALSE; }
    virtual UINT GetFramesInFlight() { return 1; }
    virtual BOOL FlushAfterSharedWrite() { return TRUE; }
    virtual void BeforeResourceRead(MgpuResource* /*resource*/) {}
    virtual void NoteRenderTargetWrite(MgpuResource* /*resource*/, UINT /*note*/) {}
    virtual void NoteCopyDestWrite(MgpuResource* /*resource*/, UINT /*note*/) {}
    // Base: the resource's PolicyFlags bit 4 (never transferred).
    virtual BOOL SkipsTransfer(MgpuResource* resource, UINT reasonClass) { return BaseSkipsTransfer(resource, reasonClass); }
    virtual UINT GetUpdateGpuMask(const struct MgpuUploadRecord* /*upload*/) { return GetGpuMask(); }
    // The GPUs a flush reaches.
    virtual UINT GetFlushGpuMask(UINT flags, UINT mode) = 0;
    virtual UINT GetQueryGpuMask(MgpuQuery* /*query*/) { return GpuMask; }
    // The GPU the CPU maps the resource on: 0 for a shared resource and while a GPU switch is
    // pending; else the current GPU, or 0 for a CPU-visible swizzled default texture where the
    // application can move or the pair is asymmetric under AFR.
    virtual UINT GetMapGpu(const MgpuResource* resource) { return BaseGetMapGpu(resource); }
    // True when DDI operations on the resource use its own GpuMask (placement kind 1).
    virtual BOOL UsesResourceGpuMask(const MgpuResource* resource) { return BaseUsesResourceGpuMask(resource); }
    virtual void UpdateLogoSize(MgpuResource* /*surface*/) {}
    // ---- End of the slot-ordered operations.

    // The questions the device core asks besides the slots above.
    // The extra-frame copies: how many (0 none) and the GPU that draws them.
    virtual UINT ExtraFrameCount() { return 0; }
    virtual UINT ExtraFrameGpu() { return 0; }
    // The two staging resources of a set on a system whose GPU 0 is another maker's: 0 with
    // the surfaces filled in, else failure (none without a policy of that kind).
    virtual UINT CreateStagingSurface(UINT format, UINT width, UINT height, UINT dimension, UINT depth,
                                      UINT systemMemoryOnly, struct StagingSurface* out) {
        return BaseCreateStagingSurface(format, width, height, dimension, depth, systemMemoryOnly, out);
    }
    // The policy's own copy of a box between two resources on one GPU (the destination box's
    // first three words are the point it goes to): 0, or 1 when a resource is missing.
    virtual UINT CopyRegionOnGpu(UINT gpu, MgpuResource* source, UINT sourceSubresource, const void* sourceBox,
                                 MgpuResource* destination, UINT destinationSubresource, const void* destinationBox) {
        return BaseCopyRegionOnGpu(gpu, source, sourceSubresource, sourceBox, destination, destinationSubresource,
                                   destinationBox);
    }
    // Makes the resource's contents valid on the GPUs of mask it lives on: a pending upload
    // first, then one whole transfer from its lowest valid GPU (logged while logging is on); a
    // failed transfer is tried again at the next request. The reason's low 24 bits say why
    // (kReason...), its top 8 bits are the caller's class.
    virtual void MakeResourceValid(MgpuResource* resource, UINT mask, UINT reason) {
        BaseMakeResourceValid(resource, mask, reason);
    }

    // The status display (policy/status_display.cpp).
    // The logo tile and, as HudMode and Mode ask, the text lines drawn into one presented
    // surface (subresource) before it is shown; a step that cannot be made leaves the surface
    // as it was.
    void DrawHud(MgpuResource* surface, UINT subresource, UINT presentFlags);
    // LogoBitmap made (zero-filled) and filled: false without memory (LogoBitmap stays null).
    BOOL CreateLogoBitmap();
    // The first line: the CPUs, the GPUs with their device ids and the switchable-graphics
    // choice (a buffer of kHudLineChars).
    void FormatHudTopologyLine(WCHAR* buffer);
    // One line per GPU of the kernel driver's video-memory figures (empty lines when they
    // cannot be read; a buffer of kHudLineChars).
    void FormatHudMemoryLines(WCHAR* buffer);
    // HudSurface destroyed (Destroy).
    void ReleaseHudSurface();
    void BaseFillLogoBitmap(UINT* pixels, UINT rowPitch);
    BOOL BaseGetLogoRect(MgpuResource* surface, UINT* box);
    UINT BaseGetHudAppLine(WCHAR* buffer, UINT chars);

    // Placement and present data shared by the kinds.
    // Whether a new resource is served by the rename ring: fills the record's Dynamic and the
    // placement bits that go with it (the kinds call it after setting PolicyFlags and SyncFlags).
    void PlaceSharedResource(const MgpuResourceDesc* desc, ResourcePolicyRecord* record);
    // Whether the extension channel shows the application every GPU (else GPU 0 only).
    BOOL ExposesAllGpus();
    // Queues the present private data of a present for the device's next present (a null entry
    // when it cannot be made).
    void BuildPresentPrivateData(const PresentDataArgs* args);

    UINT GetGpuMask() const { return GpuMask; }
    // True unless GPU 0 is another maker's.
    BOOL IsGpu0Native() const;
    // The GPUs video objects are made on.
    UINT GetVideoCreateMask(const void* /*args*/) { return GetVideoGpuMask(); }
    // The active GPUs below the adapter's slot count whose driver has video functions at some
    // level.
    UINT GetVideoGpuMask();
    // The display-GPU mask of the surface's video-present source: 1 without a source, without
    // an entry or for an empty one.
    UINT SurfaceDisplayMask(const MgpuResource* resource) const;
    // The same of a video-present source id.
    UINT SourceDisplayMask(UINT source) const;
    // True when two neighbouring resources of the list differ in kind (a list-form surface
    // beside one that is not); false for a list of one.
    static BOOL RotationMixesSurfaceKinds(const RotateRequest* rotation);

    UINT CurrentGpu = 0;
    MgpuDevice* Device = nullptr;
    UINT GpuMask = 0;
    // Bit 2: GPU 0 of a foreign-GPU-0 system copies through the service table like the others;
    // bit 3: rings are asked again once when none could be made, and formats 21/22 never take
    // GPU 0 as a source.
    UINT Flags = 0;
    // Bit 3: RGB32 feature formats; bit 4: shared non-present resources exist; bit 6: the
    // staging objects of a foreign-GPU-0 system are made.
    UINT PresentFlags = 0;
    UINT LogoRow = 0;
    UINT PrimarySourceId = 0;
    UINT LogoTileWidth = 0;
    UINT LogoTileHeight = 0;
    UINT* LogoBitmap = nullptr;  // 4 x 4 tiles of 32-bit pixels
    MgpuResource* LastPresentSurface = nullptr;
    AllocationRef LastRef[4] = {};
    UINT RebindTargetMask = 0;
    HashTable* PresentSyncTable = nullptr;
    HashTable* KeyedSyncTable = nullptr;
    AllocationRef LastPresentKey = {};
    UINT SameSurfaceSync = 0;
    MgpuResource* PresentSurfaces[3] = {};
    UINT PresentSurfaceCount = 0;
    UINT PresentGeometry[5] = {};  // width, height, format, PropertyFlags bit 29, no destination
    UINT LastDisplayGpu = 0;
    UINT Mode = 0;          // status-display line mode
    CRITICAL_SECTION PolicyLock;  // the policy's own lock (the transfer log has its own)
    HudTextSurface* HudSurface = nullptr;
    UINT HudSurfaceAllowed = 0;
    HashTable* SyncObjectTable = nullptr;  // 24-byte keys, 512 buckets

    // Draw dispatch and resource validity.
    // The device the policy serves (null for a policy of no device).
    MgpuDevice* PolicyDevice() { return Device; }
    // The base bodies (kept out of line so the class stays without a key function).
    void BaseMakeResourceValid(MgpuResource* resource, UINT mask, UINT reason);
    BOOL BaseSkipsTransfer(MgpuResource* resource, UINT reasonClass);
    BOOL BaseIsPartialUpdate(MgpuResource* resource, UINT subresource, const UINT* box);

    // The draw dispatcher: BeforeDraw, the draw on each GPU of GpuMask (a GPU that wrote a shared
    // target flushed after it), AfterDraw. The descriptor is handed on unchanged.
    void Draw(DrawDesc* desc);
    // Each view's resource (and its layer-owned resource) made valid on GpuMask.
    void MakeViewsValid(void* const* views, UINT count, UINT reason);
    // The targets of a render-target clear that the clear does not overwrite whole, made valid
    // on the GPUs of mask.
    void MakeBoundTargetsValid(const ClearRequest* request, UINT mask);
    void MakeStageInputsValid(MgpuStageState* stage, UINT reason);
    // The six stages, the vertex buffers and the index buffer.
    void MakeDrawInputsValid(MgpuStateBlock* block, UINT reason);
    // After a draw or dispatch: its outputs valid only on the GPUs that wrote them.
    void MarkDrawOutputsWritten(MgpuStateBlock* block, UINT note);
    void MarkDispatchOutputsWritten(MgpuStateBlock* block, UINT note);
    // One transfer of the resource's newest contents to the GPUs of mask that lack them: the
    // transfer's result (0 success).
    UINT TransferToGpus(MgpuResource* resource, MgpuResource* destination, UINT mask);
    // The zeroed transfer record of that transfer, filled.
    void FillTransferRecord(MgpuResource* resource, MgpuResource* destination, UINT mask, struct TransferRecord* t);
    // The device's state blocks replayed to the GPUs of mask.
    void ReplayState(UINT mask);
    void ReplayStateToAdapterGpus();
    void ReplayStateToGpusLeavingMask();
    // Adds or refreshes the resource's transfer-log record.
    void RecordTransfer(MgpuResource* resource, UINT reason);

    // The transfer log, guarded by its lock.
    struct XferLogState {
        XferLogState();
        ~XferLogState();
        XferLogState(const XferLogState&) = delete;
        XferLogState& operator=(const XferLogState&) = delete;
        PtrList Records;  // XferLogRecord
        CRITICAL_SECTION Lock;
    };
    XferLogState PolicyXferLog;

    // The pieces the base handlers share.
    void BaseUpdateSubresourceUP(const struct MgpuUploadRecord* upload);
    void BaseGenMips(void* args);
    void BaseResolveSubresource(ResolveRequest* request);
    void BaseClear(ClearRequest* request);
    void BaseCopyStructureCount(StructureCountRequest* request);
    void BaseResolveSharedResource(void* handle);
    void BaseDiscard(DiscardRequest* request);
    UINT BaseRetrieveSubObject(void* args);
    UINT BaseDxExtCmd18Sub0(UINT gpu, void* data);
    UINT BaseDxExtCmd23Sub1(void* args);
    UINT BaseDxExtCmd23Sub2(void* args);
    UINT BaseGetQueryEndMask(MgpuQuery* query, const void* argument, UINT* mode);
    UINT BaseBeforeLock(MgpuResource* resource, MapRequest* request);
    void BaseGetUploadGpuMask(MgpuResource* resource, UINT* targets, UINT* now);
    UINT BaseGetQueryCreateMask(const MgpuQueryDesc* desc);
    UINT BaseGetCreateMask(const void* purpose);
    UINT BaseGetViewCreateMask(const MgpuViewDesc* desc);
    void BaseUpdateTileMappings(TileMappingUpdateArgs* args);
    void BaseCopyTileMappings(TileMappingCopyArgs* args);
    void BaseCopyTiles(TileCopyArgs* args);
    void BaseUpdateTiles(TileUpdateArgs* args);
    void BaseTiledResourceBarrier(TiledBarrierArgs* args);
    void BaseGetMipPacking(MipPackingArgs* args);
    void BaseResizeTilePool(TilePoolResizeArgs* args);
    void BaseDxExtCmd4Sub1(UINT command, MgpuResource* destination, MgpuResource* source);
    UINT BaseDxExtCmd4Sub2(MgpuResource* resource);
    UINT BaseDxExtCmd9Sub1(UINT command, const void* argument);
    void BaseOnSetRenderTargets(const MgpuRenderTargetsRecord* binding);
    UINT BaseIsSurfaceOnSeveralGpus(MgpuResource* resource);
    void BaseSetCurrentGpu(UINT gpu);
    void BaseForgetResource(MgpuResource* resource);
    UINT BaseGetDisplayGpu(const PresentRecord* record);
    UINT BaseNeedsPresentSync(UINT gpu, UINT kind, MgpuResource* resource);
    UINT BaseGetMapGpu(const MgpuResource* resource);
    BOOL BaseUsesResourceGpuMask(const MgpuResource* resource);
    UINT BaseQueryGetData(MgpuQuery* query, MgpuQueryDataRequest* request);
    UINT BaseFlush(UINT flags, UINT mode);
    UINT BaseCreateStagingSurface(UINT format, UINT width, UINT height, UINT dimension, UINT depth,
                                  UINT systemMemoryOnly, struct StagingSurface* out);
    UINT BaseCopyRegionOnGpu(UINT gpu, MgpuResource* source, UINT sourceSubresource, const void* sourceBox,
                             MgpuResource* destination, UINT destinationSubresource, const void* destinationBox);
    UINT BaseBltPresentSurface(PresentBltRecord* record);
    void BaseBeforeResourceWrite(MgpuResource* resource, UINT subresource);
    void BaseReleaseSyncTables();
    void BaseUnmapSyncObjects(UINT mask);
    UINT BasePresentMultiplaneOverlay(OverlayPresentRecord* record);
    UINT BaseCreateSyncObject(UINT initialCount);
    void BaseDestroySyncObject(UINT64 handle);
    UINT BaseGpuWaitSyncObject(UINT64 handle, UINT gpu, UINT useCopyEngine);
    UINT BaseGpuSignalSyncObject(UINT64 handle, UINT gpu, UINT useCopyEngine);

    // Cross-GPU synchronisation of present surfaces (policy/sync_objects.cpp). Objects are
    // counted semaphores of one count, signalled by the GPU that writes or shows a surface and
    // waited on by the GPU that reads it; one that cannot be made is skipped.
    // The object of an allocation reference in SyncObjectTable (kind 0), made on first use;
    // null for a zero reference or when it cannot be made.
    MgpuSyncObject* GetResourceSyncObject(const AllocationRef* ref);
    // Orders a present surface's writes on CurrentGpu after the last surface written there.
    void SyncSurfaceAccess(UINT write, MgpuResource* surface, UINT subresource, MgpuResource* second,
                           UINT secondSubresource);
    // PresentSyncTable, empty (1 when it cannot be made).
    UINT CreatePresentSyncTable();
    MgpuSyncObject* CreatePresentSyncObject();
    // The pair of a reference, made and entered in PresentSyncTable; null on failure.
    PresentSyncHolder* CreatePresentSyncPair(const AllocationRef* key);
    void SignalPresentSync(const AllocationRef* key, UINT gpu, UINT flags);
    // 0 when nothing was to wait for or the wait was made, else the wait's failure.
    UINT WaitPresentSync(const AllocationRef* key, UINT gpu, UINT flags);
    void SyncPresentPair(UINT waitGpu, UINT waitFlags, UINT signalGpu, UINT signalFlags, const AllocationRef* key);
    // KeyedSyncTable, empty (1 when it cannot be made).
    UINT CreateKeyedSyncTable();
    // The object of a 16-byte key in KeyedSyncTable, made on first use; null without the table
    // or when it cannot be made.
    MgpuSyncObject* GetKeyedSyncObject(const void* key);
    // Operation 1 signals, any other waits, on the device's shared present object of purpose
    // 0..3, made on first use while the display crosses adapters.
    void SyncPresentOnGpu(UINT purpose, UINT gpu, UINT operation, UINT flags);
    // A cross-adapter display on a system whose GPU 0 is the maker's own.
    BOOL IsCrossAdapterOnNativeGpu0();
    // The GPU that shows the surface: the lowest of its display mask, GPU 0 outside the
    // adapter's GPUs.
    UINT SurfaceDisplayGpu(const MgpuResource* resource);
    // The application's semaphores this policy made, keyed by handle.
    HashTable* AppSyncHandles = nullptr;
    // After a write on the GPUs of mask: the resource valid there only (everywhere it lives when
    // it is dynamic or on all GPUs).
    void MarkWrittenOn(MgpuResource* resource, UINT mask);
    // The device's frame counter into the resource's frame stamps (PolicyFlags bit 17), and the
    // resource marked written since the last present.
    void StampPresentFrame(MgpuResource* resource);

    // Cross-GPU surface copies and the present surfaces.
    // The record's first surface copied whole into its destination resource on the current GPU
    // (nothing without a destination, or for one of PropertyFlags 0x200 or bit 27).
    void CopyBltSurface(const PresentRecord* record);
    // The surface copied to each further GPU that shows it (by region where the display record
    // asks for it): the last copy's answer, 0 without a display record or regions.
    UINT CopySurfaceAcrossGpus(PresentBltRecord* record);
    // The cross-GPU service's copy of the surface (or, for the GPU that shows the first one, the
    // first) to every further GPU that shows it, run by the engine GPU.
    void QueueSurfaceCopy(MgpuResource* surface, UINT subresource, MgpuResource* second, UINT secondSubresource,
                          UINT sourceGpu, UINT firstSurfaceGpu, UINT engineGpu);
    // True when gpu is not the source GPU and is one of several GPUs showing the resource.
    BOOL IsOtherDisplayGpu(UINT sourceGpu, UINT gpu, const MgpuResource* resource) const;
    // The staging synchronisation after a present copy.
    void SyncBltGpus(const PresentBltRecord* record);
    // Double-buffered present surfaces swapped after a write: 0 when the last surface handled
    // swapped, else 1.
    UINT FlipDoubleBufferedSurfaces(const PresentRecord* record);
    BOOL PreparePairCopy(const PresentRecord* record, UINT index);
    // The render targets a swap moved re-bound on the current GPU.
    void RebindRenderTargets();
    // The extra present surfaces of the frames in flight, made after the surface's description
    // (all released again when one cannot be made).
    void CreatePresentSurfaces(MgpuResource* surface, UINT purpose);
    void ReleasePresentSurfaces();
    // True when the present's first surface differs from PresentGeometry.
    BOOL PresentGeometryChanged(const PresentRecord* record) const;
    // The GPU slots the per-GPU loops run over (the adapter's slot count, at most 32).
    UINT GpuSlots();

protected:
    static void NotServed(const char* operation);
    UINT AllGpuSlotMask() const;
    static BOOL PolicyFlagBit4(const MgpuResource* resource);

    MgpuPolicy();
    explicit MgpuPolicy(MgpuDevice* device);
    // Reached through Destroy. Inline, as every virtual operation here, so that suites built
    // with type information find it.
    virtual ~MgpuPolicy() {
        DeleteCriticalSection(&PolicyLock);
    }
};

// Forgets the process's answer to the policy escape, so that the next Init sends it again.
void ResetPolicyEscapeAnswer();

// The characters of one status-display line buffer.
constexpr UINT kHudLineChars = 512;
// Forgets the process's status-display line count, so that the next DrawHud decides it again.
void ResetHudLineCount();

// The policy folder's factory: the policy of `kind` for the device, or null.
using MgpuPolicyFactory = MgpuPolicy* (*)(MgpuDevice* device, UINT kind);
// Installs the factory (null removes it) and answers the one it replaces, so that a test can
// put a double in its place and the factory back afterwards.
MgpuPolicyFactory SetMgpuPolicyFactory(MgpuPolicyFactory factory);

}  // namespace tdn
