// Core-layer requests the driver makes from inside its own entries: state refreshes, error
// reports and amortized processing, as a real driver asks for them while it draws.
#include "internal.h"

#include "simgpu/simgpu.h"

#include <deque>
#include <mutex>

namespace simgpu {

namespace {

struct CoreRequest {
    unsigned gpu;
    UINT entry, start, count;
    unsigned times;
};

std::mutex gLock;
std::deque<CoreRequest> gRequests;

// Entries that take a start slot and a count.
bool TakesRange(UINT entry) {
    switch (entry) {
        case 1: case 2: case 4: case 6: case 8: case 10: case 13: case 14: case 15: case 16:
        case 26: case 28: case 29: case 30: case 32: case 33: case 35: case 36: case 38: case 39:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Only queues the request; it runs when RunCoreLayerRequests is next called for a device of that
// GPU.
void RequestCoreLayerCallback(unsigned gpu, UINT entry, UINT start, UINT count, unsigned times) {
    std::lock_guard<std::mutex> g(gLock);
    gRequests.push_back({gpu, entry, start, count, times});
}

namespace detail {

void ClearCoreLayerRequests() {
    std::lock_guard<std::mutex> g(gLock);
    gRequests.clear();
}

// Takes the GPU's requests off the queue in order and runs them after dropping the lock, because a
// callback may come back into the driver and queue more. A request is used up even when its entry
// is missing.
void RunCoreLayerRequests(const Device* dev) {
    std::deque<CoreRequest> mine;
    {
        std::lock_guard<std::mutex> g(gLock);
        for (auto it = gRequests.begin(); it != gRequests.end();) {
            if (it->gpu == dev->gpu) {
                mine.push_back(*it);
                it = gRequests.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The callback structure is read as an array of pointers, so entry is the slot's index.
    auto* const* table = reinterpret_cast<void* const*>(dev->core);
    for (const CoreRequest& r : mine) {
        // A null table, an index past the end or an empty slot gives no function; then each repeat
        // is logged with E_NOTIMPL.
        void* fn = table && r.entry < D3DDDI_CORELAYER_CALLBACKS_MAX ? table[r.entry] : nullptr;
        for (unsigned i = 0; i < r.times; ++i) {
            Entry e(dev->gpu, "CoreLayerRequest", {{"slot", r.entry}, {"start", r.start}, {"count", r.count}});
            if (!fn) {
                e.Result(E_NOTIMPL);
                continue;
            }
            // The slot decides the signature to call with. For slot 0, start carries the error
            // code to report and count goes unused.
            if (r.entry == 0) {
                reinterpret_cast<PFND3D10DDI_SETERROR_CB>(fn)(dev->rtCoreLayer, HRESULT(r.start));
            } else if (r.entry == 34) {
                e.Result(reinterpret_cast<PFND3D11DDI_PERFORM_AMORTIZED_PROCESSING_CB>(fn)(dev->rtCoreLayer) ? S_OK
                                                                                                           : S_FALSE);
            } else if (TakesRange(r.entry)) {
                reinterpret_cast<PFND3D10DDI_STATE_RANGE_CB>(fn)(dev->rtCoreLayer, r.start, r.count);
            } else {
                reinterpret_cast<PFND3D10DDI_STATE_CB>(fn)(dev->rtCoreLayer);
            }
        }
    }
}

}  // namespace detail
}  // namespace simgpu
