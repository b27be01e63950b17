/*
 * Implements a recording multi-GPU device for tests: per-GPU operations leave a text line in a
 * shared log, and some of them also act on plain byte blocks or on vendor devices and runtime
 * callbacks supplied by the test. Public fields set by the test steer the answers and force
 * failures, and several methods fall back to the base class when their field is unset. Resource
 * creation yields a handle into a map of byte copies, which maps, uploads and copies then look up
 * and destruction erases. The log and the copy map have separate mutexes, because work may arrive
 * from several threads. Queries go to a GPU's vendor functions when these are present, and
 * synchronisation calls go straight to the runtime's callback table.
 */
#include "test_device.h"

#include "core/entry_records.h"

#include "test_resource.h"

#include "adapter/mgpu_adapter10.h"
#include "base/heap.h"
#include "simkmd/simkmd.h"
#include "base/system_services.h"
#include "core/mgpu_query.h"
#include "core/overlay_present_records.h"
#include "ddi/d3dddi_sync.h"
#include "ddi/dxgiddi.h"
#include "simgpu/qop.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <new>
#include <type_traits>

namespace coretest {

TestDevice::TestDevice(tdn::MgpuAdapter* adapter, UINT gpuCount, RuntimeSide runtime)
    : tdn::MgpuDevice(adapter, gpuCount), runtime_(runtime) {}

TestDevice* TestDevice::Make(tdn::MgpuAdapter* adapter, UINT gpuCount, RuntimeSide runtime) {
    // The object lives in private-heap memory through placement new, so it has to end through Free
    // or DeletingDestructor(1); a plain delete would hand the block to the wrong heap.
    void* memory = tdn::PrivateHeapAlloc(sizeof(TestDevice));  // zero-filled
    if (!memory) return nullptr;
    return ::new (memory) TestDevice(adapter, gpuCount, runtime);
}

void TestDevice::Free(TestDevice* device) {
    if (device) device->DeletingDestructor(1);
}

// Bit 0 of flags decides whether the memory goes back to the private heap after destruction. With
// flags 0 the destructor runs and the block stays with the caller.
void TestDevice::DeletingDestructor(UINT flags) {
    this->~TestDevice();
    if (flags & 1u) tdn::PrivateHeapFree(this);
}

// Builds "name:gpu" plus the suffix, so Note("FlushOnGpu", 1, nullptr, ":2") logs
// "FlushOnGpu:1:2". The string is put together before the lock is taken, which keeps the locked
// part down to the append. The record pointer is accepted but does not reach the log.
void TestDevice::Note(const char* name, UINT gpu, const void*, const std::string& more) {
    std::string call(name);
    call.append(1, ':').append(std::to_string(gpu)).append(more);
    std::lock_guard<std::mutex> g(lock_);
    calls_.push_back(std::move(call));
}

void TestDevice::PresentMultiplaneOverlayOnGpu(UINT gpu, void* args) {
    const auto* record = static_cast<const tdn::OverlayPresentRecord*>(args);
    // The longest text is a colon, eight hex digits and the terminator, ten bytes in all, so 16
    // cannot truncate. A null record is logged as ":0".
    char flags[16] = {};
    std::snprintf(flags, sizeof flags, ":%x", record ? record->Flags : 0u);
    Note("PresentMultiplaneOverlayOnGpu", gpu, args, flags);
}

std::vector<std::string> TestDevice::Calls() const {
    std::lock_guard<std::mutex> g(lock_);
    return calls_;
}

void TestDevice::ClearCalls() {
    std::lock_guard<std::mutex> g(lock_);
    calls_.clear();
}

// This switch affects what the base class and outside callers are told. The synchronisation
// methods below read runtime_ directly, so they work with either setting.
const D3DDDI_DEVICECALLBACKS* TestDevice::GetRuntimeCallbacks() {
    return runtime_.AnswerSlots0And1 ? runtime_.Callbacks : MgpuDevice::GetRuntimeCallbacks();
}

HANDLE TestDevice::GetRuntimeDeviceHandle() {
    return runtime_.AnswerSlots0And1 ? runtime_.Device : MgpuDevice::GetRuntimeDeviceHandle();
}

void TestDevice::GetMipPackingOnGpu(UINT gpu, void* args) {
    auto* a = static_cast<tdn::MipPackingArgs*>(args);
    // Counts the output pointers the caller supplied: both give ":2" in the log, one gives ":1".
    const UINT outs = a ? (a->PackedMipCount ? 1 : 0) + (a->PackedTileCount ? 1 : 0) : 0;
    // The null test comes first, so a null record goes to the base body without leaving a log
    // line, even while handler slots are logged.
    if (!a || !Logged("GetMipPackingOnGpu", gpu, args, std::string(":").append(std::to_string(outs)))) {
        return MgpuDevice::GetMipPackingOnGpu(gpu, args);
    }
    // The answer table has four rows. A higher index has already been logged by now and leaves the
    // outputs untouched.
    if (gpu >= 4) return;
    if (a->PackedMipCount) *a->PackedMipCount = MipPackingAnswers[gpu][0];
    if (a->PackedTileCount) *a->PackedTileCount = MipPackingAnswers[gpu][1];
}

UINT TestDevice::ResizeTilePoolOnGpu(UINT gpu, void* args) {
    const auto* a = static_cast<const tdn::TilePoolResizeArgs*>(args);
    if (!a || !Logged("ResizeTilePoolOnGpu", gpu, args, std::string(":").append(std::to_string(a->NewSize)))) {
        return MgpuDevice::ResizeTilePoolOnGpu(gpu, args);
    }
    // Answers are keyed by GPU and requested size together, so a test can let one size succeed on
    // GPU 0 and fail on GPU 1. A pair with no entry answers 0.
    const auto answer = ResizeAnswers.find({gpu, a->NewSize});
    return answer == ResizeAnswers.end() ? 0 : answer->second;
}

HRESULT TestDevice::DxExtCmd9Sub1OnGpu(UINT gpu, void* args) {
    const auto* r = static_cast<const tdn::DxExtCmd9Sub1Record*>(args);
    if (!r || !Logged("DxExtCmd9Sub1OnGpu", gpu, args, std::string(":").append(std::to_string(r->Index)))) {
        return MgpuDevice::DxExtCmd9Sub1OnGpu(gpu, args);
    }
    return HRESULT(ExtensionAnswer(gpu));
}

// Slots(0, 2, 3) gives ":0:2:3". Callers with a single number to log pass it as the stage and
// leave the other two at 0.
std::string TestDevice::Slots(UINT stage, UINT first, UINT count) {
    std::string s(1, ':');
    s.append(std::to_string(stage)).append(1, ':').append(std::to_string(first)).append(1, ':');
    return s.append(std::to_string(count));
}

void TestDevice::SetRenderTargetsOnGpu(UINT gpu, const tdn::MgpuRenderTargetsRecord* args, UINT restoring) {
    Note("SetRenderTargetsOnGpu", gpu, args, std::string(1, ':').append(std::to_string(restoring)));
}

// Shared by the element layout and shader creators. The handle shows its GPU: a first creation on
// GPU 0 gives 0x101, and a following one on GPU 1 gives 0x202, since the serial is shared between
// GPUs. A forced failure returns 0 without using up a serial, but it is still logged and still
// updates LastCreateArgs. That field holds the bare pointer, so it can be read through only while
// the caller's record lives.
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

// The second parameter, the flags, is not logged; a test sees just the GPU and the mode.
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
    // On a system older than Windows 10 the answer is no even if the callback table has these
    // entries filled in.
    if (!tdn::IsWindowsVersionAtLeast(10, 0)) return FALSE;
    return cb && cb->pfnWaitForSynchronizationObject2Cb && cb->pfnSignalSynchronizationObject2Cb;
}

D3DKMT_HANDLE TestDevice::CreateSynchronizationObject(const tdn::MgpuSyncObjectRequest* request) {
    if (!runtime_.Callbacks || !runtime_.Callbacks->pfnCreateSynchronizationObjectCb) return 0;
    D3DDDICB_CREATESYNCHRONIZATIONOBJECT args = {};
    // Second is the initial state of a mutex but the initial count of a semaphore, whose maximum
    // is First. A null request or another kind still reaches the callback, with the Info part left
    // zeroed.
    if (request && request->Kind == tdn::kSyncRequestMutex) {
        args.Info.Type = D3DDDI_SYNCHRONIZATION_MUTEX;
        args.Info.SynchronizationMutex.InitialState = request->Second ? TRUE : FALSE;
    } else if (request && request->Kind == tdn::kSyncRequestSemaphore) {
        args.Info.Type = D3DDDI_SEMAPHORE;
        args.Info.Semaphore.MaxCount = request->First;
        args.Info.Semaphore.InitialCount = request->Second;
    }
    HRESULT hr = runtime_.Callbacks->pfnCreateSynchronizationObjectCb(runtime_.Device, &args);
    // Zero stands for failure. The test is for S_OK exactly, so another success code also yields
    // no handle.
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

// One object: held in an array of the record's own, or pointed to where the record takes a
// pointer (the object outlives the call).
template <typename Record>
Record OneObject(const D3DKMT_HANDLE& object, UINT64 context) {
    Record r = {};
    r.hContext = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(context));
    r.ObjectCount = 1;
    // Some callback records embed the handle array and others hold a pointer to it. The test is
    // made at compile time so that the branch that does not fit the record type is never
    // instantiated. In the pointer case the record refers to the caller's variable, so that
    // variable must outlive the use of the record.
    if constexpr (std::is_pointer_v<decltype(r.ObjectHandleArray)>) {
        r.ObjectHandleArray = &object;
    } else {
        r.ObjectHandleArray[0] = object;
    }
    return r;
}

// Turns an HRESULT into the device's own convention of 0 for success and 1 for failure; anything
// other than S_OK counts as failure.
UINT Result(HRESULT hr) { return hr == S_OK ? 0u : 1u; }

}  // namespace

namespace {

// A wait or signal callback of the runtime with one object, 1 when it is missing or fails.
template <typename Record, typename Callback>
UINT CallOneObject(Callback callback, HANDLE device, D3DKMT_HANDLE object, UINT64 context) {
    if (!callback) return 1;
    // Record has to be named by the caller because it cannot be deduced, while the callback type
    // is. The by-value parameter object lives until this function returns, which keeps a pointer
    // to it inside the record valid throughout the callback.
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

// Does not ask for the Windows version itself; that question belongs to HasSyncObject2Callbacks. A
// missing table or entry answers 1 here.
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
    // Being private, the destructor rules out instances on the stack and deletion through this
    // type, so the object's life ends through the base interface.
    ~LeastTranslator() override = default;
    UINT check_;
};

}  // namespace

tdn::MgpuFormatTranslator* TestDevice::CreateFormatTranslator() {
    Note("CreateFormatTranslator", 0, nullptr);
    if (TranslatorKind == kNoTranslator) return nullptr;
    // SelfCheck returns the number given here, 0 for a good translator and 1 for the one meant to
    // be rejected. The request is logged for all three kinds, including the one that returns null.
    return new LeastTranslator(TranslatorKind == kInvalidTranslator ? 1u : 0u);
}

UINT TestDevice::CreateGpuDevice(UINT gpu) {
    // Without an OpenGpu hook the base body runs and nothing is logged.
    if (!OpenGpu) return MgpuDevice::CreateGpuDevice(gpu);
    Note("CreateGpuDevice", gpu, nullptr);
    UINT64 handle = OpenGpu(gpu);
    // A zero handle means the hook failed. The stored handle is written only after this test, so a
    // failed open leaves the previous value in place.
    if (!handle) return 1;
    GpuDeviceHandles[gpu] = handle;
    return 0;
}

UINT TestDevice::Escape(const tdn::MgpuEscapeRequest* request) {
    if (!request) return 1;
    Note("Escape", 0, request->Data);
    // The first argument picks the simulated driver's adapter 0 whichever adapter the device was
    // made on. Its status is reduced to 0 or 1, so callers cannot tell one failure from another.
    return simkmd::ServeEscape(0, request->Data, request->Size) == STATUS_SUCCESS ? 0u : 1u;
}

UINT TestDevice::DestroyDeviceOnGpu(UINT gpu) {
    // The counterpart of CreateGpuDevice, but governed by its own hook. A test that sets OpenGpu
    // alone gets the base body here.
    if (!CloseGpu) return MgpuDevice::DestroyDeviceOnGpu(gpu);
    Note("DestroyDeviceOnGpu", gpu, nullptr);
    CloseGpu(gpu);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Queries on the vendor devices

namespace {

// Vendor handles are kept as 64-bit integers, while the driver interface wants a pointer inside a
// small struct. This and VendorQuery rebuild that struct for a call, and gpu must be within the
// handle arrays.
D3D10DDI_HDEVICE VendorDevice(const TestDevice* d, UINT gpu) {
    D3D10DDI_HDEVICE h;
    h.pDrvPrivate = reinterpret_cast<void*>(static_cast<uintptr_t>(d->GpuDeviceHandles[gpu]));
    return h;
}

D3D10DDI_HQUERY VendorQuery(const tdn::MgpuQueryCall* call, UINT gpu) {
    D3D10DDI_HQUERY h;
    h.pDrvPrivate = reinterpret_cast<void*>(static_cast<uintptr_t>(call->Query->GpuHandles[gpu]));
    return h;
}

}  // namespace

UINT TestDevice::SyncGpusWithEventQuery(void* args) {
    if (TimestampFrequencyResult != 0) return MgpuDevice::SyncGpusWithEventQuery(args);
    Note("SyncGpusWithEventQuery", 0, args);
    // Copies the whole table, four 64-bit values or 32 bytes, whatever the GPU count, so args must
    // have room for that much.
    if (args) std::memcpy(args, TimestampFrequencies, sizeof TimestampFrequencies);
    return 0;
}

// Follows the driver interface's pattern: ask the vendor for the size of its private state,
// allocate that much, then let the vendor build the query in place. The block's address becomes
// the handle the other query methods use, and 0 reports failure. The call is logged before the
// forced-failure test, so failed attempts show up as well.
UINT64 TestDevice::CreateQueryOnGpu(UINT gpu, void* args) {
    if (gpu >= 4 || !VendorFuncs[gpu]) return MgpuDevice::CreateQueryOnGpu(gpu, args);  // a flavour without vendor devices
    Note("CreateQueryOnGpu", gpu, args);
    auto* call = static_cast<tdn::MgpuQueryCall*>(args);
    const D3D10DDI_DEVICEFUNCS* f = gpu < 4 ? VendorFuncs[gpu] : nullptr;
    if (!f || !call || gpu == FailCreateOnGpu) return 0;
    auto* desc = static_cast<const tdn::MgpuQueryDesc*>(call->Arg);
    D3D10DDIARG_CREATEQUERY create = {};
    create.Query = static_cast<D3D10DDI_QUERY>(desc->Type);
    create.MiscFlags = desc->MiscFlags;
    SIZE_T size = f->pfnCalcPrivateQuerySize(VendorDevice(this, gpu), &create);
    // A vendor may need no private state and answer 0. Sixteen bytes are taken then, so the query
    // still has a real block and a non-zero handle.
    void* block = tdn::AllocAligned(size ? size : 16);
    if (!block) return 0;
    D3D10DDI_HQUERY h;
    h.pDrvPrivate = block;
    D3D10DDI_HRTQUERY rt = {};
    f->pfnCreateQuery(VendorDevice(this, gpu), &create, h, rt);
    return UINT64(reinterpret_cast<uintptr_t>(block));
}

void TestDevice::DestroyQueryOnGpu(UINT gpu, void* args) {
    if (gpu >= 4 || !VendorFuncs[gpu]) return MgpuDevice::DestroyQueryOnGpu(gpu, args);  // a flavour without vendor devices
    Note("DestroyQueryOnGpu", gpu, args);
    auto* call = static_cast<tdn::MgpuQueryCall*>(args);
    if (!call || gpu >= 4 || !VendorFuncs[gpu]) return;
    D3D10DDI_HQUERY h = VendorQuery(call, gpu);
    // The vendor's state sits inside the block, so the vendor must take it down before the memory
    // is released. The handle has to be the value CreateQueryOnGpu returned, because it is freed
    // as an aligned allocation.
    VendorFuncs[gpu]->pfnDestroyQuery(VendorDevice(this, gpu), h);
    tdn::FreeAligned(h.pDrvPrivate);
}

void TestDevice::QueryBeginOnGpu(UINT gpu, void* args) {
    if (gpu >= 4 || !VendorFuncs[gpu]) return MgpuDevice::QueryBeginOnGpu(gpu, args);  // a flavour without vendor devices
    Note("QueryBeginOnGpu", gpu, args);
    auto* call = static_cast<tdn::MgpuQueryCall*>(args);
    // A null call record has been logged already but is not passed on, since the query handle is
    // read out of it.
    if (call && gpu < 4 && VendorFuncs[gpu]) VendorFuncs[gpu]->pfnQueryBegin(VendorDevice(this, gpu), VendorQuery(call, gpu));
}

void TestDevice::QueryEndOnGpu(UINT gpu, void* args) {
    if (gpu >= 4 || !VendorFuncs[gpu]) return MgpuDevice::QueryEndOnGpu(gpu, args);  // a flavour without vendor devices
    Note("QueryEndOnGpu", gpu, args);
    auto* call = static_cast<tdn::MgpuQueryCall*>(args);
    if (call && gpu < 4 && VendorFuncs[gpu]) VendorFuncs[gpu]->pfnQueryEnd(VendorDevice(this, gpu), VendorQuery(call, gpu));
}

UINT TestDevice::QueryGetDataOnGpu(UINT gpu, void* args) {
    if (gpu >= 4 || !VendorFuncs[gpu]) return MgpuDevice::QueryGetDataOnGpu(gpu, args);  // a flavour without vendor devices
    Note("QueryGetDataOnGpu", gpu, args);
    auto* call = static_cast<tdn::MgpuQueryCall*>(args);
    if (!call || gpu >= 4 || !VendorFuncs[gpu] || !VendorErrors[gpu]) return 1;
    // The vendor's read function returns nothing and reports trouble through the error slot. The
    // slot is therefore reset to S_OK before the call; otherwise an error left by an earlier
    // operation would be taken for this one's.
    auto* request = static_cast<tdn::MgpuQueryDataRequest*>(call->Arg);
    *VendorErrors[gpu] = S_OK;
    // Only the do-not-flush bit is passed to the vendor; other bits of the request are dropped.
    UINT flags = request->Flags & D3D10_DDI_GET_DATA_DO_NOT_FLUSH;
    VendorFuncs[gpu]->pfnQueryGetData(VendorDevice(this, gpu), VendorQuery(call, gpu), request->Data, request->Size, flags);
    HRESULT hr = *VendorErrors[gpu];
    if (hr == S_OK) return 0;
    // Still drawing becomes 3, so a caller can poll again, while other errors become 1.
    return hr == DXGI_DDI_ERR_WASSTILLDRAWING ? 3u : 1u;
}

UINT TestDevice::GetQueryDataSize(UINT type) {
    switch (type) {
    case D3D10DDI_QUERY_EVENT: return 4;
    case D3D10DDI_QUERY_OCCLUSION:
    case D3D10DDI_QUERY_TIMESTAMP: return 8;
    // The disjoint record is a 64-bit frequency and a BOOL, padded to 16 bytes. These sizes have
    // to agree with what MergeQueryResults reads and writes.
    case D3D10DDI_QUERY_TIMESTAMPDISJOINT: return 16;
    default: return 0;
    }
}

// Folds one more GPU's result into a running one, so `into` must already hold a valid result. The
// values are moved with memcpy because the buffers are untyped and need not be aligned.
UINT TestDevice::MergeQueryResults(UINT type, void* into, const void* from) {
    if (!into || !from) return 1;
    if (type == D3D10DDI_QUERY_EVENT) {
        UINT a, b;
        std::memcpy(&a, into, 4);
        std::memcpy(&b, from, 4);
        // The merged event is normalised to 0 or 1: inputs 5 and 7 give 1, and a zero on either
        // side gives 0.
        a = (a && b) ? 1 : 0;
        std::memcpy(into, &a, 4);
    } else if (type == D3D10DDI_QUERY_OCCLUSION) {
        UINT64 a, b;
        std::memcpy(&a, into, 8);
        std::memcpy(&b, from, 8);
        // Samples add up across GPUs: 100 and 50 become 150.
        a += b;
        std::memcpy(into, &a, 8);
    } else if (type == D3D10DDI_QUERY_TIMESTAMPDISJOINT) {
        D3D10_DDI_QUERY_DATA_TIMESTAMP_DISJOINT a, b;
        std::memcpy(&a, into, sizeof a);
        std::memcpy(&b, from, sizeof b);
        // The merged record keeps the frequency already in `into`. A differing frequency sets
        // Disjoint instead, since ticks counted at two rates cannot be compared.
        a.Disjoint = (a.Disjoint || b.Disjoint || a.Frequency != b.Frequency) ? TRUE : FALSE;
        std::memcpy(into, &a, sizeof a);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Resources over bytes.

UINT64 TestDevice::MakeCopy(UINT gpu, tdn::MgpuResource* r, const tdn::MgpuInitialData* data) {
    VendorCopy copy;
    UINT bpe = tdn::BytesPerElement(r->Desc.Format);
    UINT offset = 0;
    for (UINT i = 0; i < r->SubresourceCount; ++i) {
        const tdn::MgpuSubresource& s = r->Subresources[i];
        // Subresources are packed tightly, one after another. With 4 bytes per element, a 4x4
        // level has row 16 and slice 64, and a 2x2 level after it has row 8 and slice 16. The
        // offsets are then 0 and 64 and the block is 80 bytes.
        UINT row = s.WidthInBlocks * bpe;
        UINT slice = row * s.HeightInBlocks;
        copy.Offsets.push_back(offset);
        copy.RowPitches.push_back(row);
        copy.DepthPitches.push_back(slice);
        // A depth of 0 counts as one slice, so a flat subresource still takes up its space.
        offset += slice * (s.Depth ? s.Depth : 1);
    }
    copy.Bytes.assign(offset, 0);
    // Without initial data the copy stays zero-filled. With it, the array must have an entry for
    // each subresource; the source pitches may differ from the tight ones here.
    for (UINT i = 0; data && i < r->SubresourceCount; ++i) {
        r->CopySubresourceBetween(i, data[i].Data, data[i].RowPitch, data[i].DepthPitch, copy.Bytes.data() + copy.Offsets[i],
                                  copy.RowPitches[i], copy.DepthPitches[i]);
    }
    std::lock_guard<std::mutex> g(copiesLock_);
    // The GPU shows in the upper part: serial 3 on GPU 1 gives 0x20003. Opened resources draw on
    // the same serial.
    UINT64 handle = 0x10000ull * (gpu + 1) + ++copySerial_;
    // Elements of a std::map stay put when others are inserted, so pointers into this entry's
    // bytes hold until it is erased. They are taken after the move, and Bytes must not be resized
    // once they have been registered.
    VendorCopy& kept = copies_[handle] = std::move(copy);
    // The simulated cross-GPU transfers reach the copy's bytes by its handle.
    std::vector<simgpu::TransferSubresource> subs;
    for (UINT i = 0; i < r->SubresourceCount; ++i) {
        UINT end = i + 1 < r->SubresourceCount ? kept.Offsets[i + 1] : UINT(kept.Bytes.size());
        // The row count spans every depth slice: 64 bytes at a pitch of 16 are 4 rows. A zero
        // pitch, from an empty subresource, counts as one row and avoids dividing by zero.
        UINT rows = kept.RowPitches[i] ? (end - kept.Offsets[i]) / kept.RowPitches[i] : 1;
        subs.push_back({kept.Bytes.data() + kept.Offsets[i], size_t(end - kept.Offsets[i]), kept.RowPitches[i], rows});
    }
    simgpu::RegisterTransferMemory(handle, gpu, bpe, std::move(subs));
    return handle;
}

UINT TestDevice::GetPresentPrivateData(tdn::MgpuResource*, void* buffer, UINT* size) {
    Note("GetPresentPrivateData", 0, buffer);
    if (PresentData.empty() || !size) return 1;
    // Works in two steps: a size of 0 asks for the length, and a later call with a buffer gets the
    // data.
    if (*size == 0) {
        *size = UINT(PresentData.size());
        return 0;
    }
    // A short buffer gets a truncated copy and still succeeds: with 10 bytes of data, a size of 4
    // copies 4 and reports 4, while a size of 32 copies 10 and reports 10.
    std::memcpy(buffer, PresentData.data(), std::min<size_t>(*size, PresentData.size()));
    *size = std::min<UINT>(*size, UINT(PresentData.size()));
    return 0;
}

bool TestDevice::WriteCopy(UINT64 handle, const std::vector<BYTE>& bytes) {
    std::lock_guard<std::mutex> g(copiesLock_);
    VendorCopy* c = FindCopy(handle);
    if (!c || bytes.size() > c->Bytes.size()) return false;
    // Input shorter than the copy leaves the remaining bytes as they were.
    std::copy(bytes.begin(), bytes.end(), c->Bytes.begin());
    return true;
}

// The caller must hold copiesLock_. It is not taken here because the mutex is not recursive and
// the callers already have it. The pointer returned is good until the entry is erased, so it
// should not be kept beyond the lock.
TestDevice::VendorCopy* TestDevice::FindCopy(UINT64 handle) {
    auto it = copies_.find(handle);
    return it == copies_.end() ? nullptr : &it->second;
}

UINT TestDevice::CreateResourceOnGpu(UINT gpu, void* args) {
    auto* a = static_cast<tdn::MgpuCreateResourceArgs*>(args);
    Note("CreateResourceOnGpu", gpu, args, a && a->InitialData ? ":data" : "");
    // Bit g of the mask fails GPU g: a mask of 2 fails GPU 1 and lets GPU 0 through. The log line
    // has been written by then, so a test sees the attempt.
    if (!a || !a->Resource || ((FailResourceMask >> gpu) & 1u)) return 1;
    a->Handle = MakeCopy(gpu, a->Resource, a->InitialData);
    if (a->SharedOutput) {
        auto* out = static_cast<tdn::MgpuSharedOutput*>(a->SharedOutput);
        *out = {};
        // A system-backed resource reports the address of real committed memory. For other
        // resources Value stays zero.
        if (a->Resource->Desc.PropertyFlags & tdn::kResSystemBacking) {
            out->Value = reinterpret_cast<UINT64>(VirtualAlloc(nullptr, 64, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        }
        out->Words[0] = UINT(a->Handle);
    }
    if (a->Allocation && a->Allocation->CaptureMode && a->Allocation->CaptureRecord) {
        tdn::MgpuCaptureRecord* c = a->Allocation->CaptureRecord;
        c->Data[gpu] = tdn::PrivateHeapAlloc(16);
        // The size follows the outcome of the allocation, so a null Data goes with a size of 0.
        c->Size[gpu] = c->Data[gpu] ? 16 : 0;
    }
    return 0;
}

// There is no description to lay out, so an opened resource gets a fixed stand-alone copy: one
// subresource, 64 zero bytes in a single row. Map and the byte accessors then treat it like a
// created one.
UINT TestDevice::OpenResourceOnGpu(UINT gpu, void* args) {
    auto* a = static_cast<tdn::MgpuOpenResourceArgs*>(args);
    Note("OpenResourceOnGpu", gpu, args);
    if (!a || ((FailResourceMask >> gpu) & 1u)) return 1;
    std::lock_guard<std::mutex> g(copiesLock_);
    UINT64 handle = 0x10000ull * (gpu + 1) + ++copySerial_;
    VendorCopy copy;
    copy.Bytes.assign(64, 0);
    copy.Offsets.push_back(0);
    copy.RowPitches.push_back(64);
    copy.DepthPitches.push_back(64);
    copies_[handle] = std::move(copy);
    a->Handle = handle;
    return 0;
}

UINT TestDevice::DestroyResourceOnGpu(UINT gpu, void* args) {
    auto* a = static_cast<tdn::MgpuDestroyResourceArgs*>(args);
    Note("DestroyResourceOnGpu", gpu, args);
    // The hook runs before the lock is taken and before the copy goes. It can therefore call
    // CopyBytes or SetBusy on this handle, which would deadlock inside the lock.
    if (OnDestroyResource && a) OnDestroyResource(gpu, a->Handle);
    std::lock_guard<std::mutex> g(copiesLock_);
    // The transfer registration holds raw pointers into the copy's bytes, so it has to be
    // withdrawn before the erase below frees them.
    if (a) simgpu::UnregisterTransferMemory(a->Handle);
    // A null record or a handle with no copy, such as one destroyed already, answers 1.
    return a && copies_.erase(a->Handle) ? 0 : 1;
}

void TestDevice::MapOnGpu(UINT gpu, void* args) {
    auto* a = static_cast<tdn::MgpuMapArgs*>(args);
    Note("MapOnGpu", gpu, args);
    if (!a || !a->Allocation || !a->Request || gpu >= 4) return;
    tdn::MapRequest* q = a->Request;
    // Map has no return value, so a null pData is how failure is reported. Clearing it first
    // covers the early returns below.
    q->pData = nullptr;
    std::lock_guard<std::mutex> g(copiesLock_);
    VendorCopy* c = FindCopy(a->Allocation->VendorHandles[gpu]);
    if (!c || q->Subresource >= c->Offsets.size()) return;
    // A busy copy refuses just the maps that asked not to wait; a map without that flag goes
    // ahead, as nothing here actually waits.
    if (c->Busy && (q->MapFlags & tdn::kMapDoNotWait)) return;
    // For a range map the first box entry is a byte offset into the subresource: offset 64 with
    // Box[0] of 8 gives byte 72. The pointer is used after the lock is gone, so the copy must not
    // be destroyed while it is mapped.
    UINT start = (q->MapFlags & tdn::kMapRange) ? q->Box[0] : 0;
    q->pData = c->Bytes.data() + c->Offsets[q->Subresource] + start;
    q->RowPitch = c->RowPitches[q->Subresource];
    q->DepthPitch = c->DepthPitches[q->Subresource];
}

void TestDevice::UnmapOnGpu(UINT gpu, void* args) { Note("UnmapOnGpu", gpu, args); }

UINT TestDevice::ResourceIsStagingBusyOnGpu(UINT gpu, void* args) {
    auto* a = static_cast<tdn::MgpuStagingBusyArgs*>(args);
    if (!a) return 0;
    // A copy is busy while the GPU's worker has not run the batch of its last use.
    tdn::MtWorkerThread* worker = gpu < 4 ? GpuMt.GpuQueues[gpu] : nullptr;
    // A BatchId of 0 means there is no batch to wait for. The worker is asked before the lock is
    // taken, and the mark set by SetBusy decides if the worker has nothing outstanding.
    if (worker && a->BatchId && !worker->IsBatchDone(a->BatchId)) return 1;
    std::lock_guard<std::mutex> g(copiesLock_);
    VendorCopy* c = FindCopy(a->Handle);
    return c && c->Busy ? 1 : 0;
}

void TestDevice::ResourceCopyOnGpu(UINT gpu, void* args) {
    auto* a = static_cast<tdn::MgpuResourceCopyArgs*>(args);
    Note("ResourceCopyOnGpu", gpu, args);
    if (!a || !a->Destination || !a->Source || gpu >= 4) return;
    std::lock_guard<std::mutex> g(copiesLock_);
    VendorCopy* d = FindCopy(a->Destination->VendorHandles[gpu]);
    VendorCopy* s = FindCopy(a->Source->VendorHandles[gpu]);
    // Copies raw bytes from the start, ignoring subresource layouts, up to the smaller of the two
    // sizes. Both resources are expected to share a layout if the result is to be meaningful.
    if (d && s) std::memcpy(d->Bytes.data(), s->Bytes.data(), std::min(d->Bytes.size(), s->Bytes.size()));
}

void TestDevice::UploadOnGpu(UINT gpu, void* args) {
    auto* a = static_cast<tdn::MgpuUploadArgs*>(args);
    Note("UploadOnGpu", gpu, args, a && a->Deferred ? ":deferred" : "");
    if (!a || !a->Resource || !a->Block || !a->Resource->CurrentAllocation || gpu >= 4) return;
    std::lock_guard<std::mutex> g(copiesLock_);
    if (VendorCopy* c = FindCopy(a->Resource->CurrentAllocation->VendorHandles[gpu])) {
        // The data lands at the start of the copy and is cut to the copy's size, so a larger block
        // cannot run past its end.
        std::memcpy(c->Bytes.data(), a->Block, std::min<size_t>(c->Bytes.size(), a->Resource->BlockSize));
    }
}

void TestDevice::ReleaseUploadBlockOnGpu(UINT gpu, void* args) {
    auto* a = static_cast<tdn::MgpuUploadBlockReleaseArgs*>(args);
    Note("ReleaseUploadBlockOnGpu", gpu, args);
    if (!a || !a->Block) return;
    UINT count;
    // The number of outstanding users is stored directly behind the block's data, at Block +
    // BlockSize. It goes through memcpy because that address need not be aligned.
    std::memcpy(&count, static_cast<BYTE*>(a->Block) + a->BlockSize, sizeof count);
    // With a count of 2, the first release writes back 1 and the second writes 0 and gives up the
    // block. A count that is already 0 is not decremented, which would wrap it to a huge number.
    if (count) --count;
    std::memcpy(static_cast<BYTE*>(a->Block) + a->BlockSize, &count, sizeof count);
    if (count == 0) tdn::MgpuResource::ReleaseUploadBlock(a->Resource, a->Block);
}

UINT TestDevice::OfferResourcesOnGpu(UINT gpu, void* args) {
    Note("OfferResourcesOnGpu", gpu, args);
    return 0;
}

UINT TestDevice::ReclaimResourcesOnGpu(UINT gpu, void* args) {
    auto* a = static_cast<tdn::MgpuReclaimArgs*>(args);
    Note("ReclaimResourcesOnGpu", gpu, args);
    // Tells the caller that the contents survived the offer, so nothing has to be uploaded again.
    if (a && a->Discarded) *a->Discarded = FALSE;
    return 0;
}

UINT TestDevice::AllocateGpuAllocations(void* args) {
    auto* a = static_cast<tdn::MgpuAllocateGpuAllocationsArgs*>(args);
    Note("AllocateGpuAllocations", 0, args);
    if (!a || !a->Values) return 1;
    // The test's number is capped by the caller's capacity: asking for 3 with room for 2 writes
    // 0x700 and 0x701 and reports 2. Zero fills the whole capacity.
    UINT n = AllocationValueCount ? std::min(AllocationValueCount, a->ValueCapacity) : a->ValueCapacity;
    for (UINT i = 0; i < n; ++i) a->Values[i] = 0x700 + i;
    a->ValueCount = n;
    return 0;
}

UINT TestDevice::DeallocateAllocations(void* args) {
    Note("DeallocateAllocations", 0, args);
    return 0;
}

// Returns a snapshot made under the lock, so later writes to the copy do not change it.
std::vector<BYTE> TestDevice::CopyBytes(UINT64 handle) const {
    std::lock_guard<std::mutex> g(copiesLock_);
    auto it = copies_.find(handle);
    return it == copies_.end() ? std::vector<BYTE>{} : it->second.Bytes;
}

void TestDevice::SetBusy(UINT64 handle, bool busy) {
    std::lock_guard<std::mutex> g(copiesLock_);
    if (VendorCopy* c = FindCopy(handle)) c->Busy = busy;
}

size_t TestDevice::LiveCopies() const {
    std::lock_guard<std::mutex> g(copiesLock_);
    return copies_.size();
}

FlavourOnAdapter::FlavourOnAdapter(UINT gpus) {
    auto* a = new tdn::MgpuAdapter10();
    a->GpuCount = gpus;
    a->GpuSlotCount = gpus;
    // One bit per GPU from bit 0: two GPUs give a mask of 3. The count must be below 32 for the
    // shift to be defined.
    a->GpuMask = (1u << gpus) - 1u;
    adapter = a;
    // An empty runtime side has no callback table, so the device's synchronisation methods report
    // failure.
    device = TestDevice::Make(adapter, gpus, RuntimeSide{});
}

FlavourOnAdapter::~FlavourOnAdapter() {
    // The device was built on the adapter and goes first, while the adapter still exists.
    TestDevice::Free(device);
    delete adapter;
}

// Reading and clearing take the log's lock separately, so call this once the work under test has
// finished.
std::vector<std::string> FlavourOnAdapter::TakeCalls() {
    std::vector<std::string> c = device->Calls();
    device->ClearCalls();
    return c;
}

void* TestDevice::CreateInternalResource(void* args) {
    const auto* desc = static_cast<const tdn::MgpuResourceDesc*>(args);
    if (!desc || FailInternalResource) return nullptr;
    // The lowest bit decides this request and the shift lines up the next: a mask of 2 lets the
    // first request through and fails the second. FailInternalResource returns earlier and does
    // not use up a bit.
    const bool failed = (FailInternalResourceMask & 1u) != 0;
    FailInternalResourceMask >>= 1;
    if (failed) return nullptr;
    TestResource* r = TestResource::Make(*desc);
    if (!r) return nullptr;
    // A resource that fails to initialise is taken down through its own Destroy, and it is left
    // out of InternalResourcesMade.
    if (r->Init(this, desc, nullptr) != 0) {
        r->Destroy(this);
        return nullptr;
    }
    ++InternalResourcesMade;
    return r;
}

const tdn::MgpuCopyRecord* TestDevice::BuildBltDescriptor(void* args) {
    const auto* b = static_cast<const tdn::MgpuBlitRecord*>(args);
    if (!b) return nullptr;
    // The result is the address of a member, so the next call overwrites it and the caller must
    // finish with the descriptor before then. A region selects the region copy; without one the
    // whole-resource kind is used.
    BlitRequest = {b->Destination, b->Source, b->Region, b->CopyFlags, nullptr,
                   b->Region ? UINT(tdn::kGpuCopyRegion) : UINT(tdn::kGpuCopy)};
    return &BlitRequest;
}

void TestDevice::CopyResourceOnGpu(UINT gpu, void* args) {
    const auto* c = static_cast<const tdn::MgpuCopyRecord*>(args);
    Note("CopyResourceOnGpu", gpu, args);
    if (!c || !c->Destination || !c->Source || !c->Destination->CurrentAllocation || !c->Source->CurrentAllocation ||
        gpu >= 4) {
        return;
    }
    std::lock_guard<std::mutex> g(copiesLock_);
    VendorCopy* to = FindCopy(c->Destination->CurrentAllocation->VendorHandles[gpu]);
    VendorCopy* from = FindCopy(c->Source->CurrentAllocation->VendorHandles[gpu]);
    if (!to || !from) return;
    const tdn::MgpuCopyRegion* region = c->Region;
    const UINT ds = region ? region->DestinationSubresource : 0, ss = region ? region->SourceSubresource : 0;
    const tdn::MgpuSubresource* s = c->Source->GetSubresource(ss);
    // Subresource indexes are checked against the copies' own tables because opened resources have
    // a single entry there, whatever the resource description says.
    if (!s || ds >= to->Offsets.size() || ss >= from->Offsets.size()) return;
    const UINT bpe = tdn::BytesPerElement(c->Source->Desc.Format);
    // The entries are left, top, front, right, bottom, back, with the last three exclusive. They
    // count blocks rather than texels, and without a source box they cover the whole source
    // subresource.
    UINT box[6] = {0, 0, 0, s->WidthInBlocks, s->HeightInBlocks, s->Depth ? s->Depth : 1};
    if (region && region->SourceBox) std::copy_n(region->SourceBox, 6, box);
    const UINT* at = region && region->DestinationBox ? region->DestinationBox : nullptr;
    for (UINT z = box[2]; z < box[5]; ++z) {
        for (UINT y = box[1]; y < box[4]; ++y) {
            // With pitches of 64 and 16 and 4 bytes per element, column 1 of row 2 in slice 0 is
            // at 2 * 16 + 4 = 36 bytes past the subresource's offset.
            const size_t src = from->Offsets[ss] + size_t(z) * from->DepthPitches[ss] + size_t(y) * from->RowPitches[ss] +
                               size_t(box[0]) * bpe;
            // Positions are taken relative to the box and then moved to the destination origin:
            // source rows 2 and 3 sent to top 5 land in rows 5 and 6. Each side uses its own
            // pitches, so the layouts may differ.
            const UINT dz = (at ? at[2] : 0) + z - box[2], dy = (at ? at[1] : 0) + y - box[1];
            const size_t dst = to->Offsets[ds] + size_t(dz) * to->DepthPitches[ds] + size_t(dy) * to->RowPitches[ds] +
                               size_t(at ? at[0] : 0) * bpe;
            const size_t n = size_t(box[3] - box[0]) * bpe;
            // The check is made row by row. A row that would leave either block is skipped whole,
            // and the others are still copied.
            if (src + n <= from->Bytes.size() && dst + n <= to->Bytes.size()) {
                std::memcpy(to->Bytes.data() + dst, from->Bytes.data() + src, n);
            }
        }
    }
}

UINT TestDevice::TrimResidencySetOnGpu(UINT gpu, void* args) {
    Note("TrimResidencySetOnGpu", gpu, args);
    // The default of 0xFFFFFFFF matches no real GPU index, so this and the two marker methods
    // succeed until a test names a GPU.
    return gpu == FailServiceOnGpu ? 1 : 0;
}

UINT TestDevice::SetMarkerModeOnGpu(UINT gpu, void* args) {
    Note("SetMarkerModeOnGpu", gpu, args);
    return gpu == FailServiceOnGpu ? 1 : 0;
}

UINT TestDevice::SetMarkerOnGpu(UINT gpu, void* args) {
    Note("SetMarkerOnGpu", gpu, args);
    return gpu == FailServiceOnGpu ? 1 : 0;
}

}  // namespace coretest
