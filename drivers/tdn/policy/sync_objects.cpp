// The policy's cross-GPU synchronisation: the objects of present surfaces and of the GPU
// that wrote a surface last, the device's shared present objects, the unmapping and release
// of the tables when GPUs go, the base multiplane-overlay present, and the application's own
// semaphores through the runtime's callbacks.
#include "policy/sync_objects.h"

#include "base/hash_table.h"
#include "base/heap.h"
#include "core/mgpu_allocation.h"
#include "core/mgpu_device.h"
#include "core/mgpu_resource.h"
#include "core/mgpu_sync_object.h"
#include "core/overlay_present_records.h"
#include "settings/mgpu_settings.h"

namespace tdn {

namespace {

constexpr UINT kSyncTableLog2Buckets = 9;
constexpr UINT kAppHandleLog2Buckets = 4;
// The key covers the whole AllocationRef, Reserved included, so two refs to the same allocation
// match only when Reserved is equal. Lookups therefore have to pass it as zero.
constexpr UINT kPresentKeyBytes = sizeof(AllocationRef);
// The application's semaphores: the runtime's largest count.
constexpr UINT kAppSemaphoreMaxCount = 0x7FFFFFFFu;
// The GPUs LastRef and the unmapping cover.
constexpr UINT kSyncGpus = sizeof(MgpuPolicy::LastRef) / sizeof(MgpuPolicy::LastRef[0]);
// Waits and signals on a GPU's copy-engine context.
constexpr UINT kOnCopyEngine = 1;
// FlushOnGpu's mode before the application's wait or signal.
constexpr UINT kFlushBeforeAppSync = 1;

UINT SignalOn(MgpuSyncObject* o, UINT gpu, UINT flags) {
    const SyncOp op = {gpu, flags, 0, 0};
    return MgpuSyncObject::Signal(o, &op);
}

// Destroy callback of the present table. The holder owns both objects, so they go before its
// memory does. Second is null in a holder made while sync pairs were not in use.
void DestroyPairHolder(void* value) {
    auto* holder = static_cast<PresentSyncHolder*>(value);
    if (!holder) return;
    MgpuSyncObject::Destroy(holder->First);
    MgpuSyncObject::Destroy(holder->Second);
    PrivateHeapFree(holder);
}

HashTable* NewSyncTable(UINT keyBytes, HashDestroyValueFn destroy) {
    const HashTableDesc desc = {0, kHashKindIdentity, keyBytes, 0, kSyncTableLog2Buckets, 0, destroy};
    return HashTableCreate(&desc);
}

// The holder of one new object entered under the key: the object, or null (nothing kept).
MgpuSyncObject* EnterNewObject(HashTable* table, MgpuSyncObject* object, const void* key) {
    if (!object) return nullptr;
    auto* holder = static_cast<PolicySyncHolder*>(PrivateHeapAlloc(sizeof(PolicySyncHolder)));
    if (!holder) {
        MgpuSyncObject::Destroy(object);
        return nullptr;
    }
    holder->Object = object;
    // From here the holder owns the object, so a failed insert is undone through the holder and
    // not by destroying the object separately.
    if (HashTableInsert(table, holder, key) != 0) {
        DestroySyncHolder(holder);
        return nullptr;
    }
    return object;
}

// Carries the GPU mask through the untyped context pointer of HashTableForEach.
struct UnmapMask {
    UINT Mask;
};

// Unmaps the object from the GPUs that are both in the mask and currently mapped. With mask 0b0110
// and QopMapped 0b0011, GPU 1 alone is unmapped. A null object is accepted, which the pair walk
// needs for a missing Second.
void UnmapObject(MgpuSyncObject* o, UINT mask) {
    if (!o) return;
    for (UINT g = 0; g < kSyncGpus; ++g) {
        if (HasGpu(mask, g) && HasGpu(o->QopMapped, g)) MgpuSyncObject::UnmapFromGpu(o, g);
    }
}

void UnmapHeldObject(void* value, void* context) {
    if (value) UnmapObject(static_cast<PolicySyncHolder*>(value)->Object, static_cast<UnmapMask*>(context)->Mask);
}

void UnmapHeldPair(void* value, void* context) {
    auto* pair = static_cast<PresentSyncHolder*>(value);
    if (!pair) return;
    UnmapObject(pair->First, static_cast<UnmapMask*>(context)->Mask);
    UnmapObject(pair->Second, static_cast<UnmapMask*>(context)->Mask);
}

// Counted, one count, not signalled; the GPUs without an open vendor device are mapped on
// their first use.
MgpuSyncObject* NewPresentObject(MgpuDevice* device, UINT makeCpuObjects) {
    if (!device) return nullptr;
    const UINT gpus = device->Adapter ? device->Adapter->GpuCount : device->GpuCount();
    // Shifting a 32-bit value by 32 is undefined, so 32 or more GPUs take the full mask directly.
    // For 4 GPUs the mask is 0xF, and with ActiveGpuMask 0x3 the descriptor below gets 0xC, the
    // GPUs that are not active.
    const UINT all = gpus >= 32 ? 0xFFFFFFFFu : (1u << gpus) - 1u;
    const SyncObjectDesc desc = {kSyncSemaphore, 1, 0, makeCpuObjects, all & ~device->ActiveGpuMask, 0};
    return MgpuSyncObject::Create(device, &desc);
}

// The pair of the key, made when missing; null without the table or when it cannot be made.
PresentSyncHolder* FindPresentPair(MgpuPolicy* policy, const AllocationRef* key) {
    if (!key || !policy->PresentSyncTable) return nullptr;
    // Copied with Reserved set to zero, so a caller's leftover bits there cannot miss an existing
    // pair and create a second one for the same allocation.
    const AllocationRef k = {key->Value, key->Bits, 0};
    auto* pair = static_cast<PresentSyncHolder*>(HashTableFind(policy->PresentSyncTable, &k));
    return pair ? pair : policy->CreatePresentSyncPair(&k);
}

// The handle as one this policy made: 0 for any other value.
D3DKMT_HANDLE AppHandle(MgpuPolicy* policy, UINT64 handle) {
    // The range is checked before narrowing to 32 bits. Otherwise 0x100000005 would be cut to 5
    // and could match a handle that belongs to another semaphore.
    if (handle == 0 || handle > 0xFFFFFFFFu || !policy->AppSyncHandles) return 0;
    const UINT key = UINT(handle);
    // The stored value is the handle itself cast to a pointer. As handle 0 is refused at creation,
    // a found entry is non-null and this test is enough.
    return HashTableFind(policy->AppSyncHandles, &key) ? D3DKMT_HANDLE(key) : 0;
}

bool HasRuntimeSyncCallbacks(MgpuDevice* device) {
    return device->HasSyncObject2Callbacks() || device->HasSyncObjectCallbacks();
}

// The application's wait or signal on the GPU's render or copy-engine context: 1 when it was
// made, 0 for a GPU outside the adapter's active ones, a handle of another's, or a failure.
UINT AppWaitOrSignal(MgpuPolicy* policy, bool wait, UINT64 value, UINT gpu, UINT useCopyEngine) {
    MgpuDevice* d = policy->Device;
    const D3DKMT_HANDLE handle = d ? AppHandle(policy, value) : 0;
    // Both upper limits matter: the GPU has to be one of the policy's slots, and it also indexes
    // the device's context arrays below, which are bounded by kMgpuDeviceMaxGpus.
    if (!handle || gpu >= policy->GpuSlots() || gpu >= kMgpuDeviceMaxGpus || !HasGpu(d->ActiveGpuMask, gpu)) return 0;
    const bool second = d->HasSyncObject2Callbacks() != FALSE;
    if (!second && !d->HasSyncObjectCallbacks()) return 0;
    // Flushed first, so that commands already recorded for this GPU come before the wait or signal
    // in its order of work.
    d->FlushOnGpu(gpu, 0, kFlushBeforeAppSync);
    const UINT64 context = useCopyEngine ? d->CopyContextHandles[gpu] : d->GpuContextHandles[gpu];
    UINT r;
    if (wait) {
        r = second ? d->WaitForSynchronizationObject2(handle, context) : d->WaitForSynchronizationObject(handle, context);
    } else {
        r = second ? d->SignalSynchronizationObject2(handle, context) : d->SignalSynchronizationObject(handle, context);
    }
    // The callbacks report success as 0, while the application gets 1 for success, so the result
    // is inverted here.
    return r == 0 ? 1u : 0u;
}

}  // namespace

// Counts are compared as signed values, so a count that has dropped below zero reads as not
// signalled. With MaxCount 1, a Count of 1 is signalled, while 0 and 0xFFFFFFFF (-1) are not. Null
// is not signalled either.
bool IsSyncObjectSignalled(const MgpuSyncObject* o) { return o && INT(o->Count) >= INT(o->MaxCount); }

UINT WaitSyncObjectOn(MgpuSyncObject* o, UINT gpu, UINT flags) {
    const SyncOp op = {gpu, flags, 0, 0};
    return MgpuSyncObject::Wait(o, &op);
}

AllocationRef SurfaceAllocationRef(MgpuResource* resource, UINT gpu, UINT subresource) {
    AllocationRef ref = {};
    resource->GetAllocationRef(gpu, subresource, &ref);
    // The ref is used as a table key byte for byte, so Reserved is cleared whatever
    // GetAllocationRef wrote to it.
    ref.Reserved = 0;
    return ref;
}

// ---------------------------------------------------------------------------------------------
// The objects and their tables

MgpuSyncObject* MgpuPolicy::GetResourceSyncObject(const AllocationRef* ref) {
    if (!ref || !SyncObjectTable) return nullptr;
    const PolicySyncKey key = {{ref->Value, ref->Bits, 0}, 0, 0};
    auto* holder = static_cast<PolicySyncHolder*>(HashTableFind(SyncObjectTable, &key));
    if (holder && holder->Object) return holder->Object;
    // An empty ref gets no object of its own. SyncSurfaceAccess relies on this: a cleared LastRef
    // yields null there and so causes no wait.
    if (ref->Value == 0) return nullptr;
    return EnterNewObject(SyncObjectTable, NewPresentObject(Device, 0), &key);
}

// Orders the current GPU's copy-engine writes against its other work. A write signals the written
// surface's object on the copy engine. The object of the surface recorded by the previous call is
// then waited on with flags 0, off the copy engine. LastRef links one call to the next, so it must
// be read before it is replaced at the end.
void MgpuPolicy::SyncSurfaceAccess(UINT write, MgpuResource* surface, UINT subresource, MgpuResource* second,
                                   UINT secondSubresource) {
    const UINT gpu = CurrentGpu;
    if (gpu >= kSyncGpus) return;
    MgpuSyncObject* old = GetResourceSyncObject(&LastRef[gpu]);
    AllocationRef ref = {};
    MgpuSyncObject* written = nullptr;
    if (write) {
        MgpuResource* target = surface;
        UINT k = subresource;
        // With a second surface and no shared engine, the write is attributed to the second
        // surface and its own subresource instead of the first.
        if (second && !UsesSharedEngine()) {
            target = second;
            k = secondSubresource;
        }
        if (target) ref = SurfaceAllocationRef(target, gpu, k);
        written = GetResourceSyncObject(&ref);
        if (written) {
            // The object holds one count. If it is still full from an earlier write, the copy
            // engine consumes that count first, since a signal on top of it would be lost.
            if (IsSyncObjectSignalled(written)) WaitSyncObjectOn(written, gpu, kOnCopyEngine);
            SignalOn(written, gpu, kOnCopyEngine);
        }
    }
    // Set when a two-surface call would wait on the object it has just signalled; that wait is
    // then skipped. Without a second surface the flag stays 0, so writing the same surface twice
    // does wait here for the signal given a few lines above.
    SameSurfaceSync = second && old && old == written ? 1u : 0u;
    if (old && !SameSurfaceSync && INT(old->Count) > 0) WaitSyncObjectOn(old, gpu, 0);
    // A call without a write stores an empty ref, so the next call has nothing to wait for.
    LastRef[gpu] = ref;
}

UINT MgpuPolicy::CreatePresentSyncTable() {
    if (PresentSyncTable) return 0;
    PresentSyncTable = NewSyncTable(kPresentKeyBytes, &DestroyPairHolder);
    return PresentSyncTable ? 0u : 1u;
}

MgpuSyncObject* MgpuPolicy::CreatePresentSyncObject() { return NewPresentObject(Device, 1); }

PresentSyncHolder* MgpuPolicy::CreatePresentSyncPair(const AllocationRef* key) {
    if (!key || !PresentSyncTable) return nullptr;
    const AllocationRef k = {key->Value, key->Bits, 0};
    MgpuSyncObject* first = CreatePresentSyncObject();
    const bool pairs = UsesSyncPairs() != FALSE;
    // Second is made only when pairs are in use. Where it stays null, SyncPresentPair does nothing
    // for this key.
    MgpuSyncObject* second = pairs && first ? CreatePresentSyncObject() : nullptr;
    if (first && (!pairs || second)) {
        auto* holder = static_cast<PresentSyncHolder*>(PrivateHeapAlloc(sizeof(PresentSyncHolder)));
        if (holder) {
            holder->First = first;
            holder->Second = second;
            if (HashTableInsert(PresentSyncTable, holder, &k) == 0) return holder;
            // Frees the holder's memory alone. The objects are destroyed below on the shared
            // failure path, and DestroyPairHolder here would destroy them twice.
            PrivateHeapFree(holder);
        }
    }
    MgpuSyncObject::Destroy(first);
    MgpuSyncObject::Destroy(second);
    return nullptr;
}

void MgpuPolicy::SignalPresentSync(const AllocationRef* key, UINT gpu, UINT flags) {
    PresentSyncHolder* pair = FindPresentPair(this, key);
    if (!pair || !pair->First) return;
    if (IsSyncObjectSignalled(pair->First)) {
        // A full object would lose the signal: a fresh one takes it, or none is made.
        MgpuSyncObject* fresh = CreatePresentSyncObject();
        if (!fresh) return;
        // The full object is given up only once its replacement exists. If creation fails, the
        // pair keeps its signalled object and a later wait can still consume it.
        MgpuSyncObject::Destroy(pair->First);
        pair->First = fresh;
    }
    SignalOn(pair->First, gpu, flags);
}

UINT MgpuPolicy::WaitPresentSync(const AllocationRef* key, UINT gpu, UINT flags) {
    PresentSyncHolder* pair = FindPresentPair(this, key);
    // A wait is queued only when a signal is there to satisfy it. A pair that the lookup has just
    // created is unsignalled, so the first wait on a new key returns 0 at once.
    if (!pair || !IsSyncObjectSignalled(pair->First)) return 0;
    return WaitSyncObjectOn(pair->First, gpu, flags);
}

// Makes waitGpu wait for work on signalGpu, using the pair's Second object so that the signals
// kept in First by SignalPresentSync are left alone.
void MgpuPolicy::SyncPresentPair(UINT waitGpu, UINT waitFlags, UINT signalGpu, UINT signalFlags,
                                 const AllocationRef* key) {
    // The same GPU with the same flags is one context, which already runs its work in order.
    if (waitGpu == signalGpu && waitFlags == signalFlags) return;
    PresentSyncHolder* pair = FindPresentPair(this, key);
    MgpuSyncObject* o = pair ? pair->Second : nullptr;
    if (!o) return;
    // A signal left over from an earlier round is consumed on the signalling side first. Otherwise
    // the waiting GPU could pass on that old signal before the new work is done.
    if (IsSyncObjectSignalled(o)) WaitSyncObjectOn(o, signalGpu, signalFlags);
    // A signal refused at once is not waited on: the waiting GPU would wait for good.
    if (SignalOn(o, signalGpu, signalFlags) != 0) return;
    WaitSyncObjectOn(o, waitGpu, waitFlags);
}

UINT MgpuPolicy::CreateKeyedSyncTable() {
    if (KeyedSyncTable) return 0;
    KeyedSyncTable = NewSyncTable(kPresentKeyBytes, &DestroySyncHolder);
    return KeyedSyncTable ? 0u : 1u;
}

// The key is used as given and must point to kPresentKeyBytes bytes with Reserved cleared, as
// SurfaceAllocationRef returns it. Unlike GetResourceSyncObject, a ref with Value 0 is not turned
// away.
MgpuSyncObject* MgpuPolicy::GetKeyedSyncObject(const void* key) {
    if (!key || !KeyedSyncTable) return nullptr;
    auto* holder = static_cast<PolicySyncHolder*>(HashTableFind(KeyedSyncTable, key));
    if (holder && holder->Object) return holder->Object;
    return EnterNewObject(KeyedSyncTable, NewPresentObject(Device, 0), key);
}

void MgpuPolicy::SyncPresentOnGpu(UINT purpose, UINT gpu, UINT operation, UINT flags) {
    if (!Device || purpose >= kPresentSyncPurposes || !(PresentFlags & kPresentFlagCrossAdapterDisplay)) return;
    // A reference to the device's slot, so an object created here is kept on the device and found
    // again by later calls with the same purpose. Operation 1 signals it and other values wait on
    // it.
    MgpuSyncObject*& shared = Device->SharedStagingSyncObjects[purpose];
    if (!shared) shared = NewPresentObject(Device, 1);
    if (!shared) return;
    if (operation == 1) {
        SignalOn(shared, gpu, flags);
    } else {
        WaitSyncObjectOn(shared, gpu, flags);
    }
}

BOOL MgpuPolicy::IsCrossAdapterOnNativeGpu0() {
    const UINT both = kPresentFlagCrossAdapterDisplay | kPresentFlagCrossAdapterNative;
    return (PresentFlags & both) == both && IsGpu0Native() ? TRUE : FALSE;
}

UINT MgpuPolicy::SurfaceDisplayGpu(const MgpuResource* resource) {
    // A mask that yields no valid slot falls back to GPU 0.
    const UINT gpu = LowestGpu(SurfaceDisplayMask(resource));
    return gpu < GpuSlots() ? gpu : 0;
}

// ---------------------------------------------------------------------------------------------
// Writes, releases and the overlay present

void MgpuPolicy::BaseBeforeResourceWrite(MgpuResource* resource, UINT subresource) {
    if (!resource || !Device) return;
    const UINT primaryPresent = kResPrimary | kResPresent;
    if ((resource->Desc.PropertyFlags & primaryPresent) != primaryPresent) return;
    const UINT gpu = CurrentGpu;
    UINT first = subresource, end = subresource + 1;
    if (subresource == kEverySubresource) {
        first = 0;
        end = resource->SubresourceCount;
    } else if (subresource >= resource->SubresourceCount) {
        return;
    }
    if (PresentFlags & kPresentFlagCrossAdapterDisplay) {
        // With GPU 0 native and the cross-adapter native flag set, whichever GPU is current waits.
        // When GPU 0 is not native, GPUs other than 0 wait, provided the present table exists. A
        // native GPU 0 without that flag leads to no wait.
        if (IsCrossAdapterOnNativeGpu0() || (gpu != 0 && !IsGpu0Native() && PresentSyncTable)) {
            for (UINT k = first; k < end; ++k) {
                const AllocationRef ref = SurfaceAllocationRef(resource, gpu, k);
                WaitPresentSync(&ref, gpu, 0);
            }
        }
    }
    // The GPU that displays the surface is exempt; the others wait on the keyed objects.
    if ((PresentFlags & kPresentFlagKeyedPresentSync) && gpu != SurfaceDisplayGpu(resource)) {
        for (UINT k = first; k < end; ++k) {
            const AllocationRef ref = SurfaceAllocationRef(resource, gpu, k);
            MgpuSyncObject* o = GetKeyedSyncObject(&ref);
            // The object may be null or newly made. Both read as not signalled, so no wait is
            // queued.
            if (IsSyncObjectSignalled(o)) WaitSyncObjectOn(o, gpu, 0);
        }
    }
}

// The resource table is emptied but kept, so its objects can be made again on demand. The present
// table is destroyed, and its pointer is cleared so that lookups return null until
// CreatePresentSyncTable builds a new one.
void MgpuPolicy::BaseReleaseSyncTables() {
    HashTableClear(SyncObjectTable);
    if (PresentSyncTable) HashTableDestroy(PresentSyncTable);
    PresentSyncTable = nullptr;
}

// Only the mappings on the masked GPUs go; the entries and their objects stay in the tables.
void MgpuPolicy::BaseUnmapSyncObjects(UINT mask) {
    UnmapMask context = {mask};
    HashTableForEach(SyncObjectTable, &UnmapHeldObject, &context);
    HashTableForEach(PresentSyncTable, &UnmapHeldPair, &context);
}

// Presents on the current GPU and on the display GPU when they differ, or once when they are the
// same. The record's flags are changed in place. The result is 1 only for a missing record or
// device and does not reflect the outcome of the device's presents.
UINT MgpuPolicy::BasePresentMultiplaneOverlay(OverlayPresentRecord* record) {
    if (!record || !Device) return 1;
    UINT display = LowestGpu(SourceDisplayMask(record->VidPnSourceId));
    if (display >= GpuSlots()) display = 0;
    OverlayPlane* planes = record->PlaneCount ? record->Planes : nullptr;
    const UINT planeCount = planes ? record->PlaneCount : 0;

    const OverlayPlane* plane0 = planes ? &planes[0] : nullptr;
    // Both flags are worked out afresh for each present from plane 0, so an earlier full-screen
    // flip does not carry over.
    PresentFlags &= ~(kPresentFlagFullScreen | kPresentFlagCrossAdapterDisplay);
    if (plane0 && plane0->Enabled && plane0->Resource && (plane0->Resource->Desc.PropertyFlags & kResPrimary) &&
        (record->Flags & kOverlayFlagFlip)) {
        PresentFlags |= kPresentFlagFullScreen;
        if (IsSurfaceOnSeveralGpus(plane0->Resource)) PresentFlags |= kPresentFlagCrossAdapterDisplay;
    }
    record->Flags &= ~kOverlayFlagOtherGpu;
    if (CurrentGpu != display) record->Flags |= kOverlayFlagOtherGpu;

    // The refs are forgotten together with the last surface, so the next SyncSurfaceAccess on any
    // covered GPU finds no previous object to wait on.
    if (LastPresentSurface) {
        LastPresentSurface = nullptr;
        for (AllocationRef& ref : LastRef) {
            ref.Value = 0;
            ref.Bits = 0;
        }
    }
    const bool hud = Device->SettingsWord(MgpuSettings::HudMode) != 0 || Mode != 1;
    for (UINT i = 0; i < planeCount; ++i) {
        MgpuResource* surface = planes[i].Resource;
        if (!planes[i].Enabled || !surface) continue;
        if (hud) DrawHud(surface, planes[i].SubResourceIndex, record->Flags);
        if (CurrentGpu == display && !(surface->Desc.PropertyFlags & (kResAllGpus | kResDynamic))) {
            IsSurfaceOnSeveralGpus(surface);
        }
    }

    const UINT unshown = kOverlayFlagNotShown | kOverlayFlagSeveralGpus;
    // With current GPU 1 and display GPU 0, the record is presented on GPU 1 marked as not shown,
    // then on GPU 0 without that mark. Both calls share one record, so the bits have to be cleared
    // between them.
    if (CurrentGpu != display) {
        record->Flags |= kOverlayFlagNotShown;
        Device->PresentMultiplaneOverlayOnGpu(CurrentGpu, record);
    }
    record->Flags &= ~unshown;
    Device->PresentMultiplaneOverlayOnGpu(display, record);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The application's semaphores

UINT MgpuPolicy::BaseCreateSyncObject(UINT initialCount) {
    // Refused before any callback, because a semaphore cannot start above its maximum count.
    if (!Device || initialCount > kAppSemaphoreMaxCount) return 0;
    DrainGpuWorkers(Device);
    const MgpuSyncObjectRequest request = {kSyncRequestSemaphore, kAppSemaphoreMaxCount, initialCount};
    D3DKMT_HANDLE handle = 0;
    if (Device->HasSyncObject2Callbacks()) {
        handle = Device->CreateSynchronizationObject2(&request, 0);
    } else if (Device->HasSyncObjectCallbacks()) {
        handle = Device->CreateSynchronizationObject(&request);
    }
    if (!handle) return 0;
    if (!AppSyncHandles) {
        // No destroy callback is given: the values are handles stored as pointers, not memory to
        // free.
        const HashTableDesc desc = {0, kHashKindIdentity, sizeof(UINT), 0, kAppHandleLog2Buckets, 0, nullptr};
        AppSyncHandles = HashTableCreate(&desc);
    }
    const UINT key = handle;
    if (!AppSyncHandles || HashTableInsert(AppSyncHandles, reinterpret_cast<void*>(uintptr_t(handle)), &key) != 0) {
        // An unregistered handle would be rejected by AppHandle in every later call, destruction
        // included, so it is given back to the runtime now.
        Device->DestroySynchronizationObject(handle);
        return 0;
    }
    return handle;
}

void MgpuPolicy::BaseDestroySyncObject(UINT64 value) {
    const D3DKMT_HANDLE handle = Device ? AppHandle(this, value) : 0;
    if (!handle) return;
    // The workers are drained before the handle goes, so that work queued earlier does not run
    // against a destroyed semaphore.
    DrainGpuWorkers(Device);
    if (HasRuntimeSyncCallbacks(Device)) Device->DestroySynchronizationObject(handle);
    const UINT key = handle;
    // Once removed, the value is no longer accepted as this policy's handle: a later wait, signal
    // or second destroy with it does nothing.
    HashTableRemove(AppSyncHandles, &key, 1);
}

UINT MgpuPolicy::BaseGpuWaitSyncObject(UINT64 handle, UINT gpu, UINT useCopyEngine) {
    return AppWaitOrSignal(this, true, handle, gpu, useCopyEngine);
}

UINT MgpuPolicy::BaseGpuSignalSyncObject(UINT64 handle, UINT gpu, UINT useCopyEngine) {
    return AppWaitOrSignal(this, false, handle, gpu, useCopyEngine);
}

}  // namespace tdn
