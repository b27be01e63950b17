// Making resources valid on the GPUs that read them: the transfer request, the input walks of
// draws, views and clears, and the transfer log.
#include "core/entry_records.h"
#include "core/mgpu_device.h"
#include "core/mgpu_objects.h"
#include "core/mgpu_policy.h"
#include "core/mgpu_resource.h"
#include "core/mgpu_state_block.h"
#include "core/mgpu_view.h"
#include "core/xfer_request.h"
#include "settings/mgpu_settings.h"

#include <cstring>

namespace tdn {

namespace {

// Placement words read here.
constexpr UINT kPolicyNeverTransfer = 1u << 4;
constexpr UINT kPolicyTransferWaitBits = 3u << 10;
constexpr UINT kPolicyFillAllGpus = 1u << 12;
constexpr UINT kPolicyDirectTransfers = 1u << 30;
constexpr UINT kPolicyKeepsWholeClear = 1u << 31;
constexpr UINT kSyncPartialClearsWhole = 1u << 0;
constexpr UINT kSyncResourceFences = 1u << 25;
// View flags that ask for a layer-owned resource.
constexpr UINT kViewLayerResourceFlags = kViewFlagAppend | kViewFlagCounter;

MgpuResource* ViewResource(const void* view) {
    return view ? static_cast<const MgpuView*>(view)->Desc.Resource : nullptr;
}

MgpuResource* ViewLayerResource(const void* view) {
    if (!view) return nullptr;
    const auto* v = static_cast<const MgpuView*>(view);
    return (v->Desc.Flags & kViewLayerResourceFlags) ? v->LayerResource : nullptr;
}

}  // namespace

MgpuPolicy::XferLogState::XferLogState() {
    Records.Init();
    InitializeCriticalSection(&Lock);
}

MgpuPolicy::XferLogState::~XferLogState() {
    EnterCriticalSection(&Lock);
    while (Records.Head) {
        auto* record = static_cast<XferLogRecord*>(Records.Remove(Records.Head));
        PtrList::Destroy(&record->Details);
        PrivateHeapFree(record);
    }
    PtrList::Destroy(&Records);
    LeaveCriticalSection(&Lock);
    DeleteCriticalSection(&Lock);
}

BOOL MgpuPolicy::BaseSkipsTransfer(MgpuResource* resource, UINT) {
    return resource && (resource->PolicyFlags & kPolicyNeverTransfer) ? TRUE : FALSE;
}

BOOL MgpuPolicy::BaseIsPartialUpdate(MgpuResource* resource, UINT subresource, const UINT* box) {
    if (!resource) return FALSE;
    if (resource->SubresourceCount > 1) return TRUE;
    if (!box) return FALSE;
    // {left, top, front, right, bottom, back}
    if (box[0] != 0 || box[1] != 0 || box[2] != 0) return TRUE;
    const MgpuSubresource* s = resource->GetSubresource(subresource);
    if (!s) return FALSE;
    return box[4] < s->Height || box[3] < s->Width || box[5] < s->Depth ? TRUE : FALSE;
}

UINT MgpuPolicy::TransferToGpus(MgpuResource* resource, MgpuResource* destination, UINT mask) {
    MgpuDevice* d = PolicyDevice();
    if (!resource || !d) return 1;
    TransferRecord t;
    FillTransferRecord(resource, destination, mask, &t);
    return resource->Transfer(d, &t);
}

void MgpuPolicy::FillTransferRecord(MgpuResource* resource, MgpuResource* destination, UINT mask, TransferRecord* out) {
    MgpuDevice* d = PolicyDevice();
    *out = {};
    if (!resource) return;
    TransferRecord& t = *out;
    const UINT fill = ((resource->PolicyFlags & kPolicyFillAllGpus) ? GetAllGpuMask() : mask) & ~resource->GpuValidMask;
    if (!(resource->PolicyFlags & kPolicyDirectTransfers)) t.Flags |= kTransferForceStaging;
    t.Flags |= (resource->PolicyFlags & kPolicyTransferWaitBits) >> 9;
    if (resource->SyncFlags & kSyncResourceFences) {
        t.Flags |= kTransferWaitResourceSync | kTransferSignalResourceSync;
        t.SourceContext = 1;
        t.Reserved44 = d && d->SettingsWord(MgpuSettings::FenceSyncMode) == 2 ? 1u : 0u;  // the fence form
    }
    t.SourceGpu = LowestGpu(resource->GpuValidMask);
    t.Destination = destination;
    t.DestinationGpus = fill & resource->GpuMask;
}

void MgpuPolicy::BaseMakeResourceValid(MgpuResource* resource, UINT mask, UINT reason) {
    MgpuDevice* d = PolicyDevice();
    if (!resource || !d) return;
    const UINT need = mask & resource->GpuMask;
    if (need == 0 || (need & ~resource->GpuValidMask) == 0) return;
    if (resource->RenameMode == kRenameUploadPool && resource->PendingBlock) {
        resource->UploadToGpus(d, need & ~resource->GpuValidMask);
        if ((need & ~resource->GpuValidMask) == 0) return;
    }
    if (SkipsTransfer(resource, reason & kReasonClassMask)) return;
    if (d->SettingsWord(MgpuSettings::XferLogAllowed) == 1 && IsXferLogging()) {
        RecordTransfer(resource, reason & kReasonCodeMask);
    }
    TransferToGpus(resource, resource, need);
}

void MgpuPolicy::MakeViewsValid(void* const* views, UINT count, UINT reason) {
    for (UINT i = 0; views && i < count; ++i) {
        if (!views[i]) continue;
        MgpuResource* r = ViewResource(views[i]);
        if (r) {
            BeforeResourceRead(r);
            MakeResourceValid(r, GpuMask, reason | kReasonViewList);
        }
        if (MgpuResource* layer = ViewLayerResource(views[i])) {
            MakeResourceValid(layer, GpuMask, reason | kReasonViewLayerResource);
        }
    }
}

void MgpuPolicy::MakeBoundTargetsValid(const ClearRequest* request, UINT mask) {
    if (!request || !request->Views) return;
    for (UINT i = 0; i < request->ViewCount; ++i) {
        const auto* view = static_cast<const MgpuView*>(request->Views[i]);
        MgpuResource* r = view ? view->Desc.Resource : nullptr;
        if (!r) continue;
        const bool whole = view->Desc.SliceCount >= r->Desc.ArraySize && view->Desc.SliceCount >= r->Desc.Depth;
        if (whole) {
            if (r->Desc.MipLevels > 1 || (r->PolicyFlags & kPolicyKeepsWholeClear)) continue;
        } else if (!(r->SyncFlags & kSyncPartialClearsWhole)) {
            MakeResourceValid(r, mask, kReasonClearTarget);
            continue;
        }
        if (request->RectCount == 0 || !request->Rects) continue;
        if (request->RectCount == 1) {
            const RECT& rect = request->Rects[0];
            const MgpuSubresource* s = r->GetSubresource(0);
            if (s && rect.left == 0 && rect.top == 0 && rect.right >= 0 && rect.bottom >= 0 &&
                static_cast<UINT>(rect.right) >= s->Width && static_cast<UINT>(rect.bottom) >= s->Height &&
                s->Depth <= 1) {
                continue;
            }
        }
        MakeResourceValid(r, mask, kReasonClearTarget);
    }
}

void MgpuPolicy::MakeStageInputsValid(MgpuStageState* stage, UINT reason) {
    if (!stage) return;
    const UINT views = stage->ViewCount < kStageViews ? stage->ViewCount : kStageViews;
    for (UINT i = 0; i < views; ++i) {
        MgpuResource* r = ViewResource(stage->ShaderResourceViews[i]);
        if (!r) continue;
        BeforeResourceRead(r);
        MakeResourceValid(r, GpuMask, reason | kReasonStageView);
    }
    const UINT buffers =
        stage->ConstantBufferCount < kStageConstantBuffers ? stage->ConstantBufferCount : kStageConstantBuffers;
    for (UINT i = 0; i < buffers; ++i) {
        MakeResourceValid(static_cast<MgpuResource*>(stage->ConstantBuffers[i]), GpuMask, reason | kReasonConstantBuffer);
    }
}

void MgpuPolicy::MakeDrawInputsValid(MgpuStateBlock* block, UINT reason) {
    if (!block) return;
    for (UINT s = 0; s < kStateStages; ++s) {
        if (block->Stages[s] && block->Stages[s]->Shader) MakeStageInputsValid(block->Stages[s], reason);
    }
    const UINT buffers = block->VertexBufferCount < kStateVertexBuffers ? block->VertexBufferCount : kStateVertexBuffers;
    for (UINT i = 0; i < buffers; ++i) {
        if (block->VertexExtra[i] != 0) continue;
        MakeResourceValid(static_cast<MgpuResource*>(block->VertexBuffers[i]), GpuMask, reason | kReasonVertexBuffer);
    }
    // The index-buffer binding: {buffer, format, offset, no-validate word}.
    void* indexBuffer = nullptr;
    UINT64 noValidate = 0;
    std::memcpy(&indexBuffer, block->IndexBuffer, sizeof(indexBuffer));
    std::memcpy(&noValidate, block->IndexBuffer + 16, sizeof(noValidate));
    if (noValidate == 0) MakeResourceValid(static_cast<MgpuResource*>(indexBuffer), GpuMask, reason | kReasonIndexBuffer);
}

void MgpuPolicy::RecordTransfer(MgpuResource* resource, UINT reason) {
    if (!resource) return;
    EnterCriticalSection(&PolicyXferLog.Lock);
    XferLogRecord* record = nullptr;
    for (PtrListNode* n = PolicyXferLog.Records.Head; n; n = n->Next) {
        auto* e = static_cast<XferLogRecord*>(n->Payload);
        if (e->ResourceId == resource->ResourceId && std::memcmp(&e->Description, &resource->Desc, sizeof(e->Description)) == 0) {
            record = e;
            break;
        }
    }
    if (!record) {
        record = static_cast<XferLogRecord*>(PrivateHeapAlloc(sizeof(XferLogRecord)));
        if (record) {
            record->Details.Init();
            if (!PolicyXferLog.Records.PushBack(record)) {
                PrivateHeapFree(record);
                record = nullptr;
            }
        }
    }
    if (record) {
        record->ResourceId = resource->ResourceId;
        record->Description = resource->Desc;
        record->TransferCount = resource->TransferCount;
        record->GpuValidMask = resource->GpuValidMask;
        record->PolicyFlags = resource->PolicyFlags;
        record->SyncFlags = resource->SyncFlags;
        record->FenceOps = resource->FenceOps;
        record->PolicyExtra = resource->PolicyWord4;
        record->PlacementKind = resource->PlacementKind;
        record->Reason = reason;
        record->ApiWord = resource->FlavourHook();
        record->XferType = resource->XferType;
    }
    LeaveCriticalSection(&PolicyXferLog.Lock);
}

}  // namespace tdn
