// The per-GPU resource calls the entry points make on the device as a whole.
#include "d3d10/mgpu_device10.h"

namespace tdn {

namespace {

// Both indexes pick entries in the vendor's function tables, so they must match the order of the
// DDI's own tables.
constexpr UINT kDxgiSetResourcePriority = 3;
constexpr UINT kDeviceResourceIsStagingBusy = 54;

}  // namespace

// Goes GPU by GPU and stops at the first result that is not S_OK, so GPUs already done keep the
// new priority and later ones are not touched. With no GPU of the device in the mask the result
// stays E_FAIL.
HRESULT MgpuDevice10::SetResourcePriority(const ResourceOnGpus& resource, UINT priority) {
    HRESULT result = E_FAIL;
    for (UINT g = 0; g < GpuCount() && g < kShadowGpus; ++g) {
        if (!HasGpu(resource.GpuMask, g)) continue;
        GpuMtWaitIdle(&GpuMt, g);
        DXGI_DDI_ARG_SETRESOURCEPRIORITY args = {};
        args.hDevice = DXGI_DDI_HDEVICE(GetGpuDevice(g));
        args.hResource = DXGI_DDI_HRESOURCE(resource.Handles[g]);
        args.Priority = priority;
        const auto vendor = reinterpret_cast<PFNDDXGIDDI_SETRESOURCEPRIORITY>(GpuDxgiFuncs[g][kDxgiSetResourcePriority]);
        result = vendor ? vendor(&args) : E_FAIL;
        if (result != S_OK) return result;
    }
    return result;
}

BOOL MgpuDevice10::ResourceIsStagingBusy(const ResourceOnGpus& resource) {
    BOOL busy = FALSE;
    for (UINT g = 0; g < GpuCount() && g < kShadowGpus; ++g) {
        if (!HasGpu(resource.GpuMask, g)) continue;
        MtWorkerThread* worker = GpuMt.GpuQueues[g];
        // While the worker has not finished the batch that last used the resource, the answer is
        // busy without asking the vendor. One busy GPU makes the whole resource busy.
        if (worker && !worker->IsBatchDone(resource.LastUseBatch[g])) {
            busy = TRUE;
            continue;
        }
        // The stall and the resume must stay paired around the vendor call; an early exit between
        // them would leave the worker stalled.
        GpuMtStall(&GpuMt, g);
        const D3D10DDI_HDEVICE device{reinterpret_cast<void*>(GetGpuDevice(g))};
        const auto vendor =
            reinterpret_cast<PFND3D10DDI_RESOURCEISSTAGINGBUSY>(GpuDeviceFuncs[g][kDeviceResourceIsStagingBusy]);
        if (vendor && vendor(device, D3D10DDI_HRESOURCE{reinterpret_cast<void*>(resource.Handles[g])})) busy = TRUE;
        GpuMtResume(&GpuMt, g);
    }
    return busy;
}

}  // namespace tdn
