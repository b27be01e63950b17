// The callbacks the vendor device of the pass-through device calls in place of the runtime's.
// Each takes the tracker as its device handle and either forwards to the runtime's entry with
// the runtime's device, translates the handles it carries per node, or keeps the tracker's
// books. Every count and handle the vendor passes is checked before it is used.
#include "d3d9/callback_tracker9.h"

#include "d3d9/adapter9.h"

#include <cstring>

namespace tdn {
namespace {

// An unchecked cast: the handle must be the tracker the vendor device was given as its runtime
// device. EscapeCb gets an adapter instead and must not pass its own handle here.
CallbackTracker9* TrackerOf(HANDLE handle) { return static_cast<CallbackTracker9*>(handle); }

// F, and D (drain first): the runtime's same entry with the runtime's device.
template <auto Entry, bool Drain, typename Fn>
struct Forward;
// Splits the callback's pointer type into result and arguments, so one body serves entries of any
// signature whose first parameter is the device handle. Entry selects the runtime's member at
// compile time, which is why no table lookup is needed at run time.
template <auto Entry, bool Drain, typename R, typename... A>
struct Forward<Entry, Drain, R(APIENTRY*)(HANDLE, A...)> {
    static R APIENTRY Call(HANDLE self, A... args) {
        CallbackTracker9* tracker = TrackerOf(self);
        // The drain must come before the runtime call, so that calls still queued for the callback
        // worker are not overtaken by this one.
        if (Drain) FlushXlatMtQueue9(tracker);
        return (tracker->RuntimeCallbacks.*Entry)(tracker->RuntimeDevice, args...);
    }
};

// Entry K of the table lies at index K - 53 of pfnUndescribedCb, so entry 55 is index 2.
constexpr UINT kFirstUndescribed = 53;

template <UINT K>
HRESULT APIENTRY ForwardUndescribed(HANDLE self, void* args) {
    CallbackTracker9* tracker = TrackerOf(self);
    return tracker->RuntimeCallbacks.pfnUndescribedCb[K - kFirstUndescribed](tracker->RuntimeDevice, args);
}

// A scratch list from the private heap, freed on scope exit.
template <typename T>
class Scratch {
public:
    // A count of 0 allocates nothing and leaves the list null, just as a failed allocation does.
    // Callers therefore test the count together with the list before they report E_OUTOFMEMORY.
    explicit Scratch(UINT64 count) { Reset(count); }
    // Frees the earlier list first, so a pointer taken with get() before a Reset is no longer
    // valid. The elements are raw memory with no constructor run, which suits plain records and
    // handles only.
    void Reset(UINT64 count) {
        FreeAligned(items_);
        items_ = nullptr;
        if (count && count <= (UINT64(1) << 32)) items_ = static_cast<T*>(AllocAligned(SIZE_T(count) * sizeof(T)));
    }
    ~Scratch() { FreeAligned(items_); }
    // A copy would own the same memory and free it a second time.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    T* get() const { return items_; }
    explicit operator bool() const { return items_ != nullptr; }

private:
    T* items_ = nullptr;
};

// ---------------------------------------------------------------------------------------
// C: context handles replaced by the runtime's
// ---------------------------------------------------------------------------------------
template <auto Entry, typename Record>
HRESULT APIENTRY WithRuntimeContext(HANDLE self, const Record* args) {
    CallbackTracker9* tracker = TrackerOf(self);
    if (!args) return (tracker->RuntimeCallbacks.*Entry)(tracker->RuntimeDevice, args);
    // The vendor's record is const, so the context is replaced in a copy on the stack. All other
    // fields reach the runtime as given, and a null record is passed on for the runtime to judge.
    Record copy = *args;
    copy.hContext = tracker->RuntimeContextOf(args->hContext);
    return (tracker->RuntimeCallbacks.*Entry)(tracker->RuntimeDevice, &copy);
}

// A counted array of contexts into a new array of the same count; counts beyond the runtime's
// broadcast limit are refused.
HRESULT TranslateContextArray(CallbackTracker9* tracker, UINT count, const HANDLE* contexts, Scratch<HANDLE>& out) {
    // The limit is checked before anything is allocated or read. A count of 0 succeeds with out
    // still empty, so the caller then passes a null array to the runtime even if the vendor gave a
    // pointer.
    if (count > D3DDDI_MAX_BROADCAST_CONTEXT) return E_INVALIDARG;
    if (!count) return S_OK;
    if (!contexts) return E_INVALIDARG;
    out.Reset(count);
    if (!out) return E_OUTOFMEMORY;
    for (UINT i = 0; i < count; ++i) out.get()[i] = tracker->RuntimeContextOf(contexts[i]);
    return S_OK;
}

HRESULT APIENTRY SignalFromGpu2(HANDLE self, const D3DDDICB_SIGNALSYNCHRONIZATIONOBJECTFROMGPU2* args) {
    CallbackTracker9* tracker = TrackerOf(self);
    if (!args) return E_INVALIDARG;
    // Declared outside the translation because the copied record points into it: the list has to
    // live until the runtime call has returned.
    Scratch<HANDLE> contexts(0);
    const HRESULT hr = TranslateContextArray(tracker, args->BroadcastContextCount, args->BroadcastContextArray, contexts);
    if (hr != S_OK) return hr;
    D3DDDICB_SIGNALSYNCHRONIZATIONOBJECTFROMGPU2 copy = *args;
    copy.BroadcastContextArray = contexts.get();
    return tracker->RuntimeCallbacks.pfnSignalSynchronizationObjectFromGpu2Cb(tracker->RuntimeDevice, &copy);
}

// Entries 53 and 54: a count in the third word and an array of contexts at byte 16.
struct ContextArrayRecord {
    // The first word pair and Word3 are carried over unread; 8 + 4 + 4 bytes put Contexts at byte
    // 16.
    UINT64 Word0;
    UINT Count;
    UINT Word3;
    const HANDLE* Contexts;
};

template <UINT K>
HRESULT APIENTRY UndescribedWithContexts(HANDLE self, void* raw) {
    CallbackTracker9* tracker = TrackerOf(self);
    const auto* args = static_cast<const ContextArrayRecord*>(raw);
    if (!args) return E_INVALIDARG;
    Scratch<HANDLE> contexts(0);
    const HRESULT hr = TranslateContextArray(tracker, args->Count, args->Contexts, contexts);
    if (hr != S_OK) return hr;
    ContextArrayRecord copy = *args;
    // Only the array pointer changes. The count stays as given, since the translated list has one
    // entry for each of the vendor's contexts.
    copy.Contexts = contexts.get();
    return tracker->RuntimeCallbacks.pfnUndescribedCb[K - kFirstUndescribed](tracker->RuntimeDevice, &copy);
}

// ---------------------------------------------------------------------------------------
// T: allocation handles per node
// ---------------------------------------------------------------------------------------
HRESULT APIENTRY SetPriorityCb(HANDLE self, D3DDDICB_SETPRIORITY* args) {
    CallbackTracker9* tracker = TrackerOf(self);
    FlushXlatMtQueue9(tracker);
    PFND3DDDI_SETPRIORITYCB call = tracker->RuntimeCallbacks.pfnSetPriorityCb;
    // A call by resource names no allocation handles, so there is nothing to translate and the
    // record goes through unchanged.
    if (!args || args->hResource) return call(tracker->RuntimeDevice, args);
    if (args->NumAllocations && !args->HandleList) return E_INVALIDARG;
    Scratch<D3DKMT_HANDLE> list(args->NumAllocations);
    if (args->NumAllocations && !list) return E_OUTOFMEMORY;
    HRESULT result = S_OK;
    // Sends the whole list once per node. The copy keeps the vendor's count, so a list with a gap
    // cannot be sent: when handle B of {A, B} translates to 0 on node 1, node 0 gets both handles
    // and node 1 gets no call. If no node has a complete list, the result is S_OK without a
    // runtime call.
    for (UINT n = 0; n < tracker->NodeCount; ++n) {
        bool complete = true;
        for (UINT i = 0; i < args->NumAllocations && complete; ++i) {
            list.get()[i] = tracker->TranslateHandle(args->HandleList[i], n);
            complete = list.get()[i] != 0;
        }
        if (!complete) continue;
        D3DDDICB_SETPRIORITY copy = *args;
        copy.HandleList = list.get();
        result = call(tracker->RuntimeDevice, &copy);
        // The nodes before the failing one keep the priority they were given; nothing is rolled
        // back.
        if (result != S_OK) break;
    }
    return result;
}

// The handles of `list` on `node`, the zero results dropped; the priorities, when given, kept
// beside their allocations. The kept count.
UINT CompactForNode(CallbackTracker9* tracker, const D3DKMT_HANDLE* list, const UINT* priorities, UINT count, UINT node,
                    D3DKMT_HANDLE* out, UINT* outPriorities) {
    // kept never passes i, so out needs room for count entries and no more. Handles that translate
    // to {5, 0, 7} with priorities {1, 2, 3} become {5, 7} with {1, 3}, and 2 is returned.
    UINT kept = 0;
    for (UINT i = 0; i < count; ++i) {
        const UINT handle = tracker->TranslateHandle(list[i], node);
        if (!handle) continue;
        if (priorities && outPriorities) outPriorities[kept] = priorities[i];
        out[kept++] = handle;
    }
    return kept;
}

HRESULT APIENTRY MakeResidentCb(HANDLE self, D3DDDI_MAKERESIDENT* args) {
    CallbackTracker9* tracker = TrackerOf(self);
    PFND3DDDI_MAKERESIDENTCB call = tracker->RuntimeCallbacks.pfnMakeResidentCb;
    if (!args) return call(tracker->RuntimeDevice, args);
    // The paging queue decides the node, so the list is translated for that one node and not for
    // all of them as in EvictCb.
    const UINT node = tracker->NodeOfPagingQueue(args->hPagingQueue);
    // A queue the tracker did not see made: its allocations are passed as the vendor gave them.
    if (node >= kTrackerMaxNodes) return call(tracker->RuntimeDevice, args);
    if (args->NumAllocations && !args->AllocationList) return E_INVALIDARG;
    Scratch<D3DKMT_HANDLE> list(args->NumAllocations);
    // Without a priority list the count is 0 and this stays null, which the check below accepts
    // only in that case.
    Scratch<UINT> priorities(args->PriorityList ? args->NumAllocations : 0);
    if (args->NumAllocations && (!list || (args->PriorityList && !priorities))) return E_OUTOFMEMORY;
    const UINT kept = CompactForNode(tracker, args->AllocationList, args->PriorityList, args->NumAllocations, node,
                                     list.get(), priorities.get());
    D3DDDI_MAKERESIDENT copy = *args;
    copy.NumAllocations = kept < args->NumAllocations ? kept : args->NumAllocations;
    copy.AllocationList = list.get();
    copy.PriorityList = args->PriorityList ? priorities.get() : nullptr;
    HRESULT result = S_OK;
    // When no allocation has a handle on this node the runtime is not called: the vendor gets
    // S_OK, a count of 0 and its own fence value back.
    if (copy.NumAllocations) result = call(tracker->RuntimeDevice, &copy);
    // The runtime wrote its results into the copy, so they are carried back by hand. The count
    // refers to the compacted list: with three allocations given and one dropped it starts at 2.
    args->NumAllocations = copy.NumAllocations;
    args->PagingFenceValue = copy.PagingFenceValue;
    args->NumBytesToTrim = copy.NumBytesToTrim;
    return result;
}

HRESULT APIENTRY EvictCb(HANDLE self, D3DDDICB_EVICT* args) {
    CallbackTracker9* tracker = TrackerOf(self);
    PFND3DDDI_EVICTCB call = tracker->RuntimeCallbacks.pfnEvictCb;
    if (!args) return call(tracker->RuntimeDevice, args);
    if (args->NumAllocations && !args->AllocationList) return E_INVALIDARG;
    Scratch<D3DKMT_HANDLE> list(args->NumAllocations);
    if (args->NumAllocations && !list) return E_OUTOFMEMORY;
    HRESULT result = S_OK;
    // The record names no paging queue, so every node is visited with the handles it has. The list
    // is reused from node to node, as each call needs it only until it returns.
    for (UINT n = 0; n < tracker->NodeCount; ++n) {
        const UINT kept = CompactForNode(tracker, args->AllocationList, nullptr, args->NumAllocations, n, list.get(), nullptr);
        // A node that has none of the allocations is left out, so the runtime is not called with
        // an empty list.
        if (!kept) continue;
        D3DDDICB_EVICT copy = *args;
        copy.NumAllocations = kept;
        copy.AllocationList = list.get();
        result = call(tracker->RuntimeDevice, &copy);
        args->NumBytesToTrim = copy.NumBytesToTrim;
    }
    return result;
}

// The node of a paging queue for a translation: node 0 (the handle unchanged) for a queue the
// tracker does not know.
UINT TranslationNode(CallbackTracker9* tracker, D3DKMT_HANDLE queue) {
    // NodeOfPagingQueue reports an unknown queue as a node of kTrackerMaxNodes or above. Here that
    // becomes node 0 and the handle is still looked up, whereas MakeResidentCb forwards the whole
    // record in that case.
    const UINT node = tracker->NodeOfPagingQueue(queue);
    return node < kTrackerMaxNodes ? node : 0;
}

HRESULT APIENTRY MapGpuVirtualAddressCb(HANDLE self, D3DDDI_MAPGPUVIRTUALADDRESS* args) {
    CallbackTracker9* tracker = TrackerOf(self);
    PFND3DDDI_MAPGPUVIRTUALADDRESSCB call = tracker->RuntimeCallbacks.pfnMapGpuVirtualAddressCb;
    if (!args) return call(tracker->RuntimeDevice, args);
    D3DDDI_MAPGPUVIRTUALADDRESS copy = *args;
    copy.hAllocation = tracker->TranslateHandle(args->hAllocation, TranslationNode(tracker, args->hPagingQueue));
    const HRESULT result = call(tracker->RuntimeDevice, &copy);
    // The address and the fence are outputs the runtime left in the copy. They are copied back
    // whatever the result, while the translated hAllocation is not, so the vendor's record keeps
    // its own handle.
    args->VirtualAddress = copy.VirtualAddress;
    args->PagingFenceValue = copy.PagingFenceValue;
    return result;
}

HRESULT APIENTRY UpdateAllocationPropertyCb(HANDLE self, D3DDDI_UPDATEALLOCPROPERTY* args) {
    CallbackTracker9* tracker = TrackerOf(self);
    PFND3DDDI_UPDATEALLOCATIONPROPERTYCB call = tracker->RuntimeCallbacks.pfnUpdateAllocationPropertyCb;
    if (!args) return call(tracker->RuntimeDevice, args);
    D3DDDI_UPDATEALLOCPROPERTY copy = *args;
    copy.hAllocation = tracker->TranslateHandle(args->hAllocation, TranslationNode(tracker, args->hPagingQueue));
    const HRESULT result = call(tracker->RuntimeDevice, &copy);
    // The fence value is the one output carried back here; the vendor's hAllocation stays
    // untouched.
    args->PagingFenceValue = copy.PagingFenceValue;
    return result;
}

constexpr UINT kMapOperation = 0;
constexpr UINT kCopyMapOperation = 3;

// The operations are translated in a copy: the vendor's array keeps its own handles.
HRESULT APIENTRY UpdateGpuVirtualAddressCb(HANDLE self, const D3DDDI_UPDATEGPUVIRTUALADDRESS* args) {
    CallbackTracker9* tracker = TrackerOf(self);
    PFND3DDDI_UPDATEGPUVIRTUALADDRESSCB call = tracker->RuntimeCallbacks.pfnUpdateGpuVirtualAddressCb;
    if (!args) return call(tracker->RuntimeDevice, args);
    const XlatMtContext9* context = tracker->FindContext(args->hContext);
    // For a context the tracker did not make there is neither a node nor a runtime context, so the
    // record is forwarded with the vendor's handles.
    if (!context) return call(tracker->RuntimeDevice, args);
    if (args->NumOperations && !args->Operations) return E_INVALIDARG;
    Scratch<D3DDDI_UPDATEGPUVIRTUALADDRESS_OPERATION> ops(args->NumOperations);
    if (args->NumOperations && !ops) return E_OUTOFMEMORY;
    for (UINT i = 0; i < args->NumOperations; ++i) {
        D3DDDI_UPDATEGPUVIRTUALADDRESS_OPERATION& op = ops.get()[i];
        op = args->Operations[i];
        // Only these two kinds have their allocation word translated; operations of other kinds
        // are copied as they are. The node is that of the context, so all operations of one call
        // are translated for the same node.
        if (op.OperationType == kMapOperation || op.OperationType == kCopyMapOperation) {
            UINT& handle = op.Words[D3DDDI_UPDATEGPUVA_ALLOCATION_WORD - 1];
            handle = tracker->TranslateHandle(handle, context->NodeIndex);
        }
    }
    D3DDDI_UPDATEGPUVIRTUALADDRESS copy = *args;
    copy.hContext = context->RuntimeContext;
    copy.Operations = ops.get();
    return call(tracker->RuntimeDevice, &copy);
}

// The vendor's private submission data: a count in its second word, entries from byte 8, each
// with its size in bytes in its second word. Entries of kind 4 whose third word names the
// cross-node patch carry an allocation handle in their ninth word for the node in the low two
// bits of their fifth.
constexpr UINT kSubmitEntriesOffset = 8;
constexpr UINT kSubmitEntryHeader = 8;
constexpr UINT kSubmitPatchEntry = 4;
constexpr UINT kPatchKindMask = 0x3FC00;
// Bits outside the mask do not matter: a third word of 0x34805 masks to 0x34800 and matches, while
// 0x34C00 does not.
constexpr UINT kPatchKindCrossNode = 0x34800;
// Counted from 0: word 8 is at byte 32 and word 4 at byte 16, so an entry needs at least 36 bytes
// to hold the handle.
constexpr UINT kSubmitHandleWord = 8;
constexpr UINT kSubmitNodeWord = 4;

UINT ReadWord(const BYTE* p, UINT word) {
    UINT v;
    // Copied bytewise because an entry's size is free to be odd, which would leave the next
    // entry's words unaligned.
    std::memcpy(&v, p + SIZE_T(word) * 4, 4);
    return v;
}

// Translates the entries of `data` in place; E_INVALIDARG for entries that do not lie within it.
HRESULT TranslateSubmissionData(CallbackTracker9* tracker, BYTE* data, UINT size) {
    // Data too short for the count word holds no entries, which is not an error.
    if (!data || size < kSubmitEntriesOffset) return S_OK;
    const UINT count = ReadWord(data, 1);
    UINT offset = kSubmitEntriesOffset;
    for (UINT i = 0; i < count; ++i) {
        // offset never exceeds size, so this subtraction cannot wrap. With size 56 and count 2, an
        // entry of 36 bytes at 8 leads to 44 and one of 12 bytes leads to 56; a count of 3 would
        // find 0 bytes left and fail. Each entry is at least 8 bytes, so a huge count ends at the
        // data's end.
        if (size - offset < kSubmitEntryHeader) return E_INVALIDARG;
        BYTE* entry = data + offset;
        const UINT bytes = ReadWord(entry, 1);
        if (bytes < kSubmitEntryHeader || bytes > size - offset) return E_INVALIDARG;
        // A patch entry below 36 bytes has no handle word and is passed over instead of being read
        // beyond its end.
        if (bytes >= (kSubmitHandleWord + 1) * 4 && ReadWord(entry, 0) == kSubmitPatchEntry &&
            (ReadWord(entry, 2) & kPatchKindMask) == kPatchKindCrossNode) {
            // The mask keeps the node at 0 to 3, within the tracker's tables.
            const UINT node = ReadWord(entry, kSubmitNodeWord) & 3;
            const UINT handle = tracker->TranslateHandle(ReadWord(entry, kSubmitHandleWord), node);
            std::memcpy(entry + kSubmitHandleWord * 4, &handle, 4);
        }
        offset += bytes;
    }
    return S_OK;
}

HRESULT APIENTRY SubmitCommandCb(HANDLE self, const D3DDDICB_SUBMITCOMMAND* args) {
    CallbackTracker9* tracker = TrackerOf(self);
    PFND3DDDI_SUBMITCOMMANDCB call = tracker->RuntimeCallbacks.pfnSubmitCommandCb;
    if (!args) return call(tracker->RuntimeDevice, args);
    // Both counts index fixed arrays inside the record, here and in the copy, so they are checked
    // before either array is read.
    if (args->BroadcastContextCount > D3DDDI_MAX_BROADCAST_CONTEXT || args->NumPrimaries > D3DDDI_MAX_WRITTEN_PRIMARIES)
        return E_INVALIDARG;
    if (args->PrivateDriverDataSize && !args->pPrivateDriverData) return E_INVALIDARG;
    // The private data is const for this call, and translation works in place, so it runs on a
    // copy. An error halfway leaves the vendor's data unchanged.
    Scratch<BYTE> data(args->PrivateDriverDataSize);
    if (args->PrivateDriverDataSize && !data) return E_OUTOFMEMORY;
    if (args->PrivateDriverDataSize) std::memcpy(data.get(), args->pPrivateDriverData, args->PrivateDriverDataSize);
    HRESULT hr = TranslateSubmissionData(tracker, data.get(), args->PrivateDriverDataSize);
    if (hr != S_OK) return hr;
    D3DDDICB_SUBMITCOMMAND copy = *args;
    copy.pPrivateDriverData = data.get();
    // Without primaries nothing outside the private data depends on the node, so one submission
    // carries all contexts.
    if (!args->NumPrimaries) {
        for (UINT i = 0; i < args->BroadcastContextCount; ++i)
            copy.BroadcastContext[i] = tracker->RuntimeContextOf(args->BroadcastContext[i]);
        return call(tracker->RuntimeDevice, &copy);
    }
    // Written primaries: one submission per context, each with the primaries of its node.
    copy.BroadcastContextCount = 1;
    // The written primaries need a different handle on each node. Two contexts on nodes 0 and 1
    // with one primary give two submissions, the first with its handle for node 0 and the second
    // with that for node 1. The private data is the same in both, as its entries name their own
    // node.
    for (UINT i = 0; i < args->BroadcastContextCount; ++i) {
        const XlatMtContext9* context = tracker->FindContext(args->BroadcastContext[i]);
        const UINT node = context ? context->NodeIndex : 0;
        copy.BroadcastContext[0] = context ? context->RuntimeContext : args->BroadcastContext[i];
        // Translated from the vendor's list each time, not from the copy, which holds the previous
        // node's handles by then.
        for (UINT p = 0; p < args->NumPrimaries; ++p)
            copy.WrittenPrimaries[p] = tracker->TranslateHandle(args->WrittenPrimaries[p], node);
        hr = call(tracker->RuntimeDevice, &copy);
        // Submissions already made for earlier contexts stand when a later one fails.
        if (hr != S_OK) return hr;
    }
    return S_OK;
}

// ---------------------------------------------------------------------------------------
// Paging queues and the adapter's escape
// ---------------------------------------------------------------------------------------
HRESULT APIENTRY CreatePagingQueueCb(HANDLE self, D3DDDI_CREATEPAGINGQUEUE* args) {
    CallbackTracker9* tracker = TrackerOf(self);
    // The index names a node of the tracker's tables: one beyond them is refused before the
    // runtime makes a queue that no node would own.
    if (args && args->PhysicalAdapterIndex >= kTrackerMaxNodes) return E_INVALIDARG;
    const HRESULT hr = tracker->RuntimeCallbacks.pfnCreatePagingQueueCb(tracker->RuntimeDevice, args);
    // The books change only after success, since hPagingQueue is the runtime's output. Index 2
    // fills PagingQueues[2] and sets bit 2 of NodeMask, the value 4.
    if (hr == S_OK && args) {
        tracker->PagingQueues[args->PhysicalAdapterIndex] = args->hPagingQueue;
        tracker->NodeMask |= 1u << args->PhysicalAdapterIndex;
    }
    return hr;
}

HRESULT APIENTRY DestroyPagingQueueCb(HANDLE self, D3DDDI_DESTROYPAGINGQUEUE* args) {
    CallbackTracker9* tracker = TrackerOf(self);
    // The queue's node is looked up before the runtime call, while the handle still names a live
    // queue. A null record or an unknown queue gives kTrackerMaxNodes, and the books are then left
    // alone.
    const UINT node = args ? tracker->NodeOfPagingQueue(args->hPagingQueue) : kTrackerMaxNodes;
    const HRESULT hr = tracker->RuntimeCallbacks.pfnDestroyPagingQueueCb(tracker->RuntimeDevice, args);
    if (node < kTrackerMaxNodes) {
        tracker->PagingQueues[node] = 0;
        tracker->NodeMask &= ~(1u << node);
    }
    return hr;
}

// Entry 9 gets the adapter the vendor adapter was opened with. An escape that names no device
// first drains every tracker of the process.
HRESULT APIENTRY EscapeCb(HANDLE adapterHandle, const D3DDDICB_ESCAPE* args) {
    // Unlike the other entries, this one receives an adapter as its handle. The tracker, if there
    // is one, comes from the record's hDevice, because the vendor knows the tracker as its device.
    auto* adapter = static_cast<Adapter9*>(adapterHandle);
    if (!adapter || !args) return E_INVALIDARG;
    if (!args->hDevice) {
        FlushAllXlatMtQueues9();
        // The adapter's own runtime entry and handle are used, as no device is involved; without
        // that entry the escape fails.
        return adapter->RuntimeEscapeCb ? adapter->RuntimeEscapeCb(adapter->RuntimeAdapter, args) : E_FAIL;
    }
    CallbackTracker9* tracker = TrackerOf(args->hDevice);
    // Drained before the escape, so that it does not overtake the calls this device still has
    // queued.
    FlushXlatMtQueue9(tracker);
    TrackerEscape9 record = {adapterHandle, tracker, args->pPrivateDriverData, args->PrivateDriverDataSize, args->Flags,
                             args->hContext};
    return tracker->EscapeCb(record);
}

// ---------------------------------------------------------------------------------------
// R: the tracker's books
// ---------------------------------------------------------------------------------------
// ---------------------------------------------------------------------------------------
// Contexts and renders
// ---------------------------------------------------------------------------------------
HRESULT APIENTRY PresentCb(HANDLE self, D3DDDICB_PRESENT* args) { return TrackerOf(self)->Present(args); }

// The four wait and signal entries share one method. Its second argument tells which record layout
// args has, 1 for the records ending in 2, and the third is true for a signal; a wrong pair would
// make SyncCb read the record as another type.
HRESULT APIENTRY WaitCb(HANDLE self, const D3DDDICB_WAITFORSYNCHRONIZATIONOBJECT* args) {
    return TrackerOf(self)->SyncCb(args, 0, false);
}
HRESULT APIENTRY SignalCb(HANDLE self, const D3DDDICB_SIGNALSYNCHRONIZATIONOBJECT* args) {
    return TrackerOf(self)->SyncCb(args, 0, true);
}
HRESULT APIENTRY Wait2Cb(HANDLE self, const D3DDDICB_WAITFORSYNCHRONIZATIONOBJECT2* args) {
    return TrackerOf(self)->SyncCb(args, 1, false);
}
HRESULT APIENTRY Signal2Cb(HANDLE self, const D3DDDICB_SIGNALSYNCHRONIZATIONOBJECT2* args) {
    return TrackerOf(self)->SyncCb(args, 1, true);
}

// The create and destroy entries hand the record on unchecked, null included, so the tracker's
// methods see exactly what the vendor passed.
HRESULT APIENTRY CreateContextCb(HANDLE self, D3DDDICB_CREATECONTEXT* args) {
    return TrackerOf(self)->CreateContext(args, 0);
}
HRESULT APIENTRY CreateContextVirtualCb(HANDLE self, D3DDDICB_CREATECONTEXTVIRTUAL* args) {
    return TrackerOf(self)->CreateContextVirtual(args);
}
HRESULT APIENTRY DestroyContextCb(HANDLE self, const D3DDDICB_DESTROYCONTEXT* args) {
    return TrackerOf(self)->DestroyContext(args);
}

HRESULT APIENTRY RenderCb(HANDLE self, D3DDDICB_RENDER* args) {
    CallbackTracker9* tracker = TrackerOf(self);
    if (!args) return E_INVALIDARG;
    // Cleared first, so that fields not set below, such as the marker's, reach the tracker as
    // zero.
    RenderRecord9 record = {};
    record.Size = sizeof record;
    // The record carries the tracker's context objects, not handles. A context that cannot be
    // found ends the call before any output is written.
    record.Context = tracker->FindContext(args->hContext);
    // The record has room for four broadcast contexts, each one the tracker made.
    if (!record.Context || args->BroadcastContextCount > kRenderBroadcastMax) return E_INVALIDARG;
    record.BroadcastCount = args->BroadcastContextCount;
    for (UINT i = 0; i < record.BroadcastCount; ++i) {
        record.Broadcast[i] = tracker->FindContext(args->BroadcastContext[i]);
        // One unknown context refuses the whole render; the broadcast list is not shortened.
        if (!record.Broadcast[i]) return E_INVALIDARG;
    }
    record.CommandLength = args->CommandLength;
    record.CommandOffset = args->CommandOffset;
    record.NumAllocations = args->NumAllocations;
    record.NumPatchLocations = args->NumPatchLocations;
    record.NewCommandBufferSize = args->NewCommandBufferSize;
    record.NewAllocationListSize = args->NewAllocationListSize;
    record.NewPatchLocationListSize = args->NewPatchLocationListSize;
    // Only the low four flag bits are handed on: 0x13 becomes 0x3.
    record.Flags = args->Flags & 0xF;
    record.PrivateDriverData = args->pPrivateDriverData;
    record.PrivateDriverDataSize = args->PrivateDriverDataSize;
    // Marker words are copied for log type 1 alone; for other types Marker stays 0.
    if (args->MarkerLogType == 1) {
        record.Marker = 1;
        std::memcpy(record.MarkerWords, args->MarkerWords, sizeof record.MarkerWords);
        std::memcpy(record.MarkerValues, args->MarkerValues, sizeof record.MarkerValues);
    }
    RenderOut9 out = {};
    const HRESULT hr = tracker->RenderCb(&record, &out);
    // The outputs are written whatever the result. Since out starts cleared, a call that fails
    // before filling it gives the vendor null pointers and zero sizes in place of its old buffers.
    args->pNewCommandBuffer = out.CommandBuffer;
    args->NewCommandBufferSize = out.CommandBufferSize;
    args->pNewAllocationList = out.AllocationList;
    args->NewAllocationListSize = out.AllocationListSize;
    args->pNewPatchLocationList = out.PatchLocationList;
    args->NewPatchLocationListSize = out.PatchLocationListSize;
    args->QueuedBufferCount = out.QueuedBufferCount;
    args->NewCommandBuffer = out.NewCommandBuffer;
    return hr;
}

// One allocation per call: the tracker keeps one entry per vendor allocation.
HRESULT APIENTRY AllocateCb(HANDLE self, D3DDDICB_ALLOCATE* args) {
    CallbackTracker9* tracker = TrackerOf(self);
    if (!args || args->NumAllocations != 1 || !args->pAllocationInfo) return E_INVALIDARG;
    if (args->PrivateDriverDataSize && !args->pPrivateDriverData) return E_INVALIDARG;
    // A private copy of the resource data, freed when this function returns; the record that
    // points to it is therefore good only for the length of the call.
    Scratch<BYTE> resourceData(args->PrivateDriverDataSize);
    if (args->PrivateDriverDataSize && !resourceData) return E_OUTOFMEMORY;
    if (args->PrivateDriverDataSize) std::memcpy(resourceData.get(), args->pPrivateDriverData, args->PrivateDriverDataSize);
    const TrackerAllocate9 record = {args, resourceData.get(), args->PrivateDriverDataSize, args->pAllocationInfo};
    // A resource that CreateResource2 announced as a shared primary takes its own way: the queue
    // is drained and the per-node data is added to its record. Other allocations go to the
    // tracker's general method.
    if (PresentSourceRecord* source = tracker->FindPresentSource(args->hResource)) {
        FlushXlatMtQueue9(tracker);
        return tracker->AddNodePrivateData(source, record);
    }
    return tracker->AllocateCb(record);
}

HRESULT APIENTRY DeallocateCb(HANDLE self, const D3DDDICB_DEALLOCATE* args) {
    if (!args) return E_INVALIDARG;
    // The last value tells the tracker which of the two deallocate entries was called, 0 here and
    // 1 for Deallocate2Cb.
    return TrackerOf(self)->DeallocateCb(TrackerDeallocate9{args->hResource, args->NumAllocations, args->HandleList, 0});
}
HRESULT APIENTRY Deallocate2Cb(HANDLE self, const D3DDDICB_DEALLOCATE2* args) {
    if (!args) return E_INVALIDARG;
    return TrackerOf(self)->DeallocateCb(TrackerDeallocate9{args->hResource, args->NumAllocations, args->HandleList, 1});
}
HRESULT APIENTRY QueryResidencyCb(HANDLE self, const D3DDDICB_QUERYRESIDENCY* args) {
    if (!args) return E_INVALIDARG;
    return TrackerOf(self)->QueryResidencyCb(
        TrackerResidency9{args->hResource, args->NumAllocations, args->HandleList, args->pResidencyStatus});
}
HRESULT APIENTRY OfferAllocationsCb(HANDLE self, const D3DDDICB_OFFERALLOCATIONS* args) {
    if (!args) return E_INVALIDARG;
    // Offer and reclaim use the same record: an offer has a priority and no discard array, a
    // reclaim has priority 0 and the vendor's array for the discard results.
    return TrackerOf(self)->OfferAllocationsCb(
        TrackerOffer9{args->pResources, args->HandleList, args->NumAllocations, args->Priority, nullptr});
}
HRESULT APIENTRY ReclaimAllocationsCb(HANDLE self, D3DDDICB_RECLAIMALLOCATIONS* args) {
    if (!args) return E_INVALIDARG;
    return TrackerOf(self)->ReclaimAllocationsCb(
        TrackerOffer9{args->pResources, args->HandleList, args->NumAllocations, 0, args->pDiscarded});
}

constexpr UINT kLockFlagBit7 = 1u << 7;
constexpr UINT kLockFlagBit8 = 1u << 8;

HRESULT APIENTRY LockCb(HANDLE self, D3DDDICB_LOCK* args) {
    if (!args) return E_INVALIDARG;
    const UINT both = kLockFlagBit7 | kLockFlagBit8;
    // Of the two bits, 0x80 alone is refused, 0x100 alone passes unchanged, and 0x180 loses both.
    if ((args->Flags & both) == kLockFlagBit7) return E_FAIL;
    // Cleared in the vendor's own record, as the tracker is given that record and not a copy.
    if ((args->Flags & both) == both) args->Flags &= ~both;
    return TrackerOf(self)->LockCb(TrackerCall9{args, 0});
}
HRESULT APIENTRY Lock2Cb(HANDLE self, D3DDDICB_LOCK2* args) {
    if (!args) return E_INVALIDARG;
    // The form number is what tells the tracker's method the type behind the untyped pointer, so
    // it must match the record: 0 for LOCK and UNLOCK, 1 for LOCK2 and UNLOCK2.
    return TrackerOf(self)->LockCb(TrackerCall9{args, 1});
}
HRESULT APIENTRY UnlockCb(HANDLE self, const D3DDDICB_UNLOCK* args) {
    if (!args) return E_INVALIDARG;
    // The cast is needed only because TrackerCall9, shared with the lock entries, holds a pointer
    // that is not const.
    return TrackerOf(self)->UnlockCb(TrackerCall9{const_cast<D3DDDICB_UNLOCK*>(args), 0});
}
HRESULT APIENTRY Unlock2Cb(HANDLE self, const D3DDDICB_UNLOCK2* args) {
    if (!args) return E_INVALIDARG;
    return TrackerOf(self)->UnlockCb(TrackerCall9{const_cast<D3DDDICB_UNLOCK2*>(args), 1});
}

// ---------------------------------------------------------------------------------------
// The table
// ---------------------------------------------------------------------------------------
#define TDN_F(name) \
    table.pfn##name = &Forward<&D3DDDI_DEVICECALLBACKS::pfn##name, false, decltype(D3DDDI_DEVICECALLBACKS::pfn##name)>::Call
// The name is pasted into both the slot and the runtime member, so an entry cannot be wired to
// another one's forwarder. This form drains the callback worker's queue first, the one above does
// not.
#define TDN_D(name) \
    table.pfn##name = &Forward<&D3DDDI_DEVICECALLBACKS::pfn##name, true, decltype(D3DDDI_DEVICECALLBACKS::pfn##name)>::Call

// Builds the complete set without regard to any version; FillTrackerCallbacks9 picks from it.
// Members not assigned here stay null, so an entry opened in EntryGate also needs an interceptor
// here.
D3DDDI_DEVICECALLBACKS MakeInterceptors() {
    D3DDDI_DEVICECALLBACKS table = {};
    table.pfnAllocateCb = &AllocateCb;
    table.pfnDeallocateCb = &DeallocateCb;
    table.pfnSetPriorityCb = &SetPriorityCb;
    table.pfnQueryResidencyCb = &QueryResidencyCb;
    TDN_D(SetDisplayModeCb);
    table.pfnPresentCb = &PresentCb;
    table.pfnRenderCb = &RenderCb;
    table.pfnLockCb = &LockCb;
    table.pfnUnlockCb = &UnlockCb;
    table.pfnEscapeCb = &EscapeCb;
    TDN_D(CreateOverlayCb);
    TDN_D(UpdateOverlayCb);
    TDN_D(FlipOverlayCb);
    TDN_D(DestroyOverlayCb);
    table.pfnCreateContextCb = &CreateContextCb;
    table.pfnDestroyContextCb = &DestroyContextCb;
    TDN_D(CreateSynchronizationObjectCb);
    TDN_D(DestroySynchronizationObjectCb);
    table.pfnWaitForSynchronizationObjectCb = &WaitCb;
    table.pfnSignalSynchronizationObjectCb = &SignalCb;
    TDN_D(SetAsyncCallbacksCb);
    TDN_D(SetDisplayPrivateDriverFormatCb);
    table.pfnOfferAllocationsCb = &OfferAllocationsCb;
    table.pfnReclaimAllocationsCb = &ReclaimAllocationsCb;
    TDN_D(CreateSynchronizationObject2Cb);
    table.pfnWaitForSynchronizationObject2Cb = &Wait2Cb;
    table.pfnSignalSynchronizationObject2Cb = &Signal2Cb;
    TDN_D(LogUMDMarkerCb);
    table.pfnMakeResidentCb = &MakeResidentCb;
    table.pfnEvictCb = &EvictCb;
    // Forwarded without a drain, in contrast to the creation and destruction of the
    // synchronization objects above.
    TDN_F(WaitForSynchronizationObjectFromCpuCb);
    TDN_F(SignalSynchronizationObjectFromCpuCb);
    table.pfnWaitForSynchronizationObjectFromGpuCb =
        &WithRuntimeContext<&D3DDDI_DEVICECALLBACKS::pfnWaitForSynchronizationObjectFromGpuCb,
                            D3DDDICB_WAITFORSYNCHRONIZATIONOBJECTFROMGPU>;
    table.pfnSignalSynchronizationObjectFromGpuCb =
        &WithRuntimeContext<&D3DDDI_DEVICECALLBACKS::pfnSignalSynchronizationObjectFromGpuCb,
                            D3DDDICB_SIGNALSYNCHRONIZATIONOBJECTFROMGPU>;
    table.pfnCreatePagingQueueCb = &CreatePagingQueueCb;
    table.pfnDestroyPagingQueueCb = &DestroyPagingQueueCb;
    table.pfnLock2Cb = &Lock2Cb;
    table.pfnUnlock2Cb = &Unlock2Cb;
    TDN_F(InvalidateCacheCb);
    TDN_F(ReserveGpuVirtualAddressCb);
    table.pfnMapGpuVirtualAddressCb = &MapGpuVirtualAddressCb;
    TDN_F(FreeGpuVirtualAddressCb);
    table.pfnUpdateGpuVirtualAddressCb = &UpdateGpuVirtualAddressCb;
    table.pfnCreateContextVirtualCb = &CreateContextVirtualCb;
    table.pfnSubmitCommandCb = &SubmitCommandCb;
    table.pfnDeallocate2Cb = &Deallocate2Cb;
    table.pfnSignalSynchronizationObjectFromGpu2Cb = &SignalFromGpu2;
    TDN_F(ReclaimAllocations2Cb);
    table.pfnUpdateAllocationPropertyCb = &UpdateAllocationPropertyCb;
    TDN_F(OfferAllocations2Cb);
    TDN_F(ReclaimAllocations3Cb);
    // Entries 53 and 54 carry context arrays and get them translated; 55 to 62 are forwarded with
    // their argument untouched.
    table.pfnUndescribedCb[53 - kFirstUndescribed] = &UndescribedWithContexts<53>;
    table.pfnUndescribedCb[54 - kFirstUndescribed] = &UndescribedWithContexts<54>;
    table.pfnUndescribedCb[55 - kFirstUndescribed] = &ForwardUndescribed<55>;
    table.pfnUndescribedCb[56 - kFirstUndescribed] = &ForwardUndescribed<56>;
    table.pfnUndescribedCb[57 - kFirstUndescribed] = &ForwardUndescribed<57>;
    table.pfnUndescribedCb[58 - kFirstUndescribed] = &ForwardUndescribed<58>;
    table.pfnUndescribedCb[59 - kFirstUndescribed] = &ForwardUndescribed<59>;
    table.pfnUndescribedCb[60 - kFirstUndescribed] = &ForwardUndescribed<60>;
    table.pfnUndescribedCb[61 - kFirstUndescribed] = &ForwardUndescribed<61>;
    table.pfnUndescribedCb[62 - kFirstUndescribed] = &ForwardUndescribed<62>;
    return table;
}

#undef TDN_F
#undef TDN_D

// The gate of each entry on the runtime's version; 0xFFFFFFFF: never filled.
constexpr UINT kNever = 0xFFFFFFFFu;
// Gives the lowest runtime version at which an entry may be filled. A runtime of version 0x5002
// thus admits entries 0 to 26 and 28 to 48, while 50 and above stay empty.
UINT EntryGate(UINT k) {
    if (k <= 21) return 0;
    if (k <= 26) return 0x3004;
    if (k == 28) return 0x4002;
    if (k >= 29 && k <= 48) return 0x5002;
    if (k >= 50 && k <= 54) return 0x6003;
    if (k >= 55 && k <= 61) return 0x7001;
    if (k == 62) return 0x9001;
    return kNever;  // 27, 49, 63, 64
}

// Reads the table as a plain row of pointers, so the struct must hold nothing but pointer-sized
// entries in the order EntryGate counts them. With 8-byte pointers entry 9, the escape, is at byte
// 72. There is no bounds check: k has to be below the number of entries.
void* Slot(const D3DDDI_DEVICECALLBACKS& table, UINT k) {
    void* p;
    std::memcpy(&p, reinterpret_cast<const BYTE*>(&table) + SIZE_T(k) * sizeof(void*), sizeof p);
    return p;
}

void SetSlot(D3DDDI_DEVICECALLBACKS* table, UINT k, void* p) {
    std::memcpy(reinterpret_cast<BYTE*>(table) + SIZE_T(k) * sizeof(void*), &p, sizeof p);
}

}  // namespace

// RuntimeCallbacks and RuntimeVersion must be set in the tracker before this runs, since both
// decide which entries the vendor gets.
void FillTrackerCallbacks9(CallbackTracker9* tracker) {
    if (!tracker) return;
    // Built once and shared by all trackers. That works because the interceptors hold no state of
    // their own and reach their tracker through the handle of each call.
    static const D3DDDI_DEVICECALLBACKS kInterceptors = MakeInterceptors();
    std::memset(&tracker->VendorCallbacks, 0, sizeof tracker->VendorCallbacks);
    for (UINT k = 0; k < kTrackerCallbackEntries; ++k) {
        const UINT gate = EntryGate(k);
        // An entry the runtime lacks stays null for the vendor too; an interceptor there would end
        // up calling a null pointer. With version 0x4002, entry 28 is filled if the runtime has
        // it, and entry 30 is not, as its gate is 0x5002.
        if (gate == kNever || tracker->RuntimeVersion < gate || !Slot(tracker->RuntimeCallbacks, k)) continue;
        SetSlot(&tracker->VendorCallbacks, k, Slot(kInterceptors, k));
    }
}

}  // namespace tdn
