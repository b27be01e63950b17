// What the EpMt handlers hand on at their edges, on a device of simulated GPUs with objects made
// through the direct entries: the draw record each draw command gives the policy, destroys of
// tracked and untracked views, the queued move to GPU 0, the last-use stamp of a structure-count
// destination, and the shared payload of an update given back once per GPU slot.
#include "epmt_twins.h"

#include "core/mgpu_resource.h"
#include "core/subresource_layout.h"
#include "core/mgpu_view.h"
#include "d3d10/app_migration10.h"
#include "mt/gpu_queues.h"
#include "mt10/epmt_ddi10.h"
#include "../mt/mt_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

namespace epmttest {
namespace {

using DrawBytes = std::array<BYTE, sizeof(DrawDesc)>;

// A draw record: `kind`, then u32 words from byte 8; every other byte 0.
DrawBytes DrawWords(UINT kind, const std::vector<UINT>& words) {
    DrawBytes b{};
    std::memcpy(b.data(), &kind, 4);
    for (size_t i = 0; i < words.size(); ++i) std::memcpy(b.data() + 8 + 4 * i, &words[i], 4);
    return b;
}
// An indirect draw record: `kind`, the argument buffer's object at 8, the offset at 16.
DrawBytes DrawIndirect(UINT kind, const void* buffer, UINT offset) {
    DrawBytes b{};
    std::memcpy(b.data(), &kind, 4);
    std::memcpy(b.data() + 8, &buffer, 8);
    std::memcpy(b.data() + 16, &offset, 4);
    return b;
}

class EpMtReplayEdges : public ::testing::Test {
protected:
    void SetUp() override {
        simgpu::Reset();
        simgpu::SetSupportedVersions({UINT64(0xB0020) << 32});
    }
};

TEST_F(EpMtReplayEdges, EachDrawCommandGivesThePolicyItsRecord) {
    Twin t(2, true);
    ASSERT_TRUE(t.Error.empty()) << t.Error;
    MgpuDevice10* d = t.device;
    MtWorkerThread* w = t.worker;
    const D3D10DDI_HRESOURCE args = t.objects.arguments.As<D3D10DDI_HRESOURCE>();
    const void* argsObject = t.objects.arguments.Object();
    struct Case {
        const char* name;
        std::function<UINT()> record;
        DrawBytes expect;
    };
    const Case cases[] = {
        {"Draw", [&] { return EpMtRecord10::Draw(d, w, 3, 9); }, DrawWords(0, {3, 9})},
        {"DrawIndexed", [&] { return EpMtRecord10::DrawIndexed(d, w, 6, 1, -2); }, DrawWords(1, {6, 1, UINT(-2)})},
        {"DrawInstanced", [&] { return EpMtRecord10::DrawInstanced(d, w, 7, 2, 3, 1); }, DrawWords(2, {7, 2, 3, 1})},
        {"DrawIndexedInstanced", [&] { return EpMtRecord10::DrawIndexedInstanced(d, w, 12, 4, 1, -5, 2); },
         DrawWords(3, {12, 4, 1, UINT(-5), 2})},
        {"DrawAuto", [&] { return EpMtRecord10::DrawAuto(d, w); }, DrawWords(4, {})},
        {"DrawInstancedIndirect", [&] { return EpMtRecord10::DrawInstancedIndirect(d, w, args, 12); },
         DrawIndirect(5, argsObject, 12)},
        {"DrawIndexedInstancedIndirect", [&] { return EpMtRecord10::DrawIndexedInstancedIndirect(d, w, args, 4); },
         DrawIndirect(6, argsObject, 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        t.policy->Draws.clear();
        ASSERT_EQ(c.record(), 0u);
        ASSERT_TRUE(w->WaitIdle());
        ASSERT_EQ(t.policy->Draws.size(), 1u);
        EXPECT_TRUE(t.policy->Draws[0] == c.expect);
    }
}

// A view of kind 8 (the blit views) goes without the policy hearing of it; any other view is
// told to the policy before it goes.
TEST_F(EpMtReplayEdges, AnUntrackedViewIsDestroyedWithoutThePolicy) {
    struct Case {
        UINT kind;
        bool told;
    };
    for (const Case c : {Case{kViewRenderTarget, true}, Case{8, false}}) {
        SCOPED_TRACE(c.kind);
        Twin t(2, true);
        ASSERT_TRUE(t.Error.empty()) << t.Error;
        auto* view = t.objects.rtvCopy.Object<MgpuView>();
        view->Desc.Kind = c.kind;
        const SIZE_T live = mttest::LiveBlocks();
        t.policy->Destroyed.clear();
        ASSERT_EQ(EpMtRecord10::DestroyObject(t.device, t.worker, DdiObject10::View, t.objects.rtvCopy.Memory()), 0u);
        EXPECT_EQ(t.objects.rtvCopy.word, nullptr);
        ASSERT_TRUE(t.worker->WaitIdle());
        EXPECT_EQ(std::count(t.policy->Destroyed.begin(), t.policy->Destroyed.end(), view), c.told ? 1 : 0);
        EXPECT_LT(mttest::LiveBlocks(), live);  // the view's memory went
    }
}

// The queued move with target 1: the application is on GPU 0 when the worker has made it, and
// the switch is no longer queued.
TEST_F(EpMtReplayEdges, TheQueuedSwitchMovesToGpu0AndIsNoLongerQueued) {
    Twin t(2, true);
    ASSERT_TRUE(t.Error.empty()) << t.Error;
    t.device->Adapter->PrimaryGpu = 1;
    t.policy->SetCurrentGpu(1);
    simgpu::ClearLog();
    t.worker->StallConsumer();
    EXPECT_EQ(EpMtDdi10::SwitchGpuMode(t.device, 1), 0u);
    EXPECT_NE(t.device->QueuedModeSwitch.load(), 0u);
    t.worker->ResumeConsumer();
    ASSERT_TRUE(t.worker->WaitIdle());
    EXPECT_EQ(t.device->QueuedModeSwitch.load(), 0u);
    EXPECT_EQ(t.device->Adapter->PrimaryGpu, 0u);
    EXPECT_EQ(t.policy->CurrentGpu, 0u);
    const std::vector<simgpu::Call> log = simgpu::Log();
    EXPECT_FALSE(log.empty());
    for (const simgpu::Call& c : log) EXPECT_NE(c.thread, GetCurrentThreadId()) << c.function;
}

// The destination's last use is the device worker's open batch, whichever sink the command went
// to (another worker standing in for a deferred context's recorder).
TEST_F(EpMtReplayEdges, AStructureCountStampsItsDestinationWithTheWorkersOpenBatch) {
    Twin t(2, true);
    ASSERT_TRUE(t.Error.empty()) << t.Error;
    MgpuDevice10* d = t.device;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(EpMtRecord10::SetMarker(d, t.worker), 0u);
        t.worker->FlushBatch();
    }
    const INT64 open = t.worker->OpenBatchId.load();
    ASSERT_GT(open, 1);
    MtWorkerThread* other = MtWorkerThread::Create(MtWorkerConfig::EpMt10());
    ASSERT_NE(other, nullptr);
    auto* destination = t.objects.streamOut.Object<MgpuResource>();
    for (MtCommandSink* sink : {static_cast<MtCommandSink*>(t.worker), static_cast<MtCommandSink*>(other)}) {
        destination->EpMtLastUseBatchId = 0;
        ASSERT_EQ(EpMtRecord10::CopyStructureCount(d, sink, t.objects.streamOut.As<D3D10DDI_HRESOURCE>(), 0,
                                                   t.objects.uav.As<D3D11DDI_HUNORDEREDACCESSVIEW>()),
                  0u);
        EXPECT_EQ(destination->EpMtLastUseBatchId, UINT64(open));
    }
    MtWorkerThread::Destroy(other);
    // Without a destination nothing is stamped.
    EXPECT_EQ(EpMtRecord10::CopyStructureCount(d, t.worker, D3D10DDI_HRESOURCE{nullptr}, 0,
                                               t.objects.uav.As<D3D11DDI_HUNORDEREDACCESSVIEW>()),
              0u);
    ASSERT_TRUE(t.worker->WaitIdle());
}

// An update above the largest command travels in a payload every GPU slot releases once, each
// behind its GPU's commands (also with a GpuMt worker per GPU): once the GPUs are idle the
// payload is gone, and no slot released it twice.
TEST_F(EpMtReplayEdges, AnUpdatesPayloadIsGivenBackOncePerGpuSlot) {
    std::vector<uint8_t> bytes(kLargeBytes, 0x5A);
    for (const UINT gpus : {2u, 3u, 4u}) {
        for (const bool gpuWorkers : {false, true}) {
            SCOPED_TRACE(std::to_string(gpus) + (gpuWorkers ? " GPUs with workers" : " GPUs"));
            Twin t(gpus, true, gpuWorkers ? gpus : 0);
            ASSERT_TRUE(t.Error.empty()) << t.Error;
            ASSERT_EQ(t.device->Adapter->GetGpuSlotCount(), gpus);
            simgpu::ClearLog();
            SubresourceLayout layout = {};
            layout.Resource = t.objects.large.Object<MgpuResource>();
            ASSERT_TRUE(ComputeSubresourceLayout(&layout));
            auto update = [&] {
                ASSERT_EQ(EpMtRecord10::ResourceUpdateSubresourceUP(t.device, t.worker, layout, true,
                                                                    t.objects.large.As<D3D10DDI_HRESOURCE>(), 0,
                                                                    nullptr, bytes.data(), kLargeBytes, kLargeBytes, 0),
                          0u);
                ASSERT_TRUE(t.worker->WaitIdle());
                for (UINT g = 0; g < gpus; ++g) GpuMtWaitIdle(&t.device->GpuMt, g);
            };
            update();  // what the first update leaves behind for the ones after it
            const SIZE_T live = mttest::LiveBlocks();
            update();
            EXPECT_EQ(mttest::LiveBlocks(), live);
            for (UINT g = 0; g < gpus; ++g) {
                EXPECT_EQ(simgpu::CallCount("ResourceUpdateSubresourceUP", int(g)), 2u) << "GPU " << g;
            }
        }
    }
}

}  // namespace
}  // namespace epmttest
