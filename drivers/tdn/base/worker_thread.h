// A thread of the driver, started with the C runtime's thread start so that it may call the
// runtime's library functions, and a wait that lasts as long as the watched thread lives.
#pragma once

#include "base/heap.h"
#include "win32/win32.h"

namespace tdn {

using ThreadProcFn = unsigned(__stdcall*)(void* arg);

// The base of the driver's thread objects: only the virtual (deleting) destructor.
class ThreadObject : public HeapObject {
public:
    virtual ~ThreadObject() = default;
};

// Built in place by its owner with ThreadId 0 and Handle null. The owner stops the thread by
// its own protocol, then calls Close (or deletes the object, which closes a handle still held).
class WorkerThread : public ThreadObject {
public:
    WorkerThread() = default;
    ~WorkerThread() override;

    // Starts `proc(arg)` at once: 1 started, 0 failed (ThreadId 0, Handle null). A started
    // thread is registered with the module so that process exit waits for it. An object that
    // still holds a thread is refused (0, fields unchanged).
    static BOOL Start(WorkerThread* thread, ThreadProcFn proc, void* arg);
    BOOL Start(ThreadProcFn proc, void* arg) { return Start(this, proc, arg); }

    // Waits on `event` in slices of timeoutMs: 1 once it is signalled (at once when it already
    // is), 0 when between two slices the watched thread is found gone or cannot be asked.
    static BOOL WaitEventWhileAlive(HANDLE event, WorkerThread* thread, DWORD timeoutMs);

    // Unregisters and closes the handle; ThreadId and Handle go back to 0 and null.
    void Close();

    DWORD ThreadId = 0;
    HANDLE Handle = nullptr;
};

}  // namespace tdn
