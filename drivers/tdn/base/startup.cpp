#include "base/startup.h"

#include "base/heap.h"

#include <cstdlib>

namespace tdn {

// Defined beside the start-up routine so that every user of the heap brings the routine along.
HANDLE PrivateHeap = nullptr;

namespace {

// Threads still running at exit; guarded by ThreadListLock.
constexpr int kMaxModuleThreads = 64;
HANDLE ModuleThreads[kMaxModuleThreads];
CRITICAL_SECTION ThreadListLock;
bool ThreadListReady = false;

// How long process exit waits for one thread of the module before it gives the heap up
// for lost (the heap is then left alive under the thread rather than freed beneath it).
constexpr DWORD kExitWaitMs = 5000;

void AtExit() { ModuleExit(); }

// The module's only static initialiser: everything that must exist before the entry point.
struct StartupRunner {
    StartupRunner() { ModuleStartup(); }
} g_startupRunner;

}  // namespace

void ModuleStartup() {
    InitializeCriticalSection(&ThreadListLock);
    ThreadListReady = true;
    PrivateHeap = HeapCreate(0, 8192, 0);
    std::atexit(AtExit);
    InitAppProfileTable();
    InitLimiterState();
    InitEntrySets10();
}

void RegisterModuleThread(HANDLE thread) {
    if (!thread || !ThreadListReady) return;
    EnterCriticalSection(&ThreadListLock);
    for (HANDLE& slot : ModuleThreads) {
        if (!slot) {
            slot = thread;
            break;
        }
    }
    LeaveCriticalSection(&ThreadListLock);
}

void UnregisterModuleThread(HANDLE thread) {
    if (!thread || !ThreadListReady) return;
    EnterCriticalSection(&ThreadListLock);
    for (HANDLE& slot : ModuleThreads) {
        if (slot == thread) slot = nullptr;
    }
    LeaveCriticalSection(&ThreadListLock);
}

void ModuleExit() {
    bool allEnded = true;
    if (ThreadListReady) {
        EnterCriticalSection(&ThreadListLock);
        for (HANDLE slot : ModuleThreads) {
            if (slot && WaitForSingleObject(slot, kExitWaitMs) != WAIT_OBJECT_0) allEnded = false;
        }
        LeaveCriticalSection(&ThreadListLock);
    }
    if (PrivateHeap && allEnded) {
        HeapDestroy(PrivateHeap);
        PrivateHeap = nullptr;
    }
}

}  // namespace tdn
