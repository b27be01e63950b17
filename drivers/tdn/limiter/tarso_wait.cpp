// The limiter proper: after each present of an active device the presenting thread is held
// until the frame time chosen from recent input has passed since the end of the previous frame.
// TarsoLock is held throughout except around each sleep and spin step.
#include "limiter/tarso.h"

#include <cmath>

namespace tdn {
namespace {

constexpr int kVkFirstModifier = 0xA0;
constexpr UINT kSpinPauses = 2940;

// Holding Right Shift or Right Ctrl ends either wait at once.
bool DebugKeyHeld() { return TarsoKeyDown(kVkRightShift) || TarsoKeyDown(kVkRightCtrl); }

float Power(float base, float exponent) { return std::exp(std::log(base) * exponent); }

// One step of the wait, with the lock released.
void WaitStep(INT64 now, INT64 deadline, INT64 twoMs) {
    LeaveCriticalSection(&TarsoLock);
    if (now >= deadline - twoMs) {
        TarsoSpinPause();
    } else {
        Sleep(1);
    }
    EnterCriticalSection(&TarsoLock);
}

void RaiseResolution() {
    if (!(Tarso.TarsoLevelFlags & (1u << 27))) timeBeginPeriod(1);
}
void RestoreResolution(UINT flags) {
    if (!(flags & (1u << 27))) timeEndPeriod(1);
}

void StoreLimiterMs() {
    float ms = TarsoTicksToMs(TarsoCounter() - Tarso.FrameStartTime);
    Tarso.State.LastLimiterMs = ms < 0.1f ? 0.1f : ms;
}

INT64 Deadline(INT64 prevEnd, float frameMs, INT64 f) {
    return prevEnd + INT64(frameMs * float(f) / 1000.0f + 0.5f);
}

// The six modifier keys (left and right Shift, Ctrl, Alt): true when one is newly down.
bool ModifierNewlyDown() {
    bool newly = false;
    for (int i = 0; i < 6; ++i) {
        BOOL down = TarsoKeyDown(kVkFirstModifier + i) ? TRUE : FALSE;
        if (down && !Tarso.PrevModifierDown[i]) newly = true;
        Tarso.PrevModifierDown[i] = down;
    }
    return newly;
}

}  // namespace

float TarsoTicksToMs(INT64 ticks) {
    INT64 f = Tarso.Frequency;
    if (f <= 0) return 0.0f;
    return float(ticks * 4096000 / f) / 4096.0f;
}

void TarsoSpinPause() {
    for (UINT i = 0; i < kSpinPauses; ++i) YieldProcessor();
}

void TarsoStartEvent(TarsoEvent* event, float level, UINT frame, INT64 time) {
    event->Level = level;
    event->Frame = frame;
    event->Time = time;
}

float TarsoEventDecay(const TarsoEvent* event, INT64 now, UINT frame) {
    INT64 f = Tarso.Frequency;
    INT64 ticks = TarsoTicksBetween(now, event->Time);
    if (ticks < 0) ticks = 0;
    float ms;
    if (ticks >= 4 * f) {
        ms = 4000.0f;
    } else {
        ms = TarsoTicksToMs(ticks);
        if (ms < 0.1f) ms = 0.1f;
    }
    INT32 frames = INT32(frame - event->Frame);
    if (frames < 0) frames = 0;
    float depth = 1.0f - event->Level;
    float alpha = float(event->Alpha);
    float decay;
    switch (event->Method) {
        case 1: decay = Power(1.0f - alpha / 256.0f, float(frames)); break;
        case 2: decay = std::fmax(0.0f, alpha - float(frames)) / alpha; break;
        case 3: decay = std::fmax(0.0f, alpha - ms) / alpha; break;
        default: decay = Power(1.0f - alpha / 256.0f, ms / 8.0f); break;
    }
    return 1.0f - depth * decay;
}

void TarsoOnFrame(UINT drawCount) {
    EnterCriticalSection(&TarsoLock);
    if (Tarso.TarsoDisabled) {
        LeaveCriticalSection(&TarsoLock);
        return;
    }
    Tarso.PrevFrameStartTime = Tarso.FrameStartTime;
    Tarso.FrameStartTime = TarsoCounter();
    if (Tarso.TarsoLevelFlags & (1u << 4)) TarsoComTrace(&Tarso.State);
    if (!Tarso.TarsoPaused && Tarso.TarsoSwitchedOn) {
        TarsoDebugKeys(drawCount);
        if (INT32(drawCount) > Tarso.LoadingScreenDrawsThresh) {
            if (Tarso.Profile.MinFramerate == Tarso.Profile.MaxFramerate) {
                TarsoFixedRateWait();
            } else {
                TarsoInputWait(&Tarso.State);
            }
            ++Tarso.State.FrameCounter;
        }
    }
    Tarso.PrevFrameEndTime = Tarso.FrameEndTime;
    Tarso.FrameEndTime = TarsoCounter();
    LeaveCriticalSection(&TarsoLock);
}

void TarsoFixedRateWait() {
    const INT64 f = Tarso.Frequency;
    const INT64 twoMs = f / 500;
    const INT64 prevEnd = Tarso.FrameEndTime;
    const UINT flags = Tarso.TarsoLevelFlags;
    float rate = float(Tarso.MinFramerate < 1 ? 1 : Tarso.MinFramerate);
    float target = 1000.0f / rate * 0.625f;
    rate = target > Tarso.State.LastLimiterMs ? rate - 0.125f : rate + 0.125f;
    INT64 deadline = prevEnd + INT64(float(f) / rate + 0.5f);
    RaiseResolution();
    while (!DebugKeyHeld()) {
        INT64 now = TarsoCounter();
        if (now > deadline) break;
        WaitStep(now, deadline, twoMs);
    }
    RestoreResolution(flags);
    StoreLimiterMs();
}

void TarsoInputWait(TarsoState* state) {
    const INT64 f = Tarso.Frequency;
    const INT64 twoMs = f / 500;
    const INT64 oneMs = twoMs / 2;
    const INT64 prevEnd = Tarso.FrameEndTime;
    const UINT flags = Tarso.TarsoLevelFlags;
    const TarsoSettings& s = Tarso.Settings;
    float shortFT = 1000.0f / float(Tarso.MaxFramerate < 1 ? 1 : Tarso.MaxFramerate);
    float longFT = 1000.0f / float(Tarso.MinFramerate < 1 ? 1 : Tarso.MinFramerate);
    if ((flags & (1u << 29)) && Tarso.FrameStartTime - state->LastActiveTime > 120 * f) longFT = 200.0f;
    if (flags & (1u << 31)) {
        HWND window = GetCapture();
        if (!window) window = GetFocus();
        if (!window) window = GetForegroundWindow();
        RECT client;
        POINT cursor;
        if (window && GetClientRect(window, &client) && GetCursorPos(&cursor) && ScreenToClient(window, &cursor)) {
            if (cursor.x == 0 || cursor.y == 0 || cursor.x == client.right - 1 || cursor.y == client.bottom - 1)
                longFT = shortFT;
        }
    }
    INT64 deadline = Deadline(prevEnd, longFT, f);
    RaiseResolution();
    bool sampling = true;
    bool keysOnly = false;
    while (!DebugKeyHeld()) {
        INT64 now;
        if (sampling) {
            now = TarsoCounter();
            if (now + oneMs > deadline) sampling = false;
        }
        bool inputEvent = false;
        if (sampling) {
            UINT frame = state->FrameCounter;
            UINT pressed = 0;
            UINT held = TarsoPollKeys(&pressed);
            if (pressed) {
                TarsoStartEvent(&Tarso.KeyPressedEvent, 0.0f, frame, 0);
                inputEvent = true;
            }
            if (held) {
                TarsoStartEvent(&Tarso.KeyHeldEvent, float(s.KeyHeldSleepCoeff) / 256.0f, frame, 0);
                keysOnly = held == 1;
            } else {
                keysOnly = false;
            }
            if (ModifierNewlyDown()) {
                TarsoStartEvent(&Tarso.KeyPressedEvent, 0.0f, frame, 0);
                inputEvent = true;
            }
            now = TarsoCounter();
            float pad = TarsoGamepadActivity(state, now);
            RawInputListenerPoll();
            float speed = TarsoMouseSpeed(state, now, s.MouseSpeedEstimationOpt != 0);
            float a = 1.0f - std::fmin(1.0f, speed / float(s.FastMouseMotion));
            if (pad <= a) a = pad;
            float tail = TarsoEventDecay(&Tarso.SpeedTailEvent, now, frame);
            if (tail > a) {
                TarsoStartEvent(&Tarso.SpeedTailEvent, a, frame + 1, 0);
            } else {
                a = tail;
            }
            float d = TarsoEventDecay(&Tarso.DirChangeEvent, now, frame);
            float p = TarsoEventDecay(&Tarso.KeyPressedEvent, now, frame);
            float h = TarsoEventDecay(&Tarso.KeyHeldEvent, now, frame);
            if (keysOnly) {
                d = 1.0f;
            } else if (d < 0.00001f) {
                inputEvent = true;
            }
            float factor = std::fmin(1.0f, a * d * p * h);
            if (factor <= 0.999f) state->LastActiveTime = now;
            if (factor < 0.0f) factor = 0.0f;
            state->LastFactor = factor;
            float ft = (1.0f - factor) * shortFT + factor * longFT;
            deadline = Deadline(prevEnd, ft, f);
        }
        if ((flags & (1u << 26)) && inputEvent) break;
        now = TarsoCounter();
        if (now > deadline) break;
        WaitStep(now, deadline, twoMs);
    }
    RestoreResolution(flags);
    StoreLimiterMs();
}

}  // namespace tdn
