#include "d3d10/entry_sets.h"

#include "d3d10/device_funcs.h"

namespace tdn {
namespace {

constexpr UINT kEpMtConstantBufferViaMap = 161;

using M = DeviceMember;
#define R(gate, slot, member) {gate, slot, M::member, false}

// The device table by gate. The map and discard slots take ResourceMap, the unmap slots
// ResourceUnmap, the view-destroy slots DestroyView and every CalcPrivate*Size slot
// CalcPrivateObjectSize.
const DeviceSlotRow kDeviceRows[] = {
    R(0, 0, DefaultConstantBufferUpdateSubresourceUP), R(0, 1, VsSetConstantBuffers), R(0, 2, PsSetShaderResources),
    R(0, 3, PsSetShader), R(0, 4, PsSetSamplers), R(0, 5, VsSetShader), R(0, 6, DrawIndexed), R(0, 7, Draw),
    R(0, 8, ResourceMap), R(0, 9, ResourceUnmap), R(0, 10, ResourceMap), R(0, 11, ResourceMap),
    R(0, 12, ResourceUnmap), R(0, 13, PsSetConstantBuffers), R(0, 14, IaSetInputLayout),
    R(0, 15, IaSetVertexBuffers), R(0, 16, IaSetIndexBuffer), R(0, 17, DrawIndexedInstanced),
    R(0, 18, DrawInstanced), R(0, 19, ResourceMap), R(0, 20, ResourceUnmap), R(0, 21, GsSetConstantBuffers),
    R(0, 22, GsSetShader), R(0, 23, IaSetTopology), R(0, 24, StagingResourceMap), R(0, 25, StagingResourceUnmap),
    R(0, 26, VsSetShaderResources), R(0, 27, VsSetSamplers), R(0, 28, GsSetShaderResources),
    R(0, 29, GsSetSamplers), R(0, 30, SetRenderTargets), R(0, 31, ShaderResourceViewReadAfterWriteHazard),
    R(0, 32, ResourceReadAfterWriteHazard), R(0, 33, SetBlendState), R(0, 34, SetDepthStencilState),
    R(0, 35, SetRasterizerState), R(0, 36, QueryEnd), R(0, 37, QueryBegin), R(0, 38, ResourceCopyRegion),
    R(0, 39, ResourceUpdateSubresourceUP), R(0, 40, SoSetTargets), R(0, 41, DrawAuto), R(0, 42, SetViewports),
    R(0, 43, SetScissorRects), R(0, 44, ClearRenderTargetView), R(0, 45, ClearDepthStencilView),
    R(0, 46, SetPredication), R(0, 47, QueryGetData), R(0, 48, Flush), R(0, 49, GenMips), R(0, 50, ResourceCopy),
    R(0, 51, ResourceResolveSubresource), R(0, 52, ResourceMap), R(0, 53, ResourceUnmap),
    R(0, 54, ResourceIsStagingBusy), R(0, 55, RelocateDeviceFuncs), R(0, 56, CalcPrivateObjectSize),
    R(0, 57, CalcPrivateObjectSize), R(0, 58, CreateResource), R(0, 59, OpenResource), R(0, 60, DestroyResource),
    R(0, 61, CalcPrivateObjectSize), R(0, 62, CreateShaderResourceView), R(0, 63, DestroyView),
    R(0, 64, CalcPrivateObjectSize), R(0, 65, CreateRenderTargetView), R(0, 66, DestroyView),
    R(0, 67, CalcPrivateObjectSize), R(0, 68, CreateDepthStencilView), R(0, 69, DestroyView),
    R(0, 70, CalcPrivateObjectSize), R(0, 71, CreateElementLayout), R(0, 72, DestroyElementLayout),
    R(0, 73, CalcPrivateObjectSize), R(0, 74, CreateBlendState), R(0, 75, DestroyBlendState),
    R(0, 76, CalcPrivateObjectSize), R(0, 77, CreateDepthStencilState), R(0, 78, DestroyDepthStencilState),
    R(0, 79, CalcPrivateObjectSize), R(0, 80, CreateRasterizerState), R(0, 81, DestroyRasterizerState),
    R(0, 82, CalcPrivateObjectSize), R(0, 83, CreateVertexShader), R(0, 84, CreateGeometryShader),
    R(0, 85, CreatePixelShader), R(0, 86, CalcPrivateObjectSize), R(0, 87, CreateGeometryShaderWithStreamOutput),
    R(0, 88, DestroyShader), R(0, 89, CalcPrivateObjectSize), R(0, 90, CreateSampler), R(0, 91, DestroySampler),
    R(0, 92, CalcPrivateObjectSize), R(0, 93, CreateQuery), R(0, 94, DestroyQuery), R(0, 95, CheckFormatSupport),
    R(0, 96, CheckMultisampleQualityLevels), R(0, 97, CheckCounterInfo), R(0, 98, CheckCounter),
    R(0, 99, DestroyDevice), R(0, 100, SetTextFilterSize),

    R(0xA0002, 55, RelocateDeviceFuncs), R(0xA0002, 61, CalcPrivateObjectSize),
    R(0xA0002, 62, CreateShaderResourceView), R(0xA0002, 73, CalcPrivateObjectSize),
    R(0xA0002, 74, CreateBlendState10_1), R(0xA0002, 101, ResourceConvert), R(0xA0002, 102, ResourceConvertRegion),

    R(0xB000A, 30, SetRenderTargets11), R(0xB000A, 55, RelocateDeviceFuncs), R(0xB000A, 56, CalcPrivateObjectSize),
    R(0xB000A, 58, CreateResource11), R(0xB000A, 61, CalcPrivateObjectSize),
    R(0xB000A, 62, CreateShaderResourceView11), R(0xB000A, 67, CalcPrivateObjectSize),
    R(0xB000A, 68, CreateDepthStencilView11), R(0xB000A, 86, CalcPrivateObjectSize),
    R(0xB000A, 87, CreateGeometryShaderWithStreamOutput11), R(0xB000A, 103, DrawIndexedInstancedIndirect),
    R(0xB000A, 104, DrawInstancedIndirect), R(0xB000A, 105, CommandListExecute),
    R(0xB000A, 106, HsSetShaderResources), R(0xB000A, 107, HsSetShader), R(0xB000A, 108, HsSetSamplers),
    R(0xB000A, 109, HsSetConstantBuffers), R(0xB000A, 110, DsSetShaderResources), R(0xB000A, 111, DsSetShader),
    R(0xB000A, 112, DsSetSamplers), R(0xB000A, 113, DsSetConstantBuffers), R(0xB000A, 114, CreateHullShader),
    R(0xB000A, 115, CreateDomainShader), R(0xB000A, 116, CheckDeferredContextHandleSizes),
    R(0xB000A, 117, CalcPrivateObjectSize), R(0xB000A, 118, CalcPrivateDeferredContextSize),
    R(0xB000A, 119, CreateDeferredContext), R(0xB000A, 120, AbandonCommandList),
    R(0xB000A, 121, CalcPrivateObjectSize), R(0xB000A, 122, CreateCommandList),
    R(0xB000A, 123, DestroyCommandList), R(0xB000A, 124, CalcPrivateObjectSize),
    R(0xB000A, 125, PsSetShaderWithIfaces), R(0xB000A, 126, VsSetShaderWithIfaces),
    R(0xB000A, 127, GsSetShaderWithIfaces), R(0xB000A, 128, HsSetShaderWithIfaces),
    R(0xB000A, 129, DsSetShaderWithIfaces), R(0xB000A, 130, CsSetShaderWithIfaces),
    R(0xB000A, 131, CreateComputeShader), R(0xB000A, 132, CsSetShader), R(0xB000A, 133, CsSetShaderResources),
    R(0xB000A, 134, CsSetSamplers), R(0xB000A, 135, CsSetConstantBuffers), R(0xB000A, 136, CalcPrivateObjectSize),
    R(0xB000A, 137, CreateUnorderedAccessView), R(0xB000A, 138, DestroyView),
    R(0xB000A, 139, ClearUnorderedAccessViewUint), R(0xB000A, 140, ClearUnorderedAccessViewFloat),
    R(0xB000A, 141, CsSetUnorderedAccessViews), R(0xB000A, 142, Dispatch), R(0xB000A, 143, DispatchIndirect),
    R(0xB000A, 144, SetResourceMinLOD), R(0xB000A, 145, CopyStructureCount), R(0xB000A, 146, RecycleCommandList),
    R(0xB000A, 147, RecycleCreateCommandList), R(0xB000A, 148, RecycleCreateDeferredContext),
    R(0xB000A, 149, RecycleDestroyCommandList),

    R(0xB000F, 0, ResourceUpdateSubresourceUP11_1), R(0xB000F, 39, ResourceUpdateSubresourceUP11_1),
    R(0xB000F, 1, VsSetConstantBuffers11_1), R(0xB000F, 13, PsSetConstantBuffers11_1),
    R(0xB000F, 21, GsSetConstantBuffers11_1), R(0xB000F, 38, ResourceCopyRegion11_1), R(0xB000F, 48, Flush11_1),
    R(0xB000F, 55, RelocateDeviceFuncs), R(0xB000F, 73, CalcPrivateObjectSize),
    R(0xB000F, 74, CreateBlendState11_1), R(0xB000F, 79, CalcPrivateObjectSize),
    R(0xB000F, 80, CreateRasterizerState11_1), R(0xB000F, 82, CalcPrivateObjectSize),
    R(0xB000F, 83, CreateVertexShader11_1), R(0xB000F, 84, CreateGeometryShader11_1),
    R(0xB000F, 85, CreatePixelShader11_1), R(0xB000F, 86, CalcPrivateObjectSize),
    R(0xB000F, 87, CreateGeometryShaderWithStreamOutput11_1), R(0xB000F, 102, ResourceConvertRegion11_1),
    R(0xB000F, 109, HsSetConstantBuffers11_1), R(0xB000F, 113, DsSetConstantBuffers11_1),
    R(0xB000F, 135, CsSetConstantBuffers11_1), R(0xB000F, 114, CreateHullShader11_1),
    R(0xB000F, 115, CreateDomainShader11_1), R(0xB000F, 124, CalcPrivateObjectSize), R(0xB000F, 150, Discard),
    R(0xB000F, 151, AssignDebugBinary), R(0xB000F, 152, ResourceMap), R(0xB000F, 153, CheckDirectFlipSupport),
    R(0xB000F, 154, ClearView),

    R(0xB0010, 55, RelocateDeviceFuncs), R(0xB0010, 96, CheckMultisampleQualityLevelsWDDM1_3),
    R(0xB0010, 155, UpdateTileMappings), R(0xB0010, 156, CopyTileMappings), R(0xB0010, 157, CopyTiles),
    R(0xB0010, 158, UpdateTiles), R(0xB0010, 159, TiledResourceBarrier), R(0xB0010, 160, GetMipPacking),
    R(0xB0010, 161, ResizeTilePool), R(0xB0010, 162, SetMarker), R(0xB0010, 163, SetMarkerMode),

    R(0xB0020, 48, FlushWDDM2_0), R(0xB0020, 55, RelocateDeviceFuncs), R(0xB0020, 61, CalcPrivateObjectSize),
    R(0xB0020, 62, CreateShaderResourceViewWDDM2_0), R(0xB0020, 64, CalcPrivateObjectSize),
    R(0xB0020, 65, CreateRenderTargetViewWDDM2_0), R(0xB0020, 79, CalcPrivateObjectSize),
    R(0xB0020, 80, CreateRasterizerStateWDDM2_0), R(0xB0020, 92, CalcPrivateObjectSize),
    R(0xB0020, 93, CreateQueryWDDM2_0), R(0xB0020, 136, CalcPrivateObjectSize),
    R(0xB0020, 137, CreateUnorderedAccessViewWDDM2_0), R(0xB0020, 164, DeviceFunc164),
    R(0xB0020, 165, DeviceFunc165), R(0xB0020, 166, DeviceFunc166), R(0xB0020, 167, DeviceFunc167),

    R(0xB0022, 168, DeviceFunc168), R(0xB0022, 169, DeviceFunc169),

    R(0xB0023, 55, RelocateDeviceFuncs), R(0xB0023, 170, CalcPrivateObjectSize),
    R(0xB0023, 171, CreateShaderCacheSession), R(0xB0023, 172, DestroyShaderCacheSession),
    R(0xB0023, 173, SetShaderCacheSession),

    {0xB0027, 174, M::DeviceFunc174, true}, {0xB0027, 175, M::DeviceFunc175, true},
};
#undef R

// The video slots past the first 81 (and the three that change form), written while
// From <= DdiInterface <= UpTo.
struct VideoSlotRow {
    UINT From, UpTo, Slot;
    VideoMember Member;
};
using V = VideoMember;
constexpr UINT kAny = ~0u;
const VideoSlotRow kVideoRows[] = {
    {0xB0020, kAny, 81, V::VideoFunc81},   {0xB0020, kAny, 82, V::VideoFunc82},
    {0xB0020, 0xB0024, 83, V::VideoFunc83}, {0xB0020, kAny, 84, V::VideoFunc84},
    {0xB0020, kAny, 85, V::VideoFunc85},   {0xB0020, kAny, 86, V::VideoFunc86},
    {0xB0020, kAny, 87, V::VideoFunc87},   {0xB0020, kAny, 88, V::VideoFunc88},
    {0xB0020, kAny, 89, V::VideoFunc89},   {0xB0020, kAny, 90, V::VideoFunc90},
    {0xB0020, kAny, 91, V::Nop},           {0xB0020, kAny, 92, V::FailStub},
    {0xB0020, kAny, 93, V::Nop},           {0xB0022, kAny, 94, V::Nop},
    {0xB0022, kAny, 95, V::Nop},           {0xB0025, kAny, 11, V::VideoDecoderBeginFrameWDDM2_4},
    {0xB0025, kAny, 65, V::NegotiateCryptoSessionKeyExchangeWDDM2_4},
    {0xB0025, kAny, 83, V::VideoFunc83WDDM2_4}, {0xB0025, kAny, 96, V::VideoFunc96},
};
constexpr UINT kVideoPublishedSlots = 81;  // 0-80 take the member of their own name
static_assert(UINT(V::VideoDecoderBeginFrame) == 11 && UINT(V::NegotiateCryptoSessionKeyExchange) == 65 &&
                  UINT(V::GetCaptureHandle) == kVideoPublishedSlots - 1,
              "the first video members are in published order");
constexpr UINT kVideoSizeSlots[] = {7, 14, 22, 48, 51, 54, 60, 71};
constexpr UINT kVideoViewDestroySlots[] = {50, 53, 56};

const EntrySet10* gEntrySets[UINT(EntrySetKind::Count)] = {};

UINT MajorOf(UINT iface) { return iface >> 16; }
UINT MinorOf(UINT iface) { return iface & 0xFFFFu; }

void FillDxgiFuncs(void** dxgi, const D3D10DDIARG_CREATEDEVICE* args, const EntrySet10& set, UINT offerReclaim) {
    using D = DxgiMember;
    const auto put = [&](UINT slot, D member) { dxgi[slot] = set.Dxgi[UINT(member)]; };
    const UINT iface = args->Interface;
    for (UINT k = 0; k < 7; ++k) put(k, D(k));  // Present .. Blt in published order
    if (WritesResolveSharedResource(iface, args->Version)) put(7, D::ResolveSharedResource);
    if ((MajorOf(iface) == 11 && MinorOf(iface) >= 14) || MajorOf(iface) > 11) {
        put(8, D::Blt1);
        dxgi[9] = offerReclaim ? set.Dxgi[UINT(D::OfferResources)] : nullptr;
        dxgi[10] = offerReclaim ? set.Dxgi[UINT(D::ReclaimResources)] : nullptr;
    }
    if (iface >= 0xB0010) {
        put(16, D::Present1);
        put(17, D::CheckPresentDurationSupport);
        put(11, D::GetMultiplaneOverlayCaps);
        put(12, D::GetMultiplaneOverlayFilterRange);
        put(14, D::PresentMultiplaneOverlay);
    }
    if (iface >= 0xB0020) {
        put(18, D::TrimResidencySet);
        put(19, D::CheckMultiplaneOverlayColorSpaceSupport);
        put(20, D::PresentMultiplaneOverlay1);
    }
    if (iface >= 0xB0022) {
        put(9, D::FailStub);
        put(21, D::FailStub);
    }
    if (iface > 0xB0023 || (iface == 0xB0023 && (args->Version >> 16) >= 5)) {
        put(16, D::Present1WDDM2_2);
        put(20, D::PresentMultiplaneOverlay1WDDM2_2);
    }
}

}

void RegisterEntrySet10(EntrySetKind kind, const EntrySet10* set) { gEntrySets[UINT(kind)] = set; }

const EntrySet10* EntrySet10Of(EntrySetKind kind) { return gEntrySets[UINT(kind)]; }

const DeviceSlotRow* DeviceSlotRows(UINT* count) {
    *count = UINT(sizeof kDeviceRows / sizeof kDeviceRows[0]);
    return kDeviceRows;
}

void FillDeviceFuncs(MgpuDevice10* device, D3D10DDIARG_CREATEDEVICE* args, const EntrySet10& set) {
    const UINT iface = device->DdiInterface;
    const bool viaMap = device->SettingsWord(kEpMtConstantBufferViaMap) != 0;
    void** funcs = reinterpret_cast<void**>(args->pDeviceFuncs);
    for (const DeviceSlotRow& row : kDeviceRows) {
        if (row.Exact ? iface != row.Gate : iface < row.Gate) continue;
        void* member = set.Device[UINT(row.Member)];
        if (row.Slot == 0 && viaMap) {
            const M viaMapMember = row.Member == M::DefaultConstantBufferUpdateSubresourceUP
                                       ? M::DefaultConstantBufferUpdateSubresourceUPViaMap
                                       : M::DefaultConstantBufferUpdateSubresourceUPViaMap11_1;
            if (set.Device[UINT(viaMapMember)]) member = set.Device[UINT(viaMapMember)];
        }
        if (funcs) funcs[row.Slot] = member;
    }
    void** dxgi = reinterpret_cast<void**>(args->DXGIBaseDDI.pDXGIDDIBaseFunctions);
    if (dxgi) FillDxgiFuncs(dxgi, args, set, AllGpusOfferReclaim(device));
    if (iface >= 0xB000F && args->ppfnRetrieveSubObject) *args->ppfnRetrieveSubObject = set.RetrieveSubObject;
    for (UINT k = 0; k < kDeviceExtensionEntries; ++k) {
        if (k == 64) continue;
        device->DeviceExtensionTable[k] = set.Extension[k];
    }
    device->DeviceExtensionTable[68] = set.Device[UINT(M::ResourceMap)];
    device->DeviceExtensionTable[69] = set.Device[UINT(M::ResourceUnmap)];
    device->SwitchGpuMode = set.SwitchGpuMode;
}

void FillVideoFuncs(const MgpuDevice10* device, D3D11_1DDI_VIDEODEVICEFUNCS* table, const EntrySet10& set) {
    if (!table) return;
    void** funcs = reinterpret_cast<void**>(table);
    const UINT iface = device->DdiInterface;
    for (UINT k = 0; k < kVideoPublishedSlots; ++k) {
        const bool changesForm = k == UINT(V::VideoDecoderBeginFrame) || k == UINT(V::NegotiateCryptoSessionKeyExchange);
        if (!changesForm || iface <= 0xB0024) funcs[k] = set.Video[k];
    }
    for (UINT k : kVideoSizeSlots) funcs[k] = set.Video[UINT(V::CalcPrivateObjectSize)];
    for (UINT k : kVideoViewDestroySlots) funcs[k] = set.Video[UINT(V::DestroyView)];
    for (const VideoSlotRow& row : kVideoRows) {
        if (iface >= row.From && iface <= row.UpTo) funcs[row.Slot] = set.Video[UINT(row.Member)];
    }
}

}
