// The calling-thread creation and destruction entries of views, states, shaders, layouts and
// queries, and the counter checks.
#include "ddi10/direct_ddi10.h"

#include "adapter/mgpu_adapter.h"
#include "base/heap.h"
#include "core/mgpu_policy.h"
#include "core/mgpu_resource.h"
#include "d3d10/format_translator.h"
#include "d3d10/gpu_dispatch10.h"
#include "d3d10/shader_objects10.h"
#include "d3d10/view_objects10.h"

#include <cstring>
#include <new>

namespace tdn {

namespace {

// Returns a reference, so the same helper stores, reads and clears the object pointer kept in the
// runtime's handle memory.
void*& ObjectIn(void* handleMemory) { return *static_cast<void**>(handleMemory); }

// The view kind no view of these entries has; its destroy leaves the policy out.
constexpr UINT kViewKindUntracked = 8;
// Stands for a query form without a context type. The other form yields 0 to 15, so the two cannot
// be confused.
constexpr UINT kContextTypeNone = 0xFF000000u;

// A failed creation the GPUs' drivers said nothing about reaches the runtime here: the layer
// itself ran out (its object, a per-GPU block) or refused the arguments.
class CreationReport {
public:
    // Resetting the last error gives Failed() its baseline: any value other than S_OK found later
    // was set during this creation. The report must therefore be built before the work it covers
    // starts.
    explicit CreationReport(MgpuDevice10* device) : device_(device) { WriteLastError(device, S_OK); }
    void Failed(HRESULT hr = E_OUTOFMEMORY) const {
        // An error already recorded during the creation wins. The default E_OUTOFMEMORY is raised
        // only if the value is still S_OK, so a more precise code is not overwritten.
        if (ReadLastError(device_) == S_OK) device_->SetDdiError(hr);
    }

private:
    MgpuDevice10* device_;
};

// Allocates the state object, constructs it in place and initialises it. Null covers both a failed
// allocation and a failed Init; the caller's CreationReport settles which error the runtime gets.
template <typename Traits>
void* MakeState(MgpuDevice10* device, const StateCreateArgs* args) {
    void* memory = PrivateHeapAlloc(sizeof(MgpuStateObject10<Traits>));
    if (!memory) return nullptr;
    auto* object = ::new (memory) MgpuStateObject10<Traits>();
    object->Device = device;
    // Only a result of exactly 1 counts as success. Anything else sends the constructed object
    // through its own Destroy(), so the caller never receives a half-built one.
    if (object->Init(args) == 1) return object;
    object->Destroy();
    return nullptr;
}

template <typename Traits>
void EndState(MgpuDevice10* device, void* object) {
    // The policy, when there is one, hears of the object while it still exists; the pointer must
    // not be used after Destroy().
    if (device->Policy) device->Policy->OnObjectDestroy(object);
    static_cast<MgpuStateObject10<Traits>*>(object)->Destroy();
}

}  // namespace

// --- conversions -----------------------------------------------------------------------------------

void DirectDdi10::ConvertBlendDesc(const D3D10_DDI_BLEND_DESC& in, BlendDescription* out) {
    *out = {};
    out->AlphaToCoverageEnable = in.AlphaToCoverageEnable;
    // The 10.0 form has one set of factors and operations but an enable and a write mask per
    // target. With BlendEnable {1, 0, ...}, targets 0 and 1 get the same factors, yet only target
    // 0 blends.
    for (UINT i = 0; i < 8; ++i) {
        LayerBlendTarget& t = out->Targets[i];
        t.BlendEnable = in.BlendEnable[i];
        t.SrcBlend = in.SrcBlend, t.DestBlend = in.DestBlend, t.BlendOp = in.BlendOp;
        t.SrcBlendAlpha = in.SrcBlendAlpha, t.DestBlendAlpha = in.DestBlendAlpha, t.BlendOpAlpha = in.BlendOpAlpha;
        t.RenderTargetWriteMask = in.RenderTargetWriteMask[i];
    }
}

namespace {

// The forms with a record per target: 10.1 without logic operations, 11.1 with them.
template <typename Desc>
void ConvertPerTargetBlend(const Desc& in, BlendDescription* out) {
    *out = {};
    out->AlphaToCoverageEnable = in.AlphaToCoverageEnable;
    out->IndependentBlendEnable = in.IndependentBlendEnable;
    // All eight records are copied whether or not IndependentBlendEnable is set; the flag travels
    // along for the reader of the description to apply.
    for (UINT i = 0; i < 8; ++i) {
        const auto& s = in.RenderTarget[i];
        LayerBlendTarget& t = out->Targets[i];
        t.BlendEnable = s.BlendEnable;
        t.SrcBlend = s.SrcBlend, t.DestBlend = s.DestBlend, t.BlendOp = s.BlendOp;
        t.SrcBlendAlpha = s.SrcBlendAlpha, t.DestBlendAlpha = s.DestBlendAlpha, t.BlendOpAlpha = s.BlendOpAlpha;
        t.RenderTargetWriteMask = s.RenderTargetWriteMask;
        // Decided at compile time: a record type without LogicOp drops the whole statement, which
        // would not compile for it, and its targets keep the values from the reset above.
        if constexpr (requires { s.LogicOp; }) t.LogicOpEnable = s.LogicOpEnable, t.LogicOp = s.LogicOp;
    }
}

}  // namespace

void DirectDdi10::ConvertBlendDesc(const D3D10_1_DDI_BLEND_DESC& in, BlendDescription* out) {
    ConvertPerTargetBlend(in, out);
}

void DirectDdi10::ConvertBlendDesc(const D3D11_1_DDI_BLEND_DESC& in, BlendDescription* out) {
    ConvertPerTargetBlend(in, out);
}

void DirectDdi10::ConvertRasterizerDesc(const D3D10_DDI_RASTERIZER_DESC& in, RasterizerDescription* out) {
    *out = {};
    // Assigns through a reference to the 10.0 part only. Fields of the larger description outside
    // that part keep the values of the reset above.
    static_cast<D3D10_DDI_RASTERIZER_DESC&>(*out) = in;
}

void DirectDdi10::ConvertRasterizerDesc(const D3D11_1_DDI_RASTERIZER_DESC& in, RasterizerDescription* out) {
    *out = {};
    static_cast<D3D11_1_DDI_RASTERIZER_DESC&>(*out) = in;
}

void DirectDdi10::ConvertRasterizerDesc(const D3DWDDM2_0DDI_RASTERIZER_DESC& in, RasterizerDescription* out) {
    *out = in;
}

void DirectDdi10::ConvertDepthStencilDesc(const D3D10_DDI_DEPTH_STENCIL_DESC& in, DepthStencilDescription* out) {
    *out = in;
    // Reduces the mask to 0 or 1. Only exactly 1 turns depth writes on; a value such as 3 becomes
    // 0.
    out->DepthWriteMask = in.DepthWriteMask == 1 ? 1u : 0u;
}

bool DirectDdi10::ConvertElements(const D3D10DDIARG_CREATEELEMENTLAYOUT& in, LayerElementLayout* out) {
    *out = {};
    // The count is checked before the loop, which has no bound of its own. No elements with a null
    // array is a valid empty layout; a count without an array is refused. On refusal the output is
    // already reset.
    if (in.NumElements > kLayerMaxElements || (in.NumElements && !in.pVertexElements)) return false;
    // Read as words: the runtime's format and classification may hold any value, not only the
    // enumerations' own.
    static_assert(sizeof(D3D10DDIARG_INPUT_ELEMENT_DESC) == 6 * sizeof(UINT), "six words");
    for (UINT i = 0; i < in.NumElements; ++i) {
        UINT w[6];
        std::memcpy(w, &in.pVertexElements[i], sizeof w);
        // Of the six words only the third, the format, is translated; the others are carried over
        // unchanged and in order.
        out->Elements[i] = {w[0], w[1], DxgiFormatToDdiFormat(DXGI_FORMAT(w[2])), w[3], w[4], w[5]};
    }
    out->Count = in.NumElements;
    return true;
}

// --- creation --------------------------------------------------------------------------------------

void DirectDdi10::CreateStateObject(MgpuDevice10* d, DdiObject10 kind, const void* layerDesc, const void* runtimeDesc,
                                    void* handleMemory, void* runtimeHandle) {
    // Without handle memory there is nowhere to put the object, so the call ends before the report
    // is built: no error is raised and the device's last error stays as it was.
    if (!handleMemory) return;
    // Cleared before anything can fail. Each early return then leaves a null slot, which
    // DestroyObjectEntry takes as nothing to destroy.
    ObjectIn(handleMemory) = nullptr;
    const CreationReport report(d);
    if (!layerDesc) return report.Failed(E_INVALIDARG);
    // Both descriptions are handed over: the layer's converted form and the runtime's own.
    const StateCreateArgs args = {0, layerDesc, runtimeDesc, reinterpret_cast<UINT64>(runtimeHandle)};
    void* object = nullptr;
    switch (kind) {
    case DdiObject10::Blend: object = MakeState<BlendTraits10>(d, &args); break;
    case DdiObject10::DepthStencil: object = MakeState<DepthStencilTraits10>(d, &args); break;
    case DdiObject10::Rasterizer: object = MakeState<RasterizerTraits10>(d, &args); break;
    case DdiObject10::Sampler: object = MakeState<SamplerTraits10>(d, &args); break;
    // A kind that is not one of the four states leaves the object null and is reported like a
    // failed creation.
    default: break;
    }
    if (!object) return report.Failed();
    ObjectIn(handleMemory) = object;
}

void DirectDdi10::CreateViewObject(MgpuDevice10* d, UINT viewKind, const void* args, void* handleMemory,
                                   void* runtimeHandle) {
    if (!handleMemory) return;
    ObjectIn(handleMemory) = nullptr;
    const CreationReport report(d);
    if (!args) return report.Failed(E_INVALIDARG);
    MgpuViewDesc desc = {};
    // The arguments arrive untyped, so viewKind alone decides which structure they are read as; it
    // must match what the caller passed. Any kind outside the three named is read as an unordered
    // access view.
    switch (viewKind) {
    case kViewShaderResource: ConvertShaderResourceViewDesc10(d, args, &desc); break;
    case kViewRenderTarget: ConvertRenderTargetViewDesc10(d, args, &desc); break;
    case kViewDepthStencil: ConvertDepthStencilViewDesc10(d, args, &desc); break;
    default: ConvertUnorderedAccessViewDesc10(d, args, &desc); break;
    }
    MgpuView10* view = CreateView10(d, &desc, reinterpret_cast<UINT64>(runtimeHandle));
    // CreateView10 gives only null on failure. An error recorded on the way stands; otherwise the
    // runtime gets E_OUTOFMEMORY.
    if (!view) return report.Failed();
    ObjectIn(handleMemory) = view;
}

void DirectDdi10::CreateShaderEntry(MgpuDevice10* d, UINT stage, const UINT* code, const void* streamOutput,
                                    const void* signatures, void* handleMemory, void* runtimeHandle) {
    if (!handleMemory) return;
    ObjectIn(handleMemory) = nullptr;
    const CreationReport report(d);
    // A shader without code (or, with stream output, without its argument block) is refused.
    if (!code && !streamOutput) return report.Failed(E_INVALIDARG);
    ShaderCreateArgs args = {};
    args.Request.ShaderKind = stage;
    // The request points at the record inside the same args object, so the record may be filled
    // afterwards, but args must stay in place until Create returns; a copy would still point at
    // the original.
    args.Request.ApiArgs = &args.Record;
    args.Record = {code, runtimeHandle, streamOutput, signatures};
    MgpuShader* shader = MgpuShader::Create(d, &args.Request);
    if (!shader) return report.Failed();
    ObjectIn(handleMemory) = shader;
}

void DirectDdi10::CreateQueryEntry(MgpuDevice10* d, UINT type, UINT miscFlags, UINT contextType, void* handleMemory,
                                   void* runtimeHandle, bool given) {
    if (!handleMemory) return;
    ObjectIn(handleMemory) = nullptr;
    const CreationReport report(d);
    // False means the runtime passed no argument block, so the type, flags and context type hold
    // nothing to act on.
    if (!given) return report.Failed(E_INVALIDARG);
    // Only bit 0 of the flags is kept: miscFlags of 3 is passed on as 1.
    const QueryCreateArgs args = {type, miscFlags & 1u, reinterpret_cast<UINT64>(runtimeHandle), 0, contextType};
    MgpuQuery* query = MgpuQuery::Allocate();
    if (!query) return report.Failed();
    // Allocation and creation are separate steps here, so a failed Create, which returns 0, leaves
    // an allocated query that this function has to destroy itself.
    if (MgpuQuery::Create(query, d, &args) == 0) {
        MgpuQuery::Destroy(query, d);
        return report.Failed();
    }
    ObjectIn(handleMemory) = query;
}

void APIENTRY DirectDdi10::CreateDepthStencilState(D3D10DDI_HDEVICE device, const D3D10_DDI_DEPTH_STENCIL_DESC* desc,
                                                   D3D10DDI_HDEPTHSTENCILSTATE h, D3D10DDI_HRTDEPTHSTENCILSTATE rt) {
    DepthStencilDescription layer = {};
    // A null description is not converted but passed on as null, so that CreateStateObject clears
    // the handle memory and reports E_INVALIDARG in one place.
    if (desc) ConvertDepthStencilDesc(*desc, &layer);
    CreateStateObject(MgpuDevice10::FromHandle(device), DdiObject10::DepthStencil, desc ? &layer : nullptr, desc,
                      h.pDrvPrivate, rt.handle);
}

void APIENTRY DirectDdi10::CreateSampler(D3D10DDI_HDEVICE device, const D3D10_DDI_SAMPLER_DESC* desc,
                                         D3D10DDI_HSAMPLER h, D3D10DDI_HRTSAMPLER rt) {
    // Samplers need no conversion, so the runtime's description serves as the layer's too.
    CreateStateObject(MgpuDevice10::FromHandle(device), DdiObject10::Sampler, desc, desc, h.pDrvPrivate, rt.handle);
}

void APIENTRY DirectDdi10::CreateElementLayout(D3D10DDI_HDEVICE device, const D3D10DDIARG_CREATEELEMENTLAYOUT* args,
                                               D3D10DDI_HELEMENTLAYOUT h, D3D10DDI_HRTELEMENTLAYOUT rt) {
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    if (!h.pDrvPrivate) return;
    ObjectIn(h.pDrvPrivate) = nullptr;
    const CreationReport report(d);
    ElementLayoutCreateArgs record = {};
    // Null arguments, too many elements and a count without an array all end here with the same
    // error, before a layout is made.
    if (!args || !ConvertElements(*args, &record.Elements)) return report.Failed(E_INVALIDARG);
    // The request refers to the elements in the same record, which therefore has to outlive the
    // Create call.
    record.Request = {0, &record.Elements, args, reinterpret_cast<UINT64>(rt.handle)};
    MgpuElementLayout10* layout = MgpuElementLayout10::Create(d, &record.Request);
    if (!layout) return report.Failed();
    ObjectIn(h.pDrvPrivate) = layout;
}

void APIENTRY DirectDdi10::CreateComputeShader(D3D10DDI_HDEVICE device, const UINT* code, D3D10DDI_HSHADER h,
                                               D3D10DDI_HRTSHADER rt) {
    // There is no stream output on this path, so null code is refused by CreateShaderEntry.
    CreateShaderEntry(MgpuDevice10::FromHandle(device), 5, code, nullptr, nullptr, h.pDrvPrivate, rt.handle);
}

UINT DirectDdi10::QueryContextType(const D3D10DDIARG_CREATEQUERY&) { return kContextTypeNone; }
// Keeps the low four bits: 0x12 gives 2. The overload is chosen by the argument type, so each
// query form supplies its own context type.
UINT DirectDdi10::QueryContextType(const D3DWDDM2_0DDIARG_CREATEQUERY& args) { return args.ContextType & 0xFu; }

// --- destruction -----------------------------------------------------------------------------------

void DirectDdi10::DestroyObjectEntry(MgpuDevice10* d, DdiObject10 kind, void* handleMemory) {
    if (!handleMemory) return;
    void* object = ObjectIn(handleMemory);
    // An empty slot, left by a failed creation or an earlier destroy, ends the call before the
    // policy is told anything.
    if (!object) return;
    // The slot holds an untyped pointer, so kind must be the one the object was created with; it
    // selects the cast and the destroy function. In each case the policy is notified first, while
    // the object is still alive.
    switch (kind) {
    case DdiObject10::Blend: EndState<BlendTraits10>(d, object); break;
    case DdiObject10::DepthStencil: EndState<DepthStencilTraits10>(d, object); break;
    case DdiObject10::Rasterizer: EndState<RasterizerTraits10>(d, object); break;
    case DdiObject10::Sampler: EndState<SamplerTraits10>(d, object); break;
    case DdiObject10::ElementLayout:
        if (d->Policy) d->Policy->OnObjectDestroy(object);
        DestroyElementLayoutObject(static_cast<MgpuElementLayout*>(object), d);
        break;
    case DdiObject10::Shader:
        if (d->Policy) d->Policy->OnObjectDestroy(object);
        DestroyShaderObject(static_cast<MgpuShader*>(object), d);
        break;
    case DdiObject10::Query:
        if (d->Policy) d->Policy->OnObjectDestroy(object);
        MgpuQuery::Destroy(static_cast<MgpuQuery*>(object), d);
        break;
    case DdiObject10::View: {
        auto* view = static_cast<MgpuView*>(object);
        // The kind is read before Destroy, after which the view must not be touched.
        if (view->Desc.Kind != kViewKindUntracked && d->Policy) d->Policy->OnObjectDestroy(object);
        view->Destroy(d);
        break;
    }
    }
    // Clearing the slot turns a second destroy through the same handle memory into a no-op.
    ObjectIn(handleMemory) = nullptr;
}

// --- counters --------------------------------------------------------------------------------------

namespace {

// The lowest GPU of the adapter's mask with its vendor device open and its worker idle, and its
// entry; empty when the adapter has no GPU or the GPU cannot be opened.
GpuTarget10 CounterGpu(MgpuDevice10* d, UINT entry, UINT* gpu) {
    // Without an adapter the mask is 0, so the loop matches no GPU and the result is empty.
    const UINT mask = d->Adapter ? d->Adapter->GpuMask : 0;
    for (UINT g = 0; g < d->GpuCount() && g < kShadowGpus; ++g) {
        // With a mask of binary 110, GPU 0 is skipped and GPU 1 is used. The first match is final:
        // if it cannot be opened, no higher GPU is tried.
        if (!HasGpu(mask, g)) continue;
        *gpu = g;
        if (EnsureGpuDevice(d, g) != 0) return {};
        // The callers invoke the vendor's function directly on the calling thread, so work queued
        // to this GPU's worker has to finish first; otherwise both could be inside the vendor
        // device at once.
        GpuMtWaitIdle(&d->GpuMt, g);
        return GpuTarget(d, g, entry);
    }
    return {};
}

}  // namespace

void APIENTRY DirectDdi10::CheckCounterInfo(D3D10DDI_HDEVICE device, D3D10DDI_COUNTER_INFO* info) {
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    UINT g = 0;
    const GpuTarget10 t = CounterGpu(d, TDN_DEVICE_ENTRY(pfnCheckCounterInfo), &g);
    // With no usable GPU the call returns and leaves the runtime's structure as it was.
    if (!t) return;
    reinterpret_cast<PFND3D10DDI_CHECKCOUNTERINFO>(t.Function)(t.Handle, info);
    // The vendor's answer stands unless the setting is exactly 1; only then may it be changed
    // below.
    if (!info || d->SettingsWord(MgpuSettings::CounterInfoWord224) != 1) return;
    const MgpuConfig* config = d->Adapter ? d->Adapter->GetConfig() : nullptr;
    // True only when the answer came from GPU 0 and the configuration marks that GPU as foreign.
    // An answer from GPU 1 is not exempt, even with the flag set.
    const bool foreignGpu0 = g == 0 && config && (config->Flags & kMgpuConfigGpu0Foreign);
    // Zero tells the runtime that there are no device-dependent counters, which hides those the
    // vendor reported.
    if (!foreignGpu0) info->LastDeviceDependentCounter = D3D10DDI_QUERY(0);
}

void APIENTRY DirectDdi10::CheckCounter(D3D10DDI_HDEVICE device, D3D10DDI_QUERY query, D3D10DDI_COUNTER_TYPE* type,
                                        UINT* activeCounters, LPSTR name, UINT* nameLength, LPSTR units,
                                        UINT* unitsLength, LPSTR description, UINT* descriptionLength) {
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    UINT g = 0;
    const GpuTarget10 t = CounterGpu(d, TDN_DEVICE_ENTRY(pfnCheckCounter), &g);
    if (!t) return;
    // The vendor's answer goes to the runtime unchanged; the setting that edits CheckCounterInfo
    // is not consulted here.
    reinterpret_cast<PFND3D10DDI_CHECKCOUNTER>(t.Function)(t.Handle, query, type, activeCounters, name, nameLength,
                                                          units, unitsLength, description, descriptionLength);
}

}  // namespace tdn
