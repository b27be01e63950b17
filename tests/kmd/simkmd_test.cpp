// The simulated kernel-mode driver on its own: packet checks, adapter information and the
// synchronisation objects, reached through gdi32's exports as the module reaches them.
#include "simkmd/simkmd.h"

#include "win32/machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace {

// Looks a gdi32 export up by name on each call and casts it to the caller's pointer type. The
// detour through void (*)() is the generic function-pointer type that compilers accept without a
// mismatched-cast warning.
template <typename Fn>
Fn Thunk(const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("gdi32.dll"), name)));
}

// Offsets are in bytes, not words, and unchecked: offset + 4 must lie within the vector. The
// memcpy keeps the access valid whatever the alignment, and Word reads back the same way.
void PutWord(std::vector<uint8_t>& bytes, size_t offset, UINT32 v) { std::memcpy(bytes.data() + offset, &v, sizeof v); }
UINT32 Word(const std::vector<uint8_t>& bytes, size_t offset) {
    UINT32 v;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}

// Gives each test a freshly reset driver with one open adapter and one device, and wraps the
// thunks the tests call repeatedly. The fixture has no TearDown: what a test leaves open goes with
// the Reset in the next SetUp.
class SimKmdTest : public ::testing::Test {
protected:
    // The resets come before the open and create calls, so the two handles belong to this test's
    // state and are entry 0 in the driver's handle records. A failed ASSERT here makes gtest skip
    // the test body, so no test runs with a zero handle.
    void SetUp() override {
        tdnwin32::ResetMachine();
        simkmd::Install();
        simkmd::Reset();
        D3DKMT_OPENADAPTERFROMGDIDISPLAYNAME open = {};
        const char16_t name[] = u"\\\\.\\DISPLAY1";
        // sizeof name covers the terminating zero as well, so the device name arrives as a
        // complete string.
        std::memcpy(open.DeviceName, name, sizeof name);
        ASSERT_EQ(Thunk<PFND3DKMT_OPENADAPTERFROMGDIDISPLAYNAME>("D3DKMTOpenAdapterFromGdiDisplayName")(&open),
                  STATUS_SUCCESS);
        adapter_ = open.hAdapter;
        D3DKMT_CREATEDEVICE create = {};
        create.hAdapter = adapter_;
        ASSERT_EQ(Thunk<PFND3DKMT_CREATEDEVICE>("D3DKMTCreateDevice")(&create), STATUS_SUCCESS);
        device_ = create.hDevice;
    }

    // Sends the packet in place: the driver writes its status and answers into the caller's
    // vector. The size is passed separately from packet.size() so that a test can declare fewer
    // bytes than it holds.
    NTSTATUS Escape(std::vector<uint8_t>& packet, UINT32 size) {
        D3DKMT_ESCAPE e = {};
        e.hAdapter = adapter_;
        e.hDevice = device_;
        e.Type = D3DKMT_ESCAPE_DRIVERPRIVATE;
        e.pPrivateDriverData = packet.data();
        e.PrivateDriverDataSize = size;
        return Thunk<PFND3DKMT_ESCAPE>("D3DKMTEscape")(&e);
    }

    // Returns the handle alone. Tests that need what the driver writes back into Info, such as a
    // shared handle or a CPU address, fill in the create structure themselves. The check is EXPECT
    // because gtest's ASSERT macros cannot be used in a function that returns a value.
    D3DKMT_HANDLE CreateSync(D3DDDI_SYNCHRONIZATIONOBJECTINFO2 info) {
        D3DKMT_CREATESYNCHRONIZATIONOBJECT2 create = {};
        create.hDevice = device_;
        create.Info = info;
        EXPECT_EQ(Thunk<PFND3DKMT_CREATESYNCHRONIZATIONOBJECT2>("D3DKMTCreateSynchronizationObject2")(&create),
                  STATUS_SUCCESS);
        return create.hSyncObject;
    }

    // Blocks the calling thread until the object can be acquired or the driver gives up on the
    // wait. The fence value matters for fences; the semaphore and mutex calls leave it at 0.
    static NTSTATUS Wait(D3DKMT_HANDLE sync, UINT64 fence = 0) {
        D3DKMT_WAITFORSYNCHRONIZATIONOBJECT2 wait = {};
        wait.ObjectCount = 1;
        wait.ObjectHandleArray[0] = sync;
        wait.Fence.FenceValue = fence;
        return Thunk<PFND3DKMT_WAITFORSYNCHRONIZATIONOBJECT2>("D3DKMTWaitForSynchronizationObject2")(&wait);
    }

    static NTSTATUS Signal(D3DKMT_HANDLE sync, UINT64 fence = 0) {
        D3DKMT_SIGNALSYNCHRONIZATIONOBJECT2 signal = {};
        signal.ObjectCount = 1;
        signal.ObjectHandleArray[0] = sync;
        signal.Fence.FenceValue = fence;
        return Thunk<PFND3DKMT_SIGNALSYNCHRONIZATIONOBJECT2>("D3DKMTSignalSynchronizationObject2")(&signal);
    }

    // Runs `wait` on a thread, checks that it is still blocked once the driver holds it, then
    // runs `release` and returns the wait's result.
    static NTSTATUS BlockedUntil(const std::function<NTSTATUS()>& wait, const std::function<void()>& release) {
        // Read by the test thread while the waiter may still be running, hence atomic. The plain
        // result needs no such care, because it is read after join, which orders the waiter's
        // write before the read.
        std::atomic<bool> done{false};
        NTSTATUS result = STATUS_PENDING;
        std::thread waiter([&] {
            result = wait();
            done = true;
        });
        while (simkmd::BlockedWaiters() == 0) std::this_thread::yield();
        // An EXPECT rather than an early exit: the release and the join below must still run,
        // since destroying a joinable std::thread terminates the process. The loop above ends when
        // the driver reports a blocked waiter, so `wait` has to be a call that really blocks.
        EXPECT_FALSE(done.load());
        release();
        waiter.join();
        return result;
    }

    // Both handles are opened by SetUp. The device is created on this adapter, and Escape passes
    // the two together.
    D3DKMT_HANDLE adapter_ = 0;
    D3DKMT_HANDLE device_ = 0;
};

// A well-formed packet of the module's form: 16 input and 32 output bytes.
std::vector<uint8_t> GoodPacket() {
    // The input length stands at byte 204 and the input starts at 208. The output length follows
    // the input at 208 + input length, and the output comes after that. Here 208 + 16 = 224 holds
    // the output length 32, the output runs from 228 to 260, and 212 + 16 + 32 = 260 is the whole
    // packet.
    std::vector<uint8_t> p(212 + 16 + 32, 0);
    PutWord(p, 0, 2);
    PutWord(p, 4, 0x10002);
    PutWord(p, 72, UINT32(p.size()));
    PutWord(p, 76, 128);
    PutWord(p, 80, 0x10000);
    PutWord(p, 84, simkmd::kEscapeGpuState);
    PutWord(p, 88, 2);
    // The status word. It starts with a marker value so that a test can tell a status written by
    // the driver from a packet that was never touched.
    PutWord(p, 148, 0xEEEEEEEE);
    PutWord(p, 204, 16);
    PutWord(p, 208, 16);
    // The sub-code is the second input word, at 208 + 4.
    PutWord(p, 212, simkmd::kSubCodeGpuAvailability);
    PutWord(p, 224, 32);
    PutWord(p, 228, 32);
    return p;
}

TEST_F(SimKmdTest, MalformedPacketsAreRefusedAndLeftUntouched) {
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> mutate;
        // How many bytes fewer than the vector holds are declared to the driver; 0 declares the
        // full size.
        UINT32 sizeLess;
    };
    // Each case breaks one framing rule. An input length of 0xFFFFFFF0 added to 212 in 32 bits
    // wraps to 196, which would seem to fit, so the check must not wrap. An output length of 33
    // ends at 228 + 33 = 261, one byte past the packet. The last case declares 260 - 60 = 200
    // bytes and sets the size word to match, so just the header length is at fault.
    const Case cases[] = {
        {"word 0", [](auto& p) { PutWord(p, 0, 3); }, 0},
        {"word 4", [](auto& p) { PutWord(p, 4, 0x10001); }, 0},
        {"word 76", [](auto& p) { PutWord(p, 76, 127); }, 0},
        {"word 80", [](auto& p) { PutWord(p, 80, 0); }, 0},
        {"size word", [](auto& p) { PutWord(p, 72, UINT32(p.size()) - 1); }, 0},
        {"input beyond the packet", [](auto& p) { PutWord(p, 204, 0xFFFFFFF0u); }, 0},
        {"output beyond the packet", [](auto& p) { PutWord(p, 224, 33); }, 0},
        {"shorter than the header", [](auto& p) { PutWord(p, 72, 200); }, UINT32(212 + 16 + 32 - 200)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> packet = GoodPacket();
        c.mutate(packet);
        // Copied after the mutation, so the comparison proves that a refusal writes nothing, not
        // even the status word at 148.
        const std::vector<uint8_t> sent = packet;
        EXPECT_EQ(Escape(packet, UINT32(packet.size()) - c.sizeLess), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(packet, sent);
    }

    // Both size-word forms of well-formed packets are served.
    for (UINT32 bias : {0u, 76u}) {
        std::vector<uint8_t> packet = GoodPacket();
        // The size word may hold the full size, 260, or the size less 76, which is 184. The 259
        // among the malformed cases is neither.
        PutWord(packet, 72, UINT32(packet.size()) - bias);
        EXPECT_EQ(Escape(packet, UINT32(packet.size())), STATUS_SUCCESS);
        EXPECT_EQ(Word(packet, 148), simkmd::kStatusServed);
        EXPECT_EQ(Word(packet, 232), 4u);  // output word 1: the availability answer
    }
}

TEST_F(SimKmdTest, AdapterInformationByRequestSize) {
    std::vector<uint8_t> block(2400);
    // 13 is odd, so any 256 neighbouring bytes are all different, and a block copied to a shifted
    // offset would not compare equal.
    for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i * 13 + 1);
    std::vector<uint8_t> form(2400 + 608, 0x77);
    simkmd::SetAdapterInfoBlock(block);
    auto query = Thunk<PFND3DKMT_QUERYADAPTERINFO>("D3DKMTQueryAdapterInfo");
    struct Case {
        UINT32 size;
        bool withForm;
        NTSTATUS result;
    };
    // The order matters: the form stays set once installed, so the case that uses it comes last.
    // 2399 is one byte short of the block, while 3008 is the block plus 608 bytes and equals the
    // size of the form.
    const Case cases[] = {
        {2399, false, STATUS_BUFFER_TOO_SMALL}, {2400, false, STATUS_SUCCESS}, {3008, false, STATUS_SUCCESS},
        {3008, true, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.withForm ? " with form" : ""));
        if (c.withForm) simkmd::SetAdapterInfoForm(0, form);
        std::vector<uint8_t> buffer(c.size, 0xEE);
        D3DKMT_QUERYADAPTERINFO q = {adapter_, KMTQAITYPE_UMDRIVERPRIVATE, buffer.data(), c.size};
        EXPECT_EQ(query(&q), c.result);
        // The 0xEE fill remains the expectation for the refused request: a buffer that is too
        // small must come back unchanged.
        std::vector<uint8_t> expected(c.size, 0xEE);
        if (c.withForm) {
            expected = form;
        } else if (c.result == STATUS_SUCCESS) {
            // Without a form, a larger buffer gets the block first and zeros behind it; for 3008
            // bytes that is 2400 bytes of block and 608 zeros.
            expected.assign(c.size, 0);
            std::copy(block.begin(), block.end(), expected.begin());
        }
        EXPECT_EQ(buffer, expected);
    }
}

TEST_F(SimKmdTest, WaitsBlockUntilTheObjectIsSignalled) {
    D3DDDI_SYNCHRONIZATIONOBJECTINFO2 fence = {};
    fence.Type = D3DDDI_FENCE;
    fence.Fence.FenceValue = 1;
    const D3DKMT_HANDLE f = CreateSync(fence);
    EXPECT_EQ(Wait(f, 1), STATUS_SUCCESS);  // already reached
    EXPECT_EQ(BlockedUntil([&] { return Wait(f, 3); }, [&] { EXPECT_EQ(Signal(f, 3), STATUS_SUCCESS); }),
              STATUS_SUCCESS);
    // The fence now holds the signalled value 3; waiting on it did not consume anything.
    EXPECT_EQ(simkmd::FenceValue(f), 3u);

    D3DDDI_SYNCHRONIZATIONOBJECTINFO2 semaphore = {};
    semaphore.Type = D3DDDI_SEMAPHORE;
    semaphore.Semaphore.MaxCount = 2;
    semaphore.Semaphore.InitialCount = 1;
    const D3DKMT_HANDLE s = CreateSync(semaphore);
    // The count goes from 1 to 0, so the next wait has to block until a signal adds one.
    EXPECT_EQ(Wait(s), STATUS_SUCCESS);  // takes the one count
    EXPECT_EQ(BlockedUntil([&] { return Wait(s); }, [&] { EXPECT_EQ(Signal(s), STATUS_SUCCESS); }), STATUS_SUCCESS);

    D3DDDI_SYNCHRONIZATIONOBJECTINFO2 mutex = {};
    mutex.Type = D3DDDI_SYNCHRONIZATION_MUTEX;
    mutex.SynchronizationMutex.InitialState = TRUE;  // owned
    mutex.Flags.Shared = 1;
    // Created directly rather than through CreateSync, because the shared handle comes back in
    // create.Info and is needed to open the second handle.
    D3DKMT_CREATESYNCHRONIZATIONOBJECT2 create = {};
    create.hDevice = device_;
    create.Info = mutex;
    ASSERT_EQ(Thunk<PFND3DKMT_CREATESYNCHRONIZATIONOBJECT2>("D3DKMTCreateSynchronizationObject2")(&create),
              STATUS_SUCCESS);
    D3DKMT_OPENSYNCHRONIZATIONOBJECT open = {};
    open.hSharedHandle = create.Info.SharedHandle;
    ASSERT_EQ(Thunk<PFND3DKMT_OPENSYNCHRONIZATIONOBJECT>("D3DKMTOpenSynchronizationObject")(&open), STATUS_SUCCESS);
    EXPECT_NE(open.hSyncObject, create.hSyncObject);
    // Released through one handle, acquired through the other: one object.
    EXPECT_EQ(BlockedUntil([&] { return Wait(open.hSyncObject); }, [&] { Signal(create.hSyncObject); }),
              STATUS_SUCCESS);
    // Fence, semaphore and mutex: the mutex counts once although two handles refer to it.
    EXPECT_EQ(simkmd::LiveSyncObjects(), 3u);

    // A reset releases a waiter that nothing would signal.
    EXPECT_EQ(BlockedUntil([&] { return Wait(f, 100); }, [] { simkmd::Reset(); }), STATUS_DEVICE_REMOVED);
    EXPECT_EQ(simkmd::LiveSyncObjects(), 0u);
}

TEST_F(SimKmdTest, MonitoredFenceShowsItsValueAtTheCpuAddress) {
    D3DKMT_CREATESYNCHRONIZATIONOBJECT2 create = {};
    create.hDevice = device_;
    create.Info.Type = D3DDDI_MONITORED_FENCE;
    create.Info.MonitoredFence.InitialFenceValue = 5;
    ASSERT_EQ(Thunk<PFND3DKMT_CREATESYNCHRONIZATIONOBJECT2>("D3DKMTCreateSynchronizationObject2")(&create),
              STATUS_SUCCESS);
    // The address stays valid for the later reads and follows the fence: it shows 5 at first and 9
    // after the signal, without being fetched again.
    auto* cpu = static_cast<const UINT64*>(create.Info.MonitoredFence.FenceValueCPUVirtualAddress);
    ASSERT_NE(cpu, nullptr);
    EXPECT_EQ(*cpu, 5u);
    EXPECT_EQ(Wait(create.hSyncObject, 5), STATUS_SUCCESS);
    EXPECT_EQ(BlockedUntil([&] { return Wait(create.hSyncObject, 9); },
                           [&] { EXPECT_EQ(Signal(create.hSyncObject, 9), STATUS_SUCCESS); }),
              STATUS_SUCCESS);
    EXPECT_EQ(*cpu, 9u);
    EXPECT_EQ(simkmd::FenceValue(create.hSyncObject), 9u);
    // Signalling a lower value succeeds but leaves the fence at 9.
    EXPECT_EQ(Signal(create.hSyncObject, 4), STATUS_SUCCESS);  // no rewind without the flag
    EXPECT_EQ(*cpu, 9u);
}

TEST_F(SimKmdTest, DestroyedDeviceTakesItsObjectsAndHandlesAreCheckedOnce) {
    D3DDDI_SYNCHRONIZATIONOBJECTINFO2 fence = {};
    fence.Type = D3DDDI_FENCE;
    const D3DKMT_HANDLE f = CreateSync(fence);
    D3DKMT_DESTROYDEVICE destroy = {device_};
    auto destroyDevice = Thunk<PFND3DKMT_DESTROYDEVICE>("D3DKMTDestroyDevice");
    EXPECT_EQ(destroyDevice(&destroy), STATUS_SUCCESS);
    EXPECT_EQ(destroyDevice(&destroy), STATUS_INVALID_HANDLE);
    // The fence started at 0 and the wait asks for 0, so a live fence would let it through at
    // once. The error therefore shows that the object went with its device.
    EXPECT_EQ(Wait(f), STATUS_INVALID_HANDLE);
    D3DKMT_CLOSEADAPTER close = {adapter_};
    auto closeAdapter = Thunk<PFND3DKMT_CLOSEADAPTER>("D3DKMTCloseAdapter");
    EXPECT_EQ(closeAdapter(&close), STATUS_SUCCESS);
    EXPECT_EQ(closeAdapter(&close), STATUS_INVALID_HANDLE);
    // The second destroy, the wait on the dead fence and the second close make three. The refused
    // repeats do not add to closeCalls, which stays at 1 for each handle.
    EXPECT_EQ(simkmd::BadHandleCalls(), 3u);
    EXPECT_EQ(simkmd::AdapterHandles().at(0).closeCalls, 1u);
    EXPECT_EQ(simkmd::DeviceHandles().at(0).closeCalls, 1u);
}

}  // namespace

namespace {

// The policy's escape as its sender must build it: 348 zero bytes with its words set.
// The GPU-availability query of a device's monitor (request kind 1) is also read with the size
// word 16; its answers come from the script first; the kind-1 application-state registration
// leaves the two move events with the driver, which signals either on request.
TEST_F(SimKmdTest, TheMonitorsQueryAndRegistrationAreServed) {
    // The size word 16 is accepted for the availability sub-code alone, and 17 shows that it is an
    // exact value rather than a minimum. The buffer is 260 bytes in each case, so the word differs
    // from the real size on purpose.
    const struct {
        UINT32 sizeWord, subCode;
        bool served;
    } sizes[] = {
        {260, simkmd::kSubCodeGpuAvailability, true}, {184, simkmd::kSubCodeGpuAvailability, true},
        {16, simkmd::kSubCodeGpuAvailability, true},  {17, simkmd::kSubCodeGpuAvailability, false},
        {16, simkmd::kSubCodeAppState, false},
    };
    for (const auto& c : sizes) {
        SCOPED_TRACE(c.sizeWord);
        std::vector<uint8_t> p = GoodPacket();
        PutWord(p, 72, c.sizeWord);
        PutWord(p, 88, 1);
        PutWord(p, 212, c.subCode);
        EXPECT_EQ(simkmd::ServeEscape(0, p.data(), UINT(p.size())) == STATUS_SUCCESS, c.served);
    }
    // Three of the five packets were served, and the refused ones are not counted.
    EXPECT_EQ(simkmd::GpuAvailabilityQueries(), 3u);

    simkmd::SetGpuAvailability(4);
    simkmd::ScriptGpuAvailability({12, 20});
    std::vector<UINT32> answers;
    for (int i = 0; i < 3; ++i) {
        std::vector<uint8_t> p = GoodPacket();
        ASSERT_EQ(simkmd::ServeEscape(0, p.data(), UINT(p.size())), STATUS_SUCCESS);
        answers.push_back(Word(p, 232));
    }
    // The two scripted answers are used up in order, then the fixed answer 4 returns.
    EXPECT_EQ(answers, (std::vector<UINT32>{12, 20, 4}));

    // The registration: 336 input bytes, the events after the marker 320, the application's
    // record (GPU mask at its +184) after them.
    HANDLE events[2] = {CreateEventA(nullptr, FALSE, FALSE, nullptr), CreateEventA(nullptr, FALSE, FALSE, nullptr)};
    std::vector<uint8_t> r(212 + 336 + 36, 0);
    // The first 212 bytes are reused, which includes the first input word; the lengths, size word
    // and sub-code are then overwritten for the longer input.
    const std::vector<uint8_t> head = GoodPacket();
    std::copy(head.begin(), head.begin() + 212, r.begin());
    PutWord(r, 72, UINT32(r.size()));
    PutWord(r, 204, 336);
    PutWord(r, 212, simkmd::kSubCodeAppState);
    PutWord(r, 224, 320);
    // Widened to 64 bits first, so that the 8-byte copies are right even where a HANDLE is
    // narrower.
    const UINT64 e0 = UINT64(uintptr_t(events[0])), e1 = UINT64(uintptr_t(events[1]));
    std::memcpy(r.data() + 232, &e0, 8);
    std::memcpy(r.data() + 240, &e1, 8);
    PutWord(r, 248 + 184, 2);
    // The output length follows the input: 208 + 336 = 544. The output then takes bytes 548 to
    // 584, the end of the packet.
    PutWord(r, 208 + 336, 36);
    // Before the registration the driver has no event to signal and says so.
    EXPECT_EQ(simkmd::SignalMoveEvent(0), false);
    ASSERT_EQ(simkmd::ServeEscape(0, r.data(), UINT(r.size())), STATUS_SUCCESS);
    UINT mask = 0;
    EXPECT_EQ(simkmd::AppStateRegistrations(&mask), 1u);
    EXPECT_EQ(mask, 2u);
    for (unsigned g = 0; g < 2; ++g) {
        SCOPED_TRACE(g);
        EXPECT_EQ(simkmd::MoveEvent(g), g == 0 ? e0 : e1);
        EXPECT_TRUE(simkmd::SignalMoveEvent(g));
        EXPECT_EQ(WaitForSingleObject(events[g], 0), WAIT_OBJECT_0);
        // The events are auto-reset, so the successful wait above consumes the signal. That is why
        // event 0 is unsignalled again when the second round checks it.
        EXPECT_EQ(WaitForSingleObject(events[1 - g], 0), WAIT_TIMEOUT);
    }
    // The driver drops its event handles here, before they are closed below.
    simkmd::Reset();
    EXPECT_EQ(simkmd::MoveEvent(0), 0u);
    for (HANDLE e : events) CloseHandle(e);
}

// A held escape waits, unserved, while other escapes are served; the release serves it, and a
// hold is met once only.
TEST_F(SimKmdTest, AHeldEscapeWaitsUntilReleasedWhileOthersAreServed) {
    simkmd::HoldNextEscape(simkmd::kEscapeGpuState, simkmd::kSubCodeGpuAvailability);
    std::vector<uint8_t> held = GoodPacket();
    std::atomic<bool> done{false};
    NTSTATUS result = STATUS_PENDING;
    std::thread caller([&] {
        result = Escape(held, UINT32(held.size()));
        done = true;
    });
    // Waits until the driver has taken the held escape; the checks that follow mean nothing before
    // that point.
    ASSERT_TRUE(simkmd::WaitForHeldEscape(5000));
    std::vector<uint8_t> other = GoodPacket();
    PutWord(other, 212, simkmd::kSubCodeAppState);
    Escape(other, UINT32(other.size()));
    // The count shows that the other escape got through, since its return value is not looked at.
    EXPECT_EQ(simkmd::AppStateRegistrations(), 1u);
    EXPECT_FALSE(done.load());
    // The answer word is still 0, so the driver has not begun to fill in the held packet.
    EXPECT_EQ(Word(held, 232), 0u);
    simkmd::ReleaseHeldEscapes();
    caller.join();
    EXPECT_EQ(result, STATUS_SUCCESS);
    EXPECT_EQ(Word(held, 232), 4u);
    // The next one of the same kind goes through.
    std::vector<uint8_t> next = GoodPacket();
    EXPECT_EQ(Escape(next, UINT32(next.size())), STATUS_SUCCESS);
    // The hold was used up by the first escape, so nothing is waiting now; the timeout of 0 asks
    // without blocking.
    EXPECT_FALSE(simkmd::WaitForHeldEscape(0));
}

std::vector<uint8_t> PolicyPacket() {
    std::vector<uint8_t> p(348, 0);
    // Pairs of word index and value, so index 51 is byte 204. The input length is 64, which puts
    // the output length 72 at byte 208 + 64 = 272, index 68, and 212 + 64 + 72 = 348. The size
    // word at index 18 uses the shorter form, 348 - 76 = 272.
    const std::pair<size_t, UINT32> words[] = {{0, 2},      {1, 0x10002},   {18, 272}, {19, 128}, {20, 0x10000},
                                               {21, 0x1002703}, {22, 3}, {51, 64},  {52, 3},   {53, 1},
                                               {54, 1},     {68, 72}};
    for (const auto& [index, value] : words) PutWord(p, 4 * index, value);
    return p;
}

}  // namespace

TEST_F(SimKmdTest, ThePolicyEscapeIsServedWordForWordRefusedOnRequestAndCounted) {
    {
        std::vector<uint8_t> packet = PolicyPacket();
        EXPECT_EQ(Escape(packet, 348), STATUS_SUCCESS);
        EXPECT_EQ(Word(packet, 148), simkmd::kStatusServed);
    }
    // The runtime's escape callback reaches the same answer.
    std::vector<uint8_t> viaRuntime = PolicyPacket();
    EXPECT_EQ(simkmd::ServeEscape(0, viaRuntime.data(), 348), STATUS_SUCCESS);

    struct Case {
        const char* name;
        // An index in 32-bit words, multiplied by 4 for PutWord.
        size_t word;
        UINT32 value;
    };
    // The framing stays valid in these cases; even the output length 64 still fits the packet.
    // What is refused is the content, including a nonzero word in the input tail or in the output
    // area.
    const Case cases[] = {
        {"request kind", 22, 2}, {"first input word", 52, 2},  {"third input word", 54, 0},
        {"input tail", 60, 1},   {"output bytes", 68, 64},     {"output byte", 80, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> packet = PolicyPacket();
        PutWord(packet, 4 * c.word, c.value);
        EXPECT_EQ(Escape(packet, 348), STATUS_INVALID_PARAMETER);
        // Unlike a malformed packet, which is left untouched, a well-framed but wrong request gets
        // a status written into it, although the call returns the same error.
        EXPECT_EQ(Word(packet, 148), simkmd::kStatusBadRequest);
    }
    // The two served packets and the six refused ones are counted alike, which gives 8.
    EXPECT_EQ(simkmd::PolicyInitEscapes(), 2u + std::size(cases));

    simkmd::RefusePolicyInitEscape(true, STATUS_NO_MEMORY);
    std::vector<uint8_t> refused = PolicyPacket();
    EXPECT_EQ(Escape(refused, 348), STATUS_NO_MEMORY);
    simkmd::ClearLog();
    // The escape refused on request counts too, giving 9, and clearing the log leaves the counter
    // alone. Reset, further down, is what sets it back to 0.
    EXPECT_EQ(simkmd::PolicyInitEscapes(), 3u + std::size(cases));
    simkmd::RefusePolicyInitEscape(false);
    std::vector<uint8_t> again = PolicyPacket();
    EXPECT_EQ(Escape(again, 348), STATUS_SUCCESS);

    simkmd::Reset();
    EXPECT_EQ(simkmd::PolicyInitEscapes(), 0u);
}
