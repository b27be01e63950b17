// The keyboard, the mouse cursor and the windows the input functions answer, the XInput
// libraries and controller 0, synthetic key events, tones and the debug-output record.
#include "internal.h"
#include "win32/failpoints.h"

#include <algorithm>
#include <cstring>

namespace tdnwin32 {
namespace {

struct KeyInterval {
    int vk;
    // Clock ticks, with the end left out: from 100 to 200 the key is down at 199 and up at 200. A
    // negative end means it is never released.
    LONGLONG from, to;
};

struct Input {
    // Guards all the fields below. The module table is changed only after it is released.
    std::mutex lock;
    std::vector<KeyInterval> keys;
    WindowFacts windows;
    std::vector<KeyEventRecord> keyEvents;
    std::vector<ToneRecord> tones;
    std::vector<std::string> debugOutput;
    std::vector<std::string> xinputModules;  // present, lower case
    bool padConnected = false;
    // Sorted by start time, which the search in PadGetState relies on.
    std::vector<PadState> pad;
    // Counts every call to PadGetState, including those that report no controller.
    unsigned padReads = 0;
};

Input& In() {
    static Input* input = new Input;
    return *input;
}

// The layout XInputGetState fills.
struct PadReport {
    DWORD packet;
    WORD buttons;
    BYTE leftTrigger, rightTrigger;
    SHORT thumbLX, thumbLY, thumbRX, thumbRY;
};
static_assert(sizeof(PadReport) == 16, "the state record is 16 bytes");

constexpr DWORD kErrorDeviceNotConnected = 1167;

// ClockNow reads the counter without moving it, so polling the controller does not advance the
// manual clock.
DWORD WINAPI PadGetState(DWORD index, void* state) {
    LONGLONG now = ClockNow();
    Input& in = In();
    std::lock_guard<std::mutex> g(in.lock);
    ++in.padReads;
    if (index != 0 || !in.padConnected || !state) return kErrorDeviceNotConnected;
    PadReport r{};
    const PadState* current = nullptr;
    // The last state that has started wins. With starts at 0, 100 and 250, a read at 120 gives the
    // second state and packet 2. Before the first start the report is all zero with packet 0, and
    // the call still succeeds.
    for (const PadState& s : in.pad) {
        if (s.from <= now) current = &s;
    }
    if (current) {
        // The packet number is the state's position plus one, so it changes exactly when the
        // timeline moves to another state.
        r.packet = DWORD(current - in.pad.data()) + 1;
        r.buttons = current->buttons;
        r.leftTrigger = current->leftTrigger;
        r.rightTrigger = current->rightTrigger;
        r.thumbLX = current->thumbLX;
        r.thumbLY = current->thumbLY;
        r.thumbRX = current->thumbRX;
        r.thumbRY = current->thumbRY;
    }
    std::memcpy(state, &r, sizeof r);
    return ERROR_SUCCESS;
}

}  // namespace

void ResetInput() {
    std::vector<std::string> modules;
    {
        Input& in = In();
        std::lock_guard<std::mutex> g(in.lock);
        in.keys.clear();
        in.windows = WindowFacts{};
        in.keyEvents.clear();
        in.tones.clear();
        in.debugOutput.clear();
        // The names are taken out under the lock and the modules removed after it, so
        // RemoveBuiltinModule never runs with the input lock held.
        modules.swap(in.xinputModules);
        in.padConnected = false;
        in.pad.clear();
        in.padReads = 0;
    }
    for (const std::string& m : modules) RemoveBuiltinModule(m.c_str());
}

void RecordDebugOutput(const std::string& text) {
    std::lock_guard<std::mutex> g(In().lock);
    In().debugOutput.push_back(text);
}

// Asks the same point name that FailModulePin sets; the two strings must stay equal or the rule
// never fires.
bool PinFails() { return PointFails("win32", "GetModuleHandleEx/pin"); }

// Intervals for one key may overlap: it counts as down while at least one of them covers the
// present time.
void AddKeyDown(int virtualKey, LONGLONG from, LONGLONG to) {
    std::lock_guard<std::mutex> g(In().lock);
    In().keys.push_back({virtualKey, from, to});
}

void ClearKeys() {
    std::lock_guard<std::mutex> g(In().lock);
    In().keys.clear();
}

void SetWindowFacts(const WindowFacts& facts) {
    std::lock_guard<std::mutex> g(In().lock);
    In().windows = facts;
}

// Returns a copy, so events recorded later do not appear in it. The record itself is not emptied.
std::vector<KeyEventRecord> KeyEvents() {
    std::lock_guard<std::mutex> g(In().lock);
    return In().keyEvents;
}

std::vector<ToneRecord> Tones() {
    std::lock_guard<std::mutex> g(In().lock);
    return In().tones;
}

std::vector<std::string> DebugOutput() {
    std::lock_guard<std::mutex> g(In().lock);
    return In().debugOutput;
}

void ClearDebugOutput() {
    std::lock_guard<std::mutex> g(In().lock);
    In().debugOutput.clear();
}

void FailModulePin(unsigned skip, unsigned count) { FailPoint("win32:GetModuleHandleEx/pin", skip, count); }

// The name is put in lower case and any earlier entry dropped first, so repeated calls list a
// module once. ResetInput uses that list to remove the modules still present.
void SetXInputModule(const char* fileName, bool present) {
    std::string name = Lower(std::string(fileName));
    {
        std::lock_guard<std::mutex> g(In().lock);
        auto& list = In().xinputModules;
        list.erase(std::remove(list.begin(), list.end(), name), list.end());
        if (present) list.push_back(name);
    }
    if (present) {
        RegisterBuiltinExport(name.c_str(), "XInputGetState", reinterpret_cast<void*>(&PadGetState));
    } else {
        RemoveBuiltinModule(name.c_str());
    }
}

void SetPadTimeline(bool connected, const std::vector<PadState>& states) {
    std::lock_guard<std::mutex> g(In().lock);
    In().padConnected = connected;
    In().pad = states;
    // The sort is stable, so of two states with the same start the one given later stays later,
    // and it is the one reported.
    std::stable_sort(In().pad.begin(), In().pad.end(),
                     [](const PadState& a, const PadState& b) { return a.from < b.from; });
}

unsigned PadReads() {
    std::lock_guard<std::mutex> g(In().lock);
    return In().padReads;
}

}  // namespace tdnwin32

using namespace tdnwin32;

SHORT WINAPI GetAsyncKeyState(int vKey) {
    LONGLONG now = ClockNow();
    std::lock_guard<std::mutex> g(In().lock);
    for (const KeyInterval& k : In().keys) {
        // Only the top bit, down now, is ever set. The low bit for a press since the last call
        // stays 0.
        if (k.vk == vKey && k.from <= now && (k.to < 0 || now < k.to)) return SHORT(0x8000);
    }
    return 0;
}

HWND WINAPI GetCapture(void) {
    std::lock_guard<std::mutex> g(In().lock);
    return In().windows.capture;
}

HWND WINAPI GetFocus(void) {
    std::lock_guard<std::mutex> g(In().lock);
    return In().windows.focus;
}

HWND WINAPI GetForegroundWindow(void) {
    std::lock_guard<std::mutex> g(In().lock);
    return In().windows.foreground;
}

// The window handle only has to be non-null; the one stored rectangle answers for all of them. It
// is moved to the origin, so {10, 20, 110, 70} comes back as {0, 0, 100, 50}, and an empty
// rectangle fails.
BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect) {
    std::lock_guard<std::mutex> g(In().lock);
    const RECT& r = In().windows.client;
    if (!hWnd || !lpRect || r.right <= r.left || r.bottom <= r.top) {
        SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *lpRect = RECT{0, 0, r.right - r.left, r.bottom - r.top};
    return TRUE;
}

BOOL WINAPI GetCursorPos(LPPOINT lpPoint) {
    std::lock_guard<std::mutex> g(In().lock);
    if (!lpPoint || !In().windows.hasCursor) {
        SetError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    *lpPoint = In().windows.cursor;
    return TRUE;
}

BOOL WINAPI ScreenToClient(HWND hWnd, LPPOINT lpPoint) {
    std::lock_guard<std::mutex> g(In().lock);
    if (!hWnd || !lpPoint) return FALSE;
    // With the origin at (100, 50), the screen point (130, 90) becomes (30, 40).
    lpPoint->x -= In().windows.origin.x;
    lpPoint->y -= In().windows.origin.y;
    return TRUE;
}

// The event is only recorded. GetAsyncKeyState answers from the key intervals and does not see it.
void WINAPI keybd_event(BYTE bVk, BYTE bScan, DWORD dwFlags, ULONG_PTR) {
    std::lock_guard<std::mutex> g(In().lock);
    In().keyEvents.push_back({bVk, bScan, dwFlags});
}

BOOL WINAPI Beep(DWORD dwFreq, DWORD dwDuration) {
    // Both limits are allowed, 37 and 32767. A refused tone is not recorded, and an accepted one
    // returns at once without waiting out its duration.
    if (dwFreq < 37 || dwFreq > 32767) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(In().lock);
    In().tones.push_back({dwFreq, dwDuration});
    return TRUE;
}
