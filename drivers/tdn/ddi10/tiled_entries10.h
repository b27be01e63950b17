// The entries of the later device functions: tiled resources and markers (from 0xB0010), the
// WDDM 2.0 flush and unnamed functions 164 to 167 (0xB0020), 168 and 169 (0xB0022), the shader
// cache sessions (0xB0023) and 174, 175 (0xB0027).
//
// The tiled entries copy every coordinate, size and flag array the runtime passes by pointer
// into storage of their own (range flags reduced to the three the vendors know) and hand the
// record to the policy, which picks the GPUs; they report nothing themselves, except that a
// count whose array is missing is refused (E_INVALIDARG) and a copy that cannot be made reports
// E_OUTOFMEMORY, both through the runtime's error callback, with no GPU called.
#pragma once

#include "d3d10/state_objects10.h"
#include "ddi10/direct_members10.h"
#include "ddi/d3d10umddi_wddm2.h"

namespace tdn {

namespace DirectDdi10 {
void APIENTRY UpdateTileMappings(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE tiled, UINT regionCount,
                                 const D3DWDDM1_3DDI_TILED_RESOURCE_COORDINATE* coordinates,
                                 const D3DWDDM1_3DDI_TILE_REGION_SIZE* sizes, D3D10DDI_HRESOURCE pool,
                                 UINT rangeCount, const UINT* rangeFlags, const UINT* poolOffsets,
                                 const UINT* rangeTileCounts, UINT flags);
void APIENTRY CopyTileMappings(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE destination,
                               const D3DWDDM1_3DDI_TILED_RESOURCE_COORDINATE* destinationStart,
                               D3D10DDI_HRESOURCE source, const D3DWDDM1_3DDI_TILED_RESOURCE_COORDINATE* sourceStart,
                               const D3DWDDM1_3DDI_TILE_REGION_SIZE* region, UINT flags);
void APIENTRY CopyTiles(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE tiled,
                        const D3DWDDM1_3DDI_TILED_RESOURCE_COORDINATE* start,
                        const D3DWDDM1_3DDI_TILE_REGION_SIZE* region, D3D10DDI_HRESOURCE buffer, UINT64 bufferOffset,
                        UINT flags);
void APIENTRY UpdateTiles(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE destination,
                          const D3DWDDM1_3DDI_TILED_RESOURCE_COORDINATE* start,
                          const D3DWDDM1_3DDI_TILE_REGION_SIZE* region, const VOID* data, UINT flags);
// A side whose handle type is a view kind the vendors do not take is handed on as no object.
void APIENTRY TiledResourceBarrier(D3D10DDI_HDEVICE device, D3D11DDI_HANDLETYPE beforeType, VOID* before,
                                   D3D11DDI_HANDLETYPE afterType, VOID* after);
void APIENTRY GetMipPacking(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE tiled, UINT* packedMips,
                            UINT* tilesForPackedMips);
void APIENTRY ResizeTilePool(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE pool, UINT64 newSize);
void APIENTRY SetMarker(D3D10DDI_HDEVICE device);
void APIENTRY SetMarkerMode(D3D10DDI_HDEVICE device, D3DWDDM1_3DDI_MARKER_TYPE type, UINT flags);
// TRUE exactly when the device's flush answers 0.
BOOL APIENTRY FlushWDDM2_0(D3D10DDI_HDEVICE device, UINT contextType, UINT flushFlags);
// 164 on every GPU of the resource; 165 on the one GPU the adapter names; 166 on the shader's
// lowest GPU after its worker ran dry (the vendor's answer, E_FAIL when no GPU can be asked);
// 167 on every GPU of the adapter; 168 and 169 on the policy's current GPU; 174 on the output's
// lowest GPU; 175 on the output's lowest display GPU.
void APIENTRY DeviceFunc164(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE resource, UINT value);
void APIENTRY DeviceFunc165(D3D10DDI_HDEVICE device, UINT64 a, UINT b, UINT64 c, UINT64 d, UINT64 e, UINT64 f);
HRESULT APIENTRY DeviceFunc166(D3D10DDI_HDEVICE device, D3D10DDI_HSHADER shader, VOID* a, VOID* b);
void APIENTRY DeviceFunc167(D3D10DDI_HDEVICE device, UINT value);
void APIENTRY DeviceFunc168(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE resource, UINT64 key);
void APIENTRY DeviceFunc169(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE resource, UINT64 key);
void APIENTRY DeviceFunc174(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE resource, UINT a, UINT outputId, UINT b,
                            UINT64 c);
HRESULT APIENTRY DeviceFunc175(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE resource, UINT a, UINT outputId, UINT b,
                               UINT64 c);
// The session on every GPU of the adapter, or null in the handle memory when one GPU cannot
// make it (the others' blocks are destroyed again).
void APIENTRY CreateShaderCacheSession(D3D10DDI_HDEVICE device, D3DWDDM2_3DDI_HSHADERCACHESESSION h,
                                       D3DWDDM2_3DDI_HRTSHADERCACHESESSION rt);
void APIENTRY DestroyShaderCacheSession(D3D10DDI_HDEVICE device, D3DWDDM2_3DDI_HSHADERCACHESESSION h);
void APIENTRY SetShaderCacheSession(D3D10DDI_HDEVICE device, D3DWDDM2_3DDI_HSHADERCACHESESSION h);
}  // namespace DirectDdi10

TDN_DIRECT_DEVICE10(UpdateTileMappings, &DirectDdi10::UpdateTileMappings)
TDN_DIRECT_DEVICE10(CopyTileMappings, &DirectDdi10::CopyTileMappings)
TDN_DIRECT_DEVICE10(CopyTiles, &DirectDdi10::CopyTiles)
TDN_DIRECT_DEVICE10(UpdateTiles, &DirectDdi10::UpdateTiles)
TDN_DIRECT_DEVICE10(TiledResourceBarrier, &DirectDdi10::TiledResourceBarrier)
TDN_DIRECT_DEVICE10(GetMipPacking, &DirectDdi10::GetMipPacking)
TDN_DIRECT_DEVICE10(ResizeTilePool, &DirectDdi10::ResizeTilePool)
TDN_DIRECT_DEVICE10(SetMarker, &DirectDdi10::SetMarker)
TDN_DIRECT_DEVICE10(SetMarkerMode, &DirectDdi10::SetMarkerMode)
TDN_DIRECT_DEVICE10(FlushWDDM2_0, &DirectDdi10::FlushWDDM2_0)
TDN_DIRECT_DEVICE10(DeviceFunc164, &DirectDdi10::DeviceFunc164)
TDN_DIRECT_DEVICE10(DeviceFunc165, &DirectDdi10::DeviceFunc165)
TDN_DIRECT_DEVICE10(DeviceFunc166, &DirectDdi10::DeviceFunc166)
TDN_DIRECT_DEVICE10(DeviceFunc167, &DirectDdi10::DeviceFunc167)
TDN_DIRECT_DEVICE10(DeviceFunc168, &DirectDdi10::DeviceFunc168)
TDN_DIRECT_DEVICE10(DeviceFunc169, &DirectDdi10::DeviceFunc169)
TDN_DIRECT_DEVICE10(DeviceFunc174, &DirectDdi10::DeviceFunc174)
TDN_DIRECT_DEVICE10(DeviceFunc175, &DirectDdi10::DeviceFunc175)
TDN_DIRECT_DEVICE10(CreateShaderCacheSession, &DirectDdi10::CreateShaderCacheSession)
TDN_DIRECT_DEVICE10(DestroyShaderCacheSession, &DirectDdi10::DestroyShaderCacheSession)
TDN_DIRECT_DEVICE10(SetShaderCacheSession, &DirectDdi10::SetShaderCacheSession)

}  // namespace tdn
