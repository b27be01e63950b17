// The Direct3D 9 scene through the module's own code (linked, so that the test can turn the
// callback worker on: its settings word has no registry value and is set in the adapter's
// settings): a linked pair with the worker off and on presents the picture one GPU shows, and
// every node's context gets the same commands with its own allocations.
#include "d3d9_fixture.h"

#include "d3d9/adapter9.h"
#include "settings/mgpu_settings.h"
#include "simrt/scene9.h"

#include <map>

namespace d3d9test {
namespace {

constexpr UINT kRewrittenKind = 0x17400;

struct Run9 {
    bool xlatMt = false;
    unsigned pool = 0;       // render-buffer sets of the worker's pool (0: the default)
    unsigned slowRender = 0; // milliseconds the runtime's RenderCb takes
    bool wddm2 = false;      // the kernel driver answers the WDDM 2 interface
};

HRESULT OpenModuleAdapter(D3DDDIARG_OPENADAPTER* args) { return tdn::OpenAdapter9(args); }

class XlatMtScene9 : public D3d9Test {
protected:
    void Prepare(unsigned gpus, bool wddm2) {
        simkmd::Reset();
        simgpu::Reset();
        simgpu::SetSingleAdapterServices9(simgpu::NodeServiceTable9());
        simkmd::Topology topology = Group(gpus, 1);
        if (wddm2) {
            topology.flags |= 1u << 9;
            topology.kmdInterfaceVersion = 0x2000;
        }
        Install(topology);
        simgpu::SetNodes9(gpus);
    }
    // Turns the worker on or off in the single adapter's settings (on the single way only).
    static void SetWorker(simrt::Runtime9& rt, bool on, unsigned pool) {
        if (tdn::OpenedWay9(&rt.OpenArgs()) != tdn::kOpenWay9Single) return;
        tdn::MgpuSettings* settings = static_cast<tdn::Adapter9*>(rt.OpenArgs().hAdapter)->ModeAdapter->Settings;
        settings->SetWord(tdn::MgpuSettings::XlatMtEnable9, on ? 1 : 0, tdn::SettingSource::Adapter);
        if (pool) settings->SetWord(tdn::MgpuSettings::XlatMtPoolSize, pool, tdn::SettingSource::Adapter);
    }
    simrt::Scene9Result Run(unsigned gpus, const Run9& run) {
        Prepare(gpus, run.wddm2);
        // Every render carries a patch entry of a kind the replay rewrites on nodes other than 0.
        simgpu::PatchEntry9 patch{};
        patch.slot = kRewrittenKind;
        simgpu::SetPatchEntries9({patch});
        simrt::Scene9Options options;
        options.frames = 4;
        options.runtime.openAdapter = &OpenModuleAdapter;
        options.adapterOpened = [&](simrt::Runtime9& rt) {
            rt.SlowCallback("RenderCb", run.slowRender);
            SetWorker(rt, run.xlatMt, run.pool);
        };
        return simrt::RunScene9(options);
    }
};

TEST_F(XlatMtScene9, ALinkedPairPresentsTheOneGpuPictureWithTheWorkerOffAndOn) {
    const simrt::Scene9Result one = Run(1, Run9{});
    ASSERT_TRUE(one.Succeeded()) << std::hex << one.FirstFailure();
    ASSERT_FALSE(one.lastFrame.empty());

    struct Case {
        const char* name;
        Run9 run;
    };
    const Case cases[] = {
        {"worker off", {false, 0, 0}},
        {"worker on", {true, 0, 0}},
        // The worker lags behind the vendor: the pool of one set grows while the frames run.
        {"worker on, slow runtime, pool of one", {true, 1, 2}},
        // The second lock and free forms go through the same queue.
        {"worker on, WDDM 2 kernel", {true, 0, 0, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const simrt::Scene9Result linked = Run(2, c.run);
        ASSERT_TRUE(linked.Succeeded()) << std::hex << linked.FirstFailure();
        EXPECT_EQ(linked.lastFrame, one.lastFrame);
        EXPECT_EQ(linked.scanoutGpu, 0u);
        ASSERT_EQ(linked.presents.size(), one.presents.size());
        std::map<UINT, std::vector<const simrt::Render9*>> perNode;
        for (const simrt::Render9& r : linked.renders) perNode[r.node].push_back(&r);
        ASSERT_EQ(perNode.size(), 2u);
        ASSERT_EQ(perNode[0].size(), one.renders.size());
        ASSERT_EQ(perNode[1].size(), one.renders.size());
        // With the worker the runtime is called from its thread, else from the application's.
        const DWORD app = GetCurrentThreadId();
        for (const simrt::Render9& r : linked.renders) EXPECT_EQ(r.thread != app, c.run.xlatMt);
        for (const simrt::Present9& p : linked.presents) EXPECT_EQ(p.thread != app, c.run.xlatMt);
        for (size_t i = 0; i < one.renders.size(); ++i) {
            const simrt::Render9& n0 = *perNode[0][i];
            const simrt::Render9& n1 = *perNode[1][i];
            EXPECT_EQ(n0.commands, one.renders[i].commands) << "render " << i;
            EXPECT_EQ(n1.commands, one.renders[i].commands) << "render " << i;
            EXPECT_EQ(n0.executed, S_OK);
            EXPECT_EQ(n1.executed, S_OK);
            ASSERT_EQ(n0.patches.size(), 6u);
            ASSERT_EQ(n1.patches.size(), 6u);
            EXPECT_EQ(n0.patches[1], kRewrittenKind);
            EXPECT_EQ(n1.patches[1], (kRewrittenKind & 0xFFFE57FFu) | 0x25400u);
            ASSERT_EQ(n0.allocations.size(), n1.allocations.size());
            for (size_t a = 0; a < n0.allocations.size(); ++a) EXPECT_NE(n0.allocations[a], n1.allocations[a]);
        }
    }
}

// With the worker on, the vendor's render and signal are queued; its SetDisplayModeCb reaches the
// runtime only after both, in their order, however slow the runtime's renders are.
TEST_F(XlatMtScene9, ADisplayModeWaitsForTheQueuedRenderAndSignal) {
    Prepare(2, false);
    simrt::Runtime9Options options;
    options.openAdapter = &OpenModuleAdapter;
    simrt::Runtime9 rt(options);
    ASSERT_EQ(rt.OpenAdapter(), S_OK);
    ASSERT_EQ(tdn::OpenedWay9(&rt.OpenArgs()), tdn::kOpenWay9Single);
    SetWorker(rt, true, 0);
    ASSERT_EQ(rt.CreateDevice(0x9001), S_OK);
    D3DDDIARG_CREATERESOURCE resource{};
    ASSERT_EQ(rt.DeviceFuncs().pfnCreateResource(rt.Device(), &resource), S_OK);
    rt.SetDisplayModeAttribute(0x33);
    rt.SlowCallback("RenderCb", 5);
    EXPECT_EQ(simgpu::RenderNow9({1, 2, 3, 4}), std::vector<HRESULT>{S_OK});
    EXPECT_EQ(simgpu::SignalNow9(0x4403), std::vector<HRESULT>{S_OK});
    std::vector<UINT> attributes;
    EXPECT_EQ(simgpu::DisplayModeNow9(&attributes), std::vector<HRESULT>{S_OK});
    EXPECT_EQ(attributes, std::vector<UINT>{0x33});

    std::vector<std::string> order;
    for (const simrt::Callback9& c : rt.Callbacks())
        if (c.name == "RenderCb" || c.name == "SignalSynchronizationObjectCb" || c.name == "SetDisplayModeCb")
            order.push_back(c.name);
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(order.back(), "SetDisplayModeCb");
    EXPECT_EQ(order[order.size() - 2], "SignalSynchronizationObjectCb");
    for (size_t i = 0; i + 2 < order.size(); ++i) EXPECT_EQ(order[i], "RenderCb") << i;
    const std::vector<simrt::Callback9> all = rt.Callbacks();
    for (const simrt::Callback9& c : all) {
        if (c.name == "SetDisplayModeCb") {
            EXPECT_EQ(c.handles, simgpu::FirstAllocations9());
        }
    }
}

}  // namespace
}  // namespace d3d9test
