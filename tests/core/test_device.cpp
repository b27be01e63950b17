#include "test_device.h"

#include "adapter/mgpu_adapter10.h"
#include "base/heap.h"
#include "base/system_services.h"
#include "ddi/d3dddi_sync.h"

#include <new>

namespace coretest {

TestDevice::TestDevice(tdn::MgpuAdapter* adapter, UINT gpuCount, RuntimeSide runtime)
    : tdn::MgpuDevice(adapter, gpuCount), runtime_(runtime) {}

TestDevice* TestDevice::Make(tdn::MgpuAdapter* adapter, UINT gpuCount, RuntimeSide runtime) {
    void* memory = tdn::PrivateHeapAlloc(sizeof(TestDevice));  // zero-filled
    if (!memory) return nullptr;
    return ::new (memory) TestDevice(adapter, gpuCount, runtime);
}

void TestDevice::Free(TestDevice* device) {
    if (device) device->DeletingDestructor(1);
}

void TestDevice::DeletingDestructor(UINT flags) {
    this->~TestDevice();
    if (flags & 1u) tdn::PrivateHeapFree(this);
}

void TestDevice::Note(const char* name, UINT gpu, const void*, const std::string& more) {
    std::string call(name);
    call.append(1, ':').append(std::to_string(gpu)).append(more);
    std::lock_guard<std::mutex> g(lock_);
    calls_.push_back(std::move(call));
}

std::vector<std::string> TestDevice::Calls() const {
    std::lock_guard<std::mutex> g(lock_);
    return calls_;
}

void TestDevice::ClearCalls() {
    std::lock_guard<std::mutex> g(lock_);
    calls_.clear();
}

const D3DDDI_DEVICECALLBACKS* TestDevice::GetRuntimeCallbacks() {
    return runtime_.AnswerSlots0And1 ? runtime_.Callbacks : MgpuDevice::GetRuntimeCallbacks();
}

HANDLE TestDevice::GetRuntimeDeviceHandle() {
    return runtime_.AnswerSlots0And1 ? runtime_.Device : MgpuDevice::GetRuntimeDeviceHandle();
}

std::string TestDevice::Slots(UINT stage, UINT first, UINT count) {
    std::string s(1, ':');
    s.append(std::to_string(stage)).append(1, ':').append(std::to_string(first)).append(1, ':');
    return s.append(std::to_string(count));
}

void TestDevice::SetRenderTargetsOnGpu(UINT gpu, const tdn::MgpuRenderTargetsRecord* args, UINT restoring) {
    Note("SetRenderTargetsOnGpu", gpu, args, std::string(1, ':').append(std::to_string(restoring)));
}

UINT64 TestDevice::Created(const char* name, UINT gpu, const void* args) {
    Note(name, gpu, args);
    LastCreateArgs = args;
    if (gpu == FailCreateOnGpu) return 0;
    return 0x100 * UINT64(gpu + 1) + ++serial_;
}

void TestDevice::DestroyElementLayoutOnGpu(UINT gpu, UINT64) { Note("DestroyElementLayoutOnGpu", gpu, nullptr); }

void TestDevice::DestroyShaderOnGpu(UINT gpu, UINT shaderKind, UINT64) {
    Note("DestroyShaderOnGpu", gpu, nullptr, std::string(1, ':').append(std::to_string(shaderKind)));
}

UINT TestDevice::FlushOnGpu(UINT gpu, UINT, UINT mode) {
    Note("FlushOnGpu", gpu, nullptr, std::string(1, ':').append(std::to_string(mode)));
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The runtime's synchronisation callbacks

BOOL TestDevice::HasSyncObjectCallbacks() {
    const D3DDDI_DEVICECALLBACKS* cb = runtime_.Callbacks;
    return cb && cb->pfnCreateSynchronizationObjectCb && cb->pfnWaitForSynchronizationObjectCb &&
           cb->pfnSignalSynchronizationObjectCb && cb->pfnDestroySynchronizationObjectCb;
}

BOOL TestDevice::HasSyncObject2Callbacks() {
    const D3DDDI_DEVICECALLBACKS* cb = runtime_.Callbacks;
    if (!tdn::IsWindowsVersionAtLeast(10, 0)) return FALSE;
    return cb && cb->pfnWaitForSynchronizationObject2Cb && cb->pfnSignalSynchronizationObject2Cb;
}

D3DKMT_HANDLE TestDevice::CreateSynchronizationObject(const tdn::MgpuSyncObjectRequest* request) {
    if (!runtime_.Callbacks || !runtime_.Callbacks->pfnCreateSynchronizationObjectCb) return 0;
    D3DDDICB_CREATESYNCHRONIZATIONOBJECT args = {};
    if (request && request->Kind == tdn::kSyncRequestMutex) {
        args.Info.Type = D3DDDI_SYNCHRONIZATION_MUTEX;
        args.Info.SynchronizationMutex.InitialState = request->Second ? TRUE : FALSE;
    } else if (request && request->Kind == tdn::kSyncRequestSemaphore) {
        args.Info.Type = D3DDDI_SEMAPHORE;
        args.Info.Semaphore.MaxCount = request->First;
        args.Info.Semaphore.InitialCount = request->Second;
    }
    HRESULT hr = runtime_.Callbacks->pfnCreateSynchronizationObjectCb(runtime_.Device, &args);
    return hr == S_OK ? args.hSyncObject : 0;
}

D3DKMT_HANDLE TestDevice::CreateSynchronizationObject2(const tdn::MgpuSyncObjectRequest* request, UINT64 value) {
    if (!runtime_.Callbacks || !runtime_.Callbacks->pfnCreateSynchronizationObject2Cb) return 0;
    D3DDDICB_CREATESYNCHRONIZATIONOBJECT2 args = {};
    if (request && request->Kind == tdn::kSyncRequestMutex) {
        args.Info.Type = D3DDDI_SYNCHRONIZATION_MUTEX;
        args.Info.SynchronizationMutex.InitialState = request->Second ? TRUE : FALSE;
    } else if (request && request->Kind == tdn::kSyncRequestSemaphore) {
        args.Info.Type = D3DDDI_SEMAPHORE;
        args.Info.Semaphore.MaxCount = request->First;
        args.Info.Semaphore.InitialCount = request->Second;
    } else if (request && request->Kind == tdn::kSyncRequestCpuNotification) {
        args.Info.Type = D3DDDI_CPU_NOTIFICATION;
        args.Info.CPUNotification.Event = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
    }
    HRESULT hr = runtime_.Callbacks->pfnCreateSynchronizationObject2Cb(runtime_.Device, &args);
    return hr == S_OK ? args.hSyncObject : 0;
}

namespace {

template <typename Record>
Record OneObject(D3DKMT_HANDLE object, UINT64 context) {
    Record r = {};
    r.hContext = D3DKMT_HANDLE(context);
    r.ObjectCount = 1;
    r.ObjectHandleArray[0] = object;
    return r;
}

UINT Result(HRESULT hr) { return hr == S_OK ? 0u : 1u; }

}  // namespace

namespace {

// A wait or signal callback of the runtime with one object, 1 when it is missing or fails.
template <typename Record, typename Callback>
UINT CallOneObject(Callback callback, HANDLE device, D3DKMT_HANDLE object, UINT64 context) {
    if (!callback) return 1;
    auto r = OneObject<Record>(object, context);
    return Result(callback(device, &r));
}

}  // namespace

UINT TestDevice::WaitForSynchronizationObject(D3DKMT_HANDLE object, UINT64 context) {
    if (!runtime_.Callbacks) return 1;
    return CallOneObject<D3DDDICB_WAITFORSYNCHRONIZATIONOBJECT>(runtime_.Callbacks->pfnWaitForSynchronizationObjectCb,
                                                               runtime_.Device, object, context);
}

UINT TestDevice::SignalSynchronizationObject(D3DKMT_HANDLE object, UINT64 context) {
    if (!runtime_.Callbacks) return 1;
    return CallOneObject<D3DDDICB_SIGNALSYNCHRONIZATIONOBJECT>(runtime_.Callbacks->pfnSignalSynchronizationObjectCb,
                                                              runtime_.Device, object, context);
}

UINT TestDevice::WaitForSynchronizationObject2(D3DKMT_HANDLE object, UINT64 context) {
    if (!runtime_.Callbacks) return 1;
    return CallOneObject<D3DDDICB_WAITFORSYNCHRONIZATIONOBJECT2>(runtime_.Callbacks->pfnWaitForSynchronizationObject2Cb,
                                                                runtime_.Device, object, context);
}

UINT TestDevice::SignalSynchronizationObject2(D3DKMT_HANDLE object, UINT64 context) {
    if (!runtime_.Callbacks) return 1;
    return CallOneObject<D3DDDICB_SIGNALSYNCHRONIZATIONOBJECT2>(runtime_.Callbacks->pfnSignalSynchronizationObject2Cb,
                                                               runtime_.Device, object, context);
}

UINT TestDevice::DestroySynchronizationObject(D3DKMT_HANDLE object) {
    if (!runtime_.Callbacks || !runtime_.Callbacks->pfnDestroySynchronizationObjectCb) return 1;
    D3DDDICB_DESTROYSYNCHRONIZATIONOBJECT r = {object};
    return Result(runtime_.Callbacks->pfnDestroySynchronizationObjectCb(runtime_.Device, &r));
}

namespace {

// The least translator: every code maps to itself; a failing self-check on request.
class LeastTranslator final : public tdn::MgpuFormatTranslator {
public:
    explicit LeastTranslator(UINT check) : check_(check) {}
    UINT MapFormat(UINT code) const override { return code; }
    UINT SelfCheck() const override { return check_; }

private:
    ~LeastTranslator() override = default;
    UINT check_;
};

}  // namespace

tdn::MgpuFormatTranslator* TestDevice::CreateFormatTranslator() {
    Note("CreateFormatTranslator", 0, nullptr);
    if (TranslatorKind == kNoTranslator) return nullptr;
    return new LeastTranslator(TranslatorKind == kInvalidTranslator ? 1u : 0u);
}

UINT TestDevice::CreateGpuDevice(UINT gpu) {
    if (!OpenGpu) return MgpuDevice::CreateGpuDevice(gpu);
    Note("CreateGpuDevice", gpu, nullptr);
    UINT64 handle = OpenGpu(gpu);
    if (!handle) return 1;
    GpuDeviceHandles[gpu] = handle;
    return 0;
}

UINT TestDevice::DestroyDeviceOnGpu(UINT gpu) {
    if (!CloseGpu) return MgpuDevice::DestroyDeviceOnGpu(gpu);
    Note("DestroyDeviceOnGpu", gpu, nullptr);
    CloseGpu(gpu);
    return 0;
}

FlavourOnAdapter::FlavourOnAdapter(UINT gpus) {
    auto* a = new tdn::MgpuAdapter10();
    a->GpuCount = gpus;
    a->GpuMask = (1u << gpus) - 1u;
    adapter = a;
    device = TestDevice::Make(adapter, gpus, RuntimeSide{});
}

FlavourOnAdapter::~FlavourOnAdapter() {
    TestDevice::Free(device);
    delete adapter;
}

std::vector<std::string> FlavourOnAdapter::TakeCalls() {
    std::vector<std::string> c = device->Calls();
    device->ClearCalls();
    return c;
}

}  // namespace coretest
