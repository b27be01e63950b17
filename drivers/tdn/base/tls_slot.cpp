/*
 * Creates and releases heap-held records of one thread-local-storage index; the Owned field set at
 * creation decides whether release also gives the index back to Windows.
 */
#include "base/tls_slot.h"

#include "base/heap.h"

namespace tdn {

TlsSlot* CreateTlsSlot() {
    auto* slot = static_cast<TlsSlot*>(PrivateHeapAlloc(sizeof(TlsSlot)));
    if (!slot) return nullptr;
    slot->Owned = 0;
    slot->Index = TlsAlloc();
    if (slot->Index == TLS_OUT_OF_INDEXES) {
        PrivateHeapFree(slot);
        return nullptr;
    }
    slot->Owned = 1;
    return slot;
}

TlsSlot* WrapTlsSlot(DWORD index) {
    auto* slot = static_cast<TlsSlot*>(PrivateHeapAlloc(sizeof(TlsSlot)));
    if (!slot) return nullptr;
    slot->Owned = 0;
    slot->Index = index;
    return slot;
}

void ReleaseTlsSlot(TlsSlot* slot) {
    if (!slot) return;
    // The index must go first, since it is read from the record freed next.
    if (slot->Owned == 1 && slot->Index != TLS_OUT_OF_INDEXES) TlsFree(slot->Index);
    PrivateHeapFree(slot);
}

}  // namespace tdn
