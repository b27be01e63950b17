// Free threading per GPU, held calls and the one-thread-per-device check.
#include "internal.h"
#include "simgpu/calls.h"

#include <condition_variable>

namespace simgpu {
namespace detail {
namespace {

struct Inside {
    DWORD thread = 0;
    unsigned depth = 0;
};

struct CallState {
    std::mutex lock;
    std::condition_variable released;
    std::array<bool, kMaxGpus> freeThreaded{};
    std::string heldFunction;
    int heldGpu = kAnyGpu;
    bool holding = false;
    unsigned waiting = 0;
    unsigned overlaps = 0;
    std::map<uint64_t, Inside> devices;
};

CallState& State() {
    static CallState* s = new CallState;
    return *s;
}

bool IsCreation(const std::string& f) { return f.rfind("CalcPrivate", 0) == 0 || f.rfind("Create", 0) == 0; }

}  // namespace

void EnterDevice(unsigned gpu, uint64_t device, const std::string& function) {
    CallState& s = State();
    std::unique_lock<std::mutex> g(s.lock);
    const DWORD me = GetCurrentThreadId();
    if (device) {
        Inside& in = s.devices[device];
        const bool allowed = gpu < kMaxGpus && s.freeThreaded[gpu] && IsCreation(function);
        if (in.depth && in.thread != me && !allowed) ++s.overlaps;
        if (!in.depth || in.thread == me) {
            in.thread = me;
            ++in.depth;
        }
    }
    if (s.holding && s.heldFunction == function && (s.heldGpu == kAnyGpu || unsigned(s.heldGpu) == gpu)) {
        ++s.waiting;
        s.released.wait(g, [&] { return !s.holding; });
        --s.waiting;
    }
}

void LeaveDevice(uint64_t device) {
    if (!device) return;
    CallState& s = State();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.devices.find(device);
    if (it == s.devices.end() || it->second.thread != GetCurrentThreadId()) return;
    if (--it->second.depth == 0) s.devices.erase(it);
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
