// The fixed frame-interval cap: two successive returns of WaitFrameInterval for one device are
// at least FrameIntervalMs apart. Each call waits for the event that the timer armed by the
// call before sets, and arms the next one-shot timer.
#include "limiter/tarso.h"

namespace tdn {
namespace {

// The one-shot timer armed by the previous call has fired (its event was consumed): release it,
// waiting for its callback to return.
void ReleaseFiredTimer(TarsoDeviceState* device) {
    HANDLE timer = *device->FrameIntervalTimer;
    if (!timer) return;
    *device->FrameIntervalTimer = nullptr;
    DeleteTimerQueueTimer(nullptr, timer, INVALID_HANDLE_VALUE);
}

}  // namespace

void CALLBACK WaitFrameIntervalTimerProc(PVOID context, BOOLEAN) { SetEvent(static_cast<HANDLE>(context)); }

void WaitFrameInterval(TarsoDeviceState* device) {
    UINT interval = *device->FrameIntervalMs;
    if (interval == 0) return;
    HANDLE event = *device->FrameTimerEvent;
    if (!event) {
        TIMECAPS caps;
        if (timeGetDevCaps(&caps, sizeof caps) != MMSYSERR_NOERROR) return;
        if (caps.wPeriodMin > 1 || caps.wPeriodMax < 1) {
            *device->FrameIntervalMs = 0;
            return;
        }
        event = CreateEventA(nullptr, FALSE, TRUE, nullptr);
        if (!event) return;
        timeBeginPeriod(1);
        *device->FrameTimerEvent = event;
    }
    WaitForSingleObject(event, INFINITE);
    ReleaseFiredTimer(device);
    HANDLE timer = nullptr;
    if (CreateTimerQueueTimer(&timer, nullptr, WaitFrameIntervalTimerProc, event, interval, 0, WT_EXECUTEDEFAULT)) {
        *device->FrameIntervalTimer = timer;
    } else {
        // Without a timer nobody would set the event: the next call must not wait for ever.
        SetEvent(event);
    }
}

void ReleaseFrameInterval(TarsoDeviceState* device) {
    if (*device->FrameIntervalTimer) {
        HANDLE timer = *device->FrameIntervalTimer;
        *device->FrameIntervalTimer = nullptr;
        DeleteTimerQueueTimer(nullptr, timer, INVALID_HANDLE_VALUE);
    }
    if (*device->FrameTimerEvent) {
        CloseHandle(*device->FrameTimerEvent);
        *device->FrameTimerEvent = nullptr;
        if (*device->FrameIntervalMs) timeEndPeriod(1);
        *device->FrameIntervalMs = 0;
    }
}

}  // namespace tdn
