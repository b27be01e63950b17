// Presentation on one GPU over the simulated driver: what each GPU shows, the vendor-private
// present flags per GPU, the copies a queued Present1 carries, the routes the countdown, the
// context and the interface choose, and the order and throttling of presents queued to two
// GPUs' workers.
#include "seeded_resources10.h"

#include "adapter/probe.h"
#include "base/heap.h"
#include "core/mgpu_device_services.h"
#include "d3d10/gpu_copies10.h"
#include "d3d10/gpu_present10.h"
#include "d3d10/mgpu_resource10.h"
#include "mt/gpu_queues.h"
#include "policy/base_policy.h"
#include "settings/mgpu_settings.h"
#include "simgpu/calls.h"
#include "win32/failpoints.h"
#include "simgpu/simgpu.h"
#include "simrt/runtime.h"
#include "win32/machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace d3d10test {
namespace {

using namespace tdn;
using namespace std::chrono_literals;


// The runtime's present context: words 64, 88 and 92 as a test sets them.
struct Context {
    alignas(8) BYTE bytes[1536] = {};
    void Set(UINT offset, UINT v) { std::memcpy(bytes + offset, &v, sizeof v); }
    UINT Get(UINT offset) const {
        UINT v;
        std::memcpy(&v, bytes + offset, sizeof v);
        return v;
    }
};

class Present10Test : public SeededResourceFixture {
protected:
    void BuildGpus(UINT gpus, UINT workers, UINT iface = 0xB0020) {
        SeededResourceFixture::BuildGpus(gpus, workers, iface);
        device_->EpMtPresentDataSize = 1496;
        context_.Set(kPresentContextWord64, 1);
    }
    // A ring of `size` outstanding presents with their done events, and the chain events of
    // alternate-frame rendering when `chain`, as the device makes them.
    void MakePresentRing(UINT size, bool chain) {
        device_->Adapter->Settings->SetWord(MgpuSettings::GpuPresentRingSize, size, SettingSource::Registry);
        const auto make = [&](EventCellArray& events) {
            events.Cells = static_cast<HANDLE**>(PrivateHeapAlloc(size * sizeof(HANDLE*)));
            ASSERT_NE(events.Cells, nullptr);
            events.Count = size;
            for (UINT i = 0; i < size; ++i) {
                events.Cells[i] = NewEventCell();
                ASSERT_NE(events.Cells[i], nullptr);
            }
        };
        if (chain) make(device_->PresentChainEvents);
        make(device_->PresentDoneEvents);
        ASSERT_TRUE(device_->GpuPresentRing.Init(size));
    }
    void TearDown() override {
        simgpu::ReleaseHeldCalls();
        SeededResourceFixture::TearDown();
    }
    // Two GPUs without workers whose drivers' DXGI callbacks reach the simulated runtime, on a
    // kernel driver of interface 0x2000; the adapter's information, to change it.
    AdapterInfo* BuildOverRuntime(simrt::Runtime& runtime) {
        BuildGpus(2, 0);
        device_->RuntimeCallbacks.DxgiCallbacks = const_cast<DXGI_DDI_BASE_CALLBACKS*>(&runtime.DxgiCallbacks());
        device_->RuntimeCallbacks.hRTDevice = runtime.RuntimeDeviceHandle();
        AdapterInfo* info = device_->Adapter->GetAdapterInfo();
        info->Flags |= kInfoFlagInterfaceVersion;
        info->KmdInterfaceVersion = 0x2000;
        return info;
    }
    MgpuResource10* Make(uint8_t seed) {
        MgpuResource10* r =
            SeededResourceFixture::Make(seed, D3D10DDIRESOURCE_TEXTURE2D,
                                        D3D10_DDI_BIND_SHADER_RESOURCE | D3D10_DDI_BIND_RENDER_TARGET);
        EXPECT_NE(r, nullptr);
        return r;
    }
    // Draws on one GPU: the second row of `from` copied into `to` there.
    void DrawRow(UINT gpu, MgpuResource10* to, MgpuResource10* from) {
        const UINT dstBox[6] = {0, 1, 0, kSide, 2, 1};
        const INT srcBox[6] = {0, 1, 0, INT(kSide), 2, 1};
        CopyRegion10 boxed = {0, 0, dstBox, reinterpret_cast<const UINT*>(srcBox), 0};
        GpuCopyDescriptor10 copy = {to, from, &boxed, 0xFF, nullptr, kGpuCopyRegion};
        device_->CopyResourceOnGpu(gpu, &copy);
    }

    // A kind-1 present of one surface, the runtime's record pointing at context_.
    void Present(UINT gpu, MgpuResource10* surface, UINT flags = 0) {
        present_ = {};
        present_.pDXGIContext = context_.bytes;
        present_.Flags.Blt = 1;
        surfaces_[0] = {surface, 0};
        GpuPresentRecord10 r = {surfaces_, 1, nullptr, 0, flags, nullptr, &present_, kPresentKindPresent};
        device_->PresentOnGpu(gpu, &r);
    }

    // The DXGI presents the drivers logged, in order over all GPUs.
    static std::vector<simgpu::Call> Presents(const char* name = "Present") {
        std::vector<simgpu::Call> out;
        for (const simgpu::Call& c : simgpu::Log()) {
            if (c.function == name) out.push_back(c);
        }
        return out;
    }

    Context context_;
    DXGI_DDI_ARG_PRESENT present_ = {};
    GpuPresentSurface10 surfaces_[4] = {};
};

// The frame drawn on GPU 1 and presented there is GPU 1's copy and the frame of one GPU, on the
// caller's thread without a worker and on GPU 1's worker with one.
TEST_F(Present10Test, GpuOneShowsItsOwnCopyAndTheOneGpuImageQueuedOrNot) {
    BuildGpus(1, 0);
    MgpuResource10* back = Make(10);
    MgpuResource10* drawn = Make(90);
    DrawRow(0, back, drawn);
    Present(0, back);
    const simgpu::Frame single = simgpu::Scanout(0);
    ASSERT_EQ(single.bytes.size(), kBytes);
    Release();

    const struct {
        UINT gpus, workers;
    } cases[] = {{2, 0}, {2, 2}, {4, 0}, {4, 4}};
    for (const auto& [gpus, workers] : cases) {
        SCOPED_TRACE(testing::Message() << gpus << " GPUs, " << (workers ? "queued" : "direct"));
        DispatchFixture::SetUp();
        BuildGpus(gpus, workers);
        if (workers) MakePresentRing(1, false);
        back = Make(10);
        drawn = Make(90);
        DrawRow(1, back, drawn);
        Present(1, back);
        const std::vector<uint8_t> onGpu1 = BytesOnGpu(back, 1);
        const simgpu::Frame shown = simgpu::Scanout(1);
        EXPECT_EQ(shown.bytes, onGpu1);
        EXPECT_EQ(shown.bytes, single.bytes);
        EXPECT_NE(onGpu1, BytesOnGpu(back, 0)) << "the frame was drawn on GPU 1 alone";
        for (UINT g = 0; g < gpus; ++g) {
            if (g == 1) continue;
            EXPECT_EQ(simgpu::Scanout(g).presentSeq, 0u) << "GPU " << g << " shows nothing";
        }
        const std::vector<simgpu::Call> presents = Presents();
        ASSERT_EQ(presents.size(), 1u);
        EXPECT_EQ(presents[0].gpu, 1u);
        // Queued, the worker presents with a copy of the context; direct, with the runtime's own.
        EXPECT_EQ(presents[0].thread != GetCurrentThreadId(), workers != 0);
        const uint64_t runtimeContext = uint64_t(reinterpret_cast<uintptr_t>(context_.bytes));
        EXPECT_EQ(presents[0].Arg("context") != runtimeContext, workers != 0);
        EXPECT_NE(presents[0].Arg("context"), 0u);
        Release();
    }
}

// The vendor-private bits each record flag sets, per GPU and with GPU 0 another maker's: only
// bit 5 is kept from GPU 0 for pfnPresent; every bit for pfnPresent1.
TEST_F(Present10Test, PrivateFlagsFollowTheTablePerGpu) {
    struct Row {
        UINT flags;
        UINT gpu;
        bool foreign;
        UINT present;   // the vendor bits pfnPresent gets
        UINT present1;  // and pfnPresent1
    } rows[] = {
        {kPresentFlagPrivate5, 0, false, 0x40000000u, 0x40000000u},
        {kPresentFlagPrivate5, 0, true, 0, 0},
        {kPresentFlagPrivate5, 1, true, 0x40000000u, 0x40000000u},
        {kPresentFlagPrivate6 | kPresentFlagPrivate8 | kPresentFlagPrivate11, 0, true, 0x38000000u, 0},
        {kPresentFlagPrivate6 | kPresentFlagPrivate8 | kPresentFlagPrivate11, 1, true, 0x38000000u, 0x38000000u},
        {kPresentFlagNoDestination, 0, true, 0x80000000u, 0},
        {kPresentFlagNoDestination, 1, false, 0x80000000u, 0x80000000u},
        {kPresentFlagDeviceBit7 | kPresentFlagPrivate5, 1, false, 0x40000000u, 0x40000000u},
        {0, 1, false, 0, 0},
    };
    BuildGpus(2, 0);
    MgpuResource10* back = Make(10);
    MgpuResource10* target = Make(20);
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "flags " << row.flags << " gpu " << row.gpu << " foreign " << row.foreign);
        device_->Adapter->Config.Flags = row.foreign ? UINT(kMgpuConfigGpu0Foreign) : 0u;
        simgpu::ClearLog();
        surfaces_[0] = {back, 0};
        DXGI_DDI_ARG_PRESENT p = {};
        p.Flags.Blt = 1;
        GpuPresentRecord10 r = {surfaces_, 1, target, 0, row.flags, nullptr, &p, kPresentKindPresent};
        device_->PresentOnGpu(row.gpu, &r);
        DXGI_DDI_ARG_PRESENT1 p1 = {};
        DXGI_DDI_PRESENT_SURFACE runtimeSurface = {DXGI_DDI_HRESOURCE(0x1234), 0};
        p1.phSurfacesToPresent = &runtimeSurface;
        p1.SurfacesToPresent = 1;
        GpuPresentRecord10 r1 = {surfaces_, 1, target, 0, row.flags, nullptr, &p1, kPresentKindPresent1};
        device_->PresentOnGpu(row.gpu, &r1);

        const std::vector<simgpu::Call> presents = Presents(), presents1 = Presents("Present1");
        ASSERT_EQ(presents.size(), 1u);
        ASSERT_EQ(presents1.size(), 1u);
        EXPECT_EQ(presents[0].gpu, row.gpu);
        EXPECT_EQ(presents[0].Arg("flags") & 0xF8000000u, row.present);
        EXPECT_EQ(presents1[0].Arg("flags") & 0xF8000000u, row.present1);
        EXPECT_EQ(presents[0].Arg("flags") & 1u, 1u) << "the runtime's own flags stay";
        EXPECT_EQ((device_->DeviceFlags & kDeviceFlagBit7) != 0, (row.flags & kPresentFlagDeviceBit7) != 0);
        // Without a destination the driver is given none.
        const bool noDestination = row.flags & kPresentFlagNoDestination;
        EXPECT_EQ(presents[0].Arg("dst") == 0, noDestination);
        EXPECT_EQ(presents1[0].Arg("dst") == 0, bool(row.present1 & 0x80000000u));
    }
}

// A queued Present1 carries its own copies of the surfaces and rectangles: the caller's are
// overwritten and freed before the worker presents.
TEST_F(Present10Test, AQueuedPresent1ReadsItsCopiesAfterTheCallerFreedThem) {
    BuildGpus(2, 2);
    MakePresentRing(1, false);
    MgpuResource10* back = Make(10);
    MgpuResource10* second = Make(30);
    simgpu::HoldCalls("Present1", 1);

    auto* runtimeSurfaces = new DXGI_DDI_PRESENT_SURFACE[2]{{DXGI_DDI_HRESOURCE(0x11), 0}, {DXGI_DDI_HRESOURCE(0x22), 0}};
    auto* rects = new RECT[3]{{0, 0, 1, 1}, {1, 1, 3, 2}, {2, 0, 4, 4}};
    const std::vector<RECT> expectRects(rects, rects + 3);
    auto* record = new DXGI_DDI_ARG_PRESENT1{};
    record->phSurfacesToPresent = runtimeSurfaces;
    record->SurfacesToPresent = 2;
    record->pDirtyRects = rects;
    record->DirtyRects = 3;
    record->pDXGIContext = context_.bytes;
    auto* layerSurfaces = new GpuPresentSurface10[2]{{back, 0}, {second, 0}};
    GpuPresentRecord10 r = {layerSurfaces, 2, nullptr, 0, 0, nullptr, record, kPresentKindPresent1};
    device_->PresentOnGpu(1, &r);
    std::memset(rects, 0xEE, 3 * sizeof(RECT));
    std::memset(runtimeSurfaces, 0xEE, 2 * sizeof *runtimeSurfaces);
    delete[] rects;
    delete[] runtimeSurfaces;
    delete[] layerSurfaces;
    delete record;

    for (int i = 0; i < 500 && simgpu::HeldCalls() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(simgpu::HeldCalls(), 1u) << "the present is queued and held in the driver";
    simgpu::ReleaseHeldCalls();
    Drain();
    const std::vector<simgpu::Call> presents = Presents("Present1");
    ASSERT_EQ(presents.size(), 1u);
    const simgpu::Call& c = presents[0];
    EXPECT_EQ(c.Arg("surfaces"), 2u);
    EXPECT_EQ(c.Arg("rects"), 3u);
    ASSERT_EQ(c.data.size(), 2 * 16 + 3 * sizeof(RECT));
    uint64_t ids[4];
    std::memcpy(ids, c.data.data(), sizeof ids);
    EXPECT_EQ(ids[0], simgpu::Scanout(1).resource) << "GPU 1's copy of the first surface is shown";
    EXPECT_NE(ids[2], ids[0]) << "the second surface is the second resource";
    EXPECT_EQ(std::memcmp(c.data.data() + 32, expectRects.data(), 3 * sizeof(RECT)), 0);
    EXPECT_NE(c.Arg("context"), uint64_t(reinterpret_cast<uintptr_t>(context_.bytes))) << "a context copy";
    EXPECT_EQ(simgpu::Scanout(1).bytes, BytesOnGpu(back, 1));
}

// Where the kernel driver takes the context as it is (interface 0x2200 with its flag) a queued
// present passes the runtime's own context, as Present1 does, and no copy is written.
TEST_F(Present10Test, OnAKernelOf2200QueuedPresentsPassTheRuntimesContext) {
    for (const UINT kind : {UINT(kPresentKindPresent), UINT(kPresentKindPresent1)}) {
        SCOPED_TRACE(kind);
        DispatchFixture::SetUp();
        BuildGpus(2, 2);
        MakePresentRing(1, false);
        AdapterInfo* info = device_->Adapter->GetAdapterInfo();
        info->Flags |= kInfoFlagInterfaceVersion;
        info->KmdInterfaceVersion = 0x2200;
        device_->EpMtPresentDataSize = EpMtPresentDataSizeFor(device_->Adapter, 0xB0020);
        MgpuResource10* back = Make(10);
        context_.Set(kPresentContextWord64, 0);  // Present1 is queued whatever the context says
        if (kind == kPresentKindPresent) {
            context_.Set(kPresentContextWord64, 1);
            Present(1, back);
        } else {
            DXGI_DDI_ARG_PRESENT1 p1 = {};
            DXGI_DDI_PRESENT_SURFACE s = {};
            p1.phSurfacesToPresent = &s;
            p1.SurfacesToPresent = 1;
            p1.pDXGIContext = context_.bytes;
            surfaces_[0] = {back, 0};
            GpuPresentRecord10 r = {surfaces_, 1, nullptr, 0, 0, nullptr, &p1, kPresentKindPresent1};
            device_->PresentOnGpu(1, &r);
        }
        Drain();
        const std::vector<simgpu::Call> presents = Presents(kind == kPresentKindPresent ? "Present" : "Present1");
        ASSERT_EQ(presents.size(), 1u);
        EXPECT_NE(presents[0].thread, GetCurrentThreadId()) << "queued";
        EXPECT_EQ(presents[0].Arg("context"), uint64_t(reinterpret_cast<uintptr_t>(context_.bytes)));
        EXPECT_EQ(simgpu::Scanout(1).bytes, BytesOnGpu(back, 1));
        Release();
    }
}

// The routes the countdown, the context and a missing destination choose on a GPU with a
// worker: the countdown makes that many presents on the caller's thread; a context that does
// not allow it, too; without a destination a present passes the ring and its events by.
TEST_F(Present10Test, CountdownContextAndNoDestinationChooseTheRoute) {
    BuildGpus(2, 2);
    MakePresentRing(3, true);
    MgpuResource10* back = Make(10);
    const DWORD me = GetCurrentThreadId();
    const auto lastOnCaller = [&] {
        Drain();
        const std::vector<simgpu::Call> p = Presents();
        return !p.empty() && p.back().thread == me;
    };

    device_->PresentCountdown = 3;
    for (int i = 0; i < 3; ++i) {
        Present(1, back);
        EXPECT_TRUE(lastOnCaller()) << "present " << i;
    }
    EXPECT_EQ(device_->PresentCountdown, 0u);
    Present(1, back);
    EXPECT_FALSE(lastOnCaller()) << "the fourth is queued";

    // The present request flag raises the countdown to settings word 185.
    device_->PresentRequest = 1;
    Present(1, back);
    EXPECT_TRUE(lastOnCaller());
    EXPECT_EQ(device_->PresentCountdown, device_->SettingsWord(MgpuSettings::PresentOnGpuWord185) - 1);
    device_->PresentCountdown = 0;

    context_.Set(kPresentContextWord64, 0);
    Present(1, back);
    EXPECT_TRUE(lastOnCaller()) << "word 64 is 0";
    context_.Set(kPresentContextWord64, 1);
    context_.Set(kPresentContextWord92, 1);
    Present(1, back);
    EXPECT_TRUE(lastOnCaller()) << "word 92 is set";
    context_.Set(kPresentContextWord92, 0);

    // Flag bit 10 clears the context's bit 4 of word 88.
    context_.Set(kPresentContextWord88, 0x31);
    Present(1, back, kPresentFlagSkipContextBit4);
    EXPECT_EQ(context_.Get(kPresentContextWord88), 0x21u);

    Drain();
    const UINT chainCursor = device_->PresentChainEvents.Cursor, doneCursor = device_->PresentDoneEvents.Cursor;
    const UINT inRing = device_->GpuPresentRing.Count;
    Present(1, back, kPresentFlagNoDestination);
    EXPECT_FALSE(lastOnCaller()) << "queued";
    EXPECT_EQ(device_->GpuPresentRing.Count, inRing);
    EXPECT_EQ(device_->PresentChainEvents.Cursor, chainCursor);
    EXPECT_EQ(device_->PresentDoneEvents.Cursor, doneCursor);
}

// Blit presents: kind 0 through pfnBlt with GPU 1's handles; the other kinds only from the
// 11.1 interface on, through pfnBlt1; nothing at all below it.
TEST_F(Present10Test, BlitPresentsTakeTheGpusHandlesAndNeedTheInterfaceForBlt1) {
    const UINT rect[4] = {0, 0, 2, 2};
    for (const UINT iface : {0xA0002u, 0xB0020u}) {
        SCOPED_TRACE(iface);
        DispatchFixture::SetUp();
        BuildGpus(2, 2, iface);
        MgpuResource10* back = Make(10);
        MgpuResource10* target = Make(100);
        surfaces_[0] = {back, 0};
        DXGI_DDI_ARG_BLT blt = {};
        GpuPresentRecord10 r0 = {surfaces_, 1, target, 0, 0, rect, &blt, kPresentKindBlt};
        device_->PresentOnGpu(1, &r0);
        std::vector<uint8_t> expect = Seeded(100);
        for (UINT y = 0; y < 2; ++y) {
            for (UINT x = 0; x < 2; ++x) {
                // The whole 4 x 4 source scaled into the 2 x 2 corner: texels (0, 0), (2, 0) ...
                std::memcpy(&expect[y * kPitch + x * 4], &Seeded(10)[(2 * y) * kPitch + (2 * x) * 4], 4);
            }
        }
        EXPECT_EQ(BytesOnGpu(target, 1), expect);
        EXPECT_EQ(BytesOnGpu(target, 0), Seeded(100));

        GpuPresentRecord10 r2 = {surfaces_, 1, target, 0, 0, rect, nullptr, kPresentKindLayer};
        device_->PresentOnGpu(1, &r2);
        Drain();
        EXPECT_EQ(simgpu::CallCount("Blt1", 1), iface >= 0xB000F ? 1u : 0u);
        EXPECT_EQ(simgpu::CallCount("Present"), 0u);
        EXPECT_EQ(simgpu::CallCount("Blt", 0) + simgpu::CallCount("Blt1", 0), 0u);
        Release();
    }
}

// Presents queued alternately to GPUs 0 and 1 with a ring of 3: while GPU 0's present is held
// in its driver, GPU 1's next one waits for it, and a fourth waits for the oldest; they reach
// the drivers in queue order. A present made on the caller's thread first waits for all, and
// leaves no chain event set for a later present to pass early.
TEST_F(Present10Test, AlternatePresentsReachTheDriversInQueueOrderWithAtMostThreeOutstanding) {
    BuildGpus(2, 2);
    MakePresentRing(3, true);
    MgpuResource10* surfaces[2] = {Make(10), Make(20)};

    for (const bool afterDrain : {false, true}) {
        SCOPED_TRACE(afterDrain ? "after a synchronous present" : "first");
        if (afterDrain) {
            Present(0, surfaces[0]);  // queued, leaves its signal to a successor
            context_.Set(kPresentContextWord64, 0);
            Present(1, surfaces[1]);  // synchronous: drains the ring
            context_.Set(kPresentContextWord64, 1);
            EXPECT_EQ(device_->GpuPresentRing.Count, 0u);
            for (UINT i = 0; i < device_->PresentChainEvents.Count; ++i) {
                EXPECT_EQ(WaitForSingleObject(*device_->PresentChainEvents.Cells[i], 0), DWORD(WAIT_TIMEOUT))
                    << "chain event " << i << " left set";
            }
        }
        Drain();
        simgpu::ClearLog();
        simgpu::HoldCalls("Present", 0);
        std::atomic<int> issued{0};
        std::thread app([&] {
            for (int i = 0; i < 6; ++i) {
                Present(UINT(i % 2), surfaces[i % 2]);
                ++issued;
            }
        });
        for (int i = 0; i < 500 && (issued < 3 || simgpu::HeldCalls() == 0); ++i) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(issued.load(), 3) << "the fourth waits for the held oldest";
        EXPECT_EQ(simgpu::HeldCalls(), 1u);
        EXPECT_EQ(simgpu::CallCount("Present", 1), 0u) << "GPU 1 waits for GPU 0's present";
        simgpu::ReleaseHeldCalls();
        app.join();
        Drain();
        const std::vector<simgpu::Call> presents = Presents();
        ASSERT_EQ(presents.size(), 6u);
        for (UINT i = 0; i < 6; ++i) EXPECT_EQ(presents[i].gpu, i % 2) << "present " << i;
        EXPECT_LE(device_->GpuPresentRing.Count, 3u);
    }
}

// Rotation swaps the per-GPU parts along the chain on the GPUs that hold every resource before
// the vendor rotates; resolve, display mode and gamma caps reach the GPU's driver.
TEST_F(Present10Test, RotationAndTheOtherDxgiCallsReachOneGpu) {
    BuildGpus(2, 2);
    MgpuResource10* made[3] = {Make(10), Make(20), Make(30)};
    MgpuResource* chain[3] = {made[0], made[1], made[2]};
    UINT refs[3];
    for (UINT i = 0; i < 3; ++i) refs[i] = chain[i]->CurrentAllocation->AllocationRefs[1] = 0x100 + i;
    GpuRotateRecord10 rotate = {3, chain, 3, 0};
    device_->RotateResourceIdentitiesOnGpu(1, &rotate);
    Drain();
    // The layer's per-GPU parts move one place along the chain as the vendor's contents do.
    EXPECT_EQ(chain[0]->CurrentAllocation->AllocationRefs[1], refs[1]);
    EXPECT_EQ(chain[1]->CurrentAllocation->AllocationRefs[1], refs[2]);
    EXPECT_EQ(chain[2]->CurrentAllocation->AllocationRefs[1], refs[0]);
    EXPECT_EQ(BytesOnGpu(made[0], 1), Seeded(20));
    EXPECT_EQ(BytesOnGpu(made[1], 1), Seeded(30));
    EXPECT_EQ(BytesOnGpu(made[2], 1), Seeded(10));
    EXPECT_EQ(BytesOnGpu(made[0], 0), Seeded(10)) << "GPU 0 kept";
    EXPECT_EQ(chain[0]->CurrentAllocation->AllocationRefs[0], 0u);
    EXPECT_EQ(simgpu::CallCount("RotateResourceIdentities", 1), 1u);
    EXPECT_EQ(simgpu::CallCount("RotateResourceIdentities", 0), 0u);
    // Every GPU, in rising order; fewer than two resources rotate nothing.
    rotate.AllGpus = 1;
    device_->RotateResourceIdentitiesOnGpu(1, &rotate);
    GpuRotateRecord10 one = {1, chain, 1, 1};
    device_->RotateResourceIdentitiesOnGpu(1, &one);
    Drain();
    EXPECT_EQ(simgpu::CallCount("RotateResourceIdentities", 0), 1u);
    EXPECT_EQ(simgpu::CallCount("RotateResourceIdentities", 1), 2u);

    // The present's surface rotation hands the same record form to the rotation above.
    std::vector<uint8_t> before[3];
    for (UINT i = 0; i < 3; ++i) before[i] = BytesOnGpu(made[i], 1);
    MgpuResource* presented[2] = {chain[0], chain[1]};
    MgpuResource* extra[1] = {chain[2]};
    const MgpuSurfaceList surfaces = {presented, 2};
    device_->RotatePresentSurfacesOnGpu(1, &surfaces, extra, 1);
    Drain();
    EXPECT_EQ(simgpu::CallCount("RotateResourceIdentities", 1), 3u);
    for (UINT i = 0; i < 3; ++i) EXPECT_EQ(BytesOnGpu(made[i], 1), before[(i + 1) % 3]) << "surface " << i;
    // An allocation's identity swap exchanges the layer's parts itself and has the vendor rotate
    // the two handles once.
    for (UINT i = 0; i < 3; ++i) before[i] = BytesOnGpu(made[i], 1);
    chain[0]->CurrentAllocation->SwapIdentities(device_, 0x2, chain[1]->CurrentAllocation);
    Drain();
    EXPECT_EQ(simgpu::CallCount("RotateResourceIdentities", 1), 4u);
    EXPECT_EQ(simgpu::CallCount("RotateResourceIdentities", 0), 1u);
    EXPECT_EQ(BytesOnGpu(made[0], 1), before[1]);
    EXPECT_EQ(BytesOnGpu(made[1], 1), before[0]);

    GpuResolveSharedRecord10 resolve = {chain[0]};
    EXPECT_EQ(device_->ResolveSharedResourceOnGpu(1, &resolve), S_OK);
    simgpu::FailCall("ResolveSharedResource", 0, 1, 1, E_OUTOFMEMORY);
    EXPECT_EQ(device_->ResolveSharedResourceOnGpu(1, &resolve), E_OUTOFMEMORY);

    GpuDisplayModeRecord10 mode = {chain[0], 0};
    device_->PresentCountdown = 0;
    EXPECT_EQ(device_->SetDisplayModeOnGpu(1, &mode), 0u);
    EXPECT_EQ(device_->PresentCountdown, 1u) << "the next present is not queued";
    simgpu::FailCall("SetDisplayMode", 0, 1, 1, E_INVALIDARG);
    EXPECT_EQ(device_->SetDisplayModeOnGpu(1, &mode), 5u);

    DXGI_GAMMA_CONTROL_CAPABILITIES caps = {};
    DXGI_DDI_ARG_GET_GAMMA_CONTROL_CAPS gamma = {DXGI_DDI_HDEVICE(0x99), &caps};
    EXPECT_EQ(device_->GetGammaCapsOnGpu(1, &gamma), S_OK);
    EXPECT_EQ(caps.MaxConvertedValue, 1.0f);
    EXPECT_EQ(simgpu::CallCount("GetGammaCaps", 1), 1u);
    EXPECT_EQ(simgpu::CallCount("ResolveSharedResource", 1) + simgpu::CallCount("SetDisplayMode", 1), 4u);
    EXPECT_EQ(simgpu::CallCount("GetGammaCaps", 0) + simgpu::CallCount("SetDisplayMode", 0), 0u);
}

}  // namespace
}  // namespace d3d10test

namespace d3d10test {
namespace {

// Without memory the present still happens: a Present1 whose surface array could not be made
// gives the vendor no array with the count kept; a ring entry that could not be made is
// counted and waits for nothing.
TEST_F(Present10Test, PresentsGoOnWithoutMemoryForTheSurfaceArrayOrTheRingEntry) {
    BuildGpus(2, 2);
    MakePresentRing(1, false);
    MgpuResource10* back = Make(10);
    DXGI_DDI_ARG_PRESENT1 p1 = {};
    DXGI_DDI_PRESENT_SURFACE s = {};
    p1.phSurfacesToPresent = &s;
    p1.SurfacesToPresent = 1;
    surfaces_[0] = {back, 0};
    GpuPresentRecord10 r = {surfaces_, 1, nullptr, 0, 0, nullptr, &p1, kPresentKindPresent1};
    ASSERT_TRUE(tdnwin32::FailPoint("win32:HeapAlloc", 0, 1));
    device_->PresentOnGpu(1, &r);
    tdnwin32::ClearFailPoints();
    Drain();
    const std::vector<simgpu::Call> presents = Presents("Present1");
    ASSERT_EQ(presents.size(), 1u);
    EXPECT_EQ(presents[0].result, E_INVALIDARG) << "a count without an array";

    ASSERT_TRUE(tdnwin32::FailPoint("win32:HeapAlloc", 0, 1));
    Present(1, back);
    tdnwin32::ClearFailPoints();
    EXPECT_EQ(device_->GpuPresentRing.Count, 1u);
    Present(1, back);  // throttles on the empty entry
    Drain();
    EXPECT_EQ(simgpu::CallCount("Present", 1), 2u);
    EXPECT_EQ(simgpu::Scanout(1).bytes, BytesOnGpu(back, 1));
}

// A queued present block: its u32 size, then bytes of `fill`.
void* PresentBlock(UINT size, BYTE fill) {
    auto* block = static_cast<BYTE*>(AllocAligned(size));
    if (!block) return nullptr;
    std::memset(block, fill, size);
    std::memcpy(block, &size, sizeof size);
    return block;
}

std::vector<uint8_t> BytesOf(const void* block) {
    UINT size;
    std::memcpy(&size, block, sizeof size);
    const auto* b = static_cast<const uint8_t*>(block);
    return std::vector<uint8_t>(b, b + size);
}

// The DXGI present callback of a GPU's driver hands the simulated runtime the oldest queued
// present block, one per present in queue order (an empty entry gives none): as the present's
// data when it has none, after its own data when it has some, the driver's record as it was
// afterwards. A kernel driver before 0x2000 leaves the blocks queued and the data alone.
TEST_F(Present10Test, EachDxgiPresentCallbackCarriesTheOldestQueuedBlock) {
    simrt::Runtime runtime{simrt::RuntimeOptions{}};
    AdapterInfo* info = BuildOverRuntime(runtime);
    MgpuResource10* back = Make(10);

    Present(1, back);  // nothing queued yet
    void* first = PresentBlock(12, 0xA1);
    void* second = PresentBlock(7, 0xB2);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    const std::vector<uint8_t> firstBytes = BytesOf(first), secondBytes = BytesOf(second);
    device_->QueuePresentPrivateData(first);
    device_->QueuePresentPrivateData(nullptr);
    device_->QueuePresentPrivateData(second);
    for (int i = 0; i < 4; ++i) Present(1, back);
    EXPECT_EQ(runtime.PresentPrivateDataReceived(),
              (std::vector<std::vector<uint8_t>>{{}, firstBytes, {}, secondBytes, {}}));

    // A driver's present with private data of its own.
    auto hook = reinterpret_cast<PFNDDXGIDDI_PRESENTCB>(device_->HookedDxgiCallbacks[0]);
    HANDLE gpu1 = reinterpret_cast<HANDLE>(reinterpret_cast<UINT_PTR>(device_) | 1);
    BYTE own[5] = {1, 2, 3, 4, 5};
    DXGIDDICB_PRESENT cb = {};
    cb.pPrivateDriverData = own;
    cb.PrivateDriverDataSize = sizeof own;
    std::vector<uint8_t> joined(own, own + sizeof own);
    joined.insert(joined.end(), firstBytes.begin(), firstBytes.end());
    const std::vector<uint8_t> ownBytes(own, own + sizeof own);

    info->KmdInterfaceVersion = 0x1FFF;
    device_->QueuePresentPrivateData(PresentBlock(12, 0xA1));
    hook(gpu1, &cb);
    info->KmdInterfaceVersion = 0x2000;
    hook(gpu1, &cb);
    EXPECT_EQ(cb.pPrivateDriverData, static_cast<void*>(own));
    EXPECT_EQ(cb.PrivateDriverDataSize, sizeof own);
    hook(gpu1, &cb);
    const auto received = runtime.PresentPrivateDataReceived();
    ASSERT_EQ(received.size(), 8u);
    EXPECT_EQ(received[5], ownBytes) << "kernel driver before 0x2000";
    EXPECT_EQ(received[6], joined);
    EXPECT_EQ(received[7], ownBytes) << "ring empty";
}

// A block whose size word cannot hold the word itself is dropped; a present without memory for
// its joined data keeps its own. Either way the block is used up (ASan: nothing leaks).
TEST_F(Present10Test, ADxgiPresentKeepsItsOwnDataWhenTheBlockCannotJoin) {
    simrt::Runtime runtime{simrt::RuntimeOptions{}};
    BuildOverRuntime(runtime);
    auto hook = reinterpret_cast<PFNDDXGIDDI_PRESENTCB>(device_->HookedDxgiCallbacks[0]);
    HANDLE gpu0 = reinterpret_cast<HANDLE>(device_);
    BYTE own[3] = {7, 8, 9};
    const std::vector<uint8_t> ownBytes(own, own + sizeof own);

    void* tooSmall = PresentBlock(8, 0xC3);
    ASSERT_NE(tooSmall, nullptr);
    const UINT two = 2;
    std::memcpy(tooSmall, &two, sizeof two);
    device_->QueuePresentPrivateData(tooSmall);
    DXGIDDICB_PRESENT bare = {};
    hook(gpu0, &bare);
    device_->QueuePresentPrivateData(PresentBlock(16, 0xD4));
    DXGIDDICB_PRESENT cb = {};
    cb.pPrivateDriverData = own;
    cb.PrivateDriverDataSize = sizeof own;
    tdnwin32::FailHeapAllocOfSize(sizeof own + 16 + 16);
    hook(gpu0, &cb);
    tdnwin32::ClearFailures();
    hook(gpu0, &cb);
    EXPECT_EQ(runtime.PresentPrivateDataReceived(),
              (std::vector<std::vector<uint8_t>>{{}, ownBytes, ownBytes}));
}

}  // namespace
}  // namespace d3d10test
