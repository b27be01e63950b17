// The records of the pass-through device's callback tracker: an allocation the vendor made, as
// one allocation handle per node of the linked adapter; the map from the handle the vendor sees
// to that record; and the shared primaries the device announces.
//
// The map is changed by the allocation callbacks on the vendor's threads and read by every
// translating callback, also on the asynchronous callback worker: it takes a lock of its own
// around every change and lookup, and callers that keep an entry hold that lock meanwhile.
#pragma once

#include "adapter/mgpu_adapter.h"
#include "base/hash_table.h"
#include "base/heap.h"

namespace tdn {

constexpr UINT kTrackerMaxNodes = kMgpuMaxGpus;

class TrackedAllocation9 : public HeapObject {
public:
    TrackedAllocation9() = default;
    // Frees NodeMappings.
    virtual ~TrackedAllocation9();

    void* Owner = nullptr;  // the tracker
    UINT HandleCount = 0;   // valid entries of NodeHandles
    UINT NodeHandles[kTrackerMaxNodes] = {};  // entry 0: the handle the vendor sees, the map key
    UINT SameOnAllNodes = 0;
    UINT CrossNodeFlag = 0;
    UINT Offered[kTrackerMaxNodes] = {};
    UINT LockOnAllNodes = 0;
    void** NodeMappings = nullptr;  // with LockOnAllNodes: the CPU address per node
};

// The description of a new entry: 8 words.
struct TrackedAllocationDesc9 {
    UINT HandleCount;
    UINT Handles[kTrackerMaxNodes];
    UINT SameOnAllNodes;
    UINT CrossNodeFlag;
    UINT LockOnAllNodes;
};
static_assert(sizeof(TrackedAllocationDesc9) == 32, "8 words");

// A new entry for a tracker of nodeCount nodes (at most 4): handles 1 to HandleCount - 1 from
// the description, or 0 when one allocation serves every node; the mappings only for
// allocations locked on every node. Counts beyond the nodes are cut to them. Null without memory.
TrackedAllocation9* CreateTrackedAllocation9(void* owner, UINT nodeCount, const TrackedAllocationDesc9* desc);
// The map's value destructor.
void DestroyTrackedAllocation9(void* value);

class AllocationMap9 {
public:
    AllocationMap9();
    ~AllocationMap9();
    AllocationMap9(const AllocationMap9&) = delete;
    AllocationMap9& operator=(const AllocationMap9&) = delete;

    // Makes the table (4096 buckets keyed by the handle's bits above 6): false without memory.
    bool Create();
    // Destroys every entry and the table.
    void Destroy();
    // Takes the entry; false (the entry stays the caller's) without memory or table.
    bool Insert(TrackedAllocation9* entry);
    // Removes and destroys the entry of a handle; false when there is none.
    bool Erase(UINT handle);
    // Node `node`'s handle of an allocation, or 0 when the handle is not tracked or the node
    // has none (the vendor's own handle for node 0 of an untracked handle is not guessed).
    UINT NodeHandle(UINT handle, UINT node);
    bool Contains(UINT handle);

    // For callers that read an entry's fields: the lock is held between Lock and Unlock, and
    // Find is only valid inside.
    void Lock() { EnterCriticalSection(&lock_); }
    void Unlock() { LeaveCriticalSection(&lock_); }
    TrackedAllocation9* Find(UINT handle);

private:
    CRITICAL_SECTION lock_;
    HashTable* table_ = nullptr;
};

// Shared primaries announced by the pass-through device's CreateResource2.
struct PresentSourceRecord {
    UINT64 Resource;       // the runtime's resource handle; 0: the record is free
    UINT HandedOut;        // allocation handles given to the vendor so far
    UINT Freed;            // deallocations the vendor made of them
    UINT VidPnSourceId;
    UINT KernelResource;   // the kernel resource handle the runtime returned
    UINT* Handles;         // NodeCount x NodeCount per-node allocation handles
    UINT Flags;            // bit 0: in use
};
constexpr UINT kPresentSources = 8;

// The hosts on which the asynchronous callback worker stays off: the lower-cased executable
// path contains "softdma" or the name of one of the known video players.
bool IsVideoPlayerModule(const char* lowerPath);
bool ExcludesCallbackWorker(const WCHAR* exePath);

}  // namespace tdn
