// The device entries of the simulated GPU, shared by the table fills.
#pragma once

#include "internal.h"

#include <type_traits>

namespace simgpu::detail {

// What the driver writes at the start of the runtime's device memory (hDrvDevice).
struct DeviceHeader {
    uint32_t magic;
    uint32_t reserved;
    Device* device;
};
static_assert(sizeof(DeviceHeader) <= kDeviceSize, "fits the device memory");

Device* DeviceOf(void* memory);
Object* ObjectOf(Device* dev, void* memory, Kind kind);
std::shared_ptr<Resource> ResourceOf(Device* dev, void* memory);
std::shared_ptr<View> ViewOf(Device* dev, void* memory, Kind kind);
UINT SubresourceCount(const Resource& r);
void Submit(Device* dev, const char* what, std::function<void()> work);
// The GPU's timeline still has work its devices submitted.
bool GpuBusy(unsigned gpu);

// Starts an entry: false (after reporting) when the device is unknown or the call is to fail.
bool Begin(Entry& e, Device* dev);
// Starts a destroy entry: false (after recording) when the device is unknown. A failure
// injected into it is reported through the runtime's error callback and the object is
// destroyed all the same: its memory is the caller's, who frees it once the call returns.
bool BeginDestroy(Entry& e, Device* dev);
// Refuses a call: records the result and reports it through the runtime's error callback.
void Refuse(Entry& e, Device* dev, HRESULT hr);

// The driver's private data of a resource's allocation (internal.h, vendor_data).
std::vector<uint8_t> AllocationData(const Resource& r);
// A resource of any GPU by its id; null when it is gone.
std::shared_ptr<Resource> FindResource(unsigned gpu, uint64_t id);

// Entries with one body for several slots or record forms.
template <typename Arg>
void CreateResourceImpl(D3D10DDI_HDEVICE, const Arg*, D3D10DDI_HRESOURCE, D3D10DDI_HRTRESOURCE);
template <typename Arg>
void CreateShaderResourceViewImpl(D3D10DDI_HDEVICE, const Arg*, D3D10DDI_HSHADERRESOURCEVIEW);
// A view of any kind in any of its forms (render-target 10.0 and 2.0; shader-resource 10.0,
// 10.1, 11.0 and 2.0; depth-stencil 10.0 and 11.0; unordered-access 11.0 and 2.0).
template <typename Arg>
void CreateViewImpl(D3D10DDI_HDEVICE, const Arg*, void* memory, Kind kind, const char* name);
void DestroyViewImpl(D3D10DDI_HDEVICE, void* memory, Kind kind, const char* name);
// data: the description the object was created from, kept with the logged call.
void CreatePlain(D3D10DDI_HDEVICE, void* memory, Kind kind, const char* name, UINT tokens, void* resource,
                 const void* data = nullptr, size_t size = 0);
void DestroyPlain(D3D10DDI_HDEVICE, void* memory, Kind kind, const char* name);
// form 0 the 10.0 entry, 1 the 11.1 entry (ranges: range arrays were given).
void SetConstantBuffersImpl(D3D10DDI_HDEVICE, const char* name, int stage, UINT start, UINT count,
                            const D3D10DDI_HRESOURCE* buffers, UINT form = 0, bool ranges = false);
void SetShaderResourcesImpl(D3D10DDI_HDEVICE, const char* name, int stage, UINT start, UINT count,
                            const D3D10DDI_HSHADERRESOURCEVIEW* views);
void SetShaderImpl(D3D10DDI_HDEVICE, const char* name, D3D10DDI_HSHADER);
// Both log "box" (1 when a box was given); the 11.1 forms also their "copyFlags" (copyFlags
// -1: the form has none).
void CopyRegionImpl(D3D10DDI_HDEVICE, const char* name, D3D10DDI_HRESOURCE hDst, UINT dstSub, UINT dstX, UINT dstY,
                    UINT dstZ, D3D10DDI_HRESOURCE hSrc, UINT srcSub, const D3D10_DDI_BOX* box,
                    int64_t copyFlags = -1);
void UpdateSubresourceImpl(D3D10DDI_HDEVICE, const char* name, D3D10DDI_HRESOURCE hDst, UINT dstSub,
                           const D3D10_DDI_BOX* box, const void* data, UINT rowPitch, UINT depthPitch,
                           int64_t copyFlags = -1);
// The 11.1 discard: "handleType", "object" (the resource or view id, 0 for none), "count" and
// the rectangles as the call's data.
void APIENTRY Discard(D3D10DDI_HDEVICE, D3D11DDI_HANDLETYPE, VOID* object, const D3D10_DDI_RECT* rects, UINT count);
void MapImpl(D3D10DDI_HDEVICE, const char* name, D3D10DDI_HRESOURCE, UINT sub, D3D10_DDI_MAP, UINT flags,
             D3D10DDI_MAPPED_SUBRESOURCE*);
void UnmapImpl(D3D10DDI_HDEVICE, const char* name, D3D10DDI_HRESOURCE, UINT sub);
// form 0 (h), 1 (h, flags), 2 (h, context type, flags).
void FlushImpl(D3D10DDI_HDEVICE, UINT form = 0, UINT contextType = 0, UINT flags = 0);
void CopyImpl(D3D10DDI_HDEVICE, const char* name, D3D10DDI_HRESOURCE hDst, D3D10DDI_HRESOURCE hSrc);

// Entries with one slot.
void APIENTRY OpenResource(D3D10DDI_HDEVICE, const D3D10DDIARG_OPENRESOURCE*, D3D10DDI_HRESOURCE,
                           D3D10DDI_HRTRESOURCE);
void APIENTRY DestroyResource(D3D10DDI_HDEVICE, D3D10DDI_HRESOURCE);
void APIENTRY CreateRenderTargetView(D3D10DDI_HDEVICE, const D3D10DDIARG_CREATERENDERTARGETVIEW*,
                                     D3D10DDI_HRENDERTARGETVIEW, D3D10DDI_HRTRENDERTARGETVIEW);
void APIENTRY IaSetInputLayout(D3D10DDI_HDEVICE, D3D10DDI_HELEMENTLAYOUT);
void APIENTRY IaSetVertexBuffers(D3D10DDI_HDEVICE, UINT, UINT, const D3D10DDI_HRESOURCE*, const UINT*, const UINT*);
void APIENTRY IaSetIndexBuffer(D3D10DDI_HDEVICE, D3D10DDI_HRESOURCE, DXGI_FORMAT, UINT);
void APIENTRY IaSetTopology(D3D10DDI_HDEVICE, D3D10_DDI_PRIMITIVE_TOPOLOGY);
void APIENTRY SetRenderTargets10(D3D10DDI_HDEVICE, const D3D10DDI_HRENDERTARGETVIEW*, UINT, UINT,
                                 D3D10DDI_HDEPTHSTENCILVIEW);
void APIENTRY SetRenderTargets11(D3D10DDI_HDEVICE, const D3D10DDI_HRENDERTARGETVIEW*, UINT, UINT,
                                 D3D10DDI_HDEPTHSTENCILVIEW, const D3D11DDI_HUNORDEREDACCESSVIEW*, const UINT*, UINT,
                                 UINT, UINT, UINT);
void APIENTRY SetViewports(D3D10DDI_HDEVICE, UINT, UINT, const D3D10_DDI_VIEWPORT*);
void APIENTRY ResourceResolveSubresource(D3D10DDI_HDEVICE, D3D10DDI_HRESOURCE, UINT, D3D10DDI_HRESOURCE, UINT,
                                         DXGI_FORMAT);
void APIENTRY ClearRenderTargetView(D3D10DDI_HDEVICE, D3D10DDI_HRENDERTARGETVIEW, FLOAT[4]);
void APIENTRY Draw(D3D10DDI_HDEVICE, UINT, UINT);
void APIENTRY DrawIndexed(D3D10DDI_HDEVICE, UINT, UINT, INT);
void APIENTRY DrawInstanced(D3D10DDI_HDEVICE, UINT, UINT, UINT, UINT);
void APIENTRY DrawIndexedInstanced(D3D10DDI_HDEVICE, UINT, UINT, UINT, INT, UINT);
void APIENTRY CreateQuery(D3D10DDI_HDEVICE, const D3D10DDIARG_CREATEQUERY*, D3D10DDI_HQUERY, D3D10DDI_HRTQUERY);
// form 0 the 10.0 record, 2 the WDDM 2.0 record with its context type.
void CreateQueryImpl(D3D10DDI_HDEVICE, const D3D10DDIARG_CREATEQUERY*, D3D10DDI_HQUERY, UINT form, UINT contextType);
void APIENTRY QueryBegin(D3D10DDI_HDEVICE, D3D10DDI_HQUERY);
void APIENTRY QueryEnd(D3D10DDI_HDEVICE, D3D10DDI_HQUERY);
void APIENTRY QueryGetData(D3D10DDI_HDEVICE, D3D10DDI_HQUERY, void*, UINT, UINT);
BOOL APIENTRY ResourceIsStagingBusy(D3D10DDI_HDEVICE, D3D10DDI_HRESOURCE);
void APIENTRY CheckFormatSupport(D3D10DDI_HDEVICE, DXGI_FORMAT, UINT*);
void APIENTRY CheckMultisampleQualityLevels(D3D10DDI_HDEVICE, DXGI_FORMAT, UINT, UINT*);
void APIENTRY DestroyDevice(D3D10DDI_HDEVICE);

// The number of device-table entries of an interface this driver implements; 0 otherwise.
UINT DeviceTableEntries(UINT interfaceVersion);
// The number of DXGI entries the driver fills for an interface and build.
UINT DxgiTableEntries(UINT interfaceVersion, UINT version);
// Per-GPU choices of device creation (device_tables.cpp).
void ResetDeviceTables();
void ResetTimestampFrequencies();
std::vector<UINT64> VersionsOf(unsigned gpu);
void ClearNullEntries(unsigned gpu, void* deviceFuncs, UINT deviceEntries, void* dxgiFuncs, UINT dxgiEntries);
void RecordCreateDevice(unsigned gpu, uint64_t device, HRESULT result, const D3D10DDIARG_CREATEDEVICE& args);
// Fills the runtime's device table for the device's interface and its DXGI table.
void FillDeviceFuncs(const Device& dev, D3D10DDIARG_CREATEDEVICE* args);

}  // namespace simgpu::detail
