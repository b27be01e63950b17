/*
 * Builds up a multi-GPU device and takes it apart again. InitMgpuDevice runs InitSteps, which
 * fills the device's fields in turn and stops at the first required part that fails, leaving the
 * earlier ones for TeardownMgpuDevice. The order matters: the policy is built before the copy
 * engines that ask it, and those before the contexts that look for them. Teardown releases the
 * engines while the QopDevice still exists, then the QopDevice, then the GPU devices whose handles
 * it was given. The frame limiter works on the device's own fields through LimiterSeam, so it
 * starts last and is released before the destructor runs.
 */
#include "core/mgpu_device_init.h"

#include "base/heap.h"
#include "core/mgpu_device_services.h"
#include "core/mgpu_objects.h"
#include "core/mgpu_policy.h"
#include "core/mgpu_resource.h"
#include "core/mgpu_sync_object.h"
#include "core/qop_device.h"
#include "core/xfer_engine.h"
#include "mt/mt_worker_thread.h"
#include "settings/mgpu_settings.h"

#include <algorithm>

namespace tdn {

namespace {

constexpr UINT kStagingBudgetSmallFamily = 0x1000000;  // 16 MiB
constexpr UINT kMinStagingBudget = 4096;

// The index of the highest bit plus 1 (0 for no bit).
UINT SlotCount(UINT mask) {
    UINT n = 0;
    // Gaps count too, since slots go by GPU index: mask 5 runs 5, 2, 1, 0 and gives 3 slots for
    // two GPUs.
    while (mask) {
        ++n;
        mask >>= 1;
    }
    return n;
}

// All four entries are needed together; a null table or one missing entry makes OpenPendingGpus
// open a lazy device's GPUs at once.
bool HasLazyServices(const QopServiceTable* table) {
    return table && table->Slots[kQopLoadDevice] && table->Slots[kQopUnloadDevice] && table->Slots[kQopMapGpuSync] &&
           table->Slots[kQopUnmapGpuSync];
}

// Clearing the pointer lets both OpenPendingGpus and teardown call this, and turns a later
// DestroyEngine into a no-op.
void DestroyQop(MgpuDevice* device) {
    if (device->Qop) device->Qop->Destroy();
    device->Qop = nullptr;
}

// The pending GPUs opened now, in rising order, all or none: a GPU that cannot be opened
// fails initialisation (the rest never reach ActiveGpuMask unopened). Then a second QopDevice,
// with no GPU excluded, replaces the first (or the first attempt that failed).
UINT OpenPendingGpus(MgpuDevice* device, const QopServiceTable* table, UINT slots) {
    bool withQop = device->Qop != nullptr;
    if (withQop && (!(device->DeviceFlags & kDeviceFlagLazyOpen) || HasLazyServices(table))) return 0;
    // Returning 0 without a QopDevice is no success: InitSteps tests device->Qop right after the
    // call and fails there.
    if (!withQop && !device->PendingGpuMask) return 0;
    for (UINT g = 0; g < kMgpuDeviceMaxGpus; ++g) {
        if (HasGpu(device->PendingGpuMask, g) && device->CreateGpuDevice(g) != 0) return 1;
    }
    // Reached only when every pending GPU opened. With active mask 1 and pending mask 2 the device
    // ends at active 3, pending 0; slots was counted over both masks beforehand, so it still fits
    // the second QopDevice.
    device->DeviceFlags &= ~kDeviceFlagLazyOpen;
    device->ActiveGpuMask |= device->PendingGpuMask;
    device->PendingGpuMask = 0;
    DestroyQop(device);
    device->Qop = QopDevice::Create(device->GpuDeviceHandles, slots, table, device, 0);
    return 0;
}

// The format translator; one whose validity check fails counts as none.
UINT MakeTranslator(MgpuDevice* device) {
    MgpuFormatTranslator* translator = device->CreateFormatTranslator();
    if (translator && translator->SelfCheck() != 0) {
        translator->Destroy(1);
        translator = nullptr;
    }
    device->FormatTranslator = translator;
    return translator ? 0 : 1;
}

// The transfer engine; without memory the device does without it.
void MakeXferEngine(MgpuDevice* device) {
    MgpuAdapter* adapter = device->Adapter;
    bool foreign = adapter && (adapter->Config.Flags & kMgpuConfigGpu0Foreign);
    UINT budget = device->SettingsWord(foreign ? MgpuSettings::XferStagingBudgetForeign : MgpuSettings::XferStagingBudget);
    // All four conditions must hold for the fixed budget, which then replaces whichever of the two
    // settings was read above.
    if (adapter && adapter->Info.Gpus[0].ChipFamily == 141 && adapter->Info.Gpus[0].ChipRevision < 20 &&
        adapter->Symmetric == 1 && device->SettingsWord(MgpuSettings::FenceSyncWord105) == 1) {
        budget = kStagingBudgetSmallFamily;
    }
    auto* engine = static_cast<XferEngine*>(PrivateHeapAlloc(sizeof(XferEngine)));
    if (!engine) return;
    HashTableDesc desc = {kHashFindToFront | kHashBounded, kHashKindIdentity, 24,
                          device->SettingsWord(MgpuSettings::XferTableEvictBatch), 9,
                          device->SettingsWord(MgpuSettings::XferTableMaxEntries), &XferEngine::FreeStagingRing};
    engine->StagingRings = HashTableCreate(&desc);
    // Tested before the engine is stored in the device: teardown destroys StagingRings without a
    // null test, so a published engine must have its table.
    if (!engine->StagingRings) {
        PrivateHeapFree(engine);
        return;
    }
    engine->Device = device;
    // A ring holds at least one set (the ring moves on modulo its size) and a tile at least
    // 4096 bytes (a smaller budget gives empty buffer tiles).
    engine->DirectRingSize = std::max<UINT>(1, device->SettingsWord(MgpuSettings::XferDirectRingSize));
    engine->TiledRingSize = std::max<UINT>(1, device->SettingsWord(MgpuSettings::XferTiledRingSize));
    engine->StagingSyncCount = 2;
    engine->StagingBudget = std::max<UINT>(kMinStagingBudget, budget);
    device->XferEngine = engine;
}

// An unbounded table: no flags, and 0 where the transfer engine's table passes its evict batch and
// entry limit.
HashTable* MakeTable(UINT kind, UINT keySize, HashDestroyValueFn destroy) {
    HashTableDesc desc = {0, kind, keySize, 0, 9, 0, destroy};
    return HashTableCreate(&desc);
}

// Destroy function for a table that does not own its values, so destroying TransferredAllocations
// leaves the allocations themselves alone.
void KeepValue(void*) {}

// The allocation registry's block with its lock and table.
UINT MakeAllocationRegistry(MgpuDevice* device) {
    auto* block = static_cast<MgpuAllocationCache*>(PrivateHeapAlloc(sizeof(MgpuAllocationCache)));
    if (!block) return 1;
    block->Table = MakeTable(kHashKindLookup2, 88, nullptr);
    if (!block->Table) {
        PrivateHeapFree(block);
        return 1;
    }
    // The lock is made once the table exists, so the failure path above has no lock to delete, and
    // a stored registry has both.
    InitializeCriticalSection(&block->Lock);
    device->AllocationRegistry = block;
    return 0;
}

// Everything after the kind test; 1 at the first step that fails.
UINT InitSteps(MgpuDevice* device, const QopServiceTable* table, UINT kind) {
    UINT slots = SlotCount(device->ActiveGpuMask | device->PendingGpuMask);
    // Pending GPUs are passed as excluded because their vendor devices are not open yet.
    device->Qop = QopDevice::Create(device->GpuDeviceHandles, slots, table, device, device->PendingGpuMask);
    if (OpenPendingGpus(device, table, slots) != 0 || !device->Qop) return 1;
    if (MakeTranslator(device) != 0) return 1;
    device->Policy = MgpuPolicy::Create(device, kind);
    if (!device->Policy) return 1;
    // The result is ignored, so a copy engine that cannot be made does not fail initialisation. It
    // has to follow the policy, without which CreateCopyEngines returns at once.
    if (!IsOnForeignGpu0(device)) device->CreateCopyEngines();
    if (NeedsGpuContexts(device)) {
        bool foreign = device->Adapter && (device->Adapter->Config.Flags & kMgpuConfigGpu0Foreign);
        // Only GPU 0 gets its context now, and only with the foreign flag; with mask 0 the call
        // below opens nothing. A device with that flag but PrimaryGpu 1 still comes here, since
        // IsOnForeignGpu0 is then false.
        device->ContextGpuMask = foreign ? 1u : 0u;
        device->ContextSyncGpuMask = 0;
        device->OpenGpuContexts(device->ContextGpuMask, 0);
        if (device->SettingsWord(MgpuSettings::PresentSyncWord61) > 0) {
            device->RuntimeContextHandle = UINT(device->GetRuntimeContextHandle(0, 0));
        }
    }
    MakeXferEngine(device);
    if (!(device->HudBitmapCache = MakeTable(kHashKindIdentity, 8, &ReleaseCachedResourceEntry))) return 1;
    if (!(device->UploadResourceCache = MakeTable(kHashKindIdentity, 8, &ReleaseCachedResourceEntry))) return 1;
    if (!(device->OutputGpuMasks = MakeTable(kHashKindIdentity, 4, &ReleaseOutputGpuRecord))) return 1;
    if (MakeAllocationRegistry(device) != 0) return 1;
    device->ResourceRegistry = MgpuRegistry::Create();
    device->ObjectRegistry = MgpuRegistry::Create();
    if (device->Adapter && MgpuAdapter::IsKmdInterfaceAtLeast2000(device->Adapter)) {
        if (!(device->TransferredAllocations = MakeTable(kHashKindIdentity, 8, &KeepValue))) return 1;
    }
    // Last, so that no failing step can follow a started limiter. The local seam may go out of
    // scope because it holds only pointers into the device.
    TarsoDeviceState seam = LimiterSeam(device);
    TarsoInitDevice(&seam);
    return 0;
}

// Folds every non-zero escape result into 1. The device arrives as void*, so the seam's Device
// must be the MgpuDevice itself.
int LimiterEscape(void* device, void* packet, UINT size, UINT flags) {
    const MgpuEscapeRequest request = {packet, size, 0, flags};
    return static_cast<MgpuDevice*>(device)->Escape(&request) == 0 ? 0 : 1;
}

// Takes the field by reference and empties it, so tables that initialisation did not reach are
// skipped and a second call does nothing.
void DestroyTable(HashTable*& table) {
    if (table) HashTableDestroy(table);
    table = nullptr;
}

}  // namespace

TarsoDeviceState LimiterSeam(MgpuDevice* d) {
    TarsoDeviceState seam = {};
    seam.Device = d;
    seam.Escape = &LimiterEscape;
    seam.Settings = d->Adapter ? d->Adapter->Settings : nullptr;
    seam.Adapter = d->Adapter;
    seam.QpcFrequency = &d->QpcFrequency;
    seam.TarsoSharedState = &d->TarsoSharedState;
    seam.TarsoTimestampSlot = &d->TarsoTimestampSlot;
    seam.TarsoLastSequence = &d->TarsoLastSequence;
    seam.TarsoEnabled = &d->TarsoEnabled;
    seam.TarsoFrameActive = &d->TarsoFrameActive;
    seam.FrameIntervalMs = &d->FrameIntervalMs;
    seam.FrameTimerEvent = &d->FrameTimerEvent;
    seam.FrameIntervalTimer = &d->FrameIntervalTimer;
    return seam;
}

// The entry carries its own device because a table's destroy function receives only the value. The
// resource goes first, as the entry holds the pointers needed to destroy it.
void ReleaseCachedResourceEntry(void* entry) {
    auto* e = static_cast<MgpuCachedResource*>(entry);
    if (e && e->Device && e->Resource) e->Resource->Destroy(e->Device);
    PrivateHeapFree(entry);
}


bool IsOnForeignGpu0(const MgpuDevice* device) {
    const MgpuAdapter* a = device ? device->Adapter : nullptr;
    return a && (a->Config.Flags & kMgpuConfigGpu0Foreign) && a->PrimaryGpu == 0;
}

// False only when three things meet: the device is on foreign GPU 0, kMgpuConfigLdMode is clear
// and LinkKind5 is not 1. Without an adapter the answer is true.
bool NeedsGpuContexts(const MgpuDevice* device) {
    const MgpuAdapter* a = device ? device->Adapter : nullptr;
    if (!a) return true;
    return !(IsOnForeignGpu0(device) && !(a->Config.Flags & kMgpuConfigLdMode) && a->LinkKind5 != 1);
}

// Falls back to the word's table default without adapter settings, and to 0 for an unknown word,
// so callers need no adapter test.
UINT MgpuDevice::SettingsWord(UINT word) const {
    if (Adapter && Adapter->Settings) return Adapter->Settings->Word(word);
    const SettingsWordInfo* row = FindSettingsWordInfo(word);
    return row ? row->Default : 0;
}

UINT MgpuDevice::CreateCopyEngines() {
    if (SettingsWord(MgpuSettings::CopyEnginesEnable) != 1 || !Qop || !Policy) return 0;
    UINT result = 0;
    for (UINT g = 0; g < GpuCount(); ++g) {
        // GPUs whose engine is already open are passed over, so a repeated call adds only the
        // missing ones.
        if (!HasGpu(ActiveGpuMask, g) || CopyEngineOpen[g] || Policy->NeedsCopyEngine(g) != 1) continue;
        QopEngineRecord record = {};
        record.Gpu = g;
        record.Kind = kQopEngineCopy;
        bool flagged = g == 0 && Policy->IsAfrEnabled() != 0 && !Policy->UsesSharedEngine();
        // The flag is up only while GPU 0's engine is being created and is lowered whether or not
        // that succeeds.
        if (flagged) CopyEngineContextFlag = 1;
        result = Qop->CreateEngine(&record);
        if (flagged) CopyEngineContextFlag = 0;
        if (result == 0) CopyEngineOpen[g] = 1;
    }
    return result;
}

void MgpuDevice::OpenGpuContexts(UINT contextMask, UINT syncMask) {
    if (!Qop) return;
    // A non-zero handle counts as open and is kept. A failed request leaves 0, so a later call
    // with the same mask tries again.
    auto open = [&](UINT g, UINT kind, UINT64* context, UINT* sync) {
        if (HasGpu(contextMask, g) && *context == 0) {
            QopContextRecord record = {};
            record.Gpu = g;
            record.Kind = kind;
            if (Qop->GetContextHandle(&record) == 0) *context = record.Handle;
        }
        if (HasGpu(syncMask, g) && *sync == 0) *sync = GetSyncObjectHandle(*context);
    };
    for (UINT g = 0; g < GpuCount(); ++g) {
        if (!HasGpu(ActiveGpuMask, g)) continue;
        open(g, 0, &GpuContextHandles[g], &GpuContextSyncHandles[g]);
        // Copy contexts exist only where CreateCopyEngines succeeded, hence the order of the two
        // calls in InitSteps.
        if (CopyEngineOpen[g]) open(g, 1, &CopyContextHandles[g], &CopyContextSyncHandles[g]);
    }
}

namespace {

// The last queued batch of every GPU worker has run (under the GPU locks when they are in use).
void WaitForGpuWorkers(MgpuDevice* device) { GpuMtWaitIdleAll(&device->GpuMt); }

void DestroyEngine(MgpuDevice* device, UINT gpu, UINT kind) {
    if (!device->Qop) return;
    QopEngineRecord record = {};
    record.Gpu = gpu;
    record.Kind = kind;
    device->Qop->Call(kQopDestroyEngine, &record);
}

}  // namespace

void MgpuDevice::DestroyCopyEngines() {
    for (UINT g = 0; g < kMgpuDeviceMaxGpus; ++g) {
        if (CopyEngineOpen[g] != 1) continue;
        // Batches already queued may still use the engine, so the workers must run dry before it
        // is destroyed.
        WaitForGpuWorkers(this);
        DestroyEngine(this, g, kQopEngineCopy);
        CopyEngineOpen[g] = 0;
    }
}

// There is one shared engine for the whole device, recorded under GPU 0, so a single flag replaces
// the per-GPU array.
void MgpuDevice::DestroySharedEngine() {
    if (!SharedEngineOpen) return;
    WaitForGpuWorkers(this);
    DestroyEngine(this, 0, kQopEngineShared);
    SharedEngineOpen = 0;
}

UINT InitMgpuDevice(MgpuDevice* device, const QopServiceTable* table, UINT kind) {
    if (!device) return 1;
    UINT result = 1;
    // The limiter's set-up at the end of the steps reads the counter's frequency.
    LARGE_INTEGER frequency = {};
    device->QpcFrequency = QueryPerformanceFrequency(&frequency) ? frequency.QuadPart : 0;
    // kModeNone skips all steps and reports failure, with only the counter frequency and no other
    // field set.
    if (kind != kModeNone) {
        result = InitSteps(device, table, kind);
        // Read after the steps, even failed ones, so the setting overrides any value the limiter's
        // set-up left in this field.
        device->FrameIntervalMs = device->SettingsWord(MgpuSettings::FrameIntervalMs);
    }
    return result;
}

void TeardownMgpuDevice(MgpuDevice* device) {
    if (!device) return;
    device->BeginTeardown();
    DestroyTable(device->HudBitmapCache);
    DestroyTable(device->UploadResourceCache);
    DestroyTable(device->OutputGpuMasks);
    if (MgpuAllocationCache* registry = device->AllocationRegistry) {
        // The entries are swept and the table emptied under the lock; the lock itself can be
        // deleted only after it is left.
        EnterCriticalSection(&registry->Lock);
        HashTableForEach(registry->Table, &SweepAllocationEntry, device);
        HashTableClear(registry->Table);
        LeaveCriticalSection(&registry->Lock);
        HashTableDestroy(registry->Table);
        DeleteCriticalSection(&registry->Lock);
        PrivateHeapFree(registry);
        device->AllocationRegistry = nullptr;
    }
    DestroyTable(device->TransferredAllocations);
    device->DestroyFrameQueries();
    if (XferEngine* engine = device->XferEngine) {
        HashTableDestroy(engine->StagingRings);
        PrivateHeapFree(engine);
        device->XferEngine = nullptr;
    }
    MgpuPolicy::Destroy(device->Policy);
    device->Policy = nullptr;
    if (device->FormatTranslator) device->FormatTranslator->Destroy(1);
    device->FormatTranslator = nullptr;
    MgpuRegistry::Destroy(device->ResourceRegistry);
    device->ResourceRegistry = nullptr;
    MgpuRegistry::Destroy(device->ObjectRegistry);
    device->ObjectRegistry = nullptr;
    if (device->EpMtQueue) MtWorkerThread::Destroy(device->EpMtQueue);
    device->EpMtQueue = nullptr;
    DestroyStagingSyncObjects(device);
    // Both engine kinds go before DestroyQop, since DestroyEngine reaches them through the
    // QopDevice and does nothing without it.
    device->DestroyCopyEngines();
    device->DestroySharedEngine();
    DestroyQop(device);
    for (UINT g = 0; g < device->GpuCount(); ++g) {
        if (!device->GpuDeviceHandles[g]) continue;
        device->DestroyDeviceOnGpu(g);
        device->GpuDeviceHandles[g] = 0;
    }
    DestroyPresentDataRing(device);
    // The cap's last timer (after its callback), its event and the 1 ms timer period.
    TarsoDeviceState seam = LimiterSeam(device);
    // The seam points into the device's timer and event fields, so this must precede the
    // destructor.
    ReleaseFrameInterval(&seam);
    // Nothing may touch the device after this call.
    device->DeletingDestructor(0);
}

}  // namespace tdn
