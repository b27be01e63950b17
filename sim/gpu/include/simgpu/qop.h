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

}  // namespace simgpu
