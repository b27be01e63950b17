// The calling-thread resource entries: creation, opening, destruction, maps and unmaps.
#include "ddi10/direct_ddi10.h"

#include "adapter/mgpu_adapter.h"
#include "core/mgpu_resource.h"
#include "d3d10/ext_resource10.h"
#include "d3d10/gpu_dispatch10.h"
#include "d3d10/mgpu_resource10.h"

#include <cstring>

namespace tdn {

namespace {

// The handle memory holds a single pointer to the layer's object. It comes back by reference so
// that an entry can both read and replace it; callers check pDrvPrivate first, as nothing is
// checked here.
MgpuResource10*& ObjectOf(D3D10DDI_HRESOURCE h) { return *static_cast<MgpuResource10**>(h.pDrvPrivate); }

// The TextureLayout of the 11 creation arguments as the layer's layout code.
UINT LayoutCode(UINT layout) {
    // Codes 0 and 1 stay as they are, 3 becomes 2, and 256 to 277 close up behind them: 256 gives
    // 3 and 277 gives 24. Everything else, 2 included, falls back to 0.
    if (layout == 0 || layout == 1) return layout;
    if (layout == 3) return 2;
    if (layout >= 256 && layout <= 277) return layout - 253;
    return 0;
}

// The common body of both creation entries. With eleven false, the last three words of args are
// only the caller's zeros, so they are not copied into the record.
void CreateResourceEntry(MgpuDevice10* d, const D3D11DDIARG_CREATERESOURCE* args, bool eleven, D3D10DDI_HRESOURCE h,
                         D3D10DDI_HRTRESOURCE rt) {
    if (!h.pDrvPrivate) return;
    // The handle is emptied before anything can fail, since destroy, map and unmap take a null
    // here as no object.
    ObjectOf(h) = nullptr;
    if (!args) {
        d->SetDdiError(E_INVALIDARG);
        return;
    }
    ResourceCreateRecord10 record = {};
    ConvertCreateResourceArgs10(d, args, &record.Desc);
    record.Desc.InitialData = reinterpret_cast<const MgpuInitialData*>(args->pInitialDataUP);
    record.MipInfoList = args->pMipInfoList;
    record.MiscFlags = args->MiscFlags;
    record.SampleCount = args->SampleDesc.Count;
    record.SampleQuality = args->SampleDesc.Quality;
    record.PrimaryDesc = args->pPrimaryDesc;
    // The three extra words have different conditions: the stride is taken for each 11 call, the
    // layout only from KMD interface 2000 on, and the decoder buffer type only from DDI interface
    // 3 on.
    if (eleven) {
        DescByteStride(record.Desc) = args->ByteStride;
        if (MgpuAdapter::IsKmdInterfaceAtLeast2000(d->Adapter)) {
            DescTextureLayout(record.Desc) = LayoutCode(UINT(args->TextureLayout));
        }
        if (IsDdiInterfaceAtLeast(d->DdiInterface, 3)) record.DecoderBufferType = UINT(args->DecoderBufferType);
    }
    if (d->ExtensionTls) ReadExtensionCreateHints(d, &record.Desc);
    // Starts null, so a creation that hands back no object leaves the handle empty.
    MgpuResource10* r = nullptr;
    CreateResourceObject(d, &record, &r, reinterpret_cast<UINT64>(rt.handle));
    ObjectOf(h) = r;
}

}  // namespace

void APIENTRY DirectDdi10::CreateResource(D3D10DDI_HDEVICE device, const D3D10DDIARG_CREATERESOURCE* args,
                                          D3D10DDI_HRESOURCE h, D3D10DDI_HRTRESOURCE rt) {
    // The 10.0 record is the 11 record without its last three words.
    D3D11DDIARG_CREATERESOURCE eleven = {};
    // The size is that of the shorter 10.0 record, so the copy stops where the 11 record's extra
    // words begin and those stay zero.
    if (args) std::memcpy(&eleven, args, sizeof *args);
    CreateResourceEntry(MgpuDevice10::FromHandle(device), args ? &eleven : nullptr, false, h, rt);
}

void APIENTRY DirectDdi10::CreateResource11(D3D10DDI_HDEVICE device, const D3D11DDIARG_CREATERESOURCE* args,
                                            D3D10DDI_HRESOURCE h, D3D10DDI_HRTRESOURCE rt) {
    CreateResourceEntry(MgpuDevice10::FromHandle(device), args, true, h, rt);
}

void APIENTRY DirectDdi10::OpenResource(D3D10DDI_HDEVICE device, const D3D10DDIARG_OPENRESOURCE* args,
                                        D3D10DDI_HRESOURCE h, D3D10DDI_HRTRESOURCE rt) {
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    if (!h.pDrvPrivate) return;
    ObjectOf(h) = nullptr;
    MgpuResource10* r = MgpuResource10::MakeForOpen();
    if (!r) {
        d->SetDdiError(E_OUTOFMEMORY);
        return;
    }
    const HRESULT hr = r->Open(d, args, reinterpret_cast<UINT64>(rt.handle));
    // A resource that failed to open never reaches the handle: it is destroyed here, and the
    // runtime gets the error Open returned.
    if (hr != S_OK) {
        r->Destroy(d);
        d->SetDdiError(hr);
        return;
    }
    ObjectOf(h) = r;
}

UINT DirectDdi10::DestroyResourceObject(MgpuDevice10* d, MgpuResource* r) {
    if (r->IsExtensionResource()) {
        // The workers may still hold commands that name the extension resource.
        for (UINT g = 0; g < d->GpuCount() && g < kMtMaxGpus; ++g) {
            if (d->GpuMt.GpuQueues[g]) GpuMtWaitIdle(&d->GpuMt, g);
        }
        if (d->ExtResource0 == r) d->ExtResource0 = nullptr;
        else if (d->ExtResource1 == r) d->ExtResource1 = nullptr;
    }
    return r->Release(d);
}

void APIENTRY DirectDdi10::DestroyResource(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE h) {
    if (!h.pDrvPrivate) return;
    MgpuResource10* r = ObjectOf(h);
    if (!r) return;
    DestroyResourceObject(MgpuDevice10::FromHandle(device), r);
    // Emptied after the release, so a second destroy of the same handle returns at the null check
    // above.
    ObjectOf(h) = nullptr;
}

void APIENTRY DirectDdi10::ResourceMap(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE h, UINT subresource,
                                       D3D10_DDI_MAP type, UINT flags, D3D10DDI_MAPPED_SUBRESOURCE* out) {
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    // Cleared ahead of the checks, so a refused map leaves a null pointer and zero pitches.
    if (out) *out = {};
    MgpuResource10* r = h.pDrvPrivate ? ObjectOf(h) : nullptr;
    if (!r || !out) {
        d->SetDdiError(E_INVALIDARG);
        return;
    }
    MapRequest q;
    InitMapRequest(&q, subresource, UINT(type), flags);
    // Reset before the lock, so that the error read afterwards can only come from this map and not
    // from an earlier call.
    WriteLastError(d, S_OK);
    r->Lock(d, &q);
    // A map the GPU is still using, asked not to wait, answers that it is still drawing; the
    // runtime hears it once, from the vendor driver when that refused the map itself.
    if (!q.pData && (q.MapFlags & kMapDoNotWait) && ReadLastError(d) != DXGI_DDI_ERR_WASSTILLDRAWING) {
        d->SetDdiError(DXGI_DDI_ERR_WASSTILLDRAWING);
    }
    out->pData = q.pData;
    out->RowPitch = q.RowPitch;
    out->DepthPitch = q.DepthPitch;
}

void APIENTRY DirectDdi10::ResourceUnmap(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE h, UINT subresource) {
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    MgpuResource10* r = h.pDrvPrivate ? ObjectOf(h) : nullptr;
    // Unlike a map, an unmap without a resource is ignored and reports no error.
    if (!r) return;
    UnmapRequest u = {subresource, 0};
    r->Unlock(d, &u);
}

}  // namespace tdn
