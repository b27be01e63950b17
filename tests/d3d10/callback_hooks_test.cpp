// The kernel-thunk and DXGI hooks the vendor devices call: the callback lock while a runtime
// callback is held, the status escape's present-sync answer, the contexts the device keeps, the
// present private data and the present-data retry.
#include "d3d10/callback_hooks.h"
#include "d3d10/mgpu_resource10.h"
#include "vendor_recorder.h"

#include "base/heap.h"
#include "policy/base_policy.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace tdn {
namespace {

// A base policy whose per-GPU present-sync answer is set by the test, and which notes what it
// was asked.
class SyncPolicy final : public BasePolicy {
public:
    explicit SyncPolicy(MgpuDevice* device) : BasePolicy(device) {}
    UINT NeedsPresentSyncOnGpu(UINT gpu, UINT kind) override {
        AskedGpu = gpu;
        AskedKind = kind;
        return Answer;
    }
    UINT Answer = 0;
    UINT AskedGpu = ~0u, AskedKind = ~0u;
};

HANDLE VendorHandle(MgpuDevice10* d, UINT gpu) {
    return reinterpret_cast<HANDLE>(reinterpret_cast<UINT_PTR>(d) + gpu);
}

using KtFn = HRESULT(APIENTRY*)(HANDLE, void*);

class CallbackHooksTest : public VendorDevicesTest {
public:
    MgpuDevice10* Hooked(UINT ddi = 0xB0023) {
        MgpuDevice10* d = Build(ddi);
        FillCallbackHooks(d, &args_);
        return d;
    }
    template <typename Fn = KtFn>
    Fn Kt(UINT n) {
        return reinterpret_cast<Fn>(device_->HookedKtCallbacks[n]);
    }
    template <typename Fn = KtFn>
    Fn Dxgi(UINT n) {
        return reinterpret_cast<Fn>(device_->HookedDxgiCallbacks[n]);
    }
    // The adapter outlives the cases: its kernel interface is set for each.
    void SetKmd2000(bool atLeast = true) {
        adapter_.Info.Flags |= kInfoFlagInterfaceVersion;
        adapter_.Info.KmdInterfaceVersion = atLeast ? 0x2000 : 0x1000;
    }
    // Queues a present block of `size` bytes (at least its size word) filled with `fill`.
    void QueueBlock(UINT size, BYTE fill) {
        auto* block = static_cast<BYTE*>(AllocAligned(size));
        ASSERT_NE(block, nullptr);
        std::memset(block, fill, size);
        std::memcpy(block, &size, sizeof size);
        static_cast<MgpuDevice*>(device_)->QueuePresentPrivateData(block);
    }
};

// --- the lock while a runtime callback is held -------------------------------------------------

// A runtime callback that stays inside until released, counting who came in.
struct HeldRuntime {
    static inline std::atomic<int> entered{0};
    static inline std::atomic<bool> release{false};
    static HRESULT APIENTRY Entry(HANDLE, void*) {
        entered.fetch_add(1);
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return S_OK;
    }
};

// With GPU 0's callback held inside the runtime, GPU 1's call of the same hook reaches the
// runtime at once exactly when the hook runs unlocked: the plain lock by workers or word 174,
// the skippable lock also by word 175's kind bits from 0xB000A on, on a free-threaded adapter
// whose device left extra threads on (create flag 0x10 clear) or whose kernel interface is
// 0x2000 or later.
TEST_F(CallbackHooksTest, AnotherGpusHookWaitsForAHeldCallbackExactlyWhenLocked) {
    struct Hook {
        const char* name;
        bool dxgi;
        UINT index;
        UINT kind;
    };
    const Hook hooks[] = {
        {"set display mode", false, 4, 0},   {"render", false, 6, 0x10},        {"lock", false, 7, 0x1},
        {"unlock", false, 8, 0x2},           {"wait", false, 18, 0x40},         {"signal", false, 19, 0x20},
        {"marker", false, 28, 0},            {"submit command", false, 45, 0},  {"forwarder 57", false, 57, 0},
        {"present", true, 0, 0x8},           {"overlay present", true, 1, 0x8}, {"overlay present 1", true, 2, 0x8},
        {"DXGI 3", true, 3, 0},
    };
    struct Case {
        const char* name;
        UINT workers, force, skipMask, ddi, caps, createFlags;
        bool kmd2000;
        UINT skippedKinds;  // kinds that run unlocked; with neither workers nor force every hook does
    };
    const Case cases[] = {
        {"no workers, not forced", 0, 0, 8, 0xB0025, 1, 0, false, ~0u},
        {"forced, default mask", 0, 1, 8, 0xB0025, 1, 0, false, 0x8},
        {"workers, default mask", 2, 0, 8, 0xB0025, 1, 0, false, 0x8},
        {"forced, every kind skippable", 0, 1, 0x7F, 0xB0025, 1, 0, false, 0x7F},
        {"forced, nothing skippable", 0, 1, 0, 0xB0025, 1, 0, false, 0},
        {"forced, adapter not free threaded", 0, 1, 0x7F, 0xB0025, 0, 0, false, 0},
        {"forced, extra threads off", 0, 1, 0x7F, 0xB0025, 1, 0x10, false, 0},
        {"forced, extra threads off, kernel 0x2000", 0, 1, 0x7F, 0xB0025, 1, 0x10, true, 0x7F},
    };
    for (const Case& c : cases) {
        for (const Hook& h : hooks) {
            SCOPED_TRACE(std::string(c.name) + ": " + h.name);
            SetUp();
            (h.dxgi ? dxgi_ : kt_)[h.index] = reinterpret_cast<void*>(&HeldRuntime::Entry);
            adapter_.ThreadingCaps = c.caps;
            SetKmd2000(c.kmd2000);
            MgpuDevice10* d = Hooked(c.ddi);
            SetWord(MgpuSettings::ForceCallbackLock, c.force);
            SetWord(MgpuSettings::CallbackLockSkipMask, c.skipMask);
            d->CreateFlags = c.createFlags;
            d->GpuMt.GpuMtThreadCount = c.workers;
            const KtFn hook = h.dxgi ? Dxgi(h.index) : Kt(h.index);
            ASSERT_NE(hook, nullptr);
            HeldRuntime::entered = 0;
            HeldRuntime::release = false;
            DXGIDDICB_PRESENT record0 = {}, record1 = {};
            std::thread first([&] { hook(VendorHandle(d, 0), &record0); });
            while (HeldRuntime::entered.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::thread second([&] { hook(VendorHandle(d, 1), &record1); });
            const bool unlocked = (c.skippedKinds & (h.kind ? h.kind : 0x80000000u)) != 0 ||
                                  (c.workers == 0 && c.force == 0);
            if (unlocked) {
                for (int i = 0; i < 2000 && HeldRuntime::entered.load() < 2; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                EXPECT_EQ(HeldRuntime::entered.load(), 2);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                EXPECT_EQ(HeldRuntime::entered.load(), 1);
            }
            HeldRuntime::release = true;
            first.join();
            second.join();
            EXPECT_EQ(HeldRuntime::entered.load(), 2);
            d->GpuMt.GpuMtThreadCount = 0;
            TearDown();
            device_ = nullptr;
        }
    }
}

// --- the status escape -------------------------------------------------------------------------

HRESULT SendEscape(MgpuDevice10* d, HANDLE tagged, std::vector<UINT>& packet, HANDLE adapter) {
    D3DDDICB_ESCAPE e = {};
    e.hDevice = tagged;
    e.pPrivateDriverData = packet.data();
    e.PrivateDriverDataSize = UINT(packet.size() * 4);
    return reinterpret_cast<PFND3DDDI_ESCAPECB>(d->HookedKtCallbacks[9])(adapter, &e);
}

// A status packet: the code at +84, the request kind in word 52, a mark in word 70.
std::vector<UINT> StatusPacket(UINT kind) {
    std::vector<UINT> p(72, 0xABABABABu);
    p[21] = kEscapeMgpuStatus;
    p[52] = kind;
    return p;
}

// The present-sync word of the answer comes from the policy's base rule for its current GPU:
// no copy engine there, or kernel contexts without the engine's sync handle, answer "no sync"
// (1) without asking the kind; otherwise the kind's answer for the request's kind bit decides.
TEST_F(CallbackHooksTest, TheStatusAnswerTakesThePresentSyncOfThePolicysCurrentGpu) {
    struct Case {
        const char* name;
        UINT engineOpen, syncMask, syncHandle, answer, requestWord;
        UINT word70;
        bool kindAsked;
    };
    const Case cases[] = {
        {"no copy engine", 0, 0, 0, 1, 1, 1, false},
        {"copy engine, kind says sync", 1, 0, 0, 1, 1, 2, true},
        {"copy engine, kind says none", 1, 0, 0, 0, 1, 1, true},
        {"kernel contexts without the sync handle", 1, 0x2, 0, 1, 1, 1, false},
        {"kernel contexts with the sync handle", 1, 0x2, 0x77, 1, 0xFFFFFFFE, 2, true},
        {"the kind's other answers are no sync", 1, 0, 0, 5, 1, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        MgpuDevice10* d = Hooked();
        SyncPolicy policy(d);
        policy.CurrentGpu = 1;
        policy.Answer = c.answer;
        d->Policy = &policy;
        d->CopyEngineOpen[1] = c.engineOpen;
        d->ContextSyncGpuMask = c.syncMask;
        d->CopyContextSyncHandles[1] = c.syncHandle;
        std::vector<UINT> packet = StatusPacket(c.requestWord);
        Recorder::runtime.clear();
        EXPECT_EQ(SendEscape(d, VendorHandle(d, 1), packet, adapter_.RuntimeAdapter), S_OK);
        EXPECT_TRUE(Recorder::runtime.empty());
        EXPECT_EQ(packet[70], c.word70);
        EXPECT_EQ(packet[37], 0u);
        if (c.kindAsked) {
            EXPECT_EQ(policy.AskedGpu, 1u);
            EXPECT_EQ(policy.AskedKind, c.requestWord & 1u);
        } else {
            EXPECT_EQ(policy.AskedGpu, ~0u);
        }
        d->Policy = nullptr;
        TearDown();
        device_ = nullptr;
    }
}

// With a resource the rule reads its sync bits first: bit 3 syncs, neither bit 2 nor 3 never
// does, bit 2 alone asks the kind (the device's engines are not looked at).
TEST_F(CallbackHooksTest, APresentSurfacesSyncBitsDecideBeforeTheKind) {
    MgpuDevice10* d = Build();
    SyncPolicy policy(d);
    MgpuResource10* r = MgpuResource10::MakeForOpen();
    ASSERT_NE(r, nullptr);
    struct Case {
        UINT syncFlags, answer, expected;
        bool kindAsked;
    };
    const Case cases[] = {
        {0x8, 0, 1, false}, {0xC, 0, 1, false}, {0x0, 1, 0, false}, {0x4, 1, 1, true}, {0x4, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.syncFlags);
        r->SyncFlags = c.syncFlags;
        policy.Answer = c.answer;
        policy.AskedGpu = ~0u;
        EXPECT_EQ(policy.NeedsPresentSync(2, 1, r), c.expected);
        EXPECT_EQ(policy.AskedGpu, c.kindAsked ? 2u : ~0u);
    }
    r->DeletingDestructor(1);
}

// An escape whose record names no device is refused before anything is read or sent.
TEST_F(CallbackHooksTest, AnEscapeNamingNoDeviceIsRefused) {
    MgpuDevice10* d = Hooked();
    for (const UINT code : {UINT(kEscapeMgpuStatus), 0x1234u}) {
        std::vector<UINT> packet = StatusPacket(1);
        packet[21] = code;
        const std::vector<UINT> sent = packet;
        for (const UINT_PTR tag : {UINT_PTR(0), UINT_PTR(1), UINT_PTR(3)}) {
            Recorder::runtime.clear();
            EXPECT_EQ(SendEscape(d, reinterpret_cast<HANDLE>(tag), packet, adapter_.RuntimeAdapter), E_INVALIDARG);
            EXPECT_TRUE(Recorder::runtime.empty());
            EXPECT_EQ(packet, sent);
        }
    }
}

// --- contexts ----------------------------------------------------------------------------------

struct ContextRuntime {
    static inline HRESULT answer = S_OK;
    static inline UINT_PTR next = 0x5000;
    static inline std::vector<UINT> wordSeen;  // the u32 at +4 as the runtime got it (when there)
    static HRESULT APIENTRY Create(HANDLE, D3DDDICB_CREATECONTEXT* args) {
        if (args->pPrivateDriverData && args->PrivateDriverDataSize >= 8) {
            UINT v;
            std::memcpy(&v, static_cast<BYTE*>(args->pPrivateDriverData) + 4, 4);
            wordSeen.push_back(v);
        }
        if (answer == S_OK) args->hContext = reinterpret_cast<HANDLE>(next++);
        return answer;
    }
};

// While GPU 0's copy engine is made, bit 16 of the word at +4 is set, only where the vendor's
// data holds that word; the bytes around it stay.
TEST_F(CallbackHooksTest, TheCopyEngineMarkIsSetOnlyWhereTheDataHoldsIt) {
    kt_[14] = reinterpret_cast<void*>(&ContextRuntime::Create);
    MgpuDevice10* d = Hooked();
    struct Case {
        const char* name;
        UINT flag, size;
        bool data;
        std::vector<BYTE> after;  // the vendor's 12 bytes afterwards
    };
    const std::vector<BYTE> marked = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEF, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    const std::vector<BYTE> plain(12, 0xEE);
    const Case cases[] = {
        {"making the engine, 8 bytes", 1, 8, true, marked},
        {"making the engine, 12 bytes", 1, 12, true, marked},
        {"making the engine, 7 bytes", 1, 7, true, plain},
        {"making the engine, 4 bytes", 1, 4, true, plain},
        {"making the engine, no data", 1, 8, false, plain},
        {"another context", 0, 8, true, plain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        d->CopyEngineContextFlag = c.flag;
        std::vector<BYTE> bytes(12, 0xEE);
        D3DDDICB_CREATECONTEXT args = {};
        args.pPrivateDriverData = c.data ? bytes.data() : nullptr;
        args.PrivateDriverDataSize = c.size;
        EXPECT_EQ(Kt<PFND3DDDI_CREATECONTEXTCB>(14)(VendorHandle(d, 0), &args), S_OK);
        EXPECT_EQ(bytes, c.after);
    }
    d->CopyEngineContextFlag = 0;
}

// A foreign GPU 0's first created context becomes the device's render context of GPU 0; no
// other GPU, configuration or failed creation sets it, and a kept one is not replaced.
TEST_F(CallbackHooksTest, AForeignGpu0sFirstContextIsKept) {
    struct Case {
        const char* name;
        bool foreign;
        UINT gpu;
        HRESULT answer;
        UINT64 before, after;
    };
    const Case cases[] = {
        {"foreign GPU 0", true, 0, S_OK, 0, 0x5000},
        {"foreign GPU 0, already kept", true, 0, S_OK, 0x99, 0x99},
        {"foreign, GPU 1", true, 1, S_OK, 0, 0},
        {"maker's GPU 0", false, 0, S_OK, 0, 0},
        {"foreign GPU 0, creation failed", true, 0, E_OUTOFMEMORY, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        kt_[14] = reinterpret_cast<void*>(&ContextRuntime::Create);
        adapter_.Config.Flags = c.foreign ? UINT(kMgpuConfigGpu0Foreign) : 0u;
        MgpuDevice10* d = Hooked();
        d->GpuContextHandles[0] = c.before;
        ContextRuntime::answer = c.answer;
        ContextRuntime::next = 0x5000;
        D3DDDICB_CREATECONTEXT args = {};
        EXPECT_EQ(Kt<PFND3DDDI_CREATECONTEXTCB>(14)(VendorHandle(d, c.gpu), &args), c.answer);
        EXPECT_EQ(d->GpuContextHandles[0], c.after);
        EXPECT_EQ(d->GpuContextHandles[1], 0u);
        ContextRuntime::answer = S_OK;
        TearDown();
        device_ = nullptr;
    }
}

// A destroyed context the device kept for the calling GPU (render or copy engine) is forgotten
// with its sync handle; other GPUs' and other contexts' entries stay.
TEST_F(CallbackHooksTest, ADestroyedKeptContextIsForgottenWithItsSyncHandle) {
    struct Case {
        const char* name;
        UINT gpu;
        UINT_PTR context;
        UINT64 render1, copy1, render0;
        UINT renderSync1, copySync1;
    };
    const Case cases[] = {
        {"GPU 1's render context", 1, 0x11, 0, 0x12, 0x11, 0, 0x22},
        {"GPU 1's copy engine", 1, 0x12, 0x11, 0, 0x11, 0x21, 0},
        {"another context", 1, 0x13, 0x11, 0x12, 0x11, 0x21, 0x22},
        {"GPU 0 destroys GPU 1's handle value", 0, 0x11, 0x11, 0x12, 0, 0x21, 0x22},
        {"a null context", 1, 0, 0x11, 0x12, 0x11, 0x21, 0x22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MgpuDevice10* d = device_ ? device_ : Hooked();
        d->GpuContextHandles[0] = 0x11;
        d->GpuContextHandles[1] = 0x11;
        d->CopyContextHandles[1] = 0x12;
        d->GpuContextSyncHandles[1] = 0x21;
        d->CopyContextSyncHandles[1] = 0x22;
        Recorder::runtime.clear();
        D3DDDICB_DESTROYCONTEXT args = {reinterpret_cast<HANDLE>(c.context)};
        EXPECT_EQ(Kt<PFND3DDDI_DESTROYCONTEXTCB>(15)(VendorHandle(d, c.gpu), &args), HRESULT(0x100 + 15));
        ASSERT_EQ(Recorder::runtime.size(), 1u);
        EXPECT_EQ(Recorder::runtime[0].handle, reinterpret_cast<void*>(0xDE00));
        EXPECT_EQ(d->GpuContextHandles[1], c.render1);
        EXPECT_EQ(d->CopyContextHandles[1], c.copy1);
        EXPECT_EQ(d->GpuContextHandles[0], c.render0);
        EXPECT_EQ(d->GpuContextSyncHandles[1], c.renderSync1);
        EXPECT_EQ(d->CopyContextSyncHandles[1], c.copySync1);
    }
}

// --- presents ----------------------------------------------------------------------------------

struct PresentRuntime {
    static inline std::vector<std::vector<BYTE>> seen;  // the private data of each call
    static inline std::vector<BOOL> optimize;
    static HRESULT APIENTRY Present(HANDLE, DXGIDDICB_PRESENT* p) {
        const auto* data = static_cast<const BYTE*>(p->pPrivateDriverData);
        seen.emplace_back(data, data ? data + p->PrivateDriverDataSize : data);
        return S_OK;
    }
    static HRESULT APIENTRY Overlay1(HANDLE, const DXGIDDICB_PRESENT_MULTIPLANE_OVERLAY1* p) {
        for (DWORD i = 0; i < p->PresentPlaneCount; ++i) {
            const DXGIDDI_MULTIPLANE_OVERLAY_PLANE_INFO* plane = p->ppPresentPlanes[i];
            const auto* data = static_cast<const BYTE*>(plane->pPrivateDriverData);
            seen.emplace_back(data, data ? data + plane->PrivateDriverDataSize : data);
        }
        return S_OK;
    }
};

std::vector<BYTE> Block(UINT size, BYTE fill) {
    std::vector<BYTE> b(size, fill);
    std::memcpy(b.data(), &size, sizeof size);
    return b;
}

// With a kernel interface of 0x2000 or later a present hands the runtime the oldest queued block:
// as its private data when the vendor gave none, after the vendor's own otherwise; the vendor
// gets its own pointer and size back. Below 0x2000, or with nothing queued, the present goes as
// it came.
TEST_F(CallbackHooksTest, APresentCarriesTheQueuedBlockAndReturnsWithTheVendorsOwn) {
    struct Case {
        const char* name;
        bool kmd2000, queued, own;
        std::vector<BYTE> runtimeSaw;
    };
    std::vector<BYTE> joined = {1, 2, 3};
    const std::vector<BYTE> block = Block(8, 0x5A);
    joined.insert(joined.end(), block.begin(), block.end());
    const Case cases[] = {
        {"no data of its own", true, true, false, block},
        {"data of its own", true, true, true, joined},
        {"nothing queued", true, false, true, {1, 2, 3}},
        {"kernel below 0x2000", false, true, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        dxgi_[0] = reinterpret_cast<void*>(&PresentRuntime::Present);
        SetKmd2000(c.kmd2000);
        MgpuDevice10* d = Hooked();
        if (c.queued) QueueBlock(8, 0x5A);
        PresentRuntime::seen.clear();
        BYTE own[3] = {1, 2, 3};
        DXGIDDICB_PRESENT p = {};
        p.pPrivateDriverData = c.own ? own : nullptr;
        p.PrivateDriverDataSize = c.own ? 3 : 0;
        EXPECT_EQ(Dxgi<PFNDDXGIDDI_PRESENTCB>(0)(VendorHandle(d, 1), &p), S_OK);
        ASSERT_EQ(PresentRuntime::seen.size(), 1u);
        EXPECT_EQ(PresentRuntime::seen[0], c.runtimeSaw);
        EXPECT_EQ(p.pPrivateDriverData, c.own ? static_cast<void*>(own) : nullptr);
        EXPECT_EQ(p.PrivateDriverDataSize, c.own ? 3u : 0u);
        TearDown();
        device_ = nullptr;
    }
}

// Unless word 71 is set, each present takes device flag bit 5 from its composition bit.
TEST_F(CallbackHooksTest, ThePresentsCompositionBitSetsTheDeviceFlagUnlessWord71) {
    MgpuDevice10* d = Hooked();
    struct Case {
        UINT word71;
        BOOLEAN optimize;
        UINT before, after;
    };
    const Case cases[] = {
        {0, 1, 0, kDeviceFlagPresentBit5}, {0, 0, kDeviceFlagPresentBit5, 0}, {0, 2, kDeviceFlagPresentBit5, 0},
        {1, 1, 0, 0},                      {1, 0, kDeviceFlagPresentBit5, kDeviceFlagPresentBit5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "word 71 " << c.word71 << ", bit " << int(c.optimize));
        SetWord(MgpuSettings::PresentCbWord71, c.word71);
        d->DeviceFlags = (d->DeviceFlags & ~UINT(kDeviceFlagPresentBit5)) | c.before;
        const UINT others = d->DeviceFlags & ~UINT(kDeviceFlagPresentBit5);
        DXGIDDICB_PRESENT p = {};
        p.bOptimizeForComposition = c.optimize;
        EXPECT_EQ(Dxgi<PFNDDXGIDDI_PRESENTCB>(0)(VendorHandle(d, 0), &p), HRESULT(0x100));
        EXPECT_EQ(d->DeviceFlags & kDeviceFlagPresentBit5, c.after);
        EXPECT_EQ(d->DeviceFlags & ~UINT(kDeviceFlagPresentBit5), others);
    }
}

// The second overlay present gives the planes the queued blocks from the last plane on, the
// first block to the last plane; planes past the queue keep their own data; after the call the
// given planes hold no private data.
TEST_F(CallbackHooksTest, OverlayPlanesTakeTheQueuedBlocksFromTheLast) {
    dxgi_[2] = reinterpret_cast<void*>(&PresentRuntime::Overlay1);
    MgpuDevice10* d = Hooked();
    QueueBlock(8, 0x11);
    QueueBlock(12, 0x22);
    BYTE own[2] = {7, 7};
    DXGIDDI_MULTIPLANE_OVERLAY_PLANE_INFO planes[3] = {};
    for (auto& plane : planes) {
        plane.pPrivateDriverData = own;
        plane.PrivateDriverDataSize = 2;
    }
    DXGIDDI_MULTIPLANE_OVERLAY_PLANE_INFO* list[3] = {&planes[0], &planes[1], &planes[2]};
    DXGIDDICB_PRESENT_MULTIPLANE_OVERLAY1 present = {};
    present.PresentPlaneCount = 3;
    present.ppPresentPlanes = list;
    PresentRuntime::seen.clear();
    EXPECT_EQ(Dxgi<PFNDDXGIDDI_PRESENT_MULTIPLANE_OVERLAY1CB>(2)(VendorHandle(d, 1), &present), S_OK);
    const std::vector<std::vector<BYTE>> expected = {{7, 7}, Block(12, 0x22), Block(8, 0x11)};
    EXPECT_EQ(PresentRuntime::seen, expected);
    EXPECT_EQ(planes[0].pPrivateDriverData, own);
    EXPECT_EQ(planes[0].PrivateDriverDataSize, 2u);
    for (UINT i : {1u, 2u}) {
        EXPECT_EQ(planes[i].pPrivateDriverData, nullptr) << i;
        EXPECT_EQ(planes[i].PrivateDriverDataSize, 0u) << i;
    }
    // Nothing is left queued: the next present goes as it came.
    PresentRuntime::seen.clear();
    EXPECT_EQ(Dxgi<PFNDDXGIDDI_PRESENT_MULTIPLANE_OVERLAY1CB>(2)(VendorHandle(d, 1), &present), S_OK);
    EXPECT_EQ(PresentRuntime::seen, (std::vector<std::vector<BYTE>>{{7, 7}, {}, {}}));
}

// --- the present-data retry --------------------------------------------------------------------

// A runtime holding `held` bytes of present data: a buffer too small is answered 0xC0000206
// with the size needed; the retry may be failed.
struct PresentDataRuntime {
    static inline UINT held = 0;
    static inline HRESULT retryAnswer = S_OK;
    static inline std::vector<UINT> asked;
    static HRESULT APIENTRY Get(HANDLE, D3DDDI_GETRESOURCEPRESENTPRIVATEDRIVERDATA* q) {
        asked.push_back(q->PrivateDriverDataSize);
        if (asked.size() > 1 && retryAnswer != S_OK) return retryAnswer;
        if (q->PrivateDriverDataSize < held) {
            q->PrivateDriverDataSize = held;
            return HRESULT(0xC0000206u);
        }
        auto* out = static_cast<BYTE*>(q->pPrivateDriverData);
        for (UINT i = 0; i < held; ++i) out[i] = BYTE(i + 1);
        q->PrivateDriverDataSize = held;
        return S_OK;
    }
};

// Only a runtime asking for exactly 160 bytes more than a non-empty caller buffer is asked again
// with a buffer of that size; the caller gets the head of it and its own pointer and size back.
// Any other too-small answer returns to the vendor as the runtime gave it.
TEST_F(CallbackHooksTest, ThePresentDataIsFetchedAgainOnlyForExactlyTheRuntimesSurplus) {
    kt_[49] = reinterpret_cast<void*>(&PresentDataRuntime::Get);
    MgpuDevice10* d = Hooked();
    struct Case {
        const char* name;
        UINT callerSize, held;
        bool buffer;
        HRESULT retryAnswer;
        HRESULT result;
        UINT sizeOut;
        std::vector<UINT> asked;
        bool filled;
    };
    const HRESULT tooSmall = HRESULT(0xC0000206u);
    const Case cases[] = {
        {"exactly 160 more", 16, 176, true, S_OK, S_OK, 16, {16, 176}, true},
        {"159 more", 16, 175, true, S_OK, tooSmall, 175, {16}, false},
        {"161 more", 16, 177, true, S_OK, tooSmall, 177, {16}, false},
        {"empty caller buffer", 0, 160, true, S_OK, tooSmall, 160, {0}, false},
        {"no caller buffer", 16, 176, false, S_OK, tooSmall, 176, {16}, false},
        {"the retry fails", 16, 176, true, E_FAIL, E_FAIL, 16, {16, 176}, false},
        {"room enough", 16, 8, true, S_OK, S_OK, 8, {16}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PresentDataRuntime::held = c.held;
        PresentDataRuntime::retryAnswer = c.retryAnswer;
        PresentDataRuntime::asked.clear();
        std::vector<BYTE> buffer(16, 0xEE);
        D3DDDI_GETRESOURCEPRESENTPRIVATEDRIVERDATA q = {};
        q.hResource = 0x40;
        q.PrivateDriverDataSize = c.callerSize;
        q.pPrivateDriverData = c.buffer ? buffer.data() : nullptr;
        EXPECT_EQ(Kt<PFND3DDDI_GETRESOURCEPRESENTPRIVATEDRIVERDATACB>(49)(VendorHandle(d, 1), &q), c.result);
        EXPECT_EQ(q.PrivateDriverDataSize, c.sizeOut);
        EXPECT_EQ(q.pPrivateDriverData, c.buffer ? static_cast<void*>(buffer.data()) : nullptr);
        EXPECT_EQ(PresentDataRuntime::asked, c.asked);
        std::vector<BYTE> expected(16, 0xEE);
        if (c.filled) {
            for (UINT i = 0; i < 16 && i < c.held; ++i) expected[i] = BYTE(i + 1);
        }
        EXPECT_EQ(buffer, expected);
    }
}

}  // namespace
}  // namespace tdn
