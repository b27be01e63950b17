// The AFR frame pacer: alternate frames finish in bursts (two GPUs can end their frames almost
// together and then leave a long gap), so the pacer measures per GPU how long a frame takes from
// the moment its GPU is chosen to its present (GPU timestamp queries), takes a robust mean per
// GPU, and has the cross-GPU service hold the next present back by a delay derived from the
// slowest GPU, run on a delay engine of its own between two cross-GPU sync objects. When the
// kernel driver paces frames itself, the pacer measures nothing: it passes the present events
// to the kernel driver through the service and inserts only the kernel driver's minimum interval.
#pragma once

#include "win32/win32.h"

namespace tdn {

class AfrPolicy;
class MgpuDevice;
class MgpuResource;
struct MgpuQuery;
class MgpuSyncObject;

// One frame's measurement: two timestamp queries, the GPU that ended End, and the timestamp
// read from Begin (0: none).
struct AfrPacerSample {
    MgpuQuery* Begin;
    MgpuQuery* End;
    UINT Gpu;
    UINT64 Start;
};

// A GPU's ring of frame times in milliseconds.
struct AfrPacerRing {
    float* Data;
    UINT Capacity;
    UINT Cursor;
};

// The two objects that bracket a GPU's delay: First lets the delay engine start after the
// present, Second holds the next present until the delay has ended.
struct AfrPacerSync {
    MgpuSyncObject* First;
    MgpuSyncObject* Second;
};

// No GPU: PendingWaitGpu when no delay's end is owed.
constexpr UINT kAfrPacerNoGpu = 4;

// A plain record, zero-filled at allocation.
struct AfrFramePacer {
    MgpuDevice* Device;
    UINT SampleCount;
    UINT HistoryLength;
    UINT DelayEngine[4];
    UINT UmdPacing;
    float MinInterval;
    float Delay;
    float DelayFactor;
    float MinDelay;
    float MaxDelay;
    UINT PendingWaitGpu;
    UINT HwMethod;
    UINT DelayOnRenderGpu;
    UINT VariableRefresh;
    UINT FineDelay;
    UINT PacedGpuMask;
    AfrPacerSync PacingSync[4];
    float TickMs[4];
    AfrPacerSample* Samples;
    UINT SampleIndex;
    AfrPacerRing FrameTimes[4];
    UINT TotalWeight;
    UINT Weight[4];
    // The policy that owns the pacer (its frame weights, its object-destruction hook).
    AfrPolicy* Policy;
    // Bit 1 of the first frame table's flags for the presented source, kept by PaceFrame for
    // the next RecordPresent.
    UINT FirstTableBit1;

    // 0 success; on failure the caller destroys the pacer.
    static UINT Create(AfrFramePacer* pacer);
    // Everything the pacer made, then the record itself.
    static void Destroy(AfrFramePacer* pacer);
    // Before the presents of a frame on gpu.
    static void RecordPresent(AfrFramePacer* pacer, UINT gpu, UINT displayGpu, UINT renderGpu, UINT syncMode,
                              UINT kindIsOne, MgpuResource* surface);
    // After the presents of a frame; nextGpu renders the next one.
    static void PaceFrame(AfrFramePacer* pacer, UINT nextGpu, UINT displayGpu, UINT renderGpu, UINT syncMode,
                          MgpuResource* surface);
    // The mean of gpu's ring without its outliers, each value capped at the GPU's share of the
    // largest delay; 0 when nothing is left.
    static float RobustMeanFrameTime(AfrFramePacer* pacer, UINT gpu);
    // The current delay inserted on gpu's delay engine, after its present context (flags) and
    // before the next present.
    static void IssueDelay(AfrFramePacer* pacer, UINT gpu, UINT flags);
};

}  // namespace tdn
