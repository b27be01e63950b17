// The per-node book-keeping of the callback tracker: frees, offers and reclaims, residency,
// locks and the maker's private escapes spread over the nodes with each node's handles.
#include "d3d9/callback_tracker9.h"

#include "base/byte_fields.h"
#include "d3d9/single_adapter9.h"

#include <cstring>

namespace tdn {
namespace {

// S_FALSE passes SUCCEEDED but is not S_OK. EscapeCb returns it when a peer operation names a
// source node with no node after it, and in that case the packet has not been changed.
constexpr HRESULT kSourceIsLastNode = S_FALSE;

// The handles of one tracked allocation as the per-node loops walk them: every node's, or only
// node 0's when one allocation serves them all.
struct NodeHandles {
    UINT Handles[kTrackerMaxNodes] = {};
    UINT Count = 0;
};

// Copies the handles out under the map's lock, so callers can make runtime calls without holding
// it or keeping a pointer into the map. Returns false for an untracked handle and leaves `out` as
// it was. The count is capped at kTrackerMaxNodes, the size of the array.
bool ReadNodeHandles(AllocationMap9& map, UINT handle, UINT nodeCount, NodeHandles* out) {
    map.Lock();
    const TrackedAllocation9* entry = map.Find(handle);
    if (entry) {
        const UINT nodes = entry->SameOnAllNodes ? 1 : (nodeCount < kTrackerMaxNodes ? nodeCount : kTrackerMaxNodes);
        for (UINT n = 0; n < nodes; ++n) out->Handles[n] = entry->NodeHandles[n];
        out->Count = nodes;
    }
    map.Unlock();
    return entry != nullptr;
}

// Each node's allocation of a tracked handle whose offered state is `from`: `call` runs with
// that node's handle and, when it succeeds, the node's state flips. Untracked handles are
// skipped; the first failure ends the walk.
template <typename Call>
HRESULT FlipOfferedNodes(AllocationMap9& map, UINT nodeCount, UINT handle, UINT from, Call call) {
    NodeHandles nodes;
    if (!ReadNodeHandles(map, handle, nodeCount, &nodes)) return S_OK;
    for (UINT n = 0; n < nodes.Count; ++n) {
        // The lock is dropped around `call`, so the entry may be gone by the next node. It is
        // looked up again each time, and an erased entry simply makes the remaining nodes not due.
        map.Lock();
        TrackedAllocation9* entry = map.Find(handle);
        const bool due = entry && entry->Offered[n] == from;
        map.Unlock();
        if (!due) continue;
        const HRESULT hr = call(&nodes.Handles[n]);
        // Nodes handled before the failure keep their flipped state, so a repeated request skips
        // them and resumes at the node that failed.
        if (hr != S_OK) return hr;
        map.Lock();
        if ((entry = map.Find(handle))) entry->Offered[n] = from ? 0 : 1;
        map.Unlock();
    }
    return S_OK;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Frees
// ---------------------------------------------------------------------------------------
HRESULT CallbackTrackerBase9::DeallocateCb(const TrackerDeallocate9& record) {
    FlushXlatMtQueue9(this);
    if (record.Count && !record.Handles) return E_INVALIDARG;
    // The second structure is used only when the vendor sent that form and the runtime has the
    // newer callbacks. Otherwise the same resource, count and list travel in the first structure.
    const bool second = record.Form == 1 && UsesWddm2Callbacks();
    // One runtime free, in the form the runtime takes.
    auto freeOnRuntime = [&](HANDLE resource, UINT count, const D3DKMT_HANDLE* handles) {
        if (second) {
            D3DDDICB_DEALLOCATE2 args = {};
            args.hResource = resource;
            args.NumAllocations = count;
            args.HandleList = handles;
            // The number beside the pointer tells the callee which structure Args points at: 1 for
            // the second form, 0 for the first.
            return RuntimeDeallocateCb(TrackerCall9{&args, 1});
        }
        D3DDDICB_DEALLOCATE args = {};
        args.hResource = resource;
        args.NumAllocations = count;
        args.HandleList = handles;
        return RuntimeDeallocateCb(TrackerCall9{&args, 0});
    };

    if (record.Resource) {
        // A shared primary goes when the vendor has freed every allocation it was handed.
        for (PresentSourceRecord& source : PresentSources) {
            // Bit 0 is set by PassThroughDdi9::CreateResource2 when it claims the record. The
            // resource is compared as the runtime's handle, which is what was stored there.
            if (!(source.Flags & 1) || source.Resource != UINT64(uintptr_t(record.Resource))) continue;
            // Freed counts calls, not handles. With HandedOut at 2, the first call only raises the
            // counter and reports success, and the second goes on to the runtime.
            if (++source.Freed != source.HandedOut) return S_OK;
            // A zero count with no list asks the runtime to free the whole resource by its handle.
            const HRESULT hr = freeOnRuntime(record.Resource, 0, nullptr);
            const UINT rows = source.HandedOut < NodeCount ? source.HandedOut : NodeCount;
            // Handles is a table with NodeCount columns, and column 0 holds the handle the map is
            // keyed by. With two nodes, the keys of the first two rows sit at indexes 0 and 2.
            for (UINT row = 0; source.Handles && row < rows; ++row) AllocationMap.Erase(source.Handles[row * NodeCount]);
            // The table is released before the record is reset, because the reset drops the only
            // pointer used here. A zero Resource afterwards makes the record available to
            // CreateResource2 again.
            FreeAligned(source.Handles);
            source = PresentSourceRecord{};
            return hr;
        }
        const HRESULT hr = freeOnRuntime(record.Resource, record.Count, record.Handles);
        // The opened primary is recognised by the first handle of the list alone. Its per-node
        // allocations go while its entry is still in the map, since the loop below erases entries
        // only afterwards.
        if (record.Count && OpenedPrimaryAllocation && record.Handles[0] == OpenedPrimaryAllocation) {
            DeallocateOnAllNodes(OpenedPrimaryAllocation);
            OpenedPrimaryAllocation = 0;
            OpenedPrimaryResource = 0;
        }
        for (UINT i = 0; i < record.Count; ++i) AllocationMap.Erase(record.Handles[i]);
        return hr;
    }
    // Allocations alone: each node's allocation freed; untracked handles never reach the runtime.
    for (UINT i = 0; i < record.Count; ++i) {
        NodeHandles nodes;
        if (!ReadNodeHandles(AllocationMap, record.Handles[i], NodeCount, &nodes)) continue;
        for (UINT n = 0; n < nodes.Count; ++n) {
            // A zero marks a node without an allocation of its own, so there is nothing to hand to
            // the runtime.
            if (!nodes.Handles[n]) continue;
            const HRESULT hr = freeOnRuntime(nullptr, 1, &nodes.Handles[n]);
            if (hr != S_OK) return hr;
        }
        AllocationMap.Erase(record.Handles[i]);
    }
    return S_OK;
}

// ---------------------------------------------------------------------------------------
// Offers and reclaims
// ---------------------------------------------------------------------------------------
HRESULT CallbackTrackerBase9::OfferAllocationsCb(const TrackerOffer9& record) {
    FlushXlatMtQueue9(this);
    if (record.Count && !record.Resources && !record.Handles) return E_INVALIDARG;
    // Without a handle list the request names whole resources. They go to the runtime one at a
    // time, and the per-node Offered state in the map is neither read nor changed.
    if (!record.Handles) {
        for (UINT i = 0; i < record.Count; ++i) {
            D3DDDICB_OFFERALLOCATIONS args = {&record.Resources[i], nullptr, 1, record.Priority};
            const HRESULT hr = RuntimeOfferAllocationsCb(TrackerCall9{&args, 0});
            if (hr != S_OK) return hr;
        }
        return S_OK;
    }
    for (UINT i = 0; i < record.Count; ++i) {
        // State 0 selects nodes that are not offered yet. Offering the same allocation twice
        // therefore reaches the runtime once per node, and the second request still returns S_OK.
        const HRESULT hr = FlipOfferedNodes(AllocationMap, NodeCount, record.Handles[i], 0, [&](UINT* handle) {
            D3DDDICB_OFFERALLOCATIONS args = {nullptr, handle, 1, record.Priority};
            return RuntimeOfferAllocationsCb(TrackerCall9{&args, 0});
        });
        if (hr != S_OK) return hr;
    }
    return S_OK;
}

HRESULT CallbackTrackerBase9::ReclaimAllocationsCb(const TrackerOffer9& record) {
    FlushXlatMtQueue9(this);
    if (record.Count && !record.Resources && !record.Handles) return E_INVALIDARG;
    if (!record.Handles) {
        for (UINT i = 0; i < record.Count; ++i) {
            BOOL discarded = FALSE;
            D3DDDICB_RECLAIMALLOCATIONS args = {&record.Resources[i], nullptr, &discarded, 1};
            const HRESULT hr = RuntimeReclaimAllocationsCb(TrackerCall9{&args, 0});
            if (hr != S_OK) return hr;
            if (record.Discarded) record.Discarded[i] = discarded;
        }
        return S_OK;
    }
    for (UINT i = 0; i < record.Count; ++i) {
        // State 1 selects the nodes an earlier offer marked, so an allocation that was never
        // offered causes no runtime call here.
        const HRESULT hr = FlipOfferedNodes(AllocationMap, NodeCount, record.Handles[i], 1, [&](UINT* handle) {
            BOOL discarded = FALSE;
            D3DDDICB_RECLAIMALLOCATIONS args = {nullptr, handle, &discarded, 1};
            const HRESULT reclaimed = RuntimeReclaimAllocationsCb(TrackerCall9{&args, 0});
            if (reclaimed == S_OK && record.Discarded) record.Discarded[i] = discarded;
            return reclaimed;
        });
        if (hr != S_OK) return hr;
    }
    return S_OK;
}

// ---------------------------------------------------------------------------------------
// Residency
// ---------------------------------------------------------------------------------------
HRESULT CallbackTrackerBase9::QueryResidencyCb(const TrackerResidency9& record) {
    FlushXlatMtQueue9(this);
    D3DDDICB_QUERYRESIDENCY args = {record.Resource, record.Count, record.Handles, record.Status};
    // A query by resource needs no handle translation and goes through whole, with the caller's
    // own status array.
    if (record.Resource) return RuntimeQueryResidencyCb(TrackerCall9{&args, 0});
    if (record.Count && (!record.Handles || !record.Status)) return E_INVALIDARG;
    // CrossNodeMode is set by a private escape in EscapeCb. While it is zero, only node 0 is
    // asked.
    const UINT passes = CrossNodeMode ? NodeCount : 1;
    if (!passes) return E_FAIL;
    // An empty list still gets room for one element, so a null pointer from AllocAligned can be
    // read as running out of memory.
    const SIZE_T bytes = SIZE_T(record.Count ? record.Count : 1) * sizeof(UINT);
    auto* handles = static_cast<D3DKMT_HANDLE*>(AllocAligned(bytes));
    auto* status = static_cast<UINT*>(AllocAligned(bytes));
    auto* best = static_cast<UINT*>(AllocAligned(bytes));
    HRESULT hr = handles && status && best ? S_OK : E_OUTOFMEMORY;
    if (hr == S_OK) {
        std::memset(best, 0, bytes);
        for (UINT n = 0; n < passes && hr == S_OK; ++n) {
            // The caller's list is left alone; each pass fills a scratch list with the handles of
            // node n.
            for (UINT i = 0; i < record.Count; ++i) handles[i] = TranslateHandle(record.Handles[i], n);
            std::memset(status, 0, bytes);
            args.HandleList = handles;
            args.pResidencyStatus = status;
            hr = RuntimeQueryResidencyCb(TrackerCall9{&args, 0});
            // Keeps the highest status over the nodes. In D3DDDI_RESIDENCYSTATUS a higher number
            // means less resident, so 1 on node 0 and 3 on node 1 are reported as 3, not resident.
            for (UINT i = 0; i < record.Count; ++i) best[i] = status[i] > best[i] ? status[i] : best[i];
        }
        std::memcpy(record.Status, best, SIZE_T(record.Count) * sizeof(UINT));
    }
    FreeAligned(handles);
    FreeAligned(status);
    FreeAligned(best);
    return hr;
}

// ---------------------------------------------------------------------------------------
// Locks
// ---------------------------------------------------------------------------------------
namespace {

// Points into the caller's own structure, which lets LockCb swap the handle for each node and put
// the vendor's handle back at the end.
D3DKMT_HANDLE* LockedHandle(const TrackerCall9& record) {
    return record.Form ? &static_cast<D3DDDICB_LOCK2*>(record.Args)->hAllocation
                       : &static_cast<D3DDDICB_LOCK*>(record.Args)->hAllocation;
}

}  // namespace

// Locks each node's allocation through the vendor's one record. Allocations that are untracked, or
// not marked LockOnAllNodes, are forwarded once as they came.
HRESULT CallbackTrackerBase9::LockCb(const TrackerCall9& record) {
    FlushXlatMtQueue9(this);
    if (!record.Args) return E_INVALIDARG;
    D3DKMT_HANDLE* handle = LockedHandle(record);
    const D3DKMT_HANDLE vendorHandle = *handle;
    // Held until the loop is done, because `entry` points into the map and is used after every
    // runtime call.
    AllocationMap.Lock();
    TrackedAllocation9* entry = AllocationMap.Find(vendorHandle);
    if (!entry || !entry->LockOnAllNodes) {
        AllocationMap.Unlock();
        return RuntimeLockCb(record);
    }
    // With no nodes the loop would not run at all, and S_OK would claim a lock that never
    // happened.
    HRESULT hr = NodeCount ? S_OK : E_FAIL;
    // Counts down so that node 0 is locked last and its results are the ones left in the vendor's
    // record. With two nodes the order is 1, 0.
    for (UINT n = NodeCount; n-- > 0 && hr == S_OK;) {
        *handle = n < entry->HandleCount ? entry->NodeHandles[n] : 0;
        hr = RuntimeLockCb(record);
        // Must run before the next pass, while the record still holds what the runtime returned
        // for node n.
        if (hr == S_OK) GetNodeHandle(n, entry, record);
    }
    AllocationMap.Unlock();
    *handle = vendorHandle;
    return hr;
}

// The counterpart of LockCb: carries the start of node 0's mapping over to the other nodes, then
// unlocks each one.
HRESULT CallbackTrackerBase9::UnlockCb(const TrackerCall9& record) {
    FlushXlatMtQueue9(this);
    if (!record.Args) return E_INVALIDARG;
    const bool second = record.Form == 1;
    D3DKMT_HANDLE first = 0;
    if (second) {
        first = static_cast<D3DDDICB_UNLOCK2*>(record.Args)->hAllocation;
    } else {
        const auto* args = static_cast<D3DDDICB_UNLOCK*>(record.Args);
        if (args->NumAllocations && !args->phAllocations) return E_INVALIDARG;
        // Only a list of exactly one allocation is considered for the per-node path. Longer lists
        // leave `first` at zero and are forwarded whole.
        if (args->NumAllocations == 1) first = args->phAllocations[0];
    }
    AllocationMap.Lock();
    TrackedAllocation9* entry = first ? AllocationMap.Find(first) : nullptr;
    if (!entry || !entry->LockOnAllNodes || !entry->NodeMappings) {
        AllocationMap.Unlock();
        return RuntimeUnlockCb(record);
    }
    HRESULT hr = S_OK;
    // Node 0 has to come last: its mapping is the source of every copy, and a node's mapping is
    // cleared once it has been unlocked.
    for (UINT n = NodeCount; n-- > 0 && hr == S_OK;) {
        void** mappings = entry->NodeMappings;
        // The copy needs both mappings, so it happens before node n is unlocked. It covers the
        // first 16 bytes only.
        if (n > 0 && mappings[0] && mappings[n]) std::memcpy(mappings[n], mappings[0], 16);
        D3DKMT_HANDLE nodeHandle = n < entry->HandleCount ? entry->NodeHandles[n] : 0;
        if (second) {
            D3DDDICB_UNLOCK2 args = {nodeHandle};
            hr = RuntimeUnlockCb(TrackerCall9{&args, 1});
        } else {
            D3DDDICB_UNLOCK args = {1, &nodeHandle};
            hr = RuntimeUnlockCb(TrackerCall9{&args, 0});
        }
        mappings[n] = nullptr;
    }
    AllocationMap.Unlock();
    return hr;
}

// ---------------------------------------------------------------------------------------
// The maker's private escapes
// ---------------------------------------------------------------------------------------
namespace {

// These three are byte offsets of 32-bit words within the packet.
constexpr UINT kEscapeNodeWord = 12;
constexpr UINT kEscapeCode = 84;
constexpr UINT kEscapeInput = 208;

constexpr UINT kEscapeCrossNodeMode = 0x3000703;
constexpr UINT kEscapeNodeHandle = 0x1002403;
constexpr UINT kEscapePeerCopy = 0x1002003;
constexpr UINT kEscapePeerByMode = 0x1002303;
constexpr UINT kEscapeHandlePairs = 0x3008203;
constexpr UINT kEscapeEveryNode = 0x1000503;

// The bytes each form reads and writes; a shorter packet is forwarded as it is.
UINT EscapeBytesNeeded(UINT code) {
    // Each size is the end of the last word EscapeCb touches for that code: 208 + 4 = 212 for the
    // mode, 236 + 4 = 240 for the node handle, 244 + 4 = 248 for the peer copy.
    switch (code) {
    case kEscapeCrossNodeMode: return 212;
    case kEscapeNodeHandle: return 240;
    case kEscapePeerCopy: return 248;
    case kEscapePeerByMode: return 236;
    case kEscapeHandlePairs: return 252;
    case kEscapeEveryNode: return 16;
    default: return 0;
    }
}

}  // namespace

// Rewrites the vendor's packet in place for each node, sends it, and puts the node word back.
// Packets that are too short to hold a code, or whose code is not in the table above, are
// forwarded unchanged.
HRESULT CallbackTrackerBase9::EscapeCb(const TrackerEscape9& record) {
    BYTE* p = static_cast<BYTE*>(record.Data);
    if (!p || record.Size < kEscapeCode + 4) return RuntimeEscapeCb(record);
    const UINT code = Read32(p, kEscapeCode);
    const UINT needed = EscapeBytesNeeded(code);
    if (!needed || record.Size < needed) return RuntimeEscapeCb(record);
    const UINT savedNode = Read32(p, kEscapeNodeWord);
    HRESULT hr = S_OK;
    switch (code) {
    case kEscapeCrossNodeMode:
        hr = RuntimeEscapeCb(record);
        // Taken over only once the runtime has accepted the escape. QueryResidencyCb reads it to
        // decide how many nodes to ask.
        if (hr == S_OK) CrossNodeMode = Read32(p, kEscapeInput);
        break;
    case kEscapeNodeHandle: {
        const UINT k = Read32(p, 216);
        // Checked before the first write, so this return leaves nothing to restore.
        if (k >= NodeCount) return E_INVALIDARG;
        const UINT handle = Read32(p, 236);
        Write32(p, 236, TranslateHandle(handle, k));
        Write32(p, kEscapeNodeWord, k);
        hr = RuntimeEscapeCb(record);
        Write32(p, 236, handle);
        break;
    }
    case kEscapePeerCopy:
    case kEscapePeerByMode: {
        const UINT a212 = Read32(p, 212);
        // The word holding the second handle depends on the code. For the form with a mode it is
        // 232, the same word as a232, so the two restores at the end write the same value.
        const UINT second = code == kEscapePeerCopy ? 244 : 232;
        const UINT aSecond = Read32(p, second);
        const UINT a232 = Read32(p, 232);
        UINT mode = 3;
        UINT s = code == kEscapePeerCopy ? a232 : Read32(p, 224);
        if (code == kEscapePeerByMode) {
            if (!AllocationMap.Contains(a212)) return RuntimeEscapeCb(record);
            mode = Read32(p, 228);
            if (mode == 1) return RuntimeEscapeCb(record);
            if (mode != 2 && mode != 3) return E_FAIL;
        }
        // The peer chosen below can be s + 1, so s must have a node after it: with two nodes only
        // s = 0 passes. Testing for zero nodes first keeps NodeCount - 1 from wrapping around.
        if (mode == 3 && (NodeCount == 0 || s >= NodeCount - 1)) return kSourceIsLastNode;
        // Mode 2 pairs node 0's handle with every further node and so starts at 1. Mode 3 visits
        // all nodes.
        for (UINT i = mode == 2 ? 1 : 0; i < NodeCount && hr == S_OK; ++i) {
            Write32(p, kEscapeNodeWord, i);
            if (mode == 2) {
                Write32(p, 212, TranslateHandle(a212, 0));
            } else {
                // The peer is never the node itself. With three nodes and s = 1, nodes 0 and 1 are
                // paired with node 2, and node 2 with node 1.
                const UINT j = i <= s ? s + 1 : s;
                Write32(p, 212, TranslateHandle(a212, j));
                if (code == kEscapePeerCopy) Write32(p, 232, j);
            }
            Write32(p, second, TranslateHandle(aSecond, i));
            hr = RuntimeEscapeCb(record);
        }
        Write32(p, 212, a212);
        Write32(p, 232, a232);
        Write32(p, second, aSecond);
        break;
    }
    case kEscapeHandlePairs:
        if (Read32(p, 248) > 1 && Read32(p, 212)) {
            for (UINT pair = 0; pair < 2; ++pair) {
                const UINT handle = Read32(p, 216 + 4 * pair);
                // Each node has two words, 8 bytes apart from the next node's. Node 0's at 216 and
                // 220 are the input; node 1's translations go to 224 and 228.
                for (UINT i = 1; i < NodeCount; ++i) Write32(p, 216 + 4 * pair + 8 * i, TranslateHandle(handle, i));
            }
        }
        hr = RuntimeEscapeCb(record);
        break;
    case kEscapeEveryNode:
        // The first call uses the node word as the caller set it; the loop then repeats the same
        // packet for nodes 1 and up until one fails.
        hr = RuntimeEscapeCb(record);
        for (UINT i = 1; i < NodeCount && hr == S_OK; ++i) {
            Write32(p, kEscapeNodeWord, i);
            hr = RuntimeEscapeCb(record);
        }
        break;
    }
    Write32(p, kEscapeNodeWord, savedNode);
    return hr;
}

}  // namespace tdn
