// The cross-GPU service table.
//
// Cross-GPU work (memory shared between GPUs, copies from one GPU's memory to another's,
// synchronisation objects that one GPU signals and another waits on) is done by the single-GPU
// drivers, each for its own GPU, through a 64-slot table that each driver hands out per GPU
// (QdxInitQopServices). The module puts one table of the same form in front of them: its slots
// keep one QopServiceSet per device (the Qop device handle), turn GPU indices and handle records
// into calls of the right GPU's driver table, create the kernel synchronisation objects that
// several GPUs share, and answer "not supported" where the module has nothing to offer.
//
// Every slot takes (Qop device handle, record) and returns 0 success, 1 out of memory, 2 bad
// argument or 3 not supported; slots without a result return 0. Records are zero-filled by the
// caller before the fields are set; fields are named by byte offset below. A driver slot n of
// GPU g is slot n of g's driver table, called with g's device handle and a zero-filled driver
// record of kQopDriverRecordSize bytes. A driver's non-zero result is passed back unchanged.
#pragma once

#include "base/heap.h"
#include "ddi/d3d10umddi.h"
#include "ddi/d3dddi_sync.h"
#include "ddi/d3dkmthk.h"

namespace tdn {

class VendorDriverSet;
struct AdapterInfo;
struct KmdTopology;

constexpr UINT kQopSlots = 64;

// Results of the table.
enum : UINT {
    kQopOk = 0,
    kQopNoMemory = 1,
    kQopBadArgument = 2,
    kQopNotSupported = 3,
};

typedef UINT(APIENTRY* PFN_QOP_SERVICE)(void* handle, void* record);

// The module's table, in the form the adapter keeps and the device calls.
struct QopServiceTable {
    PFN_QOP_SERVICE Slots[kQopSlots];
};
static_assert(sizeof(QopServiceTable) == 512, "64 slots");

// The same form as one GPU's single-GPU driver fills it.
struct QopGpuServiceTable {
    PFN_QOP_SERVICE Slots[kQopSlots];
};
static_assert(sizeof(QopGpuServiceTable) == 512, "64 slots");

// The driver record handed to every driver slot.
constexpr SIZE_T kQopDriverRecordSize = 512;

// The single-GPU driver's export that fills a GPU's table: called with a null handle and a
// record whose first u32 is the interface version and whose u64 at byte 72 points to the table.
typedef UINT(APIENTRY* PFN_QDX_INIT_QOP_SERVICES)(void* handle, void* record);
constexpr UINT kQopInterfaceVersion = 0x10003;
constexpr SIZE_T kQopInitRecordSize = 128;
constexpr SIZE_T kQopInitTableOffset = 72;

// The slots of the module's table by name.
enum QopSlot : UINT {
    kQopInit = 0,
    kQopDestroy = 1,
    kQopCreateSync = 4,
    kQopDestroySync = 5,
    kQopSyncWait = 6,
    kQopSyncSignal = 7,
    kQopCreateSharedGpuResource = 8,
    kQopMapDdiResource = 9,
    kQopMapGpuResource = 10,
    kQopDestroyResource = 11,
    kQopUnmapResource = 12,
    kQopTransferResource = 13,
    kQopGetShaderInfo = 14,
    kQopCreateEngine = 20,
    kQopDestroyEngine = 21,
    kQopGetContextHandle = 22,
    kQopOpenSync = 24,
    kQopLoadDevice = 31,
    kQopUnloadDevice = 32,
    kQopMapGpuSync = 33,
    kQopUnmapGpuSync = 34,
    kQopGetResourceLayout = 41,
};

// Handle record types.
enum : UINT {
    kQopHandleCreated = 0,  // made by the layer (slot 8)
    kQopHandleWrapped = 1,  // a given per-GPU handle (slot 10)
    kQopHandleMapped = 2,   // another GPU's resource mapped on Gpu (slot 9)
    kQopHandleSlot28 = 4,   // made by slot 28
};

// The handle that the resource slots hand out (an aligned private-heap block).
struct QopHandleRecord {
    UINT Gpu;       // the GPU on which the handle is valid
    UINT OwnerGpu;  // the GPU that holds the memory
    UINT64 Handle;  // the driver's handle
    UINT Type;
};

// What slots 4 and 24 hand out (an aligned private-heap block).
struct CrossGpuSyncRecord {
    D3DKMT_HANDLE KernelHandle;  // 0 for kind 4
    void* GpuObjects[4];         // each GPU's driver object, null where none
    UINT Kind;
    UINT MadeBySync2;            // the kernel object came from the Sync2 callback
    UINT64 Value;                // kind 4: the value the drivers make their objects from
    UINT Opened;                 // made by slot 24: the kernel object belongs to someone else
    const UINT64* FenceValue;    // kind 6: the CPU-visible value of the monitored fence, else null
};

// Slot 4's record: +0 maximum count, +4 initial flag, +8 out record, +16 kind, +20 excluded
// GPUs, +24 initial fence value (kinds 5 and 6), +80 event handle (kind 3) or value (kind 4),
// +88 out: the CPU-visible fence value's address (kind 6).
constexpr SIZE_T kQopCreateSyncRecordBytes = 96;

// Sync kinds of slot 4.
enum : UINT {
    kQopSyncMutex = 1,
    kQopSyncSemaphore = 2,
    kQopSyncCpuNotification = 3,
    kQopSyncValue = 4,
    kQopSyncFence = 5,
    kQopSyncMonitoredFence = 6,
};

// The per-device state behind a Qop device handle.
class QopServiceSet : public HeapObject {
public:
    QopServiceSet() = default;
    virtual ~QopServiceSet() = default;

    QopServiceSet(const QopServiceSet&) = delete;
    QopServiceSet& operator=(const QopServiceSet&) = delete;

    // Slot 0.
    static UINT Init(void* record);

    VendorDriverSet* Drivers = nullptr;
    UINT GpuCount = 0;
    void* GpuDevices[4] = {};
    QopGpuServiceTable GpuTables[4] = {};
    HANDLE RuntimeDevice = nullptr;
    PFND3DDDI_CREATESYNCHRONIZATIONOBJECTCB CreateSyncCb = nullptr;
    PFND3DDDI_DESTROYSYNCHRONIZATIONOBJECTCB DestroySyncCb = nullptr;
    PFND3DDDI_CREATESYNCHRONIZATIONOBJECT2CB CreateSync2Cb = nullptr;
};

// Writes the module's form of the table.
void FillQopServiceTable(QopServiceTable* table);

// Asks GPU g's driver module for its table: 3 when the module or its export is missing, else
// the export's result.
UINT InitGpuQopServices(QopServiceSet* set, UINT g);

// After the single-GPU driver's adapter query, with two or more GPUs: a missing link kind is
// derived from the first two GPUs' chip families (unless the topology mode is 1), and the
// high-performance and low-power GPUs get their defaults where the kernel driver gave none.
void FixupQopAdapterLinks(AdapterInfo* info, const KmdTopology* topology);

}  // namespace tdn
