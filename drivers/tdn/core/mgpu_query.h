// Query objects: a query the application issues once is answered once, although the frame it
// measures may have run on another GPU than the one asked, or on several. Each query is
// replicated on the GPUs the policy chooses, begun and ended on the policy's masks, and its
// per-GPU answers combined by its result mode: the policy answers (0), an event is signalled
// only when every GPU that ended it is done (1), timestamp-disjoint answers are merged field by
// field (2). A query running while the application moves between GPUs is restarted on the new
// GPU and its partial answer merged into the next one.
#pragma once

#include "core/mgpu_objects.h"

namespace tdn {

// The query description the API entry builds.
struct MgpuQueryDesc {
    UINT Type;  // D3D10DDI_QUERY: 0 event, 2 timestamp, 3 timestamp disjoint, ...
    UINT MiscFlags;
    UINT64 Value;
    UINT Purpose;
    UINT ContextType;  // 0xFF000000 for none; bit 4 makes the policy's mask the creation mask
};

// The GetData argument.
struct MgpuQuery;

struct MgpuQueryDataRequest {
    void* Data;
    UINT Size;
    UINT Flags;  // bit 0 do not flush
};
constexpr UINT kQueryDataDoNotFlush = 1u << 0;

// The argument of the per-GPU query operations: the query and the operation's own record (the
// description for a creation, the data request for a read, the DDI's argument otherwise).
struct MgpuQueryCall {
    MgpuQuery* Query;
    void* Arg;
};

enum : UINT {
    kQueryResultPolicy = 0,
    kQueryResultEvent = 1,
    kQueryResultCombined = 2,
};
enum : UINT {
    kQueryStateBegun = 0,
    kQueryStateEnded = 1,
    kQueryStateIdle = 2,  // created, or its data read
};
constexpr UINT kQueryTypeInternal = 4095;

struct MgpuQuery : public MgpuDdiObject {
    // Migration between GPUs 0 and 1: masks 1 and 3.
    void SetGpuMask(MgpuDevice* device, UINT mask) override;

    // 1 success, 0 failure (the caller destroys the query).
    static UINT Create(MgpuQuery* query, MgpuDevice* device, const MgpuQueryDesc* desc);
    static void Destroy(MgpuQuery* query, MgpuDevice* device);
    static void Begin(MgpuQuery* query, MgpuDevice* device, void* argument);
    static void End(MgpuQuery* query, MgpuDevice* device, void* argument);
    // 0 success, else the internal result of the GPU or policy that answered.
    static UINT GetData(MgpuQuery* query, MgpuDevice* device, MgpuQueryDataRequest* request);
    static UINT GatherGpuResults(MgpuQuery* query, MgpuDevice* device, MgpuQueryDataRequest* request);
    // Reads the query on one GPU into a new cached result and waits for it: 0, or 1 when the
    // GPU failed the read or did not answer within the cross-GPU wait limit.
    static UINT FetchSync(MgpuQuery* query, MgpuDevice* device, UINT gpu);

    // A new query on the private heap, zero-filled and constructed; null without memory.
    static MgpuQuery* Allocate();

    UINT64 GpuHandles[4] = {};
    UINT Type = 0;
    UINT MiscFlags = 0;
    UINT ResultMode = 0;
    UINT DescFlags = 0;
    UINT GpuMask = 0;
    UINT BegunMask = 0;
    UINT EndMask = 0;
    UINT EndedMask = 0;
    UINT64 DescValue = 0;
    UINT64 EndBatchIds[4] = {};
    UINT FlushedWords[4] = {};
    UINT NotOverridden = 0;
    UINT IsFrameQuery = 0;
    UINT State = kQueryStateIdle;
    BYTE* CachedResult = nullptr;
    BYTE CacheFresh = 0;
    MgpuQueryDesc* DescCopy = nullptr;
    // The EpMt entries' view of the query: the batch holding its last QueryEnd, whether a read
    // without the do-not-flush flag was made since, the still-drawing answers since and whether
    // a retry command was queued.
    INT64 EpMtLastUseBatchId = 0;
    UINT GetDataFlushSeen = 0;
    UINT StillDrawingCount = 0;
    UINT RetryQueued = 0;

protected:
    MgpuQuery() = default;
    ~MgpuQuery() = default;
};

}  // namespace tdn
