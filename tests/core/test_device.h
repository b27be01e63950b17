// The test flavour of the multi-GPU device: the pure operations as a log of per-GPU calls,
// FlushOnGpu, the runtime-callback slots 163, 164 and 200-206 over a runtime's device callbacks,
// and slots 0 and 1 answered (as the Direct3D 9 flavour does) or left at their base body (as the
// Direct3D 10/11 flavour does).
#pragma once

#include "core/mgpu_copy_records.h"
#include "core/mgpu_device.h"
#include "core/mgpu_resource.h"

#include <functional>
#include <map>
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
    BOOL IsDepthStencilWriteEnabled(const tdn::MgpuStateBlock*) override { return DepthWrites; }
    BOOL IsRenderTargetWriteEnabled(const tdn::MgpuStateBlock*, UINT) override { return TargetWrites; }
    BOOL IsPartialViewport(const tdn::MgpuResource*, const tdn::MgpuStateBlock*) override { return PartialViewport; }
    BOOL IsKmdVersionAtLeast2200() override { return KmdAtLeast2200; }
    // The answers of the four questions above (all no unless a test says otherwise).
    BOOL DepthWrites = FALSE, TargetWrites = FALSE, PartialViewport = FALSE, KmdAtLeast2200 = FALSE;
    void SetViewportsOnGpu(UINT gpu, const tdn::MgpuRectsRecord* record) override { Note("SetViewportsOnGpu", gpu, record); }
    void SetSamplersOnGpu(UINT gpu, UINT stage, UINT first, const tdn::MgpuSlotsRecord* record) override {
        Note("SetSamplersOnGpu", gpu, record, Slots(stage, first, record ? record->Count : 0));
    }
    void SetShaderResourcesOnGpu(UINT gpu, UINT stage, UINT first, const tdn::MgpuSlotsRecord* record) override {
        Note("SetShaderResourcesOnGpu", gpu, record, Slots(stage, first, record ? record->Count : 0));
    }
    void SetRenderTargetsOnGpu(UINT gpu, const tdn::MgpuRenderTargetsRecord* record, UINT restoring) override;
    void SetShaderOnGpu(UINT gpu, UINT stage, void* shader) override { Note("SetShaderOnGpu", gpu, shader, Slots(stage, 0, 0)); }
    UINT PresentOnGpu(UINT gpu, void* args) override {
        Note("PresentOnGpu", gpu, args);
        if (SeePresent) SeePresent(gpu, args);
        return 0;
    }
    // Shown each per-GPU present's record while it is being presented.
    std::function<void(UINT, const void*)> SeePresent;
    // A multiplane-overlay present is logged with the record's flags as they came:
    // "PresentMultiplaneOverlayOnGpu:gpu:flags" (flags in hex).
    void PresentMultiplaneOverlayOnGpu(UINT gpu, void* args) override;
    void RotateResourceIdentitiesOnGpu(UINT gpu, void* args) override { Note("RotateResourceIdentitiesOnGpu", gpu, args); }
    void UpdateSubresourceUPOnGpu(UINT gpu, void* args) override { Note("UpdateSubresourceUPOnGpu", gpu, args); }
    // A clear without a record keeps the base's nothing.
    void ClearOnGpu(UINT gpu, void* args) override {
        if (args) Note("ClearOnGpu", gpu, args);
    }
    void GenerateMipsOnGpu(UINT gpu, void* args) override { Note("GenerateMipsOnGpu", gpu, args); }
    HRESULT ResolveSharedResourceOnGpu(UINT gpu, void* args) override {
        Note("ResolveSharedResourceOnGpu", gpu, args);
        return S_OK;
    }
    // Answers SubObjectAnswers[gpu].
    UINT RetrieveSubObjectOnGpu(UINT gpu, void* args) override {
        Note("RetrieveSubObjectOnGpu", gpu, args);
        return gpu < 4 ? SubObjectAnswers[gpu] : 1;
    }
    UINT SubObjectAnswers[4] = {};
    void ReleaseSharedPayloadOnGpu(UINT gpu, void* args) override { Note("ReleaseSharedPayloadOnGpu", gpu, args); }
    void RestoreSamplersOnGpu(UINT gpu, UINT stage, UINT first, const tdn::MgpuSlotsRecord* record) override {
        Note("RestoreSamplersOnGpu", gpu, record, Slots(stage, first, record ? record->Count : 0));
    }
    void SetDepthStencilStateOnGpu(UINT gpu, const tdn::MgpuDepthStencilRecord* record) override {
        Note("SetDepthStencilStateOnGpu", gpu, record);
    }
    void SetRasterizerStateOnGpu(UINT gpu, void* const* state) override { Note("SetRasterizerStateOnGpu", gpu, state); }
    void ApplyRenderStateGroupsOnGpu(UINT gpu, const UINT* states) override { Note("ApplyRenderStateGroupsOnGpu", gpu, states); }
    void SetScissorRectsOnGpu(UINT gpu, const tdn::MgpuRectsRecord* record) override { Note("SetScissorRectsOnGpu", gpu, record); }
    void SetBlendStateOnGpu(UINT gpu, const tdn::MgpuBlendRecord* record) override { Note("SetBlendStateOnGpu", gpu, record); }
    void SetInputLayoutOnGpu(UINT gpu, void* const* layout) override { Note("SetInputLayoutOnGpu", gpu, layout); }
    void SetUnorderedAccessViewsOnGpu(UINT gpu, const tdn::MgpuUavRecord* record) override {
        Note("SetUnorderedAccessViewsOnGpu", gpu, record);
    }
    void SetIndexBufferOnGpu(UINT gpu, const void* indexBuffer) override { Note("SetIndexBufferOnGpu", gpu, indexBuffer); }
    void SetVertexBuffersOnGpu(UINT gpu, UINT first, const tdn::MgpuVertexBuffersRecord* record) override {
        Note("SetVertexBuffersOnGpu", gpu, record, Slots(0, first, record ? record->Count : 0));
    }
    void SetTopologyOnGpu(UINT gpu, UINT topology) override { Note("SetTopologyOnGpu", gpu, nullptr, Slots(topology, 0, 0)); }
    void SetConstantBuffersOnGpu(UINT gpu, UINT stage, UINT first, UINT count, BOOL hasRange,
                                 const tdn::MgpuStageState* stored) override {
        Note("SetConstantBuffersOnGpu", gpu, stored, Slots(stage, first, count) + (hasRange ? ":range" : ""));
    }
    void SetShaderConstantsOnGpu(UINT gpu, UINT stage, const tdn::MgpuConstantsRecord* record) override {
        Note("SetShaderConstantsOnGpu", gpu, record, Slots(stage, 0, 0));
    }
    void SetStreamOutputTargetsOnGpu(UINT gpu, const tdn::MgpuStreamOutRecord* record) override {
        Note("SetStreamOutputTargetsOnGpu", gpu, record);
    }
    void SetRenderStateOnGpu(UINT gpu, const UINT* stateAndValue) override { Note("SetRenderStateOnGpu", gpu, stateAndValue); }
    void SetStateBlockOnGpu(UINT gpu, tdn::MgpuStateBlock* block) override { Note("SetStateBlockOnGpu", gpu, block); }
    UINT FlushOnGpu(UINT gpu, UINT flags, UINT mode) override;
    // A draw with a record is logged (the base body does nothing).
    void DrawOnGpu(UINT gpu, void* args) override {
        if (args) Note("DrawOnGpu", gpu, args);
    }
    // A least translator (every code to itself), none, or one whose self-check fails.
    tdn::MgpuFormatTranslator* CreateFormatTranslator() override;
    enum : UINT { kGoodTranslator, kNoTranslator, kInvalidTranslator };
    UINT TranslatorKind = kGoodTranslator;
    // A pending GPU's vendor device through OpenGpu (its handle, 0 on failure); the flavour's
    // vendor devices closed through CloseGpu.
    UINT CreateGpuDevice(UINT gpu) override;
    UINT DestroyDeviceOnGpu(UINT gpu) override;
    // The device's escapes go to the simulated kernel driver's first adapter.
    UINT Escape(const tdn::MgpuEscapeRequest* request) override;
    std::function<UINT64(UINT)> OpenGpu;
    std::function<void(UINT)> CloseGpu;
    // The device's API as ApiKind gives it (0: the adapter's).
    UINT GetApiKind() override { return ApiKind ? ApiKind : MgpuDevice::GetApiKind(); }
    UINT ApiKind = 0;
    void BeginTeardown() override { Note("BeginTeardown", 0, nullptr); }
    // Resources: each GPU's copy is a block of bytes the test can read, one per handle. Creation
    // fails on the GPUs of FailResourceMask (and answers handle 0); a copy marked busy answers
    // "busy" and refuses do-not-wait maps.
    UINT CreateResourceOnGpu(UINT gpu, void* args) override;
    UINT OpenResourceOnGpu(UINT gpu, void* args) override;
    UINT DestroyResourceOnGpu(UINT gpu, void* args) override;
    void MapOnGpu(UINT gpu, void* args) override;
    void UnmapOnGpu(UINT gpu, void* args) override;
    UINT ResourceIsStagingBusyOnGpu(UINT gpu, void* args) override;
    void ResourceCopyOnGpu(UINT gpu, void* args) override;
    void UploadOnGpu(UINT gpu, void* args) override;
    void ReleaseUploadBlockOnGpu(UINT gpu, void* args) override;
    UINT OfferResourcesOnGpu(UINT gpu, void* args) override;
    UINT ReclaimResourcesOnGpu(UINT gpu, void* args) override;
    UINT AllocateGpuAllocations(void* args) override;
    UINT DeallocateAllocations(void* args) override;
    void UnbindResource(void* args) override { Note("UnbindResource", 0, args); }
    // With DisplayModes set, a display mode on GPU g is logged and DisplayModeResult answers;
    // otherwise the base body.
    UINT SetDisplayModeOnGpu(UINT gpu, void* args) override {
        if (!DisplayModes) return MgpuDevice::SetDisplayModeOnGpu(gpu, args);
        Note("SetDisplayModeOnGpu", gpu, args);
        return DisplayModeResult;
    }
    bool DisplayModes = false;
    UINT DisplayModeResult = 0;
    // The runtime's present data of every resource: PresentData (none: failure).
    UINT GetPresentPrivateData(tdn::MgpuResource* resource, void* buffer, UINT* size) override;
    std::vector<BYTE> PresentData;
    // The bytes of a copy (empty for a handle that is no copy), and its busy mark.
    std::vector<BYTE> CopyBytes(UINT64 handle) const;
    // Overwrites a copy's bytes from its start (false for a handle that is no copy or too
    // many bytes).
    bool WriteCopy(UINT64 handle, const std::vector<BYTE>& bytes);
    void SetBusy(UINT64 handle, bool busy);
    size_t LiveCopies() const;
    UINT FailResourceMask = 0;
    // Called at each vendor destroy, before the copy goes.
    std::function<void(UINT gpu, UINT64 handle)> OnDestroyResource;
    // Values AllocateGpuAllocations gives (0: as many as asked).
    UINT AllocationValueCount = 0;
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

    // Queries on each GPU's vendor device (VendorFuncs[g], GpuDeviceHandles[g]); the vendor's
    // errors reach VendorErrors[g]. Reads answer 0 done, 3 still drawing, 1 failure.
    UINT64 CreateQueryOnGpu(UINT gpu, void* args) override;
    void DestroyQueryOnGpu(UINT gpu, void* args) override;
    void QueryBeginOnGpu(UINT gpu, void* args) override;
    void QueryEndOnGpu(UINT gpu, void* args) override;
    UINT QueryGetDataOnGpu(UINT gpu, void* args) override;
    // Event 4 bytes, occlusion and timestamp 8, timestamp disjoint 16.
    UINT GetQueryDataSize(UINT type) override;
    // Slot 166: the GPUs' timestamp frequencies from TimestampFrequencies when
    // TimestampFrequencyResult is 0; the base's failure while it is not.
    UINT SyncGpusWithEventQuery(void* args) override;
    UINT TimestampFrequencyResult = 1;
    UINT64 TimestampFrequencies[4] = {};
    // Events: both true; timestamp disjoint: disjoint when either is or their frequencies
    // differ; occlusion: the sum; others keep `into`.
    UINT MergeQueryResults(UINT type, void* into, const void* from) override;
    BOOL HasGpuMonitor() override { return GpuMonitor; }
    const D3D10DDI_DEVICEFUNCS* VendorFuncs[4] = {};
    HRESULT* VendorErrors[4] = {};
    BOOL GpuMonitor = FALSE;

    // The device services' slots: the internal resources of the test flavour (TestResource over
    // CreateResourceOnGpu), the copy of a blit record, copies between the GPU copies' bytes,
    // and the trim, marker and acquire/release slots logged (each answers 1 on
    // FailServiceOnGpu, else 0).
    void* CreateInternalResource(void* args) override;
    const tdn::MgpuCopyRecord* BuildBltDescriptor(void* args) override;
    void CopyResourceOnGpu(UINT gpu, void* args) override;
    UINT TrimResidencySetOnGpu(UINT gpu, void* args) override;
    UINT SetMarkerModeOnGpu(UINT gpu, void* args) override;
    UINT SetMarkerOnGpu(UINT gpu, void* args) override;
    void AcquireResourceOnGpu(UINT gpu, void* args) override { Note("AcquireResourceOnGpu", gpu, args); }
    void ReleaseResourceOnGpu(UINT gpu, void* args) override { Note("ReleaseResourceOnGpu", gpu, args); }
    // The handlers' per-GPU slots: while LogHandlerSlots is set each is logged (else the base
    // body runs). ResizeTilePoolOnGpu logs ":size" and answers ResizeAnswers[{gpu, size}] (0
    // without an entry); GetMipPackingOnGpu writes MipPackingAnswers[gpu] into the outs it is
    // given (":outs" the number of them); the extension commands answer ExtensionAnswers[gpu]
    // (9/1 logs its running index).
    void ResolveSubresourceOnGpu(UINT gpu, void* args) override {
        if (!Logged("ResolveSubresourceOnGpu", gpu, args)) MgpuDevice::ResolveSubresourceOnGpu(gpu, args);
    }
    void CopyStructureCountOnGpu(UINT gpu, void* args) override {
        if (!Logged("CopyStructureCountOnGpu", gpu, args)) MgpuDevice::CopyStructureCountOnGpu(gpu, args);
    }
    void DiscardOnGpu(UINT gpu, void* args) override {
        if (!Logged("DiscardOnGpu", gpu, args)) MgpuDevice::DiscardOnGpu(gpu, args);
    }
    void UpdateTileMappingsOnGpu(UINT gpu, void* args) override {
        if (!Logged("UpdateTileMappingsOnGpu", gpu, args)) MgpuDevice::UpdateTileMappingsOnGpu(gpu, args);
    }
    void CopyTileMappingsOnGpu(UINT gpu, void* args) override {
        if (!Logged("CopyTileMappingsOnGpu", gpu, args)) MgpuDevice::CopyTileMappingsOnGpu(gpu, args);
    }
    void CopyTilesOnGpu(UINT gpu, void* args) override {
        if (!Logged("CopyTilesOnGpu", gpu, args)) MgpuDevice::CopyTilesOnGpu(gpu, args);
    }
    void UpdateTilesOnGpu(UINT gpu, void* args) override {
        if (!Logged("UpdateTilesOnGpu", gpu, args)) MgpuDevice::UpdateTilesOnGpu(gpu, args);
    }
    void TiledResourceBarrierOnGpu(UINT gpu, void* args) override {
        if (!Logged("TiledResourceBarrierOnGpu", gpu, args)) MgpuDevice::TiledResourceBarrierOnGpu(gpu, args);
    }
    void GetMipPackingOnGpu(UINT gpu, void* args) override;
    UINT ResizeTilePoolOnGpu(UINT gpu, void* args) override;
    void DxExtCmd4Sub1OnGpu(UINT gpu, void* args) override {
        if (!Logged("DxExtCmd4Sub1OnGpu", gpu, args)) MgpuDevice::DxExtCmd4Sub1OnGpu(gpu, args);
    }
    UINT DxExtCmd4Sub2OnGpu(UINT gpu, void* args) override {
        return Logged("DxExtCmd4Sub2OnGpu", gpu, args) ? ExtensionAnswer(gpu) : MgpuDevice::DxExtCmd4Sub2OnGpu(gpu, args);
    }
    HRESULT DxExtCmd9Sub1OnGpu(UINT gpu, void* args) override;
    UINT DxExtCmd18Sub0OnGpu(UINT gpu, void* args) override {
        return Logged("DxExtCmd18Sub0OnGpu", gpu, args) ? ExtensionAnswer(gpu) : MgpuDevice::DxExtCmd18Sub0OnGpu(gpu, args);
    }
    HRESULT DxExtCmd23Sub1OnGpu(UINT gpu, void* args) override {
        return Logged("DxExtCmd23Sub1OnGpu", gpu, args) ? HRESULT(ExtensionAnswer(gpu)) : MgpuDevice::DxExtCmd23Sub1OnGpu(gpu, args);
    }
    HRESULT DxExtCmd23Sub2OnGpu(UINT gpu, void* args) override {
        return Logged("DxExtCmd23Sub2OnGpu", gpu, args) ? HRESULT(ExtensionAnswer(gpu)) : MgpuDevice::DxExtCmd23Sub2OnGpu(gpu, args);
    }
    std::map<std::pair<UINT, UINT64>, UINT> ResizeAnswers;
    UINT MipPackingAnswers[4][2] = {};
    UINT ExtensionAnswers[4] = {};
    bool LogHandlerSlots = false;

    UINT InternalResourcesMade = 0;
    UINT FailInternalResource = 0;
    // Bit n: the (n+1)-th internal resource asked for from now fails; the mask moves on by one
    // each time one is asked for.
    UINT FailInternalResourceMask = 0;
    UINT FailServiceOnGpu = 0xFFFFFFFFu;
    tdn::MgpuCopyRecord BlitRequest = {};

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
    // ":stage:first:count" of a call.
    static std::string Slots(UINT stage, UINT first, UINT count);
    UINT64 Created(const char* name, UINT gpu, const void* args);
    void Note(const char* name, UINT gpu, const void* args, const std::string& more = "");
    // Notes the call while the handler slots are logged; false (nothing noted) otherwise.
    bool Logged(const char* name, UINT gpu, const void* args, const std::string& more = "") {
        if (!LogHandlerSlots) return false;
        Note(name, gpu, args, more);
        return true;
    }
    UINT ExtensionAnswer(UINT gpu) const { return gpu < 4 ? ExtensionAnswers[gpu] : 1; }

    struct VendorCopy {
        std::vector<BYTE> Bytes;
        std::vector<UINT> Offsets;  // per subresource
        std::vector<UINT> RowPitches;
        std::vector<UINT> DepthPitches;
        bool Busy = false;
    };
    UINT64 MakeCopy(UINT gpu, tdn::MgpuResource* resource, const tdn::MgpuInitialData* data);
    VendorCopy* FindCopy(UINT64 handle);

    RuntimeSide runtime_;
    mutable std::mutex copiesLock_;
    std::map<UINT64, VendorCopy> copies_;
    UINT64 copySerial_ = 0;
    mutable std::mutex lock_;
    std::vector<std::string> calls_;
    UINT64 serial_ = 0;
};

// A flavour device over a bare multi-GPU adapter of `gpus` GPUs (all in its mask), for tests that
// need no cross-GPU services.
struct FlavourOnAdapter {
    explicit FlavourOnAdapter(UINT gpus);
    ~FlavourOnAdapter();
    FlavourOnAdapter(const FlavourOnAdapter&) = delete;
    FlavourOnAdapter& operator=(const FlavourOnAdapter&) = delete;
    // Every call logged so far, and the log emptied.
    std::vector<std::string> TakeCalls();

    tdn::MgpuAdapter* adapter = nullptr;
    TestDevice* device = nullptr;
};

}  // namespace coretest
