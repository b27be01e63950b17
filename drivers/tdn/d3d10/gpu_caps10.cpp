// The device's answers for the group of GPUs: gamma caps, format support and multisample
// levels, device functions 167 and 174, the state tests the policies ask, the rotation of
// present surfaces on one GPU, and the present-time synchronisation of the EpMt present
// entries with its periodic kernel escape, frame-latency escape and frame-query wait.
#include "d3d10/gpu_commands10.h"
#include "d3d10/gpu_dispatch10.h"
#include "d3d10/gpu_present10.h"
#include "d3d10/gpu_replay10.h"
#include "d3d10/mgpu_device10.h"
#include "d3d10/state_objects10.h"

#include "base/heap.h"
#include "base/kmt_adapter.h"
#include "core/mgpu_allocation.h"
#include "core/mgpu_policy.h"
#include "core/mgpu_query.h"
#include "core/mgpu_resource.h"
#include "ddi/d3d10umddi_states.h"
#include "settings/mgpu_settings.h"

#include <atomic>
#include <cstring>

namespace tdn {

namespace {

constexpr UINT kEscapeGammaCaps = 0x3006803;
constexpr UINT kEscapePresentCheck = 0x1000C03;
constexpr UINT kEscapePresentSync = 0x1000B03;
constexpr UINT kNotSupported = D3D10_DDI_FORMAT_SUPPORT_NOT_SUPPORTED;
// The capabilities every GPU asked must have: render target and the not-supported flag.
constexpr UINT kEveryGpuCaps = D3D10_DDI_FORMAT_SUPPORT_RENDERTARGET | kNotSupported;
// Size of the stack array in RotatePresentSurfacesOnGpu; surfaces past the sixth are left out of
// the rotation.
constexpr UINT kMaxRotatedSurfaces = 6;

// Whether the frame-latency escape is still tried: one failure switches it off for the process.
std::atomic<bool> gFrameLatencyEscape{true};

// Packet positions are given in 32-bit words, so word 54 lies at byte 216. Copying through memcpy
// lets the byte buffer be written without alignment or aliasing rules.
void PutWord(BYTE* packet, UINT word, UINT value) { std::memcpy(packet + SIZE_T(word) * 4, &value, sizeof value); }
UINT GetWord(const BYTE* packet, UINT word) {
    UINT value = 0;
    std::memcpy(&value, packet + SIZE_T(word) * 4, sizeof value);
    return value;
}

// A zero-filled device packet of `bytes` with the header words, its size word the byte count
// less 76; null without memory.
BYTE* NewDevicePacket(UINT bytes, UINT code, UINT targetFlags, UINT requestKind) {
    // The caller owns the packet and must give it back with PrivateHeapFree. The size must be at
    // least 92 bytes, because the header written below ends with word 22.
    auto* p = static_cast<BYTE*>(PrivateHeapAlloc(bytes));
    if (!p) return nullptr;
    std::memset(p, 0, bytes);
    PutWord(p, 0, DriverEscapePacket::kVersion);
    PutWord(p, 1, DriverEscapePacket::kInterface);
    PutWord(p, 3, targetFlags);
    // The count covers what follows this word: word 19 starts at byte 76, so a packet of 340 bytes
    // stores 264.
    PutWord(p, 18, bytes - 76);
    PutWord(p, 19, DriverEscapePacket::kHeaderSize);
    PutWord(p, 20, DriverEscapePacket::kHeaderVersion);
    PutWord(p, 21, code);
    PutWord(p, 22, requestKind);
    return p;
}

// The packet is both request and reply: PeriodicKmdEscape reads the answer from the same buffer,
// and takes a result of 0 as success.
UINT SendDevicePacket(MgpuDevice10* device, BYTE* packet, UINT bytes) {
    const MgpuEscapeRequest request = {packet, bytes, 0, 0};
    return device->Escape(&request);
}

UINT ConfigFlags(const MgpuDevice10* device) { return device->Adapter ? device->Adapter->Config.Flags : 0u; }
UINT AdapterGpuMask(const MgpuDevice10* device) { return device->Adapter ? device->Adapter->GpuMask : 0u; }

// Walks from bit 31 down to bit 0. An empty mask gives 0, the same as a mask with only GPU 0, so a
// caller that must tell them apart has to test the mask itself.
UINT HighestGpu(UINT mask) {
    for (UINT g = 32; g-- > 0;) {
        if (HasGpu(mask, g)) return g;
    }
    return 0;
}

// The OR of every output's GPU mask.
UINT DisplayGpuMask(MgpuDevice10* device) {
    // Stays 0 when the device has no output table or the table holds no masks. The callback
    // captures nothing, so the mask travels through the context pointer.
    UINT mask = 0;
    if (device->OutputGpuMasks) {
        HashTableForEach(
            device->OutputGpuMasks,
            [](void* value, void* context) {
                if (value) *static_cast<UINT*>(context) |= *static_cast<const UINT*>(value);
            },
            &mask);
    }
    return mask;
}

// The gamma escape that follows GPU g's gamma caps in LD mode.
void SendGammaEscape(MgpuDevice10* device, UINT gpu, const DXGI_DDI_ARG_GET_GAMMA_CONTROL_CAPS* args) {
    constexpr UINT kBytes = 308;
    BYTE* p = NewDevicePacket(kBytes, kEscapeGammaCaps, 0, 3);
    if (!p) return;
    PutWord(p, 51, 64);
    PutWord(p, 52, gpu == 0 && (ConfigFlags(device) & kMgpuConfigGpu0Foreign) ? 1u : 0u);
    PutWord(p, 53, 0x1014);
    // The pointer itself goes into words 54 and 55 as a 64-bit value, not the capabilities it
    // points at, so the caller's structure has to stay alive during the escape.
    const UINT64 caps = reinterpret_cast<UINT64>(args ? args->pGammaCapabilities : nullptr);
    std::memcpy(p + 54 * 4, &caps, sizeof caps);
    PutWord(p, 68, 32);
    SendDevicePacket(device, p, kBytes);
    PrivateHeapFree(p);
}

// The queued-present limit of the device's kernel handle; nothing without the thunk.
void SetQueuedPresentLimit(MgpuDevice10* device, UINT value) {
    // The limit is set through the kernel thunk, and its result is not passed on, so callers
    // cannot tell whether it took effect.
    KmtAdapter* kmt = device->Adapter ? device->Adapter->Kmt : nullptr;
    if (!kmt || !kmt->SetQueuedLimit) return;
    D3DKMT_SETQUEUEDLIMIT limit = {};
    limit.hDevice = D3DKMT_HANDLE(device->GetRuntimeContextHandle(0, 0));
    limit.Type = D3DKMT_SET_QUEUEDLIMIT_PRESENT;
    limit.QueuedPresentLimit = value;
    kmt->SetQueuedLimit(&limit);
}


}  // namespace

// --- one answer for the group ------------------------------------------------------------------

HRESULT MgpuDevice10::GetGammaCaps(DXGI_DDI_ARG_GET_GAMMA_CONTROL_CAPS* args) {
    const UINT mask = DisplayGpuMask(this);
    const UINT low = LowestGpu(mask), high = HighestGpu(mask);
    // Equal ends mean one display GPU or none; an empty mask makes both 0 and so asks GPU 0.
    // Without LD mode only the lowest display GPU is asked.
    if (low == high || !(ConfigFlags(this) & kMgpuConfigLdMode)) return GetGammaCapsOnGpu(low, args);
    HRESULT hr = S_OK;
    // Runs downwards so that the lowest GPU comes last and its HRESULT is the one returned. With
    // mask 0b101 the order is GPU 2, then GPU 0. Each GPU's escape follows its own query, because
    // it passes on the pointer to the capabilities just asked for.
    for (UINT g = high + 1; g-- > low;) {
        if (!HasGpu(mask, g)) continue;
        hr = GetGammaCapsOnGpu(g, args);
        SendGammaEscape(this, g, args);
    }
    return hr;
}

void MgpuDevice10::CheckFormatSupport(DXGI_FORMAT format, UINT* support) {
    // Neutral starting values: all is narrowed by AND, any is gathered by OR.
    UINT all = ~0u, any = 0;
    const UINT mask = AdapterGpuMask(this);
    const bool ld = (ConfigFlags(this) & kMgpuConfigLdMode) != 0;
    for (UINT g = 0; g < GpuCount() && g < kMgpuDeviceMaxGpus; ++g) {
        if (!HasGpu(ActiveGpuMask, g)) continue;
        // Remains 0 when the GPU has no such entry point, which then takes the render target bit
        // away from the group's answer.
        UINT answer = 0;
        if (const GpuTarget10 t = GpuTarget(this, g, TDN_DEVICE_ENTRY(pfnCheckFormatSupport))) {
            GpuMtStallChecked(this, g);
            reinterpret_cast<PFND3D10DDI_CHECKFORMATSUPPORT>(t.Function)(t.Handle, format, &answer);
            GpuMtResumeChecked(this, g);
        }
        // A GPU of the adapter's mask counts in both sums. An active GPU outside it (GPU 0, or any
        // in LD mode) can only clear the bits of kEveryGpuCaps: if it lacks render target support
        // the group loses that bit, while its other capabilities add nothing.
        if (HasGpu(mask, g)) {
            all &= answer;
            any |= answer;
        } else if (g == 0 || ld) {
            all &= answer | ~kEveryGpuCaps;
        }
    }
    // One not-supported answer from a GPU in the adapter's mask replaces the whole result.
    // Otherwise a capability of any such GPU is reported, except render target, which all the
    // counted GPUs must have.
    if (!support) return;
    *support = (any & kNotSupported) ? kNotSupported : (any & ~kEveryGpuCaps) | (all & kEveryGpuCaps);
}

void MgpuDevice10::CheckMultisampleQualityLevels(DXGI_FORMAT format, UINT sampleCount, UINT flags, UINT* levels) {
    const UINT mask = AdapterGpuMask(this);
    // Without an asymmetric pair one GPU's answer stands for the group, and the caller's pointer
    // is handed straight through.
    if (!Adapter || !Adapter->AsymmetricPair) {
        CheckMultisampleQualityLevelsOnGpu(LowestGpu(mask), format, sampleCount, flags, levels);
        return;
    }
    if (!levels) return;
    // The group can offer only what its weakest GPU offers: answers of 8 and 4 give 4. The
    // answered flag keeps an empty mask from reporting the starting value ~0.
    UINT fewest = ~0u;
    bool answered = false;
    for (UINT g = 0; g < GpuCount() && g < kMgpuDeviceMaxGpus; ++g) {
        if (!HasGpu(mask, g)) continue;
        UINT n = 0;
        CheckMultisampleQualityLevelsOnGpu(g, format, sampleCount, flags, &n);
        fewest = n < fewest ? n : fewest;
        answered = true;
    }
    *levels = answered ? fewest : 0;
}

void MgpuDevice10::DeviceFunc167(UINT value) {
    const UINT mask = AdapterGpuMask(this);
    for (UINT g = 0; g < GpuCount() && g < kMgpuDeviceMaxGpus; ++g) {
        if (HasGpu(mask, g)) DeviceFunc167OnGpu(g, value);
    }
}

void MgpuDevice10::DeviceFunc167OnGpu(UINT gpu, UINT value) {
    const GpuTarget10 t = GpuTarget(this, gpu, TDN_DEVICE_ENTRY(pfnDeviceFunc167));
    if (!t) return;
    // The entry point and handle are looked up now and stored in the command with the value, so
    // the replay needs nothing from this call. The lambda captures by reference and therefore has
    // to run before IssueOnGpu returns.
    IssueOnGpu(this, gpu, &GpuMtReplay10::InvokeU32, sizeof(CmdInvokeU32), GpuReserve10::Inline, [&](void* p) {
        auto* c = static_cast<CmdInvokeU32*>(p);
        c->Function = t.Function;
        c->Handle = t.Handle;
        c->A = value;
    });
}

void MgpuDevice10::DeviceFunc174(MgpuResource* object, UINT a, UINT outputId, UINT b, UINT64 c) {
    // GPU 0 is the fallback for the output id 0xFFFFFFFF, an unknown output or an empty mask. An
    // output with mask 0b110 goes to GPU 1.
    UINT gpu = 0;
    if (outputId != 0xFFFFFFFFu && OutputGpuMasks) {
        const auto* record = static_cast<const UINT*>(HashTableFind(OutputGpuMasks, &outputId));
        if (record && *record) gpu = LowestGpu(*record);
    }
    DeviceFunc174OnGpu(gpu, object, a, outputId, b, c);
}

void MgpuDevice10::DeviceFunc174OnGpu(UINT gpu, MgpuResource* object, UINT a, UINT outputId, UINT b, UINT64 c) {
    const GpuTarget10 t = GpuTarget(this, gpu, TDN_DEVICE_ENTRY(pfnDeviceFunc174));
    if (!t) return;
    const UINT64 handle = object ? object->GetGpuHandle(this, gpu) : 0;
    // Unlike function 167, this one is not queued as a command: the driver is called directly on
    // this thread, between the stall and the resume of that GPU's worker, which must stay paired.
    GpuMtStallChecked(this, gpu);
    reinterpret_cast<PFND3DWDDM2_6DDI_DEVICEFUNC174>(t.Function)(
        t.Handle, D3D10DDI_HRESOURCE{reinterpret_cast<void*>(handle)}, a, outputId, b, c);
    GpuMtResumeChecked(this, gpu);
}

// --- state tests -------------------------------------------------------------------------------
// A slot without a state object holds the API's default state, which writes depth (less-than)
// and every colour channel.

BOOL MgpuDevice10::IsDepthStencilWriteEnabled(const MgpuStateBlock* block) {
    // No block at all means nothing is written, whereas a block with an empty slot means the
    // default state.
    if (!block) return FALSE;
    if (!block->DepthStencilState) return TRUE;
    D3D10_DDI_DEPTH_STENCIL_DESC d;
    // The description is read from the first bytes of the state object, so it has to stay at the
    // object's start.
    std::memcpy(&d, block->DepthStencilState, sizeof d);
    // Comparison 1 is "never": no pixel passes, so depth is not written even with the write mask
    // on. The stencil test looks only at the enable and the mask, so operations that keep the
    // value still count as writes.
    const bool depth = d.DepthEnable == 1 && d.DepthWriteMask == 1 && d.DepthFunc != 1;
    const bool stencil = d.StencilEnable == 1 && d.StencilWriteMask != 0;
    return depth || stencil ? TRUE : FALSE;
}

BOOL MgpuDevice10::IsRenderTargetWriteEnabled(const MgpuStateBlock* block, UINT target) {
    // The blend description has eight render target entries; a higher index would read past them.
    if (!block || target >= 8) return FALSE;
    if (!block->BlendState) return TRUE;
    D3D11_1_DDI_BLEND_DESC d;
    std::memcpy(&d, block->BlendState, sizeof d);
    return d.RenderTarget[target].RenderTargetWriteMask != 0 ? TRUE : FALSE;
}

BOOL MgpuDevice10::IsPartialViewport(const MgpuResource* target, const MgpuStateBlock* block) {
    // Only viewport 0 is compared. A 1920x1080 target with a 1280x1080 viewport at the origin is
    // partial; a viewport at the origin that is larger than the target is not.
    if (!target || !(target->SyncFlags & 0x2u) || !block) return FALSE;
    const MgpuViewport& v = block->Viewports[0];
    const bool offOrigin = v.X != 0.0f || v.Y != 0.0f;
    return offOrigin || float(target->Desc.Width) > v.Width || float(target->Desc.Height) > v.Height ? TRUE : FALSE;
}

// --- present surfaces --------------------------------------------------------------------------

void MgpuDevice10::RotatePresentSurfacesOnGpu(UINT gpu, const MgpuSurfaceList* record, MgpuResource* const* extra,
                                              UINT extraCount) {
    // The record's surfaces come first, then the extras, in their given order: four from the
    // record and three extras give four plus two. The array lives on this stack frame, so the
    // rotation must not keep the pointer after it returns.
    MgpuResource* surfaces[kMaxRotatedSurfaces] = {};
    UINT n = 0;
    for (UINT i = 0; record && record->Surfaces && i < record->Count && n < kMaxRotatedSurfaces; ++i) {
        surfaces[n++] = record->Surfaces[i];
    }
    for (UINT i = 0; extra && i < extraCount && n < kMaxRotatedSurfaces; ++i) surfaces[n++] = extra[i];
    GpuRotateRecord10 request = {n, surfaces, n, 0};
    RotateResourceIdentitiesOnGpu(gpu, &request);
}

// --- present synchronisation -------------------------------------------------------------------

HWND MgpuDevice10::GetPresentWindow(const MgpuPresentWindowRecord* record) {
    if (!record || !record->Context) return nullptr;
    return record->Kind == kPresentKindPresent || record->Kind == kPresentKindPresent1 ? record->Context->Window : nullptr;
}

UINT MgpuDevice10::PeriodicKmdEscape() {
    // The count before the increment is compared, so with a setting of 2 the calls seeing 0, 1 and
    // 2 return early and the fourth goes on.
    const UINT old = EscapeCounter++;
    if (old <= SettingsWord(MgpuSettings::PeriodicEscapeWord184)) return 0;
    // Reset before anything is sent, so a failed or declined check also waits a full period before
    // the next try.
    EscapeCounter = 0;
    const UINT target = ConfigFlags(this) & kMgpuConfigGpu0Foreign;
    constexpr UINT kCheckBytes = 340;
    BYTE* check = NewDevicePacket(kCheckBytes, kEscapePresentCheck, target, 0);
    if (!check) return 0;
    // The reply words count only if the escape itself succeeded; the packet is zero-filled, so an
    // untouched reply reads as not asked.
    const bool asked = SendDevicePacket(this, check, kCheckBytes) == 0 && GetWord(check, 71) == 1 &&
                       GetWord(check, 72) == 5;
    PrivateHeapFree(check);
    if (!asked) return 0;
    constexpr UINT kSyncBytes = 820;
    // The return value says that the check asked for synchronisation; it stays 1 even if this
    // packet cannot be allocated or its escape fails.
    if (BYTE* sync = NewDevicePacket(kSyncBytes, kEscapePresentSync, target, 0)) {
        PutWord(sync, 51, 5);
        PutWord(sync, 71, 532);
        SendDevicePacket(this, sync, kSyncBytes);
        PrivateHeapFree(sync);
    }
    return 1;
}

void MgpuDevice10::PresentSync(UINT flipPresent, UINT surfaceFlag) {
    const bool needed = flipPresent || surfaceFlag || (Policy && Policy->IsWindowedAfr(nullptr, nullptr));
    if (!needed) return;
    // The setting is tested first, so the period counter advances only while it is 1 and only for
    // presents that need synchronisation.
    if (SettingsWord(MgpuSettings::ThreadingEscapeEnable) == 1 && PeriodicKmdEscape() == 1) {
        PresentRequest = 1;
        const UINT least = SettingsWord(MgpuSettings::PresentOnGpuWord185);
        // Raises the count to the setting's minimum but never lowers a larger one.
        if (SyncPresentCount < least) SyncPresentCount = least;
    }
    if (const UINT latency = SettingsWord(MgpuSettings::PresentSyncWord61)) {
        const bool kmd2400 = IsKmdInterfaceAtLeast2400(Adapter) != FALSE;
        if (kmd2400 && gFrameLatencyEscape.load(std::memory_order_relaxed)) {
            UINT value = latency;
            // This escape carries the bare 4-byte value, without the device packet header.
            const MgpuEscapeRequest request = {&value, sizeof value, 0, 2u};
            if (Escape(&request) != 0) gFrameLatencyEscape.store(false, std::memory_order_relaxed);
        }
        // The flag is read again after the attempt, so a present whose escape has just failed
        // falls back to the queued-present limit at once. With an interface of at least 2400, a
        // set surfaceFlag suppresses that fallback.
        const bool escapeOff = !gFrameLatencyEscape.load(std::memory_order_relaxed);
        if (!kmd2400 || (escapeOff && !surfaceFlag)) SetQueuedPresentLimit(this, latency);
    }
    // The frame-latency wait on the query this present index ended frames ago (the queries are
    // made with the setting's count).
    if (!SettingsWord(MgpuSettings::PresentSyncWord156) || !FrameQueries || !FrameQueryCount) return;
    // The queries form a ring: with three of them, present index 7 takes slot 1, which index 4
    // used before.
    MgpuQuery* query = FrameQueries[PresentIndex % FrameQueryCount];
    if (!query) return;
    // A query that has not been ended yet, as in the first round of the ring, has nothing to wait
    // for.
    if (query->State == kQueryStateEnded) {
        const UINT spins = SettingsWord(MgpuSettings::MtSpinCount);
        MgpuQueryDataRequest request = {FrameQueryResult, GetQueryDataSize(query->Type), 3};
        for (UINT tries = 0;; ++tries) {
            // With a spin count of 4, the first four tries spin with a processor yield in between,
            // and every later try gives up the time slice first. A spin count of 0 never sleeps
            // and only yields the processor.
            if (spins > 0 && tries >= spins) Sleep(0);
            const UINT result = MgpuQuery::GetData(query, this, &request);
            // Done, or a GPU that cannot answer: waiting longer would never end.
            if (result != 3) break;
            if (spins == 0 || tries + 1 < spins) YieldProcessor();
        }
    }
    // Ends the query again for the present now under way, to be waited on when the ring returns to
    // this slot. It has to follow the wait, or the wait would be for this frame instead of the
    // earlier one.
    MgpuQuery::End(query, this, nullptr);
}

}  // namespace tdn
