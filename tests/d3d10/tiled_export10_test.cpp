// The tiled-resource, marker and later device entries as the runtime reaches them through the
// module's export on a linked pair at interface 0xB0027: with the direct set, the locked set and
// the direct set over GpuMt workers, each entry reaches the simulated driver once on each GPU the
// policy chooses, with that GPU's own handles, and answers as the drivers did.
#include "../common/driver_key.h"

#include "simgpu/simgpu.h"
#include "simkmd/adapter_info.h"
#include "simkmd/simkmd.h"
#include "simrt/machine.h"
#include "simrt/runtime.h"
#include "win32/machine.h"

#include "ddi/d3d10umddi_wddm2.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// The registry value names of settings words 149 (the EpMt worker) and 165 (GpuMt workers).
constexpr char kEpMtEnable[] = "6806e76237dd26abc7e6d66cea995135f7f05469";
constexpr char kGpuMtWorkerCount[] = "9d6899f10c42dbb3e68111f30a460eecf1386a02";

constexpr UINT kInterface = 0xB0027;
constexpr unsigned kGpus = 2;

using Coordinate = D3DWDDM1_3DDI_TILED_RESOURCE_COORDINATE;
using RegionSize = D3DWDDM1_3DDI_TILE_REGION_SIZE;

enum class SetKind { Direct, Locked, Workers };
const char* Named(SetKind k) { return k == SetKind::Direct ? "direct set" : k == SetKind::Locked ? "locked set" : "EpMt and GpuMt workers"; }

class TiledExport10Test : public ::testing::Test {
protected:
    void Start(SetKind kind) {
        machine_ = std::make_unique<simrt::Machine>();
        ASSERT_TRUE(machine_->Ready());
        tdnwin32::SetHostExecutable(u"C:\\Games\\AFR-FriendlyD3D.exe");
        simkmd::Install();
        simkmd::Topology topology = simkmd::LinkedTopology(kGpus);
        if (kind == SetKind::Locked) {
            topology.flags |= 1u << 9;
            topology.kmdInterfaceVersion = 0x2000;
        }
        simkmd::SetTopology(topology);
        // From interface 11.0 on, the GPUs' workers come with the EpMt worker in front of them.
        tdntest::SetTdnText(kEpMtEnable, kind == SetKind::Workers ? "1" : "0");
        tdntest::SetTdnText(kGpuMtWorkerCount, kind == SetKind::Workers ? "2" : "0");
        simgpu::SetSupportedVersions({UINT64(kInterface) << 32});
        simrt::RuntimeOptions options;
        options.deviceInterface = kInterface;
        options.deviceVersion = 0;
        runtime_ = std::make_unique<simrt::Runtime>(options);
        ASSERT_EQ(runtime_->Start(), S_OK);
        ASSERT_EQ(simgpu::LiveDevices(), kGpus);
        tiled_ = runtime_->CreateTexture2D(24, 24, DXGI_FORMAT_R8G8B8A8_UNORM, D3D10_DDI_BIND_SHADER_RESOURCE);
        other_ = runtime_->CreateTexture2D(20, 20, DXGI_FORMAT_R8G8B8A8_UNORM, D3D10_DDI_BIND_SHADER_RESOURCE);
        pool_ = runtime_->CreateBuffer(4096, D3D10_DDI_BIND_SHADER_RESOURCE);
        shader_ = runtime_->CreateVertexShader();
        ASSERT_TRUE(tiled_ && other_ && pool_ && shader_);
        simgpu::ClearLog();
    }
    void TearDown() override {
        if (runtime_) {
            runtime_->DestroyShader(shader_);
            runtime_->DestroyResource(pool_);
            runtime_->DestroyResource(other_);
            runtime_->DestroyResource(tiled_);
        }
        runtime_.reset();
        machine_.reset();
    }
    // The GPU's id of the newest live resource of that width; 0 when the GPU has none.
    static uint64_t IdOn(unsigned gpu, UINT width) {
        uint64_t id = 0;
        for (const simgpu::ResourceInfo& r : simgpu::Resources(gpu)) {
            if (r.width == width) id = r.id;
        }
        return id;
    }
    // The calls of `name` GPU g's driver logged.
    static std::vector<simgpu::Call> CallsOf(unsigned gpu, const std::string& name) {
        std::vector<simgpu::Call> found;
        for (const simgpu::Call& c : simgpu::Log(gpu)) {
            if (c.function == name) found.push_back(c);
        }
        return found;
    }
    // Queued calls reach the drivers on the workers' threads: a mip-packing query, which runs
    // after each GPU of the resource ran dry, has them all made.
    void Settle() {
        UINT mips = 0;
        Slot<PFND3DWDDM1_3DDI_GETMIPPACKING>(160)(Device(), tiled_.handle, &mips, nullptr);
    }
    template <typename Fn>
    Fn Slot(unsigned slot) const {
        return reinterpret_cast<Fn>(const_cast<void*>(runtime_->DeviceFuncEntry(slot)));
    }
    D3D10DDI_HDEVICE Device() const { return runtime_->Device(); }

    std::unique_ptr<simrt::Machine> machine_;
    std::unique_ptr<simrt::Runtime> runtime_;
    simrt::Resource tiled_, other_, pool_;
    simrt::Shader shader_;
};

TEST_F(TiledExport10Test, EachEntryReachesTheGpusThePolicyChoosesWithTheirOwnHandles) {
    const Coordinate start = {1, 0, 0, 0};
    const RegionSize region = {2, FALSE, 0, 0, 0};
    const UINT rangeFlags[1] = {0x1F};
    const UINT offsets[1] = {0};
    const UINT counts[1] = {2};
    const UINT both = (1u << kGpus) - 1;
    const std::set<std::string> kQueued = {"SetMarker",     "SetMarkerMode", "DeviceFunc164", "DeviceFunc167",
                                           "DeviceFunc168", "DeviceFunc169", "DeviceFunc175"};
    struct Case {
        unsigned slot;
        const char* entry;          // as the driver logs it
        std::function<void()> run;  // through the runtime's slot
        UINT gpus;                  // the GPUs that get the call, once each
        const char* resourceArg;    // the argument holding the tiled resource's id, or null
        std::vector<std::pair<const char*, uint64_t>> args;  // further arguments as the driver saw them
    };
    for (const SetKind kind : {SetKind::Direct, SetKind::Locked, SetKind::Workers}) {
        SCOPED_TRACE(Named(kind));
        Start(kind);
        const Case cases[] = {
            {155, "UpdateTileMappings",
             [&] {
                 Slot<PFND3DWDDM1_3DDI_UPDATETILEMAPPINGS>(155)(Device(), tiled_.handle, 1, &start, &region, pool_.handle,
                                                                1, rangeFlags, offsets, counts, 0xFF);
             },
             both, "resource", {{"flags", 1}, {"regions", 1}, {"ranges", 1}}},
            {156, "CopyTileMappings",
             [&] { Slot<PFND3DWDDM1_3DDI_COPYTILEMAPPINGS>(156)(Device(), tiled_.handle, &start, other_.handle, &start, &region, 0xFF); },
             both, "dst", {{"flags", 1}, {"tiles", 2}}},
            {157, "CopyTiles",
             [&] { Slot<PFND3DWDDM1_3DDI_COPYTILES>(157)(Device(), tiled_.handle, &start, &region, pool_.handle, 256, 0xF9); },
             both, "resource", {{"flags", 1}, {"offset", 256}}},
            {158, "UpdateTiles",
             [&] { Slot<PFND3DWDDM1_3DDI_UPDATETILES>(158)(Device(), tiled_.handle, &start, &region, counts, 0xFF); },
             both, "resource", {{"flags", 7}, {"source", 1}}},
            {159, "TiledResourceBarrier",
             [&] {
                 Slot<PFND3DWDDM1_3DDI_TILEDRESOURCEBARRIER>(159)(Device(), D3D10DDI_HT_RESOURCE, tiled_.handle.pDrvPrivate,
                                                                  D3D10DDI_HT_RESOURCE, nullptr);
             },
             both, "before", {{"after", 0}}},
            {161, "ResizeTilePool", [&] { Slot<PFND3DWDDM1_3DDI_RESIZETILEPOOL>(161)(Device(), pool_.handle, 8192); }, both,
             nullptr, {{"size", 8192}}},
            {162, "SetMarker", [&] { Slot<PFND3DWDDM1_3DDI_SETMARKER>(162)(Device()); }, both, nullptr, {}},
            {163, "SetMarkerMode",
             [&] { Slot<PFND3DWDDM1_3DDI_SETMARKERMODE>(163)(Device(), D3DWDDM1_3DDI_MARKER_TYPE(1), 4); }, both, nullptr,
             {{"a1", 1}, {"a2", 4}}},
            {164, "DeviceFunc164", [&] { Slot<PFND3DWDDM2_0DDI_DEVICEFUNC164>(164)(Device(), tiled_.handle, 0x64); }, both,
             "resource", {{"a1", 0x64}}},
            {165, "DeviceFunc165",
             [&] { Slot<PFND3DWDDM2_0DDI_DEVICEFUNC165>(165)(Device(), 1, 2, 3, 4, 5, 0x600000000ull); }, 0x1, nullptr,
             {{"a1", 1}, {"a2", 2}, {"a6", 0x600000000ull}}},
            {166, "DeviceFunc166",
             [&] { EXPECT_EQ(Slot<PFND3DWDDM2_0DDI_DEVICEFUNC166>(166)(Device(), shader_.handle, nullptr, nullptr), S_OK); },
             0x1, nullptr, {}},
            {167, "DeviceFunc167", [&] { Slot<PFND3DWDDM2_0DDI_DEVICEFUNC167>(167)(Device(), 0x67); }, both, nullptr,
             {{"a1", 0x67}}},
            {168, "DeviceFunc168", [&] { Slot<PFND3DWDDM2_2DDI_DEVICEFUNC168>(168)(Device(), tiled_.handle, 0x168); }, 0x1,
             "resource", {{"key", 0x168}}},
            {169, "DeviceFunc169", [&] { Slot<PFND3DWDDM2_2DDI_DEVICEFUNC169>(169)(Device(), tiled_.handle, 0x169); }, 0x1,
             "resource", {{"key", 0x169}}},
            {174, "DeviceFunc174",
             [&] { Slot<PFND3DWDDM2_6DDI_DEVICEFUNC174>(174)(Device(), tiled_.handle, 1, 0xFFFFFFFFu, 3, 4); }, 0x1,
             "resource", {{"a", 1}, {"b", 3}, {"c", 4}}},
            {175, "DeviceFunc175",
             [&] {
                 EXPECT_EQ(Slot<PFND3DWDDM2_6DDI_DEVICEFUNC175>(175)(Device(), tiled_.handle, 1, 0xFFFFFFFFu, 3, 0x500000000ull),
                           S_OK);
             },
             0x1, "resource", {{"a", 1}, {"output", 0xFFFFFFFFu}, {"b", 3}, {"c", 0x500000000ull}}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "slot " << c.slot << " " << c.entry);
            ASSERT_NE(runtime_->DeviceFuncEntry(c.slot), nullptr);
            simgpu::ClearLog();
            const HRESULT hr = runtime_->Step(c.run);
            EXPECT_EQ(hr, S_OK) << "an entry reported an error";
            Settle();
            for (unsigned g = 0; g < kGpus; ++g) {
                const auto calls = CallsOf(g, c.entry);
                const bool reached = (c.gpus >> g) & 1u;
                ASSERT_EQ(calls.size(), reached ? 1u : 0u) << "GPU " << g;
                if (!reached) continue;
                EXPECT_EQ(calls[0].result, S_OK) << "GPU " << g;
                if (c.resourceArg) {
                    EXPECT_EQ(calls[0].Arg(c.resourceArg), IdOn(g, 24)) << "GPU " << g;
                }
                for (const auto& [name, value] : c.args) EXPECT_EQ(calls[0].Arg(name), value) << name << " on GPU " << g;
                // The fire-and-forget calls go behind the GPU's queue, the others are made here.
                const bool queued = kind == SetKind::Workers && kQueued.count(c.entry) != 0;
                EXPECT_EQ(calls[0].thread != GetCurrentThreadId(), queued) << "GPU " << g;
            }
        }
        // The pool and second resource are each GPU's own too.
        simgpu::ClearLog();
        Slot<PFND3DWDDM1_3DDI_COPYTILEMAPPINGS>(156)(Device(), tiled_.handle, &start, other_.handle, &start, &region, 0);
        Slot<PFND3DWDDM1_3DDI_UPDATETILEMAPPINGS>(155)(Device(), tiled_.handle, 1, &start, &region, pool_.handle, 1,
                                                       rangeFlags, offsets, counts, 0);
        Settle();
        for (unsigned g = 0; g < kGpus; ++g) {
            ASSERT_EQ(CallsOf(g, "CopyTileMappings").size(), 1u);
            EXPECT_EQ(CallsOf(g, "CopyTileMappings")[0].Arg("src"), IdOn(g, 20)) << g;
            const auto mapping = CallsOf(g, "UpdateTileMappings");
            ASSERT_EQ(mapping.size(), 1u);
            EXPECT_EQ(mapping[0].Arg("pool"), IdOn(g, 4096)) << g;
            // The range flag 0x1F reaches the driver as 0x7, after the region's two records.
            ASSERT_EQ(mapping[0].data.size(), sizeof start + sizeof region + sizeof rangeFlags);
            UINT passed = 0;
            std::memcpy(&passed, mapping[0].data.data() + sizeof start + sizeof region, sizeof passed);
            EXPECT_EQ(passed, 7u) << g;
        }
        TearDown();
    }
}

TEST_F(TiledExport10Test, AnswersComeBackAndTheApplicationsCountsAreCheckedFirst) {
    Start(SetKind::Direct);
    // The mip packing answers are the first GPU's (its driver answers GPU + 2 and GPU + 10).
    UINT mips = 0, tiles = 0;
    Slot<PFND3DWDDM1_3DDI_GETMIPPACKING>(160)(Device(), tiled_.handle, &mips, &tiles);
    EXPECT_EQ(mips, 2u);
    EXPECT_EQ(tiles, 10u);
    EXPECT_EQ(Slot<PFND3DWDDM2_0DDI_FLUSH>(48)(Device(), 0x1F, 0x7), TRUE);

    // A count the application gives without its array reaches no GPU and is reported.
    const RegionSize region = {1, FALSE, 0, 0, 0};
    simgpu::ClearLog();
    const HRESULT refused = runtime_->Step([&] {
        Slot<PFND3DWDDM1_3DDI_UPDATETILEMAPPINGS>(155)(Device(), tiled_.handle, 3, nullptr, &region, pool_.handle, 0,
                                                       nullptr, nullptr, nullptr, 0);
    });
    EXPECT_EQ(refused, E_INVALIDARG);
    for (unsigned g = 0; g < kGpus; ++g) EXPECT_EQ(CallsOf(g, "UpdateTileMappings").size(), 0u) << g;

    // No ranges: no range flags, the runtime's two arrays still handed on.
    const Coordinate start = {};
    const UINT offsets[1] = {0};
    const UINT counts[1] = {1};
    simgpu::ClearLog();
    Slot<PFND3DWDDM1_3DDI_UPDATETILEMAPPINGS>(155)(Device(), tiled_.handle, 1, &start, &region, pool_.handle, 0,
                                                   nullptr, offsets, counts, 0);
    for (unsigned g = 0; g < kGpus; ++g) {
        const auto calls = CallsOf(g, "UpdateTileMappings");
        ASSERT_EQ(calls.size(), 1u) << g;
        EXPECT_EQ(calls[0].Arg("rangeFlags"), 0u);
        EXPECT_EQ(calls[0].Arg("offsets"), 1u);
        EXPECT_EQ(calls[0].Arg("tileCounts"), 1u);
    }

    // A barrier side of a handle type the drivers do not take is no object, not a resource.
    simgpu::ClearLog();
    Slot<PFND3DWDDM1_3DDI_TILEDRESOURCEBARRIER>(159)(Device(), D3D11DDI_HANDLETYPE(5), other_.handle.pDrvPrivate,
                                                     D3D10DDI_HT_RESOURCE, tiled_.handle.pDrvPrivate);
    for (unsigned g = 0; g < kGpus; ++g) {
        const auto calls = CallsOf(g, "TiledResourceBarrier");
        ASSERT_EQ(calls.size(), 1u) << g;
        EXPECT_EQ(calls[0].result, S_OK);
        EXPECT_EQ(calls[0].Arg("before"), 0u);
        EXPECT_EQ(calls[0].Arg("after"), IdOn(g, 24));
    }

    // A resize the second GPU's driver refuses is reported to the runtime, and the first GPU
    // goes back to the old size.
    simgpu::ClearLog();
    simgpu::FailCall("ResizeTilePool", 0, 1, 1, E_OUTOFMEMORY);
    const HRESULT resized = runtime_->Step([&] { Slot<PFND3DWDDM1_3DDI_RESIZETILEPOOL>(161)(Device(), pool_.handle, 8192); });
    EXPECT_EQ(resized, E_OUTOFMEMORY);
    const auto sizes0 = CallsOf(0, "ResizeTilePool");
    ASSERT_EQ(sizes0.size(), 2u);
    EXPECT_EQ(sizes0[0].Arg("size"), 8192u);
    EXPECT_NE(sizes0[1].Arg("size"), 8192u);
    simgpu::ClearFailures();
}

TEST_F(TiledExport10Test, AShaderCacheSessionLivesOnEveryGpuOfTheAdapter) {
    for (const SetKind kind : {SetKind::Direct, SetKind::Locked, SetKind::Workers}) {
        SCOPED_TRACE(Named(kind));
        Start(kind);
        void* memory[2] = {};
        const D3DWDDM2_3DDI_HSHADERCACHESESSION h = {memory};
        const D3DWDDM2_3DDI_HRTSHADERCACHESESSION rt = {reinterpret_cast<HANDLE>(0x5E55)};
        EXPECT_EQ(runtime_->Step([&] { Slot<PFND3DWDDM2_3DDI_CREATESHADERCACHESESSION>(171)(Device(), h, rt); }), S_OK);
        ASSERT_NE(memory[0], nullptr);
        Slot<PFND3DWDDM2_3DDI_SETSHADERCACHESESSION>(173)(Device(), h);
        Slot<PFND3DWDDM2_3DDI_DESTROYSHADERCACHESESSION>(172)(Device(), h);
        Settle();
        EXPECT_EQ(memory[0], nullptr);
        for (unsigned g = 0; g < kGpus; ++g) {
            const auto created = CallsOf(g, "CreateShaderCacheSession");
            ASSERT_EQ(created.size(), 1u) << g;
            const uint64_t id = created[0].Arg("session");
            for (const char* name : {"SetShaderCacheSession", "DestroyShaderCacheSession"}) {
                const auto calls = CallsOf(g, name);
                ASSERT_EQ(calls.size(), 1u) << name << " on GPU " << g;
                EXPECT_EQ(calls[0].Arg("session"), id) << name << " on GPU " << g;
            }
        }
        // One GPU that cannot make its part leaves no session, and the other GPU's part goes.
        simgpu::ClearLog();
        simgpu::FailCall("CalcPrivateShaderCacheSessionSize", 0, 1, 1);
        Slot<PFND3DWDDM2_3DDI_CREATESHADERCACHESESSION>(171)(Device(), h, rt);
        EXPECT_EQ(memory[0], nullptr);
        Settle();
        EXPECT_EQ(CallsOf(0, "CreateShaderCacheSession").size(), 1u);
        EXPECT_EQ(CallsOf(0, "DestroyShaderCacheSession").size(), 1u);
        EXPECT_EQ(CallsOf(1, "CreateShaderCacheSession").size(), 0u);
        simgpu::ClearFailures();
        TearDown();
    }
}

}  // namespace
