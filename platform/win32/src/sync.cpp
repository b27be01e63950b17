// Last error, critical sections, kernel objects (events, semaphores, threads) and waits.
//
// Every kernel object lives under one lock. A waiting thread registers itself on the objects
// it waits for and sleeps on its own condition variable; signalling an object wakes the
// threads registered on it, which then test their whole wait again under the lock.
#include "internal.h"
#include "win32/failpoints.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <new>
#include <unordered_map>

namespace tdnwin32 {
namespace {

// Each thread has its own last error, so reading or setting it takes no lock.
thread_local DWORD t_lastError = 0;
// 0 means not numbered yet. ThreadMain fills it in for threads made by _beginthreadex; other
// threads draw a number on their first request. Both use the same counter, which starts at 1.
thread_local DWORD t_threadId = 0;
std::atomic<DWORD> g_nextThreadId{1};

DWORD CurrentThreadId() {
    if (t_threadId == 0) t_threadId = g_nextThreadId.fetch_add(1);
    return t_threadId;
}

// Pseudo handles: they are not in the handle table, so functions that accept them must test for
// them before the lookup.
HANDLE const kCurrentProcess = reinterpret_cast<HANDLE>(LONG_PTR(-1));
HANDLE const kCurrentThread = reinterpret_cast<HANDLE>(LONG_PTR(-2));

enum class Kind { Event, Semaphore, Thread };

// One per wait call, on the stack of the waiting thread. Objects hold bare pointers to it, so the
// wait must remove them before it returns.
struct Waiter {
    std::condition_variable cv;
};

// One structure serves all three kinds, and kind decides which fields count. References are held
// by the handle, by a running thread and by each slot of a sleeping wait; the last one released
// deletes the object. The fields are guarded by the table lock once the handle is published.
struct Object {
    Kind kind;
    int refs = 1;  // the handle's reference
    // One entry per slot, so a wait-any call that lists the same object twice appears here twice.
    std::vector<Waiter*> waiters;
    // Event
    bool manualReset = false;
    bool signalled = false;
    // Semaphore
    LONG count = 0;
    LONG maximum = 0;
    // Thread
    unsigned (*start)(void*) = nullptr;
    void* arg = nullptr;
    DWORD threadId = 0;
    // Only delays the start: the POSIX thread is created when this count reaches 0.
    DWORD suspendCount = 0;
    bool started = false;
    bool ended = false;
    DWORD exitCode = STILL_ACTIVE;
    size_t stackSize = 0;
};

struct Objects {
    std::mutex lock;
    std::unordered_map<HANDLE, Object*> handles;
    // Handles go 0x1000, 0x1004, 0x1008 and so on. Closed values are not handed out again, so a
    // stale handle fails the lookup instead of reaching a newer object.
    uintptr_t nextHandle = 0x1000;
    // Includes threads created suspended. It drops when the start function returns, or when the
    // handle of a thread that never started is closed.
    unsigned liveThreads = 0;
};

// Never destroyed: threads and at-exit routines wait on handles after statics are gone.
Objects& Table() {
    static Objects* objects = new Objects;
    return *objects;
}

HANDLE AddHandle(Objects& t, Object* o) {
    HANDLE h = reinterpret_cast<HANDLE>(t.nextHandle);
    t.nextHandle += 4;
    t.handles.emplace(h, o);
    return h;
}

Object* Find(Objects& t, HANDLE h) {
    auto it = t.handles.find(h);
    return it == t.handles.end() ? nullptr : it->second;
}

// The object behind a handle when it is of the kind; otherwise null, with ERROR_INVALID_HANDLE.
Object* FindKind(Objects& t, HANDLE h, Kind kind) {
    Object* o = Find(t, h);
    if (o && o->kind == kind) return o;
    SetError(ERROR_INVALID_HANDLE);
    return nullptr;
}

// Call with the table lock held, as the count is a plain int, and do not touch the object
// afterwards.
void Release(Object* o) {
    if (--o->refs == 0) delete o;
}

// Wakes every registered wait, even if only one can succeed. For an auto-reset event, the first to
// get the lock consumes the signal; the others test again, find nothing and go back to sleep.
void WakeWaiters(Object* o) {
    for (Waiter* w : o->waiters) w->cv.notify_one();
}

// Changes nothing, so a wait for all objects can test the full set before Consume takes from any
// of them.
bool IsSignalled(const Object* o) {
    switch (o->kind) {
        case Kind::Event: return o->signalled;
        case Kind::Semaphore: return o->count > 0;
        case Kind::Thread: return o->ended;
    }
    return false;
}

// Applies the effect of a satisfied wait: an auto-reset event is cleared and a semaphore loses one
// count. Manual-reset events and ended threads stay signalled for later waits.
void Consume(Object* o) {
    if (o->kind == Kind::Event && !o->manualReset) o->signalled = false;
    if (o->kind == Kind::Semaphore) --o->count;
}

void* ThreadMain(void* p);

// Starts the POSIX thread of a thread object; the lock is held.
bool LaunchThread(Object* o) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Small requested stacks are taken as the default: sanitizers need room of their own.
    if (o->stackSize > (size_t(8) << 20)) pthread_attr_setstacksize(&attr, o->stackSize);
    // Taken before the thread exists, because ThreadMain releases it at its end, and taken back if
    // creation fails.
    ++o->refs;  // the running thread's reference
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, ThreadMain, o);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        --o->refs;
        return false;
    }
    o->started = true;
    return true;
}

void* ThreadMain(void* p) {
    Object* o = static_cast<Object*>(p);
    unsigned (*start)(void*);
    void* arg;
    {
        Objects& t = Table();
        // The creator still holds this lock while it launches the thread, so the new thread stops
        // here until its handle, id and live count are recorded.
        std::lock_guard<std::mutex> g(t.lock);
        // Makes GetCurrentThreadId inside the thread return the id that _beginthreadex reported to
        // the creator.
        t_threadId = o->threadId;
        start = o->start;
        arg = o->arg;
    }
    // Runs without the lock, so the start function is free to use handles and waits.
    unsigned code = start(arg);
    Objects& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    o->exitCode = code;
    o->ended = true;
    --t.liveThreads;
    WakeWaiters(o);
    // Must come last: if the handle is already closed and nobody waits, this deletes the object.
    Release(o);
    return nullptr;
}

}  // namespace

void SetError(DWORD code) { t_lastError = code; }

unsigned LiveThreads() {
    Objects& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    return t.liveThreads;
}

}  // namespace tdnwin32

using namespace tdnwin32;

DWORD WINAPI GetLastError(void) { return t_lastError; }
void WINAPI SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

// Critical sections: a recursive POSIX mutex kept inside the 40 bytes.
static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION), "the mutex fits the critical section");
static_assert(alignof(pthread_mutex_t) <= alignof(CRITICAL_SECTION), "and its alignment");

static pthread_mutex_t* MutexOf(LPCRITICAL_SECTION cs) { return reinterpret_cast<pthread_mutex_t*>(cs->Opaque); }

// Recursive because the owner of a Win32 critical section may enter it again; it then has to leave
// as many times as it entered. The other critical section functions expect this call to have come
// first.
void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(::new (static_cast<void*>(cs->Opaque)) pthread_mutex_t, &attr);
    pthread_mutexattr_destroy(&attr);
}

// The spin count is ignored; it affects only speed, not locking behaviour.
BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD) {
    InitializeCriticalSection(cs);
    return TRUE;
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_destroy(MutexOf(cs)); }
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_lock(MutexOf(cs)); }
BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs) { return pthread_mutex_trylock(MutexOf(cs)) == 0; }
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_unlock(MutexOf(cs)); }

// Events and semaphores

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR) {
    if (PointFails("win32", "CreateEvent")) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    Object* o = new Object{Kind::Event};
    // No lock is needed yet: other threads cannot reach the object until AddHandle publishes it.
    o->manualReset = bManualReset != FALSE;
    o->signalled = bInitialState != FALSE;
    Objects& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    return AddHandle(t, o);
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL bManualReset, BOOL bInitialState, LPCSTR) {
    return CreateEventW(sa, bManualReset, bInitialState, nullptr);
}

// Events do not count signals: setting one twice before a wait still lets only a single waiter
// through an auto-reset event. Only setting wakes waiters, since a reset cannot satisfy a wait.
static BOOL SetEventState(HANDLE hEvent, bool state) {
    Objects& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    Object* o = FindKind(t, hEvent, Kind::Event);
    if (!o) return FALSE;
    o->signalled = state;
    if (state) WakeWaiters(o);
    return TRUE;
}

BOOL WINAPI SetEvent(HANDLE hEvent) { return SetEventState(hEvent, true); }
BOOL WINAPI ResetEvent(HANDLE hEvent) { return SetEventState(hEvent, false); }

HANDLE WINAPI CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount, LPCWSTR) {
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (PointFails("win32", "CreateSemaphore")) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    Object* o = new Object{Kind::Semaphore};
    o->count = initialCount;
    o->maximum = maximumCount;
    Objects& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    return AddHandle(t, o);
}

BOOL WINAPI ReleaseSemaphore(HANDLE hSemaphore, LONG releaseCount, LONG* previous) {
    constexpr DWORD kErrorTooManyPosts = 298;
    Objects& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    Object* o = FindKind(t, hSemaphore, Kind::Semaphore);
    if (!o) return FALSE;
    if (releaseCount <= 0) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Written as a subtraction because count + releaseCount could overflow, while count never
    // exceeds maximum. With maximum 5 and count 3, releasing 2 succeeds and releasing 3 is refused
    // with the count left at 3.
    if (releaseCount > o->maximum - o->count) {
        SetError(kErrorTooManyPosts);
        return FALSE;
    }
    if (previous) *previous = o->count;
    o->count += releaseCount;
    WakeWaiters(o);
    return TRUE;
}

BOOL WINAPI CloseHandle(HANDLE hObject) {
    if (hObject == kCurrentProcess || hObject == kCurrentThread) return TRUE;
    Objects& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.handles.find(hObject);
    if (it == t.handles.end()) {
        SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Object* o = it->second;
    // Only the name goes away here. A running thread or a sleeping wait keeps its own reference,
    // so the object may outlive its handle.
    t.handles.erase(it);
    // A suspended thread that was never resumed ends with its last handle.
    if (o->kind == Kind::Thread && !o->started && !o->ended) {
        o->ended = true;
        --t.liveThreads;
    }
    Release(o);
    return TRUE;
}

// Waits

DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !lpHandles) {
        SetError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    Objects& t = Table();
    std::unique_lock<std::mutex> lock(t.lock);
    Object* objects[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < nCount; ++i) {
        // Handles are resolved once, up front. The lock is held from here until the wait takes its
        // own references, so the pointers cannot go stale in between.
        objects[i] = Find(t, lpHandles[i]);
        if (!objects[i]) {
            SetError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        if (bWaitAll) {
            for (DWORD j = 0; j < i; ++j) {
                // A repeated object would break wait-all: a semaphore with count 1 listed twice
                // passes both tests, then is consumed twice and ends at -1.
                if (objects[j] == objects[i]) {
                    SetError(ERROR_INVALID_PARAMETER);
                    return WAIT_FAILED;
                }
            }
        }
    }
    // Fixed once, so wake-ups that do not satisfy the wait cannot extend it. INFINITE waits do not
    // use it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwMilliseconds);
    Waiter waiter;
    bool registered = false;
    bool idleTried = false;
    DWORD result = WAIT_TIMEOUT;
    for (;;) {
        if (bWaitAll) {
            bool all = true;
            // Testing and consuming are separate passes under one lock: either all objects are
            // taken together or none is touched.
            for (DWORD i = 0; i < nCount && all; ++i) all = IsSignalled(objects[i]);
            if (all) {
                for (DWORD i = 0; i < nCount; ++i) Consume(objects[i]);
                result = WAIT_OBJECT_0;
                break;
            }
        } else {
            // The lowest signalled index wins and only that object is consumed. If slots 1 and 2
            // are both signalled, the result is WAIT_OBJECT_0 + 1 and slot 2 stays signalled for a
            // later wait.
            DWORD i = 0;
            while (i < nCount && !IsSignalled(objects[i])) ++i;
            if (i < nCount) {
                Consume(objects[i]);
                result = WAIT_OBJECT_0 + i;
                break;
            }
        }
        // Reached only after a failed test, so a zero timeout still polls the objects once. The
        // final look after a timeout leaves here too.
        if (dwMilliseconds == 0) break;
        // Registration happens under the same lock as the failed test, so no signal can slip in
        // between the test and the sleep.
        if (!registered) {
            // The objects stay alive while we wait, even when their handles are closed.
            for (DWORD i = 0; i < nCount; ++i) {
                ++objects[i]->refs;
                objects[i]->waiters.push_back(&waiter);
            }
            registered = true;
        }
        if (dwMilliseconds == INFINITE) {
            // On the manual clock a driving thread moves the clock to the next timer instead,
            // then looks at the objects again.
            if (!idleTried && ManualClockDriving()) {
                // Objects may be signalled while the lock is released, with nobody asleep to
                // notice. The loop therefore goes back to the test instead of straight to sleep.
                lock.unlock();
                // A successful advance leaves this false, so the clock can be moved again if the
                // objects are still not ready. Once an advance fails, the next round sleeps.
                idleTried = !ManualClockIdleAdvance();
                lock.lock();
                continue;
            }
            // Cleared so that after a wake-up which does not satisfy the wait, the clock is tried
            // again before sleeping.
            idleTried = false;
            waiter.cv.wait(lock);
        } else if (waiter.cv.wait_until(lock, deadline) == std::cv_status::timeout &&
                   std::chrono::steady_clock::now() >= deadline) {
            // One last look: a signal may have come with the timeout.
            dwMilliseconds = 0;
        }
    }
    if (registered) {
        for (DWORD i = 0; i < nCount; ++i) {
            auto& w = objects[i]->waiters;
            // Removes one entry per slot, matching the registration. The waiter lives on this
            // stack, so an entry left behind would dangle after the return.
            w.erase(std::find(w.begin(), w.end(), &waiter));
            // May delete the object if its handle was closed during the wait; the list reference
            // above must not be used after this.
            Release(objects[i]);
        }
    }
    return result;
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}

BOOL WINAPI SwitchToThread(void) {
    sched_yield();
    return TRUE;
}

// Threads

uintptr_t __cdecl _beginthreadex(void*, unsigned stackSize, unsigned(__stdcall* startAddress)(void*), void* argList,
                                 unsigned initFlag, unsigned* thrdAddr) {
    if (!startAddress) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (PointFails("win32", "_beginthreadex")) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    Object* o = new Object{Kind::Thread};
    o->start = startAddress;
    o->arg = argList;
    o->stackSize = stackSize;
    o->threadId = g_nextThreadId.fetch_add(1);
    o->suspendCount = (initFlag & CREATE_SUSPENDED) ? 1 : 0;
    Objects& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    // The lock spans launch and bookkeeping, so even a thread that finishes at once cannot lower
    // liveThreads before it is raised below.
    if (o->suspendCount == 0 && !LaunchThread(o)) {
        // Deleted directly rather than released: no handle was issued and LaunchThread has already
        // undone the thread's reference.
        delete o;
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    ++t.liveThreads;
    if (thrdAddr) *thrdAddr = o->threadId;
    return reinterpret_cast<uintptr_t>(AddHandle(t, o));
}

// Returns the suspend count from before the call: 1 for a thread created suspended, which starts
// now, and 0 for one already started, where nothing changes.
DWORD WINAPI ResumeThread(HANDLE hThread) {
    Objects& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    Object* o = FindKind(t, hThread, Kind::Thread);
    if (!o) return DWORD(-1);
    DWORD previous = o->suspendCount;
    if (previous > 0 && --o->suspendCount == 0 && !o->started) {
        if (!LaunchThread(o)) {
            // Puts the count back so the thread still counts as suspended and a later call can try
            // the launch again.
            o->suspendCount = previous;
            SetError(ERROR_NOT_ENOUGH_MEMORY);
            return DWORD(-1);
        }
    }
    return previous;
}

BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
    if (!lpExitCode) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The calling thread is by definition still running, so this needs no lookup.
    if (hThread == kCurrentThread) {
        *lpExitCode = STILL_ACTIVE;
        return TRUE;
    }
    Objects& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    Object* o = FindKind(t, hThread, Kind::Thread);
    if (!o) return FALSE;
    *lpExitCode = o->exitCode;
    return TRUE;
}

DWORD WINAPI GetCurrentThreadId(void) { return CurrentThreadId(); }
HANDLE WINAPI GetCurrentThread(void) { return kCurrentThread; }
HANDLE WINAPI GetCurrentProcess(void) { return kCurrentProcess; }
DWORD WINAPI GetCurrentProcessId(void) { return DWORD(getpid()); }

// Checks the handle but changes no priority; the requested value is ignored.
BOOL WINAPI SetThreadPriority(HANDLE hThread, int) {
    if (hThread == kCurrentThread) return TRUE;
    Objects& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    return FindKind(t, hThread, Kind::Thread) ? TRUE : FALSE;
}
