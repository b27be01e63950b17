/*
 * Serves map, update, copy and query calls on the application thread while a worker may still be
 * replaying earlier commands in batches. Work that can be deferred goes to an EpMtRecord10
 * recorder; with no queue, or when the recorder returns non-zero, it is done on the spot. Copies,
 * recorded uploads and query ends stamp their object with the open batch id. Staging maps, busy
 * checks and query reads later test that stamp, flushing first if the batch is still open.
 * ResourceMap tries the paths that leave the worker running before those that stall or drain it,
 * and ResourceUnmap picks its matching path from state kept on the resource.
 */
#include "mt10/epmt_access10.h"

#include "core/mgpu_policy.h"
#include "core/mgpu_query.h"
#include "core/subresource_layout.h"
#include "d3d10/gpu_dispatch10.h"
#include "d3d10/mgpu_resource10.h"
#include "settings/mgpu_settings.h"

#include <bit>
#include <cstring>

namespace tdn {

namespace {

constexpr UINT kMapTypeRead = 1;
constexpr UINT kMapTypeWriteDiscard = 4;
constexpr UINT kMapTypeWriteNoOverwrite = 5;
constexpr UINT kCpuAccessWrite = 1u << 1;
constexpr UINT kPolicyRotationWait = 1u << 13;
constexpr UINT kPolicyCpuShadowMaps = 1u << 26;
constexpr UINT kPolicyStagingWriteUnstalled = 1u << 28;
constexpr UINT kSyncFlushAfterCopyInto = 1u << 7;
constexpr UINT kSyncFlushAfterCopyFrom = 1u << 8;
constexpr UINT kSyncFirstNoOverwriteDiscards = 1u << 16;
// An update passes on only the low three bits of its copy flags: 0x0B goes on as 0x3.
constexpr UINT kCarriedUpdateFlags = 0x7;
// MgpuQuery::GetData's answers and request bits.
constexpr UINT kQueryStillDrawing = 3;
constexpr UINT kQueryDataUnstalled = 1u << 1;

// The handle's private area holds a pointer to the object, not the object itself, hence the double
// indirection. A null area gives null, which callers must test before use.
MgpuResource10* ResourceOf(D3D10DDI_HRESOURCE h) {
    return h.pDrvPrivate ? *static_cast<MgpuResource10**>(h.pDrvPrivate) : nullptr;
}
MgpuQuery* QueryOf(D3D10DDI_HQUERY h) { return h.pDrvPrivate ? *static_cast<MgpuQuery**>(h.pDrvPrivate) : nullptr; }

// Without a queue the answer is 0, the id FlushWhenOpen ignores; HasRun then reports every id as
// done, so the waiting paths fall through.
INT64 OpenBatchOf(MgpuDevice10* d) {
    return d->EpMtQueue ? d->EpMtQueue->OpenBatchId.load(std::memory_order_acquire) : 0;
}
bool HasRun(MgpuDevice10* d, INT64 id) { return !d->EpMtQueue || d->EpMtQueue->IsBatchDone(id); }
// A batch still being filled is handed to the worker so that waiting for it can end.
void FlushWhenOpen(MgpuDevice10* d, INT64 id) {
    if (d->EpMtQueue && id != 0 && id == OpenBatchOf(d)) d->EpMtQueue->FlushBatch();
}

// Maps of resources whose memory a GPU-mode switch moves first wait for the queued switch.
bool MapWaitsForModeSwitch(MgpuDevice10* d, const MgpuResource* r) {
    if (!d->HasGpuMonitor()) return false;
    return r->RenameMode != kRenameRing ||
           (r->RenameMode == kRenameUploadPool && !(r->Desc.PropertyFlags & kResDynamic));
}

// Staging resources the application writes, which the policy reads unstalled.
bool MapsUnstalled(const MgpuResource* r) {
    return r->Desc.Usage == kUsageStaging && (r->PolicyFlags & kPolicyStagingWriteUnstalled) &&
           (r->Desc.CpuAccess & kCpuAccessWrite);
}

void Fill(D3D10DDI_MAPPED_SUBRESOURCE* out, const MapRequest& q) {
    out->pData = q.pData;
    out->RowPitch = q.RowPitch;
    out->DepthPitch = q.DepthPitch;
}

// The unmap command's work, for a worker that refused the command (it is idle then).
void UnmapHere(MgpuDevice10* d, MgpuResource* r, UINT64 block) {
    if (block == 0) return;
    // One 64-bit value carries either of two pointers: an allocation for a rename-ring resource,
    // an upload block otherwise. The state bit alone picks the cast, so it must still describe the
    // resource as it was when the block was taken.
    if (r->ResourceStateBits & kStateRenameRing) r->ReplaceAllocation(d, reinterpret_cast<MgpuAllocation*>(block));
    else r->CommitUploadBlock(d, reinterpret_cast<void*>(block));
}

// Hands the block of a finished map to the worker, so the swap or commit takes its place in the
// command stream. A block of 0 is still offered to the recorder; only the local fallback skips it.
void RecordUnmap(MgpuDevice10* d, MgpuResource* r, UINT64 block) {
    if (!d->EpMtQueue || EpMtRecord10::ResourceUnmap(d, d->EpMtQueue, r, block) != 0) UnmapHere(d, r, block);
}

// A copy stamps both objects with the open batch; a copy from or into a staging resource that
// the policy reads soon hands the batch to the worker at once.
void StampCopy(MgpuDevice10* d, MgpuResource* dst, MgpuResource* src) {
    // The id is read once, ahead of the flush below, so both objects name the batch open after the
    // copy was recorded and not one opened by the flush.
    const INT64 open = OpenBatchOf(d);
    if (dst) dst->EpMtLastUseBatchId = open;
    if (src) src->EpMtLastUseBatchId = open;
    const bool flush = (src && src->Desc.Usage == kUsageStaging && (src->SyncFlags & kSyncFlushAfterCopyFrom)) ||
                       (dst && dst->Desc.Usage == kUsageStaging && (dst->SyncFlags & kSyncFlushAfterCopyInto));
    if (flush && d->EpMtQueue) d->EpMtQueue->FlushBatch();
}

// The retried read of a query that kept answering still-drawing: the policy flushes what
// holds it back.
struct QueryRetryCommand {
    MgpuDevice10* Device;
    MgpuQuery* Query;
};
// Runs when the worker reaches the command. With no policy object on the device the command does
// nothing.
void ReplayQueryRetry(void* payload, MtCommand*) {
    const auto* c = static_cast<const QueryRetryCommand*>(payload);
    if (c->Device->Policy) c->Device->Policy->FlushStalledQuery();
}

// Counts a poll only if the last error says still drawing, and queues at most one retry per
// QueryEnd. With a limit of 3, the first three such answers just count and the fourth queues the
// retry.
void CountStillDrawing(MgpuDevice10* d, MgpuQuery* query) {
    if (ReadLastError(d) != DXGI_DDI_ERR_WASSTILLDRAWING || query->RetryQueued) return;
    query->StillDrawingCount += 1;
    if (query->StillDrawingCount <= d->SettingsWord(MgpuSettings::EpMtQueryRetryLimit)) return;
    MtWorkerThread* worker = d->EpMtQueue;
    auto* c = worker ? static_cast<QueryRetryCommand*>(worker->AllocCommand(&ReplayQueryRetry, sizeof(QueryRetryCommand)))
                     : nullptr;
    // With no worker or no room for the command, RetryQueued stays 0, so the next still-drawing
    // answer tries again.
    if (!c) return;
    *c = {d, query};
    // The payload is filled in before the flush because the worker may run the command as soon as
    // it has the batch.
    worker->FlushBatch();
    query->RetryQueued = 1;
}

}  // namespace

// Tries four sources in turn, each only if the one before left pData null: the CPU shadow, the
// worker-free lock, the rename lock under a stall, and last a full drain with the direct map. The
// first two leave the worker running.
void APIENTRY EpMtDdi10::ResourceMap(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE h, UINT subresource,
                                     D3D10_DDI_MAP type, UINT flags, D3D10DDI_MAPPED_SUBRESOURCE* out) {
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    MgpuResource10* r = ResourceOf(h);
    if (!r || !out) {
        EpMtDrain(d);
        DirectDdi10::ResourceMap(device, h, subresource, type, flags, out);
        return;
    }
    if (MapWaitsForModeSwitch(d, r)) EpMtWaitForModeSwitch(d);
    UINT mapType = UINT(type);
    // For these resources the first no-overwrite map after a present becomes a discard. With
    // PresentIndex 7 and a last discard at 6, type 5 turns into 4 and 7 is stored; a second
    // no-overwrite map at index 7 stays as asked. An explicit discard counts as that first one.
    if (r->SyncFlags & kSyncFirstNoOverwriteDiscards) {
        if (mapType == kMapTypeWriteDiscard) {
            r->LastDiscardPresentIndex = d->PresentIndex;
        } else if (mapType == kMapTypeWriteNoOverwrite && r->LastDiscardPresentIndex < d->PresentIndex) {
            mapType = kMapTypeWriteDiscard;
            r->LastDiscardPresentIndex = d->PresentIndex;
        }
    }
    MapRequest q;
    DirectDdi10::InitMapRequest(&q, subresource, mapType, flags);
    if (r->PolicyFlags & kPolicyCpuShadowMaps) r->MapCpuShadow(d, &q);
    bool pooled = false;
    if (!q.pData) {
        r->LockForEpMt(d, &q);
        // A shadow map never gets here, so pooled stays false for it: its unmap is steered by
        // CpuShadow.Valid, not by UploadMapped.
        pooled = q.pData != nullptr;
    }
    if (!q.pData) {
        // A non-dynamic resource with two or more bits set in its GPU mask first waits for the
        // last identity rotation. A mask of 0x3 waits, 0x1 does not.
        if (!(r->Desc.PropertyFlags & kResDynamic) && std::popcount(r->GpuMask) >= 2) {
            EpMtWaitForBatch(d, INT64(d->RotateBatchId));
        }
        // Sampled before the lock, so the choice of unmap path rests on the state the resource had
        // when the map began.
        const bool renamed = (r->ResourceStateBits & kStateRenameRing) != 0;
        EpMtStall(d);
        r->LockRenameForEpMt(d, &q);
        EpMtResume(d);
        pooled = renamed && q.pData != nullptr;
    }
    if (!q.pData) {
        EpMtDrain(d);
        // The direct map gets the adjusted type, so a no-overwrite map turned into a discard above
        // remains one here.
        DirectDdi10::ResourceMap(device, h, subresource, D3D10_DDI_MAP(mapType), flags, out);
        return;
    }
    // Tells ResourceUnmap that a block is to be handed over through CommittedBlock. Maps served by
    // the shadow, by a lock without renaming or by the direct call leave it unset.
    if (pooled) r->UploadMapped.store(1, std::memory_order_release);
    Fill(out, q);
}

// Finishes a map in the way it was served: shadow contents go out as an upload, a pooled block
// goes to the worker, and anything else is unlocked under a stall.
void APIENTRY EpMtDdi10::ResourceUnmap(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE h, UINT subresource) {
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    MgpuResource10* r = ResourceOf(h);
    if (!r) return;
    if (r->CpuShadow.Valid) {
        // Cleared before the upload so that the shadow is consumed once; an unmap with no new map
        // takes one of the paths below.
        r->CpuShadow.Valid = 0;
        ResourceUpdateSubresourceUP11_1(device, h, subresource, nullptr, r->CpuShadow.Pointer, r->CpuShadow.RowPitch,
                                        r->CpuShadow.DepthPitch, 0);
        return;
    }
    // The exchange reads and clears the mark in one step, so one map yields one hand-over of its
    // block.
    if (r->UploadMapped.exchange(0, std::memory_order_acq_rel) == 0) {
        EpMtStall(d);
        const UnmapRequest u = {subresource, 0};
        r->Unlock(d, &u);
        EpMtResume(d);
        return;
    }
    // Taking the block leaves null behind, so a later unmap cannot pass on the same block again.
    RecordUnmap(d, r, reinterpret_cast<UINT64>(r->CommittedBlock.exchange(nullptr)));
}

// Waits only for the batch that last used the resource and, where needed, for the last identity
// rotation. A do-not-wait map never blocks on the last-use batch: it reports still drawing and
// returns.
void APIENTRY EpMtDdi10::StagingResourceMap(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE h, UINT subresource,
                                            D3D10_DDI_MAP type, UINT flags, D3D10DDI_MAPPED_SUBRESOURCE* out) {
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    EpMtWaitForModeSwitch(d);
    // Zeroed before the early returns, so a caller that gets an error or still-drawing answer sees
    // a null pointer and zero pitches.
    if (out) *out = {};
    MgpuResource10* r = ResourceOf(h);
    if (!r || !out) {
        d->SetDdiError(E_INVALIDARG);
        return;
    }
    MapRequest q;
    DirectDdi10::InitMapRequest(&q, subresource, UINT(type), flags);
    const bool doNotWait = (q.MapFlags & kMapDoNotWait) != 0;
    const INT64 last = r->EpMtLastUseBatchId;
    // Done for do-not-wait maps as well: an application that polls would otherwise keep asking
    // about a batch nobody has handed over.
    FlushWhenOpen(d, last);
    if (!HasRun(d, last)) {
        if (doNotWait) {
            EpMtReportStillDrawing(d);
            return;
        }
        EpMtWaitForBatch(d, last);
    }
    const bool stall = !MapsUnstalled(r);
    // With the setting on, a pure read (type 1) skips the rotation wait even when the policy bit
    // is set or GpuValidMask is 0. Other map types still wait.
    const bool readSkipsRotation =
        d->SettingsWord(MgpuSettings::StagingReadSkipsRotateWait) != 0 && UINT(type) == kMapTypeRead;
    if (((r->PolicyFlags & kPolicyRotationWait) || r->GpuValidMask == 0) && !readSkipsRotation) {
        EpMtWaitForBatch(d, INT64(d->RotateBatchId));
    }
    // Clears what earlier calls left, so the test after the lock sees only an error raised by this
    // map.
    WriteLastError(d, S_OK);
    if (stall) EpMtStall(d);
    r->Lock(d, &q);
    if (stall) EpMtResume(d);
    // Reported once: the vendor driver may have said it already when it refused the map.
    if (!q.pData && doNotWait && ReadLastError(d) != DXGI_DDI_ERR_WASSTILLDRAWING) EpMtReportStillDrawing(d);
    Fill(out, q);
}

// Repeats the test made at map time, so a resource mapped without a stall is also unlocked without
// one as long as its usage, policy and access bits are unchanged.
void APIENTRY EpMtDdi10::StagingResourceUnmap(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE h, UINT subresource) {
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    MgpuResource10* r = ResourceOf(h);
    if (!r) return;
    const bool stall = !MapsUnstalled(r);
    const UnmapRequest u = {subresource, 0};
    if (stall) EpMtStall(d);
    r->Unlock(d, &u);
    if (stall) EpMtResume(d);
}

// Busy means either that the last-use batch has not finished or, once it has, that the direct
// query says so. The flush lets repeated polling reach an end; the call itself does not wait for
// the batch.
BOOL APIENTRY EpMtDdi10::ResourceIsStagingBusy(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE h) {
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    MgpuResource10* r = ResourceOf(h);
    if (!r) return FALSE;
    const INT64 last = r->EpMtLastUseBatchId;
    FlushWhenOpen(d, last);
    if (!HasRun(d, last)) return TRUE;
    EpMtStall(d);
    const BOOL busy = DirectDdi10::ResourceIsStagingBusy(device, h);
    EpMtResume(d);
    return busy;
}

// Ends the query in the batch stream, then starts a fresh round of polling: the stamp, the flush
// memory and the retry count all belong to this end.
void APIENTRY EpMtDdi10::QueryEnd(D3D10DDI_HDEVICE device, D3D10DDI_HQUERY query) {
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    if (!d->EpMtQueue || EpMtRecord10::QueryEnd(d, d->EpMtQueue, query) != 0) DirectDdi10::QueryEnd(device, query);
    MgpuQuery* q = QueryOf(query);
    if (!q) return;
    // Read after recording, so a batch change during recording cannot leave the query stamped with
    // an older id.
    q->EpMtLastUseBatchId = OpenBatchOf(d);
    q->GetDataFlushSeen = 0;
    q->StillDrawingCount = 0;
    q->RetryQueued = 0;
}

// Never waits for the query's batch: if that has not finished, the answer is still drawing.
// Otherwise the data is read, first without a stall where the setting allows it, and the outcome
// feeds the retry count.
void APIENTRY EpMtDdi10::QueryGetData(D3D10DDI_HDEVICE device, D3D10DDI_HQUERY query, VOID* data, UINT dataSize,
                                      UINT flags) {
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    MgpuQuery* q = QueryOf(query);
    if (!q) return;
    // The still-drawing count below reads this call's answer, not one an earlier call left.
    WriteLastError(d, S_OK);
    bool doNotFlush = (flags & kQueryDataDoNotFlush) != 0;
    // One flushing read makes later do-not-flush reads flush too, until QueryEnd clears the
    // memory.
    if (!doNotFlush) q->GetDataFlushSeen = 1;
    else if (q->GetDataFlushSeen) doNotFlush = false;
    const INT64 last = q->EpMtLastUseBatchId;
    if (!doNotFlush) FlushWhenOpen(d, last);
    const UINT requestFlags = doNotFlush ? kQueryDataDoNotFlush : 0;
    if (!HasRun(d, last)) {
        EpMtReportStillDrawing(d);
    } else if (q->NotOverridden) {
        bool answered = false;
        if (d->SettingsWord(MgpuSettings::EpMtQueryTryUnstalled) != 0) {
            MgpuQueryDataRequest attempt = {data, dataSize, requestFlags | kQueryDataUnstalled};
            const UINT result = MgpuQuery::GetData(q, d, &attempt);
            // Only 0 and still drawing settle the unstalled attempt. Any other result falls
            // through to a second read under a stall, with the same buffer and without the
            // unstalled bit.
            answered = result == 0 || result == kQueryStillDrawing;
            if (result == kQueryStillDrawing && ReadLastError(d) != DXGI_DDI_ERR_WASSTILLDRAWING) {
                EpMtReportStillDrawing(d);
            }
        }
        if (!answered) {
            MgpuQueryDataRequest request = {data, dataSize, requestFlags};
            EpMtStall(d);
            MgpuQuery::GetData(q, d, &request);
            EpMtResume(d);
        }
    } else {
        MgpuQueryDataRequest request = {data, dataSize, requestFlags};
        MgpuQuery::GetData(q, d, &request);
    }
    CountStillDrawing(d, q);
}

// The destination is synchronised before the copy is recorded, and the stamp is set afterwards
// whether the copy was recorded or run directly. Null objects are accepted by the stamping step.
void APIENTRY EpMtDdi10::ResourceCopy(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE dst, D3D10DDI_HRESOURCE src) {
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    MgpuResource10* source = ResourceOf(src);
    // An extension resource as the source carries an application command: served here, at once.
    if (source && source->IsExtensionResource()) {
        DirectDdi10::ResourceCopy(device, dst, src);
        return;
    }
    MgpuResource10* destination = ResourceOf(dst);
    EpMtSyncCopyDestination(d, destination);
    if (!d->EpMtQueue || EpMtRecord10::ResourceCopy(d, d->EpMtQueue, dst, src) != 0) DirectDdi10::ResourceCopy(device, dst, src);
    StampCopy(d, destination, source);
}

// Same order as ResourceCopy, but with no special case for an extension resource as the source.
void APIENTRY EpMtDdi10::ResourceConvert(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE dst, D3D10DDI_HRESOURCE src) {
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    MgpuResource10* destination = ResourceOf(dst);
    EpMtSyncCopyDestination(d, destination);
    if (!d->EpMtQueue || EpMtRecord10::ResourceConvert(d, d->EpMtQueue, dst, src) != 0) DirectDdi10::ResourceConvert(device, dst, src);
    StampCopy(d, destination, ResourceOf(src));
}

// Forwards with copy flags 0, so the older entry shares the recording, fallback and stamping of
// the 11.1 one.
void APIENTRY EpMtDdi10::ResourceCopyRegion(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE dst, UINT dstSubresource,
                                            UINT dstX, UINT dstY, UINT dstZ, D3D10DDI_HRESOURCE src,
                                            UINT srcSubresource, const D3D10_DDI_BOX* srcBox) {
    ResourceCopyRegion11_1(device, dst, dstSubresource, dstX, dstY, dstZ, src, srcSubresource, srcBox, 0);
}

void APIENTRY EpMtDdi10::ResourceConvertRegion(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE dst, UINT dstSubresource,
                                               UINT dstX, UINT dstY, UINT dstZ, D3D10DDI_HRESOURCE src,
                                               UINT srcSubresource, const D3D10_DDI_BOX* srcBox) {
    ResourceConvertRegion11_1(device, dst, dstSubresource, dstX, dstY, dstZ, src, srcSubresource, srcBox, 0);
}

// A null box is passed on as it is, to the recorder or to the direct call. Keep the stamp last: a
// staging map of either resource relies on it to wait for this copy.
void APIENTRY EpMtDdi10::ResourceCopyRegion11_1(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE dst, UINT dstSubresource,
                                                UINT dstX, UINT dstY, UINT dstZ, D3D10DDI_HRESOURCE src,
                                                UINT srcSubresource, const D3D10_DDI_BOX* srcBox, UINT copyFlags) {
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    MgpuResource10* destination = ResourceOf(dst);
    EpMtSyncCopyDestination(d, destination);
    if (!d->EpMtQueue || EpMtRecord10::ResourceCopyRegion(d, d->EpMtQueue, dst, dstSubresource, dstX, dstY, dstZ, src, srcSubresource,
                                         srcBox, copyFlags) != 0) {
        DirectDdi10::ResourceCopyRegion11_1(device, dst, dstSubresource, dstX, dstY, dstZ, src, srcSubresource, srcBox,
                                            copyFlags);
    }
    StampCopy(d, destination, ResourceOf(src));
}

// Follows the same steps as the region copy; only the recorder and the direct fallback differ.
void APIENTRY EpMtDdi10::ResourceConvertRegion11_1(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE dst,
                                                   UINT dstSubresource, UINT dstX, UINT dstY, UINT dstZ,
                                                   D3D10DDI_HRESOURCE src, UINT srcSubresource,
                                                   const D3D10_DDI_BOX* srcBox, UINT copyFlags) {
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    MgpuResource10* destination = ResourceOf(dst);
    EpMtSyncCopyDestination(d, destination);
    if (!d->EpMtQueue || EpMtRecord10::ResourceConvertRegion(d, d->EpMtQueue, dst, dstSubresource, dstX, dstY, dstZ, src,
                                            srcSubresource, srcBox, copyFlags) != 0) {
        DirectDdi10::ResourceConvertRegion11_1(device, dst, dstSubresource, dstX, dstY, dstZ, src, srcSubresource,
                                               srcBox, copyFlags);
    }
    StampCopy(d, destination, ResourceOf(src));
}

void APIENTRY EpMtDdi10::ResourceUpdateSubresourceUP(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE dst,
                                                     UINT dstSubresource, const D3D10_DDI_BOX* dstBox,
                                                     const VOID* data, UINT rowPitch, UINT depthPitch) {
    ResourceUpdateSubresourceUP11_1(device, dst, dstSubresource, dstBox, data, rowPitch, depthPitch, 0);
}

// Picks between an upload recorded into the stream and one made at once. A null destination or an
// extension resource is dropped without an error.
void APIENTRY EpMtDdi10::ResourceUpdateSubresourceUP11_1(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE dst,
                                                         UINT dstSubresource, const D3D10_DDI_BOX* dstBox,
                                                         const VOID* data, UINT rowPitch, UINT depthPitch,
                                                         UINT copyFlags) {
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    MgpuResource10* r = ResourceOf(dst);
    if (!r || r->IsExtensionResource()) return;
    const UINT carried = copyFlags & kCarriedUpdateFlags;
    SubresourceLayout layout = {};
    layout.Resource = r;
    layout.Subresource = dstSubresource;
    layout.Box = reinterpret_cast<const SubresourceBox*>(dstBox);
    const bool valid = ComputeSubresourceLayout(&layout);
    // An upload above the threshold drains the worker, so the direct write still lands after the
    // commands queued before it. At exactly the threshold it is recorded. With an invalid layout
    // the size is not tested and the recorder gets the valid flag instead.
    if (valid && layout.TotalSize > d->SettingsWord(MgpuSettings::EpMtCopySyncThreshold)) {
        EpMtDrain(d);
        DirectDdi10::ResourceUpdateSubresourceUP11_1(device, dst, dstSubresource, dstBox, data, rowPitch, depthPitch,
                                                     carried);
        return;
    }
    if (!d->EpMtQueue || EpMtRecord10::ResourceUpdateSubresourceUP(d, d->EpMtQueue, layout, valid, dst, dstSubresource, dstBox, data,
                                                  rowPitch, depthPitch, carried) != 0) {
        // Returns without a new stamp, since no queued batch holds these bytes.
        DirectDdi10::ResourceUpdateSubresourceUP11_1(device, dst, dstSubresource, dstBox, data, rowPitch, depthPitch,
                                                     carried);
        return;
    }
    // A staging read of the destination waits for the batch that holds the bytes.
    r->EpMtLastUseBatchId = OpenBatchOf(d);
}

void APIENTRY EpMtDdi10::DefaultConstantBufferUpdateSubresourceUP(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE dst,
                                                                  UINT, const D3D10_DDI_BOX*, const VOID* data, UINT,
                                                                  UINT) {
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    EpMtWaitForModeSwitch(d);
    MgpuResource10* r = ResourceOf(dst);
    if (!r || r->IsExtensionResource()) return;
    // The width serves as row and depth pitch alike, so the buffer counts as one row: a 256-byte
    // buffer takes 256 bytes from data, with subresource 0 and no box.
    const UINT width = r->Desc.Width;
    SubresourceLayout layout = {};
    layout.Resource = r;
    const bool valid = ComputeSubresourceLayout(&layout);
    // Without room for the bytes (no shared payload either), the recorder refuses after the
    // worker has drained: the whole buffer is then updated here, nothing written past the
    // reserved command.
    if (!d->EpMtQueue || EpMtRecord10::ResourceUpdateSubresourceUP(d, d->EpMtQueue, layout, valid, dst, 0, nullptr, data, width, width,
                                                  0) != 0) {
        DirectDdi10::ResourceUpdateSubresourceUP11_1(device, dst, 0, nullptr, data, width, width, 0);
        return;
    }
    // Only the recorded path gets here, so the stamp names a batch that carries the upload.
    r->EpMtLastUseBatchId = OpenBatchOf(d);
}

void APIENTRY EpMtDdi10::DefaultConstantBufferUpdateSubresourceUPViaMap(D3D10DDI_HDEVICE device,
                                                                        D3D10DDI_HRESOURCE dst, UINT dstSubresource,
                                                                        const D3D10_DDI_BOX* dstBox, const VOID* data,
                                                                        UINT rowPitch, UINT depthPitch) {
    DefaultConstantBufferUpdateSubresourceUPViaMap11_1(device, dst, dstSubresource, dstBox, data, rowPitch, depthPitch,
                                                       0);
}

// Writes straight into memory obtained from LockForEpMt and records only the unmap, so the bytes
// need no copy in the command. If the lock yields no pointer, the call becomes an ordinary
// recorded upload.
void APIENTRY EpMtDdi10::DefaultConstantBufferUpdateSubresourceUPViaMap11_1(D3D10DDI_HDEVICE device,
                                                                            D3D10DDI_HRESOURCE dst,
                                                                            UINT dstSubresource,
                                                                            const D3D10_DDI_BOX* dstBox,
                                                                            const VOID* data, UINT rowPitch,
                                                                            UINT depthPitch, UINT copyFlags) {
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    EpMtWaitForModeSwitch(d);
    MgpuResource10* r = ResourceOf(dst);
    if (!r || r->IsExtensionResource()) return;
    const UINT width = r->Desc.Width;
    UINT offset = 0, size = width;
    if (dstBox) {
        // A box with no height or no depth covers nothing, so nothing is mapped.
        if (dstBox->bottom == dstBox->top || dstBox->back == dstBox->front) return;
        // The byte range is clipped to the buffer: a right edge below the left or past the width
        // would wrap the size or write past the mapping.
        auto clip = [width](INT edge) { return edge <= 0 ? 0u : UINT(edge) < width ? UINT(edge) : width; };
        // With a width of 256, edges 64 and 300 clip to 64 and 256, giving offset 64 and size 192.
        // Edges 128 and 64 give size 0, and the call ends before any map.
        const UINT left = clip(dstBox->left), right = clip(dstBox->right);
        offset = left;
        size = right > left ? right - left : 0;
    }
    if (size == 0 || !data) return;
    MapRequest q;
    // Only a flags value of exactly 1 asks for no-overwrite; every other value maps with discard.
    DirectDdi10::InitMapRequest(&q, dstSubresource, copyFlags == 1 ? kMapTypeWriteNoOverwrite : kMapTypeWriteDiscard,
                                0);
    r->LockForEpMt(d, &q);
    if (!q.pData) {
        // Passes the caller's own box and flags, not the clipped range, because the upload path
        // works out its own layout.
        ResourceUpdateSubresourceUP11_1(device, dst, dstSubresource, dstBox, data, rowPitch, depthPitch, copyFlags);
        return;
    }
    // The offset applies to the destination alone: data points at the first byte of the range, not
    // at the start of the buffer.
    std::memcpy(static_cast<BYTE*>(q.pData) + offset, data, size);
    // Map and unmap happen within this one call, so UploadMapped is not touched and the block is
    // taken directly. The copy must come first, as the worker may use the block once the unmap is
    // recorded.
    RecordUnmap(d, r, reinterpret_cast<UINT64>(r->CommittedBlock.exchange(nullptr)));
}

}  // namespace tdn
