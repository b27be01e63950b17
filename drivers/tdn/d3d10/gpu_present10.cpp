// Presentation on one GPU: the present record of the policy turned into the vendor's DXGI
// present, present1 or blit on that GPU (slot 23), queued to the GPU's worker when it may be so
// that the presenting thread does not wait for the vendor. Queued presents on different GPUs
// reach their drivers in the order they were queued through a chain of events, and at most the
// ring's capacity of them is outstanding. Also the other DXGI calls the device makes on one
// GPU: identity rotation (26), shared-resource resolve (56), display mode (101) and gamma caps.
#include "d3d10/gpu_present10.h"

#include "base/heap.h"
#include "core/mgpu_allocation.h"
#include "core/mgpu_resource.h"
#include "d3d10/gpu_commands10.h"
#include "d3d10/gpu_dispatch10.h"
#include "d3d10/gpu_replay10.h"
#include "d3d10/mgpu_device10.h"
#include "mt/gpu_queues.h"
#include "settings/mgpu_settings.h"

#include <cstddef>
#include <cstring>

namespace tdn {

namespace {

constexpr UINT kDxgiPresentBytes = sizeof(DXGI_DDI_ARG_PRESENT);
constexpr UINT kDxgiPresent1Bytes = sizeof(DXGI_DDI_ARG_PRESENT1);
constexpr UINT kDxgiBltBytes = sizeof(DXGI_DDI_ARG_BLT);
constexpr UINT kDxgiBlt1Bytes = sizeof(DXGI_DDI_ARG_BLT1);
static_assert(kDxgiPresentBytes == 56 && kDxgiPresent1Bytes == 80, "the runtime's present records");

// Byte positions the blit forms share: the destination, its subresource, the rectangle, the
// surface and its subresource.
constexpr UINT kBltDestination = 8;
constexpr UINT kBltDestinationSub = 16;
constexpr UINT kBltRect = 20;
constexpr UINT kBltSurface = 40;
constexpr UINT kBltSurfaceSub = 48;

constexpr UINT kBlt1Interface = 0xB000F;

constexpr UINT kEntryPresent = UINT(offsetof(DXGI1_3_DDI_BASE_FUNCTIONS, pfnPresent) / sizeof(void*));
constexpr UINT kEntryGammaCaps = UINT(offsetof(DXGI1_3_DDI_BASE_FUNCTIONS, pfnGetGammaCaps) / sizeof(void*));
constexpr UINT kEntrySetDisplayMode = UINT(offsetof(DXGI1_3_DDI_BASE_FUNCTIONS, pfnSetDisplayMode) / sizeof(void*));
constexpr UINT kEntryRotate = UINT(offsetof(DXGI1_3_DDI_BASE_FUNCTIONS, pfnRotateResourceIdentities) / sizeof(void*));
constexpr UINT kEntryBlt = UINT(offsetof(DXGI1_3_DDI_BASE_FUNCTIONS, pfnBlt) / sizeof(void*));
constexpr UINT kEntryResolveShared =
    UINT(offsetof(DXGI1_3_DDI_BASE_FUNCTIONS, pfnResolveSharedResource) / sizeof(void*));
constexpr UINT kEntryBlt1 = UINT(offsetof(DXGI1_3_DDI_BASE_FUNCTIONS, pfnBlt1) / sizeof(void*));
constexpr UINT kEntryPresent1 = UINT(offsetof(DXGI1_3_DDI_BASE_FUNCTIONS, pfnPresent1) / sizeof(void*));

// The vendor-private present flag bits each record flag sets.
constexpr UINT kVendorNoDestination = 0x80000000u;
constexpr UINT kVendorPrivate5 = 0x40000000u;
constexpr UINT kVendorPrivate6 = 0x20000000u;
constexpr UINT kVendorPrivate8 = 0x10000000u;
constexpr UINT kVendorPrivate11 = 0x8000000u;
constexpr UINT kContextBit4 = 1u << 4;

// The fixed fields of the queued commands ahead of their argument records.
constexpr UINT64 kPresentFixed = sizeof(CmdPresent) + kDxgiPresentBytes;
constexpr UINT64 kPresent1Fixed = sizeof(CmdPresent1) + kDxgiPresent1Bytes;

bool HasQueue(MgpuDevice10* d, UINT gpu) { return gpu < kMtMaxGpus && d->GpuMt.GpuQueues[gpu] != nullptr; }

// The GPU's vendor device and one DXGI entry of its table; empty when either is missing.
GpuTarget10 DxgiTarget(MgpuDevice10* d, UINT gpu, UINT entry) { return GpuDxgiTarget(d, gpu, entry); }

DXGI_DDI_HDEVICE DxgiHandle(const GpuTarget10& t) { return DxgiDeviceOf(t); }

DXGI_DDI_HRESOURCE GpuResource(MgpuDevice10* d, MgpuResource* r, UINT gpu) {
    return static_cast<DXGI_DDI_HRESOURCE>(ResourceOnGpu(d, r, gpu));
}

void WaitIdle(MgpuDevice10* d, UINT gpu) {
    if (HasQueue(d, gpu)) GpuMtWaitIdle(&d->GpuMt, gpu);
}

UINT ContextWord(const void* context, UINT offset) {
    UINT v = 0;
    std::memcpy(&v, static_cast<const BYTE*>(context) + offset, sizeof v);
    return v;
}

const GpuPresentSurface10* FirstSurface(const GpuPresentRecord10& r) {
    return r.SurfaceCount && r.Surfaces ? &r.Surfaces[0] : nullptr;
}

// The runtime's present context of the record, null for kinds that carry none.
void* PresentContext(const GpuPresentRecord10& r) {
    if (!r.DxgiArgs) return nullptr;
    if (r.Kind == kPresentKindPresent) return static_cast<DXGI_DDI_ARG_PRESENT*>(r.DxgiArgs)->pDXGIContext;
    if (r.Kind == kPresentKindPresent1) return static_cast<DXGI_DDI_ARG_PRESENT1*>(r.DxgiArgs)->pDXGIContext;
    return nullptr;
}

// Record flag bit 10: the context skips its bit 4, unless the kernel driver takes the context
// as it stands (interface 0x2200 on).
void ApplySkipContextBit4(MgpuDevice10* d, const GpuPresentRecord10& r, void* context) {
    if (!(r.Flags & kPresentFlagSkipContextBit4) || !context || d->IsKmdVersionAtLeast2200()) return;
    auto* word = static_cast<BYTE*>(context) + kPresentContextWord88;
    UINT v = 0;
    std::memcpy(&v, word, sizeof v);
    v &= ~kContextBit4;
    std::memcpy(word, &v, sizeof v);
}

// The vendor-private bits of the record's flags; `all` conditions every bit on the GPU (the
// Present1 form), otherwise only bit 5.
UINT VendorPresentFlags(UINT flags, bool privateAllowed, bool all) {
    UINT v = 0;
    const bool others = all ? privateAllowed : true;
    if ((flags & kPresentFlagNoDestination) && others) v |= kVendorNoDestination;
    if ((flags & kPresentFlagPrivate5) && privateAllowed) v |= kVendorPrivate5;
    if ((flags & kPresentFlagPrivate6) && others) v |= kVendorPrivate6;
    if ((flags & kPresentFlagPrivate8) && others) v |= kVendorPrivate8;
    if ((flags & kPresentFlagPrivate11) && others) v |= kVendorPrivate11;
    return v;
}

// A context copy for a queued present: the runtime's context is copied when the device copies
// present contexts at all and the copy can hold the self pointer; the copy's pointer at byte 72
// names its own byte 48. False: the runtime's own context is passed on.
bool CopyPresentContext(BYTE* copy, const void* context, UINT size) {
    if (!context || size < kPresentContextSelf + sizeof(void*)) return false;
    std::memcpy(copy, context, size);
    BYTE* target = copy + kPresentContextSelfTarget;
    std::memcpy(copy + kPresentContextSelf, &target, sizeof target);
    return true;
}

// Presents of pfnPresent and pfnPresent1 may be queued: GPU 0 is another maker's, or the ring
// holds any.
bool PresentRingAllows(MgpuDevice10* d, UINT gpu) {
    return (gpu == 0 && IsGpu0Foreign(d)) || d->SettingsWord(MgpuSettings::GpuPresentRingSize) > 0;
}

// The wait, signal and done cells of a queued present that enters the ring, and its entry.
struct PresentCells {
    HANDLE* Wait = nullptr;
    HANDLE* Signal = nullptr;
    HANDLE* Done = nullptr;
};
PresentCells EnterPresentRing(MgpuDevice10* d, UINT gpu) {
    PresentCells c;
    if (d->PresentChainEvents.Cells) d->NextPresentChainEvents(&c.Wait, &c.Signal);
    c.Done = NextPresentDoneEvent(d);
    if (d->GpuPresentRing.Capacity) d->PushGpuPresent(gpu, c.Done);
    return c;
}

// The queued command is complete: the lock goes and the batch goes to the worker at once.
void SendPresent(MgpuDevice10* d, UINT gpu) {
    GpuMtLeaveLock(&d->GpuMt, gpu);
    GpuMtFlushBatch(&d->GpuMt, gpu);
}

}  // namespace

bool DecidePresentQueued(MgpuDevice10* d, bool async, bool ringAllows) {
    if (d->PresentRequest == 1) {
        d->PresentRequest = 0;
        const UINT floor = d->SettingsWord(MgpuSettings::PresentOnGpuWord185);
        if (d->PresentCountdown < floor) d->PresentCountdown = floor;
    }
    if (async && d->PresentCountdown == 0 && ringAllows) return true;
    if (d->PresentCountdown > 0) --d->PresentCountdown;
    return false;
}

HANDLE* NextPresentDoneEvent(MgpuDevice10* d) {
    EventCellArray& done = d->PresentDoneEvents;
    if (!done.Cells || !done.Count) return nullptr;
    done.Cursor = (done.Cursor + 1) % done.Count;
    return done.Cells[done.Cursor];
}

bool IsFlipPresentSurface10(const MgpuResource* r) {
    if (!r) return false;
    const UINT property = r->Desc.PropertyFlags, flags = r->Desc.ResourceFlags;
    if (flags & kResFlagAllocationList) return true;
    return (property & kResShared) && (flags & kResFlagSharedSingle) && r->SubresourceCount == 1 &&
           ((flags & kResFlagBit7) || (property & kResPrimary));
}

// --- the present ring ----------------------------------------------------------------------------

namespace {

void WaitPresentEntry(MgpuDevice10* d, GpuPresentEntry10* e) {
    if (!e) return;
    if (e->DoneEvent && *e->DoneEvent) {
        WaitForSingleObject(*e->DoneEvent, INFINITE);
    } else if (HasQueue(d, e->Gpu)) {
        GpuMtWaitForBatch(&d->GpuMt, e->Gpu, e->BatchId);
    }
    PrivateHeapFree(e, sizeof *e);
}

}  // namespace

void MgpuDevice10::ThrottleGpuPresents() {
    PtrRing& ring = GpuPresentRing;
    if (!ring.Slots || ring.Capacity == 0 || ring.Count < ring.Capacity) return;
    WaitPresentEntry(this, static_cast<GpuPresentEntry10*>(ring.Pop()));
}

void MgpuDevice10::PushGpuPresent(UINT gpu, HANDLE* doneEvent) {
    PtrRing& ring = GpuPresentRing;
    if (!ring.Slots || ring.Capacity == 0) return;
    if (ring.IsFull()) ThrottleGpuPresents();
    auto* e = static_cast<GpuPresentEntry10*>(PrivateHeapAlloc(sizeof(GpuPresentEntry10)));
    if (e) *e = {gpu, HasQueue(this, gpu) ? GpuMtCurrentBatchId(&GpuMt, gpu) : 0, doneEvent};
    ring.Push(e);  // a null entry is counted and waits for nothing
}

void MgpuDevice10::DrainGpuPresents() {
    PtrRing& ring = GpuPresentRing;
    if (ring.Slots) {
        while (ring.Count) WaitPresentEntry(this, static_cast<GpuPresentEntry10*>(ring.Pop()));
    }
    // Every queued present has run: the last one's signal was not taken by a successor, and
    // would release a later present early once the chain's cursor comes round to it.
    EventCellArray& chain = PresentChainEvents;
    if (chain.Cells) {
        for (UINT i = 0; i < chain.Count; ++i) {
            if (chain.Cells[i] && *chain.Cells[i]) ResetEvent(*chain.Cells[i]);
        }
    }
}

void MgpuDevice10::NextPresentChainEvents(HANDLE** waitEvent, HANDLE** signalEvent) {
    EventCellArray& chain = PresentChainEvents;
    *waitEvent = nullptr;
    *signalEvent = nullptr;
    if (!chain.Cells || !chain.Count) return;
    if (GpuPresentRing.Count) *waitEvent = chain.Cells[chain.Cursor];
    chain.Cursor = (chain.Cursor + 1) % chain.Count;
    *signalEvent = chain.Cells[chain.Cursor];
}

// --- slot 23 ---------------------------------------------------------------------------------------

UINT MgpuDevice10::PresentOnGpu(UINT gpu, void* args) {
    const auto* record = static_cast<const GpuPresentRecord10*>(args);
    if (!record || gpu >= kShadowGpus) return 0;
    const GpuPresentRecord10& r = *record;
    const UINT64 h = GetGpuDevice(gpu);
    if (!h) return 0;

    const GpuPresentSurface10* first = FirstSurface(r);
    if (first) {
        SetDeviceFlags(kDeviceFlagBit6, IsFlipPresentSurface10(first->Resource));
    }
    SetDeviceFlags(kDeviceFlagBit7, (r.Flags & kPresentFlagDeviceBit7) != 0);

    if (r.Kind == kPresentKindPresent1) {
        if (!r.DxgiArgs) return 0;
        ApplySkipContextBit4(this, r, PresentContext(r));
        Present1OnGpu(gpu, r);
        return 0;
    }

    const bool noDestination = (r.Flags & kPresentFlagNoDestination) != 0;
    if (!noDestination && r.Rect) {
        // A blit: the runtime's record (or a zero one) with this GPU's handles at the positions
        // the runtime named the resources.
        const bool blt0 = r.Kind == kPresentKindBlt;
        if (!blt0 && DdiInterface < kBlt1Interface) return 0;
        const GpuTarget10 t = DxgiTarget(this, gpu, blt0 ? kEntryBlt : kEntryBlt1);
        if (!t) return 0;
        alignas(8) BYTE blt[kDxgiBlt1Bytes] = {};
        const UINT bytes = blt0 ? kDxgiBltBytes : kDxgiBlt1Bytes;
        if (r.DxgiArgs) std::memcpy(blt, r.DxgiArgs, bytes);
        const DXGI_DDI_HDEVICE device = DxgiHandle(t);
        std::memcpy(blt, &device, sizeof device);
        if (r.Destination) {
            const DXGI_DDI_HRESOURCE dst = GpuResource(this, r.Destination, gpu);
            std::memcpy(blt + kBltDestination, &dst, sizeof dst);
            std::memcpy(blt + kBltDestinationSub, &r.DestinationSubresource, sizeof(UINT));
        }
        if (first) {
            const DXGI_DDI_HRESOURCE src = GpuResource(this, first->Resource, gpu);
            std::memcpy(blt + kBltSurface, &src, sizeof src);
            std::memcpy(blt + kBltSurfaceSub, &first->Subresource, sizeof(UINT));
        }
        std::memcpy(blt + kBltRect, r.Rect, 4 * sizeof(UINT));
        WaitIdle(this, gpu);
        reinterpret_cast<HRESULT(APIENTRY*)(void*)>(t.Function)(blt);
        return 0;
    }

    const GpuTarget10 t = DxgiTarget(this, gpu, kEntryPresent);
    if (!t) return 0;
    void* context = PresentContext(r);
    ApplySkipContextBit4(this, r, context);
    DXGI_DDI_ARG_PRESENT present = {};
    if (r.Kind == kPresentKindPresent && r.DxgiArgs) std::memcpy(&present, r.DxgiArgs, kDxgiPresentBytes);
    present.hDevice = DxgiHandle(t);
    if (first) {
        present.hSurfaceToPresent = GpuResource(this, first->Resource, gpu);
        present.SrcSubResourceIndex = first->Subresource;
    }
    const bool privateAllowed = gpu != 0 || !IsGpu0Foreign(this);
    present.Flags.Value |= VendorPresentFlags(r.Flags, privateAllowed, false);
    if (noDestination) {
        present.hDstResource = 0;
        present.DstSubResourceIndex = 0;
    } else if (r.Destination) {
        present.hDstResource = GpuResource(this, r.Destination, gpu);
        present.DstSubResourceIndex = r.DestinationSubresource;
    }

    if (HasQueue(this, gpu)) {
        bool async = true;
        if (r.Kind == kPresentKindPresent) {
            async = context && ContextWord(context, kPresentContextWord64) == 1 &&
                    ContextWord(context, kPresentContextWord92) == 0;
        }
        if (DecidePresentQueued(this, async, PresentRingAllows(this, gpu))) {
            if (!noDestination) ThrottleGpuPresents();
            const UINT copyBytes = EpMtPresentDataSize;
            if (auto* c = static_cast<CmdPresent*>(GpuMtAllocCommandUnchecked(&GpuMt, gpu, &GpuMtReplay10::Present,
                                                                               kPresentFixed + copyBytes))) {
                const PresentCells cells = noDestination ? PresentCells{} : EnterPresentRing(this, gpu);
                c->Function = t.Function;
                c->WaitEvent = cells.Wait;
                c->SignalEvent = cells.Signal;
                c->DoneEvent = cells.Done;
                auto* queued = static_cast<DXGI_DDI_ARG_PRESENT*>(c->Record());
                auto* copy = reinterpret_cast<BYTE*>(queued + 1);
                if (r.Kind == kPresentKindPresent && CopyPresentContext(copy, context, copyBytes))
                    present.pDXGIContext = copy;
                *queued = present;
                SendPresent(this, gpu);
                return 0;
            }
        }
    }
    WaitIdle(this, gpu);
    DrainGpuPresents();
    reinterpret_cast<HRESULT(APIENTRY*)(DXGI_DDI_ARG_PRESENT*)>(t.Function)(&present);
    return 0;
}

void MgpuDevice10::Present1OnGpu(UINT gpu, const GpuPresentRecord10& r) {
    const GpuTarget10 t = DxgiTarget(this, gpu, kEntryPresent1);
    if (!t || !r.DxgiArgs) return;
    DXGI_DDI_ARG_PRESENT1 present = {};
    std::memcpy(&present, r.DxgiArgs, kDxgiPresent1Bytes);
    present.hDevice = DxgiHandle(t);

    // The surfaces on this GPU; without memory the vendor gets no array and the count stays.
    DXGI_DDI_PRESENT_SURFACE* surfaces = nullptr;
    const UINT surfaceCount = present.SurfacesToPresent;
    if (surfaceCount && present.phSurfacesToPresent) {
        surfaces = static_cast<DXGI_DDI_PRESENT_SURFACE*>(
            PrivateHeapAlloc(SIZE_T(surfaceCount) * sizeof(DXGI_DDI_PRESENT_SURFACE)));
        if (surfaces) {
            for (UINT i = 0; i < surfaceCount; ++i) {
                const bool named = r.Surfaces && i < r.SurfaceCount;
                surfaces[i].hSurface = named ? GpuResource(this, r.Surfaces[i].Resource, gpu) : 0;
                surfaces[i].SubResourceIndex = named ? r.Surfaces[i].Subresource : 0;
            }
        }
    }
    present.phSurfacesToPresent = surfaces;

    const bool privateAllowed = gpu != 0 || !IsGpu0Foreign(this);
    present.Flags.Value |= VendorPresentFlags(r.Flags, privateAllowed, true);
    if (!(present.Flags.Value & kVendorNoDestination) && r.Destination) {
        present.hDstResource = GpuResource(this, r.Destination, gpu);
        present.DstSubResourceIndex = r.DestinationSubresource;
    }
    const UINT rectCount = present.pDirtyRects ? present.DirtyRects : 0;
    const bool noDestination = (r.Flags & kPresentFlagNoDestination) != 0;

    bool queued = false;
    if (HasQueue(this, gpu)) {
        const void* context = present.pDXGIContext;
        const GpuPresentSurface10* first = FirstSurface(r);
        const bool kmd2200 = IsKmdVersionAtLeast2200() != 0;
        const bool async = kmd2200 || (context && ContextWord(context, kPresentContextWord92) == 0 &&
                                       ((first && IsFlipPresentSurface10(first->Resource)) ||
                                        ContextWord(context, kPresentContextWord64) == 1));
        if (DecidePresentQueued(this, async, PresentRingAllows(this, gpu))) {
            if (!noDestination) ThrottleGpuPresents();
            const UINT copyBytes = EpMtPresentDataSize;
            const UINT64 arrays = 16 * (UINT64(surfaceCount) + rectCount);
            const UINT64 payload = (kPresent1Fixed + copyBytes + arrays + 15) & ~UINT64(15);
            // A command larger than an empty batch is not reserved: the present is made here.
            if (auto* c = static_cast<CmdPresent1*>(
                    BeginGpuCommand(this, gpu, &GpuMtReplay10::Present1, payload, GpuReserve10::Inline))) {
                const PresentCells cells = noDestination ? PresentCells{} : EnterPresentRing(this, gpu);
                c->Function = t.Function;
                c->WaitEvent = cells.Wait;
                c->SignalEvent = cells.Signal;
                c->DoneEvent = cells.Done;
                c->IgnoreErrors = &IgnoreErrors[gpu];
                auto* record = static_cast<DXGI_DDI_ARG_PRESENT1*>(c->Record());
                auto* room = reinterpret_cast<BYTE*>(record + 1);
                auto* surfaceCopy = reinterpret_cast<DXGI_DDI_PRESENT_SURFACE*>(room + copyBytes);
                auto* rectCopy = reinterpret_cast<RECT*>(surfaceCopy + surfaceCount);
                if (!kmd2200 && CopyPresentContext(room, context, copyBytes)) present.pDXGIContext = room;
                if (surfaces) {
                    std::memcpy(surfaceCopy, surfaces, SIZE_T(surfaceCount) * sizeof *surfaces);
                    present.phSurfacesToPresent = surfaceCopy;
                }
                if (rectCount) {
                    std::memcpy(rectCopy, present.pDirtyRects, SIZE_T(rectCount) * sizeof(RECT));
                    present.pDirtyRects = rectCopy;
                }
                *record = present;
                SendPresent(this, gpu);
                queued = true;
            }
        }
    }
    if (!queued) {
        WaitIdle(this, gpu);
        DrainGpuPresents();
        InterlockedExchange(reinterpret_cast<volatile LONG*>(&IgnoreErrors[gpu]), 1);
        reinterpret_cast<HRESULT(APIENTRY*)(DXGI_DDI_ARG_PRESENT1*)>(t.Function)(&present);
        InterlockedExchange(reinterpret_cast<volatile LONG*>(&IgnoreErrors[gpu]), 0);
    }
    PrivateHeapFree(surfaces);
}

// --- slot 26 ---------------------------------------------------------------------------------------

UINT MgpuDevice10::IntersectResourceGpuMasks(UINT mask, const void* args) {
    const auto* r = static_cast<const GpuRotateRecord10*>(args);
    if (!r || !r->Resources) return r && r->Count == 0 ? mask : 0;
    for (UINT i = 0; i < r->Count; ++i) mask &= r->Resources[i] ? r->Resources[i]->GpuMask : 0;
    return mask;
}

namespace {

// The vendor's identity rotation of count resources on GPU g, queued with the handles inside the
// command, or called at once after the worker ran dry.
template <typename HandleOf>
void IssueRotation(MgpuDevice10* d, UINT gpu, UINT count, HandleOf&& handleOf) {
    const GpuTarget10 t = DxgiTarget(d, gpu, kEntryRotate);
    if (!t) return;
    const UINT64 bytes = sizeof(CmdInvokeDxgi) + sizeof(DXGI_DDI_ARG_ROTATE_RESOURCE_IDENTITIES) +
                         UINT64(count) * sizeof(DXGI_DDI_HRESOURCE);
    IssueOnGpu(d, gpu, &GpuMtReplay10::InvokeDxgi, bytes, GpuReserve10::Checked, [&](void* p) {
        auto* c = static_cast<CmdInvokeDxgi*>(p);
        c->Function = t.Function;
        auto* a = static_cast<DXGI_DDI_ARG_ROTATE_RESOURCE_IDENTITIES*>(c->Record());
        auto* handles = reinterpret_cast<DXGI_DDI_HRESOURCE*>(a + 1);
        for (UINT i = 0; i < count; ++i) handles[i] = handleOf(i);
        a->hDevice = DxgiHandle(t);
        a->pResources = handles;
        a->Resources = count;
    });
}

void RotateOnGpu(MgpuDevice10* d, UINT gpu, const GpuRotateRecord10& r) {
    const UINT count = r.Count;
    for (UINT i = 0; i + 1 < count; ++i) {
        MgpuAllocation* a = r.Resources[i]->CurrentAllocation;
        if (a) a->SwapGpuIdentity(d, r.Resources[i + 1]->CurrentAllocation, gpu);
    }
    IssueRotation(d, gpu, count, [&](UINT i) { return GpuResource(d, r.Resources[i], gpu); });
}

}  // namespace

void MgpuDevice10::RotateResourceIdentitiesOnGpu(UINT gpu, void* args) {
    const auto* r = static_cast<const GpuRotateRecord10*>(args);
    if (!r || !r->Resources || r->Count < 2) return;
    for (UINT i = 0; i < r->Count; ++i) {
        if (!r->Resources[i]) return;
    }
    const UINT common = IntersectResourceGpuMasks(r->AllGpus == 1 ? AllGpusMask() : ~0u, r);
    if (r->AllGpus != 1) {
        if (gpu < kShadowGpus && HasGpu(common, gpu)) RotateOnGpu(this, gpu, *r);
        return;
    }
    for (UINT g = 0; g < GpuCount() && g < kShadowGpus; ++g) {
        if (HasGpu(common, g)) RotateOnGpu(this, g, *r);
    }
}

void MgpuDevice10::RotateHandleIdentitiesOnGpu(UINT gpu, UINT count, const UINT64* handles) {
    if (!handles || count == 0 || gpu >= kShadowGpus) return;
    IssueRotation(this, gpu, count, [&](UINT i) { return DXGI_DDI_HRESOURCE(handles[i]); });
}

// --- slots 56, 101 and the gamma capabilities -------------------------------------------------------

HRESULT MgpuDevice10::ResolveSharedResourceOnGpu(UINT gpu, void* args) {
    const auto* r = static_cast<const GpuResolveSharedRecord10*>(args);
    if (!r) return E_INVALIDARG;
    WaitIdle(this, gpu);
    const GpuTarget10 t = DxgiTarget(this, gpu, kEntryResolveShared);
    if (!t) return E_FAIL;
    DXGI_DDI_ARG_RESOLVESHAREDRESOURCE a = {DxgiHandle(t), GpuResource(this, r->Resource, gpu)};
    return reinterpret_cast<HRESULT(APIENTRY*)(DXGI_DDI_ARG_RESOLVESHAREDRESOURCE*)>(t.Function)(&a);
}

UINT MgpuDevice10::SetDisplayModeOnGpu(UINT gpu, void* args) {
    const auto* r = static_cast<const GpuDisplayModeRecord10*>(args);
    const GpuTarget10 t = DxgiTarget(this, gpu, kEntrySetDisplayMode);
    if (!t) return 1;
    DXGI_DDI_ARG_SETDISPLAYMODE a = {};
    a.hDevice = DxgiHandle(t);
    if (r && r->Resource) {
        a.hResource = GpuResource(this, r->Resource, gpu);
        a.SubResourceIndex = r->Subresource;
    }
    WaitIdle(this, gpu);
    ++PresentCountdown;
    return GpuResultFromHresult(reinterpret_cast<HRESULT(APIENTRY*)(DXGI_DDI_ARG_SETDISPLAYMODE*)>(t.Function)(&a));
}

HRESULT MgpuDevice10::GetGammaCapsOnGpu(UINT gpu, const DXGI_DDI_ARG_GET_GAMMA_CONTROL_CAPS* runtimeArgs) {
    if (!runtimeArgs) return E_INVALIDARG;
    const GpuTarget10 t = DxgiTarget(this, gpu, kEntryGammaCaps);
    if (!t) return E_FAIL;
    DXGI_DDI_ARG_GET_GAMMA_CONTROL_CAPS a = {DxgiHandle(t), runtimeArgs->pGammaCapabilities};
    WaitIdle(this, gpu);
    return reinterpret_cast<HRESULT(APIENTRY*)(DXGI_DDI_ARG_GET_GAMMA_CONTROL_CAPS*)>(t.Function)(&a);
}

}  // namespace tdn
