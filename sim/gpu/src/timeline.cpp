/*
 * Runs each simulated GPU's submitted work on a worker thread and records when each operation
 * started and ended, in microseconds. Submit stamps an item with the time and tag and queues it;
 * the worker takes items in order, looks up their cost, waits for the costed end, runs the work
 * and stores a record. Time comes from a clock moved by hand, from a shared simulated time that
 * only moves forward, or from the steady clock. Thread-local values tell code called from a work
 * item which operation it is part of.
 */
#include "simgpu/timeline.h"

#include "internal.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace simgpu {

// ---------------------------------------------------------------------------------------------
// Manual clock

struct ManualClock::State {
    mutable std::mutex lock;
    mutable std::condition_variable moved;
    uint64_t now = 0;
    // Stays set once Release has run, so later waits return at once as well.
    bool released = false;
};

ManualClock::ManualClock() : state_(new State) {}
ManualClock::~ManualClock() { delete state_; }

uint64_t ManualClock::Now() const {
    std::lock_guard<std::mutex> g(state_->lock);
    return state_->now;
}

void ManualClock::Advance(uint64_t microseconds) {
    {
        std::lock_guard<std::mutex> g(state_->lock);
        state_->now += microseconds;
    }
    state_->moved.notify_all();
}

// Returns false only when Release ended the wait before t was reached. A time already passed
// returns true without blocking.
bool ManualClock::WaitUntil(uint64_t t) const {
    std::unique_lock<std::mutex> g(state_->lock);
    state_->moved.wait(g, [&] { return state_->now >= t || state_->released; });
    return state_->now >= t;
}

void ManualClock::Release() {
    {
        std::lock_guard<std::mutex> g(state_->lock);
        state_->released = true;
    }
    state_->moved.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Simulated time

struct SimulatedTime::State {
    std::atomic<uint64_t> now{0};
};

SimulatedTime::SimulatedTime() : state_(new State) {}
SimulatedTime::~SimulatedTime() { delete state_; }

uint64_t SimulatedTime::Now() const { return state_->now.load(std::memory_order_acquire); }

void SimulatedTime::AdvanceTo(uint64_t microseconds) {
    uint64_t now = state_->now.load(std::memory_order_acquire);
    // A failed exchange reloads now, so the loop stops as soon as another thread has moved the
    // time to this point or past it. Time never goes back: at 50, AdvanceTo(30) changes nothing.
    while (now < microseconds && !state_->now.compare_exchange_weak(now, microseconds, std::memory_order_acq_rel)) {
    }
}

namespace {

std::atomic<unsigned> gWorkTag{0};

// The simulated time of the installed timelines, for the queries' answers.
std::mutex gSimulatedLock;
// Weak, so the time lives only as long as something else, such as an executor, holds it.
// CpuSawGpuTime does nothing once it is gone.
std::weak_ptr<SimulatedTime> gSimulated;

// The operation a timeline thread is running: its start and costed end.
thread_local uint64_t tOperationStart = 0;
// Start plus cost, set before the work runs, so it includes neither blocking nor a later end
// requested by the work.
thread_local uint64_t tOperationEnd = 0;
thread_local unsigned tOperationTag = 0;
// Set on a worker thread with its first item and not cleared, since that thread runs nothing but
// items.
thread_local bool tOnTimeline = false;
// The earliest end the running operation has been given (a wait for a signal made later).
thread_local uint64_t tOperationEndsAtLeast = 0;

}  // namespace

void SetWorkTag(unsigned tag) { gWorkTag.store(tag, std::memory_order_release); }
unsigned WorkTag() { return gWorkTag.load(std::memory_order_acquire); }

namespace detail {

uint64_t CurrentOperationStart() { return tOperationStart; }
uint64_t CurrentOperationEnd() { return tOperationEnd; }
// Inside a work item this is the tag captured at Submit, even if SetWorkTag has been called since;
// on other threads it is the present global tag.
unsigned CurrentOperationTag() { return tOnTimeline ? tOperationTag : WorkTag(); }
bool OnTimeline() { return tOnTimeline; }
// The largest request of one operation wins, and calls from outside a timeline thread are ignored.
// Run applies the value after the work returns.
void OperationEndsNoEarlierThan(uint64_t microseconds) {
    if (tOnTimeline && microseconds > tOperationEndsAtLeast) tOperationEndsAtLeast = microseconds;
}

void CpuSawGpuTime(uint64_t microseconds) {
    std::shared_ptr<SimulatedTime> time;
    {
        std::lock_guard<std::mutex> g(gSimulatedLock);
        time = gSimulated.lock();
    }
    if (time) time->AdvanceTo(microseconds);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Timeline executor

struct TimelineExecutor::State {
    unsigned gpu = 0;
    std::shared_ptr<ManualClock> clock;
    std::shared_ptr<SimulatedTime> simulated;
    // Taken per executor, so steady-clock times count from that executor's own construction.
    std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();

    mutable std::mutex lock;
    // Both the worker (new work or quit) and WaitIdle (nothing pending) wait on this, which is why
    // it is signalled with notify_all.
    std::condition_variable changed;
    struct Item {
        std::string what;
        std::function<void()> work;
        uint64_t submitted;
        unsigned tag;
    };
    std::deque<Item> queue;
    // Counts queued items and the one running, so an empty queue alone does not mean idle.
    unsigned pending = 0;
    bool quit = false;
    std::map<std::string, uint64_t> costs;
    uint64_t defaultCost = 0;
    uint64_t freeAt = 0;  // when the last operation ended
    std::vector<TimelineRecord> records;
    std::thread thread;

    uint64_t Now() const {
        if (simulated) return simulated->Now();
        if (clock) return clock->Now();
        auto d = std::chrono::steady_clock::now() - origin;
        return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
    }
    // Blocks until t on a manual or steady clock. Simulated time returns at once, because there
    // the times are computed rather than waited for.
    void ReachTime(uint64_t t) const {
        if (simulated) return;
        if (clock) {
            clock->WaitUntil(t);
            return;
        }
        uint64_t now = Now();
        if (t > now) std::this_thread::sleep_for(std::chrono::microseconds(t - now));
    }
    uint64_t CostOf(const std::string& what) const {
        auto it = costs.find(what);
        return it == costs.end() ? defaultCost : it->second;
    }

    void Run() {
        for (;;) {
            Item item;
            uint64_t start = 0, cost = 0;
            {
                std::unique_lock<std::mutex> g(lock);
                changed.wait(g, [&] { return quit || !queue.empty(); });
                // Quit alone does not end the loop: items still queued are run first.
                if (queue.empty()) return;
                item = std::move(queue.front());
                queue.pop_front();
                // The cost is looked up when the item is taken, not when it was submitted, so
                // SetCost still affects queued items.
                cost = CostOf(item.what);
                // Work starts when it was submitted, or when the GPU became free.
                start = freeAt > item.submitted ? freeAt : item.submitted;
            }
            // Done without the lock, as is the work itself, so other threads can submit meanwhile
            // and a work item may call Submit.
            ReachTime(start + cost);
            // A work item that blocks (a GPU-side wait) moves the end by as long as it blocked;
            // on simulated time it takes its cost alone.
            uint64_t before = Now();
            tOperationStart = start;
            tOperationEnd = start + cost;
            tOperationTag = item.tag;
            tOnTimeline = true;
            tOperationEndsAtLeast = 0;
            item.work();
            uint64_t after = Now();
            // With freeAt 100, submission at 40 and cost 30, the operation starts at 100 and ends
            // at 130. Blocking for 5 makes that 135 on a real or manual clock, while simulated
            // time keeps 130 unless the work asked for a later end.
            uint64_t end = start + cost + (simulated ? 0 : after - before);
            if (tOperationEndsAtLeast > end) end = tOperationEndsAtLeast;
            {
                std::lock_guard<std::mutex> g(lock);
                freeAt = end;
                records.push_back(TimelineRecord{gpu, item.what, start, end, item.tag});
                // Lowered under the same lock that stores the record, so whoever sees pending
                // reach 0 also finds every finished record.
                --pending;
            }
            changed.notify_all();
        }
    }
};

TimelineExecutor::TimelineExecutor(unsigned gpu, std::shared_ptr<ManualClock> clock) : state_(new State) {
    state_->gpu = gpu;
    state_->clock = std::move(clock);
    // The thread must start last, since it reads the clock fields without the lock.
    state_->thread = std::thread([s = state_] { s->Run(); });
}

TimelineExecutor::TimelineExecutor(unsigned gpu, std::shared_ptr<SimulatedTime> time) : state_(new State) {
    state_->gpu = gpu;
    state_->simulated = std::move(time);
    state_->thread = std::thread([s = state_] { s->Run(); });
}

// Runs what is still queued, then joins before the state is deleted, as the worker uses it through
// a raw pointer. On a manual clock the join blocks until the clock reaches the remaining ends or
// is released.
TimelineExecutor::~TimelineExecutor() {
    {
        std::lock_guard<std::mutex> g(state_->lock);
        state_->quit = true;
    }
    state_->changed.notify_all();
    state_->thread.join();
    delete state_;
}

void TimelineExecutor::Submit(const char* what, std::function<void()> work) {
    {
        std::lock_guard<std::mutex> g(state_->lock);
        state_->queue.push_back(State::Item{what ? what : "", std::move(work), state_->Now(), WorkTag()});
        ++state_->pending;
    }
    state_->changed.notify_all();
}

// Must not be called from a work item of the same executor: that item counts as pending until it
// returns, so the wait would not end.
void TimelineExecutor::WaitIdle() {
    std::unique_lock<std::mutex> g(state_->lock);
    state_->changed.wait(g, [&] { return state_->pending == 0; });
    // The caller has now seen the last operation end, so work submitted next cannot start before
    // it.
    if (state_->simulated) state_->simulated->AdvanceTo(state_->freeAt);
}

void TimelineExecutor::SetCost(const std::string& what, uint64_t microseconds) {
    std::lock_guard<std::mutex> g(state_->lock);
    state_->costs[what] = microseconds;
}

void TimelineExecutor::SetDefaultCost(uint64_t microseconds) {
    std::lock_guard<std::mutex> g(state_->lock);
    state_->defaultCost = microseconds;
}

std::vector<TimelineRecord> TimelineExecutor::Records() const {
    std::lock_guard<std::mutex> g(state_->lock);
    return state_->records;
}

unsigned TimelineExecutor::Pending() const {
    std::lock_guard<std::mutex> g(state_->lock);
    return state_->pending;
}

namespace {

// A timeline on each of GPUs 0 to count - 1, on the given clock or simulated time.
template <typename Time>
std::vector<std::shared_ptr<TimelineExecutor>> InstallOn(unsigned count, const std::shared_ptr<Time>& time) {
    std::vector<std::shared_ptr<TimelineExecutor>> out;
    // Counts above kMaxGpus are cut, so the returned list can be shorter than asked for.
    for (unsigned g = 0; g < count && g < kMaxGpus; ++g) {
        auto e = std::make_shared<TimelineExecutor>(g, time);
        SetExecutor(g, e);
        out.push_back(e);
    }
    return out;
}

}  // namespace

std::vector<std::shared_ptr<TimelineExecutor>> InstallTimelines(unsigned count, std::shared_ptr<ManualClock> clock) {
    return InstallOn(count, clock);
}

std::vector<std::shared_ptr<TimelineExecutor>> InstallSimulatedTimelines(unsigned count) {
    auto time = std::make_shared<SimulatedTime>();
    {
        std::lock_guard<std::mutex> g(gSimulatedLock);
        // The newest simulated set replaces the earlier one here, so CpuSawGpuTime moves only the
        // newest set's time.
        gSimulated = time;
    }
    return InstallOn(count, time);
}

// Rows are grouped by executor in the given order, not sorted by time. Null executors are skipped
// and tags are left out.
std::string TimelineCsv(const std::vector<std::shared_ptr<TimelineExecutor>>& executors) {
    std::ostringstream csv;
    csv << "gpu,operation,start_us,end_us\n";
    for (const auto& e : executors) {
        if (!e) continue;
        for (const TimelineRecord& r : e->Records()) csv << r.gpu << ',' << r.what << ',' << r.start << ',' << r.end << '\n';
    }
    return csv.str();
}

}  // namespace simgpu
