// Heaps: every block is its own malloc block, so that the address sanitizer sees overruns
// and use after free; each heap keeps the set of its live blocks.
#include "internal.h"
#include "win32/failpoints.h"

#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

namespace tdnwin32 {
namespace {

// The largest single block the machine gives: larger requests fail like an exhausted heap
// (they come from sizes computed out of bad input, and the sanitizers abort on them).
constexpr SIZE_T kMaxBlock = SIZE_T(1) << 30;
constexpr uint32_t kHeapMagic = 0x50414548;  // "HEAP"

struct Heap {
    // Zeroed just before the heap is deleted. Handles are checked against the registry's set, not
    // against this value.
    uint32_t magic = kHeapMagic;
    SIZE_T maximum = 0;  // 0: growable
    // Sum of the requested sizes in blocks. It never exceeds a nonzero maximum, so maximum - bytes
    // cannot wrap in the limit checks.
    SIZE_T bytes = 0;
    std::unordered_map<void*, SIZE_T> blocks;
};

struct SizeRule {
    SIZE_T size;
    FailRule rule;
};

// Heaps outlive every static of the process: the module destroys its heap from an at-exit
// routine, so the registry is made once and never destroyed.
struct HeapRegistry {
    // Guards the set, the size rules and the contents of every heap. PointFails takes the failure
    // switch's lock while this one is held, so the order is this lock first, then that one.
    std::mutex lock;
    std::unordered_set<Heap*> heaps;
    // Made by the first GetProcessHeap. It is also in heaps, which is why LiveHeaps subtracts it
    // and HeapDestroy has to refuse it by name.
    Heap* processHeap = nullptr;
    std::vector<SizeRule> sizeRules;
};

HeapRegistry& Registry() {
    static HeapRegistry* registry = new HeapRegistry;
    return *registry;
}

// The handle is looked up as a bare pointer and not read through, so a stale or made-up handle
// gives null instead of a bad access. The caller holds the registry lock.
Heap* FindHeap(HeapRegistry& r, HANDLE h) {
    Heap* heap = static_cast<Heap*>(h);
    return (heap && r.heaps.count(heap)) ? heap : nullptr;
}

// The heap behind a handle; otherwise null, with ERROR_INVALID_HANDLE.
Heap* CheckedHeap(HeapRegistry& r, HANDLE h) {
    Heap* heap = FindHeap(r, h);
    if (!heap) SetError(ERROR_INVALID_HANDLE);
    return heap;
}

// A failure from the point does not end the check: the size rules are still asked, so both kinds
// keep counting on the same call.
bool AllocFails(HeapRegistry& r, SIZE_T size) {
    bool fail = PointFails("win32", "HeapAlloc");
    for (SizeRule& s : r.sizeRules) {
        if (s.size == size && s.rule.Hit()) fail = true;
    }
    return fail;
}

}  // namespace

// Clears only the rules set by size. Those set through FailHeapAlloc or FailHeapCreate live in the
// failure switch and stay until cleared there.
void ResetHeapFailures() {
    HeapRegistry& r = Registry();
    std::lock_guard<std::mutex> g(r.lock);
    r.sizeRules.clear();
}

void FailHeapAlloc(unsigned skip, unsigned count) { FailPoint("win32:HeapAlloc", skip, count); }

// A size has at most one rule: setting it again replaces the old skip and count, unlike FailPoint,
// which adds another.
void FailHeapAllocOfSize(SIZE_T size, unsigned skip, unsigned count) {
    HeapRegistry& r = Registry();
    std::lock_guard<std::mutex> g(r.lock);
    for (SizeRule& s : r.sizeRules) {
        if (s.size == size) {
            s.rule = {skip, count};
            return;
        }
    }
    r.sizeRules.push_back({size, {skip, count}});
}

void FailHeapCreate(unsigned skip, unsigned count) { FailPoint("win32:HeapCreate", skip, count); }

// An unknown handle gives 0, the same answer as a heap with no blocks.
SIZE_T HeapBlocksLive(HANDLE heap) {
    HeapRegistry& r = Registry();
    std::lock_guard<std::mutex> g(r.lock);
    Heap* h = FindHeap(r, heap);
    return h ? h->blocks.size() : 0;
}

unsigned LiveHeaps() {
    HeapRegistry& r = Registry();
    std::lock_guard<std::mutex> g(r.lock);
    return unsigned(r.heaps.size() - (r.processHeap ? 1 : 0));
}

}  // namespace tdnwin32

using namespace tdnwin32;

HANDLE WINAPI HeapCreate(DWORD, SIZE_T, SIZE_T dwMaximumSize) {
    HeapRegistry& r = Registry();
    std::lock_guard<std::mutex> g(r.lock);
    if (PointFails("win32", "HeapCreate")) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    Heap* heap = new Heap;
    // A fixed-size heap is whole pages: Windows rounds the maximum up to the page size.
    constexpr SIZE_T kPage = 4096;
    // 1 becomes 4096 and 4097 becomes 8192, while 0 stays 0 and means growable. A maximum within a
    // page of the type's limit would wrap to 0 when rounded and turn growable, so it is set to the
    // highest page boundary instead.
    heap->maximum = dwMaximumSize > SIZE_T(-1) - (kPage - 1) ? SIZE_T(-1) & ~(kPage - 1)
                                                             : (dwMaximumSize + kPage - 1) & ~(kPage - 1);
    r.heaps.insert(heap);
    return heap;
}

BOOL WINAPI HeapDestroy(HANDLE hHeap) {
    HeapRegistry& r = Registry();
    std::lock_guard<std::mutex> g(r.lock);
    Heap* heap = FindHeap(r, hHeap);
    if (!heap || heap == r.processHeap) {
        SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The blocks are separate malloc blocks, so deleting the heap alone would leak those still
    // live.
    for (auto& block : heap->blocks) std::free(block.first);
    r.heaps.erase(heap);
    heap->magic = 0;
    delete heap;
    return TRUE;
}

HANDLE WINAPI GetProcessHeap(void) {
    HeapRegistry& r = Registry();
    std::lock_guard<std::mutex> g(r.lock);
    if (!r.processHeap) {
        r.processHeap = new Heap;
        r.heaps.insert(r.processHeap);
    }
    return r.processHeap;
}

LPVOID WINAPI HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes) {
    HeapRegistry& r = Registry();
    std::lock_guard<std::mutex> g(r.lock);
    Heap* heap = CheckedHeap(r, hHeap);
    if (!heap) return nullptr;
    // AllocFails comes first so that requests refused for their size still count against the
    // failure rules. With a maximum of 8192 and 5000 bytes in use, 3192 more fit and 3193 do not.
    if (AllocFails(r, dwBytes) || dwBytes > kMaxBlock ||
        (heap->maximum && dwBytes > heap->maximum - heap->bytes)) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // A request for 0 bytes gets a one-byte block, so success still returns a distinct non-null
    // pointer. The size recorded for it is 0, which is what HeapSize reports.
    void* p = (dwFlags & HEAP_ZERO_MEMORY) ? std::calloc(1, dwBytes ? dwBytes : 1)
                                           : std::malloc(dwBytes ? dwBytes : 1);
    if (!p) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    heap->blocks.emplace(p, dwBytes);
    heap->bytes += dwBytes;
    return p;
}

// Every success moves the block, even when it shrinks, so the old pointer is then stale. On
// failure the old block and its contents are left as they were.
LPVOID WINAPI HeapReAlloc(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem, SIZE_T dwBytes) {
    constexpr DWORD kReallocInPlaceOnly = 0x10;
    HeapRegistry& r = Registry();
    std::lock_guard<std::mutex> g(r.lock);
    Heap* heap = CheckedHeap(r, hHeap);
    if (!heap) return nullptr;
    auto it = lpMem ? heap->blocks.find(lpMem) : heap->blocks.end();
    if (it == heap->blocks.end()) {
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    SIZE_T old = it->second;
    // Only the growth is held against the maximum: with 8192 allowed, 8000 in use and an old size
    // of 1000, the block may grow to 1192. In-place requests fail whatever the size, since the
    // block is always moved.
    if (PointFails("win32", "HeapReAlloc") || dwBytes > kMaxBlock || (dwFlags & kReallocInPlaceOnly) ||
        (heap->maximum && dwBytes > old && dwBytes - old > heap->maximum - heap->bytes)) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    void* p = std::malloc(dwBytes ? dwBytes : 1);
    if (!p) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::memcpy(p, lpMem, old < dwBytes ? old : dwBytes);
    // Only the bytes past the old size are cleared. Without the flag a grown tail holds whatever
    // malloc left there.
    if (dwBytes > old && (dwFlags & HEAP_ZERO_MEMORY)) std::memset(static_cast<char*>(p) + old, 0, dwBytes - old);
    std::free(lpMem);
    // Erased before the insert, because emplace may rehash the map and make the iterator invalid.
    heap->blocks.erase(it);
    heap->blocks.emplace(p, dwBytes);
    heap->bytes = heap->bytes - old + dwBytes;
    return p;
}

BOOL WINAPI HeapFree(HANDLE hHeap, DWORD, LPVOID lpMem) {
    HeapRegistry& r = Registry();
    std::lock_guard<std::mutex> g(r.lock);
    Heap* heap = CheckedHeap(r, hHeap);
    if (!heap) return FALSE;
    // Freeing null succeeds, but only on a valid heap, as the handle is checked first.
    if (!lpMem) return TRUE;
    auto it = heap->blocks.find(lpMem);
    if (it == heap->blocks.end()) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    heap->bytes -= it->second;
    heap->blocks.erase(it);
    std::free(lpMem);
    return TRUE;
}

// Failure is the return value SIZE_T(-1) alone. No error code is set here, unlike in the other
// block calls.
SIZE_T WINAPI HeapSize(HANDLE hHeap, DWORD, LPCVOID lpMem) {
    HeapRegistry& r = Registry();
    std::lock_guard<std::mutex> g(r.lock);
    Heap* heap = FindHeap(r, hHeap);
    if (!heap) return SIZE_T(-1);
    auto it = heap->blocks.find(const_cast<void*>(lpMem));
    return it == heap->blocks.end() ? SIZE_T(-1) : it->second;
}

// Virtual memory: each region is its own zero-filled block, kept in a set so that a release of
// an address that is no region fails as it does on Windows.
namespace {
std::mutex g_regionLock;
std::unordered_set<void*>& Regions() {
    static auto* regions = new std::unordered_set<void*>();
    return *regions;
}
}  // namespace

LPVOID WINAPI VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD) {
    // The caller cannot choose the address, and a reserve without a commit is refused. The
    // protection argument is ignored.
    if (lpAddress || dwSize == 0 || dwSize > kMaxBlock || !(flAllocationType & MEM_COMMIT)) {
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    void* p = std::calloc(1, dwSize);
    if (!p) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::lock_guard<std::mutex> g(g_regionLock);
    Regions().insert(p);
    return p;
}

BOOL WINAPI VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType) {
    std::lock_guard<std::mutex> g(g_regionLock);
    // The erase is last in the test, so a call with the wrong type or a nonzero size leaves the
    // region in place. Null is never in the set and fails like an unknown address.
    if (dwFreeType != MEM_RELEASE || dwSize != 0 || !Regions().erase(lpAddress)) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::free(lpAddress);
    return TRUE;
}
