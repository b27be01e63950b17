// Queries and flushes on one GPU, and the query-data sizes and merges of the Direct3D 10/11
// device.
#include "d3d10/gpu_commands10.h"
#include "d3d10/gpu_dispatch10.h"
#include "d3d10/gpu_replay10.h"

#include "core/mgpu_query.h"
#include "core/qop_device.h"

#include <cstring>

namespace tdn {

namespace {

constexpr UINT kInterface11_1 = 0xB000F;
constexpr UINT kInterfaceWddm2 = 0xB0020;
constexpr UINT kNoContextType = 0xFF000000u;
constexpr HRESULT kWasStillDrawing = static_cast<HRESULT>(0x887B0001u);

// Query-data request flags.
constexpr UINT kDataDoNotFlush = 1u << 0;
constexpr UINT kDataForLayer = 1u << 1;  // asked by the layer itself, not by the runtime
// Flush flag: queue the flush and hand the batch over.
constexpr UINT kFlushQueued = 1u << 2;

// The cross-GPU service's query read (slot 38): {u32 gpu, block, data, u32 size, u32 flags}.
struct QopQueryDataRecord {
    UINT Gpu;
    UINT Reserved;
    void* Block;
    void* Data;
    UINT Size;
    UINT Flags;
};
static_assert(sizeof(QopQueryDataRecord) == 32, "32 bytes");
constexpr UINT kQopQueryData = 38;

void QueryCall(MgpuDevice10* device, UINT gpu, void* args, UINT entry, bool end) {
    const auto* call = static_cast<const MgpuQueryCall*>(args);
    if (!call || !call->Query || gpu >= kShadowGpus) return;
    MgpuQuery* query = call->Query;
    const GpuTarget10 t = GpuTarget(device, gpu, entry);
    if (!t) return;
    MtWorkerThread* worker = device->GpuMt.GpuQueues[gpu];
    INT64 batch = 0;
    const bool queued =
        IssueOnGpu(device, gpu, &GpuMtReplay10::InvokePtr, sizeof(CmdInvokePtr), GpuReserve10::Inline, [&](void* p) {
            auto* c = static_cast<CmdInvokePtr*>(p);
            c->Function = t.Function;
            c->Handle = t.Handle;
            c->P = reinterpret_cast<void*>(query->GpuHandles[gpu]);
            // Read while the command is being written: the batch that holds it.
            if (worker) batch = worker->OpenBatchId.load(std::memory_order_relaxed);
        });
    // A queued end records its batch, so that a read waits for that batch alone.
    if (end && queued) {
        query->EndBatchIds[gpu] = UINT64(batch);
        query->FlushedWords[gpu] = 0;
    }
}

}  // namespace

void MgpuDevice10::QueryBeginOnGpu(UINT gpu, void* args) {
    QueryCall(this, gpu, args, TDN_DEVICE_ENTRY(pfnQueryBegin), false);
}

void MgpuDevice10::QueryEndOnGpu(UINT gpu, void* args) { QueryCall(this, gpu, args, TDN_DEVICE_ENTRY(pfnQueryEnd), true); }

UINT MgpuDevice10::QueryGetDataOnGpu(UINT gpu, void* args) {
    const auto* call = static_cast<const MgpuQueryCall*>(args);
    if (!call || !call->Query || !call->Arg || gpu >= kShadowGpus) return 1;
    MgpuQuery* query = call->Query;
    const auto* request = static_cast<const MgpuQueryDataRequest*>(call->Arg);
    void* block = reinterpret_cast<void*>(query->GpuHandles[gpu]);

    // 1. The vendor's flags: do-not-flush only while no request of this end has flushed.
    UINT vendorFlags = 0;
    if (request->Flags & kDataDoNotFlush) {
        vendorFlags = query->FlushedWords[gpu] == 0 ? 1u : 0u;
    } else {
        query->FlushedWords[gpu] = 1;
    }
    // 2. An end still in the open batch: handed to the worker (the layer's own reads fail).
    GpuMtQueueSet* set = &GpuMt;
    MtWorkerThread* worker = set->GpuQueues[gpu];
    if (worker && vendorFlags == 0) {
        GpuMtEnterLock(set, gpu);
        const UINT64 open = UINT64(worker->OpenBatchId.load(std::memory_order_relaxed));
        GpuMtLeaveLock(set, gpu);
        if (open == query->EndBatchIds[gpu]) {
            if (request->Flags & kDataForLayer) return 1;
            GpuMtFlushBatch(set, gpu);
        }
    }
    // 3. Done when the end's batch has run.
    const bool done = !worker || worker->IsBatchDone(INT64(query->EndBatchIds[gpu]));
    if (done && (request->Flags & kDataForLayer)) {
        // 4. Through the cross-GPU services.
        if (!Qop) return 1;
        QopQueryDataRecord record = {};
        record.Gpu = gpu;
        record.Block = block;
        record.Data = request->Data;
        record.Size = request->Size;
        record.Flags = vendorFlags;
        const UINT r = Qop->Call(kQopQueryData, &record);
        return r == 0 ? 0u : r == 4 ? 3u : 1u;
    }
    if (done) {
        // 5. The vendor's answer, with the worker paused; its error tells whether it was ready.
        const GpuTarget10 t = GpuTarget(this, gpu, TDN_DEVICE_ENTRY(pfnQueryGetData));
        if (!t) return 1;
        GpuMtStall(set, gpu);
        WriteLastError(this, S_OK);
        reinterpret_cast<PFND3D10DDI_QUERYGETDATA>(t.Function)(t.Handle, D3D10DDI_HQUERY{block}, request->Data,
                                                              request->Size, vendorFlags);
        GpuMtResume(set, gpu);
        const HRESULT hr = ReadLastError(this);
        return hr == kWasStillDrawing ? 3u : hr == S_OK ? 0u : 1u;
    }
    // 6. Not ready: the runtime hears "still drawing".
    if (!(request->Flags & kDataForLayer)) SetDdiError(kWasStillDrawing);
    return 3;
}

UINT MgpuDevice10::FlushOnGpu(UINT gpu, UINT contextType, UINT flags) {
    if (gpu >= kShadowGpus) return 1;
    const GpuTarget10 t = GpuTarget(this, gpu, TDN_DEVICE_ENTRY(pfnFlush));
    if (!t) return 1;
    const UINT iface = GpuDdiInterface[gpu];
    // A WDDM 2.0 vendor table holds only the form with a context type: a flush without one
    // flushes every context (type 0) rather than leaving the vendor's third argument unset.
    const bool wddm2 = iface >= kInterfaceWddm2;
    const UINT context = contextType != kNoContextType ? contextType & 0xFu : 0u;
    const bool withFlags = iface >= kInterface11_1;
    // The command of the GPU's form: (h, context, flags), (h, flags) or (h).
    auto fill = [&](void* p) {
        auto* c = static_cast<CmdInvokeU32U32*>(p);
        c->Function = t.Function;
        c->Handle = t.Handle;
        c->A = wddm2 ? context : flags & 3u;
        c->B = flags & 3u;
    };
    const MtCommandHandler handler = wddm2       ? &GpuMtReplay10::InvokeU32U32
                                     : withFlags ? &GpuMtReplay10::InvokeU32
                                                 : &GpuMtReplay10::Invoke0;
    const UINT64 size = wddm2 ? sizeof(CmdInvokeU32U32) : withFlags ? sizeof(CmdInvokeU32) : sizeof(CmdInvoke0);
    if ((flags & kFlushQueued) && GpuMt.GpuQueues[gpu]) {
        IssueOnGpu(this, gpu, handler, size, wddm2 ? GpuReserve10::Inline : GpuReserve10::Unchecked, fill);
        GpuMtFlushBatch(&GpuMt, gpu);
        return 1;
    }
    GpuMtWaitIdle(&GpuMt, gpu);
    CmdInvokeU32U32 local;
    fill(&local);
    handler(&local, nullptr);
    return 1;
}

// --- query data sizes and merges ---------------------------------------------------------------

UINT MgpuDevice10::GetQueryDataSize(UINT type) {
    switch (type) {
        case 0: case 5: case 7: case 13: case 14: case 15: case 16: return 4;
        case 1: case 2: return 8;
        case 3: case 6: case 9: case 10: case 11: case 12: return 16;
        case 4: return 64;
        case 8: return 88;
        default: return 0;
    }
}

UINT MgpuDevice10::MergeQueryResults(UINT type, void* gpuData, const void* accumulated) {
    // The accumulated answer is the third argument: each GPU's part is merged into it.
    auto* acc = static_cast<BYTE*>(const_cast<void*>(accumulated));
    const auto* data = static_cast<const BYTE*>(gpuData);
    if (!acc || !data) return 1;
    auto sum64 = [&](UINT count) {
        for (UINT i = 0; i < count; ++i) {
            UINT64 a, d;
            std::memcpy(&a, acc + 8 * i, 8);
            std::memcpy(&d, data + 8 * i, 8);
            a += d;
            std::memcpy(acc + 8 * i, &a, 8);
        }
    };
    switch (type) {
        case 1: sum64(1); break;
        case 3: {
            // The accumulated frequency becomes this GPU's; the answers of two GPUs are disjoint.
            std::memcpy(acc, data, 8);
            const UINT disjoint = 1;
            std::memcpy(acc + 8, &disjoint, 4);
            break;
        }
        case 4: sum64(8); break;
        case 8: sum64(11); break;
        case 6: case 9: case 10: case 11: case 12: sum64(2); break;
        case 5: case 7: case 13: case 14: case 15: case 16: {
            UINT a, d;
            std::memcpy(&a, acc, 4);
            std::memcpy(&d, data, 4);
            a = (a || d) ? 1u : 0u;
            std::memcpy(acc, &a, 4);
            break;
        }
        default: break;
    }
    return 0;
}

}  // namespace tdn
