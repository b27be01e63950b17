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

// Every member a set offers for the video table. The EpMt sets point DestroyView at their
// DestroyVideoView.
#define TDN_VIDEO_MEMBERS(M)                                                                                   \
    M(GetVideoDecoderProfileCount) M(GetVideoDecoderProfile) M(CheckVideoDecoderFormat)                       \
    M(GetVideoDecoderConfigCount) M(GetVideoDecoderConfig) M(GetVideoDecoderBufferTypeCount)                  \
    M(GetVideoDecoderBufferInfo) M(CalcPrivateVideoDecoderSize) M(CreateVideoDecoder) M(DestroyVideoDecoder)  \
    M(VideoDecoderExtension) M(VideoDecoderBeginFrame) M(VideoDecoderEndFrame) M(VideoDecoderSubmitBuffers)   \
    M(CalcPrivateVideoProcessorEnumSize) M(CreateVideoProcessorEnum) M(DestroyVideoProcessorEnum)             \
    M(CheckVideoProcessorFormat) M(GetVideoProcessorCaps) M(GetVideoProcessorRateConversionCaps)              \
    M(GetVideoProcessorCustomRate) M(GetVideoProcessorFilterRange) M(CalcPrivateVideoProcessorSize)           \
    M(CreateVideoProcessor) M(DestroyVideoProcessor) M(VideoProcessorSetOutputTargetRect)                     \
    M(VideoProcessorSetOutputBackgroundColor) M(VideoProcessorSetOutputColorSpace)                            \
    M(VideoProcessorSetOutputAlphaFillMode) M(VideoProcessorSetOutputConstriction)                            \
    M(VideoProcessorSetOutputStereoMode) M(VideoProcessorSetOutputExtension)                                  \
    M(VideoProcessorGetOutputExtension) M(VideoProcessorSetStreamFrameFormat)                                 \
    M(VideoProcessorSetStreamColorSpace) M(VideoProcessorSetStreamOutputRate)                                 \
    M(VideoProcessorSetStreamSourceRect) M(VideoProcessorSetStreamDestRect) M(VideoProcessorSetStreamAlpha)  \
    M(VideoProcessorSetStreamPalette) M(VideoProcessorSetStreamPixelAspectRatio)                              \
    M(VideoProcessorSetStreamLumaKey) M(VideoProcessorSetStreamStereoFormat)                                  \
    M(VideoProcessorSetStreamAutoProcessingMode) M(VideoProcessorSetStreamFilter)                             \
    M(VideoProcessorSetStreamExtension) M(VideoProcessorGetStreamExtension) M(VideoProcessorBlt)              \
    M(CalcPrivateVideoDecoderOutputViewSize) M(CreateVideoDecoderOutputView)                                  \
    M(DestroyVideoDecoderOutputView) M(CalcPrivateVideoProcessorInputViewSize)                                \
    M(CreateVideoProcessorInputView) M(DestroyVideoProcessorInputView)                                        \
    M(CalcPrivateVideoProcessorOutputViewSize) M(CreateVideoProcessorOutputView)                              \
    M(DestroyVideoProcessorOutputView) M(VideoProcessorInputViewReadAfterWriteHazard)                         \
    M(GetContentProtectionCaps) M(GetCryptoKeyExchangeType) M(CalcPrivateCryptoSessionSize)                   \
    M(CreateCryptoSession) M(DestroyCryptoSession) M(GetCertificateSize) M(GetCertificate)                    \
    M(NegotiateCryptoSessionKeyExchange) M(EncryptionBlt) M(DecryptionBlt) M(StartSessionKeyRefresh)          \
    M(FinishSessionKeyRefresh) M(GetEncryptionBltKey) M(CalcPrivateAuthenticatedChannelSize)                  \
    M(CreateAuthenticatedChannel) M(DestroyAuthenticatedChannel) M(NegotiateAuthenticatedChannelKeyExchange)  \
    M(QueryAuthenticatedChannel) M(ConfigureAuthenticatedChannel) M(VideoDecoderGetHandle)                    \
    M(CryptoSessionGetHandle) M(VideoProcessorSetStreamRotation) M(GetCaptureHandle) M(VideoFunc81)           \
    M(VideoFunc82) M(VideoFunc83) M(VideoFunc84) M(VideoFunc85) M(VideoFunc86) M(VideoFunc87) M(VideoFunc88)  \
    M(VideoFunc89) M(VideoFunc90) M(VideoFunc96) M(VideoDecoderBeginFrameWDDM2_4)                             \
    M(NegotiateCryptoSessionKeyExchangeWDDM2_4) M(VideoFunc83WDDM2_4) M(CalcPrivateObjectSize) M(DestroyView) \
    M(Nop) M(FailStub)

#define TDN_MEMBER_ENUM(name) name,
enum class DeviceMember : UINT { TDN_DEVICE_MEMBERS(TDN_MEMBER_ENUM) Count };
enum class DxgiMember : UINT { TDN_DXGI_MEMBERS(TDN_MEMBER_ENUM) Count };
enum class VideoMember : UINT { TDN_VIDEO_MEMBERS(TDN_MEMBER_ENUM) Count };
#undef TDN_MEMBER_ENUM

constexpr UINT kDeviceMemberCount = UINT(DeviceMember::Count);
constexpr UINT kDxgiMemberCount = UINT(DxgiMember::Count);
constexpr UINT kVideoMemberCount = UINT(VideoMember::Count);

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
    void* Video[kVideoMemberCount];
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
// Writes the set's video members into the runtime's video table by DdiInterface; each time the
// runtime retrieves the video sub-object. The video table is not pruned.
void FillVideoFuncs(const MgpuDevice10* device, D3D11_1DDI_VIDEODEVICEFUNCS* table, const EntrySet10& set);

}
