// The entry sets the device hands the runtime: one table of which member goes to which slot of
// the runtime's device, DXGI and extension tables under which interface, and the fill that
// writes a set's members by it. The sets themselves live above this layer and register here.
#pragma once

#include "d3d10/mgpu_device10.h"

namespace tdn {

// Every member a set offers for the device table, by name.
#define TDN_DEVICE_MEMBERS(M)                                                                               \
    M(DefaultConstantBufferUpdateSubresourceUP) M(DefaultConstantBufferUpdateSubresourceUPViaMap)           \
    M(DefaultConstantBufferUpdateSubresourceUPViaMap11_1) M(VsSetConstantBuffers) M(PsSetShaderResources)   \
    M(PsSetShader) M(PsSetSamplers) M(VsSetShader) M(DrawIndexed) M(Draw) M(ResourceMap) M(ResourceUnmap)  \
    M(PsSetConstantBuffers) M(IaSetInputLayout) M(IaSetVertexBuffers) M(IaSetIndexBuffer)                  \
    M(DrawIndexedInstanced) M(DrawInstanced) M(GsSetConstantBuffers) M(GsSetShader) M(IaSetTopology)       \
    M(StagingResourceMap) M(StagingResourceUnmap) M(VsSetShaderResources) M(VsSetSamplers)                 \
    M(GsSetShaderResources) M(GsSetSamplers) M(SetRenderTargets) M(ShaderResourceViewReadAfterWriteHazard) \
    M(ResourceReadAfterWriteHazard) M(SetBlendState) M(SetDepthStencilState) M(SetRasterizerState)         \
    M(QueryEnd) M(QueryBegin) M(ResourceCopyRegion) M(ResourceUpdateSubresourceUP) M(SoSetTargets)         \
    M(DrawAuto) M(SetViewports) M(SetScissorRects) M(ClearRenderTargetView) M(ClearDepthStencilView)       \
    M(SetPredication) M(QueryGetData) M(Flush) M(GenMips) M(ResourceCopy) M(ResourceResolveSubresource)    \
    M(ResourceIsStagingBusy) M(RelocateDeviceFuncs) M(CalcPrivateObjectSize) M(CreateResource)              \
    M(OpenResource) M(DestroyResource) M(CreateShaderResourceView) M(DestroyView)                           \
    M(CreateRenderTargetView) M(CreateDepthStencilView) M(CreateElementLayout) M(DestroyElementLayout)     \
    M(CreateBlendState) M(DestroyBlendState) M(CreateDepthStencilState) M(DestroyDepthStencilState)        \
    M(CreateRasterizerState) M(DestroyRasterizerState) M(CreateVertexShader) M(CreateGeometryShader)       \
    M(CreatePixelShader) M(CreateGeometryShaderWithStreamOutput) M(DestroyShader) M(CreateSampler)         \
    M(DestroySampler) M(CreateQuery) M(DestroyQuery) M(CheckFormatSupport) M(CheckMultisampleQualityLevels) \
    M(CheckCounterInfo) M(CheckCounter) M(DestroyDevice) M(SetTextFilterSize)                               \
    M(CreateBlendState10_1) M(ResourceConvert) M(ResourceConvertRegion)                                     \
    M(SetRenderTargets11) M(CreateResource11) M(CreateShaderResourceView11) M(CreateDepthStencilView11)    \
    M(CreateGeometryShaderWithStreamOutput11) M(DrawIndexedInstancedIndirect) M(DrawInstancedIndirect)     \
    M(CommandListExecute) M(HsSetShaderResources) M(HsSetShader) M(HsSetSamplers) M(HsSetConstantBuffers)  \
    M(DsSetShaderResources) M(DsSetShader) M(DsSetSamplers) M(DsSetConstantBuffers) M(CreateHullShader)    \
    M(CreateDomainShader) M(CheckDeferredContextHandleSizes) M(CalcDeferredContextHandleSize)              \
    M(CalcPrivateDeferredContextSize) M(CreateDeferredContext) M(AbandonCommandList) M(CreateCommandList)  \
    M(DestroyCommandList) M(PsSetShaderWithIfaces) M(VsSetShaderWithIfaces) M(GsSetShaderWithIfaces)       \
    M(HsSetShaderWithIfaces) M(DsSetShaderWithIfaces) M(CsSetShaderWithIfaces) M(CreateComputeShader)      \
    M(CsSetShader) M(CsSetShaderResources) M(CsSetSamplers) M(CsSetConstantBuffers)                         \
    M(CreateUnorderedAccessView) M(ClearUnorderedAccessViewUint) M(ClearUnorderedAccessViewFloat)          \
    M(CsSetUnorderedAccessViews) M(Dispatch) M(DispatchIndirect) M(SetResourceMinLOD) M(CopyStructureCount) \
    M(RecycleCommandList) M(RecycleCreateCommandList) M(RecycleCreateDeferredContext)                       \
    M(RecycleDestroyCommandList) M(ResourceUpdateSubresourceUP11_1) M(VsSetConstantBuffers11_1)            \
    M(PsSetConstantBuffers11_1) M(GsSetConstantBuffers11_1) M(ResourceCopyRegion11_1) M(Flush11_1)         \
    M(CreateBlendState11_1) M(CreateRasterizerState11_1) M(CreateVertexShader11_1)                          \
    M(CreateGeometryShader11_1) M(CreatePixelShader11_1) M(CreateGeometryShaderWithStreamOutput11_1)       \
    M(ResourceConvertRegion11_1) M(HsSetConstantBuffers11_1) M(DsSetConstantBuffers11_1)                   \
    M(CsSetConstantBuffers11_1) M(CreateHullShader11_1) M(CreateDomainShader11_1) M(Discard)                \
    M(AssignDebugBinary) M(CheckDirectFlipSupport) M(ClearView) M(CheckMultisampleQualityLevelsWDDM1_3)     \
    M(UpdateTileMappings) M(CopyTileMappings) M(CopyTiles) M(UpdateTiles) M(TiledResourceBarrier)          \
    M(GetMipPacking) M(ResizeTilePool) M(SetMarker) M(SetMarkerMode) M(FlushWDDM2_0)                        \
    M(CreateShaderResourceViewWDDM2_0) M(CreateRenderTargetViewWDDM2_0) M(CreateRasterizerStateWDDM2_0)    \
    M(CreateQueryWDDM2_0) M(CreateUnorderedAccessViewWDDM2_0) M(DeviceFunc164) M(DeviceFunc165)            \
    M(DeviceFunc166) M(DeviceFunc167) M(DeviceFunc168) M(DeviceFunc169) M(CreateShaderCacheSession)        \
    M(DestroyShaderCacheSession) M(SetShaderCacheSession) M(DeviceFunc174) M(DeviceFunc175)

// Every member a set offers for the DXGI table.
#define TDN_DXGI_MEMBERS(M)                                                                                  \
    M(Present) M(GetGammaCaps) M(SetDisplayMode) M(SetResourcePriority) M(QueryResourceResidency)          \
    M(RotateResourceIdentities) M(Blt) M(ResolveSharedResource) M(Blt1) M(OfferResources)                   \
    M(ReclaimResources) M(GetMultiplaneOverlayCaps) M(GetMultiplaneOverlayFilterRange)                      \
    M(PresentMultiplaneOverlay) M(Present1) M(CheckPresentDurationSupport) M(TrimResidencySet)             \
    M(CheckMultiplaneOverlayColorSpaceSupport) M(PresentMultiplaneOverlay1) M(Present1WDDM2_2)              \
    M(PresentMultiplaneOverlay1WDDM2_2) M(FailStub)

#define TDN_MEMBER_ENUM(name) name,
enum class DeviceMember : UINT { TDN_DEVICE_MEMBERS(TDN_MEMBER_ENUM) Count };
enum class DxgiMember : UINT { TDN_DXGI_MEMBERS(TDN_MEMBER_ENUM) Count };
#undef TDN_MEMBER_ENUM

constexpr UINT kDeviceMemberCount = UINT(DeviceMember::Count);
constexpr UINT kDxgiMemberCount = UINT(DxgiMember::Count);

// The four sets: on the calling thread or recorded for the EpMt worker, each also under
// DeviceLock.
enum class EntrySetKind : UINT { Direct, Locked, EpMt, EpMtLocked, Count };

// One set's members. A set points a member at whatever serves it (its own function, a shared
// stub or another set's member); a null member leaves the slot as the runtime gave it.
// DefaultConstantBufferUpdateSubresourceUPViaMap(11_1) are offered only by the EpMt sets.
// Extension entry 64 is never written and 68/69 are the set's ResourceMap/ResourceUnmap.
struct EntrySet10 {
    const char* Name;
    void* Device[kDeviceMemberCount];
    void* Dxgi[kDxgiMemberCount];
    void* Extension[kDeviceExtensionEntries];
    SwitchGpuModeFn SwitchGpuMode;
    PFND3D10DDI_RETRIEVESUBOBJECT RetrieveSubObject;
};

// The layer above registers each set once, before any device is made.
void RegisterEntrySet10(EntrySetKind kind, const EntrySet10* set);
const EntrySet10* EntrySet10Of(EntrySetKind kind);

// Which slot a member goes to from which interface on; Exact rows are written only at that
// interface.
struct DeviceSlotRow {
    UINT Gate;
    UINT Slot;
    DeviceMember Member;
    bool Exact;
};
// The rows in rising gate order (gate 0: always); a slot written again later takes the later
// member.
const DeviceSlotRow* DeviceSlotRows(UINT* count);

// Writes the set's members into the runtime's device and DXGI tables (and, from 0xB000F, the
// RetrieveSubObject out-pointer), the device's extension table and SwitchGpuMode.
void FillDeviceFuncs(MgpuDevice10* device, D3D10DDIARG_CREATEDEVICE* args, const EntrySet10& set);

}
