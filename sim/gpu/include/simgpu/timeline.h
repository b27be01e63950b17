// GPU timelines: an executor per GPU that runs the work a device submits on a thread of its own,
// in submission order, at a cost per operation, on a clock that is either the machine's or a
// manual one that tests advance.
//
// Each operation starts when it was submitted or, when the GPU was still busy then, when the GPU
// finished the one before it, and ends `cost` microseconds later: on the manual clock
// the thread waits until the clock reaches the end, then runs the work; a work item that blocks
// (a GPU-side wait on a synchronisation object) holds this GPU's timeline, not the submitter,
// and its end is the later of its costed end and the clock when it returned. Every executed
// operation is recorded with its start and end.
#pragma once

#include "simgpu/api.h"
#include "simgpu/simgpu.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace simgpu {

// A clock in microseconds that moves only when told.
class SIMGPU_API ManualClock {
  public:
    ManualClock();
    ~ManualClock();
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    uint64_t Now() const;
    void Advance(uint64_t microseconds);
    // Blocks until Now() >= t; false when the clock was released first (see Release).
    bool WaitUntil(uint64_t t) const;
    // Lets every waiter go on at once, for the end of a test; the clock then reads as ever.
    void Release();

    struct State;

  private:
    State* state_;
};

// Simulated time, shared by the timelines of a machine: no operation waits for a clock. Each
// starts when its GPU is free or at the time of the side that submitted it, whichever is later,
// and lasts its cost; a GPU-side wait for a cross-GPU object takes no time of its own but
// ends no earlier than the signal it consumed (the oldest signal of the object not yet taken). The submitting side (the CPU) stands at 0
// until it waits for a GPU (WaitIdle: a map, a read-back, a transfer) or sees a query answered,
// and then stands where that GPU's work ended. The figures repeat on any host.
class SIMGPU_API SimulatedTime {
  public:
    SimulatedTime();
    ~SimulatedTime();
    SimulatedTime(const SimulatedTime&) = delete;
    SimulatedTime& operator=(const SimulatedTime&) = delete;

    uint64_t Now() const;                // the CPU's time, in microseconds
    void AdvanceTo(uint64_t microseconds);  // never moves back

    struct State;

  private:
    State* state_;
};

struct TimelineRecord {
    unsigned gpu = 0;
    std::string what;
    uint64_t start = 0;  // microseconds on the executor's clock
    uint64_t end = 0;
    unsigned tag = 0;    // the work tag when it was submitted (SetWorkTag)
};

// The tag the operations submitted from now on carry (a scene's frame number; 0 at first).
SIMGPU_API void SetWorkTag(unsigned tag);
SIMGPU_API unsigned WorkTag();

class SIMGPU_API TimelineExecutor final : public Executor {
  public:
    // clock null: the machine's steady clock, costs slept for real.
    TimelineExecutor(unsigned gpu, std::shared_ptr<ManualClock> clock);
    // On simulated time (above).
    TimelineExecutor(unsigned gpu, std::shared_ptr<SimulatedTime> time);
    // Runs what was submitted, then ends the thread.
    ~TimelineExecutor() override;

    void Submit(const char* what, std::function<void()> work) override;
    void WaitIdle() override;

    // The cost of an operation by the name it is submitted with ("Draw", "QopSyncWait" ...),
    // and of every other operation.
    void SetCost(const std::string& what, uint64_t microseconds);
    void SetDefaultCost(uint64_t microseconds);

    std::vector<TimelineRecord> Records() const;
    // Operations submitted and not yet ended.
    unsigned Pending() const;

    struct State;

  private:
    State* state_;
};

// Puts a TimelineExecutor on GPUs 0 to count - 1 (SetExecutor) and returns them in GPU order.
SIMGPU_API std::vector<std::shared_ptr<TimelineExecutor>> InstallTimelines(unsigned count,
                                                                           std::shared_ptr<ManualClock> clock);

// The same on one simulated time (above), which the machine's queries also move while they are
// installed.
SIMGPU_API std::vector<std::shared_ptr<TimelineExecutor>> InstallSimulatedTimelines(unsigned count);

// The records of several executors as CSV: "gpu,operation,start_us,end_us" and one line per
// operation, by GPU, then in execution order.
SIMGPU_API std::string TimelineCsv(const std::vector<std::shared_ptr<TimelineExecutor>>& executors);

}  // namespace simgpu
