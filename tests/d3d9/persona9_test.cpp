// What the vendor's device of a linked adapter asks of its nodes, through the pass-through
// device to the runtime: paging queues and residency per node, maps on the other nodes, the
// maker's per-node escapes, the cross-node service's hooks, patch entries the replay rewrites,
// and synchronisation on the runtime's contexts.
#include "d3d9_fixture.h"

#include <map>
#include <set>

namespace d3d9test {
namespace {

constexpr HRESULT kPending = HRESULT(0x8000000AL);
const std::vector<uint8_t> kCommands = {1, 2, 3, 4, 5, 6, 7, 8};

class Persona9Test : public D3d9Test {
protected:
    // A linked group of `nodes` through the pass-through device, its vendor device holding two
    // resources; one render tells each node's handles of them (perNode_).
    // wddm2: the kernel driver answers the WDDM 2 interface, so both sides take the second forms.
    void Make(unsigned nodes, simrt::Runtime9Options options = simrt::Runtime9Options(), bool wddm2 = false) {
        rt_.reset();
        machine_ = std::make_unique<simrt::Machine>();
        simkmd::Reset();
        simgpu::Reset();
        simgpu::SetSingleAdapterServices9(simgpu::NodeServiceTable9());
        simkmd::Topology topology = Group(nodes, 1);
        if (wddm2) {
            topology.flags |= 1u << 9;
            topology.kmdInterfaceVersion = 0x2000;
        }
        Install(topology);
        simgpu::SetNodes9(nodes);
        rt_ = std::make_unique<simrt::Runtime9>(options);
        ASSERT_EQ(rt_->LoadModule(), S_OK);
        ASSERT_EQ(rt_->OpenAdapter(), S_OK);
        ASSERT_EQ(rt_->CreateDevice(0x9001), S_OK);
        for (unsigned i = 0; i < 2; ++i) {
            D3DDDIARG_CREATERESOURCE resource{};
            ASSERT_EQ(rt_->DeviceFuncs().pfnCreateResource(rt_->Device(), &resource), S_OK);
        }
        ASSERT_EQ(simgpu::RenderNow9(kCommands), std::vector<HRESULT>{S_OK});
        perNode_.clear();
        for (const simrt::Render9& r : rt_->Renders()) perNode_[r.node] = r.allocations;
        ASSERT_EQ(perNode_.size(), nodes);
        rt_->ClearCallbacks();
    }
    std::vector<simrt::Callback9> Calls(const std::string& name) const {
        std::vector<simrt::Callback9> out;
        for (const simrt::Callback9& c : rt_->Callbacks())
            if (c.name == name) out.push_back(c);
        return out;
    }
    std::map<UINT, std::vector<D3DKMT_HANDLE>> perNode_;
};

TEST_F(Persona9Test, EachNodesPagingQueueGetsItsOwnAllocationsAndMapsGoToTheOtherNodes) {
    Make(2);
    EXPECT_EQ(simgpu::PagingQueuesNow9(), std::vector<HRESULT>{S_OK});
    std::set<UINT> queueNodes;
    for (const auto& [queue, node] : rt_->PagingQueues()) queueNodes.insert(node);
    EXPECT_EQ(queueNodes, (std::set<UINT>{0, 1}));
    const std::vector<simrt::Callback9> resident = Calls("MakeResidentCb");
    ASSERT_EQ(resident.size(), 2u);
    for (const simrt::Callback9& c : resident) {
        ASSERT_EQ(c.nodes.size(), 1u);
        EXPECT_EQ(c.handles, perNode_[c.nodes[0]]) << "node " << c.nodes[0];
    }

    // Node 0's allocation at one address on node 1: the address space reserved on node 0's queue.
    D3DGPU_VIRTUAL_ADDRESS address = 0;
    EXPECT_EQ(simgpu::MapOnNodesNow9(0, 16, &address), S_OK);
    EXPECT_NE(address, 0u);
    const std::vector<simrt::Callback9> reserved = Calls("ReserveGpuVirtualAddressCb");
    ASSERT_EQ(reserved.size(), 1u);
    EXPECT_EQ(reserved[0].nodes, std::vector<UINT>{0});
    const std::vector<simrt::Callback9> mapped = Calls("MapGpuVirtualAddressCb");
    ASSERT_EQ(mapped.size(), 1u);
    EXPECT_EQ(mapped[0].nodes, std::vector<UINT>{1});
    EXPECT_EQ(mapped[0].handles, std::vector<D3DKMT_HANDLE>{perNode_[0][0]});

    EXPECT_EQ(rt_->DestroyDevice(), S_OK);
    EXPECT_TRUE(rt_->PagingQueues().empty());
}

TEST_F(Persona9Test, APendingMapIsTheHooksAnswerAndAQueueOfNoNodeIsRefusedBeforeTheRuntime) {
    simrt::Runtime9Options options;
    options.mapPending = true;
    Make(2, options);
    EXPECT_EQ(simgpu::PagingQueuesNow9(), std::vector<HRESULT>{S_OK});
    D3DGPU_VIRTUAL_ADDRESS address = 0;
    EXPECT_EQ(simgpu::MapOnNodesNow9(1, 1, &address), kPending);
    const std::vector<simrt::Callback9> mapped = Calls("MapGpuVirtualAddressCb");
    ASSERT_EQ(mapped.size(), 1u);
    EXPECT_EQ(mapped[0].nodes, std::vector<UINT>{0});
    EXPECT_EQ(mapped[0].handles, std::vector<D3DKMT_HANDLE>{perNode_[1][0]});
    EXPECT_EQ(rt_->DestroyDevice(), S_OK);

    // A vendor naming physical adapter 7 gets E_INVALIDARG; the runtime makes no queue for it.
    Make(2);
    EXPECT_EQ(simgpu::PagingQueuesNow9({0, 7}), std::vector<HRESULT>{E_INVALIDARG});
    EXPECT_EQ(rt_->PagingQueues().size(), 1u);
    EXPECT_EQ(Calls("CreatePagingQueueCb").size(), 1u);
}

// The maker's escape packet: the code at byte 84, the target node in word 3, input from 208.
std::vector<uint8_t> Packet(UINT code, UINT size) {
    std::vector<uint8_t> p(size, 0);
    std::memcpy(&p[84], &code, 4);
    return p;
}

TEST_F(Persona9Test, NodeEscapesAndTheServiceHookCarryEachNodesHandles) {
    Make(2);
    // 0x1002403: the handle at byte 236 becomes the target node's (byte 216) and word 3 names it.
    for (UINT node : {0u, 1u}) {
        SCOPED_TRACE(node);
        rt_->ClearCallbacks();
        std::vector<uint8_t> packet = Packet(0x1002403, 256);
        std::memcpy(&packet[216], &node, 4);
        EXPECT_EQ(simgpu::EscapeNow9(packet, 236), std::vector<HRESULT>{S_OK});
        const std::vector<simrt::Callback9> escapes = Calls("EscapeCb");
        ASSERT_EQ(escapes.size(), 1u);
        EXPECT_EQ(escapes[0].nodes, std::vector<UINT>{node});
        ASSERT_EQ(escapes[0].handles.size(), 6u);
        EXPECT_EQ(escapes[0].handles[4], perNode_[node][0]);  // byte 236
    }
    // A packet too short for the words its code uses goes on unchanged.
    rt_->ClearCallbacks();
    std::vector<uint8_t> shortPacket = Packet(0x1002403, 220);
    shortPacket[216] = 1;
    EXPECT_EQ(simgpu::EscapeNow9(shortPacket, 212), std::vector<HRESULT>{S_OK});
    const std::vector<simrt::Callback9> escapes = Calls("EscapeCb");
    ASSERT_EQ(escapes.size(), 1u);
    std::memcpy(&shortPacket[212], &perNode_[0][0], 4);
    EXPECT_EQ(escapes[0].bytes, shortPacket);

    // Hook 0 repeats the service's request once per node with that node's handle.
    simgpu::ClearLog();
    EXPECT_EQ(simgpu::NodeRequestNow9(), S_OK);
    std::vector<D3DKMT_HANDLE> ran;
    for (const simgpu::Call& c : simgpu::Log())
        if (c.function == "NodeServiceRun9") ran.push_back(D3DKMT_HANDLE(c.Arg("allocation")));
    EXPECT_EQ(ran, (std::vector<D3DKMT_HANDLE>{perNode_[0][0], perNode_[1][0]}));
}

TEST_F(Persona9Test, PatchEntriesAreRewrittenForEachNodeAndSyncNamesNodeZerosContext) {
    Make(2);
    rt_->ClearCallbacks();
    // A kind the replay changes on other nodes, and a driver-bit entry asking for node 1's copy of
    // allocation 0.
    simgpu::PatchEntry9 kind{};
    kind.slot = 0x17400;
    simgpu::PatchEntry9 copy{};
    copy.driver = 1u | (1u << 1);
    simgpu::SetPatchEntries9({kind, copy});
    EXPECT_EQ(simgpu::RenderNow9(kCommands), std::vector<HRESULT>{S_OK});
    const std::vector<simrt::Render9> renders = rt_->Renders();
    ASSERT_EQ(renders.size(), 2u);
    for (const simrt::Render9& r : renders) {
        SCOPED_TRACE(r.node);
        ASSERT_EQ(r.patches.size(), 12u);
        EXPECT_EQ(r.patches[1], r.node == 0 ? 0x17400u : ((0x17400u & 0xFFFE57FFu) | 0x25400u));
        // The copy is appended to the node's list with node 1's handle and the entry points there.
        ASSERT_EQ(r.allocations.size(), 3u);
        EXPECT_EQ(r.patches[6], 2u);
        EXPECT_EQ(r.allocations[2], perNode_[1][0]);
        EXPECT_EQ(std::vector<D3DKMT_HANDLE>(r.allocations.begin(), r.allocations.begin() + 2), perNode_[r.node]);
    }

    EXPECT_EQ(simgpu::SignalNow9(0x4401), std::vector<HRESULT>{S_OK});
    EXPECT_EQ(simgpu::WaitNow9(0x4401), std::vector<HRESULT>{S_OK});
    for (const char* name : {"SignalSynchronizationObjectCb", "WaitForSynchronizationObjectCb"}) {
        SCOPED_TRACE(name);
        const std::vector<simrt::Callback9> calls = Calls(name);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].result, S_OK);
        EXPECT_EQ(calls[0].nodes, std::vector<UINT>{0});
        EXPECT_EQ(calls[0].handles, std::vector<D3DKMT_HANDLE>{0x4401});
    }
}

// On the second forms the waits and signals name the runtime's own contexts: the second forms on
// node 0's, the GPU signal on every node's, the GPU wait on node 0's.
TEST_F(Persona9Test, SecondFormWaitsAndSignalsNameTheRuntimesContextsOfTheirNodes) {
    Make(2, simrt::Runtime9Options(), true);
    EXPECT_EQ(simgpu::SignalNow9(0x4402), std::vector<HRESULT>{S_OK});
    EXPECT_EQ(simgpu::WaitNow9(0x4402), std::vector<HRESULT>{S_OK});
    struct Case {
        const char* name;
        std::vector<UINT> nodes;
    };
    for (const Case& c : {Case{"SignalSynchronizationObject2Cb", {0}}, Case{"SignalSynchronizationObjectFromGpu2Cb", {0, 1}},
                          Case{"WaitForSynchronizationObject2Cb", {0}}, Case{"WaitForSynchronizationObjectFromGpuCb", {0}}}) {
        SCOPED_TRACE(c.name);
        const std::vector<simrt::Callback9> calls = Calls(c.name);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].result, S_OK);
        EXPECT_EQ(calls[0].nodes, c.nodes);
        EXPECT_EQ(calls[0].handles, std::vector<D3DKMT_HANDLE>{0x4402});
    }
    EXPECT_EQ(Calls("SignalSynchronizationObjectCb").size() + Calls("WaitForSynchronizationObjectCb").size(), 0u);
}

TEST_F(Persona9Test, ResidencyOffersAndReclaimsGoToEveryNodeAndComeBackAsTheRuntimeAnswered) {
    Make(2);
    rt_->SetResidency(perNode_[1][0], 3);
    std::vector<std::vector<UINT>> status;
    // Node 0 alone answers until the kernel driver is told of the cross-node mode.
    EXPECT_EQ(simgpu::ResidencyNow9(&status), std::vector<HRESULT>{S_OK});
    EXPECT_EQ(status, (std::vector<std::vector<UINT>>{{1, 1}}));
    std::vector<uint8_t> mode = Packet(0x3000703, 256);
    mode[208] = 1;
    EXPECT_EQ(simgpu::EscapeNow9(mode, 256), std::vector<HRESULT>{S_OK});
    rt_->ClearCallbacks();
    EXPECT_EQ(simgpu::ResidencyNow9(&status), std::vector<HRESULT>{S_OK});
    EXPECT_EQ(status, (std::vector<std::vector<UINT>>{{3, 1}}));  // the most resident state over the nodes
    std::set<D3DKMT_HANDLE> asked;
    for (const simrt::Callback9& c : Calls("QueryResidencyCb")) asked.insert(c.handles.begin(), c.handles.end());
    EXPECT_EQ(asked.size(), 4u);

    // An offer reaches each node's allocation once, however often the vendor offers.
    rt_->ClearCallbacks();
    EXPECT_EQ(simgpu::OfferNow9(), std::vector<HRESULT>{S_OK});
    EXPECT_EQ(simgpu::OfferNow9(), std::vector<HRESULT>{S_OK});
    std::multiset<D3DKMT_HANDLE> offered;
    for (const simrt::Callback9& c : Calls("OfferAllocationsCb")) offered.insert(c.handles.begin(), c.handles.end());
    EXPECT_EQ(offered, (std::multiset<D3DKMT_HANDLE>{perNode_[0][0], perNode_[0][1], perNode_[1][0], perNode_[1][1]}));

    // A reclaim tells the vendor what any node lost.
    rt_->SetDiscarded(perNode_[1][1], true);
    std::vector<std::vector<BOOL>> discarded;
    EXPECT_EQ(simgpu::ReclaimNow9(&discarded), std::vector<HRESULT>{S_OK});
    ASSERT_EQ(discarded.size(), 1u);
    EXPECT_EQ(discarded[0], (std::vector<BOOL>{FALSE, TRUE}));
    EXPECT_EQ(Calls("ReclaimAllocationsCb").size(), 4u);
}

}  // namespace
}  // namespace d3d9test
