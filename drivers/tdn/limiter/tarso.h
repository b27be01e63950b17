// The input-driven frame-rate limiter ("Tarso") and the fixed frame-interval cap.
//
// One engine per process: after each present of an active device the presenting thread is
// held until a frame time between 1000 / MaxFramerate and 1000 / MinFramerate milliseconds
// has passed since the end of the previous frame, chosen from recent mouse, keyboard and game
// controller activity. The device reaches the engine through four hooks and its seam,
// TarsoDeviceState; the kernel-mode driver owns the global switch (two shared words) and
// receives the time of each limited present (a timestamp slot).
//
// Threads: the hooks run on the presenting threads of every device of the process; the
// raw-input listener polls the shared raw-input block every millisecond; short-lived feedback
// threads play tones and blink the NumLock light; the frame-interval cap's timer callbacks
// run on the system's timer queue. Every process-wide field below is guarded by TarsoLock,
// which the waits release around each sleep and spin step; the feedback threads touch only
// their argument.
#pragma once

#include "win32/win32.h"

namespace tdn {

class AdapterBase;
class MgpuSettings;

// ---------------------------------------------------------------------------------------
// The device seam
// ---------------------------------------------------------------------------------------
// The device's private-driver escape (MgpuDevice::Escape): 0 on success.
typedef int (*TarsoEscapeProc)(void* device, void* packet, UINT size, UINT flags);

// What the hooks ask of one device: its settings, its adapter, its escape, and its own plain
// fields, bound by address (the device keeps them; all zero when the device is made).
struct TarsoDeviceState {
    void* Device;                   // handed to Escape
    TarsoEscapeProc Escape;
    MgpuSettings* Settings;
    AdapterBase* Adapter;           // GetAdapterInfo, GetConfig
    INT64* QpcFrequency;            // counter frequency (0 when unknown), set before TarsoInitDevice
    UINT** TarsoSharedState;        // the kernel driver's [Sequence, StateBits], or null
    UINT64** TarsoTimestampSlot;    // the kernel driver's present-time slot, or null
    UINT* TarsoLastSequence;        // the Sequence last acted on
    UINT* TarsoEnabled;             // the global switch is on for this device
    UINT* TarsoFrameActive;         // the limiter was active in the last frame
    UINT* FrameIntervalMs;          // the fixed frame interval (settings word 4), 0 no cap
    HANDLE* FrameTimerEvent;        // auto-reset event of the cap, null until first use
    HANDLE* FrameIntervalTimer;     // the cap's armed one-shot timer, null when none
};

// ---------------------------------------------------------------------------------------
// Process-wide state
// ---------------------------------------------------------------------------------------
// One decaying input event: starts at Level and returns to 1 by its Method and Alpha.
struct TarsoEvent {
    INT64 Time;   // counter origin of the time-based decay (methods 3 and 4)
    UINT Frame;   // frame origin of the frame-based decay (methods 1 and 2)
    UINT Method;  // 1 to 4
    UINT Alpha;   // decay constant, 1 to 255
    float Level;  // 0 full activity to 1
};

constexpr UINT kTarsoRingSize = 512;
constexpr UINT kRawInputBlockBytes = 1024;
constexpr UINT kRawInputSnapshotBytes = 56;
constexpr UINT kTarsoTraceLineBytes = 192;

struct TarsoState {
    UINT FrameCounter;      // frames that were limited
    INT64 LastActiveTime;   // counter of the last sampling pass with f <= 0.999
    float LastLimiterMs;    // FrameStartTime to the end of the last wait, at least 0.1
    float LastFactor;       // the activity factor of the last sampling pass (0 active, 1 idle)
    INT64 SampleStamp[kTarsoRingSize];
    float SampleSpeed[kTarsoRingSize];
    UINT SampleCount;
    INT64 LastMotionStamp;
    int PrevSignX, PrevSignY;
    // The timing trace: the port, and the record and line of the write in flight (they live
    // until it completes; lines are skipped meanwhile).
    HANDLE TarsoComPort;
    UINT TarsoComTried;
    OVERLAPPED TraceOverlapped;
    BOOL TracePending;
    char TraceLine[kTarsoTraceLineBytes];
};

// The limiter's values (registry and profile). All 32-bit, compared signed.
struct TarsoSettings {
    INT32 ProfileEnableDefault;
    INT32 LevelDefault;
    INT32 MinFramerateDefault;
    INT32 MaxFramerateDefault;
    INT32 MinFramerateRange;
    INT32 MaxFramerateRange;
    INT32 LoadingScreenDrawsThresh;
    INT32 FastMouseMotion;
    INT32 DirChangeEventAlpha, DirChangeEventMethod;
    INT32 SpeedTailEventAlpha, SpeedTailEventMethod;
    INT32 KeyPressedEventAlpha, KeyPressedEventMethod;
    INT32 KeyHeldEventAlpha, KeyHeldEventMethod;
    INT32 MotionStartTimeoutDivider;
    INT32 KeyHeldSleepCoeff;
    INT32 NumMouseSpeedSamples;
    INT32 NumDirChangeHoldFrames;
    INT32 DirChangeHoldTimeDiv;
    INT32 MouseSpeedEstimationOpt;
    INT32 ToggleKey;
    INT32 GlobalEnableOverride;
};

// The application's limiter values as the device settings give them (words 192 to 196).
struct TarsoProfileBlock {
    UINT Enable;
    UINT Level;
    UINT MinFramerate;
    UINT MaxFramerate;
    UINT LoadingScreenDrawsThresh;
};

struct TarsoProcessState {
    // Flags
    UINT8 TarsoDisabled;
    UINT8 TarsoStarted;
    UINT ProfileEnable;
    UINT TarsoEnableAllowed;
    UINT8 TarsoPaused;
    UINT8 TarsoSwitchedOn;
    UINT8 TarsoSettingsApplied;
    UINT8 TarsoFirstApplyDone;
    UINT8 TarsoArmed;
    TarsoProfileBlock Profile;
    // The effective values after each load and profile merge.
    UINT TarsoLevelFlags;
    INT32 MinFramerate;
    INT32 MaxFramerate;
    INT32 LoadingScreenDrawsThresh;
    TarsoSettings Settings;
    INT64 Frequency;  // F: the counter frequency, read by TarsoStart and every load
    // Times
    INT64 PresentEntryTime;
    INT64 FrameStartTime, PrevFrameStartTime;
    INT64 FrameEndTime, PrevFrameEndTime;
    TarsoState State;
    TarsoEvent SpeedTailEvent, DirChangeEvent, KeyPressedEvent, KeyHeldEvent;
    // Input sampling
    volatile BYTE* RawInputView;
    BYTE RawInputSnapshot[kRawInputSnapshotBytes];
    HANDLE RawInputThread;
    UINT8 ListenerCreated;
    UINT8 XInputTried;
    HMODULE XInputModule;
    DWORD(WINAPI* XInputGetStateProc)(DWORD index, void* state);
    WORD PrevPadButtons;
    INT64 LastStickTime;
    UINT PrevKeySet[8];
    BOOL PrevModifierDown[6];
    // Hotkeys
    BOOL ChordPolled, PrevChordDown;
    BOOL DebugKeysChecked, PrevRightShift, PrevRightCtrl;
    // The executable identity, cached on first use.
    BOOL IdentityRead;
    char ExeName[MAX_PATH];
    char ExeFolder[MAX_PATH];
};

extern TarsoProcessState Tarso;
extern CRITICAL_SECTION TarsoLock;

// ---------------------------------------------------------------------------------------
// Device hooks
// ---------------------------------------------------------------------------------------
void TarsoInitDevice(TarsoDeviceState* device);
void TarsoApplyDeviceSettings(MgpuSettings* settings, bool onlyOnce);
void TarsoFrameBegin(TarsoDeviceState* device, UINT drawCount);
void TarsoFrameEnd(TarsoDeviceState* device, UINT drawCount);
// The 340-byte escape packet of one sub-code (5 shared words, 7 timestamp slot).
constexpr UINT kTarsoEscapeBytes = 340;
constexpr UINT kTarsoSubSharedWords = 5;
constexpr UINT kTarsoSubTimestampSlot = 7;
void TarsoBuildEscape(BYTE (&packet)[kTarsoEscapeBytes], UINT subCode, UINT gpu0Foreign);
// Counter value in microseconds (0 for a frequency of 0), unsigned 64-bit arithmetic.
UINT64 TarsoCounterMicroseconds(UINT64 counter, INT64 frequency);

// ---------------------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------------------
bool TarsoLoadSettings();
void TarsoReadSettingsTable(const char* section);
void TarsoReadSetting(const char* section, INT32* value, const char* name, INT32 defaultValue);
INT32 TarsoRegReadDword(HKEY root, const char* section, const char* name, INT32 defaultValue);
UINT TarsoReadGlobalOverride(UINT rootSelector);  // 1 HKEY_LOCAL_MACHINE, 0 HKEY_CURRENT_USER
// The per-application section (upper case) into `section`, or "" when there is none.
void TarsoFindAppSection(char* section, UINT size);
void TarsoAppSectionName(char* name, UINT size);
bool TarsoExePathKey();  // fills the cached identity; false when the file name cannot be read
bool TarsoRegKeyExists(HKEY root, const char* name);
bool TarsoAppKeyExists(const char* name);
void TarsoApplyProfile(const TarsoProfileBlock* block);

// ---------------------------------------------------------------------------------------
// The wait
// ---------------------------------------------------------------------------------------
void TarsoOnFrame(UINT drawCount);
void TarsoFixedRateWait();
void TarsoInputWait(TarsoState* state);
float TarsoEventDecay(const TarsoEvent* event, INT64 now, UINT frame);
void TarsoSpinPause();
void TarsoStartEvent(TarsoEvent* event, float level, UINT frame, INT64 time);
float TarsoTicksToMs(INT64 ticks);
// Counter arithmetic on stamps that may come from another process (the raw-input block): the
// counter wraps instead of overflowing, so the ticks from `earlier` to `later` and a stamp
// `ticks` on are taken modulo 2^64.
inline INT64 TarsoTicksBetween(INT64 later, INT64 earlier) { return INT64(UINT64(later) - UINT64(earlier)); }
inline INT64 TarsoTicksAfter(INT64 stamp, INT64 ticks) { return INT64(UINT64(stamp) + UINT64(ticks)); }

// ---------------------------------------------------------------------------------------
// Input sampling
// ---------------------------------------------------------------------------------------
extern const char kRawInputSectionName[];
// The raw-input block as the other process writes it.
struct RawInputBlock {
    UINT64 Stamp;     // 0
    INT32 MotionX;    // 8
    INT32 Pad12;
    INT32 MotionY;    // 16
    INT32 Pad20;
    INT32 EventCount; // 24
    BYTE Pad28[20];
    INT32 Distance;   // 48
    INT32 Pad52;
};
static_assert(sizeof(RawInputBlock) == kRawInputSnapshotBytes, "the snapshot covers the fields read");

void TarsoStartListener();
unsigned __stdcall RawInputListenerThread(void* unused);
void RawInputListenerPoll();
void TarsoTrackMouseDirection(TarsoState* state, INT64 stamp, INT64 lastStamp, INT32 dx, INT32 dy);
float TarsoMouseSpeed(TarsoState* state, INT64 now, bool extend);
float TarsoGamepadActivity(TarsoState* state, INT64 now);
bool TarsoLoadXInput();
UINT TarsoPollKeys(UINT* pressed);

// ---------------------------------------------------------------------------------------
// Hotkeys, feedback and the timing trace
// ---------------------------------------------------------------------------------------
void TarsoPollToggle();
unsigned __stdcall TarsoBeep(void* on);
unsigned __stdcall TarsoNumLockBlink(void* count);
void TarsoDebugKeys(UINT drawCount);
void TarsoComTrace(TarsoState* state);

// ---------------------------------------------------------------------------------------
// The fixed frame-interval cap
// ---------------------------------------------------------------------------------------
void WaitFrameInterval(TarsoDeviceState* device);
void CALLBACK WaitFrameIntervalTimerProc(PVOID context, BOOLEAN fired);
// The device's teardown: releases the armed timer after its callback, closes the event and ends
// the 1 ms timer period; the fields become 0.
void ReleaseFrameInterval(TarsoDeviceState* device);

// The performance counter (0 when it cannot be read).
INT64 TarsoCounter();

// Keys the limiter reads by itself: the debug keys, which also stop the waits.
constexpr int kVkRightShift = 0xA1;
constexpr int kVkRightCtrl = 0xA3;
// The down bit (bit 15) of a key's asynchronous state.
inline bool TarsoKeyDown(int vk) { return (GetAsyncKeyState(vk) & 0x8000) != 0; }

}  // namespace tdn
