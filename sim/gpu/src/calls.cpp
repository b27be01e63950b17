// Free threading per GPU, held calls and the one-thread-per-device check.
#include "internal.h"
#include "simgpu/calls.h"

#include <condition_variable>
#include <cstddef>
#include <vector>

namespace simgpu {
namespace detail {
namespace {

// One thread inside a device: its nesting depth and whether its outermost call is a creation.
struct Inside {
    DWORD thread = 0;
    unsigned depth = 0;
    bool creation = false;
};

// One lock guards all of these fields, and released is signalled when holding turns false. devices
// maps a device id to the threads now inside it; an id without threads has no entry.
struct CallState {
    std::mutex lock;
    std::condition_variable released;
    std::array<bool, kMaxGpus> freeThreaded{};
    std::string heldFunction;
    int heldGpu = kAnyGpu;
    bool holding = false;
    unsigned waiting = 0;
    unsigned overlaps = 0;
    std::map<uint64_t, std::vector<Inside>> devices;
};

// Allocated once and left alive, so calls that end during static destruction still find it.
CallState& State() {
    static CallState* s = new CallState;
    return *s;
}

// rfind from position 0 tests the start of the name alone: "CreateResource9" is a creation,
// "OpenAdapter" is not.
bool IsCreation(const std::string& f) { return f.rfind("CalcPrivate", 0) == 0 || f.rfind("Create", 0) == 0; }

}  // namespace

// Records the calling thread as inside the device, counts an overlap if other threads are there,
// then blocks if the call is held. Device 0 skips the record but can still be held. A call with a
// device needs one LeaveDevice on the same thread.
void EnterDevice(unsigned gpu, uint64_t device, const std::string& function) {
    CallState& s = State();
    std::unique_lock<std::mutex> g(s.lock);
    const DWORD me = GetCurrentThreadId();
    if (device) {
        // A creation on a free-threaded GPU may run beside any other call, whichever came first.
        std::vector<Inside>& inside = s.devices[device];
        const bool freeThreaded = gpu < kMaxGpus && s.freeThreaded[gpu];
        const bool creation = IsCreation(function);
        Inside* mine = nullptr;
        bool meets = false;
        for (Inside& in : inside) {
            if (in.thread == me) {
                mine = &in;
            } else if (!(freeThreaded && (creation || in.creation))) {
                meets = true;
            }
        }
        // A nested call on a thread already inside adds none, and an outermost call adds one
        // however many threads it meets.
        if (meets && !mine) ++s.overlaps;
        if (mine) {
            ++mine->depth;
        } else {
            inside.push_back(Inside{me, 1, creation});
        }
    }
    if (s.holding && s.heldFunction == function && (s.heldGpu == kAnyGpu || unsigned(s.heldGpu) == gpu)) {
        ++s.waiting;
        // The wait drops the lock, so others can enter, release or read the waiting count. The
        // thread already stands in devices, so a call made meanwhile on another thread meets it.
        s.released.wait(g, [&] { return !s.holding; });
        --s.waiting;
    }
}

void LeaveDevice(uint64_t device) {
    if (!device) return;
    CallState& s = State();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.devices.find(device);
    if (it == s.devices.end()) return;
    std::vector<Inside>& inside = it->second;
    for (size_t i = 0; i < inside.size(); ++i) {
        if (inside[i].thread != GetCurrentThreadId()) continue;
        // A thread nested twice has depth 2 and stays recorded after the first leave.
        if (--inside[i].depth == 0) inside.erase(inside.begin() + std::ptrdiff_t(i));
        break;
    }
    if (inside.empty()) s.devices.erase(it);
}

std::atomic<bool>& CallLogging() {
    static std::atomic<bool> on{true};
    return on;
}

std::atomic<bool>& PresentWaits() {
    static std::atomic<bool> on{false};
    return on;
}

bool PresentsWaitForScanout() { return PresentWaits().load(std::memory_order_relaxed); }

// waiting is left alone, since each woken thread takes itself off the count. Notifying after the
// unlock lets those threads take the lock at once.
void ResetCalls() {
    CallLogging().store(true, std::memory_order_relaxed);
    PresentWaits().store(false, std::memory_order_relaxed);
    CallState& s = State();
    {
        std::lock_guard<std::mutex> g(s.lock);
        s.freeThreaded.fill(false);
        s.holding = false;
        s.overlaps = 0;
        s.devices.clear();
    }
    s.released.notify_all();
}

}  // namespace detail

void SetGpuFreeThreaded(unsigned gpu, bool freeThreaded) {
    detail::CallState& s = detail::State();
    std::lock_guard<std::mutex> g(s.lock);
    if (gpu < kMaxGpus) s.freeThreaded[gpu] = freeThreaded;
}

bool GpuFreeThreaded(unsigned gpu) {
    detail::CallState& s = detail::State();
    std::lock_guard<std::mutex> g(s.lock);
    return gpu < kMaxGpus && s.freeThreaded[gpu];
}

void SetPresentsWaitForScanout(bool on) { detail::PresentWaits().store(on, std::memory_order_relaxed); }

void HoldCalls(const std::string& function, int gpu) {
    detail::CallState& s = detail::State();
    std::lock_guard<std::mutex> g(s.lock);
    s.heldFunction = function;
    s.heldGpu = gpu;
    s.holding = true;
}

void ReleaseHeldCalls() {
    detail::CallState& s = detail::State();
    {
        std::lock_guard<std::mutex> g(s.lock);
        s.holding = false;
    }
    s.released.notify_all();
}

unsigned HeldCalls() {
    detail::CallState& s = detail::State();
    std::lock_guard<std::mutex> g(s.lock);
    return s.waiting;
}

void SetCallLogging(bool on) { detail::CallLogging().store(on, std::memory_order_relaxed); }

unsigned OverlappingCalls() {
    detail::CallState& s = detail::State();
    std::lock_guard<std::mutex> g(s.lock);
    return s.overlaps;
}

}  // namespace simgpu
