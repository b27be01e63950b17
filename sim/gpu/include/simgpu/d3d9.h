// The simulated GPU driver's Direct3D 9 side: the driver files zuvu9p64.dll (the older vendor
// driver with its group exports), zuvumd64.dll and qelxn64.dll (the new-generation driver,
// one copy per GPU) forward their exports here with the path they were loaded from, which
// chooses the GPU (SetGpuForModulePath).
//
// Exports:
// - OpenAdapter (args): one adapter on the file's GPU: writes args->hAdapter, the three adapter
//   functions and DriverVersion (SetDriverVersion9); queries the adapter information through
//   the callbacks it was given (args->pAdapterCallbacks with the hAdapter it was given) and
//   logs the bytes it received.
// - QopQueryAdapters9 (1648-byte open record): the record's version must be 0x10003; fills
//   the 256-byte single-adapter table at +1640 (SetSingleAdapterServices9).
// - QopOpenAdapters9 (224-byte request): one adapter per GPU of the mask (GPU g is the
//   machine's GPU g), each opened as OpenAdapter opens it with the request's argument block;
//   handles into the request's array, the group value (a live group) at +24. Mask 1 on a
//   linked group is one adapter for all.
// - QdxInitQopAdapterServices (null, 216-byte record): u32 0x10003 at 0, at +8 the 416-byte
//   adapter-service table to fill (entries 0 and 1).
// Adapter functions: GetCaps answers per GPU (formats, quality levels, other types by bytes;
// a pData shorter than the answer is refused), CreateDevice makes a small device, CloseAdapter.
// The device: CreateResource calls pfnAllocateCb with resource-level private data of the set
// size (bytes 0x40 + i) and one allocation whose private data (62 words, word 0 their size)
// says what its memory holds (words 12-15: width, height, format, bytes: width x height x 4 for
// the formats 21, 22 and 32, else a buffer of Width bytes); DestroyResource frees it through
// pfnDeallocateCb. SetRenderTarget, SetTexture (stage 0), SetStreamSource (stream 0),
// SetViewport and SetPixelShaderConst (register 0) keep the state the draws read; Clear
// (the whole target), DrawPrimitive (triangle lists and strips of simgpu::Vertex), Blt, and
// Unlock (the locked bytes, so that every node's copy gets them) are written as commands into
// the context's buffers with their allocation list and handed over through pfnRenderCb when the
// buffers are full, at Flush, Lock, Present and DestroyDevice; Lock answers pfnLockCb's memory;
// Present renders what is pending, then calls pfnPresentCb with the source's allocation; CreateOverlay calls pfnCreateOverlayCb with
// overlay private data of the set size; CreateDevice makes one escape through pfnEscapeCb
// naming the device; DestroyDevice destroys the device's context when it made one.
// Second callback forms: an adapter whose kernel driver answered the WDDM 2 interface (flags
// bit 9 at byte 2140, version 0x2000 or more at byte 2224 of the adapter information) makes
// devices that, when the device's Version is 0x5002 or more and the runtime's table holds them,
// lock, unlock and free through pfnLock2Cb, pfnUnlock2Cb and pfnDeallocate2Cb, signal and wait
// through the second and GPU forms (SignalNow9, WaitNow9), and make one paging queue per node
// with the device (a failed one fails CreateDevice). Every call is logged (the simgpu call log) and any entry fails on request
// (FailCall with the names "OpenAdapter", "QopQueryAdapters9", "QopOpenAdapters9",
// "QdxInitQopAdapterServices", "GetCaps9", "CreateDevice9", "CloseAdapter9", "CreateResource9",
// "CreateOverlay9").
#pragma once

#include "ddi/d3dumddi.h"
#include "simgpu/api.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace simgpu {

SIMGPU_API HRESULT OpenAdapter9(D3DDDIARG_OPENADAPTER* args, const std::string& modulePath);
SIMGPU_API HRESULT QopQueryAdapters9(void* openRecord);
SIMGPU_API HRESULT QopOpenAdapters9(void* request, const std::string& modulePath);
SIMGPU_API HRESULT QdxInitQopAdapterServices(void* handle, void* record, const std::string& modulePath);

// Back to the defaults: every GPU with the formats {21, 22, 23} (operations 1, flip and blit
// types 0xFF), quality levels 4, type 51 bits 3; GetCaps present; DriverVersion 0x9001;
// adapter information asked as 2400 bytes; no private data; an empty single-adapter table.
SIMGPU_API void Reset9();

SIMGPU_API void SetFormats9(unsigned gpu, const std::vector<FORMATOP>& formats);
SIMGPU_API void SetQualityLevels9(unsigned gpu, UINT levels);
// The answer of another type (51 among them), copied to pData; for type 3 a format count
// that overrides the list's.
SIMGPU_API void SetCaps9(unsigned gpu, UINT type, const std::vector<uint8_t>& bytes);
// The adapters offer no GetCaps entry.
SIMGPU_API void SetNoGetCaps9(bool none);
SIMGPU_API void SetDriverVersion9(UINT version);
SIMGPU_API void SetSingleAdapterServices9(const std::vector<uint8_t>& bytes);
// The vendor's cross-node service of the single adapter, as the bytes of the single-adapter
// table (register, unregister, run; logged as "NodeServiceRegister9", "NodeServiceUnregister9"
// and "NodeServiceRun9" with the allocation at byte 8 of the request, each failable).
SIMGPU_API std::vector<uint8_t> NodeServiceTable9();
// Calls hook `hook` of the block the last registration gave, with the vendor device's runtime
// device: E_FAIL without a registration, E_NOTIMPL for an empty slot.
SIMGPU_API HRESULT CallNodeHook9(unsigned hook, void* request);
// The size of the adapter-information query each adapter makes (2400 + records).
SIMGPU_API void SetAdapterInfoQuerySize9(UINT bytes);
// Private data of the device's resources and overlays.
SIMGPU_API void SetPrivateDataSizes9(UINT resourceBytes, UINT overlayBytes);

// The adapter-information bytes each adapter received, in order.
struct AdapterInfoSeen9 {
    unsigned gpu = 0;
    uint64_t adapter = 0;  // the adapter's id
    HRESULT result = S_OK;
    std::vector<uint8_t> bytes;
};
SIMGPU_API std::vector<AdapterInfoSeen9> AdapterInfoSeen();
// Every live adapter queries the adapter information again.
SIMGPU_API void QueryAdapterInfoNow9();
// Every live adapter asks the runtime a registry query (pfnQueryAdapterInfoCb2, a record
// whose bytes would also read as a kernel block) and the multisample methods. Per adapter
// three results: the query's, S_OK when the record came back with only its status word
// changed (E_FAIL otherwise), the multisample list's.
SIMGPU_API std::vector<HRESULT> AskRuntimeNow9();
SIMGPU_API unsigned LiveAdapters9();
SIMGPU_API unsigned LiveDevices9();
// Every live device renders the commands: at its first render it makes its context through
// pfnCreateContextCb, then writes the commands into the context's command buffer and one
// allocation-list entry per resource it holds, calls pfnRenderCb ("Render9", failable) and
// takes the buffers the runtime answers. A result per device, in creation order.
SIMGPU_API std::vector<HRESULT> RenderNow9(const std::vector<uint8_t>& commands);
// The nodes each device's adapter drives (the linked persona: one adapter for a linked group):
// a device makes a context per node and renders on node 0's with every node's context as a
// broadcast context. 1 (the default): one context, no broadcast.
SIMGPU_API void SetNodes9(unsigned nodes);
// Device entries the driver leaves null in the runtime's table, by their logged names
// ("Clear9", "DrawPrimitive9", "Blt9", "Lock9", "Unlock9", "PresentEntry9", "Flush9",
// "SetRenderTarget9", "SetTexture9", "SetStreamSource9", "SetViewport9",
// "SetPixelShaderConst9", "CreateResource9", "CreateOverlay9"), for devices made from now on.
SIMGPU_API void SetMissingEntries9(const std::vector<std::string>& names);
// Every live device presents its first resource through pfnPresentCb from node 0's context
// ("Present9", failable; E_FAIL without a resource). A result per device.
SIMGPU_API std::vector<HRESULT> PresentNow9();
// Every live device writes the bytes into its first resource: pfnLockCb, a copy to the answered
// address (the runtime's memory must hold them), pfnUnlockCb ("Write9", failable).
SIMGPU_API std::vector<HRESULT> WriteNow9(const std::vector<uint8_t>& bytes);
// Every live device submits `length` command bytes at a GPU address through
// pfnSubmitCommandCb with every node's context as a broadcast context ("Submit9", failable).
SIMGPU_API std::vector<HRESULT> SubmitNow9(uint64_t address, UINT length);
// ---------------------------------------------------------------------------------------
// The GPU under the Direct3D 9 driver
// ---------------------------------------------------------------------------------------
// The GPU's view of one allocation: the memory the kernel side keeps for it and what it holds.
struct Surface9 {
    uint8_t* bytes = nullptr;
    size_t size = 0;
    UINT width = 0, height = 0;
    UINT format = 0;  // 21 A8R8G8B8, 22 X8R8G8B8, 32 A8B8G8R8; others (0: a buffer) are no image
};
using SurfaceOf9 = std::function<Surface9(D3DKMT_HANDLE)>;
// What the driver's allocation private data says of the memory to make (width, height, format,
// bytes); false when the data is not the driver's or asks for no memory.
SIMGPU_API bool DescribeAllocation9(const void* data, UINT size, Surface9* out);
// Runs a command buffer the driver wrote on `node`: uploads, clears, draws (the 10/11 device's
// rasteriser: out = colour * texel + constant) and blits (nearest scaling, format conversion),
// each naming its resources by index into `allocations`, whose memory `surfaceOf` finds.
// Logged as "Execute9" (node, bytes, commands run, pixels drawn; failable). A record that is
// malformed, names an entry the list lacks, an allocation without memory or a surface its
// memory cannot hold ends the run with E_INVALIDARG; what ran before stays.
SIMGPU_API HRESULT Execute9(unsigned node, const uint8_t* commands, size_t length,
                            const std::vector<D3DKMT_HANDLE>& allocations, const SurfaceOf9& surfaceOf);
// Shows an image surface on a GPU's scanout (Scanout, LastScanout), logged as "ScanOut9".
SIMGPU_API HRESULT ScanOut9(unsigned gpu, const Surface9& surface);

// ---------------------------------------------------------------------------------------
// The linked persona: what the vendor's device asks of a linked adapter's nodes
// ---------------------------------------------------------------------------------------
// One entry of a render's patch list (24 bytes): the allocation-list index, the slot word
// (kind: bits 10-17), the driver word (bit 0 with a node in bits 1-6; bit 7), the offset word.
struct PatchEntry9 {
    UINT allocationIndex = 0;
    UINT slot = 0;
    UINT driver = 0;
    UINT offset = 0;
    UINT reserved[2] = {};
};
static_assert(sizeof(PatchEntry9) == 24, "a patch entry");
// Patch entries every render writes into the context's patch list (those whose index the
// render's allocation list holds); none by default.
SIMGPU_API void SetPatchEntries9(const std::vector<PatchEntry9>& entries);
// Every live device makes a paging queue per index (empty: one per node, index = node) through
// pfnCreatePagingQueueCb and makes its resources resident on each through pfnMakeResidentCb
// ("PagingQueues9", failable); DestroyDevice destroys them. A result per device.
SIMGPU_API std::vector<HRESULT> PagingQueuesNow9(const std::vector<UINT>& indices = {});
// Every live device sends the packet through pfnEscapeCb naming its runtime device, with its
// first resource's allocation handle at `allocationAt` when the packet holds 4 bytes there
// ("Escape9", failable).
SIMGPU_API std::vector<HRESULT> EscapeNow9(const std::vector<uint8_t>& packet, size_t allocationAt);
// Every live device signals or waits for one object on node 0's context ("Signal9", "Wait9",
// failable). On the second forms a signal is pfnSignalSynchronizationObject2Cb on node 0's
// context, then pfnSignalSynchronizationObjectFromGpu2Cb on every node's context with the next
// fence value; a wait is pfnWaitForSynchronizationObject2Cb, then
// pfnWaitForSynchronizationObjectFromGpuCb on node 0's context for the last value signalled.
SIMGPU_API std::vector<HRESULT> SignalNow9(D3DKMT_HANDLE object);
SIMGPU_API std::vector<HRESULT> WaitNow9(D3DKMT_HANDLE object);
// Every live device sets the display mode of its first resource through pfnSetDisplayModeCb
// after handing over what it wrote ("DisplayMode9", failable); per device the attribute the
// runtime answered, and a result.
SIMGPU_API std::vector<HRESULT> DisplayModeNow9(std::vector<UINT>* attributes);
// Every live device asks the residency of its resources (pfnQueryResidencyCb, "Residency9"),
// offers them (pfnOfferAllocationsCb, priority 1, "Offer9") or reclaims them
// (pfnReclaimAllocationsCb, "Reclaim9"); per device the statuses or the discarded flags in the
// order of its resources, and a result.
SIMGPU_API std::vector<HRESULT> ResidencyNow9(std::vector<std::vector<UINT>>* status);
SIMGPU_API std::vector<HRESULT> OfferNow9();
SIMGPU_API std::vector<HRESULT> ReclaimNow9(std::vector<std::vector<BOOL>>* discarded);
// The allocation handle the runtime (or the layer between) gave each live device's first
// resource (0 without one).
SIMGPU_API std::vector<D3DKMT_HANDLE> FirstAllocations9();
// The vendor's cross-node service asks the registered device's hook 0 to repeat a 240-byte
// request naming the device's first resource (its allocation at byte 8) on every node; each
// repetition reaches the service's run slot (logged "NodeServiceRun9" with the allocation).
SIMGPU_API HRESULT NodeRequestNow9();
// The service asks hook 1 to map the first resource, made on `sourceNode`, at one virtual
// address on every other node: `pages` 4096-byte pages, base 0 (reserve first). The address
// the hook answered goes to *address.
SIMGPU_API HRESULT MapOnNodesNow9(UINT sourceNode, UINT64 pages, D3DGPU_VIRTUAL_ADDRESS* address);

// The runtime-side handle each live adapter was opened with (in open order).
SIMGPU_API std::vector<HANDLE> RuntimeAdapterHandles9();

}  // namespace simgpu
