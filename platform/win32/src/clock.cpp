// The machine's clock: the performance counter, the tick count, Sleep and the timer-queue
// timers, and the multimedia timer's resolution.
//
// The clock runs from the monotonic clock at 10 MHz unless a test switches it to manual. The
// manual clock moves only when a thread that drives it (the one that switched it on, and any
// that joined) reads the counter (by the read step), sleeps (by the time slept), or blocks in a
// wait while a timer is due (to that timer's due time). Timers fire when the clock passes their
// due time: on the manual clock in the driving thread that moved it, otherwise on the timer
// queue's own thread. Threads that do not drive the manual clock read it without moving it and
// sleep in real time.
#include "internal.h"
#include "win32/failpoints.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

namespace tdnwin32 {
namespace {

uint64_t MonotonicNanoseconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

LONGLONG RealTicks() { return LONGLONG(MonotonicNanoseconds() / 100); }

constexpr LONGLONG kTicksPerMs = kCounterFrequency / 1000;
constexpr LONGLONG kDefaultReadStep = 100;  // 10 microseconds

struct Timer {
    HANDLE handle;
    WAITORTIMERCALLBACK callback;
    PVOID parameter;
    LONGLONG due;
    LONGLONG period;  // ticks; 0 one-shot
    bool armed = true;
    bool running = false;
    bool deleted = false;
};

struct Clock {
    std::mutex lock;
    std::condition_variable changed;  // timers or the clock changed (the timer thread waits on it)
    std::condition_variable idle;     // a callback finished
    std::atomic<bool> manual{false};
    std::atomic<LONGLONG> now{0};     // the manual counter
    std::atomic<LONGLONG> readStep{kDefaultReadStep};
    std::vector<Timer*> timers;
    uintptr_t nextHandle = 0x7100000;
    unsigned callbacksRun = 0;
    bool threadStarted = false;
    // Multimedia timer
    bool capsFail = false;
    UINT periodMin = 1, periodMax = 1000000;
    unsigned beginCalls = 0, endCalls = 0;
    int periodsRaised = 0;
    // Told of every move of the manual clock, in the driving thread, outside the lock.
    void (*watcher)(void* context, LONGLONG now) = nullptr;
    void* watcherContext = nullptr;
};

// Never destroyed: the timer thread outlives the statics.
Clock& C() {
    static Clock* clock = new Clock;
    return *clock;
}

thread_local bool t_drivesClock = false;

bool Drives() { return C().manual.load() && t_drivesClock; }

LONGLONG Now() { return C().manual.load() ? C().now.load() : RealTicks(); }

// Runs the callbacks of every timer due at `now`; the lock is held and released around each.
void FireDue(Clock& c, std::unique_lock<std::mutex>& held, LONGLONG now) {
    for (;;) {
        Timer* due = nullptr;
        for (Timer* t : c.timers) {
            if (t->armed && !t->running && !t->deleted && t->due <= now && (!due || t->due < due->due)) due = t;
        }
        if (!due) return;
        due->running = true;
        if (due->period > 0) {
            due->due += due->period;
        } else {
            due->armed = false;
        }
        held.unlock();
        due->callback(due->parameter, TRUE);
        held.lock();
        due->running = false;
        ++c.callbacksRun;
        if (due->deleted) {
            c.timers.erase(std::find(c.timers.begin(), c.timers.end(), due));
            delete due;
        }
        c.idle.notify_all();
    }
}

// The timer queue's thread for the real clock.
void TimerThread() {
    Clock& c = C();
    std::unique_lock<std::mutex> held(c.lock);
    for (;;) {
        if (!c.manual.load()) FireDue(c, held, RealTicks());
        LONGLONG next = -1;
        if (!c.manual.load()) {
            for (Timer* t : c.timers) {
                if (t->armed && !t->running && !t->deleted && (next < 0 || t->due < next)) next = t->due;
            }
        }
        if (next < 0) {
            c.changed.wait(held);
        } else {
            LONGLONG wait = std::max<LONGLONG>(0, next - RealTicks());
            c.changed.wait_for(held, std::chrono::microseconds(wait / 10 + 1));
        }
    }
}

// Moves the manual clock to `to` (never back) and fires what became due.
void AdvanceTo(LONGLONG to) {
    Clock& c = C();
    std::unique_lock<std::mutex> held(c.lock);
    LONGLONG cur = c.now.load();
    while (cur < to && !c.now.compare_exchange_weak(cur, to)) {
    }
    FireDue(c, held, c.now.load());
    auto watcher = c.watcher;
    void* context = c.watcherContext;
    LONGLONG now = c.now.load();
    held.unlock();
    if (watcher) watcher(context, now);
}

}  // namespace

void SetClockWatcher(void (*watcher)(void* context, LONGLONG now), void* context) {
    std::lock_guard<std::mutex> g(C().lock);
    C().watcher = watcher;
    C().watcherContext = context;
}

bool ManualClockDriving() { return Drives(); }

bool ManualClockIdleAdvance() {
    if (!Drives()) return false;
    Clock& c = C();
    LONGLONG next = -1;
    {
        std::lock_guard<std::mutex> g(c.lock);
        for (Timer* t : c.timers) {
            if (t->armed && !t->running && !t->deleted && (next < 0 || t->due < next)) next = t->due;
        }
    }
    if (next < 0) return false;
    AdvanceTo(std::max(next, c.now.load()));
    return true;
}

void ResetClock() {
    Clock& c = C();
    std::unique_lock<std::mutex> held(c.lock);
    // Timers still armed are dropped; one whose callback runs is released when it returns.
    for (auto it = c.timers.begin(); it != c.timers.end();) {
        if ((*it)->running) {
            (*it)->deleted = true;
            ++it;
        } else {
            delete *it;
            it = c.timers.erase(it);
        }
    }
    c.manual = false;
    c.now = 0;
    c.readStep = kDefaultReadStep;
    c.callbacksRun = 0;
    c.capsFail = false;
    c.periodMin = 1;
    c.periodMax = 1000000;
    c.beginCalls = c.endCalls = 0;
    c.periodsRaised = 0;
    c.watcher = nullptr;
    c.watcherContext = nullptr;
    c.changed.notify_all();
}

void SetManualClock(bool manual, LONGLONG start) {
    Clock& c = C();
    {
        std::lock_guard<std::mutex> g(c.lock);
        c.now = start;
        c.manual = manual;
        c.changed.notify_all();
    }
    t_drivesClock = manual;
}

void DriveClock(bool drives) { t_drivesClock = drives; }
void SetClockReadStep(LONGLONG ticks) { C().readStep = std::max<LONGLONG>(0, ticks); }
void AdvanceClock(LONGLONG ticks) {
    if (C().manual.load() && ticks > 0) AdvanceTo(C().now.load() + ticks);
}
LONGLONG ClockNow() { return Now(); }

void SetTimerCaps(bool ok, UINT periodMin, UINT periodMax) {
    std::lock_guard<std::mutex> g(C().lock);
    C().capsFail = !ok;
    C().periodMin = periodMin;
    C().periodMax = periodMax;
}
int TimerPeriodsRaised() {
    std::lock_guard<std::mutex> g(C().lock);
    return C().periodsRaised;
}
unsigned TimeBeginPeriodCalls() {
    std::lock_guard<std::mutex> g(C().lock);
    return C().beginCalls;
}
unsigned TimeEndPeriodCalls() {
    std::lock_guard<std::mutex> g(C().lock);
    return C().endCalls;
}
void FailTimerCreate(unsigned skip, unsigned count) { FailPoint("win32:CreateTimerQueueTimer", skip, count); }
unsigned LiveTimers() {
    std::lock_guard<std::mutex> g(C().lock);
    unsigned n = 0;
    for (const Timer* t : C().timers) n += t->deleted ? 0 : 1;
    return n;
}
unsigned TimerCallbacksRun() {
    std::lock_guard<std::mutex> g(C().lock);
    return C().callbacksRun;
}

}  // namespace tdnwin32

using namespace tdnwin32;

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
    if (!lpPerformanceCount) return FALSE;
    if (Drives()) {
        Clock& c = C();
        LONGLONG step = c.readStep.load();
        LONGLONG value = c.now.load();
        if (step > 0) {
            AdvanceTo(value + step);
            value = c.now.load();
        }
        lpPerformanceCount->QuadPart = value;
        return TRUE;
    }
    lpPerformanceCount->QuadPart = Now();
    return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
    if (!lpFrequency) return FALSE;
    lpFrequency->QuadPart = kCounterFrequency;
    return TRUE;
}

ULONGLONG WINAPI GetTickCount64(void) { return ULONGLONG(Now() / kTicksPerMs); }
DWORD WINAPI GetTickCount(void) { return DWORD(GetTickCount64()); }

void WINAPI Sleep(DWORD dwMilliseconds) {
    if (Drives()) {
        AdvanceClock(LONGLONG(dwMilliseconds) * kTicksPerMs);
        return;
    }
    if (dwMilliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    timespec ts{time_t(dwMilliseconds / 1000), long(dwMilliseconds % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

BOOL WINAPI CreateTimerQueueTimer(PHANDLE phNewTimer, HANDLE timerQueue, WAITORTIMERCALLBACK callback,
                                  PVOID parameter, DWORD dueTime, DWORD period, ULONG) {
    if (!phNewTimer || !callback || timerQueue) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (PointFails("win32", "CreateTimerQueueTimer")) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    Clock& c = C();
    std::unique_lock<std::mutex> held(c.lock);
    Timer* t = new Timer{reinterpret_cast<HANDLE>(c.nextHandle), callback, parameter,
                         Now() + LONGLONG(dueTime) * kTicksPerMs, LONGLONG(period) * kTicksPerMs};
    c.nextHandle += 8;
    c.timers.push_back(t);
    *phNewTimer = t->handle;
    if (!c.threadStarted) {
        c.threadStarted = true;
        std::thread(TimerThread).detach();
    }
    c.changed.notify_all();
    // A timer due at once on the manual clock fires at the next move of the clock.
    return TRUE;
}

BOOL WINAPI DeleteTimerQueueTimer(HANDLE timerQueue, HANDLE timer, HANDLE completionEvent) {
    if (timerQueue) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Clock& c = C();
    std::unique_lock<std::mutex> held(c.lock);
    auto it = std::find_if(c.timers.begin(), c.timers.end(),
                           [&](const Timer* t) { return t->handle == timer && !t->deleted; });
    if (it == c.timers.end()) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Timer* t = *it;
    if (!t->running) {
        c.timers.erase(it);
        delete t;
        return TRUE;
    }
    t->deleted = true;
    if (completionEvent == INVALID_HANDLE_VALUE) {
        // Wait for the running callback; the callback's end releases the timer.
        c.idle.wait(held, [&] { return std::find(c.timers.begin(), c.timers.end(), t) == c.timers.end(); });
        return TRUE;
    }
    SetError(ERROR_IO_PENDING);
    return FALSE;
}

MMRESULT WINAPI timeGetDevCaps(LPTIMECAPS ptc, UINT cbtc) {
    constexpr MMRESULT kMmsysErrError = 1;
    if (!ptc || cbtc < sizeof(TIMECAPS)) return kMmsysErrError;
    if (PointFails("win32", "timeGetDevCaps")) return kMmsysErrError;
    std::lock_guard<std::mutex> g(C().lock);
    if (C().capsFail) return kMmsysErrError;
    ptc->wPeriodMin = C().periodMin;
    ptc->wPeriodMax = C().periodMax;
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI timeBeginPeriod(UINT uPeriod) {
    std::lock_guard<std::mutex> g(C().lock);
    if (uPeriod < C().periodMin || uPeriod > C().periodMax) return TIMERR_NOCANDO;
    ++C().beginCalls;
    ++C().periodsRaised;
    return TIMERR_NOERROR;
}

MMRESULT WINAPI timeEndPeriod(UINT uPeriod) {
    std::lock_guard<std::mutex> g(C().lock);
    if (uPeriod < C().periodMin || uPeriod > C().periodMax) return TIMERR_NOCANDO;
    ++C().endCalls;
    --C().periodsRaised;
    return TIMERR_NOERROR;
}
