// Control of the stand-in Windows machine (POSIX only).
//
// Every fact of the machine that the module branches on has a default and can be set here
// by a test, the simulated components or tdnsim. The module itself never includes this header.
#pragma once

#include "win32/win32.h"

#if !defined(_WIN32)

#include <string>
#include <vector>

namespace tdnwin32 {

#define TDN_MACHINE_API __attribute__((visibility("default")))

// Puts every fact back to its default: Windows 10.0.19045, 8 logical processors on 4 cores
// (two per core) all in the affinity mask, vendor "GenuineIntel", unpackaged, not Wow64, host
// "C:\Program Files\App\app.exe" 1.0.0.0, no environment, empty registry, no display devices
// beyond one primary "\\.\DISPLAY1", no injected failures, no hidden exports. The root
// directory and registered builtin exports stay.
TDN_MACHINE_API void ResetMachine();

// The POSIX directory that holds the simulated drive C: (C:\X\Y maps to <root>/c/x/y, all
// lower case). Default: a directory made under $TMPDIR on first use.
TDN_MACHINE_API void SetRootDirectory(const std::string& posixDir);
TDN_MACHINE_API std::string RootDirectory();
// The POSIX path of a Windows path ("C:\Windows\System32\x.dll"); empty when not a C: path.
TDN_MACHINE_API std::string MapWindowsPath(const std::string& windowsPath);
// Places a file of the build (a shared object) at a Windows path, by symbolic link.
TDN_MACHINE_API bool InstallFile(const std::string& windowsPath, const std::string& posixSource);
// The system directory: "C:\Windows\System32".
TDN_MACHINE_API std::string SystemDirectory();

// Windows version
TDN_MACHINE_API void SetWindowsVersion(DWORD major, DWORD minor, DWORD build = 0, WORD servicePackMajor = 0);

// Processors: coreMasks holds, per core, the mask of its logical processors. The affinity
// mask is the process's; the system mask is the union of the cores.
TDN_MACHINE_API void SetProcessorTopology(const std::vector<ULONG_PTR>& coreMasks, ULONG_PTR processAffinityMask);
TDN_MACHINE_API void SetAffinityQueryFails(bool fails);
TDN_MACHINE_API void SetCpuVendor(const char* twelveChars);

// Package identity: an empty name means an unpackaged process.
TDN_MACHINE_API void SetPackage(const std::u16string& name, WORD major, WORD minor, WORD build, WORD revision);
TDN_MACHINE_API void SetWow64(bool wow64);

// Host executable: its Windows path (GetModuleFileNameW(NULL)), its file version and the
// exports the host program gives by name.
TDN_MACHINE_API void SetHostExecutable(const std::u16string& windowsPath, WORD major = 1, WORD minor = 0,
                                       WORD build = 0, WORD revision = 0);
TDN_MACHINE_API void SetHostHasVersionInfo(bool has);
TDN_MACHINE_API void SetHostExport(const char* name, void* address);  // null removes it

// Environment variables of the process (GetEnvironmentVariableW/A).
TDN_MACHINE_API void SetEnvironmentValue(const std::u16string& name, const std::u16string& value);
TDN_MACHINE_API void ClearEnvironment();

// Registry. Key paths are below a root key, without a leading backslash, matched ignoring
// case ("SYSTEM\CurrentControlSet\..."). Setting a value creates its keys.
TDN_MACHINE_API void SetRegistryValue(HKEY root, const std::u16string& keyPath, const std::u16string& valueName,
                                      DWORD type, const void* data, DWORD size);
TDN_MACHINE_API void SetRegistryDword(HKEY root, const std::u16string& keyPath, const std::u16string& valueName,
                                      DWORD value);
TDN_MACHINE_API void SetRegistryString(HKEY root, const std::u16string& keyPath, const std::u16string& valueName,
                                       const std::u16string& value);
TDN_MACHINE_API void SetRegistryMultiString(HKEY root, const std::u16string& keyPath,
                                            const std::u16string& valueName, const std::vector<std::u16string>& values);
TDN_MACHINE_API void CreateRegistryKey(HKEY root, const std::u16string& keyPath);
TDN_MACHINE_API void DeleteRegistryValue(HKEY root, const std::u16string& keyPath, const std::u16string& valueName);
TDN_MACHINE_API void ClearRegistry();
// Reads a registry file: lines "[HKLM\path]" and "Name=dword:0x10", "Name=sz:text",
// "Name=multi:a|b|c", "Name=hex:01 02 03"; '#' starts a comment. Returns false with a message
// naming the file and line on a malformed file ("PATH:LINE: why: line"), and on a file that
// ReadBoundedFile refuses (at most kMaxRegistryFileBytes); nothing is stored then. Loading
// takes time in proportion to the file.
constexpr size_t kMaxRegistryFileBytes = size_t(16) << 20;
TDN_MACHINE_API bool LoadRegistryFile(const std::string& posixPath, std::string* error);

// A number of such a file: decimal digits, or 0x and hexadecimal digits, no sign, at most
// `max`; false for anything else.
TDN_MACHINE_API bool ParseFileNumber(const std::string& text, uint64_t max, uint64_t* out);

// The whole content of a file the tools read (registry and topology files): false with a
// message naming the path when it cannot be opened, is a directory, or holds more than
// `limit` bytes (a device or pipe is read up to the limit, never further).
TDN_MACHINE_API bool ReadBoundedFile(const std::string& posixPath, size_t limit, std::string* text,
                                     std::string* error);

// Display devices for EnumDisplayDevicesW(NULL, i, ...).
struct DisplayDevice {
    std::u16string deviceName;    // "\\.\DISPLAY1"
    std::u16string deviceString;  // adapter description
    DWORD stateFlags = DISPLAY_DEVICE_ATTACHED_TO_DESKTOP | DISPLAY_DEVICE_PRIMARY_DEVICE;
    std::u16string deviceId;
    std::u16string deviceKey;
};
TDN_MACHINE_API void SetDisplayDevices(const std::vector<DisplayDevice>& devices);

// Monitors for MonitorFromWindow / MonitorFromPoint / GetMonitorInfoW / EnumDisplayMonitors.
// Until SetMonitors gives a list (and again after SetMonitors with an empty list or
// ResetMachine), there is one 1920 x 1080 monitor per display device attached to the desktop,
// named after the device: the primary device's monitor at (0, 0), the others to its right in
// device order, each with a work area 40 pixels shorter.
struct Monitor {
    std::u16string deviceName;  // "\\.\DISPLAY1"
    RECT rect{0, 0, 1920, 1080};
    RECT work{0, 0, 1920, 1040};
    bool primary = false;
};
TDN_MACHINE_API void SetMonitors(const std::vector<Monitor>& monitors);
TDN_MACHINE_API std::vector<Monitor> Monitors();
// The handle of monitor `index` of Monitors(); null out of range.
TDN_MACHINE_API HMONITOR MonitorHandle(unsigned index);
// The monitor MonitorFromWindow answers for a window (any non-null value names a window). A
// window without one lies on no monitor.
TDN_MACHINE_API void SetWindowMonitor(HWND window, unsigned monitorIndex);

// Builtin system modules (kernel32.dll, gdi32.dll, user32.dll, dwmapi.dll, version.dll,
// advapi32.dll) resolve their exports from this table. The platform registers its own
// functions; the simulated kernel-mode driver registers the D3DKMT entry points of gdi32.
TDN_MACHINE_API void RegisterBuiltinExport(const char* moduleName, const char* exportName, void* address);
// A hidden export is not found by GetProcAddress until shown again.
TDN_MACHINE_API void HideExport(const char* moduleName, const char* exportName, bool hidden = true);

// Failures, by name and by count: the next `count` matching calls fail after `skip` matching
// calls have succeeded. Each is a rule of the machine's failure switch (win32/failpoints.h),
// the size rule aside.
TDN_MACHINE_API void FailHeapAlloc(unsigned skip, unsigned count = 1);                  // any size
TDN_MACHINE_API void FailHeapAllocOfSize(SIZE_T size, unsigned skip = 0, unsigned count = 1);
TDN_MACHINE_API void FailModuleLoad(const char* fileName, unsigned skip = 0, unsigned count = 1);  // by file name
TDN_MACHINE_API void FailExportLookup(const char* exportName, unsigned skip = 0, unsigned count = 1);
TDN_MACHINE_API void FailTlsAlloc(unsigned skip = 0, unsigned count = 1);
TDN_MACHINE_API void FailThreadStart(unsigned skip = 0, unsigned count = 1);
TDN_MACHINE_API void FailHeapCreate(unsigned skip = 0, unsigned count = 1);
TDN_MACHINE_API void ClearFailures();

// Observation
struct ModuleInfo {
    std::string windowsPath;
    unsigned refCount;
};
TDN_MACHINE_API std::vector<ModuleInfo> LoadedModules();  // loaded (non-builtin) modules
TDN_MACHINE_API unsigned ModuleRefCount(const std::string& fileNameOrPath);  // 0 when not loaded
TDN_MACHINE_API std::vector<std::string> LoadAttempts();  // every path LoadLibrary* resolved or tried, in order
TDN_MACHINE_API void ClearLoadAttempts();
TDN_MACHINE_API SIZE_T HeapBlocksLive(HANDLE heap);  // live blocks of one heap
TDN_MACHINE_API unsigned LiveHeaps();
TDN_MACHINE_API unsigned TlsSlotsInUse();
TDN_MACHINE_API unsigned TlsFreeCalls();
TDN_MACHINE_API unsigned LiveThreads();  // threads started by _beginthreadex that have not ended

// ---------------------------------------------------------------------------------------
// The clock. The performance counter runs at kCounterFrequency. On the manual clock the
// counter moves only when a driving thread reads it (by the read step, default 100 ticks),
// sleeps (by the time slept) or blocks in a wait while a timer is due (to its due time), or
// when AdvanceClock moves it; timers fire as the clock passes their due time, in the thread
// that moved it. SetManualClock makes the calling thread a driving thread; DriveClock makes
// another thread one. Other threads read the manual counter without moving it and sleep in
// real time. ResetMachine puts back the real clock.
constexpr LONGLONG kCounterFrequency = 10000000;
TDN_MACHINE_API void SetManualClock(bool manual, LONGLONG start = 0);
TDN_MACHINE_API void DriveClock(bool drives = true);
TDN_MACHINE_API void SetClockReadStep(LONGLONG ticks);
TDN_MACHINE_API void AdvanceClock(LONGLONG ticks);
TDN_MACHINE_API LONGLONG ClockNow();  // the counter, without moving it
// Called after every move of the manual clock, in the thread that moved it (a test playing
// another process in step with the clock); null removes it.
TDN_MACHINE_API void SetClockWatcher(void (*watcher)(void* context, LONGLONG now), void* context);
// The multimedia timer: timeGetDevCaps answers the periods (or fails); the periods that
// timeBeginPeriod raised less those timeEndPeriod ended, and the calls of each.
TDN_MACHINE_API void SetTimerCaps(bool ok, UINT periodMin = 1, UINT periodMax = 1000000);
TDN_MACHINE_API int TimerPeriodsRaised();
TDN_MACHINE_API unsigned TimeBeginPeriodCalls();
TDN_MACHINE_API unsigned TimeEndPeriodCalls();
// Timer-queue timers: the next `count` CreateTimerQueueTimer calls fail after `skip`; timers
// created and not deleted; callbacks run so far.
TDN_MACHINE_API void FailTimerCreate(unsigned skip = 0, unsigned count = 1);
TDN_MACHINE_API unsigned LiveTimers();
TDN_MACHINE_API unsigned TimerCallbacksRun();

// ---------------------------------------------------------------------------------------
// Keyboard, mouse and windows. A key is down (GetAsyncKeyState bit 15) while the clock lies in
// one of its intervals [from, to); to < 0 means for ever.
TDN_MACHINE_API void AddKeyDown(int virtualKey, LONGLONG from, LONGLONG to = -1);
TDN_MACHINE_API void ClearKeys();
// The windows GetCapture, GetFocus and GetForegroundWindow answer (null by default), the client
// rectangle of every window (GetClientRect fails while it is empty), the window's position on
// the screen (ScreenToClient subtracts it) and the cursor (GetCursorPos fails when unset).
struct WindowFacts {
    HWND capture = nullptr;
    HWND focus = nullptr;
    HWND foreground = nullptr;
    RECT client{0, 0, 0, 0};
    POINT origin{0, 0};
    bool hasCursor = false;
    POINT cursor{0, 0};
};
TDN_MACHINE_API void SetWindowFacts(const WindowFacts& facts);
// Synthetic key events (keybd_event) and tones (Beep), in order.
struct KeyEventRecord {
    BYTE vk;
    BYTE scan;
    DWORD flags;
};
TDN_MACHINE_API std::vector<KeyEventRecord> KeyEvents();
struct ToneRecord {
    DWORD frequency;
    DWORD durationMs;
};
TDN_MACHINE_API std::vector<ToneRecord> Tones();
// Debug output (OutputDebugStringA/W), one entry per call.
TDN_MACHINE_API std::vector<std::string> DebugOutput();
TDN_MACHINE_API void ClearDebugOutput();
// The next `count` pins of a module (GetModuleHandleEx with the pin flag) fail after `skip`.
TDN_MACHINE_API void FailModulePin(unsigned skip = 0, unsigned count = 1);

// XInput: each of the five library names ("xinput1_4.dll" ...) is absent (default) or a system
// module exporting XInputGetState; controller 0 is absent (default) or answers the scripted
// state that holds at the clock's time (the last entry whose time has come).
TDN_MACHINE_API void SetXInputModule(const char* fileName, bool present);
struct PadState {
    LONGLONG from = 0;
    WORD buttons = 0;
    BYTE leftTrigger = 0, rightTrigger = 0;
    SHORT thumbLX = 0, thumbLY = 0, thumbRX = 0, thumbRY = 0;
};
TDN_MACHINE_API void SetPadTimeline(bool connected, const std::vector<PadState>& states = {});
TDN_MACHINE_API unsigned PadReads();
// Removes a builtin module registered with RegisterBuiltinExport (the fixed system modules stay).
TDN_MACHINE_API void RemoveBuiltinModule(const char* moduleName);

// ---------------------------------------------------------------------------------------
// Named sections backed by the page file (CreateFileMappingA with INVALID_HANDLE_VALUE). The
// test plays the other process: SectionBytes gives the section's memory, creating it.
TDN_MACHINE_API BYTE* SectionBytes(const std::string& name, SIZE_T size);
TDN_MACHINE_API void FailSectionCreate(unsigned skip = 0, unsigned count = 1);
TDN_MACHINE_API void FailSectionMap(unsigned skip = 0, unsigned count = 1);
TDN_MACHINE_API unsigned LiveViews();

// Memory another component shares with the process and may take back: revoked memory faults,
// so ReadProcessMemory / WriteProcessMemory on it fail. Shared blocks are whole pages.
TDN_MACHINE_API void* AllocateSharedBlock(SIZE_T size);
TDN_MACHINE_API void RevokeSharedBlock(void* block);

// ---------------------------------------------------------------------------------------
// Serial ports ("\\.\COM1" ...): absent (default), present, busy (opened elsewhere), or
// failing GetCommState / BuildCommDCBA / SetCommState. Overlapped writes stay pending until
// CompleteSerialWrites; their bytes are readable once complete.
enum class SerialPortState { Absent, Present, Busy, GetStateFails, BuildFails, SetStateFails };
TDN_MACHINE_API void SetSerialPort(unsigned number, SerialPortState state);
TDN_MACHINE_API unsigned CompleteSerialWrites(unsigned number);  // the writes completed now
TDN_MACHINE_API unsigned PendingSerialWrites(unsigned number);
TDN_MACHINE_API std::string SerialBytes(unsigned number);
TDN_MACHINE_API DCB SerialSettings(unsigned number);  // as SetCommState left them
TDN_MACHINE_API unsigned SerialOpens(unsigned number);

// UTF-16 helpers for tests and tools.
TDN_MACHINE_API std::u16string Utf16(const std::string& utf8);
TDN_MACHINE_API std::string Utf8(const std::u16string& utf16);

}  // namespace tdnwin32

#endif
