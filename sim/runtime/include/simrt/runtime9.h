// The simulated Direct3D 9 runtime: loads a user-mode driver by name, calls its OpenAdapter
// with any Interface and Version, and from then on reaches the driver only through the
// adapter functions it filled (GetCaps, CreateDevice, CloseAdapter) and the device functions
// CreateDevice filled. Everything the driver asks of the runtime is served and recorded, and
// every callback can be made to fail.
//
// Adapter callbacks (hAdapter: the runtime's own adapter record):
// - pfnQueryAdapterInfoCb, and pfnQueryAdapterInfoCb2 of the driver-private type: gdi32's
//   D3DKMTQueryAdapterInfo on the adapter opened from the display name (E_FAIL without it).
// - pfnQueryAdapterInfoCb2 of the registry type: answered FAIL (E_FAIL); only recorded.
// - pfnGetMultisampleMethodListCb: one method of 1 sample.
// Device callbacks: the table handed to CreateDevice is exactly as long as the device's
// Version makes the runtime's table (CallbackTableBytes), in its own heap block, so that a
// driver reading past it is caught. pfnAllocateCb records the resource-level private data
// and answers a kernel resource handle; pfnCreateOverlayCb records the overlay private data
// and answers a kernel overlay handle; pfnEscapeCb records the packet and answers S_OK; the
// others that the table holds answer S_OK or E_NOTIMPL and are recorded.
// pfnCreateContextCb makes a context on the node its EngineAffinity names (NodeOrdinal when
// none is set) with a command buffer, an allocation list and a patch list of the sizes set
// in the options; pfnRenderCb records the commands, the allocation handles and every context
// it names (hContext and the broadcast contexts), runs the commands on each context's node on
// the allocations of its list (simgpu::Execute9), and hands the context's buffers back;
// pfnDestroyContextCb frees the context; pfnPresentCb records the source and destination
// allocations and the context's node, and shows the source on that node's scanout. Unknown
// contexts: E_INVALIDARG. pfnAllocateCb makes the memory of each allocation whose private data
// the simulated driver describes (simgpu::DescribeAllocation9), at its start or after a 64-byte
// record whose last word has bit 0 set (a shared primary's header); pfnDeallocateCb records the
// handles and frees their memory, and every allocation made for the resource it names. pfnCreateContextVirtualCb makes a context without buffers
// (submissions name it); synchronisation objects get a handle each. pfnLockCb answers the memory of the allocation handle (when
// none was made: lockBytes, made at the handle's first lock); pfnUnlockCb is recorded (size: the first handle). pfnSubmitCommandCb
// records the command address and length, the node of every broadcast context (each must be
// live) and the written primaries. pfnSetDisplayModeCb records the primary's allocation and
// answers the attribute set (SetDisplayModeAttribute); pfnUpdateOverlayCb and pfnFlipOverlayCb
// record the kernel overlay (which must be alive: E_INVALIDARG otherwise), the allocation and
// the private data; pfnOfferAllocations2Cb records the handles; pfnReclaimAllocations2Cb and
// pfnReclaimAllocations3Cb need a live paging queue, answer what SetDiscarded says per handle
// (a discarded flag, or D3DDDI_RECLAIM_RESULT_DISCARDED / _OK) and the queue's next fence.
#pragma once

#include "ddi/d3dumddi.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace simrt {

struct Runtime9Options {
    std::string module = "zuvtdn64.dll";  // a file name searched by the loader, or a Windows path
    // When set, the adapter is opened through this entry instead of a loaded module.
    std::function<HRESULT(D3DDDIARG_OPENADAPTER*)> openAdapter;
    UINT adapterInterface = 9;
    UINT adapterVersion = 0x9001;
    bool offerQueryAdapterInfoCb2 = true;
    std::u16string displayName = u"\\\\.\\DISPLAY1";
    UINT commandBufferBytes = 4096;
    UINT allocationListEntries = 64;
    UINT patchListEntries = 64;
    UINT lockBytes = 4096;
    // MapGpuVirtualAddressCb answers E_PENDING (the mapping completes when its paging fence is
    // reached) instead of S_OK.
    bool mapPending = false;
};

// One submission pfnRenderCb received, once per context it named.
struct Render9 {
    HANDLE context = nullptr;
    UINT node = 0;  // the node the context was made on
    std::vector<uint8_t> commands;
    std::vector<D3DKMT_HANDLE> allocations;
    std::vector<UINT> patches;  // the patch list, 6 words per entry
    HRESULT executed = S_OK;  // the node's run of the commands (simgpu::Execute9)
    DWORD thread = 0;         // the calling thread
};

// One callback the driver made.
struct Callback9 {
    std::string name;     // "QueryAdapterInfoCb", "AllocateCb", "EscapeCb" ...
    HANDLE handle = nullptr;  // the first argument
    HRESULT result = S_OK;
    UINT size = 0;        // the private-data or packet size
    std::vector<uint8_t> bytes;  // the private data, packet or the query's answer
    HANDLE device = nullptr;     // the escape's hDevice
    // The nodes the call named: of its contexts or paging queue, in order; an escape's target
    // node (word 3 of the packet).
    std::vector<UINT> nodes;
    // The allocation handles the call named (an escape's: the words at bytes 212, 216, 220, 232,
    // 236 and 244 of the packet, as far as it holds them; synchronisation: the objects).
    std::vector<D3DKMT_HANDLE> handles;
};

// One present pfnPresentCb received.
struct Present9 {
    HANDLE context = nullptr;
    UINT node = 0;
    D3DKMT_HANDLE source = 0;
    D3DKMT_HANDLE destination = 0;
    HRESULT shown = S_OK;  // the source on the node's scanout (E_INVALIDARG: no image memory)
    DWORD thread = 0;      // the calling thread
};

// One submission pfnSubmitCommandCb received.
struct Submission9 {
    UINT64 commands = 0;
    UINT length = 0;
    std::vector<UINT> nodes;  // of the broadcast contexts, in order
    std::vector<D3DKMT_HANDLE> primaries;
};

class Runtime9 {
  public:
    explicit Runtime9(Runtime9Options options = Runtime9Options());
    // Destroys the device, closes the adapter and frees the module when they are still there.
    ~Runtime9();
    Runtime9(const Runtime9&) = delete;
    Runtime9& operator=(const Runtime9&) = delete;

    HRESULT LoadModule();  // LoadLibraryA + GetProcAddress of OpenAdapter
    HRESULT OpenAdapter();
    HRESULT GetCaps(UINT type, void* data, UINT size);
    // CreateDevice with the runtime's device handle and a callback table of the version's size.
    HRESULT CreateDevice(UINT version, UINT flags = 0);
    HRESULT DestroyDevice();
    HRESULT CloseAdapter();
    // E_FAIL while the adapter is open (its close failed): the module stays loaded until then.
    HRESULT FreeModule();

    // Bytes of the runtime's device callback table at an interface version.
    static UINT CallbackTableBytes(UINT version);

    const D3DDDIARG_OPENADAPTER& OpenArgs() const { return openArgs_; }
    const D3DDDI_ADAPTERFUNCS& AdapterFuncs() const { return adapterFuncs_; }
    const D3DDDI_DEVICEFUNCS& DeviceFuncs() const { return deviceFuncs_; }
    HANDLE Device() const { return device_; }
    HANDLE RuntimeAdapter() const;
    HANDLE RuntimeDevice() const;
    const D3DDDI_ADAPTERCALLBACKS& AdapterCallbacks() const { return adapterCallbacks_; }
    HMODULE Module() const { return module_; }
    bool AdapterOpen() const { return adapterOpen_; }

    std::vector<Callback9> Callbacks() const;
    unsigned CallbackCount(const std::string& name) const;
    void ClearCallbacks();
    // Every render, in order (cleared with the callbacks).
    std::vector<Render9> Renders() const;
    std::vector<Present9> Presents() const;
    std::vector<Submission9> Submissions() const;
    // The memory locks of the allocation handle reached (empty when it was never locked).
    std::vector<uint8_t> Memory(D3DKMT_HANDLE allocation) const;
    // The contexts alive now, with their nodes.
    std::vector<std::pair<HANDLE, UINT>> Contexts() const;
    // What QueryResidencyCb answers for a handle (default 1, resident) and whether
    // ReclaimAllocationsCb reports its contents discarded (default not).
    void SetResidency(D3DKMT_HANDLE allocation, UINT status);
    void SetDiscarded(D3DKMT_HANDLE allocation, bool discarded);
    // What SetDisplayModeCb answers as the primary's private format attribute (default 0).
    void SetDisplayModeAttribute(UINT attribute);
    // The paging queues alive now, with their nodes.
    std::vector<std::pair<D3DKMT_HANDLE, UINT>> PagingQueues() const;
    // Every call of a callback (its name as recorded: "RenderCb", "LockCb" ...) waits this long
    // before it runs; 0 again at once.
    void SlowCallback(const std::string& name, unsigned milliseconds);
    // The next `count` calls of a callback, after `skip` that run normally, answer hr.
    void FailCallback(const std::string& name, unsigned skip = 0, unsigned count = 1, HRESULT hr = E_FAIL);

    struct Impl;

  private:
    Runtime9Options options_;
    HMODULE module_ = nullptr;
    PFND3DDDI_OPENADAPTER open_ = nullptr;
    D3DDDI_ADAPTERCALLBACKS adapterCallbacks_{};
    D3DDDI_ADAPTERFUNCS adapterFuncs_{};
    D3DDDIARG_OPENADAPTER openArgs_{};
    bool adapterOpen_ = false;
    D3DDDI_DEVICEFUNCS deviceFuncs_{};
    HANDLE device_ = nullptr;
    std::unique_ptr<Impl> impl_;
};

}  // namespace simrt
