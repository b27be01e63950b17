/*
 * Runs one application query as copies on several GPUs and turns their answers into one. Create
 * makes a handle on the GPUs in GpuMask, Begin and End ask the policy for masks and record where
 * the query ran, and GetData reads by those masks and the ResultMode that End stored. The cached
 * result carries an answer across a move between GPUs: SetGpuMask fetches it through FetchSync,
 * and CacheFresh tells GetData whether it is a part still to be merged (1) or a complete answer
 * (0). The device's frame queries are event queries made through the same Create and Destroy.
 */
#include "core/mgpu_query.h"

#include "base/heap.h"
#include "core/mgpu_device.h"
#include "core/mgpu_policy.h"
#include "core/mgpu_sync_object.h"
#include "settings/mgpu_settings.h"

#include <cstring>
#include <new>

namespace tdn {

namespace {

// The internal result of a query read whose data is not ready yet.
constexpr UINT kQueryStillDrawing = 3;

// The read flag that asks for the data without a flush (bit 1) of FetchSync's reads.
constexpr UINT kQueryReadSync = 1u << 1;

// A timestamp-disjoint answer.
struct DisjointAnswer {
    UINT64 Frequency;
    UINT Disjoint;
    // Fills what would be tail padding after 8 + 4 bytes, so copying the whole struct to the
    // caller leaves no byte undefined.
    UINT Reserved;
};
static_assert(sizeof(DisjointAnswer) == 16, "16 bytes");

bool Migrates(const MgpuDevice* device) { return device && device->Adapter && device->Adapter->AppMigrationActive; }

// Mask bits at or above the device's GPU count are ignored.
template <typename Op>
void ForEachGpu(MgpuDevice* device, UINT mask, Op op) {
    for (UINT g = 0; g < device->GpuCount(); ++g) {
        if (HasGpu(mask, g)) op(g);
    }
}

void BeginOn(MgpuQuery* query, MgpuDevice* device, UINT mask, void* argument) {
    ForEachGpu(device, mask, [&](UINT g) {
        MgpuQueryCall call = {query, argument};
        device->QueryBeginOnGpu(g, &call);
    });
}

void EndOn(MgpuQuery* query, MgpuDevice* device, UINT mask, void* argument) {
    ForEachGpu(device, mask, [&](UINT g) {
        MgpuQueryCall call = {query, argument};
        device->QueryEndOnGpu(g, &call);
    });
}

UINT ReadOn(MgpuQuery* query, MgpuDevice* device, UINT gpu, void* data, UINT size, UINT flags) {
    MgpuQueryDataRequest request = {data, size, flags};
    MgpuQueryCall call = {query, &request};
    return device->QueryGetDataOnGpu(gpu, &call);
}

void FreeCache(MgpuQuery* query) {
    FreeAligned(query->CachedResult);
    query->CachedResult = nullptr;
}

// The data size of the query's type, which is the size of every cached result of it.
UINT CacheSize(MgpuQuery* query, MgpuDevice* device) { return device->GetQueryDataSize(query->Type); }

// The cached result into the caller's data: never more than the smaller of the two sizes.
void CopyCache(MgpuQuery* query, MgpuDevice* device, MgpuQueryDataRequest* request) {
    UINT n = CacheSize(query, device);
    if (request->Size < n) n = request->Size;
    if (n && request->Data) std::memcpy(request->Data, query->CachedResult, n);
}

}  // namespace

MgpuQuery* MgpuQuery::Allocate() {
    void* memory = PrivateHeapAlloc(sizeof(MgpuQuery));  // zero-filled
    // The constructor has to run even on zero-filled memory: State must start as kQueryStateIdle
    // (2), and a zero there would read as kQueryStateBegun.
    return memory ? ::new (memory) MgpuQuery() : nullptr;
}

UINT MgpuQuery::Create(MgpuQuery* query, MgpuDevice* device, const MgpuQueryDesc* desc) {
    if (!query || !device || !device->Policy || !desc) return 0;
    query->GpuMask = device->Policy->GetQueryCreateMask(desc);
    // The caller's description may be gone by the time SetGpuMask has to create the query on GPU
    // 1, so a copy is kept for it.
    if (device->HasGpuMonitor()) {
        query->DescCopy = static_cast<MgpuQueryDesc*>(AllocAligned(sizeof(MgpuQueryDesc)));
        if (query->DescCopy) *query->DescCopy = *desc;
    }
    UINT ok = 1;
    for (UINT g = 0; g < device->GpuCount(); ++g) {
        if (!HasGpu(query->GpuMask, g)) {
            query->GpuHandles[g] = 0;
            continue;
        }
        MgpuQueryCall call = {query, const_cast<MgpuQueryDesc*>(desc)};
        query->GpuHandles[g] = device->CreateQueryOnGpu(g, &call);
        // A failed creation ends the loop but not the function: the handles made so far stay in
        // GpuHandles, where the caller's Destroy finds and releases them.
        if (!query->GpuHandles[g]) {
            ok = 0;
            break;
        }
    }
    query->Type = desc->Type;
    query->MiscFlags = desc->MiscFlags;
    query->DescFlags = desc->ContextType;
    query->DescValue = desc->Value;
    query->NotOverridden = device->Policy->IsQueryOverridden(query) ? 0 : 1;
    query->CachedResult = nullptr;
    query->CacheFresh = 0;
    query->State = kQueryStateIdle;
    if (ok && Migrates(device)) MgpuRegistry::Insert(device->ObjectRegistry, query);
    return ok;
}

void MgpuQuery::Destroy(MgpuQuery* query, MgpuDevice* device) {
    if (!query) return;
    for (UINT g = 0; device && g < device->GpuCount(); ++g) {
        if (!query->GpuHandles[g]) continue;
        MgpuQueryCall call = {query, nullptr};
        device->DestroyQueryOnGpu(g, &call);
        query->GpuHandles[g] = 0;
    }
    if (Migrates(device)) MgpuRegistry::Remove(device->ObjectRegistry, query);
    FreeCache(query);
    FreeAligned(query->DescCopy);
    query->DescCopy = nullptr;
    // Comes last because the steps above still read the query.
    query->DeletingDestructor(1);
}

// Frees the cached answer of the previous run, so that GetData cannot merge it into this one.
void MgpuQuery::Begin(MgpuQuery* query, MgpuDevice* device, void* argument) {
    UINT mask = device->Policy ? device->Policy->GetQueryBeginMask(query, argument) : 0;
    query->BegunMask = query->GpuMask & mask;
    query->EndMask = 0;
    query->EndedMask = 0;
    BeginOn(query, device, query->BegunMask, argument);
    query->State = kQueryStateBegun;
    query->CacheFresh = 0;
    FreeCache(query);
}

void MgpuQuery::End(MgpuQuery* query, MgpuDevice* device, void* argument) {
    UINT mode = kQueryResultPolicy;
    UINT mask = device->Policy ? device->Policy->GetQueryEndMask(query, argument, &mode) : 0;
    query->ResultMode = mode;
    query->EndMask = query->GpuMask & mask;
    // Events (0) and timestamps (2) have no begin, so they end on the GPUs the policy names now.
    // Other types end where they were begun: with GpuMask 3, begin mask 1 and end mask 3,
    // EndedMask is 1 while EndMask keeps 3, a difference GatherGpuResults acts on.
    bool withoutBegin = query->Type == 0 || query->Type == 2;
    query->EndedMask = withoutBegin ? query->EndMask : query->BegunMask;
    EndOn(query, device, query->EndedMask, argument);
    query->State = kQueryStateEnded;
}

UINT MgpuQuery::GetData(MgpuQuery* query, MgpuDevice* device, MgpuQueryDataRequest* request) {
    if (!query || !device || !request) return 1;
    // An idle query whose cache is no longer fresh has its full answer there, from an earlier
    // merged read or from the fetch SetGpuMask made before a move, so no GPU is asked.
    if (device->HasGpuMonitor() && query->State == kQueryStateIdle && query->CachedResult && !query->CacheFresh) {
        CopyCache(query, device, request);
        return 0;
    }
    UINT result = 1;
    switch (query->ResultMode) {
    case kQueryResultPolicy:
        result = device->Policy ? device->Policy->QueryGetData(query, request) : 1;
        break;
    case kQueryResultEvent: {
        result = 0;
        bool allTrue = true;
        ForEachGpu(device, query->EndedMask, [&](UINT g) {
            UINT answer = 0;
            UINT r = ReadOn(query, device, g, &answer, sizeof answer, request->Flags);
            // The loop goes on after a failed read, and the last nonzero result is the one
            // returned.
            if (r) result = r;
            if (r || !answer) allTrue = false;
        });
        // The event answer is a u32: written only where the caller's data holds one.
        if (allTrue && request->Data && request->Size >= sizeof(UINT)) {
            UINT one = 1;
            std::memcpy(request->Data, &one, sizeof one);
        }
        break;
    }
    case kQueryResultCombined: result = GatherGpuResults(query, device, request); break;
    default: return 1;
    }
    // A read that failed or is not ready leaves State and the cache as they were, so the query can
    // be asked again.
    if (result) return result;
    // A fresh cache at this point is the part measured before SetGpuMask moved the running query.
    // CacheFresh is cleared so that a later read does not add the same part twice.
    if (request->Data && request->Size && query->CacheFresh && query->CachedResult) {
        query->CacheFresh = 0;
        device->MergeQueryResults(query->Type, request->Data, query->CachedResult);
        // The merged answer (the caller's data, no larger than either block) becomes the cache.
        UINT n = CacheSize(query, device);
        if (request->Size < n) n = request->Size;
        std::memcpy(query->CachedResult, request->Data, n);
    }
    query->State = kQueryStateIdle;
    return 0;
}

UINT MgpuQuery::GatherGpuResults(MgpuQuery* query, MgpuDevice* device, MgpuQueryDataRequest* request) {
    // With GpuMask 3, BegunMask 1 and EndMask 3, the query is begun and ended here on GPU 1 (3 &
    // ~1 = 2) so that it has an answer to give. All masks then become 3, which keeps a repeated
    // call after a not-ready read from starting it again.
    if (query->BegunMask != query->EndMask) {
        BeginOn(query, device, query->GpuMask & ~query->BegunMask, nullptr);
        EndOn(query, device, query->GpuMask & ~query->EndedMask, nullptr);
        query->BegunMask = query->EndMask = query->EndedMask = query->GpuMask;
    }
    DisjointAnswer combined = {};
    bool first = true;
    for (UINT g = 0; g < device->GpuCount(); ++g) {
        if (!HasGpu(query->EndedMask, g)) continue;
        DisjointAnswer answer = {};
        UINT r = ReadOn(query, device, g, &answer, sizeof answer, request->Flags);
        if (r) return r;
        // The first GPU's frequency is the one reported. Ticks of different rates cannot be
        // compared, so 10000000 on GPU 0 and 9999990 on GPU 1 give 10000000 with Disjoint set to
        // 1.
        if (first) {
            combined.Frequency = answer.Frequency;
            first = false;
        } else if (answer.Frequency != combined.Frequency) {
            combined.Disjoint = 1;
        }
        if (answer.Disjoint) combined.Disjoint = 1;
    }
    if (request->Data && request->Size >= sizeof combined) std::memcpy(request->Data, &combined, sizeof combined);
    return 0;
}

UINT MgpuQuery::FetchSync(MgpuQuery* query, MgpuDevice* device, UINT gpu) {
    BYTE* older = nullptr;
    // A fresh cache is a part still waiting to be merged, so it is set aside instead of freed. A
    // running query that moves twice thus gathers both earlier parts in one block.
    if (query->CacheFresh && query->CachedResult) {
        older = query->CachedResult;
        query->CachedResult = nullptr;
    } else {
        FreeCache(query);
    }
    UINT size = CacheSize(query, device);
    if (size) query->CachedResult = static_cast<BYTE*>(AllocAligned(size));
    UINT flags = kQueryReadSync;
    UINT r = ReadOn(query, device, gpu, query->CachedResult, query->CachedResult ? size : 0, flags);
    // One flush sends the recorded work to the GPU; the reads in the loop below then add the
    // do-not-flush bit, since there is nothing more to push.
    if (r == kQueryStillDrawing) device->FlushOnGpu(gpu, 0, 1);
    // Read again while the data is not ready: any other answer ends the wait, and a GPU that
    // stays busy past the cross-GPU wait limit fails the fetch.
    ULONGLONG deadline = GetTickCount64() + CrossGpuWaitLimitMs();
    flags |= kQueryDataDoNotFlush;
    while (r == kQueryStillDrawing && GetTickCount64() < deadline) {
        Sleep(0);
        r = ReadOn(query, device, gpu, query->CachedResult, query->CachedResult ? size : 0, flags);
    }
    if (older) {
        if (query->CachedResult) device->MergeQueryResults(query->Type, older, query->CachedResult);
        // The merged answer is in the older block, which becomes the cache.
        FreeCache(query);
        query->CachedResult = older;
    }
    query->CacheFresh = 1;
    // A wait that ran out still holds 3 here and returns 1 like a failed read.
    return r == 0 ? 0 : 1;
}

void MgpuQuery::SetGpuMask(MgpuDevice* device, UINT mask) {
    // t is the GPU moved to and o the one left: mask 3 gives t = 1 and o = 0, mask 1 gives t = 0
    // and o = 1.
    UINT t = mask == 3 ? 1 : 0;
    UINT o = mask == 1 ? 1 : 0;
    if (mask == 3 && DescCopy && !GpuHandles[1]) {
        MgpuQueryCall call = {this, DescCopy};
        GpuHandles[1] = device->CreateQueryOnGpu(1, &call);
    }
    // Without a handle on the target GPU the move is dropped and GpuMask keeps its old value.
    if (!GpuHandles[t]) return;
    if (State == kQueryStateEnded || State == kQueryStateIdle) {
        UINT oldMask = 1u << o;
        // The answer is fetched only when the GPU being left was the sole one to end the query and
        // no complete answer is cached yet. Clearing CacheFresh afterwards marks it complete, so
        // it is not merged with another.
        if (EndedMask == oldMask && (!CachedResult || CacheFresh)) {
            FetchSync(this, device, o);
            CacheFresh = 0;
            State = kQueryStateIdle;
        }
    } else {
        // A running query must be ended before its part can be read. CacheFresh stays 1 and State
        // stays begun, so the next End closes the query on GPU t through BegunMask and GetData
        // merges both parts.
        MgpuQueryCall call = {this, nullptr};
        device->QueryEndOnGpu(o, &call);
        FetchSync(this, device, o);
        device->QueryBeginOnGpu(t, &call);
        BegunMask = 1u << t;
    }
    // Has to follow the fetch above, which may read GPU 1. The zeroed handle lets a later move to
    // mask 3 create the query again.
    if (mask == 1 && GpuHandles[1]) {
        MgpuQueryCall call = {this, nullptr};
        device->DestroyQueryOnGpu(1, &call);
        GpuHandles[1] = 0;
    }
    GpuMask = mask;
}

// ---------------------------------------------------------------------------------------------
// The device's frame queries

UINT MgpuDevice::CreateFrameQueries(UINT count) {
    // One slot is allocated even for a count of 0, so a null result means only that the allocation
    // failed.
    FrameQueries = static_cast<MgpuQuery**>(PrivateHeapAlloc(sizeof(MgpuQuery*) * (count ? count : 1)));
    if (!FrameQueries) return 1;
    MgpuQueryDesc desc = {0, 0, 0, 0, 0xFF000000u};
    for (UINT i = 0; i < count; ++i) {
        MgpuQuery* q = MgpuQuery::Allocate();
        if (!q) return 1;
        // Set before Create, which already hands the query to the policy and to the per-GPU
        // creation.
        q->IsFrameQuery = 1;
        if (!MgpuQuery::Create(q, this, &desc)) {
            MgpuQuery::Destroy(q, this);
            return 1;
        }
        FrameQueries[i] = q;
    }
    FrameQueryCount = count;
    UINT size = GetQueryDataSize(0);
    FrameQueryResult = static_cast<BYTE*>(AllocAligned(size ? size : 1));
    return FrameQueryResult ? 0 : 1;
}

void MgpuDevice::DestroyFrameQueries() {
    if (SettingsWord(MgpuSettings::PresentSyncWord156) == 0 && !FrameQueries) return;
    for (UINT i = 0; FrameQueries && i < FrameQueryCount; ++i) {
        if (!FrameQueries[i]) continue;
        // The policy is told first, while the query it is given still exists.
        if (Policy) Policy->OnObjectDestroy(FrameQueries[i]);
        MgpuQuery::Destroy(FrameQueries[i], this);
        FrameQueries[i] = nullptr;
    }
    PrivateHeapFree(FrameQueries);
    FrameQueries = nullptr;
    FrameQueryCount = 0;
    FreeAligned(FrameQueryResult);
    FrameQueryResult = nullptr;
}

}  // namespace tdn
