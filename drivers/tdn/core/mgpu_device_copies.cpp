// The device's copy services: the packed layout of subresources and boxes for updates and
// uploads, and copies from CPU-written staging resources turned into uploads.
#include "core/subresource_layout.h"

#include "core/mgpu_device.h"
#include "core/mgpu_device_services.h"
#include "core/mgpu_policy.h"
#include "core/mgpu_resource.h"
#include "mt/gpu_queues.h"

namespace tdn {

namespace {

// Widening to 64 bits keeps v + b - 1 from wrapping for any 32-bit size. With b = 4, a size of 10
// gives 3 and a size of 0 gives 0.
UINT64 CeilDiv(UINT64 v, UINT64 b) { return (v + b - 1) / b; }

}  // namespace

// Resource, Subresource and Box are the inputs; the other fields are cleared before any check, so
// a failed call leaves zeros rather than an earlier result. Rows and columns are counted in
// elements, which are whole 4x4 blocks for block-compressed formats.
bool ComputeSubresourceLayout(SubresourceLayout* layout) {
    if (!layout) return false;
    layout->BytesPerElement = layout->ElementsPerRow = layout->Rows = layout->Depth = 0;
    layout->RowPitch = layout->DepthPitch = layout->TotalSize = 0;
    const MgpuResource* r = layout->Resource;
    const MgpuSubresource* s = r ? r->GetSubresource(layout->Subresource) : nullptr;
    if (!s) return false;
    const INT format = r->Desc.Format;
    const UINT64 b = IsBlockCompressed(format) ? 4 : 1;
    UINT64 perRow, rows, depth;
    // The negative tests come first because the later casts to UINT would turn a negative edge
    // into a huge one. Right and Bottom may reach the size rounded up to whole blocks: a
    // compressed width of 10 accepts Right = 12.
    if (const SubresourceBox* box = layout->Box) {
        // An inverted box, or one reaching past the subresource, describes no bytes of it.
        if (box->Left < 0 || box->Top < 0 || box->Front < 0 || box->Right < box->Left || box->Bottom < box->Top ||
            box->Back < box->Front || UINT(box->Right) > CeilDiv(s->Width, b) * b ||
            UINT(box->Bottom) > CeilDiv(s->Height, b) * b || UINT(box->Back) > s->Depth) {
            return false;
        }
        // The left edge rounds down and the right edge rounds up, so partly covered blocks count
        // in full. With b = 4, Left = 5 and Right = 10 give 3 - 1 = 2 blocks.
        perRow = CeilDiv(UINT(box->Right), b) - UINT(box->Left) / b;
        rows = CeilDiv(UINT(box->Bottom), b) - UINT(box->Top) / b;
        depth = UINT(box->Back) - UINT(box->Front);
    } else {
        perRow = CeilDiv(s->Width, b);
        rows = CeilDiv(s->Height, b);
        depth = s->Depth;
    }
    layout->BytesPerElement = BytesPerElement(format);
    layout->ElementsPerRow = UINT(perRow);
    layout->Rows = UINT(rows);
    layout->Depth = UINT(depth);
    // The products stay in 64 bits, so a caller that needs 32-bit pitches has to check them before
    // narrowing.
    layout->RowPitch = perRow * layout->BytesPerElement;
    layout->DepthPitch = layout->RowPitch * rows;
    layout->TotalSize = layout->DepthPitch * depth;
    return true;
}

// The source keeps its own pitches while the destination is written tightly packed, so destination
// must have room for layout.TotalSize bytes. Both packed pitches are narrowed to UINT here;
// PlanUpload rejects layouts where they would not fit.
void CopyIntoLayout(const SubresourceLayout& layout, const void* source, UINT rowPitch, UINT depthPitch,
                    void* destination) {
    CopyBoxDesc c = {};
    c.Source = static_cast<const BYTE*>(source);
    c.SourceRowPitch = rowPitch;
    c.SourceSlicePitch = depthPitch;
    c.Destination = static_cast<BYTE*>(destination);
    c.DestinationRowPitch = UINT(layout.RowPitch);
    c.DestinationSlicePitch = UINT(layout.DepthPitch);
    c.Width = layout.ElementsPerRow;
    c.Height = layout.Rows;
    c.Depth = layout.Depth;
    c.BytesPerElement = layout.BytesPerElement;
    CopyBox(c);
}

namespace {

// A staging resource the CPU writes, whose CPU copy the uploads read.
bool IsCpuWrittenStaging(const MgpuResource* r) {
    return r && r->Desc.Usage == kUsageStaging && (r->Desc.CpuAccess & 2u) && (r->PolicyFlags & kPolicySystemStaging);
}

}  // namespace

namespace {

// The upload reading the source's CPU copy directly, with its packed layout; false when the
// region lies outside either subresource or there is no CPU copy to read.
bool PlanUpload(const MgpuCopyRecord* copy, D3D10_DDI_BOX* box, MgpuUploadRecord* upload, UINT subresource,
                SubresourceLayout* packedOut) {
    // Planning allocates and submits nothing, which lets RouteResourceCopy use it as a dry run.
    // The box may already be overwritten when a later check fails, but upload is filled only after
    // every check has passed.
    if (!copy || !box || !upload) return false;
    MgpuResource* src = copy->Source;
    MgpuResource* dst = copy->Destination;
    if (!src || !dst || !src->SystemStagingBlocks) return false;
    const MgpuCopyRegion* region = copy->Region;
    // A region names both subresources itself and the subresource argument is then ignored.
    // Without a region, the same index is used on both sides.
    const UINT srcSub = region ? region->SourceSubresource : subresource;
    const UINT dstSub = region ? region->DestinationSubresource : subresource;
    const MgpuSubresource* s = src->GetSubresource(srcSub);
    const MgpuSubresource* t = dst->GetSubresource(dstSub);
    if (!s || !t) return false;
    const MgpuSystemStagingBlock& cpu = src->SystemStagingBlocks[srcSub];
    if (!cpu.Block) return false;

    // The destination region, checked inside the destination's subresource.
    if (region && region->DestinationBox) {
        // The six values run left, top, front, right, bottom, back. One too large for INT turns
        // negative and is refused by ComputeSubresourceLayout.
        const UINT* b = region->DestinationBox;
        *box = {INT(b[0]), INT(b[1]), INT(b[2]), INT(b[3]), INT(b[4]), INT(b[5])};
    } else {
        *box = {0, 0, 0, INT(t->Width), INT(t->Height), INT(t->Depth)};
    }
    // The cast relies on D3D10_DDI_BOX and SubresourceBox having the same field layout.
    SubresourceLayout packed = {dst, dstSub, reinterpret_cast<const SubresourceBox*>(box)};
    if (!ComputeSubresourceLayout(&packed)) return false;

    // The same extent at the source point, checked inside the source's CPU copy.
    const INT format = src->Desc.Format;
    const UINT64 bs = IsBlockCompressed(format) ? 4 : 1;
    UINT64 x = 0, y = 0, z = 0;
    // Only the start point of the source box is read, since the extent comes from the destination.
    // Unless both boxes are given, reading starts at the origin.
    if (region && region->DestinationBox && region->SourceBox) {
        x = region->SourceBox[0], y = region->SourceBox[1], z = region->SourceBox[2];
    }
    const UINT64 bpe = BytesPerElement(format);
    // Extents are counted in elements, so both formats need the same element size. A compressed
    // source must also start on a block boundary: x = 8 becomes block 2, x = 6 is refused.
    if (bpe != packed.BytesPerElement || x % bs || y % bs) return false;
    const UINT64 bx = x / bs, by = y / bs;
    if (bx + packed.ElementsPerRow > s->WidthInBlocks || by + packed.Rows > s->HeightInBlocks ||
        z + packed.Depth > s->Depth) {
        return false;
    }
    const UINT64 offset = z * cpu.SlicePitch + by * cpu.RowPitch + bx * bpe;
    // Refusing an empty region also keeps Depth - 1 and Rows - 1 below from wrapping.
    if (packed.TotalSize == 0 || packed.RowPitch > 0xFFFFFFFFu || packed.DepthPitch > 0xFFFFFFFFu) return false;
    // This is the end of the last byte read. The final row counts only its packed bytes, so a
    // block without padding after that row still passes. With offset 4880, one slice, 4 rows, a
    // source pitch of 256 and 64 packed bytes per row, it is 4880 + 768 + 64 = 5712.
    const UINT64 last = offset + (packed.Depth - 1) * UINT64(cpu.SlicePitch) + (packed.Rows - 1) * UINT64(cpu.RowPitch) +
                        packed.RowPitch;
    if (last > cpu.Size) return false;

    *upload = {};
    upload->Resource = dst;
    upload->Subresource = dstSub;
    // The record points at the caller's box, which must outlive its use.
    upload->Box = box;
    upload->Data = static_cast<const BYTE*>(cpu.Block) + offset;
    upload->RowPitch = cpu.RowPitch;
    upload->DepthPitch = cpu.SlicePitch;
    upload->CopyFlags = copy->CopyFlags;
    *packedOut = packed;
    return true;
}

}  // namespace

bool BuildUploadFromMappedSource(MgpuDevice* d, const MgpuCopyRecord* copy, D3D10_DDI_BOX* box,
                                 MgpuUploadRecord* upload, UINT subresource) {
    SubresourceLayout packed = {};
    if (!d || !PlanUpload(copy, box, upload, subresource, &packed)) return false;
    MgpuResource* src = copy->Source;
    const MgpuSystemStagingBlock& cpu = src->SystemStagingBlocks[copy->Region ? copy->Region->SourceSubresource : subresource];

    // Large uploads on a device with workers: the source itself, or one copy every GPU reads.
    MtWorkerThread* worker0 = d->GpuMt.GpuMtThreadCount ? d->GpuMt.GpuMtWorkers[0] : nullptr;
    // Below the limit, or without workers, the upload keeps pointing into the source's CPU copy. A
    // size equal to the limit already counts as large.
    if (!worker0 || packed.TotalSize < worker0->GetMaxCommandSize()) return true;
    if ((src->PolicyFlags & kPolicyStagingWaits) && IsCpuWrittenStaging(src)) {
        upload->Stamp = src;
        return true;
    }
    // The payload starts with one reference per GPU, matching the release loop in CopyViaUpload.
    // If allocation fails, the planned direct read stands and the call still succeeds.
    void* payload = AllocSharedPayload(packed.TotalSize, d->GpuCount());
    if (!payload) return true;
    // This must run before Data and the pitches are replaced, because it reads through the old
    // pointer with the source's pitches.
    CopyIntoLayout(packed, upload->Data, cpu.RowPitch, cpu.SlicePitch, payload);
    upload->Data = payload;
    upload->SharedPayload = payload;
    upload->PayloadSize = packed.TotalSize;
    upload->RowPitch = UINT(packed.RowPitch);
    upload->DepthPitch = UINT(packed.DepthPitch);
    return true;
}

// The box and the record live on this stack frame and the record points at the box, so both must
// stay in place through the policy call.
bool CopyViaUpload(MgpuDevice* d, MgpuResource* source, const MgpuCopyRecord* copy, UINT subresource) {
    D3D10_DDI_BOX box = {};
    MgpuUploadRecord upload = {};
    if (!BuildUploadFromMappedSource(d, copy, &box, &upload, subresource)) return false;
    if (d->Policy) d->Policy->UpdateSubresourceUP(&upload);
    (void)source;
    if (upload.SharedPayload) {
        // Each GPU slot holds one reference; the last release behind the GPU's commands frees it.
        MgpuPayloadRelease release = {const_cast<void*>(upload.SharedPayload), upload.PayloadSize};
        // The count must equal the one given to AllocSharedPayload: fewer releases would leak the
        // payload, more would release it too often.
        for (UINT g = 0; g < d->GpuCount(); ++g) d->ReleaseSharedPayloadOnGpu(g, &release);
    }
    return true;
}

// Tries the upload path first and hands the copy to the policy when that path does not apply or
// cannot be planned.
UINT MgpuDevice::RouteResourceCopy(const MgpuCopyRecord* copy) {
    if (!copy) return 0;
    MgpuResource* source = copy->Source;
    bool uploaded = false;
    if (IsCpuWrittenStaging(source) && copy->Destination) {
        if (copy->Region) {
            uploaded = CopyViaUpload(this, source, copy, 0);
        } else {
            // Every subresource of the source, or none: a copy that cannot be uploaded whole
            // goes to the GPUs.
            bool all = source->SubresourceCount > 0;
            // Nothing is submitted during this pass. If the source has 3 subresources and the
            // destination 2, the probe for index 2 fails and the whole copy goes to the policy,
            // with no subresource uploaded twice.
            for (UINT i = 0; all && i < source->SubresourceCount; ++i) {
                D3D10_DDI_BOX box = {};
                MgpuUploadRecord probe = {};
                SubresourceLayout packed = {};
                all = PlanUpload(copy, &box, &probe, i, &packed);
            }
            if (all) {
                // The results need no test here, because each call repeats the plan that has just
                // succeeded for the same index.
                for (UINT i = 0; i < source->SubresourceCount; ++i) CopyViaUpload(this, source, copy, i);
                uploaded = true;
            }
        }
    }
    if (!uploaded && Policy) Policy->CopyResource(copy);
    return 0;
}

}  // namespace tdn
