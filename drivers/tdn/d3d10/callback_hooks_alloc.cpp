// The allocation callbacks of the vendor devices: which of a GPU's kernel allocations belong to
// the runtime's resource, the marks in the private data the kernel-mode driver reads, each GPU's
// kernel handle kept in the allocation object, and the object's end with its last allocation.
//
// A vendor driver names the allocation object (MgpuAllocation10) as the resource of these
// callbacks; the runtime is given its own resource, or none with the one kernel handle kept for
// the calling GPU.
#include "d3d10/callback_hooks.h"

#include "adapter/mgpu_adapter.h"
#include "adapter/ombrel_query.h"
#include "adapter/private_data.h"
#include "base/hash_table.h"
#include "base/heap.h"
#include "core/mgpu_allocation.h"
#include "core/mgpu_resource.h"
#include "d3d10/mgpu_resource10.h"
#include "ddi/d3dumddi.h"
#include "settings/mgpu_settings.h"

#include <algorithm>
#include <cstring>

namespace tdn {

namespace {

constexpr UINT kPropSharedPrimary = kResShared | kResPrimary;
constexpr UINT kPlainLockProps = kResShared | kResPrimary | kResPresent;

// PropertyFlags2 (ResourceFlags) bits read here.
constexpr UINT kFlagSharedMark = 1u << 4;
constexpr UINT kFlagPerAllocationData = kResFlagExtraAllocations;  // bit 6

constexpr UINT kNoSource = 0xFFFFFFFFu;

UINT Read32(const BYTE* p, SIZE_T offset) {
    UINT v = 0;
    std::memcpy(&v, p + offset, sizeof v);
    return v;
}
UINT64 Read64(const BYTE* p, SIZE_T offset) {
    UINT64 v = 0;
    std::memcpy(&v, p + offset, sizeof v);
    return v;
}
void Write32(BYTE* p, SIZE_T offset, UINT v) { std::memcpy(p + offset, &v, sizeof v); }
void Write64(BYTE* p, SIZE_T offset, UINT64 v) { std::memcpy(p + offset, &v, sizeof v); }

// Whether `bytes` bytes at `offset` lie inside a block of `size` bytes.
bool Holds(UINT size, UINT64 offset, UINT64 bytes) { return offset + bytes <= size; }

const D3DDDI_DEVICECALLBACKS* Kt(const MgpuDevice10* device) { return device->RuntimeCallbacks.KtCallbacks; }
HANDLE RtDevice(const MgpuDevice10* device) { return device->RuntimeCallbacks.hRTDevice; }

MgpuAllocation10* AllocationOf(HANDLE resource) { return static_cast<MgpuAllocation10*>(resource); }
HANDLE RuntimeHandleOf(const MgpuAllocation10* a) { return reinterpret_cast<HANDLE>(UINT_PTR(a->RuntimeHandle)); }

bool IsSibling(const MgpuAllocation10* a) { return (a->Flags & kAllocationSibling) != 0; }

// The resource-level block's trailer (its last 64 bytes), or null when the block is shorter.
PrivateDataTrailer* TrailerOf(const D3DDDICB_ALLOCATE* args) {
    if (!args->pPrivateDriverData || args->PrivateDriverDataSize < kPrivateDataRecordBytes) return nullptr;
    auto* block = static_cast<BYTE*>(const_cast<void*>(args->pPrivateDriverData));
    return reinterpret_cast<PrivateDataTrailer*>(block + args->PrivateDriverDataSize - kPrivateDataRecordBytes);
}

void MarkTrailer(const D3DDDICB_ALLOCATE* args, UINT flags) {
    if (PrivateDataTrailer* t = TrailerOf(args)) {
        t->Flags |= flags;
        SealPrivateDataTrailer(t);
    }
}

// A shared primary's description in the trailer that GPU 0's allocation carries.
void MarkSharedPrimary(const D3DDDICB_ALLOCATE* args, const DXGI_DDI_PRIMARY_DESC& desc) {
    PrivateDataTrailer* t = TrailerOf(args);
    if (!t) return;
    t->Flags |= kTrailerPrimaryValid;
    t->PrimaryFlags = desc.Flags;
    const UINT modeBits = (UINT(desc.ModeDesc.Rotation) & 0xFu) | ((UINT(desc.ModeDesc.Scaling) & 0xFu) << 4) |
                          ((UINT(desc.ModeDesc.ScanlineOrdering) & 0xFu) << 8);
    t->PrimaryModeBits = (t->PrimaryModeBits & ~0xFFFu) | modeBits;
    SealPrivateDataTrailer(t);
}

// Whether a resource allocation is recorded as the runtime's (the handle it is given).
struct RuntimeChoice {
    HANDLE Handle = nullptr;
    bool Tracked = false;
};

RuntimeChoice ChooseDefault(const MgpuAllocation10* a, UINT gpu, UINT pinGpu) {
    const UINT props = a->PropertyFlags;
    const bool present = (props & kResPresent) && gpu == 0 && !(props & kResForeignPresent);
    const bool shared = (props & kResShared) && ((props & kResDynamic) ? gpu == 0 : gpu == pinGpu);
    RuntimeChoice c;
    c.Tracked = (present || shared) && !(a->ResourceFlags & kResFlagAllocationList) && !IsSibling(a);
    c.Handle = c.Tracked ? RuntimeHandleOf(a) : nullptr;
    return c;
}

// Keeps GPU g's private driver data in the allocation's capture record (a private-heap copy
// that the record's owner frees).
void CaptureAllocationData(MgpuAllocation10* a, UINT gpu, const D3DDDI_ALLOCATIONINFO& info) {
    MgpuCaptureRecord* record = a->CaptureRecord;
    if (!record) return;
    PrivateHeapFree(record->Data[gpu]);
    record->Data[gpu] = nullptr;
    record->Size[gpu] = 0;
    if (!info.pPrivateDriverData || !info.PrivateDriverDataSize) return;
    void* copy = PrivateHeapAlloc(info.PrivateDriverDataSize);
    if (!copy) return;
    std::memcpy(copy, info.pPrivateDriverData, info.PrivateDriverDataSize);
    record->Data[gpu] = copy;
    record->Size[gpu] = info.PrivateDriverDataSize;
}

// The per-allocation form: the vendor's data behind a header naming the GPU. Null when the
// block cannot be made.
BYTE* MakeHeaderedBlock(const D3DDDI_ALLOCATIONINFO& info, UINT gpu) {
    const UINT vendor = info.pPrivateDriverData ? info.PrivateDriverDataSize : 0;
    const UINT64 total = UINT64(vendor) + kPrivateDataRecordBytes;
    if (total > 0xFFFFFFFFull) return nullptr;
    auto* block = static_cast<BYTE*>(PrivateHeapAlloc(SIZE_T(total)));
    if (!block) return nullptr;
    std::memset(block, 0, kPrivateDataRecordBytes);
    auto* header = reinterpret_cast<PrivateDataHeader*>(block);
    header->Flags = kHeaderPresent;
    header->GpuIndex = gpu;
    header->DataSize[gpu] = vendor;
    SealPrivateDataHeader(header);
    if (vendor) std::memcpy(block + kPrivateDataRecordBytes, info.pPrivateDriverData, vendor);
    return block;
}

// Tells the kernel driver of GPU gpu's allocation when there is no per-allocation header to
// carry it. The escape's result is not the allocation's.
void MirrorAllocation(MgpuDevice10* device, UINT gpu, const D3DDDI_ALLOCATIONINFO& info) {
    auto* record = static_cast<BYTE*>(PrivateHeapAlloc(kAllocationMirrorBytes));
    if (!record) return;
    BuildAllocationMirrorRecord(record, gpu, info.hAllocation, static_cast<const BYTE*>(info.pPrivateDriverData),
                                info.pPrivateDriverData ? info.PrivateDriverDataSize : 0);
    const MgpuEscapeRequest request = {record, kAllocationMirrorBytes, 0, 0};
    device->Escape(&request);
    PrivateHeapFree(record);
}

// A primary allocation of an output that the GPU does not drive is not a primary there.
void DropForeignPrimary(MgpuDevice10* device, UINT gpu, D3DDDI_ALLOCATIONINFO& info) {
    if (device->SettingsWord(MgpuSettings::MigrationCapable) != 1 || !info.Flags.Primary) return;
    UINT mask = 1;
    if (info.VidPnSourceId != kNoSource && device->OutputGpuMasks) {
        UINT key = info.VidPnSourceId;
        if (const auto* record = static_cast<const UINT*>(HashTableFind(device->OutputGpuMasks, &key))) mask = *record;
    }
    if (!(mask & (1u << gpu))) info.Flags.Primary = 0;
}

// Remembers which runtime resource a kernel allocation was made with.
void RecordRuntimeAllocation(MgpuDevice10* device, D3DKMT_HANDLE allocation, HANDLE resource) {
    HashTable* table = device->AllocationHandleTable;
    if (!table) return;
    auto* value = static_cast<UINT64*>(AllocAligned(sizeof(UINT64)));
    if (!value) return;
    *value = UINT64(UINT_PTR(resource));
    UINT key = allocation;
    if (HashTableInsert(table, value, &key) != 0) FreeAligned(value);
}

// Kernel-thunk entry 0.
HRESULT APIENTRY AllocateCb(HANDLE handle, D3DDDICB_ALLOCATE* args) {
    MgpuDevice10* device = DeviceOfVendorHandle(handle);
    const UINT gpu = GpuOfVendorHandle(handle);
    const PFND3DDDI_ALLOCATECB runtime = Kt(device) ? Kt(device)->pfnAllocateCb : nullptr;
    if (!runtime || !args) return E_FAIL;
    MgpuAllocation10* a = AllocationOf(args->hResource);
    // The runtime's array is read only through a count and a pointer that agree.
    D3DDDI_ALLOCATIONINFO* info = args->NumAllocations != 0 ? args->pAllocationInfo : nullptr;
    const UINT pinGpu = GetObExtPinToPrimaryGpu() && device->Adapter ? device->Adapter->PrimaryGpu : 0;
    D3DDDICB_ALLOCATE copy = *args;
    RuntimeChoice choice;
    BYTE* headered = nullptr;
    void* vendorData = nullptr;
    if (a) {
        const UINT props = a->PropertyFlags;
        const UINT flags2 = a->ResourceFlags;
        if ((flags2 & kFlagSharedMark) && info && info->pPrivateDriverData)
            MarkVendorAllocationData(static_cast<BYTE*>(info->pPrivateDriverData), info->PrivateDriverDataSize);
        // A probe keeps the data as the runtime gets it, marks included.
        if (a->CaptureMode == 1 && info) CaptureAllocationData(a, gpu, *info);
        if (gpu == 0 && (props & kPropSharedPrimary) == kPropSharedPrimary && a->PrimaryDesc)
            MarkSharedPrimary(args, *a->PrimaryDesc);
        if (gpu == 0 && IsGpu0Foreign(device)) {
            const bool none = IsSibling(a) || ((props & kResShared) && pinGpu != 0);
            choice.Handle = none ? nullptr : RuntimeHandleOf(a);
            choice.Tracked = choice.Handle != nullptr;
            if (props & kResBit30) {
                a->AppendLayerPrivateData(args);
                MarkTrailer(args, kTrailerLayerBlock);
            }
        } else if (a->KeepsGpuPrivateData != 0) {
            a->SetGpuPrivateData(args, gpu);
        } else if ((flags2 & kFlagPerAllocationData) && !(flags2 & kResFlagAllocationList) && !(props & kResDynamic) &&
                   a->CaptureMode != 1) {
            // (A probe in capture mode holds no kernel handles to mirror or mark: its copies
            // only show the vendor's data and take the plain path.)
            if (!KmdInterfaceAtLeast2000(device)) {
                if (info) {
                    info->hAllocation = a->AllocationRefs[gpu];
                    MirrorAllocation(device, gpu, *info);
                }
                args->hKMResource = a->KmResourceHandle;
                // The count is every GPU's driver's: it changes under the plain lock.
                const bool countLocked = EnterCallbackLock(device, 0);
                ++a->OpenCount;
                LeaveCallbackLock(device, countLocked);
                return S_OK;
            }
            if (PrivateDataTrailer* t = TrailerOf(args)) {
                t->Flags |= kTrailerPerAllocation;
                t->GpuIndex = 0;
                SealPrivateDataTrailer(t);
            }
            if (info) {
                headered = MakeHeaderedBlock(*info, gpu);
                if (!headered) return E_FAIL;
                vendorData = info->pPrivateDriverData;
                info->pPrivateDriverData = headered;
                info->PrivateDriverDataSize += kPrivateDataRecordBytes;
            }
            choice.Handle = RuntimeHandleOf(a);
            choice.Tracked = true;
        } else {
            choice = ChooseDefault(a, gpu, pinGpu);
        }
        copy.hResource = choice.Handle;
    }
    if (info) DropForeignPrimary(device, gpu, *info);
    const bool locked = EnterCallbackLock(device, a && (a->PropertyFlags & kPlainLockProps) ? 0u : UINT(kCallbackKindAllocate));
    const HRESULT hr = runtime(RtDevice(device), &copy);
    // What follows is kept in the allocation object and the device, which every GPU's driver
    // reaches: it is written under the plain lock even where the call itself skipped it.
    const bool bookkeepingLocked = locked || EnterCallbackLock(device, 0);
    if (a && hr == S_OK && choice.Tracked) {
        a->RuntimeAllocated[gpu] = 1;
        // Only GPU 0's present allocations are looked up again (and removed) when freed; no
        // other entry would ever leave the table.
        if (info && gpu == 0 && (a->PropertyFlags & kResPresent))
            RecordRuntimeAllocation(device, info->hAllocation, choice.Handle);
    }
    args->hKMResource = copy.hKMResource;
    if (a && gpu == 0 && (a->PropertyFlags & kResBit30) && a->VendorAllocationData && info) {
        // The vendor's buffer gets back what the runtime may have changed of its part.
        auto* layer = static_cast<BYTE*>(info->pPrivateDriverData);
        auto* own = static_cast<BYTE*>(const_cast<void*>(a->VendorAllocationData));
        const UINT vendorSize = a->VendorAllocationDataSize;
        if (layer != own) {
            if (vendorSize && info->PrivateDriverDataSize >= UINT64(kPrivateDataRecordBytes) + vendorSize)
                std::memcpy(own, layer + kPrivateDataRecordBytes, vendorSize);
            PrivateHeapFree(layer);
        }
        info->pPrivateDriverData = own;
        info->PrivateDriverDataSize = vendorSize;
        a->VendorAllocationData = nullptr;
        a->VendorAllocationDataSize = 0;
    }
    if (a && hr == S_OK) {
        if (a->PropertyFlags & kResDynamic) a->SaveAllocationInfo(args, gpu);
        if (info) {
            const UINT km = info->hAllocation;
            a->AllocationRefs[gpu] = km;
            if (gpu == 0 && (a->PropertyFlags & kResDynamic)) {
                for (UINT& ref : a->AllocationRefs) ref = km;
            }
        }
        // Only an allocation the vendor will free is counted.
        ++a->OpenCount;
    }
    LeaveCallbackLock(device, bookkeepingLocked);
    if (headered) {
        PrivateHeapFree(headered);
        info->pPrivateDriverData = vendorData;
        info->PrivateDriverDataSize -= kPrivateDataRecordBytes;
    }
    return hr;
}

// The runtime's form of a record naming the allocation object: its resource when the runtime
// made this GPU's allocation with it, else the one kernel handle kept for the GPU.
template <typename Args>
void TranslateResource(Args& copy, MgpuAllocation10* a, UINT gpu) {
    if (!a) return;
    if (a->RuntimeAllocated[gpu]) {
        copy.hResource = RuntimeHandleOf(a);
        return;
    }
    copy.hResource = nullptr;
    copy.NumAllocations = 1;
    copy.HandleList = &a->AllocationRefs[gpu];
}

template <typename Args>
void UseKeptHandle(Args& copy, MgpuAllocation10* a, UINT gpu) {
    copy.hResource = nullptr;
    copy.NumAllocations = 1;
    copy.HandleList = &a->AllocationRefs[gpu];
}

// Entries 1 and 46.
template <typename Args, bool Second>
HRESULT Deallocate(HANDLE handle, const Args* args, HRESULT(APIENTRY* runtime)(HANDLE, const Args*)) {
    MgpuDevice10* device = DeviceOfVendorHandle(handle);
    const UINT gpu = GpuOfVendorHandle(handle);
    if (!runtime || !args) return E_FAIL;
    MgpuAllocation10* a = AllocationOf(args->hResource);
    const bool locked = EnterCallbackLock(device, 0);
    if (!a) {
        const HRESULT hr = runtime(RtDevice(device), args);
        LeaveCallbackLock(device, locked);
        return hr;
    }
    if (a->OpenCount > 0) --a->OpenCount;
    const UINT props = a->PropertyFlags;
    const UINT flags2 = a->ResourceFlags;
    const bool specialShared = (props & kResShared) && (flags2 & kResFlagSharedSingle) && a->SubresourceCount == 1 &&
                               ((flags2 & kResFlagBit7) || (props & kResPrimary));
    Args copy = *args;
    bool forward = true;
    if (!(flags2 & kResFlagAllocationList) && (specialShared || (flags2 & kFlagPerAllocationData))) {
        if (a->KeepsGpuPrivateData == 0) {
            forward = false;
        } else {
            UseKeptHandle(copy, a, gpu);
        }
    } else {
        const bool stillCounted = a->OpenCount > 0;
        const bool severalTest = !Second || !(flags2 & kResFlagAllocationList) || (props & kResPrimary);
        if ((props & kResDynamic) && !KmdInterfaceAtLeast2000(device) && stillCounted) {
            forward = false;
        } else if (stillCounted && a->MultiGpu && severalTest) {
            forward = false;
        } else if (gpu == 0 && (props & kResPresent) && device->AllocationHandleTable) {
            UINT key = a->AllocationRefs[0];
            const auto* recorded = static_cast<const UINT64*>(HashTableFind(device->AllocationHandleTable, &key));
            if (recorded && *recorded) {
                copy.hResource = reinterpret_cast<HANDLE>(UINT_PTR(*recorded));
                HashTableRemove(device->AllocationHandleTable, &key, 0);
            } else {
                UseKeptHandle(copy, a, 0);
            }
        } else if (a->RuntimeAllocated[gpu] || args->NumAllocations == 0 || !args->HandleList) {
            TranslateResource(copy, a, gpu);
        } else {
            // The vendor names the allocations it frees: a GPU may hold several, and the one
            // handle kept for it is only the last made.
            copy.hResource = nullptr;
        }
    }
    const HRESULT hr = forward ? runtime(RtDevice(device), &copy) : S_OK;
    const bool keptForGpu1 = gpu == 1 && (props & kResBit30);
    if ((Second || hr == S_OK) && a->KeepsGpuPrivateData == 0 && a->OpenCount == 0 && !keptForGpu1) a->Destroy();
    LeaveCallbackLock(device, locked);
    return hr;
}

HRESULT APIENTRY DeallocateCb(HANDLE handle, const D3DDDICB_DEALLOCATE* args) {
    const D3DDDI_DEVICECALLBACKS* kt = Kt(DeviceOfVendorHandle(handle));
    return Deallocate<D3DDDICB_DEALLOCATE, false>(handle, args, kt ? kt->pfnDeallocateCb : nullptr);
}

HRESULT APIENTRY Deallocate2Cb(HANDLE handle, const D3DDDICB_DEALLOCATE2* args) {
    const D3DDDI_DEVICECALLBACKS* kt = Kt(DeviceOfVendorHandle(handle));
    return Deallocate<D3DDDICB_DEALLOCATE2, true>(handle, args, kt ? kt->pfnDeallocate2Cb : nullptr);
}

// Entries 2 and 3: one record whose resource is translated.
template <typename Args, typename Fn>
HRESULT TranslatedCall(HANDLE handle, const Args* args, Fn runtime) {
    MgpuDevice10* device = DeviceOfVendorHandle(handle);
    if (!runtime || !args) return E_FAIL;
    Args copy = *args;
    TranslateResource(copy, AllocationOf(args->hResource), GpuOfVendorHandle(handle));
    const bool locked = EnterCallbackLock(device, 0);
    const HRESULT hr = runtime(RtDevice(device), &copy);
    LeaveCallbackLock(device, locked);
    return hr;
}

HRESULT APIENTRY SetPriorityCb(HANDLE handle, D3DDDICB_SETPRIORITY* args) {
    const D3DDDI_DEVICECALLBACKS* kt = Kt(DeviceOfVendorHandle(handle));
    return TranslatedCall(handle, args, kt ? kt->pfnSetPriorityCb : nullptr);
}

HRESULT APIENTRY QueryResidencyCb(HANDLE handle, const D3DDDICB_QUERYRESIDENCY* args) {
    const D3DDDI_DEVICECALLBACKS* kt = Kt(DeviceOfVendorHandle(handle));
    return TranslatedCall(handle, args, kt ? kt->pfnQueryResidencyCb : nullptr);
}

// One element of a split resource list as the runtime gets it: the runtime's resource (through
// `slot`, which must outlive the call), the kept kernel handle, or nothing.
template <typename Args>
void ElementOf(Args& e, HANDLE resource, UINT gpu, HANDLE* slot) {
    MgpuAllocation10* a = AllocationOf(resource);
    *slot = a ? (a->RuntimeAllocated[gpu] ? RuntimeHandleOf(a) : nullptr) : resource;
    if (a && !a->RuntimeAllocated[gpu]) {
        e.HandleList = &a->AllocationRefs[gpu];
        e.NumAllocations = 1;
    } else if (*slot) {
        e.pResources = slot;
        e.NumAllocations = 1;
    }
}

// Element i of a reclaim: its resource and the caller's discard slot of that element.
template <typename Args>
void ReclaimElementOf(Args& e, const Args& caller, UINT i, UINT gpu, HANDLE* slot) {
    ElementOf(e, caller.pResources[i], gpu, slot);
    e.pDiscarded = caller.pDiscarded ? &caller.pDiscarded[i] : nullptr;
}

// Each element of the list as a call of its own, under its own lock; every element is sent and
// the first failure is the result.
template <typename Args, typename Fn, typename Build, typename After>
HRESULT SplitCall(MgpuDevice10* device, UINT count, Fn runtime, Build build, After after) {
    HRESULT first = S_OK;
    for (UINT i = 0; i < count; ++i) {
        Args e = {};
        HANDLE slot = nullptr;
        build(e, i, &slot);
        const bool locked = EnterCallbackLock(device, 0);
        const HRESULT hr = runtime(RtDevice(device), &e);
        LeaveCallbackLock(device, locked);
        after(e);
        if (FAILED(hr) && SUCCEEDED(first)) first = hr;
    }
    return first;
}

template <typename Args, typename Fn>
HRESULT ForwardWhole(MgpuDevice10* device, Args* args, Fn runtime) {
    const bool locked = EnterCallbackLock(device, 0);
    const HRESULT hr = runtime(RtDevice(device), args);
    LeaveCallbackLock(device, locked);
    return hr;
}

// Entry 22.
HRESULT APIENTRY OfferAllocationsCb(HANDLE handle, const D3DDDICB_OFFERALLOCATIONS* args) {
    MgpuDevice10* device = DeviceOfVendorHandle(handle);
    const UINT gpu = GpuOfVendorHandle(handle);
    const PFND3DDDI_OFFERALLOCATIONSCB runtime = Kt(device) ? Kt(device)->pfnOfferAllocationsCb : nullptr;
    if (!runtime) return S_OK;
    if (!args) return E_INVALIDARG;
    if (!args->pResources) return ForwardWhole(device, args, runtime);
    return SplitCall<D3DDDICB_OFFERALLOCATIONS>(
        device, args->NumAllocations, runtime,
        [&](D3DDDICB_OFFERALLOCATIONS& e, UINT i, HANDLE* slot) {
            ElementOf(e, args->pResources[i], gpu, slot);
            e.Priority = args->Priority;
        },
        [](const D3DDDICB_OFFERALLOCATIONS&) {});
}

// Entry 23.
HRESULT APIENTRY ReclaimAllocationsCb(HANDLE handle, D3DDDICB_RECLAIMALLOCATIONS* args) {
    MgpuDevice10* device = DeviceOfVendorHandle(handle);
    const UINT gpu = GpuOfVendorHandle(handle);
    const PFND3DDDI_RECLAIMALLOCATIONSCB runtime = Kt(device) ? Kt(device)->pfnReclaimAllocationsCb : nullptr;
    if (!runtime) return E_FAIL;
    if (!args) return E_INVALIDARG;
    if (!args->pResources) return ForwardWhole(device, args, runtime);
    return SplitCall<D3DDDICB_RECLAIMALLOCATIONS>(
        device, args->NumAllocations, runtime,
        [&](D3DDDICB_RECLAIMALLOCATIONS& e, UINT i, HANDLE* slot) { ReclaimElementOf(e, *args, i, gpu, slot); },
        [](const D3DDDICB_RECLAIMALLOCATIONS&) {});
}

// Entry 48: the caller gets the largest paging fence of its elements.
HRESULT APIENTRY ReclaimAllocations2Cb(HANDLE handle, D3DDDICB_RECLAIMALLOCATIONS2* args) {
    MgpuDevice10* device = DeviceOfVendorHandle(handle);
    const UINT gpu = GpuOfVendorHandle(handle);
    const PFND3DDDI_RECLAIMALLOCATIONS2CB runtime = Kt(device) ? Kt(device)->pfnReclaimAllocations2Cb : nullptr;
    if (!runtime) return E_FAIL;
    if (!args) return E_INVALIDARG;
    if (!args->pResources) return ForwardWhole(device, args, runtime);
    args->PagingFenceValue = 0;
    if (args->NumAllocations == 0) return E_FAIL;
    UINT64 fence = 0;
    const HRESULT hr = SplitCall<D3DDDICB_RECLAIMALLOCATIONS2>(
        device, args->NumAllocations, runtime,
        [&](D3DDDICB_RECLAIMALLOCATIONS2& e, UINT i, HANDLE* slot) { ReclaimElementOf(e, *args, i, gpu, slot); },
        [&](const D3DDDICB_RECLAIMALLOCATIONS2& e) { fence = std::max(fence, e.PagingFenceValue); });
    args->PagingFenceValue = fence;
    return hr;
}

}  // namespace

void MarkVendorAllocationData(BYTE* data, UINT size) {
    if (!data || !Holds(size, kVendorMarkOffset, 2)) return;
    USHORT mark = 0;
    std::memcpy(&mark, data + kVendorMarkOffset, sizeof mark);
    mark = USHORT(mark | 0x40u);
    std::memcpy(data + kVendorMarkOffset, &mark, sizeof mark);
    if (!Holds(size, kVendorChecksumOffset, 4) || Read32(data, kVendorChecksumOffset) == 0) return;
    // The vendor's size names the words its checksum covers; no more than the data holds.
    const UINT covered = std::min(Read32(data, kVendorSizeOffset), size);
    Write32(data, kVendorChecksumOffset, 0);
    Write32(data, kVendorChecksumOffset, PrivateDataChecksum(data, covered / 4));
}

void BuildAllocationMirrorRecord(BYTE* record, UINT gpu, D3DKMT_HANDLE allocation, const BYTE* vendorData,
                                 UINT vendorSize) {
    std::memset(record, 0, kAllocationMirrorBytes);
    Write32(record, 0, 2);
    Write32(record, 4, 0x10002);
    Write32(record, 12, gpu);
    Write32(record, 72, 272);
    Write32(record, 76, 128);
    Write32(record, 80, 0x10000);
    Write32(record, 84, kEscapeAllocationMirror);
    Write32(record, 88, 3);
    Write32(record, 204, 64);
    Write32(record, 212, 64);
    Write32(record, 216, allocation);
    Write32(record, 276, 64);
    Write32(record, 280, 64);
    if (!vendorData || !Holds(vendorSize, kVendorSubBlockOffset, 4)) return;
    const UINT sub = Read32(vendorData, kVendorSubBlockOffset);
    if (!Holds(vendorSize, sub, 36)) return;
    Write64(record, 220, Read64(vendorData, SIZE_T(sub) + 8));
    Write64(record, 228, Read64(vendorData, SIZE_T(sub) + 16));
    Write32(record, 244, Read32(vendorData, SIZE_T(sub) + 32));
}

void* AllocationHookFor(UINT n) {
    switch (n) {
        case 0: return reinterpret_cast<void*>(&AllocateCb);
        case 1: return reinterpret_cast<void*>(&DeallocateCb);
        case 2: return reinterpret_cast<void*>(&SetPriorityCb);
        case 3: return reinterpret_cast<void*>(&QueryResidencyCb);
        case 22: return reinterpret_cast<void*>(&OfferAllocationsCb);
        case 23: return reinterpret_cast<void*>(&ReclaimAllocationsCb);
        case 46: return reinterpret_cast<void*>(&Deallocate2Cb);
        case 48: return reinterpret_cast<void*>(&ReclaimAllocations2Cb);
        default: return nullptr;
    }
}

}  // namespace tdn
