// The later device functions of the simulated driver: tiled resources, the direct-flip check,
// the unnamed functions 164-175 and the shader cache sessions; and the DXGI residency, offer,
// reclaim and present-duration entries. Each is logged with the GPU's object ids of the
// handles it was given and honours the failure rules.
#pragma once

#include "ddi/d3d10umddi_wddm2.h"
#include "ddi/dxgiddi.h"

namespace simgpu::detail {

// Device functions.
void APIENTRY UpdateTileMappings(D3D10DDI_HDEVICE, D3D10DDI_HRESOURCE, UINT, const D3DWDDM1_3DDI_TILED_RESOURCE_COORDINATE*,
                                 const D3DWDDM1_3DDI_TILE_REGION_SIZE*, D3D10DDI_HRESOURCE, UINT, const UINT*, const UINT*,
                                 const UINT*, UINT);
void APIENTRY CopyTileMappings(D3D10DDI_HDEVICE, D3D10DDI_HRESOURCE, const D3DWDDM1_3DDI_TILED_RESOURCE_COORDINATE*,
                               D3D10DDI_HRESOURCE, const D3DWDDM1_3DDI_TILED_RESOURCE_COORDINATE*,
                               const D3DWDDM1_3DDI_TILE_REGION_SIZE*, UINT);
void APIENTRY CopyTiles(D3D10DDI_HDEVICE, D3D10DDI_HRESOURCE, const D3DWDDM1_3DDI_TILED_RESOURCE_COORDINATE*,
                        const D3DWDDM1_3DDI_TILE_REGION_SIZE*, D3D10DDI_HRESOURCE, UINT64, UINT);
void APIENTRY UpdateTiles(D3D10DDI_HDEVICE, D3D10DDI_HRESOURCE, const D3DWDDM1_3DDI_TILED_RESOURCE_COORDINATE*,
                          const D3DWDDM1_3DDI_TILE_REGION_SIZE*, const VOID*, UINT);
void APIENTRY TiledResourceBarrier(D3D10DDI_HDEVICE, D3D11DDI_HANDLETYPE, VOID*, D3D11DDI_HANDLETYPE, VOID*);
// Answers GPU + 2 packed mips and GPU + 10 tiles.
void APIENTRY GetMipPacking(D3D10DDI_HDEVICE, D3D10DDI_HRESOURCE, UINT*, UINT*);
void APIENTRY ResizeTilePool(D3D10DDI_HDEVICE, D3D10DDI_HRESOURCE, UINT64);
// Answers TRUE for two resources of this device.
void APIENTRY CheckDirectFlipSupport(D3D10DDI_HDEVICE, D3D10DDI_HRESOURCE, D3D10DDI_HRESOURCE, UINT, BOOL*);
void APIENTRY DeviceFunc164(D3D10DDI_HDEVICE, D3D10DDI_HRESOURCE, UINT);
// Answers S_OK.
HRESULT APIENTRY DeviceFunc166(D3D10DDI_HDEVICE, D3D10DDI_HSHADER, VOID*, VOID*);
void APIENTRY DeviceFunc168(D3D10DDI_HDEVICE, D3D10DDI_HRESOURCE, UINT64);
void APIENTRY DeviceFunc169(D3D10DDI_HDEVICE, D3D10DDI_HRESOURCE, UINT64);
HRESULT APIENTRY DeviceFunc175(D3D10DDI_HDEVICE, D3D10DDI_HRESOURCE, UINT, UINT, UINT, UINT64);
// A session is numbered per GPU from 1 at creation (the number kept in its block) and logged
// as "session" by the three entries.
void APIENTRY CreateShaderCacheSession(D3D10DDI_HDEVICE, D3DWDDM2_3DDI_HSHADERCACHESESSION,
                                       D3DWDDM2_3DDI_HRTSHADERCACHESESSION);
void APIENTRY DestroyShaderCacheSession(D3D10DDI_HDEVICE, D3DWDDM2_3DDI_HSHADERCACHESESSION);
void APIENTRY SetShaderCacheSession(D3D10DDI_HDEVICE, D3DWDDM2_3DDI_HSHADERCACHESESSION);

// DXGI entries. The present-duration check answers half and twice the desired duration.
HRESULT APIENTRY OfferResources(DXGI_DDI_ARG_OFFERRESOURCES*);
// The flagged form of the DXGI 1.5 tables, logged as OfferResources1 with its flags.
HRESULT APIENTRY OfferResources1(DXGI_DDI_ARG_OFFERRESOURCES1*);
HRESULT APIENTRY ReclaimResources(DXGI_DDI_ARG_RECLAIMRESOURCES*);
HRESULT APIENTRY CheckPresentDurationSupport(DXGI_DDI_ARG_CHECKPRESENTDURATIONSUPPORT*);
HRESULT APIENTRY TrimResidencySet(DXGI_DDI_ARG_TRIMRESIDENCYSET*);

}  // namespace simgpu::detail
