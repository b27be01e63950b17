// The EpMt present queue, the frame hooks around every present, and the other DXGI members.
#include "mt10/epmt_present10.h"

#include "adapter/mgpu_adapter.h"
#include "base/heap.h"
#include "core/mgpu_device_init.h"
#include "core/mgpu_resource.h"
#include "limiter/tarso.h"
#include "mt10/epmt_entries10.h"
#include "mt10/epmt_record10.h"
#include "mt10/epmt_record_util10.h"
#include "mt10/epmt_replay_util10.h"
#include "settings/mgpu_settings.h"

#include <cstring>
#include <type_traits>

namespace tdn {

namespace {

using EpMtRun::DirectDxgi;
using EpMtWrite::Get;

// Kinds of present, as EpMtPresentQueueFlags lets them queue.
constexpr UINT kQueueFlip = 1;          // a flip without a destination
constexpr UINT kQueueShared = 2;        // to a shared destination, or a list-form source
constexpr UINT kQueueWindowed = 4;      // any other present without a destination
constexpr UINT kFlagFlip = 1u << 1;     // the present flags' Flip
constexpr UINT kBltFlagPresent = 1u << 3;
// EpMtOverlayQueueMode: every overlay present, or only flips.
constexpr UINT kOverlayQueueAll = 7;
constexpr UINT kOverlayQueueFlips = 1;
// The runtime's present context: the words that let a present be queued.
constexpr UINT kContextQueueable = 64;  // 1: the runtime lets the worker present later
constexpr UINT kContextBusy = 92;       // non-zero: the runtime waits on this present
constexpr UINT kContextReadBytes = 96;
// The overlay contexts' busy word, earlier and later form.
constexpr UINT kOverlayContextBusy = 4;
constexpr UINT kOverlayContextBusy1 = 8;

MgpuDevice10* DeviceOf(DXGI_DDI_HDEVICE handle) { return reinterpret_cast<MgpuDevice10*>(handle); }
template <typename Args>
MgpuDevice10* DeviceOfArgs(const Args* args) {
    DXGI_DDI_HDEVICE handle;
    std::memcpy(&handle, static_cast<const void*>(args), sizeof handle);
    return DeviceOf(handle);
}

MgpuResource* ResourceOf(DXGI_DDI_HRESOURCE handle) {
    return handle ? *reinterpret_cast<MgpuResource* const*>(handle) : nullptr;
}

UINT Word(const MgpuDevice10* d, UINT word) { return d->SettingsWord(word); }

bool Special(const MgpuResource* source) { return source && source->IsListForm(); }

// A kind is queued when presents may queue at all and the settings let this kind.
bool KindQueues(const MgpuDevice10* d, UINT kind) {
    return d->EpMtQueue && d->PresentMarkRing.Capacity != 0 && Word(d, MgpuSettings::EpMtMaxQueuedPresents) != 0 &&
           (Word(d, MgpuSettings::EpMtPresentQueueFlags) & kind) != 0;
}

UINT BlitKind(const MgpuResource* source, const MgpuResource* destination) {
    if (destination) return (destination->Desc.PropertyFlags & kResShared) ? kQueueShared : 0;
    return Special(source) ? kQueueShared : kQueueWindowed;
}

// The context words of a queueable present; a present without a context runs here.
bool ContextLetsQueue(const void* context, bool special) {
    if (!context) return false;
    BYTE words[kContextReadBytes];
    std::memcpy(words, context, sizeof words);
    return (Get<UINT>(words + kContextQueueable) == 1 || special) && Get<UINT>(words + kContextBusy) == 0;
}

// The runtime's context is not copied on adapters whose kernel driver keeps it.
bool AdapterKeepsContext(const MgpuDevice10* d) { return d->EpMtPresentDataSize == 0; }

TarsoDeviceState Seam(MgpuDevice10* d) { return LimiterSeam(d); }

// Steps before every present of the Present forms: the limiter's begin hook and the pacing goal.
void BeginFrame(MgpuDevice10* d) {
    TarsoDeviceState seam = Seam(d);
    TarsoFrameBegin(&seam, d->FrameDrawCount);
    if (!d->DdiPacingEvent) return;
    if (d->numDraws <= d->numDrawsToSync) DdiPacingSync(d);
    d->numDrawsToSync = UINT(float(d->numDraws) * d->DdiPacingDrawFraction);
    d->numDraws = 0;
}

// After every present or presenting blit: the limiter's end hook with the frame's draws, the
// frame-interval cap when asked, and a new frame.
void EndFrame(MgpuDevice10* d, bool waitInterval) {
    const UINT draws = d->FrameDrawCount;
    TarsoDeviceState seam = Seam(d);
    TarsoFrameEnd(&seam, draws);
    // Without a worker the direct present has waited already.
    if (waitInterval && d->EpMtQueue) WaitFrameInterval(&seam);
    d->FrameDrawCount = 0;
}

// A present the worker runs later: throttled, written, marked and flushed. False when it was not
// written (no mark, or the recorder refused and the worker has drained): it then runs here.
template <typename Record>
bool Queue(MgpuDevice10* d, Record record) {
    EpMtThrottlePresents(d);
    INT64* mark = EpMtAllocPresentMark();
    if (!mark) return false;
    if (record(d, d->EpMtQueue) != 0) {
        PrivateHeapFree(mark);
        return false;
    }
    EpMtPushPresentMark(d, mark);
    d->EpMtFigures.QueuedPresents.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// A present run on this thread once the worker has run everything before it.
template <typename Direct, typename Args>
HRESULT Synchronous(MgpuDevice10* d, Direct direct, Args* args, bool countsDown) {
    EpMtDrain(d);
    EpMtClearPresentMarks(d);
    const HRESULT hr = direct(args);
    d->EpMtFigures.SyncPresents.fetch_add(1, std::memory_order_relaxed);
    if (countsDown && d->SyncPresentCount > 0) d->SyncPresentCount -= 1;
    return hr;
}

template <typename Args>
HRESULT BltEntry(Args* args, UINT (*record)(MgpuDevice10*, MtCommandSink*, const Args*),
                 HRESULT(APIENTRY* direct)(Args*)) {
    if (!args || !args->hDevice) return S_OK;
    MgpuDevice10* d = DeviceOf(args->hDevice);
    const auto recordThis = [&](MgpuDevice10* dev, MtCommandSink* s) { return record(dev, s, args); };
    if (!(args->Flags.Value & kBltFlagPresent)) {
        if (!d->EpMtQueue || recordThis(d, d->EpMtQueue) != 0) return direct(args);
        return S_OK;
    }
    TarsoDeviceState seam = Seam(d);
    TarsoFrameBegin(&seam, d->FrameDrawCount);
    const UINT kind = BlitKind(ResourceOf(args->hSrcResource), ResourceOf(args->hDstResource));
    HRESULT hr = S_OK;
    if (!(kind && KindQueues(d, kind) && Queue(d, recordThis))) hr = Synchronous(d, direct, args, false);
    EndFrame(d, true);
    return hr;
}

// Both Present forms once the frame has begun: the present-time synchronisation, the present
// queued or run here, and the end of the frame. `keepsContext`: no context words to test.
template <typename Args, typename Record, typename Direct>
HRESULT PresentFrame(MgpuDevice10* d, Args* args, MgpuResource* source, bool keepsContext, Record record,
                     Direct direct) {
    const bool special = Special(source);
    const UINT isFlip = (args->Flags.Value & kFlagFlip) ? 1 : 0;
    d->PresentSync(isFlip, special ? 1 : 0);
    const bool queued =
        (keepsContext || ContextLetsQueue(args->pDXGIContext, special)) && d->SyncPresentCount == 0 &&
        EpMtCanQueuePresent(d, source, ResourceOf(args->hDstResource), isFlip) == 1 &&
        Queue(d, [&](MgpuDevice10* dev, MtCommandSink* s) { return record(dev, s, args); });
    const HRESULT hr = queued ? S_OK : Synchronous(d, direct, args, true);
    d->PresentIndex += 1;
    EndFrame(d, args->FlipInterval == DXGI_DDI_FLIP_INTERVAL_IMMEDIATE);
    return hr;
}

// The two Present1 forms share this body; the later form's added fields are not read.
HRESULT Present1Entry(DXGI_DDI_ARG_PRESENT1* args) {
    if (!args || !args->hDevice) return S_OK;
    MgpuDevice10* d = DeviceOf(args->hDevice);
    BeginFrame(d);
    MgpuResource* source = args->SurfacesToPresent && args->phSurfacesToPresent
                               ? ResourceOf(args->phSurfacesToPresent[0].hSurface)
                               : nullptr;
    return PresentFrame(d, args, source, AdapterKeepsContext(d), &EpMtRecord10::Present1,
                        DirectDxgi<PFNDDXGIDDI_PRESENT1, DxgiMember::Present1>());
}

template <DxgiMember M>
HRESULT OverlayEntry(DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY* args, bool second) {
    constexpr auto direct = DirectDxgi<
        std::conditional_t<M == DxgiMember::PresentMultiplaneOverlay, PFNDDXGIDDI_PRESENTMULTIPLANEOVERLAY,
                           PFNDDXGIDDI_PRESENTMULTIPLANEOVERLAY1>,
        M>;
    const auto call = [&](DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY* a) -> HRESULT {
        if constexpr (M == DxgiMember::PresentMultiplaneOverlay) return direct()(a);
        else return direct()(reinterpret_cast<DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY1*>(a));
    };
    if (!args || !args->hDevice) return S_OK;
    MgpuDevice10* d = DeviceOf(args->hDevice);
    const bool keeps = second && AdapterKeepsContext(d);
    bool context = keeps;
    if (!context && args->pDXGIContext) {
        UINT busy;
        std::memcpy(&busy, static_cast<const BYTE*>(args->pDXGIContext) + (second ? kOverlayContextBusy1 : kOverlayContextBusy),
                    sizeof busy);
        context = busy == 0;
    }
    const UINT mode = Word(d, MgpuSettings::EpMtOverlayQueueMode);
    const bool modeLets = mode == kOverlayQueueAll || (mode == kOverlayQueueFlips && (args->Flags.Value & kFlagFlip));
    HRESULT hr = S_OK;
    const bool queued = context && modeLets && d->EpMtQueue && d->PresentMarkRing.Capacity != 0 &&
                        Word(d, MgpuSettings::EpMtMaxQueuedPresents) != 0 &&
                        Queue(d, [&](MgpuDevice10* dev, MtCommandSink* s) {
                            return EpMtRecord10::PresentMultiplaneOverlay(dev, s, args, second, !keeps);
                        });
    if (!queued) hr = Synchronous(d, call, args, true);
    d->PresentIndex += 1;
    return hr;
}

// Entries whose direct work runs after a drain, or inside a stall, of the worker.
template <typename T, DxgiMember M, EpMtSync Sync>
struct Synced;
template <typename Arg, DxgiMember M, EpMtSync Sync>
struct Synced<HRESULT(APIENTRY*)(Arg*), M, Sync> {
    static HRESULT Run(Arg* args) {
        using T = HRESULT(APIENTRY*)(Arg*);
        MgpuDevice10* d = args ? DeviceOfArgs(args) : nullptr;
        if (!d) return DirectDxgi<T, M>()(args);
        if constexpr (Sync == EpMtSync::Drain) {
            EpMtDrain(d);
            return DirectDxgi<T, M>()(args);
        } else {
            EpMtStall(d);
            const HRESULT hr = DirectDxgi<T, M>()(args);
            EpMtResume(d);
            return hr;
        }
    }
};

// A DXGI call recorded for the worker: its worker, or null when there is none or the recorder
// refused; the direct member has then run here and *result holds its answer.
template <typename Args, typename Direct>
MtWorkerThread* RecordDxgi(Args* args, UINT (*record)(MgpuDevice10*, MtCommandSink*, const Args*), Direct direct,
                           HRESULT* result) {
    MgpuDevice10* d = args && args->hDevice ? DeviceOf(args->hDevice) : nullptr;
    MtWorkerThread* worker = d ? d->EpMtQueue : nullptr;
    if (worker && record(d, worker, args) == 0) return worker;
    *result = direct()(args);
    return nullptr;
}

}  // namespace

void EpMtThrottlePresents(MgpuDevice10* device) {
    PtrRing& ring = device->PresentMarkRing;
    if (ring.Count != ring.Capacity || ring.Capacity == 0) return;
    auto* mark = static_cast<INT64*>(ring.Pop());
    if (!mark) return;
    EpMtWaitForBatch(device, *mark);
    PrivateHeapFree(mark);
}

INT64* EpMtAllocPresentMark() { return static_cast<INT64*>(PrivateHeapAlloc(sizeof(INT64))); }

void EpMtPushPresentMark(MgpuDevice10* device, INT64* mark) {
    MtWorkerThread* worker = device->EpMtQueue;
    *mark = worker->OpenBatchId.load(std::memory_order_acquire);
    // The throttle made room before the present was written.
    if (!device->PresentMarkRing.Push(mark)) PrivateHeapFree(mark);
    worker->FlushBatch();
}

void EpMtClearPresentMarks(MgpuDevice10* device) {
    PtrRing& ring = device->PresentMarkRing;
    if (!ring.Slots) return;
    while (void* mark = ring.Pop()) PrivateHeapFree(mark);
}

UINT EpMtCanQueuePresent(MgpuDevice10* device, MgpuResource* source, MgpuResource* destination, UINT isFlip) {
    UINT kind = 0;
    if (destination) kind = (destination->Desc.PropertyFlags & kResShared) ? kQueueShared : 0;
    else if (isFlip) kind = kQueueFlip;
    else kind = Special(source) ? kQueueShared : kQueueWindowed;
    return kind && KindQueues(device, kind) ? 1 : 0;
}

HRESULT APIENTRY EpMtDdi10::Present(DXGI_DDI_ARG_PRESENT* args) {
    if (!args || !args->hDevice) return S_OK;
    MgpuDevice10* d = DeviceOf(args->hDevice);
    BeginFrame(d);
    return PresentFrame(d, args, ResourceOf(args->hSurfaceToPresent), false, &EpMtRecord10::Present,
                        DirectDxgi<PFNDDXGIDDI_PRESENT, DxgiMember::Present>());
}

HRESULT APIENTRY EpMtDdi10::Present1(DXGI_DDI_ARG_PRESENT1* args) { return Present1Entry(args); }

HRESULT APIENTRY EpMtDdi10::Present1WDDM2_2(DXGI_DDI_ARG_PRESENT1* args) { return Present1Entry(args); }

HRESULT APIENTRY EpMtDdi10::Blt(DXGI_DDI_ARG_BLT* args) {
    return BltEntry<DXGI_DDI_ARG_BLT>(args, &EpMtRecord10::Blt, DirectDxgi<PFNDDXGIDDI_BLT, DxgiMember::Blt>());
}

HRESULT APIENTRY EpMtDdi10::Blt1(DXGI_DDI_ARG_BLT1* args) {
    return BltEntry<DXGI_DDI_ARG_BLT1>(args, &EpMtRecord10::Blt1, DirectDxgi<PFNDDXGIDDI_BLT1, DxgiMember::Blt1>());
}

HRESULT APIENTRY EpMtDdi10::PresentMultiplaneOverlay(DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY* args) {
    return OverlayEntry<DxgiMember::PresentMultiplaneOverlay>(args, false);
}

HRESULT APIENTRY EpMtDdi10::PresentMultiplaneOverlay1(DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY1* args) {
    // The later form's record begins as the earlier one's.
    return OverlayEntry<DxgiMember::PresentMultiplaneOverlay1>(reinterpret_cast<DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY*>(args),
                                                               true);
}

HRESULT APIENTRY EpMtDdi10::PresentMultiplaneOverlay1WDDM2_2(DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY1* args) {
    constexpr auto direct =
        DirectDxgi<PFNDDXGIDDI_PRESENTMULTIPLANEOVERLAY1, DxgiMember::PresentMultiplaneOverlay1WDDM2_2>;
    if (!args) return direct()(args);
    MgpuDevice10* d = DeviceOfArgs(args);
    if (!d) return direct()(args);
    const HRESULT hr = Synchronous(d, direct(), args, true);
    d->PresentIndex += 1;
    return hr;
}

HRESULT APIENTRY EpMtDdi10::GetGammaCaps(DXGI_DDI_ARG_GET_GAMMA_CONTROL_CAPS* args) {
    return Synced<PFNDDXGIDDI_GET_GAMMA_CONTROL_CAPS, DxgiMember::GetGammaCaps, EpMtSync::Drain>::Run(args);
}

HRESULT APIENTRY EpMtDdi10::SetDisplayMode(DXGI_DDI_ARG_SETDISPLAYMODE* args) {
    if (args && args->hDevice) {
        MgpuDevice10* d = DeviceOf(args->hDevice);
        d->SyncPresentCount += Word(d, MgpuSettings::SyncPresentsAfterDestroy);
    }
    return Synced<PFNDDXGIDDI_SETDISPLAYMODE, DxgiMember::SetDisplayMode, EpMtSync::Drain>::Run(args);
}

HRESULT APIENTRY EpMtDdi10::SetResourcePriority(DXGI_DDI_ARG_SETRESOURCEPRIORITY* args) {
    return Synced<PFNDDXGIDDI_SETRESOURCEPRIORITY, DxgiMember::SetResourcePriority, EpMtSync::Drain>::Run(args);
}

HRESULT APIENTRY EpMtDdi10::QueryResourceResidency(DXGI_DDI_ARG_QUERYRESOURCERESIDENCY* args) {
    return Synced<PFNDDXGIDDI_QUERYRESOURCERESIDENCY, DxgiMember::QueryResourceResidency, EpMtSync::Drain>::Run(args);
}

HRESULT APIENTRY EpMtDdi10::ResolveSharedResource(DXGI_DDI_ARG_RESOLVESHAREDRESOURCE* args) {
    return Synced<PFNDDXGIDDI_RESOLVESHAREDRESOURCE, DxgiMember::ResolveSharedResource, EpMtSync::Drain>::Run(args);
}

HRESULT APIENTRY EpMtDdi10::GetMultiplaneOverlayCaps(DXGI_DDI_ARG_GETMULTIPLANEOVERLAYCAPS* args) {
    return Synced<PFNDDXGIDDI_GETMULTIPLANEOVERLAYCAPS, DxgiMember::GetMultiplaneOverlayCaps, EpMtSync::Drain>::Run(
        args);
}

HRESULT APIENTRY EpMtDdi10::GetMultiplaneOverlayFilterRange(DXGI_DDI_ARG_GETMULTIPLANEOVERLAYGROUPCAPS* args) {
    return Synced<PFNDDXGIDDI_GETMULTIPLANEOVERLAYGROUPCAPS, DxgiMember::GetMultiplaneOverlayFilterRange,
                  EpMtSync::Drain>::Run(args);
}

HRESULT APIENTRY EpMtDdi10::CheckMultiplaneOverlayColorSpaceSupport(
    DXGI_DDI_ARG_CHECKMULTIPLANEOVERLAYCOLORSPACESUPPORT* args) {
    return Synced<PFNDDXGIDDI_CHECKMULTIPLANEOVERLAYCOLORSPACESUPPORT,
                  DxgiMember::CheckMultiplaneOverlayColorSpaceSupport, EpMtSync::Drain>::Run(args);
}

HRESULT APIENTRY EpMtDdi10::CheckPresentDurationSupport(DXGI_DDI_ARG_CHECKPRESENTDURATIONSUPPORT* args) {
    return Synced<PFNDDXGIDDI_CHECKPRESENTDURATIONSUPPORT, DxgiMember::CheckPresentDurationSupport,
                  EpMtSync::Stall>::Run(args);
}

HRESULT APIENTRY EpMtDdi10::RotateResourceIdentities(DXGI_DDI_ARG_ROTATE_RESOURCE_IDENTITIES* args) {
    HRESULT hr = S_OK;
    MtWorkerThread* worker = RecordDxgi(
        args, &EpMtRecord10::RotateResourceIdentities,
        DirectDxgi<PFNDDXGIDDI_ROTATE_RESOURCE_IDENTITIES, DxgiMember::RotateResourceIdentities>, &hr);
    if (worker) DeviceOf(args->hDevice)->RotateBatchId = UINT64(worker->OpenBatchId.load(std::memory_order_acquire));
    return hr;
}

HRESULT APIENTRY EpMtDdi10::OfferResources(DXGI_DDI_ARG_OFFERRESOURCES* args) {
    HRESULT hr = S_OK;
    MtWorkerThread* worker = RecordDxgi(args, &EpMtRecord10::OfferResources,
                                        DirectDxgi<PFNDDXGIDDI_OFFERRESOURCES, DxgiMember::OfferResources>, &hr);
    if (!worker) return hr;
    const INT64 batch = worker->OpenBatchId.load(std::memory_order_acquire);
    for (UINT i = 0; args->pResources && i < args->Resources; ++i) {
        if (MgpuResource* r = ResourceOf(args->pResources[i])) r->EpMtLastUseBatchId = batch;
    }
    worker->FlushBatch();
    return S_OK;
}

HRESULT APIENTRY EpMtDdi10::ReclaimResources(DXGI_DDI_ARG_RECLAIMRESOURCES* args) {
    constexpr auto direct = DirectDxgi<PFNDDXGIDDI_RECLAIMRESOURCES, DxgiMember::ReclaimResources>;
    if (!args || !args->hDevice) return direct()(args);
    MgpuDevice10* d = DeviceOf(args->hDevice);
    for (UINT i = 0; args->pResources && i < args->Resources; ++i) {
        if (MgpuResource* r = ResourceOf(args->pResources[i])) EpMtWaitForBatch(d, r->EpMtLastUseBatchId);
    }
    EpMtStall(d);
    const HRESULT hr = direct()(args);
    EpMtResume(d);
    return hr;
}

HRESULT APIENTRY EpMtDdi10::TrimResidencySet(DXGI_DDI_ARG_TRIMRESIDENCYSET* args) {
    HRESULT hr = S_OK;
    RecordDxgi(args, &EpMtRecord10::TrimResidencySet,
               DirectDxgi<PFNDDXGIDDI_TRIMRESIDENCYSET, DxgiMember::TrimResidencySet>, &hr);
    return hr;
}

}  // namespace tdn
