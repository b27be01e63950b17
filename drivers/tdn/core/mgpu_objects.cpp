/*
 * Creates and destroys API objects that hold one handle per GPU, and keeps a registry through
 * which a change of GPU set can reach them. The Init functions fill GpuHandles for the GPUs of the
 * policy's mask and then register the object, if the adapter has AppMigrationActive set. A
 * registry walk can later call SetGpuMask on each object, which creates missing handles and
 * destroys surplus ones. A walk holds the registry's lock throughout, and changes made by the
 * walking thread itself wait until the outermost walk ends.
 */
#include "core/mgpu_objects.h"

#include "base/heap.h"
#include "core/mgpu_device.h"
#include "core/mgpu_policy.h"
#include "core/mgpu_resource.h"
#include "core/qop_device.h"

#include <cstring>

namespace tdn {

namespace {

// A null device or adapter counts as not migrating, and the object then stays out of the registry.
bool Migrates(const MgpuDevice* device) { return device && device->Adapter && device->Adapter->AppMigrationActive; }

void Register(MgpuDevice* device, void* object) {
    if (Migrates(device)) MgpuRegistry::Insert(device->ObjectRegistry, object);
}

void Unregister(MgpuDevice* device, void* object) {
    if (Migrates(device)) MgpuRegistry::Remove(device->ObjectRegistry, object);
}

// The walk of a layout's or shader's SetGpuMask: create where the mask has a GPU without a
// handle (a failure ends the walk), destroy where a handle lies outside the mask.
template <typename Create, typename Destroy>
void ReplicateOnGpus(MgpuDevice* device, UINT64* handles, UINT mask, Create create, Destroy destroy) {
    // With mask 2 and a handle on GPU 0 only, GPU 0's handle is destroyed and GPU 1 gets a new
    // one. Handles that already fit the mask are left alone, so repeating a call costs nothing.
    for (UINT g = 0; g < device->GpuCount(); ++g) {
        bool wanted = HasGpu(mask, g);
        if (wanted && !handles[g]) {
            handles[g] = create(g);
            // GPUs above the failing one keep their old state. The empty slot makes a later call
            // with the same mask try again.
            if (!handles[g]) return;
        } else if (!wanted && handles[g]) {
            destroy(g, handles[g]);
            handles[g] = 0;
        }
    }
}

using VideoDestroyOp = void (MgpuDevice::*)(UINT gpu, void* object);

// With a null device the per-GPU handles are not closed, but the object is still freed.
void DestroyVideoObject(MgpuVideoObjectBase* object, MgpuDevice* device, VideoDestroyOp destroy) {
    if (!object) return;
    for (UINT g = 0; device && g < device->GpuCount(); ++g) {
        // The destroy operation is given the object, not the handle, so the slot is cleared only
        // after the call.
        if (!object->GpuHandles[g]) continue;
        (device->*destroy)(g, object);
        object->GpuHandles[g] = 0;
    }
    object->DeletingDestructor(1);
}

}  // namespace

// The qualified call runs this class's destructor alone, not a derived one, so a class that owns
// memory needs its own version, as MgpuShader has. Bit 0 of flags also frees the storage; without
// it the memory stays with the caller.
void MgpuDdiObject::DeletingDestructor(UINT flags) {
    this->MgpuDdiObject::~MgpuDdiObject();
    if (flags & 1u) PrivateHeapFree(this);
}

void MgpuVideoObjectBase::DeletingDestructor(UINT flags) {
    this->MgpuVideoObjectBase::~MgpuVideoObjectBase();
    if (flags & 1u) PrivateHeapFree(this);
}

void MgpuElementLayout::SetGpuMask(MgpuDevice* device, UINT mask) {
    // The handle is made from the description the object keeps, so a GPU can be added long after
    // the API's create call returned.
    ReplicateOnGpus(
        device, GpuHandles, mask,
        [&](UINT g) { return device->CreateElementLayoutOnGpu(g, const_cast<void*>(GetCreateDesc())); },
        [&](UINT g, UINT64 handle) { device->DestroyElementLayoutOnGpu(g, handle); });
}

// Destroying a handle takes ShaderKind as well, which InitShaderObject stores before it creates
// the first handle.
void MgpuShader::SetGpuMask(MgpuDevice* device, UINT mask) {
    ReplicateOnGpus(
        device, GpuHandles, mask, [&](UINT g) { return device->CreateShaderOnGpu(g, const_cast<void*>(GetCreateDesc())); },
        [&](UINT g, UINT64 handle) { device->DestroyShaderOnGpu(g, ShaderKind, handle); });
}

// Frees the buffers the shader owns. The GPU handles are not closed here because that needs the
// device; DestroyShaderObject closes them first.
MgpuShader::~MgpuShader() {
    PrivateHeapFree(Interfaces);
    PrivateHeapFree(PointerData);
    Interfaces = nullptr;
    PointerData = nullptr;
    ClassInstanceCapacity = 0;
    ClassInstanceCount = 0;
    PrivateHeapFree(CreationCopy);
    PrivateHeapFree(Code);
    PrivateHeapFree(Signatures);
    PrivateHeapFree(StreamOutput);
    CreationCopy = nullptr;
    Code = nullptr;
    Signatures = nullptr;
    StreamOutput = nullptr;
}

void MgpuShader::DeletingDestructor(UINT flags) {
    this->MgpuShader::~MgpuShader();
    if (flags & 1u) PrivateHeapFree(this);
}

// The two arrays only ever grow: after a count of 8, a count of 3 reuses them and the capacity
// stays 8. Growing discards the old contents.
void MgpuShader::SetInterfaces(UINT count, const UINT* interfaces, const UINT* pointerData) {
    if (count > ClassInstanceCapacity) {
        PrivateHeapFree(Interfaces);
        PrivateHeapFree(PointerData);
        const SIZE_T bytes = SIZE_T(count) * sizeof(UINT);
        Interfaces = static_cast<UINT*>(PrivateHeapAlloc(bytes));
        PointerData = static_cast<UINT*>(PrivateHeapAlloc(bytes));
        // The capacity counts only if both arrays exist. If either allocation fails, both are
        // dropped and the capacity is 0, so the next nonzero count allocates again.
        ClassInstanceCapacity = Interfaces && PointerData ? count : 0;
        if (!ClassInstanceCapacity) {
            PrivateHeapFree(Interfaces);
            PrivateHeapFree(PointerData);
            Interfaces = nullptr;
            PointerData = nullptr;
        }
    }
    // A nonzero capacity is at least count at this point, since a larger count has either raised
    // it or reset it to 0. The copies therefore fit.
    if (ClassInstanceCapacity) {
        // Entries the caller leaves out stay as they were.
        if (interfaces) std::memcpy(Interfaces, interfaces, SIZE_T(count) * sizeof(UINT));
        if (pointerData) std::memcpy(PointerData, pointerData, SIZE_T(count) * sizeof(UINT));
    }
    // Never more instances than the arrays hold: a binding that found no room binds none.
    ClassInstanceCount = count <= ClassInstanceCapacity ? count : 0;
}

// Returns 1 on success. On a failure the handles made so far stay in the object, unregistered,
// where DestroyElementLayoutObject can find and close them.
UINT InitElementLayoutObject(MgpuElementLayout* object, MgpuDevice* device, const MgpuObjectCreateDesc* desc) {
    if (!object || !device || !device->Policy) return 0;
    UINT mask = device->Policy->GetStateCreateMask(desc);
    for (UINT g = 0; g < device->GpuCount(); ++g) {
        if (!HasGpu(mask, g)) continue;
        object->GpuHandles[g] = device->CreateElementLayoutOnGpu(g, const_cast<MgpuObjectCreateDesc*>(desc));
        if (!object->GpuHandles[g]) return 0;
    }
    Register(device, object);
    return 1;
}

namespace {

// The shader information of the lowest GPU of PolicyGpuMask, that GPU's worker parked between
// two commands during the call. Nothing is asked when the mask is empty or the shader has no
// handle on that GPU.
void FetchShaderInfo(MgpuShader* object, MgpuDevice* device) {
    // All ones marks the information as not available, and each early return below leaves it so.
    object->InfoA = 0xFFFFFFFFu;
    object->InfoB = 0xFFFFFFFFu;
    if (IsOnForeignGpu0(device) || !device->Qop) return;
    UINT gpu = 0;
    while (gpu < device->GpuCount() && !HasGpu(device->PolicyGpuMask, gpu)) ++gpu;
    // With an empty mask the search ends at GpuCount, so the range test must come before the
    // handle is indexed.
    if (gpu >= device->GpuCount() || !object->GpuHandles[gpu]) return;
    QopShaderInfoRecord record = {};
    record.Gpu = gpu;
    record.Handle = object->GpuHandles[gpu];
    GpuMtStall(&device->GpuMt, gpu);
    UINT r = device->Qop->Call(kQopGetShaderInfo, &record);
    // The worker is resumed before the result is looked at; returning on an error first would
    // leave it parked.
    GpuMtResume(&device->GpuMt, gpu);
    if (r != 0) return;
    object->InfoA = record.ValueA;
    object->InfoB = record.ValueB;
}

}  // namespace

UINT InitShaderObject(MgpuShader* object, MgpuDevice* device, const MgpuObjectCreateDesc* desc) {
    if (!object || !device || !device->Policy || !desc) return 0;
    // Stored before any handle exists, because destroying one needs the kind, even after a create
    // that stopped halfway.
    object->ShaderKind = desc->ShaderKind;
    UINT mask = device->Policy->GetCreateMask(desc);
    for (UINT g = 0; g < device->GpuCount(); ++g) {
        if (!HasGpu(mask, g)) continue;
        object->GpuHandles[g] = device->CreateShaderOnGpu(g, const_cast<MgpuObjectCreateDesc*>(desc));
        if (!object->GpuHandles[g]) return 0;
    }
    FetchShaderInfo(object, device);
    // Set only once every GPU of the mask has its handle; a failed init returns before this.
    object->CreateMask = mask;
    Register(device, object);
    return 1;
}

// The device must not be null here, unlike in DestroyVideoObject.
void DestroyElementLayoutObject(MgpuElementLayout* object, MgpuDevice* device) {
    if (!object) return;
    for (UINT g = 0; g < device->GpuCount(); ++g) {
        if (object->GpuHandles[g]) device->DestroyElementLayoutOnGpu(g, object->GpuHandles[g]);
    }
    // The object leaves the registry before its memory is freed, or a later walk would call into
    // freed memory. Called from inside a walk on the same thread, the removal is deferred, which
    // is harmless because it needs only the pointer's value.
    Unregister(device, object);
    object->DeletingDestructor(1);
}

void DestroyShaderObject(MgpuShader* object, MgpuDevice* device) {
    if (!object) return;
    for (UINT g = 0; g < device->GpuCount(); ++g) {
        if (!object->GpuHandles[g]) continue;
        device->DestroyShaderOnGpu(g, object->ShaderKind, object->GpuHandles[g]);
        object->GpuHandles[g] = 0;
    }
    Unregister(device, object);
    object->DeletingDestructor(1);
}

// This function and the four after it differ only in the per-GPU destroy call they pass on. They
// do not touch the registry.
void DestroyVideoDecoderObject(MgpuVideoObjectBase* object, MgpuDevice* device) {
    DestroyVideoObject(object, device, &MgpuDevice::DestroyVideoDecoderOnGpu);
}
void DestroyVideoProcessorEnumObject(MgpuVideoObjectBase* object, MgpuDevice* device) {
    DestroyVideoObject(object, device, &MgpuDevice::DestroyVideoProcessorEnumOnGpu);
}
void DestroyVideoProcessorObject(MgpuVideoObjectBase* object, MgpuDevice* device) {
    DestroyVideoObject(object, device, &MgpuDevice::DestroyVideoProcessorOnGpu);
}
void DestroyCryptoSessionObject(MgpuVideoObjectBase* object, MgpuDevice* device) {
    DestroyVideoObject(object, device, &MgpuDevice::DestroyCryptoSessionOnGpu);
}
void DestroyAuthenticatedChannelObject(MgpuVideoObjectBase* object, MgpuDevice* device) {
    DestroyVideoObject(object, device, &MgpuDevice::DestroyAuthenticatedChannelOnGpu);
}

// ---------------------------------------------------------------------------------------------
// Registries

namespace {

// Given to the registry's table as its value callback. The registry does not own its objects, so
// nothing is released here.
void KeepValue(void*) {}

using ObjectOp = void (MgpuDdiObject::*)(MgpuDevice* device, UINT mask);

using RegistryFn = void (*)(void* object, void* context);

PtrListNode* FindPayload(PtrList* list, const void* payload) {
    for (PtrListNode* n = list->Head; n; n = n->Next) {
        if (n->Payload == payload) return n;
    }
    return nullptr;
}

// A removed object can wait in the list or in the spare slot, so both must be checked.
bool IsRemovalDeferred(MgpuRegistryBlock* b, const void* object) {
    return object == b->SpareRemoval || FindPayload(&b->DeferredRemovals, object) != nullptr;
}

struct WalkState {
    MgpuRegistryBlock* Block;
    RegistryFn Fn;
    void* Context;
};

// Under the registry's lock, fn on every registered object, bucket by bucket. The walking
// thread's own inserts and removals are held back until the end; a removed object is skipped.
// A walk inside a walk on the same thread runs as part of the outer one.
void Walk(MgpuRegistry* registry, RegistryFn fn, void* context) {
    if (!registry) return;
    MgpuRegistryBlock* b = registry->Block;
    // A critical section may be entered again by its owner, so a callback can insert, remove or
    // start another walk without blocking itself. Other threads wait until the whole walk is over.
    EnterCriticalSection(&b->Lock);
    // Under the lock a nonzero value can only be this thread's own id, so testing for zero is
    // enough to recognise the outermost walk.
    const bool outer = b->WalkingThread == 0;
    if (outer) b->WalkingThread = GetCurrentThreadId();
    WalkState state = {b, fn, context};
    HashTableForEach(
        b->Table,
        [](void* value, void* c) {
            auto* w = static_cast<WalkState*>(c);
            MgpuRegistryBlock* block = w->Block;
            // The object may already have been freed by an earlier callback, so its pointer is
            // compared but not followed.
            if (IsRemovalDeferred(block, value)) return;
            // Kept so that, after a nested walk returns, Visiting again names the object the outer
            // walk is on. Remove relies on it to decide whether an entry can be unlinked at once.
            void* outerVisit = block->Visiting;
            block->Visiting = value;
            w->Fn(value, w->Context);
            block->Visiting = outerVisit;
        },
        &state);
    // Only the outermost walk applies the held-back changes; a nested one would alter bucket lists
    // that the outer walk is still following.
    if (outer) {
        b->WalkingThread = 0;
        while (PtrListNode* n = b->DeferredRemovals.Head) {
            void* object = b->DeferredRemovals.Remove(n);
            HashTableRemove(b->Table, &object, 1);
        }
        if (void* object = b->SpareRemoval) {
            b->SpareRemoval = nullptr;
            HashTableRemove(b->Table, &object, 1);
        }
        while (PtrListNode* n = b->DeferredInserts.Head) {
            void* object = n->Payload;
            b->DeferredInserts.Remove(n);
            HashTableInsert(b->Table, object, &object);
        }
    }
    LeaveCriticalSection(&b->Lock);
}

struct OpArgs {
    MgpuDevice* Device;
    UINT Mask;
    ObjectOp Op;
};

// Each entry must be a MgpuDdiObject: the registry stores untyped pointers and nothing checks the
// cast. The arguments can live on the stack because the walk finishes before this returns.
void WalkObjects(MgpuRegistry* registry, MgpuDevice* device, UINT mask, ObjectOp op) {
    OpArgs args = {device, mask, op};
    Walk(
        registry,
        [](void* value, void* c) {
            auto* a = static_cast<OpArgs*>(c);
            (static_cast<MgpuDdiObject*>(value)->*(a->Op))(a->Device, a->Mask);
        },
        &args);
}

// The calling thread is walking the registry: its changes wait for the walk's end.
bool WalkingHere(const MgpuRegistryBlock* b) { return b->WalkingThread != 0 && b->WalkingThread == GetCurrentThreadId(); }

}  // namespace

// Returns null if any allocation fails. The lock is initialised only after the last one has
// succeeded, so the failure path has no lock to delete.
MgpuRegistry* MgpuRegistry::Create() {
    auto* holder = static_cast<MgpuRegistry*>(PrivateHeapAlloc(sizeof(MgpuRegistry)));
    if (!holder) return nullptr;
    auto* block = static_cast<MgpuRegistryBlock*>(PrivateHeapAlloc(sizeof(MgpuRegistryBlock)));
    HashTableDesc desc = {0, kHashKindIdentity, 8, 0, 9, 0, &KeepValue};
    HashTable* table = block ? HashTableCreate(&desc) : nullptr;
    if (!table) {
        PrivateHeapFree(block);
        PrivateHeapFree(holder);
        return nullptr;
    }
    InitializeCriticalSection(&block->Lock);
    block->Table = table;
    holder->Block = block;
    return holder;
}

// Frees the registry but not the objects in it. No thread may be walking it or waiting for its
// lock, which is deleted here.
void MgpuRegistry::Destroy(MgpuRegistry* registry) {
    if (!registry) return;
    if (MgpuRegistryBlock* block = registry->Block) {
        HashTableDestroy(block->Table);
        block->DeferredInserts.Destroy();
        block->DeferredRemovals.Destroy();
        DeleteCriticalSection(&block->Lock);
        PrivateHeapFree(block);
    }
    PrivateHeapFree(registry);
}

// Returns 0 on success and also for a null registry or object. During the thread's own walk it
// returns 1 if no list node can be made; otherwise the table's result is passed on.
UINT MgpuRegistry::Insert(MgpuRegistry* registry, void* object) {
    if (!registry || !object) return 0;
    MgpuRegistryBlock* b = registry->Block;
    EnterCriticalSection(&b->Lock);
    UINT r = 0;
    if (WalkingHere(b)) {
        // The table still holds an object whose removal is pending, so cancelling the removal is
        // enough. This also covers a new object allocated at the address of one freed earlier in
        // the same walk: the existing entry then stands for the new object.
        if (PtrListNode* n = FindPayload(&b->DeferredRemovals, object)) b->DeferredRemovals.Remove(n);
        if (!HashTableFind(b->Table, &object) && !FindPayload(&b->DeferredInserts, object))
            r = b->DeferredInserts.PushBack(object) ? 0u : 1u;
    } else {
        r = HashTableInsert(b->Table, object, &object);
    }
    LeaveCriticalSection(&b->Lock);
    return r;
}

void MgpuRegistry::Remove(MgpuRegistry* registry, void* object) {
    if (!registry || !object) return;
    MgpuRegistryBlock* b = registry->Block;
    EnterCriticalSection(&b->Lock);
    if (WalkingHere(b)) {
        // An object inserted and removed within one walk never reaches the table; dropping its
        // pending insert is all that is needed.
        if (PtrListNode* n = FindPayload(&b->DeferredInserts, object)) b->DeferredInserts.Remove(n);
        // The order matters: a list node is requested only for an object that is in the table and
        // not already marked, so removing it twice adds nothing.
        if (HashTableFind(b->Table, &object) && !IsRemovalDeferred(b, object) && !b->DeferredRemovals.PushBack(object)) {
            // Without a list node: the spare slot, else at once (unlinking an entry other than
            // the one being visited leaves the walk's bucket list intact).
            if (!b->SpareRemoval) {
                b->SpareRemoval = object;
            } else if (object != b->Visiting) {
                HashTableRemove(b->Table, &object, 1);
            }
        }
    } else {
        HashTableRemove(b->Table, &object, 1);
    }
    LeaveCriticalSection(&b->Lock);
}

// During a walk this is the table's count as it stands: deferred removals are still included and
// deferred inserts are not.
UINT MgpuRegistry::Count(MgpuRegistry* registry) {
    if (!registry) return 0;
    MgpuRegistryBlock* b = registry->Block;
    EnterCriticalSection(&b->Lock);
    UINT n = b->Table->Count;
    LeaveCriticalSection(&b->Lock);
    return n;
}

void MgpuRegistry::ForEachSetGpuMask(MgpuRegistry* registry, MgpuDevice* device, UINT mask) {
    WalkObjects(registry, device, mask, &MgpuDdiObject::SetGpuMask);
}

void MgpuRegistry::ForEachReapply(MgpuRegistry* registry, MgpuDevice* device, UINT mask) {
    WalkObjects(registry, device, mask, &MgpuDdiObject::ReapplyOnGpus);
}

// For a registry whose entries are MgpuResource objects. The callback calls the resource's own
// SetGpuMask directly, so Op stays null and is not read.
void MgpuRegistry::ForEachResourceSetGpuMask(MgpuRegistry* registry, MgpuDevice* device, UINT mask) {
    OpArgs args = {device, mask, nullptr};
    Walk(
        registry,
        [](void* value, void* c) {
            auto* a = static_cast<OpArgs*>(c);
            static_cast<MgpuResource*>(value)->SetGpuMask(a->Device, a->Mask);
        },
        &args);
}

// The callback runs under the registry's lock. It may change the registry from its own thread, but
// it must not wait for another thread that needs the registry, or both would hang.
void MgpuRegistry::ForEach(MgpuRegistry* registry, void (*fn)(void* object, void* context), void* context) {
    if (fn) Walk(registry, fn, context);
}

}  // namespace tdn
