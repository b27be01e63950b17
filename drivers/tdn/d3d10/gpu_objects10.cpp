// Objects on one GPU: the state objects, shaders, element layouts and queries of the Direct3D
// 10/11 device, each a vendor object in a per-GPU object block.
#include "d3d10/gpu_dispatch10.h"
#include "d3d10/gpu_records10.h"

#include "core/mgpu_objects.h"
#include "core/mgpu_query.h"
#include "ddi/d3d10umddi_states.h"

#include <algorithm>
#include <cstring>

namespace tdn {

namespace {

// These are thresholds for ordered comparisons: a GPU whose interface number is below one of them
// gets the older, smaller form of a description. For example, 0xB0000 lies between the first two,
// so it gets the 10.1 blend form.
constexpr UINT kInterface10_1 = 0xA0002;
constexpr UINT kInterface11_1 = 0xB000F;
constexpr UINT kInterfaceWddm2 = 0xB0020;

using HDev = D3D10DDI_HDEVICE;

// The creation of one object on GPU g: the worker paused unless the GPU is free-threaded, the
// vendor's size (0 gives no block), the block, the vendor's create. Null on any failure.
template <typename SizeFn, typename CreateFn, typename... Args>
void* CreateBlockOnGpu(MgpuDevice10* device, UINT gpu, UINT sizeEntry, UINT createEntry, void* runtimeHandle,
                       Args... args) {
    // Both entries are looked up before the pause, so the early return below cannot leave the
    // worker stopped.
    const GpuTarget10 size = GpuTarget(device, gpu, sizeEntry);
    const GpuTarget10 create = GpuTarget(device, gpu, createEntry);
    if (!size || !create) return nullptr;
    GpuMtStallChecked(device, gpu);
    // The size and create calls get the same arguments, so the block has the size the vendor asked
    // for this very object. Both run on the calling thread, which is why the worker is paused
    // around them.
    void* block = AllocGpuObjectBlock(reinterpret_cast<SizeFn>(size.Function)(size.Handle, args...));
    if (block) reinterpret_cast<CreateFn>(create.Function)(create.Handle, args..., block, runtimeHandle);
    // Reached with or without a block, so each pause above has its resume.
    GpuMtResumeChecked(device, gpu);
    return block;
}

// The common case: size(h, desc) and create(h, desc, block, runtime handle).
void* CreateFromDesc(MgpuDevice10* device, UINT gpu, UINT sizeEntry, UINT createEntry, const void* desc,
                     void* runtimeHandle) {
    // A creation record with neither a runtime nor a layer description ends here, before the
    // worker is paused or the vendor is called.
    if (!desc) return nullptr;
    return CreateBlockOnGpu<SIZE_T(APIENTRY*)(HDev, const void*), void(APIENTRY*)(HDev, const void*, void*, void*)>(
        device, gpu, sizeEntry, createEntry, runtimeHandle, desc);
}

// The layer's blend description in the form of GPU g's interface.
union BlendForms {
    D3D10_DDI_BLEND_DESC Ten;
    D3D10_1_DDI_BLEND_DESC TenOne;
    D3D11_1_DDI_BLEND_DESC ElevenOne;
};

// One render target's blend, field by field, so that the padding keeps the zeros it was given
// and every GPU is handed the same bytes.
template <typename Target>
void CopyBlendTarget(const LayerBlendTarget& s, Target* t) {
    t->BlendEnable = BOOL(s.BlendEnable);
    t->SrcBlend = s.SrcBlend;
    t->DestBlend = s.DestBlend;
    t->BlendOp = s.BlendOp;
    t->SrcBlendAlpha = s.SrcBlendAlpha;
    t->DestBlendAlpha = s.DestBlendAlpha;
    t->BlendOpAlpha = s.BlendOpAlpha;
    // The layer keeps the mask in a wider field; only its low eight bits fit the vendor's, so
    // 0x10F becomes 0x0F.
    t->RenderTargetWriteMask = UINT8(s.RenderTargetWriteMask & 0xFFu);
    // Only the 11.1 form has the logic operation. For the 10.1 form this branch is not compiled,
    // and the layer's two logic fields are dropped.
    if constexpr (requires { t->LogicOp; }) {
        t->LogicOpEnable = BOOL(s.LogicOpEnable);
        t->LogicOp = s.LogicOp;
    }
}

// The result points into *out, so the caller must keep that union alive until the vendor's size
// and create calls have both returned.
const void* ConvertBlend(const LayerBlendDesc& in, UINT iface, BlendForms* out) {
    // The whole union is cleared, not just the form chosen below, so padding and fields left unset
    // reach the vendor as zeros.
    std::memset(out, 0, sizeof *out);
    if (iface < kInterface10_1) {
        D3D10_DDI_BLEND_DESC& d = out->Ten;
        // The 10.0 form has a single set of blend factors and operations for all targets, and
        // target 0 supplies it. Only the enable flag and the write mask are kept for each of the
        // eight targets.
        const LayerBlendTarget& t0 = in.Targets[0];
        d.AlphaToCoverageEnable = BOOL(in.AlphaToCoverageEnable);
        for (UINT i = 0; i < 8; ++i) {
            d.BlendEnable[i] = BOOL(in.Targets[i].BlendEnable);
            d.RenderTargetWriteMask[i] = UINT8(in.Targets[i].RenderTargetWriteMask & 0xFFu);
        }
        d.SrcBlend = t0.SrcBlend;
        d.DestBlend = t0.DestBlend;
        d.BlendOp = t0.BlendOp;
        d.SrcBlendAlpha = t0.SrcBlendAlpha;
        d.DestBlendAlpha = t0.DestBlendAlpha;
        d.BlendOpAlpha = t0.BlendOpAlpha;
        return &d;
    }
    if (iface < kInterface11_1) {
        D3D10_1_DDI_BLEND_DESC& d = out->TenOne;
        d.AlphaToCoverageEnable = BOOL(in.AlphaToCoverageEnable);
        d.IndependentBlendEnable = BOOL(in.IndependentBlendEnable);
        for (UINT i = 0; i < 8; ++i) CopyBlendTarget(in.Targets[i], &d.RenderTarget[i]);
        return &d;
    }
    // From 11.1 on, newer interfaces included, this one form is used. It differs from the branch
    // above in the target type, which also makes CopyBlendTarget copy the logic operation.
    D3D11_1_DDI_BLEND_DESC& d = out->ElevenOne;
    d.AlphaToCoverageEnable = BOOL(in.AlphaToCoverageEnable);
    d.IndependentBlendEnable = BOOL(in.IndependentBlendEnable);
    for (UINT i = 0; i < 8; ++i) CopyBlendTarget(in.Targets[i], &d.RenderTarget[i]);
    return &d;
}

// Blocks of the stage's vendor create pair.
struct ShaderEntries {
    // Both are positions in a GPU's device table, as TDN_DEVICE_ENTRY counts them, not function
    // pointers. GpuTarget turns them into the entry of the GPU at hand.
    UINT Size, Create;
};

}  // namespace

// --- state objects -----------------------------------------------------------------------------

namespace {

// A state object on GPU g from its creation record: the runtime's own description when the
// record holds one, else the layer's form as `convert` makes it for the GPU's interface. The
// block (or null) goes to *out; out is returned.
template <typename Convert>
void** CreateStateOnGpu(MgpuDevice10* device, void** out, UINT gpu, const GpuStateCreateRecord10* record,
                        UINT sizeEntry, UINT createEntry, Convert&& convert) {
    // Stays null when the record is missing or the GPU is out of range, so *out is written in
    // every case and holds no stale block after a failure.
    void* block = nullptr;
    if (record && gpu < kShadowGpus) {
        const void* desc = record->RuntimeDesc;
        // The runtime's description wins and is passed on unconverted. The GPU range test above
        // must come first, because the interface number is read from a per-GPU array here.
        if (!desc && record->LayerDesc) desc = convert(record->LayerDesc, device->GpuDdiInterface[gpu]);
        block = CreateFromDesc(device, gpu, sizeEntry, createEntry, desc, record->RuntimeHandle);
    }
    if (out) *out = block;
    return out;
}

}  // namespace

void** MgpuDevice10::CreateBlendStateOnGpu(void** out, UINT gpu, const GpuStateCreateRecord10* record) {
    // Declared outside the lambda because the converted description is used after the lambda
    // returns, by both the size and the create call.
    BlendForms forms;
    return CreateStateOnGpu(this, out, gpu, record, TDN_DEVICE_ENTRY(pfnCalcPrivateBlendStateSize),
                            TDN_DEVICE_ENTRY(pfnCreateBlendState), [&](const void* layer, UINT iface) {
                                return ConvertBlend(*static_cast<const LayerBlendDesc*>(layer), iface, &forms);
                            });
}

void** MgpuDevice10::CreateDepthStencilStateOnGpu(void** out, UINT gpu, const GpuStateCreateRecord10* record) {
    D3D10_DDI_DEPTH_STENCIL_DESC converted;
    return CreateStateOnGpu(this, out, gpu, record, TDN_DEVICE_ENTRY(pfnCalcPrivateDepthStencilStateSize),
                            TDN_DEVICE_ENTRY(pfnCreateDepthStencilState), [&](const void* layer, UINT) {
                                // Works on a copy, so the layer's record stays unchanged for the
                                // other GPUs created from it.
                                converted = *static_cast<const D3D10_DDI_DEPTH_STENCIL_DESC*>(layer);
                                // Any nonzero mask becomes 1, so the vendor sees only the values 0
                                // and 1.
                                converted.DepthWriteMask = converted.DepthWriteMask ? 1u : 0u;
                                return static_cast<const void*>(&converted);
                            });
}

void** MgpuDevice10::CreateRasterizerStateOnGpu(void** out, UINT gpu, const GpuStateCreateRecord10* record) {
    D3DWDDM2_0DDI_RASTERIZER_DESC converted = {};
    return CreateStateOnGpu(this, out, gpu, record, TDN_DEVICE_ENTRY(pfnCalcPrivateRasterizerStateSize),
                            TDN_DEVICE_ENTRY(pfnCreateRasterizerState), [&](const void* layer, UINT iface) {
                                // The fields of the GPU's form: ten below 11.1, eleven below WDDM
                                // 2.0, all twelve from it.
                                const SIZE_T bytes = iface < kInterface11_1    ? sizeof(D3D10_DDI_RASTERIZER_DESC)
                                                     : iface < kInterfaceWddm2 ? sizeof(D3D11_1_DDI_RASTERIZER_DESC)
                                                                               : sizeof(D3DWDDM2_0DDI_RASTERIZER_DESC);
                                // The three forms share their leading fields, so copying the size
                                // of the GPU's form takes exactly the fields it knows. The rest of
                                // the local stays zero, and a layer description must be at least
                                // as long as the form chosen.
                                std::memcpy(&converted, layer, bytes);
                                return static_cast<const void*>(&converted);
                            });
}

void** MgpuDevice10::CreateSamplerOnGpu(void** out, UINT gpu, const GpuStateCreateRecord10* record) {
    // The layer's sampler description is handed over as it is, whatever the GPU's interface, so no
    // local copy is needed.
    return CreateStateOnGpu(this, out, gpu, record, TDN_DEVICE_ENTRY(pfnCalcPrivateSamplerSize),
                            TDN_DEVICE_ENTRY(pfnCreateSampler), [](const void* layer, UINT) { return layer; });
}

void MgpuDevice10::DestroyBlendStateOnGpu(UINT gpu, void* block) {
    // Like the other destroys here, this only names the vendor entry. DestroyGpuObject decides
    // whether the call is queued behind the GPU's work or made at once, and the caller must not
    // use the block afterwards.
    DestroyGpuObject(this, gpu, TDN_DEVICE_ENTRY(pfnDestroyBlendState), block);
}
void MgpuDevice10::DestroyDepthStencilStateOnGpu(UINT gpu, void* block) {
    DestroyGpuObject(this, gpu, TDN_DEVICE_ENTRY(pfnDestroyDepthStencilState), block);
}
void MgpuDevice10::DestroyRasterizerStateOnGpu(UINT gpu, void* block) {
    DestroyGpuObject(this, gpu, TDN_DEVICE_ENTRY(pfnDestroyRasterizerState), block);
}
void MgpuDevice10::DestroySamplerOnGpu(UINT gpu, void* block) {
    DestroyGpuObject(this, gpu, TDN_DEVICE_ENTRY(pfnDestroySampler), block);
}

// --- shaders and element layouts -------------------------------------------------------------

UINT64 MgpuDevice10::CreateShaderOnGpu(UINT gpu, void* args) {
    const auto* desc = static_cast<const MgpuObjectCreateDesc*>(args);
    // Stages run from 0 to 5. The bound also protects the table below, which has rows for 0 to 4
    // only, since 5 is handled before it is read.
    if (!desc || !desc->ApiArgs || desc->ShaderKind > 5) return 0;
    const auto* r = static_cast<const GpuShaderCreateRecord10*>(desc->ApiArgs);
    using SizeFn = SIZE_T(APIENTRY*)(HDev, const void*, const void*);
    using CreateFn = void(APIENTRY*)(HDev, const void*, void*, void*, const void*);
    const UINT stage = desc->ShaderKind;
    void* block = nullptr;
    if (stage == 5) {
        // The compute shader takes no signatures.
        const GpuTarget10 size = GpuTarget(this, gpu, TDN_DEVICE_ENTRY(pfnCalcPrivateShaderSize));
        const GpuTarget10 create = GpuTarget(this, gpu, TDN_DEVICE_ENTRY(pfnCreateComputeShader));
        if (!size || !create) return 0;
        GpuMtStallChecked(this, gpu);
        // The size entry is the one the vertex, geometry and pixel stages use, so it still takes
        // the signatures argument; only the compute create call goes without it.
        block = AllocGpuObjectBlock(reinterpret_cast<SizeFn>(size.Function)(size.Handle, r->Code, r->Signatures));
        if (block) {
            reinterpret_cast<void(APIENTRY*)(HDev, const void*, void*, void*)>(create.Function)(
            create.Handle, r->Code, block, r->RuntimeHandle);
        }
        GpuMtResumeChecked(this, gpu);
        return reinterpret_cast<UINT64>(block);
    }
    // Stream output counts for the geometry stage alone. On another stage a StreamOutput pointer
    // is ignored and the plain entries are used.
    const bool streamOut = stage == 1 && r->StreamOutput;
    // Indexed by stage number, so the order of the rows matters: vertex, geometry, pixel, hull,
    // domain. The last two have a size entry of their own.
    static constexpr ShaderEntries kEntries[5] = {
        {TDN_DEVICE_ENTRY(pfnCalcPrivateShaderSize), TDN_DEVICE_ENTRY(pfnCreateVertexShader)},
        {TDN_DEVICE_ENTRY(pfnCalcPrivateShaderSize), TDN_DEVICE_ENTRY(pfnCreateGeometryShader)},
        {TDN_DEVICE_ENTRY(pfnCalcPrivateShaderSize), TDN_DEVICE_ENTRY(pfnCreatePixelShader)},
        {TDN_DEVICE_ENTRY(pfnCalcPrivateTessellationShaderSize), TDN_DEVICE_ENTRY(pfnCreateHullShader)},
        {TDN_DEVICE_ENTRY(pfnCalcPrivateTessellationShaderSize), TDN_DEVICE_ENTRY(pfnCreateDomainShader)},
    };
    const ShaderEntries e = streamOut ? ShaderEntries{TDN_DEVICE_ENTRY(pfnCalcPrivateGeometryShaderWithStreamOutput),
                                                      TDN_DEVICE_ENTRY(pfnCreateGeometryShaderWithStreamOutput)}
                                      : kEntries[stage];
    // With stream output, the vendor's first argument is the stream-output description in place of
    // the bare shader code, in the size call and the create call alike.
    const void* first = streamOut ? r->StreamOutput : static_cast<const void*>(r->Code);
    const GpuTarget10 size = GpuTarget(this, gpu, e.Size);
    const GpuTarget10 create = GpuTarget(this, gpu, e.Create);
    if (!size || !create) return 0;
    GpuMtStallChecked(this, gpu);
    block = AllocGpuObjectBlock(reinterpret_cast<SizeFn>(size.Function)(size.Handle, first, r->Signatures));
    // The signatures come after the runtime handle in this call. CreateBlockOnGpu puts its extra
    // arguments before the block, so it cannot serve here and the pause, size, create and resume
    // steps are written out.
    if (block) reinterpret_cast<CreateFn>(create.Function)(create.Handle, first, block, r->RuntimeHandle, r->Signatures);
    GpuMtResumeChecked(this, gpu);
    // The handle is the block's address as an integer, which is why the destroy casts it back. A
    // failed allocation gives 0.
    return reinterpret_cast<UINT64>(block);
}

// One vendor entry destroys shaders of every stage, so the stage argument is unnamed and unused.
void MgpuDevice10::DestroyShaderOnGpu(UINT gpu, UINT, UINT64 handle) {
    DestroyGpuObject(this, gpu, TDN_DEVICE_ENTRY(pfnDestroyShader), reinterpret_cast<void*>(handle));
}

UINT64 MgpuDevice10::CreateElementLayoutOnGpu(UINT gpu, void* args) {
    const auto* desc = static_cast<const MgpuObjectCreateDesc*>(args);
    if (!desc || !desc->ApiArgs) return 0;
    const auto* r = static_cast<const GpuElementLayoutCreateRecord10*>(desc->ApiArgs);
    // The array and the description that points to it live on this stack frame, which lasts until
    // both vendor calls have returned.
    D3D10DDIARG_INPUT_ELEMENT_DESC elements[kLayerMaxElements];
    D3D10DDIARG_CREATEELEMENTLAYOUT built = {elements, 0};
    const D3D10DDIARG_CREATEELEMENTLAYOUT* create = r->Runtime;
    if (!create && r->Layer) {
        // The count is cut to the size of the local array; elements past kLayerMaxElements are
        // left out.
        built.NumElements = std::min(r->Layer->Count, kLayerMaxElements);
        for (UINT i = 0; i < built.NumElements; ++i) {
            const LayerElement& s = r->Layer->Elements[i];
            // The layer's format code must be translated to a DXGI format. Without a translator
            // each element gets 0, which is DXGI_FORMAT_UNKNOWN.
            const UINT format = FormatTranslator ? FormatTranslator->MapFormat(s.Format) : 0;
            elements[i] = {s.InputSlot,
                           s.AlignedByteOffset,
                           static_cast<DXGI_FORMAT>(format),
                           static_cast<D3D10_DDI_INPUT_CLASSIFICATION>(s.InputSlotClass),
                           s.InstanceDataStepRate,
                           s.InputRegister};
        }
        create = &built;
    }
    // When the record holds neither form, create is still null here, and CreateFromDesc turns that
    // into handle 0.
    return reinterpret_cast<UINT64>(CreateFromDesc(this, gpu, TDN_DEVICE_ENTRY(pfnCalcPrivateElementLayoutSize),
                                                   TDN_DEVICE_ENTRY(pfnCreateElementLayout), create,
                                                   r->RuntimeHandle));
}

void MgpuDevice10::DestroyElementLayoutOnGpu(UINT gpu, UINT64 handle) {
    DestroyGpuObject(this, gpu, TDN_DEVICE_ENTRY(pfnDestroyElementLayout), reinterpret_cast<void*>(handle));
}

// --- queries -----------------------------------------------------------------------------------

UINT64 MgpuDevice10::CreateQueryOnGpu(UINT gpu, void* args) {
    const auto* call = static_cast<const MgpuQueryCall*>(args);
    if (!call || !call->Query || !call->Arg || gpu >= kShadowGpus) return 0;
    const auto* desc = static_cast<const MgpuQueryDesc*>(call->Arg);
    // The 2.0 record begins with the 10.0 record, so one record serves every form.
    D3DWDDM2_0DDIARG_CREATEQUERY create = {};
    // One layer type has a different number on the vendor's side and is replaced; every other type
    // passes through with its value unchanged.
    create.Query = desc->Type == 0x40000001u ? static_cast<D3D10DDI_QUERY>(0x60006C00u)
                                             : static_cast<D3D10DDI_QUERY>(desc->Type);
    // Only the lowest flag is passed on, so a value of 3 reaches the vendor as 1.
    create.MiscFlags = desc->MiscFlags & 1u;
    // The context type is given only to a GPU of interface 0xB0020 or later, and only when the
    // layer's value is not 0xFF000000. Its low four bits are kept, so 0x13 becomes 3; in the other
    // cases the field is 0.
    create.ContextType =
        desc->ContextType != 0xFF000000u && GpuDdiInterface[gpu] >= kInterfaceWddm2 ? desc->ContextType & 0xFu : 0u;
    void* block = CreateFromDesc(this, gpu, TDN_DEVICE_ENTRY(pfnCalcPrivateQuerySize),
                                 TDN_DEVICE_ENTRY(pfnCreateQuery), &create,
                                 reinterpret_cast<void*>(static_cast<UINT_PTR>(desc->Value)));
    // Cleared for this GPU even when the creation failed, so a batch number from an earlier use of
    // the slot does not carry over to the new query.
    call->Query->EndBatchIds[gpu] = 0;
    return reinterpret_cast<UINT64>(block);
}

void MgpuDevice10::DestroyQueryOnGpu(UINT gpu, void* args) {
    const auto* call = static_cast<const MgpuQueryCall*>(args);
    // The range test guards the read of GpuHandles below. This function takes the block from the
    // query itself and leaves that slot as it was.
    if (!call || !call->Query || gpu >= kShadowGpus) return;
    DestroyGpuObject(this, gpu, TDN_DEVICE_ENTRY(pfnDestroyQuery), reinterpret_cast<void*>(call->Query->GpuHandles[gpu]));
}

}  // namespace tdn
