// The driver's runtime callbacks on demand, the private data of its presents and resources of
// two allocations.
#include "simgpu/vendor_callbacks.h"

#include "internal.h"

#include <array>
#include <utility>
#include <mutex>

namespace simgpu {

namespace {

// Guards the settings and counters below. It is not held while a runtime callback runs.
std::mutex gLock;
std::array<std::vector<uint8_t>, kMaxGpus> gPresentData;
bool gTwoAllocations = false;
unsigned gNotRestored = 0;
// Requests not yet carried out, per GPU; RunAllocationRequests takes them and sets the slot back
// to 0.
std::array<unsigned, kMaxGpus> gDrawAllocations{};
// Totals over all GPUs, kept until ResetVendorCallbacks.
DrawAllocations gDrawResults;

using Entry = HRESULT(APIENTRY*)(HANDLE, void*);

// The callback tables and runtime handle of GPU g's first live device (all null without one).
struct DeviceTables {
    const D3DDDI_DEVICECALLBACKS* kt = nullptr;
    const DXGI_DDI_BASE_CALLBACKS* dxgi = nullptr;
    HANDLE rtDevice = nullptr;
};
// Copies the pointers out under the registry lock, so the callbacks themselves are called after it
// is released.
DeviceTables FirstDevice(unsigned gpu) {
    detail::Registry& r = detail::Reg();
    std::lock_guard<std::mutex> g(r.lock);
    for (const detail::Device* d : r.devices) {
        if (d->gpu == gpu) return {d->kt, d->dxgi, d->rtDevice.handle};
    }
    return {};
}

// Entry `entry` of GPU g's first live device's table (kernel thunks or DXGI), with the device's
// runtime handle.
CallbackReply CallTable(unsigned gpu, UINT entry, void* args, bool dxgi) {
    CallbackReply reply;
    const DeviceTables t = FirstDevice(gpu);
    const void* table = dxgi ? static_cast<const void*>(t.dxgi) : static_cast<const void*>(t.kt);
    // The tables are treated as plain arrays of function pointers, so their size divided by the
    // pointer size gives the number of valid indexes.
    constexpr UINT kKtEntries = sizeof(D3DDDI_DEVICECALLBACKS) / sizeof(void*);
    constexpr UINT kDxgiEntries = sizeof(DXGI_DDI_BASE_CALLBACKS) / sizeof(void*);
    // A missing device, an index past the table or an empty slot leaves sent false, which tells a
    // call never made from one that returned a failure.
    if (!table || entry >= (dxgi ? kDxgiEntries : kKtEntries)) return reply;
    const auto fn = reinterpret_cast<Entry>(static_cast<void* const*>(table)[entry]);
    if (!fn) return reply;
    reply.sent = true;
    reply.result = fn(t.rtDevice, args);
    return reply;
}

}  // namespace

CallbackReply CallKernelCallback(unsigned gpu, UINT entry, void* args) { return CallTable(gpu, entry, args, false); }
CallbackReply CallDxgiCallback(unsigned gpu, UINT entry, void* args) { return CallTable(gpu, entry, args, true); }

// The packet's own bytes are passed, so anything the callback writes there is visible to the
// caller afterwards. Its size stays as it was, and an empty packet goes out as a null pointer with
// size 0.
CallbackReply SendEscape(unsigned gpu, std::vector<uint8_t>& packet) {
    CallbackReply reply;
    const DeviceTables t = FirstDevice(gpu);
    if (!t.kt || !t.kt->pfnEscapeCb) return reply;
    D3DDDICB_ESCAPE e = {};
    e.hDevice = t.rtDevice;
    e.pPrivateDriverData = packet.empty() ? nullptr : packet.data();
    e.PrivateDriverDataSize = UINT(packet.size());
    reply.sent = true;
    reply.result = t.kt->pfnEscapeCb(nullptr, &e);
    return reply;
}

void SetPresentPrivateData(unsigned gpu, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> g(gLock);
    // The modulo keeps the index inside the array: GPU kMaxGpus shares the slot of GPU 0.
    gPresentData[gpu % kMaxGpus] = bytes;
}

unsigned PresentDataNotRestored() {
    std::lock_guard<std::mutex> g(gLock);
    return gNotRestored;
}

void SetTwoAllocationsPerResource(bool two) {
    std::lock_guard<std::mutex> g(gLock);
    gTwoAllocations = two;
}

void RequestAllocationsInDraw(unsigned gpu, unsigned count) {
    std::lock_guard<std::mutex> g(gLock);
    // Requests add up until they are taken: 2 and then 3 make 5.
    gDrawAllocations[gpu % kMaxGpus] += count;
}

DrawAllocations AllocationsInDraws() {
    std::lock_guard<std::mutex> g(gLock);
    return gDrawResults;
}

namespace detail {

// Carries out the GPU's outstanding requests by allocating and at once freeing on behalf of an
// existing resource. Requests are already taken when the later checks run, so they are dropped if
// a callback is missing or no resource fits.
void RunAllocationRequests(Device* dev) {
    unsigned count = 0;
    {
        std::lock_guard<std::mutex> g(gLock);
        // Reads and clears in one step under the lock, so two callers cannot carry out the same
        // requests.
        std::swap(count, gDrawAllocations[dev->gpu % kMaxGpus]);
    }
    if (count == 0 || !dev->kt || !dev->kt->pfnAllocateCb || !dev->kt->pfnDeallocateCb) return;
    const Resource* newest = nullptr;
    {
        std::lock_guard<std::mutex> g(dev->objectsLock);
        for (const auto& [memory, object] : dev->objects) {
            const Resource* r = object->resource.get();
            // The highest id wins among resources that have an allocation and were not opened from
            // elsewhere.
            if (r && r->allocated && !r->opened && (!newest || r->id > newest->id)) newest = r;
        }
    }
    if (!newest) return;
    for (unsigned i = 0; i < count; ++i) {
        // A fresh copy for each round, so a callback that writes into the data does not change the
        // resource's own bytes.
        std::vector<uint8_t> data = newest->privateData;
        D3DDDI_ALLOCATIONINFO info{};
        info.pPrivateDriverData = data.data();
        info.PrivateDriverDataSize = UINT(data.size());
        D3DDDICB_ALLOCATE alloc{};
        alloc.hResource = newest->rt.handle;
        alloc.NumAllocations = 1;
        alloc.pAllocationInfo = &info;
        HRESULT hr = dev->kt->pfnAllocateCb(dev->rtDevice.handle, &alloc);
        if (SUCCEEDED(hr)) {
            D3DDDICB_DEALLOCATE d{};
            d.hResource = newest->rt.handle;
            d.NumAllocations = 1;
            // The allocate callback fills in this handle, which serves as a list of one.
            d.HandleList = &info.hAllocation;
            hr = dev->kt->pfnDeallocateCb(dev->rtDevice.handle, &d);
        }
        std::lock_guard<std::mutex> g(gLock);
        // hr holds the deallocation's result if the allocation succeeded, so a failure of either
        // counts as failed. Three requests with one refused allocation add 2 to freed and 1 to
        // failed.
        ++(SUCCEEDED(hr) ? gDrawResults.freed : gDrawResults.failed);
    }
}

std::vector<uint8_t> PresentPrivateDataOf(unsigned gpu) {
    std::lock_guard<std::mutex> g(gLock);
    return gPresentData[gpu % kMaxGpus];
}

bool TwoAllocationsPerResource() {
    std::lock_guard<std::mutex> g(gLock);
    return gTwoAllocations;
}

void NotePresentDataNotRestored() {
    std::lock_guard<std::mutex> g(gLock);
    ++gNotRestored;
}

// Puts back the initial state, dropping outstanding draw requests along with the settings and
// totals.
void ResetVendorCallbacks() {
    std::lock_guard<std::mutex> g(gLock);
    for (auto& bytes : gPresentData) bytes.clear();
    gTwoAllocations = false;
    gNotRestored = 0;
    gDrawAllocations.fill(0);
    gDrawResults = DrawAllocations();
}

}  // namespace detail

}  // namespace simgpu
