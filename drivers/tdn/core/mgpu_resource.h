// The multi-GPU resource behind every buffer, texture and surface that the runtime creates or
// opens on a multi-GPU device of either API.
//
// The runtime sees one resource; behind it stand one or more MgpuAllocation objects, each
// realised as one vendor resource on every GPU of the resource's GPU mask. This is the
// API-neutral base: the flavours construct the object, fill the description and the
// subresource table, and then call Init.
//
// Four masks carry where the resource lives: GpuMask (copies exist), PendingGpuMask (copies
// are made on first use), GpuValidMask (copies hold the newest contents, always within
// GpuMask) and OfferedGpuMask.
//
// Dynamic buffers that the application rewrites every frame keep a ring of spare allocations
// (rename mode 2) or, on a device with an entry-point worker, a pool of system-memory upload
// blocks that the worker copies into the GPUs (rename mode 1).
#pragma once

#include "base/containers.h"
#include "core/mgpu_allocation.h"

#include <atomic>
#include <cstddef>

namespace tdn {

// PropertyFlags bits.
enum : UINT {
    kResVertexBuffer = 0x1,
    kResIndexBuffer = 0x2,
    kResConstantBuffer = 0x4,
    kResShaderResource = 0x8,
    kResStreamOutput = 0x10,
    kResRenderTarget = 0x20,
    kResDepthStencil = 0x40,
    kResPresent = 0x80,
    kResPrimary = 0x100,
    kResOpened = 0x200,
    kResDynamic = 0x400,
    kResUnorderedAccess = 0x800,
    kResForeignPresent = 0x1000,
    kResFromObject = 0x4000,
    kResShared = 0x10000,
    kResSystemBacking = 0x20000,
    kResHasPending = 0x40000,
    kResAllGpus = 0x80000,
    kResPendingKeep22 = 0x400000,
    kResPendingKeep23 = 0x800000,
    kResNotPreRotated = 0x10000000,  // the surface is shown rotated by its Rotation
    kResBit30 = 0x40000000,
    kResWideWidth = 0x80000000,
};

// ResourceFlags bits.
enum : UINT {
    kResFlagBit1 = 1u << 1,
    kResFlagSharedSingle = 1u << 3,
    kResFlagAllocationList = 1u << 5,
    kResFlagExtraAllocations = 1u << 6,
    kResFlagBit7 = 1u << 7,
    kResFlagNoPairSync = 0x10,
};

// Usage.
enum : UINT { kUsageDefault = 0, kUsageImmutable = 1, kUsageDynamic = 2, kUsageStaging = 3 };

// PolicyFlags and SyncFlags bits the core reads.
enum : UINT {
    kPolicyStagingTransfers = 1u << 0,  // transfers go through staging
    kPolicyExtraFrames = 1u << 7,
    kPolicyPair = 0x20000,
    kPolicyDirtyRanges = 1u << 20,
    kPolicySystemStaging = 1u << 28,
    kPolicyStagingWaits = 1u << 29,
    kSyncCopyEngine = 1u << 2,
    kSyncPairCaps = 1u << 3,
    kSyncRecycle = 1u << 5,
    kSyncLayouts = 1u << 12,
    kSyncHint = 1u << 18,
    kSyncFenceMode = 1u << 23,
    kSyncCopyEngine25 = 1u << 25,
};

// ResourceStateBits.
enum : UINT {
    kStateTransferred = 1u << 1,
    kStateRenameRing = 1u << 3,
    kStateWrittenSincePresent = 1u << 4,
    kStateMonitorNoRename = 1u << 5,
};

enum : UINT { kRenameNone = 0, kRenameUploadPool = 1, kRenameRing = 2 };

constexpr UINT kNoVidPnSource = 0xFFFFFFFFu;
constexpr UINT kNeverWritten = 0xFFFFFFF0u;
constexpr UINT kCommonDescBytes = 88;

// The common descriptor: the first 88 bytes of the description, which the resource keeps and
// the recycle cache compares.
struct MgpuCommonDesc {
    UINT PropertyFlags;
    UINT ResourceFlags;
    UINT Usage;
    UINT ResourceDimension;  // 1 buffer, 2 to 4 textures of 1 to 3 dimensions, 5 cube
    UINT CpuAccess;          // bit 0 read, bit 1 write
    UINT Rotation;
    INT Format;
    UINT SampleCount;
    UINT Width, Height, Depth;
    UINT ArraySize;
    UINT MipLevels;
    UINT FlavourWord52;
    UINT VidPnSourceId;
    UINT FlavourWords[5];
    UINT64 OpenedGpuMask;  // GPUs that already hold an allocation (opened resources)
};
static_assert(sizeof(MgpuCommonDesc) == kCommonDescBytes, "88 bytes");

// The description the flavour fills (136 bytes; the flavours keep own words after these).
struct MgpuResourceDesc : MgpuCommonDesc {
    const MgpuInitialData* InitialData;  // null or one record per subresource
    const void* SourceObject;
    UINT FlavourWords104[6];
    UINT XferType;
    UINT XferFenceMode;
};
static_assert(sizeof(MgpuResourceDesc) == 136, "136 bytes");
// The word of FlavourWords104 that carries the application's second creation hint (1: the
// application-controlled transfers of the resource take the extra hint synchronisation).
constexpr UINT kDescSecondCreationHint = 4;

// What the policy makes of a new resource.
struct ResourcePolicyRecord {
    UINT Flags;  // bit 0: make the companion
    UINT GpuMask;
    UINT PlacementKind;
    UINT Reserved12;
    UINT PolicyWords[4];  // PolicyFlags, SyncFlags, FenceOps, fourth word
    UINT Dynamic;
    UINT PendingGpuMask;
    UINT ExtraAllocations;
    UINT Reserved44;
};
static_assert(sizeof(ResourcePolicyRecord) == 48, "48 bytes");

struct MgpuSubresource {
    UINT Width, Height, Depth;
    UINT WidthInBlocks, HeightInBlocks;
    UINT CpuOffset, RowPitch, DepthPitch;
};
static_assert(sizeof(MgpuSubresource) == 32, "32 bytes");

struct MgpuAllocationList {
    MgpuAllocation* Entries[4];
    UINT Count;
    UINT LastPresentFrame;
    BYTE Rest[16];
};
static_assert(sizeof(MgpuAllocationList) == 56, "56 bytes");

struct MgpuAllocationPair {
    MgpuAllocation* Entries[2];
    UINT Stamps[2];
    UINT Current;
    BYTE Rest[20];
};
static_assert(sizeof(MgpuAllocationPair) == 48, "48 bytes");

struct MgpuDirtyRange {
    UINT Min, Max;
};

struct MgpuCpuShadow {
    void* Pointer;
    UINT Valid;
    UINT RowPitch;
    UINT DepthPitch;
};

struct MgpuSystemStagingBlock {
    void* Block;
    UINT64 Size;
    UINT RowPitch;
    UINT SlicePitch;
};

// The 240-byte layout query's answer: the first buffer (at least 228 bytes for word 56) and a
// second of 32-bit words (may be empty). Both are the caller's to free.
struct MgpuLayoutRecord {
    BYTE* First;
    UINT FirstBytes;
    UINT* Second;
    UINT SecondWords;
};


// Bytes per element of a layer format code (block-compressed codes: per 4 x 4 block), at least 1.
UINT BytesPerElement(INT format);
bool IsBlockCompressed(INT format);
// Width and height in elements of a subresource of that format.
void SetBlockDimensions(MgpuSubresource* record, INT format);

// A box copy between two CPU blocks.
struct CopyBoxDesc {
    const BYTE* Source;
    UINT SourceRowPitch, SourceSlicePitch;
    BYTE* Destination;
    UINT DestinationRowPitch, DestinationSlicePitch;
    UINT SourceX, SourceY, SourceZ;
    UINT DestinationX, DestinationY, DestinationZ;
    UINT Width, Height, Depth;
    UINT BytesPerElement;
};
void CopyBox(const CopyBoxDesc& desc);
struct FillBoxDesc {
    BYTE* Pointer;
    UINT RowPitch, SlicePitch;
    UINT BytesPerElement;
    UINT Box[6];
    BYTE Colour[4];
};
void FillBox32(const FillBoxDesc& desc);

// One per-subresource record of an opened resource's vendor information.
struct MgpuOpenedRecord {
    UINT Flags;  // bit 0 primary, bit 5, bit 20 array-major order
    UINT PrimaryKind;
    UINT Kind;  // 1 buffer, 2 texture, 3 volume
    UINT Format;
    UINT Width, Height, Depth;
    UINT DisplaySource;
    UINT Refresh[2];
    BYTE Rest[248];
};
static_assert(sizeof(MgpuOpenedRecord) == 288, "288 bytes");

// The vendor information of a resource opened from a shared handle, as the flavours present it
// (the records as many as RecordCount says).
struct MgpuOpenedInfo {
    UINT Flags;  // bit 2: VendorFlags is valid; bit 5
    UINT BufferWidth;
    UINT Flags2;  // bit 21, bit 29 CPU access
    UINT RecordCount;
    UINT VendorFlags;
    UINT SampleCount;
    UINT MipLevels;
    UINT ArraySize;
    UINT LastWord;
    const MgpuOpenedRecord* Records;
};

// The largest subresource table an opened resource may describe (mip levels x array size).
constexpr UINT kMaxOpenedSubresources = 16u * 2048u;

class MgpuResource {
public:
    MgpuResource(const MgpuResource&) = delete;
    MgpuResource& operator=(const MgpuResource&) = delete;

    // The slots, in order.
    /*  0 */ virtual UINT64 GetGpuHandle(MgpuDevice* device, UINT gpu);
    /*  1 */ virtual UINT IsExtensionResource() { return 0; }
    /*  2 */ virtual MgpuAllocation* GetAllocation(UINT /*gpu*/, UINT /*subresource*/) { return CurrentAllocation; }
    /*  3 */ virtual UINT EnsureGpuInstances(MgpuDevice* device);
    /*  4 */ virtual QopHandleRecord* GetQopHandle(UINT subresource, UINT gpuA, UINT gpuB);
    /*  5 */ virtual UINT64 GetSubresourceGpuHandle(MgpuDevice* device, UINT gpu, UINT /*subresource*/) {
        return GetGpuHandle(device, gpu);
    }
    /*  6 */ virtual UINT MapSubresourceIndex(UINT subresource, UINT /*gpu*/) { return subresource; }
    /*  7 */ virtual UINT IsSubresourceAliased(UINT /*subresource*/, UINT /*gpu*/) { return 0; }
    /*  8 */ virtual void* GetAllocationRef(UINT gpu, UINT subresource, void* out) = 0;
    /*  9 */ virtual void* GetOwnAllocationRef(void* out) { return GetAllocationRef(0, 0, out); }
    /* 10 */ virtual void RotateIdentities(MgpuDevice* device, UINT gpu, UINT count) = 0;
    /* 11 */ virtual void SwapIdentities(MgpuDevice*, UINT, UINT, MgpuResource*) {}
    /* 12 */ virtual UINT FlavourHook() { return 0; }
    /* 13 */ virtual void DeletingDestructor(UINT flags);
    /* 14 */ virtual MgpuAllocation* CreateAllocation(MgpuDevice* device) = 0;
    /* 15 */ virtual UINT ReleaseAllocation(MgpuDevice* device, MgpuAllocation* allocation) = 0;
    /* 16 */ virtual UINT GetOpenedMipLevels(const void* /*openArgs*/) { return 0; }
    /* 17 */ virtual UINT GetOpenedRotation() { return 1; }
    /* 18 */ virtual QopHandleRecord* CreateOwnQopHandle(MgpuDevice*, UINT, const void*) { return nullptr; }
    /* 19 */ virtual void* CreateCompanion(MgpuDevice*, const MgpuResourceDesc*) { return nullptr; }
    /* 20 */ virtual void OnAllocationCached(MgpuDevice*, MgpuAllocation*) {}
    /* 21 */ virtual MgpuAllocation* OpenAllocationList(MgpuDevice*, const void*) { return nullptr; }
    // The handle of the runtime's present allocation where the flavour keeps one (null for the
    // others); identity rotations move it from resource to resource.
    virtual UINT* PresentAllocationHandleSlot() { return nullptr; }

    // Creation and release (the runtime's create, open and destroy entries).
    // 0 success, non-zero failure; openArgs null for a created resource.
    UINT Init(MgpuDevice* d, const MgpuResourceDesc* desc, const void* openArgs);
    // 0 success, 1 failure.
    UINT Release(MgpuDevice* d);
    // Non-zero when the allocations were released cleanly; the object is deleted in every case.
    UINT Destroy(MgpuDevice* d);
    UINT ReleaseAllocations(MgpuDevice* d);
    UINT64 GetViewGpuHandle(MgpuDevice* d, UINT gpu, UINT index, UINT second);
    const MgpuSubresource* GetSubresource(UINT index) const {
        return Subresources && index < SubresourceCount ? &Subresources[index] : nullptr;
    }

    // Allocation set-up.
    UINT CreateAllocations(MgpuDevice* d, const MgpuInitialData* data, const void* openArgs, UINT n);
    MgpuAllocation* CreateAllocationSet(MgpuDevice* d, UINT n, MgpuAllocation** array);
    MgpuAllocation* CreateExtraAllocationsLegacy(MgpuDevice* d, UINT n);
    MgpuAllocation* CreateAllocationOnGpus(MgpuDevice* d, const MgpuInitialData* data, UINT mask);
    MgpuAllocation* CreateSharedAllocation(MgpuDevice* d, const MgpuInitialData* data, UINT mask);
    void CopySubresourceData(UINT subresource, const MapRequest* mapped, const MgpuInitialData* data);
    // Subresource i from one CPU block to another, each with its pitches, in elements of the
    // format; nothing for an index outside the table.
    void CopySubresourceBetween(UINT i, const void* source, UINT sourceRow, UINT sourceSlice, void* destination,
                                UINT destinationRow, UINT destinationSlice) const;

    // Maps.
    void Lock(MgpuDevice* d, MapRequest* q);
    void Unlock(MgpuDevice* d, const UnmapRequest* u);
    void ReleaseOtherGpuMappings(MgpuDevice* d, UINT mask);
    // Rename ring.
    void InitRenameRing(MgpuDevice* d);
    void RetireRename(MgpuDevice* d, MgpuAllocation* a);
    MgpuAllocation* TakeIdleRename(MgpuDevice* d);
    MgpuAllocation* GetRename(MgpuDevice* d);
    MgpuAllocation* AcquireRename(MgpuDevice* d);
    void DrainRenames(MgpuDevice* d, BOOL reset);
    void MakeStaticForGpuWrite(MgpuDevice* d, UINT mask, BOOL noCopy);
    // Upload pool.
    void InitUploadPool(MgpuDevice* d);
    void AcquireUploadBlock();
    static void ReleaseUploadBlock(MgpuResource* r, void* block);
    void CommitUploadBlock(MgpuDevice* d, void* block);
    void UploadToGpus(MgpuDevice* d, UINT mask);
    void FlushUploadPool(MgpuDevice* d);
    void ReleaseUploadPool();
    void CopyBlockToMapping(MgpuDevice* d, const void* block, MapRequest* q);
    // Entry-point worker front end (application thread) and its replays (worker).
    void MapCpuShadow(MgpuDevice* d, MapRequest* q);
    void LockForEpMt(MgpuDevice* d, MapRequest* q);
    void LockRenameForEpMt(MgpuDevice* d, MapRequest* q);
    void ReleaseOpenRename(MgpuDevice* d);
    void SetCpuMappedAllocation(MgpuAllocation* a);
    void ReplaceAllocation(MgpuDevice* d, MgpuAllocation* a);
    // System-memory staging.
    void CreateSystemStaging();
    void FreeSystemStaging();
    UINT Offer(MgpuDevice* d, UINT priority);
    UINT Reclaim(MgpuDevice* d, BOOL* discarded);

    // Validity and placement.
    void ReleaseQopMappings(MgpuDevice* d);
    void SetGpuMask(MgpuDevice* d, UINT mask);
    void DropGpu(MgpuDevice* d, UINT gpu);
    void TrackDirtyRange(UINT subresource, const UINT* range, UINT reset);
    UINT SetPairMode(MgpuDevice* d, UINT mode);
    void RefreshPairCopy(MgpuDevice* d, UINT gpu);
    MgpuAllocation* SwapWithFlipSurface(MgpuDevice* d, MgpuResource* s);
    UINT CanUseCopyEngine(MgpuDevice* d);
    UINT IsForeignPresentShared(MgpuDevice* d);
    // 1 when a present of this resource may stay on one GPU: one sample and no windowed AFR.
    UINT IsSingleGpuPresentable(MgpuDevice* d, const void* a, const void* b);
    UINT CoversDisplayGpus(MgpuDevice* d);
    UINT QueryGpuLayout(MgpuDevice* d, UINT gpu, MgpuLayoutRecord* record);
    UINT QueryGpuLayoutWord(MgpuDevice* d, UINT gpu, UINT* value);
    UINT GetLayoutWidth(MgpuDevice* d);
    // Opened resources (the flavours' open entries, before Init).
    void TranslateOpenedResource(MgpuDevice* d, const void* openArgs, const MgpuOpenedInfo* v, MgpuResourceDesc* desc);
    static void DescribeOpenedFlags(const MgpuOpenedInfo* v, MgpuResourceDesc* desc);
    // 0, E_OUTOFMEMORY, or E_INVALIDARG for counts the records cannot hold.
    HRESULT BuildOpenedSubresources(MgpuDevice* d, const MgpuOpenedInfo* v, MgpuResourceDesc* desc);
    void SetSubresourcePitch(MgpuSubresource* record, UINT index, INT format);
    // The description from the kernel driver's answer on the resource's kernel handle (or the
    // flavour's fallback width, height and format); 0 or E_OUTOFMEMORY.
    HRESULT DescribeOpenedByEscape(MgpuDevice* d, UINT kernelHandle, BOOL primary, UINT fallbackWidth,
                                   UINT fallbackHeight, INT fallbackFormat, MgpuResourceDesc* desc);

    // Access tracking of application-controlled transfers (the type settled at Init's end).
    // 0, or 1 when what types 3 and 4 need could not be made.
    UINT InitXferType(MgpuDevice* d);

    // Cross-GPU transfers: 0 success, non-zero failure.
    UINT Transfer(MgpuDevice* d, struct TransferRecord* t);
    UINT NeedsStaging(MgpuDevice* d, const TransferRecord* t);
    UINT TransferExecute(MgpuDevice* d, TransferRecord* t);
    UINT PrepareTransfer(MgpuDevice* d, const TransferRecord* t);
    UINT TransferDirectQop(MgpuDevice* d, const TransferRecord* t);
    UINT QopCopyAll(MgpuDevice* d, const TransferRecord* t, UINT s, UINT g, MgpuResource* destination);
    UINT QopCopySubresource(MgpuDevice* d, const TransferRecord* t, UINT s, UINT g, UINT si, UINT di);
    UINT CheckWholeResourceCopy(MgpuDevice* d, const TransferRecord* t, UINT s, UINT g);
    UINT QopSubresourceOp23(MgpuDevice* d, UINT g, UINT subresource);
    UINT QopSubresourceOp25(MgpuDevice* d, UINT g);
    // Application-controlled transfers (the AFR policy's access hooks call these).
    UINT InitXferStagingSets(MgpuDevice* d);
    void CreateXferSyncObjects(MgpuDevice* d);
    UINT CreateXferFenceObjects(MgpuDevice* d);
    void DestroyXferObjects(MgpuDevice* d);
    void ClearXferCell(UINT x, UINT y);
    UINT IsXferAccessOpen(UINT a, UINT b);
    void OpenXferAccess(UINT mask, UINT a);
    void CloseXferAccess(UINT a, UINT b);
    UINT WaitXferAccess(MgpuDevice* d, UINT gpu, UINT slot, UINT mask);
    // The region of a first step from s kept in cell (s, g) for the second: 0, 1 without memory.
    UINT AppendXferPending(UINT s, UINT g, UINT subresource, const struct XferRegion* region);
    UINT TransferOneStepQop(MgpuDevice* d, TransferRecord* t);
    UINT TransferOneStep(MgpuDevice* d, TransferRecord* t);
    UINT TransferTwoStep(MgpuDevice* d, TransferRecord* t);
    // A presented surface's newest contents moved to the display GPU (GPU 0) as the runtime's
    // present data names them: 1 when present data came back.
    UINT TransferToDisplayGpu(MgpuDevice* d, UINT* transferred, UINT* direct);
    UINT TransferFlipChainToDisplayGpu(MgpuDevice* d, UINT* transferred, UINT* direct);
    // The resource's synchronisation pairs (missing objects: nothing, 0).
    void CreateSyncPairs(MgpuDevice* d);
    void DestroySyncPairs();
    UINT WaitGpuSync(MgpuDevice* d, UINT g);
    UINT SignalGpuSync(MgpuDevice* d, UINT g);
    UINT WaitSignalledSync(MgpuDevice* d, UINT g);
    // The semaphore sets of the policy's semaphore variants (failed objects stay null).
    void CreateSemaphoreSets(MgpuDevice* d);
    void DestroySemaphoreSets();

    // The display and spread tests of the device's resource lists.
    bool IsDisplayResource() const;
    bool IsListForm() const;

    // Fields, in order.
    UINT64 RuntimeHandle = 0;
    MgpuCommonDesc Desc = {};
    MgpuSubresource* Subresources = nullptr;
    UINT SubresourceCount = 0;
    MgpuAllocationList* AllocationList = nullptr;
    UINT GpuMask = 0;
    UINT PendingGpuMask = 0;
    BYTE SourceRecord[40] = {};
    void* Companion = nullptr;
    UINT OfferedGpuMask = 0;
    MgpuAllocation* ExtraFrameAllocations[2] = {};
    UINT CpuMapGpu = 0;
    UINT ResourceStateBits = 0;
    // The EpMt batch of the last recorded command that uses the resource; 0 for none.
    INT64 EpMtLastUseBatchId = 0;
    UINT PendingReaders = 0;
    UINT PendingTargets = 0;
    void* PendingBlock = nullptr;
    MgpuAllocation* CurrentAllocation = nullptr;
    MgpuAllocationPair* AllocationPair = nullptr;
    UINT GpuValidMask = 0;
    UINT PolicyFlags = 0;
    UINT SyncFlags = 0;
    UINT FenceOps = 0;
    UINT PolicyWord4 = 0;
    UINT PlacementKind = 0;
    UINT GpuWriteFrames[kAllocMaxGpus] = {};
    INT64 GpuBatchIds[kAllocMaxGpus] = {};
    MgpuDirtyRange* DirtyRanges[kAllocMaxGpus] = {};
    CRITICAL_SECTION ResourceLock;
    PtrRing RenameRing = {};
    void* CpuBlock = nullptr;
    std::atomic<void*> CommittedBlock{nullptr};
    UINT MaxRenames = 0;
    UINT RenamesCreated = 0;
    UINT RenameMode = kRenameNone;
    UINT BlockSize = 0;
    MgpuAllocation* CpuMappedAllocation = nullptr;
    UINT CpuMappingValid = 0;
    MgpuCpuShadow CpuShadow = {};
    MgpuSystemStagingBlock* SystemStagingBlocks = nullptr;
    UINT LastCpuWriteFrame = 0;
    UINT LastTransferFrame = 0;
    UINT64 WideWidth = 0;
    UINT LayoutWidthCache = 0;
    UINT InitialSyncKind = 0;
    void* SemaphoreSets = nullptr;
    void* ResourceSyncBlock = nullptr;
    UINT TransferCount = 0;
    UINT XferType = 0;
    BYTE XferTracking[512] = {};
    UINT XferFenceMode = 0;
    UINT XferSecondFlag = 0;
    UINT XferHint = 0;  // the application's second creation hint
    UINT64 ResourceId = 0;
    UINT64 TilePoolSize = 0;  // a tile pool's size on every GPU of its mask
    UINT CrossGpuShareState = 0;
    // Allocations made for the runtime in the extra-allocation form beside the current one,
    // released with it.
    MgpuAllocation** ExtraAllocations = nullptr;
    UINT ExtraAllocationCount = 0;
    // The access tracking of transfer types 2 to 4 (null for the others).
    struct XferTrackingArea* XferArea = nullptr;
    // The frame of the last write in each frame slot of the alternate-frame cycle (never
    // written: kNeverWritten), and the frame the rewritten-every-frame test last ran in.
    UINT FrameSlotStamps[4] = {kNeverWritten, kNeverWritten, kNeverWritten, kNeverWritten};
    UINT LastRewriteCheck = 0;
    // Twins: the resource bound as shader input while this one was the target (first link) and
    // the target while this one was the input (second link); paired once both roles were seen.
    MgpuResource* TwinLinks[2] = {};
    UINT TwinPaired = 0;
    // The EpMt entries' map state: the present index of the last discard map, and whether the
    // open map was served from the upload pool or rename ring (its block is CommittedBlock).
    UINT LastDiscardPresentIndex = 0;
    std::atomic<UINT> UploadMapped{0};

protected:
    // The flavours construct on zero-filled memory; the lock is made here.
    MgpuResource();
    virtual ~MgpuResource();

    // Releases and frees the extra-allocation form's allocations beside the current one.
    void ReleaseExtraAllocations(MgpuDevice* d);
    // The GPUs on which a cached allocation has copies.
    static UINT CachedMask(MgpuDevice* d, const MgpuAllocation* a);
};

// The recycle cache's sweep: one cached allocation released (mappings, vendor copies, and the
// object unless it is still open somewhere).
void SweepAllocationEntry(void* allocation, void* device);
// Every cached allocation swept and the cache emptied, under its lock.
void SweepAllocationCache(MgpuDevice* device);
// The present entries' count: FrameCounter raised, and the cache swept every settings word 62
// frames (never when that word is 0).
void CountPresentedFrame(MgpuDevice* device);

}  // namespace tdn
