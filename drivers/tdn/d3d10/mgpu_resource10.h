// The Direct3D 10/11 resource and allocation classes.
//
// MgpuResource10 turns the runtime's creation arguments into the API-neutral description,
// builds the resource from a creation record or from the runtime's open arguments of a shared
// resource, answers the base class's flavour slots, and rebuilds for each GPU's vendor driver
// the creation arguments that make the resource there. MgpuExtResource10 is the same class for
// resources made with an extension header in their initial data.
//
// MgpuAllocation10 keeps the copies of private driver data that let one GPU's allocation be
// opened on another GPU.
#pragma once

#include "core/mgpu_resource.h"
#include "ddi/d3d10umddi.h"
#include "ddi/dxgiddi.h"

namespace tdn {

class MgpuDevice10;

// The creation record of the CreateResource entries: the description, then the runtime's mip
// list and the words the description has no place for.
struct ResourceCreateRecord10 {
    MgpuResourceDesc Desc;
    const D3D10DDI_MIPINFO* MipInfoList;
    UINT MiscFlags;
    UINT SampleCount;
    UINT SampleQuality;
    UINT DecoderBufferType;
    const DXGI_DDI_PRIMARY_DESC* PrimaryDesc;
};

// The description's flavour words.
inline UINT& DescByteStride(MgpuCommonDesc& d) { return d.FlavourWord52; }
inline UINT& DescRefreshNumerator(MgpuCommonDesc& d) { return d.FlavourWords[2]; }
inline UINT& DescRefreshDenominator(MgpuCommonDesc& d) { return d.FlavourWords[3]; }
inline UINT& DescTextureLayout(MgpuCommonDesc& d) { return d.FlavourWords[4]; }

// Bind flags to PropertyFlags and back.
UINT BindFlagsToPropertyFlags10(UINT bindFlags);
UINT PropertyFlagsToBindFlags10(UINT propertyFlags);

// Fills the description's first 88 bytes from the runtime's creation arguments.
void ConvertCreateResourceArgs10(MgpuDevice10* device, const D3D11DDIARG_CREATERESOURCE* args,
                                 MgpuResourceDesc* desc);

// The vendor data words the layer reads in an opened allocation's private data (offsets into
// the vendor's data, after a header where one is present).
constexpr UINT kVendorSubresourceCount = 136;
constexpr UINT kVendorChecksum = 140;
constexpr UINT kVendorFlags2 = 144;
constexpr UINT kVendorOpenFlags = 200;
// The vendor's description of an opened resource: {flags, buffer width, sample count, array
// size, mip levels} at +208, then the 288-byte per-subresource records at +228.
constexpr UINT kVendorDescription = 208;
constexpr UINT kVendorRecords = 228;

class MgpuAllocation10;

// The vendor handles of one GPU whose identities rotate, in list order.
struct RotateIdentitiesArgs10 {
    UINT Count;
    UINT64 Handles[4];
};

class MgpuResource10 : public MgpuResource {
public:
    // A new resource from a creation record; null (nothing left behind) on failure, with the
    // reason in *result when given.
    static MgpuResource10* Create(MgpuDevice10* device, const ResourceCreateRecord10* record, UINT64 runtimeHandle,
                                  HRESULT* result = nullptr);
    // A new resource made empty for Open.
    static MgpuResource10* MakeForOpen();
    // Builds the resource from the runtime's open arguments; the caller destroys the object when
    // the result is not S_OK.
    HRESULT Open(MgpuDevice10* device, const D3D10DDIARG_OPENRESOURCE* args, UINT64 runtimeHandle);

    void* GetAllocationRef(UINT gpu, UINT subresource, void* out) override;
    void RotateIdentities(MgpuDevice* device, UINT gpu, UINT count) override;
    void SwapIdentities(MgpuDevice* device, UINT gpuMask, UINT count, MgpuResource* other) override;
    UINT FlavourHook() override { return MiscFlags; }
    void DeletingDestructor(UINT flags) override;
    MgpuAllocation* CreateAllocation(MgpuDevice* device) override;
    UINT ReleaseAllocation(MgpuDevice* device, MgpuAllocation* allocation) override;
    UINT GetOpenedMipLevels(const void* openArgs) override;
    void* CreateCompanion(MgpuDevice* device, const MgpuResourceDesc* desc) override;
    MgpuAllocation* OpenAllocationList(MgpuDevice* device, const void* openArgs) override;
    UINT* PresentAllocationHandleSlot() override { return &PresentAllocationHandle; }

    // Fields after the base's, in order.
    UINT MiscFlags = 0;
    UINT SampleCount = 0;
    UINT SampleQuality = 0;
    DXGI_DDI_PRIMARY_DESC* PrimaryDesc = nullptr;
    UINT DecoderBufferType = 0;
    // The mip list of the creation record (the companion's creation reads it again).
    const D3D10DDI_MIPINFO* CreationMipList = nullptr;
    UINT PresentAllocationHandle = 0;

    // On zero-filled private-heap memory only (Create, MakeForOpen).
    MgpuResource10() = default;

protected:
    ~MgpuResource10() override;

    // The creation's steps after construction; S_OK or the failure.
    HRESULT InitCreated(MgpuDevice10* device, const ResourceCreateRecord10* record, UINT64 runtimeHandle);
};

class MgpuExtResource10 final : public MgpuResource10 {
public:
    static MgpuExtResource10* Create(MgpuDevice10* device, const ResourceCreateRecord10* record, UINT64 runtimeHandle,
                                     HRESULT* result = nullptr);
    UINT IsExtensionResource() override { return 1; }
    void DeletingDestructor(UINT flags) override;

    void* ExtensionBlocks[4] = {};
    BYTE* CommandBlock = nullptr;  // 32 bytes beginning with "QELX"; null when none was asked for

    MgpuExtResource10() = default;

private:
    ~MgpuExtResource10() override;
};

// The per-GPU private-data copies of an allocation kept for the other GPUs.
struct PerGpuPrivateData10 {
    BYTE* HeaderBlocks[4];
    UINT HeaderBlockSizes[4];
    BYTE* ResourceBlocks[4];
    UINT ResourceBlockSizes[4];
};

// One D3DDDI_ALLOCATIONINFO as kept by the allocation (the data is an owned copy).
struct SavedAllocationInfo10 {
    D3DKMT_HANDLE hAllocation;
    const void* pSystemMem;
    void* pPrivateDriverData;
    UINT PrivateDriverDataSize;
    UINT VidPnSourceId;
    UINT Flags;
};
static_assert(sizeof(SavedAllocationInfo10) == 40, "40 bytes");

class MgpuAllocation10 final : public MgpuAllocation {
public:
    // Zero-filled, from the resource's description; null on failure.
    static MgpuAllocation10* Make(MgpuDevice* device, MgpuResource10* resource);

    void SetGpuPrivateData(const void* allocateArgs, UINT gpu) override;
    UINT OpenOnGpu(MgpuDevice* device, UINT gpu, const void* openArgs, UINT index) override;
    void SwapIdentities(MgpuDevice* device, UINT gpuMask, MgpuAllocation* other) override;
    void DeletingDestructor(UINT flags) override;
    const void* GetOpenArgs() override;
    void FreeOpenArgs() override;
    BOOL IsDynamic() override { return Usage == kUsageDynamic; }
    void SwapQopMappings(MgpuDevice* device, MgpuAllocation* other, UINT gpu) override;

    // The runtime allocation callback's arguments (D3DDDICB_ALLOCATE) of GPU gpu's creation.
    void SaveAllocationInfo(const D3DDDICB_ALLOCATE* args, UINT gpu);
    // The vendor's first allocation block replaced by a layer block that also carries the kept
    // allocation data; nothing changes without memory.
    void AppendLayerPrivateData(D3DDDICB_ALLOCATE* args);

    // Own fields, in order.
    D3D10DDIARG_OPENRESOURCE* OpenArgs = nullptr;
    SavedAllocationInfo10 SavedAllocationInfo = {};
    BYTE* SavedResourceData = nullptr;
    UINT SavedResourceDataSize = 0;
    DXGI_DDI_PRIMARY_DESC* PrimaryDesc = nullptr;
    const void* VendorAllocationData = nullptr;
    UINT VendorAllocationDataSize = 0;

    MgpuAllocation10() = default;

private:
    ~MgpuAllocation10() override;
};

// The vendor creation arguments of one GPU's copy (every array on the private heap); null
// when any block cannot be made.
D3D11DDIARG_CREATERESOURCE* BuildGpuCreateArgs10(MgpuResource10* resource, MgpuDevice10* device,
                                                 MgpuAllocation* allocation, const MgpuInitialData* initialData);
void FreeGpuCreateArgs10(D3D11DDIARG_CREATERESOURCE* args);

// Slot 133's view of the caller's open arguments: with the open-blocks trailer flag, the first
// allocation's data points at its fifth block (64 + w0 + w1 + w2 + w3, size w4) when that block
// lies inside the data; otherwise nothing changes.
void RepointOpenedPrivateData(D3D10DDIARG_OPENRESOURCE* args);

// The resource's handle on GPU g, for the dispatch's resolver.
UINT64 ResourceHandleOnGpu10(void* resource, MgpuDevice* device, UINT gpu);
// Registers the resource resolver and the upload services with the per-GPU dispatch.
void RegisterResourceServices10();

}  // namespace tdn
