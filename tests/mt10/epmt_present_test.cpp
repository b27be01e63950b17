// The EpMt presents on a linked pair reached through the module's export with the EpMt worker on:
// which presents the worker runs later and which run on the application's thread (the vendor
// presents' threads at the simulated driver), how far the ring of present marks lets the
// application run ahead, and the presents and DXGI calls whose commands cannot be had.
#include "../common/driver_key.h"

#include "core/mgpu_resource.h"
#include "d3d10/mgpu_device10.h"
#include "simgpu/simgpu.h"
#include "simkmd/adapter_info.h"
#include "simkmd/simkmd.h"
#include "simrt/machine.h"
#include "simrt/runtime.h"
#include "win32/failpoints.h"
#include "win32/machine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using tdn::MgpuDevice10;

// The registry value names of the settings words the tests set (their overrides below "TDN").
constexpr char kEpMtEnable[] = "6806e76237dd26abc7e6d66cea995135f7f05469";             // 149
constexpr char kEpMtMaxQueuedPresents[] = "9a11ed774c343da5706e0ed06303a0962b868722";  // 153
constexpr char kEpMtPresentQueueFlags[] = "9f6824322e598645239c08faa07752c926e1dfff";  // 154
constexpr char kGpuMtWorkerCount[] = "9d6899f10c42dbb3e68111f30a460eecf1386a02";       // 165
constexpr char kEpMtOverlayQueueMode[] = "fcac86901b71e089d52bb18a9341ed12a56da2de";   // 188
constexpr char kFrameIntervalMs[] = "b35516dc3d30de1312de239d9db62b9cee0d5de4";        // 4
constexpr char kTarsoProfileEnable[] = "8722f78a305f8f05328d921cc13802de151f6645";     // 192
constexpr char kOfferReclaimEntries[] = "18d4e1968edb1b218d01fb2245ae796e611d2abe";    // 49

// The runtime's present context: the word that lets the worker present later, and the word
// of a present the runtime waits on.
constexpr UINT kContextQueueable = 64;
constexpr UINT kContextBusy = 92;

constexpr UINT kFlip = 2;  // the present flags' Flip
constexpr UINT kBlt = 1;

class EpMtPresent : public ::testing::Test {
protected:
    void Start(const std::vector<std::pair<const char*, const char*>>& words = {},
               simrt::RuntimeOptions options = simrt::RuntimeOptions(), UINT kernelInterface = 0) {
        machine_ = std::make_unique<simrt::Machine>();
        ASSERT_TRUE(machine_->Ready());
        // The vendor driver offers a later interface the runtime asks for.
        if (options.deviceInterface != simrt::RuntimeOptions().deviceInterface) {
            simgpu::SetSupportedVersions({UINT64(options.deviceInterface) << 32});
        }
        tdnwin32::SetHostExecutable(u"C:\\Games\\AFR-FriendlyD3D.exe");
        simkmd::Install();
        simkmd::Topology topology = simkmd::LinkedTopology(2);
        if (kernelInterface) {
            topology.flags |= 1u << 9;
            topology.kmdInterfaceVersion = kernelInterface;
        }
        simkmd::SetTopology(topology);
        tdntest::SetTdnText(kEpMtEnable, "1");
        // The vendor presents are made by the thread that presents, not by per-GPU workers.
        tdntest::SetTdnText(kGpuMtWorkerCount, "0");
        for (const auto& w : words) tdntest::SetTdnText(w.first, w.second);
        runtime_ = std::make_unique<simrt::Runtime>(options);
        ASSERT_EQ(runtime_->Start(), S_OK);
        h_ = runtime_->Device();
        device_ = static_cast<MgpuDevice10*>(h_.pDrvPrivate);
        ASSERT_NE(device_->EpMtQueue, nullptr);
        surface_ = runtime_->CreateTexture2D(64, 64, DXGI_FORMAT_R8G8B8A8_UNORM,
                                             D3D10_DDI_BIND_RENDER_TARGET | D3D10_DDI_BIND_SHADER_RESOURCE);
        ASSERT_TRUE(surface_);
        runtime_->SetPresentContextWord(kContextQueueable, 1);
    }
    // The runtime of a later device interface and version.
    static simrt::RuntimeOptions RuntimeAt(UINT deviceInterface, UINT deviceVersion) {
        simrt::RuntimeOptions options;
        options.deviceInterface = deviceInterface;
        options.deviceVersion = deviceVersion;
        return options;
    }
    void TearDown() override {
        if (!runtime_) return;
        if (surface_) runtime_->DestroyResource(surface_);
        EXPECT_EQ(runtime_->DestroyDevice(), S_OK);
        runtime_.reset();
        machine_.reset();
    }
    const D3D11DDI_DEVICEFUNCS& F() const { return runtime_->Funcs(); }
    tdn::MtWorkerThread& Worker() const { return *device_->EpMtQueue; }

    HRESULT Present(UINT flags, DXGI_DDI_FLIP_INTERVAL_TYPE interval = DXGI_DDI_FLIP_INTERVAL_IMMEDIATE) {
        DXGI_DDI_ARG_PRESENT p{};
        p.hDevice = runtime_->DxgiDevice();
        p.hSurfaceToPresent = DXGI_DDI_HRESOURCE(surface_.handle.pDrvPrivate);
        p.pDXGIContext = const_cast<void*>(runtime_->PresentContext());
        p.Flags.Value = flags;
        p.FlipInterval = interval;
        return runtime_->Dxgi().pfnPresent(&p);
    }
    HRESULT Blt(UINT flags) {
        DXGI_DDI_ARG_BLT blt{};
        blt.hDevice = runtime_->DxgiDevice();
        blt.hSrcResource = DXGI_DDI_HRESOURCE(surface_.handle.pDrvPrivate);
        blt.Flags.Value = flags;
        return runtime_->Dxgi().pfnBlt(&blt);
    }
    // A flip overlay present of `planes` null planes; `busy`: the runtime waits on it.
    HRESULT OverlayFlip(PFNDDXGIDDI_PRESENTMULTIPLANEOVERLAY entry, bool busy = false, size_t planes = 0) {
        alignas(8) BYTE context[512] = {};
        context[4] = busy ? 1 : 0;
        std::vector<const DXGI_DDI_PRESENT_MULTIPLANE_OVERLAY*> list(planes, nullptr);
        DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY p{};
        p.hDevice = runtime_->DxgiDevice();
        p.pDXGIContext = context;
        p.Flags.Value = kFlip;
        p.PresentPlaneCount = UINT(list.size());
        p.pPresentPlanes = list.empty() ? nullptr : list.data();
        return entry(&p);
    }
    // After the worker has run everything: the vendor presents (or, for "", every vendor call)
    // since the log was cleared, by whether the application's thread made them.
    std::pair<unsigned, unsigned> PresentsHereAndOnTheWorker(const char* function = "Present") {
        F().pfnFlush(h_);
        unsigned here = 0, worker = 0;
        for (const simgpu::Call& c : simgpu::Log()) {
            if (*function && c.function != function) continue;
            (c.thread == GetCurrentThreadId() ? here : worker) += 1;
        }
        return {here, worker};
    }
    // The batch id of the newest mark in the ring.
    INT64 NewestMark() const {
        const tdn::PtrRing& ring = device_->PresentMarkRing;
        const UINT at = (ring.WriteIndex + ring.Capacity - 1) % ring.Capacity;
        return *static_cast<const INT64*>(ring.Slots[at]);
    }

    std::unique_ptr<simrt::Machine> machine_;
    std::unique_ptr<simrt::Runtime> runtime_;
    D3D10DDI_HDEVICE h_{};
    MgpuDevice10* device_ = nullptr;
    simrt::Resource surface_;
};

// A flip without a destination is queued when the runtime's context lets it and no synchronous
// presents are owed; the worker then makes the vendor present. Otherwise the present runs here.
TEST_F(EpMtPresent, APresentIsQueuedOnlyWhenItsKindAndTheContextLetIt) {
    struct Case {
        const char* name;
        UINT flags;
        UINT queueable;  // context word 64
        UINT busy;       // context word 92
        UINT owed;       // SyncPresentCount before the present
        bool queued;
    };
    const Case cases[] = {
        {"flip", kFlip, 1, 0, 0, true},
        {"context not queueable", kFlip, 0, 0, 0, false},
        {"runtime waits on it", kFlip, 1, 1, 0, false},
        {"synchronous presents owed", kFlip, 1, 0, 2, false},
    };
    Start({{kEpMtPresentQueueFlags, "1"}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runtime_->SetPresentContextWord(kContextQueueable, c.queueable);
        runtime_->SetPresentContextWord(kContextBusy, c.busy);
        device_->SyncPresentCount = c.owed;
        const UINT index = device_->PresentIndex;
        simgpu::ClearLog();
        EXPECT_EQ(Present(c.flags), S_OK);
        EXPECT_EQ(device_->PresentIndex, index + 1);
        EXPECT_EQ(device_->PresentMarkRing.Count, c.queued ? 1u : 0u);
        const auto [here, worker] = PresentsHereAndOnTheWorker();
        EXPECT_EQ(here > 0, !c.queued) << here;
        EXPECT_EQ(worker > 0, c.queued) << worker;
        if (c.owed) {
            EXPECT_EQ(device_->SyncPresentCount, c.owed - 1);
        }
        device_->SyncPresentCount = 0;
        // A synchronous present leaves the ring empty for the next case.
        runtime_->SetPresentContextWord(kContextQueueable, 0);
        runtime_->SetPresentContextWord(kContextBusy, 0);
        EXPECT_EQ(Present(kFlip), S_OK);
        EXPECT_EQ(device_->PresentMarkRing.Count, 0u);
    }
}

// With room for N marks the application runs at most N presents ahead: the present after N
// queued ones waits until the batch of the oldest has run, and a synchronous present forgets
// every mark without waiting.
TEST_F(EpMtPresent, TheMarkRingKeepsTheApplicationAtMostItsCapacityAhead) {
    struct Case {
        const char* capacity;
        UINT n;
    };
    for (const Case& c : {Case{"1", 1}, Case{"3", 3}}) {
        SCOPED_TRACE(c.capacity);
        Start({{kEpMtMaxQueuedPresents, c.capacity}, {kEpMtPresentQueueFlags, "1"}});
        ASSERT_EQ(device_->PresentMarkRing.Capacity, c.n);
        std::vector<INT64> marks;
        for (UINT i = 0; i <= c.n; ++i) {
            ASSERT_EQ(Present(kFlip), S_OK);
            marks.push_back(NewestMark());
            EXPECT_EQ(device_->PresentMarkRing.Count, i < c.n ? i + 1 : c.n) << "present " << i;
        }
        EXPECT_TRUE(Worker().IsBatchDone(marks.front())) << "the oldest batch ran before the last present queued";
        for (size_t i = 1; i < marks.size(); ++i) EXPECT_GT(marks[i], marks[i - 1]) << "one batch per present";
        runtime_->SetPresentContextWord(kContextQueueable, 0);
        EXPECT_EQ(Present(kFlip), S_OK);
        EXPECT_EQ(device_->PresentMarkRing.Count, 0u);
        TearDown();
        runtime_.reset();
    }
}

// With no room for marks every present, and every presenting blit, runs here.
TEST_F(EpMtPresent, NoQueuedPresentsMakeEveryPresentSynchronous) {
    Start({{kEpMtMaxQueuedPresents, "0"}, {kEpMtPresentQueueFlags, "7"}});
    simgpu::ClearLog();
    EXPECT_EQ(Present(kFlip), S_OK);
    EXPECT_EQ(Present(kBlt), S_OK);
    EXPECT_EQ(Blt(1u << 3), S_OK);
    const auto [here, worker] = PresentsHereAndOnTheWorker("");
    EXPECT_GT(here, 0u);
    EXPECT_EQ(worker, 0u);
}

// A present mark that cannot be had makes the present run here rather than queue it unmarked.
TEST_F(EpMtPresent, APresentWithoutAMarkRunsSynchronously) {
    Start({{kEpMtPresentQueueFlags, "1"}});
    simgpu::ClearLog();
    tdnwin32::FailHeapAllocOfSize(sizeof(INT64));
    EXPECT_EQ(Present(kFlip), S_OK);
    EXPECT_EQ(device_->PresentMarkRing.Count, 0u);
    const auto [here, worker] = PresentsHereAndOnTheWorker();
    EXPECT_GE(here, 1u);
    EXPECT_EQ(worker, 0u);
}

// The frame's draws are counted up to its present and start again from 0 in both paths.
TEST_F(EpMtPresent, EveryPresentEndsTheFramesDrawCount) {
    Start({{kEpMtPresentQueueFlags, "1"}});
    for (UINT queueable : {1u, 0u}) {
        SCOPED_TRACE(queueable);
        runtime_->SetPresentContextWord(kContextQueueable, queueable);
        for (int i = 0; i < 3; ++i) F().pfnDraw(h_, 3, 0);
        EXPECT_EQ(device_->FrameDrawCount, 3u);
        EXPECT_EQ(Present(kFlip), S_OK);
        EXPECT_EQ(device_->FrameDrawCount, 0u);
    }
}

// Calls of the stand-in's services made since `before` (a copy of the reached points).
unsigned CallsSince(const std::vector<std::pair<std::string, unsigned>>& before, const std::string& point) {
    unsigned now = 0, then = 0;
    for (const auto& [name, calls] : tdnwin32::ReachedPoints()) {
        if (name == point) now = calls;
    }
    for (const auto& [name, calls] : before) {
        if (name == point) then = calls;
    }
    return now - then;
}

// Every present and presenting blit runs the limiter's frame hooks on the application's thread,
// queued or not, with the frame's draws (a frame without draws asks nothing of the limiter); the
// frame-interval cap waits once after a present at flip interval 0 and after every presenting
// blit. Plain blits and overlay presents are no frames: neither hooks nor the cap.
TEST_F(EpMtPresent, FramesRunTheLimiterHooksAndTheIntervalCapByTheirKind) {
    enum Member { kPresent, kPresentBlt, kPlainBlt, kOverlay };
    struct Case {
        const char* name;
        Member member;
        UINT queueable;  // context word 64
        DXGI_DDI_FLIP_INTERVAL_TYPE interval;
        UINT draws;
        bool hooks;
        bool capped;
    };
    const auto immediate = DXGI_DDI_FLIP_INTERVAL_IMMEDIATE, one = DXGI_DDI_FLIP_INTERVAL_ONE;
    const Case cases[] = {
        {"queued flip at interval 0", kPresent, 1, immediate, 3, true, true},
        {"queued flip at interval 1", kPresent, 1, one, 3, true, false},
        {"synchronous flip at interval 0", kPresent, 0, immediate, 3, true, true},
        {"synchronous flip at interval 1", kPresent, 0, one, 3, true, false},
        {"flip without draws", kPresent, 1, immediate, 0, false, true},
        {"presenting blit", kPresentBlt, 1, one, 3, true, true},
        {"plain blit", kPlainBlt, 1, immediate, 3, false, false},
        {"overlay present", kOverlay, 1, immediate, 3, false, false},
    };
    Start({{kEpMtPresentQueueFlags, "7"}, {kFrameIntervalMs, "1"}, {kTarsoProfileEnable, "1"}},
          RuntimeAt(0xB0023, 0x40000));
    ASSERT_EQ(device_->FrameIntervalMs, 1u);
    const auto overlay = reinterpret_cast<PFNDDXGIDDI_PRESENTMULTIPLANEOVERLAY>(const_cast<void*>(runtime_->DxgiEntry(14)));
    ASSERT_NE(overlay, nullptr);
    // The kernel driver's words as the limiter reads them: a new sequence per frame, the global
    // switch on; and its present-time slot.
    UINT shared[2] = {0, 1};
    UINT64 slot = 0;
    device_->TarsoSharedState = shared;
    device_->TarsoTimestampSlot = &slot;
    UINT sequence = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runtime_->SetPresentContextWord(kContextQueueable, c.queueable);
        for (UINT i = 0; i < c.draws; ++i) F().pfnDraw(h_, 3, 0);
        shared[0] = ++sequence;
        const UINT lastSequence = device_->TarsoLastSequence;
        slot = ~0ull;
        const auto before = tdnwin32::ReachedPoints();
        HRESULT hr = S_OK;
        if (c.member == kPresent) {
            hr = Present(kFlip, c.interval);
        } else if (c.member == kOverlay) {
            hr = OverlayFlip(overlay);
        } else {
            hr = Blt(c.member == kPresentBlt ? 1u << 3 : 0);
        }
        // What the hooks did is seen as the call returns, before the worker is waited for.
        EXPECT_EQ(hr, S_OK);
        EXPECT_EQ(device_->TarsoLastSequence, c.hooks ? sequence : lastSequence) << "the begin hook";
        EXPECT_EQ(slot != ~0ull, c.hooks) << "the end hook";
        EXPECT_EQ(CallsSince(before, "win32:CreateTimerQueueTimer"), c.capped ? 1u : 0u) << "the interval cap";
        F().pfnFlush(h_);
        device_->FrameDrawCount = 0;
    }
    device_->TarsoSharedState = nullptr;
    device_->TarsoTimestampSlot = nullptr;
}

// The frame's hooks and its interval cap run on the application's thread inside the present: with
// the locked entries (kernel interface 0x2000) the present holds DeviceLock while the cap waits, so
// another thread finds the lock taken; the plain EpMt entries take no lock there.
TEST_F(EpMtPresent, TheFrameHooksRunInsideDeviceLockWhenTheEntriesAreLocked) {
    for (const bool locked : {false, true}) {
        SCOPED_TRACE(locked ? "locked entries" : "plain entries");
        Start({{kEpMtPresentQueueFlags, "7"}, {kFrameIntervalMs, "300"}, {kTarsoProfileEnable, "1"}},
              RuntimeAt(0xB0023, 0x40000), locked ? 0x2000u : 0u);
        if (HasFatalFailure()) return;
        UINT shared[2] = {0, 1};
        UINT64 slot = 0;
        device_->TarsoSharedState = shared;
        device_->TarsoTimestampSlot = &slot;
        // A first frame starts the interval the second one waits out.
        for (UINT i = 0; i < 3; ++i) F().pfnDraw(h_, 3, 0);
        shared[0] = 6;
        EXPECT_EQ(Present(kFlip), S_OK);
        for (UINT i = 0; i < 3; ++i) F().pfnDraw(h_, 3, 0);
        shared[0] = 7;
        const UINT before = device_->TarsoLastSequence;
        std::atomic<bool> returned{false};
        std::atomic<int> lockSeen{-1};  // 1: taken by the presenting thread, 0: free
        std::thread probe([&] {
            // Once the begin hook has run, the present is inside its frame until it returns.
            while (!returned.load() && std::atomic_ref<UINT>(device_->TarsoLastSequence).load() == before) Sleep(1);
            if (returned.load()) return;
            Sleep(50);  // into the interval wait
            if (returned.load()) return;
            if (TryEnterCriticalSection(&device_->DeviceLock)) {
                LeaveCriticalSection(&device_->DeviceLock);
                lockSeen = 0;
            } else {
                lockSeen = 1;
            }
        });
        EXPECT_EQ(Present(kFlip), S_OK);
        returned = true;
        probe.join();
        EXPECT_EQ(device_->TarsoLastSequence, 7u) << "the begin hook";
        EXPECT_NE(slot, 0u) << "the end hook";
        EXPECT_EQ(lockSeen.load(), locked ? 1 : 0);
        F().pfnFlush(h_);
        device_->TarsoSharedState = nullptr;
        device_->TarsoTimestampSlot = nullptr;
        TearDown();
        runtime_.reset();
        machine_.reset();
        surface_ = {};
    }
}

// A present whose command cannot be had (its runtime counts need more than the worker's largest
// command, or no present mark can be allocated) runs here as the same present does when the
// runtime waits on it: same answer, no mark left in the ring, the present still counted.
TEST_F(EpMtPresent, APresentWhoseCommandCannotBeHadRunsAsASynchronousOne) {
    enum Member { kPresent1, kOverlay, kPresentBlt };
    enum Refusal { kTooLarge, kNoMark };
    struct Case {
        const char* name;
        Member member;
        Refusal refusal;
    };
    const Case cases[] = {
        {"Present1 with more dirty rectangles than fit", kPresent1, kTooLarge},
        {"Present1 without a mark", kPresent1, kNoMark},
        {"overlay with more planes than fit", kOverlay, kTooLarge},
        {"overlay without a mark", kOverlay, kNoMark},
        {"presenting blit without a mark", kPresentBlt, kNoMark},
    };
    Start({{kEpMtPresentQueueFlags, "7"}, {kEpMtOverlayQueueMode, "7"}}, RuntimeAt(0xB0023, 0x40000));
    const auto present1 = reinterpret_cast<PFNDDXGIDDI_PRESENT1>(const_cast<void*>(runtime_->DxgiEntry(16)));
    const auto overlay = reinterpret_cast<PFNDDXGIDDI_PRESENTMULTIPLANEOVERLAY>(const_cast<void*>(runtime_->DxgiEntry(14)));
    ASSERT_NE(present1, nullptr);
    ASSERT_NE(overlay, nullptr);
    const UINT largest = Worker().MaxCommandSize;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The call as the case makes it; `waited`: the runtime waits on it (the baseline).
        auto call = [&](bool waited) -> HRESULT {
            runtime_->SetPresentContextWord(kContextBusy, waited ? 1 : 0);
            const bool large = !waited && c.refusal == kTooLarge;
            if (!waited && c.refusal == kNoMark) tdnwin32::FailHeapAllocOfSize(sizeof(INT64));
            if (c.member == kPresent1) {
                const DXGI_DDI_PRESENT_SURFACE surface = {DXGI_DDI_HRESOURCE(surface_.handle.pDrvPrivate), 0};
                std::vector<RECT> rects(large ? largest / 16 + 2 : 1, RECT{0, 0, 8, 8});
                DXGI_DDI_ARG_PRESENT1 p{};
                p.hDevice = runtime_->DxgiDevice();
                p.phSurfacesToPresent = &surface;
                p.SurfacesToPresent = 1;
                p.pDXGIContext = const_cast<void*>(runtime_->PresentContext());
                p.Flags.Value = kFlip;
                p.pDirtyRects = rects.data();
                p.DirtyRects = UINT(rects.size());
                return present1(&p);
            }
            if (c.member == kOverlay) return OverlayFlip(overlay, waited, large ? largest / 128 + 2 : 0);
            return Blt(1u << 3);
        };
        const bool counted = c.member != kPresentBlt;
        UINT index = device_->PresentIndex;
        simgpu::ClearLog();
        const HRESULT baseline = c.member == kPresentBlt ? S_OK : call(true);
        EXPECT_EQ(device_->PresentIndex, index + (counted ? 1 : 0));
        index = device_->PresentIndex;
        F().pfnFlush(h_);
        simgpu::ClearLog();
        EXPECT_EQ(call(false), baseline);
        EXPECT_EQ(device_->PresentMarkRing.Count, 0u);
        EXPECT_EQ(device_->PresentIndex, index + (counted ? 1 : 0));
        const auto [here, worker] = PresentsHereAndOnTheWorker("");
        EXPECT_EQ(worker, 0u) << "nothing of it ran on the worker";
        if (c.member == kPresentBlt) {
            EXPECT_GT(here, 0u);
        }
        runtime_->SetPresentContextWord(kContextBusy, 0);
    }
}

// Lists the runtime sizes beyond the worker's largest command run directly after a drain: the
// rotation is made (no batch remembers it) and answers as the direct one does; the offer runs
// on this thread once the worker has run what was recorded before it, and no batch is
// remembered for its resources. Lists that fit are recorded for the worker. The old offer entry
// is the runtime's below interface 0xB0022.
TEST_F(EpMtPresent, AListLargerThanTheLargestCommandIsServedDirectly) {
    enum Member { kRotate, kOffer };
    struct Case {
        const char* name;
        Member member;
        bool fits;
    };
    const Case cases[] = {
        {"rotation that fits", kRotate, true},
        {"rotation past the largest command", kRotate, false},
        {"offer that fits", kOffer, true},
        {"offer past the largest command", kOffer, false},
    };
    Start({{kOfferReclaimEntries, "1"}}, RuntimeAt(0xB000F, 0));
    const auto offer = reinterpret_cast<PFNDDXGIDDI_OFFERRESOURCES>(const_cast<void*>(runtime_->DxgiEntry(9)));
    ASSERT_NE(offer, nullptr);
    auto* resource = *static_cast<tdn::MgpuResource**>(surface_.handle.pDrvPrivate);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UINT n = c.fits ? 4 : Worker().MaxCommandSize / 16 + 2;
        std::vector<DXGI_DDI_HRESOURCE> list(n, DXGI_DDI_HRESOURCE(surface_.handle.pDrvPrivate));
        if (c.member == kRotate) {
            DXGI_DDI_ARG_ROTATE_RESOURCE_IDENTITIES r{};
            r.hDevice = runtime_->DxgiDevice();
            r.pResources = list.data();
            r.Resources = n;
            device_->RotateBatchId = 0;
            EXPECT_EQ(runtime_->Dxgi().pfnRotateResourceIdentities(&r), S_OK);
            if (c.fits) {
                EXPECT_EQ(INT64(device_->RotateBatchId), Worker().OpenBatchId.load());
            } else {
                EXPECT_EQ(device_->RotateBatchId, 0u);
            }
            F().pfnFlush(h_);
            continue;
        }
        // A recorded call leaves the open batch unflushed: only a drain can have run it.
        F().pfnFlush(h_);
        F().pfnIaSetTopology(h_, D3D10_DDI_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
        const INT64 open = Worker().OpenBatchId.load();
        resource->EpMtLastUseBatchId = 0;
        DXGI_DDI_ARG_OFFERRESOURCES o{};
        o.hDevice = runtime_->DxgiDevice();
        o.pResources = list.data();
        o.Resources = n;
        o.Priority = 1;
        const HRESULT answer = offer(&o);
        if (c.fits) {
            EXPECT_EQ(answer, S_OK) << "answered for the worker's offer";
            EXPECT_EQ(resource->EpMtLastUseBatchId, open) << "the resource waits for the batch that offers it";
        } else {
            EXPECT_TRUE(Worker().IsBatchDone(open)) << "the worker drained before the direct offer";
            EXPECT_EQ(resource->EpMtLastUseBatchId, 0) << "no batch remembered for the resource";
        }
        F().pfnFlush(h_);
    }
}

// An overlay present queues by the overlay mode alone: every one at 7, flips at 1, none else;
// presents owed after a destruction do not hold it back.
TEST_F(EpMtPresent, AnOverlayPresentQueuesByTheOverlayMode) {
    struct Case {
        const char* mode;
        UINT flags;
        bool queued;
    };
    const Case cases[] = {
        {"1", kFlip, true},
        {"1", 0, false},
        {"7", 0, true},
        {"0", kFlip, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " flags " << c.flags);
        Start({{kEpMtOverlayQueueMode, c.mode}}, RuntimeAt(0xB0023, 0x40000));
        const auto entry = reinterpret_cast<PFNDDXGIDDI_PRESENTMULTIPLANEOVERLAY>(
            const_cast<void*>(runtime_->DxgiEntry(14)));
        ASSERT_NE(entry, nullptr);
        alignas(8) BYTE context[512] = {};
        DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY p{};
        p.hDevice = runtime_->DxgiDevice();
        p.pDXGIContext = context;
        p.Flags.Value = c.flags;
        device_->SyncPresentCount = 3;
        const UINT index = device_->PresentIndex;
        entry(&p);
        EXPECT_EQ(device_->PresentMarkRing.Count, c.queued ? 1u : 0u);
        EXPECT_EQ(device_->PresentIndex, index + 1);
        EXPECT_EQ(device_->SyncPresentCount, c.queued ? 3u : 2u);
        device_->SyncPresentCount = 0;
        F().pfnFlush(h_);
        TearDown();
        runtime_.reset();
    }
}

}  // namespace
