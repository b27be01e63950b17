// The simulated GPU driver's cross-adapter side: the exports that the multi-GPU layer asks of
// the maker's drivers beside the adapter opens, and their control and observation.
//
// Every driver file exports them (the shim forwards here with the path it was loaded from):
// - QdxInitQopServices (null, record): record u32 +0 the interface version 0x10003, +72 the
//   64-slot table to fill. Each slot takes the GPU's device (the runtime-side device memory of
//   a device made on this driver, or null) and the module's driver record. Offered: 1-11, 16-18,
//   20-23, 25-29, 31-34, 36; the others stay null. Result 0, 1 for a failure made with
//   FailCall (the slots are logged as "QopTransfer", "QopCreateShared" ...), 2 for a record or
//   handle the driver does not know.
// - QopQueryAdapters10 (AdapterOpenInfo): completes the record's adapter information (driver
//   version year and minor, refresh rate) and puts the driver's own adapter services into
//   entries 0 and 1 of the record's adapter service table.
// - QopOpenAdapters10 (record): +0 the open-argument block, +8 u32 GPU mask, +16 one vendor
//   adapter handle per GPU out, +24 the adapter-service context out. Opens one adapter per GPU
//   of the mask (GPU g is the machine's GPU g), fills the block's five adapter functions.
// - QdxQueryTlsLookupTable (64-byte record): 0 and a TLS index in the first u32, or
//   0xFFFFFFFF when the driver has none.
//
// Resources across GPUs:
// - Slot 25 makes the resource of the layer's creation arguments (pointer at +96) in the block
//   at +104 for the allocation at +112 (logged "QopSlot28" with "flags" +20 and "mode" +28);
//   its handle (+88) is the block. With flag 0x10 at +20 it also gives the 16-byte shared
//   output: +184 a system-memory block (VirtualAlloc; the layer releases it) that names the
//   creation, +120 the resource's bytes. Slot 26 destroys what slot 25 made (+0 its handle).
// - Slot 16 accepts that output on another GPU ({+0 its low word, +20 its high word, +8 width,
//   +12 height}, the arguments at +96, the allocation at +104): the new resource shares the
//   first one's bytes, its object (+24 out) lives in the driver's memory, and slot 10 of that
//   GPU destroys it and frees the memory.
// - Slot 8 also maps a resource of one of the driver's devices (its runtime-side memory at
//   +24): the new handle names that resource for transfers; slot 10 releases it.
// - Slot 7 answers a resource's layout {+0 the resource; +8 out 240, the first buffer's size,
//   +16 that buffer: the row pitch of subresource 0 at +224; +24 out the subresource count,
//   +32 a buffer of that many u32: each subresource's byte offset}; a buffer given smaller
//   than its size is refused.
// Cross-GPU memory: a shared resource (slot 6) is a byte array of the size its description
// names (u64 at +0 of the 80-byte description). Transfers (slot 11) copy bytes between shared
// resources and the resources of the driver's devices (a handle that is a resource's
// runtime-side memory), whole subresources or a box of them, after both GPUs ran what they
// were given. The copy runs on the calling thread. A staging layout in the driver record
// (+80 u64 size, +88 u32 pitch; both 0: none) addresses a staging surface's rows in place of
// its own pitch; one larger than the surface is refused (2). With a transfer cost set for the
// called GPU (SetTransferCost), the copy then keeps that GPU's timeline busy for the bytes it
// moved ("QopTransferCost", real time) and the caller waits for it.
#pragma once

#include "simgpu/api.h"
#include "win32/win32.h"

#include <cstdint>
#include <string>
#include <vector>

namespace simgpu {

// The exports, as the driver files call them.
SIMGPU_API UINT QdxInitQopServices(void* handle, void* record);
SIMGPU_API HRESULT QopQueryAdapters10(void* openInfo);
SIMGPU_API HRESULT QopOpenAdapters10(void* record, const std::string& modulePath);
SIMGPU_API UINT QdxQueryTlsLookupTable(void* record);

// Back to the defaults (what Reset does for the adapter side): every answer of the adapter
// services zero, no driver version, TLS index allocated on first use, no shared resources.
SIMGPU_API void ResetQop();

// What QopQueryAdapters10 writes.
SIMGPU_API void SetDriverVersion(UINT year, UINT minor);
SIMGPU_API void SetRefreshRate(UINT hz);
// Adapter service entry 0: the GPU's capability record (108 bytes: capability flags first,
// requirement flags at +108 from the record start of the 416-byte query after the GPU index).
SIMGPU_API void SetGpuServiceCaps(unsigned gpu, UINT capabilityFlags, UINT requirementFlags);
// Adapter service entry 1: the configuration records received (the 304-byte records).
struct ServiceConfig {
    unsigned gpu;
    std::vector<uint8_t> bytes;
};
SIMGPU_API std::vector<ServiceConfig> ServiceConfigs();
// QdxQueryTlsLookupTable answers no index.
SIMGPU_API void SetNoVendorTls(bool none);

// Shared resources made through slot 6, live.
SIMGPU_API unsigned LiveSharedResources();
// The bytes of a shared resource by its driver handle; empty when unknown.
SIMGPU_API std::vector<uint8_t> SharedResourceBytes(UINT64 handle);
// Writes bytes into a shared resource (from its start); false when unknown or too long.
SIMGPU_API bool WriteSharedResource(UINT64 handle, const std::vector<uint8_t>& bytes);
// A staging surface made through slot 6 (description flag bit 0 at +16) has rows of its width in
// texels of its format (+0 width, +4 height, +8 depth, +12 format): box copies address its rows.

// Memory that is not the driver's own (a test's stand-in for another driver's resources) that
// transfers may name by handle: one byte block per subresource, rows of rowPitch bytes.
struct TransferSubresource {
    uint8_t* bytes = nullptr;
    size_t size = 0;
    UINT rowPitch = 0;
    UINT rows = 1;
};
SIMGPU_API void RegisterTransferMemory(UINT64 handle, unsigned gpu, UINT texel, std::vector<TransferSubresource> subs);
SIMGPU_API void UnregisterTransferMemory(UINT64 handle);
// The cost of slot 11's copies on GPU gpu's timeline, in picoseconds per byte moved (0, the
// default and what ResetQop restores: free).
SIMGPU_API void SetTransferCost(unsigned gpu, uint64_t picosecondsPerByte);
// Driver objects made from kernel handles or values (slots 2 and 22), live.
SIMGPU_API unsigned LiveQopSyncObjects();

// The display and the transfer engine:
// - Slot 29 ("QopSlot29") answers what the display can do for a surface: the capability bits
//   at +16 (bit 0 the hardware link, bit 1 the transfer engine, bit 2 the engine's extra call,
//   bit 3 variable refresh, bit 4 the intermediate copy first) and per GPU g an engine figure
//   at +32 + 4g and argument at +64 + 4g. Default: all zero (no hardware method).
// - Slot 31 ("QopSlot31") answers the called GPU's memory-use figure at +4 (default 0).
// - Slot 25 with flag bit 0 at +20 (its engine form: +0 GPU, +4 a non-zero figure, +24 the
//   argument) makes a GPU's transfer-engine handle (+88 out); slot 26 releases it; slot 27
//   ("QopSlot27") takes the engine's extra call.
// - Slot 1 ("QopMode") keeps the last mode set: 3 the hardware link, 6 the transfer engine,
//   0 no hardware transfer, 1 the software copy. In every mode a present that shows reaches
//   the display from whichever GPU makes it (the link and the engine carry the render GPU's
//   image; the software copies present on the display GPU).
struct DisplayQueryAnswer {
    UINT capabilities = 0;
    UINT figures[4] = {};
    UINT arguments[4] = {};
};
SIMGPU_API void SetDisplayQueryAnswer(const DisplayQueryAnswer& answer);
SIMGPU_API void SetUsageFigure(unsigned gpu, UINT figure);
// Engine handles slot 25 made and slot 26 did not release.
SIMGPU_API unsigned LiveEngineHandles();
SIMGPU_API UINT QopModeSet();

// Engines and frame pacing:
// - Slots 17 ("QopCreateEngine") and 18 ("QopDestroyEngine") make and remove one of the GPU's
//   engines of a kind ({+0 kind}; removing one not made answers 2). Kind 2 is the delay engine.
// - Slot 28 ("QopDelay", "value", "fine") inserts a delay on the GPU's delay engine ({+0 value,
//   +4 bit 0: in microseconds, else milliseconds}); 2 without a delay engine. The engine keeps a
//   time of its own: a delay starts when the engine is free, no earlier than the GPU's work
//   before it; waits and signals with flags 2 on that GPU run on the engine, so a signal made
//   after a delay stands at its end, and a wait on that object elsewhere ends no earlier.
// - Slot 34 ("QopPresentEvent", "flags", "mode", "surface") takes a present event for the
//   kernel driver ({+0 flags, +4 sync mode, +72 surface}).
struct InsertedDelay {
    unsigned gpu = 0;
    UINT value = 0;
    bool fine = false;
    uint64_t start = 0;  // on the GPU's delay engine, in the timelines' time
    uint64_t end = 0;
};
// The delays slot 28 ran, in the order they ran.
SIMGPU_API std::vector<InsertedDelay> InsertedDelays();
// Engines of a kind made on a GPU and not removed.
SIMGPU_API unsigned LiveEngines(unsigned gpu, UINT kind);

}  // namespace simgpu
