// The creation and destruction entries of views, states, shaders, layouts and queries, and the checks.
//
// Every object lives on the private heap; the runtime's handle memory holds only its pointer,
// null after a failed creation and after a destroy. A creation that fails without its GPU's driver
// having reported the failure (no memory, arguments the layer refuses) reports through the
// device's error path; a driver's own failure has already reached the runtime through its error
// callback. The entries of several slot forms are templates over the form's records: each slot's
// registration picks the form of its own type.
#pragma once

#include "core/mgpu_query.h"
#include "core/mgpu_view.h"
#include "d3d10/gpu_records10.h"
#include "d3d10/state_objects10.h"
#include "ddi/d3d10umddi_states.h"
#include "ddi/d3d10umddi_wddm2.h"
#include "ddi10/direct_members10.h"

#include <cstring>

namespace tdn {

class MgpuResource;

// The Init record of the four state classes: a zero word, the layer's converted description,
// the runtime's description and the runtime's handle of the object.
using StateCreateArgs = ObjectCreateArgs;
// The converted descriptions the state objects keep.
using BlendDescription = LayerBlendDesc;
using RasterizerDescription = D3DWDDM2_0DDI_RASTERIZER_DESC;
using DepthStencilDescription = D3D10_DDI_DEPTH_STENCIL_DESC;
using SamplerDescription = D3D10_DDI_SAMPLER_DESC;
// A query's creation record: type, flags (bit 0 of the runtime's MiscFlags), the runtime's handle,
// 0 and the context type (0xFF000000 for none).
using QueryCreateArgs = MgpuQueryDesc;

// A shader's creation request: the request the shader class reads and the stage's record it
// points to (code, the runtime's handle, stream output, signatures).
struct ShaderCreateArgs {
    MgpuObjectCreateDesc Request;
    GpuShaderCreateRecord10 Record;
};

// The element layout's creation record: the request, the runtime's arguments and handle, then
// room for the converted elements and their count.
struct ElementLayoutCreateArgs {
    StateCreateArgs Request;
    LayerElementLayout Elements;
};

// The state kinds and the objects the destroy entries end.
enum class DdiObject10 : UINT { Blend, DepthStencil, Rasterizer, Sampler, ElementLayout, Shader, Query, View };

namespace DirectDdi10 {

// --- conversions of the runtime's descriptions ---------------------------------------------------
void ConvertBlendDesc(const D3D10_DDI_BLEND_DESC& in, BlendDescription* out);
void ConvertBlendDesc(const D3D10_1_DDI_BLEND_DESC& in, BlendDescription* out);
void ConvertBlendDesc(const D3D11_1_DDI_BLEND_DESC& in, BlendDescription* out);
void ConvertRasterizerDesc(const D3D10_DDI_RASTERIZER_DESC& in, RasterizerDescription* out);
void ConvertRasterizerDesc(const D3D11_1_DDI_RASTERIZER_DESC& in, RasterizerDescription* out);
void ConvertRasterizerDesc(const D3DWDDM2_0DDI_RASTERIZER_DESC& in, RasterizerDescription* out);
void ConvertDepthStencilDesc(const D3D10_DDI_DEPTH_STENCIL_DESC& in, DepthStencilDescription* out);
// Up to kLayerMaxElements elements; false (nothing converted) for more, or for elements missing.
bool ConvertElements(const D3D10DDIARG_CREATEELEMENTLAYOUT& in, LayerElementLayout* out);

// --- the shared work of the entries ----------------------------------------------------------------
// Each stores the new object, or null, in the handle memory (nothing without handle memory).
void CreateStateObject(MgpuDevice10* device, DdiObject10 kind, const void* layerDesc, const void* runtimeDesc,
                       void* handleMemory, void* runtimeHandle);
void CreateViewObject(MgpuDevice10* device, UINT viewKind, const void* args, void* handleMemory, void* runtimeHandle);
void CreateShaderEntry(MgpuDevice10* device, UINT stage, const UINT* code, const void* streamOutput,
                       const void* signatures, void* handleMemory, void* runtimeHandle);
// Without arguments (given false) nothing is made: E_INVALIDARG.
void CreateQueryEntry(MgpuDevice10* device, UINT type, UINT miscFlags, UINT contextType, void* handleMemory,
                      void* runtimeHandle, bool given = true);
// The policy is told first (a view of kind 8 excepted), then the object ends and the handle
// memory is cleared.
void DestroyObjectEntry(MgpuDevice10* device, DdiObject10 kind, void* handleMemory);
// The destroy of every family's resource entries: an extension resource first lets every GPU
// worker run dry and is forgotten by the device; then the release, whose result is returned.
UINT DestroyResourceObject(MgpuDevice10* device, MgpuResource* resource);

// --- the entries -------------------------------------------------------------------------------------
// The view creations of every form, by the view's kind (1 render target, 2 shader resource,
// 3 depth-stencil, 4 unordered access).
template <UINT Kind, typename Args, typename H, typename HRT>
void APIENTRY CreateView(D3D10DDI_HDEVICE device, const Args* args, H h, HRT rt) {
    CreateViewObject(MgpuDevice10::FromHandle(device), Kind, args, h.pDrvPrivate, rt.handle);
}

template <typename Desc, typename H, typename HRT>
void APIENTRY CreateBlendState(D3D10DDI_HDEVICE device, const Desc* desc, H h, HRT rt) {
    BlendDescription layer = {};
    if (desc) ConvertBlendDesc(*desc, &layer);
    CreateStateObject(MgpuDevice10::FromHandle(device), DdiObject10::Blend, desc ? &layer : nullptr, desc,
                      h.pDrvPrivate, rt.handle);
}
template <typename Desc, typename H, typename HRT>
void APIENTRY CreateRasterizerState(D3D10DDI_HDEVICE device, const Desc* desc, H h, HRT rt) {
    RasterizerDescription layer = {};
    if (desc) ConvertRasterizerDesc(*desc, &layer);
    CreateStateObject(MgpuDevice10::FromHandle(device), DdiObject10::Rasterizer, desc ? &layer : nullptr, desc,
                      h.pDrvPrivate, rt.handle);
}
void APIENTRY CreateDepthStencilState(D3D10DDI_HDEVICE device, const D3D10_DDI_DEPTH_STENCIL_DESC* desc,
                                      D3D10DDI_HDEPTHSTENCILSTATE h, D3D10DDI_HRTDEPTHSTENCILSTATE rt);
void APIENTRY CreateSampler(D3D10DDI_HDEVICE device, const D3D10_DDI_SAMPLER_DESC* desc, D3D10DDI_HSAMPLER h,
                            D3D10DDI_HRTSAMPLER rt);
void APIENTRY CreateElementLayout(D3D10DDI_HDEVICE device, const D3D10DDIARG_CREATEELEMENTLAYOUT* args,
                                  D3D10DDI_HELEMENTLAYOUT h, D3D10DDI_HRTELEMENTLAYOUT rt);

// The shaders of a stage with signatures (vertex 0, geometry 1, pixel 2, hull 3, domain 4) in any
// signature form; compute has none; the geometry shader with stream output is stage 1 with its
// argument block in place of the code.
template <UINT Stage, typename Signatures>
void APIENTRY CreateShader(D3D10DDI_HDEVICE device, const UINT* code, D3D10DDI_HSHADER h, D3D10DDI_HRTSHADER rt,
                           const Signatures* signatures) {
    CreateShaderEntry(MgpuDevice10::FromHandle(device), Stage, code, nullptr, signatures, h.pDrvPrivate, rt.handle);
}
void APIENTRY CreateComputeShader(D3D10DDI_HDEVICE device, const UINT* code, D3D10DDI_HSHADER h,
                                  D3D10DDI_HRTSHADER rt);
template <typename StreamOutput, typename Signatures>
void APIENTRY CreateGeometryShaderWithStreamOutput(D3D10DDI_HDEVICE device, const StreamOutput* args,
                                                   D3D10DDI_HSHADER h, D3D10DDI_HRTSHADER rt,
                                                   const Signatures* signatures) {
    CreateShaderEntry(MgpuDevice10::FromHandle(device), 1, nullptr, args, signatures, h.pDrvPrivate, rt.handle);
}

// The query's context type: none before WDDM 2.0, then the low four bits the runtime gives.
UINT QueryContextType(const D3D10DDIARG_CREATEQUERY& args);
UINT QueryContextType(const D3DWDDM2_0DDIARG_CREATEQUERY& args);
template <typename Args>
void APIENTRY CreateQuery(D3D10DDI_HDEVICE device, const Args* args, D3D10DDI_HQUERY h, D3D10DDI_HRTQUERY rt) {
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    if (args) {
        // Read as a word: the runtime's query may hold any value, not only the enumeration's own.
        UINT type;
        std::memcpy(&type, &args->Query, sizeof type);
        CreateQueryEntry(d, type, args->MiscFlags, QueryContextType(*args), h.pDrvPrivate, rt.handle);
    } else {
        CreateQueryEntry(d, 0, 0, 0, h.pDrvPrivate, nullptr, false);
    }
}

template <DdiObject10 Kind, typename H>
void APIENTRY DestroyObject(D3D10DDI_HDEVICE device, H h) {
    DestroyObjectEntry(MgpuDevice10::FromHandle(device), Kind, h.pDrvPrivate);
}

// Asked of the lowest GPU of the adapter, its vendor device opened and its worker idle first.
void APIENTRY CheckCounterInfo(D3D10DDI_HDEVICE device, D3D10DDI_COUNTER_INFO* info);
void APIENTRY CheckCounter(D3D10DDI_HDEVICE device, D3D10DDI_QUERY query, D3D10DDI_COUNTER_TYPE* type,
                           UINT* activeCounters, LPSTR name, UINT* nameLength, LPSTR units, UINT* unitsLength,
                           LPSTR description, UINT* descriptionLength);

}  // namespace DirectDdi10

TDN_DIRECT_DEVICE10(CreateShaderResourceView, &DirectDdi10::CreateView<kViewShaderResource>)
TDN_DIRECT_DEVICE10(CreateShaderResourceView11, &DirectDdi10::CreateView<kViewShaderResource>)
TDN_DIRECT_DEVICE10(CreateShaderResourceViewWDDM2_0, &DirectDdi10::CreateView<kViewShaderResource>)
TDN_DIRECT_DEVICE10(CreateRenderTargetView, &DirectDdi10::CreateView<kViewRenderTarget>)
TDN_DIRECT_DEVICE10(CreateRenderTargetViewWDDM2_0, &DirectDdi10::CreateView<kViewRenderTarget>)
TDN_DIRECT_DEVICE10(CreateDepthStencilView, &DirectDdi10::CreateView<kViewDepthStencil>)
TDN_DIRECT_DEVICE10(CreateDepthStencilView11, &DirectDdi10::CreateView<kViewDepthStencil>)
TDN_DIRECT_DEVICE10(CreateUnorderedAccessView, &DirectDdi10::CreateView<kViewUnorderedAccess>)
TDN_DIRECT_DEVICE10(CreateUnorderedAccessViewWDDM2_0, &DirectDdi10::CreateView<kViewUnorderedAccess>)
TDN_DIRECT_DEVICE10(DestroyView, (&DirectDdi10::DestroyObject<DdiObject10::View>))
TDN_DIRECT_OTHER10(DestroyView, (&DirectDdi10::DestroyObject<DdiObject10::View>))
TDN_DIRECT_DEVICE10(CreateElementLayout, &DirectDdi10::CreateElementLayout)
TDN_DIRECT_DEVICE10(DestroyElementLayout, (&DirectDdi10::DestroyObject<DdiObject10::ElementLayout>))
TDN_DIRECT_DEVICE10(CreateBlendState, &DirectDdi10::CreateBlendState)
TDN_DIRECT_DEVICE10(CreateBlendState10_1, &DirectDdi10::CreateBlendState)
TDN_DIRECT_DEVICE10(CreateBlendState11_1, &DirectDdi10::CreateBlendState)
TDN_DIRECT_DEVICE10(DestroyBlendState, (&DirectDdi10::DestroyObject<DdiObject10::Blend>))
TDN_DIRECT_DEVICE10(CreateDepthStencilState, &DirectDdi10::CreateDepthStencilState)
TDN_DIRECT_DEVICE10(DestroyDepthStencilState, (&DirectDdi10::DestroyObject<DdiObject10::DepthStencil>))
TDN_DIRECT_DEVICE10(CreateRasterizerState, &DirectDdi10::CreateRasterizerState)
TDN_DIRECT_DEVICE10(CreateRasterizerState11_1, &DirectDdi10::CreateRasterizerState)
TDN_DIRECT_DEVICE10(CreateRasterizerStateWDDM2_0, &DirectDdi10::CreateRasterizerState)
TDN_DIRECT_DEVICE10(DestroyRasterizerState, (&DirectDdi10::DestroyObject<DdiObject10::Rasterizer>))
TDN_DIRECT_DEVICE10(CreateSampler, &DirectDdi10::CreateSampler)
TDN_DIRECT_DEVICE10(DestroySampler, (&DirectDdi10::DestroyObject<DdiObject10::Sampler>))
TDN_DIRECT_DEVICE10(CreateVertexShader, &DirectDdi10::CreateShader<0>)
TDN_DIRECT_DEVICE10(CreateVertexShader11_1, &DirectDdi10::CreateShader<0>)
TDN_DIRECT_DEVICE10(CreateGeometryShader, &DirectDdi10::CreateShader<1>)
TDN_DIRECT_DEVICE10(CreateGeometryShader11_1, &DirectDdi10::CreateShader<1>)
TDN_DIRECT_DEVICE10(CreatePixelShader, &DirectDdi10::CreateShader<2>)
TDN_DIRECT_DEVICE10(CreatePixelShader11_1, &DirectDdi10::CreateShader<2>)
TDN_DIRECT_DEVICE10(CreateHullShader, &DirectDdi10::CreateShader<3>)
TDN_DIRECT_DEVICE10(CreateHullShader11_1, &DirectDdi10::CreateShader<3>)
TDN_DIRECT_DEVICE10(CreateDomainShader, &DirectDdi10::CreateShader<4>)
TDN_DIRECT_DEVICE10(CreateDomainShader11_1, &DirectDdi10::CreateShader<4>)
TDN_DIRECT_DEVICE10(CreateComputeShader, &DirectDdi10::CreateComputeShader)
TDN_DIRECT_DEVICE10(CreateGeometryShaderWithStreamOutput, &DirectDdi10::CreateGeometryShaderWithStreamOutput)
TDN_DIRECT_DEVICE10(CreateGeometryShaderWithStreamOutput11, &DirectDdi10::CreateGeometryShaderWithStreamOutput)
TDN_DIRECT_DEVICE10(CreateGeometryShaderWithStreamOutput11_1, &DirectDdi10::CreateGeometryShaderWithStreamOutput)
TDN_DIRECT_DEVICE10(DestroyShader, (&DirectDdi10::DestroyObject<DdiObject10::Shader>))
TDN_DIRECT_DEVICE10(CreateQuery, &DirectDdi10::CreateQuery)
TDN_DIRECT_DEVICE10(CreateQueryWDDM2_0, &DirectDdi10::CreateQuery)
TDN_DIRECT_DEVICE10(DestroyQuery, (&DirectDdi10::DestroyObject<DdiObject10::Query>))
TDN_DIRECT_DEVICE10(CheckCounterInfo, &DirectDdi10::CheckCounterInfo)
TDN_DIRECT_DEVICE10(CheckCounter, &DirectDdi10::CheckCounter)

}  // namespace tdn
