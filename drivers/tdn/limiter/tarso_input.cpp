// The limiter's input: mouse motion from the shared raw-input block (a listener thread and the
// wait both poll it), the first game controller through XInput, the keyboard and mouse
// buttons, and direction changes of the mouse or the right stick.
#include "limiter/tarso.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace tdn {

// Collects mouse, controller and key input for the limiter. ProcessChange compares the shared
// raw-input block with the last snapshot and turns the difference into a ring of stamped speed
// samples and into direction-change events; TarsoMouseSpeed later averages the ring. The listener
// thread and RawInputListenerPoll run the same step under TarsoLock, so whichever comes first
// consumes a change and the other finds none. TarsoStartListener has to map the block before
// either has an effect. Controller and keys are read on request and compared with the state kept
// in Tarso.
const char kRawInputSectionName[] = "beb53fa0-d9e9-11e6-bf26-cec0c932ce01";

namespace {

// The controller state XInputGetState fills.
struct PadState {
    DWORD PacketNumber;
    WORD Buttons;
    BYTE LeftTrigger;
    BYTE RightTrigger;
    SHORT ThumbLX;
    SHORT ThumbLY;
    SHORT ThumbRX;
    SHORT ThumbRY;
};
static_assert(sizeof(PadState) == 16, "the controller state is 16 bytes");

const char* const kXInputNames[] = {"xinput9_1_0.dll", "xinput1_4.dll", "xinput1_3.dll", "xinput1_2.dll",
                                    "xinput1_1.dll"};

int Sign(INT32 v) { return v > 0 ? 1 : v < 0 ? -1 : 0; }

INT32 Field32(const BYTE* block, UINT offset) {
    INT32 v;
    std::memcpy(&v, block + offset, 4);
    return v;
}

// Copies the block's first bytes as the other process left them, Stamp first.
void ReadBlock(BYTE (&out)[kRawInputSnapshotBytes]) {
    const volatile BYTE* view = Tarso.RawInputView;
    for (UINT i = 0; i < kRawInputSnapshotBytes; ++i) out[i] = view[i];
}

// One look at the block; TarsoLock is held.
void ProcessChange() {
    if (!Tarso.RawInputView) return;
    BYTE block[kRawInputSnapshotBytes];
    ReadBlock(block);
    // The first eight bytes are the stamp; while it is unchanged there is nothing new to take.
    if (std::memcmp(block, Tarso.RawInputSnapshot, 8) == 0) return;
    const BYTE* snap = Tarso.RawInputSnapshot;
    // Unsigned subtraction keeps the step right when a running total wraps: from 0x7FFFFFFF to
    // 0x80000001 is 2.
    INT32 dx = INT32(UINT32(Field32(block, 8)) - UINT32(Field32(snap, 8)));
    INT32 dy = INT32(UINT32(Field32(block, 16)) - UINT32(Field32(snap, 16)));
    INT32 de = INT32(UINT32(Field32(block, 24)) - UINT32(Field32(snap, 24)));
    INT32 dd = INT32(UINT32(Field32(block, 48)) - UINT32(Field32(snap, 48)));
    // Stored before the exit below, so an update without motion is not looked at again.
    std::memcpy(Tarso.RawInputSnapshot, block, kRawInputSnapshotBytes);
    if (dx == 0 && dy == 0 && de == 0) return;
    INT64 stamp;
    std::memcpy(&stamp, block, 8);
    TarsoState* state = &Tarso.State;
    // Must run before LastMotionStamp moves on, because it measures the pause since the previous
    // motion.
    TarsoTrackMouseDirection(state, stamp, state->LastMotionStamp, dx, dy);
    state->LastMotionStamp = stamp;
    // SampleCount counts every sample; its remainder is the next slot to write, so the oldest
    // sample is overwritten once the ring is full.
    UINT i = state->SampleCount % kTarsoRingSize;
    state->SampleStamp[i] = stamp;
    // The total has 8 fraction bits: a difference of 384 becomes 1.5.
    state->SampleSpeed[i] = float(dd) / 256.0f;
    ++state->SampleCount;
}

// Leaves out 0, 3, 7 and 255 as well as 16 to 20 and 160 to 165, which cover Shift, Ctrl, Alt,
// Pause and Caps Lock, so holding a modifier alone does not count as key input.
bool KeyIsPolled(int k) {
    return (k >= 1 && k <= 2) || (k >= 4 && k <= 6) || (k >= 8 && k <= 15) || (k >= 21 && k <= 159) ||
           (k >= 166 && k <= 254);
}

bool IsMouseButton(int k) { return k == 1 || k == 2 || k == 4 || k == 5 || k == 6; }

}  // namespace

void TarsoStartListener() {
    Tarso.ListenerCreated = 1;
    // The name lets processes share one section: if it already exists, this call opens it. On
    // success the handle stays open for the rest of the process.
    HANDLE section = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kRawInputBlockBytes,
                                        kRawInputSectionName);
    BYTE* view = nullptr;
    if (!section) {
        OutputDebugStringA("RawInputListener: Could not create file mapping object.");
    } else {
        view = static_cast<BYTE*>(MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, kRawInputBlockBytes));
        if (!view) {
            OutputDebugStringA("RawInputListener: Could not map view of file.");
            CloseHandle(section);
        }
    }
    if (view) {
        Tarso.RawInputView = view;
        // The snapshot is filled before the thread starts; otherwise all motion counted so far
        // would appear as one huge step.
        ReadBlock(Tarso.RawInputSnapshot);
        uintptr_t thread = _beginthreadex(nullptr, 0, RawInputListenerThread, nullptr, 0, nullptr);
        Tarso.RawInputThread = reinterpret_cast<HANDLE>(thread);
    }
    // Each failure above ends here, since without a thread the limiter is disabled. FirstSwitchOn
    // checks the flag afterwards.
    if (!Tarso.RawInputThread) Tarso.TarsoDisabled = 1;
}

// Loops until the process ends, so the module must stay loaded. The sleep lies outside the lock to
// give other threads a chance to enter.
unsigned __stdcall RawInputListenerThread(void*) {
    for (;;) {
        EnterCriticalSection(&TarsoLock);
        ProcessChange();
        LeaveCriticalSection(&TarsoLock);
        Sleep(1);
    }
}

// Takes the same look at once on the calling thread, without waiting for the listener's next pass.
void RawInputListenerPoll() {
    EnterCriticalSection(&TarsoLock);
    ProcessChange();
    LeaveCriticalSection(&TarsoLock);
}

void TarsoTrackMouseDirection(TarsoState* state, INT64 stamp, INT64 lastStamp, INT32 dx, INT32 dy) {
    EnterCriticalSection(&TarsoLock);
    const TarsoSettings& s = Tarso.Settings;
    const INT64 f = Tarso.Frequency;
    int sx = Sign(dx), sy = Sign(dy);
    // A negative sum of sign products means the motion turned back: right (1, 0) then left (-1, 0)
    // gives -1. A quarter turn from (1, 0) to (0, 1) gives 0 and is no reversal.
    bool reversal = sx * state->PrevSignX + sy * state->PrevSignY < 0;
    // Motion after a long enough rest also counts as a direction change. With 10,000,000 ticks per
    // second and a divider of 10 the rest is 100 ms; dividers below 1 are treated as 1.
    INT64 pause = f / (s.MotionStartTimeoutDivider < 1 ? 1 : s.MotionStartTimeoutDivider);
    if (reversal || TarsoTicksBetween(stamp, lastStamp) > pause) {
        INT64 hold = f / (s.DirChangeHoldTimeDiv < 1 ? 1 : s.DirChangeHoldTimeDiv);
        TarsoStartEvent(&Tarso.DirChangeEvent, 0.0f, state->FrameCounter + UINT(s.NumDirChangeHoldFrames),
                        TarsoTicksAfter(stamp, hold));
    }
    state->PrevSignX = sx;
    state->PrevSignY = sy;
    LeaveCriticalSection(&TarsoLock);
}

// Averages up to NumMouseSpeedSamples samples, walking back from the newest, and returns 0 when
// none is recent enough.
float TarsoMouseSpeed(TarsoState* state, INT64 now, bool extend) {
    EnterCriticalSection(&TarsoLock);
    const INT32 n = Tarso.Settings.NumMouseSpeedSamples;
    const INT64 gap = Tarso.Frequency / 120;
    float sum = 0.0f;
    INT32 count = 0;
    // The newest sample lies one slot before the next write; adding the ring size first keeps the
    // unsigned index from going below zero.
    UINT index = (state->SampleCount + kTarsoRingSize - 1) % kTarsoRingSize;
    INT64 ref = now;
    bool atGap = false;
    while (count < n) {
        INT64 stamp = state->SampleStamp[index];
        // Each sample is measured against the next newer one, and the newest against now, so the
        // walk ends at the first break longer than 1/120 second.
        if (TarsoTicksBetween(ref, stamp) > gap) {
            atGap = true;
            break;
        }
        sum += state->SampleSpeed[index];
        ++count;
        ref = stamp;
        index = (index + kTarsoRingSize - 1) % kTarsoRingSize;
    }
    if (atGap && extend) {
        while (count < n) {
            INT64 stamp = state->SampleStamp[index];
            // With extend, samples beyond the break still count if they are less than n gaps old:
            // for n = 4 that is about 33 ms before now.
            if (!(TarsoTicksBetween(now, stamp) < INT64(n) * gap)) break;
            sum += state->SampleSpeed[index];
            ++count;
            index = (index + kTarsoRingSize - 1) % kTarsoRingSize;
        }
    }
    LeaveCriticalSection(&TarsoLock);
    return count ? sum / float(count) : 0.0f;
}

// Returns 1.0 for a missing controller or a resting right stick, falling towards 0 with full
// deflection. Buttons, left stick and triggers do not change the result; they act through the key
// events.
float TarsoGamepadActivity(TarsoState* state, INT64 now) {
    PadState pad;
    if (!Tarso.XInputGetStateProc || Tarso.XInputGetStateProc(0, &pad) != ERROR_SUCCESS) return 1.0f;
    const UINT frame = state->FrameCounter;
    const float k = float(Tarso.Settings.KeyHeldSleepCoeff) / 256.0f;
    WORD buttons = pad.Buttons;
    if (buttons) {
        TarsoStartEvent(&Tarso.KeyHeldEvent, k, frame, 0);
        // Only buttons that were up at the previous read count as pressed, while the held event
        // starts again on each read with a button down.
        if (buttons & ~Tarso.PrevPadButtons) TarsoStartEvent(&Tarso.KeyPressedEvent, 0.0f, frame, 0);
    }
    Tarso.PrevPadButtons = buttons;
    // The dead zone is subtracted, not just cut off, so values grow from 0 at its edge: with 8689,
    // 10000 gives 1311, -10000 gives -1311 and 5000 gives 0.
    auto dead = [](INT32 v, INT32 zone) { return v > 0 ? (v - zone > 0 ? v - zone : 0) : (v + zone < 0 ? v + zone : 0); };
    INT32 rx = dead(pad.ThumbRX, 8689), ry = dead(pad.ThumbRY, 8689);
    float result = 1.0f;
    if (rx || ry) {
        TarsoTrackMouseDirection(state, now, Tarso.LastStickTime, rx, ry);
        Tarso.LastStickTime = now;
        // 24079 is 32768 less the dead zone, so a full push reaches about 1. The fmin covers
        // diagonals, whose length can exceed that.
        result = 1.0f - std::fmin(1.0f, std::sqrt(float(rx) * float(rx) + float(ry) * float(ry)) / 24079.0f);
    }
    auto over = [](INT32 v, INT32 zone) { return v - zone > 0 ? v - zone : 0; };
    INT32 lx = over(std::abs(INT32(pad.ThumbLX)), 7849), ly = over(std::abs(INT32(pad.ThumbLY)), 7849);
    INT32 lt = over(pad.LeftTrigger, 30), rt = over(pad.RightTrigger, 30);
    if (!lx && !ly && !lt && !rt) return result;
    float sv = std::fmin(1.0f - std::fmin(1.0f, float(lx) / 24919.0f), 1.0f - std::fmin(1.0f, float(ly) / 24919.0f) * k);
    // A trigger counts fully from 32 above its threshold. A reading of 46 leaves 16, or 0.5; with
    // k = 0.5 the term is 1 - 0.25 = 0.75.
    float tv = std::fmin(1.0f - std::fmin(1.0f, float(lt) / 32.0f) * k, 1.0f - std::fmin(1.0f, float(rt) / 32.0f) * k);
    float v = std::fmin(sv, tv);
    // A lighter push does not replace a stronger one still in effect: the event restarts only if
    // its present value is above v.
    if (TarsoEventDecay(&Tarso.KeyHeldEvent, now, frame) > v) TarsoStartEvent(&Tarso.KeyHeldEvent, v, frame, 0);
    return result;
}

bool TarsoLoadXInput() {
    Tarso.XInputTried = 1;
    HMODULE module = nullptr;
    const char* name = nullptr;
    // A copy the process already uses is preferred, in the order of the list, before anything is
    // loaded.
    for (const char* candidate : kXInputNames) {
        module = GetModuleHandleA(candidate);
        if (module) {
            name = candidate;
            break;
        }
    }
    // Not loaded yet: only the system directory's copy is loaded.
    for (const char* candidate : kXInputNames) {
        if (module) break;
        module = LoadLibraryExA(candidate, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        name = candidate;
    }
    if (!module) return false;
    HMODULE pinned = nullptr;
    // The procedure pointer is kept and called later, so the library must not be unloaded. If the
    // pin fails, the pointer stays null and the controller is ignored.
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_PIN, name, &pinned)) return false;
    Tarso.XInputModule = module;
    Tarso.XInputGetStateProc =
        reinterpret_cast<DWORD(WINAPI*)(DWORD, void*)>(reinterpret_cast<void*>(GetProcAddress(module, "XInputGetState")));
    return true;
}

// Returns what is held and stores what is newly pressed, both coded as 3 for a mouse button, 1 for
// other keys alone and 0 for none.
UINT TarsoPollKeys(UINT* pressed) {
    UINT set[8] = {};
    for (int k = 0; k < 256; ++k) {
        // The 256 keys are packed into eight words: key 145 is bit 17 of word 4.
        if (KeyIsPolled(k) && TarsoKeyDown(k)) set[k / 32] |= 1u << (k % 32);
    }
    bool mouseDown = false, keyDown = false, mouseNew = false, anyNew = false;
    for (int k = 0; k < 256; ++k) {
        bool down = (set[k / 32] >> (k % 32)) & 1;
        bool newly = down && !((Tarso.PrevKeySet[k / 32] >> (k % 32)) & 1);
        if (down && IsMouseButton(k)) mouseDown = true;
        // Key 145, Scroll Lock, is left out of the held result but still counts as a new press.
        if (down && k != 145) keyDown = true;
        if (newly && IsMouseButton(k)) mouseNew = true;
        if (newly) anyNew = true;
    }
    // Replaced only after the comparison; earlier, no key would ever look new.
    std::memcpy(Tarso.PrevKeySet, set, sizeof set);
    *pressed = mouseNew ? 3u : anyNew ? 1u : 0u;
    return mouseDown ? 3u : keyDown ? 1u : 0u;
}

}  // namespace tdn
