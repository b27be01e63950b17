/*
 * Implements the base part of the multi-GPU device: building and tearing down its shared state,
 * and turning API-neutral calls into per-GPU broadcasts. Construction settles which GPUs are
 * active and which are pending, and the adapter's mask later also answers where new objects are
 * made. The neutral setters unpack an untyped record and hand it to a Broadcast function with a
 * fixed stage. Draws and two notifications go to the policy instead, through process-wide hooks
 * that must be registered first.
 */
#include "core/mgpu_device.h"

#include "base/heap.h"
#include "settings/mgpu_settings.h"

#include <atomic>
#include <cstring>

namespace tdn {

namespace {

// Shared by all devices of the process. The release stores pair with acquire loads at each call,
// and null means not registered.
std::atomic<void (*)(MgpuPolicy*, const void*)> g_policyDraw{nullptr};
std::atomic<void (*)(MgpuPolicy*, const MgpuRenderTargetsRecord*)> g_policyRenderTargets{nullptr};
std::atomic<void (*)(MgpuPolicy*)> g_policyReplayAll{nullptr};

// Settings word 53 (EagerGpuOpen) of the adapter, its default without settings.
bool OpensEveryGpuAtCreation(const MgpuAdapter* adapter) {
    // A missing adapter or missing settings gives false, so the device then opens its GPUs lazily.
    return adapter && adapter->Settings && adapter->Settings->Word(MgpuSettings::EagerGpuOpen) == 1;
}

// Null means either no description or a failed allocation; the caller cannot tell which. The
// source must hold at least the given number of bytes.
void* CopyStateDesc(const void* desc, SIZE_T bytes) {
    if (!desc) return nullptr;
    void* block = AllocAligned(bytes);
    if (block) std::memcpy(block, desc, bytes);
    return block;
}

}  // namespace

// The three pointers are stored one by one, so a concurrent caller can see a mix of old and new
// hooks. A null member switches that call off.
void SetMgpuPolicyHooks(const MgpuPolicyHooks& hooks) {
    g_policyDraw.store(hooks.Draw, std::memory_order_release);
    g_policyRenderTargets.store(hooks.OnSetRenderTargets, std::memory_order_release);
    g_policyReplayAll.store(hooks.ReplayStateToAllGpus, std::memory_order_release);
}

MgpuDevice::MgpuDevice(MgpuAdapter* adapter, UINT gpuCount) {
    PtrList::Init(&StateBlocks);
    GpuMtInitQueueSet(&GpuMt, gpuCount, &DeviceFlags);
    InitializeCriticalSection(&PresentDataLock);
    Adapter = adapter;
    PtrList::Init(&DisplayResources);
    PtrList::Init(&SpreadResources);

    // Single bits are changed rather than the whole word assigned, because the queue set was given
    // the address of DeviceFlags above.
    if (OpensEveryGpuAtCreation(adapter)) {
        DeviceFlags &= ~kDeviceFlagLazyOpen;
    } else {
        DeviceFlags |= kDeviceFlagLazyOpen;
    }
    DeviceFlags &= ~(kDeviceFlagBit6 | kDeviceFlagBit7);
    DeviceFlags |= kDeviceFlagPresentBit5;

    // Reads GpuMt.GpuCount, so the queue set has to be initialised before this point. Four GPUs
    // give 0xF.
    UINT all = AllGpusMask();
    if (DeviceFlags & kDeviceFlagLazyOpen) {
        // GPU 0 is active whatever the adapter's mask says. With four GPUs and an adapter mask of
        // 0x2, active becomes 0x3 and pending 0xC, so the two masks do not overlap.
        ActiveGpuMask = (adapter ? adapter->GpuMask : 0) | 1u;
        PendingGpuMask = all & ~ActiveGpuMask;
    } else {
        ActiveGpuMask = all;
        PendingGpuMask = 0;
    }
    QpcFrequency = 0;
    SpreadGpuMask = 0;
}

// Releases in the reverse order of the constructor.
MgpuDevice::~MgpuDevice() {
    PtrList::Destroy(&SpreadResources);
    PtrList::Destroy(&DisplayResources);
    DeleteCriticalSection(&PresentDataLock);
    GpuMtDeleteQueueSet(&GpuMt);
    PtrList::Destroy(&StateBlocks);
}

// The qualified call runs the base destructor alone, without virtual dispatch. Set bit 0 only for
// an object allocated on the private heap; clear it when the memory belongs to someone else.
void MgpuDevice::DeletingDestructor(UINT flags) {
    this->MgpuDevice::~MgpuDevice();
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
// API-neutral entries: the broadcast setters with the stage of their entry (0 vertex, 2 pixel).

void MgpuDevice::SetVertexShaderConstants(const void* record) {
    if (record) BroadcastShaderConstants(0, static_cast<const MgpuConstantsRecord*>(record));
}

void MgpuDevice::SetPixelShaderConstants(const void* record) {
    if (record) BroadcastShaderConstants(2, static_cast<const MgpuConstantsRecord*>(record));
}

void MgpuDevice::SetInputLayout(const void* record) { BroadcastInputLayout(static_cast<void* const*>(record)); }

void MgpuDevice::SetVertexBuffers(const void* record) {
    auto* call = static_cast<const VertexBuffersCall*>(record);
    if (call) BroadcastVertexBuffers(call->FirstSlot, &call->Record);
}

void MgpuDevice::SetIndexBuffer(const void* record) {
    // BroadcastIndexBuffer takes no record, so the binding has to be stored first. A null record
    // leaves the stored binding as it was and still broadcasts.
    if (record && CurrentStateBlock) std::memcpy(CurrentStateBlock->IndexBuffer, record, sizeof CurrentStateBlock->IndexBuffer);
    BroadcastIndexBuffer();
}

// The record is the shader object itself, not a pointer to a structure holding it, hence the cast;
// null is passed on.
void MgpuDevice::SetVertexShader(const void* record) { BroadcastShader(0, const_cast<void*>(record)); }
void MgpuDevice::SetPixelShader(const void* record) { BroadcastShader(2, const_cast<void*>(record)); }

void MgpuDevice::SetVertexShaderResources(const void* record) {
    auto* call = static_cast<const StageSlotsCall*>(record);
    if (call) BroadcastShaderResources(0, call->FirstSlot, &call->Record);
}

void MgpuDevice::SetPixelShaderResources(const void* record) {
    auto* call = static_cast<const StageSlotsCall*>(record);
    if (call) BroadcastShaderResources(2, call->FirstSlot, &call->Record);
}

void MgpuDevice::SetViewports(const void* record) { BroadcastViewports(static_cast<const MgpuRectsRecord*>(record)); }

void MgpuDevice::SetScissorRects(const void* record) {
    BroadcastScissorRects(static_cast<const MgpuRectsRecord*>(record));
}

void MgpuDevice::Draw(const void* record) {
    // Loaded once into a local, so the pointer tested is the pointer called even if the hooks
    // change meanwhile.
    auto draw = g_policyDraw.load(std::memory_order_acquire);
    if (Policy && draw) draw(Policy, record);
}

void MgpuDevice::NotifyPolicyReplayAll() {
    auto hook = g_policyReplayAll.load(std::memory_order_acquire);
    if (Policy && hook) hook(Policy);
}

void MgpuDevice::NotifyPolicyRenderTargets(const MgpuRenderTargetsRecord* record) {
    auto hook = g_policyRenderTargets.load(std::memory_order_acquire);
    if (Policy && hook) hook(Policy, record);
}

// ---------------------------------------------------------------------------------------------

void MgpuDevice::FillResourceDesc(const UINT* commonDesc, UINT value, UINT* desc) {
    // The clearing comes before the copy, so desc needs room for all 32 words and must not overlap
    // commonDesc. The highest word read from commonDesc is 18, so it needs at least 19.
    if (!desc) return;
    std::memset(desc, 0, kResourceDescWords * sizeof(UINT));
    static const UINT kCopied[] = {0, 1, 2, 3, 5, 6, 8, 9, 14, 17, 18};
    if (commonDesc) {
        for (UINT w : kCopied) desc[w] = commonDesc[w];
    }
    // None of these words is in kCopied, so they are 1 with or without a common description.
    for (UINT w : {7u, 10u, 11u, 12u}) desc[w] = 1;
    desc[26] = value;
}

// With four GPUs and an adapter mask of 0x2, purpose 0 gives 0x3 with a GPU monitor and 0x2
// without, purpose 2 gives 0xE and purpose 5 gives 0xF. On a single GPU purpose 2 gives 0, so
// callers can get an empty mask.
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
