/*
 * Starts a runtime thread, records it for the module's exit wait and watches it while waiting for
 * an event. The handle is the state: Start demands it null, a successful Start registers it, and
 * Close unregisters it before closing it.
 */
#include "base/worker_thread.h"

namespace tdn {

WorkerThread::~WorkerThread() { Close(); }

BOOL WorkerThread::Start(WorkerThread* thread, ThreadProcFn proc, void* arg) {
    if (!thread || !proc || thread->Handle) return 0;
    unsigned id = 0;
    uintptr_t handle = _beginthreadex(nullptr, 0, proc, arg, 0, &id);
    if (handle == 0) {
        thread->ThreadId = 0;
        thread->Handle = nullptr;
        return 0;
    }
    thread->ThreadId = id;
    thread->Handle = reinterpret_cast<HANDLE>(handle);
    RegisterModuleThread(thread->Handle);
    return 1;
}

BOOL WorkerThread::WaitEventWhileAlive(HANDLE event, WorkerThread* thread, DWORD timeoutMs) {
    for (;;) {
        // An INFINITE timeout would never reach the liveness checks below, so the thread's end is
        // noticed only with a finite slice.
        if (WaitForSingleObject(event, timeoutMs) == WAIT_OBJECT_0) return 1;
        if (!thread || !thread->Handle) return 0;
        DWORD code = 0;
        if (!GetExitCodeThread(thread->Handle, &code)) return 0;
        if (code != STILL_ACTIVE) return 0;
        // A thread whose procedure returned STILL_ACTIVE reads as running forever; its handle
        // is signalled all the same.
        if (WaitForSingleObject(thread->Handle, 0) == WAIT_OBJECT_0) return 0;
    }
}

void WorkerThread::Close() {
    if (Handle) {
        UnregisterModuleThread(Handle);
        CloseHandle(Handle);
    }
    Handle = nullptr;
    ThreadId = 0;
}

}  // namespace tdn
