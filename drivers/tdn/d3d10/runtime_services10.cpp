// The device's services built on the runtime's callbacks: kernel escapes (and the escapes the
// device sends of its own), synchronisation objects, and the small answers about the
// callbacks, the video tables and the runtime's context handle.
#include "d3d10/callback_hooks.h"
#include "d3d10/gpu_monitor.h"
#include "d3d10/mgpu_device10.h"
#include "d3d10/mgpu_resource10.h"

#include "adapter/private_data.h"
#include "core/mgpu_policy.h"
#include "core/mgpu_query.h"
#include "core/mgpu_sync_object.h"

#include "base/heap.h"
#include "base/kmt_adapter.h"
#include "base/system_services.h"
#include "settings/app_profile.h"
#include "settings/mgpu_settings.h"
#include "ddi/d3dddi_sync.h"

#include <cstring>

namespace tdn {

namespace {

constexpr UINT kInterface11_0 = 0xB000A;
constexpr UINT kInterface11_1 = 0xB000F;
constexpr UINT kInterfaceWddm1_3 = 0xB0010;

// Device-level packets give their byte count less 76 in the size word.
constexpr UINT kDeviceSizeWordBias = 76;

// Slots of HookedKtCallbacks. HookedKt casts the entry to whatever type the caller names, so a
// wrong index here calls a function with the wrong signature.
constexpr UINT kKtCreateSync = 16;
constexpr UINT kKtDestroySync = 17;
constexpr UINT kKtCreateSync2 = 24;
constexpr UINT kKtWaitSync2 = 25;
constexpr UINT kKtSignalSync2 = 26;

// Copying with memcpy lets a word go to any offset whatever its alignment. There is no bounds
// check: the caller keeps offset plus size inside the block.
void Put32(BYTE* p, SIZE_T offset, UINT value) { std::memcpy(p + offset, &value, sizeof value); }
void Put64(BYTE* p, SIZE_T offset, UINT64 value) { std::memcpy(p + offset, &value, sizeof value); }

// The device-level escape packet: the header words, then `inSize` input bytes with the output
// size 0 behind them; every other byte zero.
void FillDevicePacket(BYTE* p, UINT code, UINT targetFlags, UINT sizeWord, UINT inSize) {
    // Only the header words are stored here. The zero bytes the layout asks for, the output size
    // among them, must already be in the block.
    Put32(p, offsetof(DriverEscapePacket, Version), DriverEscapePacket::kVersion);
    Put32(p, offsetof(DriverEscapePacket, Interface), DriverEscapePacket::kInterface);
    Put32(p, offsetof(DriverEscapePacket, TargetFlags), targetFlags);
    Put32(p, offsetof(DriverEscapePacket, SizeWord), sizeWord);
    Put32(p, offsetof(DriverEscapePacket, HeaderSize), DriverEscapePacket::kHeaderSize);
    Put32(p, offsetof(DriverEscapePacket, HeaderVersion), DriverEscapePacket::kHeaderVersion);
    Put32(p, offsetof(DriverEscapePacket, EscapeCode), code);
    Put32(p, offsetof(DriverEscapePacket, InputSize), inSize);
}

// Sends a packet through slot 165 and frees it; the answer is not used.
void SendPacket(MgpuDevice10* device, BYTE* packet, UINT size) {
    // Both trailing words are zero, so Escape sets neither of its flags and passes no context. The
    // packet is freed even when the escape fails, so the caller must not touch it afterwards.
    const MgpuEscapeRequest request = {packet, size, 0, 0};
    device->Escape(&request);
    PrivateHeapFree(packet);
}

// Up to `chars` characters of `text` at `out`, lower-cased when asked; the rest stays zero.
void PutWide(BYTE* out, const WCHAR* text, UINT chars, bool lower) {
    // A null text writes nothing. A text of `chars` characters or more fills the field with no
    // terminator: with 64, a 70-character name is cut to 64 characters in 128 bytes. Lower-casing
    // touches only A to Z.
    for (UINT i = 0; text && i < chars && text[i]; ++i) {
        WCHAR c = text[i];
        if (lower && c >= u'A' && c <= u'Z') c = WCHAR(c - u'A' + u'a');
        std::memcpy(out + SIZE_T(i) * sizeof(WCHAR), &c, sizeof c);
    }
}

const AppProfile* ProfileOf(const MgpuDevice10* device) {
    const MgpuSettings* settings = device->Adapter ? device->Adapter->Settings : nullptr;
    return settings ? settings->AppProfile : nullptr;
}

template <typename Fn>
Fn HookedKt(MgpuDevice10* device, UINT index) {
    // An empty slot comes back as null, which the callers test before they call.
    return reinterpret_cast<Fn>(device->HookedKtCallbacks[index]);
}

// The runtime's kernel-thunk entry, null without one.
template <typename Fn>
Fn RuntimeKt(const MgpuDevice10* device, Fn D3DDDI_DEVICECALLBACKS::*member) {
    const D3DDDI_DEVICECALLBACKS* kt = device->RuntimeCallbacks.KtCallbacks;
    return kt ? kt->*member : nullptr;
}

// The two synchronisation-object creations: kinds 1 and 2 in either form, kind 3 only in the
// second; any other kind (or none) asks for type 0.
template <typename Info>
void DescribeSyncObject(Info* info, const MgpuSyncObjectRequest* request, bool second, UINT64 value) {
    // Without a request the info keeps the zeros of the caller's record, which is the type 0 case.
    if (!request) return;
    switch (request->Kind) {
        case kSyncRequestMutex:
            info->Type = D3DDDI_SYNCHRONIZATION_MUTEX;
            // Second is the initial state for a mutex but the initial count for a semaphore; First
            // is read only for the semaphore, as its maximum.
            info->SynchronizationMutex.InitialState = BOOL(request->Second);
            break;
        case kSyncRequestSemaphore:
            info->Type = D3DDDI_SEMAPHORE;
            info->Semaphore.MaxCount = request->First;
            info->Semaphore.InitialCount = request->Second;
            break;
        case kSyncRequestCpuNotification:
            // The first form's info type has no CPUNotification member, so for that type the
            // branch is compiled out. A plain `if` on `second` would not build.
            if constexpr (requires { info->CPUNotification.Event; }) {
                if (second) {
                    info->Type = D3DDDI_CPU_NOTIFICATION;
                    info->CPUNotification.Event = reinterpret_cast<HANDLE>(UINT_PTR(value));
                }
            }
            break;
        default: break;
    }
}

// A runtime callback with the runtime's device handle under the skippable callback lock of a
// kind: 0 success, 1 failure or no callback.
template <typename Fn, typename Record>
UINT CallRuntimeLocked(MgpuDevice10* device, Fn runtime, UINT kind, const Record& cb) {
    // Tested before the lock is entered, so a missing callback costs no lock and needs no unlock.
    if (!runtime) return 1;
    // The lock may be skipped, so what was really done is kept and handed to LeaveCallbackLock,
    // which must not release a lock that was never taken.
    const bool locked = EnterCallbackLock(device, kind);
    const HRESULT hr = runtime(device->RuntimeCallbacks.hRTDevice, &cb);
    LeaveCallbackLock(device, locked);
    // Any result but S_OK counts as failure, including other success codes such as S_FALSE.
    return hr == S_OK ? 0 : 1;
}

// A wait or signal of the second form on one object, through the device's own hook (which
// takes the callback lock): 0 success, 1 failure or no hook.
template <typename Fn, typename Record>
UINT CallSecondFormHook(MgpuDevice10* device, UINT index, D3DKMT_HANDLE object, UINT64 context) {
    const auto hook = HookedKt<Fn>(device, index);
    if (!hook) return 1;
    // The hook takes the callback lock itself, so none is entered here. The handle lies in the
    // record's own array, and one object is passed per call.
    Record cb = {};
    cb.hContext = reinterpret_cast<HANDLE>(UINT_PTR(context));
    cb.ObjectCount = 1;
    cb.ObjectHandleArray[0] = object;
    return hook(device, &cb) == S_OK ? 0 : 1;
}

}  // namespace

// --- present private data ------------------------------------------------------------------------

namespace {

// One call of the runtime's present-data callback under the callback lock; the size it reports
// is left in the request.
HRESULT FetchPresentData(MgpuDevice10* device, PFND3DDDI_GETRESOURCEPRESENTPRIVATEDRIVERDATACB get,
                         D3DDDI_GETRESOURCEPRESENTPRIVATEDRIVERDATA* request) {
    const bool locked = EnterCallbackLock(device, 0);
    const HRESULT hr = get(device->RuntimeCallbacks.hRTDevice, request);
    LeaveCallbackLock(device, locked);
    return hr;
}

}  // namespace

// Asks the runtime for the private data of the resource's first allocation on GPU 0. The size is
// both the room on entry and the answer on return; 0 means success and 1 failure.
UINT MgpuDevice10::GetPresentPrivateData(MgpuResource* resource, void* buffer, UINT* size) {
    const auto get = RuntimeKt(this, &D3DDDI_DEVICECALLBACKS::pfnGetResourcePresentPrivateDriverDataCb);
    MgpuAllocation* allocation = resource ? resource->GetAllocation(0, 0) : nullptr;
    if (!get || !allocation || !size) return 1;
    // The cast needs an allocation of the D3D10/11 class. The handle is the one kept in its saved
    // allocation info, so that must have been filled before.
    const D3DKMT_HANDLE handle = static_cast<MgpuAllocation10*>(allocation)->SavedAllocationInfo.hAllocation;
    const UINT wanted = *size;
    D3DDDI_GETRESOURCEPRESENTPRIVATEDRIVERDATA request = {handle, wanted, buffer};
    HRESULT hr = FetchPresentData(this, get, &request);
    // Zero room is a size query: the reported size is handed back, and the callback's result is
    // not consulted.
    if (wanted == 0) {
        *size = request.PrivateDriverDataSize;
        return 0;
    }
    const UINT reported = request.PrivateDriverDataSize;
    // The report fits the room, so no second fetch is needed.
    if (reported <= wanted) {
        if (reported == 0 && hr == S_OK) *size = 0;
        return hr == S_OK ? 0 : 1;
    }
    // More data than room: fetch it whole, then keep the tail (the head for an allocation list).
    if (!buffer) return 1;
    BYTE* whole = static_cast<BYTE*>(PrivateHeapAlloc(reported));
    if (!whole) return 1;
    // The request is rebuilt in full because the first call overwrote its size with the reported
    // one.
    request = {handle, reported, whole};
    hr = FetchPresentData(this, get, &request);
    if (hr == S_OK) {
        // The second answer's size counts, and no copy reaches past either buffer.
        const UINT have = request.PrivateDriverDataSize < reported ? request.PrivateDriverDataSize : reported;
        // With room for 64 and 100 bytes reported, have is 100 and n is 64: the copy starts at
        // byte 100 - 64 = 36, or at 0 for an allocation list. Should the second answer shrink to
        // 40, n is 40 and the copy starts at 0 either way.
        const UINT n = have < wanted ? have : wanted;
        const bool head = (resource->Desc.ResourceFlags & kResFlagAllocationList) != 0;
        std::memcpy(buffer, whole + (head ? 0 : have - n), n);
        *size = n;
    }
    PrivateHeapFree(whole);
    return hr == S_OK ? 0 : 1;
}

// --- allocations with a private header, timestamp frequencies -----------------------------------

D3DKMT_HANDLE MgpuDevice10::AllocateWithPrivateHeader(UINT headerWord, const void* privateData, UINT privateSize,
                                                      void* resourcePrivateData, UINT resourcePrivateSize) {
    const auto allocate = RuntimeKt(this, &D3DDDI_DEVICECALLBACKS::pfnAllocateCb);
    // The header word and checksum are written into a whole trailer, never past the caller's block.
    if (!allocate || !resourcePrivateData || resourcePrivateSize < sizeof(PrivateDataTrailer)) return 0;
    // The trailer structure lies at the very start of the caller's block, which is changed in
    // place and then passed on as the resource's private data.
    auto* trailer = static_cast<PrivateDataTrailer*>(resourcePrivateData);
    trailer->GpuIndex = headerWord;
    // Sealed only after the header word is stored; a later change to the trailer would leave the
    // checksum out of date.
    SealPrivateDataTrailer(trailer);
    D3DDDI_ALLOCATIONINFO info = {};
    info.pPrivateDriverData = const_cast<void*>(privateData);
    info.PrivateDriverDataSize = privateSize;
    D3DDDICB_ALLOCATE request = {};
    request.pPrivateDriverData = resourcePrivateData;
    request.PrivateDriverDataSize = resourcePrivateSize;
    request.NumAllocations = 1;
    request.pAllocationInfo = &info;
    if (allocate(RuntimeCallbacks.hRTDevice, &request) != S_OK) return 0;
    // The runtime writes the new handle into the info record that pAllocationInfo points at. A
    // return of 0 stands for failure.
    return info.hAllocation;
}

UINT MgpuDevice10::QueryTimestampFrequencies(UINT64* frequencies) {
    constexpr UINT kTimestampDisjoint = 3;
    constexpr UINT kDisjointBytes = 16;
    constexpr UINT kStillDrawing = 3;
    // No query is made without a policy, because the policy is called without a test when the
    // query is destroyed below.
    MgpuQuery* query = Policy ? MgpuQuery::Allocate() : nullptr;
    if (!query) return 1;
    const MgpuQueryDesc desc = {kTimestampDisjoint, 0, 0, 0, 0xFF000000u};
    if (!MgpuQuery::Create(query, this, &desc)) {
        MgpuQuery::Destroy(query, this);
        return 1;
    }
    // Stays 1 when the adapter's mask names none of the GPUs, so the caller never takes an
    // unfilled array for an answer.
    UINT result = 1;
    const UINT adapterMask = Adapter ? Adapter->GpuMask : 0u;
    for (UINT g = 0; g < GpuCount() && g < kMgpuDeviceMaxGpus; ++g) {
        if (!HasGpu(adapterMask, g)) continue;
        MgpuQueryCall call = {query, nullptr};
        // Begin and end follow each other directly, since only the frequency is wanted and not an
        // interval.
        QueryBeginOnGpu(g, &call);
        QueryEndOnGpu(g, &call);
        GpuMtWaitIdle(&GpuMt, g);
        // A timestamp-disjoint answer is a 64-bit frequency followed by the disjoint flag, padded
        // to 16 bytes. Only the first 8 bytes are passed on, and the flag is not looked at.
        alignas(8) BYTE data[kDisjointBytes] = {};
        MgpuQueryDataRequest request = {data, kDisjointBytes, 0};
        call.Arg = &request;
        result = QueryGetDataOnGpu(g, &call);
        // The GPU may not have reached the end yet: asked again until it answers, for no
        // longer than a cross-GPU wait may last.
        const ULONGLONG deadline = GetTickCount64() + CrossGpuWaitLimitMs();
        while (result == kStillDrawing && GetTickCount64() < deadline) {
            // Gives up the rest of the time slice between tries. If the deadline passes, the
            // still-drawing code stays in the result and is returned as a failure.
            Sleep(0);
            result = QueryGetDataOnGpu(g, &call);
        }
        // The first GPU that fails ends the loop; frequencies of earlier GPUs stay written. The
        // array is indexed by GPU number, not packed, so entries of GPUs outside the mask are left
        // as they were.
        if (result != 0) break;
        if (frequencies) std::memcpy(&frequencies[g], data, sizeof(UINT64));
    }
    // The policy hears of the destruction while the query still exists. This runs after a failed
    // GPU too, as the loop is left by break and not by return.
    Policy->OnObjectDestroy(query);
    MgpuQuery::Destroy(query, this);
    return result;
}

// --- escapes -------------------------------------------------------------------------------------

UINT MgpuDevice10::Escape(const MgpuEscapeRequest* request) {
    auto* adapter = static_cast<MgpuAdapter10*>(Adapter);
    const PFND3DDDI_ESCAPECB escape = RuntimeKt(this, &D3DDDI_DEVICECALLBACKS::pfnEscapeCb);
    if (!escape || !adapter || !request) return 1;
    D3DDDICB_ESCAPE e = {};
    e.hDevice = RuntimeCallbacks.hRTDevice;
    // Bit 0 of the request's flags becomes HardwareAccess and bit 1 ChangeFrameLatency: a value of
    // 2 sets only the latter. Higher bits are dropped.
    e.Flags.HardwareAccess = request->Flags & 1u;
    e.Flags.ChangeFrameLatency = (request->Flags >> 1) & 1u;
    e.pPrivateDriverData = request->Data;
    e.PrivateDriverDataSize = request->Size;
    e.hContext = reinterpret_cast<HANDLE>(UINT_PTR(request->Context));
    const bool locked = EnterCallbackLock(this, 0);
    // The escape callback takes the runtime's adapter handle first, unlike the other callbacks
    // here; the device goes in the record's hDevice.
    const HRESULT hr = escape(adapter->RuntimeAdapter, &e);
    LeaveCallbackLock(this, locked);
    return hr == S_OK ? 0 : 1;
}

void MgpuDevice10::SendThreadingNotification(UINT code) {
    constexpr UINT kBytes = 340;
    auto* p = static_cast<BYTE*>(PrivateHeapAlloc(kBytes));
    if (!p) return;
    const UINT gpu0Foreign = Adapter ? Adapter->Config.Flags & kMgpuConfigGpu0Foreign : 0u;
    // The size word comes to 340 - 76 = 264. The target flags are either 0 or the adapter's
    // foreign-GPU-0 bit, passed on unshifted.
    FillDevicePacket(p, code, gpu0Foreign, kBytes - kDeviceSizeWordBias, 1);
    Put32(p, DriverEscapePacket::kInputOffset, 5);
    SendPacket(this, p, kBytes);
}

void MgpuDevice10::SendAppStateEscape(UINT kind) {
    // Kind 1 carries an extra block with two event handles ahead of the body, so both its packet
    // and its input are 124 bytes longer: 584 against 460, and 336 against 212.
    const UINT bytes = kind == 1 ? 584 : 460;
    auto* p = static_cast<BYTE*>(PrivateHeapAlloc(bytes));
    if (!p) return;
    FillDevicePacket(p, kEscapeGpuState, 0, bytes, kind == 1 ? 336 : 212);
    BYTE* in = p + DriverEscapePacket::kInputOffset;
    Put32(in, 0, 16);
    Put32(in, 4, kSubCodeAppState);
    SIZE_T body = 224;
    if (kind == 1) {
        Put32(p, 224, 320);
        // The events are widened to 64 bits, so the layout is the same in a 32-bit process. They
        // are read as they stand now, so the monitor's events must exist before this packet is
        // sent.
        Put64(p, 232, UINT64(UINT_PTR(GpuMonitorEvents[kMonitorMoveToGpu0Event])));
        Put64(p, 240, UINT64(UINT_PTR(GpuMonitorEvents[kMonitorMoveToGpu1Event])));
        body = 248;
    }
    // The same body follows at 224 or, behind the event block, at 248. Its last word ends at body
    // + 204, that is 428 of 460 bytes or 452 of 584.
    BYTE* b = p + body;
    Put32(b, 0, 196);
    const AppProfile* profile = ProfileOf(this);
    if (profile) {
        // The fields adjoin: 64 characters take bytes 4 to 131, 24 more take 132 to 179, and the
        // flags follow at 180. Longer limits would run into the next field. Without a profile both
        // stay zero.
        PutWide(b + 4, profile->ExeFileName, 64, true);
        PutWide(b + 132, profile->FileVersion, 24, false);
    }
    // Bit 0x10 is set in every packet; kind 1 with application id 20 gives 0x10 + 0x1 + 0x20 =
    // 0x31.
    UINT flags = 0x10;
    if (profile && profile->AppId == 20) flags |= 0x1;
    if (kind == 1) flags |= 0x20;
    Put32(b, 180, flags);
    Put32(b, 184, Adapter ? Adapter->GpuMask : 0u);
    Put32(b, 196, 36);
    Put32(b, 200, 36);
    SendPacket(this, p, bytes);
}

void MgpuDevice10::BeginTeardown() { StopGpuMonitor(this); }

// --- synchronisation objects ---------------------------------------------------------------------

BOOL MgpuDevice10::HasSyncObjectCallbacks() {
    const D3DDDI_DEVICECALLBACKS* kt = RuntimeCallbacks.KtCallbacks;
    // All four entries are needed, since an object that could be created but not waited on,
    // signalled or destroyed would be of no use.
    return kt && kt->pfnCreateSynchronizationObjectCb && kt->pfnWaitForSynchronizationObjectCb &&
                   kt->pfnSignalSynchronizationObjectCb && kt->pfnDestroySynchronizationObjectCb
               ? TRUE
               : FALSE;
}

BOOL MgpuDevice10::HasSyncObject2Callbacks() {
    // Either condition is enough: a recent DDI interface or Windows 10. Only when both are missing
    // is the answer no without a look at the table.
    if (!IsDdiInterfaceAtLeast(DdiInterface, 3) && !IsWindowsVersionAtLeast(10, 0)) return FALSE;
    const D3DDDI_DEVICECALLBACKS* kt = RuntimeCallbacks.KtCallbacks;
    return kt && kt->pfnWaitForSynchronizationObject2Cb && kt->pfnSignalSynchronizationObject2Cb ? TRUE : FALSE;
}

D3DKMT_HANDLE MgpuDevice10::CreateSynchronizationObject(const MgpuSyncObjectRequest* request) {
    // Creation and destruction go through the device's hooks, which take this device as their
    // handle, whereas the first form's wait and signal call the runtime with its own device
    // handle. A handle of 0 means failure.
    const auto hook = HookedKt<PFND3DDDI_CREATESYNCHRONIZATIONOBJECTCB>(this, kKtCreateSync);
    if (!hook) return 0;
    D3DDDICB_CREATESYNCHRONIZATIONOBJECT cb = {};
    DescribeSyncObject(&cb.Info, request, false, 0);
    return hook(this, &cb) == S_OK ? cb.hSyncObject : 0u;
}

D3DKMT_HANDLE MgpuDevice10::CreateSynchronizationObject2(const MgpuSyncObjectRequest* request, UINT64 value) {
    const auto hook = HookedKt<PFND3DDDI_CREATESYNCHRONIZATIONOBJECT2CB>(this, kKtCreateSync2);
    if (!hook) return 0;
    D3DDDICB_CREATESYNCHRONIZATIONOBJECT2 cb = {};
    // The value is used only for a CPU notification, as the handle of its event; mutexes and
    // semaphores ignore it.
    DescribeSyncObject(&cb.Info, request, true, value);
    return hook(this, &cb) == S_OK ? cb.hSyncObject : 0u;
}

UINT MgpuDevice10::WaitForSynchronizationObject(D3DKMT_HANDLE object, UINT64 context) {
    D3DDDICB_WAITFORSYNCHRONIZATIONOBJECT cb = {};
    cb.hContext = reinterpret_cast<HANDLE>(UINT_PTR(context));
    cb.ObjectCount = 1;
    // This record holds a pointer and not an array, so it names the by-value parameter, which
    // lives until the call has returned. The signal record below has an array of its own.
    cb.ObjectHandleArray = &object;
    return CallRuntimeLocked(this, RuntimeKt(this, &D3DDDI_DEVICECALLBACKS::pfnWaitForSynchronizationObjectCb),
                             kCallbackKindWait, cb);
}

UINT MgpuDevice10::SignalSynchronizationObject(D3DKMT_HANDLE object, UINT64 context) {
    D3DDDICB_SIGNALSYNCHRONIZATIONOBJECT cb = {};
    cb.hContext = reinterpret_cast<HANDLE>(UINT_PTR(context));
    cb.ObjectCount = 1;
    cb.ObjectHandleArray[0] = object;
    return CallRuntimeLocked(this, RuntimeKt(this, &D3DDDI_DEVICECALLBACKS::pfnSignalSynchronizationObjectCb),
                             kCallbackKindSignal, cb);
}

UINT MgpuDevice10::WaitForSynchronizationObject2(D3DKMT_HANDLE object, UINT64 context) {
    // Enters no callback lock here, unlike the first form, because the hook already does so.
    return CallSecondFormHook<PFND3DDDI_WAITFORSYNCHRONIZATIONOBJECT2CB, D3DDDICB_WAITFORSYNCHRONIZATIONOBJECT2>(
        this, kKtWaitSync2, object, context);
}

UINT MgpuDevice10::SignalSynchronizationObject2(D3DKMT_HANDLE object, UINT64 context) {
    return CallSecondFormHook<PFND3DDDI_SIGNALSYNCHRONIZATIONOBJECT2CB, D3DDDICB_SIGNALSYNCHRONIZATIONOBJECT2>(
        this, kKtSignalSync2, object, context);
}

UINT MgpuDevice10::DestroySynchronizationObject(D3DKMT_HANDLE object) {
    // One destroy entry serves the objects of both creation forms.
    const auto hook = HookedKt<PFND3DDDI_DESTROYSYNCHRONIZATIONOBJECTCB>(this, kKtDestroySync);
    if (!hook) return 1;
    D3DDDICB_DESTROYSYNCHRONIZATIONOBJECT cb = {};
    cb.hSyncObject = object;
    return hook(this, &cb) == S_OK ? 0 : 1;
}

// --- small answers -------------------------------------------------------------------------------

UINT MgpuDevice10::HasVideoFuncsOnGpu(UINT gpu, UINT kind) {
    static constexpr UINT kLevels[] = {3, 5, 6, 9};
    // Both indexes are checked before any table is read. Kind 2, for example, needs interface
    // level 6; below that the answer is 0 even when the GPU's table is filled.
    if (kind >= 4 || gpu >= kShadowGpus) return 0;
    return IsDdiInterfaceAtLeast(DdiInterface, kLevels[kind]) ? GpuVideoFuncs[gpu].GpuVideoFuncsValid : 0u;
}

D3DKMT_HANDLE MgpuDevice10::GetSyncObjectHandle(UINT64 context) {
    // The context is used as a pointer below, so zero is turned away first. Interfaces from
    // 0xB000F on get 0 and the memory is not read.
    if (DdiInterface >= kInterface11_1 || context == 0) return 0;
    D3DKMT_HANDLE handle = 0;
    // Takes the 32-bit handle at byte 8 of the object the context points to, so the context must
    // be a live object's address and not a kernel handle.
    std::memcpy(&handle, reinterpret_cast<const BYTE*>(UINT_PTR(context)) + 8, sizeof handle);
    return handle;
}

UINT64 MgpuDevice10::GetRuntimeContextHandle(UINT, UINT) {
    const auto* object = static_cast<const BYTE*>(RuntimeCallbacks.hRTDevice);
    if (!object) return 0;
    // The handle is read straight out of the runtime's device object, whose layout depends on the
    // interface: 0xB000A reads at 72, 0xB0010 and above at 112, and everything else, 0xB000F
    // included, at 96. A new interface with another layout needs its own offset here.
    SIZE_T offset = 96;
    if (DdiInterface == kInterface11_0) offset = 72;
    if (DdiInterface >= kInterfaceWddm1_3) offset = 112;
    UINT handle = 0;
    std::memcpy(&handle, object + offset, sizeof handle);
    // The 32-bit handle is widened with zeros. Both parameters are ignored, so every GPU gets the
    // same answer.
    return handle;
}

}  // namespace tdn
