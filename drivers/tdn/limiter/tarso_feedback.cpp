// The limiter's toggle chord and enable logic, the first switch-on of the process, tones and
// NumLock blinks as feedback, the debug keys and the timing trace on the first serial port.
#include "limiter/tarso.h"

#include <cstdio>

namespace tdn {
namespace {

// Turns the toggle chord and the profile's enable flags into a paused or running limiter, and
// signals each change with tones and NumLock blinks. TarsoPollToggle is the centre: it compares
// the chord with the previous poll, reloads the settings on a press and works out TarsoPaused. The
// first change to running passes through FirstSwitchOn, which starts the input side. The debug
// keys and the serial trace are separate paths, and the trace stays silent until TarsoSwitchedOn
// is set. Everything shared lives in Tarso, and TarsoFrameBegin calls the poll with TarsoLock
// held.
constexpr BYTE kVkNumLock = 0x90;
constexpr BYTE kScanNumLock = 0x45;
constexpr int kTracePort = 1;
constexpr float kTraceMaxMs = 66.666664f;

// Starts a feedback thread that is never waited for.
void StartFeedback(unsigned(__stdcall* proc)(void*), uintptr_t argument) {
    // The argument travels as the pointer's own bits, so no memory has to outlive the caller.
    uintptr_t thread = _beginthreadex(nullptr, 0, proc, reinterpret_cast<void*>(argument), 0, nullptr);
    // Closing the handle does not stop the thread. A result of 0 means no thread was started and
    // there is nothing to close.
    if (thread) CloseHandle(reinterpret_cast<HANDLE>(thread));
}

void DebugMessage(const char* format, int value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    OutputDebugStringA(text);
}

// The first switch-on of the process: the module is pinned first, because the listener it
// starts runs for the rest of the process. False when the limiter is now off for good.
bool FirstSwitchOn() {
    // Set before any step that can fail, so the sequence is tried once per process.
    Tarso.TarsoSwitchedOn = 1;
    HMODULE self = nullptr;
    // The address of a function in this module identifies the module, and the pin keeps it loaded
    // until the process ends.
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                            reinterpret_cast<LPCSTR>(&TarsoPollToggle), &self)) {
        OutputDebugStringA("GetModuleHandleExA returned an error...");
        Tarso.TarsoDisabled = 1;
        return false;
    }
    if (!Tarso.ListenerCreated) TarsoStartListener();
    // TarsoStartListener returns nothing; it reports failure through this flag.
    if (Tarso.TarsoDisabled) return false;
    // The result is not checked: without XInput the procedure pointer stays null and
    // TarsoGamepadActivity returns 1.0.
    if (!Tarso.XInputTried) TarsoLoadXInput();
    return true;
}

// Converts ticks to milliseconds, capped at kTraceMaxMs. A frequency of 0, which TarsoStart stores
// when the query fails, gives 0 instead of a division by zero.
float TraceMs(INT64 ticks, INT64 f) {
    if (f <= 0) return 0.0f;
    // Goes through whole microseconds: 166,667 ticks at 10,000,000 per second become 16,666 and
    // then 16.666 ms.
    float ms = float(ticks * 1000000 / f) / 1000.0f;
    return ms >= kTraceMaxMs ? kTraceMaxMs : ms;
}

// Writes text to the port with the state's record; the text lives in the state until done.
void WriteTrace(TarsoState* state, const char* text, int length) {
    if (length <= 0) return;
    if (length >= int(sizeof state->TraceLine)) length = int(sizeof state->TraceLine) - 1;
    // An overlapped write may read its buffer after WriteFile returns, and the callers pass arrays
    // on their stack, hence the copy.
    for (int i = 0; i < length; ++i) state->TraceLine[i] = text[i];
    // The record must not be reset while a write is in flight, so TarsoComTrace checks
    // TracePending before it gets here.
    state->TraceOverlapped = OVERLAPPED{};
    DWORD written = 0;
    if (WriteFile(state->TarsoComPort, state->TraceLine, DWORD(length), &written, &state->TraceOverlapped)) {
        state->TracePending = FALSE;
    } else {
        // ERROR_IO_PENDING means the write was accepted and is still running. With another error
        // the line is dropped and the next call may write again.
        state->TracePending = GetLastError() == DWORD(ERROR_IO_PENDING) ? TRUE : FALSE;
    }
}

// Stores the handle only after the port is fully configured, so a non-null TarsoComPort means it
// is ready for writing.
bool OpenTracePort(TarsoState* state) {
    typedef BOOL(WINAPI * BuildDcbProc)(LPCSTR, LPDCB);
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    BuildDcbProc build =
        kernel ? reinterpret_cast<BuildDcbProc>(reinterpret_cast<void*>(GetProcAddress(kernel, "BuildCommDCBA"))) : nullptr;
    if (!build) return false;
    char name[32];
    std::snprintf(name, sizeof name, "\\\\.\\COM%i", kTracePort);
    // A share mode of 0 makes the handle exclusive; overlapped mode lets a trace write finish
    // after the present has moved on.
    HANDLE port = CreateFileA(name, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error == DWORD(ERROR_FILE_NOT_FOUND)) DebugMessage("COM%i not available!", kTracePort);
        if (error == DWORD(ERROR_ACCESS_DENIED)) DebugMessage("COM%i is busy...", kTracePort);
        return false;
    }
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    const char* failure = nullptr;
    // The current state is read first because the build string replaces only the fields it names.
    // The first step to fail skips the rest.
    if (!GetCommState(port, &dcb)) {
        failure = "Error getting comm state";
    } else if (!build("baud=2000000 parity=n data=8 stop=1", &dcb)) {
        failure = "Error building comm DCB";
    } else if (!SetCommState(port, &dcb)) {
        failure = "Error adjusting port settings";
    }
    if (failure) {
        OutputDebugStringA(failure);
        CloseHandle(port);
        return false;
    }
    state->TarsoComPort = port;
    char ready[32];
    int n = std::snprintf(ready, sizeof ready, "COM%i Ready.\n", kTracePort);
    WriteTrace(state, ready, n);
    return true;
}

}  // namespace

void TarsoPollToggle() {
    UINT key = UINT(Tarso.Settings.ToggleKey);
    bool down = true;
    // ToggleKey packs up to three virtual keys, one per byte, and zero bytes are skipped. 0x7A1011
    // needs 0x11, 0x10 and 0x7A down together. A value of 0 leaves down true on every poll, so it
    // never gives an edge.
    for (int shift = 0; shift <= 16; shift += 8) {
        int vk = int((key >> shift) & 0xFF);
        if (vk && down) down = TarsoKeyDown(vk);
    }
    // The first poll takes the current state as the previous one, so a chord already held does not
    // count as a press.
    if (!Tarso.ChordPolled) {
        Tarso.ChordPolled = TRUE;
        Tarso.PrevChordDown = down;
    }
    bool edge = down && !Tarso.PrevChordDown;
    Tarso.PrevChordDown = down;
    if (edge) TarsoLoadSettings();
    bool enabled = Tarso.ProfileEnable && Tarso.TarsoEnableAllowed;
    UINT8 wasPaused = Tarso.TarsoPaused;
    if (enabled) {
        // A press toggles only when the limiter was already armed and no settings were just
        // applied. Otherwise the branch below arms it and sets it running, and a press on that
        // same poll has no toggling effect.
        if (Tarso.TarsoArmed == 1 && Tarso.TarsoSettingsApplied == 0) {
            if (edge) Tarso.TarsoPaused = wasPaused ? 0 : 1;
        } else {
            Tarso.TarsoSettingsApplied = 0;
            Tarso.TarsoArmed = 1;
            Tarso.TarsoPaused = 0;
        }
    } else {
        Tarso.TarsoSettingsApplied = 0;
        // Disarming means the next poll that finds the limiter enabled starts it unpaused,
        // whatever the chord did before.
        Tarso.TarsoArmed = 0;
        Tarso.TarsoPaused = 1;
    }
    // Feedback follows changes of TarsoPaused, whether they come from the chord, the profile or
    // newly applied settings. A failed first switch-on returns without any.
    if (wasPaused && !Tarso.TarsoPaused) {
        if (!Tarso.TarsoSwitchedOn && !FirstSwitchOn()) return;
        StartFeedback(TarsoBeep, 1);
        StartFeedback(TarsoNumLockBlink, 5);
    } else if (!wasPaused && Tarso.TarsoPaused) {
        StartFeedback(TarsoBeep, 0);
        StartFeedback(TarsoNumLockBlink, 1);
    }
}

// Beep blocks until its tone ends, which is why this runs on its own thread. Rising tones mean
// running, two equal low ones mean paused.
unsigned __stdcall TarsoBeep(void* on) {
    if (reinterpret_cast<uintptr_t>(on) == 1) {
        Beep(440, 50);
        Beep(555, 50);
        Beep(660, 50);
    } else {
        Beep(220, 50);
        Beep(220, 50);
    }
    return 0;
}

unsigned __stdcall TarsoNumLockBlink(void* count) {
    // Each blink takes two key presses, so NumLock ends in the state it started in: a count of 5
    // sends 10 presses over about half a second.
    uintptr_t n = 2 * reinterpret_cast<uintptr_t>(count);
    for (uintptr_t i = 0; i < n; ++i) {
        keybd_event(kVkNumLock, kScanNumLock, KEYEVENTF_EXTENDEDKEY, 0);
        keybd_event(kVkNumLock, kScanNumLock, KEYEVENTF_EXTENDEDKEY | KEYEVENTF_KEYUP, 0);
        Sleep(50);
    }
    return 0;
}

void TarsoDebugKeys(UINT drawCount) {
    BOOL shift = TarsoKeyDown(kVkRightShift) ? TRUE : FALSE;
    BOOL ctrl = TarsoKeyDown(kVkRightCtrl) ? TRUE : FALSE;
    // As with the chord, the first call only records the keys, so one already held prints nothing.
    if (!Tarso.DebugKeysChecked) {
        Tarso.DebugKeysChecked = TRUE;
        Tarso.PrevRightShift = shift;
        Tarso.PrevRightCtrl = ctrl;
    }
    if (shift && !Tarso.PrevRightShift) DebugMessage("DBG_FIRST: %i", int(drawCount));
    if (ctrl && !Tarso.PrevRightCtrl) DebugMessage("DBG_SECOND: %i", int(drawCount));
    Tarso.PrevRightShift = shift;
    Tarso.PrevRightCtrl = ctrl;
}

void TarsoComTrace(TarsoState* state) {
    if (!Tarso.TarsoSwitchedOn) return;
    if (!state->TarsoComPort) {
        // Opening is tried once per state; after a failure each later call returns here.
        if (state->TarsoComTried) return;
        state->TarsoComTried = 1;
        if (!OpenTracePort(state)) return;
    }
    // The record and the line of a write in flight stay untouched until it completes.
    if (state->TracePending && !HasOverlappedIoCompleted(&state->TraceOverlapped)) return;
    const INT64 f = Tarso.Frequency;
    char line[kTarsoTraceLineBytes];
    int n = std::snprintf(line, sizeof line,
                          "FRAME_TIME = %2.2f, ZERO = 0, TARSO_TIME = %2.2f, TIME_INSIDE_PRESENT = %2.2f, \n",
                          double(TraceMs(Tarso.FrameEndTime - Tarso.PrevFrameEndTime, f)),
                          double(TraceMs(Tarso.FrameEndTime - Tarso.PrevFrameStartTime, f)),
                          double(TraceMs(Tarso.FrameStartTime - Tarso.PresentEntryTime, f)));
    WriteTrace(state, line, n);
}

}  // namespace tdn
