// The application moved between GPU 0 and GPU 1 of a switchable pair through the module's
// export, as the GPU monitor moves it (the device's mode switch, from the monitor's thread):
// the device's objects and resource contents follow it, the GPU it left is closed, and the
// kernel driver is told.
#include "../common/driver_key.h"
#include "../common/switchable_machine.h"

#include "core/mgpu_resource.h"
#include "d3d10/mgpu_device10.h"
#include "simgpu/device_tables.h"
#include "simgpu/simgpu.h"
#include "simkmd/adapter_info.h"
#include "simkmd/simkmd.h"
#include "simrt/machine.h"
#include "simrt/runtime.h"
#include "win32/machine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using tdn::MgpuDevice10;
using tdn::MgpuResource;

// The registry value names of the settings words the tests set (their overrides below "TDN").
constexpr char kMeasureMigrationTime[] = "a7906658aa087efdf7f1b73d3f6947c78a1df066";  // 229

constexpr UINT kSide = 4;
constexpr UINT kRowBytes = kSide * 4;

// The application-state escapes of one kind (0: 460 bytes, 1: 584) the kernel driver got.
unsigned AppStateEscapes(UINT kind) {
    unsigned n = 0;
    for (const simkmd::EscapeRecord& e : simkmd::Escapes()) {
        if (e.code == simkmd::kEscapeGpuState && e.subCode == simkmd::kSubCodeAppState &&
            e.packetSize == (kind == 1 ? 584u : 460u))
            ++n;
    }
    return n;
}

struct Options {
    UINT gpuMtWorkers = 0;
};

class MigrationExport : public ::testing::TestWithParam<Options> {
protected:
    void SetUp() override {
        ASSERT_TRUE(machine_.Ready());
        // The high-performance GPU (GPU 1) is preferred; the entries run on the calling thread.
        tdntest::SetUpSwitchableMachine(GetParam().gpuMtWorkers);
        simgpu::ClearCreateDeviceLog();
        simkmd::ClearLog();
        runtime_ = std::make_unique<simrt::Runtime>(simrt::RuntimeOptions{});
        ASSERT_EQ(runtime_->Start(), S_OK);
        device_ = static_cast<MgpuDevice10*>(runtime_->Device().pDrvPrivate);
        // The monitor's first pass (answer 12 on GPU 1: it only waits) is over before the moves
        // below are made in its place; the kernel driver signals nothing, so it makes no other.
        ASSERT_TRUE(tdntest::WaitForMonitorQueries(1));
        // The served query's escape callback returns to the monitor, which then only waits.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (UINT i = 0; i < kSide * kRowBytes; ++i) frame_.push_back(uint8_t(i * 7 + 3));
    }
    void TearDown() override {
        if (!runtime_) return;
        EXPECT_EQ(runtime_->DestroyDevice(), S_OK);
        EXPECT_EQ(simgpu::LiveDevices(), 0u);
        EXPECT_FALSE(runtime_->CallbacksOverlapped());
        runtime_.reset();
    }

    // The move as the GPU monitor makes it, from a thread of its own.
    UINT Move(UINT toGpu0) {
        UINT result = 0xFFFFFFFFu;
        std::thread monitor([&] { result = device_->SwitchGpuMode(device_, toGpu0); });
        monitor.join();
        return result;
    }

    static MgpuResource* Of(const simrt::Resource& r) { return *static_cast<MgpuResource**>(r.handle.pDrvPrivate); }

    // A staging texture the application writes and reads through its maps.
    simrt::Resource Surface() {
        return runtime_->CreateTexture2D(kSide, kSide, DXGI_FORMAT_R8G8B8A8_UNORM, 0, nullptr, D3D10_DDI_USAGE_STAGING,
                                         D3D10_DDI_CPU_ACCESS_WRITE | D3D10_DDI_CPU_ACCESS_READ);
    }
    void Write(const simrt::Resource& r, const std::vector<uint8_t>& bytes) {
        D3D10DDI_MAPPED_SUBRESOURCE m = {};
        runtime_->Funcs().pfnResourceMap(runtime_->Device(), r.handle, 0, D3D10_DDI_MAP_WRITE, 0, &m);
        ASSERT_NE(m.pData, nullptr);
        for (UINT y = 0; y < kSide; ++y) std::memcpy(static_cast<BYTE*>(m.pData) + y * m.RowPitch, &bytes[y * kRowBytes], kRowBytes);
        runtime_->Funcs().pfnResourceUnmap(runtime_->Device(), r.handle, 0);
    }
    std::vector<uint8_t> Read(const simrt::Resource& r) {
        D3D10DDI_MAPPED_SUBRESOURCE m = {};
        runtime_->Funcs().pfnResourceMap(runtime_->Device(), r.handle, 0, D3D10_DDI_MAP_READ, 0, &m);
        std::vector<uint8_t> bytes;
        for (UINT y = 0; m.pData && y < kSide; ++y) {
            const auto* row = static_cast<const uint8_t*>(m.pData) + y * m.RowPitch;
            bytes.insert(bytes.end(), row, row + kRowBytes);
        }
        runtime_->Funcs().pfnResourceUnmap(runtime_->Device(), r.handle, 0);
        return bytes;
    }
    // GPU g's driver holds a resource of the surface's size with these bytes.
    static bool HeldOn(unsigned g, const std::vector<uint8_t>& bytes) {
        for (const simgpu::ResourceInfo& info : simgpu::Resources(g)) {
            if (info.width == kSide && info.height == kSide && simgpu::ResourceBytes(g, info.id) == bytes) return true;
        }
        return false;
    }

    simrt::Machine machine_;
    std::unique_ptr<simrt::Runtime> runtime_;
    MgpuDevice10* device_ = nullptr;
    std::vector<uint8_t> frame_;
};

// Opened on a migration-capable pair, the application starts on GPU 1 with both GPUs open and
// the monitor running; the kernel driver heard of it once of each kind.
TEST_P(MigrationExport, AMigrationCapableAdapterStartsOnGpu1) {
    EXPECT_EQ(device_->Adapter->PrimaryGpu, 1u);
    EXPECT_EQ(device_->Adapter->AppMigrationActive, 1u);
    EXPECT_NE(device_->GpuMonitor, nullptr);
    EXPECT_EQ(simgpu::LiveDevices(), 2u);
    EXPECT_EQ(AppStateEscapes(1), 1u);
    EXPECT_EQ(AppStateEscapes(0), 1u);
}

// Moved to GPU 0: what the application last drew on GPU 1 is on GPU 0, its next read there
// sees what it wrote, GPU 1's vendor device is gone, the reason is the migration and the kernel
// driver was told (kind 0). The staging texture the CPU writes is one allocation that GPU 0
// holds and GPU 1 opens, so the CPU's bytes are on both GPUs from the start.
TEST_P(MigrationExport, MovedToGpu0TheContentsAreThereAndGpu1IsClosed) {
    simrt::Resource surface = Surface();
    ASSERT_TRUE(surface);
    Write(surface, frame_);
    ASSERT_TRUE(HeldOn(1, frame_));
    ASSERT_TRUE(HeldOn(0, frame_));
    // A target cleared on GPU 1, the GPU the application runs on.
    simrt::Resource target = runtime_->CreateTexture2D(kSide, kSide, DXGI_FORMAT_R8G8B8A8_UNORM, D3D10_DDI_BIND_RENDER_TARGET);
    ASSERT_TRUE(target);
    simrt::RenderTargetView view = runtime_->CreateRenderTargetView(target);
    ASSERT_TRUE(view);
    FLOAT red[4] = {1.0f, 0.0f, 0.0f, 1.0f};
    runtime_->Funcs().pfnClearRenderTargetView(runtime_->Device(), view.handle, red);
    std::vector<uint8_t> cleared;
    for (UINT i = 0; i < kSide * kSide; ++i) cleared.insert(cleared.end(), {0xFF, 0x00, 0x00, 0xFF});
    ASSERT_TRUE(HeldOn(1, cleared));
    ASSERT_FALSE(HeldOn(0, cleared));
    const unsigned told = AppStateEscapes(0);

    EXPECT_EQ(Move(1), 0u);
    EXPECT_EQ(device_->Adapter->PrimaryGpu, 0u);
    EXPECT_EQ(device_->Adapter->PassthroughReason, UINT(tdn::ReasonAppMigrated));
    EXPECT_EQ(AppStateEscapes(0), told + 1);
    EXPECT_EQ(simgpu::LiveDevices(), 1u);
    EXPECT_TRUE(simgpu::Resources(1).empty());
    EXPECT_TRUE(HeldOn(0, frame_));
    EXPECT_TRUE(HeldOn(0, cleared));
    EXPECT_EQ(Of(surface)->GpuMask, 1u);
    EXPECT_EQ(Of(target)->GpuMask, 1u);
    EXPECT_EQ(Read(surface), frame_);
    runtime_->DestroyRenderTargetView(view);
    runtime_->DestroyResource(target);
    runtime_->DestroyResource(surface);
}

// The staging texture's one allocation cannot be opened on GPU 1: the vendor told the runtime
// the creation failed, so the copy the resource then made on each GPU goes too; the runtime
// gets no object and nothing of it stays with the runtime or either GPU.
TEST_P(MigrationExport, ASharedCopyThatCannotBeOpenedFailsTheCreationAndLeavesNothing) {
    const size_t held0 = simgpu::Resources(0).size(), held1 = simgpu::Resources(1).size();
    const size_t allocations = runtime_->UnreleasedAllocations();
    const size_t errors = runtime_->Errors().size();
    simgpu::FailCall("OpenResource", 0, 1, 1);
    simrt::Resource surface = Surface();
    simgpu::ClearFailures();
    EXPECT_GT(runtime_->Errors().size(), errors);
    EXPECT_FALSE(surface);
    EXPECT_EQ(simgpu::Resources(0).size(), held0);
    EXPECT_EQ(simgpu::Resources(1).size(), held1);
    EXPECT_EQ(runtime_->UnreleasedAllocations(), allocations);
}


// Moved back to GPU 1: GPU 1 is opened again and the objects live on both GPUs; GPU 0 stays.
TEST_P(MigrationExport, MovedBackTheObjectsLiveOnBothGpus) {
    simrt::Resource surface = Surface();
    ASSERT_TRUE(surface);
    Write(surface, frame_);
    ASSERT_EQ(Move(1), 0u);
    simgpu::ClearCreateDeviceLog();

    EXPECT_EQ(Move(0), 0u);
    EXPECT_EQ(device_->Adapter->PrimaryGpu, 1u);
    EXPECT_EQ(device_->Adapter->PassthroughReason, UINT(tdn::ReasonAppMigrated));
    const auto made = simgpu::CreateDeviceLog();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].gpu, 1u);
    EXPECT_EQ(simgpu::LiveDevices(), 2u);
    EXPECT_EQ(Of(surface)->GpuMask, 3u);
    EXPECT_EQ(simgpu::Resources(0).size(), 1u);
    EXPECT_EQ(simgpu::Resources(1).size(), 1u);
    EXPECT_TRUE(HeldOn(0, frame_));
    // Written again on GPU 1 (the application draws there now), then moved: GPU 0 gets it.
    std::vector<uint8_t> next = frame_;
    for (uint8_t& b : next) b = uint8_t(b ^ 0x5A);
    Write(surface, next);
    EXPECT_TRUE(HeldOn(1, next));
    ASSERT_EQ(Move(1), 0u);
    EXPECT_EQ(Read(surface), next);
    runtime_->DestroyResource(surface);
}

// With the migration time asked for, the move keeps the time since the monitor woke up.
TEST_P(MigrationExport, TheMigrationTimeIsKeptWhenAskedFor) {
    for (const bool measured : {false, true}) {
        SCOPED_TRACE(measured);
        device_->MigrationStart.TimeMs = -1.0f;
        if (measured) {
            device_->MigrationStart.CounterFrequency = 1000.0f;
            device_->MigrationStart.Counter = 0;
        }
        tdntest::SetTdnText(kMeasureMigrationTime, measured ? "1" : "0");
        // Settings are read when the device is made.
        TearDown();
        SetUp();
        LARGE_INTEGER now = {};
        QueryPerformanceFrequency(&now);
        device_->MigrationStart.CounterFrequency = float(now.QuadPart);
        QueryPerformanceCounter(&now);
        device_->MigrationStart.Counter = now.QuadPart;
        device_->MigrationStart.TimeMs = -1.0f;
        ASSERT_EQ(Move(1), 0u);
        if (measured) {
            EXPECT_GE(device_->MigrationStart.TimeMs, 0.0f);
            EXPECT_LT(device_->MigrationStart.TimeMs, 60000.0f);
        } else {
            EXPECT_EQ(device_->MigrationStart.TimeMs, -1.0f);
        }
    }
}

UINT Word(const std::vector<uint8_t>& packet, UINT word) {
    UINT v = 0;
    std::memcpy(&v, &packet[4 * size_t(word)], 4);
    return v;
}

// A vendor driver's own status escape is answered by the layer from where the application runs
// (word 69), with the device's policy in place (word 37 0) and GPU 0 its maker's (word 71 bit
// 0 clear, the other bits kept); a packet too short for the answer is refused untouched.
TEST_P(MigrationExport, TheVendorsStatusEscapeSaysWhereTheApplicationRuns) {
    constexpr UINT kAnswerBytes = 288;
    const UINT unchanged = 0xABABABABu;
    const UINT runsOnGpu1[2] = {1, 0};
    for (const UINT move : {0u, 1u}) {
        if (move) {
            ASSERT_EQ(Move(1), 0u);
        }
        const unsigned gpu = move ? 0 : 1;
        SCOPED_TRACE(testing::Message() << "asked by GPU " << gpu);
        const simgpu::StatusEscapeReply reply = simgpu::SendStatusEscape(gpu, kAnswerBytes, 1);
        ASSERT_TRUE(reply.sent);
        EXPECT_EQ(reply.result, S_OK);
        EXPECT_EQ(Word(reply.packet, 37), 0u);
        EXPECT_EQ(Word(reply.packet, 69), runsOnGpu1[move]);
        // Rendering on GPU 1, the pass-through device opens a copy engine there, so the render
        // GPU's presents wait for its copies; GPU 0 has no copy engine and needs no
        // synchronisation.
        EXPECT_EQ(Word(reply.packet, 70), move ? 1u : 2u);
        EXPECT_EQ(Word(reply.packet, 71), unchanged & ~3u);
        EXPECT_EQ(Word(reply.packet, 36), unchanged);

        const simgpu::StatusEscapeReply shorter = simgpu::SendStatusEscape(gpu, kAnswerBytes - 4, 1);
        EXPECT_EQ(shorter.result, E_INVALIDARG);
        for (UINT w = 0; w < (kAnswerBytes - 4) / 4; ++w) {
            if (w != 21 && w != 52) {
                EXPECT_EQ(Word(shorter.packet, w), unchanged) << "word " << w;
            }
        }
    }
    // The layer answered without the kernel driver.
    for (const simkmd::EscapeRecord& e : simkmd::Escapes()) EXPECT_NE(e.code, simgpu::kEscapeMgpuStatus);
}

INSTANTIATE_TEST_SUITE_P(Workers, MigrationExport, ::testing::Values(Options{0}, Options{2}),
                         [](const auto& info) { return info.param.gpuMtWorkers ? "GpuMtWorkers" : "Direct"; });

}  // namespace
