#include "simgpu/kernel_sync.h"

#include "win32/win32.h"

#include <cstring>
#include <mutex>
#include <set>

namespace simgpu {

namespace {

template <typename F>
F Thunk(HMODULE module, const char* name) {
    FARPROC p = GetProcAddress(module, name);
    F f;
    static_assert(sizeof f == sizeof p, "one pointer");
    std::memcpy(&f, &p, sizeof f);
    return f;
}

}  // namespace

struct KernelSync::State {
    std::mutex lock;
    HMODULE gdi = nullptr;
    D3DKMT_HANDLE adapter = 0;
    D3DKMT_HANDLE device = 0;
    PFND3DKMT_CLOSEADAPTER closeAdapter = nullptr;
    PFND3DKMT_DESTROYDEVICE destroyDevice = nullptr;
    PFND3DKMT_CREATESYNCHRONIZATIONOBJECT2 create = nullptr;
    PFND3DKMT_DESTROYSYNCHRONIZATIONOBJECT destroy = nullptr;
    PFND3DKMT_WAITFORSYNCHRONIZATIONOBJECT2 wait = nullptr;
    PFND3DKMT_SIGNALSYNCHRONIZATIONOBJECT2 signal = nullptr;
    PFND3DKMT_OPENADAPTERFROMGDIDISPLAYNAME open = nullptr;
    PFND3DKMT_CREATEDEVICE createDevice = nullptr;
    // The library and its thunks are looked up once: a lookup that failed once stays failed,
    // so that a signal the driver could not make is never followed by a wait it can make
    // (which would wait for good).
    bool looked = false;
    // Objects one of whose signals the driver could not make: a later wait on them would wait
    // for good, so it fails at once instead, as a driver that lost its own signal must.
    std::set<D3DKMT_HANDLE> missedSignals;

    // With the lock: the device, opened on first use (and again after the kernel driver
    // forgot it: a reset of the simulated machine closes every handle).
    bool Open() {
        if (device) return true;
        if (!looked) {
            looked = true;
            gdi = LoadLibraryA("gdi32.dll");
            if (gdi) {
                open = Thunk<PFND3DKMT_OPENADAPTERFROMGDIDISPLAYNAME>(gdi, "D3DKMTOpenAdapterFromGdiDisplayName");
                createDevice = Thunk<PFND3DKMT_CREATEDEVICE>(gdi, "D3DKMTCreateDevice");
                closeAdapter = Thunk<PFND3DKMT_CLOSEADAPTER>(gdi, "D3DKMTCloseAdapter");
                destroyDevice = Thunk<PFND3DKMT_DESTROYDEVICE>(gdi, "D3DKMTDestroyDevice");
                create = Thunk<PFND3DKMT_CREATESYNCHRONIZATIONOBJECT2>(gdi, "D3DKMTCreateSynchronizationObject2");
                destroy = Thunk<PFND3DKMT_DESTROYSYNCHRONIZATIONOBJECT>(gdi, "D3DKMTDestroySynchronizationObject");
                wait = Thunk<PFND3DKMT_WAITFORSYNCHRONIZATIONOBJECT2>(gdi, "D3DKMTWaitForSynchronizationObject2");
                signal = Thunk<PFND3DKMT_SIGNALSYNCHRONIZATIONOBJECT2>(gdi, "D3DKMTSignalSynchronizationObject2");
            }
        }
        if (!gdi || !open || !createDevice) return false;
        D3DKMT_OPENADAPTERFROMGDIDISPLAYNAME o = {};
        const char16_t name[] = u"\\\\.\\DISPLAY1";
        std::memcpy(o.DeviceName, name, sizeof name);
        if (open(&o) != STATUS_SUCCESS) return false;
        adapter = o.hAdapter;
        D3DKMT_CREATEDEVICE d = {};
        d.hAdapter = adapter;
        if (createDevice(&d) != STATUS_SUCCESS) return false;
        device = d.hDevice;
        return true;
    }
};

KernelSync::KernelSync() : state_(new State) {}

KernelSync::~KernelSync() {
    if (state_->device && state_->destroyDevice) {
        D3DKMT_DESTROYDEVICE d = {state_->device};
        state_->destroyDevice(&d);
    }
    if (state_->adapter && state_->closeAdapter) {
        D3DKMT_CLOSEADAPTER c = {state_->adapter};
        state_->closeAdapter(&c);
    }
    if (state_->gdi) FreeLibrary(state_->gdi);
    delete state_;
}

NTSTATUS KernelSync::Create(D3DDDI_SYNCHRONIZATIONOBJECTINFO2* info, D3DKMT_HANDLE* handle) {
    PFND3DKMT_CREATESYNCHRONIZATIONOBJECT2 create;
    D3DKMT_HANDLE device;
    {
        std::lock_guard<std::mutex> g(state_->lock);
        if (!state_->Open() || !state_->create) return STATUS_NOT_SUPPORTED;
        create = state_->create;
        device = state_->device;
    }
    D3DKMT_CREATESYNCHRONIZATIONOBJECT2 args = {};
    args.hDevice = device;
    args.Info = *info;
    NTSTATUS status = create(&args);
    if (status == STATUS_INVALID_HANDLE) {
        // The device went with a reset of the kernel driver: a new one, once.
        std::lock_guard<std::mutex> g(state_->lock);
        state_->device = 0;
        state_->adapter = 0;
        if (!state_->Open()) return STATUS_NOT_SUPPORTED;
        args.hDevice = state_->device;
        status = create(&args);
    }
    *info = args.Info;
    *handle = status == STATUS_SUCCESS ? args.hSyncObject : 0;
    return status;
}

NTSTATUS KernelSync::Destroy(D3DKMT_HANDLE handle) {
    PFND3DKMT_DESTROYSYNCHRONIZATIONOBJECT destroy;
    {
        std::lock_guard<std::mutex> g(state_->lock);
        if (!state_->Open() || !state_->destroy) return STATUS_NOT_SUPPORTED;
        destroy = state_->destroy;
    }
    D3DKMT_DESTROYSYNCHRONIZATIONOBJECT args = {handle};
    const NTSTATUS status = destroy(&args);
    std::lock_guard<std::mutex> g(state_->lock);
    state_->missedSignals.erase(handle);
    return status;
}

namespace {

// One object, with a fence value, through a wait or signal thunk.
template <typename Args, typename Thunk>
NTSTATUS OneObject(Thunk thunk, D3DKMT_HANDLE context, D3DKMT_HANDLE object, UINT64 fenceValue) {
    Args args = {};
    args.hContext = context;
    args.ObjectCount = 1;
    args.ObjectHandleArray[0] = object;
    args.Fence.FenceValue = fenceValue;
    return thunk(&args);
}

}  // namespace

NTSTATUS KernelSync::Wait(D3DKMT_HANDLE context, D3DKMT_HANDLE object, UINT64 fenceValue) {
    PFND3DKMT_WAITFORSYNCHRONIZATIONOBJECT2 wait;
    {
        std::lock_guard<std::mutex> g(state_->lock);
        // Without its signal thunk the driver's own signals never come: it does not wait either.
        if (!state_->Open() || !state_->wait || !state_->signal) return STATUS_NOT_SUPPORTED;
        if (state_->missedSignals.count(object)) return STATUS_DEVICE_REMOVED;
        wait = state_->wait;
    }
    return OneObject<D3DKMT_WAITFORSYNCHRONIZATIONOBJECT2>(wait, context, object, fenceValue);
}

NTSTATUS KernelSync::Signal(D3DKMT_HANDLE context, D3DKMT_HANDLE object, UINT64 fenceValue) {
    PFND3DKMT_SIGNALSYNCHRONIZATIONOBJECT2 signal;
    {
        std::lock_guard<std::mutex> g(state_->lock);
        if (!state_->Open() || !state_->signal) {
            state_->missedSignals.insert(object);
            return STATUS_NOT_SUPPORTED;
        }
        signal = state_->signal;
    }
    const NTSTATUS status = OneObject<D3DKMT_SIGNALSYNCHRONIZATIONOBJECT2>(signal, context, object, fenceValue);
    if (status != STATUS_SUCCESS) {
        std::lock_guard<std::mutex> g(state_->lock);
        state_->missedSignals.insert(object);
    }
    return status;
}

KernelSync& DriverKernelSync() {
    static KernelSync* instance = new KernelSync;  // lives to the end of the process
    return *instance;
}

}  // namespace simgpu
