#include "base/startup.h"
#include "limiter/tarso.h"

#include <cstring>
#include <initializer_list>

namespace tdn {

TarsoProcessState Tarso;
CRITICAL_SECTION TarsoLock;

namespace {

bool LockReady = false;

void SetDefaultSettings(TarsoSettings* s) {
    s->ProfileEnableDefault = 0;
    s->LevelDefault = 2;
    s->MinFramerateDefault = 70;
    s->MaxFramerateDefault = 144;
    s->MinFramerateRange = 30;
    s->MaxFramerateRange = 300;
    s->LoadingScreenDrawsThresh = 150;
    s->FastMouseMotion = 20;
    s->DirChangeEventAlpha = 16;
    s->DirChangeEventMethod = 2;
    s->SpeedTailEventAlpha = 16;
    s->SpeedTailEventMethod = 2;
    s->KeyPressedEventAlpha = 8;
    s->KeyPressedEventMethod = 2;
    s->KeyHeldEventAlpha = 32;
    s->KeyHeldEventMethod = 2;
    s->MotionStartTimeoutDivider = 20;
    s->KeyHeldSleepCoeff = 128;
    s->NumMouseSpeedSamples = 16;
    s->NumDirChangeHoldFrames = 0;
    s->DirChangeHoldTimeDiv = 125;
    s->MouseSpeedEstimationOpt = 1;
    s->ToggleKey = 122;
    s->GlobalEnableOverride = 0;
}

}  // namespace

// The frame-rate limiter's module-wide state and lock are made at start-up. Running it again
// puts the state back to its start (the lock is made once and kept: the listener may hold it).
void InitLimiterState() {
    if (!LockReady) {
        InitializeCriticalSection(&TarsoLock);
        LockReady = true;
    }
    EnterCriticalSection(&TarsoLock);
    std::memset(static_cast<void*>(&Tarso), 0, sizeof Tarso);
    Tarso.TarsoPaused = 1;
    for (TarsoEvent* e : {&Tarso.SpeedTailEvent, &Tarso.DirChangeEvent, &Tarso.KeyPressedEvent, &Tarso.KeyHeldEvent})
        e->Alpha = 16;
    SetDefaultSettings(&Tarso.Settings);
    Tarso.ProfileEnable = UINT(Tarso.Settings.ProfileEnableDefault);
    Tarso.TarsoLevelFlags = UINT(Tarso.Settings.LevelDefault);
    Tarso.MinFramerate = Tarso.Settings.MinFramerateDefault;
    Tarso.MaxFramerate = Tarso.Settings.MaxFramerateDefault;
    Tarso.LoadingScreenDrawsThresh = Tarso.Settings.LoadingScreenDrawsThresh;
    LeaveCriticalSection(&TarsoLock);
}

INT64 TarsoCounter() {
    LARGE_INTEGER v;
    return QueryPerformanceCounter(&v) ? v.QuadPart : 0;
}

}  // namespace tdn
