#include "d3d10/gpu_monitor.h"

#include "base/byte_fields.h"
#include "base/heap.h"
#include "base/kmt_adapter.h"
#include "d3d10/vendor_devices.h"
#include "settings/mgpu_settings.h"

#include <cstring>

namespace tdn {

namespace {

std::atomic<GpuMonitorLoopFn> gMonitorLoop{nullptr};

// The availability query: the kernel driver's private escape of code kEscapeGpuState with
// the sub-code kSubCodeGpuAvailability, its answer in the output record's second word.
constexpr UINT kSubCodeGpuAvailability = 0x22000F;
constexpr SIZE_T kQueryBytes = 260;
constexpr struct {
    UINT Offset;
    UINT Value;
} kQueryWords[] = {
    {0, 2},         {4, 0x10002},    {12, 0},   {72, 16},  {76, 128},  {80, 0x10000}, {84, kEscapeGpuState},
    {88, 1},        {204, 16},       {208, 16}, {212, kSubCodeGpuAvailability},       {224, 32},
    {228, 32},
};
constexpr SIZE_T kQueryAnswerOffset = 232;

// The kernel driver's answer that lets the application use GPU 1.
constexpr UINT kAnswerUseGpu1 = 12;

// The argument of SwitchGpuMode for each direction.
constexpr UINT kSwitchToGpu1 = 0;
constexpr UINT kSwitchToGpu0 = 1;

// Asks the kernel driver whether the application should use GPU 1. False when no answer came
// (no memory for the record, or a failed escape).
bool QueryAvailability(MgpuDevice10* device, UINT* answer) {
    auto* record = static_cast<BYTE*>(PrivateHeapAlloc(kQueryBytes));
    if (!record) return false;
    std::memset(record, 0, kQueryBytes);
    for (const auto& w : kQueryWords) Write32(record, w.Offset, w.Value);
    MgpuEscapeRequest request = {record, UINT(kQueryBytes), 0, 0};
    const bool answered = device->Escape(&request) == 0;
    if (answered) *answer = Read32(record, kQueryAnswerOffset);
    PrivateHeapFree(record, kQueryBytes);
    return answered;
}

// Makes GPU 1's vendor device on the monitor thread and publishes it under DeviceLock, so that
// the application's entries never see a half-made GPU: its handle, its interface, and GPU 1
// no longer pending. 0 on success (also when the device already has one).
UINT OpenGpu1(MgpuDevice10* device) {
    constexpr UINT kGpu = 1;
    EnterCriticalSection(&device->DeviceLock);
    const bool present = device->GpuDeviceHandles[kGpu] != 0;
    UINT ddiInterface = device->GpuDdiInterface[kGpu];
    LeaveCriticalSection(&device->DeviceLock);
    if (present) return 0;
    if (!device->CreateArgsCopy || device->GpuCount() <= kGpu) return 1;
    UINT64 handle = 0;
    const UINT result = MakeGpuDevice(device, kGpu, device->CreateArgsCopy, &handle, &ddiInterface);
    if (result != 0) return result;
    EnterCriticalSection(&device->DeviceLock);
    device->GpuDdiInterface[kGpu] = ddiInterface;
    device->GpuDeviceHandles[kGpu] = handle;
    device->PendingGpuMask &= ~(1u << kGpu);
    LeaveCriticalSection(&device->DeviceLock);
    return 0;
}

UINT PrimaryGpuOf(const MgpuDevice10* device) {
    return std::atomic_ref<UINT>(device->Adapter->PrimaryGpu).load(std::memory_order_acquire);
}

// The last holder closes the thread handle and the events and frees the record.
void ReleaseMonitor(GpuMonitorThread* monitor) {
    if (monitor->Holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    monitor->Close();
    for (HANDLE& event : monitor->Events) {
        if (event) CloseHandle(event);
        event = nullptr;
    }
    if (monitor->DeviceReady) CloseHandle(monitor->DeviceReady);
    DeleteCriticalSection(&monitor->DeviceUse);
    delete monitor;
}

// A pass begins its work on the device: false, with nothing held, once the teardown let go of
// the device.
bool BeginDeviceUse(GpuMonitorThread* monitor) {
    EnterCriticalSection(&monitor->DeviceUse);
    if (!monitor->Detached) return true;
    LeaveCriticalSection(&monitor->DeviceUse);
    return false;
}

void EndDeviceUse(GpuMonitorThread* monitor) { LeaveCriticalSection(&monitor->DeviceUse); }

unsigned __stdcall GpuMonitorThreadProc(void* arg) {
    auto* monitor = static_cast<GpuMonitorThread*>(arg);
    monitor->Loop(monitor);
    ReleaseMonitor(monitor);
    return 0;
}

void ClearMonitorFields(MgpuDevice10* device) {
    std::atomic_ref<WorkerThread*>(device->GpuMonitor).store(nullptr, std::memory_order_relaxed);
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

void GpuMonitorLoop(GpuMonitorThread* monitor) {
    MgpuDevice10* device = monitor->Device;
    const HANDLE start[2] = {monitor->Events[kMonitorExitEvent], monitor->DeviceReady};
    if (WaitForMultipleObjects(2, start, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return;
    for (;;) {
        if (!BeginDeviceUse(monitor)) return;
        // Where the application runs is read before the question is put, so that a pass whose
        // answer the kernel driver has given decides on what was true when it asked.
        const UINT primary = PrimaryGpuOf(device);
        UINT answer = 0;
        const bool answered = QueryAvailability(device, &answer);
        HANDLE wake = monitor->Events[kMonitorMoveToGpu0Event];
        if (answered && answer == kAnswerUseGpu1) {
            if (primary != 0) {
                wake = monitor->Events[kMonitorMoveToGpu1Event];
            } else if (OpenGpu1(device) == 0) {
                if (device->SwitchGpuMode) device->SwitchGpuMode(device, kSwitchToGpu1);
                wake = monitor->Events[kMonitorMoveToGpu1Event];
            }
        } else if (primary == 1) {
            if (device->SwitchGpuMode) device->SwitchGpuMode(device, kSwitchToGpu0);
        }
        EndDeviceUse(monitor);
        const HANDLE waited[2] = {monitor->Events[kMonitorExitEvent], wake};
        if (WaitForMultipleObjects(2, waited, FALSE, INFINITE) == WAIT_OBJECT_0) return;
        if (monitor->MeasuresMigration) {
            if (!BeginDeviceUse(monitor)) return;
            LARGE_INTEGER now = {};
            QueryPerformanceCounter(&now);
            device->MigrationStart.Counter = now.QuadPart;
            EndDeviceUse(monitor);
        }
    }
}

void GpuMonitorAwaitExit(GpuMonitorThread* monitor) { WaitForSingleObject(monitor->Events[kMonitorExitEvent], INFINITE); }

void StartGpuMonitor(MgpuDevice10* device) {
    MgpuAdapter* adapter = device->Adapter;
    if (!adapter || !adapter->AppMigrationActive) return;
    auto* monitor = new GpuMonitorThread();
    if (!monitor) return;
    monitor->Device = device;
    const GpuMonitorLoopFn loop = gMonitorLoop.load();
    monitor->Loop = loop ? loop : &GpuMonitorLoop;
    monitor->Holders.store(1);
    InitializeCriticalSection(&monitor->DeviceUse);
    monitor->MeasuresMigration = device->SettingsWord(MgpuSettings::MeasureMigrationTime) != 0;

    bool events = true;
    for (HANDLE& event : monitor->Events) {
        event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        events = events && event != nullptr;
    }
    if (events) {
        monitor->DeviceReady = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        events = monitor->DeviceReady != nullptr;
    }
    bool started = false;
    if (events) {
        if (monitor->MeasuresMigration) {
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

void OpenGpuMonitor(MgpuDevice10* device) {
    auto* monitor = static_cast<GpuMonitorThread*>(device->GpuMonitor);
    if (monitor && monitor->DeviceReady) SetEvent(monitor->DeviceReady);
}

void StopGpuMonitor(MgpuDevice10* device) {
    auto* monitor = static_cast<GpuMonitorThread*>(device->GpuMonitor);
    if (!monitor) return;
    SetEvent(monitor->Events[kMonitorExitEvent]);
    if (WaitForSingleObject(monitor->Handle, kMonitorStopWaitMs) != WAIT_OBJECT_0) {
        // The thread is inside a pass (a move takes its time): the device stays until that pass
        // has ended, and no pass starts after it. The thread then ends on the exit event.
        EnterCriticalSection(&monitor->DeviceUse);
        monitor->Detached = true;
        LeaveCriticalSection(&monitor->DeviceUse);
        WaitForSingleObject(monitor->Handle, kMonitorStopWaitMs);
    }
    ClearMonitorFields(device);
    ReleaseMonitor(monitor);
}

}  // namespace tdn
