// The pattern every per-GPU operation of the Direct3D 10/11 device follows.
//
// A per-GPU operation issues one call of one GPU's vendor driver. It takes the GPU's vendor
// device handle (opening a pending GPU first) and the entry from that GPU's own table, in the
// form of the interface that GPU's vendor device was created with. A GPU without a worker is
// called at once on the calling thread, with no lock; a GPU with a worker gets one command at
// the end of its open batch and the worker makes the call later, in recording order. Both routes
// run the same command handler (gpu_replay10.h), so the direct call and the queued one do the
// same thing, shadow recording included.
//
// A GPU that is neither open nor pending has no handle, and an entry its table lacks is null:
// neither is ever called. Such a call does nothing (creations give no block, results 1).
//
// Creations pause the GPU's worker around the vendor's size and create calls, unless the GPU's
// vendor driver is free-threaded; the same test decides the resume, so the two always pair.
#pragma once

#include "d3d10/mgpu_device10.h"
#include "ddi/d3d10umddi_wddm2.h"
#include "mt/gpu_queues.h"

#include <cstddef>

namespace tdn {

// The position of a vendor device entry, by its name, in GpuDeviceFuncs.
#define TDN_DEVICE_ENTRY(member) UINT(offsetof(D3DWDDM2_6DDI_DEVICEFUNCS, member) / sizeof(void*))

// A shader stage's set-function entries, by stage number (0 vertex, 1 geometry, 2 pixel,
// 3 hull, 4 domain, 5 compute).
struct StageEntries10 {
    UINT Samplers, ShaderResources, Shader, ShaderWithIfaces, ConstantBuffers;
};
#define TDN_STAGE_ENTRIES(S)                                                                           \
    {TDN_DEVICE_ENTRY(pfn##S##SetSamplers), TDN_DEVICE_ENTRY(pfn##S##SetShaderResources),             \
     TDN_DEVICE_ENTRY(pfn##S##SetShader), TDN_DEVICE_ENTRY(pfn##S##SetShaderWithIfaces),              \
     TDN_DEVICE_ENTRY(pfn##S##SetConstantBuffers)}
inline constexpr StageEntries10 kStageEntries10[kShadowStageCount] = {
    TDN_STAGE_ENTRIES(Vs), TDN_STAGE_ENTRIES(Gs), TDN_STAGE_ENTRIES(Ps),
    TDN_STAGE_ENTRIES(Hs), TDN_STAGE_ENTRIES(Ds), TDN_STAGE_ENTRIES(Cs),
};
#undef TDN_STAGE_ENTRIES

// Per-GPU handles of objects whose classes live above this layer, registered by their owners:
// state objects (blend, depth-stencil, rasterizer, sampler), views and resources, and the
// class-instance binding of a shader. Without a resolver an object gives handle 0.
struct GpuObjectResolvers10 {
    UINT64 (*StateObject)(void* object, UINT gpu);
    UINT64 (*View)(void* view, MgpuDevice* device, UINT gpu);
    UINT64 (*Resource)(void* resource, MgpuDevice* device, UINT gpu);
    void (*ShaderInterfaces)(void* shader, UINT* count, const UINT** interfaces,
                             const D3D11DDIARG_POINTERDATA** pointerData);
};
void SetGpuObjectResolvers10(const GpuObjectResolvers10& resolvers);
const GpuObjectResolvers10& GpuObjectResolvers();

// GPU g's handles of the objects; null objects give 0.
UINT64 StateObjectOnGpu(void* object, UINT gpu);
UINT64 ViewOnGpu(MgpuDevice* device, void* view, UINT gpu);
UINT64 ResourceOnGpu(MgpuDevice* device, void* resource, UINT gpu);
// Element layouts, shaders and queries keep their per-GPU handles themselves.
UINT64 LayoutOnGpu(void* layout, UINT gpu);
UINT64 ShaderOnGpu(void* shader, UINT gpu);

// The vendor device handle of GPU g and one entry of its table; empty when either is missing.
struct GpuTarget10 {
    D3D10DDI_HDEVICE Handle;
    void* Function;
    explicit operator bool() const { return Handle.pDrvPrivate && Function; }
};
GpuTarget10 GpuTarget(MgpuDevice10* device, UINT gpu, UINT entry);

// The vendor device handle of GPU g and one entry of its DXGI table; empty when either is missing.
GpuTarget10 GpuDxgiTarget(MgpuDevice10* device, UINT gpu, UINT entry);
inline DXGI_DDI_HDEVICE DxgiDeviceOf(const GpuTarget10& t) { return reinterpret_cast<DXGI_DDI_HDEVICE>(t.Handle.pDrvPrivate); }

// How a command is reserved: in place at the write pointer (fixed sizes), through the worker
// with the largest-command test, or in place for sizes the interface bounds.
enum class GpuReserve10 { Inline, Checked, Unchecked };

// A command of GPU g's worker with GPU g's lock held until EndGpuCommand; null when the call is
// to be made here (no worker, or a worker that refused the command after running everything
// recorded, with the lock left).
void* BeginGpuCommand(MgpuDevice10* device, UINT gpu, MtCommandHandler handler, UINT64 payloadSize,
                      GpuReserve10 reserve);
void EndGpuCommand(MgpuDevice10* device, UINT gpu);

// A payload on the calling thread for the direct route: in place up to 1 KiB, else an
// aligned heap block. Data is null when the heap has none.
class GpuLocalPayload {
public:
    explicit GpuLocalPayload(UINT64 size);
    ~GpuLocalPayload();
    GpuLocalPayload(const GpuLocalPayload&) = delete;
    GpuLocalPayload& operator=(const GpuLocalPayload&) = delete;
    void* Data = nullptr;

private:
    alignas(16) BYTE Inline[1024];
};

// One call on GPU g: `fill` writes every field of the payload, then the handler runs it,
// on the GPU's worker when it has one and at once otherwise. True when the call was queued.
template <typename Fill>
bool IssueOnGpu(MgpuDevice10* device, UINT gpu, MtCommandHandler handler, UINT64 payloadSize, GpuReserve10 reserve,
                Fill&& fill) {
    if (void* p = BeginGpuCommand(device, gpu, handler, payloadSize, reserve)) {
        fill(p);
        EndGpuCommand(device, gpu);
        return true;
    }
    GpuLocalPayload local(payloadSize);
    if (!local.Data) return false;
    fill(local.Data);
    handler(local.Data, nullptr);
    return false;
}

// GPU g's vendor driver creates objects while it renders (the adapter's threading bits).
bool IsGpuFreeThreaded(MgpuDevice10* device, UINT gpu);
// The pause of a creation and its resume, both skipped on a free-threaded GPU.
void GpuMtStallChecked(MgpuDevice10* device, UINT gpu);
void GpuMtResumeChecked(MgpuDevice10* device, UINT gpu);

// A per-GPU object block of the vendor's private size (8-aligned, the heap address kept before
// it); null for size 0 or without memory.
void* AllocGpuObjectBlock(SIZE_T size);
// The vendor's destroy of a block behind GPU g's queued work, then the block's memory; at
// once without a worker. A GPU without a handle or the entry only frees the block.
void DestroyGpuObject(MgpuDevice10* device, UINT gpu, UINT destroyEntry, void* block);

// The internal result of a vendor HRESULT: 0 success, 1 failure, 2 out of memory, 3 still
// drawing, 5 invalid argument.
UINT GpuResultFromHresult(HRESULT hr);
// This thread's last error as the error-callback hook stored it; 0 when none.
HRESULT ReadLastError(MgpuDevice10* device);
void WriteLastError(MgpuDevice10* device, HRESULT hr);

}  // namespace tdn
