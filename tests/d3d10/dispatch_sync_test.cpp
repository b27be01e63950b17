// Cross-GPU synchronisation objects on the Direct3D 10/11 device: made, waited on, signalled
// and destroyed through the runtime's synchronisation callbacks, with each GPU's worker and its
// slot-55 flush.
#include "dispatch_fixture.h"

#include "core/mgpu_sync_object.h"
#include "simgpu/calls.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace d3d10test {
namespace {

using namespace tdn;

// What reached the runtime's synchronisation callbacks, in order.
struct SyncCall {
    std::string what;
    DWORD thread = 0;
    UINT64 context = 0;
    D3DKMT_HANDLE object = 0;
    unsigned gpu1Flushes = 0;  // flushes GPU 1's driver had logged when the call came
};
std::mutex syncLock;
std::vector<SyncCall> syncCalls;
constexpr D3DKMT_HANDLE kRuntimeObject = 0x4711;

void Note(const char* what, HANDLE context, D3DKMT_HANDLE object) {
    SyncCall c{what, GetCurrentThreadId(), UINT64(UINT_PTR(context)), object, simgpu::CallCount("Flush", 1)};
    std::lock_guard<std::mutex> hold(syncLock);
    syncCalls.push_back(c);
}

HRESULT APIENTRY Create2(HANDLE, D3DDDICB_CREATESYNCHRONIZATIONOBJECT2* cb) {
    Note("create", nullptr, 0);
    cb->hSyncObject = kRuntimeObject;
    return S_OK;
}
HRESULT APIENTRY Wait2(HANDLE, const D3DDDICB_WAITFORSYNCHRONIZATIONOBJECT2* cb) {
    Note("wait", cb->hContext, cb->ObjectHandleArray[0]);
    return S_OK;
}
HRESULT APIENTRY Signal2(HANDLE, const D3DDDICB_SIGNALSYNCHRONIZATIONOBJECT2* cb) {
    Note("signal", cb->hContext, cb->ObjectHandleArray[0]);
    return S_OK;
}
HRESULT APIENTRY Destroy(HANDLE, const D3DDDICB_DESTROYSYNCHRONIZATIONOBJECT* cb) {
    Note("destroy", nullptr, cb->hSyncObject);
    return S_OK;
}

class DispatchSync : public DispatchFixture {
protected:
    void SetUp() override {
        DispatchFixture::SetUp();
        Build({.interfaces = {0xB0020, 0xB0020}, .workers = 2});
        // The runtime's callbacks as the device keeps them, with recording synchronisation ones.
        std::memcpy(&kt_, device_->RuntimeCallbacks.KtCallbacks, sizeof kt_);
        kt_.pfnCreateSynchronizationObject2Cb = &Create2;
        kt_.pfnWaitForSynchronizationObject2Cb = &Wait2;
        kt_.pfnSignalSynchronizationObject2Cb = &Signal2;
        kt_.pfnDestroySynchronizationObjectCb = &Destroy;
        device_->RuntimeCallbacks.KtCallbacks = &kt_;
        for (UINT g = 0; g < 2; ++g) device_->GpuContextHandles[g] = 0x500 + g;
        syncCalls.clear();
    }
    static std::vector<SyncCall> Taken() {
        std::lock_guard<std::mutex> hold(syncLock);
        return syncCalls;
    }
    D3DDDI_DEVICECALLBACKS kt_ = {};
};

// A wait queued on GPU 1 before any signal: GPU 1's earlier work is flushed to the kernel, its
// worker blocks until the signal queued on GPU 0 has reached the runtime, and GPU 1's later draw
// runs only after that wait. Each call carries its own GPU's context, from that GPU's worker.
TEST_F(DispatchSync, AWaitOnOneGpuHoldsItsWorkerUntilTheSignalOfAnotherGpuRan) {
    const SyncObjectDesc desc = {kSyncSemaphore, 1, 0, 1, 0, 0};
    MgpuSyncObject* object = MgpuSyncObject::Create(device_, &desc);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->KernelSync, kRuntimeObject);
    EXPECT_EQ(object->QueueReady, 1u);

    simgpu::HoldCalls("Draw", 0);
    GpuDrawRecord10 draw = {0, {3, 0}};
    device_->DrawOnGpu(0, &draw);  // GPU 0's worker stops inside this draw
    const SyncOp onGpu1 = {1, 0, 0, 0};
    const SyncOp onGpu0 = {0, 0, 0, 0};
    EXPECT_EQ(MgpuSyncObject::Wait(object, &onGpu1), 0u);
    device_->DrawOnGpu(1, &draw);
    EXPECT_EQ(MgpuSyncObject::Signal(object, &onGpu0), 0u);

    for (int i = 0; i < 5000 && simgpu::CallCount("Flush", 1) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(Names(1), (std::vector<std::string>{"Flush"}));  // the wait holds the draw back
    EXPECT_EQ(Taken().size(), 1u);                              // only the creation so far

    simgpu::ReleaseHeldCalls();
    Drain();
    EXPECT_EQ(Names(1), (std::vector<std::string>{"Flush", "Draw"}));
    const auto calls = Taken();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].what, "signal");
    EXPECT_EQ(calls[1].context, 0x500u);
    EXPECT_EQ(calls[1].object, kRuntimeObject);
    EXPECT_EQ(calls[1].thread, Calls(0)[0].thread);  // GPU 0's worker
    EXPECT_EQ(calls[2].what, "wait");
    EXPECT_EQ(calls[2].context, 0x501u);
    EXPECT_EQ(calls[2].object, kRuntimeObject);
    EXPECT_EQ(calls[2].gpu1Flushes, 1u);
    EXPECT_EQ(calls[2].thread, Calls(1)[1].thread);  // GPU 1's worker
    EXPECT_NE(calls[2].thread, GetCurrentThreadId());
    // The flush is the queued form: handed over with the wait, on every context.
    EXPECT_EQ(Calls(1)[0].Arg("form"), 2u);
    EXPECT_EQ(Calls(1)[0].Arg("flags"), 1u);

    MgpuSyncObject::Destroy(object);
    const auto after = Taken();
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[3].what, "destroy");
    EXPECT_EQ(after[3].object, kRuntimeObject);
}

}  // namespace
}  // namespace d3d10test
