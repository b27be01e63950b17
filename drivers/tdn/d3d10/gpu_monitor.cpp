#include "d3d10/gpu_monitor.h"

#include "settings/mgpu_settings.h"

namespace tdn {

namespace {

std::atomic<GpuMonitorLoopFn> gMonitorLoop{nullptr};

// The last holder closes the thread handle and the events and frees the record.
void ReleaseMonitor(GpuMonitorThread* monitor) {
    if (monitor->Holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    monitor->Close();
    for (HANDLE& event : monitor->Events) {
        if (event) CloseHandle(event);
        event = nullptr;
    }
    delete monitor;
}

unsigned __stdcall GpuMonitorThreadProc(void* arg) {
    auto* monitor = static_cast<GpuMonitorThread*>(arg);
    monitor->Loop(monitor);
    ReleaseMonitor(monitor);
    return 0;
}

void ClearMonitorFields(MgpuDevice10* device) {
    device->GpuMonitor = nullptr;
    for (HANDLE& event : device->GpuMonitorEvents) event = nullptr;
}

// The device goes on without a monitor: the application stays on GPU 0.
void FallBackToGpu0(MgpuDevice10* device) {
    MgpuAdapter* adapter = device->Adapter;
    adapter->PrimaryGpu = 0;
    adapter->PassthroughReason = ReasonAppMigrationInitFail;
    adapter->ComputeGpuMask();
    device->ActiveGpuMask = 1;
    device->PendingGpuMask = 0;
}

}  // namespace

GpuMonitorLoopFn SetGpuMonitorLoop(GpuMonitorLoopFn loop) { return gMonitorLoop.exchange(loop); }

void GpuMonitorAwaitExit(GpuMonitorThread* monitor) { WaitForSingleObject(monitor->Events[kMonitorExitEvent], INFINITE); }

void StartGpuMonitor(MgpuDevice10* device) {
    MgpuAdapter* adapter = device->Adapter;
    if (!adapter || !adapter->AppMigrationActive) return;
    auto* monitor = new GpuMonitorThread();
    if (!monitor) return;
    monitor->Device = device;
    const GpuMonitorLoopFn loop = gMonitorLoop.load();
    monitor->Loop = loop ? loop : &GpuMonitorAwaitExit;
    monitor->Holders.store(1);

    bool events = true;
    for (HANDLE& event : monitor->Events) {
        event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        events = events && event != nullptr;
    }
    bool started = false;
    if (events) {
        if (device->SettingsWord(MgpuSettings::MeasureMigrationTime) != 0) {
            LARGE_INTEGER frequency = {};
            QueryPerformanceFrequency(&frequency);
            device->MigrationStart.CounterFrequency = static_cast<float>(frequency.QuadPart);
        }
        device->GpuMonitor = monitor;
        for (UINT e = 0; e < kMonitorEvents; ++e) device->GpuMonitorEvents[e] = monitor->Events[e];
        device->SendAppStateEscape(1);
        monitor->Holders.store(2);
        started = monitor->Start(&GpuMonitorThreadProc, monitor) != 0;
        if (!started) monitor->Holders.store(1);
    }
    if (!started) {
        ClearMonitorFields(device);
        FallBackToGpu0(device);
        ReleaseMonitor(monitor);
        return;
    }
    device->ModeSwitchBatchId = 0;
}

void StopGpuMonitor(MgpuDevice10* device) {
    auto* monitor = static_cast<GpuMonitorThread*>(device->GpuMonitor);
    if (!monitor) return;
    SetEvent(monitor->Events[kMonitorExitEvent]);
    WaitForSingleObject(monitor->Handle, kMonitorStopWaitMs);
    ClearMonitorFields(device);
    ReleaseMonitor(monitor);
}

}  // namespace tdn
