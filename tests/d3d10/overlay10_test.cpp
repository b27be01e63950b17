// Multiplane-overlay presents on one GPU over the simulated driver: the planes each GPU's driver
// gets (its own resource handles, the attributes, copies of the dirty rectangles), the vendor
// bits per GPU and kind, when a present is queued to the GPU's worker and when it is made on the
// presenting thread, the ring that bounds queued presents, and what a queued present keeps of the
// caller's buffers.
#include "seeded_resources10.h"

#include "adapter/probe.h"
#include "base/heap.h"
#include "core/overlay_present_records.h"
#include "d3d10/gpu_present10.h"
#include "settings/mgpu_settings.h"
#include "simgpu/calls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace d3d10test {
namespace {

using namespace tdn;
using namespace std::chrono_literals;

constexpr UINT kVendorHigh = 0xE0000000u;  // the vendor bits of record flags 5, 6 and 2
constexpr UINT kHighFlags = kOverlayFlagOtherGpu | kOverlayFlagSeveralGpus | kOverlayFlagNotShown;

// What the application handed the runtime for one present, on the heap so that a test can free
// it: two planes with two and one dirty rectangles, and the runtime's context with one entry per
// plane whose dirty-rectangle pointer names its plane's rectangles.
struct OverlayInput {
    std::vector<RECT> rects[2] = {{{1, 2, 3, 4}, {5, 6, 7, 8}}, {{9, 10, 11, 12}}};
    OverlayPlaneAttributes attributes[2] = {};
    OverlayPlane planes[2] = {};
    std::vector<BYTE> context = std::vector<BYTE>(304 + 2 * 120, 0);
    std::vector<BYTE> entries = std::vector<BYTE>(2 * 120, 0x5A);

    OverlayInput(MgpuResource* first, MgpuResource* second) {
        MgpuResource* resources[2] = {first, second};
        for (UINT i = 0; i < 2; ++i) {
            OverlayPlaneAttributes& a = attributes[i];
            a.DstRect = {0, 0, LONG(4 + i), 4};
            a.SrcRect = {0, 0, 4, LONG(4 - i)};
            a.DirtyRectCount = UINT(rects[i].size());
            a.DirtyRects = rects[i].data();
            a.Flags = 0x10 + i;
            a.Rotation = 2;
            a.Blend = 1;
            a.StretchQuality = 3;
            for (UINT k = 0; k < 6; ++k) a.VideoWords[k] = 100 + 10 * i + k;
            a.Trailing = 0x77 + i;
            planes[i] = {resources[i], 0, &attributes[i], 1, i};
            const RECT* named = rects[i].data();
            std::memcpy(entries.data() + 120 * i + 80, &named, sizeof named);
        }
        for (UINT k = 0; k < 280; ++k) context[k] = BYTE(k * 7);
        SetWord(4, 0);
        SetWord(8, 0);
        SetWord(280, 2);
        SetWord(284, 2);
        const BYTE* e = entries.data();
        std::memcpy(context.data() + 288, &e, sizeof e);
    }
    void SetWord(UINT offset, UINT v) { std::memcpy(context.data() + offset, &v, sizeof v); }
    UINT64 ContextSum() const {
        UINT64 sum = 0;
        for (UINT k = 0; k < 280; ++k) sum += context[k];
        return sum;
    }
    OverlayPresentRecord Record(UINT kind, UINT flags, bool withContext = true) {
        OverlayPresentRecord r = {};
        r.OverlayKind = kind;
        r.Flags = flags | kOverlayFlagAlways;
        r.IntervalKind = 1;
        r.PlaneCount = 2;
        r.Planes = planes;
        r.DxgiContext = withContext ? context.data() : nullptr;
        r.Extra = 0xE17A;
        return r;
    }
};

// One plane as the simulated driver logged it.
struct LoggedPlane {
    uint64_t Resource = 0;
    DXGI_DDI_PRESENT_MULTIPLANE_OVERLAY Record = {};
    std::vector<RECT> Rects;
};
std::vector<LoggedPlane> PlanesOf(const simgpu::Call& c) {
    std::vector<LoggedPlane> out;
    size_t at = 0;
    for (uint64_t i = 0; i < c.Arg("planes"); ++i) {
        LoggedPlane p;
        if (at + 8 + sizeof p.Record > c.data.size()) break;
        std::memcpy(&p.Resource, c.data.data() + at, 8);
        std::memcpy(&p.Record, c.data.data() + at + 8, sizeof p.Record);
        at += 8 + sizeof p.Record;
        p.Rects.resize(p.Record.PlaneAttributes.DirtyRectCount);
        if (at + p.Rects.size() * sizeof(RECT) > c.data.size()) break;
        if (!p.Rects.empty()) std::memcpy(p.Rects.data(), c.data.data() + at, p.Rects.size() * sizeof(RECT));
        at += p.Rects.size() * sizeof(RECT);
        out.push_back(p);
    }
    return out;
}

bool SameRects(const std::vector<RECT>& a, const std::vector<RECT>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(RECT)) == 0);
}

// The overlay presents the drivers logged, in order over all GPUs.
std::vector<simgpu::Call> OverlayCalls() {
    std::vector<simgpu::Call> out;
    for (const simgpu::Call& c : simgpu::Log()) {
        if (c.function.rfind("PresentMultiplaneOverlay", 0) == 0) out.push_back(c);
    }
    return out;
}

class Overlay10Test : public SeededResourceFixture {
protected:
    void BuildGpus(UINT gpus, UINT workers) {
        SeededResourceFixture::BuildGpus(gpus, workers, 0xB0020);
        first_ = Make(10);
        second_ = Make(40);
        ASSERT_NE(first_, nullptr);
        ASSERT_NE(second_, nullptr);
        input_ = std::make_unique<OverlayInput>(first_, second_);
        if (workers) MakeRing(1);
        simgpu::ClearLog();
    }
    // The ring of queued presents and their done events, as the device makes them.
    void MakeRing(UINT size) {
        device_->Adapter->Settings->SetWord(MgpuSettings::GpuPresentRingSize, size, SettingSource::Registry);
        EventCellArray& done = device_->PresentDoneEvents;
        done.Cells = static_cast<HANDLE**>(PrivateHeapAlloc(size * sizeof(HANDLE*)));
        ASSERT_NE(done.Cells, nullptr);
        done.Count = size;
        for (UINT i = 0; i < size; ++i) done.Cells[i] = NewEventCell();
        ASSERT_TRUE(device_->GpuPresentRing.Init(size));
    }
    void SetKmdInterface(UINT version) {
        AdapterInfo* info = device_->Adapter->GetAdapterInfo();
        info->Flags |= kInfoFlagInterfaceVersion;
        info->KmdInterfaceVersion = version;
    }
    void Present(UINT gpu, OverlayPresentRecord r) { device_->PresentMultiplaneOverlayOnGpu(gpu, &r); }
    void TearDown() override {
        simgpu::ReleaseHeldCalls();
        SeededResourceFixture::TearDown();
    }

    MgpuResource10* first_ = nullptr;
    MgpuResource10* second_ = nullptr;
    std::unique_ptr<OverlayInput> input_;
};

// Each GPU's driver gets the planes with its own handles of the plane resources, the attributes
// member for member, copies of the dirty rectangles, a flip interval of 0 and the flip and blit
// bits; the later kinds also carry the u32 after StretchQuality.
TEST_F(Overlay10Test, EachGpuGetsThePlanesWithItsOwnHandlesAndTheAttributes) {
    BuildGpus(2, 0);
    for (const UINT kind : {kOverlayKindFirst, kOverlayKindSecond, kOverlayKindLater}) {
        for (UINT gpu = 0; gpu < 2; ++gpu) {
            SCOPED_TRACE(testing::Message() << "kind " << kind << " on GPU " << gpu);
            simgpu::ClearLog();
            Present(gpu, input_->Record(kind, kOverlayFlagFlip));
            const std::vector<simgpu::Call> calls = OverlayCalls();
            ASSERT_EQ(calls.size(), 1u);
            const simgpu::Call& c = calls[0];
            EXPECT_EQ(c.gpu, gpu);
            EXPECT_EQ(c.function, kind == kOverlayKindFirst ? "PresentMultiplaneOverlay" : "PresentMultiplaneOverlay1");
            EXPECT_EQ(c.result, S_OK);
            EXPECT_EQ(c.Arg("flags"), UINT64(kOverlayFlagFlip)) << "the layer's bit 0x200 is not the vendor's";
            EXPECT_EQ(c.Arg("interval"), 0u);
            const std::vector<LoggedPlane> planes = PlanesOf(c);
            ASSERT_EQ(planes.size(), 2u);
            MgpuResource10* resources[2] = {first_, second_};
            for (UINT i = 0; i < 2; ++i) {
                const OverlayPlaneAttributes& s = input_->attributes[i];
                const DXGI_DDI_MULTIPLANE_OVERLAY_ATTRIBUTES& a = planes[i].Record.PlaneAttributes;
                EXPECT_EQ(simgpu::ResourceBytes(gpu, planes[i].Resource), BytesOnGpu(resources[i], gpu)) << i;
                EXPECT_EQ(planes[i].Record.LayerIndex, i);
                EXPECT_EQ(planes[i].Record.Enabled, 1u);
                EXPECT_EQ(std::memcmp(&a.DstRect, &s.DstRect, sizeof(RECT)), 0);
                EXPECT_EQ(std::memcmp(&a.SrcRect, &s.SrcRect, sizeof(RECT)), 0);
                EXPECT_EQ(a.Flags, s.Flags);
                EXPECT_EQ(a.Rotation, 2u);
                EXPECT_EQ(a.Blend, 1u);
                EXPECT_EQ(a.StretchQuality, 3u);
                EXPECT_EQ(a.VideoFrameFormat, s.VideoWords[0]);
                EXPECT_EQ(a.StereoFlipMode, s.VideoWords[5]);
                EXPECT_TRUE(SameRects(planes[i].Rects, input_->rects[i])) << i;
                UINT trailing = 0;
                std::memcpy(&trailing, reinterpret_cast<const BYTE*>(&a) + kDxgiOverlayAttributesTrailing, 4);
                EXPECT_EQ(trailing, kind == kOverlayKindFirst ? 0u : s.Trailing) << i;
            }
        }
    }
}

// A plane without a resource reaches the driver with no handle and subresource 0; a count of
// dirty rectangles without rectangles reaches it as none.
TEST_F(Overlay10Test, APlaneWithoutResourceOrRectanglesIsPassedEmpty) {
    BuildGpus(2, 0);
    input_->planes[1].Resource = nullptr;
    input_->planes[1].SubResourceIndex = 3;
    input_->attributes[0].DirtyRects = nullptr;
    Present(1, input_->Record(kOverlayKindFirst, kOverlayFlagFlip));
    const std::vector<simgpu::Call> calls = OverlayCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].result, S_OK);
    const std::vector<LoggedPlane> planes = PlanesOf(calls[0]);
    ASSERT_EQ(planes.size(), 2u);
    EXPECT_EQ(planes[0].Record.PlaneAttributes.DirtyRectCount, 0u);
    EXPECT_EQ(planes[1].Resource, 0u);
    EXPECT_EQ(planes[1].Record.SubResourceIndex, 0u);
    EXPECT_TRUE(SameRects(planes[1].Rects, input_->rects[1]));
}

// The vendor bits of record flags 5, 6 and 2: on every GPU but GPU 0 when GPU 0 is another
// maker's, there in the WDDM 2.2 form only.
TEST_F(Overlay10Test, HighFlagBitsFollowTheGpuAndTheKind) {
    struct Row {
        UINT kind, gpu;
        bool foreign;
        UINT high;
    } rows[] = {
        {kOverlayKindFirst, 0, false, kVendorHigh},  {kOverlayKindFirst, 0, true, 0},
        {kOverlayKindFirst, 1, true, kVendorHigh},   {kOverlayKindSecond, 0, true, 0},
        {kOverlayKindSecond, 1, false, kVendorHigh}, {kOverlayKindLater, 0, true, kVendorHigh},
        {kOverlayKindLater, 1, true, kVendorHigh},
    };
    BuildGpus(2, 0);
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "kind " << row.kind << " GPU " << row.gpu << " foreign " << row.foreign);
        device_->Adapter->Config.Flags = row.foreign ? UINT(kMgpuConfigGpu0Foreign) : 0u;
        simgpu::ClearLog();
        Present(row.gpu, input_->Record(row.kind, kOverlayFlagFlip | kHighFlags));
        const std::vector<simgpu::Call> calls = OverlayCalls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].Arg("flags"), UINT64(row.high | kOverlayFlagFlip));
    }
    // Each bit alone.
    device_->Adapter->Config.Flags = 0;
    const struct {
        UINT flag, vendor;
    } bits[] = {{kOverlayFlagOtherGpu, 0x40000000u}, {kOverlayFlagSeveralGpus, 0x20000000u}, {kOverlayFlagNotShown, 0x80000000u}};
    for (const auto& b : bits) {
        simgpu::ClearLog();
        Present(1, input_->Record(kOverlayKindFirst, kOverlayFlagBlit | b.flag));
        ASSERT_EQ(OverlayCalls().size(), 1u);
        EXPECT_EQ(OverlayCalls()[0].Arg("flags"), UINT64(b.vendor | kOverlayFlagBlit)) << b.flag;
    }
}

// When a present on a GPU with a worker is queued there and when it is made on the presenting
// thread, and what the queued one passes as the context.
TEST_F(Overlay10Test, TheWayOfEachPresentFollowsItsRecordAndTheDevice) {
    enum class Ctx { Free, Busy, None };
    struct Row {
        const char* what;
        UINT kind, flags;
        Ctx context;
        UINT ring;    // settings word 172
        UINT kmd;     // the kernel driver's interface, 0 none
        bool queued;
        bool contextCopied;  // the queued present passes a context of its own
    } rows[] = {
        {"a flip with a free context", kOverlayKindFirst, kOverlayFlagFlip, Ctx::Free, 1, 0, true, true},
        {"word 172 at 0", kOverlayKindFirst, kOverlayFlagFlip, Ctx::Free, 0, 0, false, false},
        {"the context busy at byte 4", kOverlayKindFirst, kOverlayFlagFlip, Ctx::Busy, 1, 0, false, false},
        {"no context", kOverlayKindFirst, kOverlayFlagFlip, Ctx::None, 1, 0, false, false},
        {"a blit under composition", kOverlayKindFirst, kOverlayFlagBlit, Ctx::Free, 1, 0, false, false},
        {"a blit not shown", kOverlayKindFirst, kOverlayFlagBlit | kOverlayFlagNotShown, Ctx::Free, 1, 0, true, true},
        {"kind 3 with a free context", kOverlayKindSecond, kOverlayFlagFlip, Ctx::Free, 1, 0x2000, true, true},
        {"kind 3 busy at byte 8", kOverlayKindSecond, kOverlayFlagFlip, Ctx::Busy, 1, 0x2000, false, false},
        {"kind 3 at 0x2200 without context", kOverlayKindSecond, kOverlayFlagFlip, Ctx::None, 1, 0x2200, true, false},
        {"kind 3 at 0x2200 with a busy context", kOverlayKindSecond, kOverlayFlagFlip, Ctx::Busy, 1, 0x2200, true, false},
        {"kind 4 with a free context", kOverlayKindLater, kOverlayFlagFlip, Ctx::Free, 1, 0x2200, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        BuildGpus(2, 2);
        device_->Adapter->Settings->SetWord(MgpuSettings::GpuPresentRingSize, row.ring, SettingSource::Registry);
        if (row.kmd) SetKmdInterface(row.kmd);
        if (row.context == Ctx::Busy) {
            input_->SetWord(4, 1);
            input_->SetWord(8, 1);
        }
        Present(1, input_->Record(row.kind, row.flags, row.context != Ctx::None));
        Drain();
        const std::vector<simgpu::Call> calls = OverlayCalls();
        ASSERT_EQ(calls.size(), 1u);
        const simgpu::Call& c = calls[0];
        EXPECT_EQ(c.gpu, 1u);
        EXPECT_EQ(c.result, S_OK);
        EXPECT_EQ(c.thread != GetCurrentThreadId(), row.queued);
        const uint64_t runtimeContext =
            row.context == Ctx::None ? 0 : uint64_t(reinterpret_cast<uintptr_t>(input_->context.data()));
        EXPECT_EQ(c.Arg("context") != runtimeContext, row.contextCopied);
        if (c.Arg("context")) {
            EXPECT_EQ(c.Arg("contextSum"), input_->ContextSum());
            EXPECT_EQ(c.Arg("entries"), 2u);
            // A copied context's entries name the copied rectangles of their planes.
            EXPECT_EQ(c.Arg("entryRects"), row.contextCopied ? 2u : 0u);
        }
        const std::vector<LoggedPlane> planes = PlanesOf(c);
        ASSERT_EQ(planes.size(), 2u);
        EXPECT_TRUE(SameRects(planes[0].Rects, input_->rects[0]));
        Release();
        DispatchFixture::SetUp();
    }
}

// After a present request the next ten presents that reach the decision are made at once (the
// count of settings word 185), the eleventh is queued; a blit under composition does not count.
TEST_F(Overlay10Test, APresentRequestMakesTheNextTenSynchronous) {
    BuildGpus(2, 2);
    device_->PresentRequest = 1;
    const DWORD self = GetCurrentThreadId();
    std::vector<bool> queued;
    for (int i = 0; i < 14; ++i) {
        // Presents 3 and 7 are blits under composition: made at once and not counted.
        const bool blit = i == 3 || i == 7;
        simgpu::ClearLog();
        Present(1, input_->Record(kOverlayKindFirst, blit ? kOverlayFlagBlit : kOverlayFlagFlip));
        Drain();
        const std::vector<simgpu::Call> calls = OverlayCalls();
        ASSERT_EQ(calls.size(), 1u) << i;
        queued.push_back(calls[0].thread != self);
    }
    EXPECT_EQ(device_->PresentRequest, 0u);
    const std::vector<bool> expected = {false, false, false, false, false, false, false, false,
                                        false, false, false, false, true,  true};
    EXPECT_EQ(queued, expected);
}

// With the default ring of one, a second queued present waits for the first one's completion
// before it is queued; a present not shown on this GPU (flag bit 2) neither waits nor is waited
// for.
TEST_F(Overlay10Test, TheRingOfOneHoldsTheSecondQueuedPresentUntilTheFirstHasRun) {
    for (const bool hidden : {false, true}) {
        SCOPED_TRACE(hidden ? "the second is not shown" : "both shown");
        BuildGpus(2, 2);
        simgpu::HoldCalls("PresentMultiplaneOverlay", 1);
        Present(1, input_->Record(kOverlayKindFirst, kOverlayFlagFlip));
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (simgpu::HeldCalls() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(simgpu::HeldCalls(), 1u);
        std::atomic<bool> returned{false};
        std::thread second([&] {
            Present(0, input_->Record(kOverlayKindFirst, kOverlayFlagFlip | (hidden ? kOverlayFlagNotShown : 0u)));
            returned = true;
        });
        const auto settle = std::chrono::steady_clock::now() + (hidden ? 5s : 100ms);
        while (!returned && std::chrono::steady_clock::now() < settle) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(returned.load(), hidden);
        simgpu::ReleaseHeldCalls();
        second.join();
        Drain();
        const std::vector<simgpu::Call> calls = OverlayCalls();
        ASSERT_EQ(calls.size(), 2u);
        if (!hidden) {
            EXPECT_EQ(calls[0].gpu, 1u) << "the first ran before the second was queued";
            EXPECT_EQ(calls[1].gpu, 0u);
        }
        Release();
        DispatchFixture::SetUp();
    }
}

// A queued present keeps copies of everything the driver reads: the caller's planes,
// attributes, rectangles, context and its entries are scribbled over and freed before the worker
// runs it, and the driver still gets what the present named.
TEST_F(Overlay10Test, AQueuedPresentOutlivesTheCallersBuffers) {
    for (const UINT kind : {kOverlayKindFirst, kOverlayKindSecond}) {
        SCOPED_TRACE(testing::Message() << "kind " << kind);
        BuildGpus(2, 2);
        const UINT64 sum = input_->ContextSum();
        const std::vector<RECT> rects0 = input_->rects[0], rects1 = input_->rects[1];
        simgpu::HoldCalls(kind == kOverlayKindFirst ? "PresentMultiplaneOverlay" : "PresentMultiplaneOverlay1", 1);
        Present(1, input_->Record(kind, kOverlayFlagFlip));
        for (auto& r : input_->rects) std::memset(r.data(), 0xEE, r.size() * sizeof(RECT));
        std::memset(input_->context.data(), 0xEE, input_->context.size());
        std::memset(input_->entries.data(), 0xEE, input_->entries.size());
        std::memset(input_->planes, 0xEE, sizeof input_->planes);
        std::memset(input_->attributes, 0xEE, sizeof input_->attributes);
        input_.reset();
        simgpu::ReleaseHeldCalls();
        Drain();
        const std::vector<simgpu::Call> calls = OverlayCalls();
        ASSERT_EQ(calls.size(), 1u);
        const simgpu::Call& c = calls[0];
        EXPECT_NE(c.thread, GetCurrentThreadId());
        EXPECT_EQ(c.result, S_OK);
        EXPECT_EQ(c.Arg("contextSum"), sum);
        EXPECT_EQ(c.Arg("entries"), 2u);
        EXPECT_EQ(c.Arg("entryRects"), 2u);
        const std::vector<LoggedPlane> planes = PlanesOf(c);
        ASSERT_EQ(planes.size(), 2u);
        EXPECT_TRUE(SameRects(planes[0].Rects, rects0));
        EXPECT_TRUE(SameRects(planes[1].Rects, rects1));
        EXPECT_EQ(simgpu::ResourceBytes(1, planes[1].Resource), BytesOnGpu(second_, 1));
        Release();
        DispatchFixture::SetUp();
    }
}

// A present the driver fails is not retried and reports nothing; the next present goes on.
TEST_F(Overlay10Test, ADriverFailureEndsOnlyThatPresent) {
    BuildGpus(2, 2);
    simgpu::FailCall("PresentMultiplaneOverlay", 0, 1, 1);
    Present(1, input_->Record(kOverlayKindFirst, kOverlayFlagFlip));
    Present(1, input_->Record(kOverlayKindFirst, kOverlayFlagFlip));
    Drain();
    const std::vector<simgpu::Call> calls = OverlayCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].injected);
    EXPECT_EQ(calls[1].result, S_OK);
    EXPECT_EQ(PlanesOf(calls[1]).size(), 2u);
}

}  // namespace
}  // namespace d3d10test
