// Thread-local storage slots. A slot's generation changes when it is allocated or freed, so a
// value a thread stored under an earlier owner of the index reads back as null, as on Windows.
#include "internal.h"
#include "win32/failpoints.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>

namespace tdnwin32 {
namespace {

constexpr DWORD kTlsSlots = 1088;

struct Entry {
    void* value;
    uint32_t generation;
};

thread_local Entry* t_entries = nullptr;

void FreeEntries(void* p) {
    if (t_entries == p) t_entries = nullptr;
    std::free(p);
}

struct Slots {
    std::mutex lock;
    std::atomic<uint32_t> generation[kTlsSlots] = {};
    bool used[kTlsSlots] = {};
    unsigned inUse = 0;
    unsigned freeCalls = 0;
    pthread_key_t cleanupKey;
    Slots() { pthread_key_create(&cleanupKey, FreeEntries); }
};

Slots& TheSlots() {
    static Slots* slots = new Slots;
    return *slots;
}

Entry* Entries(bool create) {
    if (!t_entries && create) {
        t_entries = static_cast<Entry*>(std::calloc(kTlsSlots, sizeof(Entry)));
        // Freed when the thread ends; the main thread's array lives until the process ends.
        if (t_entries) pthread_setspecific(TheSlots().cleanupKey, t_entries);
    }
    return t_entries;
}

}  // namespace

unsigned TlsSlotsInUse() {
    Slots& s = TheSlots();
    std::lock_guard<std::mutex> g(s.lock);
    return s.inUse;
}

unsigned TlsFreeCalls() {
    Slots& s = TheSlots();
    std::lock_guard<std::mutex> g(s.lock);
    return s.freeCalls;
}

void FailTlsAlloc(unsigned skip, unsigned count) { FailPoint("win32:TlsAlloc", skip, count); }

}  // namespace tdnwin32

using namespace tdnwin32;

DWORD WINAPI TlsAlloc(void) {
    if (PointFails("win32", "TlsAlloc")) {
        SetError(ERROR_NO_MORE_ITEMS);
        return TLS_OUT_OF_INDEXES;
    }
    Slots& s = TheSlots();
    std::lock_guard<std::mutex> g(s.lock);
    for (DWORD i = 0; i < kTlsSlots; ++i) {
        if (!s.used[i]) {
            s.used[i] = true;
            s.generation[i].fetch_add(1);
            ++s.inUse;
            return i;
        }
    }
    SetError(ERROR_NO_MORE_ITEMS);
    return TLS_OUT_OF_INDEXES;
}

BOOL WINAPI TlsFree(DWORD dwTlsIndex) {
    Slots& s = TheSlots();
    std::lock_guard<std::mutex> g(s.lock);
    if (dwTlsIndex >= kTlsSlots || !s.used[dwTlsIndex]) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    s.used[dwTlsIndex] = false;
    s.generation[dwTlsIndex].fetch_add(1);
    --s.inUse;
    ++s.freeCalls;
    return TRUE;
}

LPVOID WINAPI TlsGetValue(DWORD dwTlsIndex) {
    if (dwTlsIndex >= kTlsSlots) {
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    SetError(ERROR_SUCCESS);
    Entry* e = Entries(false);
    if (!e) return nullptr;
    Entry& slot = e[dwTlsIndex];
    return slot.generation == TheSlots().generation[dwTlsIndex].load(std::memory_order_acquire) ? slot.value
                                                                                                 : nullptr;
}

BOOL WINAPI TlsSetValue(DWORD dwTlsIndex, LPVOID lpTlsValue) {
    if (dwTlsIndex >= kTlsSlots) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Entry* e = PointFails("win32", "TlsSetValue") ? nullptr : Entries(true);
    if (!e) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    e[dwTlsIndex] = {lpTlsValue, TheSlots().generation[dwTlsIndex].load(std::memory_order_acquire)};
    return TRUE;
}
