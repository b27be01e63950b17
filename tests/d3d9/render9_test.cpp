// Commands of the vendor's device reaching the runtime: plainly on one GPU, and through the
// pass-through device on a linked pair, where every node's context gets the same commands with
// that node's own allocation handles.
#include "d3d9_fixture.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

namespace d3d9test {
namespace {

class Render9Test : public D3d9Test {
protected:
    // Opens the adapter on the topology and makes a device holding `resources` resources.
    void Make(const simkmd::Topology& topology, unsigned resources) {
        rt_.reset();
        machine_ = std::make_unique<simrt::Machine>();
        simkmd::Reset();
        simgpu::Reset9();
        simgpu::SetSingleAdapterServices9(simgpu::NodeServiceTable9());
        Install(topology);
        ASSERT_EQ(Open(), S_OK);
        ASSERT_EQ(rt_->CreateDevice(0x9001), S_OK);
        for (unsigned i = 0; i < resources; ++i) {
            D3DDDIARG_CREATERESOURCE resource{};
            ASSERT_EQ(rt_->DeviceFuncs().pfnCreateResource(rt_->Device(), &resource), S_OK);
        }
    }
};

const std::vector<uint8_t> kCommands = {0x10, 0x20, 0x30, 0x40, 0x55, 0x66, 0x77, 0x88, 0x99};

TEST_F(Render9Test, EveryNodesContextGetsTheCommandsWithItsOwnAllocations) {
    struct Case {
        const char* name;
        unsigned gpus;
        unsigned contexts;  // the runtime's contexts, one per node
    };
    const Case cases[] = {{"one GPU", 1, 1}, {"linked pair", 2, 2}, {"three linked GPUs", 3, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(Group(c.gpus, 1), 2);
        simgpu::SetNodes9(c.gpus);
        ASSERT_EQ(simgpu::LiveDevices9(), 1u);
        for (unsigned round = 0; round < 2; ++round) {
            EXPECT_EQ(simgpu::RenderNow9(kCommands), std::vector<HRESULT>{S_OK});
        }
        EXPECT_EQ(rt_->Contexts().size(), c.contexts);
        std::set<UINT> nodes;
        for (const auto& [context, node] : rt_->Contexts()) nodes.insert(node);
        EXPECT_EQ(nodes.size(), c.contexts);

        const std::vector<simrt::Render9> renders = rt_->Renders();
        ASSERT_EQ(renders.size(), 2u * c.contexts);
        std::map<UINT, std::vector<D3DKMT_HANDLE>> perNode;
        for (const simrt::Render9& r : renders) {
            EXPECT_EQ(r.commands, kCommands);
            ASSERT_EQ(r.allocations.size(), 2u);
            if (perNode.count(r.node)) {
                EXPECT_EQ(perNode[r.node], r.allocations);
            }
            perNode[r.node] = r.allocations;
        }
        // No allocation handle of one node appears on another.
        std::set<D3DKMT_HANDLE> all;
        for (const auto& [node, handles] : perNode) all.insert(handles.begin(), handles.end());
        EXPECT_EQ(all.size(), 2u * c.contexts);

        // The present names node 0's context and node 0's allocation of the first resource.
        EXPECT_EQ(simgpu::PresentNow9(), std::vector<HRESULT>{S_OK});
        const std::vector<simrt::Present9> presents = rt_->Presents();
        ASSERT_EQ(presents.size(), 1u);
        EXPECT_EQ(presents[0].node, 0u);
        ASSERT_TRUE(perNode.count(0));
        EXPECT_EQ(presents[0].source, perNode[0][0]);

        // A submission names every node's runtime context once.
        EXPECT_EQ(simgpu::SubmitNow9(0x7F0000, 256), std::vector<HRESULT>{S_OK});
        const std::vector<simrt::Submission9> submissions = rt_->Submissions();
        ASSERT_EQ(submissions.size(), 1u);
        EXPECT_EQ(submissions[0].length, 256u);
        EXPECT_EQ(std::set<UINT>(submissions[0].nodes.begin(), submissions[0].nodes.end()).size(), c.contexts);
        EXPECT_EQ(submissions[0].nodes.size(), c.contexts);

        // A lock of an allocation made per node reaches node 0's memory only.
        EXPECT_EQ(simgpu::WriteNow9(kCommands), std::vector<HRESULT>{S_OK});
        const std::vector<uint8_t> written = rt_->Memory(perNode[0][0]);
        ASSERT_GE(written.size(), kCommands.size());
        EXPECT_TRUE(std::equal(kCommands.begin(), kCommands.end(), written.begin()));
        for (const auto& [node, handles] : perNode) {
            if (node != 0) {
                EXPECT_TRUE(rt_->Memory(handles[0]).empty()) << node;
            }
        }

        EXPECT_EQ(rt_->DestroyDevice(), S_OK);
        EXPECT_TRUE(rt_->Contexts().empty());
        rt_->CloseAdapter();
    }
}

TEST_F(Render9Test, AFailedCallbackReachesTheVendorAndNothingIsRecorded) {
    struct Case {
        const char* callback;
        std::function<std::vector<HRESULT>()> step;
        std::function<size_t(simrt::Runtime9&)> recorded;
    };
    const Case cases[] = {
        {"RenderCb", [] { return simgpu::RenderNow9(kCommands); }, [](simrt::Runtime9& rt) { return rt.Renders().size(); }},
        {"CreateContextCb", [] { return simgpu::RenderNow9(kCommands); },
         [](simrt::Runtime9& rt) { return rt.Renders().size(); }},
        {"PresentCb", [] { return simgpu::PresentNow9(); }, [](simrt::Runtime9& rt) { return rt.Presents().size(); }},
        {"SubmitCommandCb", [] { return simgpu::SubmitNow9(0x1000, 16); },
         [](simrt::Runtime9& rt) { return rt.Submissions().size(); }},
        {"LockCb", [] { return simgpu::WriteNow9(kCommands); },
         [](simrt::Runtime9& rt) { return size_t(rt.CallbackCount("UnlockCb")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.callback);
        Make(Group(1), 1);
        rt_->FailCallback(c.callback, 0, 1, E_OUTOFMEMORY);
        EXPECT_EQ(c.step(), std::vector<HRESULT>{E_OUTOFMEMORY});
        EXPECT_EQ(c.recorded(*rt_), 0u);
        // The next call goes through.
        EXPECT_EQ(c.step(), std::vector<HRESULT>{S_OK});
        EXPECT_EQ(c.recorded(*rt_), 1u);
        EXPECT_EQ(rt_->DestroyDevice(), S_OK);
        rt_->CloseAdapter();
    }
}

}  // namespace
}  // namespace d3d9test
