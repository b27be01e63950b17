// Allocation on every node: an allocation the vendor makes becomes one runtime allocation per
// node (or one for all of them), each with the resource trailer naming its node; a shared
// primary announced by CreateResource2 gets all its flips' allocations in one call.
#include "d3d9/callback_tracker9.h"

#include "adapter/private_data.h"
#include "base/byte_fields.h"
#include "d3d9/single_adapter9.h"

#include <cstring>

namespace tdn {
namespace {

// The vendor's words of an allocation's private data.
constexpr UINT kVendorFlagsWord = 4;
constexpr UINT kVendorKindByte = 32;
constexpr UINT kVendorAddress1Word = 28;
constexpr UINT kVendorAddress2Word = 30;
constexpr UINT kVendorThirdWord = 32;
constexpr UINT kVendorChecksumWord = 35;
constexpr UINT kVendorBlockWord = 44;
constexpr UINT kVendorPrimaryWord = 50;
constexpr UINT kVendorBytesRead = 62 * 4;  // through word 61
constexpr UINT kBlockHandleOffset = 32;

constexpr UINT kFlagSameMask = 0x18000000u;
constexpr UINT kFlagSameValue = 0x8000000u;
constexpr UINT kFlagLowBits = 0x3u;
constexpr UINT kFlagLockOnAllNodes = 1u << 8;
constexpr UINT kFlagBit17 = 1u << 17;
constexpr UINT kFlagBit23 = 1u << 23;
constexpr UINT kFlagBit29 = 1u << 29;
constexpr UINT kFlagSingle = 1u << 31;
constexpr UINT kPrimaryBit = 1u << 0;
constexpr UINT kSingleBit = 1u << 1;

// The escape that tells the kernel driver of a further node of an allocation made once.
constexpr UINT kNodeEscapeBytes = 348;
constexpr UINT kNodeEscapeCode = 0x1001F03;
constexpr UINT kNodeEscapeVersion = 0x10002;
constexpr UINT kNodeEscapeMarker = 0x40;

UINT Word(const BYTE* p, UINT word) { return Read32(p, SIZE_T(word) * 4); }
void SetWord(BYTE* p, UINT word, UINT v) { Write32(p, SIZE_T(word) * 4, v); }

// The vendor's checksum: the sum over its words of (index XOR word), its own word taken as 0.
void SealVendorData(BYTE* p, UINT size) {
    SetWord(p, kVendorChecksumWord, 0);
    SetWord(p, kVendorChecksumWord, PrivateDataChecksum(p, size / 4));
}

PrivateDataTrailer* TrailerOf(BYTE* resourceData, UINT size) {
    return size >= kPrivateDataRecordBytes
               ? reinterpret_cast<PrivateDataTrailer*>(resourceData + size - kPrivateDataRecordBytes)
               : nullptr;
}

}  // namespace

HRESULT CallbackTrackerBase9::FreeOnRuntime(const D3DKMT_HANDLE* handles, UINT count) {
    if (!count) return S_OK;
    if (UsesWddm2Callbacks()) {
        D3DDDICB_DEALLOCATE2 args = {};
        args.NumAllocations = count;
        args.HandleList = handles;
        return RuntimeDeallocateCb(TrackerCall9{&args, 1});
    }
    D3DDDICB_DEALLOCATE args = {};
    args.NumAllocations = count;
    args.HandleList = handles;
    return RuntimeDeallocateCb(TrackerCall9{&args, 0});
}

HRESULT CallbackTrackerBase9::AllocateCb(const TrackerAllocate9& record) {
    if (!record.Vendor || !record.Info || !record.Info->pPrivateDriverData) return E_INVALIDARG;
    D3DDDI_ALLOCATIONINFO info = *record.Info;
    BYTE* data = static_cast<BYTE*>(info.pPrivateDriverData);
    const UINT size = info.PrivateDriverDataSize;
    // Data too short for the vendor's words: one allocation per node, as it is.
    const bool described = size >= kVendorBytesRead;
    BYTE* saved = static_cast<BYTE*>(AllocAligned(size ? size : 1));
    if (!saved) return E_OUTOFMEMORY;
    std::memcpy(saved, data, size);
    const bool wddm2 = UsesWddm2Callbacks();

    UINT flags = described ? Word(data, kVendorFlagsWord) : 0;
    const UINT kind = described ? data[kVendorKindByte] : 0;
    const UINT primaryWord = described ? Word(data, kVendorPrimaryWord) : 0;
    const bool single = (flags & kFlagSingle) || (primaryWord & kSingleBit);
    const bool same = (flags & kFlagSameMask) == kFlagSameValue && (flags & kFlagLowBits) == 0;
    const bool lockOnAll = (flags & kFlagLockOnAllNodes) != 0;
    bool changed = false;
    // 1. The embedded reference block, when it lies within the data.
    const UINT blockOffset = described ? Word(data, kVendorBlockWord) : 0;
    const bool hasBlock = blockOffset && blockOffset <= size && size - blockOffset >= kBlockHandleOffset + 4;
    const UINT blockHandle = hasBlock ? Read32(data, blockOffset + kBlockHandleOffset) : 0;
    const bool blockTracked = hasBlock && AllocationMap.Contains(blockHandle);
    // 2.
    if (!wddm2 && (flags & kFlagBit29) && kind == 1) {
        flags |= kFlagBit17;
        SetWord(data, kVendorFlagsWord, flags);
        changed = true;
    }
    // 3.
    FlushXlatMtQueue9(this);
    const UINT count = single ? 1 : NodeCount;
    PrivateDataTrailer* trailer = TrailerOf(record.ResourceData, record.ResourceSize);
    PrivateDataTrailer trailerSaved = trailer ? *trailer : PrivateDataTrailer{};
    UINT handles[kTrackerMaxNodes] = {};
    UINT made = 0;  // allocations this call made on the runtime
    UINT crossNode = 0;
    D3DKMT_HANDLE kernelResource = 0;
    HRESULT hr = count ? S_OK : E_FAIL;
    for (UINT n = 0; n < count && hr == S_OK; ++n) {
        if (trailer) trailer->GpuIndex = n;
        if (n > 0 && blockTracked) {
            Write32(data, blockOffset + kBlockHandleOffset, TranslateHandle(blockHandle, n));
            changed = true;
        }
        if (n == 0 || !same) {
            if (n > 0 && !info.pSystemMem && !lockOnAll && (flags & kFlagBit29) && kind != 4) {
                flags &= ~kFlagBit29;
                SetWord(data, kVendorFlagsWord, flags);
                changed = true;
            }
            if (primaryWord & kPrimaryBit) {
                crossNode = 1;
                if (trailer) trailer->Reserved4 = handles[0];
            }
            if (flags & kFlagBit23) {
                flags &= ~kFlagBit23;
                SetWord(data, kVendorFlagsWord, flags);
                changed = true;
            }
            if (changed && described) SealVendorData(data, size);
            if (trailer) SealPrivateDataTrailer(trailer);
            D3DDDICB_ALLOCATE args = *record.Vendor;
            args.pPrivateDriverData = record.ResourceData;
            args.PrivateDriverDataSize = record.ResourceSize;
            args.NumAllocations = 1;
            args.pAllocationInfo = &info;
            hr = RuntimeAllocateCb(&args);
            if (hr == S_OK) {
                handles[n] = info.hAllocation;
                made = n + 1;
                if (n == 0) kernelResource = args.hKMResource;
            }
            if (trailer) *trailer = trailerSaved;
            continue;
        }
        // A further node of an allocation made once for all of them.
        handles[n] = handles[0];
        const UINT64 address1 = Read64(data, SIZE_T(kVendorAddress1Word) * 4);
        const UINT64 address2 = Read64(data, SIZE_T(kVendorAddress2Word) * 4);
        if (Adapter && Adapter->GpuCapsMerged == 1 && !wddm2 && address1 && address2) {
            alignas(8) BYTE packet[kNodeEscapeBytes] = {};
            Write32(packet, 4, kNodeEscapeVersion);
            Write32(packet, 12, n);
            Write32(packet, 84, kNodeEscapeCode);
            Write32(packet, 208, kNodeEscapeMarker);
            Write32(packet, 212, kNodeEscapeMarker);
            Write32(packet, 216, handles[0]);
            Write64(packet, 220, address1);
            Write64(packet, 228, address2);
            Write64(packet, 236, Read64(data, SIZE_T(kVendorThirdWord) * 4));
            Write32(packet, 244, blockHandle);
            Write32(packet, 248, kNodeEscapeMarker);
            Write32(packet, 252, kNodeEscapeMarker);
            TrackerEscape9 escape = {};
            escape.Data = packet;
            escape.Size = sizeof packet;
            // The node the kernel driver was not told of has no allocation: the allocation fails.
            hr = RuntimeEscapeCb(escape);
        }
    }
    // 5.
    std::memcpy(data, saved, size);
    FreeAligned(saved);
    if (hr == S_OK) {
        TrackedAllocationDesc9 desc = {};
        desc.HandleCount = count;
        for (UINT n = 0; n < count; ++n) desc.Handles[n] = handles[n];
        desc.SameOnAllNodes = same ? 1 : 0;
        desc.CrossNodeFlag = crossNode;
        desc.LockOnAllNodes = lockOnAll ? 1 : 0;
        TrackedAllocation9* entry = CreateTrackedAllocation9(this, NodeCount, &desc);
        if (!entry) {
            hr = E_OUTOFMEMORY;
        } else if (!AllocationMap.Insert(entry)) {
            delete entry;
            hr = E_OUTOFMEMORY;
        }
    }
    if (hr != S_OK) {
        // What this call made is given back: the vendor has no handle to free it by.
        FreeOnRuntime(handles, made);
        return hr;
    }
    record.Info->hAllocation = handles[0];
    record.Vendor->hKMResource = kernelResource;
    return S_OK;
}

HRESULT CallbackTracker9::AddNodePrivateData(PresentSourceRecord* source, const TrackerAllocate9& record) {
    if (!source || !record.Vendor || !record.Info) return E_INVALIDARG;
    const UINT nodes = NodeCount;
    if (!nodes) return E_FAIL;
    if (source->HandedOut == 0) {
        // 1. Every flip's allocation on every node, in one call for the resource.
        if (PrivateDataTrailer* trailer = TrailerOf(record.ResourceData, record.ResourceSize)) {
            trailer->Flags = (trailer->Flags & ~kTrailerPrimaryValid) | kTrailerShared | kTrailerPerAllocation;
            SealPrivateDataTrailer(trailer);
        }
        const UINT vendorSize = record.Info->PrivateDriverDataSize;
        if (vendorSize && !record.Info->pPrivateDriverData) return E_INVALIDARG;
        if (vendorSize > 0xFFFFFFFFu - kPrivateDataRecordBytes) return E_INVALIDARG;
        const UINT blockSize = vendorSize + kPrivateDataRecordBytes;
        const UINT total = nodes * nodes;
        auto* infos = static_cast<D3DDDI_ALLOCATIONINFO*>(AllocAligned(SIZE_T(total) * sizeof(D3DDDI_ALLOCATIONINFO)));
        BYTE* blocks = static_cast<BYTE*>(AllocAligned(SIZE_T(total) * blockSize));
        auto* handles = static_cast<UINT*>(AllocAligned(SIZE_T(total) * sizeof(UINT)));
        HRESULT hr = infos && blocks && handles ? S_OK : E_OUTOFMEMORY;
        if (hr == S_OK) {
            std::memset(infos, 0, SIZE_T(total) * sizeof(D3DDDI_ALLOCATIONINFO));
            for (UINT i = 0; i < total; ++i) {
                const UINT node = i % nodes;
                BYTE* block = blocks + SIZE_T(i) * blockSize;
                std::memset(block, 0, kPrivateDataRecordBytes);
                auto* header = reinterpret_cast<PrivateDataHeader*>(block);
                header->DataSize[node] = vendorSize;
                header->GpuIndex = node;
                header->Flags = kHeaderPresent;
                if (vendorSize) std::memcpy(block + kPrivateDataRecordBytes, record.Info->pPrivateDriverData, vendorSize);
                SealPrivateDataHeader(header);
                infos[i].pPrivateDriverData = block;
                infos[i].PrivateDriverDataSize = blockSize;
                infos[i].VidPnSourceId = source->VidPnSourceId;
                infos[i].Flags.Primary = 1;
            }
            D3DDDICB_ALLOCATE args = *record.Vendor;
            args.pPrivateDriverData = record.ResourceData;
            args.PrivateDriverDataSize = record.ResourceSize;
            args.NumAllocations = total;
            args.pAllocationInfo = infos;
            hr = RuntimeAllocateCb(&args);
            if (hr == S_OK) {
                for (UINT i = 0; i < total; ++i) handles[i] = infos[i].hAllocation;
                source->KernelResource = args.hKMResource;
                source->Handles = handles;
                handles = nullptr;
            }
        }
        FreeAligned(infos);
        FreeAligned(blocks);
        FreeAligned(handles);
        if (hr != S_OK) return hr;
    }
    // 2. The next row for the vendor; a row beyond the ones made is refused.
    if (!source->Handles || source->HandedOut >= nodes) return E_INVALIDARG;
    const UINT* row = source->Handles + SIZE_T(source->HandedOut) * nodes;
    TrackedAllocationDesc9 desc = {};
    desc.HandleCount = nodes;
    for (UINT n = 0; n < nodes && n < kTrackerMaxNodes; ++n) desc.Handles[n] = row[n];
    TrackedAllocation9* entry = CreateTrackedAllocation9(this, nodes, &desc);
    if (!entry) return E_OUTOFMEMORY;
    if (!AllocationMap.Insert(entry)) {
        delete entry;
        return E_OUTOFMEMORY;
    }
    record.Info->hAllocation = row[0];
    record.Vendor->hKMResource = source->KernelResource;
    ++source->HandedOut;
    return S_OK;
}

PresentSourceRecord* CallbackTracker9::FindPresentSource(HANDLE resource) {
    if (!resource) return nullptr;
    for (PresentSourceRecord& source : PresentSources) {
        if ((source.Flags & 1) && source.Resource == UINT64(uintptr_t(resource))) return &source;
    }
    return nullptr;
}

}  // namespace tdn

// ---------------------------------------------------------------------------------------
// Opened resources
// ---------------------------------------------------------------------------------------
namespace tdn {
namespace {

constexpr UINT kOpenFlagPrimary = 1u << 0;
constexpr UINT kFlagBit25 = 1u << 25;

const D3DDDI_OPENALLOCATIONINFO* FirstOpened(const D3DDDIARG_OPENRESOURCE* args) {
    return args && args->NumAllocations && args->pOpenAllocationInfo ? &args->pOpenAllocationInfo[0] : nullptr;
}

// The header in front of an opened allocation's data, or null.
const PrivateDataHeader* HeaderOf(const D3DDDI_OPENALLOCATIONINFO& a) {
    if (!a.pPrivateDriverData || a.PrivateDriverDataSize < kPrivateDataRecordBytes) return nullptr;
    const auto* header = static_cast<const PrivateDataHeader*>(a.pPrivateDriverData);
    return (header->Flags & kHeaderPresent) ? header : nullptr;
}

}  // namespace

HRESULT CallbackTracker9::CheckOpenResource(const D3DDDIARG_OPENRESOURCE* args, UINT* handled) {
    if (!args || !handled) return E_INVALIDARG;
    *handled = 0;
    const BYTE* resource = static_cast<const BYTE*>(args->pPrivateDriverData);
    const bool multiGpu = resource && args->PrivateDriverDataSize >= kPrivateDataRecordBytes &&
                          (Read32(resource, args->PrivateDriverDataSize - kPrivateDataRecordBytes + 8) &
                           kTrailerPerAllocation);
    if (multiGpu && args->pOpenAllocationInfo) {
        UINT mask = 0;
        TrackedAllocationDesc9 desc = {};
        for (UINT i = 0; i < args->NumAllocations; ++i) {
            const PrivateDataHeader* header = HeaderOf(args->pOpenAllocationInfo[i]);
            if (!header || header->GpuIndex >= kTrackerMaxNodes) continue;
            mask |= 1u << header->GpuIndex;
            desc.Handles[header->GpuIndex] = args->pOpenAllocationInfo[i].hKMAllocation;
            desc.HandleCount = desc.HandleCount > header->GpuIndex + 1 ? desc.HandleCount : header->GpuIndex + 1;
        }
        if (mask & (mask - 1)) {
            const D3DDDI_OPENALLOCATIONINFO& first = args->pOpenAllocationInfo[0];
            if (first.PrivateDriverDataSize >= kPrivateDataRecordBytes + (kVendorFlagsWord + 1) * 4) {
                const UINT flags = Word(static_cast<const BYTE*>(first.pPrivateDriverData) + kPrivateDataRecordBytes,
                                        kVendorFlagsWord);
                desc.CrossNodeFlag = (flags & kFlagBit25) ? 1 : 0;
            }
            if (!AllocationMap.Contains(desc.Handles[0])) {
                TrackedAllocation9* entry = CreateTrackedAllocation9(this, NodeCount, &desc);
                if (!entry) return E_OUTOFMEMORY;
                if (!AllocationMap.Insert(entry)) {
                    delete entry;
                    return E_OUTOFMEMORY;
                }
            }
            *handled = 1;
            return S_OK;
        }
    }
    if (UsesWddm2Callbacks()) {
        // 2: the other nodes' allocations are the tracker's own.
        *handled = 2;
        return TrackOpenedResource(0, args);
    }
    return S_OK;
}

HRESULT CallbackTracker9::TrackOpenedResource(UINT afterHeader, const D3DDDIARG_OPENRESOURCE* args) {
    const D3DDDI_OPENALLOCATIONINFO* first = FirstOpened(args);
    if (!first) return S_OK;
    const BYTE* data = static_cast<const BYTE*>(first->pPrivateDriverData);
    UINT size = first->PrivateDriverDataSize;
    if (afterHeader && data && size >= kPrivateDataRecordBytes) {
        data += kPrivateDataRecordBytes;
        size -= kPrivateDataRecordBytes;
    }
    const bool described = data && size >= kVendorBytesRead;
    const UINT flags = described ? Word(data, kVendorFlagsWord) : 0;
    const UINT primaryWord = described ? Word(data, kVendorPrimaryWord) : 0;
    const bool same = (flags & kFlagSameMask) == kFlagSameValue && (flags & kFlagLowBits) == 0;
    UINT handles[kTrackerMaxNodes] = {first->hKMAllocation};
    UINT count = 1;
    if (!same && (args->Flags & kOpenFlagPrimary) && described) {
        // 1. The other nodes' allocations of the opened one, made here.
        BYTE* copy = static_cast<BYTE*>(AllocAligned(size));
        if (!copy) return E_OUTOFMEMORY;
        const UINT blockOffset = Word(data, kVendorBlockWord);
        const bool hasBlock = blockOffset && blockOffset <= size && size - blockOffset >= kBlockHandleOffset + 4;
        const UINT blockHandle = hasBlock ? Read32(data, blockOffset + kBlockHandleOffset) : 0;
        HRESULT hr = S_OK;
        for (UINT n = 1; n < NodeCount && hr == S_OK; ++n) {
            std::memcpy(copy, data, size);
            SetWord(copy, kVendorFlagsWord, flags & ~(kFlagBit25 | kFlagBit29 | kFlagSingle));
            if (hasBlock && !UsesWddm2Callbacks())
                Write32(copy, blockOffset + kBlockHandleOffset, TranslateHandle(blockHandle, n));
            SealVendorData(copy, size);
            PrivateDataTrailer trailer = {};
            trailer.GpuIndex = n;
            if (primaryWord & kPrimaryBit) trailer.Reserved4 = handles[0];
            SealPrivateDataTrailer(&trailer);
            D3DDDI_ALLOCATIONINFO info = {};
            info.pPrivateDriverData = copy;
            info.PrivateDriverDataSize = size;
            info.VidPnSourceId = Word(data, 61);
            info.Flags.Primary = (primaryWord & kPrimaryBit) ? 1 : 0;
            D3DDDICB_ALLOCATE allocate = {};
            allocate.pPrivateDriverData = &trailer;
            allocate.PrivateDriverDataSize = sizeof trailer;
            allocate.NumAllocations = 1;
            allocate.pAllocationInfo = &info;
            hr = RuntimeAllocateCb(&allocate);
            if (hr == S_OK) handles[count++] = info.hAllocation;
        }
        FreeAligned(copy);
        if (hr != S_OK) {
            FreeOnRuntime(handles + 1, count - 1);
            return hr;
        }
    }
    // 2.
    if (!AllocationMap.Contains(handles[0])) {
        TrackedAllocationDesc9 desc = {};
        desc.HandleCount = count;
        for (UINT n = 0; n < count; ++n) desc.Handles[n] = handles[n];
        desc.SameOnAllNodes = same ? 1 : 0;
        TrackedAllocation9* entry = CreateTrackedAllocation9(this, NodeCount, &desc);
        if (!entry || !AllocationMap.Insert(entry)) {
            delete entry;
            FreeOnRuntime(handles + 1, count - 1);
            return E_OUTOFMEMORY;
        }
    }
    // 3.
    if (args->Flags & kOpenFlagPrimary) {
        OpenedPrimaryResource = UINT64(uintptr_t(args->hResource));
        OpenedPrimaryAllocation = handles[0];
    }
    return S_OK;
}

}  // namespace tdn
