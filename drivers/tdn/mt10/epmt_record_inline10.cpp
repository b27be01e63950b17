// The inline EpMt commands: the presents, blits and DXGI calls, the device functions, the
// query retry, the queued GPU-mode switch, the pipeline reset and the extension entries.
#include "mt10/epmt_record10.h"

#include "base/heap.h"
#include "d3d10/mgpu_device10.h"
#include "mt10/epmt_record_util10.h"
#include "mt10/epmt_replay10.h"

#include <cstring>

namespace tdn {
namespace {

using namespace EpMtWrite;

// Stores the object a DXGI handle names in `slot`; the handle the command keeps is the slot's
// address, or null for a null handle.
DXGI_DDI_HRESOURCE CaptureDxgi(CapturedHandle* slot, DXGI_DDI_HRESOURCE handle) {
    // The slot is filled even for a null handle. Since the returned handle is the slot's address,
    // the slot has to lie inside the command itself; a slot on the stack would be gone by the time
    // the command is replayed.
    slot->Object = CapturedObject(reinterpret_cast<const void*>(handle));
    return handle ? DXGI_DDI_HRESOURCE(reinterpret_cast<UINT_PTR>(slot)) : 0;
}

// The bytes of the runtime's present context a present copies: the device's size, kept on an
// 8-byte boundary for the stored values behind it; none without a context.
UINT PresentContextBytes(const MgpuDevice10* d, const void* context) {
    // Rounds down, so the copy never reads past the size the device gives: 100 becomes 96, and the
    // last 4 bytes are left out.
    return context ? d->EpMtPresentDataSize & ~7u : 0;
}

// The context copy at `at`; its self-pointer at 72 names its own offset 48.
void* CopyPresentContext(BYTE* at, const void* context, UINT bytes) {
    std::memcpy(at, context, bytes);
    // The test for 80 covers the 8-byte pointer at 72, which ends there. Copied unchanged, the
    // pointer would still name the caller's context, which need not outlive the call.
    if (bytes >= 80) Put(at + 72, static_cast<void*>(at + 48));
    return at;
}

// Works for any command type with an `Args` member matching the argument struct, plus
// `Destination` and `Source` slots. As with the other recorders here, 0 means the command was
// written and 1 means it was not, leaving the call to the caller.
template <typename Cmd, typename Args>
UINT Blit(Sink* s, MtCommandHandler handler, const Args* args) {
    if (!args) return Refuse(s, handler);
    auto* c = Place<Cmd>(s, handler);
    if (!c) return 1;
    c->Args = *args;
    // The whole-struct copy above brought in the caller's handles, so both are replaced after it.
    // In the other order the copy would overwrite the captured ones.
    c->Args.hDstResource = CaptureDxgi(&c->Destination, args->hDstResource);
    c->Args.hSrcResource = CaptureDxgi(&c->Source, args->hSrcResource);
    return 0;
}

// The handle arrays of RotateResourceIdentities and OfferResources.
UINT ResourceList(Sink* s, MtCommandHandler handler, DXGI_DDI_HDEVICE device, const DXGI_DDI_HRESOURCE* resources,
                  UINT count, UINT priority) {
    // A null array counts as empty whatever `count` says. The 64-bit type keeps `16 * n` from
    // wrapping at 32 bits for a large count.
    const UINT64 n = resources ? count : 0;
    // The 24 bytes are the fixed fields: device, array pointer, count and priority. Each resource
    // adds an 8-byte handle and an 8-byte slot, so 3 resources need 24 + 48 = 72 bytes before
    // rounding. A field added to the command struct must be added to this sum too.
    BYTE* bytes = PlaceCounted(s, handler, CommandSize(24 + 16 * n));
    if (!bytes) return 1;
    auto* c = reinterpret_cast<EpMtResourceListCmd*>(bytes);
    auto* handles = reinterpret_cast<DXGI_DDI_HRESOURCE*>(bytes + sizeof(EpMtResourceListCmd));
    // The slots start behind the whole handle array: with 3 resources the handles take bytes 0 to
    // 23 and the slots 24 to 47. Each handle points at its slot in the same block, so the block
    // cannot be moved by a plain byte copy.
    auto* stored = reinterpret_cast<CapturedHandle*>(bytes + sizeof(EpMtResourceListCmd) + 8 * n);
    for (UINT64 i = 0; i < n; ++i) handles[i] = CaptureDxgi(&stored[i], resources[i]);
    c->Device = device;
    c->Resources = n ? handles : nullptr;
    c->Count = UINT(n);
    c->Priority = priority;
    return 0;
}

// Serves commands that carry nothing but the device, stored as a plain pointer.
template <typename Cmd>
UINT DeviceOnly(MgpuDevice10* d, Sink* s, MtCommandHandler handler) {
    auto* c = Place<Cmd>(s, handler);
    if (!c) return 1;
    c->Device = d;
    return 0;
}

UINT DeviceValue(MgpuDevice10* d, Sink* s, MtCommandHandler handler, UINT64 value) {
    auto* c = Place<EpMtDeviceValueCmd>(s, handler);
    if (!c) return 1;
    c->Device = d;
    c->Value = value;
    return 0;
}

// An extension record copied whole at its leading size; refused below `minBytes`, the bytes
// the handler reads.
UINT ExtensionRecord(MgpuDevice10* d, Sink* s, MtCommandHandler handler, const void* record, UINT code,
                     UINT minBytes) {
    if (!record) return Refuse(s, handler);
    // The record's first UINT is its own size in bytes, and it decides how much is read from the
    // caller. It is read once, so the check, the reservation and the copy agree.
    const UINT size = Get<UINT>(record);
    if (size < minBytes) return Refuse(s, handler);
    // Widening `size` before the addition keeps a size near the 32-bit limit from wrapping to a
    // small reservation; the sink then judges the true total.
    BYTE* bytes = PlaceCounted(s, handler, CommandSize(24 + UINT64(size)));
    if (!bytes) return 1;
    auto* c = reinterpret_cast<EpMtExtensionRecordCmd*>(bytes);
    BYTE* copy = bytes + sizeof(EpMtExtensionRecordCmd);
    // The copy is flat: an address held inside the record is carried over as it stands, and what
    // it points to is not copied.
    std::memcpy(copy, record, size);
    c->Device = d;
    c->Record = copy;
    c->Code = code;
    return 0;
}

// The bytes a record form reads: the per-call block's address at 8 (entries 34, 46, 47), a
// word or a value at 16 (49, 58; 55).
constexpr UINT kBlockRecordBytes = 16;
// A 4-byte word at offset 16 ends at byte 20.
constexpr UINT kWordRecordBytes = 20;
// An 8-byte value at offset 16 ends at byte 24.
constexpr UINT kValueRecordBytes = 24;

// The resource pointer goes into the command directly, with no captured slot in between.
UINT ExtensionObject(MgpuDevice10* d, Sink* s, MtCommandHandler handler, MgpuResource* resource) {
    auto* c = Place<EpMtExtensionObjectCmd>(s, handler);
    if (!c) return 1;
    c->Device = d;
    c->Object = resource;
    return 0;
}

// A plain private-heap copy of `bytes` at `source`; null for none or without memory.
void* HeapCopy(const void* source, UINT64 bytes, bool* failed) {
    // Nothing to copy is not a failure: null comes back with `*failed` untouched, so a caller can
    // tell it from running out of memory.
    if (!source || !bytes) return nullptr;
    void* copy = bytes <= UINT64(SIZE_T(-1)) ? PrivateHeapAllocUninit(SIZE_T(bytes)) : nullptr;
    // The flag is only set here, not cleared, so one flag can cover several copies in a row. The
    // caller must start it at false.
    if (!copy) *failed = true;
    else std::memcpy(copy, source, SIZE_T(bytes));
    return copy;
}

}  // namespace

namespace EpMtRecord10 {

UINT Present(MgpuDevice10* d, Sink* s, const DXGI_DDI_ARG_PRESENT* args) {
    constexpr MtCommandHandler handler = &EpMtReplay10::Present;
    if (!args) return Refuse(s, handler);
    const UINT context = PresentContextBytes(d, args->pDXGIContext);
    // The 72 bytes hold the present arguments and the two 8-byte handle slots, with the context
    // copy placed between them. A context of 96 bytes makes 168 before rounding.
    BYTE* bytes = PlaceCounted(s, handler, CommandSize(72 + UINT64(context)));
    if (!bytes) return 1;
    auto* c = reinterpret_cast<EpMtPresentCmd*>(bytes);
    auto* stored = reinterpret_cast<CapturedHandle*>(bytes + sizeof(EpMtPresentCmd) + context);
    c->Args = *args;
    c->Args.hSurfaceToPresent = CaptureDxgi(&stored[0], args->hSurfaceToPresent);
    c->Args.hDstResource = CaptureDxgi(&stored[1], args->hDstResource);
    // Redirects the pointer to the copy behind the fixed fields. This has to follow the assignment
    // of `Args`, which would otherwise put the caller's pointer back.
    if (context) c->Args.pDXGIContext = CopyPresentContext(bytes + sizeof(EpMtPresentCmd), args->pDXGIContext, context);
    return 0;
}

UINT Present1(MgpuDevice10* d, Sink* s, const DXGI_DDI_ARG_PRESENT1* args) {
    constexpr MtCommandHandler handler = &EpMtReplay10::Present1;
    if (!args) return Refuse(s, handler);
    const UINT context = PresentContextBytes(d, args->pDXGIContext);
    // A count without its array is treated as zero, here and for the dirty rectangles, and the
    // stored counts are rewritten to match further down.
    const UINT64 n = args->phSurfacesToPresent ? args->SurfacesToPresent : 0;
    const UINT64 r = args->pDirtyRects ? args->DirtyRects : 0;
    // The destination's stored value goes last, behind the dirty rectangles.
    BYTE* bytes = PlaceCounted(s, handler, CommandSize(80 + UINT64(context) + 24 * n + 16 * r + 8));
    if (!bytes) return 1;
    auto* c = reinterpret_cast<EpMtPresent1Cmd*>(bytes);
    // The tail is laid out as context, surfaces, surface slots, rectangles and destination slot.
    // With 96 context bytes, 2 surfaces and 3 rectangles these start at 0, 96, 128, 144 and 192
    // and end at 200, which with the 80 fixed bytes gives the 280 reserved above.
    BYTE* at = bytes + sizeof(EpMtPresent1Cmd);
    c->Args = *args;
    if (context) c->Args.pDXGIContext = CopyPresentContext(at, args->pDXGIContext, context);
    at += context;
    auto* surfaces = reinterpret_cast<DXGI_DDI_PRESENT_SURFACE*>(at);
    auto* stored = reinterpret_cast<CapturedHandle*>(at + 16 * n);
    for (UINT64 i = 0; i < n; ++i) {
        DXGI_DDI_PRESENT_SURFACE surface = {};
        surface.hSurface = CaptureDxgi(&stored[i], args->phSurfacesToPresent[i].hSurface);
        surface.SubResourceIndex = args->phSurfacesToPresent[i].SubResourceIndex;
        surfaces[i] = surface;
    }
    // Each surface took 24 bytes, 16 for its entry and 8 for its slot, so the rectangles begin
    // after `24 * n`.
    BYTE* rects = at + 24 * n;
    if (r) std::memcpy(rects, args->pDirtyRects, SIZE_T(16 * r));
    c->Args.phSurfacesToPresent = n ? surfaces : nullptr;
    c->Args.SurfacesToPresent = UINT(n);
    c->Args.pDirtyRects = r ? reinterpret_cast<const RECT*>(rects) : nullptr;
    c->Args.DirtyRects = UINT(r);
    c->Args.hDstResource = CaptureDxgi(reinterpret_cast<CapturedHandle*>(rects + 16 * r), args->hDstResource);
    return 0;
}

UINT Blt(MgpuDevice10*, Sink* s, const DXGI_DDI_ARG_BLT* args) {
    return Blit<EpMtBltCmd>(s, &EpMtReplay10::Blt, args);
}
UINT Blt1(MgpuDevice10*, Sink* s, const DXGI_DDI_ARG_BLT1* args) {
    return Blit<EpMtBlt1Cmd>(s, &EpMtReplay10::Blt1, args);
}

UINT RotateResourceIdentities(MgpuDevice10*, Sink* s, const DXGI_DDI_ARG_ROTATE_RESOURCE_IDENTITIES* args) {
    constexpr MtCommandHandler handler = &EpMtReplay10::RotateResourceIdentities;
    if (!args) return Refuse(s, handler);
    return ResourceList(s, handler, args->hDevice, args->pResources, args->Resources, 0);
}

UINT OfferResources(MgpuDevice10*, Sink* s, const DXGI_DDI_ARG_OFFERRESOURCES* args) {
    constexpr MtCommandHandler handler = &EpMtReplay10::OfferResources;
    if (!args) return Refuse(s, handler);
    return ResourceList(s, handler, args->hDevice, args->pResources, args->Resources, args->Priority);
}

UINT TrimResidencySet(MgpuDevice10*, Sink* s, const DXGI_DDI_ARG_TRIMRESIDENCYSET* args) {
    constexpr MtCommandHandler handler = &EpMtReplay10::TrimResidencySet;
    if (!args) return Refuse(s, handler);
    auto* c = Place<EpMtTrimCmd>(s, handler);
    if (!c) return 1;
    // Copied by value with no handle replaced, unlike the blits and presents.
    c->Args = *args;
    return 0;
}

UINT PresentMultiplaneOverlay(MgpuDevice10*, Sink* s, const DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY* args, bool second,
                              bool copyContext) {
    const MtCommandHandler handler =
        second ? &EpMtReplay10::PresentMultiplaneOverlay1 : &EpMtReplay10::PresentMultiplaneOverlay;
    if (!args) return Refuse(s, handler);
    // Without `copyContext` the context is treated as absent for sizing and copying, and the
    // command keeps the pointer value found in the arguments.
    const BYTE* context = copyContext ? static_cast<const BYTE*>(args->pDXGIContext) : nullptr;
    const BYTE* entries = nullptr;
    UINT64 e = 0;
    if (context) {
        entries = Get<const BYTE*>(context + kOverlayContextEntries);
        // `second` selects the replay handler and also the offset at which the context holds its
        // entry count. The entry pointer sits at the same offset in both forms.
        e = entries ? Get<UINT>(context + (second ? kOverlayContextEntryCount1 : kOverlayContextEntryCount)) : 0;
    }
    const BYTE* const* planes = reinterpret_cast<const BYTE* const*>(args->pPresentPlanes);
    const UINT64 p = planes ? args->PresentPlaneCount : 0;
    const UINT64 contextBytes = context ? kOverlayContextBytes + kOverlayContextEntryBytes * e : 0;
    // Each plane needs a pointer in the array, a copy of the plane and a slot for its resource
    // handle.
    const UINT64 planeBytes = (8 + kOverlayPlaneBytes + 8) * p;
    // The counts alone may already be too large: refused before the planes are read.
    if (40 + contextBytes + planeBytes > s->GetMaxCommandSize()) return Refuse(s, handler);
    UINT64 r = 0;
    // First pass: adds up the rectangles to size the command. Its conditions must stay the same as
    // those of the copy loop below, or that loop would write past the reserved space. Two planes
    // with 2 and 3 rectangles give 5, or 80 bytes.
    for (UINT64 i = 0; i < p; ++i) {
        if (planes[i] && Get<const void*>(planes[i] + kOverlayPlaneDirtyRects))
            r += Get<UINT>(planes[i] + kOverlayPlaneDirtyRectCount);
    }
    BYTE* bytes = PlaceCounted(s, handler, CommandSize(40 + contextBytes + planeBytes + 16 * r));
    if (!bytes) return 1;
    auto* c = reinterpret_cast<EpMtOverlayCmd*>(bytes);
    BYTE* at = bytes + sizeof(EpMtOverlayCmd);
    c->Args = *args;
    BYTE* entryCopies = nullptr;
    if (context) {
        std::memcpy(at, context, kOverlayContextBytes);
        entryCopies = e ? at + kOverlayContextBytes : nullptr;
        if (e) std::memcpy(entryCopies, entries, SIZE_T(kOverlayContextEntryBytes * e));
        // Points the copied context at the copied entries, or at null when there are none.
        Put(at + kOverlayContextEntries, static_cast<void*>(entryCopies));
        c->Args.pDXGIContext = at;
        at += contextBytes;
    }
    // From here the layout is pointers, plane copies, handle slots, then the rectangles of the
    // planes one after another.
    auto* pointers = reinterpret_cast<BYTE**>(at);
    BYTE* planeCopies = at + 8 * p;
    auto* stored = reinterpret_cast<CapturedHandle*>(planeCopies + kOverlayPlaneBytes * p);
    BYTE* rects = reinterpret_cast<BYTE*>(stored + p);
    for (UINT64 i = 0; i < p; ++i) {
        BYTE* plane = planeCopies + kOverlayPlaneBytes * i;
        // A null plane stays null at its index, so later planes keep their positions and still
        // match the context entries by number.
        pointers[i] = planes[i] ? plane : nullptr;
        void* rectCopy = nullptr;
        if (planes[i]) {
            std::memcpy(plane, planes[i], kOverlayPlaneBytes);
            Put(plane + kOverlayPlaneResource,
                CaptureDxgi(&stored[i], Get<DXGI_DDI_HRESOURCE>(planes[i] + kOverlayPlaneResource)));
            const void* source = Get<const void*>(planes[i] + kOverlayPlaneDirtyRects);
            const UINT count = source ? Get<UINT>(planes[i] + kOverlayPlaneDirtyRectCount) : 0;
            if (count) {
                std::memcpy(rects, source, 16 * SIZE_T(count));
                rectCopy = rects;
                // Moves past this plane's rectangles so the next plane's follow directly: after a
                // plane with 2, the next copy starts 32 bytes further on.
                rects += 16 * UINT64(count);
            }
            Put(plane + kOverlayPlaneDirtyRects, rectCopy);
        }
        // Entry `i` belongs to plane `i` and shares its rectangle copy. It becomes null when the
        // plane is null or has no rectangles.
        if (i < e) Put(entryCopies + kOverlayContextEntryBytes * i + kOverlayEntryDirtyRects, rectCopy);
    }
    // Entries without a plane keep no pointer into the caller's memory.
    for (UINT64 i = p; i < e; ++i) Put(entryCopies + kOverlayContextEntryBytes * i + kOverlayEntryDirtyRects, nullptr);
    c->Args.pPresentPlanes = p ? reinterpret_cast<const DXGI_DDI_PRESENT_MULTIPLANE_OVERLAY* const*>(pointers) : nullptr;
    c->Args.PresentPlaneCount = UINT(p);
    return 0;
}

UINT DeviceFunc164(MgpuDevice10* d, Sink* s, D3D10DDI_HRESOURCE resource, UINT64 value) {
    auto* c = Place<EpMtDeviceFunc164Cmd>(s, &EpMtReplay10::DeviceFunc164);
    if (!c) return 1;
    c->Device = d;
    // The slot is a member of the command, so the captured handle lasts as long as the command
    // does.
    c->Resource = Capture(&c->Slot, resource);
    c->Value = value;
    return 0;
}

UINT DeviceFunc175(MgpuDevice10* d, Sink* s, D3D10DDI_HRESOURCE resource, UINT first, UINT output, UINT third,
                   UINT64 value) {
    auto* c = Place<EpMtDeviceFunc175Cmd>(s, &EpMtReplay10::DeviceFunc175);
    if (!c) return 1;
    c->Device = d;
    c->Resource = Capture(&c->Slot, resource);
    c->First = first;
    c->Output = output;
    c->Third = third;
    c->Value = value;
    return 0;
}

UINT DestroyShaderCacheSession(MgpuDevice10* d, Sink* s, D3DWDDM2_3DDI_HSHADERCACHESESSION session) {
    auto* c = Place<EpMtOneHandleCmd>(s, &EpMtReplay10::DestroyShaderCacheSession);
    if (!c) return 1;
    c->Device = d;
    c->Object = Capture(&c->Slot, session);
    // Clears the first pointer-sized part of the session's private memory, after `Capture` has
    // taken the handle. It is not reached when no command could be placed, so the caller's own
    // call still finds that memory unchanged.
    if (session.pDrvPrivate) std::memset(session.pDrvPrivate, 0, sizeof(void*));
    return 0;
}

UINT QueryGetData(MgpuDevice10* d, Sink* s, void* query) {
    auto* c = Place<EpMtQueryRetryCmd>(s, &EpMtReplay10::QueryGetData);
    if (!c) return 1;
    c->Device = d;
    c->Query = query;
    return 0;
}

// Through the sink's size test: a worker that cannot take it drains itself and refuses, and the
// caller moves the application itself.
UINT SwitchGpuMode(MgpuDevice10* d, Sink* s, UINT toGpu0) {
    // `PlaceCounted` takes the total with the header included, so the full struct size is passed,
    // where `Place` subtracts the header itself.
    auto* c = reinterpret_cast<EpMtSwitchGpuModeCmd*>(
        PlaceCounted(s, &EpMtReplay10::SwitchGpuMode, sizeof(EpMtSwitchGpuModeCmd)));
    if (!c) return 1;
    c->Device = d;
    c->ToGpu0 = toGpu0;
    return 0;
}

UINT ResetPipelineState(MgpuDevice10* d, Sink* s) {
    return DeviceOnly<EpMtDeviceCmd>(d, s, &EpMtReplay10::ResetPipelineState);
}

UINT Extension8(MgpuDevice10* d, Sink* s, UINT64 value) { return DeviceValue(d, s, &EpMtReplay10::Extension8, value); }
UINT Extension14(MgpuDevice10* d, Sink* s, UINT64 value) {
    return DeviceValue(d, s, &EpMtReplay10::Extension14, value);
}
UINT Extension19(MgpuDevice10* d, Sink* s, UINT64 value) {
    return DeviceValue(d, s, &EpMtReplay10::Extension19, value);
}
UINT Extension18(MgpuDevice10* d, Sink* s) { return DeviceOnly<EpMtDeviceCmd>(d, s, &EpMtReplay10::Extension18); }

UINT Extension13(MgpuDevice10* d, Sink* s, UINT mode, FLOAT a, FLOAT b) {
    auto* c = Place<EpMtExtension13Cmd>(s, &EpMtReplay10::Extension13);
    if (!c) return 1;
    c->Device = d;
    c->Mode = mode;
    c->A = a;
    c->B = b;
    return 0;
}

UINT Extension15(MgpuDevice10* d, Sink* s, const void* request56) {
    constexpr MtCommandHandler handler = &EpMtReplay10::Extension15;
    if (!request56) return Refuse(s, handler);
    auto* c = Place<EpMtExtensionDrawCmd>(s, handler);
    if (!c) return 1;
    c->Device = d;
    // Reads as many bytes as `Request` holds, so the caller's block must be at least that long.
    std::memcpy(c->Request, request56, sizeof c->Request);
    return 0;
}

// The caller chooses the code for this entry; the record entries below each pass a fixed one.
UINT Extension34(MgpuDevice10* d, Sink* s, const void* record, UINT code) {
    return ExtensionRecord(d, s, &EpMtReplay10::Extension34, record, code, kBlockRecordBytes);
}
UINT Extension46(MgpuDevice10* d, Sink* s, const void* record) {
    return ExtensionRecord(d, s, &EpMtReplay10::Extension46, record, 104, kBlockRecordBytes);
}
UINT Extension47(MgpuDevice10* d, Sink* s, const void* record) {
    return ExtensionRecord(d, s, &EpMtReplay10::Extension47, record, 109, kBlockRecordBytes);
}
UINT Extension49(MgpuDevice10* d, Sink* s, const void* record) {
    return ExtensionRecord(d, s, &EpMtReplay10::Extension49, record, 1, kWordRecordBytes);
}
UINT Extension55(MgpuDevice10* d, Sink* s, const void* record) {
    return ExtensionRecord(d, s, &EpMtReplay10::Extension55, record, 2, kValueRecordBytes);
}
UINT Extension58(MgpuDevice10* d, Sink* s, const void* record) {
    return ExtensionRecord(d, s, &EpMtReplay10::Extension58, record, 0, kWordRecordBytes);
}

// Records a 40-byte record whose two arrays are copied to the private heap instead of into the
// command, so their size does not count against the sink's largest command.
UINT Extension60(MgpuDevice10* d, Sink* s, MgpuResource* resource, const void* record40) {
    constexpr MtCommandHandler handler = &EpMtReplay10::Extension60;
    if (!record40) return Refuse(s, handler);
    BYTE record[40];
    std::memcpy(record, record40, sizeof record);
    // The count at 32 applies to both arrays: 4 bytes per element at 16 and 16 bytes per element
    // at 24. A count of 5 copies 20 and 80 bytes.
    const UINT64 count = Get<UINT>(record + 32);
    bool failed = false;
    void* indices = count ? HeapCopy(Get<const void*>(record + 16), 4 * count, &failed) : nullptr;
    void* regions = count ? HeapCopy(Get<const void*>(record + 24), 16 * count, &failed) : nullptr;
    // Both copies are made before a command is reserved, so running out of memory cannot leave a
    // half-filled command in the sink.
    auto* c = failed ? nullptr : Place<EpMtExtension60Cmd>(s, handler);
    if (!c) {
        // Until a command exists the copies belong to this function, and one may have succeeded
        // while the other failed. Once the command is written, its record carries their addresses
        // and nothing here frees them.
        PrivateHeapFree(indices);
        PrivateHeapFree(regions);
        // A failed heap copy has not reached the sink yet, so it goes through `Refuse`; a failed
        // `Place` has already asked the sink.
        return failed ? Refuse(s, handler) : 1;
    }
    if (count) {
        Put(record + 16, indices);
        Put(record + 24, regions);
    }
    c->Device = d;
    c->Resource = resource;
    std::memcpy(c->RecordCopy, record, sizeof record);
    // `Record` points at the copy inside the same command, not at the caller's record or the local
    // one.
    c->Record = c->RecordCopy;
    return 0;
}

UINT Extension61(MgpuDevice10* d, Sink* s, MgpuResource* resource) {
    return ExtensionObject(d, s, &EpMtReplay10::Extension61, resource);
}
UINT Extension62(MgpuDevice10* d, Sink* s, MgpuResource* resource) {
    return ExtensionObject(d, s, &EpMtReplay10::Extension62, resource);
}

UINT Extension70(MgpuDevice10* d, Sink* s, const void* record24) {
    constexpr MtCommandHandler handler = &EpMtReplay10::Extension70;
    if (!record24) return Refuse(s, handler);
    auto* c = Place<EpMtExtension70Cmd>(s, handler);
    if (!c) return 1;
    c->Device = d;
    std::memcpy(c->RecordCopy, record24, sizeof c->RecordCopy);
    c->Record = c->RecordCopy;
    return 0;
}

UINT Extension50(MgpuDevice10* d, Sink* s, void* first, void* second, const void* record) {
    constexpr MtCommandHandler handler = &EpMtReplay10::Extension50;
    if (!record) return Refuse(s, handler);
    // The record must hold its two block pointers and its blocks go behind its 56 bytes: a
    // longer record would run into them.
    const UINT size = Get<UINT>(record);
    // The lower bound guarantees that both pointer fields can be read; the upper one keeps the
    // record within the space ahead of the blocks.
    if (size < kTransferRecordSecondBlock + 8 || size > kTransferRecordBytes) return Refuse(s, handler);
    const BYTE* r = static_cast<const BYTE*>(record);
    const void* firstBlock = Get<const void*>(r + kTransferRecordFirstBlock);
    // The second block counts only when there is a first. A second one alone is dropped, and its
    // field in the copy is set to null below.
    const void* secondBlock = firstBlock ? Get<const void*>(r + kTransferRecordSecondBlock) : nullptr;
    const UINT blocks = firstBlock ? (secondBlock ? 2 : 1) : 0;
    BYTE* bytes = PlaceCounted(s, handler, CommandSize(32 + kTransferRecordBytes + kTransferBlockBytes * blocks));
    if (!bytes) return 1;
    auto* c = reinterpret_cast<EpMtExtension50Cmd*>(bytes);
    BYTE* copy = bytes + sizeof(EpMtExtension50Cmd);
    // A record shorter than the full length leaves a tail that the copy does not fill; zeroing
    // first gives those bytes a known value.
    std::memset(copy, 0, kTransferRecordBytes);
    std::memcpy(copy, record, size);
    void* firstCopy = nullptr;
    void* secondCopy = nullptr;
    if (firstBlock) {
        firstCopy = copy + kTransferRecordBytes;
        std::memcpy(firstCopy, firstBlock, kTransferBlockBytes);
    }
    if (secondBlock) {
        // The second block's place is fixed behind the first, which is present whenever this
        // branch runs.
        secondCopy = copy + kTransferRecordBytes + kTransferBlockBytes;
        std::memcpy(secondCopy, secondBlock, kTransferBlockBytes);
    }
    // Both fields are overwritten even when a block is absent, so the copied record holds no
    // pointer to the caller's blocks.
    Put(copy + kTransferRecordFirstBlock, firstCopy);
    Put(copy + kTransferRecordSecondBlock, secondCopy);
    c->Device = d;
    c->First.Object = CapturedObject(static_cast<const void*>(first));
    c->Second.Object = CapturedObject(static_cast<const void*>(second));
    c->Record = copy;
    return 0;
}

UINT Extension50(MgpuDevice10* d, void* first, void* second, const void* record) {
    // Records into the device's own queue. Without one it returns 1, the same answer as a refusal.
    return d->EpMtQueue ? Extension50(d, d->EpMtQueue, first, second, record) : 1;
}

}  // namespace EpMtRecord10
}  // namespace tdn
