// The Direct3D 9 scene on real pixels: plainly on one GPU, and through the pass-through device
// on linked GPUs, where every node runs the same commands on its own allocations and node 0
// presents the picture one GPU shows.
#include "d3d9_fixture.h"

#include "simrt/scene.h"
#include "simrt/scene9.h"

#include <map>
#include <set>

namespace d3d9test {
namespace {

class Scene9Test : public D3d9Test {
protected:
    // wddm2: the kernel driver answers the WDDM 2 interface.
    simrt::Scene9Result Run(unsigned gpus, bool wddm2 = false) {
        simkmd::Reset();
        simgpu::Reset();
        simgpu::Reset9();
        simgpu::SetSingleAdapterServices9(simgpu::NodeServiceTable9());
        simkmd::Topology topology = Group(gpus, 1);
        if (wddm2) {
            topology.flags |= 1u << 9;
            topology.kmdInterfaceVersion = 0x2000;
        }
        Install(topology);
        simgpu::SetNodes9(gpus);
        return simrt::RunScene9();
    }
};

// Distinct colours of a picture.
size_t Colours(const std::vector<uint8_t>& rgba) {
    std::set<uint32_t> seen;
    for (size_t i = 0; i + 3 < rgba.size(); i += 4) seen.insert(uint32_t(rgba[i]) | rgba[i + 1] << 8 | rgba[i + 2] << 16);
    return seen.size();
}

TEST_F(Scene9Test, ALinkedGroupPresentsThePictureOneGpuShowsWithEveryNodeOnItsOwnAllocations) {
    const simrt::Scene9Result one = Run(1);
    ASSERT_TRUE(one.Succeeded()) << std::hex << one.FirstFailure();
    ASSERT_EQ(one.lastFrame.size(), 64u * 48u * 4u);
    EXPECT_GT(Colours(one.lastFrame), 8u);  // the pattern, the checker and the frame's constant show

    struct Case {
        const char* name;
        unsigned gpus;
    };
    for (const Case& c : {Case{"linked pair", 2}, Case{"three linked GPUs", 3}}) {
        SCOPED_TRACE(c.name);
        const simrt::Scene9Result linked = Run(c.gpus);
        ASSERT_TRUE(linked.Succeeded()) << std::hex << linked.FirstFailure();
        EXPECT_EQ(linked.lastFrame, one.lastFrame);
        EXPECT_EQ(linked.scanoutGpu, 0u);
        for (const simrt::Present9& p : linked.presents) {
            EXPECT_EQ(p.node, 0u);
            EXPECT_EQ(p.shown, S_OK);
        }
        // Every node got the same command buffers as one GPU, ran them, and named only its own
        // allocations.
        std::map<UINT, std::vector<const simrt::Render9*>> perNode;
        for (const simrt::Render9& r : linked.renders) perNode[r.node].push_back(&r);
        ASSERT_EQ(perNode.size(), c.gpus);
        std::map<D3DKMT_HANDLE, UINT> owner;
        for (const auto& [node, renders] : perNode) {
            ASSERT_EQ(renders.size(), one.renders.size());
            for (size_t i = 0; i < renders.size(); ++i) {
                EXPECT_EQ(renders[i]->commands, one.renders[i].commands) << "render " << i << " node " << node;
                EXPECT_EQ(renders[i]->allocations.size(), one.renders[i].allocations.size());
                EXPECT_EQ(renders[i]->executed, S_OK);
                for (D3DKMT_HANDLE h : renders[i]->allocations) {
                    auto [at, fresh] = owner.emplace(h, node);
                    EXPECT_EQ(at->second, node) << "allocation 0x" << std::hex << h << " on two nodes";
                }
            }
        }
    }
}

// On a kernel driver of the WDDM 2 interface the vendor locks, unlocks, frees and makes its paging
// queues in the second forms; the runtime gets them in those forms, every node's allocation
// freed by Deallocate2Cb, and the picture is the one the first forms show.
TEST_F(Scene9Test, OnAWddm2KernelTheSecondFormsReachTheRuntimeAndThePictureStays) {
    const simrt::Scene9Result first = Run(1);
    ASSERT_TRUE(first.Succeeded()) << std::hex << first.FirstFailure();
    for (unsigned gpus : {1u, 2u}) {
        SCOPED_TRACE(gpus);
        const simrt::Scene9Result second = Run(gpus, true);
        ASSERT_TRUE(second.Succeeded()) << std::hex << second.FirstFailure();
        EXPECT_EQ(second.lastFrame, first.lastFrame);
        std::map<std::string, std::vector<const simrt::Callback9*>> calls;
        for (const simrt::Callback9& c : second.callbacks) calls[c.name].push_back(&c);
        for (const char* firstForm : {"LockCb", "UnlockCb", "DeallocateCb"}) EXPECT_EQ(calls.count(firstForm), 0u) << firstForm;
        // The checker and the vertices are written once each, on node 0's allocations.
        std::map<UINT, std::set<D3DKMT_HANDLE>> perNode;
        std::multiset<D3DKMT_HANDLE> used;
        for (const simrt::Render9& r : second.renders) perNode[r.node].insert(r.allocations.begin(), r.allocations.end());
        for (const auto& [node, handles] : perNode) used.insert(handles.begin(), handles.end());
        for (const char* name : {"Lock2Cb", "Unlock2Cb"}) {
            SCOPED_TRACE(name);
            ASSERT_EQ(calls[name].size(), 2u);
            for (const simrt::Callback9* c : calls[name]) {
                ASSERT_EQ(c->handles.size(), 1u);
                EXPECT_EQ(perNode[0].count(c->handles[0]), 1u);
            }
        }
        // Every allocation is freed once by its handle, but for the shared primary (the back
        // buffer) of a linked group: its allocations on every node go in one free naming it.
        std::multiset<D3DKMT_HANDLE> freed;
        unsigned byResource = 0;
        for (const simrt::Callback9* c : calls["Deallocate2Cb"]) {
            EXPECT_EQ(c->result, S_OK);
            freed.insert(c->handles.begin(), c->handles.end());
            if (c->handles.empty()) ++byResource;
        }
        EXPECT_EQ(used.size(), 4u * gpus);
        for (D3DKMT_HANDLE h : freed) EXPECT_EQ(used.count(h), 1u) << std::hex << h;
        EXPECT_EQ(byResource, gpus > 1 ? 1u : 0u);
        EXPECT_EQ(freed.size(), used.size() - (gpus > 1 ? gpus : 0));
        std::multiset<UINT> queueNodes;
        for (const simrt::Callback9* c : calls["CreatePagingQueueCb"]) queueNodes.insert(c->nodes.begin(), c->nodes.end());
        std::multiset<UINT> nodes;
        for (UINT n = 0; n < gpus; ++n) nodes.insert(n);
        EXPECT_EQ(queueNodes, nodes);
        EXPECT_EQ(calls["DestroyPagingQueueCb"].size(), gpus);
    }
}

// The Direct3D 10/11 scene's picture, drawn through the Direct3D 9 device functions.
TEST_F(Scene9Test, TheSceneDrawsTheDirect3D10Picture) {
    const simrt::Scene9Result nine = Run(1);
    ASSERT_TRUE(nine.Succeeded());
    simgpu::Reset();
    simkmd::Reset();
    Install(Group(1, 1));
    const simrt::SceneResult ten = simrt::RunScene();
    ASSERT_TRUE(ten.Succeeded()) << std::hex << ten.FirstFailure();
    EXPECT_EQ(nine.lastFrame, ten.lastFrame);
}

// Entries the vendor leaves out stay null in the runtime's table on both ways, and the scene
// that needs one fails at its first frame with the others untouched.
TEST_F(Scene9Test, EntriesTheVendorLacksStayNullAndTheSceneStopsAtTheFirstFrame) {
    for (unsigned gpus : {1u, 2u}) {
        SCOPED_TRACE(gpus);
        simgpu::SetMissingEntries9({"DrawPrimitive9", "Blt9"});
        simrt::Scene9Options options;
        bool checked = false;
        options.adapterOpened = [&](simrt::Runtime9& rt) {
            ASSERT_EQ(rt.CreateDevice(0x9001), S_OK);
            EXPECT_EQ(rt.DeviceFuncs().pfnDrawPrimitive, nullptr);
            EXPECT_EQ(rt.DeviceFuncs().pfnBlt, nullptr);
            EXPECT_NE(rt.DeviceFuncs().pfnClear, nullptr);
            EXPECT_NE(rt.DeviceFuncs().pfnPresent, nullptr);
            checked = true;
        };
        simkmd::Reset();
        Install(Group(gpus, 1));
        simgpu::SetSingleAdapterServices9(simgpu::NodeServiceTable9());
        simgpu::SetNodes9(gpus);
        const simrt::Scene9Result result = simrt::RunScene9(options);
        EXPECT_TRUE(checked);
        ASSERT_GE(result.steps.size(), 3u);
        EXPECT_EQ(result.steps[1].name, "Create");
        EXPECT_EQ(result.steps[1].hr, S_OK);
        EXPECT_EQ(result.steps[2].name, "Frame 0");
        EXPECT_EQ(result.steps[2].hr, E_NOTIMPL);
        EXPECT_TRUE(result.presents.empty());
        simgpu::SetMissingEntries9({});
    }
}

}  // namespace
}  // namespace d3d9test
