// The core-layer callbacks of the vendor devices: error reports, state refreshes, amortized
// processing and the forwarded entries.
//
// The runtime's pipeline state is that of the one device it sees, not what each GPU was given,
// so a vendor driver's request to have a part of its state sent again is answered here, from
// that GPU's shadow (gpu_shadow_state.h), by calling the GPU's own set-function. The vendor makes
// the request from inside one of its entries, on the thread that makes that GPU's vendor calls,
// so the shadow is read without a lock and nothing goes to the runtime.
#include "d3d10/callback_hooks.h"
#include "d3d10/gpu_dispatch10.h"

#include "adapter/mgpu_adapter.h"
#include "settings/mgpu_settings.h"

#include <algorithm>
#include <atomic>
#include <type_traits>
#include <cstring>
#include <utility>

namespace tdn {

namespace {

// Interface numbers grow with the version and are compared with >=, so a later interface takes the
// branch of the newest one it reaches. They pick the argument list of a vendor set-function and
// decide whether entries 40 to 45 get a hook.
constexpr UINT kInterface11_0 = 0xB000A;
constexpr UINT kInterface11_1 = 0xB000F;
constexpr UINT kInterfaceWddm2_0 = 0xB0020;
constexpr UINT kInterfaceWddm2_3 = 0xB0023;

// Positions in the core-layer callback table. The same number picks the hook in CoreLayerHookFor
// and the runtime's own entry in CoreRuntimeEntry, so the two must agree.
constexpr UINT kCoreDisableDeferredDestruction = 24;
constexpr UINT kCoreTextFilterSize = 25;
constexpr UINT kCoreAmortizedProcessing = 34;
constexpr UINT kCoreCreateContext = 41;

// A refresh count that stands for every slot from start to the end of what the shadow holds.
constexpr UINT kRefreshAll = 0xFFFFFFFFu;
// Bit 16 of the context flags word: the context belongs to a copy engine.
constexpr UINT kContextCopyEngineBit = 1u << 16;

// Reads the runtime's callback structure as a flat array of pointers, so index is a slot number
// and Fn must match that slot's real signature. The result is null when the table is missing or
// the slot is empty, and callers test it before the call.
template <typename Fn>
Fn CoreRuntimeEntry(const MgpuDevice10* device, UINT index) {
    auto* const* table = reinterpret_cast<void* const*>(device->RuntimeCallbacks.CoreLayerCallbacks);
    return table ? reinterpret_cast<Fn>(table[index]) : nullptr;
}

// The handle a hook receives names a vendor device of this layer. The runtime knows only its own,
// so each forwarded device call must swap it for this one.
D3D10DDI_HRTCORELAYER RuntimeCoreLayer(const MgpuDevice10* device) {
    return D3D10DDI_HRTCORELAYER{device->RuntimeCallbacks.hRTCoreLayer};
}

// Runs a runtime call under the plain callback lock.
template <typename Call>
auto UnderPlainLock(MgpuDevice10* device, Call&& call) {
    // The result of entering is handed back on leaving, so both calls must see the same value.
    const bool locked = EnterCallbackLock(device, 0);
    // A void result can't be held in a variable, so the two cases are split at compile time. In
    // the other branch the result is kept first, because the lock has to be left after the runtime
    // call and before the return.
    if constexpr (std::is_void_v<decltype(call())>) {
        call();
        LeaveCallbackLock(device, locked);
    } else {
        const auto result = call();
        LeaveCallbackLock(device, locked);
        return result;
    }
}

// --- state refresh -----------------------------------------------------------------------------

// What a refresh works on: GPU g's vendor device, its table and its shadow.
struct RefreshTarget {
    MgpuDevice10* Device;
    UINT Gpu;
    UINT64 Handle;
    GpuShadowState* Shadow;

    template <typename Fn>
    Fn Function(UINT entry) const {
        // The cast is unchecked: the caller picks Fn for the entry and, where the argument list
        // changed between interfaces, for VendorInterface() as well.
        return reinterpret_cast<Fn>(Device->GpuDeviceFuncs[Gpu][entry]);
    }
    UINT VendorInterface() const { return Device->GpuDdiInterface[Gpu]; }
    void* H() const { return reinterpret_cast<void*>(Handle); }
};

// The vendor device of the calling GPU, opening a pending GPU first; no target when the GPU has
// no device or keeps no shadow.
bool TargetOf(D3D10DDI_HRTCORELAYER handle, RefreshTarget* t) {
    // The target is written only on success, so a caller must not read it after false. The GPU
    // number is checked against the shadow count before it is used to open the device or to look
    // up the shadow.
    MgpuDevice10* device = DeviceOfVendorHandle(handle.handle);
    const UINT gpu = GpuOfVendorHandle(handle.handle);
    if (!device || gpu >= kShadowGpus) return false;
    const UINT64 vendor = device->GetGpuDevice(gpu);
    GpuShadowState* shadow = device->ShadowRecord(gpu);
    if (!vendor || !shadow) return false;
    *t = {device, gpu, vendor, shadow};
    return true;
}

// The slots a refresh sends: the first and how many.
struct RefreshRange {
    UINT Start;
    UINT Count;
};

// View rule: the caller's count, or for kRefreshAll what the shadow holds from start; both cut
// to the array.
RefreshRange ViewRange(UINT start, UINT count, UINT held, UINT size) {
    // The early return keeps size - start from wrapping below zero; a start at or past the end
    // yields an empty range.
    if (start >= size) return {size, 0};
    // With start 4 and 10 slots held, kRefreshAll gives 6 slots. With only 3 held it gives 0, and
    // the caller then skips the vendor call. An explicit count may go past the held slots, up to
    // the end of the array.
    const UINT wanted = count == kRefreshAll ? (held > start ? held - start : 0u) : count;
    return {start, std::min(wanted, size - start)};
}

// Sampler rule: the caller's count while it stays inside the 16 slots, else the slots from start.
RefreshRange SamplerRange(UINT start, UINT count) {
    if (start >= kShadowSamplers) return {kShadowSamplers, 0};
    // kRefreshAll needs no case of its own: it is the largest UINT, so the minimum picks the rest
    // of the array. From start 3 that is 13 of the 16 slots.
    return {start, std::min(count, kShadowSamplers - start)};
}

// Constant-buffer rule: slots start .. end-1, end = start + count or the stage's count for
// kRefreshAll, never beyond the shadow's slots.
RefreshRange ConstantBufferRange(UINT start, UINT count, UINT held) {
    if (start >= kShadowConstantBuffers) return {kShadowConstantBuffers, 0};
    // The explicit count is cut before it is added, since start + count could wrap. With start 2
    // and 5 buffers held, kRefreshAll gives end 5 and so 3 slots.
    const UINT end = count == kRefreshAll ? std::min(held, kShadowConstantBuffers)
                                          : start + std::min(count, kShadowConstantBuffers - start);
    // With kRefreshAll the end may lie at or before start, for example start 6 with 5 held; the
    // test turns that into an empty range instead of a huge unsigned count.
    return {start, end > start ? end - start : 0u};
}


using HandleArraySetFn = void(APIENTRY*)(void*, UINT, UINT, const UINT64*);
using ConstantBuffers11_1Fn = void(APIENTRY*)(void*, UINT, UINT, const UINT64*, const UINT*, const UINT*);
using ShaderFn = void(APIENTRY*)(void*, UINT64);
using ShaderWithIfacesFn = void(APIENTRY*)(void*, UINT64, UINT, const UINT*, const D3D11DDIARG_POINTERDATA*);

// The stage picks both the shadow record and the table entry, so one body serves the six shader
// stages named in RuleOf.
void RefreshShaderResources(const RefreshTarget& t, UINT stage, UINT start, UINT count) {
    const ShadowStage* s = ShadowStageOf(t.Shadow, stage);
    const auto fn = t.Function<HandleArraySetFn>(kStageEntries10[stage].ShaderResources);
    const RefreshRange r = ViewRange(start, count, s->ShaderResourceHigh, kShadowShaderResources);
    // The set-function reads its array from the first slot it is to change, so the pointer moves
    // by Start along with the slot number.
    if (fn && r.Count) fn(t.H(), r.Start, r.Count, s->ShaderResources + r.Start);
}

void RefreshSamplers(const RefreshTarget& t, UINT stage, UINT start, UINT count) {
    const ShadowStage* s = ShadowStageOf(t.Shadow, stage);
    const auto fn = t.Function<HandleArraySetFn>(kStageEntries10[stage].Samplers);
    // No held count is consulted here, unlike for views, so a full refresh also sends slots that
    // were not set.
    const RefreshRange r = SamplerRange(start, count);
    if (fn && r.Count) fn(t.H(), r.Start, r.Count, s->Samplers + r.Start);
}

void RefreshConstantBuffers(const RefreshTarget& t, UINT stage, UINT start, UINT count) {
    const ShadowStage* s = ShadowStageOf(t.Shadow, stage);
    // Kept untyped because the same table slot takes either three or five arguments after the
    // device handle, depending on the vendor's interface.
    void* const entry = t.Device->GpuDeviceFuncs[t.Gpu][kStageEntries10[stage].ConstantBuffers];
    const RefreshRange r = ConstantBufferRange(start, count, s->ConstantBufferHigh);
    if (!entry || !r.Count) return;
    // The shadow keeps buffer, first constant and constant count together for each slot, while the
    // vendor takes parallel arrays. These locals are large enough because ConstantBufferRange
    // never returns more than kShadowConstantBuffers slots. Index 0 holds slot r.Start, not slot
    // 0.
    UINT64 buffers[kShadowConstantBuffers];
    UINT firsts[kShadowConstantBuffers];
    UINT counts[kShadowConstantBuffers];
    for (UINT i = 0; i < r.Count; ++i) {
        const ShadowConstantBuffer& b = s->ConstantBuffers[r.Start + i];
        buffers[i] = b.Buffer;
        firsts[i] = b.FirstConstant;
        counts[i] = b.ConstantCount;
    }
    // The vendor's table holds the form of the interface its device was made with.
    if (t.VendorInterface() >= kInterface11_1)
        reinterpret_cast<ConstantBuffers11_1Fn>(entry)(t.H(), r.Start, r.Count, buffers, firsts, counts);
    else
        reinterpret_cast<HandleArraySetFn>(entry)(t.H(), r.Start, r.Count, buffers);
}

void RefreshShader(const RefreshTarget& t, UINT stage) {
    const ShadowStage* s = ShadowStageOf(t.Shadow, stage);
    const StageEntries10& f = kStageEntries10[stage];
    // Never more class instances than the kept arrays hold.
    const UINT instances = std::min(s->ClassInstanceCount, s->ClassInstanceCapacity);
    // The form with class instances is used only when the interface has it, instances are bound
    // and both kept arrays exist. If one condition fails, or the table has no such entry, the
    // plain form below sends the shader alone.
    if (t.VendorInterface() >= kInterface11_0 && instances && s->InterfaceIndices && s->PointerData) {
        if (const auto fn = t.Function<ShaderWithIfacesFn>(f.ShaderWithIfaces)) {
            fn(t.H(), s->Shader, instances, s->InterfaceIndices, s->PointerData);
            // Returning here keeps the plain form from binding the same shader again without its
            // class instances.
            return;
        }
    }
    // The kept handle is passed as it is, zero included, so a stage's refresh is not skipped for
    // want of a shader.
    if (const auto fn = t.Function<ShaderFn>(f.Shader)) fn(t.H(), s->Shader);
}

void RefreshRenderTargets(const RefreshTarget& t) {
    const GpuShadowState& s = *t.Shadow;
    const UINT count = std::min(s.RenderTargetCount, kShadowRenderTargets);
    const UINT high = std::min(s.RenderTargetHigh, kShadowRenderTargets);
    // The slots past the current count that were in use earlier, which the vendor is told to
    // clear. With 2 targets bound and a high mark of 5 this is 3, covering slots 2 to 4.
    const UINT clear = high > count ? high - count : 0u;
    void* const entry = t.Device->GpuDeviceFuncs[t.Gpu][TDN_DEVICE_ENTRY(pfnSetRenderTargets)];
    if (!entry) return;
    if (t.VendorInterface() >= kInterface11_0) {
        // The first slot is cut before the count, so that kShadowUavs - first can't wrap.
        const UINT first = std::min(s.OmUavFirst, kShadowUavs);
        const UINT uavs = std::min(s.OmUavCount, kShadowUavs - first);
        const UINT updated = std::min(s.OmUavUpdated, kShadowUavs);
        using Fn = void(APIENTRY*)(void*, const UINT64*, UINT, UINT, UINT64, const UINT64*, const UINT*, UINT, UINT,
                                   UINT, UINT);
        reinterpret_cast<Fn>(entry)(t.H(), s.RenderTargets, count, clear, s.DepthStencilView, s.OmUavs + first,
                                    s.OmUavInitialCounts, first, uavs, first, updated);
    } else {
        using Fn = void(APIENTRY*)(void*, const UINT64*, UINT, UINT, UINT64);
        // The older form ends at the depth-stencil view; interfaces before 11.0 have no unordered
        // access views in this call.
        reinterpret_cast<Fn>(entry)(t.H(), s.RenderTargets, count, clear, s.DepthStencilView);
    }
}

void RefreshVertexBuffers(const RefreshTarget& t, UINT start, UINT count) {
    const GpuShadowState& s = *t.Shadow;
    using Fn = void(APIENTRY*)(void*, UINT, UINT, const UINT64*, const UINT*, const UINT*);
    const auto fn = t.Function<Fn>(TDN_DEVICE_ENTRY(pfnIaSetVertexBuffers));
    const RefreshRange r = ViewRange(start, count, s.VertexBufferHigh, kShadowVertexBuffers);
    // Buffers, strides and offsets are parallel arrays, so all three move by the same start;
    // moving only some would pair a buffer with another slot's stride or offset.
    if (fn && r.Count)
        fn(t.H(), r.Start, r.Count, s.VertexBuffers + r.Start, s.VertexStrides + r.Start, s.VertexOffsets + r.Start);
}

void RefreshCsUnorderedAccessViews(const RefreshTarget& t, UINT start, UINT count) {
    const GpuShadowState& s = *t.Shadow;
    using Fn = void(APIENTRY*)(void*, UINT, UINT, const UINT64*, const UINT*);
    const auto fn = t.Function<Fn>(TDN_DEVICE_ENTRY(pfnCsSetUnorderedAccessViews));
    // The compute stage's views have their own high mark and array, apart from the ones
    // RefreshRenderTargets sends for the output merger.
    const RefreshRange r = ViewRange(start, count, s.CsUavHigh, kShadowUavs);
    if (fn && r.Count) fn(t.H(), r.Start, r.Count, s.CsUavs + r.Start, s.CsUavInitialCounts + r.Start);
}

void RefreshSoTargets(const RefreshTarget& t) {
    const GpuShadowState& s = *t.Shadow;
    using Fn = void(APIENTRY*)(void*, UINT, UINT, const UINT64*, const UINT*);
    // The bound count and the clear count add up to the whole array, so slots after the bound ones
    // are emptied. The call is made even when n is 0, which then clears all the slots.
    const UINT n = std::min(s.SoTargetHigh, kShadowSoTargets);
    if (const auto fn = t.Function<Fn>(TDN_DEVICE_ENTRY(pfnSoSetTargets)))
        fn(t.H(), n, kShadowSoTargets - n, s.SoTargets, s.SoOffsets);
}

void RefreshViewports(const RefreshTarget& t) {
    const GpuShadowState& s = *t.Shadow;
    using Fn = void(APIENTRY*)(void*, UINT, UINT, const D3D10_DDI_VIEWPORT*);
    // As with the stream-output targets, the second count clears the slots after the n kept
    // viewports, so the vendor ends with exactly the shadow's set.
    const UINT n = std::min(s.ViewportCount, kShadowViewports);
    if (const auto fn = t.Function<Fn>(TDN_DEVICE_ENTRY(pfnSetViewports))) fn(t.H(), n, kShadowViewports - n, s.Viewports);
}

void RefreshScissorRects(const RefreshTarget& t) {
    const GpuShadowState& s = *t.Shadow;
    using Fn = void(APIENTRY*)(void*, UINT, UINT, const D3D10_DDI_RECT*);
    // The rectangles have a count of their own, so a scissor refresh doesn't depend on how many
    // viewports are set.
    const UINT n = std::min(s.ScissorCount, kShadowScissorRects);
    if (const auto fn = t.Function<Fn>(TDN_DEVICE_ENTRY(pfnSetScissorRects)))
        fn(t.H(), n, kShadowScissorRects - n, s.ScissorRects);
}

// The single-binding refreshes: entries 7, 9, 12, 18, 19 and 20.
void RefreshBinding(const RefreshTarget& t, UINT entry) {
    const GpuShadowState& s = *t.Shadow;
    // The callback number itself selects the binding, since RuleOf maps all six numbers to one
    // kind. A new number there needs a case here as well, or its refresh does nothing.
    switch (entry) {
        case 7:
            if (const auto fn = t.Function<ShaderFn>(TDN_DEVICE_ENTRY(pfnIaSetInputLayout))) fn(t.H(), s.InputLayout);
            return;
        case 9: {
            using Fn = void(APIENTRY*)(void*, UINT64, UINT, UINT);
            if (const auto fn = t.Function<Fn>(TDN_DEVICE_ENTRY(pfnIaSetIndexBuffer)))
                fn(t.H(), s.IndexBuffer, s.IndexFormat, s.IndexOffset);
            return;
        }
        case 12: {
            using Fn = void(APIENTRY*)(void*, UINT);
            if (const auto fn = t.Function<Fn>(TDN_DEVICE_ENTRY(pfnIaSetTopology))) fn(t.H(), s.Topology);
            return;
        }
        case 18: {
            using Fn = void(APIENTRY*)(void*, UINT64, const FLOAT*, UINT);
            // Blend factor and sample mask travel with the state object in one call, so the
            // refresh has to send all three from the shadow.
            if (const auto fn = t.Function<Fn>(TDN_DEVICE_ENTRY(pfnSetBlendState)))
                fn(t.H(), s.BlendState, s.BlendFactor, s.SampleMask);
            return;
        }
        case 19: {
            using Fn = void(APIENTRY*)(void*, UINT64, UINT);
            // The stencil reference is an argument of this call and not part of the state object,
            // so it is sent again too.
            if (const auto fn = t.Function<Fn>(TDN_DEVICE_ENTRY(pfnSetDepthStencilState)))
                fn(t.H(), s.DepthStencilState, s.StencilRef);
            return;
        }
        case 20:
            if (const auto fn = t.Function<ShaderFn>(TDN_DEVICE_ENTRY(pfnSetRasterizerState))) fn(t.H(), s.RasterizerState);
            return;
        default:
            return;
    }
}

// What each refresh entry re-issues.
enum class Refresh : UINT8 { None, Views, Shader, Samplers, ConstantBuffers, VertexBuffers, CsUavs, RenderTargets,
                             SoTargets, Viewports, Scissors, Binding };
struct RefreshRule {
    Refresh Kind;
    // Read only for the kinds that work on a shader stage; the other rules put 0 here as a filler.
    UINT Stage;
};
// The one place that ties a callback number to its refresh. RefreshHookOf uses it to choose the
// callback's signature and RunRefresh to choose the work, so both follow a change made here.
// Numbers handled elsewhere, such as 0, 24, 25 and 34, fall to the default and get None.
constexpr RefreshRule RuleOf(UINT n) {
    switch (n) {
        case 1: return {Refresh::ConstantBuffers, kShadowStageVertex};
        case 2: return {Refresh::Views, kShadowStagePixel};
        case 3: return {Refresh::Shader, kShadowStagePixel};
        case 4: return {Refresh::Samplers, kShadowStagePixel};
        case 5: return {Refresh::Shader, kShadowStageVertex};
        case 6: return {Refresh::ConstantBuffers, kShadowStagePixel};
        case 8: return {Refresh::VertexBuffers, 0};
        case 10: return {Refresh::ConstantBuffers, kShadowStageGeometry};
        case 11: return {Refresh::Shader, kShadowStageGeometry};
        case 13: return {Refresh::Views, kShadowStageVertex};
        case 14: return {Refresh::Samplers, kShadowStageVertex};
        case 15: return {Refresh::Views, kShadowStageGeometry};
        case 16: return {Refresh::Samplers, kShadowStageGeometry};
        case 17: return {Refresh::RenderTargets, 0};
        case 7: case 9: case 12: case 18: case 19: case 20: return {Refresh::Binding, 0};
        case 21: return {Refresh::SoTargets, 0};
        case 22: return {Refresh::Viewports, 0};
        case 23: return {Refresh::Scissors, 0};
        case 26: return {Refresh::Views, kShadowStageHull};
        case 27: return {Refresh::Shader, kShadowStageHull};
        case 28: return {Refresh::Samplers, kShadowStageHull};
        case 29: return {Refresh::ConstantBuffers, kShadowStageHull};
        case 30: return {Refresh::Views, kShadowStageDomain};
        case 31: return {Refresh::Shader, kShadowStageDomain};
        case 32: return {Refresh::Samplers, kShadowStageDomain};
        case 33: return {Refresh::ConstantBuffers, kShadowStageDomain};
        case 35: return {Refresh::Views, kShadowStageCompute};
        case 36: return {Refresh::CsUavs, 0};
        case 37: return {Refresh::Shader, kShadowStageCompute};
        case 38: return {Refresh::Samplers, kShadowStageCompute};
        case 39: return {Refresh::ConstantBuffers, kShadowStageCompute};
        default: return {Refresh::None, 0};
    }
}

// Tells which callbacks receive a start and a count. It must match what the vendor passes: a kind
// wrongly listed here would read arguments that were never supplied.
constexpr bool TakesRange(Refresh kind) {
    return kind == Refresh::Views || kind == Refresh::Samplers || kind == Refresh::ConstantBuffers ||
           kind == Refresh::VertexBuffers || kind == Refresh::CsUavs;
}

// The common end of all refresh callbacks. It finds the calling GPU's device and shadow, then lets
// the rule for n choose the function. Without a target it returns quietly, as these callbacks have
// no result to report a failure with.
void RunRefresh(UINT n, D3D10DDI_HRTCORELAYER handle, UINT start, UINT count) {
    RefreshTarget t;
    if (!TargetOf(handle, &t)) return;
    const RefreshRule rule = RuleOf(n);
    switch (rule.Kind) {
        case Refresh::Views: RefreshShaderResources(t, rule.Stage, start, count); return;
        case Refresh::Shader: RefreshShader(t, rule.Stage); return;
        case Refresh::Samplers: RefreshSamplers(t, rule.Stage, start, count); return;
        case Refresh::ConstantBuffers: RefreshConstantBuffers(t, rule.Stage, start, count); return;
        case Refresh::VertexBuffers: RefreshVertexBuffers(t, start, count); return;
        case Refresh::CsUavs: RefreshCsUnorderedAccessViews(t, start, count); return;
        case Refresh::RenderTargets: RefreshRenderTargets(t); return;
        case Refresh::SoTargets: RefreshSoTargets(t); return;
        case Refresh::Viewports: RefreshViewports(t); return;
        case Refresh::Scissors: RefreshScissorRects(t); return;
        case Refresh::Binding: RefreshBinding(t, n); return;
        case Refresh::None: return;
    }
}

// Entries 1-23, 26-33 and 35-39.
template <UINT N>
void APIENTRY CoreLayerRangeCallback(D3D10DDI_HRTCORELAYER handle, UINT start, UINT count) {
    // The vendor passes no callback number, so each table slot needs a function of its own; the
    // template argument carries the number into RunRefresh.
    RunRefresh(N, handle, start, count);
}
template <UINT N>
void APIENTRY CoreLayerCallback(D3D10DDI_HRTCORELAYER handle) {
    // The zeros are placeholders: the kinds that get this form ignore start and count.
    RunRefresh(N, handle, 0, 0);
}

// Expands the index sequence into two tables, one function per number in each, so that a run-time
// n can select a template instance. The caller must keep n below the length of the sequence.
template <size_t... I>
void* RefreshHookOf(UINT n, std::index_sequence<I...>) {
    static void* const range[] = {reinterpret_cast<void*>(&CoreLayerRangeCallback<UINT(I)>)...};
    static void* const single[] = {reinterpret_cast<void*>(&CoreLayerCallback<UINT(I)>)...};
    const Refresh kind = RuleOf(n).Kind;
    // Stops the numbers without a refresh, for which the tables still hold a function that would
    // do nothing.
    if (kind == Refresh::None) return nullptr;
    return TakesRange(kind) ? range[n] : single[n];
}

// --- errors, amortized processing, forwarded entries ---------------------------------------------

void APIENTRY SetErrorCb(D3D10DDI_HRTCORELAYER handle, HRESULT hr) {
    MgpuDevice10* device = DeviceOfVendorHandle(handle.handle);
    const UINT gpu = GpuOfVendorHandle(handle.handle);
    // Both the setting and this GPU's own flag must be set to drop an error. A dropped one leaves
    // no trace here: neither the thread's slot nor the counter changes.
    if (device->SettingsWord(MgpuSettings::IgnoreVendorErrors) != 0 && device->IgnoreErrors[gpu]) return;
    if (device->LastErrorTls && device->LastErrorTls->Index != TLS_OUT_OF_INDEXES) {
        // The code is stored for the calling thread, and this happens even when the runtime has no
        // error entry. Going through INT_PTR sign-extends it, so in a 64-bit process 0x80070057 is
        // stored as 0xFFFFFFFF80070057 and the low 32 bits still give the original value.
        TlsSetValue(device->LastErrorTls->Index, reinterpret_cast<void*>(static_cast<INT_PTR>(hr)));
    }
    const auto runtime = CoreRuntimeEntry<PFND3D10DDI_SETERROR_CB>(device, 0);
    if (!runtime) return;
    // Counts only the errors passed on to the runtime. Relaxed order is enough for a plain tally
    // that guards no other data.
    device->RuntimeErrorsReported.fetch_add(1, std::memory_order_relaxed);
    UnderPlainLock(device, [&] { runtime(RuntimeCoreLayer(device), hr); });
}

void APIENTRY CoreLayerCallback24(D3D10DDI_HRTCORELAYER handle) {
    MgpuDevice10* device = DeviceOfVendorHandle(handle.handle);
    // The runtime has one device however many GPUs there are, so the GPU number is not looked up
    // and a request from each of them is passed on alike.
    const auto runtime = CoreRuntimeEntry<PFND3D10DDI_STATE_CB>(device, kCoreDisableDeferredDestruction);
    if (runtime) UnderPlainLock(device, [&] { runtime(RuntimeCoreLayer(device)); });
}

// Opens the calling GPU's vendor device when it is still pending.
void APIENTRY CoreLayerCallback25(D3D10DDI_HRTCORELAYER handle) {
    // Only the opening matters here: the returned handle is dropped and nothing is forwarded to
    // the runtime.
    DeviceOfVendorHandle(handle.handle)->GetGpuDevice(GpuOfVendorHandle(handle.handle));
}

// The flags are plain UINT fields, so this file sets and takes them through this wrapper to make
// the exchange atomic between the requesting thread and the one that runs the idle callback.
std::atomic_ref<UINT> DeferralFlag(UINT& flag) { return std::atomic_ref<UINT>(flag); }

// Takes no lock itself. CoreLayerCallback34 calls it with the callback lock already entered, while
// the idle callbacks below call it without entering one. FALSE also stands for a runtime that has
// no such entry.
BOOL CallRuntimeAmortizedProcessing(MgpuDevice10* device) {
    const auto runtime = CoreRuntimeEntry<PFND3D11DDI_PERFORM_AMORTIZED_PROCESSING_CB>(device, kCoreAmortizedProcessing);
    return runtime ? runtime(RuntimeCoreLayer(device)) : FALSE;
}

// While workers own the vendor calls, a request waits for the next batch boundary.
BOOL APIENTRY CoreLayerCallback34(D3D10DDI_HRTCORELAYER handle) {
    MgpuDevice10* device = DeviceOfVendorHandle(handle.handle);
    const UINT gpu = GpuOfVendorHandle(handle.handle);
    const MgpuAdapter* adapter = device->Adapter;
    const bool gpu0Foreign = adapter && (adapter->Config.Flags & kMgpuConfigGpu0Foreign);
    const bool locked = EnterCallbackLock(device, 0);
    BOOL result = FALSE;
    // The queue is tested first and holds back requests from every GPU. Setting the flag by
    // exchange merges repeated requests: three before the next boundary lead to one runtime call.
    if (device->EpMtQueue) {
        DeferralFlag(device->DeferredEpMtCallback).exchange(1);
    } else if (device->GpuMt.GpuMtWorkers[gpu] && gpu == 0 && gpu0Foreign) {
        // Only GPU 0 is held back here, and only when it has a worker and the configuration marks
        // it foreign. Requests from other GPUs go straight to the runtime in this mode.
        DeferralFlag(device->DeferredGpuMtCallback).exchange(1);
    } else {
        result = CallRuntimeAmortizedProcessing(device);
    }
    LeaveCallbackLock(device, locked);
    // A deferred request returns FALSE, because the runtime has not been asked yet; its later
    // answer is not passed back to the vendor.
    return result;
}

// Entry 41 creates a context: one made while GPU 0's copy engine is created is marked as the
// copy engine's in its private data, when that holds the flags word.
void MarkCopyEngineContext(const MgpuDevice10* device, void* arg) {
    if (!device->CopyEngineContextFlag || !arg) return;
    auto* context = static_cast<D3DDDICB_CREATECONTEXTVIRTUAL*>(arg);
    // The flags word occupies bytes 4 to 7, so at least 8 bytes are needed before it may be read
    // or written. Smaller private data is left as it came.
    if (!context->pPrivateDriverData || context->PrivateDriverDataSize < 8) return;
    auto* words = static_cast<BYTE*>(context->pPrivateDriverData);
    UINT flags = 0;
    // Copied through a local because the private data is a plain byte block with no promise of
    // alignment for a UINT.
    std::memcpy(&flags, words + 4, sizeof flags);
    // Adds the bit and keeps the vendor's others: 0x00000003 becomes 0x00010003.
    flags |= kContextCopyEngineBit;
    std::memcpy(words + 4, &flags, sizeof flags);
}

// Entries 40 and 41: one argument, under the plain lock.
template <UINT N>
HRESULT APIENTRY CoreLayerForward(D3D10DDI_HRTCORELAYER handle, void* arg) {
    MgpuDevice10* device = DeviceOfVendorHandle(handle.handle);
    using Fn = HRESULT(APIENTRY*)(D3D10DDI_HRTCORELAYER, void*);
    const Fn runtime = CoreRuntimeEntry<Fn>(device, N);
    // The vendor expects a result, so a missing runtime entry is reported as a failure rather than
    // passed over.
    if (!runtime) return E_FAIL;
    // This has to come before the runtime call, which is given the same argument block. The
    // vendor's buffer is changed in place, so the vendor sees the mark afterwards too.
    if (N == kCoreCreateContext) MarkCopyEngineContext(device, arg);
    return UnderPlainLock(device, [&] { return runtime(RuntimeCoreLayer(device), arg); });
}

// Entries 42-45 name the layer's shader-cache session: the runtime gets its own session handle,
// 42 and 43 with the next five arguments as they came.
using SessionArg = UINT_PTR;
// The first argument is the layer's session object, not a device handle, so the device is reached
// through it. The other five are carried as pointer-sized words and not interpreted.
template <UINT N>
HRESULT APIENTRY CoreLayerSession(const ShaderCacheSession* session, SessionArg a, SessionArg b, SessionArg c,
                                  SessionArg d, SessionArg e) {
    if (!session || !session->Device) return E_INVALIDARG;
    MgpuDevice10* device = session->Device;
    using Fn = HRESULT(APIENTRY*)(UINT64, SessionArg, SessionArg, SessionArg, SessionArg, SessionArg);
    const Fn runtime = CoreRuntimeEntry<Fn>(device, N);
    if (!runtime) return E_FAIL;
    return UnderPlainLock(device, [&] { return runtime(session->RuntimeSession, a, b, c, d, e); });
}

// Entries 44 and 45 take the session alone, so they need a signature of their own; the checks and
// the handle swap match CoreLayerSession.
template <UINT N>
HRESULT APIENTRY CoreLayerSessionOnly(const ShaderCacheSession* session) {
    if (!session || !session->Device) return E_INVALIDARG;
    MgpuDevice10* device = session->Device;
    using Fn = HRESULT(APIENTRY*)(UINT64);
    const Fn runtime = CoreRuntimeEntry<Fn>(device, N);
    if (!runtime) return E_FAIL;
    return UnderPlainLock(device, [&] { return runtime(session->RuntimeSession); });
}

template <typename Fn>
void* Entry(Fn fn) {
    return reinterpret_cast<void*>(fn);
}

}  // namespace

// Gives the function to place in slot n of the table a vendor device receives, or null when this
// layer has none for that number and interface. The special entries are chosen first and the rest
// go to the refresh rules.
void* CoreLayerHookFor(UINT n, UINT ddi) {
    switch (n) {
        case 0: return Entry(&SetErrorCb);
        case kCoreDisableDeferredDestruction: return Entry(&CoreLayerCallback24);
        case kCoreTextFilterSize: return Entry(&CoreLayerCallback25);
        case kCoreAmortizedProcessing: return Entry(&CoreLayerCallback34);
        // Entries 40 and 41 are offered from the WDDM 2.0 interface on, and the session entries 42
        // to 45 from WDDM 2.3, so a device with an older interface gets null for them.
        case 40: return ddi >= kInterfaceWddm2_0 ? Entry(&CoreLayerForward<40>) : nullptr;
        case 41: return ddi >= kInterfaceWddm2_0 ? Entry(&CoreLayerForward<41>) : nullptr;
        case 42: return ddi >= kInterfaceWddm2_3 ? Entry(&CoreLayerSession<42>) : nullptr;
        case 43: return ddi >= kInterfaceWddm2_3 ? Entry(&CoreLayerSession<43>) : nullptr;
        case 44: return ddi >= kInterfaceWddm2_3 ? Entry(&CoreLayerSessionOnly<44>) : nullptr;
        case 45: return ddi >= kInterfaceWddm2_3 ? Entry(&CoreLayerSessionOnly<45>) : nullptr;
        default: break;
    }
    // The bound must equal the length of the sequence, since RefreshHookOf indexes its tables with
    // n. Raising one without the other would lose entries or read past the tables.
    return n < 40 ? RefreshHookOf(n, std::make_index_sequence<40>()) : nullptr;
}

// Runs the request that CoreLayerCallback34 put off while the queue was in use. The flag is
// cleared before the call, so a request arriving during it is kept for the next time instead of
// being lost.
void EpMtIdleCallback(MgpuDevice10* device) {
    if (DeferralFlag(device->DeferredEpMtCallback).exchange(0)) CallRuntimeAmortizedProcessing(device);
}

// The worker mode has its own flag, so finishing one kind of deferral can't use up a request held
// by the other.
void GpuMtIdleCallback(MgpuDevice10* device) {
    if (DeferralFlag(device->DeferredGpuMtCallback).exchange(0)) CallRuntimeAmortizedProcessing(device);
}

}  // namespace tdn
