// The limiter's device hooks: set-up through the kernel driver's escapes, the settings of a
// device, and the begin and end of each present.
#include "adapter/adapter_base.h"
#include "adapter/mgpu_adapter.h"
#include "adapter/probe.h"
#include "limiter/tarso.h"
#include "settings/app_profile.h"
#include "settings/mgpu_settings.h"

#include <cstring>

namespace tdn {
namespace {

// Connects each device to the limiter and drives it around every present. TarsoInitDevice asks the
// kernel driver by escape for the address of two shared words and, on newer drivers, a timestamp
// slot. TarsoFrameBegin reads those words, reapplies the settings when the sequence number has
// changed, polls the toggle and notes the entry time; TarsoFrameEnd then runs the limiter and
// writes the time to the slot. Without the shared words TarsoFrameBegin does nothing, so set-up
// has to come first. The global settings are guarded by TarsoLock.
constexpr UINT kEscapeCode = 0x3007703;
constexpr UINT kInfoFlagNoLimiter = 1u << 7;

void Put32(BYTE* p, UINT v) { std::memcpy(p, &v, 4); }

// Sends the escape of one sub-code; the address it answers, or null.
void* AskAddress(TarsoDeviceState* device, UINT subCode, UINT gpu0Foreign) {
    BYTE packet[kTarsoEscapeBytes];
    TarsoBuildEscape(packet, subCode, gpu0Foreign);
    // The packet is both request and answer, and a status other than 0 counts as failure.
    if (!device->Escape || device->Escape(device->Device, packet, kTarsoEscapeBytes, 0) != 0) return nullptr;
    UINT64 address;
    std::memcpy(&address, packet + 276, 8);
    return reinterpret_cast<void*>(uintptr_t(address));
}

// The two shared words, read with access faults caught: a fault drops the device's pointer.
void ReadSharedWords(TarsoDeviceState* device, UINT* sequence, UINT* stateBits) {
    UINT words[2] = {0, 0};
    UINT* shared = *device->TarsoSharedState;
    SIZE_T read = 0;
    // Reading the own process through this call turns a bad address into a failure result instead
    // of an access violation. The words then count as zero, and later frames stop at the null
    // pointer.
    if (shared && !ReadProcessMemory(GetCurrentProcess(), shared, words, sizeof words, &read)) {
        *device->TarsoSharedState = nullptr;
        words[0] = words[1] = 0;
    }
    *sequence = words[0];
    *stateBits = words[1];
}

void TarsoStart() {
    LARGE_INTEGER f;
    Tarso.Frequency = QueryPerformanceFrequency(&f) ? f.QuadPart : 0;
    TarsoLoadSettings();
}

}  // namespace

void TarsoBuildEscape(BYTE (&packet)[kTarsoEscapeBytes], UINT subCode, UINT gpu0Foreign) {
    // Clearing everything also clears the answer field at offset 276, so an escape that succeeds
    // without filling it in yields a null address.
    std::memset(packet, 0, sizeof packet);
    Put32(packet + 0, 2);
    Put32(packet + 4, 0x10002);
    Put32(packet + 12, gpu0Foreign & 1);
    Put32(packet + 72, 264);
    Put32(packet + 76, 128);
    Put32(packet + 80, 0x10000);
    Put32(packet + 84, kEscapeCode);
    Put32(packet + 88, 3);
    Put32(packet + 204, 64);
    Put32(packet + 208, subCode);
    Put32(packet + 272, 64);
}

UINT64 TarsoCounterMicroseconds(UINT64 counter, INT64 frequency) {
    if (frequency == 0) return 0;
    // Multiplying first keeps the fraction of a second: 25 ticks at 10,000,000 per second give 2
    // microseconds, where dividing first would give 0.
    return counter * 1000000ull / UINT64(frequency);
}

void TarsoInitDevice(TarsoDeviceState* device) {
    MgpuSettings* settings = device->Settings;
    if (!settings || settings->Word(MgpuSettings::TarsoEnable) != 1) return;
    AdapterBase* adapter = device->Adapter;
    AdapterInfo* info = adapter ? adapter->GetAdapterInfo() : nullptr;
    if (info && (info->Flags & kInfoFlagNoLimiter)) return;
    MgpuConfig* config = adapter ? adapter->GetConfig() : nullptr;
    UINT foreign = config ? (config->Flags & kMgpuConfigGpu0Foreign) : 0;
    void* words = AskAddress(device, kTarsoSubSharedWords, foreign);
    void* slot = nullptr;
    // The slot is optional: it stays null on older drivers or after a failed escape, and
    // TarsoFrameEnd then skips the write.
    if (settings->DriverVersionAtLeast(2018, 0)) slot = AskAddress(device, kTarsoSubTimestampSlot, foreign);
    if (!words) return;
    *device->TarsoSharedState = static_cast<UINT*>(words);
    *device->TarsoTimestampSlot = static_cast<UINT64*>(slot);
    *device->TarsoLastSequence = 0xFFFFFFFFu;
    // Passing true lets a device created later refresh the profile without restarting a limiter
    // the user has paused.
    TarsoApplyDeviceSettings(settings, true);
}

void TarsoApplyDeviceSettings(MgpuSettings* settings, bool onlyOnce) {
    // TarsoFrameBegin calls this while already holding the lock, which works because a critical
    // section can be entered again by its owner.
    EnterCriticalSection(&TarsoLock);
    if (!Tarso.TarsoDisabled) {
        Tarso.Profile.Enable = settings->Word(MgpuSettings::TarsoProfileEnable) != 0 ? 1 : 0;
        Tarso.Profile.Level = settings->Word(MgpuSettings::TarsoLevel);
        Tarso.Profile.MinFramerate = settings->Word(MgpuSettings::TarsoMinFramerate);
        Tarso.Profile.MaxFramerate = settings->Word(MgpuSettings::TarsoMaxFramerate);
        Tarso.Profile.LoadingScreenDrawsThresh = settings->Word(MgpuSettings::TarsoLoadingScreenDrawsThresh);
        TarsoApplyProfile(&Tarso.Profile);
        if (!(onlyOnce && Tarso.TarsoFirstApplyDone)) {
            // This flag makes the next TarsoPollToggle with the limiter enabled clear the pause,
            // so it is set only when a restart is wanted.
            Tarso.TarsoSettingsApplied = 1;
            Tarso.TarsoFirstApplyDone = 1;
        }
    }
    LeaveCriticalSection(&TarsoLock);
}

void TarsoFrameBegin(TarsoDeviceState* device, UINT drawCount) {
    if (drawCount == 0 || !*device->TarsoSharedState) return;
    UINT sequence, stateBits;
    ReadSharedWords(device, &sequence, &stateBits);
    EnterCriticalSection(&TarsoLock);
    // The heavy work of reloading the profile and settings runs only when the sequence differs
    // from the last one handled.
    if (sequence != *device->TarsoLastSequence) {
        MgpuSettings* settings = device->Settings;
        if (settings->AppProfile) settings->AppProfile->LoadTarsoSettings(3);
        settings->ApplyTarsoProfile();
        // Index 1 is asked first, and index 0 only if that gives zero. A non-zero override enables
        // the limiter even when bit 0 of the shared state is clear.
        UINT override = TarsoReadGlobalOverride(1) ? 1u : TarsoReadGlobalOverride(0);
        UINT enabled = (stateBits & 1) || override ? 1u : 0u;
        Tarso.TarsoEnableAllowed = enabled;
        *device->TarsoEnabled = enabled;
        TarsoApplyDeviceSettings(settings, false);
        if (!Tarso.TarsoDisabled) {
            TarsoLoadSettings();
            Tarso.TarsoSettingsApplied = 1;
            Tarso.TarsoFirstApplyDone = 1;
        }
        *device->TarsoLastSequence = sequence;
    }
    UINT active = Tarso.ProfileEnable && *device->TarsoEnabled ? 1u : 0u;
    // TarsoFrameActive still holds the previous frame's value. On the frame where the device turns
    // inactive it is still 1, so the toggle is polled once more and can see the switch-off; later
    // frames leave here.
    if (!active && *device->TarsoFrameActive == 0) {
        LeaveCriticalSection(&TarsoLock);
        return;
    }
    if (!Tarso.TarsoDisabled) {
        // The counter frequency must be known before the poll below, which may start the listener
        // that uses it.
        if (!Tarso.TarsoStarted) {
            Tarso.TarsoStarted = 1;
            TarsoStart();
        }
        TarsoPollToggle();
        // Taken after the poll, so the time spent polling is not part of TIME_INSIDE_PRESENT.
        Tarso.PresentEntryTime = TarsoCounter();
    }
    *device->TarsoFrameActive = active;
    LeaveCriticalSection(&TarsoLock);
}

void TarsoFrameEnd(TarsoDeviceState* device, UINT drawCount) {
    if (drawCount == 0) return;
    EnterCriticalSection(&TarsoLock);
    bool run = Tarso.ProfileEnable && *device->TarsoEnabled;
    // The lock is released before TarsoOnFrame, so the listener thread is not shut out by this
    // function while the frame is handled.
    LeaveCriticalSection(&TarsoLock);
    if (!run) return;
    TarsoOnFrame(drawCount);
    UINT64* slot = *device->TarsoTimestampSlot;
    if (slot) {
        UINT64 us = TarsoCounterMicroseconds(UINT64(TarsoCounter()), *device->QpcFrequency);
        SIZE_T written = 0;
        // A failed write drops the slot, and later frames no longer try it.
        if (!WriteProcessMemory(GetCurrentProcess(), slot, &us, sizeof us, &written)) *device->TarsoTimestampSlot = nullptr;
    }
}

}  // namespace tdn
