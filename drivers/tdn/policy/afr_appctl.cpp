// Application control of AFR transfers: the brackets an application puts around its use of a
// resource in a frame move the resource to the GPUs of the coming frames and order the GPUs with
// the resource's cross-GPU objects, in place of the on-demand transfers; beside them the
// capability answers, the transfer log the application reads, and driver extensions 23/1, 23/2.
#include "adapter/mgpu_adapter.h"
#include "core/mgpu_device.h"
#include "core/mgpu_format_translator.h"
#include "core/mgpu_sync_object.h"
#include "core/xfer_request.h"
#include "mt/gpu_queues.h"
#include "policy/afr_policy.h"
#include "policy/policy_loops.h"
#include "settings/mgpu_settings.h"

#include <cstring>

namespace tdn {

namespace {

// The transfer-log reasons of the brackets, by transfer type.
constexpr UINT kReasonBracketPeer = 27;
constexpr UINT kReasonBracketStaged = 28;
constexpr UINT kReasonBracketBroadcast = 29;

// The answer of the log operations while the settings forbid the log (ERROR_NOT_SUPPORTED).
constexpr HRESULT kLogNotAllowed = HRESULT(50);

constexpr UINT kAnySlot = 0xFFFFFFFFu;
constexpr UINT kCopyEngine = 1;

bool IsStaged(UINT type) { return type == kXferType2StepNoBroadcast || type == kXferType2StepBroadcast; }

void WaitOn(MgpuSyncObject* object, UINT gpu, UINT flags) {
    if (!object) return;
    SyncOp op = {gpu, flags, 0, 0};
    MgpuSyncObject::Wait(object, &op);
}

void SignalOn(MgpuSyncObject* object, UINT gpu, UINT flags) {
    if (!object) return;
    SyncOp op = {gpu, flags, 0, 0};
    MgpuSyncObject::Signal(object, &op);
}

// The application's region, when it lies inside the resource: both subresources exist and the
// rectangle, if any, is a non-empty part of the source subresource.
bool RegionInside(MgpuResource* r, const TransferRegion& region) {
    if (region.SourceSubresource >= r->SubresourceCount || region.DestinationSubresource >= r->SubresourceCount) {
        return false;
    }
    if (!region.SourceBox) return true;
    const MgpuSubresource* s = r->GetSubresource(region.SourceSubresource);
    if (!s) return false;
    const UINT* b = region.SourceBox;  // left, top, right, bottom
    return b[0] < b[2] && b[1] < b[3] && b[2] <= s->Width && b[3] <= s->Height;
}

// The access list of the bracket, or none.
const XferAccessArgs* AccessArgs(void* args) { return static_cast<const XferAccessArgs*>(args); }

void PutU32(BYTE* at, UINT offset, UINT value) { std::memcpy(at + offset, &value, sizeof value); }

// The bind flags of a log entry: property bits 0-6 as they are, unordered access (bit 11) as
// 0x80, bits 24 and 26 as 0x200 and 0x400.
UINT LogBindFlags(UINT property) {
    UINT bind = property & 0x7Fu;
    if (property & (1u << 11)) bind |= 0x80u;
    if (property & (1u << 24)) bind |= 0x200u;
    if (property & (1u << 26)) bind |= 0x400u;
    return bind;
}

UINT LogCpuAccess(UINT access) { return ((access & 1u) ? 0x20000u : 0) | ((access & 2u) ? 0x10000u : 0); }

// The record of a bracket's copy of the resource from GPU `source` to the GPUs of `mask`.
TransferRecord BracketRecord(MgpuResource* r, UINT source, UINT mask, const TransferRegion* region, UINT hint) {
    TransferRecord record = {};
    record.SourceGpu = source;
    record.Destination = r;
    record.DestinationGpus = mask;
    record.Region = region;
    record.SourceContext = hint;
    return record;
}

// Each entry of the application's list that lies inside the resource.
template <typename Body>
void ForEachEntryInside(MgpuResource* r, const TransferRegion* entries, UINT count, Body body) {
    for (UINT i = 0; i < count; ++i) {
        if (RegionInside(r, entries[i])) body(&entries[i]);
    }
}

}  // namespace

void AfrPolicy::EnableAfrControl(void*) { AfrControlEnabled = 1; }

BOOL AfrPolicy::IsSymmetricAfr() {
    if (!Device || !Device->Adapter || Device->SettingsWord(MgpuSettings::AsymmetricAfrWord125) != 1) return FALSE;
    const MgpuAdapter* a = Device->Adapter;
    return a->Symmetric || (a->AsymmetricPair && ExtraFrames == 0) ? TRUE : FALSE;
}

UINT AfrPolicy::GetAfrGpuCount(void*) {
    GpuCountQueried = 1;
    return Device && Device->Adapter ? Device->Adapter->GpuSlotCount : 0;
}

BOOL AfrPolicy::IsXferHintPending(const MgpuResource* resource, UINT gpu) const {
    if (!resource || !resource->XferArea || gpu >= 32) return FALSE;
    return (resource->XferArea->HintPending >> gpu) & 1u ? TRUE : FALSE;
}

UINT AfrPolicy::NextAccessGpu() {
    UINT next = 0;
    NextRenderGpu(&next, nullptr);
    return next;
}

bool AfrPolicy::PrepareBracket(MgpuResource* resource) {
    if (!resource || !Device || !resource->XferArea) return false;
    resource->CreateXferSyncObjects(Device);
    // The hint objects are the resource's fence-mode pair per GPU.
    if (resource->XferHint == 1) resource->CreateXferFenceObjects(Device);
    return true;
}

void AfrPolicy::LogBracket(MgpuResource* resource, UINT reason) {
    if (Device->SettingsWord(MgpuSettings::XferLogAllowed) == 1 && XferLogging) RecordTransfer(resource, reason);
}

void AfrPolicy::HintBeforeCopy(MgpuResource* resource, UINT cur) {
    if (resource->XferHint != 1 || cur >= kAllocMaxGpus) return;
    MgpuSyncObject* first = resource->XferArea->FenceObjects[cur][0];
    SignalOn(first, cur, 0);
    WaitOn(first, cur, kCopyEngine);
}

void AfrPolicy::HintAfterCopy(MgpuResource* resource, UINT cur) {
    if (resource->XferHint != 1 || cur >= kAllocMaxGpus) return;
    XferTrackingArea& t = *resource->XferArea;
    MgpuSyncObject* second = t.FenceObjects[cur][1];
    if (t.HintPending & (1u << cur)) {
        t.HintPending &= ~(1u << cur);
        WaitOn(second, cur, kCopyEngine);
    }
    SignalOn(second, cur, kCopyEngine);
    t.HintPending |= 1u << cur;
}

void AfrPolicy::BeginAllAccess(void* args) {
    const XferAccessArgs* a = AccessArgs(args);
    MgpuResource* r = a ? a->Resource : nullptr;
    if (!PrepareBracket(r)) return;
    const TransferRegion* entries = a->Count ? a->Entries : nullptr;
    const UINT count = entries ? a->Count : 0;
    if (r->XferType == kXferType1StepPeer2Peer) {
        BeginPeerAccess(r, entries, count);
    } else if (IsStaged(r->XferType) && (AfrState & kAfrStateInForce)) {
        BeginStagedAccess(r, entries, count);
    }
}

void AfrPolicy::BeginPeerAccess(MgpuResource* r, const TransferRegion* entries, UINT count) {
    XferTrackingArea& t = *r->XferArea;
    const UINT cur = CurrentGpu;
    const UINT next = NextAccessGpu();
    if (cur >= kAllocMaxGpus || next >= kAllocMaxGpus) return;
    // The next GPU never took the last copy: its arrival is taken here so that the object is
    // free for this one.
    if (r->IsXferAccessOpen(cur, next)) {
        r->CloseXferAccess(next, 0);
        WaitOn(t.AccessSignal[next], cur, 0);
        GpuMtWaitIdle(&Device->GpuMt, cur);
    }
    if (t.ReleasePending & (1u << cur)) {
        t.ReleasePending &= ~(1u << cur);
        WaitOn(t.AccessWait[cur], cur, 0);
    }
    if (!(AfrState & kAfrStateInForce)) return;
    LogBracket(r, kReasonBracketPeer);
    HintBeforeCopy(r, cur);
    const UINT hint = r->XferHint == 1 ? 1 : 0;
    auto copy = [&](const TransferRegion* region) {
        TransferRecord record = BracketRecord(r, cur, 1u << next, region, hint);
        r->TransferOneStepQop(Device, &record);
    };
    if (count == 0) {
        copy(nullptr);
    } else {
        ForEachEntryInside(r, entries, count, copy);
    }
    SignalOn(t.AccessSignal[next], cur, hint);
    r->OpenXferAccess(1u << next, cur);
    HintAfterCopy(r, cur);
}

void AfrPolicy::BeginStagedAccess(MgpuResource* r, const TransferRegion* entries, UINT count) {
    XferTrackingArea& t = *r->XferArea;
    const UINT cur = CurrentGpu;
    const UINT slots = AfrGpuSlots();
    if (cur >= slots) return;
    UINT dest = 0;
    if (r->XferType == kXferType2StepNoBroadcast) {
        dest = 1u << NextAccessGpu();
    } else {
        dest = (Device->Adapter ? Device->Adapter->GpuMask : GpuMask) & ~(1u << cur);
    }
    dest &= (1u << slots) - 1;
    if (dest == 0) return;
    LogBracket(r, r->XferType == kXferType2StepNoBroadcast ? kReasonBracketStaged : kReasonBracketBroadcast);
    HintBeforeCopy(r, cur);
    if (r->IsXferAccessOpen(cur, kAnySlot)) {
        // Destinations that have not taken the last staged copy yet: this GPU takes their
        // signals back before it stages again (only of the cells still open, whose signals
        // nobody took).
        UINT open = 0;
        for (UINT g = 0; g < slots; ++g) {
            if ((dest & (1u << g)) && t.Cells[cur][g].Count) open |= 1u << g;
        }
        r->WaitXferAccess(Device, cur, cur, open);
        GpuMtWaitIdle(&Device->GpuMt, cur);
    } else {
        for (UINT g = 0; g < slots; ++g) {
            if (t.StepWaitMask[cur] & (1u << g)) WaitOn(t.CellSignal[cur][g], cur, 0);
        }
        t.StepWaitMask[cur] = 0;
    }
    const UINT hint = r->XferHint == 1 ? 1 : 0;
    UINT staged = 0;
    auto step = [&](const TransferRegion* region) {
        TransferRecord record = BracketRecord(r, cur, dest, region, hint);
        if (r->TransferOneStep(Device, &record) != 0) return;
        r->OpenXferAccess(dest, cur);
        ++staged;
    };
    if (count == 0) {
        for (UINT i = 0; i < r->SubresourceCount; ++i) {
            const TransferRegion whole = {i, i, nullptr, nullptr, 1};
            step(&whole);
        }
    } else {
        ForEachEntryInside(r, entries, count, step);
    }
    if (staged == 0) return;
    for (UINT g = 0; g < slots; ++g) {
        if (dest & (1u << g)) SignalOn(t.CellWait[cur][g], cur, hint);
    }
    HintAfterCopy(r, cur);
}

void AfrPolicy::EndWrites(MgpuResource* resource, void*) {
    if (!PrepareBracket(resource)) return;
    XferTrackingArea& t = *resource->XferArea;
    const UINT cur = CurrentGpu;
    if (cur >= kAllocMaxGpus) return;
    if (resource->XferHint == 1 && (t.HintPending & (1u << cur))) {
        t.HintPending &= ~(1u << cur);
        WaitOn(t.FenceObjects[cur][1], cur, 0);
    }
    if (resource->XferType == kXferType1StepPeer2Peer) {
        if (resource->IsXferAccessOpen(cur, cur)) {
            resource->CloseXferAccess(cur, 0);
            WaitOn(t.AccessSignal[cur], cur, 0);
        }
        return;
    }
    if (!IsStaged(resource->XferType) || !resource->IsXferAccessOpen(kAnySlot, cur)) return;
    const UINT slots = AfrGpuSlots();
    UINT pendingBefore[kAllocMaxGpus] = {};
    for (UINT g = 0; g < slots; ++g) {
        pendingBefore[g] = t.OneStepPending[g];
        if (t.Cells[g][cur].Count) resource->WaitXferAccess(Device, cur, g, 1u << cur);
    }
    TransferRecord record = BracketRecord(resource, cur, 1u << cur, nullptr, 0);
    resource->TransferTwoStep(Device, &record);
    // A source whose every destination has now taken its staged copy signalled its wait
    // objects: it waits on them before it stages again.
    for (UINT g = 0; g < slots; ++g) {
        if (pendingBefore[g] && t.OneStepPending[g] == 0) t.StepWaitMask[g] |= t.OneStepTargets[g];
    }
}

void AfrPolicy::EndAllAccess(MgpuResource* resource, void*) {
    if (!(AfrState & kAfrStateInForce) || !PrepareBracket(resource)) return;
    if (resource->XferType != kXferType1StepPeer2Peer) return;
    XferTrackingArea& t = *resource->XferArea;
    const UINT slots = AfrGpuSlots();
    const UINT cur = CurrentGpu;
    if (cur >= slots) return;
    const UINT prev = (cur + slots - 1) % slots;
    if (t.ReleasePending & (1u << prev)) {
        t.ReleasePending &= ~(1u << prev);
        WaitOn(t.AccessWait[prev], cur, 0);
        GpuMtWaitIdle(&Device->GpuMt, cur);
    }
    SignalOn(t.AccessWait[prev], cur, 0);
    t.ReleasePending |= 1u << prev;
}

UINT AfrPolicy::DxExtCmd23Sub1(void* args) {
    return Device ? FirstNonZeroOf(this, GetAllGpuMask(), [&](UINT g) { return Device->DxExtCmd23Sub1OnGpu(g, args); }) : 0;
}

UINT AfrPolicy::DxExtCmd23Sub2(void* args) {
    return Device ? FirstNonZeroOf(this, GetAllGpuMask(), [&](UINT g) { return Device->DxExtCmd23Sub2OnGpu(g, args); }) : 0;
}

bool AfrPolicy::XferLogAllowed() { return Device && Device->SettingsWord(MgpuSettings::XferLogAllowed) != 0; }

HRESULT AfrPolicy::GetXferLog(void* args) {
    if (!XferLogAllowed()) return kLogNotAllowed;
    auto* request = static_cast<XferLogRequest*>(args);
    if (!request || !request->Count) return E_INVALIDARG;
    if (!request->Entries) {
        *request->Count = PolicyXferLog.Records.Count;
        return S_OK;
    }
    // The room the application gave, read once: no more entries than that are written.
    const UINT room = *request->Count;
    UINT written = 0;
    for (PtrListNode* n = PolicyXferLog.Records.Head; n && written < room; n = n->Next) {
        const auto* record = static_cast<const XferLogRecord*>(n->Payload);
        if (record->TransferCount == 0) continue;
        BYTE* e = request->Entries + size_t(written) * kXferLogEntryBytes;
        std::memset(e, 0, kXferLogEntryBytes);
        const MgpuCommonDesc& d = record->Description;
        std::memcpy(e, &record->ResourceId, sizeof record->ResourceId);
        PutU32(e, 8, record->TransferCount);
        PutU32(e, 12, d.Width);
        PutU32(e, 16, d.Height);
        PutU32(e, 20, d.Depth);
        PutU32(e, 24, d.ArraySize);
        PutU32(e, 28, d.MipLevels);
        PutU32(e, 32, Device->FormatTranslator ? Device->FormatTranslator->MapFormat(UINT(d.Format)) : UINT(d.Format));
        PutU32(e, 36, d.Usage);
        PutU32(e, 40, LogBindFlags(d.PropertyFlags));
        PutU32(e, 44, LogCpuAccess(d.CpuAccess));
        PutU32(e, 48, record->ApiWord);
        PutU32(e, 52, record->XferType);
        ++written;
    }
    *request->Count = written;
    return S_OK;
}

HRESULT AfrPolicy::StartXferLog(void*) {
    if (!XferLogAllowed()) return kLogNotAllowed;
    if (XferLogging) return E_FAIL;
    XferLogging = 1;
    return S_OK;
}

HRESULT AfrPolicy::StopXferLog(void*) {
    if (!XferLogAllowed()) return kLogNotAllowed;
    if (!XferLogging) return E_FAIL;
    XferLogging = 0;
    return S_OK;
}

}  // namespace tdn
