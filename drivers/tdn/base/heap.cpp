/*
 * Zeroed, unzeroed and 8-byte-aligned blocks all come from the one PrivateHeap handle; while that
 * is null, allocations give null and frees do nothing.
 */
#include "base/heap.h"

namespace tdn {

void* PrivateHeapAlloc(SIZE_T size) {
    HANDLE heap = PrivateHeap;
    return heap ? HeapAlloc(heap, HEAP_ZERO_MEMORY, size) : nullptr;
}

void* PrivateHeapAllocUninit(SIZE_T size) {
    HANDLE heap = PrivateHeap;
    return heap ? HeapAlloc(heap, 0, size) : nullptr;
}

void PrivateHeapFree(void* block, SIZE_T) {
    if (block && PrivateHeap) HeapFree(PrivateHeap, 0, block);
}

void* AllocAligned(SIZE_T n) {
    if (n > SIZE_T(-1) - 16) return nullptr;
    void* raw = PrivateHeapAlloc(n + 16);
    if (!raw) return nullptr;
    // A raw address of 0x1000 gives block 0x1008; the gap of 8 to 15 bytes leaves room for the raw
    // pointer.
    uintptr_t block = (reinterpret_cast<uintptr_t>(raw) + 15) & ~uintptr_t(7);
    reinterpret_cast<void**>(block)[-1] = raw;
    return reinterpret_cast<void*>(block);
}

void FreeAligned(void* block) {
    if (!block) return;
    void* raw = static_cast<void**>(block)[-1];
    if (raw) PrivateHeapFree(raw);
}

}  // namespace tdn
