// Resources opened from a shared handle: their description and subresource table from the
// vendor information the runtime hands over, or from the kernel driver's answer. That
// information comes from another process: every count and index is checked against the
// records it names before it is used.
#include "core/mgpu_resource.h"

#include "base/byte_fields.h"
#include "base/heap.h"
#include "base/kmt_adapter.h"
#include "core/mgpu_device.h"
#include "core/mgpu_policy.h"

#include <utility>

namespace tdn {

namespace {

constexpr UINT kEscapeDescribeResource = 0x3002F03;

// Kinds outside the table give 0, so ORing the result into the device's OpenedPrimaryKinds changes
// nothing.
UINT PrimaryKindBit(UINT kind) {
    switch (kind) {
    case 3: return 0x1;
    case 10: return 0x2;
    case 11: return 0x4;
    case 12: return 0x8;
    case 13: return 0x10;
    case 14: return 0x20;
    case 24: return 0x80000;
    case 25: return 0x100000;
    default: return 0;
    }
}

// Rotations 2 and 4 exchange width and height; other values leave them as read.
bool Rotated(UINT rotation) { return rotation == 2 || rotation == 4; }

}  // namespace

void MgpuResource::SetSubresourcePitch(MgpuSubresource* record, UINT, INT format) {
    if (record) SetBlockDimensions(record, format);
}

// Bits are only ORed into PropertyFlags and ResourceFlags, so whatever D already carried there
// survives.
void MgpuResource::DescribeOpenedFlags(const MgpuOpenedInfo* v, MgpuResourceDesc* D) {
    static const struct {
        UINT Bit;
        UINT Property;
    } kMap[] = {{0, kResRenderTarget},   {1, kResVertexBuffer}, {2, kResIndexBuffer},    {3, kResDepthStencil},
                {4, kResShaderResource}, {10, kResPresent},     {11, kResStreamOutput},  {12, kResConstantBuffer},
                {13, kResUnorderedAccess}, {21, kResWideWidth}};
    UINT f = v->VendorFlags;
    for (const auto& m : kMap) {
        if (f & (1u << m.Bit)) D->PropertyFlags |= m.Property;
    }
    if (f & (1u << 22)) D->ResourceFlags |= kResFlagAllocationList;
    // Bit 18 is tested first: with both 18 and 19 set the resource is dynamic, not staging.
    D->Usage = (f & (1u << 18)) ? kUsageDynamic : (f & (1u << 19)) ? kUsageStaging : kUsageDefault;
    D->PropertyFlags |= kResShared | kResOpened;
    if (v->RecordCount && v->Records) {
        const MgpuOpenedRecord& r = v->Records[0];
        // This tests the format D held on entry, because the record's own format is stored only
        // after the dimension is chosen.
        if (r.Kind == 1) D->ResourceDimension = D->Format ? 2 : 1;
        else if (r.Kind == 2) D->ResourceDimension = (f & (1u << 5)) ? 5 : 3;
        else if (r.Kind == 3) D->ResourceDimension = 4;
        D->Format = INT(r.Format);
        D->Width = r.Width;
        D->Height = r.Height;
        D->Depth = r.Depth;
    } else {
        // Without records the buffer bits decide. Bit 1 wins over bits 2 and 12, and with none of
        // them set the format and dimension stay as they were.
        if (f & (1u << 1)) {
            D->Format = 100;
            D->ResourceDimension = 1;
        } else if (f & ((1u << 2) | (1u << 12))) {
            D->Format = 0;
            D->ResourceDimension = 1;
        }
        D->Width = v->BufferWidth;
        D->Height = 1;
        D->Depth = 1;
    }
    if (v->Flags2 & (1u << 29)) D->CpuAccess = 3;
    D->SampleCount = v->SampleCount > 1 ? v->SampleCount : 1;
    // Taken over as given; BuildOpenedSubresources later rejects a product that is zero or too
    // large.
    D->ArraySize = v->ArraySize;
    D->MipLevels = v->MipLevels;
    D->FlavourWord52 = v->LastWord;
}

// Bit 2 of Flags selects between the vendor's full flag description and a plain one built from the
// first record. A null v or D returns with nothing written.
void MgpuResource::TranslateOpenedResource(MgpuDevice* d, const void* openArgs, const MgpuOpenedInfo* v,
                                           MgpuResourceDesc* D) {
    if (!v || !D) return;
    D->Rotation = GetOpenedRotation();
    const MgpuOpenedRecord* first = v->RecordCount && v->Records ? &v->Records[0] : nullptr;
    if (v->Flags & (1u << 2)) {
        DescribeOpenedFlags(v, D);
    } else {
        D->SampleCount = 1;
        D->ArraySize = 1;
        D->MipLevels = GetOpenedMipLevels(openArgs);
        if (first) {
            D->ResourceDimension = 3;
            D->Format = INT(first->Format);
            // A record of 1080 by 1920 with rotation 2 is described as 1920 by 1080.
            D->Width = Rotated(D->Rotation) ? first->Height : first->Width;
            D->Height = Rotated(D->Rotation) ? first->Width : first->Height;
            D->Depth = first->Depth;
        } else {
            D->ResourceDimension = 1;
            D->Format = 0;
            D->Width = v->BufferWidth;
            D->Height = 1;
            D->Depth = 1;
        }
        D->PropertyFlags |= 0x10228u;
    }
    D->VidPnSourceId = kNoVidPnSource;
    if (v->Flags2 & (1u << 21)) D->PropertyFlags |= kResPendingKeep22;
    if (first) {
        if (first->Flags & (1u << 5)) D->PropertyFlags |= kResPendingKeep23;
        if (first->Flags & 1u) D->PropertyFlags |= kResPrimary | kResPresent;
    }
    if (D->PropertyFlags & (kResPendingKeep22 | kResPendingKeep23)) D->PropertyFlags |= kResHasPending;
    // Must follow the step that sets kResHasPending. Every bit of 0x810228 has to be present, and
    // only kResHasPending is taken back, not the two keep bits.
    if (d->Policy && d->Policy->IsAfrEnabled() && (D->PropertyFlags & 0x810228u) == 0x810228u) {
        D->PropertyFlags &= ~kResHasPending;
    }
    if (d->Adapter) {
        const GpuInfo& g0 = d->Adapter->Info.Gpus[0];
        // For family 141, revision 39 fails and 40 passes; a family such as 143 passes at any
        // revision.
        bool family = (g0.ChipFamily == 141 && g0.ChipRevision >= 40 && g0.ChipRevision <= 254) || g0.ChipFamily > 142;
        if (family && (D->PropertyFlags & kResPrimary) && (D->ResourceFlags & kResFlagAllocationList) &&
            D->OpenedGpuMask > 1) {
            D->OpenedGpuMask = 1;
        }
    }
}

// Needs v and D non-null, with mip levels, array size, rotation and format already in D, as
// TranslateOpenedResource leaves them.
HRESULT MgpuResource::BuildOpenedSubresources(MgpuDevice* d, const MgpuOpenedInfo* v, MgpuResourceDesc* D) {
    // The product is formed in 64 bits: 0x10001 times 0x10000 would wrap to 0x10000 in 32 bits and
    // could slip under the limit.
    UINT64 count = UINT64(D->MipLevels) * D->ArraySize;
    if (count == 0 || count > kMaxOpenedSubresources) {
        SubresourceCount = 0;
        return E_INVALIDARG;
    }
    auto* table = static_cast<MgpuSubresource*>(PrivateHeapAlloc(SIZE_T(count) * sizeof(MgpuSubresource)));
    if (!table) {
        SubresourceCount = 0;
        return E_OUTOFMEMORY;
    }
    // The old table is given up only once the new one exists, so a failed allocation never leaves
    // a dangling pointer.
    PrivateHeapFree(Subresources);
    Subresources = table;
    SubresourceCount = UINT(count);
    if (!v->RecordCount || !v->Records) {
        table[0] = {D->Width, D->Height, D->Depth, D->Width, D->Height, 0, 0, 0};
        return S_OK;
    }
    UINT n = v->RecordCount < SubresourceCount ? v->RecordCount : SubresourceCount;
    bool arrayMajor = (v->Records[0].Flags & (1u << 20)) != 0;
    for (UINT i = 0; i < n; ++i) {
        const MgpuOpenedRecord& rec = v->Records[i];
        // When the first record has bit 20, records run through all slices of one mip before the
        // next. With 3 mips and 2 slices, records 0 to 5 land in entries 0, 3, 1, 4, 2, 5.
        UINT j = arrayMajor ? D->MipLevels * (i % D->ArraySize) + i / D->ArraySize : i;
        if (j >= SubresourceCount) continue;
        MgpuSubresource& s = table[j];
        bool rotated = Rotated(D->Rotation);
        // The whole entry is assigned before SetSubresourcePitch, since the assignment would wipe
        // the block dimensions.
        s = {rotated ? rec.Height : rec.Width, rotated ? rec.Width : rec.Height, 1, 0, 0, 0, 0, 0};
        SetSubresourcePitch(&s, j, D->Format);
        // With several such records the last one decides the display source and refresh words,
        // while the device's kind bits accumulate.
        if (rec.Flags & 1u) {
            D->PropertyFlags |= kResPrimary | kResPresent;
            D->VidPnSourceId = rec.DisplaySource;
            D->FlavourWords[0] = rec.Refresh[0];
            D->FlavourWords[1] = rec.Refresh[1];
            d->OpenedPrimaryKinds |= PrimaryKindBit(rec.PrimaryKind);
        }
    }
    return S_OK;
}

// The fallback size and format stand unless the kernel driver answers with both a successful call
// and a zero status. Either way the result is one 2D subresource.
HRESULT MgpuResource::DescribeOpenedByEscape(MgpuDevice* d, UINT kernelHandle, BOOL primary, UINT fallbackWidth,
                                             UINT fallbackHeight, INT fallbackFormat, MgpuResourceDesc* D) {
    UINT width = fallbackWidth;
    UINT height = fallbackHeight;
    INT format = fallbackFormat;
    UINT source = kNoVidPnSource;
    KmtAdapter* kmt = d->Adapter ? d->Adapter->Kmt : nullptr;
    alignas(8) BYTE in[64] = {};
    alignas(8) BYTE out[64] = {};
    Write32(in, 0, kernelHandle);
    // Starts as a failure, so an answer that leaves the status unwritten is not taken for success.
    UINT32 status = 1;
    if (kmt && kmt->Escape(kEscapeDescribeResource, sizeof in, in, sizeof out, out, &status) == S_OK && status == 0) {
        width = Read32(out, 0);
        height = Read32(out, 4);
        // Only the driver's size is swapped for rotation; the caller's fallback size is used as
        // passed.
        if (Rotated(D->Rotation)) std::swap(width, height);
        format = INT(Read32(out, 8));
        UINT flags = Read32(out, 24);
        source = (flags & 1u) ? Read32(out, 20) : kNoVidPnSource;
        if (flags & 4u) {
            D->FlavourWords[0] = Read32(out, 32);
            D->FlavourWords[1] = Read32(out, 28);
        }
    }
    // A primary always ends up with a display source; 0 is taken when the driver named none.
    if (primary && source == kNoVidPnSource) source = 0;
    D->ResourceDimension = 3;
    D->Width = width;
    D->Height = height;
    D->Format = format;
    D->SampleCount = 1;
    D->Depth = 1;
    D->ArraySize = 1;
    D->MipLevels = 1;
    D->PropertyFlags |= 0x10228u | (primary ? (kResPrimary | kResPresent) : 0u);
    D->OpenedGpuMask = 1;
    D->VidPnSourceId = source;
    // D is already filled here, so on failure the description has changed while the old table and
    // count remain.
    auto* table = static_cast<MgpuSubresource*>(PrivateHeapAlloc(sizeof(MgpuSubresource)));
    if (!table) return E_OUTOFMEMORY;
    PrivateHeapFree(Subresources);
    Subresources = table;
    SubresourceCount = 1;
    table[0] = {width, height, 1, 0, 0, 0, 0, 0};
    SetSubresourcePitch(&table[0], 0, format);
    return S_OK;
}

}  // namespace tdn
