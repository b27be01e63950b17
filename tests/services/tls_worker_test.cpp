#include "base/heap.h"
#include "base/tls_slot.h"
#include "base/worker_thread.h"
#include "../common/test_platform.h"

#include <gtest/gtest.h>

#include <atomic>

namespace tdn {
namespace {

#if !defined(_WIN32)  // slot counts and injected failures are the stand-in machine's
// The reset gives each test fresh counters, and clearing failures keeps an unused injected one
// from reaching the next test.
class TlsSlotTest : public ::testing::Test {
protected:
    void SetUp() override { tdnwin32::ResetMachine(); }
    void TearDown() override { tdnwin32::ClearFailures(); }
};

// ---- Thread-local slots -------------------------------------------------------------------

TEST_F(TlsSlotTest, OwnedSlotsFreeTheirIndexBorrowedNever) {
    struct Case {
        const char* name;
        bool borrowed;
        unsigned freesOnRelease;
    };
    for (const Case& c : {Case{"owned", false, 1}, Case{"borrowed", true, 0}}) {
        SCOPED_TRACE(c.name);
        // The borrowed index is allocated before the count is read, so it belongs to the baseline.
        // The count after release must then equal inUse in both cases: an owned index has come and
        // gone, a borrowed one is still allocated.
        DWORD vendorIndex = c.borrowed ? TlsAlloc() : TLS_OUT_OF_INDEXES;
        unsigned inUse = tdnwin32::TlsSlotsInUse();
        TlsSlot* slot = c.borrowed ? WrapTlsSlot(vendorIndex) : CreateTlsSlot();
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(slot->Owned, c.borrowed ? 0u : 1u);
        EXPECT_NE(slot->Index, TLS_OUT_OF_INDEXES);
        if (c.borrowed) {
            EXPECT_EQ(slot->Index, vendorIndex);
        }
        // The index must work with the plain Windows calls, not just through the slot object.
        EXPECT_TRUE(TlsSetValue(slot->Index, slot));
        EXPECT_EQ(TlsGetValue(slot->Index), slot);

        unsigned frees = tdnwin32::TlsFreeCalls();
        ReleaseTlsSlot(slot);
        EXPECT_EQ(tdnwin32::TlsFreeCalls() - frees, c.freesOnRelease);
        // An owned index is given back; a borrowed one stays the vendor's.
        EXPECT_EQ(tdnwin32::TlsSlotsInUse(), inUse);
        // Release left the borrowed index allocated, so the test, standing in for the vendor,
        // frees it.
        if (c.borrowed) TlsFree(vendorIndex);
    }
}

TEST_F(TlsSlotTest, SlotCreationFailures) {
    SIZE_T blocks = tdnwin32::HeapBlocksLive(PrivateHeap);
    unsigned inUse = tdnwin32::TlsSlotsInUse();
    // First the index allocation fails, then the heap. The two heap failures serve one create and
    // one wrap, and the counts below show that neither leaves a block or an index behind.
    tdnwin32::FailTlsAlloc(0, 1);
    EXPECT_EQ(CreateTlsSlot(), nullptr);
    tdnwin32::FailHeapAlloc(0, 2);
    EXPECT_EQ(CreateTlsSlot(), nullptr);
    EXPECT_EQ(WrapTlsSlot(5), nullptr);
    EXPECT_EQ(tdnwin32::HeapBlocksLive(PrivateHeap), blocks);
    EXPECT_EQ(tdnwin32::TlsSlotsInUse(), inUse);
    // Releasing null must simply return; there is no result to check.
    ReleaseTlsSlot(nullptr);
}
#endif

// ---- Worker thread ------------------------------------------------------------------------

struct Probe {
    HANDLE release = nullptr;  // the thread returns once this is signalled
    HANDLE target = nullptr;   // signalled by SignalThenWait
    // Atomic because the worker writes it while the test's thread reads it.
    std::atomic<int> ran{0};
};

unsigned __stdcall WaitRelease(void* arg) {
    auto* p = static_cast<Probe*>(arg);
    p->ran = 1;
    WaitForSingleObject(p->release, INFINITE);
    return 0;
}

// The exit code 7 differs from the 0 of the other procedures, so the test can tell that it came
// from here.
unsigned __stdcall ReturnAtOnce(void* arg) {
    static_cast<Probe*>(arg)->ran = 1;
    return 7;
}

// Outlives several 5 ms timeouts, so a waiter sees the thread alive at first and gone later.
unsigned __stdcall ReturnSoon(void* arg) {
    static_cast<Probe*>(arg)->ran = 1;
    Sleep(20);
    return 0;
}

// STILL_ACTIVE is also what GetExitCodeThread reports for a running thread, so a liveness test
// based on the exit code would take this ended thread for a live one and wait forever.
unsigned __stdcall ReturnStillActive(void*) { return STILL_ACTIVE; }

// The short sleep lets the waiter start first; afterwards the thread stays alive, so the signal
// and not the thread's end must finish the wait.
unsigned __stdcall SignalThenWait(void* arg) {
    auto* p = static_cast<Probe*>(arg);
    Sleep(5);
    SetEvent(p->target);
    WaitForSingleObject(p->release, INFINITE);
    return 0;
}

class WorkerThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        tdntest::ResetStandInMachine();
        // Manual reset: once set, release stays set until ResetEvent, whoever waits on it. The
        // target below resets itself, so one successful wait uses up its signal.
        probe.release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        probe.target = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        ASSERT_NE(probe.release, nullptr);
        ASSERT_NE(probe.target, nullptr);
    }
    void TearDown() override {
        // Without this signal, joining a thread that still waits on release would hang.
        SetEvent(probe.release);
        if (thread.Handle) WaitForSingleObject(thread.Handle, INFINITE);
        thread.Close();
        CloseHandle(probe.release);
        CloseHandle(probe.target);
        tdntest::ClearInjectedFailures();
    }
    Probe probe;
    WorkerThread thread;
};

TEST_F(WorkerThreadTest, StartRunsTheProcedure) {
    unsigned live = tdntest::LiveThreadCount();
    ASSERT_EQ(WorkerThread::Start(&thread, &ReturnAtOnce, &probe), 1);
    EXPECT_NE(thread.ThreadId, 0u);
    ASSERT_NE(thread.Handle, nullptr);
    // Joined first, since the exit code would read as STILL_ACTIVE while the thread runs.
    EXPECT_EQ(WaitForSingleObject(thread.Handle, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(probe.ran.load(), 1);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread.Handle, &code));
    EXPECT_EQ(code, 7u);

    // A second start while the object holds a thread is refused.
    HANDLE held = thread.Handle;
    // The thread has already ended, but it is the held handle that blocks a new start; Close makes
    // the object usable again.
    EXPECT_EQ(thread.Start(&ReturnAtOnce, &probe), 0);
    EXPECT_EQ(thread.Handle, held);

    thread.Close();
    EXPECT_EQ(thread.Handle, nullptr);
    EXPECT_EQ(thread.ThreadId, 0u);
    EXPECT_EQ(tdntest::LiveThreadCount(), live);
}

#if !defined(_WIN32)  // thread-start failures are injected on the stand-in machine only
TEST_F(WorkerThreadTest, StartFailureClearsTheFields) {
    // A planted value, so that the 0 checked below must come from the failed start.
    thread.ThreadId = 77;
    tdnwin32::FailThreadStart(0, 1);
    EXPECT_EQ(thread.Start(&ReturnAtOnce, &probe), 0);
    EXPECT_EQ(thread.ThreadId, 0u);
    EXPECT_EQ(thread.Handle, nullptr);
    EXPECT_EQ(probe.ran.load(), 0);
}
#endif

TEST_F(WorkerThreadTest, DeletingTheObjectClosesItsHandle) {
    auto* owned = new WorkerThread();
    ASSERT_NE(owned, nullptr);
    ASSERT_EQ(owned->Start(&ReturnAtOnce, &probe), 1);
    // Joined before the delete, because the procedure writes to the fixture's probe and nothing
    // could wait for it once the handle is closed.
    WaitForSingleObject(owned->Handle, INFINITE);
    ThreadObject* base = owned;
    delete base;  // through the virtual destructor
    EXPECT_EQ(probe.ran.load(), 1);
}

// The result tells whether the event came, not whether the thread lives: a signal counts even when
// the thread is gone, and 0 is returned only after the thread has ended without one.
TEST_F(WorkerThreadTest, WaitEventWhileAlive) {
    struct Case {
        const char* name;
        ThreadProcFn proc;
        bool signalFirst;      // the event is signalled before the wait
        bool threadEndsFirst;  // the thread has ended before the wait
        BOOL expected;
    };
    const Case cases[] = {
        {"signalled, thread alive", &WaitRelease, true, false, 1},
        {"signalled, thread gone", &ReturnAtOnce, true, true, 1},
        {"signalled by the live thread", &SignalThenWait, false, false, 1},
        {"never signalled, thread ends during the wait", &ReturnSoon, false, false, 0},
        {"never signalled, thread gone", &ReturnAtOnce, false, true, 0},
        {"thread returned STILL_ACTIVE", &ReturnStillActive, false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous pass left release signalled, which would let a thread meant to stay alive
        // return at once.
        ResetEvent(probe.release);
        ResetEvent(probe.target);
        ASSERT_EQ(thread.Start(c.proc, &probe), 1);
        // Only for procedures that return by themselves; one that waits on release would block
        // here forever.
        if (c.threadEndsFirst) WaitForSingleObject(thread.Handle, INFINITE);
        if (c.signalFirst) SetEvent(probe.target);
        // The 5 ms are one round of the wait, not its limit: a live thread that signals after a
        // round has run out must still give 1.
        EXPECT_EQ(WorkerThread::WaitEventWhileAlive(probe.target, &thread, 5), c.expected);
        SetEvent(probe.release);
        WaitForSingleObject(thread.Handle, INFINITE);
        // Without the close, the next Start would be refused.
        thread.Close();
    }
}

TEST_F(WorkerThreadTest, WaitWithoutAThreadEndsAfterOneTimeout) {
    // With no thread whose end could stop the wait, it must return after one timeout. A signal
    // already set still counts, even with a null thread.
    EXPECT_EQ(WorkerThread::WaitEventWhileAlive(probe.target, &thread, 1), 0);
    EXPECT_EQ(WorkerThread::WaitEventWhileAlive(probe.target, nullptr, 1), 0);
    SetEvent(probe.target);
    EXPECT_EQ(WorkerThread::WaitEventWhileAlive(probe.target, nullptr, 1), 1);
}

}  // namespace
}  // namespace tdn
