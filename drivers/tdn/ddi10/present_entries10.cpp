// The calling-thread present, blit and DXGI entries, and the device's video sub-object.
#include "ddi10/direct_ddi10.h"

#include "base/heap.h"
#include "base/system_services.h"
#include "core/mgpu_device_init.h"
#include "core/mgpu_policy.h"
#include "core/mgpu_resource.h"
#include "d3d10/gpu_dispatch10.h"
#include "d3d10/gpu_present10.h"
#include "mt/gpu_queues.h"
#include "settings/mgpu_settings.h"

#include <cstddef>
#include <cstring>

namespace tdn {

namespace {

// Serves the runtime's presents, blits and resource calls on the calling thread by turning handles
// into the layer's objects, filling a request on the stack and passing it to the policy or the
// device. Presents and present blits share one path: idle GPUs are released, the policy presents,
// the frame is counted, then identities may rotate and the frame-interval cap may wait. Residency
// queries instead go straight to the vendor drivers, after draining the GPU's worker. Requests
// point at locals and runtime memory, so they hold for the length of the call.
constexpr UINT kBltFlagResolve = 1u << 0;
constexpr UINT kBltFlagPresent = 1u << 3;
// A resource whose identity rotates with a windowed present (the runtime's misc bit 3).
constexpr UINT kResRotatesOnPresent = 0x8000000;
// The vendor DXGI table's QueryResourceResidency.
constexpr UINT kDxgiQueryResourceResidency = UINT(offsetof(DXGI1_3_DDI_BASE_FUNCTIONS, pfnQueryResourceResidency) / sizeof(void*));
// RetrieveSubObject: the request kind that hands the device a value.
constexpr UINT kSubObjectValue = 1;
// The application channel's tags, as a priority's bytes carry them.
constexpr BYTE kQueueTag[4] = {'Q', 'E', 'L', 'X'};
constexpr BYTE kGpuObjectTag[4] = {'R', 'E', 'L', 'X'};

// A device handle is the object's own address, so a cast is enough; a resource handle, below,
// needs one load more.
MgpuDevice10* DeviceOf(DXGI_DDI_HDEVICE handle) { return reinterpret_cast<MgpuDevice10*>(handle); }

// The object in the runtime's handle memory; null for a null handle.
MgpuResource* ResourceOf(DXGI_DDI_HRESOURCE handle) {
    return handle ? *reinterpret_cast<MgpuResource* const*>(handle) : nullptr;
}
MgpuResource* ResourceOf(D3D10DDI_HRESOURCE handle) {
    return handle.pDrvPrivate ? *static_cast<MgpuResource* const*>(handle.pDrvPrivate) : nullptr;
}

// The present blit of either form: one surface, the destination rectangle, the source rotated.
template <typename Args>
void PresentBlt(MgpuDevice10* d, Args* args, MgpuResource* source, MgpuResource* destination, UINT origin) {
    // The record keeps pointers to this surface and to the rectangle below, so both must stay in
    // scope until PresentFrame10 returns.
    const PresentSurface surface = {source, args->SrcSubresource};
    const UINT rect[4] = {args->DstLeft, args->DstTop, args->DstRight, args->DstBottom};
    PresentRecord record = {};
    // A null source leaves the surface list empty, and the present still runs and is counted.
    if (source) {
        record.Surfaces = &surface;
        record.SurfaceCount = 1;
    }
    record.DstResource = destination;
    record.DstSubresource = args->DstSubresource;
    record.Flags = kPresentRecordBlt;
    record.DstRect = rect;
    record.RuntimeArgs = args;
    record.PresentOrigin = origin;
    PresentFrame10(d, &record);
    // Rotation follows the present, so the policy presents the source under the identity it had
    // when the runtime made the call. Unlike Present, this path tests neither the rotating
    // property nor the destination.
    if (source) RotatePresentIdentities10(d, &source, 1);
    WaitFrameIntervalIfDirect10(d);
}

// A resolve blit, a copy blit, or a present blit; `sourceBox` is the copy's source.
template <typename Args>
HRESULT BltEntry(Args* args, UINT copyKind, UINT presentOrigin, UINT resolveOrigin, const UINT* sourceBox) {
    if (!args || !args->hDevice) return S_OK;
    MgpuDevice10* d = DeviceOf(args->hDevice);
    MgpuResource* destination = ResourceOf(args->hDstResource);
    MgpuResource* source = ResourceOf(args->hSrcResource);
    // The present bit is tested first, so flags of 9 (present 8 plus resolve 1) take the present
    // path. A present may lack a source or a destination, which is why the null check on both
    // comes after it.
    if (args->Flags.Value & kBltFlagPresent) {
        PresentBlt(d, args, source, destination, presentOrigin);
        return S_OK;
    }
    // A resolve or a copy names both resources; a blit missing one has nothing to move.
    if (!source || !destination) return S_OK;
    if (args->Flags.Value & kBltFlagResolve) {
        ResolveRequest resolve = {};
        resolve.Destination = destination;
        resolve.DestinationSubresource = args->DstSubresource;
        resolve.Source = source;
        resolve.SourceSubresource = args->SrcSubresource;
        resolve.RuntimeArgs = args;
        resolve.Origin = resolveOrigin;
        d->Policy->ResolveSubresource(&resolve);
        return S_OK;
    }
    // Box order is left, top, front, right, bottom, back, with the far edges exclusive; front 0
    // and back 1 cover a single slice.
    const UINT destinationBox[6] = {args->DstLeft, args->DstTop, 0, args->DstRight, args->DstBottom, 1};
    // Declared outside the branch because sourceBox may point at it until the copy has been
    // routed.
    UINT wholeSource[6] = {};
    if (!sourceBox) {
        // Without a box the copy starts at the origin and takes the extent of subresource 0, or
        // the description's extent when the resource has no subresource records. A 1920 by 1080
        // surface of depth 1 gives {0, 0, 0, 1920, 1080, 1}.
        const MgpuSubresource* first = source->SubresourceCount ? &source->Subresources[0] : nullptr;
        wholeSource[3] = first ? first->Width : source->Desc.Width;
        wholeSource[4] = first ? first->Height : source->Desc.Height;
        wholeSource[5] = first ? first->Depth : source->Desc.Depth;
        sourceBox = wholeSource;
    }
    CopyRegion region = {};
    region.DestinationSubresource = args->DstSubresource;
    region.SourceSubresource = args->SrcSubresource;
    region.DestinationBox = destinationBox;
    region.SourceBox = sourceBox;
    CopyRequest copy = {};
    copy.Destination = destination;
    copy.Source = source;
    copy.Region = &region;
    copy.DxgiArgs = args;
    copy.Kind = copyKind;
    d->RouteResourceCopy(&copy);
    return S_OK;
}

// Compares the value's bytes in memory order. On a little-endian machine the first letter is the
// lowest byte, so 0x584C4551 matches the first tag and 0x584C4552 the second.
bool IsTaggedPriority(UINT priority) {
    return std::memcmp(&priority, kQueueTag, 4) == 0 || std::memcmp(&priority, kGpuObjectTag, 4) == 0;
}

// What the device's GPU calls need of the resource.
ResourceOnGpus OnGpusOf(MgpuDevice10* d, MgpuResource* r) {
    ResourceOnGpus on = {};
    on.GpuMask = r->GpuMask;
    // Bounded by the array size as well as by the device's GPU count. GPUs outside the resource's
    // mask keep a zero handle and a zero batch.
    for (UINT g = 0; g < kShadowGpus && g < d->GpuCount(); ++g) {
        if (!HasGpu(r->GpuMask, g)) continue;
        on.Handles[g] = r->GetGpuHandle(d, g);
        on.LastUseBatch[g] = r->GpuBatchIds[g];
    }
    return on;
}

// The objects of a runtime list; false for a missing list or a handle without an object.
bool ObjectsOf(const DXGI_DDI_HRESOURCE* handles, SIZE_T count, MgpuResource** out) {
    // A null list is accepted when the count is 0. On failure the output may be partly filled, so
    // the caller has to discard it.
    if (count && !handles) return false;
    for (SIZE_T i = 0; i < count; ++i) {
        out[i] = ResourceOf(handles[i]);
        if (!out[i]) return false;
    }
    return true;
}

// One resource's residency on GPU g into *status: the GPU's worker drained, its device opened.
HRESULT ResidencyOnGpu(MgpuDevice10* d, MgpuResource* r, UINT g, DXGI_DDI_RESIDENCY* status) {
    GpuMtWaitIdle(&d->GpuMt, g);
    // Opening the device has to precede the table and handle reads below, which depend on this
    // GPU's device.
    if (EnsureGpuDevice(d, g) != 0) return E_FAIL;
    const auto vendor =
        reinterpret_cast<PFNDDXGIDDI_QUERYRESOURCERESIDENCY>(d->GpuDxgiFuncs[g][kDxgiQueryResourceResidency]);
    if (!vendor) return E_FAIL;
    const DXGI_DDI_HRESOURCE handle = DXGI_DDI_HRESOURCE(r->GetGpuHandle(d, g));
    DXGI_DDI_RESIDENCY local = DXGI_DDI_RESIDENCY(0);
    DXGI_DDI_ARG_QUERYRESOURCERESIDENCY one = {DXGI_DDI_HDEVICE(d->GetGpuDevice(g)), &handle, &local, 1};
    const HRESULT hr = vendor(&one);
    // Larger values mean less resident (1 fully resident, 2 in shared memory, 3 evicted to disk),
    // so keeping the maximum reports the worst GPU: answers of 1 and then 3 leave 3.
    if (hr == S_OK && local > *status) *status = local;
    return hr;
}

}  // namespace

// The fixed frame-interval cap, when the application's thread presents itself.
void WaitFrameIntervalIfDirect10(MgpuDevice10* d) {
    // With an EpMt queue the calling thread is not the one that presents, so it must not be held
    // back here.
    if (d->EpMtQueue) return;
    TarsoDeviceState seam = LimiterSeam(d);
    WaitFrameInterval(&seam);
}

// The policy rotates these resources' identities.
void RotatePresentIdentities10(MgpuDevice10* d, MgpuResource* const* resources, UINT count) {
    RotateRequest rotate = {};
    rotate.Resources = resources;
    rotate.Count = count;
    d->Policy->RotateResourceIdentities(&rotate);
}

// The policy's present and the frame's count (and the cache's sweep at its interval).
void PresentFrame10(MgpuDevice10* d, PresentRecord* record) {
    // Release comes before the policy's present and counting after it; callers do their rotation
    // and waiting once this has returned, so the count already includes the frame.
    d->ReleaseUnusedGpus();
    d->Policy->Present(record);
    CountPresentedFrame(d);
}

HRESULT APIENTRY DirectDdi10::Present(DXGI_DDI_ARG_PRESENT* args) {
    if (!args || !args->hDevice) return S_OK;
    MgpuDevice10* d = DeviceOf(args->hDevice);
    MgpuResource* shown = ResourceOf(args->hSurfaceToPresent);
    const PresentSurface surface = {shown, args->SrcSubResourceIndex};
    PresentRecord record = {};
    // A null surface is presented as an empty list, so the rotation test below checks
    // record.Surfaces before it reads the first resource.
    if (shown) {
        record.Surfaces = &surface;
        record.SurfaceCount = 1;
    }
    record.DstResource = ResourceOf(args->hDstResource);
    record.DstSubresource = args->DstSubResourceIndex;
    record.Flags = args->Flags.Value & (kPresentRecordBlt | kPresentRecordFlip);
    record.Kind = args->FlipInterval != DXGI_DDI_FLIP_INTERVAL_IMMEDIATE ? 2 : 1;
    record.RuntimeArgs = args;
    record.PresentOrigin = kPresentOriginPresent;
    // PresentRequest has to be set before PresentFrame10 to apply to this frame. The escape is the
    // last operand, so it is skipped for blits, with the setting off, or with an EpMt queue.
    if (d->SettingsWord(MgpuSettings::ThreadingEscapeEnable) == 1 && (record.Flags & kPresentRecordFlip) &&
        !d->EpMtQueue && d->PeriodicKmdEscape() != 0) {
        d->PresentRequest = 1;
    }
    PresentFrame10(d, &record);
    if (!record.DstResource && (record.Flags & kPresentRecordBlt) && record.Surfaces &&
        (record.Surfaces[0].Resource->Desc.PropertyFlags & kResRotatesOnPresent)) {
        RotatePresentIdentities10(d, &shown, 1);
    }
    // The cap applies to presents with an immediate interval; other intervals return without the
    // wait.
    if (args->FlipInterval == DXGI_DDI_FLIP_INTERVAL_IMMEDIATE) WaitFrameIntervalIfDirect10(d);
    return S_OK;
}

HRESULT APIENTRY DirectDdi10::Blt(DXGI_DDI_ARG_BLT* args) {
    // The null box makes BltEntry copy from the whole source, since this form's record supplies a
    // destination rectangle alone.
    return BltEntry(args, kGpuDxgiBlt, kPresentOriginBlt, kResolveFromBlt, nullptr);
}

HRESULT APIENTRY DirectDdi10::Blt1(DXGI_DDI_ARG_BLT1* args) {
    // BltEntry has its own null check, but the source box reads args before that call.
    if (!args) return S_OK;
    const UINT sourceBox[6] = {args->SrcLeft, args->SrcTop, 0, args->SrcRight, args->SrcBottom, 1};
    return BltEntry(args, kGpuDxgiBlt1, kPresentOriginBlt1, kResolveFromBlt1, sourceBox);
}

HRESULT APIENTRY DirectDdi10::QueryResourceResidency(DXGI_DDI_ARG_QUERYRESOURCERESIDENCY* args) {
    if (!args || !args->hDevice) return E_INVALIDARG;
    // With a count of 0 both arrays may be null and the call succeeds.
    if (args->Resources && (!args->pResources || !args->pStatus)) return E_INVALIDARG;
    MgpuDevice10* d = DeviceOf(args->hDevice);
    const UINT gpus = d->GpuCount() < kShadowGpus ? d->GpuCount() : kShadowGpus;
    for (SIZE_T i = 0; i < args->Resources; ++i) {
        MgpuResource* r = ResourceOf(args->pResources[i]);
        if (!r) return E_INVALIDARG;
        // Starts from the best state so that a GPU can only worsen it; a resource whose mask names
        // none of these GPUs is reported fully resident.
        args->pStatus[i] = DXGI_DDI_RESIDENCY_FULLY_RESIDENT;
        for (UINT g = 0; g < gpus; ++g) {
            if (!HasGpu(r->GpuMask, g)) continue;
            const HRESULT hr = ResidencyOnGpu(d, r, g, &args->pStatus[i]);
            // The first result other than S_OK ends the query; statuses written for earlier
            // resources stay in the runtime's array.
            if (hr != S_OK) return hr;
        }
    }
    return S_OK;
}

HRESULT APIENTRY DirectDdi10::RotateResourceIdentities(DXGI_DDI_ARG_ROTATE_RESOURCE_IDENTITIES* args) {
    if (!args || !args->hDevice) return E_INVALIDARG;
    MgpuDevice10* d = DeviceOf(args->hDevice);
    const UINT count = args->Resources;
    MgpuResource** objects = nullptr;
    if (count) {
        objects = static_cast<MgpuResource**>(PrivateHeapAlloc(SIZE_T(count) * sizeof(MgpuResource*)));
        if (!objects) return E_OUTOFMEMORY;
    }
    // Resolves the whole list before a flag or an identity is touched, so one bad handle leaves
    // the set unchanged. With a count of 0 the array is null and is not written.
    if (!ObjectsOf(args->pResources, count, objects)) {
        PrivateHeapFree(objects);
        return E_INVALIDARG;
    }
    // If one object carries the staging flag, the whole set gets it before rotating: with three
    // buffers and the flag on the second, all three end up flagged. Rotation exchanges identities
    // within the set, so the flag must hold whichever object an identity lands on.
    bool staging = false;
    for (UINT i = 0; i < count; ++i) staging = staging || (objects[i]->PolicyFlags & kPolicyStagingTransfers);
    if (staging) {
        for (UINT i = 0; i < count; ++i) objects[i]->PolicyFlags |= kPolicyStagingTransfers;
    }
    RotatePresentIdentities10(d, objects, count);
    PrivateHeapFree(objects);
    return S_OK;
}

HRESULT APIENTRY DirectDdi10::ResolveSharedResource(DXGI_DDI_ARG_RESOLVESHAREDRESOURCE* args) {
    if (!args || !args->hDevice) return S_OK;
    GpuResolveSharedRecord10 record = {ResourceOf(args->hResource)};
    // A null resource is skipped and still answered with S_OK.
    if (record.Resource) DeviceOf(args->hDevice)->Policy->ResolveSharedResource(&record);
    return S_OK;
}

HRESULT APIENTRY DirectDdi10::SetResourcePriority(DXGI_DDI_ARG_SETRESOURCEPRIORITY* args) {
    if (!args || !args->hDevice) return E_INVALIDARG;
    // Tested before the resource is looked up, so a tagged value gets E_NOTIMPL even when the
    // resource handle is null.
    if (IsTaggedPriority(args->Priority)) {
        // A tagged value is an application-channel record, not a priority: the channel's
        // priority handler takes it, and until it is served the call names it and answers
        // E_NOTIMPL rather than handing the record to the GPUs as a priority.
        ReportNotServed(nullptr, "HandleExtensionPriority");
        return E_NOTIMPL;
    }
    MgpuDevice10* d = DeviceOf(args->hDevice);
    MgpuResource* r = ResourceOf(args->hResource);
    if (!r) return E_INVALIDARG;
    // OnGpusOf gathers the per-GPU handles and last-use batches, so the device call works from
    // that snapshot rather than from the resource itself.
    return d->SetResourcePriority(OnGpusOf(d, r), args->Priority);
}

HRESULT APIENTRY DirectDdi10::OfferResources(DXGI_DDI_ARG_OFFERRESOURCES* args) {
    if (!args || !args->hDevice || (args->Resources && !args->pResources)) return E_INVALIDARG;
    MgpuDevice10* d = DeviceOf(args->hDevice);
    for (UINT i = 0; i < args->Resources; ++i) {
        MgpuResource* r = ResourceOf(args->pResources[i]);
        // Stops at the first null handle or failed offer and answers E_INVALIDARG for both;
        // resources offered earlier in the list stay offered.
        if (!r || r->Offer(d, args->Priority) != 0) return E_INVALIDARG;
    }
    return S_OK;
}

HRESULT APIENTRY DirectDdi10::ReclaimResources(DXGI_DDI_ARG_RECLAIMRESOURCES* args) {
    if (!args || !args->hDevice || (args->Resources && !args->pResources)) return E_INVALIDARG;
    MgpuDevice10* d = DeviceOf(args->hDevice);
    for (UINT i = 0; i < args->Resources; ++i) {
        MgpuResource* r = ResourceOf(args->pResources[i]);
        // The runtime may leave out pDiscarded, in which case Reclaim is given null in place of a
        // slot. As with offers, a failure does not undo earlier entries.
        if (!r || r->Reclaim(d, args->pDiscarded ? &args->pDiscarded[i] : nullptr) != 0) return E_INVALIDARG;
    }
    return S_OK;
}

void APIENTRY DirectDdi10::CheckDirectFlipSupport(D3D10DDI_HDEVICE device, D3D10DDI_HRESOURCE compositor,
                                                  D3D10DDI_HRESOURCE application, UINT flags, BOOL* supported) {
    // There is no error to return, so the device handle must be valid and must have a policy. A
    // null resource handle reaches the policy as a null resource.
    MgpuDevice10::FromHandle(device)->Policy->CheckDirectFlipSupport(ResourceOf(compositor), ResourceOf(application),
                                                                     flags, supported);
}

HRESULT APIENTRY DirectDdi10::RetrieveSubObject(D3D10DDI_HDEVICE device, UINT32 subDeviceId, SIZE_T paramSize,
                                                void* params, SIZE_T outputSize, void* output) {
    UINT kind = 0;
    // Maps the runtime's sub-device ids to the policy's consecutive kinds, so id 5 becomes kind 2.
    // An id outside the list fails before params is looked at.
    switch (subDeviceId) {
    case 2: kind = 0; break;
    case 3: kind = 1; break;
    case 5: kind = 2; break;
    case 7: kind = 3; break;
    default: return E_FAIL;
    }
    // The request's kind and its second 64-bit word are read below.
    if (!params || paramSize < sizeof(D3D11_1DDI_RETRIEVESUBOBJECT_PARAMS)) return E_FAIL;
    MgpuDevice10* d = MgpuDevice10::FromHandle(device);
    SubObjectRequest request = {kind, paramSize, params, outputSize, output};
    // The policy goes first; if it refuses, neither the stored value nor a video table changes.
    if (d->Policy->RetrieveSubObject(&request) != 0) return E_FAIL;
    D3D11_1DDI_RETRIEVESUBOBJECT_PARAMS block;
    std::memcpy(&block, params, sizeof block);
    // A value request ends here: the device keeps the value and no video table is filled.
    if (block.Kind == kSubObjectValue) {
        d->RuntimeVideoValue = block.Value;
        return S_OK;
    }
    // The video table of the family the device's table came from.
    const bool locked = NeedsDeviceLock(d) != FALSE;
    // Two independent choices, the EpMt queue and the device lock, select one of four fillers, so
    // the video functions follow the same threading and locking as the rest of the device.
    if (d->EpMtQueue) {
        locked ? FillVideoFuncsEpMtLocked(d, &block) : FillVideoFuncsEpMt(d, &block);
    } else {
        locked ? FillVideoFuncsLocked(d, &block) : FillVideoFuncsDirect(d, &block);
    }
    return S_OK;
}

}  // namespace tdn
