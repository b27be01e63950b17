// The pointer containers of the driver: a doubly linked list that keeps one spare node, a
// growable ring queue, and the ring layout of the device's extension-resource queue.
//
// None of them locks; every owner guards its container where threads meet. All memory comes
// from the private heap. The operations exist in two spellings: static functions that take the
// container (PtrList::Insert(list, ...)) and member shorthands (list.Insert(...)).
#pragma once

#include "win32/win32.h"

namespace tdn {

struct PtrListNode {
    PtrListNode* Next;
    PtrListNode* Prev;
    void* Payload;  // never null while the node is linked
};

struct PtrList {
    UINT Count = 0;
    PtrListNode* Head = nullptr;
    PtrListNode* Tail = nullptr;
    PtrListNode* Spare = nullptr;  // one unlinked node kept for the next insert

    // Empties the fields (frees nothing).
    static void Init(PtrList* list);
    // Links `payload` right after `after`, or at the front when `after` is null. Null for a
    // null payload or when no node could be had; the list is then unchanged.
    static PtrListNode* Insert(PtrList* list, void* payload, PtrListNode* after);
    // Unlinks `node` and returns its payload (null for a null node). The node becomes the spare
    // node, or is freed when there is one already.
    static void* Remove(PtrList* list, PtrListNode* node);
    // Frees every node and the spare node; payloads belong to the caller.
    static void Destroy(PtrList* list);
    // Relinks a linked node at the front or the back without freeing or allocating.
    static void MoveToFront(PtrList* list, PtrListNode* node);
    static void MoveToBack(PtrList* list, PtrListNode* node);

    void Init() { Init(this); }
    PtrListNode* Insert(void* payload, PtrListNode* after) { return Insert(this, payload, after); }
    PtrListNode* PushFront(void* payload) { return Insert(this, payload, nullptr); }
    PtrListNode* PushBack(void* payload) { return Insert(this, payload, Tail); }
    void* Remove(PtrListNode* node) { return Remove(this, node); }
    void Destroy() { Destroy(this); }
};

// Arrays of lists (hash buckets, rule groups): one private-heap block whose first word holds
// the element count, followed by the initialised lists. Null for a count of 0 or no memory.
PtrList* NewPtrListArray(UINT count);
// Destroys every list of the array and frees the block; nothing for null.
void DeletePtrListArray(PtrList* lists);
// The element count kept before the first list.
UINT PtrListArrayCount(const PtrList* lists);

// A ring queue of pointers. Invariant: the Count entries lie at ReadIndex, ReadIndex + 1, ...
// modulo Capacity, and WriteIndex = (ReadIndex + Count) modulo Capacity.
struct PtrRing {
    void** Slots = nullptr;  // aligned private-heap block of Capacity pointers
    UINT WriteIndex = 0;
    UINT ReadIndex = 0;
    UINT Count = 0;
    UINT Capacity = 0;

    // A zero-filled block of `capacity` slots. A capacity of 0 or no memory leaves Slots null and
    // Capacity 0 and returns false. The indices and Count are left as they are (a fresh owner
    // holds zeros).
    static bool Init(PtrRing* ring, UINT capacity);
    // Appends `value`; false when the ring is full (the owner's case to handle).
    static bool Push(PtrRing* ring, void* value) {
        if (ring->Count == ring->Capacity) return false;
        ring->Slots[ring->WriteIndex] = value;
        if (++ring->WriteIndex == ring->Capacity) ring->WriteIndex = 0;
        ++ring->Count;
        return true;
    }
    // The oldest value, or null when the ring is empty.
    static void* Pop(PtrRing* ring);
    // Adds `n` slots keeping the entries in order. False, with the ring unchanged, when no
    // memory could be had or the new capacity does not fit 32 bits.
    static bool Grow(PtrRing* ring, UINT n);
    // Frees the slot block; the ring is left empty with no slots.
    static void Free(PtrRing* ring);

    bool Init(UINT capacity) { return Init(this, capacity); }
    bool Push(void* value) { return Push(this, value); }
    void* Pop() { return Pop(this); }
    bool Grow(UINT n) { return Grow(this, n); }
    void Free() { Free(this); }
    bool IsFull() const { return Count == Capacity; }
};

// The ring layout of the device's queue of extension resources.
struct CountedPtrRing {
    void** Slots = nullptr;
    UINT Count = 0;
    UINT ReadIndex = 0;
    UINT WriteIndex = 0;
    UINT Capacity = 0;
};

// The oldest value of the ring, or null when it is empty or the slot at ReadIndex is null
// (nothing moves then).
void* PopCountedRing(CountedPtrRing* ring);

}  // namespace tdn
