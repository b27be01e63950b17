// The Direct3D 10/11 state objects: sampler, rasterizer, depth-stencil and blend states, each
// one vendor object per GPU behind the one object the runtime sees.
//
// An object keeps its layer description by value, behind its own address, so that the device's
// destroy slots, the state block's bindings and the per-GPU slots find the object from the
// description they were handed, whatever the state kind. On devices with
// a GPU monitor it also keeps a creation copy, from which GPUs that join it get their
// instance; without one an object never gains GPUs.
#pragma once

#include "core/mgpu_objects.h"
#include "d3d10/gpu_records10.h"
#include "d3d10/mgpu_device10.h"

#include <cstddef>
#include <cstring>

namespace tdn {

// What the entry points and the device's state-object slots hand to an object's
// initialisation; a kept copy of it is the object's creation copy.
struct ObjectCreateArgs {
    UINT Reserved;
    const void* LayerDesc;    // the layer's form of the description
    const void* RuntimeDesc;  // the runtime's own description, or null
    UINT64 RuntimeHandle;     // 0 for the layer's own objects
};
static_assert(sizeof(ObjectCreateArgs) == 32, "32 bytes");

// Bytes of the layer descriptions an object keeps, and of the vendor form it is filled from.
struct SamplerTraits10 {
    static constexpr SIZE_T kDescBytes = 84;
    static constexpr SIZE_T kCopyBytes = 88;
    static const SIZE_T kFormBytes;
};
struct RasterizerTraits10 {
    static constexpr SIZE_T kDescBytes = 48;
    static constexpr SIZE_T kCopyBytes = 48;
    static const SIZE_T kFormBytes;
};
struct DepthStencilTraits10 {
    static constexpr SIZE_T kDescBytes = 60;
    static constexpr SIZE_T kCopyBytes = 60;
    static const SIZE_T kFormBytes;
};
// A blend state is made on the GPUs of the policy's object-creation mask, the other state
// objects on those of its state-creation mask.
struct BlendTraits10 {
    static constexpr bool kObjectCreateMask = true;
    static constexpr SIZE_T kDescBytes = 328;
    static constexpr SIZE_T kCopyBytes = 328;
    static const SIZE_T kFormBytes;
};

// The object's address, then its description (the address that binds the state).
template <SIZE_T Bytes>
struct StateDescBlock10 {
    void* Self;
    alignas(8) BYTE Desc[Bytes];
};
static_assert(offsetof(StateDescBlock10<1>, Desc) == sizeof(void*), "the object's address just before the description");

class MgpuStateObjectHead10;

// The state object whose description this is (any of the four kinds); null for null.
inline MgpuStateObjectHead10* StateObjectOfDesc10(const void* desc) {
    if (!desc) return nullptr;
    void* self = nullptr;
    std::memcpy(&self, static_cast<const BYTE*>(desc) - sizeof(void*), sizeof self);
    return static_cast<MgpuStateObjectHead10*>(self);
}

// What every state object has ahead of its description: its handle on each GPU (the vendor
// object's block, 0 where the object does not exist), the runtime's handle, the owning device
// and the creation copy (a heap copy of the create arguments whose LayerDesc points to a heap
// copy of the description and whose RuntimeDesc is null; null unless the device keeps them).
class MgpuStateObjectHead10 : public MgpuDdiObject {
public:
    UINT64 GpuHandles[4] = {};
    UINT64 RuntimeHandle = 0;
    MgpuDevice10* Device = nullptr;
    ObjectCreateArgs* CreationCopy = nullptr;

protected:
    MgpuStateObjectHead10() = default;
    ~MgpuStateObjectHead10() = default;
};

template <typename Traits>
class MgpuStateObject10 final : public MgpuStateObjectHead10 {
public:
    MgpuStateObject10() = default;

    // Creates the missing handles of the mask's GPUs from the creation copy (a failure ends the
    // walk) and releases those outside it, GPUs in rising order.
    void SetGpuMask(MgpuDevice* device, UINT mask) override;

    // 1 success, 0 failure (the caller then destroys the object, which releases what was made).
    UINT Init(const ObjectCreateArgs* args);
    // Releases every GPU's instance, the registration and the creation copy, and frees the
    // object, whatever state it is in.
    void Destroy();

    // The object whose description this is; null for null.
    static MgpuStateObject10* FromDesc(const void* desc) {
        return static_cast<MgpuStateObject10*>(StateObjectOfDesc10(desc));
    }

    StateDescBlock10<Traits::kDescBytes> Body = {};

private:
    ~MgpuStateObject10() = default;
    UINT64 CreateOnGpu(UINT gpu, const ObjectCreateArgs* args);
    void DestroyOnGpu(UINT gpu);
};

using MgpuSampler = MgpuStateObject10<SamplerTraits10>;
using MgpuRasterizerState = MgpuStateObject10<RasterizerTraits10>;
using MgpuDepthStencilState = MgpuStateObject10<DepthStencilTraits10>;
using MgpuBlendState = MgpuStateObject10<BlendTraits10>;

// A new object on the heap with its device stored and Init run: the object, or null (no memory,
// a failed creation: what was made is released).
template <typename Traits>
MgpuStateObject10<Traits>* CreateStateObject10(MgpuDevice10* device, const ObjectCreateArgs* args);

// GPU g's vendor block of the state object a description belongs to; 0 for null.
UINT64 StateObjectHandle10(void* desc, UINT gpu);

}  // namespace tdn

namespace tdn {

// The kept creation of an element layout: the request its GPUs are made from again (no runtime
// arguments) and the copy of the layer's elements it points to.
struct ElementLayoutCopy10 {
    MgpuObjectCreateDesc Request;
    GpuElementLayoutCreateRecord10 Record;
    LayerElementLayout Layer;
};

// The Direct3D 10/11 element layout: the core's layout, the runtime's handle and, on devices
// with a GPU monitor, the creation copy that GPUs joining it are made from.
class MgpuElementLayout10 final : public MgpuElementLayout {
public:
    MgpuElementLayout10() = default;

    // A layout of the create arguments (LayerDesc the layer's element block, RuntimeDesc the
    // runtime's arguments or null) on the policy's GPUs; null without memory or when a GPU's
    // creation fails (what was made is released).
    static MgpuElementLayout10* Create(MgpuDevice10* device, const ObjectCreateArgs* args);
    // Frees the creation copy, then the object when bit 0 of the flags is set.
    void DeletingDestructor(UINT flags) override;
    const void* GetCreateDesc() override { return CreationCopy ? &CreationCopy->Request : nullptr; }

    UINT64 RuntimeHandle = 0;
    ElementLayoutCopy10* CreationCopy = nullptr;

private:
    ~MgpuElementLayout10() = default;
};

// Slot 156's request: a word, then the layer's element block.
struct ElementLayoutRequest10 {
    UINT Reserved;
    const LayerElementLayout* Layer;
};

// A shader-cache session on each GPU of the adapter: 1 success, 0 when a GPU gave no session
// (the sessions made stay for Destroy). Destroy releases them and frees the session.
UINT CreateShaderCacheSession10(ShaderCacheSession* session, const UINT64* createArgs);
void DestroyShaderCacheSession10(ShaderCacheSession* session);

}  // namespace tdn
