// A holder of one thread-local-storage index: either allocated here (and freed on release) or
// borrowed from a single-GPU driver that hands out an index of its own.
#pragma once

#include "win32/win32.h"

namespace tdn {

struct TlsSlot {
    UINT Owned;   // 1 when the index was allocated here and is freed with TlsFree on release
    DWORD Index;  // TLS_OUT_OF_INDEXES when there is none
};

// An owned slot, or null when no memory or no index is left.
TlsSlot* CreateTlsSlot();
// A borrowed slot holding `index`, or null when no memory is left.
TlsSlot* WrapTlsSlot(DWORD index);
// Frees an owned slot's index, then the slot; nothing for null. A borrowed index is never freed.
void ReleaseTlsSlot(TlsSlot* slot);

}  // namespace tdn
