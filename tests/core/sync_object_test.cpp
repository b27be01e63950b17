// Cross-GPU synchronisation objects on their three roads, queued on the GPU workers with their
// CPU gates, over the real service table, the simulated driver's timelines, the simulated
// runtime's callbacks and the simulated kernel driver.
#include "core_fixture.h"

#include "core/mgpu_sync_object.h"
#include "simgpu/qop.h"
#include "simgpu/simgpu.h"
#include "simgpu/timeline.h"
#include "simkmd/simkmd.h"
#include "win32/machine.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using coretest::CoreFixture;
using coretest::DeviceOptions;
using tdn::MgpuSyncObject;
using tdn::SyncObjectDesc;
using tdn::SyncOp;

// The driver's waits and signals in the order the GPU workers made them: "W1" for a wait on
// GPU 1, "S0" for a signal on GPU 0.
std::string DriverOrder() {
    std::string out;
    for (const simgpu::Call& c : simgpu::Log()) {
        if (c.function == "QopSyncWait") out += "W" + std::to_string(c.gpu);
        if (c.function == "QopSyncSignal") out += "S" + std::to_string(c.gpu);
    }
    return out;
}

SyncOp On(UINT gpu, UINT64 value = 0, UINT count = 1) { return SyncOp{gpu, 0, value, count}; }
UINT WaitOn(MgpuSyncObject* o, SyncOp op) { return MgpuSyncObject::Wait(o, &op); }
UINT SignalOn(MgpuSyncObject* o, SyncOp op) { return MgpuSyncObject::Signal(o, &op); }

class SyncObjectTest : public CoreFixture {
protected:
    // Zero-cost timelines on every GPU: a GPU-side wait holds its GPU's timeline, not its worker.
    void Timelines(std::shared_ptr<simgpu::ManualClock> clock = nullptr) {
        timelines_ = simgpu::InstallTimelines(options_.gpus, clock);
    }
    void TearDown() override {
        if (clock_) clock_->Release();
        TearDownDevice();
        timelines_.clear();
        CoreFixture::TearDown();
    }
    void WaitTimelines() {
        for (auto& t : timelines_) t->WaitIdle();
    }
    std::shared_ptr<simgpu::ManualClock> clock_;
    std::vector<std::shared_ptr<simgpu::TimelineExecutor>> timelines_;
};

TEST_F(SyncObjectTest, QueuedWaitsAndSignalsAlternateStrictlyAcrossTheWorkers) {
    struct Case {
        UINT type;
        UINT initial;
    };
    const Case cases[] = {{1, 0}, {1, 1}, {2, 0}, {2, 1}, {4, 0}, {4, 1}, {5, 0}, {5, 1}, {6, 0}, {6, 1}};
    for (UINT workers : {2u, 4u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "type " << c.type << ", initial " << c.initial << ", workers "
                                            << workers);
            Build(DeviceOptions{workers, workers});
            Timelines();
            SyncObjectDesc desc{c.type, 1, c.initial, 1, 0, 0};
            MgpuSyncObject* o = MgpuSyncObject::Create(device_, &desc);
            ASSERT_NE(o, nullptr);
            ASSERT_EQ(o->QueueReady, 1u);
            simgpu::ClearLog();
            // Three rounds, each with the wait first: the wait on the last GPU, the signal on GPU 0.
            UINT waiter = workers - 1;
            for (UINT64 round = 1; round <= 3; ++round) {
                EXPECT_EQ(WaitOn(o, On(waiter, round)), 0u);
                EXPECT_EQ(SignalOn(o, On(0, round)), 0u);
            }
            // The order in which the workers handed them to the drivers; what the GPUs then make
            // of a mutex released twice before it was taken is the driver's affair.
            tdn::GpuMtWaitIdleAll(&device_->GpuMt);
            std::string w = "W" + std::to_string(waiter);
            std::string expect = c.initial ? w + "S0" + w + "S0" + w + "S0" : "S0" + w + "S0" + w + "S0" + w;
            EXPECT_EQ(DriverOrder(), expect);
            MgpuSyncObject::Destroy(o);
            TearDownDevice();
            timelines_.clear();
        }
    }
}

TEST_F(SyncObjectTest, ACountingWaitConsumesItsCountOfSignals) {
    Build(DeviceOptions{2, 2});
    Timelines();
    SyncObjectDesc desc{tdn::kSyncCounting, 4, 0, 1, 0, 0};
    MgpuSyncObject* o = MgpuSyncObject::Create(device_, &desc);
    ASSERT_NE(o, nullptr);
    simgpu::ClearLog();
    EXPECT_EQ(WaitOn(o, On(1, 0, 3)), 0u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(SignalOn(o, On(0)), 0u);
    tdn::GpuMtWaitIdleAll(&device_->GpuMt);
    WaitTimelines();
    // Each of the wait's three GPU waits comes after a signal of its own.
    std::string order = DriverOrder();
    EXPECT_EQ(order.size(), 12u);
    int balance = 0;
    for (size_t i = 0; i + 1 < order.size(); i += 2) {
        balance += order[i] == 'S' ? 1 : -1;
        EXPECT_GE(balance, 0) << order;
    }
    EXPECT_EQ(balance, 0) << order;
    EXPECT_EQ(o->Count, 0u);  // 3 signals, one wait of 3
    MgpuSyncObject::Destroy(o);
}

TEST_F(SyncObjectTest, AQueuedWaitHoldsItsGpuUntilTheOtherGpusTimelineSignalled) {
    Build(DeviceOptions{2, 2});
    clock_ = std::make_shared<simgpu::ManualClock>();
    Timelines(clock_);
    timelines_[0]->SetCost("QopSyncSignal", 100);
    timelines_[1]->SetCost("QopSyncSignal", 10);
    SyncObjectDesc gate{tdn::kSyncSemaphore, 1, 0, 1, 0, 0};
    SyncObjectDesc later{tdn::kSyncSemaphore, 4, 0, 0, 0, 0};
    MgpuSyncObject* a = MgpuSyncObject::Create(device_, &gate);
    MgpuSyncObject* b = MgpuSyncObject::Create(device_, &later);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    simgpu::ClearLog();

    EXPECT_EQ(WaitOn(a, On(1)), 0u);
    // Worker 1 is held by the gate: nothing of GPU 1 reaches its driver.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(DriverCalls("QopSyncWait", 1), 0u);
    EXPECT_EQ(SignalOn(a, On(0)), 0u);
    EXPECT_EQ(SignalOn(b, On(1)), 0u);  // GPU 1's later work
    tdn::GpuMtWaitIdleAll(&device_->GpuMt);
    EXPECT_EQ(DriverOrder(), "S0W1S1");
    while (simkmd::BlockedWaiters() == 0) std::this_thread::yield();  // GPU 1 waits on its timeline
    EXPECT_EQ(timelines_[1]->Records().size(), 0u);
    clock_->Advance(50);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(timelines_[1]->Records().size(), 0u);
    clock_->Advance(50);  // 100: GPU 0 signals, and GPU 1's wait ends with it
    // GPU 0's signal wakes GPU 1 from inside the operation, before GPU 0 reads the clock for
    // its end: both operations are over before the clock moves on.
    timelines_[0]->WaitIdle();
    while (timelines_[1]->Records().empty()) std::this_thread::yield();
    clock_->Advance(10);  // 110: GPU 1's next operation, started at 100, ends
    WaitTimelines();
    auto gpu0 = timelines_[0]->Records();
    auto gpu1 = timelines_[1]->Records();
    ASSERT_EQ(gpu0.size(), 1u);
    ASSERT_EQ(gpu1.size(), 2u);
    EXPECT_EQ(gpu0[0].end, 100u);
    EXPECT_EQ(gpu1[0].what, "QopSyncWait");
    EXPECT_EQ(gpu1[0].start, 0u);
    EXPECT_EQ(gpu1[0].end, 100u);
    EXPECT_EQ(gpu1[1].what, "QopSyncSignal");
    EXPECT_EQ(gpu1[1].start, 100u);
    EXPECT_EQ(gpu1[1].end, 110u);
    MgpuSyncObject::Destroy(a);
    MgpuSyncObject::Destroy(b);
}

TEST_F(SyncObjectTest, WaitsThatNeedNoGpuWorkAndWaitsThatNeedSeveral) {
    DeviceOptions options{2, 0};
    Build(options);
    // A monitored fence already at the value: nothing is asked of any GPU.
    SyncObjectDesc fence{tdn::kSyncMonitoredFence, 0, 0, 0, 0, 5};
    MgpuSyncObject* f = MgpuSyncObject::Create(device_, &fence);
    ASSERT_NE(f, nullptr);
    ASSERT_NE(f->FenceValue, nullptr);
    EXPECT_EQ(*f->FenceValue, 5u);
    simgpu::ClearLog();
    EXPECT_EQ(WaitOn(f, On(1, 5)), 0u);
    EXPECT_EQ(WaitOn(f, On(0, 4)), 0u);
    EXPECT_EQ(DriverOrder(), "");
    EXPECT_TRUE(device_->Calls().empty());
    MgpuSyncObject::Destroy(f);

    // A counting wait made at once: one GPU wait per consumed signal.
    SyncObjectDesc counting{tdn::kSyncCounting, 4, 1, 0, 0, 0};
    MgpuSyncObject* c = MgpuSyncObject::Create(device_, &counting);
    ASSERT_NE(c, nullptr);
    simgpu::ClearLog();
    EXPECT_EQ(WaitOn(c, On(1, 0, 3)), 0u);
    EXPECT_EQ(DriverOrder(), "W1W1W1");
    EXPECT_EQ(c->Count, 1u);
    MgpuSyncObject::Destroy(c);
}

TEST_F(SyncObjectTest, AGpuOutsideTheTablesGpusIsFlushedBeforeItsWait) {
    DeviceOptions options{2, 0};
    options.configFlags = tdn::kMgpuConfigGpu0Foreign;
    Build(options);
    SyncObjectDesc desc{tdn::kSyncSemaphore, 2, 1, 0, 0, 0};
    MgpuSyncObject* o = MgpuSyncObject::Create(device_, &desc);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->QopGpus, 0x2u);
    device_->ClearCalls();
    EXPECT_EQ(WaitOn(o, On(0)), 0u);
    EXPECT_EQ(SignalOn(o, On(1)), 0u);
    EXPECT_EQ(device_->Calls(), std::vector<std::string>{"FlushOnGpu:0:5"});
    EXPECT_EQ(runtime_->CallbackCount("WaitForSynchronizationObject2Cb"), 1u);  // GPU 0 through the handle
    EXPECT_EQ(DriverOrder(), "S1");                                           // GPU 1 through the table
    MgpuSyncObject::Destroy(o);
}

TEST_F(SyncObjectTest, AnExcludedGpuIsMappedOnItsFirstUseAndAFailedMappingTouchesNothing) {
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails);
        DeviceOptions options{2, 0};
        options.excluded = 0x2;
        Build(options);
        SyncObjectDesc desc{tdn::kSyncSemaphore, 2, 1, 0, 0x2, 0};
        MgpuSyncObject* o = MgpuSyncObject::Create(device_, &desc);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->QopMapped, 0x1u);
        EXPECT_EQ(DriverCalls("QopOpenSync", 1), 0u);
        // GPU 1's vendor device opens: its driver joins the table.
        alignas(8) BYTE load[16] = {};
        *reinterpret_cast<UINT*>(load) = 0x2;
        void* handles[4] = {};
        for (UINT g = 0; g < 2; ++g) handles[g] = reinterpret_cast<void*>(static_cast<uintptr_t>(handles_[g]));
        *reinterpret_cast<void***>(load + 8) = handles;
        ASSERT_EQ(device_->Qop->Call(tdn::kQopLoadDevice, load), 0u);
        if (fails) simgpu::FailCall("QopOpenSync", 0, 1, 1);
        UINT count = o->Count;
        EXPECT_EQ(WaitOn(o, On(1)), fails ? 1u : 0u);
        EXPECT_EQ(o->QopMapped, fails ? 0x1u : 0x3u);
        EXPECT_EQ(o->Count, fails ? count : count - 1);
        EXPECT_EQ(DriverCalls("QopSyncWait", 1), fails ? 0u : 1u);
        MgpuSyncObject::Destroy(o);
        EXPECT_EQ(simgpu::LiveQopSyncObjects(), 0u);
        TearDownDevice();
    }
}

// Each road makes, waits, signals and destroys through itself, whatever the other roads offer.
TEST_F(SyncObjectTest, EachRoadServesAndDestroysItsOwnObjects) {
    enum class Road { Kernel, Runtime };
    struct Case {
        Road road;
        bool sync2;
        const char* create;   // the runtime callback that makes it ("" for the kernel road)
        const char* destroy;
    };
    const Case cases[] = {
        {Road::Kernel, true, "", ""},
        {Road::Kernel, false, "", ""},
        {Road::Runtime, true, "CreateSynchronizationObject2Cb", "DestroySynchronizationObjectCb"},
        {Road::Runtime, false, "CreateSynchronizationObjectCb", "DestroySynchronizationObjectCb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.road == Road::Kernel ? "kernel" : "runtime") << ", sync2 " << c.sync2);
        DeviceOptions options{2, 0};
        options.configFlags = tdn::kMgpuConfigGpu0Foreign;  // GPU 0 is not the table's
        options.sync2 = c.sync2;
        options.kernel = true;
        Build(options);
        if (c.road == Road::Kernel) device_->ContextSyncGpuMask = 0x1;
        simkmd::ClearLog();
        SyncObjectDesc desc{tdn::kSyncSemaphore, 2, 1, 0, 0, 0};
        MgpuSyncObject* o = MgpuSyncObject::Create(device_, &desc);
        ASSERT_NE(o, nullptr);
        ASSERT_NE(o->KernelSync, 0u);
        EXPECT_EQ(WaitOn(o, On(0)), 0u);
        EXPECT_EQ(SignalOn(o, On(0)), 0u);
        MgpuSyncObject::Destroy(o);
        bool kernel = c.road == Road::Kernel;
        EXPECT_EQ(simkmd::CallCount("D3DKMTCreateSynchronizationObject2"), 1u);  // one object on either road
        EXPECT_EQ(runtime_->CallbackCount("CreateSynchronizationObject2Cb") +
                      runtime_->CallbackCount("CreateSynchronizationObjectCb"),
                  kernel ? 0u : 1u);
        if (!kernel) {
            EXPECT_EQ(runtime_->CallbackCount(c.create), 1u);
        }
        EXPECT_EQ(runtime_->CallbackCount("DestroySynchronizationObjectCb"), kernel ? 0u : 1u);
        EXPECT_EQ(simkmd::CallCount("D3DKMTWaitForSynchronizationObject2"), 1u);
        EXPECT_EQ(simkmd::CallCount("D3DKMTSignalSynchronizationObject2"), 1u);
        EXPECT_EQ(runtime_->CallbackCount(c.sync2 ? "WaitForSynchronizationObject2Cb" : "WaitForSynchronizationObjectCb"),
                  kernel ? 0u : 1u);
        EXPECT_EQ(simkmd::CallCount("D3DKMTDestroySynchronizationObject"), 1u);
        EXPECT_EQ(simkmd::LiveSyncObjects(), 0u);
        TearDownDevice();
    }
}

// Without runtime callbacks in the table (Direct3D 10/11) the table cannot make kernel objects:
// the object is made through the device's slots and opened on each GPU.
TEST_F(SyncObjectTest, WithoutTheTablesCallbacksObjectsAreMadeByTheDeviceAndOpenedOnEachGpu) {
    struct Case {
        UINT type;
        bool made;
        const char* callback;
    };
    const Case cases[] = {{1, true, "CreateSynchronizationObject2Cb"},
                          {2, true, "CreateSynchronizationObject2Cb"},
                          {7, true, "CreateSynchronizationObject2Cb"},
                          {5, false, ""},
                          {6, false, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        DeviceOptions options{2, 2};
        options.answerSlots0And1 = false;
        Build(options);
        SIZE_T blocks = tdnwin32::HeapBlocksLive(tdn::PrivateHeap);
        SyncObjectDesc desc{c.type, 2, 0, 1, 0, 0};
        MgpuSyncObject* o = MgpuSyncObject::Create(device_, &desc);
        EXPECT_EQ(o != nullptr, c.made);
        if (o) {
            EXPECT_EQ(runtime_->CallbackCount(c.callback), 1u);
            EXPECT_EQ(DriverCalls("QopOpenSync", 0), 1u);
            EXPECT_EQ(DriverCalls("QopOpenSync", 1), 1u);
            EXPECT_EQ(o->QopGpus, 0x3u);
            EXPECT_EQ(o->QopMapped, 0x3u);
            MgpuSyncObject::Destroy(o);
        }
        EXPECT_EQ(simkmd::LiveSyncObjects(), 0u);
        EXPECT_EQ(simgpu::LiveQopSyncObjects(), 0u);
        EXPECT_EQ(tdnwin32::HeapBlocksLive(tdn::PrivateHeap), blocks);
        TearDownDevice();
    }
}

TEST_F(SyncObjectTest, DestroyRunsTheQueuedCommandsBeforeClosingAnything) {
    Build(DeviceOptions{2, 2});
    Timelines();
    SyncObjectDesc desc{tdn::kSyncSemaphore, 1, 0, 1, 0, 0};
    MgpuSyncObject* o = MgpuSyncObject::Create(device_, &desc);
    ASSERT_NE(o, nullptr);
    simgpu::ClearLog();
    EXPECT_EQ(WaitOn(o, On(1)), 0u);
    EXPECT_EQ(SignalOn(o, On(0)), 0u);
    MgpuSyncObject::Destroy(o);
    EXPECT_EQ(DriverOrder(), "S0W1");
    WaitTimelines();
    EXPECT_EQ(simgpu::LiveQopSyncObjects(), 0u);
}

TEST_F(SyncObjectTest, TheStagingObjectsAreDestroyedAndForgotten) {
    Build(DeviceOptions{2, 2});
    SyncObjectDesc desc{tdn::kSyncSemaphore, 1, 0, 1, 0, 0};
    for (UINT k : {0u, 5u}) device_->StagingSyncObjects[1][k] = MgpuSyncObject::Create(device_, &desc);
    device_->SharedStagingSyncObjects[3] = MgpuSyncObject::Create(device_, &desc);
    ASSERT_NE(device_->SharedStagingSyncObjects[3], nullptr);
    EXPECT_EQ(simgpu::LiveQopSyncObjects(), 6u);  // three objects, each on both GPUs
    tdn::DestroyStagingSyncObjects(device_);
    EXPECT_EQ(device_->StagingSyncObjects[1][0], nullptr);
    EXPECT_EQ(device_->StagingSyncObjects[1][5], nullptr);
    EXPECT_EQ(device_->SharedStagingSyncObjects[3], nullptr);
    EXPECT_EQ(simgpu::LiveQopSyncObjects(), 0u);
    EXPECT_EQ(simkmd::LiveSyncObjects(), 0u);
}

TEST_F(SyncObjectTest, ASignalTheDriverRefusedIsNotWaitedForOnTheGpu) {
    for (UINT workers : {0u, 2u}) {
        SCOPED_TRACE(testing::Message() << "workers " << workers);
        Build(DeviceOptions{2, workers});
        Timelines();
        SyncObjectDesc desc{tdn::kSyncSemaphore, 1, 0, 1, 0, 0};
        MgpuSyncObject* o = MgpuSyncObject::Create(device_, &desc);
        ASSERT_NE(o, nullptr);
        simgpu::ClearLog();
        simgpu::FailCall("QopSyncSignal", 0, 1, 0);
        // Queued, the refusal is only known on GPU 0's worker; at once, it is the answer.
        EXPECT_EQ(SignalOn(o, On(0)), workers ? 0u : 1u);
        EXPECT_EQ(WaitOn(o, On(1)), workers ? 0u : 1u);
        tdn::GpuMtWaitIdleAll(&device_->GpuMt);
        WaitTimelines();
        EXPECT_EQ(DriverCalls("QopSyncWait", 1), 0u);
        // The next pair is served as ever: GPU 1 waits for GPU 0's signal.
        EXPECT_EQ(SignalOn(o, On(0)), 0u);
        EXPECT_EQ(WaitOn(o, On(1)), 0u);
        tdn::GpuMtWaitIdleAll(&device_->GpuMt);
        WaitTimelines();
        EXPECT_EQ(DriverCalls("QopSyncWait", 1), 1u);
        EXPECT_EQ(o->Count, 0u);
        MgpuSyncObject::Destroy(o);
        TearDownDevice();
        timelines_.clear();
    }
}

TEST_F(SyncObjectTest, AWaitWhoseSignalWasRefusedEndsAfterTheLimit) {
    DeviceOptions options{2, 2};
    options.excluded = 0x1;
    Build(options);
    Timelines();
    tdn::SetCrossGpuWaitLimitMs(50);
    SyncObjectDesc desc{tdn::kSyncSemaphore, 1, 0, 1, 0x1, 0};
    MgpuSyncObject* o = MgpuSyncObject::Create(device_, &desc);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(WaitOn(o, On(1)), 0u);
    // GPU 0 never joined the table: its mapping fails and the signal is refused before it is queued.
    EXPECT_EQ(SignalOn(o, On(0)), 1u);
    auto start = std::chrono::steady_clock::now();
    MgpuSyncObject::Destroy(o);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(ms, 2000);
    EXPECT_EQ(DriverCalls("QopSyncWait", 1), 0u);  // the expired wait failed its command
    // The worker goes on.
    SyncObjectDesc plain{tdn::kSyncSemaphore, 2, 1, 0, 0, 0};
    MgpuSyncObject* p = MgpuSyncObject::Create(device_, &plain);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(WaitOn(p, On(1)), 0u);
    tdn::GpuMtWaitIdle(&device_->GpuMt, 1);
    EXPECT_EQ(DriverCalls("QopSyncWait", 1), 1u);
    MgpuSyncObject::Destroy(p);
}

}  // namespace
