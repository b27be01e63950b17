// The test flavour of the multi-GPU device: the pure operations as a log of per-GPU calls,
// FlushOnGpu, the runtime-callback slots 163, 164 and 200-206 over a runtime's device callbacks,
// and slots 0 and 1 answered (as the Direct3D 9 flavour does) or left at their base body (as the
// Direct3D 10/11 flavour does).
#pragma once

#include "core/mgpu_device.h"

#include <mutex>
#include <string>
#include <vector>

namespace coretest {

struct RuntimeSide {
    const D3DDDI_DEVICECALLBACKS* Callbacks = nullptr;
    HANDLE Device = nullptr;
    bool AnswerSlots0And1 = false;  // the Direct3D 9 case
};

class TestDevice final : public tdn::MgpuDevice {
public:
    TestDevice(tdn::MgpuAdapter* adapter, UINT gpuCount, RuntimeSide runtime);

    // Makes the device in zero-filled private-heap memory, as the flavours do.
    static TestDevice* Make(tdn::MgpuAdapter* adapter, UINT gpuCount, RuntimeSide runtime);
    // The deleting destructor with flag 1.
    static void Free(TestDevice* device);

    // Every per-GPU call made of the flavour, "Name:gpu" (FlushOnGpu also ":mode"), in order.
    std::vector<std::string> Calls() const;
    void ClearCalls();

    // The flavour's own deleting destructor: its fields, then the base's.
    void DeletingDestructor(UINT flags) override;

    const D3DDDI_DEVICECALLBACKS* GetRuntimeCallbacks() override;
    HANDLE GetRuntimeDeviceHandle() override;
    BOOL IsDepthStencilWriteEnabled() override { return FALSE; }
    BOOL IsRenderTargetWriteEnabled() override { return FALSE; }
    BOOL IsPartialViewport() override { return FALSE; }
    void SetViewportsOnGpu(UINT gpu, void* args) override { Note("SetViewportsOnGpu", gpu, args); }
    void SetSamplersOnGpu(UINT gpu, void* args) override { Note("SetSamplersOnGpu", gpu, args); }
    void SetShaderResourcesOnGpu(UINT gpu, void* args) override { Note("SetShaderResourcesOnGpu", gpu, args); }
    void SetRenderTargetsOnGpu(UINT gpu, const void* args, UINT restoring) override;
    void SetShaderOnGpu(UINT gpu, void* args) override { Note("SetShaderOnGpu", gpu, args); }
    UINT PresentOnGpu(UINT gpu, void* args) override {
        Note("PresentOnGpu", gpu, args);
        return 0;
    }
    void UpdateSubresourceUPOnGpu(UINT gpu, void* args) override { Note("UpdateSubresourceUPOnGpu", gpu, args); }
    void ReleaseSharedPayloadOnGpu(UINT gpu, void* args) override { Note("ReleaseSharedPayloadOnGpu", gpu, args); }
    void RestoreSamplersOnGpu(UINT gpu, void* args) override { Note("RestoreSamplersOnGpu", gpu, args); }
    UINT FlushOnGpu(UINT gpu, UINT flags, UINT mode) override;
    void* CreateFormatTranslator() override { return nullptr; }
    UINT CreateResourceOnGpu(UINT gpu, void* args) override {
        Note("CreateResourceOnGpu", gpu, args);
        return 1;
    }
    UINT OpenResourceOnGpu(UINT gpu, void* args) override {
        Note("OpenResourceOnGpu", gpu, args);
        return 1;
    }
    D3DKMT_HANDLE AllocateWithPrivateHeader(UINT, const void*, UINT, void*, UINT) override { return 0; }
    BOOL IsThreadingDisabled() override { return FALSE; }

    // Element layouts and shaders: handle 0x100 * (g + 1) + a serial, 0 on failGpu; video
    // objects are destroyed by kind.
    UINT64 CreateElementLayoutOnGpu(UINT gpu, void* args) override { return Created("CreateElementLayoutOnGpu", gpu, args); }
    void DestroyElementLayoutOnGpu(UINT gpu, UINT64 handle) override;
    UINT64 CreateShaderOnGpu(UINT gpu, void* args) override { return Created("CreateShaderOnGpu", gpu, args); }
    void DestroyShaderOnGpu(UINT gpu, UINT shaderKind, UINT64 handle) override;
    void DestroyVideoDecoderOnGpu(UINT gpu, void* args) override { Note("DestroyVideoDecoderOnGpu", gpu, args); }
    void DestroyVideoProcessorEnumOnGpu(UINT gpu, void* args) override { Note("DestroyVideoProcessorEnumOnGpu", gpu, args); }
    void DestroyVideoProcessorOnGpu(UINT gpu, void* args) override { Note("DestroyVideoProcessorOnGpu", gpu, args); }
    void DestroyCryptoSessionOnGpu(UINT gpu, void* args) override { Note("DestroyCryptoSessionOnGpu", gpu, args); }
    void DestroyAuthenticatedChannelOnGpu(UINT gpu, void* args) override {
        Note("DestroyAuthenticatedChannelOnGpu", gpu, args);
    }
    UINT FailCreateOnGpu = 0xFFFFFFFFu;
    const void* LastCreateArgs = nullptr;

    BOOL HasSyncObjectCallbacks() override;
    BOOL HasSyncObject2Callbacks() override;
    D3DKMT_HANDLE CreateSynchronizationObject(const tdn::MgpuSyncObjectRequest* request) override;
    UINT WaitForSynchronizationObject(D3DKMT_HANDLE object, UINT64 context) override;
    UINT SignalSynchronizationObject(D3DKMT_HANDLE object, UINT64 context) override;
    D3DKMT_HANDLE CreateSynchronizationObject2(const tdn::MgpuSyncObjectRequest* request, UINT64 value) override;
    UINT WaitForSynchronizationObject2(D3DKMT_HANDLE object, UINT64 context) override;
    UINT SignalSynchronizationObject2(D3DKMT_HANDLE object, UINT64 context) override;
    UINT DestroySynchronizationObject(D3DKMT_HANDLE object) override;

private:
    UINT64 Created(const char* name, UINT gpu, const void* args);
    void Note(const char* name, UINT gpu, const void* args, const std::string& more = "");

    RuntimeSide runtime_;
    mutable std::mutex lock_;
    std::vector<std::string> calls_;
    UINT64 serial_ = 0;
};

}  // namespace coretest
