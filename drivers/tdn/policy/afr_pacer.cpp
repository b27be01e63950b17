// The AFR frame pacer (see afr_pacer.h): its creation from the transfer choice, the measurement
// of each GPU's frame time with timestamp queries, the delay derived from them and its insertion
// between the presents.
#include "policy/afr_pacer.h"

#include "adapter/mgpu_adapter.h"
#include "base/byte_fields.h"
#include "base/heap.h"
#include "core/mgpu_device.h"
#include "core/mgpu_policy.h"
#include "core/mgpu_query.h"
#include "core/mgpu_resource.h"
#include "core/mgpu_sync_object.h"
#include "core/qop_device.h"
#include "mt/gpu_queues.h"
#include "policy/afr_policy.h"
#include "settings/mgpu_settings.h"

#include <cmath>

namespace tdn {
namespace {

constexpr UINT kGpus = 4;

// The cross-GPU service's entries the pacer uses and its delay engine's kind.
constexpr UINT kQopCreateEngineEntry = 20;
constexpr UINT kQopDestroyEngineEntry = 21;
constexpr UINT kDelayEngineKind = 2;

// Present-event flags for a kernel-paced device: the next render GPU chosen, a GPU presenting.
constexpr UINT kEventPaceFrame = 1u << 0;
constexpr UINT kEventRecordPresent = 1u << 1;

// The context a delay's brackets run on: the GPU's delay engine.
constexpr UINT kDelayEngineContext = 2;

constexpr UINT kTimestampQuery = 2;
constexpr UINT kTimestampBytes = 8;

// Adapter information: the kernel driver paces frames; a GPU takes microsecond delays.
constexpr UINT kInfoKmdPaces = 1u << 6;
constexpr UINT kGpuFineDelay = 1u << 1;
// The service's per-GPU value: the GPU's driver takes microsecond delays.
constexpr UINT kQopValueFineDelay = 1u << 0;

// Frame-table flags (current flags of the second table; the first table's by source).
constexpr UINT kTableKeyMatches = 1u << 0;
constexpr UINT kTableBit1 = 1u << 1;
constexpr UINT kTableBit2 = 1u << 2;
constexpr UINT kTableBit3 = 1u << 3;
constexpr UINT kTableBit6 = 1u << 6;

bool HasBit(UINT mask, UINT gpu) { return gpu < 32 && (mask & (1u << gpu)); }

// Clamped to four because the pacer's per-GPU arrays have that many entries. Without a device or
// adapter the count is zero and the loops over it do nothing.
UINT SlotCount(const AfrFramePacer* p) {
    const UINT slots = p->Device && p->Device->Adapter ? p->Device->Adapter->GpuSlotCount : 0;
    return slots < kGpus ? slots : kGpus;
}

bool SecondTable(const AfrFramePacer* p) { return p->Device->FrameTables.Tables[1] != nullptr; }
UINT CurrentTableFlags(const AfrFramePacer* p) { return p->Device->FrameTables.FrameFlags; }

// A service record on the GPU's worker for a kernel-paced present event or the frame table.
void QueuePresentEvent(AfrFramePacer* p, UINT gpu, UINT flags, UINT syncMode, UINT64 surfaceHandle) {
    if (!p->Device->Qop) return;
    alignas(8) BYTE record[kQopCallRecordBytes] = {};
    Write32(record, 0, gpu);
    Write32(record, 4, flags);
    Write32(record, 8, syncMode);
    Write64(record, 72, surfaceHandle);
    p->Device->Qop->QueueSlot43(record);
}

// Returns nonzero on failure, also when there is no service. Creation has a method of its own,
// while other entries go through the general call.
UINT EngineCall(AfrFramePacer* p, UINT entry, UINT gpu) {
    if (!p->Device->Qop) return 1;
    alignas(8) BYTE record[kQopCallRecordBytes] = {};
    Write32(record, 0, gpu);
    Write32(record, 4, kDelayEngineKind);
    return entry == kQopCreateEngineEntry ? p->Device->Qop->CreateEngine(record)
                                          : p->Device->Qop->Call(entry, record);
}

// The timestamp of a query, read without flushing: 0 when it is not ready or the read failed.
UINT64 ReadTimestamp(AfrFramePacer* p, MgpuQuery* query, UINT gpu) {
    if (!query || gpu >= kGpus) return 0;
    alignas(8) BYTE data[kTimestampBytes] = {};
    MgpuQueryDataRequest request = {data, kTimestampBytes, kQueryDataDoNotFlush};
    MgpuQueryCall call = {query, &request};
    if (p->Device->QueryGetDataOnGpu(gpu, &call) != 0) return 0;
    return Read64(data, 0);
}

void EndTimestamp(AfrFramePacer* p, MgpuQuery* query, UINT gpu) {
    if (!query || gpu >= kGpus) return;
    MgpuQueryCall call = {query, nullptr};
    p->Device->QueryEndOnGpu(gpu, &call);
}

MgpuQuery* CreateTimestampQuery(MgpuDevice* device) {
    MgpuQuery* query = MgpuQuery::Allocate();
    if (!query) return nullptr;
    const MgpuQueryDesc desc = {kTimestampQuery, 0, 0, 0, 0xFF000000u};
    if (!MgpuQuery::Create(query, device, &desc)) {
        // The object already exists when its creation fails, so it has to be destroyed here or it
        // would leak.
        MgpuQuery::Destroy(query, device);
        return nullptr;
    }
    return query;
}

void DestroyQuery(AfrFramePacer* p, MgpuQuery*& query) {
    if (!query) return;
    // The policy hears of the query before it goes away, so that it can drop what it holds on it.
    // The caller's pointer is cleared as well, which makes a second call harmless.
    if (p->Device->Policy) p->Device->Policy->OnObjectDestroy(query);
    MgpuQuery::Destroy(query, p->Device);
    query = nullptr;
}

// The delay is kept in milliseconds and cut to whole units: 2.5 becomes 2500 with fine delays and
// 2 without. Negative values give 0, because converting them to an unsigned integer is undefined.
UINT WholeDelayUnits(const AfrFramePacer* p) {
    const float units = p->FineDelay ? p->Delay * 1000.0f : p->Delay;
    return units > 0.0f ? UINT(units) : 0u;
}

// The kernel driver's pacing rate is not reported on this adapter: no minimum interval.
UINT KmdPacingRate(const MgpuAdapter*) { return 0; }

}  // namespace

// Averages a GPU's recorded frame times after dropping outliers. It returns 0 when the ring, its
// data or the GPU's weight is missing, which also keeps the weight from dividing by zero below.
float AfrFramePacer::RobustMeanFrameTime(AfrFramePacer* p, UINT gpu) {
    if (!p || gpu >= kGpus) return 0.0f;
    const AfrPacerRing& ring = p->FrameTimes[gpu];
    const UINT n = ring.Capacity;
    if (n == 0 || !ring.Data || p->Weight[gpu] == 0) return 0.0f;
    double sum = 0;
    for (UINT i = 0; i < n; ++i) sum += ring.Data[i];
    const double mean = sum / n;
    double squares = 0;
    for (UINT i = 0; i < n; ++i) squares += (ring.Data[i] - mean) * (ring.Data[i] - mean);
    const double sd = std::sqrt(squares / n);
    // With n samples, one value can lie at most sqrt(n - 1) standard deviations from the mean, so
    // a limit of 3 would drop nothing from ten samples or fewer. Nine samples of 10 and one of 40
    // give mean 13 and deviation 9; 40 lies 27 away, beyond 18, and the result is 10.
    const double k = n <= 12 ? 2.0 : 3.0;
    // The cap is the frame time at which PaceFrame's weighted share reaches MaxDelay. With total
    // weight 2, weight 1 and MaxDelay 50 it is 100, and 100 / 2 is 50 again.
    const double cap = double(p->TotalWeight) * p->MaxDelay / p->Weight[gpu];
    double kept = 0;
    UINT count = 0;
    for (UINT i = 0; i < n; ++i) {
        const double x = ring.Data[i];
        if (std::fabs(x - mean) > k * sd) continue;
        kept += x < cap ? x : cap;
        ++count;
    }
    return count ? float(kept / count) : 0.0f;
}

// Queues one delay between two semaphores. The present's context signals First and the engine
// waits for it, so the delay starts when that context gets there; the engine then signals Second,
// and RecordPresent queues the wait for it before a later present.
void AfrFramePacer::IssueDelay(AfrFramePacer* p, UINT gpu, UINT flags) {
    if (!p || gpu >= kGpus) return;
    // A delay whose end no present has waited for yet (the frame table moved this frame's delay
    // before its presents): that delay's engine takes the end itself, so that every signal of a
    // Second object has its wait and the object never holds more than one.
    const UINT pending = p->PendingWaitGpu;
    if (pending < kGpus && p->PacingSync[pending].Second) {
        const SyncOp engine = {pending, kDelayEngineContext, 0, 0};
        MgpuSyncObject::Wait(p->PacingSync[pending].Second, &engine);
        p->PendingWaitGpu = kAfrPacerNoGpu;
    }
    // A GPU outside PacedGpuMask gets no semaphores from Create, so both are tested before use.
    const AfrPacerSync& sync = p->PacingSync[gpu];
    if (sync.First) {
        const SyncOp present = {gpu, flags, 0, 0};
        const SyncOp engine = {gpu, kDelayEngineContext, 0, 0};
        MgpuSyncObject::Signal(sync.First, &present);
        MgpuSyncObject::Wait(sync.First, &engine);
    }
    if (p->Device->Qop) {
        alignas(8) BYTE record[kQopCallRecordBytes] = {};
        Write32(record, 0, gpu);
        Write32(record, 4, WholeDelayUnits(p));
        Write32(record, 8, p->FineDelay ? 1u : 0u);
        // A delay the service refused leaves the brackets as they are: the next present then
        // goes without it.
        p->Device->Qop->QueueSlot36(record, gpu);
    }
    if (sync.Second) {
        const SyncOp engine = {gpu, kDelayEngineContext, 0, 0};
        MgpuSyncObject::Signal(sync.Second, &engine);
        // Remembers which GPU's Second object now has a signal without a wait. RecordPresent, or
        // the next IssueDelay, must supply that wait.
        p->PendingWaitGpu = gpu;
    }
}

// Runs before a present is queued: it closes the frame's time measurement and makes the present
// wait for the delay that PaceFrame issued after the one before.
void AfrFramePacer::RecordPresent(AfrFramePacer* p, UINT gpu, UINT displayGpu, UINT renderGpu, UINT syncMode,
                                  UINT kindIsOne, MgpuResource* surface) {
    if (!p || !p->Device || gpu >= kGpus) return;
    MgpuDevice* d = p->Device;
    const bool second = SecondTable(p);
    const UINT tableFlags = CurrentTableFlags(p);

    if (second && (tableFlags & kTableBit3) && surface && displayGpu < kGpus) {
        QueuePresentEvent(p, displayGpu, 0, syncMode, surface->GetGpuHandle(d, displayGpu));
    }

    if (p->UmdPacing) {
        AfrPacerSample* r = p->Samples ? &p->Samples[p->SampleIndex] : nullptr;
        if (r) {
            // PaceFrame has read this entry's old begin time into Start. The matching end time has
            // to be read now, because EndTimestamp below reuses the query. Results are picked up
            // one full round of the ring late, so there is no stall for them.
            if (r->Start != 0 && r->Gpu < kGpus) {
                const UINT64 t = ReadTimestamp(p, r->End, r->Gpu);
                AfrPacerRing& ring = p->FrameTimes[r->Gpu];
                // A timestamp not yet available, or one before the start, drops the sample.
                if (t != 0 && t >= r->Start && ring.Data && ring.Capacity) {
                    // Ticks become milliseconds: at 25 MHz TickMs is 0.00004, so 250000 ticks are
                    // stored as 10. The cursor wraps, and the newest time replaces the oldest.
                    ring.Data[ring.Cursor] = float(double(t - r->Start) * p->TickMs[r->Gpu]);
                    ring.Cursor = (ring.Cursor + 1) % ring.Capacity;
                }
            }
            // Cleared so that the same begin time cannot be counted twice if another present comes
            // before PaceFrame moves on.
            r->Start = 0;
            EndTimestamp(p, r->End, gpu);
            r->Gpu = gpu;
        }
    } else if (d->Adapter && (d->Adapter->Info.Flags & kInfoKmdPaces) && (!second || (tableFlags & kTableBit2))) {
        QueuePresentEvent(p, gpu, kEventRecordPresent, 0, 0);
    }

    // Chooses where the present's side of the semaphores runs: the display GPU in the present's
    // context, or context 0 of the render GPU when rendering is what gets held back.
    UINT target = displayGpu, flags = syncMode;
    if (p->DelayOnRenderGpu) target = renderGpu, flags = 0;
    // With these two table flags the delay belongs before this frame's presents, so it is issued
    // here. PaceFrame skips its own delay under the same flags, otherwise the frame would be
    // delayed twice.
    if (second && (tableFlags & kTableKeyMatches) && (tableFlags & kTableBit6)) IssueDelay(p, target, flags);

    if (p->PendingWaitGpu >= kGpus) return;
    // The pending wait stays recorded when the second table's key does not match. A later present
    // takes it, or IssueDelay settles it before queuing a new delay.
    if (second && !(tableFlags & kTableKeyMatches)) return;
    UINT stall = 0;
    if (!(second && d->FrameTables.FrameWord == 1)) {
        UINT shown = kindIsOne;
        if (surface && surface->IsListForm() && d->FrameTables.Tables[0]) shown = p->FirstTableBit1;
        // A set stall means that the engine waits for its own signal and the present goes on
        // without waiting. That happens when the shown value is zero and variable refresh is off;
        // for list-form surfaces the value is the one PaceFrame saved from the first table.
        stall = shown == 0 && p->VariableRefresh == 0 ? 1u : 0u;
    }
    const UINT waitGpu = p->PendingWaitGpu;
    if (MgpuSyncObject* object = p->PacingSync[waitGpu].Second) {
        // Either way one wait is queued for the signal, which brings the semaphore back to zero
        // before the next delay signals it.
        const SyncOp op = stall ? SyncOp{waitGpu, kDelayEngineContext, 0, 0} : SyncOp{target, flags, 0, 0};
        MgpuSyncObject::Wait(object, &op);
    }
    p->PendingWaitGpu = kAfrPacerNoGpu;
}

// Runs after a present: it derives the delay from the measured frame times, issues it for the next
// present and starts timing the next GPU's frame.
void AfrFramePacer::PaceFrame(AfrFramePacer* p, UINT nextGpu, UINT displayGpu, UINT renderGpu, UINT syncMode,
                              MgpuResource* surface) {
    if (!p || !p->Device) return;
    MgpuDevice* d = p->Device;
    const UINT source = surface ? surface->Desc.VidPnSourceId : 0xFFFFFFFFu;
    // Has to come first, since the table flags tested further down are the ones loaded here for
    // the surface's source.
    d->LoadFrameTableFlags(source);
    const UINT slots = SlotCount(p);

    if (p->UmdPacing) {
        float m[kGpus] = {};
        float maxW = 0.0f;
        UINT best = 0;
        for (UINT g = 0; g < slots; ++g) {
            m[g] = RobustMeanFrameTime(p, g);
            // The mean times the weight makes GPUs with different shares of the frames comparable.
            // The largest product sets the pace, as that GPU limits the frame rate.
            const float w = float(p->Weight[g]) * m[g];
            if (w > maxW) maxW = w, best = g;
        }
        const bool symmetric = d->Adapter && d->Adapter->IsSymmetric();
        float base = 0.0f;
        if (p->DelayOnRenderGpu && !symmetric && slots == 2 && best < 2) {
            // An asymmetric pair: the next frame's GPU is held so that the pair's presents
            // interleave around the slower GPU's frame.
            const float other = m[1 - best];
            const bool overlaps = 2.0f * other > maxW;
            if (nextGpu == best) {
                // Over the two GPUs the delays add up to the slower one's weighted time. With 30
                // for the slower and 20 for the other, the slower is held 20 - 15 = 5 and the
                // other 45 - 20 = 25, together 30. If the other takes less than half, the delays
                // are 0 and 30.
                base = overlaps ? other - 0.5f * maxW : 0.0f;
            } else {
                base = overlaps ? 1.5f * maxW - other : maxW;
            }
        } else {
            // Spreads the presents evenly over the slowest GPU's time: two GPUs of weight 1 at 20
            // ms each give a present every 10 ms.
            base = p->TotalWeight ? maxW / float(p->TotalWeight) : 0.0f;
        }
        float delay = base * p->DelayFactor;
        // Whole milliseconds are truncated: half a millisecond more, never beyond the base.
        if (!p->FineDelay) delay = base < delay + 0.5f ? base : delay + 0.5f;
        if (delay > p->MaxDelay) delay = p->MaxDelay;
        p->Delay = delay;
    }
    // Applied after MaxDelay, so the minimum interval wins if the two conflict. Without
    // driver-side measurement this is the only step here that changes the delay.
    if (p->MinInterval > 0.0f && p->MinInterval > p->Delay) p->Delay = p->MinInterval;

    // A measured delay is dropped when it is shorter than one unit or than MinDelay. When the
    // kernel driver paces, the delay is issued whatever its length.
    const bool issue = !p->UmdPacing || (WholeDelayUnits(p) != 0 && p->Delay >= p->MinDelay);
    if (issue) {
        UINT target = displayGpu, flags = syncMode;
        if (p->DelayOnRenderGpu) target = renderGpu, flags = 0;
        bool skip = false;
        if (surface && surface->IsListForm()) {
            if (d->FrameTables.Tables[0]) {
                // A source the table has no entry for reads as empty flags.
                UINT first = 0;
                d->GetFrameTableFlags(source, &first);
                p->FirstTableBit1 = (first & kTableBit1) ? 1u : 0u;
                // A list-form surface is delayed here only if the first table's key matches and
                // bit 3 is set. Without that table a device flag decides instead.
                skip = !(first & kTableKeyMatches) || !(first & kTableBit3);
            } else {
                skip = (d->DeviceFlags & kDeviceFlagPresentBit5) != 0;
            }
        }
        if (SecondTable(p)) {
            const UINT flagsNow = CurrentTableFlags(p);
            // Bit 6 moves the delay to RecordPresent, and a key that does not match means none at
            // all; both cases are left out here.
            if (!(flagsNow & kTableKeyMatches) || (flagsNow & kTableBit6)) skip = true;
        }
        if (!skip) IssueDelay(p, target, flags);
    }

    if (p->UmdPacing) {
        if (!p->Samples || p->SampleCount == 0) return;
        p->SampleIndex = (p->SampleIndex + 1) % p->SampleCount;
        AfrPacerSample& r = p->Samples[p->SampleIndex];
        // The old begin time must be read before the same query is ended again for the next GPU.
        // RecordPresent later pairs it with the entry's end time.
        r.Start = r.Gpu < kGpus ? ReadTimestamp(p, r.Begin, r.Gpu) : 0;
        EndTimestamp(p, r.Begin, nextGpu);
        r.Gpu = nextGpu;
    } else if (d->Adapter && (d->Adapter->Info.Flags & kInfoKmdPaces) &&
               (!SecondTable(p) || (CurrentTableFlags(p) & kTableBit1))) {
        QueuePresentEvent(p, nextGpu, kEventPaceFrame, 0, 0);
    }
}

// Returns nonzero on failure and leaves what it has already made in place; the caller then passes
// the pacer to Destroy, which cleans up a partly built one.
UINT AfrFramePacer::Create(AfrFramePacer* p) {
    if (!p || !p->Device || !p->Policy) return 1;
    MgpuDevice* d = p->Device;
    const UINT slots = SlotCount(p);
    if (p->UmdPacing) {
        if (d->Adapter && d->Adapter->IsSymmetric()) {
            for (UINT g = 0; g < slots; ++g) p->Weight[g] = 1;
            p->TotalWeight = slots;
        } else {
            p->Weight[0] = p->Policy->FrameWeight(0);
            p->Weight[1] = p->Policy->FrameWeight(1);
            p->TotalWeight = p->Weight[0] + p->Weight[1];
        }
        if (p->TotalWeight == 0) return 1;
        for (UINT g = 0; g < slots; ++g) {
            AfrPacerRing& ring = p->FrameTimes[g];
            // The history is shared out by weight, dividing first: a length of 30 with weights 1
            // and 2 gives 10 and 20 samples. A history shorter than the total weight gives 0 and
            // the creation fails.
            ring.Capacity = p->Weight[g] * (p->HistoryLength / p->TotalWeight);
            if (ring.Capacity == 0) return 1;
            ring.Data = static_cast<float*>(PrivateHeapAlloc(sizeof(float) * ring.Capacity));
            if (!ring.Data) return 1;
        }
        UINT64 frequencies[kGpus] = {};
        if (UINT r = d->SyncGpusWithEventQuery(frequencies)) return r;
        for (UINT g = 0; g < slots; ++g) {
            // A GPU that answers no frequency cannot be measured.
            if (frequencies[g] == 0) return 1;
            p->TickMs[g] = float(1000.0 / double(frequencies[g]));
        }
        if (p->SampleCount == 0) return 1;
        p->Samples = static_cast<AfrPacerSample*>(PrivateHeapAlloc(sizeof(AfrPacerSample) * p->SampleCount));
        if (!p->Samples) return 1;
        for (UINT i = 0; i < p->SampleCount; ++i) {
            p->Samples[i].Begin = CreateTimestampQuery(d);
            p->Samples[i].End = CreateTimestampQuery(d);
            if (!p->Samples[i].Begin || !p->Samples[i].End) return 1;
        }
    }

    for (UINT g = 0; g < kGpus; ++g) {
        if (!HasBit(p->PacedGpuMask, g)) continue;
        if (UINT r = EngineCall(p, kQopCreateEngineEntry, g)) return r;
        // Set only after the engine exists, because Destroy uses it to tell which engines it has
        // to take down.
        p->DelayEngine[g] = 1;
    }

    UINT result = 0;
    const UINT all = d->AllGpusMask();
    for (UINT g = 0; g < kGpus; ++g) {
        if (!HasBit(p->PacedGpuMask, g)) continue;
        SyncObjectDesc desc = {};
        desc.Type = kSyncSemaphore;
        // A maximum of one and an initial count of zero mean that each signal needs its wait
        // before the next signal. IssueDelay and RecordPresent keep to this.
        desc.MaxCount = 1;
        desc.Initial = 0;
        desc.ExcludedGpus = all & ~d->ActiveGpuMask;
        p->PacingSync[g].First = MgpuSyncObject::Create(d, &desc);
        // The description is reused with one change, so CPU objects are asked for on the Second
        // semaphore and not on First.
        desc.MakeCpuObjects = p->HwMethod || p->DelayOnRenderGpu ? 1u : 0u;
        p->PacingSync[g].Second = MgpuSyncObject::Create(d, &desc);
        if (!p->PacingSync[g].First || !p->PacingSync[g].Second) result = 1;
    }
    return result;
}

void AfrFramePacer::Destroy(AfrFramePacer* p) {
    if (!p) return;
    for (AfrPacerRing& ring : p->FrameTimes) {
        PrivateHeapFree(ring.Data);
        ring = {};
    }
    if (p->Device) {
        bool drained = false;
        for (UINT g = 0; g < kGpus; ++g) {
            if (!p->DelayEngine[g]) continue;
            // Queued work may still use the engines, so the GPU queues are drained once before the
            // first engine is destroyed. The semaphores go after the engines that signal and wait
            // on them.
            if (!drained) GpuMtWaitIdleAll(&p->Device->GpuMt);
            drained = true;
            EngineCall(p, kQopDestroyEngineEntry, g);
            p->DelayEngine[g] = 0;
        }
        if (p->Samples) {
            for (UINT i = 0; i < p->SampleCount; ++i) {
                DestroyQuery(p, p->Samples[i].Begin);
                DestroyQuery(p, p->Samples[i].End);
            }
        }
    }
    // The array is freed after the loop above has destroyed the queries it points to. The pacer's
    // own memory goes last, so the caller's pointer is invalid on return.
    PrivateHeapFree(p->Samples);
    p->Samples = nullptr;
    for (AfrPacerSync& sync : p->PacingSync) {
        MgpuSyncObject::Destroy(sync.First);
        MgpuSyncObject::Destroy(sync.Second);
        sync = {};
    }
    PrivateHeapFree(p);
}

// ---------------------------------------------------------------------------------------------
// The policy's side

void AfrPolicy::ConfigureFramePacer(UINT sourceId) {
    // An existing pacer is kept, so changed settings take effect only after DestroyFramePacer.
    if (FramePacer || !Device) return;
    MgpuAdapter* adapter = Device->Adapter;
    auto* p = static_cast<AfrFramePacer*>(PrivateHeapAlloc(sizeof(AfrFramePacer)));
    if (!p) return;
    p->Device = Device;
    p->Policy = this;
    const UINT slots = SlotCount(p);
    const bool hw = AfrTransferMethod == kAfrTransferDvo || AfrTransferMethod == kAfrTransferQdma;

    p->UmdPacing = IsKmdFramePacing() ? 0u : 1u;
    if (const UINT rate = KmdPacingRate(adapter)) {
        p->MinInterval = 1000.0f / float(rate);
        if (AfrCompatFlags & kAfrCompatAntiStutterOff) p->UmdPacing = 0;
    }

    // Microsecond delays need support from both the driver and the adapter information on each
    // slot, because a single FineDelay flag sets the unit for them all. With no slots the flag
    // stays 0.
    UINT fine = slots ? 1u : 0u;
    for (UINT g = 0; g < slots; ++g) {
        const bool driver = Device->Qop && (Device->Qop->GpuValues[g] & kQopValueFineDelay);
        const bool gpu = adapter && (adapter->Info.Gpus[g].Flags & kGpuFineDelay);
        if (!driver || !gpu) fine = 0;
    }
    p->FineDelay = fine;

    UINT delayWord = 0;
    if (!Device->IsDdiPacingActive() && !(AfrState & (UINT(kAfrStateVariableRefresh) | UINT(kAfrStateFrameTableBit5))) &&
        Device->SettingsWord(MgpuSettings::SwiftlatchEnable) == 0) {
        delayWord = Device->SettingsWord(MgpuSettings::FramePacingWord143);
    }
    p->HwMethod = hw ? 1u : 0u;
    // Holding back the render GPU needs a nonzero setting and a software transfer method. With DVO
    // or QDMA the render GPU shows its own frame, so the delay stays on the presenting side.
    p->DelayOnRenderGpu = hw || delayWord == 0 ? 0u : 1u;

    const UINT adapterMask = adapter ? adapter->GpuMask : 0u;
    // The mask decides where Create makes engines and semaphores. Indirect SW presents on the
    // source's display GPUs alone, but once the delay can fall on a render GPU the whole adapter
    // is needed.
    p->PacedGpuMask = AfrTransferMethod == kAfrTransferIndirectSw ? SourceDisplayMask(sourceId) : adapterMask;
    if (hw || p->DelayOnRenderGpu) p->PacedGpuMask = adapterMask;

    p->VariableRefresh = (AfrState & kAfrStateVariableRefresh) ? 1u : 0u;
    // PaceFrame moves one entry per frame, so this sum is how many frames pass before a timestamp
    // is read: settings of 3 and 1 with two slots give 6.
    p->SampleCount = Device->SettingsWord(MgpuSettings::GpuPresentRingSize) +
                     Device->SettingsWord(MgpuSettings::FramePacingWord138) + slots;
    p->HistoryLength = Device->SettingsWord(p->VariableRefresh ? MgpuSettings::FramePacingWord140
                                                               : MgpuSettings::FramePacingWord139);
    // The factor is a percentage, so 95 becomes 0.95. The two limits are given in thousandths of a
    // millisecond, so 500 becomes 0.5 in the unit of Delay.
    p->DelayFactor = float(Device->SettingsWord(MgpuSettings::FramePacingWord137)) / 100.0f;
    p->MinDelay = float(Device->SettingsWord(MgpuSettings::FramePacingWord141)) / 1000.0f;
    p->MaxDelay = float(Device->SettingsWord(MgpuSettings::FramePacingWord142)) / 1000.0f;
    // Needs an explicit value, since zero would name GPU 0 as having a delay to wait for.
    p->PendingWaitGpu = kAfrPacerNoGpu;

    if (AfrFramePacer::Create(p) != 0) {
        AfrFramePacer::Destroy(p);
        return;
    }
    // Stored only after Create has succeeded, so a non-null FramePacer is complete. The present
    // paths test just this pointer.
    FramePacer = p;
}

void AfrPolicy::DestroyFramePacer() {
    auto* p = static_cast<AfrFramePacer*>(FramePacer);
    // Cleared before the teardown, because destroying the queries calls back into the device's
    // policy and must not find a half-destroyed pacer there.
    FramePacer = nullptr;
    AfrFramePacer::Destroy(p);
}

void AfrPolicy::PacerRecordPresent(UINT gpu, UINT displayGpu, UINT renderGpu, UINT syncMode, UINT kindIsOne,
                                   MgpuResource* surface) {
    if (FramePacer) {
        AfrFramePacer::RecordPresent(static_cast<AfrFramePacer*>(FramePacer), gpu, displayGpu, renderGpu, syncMode,
                                     kindIsOne, surface);
    }
}

void AfrPolicy::PacerPaceFrame(UINT displayGpu, UINT renderGpu, UINT syncMode, MgpuResource* surface) {
    if (!FramePacer) return;
    UINT next = 0, counter = 0;
    // The pacer needs to know which GPU renders next in order to time it and, for an asymmetric
    // pair, to choose its delay. The counter returned beside it is not used.
    NextRenderGpu(&next, &counter);
    AfrFramePacer::PaceFrame(static_cast<AfrFramePacer*>(FramePacer), next, displayGpu, renderGpu, syncMode, surface);
}

}  // namespace tdn
