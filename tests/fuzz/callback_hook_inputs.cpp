// What a vendor driver hands the kernel-thunk and DXGI hooks, and what the runtime answers them,
// on a two-GPU device over the simulated driver: a context's private data (its size, with the
// copy-engine mark on or off), escapes of any size and code (the status escape among them), the
// present-data query's sizes and the runtime's status and reported size, presents with their
// own private data and queued blocks, and overlay presents with any plane count and null planes.
// The runtime's entries read every byte they are given, so a record the hooks get wrong shows.
//
// Input: up to 24 calls, each a choice byte and then the words the call takes.
#include "fuzz_machine.h"

#include "sim_device10.h"

#include "base/heap.h"
#include "core/mgpu_device.h"
#include "core/mgpu_device_services.h"
#include "ddi/dxgiddi.h"
#include "simgpu/simgpu.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr UINT kCalls = 24;
constexpr UINT kMaxBytes = 1024;  // the most a record of the input carries
constexpr UINT kMaxPlanes = 24;   // beyond the ring's 16 blocks

// What the runtime answers entry 49: its data's size and whether a short buffer gets 0xC0000206.
UINT gRuntimeDataSize = 0;
bool gTooSmallStatus = false;
volatile UINT gSink = 0;

void ReadAll(const void* data, UINT size) {
    const auto* p = static_cast<const volatile BYTE*>(data);
    UINT sum = 0;
    for (UINT i = 0; p && i < size; ++i) sum += p[i];
    gSink = gSink + sum;
}

HRESULT APIENTRY RuntimeEscape(HANDLE, const D3DDDICB_ESCAPE* e) {
    if (e) ReadAll(e->pPrivateDriverData, e->PrivateDriverDataSize);
    return S_OK;
}

HRESULT APIENTRY RuntimeCreateContext(HANDLE, D3DDDICB_CREATECONTEXT* c) {
    if (!c) return E_INVALIDARG;
    ReadAll(c->pPrivateDriverData, c->PrivateDriverDataSize);
    c->hContext = reinterpret_cast<HANDLE>(UINT_PTR(0x40));
    return S_OK;
}

HRESULT APIENTRY RuntimeDestroyContext(HANDLE, const D3DDDICB_DESTROYCONTEXT*) { return S_OK; }

HRESULT APIENTRY RuntimePresentData(HANDLE, D3DDDI_GETRESOURCEPRESENTPRIVATEDRIVERDATA* q) {
    if (!q) return E_INVALIDARG;
    const UINT asked = q->PrivateDriverDataSize;
    q->PrivateDriverDataSize = gRuntimeDataSize;
    if (asked < gRuntimeDataSize) return gTooSmallStatus && asked ? HRESULT(0xC0000206u) : S_OK;
    if (!q->pPrivateDriverData) return E_INVALIDARG;
    std::memset(q->pPrivateDriverData, 0x3C, gRuntimeDataSize);
    return S_OK;
}

HRESULT APIENTRY RuntimeDxgiPresent(HANDLE, DXGIDDICB_PRESENT* p) {
    if (p) ReadAll(p->pPrivateDriverData, p->PrivateDriverDataSize);
    return S_OK;
}

HRESULT APIENTRY RuntimeOverlayPresent(HANDLE, const DXGIDDICB_PRESENT_MULTIPLANE_OVERLAY1* p) {
    if (!p || !p->ppPresentPlanes) return S_OK;
    for (UINT i = 0; i < p->PresentPlaneCount; ++i) {
        const DXGIDDI_MULTIPLANE_OVERLAY_PLANE_INFO* plane = p->ppPresentPlanes[i];
        if (plane) ReadAll(plane->pPrivateDriverData, plane->PrivateDriverDataSize);
    }
    return S_OK;
}

void* gKt[65] = {};
void* gDxgi[5] = {};

d3d10test::SimDevice10* Device() {
    static d3d10test::SimDevice10* sim = nullptr;
    if (!sim) {
        simgpu::SetSupportedVersions({UINT64(0xB000A) << 32, UINT64(0xB0020) << 32, UINT64(0xB0023) << 32});
        d3d10test::DispatchOptions options;
        options.interfaces = {0xB0023, 0xB0023};
        options.kmdInterface = 0x2000;
        sim = new d3d10test::SimDevice10(options);
        if (!sim->Error.empty()) return nullptr;
        tdn::MgpuDevice10* d = sim->Device;
        std::memcpy(gKt, d->RuntimeCallbacks.KtCallbacks, sizeof gKt);
        gKt[9] = reinterpret_cast<void*>(&RuntimeEscape);
        gKt[14] = reinterpret_cast<void*>(&RuntimeCreateContext);
        gKt[15] = reinterpret_cast<void*>(&RuntimeDestroyContext);
        gKt[49] = reinterpret_cast<void*>(&RuntimePresentData);
        gDxgi[0] = reinterpret_cast<void*>(&RuntimeDxgiPresent);
        gDxgi[2] = reinterpret_cast<void*>(&RuntimeOverlayPresent);
        d->RuntimeCallbacks.KtCallbacks = reinterpret_cast<const D3DDDI_DEVICECALLBACKS*>(gKt);
        d->RuntimeCallbacks.DxgiCallbacks = reinterpret_cast<const DXGI_DDI_BASE_CALLBACKS*>(gDxgi);
        // The ring of queued present blocks is made with the first block and kept.
        static_cast<tdn::MgpuDevice*>(d)->QueuePresentPrivateData(nullptr);
        std::atexit([] { delete sim; });
    }
    return sim;
}

HANDLE Tagged(tdn::MgpuDevice10* d, UINT gpu) { return reinterpret_cast<HANDLE>(reinterpret_cast<UINT_PTR>(d) + (gpu & 1u)); }

template <typename Fn>
Fn Kt(tdn::MgpuDevice10* d, UINT n) {
    return reinterpret_cast<Fn>(d->HookedKtCallbacks[n]);
}
template <typename Fn>
Fn Dxgi(tdn::MgpuDevice10* d, UINT n) {
    return reinterpret_cast<Fn>(d->HookedDxgiCallbacks[n]);
}

// A queued present block of `size` bytes (at least its size word), as the layer queues them.
void QueueBlock(tdn::MgpuDevice10* d, UINT size) {
    size = size < 4 ? 4 : size;
    auto* block = static_cast<BYTE*>(tdn::AllocAligned(size));
    if (!block) return;
    std::memset(block, 0x71, size);
    std::memcpy(block, &size, sizeof size);
    static_cast<tdn::MgpuDevice*>(d)->QueuePresentPrivateData(block);
}

void DrainQueuedBlocks(tdn::MgpuDevice10* d) {
    for (UINT i = 0; i <= tdn::kPresentDataRecords; ++i) tdn::FreeAlignedBlock(static_cast<tdn::MgpuDevice*>(d)->PopPresentPrivateData());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tdnfuzz::Input input(data, size);
    d3d10test::SimDevice10* sim = Device();
    if (!sim) {
        std::fprintf(stderr, "callback_hook_inputs: no simulated device\n");
        std::abort();
    }
    tdn::MgpuDevice10* d = sim->Device;
    tdnfuzz::Run("callback_hook_inputs", [&] {
        for (UINT call = 0; call < kCalls && !input.Empty(); ++call) {
            const UINT choice = input.U8();
            const UINT gpu = choice >> 7;
            switch (choice % 5) {
            case 0: {  // a context, with or without the copy-engine mark
                d->CopyEngineContextFlag = input.U8() & 1u;
                std::vector<uint8_t> bytes = input.Bytes(input.U16() % kMaxBytes);
                D3DDDICB_CREATECONTEXT c = {};
                c.PrivateDriverDataSize = UINT(bytes.size());
                c.pPrivateDriverData = bytes.empty() ? nullptr : bytes.data();
                Kt<PFND3DDDI_CREATECONTEXTCB>(d, 14)(Tagged(d, gpu), &c);
                D3DDDICB_DESTROYCONTEXT destroy = {c.hContext};
                Kt<PFND3DDDI_DESTROYCONTEXTCB>(d, 15)(Tagged(d, gpu), &destroy);
                d->CopyEngineContextFlag = 0;
                break;
            }
            case 1: {  // an escape: any size, the status code or the input's
                const UINT bytesSize = input.U16() % kMaxBytes;
                const UINT code = (input.U8() & 1u) ? tdn::kEscapeMgpuStatus : input.U32();
                std::vector<uint8_t> bytes = tdnfuzz::Sized(input.Bytes(bytesSize), bytesSize);
                if (bytes.size() >= 88) std::memcpy(&bytes[84], &code, sizeof code);
                D3DDDICB_ESCAPE e = {};
                e.hDevice = Tagged(d, gpu);
                e.PrivateDriverDataSize = UINT(bytes.size());
                e.pPrivateDriverData = bytes.empty() ? nullptr : bytes.data();
                Kt<PFND3DDDI_ESCAPECB>(d, 9)(nullptr, &e);
                break;
            }
            case 2: {  // the present-data query against the runtime's size and status
                const UINT callerSize = input.U16() % kMaxBytes;
                gRuntimeDataSize = (input.U8() & 1u) ? callerSize + 160 : input.U16() % kMaxBytes;
                gTooSmallStatus = (input.U8() & 1u) != 0;
                std::vector<uint8_t> buffer(callerSize, 0);
                D3DDDI_GETRESOURCEPRESENTPRIVATEDRIVERDATA q = {1, callerSize, buffer.empty() ? nullptr : buffer.data()};
                Kt<PFND3DDDI_GETRESOURCEPRESENTPRIVATEDRIVERDATACB>(d, 49)(Tagged(d, gpu), &q);
                break;
            }
            case 3: {  // a present with its own data and queued blocks
                for (UINT n = input.U8() % 4; n > 0; --n) QueueBlock(d, input.U16() % kMaxBytes);
                std::vector<uint8_t> own = input.Bytes(input.U16() % kMaxBytes);
                DXGIDDICB_PRESENT p = {};
                p.PrivateDriverDataSize = UINT(own.size());
                p.pPrivateDriverData = own.empty() ? nullptr : own.data();
                p.bOptimizeForComposition = input.U8();
                Dxgi<PFNDDXGIDDI_PRESENTCB>(d, 0)(Tagged(d, gpu), &p);
                break;
            }
            case 4: {  // an overlay present: any plane count, some planes null
                for (UINT n = input.U8() % 20; n > 0; --n) QueueBlock(d, input.U16() % 256);
                const UINT planes = input.U8() % (kMaxPlanes + 1);
                std::vector<DXGIDDI_MULTIPLANE_OVERLAY_PLANE_INFO> infos(kMaxPlanes);
                std::vector<DXGIDDI_MULTIPLANE_OVERLAY_PLANE_INFO*> list(kMaxPlanes, nullptr);
                const UINT nulls = input.U32();
                for (UINT i = 0; i < planes; ++i) list[i] = (nulls >> i) & 1u ? nullptr : &infos[i];
                DXGIDDICB_PRESENT_MULTIPLANE_OVERLAY1 p = {};
                p.PresentPlaneCount = planes;
                p.ppPresentPlanes = (input.U8() & 1u) ? nullptr : list.data();
                Dxgi<PFNDDXGIDDI_PRESENT_MULTIPLANE_OVERLAY1CB>(d, 2)(Tagged(d, gpu), &p);
                for (UINT i = 0; i < planes; ++i) {
                    if (list[i] && list[i]->pPrivateDriverData) {
                        std::fprintf(stderr, "callback_hook_inputs: plane %u kept a freed block\n", i);
                        std::abort();
                    }
                }
                break;
            }
            }
        }
        DrainQueuedBlocks(d);
    });
    return 0;
}
