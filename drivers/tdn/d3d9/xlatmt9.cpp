// The vendor's contexts and their renders: each context is wrapped, and each render is
// replayed on every broadcast context and then on the main one, with the allocation list and
// the patch list translated to the target's node. With the callback worker on, the vendor
// fills buffer sets of the tracker's pool and the replay runs on the worker.
#include "d3d9/callback_tracker9.h"

#include "base/byte_fields.h"
#include "d3d9/single_adapter9.h"
#include "mt/mt_worker_thread.h"
#include "settings/mgpu_settings.h"

#include <cstring>

namespace tdn {
namespace {

// Marks a context without a pool set and, in NodeRemap, a node without a copy, so that index 0
// stays usable in both places.
constexpr UINT kNoSet = 0xFFFFFFFFu;
constexpr UINT kAllocationEntryBytes = 8;
constexpr UINT kPatchEntryBytes = 24;
constexpr UINT kPatchWords = kPatchEntryBytes / 4;
// A four-byte handle is read at this byte offset of a context's private data, so CreateContext
// leaves blocks shorter than 28 bytes alone.
constexpr UINT kContextDataHandleOffset = 24;
constexpr UINT kResizeFlags = 0x7;

// The kind is bits 10 to 17 of a patch entry's Slot. The ten bits below it can carry an operand:
// kKindNodeCopy keeps a node there, kKindChecksum a mode in the lowest two.
constexpr UINT kKindMask = 0x3FC00;
constexpr UINT kKindSkip = 0x37C00;
constexpr UINT kKindRebase = 0x17400;
constexpr UINT kKindNodeCopy = 0x2F400;
constexpr UINT kKindNodeBits = 0x13800;
constexpr UINT kKindNodeOnly = 0x26000;
constexpr UINT kKindRememberNode = 0x34800;
constexpr UINT kKindNodeHandle = 0x35400;
constexpr UINT kKindPeerHandle = 0x33C00;
constexpr UINT kKindChecksum = 0x12400;
// Applied together, these replace all eight kind bits and keep the rest of the Slot: the mask
// clears bits 11, 13, 15 and 16, the other value sets bits 10, 12, 14 and 17. The kind 0x17400 is
// masked to 0x5400 and ends as 0x25400; 0x26000 ends as 0x25400 too.
constexpr UINT kRebaseMask = 0xFFFE57FFu;
constexpr UINT kRebaseBits = 0x25400;
constexpr UINT kDriverCopyBit = 1u;
// A node number in bits 1 to 6 of Driver, read after a shift by one: 0x04 names node 2.
constexpr UINT kDriverNodeMask = 0x7Eu;
constexpr UINT kDriverSameBit = 0x80u;
constexpr UINT kOfferPriorityMask = 0x1Cu;
constexpr UINT kCrossNodeRenderMode = 4;

// ReplayRender casts the raw patch buffer to this layout and also sums it as plain 32-bit words
// for the checksum, so neither the order nor the size of the fields may change.
struct PatchEntry {
    UINT AllocationIndex;
    UINT Slot;
    UINT Driver;
    UINT Offset;
    UINT Words[2];
};
static_assert(sizeof(PatchEntry) == kPatchEntryBytes, "24 bytes");

struct AllocationEntry {
    UINT Handle;
    UINT Flags;
};
static_assert(sizeof(AllocationEntry) == kAllocationEntryBytes, "8 bytes");

// Turns an engine affinity mask into a node index: 0x4 gives 2, and of several bits the lowest
// wins. A mask of 0 also gives 0, so a context created without an affinity lands on node 0.
UINT LowestBit(UINT v) {
    for (UINT i = 0; i < 32; ++i) {
        if (v & (1u << i)) return i;
    }
    return 0;
}


// The remapping of one rule: per node the copy made for the current allocation index.
struct NodeRemap {
    UINT Current = kNoSet;
    UINT Copy[kTrackerMaxNodes] = {kNoSet, kNoSet, kNoSet, kNoSet};
    // Copies are shared only between neighbouring entries that name the same allocation. For
    // indices 3, 3, 4, 3 and one node, the second entry reuses the first one's copy, while the
    // last makes a new one because index 4 has cleared the table.
    void Follow(UINT index) {
        if (index == Current) return;
        Current = index;
        for (UINT& c : Copy) c = kNoSet;
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------
// The pool
// ---------------------------------------------------------------------------------------
HRESULT CallbackTrackerBase9::AllocRenderBuffers(UINT first, UINT end) {
    RenderBufferPool9& pool = RenderBufferPool;
    for (UINT i = first; i < end; ++i) {
        // A size of 0 is raised to one byte, so that a null pointer can only mean that the
        // allocation failed.
        pool.CommandBuffers[i] = AllocAligned(SIZE_T(pool.CommandBufferBytes ? pool.CommandBufferBytes : 1));
        pool.AllocationLists[i] = AllocAligned(SIZE_T(pool.AllocationListBytes ? pool.AllocationListBytes : 1));
        pool.PatchLists[i] = AllocAligned(SIZE_T(pool.PatchListBytes ? pool.PatchListBytes : 1));
        if (!pool.CommandBuffers[i] || !pool.AllocationLists[i] || !pool.PatchLists[i]) return E_FAIL;
        std::memset(pool.CommandBuffers[i], 0, SIZE_T(pool.CommandBufferBytes));
        std::memset(pool.AllocationLists[i], 0, SIZE_T(pool.AllocationListBytes));
        std::memset(pool.PatchLists[i], 0, SIZE_T(pool.PatchListBytes));
        // The ring holds pointers and a null from Pop means empty, so a set is stored as its index
        // plus one: set 0 goes in as 1. TakeRenderBuffers undoes this.
        pool.FreeSets.Push(reinterpret_cast<void*>(uintptr_t(i) + 1));
    }
    return S_OK;
}

// Moves the three pointer arrays to larger ones and then allocates buffers for the new slots only:
// 8 sets with a growth of 4 become 12, and sets 8 to 11 are allocated. Existing buffers keep their
// addresses, which queued renders rely on. TakeRenderBuffers calls this with the pool lock held.
HRESULT CallbackTrackerBase9::GrowRenderBufferPool() {
    RenderBufferPool9& pool = RenderBufferPool;
    const UINT growth = Adapter && Adapter->Settings ? Adapter->Settings->Word(MgpuSettings::XlatMtRenderBufferGrowth) : 0;
    // A growth of nothing leaves the ring empty: the pool could not grow.
    if (!growth || pool.RenderBufferCount > 0xFFFFFFFFu - growth) return E_FAIL;
    const UINT count = pool.RenderBufferCount + growth;
    const SIZE_T bytes = SIZE_T(count) * sizeof(void*);
    auto* commands = static_cast<void**>(AllocAligned(bytes));
    auto* allocations = static_cast<void**>(AllocAligned(bytes));
    auto* patches = static_cast<void**>(AllocAligned(bytes));
    // The ring needs room for the new sets before AllocRenderBuffers pushes them. Until this test
    // has passed the pool's own arrays are untouched, so a failure here leaves the existing sets
    // as they were.
    if (!commands || !allocations || !patches || !pool.FreeSets.Grow(growth)) {
        FreeAligned(commands);
        FreeAligned(allocations);
        FreeAligned(patches);
        return E_FAIL;
    }
    std::memset(commands, 0, bytes);
    std::memset(allocations, 0, bytes);
    std::memset(patches, 0, bytes);
    const SIZE_T old = SIZE_T(pool.RenderBufferCount) * sizeof(void*);
    if (old) {
        std::memcpy(commands, pool.CommandBuffers, old);
        std::memcpy(allocations, pool.AllocationLists, old);
        std::memcpy(patches, pool.PatchLists, old);
    }
    FreeAligned(pool.CommandBuffers);
    FreeAligned(pool.AllocationLists);
    FreeAligned(pool.PatchLists);
    pool.CommandBuffers = commands;
    pool.AllocationLists = allocations;
    pool.PatchLists = patches;
    const UINT first = pool.RenderBufferCount;
    pool.RenderBufferCount = count;
    return AllocRenderBuffers(first, count);
}

// Hands out a free set and grows the pool when none is left. The caller owns the set until it goes
// back through ReturnRenderBuffers, and must be ready for kNoSet.
UINT CallbackTrackerBase9::TakeRenderBuffers() {
    EnterCriticalSection(&RenderBufferPoolLock);
    UINT set = kNoSet;
    if (RenderBufferPool.FreeSets.Count == 0 && GrowRenderBufferPool() != S_OK) {
        OutputDebugStringA("zuvtdn64: LogXlatMtOutOfRenderBuffers: the render buffer pool cannot grow\n");
    } else if (void* slot = RenderBufferPool.FreeSets.Pop()) {
        set = UINT(uintptr_t(slot) - 1);
    }
    LeaveCriticalSection(&RenderBufferPoolLock);
    return set;
}

// Runs on the worker after a replay as well as on the vendor's thread, hence the lock. Once
// pushed, a set may go to another context at once, so it must come back only after its contents
// have been copied. kNoSet is accepted, which lets DestroyContext pass its index unchecked.
void CallbackTrackerBase9::ReturnRenderBuffers(UINT set) {
    if (set == kNoSet) return;
    EnterCriticalSection(&RenderBufferPoolLock);
    RenderBufferPool.FreeSets.Push(reinterpret_cast<void*>(uintptr_t(set) + 1));
    LeaveCriticalSection(&RenderBufferPoolLock);
}

// ---------------------------------------------------------------------------------------
// Contexts
// ---------------------------------------------------------------------------------------
XlatMtContext9* CallbackTracker9::WrapContext(HANDLE runtimeContext, UINT node) {
    auto* context = new XlatMtContext9();
    if (!context || !AddContext(context)) {
        // Without its wrapper the vendor never names the context again: it goes now.
        delete context;
        D3DDDICB_DESTROYCONTEXT destroy = {runtimeContext};
        RuntimeDestroyContextCb(TrackerCall9{&destroy, 0});
        return nullptr;
    }
    context->Tracker = this;
    context->NodeIndex = node;
    context->RuntimeContext = runtimeContext;
    return context;
}

HRESULT CallbackTracker9::CreateContext(D3DDDICB_CREATECONTEXT* args, UINT virtualForm) {
    if (!args) return E_INVALIDARG;
    const UINT node = LowestBit(args->EngineAffinity);
    // The node names a row of the tracker's tables.
    if (node >= kTrackerMaxNodes) return E_INVALIDARG;
    BYTE* data = static_cast<BYTE*>(args->pPrivateDriverData);
    // Without the WDDM 2 callbacks the private data carries a handle that has to be the one of the
    // context's node. It is exchanged just for the runtime call.
    const bool swap = !UsesWddm2Callbacks() && data && args->PrivateDriverDataSize >= kContextDataHandleOffset + 4;
    const UINT vendorHandle = swap ? Read32(data, kContextDataHandleOffset) : 0;
    if (swap) Write32(data, kContextDataHandleOffset, TranslateHandle(vendorHandle, node));
    // Work queued earlier reaches the runtime before the new context is made.
    FlushXlatMtQueue9(this);
    const HRESULT hr = RuntimeCreateContextCb(TrackerCall9{args, virtualForm});
    // Put back before the result is looked at, so the vendor finds its block unchanged after a
    // failure too.
    if (swap) Write32(data, kContextDataHandleOffset, vendorHandle);
    if (hr != S_OK) return hr;
    XlatMtContext9* context = WrapContext(args->hContext, node);
    if (!context) return E_OUTOFMEMORY;
    // These are the runtime's own buffers. ReplayRender copies into them and replaces them after
    // each successful render; the vendor may be given a pool set to fill instead.
    if (!virtualForm) {
        context->CommandBuffer = args->pCommandBuffer;
        context->CommandBufferSize = args->CommandBufferSize;
        context->AllocationList = args->pAllocationList;
        context->AllocationListSize = args->AllocationListSize;
        context->PatchLocationList = args->pPatchLocationList;
        context->PatchLocationListSize = args->PatchLocationListSize;
    }
    RenderBufferPool9& pool = RenderBufferPool;
    // The first context with buffers fixes the size of every set. Later contexts get sets of that
    // same size, whatever their own buffers hold.
    if (XlatMtOn && !virtualForm && !pool.CommandBufferBytes) {
        pool.CommandBufferBytes = args->CommandBufferSize;
        pool.AllocationListBytes = UINT64(args->AllocationListSize) * kAllocationEntryBytes;
        pool.PatchListBytes = UINT(UINT64(args->PatchLocationListSize) * kPatchEntryBytes);
        // The ring is emptied first because AllocRenderBuffers pushes every set again; an index
        // listed twice would be given to two contexts.
        while (pool.FreeSets.Pop()) {
        }
        // Without the sets the worker is not used for renders, and this context keeps the
        // runtime's buffers.
        if (AllocRenderBuffers(0, pool.RenderBufferCount) != S_OK) XlatMtOn = 0;
    }
    if (XlatMtOn && !virtualForm && context->CommandBuffer) {
        const UINT set = TakeRenderBuffers();
        if (set != kNoSet) {
            context->BufferSetIndex = set;
            args->pCommandBuffer = pool.CommandBuffers[set];
            args->pAllocationList = pool.AllocationLists[set];
            args->pPatchLocationList = pool.PatchLists[set];
            // The vendor fills the pool's buffers: it is told the sizes both the set and the
            // context's own buffers hold.
            args->CommandBufferSize = UINT(pool.CommandBufferBytes < args->CommandBufferSize ? pool.CommandBufferBytes
                                                                                            : args->CommandBufferSize);
            // The pool counts bytes and the vendor is told entries: 32768 bytes of allocation list
            // are 4096 entries of 8 bytes. The smaller of the set's and the context's count wins,
            // as ReplayRender refuses a render the target's buffers cannot hold.
            const UINT allocations = UINT(pool.AllocationListBytes / kAllocationEntryBytes);
            const UINT patches = pool.PatchListBytes / kPatchEntryBytes;
            args->AllocationListSize = allocations < args->AllocationListSize ? allocations : args->AllocationListSize;
            args->PatchLocationListSize = patches < args->PatchLocationListSize ? patches : args->PatchLocationListSize;
            // Kept apart from the runtime's sizes, which change with each render: GiveSetBuffers
            // reports these again for every later set.
            context->SetCommandBufferSize = args->CommandBufferSize;
            context->SetAllocationListSize = args->AllocationListSize;
            context->SetPatchLocationListSize = args->PatchLocationListSize;
        }
    }
    args->hContext = context;
    return S_OK;
}

HRESULT CallbackTracker9::CreateContextVirtual(D3DDDICB_CREATECONTEXTVIRTUAL* args) {
    if (!args) return E_INVALIDARG;
    const UINT node = LowestBit(args->EngineAffinity);
    if (node >= kTrackerMaxNodes) return E_INVALIDARG;
    FlushXlatMtQueue9(this);
    const HRESULT hr = RuntimeCreateContextCb(TrackerCall9{args, 1});
    if (hr != S_OK) return hr;
    // No buffers and no pool set: its work goes through SubmitCommandCb.
    XlatMtContext9* context = WrapContext(args->hContext, node);
    if (!context) return E_OUTOFMEMORY;
    args->hContext = context;
    return S_OK;
}

// The flush comes first because queued commands hold a pointer to the wrapper deleted below. A
// handle without a wrapper is passed to the runtime as it is, and the wrapper goes even when the
// runtime reports a failure.
HRESULT CallbackTracker9::DestroyContext(const D3DDDICB_DESTROYCONTEXT* args) {
    if (!args) return E_INVALIDARG;
    FlushXlatMtQueue9(this);
    XlatMtContext9* context = FindContext(args->hContext);
    D3DDDICB_DESTROYCONTEXT runtime = {context ? context->RuntimeContext : args->hContext};
    const HRESULT hr = RuntimeDestroyContextCb(TrackerCall9{&runtime, 0});
    if (context) {
        ReturnRenderBuffers(context->BufferSetIndex);
        RemoveContext(context);
        delete context;
    }
    return hr;
}

// ---------------------------------------------------------------------------------------
// The replay
// ---------------------------------------------------------------------------------------
RenderSet9 CallbackTrackerBase9::RenderSet(UINT set) const {
    const RenderBufferPool9& pool = RenderBufferPool;
    if (set == kNoSet || set >= pool.RenderBufferCount) return RenderSet9{};
    return RenderSet9{pool.CommandBuffers[set], pool.CommandBufferBytes, pool.AllocationLists[set],
                      pool.AllocationListBytes, pool.PatchLists[set], pool.PatchListBytes};
}

// Sends one render to one context. The work comes from the pool set when there is one, else from
// the source's own buffers, and is edited in the target's buffers, so the set stays as the vendor
// wrote it for the next target. A refusal with E_INVALIDARG comes before the runtime is called.
HRESULT CallbackTracker9::ReplayRender(XlatMtContext9* target, XlatMtContext9* source, RenderRecord9* record,
                                       RenderOut9* out, const RenderSet9* set) {
    const UINT commandLength = record->CommandLength;
    const UINT n0 = record->NumAllocations;
    const UINT patches = record->NumPatchLocations;
    // What the target's own buffers hold; a render beyond them is refused.
    if (!target->CommandBuffer || commandLength > target->CommandBufferSize || n0 > target->AllocationListSize ||
        patches > target->PatchLocationListSize)
        return E_INVALIDARG;
    // 1. The work into the target's buffers.
    if (target != source || set) {
        // This copy is skipped when the main context renders from its own buffers: the work is
        // already in place.
        RenderSet9 from = {};
        if (set) {
            from = *set;
        } else {
            // A context counts its lists in entries and a set in bytes, so the sizes are converted
            // before the common check below.
            from = {source->CommandBuffer, source->CommandBufferSize, source->AllocationList,
                    UINT64(source->AllocationListSize) * kAllocationEntryBytes, source->PatchLocationList,
                    UINT64(source->PatchLocationListSize) * kPatchEntryBytes};
        }
        const UINT64 allocationBytes = UINT64(n0) * kAllocationEntryBytes;
        const UINT64 patchBytes = UINT64(patches) * kPatchEntryBytes;
        if (commandLength > from.CommandBytes || allocationBytes > from.AllocationBytes || patchBytes > from.PatchBytes)
            return E_INVALIDARG;
        if (commandLength) std::memcpy(target->CommandBuffer, from.CommandBuffer, commandLength);
        if (allocationBytes) std::memcpy(target->AllocationList, from.AllocationList, SIZE_T(allocationBytes));
        if (patchBytes) std::memcpy(target->PatchLocationList, from.PatchList, SIZE_T(patchBytes));
    }
    auto* allocations = static_cast<AllocationEntry*>(target->AllocationList);
    auto* patchList = static_cast<PatchEntry*>(target->PatchLocationList);
    const UINT t = target->NodeIndex;
    // Entries from n0 on are those added here. They receive their final handles when added, so
    // step 4 walks the first n0 only.
    UINT count = n0;
    // 2. The patch list, entry by entry.
    NodeRemap copies, slotCopies;
    bool changed = false;
    // Carried from entry to entry: a kKindRememberNode entry sets the node for the kKindNodeHandle
    // entries after it. Until one is seen, node 0 applies.
    UINT rememberedNode = 0;
    // Points a patch entry at a duplicate of its allocation that carries node k's handle. With 10
    // allocations, an entry naming index 3 for node 1 adds entry 10 and then names 10; the next
    // entry naming 3 for node 1 gets 10 again. When the list is full the entry stays as it was and
    // the result is false.
    auto pointToCopy = [&](PatchEntry& p, NodeRemap& remap, UINT k) {
        remap.Follow(p.AllocationIndex);
        if (k < kTrackerMaxNodes && remap.Copy[k] != kNoSet) {
            p.AllocationIndex = remap.Copy[k];
            return true;
        }
        if (count >= target->AllocationListSize) return false;
        // The whole entry is copied first so that the duplicate keeps the Flags; just the handle
        // differs.
        allocations[count] = allocations[p.AllocationIndex];
        allocations[count].Handle = TranslateHandle(allocations[p.AllocationIndex].Handle, k);
        if (k < kTrackerMaxNodes) remap.Copy[k] = count;
        p.AllocationIndex = count++;
        return true;
    };
    for (UINT i = 0; i < patches; ++i) {
        PatchEntry& p = patchList[i];
        const UINT kind = p.Slot & kKindMask;
        if (kind == kKindSkip) continue;
        // The limit is count and not n0, since entries added during this loop can be named too.
        // Skipped kinds are left out before this test because their index is not used.
        if (p.AllocationIndex >= count) return E_INVALIDARG;
        // This bit wins over the kind. The node follows it in the same word: a Driver of 0x05 has
        // the bit set and names node 2.
        if (p.Driver & kDriverCopyBit) {
            changed = pointToCopy(p, copies, (p.Driver >> 1) & 0x3F);
        } else if (kind == kKindRebase) {
            // Node 0 keeps the entry as written; on other nodes the kind becomes 0x25400.
            if (t != 0) p.Slot = (p.Slot & kRebaseMask) | kRebaseBits;
            changed = true;
        } else if (kind == kKindNodeCopy) {
            if (pointToCopy(p, slotCopies, p.Slot & 0x3FF)) changed = true;
        } else if (kind == kKindNodeBits) {
            // The target's own number and 0 trade places; other nodes keep theirs. For target node
            // 1, a named 1 becomes 0, a named 0 becomes 1 and a named 2 stays.
            if (t != 0) {
                const UINT named = (p.Driver & kDriverNodeMask) >> 1;
                if (named == t) {
                    p.Driver &= ~kDriverNodeMask;
                } else if (named == 0) {
                    p.Driver |= (t << 1) & kDriverNodeMask;
                }
            }
            changed = true;
        } else if (kind == kKindNodeOnly) {
            // The entry is meant for the one node it names. There the node bits are cleared; on
            // any other target, node 0 included, the kind becomes 0x25400 and the allocation loses
            // its handle. With a single node nothing is rewritten.
            if (NodeCount > 1) {
                if (((p.Driver & kDriverNodeMask) >> 1) == t) {
                    p.Driver &= ~kDriverNodeMask;
                } else {
                    p.Slot = (p.Slot & kRebaseMask) | kRebaseBits;
                    allocations[p.AllocationIndex].Handle = 0;
                }
            }
            changed = true;
        } else if (kind == kKindRememberNode) {
            rememberedNode = p.Offset & 3;
        } else if (kind == kKindNodeHandle) {
            p.Offset = TranslateHandle(p.Offset, rememberedNode);
        } else if (kind == kKindPeerHandle && (p.Offset & 3)) {
            // The handle is replaced in the list itself, not in a duplicate, so other patch
            // entries naming this allocation see it as well. An Offset whose low two bits are 0
            // names no peer and leaves the entry alone.
            allocations[p.AllocationIndex].Handle = TranslateHandle(allocations[p.AllocationIndex].Handle, p.Offset & 3);
            p.Offset = 0;
        }
        // Looked up only now, because the rules above may have moved the entry to a duplicate with
        // another handle.
        const AllocationEntry& a = allocations[p.AllocationIndex];
        if (p.Driver & kDriverSameBit) {
            AllocationMap.Lock();
            const TrackedAllocation9* entry = AllocationMap.Find(a.Handle);
            // The answer is taken while the map is locked; the entry pointer is not used after the
            // unlock.
            const bool same = entry && entry->SameOnAllNodes;
            AllocationMap.Unlock();
            if (!same) p.Driver &= ~kDriverSameBit;
            changed = true;
        }
        // Records an offer made by this render. An allocation shared by all nodes has its mark in
        // slot 0, any other in the target node's slot.
        if (a.Handle && (a.Flags & kOfferPriorityMask)) {
            AllocationMap.Lock();
            if (TrackedAllocation9* entry = AllocationMap.Find(a.Handle)) entry->Offered[entry->SameOnAllNodes ? 0 : t] = 1;
            AllocationMap.Unlock();
        }
    }
    // 3. The checksum entry.
    if (patches > 2 && (patchList[2].Slot & kKindMask) == kKindChecksum && changed) {
        // The third patch entry holds a checksum over the patch list, so it is made after the last
        // change to that list. Step 4 edits allocations only and cannot spoil it.
        const UINT mode = patchList[2].Slot & 3;
        UINT sum = 0;
        if (mode == 0) {
            const UINT* words = reinterpret_cast<const UINT*>(patchList);
            // The checksum's own word counts as 0: entry 2 at six words each, plus three for
            // Offset, is word 15, which adds 15 ^ 0 = 15. The sum wraps at 32 bits.
            const UINT checksumWord = 2 * kPatchWords + 3;
            for (UINT w = 0; w < patches * kPatchWords; ++w) sum += w ^ (w == checksumWord ? 0 : words[w]);
        } else if (mode == 1) {
            // Mode 1 stores just the number of words: 3 entries give 18. Modes 2 and 3 leave the
            // sum at 0.
            sum = patches * kPatchWords;
        }
        patchList[2].Offset = sum;
    }
    // 4. The other nodes' handles.
    if (t != 0) {
        const UINT listed = count;
        // Replaces the vendor's handles by the target node's. A handle the map does not know is
        // kept, and a tracked allocation without a handle for this node gets 0.
        for (UINT i = 0; i < n0; ++i) {
            AllocationMap.Lock();
            const TrackedAllocation9* entry = AllocationMap.Find(allocations[i].Handle);
            const UINT nodeHandle = entry ? (entry->SameOnAllNodes ? entry->NodeHandles[0]
                                                                   : (t < entry->HandleCount ? entry->NodeHandles[t] : 0))
                                          : 0;
            // In this mode a flagged allocation is listed twice, once with the target node's
            // handle and once with node 0's. The second entry is left out when the list is full.
            const bool crossNode = entry && CrossNodeMode == kCrossNodeRenderMode && entry->CrossNodeFlag;
            const UINT node0 = entry ? entry->NodeHandles[0] : 0;
            // All values have been copied out by now; after the unlock the entry pointer is merely
            // tested for null.
            AllocationMap.Unlock();
            if (!entry) continue;
            allocations[i].Handle = nodeHandle;
            if (crossNode && count < target->AllocationListSize) {
                allocations[count] = allocations[i];
                allocations[count++].Handle = node0;
            }
        }
        (void)listed;
    }
    // 5. The render on the target's runtime context.
    D3DDDICB_RENDER render = {};
    render.CommandLength = commandLength;
    render.CommandOffset = record->CommandOffset;
    // The edited count, not the vendor's: it includes the duplicates and the node 0 entries added
    // above.
    render.NumAllocations = count;
    render.NumPatchLocations = patches;
    render.NewCommandBufferSize = record->NewCommandBufferSize;
    render.NewAllocationListSize = record->NewAllocationListSize;
    render.NewPatchLocationListSize = record->NewPatchLocationListSize;
    render.Flags = record->Flags;
    render.hContext = target->RuntimeContext;
    render.pPrivateDriverData = record->PrivateDriverData;
    render.PrivateDriverDataSize = record->PrivateDriverDataSize;
    if (record->Marker) {
        render.MarkerLogType = 1;
        std::memcpy(render.MarkerWords, record->MarkerWords, sizeof render.MarkerWords);
        std::memcpy(render.MarkerValues, record->MarkerValues, sizeof render.MarkerValues);
    }
    const HRESULT hr = RuntimeRenderCb(&render);
    // 6.
    if (hr == S_OK) {
        // The submitted buffers are given up and the next render goes into the ones the runtime
        // returns. After a failure the context keeps its present buffers.
        target->CommandBuffer = render.pNewCommandBuffer;
        target->CommandBufferSize = render.NewCommandBufferSize;
        target->AllocationList = render.pNewAllocationList;
        target->AllocationListSize = render.NewAllocationListSize;
        target->PatchLocationList = render.pNewPatchLocationList;
        target->PatchLocationListSize = render.NewPatchLocationListSize;
        target->QueuedBufferCount = render.QueuedBufferCount;
        // Broadcast targets and queued renders pass no out, as nobody is waiting for their
        // address.
        if (out) out->NewCommandBuffer = render.NewCommandBuffer;
    }
    return hr;
}

// The main context must come last. Without a set the broadcast targets copy from its buffers, and
// its own replay edits those in place and then exchanges them. The first failure ends the loop, so
// the main render is not made, though earlier targets have already rendered.
HRESULT CallbackTracker9::RenderNow(RenderRecord9* record, RenderOut9* out, const RenderSet9* set) {
    XlatMtContext9* main = record->Context;
    for (UINT i = 0; i < record->BroadcastCount; ++i) {
        // The main context may be listed among the broadcast ones; skipping it here keeps its
        // render from being made twice.
        if (!record->Broadcast[i] || record->Broadcast[i] == main) continue;
        const HRESULT hr = ReplayRender(record->Broadcast[i], main, record, nullptr, set);
        if (hr != S_OK) return hr;
    }
    return ReplayRender(main, main, record, out, set);
}

namespace {

// The set's buffers are taken when the render is queued: the pool's arrays change when it grows
// on the vendor's thread, the buffers themselves stay.
// The render's private data follows the command: the vendor may reuse its block once its call
// has returned.
struct RenderCommand {
    CallbackTracker9* Tracker;
    UINT Set;
    UINT Reserved;
    RenderRecord9* Copy;
    RenderRecord9 Record;
    RenderSet9 Buffers;
};

void XlatMtRenderCommand(void* payload, MtCommand*) {
    auto* command = static_cast<RenderCommand*>(payload);
    // The copied record still points at the vendor's block, so it is turned to the bytes stored
    // right behind the command.
    if (command->Record.PrivateDriverDataSize) command->Record.PrivateDriverData = command + 1;
    // The vendor was answered when the render was queued: the result goes nowhere.
    command->Tracker->RenderNow(&command->Record, nullptr, &command->Buffers);
    // Only after the replays have read the set, and whatever their result, since the context moved
    // on to another set when this render was queued.
    command->Tracker->ReturnRenderBuffers(command->Set);
}

}  // namespace

// Queues the render and gives the vendor another set to fill, or renders at once when there is no
// worker, no set or no room for a command. In each case out ends up naming the buffers for the
// next render.
HRESULT CallbackTracker9::RenderCb(RenderRecord9* record, RenderOut9* out) {
    // Requests for other buffer sizes are dropped: the sets have a fixed size, and the sizes told
    // to the vendor are those from the context's creation.
    record->Flags &= ~kResizeFlags;
    record->NewCommandBufferSize = record->NewAllocationListSize = record->NewPatchLocationListSize = 0;
    XlatMtContext9* context = record->Context;
    if (XlatMtOn && XlatMtWorker && context->BufferSetIndex != kNoSet) {
        EnterCriticalSection(&XlatMtQueueLock);
        auto* command = static_cast<RenderCommand*>(
            AllocCommandPacket(XlatMtWorker, &XlatMtRenderCommand,
                               sizeof(RenderCommand) + UINT64(record->PrivateDriverData ? record->PrivateDriverDataSize : 0)));
        if (command) {
            command->Tracker = this;
            command->Set = context->BufferSetIndex;
            command->Copy = &command->Record;
            command->Record = *record;
            // A size without data would make the worker read bytes behind the command that were
            // never reserved.
            if (!record->PrivateDriverData) command->Record.PrivateDriverDataSize = 0;
            if (command->Record.PrivateDriverDataSize)
                std::memcpy(command + 1, record->PrivateDriverData, record->PrivateDriverDataSize);
            command->Buffers = RenderSet(context->BufferSetIndex);
            // The command must be complete before this: from here on the worker may run it and
            // return its set to the pool.
            XlatMtWorker->FlushBatch();
            const UINT set = TakeRenderBuffers();
            if (set != kNoSet) {
                // The vendor goes on in a fresh set while the worker reads the old one. S_OK says
                // that the render was queued, not that it succeeded.
                context->BufferSetIndex = set;
                GiveSetBuffers(context, out);
                LeaveCriticalSection(&XlatMtQueueLock);
                return S_OK;
            }
            // The pool cannot grow: the worker is drained and the vendor gets the runtime's
            // buffers of its context back.
            XlatMtOn = 0;
            // The queued replays exchange the context's runtime buffers, so those are final, and
            // fit to hand out, only once the worker is idle.
            XlatMtWorker->WaitIdle();
            // The worker has returned the old set with its command. Returning it here as well
            // would put it on the ring twice.
            context->BufferSetIndex = kNoSet;
            LeaveCriticalSection(&XlatMtQueueLock);
            GiveRuntimeBuffers(context, out);
            return S_OK;
        }
        LeaveCriticalSection(&XlatMtQueueLock);
    }
    // Renders queued earlier must reach the runtime before this one, which is made on the calling
    // thread.
    FlushXlatMtQueue9(this);
    // A render that could not be queued is made from its set, which the vendor then fills
    // again; with the worker off the set goes back and the vendor fills its context's own buffers.
    const UINT set = context->BufferSetIndex;
    const RenderSet9 buffers = RenderSet(set);
    const HRESULT hr = RenderNow(record, out, set != kNoSet ? &buffers : nullptr);
    if (set != kNoSet && XlatMtOn) {
        GiveSetBuffers(context, out);
        return hr;
    }
    if (set != kNoSet) {
        ReturnRenderBuffers(set);
        context->BufferSetIndex = kNoSet;
    }
    GiveRuntimeBuffers(context, out);
    return hr;
}

// Expects the context to own a set; the index is not checked. The pointers come from the pool and
// the sizes from the context, which may hold less than the set.
void CallbackTracker9::GiveSetBuffers(XlatMtContext9* context, RenderOut9* out) {
    const RenderBufferPool9& pool = RenderBufferPool;
    const UINT set = context->BufferSetIndex;
    out->CommandBuffer = pool.CommandBuffers[set];
    out->CommandBufferSize = context->SetCommandBufferSize;
    out->AllocationList = pool.AllocationLists[set];
    out->AllocationListSize = context->SetAllocationListSize;
    out->PatchLocationList = pool.PatchLists[set];
    out->PatchLocationListSize = context->SetPatchLocationListSize;
    // The queued render may not have run yet, so there is no count or address from the runtime to
    // report.
    out->QueuedBufferCount = 0;
    out->NewCommandBuffer = 0;
}

// Needs the context's replays to be finished, as they replace the fields read here.
// NewCommandBuffer is not touched: a successful ReplayRender has already stored it in out.
void CallbackTracker9::GiveRuntimeBuffers(XlatMtContext9* context, RenderOut9* out) {
    out->CommandBuffer = context->CommandBuffer;
    out->CommandBufferSize = context->CommandBufferSize;
    out->AllocationList = context->AllocationList;
    out->AllocationListSize = context->AllocationListSize;
    out->PatchLocationList = context->PatchLocationList;
    out->PatchLocationListSize = context->PatchLocationListSize;
    out->QueuedBufferCount = context->QueuedBufferCount;
}

}  // namespace tdn

// ---------------------------------------------------------------------------------------
// Presents
// ---------------------------------------------------------------------------------------
namespace tdn {
namespace {

constexpr UINT kQueuePresentWord = 1;  // only this value of settings word 198 queues presents

// A queued present owns its copy of the argument and of the private data the vendor passed.
struct PresentCommand {
    CallbackTracker9* Tracker;
    D3DDDICB_PRESENT Present;
    // the private data follows
};

void XlatMtPresentCommand(void* payload, MtCommand*) {
    auto* command = static_cast<PresentCommand*>(payload);
    if (command->Present.PrivateDriverDataSize) command->Present.pPrivateDriverData = command + 1;
    // The vendor's call has returned: the result and the output field go nowhere.
    command->Tracker->PresentNow(&command->Present);
}

}  // namespace

// Translates into a copy, so the vendor's argument keeps its own handles and gets just
// OptimizeForComposition back. A context without a wrapper counts as node 0 and its handle passes
// unchanged. The broadcast loop relies on the count having been checked by Present.
HRESULT CallbackTracker9::PresentNow(D3DDDICB_PRESENT* args) {
    D3DDDICB_PRESENT copy = *args;
    const XlatMtContext9* context = FindContext(args->hContext);
    const UINT node = context ? context->NodeIndex : 0;
    copy.hSrcAllocation = TranslateHandle(args->hSrcAllocation, node);
    copy.hDstAllocation = TranslateHandle(args->hDstAllocation, node);
    copy.hContext = context ? context->RuntimeContext : args->hContext;
    for (UINT i = 0; i < args->BroadcastContextCount; ++i) copy.BroadcastContext[i] = RuntimeContextOf(args->BroadcastContext[i]);
    const HRESULT hr = RuntimePresentCb(&copy);
    args->OptimizeForComposition = copy.OptimizeForComposition;
    return hr;
}

HRESULT CallbackTracker9::Present(D3DDDICB_PRESENT* args) {
    if (!args) return E_INVALIDARG;
    if (args->BroadcastContextCount > D3DDDI_MAX_BROADCAST_CONTEXT) return E_INVALIDARG;
    const UINT64 dataSize = args->PrivateDriverDataSize;
    // A size without a pointer is refused, because the queued path copies that many bytes from it.
    if (dataSize > 0xFFFFFFFFu || (dataSize && !args->pPrivateDriverData)) return E_INVALIDARG;
    // A present with broadcast allocation arrays is made at once: a queued copy would keep
    // pointers to arrays the vendor may reuse after the call.
    const bool queue = XlatMtOn && XlatMtWorker && Adapter && Adapter->Settings &&
                       Adapter->Settings->Word(MgpuSettings::XlatMtQueuePresent) == kQueuePresentWord &&
                       !args->BroadcastSrcAllocation && !args->BroadcastDstAllocation;
    if (queue) {
        EnterCriticalSection(&XlatMtQueueLock);
        const UINT64 bytes = sizeof(PresentCommand) + dataSize;
        auto* command = bytes <= XlatMtWorker->GetMaxCommandSize()
                            ? static_cast<PresentCommand*>(XlatMtWorker->AllocCommand(&XlatMtPresentCommand, bytes))
                            : nullptr;
        if (command) {
            command->Tracker = this;
            command->Present = *args;
            if (dataSize) std::memcpy(command + 1, args->pPrivateDriverData, SIZE_T(dataSize));
            // The argument and its data must be in the command before it is handed to the worker.
            XlatMtWorker->FlushBatch();
            LeaveCriticalSection(&XlatMtQueueLock);
            return S_OK;
        }
        LeaveCriticalSection(&XlatMtQueueLock);
    }
    // Synchronous, also when the present's data does not fit one command.
    FlushXlatMtQueue9(this);
    return PresentNow(args);
}

}  // namespace tdn

// ---------------------------------------------------------------------------------------
// Signals and waits
// ---------------------------------------------------------------------------------------
namespace tdn {
namespace {

struct SyncCommand {
    CallbackTracker9* Tracker;
    UINT Signal;  // 1: a signal, 0: a wait
    UINT Reserved;
    SyncRecord9 Record;
};

void XlatMtSyncCommand(void* payload, MtCommand*) {
    auto* command = static_cast<SyncCommand*>(payload);
    // The record's own array: the record has moved into the command since it was built.
    if (command->Record.Form == 0 && !command->Signal) command->Record.Wait.ObjectHandleArray = command->Record.Objects;
    // All four kinds of argument are passed through the address of Wait, so they have to share one
    // address within SyncRecord9.
    const TrackerCall9 call = {&command->Record.Wait, command->Record.Form};
    if (command->Signal) {
        command->Tracker->RuntimeSignalSynchronizationObjectCb(call);
    } else {
        command->Tracker->RuntimeWaitForSynchronizationObjectCb(call);
    }
}

}  // namespace

// Form and signal pick one of four argument layouts. Contexts are turned into runtime contexts
// here, so the worker needs no wrapper to run the record.
HRESULT CallbackTracker9::MakeSyncRecord(const void* args, UINT form, bool signal, SyncRecord9* record) {
    if (!args) return E_INVALIDARG;
    *record = SyncRecord9{};
    record->Size = sizeof(SyncRecord9);
    record->Form = form;
    HANDLE* context = nullptr;
    UINT count = 0;
    if (signal && form) {
        const auto* a = static_cast<const D3DDDICB_SIGNALSYNCHRONIZATIONOBJECT2*>(args);
        // Checked before the loop below, which writes into the record's fixed array of broadcast
        // contexts.
        if (a->BroadcastContextCount > D3DDDI_MAX_BROADCAST_CONTEXT) return E_INVALIDARG;
        record->Signal2 = *a;
        for (UINT i = 0; i < a->BroadcastContextCount; ++i) record->Signal2.BroadcastContext[i] = RuntimeContextOf(a->BroadcastContext[i]);
        context = &record->Signal2.hContext;
        count = a->ObjectCount;
    } else if (signal) {
        record->Signal = *static_cast<const D3DDDICB_SIGNALSYNCHRONIZATIONOBJECT*>(args);
        context = &record->Signal.hContext;
        count = record->Signal.ObjectCount;
    } else if (form) {
        record->Wait2 = *static_cast<const D3DDDICB_WAITFORSYNCHRONIZATIONOBJECT2*>(args);
        context = &record->Wait2.hContext;
        count = record->Wait2.ObjectCount;
    } else {
        const auto* a = static_cast<const D3DDDICB_WAITFORSYNCHRONIZATIONOBJECT*>(args);
        // The vendor's array is taken into the record: a queued wait outlives the call.
        if (a->ObjectCount > D3DDDI_MAX_OBJECT_WAITED_ON || (a->ObjectCount && !a->ObjectHandleArray)) return E_INVALIDARG;
        record->Wait = *a;
        if (a->ObjectCount) std::memcpy(record->Objects, a->ObjectHandleArray, a->ObjectCount * sizeof(D3DKMT_HANDLE));
        // Points into this very record, so a copy of the record has to be pointed at its own array
        // again; XlatMtSyncCommand does this.
        record->Wait.ObjectHandleArray = record->Objects;
        context = &record->Wait.hContext;
        count = a->ObjectCount;
    }
    // The object counts name entries of fixed arrays.
    if (count > D3DDDI_MAX_OBJECT_SIGNALED) return E_INVALIDARG;
    *context = RuntimeContextOf(*context);
    record->RuntimeContext = *context;
    return S_OK;
}

// The argument is checked before anything is queued, so E_INVALIDARG still reaches the vendor.
// Once a signal or wait is queued the answer is S_OK, and the runtime's own result is not
// reported.
HRESULT CallbackTracker9::SyncCb(const void* args, UINT form, bool signal) {
    SyncRecord9 record;
    const HRESULT made = MakeSyncRecord(args, form, signal, &record);
    if (made != S_OK) return made;
    if (XlatMtOn && XlatMtWorker) {
        EnterCriticalSection(&XlatMtQueueLock);
        auto* command = static_cast<SyncCommand*>(AllocCommandPacket(XlatMtWorker, &XlatMtSyncCommand, sizeof(SyncCommand)));
        if (command) {
            command->Tracker = this;
            command->Signal = signal ? 1 : 0;
            command->Record = record;
            LeaveCriticalSection(&XlatMtQueueLock);
            return S_OK;
        }
        LeaveCriticalSection(&XlatMtQueueLock);
    }
    // A signal or wait made on this thread must not overtake renders and presents still in the
    // queue.
    FlushXlatMtQueue9(this);
    const TrackerCall9 call = {&record.Wait, form};
    return signal ? RuntimeSignalSynchronizationObjectCb(call) : RuntimeWaitForSynchronizationObjectCb(call);
}

}  // namespace tdn
