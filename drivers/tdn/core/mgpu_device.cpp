#include "core/mgpu_device.h"

#include "base/heap.h"
#include "settings/mgpu_settings.h"

#include <atomic>
#include <cstring>

namespace tdn {

namespace {

std::atomic<MgpuPolicyDrawFn> g_policyDraw{nullptr};

// Settings word 53 (EagerGpuOpen) of the adapter, its default without settings.
bool OpensEveryGpuAtCreation(const MgpuAdapter* adapter) {
    return adapter && adapter->Settings && adapter->Settings->Word(MgpuSettings::EagerGpuOpen) == 1;
}

void* CopyStateDesc(const void* desc, SIZE_T bytes) {
    if (!desc) return nullptr;
    void* block = AllocAligned(bytes);
    if (block) std::memcpy(block, desc, bytes);
    return block;
}

}  // namespace

void SetMgpuPolicyDraw(MgpuPolicyDrawFn draw) { g_policyDraw.store(draw, std::memory_order_release); }

MgpuDevice::MgpuDevice(MgpuAdapter* adapter, UINT gpuCount) {
    PtrList::Init(&StateBlocks);
    GpuMtInitQueueSet(&GpuMt, gpuCount, &DeviceFlags);
    InitializeCriticalSection(&PresentDataLock);
    Adapter = adapter;
    PtrList::Init(&DisplayResources);
    PtrList::Init(&SpreadResources);

    if (OpensEveryGpuAtCreation(adapter)) {
        DeviceFlags &= ~kDeviceFlagLazyOpen;
    } else {
        DeviceFlags |= kDeviceFlagLazyOpen;
    }
    DeviceFlags &= ~(kDeviceFlagBit6 | kDeviceFlagBit7);
    DeviceFlags |= kDeviceFlagPresentBit5;

    UINT all = AllGpusMask();
    if (DeviceFlags & kDeviceFlagLazyOpen) {
        ActiveGpuMask = (adapter ? adapter->GpuMask : 0) | 1u;
        PendingGpuMask = all & ~ActiveGpuMask;
    } else {
        ActiveGpuMask = all;
        PendingGpuMask = 0;
    }
    QpcFrequency = 0;
    SpreadGpuMask = 0;
}

MgpuDevice::~MgpuDevice() {
    PtrList::Destroy(&SpreadResources);
    PtrList::Destroy(&DisplayResources);
    DeleteCriticalSection(&PresentDataLock);
    GpuMtDeleteQueueSet(&GpuMt);
    PtrList::Destroy(&StateBlocks);
}

void MgpuDevice::DeletingDestructor(UINT flags) {
    this->~MgpuDevice();
    if (flags & 1u) PrivateHeapFree(this);
}

// ---------------------------------------------------------------------------------------------
// State objects of the Direct3D 9 flavour: a private-heap copy of the description.

void* MgpuDevice::CreateBlendState(const void* desc) { return CopyStateDesc(desc, kBlendDesc9Bytes); }
void* MgpuDevice::CreateDepthStencilState(const void* desc) { return CopyStateDesc(desc, kDepthStencilDesc9Bytes); }
void* MgpuDevice::CreateRasterizerState(const void* desc) { return CopyStateDesc(desc, kRasterizerDesc9Bytes); }
void* MgpuDevice::CreateSamplerState(const void* desc) { return CopyStateDesc(desc, kSamplerDesc9Bytes); }
void MgpuDevice::DestroyBlendState(void* state) { FreeAligned(state); }
void MgpuDevice::DestroyDepthStencilState(void* state) { FreeAligned(state); }
void MgpuDevice::DestroyRasterizerState(void* state) { FreeAligned(state); }
void MgpuDevice::DestroySamplerState(void* state) { FreeAligned(state); }

// ---------------------------------------------------------------------------------------------
// API-neutral entries: each reaches its per-GPU operation on every GPU of BroadcastGpuMask.

void MgpuDevice::SetVertexShaderConstants(const void* record) {
    if (!record) return;
    ForEachBroadcastGpu([&](UINT g) { SetShaderConstantsOnGpu(g, const_cast<void*>(record)); });
}

void MgpuDevice::SetPixelShaderConstants(const void* record) {
    if (!record) return;
    ForEachBroadcastGpu([&](UINT g) { SetShaderConstantsOnGpu(g, const_cast<void*>(record)); });
}

void MgpuDevice::SetInputLayout(const void* record) {
    ForEachBroadcastGpu([&](UINT g) { SetInputLayoutOnGpu(g, const_cast<void*>(record)); });
}

void MgpuDevice::SetVertexBuffers(const void* record) {
    ForEachBroadcastGpu([&](UINT g) { SetVertexBuffersOnGpu(g, const_cast<void*>(record)); });
}

void MgpuDevice::SetIndexBuffer(const void* record) {
    ForEachBroadcastGpu([&](UINT g) { SetIndexBufferOnGpu(g, const_cast<void*>(record)); });
}

void MgpuDevice::SetVertexShader(const void* record) {
    ForEachBroadcastGpu([&](UINT g) { SetShaderOnGpu(g, const_cast<void*>(record)); });
}

void MgpuDevice::SetPixelShader(const void* record) {
    ForEachBroadcastGpu([&](UINT g) { SetShaderOnGpu(g, const_cast<void*>(record)); });
}

void MgpuDevice::SetVertexShaderResources(const void* record) {
    ForEachBroadcastGpu([&](UINT g) { SetShaderResourcesOnGpu(g, const_cast<void*>(record)); });
}

void MgpuDevice::SetPixelShaderResources(const void* record) {
    ForEachBroadcastGpu([&](UINT g) { SetShaderResourcesOnGpu(g, const_cast<void*>(record)); });
}

void MgpuDevice::SetViewports(const void* record) {
    ForEachBroadcastGpu([&](UINT g) { SetViewportsOnGpu(g, const_cast<void*>(record)); });
}

void MgpuDevice::SetScissorRects(const void* record) {
    ForEachBroadcastGpu([&](UINT g) { SetScissorRectsOnGpu(g, const_cast<void*>(record)); });
}

void MgpuDevice::Draw(const void* record) {
    MgpuPolicyDrawFn draw = g_policyDraw.load(std::memory_order_acquire);
    if (Policy && draw) draw(Policy, record);
}

// ---------------------------------------------------------------------------------------------

void MgpuDevice::FillResourceDesc(const UINT* commonDesc, UINT value, UINT* desc) {
    if (!desc) return;
    std::memset(desc, 0, kResourceDescWords * sizeof(UINT));
    static const UINT kCopied[] = {0, 1, 2, 3, 5, 6, 8, 9, 14, 17, 18};
    if (commonDesc) {
        for (UINT w : kCopied) desc[w] = commonDesc[w];
    }
    for (UINT w : {7u, 10u, 11u, 12u}) desc[w] = 1;
    desc[26] = value;
}

UINT MgpuDevice::GetGpuMaskForPurpose(UINT purpose) {
    UINT adapterMask = Adapter ? Adapter->GpuMask : 0;
    switch (purpose) {
    case 0: return HasGpuMonitor() ? adapterMask | 1u : adapterMask;
    case 1:
    case 4: return 1u;
    case 2: return AllGpusMask() & ~1u;
    case 3: return adapterMask;
    case 5: return AllGpusMask();
    default: return 0;
    }
}

UINT MgpuDevice::GetApiKind() { return Adapter ? Adapter->GetApiKind() : kAdapterApiNone; }

}  // namespace tdn
