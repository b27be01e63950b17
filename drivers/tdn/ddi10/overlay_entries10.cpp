// The calling-thread multiplane-overlay presents: the runtime's record and planes read into the
// layer's overlay record for the policy's overlay present.
#include "ddi10/direct_ddi10.h"

#include "adapter/mgpu_adapter.h"
#include "base/hash_table.h"
#include "base/heap.h"
#include "core/mgpu_policy.h"
#include "core/mgpu_resource.h"
#include "core/overlay_present_records.h"
#include "d3d10/gpu_dispatch10.h"
#include "d3d10/gpu_present10.h"
#include "mt/gpu_queues.h"
#include "settings/mgpu_settings.h"

#include <cstring>

namespace tdn {

namespace {

// Turns overlay and multi-surface presents arriving on the runtime's thread into the layer's own
// records and passes them to the device's policy, and puts questions about an output to the GPU
// driving it. The overlay forms share one routine that allocates plane arrays, has them filled,
// calls the policy, counts the frame and frees them. The caps, filter and colour-space questions
// pick a GPU from the output's mask, drain its worker and call its vendor table with a copied
// record. A resource handle is the address of memory that holds the object's pointer, hence the
// load here.
MgpuResource* ResourceOf(DXGI_DDI_HRESOURCE handle) {
    return handle ? *reinterpret_cast<MgpuResource* const*>(handle) : nullptr;
}

// A resource whose identity rotates with a windowed present (the runtime's misc bit 3).
constexpr UINT kResRotatesOnPresent = 0x8000000;

// One overlay present of any kind: args is the runtime's record (the 40 bytes the forms share).
HRESULT OverlayPresent(const DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY* args, UINT kind, UINT64 extra) {
    // A null record or device is answered with S_OK, as an empty present, whereas the questions
    // further down answer E_INVALIDARG for the same input.
    if (!args || !args->hDevice) return S_OK;
    auto* d = reinterpret_cast<MgpuDevice10*>(args->hDevice);
    if (!d->Policy) return S_OK;  // a device without a policy presents nothing
    OverlayPresentRecord record = {};
    record.OverlayKind = kind;
    record.VidPnSourceId = args->VidPnSourceId;
    // Of the runtime's flags just the blit and flip bits pass through; kOverlayFlagAlways is added
    // whatever the runtime asked for.
    record.Flags = (args->Flags.Value & (kOverlayFlagBlit | kOverlayFlagFlip)) | kOverlayFlagAlways;
    record.IntervalKind = args->FlipInterval != DXGI_DDI_FLIP_INTERVAL_TYPE(0) ? 2 : 1;
    record.PlaneCount = args->PresentPlaneCount;
    record.DxgiContext = args->pDXGIContext;
    record.Extra = extra;
    OverlayPlaneAttributes* attributes = nullptr;
    const UINT count = args->PresentPlaneCount;
    if (count && args->pPresentPlanes) {
        // FillOverlayPlanes leaves the fields of a null plane as they are, so both arrays have to
        // be zeroed when it receives them. The size is widened to SIZE_T before the multiplication
        // so that a large count does not wrap in 32 bits.
        record.Planes = static_cast<OverlayPlane*>(PrivateHeapAlloc(SIZE_T(count) * sizeof(OverlayPlane)));
        attributes =
            static_cast<OverlayPlaneAttributes*>(PrivateHeapAlloc(SIZE_T(count) * sizeof(OverlayPlaneAttributes)));
        if (!record.Planes || !attributes) {
            // One of the two allocations may have succeeded, so both pointers go to the free; the
            // policy has not been called and the frame is not counted.
            PrivateHeapFree(record.Planes);
            PrivateHeapFree(attributes);
            return E_OUTOFMEMORY;
        }
        // The trailing attribute field is requested for the second and later kinds, but not for
        // the first, whose attribute record does not carry it.
        FillOverlayPlanes(reinterpret_cast<const void* const*>(args->pPresentPlanes), count,
                          kind != kOverlayKindFirst, record.Planes, attributes);
    } else {
        record.PlaneCount = 0;  // a count without planes names none
    }
    // The record points into the two arrays, so they are freed after this call returns and not
    // before.
    d->Policy->PresentMultiplaneOverlay(&record);
    ++d->FrameCounter;
    PrivateHeapFree(record.Planes);
    PrivateHeapFree(attributes);
    return S_OK;
}

constexpr UINT kNoVidPnSource = 0xFFFFFFFFu;
// Slots in a GPU's vendor DXGI table, used by AskDisplayGpu. The function is called through an
// untyped pointer, so a slot must be paired with the argument record its caller passes; a mismatch
// would still compile.
constexpr UINT kEntryOverlayCaps = 11;
constexpr UINT kEntryOverlayFilterRange = 12;
constexpr UINT kEntryColorSpaceSupport = 19;

// The GPU that drives the output: the lowest of its display-GPU mask (GPU 0 for no output, one
// the device has no record of, or an empty mask).
UINT DisplayGpuOfOutput(MgpuDevice10* d, UINT source) {
    UINT mask = 1;
    if (source != kNoVidPnSource && d->OutputGpuMasks) {
        if (const auto* record = static_cast<const UINT*>(HashTableFind(d->OutputGpuMasks, &source))) {
            if (*record) mask = *record;
        }
    }
    // Scans from bit 0 upwards, so a mask of 0xC (GPUs 2 and 3) gives GPU 2.
    for (UINT g = 0; g < 32; ++g) {
        if (mask & (1u << g)) return g;
    }
    return 0;
}

// A question about the output asked of the GPU that drives it: the runtime's record with that
// GPU's vendor device, after its worker has run dry, on this thread. E_FAIL when the GPU has no
// vendor device or no such entry.
template <typename Arg>
HRESULT AskDisplayGpu(Arg* runtimeArgs, UINT entry, Arg* asked) {
    auto* d = reinterpret_cast<MgpuDevice10*>(runtimeArgs->hDevice);
    const UINT g = DisplayGpuOfOutput(d, runtimeArgs->VidPnSourceId);
    // The mask can name a GPU up to 31, so this bound has to come before the per-GPU table is
    // indexed.
    if (g >= kShadowGpus) return E_FAIL;
    const UINT64 handle = d->GetGpuDevice(g);
    void* function = d->GpuDxgiFuncs[g][entry];
    if (!handle || !function) return E_FAIL;
    *asked = *runtimeArgs;
    // The vendor must see its own device handle, not the layer's. Swapping it in the copy leaves
    // the runtime's record intact, and the callers copy back just the answer fields.
    asked->hDevice = DXGI_DDI_HDEVICE(handle);
    // The wait follows the failure checks, so a question that cannot be asked does not stall on
    // the worker.
    GpuMtWaitIdle(&d->GpuMt, g);
    return reinterpret_cast<HRESULT(APIENTRY*)(Arg*)>(function)(asked);
}

}  // namespace

HRESULT APIENTRY DirectDdi10::GetMultiplaneOverlayCaps(DXGI_DDI_ARG_GETMULTIPLANEOVERLAYCAPS* args) {
    if (!args || !args->hDevice) return E_INVALIDARG;
    DXGI_DDI_ARG_GETMULTIPLANEOVERLAYCAPS asked = {};
    const HRESULT hr = AskDisplayGpu(args, kEntryOverlayCaps, &asked);
    // When the GPU could not be asked, the record is still zero-filled, so the runtime reads 0
    // planes and 0 capability groups beside the E_FAIL.
    args->MaxPlanes = asked.MaxPlanes;
    args->NumCapabilityGroups = asked.NumCapabilityGroups;
    return hr;
}

HRESULT APIENTRY DirectDdi10::GetMultiplaneOverlayFilterRange(DXGI_DDI_ARG_GETMULTIPLANEOVERLAYGROUPCAPS* args) {
    if (!args || !args->hDevice) return E_INVALIDARG;
    DXGI_DDI_ARG_GETMULTIPLANEOVERLAYGROUPCAPS asked = {};
    const HRESULT hr = AskDisplayGpu(args, kEntryOverlayFilterRange, &asked);
    // As with the caps, a GPU that could not be asked leaves zeroed values here, and they
    // overwrite what the runtime's record held.
    args->FilterRange = asked.FilterRange;
    args->FilterFlags = asked.FilterFlags;
    return hr;
}

HRESULT APIENTRY DirectDdi10::CheckMultiplaneOverlayColorSpaceSupport(
    DXGI_DDI_ARG_CHECKMULTIPLANEOVERLAYCOLORSPACESUPPORT* args) {
    if (!args || !args->hDevice) return E_INVALIDARG;
    DXGI_DDI_ARG_CHECKMULTIPLANEOVERLAYCOLORSPACESUPPORT asked = {};
    // The vendor's HRESULT is turned into the layer's result code and back, so the runtime may
    // receive a different HRESULT from the one the vendor returned.
    const HRESULT hr = HresultOfCode10(GpuResultFromHresult(AskDisplayGpu(args, kEntryColorSpaceSupport, &asked)));
    if (hr == S_OK) args->Supported = asked.Supported;
    return hr;
}

HRESULT APIENTRY DirectDdi10::CheckPresentDurationSupport(DXGI_DDI_ARG_CHECKPRESENTDURATIONSUPPORT* args) {
    if (!args || !args->hDevice) return E_INVALIDARG;
    auto* d = reinterpret_cast<MgpuDevice10*>(args->hDevice);
    PresentDurationRequest request = {args->VidPnTargetId, args->DesiredPresentDuration, 0, 0};
    const UINT code = d->CheckPresentDurationSupportOnGpu(DisplayGpuOfOutput(d, args->VidPnTargetId), &request);
    // Code 0 is success; on another code the runtime's two duration fields keep the values they
    // came in with.
    if (code == 0) {
        args->ClosestSmallerPresentDuration = request.ClosestSmaller;
        args->ClosestLargerPresentDuration = request.ClosestLarger;
    }
    return HresultOfCode10(code);
}

HRESULT APIENTRY DirectDdi10::TrimResidencySet(DXGI_DDI_ARG_TRIMRESIDENCYSET* args) {
    if (!args || !args->hDevice) return E_INVALIDARG;
    // The mask keeps the low three bits, so 0xF arrives as 7.
    return HresultOfCode10(reinterpret_cast<MgpuDevice10*>(args->hDevice)->TrimResidencySet(args->TrimFlags & 7u));
}

void FillOverlayPlanes(const void* const* runtimePlanes, UINT count, bool later, OverlayPlane* planes,
                       OverlayPlaneAttributes* attributes) {
    for (UINT i = 0; i < count; ++i) {
        OverlayPlane& p = planes[i];
        OverlayPlaneAttributes& a = attributes[i];
        // Linked before the null check, so a null plane also points at its own, still empty,
        // attributes.
        p.Attributes = &a;
        const auto* source = static_cast<const DXGI_DDI_PRESENT_MULTIPLANE_OVERLAY*>(runtimePlanes[i]);
        if (!source) continue;
        p.Resource = ResourceOf(source->hResource);
        p.SubResourceIndex = source->SubResourceIndex;
        p.Enabled = source->Enabled;
        p.LayerIndex = source->LayerIndex;
        const DXGI_DDI_MULTIPLANE_OVERLAY_ATTRIBUTES& s = source->PlaneAttributes;
        a.DstRect = s.DstRect;
        a.SrcRect = s.SrcRect;
        a.DirtyRectCount = s.DirtyRectCount;
        // The rectangles are not copied: the pointer refers to the runtime's memory and is valid
        // for the duration of the present. With a count of 0 the runtime's pointer is dropped.
        a.DirtyRects = s.DirtyRectCount ? s.pDirtyRects : nullptr;
        a.Flags = s.Flags;
        a.ClipRect = s.ClipRect;
        a.StretchQuality = s.StretchQuality;
        a.Rotation = s.Rotation;
        a.Blend = s.Blend;
        // The six words are gathered in the order VideoWords holds them, so reordering this list
        // changes what a reader of that array sees.
        const UINT video[6] = {s.VideoFrameFormat,     s.YCbCrFlags,           s.StereoFormat,
                               s.StereoLeftViewFrame0, s.StereoBaseViewFrame0, s.StereoFlipMode};
        std::memcpy(a.VideoWords, video, sizeof video);
        if (later) {
            // Read by byte offset because the field lies at kDxgiOverlayAttributesTrailing in the
            // later attribute form, not in the type used here.
            std::memcpy(&a.Trailing, reinterpret_cast<const BYTE*>(&s) + kDxgiOverlayAttributesTrailing, sizeof a.Trailing);
        }
    }
}

HRESULT APIENTRY DirectDdi10::Present1(DXGI_DDI_ARG_PRESENT1* args) {
    if (!args || !args->hDevice) return S_OK;
    auto* d = reinterpret_cast<MgpuDevice10*>(args->hDevice);
    if (!d->Policy) return S_OK;
    // A surface count without the surfaces names none.
    const UINT count = args->phSurfacesToPresent ? args->SurfacesToPresent : 0;
    PresentSurface* surfaces = nullptr;
    // With no surfaces nothing is allocated and the present still goes ahead with an empty list.
    if (count) {
        surfaces = static_cast<PresentSurface*>(PrivateHeapAlloc(SIZE_T(count) * sizeof(PresentSurface)));
        if (!surfaces) return E_OUTOFMEMORY;
        for (UINT i = 0; i < count; ++i)
            surfaces[i] = {ResourceOf(args->phSurfacesToPresent[i].hSurface), args->phSurfacesToPresent[i].SubResourceIndex};
    }
    PresentRecord record = {};
    record.Surfaces = surfaces;
    record.SurfaceCount = count;
    record.DstResource = ResourceOf(args->hDstResource);
    record.DstSubresource = args->DstSubResourceIndex;
    record.Flags = args->Flags.Value & (kPresentRecordBlt | kPresentRecordFlip);
    record.Kind = args->FlipInterval != DXGI_DDI_FLIP_INTERVAL_IMMEDIATE ? 2 : 1;
    record.RuntimeArgs = args;
    record.PresentOrigin = kPresentOriginPresent1;
    // The periodic escape is called last, after the setting, the flip bit and the absence of an
    // EpMt queue have been checked, so a blit present does not trigger it. A nonzero result raises
    // PresentRequest before the policy presents.
    if (d->SettingsWord(MgpuSettings::ThreadingEscapeEnable) == 1 && (record.Flags & kPresentRecordFlip) &&
        !d->EpMtQueue && d->PeriodicKmdEscape() != 0) {
        d->PresentRequest = 1;
    }
    PresentFrame10(d, &record);
    // The first surface decides the steps after the present. It is null for an empty list and also
    // when the first handle is null, so the steps below test it.
    MgpuResource* first = count ? surfaces[0].Resource : nullptr;
    if (first && MgpuAdapter::IsKmdInterfaceAtLeast2000(d->Adapter) && IsFlipPresentSurface10(first))
        args->BackBufferMultiplicity = d->Policy->GetResourceGpuCount(first);
    // A blit present without a destination resource is the windowed case; one that names a
    // destination leaves the identities as they are.
    if (first && !record.DstResource && (record.Flags & kPresentRecordBlt) &&
        (first->Desc.PropertyFlags & kResRotatesOnPresent)) {
        RotatePresentIdentities10(d, &first, 1);
    }
    if (args->FlipInterval == DXGI_DDI_FLIP_INTERVAL_IMMEDIATE) WaitFrameIntervalIfDirect10(d);
    PrivateHeapFree(surfaces);
    return S_OK;
}

HRESULT APIENTRY DirectDdi10::Present1WDDM2_2(DXGI_DDI_ARG_PRESENT1* args) {
    if (!args) return S_OK;
    DXGI_DDI_ARG_PRESENT1 copy;
    // Present1 writes BackBufferMultiplicity into this copy and its record points at it, so the
    // copy has to outlive the call. If Present1 returns early, the value copied back is the one
    // that came in.
    std::memcpy(&copy, args, sizeof copy);
    const HRESULT hr = Present1(&copy);
    args->BackBufferMultiplicity = copy.BackBufferMultiplicity;
    return hr;
}

HRESULT APIENTRY DirectDdi10::PresentMultiplaneOverlay(DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY* args) {
    return OverlayPresent(args, kOverlayKindFirst, 0);
}

HRESULT APIENTRY DirectDdi10::PresentMultiplaneOverlay1(DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY1* args) {
    return OverlayPresent(reinterpret_cast<const DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY*>(args), kOverlayKindSecond, 0);
}

HRESULT APIENTRY DirectDdi10::PresentMultiplaneOverlay1WDDM2_2(DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY1* args) {
    // Extra lies beyond the 40 bytes the other forms share, so it is read in this entry alone. The
    // null test is needed because the read happens before OverlayPresent checks args.
    const UINT64 extra = args ? reinterpret_cast<const DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY1_2*>(args)->Extra : 0;
    return OverlayPresent(reinterpret_cast<const DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY*>(args), kOverlayKindLater, extra);
}

}  // namespace tdn
