// Alternate-frame rendering: successive frames are rendered in turn by the GPUs of the linked
// group. The policy chooses the class for the running application, keeps the frame cycle (start
// GPU, extra frames of an asymmetric pair, frame weights and slots) and the compatibility bits
// taken from the application profile and the settings, and decides per draw, dispatch, clear and
// copy which GPUs run the work and what must be made valid there first.
#pragma once

#include "core/entry_records.h"
#include "core/mgpu_policy.h"

namespace tdn {

struct SwiftlatchSurfaceSet;
struct HashTable;

// AfrCompatFlags bits.
enum : UINT {
    kAfrCompatUpdateConstantsEverywhere = 1u << 0,  // UpdateSubresourceUP constant buffers reach every GPU
    kAfrCompatUpdateOthersEverywhere = 1u << 1,     // other updated resources reach every GPU
    kAfrCompatNoWindowedAfr = 1u << 2,              // windowed presents are not alternated
    kAfrCompatSubresourcesPartial = 1u << 3,        // several subresources: every update is partial
    kAfrCompatCopyKeepsWorkMask = 1u << 4,          // CopyResource keeps the work mask
    kAfrCompatNoEventQueries = 1u << 5,             // application event queries reach no GPU
    kAfrCompatWorkReturnsToCurrent = 1u << 6,       // after each draw and dispatch the mask returns
    kAfrCompatNoOcclusionQueries = 1u << 7,         // occlusion queries answered from the settings
    kAfrCompatAntiStutterOff = 1u << 8,             // anti-stuttering off for the present path
    kAfrCompatCopyFromCurrentGpu = 1u << 9,         // CopyResource starts from the current GPU
    kAfrCompatRotationPrimaryAgree = 1u << 10,      // rotation keeps the present-surface path only on agreement
    kAfrCompatBitCount = 11,
};

// AfrState bits.
enum : UINT {
    kAfrStateSharedFallback = 1u << 0,  // the device fell back to GPU 0 for a shared resource
    kAfrStateFrameSlotObjects = 1u << 1,  // the frame-slot objects of flip presents exist
    kAfrStateInForce = 1u << 2,           // AFR in force for the current frames
    kAfrStateForcedOff = 1u << 3,         // switched off for good by a sub-object request
    kAfrStateVariableRefresh = 1u << 5,   // variable refresh is on
    kAfrStateWindowed = 1u << 9,          // windowed AFR
    kAfrStateRefreshKnown = 1u << 10,     // the variable-refresh state is known
};

// AfrState bits of the transfer methods.
enum : UINT {
    kAfrStateQdmaExtraCall = 1u << 4,     // QDMA presents make the engine's extra service call
    kAfrStateQdmaNewKmd = 1u << 6,        // QDMA set up over a kernel interface of at least 0x2000
    kAfrStateSharedSurface = 1u << 7,     // the presented shared surface follows the device's sharing
    kAfrStateFrameTableBit5 = 1u << 8,    // the current frame-table flags carry bit 5
};

// PresentRecord::Flags bits the AFR present paths read and set.
enum : UINT {
    kPresentRecordNotShown = 1u << 2,         // the GPU records the present and shows nothing
    kPresentRecordDirect = 1u << 3,           // shown by GPU 0 without a transfer
    kPresentRecordNoGpuPresent = 1u << 4,     // no per-GPU present at all
    kPresentRecordFromOtherGpu = 1u << 5,     // the frame comes from another GPU
    kPresentRecordCrossAdapterKind = 1u << 6,
    kPresentRecordSyncMode1 = 1u << 8,
    kPresentRecordWordBit = 1u << 10,
    kPresentRecordSyncMode3 = 1u << 11,
};

// AfrTransferMethod values.
enum : UINT {
    kAfrTransferUndecided = 0,
    kAfrTransferDvo = 1,
    kAfrTransferQdma = 2,
    kAfrTransferDirectSw = 3,
    kAfrTransferIndirectSw = 4,
};

// AllGpuWorkBits bits: why the current work runs on every GPU.
enum : UINT {
    kAllGpuWorkTarget = 1u << 0,
    kAllGpuWorkDepthStencil = 1u << 1,
    kAllGpuWorkDrawUav = 1u << 2,
    kAllGpuWorkComputeUav = 1u << 3,
};

// The frame slots of one AFR cycle: the GPU's four slot arrays bound the cycle.
constexpr UINT kAfrFrameSlots = 4;

// One frame slot of the AFR cycle: the GPU that renders it and the frame's index among that
// GPU's frames of the cycle.
struct AfrFrameSlot {
    UINT Gpu;
    UINT SubFrame;
};

// The AFR class an application gets.
enum AfrClass : UINT {
    AfrClassPlain = 0,
    AfrClassFenceSyncB,
    AfrClassTrackedSet,
    AfrClassSemaphoreSync,
    AfrClassSemaphoreSyncB,
    AfrClassFenceSync,
    AfrClassDualSync,
};

// The class's name as tdnsim prints it.
const char* AfrClassName(UINT afrClass);

class AfrPolicy : public MgpuPolicy {
public:
    explicit AfrPolicy(MgpuDevice* device) : MgpuPolicy(device) {}

    // The class the running application gets, or AfrClassPlain when it has none of its own
    // (the profile id first, then settings word 131 for ids without an entry).
    static UINT ClassForApplication(MgpuDevice* device);
    // Kind 1 of MgpuPolicy::Create: the application's class constructed and initialised, or
    // null without a class of its own or without memory.
    static MgpuPolicy* CreateAfrPolicy(MgpuDevice* device);
    // The factory's kind-1 answer: the application's class, else a plain AfrPolicy; null only
    // when that allocation fails too.
    static MgpuPolicy* Create(MgpuDevice* device);

    using MgpuPolicy::Destroy;
    // The base initialisation, then the compatibility bits, the start GPU, the frame cycle and
    // the present path's starting values; the work mask set to the current GPU.
    void Init(const PolicyInitArgs* args);
    // The teardown every AFR class shares: the logo resource and the present-surface
    // registration released (each at most once).
    void Destroy();

    // The class this object was made as.
    UINT AfrClassOf() const { return Class; }
    // One line of debug output: the class, start GPU, extra frames, frame slots and cycle, and
    // the compatibility bits by name.
    void Describe() const;
    // One line of debug output per classified resource: what it is (dimension, format, size,
    // property flags, usage) and what the policy made of it (GPU mask, the GPUs that get their
    // copy on first use, placement kind, policy, sync and fence-operation words, extra
    // allocations).
    void DescribeResource(const MgpuResourceDesc* desc, const ResourcePolicyRecord* record) const;

    // ---- Replaced base operations, in slot order.
    void ClassifyResource(const MgpuResourceDesc* desc, ResourcePolicyRecord* record) override;
    void OnResourceDestroy(MgpuResource* resource) override;
    void CopyResource(const MgpuCopyRecord* copy) override;
    UINT Present(PresentRecord* record) override;
    BOOL TracksPrimaryFlipChain() override { return TRUE; }
    void RotateResourceIdentities(RotateRequest* request) override;
    UINT NeedsCopyEngine(UINT gpu) override;
    UINT IsAfrEnabled() override { return (AfrCompatFlags & kAfrCompatNoWindowedAfr) ? 0 : 1; }
    UINT IsWindowedAfr(const void*, const void*) override { return (AfrState & kAfrStateWindowed) ? 1 : 0; }
    BOOL UsesSharedEngine() override;
    UINT IsAfrControlEnabled() override { return AfrControlEnabled; }
    BOOL IsSymmetricGroup() override;
    void BeforeStateReplay(MgpuStateBlock* block) override;
    void OnSetRenderTargets(const MgpuRenderTargetsRecord* binding) override;
    BOOL IsPartialUpdate(MgpuResource* resource, UINT subresource, const UINT* box) override;
    BOOL UsesDdiPacing() override { return TRUE; }
    UINT GetResourceGpuCount(MgpuResource* resource) override;
    BOOL IsXferLogging() override { return XferLogging ? TRUE : FALSE; }
    void Delete(UINT flags) override;
    UINT GetWorkGpuMask() override;
    void BeforeDraw(DrawDesc* desc) override;
    void BeforeClear(ClearRequest* request) override;
    void BeforeDispatch(DispatchDesc* desc) override;
    UINT GetHudPolicyLine(WCHAR* buffer, UINT chars, MgpuResource* surface, UINT flags) override;
    void BeforeResourceWrite(MgpuResource* resource, UINT subresource) override;
    void AfterDraw() override { AfterWork(); }
    void AfterDispatch() override { AfterWork(); }
    UINT NeedsPresentSyncOnGpu(UINT gpu, UINT kind) override;
    BOOL UsesSyncPairs() override { return TRUE; }
    UINT GetFramesInFlight() override;
    UINT GetPresentGpu() override;
    BOOL FlushAfterSharedWrite() override { return (AfrState & kAfrStateSharedFallback) ? FALSE : TRUE; }
    void NoteRenderTargetWrite(MgpuResource* resource, UINT allGpus) override { NoteFrameWrite(resource, allGpus); }
    void NoteCopyDestWrite(MgpuResource* resource, UINT allGpus) override { NoteFrameWrite(resource, allGpus); }
    BOOL SkipsTransfer(MgpuResource* resource, UINT reasonClass) override;
    UINT GetFlushGpuMask(UINT flags, UINT mode) override;
    // Application control: the brackets of a resource of transfer type 2 to 4 copy it towards
    // the coming frames' GPUs; the log operations answer 50 while settings word 126 is 0.
    void EnableAfrControl(void* args) override;
    BOOL IsSymmetricAfr() override;
    UINT GetAfrGpuCount(void* args) override;
    void BeginAllAccess(void* args) override;
    void EndWrites(MgpuResource* resource, void* args) override;
    void EndAllAccess(MgpuResource* resource, void* args) override;
    // The first non-zero answer of the adapter's GPUs in index order, else 0.
    UINT DxExtCmd23Sub1(void* args) override;
    UINT DxExtCmd23Sub2(void* args) override;
    HRESULT GetXferLog(void* args) override;
    HRESULT StartXferLog(void* args) override;
    HRESULT StopXferLog(void* args) override;
    // ---- End of the replaced operations.

    // ---- AFR's own operations.
    // After a copy into the resource: the copy's result (0; the fence classes signal here).
    virtual UINT AfterCopyResource(MgpuResource* /*resource*/) { return 0; }
    // 1 when the present is a flip present.
    virtual UINT IsFlipPresent(const PresentRecord* record);
    // Between the profile's compatibility bits and the settings'.
    virtual void AfterProfileFlags() {}
    // After the application's resource rules placed a resource.
    virtual void AfterResourceRules(ResourcePolicyRecord* /*record*/) {}

    // ---- Draw-time GPU choice.
    // The work mask: nothing for 0 or the current mask; GPUs joining it get the shadowed state
    // first; the device's policy and broadcast masks follow.
    void SetRenderMask(UINT mask);
    // The targets, depth-stencil view and unordered-access views that changed since the last
    // draw: twins paired, the all-GPU reasons refreshed, partial-viewport targets made valid.
    void PrepareDrawState(MgpuStateBlock* block);
    void PrepareDispatchState(MgpuStateBlock* block);
    // Links the target with an identical pixel-shader input; the second draw with the roles
    // exchanged pairs them for good, on every GPU.
    void PairTwins(MgpuStateBlock* block, MgpuResource* target);
    // The draw's inputs made valid and its outputs marked written for the current mask.
    void MakeDrawResourcesValid(MgpuStateBlock* block, const DrawDesc* desc, UINT drawAll);
    // After a draw or dispatch: with compatibility bit 6 the work returns to the current GPU.
    void AfterWork();
    // The frame-slot mask of the frame being recorded.
    UINT CurrentFrameSlotMask() const;
    UINT AllFrameSlotsMask() const;
    // The resource's write stamped into the frame slots of this frame (every slot for a dynamic
    // resource or an all-GPU write).
    void NoteFrameWrite(MgpuResource* resource, UINT allGpus);
    // True when the resource's stamps show a write in every frame of the cycle; the resource is
    // then current on every GPU.
    BOOL IsRewrittenEveryFrame(MgpuResource* resource);

    // ---- Present.
    // The frame handed to the per-GPU presents: the surface to the display GPU (with the
    // cross-adapter synchronisation), a non-showing present to the other GPUs while windowed
    // AFR is blocked.
    void PresentOnGpu(PresentRecord* record, MgpuResource* surface, UINT subresource, UINT displayGpu);
    // The render GPU and extra-frame counter of the next frame, stored through the non-null
    // pointers.
    void NextRenderGpu(UINT* gpu, UINT* counter);
    // AFR stopped by primaries on two sources or by the shared fallback.
    bool IsAfrSuspended() const;
    // One surface, in list form, with settings word 70 at 1.
    bool IsSharedPrimaryPresent(const PresentRecord* record);
    // A windowed present while compatibility bit 2 forbids windowed AFR.
    bool IsWindowedAfrBlocked(const PresentRecord* record);
    // The 160-byte present private-data record of the surface shown by gpu, queued for the
    // kernel driver (nothing when the block cannot be allocated).
    void QueueSurfaceGpuRecord(MgpuResource* surface, UINT gpu);
    // The current frame's index in the AFR cycle.
    UINT FrameSlot() const;

    // ---- Application control (policy/afr_appctl.cpp).
    // The GPU's bit in the resource's hint-pending mask.
    BOOL IsXferHintPending(const MgpuResource* resource, UINT gpu) const;
    // The GPU of the next frame as the present will choose it; nothing changes.
    UINT NextAccessGpu();
    // The resource's transfer objects made when missing: false for a resource without
    // application-controlled transfers.
    bool PrepareBracket(MgpuResource* resource);
    void LogBracket(MgpuResource* resource, UINT reason);
    // The hint synchronisation of a resource whose creation hint is 1 around its copy.
    void HintBeforeCopy(MgpuResource* resource, UINT cur);
    void HintAfterCopy(MgpuResource* resource, UINT cur);
    void BeginPeerAccess(MgpuResource* resource, const struct TransferRegion* entries, UINT count);
    void BeginStagedAccess(MgpuResource* resource, const struct TransferRegion* entries, UINT count);
    // Settings word 126 lets the application keep a transfer log.
    bool XferLogAllowed();

    // ---- Copies.
    // The GPUs of mask where the destination is stale and the copy does not overwrite every byte
    // that differs.
    UINT GpusNeedingTransfer(const MgpuCopyRecord* copy, UINT mask) const;

    // The small accessors.
    UINT FrameWeight(UINT gpu) const { return gpu < kAfrFrameSlots ? FrameWeights[gpu] : 0; }
    // The adapter's GPU slot count, at most the frame-slot arrays' size.
    UINT AfrGpuSlots() const;

    // ---- Fields, in order.
    UINT FrameWeights[kAfrFrameSlots] = {};
    UINT FrameCycleLength = 0;
    AfrFrameSlot FrameSlotTable[kAfrFrameSlots] = {};
    UINT AfrState = 0;
    UINT AfrTransferMethod = 0;
    UINT AfrCompatFlags = 0;
    UINT PrimarySurfaceCount = 0;
    UINT AllGpuWork = 0;
    UINT AllGpuWorkBits = 0;
    UINT ExtraFrames = 0;
    UINT ExtraFrameCounter = 0;
    UINT ConfiguredStartGpu = 0;
    UINT StartGpu = 0;
    UINT LogoEnabled = 0;
    INT PartialViewportResourceCount = 0;
    UINT FrameSlotCount = 0;
    UINT GpuCountQueried = 0;
    UINT AfrControlEnabled = 0;
    SwiftlatchSurfaceSet* SwiftlatchSurfaces = nullptr;  // owned
    UINT XferLogging = 0;

    // The present path's fields.
    MgpuResource* DisplaySurface = nullptr;
    UINT DisplaySurfaceSubresource = 0;
    MgpuResource* LastFrameSurface = nullptr;
    UINT LastFrameSubresource = 0;
    UINT PresentGpuMask = 0;
    UINT64 FlipChainLength = 0;
    void* FramePacer = nullptr;
    MgpuResource* LogoResource = nullptr;
    void* PresentWindow = nullptr;
    UINT FlipHandoverArmed = 0;
    UINT FrameSlotSyncReady = 0;
    void* TransferStagingSet = nullptr;
    UINT LastIndirectSyncMode = 0;

    // ---- The transfer choice and the frame transfer methods.
    // The method of moving the frame to the display GPU chosen (again when the surface, its
    // geometry, the sharing or frame-table state or the GPUs' usage call for it), the service
    // switched into its mode and its resources made.
    void ChooseTransfer(PresentRecord* record);
    // The current method undone: its service mode, handles and resources; with releaseSurfaces
    // also the extra present surfaces.
    void DropTransfer(UINT releaseSurfaces);
    bool IsFramePacingAllowed();
    // The kernel driver paces frames.
    bool IsKmdFramePacing();
    bool UsesFramePacer(UINT method);
    // The per-GPU transfer-engine handles of the GPUs with a figure, then the service's QDMA
    // mode; the method stays 0 on any failure.
    void SetupQdma(const UINT* figures, const UINT* arguments, UINT extraCall);
    void ReleaseQdmaHandles();
    void SetupIndirectSw(PresentRecord* record);
    void TeardownIndirectSw(UINT releaseSurfaces);
    void SelectDirectSw(MgpuResource* surface);
    // The frame-slot objects and the staging set of flip hand-overs (both or neither).
    void CreateDirectSwResources(MgpuResource* surface);
    void DestroyFrameSlotSyncObjects();
    // At the policy's end: whatever the method still holds (engine handles, the staging set,
    // the frame-slot objects, the extra present surfaces) released.
    void ReleaseTransferResources();
    // 0 when a present window is known (always without windowed AFR), else 1.
    UINT FindPresentWindow(PresentRecord* record);
    // The frame pacer of the source, made when none exists (none when its creation fails).
    void ConfigureFramePacer(UINT sourceId);
    // The pacer freed and the field cleared.
    void DestroyFramePacer();
    // The pacer's steps around the presents of a frame (nothing without a pacer); PaceFrame is
    // given the next render GPU as NextRenderGpu chooses it.
    void PacerRecordPresent(UINT gpu, UINT displayGpu, UINT renderGpu, UINT syncMode, UINT kindIsOne,
                            MgpuResource* surface);
    void PacerPaceFrame(UINT displayGpu, UINT renderGpu, UINT syncMode, MgpuResource* surface);
    // The present paths: the render GPU shows the frame itself (DVO, QDMA); the frame copied
    // to the display GPU and shown there (Direct SW and the undecided method); the frame
    // through the intermediate surfaces and present-sync pairs (Indirect SW).
    void PresentHwTransfer(PresentRecord* record);
    void PresentSwTransfer(PresentRecord* record);
    void PresentIndirectSw(PresentRecord* record);
    UINT BltToDisplayGpu(PresentBltRecord* record) override;
    // The ring semaphore of gpu brought to the state expected before the present.
    void RestoreRingState(UINT gpu, UINT displayGpu, UINT fullscreen, MgpuResource* surface);
    // Signals (signal != 0) or waits on the ring semaphore of ringGpu on GPU gpu.
    void RingSyncOnGpu(UINT ringGpu, UINT gpu, UINT signal, UINT flags);
    bool SlotNeedsHandover(UINT syncKind, UINT slot, UINT displayGpu);
    // [display][current][gpu]: 1 when the ring semaphore of gpu is signalled before a present.
    static const UINT RingSyncExpected[4][4][4];

    UINT QdmaLoadExceeded = 0;
    UINT64 QdmaGpuHandles[4] = {};
    MgpuSyncObject* FrameSlotSyncObjects[kAfrFrameSlots] = {};
    UINT IndirectSwStartFrame = 0;
    // ---- End of the transfer choice and methods.

protected:
    // The device's table names the resource's runtime handle under its present allocation
    // handle (nothing without a handle, a table or memory).
    void RecordPresentHandle(MgpuResource* resource);
    // The pending render-target rebind on the current GPU.
    void RebindRenderTargets();
    // The compatibility bits from the profile's properties, then from the settings words.
    void ApplyProfileCompatBits();
    void ApplySettingsCompatBits();
    // The start GPU, extra frames, weights and frame slots.
    void InitFrameCycle();

    // True when the block's output-merger binding changed since the last draw preparation (a
    // new block, different views or counts, or a binding that reached the device at all).
    bool OutputBindingChanged(const MgpuStateBlock* block);

    UINT Class = AfrClassPlain;
    // A render-target binding reached the device since the last draw preparation.
    UINT TargetsRebound = 1;
    // The output-merger binding the last draw preparation saw.
    const MgpuStateBlock* SeenBlock = nullptr;
    void* SeenTargets[64] = {};
    UINT SeenTargetCount = 0;
    UINT SeenUavCount = 0;
    void* SeenDepth = nullptr;
};

// The fence classes: a fence per resource orders writes of one frame before the next frame's
// reads on another GPU.
class AfrPolicyFenceSyncB : public AfrPolicy {
public:
    explicit AfrPolicyFenceSyncB(MgpuDevice* device) : AfrPolicy(device) { Class = AfrClassFenceSyncB; }
};

class AfrPolicyFenceSync : public AfrPolicy {
public:
    explicit AfrPolicyFenceSync(MgpuDevice* device) : AfrPolicy(device) { Class = AfrClassFenceSync; }
};

// A set of resources that one clear makes valid everywhere.
class AfrPolicyTrackedSet : public AfrPolicy {
public:
    struct TrackedResourceSet {
        CRITICAL_SECTION Lock;
        HashTable* Table;
    };
    explicit AfrPolicyTrackedSet(MgpuDevice* device) : AfrPolicy(device) { Class = AfrClassTrackedSet; }

    TrackedResourceSet* TrackedSet = nullptr;
};

// The semaphore classes: per-resource semaphores signalled for the next frame's GPU.
class AfrPolicySemaphoreSync : public AfrPolicy {
public:
    explicit AfrPolicySemaphoreSync(MgpuDevice* device) : AfrPolicy(device) { Class = AfrClassSemaphoreSync; }
};

class AfrPolicySemaphoreSyncB : public AfrPolicy {
public:
    AfrPolicySemaphoreSyncB(MgpuDevice* device, UINT counting) : AfrPolicy(device), UseCountingSemaphores(counting) {
        Class = AfrClassSemaphoreSyncB;
    }

    // 1: one counting semaphore per GPU instead of sixteen single-count ones.
    UINT UseCountingSemaphores = 0;
};

// Fences and semaphores together.
class AfrPolicyDualSync : public AfrPolicy {
public:
    AfrPolicyDualSync(MgpuDevice* device, UINT counting) : AfrPolicy(device), UseCountingSemaphores(counting) {
        Class = AfrClassDualSync;
    }

    UINT UseCountingSemaphores = 0;
};

}  // namespace tdn
