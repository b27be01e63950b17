// The GPU-availability monitor of a device on a switchable system: a thread of its own with
// an exit event and two wake events that the kernel-mode driver signals.
//
// The thread and its events outlive the device when they must: the device and the thread
// each hold the monitor, and whichever lets go last closes the thread handle and the events
// and frees the record. So a thread that has not ended when the device stops waiting for it
// never finds its events closed under it. The device, in turn, is never freed under the
// thread: each pass of the loop works on it inside DeviceUse, and a teardown that stops
// waiting for the thread waits for the pass in progress and marks the monitor detached, so
// that no pass starts after it.
#pragma once

#include "d3d10/mgpu_device10.h"

#include <atomic>

namespace tdn {

// GpuMonitorEvents of the device, in this order.
enum : UINT {
    kMonitorExitEvent = 0,
    kMonitorMoveToGpu1Event = 1,  // waited after the application moved to, or runs on, GPU 1
    kMonitorMoveToGpu0Event = 2,  // waited otherwise
    kMonitorEvents = 3,
};

// How long the teardown waits for the monitor thread to end.
constexpr DWORD kMonitorStopWaitMs = 500;

struct GpuMonitorThread;
// What the monitor thread runs; returns when the exit event ends it.
using GpuMonitorLoopFn = void (*)(GpuMonitorThread* monitor);

struct GpuMonitorThread : WorkerThread {
    MgpuDevice10* Device = nullptr;
    HANDLE Events[kMonitorEvents] = {};
    GpuMonitorLoopFn Loop = nullptr;
    // Set once the device is made (manual reset): the loop asks nothing of a half-made device.
    HANDLE DeviceReady = nullptr;
    std::atomic<LONG> Holders{0};  // the device and the running thread
    CRITICAL_SECTION DeviceUse = {};
    bool Detached = false;          // under DeviceUse: the device is gone or going
    bool MeasuresMigration = false; // MgpuSettings::MeasureMigrationTime, read at the start
};

// Installs the loop of monitors started from now on (null: GpuMonitorLoop) and answers the one
// it replaces.
GpuMonitorLoopFn SetGpuMonitorLoop(GpuMonitorLoopFn loop);
// The loop that only awaits the exit event.
void GpuMonitorAwaitExit(GpuMonitorThread* monitor);
// The monitor's loop until the exit event ends it: asks the kernel driver whether the
// application should use GPU 1 (answer 12), moves it there (making GPU 1's vendor device first)
// or back to GPU 0 through the device's SwitchGpuMode, then waits for the exit event or the wake
// event of the GPU it runs on (MoveToGpu0Event when it stays on GPU 0). With the migration time
// measured, each wake-up's counter value is kept.
void GpuMonitorLoop(GpuMonitorThread* monitor);

// Starts the monitor when the adapter has application migration active: the thread, its three
// events and the kind-1 application-state escape handing the kernel driver the wake events.
// Without events or thread the adapter falls back to GPU 0 (reason 14) and the device to GPU 0
// alone.
void StartGpuMonitor(MgpuDevice10* device);
// The device is made: its monitor (when it has one) starts asking the kernel driver.
void OpenGpuMonitor(MgpuDevice10* device);
// Signals the exit event, waits for the thread a while and lets go of the monitor: the thread
// and the events are closed now when the thread has ended, else by the thread as it ends. A
// thread still inside a pass keeps the teardown until that pass has ended.
void StopGpuMonitor(MgpuDevice10* device);

}  // namespace tdn
