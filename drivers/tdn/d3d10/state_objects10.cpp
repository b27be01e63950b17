/*
 * Builds one object out of a vendor instance per GPU for sampler, rasterizer, depth-stencil and
 * blend states, and does the like for element layouts and shader-cache sessions. A description
 * arrives through a device slot or CreateStateObject10; Init asks the policy for a GPU mask, makes
 * the instances, then stores the description right behind the object's own address. The slots hand
 * out the address of that stored description, and lookups step back from it to the object.
 * SetGpuMask later drops instances, or adds them from the copy Init kept. A failed creation leaves
 * its partial results for the matching destroy routine to release.
 */
#include "d3d10/state_objects10.h"

#include "base/heap.h"
#include "core/mgpu_policy.h"
#include "ddi/d3d10umddi_states.h"

#include <cstring>

namespace tdn {

const SIZE_T SamplerTraits10::kFormBytes = sizeof(D3D10_DDI_SAMPLER_DESC);
const SIZE_T RasterizerTraits10::kFormBytes = sizeof(D3DWDDM2_0DDI_RASTERIZER_DESC);
const SIZE_T DepthStencilTraits10::kFormBytes = sizeof(D3D10_DDI_DEPTH_STENCIL_DESC);
const SIZE_T BlendTraits10::kFormBytes = sizeof(LayerBlendDesc);

namespace {

bool Migrates(const MgpuDevice* device) { return device && device->Adapter && device->Adapter->AppMigrationActive; }

using CreateOp = void** (MgpuDevice10::*)(void**, UINT, const GpuStateCreateRecord10*);
using DestroyOp = void (MgpuDevice10::*)(UINT, void*);

// Maps a state kind to its per-GPU device calls. The primary template has no body, so a kind
// without a specialisation fails to compile where CreateOnGpu or DestroyOnGpu uses it.
template <typename Traits>
struct StateOps10;
template <>
struct StateOps10<SamplerTraits10> {
    static constexpr CreateOp Create = &MgpuDevice10::CreateSamplerOnGpu;
    static constexpr DestroyOp Destroy = &MgpuDevice10::DestroySamplerOnGpu;
};
template <>
struct StateOps10<RasterizerTraits10> {
    static constexpr CreateOp Create = &MgpuDevice10::CreateRasterizerStateOnGpu;
    static constexpr DestroyOp Destroy = &MgpuDevice10::DestroyRasterizerStateOnGpu;
};
template <>
struct StateOps10<DepthStencilTraits10> {
    static constexpr CreateOp Create = &MgpuDevice10::CreateDepthStencilStateOnGpu;
    static constexpr DestroyOp Destroy = &MgpuDevice10::DestroyDepthStencilStateOnGpu;
};
template <>
struct StateOps10<BlendTraits10> {
    static constexpr CreateOp Create = &MgpuDevice10::CreateBlendStateOnGpu;
    static constexpr DestroyOp Destroy = &MgpuDevice10::DestroyBlendStateOnGpu;
};

// A copy of the layer description the size of the class's block: the vendor form's bytes, the
// rest zero (the caller's description is never read past its form).
void CopyLayerDesc(void* to, SIZE_T toBytes, const void* from, SIZE_T formBytes) {
    // Zeroing first gives the tail defined bytes and turns a null source into an all-zero block.
    // For the sampler's creation copy the block has 88 bytes and the source 84, so 84 are copied
    // and the last 4 stay zero.
    std::memset(to, 0, toBytes);
    if (from) std::memcpy(to, from, formBytes < toBytes ? formBytes : toBytes);
}

}  // namespace

template <typename Traits>
UINT64 MgpuStateObject10<Traits>::CreateOnGpu(UINT gpu, const ObjectCreateArgs* args) {
    GpuStateCreateRecord10 record = {args->LayerDesc, args->RuntimeDesc, reinterpret_cast<void*>(args->RuntimeHandle)};
    void* block = nullptr;
    (Device->*StateOps10<Traits>::Create)(&block, gpu, &record);
    return reinterpret_cast<UINT64>(block);
}

template <typename Traits>
void MgpuStateObject10<Traits>::DestroyOnGpu(UINT gpu) {
    // A zero handle means no instance on this GPU, and clearing it afterwards makes a second call
    // do nothing. Destroy and SetGpuMask can therefore call this for a GPU without checking first.
    if (!GpuHandles[gpu]) return;
    (Device->*StateOps10<Traits>::Destroy)(gpu, reinterpret_cast<void*>(GpuHandles[gpu]));
    GpuHandles[gpu] = 0;
}

template <typename Traits>
UINT MgpuStateObject10<Traits>::Init(const ObjectCreateArgs* args) {
    if (!Device || !args) return 0;
    UINT mask = 0;
    // The test is whether the traits declare kObjectCreateMask, not what it holds: setting it to
    // false would still choose GetCreateMask. Of the kinds here only BlendTraits10 declares it.
    if constexpr (requires { Traits::kObjectCreateMask; }) {
        if (Device->Policy) mask = Device->Policy->GetCreateMask(args);
    } else {
        if (Device->Policy) mask = Device->Policy->GetStateCreateMask(args);
    }
    for (UINT g = 0; g < Device->GpuCount() && g < 4; ++g) {
        if (!HasGpu(mask, g)) continue;
        GpuHandles[g] = CreateOnGpu(g, args);
        // Handles already made for lower GPUs stay in place; CreateStateObject10 answers the 0
        // with Destroy, which releases them.
        if (!GpuHandles[g]) return 0;
    }
    CopyLayerDesc(Body.Desc, sizeof Body.Desc, args->LayerDesc, Traits::kFormBytes);
    // StateObjectOfDesc10 reads this pointer from the bytes just before Desc, so it must be set
    // before the description's address is handed out.
    Body.Self = this;
    RuntimeHandle = args->RuntimeHandle;
    if (Migrates(Device)) MgpuRegistry::Insert(Device->ObjectRegistry, this);
    if (!Device->HasGpuMonitor()) return 1;

    auto* copy = static_cast<ObjectCreateArgs*>(AllocAligned(sizeof(ObjectCreateArgs)));
    // Running out of memory from here on still counts as success: the object keeps the GPUs it has
    // but cannot be made on others.
    if (!copy) return 1;
    void* desc = AllocAligned(Traits::kCopyBytes);
    if (!desc) {
        FreeAligned(copy);
        return 1;
    }
    CopyLayerDesc(desc, Traits::kCopyBytes, Body.Desc, sizeof Body.Desc);
    copy->Reserved = args->Reserved;
    copy->LayerDesc = desc;
    copy->RuntimeDesc = nullptr;
    copy->RuntimeHandle = args->RuntimeHandle;
    // Assigned only once both blocks exist, so Destroy can free the description through the copy
    // without checking for a half-built one.
    CreationCopy = copy;
    return 1;
}

template <typename Traits>
void MgpuStateObject10<Traits>::SetGpuMask(MgpuDevice*, UINT mask) {
    // GPUs are visited in rising order: with an instance on GPU 0 and a mask naming only GPU 1,
    // GPU 0 is released before GPU 1 is created.
    for (UINT g = 0; g < Device->GpuCount() && g < 4; ++g) {
        if (HasGpu(mask, g)) {
            if (GpuHandles[g] || !CreationCopy) continue;
            GpuHandles[g] = CreateOnGpu(g, CreationCopy);
            // GPUs after the failing one keep what they had: if GPU 1 fails, an instance on GPU 2
            // stays even when the mask leaves it out.
            if (!GpuHandles[g]) return;
        } else {
            DestroyOnGpu(g);
        }
    }
}

template <typename Traits>
void MgpuStateObject10<Traits>::Destroy() {
    if (Device) {
        for (UINT g = 0; g < Device->GpuCount() && g < 4; ++g) DestroyOnGpu(g);
        if (Migrates(Device)) MgpuRegistry::Remove(Device->ObjectRegistry, this);
    }
    if (CreationCopy) {
        FreeAligned(const_cast<void*>(CreationCopy->LayerDesc));
        FreeAligned(CreationCopy);
        CreationCopy = nullptr;
    }
    // The object was built by placement new on the private heap, so destroying and freeing are
    // separate steps. The description address that callers hold lies inside this memory and is
    // dead afterwards too.
    this->~MgpuStateObject10();
    PrivateHeapFree(this);
}

template <typename Traits>
MgpuStateObject10<Traits>* CreateStateObject10(MgpuDevice10* device, const ObjectCreateArgs* args) {
    void* memory = PrivateHeapAlloc(sizeof(MgpuStateObject10<Traits>));
    if (!memory) return nullptr;
    auto* object = ::new (memory) MgpuStateObject10<Traits>();
    object->Device = device;
    if (object->Init(args)) return object;
    object->Destroy();
    return nullptr;
}

// The member definitions live in this source file, so each kind must be instantiated here for
// other files to link against it. A new kind also needs its kFormBytes and a StateOps10
// specialisation.
template class MgpuStateObject10<SamplerTraits10>;
template class MgpuStateObject10<RasterizerTraits10>;
template class MgpuStateObject10<DepthStencilTraits10>;
template class MgpuStateObject10<BlendTraits10>;
template MgpuSampler* CreateStateObject10<SamplerTraits10>(MgpuDevice10*, const ObjectCreateArgs*);
template MgpuRasterizerState* CreateStateObject10<RasterizerTraits10>(MgpuDevice10*, const ObjectCreateArgs*);
template MgpuDepthStencilState* CreateStateObject10<DepthStencilTraits10>(MgpuDevice10*, const ObjectCreateArgs*);
template MgpuBlendState* CreateStateObject10<BlendTraits10>(MgpuDevice10*, const ObjectCreateArgs*);

UINT64 StateObjectHandle10(void* desc, UINT gpu) {
    const MgpuStateObjectHead10* object = StateObjectOfDesc10(desc);
    return object && gpu < 4 ? object->GpuHandles[gpu] : 0;
}

// --- the device's own state objects (slots 123 to 130) ------------------------------------------

namespace {

template <typename Traits>
void* CreateOwnState(MgpuDevice10* device, const void* desc) {
    const ObjectCreateArgs args = {0, desc, nullptr, 0};
    MgpuStateObject10<Traits>* object = CreateStateObject10<Traits>(device, &args);
    // The caller gets an address inside the object, not the object's own; DestroyOwnState turns it
    // back with FromDesc.
    return object ? object->Body.Desc : nullptr;
}

template <typename Traits>
void DestroyOwnState(MgpuDevice10* device, void* desc) {
    MgpuStateObject10<Traits>* object = MgpuStateObject10<Traits>::FromDesc(desc);
    if (!object) return;
    if (device->Policy) device->Policy->OnObjectDestroy(desc);
    object->Destroy();
}

}  // namespace

void* MgpuDevice10::CreateBlendState(const void* desc) { return CreateOwnState<BlendTraits10>(this, desc); }
void* MgpuDevice10::CreateDepthStencilState(const void* desc) { return CreateOwnState<DepthStencilTraits10>(this, desc); }
void* MgpuDevice10::CreateRasterizerState(const void* desc) { return CreateOwnState<RasterizerTraits10>(this, desc); }
void* MgpuDevice10::CreateSamplerState(const void* desc) { return CreateOwnState<SamplerTraits10>(this, desc); }
void MgpuDevice10::DestroyBlendState(void* desc) { DestroyOwnState<BlendTraits10>(this, desc); }
void MgpuDevice10::DestroyDepthStencilState(void* desc) { DestroyOwnState<DepthStencilTraits10>(this, desc); }
void MgpuDevice10::DestroyRasterizerState(void* desc) { DestroyOwnState<RasterizerTraits10>(this, desc); }
void MgpuDevice10::DestroySamplerState(void* desc) { DestroyOwnState<SamplerTraits10>(this, desc); }

}  // namespace tdn

namespace tdn {

MgpuElementLayout10* MgpuElementLayout10::Create(MgpuDevice10* device, const ObjectCreateArgs* args) {
    if (!device || !args) return nullptr;
    void* memory = PrivateHeapAlloc(sizeof(MgpuElementLayout10));
    if (!memory) return nullptr;
    auto* layout = ::new (memory) MgpuElementLayout10();
    layout->RuntimeHandle = args->RuntimeHandle;
    const auto* layer = static_cast<const LayerElementLayout*>(args->LayerDesc);
    const GpuElementLayoutCreateRecord10 record = {layer, static_cast<const D3D10DDIARG_CREATEELEMENTLAYOUT*>(args->RuntimeDesc),
                                                   reinterpret_cast<void*>(args->RuntimeHandle)};
    const MgpuObjectCreateDesc request = {0, 0, 0, 0, &record, nullptr};
    if (!InitElementLayoutObject(layout, device, &request)) {
        DestroyElementLayoutObject(layout, device);
        return nullptr;
    }
    if (device->HasGpuMonitor() && layer) {
        auto* copy = static_cast<ElementLayoutCopy10*>(AllocAligned(sizeof(ElementLayoutCopy10)));
        if (copy) {
            copy->Layer = *layer;
            // Request points to Record and Record to Layer within the same block, so one free
            // releases all three, and a plain byte copy of the block would still point into the
            // old one.
            copy->Record = {&copy->Layer, nullptr, reinterpret_cast<void*>(args->RuntimeHandle)};
            copy->Request = {0, 0, 0, 0, &copy->Record, nullptr};
            layout->CreationCopy = copy;
        }
    }
    return layout;
}

// Bit 0 follows the Microsoft C++ convention for deleting destructors: with it clear, the object
// is destroyed but its memory stays with the caller.
void MgpuElementLayout10::DeletingDestructor(UINT flags) {
    FreeAligned(CreationCopy);
    CreationCopy = nullptr;
    this->~MgpuElementLayout10();
    if (flags & 1u) PrivateHeapFree(this);
}

void* MgpuDevice10::CreateElementLayoutObject(void* args) {
    const auto* request = static_cast<const ElementLayoutRequest10*>(args);
    if (!request) return nullptr;
    const ObjectCreateArgs create = {request->Reserved, request->Layer, nullptr, 0};
    return MgpuElementLayout10::Create(this, &create);
}

UINT CreateShaderCacheSession10(ShaderCacheSession* session, const UINT64* createArgs) {
    if (!session || !session->Device) return 0;
    MgpuDevice10* device = session->Device;
    const UINT mask = device->Adapter ? device->Adapter->GpuMask : 0;
    for (UINT g = 0; g < device->GpuCount() && g < 4; ++g) {
        if (!HasGpu(mask, g)) continue;
        device->CreateShaderCacheSessionOnGpu(g, session);
        // Success is read from the slot, not from a return value. Blocks made on lower GPUs stay
        // for DestroyShaderCacheSession10 to release.
        if (!session->GpuBlocks[g]) return 0;
    }
    session->RuntimeSession = createArgs ? createArgs[0] : 0;
    return 1;
}

void DestroyShaderCacheSession10(ShaderCacheSession* session) {
    if (!session) return;
    if (MgpuDevice10* device = session->Device) {
        for (UINT g = 0; g < device->GpuCount() && g < 4; ++g) {
            if (!session->GpuBlocks[g]) continue;
            device->DestroyShaderCacheSessionOnGpu(g, session);
            session->GpuBlocks[g] = nullptr;
        }
    }
    PrivateHeapFree(session);
}

}  // namespace tdn
