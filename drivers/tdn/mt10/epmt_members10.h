// Which EpMt member serves each device slot, by how it meets the worker.
#pragma once

#include "ddi10/entry_stubs10.h"
#include "mt10/epmt_access10.h"

namespace tdn {

// Recorded, the direct work on this thread when the recorder refuses.
#define TDN_EPMT_RECORDED10(member, recorder, count) \
    TDN_EPMT_DEVICE10(member, &EpMtRecorded10<T, recorder, DirectEntryOf<kMember, T>(), EpMtCount::count>::Entry)
// For slots whose recorder has the same name and takes the slot's own arguments after the device
// and the sink; Discard, for example, becomes EpMtRecord10::Discard. A recorder that also needs a
// stage or a converted argument is named through TDN_EPMT_RECORDED10 and an EpMtStage10 wrapper
// instead. With the count None, neither numDraws nor FrameDrawCount moves. T and kMember exist
// only inside the Entry function that TDN_EPMT_DEVICE10 writes, so these macros work only through
// it.
#define TDN_EPMT_RECORD10(member) TDN_EPMT_RECORDED10(member, &EpMtRecord10::member, None)
// The direct work inside a stall of the worker, or after a drain.
#define TDN_EPMT_STALL10(member) \
    TDN_EPMT_DEVICE10(member, &EpMtSynced10<T, DirectEntryOf<kMember, T>(), EpMtSync::Stall>::Entry)
// Choose this over the stall when the direct work must come after everything recorded before it.
// If a draw is still queued when UpdateTiles arrives, the drain lets the draw replay first,
// whereas a stall only parks the worker and the tiles could change ahead of the draw. The
// creations can use the stall because no queued command names an object that does not exist yet.
#define TDN_EPMT_DRAIN10(member) \
    TDN_EPMT_DEVICE10(member, &EpMtSynced10<T, DirectEntryOf<kMember, T>(), EpMtSync::Drain>::Entry)
// An entry of its own.
#define TDN_EPMT_OWN10(member, entry) TDN_EPMT_DEVICE10(member, static_cast<T>(entry))

// Each row specialises EpMtMember10 for one slot and sets Served, so a second row for the same
// slot does not compile, and a slot without a row keeps its placeholder. The last argument picks
// the counting, which happens whether the call was recorded or ran directly. With DdiPacingEvent
// set, three draws and one dispatch add 3 to numDraws and 4 to FrameDrawCount.
TDN_EPMT_RECORDED10(Draw, &EpMtRecord10::Draw, Draw)
TDN_EPMT_RECORDED10(DrawIndexed, &EpMtRecord10::DrawIndexed, Draw)
TDN_EPMT_RECORDED10(DrawInstanced, &EpMtRecord10::DrawInstanced, Draw)
TDN_EPMT_RECORDED10(DrawIndexedInstanced, &EpMtRecord10::DrawIndexedInstanced, Draw)
TDN_EPMT_RECORDED10(DrawInstancedIndirect, &EpMtRecord10::DrawInstancedIndirect, Draw)
TDN_EPMT_RECORDED10(DrawIndexedInstancedIndirect, &EpMtRecord10::DrawIndexedInstancedIndirect, Draw)
TDN_EPMT_RECORDED10(DrawAuto, &EpMtRecord10::DrawAuto, Draw)
TDN_EPMT_RECORDED10(Dispatch, &EpMtRecord10::Dispatch, Dispatch)
TDN_EPMT_RECORDED10(DispatchIndirect, &EpMtRecord10::DispatchIndirect, Dispatch)

TDN_EPMT_RECORD10(IaSetTopology)
TDN_EPMT_RECORD10(IaSetInputLayout)
TDN_EPMT_RECORD10(IaSetVertexBuffers)
TDN_EPMT_RECORD10(IaSetIndexBuffer)
TDN_EPMT_RECORD10(SoSetTargets)
TDN_EPMT_RECORD10(SetRasterizerState)
TDN_EPMT_RECORD10(SetViewports)
TDN_EPMT_RECORD10(SetScissorRects)
TDN_EPMT_RECORD10(SetBlendState)
TDN_EPMT_RECORD10(SetDepthStencilState)
TDN_EPMT_RECORD10(SetRenderTargets)
TDN_EPMT_RECORD10(SetRenderTargets11)
TDN_EPMT_RECORD10(SetPredication)
TDN_EPMT_DEVICE10(SetTextFilterSize, &EpMtRecorded10<T, &EpMtRecord10::SetTextFilterSize, &EntryStub10<T>::Nop,
                                                     EpMtCount::None>::Entry)
TDN_EPMT_RECORD10(ClearRenderTargetView)
TDN_EPMT_RECORD10(ClearDepthStencilView)
TDN_EPMT_RECORD10(ClearUnorderedAccessViewUint)
TDN_EPMT_RECORD10(ClearUnorderedAccessViewFloat)
TDN_EPMT_RECORD10(CsSetUnorderedAccessViews)
TDN_EPMT_RECORD10(GenMips)
TDN_EPMT_RECORD10(ResourceReadAfterWriteHazard)
TDN_EPMT_RECORD10(ShaderResourceViewReadAfterWriteHazard)
TDN_EPMT_RECORD10(ResourceResolveSubresource)
TDN_EPMT_RECORD10(CopyStructureCount)
TDN_EPMT_RECORD10(QueryBegin)
TDN_EPMT_RECORD10(ClearView)
TDN_EPMT_RECORD10(Discard)
TDN_EPMT_RECORD10(SetMarker)
TDN_EPMT_RECORDED10(SetMarkerMode, &EpMtStage10::SetMarkerMode, None)
TDN_EPMT_RECORD10(DeviceFunc167)
TDN_EPMT_RECORD10(DeviceFunc168)
TDN_EPMT_RECORD10(DeviceFunc169)
TDN_EPMT_RECORDED10(DeviceFunc164, &EpMtStage10::DeviceFunc164, None)
TDN_EPMT_RECORD10(DestroyShaderCacheSession)
TDN_EPMT_RECORD10(DeviceFunc175)

#define TDN_EPMT_STAGE10(S, stage)                                                                 \
    TDN_EPMT_RECORDED10(S##SetShader, &EpMtStage10::SetShader<stage>, None)                        \
    TDN_EPMT_RECORDED10(S##SetShaderResources, &EpMtStage10::SetShaderResources<stage>, None)      \
    TDN_EPMT_RECORDED10(S##SetSamplers, &EpMtStage10::SetSamplers<stage>, None)                    \
    TDN_EPMT_RECORDED10(S##SetConstantBuffers, &EpMtStage10::SetConstantBuffers<stage>, None)      \
    TDN_EPMT_RECORDED10(S##SetConstantBuffers11_1, &EpMtStage10::SetConstantBuffers11_1<stage>, None) \
    TDN_EPMT_RECORD10(S##SetShaderWithIfaces)
TDN_EPMT_STAGE10(Vs, 0)
TDN_EPMT_STAGE10(Gs, 1)
TDN_EPMT_STAGE10(Ps, 2)
TDN_EPMT_STAGE10(Hs, 3)
TDN_EPMT_STAGE10(Ds, 4)
TDN_EPMT_STAGE10(Cs, 5)
#undef TDN_EPMT_STAGE10

// The destroys: the handle is cleared once the command holds the object.
#define TDN_EPMT_DESTROY10(member, kind) \
    TDN_EPMT_DEVICE10(member, &EpMtDestroyed10<T, DirectEntryOf<kMember, T>(), DdiObject10::kind>::Entry)
template <typename T, auto Direct, DdiObject10 Kind>
struct EpMtDestroyed10;
// Matches a void entry that takes the device and one handle. H is deduced from the slot, so one
// body serves the different handle types, needing only their pDrvPrivate. The primary template has
// no definition, so a slot of another shape fails to compile.
template <typename H, auto Direct, DdiObject10 Kind>
struct EpMtDestroyed10<void(APIENTRY*)(D3D10DDI_HDEVICE, H), Direct, Kind> {
    // The runtime may take the object as gone when this returns, though a recorded one lives until
    // the worker reaches its command. Commands queued earlier can therefore still use it.
    static void APIENTRY Entry(D3D10DDI_HDEVICE handle, H h) {
        MgpuDevice10* d = MgpuDevice10::FromHandle(handle);
        // The queue is tested first, so the recorder never gets a null sink. A result of 0 means
        // the command now holds the object, and running Direct as well would destroy it twice. Any
        // other result means the worker has drained, so no earlier command still needs the object
        // and it can be destroyed on this thread.
        if (!d->EpMtQueue || EpMtRecord10::DestroyObject(d, d->EpMtQueue, Kind, h.pDrvPrivate) != 0) Direct(handle, h);
    }
};
// The kind must fit the slot: the recorder receives just the kind and an untyped pointer, so a
// wrong kind would compile and only go wrong at replay. DestroyResource is not among these rows
// because it records only some resources and has present counting to do; it has its own entry
// further down.
TDN_EPMT_DESTROY10(DestroyView, View)
TDN_EPMT_DESTROY10(DestroyElementLayout, ElementLayout)
TDN_EPMT_DESTROY10(DestroyBlendState, Blend)
TDN_EPMT_DESTROY10(DestroyDepthStencilState, DepthStencil)
TDN_EPMT_DESTROY10(DestroyRasterizerState, Rasterizer)
TDN_EPMT_DESTROY10(DestroyShader, Shader)
TDN_EPMT_DESTROY10(DestroySampler, Sampler)
TDN_EPMT_DESTROY10(DestroyQuery, Query)
#undef TDN_EPMT_DESTROY10

TDN_EPMT_STALL10(CreateShaderResourceView)
TDN_EPMT_STALL10(CreateShaderResourceView11)
TDN_EPMT_STALL10(CreateShaderResourceViewWDDM2_0)
TDN_EPMT_STALL10(CreateRenderTargetView)
TDN_EPMT_STALL10(CreateRenderTargetViewWDDM2_0)
TDN_EPMT_STALL10(CreateDepthStencilView)
TDN_EPMT_STALL10(CreateDepthStencilView11)
TDN_EPMT_STALL10(CreateUnorderedAccessView)
TDN_EPMT_STALL10(CreateUnorderedAccessViewWDDM2_0)
TDN_EPMT_STALL10(CreateElementLayout)
TDN_EPMT_STALL10(CreateBlendState)
TDN_EPMT_STALL10(CreateBlendState10_1)
TDN_EPMT_STALL10(CreateBlendState11_1)
TDN_EPMT_STALL10(CreateDepthStencilState)
TDN_EPMT_STALL10(CreateRasterizerState)
TDN_EPMT_STALL10(CreateRasterizerState11_1)
TDN_EPMT_STALL10(CreateRasterizerStateWDDM2_0)
TDN_EPMT_STALL10(CreateSampler)
TDN_EPMT_STALL10(CreateShaderCacheSession)
TDN_EPMT_STALL10(SetShaderCacheSession)
TDN_EPMT_STALL10(CreateVertexShader)
TDN_EPMT_STALL10(CreateVertexShader11_1)
TDN_EPMT_STALL10(CreateGeometryShader)
TDN_EPMT_STALL10(CreateGeometryShader11_1)
TDN_EPMT_STALL10(CreatePixelShader)
TDN_EPMT_STALL10(CreatePixelShader11_1)
TDN_EPMT_STALL10(CreateGeometryShaderWithStreamOutput)
TDN_EPMT_STALL10(CreateGeometryShaderWithStreamOutput11)
TDN_EPMT_STALL10(CreateGeometryShaderWithStreamOutput11_1)
TDN_EPMT_STALL10(CreateHullShader)
TDN_EPMT_STALL10(CreateHullShader11_1)
TDN_EPMT_STALL10(CreateDomainShader)
TDN_EPMT_STALL10(CreateDomainShader11_1)
TDN_EPMT_STALL10(CreateComputeShader)
TDN_EPMT_STALL10(CheckFormatSupport)
TDN_EPMT_STALL10(CheckDirectFlipSupport)
TDN_EPMT_STALL10(DeviceFunc165)
TDN_EPMT_STALL10(DeviceFunc174)

TDN_EPMT_DRAIN10(CheckMultisampleQualityLevels)
TDN_EPMT_DRAIN10(CheckMultisampleQualityLevelsWDDM1_3)
TDN_EPMT_DRAIN10(CheckCounterInfo)
TDN_EPMT_DRAIN10(CheckCounter)
TDN_EPMT_DRAIN10(SetResourceMinLOD)
TDN_EPMT_DRAIN10(UpdateTileMappings)
TDN_EPMT_DRAIN10(CopyTileMappings)
TDN_EPMT_DRAIN10(CopyTiles)
TDN_EPMT_DRAIN10(UpdateTiles)
TDN_EPMT_DRAIN10(TiledResourceBarrier)
TDN_EPMT_DRAIN10(GetMipPacking)
TDN_EPMT_DRAIN10(ResizeTilePool)
TDN_EPMT_DRAIN10(DeviceFunc166)

TDN_EPMT_OWN10(CreateResource, &EpMtDdi10::CreateResource)
TDN_EPMT_OWN10(CreateResource11, &EpMtDdi10::CreateResource11)
TDN_EPMT_OWN10(OpenResource, &EpMtDdi10::OpenResource)
TDN_EPMT_OWN10(DestroyResource, &EpMtDdi10::DestroyResource)
TDN_EPMT_OWN10(CreateQuery, &EpMtDdi10::CreateQuery)
TDN_EPMT_OWN10(CreateQueryWDDM2_0, &EpMtDdi10::CreateQueryWDDM2_0)
TDN_EPMT_OWN10(Flush, &EpMtDdi10::Flush)
TDN_EPMT_OWN10(Flush11_1, &EpMtDdi10::Flush11_1)
TDN_EPMT_OWN10(FlushWDDM2_0, &EpMtDdi10::FlushWDDM2_0)
TDN_EPMT_OWN10(ResourceMap, &EpMtDdi10::ResourceMap)
TDN_EPMT_OWN10(ResourceUnmap, &EpMtDdi10::ResourceUnmap)
TDN_EPMT_OWN10(StagingResourceMap, &EpMtDdi10::StagingResourceMap)
TDN_EPMT_OWN10(StagingResourceUnmap, &EpMtDdi10::StagingResourceUnmap)
TDN_EPMT_OWN10(ResourceIsStagingBusy, &EpMtDdi10::ResourceIsStagingBusy)
TDN_EPMT_OWN10(QueryEnd, &EpMtDdi10::QueryEnd)
TDN_EPMT_OWN10(QueryGetData, &EpMtDdi10::QueryGetData)
TDN_EPMT_OWN10(ResourceCopy, &EpMtDdi10::ResourceCopy)
TDN_EPMT_OWN10(ResourceConvert, &EpMtDdi10::ResourceConvert)
TDN_EPMT_OWN10(ResourceCopyRegion, &EpMtDdi10::ResourceCopyRegion)
TDN_EPMT_OWN10(ResourceConvertRegion, &EpMtDdi10::ResourceConvertRegion)
TDN_EPMT_OWN10(ResourceCopyRegion11_1, &EpMtDdi10::ResourceCopyRegion11_1)
TDN_EPMT_OWN10(ResourceConvertRegion11_1, &EpMtDdi10::ResourceConvertRegion11_1)
TDN_EPMT_OWN10(ResourceUpdateSubresourceUP, &EpMtDdi10::ResourceUpdateSubresourceUP)
TDN_EPMT_OWN10(ResourceUpdateSubresourceUP11_1, &EpMtDdi10::ResourceUpdateSubresourceUP11_1)
TDN_EPMT_OWN10(DefaultConstantBufferUpdateSubresourceUP, &EpMtDdi10::DefaultConstantBufferUpdateSubresourceUP)
TDN_EPMT_OWN10(DefaultConstantBufferUpdateSubresourceUPViaMap,
               &EpMtDdi10::DefaultConstantBufferUpdateSubresourceUPViaMap)
TDN_EPMT_OWN10(DefaultConstantBufferUpdateSubresourceUPViaMap11_1,
               &EpMtDdi10::DefaultConstantBufferUpdateSubresourceUPViaMap11_1)

#undef TDN_EPMT_RECORDED10
#undef TDN_EPMT_RECORD10
#undef TDN_EPMT_STALL10
#undef TDN_EPMT_DRAIN10
#undef TDN_EPMT_OWN10

}  // namespace tdn
