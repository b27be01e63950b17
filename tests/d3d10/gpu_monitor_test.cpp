// The GPU-availability monitor of a device on a switchable pair, driven by the simulated kernel
// driver: its answer to the availability query and a signal on one of the two move events it
// was handed decide each pass. What the monitor did shows in the GPU the application runs on,
// the vendor devices made and alive per GPU, and the application-state escapes the kernel
// driver got after each move.
#include "../common/switchable_machine.h"

#include "d3d10/gpu_monitor.h"
#include "d3d10/mgpu_device10.h"
#include "policy/base_policy.h"
#include "simgpu/device_tables.h"
#include "simgpu/simgpu.h"
#include "simkmd/adapter_info.h"
#include "simkmd/simkmd.h"
#include "simrt/machine.h"
#include "simrt/runtime.h"
#include "win32/machine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" HRESULT APIENTRY OpenAdapter10_2(D3D10DDIARG_OPENADAPTER* args);

namespace tdn {
namespace {

using namespace std::chrono_literals;

// The move events as the kernel driver keeps them.
constexpr unsigned kWakeGpu0 = 0;
constexpr unsigned kWakeGpu1 = 1;

// The application-state escapes of kind 0 (460 bytes): one after each move.
unsigned Moves() {
    unsigned n = 0;
    for (const simkmd::EscapeRecord& e : simkmd::Escapes()) {
        if (e.code == simkmd::kEscapeGpuState && e.subCode == simkmd::kSubCodeAppState && e.packetSize == 460u) ++n;
    }
    return n;
}

unsigned Gpu1DevicesMade() {
    unsigned n = 0;
    for (const simgpu::CreateDeviceArgs& a : simgpu::CreateDeviceLog()) {
        if ((reinterpret_cast<UINT_PTR>(a.hRTDevice) & 3u) == 1u) ++n;
    }
    return n;
}

template <typename Pred>
bool WaitUntil(Pred pred) {
    for (int i = 0; i < 1000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

struct Options {
    const char* name;
    UINT gpuMtWorkers;
};

class GpuMonitorRun : public ::testing::TestWithParam<Options> {
protected:
    void SetUp() override {
        machine_ = std::make_unique<simrt::Machine>();
        ASSERT_TRUE(machine_->Ready());
        RegisterBasePolicy();
        tdntest::SetUpSwitchableMachine(GetParam().gpuMtWorkers);
        simgpu::ClearCreateDeviceLog();
        simkmd::ClearLog();
        threadsBefore_ = tdnwin32::LiveThreads();
        simrt::RuntimeOptions options;
        options.openAdapter = &OpenAdapter10_2;
        runtime_ = std::make_unique<simrt::Runtime>(options);
        ASSERT_EQ(runtime_->Start(), S_OK);
        device_ = static_cast<MgpuDevice10*>(runtime_->Device().pDrvPrivate);
        ASSERT_NE(device_->GpuMonitor, nullptr);
        // The first pass: on GPU 1 with answer 12 the monitor only waits.
        ASSERT_TRUE(tdntest::WaitForMonitorQueries(1));
        ASSERT_NE(simkmd::MoveEvent(kWakeGpu0), 0u);
        ASSERT_NE(simkmd::MoveEvent(kWakeGpu1), 0u);
    }
    void TearDown() override {
        simgpu::ClearFailures();
        if (runtime_) {
            EXPECT_EQ(runtime_->DestroyDevice(), S_OK);
            EXPECT_EQ(simgpu::LiveDevices(), 0u);
            // The exit event ended the thread within the teardown's wait.
            EXPECT_EQ(tdnwin32::LiveThreads(), threadsBefore_);
        }
        runtime_.reset();
        machine_.reset();
    }

    UINT Primary() const { return std::atomic_ref<UINT>(device_->Adapter->PrimaryGpu).load(); }

    // One pass: the kernel driver answers `answer` and signals `wake`. The monitor is then to
    // wait on `waitsOn`: a signal there, with the answer unchanged (or `followerAnswer`), makes
    // a pass that changes nothing, and its query shows the first pass ended.
    void Pass(UINT answer, unsigned wake, unsigned waitsOn, UINT followerAnswer = 0) {
        simkmd::SetGpuAvailability(answer);
        const unsigned queries = simkmd::GpuAvailabilityQueries();
        ASSERT_TRUE(simkmd::SignalMoveEvent(wake));
        ASSERT_TRUE(WaitUntil([&] { return simkmd::GpuAvailabilityQueries() >= queries + 1; }));
        if (followerAnswer) simkmd::SetGpuAvailability(followerAnswer);
        ASSERT_TRUE(simkmd::SignalMoveEvent(waitsOn));
        ASSERT_TRUE(WaitUntil([&] { return simkmd::GpuAvailabilityQueries() >= queries + 2; }))
            << "the monitor does not wait on move event " << waitsOn;
    }

    std::unique_ptr<simrt::Machine> machine_;
    std::unique_ptr<simrt::Runtime> runtime_;
    MgpuDevice10* device_ = nullptr;
    unsigned threadsBefore_ = 0;
};

// The kernel driver's answers in turn, from the start on GPU 1: what the monitor then did.
TEST_P(GpuMonitorRun, EachAnswerMovesTheApplicationOrLeavesItWhereItRuns) {
    const struct Step {
        const char* what;
        UINT answer;
        unsigned wake, waitsOn;
        UINT primary;        // where the application runs afterwards
        unsigned gpu1Made;   // GPU 1 vendor devices made by the pass
        unsigned moves;      // application-state escapes of the moves
        unsigned live;       // vendor devices alive afterwards
    } steps[] = {
        {"12 on GPU 1 waits", 12, kWakeGpu1, kWakeGpu1, 1, 0, 0, 2},
        {"4 on GPU 1 moves back", 4, kWakeGpu1, kWakeGpu0, 0, 0, 1, 1},
        {"20 on GPU 0 waits", 20, kWakeGpu0, kWakeGpu0, 0, 0, 0, 1},
        {"4 on GPU 0 waits", 4, kWakeGpu0, kWakeGpu0, 0, 0, 0, 1},
        {"12 on GPU 0 makes GPU 1 and moves", 12, kWakeGpu0, kWakeGpu1, 1, 1, 1, 2},
        {"12 again only waits", 12, kWakeGpu1, kWakeGpu1, 1, 0, 0, 2},
        {"20 on GPU 1 moves back", 20, kWakeGpu1, kWakeGpu0, 0, 0, 1, 1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        const unsigned made = Gpu1DevicesMade(), moves = Moves();
        Pass(s.answer, s.wake, s.waitsOn);
        EXPECT_EQ(Primary(), s.primary);
        EXPECT_EQ(Gpu1DevicesMade() - made, s.gpu1Made);
        EXPECT_EQ(Moves() - moves, s.moves);
        EXPECT_EQ(simgpu::LiveDevices(), s.live);
        if (s.moves) {
            EXPECT_EQ(std::atomic_ref<UINT>(device_->Adapter->PassthroughReason).load(), UINT(ReasonAppMigrated));
        }
        if (HasFatalFailure()) return;
    }
    EXPECT_EQ(device_->GpuDeviceHandles[1] != 0, Primary() == 1);
}

// GPU 1's vendor device cannot be made: the application stays on GPU 0 and the monitor waits
// on MoveToGpu0Event, where the next signal makes it try again.
TEST_P(GpuMonitorRun, AFailedGpu1DeviceKeepsTheApplicationOnGpu0) {
    Pass(4, kWakeGpu1, kWakeGpu0);
    ASSERT_EQ(Primary(), 0u);
    const unsigned moves = Moves();
    // Both the pass and its follower find GPU 1's device failing.
    simgpu::FailCall("CreateDevice", 0, 2, 1);
    Pass(12, kWakeGpu0, kWakeGpu0);
    EXPECT_EQ(Primary(), 0u);
    EXPECT_EQ(Moves(), moves);
    EXPECT_EQ(simgpu::LiveDevices(), 1u);
    EXPECT_EQ(device_->GpuDeviceHandles[1], 0u);
    simgpu::ClearFailures();
    Pass(12, kWakeGpu0, kWakeGpu1);
    EXPECT_EQ(Primary(), 1u);
    EXPECT_EQ(simgpu::LiveDevices(), 2u);
}

// A query the kernel driver does not answer counts as an answer other than 12.
TEST_P(GpuMonitorRun, AFailedQueryMovesTheApplicationBack) {
    simkmd::EscapeTamper tamper;
    tamper.code = simkmd::kEscapeGpuState;
    tamper.result = STATUS_UNSUCCESSFUL;
    simkmd::TamperEscape(tamper);
    Pass(12, kWakeGpu1, kWakeGpu0, 4);
    EXPECT_EQ(Primary(), 0u);
    EXPECT_EQ(simgpu::LiveDevices(), 1u);
}

// The query as the kernel driver received it: the 260-byte record it reads, served.
TEST_P(GpuMonitorRun, TheQueryIsTheRecordTheKernelDriverServes) {
    auto queries = [] {
        std::vector<simkmd::EscapeRecord> out;
        for (const simkmd::EscapeRecord& e : simkmd::Escapes()) {
            if (e.code == simkmd::kEscapeGpuState && e.subCode == simkmd::kSubCodeGpuAvailability && e.requestKind == 1)
                out.push_back(e);
        }
        return out;
    };
    ASSERT_TRUE(WaitUntil([&] { return !queries().empty(); }));
    for (const simkmd::EscapeRecord& e : queries()) {
        EXPECT_EQ(e.packetSize, 260u);
        EXPECT_EQ(e.result, STATUS_SUCCESS);
        EXPECT_EQ(e.statusWord, simkmd::kStatusServed);
        EXPECT_EQ(e.inSize, 16u);
        EXPECT_EQ(e.outSize, 32u);
    }
}

// The teardown comes while the monitor is inside a move that takes longer than the teardown
// waits for the thread (the kernel driver holds the move's application-state escape): the
// device is destroyed only once the move has ended, and nothing of it is touched afterwards.
TEST_P(GpuMonitorRun, ATeardownDuringAMoveKeepsTheDeviceUntilTheMoveEnds) {
    simkmd::HoldNextEscape(simkmd::kEscapeGpuState, simkmd::kSubCodeAppState);
    simkmd::SetGpuAvailability(4);
    ASSERT_TRUE(simkmd::SignalMoveEvent(kWakeGpu1));
    ASSERT_TRUE(simkmd::WaitForHeldEscape(5000));
    MgpuAdapter* adapter = device_->Adapter;  // open until the runtime closes it
    std::atomic<bool> released{false};
    std::thread releaser([&] {
        // Well past the teardown's own wait for the thread.
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * kMonitorStopWaitMs));
        released = true;
        simkmd::ReleaseHeldEscapes();
    });
    const HRESULT destroyed = runtime_->DestroyDevice();
    const bool moveEndedFirst = released.load();
    releaser.join();
    EXPECT_EQ(destroyed, S_OK);
    EXPECT_TRUE(moveEndedFirst);
    // The move was made whole: the application runs on GPU 0.
    EXPECT_EQ(std::atomic_ref<UINT>(adapter->PrimaryGpu).load(), 0u);
}

// The monitor's query reaches the kernel driver through the runtime's escape callback from the
// monitor's own thread: while the kernel driver holds it, the application's calls that reach
// the runtime's callbacks wait, so that the runtime never has two of them at once.
TEST_P(GpuMonitorRun, TheQueryNeverOverlapsTheApplicationsRuntimeCallbacks) {
    simkmd::HoldNextEscape(simkmd::kEscapeGpuState, simkmd::kSubCodeGpuAvailability);
    ASSERT_TRUE(simkmd::SignalMoveEvent(kWakeGpu1));
    ASSERT_TRUE(simkmd::WaitForHeldEscape(5000));
    std::atomic<bool> made{false};
    simrt::Resource buffer;
    std::thread application([&] {
        // Its allocation goes through the runtime's allocation callback.
        buffer = runtime_->CreateBuffer(64, D3D10_DDI_BIND_VERTEX_BUFFER);
        made = true;
    });
    // Long enough for the application's creation to reach the runtime when nothing stops it.
    for (int i = 0; i < 40 && !made; ++i) std::this_thread::sleep_for(5ms);
    simkmd::ReleaseHeldEscapes();
    application.join();
    EXPECT_TRUE(buffer);
    EXPECT_FALSE(runtime_->CallbacksOverlapped());
    runtime_->DestroyResource(buffer);
}

// A device whose creation fails after its monitor started: the monitor asks the kernel driver
// nothing of the half-made device, and ends with it.
TEST(GpuMonitorStart, AMonitorOfADeviceNotMadeAsksNothing) {
    simrt::Machine machine;
    ASSERT_TRUE(machine.Ready());
    RegisterBasePolicy();
    tdntest::SetUpSwitchableMachine(0);
    const unsigned threadsBefore = tdnwin32::LiveThreads();
    // GPU 1's vendor device, made after the monitor started, fails.
    simgpu::FailCall("CreateDevice", 0, 1, 1);
    simrt::RuntimeOptions options;
    options.openAdapter = &OpenAdapter10_2;
    {
        simrt::Runtime runtime(options);
        EXPECT_NE(runtime.Start(), S_OK);
        EXPECT_EQ(simkmd::AppStateRegistrations(), 2u);  // the monitor had started
    }
    EXPECT_EQ(simkmd::GpuAvailabilityQueries(), 0u);
    EXPECT_EQ(tdnwin32::LiveThreads(), threadsBefore);
    EXPECT_EQ(simgpu::LiveDevices(), 0u);
    simgpu::ClearFailures();
}

INSTANTIATE_TEST_SUITE_P(Workers, GpuMonitorRun,
                         ::testing::Values(Options{"NoWorkers", 0}, Options{"TwoGpuMtWorkers", 2}),
                         [](const ::testing::TestParamInfo<Options>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tdn
