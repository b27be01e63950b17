// The driver's runtime callbacks on demand, the private data of its presents and resources of
// two allocations.
#include "simgpu/vendor_callbacks.h"

#include "internal.h"

#include <array>
#include <mutex>

namespace simgpu {

namespace {

std::mutex gLock;
std::array<std::vector<uint8_t>, kMaxGpus> gPresentData;
bool gTwoAllocations = false;
unsigned gNotRestored = 0;

using Entry = HRESULT(APIENTRY*)(HANDLE, void*);

// Entry `entry` of GPU g's first live device's table (kernel thunks or DXGI), with the device's
// runtime handle.
CallbackReply CallTable(unsigned gpu, UINT entry, void* args, bool dxgi) {
    CallbackReply reply;
    Entry fn = nullptr;
    HANDLE rtDevice = nullptr;
    {
        detail::Registry& r = detail::Reg();
        std::lock_guard<std::mutex> g(r.lock);
        for (const detail::Device* d : r.devices) {
            if (d->gpu != gpu) continue;
            const void* table = dxgi ? static_cast<const void*>(d->dxgi) : static_cast<const void*>(d->kt);
            constexpr UINT kKtEntries = sizeof(D3DDDI_DEVICECALLBACKS) / sizeof(void*);
            constexpr UINT kDxgiEntries = sizeof(DXGI_DDI_BASE_CALLBACKS) / sizeof(void*);
            if (table && entry < (dxgi ? kDxgiEntries : kKtEntries))
                fn = reinterpret_cast<Entry>(static_cast<void* const*>(table)[entry]);
            rtDevice = d->rtDevice.handle;
            break;
        }
    }
    if (!fn) return reply;
    reply.sent = true;
    reply.result = fn(rtDevice, args);
    return reply;
}

}  // namespace

CallbackReply CallKernelCallback(unsigned gpu, UINT entry, void* args) { return CallTable(gpu, entry, args, false); }
CallbackReply CallDxgiCallback(unsigned gpu, UINT entry, void* args) { return CallTable(gpu, entry, args, true); }

CallbackReply SendEscape(unsigned gpu, std::vector<uint8_t>& packet) {
    CallbackReply reply;
    PFND3DDDI_ESCAPECB escape = nullptr;
    HANDLE rtDevice = nullptr;
    {
        detail::Registry& r = detail::Reg();
        std::lock_guard<std::mutex> g(r.lock);
        for (const detail::Device* d : r.devices) {
            if (d->gpu != gpu) continue;
            if (d->kt) escape = d->kt->pfnEscapeCb;
            rtDevice = d->rtDevice.handle;
            break;
        }
    }
    if (!escape) return reply;
    D3DDDICB_ESCAPE e = {};
    e.hDevice = rtDevice;
    e.pPrivateDriverData = packet.empty() ? nullptr : packet.data();
    e.PrivateDriverDataSize = UINT(packet.size());
    reply.sent = true;
    reply.result = escape(nullptr, &e);
    return reply;
}

void SetPresentPrivateData(unsigned gpu, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> g(gLock);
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

namespace detail {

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

void ResetVendorCallbacks() {
    std::lock_guard<std::mutex> g(gLock);
    for (auto& bytes : gPresentData) bytes.clear();
    gTwoAllocations = false;
    gNotRestored = 0;
}

}  // namespace detail

}  // namespace simgpu
