// Replicated DDI objects and the device's registries.
//
// Every DDI object that a GPU's driver must know exists once per GPU: the object the runtime
// sees holds one vendor handle for each GPU on which it lives. The policy chooses those GPUs at
// creation; application migration grows or shrinks the set later through SetGpuMask, for which
// the device keeps every replicated object in ObjectRegistry (and the resources in
// ResourceRegistry), each a hash table under its own lock. A registry walk calls the objects
// while holding the lock, so an object's operations never insert into or remove from the
// registry being walked.
//
// The objects live on the private heap and end through their deleting destructor (flag bit 0:
// free the memory too).
#pragma once

#include "base/hash_table.h"
#include "win32/win32.h"

namespace tdn {

class MgpuDevice;

// The base of every replicated DDI object; the operations keep this slot order.
class MgpuDdiObject {
public:
    MgpuDdiObject(const MgpuDdiObject&) = delete;
    MgpuDdiObject& operator=(const MgpuDdiObject&) = delete;

    // Slot 0: the object exists exactly on the GPUs of the mask.
    virtual void SetGpuMask(MgpuDevice* device, UINT mask) = 0;
    // Slot 1: repeats on the GPUs of the mask what only the object knows.
    virtual void ReapplyOnGpus(MgpuDevice*, UINT) {}
    // Slot 2.
    virtual void DeletingDestructor(UINT flags);
    // Slot 3: the stored creation description (element layouts and shaders).
    virtual const void* GetCreateDesc() { return nullptr; }

protected:
    MgpuDdiObject() = default;
    ~MgpuDdiObject() = default;
};

// The creation description of a layout or shader as the API entry builds it: the purpose the
// policy's creation mask is chosen by, the shader kind (stage 0-5) and the API's own records.
struct MgpuObjectCreateDesc {
    UINT Purpose;
    UINT Flags;
    UINT ShaderKind;
    UINT Reserved;
    const void* ApiArgs;
    const void* Extra;
};
static_assert(sizeof(MgpuObjectCreateDesc) == 32, "the 32-byte creation request");

// An element layout (Direct3D 10/11) or vertex declaration (Direct3D 9).
class MgpuElementLayout : public MgpuDdiObject {
public:
    // Creates the missing handles of the mask's GPUs from GetCreateDesc (a failed creation ends
    // the walk) and destroys those outside it, GPUs in rising order.
    void SetGpuMask(MgpuDevice* device, UINT mask) override;

    UINT64 GpuHandles[4] = {};

protected:
    MgpuElementLayout() = default;
    ~MgpuElementLayout() = default;
};

class MgpuDevice10;

// A shader of one of the six stages (0 vertex, 1 geometry, 2 pixel, 3 hull, 4 domain, 5
// compute). On devices that keep creation data it also holds a copy of its creation request,
// code, signatures and stream-output declaration, from which GPUs joining it are made.
class MgpuShader : public MgpuDdiObject {
public:
    void SetGpuMask(MgpuDevice* device, UINT mask) override;
    // Frees the class-instance arrays and the kept creation data (each when present), then the
    // object when bit 0 of the flags is set.
    void DeletingDestructor(UINT flags) override;
    const void* GetCreateDesc() override { return GetCreationData(); }

    // The kept creation request, or null (nothing kept: the shader never gains GPUs).
    const MgpuObjectCreateDesc* GetCreationData() const { return CreationCopy; }

    // The class instances bound with the shader, for a count above 0: the two arrays grow to the
    // count when it exceeds their room (the room becomes 0 when either cannot be had), the
    // count's entries are copied when there is room, and ClassInstanceCount becomes the count,
    // never more than the room.
    void SetInterfaces(UINT count, const UINT* interfaces, const UINT* pointerData);

    // A shader of the creation request (ApiArgs the stage's GpuShaderCreateRecord10) on the
    // policy's GPUs, its creation data kept on devices with a GPU monitor; null without memory
    // or when a GPU's creation fails (what was made is released).
    static MgpuShader* Create(MgpuDevice10* device, const MgpuObjectCreateDesc* request);

    UINT ShaderKind = 0;
    UINT64 GpuHandles[4] = {};
    UINT InfoA = 0xFFFFFFFFu;  // shader information from the cross-GPU service
    UINT InfoB = 0xFFFFFFFFu;
    UINT CreateMask = 0;
    UINT ClassInstanceCount = 0;
    UINT ClassInstanceCapacity = 0;  // entries each of the two arrays holds
    UINT* Interfaces = nullptr;
    UINT* PointerData = nullptr;
    MgpuObjectCreateDesc* CreationCopy = nullptr;
    UINT* Code = nullptr;          // the kept token stream
    void* Signatures = nullptr;    // the kept signature block
    void* StreamOutput = nullptr;  // the kept stream-output block

protected:
    MgpuShader() = default;
    ~MgpuShader();
};

// The shader-information record of the cross-GPU service: the GPU and its handle of the shader
// in, the two values out.
struct QopShaderInfoRecord {
    UINT Gpu;
    UINT Reserved;
    UINT64 Handle;
    UINT ValueA;
    UINT ValueB;
    BYTE Rest[192];
};
static_assert(sizeof(QopShaderInfoRecord) == 216, "216 bytes");

// Creates the layout on each GPU of the policy's state-creation mask (GPUs in rising order; a
// failure ends the call with 0, the handles made so far stay) and registers it on adapters with
// application migration: 1 success, 0 failure (the caller destroys the object).
UINT InitElementLayoutObject(MgpuElementLayout* object, MgpuDevice* device, const MgpuObjectCreateDesc* desc);
// The same for a shader over the policy's creation mask, then its shader information from the
// cross-GPU service, asked on the lowest GPU of PolicyGpuMask with that GPU's worker parked.
UINT InitShaderObject(MgpuShader* object, MgpuDevice* device, const MgpuObjectCreateDesc* desc);

// Destroys the handles a layout or shader holds, takes it out of ObjectRegistry (adapters with
// application migration) and runs its deleting destructor with flag 1.
void DestroyElementLayoutObject(MgpuElementLayout* object, MgpuDevice* device);
void DestroyShaderObject(MgpuShader* object, MgpuDevice* device);

// The Direct3D 11 video objects.
class MgpuVideoObjectBase {
public:
    MgpuVideoObjectBase(const MgpuVideoObjectBase&) = delete;
    MgpuVideoObjectBase& operator=(const MgpuVideoObjectBase&) = delete;
    virtual void DeletingDestructor(UINT flags);

    UINT64 GpuHandles[4] = {};

protected:
    MgpuVideoObjectBase() = default;
    ~MgpuVideoObjectBase() = default;
};

class MgpuVideoObject : public MgpuVideoObjectBase {
public:
    UINT64 Extra = 0;

protected:
    MgpuVideoObject() = default;
    ~MgpuVideoObject() = default;
};

// For each GPU below the GPU count with a handle: the kind's per-GPU destroy operation (the
// object as its argument) and the handle cleared; then the deleting destructor with flag 1.
void DestroyVideoDecoderObject(MgpuVideoObjectBase* object, MgpuDevice* device);
void DestroyVideoProcessorEnumObject(MgpuVideoObjectBase* object, MgpuDevice* device);
void DestroyVideoProcessorObject(MgpuVideoObjectBase* object, MgpuDevice* device);
void DestroyCryptoSessionObject(MgpuVideoObjectBase* object, MgpuDevice* device);
void DestroyAuthenticatedChannelObject(MgpuVideoObjectBase* object, MgpuDevice* device);

// A registry: the holder of one block {lock, table keyed by the object's address}. While a
// walk runs, the walking thread's own inserts and removals (a transfer that makes or frees a
// staging resource) wait in the deferred lists until the walk ends, and the walk passes over
// the objects removed meanwhile.
struct MgpuRegistryBlock {
    CRITICAL_SECTION Lock;
    HashTable* Table;
    DWORD WalkingThread;  // 0 while no walk runs
    PtrList DeferredInserts;
    PtrList DeferredRemovals;
    void* Visiting;        // the object the walk is at
    void* SpareRemoval;    // one deferred removal kept without a list node
};

struct MgpuRegistry {
    MgpuRegistryBlock* Block;

    // Null without memory.
    static MgpuRegistry* Create();
    // The table, the lock, the block and the holder; nothing for null.
    static void Destroy(MgpuRegistry* registry);
    // Under the lock. Insert: 0, or 1 without memory.
    static UINT Insert(MgpuRegistry* registry, void* object);
    static void Remove(MgpuRegistry* registry, void* object);
    static UINT Count(MgpuRegistry* registry);

    // Under the lock, bucket by bucket: each registered object's SetGpuMask / ReapplyOnGpus.
    static void ForEachSetGpuMask(MgpuRegistry* registry, MgpuDevice* device, UINT mask);
    static void ForEachReapply(MgpuRegistry* registry, MgpuDevice* device, UINT mask);
    // Under the lock: MgpuResource::SetGpuMask of each registered resource.
    static void ForEachResourceSetGpuMask(MgpuRegistry* registry, MgpuDevice* device, UINT mask);
    // Under the lock: fn(object, context) for each registered object.
    static void ForEach(MgpuRegistry* registry, void (*fn)(void* object, void* context), void* context);
};

}  // namespace tdn
