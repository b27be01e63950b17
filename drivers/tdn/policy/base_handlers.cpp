// The handlers of DDI operations that run alike under every policy kind: choose the GPUs, make
// the inputs valid there and run the device's per-GPU operation on each of them in ascending
// order.
#include "core/entry_records.h"
#include "core/mgpu_device.h"
#include "core/mgpu_policy.h"
#include "core/mgpu_query.h"
#include "core/mgpu_resource.h"
#include "core/mgpu_view.h"
#include "settings/mgpu_settings.h"

#include <cstring>

namespace tdn {

namespace {

constexpr UINT kPolicyFrameStamped = 1u << 17;
constexpr UINT kQueryTypeOcclusion = 1;
constexpr UINT kQueryOverrideAnswers = 2;  // settings word 25: occlusion queries answer word 26

// Shared and not a present surface.
bool IsSharedTarget(const MgpuResource* r) {
    return r && (r->Desc.PropertyFlags & (kResShared | kResPresent)) == kResShared;
}

// The bytes of a clear's value: a depth-stencil value is a float and a stencil byte, the others
// four 32-bit words.
size_t ClearValueBytes(UINT kind) {
    const bool depthStencil = kind == kClearDepth || kind == kClearStencil || kind == kClearDepthStencil;
    return depthStencil ? sizeof(ClearDepthStencilValue) : 16;
}

}  // namespace

// The cap of 32 matches the width of the GPU masks the loops test. Without a device the answer is
// 0, so loops bounded by it do not run and their bodies may use the device unchecked.
UINT MgpuPolicy::GpuSlots() {
    MgpuDevice* d = PolicyDevice();
    if (!d) return 0;
    // An adapter that has not counted its slots runs the loops over the device's GPUs.
    UINT slots = d->Adapter ? d->Adapter->GetGpuSlotCount() : 0;
    if (slots == 0) slots = d->GpuCount();
    return slots < 32 ? slots : 32;
}

// Does nothing for resources without the policy bit. For a resource with an allocation pair the
// current half is stamped too, and the test against 2 keeps the index inside the pair.
void MgpuPolicy::StampPresentFrame(MgpuResource* r) {
    MgpuDevice* d = PolicyDevice();
    if (!d || !r || !(r->PolicyFlags & kPolicyFrameStamped)) return;
    r->LastCpuWriteFrame = d->FrameCounter;
    r->ResourceStateBits |= kStateWrittenSincePresent;
    if (r->AllocationPair && r->AllocationPair->Current < 2) r->AllocationPair->Stamps[r->AllocationPair->Current] = d->FrameCounter;
}

// First goes through all the views for bookkeeping, then clears GPU by GPU between the BeforeClear
// and AfterClear hooks. Null views are passed over in the first part, but the request goes to the
// device unchanged.
void MgpuPolicy::BaseClear(ClearRequest* request) {
    MgpuDevice* d = PolicyDevice();
    if (!d || !request) return;
    bool shared = false;
    const bool monitored = d->HasGpuMonitor();
    for (UINT i = 0; request->Views && i < request->ViewCount; ++i) {
        auto* view = static_cast<MgpuView*>(request->Views[i]);
        if (!view) continue;
        if (monitored) {
            view->PendingClearKind = request->Kind;
            // Zeroed first so that a shorter depth-stencil value leaves no bytes of an earlier
            // colour behind, and so that a request without a value reads as zeros.
            std::memset(view->PendingClearValue, 0, sizeof view->PendingClearValue);
            if (request->Value) std::memcpy(view->PendingClearValue, request->Value, ClearValueBytes(request->Kind));
        }
        if (IsSharedTarget(view->Desc.Resource)) shared = true;
        StampPresentFrame(view->Desc.Resource);
    }
    BeforeClear(request);
    // One shared target among the views is enough, and FlushAfterSharedWrite is not asked without
    // one. The flush then follows the clear on each GPU before the next GPU is cleared.
    const bool flush = shared && FlushAfterSharedWrite();
    const UINT slots = GpuSlots();
    for (UINT g = 0; g < slots; ++g) {
        if (!HasGpu(GpuMask, g)) continue;
        d->ClearOnGpu(g, request);
        if (flush) d->FlushOnGpu(g, 0, 1);
    }
    AfterClear(request);
}

// Asks the GPUs in the query's EndedMask, not the policy's GpuMask. A non-zero result does not
// stop the loop and the last one wins, so 0, 1, 0 gives 1; if no GPU is in the mask the result is
// 0.
UINT MgpuPolicy::BaseQueryGetData(MgpuQuery* query, MgpuQueryDataRequest* request) {
    MgpuDevice* d = PolicyDevice();
    if (!d || !query) return 0;
    if (query->Type == kQueryTypeOcclusion && d->SettingsWord(MgpuSettings::QueryOverrideMode) == kQueryOverrideAnswers) {
        // The answer is the 64-bit sample count, cut to the caller's data.
        if (request && request->Data && request->Size) {
            const UINT64 answer = d->SettingsWord(MgpuSettings::QueryOverrideValue);
            // Copies at most eight bytes: a 4-byte buffer gets the low half of the count on a
            // little-endian machine, and a larger buffer keeps its remaining bytes as they were.
            std::memcpy(request->Data, &answer, request->Size < sizeof answer ? request->Size : sizeof answer);
        }
        return 0;
    }
    UINT result = 0;
    const UINT slots = GpuSlots();
    for (UINT g = 0; g < slots; ++g) {
        if (!HasGpu(query->EndedMask, g)) continue;
        MgpuQueryCall call = {query, request};
        const UINT r = d->QueryGetDataOnGpu(g, &call);
        if (r) result = r;
    }
    return result;
}

// The result is 1 if the flush returned 0 on at least one GPU, and 0 if none did. The policy's own
// mask is used only when the flags ask for it; otherwise GetFlushGpuMask decides.
UINT MgpuPolicy::BaseFlush(UINT flags, UINT mode) {
    MgpuDevice* d = PolicyDevice();
    if (!d) return 0;
    const UINT mask = (flags & kFlushPolicyMask) ? GpuMask : GetFlushGpuMask(flags, mode);
    UINT flushed = 0;
    for (UINT g = 0; g < d->GpuCount() && g < 32; ++g) {
        if (HasGpu(mask, g) && d->FlushOnGpu(g, flags, mode) == 0) flushed = 1;
    }
    return flushed;
}

void MgpuPolicy::BaseResolveSharedResource(void* handle) {
    MgpuDevice* d = PolicyDevice();
    const UINT slots = GpuSlots();
    for (UINT g = 0; g < slots; ++g) {
        if (HasGpu(GpuMask, g)) d->ResolveSharedResourceOnGpu(g, handle);
    }
}

// Stops at the first GPU that returns non-zero and passes that value on. Starting from 1 means
// that an empty mask or a missing device does not look like success.
UINT MgpuPolicy::BaseRetrieveSubObject(void* args) {
    MgpuDevice* d = PolicyDevice();
    UINT result = 1;
    const UINT slots = GpuSlots();
    for (UINT g = 0; g < slots; ++g) {
        if (!HasGpu(GpuMask, g)) continue;
        result = d->RetrieveSubObjectOnGpu(g, args);
        if (result) return result;
    }
    return result;
}

// Replaces the valid mask rather than adding to it, so copies on other GPUs count as stale. With
// GpuMask 0b11 and a write on 0b01 the result is 0b01; an all-GPU or dynamic resource takes
// GetAllGpuMask instead, still limited to the GPUs that hold it.
void MgpuPolicy::MarkWrittenOn(MgpuResource* r, UINT mask) {
    if (!r) return;
    r->GpuValidMask = r->GpuMask & ((r->Desc.PropertyFlags & (kResAllGpus | kResDynamic)) ? GetAllGpuMask() : mask);
}

void MgpuPolicy::BaseGenMips(void* args) {
    MgpuDevice* d = PolicyDevice();
    const auto* view = args ? *static_cast<MgpuView* const*>(args) : nullptr;
    MgpuResource* r = view ? view->Desc.Resource : nullptr;
    if (!d || !r) return;
    const UINT mask = UsesResourceGpuMask(r) ? r->GpuMask : GpuMask;
    // Must come before MarkWrittenOn: each GPU generates its mips from its own copy, so the
    // contents have to be brought there while the mask still tells which copies are current.
    MakeResourceValid(r, mask, kReasonGenMips);
    MarkWrittenOn(r, mask);
    const UINT slots = GpuSlots();
    for (UINT g = 0; g < slots; ++g) {
        if (HasGpu(mask, g)) d->GenerateMipsOnGpu(g, args);
    }
}

}  // namespace tdn
