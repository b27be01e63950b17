// Multiplane-overlay presents through the module's export on a linked pair: the runtime's
// records in the three forms reach the GPU that drives the output once, with the planes on that
// GPU's resources and the dirty rectangles; with the entry and GPU workers the queued copies
// outlive the runtime's buffers.
#include "../common/driver_key.h"

#include "ddi/dxgiddi.h"
#include "simgpu/simgpu.h"
#include "simkmd/adapter_info.h"
#include "simkmd/simkmd.h"
#include "simrt/machine.h"
#include "simrt/runtime.h"
#include "win32/machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr char kEpMtEnable[] = "6806e76237dd26abc7e6d66cea995135f7f05469";        // 149
constexpr char kGpuMtWorkerCount[] = "9d6899f10c42dbb3e68111f30a460eecf1386a02";  // 165

constexpr UINT kEntryOverlay = 14;
constexpr UINT kEntryOverlay1 = 20;
constexpr UINT kNotShown = 0x80000000u;
constexpr UINT kSide = 4;

struct MachineSetup {
    UINT deviceInterface = 0xB0020;
    UINT deviceVersion = 0;
    bool workers = false;  // the entry worker and a worker per GPU
};

struct Machine {
    explicit Machine(const MachineSetup& s) {
        EXPECT_TRUE(machine.Ready());
        tdnwin32::SetHostExecutable(u"C:\\Games\\AFR-FriendlyD3D.exe");
        simkmd::Install();
        simkmd::SetTopology(simkmd::LinkedTopology(2));
        tdntest::SetTdnText(kEpMtEnable, s.workers ? "1" : "0");
        tdntest::SetTdnText(kGpuMtWorkerCount, s.workers ? "2" : "0");
        simgpu::SetSupportedVersions({UINT64(0xB0009) << 32, UINT64(0xB0020) << 32, UINT64(0xB0023) << 32});
        simrt::RuntimeOptions options;
        options.deviceInterface = s.deviceInterface;
        options.deviceVersion = s.deviceVersion;
        runtime = std::make_unique<simrt::Runtime>(options);
        EXPECT_EQ(runtime->Start(), S_OK);
    }
    simrt::Machine machine;
    std::unique_ptr<simrt::Runtime> runtime;
};

// What the application gives for one present: two planes on two textures, with two and one
// dirty rectangles, and the runtime's context with an entry per plane.
struct RuntimeOverlay {
    std::vector<RECT> rects[2] = {{{0, 0, 1, 1}, {2, 2, 3, 3}}, {{1, 0, 4, 2}}};
    DXGI_DDI_PRESENT_MULTIPLANE_OVERLAY planes[2] = {};
    const DXGI_DDI_PRESENT_MULTIPLANE_OVERLAY* list[2] = {&planes[0], &planes[1]};
    std::vector<BYTE> context = std::vector<BYTE>(304, 0);
    std::vector<BYTE> entries = std::vector<BYTE>(2 * 120, 0);
    DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY1_2 args = {};

    RuntimeOverlay(simrt::Runtime& rt, const simrt::Resource* surfaces, UINT trailing) {
        for (UINT i = 0; i < 2; ++i) {
            DXGI_DDI_PRESENT_MULTIPLANE_OVERLAY& p = planes[i];
            p.LayerIndex = i;
            p.Enabled = 1;
            p.hResource = DXGI_DDI_HRESOURCE(surfaces[i].handle.pDrvPrivate);
            p.PlaneAttributes.SrcRect = {0, 0, LONG(kSide), LONG(kSide)};
            p.PlaneAttributes.DstRect = {LONG(i), 0, LONG(kSide), LONG(kSide)};
            p.PlaneAttributes.DirtyRectCount = UINT(rects[i].size());
            p.PlaneAttributes.pDirtyRects = rects[i].data();
            p.PlaneAttributes.StretchQuality = 2;
            std::memcpy(reinterpret_cast<BYTE*>(&p.PlaneAttributes) + kDxgiOverlayAttributesTrailing, &trailing, 4);
            const RECT* named = rects[i].data();
            std::memcpy(entries.data() + 120 * i + 80, &named, sizeof named);
        }
        const UINT count = 2;
        std::memcpy(context.data() + 280, &count, 4);
        std::memcpy(context.data() + 284, &count, 4);
        const BYTE* e = entries.data();
        std::memcpy(context.data() + 288, &e, sizeof e);
        args.Base.hDevice = rt.DxgiDevice();
        args.Base.pDXGIContext = context.data();
        args.Base.Flags.Value = 2;  // a flip
        args.Base.FlipInterval = DXGI_DDI_FLIP_INTERVAL_TYPE(1);
        args.Base.PresentPlaneCount = 2;
        args.Base.ppPresentPlanes = reinterpret_cast<const DXGI_DDI_PRESENT_MULTIPLANE_OVERLAY1* const*>(list);
        args.Extra = 0xE5;
    }
    HRESULT Call(simrt::Runtime& rt, UINT entry) {
        return reinterpret_cast<HRESULT(APIENTRY*)(void*)>(const_cast<void*>(rt.DxgiEntry(entry)))(&args);
    }
};

struct Logged {
    uint64_t resource;
    DXGI_DDI_PRESENT_MULTIPLANE_OVERLAY record;
    std::vector<RECT> rects;
};
std::vector<Logged> PlanesOf(const simgpu::Call& c) {
    std::vector<Logged> out;
    size_t at = 0;
    for (uint64_t i = 0; i < c.Arg("planes") && at + 8 + 128 <= c.data.size(); ++i) {
        Logged l = {};
        std::memcpy(&l.resource, c.data.data() + at, 8);
        std::memcpy(&l.record, c.data.data() + at + 8, 128);
        at += 136;
        const size_t n = l.record.PlaneAttributes.DirtyRectCount;
        if (at + n * sizeof(RECT) > c.data.size()) break;
        l.rects.resize(n);
        if (n) std::memcpy(l.rects.data(), c.data.data() + at, n * sizeof(RECT));
        at += n * sizeof(RECT);
        out.push_back(l);
    }
    return out;
}

std::vector<uint8_t> Filled(uint8_t seed) {
    std::vector<uint8_t> bytes(kSide * kSide * 4);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(seed + i);
    return bytes;
}

// The GPU that drives the output gets each present once, shown, with the planes on its own
// copies of the two textures and the rectangles; a GPU that renders for it only presents with
// the not-shown bit. The later forms keep the u32 after StretchQuality.
TEST(OverlayExport, EachFormReachesTheOutputsGpuOnceWithItsPlanes) {
    struct Case {
        const char* what;
        MachineSetup setup;
        UINT entry;
        const char* function;
        bool later;
    } cases[] = {
        {"PresentMultiplaneOverlay", {}, kEntryOverlay, "PresentMultiplaneOverlay", false},
        {"PresentMultiplaneOverlay1", {}, kEntryOverlay1, "PresentMultiplaneOverlay1", true},
        {"the WDDM 2.2 form", {0xB0023, 5u << 16}, kEntryOverlay1, "PresentMultiplaneOverlay1", true},
        {"through the workers", {0xB0020, 0, true}, kEntryOverlay, "PresentMultiplaneOverlay", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Machine m(c.setup);
        simrt::Runtime& rt = *m.runtime;
        const std::vector<uint8_t> bytes[2] = {Filled(3), Filled(90)};
        const simrt::Resource surfaces[2] = {
            rt.CreateTexture2D(kSide, kSide, DXGI_FORMAT_R8G8B8A8_UNORM, D3D10_DDI_BIND_SHADER_RESOURCE, bytes[0].data()),
            rt.CreateTexture2D(kSide, kSide, DXGI_FORMAT_R8G8B8A8_UNORM, D3D10_DDI_BIND_SHADER_RESOURCE, bytes[1].data())};
        ASSERT_TRUE(surfaces[0] && surfaces[1]);
        simgpu::ClearLog();
        auto overlay = std::make_unique<RuntimeOverlay>(rt, surfaces, 0x5Cu);
        const std::vector<RECT> rects0 = overlay->rects[0];
        ASSERT_FALSE(simrt::IsTableSentinel(rt.DxgiEntry(c.entry)));
        EXPECT_EQ(overlay->Call(rt, c.entry), S_OK);
        // The runtime's buffers go at once: what is still queued holds copies.
        std::memset(overlay->planes, 0xEE, sizeof overlay->planes);
        for (auto& r : overlay->rects) std::memset(r.data(), 0xEE, r.size() * sizeof(RECT));
        overlay.reset();
        std::vector<simgpu::Call> shown, hidden;
        // The workers have run what they hold once the device is gone.
        EXPECT_EQ(rt.DestroyDevice(), S_OK);
        for (const simgpu::Call& call : simgpu::Log()) {
            if (call.function.rfind("PresentMultiplaneOverlay", 0) != 0) continue;
            EXPECT_EQ(call.function, c.function);
            EXPECT_EQ(call.result, S_OK);
            (call.Arg("flags") & kNotShown ? hidden : shown).push_back(call);
        }
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].gpu, 0u) << "GPU 0 drives the output";
        EXPECT_LE(hidden.size(), 1u);
        for (const simgpu::Call& h : hidden) EXPECT_NE(h.gpu, 0u);
        const std::vector<Logged> planes = PlanesOf(shown[0]);
        ASSERT_EQ(planes.size(), 2u);
        EXPECT_EQ(planes[0].rects.size(), rects0.size());
        EXPECT_EQ(std::memcmp(planes[0].rects.data(), rects0.data(), rects0.size() * sizeof(RECT)), 0);
        EXPECT_EQ(planes[1].rects.size(), 1u);
        for (UINT i = 0; i < 2; ++i) {
            EXPECT_NE(planes[i].resource, 0u) << i;
            EXPECT_EQ(planes[i].record.LayerIndex, i);
            EXPECT_EQ(planes[i].record.PlaneAttributes.StretchQuality, 2u);
            UINT trailing = 0;
            std::memcpy(&trailing, reinterpret_cast<const BYTE*>(&planes[i].record.PlaneAttributes) +
                                       kDxgiOverlayAttributesTrailing, 4);
            EXPECT_EQ(trailing, c.later ? 0x5Cu : 0u) << i;
        }
        EXPECT_NE(planes[0].resource, planes[1].resource);
    }
}

}  // namespace
