/*
 * Keeps the records that translate one vendor-visible allocation handle into a handle per node,
 * and decides by executable path which hosts go without the callback worker.
 * CreateTrackedAllocation9 builds a record from a description, and AllocationMap9 takes it over
 * and finds it by the handle of node 0. The map's methods lock for themselves, except Find, whose
 * caller must hold the lock for as long as it uses the record.
 */
#include "d3d9/tracked_allocation9.h"

#include <cstring>

namespace tdn {
namespace {

constexpr UINT kMapLog2Buckets = 12;
constexpr UINT kExePathChars = 1024;

const char* const kVideoPlayers[] = {
    "networkplayer", "hpitv", "nettvviewer", "powercinemamovie", "touch portal", "tvenhance", "hptv", "hptouchsmart",
    "pdr", "powerdvd", "dell touchcam", "hpmediasmartwebcam", "producer", "powercinema", "acer arcade deluxe",
    "youcam", "playmovie", "videostage", "hpdvdsmart", "mediashow_expresso", "cyberlink",
};

}  // namespace

TrackedAllocation9::~TrackedAllocation9() {
    FreeAligned(NodeMappings);
    NodeMappings = nullptr;
}

TrackedAllocation9* CreateTrackedAllocation9(void* owner, UINT nodeCount, const TrackedAllocationDesc9* desc) {
    if (!desc) return nullptr;
    auto* entry = new TrackedAllocation9();
    if (!entry) return nullptr;
    const UINT nodes = nodeCount < kTrackerMaxNodes ? nodeCount : kTrackerMaxNodes;
    entry->Owner = owner;
    entry->HandleCount = desc->HandleCount < kTrackerMaxNodes ? desc->HandleCount : kTrackerMaxNodes;
    entry->SameOnAllNodes = desc->SameOnAllNodes;
    entry->CrossNodeFlag = desc->CrossNodeFlag;
    entry->LockOnAllNodes = desc->LockOnAllNodes;
    // Stored whatever the count says, because this handle is the map key.
    entry->NodeHandles[0] = desc->Handles[0];
    // The zeros for a shared allocation are not a lack of handles: NodeHandle answers every node
    // from entry 0 then.
    for (UINT i = 1; i < entry->HandleCount; ++i) entry->NodeHandles[i] = entry->SameOnAllNodes ? 0 : desc->Handles[i];
    if (entry->LockOnAllNodes && nodes) {
        entry->NodeMappings = static_cast<void**>(AllocAligned(SIZE_T(nodes) * sizeof(void*)));
        if (!entry->NodeMappings) {
            delete entry;
            return nullptr;
        }
    }
    return entry;
}

void DestroyTrackedAllocation9(void* value) { delete static_cast<TrackedAllocation9*>(value); }

AllocationMap9::AllocationMap9() { InitializeCriticalSection(&lock_); }

AllocationMap9::~AllocationMap9() {
    Destroy();
    DeleteCriticalSection(&lock_);
}

bool AllocationMap9::Create() {
    HashTableDesc desc = {};
    desc.HashKind = kHashKindShift6;
    desc.KeySize = sizeof(UINT);
    desc.Log2Buckets = kMapLog2Buckets;
    desc.DestroyValueFn = &DestroyTrackedAllocation9;
    Lock();
    // A second Create keeps the existing table with its entries and reports success.
    if (!table_) table_ = HashTableCreate(&desc);
    const bool made = table_ != nullptr;
    Unlock();
    return made;
}

void AllocationMap9::Destroy() {
    Lock();
    // The table is detached under the lock and destroyed outside it: later lookups find no table,
    // and the lock is not held while the entries are freed.
    HashTable* table = table_;
    table_ = nullptr;
    Unlock();
    if (table) HashTableDestroy(table);
}

bool AllocationMap9::Insert(TrackedAllocation9* entry) {
    if (!entry) return false;
    Lock();
    // The key is read from the entry itself, so NodeHandles[0] must be set before the insert and
    // must not change while the entry is in the map.
    const bool inserted = table_ && HashTableInsert(table_, entry, &entry->NodeHandles[0]) == 0;
    Unlock();
    return inserted;
}

bool AllocationMap9::Erase(UINT handle) {
    Lock();
    const bool present = table_ && HashTableFind(table_, &handle) != nullptr;
    if (present) HashTableRemove(table_, &handle, 0);
    Unlock();
    return present;
}

TrackedAllocation9* AllocationMap9::Find(UINT handle) {
    return table_ ? static_cast<TrackedAllocation9*>(HashTableFind(table_, &handle)) : nullptr;
}

UINT AllocationMap9::NodeHandle(UINT handle, UINT node) {
    Lock();
    UINT result = 0;
    if (const TrackedAllocation9* entry = Find(handle)) {
        if (node < entry->HandleCount && node < kTrackerMaxNodes) result = entry->NodeHandles[node];
        // Overrides the count check: a shared allocation with HandleCount 1 still gives entry 0
        // for node 3.
        if (entry->SameOnAllNodes) result = entry->NodeHandles[0];
    }
    Unlock();
    return result;
}

bool AllocationMap9::Contains(UINT handle) {
    Lock();
    const bool present = Find(handle) != nullptr;
    Unlock();
    return present;
}

bool IsVideoPlayerModule(const char* lowerPath) {
    if (!lowerPath) return false;
    for (const char* name : kVideoPlayers) {
        // A match anywhere in the path counts, folders included: "c:\pdr\app.exe" matches "pdr".
        // The names are lower case, so an upper-case path would match none.
        if (std::strstr(lowerPath, name)) return true;
    }
    return false;
}

bool ExcludesCallbackWorker(const WCHAR* exePath) {
    if (!exePath) return false;
    // The names are plain ASCII: the path is compared character by character, lower-cased, and
    // anything beyond ASCII can match none of them.
    char lower[kExePathChars + 1];
    UINT n = 0;
    // Stops after 1024 characters, which leaves room for the terminator; a name beyond that point
    // is not seen.
    for (; n < kExePathChars && exePath[n]; ++n) {
        const WCHAR c = exePath[n];
        lower[n] = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c < 0x80 ? char(c) : '?';
    }
    lower[n] = 0;
    return std::strstr(lower, "softdma") != nullptr || IsVideoPlayerModule(lower);
}

}  // namespace tdn
