// One storage instance of a multi-GPU resource: the vendor resources, one per GPU, that hold
// one version of its contents, the cross-GPU mappings that let each GPU's copy be reached from
// the others, a persistent CPU mapping for dynamic resources and, per GPU, the last worker
// batch that used it.
//
// A resource normally has one current allocation; rename rings, pairs, extra-frame copies and
// flip chains hold several. The API flavours derive their allocation class from this one and
// make it through the resource's CreateAllocation slot.
//
// Also here: the map and unmap requests and the argument records of the device's per-GPU
// resource operations (slots 30, 51, 52, 53, 92, 93, 95, 96, 132, 133, 135, 186, 187).
#pragma once

#include "adapter/qop_service_table.h"
#include "win32/win32.h"

namespace tdn {

class MgpuDevice;
class MgpuResource;

constexpr UINT kAllocMaxGpus = 4;

// MapRequest::MapFlags.
enum : UINT {
    kMapRead = 0x1,
    kMapWrite = 0x2,
    kMapDiscard = 0x4,
    kMapNoOverwrite = 0x8,
    kMapDoNotWait = 0x10,
    kMapSynchronised = 0x20,  // set internally after a wait
    kMapNotifyOnly = 0x40,
    kMapNoSystemLock = 0x80,
    kMapRange = 0x100,
    kMapArea = 0x200,
    kMapBox = 0x400,
};

// A map: in the subresource, the flags and the box (a range is {offset, 0, 0, offset + size,
// 1, 1}); out the CPU pointer (null when busy) and the pitches.
struct MapRequest {
    UINT Subresource;
    UINT MapFlags;
    UINT Box[6];  // left, top, front, right, bottom, back
    void* pData;
    UINT RowPitch;
    UINT DepthPitch;
};
static_assert(sizeof(MapRequest) == 48, "48 bytes");

// UnmapRequest::Flags bit 0: notify only (the contents did not change).
constexpr UINT kUnmapNotifyOnly = 0x1;
struct UnmapRequest {
    UINT Subresource;
    UINT Flags;
};

// One subresource's initial data.
struct MgpuInitialData {
    const void* Data;
    UINT RowPitch;
    UINT DepthPitch;
};
static_assert(sizeof(MgpuInitialData) == 16, "16 bytes");

// Slot 132: make the allocation's copy on one GPU. Out: Handle (0 on failure), and the 16-byte
// shared output when SharedOutput is given.
struct MgpuCreateResourceArgs {
    MgpuResource* Resource;
    class MgpuAllocation* Allocation;
    const MgpuInitialData* InitialData;  // null or one record per subresource
    const void* SharedInput;             // another GPU's 16-byte shared output, or null
    void* SharedOutput;                  // 16 bytes out, or null
    UINT64* CreationOutput;              // what the vendor returned, kept per GPU
    UINT64 Handle;                       // out
};

// Slot 133: open a shared resource on one GPU. Out: Handle (0 on failure).
struct MgpuOpenResourceArgs {
    class MgpuAllocation* Allocation;
    const void* OpenArgs;  // the runtime's open arguments, or the allocation's own
    UINT64 Handle;         // out
};

// DestroyResourceOnGpu's bits: the resource was made on all GPUs, has system backing, is a
// primary, a present surface, dynamic.
enum : UINT {
    kDestroyAllGpus = 0x1,
    kDestroySystemBacking = 0x2,
    kDestroyPrimary = 0x4,
    kDestroyPresent = 0x8,
    kDestroyDynamic = 0x10,
};
// Slot 51: answers 0 when the vendor destroyed it.
struct MgpuDestroyResourceArgs {
    UINT64 Handle;
    UINT64 CreationOutput;
    UINT Flags;
};

// Slots 52 and 53.
struct MgpuMapArgs {
    class MgpuAllocation* Allocation;
    MapRequest* Request;
};
struct MgpuUnmapArgs {
    class MgpuAllocation* Allocation;
    UnmapRequest Request;
};

// Slot 135: non-zero while the GPU still uses the handle's resource after the batch.
struct MgpuStagingBusyArgs {
    INT64 BatchId;
    UINT64 Handle;
};

// Slot 30: the GPU copies Source into Destination.
struct MgpuResourceCopyArgs {
    class MgpuAllocation* Destination;
    class MgpuAllocation* Source;
    MgpuResource* Resource;
};

// Slot 96: the GPU copies an upload block into the resource's current copy; deferred uploads
// go in order with the GPU's queued work. Slot 95: the GPU drops its read of a block; the last
// reader puts it back into the resource's pool.
struct MgpuUploadArgs {
    MgpuResource* Resource;
    UINT Subresource;
    void* Block;
    UINT Deferred;
};
struct MgpuUploadBlockReleaseArgs {
    MgpuResource* Resource;
    void* Block;
    UINT BlockSize;
    UINT Last;
};

// Slots 92 and 93.
struct MgpuOfferArgs {
    UINT64 Handle;
    UINT Priority;
};
struct MgpuReclaimArgs {
    UINT64 Handle;
    BOOL* Discarded;
};

// Slot 186: the runtime's multi-GPU allocations. Values comes back with up to ValueCapacity
// words, GPU by GPU (popcount(GpuMask) per allocation); ValueCount is how many it wrote.
struct MgpuAllocateGpuAllocationsArgs {
    MgpuResource* Resource;
    UINT Count;
    void* CaptureRecord;
    UINT RecordStride;
    UINT* Values;
    UINT ValueCapacity;
    UINT ValueCount;  // out
};

// The capture record of the probe allocation: per GPU the vendor's private data and its size.
struct MgpuCaptureRecord {
    void* Data[kAllocMaxGpus];
    UINT Size[kAllocMaxGpus];
    BYTE Rest[48];
};
static_assert(sizeof(MgpuCaptureRecord) == 96, "96 bytes");

// GPU 0's shared creation output: for dynamic allocations with system backing its first word
// is a system-memory block (VirtualAlloc) that the allocation releases.
struct MgpuSharedOutput {
    UINT64 Value;
    UINT Words[2];
};
static_assert(sizeof(MgpuSharedOutput) == 16, "16 bytes");

// Flags bits.
constexpr UINT kAllocationSibling = 0x1;

class MgpuAllocation {
public:
    MgpuAllocation(const MgpuAllocation&) = delete;
    MgpuAllocation& operator=(const MgpuAllocation&) = delete;

    // The slots, in order.
    /* 0 */ virtual UINT CreateAndShare(MgpuDevice* device, MgpuResource* resource);
    /* 1 */ virtual void SetGpuPrivateData(const void* allocateArgs, UINT gpu) = 0;
    // 0 success, 1 failure.
    /* 2 */ virtual UINT OpenOnGpu(MgpuDevice* /*device*/, UINT /*gpu*/, const void* /*openArgs*/, UINT /*index*/) { return 1; }
    /* 3 */ virtual void SwapIdentities(MgpuDevice* /*device*/, UINT /*gpuMask*/, MgpuAllocation* /*other*/) {}
    /* 4 */ virtual void DeletingDestructor(UINT flags) = 0;
    /* 5 */ virtual const void* GetOpenArgs() = 0;
    /* 6 */ virtual void FreeOpenArgs() = 0;
    /* 7 */ virtual BOOL IsDynamic() = 0;
    /* 8 */ virtual void SwapQopMappings(MgpuDevice* device, MgpuAllocation* other, UINT gpu) = 0;

    // From the resource's description; returns 1.
    UINT Init(MgpuDevice* device, const void* desc);
    // The system block (whatever the flags say), the open arguments, the object.
    void Destroy();

    // 1 success, 0 failure (or the persistent map's result).
    UINT CreateOnGpus(MgpuDevice* d, MgpuResource* r, UINT mask, const MgpuInitialData* data, UINT index);
    UINT CreateSharedOnGpus(MgpuDevice* d, MgpuResource* r, UINT mask, const MgpuInitialData* data);
    UINT CreateSiblingOnGpus(MgpuDevice* d, MgpuResource* r, UINT mask, MgpuAllocation* other);
    // 1 when every destroy succeeded; GPU 0 last.
    static UINT DestroyOnGpus(MgpuDevice* d, MgpuAllocation* a);
    void ReleaseOnGpu(MgpuDevice* d, UINT gpu);
    // After GPU g's copy is destroyed: an opened copy gives back the count its open took (the
    // vendor frees no allocation it opened).
    void DropOpenedCopy(UINT gpu);
    // The part of OpenCount that deallocation callbacks still have to give back once every
    // copy is destroyed: 0 means the releaser ends the object itself.
    UINT CountLeftToCallbacks() const;
    void MatchGpuMask(MgpuDevice* d, MgpuResource* r, UINT mask);
    UINT MapPersistent(MgpuDevice* d, UINT gpu);
    void UnmapPersistent(MgpuDevice* d);
    void FlushBusyGpus(MgpuDevice* d, UINT mask);
    // 1 idle, 0 busy.
    UINT WaitIdleByMap(MgpuDevice* d, UINT mask, BOOL doNotWait, const MapRequest* request);
    // 0, or 1 when an own handle could not be made or a mapping is missing (incomplete set).
    UINT CreateQopMappings(MgpuDevice* d, MgpuResource* r, UINT* incomplete);
    void ReleaseQopMappings(MgpuDevice* d);
    void ReleaseGpuMappings(MgpuDevice* d, UINT gpu);
    void SwapGpuIdentity(MgpuDevice* d, MgpuAllocation* other, UINT gpu);
    // 0 success, 1 failure; once per GPU.
    UINT RegisterGpuLayout(MgpuDevice* d, UINT gpu, UINT value, UINT source, UINT flag, UINT* outWord,
                           UINT64* outAddress);

    // The destroy bits of this allocation's PropertyFlags.
    UINT DestroyFlags() const;
    bool IsPersistentlyMapped() const { return MappedGpu >= 0; }

    // Fields, in order.
    UINT64 RuntimeHandle = 0;
    UINT64 VendorHandles[kAllocMaxGpus] = {};
    UINT GpuIndex[kAllocMaxGpus] = {};
    UINT CaptureMode = 0;
    MgpuCaptureRecord* CaptureRecord = nullptr;
    UINT AllocationRefs[kAllocMaxGpus] = {};
    UINT RuntimeAllocationCount = 0;
    QopHandleRecord* QopHandles[kAllocMaxGpus][kAllocMaxGpus] = {};
    UINT QopMappingsMade = 0;
    UINT PropertyFlags = 0;
    UINT Usage = 0;
    UINT ResourceDimension = 0;
    UINT SubresourceCount = 0;
    void* PersistentPointer = nullptr;
    UINT PersistentRowPitch = 0;
    UINT PersistentDepthPitch = 0;
    INT MappedGpu = -1;
    INT64 LastUseBatch[kAllocMaxGpus] = {};
    UINT MultiGpu = 0;
    UINT OpenedOnGpu[kAllocMaxGpus] = {};
    UINT Flags = 0;
    UINT OpenCount = 0;
    UINT OpenedCopies = 0;  // GPUs whose copy was opened and holds one of OpenCount
    UINT64 CreationOutputs[kAllocMaxGpus] = {};
    MgpuSharedOutput SharedCreationOutput = {};
    UINT LayoutWords[kAllocMaxGpus] = {};
    UINT64 LayoutAddresses[kAllocMaxGpus] = {};
    UINT LayoutRegistered[kAllocMaxGpus] = {};
    UINT LastTransferFrame = 0;
    // Read by the flavours' allocation callbacks.
    UINT ResourceFlags = 0;
    UINT KeepsGpuPrivateData = 0;
    void* PerGpuPrivateData = nullptr;
    UINT KmResourceHandle = 0;
    UINT RuntimeAllocated[kAllocMaxGpus] = {};

protected:
    MgpuAllocation() = default;
    virtual ~MgpuAllocation() = default;

    // Slot 132 for GPU g, the handle stored; 0 on failure.
    UINT64 CreateCopy(MgpuDevice* d, MgpuResource* r, UINT g, const MgpuInitialData* data, const void* sharedIn,
                      void* sharedOut);
    // Slot 133 for GPU g with the open arguments; the handle stored, 0 on failure.
    UINT64 OpenCopy(MgpuDevice* d, UINT g, const void* openArgs);
    // Releases one mapping record through the service.
    void ReleaseMapping(MgpuDevice* d, QopHandleRecord* record, bool own);
};

// The lowest GPU of a mask (0 for none), and how many GPUs it has.
UINT LowestGpu(UINT mask);
UINT GpuBits(UINT64 mask);
// The adapter's kernel-mode interface is 0x2000 or newer; its GPU 0 is another maker's.
bool KmdInterfaceAtLeast2000(const MgpuDevice* device);
bool IsGpu0Foreign(const MgpuDevice* device);

// Waits for every GPU worker's last batch (under the GPU locks when the device uses them).
void DrainGpuWorkers(MgpuDevice* device);

}  // namespace tdn
