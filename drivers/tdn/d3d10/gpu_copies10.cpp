// The per-GPU copies of the Direct3D 10/11 device: copies and conversions (slots 28, 29), DXGI
// blits, resolves (33), updates from CPU memory and their shared payloads (31, 32), mip
// generation (34), structure counts (58) and discards (65). The data-moving calls are queued
// behind the GPU's work and stamp what they touch with the GPU's open batch.
#include "d3d10/gpu_copies10.h"

#include "core/mgpu_allocation.h"
#include "core/mgpu_resource.h"
#include "core/subresource_layout.h"
#include "d3d10/gpu_commands10.h"
#include "d3d10/gpu_dispatch10.h"
#include "d3d10/gpu_replay10.h"
#include "d3d10/mgpu_device10.h"
#include "d3d10/view_objects10.h"
#include "mt/gpu_queues.h"

#include <cstddef>
#include <cstring>

namespace tdn {

namespace {

// DdiInterface values from here on use the handlers and DXGI entry that carry copy flags; lower
// values use the older forms.
constexpr UINT kFlaggedCopyInterface = 0xB000F;
constexpr UINT kDxgiBltBytes = sizeof(DXGI_DDI_ARG_BLT);
constexpr UINT kDxgiBlt1Bytes = sizeof(DXGI_DDI_ARG_BLT1);
// Byte offsets of the two resource handles that IssueDxgi overwrites. Both blit records share
// them, so one routine serves the 64-byte and the 80-byte form.
constexpr UINT kDxgiFirstHandle = 8;
constexpr UINT kDxgiSecondHandle = 40;
// GpuDxgiFuncs is indexed by pointer slot, so the member's byte offset is divided by the pointer
// size; a member at byte 24 would be entry 3.
constexpr UINT kDxgiBltEntry = UINT(offsetof(DXGI1_2_DDI_BASE_FUNCTIONS, pfnBlt) / sizeof(void*));
constexpr UINT kDxgiBlt1Entry = UINT(offsetof(DXGI1_2_DDI_BASE_FUNCTIONS, pfnBlt1) / sizeof(void*));
static_assert(kDxgiBltBytes == 64 && kDxgiBlt1Bytes == 80, "the runtime's blit records");

// The range check comes first because it guards the array index; an out-of-range GPU simply counts
// as having no queue.
bool HasQueue(MgpuDevice10* d, UINT gpu) { return gpu < kMtMaxGpus && d->GpuMt.GpuQueues[gpu] != nullptr; }

// Without a queue there is no batch to name, and the result is 0.
INT64 OpenBatch(MgpuDevice10* d, UINT gpu) { return HasQueue(d, gpu) ? GpuMtCurrentBatchId(&d->GpuMt, gpu) : 0; }

void* Handle(MgpuDevice10* d, MgpuResource* r, UINT gpu) {
    return reinterpret_cast<void*>(ResourceOnGpu(d, r, gpu));
}

// The GPU's open batch as the last use of the resources' current allocations on it.
void StampAllocations(MgpuDevice10* d, UINT gpu, MgpuResource* a, MgpuResource* b) {
    // Read once, so both resources get the same batch. CopyResourceOnGpu and
    // CopyStructureCountOnGpu call this after queuing, so the stamp names the batch open at that
    // point.
    const INT64 batch = OpenBatch(d, gpu);
    for (MgpuResource* r : {a, b}) {
        // Either resource may be null or have no current allocation; it is then skipped.
        if (r && r->CurrentAllocation) r->CurrentAllocation->LastUseBatch[gpu] = batch;
    }
}

// A DXGI blit on GPU g: a copy of the runtime's record with the GPU's device and the GPU's
// handles of the resources named at bytes 8 and 40, queued with its function.
void IssueDxgi(MgpuDevice10* d, UINT gpu, UINT entry, const void* args, UINT bytes, MgpuResource* first,
               MgpuResource* second, GpuReserve10 reserve) {
    if (!args || gpu >= kShadowGpus || entry >= kDxgiFuncEntries) return;
    void* function = d->GpuDxgiFuncs[gpu][entry];
    const UINT64 device = d->GetGpuDevice(gpu);
    // A GPU whose DXGI table lacks the entry, or that has no vendor device, drops the blit without
    // reporting it.
    if (!function || !device) return;
    // The payload is the 8-byte function pointer plus the record: 72 bytes for the 64-byte form,
    // 88 for the 80-byte one. The lambda captures locals by reference, so it has to run before
    // IssueOnGpu returns.
    IssueOnGpu(d, gpu, &GpuMtReplay10::InvokeDxgi, sizeof(CmdInvokeDxgi) + bytes, reserve, [&](void* p) {
        auto* c = static_cast<CmdInvokeDxgi*>(p);
        c->Function = function;
        auto* record = static_cast<BYTE*>(c->Record());
        // The whole record is copied before the handles are patched; the other way round, the
        // runtime's own handles would overwrite the GPU's. The caller's record stays unchanged, so
        // it can be used again for the next GPU.
        std::memcpy(record, args, bytes);
        const UINT64 firstHandle = ResourceOnGpu(d, first, gpu), secondHandle = ResourceOnGpu(d, second, gpu);
        // The device handle is the record's first member, hence no offset.
        std::memcpy(record, &device, sizeof device);
        std::memcpy(record + kDxgiFirstHandle, &firstHandle, sizeof firstHandle);
        std::memcpy(record + kDxgiSecondHandle, &secondHandle, sizeof secondHandle);
    });
}

// Slot 32's queued call in the shape of a stored vendor function: payload, size.
void APIENTRY ReleasePayloadEntry(D3D10DDI_HDEVICE payload, void* size) {
    // The device-handle argument carries the payload address and the pointer argument carries the
    // byte count as an integer. ReleaseSharedPayloadOnGpu packs them this way.
    ReleaseSharedPayload(payload.pDrvPrivate, reinterpret_cast<UINT64>(size));
}

}  // namespace

// --- slots 28, 29 -------------------------------------------------------------------------------

void MgpuDevice10::CopyResourceOnGpu(UINT gpu, void* args) {
    const auto* c = static_cast<const GpuCopyDescriptor10*>(args);
    if (!c || gpu >= kShadowGpus) return;
    switch (c->Kind) {
        case kGpuCopy:
        case kGpuConvert: {
            const GpuTarget10 t = GpuTarget(
                this, gpu, c->Kind == kGpuCopy ? TDN_DEVICE_ENTRY(pfnResourceCopy) : TDN_DEVICE_ENTRY(pfnResourceConvert));
            // Leaves the switch rather than the method, so the allocations are still stamped when
            // the GPU has no such function.
            if (!t) break;
            IssueOnGpu(this, gpu, &GpuMtReplay10::InvokePtrPtr, sizeof(CmdInvokePtrPtr), GpuReserve10::Inline,
                       [&](void* p) {
                           // The payload is not cleared first, so every field has to be assigned
                           // here.
                           auto* cmd = static_cast<CmdInvokePtrPtr*>(p);
                           cmd->Function = t.Function;
                           cmd->Handle = t.Handle;
                           cmd->P = Handle(this, c->Destination, gpu);
                           cmd->Q = Handle(this, c->Source, gpu);
                       });
            break;
        }
        case kGpuCopyRegion:
        case kGpuConvertRegion: {
            const GpuTarget10 t = GpuTarget(this, gpu,
                                            c->Kind == kGpuCopyRegion ? TDN_DEVICE_ENTRY(pfnResourceCopyRegion)
                                                                      : TDN_DEVICE_ENTRY(pfnResourceConvertRegion));
            if (!t) break;
            // A missing region acts as an all-zero one: subresource 0 to subresource 0, at the
            // origin, with no source box.
            const CopyRegion10 none = {};
            const CopyRegion10& region = c->Region ? *c->Region : none;
            const bool flagged = DdiInterface >= kFlaggedCopyInterface;
            // Room for a box is reserved whether or not one is given. The fixed part takes 72
            // bytes with padding and the box 24, so the command is 96 bytes and the box starts at
            // +72.
            IssueOnGpu(this, gpu, flagged ? &GpuMtReplay10::ResourceCopyRegion11_1 : &GpuMtReplay10::ResourceCopyRegion,
                       sizeof(CmdResourceCopyRegion) + sizeof(D3D10_DDI_BOX), GpuReserve10::Unchecked, [&](void* p) {
                           auto* cmd = static_cast<CmdResourceCopyRegion*>(p);
                           *cmd = {};
                           cmd->Function = t.Function;
                           cmd->Handle = t.Handle;
                           cmd->Destination = Handle(this, c->Destination, gpu);
                           cmd->DestinationSubresource = region.DestinationSubresource;
                           // Only the three origin coordinates are taken. Without a destination
                           // box they keep the zeros set above.
                           if (region.DestinationBox) {
                               cmd->X = region.DestinationBox[0];
                               cmd->Y = region.DestinationBox[1];
                               cmd->Z = region.DestinationBox[2];
                           }
                           cmd->Source = Handle(this, c->Source, gpu);
                           cmd->SourceSubresource = region.SourceSubresource;
                           // Only the low three flag bits are passed on; a value of 0xA becomes 2.
                           cmd->CopyFlags = c->CopyFlags & 7u;
                           // The box travels with the command; no box is the whole subresource.
                           if (region.SourceBox) {
                               // Box has to point at the copy inside the command, since the
                               // caller's box may be gone by the time the worker replays it.
                               auto* box = reinterpret_cast<D3D10_DDI_BOX*>(cmd + 1);
                               std::memcpy(box, region.SourceBox, sizeof *box);
                               cmd->Box = box;
                           }
                       });
            break;
        }
        case kGpuDxgiBlt:
            IssueDxgi(this, gpu, kDxgiBltEntry, c->DxgiArgs, kDxgiBltBytes, c->Destination, c->Source,
                      GpuReserve10::Unchecked);
            break;
        // Any kind not listed above is handled as a blit1.
        default:
            // The blit1 form exists from the flagged-copy interface on; below it only the stamps remain.
            if (DdiInterface >= kFlaggedCopyInterface) {
                IssueDxgi(this, gpu, kDxgiBlt1Entry, c->DxgiArgs, kDxgiBlt1Bytes, c->Destination, c->Source,
                          GpuReserve10::Unchecked);
            }
            break;
    }
    // Reached for every kind, even when nothing was queued above, so a stamp may name a batch
    // without this copy in it.
    StampAllocations(this, gpu, c->Destination, c->Source);
}

void MgpuDevice10::CopySubresourceRegionOnGpu(UINT gpu, void* args) {
    const auto* r = static_cast<const CopyRecord10*>(args);
    if (!r) return;
    // Reuses the region path with copy flags 0 and no DXGI record. The descriptor lives on this
    // stack frame, so CopyResourceOnGpu must finish with it before returning.
    GpuCopyDescriptor10 c = {r->Destination, r->Source, r->Region, 0, nullptr, kGpuCopyRegion};
    CopyResourceOnGpu(gpu, &c);
}

// --- slots 31, 32 -------------------------------------------------------------------------------

void MgpuDevice10::UpdateSubresourceUPOnGpu(UINT gpu, void* args) {
    const auto* u = static_cast<const GpuUpdateRecord10*>(args);
    if (!u || !u->Resource || gpu >= kShadowGpus) return;
    MgpuResource* r = u->Resource;
    // Both conditions must hold to pick the constant-buffer entry. The two entries share one
    // payload and one handler, so only the function pointer differs.
    const bool defaultConstantBuffer = (r->Desc.PropertyFlags & 4u) && r->Desc.Usage == kUsageDefault;
    const GpuTarget10 t = GpuTarget(this, gpu, defaultConstantBuffer
                                                   ? TDN_DEVICE_ENTRY(pfnDefaultConstantBufferUpdateSubresourceUP)
                                                   : TDN_DEVICE_ENTRY(pfnResourceUpdateSubresourceUP));
    if (!t) return;
    const bool flagged = DdiInterface >= kFlaggedCopyInterface;
    // The same handler serves both ways out of this method: replayed by the worker from a command,
    // or called directly on the stack copy at the end.
    const MtCommandHandler handler =
        flagged ? &GpuMtReplay10::ResourceUpdateSubresourceUP11_1 : &GpuMtReplay10::ResourceUpdateSubresourceUP;
    // Filled on the stack first, with the caller's pointers and pitches. The queued path copies it
    // and then replaces what must not refer to the caller's memory; the direct path uses it as is.
    CmdResourceUpdateSubresourceUP call = {};
    call.Function = t.Function;
    call.Handle = t.Handle;
    call.Destination = Handle(this, r, gpu);
    call.Subresource = u->Subresource;
    call.Box = u->Box;
    // A shared payload takes precedence over Data and is referenced, not copied, so it must
    // outlive each GPU's command. ReleaseSharedPayloadOnGpu queues the release behind those reads.
    call.Data = u->SharedPayload ? u->SharedPayload : u->Data;
    call.RowPitch = u->RowPitch;
    call.DepthPitch = u->DepthPitch;
    call.CopyFlags = u->CopyFlags & 7u;

    // Only an update whose box lies inside the subresource is copied into a command; any other
    // goes to the vendor as it stands, after the GPU's recorded work.
    SubresourceLayout layout = {r, u->Subresource, reinterpret_cast<const SubresourceBox*>(u->Box)};
    // The pitches are 64-bit in the layout but 32-bit in the command, so larger ones cannot be
    // queued. Neither can an update without any source data.
    const bool laidOut = ComputeSubresourceLayout(&layout) && layout.RowPitch <= 0xFFFFFFFFu &&
                         layout.DepthPitch <= 0xFFFFFFFFu && (u->SharedPayload || u->Data);
    if (HasQueue(this, gpu) && laidOut) {
        const UINT64 boxBytes = u->Box ? sizeof(D3D10_DDI_BOX) : 0;
        const UINT64 dataBytes = u->SharedPayload ? 0 : layout.TotalSize;
        // The data is rounded up to 16 bytes so that the box behind it stays aligned. For 100 data
        // bytes and a box: 64 for the fixed part, 112 for the data and 24 for the box make 200.
        // With a shared payload the data part is 0.
        const UINT64 size = sizeof(CmdResourceUpdateSubresourceUP) + ((dataBytes + 15) & ~UINT64(15)) + boxBytes;
        if (void* p = BeginGpuCommand(this, gpu, handler, size, GpuReserve10::Checked)) {
            auto* c = static_cast<CmdResourceUpdateSubresourceUP*>(p);
            *c = call;
            BYTE* data = reinterpret_cast<BYTE*>(c + 1);
            if (!u->SharedPayload) {
                // Repacks the rows from the caller's pitches to the layout's, so the command holds
                // just the layout's TotalSize bytes.
                CopyIntoLayout(layout, u->Data, u->RowPitch, u->DepthPitch, data);
                c->Data = data;
            }
            if (u->Box) {
                // This offset must use the same rounding as the size above, or the box would
                // overlap the data or run past the command.
                auto* box = reinterpret_cast<D3D10_DDI_BOX*>(data + ((dataBytes + 15) & ~UINT64(15)));
                *box = *u->Box;
                c->Box = box;
            }
            // The copy was written with the layout's pitches, so the command must state those and
            // not the caller's. A shared payload is read with them too and has to be laid out the
            // same way.
            c->RowPitch = UINT(layout.RowPitch);
            c->DepthPitch = UINT(layout.DepthPitch);
            EndGpuCommand(this, gpu);
            // Stamped once the command is complete, with the batch open at that moment.
            if (u->Stamp) u->Stamp->GpuBatchIds[gpu] = OpenBatch(this, gpu);
            return;
        }
        // Refused as too large: the worker has run everything recorded.
    } else if (HasQueue(this, gpu)) {
        // The direct call below must not overtake recorded work, so the queue is drained first. A
        // GPU without a queue has nothing to wait for.
        GpuMtWaitIdle(&GpuMt, gpu);
    }
    // Runs on this thread and reads the caller's data and box in place, so no copy is needed.
    handler(&call, nullptr);
    if (u->Stamp) u->Stamp->GpuBatchIds[gpu] = OpenBatch(this, gpu);
}

void MgpuDevice10::ReleaseSharedPayloadOnGpu(UINT gpu, void* args) {
    const auto* a = static_cast<const GpuPayloadRelease10*>(args);
    if (!a || !a->Payload || gpu >= kShadowGpus) return;
    // The release goes behind every command of the GPU that reads the payload.
    IssueOnGpu(this, gpu, &GpuMtReplay10::InvokePtr, sizeof(CmdInvokePtr), GpuReserve10::Inline, [&](void* p) {
        auto* c = static_cast<CmdInvokePtr*>(p);
        // InvokePtr passes Handle and P to Function, so an internal function of the same shape can
        // stand where a vendor one would.
        c->Function = reinterpret_cast<void*>(&ReleasePayloadEntry);
        c->Handle = D3D10DDI_HDEVICE{a->Payload};
        // The byte count travels in the pointer field as a plain integer and is never
        // dereferenced; ReleasePayloadEntry turns it back.
        c->P = reinterpret_cast<void*>(a->Size);
    });
}

// --- slot 33 ------------------------------------------------------------------------------------

void MgpuDevice10::ResolveSubresourceOnGpu(UINT gpu, void* args) {
    const auto* r = static_cast<const GpuResolveRecord10*>(args);
    if (!r || gpu >= kShadowGpus) return;
    // Kind 0 is a device resolve, 1 a DXGI blit, and any other value a blit1.
    if (r->Kind == 0) {
        const GpuTarget10 t = GpuTarget(this, gpu, TDN_DEVICE_ENTRY(pfnResourceResolveSubresource));
        if (!t) return;
        // Mapped before queuing, so the command already holds the final format; without a
        // translator the format passes unchanged.
        const UINT format = FormatTranslator ? FormatTranslator->MapFormat(r->Format) : r->Format;
        IssueOnGpu(this, gpu, &GpuMtReplay10::ResourceResolveSubresource, sizeof(CmdResourceResolveSubresource),
                   GpuReserve10::Inline, [&](void* p) {
                       auto* c = static_cast<CmdResourceResolveSubresource*>(p);
                       *c = {};
                       c->Function = t.Function;
                       c->Handle = t.Handle;
                       c->Destination = Handle(this, r->Destination, gpu);
                       c->DestinationSubresource = r->DestinationSubresource;
                       c->Source = Handle(this, r->Source, gpu);
                       c->SourceSubresource = r->SourceSubresource;
                       c->Format = format;
                   });
    } else if (r->Kind == 1) {
        IssueDxgi(this, gpu, kDxgiBltEntry, r->DxgiArgs, kDxgiBltBytes, r->Destination, r->Source,
                  GpuReserve10::Inline);
    } else if (DdiInterface >= kFlaggedCopyInterface) {
        IssueDxgi(this, gpu, kDxgiBlt1Entry, r->DxgiArgs, kDxgiBlt1Bytes, r->Destination, r->Source,
                  GpuReserve10::Unchecked);
    }
}

// --- slots 34, 58, 65 ---------------------------------------------------------------------------

void MgpuDevice10::GenerateMipsOnGpu(UINT gpu, void* args) {
    const auto* r = static_cast<const GpuGenMipsRecord10*>(args);
    if (!r || gpu >= kShadowGpus) return;
    const GpuTarget10 t = GpuTarget(this, gpu, TDN_DEVICE_ENTRY(pfnGenMips));
    if (!t) return;
    IssueOnGpu(this, gpu, &GpuMtReplay10::InvokePtr, sizeof(CmdInvokePtr), GpuReserve10::Inline, [&](void* p) {
        auto* c = static_cast<CmdInvokePtr*>(p);
        c->Function = t.Function;
        c->Handle = t.Handle;
        // The vendor gets this GPU's handle of the view, looked up while the command is written
        // and not when it is replayed.
        c->P = reinterpret_cast<void*>(ViewOnGpu(this, r->View, gpu));
    });
}

void MgpuDevice10::CopyStructureCountOnGpu(UINT gpu, void* args) {
    const auto* r = static_cast<const GpuStructureCountRecord10*>(args);
    if (!r || gpu >= kShadowGpus) return;
    const GpuTarget10 t = GpuTarget(this, gpu, TDN_DEVICE_ENTRY(pfnCopyStructureCount));
    if (!t) return;
    IssueOnGpu(this, gpu, &GpuMtReplay10::CopyStructureCount, sizeof(CmdCopyStructureCount), GpuReserve10::Inline,
               [&](void* p) {
                   auto* c = static_cast<CmdCopyStructureCount*>(p);
                   *c = {};
                   c->Function = t.Function;
                   c->Handle = t.Handle;
                   c->Buffer = Handle(this, r->Buffer, gpu);
                   c->Offset = r->Offset;
                   c->View = reinterpret_cast<void*>(ViewOnGpu(this, r->View, gpu));
               });
    // There is only one resource to stamp; StampAllocations skips the null.
    StampAllocations(this, gpu, r->Buffer, nullptr);
}

void MgpuDevice10::DiscardOnGpu(UINT gpu, void* args) {
    const auto* r = static_cast<const GpuDiscardRecord10*>(args);
    if (!r || gpu >= kShadowGpus) return;
    const GpuTarget10 t = GpuTarget(this, gpu, TDN_DEVICE_ENTRY(pfnDiscard));
    if (!t) return;
    // Built on the stack because it serves both the queued command and the direct call. Rects
    // stays null until one of those paths sets it.
    CmdDiscard call = {};
    call.Function = t.Function;
    call.Handle = t.Handle;
    // Type 0 means Object is a resource and needs no filtering; any other type means a view, which
    // decides how its handle is looked up below.
    call.HandleType = r->HandleType ? FilterHandleType(r->HandleType) : 0u;
    call.Object = reinterpret_cast<void*>(r->HandleType ? ViewOnGpu(this, r->Object, gpu)
                                                        : ResourceOnGpu(this, r->Object, gpu));
    // A count without an array is treated as no rectangles, so nothing is read through the null
    // pointer.
    call.RectCount = r->Rects ? r->Count : 0;
    // Multiplied in 64 bits so that a huge count cannot wrap to a small size. Three rectangles
    // take 48 bytes, which with the 48-byte fixed part gives a 96-byte command.
    const UINT64 bytes = UINT64(call.RectCount) * sizeof(D3D10_DDI_RECT);
    // The rectangles travel behind the command when they fit one; more are handed over directly
    // once the GPU's recorded work has run.
    if (void* p = BeginGpuCommand(this, gpu, &GpuMtReplay10::Discard, sizeof(CmdDiscard) + bytes,
                                  GpuReserve10::Checked)) {
        auto* c = static_cast<CmdDiscard*>(p);
        *c = call;
        if (bytes) std::memcpy(c + 1, r->Rects, SIZE_T(bytes));
        // Points at the copy, as the caller's array need not exist at replay. Without rectangles
        // it is null rather than an address past the command's end.
        c->Rects = bytes ? reinterpret_cast<const D3D10_DDI_RECT*>(c + 1) : nullptr;
        EndGpuCommand(this, gpu);
        return;
    }
    // The direct call finishes before this method returns, so the caller's array can be used
    // without a copy.
    call.Rects = call.RectCount ? r->Rects : nullptr;
    GpuMtReplay10::Discard(&call, nullptr);
}

// --- quality levels ----------------------------------------------------------------------------

void MgpuDevice10::CheckMultisampleQualityLevelsOnGpu(UINT gpu, DXGI_FORMAT format, UINT sampleCount, UINT flags,
                                                      UINT* levels) {
    // The result is zeroed before the function lookup, so a GPU without the entry reports 0
    // levels.
    if (!levels) return;
    *levels = 0;
    const GpuTarget10 t = GpuTarget(this, gpu, TDN_DEVICE_ENTRY(pfnCheckMultisampleQualityLevels));
    if (!t) return;
    // The answer is needed at once, so the call is made here instead of being queued; draining
    // first keeps it from running beside the GPU's recorded calls.
    if (HasQueue(this, gpu)) GpuMtWaitIdle(&GpuMt, gpu);
    // The same table entry has a different signature from this interface on: it takes the flags as
    // an extra argument. Calling it through the wrong type would shift the arguments, and on older
    // interfaces the flags are dropped.
    if (DdiInterface >= 0xB0010) {
        reinterpret_cast<PFND3DWDDM1_3DDI_CHECKMULTISAMPLEQUALITYLEVELS>(t.Function)(t.Handle, format, sampleCount,
                                                                                      flags, levels);
    } else {
        reinterpret_cast<PFND3D10DDI_CHECKMULTISAMPLEQUALITYLEVELS>(t.Function)(t.Handle, format, sampleCount, levels);
    }
}

}  // namespace tdn
