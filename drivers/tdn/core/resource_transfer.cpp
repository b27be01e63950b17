// Transfers of a resource's contents between GPUs: the policy's transfer records, the direct
// copy through the cross-GPU service and the staged copy through the transfer engine, and the
// resource's own synchronisation pairs.
#include "base/byte_fields.h"
#include "base/heap.h"
#include "core/mgpu_device.h"
#include "core/mgpu_policy.h"
#include "core/mgpu_resource.h"
#include "core/mgpu_sync_object.h"
#include "core/qop_device.h"
#include "core/xfer_engine.h"
#include "core/xfer_request.h"
#include "core/xfer_staging.h"
#include "mt/mt_worker_thread.h"
#include "settings/mgpu_settings.h"

#include <algorithm>
#include <cstring>

namespace tdn {

namespace {

constexpr UINT kPolicyPlacementOnTransfer = 1u << 3;
constexpr UINT kPolicyNoMoreTransfers = 1u << 4;
constexpr UINT kCountdownShift = 23;
constexpr UINT kCountdownMask = 0x7u << kCountdownShift;
constexpr UINT kSyncFlagsCopyEngineBits = (1u << 2) | (1u << 3);
constexpr UINT kWholeResource = 0xFFFFFFFFu;
constexpr UINT kWindowedAfrProperties = 0x810228;
constexpr SIZE_T kOp23RequestBytes = 208;
constexpr SIZE_T kOp25RequestBytes = 200;
constexpr UINT kQopEntry23 = 23;
constexpr UINT kQopEntry25 = 25;
constexpr UINT kQopEntry46 = 46;
constexpr UINT kShareUnknown = 0, kShareWhole = 1, kSharePerSubresource = 2;

// A region without bit 0 may still supply boxes; its subresource numbers are then not used.
bool OneSubresource(const TransferRecord* t) { return t->Region && (t->Region->Flags & 1u); }

// The third queued form of a service call: the entry runs on the GPU's worker with the
// request that travels in the command.
struct QopEntryCommand {
    MgpuResource* Self;
    UINT Entry;
    UINT Reserved;
    void* ServiceHandle;
    const QopServiceTable* Table;
    // Carried by value, because the caller's request is a stack buffer that may be gone when the
    // worker runs. The 208 bytes also hold the 200 of entry 25.
    BYTE Request[kOp23RequestBytes];
};

// The service's result is dropped here, since the caller has long since been told 0.
void QopEntryReplay(void* payload, MtCommand*) {
    auto* c = static_cast<QopEntryCommand*>(payload);
    PFN_QOP_SERVICE entry = c->Table ? c->Table->Slots[c->Entry] : nullptr;
    if (entry) entry(c->ServiceHandle, c->Request);
}

// Queued on g's worker when it has one, else called at once: 1 when the entry is missing or
// the call failed.
UINT RunQopEntry(MgpuDevice* d, MgpuResource* r, UINT g, UINT entry, const void* request, SIZE_T bytes) {
    QopDevice* q = d->Qop;
    if (!q || !q->Table || !q->Table->Slots[entry]) return 1;
    // With a worker, 0 means queued, not completed. The command must be filled before
    // GpuMtLeaveLock lets the worker have it, and a null command returns without leaving the lock.
    if (g < kMgpuDeviceMaxGpus && d->GpuMt.GpuMtWorkers[g]) {
        auto* c = static_cast<QopEntryCommand*>(GpuMtAllocCommand(&d->GpuMt, g, &QopEntryReplay, sizeof(QopEntryCommand)));
        if (!c) return 1;
        *c = {};
        c->Self = r;
        c->Entry = entry;
        c->ServiceHandle = q->Handle;
        c->Table = q->Table;
        std::memcpy(c->Request, request, std::min<SIZE_T>(bytes, sizeof(c->Request)));
        GpuMtLeaveLock(&d->GpuMt, g);
        return 0;
    }
    // The service works on this zero-padded copy, so anything it writes back is lost to the
    // caller. A call whose answer matters has to go to QopDevice directly.
    BYTE copy[kOp23RequestBytes] = {};
    std::memcpy(copy, request, std::min<SIZE_T>(bytes, sizeof(copy)));
    return q->Call(entry, copy) == kQopOk ? 0 : 1;
}

// The box of a region as a D3D10 box over a subresource of the given depth; the whole
// subresource without one. Edges are clipped to the subresource.
D3D10_DDI_BOX RegionBox(const UINT* box, const MgpuSubresource* s) {
    UINT w = s ? s->Width : 0, h = s ? s->Height : 0, depth = s && s->Depth ? s->Depth : 1;
    if (!box) return D3D10_DDI_BOX{0, 0, 0, INT(w), INT(h), INT(depth)};
    // On a 256 by 64 subresource the box 200, 0, 400, 100 becomes 200, 0, 256, 64. An inverted box
    // collapses to an empty one, because right and bottom never fall below left and top.
    UINT l = std::min(box[0], w), t = std::min(box[1], h);
    UINT r = std::max(l, std::min(box[2], w)), b = std::max(t, std::min(box[3], h));
    return D3D10_DDI_BOX{INT(l), INT(t), 0, INT(r), INT(b), INT(depth)};
}

void StampCopy(MgpuDevice* d, MgpuResource* source, MgpuResource* destination, UINT s, UINT g, UINT si, UINT di) {
    // Both sides are stamped with the batch of the source GPU, whose worker carries the copy; the
    // destination is also registered with the device as transferred.
    INT64 batch = GpuMtCurrentBatchId(&d->GpuMt, s);
    if (MgpuAllocation* a = source->GetAllocation(s, si)) a->LastUseBatch[s] = batch;
    if (MgpuAllocation* a = destination->GetAllocation(g, di)) {
        a->LastUseBatch[s] = batch;
        a->LastTransferFrame = d->FrameCounter;
        d->RegisterTransferredAllocation(a);
    }
}

// The staged path's request flags.
UINT RequestFlags(const TransferRecord* t) {
    UINT f = 0;
    // The wait and signal flags are passed on only for source context 1. Two of the record's
    // flags, main waiting for the copy engine and main waiting after, fold into one request flag.
    if (t->SourceContext == 1) {
        if (t->Flags & (kTransferMainWaitsForCopyEngine | kTransferMainWaitsAfter)) f |= kXferCopyEngineWaitsAfter;
        if (t->Flags & kTransferCopyEngineWaitsForMain) f |= kXferCopyEngineWaitsBefore;
        if (t->Flags & kTransferWaitResourceSync) f |= kXferWaitResourceSync;
        if (t->Flags & kTransferSignalResourceSync) f |= kXferSignalResourceSync;
    }
    if (t->Flags & kTransferCpuMapping) f |= kXferCpuMapping;
    if (t->Flags & kTransferOneSided) f |= kXferOneSided;
    return f;
}

}  // namespace

// The result points at the caller's two RECTs rather than holding them, so they must live as long
// as the region is used. A null source leaves an all-zero region.
void ToXferRegion(const TransferRegion* from, XferRegion* to, RECT* sourceRect, RECT* destinationRect) {
    *to = {};
    if (!from) return;
    to->SourceSubresource = from->SourceSubresource;
    to->DestinationSubresource = from->DestinationSubresource;
    to->Flags = from->Flags;
    auto rect = [](const UINT* b) { return RECT{LONG(b[0]), LONG(b[1]), LONG(b[2]), LONG(b[3])}; };
    if (from->SourceBox) {
        *sourceRect = rect(from->SourceBox);
        to->SourceRect = sourceRect;
    }
    if (from->DestinationBox) {
        *destinationRect = rect(from->DestinationBox);
        to->DestinationRect = destinationRect;
    }
}

// Decides between the direct and staged path, runs it, and updates the resource's bookkeeping only
// on success. The choice is written into the caller's record, where the display transfers read
// kTransferDirect afterwards.
UINT MgpuResource::Transfer(MgpuDevice* d, TransferRecord* t) {
    if (!d || !t || !t->Destination) return 1;
    t->Flags = NeedsStaging(d, t) ? t->Flags & ~kTransferDirect : t->Flags | kTransferDirect;
    UINT r = TransferExecute(d, t);
    MgpuResource* dest = t->Destination;
    if (r == 0) {
        ++TransferCount;
        bool partial = false;
        if (t->Region && t->Region->SourceBox) {
            // The destination box decides whether the copy was partial, or the source box when
            // there is none. A partial copy must not mark GPUs as holding the full contents.
            const UINT* box = t->Region->DestinationBox ? t->Region->DestinationBox : t->Region->SourceBox;
            partial = box[0] != 0 || box[1] != 0 || box[2] != dest->Desc.Width || box[3] != dest->Desc.Height;
        }
        if (!partial) {
            UINT source = t->SourceGpu < 32 ? 1u << t->SourceGpu : 0;
            // Within one resource the valid GPUs add up: source GPU 0, destinations 0x2 and a
            // previous 0x4 give 0x7 under a GpuMask of 0x7. For another resource only the GPUs
            // just written count.
            dest->GpuValidMask = dest == this ? dest->GpuMask & (source | t->DestinationGpus | dest->GpuValidMask)
                                              : dest->GpuMask & t->DestinationGpus;
        }
        if (PolicyFlags & kPolicyPlacementOnTransfer) PlacementKind = 1;
        UINT countdown = (PolicyFlags & kCountdownMask) >> kCountdownShift;
        // A three-bit countdown kept inside PolicyFlags: 2 becomes 1, and the transfer that finds
        // 1 sets the no-more-transfers bit and leaves 0. A value of 0 means no countdown is
        // running.
        if (countdown) {
            if (countdown == 1) PolicyFlags |= kPolicyNoMoreTransfers;
            PolicyFlags = (PolicyFlags & ~kCountdownMask) | ((countdown - 1) << kCountdownShift);
        }
        if (SyncFlags & kSyncCopyEngine25) LastTransferFrame = d->FrameCounter;
    } else if (t->SourceContext == 1) {
        // Bit 3, cleared here, also feeds the request flags in QopCopySubresource, so a failed
        // copy-engine transfer changes how later ones are asked for.
        SyncFlags &= ~kSyncFlagsCopyEngineBits;
    }
    return r;
}

// Returns 1 for the staged path. The direct path needs every condition to hold: no forcing flag,
// usable adapter information, every destination a peer of the source, and no CPU access.
UINT MgpuResource::NeedsStaging(MgpuDevice* d, const TransferRecord* t) {
    if ((t->Flags & kTransferForceStaging) || (PolicyFlags & kPolicyStagingTransfers)) return 1;
    AdapterInfo* info = d->Adapter ? d->Adapter->GetAdapterInfo() : nullptr;
    if (!info || !(info->Flags & 1u)) return 1;
    UINT peers = t->SourceGpu < kAdapterInfoGpus ? info->GpuByte[t->SourceGpu] : 0;
    // With peers 0x2 and destinations 0x6, bit 0x4 remains and the whole transfer is staged. An
    // out-of-range source has no peers, so any destination forces staging.
    if ((t->DestinationGpus & ~peers) != 0) return 1;
    return Desc.CpuAccess != 0 ? 1 : 0;
}

UINT MgpuResource::TransferExecute(MgpuDevice* d, TransferRecord* t) {
    MgpuResource* dest = t->Destination;
    // Instances must exist on both resources before the preparation looks up their handles.
    EnsureGpuInstances(d);
    if (dest != this) dest->EnsureGpuInstances(d);
    // The preparation's result gates the staged path only; the direct path replaces it with its
    // own.
    UINT r = PrepareTransfer(d, t);
    if (t->Flags & kTransferPrepare25) QopSubresourceOp25(d, t->SourceGpu);
    if (t->Flags & kTransferDirect) {
        r = TransferDirectQop(d, t);
    } else if (r == 0) {
        XferRegion region = {};
        RECT sourceRect = {}, destinationRect = {};
        XferRequest q = {this, dest, t->SourceGpu, t->DestinationGpus, t->SourceContext, t->DestinationContext,
                         RequestFlags(t), nullptr, nullptr};
        if (t->Region) {
            ToXferRegion(t->Region, &region, &sourceRect, &destinationRect);
            q.Region = &region;
        }
        StagingRing* ring = XferEngine::GetStagingRing(d->XferEngine, &q);
        // With bit 3 of PresentFlags set, a failed ring lookup is tried once more before the
        // transfer fails.
        if (!ring && d->Policy && (d->Policy->PresentFlags & (1u << 3))) ring = XferEngine::GetStagingRing(d->XferEngine, &q);
        if (!ring) {
            r = 1;
        } else if (OneSubresource(t)) {
            r = XferEngine::TransferStaged(d->XferEngine, &q, t->Region->SourceSubresource,
                                           t->Region->DestinationSubresource, ring);
        } else {
            // Copies like-numbered subresources up to this resource's count and stops at the first
            // failure; those already copied stay copied.
            for (UINT i = 0; i < SubresourceCount && r == 0; ++i) r = XferEngine::TransferStaged(d->XferEngine, &q, i, i, ring);
        }
        if (q.Flags & kXferOneSided) t->Result = r;
    }
    ResourceStateBits = r == 0 ? ResourceStateBits | kStateTransferred : ResourceStateBits & ~kStateTransferred;
    return r;
}

// Runs service entry 23 for the source GPU and for each destination GPU. It carries on after an
// error and returns the first one.
UINT MgpuResource::PrepareTransfer(MgpuDevice* d, const TransferRecord* t) {
    bool foreign = IsOnForeignGpu0(d);
    UINT first = 0;
    auto note = [&](UINT r) {
        if (r != 0 && first == 0) first = r;
    };
    // oneSub matters only for a single-subresource transfer; otherwise every subresource of r is
    // prepared.
    auto prepare = [&](MgpuResource* r, UINT g, UINT oneSub) {
        if (OneSubresource(t)) {
            note(r->QopSubresourceOp23(d, g, oneSub));
        } else {
            for (UINT i = 0; i < r->SubresourceCount; ++i) note(r->QopSubresourceOp23(d, g, i));
        }
    };
    // GPU 0 is skipped on either side when this resource is foreign there. The region is read only
    // after OneSubresource has shown that it exists.
    if (!(foreign && t->SourceGpu == 0)) prepare(this, t->SourceGpu, OneSubresource(t) ? t->Region->SourceSubresource : 0);
    for (UINT g = 0; g < d->GpuCount() && g < kAllocMaxGpus; ++g) {
        if (!HasGpu(t->DestinationGpus, g) || (foreign && g == 0)) continue;
        prepare(t->Destination, g, OneSubresource(t) ? t->Region->DestinationSubresource : 0);
    }
    return first;
}

// The request holds the handle at 0, the mapped subresource index as 64 bits at 8 and the GPU at
// 16; the rest stays zero.
UINT MgpuResource::QopSubresourceOp23(MgpuDevice* d, UINT g, UINT subresource) {
    alignas(8) BYTE request[kOp23RequestBytes] = {};
    WritePtr(request, 0, GetQopHandle(subresource, g, g));
    Write64(request, 8, MapSubresourceIndex(subresource, g));
    Write32(request, 16, g);
    return RunQopEntry(d, this, g, kQopEntry23, request, sizeof(request));
}

UINT MgpuResource::QopSubresourceOp25(MgpuDevice* d, UINT g) {
    if (IsOnForeignGpu0(d) && g == 0) return 0;
    UINT first = 0;
    for (UINT i = 0; i < SubresourceCount; ++i) {
        alignas(8) BYTE request[kOp25RequestBytes] = {};
        // Entry 25 has its own layout: the GPU comes first, then the handle at 8 and the index at
        // 16, so the two request builders cannot be merged as they stand.
        Write32(request, 0, g);
        WritePtr(request, 8, GetQopHandle(i, g, g));
        Write64(request, 16, MapSubresourceIndex(i, g));
        UINT r = RunQopEntry(d, this, g, kQopEntry25, request, sizeof(request));
        if (r != 0 && first == 0) first = r;
    }
    return first;
}

// For each destination GPU the order is waits, copy, then signals, and a failed step skips the
// later ones for that GPU. Other destinations are still served, and the first error is returned.
UINT MgpuResource::TransferDirectQop(MgpuDevice* d, const TransferRecord* t) {
    UINT s = t->SourceGpu;
    UINT word56 = d->SettingsWord(MgpuSettings::XferTileWord56);
    // Setting values 1 and 2 leave out the copy but not the synchronisation around it.
    bool copies = word56 != 1 && word56 != 2;
    UINT first = 0;
    for (UINT g = 0; g < d->GpuCount() && g < kAllocMaxGpus; ++g) {
        if (!HasGpu(t->DestinationGpus, g)) continue;
        UINT before = 0;
        if (t->Flags & kTransferSourceWaitsForDestination) before = d->SyncGpusThroughStaging(s, 0, g, 0, s, t->SourceContext);
        if (before == 0 && (t->Flags & kTransferCopyEngineWaitsForMain)) before = d->SyncGpusThroughStaging(s, 3, s, 0, s, 1);
        if (before == 0 && (t->Flags & kTransferMainWaitsForCopyEngine)) before = d->SyncGpusThroughStaging(s, 4, s, 1, s, 0);
        // The result is not examined, so the copy proceeds whether or not this wait succeeded.
        if (before == 0 && (t->Flags & kTransferWaitResourceSync)) WaitGpuSync(d, s);
        UINT r = copies ? QopCopyAll(d, t, s, g, t->Destination) : 0;
        if (r == 0 && (t->Flags & kTransferDestinationWaitsForSource)) r = d->SyncGpusThroughStaging(g, 1, s, t->SourceContext, g, 0);
        if (r == 0 && (t->Flags & kTransferMainWaitsAfter)) r = d->SyncGpusThroughStaging(s, 4, s, 1, s, 0);
        if (r == 0 && (t->Flags & kTransferSignalResourceSync)) r = SignalGpuSync(d, s);
        if (r != 0 && first == 0) first = r;
    }
    return first;
}

// Chooses between one named subresource, one request for the whole resource, and a loop over all
// subresources. Allocations are stamped only after their own copy was accepted.
UINT MgpuResource::QopCopyAll(MgpuDevice* d, const TransferRecord* t, UINT s, UINT g, MgpuResource* dest) {
    if (OneSubresource(t)) {
        UINT si = t->Region->SourceSubresource, di = t->Region->DestinationSubresource;
        UINT r = QopCopySubresource(d, t, s, g, si, di);
        if (r == 0) StampCopy(d, this, dest, s, g, si, di);
        return r;
    }
    if (CheckWholeResourceCopy(d, t, s, g) > 0) {
        UINT r = QopCopySubresource(d, t, s, g, kWholeResource, kWholeResource);
        for (UINT i = 0; r == 0 && i < SubresourceCount; ++i) StampCopy(d, this, dest, s, g, i, i);
        return r;
    }
    for (UINT i = 0; i < SubresourceCount; ++i) {
        UINT r = QopCopySubresource(d, t, s, g, i, i);
        // Leaves at the first failure, with the earlier subresources already copied and stamped.
        if (r != 0) return r;
        StampCopy(d, this, dest, s, g, i, i);
    }
    return 0;
}

// Builds one transfer record and hands it to the service. Passing kWholeResource for both indices
// asks for everything at once; a missing handle on either side returns 1 before anything is
// queued.
UINT MgpuResource::QopCopySubresource(MgpuDevice* d, const TransferRecord* t, UINT s, UINT g, UINT si, UINT di) {
    MgpuResource* dest = t->Destination;
    if (!d->Qop || s >= kAllocMaxGpus || g >= kAllocMaxGpus) return 1;
    bool whole = si == kWholeResource && di == kWholeResource;
    QopHandleRecord* source = nullptr;
    QopHandleRecord* target = nullptr;
    // List entries are used only when both resources have a list, which lets a flip chain copy
    // between two of its own entries. Otherwise the handles come from GetQopHandle.
    if ((t->Flags & kTransferListEntries) && AllocationList && dest->AllocationList) {
        MgpuAllocationList* sl = AllocationList;
        MgpuAllocationList* dl = dest->AllocationList;
        MgpuAllocation* a = t->SourceListEntry < sl->Count && t->SourceListEntry < 4 ? sl->Entries[t->SourceListEntry] : nullptr;
        MgpuAllocation* b =
            t->DestinationListEntry < dl->Count && t->DestinationListEntry < 4 ? dl->Entries[t->DestinationListEntry] : nullptr;
        source = a ? a->QopHandles[s][s] : nullptr;
        // The target is looked up by the pair g and s, whereas the preparation used g with itself,
        // because here GPU s works on memory that belongs to g.
        target = b ? b->QopHandles[g][s] : nullptr;
    } else {
        source = GetQopHandle(whole ? 0 : si, s, s);
        target = dest->GetQopHandle(whole ? 0 : di, g, s);
    }
    if (!source || !target) return 1;
    alignas(8) BYTE rec[kQopTransferRecordBytes] = {};
    // Declared outside the branch that fills them, because the record holds their addresses until
    // QueueTransferResource is called.
    D3D10_DDI_BOX sourceBox = {}, destinationBox = {};
    WritePtr(rec, 0, source);
    WritePtr(rec, 24, target);
    if (whole) {
        Write32(rec, 8, kWholeResource);
        Write32(rec, 32, kWholeResource);
    } else {
        const UINT* sb = t->Region ? t->Region->SourceBox : nullptr;
        // A region with only a source box copies to the same place in the destination.
        const UINT* db = t->Region ? (t->Region->DestinationBox ? t->Region->DestinationBox : sb) : nullptr;
        sourceBox = RegionBox(sb, GetSubresource(si));
        destinationBox = RegionBox(db, dest->GetSubresource(di));
        // Never more than either side holds.
        sourceBox.right = sourceBox.left + std::min(sourceBox.right - sourceBox.left, destinationBox.right - destinationBox.left);
        // Only the source box shrinks: 64 source rows against 48 in the destination end at top +
        // 48.
        sourceBox.bottom = sourceBox.top + std::min(sourceBox.bottom - sourceBox.top, destinationBox.bottom - destinationBox.top);
        bool mapped = OneSubresource(t);
        // Indices go through MapSubresourceIndex only for a single-subresource transfer; the loop
        // over all subresources passes them unmapped.
        Write32(rec, 8, mapped ? MapSubresourceIndex(si, s) : si);
        Write32(rec, 32, mapped ? dest->MapSubresourceIndex(di, g) : di);
        WritePtr(rec, 16, &sourceBox);
        WritePtr(rec, 40, &destinationBox);
    }
    if (d->Adapter && MgpuAdapter::IsKmdInterfaceAtLeast2000(d->Adapter)) {
        if (MgpuAllocation* a = dest->GetAllocation(g, whole ? 0 : di)) {
            UINT word = 0;
            UINT64 address = 0;
            // Optional information: when the layout cannot be registered, the fields at 48 and 240
            // stay zero and the transfer still goes ahead.
            if (a->RegisterGpuLayout(d, g, di, s, t->SourceContext, &word, &address) == 0) {
                Write32(rec, 48, word);
                Write64(rec, 240, address);
            }
        }
    }
    UINT flags = 0;
    if (t->Flags & kTransferServiceBit3) flags |= 1u << 3;
    bool windowedAfr = (Desc.PropertyFlags & kWindowedAfrProperties) == kWindowedAfrProperties && d->Policy &&
                       d->Policy->IsWindowedAfr(nullptr, nullptr);
    // Any one of three conditions asks for service bit 2: SyncFlags bit 3, windowed AFR, or
    // transfer type 2 with fence mode 1.
    if ((SyncFlags & (1u << 3)) || windowedAfr || (XferType == 2 && XferFenceMode == 1)) flags |= 1u << 2;
    if (t->Flags & kTransferStagingValue) {
        QopHandleRecord* staging = XferStagingSet::GetGpuMapping(t->StagingSet, s);
        // Flag bit 0, the mapping and the value are written together or not at all, so the service
        // never sees the flag without a mapping.
        if (staging) {
            flags |= 1u;
            WritePtr(rec, 120, staging);
            Write32(rec, 60, t->StagingValue);
        }
    }
    Write32(rec, 56, flags);
    Write32(rec, 64, t->SourceContext);
    Write32(rec, 68, s);
    return d->Qop->QueueTransferResource(rec);
}

// The answer is worked out on first use and cached in CrossGpuShareState. If the service is absent
// or its call fails, the state stays unknown and the next copy asks again.
UINT MgpuResource::CheckWholeResourceCopy(MgpuDevice* d, const TransferRecord* t, UINT s, UINT g) {
    if (CrossGpuShareState == kShareUnknown) {
        UINT word = d->SettingsWord(MgpuSettings::ResourceWord133);
        UINT p = Desc.PropertyFlags;
        bool asks = ((p & kResDepthStencil) && (word & 1u)) || ((p & kResRenderTarget) && (word & 2u)) ||
                    ((p & kResUnorderedAccess) && (word & 4u));
        if (!asks) {
            CrossGpuShareState = kSharePerSubresource;
        } else if (d->Qop && s < kAllocMaxGpus && g < kAllocMaxGpus) {
            alignas(8) BYTE rec[kOp23RequestBytes] = {};
            WritePtr(rec, 0, GetQopHandle(0, s, s));
            WritePtr(rec, 8, t->Destination->GetQopHandle(0, g, g));
            // Called directly rather than through RunQopEntry, because the reply at byte 16 is
            // needed at once and the queued form would not return it.
            UINT r = d->Qop->Call(kQopEntry46, rec);
            if (r == kQopOk) CrossGpuShareState = (Read32(rec, 16) & 1u) ? kShareWhole : kSharePerSubresource;
        }
    }
    // Even a resource shared as a whole is copied piece by piece when the source context is not 0.
    return CrossGpuShareState == kShareWhole && t->SourceContext == 0 ? 1 : 0;
}

namespace {

constexpr UINT kPresentDataBytes = 160;
constexpr UINT kDisplayTransferFlags = kTransferDestinationWaitsForSource | kTransferListEntries;

// The runtime's present data of r: true when a whole record came back.
bool FetchPresentData(MgpuDevice* d, MgpuResource* r, BYTE* data) {
    std::memset(data, 0, kPresentDataBytes);
    UINT size = kPresentDataBytes;
    // The returned size and the record's own first word must both be 160, so the callers' fixed
    // offsets are not read from a short or differently shaped record.
    return d->GetPresentPrivateData(r, data, &size) == 0 && size == kPresentDataBytes &&
           Read32(data, 0) == kPresentDataBytes;
}

// Every GPU is compared with GPU 0, so a single GPU or missing adapter information counts as not
// mixed.
bool MixedChipFamilies(MgpuDevice* d) {
    AdapterInfo* info = d->Adapter ? d->Adapter->GetAdapterInfo() : nullptr;
    if (!info) return false;
    for (UINT g = 1; g < d->GpuCount() && g < kAdapterInfoGpus; ++g) {
        if (info->Gpus[g].ChipFamily != info->Gpus[0].ChipFamily) return true;
    }
    return false;
}

}  // namespace

// Returns 0 only when the present data could not be fetched. The two outputs are written only when
// a transfer was attempted, so the caller must initialise them.
UINT MgpuResource::TransferToDisplayGpu(MgpuDevice* d, UINT* transferred, UINT* direct) {
    if (!(Desc.ResourceFlags & kResFlagAllocationList)) return TransferFlipChainToDisplayGpu(d, transferred, direct);
    alignas(8) BYTE data[kPresentDataBytes];
    if (!FetchPresentData(d, this, data)) return 0;
    UINT source = Read32(data, 32);
    // The runtime's GPU index is used only when it names a GPU of the device.
    if (source != 0 && source < d->GpuCount()) {
        // The list entry fields stay 0, so entry 0 is copied from the source GPU to GPU 0, the
        // single bit in the destination mask.
        TransferRecord t = {};
        t.Flags = kDisplayTransferFlags | (MixedChipFamilies(d) ? UINT(kTransferForceStaging) : 0u);
        t.SourceGpu = source;
        t.Destination = this;
        t.DestinationGpus = 1;
        Transfer(d, &t);
        // Reports that a transfer was attempted; Transfer's own result is not looked at.
        if (transferred) *transferred = 1;
        if (direct) *direct = (t.Flags & kTransferDirect) ? 1 : 0;
    }
    if (AllocationList) AllocationList->LastPresentFrame = d->FrameCounter;
    return 1;
}

// Reads the present data with a different layout from the allocation-list case: flags at 32, one
// entry index per GPU from 36, and the GPU at 52. Values that fail the range checks still return
// 1, with nothing changed.
UINT MgpuResource::TransferFlipChainToDisplayGpu(MgpuDevice* d, UINT* transferred, UINT* direct) {
    alignas(8) BYTE data[kPresentDataBytes];
    if (!FetchPresentData(d, this, data)) return 0;
    MgpuAllocationList* list = AllocationList;
    UINT count = list ? std::min<UINT>(list->Count, 4) : 0;
    UINT g = Read32(data, 52);
    UINT flags = Read32(data, 32);
    // Only a list, a GPU of the device and an entry of the list are taken from the runtime.
    if (count == 0 || g >= d->GpuCount() || g >= kAllocMaxGpus) return 1;
    // GPU 2, for example, has its entry index at offset 44.
    UINT i = Read32(data, 36 + 4 * g);
    if (i >= count || !list->Entries[i]) return 1;
    // Wraps round the chain: with 3 entries, entry 2 is followed by entry 0.
    UINT next = (i + 1) % count;
    // The flags word doubles as a GPU mask. Bit 0 clear means GPU 0 lacks the contents, so they
    // are copied from entry i on GPU g into the next entry on GPU 0.
    if (!(flags & 1u)) {
        if (!list->Entries[next]) return 1;
        for (UINT e : {i, next}) {
            // Taken afresh for each entry, because CreateQopMappings gets its address and may
            // change it.
            UINT keep = PolicyFlags & kPolicyStagingTransfers;
            list->Entries[e]->CreateQopMappings(d, this, &keep);
        }
        TransferRecord t = {};
        t.Flags = kDisplayTransferFlags;
        t.SourceGpu = g;
        t.Destination = this;
        t.DestinationGpus = 1;
        t.SourceListEntry = i;
        t.DestinationListEntry = next;
        Transfer(d, &t);
        CurrentAllocation = list->Entries[next];
        if (transferred) *transferred = 1;
        if (direct) *direct = (t.Flags & kTransferDirect) ? 1 : 0;
    } else {
        CurrentAllocation = list->Entries[i];
        // No copy is needed here; with GpuMask 0x3 and flags 0x1 only GPU 0 is recorded as valid.
        GpuValidMask = GpuMask & flags;
    }
    list->LastPresentFrame = d->FrameCounter;
    return 1;
}

// Can be called before every use, as an existing block returns at once. If memory runs out the
// block stays null, and the wait and signal methods then return 0.
void MgpuResource::CreateSyncPairs(MgpuDevice* d) {
    if (ResourceSyncBlock) return;
    auto* block = static_cast<struct ResourceSyncBlock*>(PrivateHeapAlloc(sizeof(struct ResourceSyncBlock)));
    if (!block) return;
    *block = {};
    ResourceSyncBlock = block;
    // The kernel interface picks the kind: monitored fences from 2000 on, otherwise a counting
    // object paired with a semaphore.
    bool fence = d->Adapter && MgpuAdapter::IsKmdInterfaceAtLeast2000(d->Adapter);
    for (UINT g = 0; g < d->GpuCount() && g < 4; ++g) {
        SyncObjectDesc first = {};
        first.Type = fence ? kSyncMonitoredFence : kSyncCounting;
        first.MaxCount = fence ? 1 : kSyncMaxQueuedCount;
        // With GPUs 0x7 on the device and 0x3 active, GPU 2 (0x4) is excluded. This has to be set
        // before second is copied from first.
        first.ExcludedGpus = d->AllGpusMask() & ~d->ActiveGpuMask;
        SyncObjectDesc second = first;
        second.Type = fence ? kSyncMonitoredFence : kSyncSemaphore;
        second.MaxCount = 1;
        block->First[g] = MgpuSyncObject::Create(d, &first);
        block->Second[g] = MgpuSyncObject::Create(d, &second);
    }
}

void MgpuResource::DestroySyncPairs() {
    auto* block = static_cast<struct ResourceSyncBlock*>(ResourceSyncBlock);
    if (!block) return;
    // Walks all four slots, so Destroy is also called with the null pointers of slots that were
    // never filled.
    for (UINT g = 0; g < 4; ++g) {
        MgpuSyncObject::Destroy(block->First[g]);
        MgpuSyncObject::Destroy(block->Second[g]);
    }
    PrivateHeapFree(block);
    // Clearing the pointer lets a later CreateSyncPairs build a new block.
    ResourceSyncBlock = nullptr;
}

// Waits on the first object of the pair. A counting object takes up everything pending in one
// wait, while a fence waits for the recorded value. With nothing to wait for it returns 0, as for
// success.
UINT MgpuResource::WaitGpuSync(MgpuDevice* d, UINT g) {
    CreateSyncPairs(d);
    auto* block = static_cast<struct ResourceSyncBlock*>(ResourceSyncBlock);
    if (!block || g >= 4 || !block->First[g]) return 0;
    MgpuSyncObject* o = block->First[g];
    if (o->Type == kSyncCounting) {
        UINT c = block->PendingCount[g];
        if (c == 0) return 0;
        SyncOp op = {g, 1, 0, c};
        // The pending count is consumed before the wait is issued and is not restored if the wait
        // fails.
        block->PendingCount[g] -= c;
        return MgpuSyncObject::Wait(o, &op);
    }
    SyncOp op = {g, 1, block->FirstValue[g], 0};
    return MgpuSyncObject::Wait(o, &op);
}

// Signals the second object of the pair and marks it, so that WaitSignalledSync knows there is
// something to wait for.
UINT MgpuResource::SignalGpuSync(MgpuDevice* d, UINT g) {
    CreateSyncPairs(d);
    auto* block = static_cast<struct ResourceSyncBlock*>(ResourceSyncBlock);
    if (!block || g >= 4 || !block->Second[g]) return 0;
    MgpuSyncObject* o = block->Second[g];
    UINT64 value = 0;
    // The block starts zeroed, so the first fence value signalled is 1 and each later one is one
    // higher.
    if (o->Type == kSyncMonitoredFence) value = ++block->SecondValue[g];
    SyncOp op = {g, 1, value, 0};
    block->Signalled[g] = 1;
    return MgpuSyncObject::Signal(o, &op);
}

// Pairs with SignalGpuSync and creates nothing itself. Without an outstanding signal it returns 0
// at once.
UINT MgpuResource::WaitSignalledSync(MgpuDevice* d, UINT g) {
    (void)d;
    auto* block = static_cast<struct ResourceSyncBlock*>(ResourceSyncBlock);
    if (!block || g >= 4 || !block->Second[g] || !block->Signalled[g]) return 0;
    MgpuSyncObject* o = block->Second[g];
    SyncOp op = {g, 0, o->Type == kSyncMonitoredFence ? block->SecondValue[g] : 0, 0};
    // Cleared before the wait, so several signals are answered by one wait, and a second call
    // without a new signal does not block on a semaphore nobody will raise.
    block->Signalled[g] = 0;
    return MgpuSyncObject::Wait(o, &op);
}

void MgpuResource::CreateSemaphoreSets(MgpuDevice* d) {
    if (SemaphoreSets) return;
    auto* sets = static_cast<struct SemaphoreSets*>(PrivateHeapAlloc(sizeof(struct SemaphoreSets)));
    if (!sets) return;
    *sets = {};
    SemaphoreSets = sets;
    // Without a policy this is 0, which selects plain semaphores.
    sets->Counting = d->Policy ? d->Policy->UsesResourceSemaphores() : 0;
    SyncObjectDesc desc = {};
    desc.Type = sets->Counting ? kSyncCounting : kSyncSemaphore;
    desc.MaxCount = sets->Counting ? kSyncMaxQueuedCount : 1;
    desc.MakeCpuObjects = sets->Counting ? 0 : 1;
    desc.ExcludedGpus = d->AllGpusMask() & ~d->ActiveGpuMask;
    for (UINT g = 0; g < d->GpuCount() && g < 4; ++g) {
        // Counting mode needs one object per GPU, as it can hold many queued signals; otherwise 16
        // semaphores with a maximum count of 1 are made, each with CPU objects.
        UINT count = sets->Counting ? 1 : 16;
        for (UINT k = 0; k < count; ++k) sets->Objects[g][k] = MgpuSyncObject::Create(d, &desc);
    }
}

void MgpuResource::DestroySemaphoreSets() {
    auto* sets = static_cast<struct SemaphoreSets*>(SemaphoreSets);
    if (!sets) return;
    // Every slot is visited whichever mode was chosen, so the unused ones reach Destroy as null.
    for (auto& perGpu : sets->Objects) {
        for (MgpuSyncObject* o : perGpu) MgpuSyncObject::Destroy(o);
    }
    PrivateHeapFree(sets);
    SemaphoreSets = nullptr;
}

}  // namespace tdn
