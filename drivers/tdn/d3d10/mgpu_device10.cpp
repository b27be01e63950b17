/*
 * Builds the group device inside memory the runtime owns, takes it apart again, and answers the
 * version questions its settings depend on. BuildMgpuDevice10 zeroes the memory, runs the
 * constructor, then Init, then adds the first state block; a failure in either of the last two
 * goes through AbandonDevice10. State blocks are freed apart from the destructor, which releases
 * workers, event cells, rings and locks in a fixed order. Errors from the entry points meet in
 * SetDdiError, which records them for the thread and tells the runtime.
 */
#include "d3d10/mgpu_device10.h"

#include "base/hash_table.h"
#include "base/heap.h"
#include "base/system_services.h"
#include "core/mgpu_device_init.h"
#include "d3d10/format_translator.h"
#include "d3d10/mgpu_resource10.h"
#include "d3d10/vendor_devices.h"
#include "settings/mgpu_settings.h"
#include "mt/mt_worker_thread.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace tdn {

namespace {

// The kernel-mode driver's interface version from the adapter information, 0 without one.
UINT KmdInterfaceVersion(MgpuAdapter* adapter) {
    const AdapterInfo* info = adapter ? adapter->GetAdapterInfo() : nullptr;
    // Without adapter information, or without the flag that marks the version as present, the
    // result is 0, so every "at least" test built on it answers no.
    return info && (info->Flags & kInfoFlagInterfaceVersion) ? info->KmdInterfaceVersion : 0;
}

// Every state block's stage records are zero-filled 8-aligned blocks; the compute record is the
// larger one.
SIZE_T StageRecordBytes(UINT stage) {
    // The last stage index is the compute stage. A record allocated with the smaller size there
    // would be overrun by code that uses the compute fields.
    return stage == kStateStages - 1 ? sizeof(MgpuComputeStageState) : sizeof(MgpuStageState);
}

void FreeStateBlock(MgpuStateBlock* block) {
    if (!block) return;
    // The block may be only partly built: it was zeroed when allocated, so stages that were not
    // reached are null pointers and not stray ones.
    for (MgpuStageState* stage : block->Stages) FreeAligned(stage);
    FreeAligned(block);
}

void* ZeroedAligned(SIZE_T bytes) {
    void* block = AllocAligned(bytes);
    if (block) std::memset(block, 0, bytes);
    return block;
}

}  // namespace

BOOL IsKmdInterfaceAtLeast2400(MgpuAdapter* adapter) { return KmdInterfaceVersion(adapter) >= 0x2400 ? TRUE : FALSE; }

MgpuDevice10::MgpuDevice10(MgpuAdapter10* adapter, UINT gpuCount) : MgpuDevice(adapter, gpuCount) {
    // Both locks are made before Init runs, because the destructor deletes them even for a device
    // whose initialisation failed.
    InitializeCriticalSection(&CallbackLock);
    InitializeCriticalSection(&DeviceLock);
}

MgpuDevice10::~MgpuDevice10() {
    // The queued presents have run and their ring entries go, while the workers still exist.
    DrainGpuPresents();
    CloseEventCell(DdiPacingEvent);
    DdiPacingEvent = nullptr;
    if (AllocationHandleTable) {
        HashTableDestroy(AllocationHandleTable);
        AllocationHandleTable = nullptr;
    }
    PrivateHeapFree(CreateArgsCopy);
    CreateArgsCopy = nullptr;
    if (EpMtQueue) {
        MtWorkerThread::Destroy(EpMtQueue);
        EpMtQueue = nullptr;
    }
    PrivateHeapFree(DeferredContextSizes);
    DeferredContextSizes = nullptr;
    // The workers end only after the queued presents were drained at the top. What follows frees
    // the class instances, rings and events, which must not happen while a worker may still use
    // them.
    GpuMtDestroyWorkers(&GpuMt);
    ReleaseTlsSlot(LastErrorTls);
    LastErrorTls = nullptr;
    if (OpenNotificationSent) SendThreadingNotification(kEscapeThreadingClose);
    OpenNotificationSent = 0;
    for (GpuShadowState& state : ShadowStates) ShadowFreeClassInstances(&state);
    while (void* mark = PresentMarkRing.Slots ? PresentMarkRing.Pop() : nullptr) PrivateHeapFree(mark);
    PrivateHeapFree(ExtensionGpuState);
    ExtensionGpuState = nullptr;
    ReleaseTlsSlot(ExtensionTls);  // a borrowed index: only the cell goes
    ExtensionTls = nullptr;
    DestroyPresentChainEvents();
    DestroyPresentDoneEvents();
    FreeAligned(ExtResourceRing.Slots);
    ExtResourceRing = {};
    DeleteCriticalSection(&DeviceLock);
    DeleteCriticalSection(&CallbackLock);
    // The ring storage goes last. The marks still held were popped and freed above, because after
    // this their addresses would be lost.
    GpuPresentRing.Free();
    PresentMarkRing.Free();
}

void MgpuDevice10::DeletingDestructor(UINT flags) {
    // The qualified call runs exactly this destructor and leaves the bytes alone. With flags 0 the
    // memory stays with its owner; after this line the object may only be used as an address.
    this->MgpuDevice10::~MgpuDevice10();
    if (flags & 1u) PrivateHeapFree(this, kMgpuDevice10Size);
}

// --- small members -----------------------------------------------------------------------------

MgpuFormatTranslator* MgpuDevice10::CreateFormatTranslator() { return new FormatTranslator10(this); }

BOOL MgpuDevice10::IsKmdVersionAtLeast2200() { return KmdInterfaceVersion(Adapter) >= 0x2200 ? TRUE : FALSE; }

void MgpuDevice10::ResetExtensionState(UINT flags) {
    if (!ExtensionGpuState) return;
    for (UINT k = 0; k < 4; ++k) {
        // Bit k clears state k: flags 0x5 reset states 0 and 2. Bits above 3 are ignored.
        if ((flags >> k) & 1u) ExtensionGpuState[k] = 0;
    }
}

UINT64 MgpuDevice10::GetGpuDevice(UINT gpu) {
    if (gpu >= kMgpuDeviceMaxGpus) return 0;
    // A GPU marked as pending is opened on first use. The handle is read again afterwards, so 0 is
    // returned if the opening left none.
    if (!GpuDeviceHandles[gpu] && HasGpu(PendingGpuMask, gpu)) EnsureGpuDevice(this, gpu);
    return GpuDeviceHandles[gpu];
}

void* MgpuDevice10::PopPresentPrivateData() {
    if (!PresentDataRing) return nullptr;
    EnterCriticalSection(&PresentDataLock);
    // The slots are checked under the lock, in the same hold as the pop, so the ring's storage
    // cannot change in between for others that take this lock.
    void* block = PresentDataRing->Slots ? PresentDataRing->Pop() : nullptr;
    LeaveCriticalSection(&PresentDataLock);
    return block;
}

void MgpuDevice10::TakeRuntimeCallbacks(const D3D10DDIARG_CREATEDEVICE* args) {
    RuntimeCallbacks.hRTDevice = args->hRTDevice.handle;
    RuntimeCallbacks.hRTCoreLayer = args->hRTCoreLayer.handle;
    // Only the addresses of the callback tables are kept, not their contents, so the tables must
    // outlive the device.
    RuntimeCallbacks.KtCallbacks = args->pKTCallbacks;
    RuntimeCallbacks.CoreLayerCallbacks = args->pUMCallbacks;
    RuntimeCallbacks.DxgiCallbacks = args->DXGIBaseDDI.pDXGIBaseCallbacks;
    CreateFlags = args->Flags;
}

void MgpuDevice10::SetDdiError(HRESULT hr) {
    if (LastErrorTls && LastErrorTls->Index != TLS_OUT_OF_INDEXES) {
        // The code is stored in the slot as a pointer-sized number. On 64-bit, E_OUTOFMEMORY is
        // sign-extended to 0xFFFFFFFF8007000E, and the low 32 bits give it back unchanged.
        TlsSetValue(LastErrorTls->Index, reinterpret_cast<void*>(static_cast<INT_PTR>(hr)));
    }
    const D3D10DDI_CORELAYER_DEVICECALLBACKS* core = RuntimeCallbacks.CoreLayerCallbacks;
    if (core && core->pfnSetErrorCb) core->pfnSetErrorCb(D3D10DDI_HRTCORELAYER{RuntimeCallbacks.hRTCoreLayer}, hr);
}

void MgpuDevice10::ShadowSetConstantBuffers(UINT gpu, UINT stage, UINT start, UINT count, const UINT64* buffers,
                                            const UINT* firstConstants, const UINT* numConstants) {
    // The tdn:: prefix selects the free function; without it the name would find this member
    // again. ShadowRecord gives null when the GPU's shadow is off.
    tdn::ShadowSetConstantBuffers(ShadowRecord(gpu), stage, start, count, buffers, firstConstants, numConstants);
}

// --- operations served by the per-GPU dispatch, resources, views and presentation --------------
// Until those exist each one reaches no vendor driver and reports E_NOTIMPL to the runtime.

void MgpuDevice10::NotServed(const char* operation) {
    ReportNotServed("MgpuDevice10::", operation);
    SetDdiError(E_NOTIMPL);
}


// These operations return nothing, so the caller can learn of the refusal only through the error
// that NotServed reports.
void MgpuDevice10::VideoFunc81OnGpu(UINT, void*) { NotServed("VideoFunc81OnGpu"); }
void MgpuDevice10::VideoFunc82OnGpu(UINT, void*) { NotServed("VideoFunc82OnGpu"); }
void MgpuDevice10::VideoFunc84OnGpu(UINT, void*) { NotServed("VideoFunc84OnGpu"); }
void MgpuDevice10::VideoFunc85OnGpu(UINT, void*) { NotServed("VideoFunc85OnGpu"); }
void MgpuDevice10::VideoFunc83OnGpu(UINT, void*) { NotServed("VideoFunc83OnGpu"); }
void MgpuDevice10::VideoFunc86OnGpu(UINT, void*) { NotServed("VideoFunc86OnGpu"); }
void MgpuDevice10::VideoFunc87OnGpu(UINT, void*) { NotServed("VideoFunc87OnGpu"); }
void MgpuDevice10::VideoFunc88OnGpu(UINT, void*) { NotServed("VideoFunc88OnGpu"); }
void MgpuDevice10::VideoFunc89OnGpu(UINT, void*) { NotServed("VideoFunc89OnGpu"); }
void MgpuDevice10::VideoFunc90OnGpu(UINT, void*) { NotServed("VideoFunc90OnGpu"); }
void MgpuDevice10::VideoDecoderBeginFrameWDDM2_4OnGpu(UINT, void*) { NotServed("VideoDecoderBeginFrameWDDM2_4OnGpu"); }
void MgpuDevice10::VideoFunc83WDDM2_4OnGpu(UINT, void*) { NotServed("VideoFunc83WDDM2_4OnGpu"); }
void MgpuDevice10::NegotiateCryptoSessionKeyExchangeWDDM2_4OnGpu(UINT, void*) { NotServed("NegotiateCryptoSessionKeyExchangeWDDM2_4OnGpu"); }
void MgpuDevice10::VideoFunc96OnGpu(UINT, void*) { NotServed("VideoFunc96OnGpu"); }

// --- construction ------------------------------------------------------------------------------

bool CreateFirstStateBlock(MgpuDevice* device) {
    auto* block = static_cast<MgpuStateBlock*>(ZeroedAligned(sizeof(MgpuStateBlock)));
    if (!block) return false;
    for (UINT s = 0; s < kStateStages; ++s) {
        block->Stages[s] = static_cast<MgpuStageState*>(ZeroedAligned(StageRecordBytes(s)));
        if (!block->Stages[s]) {
            FreeStateBlock(block);
            return false;
        }
    }
    // Until the list has taken the block, this function owns it and has to free it on failure. It
    // becomes current only once it is in the list, where FreeStateBlocks will find it.
    if (!device->StateBlocks.PushBack(block)) {
        FreeStateBlock(block);
        return false;
    }
    device->SetCurrentStateBlock(block);
    return true;
}

void FreeStateBlocks(MgpuDevice* device) {
    device->CurrentStateBlock = nullptr;
    while (PtrListNode* n = device->StateBlocks.Head) {
        // The payload is read before the node is removed, as the node may not be used afterwards.
        // The loop takes the head anew each time.
        auto* block = static_cast<MgpuStateBlock*>(n->Payload);
        PtrList::Remove(&device->StateBlocks, n);
        FreeStateBlock(block);
    }
}

namespace {

// Undoes a device whose initialisation failed: the shared teardown (which destroys the vendor
// devices and ends with the destructor), after the state blocks. The runtime keeps the memory.
void AbandonDevice10(MgpuDevice10* device) {
    FreeStateBlocks(device);
    TeardownMgpuDevice(device);
}

}  // namespace

UINT NormaliseDdiInterface(UINT iface) {
    switch (iface) {
        case 0xA0002: case 0xA0004: case 0xA0007: case 0xA000A: return 0xA0002;
        case 0xB0009: case 0xB000A: case 0xB000B: return 0xB000A;
        case 0xB000F: case 0xB0010: case 0xB0020: case 0xB0022: case 0xB0023:
        case 0xB0024: case 0xB0025: case 0xB0026: case 0xB0027: return iface;
        // Unknown values fall back to the lowest interface, so a number newer than the listed ones
        // is treated as 0xA0001 and not as the newest.
        default: return 0xA0001;
    }
}

UINT IsDdiInterfaceAtLeast(UINT iface, UINT level) {
    static constexpr UINT kExact[] = {0xA0001, 0xA0002, 0xB000A};
    static constexpr UINT kAtLeast[] = {0xB000F, 0xB0010, 0xB0020, 0xB0022, 0xB0023, 0xB0024, 0xB0025, 0xB0026};
    if (level < 3) return iface == kExact[level] ? 1 : 0;
    // Only values that normalise to themselves pass. Level 3 stands for 0xB000F, so 0xB0010 gives
    // 1, while 0xB0011 gives 0 although it is larger.
    if (level <= 10) return NormaliseDdiInterface(iface) == iface && iface >= kAtLeast[level - 3] ? 1 : 0;
    if (level == 11) return iface == 0xB0027 ? 1 : 0;
    return 0;
}

UINT ThreadingFlagsFor(UINT ddiInterface, UINT createFlags) {
    if (ddiInterface == 0xA0001) return 0;
    if (ddiInterface == 0xA0002) return 1;
    // Bits 1-3 of the create flags become bits 0-2, and bits 6-7 become bits 3-4: 0x42 gives 1 | 8
    // = 9.
    return ((createFlags >> 1) & 0x7u) | (((createFlags >> 6) & 0x3u) << 3);
}

UINT EpMtPresentDataSizeFor(MgpuAdapter* adapter, UINT givenInterface) {
    if (KmdInterfaceVersion(adapter) >= 0x2200) return 0;
    const UINT major = givenInterface >> 16, minor = givenInterface & 0xFFFFu;
    // The limit lies at major 11, minor 14: 0xB000B (11, 11) gives 672 and 0xB000F (11, 15) gives
    // 1496.
    return major < 11 || (major == 11 && minor < 14) ? 672 : 1496;
}

BOOL NeedsDeviceLock(MgpuDevice10* device) {
    auto* adapter = static_cast<MgpuAdapter10*>(device->Adapter);
    const BOOL kmd2000 = MgpuAdapter::IsKmdInterfaceAtLeast2000(adapter);
    if (device->DdiInterface < 0xB000A && device->SettingsWord(MgpuSettings::EpMtEnable) &&
        device->SettingsWord(MgpuSettings::EpMtLockedMode)) return TRUE;
    // From 0xB000A on, a threading-capable adapter needs the lock unless create flag 0x10 is set;
    // a kernel interface of at least 0x2000 overrules that flag. The last line adds devices with a
    // GPU monitor.
    if (device->DdiInterface >= 0xB000A && adapter && (adapter->ThreadingCaps & 1u) &&
        (kmd2000 || !(device->CreateFlags & 0x10u)))
        return TRUE;
    return device->HasGpuMonitor() || kmd2000;
}

UINT MgpuDevice10::DestroyDeviceOnGpu(UINT gpu) {
    if (gpu >= kMgpuDeviceMaxGpus || !GpuDeviceHandles[gpu]) return 1;
    void* block = reinterpret_cast<void*>(GpuDeviceHandles[gpu]);
    const auto* funcs = reinterpret_cast<const D3D10DDI_DEVICEFUNCS*>(GpuDeviceFuncs[gpu]);
    // The handle is the address of the vendor's own block, so the vendor has to finish with it
    // before the memory is freed. Zeroing the handle afterwards makes a second call answer 1.
    if (funcs->pfnDestroyDevice) funcs->pfnDestroyDevice(D3D10DDI_HDEVICE{block});
    FreeAligned(block);
    GpuDeviceHandles[gpu] = 0;
    return 0;
}

HRESULT BuildMgpuDevice10(MgpuAdapter10* adapter, D3D10DDIARG_CREATEDEVICE* args) {
    void* memory = args->hDrvDevice.pDrvPrivate;
    // The constructor expects zero-filled memory. Building at the very start of hDrvDevice lets
    // FromHandle turn the runtime's handle back into the device with a plain cast.
    std::memset(memory, 0, kMgpuDevice10Size);
    auto* device = new (memory) MgpuDevice10(adapter, adapter->GpuCount);
    RegisterResourceServices10();

    if (device->Init(args, &adapter->QopServices, adapter->Mode) != 0) {
        AbandonDevice10(device);
        return E_FAIL;
    }
    // A device without its first state block and every stage record would fault at the first
    // state call: it is not handed out.
    if (!CreateFirstStateBlock(device)) {
        AbandonDevice10(device);
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

}  // namespace tdn
