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

// The arguments of MgpuPolicy::Init.
struct PolicyInitArgs {
    UINT Flags;     // bit 0 becomes the device's DeviceFlags bit 0
    UINT FirstGpu;  // the GPU made current
};

// PresentFlags bits set once by Init.
enum : UINT {
    kPresentFlagForeignGpu0 = 1u << 2,
    kPresentFlagEscapeAnswered = 1u << 3,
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

// MgpuPolicy::Flags bits.
enum : UINT {
    kPolicyFlagGpu0Copies = 1u << 2,
    kPolicyFlagRetryRing = 1u << 3,
};

// Flush flag bit 4: the flush reaches the policy's own GpuMask.
constexpr UINT kFlushPolicyMask = 1u << 4;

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
    // Deleting destructor: flags bit 0 frees the object.
    virtual void Delete(UINT flags) {
        if (flags & 1u) delete this;
    }

    // Current GPU = gpu, the policy's mask and the device's PolicyGpuMask = 1 << gpu, the
    // device's BroadcastGpuMask the same while its DeviceFlags bit 0 is set, else 0.
    virtual void SetCurrentGpu(UINT gpu) = 0;
    // Before a DDI object, internal resource or resource is destroyed.
    virtual void OnObjectDestroy(const void* object) = 0;
    // The GPUs a new state object or element layout (purpose*) is made on.
    virtual UINT GetStateCreateMask(const void* purpose) = 0;
    // The GPUs a new shader or other object (purpose*) is made on.
    virtual UINT GetCreateMask(const void* purpose) = 0;
    virtual UINT GetQueryCreateMask(const MgpuQueryDesc* desc) = 0;
    virtual UINT GetQueryBeginMask(MgpuQuery* query, const void* argument) = 0;
    // The end mask; *mode gets the query's result mode (0 policy, 1 event, 2 combined).
    virtual UINT GetQueryEndMask(MgpuQuery* query, const void* argument, UINT* mode) = 0;
    // The answer of a query of result mode 0: under the occlusion override (settings word 25
    // = 2) the override value at once, at most the data's size; else the last non-zero answer
    // of the GPUs that ended the query (0 when all answered 0).
    virtual UINT QueryGetData(MgpuQuery* query, MgpuQueryDataRequest* request) {
        return BaseQueryGetData(query, request);
    }
    virtual BOOL IsQueryOverridden(MgpuQuery* query) = 0;
    // 1 when that GPU needs a cross-GPU copy engine.
    virtual UINT NeedsCopyEngine(UINT gpu) = 0;
    // Non-zero under alternate-frame rendering.
    virtual UINT IsAfrEnabled() = 0;
    virtual BOOL UsesSharedEngine() = 0;

    // Resources.
    // Fills the zeroed record of a new resource: its GPU masks, placement and policy words.
    virtual void ClassifyResource(const MgpuResourceDesc* desc, ResourcePolicyRecord* record) = 0;
    // Before a resource's allocations are released.
    virtual void OnResourceDestroy(MgpuResource* resource) = 0;
    // After a resource was registered with the device.
    virtual void OnResourceRegistered(MgpuResource* resource) = 0;
    // Before a map: the GPU the map runs on; unless the map discards, the resource is made
    // valid there first.
    virtual UINT BeforeLock(MgpuResource* resource, MapRequest* request) = 0;
    // After an unmap: may narrow the GPUs that got the CPU's write.
    virtual void AfterUnlock(MgpuResource* resource, UINT* written) = 0;
    // A committed upload block: the GPUs it must still reach later (targets) and now.
    virtual void GetUploadGpuMask(MgpuResource* resource, UINT* targets, UINT* now) = 0;
    // Non-zero when the application may control the transfers of its resources.
    virtual UINT IsAfrControlEnabled() = 0;
    // 1 when the surface is drawn on several GPUs (its cross-GPU mappings must all exist).
    virtual UINT IsSurfaceOnSeveralGpus(MgpuResource* resource) = 0;
    // 1 when a present with these two arguments is a windowed AFR present (Direct3D 9 routing).
    virtual UINT IsWindowedAfr(const void* a, const void* b) = 0;
    // The extra-frame copies: how many (0 none) and the GPU that draws them.
    virtual UINT ExtraFrameCount() = 0;
    virtual UINT ExtraFrameGpu() = 0;

    // Transfers.
    // Non-zero: a resource's semaphore sets hold one counting object per GPU instead of 16
    // semaphores.
    virtual UINT UsesResourceSemaphores() { return 0; }
    // The two staging resources of a set on a system whose GPU 0 is another maker's: 0 with
    // the surfaces filled in, else failure (none without a policy of that kind).
    virtual UINT CreateStagingSurface(UINT /*format*/, UINT /*width*/, UINT /*height*/, UINT /*dimension*/,
                                      UINT /*depth*/, UINT /*gpu0Source*/, struct XferStagingSurfaces* /*out*/) {
        return 1;
    }
    // The policy's own copy of a box between two resources on one GPU: 0, else failure (the
    // stand-in policy has none).
    virtual UINT CopyRegionOnGpu(UINT /*gpu*/, MgpuResource* /*source*/, UINT /*sourceSubresource*/,
                                 const void* /*sourceBox*/, MgpuResource* /*destination*/,
                                 UINT /*destinationSubresource*/, const void* /*destinationBox*/) {
        return 1;
    }

    // Makes the resource's contents valid on the GPUs of mask it lives on: a pending upload
    // first, then one whole transfer from its lowest valid GPU (logged while logging is on); a
    // failed transfer is tried again at the next request. The reason's low 24 bits say why
    // (kReason...), its top 8 bits are the caller's class.
    virtual void MakeResourceValid(MgpuResource* resource, UINT mask, UINT reason) {
        BaseMakeResourceValid(resource, mask, reason);
    }

    // Copies, updates and flushes (none without a policy kind that does them).
    // A GPU copy on the GPUs the policy chooses, the record passed on unchanged.
    virtual void CopyResource(const struct MgpuCopyRecord* /*copy*/) {}
    // An update from CPU memory on the GPUs the policy chooses, the record passed on unchanged.
    virtual void UpdateSubresourceUP(const struct MgpuUploadRecord* /*upload*/) {}
    // FlushOnGpu on each GPU of GetFlushGpuMask (GpuMask with flags bit 4): 1 when at least one
    // GPU's flush answered 0 (success), else 0.
    virtual UINT Flush(UINT flags, UINT mode) { return BaseFlush(flags, mode); }

    // The operations of the entries not given a body here: each names itself as not served.
    virtual void ResolveSubresource(ResolveRequest* /*request*/) { NotServed("ResolveSubresource"); }
    virtual void Discard(DiscardRequest* /*request*/) { NotServed("Discard"); }
    virtual void CopyStructureCount(StructureCountRequest* /*request*/) { NotServed("CopyStructureCount"); }
    // A present: the policy's result (0 success).
    virtual UINT Present(PresentRecord* /*record*/) {
        NotServed("Present");
        return 1;
    }
    virtual void RotateResourceIdentities(RotateRequest* /*request*/) { NotServed("RotateResourceIdentities"); }
    // The answer of the CheckDirectFlipSupport entry: no direct flip.
    virtual void CheckDirectFlipSupport(MgpuResource* /*compositor*/, MgpuResource* /*application*/, UINT /*flags*/,
                                        BOOL* supported) {
        if (supported) *supported = FALSE;
    }

    // GPUs being closed: the policy's own synchronisation objects leave the GPUs of mask, or,
    // when GPU 0 alone stays, its synchronisation tables are released (the stand-in policy
    // keeps none).
    virtual void UnmapSyncObjects(UINT /*mask*/) {}
    virtual void ReleaseSyncTables() {}

    // GPU masks.
    // Every GPU slot of the adapter.
    virtual UINT GetAllGpuMask() { return AllGpuSlotMask(); }
    virtual UINT GetCurrentGpuMask() { return CurrentGpu < 32 ? 1u << CurrentGpu : 0; }
    UINT GetGpuMask() const { return GpuMask; }
    // The GPUs the current frame's work goes to.
    virtual UINT GetWorkGpuMask() { return GetCurrentGpuMask(); }
    // The GPUs a flush reaches (none unless the kind says).
    virtual UINT GetFlushGpuMask(UINT /*flags*/, UINT /*mode*/) { return 0; }
    // True when the resource's transfers of that reason class are left out (PolicyFlags bit 4).
    // Video objects are made on the GPUs that can run them.
    virtual UINT GetVideoCreateMask(const void* /*args*/) { return GetVideoGpuMask(); }
    // True when DDI operations on the resource use its own GpuMask (placement kind 1).
    BOOL UsesResourceGpuMask(const MgpuResource* resource) const;
    // True unless GPU 0 is another maker's.
    BOOL IsGpu0Native() const;
    // The active GPUs below the adapter's slot count whose driver has video functions at some
    // level.
    UINT GetVideoGpuMask();
    // The display-GPU mask of the surface's video-present source: 1 without a source, without
    // an entry or for an empty one.
    UINT SurfaceDisplayMask(const MgpuResource* resource) const;

    UINT CurrentGpu = 0;
    MgpuDevice* Device = nullptr;
    UINT GpuMask = 0;
    // Bit 2: GPU 0 of a foreign-GPU-0 system copies through the service table like the others;
    // bit 3: rings are asked again once when none could be made, and formats 21/22 never take
    // GPU 0 as a source.
    UINT Flags = 0;
    // Bit 3: RGB32 feature formats; bit 6: the staging objects of a foreign-GPU-0 system are made.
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
    // The hooks around draws, dispatches and transfers.
    virtual void BeforeDraw(DrawDesc* /*desc*/) {}
    virtual void AfterDraw() {}
    virtual void BeforeStateReplay(MgpuStateBlock* /*block*/) {}
    virtual BOOL FlushAfterSharedWrite() { return TRUE; }
    virtual void BeforeResourceRead(MgpuResource* /*resource*/) {}
    virtual void BeforeResourceWrite(MgpuResource* /*resource*/, UINT /*subresource*/) {}
    virtual void NoteRenderTargetWrite(MgpuResource* /*resource*/, UINT /*note*/) {}
    // Base: the resource's PolicyFlags bit 4 (never transferred).
    virtual BOOL SkipsTransfer(MgpuResource* resource, UINT reasonClass) { return BaseSkipsTransfer(resource, reasonClass); }
    virtual BOOL IsXferLogging() { return FALSE; }
    // Whether an update of the box (null: the whole subresource) leaves part of the resource.
    virtual BOOL IsPartialUpdate(MgpuResource* resource, UINT subresource, const UINT* box) {
        return BaseIsPartialUpdate(resource, subresource, box);
    }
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

    // The base handlers of DDI operations.
    // The hooks around a clear (the kinds change the valid masks there).
    virtual void BeforeClear(ClearRequest* /*request*/) {}
    virtual void AfterClear(ClearRequest* /*request*/) {}
    // Each view keeps the clear while a GPU monitor is on; the clear on each GPU of GpuMask, a
    // GPU that cleared a shared target flushed after it.
    void Clear(ClearRequest* request);
    UINT BaseQueryGetData(MgpuQuery* query, MgpuQueryDataRequest* request);
    UINT BaseFlush(UINT flags, UINT mode);
    // The shared resource's handle resolved on each GPU of GpuMask.
    void ResolveSharedResource(void* handle);
    // The first non-zero answer of the GPUs of GpuMask, else the last (1 with no GPU).
    UINT RetrieveSubObject(void* args);
    // The mip levels of a shader-resource view (the record's first member) made on the GPUs of
    // the policy's mask (the resource's own with placement kind 1), from valid contents.
    void GenMips(void* args);
    // After a write on the GPUs of mask: the resource valid there only (everywhere it lives when
    // it is dynamic or on all GPUs).
    void MarkWrittenOn(MgpuResource* resource, UINT mask);
    // The device's frame counter into the resource's frame stamps (PolicyFlags bit 17).
    void StampPresentFrame(MgpuResource* resource);
    // The GPU slots the per-GPU loops run over (the adapter's slot count, at most 32).
    UINT GpuSlots();

    // The hooks around a dispatch, as BeforeDraw and AfterDraw are around a draw.
    virtual void BeforeDispatch(DispatchDesc* /*dispatch*/) {}
    virtual void AfterDispatch() {}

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

// The policy folder's factory: the policy of `kind` for the device, or null.
using MgpuPolicyFactory = MgpuPolicy* (*)(MgpuDevice* device, UINT kind);
// Installs the factory (null removes it) and answers the one it replaces, so that a test can
// put a double in its place and the factory back afterwards.
MgpuPolicyFactory SetMgpuPolicyFactory(MgpuPolicyFactory factory);

}  // namespace tdn
