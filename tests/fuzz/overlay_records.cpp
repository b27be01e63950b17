// The runtime's multiplane-overlay presents as the entries and the per-GPU presents read them, on
// a two-GPU device with a worker per GPU over the simulated driver: whatever the plane count,
// the dirty-rectangle counts and the context's entry count say (each backed by the runtime's
// memory, as the runtime guarantees), each present reaches the drivers with the planes and
// rectangles it named, queued or made at once, and nothing is left behind.
//
// Input: up to 8 presents, each a kind byte, a flags byte, a plane count byte, a context byte
// (present, busy words), a u16 entry count, and per plane an enabled byte and a u16 rectangle
// count.
#include "fuzz_machine.h"

#include "sim_device10.h"

#include "base/heap.h"
#include "d3d10/mgpu_device10.h"
#include "ddi10/direct_ddi10.h"
#include "mt/gpu_queues.h"
#include "policy/base_policy.h"
#include "settings/mgpu_settings.h"
#include "simgpu/simgpu.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr UINT kPresents = 8;
constexpr UINT kMaxPlanes = 8;
constexpr UINT kMaxRects = 4096;    // more than a batch holds
constexpr UINT kMaxEntries = 1024;  // the context's entries, 120 bytes each

class OverlayPolicy final : public tdn::BasePolicy {
public:
    explicit OverlayPolicy(tdn::MgpuDevice* device) : BasePolicy(device) {}
};

d3d10test::SimDevice10* Device() {
    static d3d10test::SimDevice10* sim = nullptr;
    if (!sim) {
        simgpu::SetSupportedVersions({UINT64(0xB0020) << 32});
        d3d10test::DispatchOptions options{{0xB0020, 0xB0020}};
        options.workers = 2;
        sim = new d3d10test::SimDevice10(options);
        if (!sim->Error.empty()) return nullptr;
        tdn::MgpuDevice10* d = sim->Device;
        d->Policy = new OverlayPolicy(d);
        // The device's ring of one queued present with its done event.
        d->PresentDoneEvents.Cells = static_cast<HANDLE**>(tdn::PrivateHeapAlloc(sizeof(HANDLE*)));
        if (!d->PresentDoneEvents.Cells) return nullptr;
        d->PresentDoneEvents.Cells[0] = tdn::NewEventCell();
        d->PresentDoneEvents.Count = 1;
        if (!d->GpuPresentRing.Init(1)) return nullptr;
        std::atexit([] {
            tdn::MgpuPolicy::Destroy(sim->Device->Policy);
            sim->Device->Policy = nullptr;
            delete sim;
        });
    }
    return sim;
}

void Check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "overlay_records: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tdnfuzz::Input input(data, size);
    d3d10test::SimDevice10* sim = Device();
    Check(sim != nullptr, "no simulated device");
    tdn::MgpuDevice10* device = sim->Device;
    tdnfuzz::Run("overlay_records", [&] {
        std::vector<RECT> rects(kMaxRects);
        for (UINT i = 0; i < kMaxRects; ++i) rects[i] = {LONG(i), 0, LONG(i + 1), 1};
        std::vector<BYTE> entries(120 * size_t(kMaxEntries), 0);
        for (UINT call = 0; call < kPresents && !input.Empty(); ++call) {
            simgpu::ClearLog();
            const UINT kind = 2 + input.U8() % 3;
            const UINT flags = input.U8();
            const UINT planeCount = input.U8() % (kMaxPlanes + 1);
            const UINT contextByte = input.U8();
            const UINT entryCount = input.U16() % (kMaxEntries + 1);
            std::vector<DXGI_DDI_PRESENT_MULTIPLANE_OVERLAY> planes(planeCount);
            std::vector<const DXGI_DDI_PRESENT_MULTIPLANE_OVERLAY*> list(planeCount);
            UINT64 named = 0;
            for (UINT i = 0; i < planeCount; ++i) {
                planes[i] = {};
                planes[i].LayerIndex = i;
                planes[i].Enabled = input.U8() & 1;
                const UINT n = input.U16() % (kMaxRects + 1);
                planes[i].PlaneAttributes.DirtyRectCount = n;
                planes[i].PlaneAttributes.pDirtyRects = n ? rects.data() : nullptr;
                named += n;
                list[i] = &planes[i];
            }
            std::vector<BYTE> context(304, 0);
            const UINT busy = (contextByte & 2) ? 1u : 0u;
            std::memcpy(context.data() + 4, &busy, 4);
            std::memcpy(context.data() + 8, &busy, 4);
            std::memcpy(context.data() + 280, &entryCount, 4);
            std::memcpy(context.data() + 284, &entryCount, 4);
            const BYTE* entryArray = entries.data();
            std::memcpy(context.data() + 288, &entryArray, 8);
            DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY1_2 args = {};
            args.Base.hDevice = reinterpret_cast<DXGI_DDI_HDEVICE>(device);
            args.Base.pDXGIContext = (contextByte & 1) ? context.data() : nullptr;
            args.Base.Flags.Value = flags;
            args.Base.PresentPlaneCount = planeCount;
            args.Base.ppPresentPlanes = reinterpret_cast<const DXGI_DDI_PRESENT_MULTIPLANE_OVERLAY1* const*>(list.data());
            HRESULT hr = E_FAIL;
            if (kind == 2) {
                hr = tdn::DirectDdi10::PresentMultiplaneOverlay(reinterpret_cast<DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY*>(&args));
            } else if (kind == 3) {
                hr = tdn::DirectDdi10::PresentMultiplaneOverlay1(&args.Base);
            } else {
                hr = tdn::DirectDdi10::PresentMultiplaneOverlay1WDDM2_2(&args.Base);
            }
            Check(hr == S_OK, "a present failed");
            // The caller's buffers go before the workers run what they hold.
            if (!planes.empty()) std::memset(planes.data(), 0xEE, planes.size() * sizeof planes[0]);
            std::memset(context.data(), 0xEE, context.size());
            tdn::GpuMtWaitIdle(&device->GpuMt, 0);
            tdn::GpuMtWaitIdle(&device->GpuMt, 1);
            device->DrainGpuPresents();
            for (const simgpu::Call& c : simgpu::Log()) {
                if (c.function.rfind("PresentMultiplaneOverlay", 0) != 0) continue;
                Check(c.result == S_OK, "a driver refused a present");
                Check(c.Arg("planes") == planeCount && c.Arg("rects") == named, "a present lost planes or rectangles");
            }
        }
    });
    return 0;
}
