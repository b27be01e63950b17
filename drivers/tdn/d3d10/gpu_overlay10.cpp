// Multiplane-overlay presents on one GPU (slots 24 and 25, and the WDDM 2.2 form): the layer's
// overlay record rebuilt as the vendor's DXGI arguments with the GPU's resource handles, then
// presented at once or queued to the GPU's worker. A queued present carries copies of
// everything the vendor reads (arguments, planes, dirty rectangles and, where the kernel driver
// needs it, the runtime's DXGI context), so the caller's buffers may go as soon as it returns;
// the present ring of the device bounds how many such presents are outstanding.
#include "d3d10/gpu_overlay10.h"

#include "adapter/mgpu_adapter.h"
#include "base/heap.h"
#include "core/mgpu_allocation.h"
#include "d3d10/gpu_commands10.h"
#include "d3d10/gpu_dispatch10.h"
#include "d3d10/gpu_present10.h"
#include "d3d10/gpu_replay10.h"
#include "d3d10/mgpu_device10.h"
#include "mt/gpu_queues.h"
#include "settings/app_profile_apply.h"
#include "settings/mgpu_settings.h"

#include <cstddef>
#include <cstring>

namespace tdn {

namespace {

constexpr UINT kEntryOverlay = UINT(offsetof(DXGI1_3_DDI_BASE_FUNCTIONS, pfnPresentMultiplaneOverlay) / sizeof(void*));
constexpr UINT kEntryOverlay1 = UINT(offsetof(DXGI1_5_DDI_BASE_FUNCTIONS, pfnPresentMultiplaneOverlay1) / sizeof(void*));
static_assert(kEntryOverlay == 14 && kEntryOverlay1 == 20, "the vendor's overlay entries");

// The vendor bits of the record's flags 5, 6 and 2.
constexpr UINT kVendorOtherGpu = 0x40000000u;
constexpr UINT kVendorSeveralGpus = 0x20000000u;
constexpr UINT kVendorNotShown = 0x80000000u;

constexpr UINT64 kPlaneBytes = sizeof(DXGI_DDI_PRESENT_MULTIPLANE_OVERLAY);
constexpr UINT64 kRectBytes = sizeof(RECT);

UINT ContextWord(const void* context, UINT offset) {
    UINT v = 0;
    std::memcpy(&v, static_cast<const BYTE*>(context) + offset, sizeof v);
    return v;
}

// The attribute members both vendor forms share, with the dirty rectangles copied.
void FillAttributes(const OverlayPlaneAttributes& s, DXGI_DDI_MULTIPLANE_OVERLAY_ATTRIBUTES* d) {
    d->Flags = s.Flags;
    d->SrcRect = s.SrcRect;
    d->DstRect = s.DstRect;
    d->ClipRect = s.ClipRect;
    d->Rotation = s.Rotation;
    d->Blend = s.Blend;
    d->VideoFrameFormat = s.VideoWords[0];
    d->YCbCrFlags = s.VideoWords[1];
    d->StereoFormat = s.VideoWords[2];
    d->StereoLeftViewFrame0 = s.VideoWords[3];
    d->StereoBaseViewFrame0 = s.VideoWords[4];
    d->StereoFlipMode = s.VideoWords[5];
    d->StretchQuality = s.StretchQuality;
    d->DirtyRectCount = 0;
    d->pDirtyRects = nullptr;
    if (!s.DirtyRectCount || !s.DirtyRects) return;
    // A count with no rectangles behind it reaches the vendor as no rectangles at all.
    const UINT64 bytes = kRectBytes * s.DirtyRectCount;
    if (bytes > UINT64(SIZE_T(-1))) return;
    auto* copy = static_cast<RECT*>(PrivateHeapAlloc(SIZE_T(bytes)));
    if (!copy) return;
    std::memcpy(copy, s.DirtyRects, SIZE_T(bytes));
    d->pDirtyRects = copy;
    d->DirtyRectCount = s.DirtyRectCount;
}

// The vendor's arguments of one overlay present on one GPU, with the plane records and the
// pointer array the argument block names; the dirty-rectangle copies go with it.
struct VendorOverlay {
    DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY1_2 Args = {};  // kind 2 reads the first 40 bytes alike
    DXGI_DDI_PRESENT_MULTIPLANE_OVERLAY* Planes = nullptr;
    const DXGI_DDI_PRESENT_MULTIPLANE_OVERLAY** Pointers = nullptr;
    UINT PlaneCount = 0;
    UINT64 RectCount = 0;

    VendorOverlay() = default;
    VendorOverlay(const VendorOverlay&) = delete;
    VendorOverlay& operator=(const VendorOverlay&) = delete;
    ~VendorOverlay() {
        for (UINT i = 0; Planes && i < PlaneCount; ++i) FreeOverlayDirtyRects(&Planes[i].PlaneAttributes);
        PrivateHeapFree(Planes);
        PrivateHeapFree(Pointers);
    }
};

// The vendor's block for GPU g; false when the planes cannot be stored (no present is made
// then: the vendor is never given a plane count without its planes).
bool BuildVendorOverlay(MgpuDevice10* d, UINT gpu, UINT64 handle, const OverlayPresentRecord& r, UINT kind,
                        VendorOverlay* out) {
    DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY1& a = out->Args.Base;
    a.hDevice = DXGI_DDI_HDEVICE(handle);
    a.pDXGIContext = r.DxgiContext;
    a.VidPnSourceId = r.VidPnSourceId;
    a.Flags.Value = r.Flags & (kOverlayFlagBlit | kOverlayFlagFlip);
    a.FlipInterval = DXGI_DDI_FLIP_INTERVAL_TYPE(0);
    a.PresentPlaneCount = r.PlaneCount;
    if (r.PlaneCount && r.Planes) {
        const SIZE_T count = r.PlaneCount;
        out->Planes = static_cast<DXGI_DDI_PRESENT_MULTIPLANE_OVERLAY*>(PrivateHeapAlloc(count * SIZE_T(kPlaneBytes)));
        out->Pointers = static_cast<const DXGI_DDI_PRESENT_MULTIPLANE_OVERLAY**>(
            PrivateHeapAlloc(count * sizeof(DXGI_DDI_PRESENT_MULTIPLANE_OVERLAY*)));
        if (!out->Planes || !out->Pointers) return false;
        out->PlaneCount = r.PlaneCount;
        for (UINT i = 0; i < r.PlaneCount; ++i) {
            const OverlayPlane& s = r.Planes[i];
            DXGI_DDI_PRESENT_MULTIPLANE_OVERLAY& v = out->Planes[i];
            v.LayerIndex = s.LayerIndex;
            v.Enabled = s.Enabled;
            if (s.Resource) {
                v.hResource = DXGI_DDI_HRESOURCE(ResourceOnGpu(d, s.Resource, gpu));
                v.SubResourceIndex = s.SubResourceIndex;
            }
            if (s.Attributes) {
                if (kind == kOverlayKindFirst) {
                    FillAttributes(*s.Attributes, &v.PlaneAttributes);
                } else {
                    CopyOverlayPlaneAttributes(*s.Attributes,
                                               reinterpret_cast<DXGI_DDI_MULTIPLANE_OVERLAY_ATTRIBUTES1*>(&v.PlaneAttributes));
                }
            }
            out->RectCount += v.PlaneAttributes.DirtyRectCount;
            out->Pointers[i] = &v;
        }
        a.ppPresentPlanes = reinterpret_cast<const DXGI_DDI_PRESENT_MULTIPLANE_OVERLAY1* const*>(out->Pointers);
    }
    // The vendor-private bits; on GPU 0 another maker's drives the output and gets none of them,
    // except in the WDDM 2.2 form.
    if (kind == kOverlayKindLater || gpu != 0 || !IsGpu0Foreign(d)) {
        if (r.Flags & kOverlayFlagOtherGpu) a.Flags.Value |= kVendorOtherGpu;
        if (r.Flags & kOverlayFlagSeveralGpus) a.Flags.Value |= kVendorSeveralGpus;
        if (r.Flags & kOverlayFlagNotShown) a.Flags.Value |= kVendorNotShown;
    }
    if (kind == kOverlayKindLater) out->Args.Extra = r.Extra;
    return true;
}

void CallVendor(void* function, VendorOverlay& v) { reinterpret_cast<HRESULT(APIENTRY*)(void*)>(function)(&v.Args); }

// The per-plane entries of the runtime's context, by count and pointer; none without a pointer.
UINT64 ContextEntryCount(const void* context, UINT kind) {
    if (!context) return 0;
    const BYTE* entries = nullptr;
    std::memcpy(&entries, static_cast<const BYTE*>(context) + kOverlayContextEntries10, sizeof entries);
    if (!entries) return 0;
    return ContextWord(context, kind == kOverlayKindFirst ? kOverlayContextCount10 : kOverlayContextCount1_10);
}

// Queues the built present to GPU g's worker; false when the worker refused the command (the
// present is then made here).
bool QueueOverlay(MgpuDevice10* d, UINT gpu, void* function, VendorOverlay& v, UINT kind, bool copyContext,
                  bool counted) {
    void* context = copyContext ? v.Args.Base.pDXGIContext : nullptr;
    const UINT64 entries = ContextEntryCount(context, kind);
    const UINT64 contextBytes = context ? kOverlayContextBytes10 + kOverlayContextEntryBytes10 * entries : 0;
    const UINT64 planes = v.PlaneCount;
    const UINT64 payload = (sizeof(CmdPresentMultiplaneOverlay) + sizeof v.Args + planes * (sizeof(void*) + kPlaneBytes) +
                            kRectBytes * v.RectCount + contextBytes + 15) &
                           ~UINT64(15);
    if (counted) d->ThrottleGpuPresents();
    auto* c = static_cast<CmdPresentMultiplaneOverlay*>(
        BeginGpuCommand(d, gpu, &GpuMtReplay10::PresentMultiplaneOverlay, payload, GpuReserve10::Inline));
    if (!c) return false;
    c->Function = function;
    c->DoneEvent = nullptr;
    if (counted) {
        c->DoneEvent = NextPresentDoneEvent(d);
        d->PushGpuPresent(gpu, c->DoneEvent);
    }
    auto* args = static_cast<DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY1_2*>(c->Record());
    auto* pointers = reinterpret_cast<const DXGI_DDI_PRESENT_MULTIPLANE_OVERLAY**>(args + 1);
    auto* planeCopies = reinterpret_cast<DXGI_DDI_PRESENT_MULTIPLANE_OVERLAY*>(pointers + planes);
    auto* rects = reinterpret_cast<RECT*>(planeCopies + planes);
    BYTE* contextCopy = reinterpret_cast<BYTE*>(rects + v.RectCount);
    *args = v.Args;
    if (planes) {
        std::memcpy(planeCopies, v.Planes, SIZE_T(planes * kPlaneBytes));
        args->Base.ppPresentPlanes = reinterpret_cast<const DXGI_DDI_PRESENT_MULTIPLANE_OVERLAY1* const*>(pointers);
    }
    BYTE* entryCopies = nullptr;
    if (context) {
        std::memcpy(contextCopy, context, kOverlayContextBytes10);
        entryCopies = entries ? contextCopy + kOverlayContextBytes10 : nullptr;
        if (entries) {
            const BYTE* source = nullptr;
            std::memcpy(&source, static_cast<const BYTE*>(context) + kOverlayContextEntries10, sizeof source);
            std::memcpy(entryCopies, source, SIZE_T(kOverlayContextEntryBytes10 * entries));
        }
        std::memcpy(contextCopy + kOverlayContextEntries10, &entryCopies, sizeof entryCopies);
        args->Base.pDXGIContext = contextCopy;
    }
    RECT* at = rects;
    for (UINT64 i = 0; i < planes; ++i) {
        DXGI_DDI_PRESENT_MULTIPLANE_OVERLAY& plane = planeCopies[i];
        pointers[i] = &plane;
        RECT* own = nullptr;
        if (const UINT n = plane.PlaneAttributes.DirtyRectCount) {
            std::memcpy(at, plane.PlaneAttributes.pDirtyRects, SIZE_T(kRectBytes * n));
            own = at;
            at += n;
        }
        plane.PlaneAttributes.pDirtyRects = own;
        if (i < entries) std::memcpy(entryCopies + kOverlayContextEntryBytes10 * i + kOverlayContextEntryRects10, &own, sizeof own);
    }
    // Entries without a plane keep no pointer into the caller's memory.
    RECT* const none = nullptr;
    for (UINT64 i = planes; i < entries; ++i)
        std::memcpy(entryCopies + kOverlayContextEntryBytes10 * i + kOverlayContextEntryRects10, &none, sizeof none);
    EndGpuCommand(d, gpu);
    GpuMtFlushBatch(&d->GpuMt, gpu);
    return true;
}

bool HasQueue(MgpuDevice10* d, UINT gpu) { return gpu < kMtMaxGpus && d->GpuMt.GpuQueues[gpu] != nullptr; }

// The synchronous way: GPU g's worker has run everything, every queued present has run.
void PresentHere(MgpuDevice10* d, UINT gpu, void* function, VendorOverlay& v) {
    if (HasQueue(d, gpu)) GpuMtWaitIdle(&d->GpuMt, gpu);
    d->DrainGpuPresents();
    CallVendor(function, v);
}

// Kinds 2 and 3: at once or queued, by the worker, the composition, the context, the count of
// presents to be made at once and the ring.
void PresentOverlay(MgpuDevice10* d, UINT gpu, const OverlayPresentRecord* record, UINT kind) {
    if (!record || gpu >= kShadowGpus) return;
    const OverlayPresentRecord& r = *record;
    const UINT64 handle = d->GetGpuDevice(gpu);
    void* function = d->GpuDxgiFuncs[gpu][kind == kOverlayKindFirst ? kEntryOverlay : kEntryOverlay1];
    if (!handle || !function) return;
    VendorOverlay v;
    if (!BuildVendorOverlay(d, gpu, handle, r, kind, &v)) return;

    if (!HasQueue(d, gpu)) return PresentHere(d, gpu, function, v);
    const bool flipOrHidden = (r.Flags & (kOverlayFlagFlip | kOverlayFlagNotShown)) != 0;
    if (!flipOrHidden && IsDwmCompositionEnabled(d->Adapter ? d->Adapter->DwmIsCompositionEnabled : nullptr))
        return PresentHere(d, gpu, function, v);
    const bool kmd2200 = kind != kOverlayKindFirst && d->IsKmdVersionAtLeast2200();
    const UINT busyWord = kind == kOverlayKindFirst ? kOverlayContextBusy10 : kOverlayContextBusy1_10;
    const bool queueable = kmd2200 || (r.DxgiContext && ContextWord(r.DxgiContext, busyWord) == 0);
    const bool ringAllows = d->SettingsWord(MgpuSettings::GpuPresentRingSize) > 0;
    if (DecidePresentQueued(d, queueable, ringAllows) &&
        QueueOverlay(d, gpu, function, v, kind, !kmd2200, !(r.Flags & kOverlayFlagNotShown)))
        return;
    PresentHere(d, gpu, function, v);
}

}  // namespace

void CopyOverlayPlaneAttributes(const OverlayPlaneAttributes& source, DXGI_DDI_MULTIPLANE_OVERLAY_ATTRIBUTES1* destination) {
    FillAttributes(source, &destination->Base);
    std::memcpy(reinterpret_cast<BYTE*>(destination) + kDxgiOverlayAttributesTrailing, &source.Trailing,
                sizeof source.Trailing);
}

void FreeOverlayDirtyRects(DXGI_DDI_MULTIPLANE_OVERLAY_ATTRIBUTES* attributes) {
    PrivateHeapFree(attributes->pDirtyRects);
    attributes->pDirtyRects = nullptr;
}

void MgpuDevice10::PresentMultiplaneOverlayOnGpu(UINT gpu, void* args) {
    const auto* r = static_cast<const OverlayPresentRecord*>(args);
    if (r && r->OverlayKind == kOverlayKindLater) return PresentMultiplaneOverlay1WDDM2_2OnGpu(gpu, r);
    if (r && r->OverlayKind == kOverlayKindSecond) return PresentMultiplaneOverlay1OnGpu(gpu, args);
    PresentOverlay(this, gpu, r, kOverlayKindFirst);
}

void MgpuDevice10::PresentMultiplaneOverlay1OnGpu(UINT gpu, void* args) {
    PresentOverlay(this, gpu, static_cast<const OverlayPresentRecord*>(args), kOverlayKindSecond);
}

void MgpuDevice10::PresentMultiplaneOverlay1WDDM2_2OnGpu(UINT gpu, const OverlayPresentRecord* record) {
    if (!record || gpu >= kShadowGpus) return;
    const UINT64 handle = GetGpuDevice(gpu);
    void* function = GpuDxgiFuncs[gpu][kEntryOverlay1];
    if (!handle || !function) return;
    VendorOverlay v;
    if (!BuildVendorOverlay(this, gpu, handle, *record, kOverlayKindLater, &v)) return;
    PresentHere(this, gpu, function, v);
}

}  // namespace tdn
