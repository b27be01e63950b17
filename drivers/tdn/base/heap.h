// The module's private heap and its allocation convention.
//
// Every object of the module comes from one process-wide growable heap, zero-filled unless
// the block is filled at once. Records handed around by address use the aligned form: an
// n-byte block is an (n + 16)-byte allocation, the block starts at raw + 15 with the three low
// bits cleared, and the raw address is kept in the 8-byte word just before the block.
#pragma once

#include "win32/win32.h"

#include <new>
#include <utility>

namespace tdn {

// Null until the start-up routine created it; null again after process exit.
extern HANDLE PrivateHeap;

// A zero-filled block of `size` bytes, or null.
void* PrivateHeapAlloc(SIZE_T size);
// A block of `size` bytes that the caller fills at once (not zero-filled), or null.
void* PrivateHeapAllocUninit(SIZE_T size);
// Releases a block (nothing for null); the size is ignored.
void PrivateHeapFree(void* block, SIZE_T size = 0);

// The aligned form: a zero-filled block of n usable bytes, 8-byte aligned, or null (also when
// n + 16 does not fit).
void* AllocAligned(SIZE_T n);
// Frees an aligned block through the raw address kept before it; nothing for null.
void FreeAligned(void* block);

// Classes of the module derive from HeapObject so that new and delete use the private heap.
// A failed allocation gives a null pointer (no exceptions), and the object memory is zero
// before the constructor runs.
struct HeapObject {
    static void* operator new(size_t size) noexcept { return PrivateHeapAlloc(size); }
    static void operator delete(void* p) noexcept { PrivateHeapFree(p); }
    static void* operator new(size_t, void* place) noexcept { return place; }
    static void operator delete(void*, void*) noexcept {}
};

// Plain records: a zero-filled T from the private heap, constructed in place.
template <typename T, typename... Args>
T* HeapNew(Args&&... args) {
    void* p = PrivateHeapAlloc(sizeof(T));
    return p ? ::new (p) T(std::forward<Args>(args)...) : nullptr;
}

template <typename T>
void HeapDelete(T* p) {
    if (p) {
        p->~T();
        PrivateHeapFree(p);
    }
}

// Threads that the module starts are registered here so that process exit waits for them
// before the heap goes away.
void RegisterModuleThread(HANDLE thread);
void UnregisterModuleThread(HANDLE thread);

}  // namespace tdn
