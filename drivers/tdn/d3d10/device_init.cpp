// The device's initialisation: the interface it speaks, the runtime's callbacks, the vendor
// devices and the shared part, the workers, the entry set in the runtime's tables, the shadow
// state and the extension channel's thread-local index.
#include "d3d10/callback_hooks.h"
#include "d3d10/device_funcs.h"
#include "d3d10/entry_sets.h"
#include "d3d10/epmt_worker10.h"
#include "d3d10/gpu_monitor.h"
#include "d3d10/mgpu_device10.h"
#include "d3d10/shader_objects10.h"
#include "d3d10/vendor_devices.h"
#include "d3d10/view_objects10.h"

#include "base/hash_table.h"
#include "base/heap.h"
#include "core/mgpu_device_init.h"
#include "core/qop_device.h"
#include "mt/mt_worker_thread.h"
#include "settings/mgpu_settings.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace tdn {

namespace {
// The release of commands a worker takes back unrun, registered by the command formats.
std::atomic<MtDiscardCallback> g_epMtDiscard{nullptr};
}

// The callback is read once, when a device makes its entry-point worker, so it must be registered
// before that; a later change does not reach an existing worker. The atomic makes the store and
// load safe to run on different threads.
void SetEpMtDiscardCallback10(MtDiscardCallback callback) { g_epMtDiscard.store(callback); }
MtDiscardCallback EpMtDiscardCallback10() { return g_epMtDiscard.load(); }

namespace {

constexpr UINT kInterface11_0 = 0xB000A;
constexpr UINT kRuntimeVersionGpuMtOnForeign = 0x2000A;
constexpr UINT kQopExtensionTls = 44;
constexpr UINT kDeferredContextSizesBytes = 64;
constexpr UINT kAllocationHandleBuckets = 9;

// These adapters give the device's idle callbacks the void* signature the worker threads call,
// with the device passed as the context.
void EpMtAfterFlush(void* device) { EpMtIdleCallback(static_cast<MgpuDevice10*>(device)); }
void GpuMtAfterFlush(void* device) { GpuMtIdleCallback(static_cast<MgpuDevice10*>(device)); }
void FreeAlignedValue(void* value) { FreeAligned(value); }

UINT Word(const MgpuDevice10* device, UINT word) { return device->SettingsWord(word); }
// Without an adapter the answer is false, so the device is treated as having no foreign GPU 0.
bool Gpu0Foreign(const MgpuDevice10* device) {
    return device->Adapter && (device->Adapter->Config.Flags & kMgpuConfigGpu0Foreign) != 0;
}

// An array of `count` event cells; false (array freed) when a cell cannot be made.
bool MakeEventCells(EventCellArray* events, UINT count) {
    *events = {};
    // The count is widened before the multiplication so that the size is computed in SIZE_T and
    // cannot wrap at 32 bits.
    events->Cells = static_cast<HANDLE**>(PrivateHeapAlloc(SIZE_T(count) * sizeof(HANDLE*)));
    if (!events->Cells) return false;
    // Count is set before the cells are made, so that DestroyEventCells walks the array after a
    // failure part-way. Releasing it is the caller's task, as CreateGpuMtWorkers does.
    events->Count = count;
    for (UINT i = 0; i < count; ++i) {
        events->Cells[i] = NewEventCell();
        if (!events->Cells[i]) return false;
    }
    return true;
}

// Resetting the array at the end makes a second call a no-op and lets callers read a null Cells as
// "no events".
void DestroyEventCells(EventCellArray* events) {
    if (!events->Cells) return;
    for (UINT i = 0; i < events->Count; ++i) CloseEventCell(events->Cells[i]);
    PrivateHeapFree(events->Cells);
    *events = {};
}

// Step 9: the entry-point worker, when the settings and the application allow one.
void CreateEpMtWorker(MgpuDevice10* device) {
    // Each early return leaves the device without this worker rather than failing initialisation:
    // ChooseEntrySet then sees a null EpMtQueue and picks a set that runs on the calling thread.
    if (Word(device, MgpuSettings::EpMtEnable) == 0 || device->IsThreadingDisabled()) return;
    device->PresentIndex = 0;
    const UINT queuedPresents = Word(device, MgpuSettings::EpMtMaxQueuedPresents);
    // A setting of 0 skips the ring and still makes the worker; a ring that was asked for but
    // cannot be made gives up the worker.
    if (queuedPresents != 0 && !device->PresentMarkRing.Init(queuedPresents)) return;
    device->EpMtQueue = MtWorkerThread::Create(
        Word(device, MgpuSettings::EpMtBatchCount), Word(device, MgpuSettings::EpMtBatchSize),
        Word(device, MgpuSettings::EpMtMaxCommandSize), &EpMtAfterFlush, device, Word(device, MgpuSettings::MtSpinCount),
        Word(device, MgpuSettings::MtWaitTimeoutMs));
    if (!device->EpMtQueue) return;
    // Batches that cannot hold every fixed command would drop calls: no worker then.
    if (device->EpMtQueue->GetMaxCommandSize() < kEpMtLargestFixedPayload) {
        MtWorkerThread::Destroy(device->EpMtQueue);
        device->EpMtQueue = nullptr;
        return;
    }
    // The device is passed as the callback's context. With no callback registered, the worker
    // keeps whatever it does by default.
    if (MtDiscardCallback discard = EpMtDiscardCallback10()) device->EpMtQueue->SetDiscardCallback(discard, device);
    device->RotateBatchId = 0;
    if (Word(device, MgpuSettings::DeferredContextSizing) != 0) {
        auto* sizes = static_cast<UINT*>(PrivateHeapAlloc(kDeferredContextSizesBytes));
        // When the allocation fails, null is stored and the worker stays; the sizes are not
        // essential to it.
        if (sizes) {
            sizes[0] = Word(device, MgpuSettings::EpMtBatchSize);
            sizes[1] = Word(device, MgpuSettings::EpMtBatchCount);
        }
        device->DeferredContextSizes = sizes;
    }
}

// Step 11: pacing stays off; the device starts without the pacing event.
void DdiPacingInit(MgpuDevice10* device) { device->DdiPacingEvent = nullptr; }

// Step 12, in AFR: the table of allocation handles the allocation hooks add to.
void CreateAllocationHandleTable(MgpuDevice10* device) {
    // The table is given FreeAlignedValue, so a value put into it must be memory that FreeAligned
    // can release.
    const HashTableDesc desc = {0, 1, 4, 0, kAllocationHandleBuckets, 0, &FreeAlignedValue};
    device->AllocationHandleTable = HashTableCreate(&desc);
}

// Step 16: only GPU 0 keeps a shadow, and only where GPU 0 is another maker's.
void InitShadowStates(MgpuDevice10* device) {
    // All flags are cleared first, so the second loop can initialise at most record 0.
    for (UINT g = 0; g < kShadowGpus; ++g) device->ShadowStateEnabled[g] = 0;
    device->ShadowStateEnabled[0] = Gpu0Foreign(device) ? 1u : 0u;
    for (UINT g = 0; g < kShadowGpus; ++g) {
        if (device->ShadowStateEnabled[g]) ShadowInitRecord(&device->ShadowStates[g]);
    }
}

// Step 20: the vendor's thread-local index of extension records, borrowed.
void TakeExtensionTls(MgpuDevice10* device) {
    // Each failure on the way leaves ExtensionTls untouched and is not reported; Init succeeds
    // either way.
    if (!device->Qop) return;
    alignas(8) BYTE answer[64] = {};
    if (device->Qop->Call(kQopExtensionTls, answer) != 0) return;
    UINT index = 0;
    std::memcpy(&index, answer, sizeof index);
    // 0xFFFFFFFF is TLS_OUT_OF_INDEXES, the value Windows uses for "no index", so it must not be
    // wrapped as a slot.
    if (index == 0xFFFFFFFFu) return;
    device->ExtensionTls = WrapTlsSlot(index);
}

// Indexed by UINT(EntrySetKind), so the order must match that enum: Direct, Locked, EpMt,
// EpMtLocked.
const char* const kEntrySetNames[] = {"DirectDdi10", "LockedDdi10", "EpMtDdi10", "EpMtLockedDdi10"};

// Step 15: the set for the workers and the lock the entry points need.
EntrySetKind ChooseEntrySet(MgpuDevice10* device) {
    // Must run after CreateEpMtWorker, because the presence of EpMtQueue decides between the
    // recording and the direct sets.
    const bool locked = NeedsDeviceLock(device) != FALSE;
    if (device->EpMtQueue) return locked ? EntrySetKind::EpMtLocked : EntrySetKind::EpMt;
    return locked ? EntrySetKind::Locked : EntrySetKind::Direct;
}

// One line of debug output: the interface, the entry set and which worker feeds each GPU.
void DescribeDevice(const MgpuDevice10* device, const char* set) {
    char text[192];
    int n = std::snprintf(text, sizeof text, "zuvtdn64: device 0x%05X: entry set %s, EpMt worker %s, GpuMt workers %u,",
                          device->DdiInterface, set, device->EpMtQueue ? "yes" : "no", device->GpuMt.GpuMtThreadCount);
    // snprintf returns the length it wanted, not the length it wrote, so n can pass the buffer
    // size. The loop condition then stops before text + n points outside the buffer.
    for (UINT g = 0; g < device->GpuMt.GpuCount && n > 0 && size_t(n) < sizeof text; ++g) {
        int worker = -1;
        for (UINT k = 0; k < kMtMaxGpus; ++k) {
            // The null test comes first so that a GPU without a queue does not match an unused
            // worker position; it stays at -1 and prints as "direct".
            if (device->GpuMt.GpuQueues[g] && device->GpuMt.GpuQueues[g] == device->GpuMt.GpuMtWorkers[k]) worker = int(k);
        }
        n += worker < 0 ? std::snprintf(text + n, sizeof text - size_t(n), " GPU %u direct", g)
                        : std::snprintf(text + n, sizeof text - size_t(n), " GPU %u worker %d", g, worker);
    }
    // The newline is added only while there is room for it; a truncated line goes out without one.
    if (n > 0 && size_t(n) < sizeof text - 1) std::snprintf(text + n, sizeof text - size_t(n), "\n");
    OutputDebugStringA(text);
}

}  // namespace

// Makes an auto-reset event that starts unsignalled, so one signal releases one waiter and needs
// no reset. The caller owns the cell and gives it back through CloseEventCell; null means that
// either the memory or the event could not be had, with nothing left behind.
HANDLE* NewEventCell() {
    auto* cell = static_cast<HANDLE*>(PrivateHeapAlloc(sizeof(HANDLE)));
    if (!cell) return nullptr;
    *cell = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!*cell) {
        PrivateHeapFree(cell);
        return nullptr;
    }
    return cell;
}

// Accepts null, so a cell that NewEventCell failed to make can be passed as it is.
void CloseEventCell(HANDLE* cell) {
    if (!cell) return;
    if (*cell) CloseHandle(*cell);
    PrivateHeapFree(cell);
}

void MgpuDevice10::DestroyPresentChainEvents() { DestroyEventCells(&PresentChainEvents); }
void MgpuDevice10::DestroyPresentDoneEvents() { DestroyEventCells(&PresentDoneEvents); }

// Settles the number of per-GPU workers, then sizes the events and the present ring to match. It
// reads EpMtQueue, so it must follow CreateEpMtWorker. A count of 0 is a normal outcome: no events
// are made, and only the ring is initialised.
void MgpuDevice10::CreateGpuMtWorkers(UINT mode) {
    auto* adapter = static_cast<MgpuAdapter10*>(Adapter);
    const bool foreign = Gpu0Foreign(this);
    const bool newRuntime = adapter && adapter->RuntimeInterface >= kInterface11_0 &&
                            adapter->RuntimeVersion >= kRuntimeVersionGpuMtOnForeign;
    const bool gpu1InMask = adapter && (adapter->GpuMask & 2u) != 0;
    UINT n = Word(this, MgpuSettings::GpuMtWorkerCount);
    if (n > GpuCount()) n = GpuCount();
    // Any one of four cases turns the workers off. In the last, a device at 11.0 or above without
    // an entry-point worker keeps them only where GPU 0 is foreign and bit 1 of the GPU mask is
    // clear.
    if ((foreign && newRuntime) || IsThreadingDisabled() || IsOnForeignGpu0(this) ||
        (!EpMtQueue && DdiInterface >= kInterface11_0 && (!foreign || gpu1InMask)))
        n = 0;
    UINT q = Word(this, MgpuSettings::GpuPresentRingSize);

    if (n > 0) {
        MtWorkerConfig config;
        config.BatchCount = Word(this, MgpuSettings::GpuMtBatchCount);
        config.BatchSize = Word(this, MgpuSettings::GpuMtBatchSize);
        config.MaxCommandSize = Word(this, MgpuSettings::GpuMtMaxCommandSize);
        config.SpinCount = Word(this, MgpuSettings::MtSpinCount);
        config.WaitTimeoutMs = Word(this, MgpuSettings::MtWaitTimeoutMs);
        // The GPU workers get the flush callback only when no entry-point worker exists; otherwise
        // EpMtAfterFlush is the one in place.
        if (foreign && !EpMtQueue) {
            config.AfterFlushCallback = &GpuMtAfterFlush;
            config.CallbackContext = this;
        }
        // The request is replaced by the number returned, so the tests below see the workers that
        // were made. With n = 1 and two GPUs in the foreign case, GPU 0 gets worker 0 and GPU 1
        // gets null.
        n = GpuMtCreateWorkers(&GpuMt, n, config);
        // Where GPU 0 is another maker's, GPU g uses worker g; a GPU without a worker of its
        // own calls its driver directly.
        if (n > 0 && foreign) {
            for (UINT g = 0; g < GpuMt.GpuCount; ++g) GpuMt.GpuQueues[g] = g < n ? GpuMt.GpuMtWorkers[g] : nullptr;
        }
    }

    if (n > 0 && q > 1 && mode == kModeAfr) {
        // The destroy call nulls Cells, which the next line reads as failure; the ring then
        // shrinks to one entry, a size for which no chain events are made.
        if (!MakeEventCells(&PresentChainEvents, q)) DestroyPresentChainEvents();
        if (!PresentChainEvents.Cells) q = 1;
    }
    if (n > 0) {
        // Uses q after the possible drop to 1, so the done events and the ring below have the same
        // count. Losing these events does not change the ring size.
        if (!MakeEventCells(&PresentDoneEvents, q)) DestroyPresentDoneEvents();
    }
    // Runs without workers too, with the size from the settings.
    GpuPresentRing.Init(q);

    // Per-GPU locks need workers that were really made, an 11.0 interface and bit 0 of the
    // adapter's threading caps, and then either a new enough kernel interface or CreateFlags
    // without bit 0x10.
    if (n > 0 && DdiInterface >= kInterface11_0 && adapter && (adapter->ThreadingCaps & 1u) &&
        (MgpuAdapter::IsKmdInterfaceAtLeast2000(adapter) || !(CreateFlags & 0x10u)))
        DeviceFlags |= kDeviceFlagPerGpuLocks;
}

// Brings the device up in a fixed order and returns 0 on success. A failed thread-local slot or
// vendor device gives 1, the shared part passes on its own code, and a missing entry set gives
// E_FAIL. Workers, frame queries and the extension index are optional, and their failure does not
// stop it. Steps already done are not undone here on an error.
UINT MgpuDevice10::Init(D3D10DDIARG_CREATEDEVICE* args, const QopServiceTable* services, UINT mode) {
    // Comes first because the threading flags, the worker choice and the device-table gates all
    // use the normalised number. The DXGI fill and the pruning use args->Interface instead.
    DdiInterface = NormaliseDdiInterface(args->Interface);
    RegisterObjectResolvers10();
    RegisterShaderResolver10();
    ThreadingFlags = ThreadingFlagsFor(DdiInterface, args->Flags);
    TakeRuntimeCallbacks(args);
    LastErrorTls = CreateTlsSlot();
    // Checked at once because this is the first step that can fail.
    if (!LastErrorTls) return 1;
    const UINT topology = Adapter ? Adapter->Config.TopologyMode : kTopologyModeLinked;
    if (topology == kTopologyModeDynamicOb || topology == kTopologyModeDynamicObTd) SendAppStateEscape(0);
    StartGpuMonitor(this);
    if (CreateGpuDevices(this, args) != S_OK) return 1;
    if (const UINT result = InitMgpuDevice(this, services, mode)) return result;
    EpMtPresentDataSize = EpMtPresentDataSizeFor(Adapter, args->Interface);
    // The entry-point worker comes before the GPU workers, whose count and flush callback depend
    // on whether it exists.
    CreateEpMtWorker(this);
    CreateGpuMtWorkers(mode);
    DdiPacingInit(this);
    if (mode == kModeAfr) CreateAllocationHandleTable(this);
    // Sent only when at least one worker of either sort was made. OpenNotificationSent records
    // that the open message went out.
    if (Word(this, MgpuSettings::ThreadingEscapeEnable) == 1 && (EpMtQueue || GpuMt.GpuMtThreadCount > 0)) {
        SendThreadingNotification(kEscapeThreadingOpen);
        OpenNotificationSent = 1;
    }
    args->hDrvDevice.pDrvPrivate = this;

    const EntrySetKind kind = ChooseEntrySet(this);
    const EntrySet10* set = EntrySet10Of(kind);
    // The sets are registered from the layer above; without this test the fill below would form a
    // reference from a null pointer.
    if (!set) {
        char text[96];
        std::snprintf(text, sizeof text, "zuvtdn64: the %s entry set is not registered\n",
                      kEntrySetNames[UINT(kind)]);
        OutputDebugStringA(text);
        return static_cast<UINT>(E_FAIL);
    }
    FillDeviceFuncs(this, args, *set);
    // Must follow the fill, which writes the set's entries regardless of what most vendor slots
    // hold, and come before the runtime uses the tables.
    PruneDeviceFuncs(this, args);
    DescribeDevice(this, kEntrySetNames[UINT(kind)]);

    InitShadowStates(this);
    if (const UINT queries = Word(this, MgpuSettings::PresentSyncWord156)) {
        // A failed creation drops the queries and goes on, so the device works without them.
        if (CreateFrameQueries(queries) != 0) DestroyFrameQueries();
    }
    std::memset(ZeroVertexOffsets, 0, sizeof ZeroVertexOffsets);
    OpenGpuMonitor(this);
    // With GPU 0 as the only GPU in the mask and foreign, the device is complete without asking
    // for the extension index.
    if (Adapter && Adapter->GpuMask == 1u && Gpu0Foreign(this)) return 0;
    TakeExtensionTls(this);
    return 0;
}

}  // namespace tdn
