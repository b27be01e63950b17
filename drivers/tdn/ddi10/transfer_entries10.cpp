// The calling-thread entries that move data: copies and conversions, resolves, CPU updates,
// clears, mip generation, discards, the hazards, SetResourceMinLOD, structure counts, flushes
// and queries. Maps and unmaps live with the other resource entries.
#include "ddi10/direct_ddi10.h"

#include "adapter/mgpu_adapter.h"
#include "core/entry_records.h"
#include "core/mgpu_policy.h"
#include "core/mgpu_query.h"
#include "core/mgpu_resource.h"
#include "core/mgpu_view.h"
#include "d3d10/format_translator.h"
#include "d3d10/gpu_dispatch10.h"
#include "d3d10/mgpu_resource10.h"
#include "mt/gpu_queues.h"

namespace tdn {

namespace {

// The runtime's handle types the entries tell apart.
enum : UINT {
    kHandleResource = 0,
    kHandleShaderResourceView = 1,
    kHandleRenderTargetView = 2,
    kHandleDepthStencilView = 3,
    kHandleUnorderedAccessView = 12,
    kHandleDecoderOutputView = 16,
    kHandleProcessorInputView = 17,
    kHandleProcessorOutputView = 18,
};

// Every flush the entries ask for: no context type.
constexpr UINT kFlushAllContexts = 0xFF000000u;
// The 11.1 forms' copy flags the copies carry.
constexpr UINT kCarriedCopyFlags = 0x7u;

// The object behind a runtime handle: the first pointer of the handle's driver memory.
template <typename T>
T* ObjectAt(const void* handleMemory) {
    return handleMemory ? *static_cast<T* const*>(handleMemory) : nullptr;
}
MgpuResource* ResourceOf(D3D10DDI_HRESOURCE h) { return ObjectAt<MgpuResource10>(h.pDrvPrivate); }
MgpuView* ViewAt(const void* handleMemory) { return ObjectAt<MgpuView>(handleMemory); }
MgpuQuery* QueryOf(D3D10DDI_HQUERY h) { return ObjectAt<MgpuQuery>(h.pDrvPrivate); }

// The adapter's GPU count, at most the device's per-GPU arrays.
UINT AdapterGpus(const MgpuDevice10* d) {
    const UINT n = d->Adapter ? d->Adapter->GpuCount : 0;
    return n < kMgpuDeviceMaxGpus ? n : kMgpuDeviceMaxGpus;
}

void RouteWholeCopy(MgpuDevice10* d, D3D10DDI_HRESOURCE dst, D3D10DDI_HRESOURCE src, UINT kind) {
    CopyRequest copy = {};
    copy.Destination = ResourceOf(dst);
    copy.Source = ResourceOf(src);
    if (!copy.Destination || !copy.Source) return;
    copy.Kind = kind;
    d->RouteResourceCopy(&copy);
}

// One view clear: nothing without a view object.
void ClearOneView(MgpuDevice10* d, const void* handleMemory, UINT kind, const void* value, const RECT* rects,
                  UINT rectCount) {
    void* view = ViewAt(handleMemory);
    if (!view || !d->Policy) return;
    ClearRequest request = {};
    request.Kind = kind;
    request.Views = &view;
    request.ViewCount = 1;
    request.Value = value;
    request.Rects = rects;
    request.RectCount = rectCount;
    d->Policy->Clear(&request);
}

// The clear kind of a view clear by the view's handle type.
UINT ViewClearKind(UINT type) {
    switch (type) {
    case kHandleRenderTargetView: return 32;
    case kHandleDepthStencilView: return 64;
    case kHandleUnorderedAccessView: return 128;
    case kHandleDecoderOutputView: return 256;
    case kHandleProcessorInputView: return 512;
    case kHandleProcessorOutputView: return 1024;
    default: return 0;
    }
}

bool IsDiscardable(UINT type) {
    switch (type) {
    case kHandleResource: case kHandleShaderResourceView: case kHandleRenderTargetView:
    case kHandleDepthStencilView: case kHandleUnorderedAccessView: case kHandleDecoderOutputView:
    case kHandleProcessorInputView: case kHandleProcessorOutputView:
        return true;
    default:
        return false;
    }
}

// Each GPU below the adapter's count in the device's policy mask.
template <typename Op>
void ForEachPolicyGpu(MgpuDevice10* d, Op op) {
    const UINT n = AdapterGpus(d);
    for (UINT g = 0; g < n; ++g) {
        if (HasGpu(d->PolicyGpuMask, g)) op(g);
    }
}

}  // namespace

void DirectDdi10::InitMapRequest(MapRequest* request, UINT subresource, UINT mapType, UINT mapFlags) {
    static constexpr UINT kAccess[] = {0, kMapRead, kMapWrite, kMapRead | kMapWrite, kMapWrite | kMapDiscard,
                                       kMapWrite | kMapNoOverwrite};
    *request = {};
    request->Subresource = subresource;
    request->MapFlags = (mapType < sizeof kAccess / sizeof kAccess[0] ? kAccess[mapType] : 0u) |
                        ((mapFlags & D3D10_DDI_MAP_FLAG_DONOTWAIT) ? kMapDoNotWait : 0u);
}

void DirectDdi10::RouteResourceCopyRegion(MgpuDevice10* d, D3D10DDI_HRESOURCE dst, UINT dstSubresource, UINT dstX,
                                          UINT dstY, UINT dstZ, D3D10DDI_HRESOURCE src, UINT srcSubresource,
                                          const D3D10_DDI_BOX* srcBox, BOOL convert, UINT copyFlags) {
    MgpuResource* destination = ResourceOf(dst);
    MgpuResource* source = ResourceOf(src);
    if (!destination || !source) return;
    // The source subresource is read from the source's table, box or not: one outside it
    // names nothing to copy.
    const MgpuSubresource* whole = source->GetSubresource(srcSubresource);
    if (!whole) return;
    UINT sourceBox[6] = {0, 0, 0, whole->Width, whole->Height, whole->Depth};
    if (srcBox) {
        sourceBox[0] = UINT(srcBox->left);
        sourceBox[1] = UINT(srcBox->top);
        sourceBox[2] = UINT(srcBox->front);
        sourceBox[3] = UINT(srcBox->right);
        sourceBox[4] = UINT(srcBox->bottom);
        sourceBox[5] = UINT(srcBox->back);
    }
    const UINT point[3] = {dstX, dstY, dstZ};
    UINT destinationBox[6] = {};
    for (UINT i = 0; i < 3; ++i) {
        // A box ending before it starts, or a destination past the last coordinate, wraps.
        if (sourceBox[i + 3] < sourceBox[i]) return;
        const UINT extent = sourceBox[i + 3] - sourceBox[i];
        if (point[i] > UINT(-1) - extent) return;
        destinationBox[i] = point[i];
        destinationBox[i + 3] = point[i] + extent;
    }
    CopyRegion region = {};
    region.DestinationSubresource = dstSubresource;
    region.SourceSubresource = srcSubresource;
    region.DestinationBox = destinationBox;
    region.SourceBox = sourceBox;
    CopyRequest copy = {};
    copy.Destination = destination;
    copy.Source = source;
    copy.Region = &region;
    copy.CopyFlags = copyFlags & kCarriedCopyFlags;
    copy.Kind = convert ? kGpuConvertRegion : kGpuCopyRegion;
    d->RouteResourceCopy(&copy);
}

void APIENTRY DirectDdi10::ResourceCopy(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE dst, D3D10DDI_HRESOURCE src) {
    // An extension resource as the source carries an application command, which the device's
    // extension channel serves; no bytes are copied.
    MgpuResource* source = ResourceOf(src);
    if (source && source->IsExtensionResource()) return;
    RouteWholeCopy(MgpuDevice10::FromHandle(device), dst, src, kGpuCopy);
}

void APIENTRY DirectDdi10::ResourceConvert(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE dst,
                                           D3D10DDI_HRESOURCE src) {
    RouteWholeCopy(MgpuDevice10::FromHandle(device), dst, src, kGpuConvert);
}

void APIENTRY DirectDdi10::ResourceCopyRegion(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE dst, UINT dstSubresource,
                                              UINT dstX, UINT dstY, UINT dstZ, D3D10DDI_HRESOURCE src,
                                              UINT srcSubresource, const D3D10_DDI_BOX* srcBox) {
    RouteResourceCopyRegion(MgpuDevice10::FromHandle(device), dst, dstSubresource, dstX, dstY, dstZ, src,
                            srcSubresource, srcBox, FALSE, 0);
}

void APIENTRY DirectDdi10::ResourceCopyRegion11_1(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE dst,
                                                  UINT dstSubresource, UINT dstX, UINT dstY, UINT dstZ,
                                                  D3D10DDI_HRESOURCE src, UINT srcSubresource,
                                                  const D3D10_DDI_BOX* srcBox, UINT copyFlags) {
    RouteResourceCopyRegion(MgpuDevice10::FromHandle(device), dst, dstSubresource, dstX, dstY, dstZ, src,
                            srcSubresource, srcBox, FALSE, copyFlags);
}

void APIENTRY DirectDdi10::ResourceConvertRegion(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE dst,
                                                 UINT dstSubresource, UINT dstX, UINT dstY, UINT dstZ,
                                                 D3D10DDI_HRESOURCE src, UINT srcSubresource,
                                                 const D3D10_DDI_BOX* srcBox) {
    RouteResourceCopyRegion(MgpuDevice10::FromHandle(device), dst, dstSubresource, dstX, dstY, dstZ, src,
                            srcSubresource, srcBox, TRUE, 0);
}

void APIENTRY DirectDdi10::ResourceConvertRegion11_1(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE dst,
                                                     UINT dstSubresource, UINT dstX, UINT dstY, UINT dstZ,
                                                     D3D10DDI_HRESOURCE src, UINT srcSubresource,
                                                     const D3D10_DDI_BOX* srcBox, UINT copyFlags) {
    RouteResourceCopyRegion(MgpuDevice10::FromHandle(device), dst, dstSubresource, dstX, dstY, dstZ, src,
                            srcSubresource, srcBox, TRUE, copyFlags);
}

void APIENTRY DirectDdi10::ResourceResolveSubresource(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE dst,
                                                      UINT dstSubresource, D3D10DDI_HRESOURCE src,
                                                      UINT srcSubresource, DXGI_FORMAT format) {
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    ResolveRequest request = {};
    request.Destination = ResourceOf(dst);
    request.Source = ResourceOf(src);
    if (!request.Destination || !request.Source || !d->Policy) return;
    request.DestinationSubresource = dstSubresource;
    request.SourceSubresource = srcSubresource;
    request.Format = DxgiFormatToDdiFormat(format);
    request.Origin = kResolveFromEntry;
    d->Policy->ResolveSubresource(&request);
}

void APIENTRY DirectDdi10::ResourceUpdateSubresourceUP(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE dst,
                                                       UINT dstSubresource, const D3D10_DDI_BOX* dstBox,
                                                       const VOID* data, UINT rowPitch, UINT depthPitch) {
    ResourceUpdateSubresourceUP11_1(device, dst, dstSubresource, dstBox, data, rowPitch, depthPitch, 0);
}

void APIENTRY DirectDdi10::ResourceUpdateSubresourceUP11_1(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE dst,
                                                           UINT dstSubresource, const D3D10_DDI_BOX* dstBox,
                                                           const VOID* data, UINT rowPitch, UINT depthPitch,
                                                           UINT copyFlags) {
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    MgpuResource* r = ResourceOf(dst);
    // An update of an extension resource is dropped: its bytes are the channel's.
    if (!r || r->IsExtensionResource() || !d->Policy) return;
    UpdateRequest update = {};
    update.Resource = r;
    update.Subresource = dstSubresource;
    update.Box = dstBox;
    update.Data = data;
    update.RowPitch = rowPitch;
    update.DepthPitch = depthPitch;
    update.CopyFlags = copyFlags & kCarriedCopyFlags;
    d->Policy->UpdateSubresourceUP(&update);
}

BOOL APIENTRY DirectDdi10::ResourceIsStagingBusy(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE h) {
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    MgpuResource* r = ResourceOf(h);
    if (!r || !r->CurrentAllocation) return FALSE;
    ResourceOnGpus on = {};
    on.GpuMask = r->GpuMask;
    for (UINT g = 0; g < 4 && g < kAllocMaxGpus; ++g) {
        on.Handles[g] = r->CurrentAllocation->VendorHandles[g];
        on.LastUseBatch[g] = r->CurrentAllocation->LastUseBatch[g];
    }
    return d->ResourceIsStagingBusy(on);
}

void APIENTRY DirectDdi10::ClearRenderTargetView(D3D10DDI_HDEVICE device, D3D10DDI_HRENDERTARGETVIEW view,
                                                 FLOAT colour[4]) {
    ClearOneView(MgpuDevice10::FromHandle(device), view.pDrvPrivate, kClearRenderTarget, colour, nullptr, 0);
}

void APIENTRY DirectDdi10::ClearDepthStencilView(D3D10DDI_HDEVICE device, D3D10DDI_HDEPTHSTENCILVIEW view, UINT flags,
                                                 FLOAT depth, UINT8 stencil) {
    const ClearDepthStencilValue value = {depth, stencil};
    ClearOneView(MgpuDevice10::FromHandle(device), view.pDrvPrivate, (flags & 3u) * 2u, &value, nullptr, 0);
}

void APIENTRY DirectDdi10::ClearUnorderedAccessViewUint(D3D10DDI_HDEVICE device, D3D11DDI_HUNORDEREDACCESSVIEW view,
                                                        const UINT values[4]) {
    UINT copy[4] = {};
    if (values) {
        for (UINT i = 0; i < 4; ++i) copy[i] = values[i];
    }
    ClearOneView(MgpuDevice10::FromHandle(device), view.pDrvPrivate, kClearUavUint, copy, nullptr, 0);
}

void APIENTRY DirectDdi10::ClearUnorderedAccessViewFloat(D3D10DDI_HDEVICE device, D3D11DDI_HUNORDEREDACCESSVIEW view,
                                                         const FLOAT values[4]) {
    ClearOneView(MgpuDevice10::FromHandle(device), view.pDrvPrivate, kClearUavFloat, values, nullptr, 0);
}

void APIENTRY DirectDdi10::ClearView(D3D10DDI_HDEVICE device, D3D11DDI_HANDLETYPE type, VOID* view,
                                     const FLOAT colour[4], const D3D10_DDI_RECT* rects, UINT rectCount) {
    ClearOneView(MgpuDevice10::FromHandle(device), view, ViewClearKind(UINT(type)), colour, rects, rectCount);
}

void APIENTRY DirectDdi10::GenMips(D3D10DDI_HDEVICE device, D3D10DDI_HSHADERRESOURCEVIEW view) {
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    GenMipsRequest request = {ViewAt(view.pDrvPrivate)};
    if (!request.View || !d->Policy) return;
    d->Policy->GenMips(&request);
}

void APIENTRY DirectDdi10::Discard(D3D10DDI_HDEVICE device, D3D11DDI_HANDLETYPE type, VOID* object,
                                   const D3D10_DDI_RECT* rects, UINT rectCount) {
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    const UINT t = UINT(type);
    if (!object || !IsDiscardable(t) || !d->Policy) return;
    DiscardRequest request = {};
    request.HandleType = t;
    request.Object = t == kHandleResource ? static_cast<void*>(ObjectAt<MgpuResource10>(object))
                                          : static_cast<void*>(ViewAt(object));
    if (!request.Object) return;
    request.Rects = rects;
    request.RectCount = rectCount;
    d->Policy->Discard(&request);
}

void APIENTRY DirectDdi10::ResourceReadAfterWriteHazard(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE h) {
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    MgpuResource* r = ResourceOf(h);
    if (!r) return;
    ForEachPolicyGpu(d, [&](UINT g) { d->ResourceReadAfterWriteHazardOnGpu(g, r); });
}

void APIENTRY DirectDdi10::ShaderResourceViewReadAfterWriteHazard(D3D10DDI_HDEVICE device,
                                                                  D3D10DDI_HSHADERRESOURCEVIEW view,
                                                                  D3D10DDI_HRESOURCE h) {
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    MgpuView* v = ViewAt(view.pDrvPrivate);
    MgpuResource* r = ResourceOf(h);
    if (!v || !r) return;
    ForEachPolicyGpu(d, [&](UINT g) { d->ShaderResourceViewReadAfterWriteHazardOnGpu(g, v, r); });
}

void APIENTRY DirectDdi10::SetResourceMinLOD(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE h, FLOAT minLod) {
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    MgpuResource* r = ResourceOf(h);
    if (!r || !d->Adapter) return;
    const UINT n = AdapterGpus(d);
    for (UINT g = 0; g < n; ++g) {
        if (!HasGpu(d->Adapter->GpuMask, g)) continue;
        // A GPU that cannot be opened, that holds no copy of the resource or whose driver has
        // no entry for it is left out.
        if (EnsureGpuDevice(d, g) != 0) continue;
        const UINT64 handle = r->GetGpuHandle(d, g);
        if (!handle) continue;
        const GpuTarget10 t = GpuTarget(d, g, TDN_DEVICE_ENTRY(pfnSetResourceMinLOD));
        if (!t) continue;
        GpuMtWaitIdle(&d->GpuMt, g);
        reinterpret_cast<PFND3D11DDI_SETRESOURCEMINLOD>(t.Function)(
            t.Handle, D3D10DDI_HRESOURCE{reinterpret_cast<void*>(handle)}, minLod);
    }
}

void APIENTRY DirectDdi10::CopyStructureCount(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE dst,
                                              UINT dstAlignedByteOffset, D3D11DDI_HUNORDEREDACCESSVIEW view) {
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    StructureCountRequest request = {};
    request.Destination = ResourceOf(dst);
    request.DstAlignedByteOffset = dstAlignedByteOffset;
    request.SourceView = ViewAt(view.pDrvPrivate);
    if (!request.Destination || !request.SourceView || !d->Policy) return;
    d->Policy->CopyStructureCount(&request);
}

void APIENTRY DirectDdi10::Flush(D3D10DDI_HDEVICE device) {
    MgpuDevice10::FromHandle(device)->Flush(kFlushAllContexts, 0);
}

BOOL APIENTRY DirectDdi10::Flush11_1(D3D10DDI_HDEVICE device, UINT flushFlags) {
    return MgpuDevice10::FromHandle(device)->Flush(kFlushAllContexts, flushFlags & 3u) == 0 ? TRUE : FALSE;
}

void APIENTRY DirectDdi10::QueryBegin(D3D10DDI_HDEVICE device, D3D10DDI_HQUERY query) {
    MgpuQuery* q = QueryOf(query);
    if (q) MgpuQuery::Begin(q, MgpuDevice10::FromHandle(device), nullptr);
}

void APIENTRY DirectDdi10::QueryEnd(D3D10DDI_HDEVICE device, D3D10DDI_HQUERY query) {
    MgpuQuery* q = QueryOf(query);
    if (q) MgpuQuery::End(q, MgpuDevice10::FromHandle(device), nullptr);
}

void APIENTRY DirectDdi10::QueryGetData(D3D10DDI_HDEVICE device, D3D10DDI_HQUERY query, VOID* data, UINT dataSize,
                                        UINT flags) {
    MgpuQuery* q = QueryOf(query);
    if (!q) return;
    MgpuQueryDataRequest request = {data, dataSize, flags & kQueryDataDoNotFlush};
    MgpuQuery::GetData(q, MgpuDevice10::FromHandle(device), &request);
}

}  // namespace tdn
