/*
 * Moves pointers through linked lists and ring queues whose memory comes from the private heap.
 * List inserts take the spare node before they allocate, and removals hand the node back through
 * Retire, so a list that swings between insert and remove keeps reusing one node. Unlink and the
 * two link helpers touch only links, and their callers keep Count in step. The rings wrap their
 * indices at Capacity, and Grow lays a wrapped ring out afresh so that the reading order survives.
 */
#include "base/containers.h"

#include "base/heap.h"

#include <cstring>

namespace tdn {
namespace {

// Bridges the node's neighbours and moves Head/Tail when the node was at an end.
void Unlink(PtrList* list, PtrListNode* node) {
    if (node->Prev) {
        node->Prev->Next = node->Next;
    } else {
        list->Head = node->Next;
    }
    if (node->Next) {
        node->Next->Prev = node->Prev;
    } else {
        list->Tail = node->Prev;
    }
    // The cleared node can be linked again at once, as the two move functions do. Count is left to
    // the caller because a move does not change it.
    node->Next = nullptr;
    node->Prev = nullptr;
}

void LinkFront(PtrList* list, PtrListNode* node) {
    node->Prev = nullptr;
    node->Next = list->Head;
    if (list->Head) {
        list->Head->Prev = node;
    } else {
        // An empty list has no Tail either, so its first node becomes both ends.
        list->Tail = node;
    }
    list->Head = node;
}

void LinkAfter(PtrList* list, PtrListNode* after, PtrListNode* node) {
    node->Next = after->Next;
    node->Prev = after;
    after->Next = node;
    if (list->Tail == after) {
        list->Tail = node;
    } else {
        // When `after` was not the tail it had a successor, so node->Next cannot be null here.
        node->Next->Prev = node;
    }
}

// Keeps the node as the spare one when there is none, else frees it.
void Retire(PtrList* list, PtrListNode* node) {
    node->Next = nullptr;
    node->Prev = nullptr;
    node->Payload = nullptr;
    if (!list->Spare) {
        list->Spare = node;
    } else {
        PrivateHeapFree(node);
    }
}

constexpr SIZE_T kArrayHeader = 8;  // the element count, in a word of its own

}  // namespace

void PtrList::Init(PtrList* list) {
    list->Count = 0;
    list->Head = nullptr;
    list->Tail = nullptr;
    list->Spare = nullptr;
}

PtrListNode* PtrList::Insert(PtrList* list, void* payload, PtrListNode* after) {
    if (!payload) return nullptr;
    PtrListNode* node = list->Spare;
    if (node) {
        // The node must leave the spare slot before it is linked, or the next insert would link it
        // a second time.
        list->Spare = nullptr;
    } else {
        node = static_cast<PtrListNode*>(PrivateHeapAlloc(sizeof(PtrListNode)));
        if (!node) return nullptr;
    }
    node->Payload = payload;
    ++list->Count;
    if (!after) {
        LinkFront(list, node);
    } else {
        LinkAfter(list, after, node);
    }
    return node;
}

void* PtrList::Remove(PtrList* list, PtrListNode* node) {
    if (!node) return nullptr;
    // Read before Retire, which clears Payload and may free the node.
    void* payload = node->Payload;
    Unlink(list, node);
    --list->Count;
    Retire(list, node);
    return payload;
}

void PtrList::Destroy(PtrList* list) {
    // Retire keeps the first node if the spare slot is empty and frees the others, so the spare
    // has to be freed after the loop.
    while (PtrListNode* node = list->Head) {
        Unlink(list, node);
        --list->Count;
        Retire(list, node);
    }
    PrivateHeapFree(list->Spare);
    list->Spare = nullptr;
    list->Count = 0;
}

void PtrList::MoveToFront(PtrList* list, PtrListNode* node) {
    if (!node || list->Head == node) return;
    Unlink(list, node);
    LinkFront(list, node);
}

void PtrList::MoveToBack(PtrList* list, PtrListNode* node) {
    if (!node || list->Tail == node) return;
    Unlink(list, node);
    if (list->Tail) {
        LinkAfter(list, list->Tail, node);
    } else {
        LinkFront(list, node);
    }
}

PtrList* NewPtrListArray(UINT count) {
    if (count == 0) return nullptr;
    // At most 2^32 lists of 32 bytes: no wrap in a 64-bit size.
    SIZE_T bytes = kArrayHeader + SIZE_T(count) * sizeof(PtrList);
    auto* block = static_cast<BYTE*>(PrivateHeapAlloc(bytes));
    if (!block) return nullptr;
    *reinterpret_cast<UINT64*>(block) = count;
    // The caller gets the address just past the count, so the array must be freed with
    // DeletePtrListArray, which steps back to the block. Three lists take 8 + 3 * 32 = 104 bytes.
    auto* lists = reinterpret_cast<PtrList*>(block + kArrayHeader);
    for (UINT i = 0; i < count; ++i) {
        ::new (static_cast<void*>(&lists[i])) PtrList();
    }
    return lists;
}

UINT PtrListArrayCount(const PtrList* lists) {
    if (!lists) return 0;
    return UINT(*reinterpret_cast<const UINT64*>(reinterpret_cast<const BYTE*>(lists) - kArrayHeader));
}

void DeletePtrListArray(PtrList* lists) {
    if (!lists) return;
    UINT count = PtrListArrayCount(lists);
    for (UINT i = 0; i < count; ++i) PtrList::Destroy(&lists[i]);
    PrivateHeapFree(reinterpret_cast<BYTE*>(lists) - kArrayHeader);
}

bool PtrRing::Init(PtrRing* ring, UINT capacity) {
    // The old pointer is dropped, not freed, so a ring that already has slots needs Free before
    // another Init.
    ring->Slots = nullptr;
    ring->Capacity = 0;
    if (capacity == 0) return false;
    // 2^32 - 1 slots of 8 bytes fit a 64-bit size; the aligned form refuses what it cannot add to.
    auto* slots = static_cast<void**>(AllocAligned(SIZE_T(capacity) * sizeof(void*)));
    if (!slots) return false;
    ring->Slots = slots;
    ring->Capacity = capacity;
    return true;
}

void* PtrRing::Pop(PtrRing* ring) {
    if (ring->Count == 0 || !ring->Slots) return nullptr;
    void* value = ring->Slots[ring->ReadIndex];
    if (++ring->ReadIndex == ring->Capacity) ring->ReadIndex = 0;
    --ring->Count;
    return value;
}

bool PtrRing::Grow(PtrRing* ring, UINT n) {
    // Summed in 64 bits because 0xFFFFFFFF + 2 would wrap to a capacity of 1 in 32 bits.
    UINT64 wide = UINT64(ring->Capacity) + n;
    if (wide == 0 || wide > 0xFFFFFFFFull) return false;
    UINT capacity = UINT(wide);
    auto* slots = static_cast<void**>(AllocAligned(SIZE_T(capacity) * sizeof(void*)));
    if (!slots) return false;

    void** old = ring->Slots;
    UINT count = ring->Count;
    UINT read = ring->ReadIndex;
    // An empty ring has nothing to copy, and its indices stay in range because the capacity never
    // shrinks here.
    if (count != 0) {
        // A full ring has WriteIndex equal to ReadIndex, so the first test misses it; the second
        // catches it unless the entries start at slot 0.
        bool wraps = ring->WriteIndex < read || (count == ring->Capacity && read > 0);
        if (wraps) {
            // Slots 0 .. WriteIndex - 1 stay; the run from ReadIndex to the old end moves up by n.
            std::memcpy(slots, old, SIZE_T(ring->WriteIndex) * sizeof(void*));
            // With Capacity 4, ReadIndex 3, Count 3 and n = 2, the entries in slots 3, 0, 1 end up
            // in 5, 0, 1 of six slots. WriteIndex stays 2, and slots 2 to 4 are the new gap.
            std::memcpy(slots + read + n, old + read, SIZE_T(ring->Capacity - read) * sizeof(void*));
            ring->ReadIndex = read + n;
        } else {
            std::memcpy(slots + read, old + read, SIZE_T(count) * sizeof(void*));
            // A full ring read from slot 0 had its write index wrapped to 0: it now points just
            // past the entries.
            ring->WriteIndex = read + count;
            // Reached when a full ring read from slot 0 is grown by 0 slots.
            if (ring->WriteIndex == capacity) ring->WriteIndex = 0;
        }
    }
    FreeAligned(old);
    ring->Slots = slots;
    ring->Capacity = capacity;
    return true;
}

void PtrRing::Free(PtrRing* ring) {
    FreeAligned(ring->Slots);
    ring->Slots = nullptr;
    ring->Capacity = 0;
    ring->Count = 0;
    ring->ReadIndex = 0;
    ring->WriteIndex = 0;
}

void* PopCountedRing(CountedPtrRing* ring) {
    if (!ring || ring->Count == 0 || !ring->Slots || ring->ReadIndex >= ring->Capacity) return nullptr;
    void* value = ring->Slots[ring->ReadIndex];
    // Unlike PtrRing::Pop, a null slot is not consumed: the next call tries the same slot again,
    // and later entries wait behind it.
    if (!value) return nullptr;
    if (++ring->ReadIndex == ring->Capacity) ring->ReadIndex = 0;
    --ring->Count;
    return value;
}

}  // namespace tdn
