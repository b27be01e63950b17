// How a per-GPU call reaches its GPU: at once without a worker, in recording order through a
// worker, a new batch for a fixed command that does not fit, a direct call after a drain for a
// variable command that is too large, the pause around creations, queued destroys, and GPUs
// whose handle or entry is missing.
#include "dispatch_fixture.h"

#include "base/heap.h"
#include "ddi/d3d10umddi_states.h"
#include "simgpu/calls.h"
#include "simgpu/device_tables.h"
#include "win32/failpoints.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace d3d10test {
namespace {

using namespace tdn;
using namespace std::chrono_literals;

class DispatchRoutes : public DispatchFixture {
protected:
    // The vertex count doubles as a tag by which the tests recognise a draw in the log. The record
    // dies on return, so a queued draw has to carry its own copy of the values.
    void Draw(UINT gpu, UINT vertices) {
        GpuDrawRecord10 draw = {0, {vertices, 0}};
        device_->DrawOnGpu(gpu, &draw);
    }
    // Waits (bounded) until the simulated driver holds `n` calls.
    static bool WaitHeld(unsigned n) {
        for (int i = 0; i < 5000 && simgpu::HeldCalls() < n; ++i) std::this_thread::sleep_for(1ms);
        return simgpu::HeldCalls() >= n;
    }
    LayerBlendDesc blend_ = {};
    GpuStateCreateRecord10 blendRecord_ = {&blend_, nullptr, nullptr};
};

// A second thread holds the GPU's lock for the whole test. If the calls finish anyway, they did
// not take it; a call that did would block until `done` is set.
TEST_F(DispatchRoutes, WithoutAWorkerTheVendorIsCalledOnTheCallersThreadAndNoLockIsTaken) {
    Build({.interfaces = {0xB0020, 0xB0020}});
    // The lock flag is set on purpose, so that the missing worker, not a cleared flag, is what
    // must keep the calls off the lock.
    device_->DeviceFlags |= kDeviceFlagGpuLocks;
    std::atomic<bool> held{false}, done{false};
    std::thread holder([&] {
        EnterCriticalSection(&device_->GpuMt.GpuLocks[0]);
        held = true;
        while (!done) std::this_thread::sleep_for(1ms);
        LeaveCriticalSection(&device_->GpuMt.GpuLocks[0]);
    });
    while (!held) std::this_thread::yield();
    auto calls = std::async(std::launch::async, [&] {
        device_->SetTopologyOnGpu(0, 4);
        Draw(0, 3);
        return GetCurrentThreadId();
    });
    const bool finished = calls.wait_for(5s) == std::future_status::ready;
    // The holder is released and joined before the assertion. An early return with a joinable
    // thread would end the process, and a blocked call could never finish.
    done = true;
    holder.join();
    ASSERT_TRUE(finished) << "a call without a worker waited for the GPU's lock";
    const DWORD caller = calls.get();
    const auto log = Calls(0);
    ASSERT_EQ(Names(0), (std::vector<std::string>{"IaSetTopology", "Draw"}));
    EXPECT_EQ(log[0].Arg("type"), 4u);
    EXPECT_EQ(log[1].Arg("vertices"), 3u);
    // Every vendor call must carry the id of the thread that made the device calls, which is the
    // async thread, not the test's own.
    for (const auto& c : log) EXPECT_EQ(c.thread, caller);
}

TEST_F(DispatchRoutes, AWorkerRunsEachGpusCallsInRecordingOrder) {
    Build({.interfaces = {0xB0020, 0xB0020}, .workers = 2});
    // Each GPU gets topology 4, a draw, then topology 5, so a swapped pair shows in the log. The
    // draw has 3 vertices on GPU 0 and 4 on GPU 1, which exposes a command sent to the wrong
    // queue.
    for (UINT g = 0; g < 2; ++g) {
        device_->SetTopologyOnGpu(g, 4);
        Draw(g, 3 + g);
        device_->SetTopologyOnGpu(g, 5);
    }
    EXPECT_TRUE(simgpu::Log().empty()) << "the open batch went to the worker before anything asked for it";
    Drain();
    for (UINT g = 0; g < 2; ++g) {
        const auto log = Calls(g);
        ASSERT_EQ(Names(g), (std::vector<std::string>{"IaSetTopology", "Draw", "IaSetTopology"})) << "GPU " << g;
        EXPECT_EQ(log[0].Arg("type"), 4u);
        EXPECT_EQ(log[1].Arg("vertices"), 3u + g);
        EXPECT_EQ(log[2].Arg("type"), 5u);
        for (const auto& c : log) EXPECT_NE(c.thread, GetCurrentThreadId());
    }
}

// Draws are recorded until the small batch has no room for another, then one more is added and the
// switch of batches is watched through the worker's own fields.
TEST_F(DispatchRoutes, AFixedCommandThatDoesNotFitHandsTheBatchOverAndOpensTheNext) {
    Build({.interfaces = {0xB0020}, .workers = 1, .batchSize = 256});
    MtWorkerThread* worker = device_->GpuMt.GpuQueues[0];
    UINT recorded = 0;
    while (worker->BytesLeft >= 48) Draw(0, ++recorded);
    // Fewer than 48 bytes are left here, and a draw takes 48, so the next one cannot fit. The id
    // is kept to show that exactly one new batch is opened.
    const INT64 full = worker->OpenBatchId.load();
    Draw(0, ++recorded);
    EXPECT_EQ(worker->OpenBatchId.load(), full + 1);
    EXPECT_EQ(worker->WritePtr - worker->OpenBatch, 48) << "the draw begins the new batch";
    Drain();
    const auto log = Calls(0);
    ASSERT_EQ(log.size(), recorded);
    // The draws were numbered from 1 as they were recorded, so entry i must hold i + 1. A draw
    // lost, doubled or moved at the change of batch breaks the sequence.
    for (UINT i = 0; i < recorded; ++i) EXPECT_EQ(log[i].Arg("vertices"), i + 1);
}

// The log order and the thread ids together prove the route: the direct call must come after the
// first draw, which only a drain ensures, and before the second, which goes back through the
// worker.
TEST_F(DispatchRoutes, AVariableCommandAboveTheLargestRunsHereAfterTheWorkerDrainedInOrder) {
    Build({.interfaces = {0xB0020}, .workers = 1, .maxCommandSize = 64});
    Draw(0, 3);
    D3D10_DDI_VIEWPORT viewports[4] = {{0, 0, 8, 8, 0, 1}, {1, 1, 4, 4, 0, 1}, {}, {}};
    const MgpuRectsRecord record = {4, viewports, 0};
    // With a limit of 64 bytes the 48-byte draws still fit, while four viewports of 24 bytes each
    // make 96 bytes of payload alone.
    device_->SetViewportsOnGpu(0, &record);  // 40 + 96 bytes of payload: refused
    Draw(0, 6);
    Drain();
    const auto log = Calls(0);
    ASSERT_EQ(Names(0), (std::vector<std::string>{"Draw", "SetViewports", "Draw"}));
    EXPECT_NE(log[0].thread, GetCurrentThreadId());
    EXPECT_EQ(log[1].thread, GetCurrentThreadId());
    EXPECT_EQ(log[1].Arg("count"), 4u);
    EXPECT_NE(log[2].thread, GetCurrentThreadId());
    // The shadow state must be kept up on the direct path too, not just when the command is
    // queued.
    EXPECT_EQ(device_->ShadowStates[0].ViewportCount, 4u);
    EXPECT_EQ(device_->ShadowStates[0].Viewports[1].Width, 4.0f);
}

// All six combinations of driver kind and failure are run. The failing ones matter because an
// early exit from the creation must still resume the worker it paused.
TEST_F(DispatchRoutes, ACreationPausesTheRenderingWorkerOnceUnlessTheDriverIsFreeThreaded) {
    enum Failure { None, SizeZero, NoMemory };
    for (const bool freeThreaded : {false, true}) {
        for (const Failure failure : {None, SizeZero, NoMemory}) {
            SCOPED_TRACE(testing::Message() << "free-threaded " << freeThreaded << ", failure " << failure);
            // Each combination gets a fresh fixture. The test framework also calls SetUp before
            // the body and TearDown after it, so both must bear being repeated.
            SetUp();
            simgpu::SetGpuFreeThreaded(0, freeThreaded);
            Build({.interfaces = {0xB0020}, .workers = 1});
            // The simulated driver keeps the worker inside its draw until ReleaseHeldCalls. The
            // flush and the bounded wait make sure it is there before the creation starts.
            simgpu::HoldCalls("Draw", 0);
            Draw(0, 3);
            GpuMtFlushBatch(&device_->GpuMt, 0);
            ASSERT_TRUE(WaitHeld(1));
            if (failure == SizeZero) simgpu::FailCall("CalcPrivateBlendStateSize", 0, 1, 0);
            if (failure == NoMemory) tdnwin32::FailPoint("win32:HeapAlloc");
            // A non-null starting value shows that a failed creation writes null instead of
            // leaving the output alone.
            void* block = reinterpret_cast<void*>(1);
            auto create = std::async(std::launch::async,
                                     [&] { device_->CreateBlendStateOnGpu(&block, 0, &blendRecord_); });
            // Paused, the creation waits for the worker to leave the draw; free-threaded, it
            // runs beside it.
            EXPECT_EQ(create.wait_for(freeThreaded ? 5s : 100ms) == std::future_status::ready, freeThreaded);
            // From here a paused creation can go on, because the worker can leave the draw and
            // reach the pause.
            simgpu::ReleaseHeldCalls();
            ASSERT_EQ(create.wait_for(5s), std::future_status::ready);
            // The failpoint must be gone before the next draw and drain, which are expected to
            // work normally.
            tdnwin32::ClearFailPoints();
            EXPECT_EQ(block != nullptr, failure == None);
            // The worker goes on: the pause and its resume paired.
            Draw(0, 6);
            // Draining on another thread with a time limit lets a worker that was never resumed
            // show up as a failed assertion.
            auto drained = std::async(std::launch::async, [&] { Drain(); });
            ASSERT_EQ(drained.wait_for(5s), std::future_status::ready);
            EXPECT_EQ(simgpu::CallCount("Draw", 0), 2u);
            if (!freeThreaded && failure != NoMemory) {
                const auto log = Calls(0);
                ASSERT_GE(log.size(), 2u);
                // For a driver that is not free-threaded, the creation's first vendor call must
                // come after the held draw.
                EXPECT_EQ(log[0].function, "Draw");
                EXPECT_EQ(log[1].function, "CalcPrivateBlendStateSize");
            }
            if (block) device_->DestroyBlendStateOnGpu(0, block);
            TearDown();
        }
    }
}

TEST_F(DispatchRoutes, ADestroyFreesTheBlockAfterTheVendorsDestroyOnTheThreadThatMadeIt) {
    for (const UINT workers : {0u, 1u}) {
        SCOPED_TRACE(workers);
        SetUp();
        Build({.interfaces = {0xB0020}, .workers = workers});
        void* block = nullptr;
        device_->CreateBlendStateOnGpu(&block, 0, &blendRecord_);
        ASSERT_NE(block, nullptr);
        // The calls made by the creation are dropped, leaving only the draw and the destroy to
        // compare.
        simgpu::ClearLog();
        Draw(0, 3);
        device_->DestroyBlendStateOnGpu(0, block);  // the vendor reads the block: ASan sees a too-early free
        // With a worker the destroy is still waiting in the open batch, so the vendor has not seen
        // it. Without one it has already run.
        EXPECT_EQ(simgpu::CallCount("DestroyBlendState", 0), workers ? 0u : 1u);
        Drain();
        const auto log = Calls(0);
        ASSERT_EQ(Names(0), (std::vector<std::string>{"Draw", "DestroyBlendState"}));
        // Without a worker the vendor's destroy runs on this thread, with one it runs on the
        // worker's.
        EXPECT_EQ(log[1].thread == GetCurrentThreadId(), workers == 0);
        EXPECT_EQ(log[1].result, S_OK);
        TearDown();
    }
}

TEST_F(DispatchRoutes, AGpuWithoutAHandleOrWithoutTheEntryIsNeverCalled) {
    // The two GPUs cover the two cases: GPU 0 keeps its handle but lacks these entries, GPU 1 has
    // its entries but loses its handle below.
    simgpu::SetNullDeviceEntries(0, {TDN_DEVICE_ENTRY(pfnDraw), TDN_DEVICE_ENTRY(pfnCreateBlendState),
                                     TDN_DEVICE_ENTRY(pfnQueryGetData), TDN_DEVICE_ENTRY(pfnFlush),
                                     TDN_DEVICE_ENTRY(pfnSetViewports), TDN_DEVICE_ENTRY(pfnCreateQuery),
                                     TDN_DEVICE_ENTRY(pfnDestroyBlendState)});
    Build({.interfaces = {0xB0020, 0xB0020}});
    device_->DestroyDeviceOnGpu(1);  // GPU 1 is neither open nor pending now
    simgpu::ClearLog();
    MgpuQuery* query = MgpuQuery::Allocate();
    ASSERT_NE(query, nullptr);
    for (UINT g = 0; g < 2; ++g) {
        SCOPED_TRACE(g);
        Draw(g, 3);
        void* block = reinterpret_cast<void*>(1);
        device_->CreateBlendStateOnGpu(&block, g, &blendRecord_);
        EXPECT_EQ(block, nullptr);
        D3D10_DDI_VIEWPORT viewport = {0, 0, 8, 8, 0, 1};
        const MgpuRectsRecord viewports = {1, &viewport, 0};
        device_->SetViewportsOnGpu(g, &viewports);
        MgpuQueryDesc desc = {0, 0, 0, 0, 0xFF000000u};
        MgpuQueryCall create = {query, &desc};
        // A skipped GPU still gives its caller an answer: creating a query returns 0, while
        // reading one and flushing return 1.
        EXPECT_EQ(device_->CreateQueryOnGpu(g, &create), 0u);
        UINT data = 0;
        MgpuQueryDataRequest request = {&data, 4, 0};
        MgpuQueryCall read = {query, &request};
        EXPECT_EQ(device_->QueryGetDataOnGpu(g, &read), 1u);
        EXPECT_EQ(device_->FlushOnGpu(g, 0xFF000000u, 0), 1u);
        device_->DestroyBlendStateOnGpu(g, AllocGpuObjectBlock(16));  // freed without the vendor: no leak
        // The message indexes the first call, which is fine because it is evaluated only when the
        // log is not empty.
        EXPECT_TRUE(Calls(g).empty()) << "first call: " << Calls(g)[0].function;
    }
    query->DeletingDestructor(1);
}

// GPU 1 is closed and then marked pending by hand. The next call for it must open the device and
// only then run, both with and without workers.
TEST_F(DispatchRoutes, ACallForAPendingGpuOpensItFirstAndCarriesTheNewHandle) {
    for (const UINT workers : {0u, 2u}) {
        SCOPED_TRACE(workers);
        SetUp();
        Build({.interfaces = {0xB0020, 0xB0020}, .workers = workers});
        device_->DestroyDeviceOnGpu(1);
        // Bit g stands for GPU g: 0x2 leaves GPU 1 pending, 0x1 keeps only GPU 0 active.
        device_->PendingGpuMask = 0x2;
        device_->ActiveGpuMask = 0x1;
        // Opening a pending GPU needs the creation arguments again. The copy comes from the
        // private heap and is not freed here, as the device holds it once CreateArgsCopy is set.
        auto* copy = static_cast<D3D10DDIARG_CREATEDEVICE*>(PrivateHeapAlloc(sizeof(D3D10DDIARG_CREATEDEVICE)));
        ASSERT_NE(copy, nullptr);
        *copy = sim_->Args();
        device_->CreateArgsCopy = copy;
        simgpu::ClearLog();
        device_->SetTopologyOnGpu(1, 4);
        EXPECT_NE(device_->GpuDeviceHandles[1], 0u);
        Drain();
        const std::vector<std::string> names = Names(1);
        ASSERT_GE(names.size(), 2u);
        // Opening makes several vendor calls of its own. Only the ends are fixed: sizing the
        // device comes first, the call that caused the opening comes last.
        EXPECT_EQ(names.front(), "CalcPrivateDeviceSize");
        EXPECT_EQ(names.back(), "IaSetTopology");
        EXPECT_EQ(Calls(1).back().result, S_OK) << "the call reached the new vendor device";
        // Opened once: the GPU is active now, and the next call finds its handle.
        EXPECT_EQ(device_->PendingGpuMask, 0u);
        // GPU 1's bit has moved from the pending mask to the active one: 0x1 with 0x2 added is
        // 0x3.
        EXPECT_EQ(device_->ActiveGpuMask, 0x3u);
        simgpu::ClearLog();
        device_->SetTopologyOnGpu(1, 5);
        Drain();
        EXPECT_EQ(Names(1), std::vector<std::string>{"IaSetTopology"});
        TearDown();
    }
}

TEST_F(DispatchRoutes, TheBroadcastSettersReachEveryGpuOfTheMaskWithItsHandles) {
    Build({.interfaces = {0xA0002, 0xB0020}, .workers = 2});
    // One object carries a separate handle for each GPU, 0xB0 for GPU 0 and 0xB1 for GPU 1, so the
    // shadow states reveal a mixed-up handle.
    ObjectDouble blend{{0xB0, 0xB1}};
    const float factor[4] = {1, 1, 1, 1};
    const MgpuBlendRecord record = {&blend, factor, 0xF};
    device_->BroadcastBlendState(&record);
    device_->BroadcastTopology(5);
    // The first two broadcasts go to both GPUs. With the mask at 0x2, the last one reaches GPU 1
    // alone, and GPU 0 keeps topology 5.
    device_->BroadcastGpuMask = 0x2;
    device_->BroadcastTopology(4);
    Drain();
    EXPECT_EQ(Names(0), (std::vector<std::string>{"SetBlendState", "IaSetTopology"}));
    EXPECT_EQ(Names(1), (std::vector<std::string>{"SetBlendState", "IaSetTopology", "IaSetTopology"}));
    EXPECT_EQ(device_->ShadowStates[0].BlendState, 0xB0u);
    EXPECT_EQ(device_->ShadowStates[1].BlendState, 0xB1u);
    EXPECT_EQ(device_->ShadowStates[0].Topology, 5u);
    EXPECT_EQ(device_->ShadowStates[1].Topology, 4u);
    // The device-wide state block follows the latest broadcast, even though that one reached only
    // GPU 1.
    EXPECT_EQ(device_->CurrentStateBlock->Topology, 4u);
}

// Of these values only S_OK becomes 0. The success code 1 gives result 1, the same as E_FAIL and
// E_NOTIMPL, so callers must not expect every non-negative HRESULT to count as success.
TEST(DispatchResults, VendorHresultsBecomeInternalResults) {
    const struct {
        HRESULT hr;
        UINT result;
    } cases[] = {{S_OK, 0},
                 {E_FAIL, 1},
                 {E_OUTOFMEMORY, 2},
                 {HRESULT(0x887B0001u), 3},
                 {E_INVALIDARG, 5},
                 {E_NOTIMPL, 1},
                 {HRESULT(1), 1}};
    for (const auto& c : cases) EXPECT_EQ(GpuResultFromHresult(c.hr), c.result) << std::hex << c.hr;
}

}  // namespace
}  // namespace d3d10test
