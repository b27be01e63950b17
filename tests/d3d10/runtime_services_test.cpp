// The device's services on the runtime's callbacks and the hooks that answer or forward for
// the vendor drivers: the status escape, the shader-cache session entries, the escape slot, the
// synchronisation slots and the small answers of slots 161-164, 198 and 199.
#include "d3d10/callback_hooks.h"
#include "d3d10/mgpu_resource10.h"
#include "vendor_recorder.h"

#include "core/mgpu_policy.h"
#include "core/mgpu_query.h"
#include "mt/mt_worker_thread.h"
#include "ddi/d3dddi_sync.h"

#include <cstring>
#include <functional>
#include <atomic>
#include <chrono>
#include <thread>

namespace tdn {
namespace {

// A vendor's status escape packet: code 0x8000103, the request flag in word 52, marks
// elsewhere so that what the layer writes shows.
std::vector<UINT> StatusPacket(UINT words = 72) {
    std::vector<UINT> p(words, 0xABABABABu);
    // Each store is guarded by the length so that a shortened packet stays in bounds: with 60
    // words the code and the request flag are set, but word 71 does not exist.
    if (words > 21) p[21] = kEscapeMgpuStatus;
    if (words > 52) p[52] = 1;
    // Only high bits are seeded here, so a test can see low bits being added to them: 0xF0 becomes
    // 0xF3 in the synchronised case and stays 0xF0 in the other answered ones.
    if (words > 71) p[71] = 0xF0;
    return p;
}

// Most overrides are fixed answers that let the class be instantiated. The status tests steer it
// through the two static functions at its end, which are registered with
// SetMgpuStatusPolicyQueries as plain function pointers rather than reached as virtual calls.
struct FakePolicy : MgpuPolicy {
    void SetCurrentGpu(UINT) override {}
    void OnObjectDestroy(const void*) override {}
    UINT GetStateCreateMask(const void*) override { return 1; }
    UINT GetCreateMask(const void*) override { return 1; }
    UINT GetQueryCreateMask(const MgpuQueryDesc*) override { return 1; }
    UINT GetQueryBeginMask(MgpuQuery*, const void*) override { return 1; }
    UINT GetQueryEndMask(MgpuQuery*, const void*, UINT*) override { return 1; }
    UINT QueryGetData(MgpuQuery*, MgpuQueryDataRequest*) override { return 0; }
    BOOL IsQueryOverridden(MgpuQuery*) override { return FALSE; }
    UINT NeedsCopyEngine(UINT) override { return 0; }
    UINT IsAfrEnabled() override { return 1; }
    BOOL UsesSharedEngine() override { return FALSE; }
    void ClassifyResource(const MgpuResourceDesc*, ResourcePolicyRecord*) override {}
    void OnResourceDestroy(MgpuResource*) override {}
    void OnResourceRegistered(MgpuResource*) override {}
    UINT BeforeLock(MgpuResource*, MapRequest*) override { return 0; }
    void AfterUnlock(MgpuResource*, UINT*) override {}
    void GetUploadGpuMask(MgpuResource*, UINT*, UINT*) override {}
    UINT IsAfrControlEnabled() override { return 0; }
    UINT IsSurfaceOnSeveralGpus(MgpuResource*) override { return 0; }
    UINT IsWindowedAfr(const void*, const void*) override { return 0; }
    UINT ExtraFrameCount() override { return 0; }
    UINT ExtraFrameGpu() override { return 0; }
    void CopyResource(const MgpuCopyRecord*) override {}
    UINT Present(PresentRecord*) override { return 0; }
    void RotateResourceIdentities(RotateRequest*) override {}
    UINT GetHudPolicyLine(WCHAR*, UINT, MgpuResource*, UINT) override { return 0; }
    UINT NeedsPresentSyncOnGpu(UINT, UINT) override { return 0; }
    UINT GetFlushGpuMask(UINT, UINT) override { return 0; }
    // The asked values start at 9, which no case expects, so an expectation of 1 needs a real call
    // to NeedsPresentSync. All three are static because that function receives only a base pointer
    // and does not use it.
    static inline UINT sync = 0, askedGpu = 9, askedFlag = 9;
    static UINT NeedsPresentSync(MgpuPolicy*, UINT gpu, UINT flag, const void*) {
        askedGpu = gpu;
        askedFlag = flag;
        return sync;
    }
    static BOOL Secondary(MgpuPolicy*) { return TRUE; }
};

// The base fixture supplies the adapter, the runtime's callback table kt_ and the build arguments.
// Some tests run SetUp and TearDown by hand to get a fresh device for each case, so both have to
// bear being called more often than the framework does.
class RuntimeServicesTest : public VendorDevicesTest {
public:
    void TearDown() override {
        // The policy object is a local of the test body, so the device has to let go of it before
        // the base class tears the device down. The null check serves tests that have already torn
        // down and cleared device_ themselves.
        if (device_) device_->Policy = nullptr;
        // These queries are registered without naming a device, so they would outlast this one and
        // answer in the next test.
        SetMgpuStatusPolicyQueries({});
        VendorDevicesTest::TearDown();
    }
    // Builds a device and fills the callback tables a vendor driver would be given. Tests that
    // enter through HookedKtCallbacks or HookedCoreLayerCallbacks start here, while those that
    // only call slots on a device can use Build alone.
    MgpuDevice10* Hooked(UINT ddi = 0xB0023) {
        MgpuDevice10* d = Build(ddi);
        FillCallbackHooks(d, &args_);
        return d;
    }
    // Sends the packet as a vendor driver would, through entry 9 of the hooked table, so the
    // result is either the layer's own answer or whatever the runtime's callback returned.
    HRESULT Escape(MgpuDevice10* d, UINT gpu, std::vector<UINT>& packet) {
        D3DDDICB_ESCAPE e = {};
        // The calling GPU travels in the handle as an offset from the device pointer: GPU 0 sends
        // d itself and GPU 1 sends d + 1.
        e.hDevice = reinterpret_cast<HANDLE>(reinterpret_cast<UINT_PTR>(d) + gpu);
        e.pPrivateDriverData = packet.data();
        // The callback takes bytes, so a packet of 72 words is sent as 288.
        e.PrivateDriverDataSize = UINT(packet.size() * 4);
        return reinterpret_cast<PFND3DDDI_ESCAPECB>(d->HookedKtCallbacks[9])(adapter_.RuntimeAdapter, &e);
    }
};

// The status escape is answered by the layer unless it comes from a foreign GPU 0; a packet too
// short for the answer is refused, untouched, without reaching the runtime.
TEST_F(RuntimeServicesTest, TheStatusEscapeIsAnsweredHereExceptFromAForeignGpu0) {
    struct Case {
        const char* name;
        UINT gpu;
        bool foreign, policy, secondary;
        UINT primary, sync, words;
        // The four words after the outcome are read only for Answered. The other two outcomes
        // compare the packet with what was sent, so their rows leave these at 0.
        enum { Answered, Forwarded, Refused } outcome;
        UINT w37, w69, w70, w71;
    };
    // In the answered rows word 37 is 1 without a policy and 0 with one, and word 69 equals the
    // adapter's primary GPU. Word 70 is 0 without a policy; with one, a sync answer of 0 gives 1,
    // an answer of 1 gives 2, and 7 leaves the 0xABABABAB mark in place. The last word written is
    // 71, so 72 words is the shortest packet that can be answered and 71 is the nearest refusal.
    const Case cases[] = {
        {"GPU 1 without a policy", 1, false, false, false, 0, 0, 72, Case::Answered, 1, 0, 0, 0xF0},
        {"GPU 0 of a linked pair", 0, false, false, false, 1, 0, 72, Case::Answered, 1, 1, 0, 0xF0},
        {"GPU 1, synchronised presents", 1, true, true, true, 1, 1, 72, Case::Answered, 0, 1, 2, 0xF3},
        {"GPU 1, no present sync", 1, false, true, false, 0, 0, 72, Case::Answered, 0, 0, 1, 0xF0},
        {"GPU 1, another answer", 1, false, true, false, 0, 7, 72, Case::Answered, 0, 0, 0xABABABAB, 0xF0},
        {"foreign GPU 0", 0, true, false, false, 0, 0, 72, Case::Forwarded, 0, 0, 0, 0},
        {"too short for the answer", 1, false, false, false, 0, 0, 60, Case::Refused, 0, 0, 0, 0},
        {"one word short of the answer", 1, false, false, false, 0, 0, 71, Case::Refused, 0, 0, 0, 0},
    };
    // Declared outside the loop so that it outlives each device that points to it; the TearDown at
    // the end of a pass drops that pointer.
    FakePolicy policy;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh fixture. The framework has already run SetUp once, so the first
        // pass runs it a second time with no TearDown between.
        SetUp();
        adapter_.Config.Flags = c.foreign ? UINT(kMgpuConfigGpu0Foreign) : 0u;
        adapter_.PrimaryGpu = c.primary;
        MgpuDevice10* d = Hooked();
        if (c.policy) {
            policy.CurrentGpu = 1;
            d->Policy = &policy;
            FakePolicy::sync = c.sync;
            SetMgpuStatusPolicyQueries({&FakePolicy::NeedsPresentSync, c.secondary ? &FakePolicy::Secondary : nullptr});
        }
        std::vector<UINT> packet = StatusPacket(c.words);
        // The copy is taken before the call because the layer answers in place, in the caller's
        // own buffer.
        const std::vector<UINT> sent = packet;
        // Drops anything recorded while the device was built, so the counts below cover the escape
        // alone.
        Recorder::runtime.clear();
        const HRESULT hr = Escape(d, c.gpu, packet);
        if (c.outcome == Case::Forwarded) {
            ASSERT_EQ(Recorder::runtime.size(), 1u);
            EXPECT_EQ(Recorder::runtime[0].index, 9u);
            // The recording runtime answers 0x100 plus the entry's index, so 0x109 shows that its
            // result came back unchanged.
            EXPECT_EQ(hr, HRESULT(0x100 + 9));
            EXPECT_EQ(packet, sent);
        } else if (c.outcome == Case::Refused) {
            EXPECT_EQ(hr, E_INVALIDARG);
            EXPECT_TRUE(Recorder::runtime.empty());
            EXPECT_EQ(packet, sent);
        } else {
            EXPECT_EQ(hr, S_OK);
            EXPECT_TRUE(Recorder::runtime.empty());
            // The expectation is the sent packet with four words replaced, so a write to another
            // word, such as the code in word 21 or the request flag in word 52, fails the
            // comparison too.
            std::vector<UINT> expected = sent;
            expected[37] = c.w37;
            expected[69] = c.w69;
            expected[70] = c.w70;
            expected[71] = c.w71;
            EXPECT_EQ(packet, expected);
            if (c.policy) {
                // The rows with a policy all send from GPU 1, so the query has to name the GPU
                // taken from the handle.
                EXPECT_EQ(FakePolicy::askedGpu, 1u);
                EXPECT_EQ(FakePolicy::askedFlag, 1u);
            }
        }
        TearDown();
        // The framework runs TearDown once more after the last case, and a null device_ keeps that
        // run from writing through a device that is gone.
        device_ = nullptr;
    }
}

// Core-layer entries 42-45 take the layer's session and reach the runtime with its own.
TEST_F(RuntimeServicesTest, SessionEntriesReachTheRuntimeWithItsSession) {
    MgpuDevice10* d = Hooked(0xB0023);
    // The layer's session carries the runtime's own session, 0x5E55. The hooks are given the
    // address of this struct, so finding 0x5E55 in the record proves the translation.
    ShaderCacheSession session = {d, {}, 0x5E55};
    using Five = HRESULT(APIENTRY*)(const ShaderCacheSession*, UINT_PTR, UINT_PTR, UINT_PTR, UINT_PTR, UINT_PTR);
    using One = HRESULT(APIENTRY*)(const ShaderCacheSession*);
    // Entries 42 and 43 take five further arguments and 44 and 45 take none, hence the two
    // signatures. The recorder keeps one argument, so of the five only the first, 0xA1, is
    // checked.
    for (UINT n : {42u, 43u}) {
        Recorder::runtime.clear();
        ASSERT_NE(d->HookedCoreLayerCallbacks[n], nullptr) << n;
        EXPECT_EQ(reinterpret_cast<Five>(d->HookedCoreLayerCallbacks[n])(&session, 0xA1, 2, 3, 4, 5), HRESULT(0x100 + n));
        ASSERT_EQ(Recorder::runtime.size(), 1u);
        EXPECT_EQ(Recorder::runtime[0].index, n);
        EXPECT_EQ(reinterpret_cast<UINT_PTR>(Recorder::runtime[0].handle), 0x5E55u);
        EXPECT_EQ(reinterpret_cast<UINT_PTR>(Recorder::runtime[0].arg), 0xA1u);
    }
    for (UINT n : {44u, 45u}) {
        Recorder::runtime.clear();
        EXPECT_EQ(reinterpret_cast<One>(d->HookedCoreLayerCallbacks[n])(&session), HRESULT(0x100 + n));
        ASSERT_EQ(Recorder::runtime.size(), 1u);
        EXPECT_EQ(reinterpret_cast<UINT_PTR>(Recorder::runtime[0].handle), 0x5E55u);
    }
    // The second half needs a device of another interface, so the fixture is cycled by hand and
    // the framework's closing TearDown serves the second device.
    TearDown();
    // Below WDDM 2.3 the vendor drivers get none of them.
    SetUp();
    // 0xB0022 is one below the 0xB0023 used above, which pins the exact interface where the
    // entries appear.
    d = Hooked(0xB0022);
    for (UINT n = 42; n < 46; ++n) EXPECT_EQ(d->HookedCoreLayerCallbacks[n], nullptr) << n;
}

// Slot 165: the runtime's escape callback with the runtime's adapter and device handles, the
// flags mapped, under the callback lock only when forced; 1 without the callback or on failure.
TEST_F(RuntimeServicesTest, TheEscapeSlotGoesThroughTheRuntime) {
    MgpuDevice10* d = Build();
    // Static because the callback below has to be a plain function pointer, which rules out
    // captures; static locals can be used without one.
    static D3DDDICB_ESCAPE seen;
    static HANDLE seenAdapter;
    static HRESULT answer;
    static bool locked;
    // The unary plus turns the lambda into a function pointer that can be stored in the table. It
    // copies the record because the pointer need not outlive the call.
    kt_[9] = reinterpret_cast<void*>(+[](HANDLE adapter, const D3DDDICB_ESCAPE* e) -> HRESULT {
        seen = *e;
        seenAdapter = adapter;
        // The lock has to be sampled inside the callback, since by the time Escape returns it
        // would have been released either way.
        locked = Recorder::LockHeld();
        return answer;
    });
    BYTE data[16] = {};
    // The last two fields are the context, 0xC0, and the request's own flags. Value 3 sets the
    // lowest two, which the checks below expect as HardwareAccess and ChangeFrameLatency.
    const MgpuEscapeRequest request = {data, sizeof data, 0xC0, 3};
    for (const UINT force : {0u, 1u}) {
        SetWord(MgpuSettings::ForceCallbackLock, force);
        answer = S_OK;
        EXPECT_EQ(d->Escape(&request), 0u);
        EXPECT_EQ(locked, force == 1);
        EXPECT_EQ(seenAdapter, adapter_.RuntimeAdapter);
        EXPECT_EQ(seen.hDevice, args_.hRTDevice.handle);
        EXPECT_EQ(seen.pPrivateDriverData, data);
        EXPECT_EQ(seen.PrivateDriverDataSize, sizeof data);
        EXPECT_EQ(reinterpret_cast<UINT_PTR>(seen.hContext), 0xC0u);
        EXPECT_EQ(seen.Flags.HardwareAccess, 1u);
        EXPECT_EQ(seen.Flags.ChangeFrameLatency, 1u);
        // In the runtime's flags this bit lies between the other two, so copying 3 across unmapped
        // would set it and leave ChangeFrameLatency clear.
        EXPECT_EQ(seen.Flags.DeviceStatusQuery, 0u);
        // The slot does not hand on the HRESULT: a failure comes back as plain 1.
        answer = E_INVALIDARG;
        EXPECT_EQ(d->Escape(&request), 1u);
    }
    // The entry is removed after the device was built, so the slot has to look at the table at the
    // time of each call.
    kt_[9] = nullptr;
    EXPECT_EQ(d->Escape(&request), 1u);
}

// Slots 200 and 203 describe the object from the request and go through the hooks; 201-206
// name one object.
TEST_F(RuntimeServicesTest, SynchronisationSlotsDescribeOneObject) {
    // Byte copies of what each callback received, newest last. It is static so the callbacks can
    // reach it, and cleared because it keeps its contents if the test is run again in the same
    // process.
    static std::vector<std::vector<BYTE>> records;
    records.clear();
    const auto keep = [](const void* record, SIZE_T bytes) {
        const BYTE* p = static_cast<const BYTE*>(record);
        records.emplace_back(p, p + bytes);
    };
    static std::function<void(const void*, SIZE_T)> keeper;
    keeper = keep;
    kt_[16] = reinterpret_cast<void*>(+[](HANDLE, D3DDDICB_CREATESYNCHRONIZATIONOBJECT* a) -> HRESULT {
        // The record is kept before the handle is written, so it shows what the layer sent. The
        // handles 0x51 and 0x52 tell which of the two creation callbacks answered.
        keeper(a, sizeof *a);
        a->hSyncObject = 0x51;
        return S_OK;
    });
    kt_[24] = reinterpret_cast<void*>(+[](HANDLE, D3DDDICB_CREATESYNCHRONIZATIONOBJECT2* a) -> HRESULT {
        keeper(a, sizeof *a);
        a->hSyncObject = 0x52;
        return S_OK;
    });
    kt_[18] = reinterpret_cast<void*>(+[](HANDLE, const D3DDDICB_WAITFORSYNCHRONIZATIONOBJECT* a) -> HRESULT {
        // Only the handle array is kept, so the size of the record gives the number of objects:
        // one handle makes 4 bytes.
        keeper(a->ObjectHandleArray, sizeof(D3DKMT_HANDLE) * a->ObjectCount);
        return S_OK;
    });
    kt_[25] = reinterpret_cast<void*>(+[](HANDLE, const D3DDDICB_WAITFORSYNCHRONIZATIONOBJECT2* a) -> HRESULT {
        keeper(a->ObjectHandleArray, sizeof(D3DKMT_HANDLE) * a->ObjectCount);
        // This form fails while the first form succeeds, so the two waits below cover both
        // results: 0 for success and 1 for failure.
        return E_FAIL;
    });
    MgpuDevice10* d = Hooked(0xB0023);
    const MgpuSyncObjectRequest semaphore = {kSyncRequestSemaphore, 4, 1};
    EXPECT_EQ(d->CreateSynchronizationObject(&semaphore), 0x51u);
    D3DDDICB_CREATESYNCHRONIZATIONOBJECT made = {};
    std::memcpy(&made, records.back().data(), sizeof made);
    EXPECT_EQ(made.Info.Type, D3DDDI_SEMAPHORE);
    EXPECT_EQ(made.Info.Semaphore.MaxCount, 4u);
    EXPECT_EQ(made.Info.Semaphore.InitialCount, 1u);
    // Kind 7 is not one the layer describes. The request still reaches the runtime and returns its
    // handle, but with type 0.
    const MgpuSyncObjectRequest other = {7, 4, 1};
    EXPECT_EQ(d->CreateSynchronizationObject(&other), 0x51u);
    std::memcpy(&made, records.back().data(), sizeof made);
    EXPECT_EQ(UINT(made.Info.Type), 0u);

    const MgpuSyncObjectRequest notification = {kSyncRequestCpuNotification, 0, 0};
    // The event is a separate argument rather than part of the request, and has to arrive in the
    // CPUNotification part of the record.
    EXPECT_EQ(d->CreateSynchronizationObject2(&notification, 0xE7), 0x52u);
    D3DDDICB_CREATESYNCHRONIZATIONOBJECT2 made2 = {};
    std::memcpy(&made2, records.back().data(), sizeof made2);
    EXPECT_EQ(made2.Info.Type, D3DDDI_CPU_NOTIFICATION);
    EXPECT_EQ(reinterpret_cast<UINT_PTR>(made2.Info.CPUNotification.Event), 0xE7u);

    EXPECT_EQ(d->WaitForSynchronizationObject(0x77, 0), 0u);
    ASSERT_EQ(records.back().size(), sizeof(D3DKMT_HANDLE));
    // The record is bytes, and on a little-endian machine the first holds the low byte of the
    // handle, which is all of 0x77.
    EXPECT_EQ(records.back()[0], 0x77);
    EXPECT_EQ(d->WaitForSynchronizationObject2(0x78, 0), 1u);  // the runtime's failure
    EXPECT_EQ(records.back()[0], 0x78);
}

// The small answers: video tables by kind and interface, the two callback forms, a context's
// synchronisation handle and the runtime's context handle where its object keeps it.
TEST_F(RuntimeServicesTest, SmallAnswersOfTheSlots) {
    MgpuDevice10* d = Build(0xB0022);
    // Only GPU 1 has video functions, so GPU 0 must answer 0 in each row whatever the interface
    // and kind.
    d->GpuVideoFuncs[1].GpuVideoFuncsValid = 1;
    // The rows pair up around each limit. Kinds 0 to 2 are there at 0xB0022 and kind 3 is not;
    // kind 3 is there at 0xB0025 and kind 4 is not; 0xB000F has kind 0 alone, and 0xB000A does not
    // have even that.
    const struct {
        UINT ddi, kind, expected;
    } video[] = {{0xB0022, 0, 1}, {0xB0022, 1, 1}, {0xB0022, 2, 1}, {0xB0022, 3, 0}, {0xB0025, 3, 1},
                 {0xB0025, 4, 0}, {0xB000F, 0, 1}, {0xB000F, 1, 0}, {0xB000A, 0, 0}};
    for (const auto& c : video) {
        // The interface is changed on the live device, which works because these answers are
        // worked out from the field on each call.
        d->DdiInterface = c.ddi;
        EXPECT_EQ(d->HasVideoFuncsOnGpu(1, c.kind), c.expected) << std::hex << c.ddi << " kind " << c.kind;
        EXPECT_EQ(d->HasVideoFuncsOnGpu(0, c.kind), 0u);
    }

    d->CreateFlags = 1;
    EXPECT_TRUE(d->IsThreadingDisabled());
    // 0x10 is the flag the lock test further down uses for extra threads being off; it does not
    // count as threading disabled here.
    d->CreateFlags = 0x10;
    EXPECT_FALSE(d->IsThreadingDisabled());

    EXPECT_TRUE(d->HasSyncObjectCallbacks());
    // Taking away one entry, the signal callback, is enough to make the whole first form count as
    // absent.
    kt_[19] = nullptr;
    EXPECT_FALSE(d->HasSyncObjectCallbacks());
    d->DdiInterface = 0xB000F;
    // Entry 19 is still null at this point, so the second form is shown not to depend on the
    // first.
    EXPECT_TRUE(d->HasSyncObject2Callbacks());
    kt_[26] = nullptr;
    EXPECT_FALSE(d->HasSyncObject2Callbacks());

    // A context record: its handle, then the synchronisation handle.
    struct {
        UINT64 handle;
        UINT sync;
    } context = {0xC0, 0x5A};
    d->DdiInterface = 0xB000A;
    EXPECT_EQ(d->GetSyncObjectHandle(UINT64(UINT_PTR(&context))), 0x5Au);
    EXPECT_EQ(d->GetSyncObjectHandle(0), 0u);
    // The same record gives 0 at 0xB000F, so the handle is read from the context only for the
    // older interface.
    d->DdiInterface = 0xB000F;
    EXPECT_EQ(d->GetSyncObjectHandle(UINT64(UINT_PTR(&context))), 0u);

    alignas(8) BYTE object[128] = {};
    // Each candidate offset holds its own number, so the value returned names the place it was
    // read from.
    const UINT at72 = 72, at96 = 96, at112 = 112;
    std::memcpy(object + 72, &at72, 4);
    std::memcpy(object + 96, &at96, 4);
    std::memcpy(object + 112, &at112, 4);
    d->RuntimeCallbacks.hRTDevice = object;
    // The offset does not simply grow with the interface: it is 96 for the 10.x values, 72 at
    // 0xB000A, 96 again at 0xB000F and 112 from 0xB0010 on.
    const struct {
        UINT ddi, expected;
    } offsets[] = {{0xA0001, 96}, {0xA0002, 96}, {0xB000A, 72}, {0xB000F, 96}, {0xB0010, 112}, {0xB0027, 112}};
    for (const auto& c : offsets) {
        d->DdiInterface = c.ddi;
        EXPECT_EQ(d->GetRuntimeContextHandle(0, 0), c.expected) << std::hex << c.ddi;
    }
    d->RuntimeCallbacks.hRTDevice = nullptr;
    EXPECT_EQ(d->GetRuntimeContextHandle(0, 0), 0u);
}

// The resource calls on the resource's GPUs: the priority stops at the first failing GPU and
// is E_FAIL on no GPU; a GPU whose worker is behind the resource's last batch is busy without a
// driver call.
struct ResourceCalls {
    static inline std::vector<std::pair<UINT64, UINT64>> calls;  // {vendor device, resource}
    static inline HRESULT priorityAnswer = S_OK;
    static inline BOOL busyAnswer = FALSE;
    static HRESULT APIENTRY Priority(DXGI_DDI_ARG_SETRESOURCEPRIORITY* a) {
        calls.emplace_back(a->hDevice, a->hResource);
        EXPECT_EQ(a->Priority, 0x78000000u);
        return priorityAnswer;
    }
    static BOOL APIENTRY Busy(D3D10DDI_HDEVICE d, D3D10DDI_HRESOURCE r) {
        calls.emplace_back(UINT64(UINT_PTR(d.pDrvPrivate)), UINT64(UINT_PTR(r.pDrvPrivate)));
        return busyAnswer;
    }
};

TEST_F(RuntimeServicesTest, ResourceCallsReachTheResourcesGpus) {
    MgpuDevice10* d = Build();
    for (UINT g = 0; g < 2; ++g) {
        // The device handles 0xD0 and 0xD1 pair with the resource handles 0xA0 and 0xA1 below, so
        // a call that mixed up the GPUs would show in the recorded pairs.
        d->GpuDeviceHandles[g] = 0xD0 + g;
        d->GpuDxgiFuncs[g][3] = reinterpret_cast<void*>(&ResourceCalls::Priority);
        d->GpuDeviceFuncs[g][54] = reinterpret_cast<void*>(&ResourceCalls::Busy);
    }
    const ResourceOnGpus none = {0, {}, {}};
    // The mask 0x3 selects GPUs 0 and 1, followed by the resource's handle on each. The last
    // member, the last-use batches, starts at 0, so nothing is waited for yet.
    const ResourceOnGpus both = {0x3, {0xA0, 0xA1}, {}};
    using Calls = std::vector<std::pair<UINT64, UINT64>>;

    ResourceCalls::calls.clear();
    EXPECT_EQ(d->SetResourcePriority(none, 0x78000000u), E_FAIL);
    EXPECT_TRUE(ResourceCalls::calls.empty());
    EXPECT_EQ(d->SetResourcePriority(both, 0x78000000u), S_OK);
    EXPECT_EQ(ResourceCalls::calls, (Calls{{0xD0, 0xA0}, {0xD1, 0xA1}}));
    ResourceCalls::calls.clear();
    ResourceCalls::priorityAnswer = E_INVALIDARG;
    EXPECT_EQ(d->SetResourcePriority(both, 0x78000000u), E_INVALIDARG);
    EXPECT_EQ(ResourceCalls::calls, (Calls{{0xD0, 0xA0}}));
    // The answer is static and would otherwise stay a failure for later calls.
    ResourceCalls::priorityAnswer = S_OK;

    ResourceCalls::calls.clear();
    // The driver's answer stays FALSE throughout this test, so the TRUE further down can only come
    // from the queue check.
    EXPECT_FALSE(d->ResourceIsStagingBusy(both));
    EXPECT_EQ(ResourceCalls::calls, (Calls{{0xD0, 0xA0}, {0xD1, 0xA1}}));
    // GPU 1's worker has not run the batch that last used the resource.
    MtWorkerThread* worker = MtWorkerThread::Create(MtWorkerConfig::GpuMt10());
    ASSERT_NE(worker, nullptr);
    d->GpuMt.GpuQueues[1] = worker;
    ResourceOnGpus queued = both;
    // The open batch is still being filled and cannot have been run, so a resource last used in it
    // leaves GPU 1's worker behind.
    queued.LastUseBatch[1] = worker->OpenBatchId.load();
    ResourceCalls::calls.clear();
    EXPECT_TRUE(d->ResourceIsStagingBusy(queued));
    // GPU 0 has no worker here, so its driver is asked and says not busy; GPU 1 is then decided
    // without a call.
    EXPECT_EQ(ResourceCalls::calls, (Calls{{0xD0, 0xA0}}));
    // The queue is detached before the worker is destroyed, so the device is not left with a
    // pointer to it.
    d->GpuMt.GpuQueues[1] = nullptr;
    MtWorkerThread::Destroy(worker);
    // The handles were made up for this test and are cleared before the fixture tears the device
    // down.
    for (UINT64& h : d->GpuDeviceHandles) h = 0;
}

// A runtime holding 8 bytes of present data that reports its size to any smaller request.
struct PresentDataRuntime {
    static inline std::vector<std::pair<UINT, UINT>> calls;  // (kernel handle, size asked)
    static inline HRESULT secondAnswer = S_OK;
    static HRESULT APIENTRY Get(HANDLE, D3DDDI_GETRESOURCEPRESENTPRIVATEDRIVERDATA* q) {
        static const BYTE data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        calls.emplace_back(q->hResource, q->PrivateDriverDataSize);
        // The size field is both input and output, so the size asked for is saved before the real
        // size overwrites it.
        const UINT asked = q->PrivateDriverDataSize;
        q->PrivateDriverDataSize = sizeof data;
        if (asked < sizeof data) return S_OK;
        // The current call is already in the list, so a size above 1 means the second fetch. This
        // lets the size come back normally and only the fetch of the data fail.
        if (calls.size() > 1 && secondAnswer != S_OK) return secondAnswer;
        std::memcpy(q->pPrivateDriverData, data, sizeof data);
        return S_OK;
    }
};

// Slot 189: the runtime's present data of the resource's allocation; a size of 0 asks for the
// size, a smaller size takes the tail of the data (the head for an allocation list), and a
// failed second fetch leaves the caller's buffer alone.
TEST_F(RuntimeServicesTest, PresentDataSlotAnswersSizeTailAndHead) {
    MgpuDevice10* d = Build();
    kt_[49] = reinterpret_cast<void*>(&PresentDataRuntime::Get);
    MgpuResource10* r = MgpuResource10::MakeForOpen();
    ASSERT_NE(r, nullptr);
    MgpuAllocation10* a = MgpuAllocation10::Make(d, r);
    ASSERT_NE(a, nullptr);
    // This is the handle the runtime has to be asked about; the callback sees it in the query's
    // hResource field.
    a->SavedAllocationInfo.hAllocation = 0x4C0;
    r->CurrentAllocation = a;

    using Bytes = std::vector<BYTE>;
    struct Case {
        const char* name;
        UINT size;
        bool listForm;
        HRESULT secondAnswer;
        UINT result, sizeOut;
        Bytes buffer;  // the caller's 8 bytes afterwards
        std::vector<UINT> sizesAsked;
    };
    const Bytes untouched(8, 0xEE);
    // Asking for 3 of the 8 bytes takes two fetches: the first, with 3, brings back only the size
    // 8, and the second, with 8, brings the data. The tail then starts at byte 8 - 3 = 5, giving
    // 6, 7, 8, while a list gives 1, 2, 3. A query of 0 or a buffer of 8 is settled in one fetch.
    // On failure the size stays at the caller's 3.
    const Case cases[] = {
        {"size query", 0, false, S_OK, 0, 8, untouched, {0}},
        {"room for all", 8, false, S_OK, 0, 8, {1, 2, 3, 4, 5, 6, 7, 8}, {8}},
        {"tail", 3, false, S_OK, 0, 3, {6, 7, 8, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}, {3, 8}},
        {"head of a list", 3, true, S_OK, 0, 3, {1, 2, 3, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}, {3, 8}},
        {"second fetch fails", 3, false, E_FAIL, 1, 3, untouched, {3, 8}},
    };
    for (const Case& c : cases) {
        PresentDataRuntime::calls.clear();
        PresentDataRuntime::secondAnswer = c.secondAnswer;
        r->Desc.ResourceFlags = c.listForm ? UINT(kResFlagAllocationList) : 0u;
        Bytes buffer = untouched;
        UINT size = c.size;
        EXPECT_EQ(d->GetPresentPrivateData(r, buffer.data(), &size), c.result) << c.name;
        EXPECT_EQ(size, c.sizeOut) << c.name;
        EXPECT_EQ(buffer, c.buffer) << c.name;
        std::vector<UINT> asked;
        for (const auto& [handle, sz] : PresentDataRuntime::calls) {
            EXPECT_EQ(handle, 0x4C0u) << c.name;
            asked.push_back(sz);
        }
        EXPECT_EQ(asked, c.sizesAsked) << c.name;
    }
    kt_[49] = nullptr;
    UINT size = 8;
    Bytes buffer = untouched;
    EXPECT_EQ(d->GetPresentPrivateData(r, buffer.data(), &size), 1u);
    // The allocation is unlinked before it is destroyed, so the resource does not go into its own
    // destruction holding a dead pointer.
    r->CurrentAllocation = nullptr;
    a->Destroy();
    r->DeletingDestructor(1);
}


// The callback lock of the slots, with the lock forced (settings word 174): slot 134 calls the
// runtime without it, slots 165 and 187 and the waits and signals of slots 201 and 202 under
// it, except that word 175's skip mask exempts a wait or signal of an 11.0 device whose adapter
// is free threaded and whose application left extra threads on (or whose kernel driver is at
// least 0x2000).
TEST_F(RuntimeServicesTest, TheSlotsTakeTheCallbackLockByTheirRules) {
    struct Case {
        const char* name;
        UINT skipMask, ddi, caps, createFlags;
        bool kmd2000;
        bool waitLocked, signalLocked;
    };
    // Bit 0x40 of the mask exempts waits and 0x20 signals, so 0x60 asks for both. The middle rows
    // each break one condition while asking for both, and the lock comes back for both. The last
    // row keeps extra threads off but raises the kernel driver to 0x2000, which restores the
    // exemption.
    const Case cases[] = {
        {"no exemption asked", 0, 0xB0023, 1, 0, false, true, true},
        {"both exempted", 0x60, 0xB0023, 1, 0, false, false, false},
        {"only waits exempted", 0x40, 0xB0023, 1, 0, false, false, true},
        {"a 10.1 device", 0x60, 0xA0002, 1, 0, false, true, true},
        {"not free threaded", 0x60, 0xB0023, 0, 0, false, true, true},
        {"extra threads off", 0x60, 0xB0023, 1, 0x10, false, true, true},
        {"extra threads off, kernel 0x2000", 0x60, 0xB0023, 1, 0x10, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        MgpuDevice10* d = Build(c.ddi);
        SetWord(MgpuSettings::ForceCallbackLock, 1);
        SetWord(MgpuSettings::CallbackLockSkipMask, c.skipMask);
        adapter_.ThreadingCaps = c.caps;
        d->CreateFlags = c.createFlags;
        if (c.kmd2000) {
            adapter_.Info.Flags |= kInfoFlagInterfaceVersion;
            adapter_.Info.KmdInterfaceVersion = 0x2000;
        }
        Recorder::runtime.clear();
        BYTE trailer[64] = {};
        BYTE data[8] = {};
        d->AllocateWithPrivateHeader(5, data, sizeof data, trailer, sizeof trailer);
        const MgpuEscapeRequest escape = {data, sizeof data, 0, 0};
        d->Escape(&escape);
        d->WaitForSynchronizationObject(7, 0);
        d->SignalSynchronizationObject(7, 0);
        // The checks below go by position, so the four slots have to make exactly one runtime call
        // each, in the order they were called.
        ASSERT_EQ(Recorder::runtime.size(), 4u);
        EXPECT_EQ(Recorder::runtime[0].index, 0u);
        EXPECT_FALSE(Recorder::runtime[0].locked) << "slot 134";
        EXPECT_EQ(Recorder::runtime[1].index, 9u);
        EXPECT_TRUE(Recorder::runtime[1].locked) << "slot 165";
        EXPECT_EQ(Recorder::runtime[2].index, 18u);
        EXPECT_EQ(Recorder::runtime[2].locked, c.waitLocked) << "slot 201";
        EXPECT_EQ(Recorder::runtime[3].index, 19u);
        EXPECT_EQ(Recorder::runtime[3].locked, c.signalLocked) << "slot 202";
        TearDown();
        device_ = nullptr;
    }
}

// While another thread holds CallbackLock, a forced-lock escape (slot 165) waits for it, and an
// allocation with a private header (slot 134) does not.
TEST_F(RuntimeServicesTest, AHeldCallbackLockHoldsTheEscapeButNotTheHeaderAllocation) {
    MgpuDevice10* d = Build();
    SetWord(MgpuSettings::ForceCallbackLock, 1);
    std::atomic<bool> held{false}, release{false};
    // The lock has to be held by another thread: a critical section lets its owner enter again, so
    // holding it here would not make a call from this thread wait.
    std::thread holder([&] {
        EnterCriticalSection(&d->CallbackLock);
        // Set only after the lock has been entered, so once the main thread sees it the lock is
        // surely taken.
        held = true;
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        LeaveCriticalSection(&d->CallbackLock);
    });
    while (!held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    BYTE trailer[64] = {};
    BYTE data[8] = {};
    std::atomic<bool> allocated{false}, escaped{false};
    std::thread allocator([&] {
        d->AllocateWithPrivateHeader(5, data, sizeof data, trailer, sizeof trailer);
        allocated = true;
    });
    // The holder has not been released yet, so this join returns only if the allocation got
    // through without the lock; otherwise the test would hang here.
    allocator.join();
    EXPECT_TRUE(allocated.load());
    std::thread escaper([&] {
        const MgpuEscapeRequest escape = {data, sizeof data, 0, 0};
        d->Escape(&escape);
        escaped = true;
    });
    // The pause gives the escape time to go wrong. A slow machine cannot make a correct run fail,
    // because the escape cannot finish while the lock is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(escaped.load());
    // The release has to come before the joins, since the escape is waiting for the lock and the
    // holder for this flag.
    release = true;
    escaper.join();
    holder.join();
    EXPECT_TRUE(escaped.load());
}

// Slot 134 seals the caller's 64-byte trailer with the header word and its checksum and hands
// the runtime one allocation of the private data behind it; a block shorter than a trailer is
// refused before anything is written or asked.
TEST_F(RuntimeServicesTest, TheHeaderAllocationSealsTheTrailerAndAsksForOneAllocation) {
    MgpuDevice10* d = Build();
    static D3DDDICB_ALLOCATE seen;
    static D3DDDI_ALLOCATIONINFO seenInfo;
    static unsigned calls;
    // The counter is static, so it is reset for a repeated run in the same process.
    calls = 0;
    kt_[0] = reinterpret_cast<void*>(+[](HANDLE, D3DDDICB_ALLOCATE* a) -> HRESULT {
        ++calls;
        seen = *a;
        // The allocation record is copied separately because the outer record holds only a pointer
        // to it, and copied before the handle is written into it.
        seenInfo = a->pAllocationInfo[0];
        a->pAllocationInfo[0].hAllocation = 0x4242;
        return S_OK;
    });
    UINT trailer[16];
    // Each word starts with its own value, so a change made by the sealing can be told from a word
    // left alone, as with word 1 below.
    for (UINT i = 0; i < 16; ++i) trailer[i] = 0x100 + i;
    BYTE data[24] = {1, 2, 3};
    EXPECT_EQ(d->AllocateWithPrivateHeader(0x77, data, sizeof data, trailer, sizeof trailer), 0x4242u);
    EXPECT_EQ(trailer[0], 0x77u);
    UINT sum = 0;
    // The sum is taken over the trailer as sealed, with the checksum word counted as 0. Word 0
    // adds 0x77 ^ 0 = 0x77, word 1 adds 0x101 ^ 1 = 0x100, and word 3 still adds its index, 0 ^ 3
    // = 3.
    for (UINT i = 0; i < 16; ++i) sum += (i == 3 ? 0u : trailer[i]) ^ i;
    EXPECT_EQ(trailer[3], sum);
    EXPECT_EQ(trailer[1], 0x101u);
    EXPECT_EQ(calls, 1u);
    EXPECT_EQ(seen.pPrivateDriverData, trailer);
    EXPECT_EQ(seen.PrivateDriverDataSize, sizeof trailer);
    EXPECT_EQ(seen.hResource, nullptr);
    EXPECT_EQ(seen.NumAllocations, 1u);
    EXPECT_EQ(seenInfo.pPrivateDriverData, data);
    EXPECT_EQ(seenInfo.PrivateDriverDataSize, sizeof data);

    // Fifteen words are 60 bytes, one word short of a trailer. The unchanged first word and call
    // count show that the refusal comes before both the sealing and the request.
    UINT shortBlock[15] = {};
    EXPECT_EQ(d->AllocateWithPrivateHeader(0x77, data, sizeof data, shortBlock, sizeof shortBlock), 0u);
    EXPECT_EQ(shortBlock[0], 0u);
    EXPECT_EQ(calls, 1u);
    // A failed runtime call gives 0 in place of a handle, the same answer as for a short block.
    kt_[0] = reinterpret_cast<void*>(+[](HANDLE, D3DDDICB_ALLOCATE*) -> HRESULT { return E_OUTOFMEMORY; });
    EXPECT_EQ(d->AllocateWithPrivateHeader(0x77, data, sizeof data, trailer, sizeof trailer), 0u);
}

}  // namespace
}  // namespace tdn
