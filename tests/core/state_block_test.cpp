// The shadow state block and the broadcast setters over the test flavour's per-GPU call log.
#include "test_device.h"

#include "adapter/mgpu_adapter10.h"
#include "base/heap.h"
#include "core/mgpu_resource.h"
#include "core/mgpu_view.h"
#include "win32/machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using coretest::RuntimeSide;
using coretest::TestDevice;

// A state block as the Direct3D 10/11 flavour makes it: six stage records, the compute one larger.
struct Block {
    // The state block holds plain pointers to the stage records while this struct owns them, so it
    // must outlive every use of the block. Stages 0 to 4 share one record type; the compute stage
    // has its own.
    Block() : block(std::make_unique<tdn::MgpuStateBlock>()), compute(std::make_unique<tdn::MgpuComputeStageState>()) {
        for (UINT s = 0; s < 5; ++s) {
            stages[s] = std::make_unique<tdn::MgpuStageState>();
            block->Stages[s] = stages[s].get();
        }
        block->Stages[tdn::kStateComputeStage] = compute.get();
    }
    // Lets a test write block_->Field for the state block itself; the compute record is reached
    // with a dot, as block_.compute.
    tdn::MgpuStateBlock* operator->() { return block.get(); }
    std::unique_ptr<tdn::MgpuStateBlock> block;
    std::unique_ptr<tdn::MgpuStageState> stages[5];
    std::unique_ptr<tdn::MgpuComputeStageState> compute;
};

// Turns a number into a pointer that the tests only store and compare. It points at nothing and
// must not be read through.
void* Obj(uintptr_t n) { return reinterpret_cast<void*>(n); }

class StateBlockTest : public ::testing::Test {
protected:
    // The machine is reset before the flavour is built on it. The calls are cleared last, so that
    // making the block current does not appear in a test's log.
    void SetUp() override {
        tdnwin32::ResetMachine();
        flavour_ = std::make_unique<coretest::FlavourOnAdapter>(2);
        device_ = flavour_->device;
        adapter_ = flavour_->adapter;
        ASSERT_NE(device_, nullptr);
        device_->StateBlocks.PushBack(block_.block.get());
        device_->SetCurrentStateBlock(block_.block.get());
        device_->BroadcastGpuMask = 0x3;
        device_->ClearCalls();
    }
    // Hands over the calls gathered since the last take, so each check sees only what came after
    // the previous one.
    std::vector<std::string> TakeCalls() { return flavour_->TakeCalls(); }
    // Owns the adapter and the device; the two plain pointers below are borrowed from it.
    std::unique_ptr<coretest::FlavourOnAdapter> flavour_;
    tdn::MgpuAdapter* adapter_ = nullptr;
    TestDevice* device_ = nullptr;
    Block block_;
};

TEST_F(StateBlockTest, SettersWriteTheShadowMarkItAndReachEveryBroadcastGpu) {
    // One viewport more than the shadow has room for.
    tdn::MgpuViewport vp[17] = {};
    vp[0].Width = 640;
    // 17 viewports: nothing stored, the dirty bit set, the record still sent.
    tdn::MgpuRectsRecord many = {17, vp, 0};
    device_->BroadcastViewports(&many);
    EXPECT_EQ(block_->ViewportCount, 0u);
    // The equality also shows that no other group was marked.
    EXPECT_EQ(block_->DirtyBits, UINT(tdn::kDirtyViewports));
    EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"SetViewportsOnGpu:0", "SetViewportsOnGpu:1"}));
    tdn::MgpuRectsRecord one = {1, vp, 0};
    device_->BroadcastViewports(&one);
    EXPECT_EQ(block_->ViewportCount, 1u);
    EXPECT_EQ(block_->Viewports[0].Width, 640.0f);
    TakeCalls();

    // With no broadcast GPU only the shadow and its marks change.
    device_->BroadcastGpuMask = 0;
    // Removes the viewport mark, so that the comparison below sees only the marks of the next
    // three setters.
    block_->DirtyBits = 0;
    device_->BroadcastTopology(4);
    // The input layout is passed by the address of its pointer, while the shader is passed as the
    // pointer itself.
    void* layout = Obj(0x77);
    device_->BroadcastInputLayout(&layout);
    device_->BroadcastShader(2, Obj(0x55));
    EXPECT_TRUE(TakeCalls().empty());
    EXPECT_EQ(block_->Topology, 4u);
    EXPECT_EQ(block_->InputLayout, Obj(0x77));
    EXPECT_EQ(block_->Stages[2]->Shader, Obj(0x55));
    EXPECT_EQ(block_->DirtyBits, UINT(tdn::kDirtyTopology | tdn::kDirtyInputLayout));
    // A shader marks its stage in a mask of its own and not in DirtyBits: stage 2 gives 1 << 2 =
    // 4.
    EXPECT_EQ(block_->ShaderDirtyStages, 1u << 2);
}

TEST_F(StateBlockTest, SlotCountsOnlyGrowAndConstantBuffersWithoutRangesKeepTheirNumbers) {
    void* views[3] = {Obj(1), Obj(2), Obj(3)};
    tdn::MgpuSlotsRecord set = {views, 3};
    device_->BroadcastShaderResources(0, 4, &set);
    // Three views from slot 4 fill slots 4, 5 and 6, so the count is the highest slot plus one, 7.
    // It does not fall when slot 6 is unbound below.
    EXPECT_EQ(block_->Stages[0]->ViewCount, 7u);
    void* none[1] = {nullptr};
    tdn::MgpuSlotsRecord unbind = {none, 1};
    device_->BroadcastShaderResources(0, 6, &unbind);  // the highest slot unbound
    EXPECT_EQ(block_->Stages[0]->ViewCount, 7u);
    EXPECT_EQ(block_->ViewDirtyStages, 1u);
    std::vector<std::string> calls = TakeCalls();
    // The numbers are the GPU, the stage, the first slot and the count. GPU 1 is served after GPU
    // 0, so its call is the last.
    EXPECT_EQ(calls.back(), "SetShaderResourcesOnGpu:1:0:6:1");

    void* buffers[2] = {Obj(10), Obj(11)};
    UINT first[2] = {0, 16};
    UINT num[2] = {16, 32};
    device_->BroadcastConstantBuffers(2, 0, 2, buffers, first, num);
    EXPECT_EQ(TakeCalls().back(), "SetConstantBuffersOnGpu:1:2:0:2:range");
    // Without the range arrays the first constants are overwritten with the no-range mark, while
    // the stored lengths stay: slot 1 still says 32. The forwarded call loses its ":range" ending.
    device_->BroadcastConstantBuffers(2, 0, 2, buffers, nullptr, nullptr);
    EXPECT_EQ(block_->Stages[2]->FirstConstants[0], tdn::kNoConstantRange);
    EXPECT_EQ(block_->Stages[2]->FirstConstants[1], tdn::kNoConstantRange);
    EXPECT_EQ(block_->Stages[2]->NumConstants[1], 32u);
    EXPECT_EQ(block_->Stages[2]->ConstantBufferCount, 2u);
    EXPECT_EQ(TakeCalls().back(), "SetConstantBuffersOnGpu:1:2:0:2");
}

TEST_F(StateBlockTest, CountsBeyondTheShadowStoreWhatFitsAndPassTheCallOn) {
    std::vector<void*> objects(300);
    // Every pointer is different, so a check can tell which element landed in which slot.
    for (size_t i = 0; i < objects.size(); ++i) objects[i] = Obj(0x1000 + i);
    std::vector<BYTE> constants(300 * 16, 0xAB);
    struct Case {
        const char* what;
        std::function<void()> call;
        std::function<void()> check;
        std::string sent;  // the call as GPU 1 got it
    };
    // The forwarded count depends on the setter. Samplers and vertex buffers pass on the count
    // they were given, 20 and 40. Views and constant buffers pass on only what fits: 128 - 100 =
    // 28 and 15 - 10 = 5. The lambdas refer to objects and constants above, so they must run
    // inside this test.
    const std::vector<Case> cases = {
        {"samplers", [&] { tdn::MgpuSlotsRecord r{objects.data(), 20}; device_->BroadcastSamplers(1, 10, &r); },
         [&] { EXPECT_EQ(block_->Stages[1]->Samplers[15], objects[5]); }, "SetSamplersOnGpu:1:1:10:20"},
        {"views", [&] { tdn::MgpuSlotsRecord r{objects.data(), 300}; device_->BroadcastShaderResources(3, 100, &r); },
         [&] {
             // Slot 127 is the last one, and 127 - 100 = 27 picks the element.
             EXPECT_EQ(block_->Stages[3]->ShaderResourceViews[127], objects[27]);
             EXPECT_EQ(block_->Stages[3]->ViewCount, 128u);
         },
         "SetShaderResourcesOnGpu:1:3:100:28"},
        {"constant buffers", [&] { device_->BroadcastConstantBuffers(4, 10, 300, objects.data(), nullptr, nullptr); },
         [&] { EXPECT_EQ(block_->Stages[4]->ConstantBufferCount, 15u); }, "SetConstantBuffersOnGpu:1:4:10:5"},
        {"vertex buffers", [&] {
             // Only slots 30 and 31 are left, so the shadow's count stops at 32.
             tdn::MgpuVertexBuffersRecord r{objects.data(), nullptr, nullptr, nullptr, 40};
             device_->BroadcastVertexBuffers(30, &r);
         },
         [&] { EXPECT_EQ(block_->VertexBufferCount, 32u); }, "SetVertexBuffersOnGpu:1:0:30:40"},
        {"float constants", [&] {
             // Registers 250 to 549 are asked for, but the shadow ends at 256.
             tdn::MgpuConstantsRecord r{250, 300, 0, constants.data()};
             device_->BroadcastShaderConstants(0, &r);
         },
         [&] { EXPECT_EQ(block_->Stages[0]->FloatCount, 256u); }, "SetShaderConstantsOnGpu:1:0:0:0"},
        {"render-target set", [&] {
             auto r = std::make_unique<tdn::MgpuRenderTargetsRecord>();
             // Together 80 bindings, more than the 64 the shadow keeps.
             r->RenderTargetCount = 60;
             r->UavCount = 20;
             device_->BroadcastRenderTargets(r.get());
         },
         [&] { EXPECT_EQ(block_->TargetBindingCount, 64u); }, "SetRenderTargetsOnGpu:1:0"},
        {"stream output", [&] {
             tdn::MgpuStreamOutRecord r = {};
             // Two targets more than the shadow's four.
             r.Count = 6;
             r.ClearCount = 9;
             device_->BroadcastStreamOutputTargets(&r);
         },
         [&] { EXPECT_EQ(block_->StreamOutCount, 4u); }, "SetStreamOutputTargetsOnGpu:1"},
        {"unordered-access views", [&] {
             auto r = std::make_unique<tdn::MgpuUavRecord>();
             // Slots 60 to 123 are asked for; only 60 to 63 fit, which brings the count to 64.
             r->FirstSlot = 60;
             r->Count = 64;
             for (UINT i = 0; i < 64; ++i) r->Views[i] = objects[i];
             device_->BroadcastUnorderedAccessViews(r.get());
         },
         [&] { EXPECT_EQ(block_.compute->UavCount, 64u); }, "SetUnorderedAccessViewsOnGpu:1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.call();
        c.check();
        std::vector<std::string> calls = TakeCalls();
        // One call for each of the two broadcast GPUs, GPU 1's second. The size must hold before
        // calls[1] is read.
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[1], c.sent);
    }
}

TEST_F(StateBlockTest, RenderStatesSetTheirGroupBitOnly) {
    struct Case {
        UINT state;
        UINT groups;
        bool stored;
    };
    // State 11 is stored but belongs to no group, so nothing is marked. State 300 lies beyond the
    // shadow: it is neither stored nor marked.
    const Case cases[] = {{70, 0x10000000, true}, {11, 0, true}, {29, 0x1, true}, {209, 0x2000, true}, {300, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        // The marks add up from call to call, so they are cleared to see one state's group alone.
        block_->RenderStateGroups = 0;
        UINT sv[2] = {c.state, 0x5A};
        device_->BroadcastRenderState(sv);
        EXPECT_EQ(block_->RenderStateGroups, c.groups);
        // State 300 has no place in the array, so the array must not be read for it.
        if (c.stored) {
            EXPECT_EQ(block_->RenderStates[c.state], 0x5Au);
        }
        EXPECT_EQ(TakeCalls().size(), 2u);  // sent whatever the shadow holds
    }
}

TEST_F(StateBlockTest, TheCurrentBlockIsSetOnTheAdaptersGpusAndRemovedWithItsNode) {
    // The adapter's mask, not the broadcast mask of 0x3, decides which GPUs are told about a
    // block: only GPU 1 gets the call below.
    adapter_->GpuMask = 0x2;
    Block other;
    device_->StateBlocks.PushBack(other.block.get());
    device_->SetCurrentStateBlock(other.block.get());
    EXPECT_EQ(TakeCalls(), std::vector<std::string>{"SetStateBlockOnGpu:1"});
    device_->RemoveStateBlock(block_.block.get());  // not current: only its node goes
    EXPECT_EQ(device_->CurrentStateBlock, other.block.get());
    EXPECT_EQ(device_->StateBlocks.Count, 1u);
    // Removing the current block also leaves the device without one, and the GPU is told so with a
    // null block.
    device_->RemoveStateBlock(other.block.get());
    EXPECT_EQ(device_->CurrentStateBlock, nullptr);
    EXPECT_EQ(device_->StateBlocks.Count, 0u);
    // Without a current block the setters still reach the GPUs.
    device_->BroadcastTopology(3);
    EXPECT_EQ(TakeCalls().size(), 3u);  // the null block on GPU 1, then the topology twice
}

}  // namespace

namespace {

// The names of the calls one GPU got, in order.
std::vector<std::string> NamesOn(const std::vector<std::string>& calls, UINT gpu) {
    std::vector<std::string> out;
    // Only the first number after the name is the GPU. In "SetSamplersOnGpu:0:1" the 1 is a stage,
    // so the entry does not count for GPU 1.
    std::string tag = ":" + std::to_string(gpu);
    for (const std::string& c : calls) {
        size_t colon = c.find(':');
        // The tag must be followed by the end or another colon, otherwise ":1" would also match
        // GPU 10. Every entry needs a colon, since compare throws when the position is past the
        // end.
        if (c.compare(colon, tag.size(), tag) == 0 && (c.size() == colon + tag.size() || c[colon + tag.size()] == ':'))
            out.push_back(c);
    }
    return out;
}

TEST_F(StateBlockTest, ReplaySendsTheDirtyGroupsInItsOrderAndClearsTheMarks) {
    // The expected list leaves out the two state-block calls that enclose a replay.
    struct Case {
        const char* what;
        std::function<void()> dirty;
        std::vector<std::string> gpu1;
    };
    const std::vector<Case> cases = {
        {"vertex constants only: the constants, then stage 0's shader",
         [&] {
             block_->Stages[0]->FloatCount = 4;
             block_->DirtyBits = tdn::kDirtyVertexConstants;
         },
         {"SetShaderConstantsOnGpu:1:0:0:0", "SetShaderOnGpu:1:0:0:0"}},
        {"constant buffers: one call per run of slots that agree in having a range",
         [&] {
             tdn::MgpuStageState* s = block_->Stages[2];
             s->ConstantBufferCount = 4;
             for (UINT i = 0; i < 4; ++i) {
                 s->ConstantBuffers[i] = Obj(0x10 + i);
                 // Slots 0 and 1 have a range that starts at constant 0, slots 2 and 3 have none.
                 // The change at slot 2 splits the four buffers into two calls of two.
                 s->FirstConstants[i] = i < 2 ? 0 : tdn::kNoConstantRange;
             }
             block_->ConstantBufferDirtyStages = 1u << 2;
         },
         {"SetConstantBuffersOnGpu:1:2:0:2:range", "SetConstantBuffersOnGpu:1:2:2:2"}},
        {"every group, in the fixed order",
         [&] {
             // The bits are set together, so the order of the calls comes from the replay itself:
             // samplers first, render-state groups last.
             block_->DirtyBits = tdn::kDirtyRenderTargets | tdn::kDirtyBlendState | tdn::kDirtyDepthStencilState |
                                 tdn::kDirtyRasterizerState | tdn::kDirtyInputLayout | tdn::kDirtyIndexBuffer |
                                 tdn::kDirtyVertexBuffers | tdn::kDirtyTopology | tdn::kDirtyViewports |
                                 tdn::kDirtyScissorRects | tdn::kDirtyStreamOutput | tdn::kDirtyComputeUavs |
                                 tdn::kDirtyPixelConstants;
             // Gives stage 2 a constant to send under the pixel-constant mark.
             block_->Stages[2]->IntCount = 1;
             block_->SamplerDirtyStages = 1u << 1;
             block_->RenderStateGroups = 0x1;
         },
         {"RestoreSamplersOnGpu:1:1:0:16", "SetUnorderedAccessViewsOnGpu:1", "SetRenderTargetsOnGpu:1:0",
          "SetBlendStateOnGpu:1", "SetDepthStencilStateOnGpu:1", "SetRasterizerStateOnGpu:1", "SetInputLayoutOnGpu:1",
          "SetIndexBufferOnGpu:1", "SetVertexBuffersOnGpu:1:0:0:0", "SetTopologyOnGpu:1:0:0:0", "SetViewportsOnGpu:1",
          "SetScissorRectsOnGpu:1", "SetStreamOutputTargetsOnGpu:1", "SetShaderConstantsOnGpu:1:2:0:0",
          "ApplyRenderStateGroupsOnGpu:1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one block. Counts set by an earlier case stay, but only marked groups
        // are sent, so they do not leak into the next list. This mask is reset by hand because the
        // checks below do not cover it.
        block_->RenderStateGroups = 0;
        c.dirty();
        TakeCalls();
        // Mask 0x2 replays to GPU 1 only. GPU 0 is still on the adapter, so it sees the block
        // being set before and after, and nothing in between.
        tdn::ReplayStateToGpus(device_, block_.block.get(), 0x2);
        std::vector<std::string> calls = TakeCalls();
        std::vector<std::string> gpu1 = NamesOn(calls, 1);
        // The block is current on the adapter's GPUs around the replay.
        ASSERT_GE(gpu1.size(), 2u);
        EXPECT_EQ(gpu1.front(), "SetStateBlockOnGpu:1");
        EXPECT_EQ(gpu1.back(), "SetStateBlockOnGpu:1");
        EXPECT_EQ(std::vector<std::string>(gpu1.begin() + 1, gpu1.end() - 1), c.gpu1);
        EXPECT_EQ(NamesOn(calls, 0), (std::vector<std::string>{"SetStateBlockOnGpu:0", "SetStateBlockOnGpu:0"}));
        EXPECT_EQ(block_->DirtyBits, 0u);
        EXPECT_EQ(block_->ConstantBufferDirtyStages | block_->SamplerDirtyStages | block_->ViewDirtyStages |
                      block_->ShaderDirtyStages,
                  0);
    }
    // An empty mask sends nothing and still clears the marks.
    block_->DirtyBits = 0xFFFF;
    block_->ViewDirtyStages = 0x3F;
    tdn::ReplayStateToGpus(device_, block_.block.get(), 0);
    EXPECT_EQ(block_->DirtyBits, 0u);
    EXPECT_EQ(block_->ViewDirtyStages, 0u);
}

TEST_F(StateBlockTest, ReplayingEveryBlockSendsUnboundCopiesToGpu1) {
    void* views[2] = {Obj(1), Obj(2)};
    tdn::MgpuSlotsRecord set = {views, 2};
    device_->BroadcastShaderResources(0, 0, &set);
    device_->BroadcastShader(0, Obj(0x55));
    void* layout = Obj(0x77);
    device_->BroadcastInputLayout(&layout);
    // Only the general marks are cleared. The stage marks left by the view and shader setters
    // stay, and still no stage binding may reach GPU 1.
    block_->DirtyBits = 0;
    TakeCalls();
    tdn::ReplayAllStateBlocks(device_);
    std::vector<std::string> gpu1 = NamesOn(TakeCalls(), 1);
    // rfind at position 0 matches only at the start. The names include "OnGpu", so
    // "SetShaderOnGpu" does not match a call to SetShaderResourcesOnGpu.
    auto has = [&](const std::string& prefix) {
        return std::any_of(gpu1.begin(), gpu1.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
    };
    // Most of these groups were not set by this test, and no general mark is left, so they are
    // sent regardless of the marks.
    for (const char* sent : {"SetRenderTargetsOnGpu", "SetUnorderedAccessViewsOnGpu", "SetVertexBuffersOnGpu",
                             "SetIndexBufferOnGpu", "SetBlendStateOnGpu", "SetDepthStencilStateOnGpu",
                             "SetRasterizerStateOnGpu", "SetInputLayoutOnGpu", "SetStreamOutputTargetsOnGpu"})
        EXPECT_TRUE(has(sent)) << sent;
    for (const char* kept : {"SetShaderOnGpu", "SetShaderResourcesOnGpu", "SetConstantBuffersOnGpu", "RestoreSamplersOnGpu"})
        EXPECT_FALSE(has(kept)) << kept;
    // The block itself keeps its bindings.
    EXPECT_EQ(block_->Stages[0]->Shader, Obj(0x55));
    EXPECT_EQ(block_->Stages[0]->ShaderResourceViews[1], Obj(2));
    EXPECT_EQ(block_->InputLayout, Obj(0x77));
    EXPECT_EQ(device_->CurrentStateBlock, block_.block.get());
}

TEST_F(StateBlockTest, AFullReplayMarksEveryBlockAndAsksThePolicy) {
    // Static because the hook is a lambda without captures and can reach only a variable of this
    // kind. It keeps its value when the test is repeated, hence the reset.
    static unsigned replays = 0;
    replays = 0;
    tdn::MgpuPolicyHooks hooks = {};
    hooks.ReplayStateToAllGpus = [](tdn::MgpuPolicy*) { ++replays; };
    // The hooks are shared beyond this test, so the empty set is put back at the end.
    tdn::SetMgpuPolicyHooks(hooks);
    device_->ReplayFullState();
    EXPECT_EQ(replays, 0u);  // no policy
    EXPECT_EQ(block_->DirtyBits, 0xFFFFFFFFu);
    EXPECT_EQ(block_->SamplerDirtyStages, 0xFF);
    // The hook ignores its argument, so a pointer to nothing will do here. It has to be null again
    // before teardown.
    device_->Policy = reinterpret_cast<tdn::MgpuPolicy*>(Obj(0x99));
    device_->ReplayFullState();
    EXPECT_EQ(replays, 1u);
    device_->Policy = nullptr;
    tdn::SetMgpuPolicyHooks(tdn::MgpuPolicyHooks{});
}

// A resource of the core with only its property flags.
class NamedResource final : public tdn::MgpuResource {
public:
    explicit NamedResource(UINT props) { Desc.PropertyFlags = props; }
    void* GetAllocationRef(UINT, UINT, void* out) override { return out; }
    void RotateIdentities(tdn::MgpuDevice*, UINT, UINT) override {}
    tdn::MgpuAllocation* CreateAllocation(tdn::MgpuDevice*) override { return nullptr; }
    UINT ReleaseAllocation(tdn::MgpuDevice*, tdn::MgpuAllocation*) override { return 1; }
    // Flag 0 runs the destructor without freeing the memory, which is then returned to the plain
    // operator new it came from.
    static void Free(NamedResource* r) { r->DeletingDestructor(0), ::operator delete(r); }
};

// A view of the core that only names its resource.
class NamingView final : public tdn::MgpuView {
public:
    explicit NamingView(tdn::MgpuResource* r) { Desc.Resource = r; }
    // The views live on the test's stack, so destroying them through the core must free nothing.
    void DeletingDestructor(UINT) override {}
};

TEST_F(StateBlockTest, ARebindResendsEveryViewSlotOfTheResourceInEveryBlock) {
    auto* rebound = new NamedResource(tdn::kResShaderResource);
    auto* other = new NamedResource(tdn::kResShaderResource);
    // Frees both resources however the test ends.
    const std::unique_ptr<NamedResource, void (*)(NamedResource*)> keep[2] = {{rebound, &NamedResource::Free},
                                                                             {other, &NamedResource::Free}};
    NamingView ofRebound(rebound), ofOther(other);

    // The first block binds the view at pixel-shader slots 3 and 5 and the other view at 4;
    // the second, current one at vertex-shader slot 0.
    Block second;
    device_->StateBlocks.PushBack(second.block.get());
    // The slots are written directly, without the setters, so no call is logged and no stage is
    // marked before the rebind.
    block_->Stages[0]->ShaderResourceViews[3] = &ofRebound;
    block_->Stages[0]->ShaderResourceViews[4] = &ofOther;
    block_->Stages[0]->ShaderResourceViews[5] = &ofRebound;
    second->Stages[1]->ShaderResourceViews[0] = &ofRebound;
    // Set directly as well, which keeps a state-block call out of the log.
    device_->CurrentStateBlock = second.block.get();

    device_->RebindResourceEverywhere(rebound);
    std::vector<std::string> calls = TakeCalls();
    std::vector<std::string> views;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(views),
                 [](const std::string& c) { return c.rfind("SetShaderResourcesOnGpu", 0) == 0; });
    // The order is by block, then slot, then GPU. Slot 4 holds the other resource's view and is
    // skipped. The first block is sent although it is not the current one.
    EXPECT_EQ(views, (std::vector<std::string>{"SetShaderResourcesOnGpu:0:0:3:1", "SetShaderResourcesOnGpu:1:0:3:1",
                                               "SetShaderResourcesOnGpu:0:0:5:1", "SetShaderResourcesOnGpu:1:0:5:1",
                                               "SetShaderResourcesOnGpu:0:1:0:1", "SetShaderResourcesOnGpu:1:1:0:1"}));
    // Each block marks only the stage where the resource was found.
    EXPECT_EQ(block_->ViewDirtyStages, 1u << 0);
    EXPECT_EQ(second->ViewDirtyStages, 1u << 1);
    EXPECT_EQ(device_->CurrentStateBlock, second.block.get());

    // A resource that is not a shader resource has no view bindings to send.
    rebound->Desc.PropertyFlags = 0;
    device_->RebindResourceEverywhere(rebound);
    calls = TakeCalls();
    EXPECT_TRUE(std::none_of(calls.begin(), calls.end(),
                             [](const std::string& c) { return c.rfind("SetShaderResourcesOnGpu", 0) == 0; }));
    // The second block was pushed last, so it is the node after the head. It is a local and must
    // leave the device's list before it is destroyed; the fixture's block becomes current in its
    // place.
    device_->StateBlocks.Remove(device_->StateBlocks.Head->Next);
    device_->CurrentStateBlock = block_.block.get();
}

}  // namespace
