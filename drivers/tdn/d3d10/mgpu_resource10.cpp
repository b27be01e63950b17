/*
 * Implements the D3D10/11 layer of multi-GPU resources: it turns runtime create and open arguments
 * into one internal description, builds the subresource table, and hands the result to the shared
 * Init. A resource borrows its runtime arguments but owns its copied primary description, which
 * its allocations point at without owning. Allocations hold one vendor handle per GPU, plus saved
 * private data framed by a fixed-size header or trailer record, so that a later open can tell
 * which GPU each block belongs to. The remaining functions rebuild vendor creation arguments from
 * a resource and register resource callbacks with the dispatch.
 */
#include "d3d10/mgpu_resource10.h"

#include "adapter/private_data.h"
#include "base/heap.h"
#include "core/mgpu_policy.h"
#include "core/mgpu_state_block.h"
#include "d3d10/format_translator.h"
#include "d3d10/gpu_dispatch10.h"
#include "d3d10/gpu_replay10.h"
#include "d3d10/mgpu_device10.h"
#include "settings/mgpu_settings.h"

#include <cstring>
#include <new>
#include <utility>

namespace tdn {

namespace {

struct FlagPair {
    UINT From, To;
};

// Bind flags and PropertyFlags: the low eight pass unchanged; the rest by these pairs.
constexpr FlagPair kBindToProperty[] = {
    {0x4, 0x8004}, {0x100, 0x820}, {0x200, 0x1000000}, {0x800, 0x2000000}, {0x400, 0x4000000}};
// 0x4 needs no pair here because it lies in the low eight bits that pass straight through. Bit
// 0x8000 has no pair either and is dropped, so 0x8004 comes back as 0x4.
constexpr FlagPair kPropertyToBind[] = {
    {0x800, 0x100}, {0x1000000, 0x200}, {0x2000000, 0x800}, {0x4000000, 0x400}};

// Returns null when the heap is exhausted, so callers test the result. The zero fill is relied on:
// cleanup paths find null in pointers that were not filled yet.
void* ZeroedBlock(SIZE_T bytes) {
    void* p = PrivateHeapAlloc(bytes);
    if (p) std::memset(p, 0, bytes);
    return p;
}

// Placement new on private heap memory: such an object must not be ended with plain delete.
// DeletingDestructor with bit 0 set is the matching release.
template <typename T>
T* NewOnPrivateHeap() {
    void* memory = ZeroedBlock(sizeof(T));
    return memory ? ::new (memory) T() : nullptr;
}

// Copies byte by byte because private data blocks carry no alignment promise. The caller checks
// the bounds.
UINT ReadU32(const void* base, UINT offset) {
    UINT v;
    std::memcpy(&v, static_cast<const BYTE*>(base) + offset, sizeof v);
    return v;
}

// A copy of the trailer of the open arguments' resource-level block (the runtime's block need
// not be aligned); null when the block holds fewer than 64 bytes.
struct TrailerCopy {
    PrivateDataTrailer Record;
    bool Present = false;
    const PrivateDataTrailer* operator->() const { return &Record; }
    explicit operator bool() const { return Present; }
};

// The trailer is the last record of the block, so its place follows from the block size: a
// 200-byte block is read from offset 136. Null arguments are accepted and give an absent trailer,
// which lets callers test the result before they touch args.
TrailerCopy TrailerOf(const D3D10DDIARG_OPENRESOURCE* args) {
    TrailerCopy t = {};
    if (!args || !args->pPrivateDriverData || args->PrivateDriverDataSize < kPrivateDataRecordBytes) return t;
    std::memcpy(&t.Record, static_cast<const BYTE*>(args->pPrivateDriverData) + args->PrivateDriverDataSize -
                               kPrivateDataRecordBytes,
                sizeof t.Record);
    t.Present = true;
    return t;
}

// One open allocation's vendor data, after its header in the per-allocation form.
struct VendorData {
    const BYTE* Data = nullptr;
    // Data and Size already exclude the header, so offsets given to Word count from the start of
    // the vendor's bytes. Word widens the offset to 64 bits so that adding 4 cannot wrap past the
    // size test.
    UINT Size = 0;
    // The u32 at the offset, 0 when the data does not reach it.
    UINT Word(UINT offset) const { return Data && UINT64(offset) + 4 <= Size ? ReadU32(Data, offset) : 0; }
};

// In the per-allocation form a 300-byte block yields 236 vendor bytes starting at offset 64. A
// block too short for the header yields no data, which Word then reads as zeros.
VendorData VendorDataOf(const D3D10DDI_OPENALLOCATIONINFO& info, bool perAllocation) {
    VendorData v;
    if (!info.pPrivateDriverData) return v;
    const UINT skip = perAllocation ? kPrivateDataRecordBytes : 0;
    if (info.PrivateDriverDataSize < skip) return v;
    v.Data = static_cast<const BYTE*>(info.pPrivateDriverData) + skip;
    v.Size = info.PrivateDriverDataSize - skip;
    return v;
}

// A copy of the header of an open allocation in the per-allocation form; false when absent
// (short data or no present bit). Its GpuIndex is checked by the callers.
bool HeaderOf(const D3D10DDI_OPENALLOCATIONINFO& info, PrivateDataHeader* out) {
    if (!info.pPrivateDriverData || info.PrivateDriverDataSize < kPrivateDataRecordBytes) return false;
    std::memcpy(out, info.pPrivateDriverData, sizeof *out);
    return (out->Flags & kHeaderPresent) != 0;
}

// Without a translator the result is 0, which is DXGI_FORMAT_UNKNOWN.
UINT DdiFormatToDxgi(MgpuDevice10* device, INT format) {
    return device->FormatTranslator ? device->FormatTranslator->MapFormat(UINT(format)) : 0u;
}

// The 288-byte records of the vendor description; null when the data does not hold them all.
const MgpuOpenedRecord* VendorRecords(const VendorData& v, UINT count) {
    // The end is computed in 64 bits because the count comes from the data itself: 0x1000000
    // records of 288 bytes would wrap a 32-bit size and pass the test. The returned pointer may be
    // unaligned, so Open copies the records before they are read.
    if (!count) return nullptr;
    const UINT64 end = UINT64(kVendorRecords) + UINT64(count) * sizeof(MgpuOpenedRecord);
    if (!v.Data || end > v.Size) return nullptr;
    return reinterpret_cast<const MgpuOpenedRecord*>(v.Data + kVendorRecords);
}

}  // namespace

// Bind 0x104 keeps nothing through the 0xFB mask, then gains 0x8004 from the 0x4 pair and 0x820
// from the 0x100 pair, giving 0x8824.
UINT BindFlagsToPropertyFlags10(UINT bind) {
    UINT p = bind & 0xFBu;  // 0x4 comes through its pair
    for (const FlagPair& f : kBindToProperty) {
        if (bind & f.From) p |= f.To;
    }
    return p;
}

// Property bits outside the low eight and the four pairs are dropped, so internal marks such as
// 0x2000 do not reach the vendor's bind flags.
UINT PropertyFlagsToBindFlags10(UINT properties) {
    UINT b = properties & 0xFFu;
    for (const FlagPair& f : kPropertyToBind) {
        if (properties & f.From) b |= f.To;
    }
    return b;
}

// Fills the common part of the description from the runtime's arguments. The property flags are
// settled first because usage, rotation, format and sharing decisions further down test them. The
// clear covers kCommonDescBytes, so every common field not assigned here ends as zero.
void ConvertCreateResourceArgs10(MgpuDevice10* device, const D3D11DDIARG_CREATERESOURCE* a, MgpuResourceDesc* desc) {
    std::memset(desc, 0, kCommonDescBytes);
    MgpuCommonDesc& d = *desc;
    d.PropertyFlags = BindFlagsToPropertyFlags10(a->BindFlags);
    if (a->pPrimaryDesc) d.PropertyFlags |= kResPrimary;
    if (a->MiscFlags & 0x2u) d.PropertyFlags |= kResShared;
    if (a->MiscFlags & 0x8u) d.PropertyFlags |= 0x8000000u;
    if (a->MiscFlags & 0x8000u) d.PropertyFlags |= 0x80000000u;
    if (a->MiscFlags & 0x4000u) d.ResourceFlags |= 1u;
    if (a->MiscFlags & 0x20000u) d.ResourceFlags |= kResFlagSharedSingle;
    // Applies to presentable resources: the bit is set for an array of exactly two slices, or
    // while the current state block has a nonzero ExtensionState. A device without a current state
    // block is allowed.
    if (d.PropertyFlags & kResPresent) {
        const MgpuStateBlock* block = device->CurrentStateBlock;
        if (a->ArraySize == 2 || (block && block->ExtensionState != 0)) d.PropertyFlags |= 0x20000000u;
    }
    d.Usage = a->Usage;
    d.ResourceDimension = UINT(a->ResourceDimension);
    if (a->MapFlags & D3D10_DDI_CPU_ACCESS_WRITE) d.CpuAccess |= 2u;
    if (a->MapFlags & D3D10_DDI_CPU_ACCESS_READ) d.CpuAccess |= 1u;
    d.Format = INT(DxgiFormatToDdiFormat(a->Format));
    d.SampleCount = a->SampleDesc.Count;
    d.MipLevels = a->MipLevels;
    d.ArraySize = a->ArraySize;
    // The top mip gives the extents. Without a mip list width, height and depth stay 0 from the
    // clear.
    if (a->pMipInfoList) {
        d.Width = a->pMipInfoList[0].TexelWidth;
        d.Height = a->pMipInfoList[0].TexelHeight;
        d.Depth = a->pMipInfoList[0].TexelDepth;
    }
    // A resource without a primary description gets the no-source marker instead of 0, since 0 is
    // a valid source id. Its rotation is 1 (identity) when it can be presented and 0 (unspecified)
    // otherwise.
    if (!a->pPrimaryDesc) {
        d.VidPnSourceId = kNoVidPnSource;
        d.Rotation = (d.PropertyFlags & kResPresent) ? 1u : 0u;
        d.PropertyFlags &= ~0x10000000u;
    } else {
        const DXGI_DDI_PRIMARY_DESC& p = *a->pPrimaryDesc;
        d.VidPnSourceId = p.VidPnSourceId;
        d.Rotation = UINT(p.ModeDesc.Rotation);
        DescRefreshNumerator(d) = p.ModeDesc.RefreshRate.Numerator;
        DescRefreshDenominator(d) = p.ModeDesc.RefreshRate.Denominator;
        if (p.Flags & 0x2u) d.PropertyFlags |= 0x10000000u;
        else d.PropertyFlags &= ~0x10000000u;
    }
    // Bit 0x2000 is recomputed from scratch: cleared first, then set when GPU 0 is not foreign and
    // the resource is staging, dynamic with one of the low three property bits, or default usage
    // with CPU access.
    d.PropertyFlags &= ~0x2000u;
    if (!IsGpu0Foreign(device)) {
        if (d.Usage == kUsageStaging || (d.Usage == kUsageDynamic && (d.PropertyFlags & 0x7u)) ||
            (d.Usage == kUsageDefault && d.CpuAccess)) {
            d.PropertyFlags |= 0x2000u;
        }
    }
    // Placed after the 0x2000 decision on purpose of order: that decision sees the usage the
    // runtime asked for, not the dynamic usage forced here. Moving this block up would change the
    // bit for constant buffers.
    if ((d.PropertyFlags & kResConstantBuffer) && device->EpMtQueue &&
        device->SettingsWord(MgpuSettings::EpMtConstantBufferViaMap) != 0) {
        d.Usage = kUsageDynamic;
        d.CpuAccess |= 2u;
    }
    // Swaps format 31 for 32 on present or primary resources when the setting is 1. Bit 2 of
    // ResourceFlags records the swap, and InitCreated reads it to bring the copied primary mode's
    // format into line.
    if ((d.PropertyFlags & (kResPresent | kResPrimary)) && d.Format == 31 &&
        device->SettingsWord(MgpuSettings::ResourceDescWord115) == 1) {
        d.Format = 32;
        d.ResourceFlags |= 1u << 2;
    }
    // The shared-single mark is not enough for bit 7: the masked property bits must equal
    // kResShared exactly, and a policy must exist and report AFR as enabled.
    if ((d.ResourceFlags & kResFlagSharedSingle) && (d.PropertyFlags & 0x10100u) == kResShared && device->Policy &&
        device->Policy->IsAfrEnabled() == 1) {
        d.ResourceFlags |= kResFlagBit7;
    }
}

// --- MgpuResource10 -----------------------------------------------------------------------------

MgpuResource10::~MgpuResource10() {
    // The resource owns this copy. Allocations made by MgpuAllocation10::Make hold the same
    // pointer and do not free it, so they must not read it after this point.
    PrivateHeapFree(PrimaryDesc);
    PrimaryDesc = nullptr;
}

// Bit 0 of flags decides whether the memory goes too; without it the object is torn down in place.
// The destructor is called explicitly because the memory came from the private heap.
void MgpuResource10::DeletingDestructor(UINT flags) {
    this->~MgpuResource10();
    if (flags & 1u) PrivateHeapFree(this);
}

MgpuResource10* MgpuResource10::MakeForOpen() { return NewOnPrivateHeap<MgpuResource10>(); }

// Any result other than S_OK counts as failure: the partly built object is destroyed and null is
// returned, with the code left in result when the caller passed one.
MgpuResource10* MgpuResource10::Create(MgpuDevice10* device, const ResourceCreateRecord10* record,
                                       UINT64 runtimeHandle, HRESULT* result) {
    MgpuResource10* r = NewOnPrivateHeap<MgpuResource10>();
    const HRESULT hr = r ? r->InitCreated(device, record, runtimeHandle) : E_OUTOFMEMORY;
    if (result) *result = hr;
    if (hr != S_OK && r) {
        r->Destroy(device);
        r = nullptr;
    }
    return r;
}

// Copies what later calls need out of the record, builds the subresource table, then runs Init,
// which reads the finished table. The object may be left half filled on failure; Create cleans it
// up.
HRESULT MgpuResource10::InitCreated(MgpuDevice10* device, const ResourceCreateRecord10* record, UINT64 runtimeHandle) {
    if (!record) return E_INVALIDARG;
    RuntimeHandle = runtimeHandle;
    MiscFlags = record->MiscFlags;
    SampleCount = record->SampleCount;
    SampleQuality = record->SampleQuality;
    // The pointer is kept, not the list. CreateCompanion reads it again, so the caller's array has
    // to be alive whenever a companion is made.
    CreationMipList = record->MipInfoList;
    if (IsDdiInterfaceAtLeast(device->DdiInterface, 3)) DecoderBufferType = record->DecoderBufferType;
    if (record->PrimaryDesc) {
        PrimaryDesc = static_cast<DXGI_DDI_PRIMARY_DESC*>(PrivateHeapAlloc(sizeof(DXGI_DDI_PRIMARY_DESC)));
        // Running out of memory here does not fail the creation. PrimaryDesc then stays null, and
        // BuildGpuCreateArgs10 passes a zeroed primary description in its place.
        if (PrimaryDesc) {
            *PrimaryDesc = *record->PrimaryDesc;
            // Bit 2 means ConvertCreateResourceArgs10 replaced the format, so the mode's format is
            // retranslated from the description to keep the two in agreement.
            if (record->Desc.ResourceFlags & (1u << 2)) {
                PrimaryDesc->ModeDesc.Format = DXGI_FORMAT(DdiFormatToDxgi(device, record->Desc.Format));
            }
        }
    }
    const MgpuResourceDesc& D = record->Desc;
    if (!(D.PropertyFlags & kResFromObject)) {
        // Multiplied in 64 bits so that large mip and array counts cannot wrap below the limit. A
        // zero count, an excessive count and a missing mip list are reported with the same code as
        // a failed allocation.
        const UINT64 count = UINT64(D.MipLevels) * D.ArraySize;
        if (count == 0 || count > kMaxOpenedSubresources || !record->MipInfoList) return E_OUTOFMEMORY;
        Subresources = static_cast<MgpuSubresource*>(ZeroedBlock(sizeof(MgpuSubresource) * count));
        if (!Subresources) return E_OUTOFMEMORY;
        SubresourceCount = UINT(count);
        for (UINT a = 0; a < D.ArraySize; ++a) {
            for (UINT m = 0; m < D.MipLevels; ++m) {
                // Subresources run mip by mip within each array slice: with 10 mips, slice 2 mip 3
                // is entry 23. All slices share the extents of the one mip list.
                const UINT i = a * D.MipLevels + m;
                MgpuSubresource& s = Subresources[i];
                s.Width = record->MipInfoList[m].TexelWidth;
                s.Height = record->MipInfoList[m].TexelHeight;
                s.Depth = record->MipInfoList[m].TexelDepth;
                SetSubresourcePitch(&s, i, D.Format);
            }
        }
    }
    // The resource's Init reports success as 0, the opposite of the allocation's Init used in
    // MgpuAllocation10::Make. Null open arguments mark this as a creation.
    if (Init(device, &D, nullptr) != 0) return E_FAIL;
    // Publishes GPU 0's allocation reference for presenting. It is withheld when the resource
    // works through an allocation list, or is a single-subresource shared surface that is also
    // primary or carries bit 7.
    if ((Desc.PropertyFlags & kResPresent) && CurrentAllocation && !(Desc.ResourceFlags & kResFlagAllocationList)) {
        const bool sharedSingle = (Desc.PropertyFlags & kResShared) && SubresourceCount == 1 &&
                                  (Desc.ResourceFlags & kResFlagSharedSingle) &&
                                  ((Desc.PropertyFlags & kResPrimary) || (Desc.ResourceFlags & kResFlagBit7));
        if (!sharedSingle) PresentAllocationHandle = CurrentAllocation->AllocationRefs[0];
    }
    return S_OK;
}

// Builds a description of a resource made elsewhere, then runs the same Init as creation. With a
// foreign GPU 0 the description comes from an escape call; otherwise it is decoded from the
// vendor's private data. The trailer flags choose between one header per allocation and one
// trailer for the resource.
HRESULT MgpuResource10::Open(MgpuDevice10* device, const D3D10DDIARG_OPENRESOURCE* args, UINT64 runtimeHandle) {
    RuntimeHandle = runtimeHandle;
    if (!args || args->NumAllocations == 0 || !args->pOpenAllocationInfo) return E_INVALIDARG;
    MgpuResourceDesc D = {};
    const TrailerCopy trailer = TrailerOf(args);
    const UINT trailerFlags = trailer ? trailer->Flags : 0u;
    const D3D10DDI_OPENALLOCATIONINFO& first = args->pOpenAllocationInfo[0];
    // Capped at kAllocMaxGpus because GPU indexes accepted below are used as positions in arrays
    // and masks of that size.
    const UINT gpus = device->GpuCount() < kAllocMaxGpus ? device->GpuCount() : kAllocMaxGpus;

    HRESULT hr;
    if (IsGpu0Foreign(device)) {
        // Rotation is the low four bits of the trailer's mode word; without a valid primary it
        // falls back to 1, identity.
        const UINT rotation = (trailerFlags & kTrailerPrimaryValid) ? (trailer->PrimaryModeBits & 0xFu) : 1u;
        D.Rotation = rotation;
        hr = DescribeOpenedByEscape(device, first.hAllocation, (trailerFlags & kTrailerPrimaryValid) ? TRUE : FALSE, 0,
                                    0, 0, &D);
    } else {
        const bool perAllocation = (trailerFlags & kTrailerPerAllocation) != 0;
        // The vendor's resource-wide fields are taken from the first allocation. Fields its data
        // does not reach read as 0, so the flag tests below fail quietly on short data.
        const VendorData v = VendorDataOf(first, perAllocation);
        const UINT vendorCount = v.Word(kVendorSubresourceCount);
        const UINT vendorFlags = v.Word(kVendorOpenFlags);
        if (perAllocation) {
            // Collects which GPUs own an allocation. Entries without a header are skipped, and the
            // index is checked before it is used as a shift count.
            UINT mask = 0;
            for (UINT i = 0; i < args->NumAllocations; ++i) {
                PrivateDataHeader h;
                if (!HeaderOf(args->pOpenAllocationInfo[i], &h)) continue;
                // A header naming a GPU the device does not have makes the data unusable.
                if (h.GpuIndex >= gpus) return E_INVALIDARG;
                mask |= 1u << h.GpuIndex;
            }
            D.OpenedGpuMask = mask;
            // Shared across GPUs means at least two distinct ones in the mask. Bit 7 is added when
            // there are more allocations than GPUs and vendor bit 0 is clear: mask 0x3 with four
            // allocations qualifies, with two it does not.
            if (GpuBits(mask) > 1 && vendorCount != 0 && !(vendorFlags & (1u << 5))) {
                D.ResourceFlags |= kResFlagSharedSingle;
                if (!(vendorFlags & 1u) && args->NumAllocations > GpuBits(mask)) D.ResourceFlags |= kResFlagBit7;
            }
        } else {
            // Data without a trailer is taken as belonging to GPU 0.
            const UINT index = trailer ? trailer->GpuIndex : 0u;
            if (index >= gpus) return E_INVALIDARG;
            D.OpenedGpuMask = 1ull << index;
            if (vendorCount != 0 && (vendorFlags & 1u) && (v.Word(kVendorFlags2) & (1u << 22))) {
                D.ResourceFlags |= kResFlagSharedSingle;
            }
        }
        // The vendor's description of the resource.
        MgpuOpenedInfo info = {};
        info.Flags = v.Word(kVendorDescription);
        info.BufferWidth = v.Word(kVendorDescription + 4);
        info.SampleCount = v.Word(kVendorDescription + 8);
        info.ArraySize = v.Word(kVendorDescription + 12);
        info.MipLevels = v.Word(kVendorDescription + 16);
        info.Flags2 = v.Word(kVendorFlags2);
        info.VendorFlags = vendorFlags;
        info.RecordCount = vendorCount;
        const MgpuOpenedRecord* records = VendorRecords(v, vendorCount);
        if (vendorCount && !records) return E_INVALIDARG;  // counts the data cannot hold
        // The records are read from an aligned copy: the runtime's data need not be aligned.
        MgpuOpenedRecord* copy = nullptr;
        // The size cannot overflow: VendorRecords has already proved that this many records fit
        // inside the 32-bit data size. With no records the copy stays null and the record count is
        // 0.
        if (records) {
            copy = static_cast<MgpuOpenedRecord*>(PrivateHeapAlloc(sizeof(MgpuOpenedRecord) * vendorCount));
            if (!copy) return E_OUTOFMEMORY;
            std::memcpy(copy, records, sizeof(MgpuOpenedRecord) * vendorCount);
        }
        info.Records = copy;
        TranslateOpenedResource(device, args, &info, &D);
        // Mirrors ConvertCreateResourceArgs10, which maps misc flag 0x8000 to this property bit.
        // MiscFlags is what BuildGpuCreateArgs10 later passes to the vendor.
        if (D.PropertyFlags & 0x80000000u) MiscFlags |= 0x8000u;
        hr = BuildOpenedSubresources(device, &info, &D);
        PrivateHeapFree(copy);
    }
    // Tested after the record copy is released, so a failed build does not leak it.
    if (hr != S_OK) return hr;
    if (trailerFlags & kTrailerPrimaryValid) {
        // Rebuilds the primary description that a created resource would have copied from the
        // runtime. It must come before Init. As in InitCreated, lack of memory leaves it null
        // without failing the open.
        PrimaryDesc = static_cast<DXGI_DDI_PRIMARY_DESC*>(ZeroedBlock(sizeof(DXGI_DDI_PRIMARY_DESC)));
        if (PrimaryDesc) {
            DXGI_DDI_PRIMARY_DESC& p = *PrimaryDesc;
            p.Flags = trailer->PrimaryFlags;
            p.VidPnSourceId = D.VidPnSourceId;
            p.ModeDesc.Width = D.Width;
            p.ModeDesc.Height = D.Height;
            p.ModeDesc.Format = DXGI_FORMAT(DdiFormatToDxgi(device, D.Format));
            p.ModeDesc.RefreshRate.Numerator = DescRefreshNumerator(D);
            p.ModeDesc.RefreshRate.Denominator = DescRefreshDenominator(D);
            // The mode word packs three four-bit fields: 0x321 gives rotation 1, scaling 2 and
            // scanline order 3.
            p.ModeDesc.Rotation = DXGI_DDI_MODE_ROTATION(trailer->PrimaryModeBits & 0xFu);
            p.ModeDesc.Scaling = DXGI_DDI_MODE_SCALING((trailer->PrimaryModeBits >> 4) & 0xFu);
            p.ModeDesc.ScanlineOrdering = DXGI_DDI_MODE_SCANLINE_ORDER((trailer->PrimaryModeBits >> 8) & 0xFu);
        }
    }
    SampleCount = D.SampleCount;
    SampleQuality = 0;
    return Init(device, &D, args) != 0 ? E_FAIL : S_OK;
}

// Writes two words: the allocation reference and a packed position. Bit 0 marks the pair as
// filled, bits 1 to 8 hold the mapped subresource and bits 9 to 12 the GPU. GPU 1 with mapped
// index 5 gives 1 + 0xA + 0x200 = 0x20B. Both words stay 0 when there is no current allocation or
// the GPU is out of range.
void* MgpuResource10::GetAllocationRef(UINT gpu, UINT subresource, void* out) {
    auto* ref = static_cast<UINT*>(out);
    if (!ref) return out;
    ref[0] = ref[1] = 0;
    if (!CurrentAllocation || gpu >= kAllocMaxGpus) return out;
    ref[0] = CurrentAllocation->AllocationRefs[gpu];
    ref[1] = 1u | ((MapSubresourceIndex(subresource, gpu) & 0xFFu) << 1) | ((gpu & 0xFu) << 9);
    return out;
}

// Rotates by swapping neighbours: A B C becomes B A C, then B C A, so the first identity ends up
// last. The device is told afterwards with the handles in their entries' order. The count is cut
// to the list's length and to four, the size of the handle record; empty entries leave a 0 in it.
void MgpuResource10::RotateIdentities(MgpuDevice* device, UINT gpu, UINT count) {
    if (!AllocationList || gpu >= kAllocMaxGpus) return;
    if (count > AllocationList->Count) count = AllocationList->Count;
    if (count > 4) count = 4;
    for (UINT i = 1; i < count; ++i) {
        MgpuAllocation* a = AllocationList->Entries[i - 1];
        MgpuAllocation* b = AllocationList->Entries[i];
        if (a && b) a->SwapGpuIdentity(device, b, gpu);
    }
    RotateIdentitiesArgs10 record = {count, {}};
    for (UINT i = 0; i < count; ++i) {
        if (AllocationList->Entries[i]) record.Handles[i] = AllocationList->Entries[i]->VendorHandles[gpu];
    }
    static_cast<MgpuDevice10*>(device)->RotateHandleIdentitiesOnGpu(gpu, record.Count, record.Handles);
}

// Swaps entry by entry between two lists, up to the shorter one, for each GPU in the mask.
void MgpuResource10::SwapIdentities(MgpuDevice* device, UINT gpuMask, UINT count, MgpuResource* other) {
    if (!other || !AllocationList || !other->AllocationList) return;
    if (count > 4) count = 4;
    for (UINT g = 0; g < kAllocMaxGpus; ++g) {
        if (!HasGpu(gpuMask, g)) continue;
        for (UINT k = 0; k < count && k < AllocationList->Count && k < other->AllocationList->Count; ++k) {
            MgpuAllocation* a = AllocationList->Entries[k];
            MgpuAllocation* b = other->AllocationList->Entries[k];
            // A pair is exchanged only if both sides are open on this GPU. Otherwise one side
            // would lose a working handle to an empty one.
            if (!a || !b || !a->VendorHandles[g] || !b->VendorHandles[g]) continue;
            a->SwapGpuIdentity(device, b, g);
            // Filled after the swap, with this list's handle first.
            // MgpuAllocation10::SwapIdentities fills its record before the swap and puts the
            // other's handle first; each order belongs to its place, so do not move one without
            // the other.
            RotateIdentitiesArgs10 record = {2, {a->VendorHandles[g], b->VendorHandles[g], 0, 0}};
            static_cast<MgpuDevice10*>(device)->RotateHandleIdentitiesOnGpu(g, record.Count, record.Handles);
        }
    }
}

MgpuAllocation* MgpuResource10::CreateAllocation(MgpuDevice* device) { return MgpuAllocation10::Make(device, this); }

// Always returns 1, also for a null allocation.
UINT MgpuResource10::ReleaseAllocation(MgpuDevice* device, MgpuAllocation* allocation) {
    if (!allocation) return 1;
    allocation->ReleaseQopMappings(device);
    // Opened copies give their counts back as they are destroyed; what is left is ended by
    // the deallocation that brings the count to 0.
    const UINT count = allocation->CountLeftToCallbacks();
    MgpuAllocation::DestroyOnGpus(device, allocation);
    if (count == 0) allocation->Destroy();
    return 1;
}

// Returns a count of subresources. In the per-allocation form the first allocation's figure stands
// for the resource; otherwise the figures are added up, so three allocations with 2 each give 6. A
// 64-bit sum above the limit returns 0, the same as no usable data.
UINT MgpuResource10::GetOpenedMipLevels(const void* openArgs) {
    const auto* args = static_cast<const D3D10DDIARG_OPENRESOURCE*>(openArgs);
    if (!args || !args->pOpenAllocationInfo) return 0;
    const TrailerCopy trailer = TrailerOf(args);
    const bool perAllocation = trailer && (trailer->Flags & kTrailerPerAllocation);
    if (perAllocation) return VendorDataOf(args->pOpenAllocationInfo[0], true).Word(kVendorSubresourceCount);
    UINT64 sum = 0;
    for (UINT i = 0; i < args->NumAllocations; ++i) {
        sum += VendorDataOf(args->pOpenAllocationInfo[i], false).Word(kVendorSubresourceCount);
    }
    return sum > kMaxOpenedSubresources ? 0u : UINT(sum);
}

// Makes a single-sampled resource with the same mip list, misc flags and runtime handle. The
// sample count is set in both the description and the record because InitCreated stores the
// record's value separately for the vendor arguments. Returns null if creation fails.
void* MgpuResource10::CreateCompanion(MgpuDevice* device, const MgpuResourceDesc* desc) {
    if (!desc) return nullptr;
    ResourceCreateRecord10 record = {};
    record.Desc = *desc;
    record.Desc.SampleCount = 1;
    record.MipInfoList = CreationMipList;
    record.MiscFlags = MiscFlags;
    record.SampleCount = 1;
    record.SampleQuality = 0;
    record.DecoderBufferType = DecoderBufferType;
    return Create(static_cast<MgpuDevice10*>(device), &record, RuntimeHandle);
}

// Sorts the opened allocations into groups with one allocation per GPU, and returns the first
// group. It applies to the per-allocation form; for other data it returns null without building a
// list.
MgpuAllocation* MgpuResource10::OpenAllocationList(MgpuDevice* device, const void* openArgs) {
    const auto* args = static_cast<const D3D10DDIARG_OPENRESOURCE*>(openArgs);
    const TrailerCopy trailer = TrailerOf(args);
    if (!trailer || !(trailer->Flags & kTrailerPerAllocation) || !args->pOpenAllocationInfo) return nullptr;
    if (!AllocationList) {
        AllocationList = static_cast<MgpuAllocationList*>(ZeroedBlock(sizeof(MgpuAllocationList)));
        if (!AllocationList) return nullptr;
    }
    const UINT gpus = device->GpuCount() < kAllocMaxGpus ? device->GpuCount() : kAllocMaxGpus;
    MgpuAllocation* current = nullptr;
    UINT count = 0;
    UINT previous = 0;
    for (UINT i = 0; i < args->NumAllocations; ++i) {
        PrivateDataHeader h;
        // An entry without a header counts as GPU 0, and so begins a new group, since 0 is never
        // above the previous index.
        const UINT gpu = HeaderOf(args->pOpenAllocationInfo[i], &h) ? h.GpuIndex : 0u;
        if (gpu >= gpus) return nullptr;
        // Allocations are expected in rising GPU order within a group, so an index that does not
        // rise starts the next one: 0, 1, 0, 1 makes two groups, while 0, 1 makes one.
        if (!current || gpu <= previous) {
            // More allocation groups than the list holds: the open fails.
            if (count == 4) return nullptr;
            current = CreateAllocation(device);
            if (!current) return nullptr;
            AllocationList->Entries[count++] = current;
            // Count is raised at once, so when a later step fails the entries made so far can
            // still be reached through the list.
            AllocationList->Count = count;
        }
        previous = gpu;
        // A shallow copy narrowed to one allocation. It still points at the shared resource-level
        // data, so the trailer can be read through it as well.
        D3D10DDIARG_OPENRESOURCE one = *args;
        one.NumAllocations = 1;
        one.pOpenAllocationInfo = &args->pOpenAllocationInfo[i];
        if (current->OpenOnGpu(device, gpu, &one, count - 1) != 0) return nullptr;
    }
    AllocationList->Count = count;
    return count ? AllocationList->Entries[0] : nullptr;
}

// --- MgpuExtResource10 --------------------------------------------------------------------------

MgpuExtResource10* MgpuExtResource10::Create(MgpuDevice10* device, const ResourceCreateRecord10* record,
                                             UINT64 runtimeHandle, HRESULT* result) {
    // Repeats the steps of MgpuResource10::Create because the memory must have the size and type
    // of this class.
    MgpuExtResource10* r = NewOnPrivateHeap<MgpuExtResource10>();
    const HRESULT hr = r ? r->InitCreated(device, record, runtimeHandle) : E_OUTOFMEMORY;
    if (result) *result = hr;
    if (hr != S_OK && r) {
        r->Destroy(device);
        r = nullptr;
    }
    return r;
}

MgpuExtResource10::~MgpuExtResource10() {
    PrivateHeapFree(CommandBlock);
    CommandBlock = nullptr;
    // These pointers are just cleared; no block is released through them here.
    for (void*& b : ExtensionBlocks) b = nullptr;
}

void MgpuExtResource10::DeletingDestructor(UINT flags) {
    this->~MgpuExtResource10();
    if (flags & 1u) PrivateHeapFree(this);
}

// --- MgpuAllocation10 ---------------------------------------------------------------------------

MgpuAllocation10* MgpuAllocation10::Make(MgpuDevice* device, MgpuResource10* resource) {
    MgpuAllocation10* a = NewOnPrivateHeap<MgpuAllocation10>();
    if (!a) return nullptr;
    a->OpenCount = 0;
    a->RuntimeHandle = resource->RuntimeHandle;
    // Borrowed from the resource, which must have it in place before it makes allocations.
    a->PrimaryDesc = resource->PrimaryDesc;
    MgpuResourceDesc desc = {};
    // Copies the common part of the resource's description; what lies beyond it stays zero.
    static_cast<MgpuCommonDesc&>(desc) = resource->Desc;
    // Here 0 means failure, unlike the resource's Init.
    if (a->Init(device, &desc) == 0) {
        a->Destroy();
        return nullptr;
    }
    return a;
}

// Releases the per-GPU blocks built by SetGpuPrivateData. The bound of 4 matches the range check
// there.
MgpuAllocation10::~MgpuAllocation10() {
    if (auto* p = static_cast<PerGpuPrivateData10*>(PerGpuPrivateData)) {
        for (UINT g = 0; g < 4; ++g) {
            PrivateHeapFree(p->HeaderBlocks[g]);
            PrivateHeapFree(p->ResourceBlocks[g]);
        }
        PrivateHeapFree(p);
        PerGpuPrivateData = nullptr;
    }
}

void MgpuAllocation10::DeletingDestructor(UINT flags) {
    this->~MgpuAllocation10();
    if (flags & 1u) PrivateHeapFree(this);
}

// Opens this allocation on one GPU and records the vendor handle and the position in the
// allocation list. Returns 0 on success and 1 on failure, which OpenAllocationList takes as the
// end of the whole open.
UINT MgpuAllocation10::OpenOnGpu(MgpuDevice* device, UINT gpu, const void* openArgs, UINT index) {
    if (gpu >= kAllocMaxGpus) return 1;
    const auto* args = static_cast<const D3D10DDIARG_OPENRESOURCE*>(openArgs);
    if (args) KmResourceHandle = args->hKMResource;
    GpuIndex[gpu] = index;
    MgpuOpenResourceArgs open = {this, openArgs, 0};
    // The handle is forced to 0 after a failed call, so that a leftover value is not stored as if
    // the allocation were open.
    if (device->OpenResourceOnGpu(gpu, &open) != 0) open.Handle = 0;
    VendorHandles[gpu] = open.Handle;
    return open.Handle ? 0 : 1;
}

void MgpuAllocation10::SwapIdentities(MgpuDevice* device, UINT gpuMask, MgpuAllocation* other) {
    if (!other) return;
    for (UINT g = 0; g < device->GpuCount() && g < kAllocMaxGpus; ++g) {
        if (!HasGpu(gpuMask, g)) continue;
        // The handles are recorded in the order they will have once SwapGpuIdentity has run, so
        // this line must stay ahead of it.
        RotateIdentitiesArgs10 record = {2, {other->VendorHandles[g], VendorHandles[g], 0, 0}};
        SwapGpuIdentity(device, other, g);
        static_cast<MgpuDevice10*>(device)->RotateHandleIdentitiesOnGpu(g, record.Count, record.Handles);
    }
}

void MgpuAllocation10::SwapQopMappings(MgpuDevice* device, MgpuAllocation* other, UINT gpu) {
    if (!other || gpu >= kAllocMaxGpus) return;
    for (UINT i = 0; i < device->GpuCount() && i < kAllocMaxGpus; ++i) {
        // The row for this GPU holds one mapping per peer; the GPU's own column is left alone.
        if (i != gpu) std::swap(QopHandles[gpu][i], other->QopHandles[gpu][i]);
    }
}

// Builds open arguments from what SaveAllocationInfo kept, once, and returns the same block on
// later calls. A change to the saved data therefore does not show until FreeOpenArgs has dropped
// it.
const void* MgpuAllocation10::GetOpenArgs() {
    if (OpenArgs) return OpenArgs;
    auto* args = static_cast<D3D10DDIARG_OPENRESOURCE*>(ZeroedBlock(sizeof(D3D10DDIARG_OPENRESOURCE)));
    auto* info = static_cast<D3D10DDI_OPENALLOCATIONINFO*>(ZeroedBlock(sizeof(D3D10DDI_OPENALLOCATIONINFO)));
    if (!args || !info) {
        PrivateHeapFree(args);
        PrivateHeapFree(info);
        return nullptr;
    }
    info->hAllocation = SavedAllocationInfo.hAllocation;
    // Shared with SavedAllocationInfo, not copied. FreeOpenArgs must free this data once, through
    // the saved fields.
    info->pPrivateDriverData = SavedAllocationInfo.pPrivateDriverData;
    info->PrivateDriverDataSize = SavedAllocationInfo.PrivateDriverDataSize;
    args->NumAllocations = 1;
    args->pOpenAllocationInfo = info;
    args->hKMResource = KmResourceHandle;
    args->pPrivateDriverData = SavedResourceData;
    args->PrivateDriverDataSize = SavedResourceDataSize;
    OpenArgs = args;
    return OpenArgs;
}

void MgpuAllocation10::FreeOpenArgs() {
    if (OpenArgs) {
        // Freed first because the pointer to it is stored inside OpenArgs. The driver data that
        // both structures point at is released below through the saved fields.
        PrivateHeapFree(OpenArgs->pOpenAllocationInfo);
        PrivateHeapFree(OpenArgs);
        OpenArgs = nullptr;
    }
    PrivateHeapFree(SavedAllocationInfo.pPrivateDriverData);
    SavedAllocationInfo = {};
    PrivateHeapFree(SavedResourceData);
    SavedResourceData = nullptr;
    SavedResourceDataSize = 0;
}

namespace {

// An owned copy of `size` bytes; null for size 0, no data or without memory.
BYTE* CopyBlock(const void* data, UINT size) {
    if (!data || !size) return nullptr;
    auto* p = static_cast<BYTE*>(PrivateHeapAlloc(size));
    if (p) std::memcpy(p, data, size);
    return p;
}

}  // namespace

// Keeps what GetOpenArgs needs to describe this allocation later. With kResBit30 the pieces come
// from two calls: GPU 0 supplies the handles and flags, another GPU the private data. Otherwise
// one call for GPU 0 supplies everything.
void MgpuAllocation10::SaveAllocationInfo(const D3DDDICB_ALLOCATE* args, UINT gpu) {
    if (!args || !args->pAllocationInfo || args->NumAllocations == 0) return;
    const D3DDDI_ALLOCATIONINFO& info = args->pAllocationInfo[0];
    if (PropertyFlags & kResBit30) {
        if (gpu == 0) {
            SavedAllocationInfo.hAllocation = info.hAllocation;
            SavedAllocationInfo.pSystemMem = info.pSystemMem;
            SavedAllocationInfo.VidPnSourceId = info.VidPnSourceId;
            // Copied as raw bytes because the two flag fields belong to different structures.
            std::memcpy(&SavedAllocationInfo.Flags, &info.Flags, sizeof SavedAllocationInfo.Flags);
            KmResourceHandle = args->hKMResource;
            return;
        }
        // A repeated call for another GPU replaces the earlier copies, so the old blocks are
        // released first.
        PrivateHeapFree(SavedResourceData);
        SavedResourceData = CopyBlock(args->pPrivateDriverData, args->PrivateDriverDataSize);
        SavedResourceDataSize = SavedResourceData ? args->PrivateDriverDataSize : 0;
        PrivateHeapFree(SavedAllocationInfo.pPrivateDriverData);
        SavedAllocationInfo.pPrivateDriverData = CopyBlock(info.pPrivateDriverData, info.PrivateDriverDataSize);
        SavedAllocationInfo.PrivateDriverDataSize =
            SavedAllocationInfo.pPrivateDriverData ? info.PrivateDriverDataSize : 0;
        return;
    }
    // Once resource data is held, later calls are ignored and the first save stands.
    if (gpu != 0 || SavedResourceData) return;
    KmResourceHandle = args->hKMResource;
    SavedResourceData = CopyBlock(args->pPrivateDriverData, args->PrivateDriverDataSize);
    // A copy that could not be made keeps size 0, so no reader walks a null block.
    SavedResourceDataSize = SavedResourceData ? args->PrivateDriverDataSize : 0;
    SavedAllocationInfo.hAllocation = info.hAllocation;
    SavedAllocationInfo.pSystemMem = info.pSystemMem;
    SavedAllocationInfo.VidPnSourceId = info.VidPnSourceId;
    std::memcpy(&SavedAllocationInfo.Flags, &info.Flags, sizeof SavedAllocationInfo.Flags);
    SavedAllocationInfo.pPrivateDriverData = CopyBlock(info.pPrivateDriverData, info.PrivateDriverDataSize);
    SavedAllocationInfo.PrivateDriverDataSize = SavedAllocationInfo.pPrivateDriverData ? info.PrivateDriverDataSize : 0;
}

// Replaces the vendor's private data with one block: header record, vendor bytes, then the saved
// bytes. With 200 vendor bytes and 100 saved ones the block is 364 bytes and the saved part starts
// at 264. On overflow or lack of memory the arguments are left as they were.
void MgpuAllocation10::AppendLayerPrivateData(D3DDDICB_ALLOCATE* args) {
    if (!args || !args->pAllocationInfo || args->NumAllocations == 0) return;
    D3DDDI_ALLOCATIONINFO& info = args->pAllocationInfo[0];
    const UINT vendor = info.pPrivateDriverData ? info.PrivateDriverDataSize : 0;
    const UINT kept = SavedAllocationInfo.pPrivateDriverData ? SavedAllocationInfo.PrivateDriverDataSize : 0;
    const UINT64 total = UINT64(kPrivateDataRecordBytes) + vendor + kept;
    if (total > 0xFFFFFFFFull) return;
    auto* block = static_cast<BYTE*>(ZeroedBlock(SIZE_T(total)));
    if (!block) return;
    // Remembers the vendor's own pointer and size, which the new block displaces in the arguments
    // below.
    VendorAllocationData = info.pPrivateDriverData;
    VendorAllocationDataSize = info.PrivateDriverDataSize;
    auto* header = reinterpret_cast<PrivateDataHeader*>(block);
    header->DataSize[0] = vendor;
    header->DataSize[1] = kept;
    if (vendor) std::memcpy(block + kPrivateDataRecordBytes, info.pPrivateDriverData, vendor);
    if (kept) std::memcpy(block + kPrivateDataRecordBytes + vendor, SavedAllocationInfo.pPrivateDriverData, kept);
    // Sealed after the sizes and both payloads are in place; SetGpuPrivateData keeps the same
    // order.
    SealPrivateDataHeader(header);
    info.pPrivateDriverData = block;
    info.PrivateDriverDataSize = UINT(total);
}

// Stores one GPU's private data in the per-allocation form that HeaderOf recognises. For GPU 1
// with 200 vendor bytes the block has 264 bytes, GpuIndex 1, DataSize[1] = 200 and 0 in the other
// sizes.
void MgpuAllocation10::SetGpuPrivateData(const void* allocateArgs, UINT gpu) {
    const auto* args = static_cast<const D3DDDICB_ALLOCATE*>(allocateArgs);
    if (!args || gpu >= 4 || !args->pAllocationInfo || args->NumAllocations == 0) return;
    auto* p = static_cast<PerGpuPrivateData10*>(PerGpuPrivateData);
    if (!p) {
        p = static_cast<PerGpuPrivateData10*>(ZeroedBlock(sizeof(PerGpuPrivateData10)));
        if (!p) return;
        PerGpuPrivateData = p;
    }
    if (args->pPrivateDriverData && args->PrivateDriverDataSize >= kPrivateDataRecordBytes) {
        // Leaves out the last record of the resource-level block, the place where TrailerOf looks
        // for the trailer. A block holding nothing else gives size 0 and no copy.
        const UINT size = args->PrivateDriverDataSize - kPrivateDataRecordBytes;
        PrivateHeapFree(p->ResourceBlocks[gpu]);
        p->ResourceBlocks[gpu] = CopyBlock(args->pPrivateDriverData, size);
        p->ResourceBlockSizes[gpu] = p->ResourceBlocks[gpu] ? size : 0;
    }
    const D3DDDI_ALLOCATIONINFO& info = args->pAllocationInfo[0];
    const UINT vendor = info.pPrivateDriverData ? info.PrivateDriverDataSize : 0;
    const UINT64 total = UINT64(vendor) + kPrivateDataRecordBytes;
    if (total > 0xFFFFFFFFull) return;
    PrivateHeapFree(p->HeaderBlocks[gpu]);
    p->HeaderBlocks[gpu] = static_cast<BYTE*>(ZeroedBlock(SIZE_T(total)));
    // The size follows the pointer: a failed allocation leaves 0, so the two do not disagree.
    p->HeaderBlockSizes[gpu] = p->HeaderBlocks[gpu] ? UINT(total) : 0;
    if (!p->HeaderBlocks[gpu]) return;
    auto* header = reinterpret_cast<PrivateDataHeader*>(p->HeaderBlocks[gpu]);
    header->Flags = kHeaderPresent;
    header->GpuIndex = gpu;
    header->DataSize[gpu] = vendor;
    if (vendor) std::memcpy(p->HeaderBlocks[gpu] + kPrivateDataRecordBytes, info.pPrivateDriverData, vendor);
    SealPrivateDataHeader(header);
}

// --- vendor creation arguments ------------------------------------------------------------------

D3D11DDIARG_CREATERESOURCE* BuildGpuCreateArgs10(MgpuResource10* r, MgpuDevice10* device, MgpuAllocation* allocation,
                                                 const MgpuInitialData* initialData) {
    // Rebuilds runtime-style creation arguments from the resource's stored state. The caller owns
    // the result and returns it through FreeGpuCreateArgs10. The zeroed start lets every early
    // exit use that same function, since parts not built yet are null.
    if (!r || !device) return nullptr;
    auto* args = static_cast<D3D11DDIARG_CREATERESOURCE*>(ZeroedBlock(sizeof(D3D11DDIARG_CREATERESOURCE)));
    if (!args) return nullptr;
    const MgpuCommonDesc& d = r->Desc;
    const UINT mips = d.MipLevels;
    // The mip list is read from the first entries of the subresource table, which are the mips of
    // slice 0, so the table must hold at least one full chain.
    if (mips == 0 || mips > r->SubresourceCount || !r->Subresources) {
        FreeGpuCreateArgs10(args);
        return nullptr;
    }
    auto* mipList = static_cast<D3D10DDI_MIPINFO*>(ZeroedBlock(sizeof(D3D10DDI_MIPINFO) * mips));
    args->pMipInfoList = mipList;
    if (!mipList) {
        FreeGpuCreateArgs10(args);
        return nullptr;
    }
    // These format ranges are laid out in 4-texel blocks, so the physical width and height round
    // up to a multiple of 4: 5 becomes 8, 1 becomes 4 and 8 stays 8. The texel sizes stay
    // unrounded.
    const bool blocks = (d.Format >= 404 && d.Format <= 418) || (d.Format >= 423 && d.Format <= 428);
    for (UINT m = 0; m < mips; ++m) {
        const MgpuSubresource& s = r->Subresources[m];
        D3D10DDI_MIPINFO& mi = mipList[m];
        mi.TexelWidth = s.Width;
        mi.TexelHeight = s.Height;
        mi.TexelDepth = s.Depth;
        mi.PhysicalWidth = blocks ? (s.Width + 3u) & ~3u : s.Width;
        mi.PhysicalHeight = blocks ? (s.Height + 3u) & ~3u : s.Height;
        mi.PhysicalDepth = s.Depth;
    }
    if (initialData) {
        auto* up = static_cast<D3D10_DDIARG_SUBRESOURCE_UP*>(
            ZeroedBlock(sizeof(D3D10_DDIARG_SUBRESOURCE_UP) * r->SubresourceCount));
        args->pInitialDataUP = up;
        if (!up) {
            FreeGpuCreateArgs10(args);
            return nullptr;
        }
        // Copied as raw bytes, so MgpuInitialData must share the layout of the DDI structure, and
        // the caller must supply one entry for every subresource, not one per mip.
        std::memcpy(up, initialData, sizeof(D3D10_DDIARG_SUBRESOURCE_UP) * r->SubresourceCount);
    }
    args->ResourceDimension = D3D10DDIRESOURCE_TYPE(d.ResourceDimension);
    args->Usage = d.Usage;
    args->BindFlags = PropertyFlagsToBindFlags10(d.PropertyFlags);
    args->MapFlags = ((d.CpuAccess & 2u) ? D3D10_DDI_CPU_ACCESS_WRITE : 0u) |
                     ((d.CpuAccess & 1u) ? D3D10_DDI_CPU_ACCESS_READ : 0u);
    args->MiscFlags = r->MiscFlags;
    args->Format = DXGI_FORMAT(DdiFormatToDxgi(device, d.Format));
    // Taken from the resource's own fields, not from its description.
    args->SampleDesc.Count = r->SampleCount;
    args->SampleDesc.Quality = r->SampleQuality;
    args->MipLevels = d.MipLevels;
    args->ArraySize = d.ArraySize;
    // A primary always gets a description block, zeroed when the resource holds none, because
    // ConvertCreateResourceArgs10 derives the primary flag from the presence of this pointer.
    if (d.PropertyFlags & kResPrimary) {
        auto* primary = static_cast<DXGI_DDI_PRIMARY_DESC*>(ZeroedBlock(sizeof(DXGI_DDI_PRIMARY_DESC)));
        args->pPrimaryDesc = primary;
        if (!primary) {
            FreeGpuCreateArgs10(args);
            return nullptr;
        }
        if (r->PrimaryDesc) *primary = *r->PrimaryDesc;
    }
    MgpuCommonDesc& desc = r->Desc;
    args->ByteStride = DescByteStride(desc);
    if (IsDdiInterfaceAtLeast(device->DdiInterface, 3)) {
        args->DecoderBufferType = D3D11DDIRESOURCE_DECODER_BUFFERTYPE(r->DecoderBufferType);
    }
    if (KmdInterfaceAtLeast2000(device)) {
        // Translates the internal layout number: 0 and 1 stay, 2 becomes 3, and 3 to 24 become
        // 0x100 to 0x115, so 5 gives 0x102. Larger values fall back to 0.
        const UINT layout = DescTextureLayout(desc);
        UINT code = 0;
        if (layout <= 1) code = layout;
        else if (layout == 2) code = 3;
        else if (layout <= 24) code = 0x100u + (layout - 3u);
        args->TextureLayout = D3DWDDM1_3DDI_TEXTURE_LAYOUT(code);
    }
    if (allocation && (allocation->PropertyFlags & kResDynamic)) args->MiscFlags |= D3D10_DDI_RESOURCE_MISC_SHARED;
    return args;
}

// Frees the structure and the three blocks hung on it. The data pointers inside the initial-data
// entries were copied from the caller and are not freed.
void FreeGpuCreateArgs10(D3D11DDIARG_CREATERESOURCE* args) {
    if (!args) return;
    PrivateHeapFree(const_cast<D3D10DDI_MIPINFO*>(args->pMipInfoList));
    PrivateHeapFree(const_cast<D3D10_DDIARG_SUBRESOURCE_UP*>(args->pInitialDataUP));
    PrivateHeapFree(args->pPrimaryDesc);
    PrivateHeapFree(args);
}

// Narrows the first allocation's private data to an inner block, in place, so that the vendor sees
// just its own bytes. It acts when the trailer carries kTrailerOpenBlocks.
void RepointOpenedPrivateData(D3D10DDIARG_OPENRESOURCE* args) {
    const TrailerCopy trailer = TrailerOf(args);
    if (!trailer || !(trailer->Flags & kTrailerOpenBlocks) || args->NumAllocations == 0 || !args->pOpenAllocationInfo) {
        return;
    }
    D3D10DDI_OPENALLOCATIONINFO& info = args->pOpenAllocationInfo[0];
    if (!info.pPrivateDriverData || info.PrivateDriverDataSize <= kPrivateDataRecordBytes) return;
    UINT words[5];
    std::memcpy(words, info.pPrivateDriverData, sizeof words);
    // Four leading sizes are skipped and the fifth is the block's own. Words 100, 0, 0, 0, 80
    // place it at offset 164 with 80 bytes, which needs data of at least 244. The 64-bit sums keep
    // large sizes from wrapping past the range test.
    const UINT64 offset = UINT64(kPrivateDataRecordBytes) + words[0] + words[1] + words[2] + words[3];
    const UINT64 size = words[4];
    // Only a block inside the caller's data is handed on; anything else opens unchanged.
    if (offset == 0 || size == 0 || offset + size > info.PrivateDriverDataSize) return;
    info.pPrivateDriverData = static_cast<const BYTE*>(info.pPrivateDriverData) + offset;
    info.PrivateDriverDataSize = UINT(size);
}

// --- registration with the dispatch --------------------------------------------------------------

UINT64 ResourceHandleOnGpu10(void* resource, MgpuDevice* device, UINT gpu) {
    // A null resource resolves to handle 0, which lets the dispatch pass unbound slots through.
    return resource ? static_cast<MgpuResource*>(resource)->GetGpuHandle(device, gpu) : 0;
}

namespace {

// Repackages the DDI mapping as a MapRequest for the resource's own copy routine. No device is
// available at this point, so null is passed. An absent or unmapped target makes the call do
// nothing.
void CopyBlockService(void* resource, UINT subresource, const void* block, const D3D10DDI_MAPPED_SUBRESOURCE* mapped) {
    if (!resource || !mapped || !mapped->pData) return;
    MapRequest q = {};
    q.Subresource = subresource;
    q.pData = mapped->pData;
    q.RowPitch = mapped->RowPitch;
    q.DepthPitch = mapped->DepthPitch;
    static_cast<MgpuResource*>(resource)->CopyBlockToMapping(nullptr, block, &q);
}

void ReleaseBlockService(void* resource, void* block) {
    MgpuResource::ReleaseUploadBlock(static_cast<MgpuResource*>(resource), block);
}

}  // namespace

void RegisterResourceServices10() {
    // Starts from the resolvers already registered and changes one entry, so those set for other
    // object kinds are kept.
    GpuObjectResolvers10 resolvers = GpuObjectResolvers();
    resolvers.Resource = &ResourceHandleOnGpu10;
    SetGpuObjectResolvers10(resolvers);
    SetGpuUploadServices10({&CopyBlockService, &ReleaseBlockService});
}

}  // namespace tdn
