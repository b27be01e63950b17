/*
 * Turns the runtime's view creation arguments into the common MgpuViewDesc, and that description
 * into the vendor's arguments on each GPU. A Convert function fills the description, CreateView10
 * builds the view object from it, and MgpuDevice10::CreateViewOnGpu makes the vendor's object for
 * one GPU. There the view's Kind picks the vendor entries, the vendor states its size, and the
 * block allocated for it becomes the handle that DestroyViewOnGpu later takes back. Both
 * translations follow the device's DdiInterface, since later interfaces add words, so a change to
 * one layout usually needs its mirror in the other. Video views take a separate path through the
 * GPU's video table.
 */
#include "d3d10/view_objects10.h"

#include "base/heap.h"
#include "core/mgpu_objects.h"
#include "core/mgpu_resource.h"
#include "d3d10/format_translator.h"
#include "d3d10/gpu_dispatch10.h"
#include "d3d10/state_objects10.h"

#include <cstring>

namespace tdn {

namespace {

// Lower bounds compared with DdiInterface. They gate words that exist only from that interface on:
// the cube's array range from 10.1, the flags words and the extended buffer from 11.0, the plane
// slice from the last one.
constexpr UINT kInterface10_1 = 0xA0002;
constexpr UINT kInterface11_0 = 0xB000A;
constexpr UINT kInterfaceWddm2 = 0xB0020;

// The runtime's view creation arguments, read as words: the resource handle, the format and
// the dimension, then the dimension's union (every form lays them out so).
struct RuntimeViewArgs {
    // The words are copied out with memcpy, so the reads do not depend on the alignment or
    // declared type of the runtime's structure.
    const BYTE* Bytes;
    void* ResourceMemory() const {
        void* p;
        std::memcpy(&p, Bytes, sizeof p);
        return p;
    }
    UINT Word(SIZE_T offset) const {
        UINT v;
        std::memcpy(&v, Bytes + offset, sizeof v);
        return v;
    }
    // The offsets assume an 8-byte resource handle: format at byte 8, dimension at 12, union from
    // 16. Union(2) therefore reads byte 24, and Union(2, 1) reads byte 28.
    UINT Format() const { return Word(8); }
    UINT Dimension() const { return Word(12); }
    // Word i of the union, which starts `skip` words after the dimension.
    UINT Union(UINT i, UINT skip = 0) const { return Word(16 + 4 * (skip + i)); }
};

// Folds the plain buffer (1) and the extended buffer (6) into one common value, while 2 to 5 keep
// their numbers. A converter that must tell 1 from 6 uses the raw dimension FillCommon returns,
// because the description no longer shows the difference.
UINT CommonDimension(UINT runtime) {
    switch (runtime) {
        case 1:
        case 6:
            return kViewDimensionBuffer;
        case 2:
        case 3:
        case 4:
        case 5:
            return runtime;
        default:
            return kViewDimensionNone;
    }
}

// The fields every converter writes; the runtime's dimension (6 the extended buffer) is given
// back for the converter's own table.
UINT FillCommon(const RuntimeViewArgs& a, UINT kind, MgpuViewDesc* out) {
    out->Kind = kind;
    void* memory = a.ResourceMemory();
    // The handle's memory begins with a pointer to the MgpuResource, hence the extra dereference.
    // A null handle gives a view without a resource, which the per-GPU creation accepts.
    out->Resource = memory ? *static_cast<MgpuResource* const*>(memory) : nullptr;
    out->Subresource = 0xFFFFFFFFu;
    out->Format = DxgiFormatToDdiFormat(static_cast<DXGI_FORMAT>(a.Format()));
    out->Dimension = CommonDimension(a.Dimension());
    return a.Dimension();
}

// A view of one mip slice: the slice, then the first array (or depth) slice and their count, from
// union word `skip` on.
void FillSliceRange(const RuntimeViewArgs& a, UINT skip, MgpuViewDesc* out) {
    // With skip 1, as in a depth-stencil view from 11.0, the three values come from union words 1,
    // 2 and 3. The mip count is fixed at 1 because these views carry no such word.
    out->First = a.Union(0, skip), out->FirstSlice = a.Union(1, skip), out->SliceCount = a.Union(2, skip);
    out->MipCount = 1;
}

}  // namespace

void ConvertShaderResourceViewDesc10(MgpuDevice10* device, const void* args, MgpuViewDesc* out) {
    if (!device || !args || !out) return;
    const RuntimeViewArgs a{static_cast<const BYTE*>(args)};
    // Read once for the three interface tests below. Where a test fails, the field is left as the
    // caller set it, so a description that was not zeroed would keep stale values.
    const UINT iface = device->DdiInterface;
    switch (FillCommon(a, kViewShaderResource, out)) {
        case 1:
            out->First = a.Union(0), out->FirstSlice = a.Union(1);
            break;
        case 3:
            // The plane follows the four range words here, so it is word 4. Render target and
            // unordered access views have no mip count word, which puts their plane at word 3.
            if (iface >= kInterfaceWddm2) out->PlaneSlice = a.Union(4);
            [[fallthrough]];
        case 2:
            out->First = a.Union(0), out->FirstSlice = a.Union(1), out->MipCount = a.Union(2),
            out->SliceCount = a.Union(3);
            break;
        case 4:
            // A volume has no array, so the slice range is set to the single slice 0 instead of
            // being read.
            out->First = a.Union(0), out->MipCount = a.Union(1), out->FirstSlice = 0, out->SliceCount = 1;
            break;
        case 5:
            out->First = a.Union(0), out->MipCount = a.Union(1);
            // The cube form puts the mip count before the array range, unlike the 1D and 2D forms.
            // The range words are read only from 10.1 on.
            if (iface >= kInterface10_1) out->FirstSlice = a.Union(2), out->SliceCount = a.Union(3);
            break;
        case 6:
            if (iface >= kInterface11_0) {
                out->First = a.Union(0), out->FirstSlice = a.Union(1);
                // Masked so that only the raw bit can enter Flags. FillVendorWords later uses that
                // bit to restore dimension 6.
                out->Flags |= a.Union(2) & kViewFlagRaw;
            }
            break;
        default:
            break;
    }
}

void ConvertRenderTargetViewDesc10(MgpuDevice10* device, const void* args, MgpuViewDesc* out) {
    if (!device || !args || !out) return;
    const RuntimeViewArgs a{static_cast<const BYTE*>(args)};
    switch (FillCommon(a, kViewRenderTarget, out)) {
        case 1:
            out->First = a.Union(0), out->FirstSlice = a.Union(1);
            break;
        case 3:
            // The plane is taken first, then the case falls through to the slice range that all
            // texture dimensions share.
            if (device->DdiInterface >= kInterfaceWddm2) out->PlaneSlice = a.Union(3);
            [[fallthrough]];
        case 2:
        case 4:
        case 5:
            FillSliceRange(a, 0, out);
            break;
        default:
            break;
    }
}

void ConvertDepthStencilViewDesc10(MgpuDevice10* device, const void* args, MgpuViewDesc* out) {
    if (!device || !args || !out) return;
    const RuntimeViewArgs a{static_cast<const BYTE*>(args)};
    // From 11.0 a flags word comes before the union.
    const bool flagged = device->DdiInterface >= kInterface11_0;
    // The flags word moves the slice range one word along. Without the skip, the flags would be
    // taken for the mip slice.
    const UINT skip = flagged ? 1 : 0;
    const UINT dimension = FillCommon(a, kViewDepthStencil, out);
    if (flagged) {
        const UINT flags = a.Union(0);
        // The runtime's bits 0 and 1 are mapped to the layer's own flags one by one.
        // FillVendorWords maps them back to the same two bits.
        if (flags & 1u) out->Flags |= kViewFlagReadOnlyDepth;
        if (flags & 2u) out->Flags |= kViewFlagReadOnlyStencil;
    }
    // Buffers and volumes get no range here; their description keeps just the common fields and
    // the flags.
    if (dimension == 2 || dimension == 3 || dimension == 5) FillSliceRange(a, skip, out);
}

void ConvertUnorderedAccessViewDesc10(MgpuDevice10* device, const void* args, MgpuViewDesc* out) {
    if (!device || !args || !out) return;
    const RuntimeViewArgs a{static_cast<const BYTE*>(args)};
    switch (FillCommon(a, kViewUnorderedAccess, out)) {
        case 1:
        case 6:
            out->First = a.Union(0), out->FirstSlice = a.Union(1);
            // Plain and extended buffers share this layout. The mask keeps bits other than raw,
            // append and counter out of Flags.
            out->Flags |= a.Union(2) & (kViewFlagRaw | kViewFlagAppend | kViewFlagCounter);
            break;
        case 3:
            if (device->DdiInterface >= kInterfaceWddm2) out->PlaneSlice = a.Union(3);
            [[fallthrough]];
        case 2:
        case 4:
            FillSliceRange(a, 0, out);
            break;
        default:
            break;
    }
}

// Bit 0 of flags asks for the memory to be freed as well. The block came from PrivateHeapAlloc in
// CreateView10, so it must go back through PrivateHeapFree and never through operator delete.
void MgpuView10::DeletingDestructor(UINT flags) {
    this->~MgpuView10();
    if (flags & 1u) PrivateHeapFree(this);
}

MgpuView10* CreateView10(MgpuDevice10* device, const MgpuViewDesc* desc, UINT64 runtimeHandle) {
    if (!device || !desc) return nullptr;
    void* memory = PrivateHeapAlloc(sizeof(MgpuView10));
    if (!memory) return nullptr;
    auto* view = ::new (memory) MgpuView10();
    // Stored before Init, because CreateViewOnGpu passes this handle to the vendor's create call
    // and would otherwise hand over 0.
    view->RuntimeHandle = runtimeHandle;
    if (view->Init(device, desc) == 0) return view;
    // Init answers 0 for success. After any other answer the view is given up through Destroy,
    // since a plain delete would not match its heap.
    view->Destroy(device);
    return nullptr;
}

// --- the views on one GPU (slots 60 and 61) ------------------------------------------------------

namespace {

// The vendor's view creation arguments: the resource handle, format and dimension, then up to
// eight words (the depth-stencil view's flags word first from 11.0).
struct VendorViewArgs {
    // Has the layout RuntimeViewArgs reads: the handle, format at byte 8, dimension at 12, words
    // from 16. Callers zero it first, so words that FillVendorWords does not write reach the
    // vendor as 0.
    void* Resource;
    UINT Format;
    UINT Dimension;
    UINT Words[8];
};

// These are table entries, not function pointers. GpuTarget resolves them for a particular GPU.
struct ViewEntries {
    UINT Size, Create, Destroy;
};

// Indexed by Kind - 1, so the rows must stay in the order of the kinds: render target, shader
// resource, depth-stencil, unordered access. The video kinds have no row and must be branched off
// before the lookup.
constexpr ViewEntries kViewEntries[4] = {
    {TDN_DEVICE_ENTRY(pfnCalcPrivateRenderTargetViewSize), TDN_DEVICE_ENTRY(pfnCreateRenderTargetView),
     TDN_DEVICE_ENTRY(pfnDestroyRenderTargetView)},
    {TDN_DEVICE_ENTRY(pfnCalcPrivateShaderResourceViewSize), TDN_DEVICE_ENTRY(pfnCreateShaderResourceView),
     TDN_DEVICE_ENTRY(pfnDestroyShaderResourceView)},
    {TDN_DEVICE_ENTRY(pfnCalcPrivateDepthStencilViewSize), TDN_DEVICE_ENTRY(pfnCreateDepthStencilView),
     TDN_DEVICE_ENTRY(pfnDestroyDepthStencilView)},
    {TDN_DEVICE_ENTRY(pfnCalcPrivateUnorderedAccessViewSize), TDN_DEVICE_ENTRY(pfnCreateUnorderedAccessView),
     TDN_DEVICE_ENTRY(pfnDestroyUnorderedAccessView)},
};

// The dimension's words of the vendor's form by kind, from the description's five fields
// (First, FirstSlice, MipCount, SliceCount, PlaneSlice).
void FillVendorWords(const MgpuViewDesc& d, UINT iface, VendorViewArgs* v) {
    // Writes only the words that the kind, dimension and interface call for. The caller must have
    // set v->Dimension already, because a raw buffer replaces it here.
    const UINT f3 = d.First, f4 = d.FirstSlice, f5 = d.MipCount, f6 = d.SliceCount, f7 = d.PlaneSlice;
    UINT* w = v->Words;
    const bool planes = iface >= kInterfaceWddm2;
    switch (d.Kind) {
        case kViewRenderTarget:
            if (d.Dimension == kViewDimensionBuffer) {
                w[0] = f3, w[1] = f4;
            } else if (d.Dimension != kViewDimensionNone) {
                w[0] = f3, w[1] = f4, w[2] = f6;
                if (d.Dimension == kViewDimension2D && planes) w[3] = f7;
            }
            break;
        case kViewShaderResource:
            switch (d.Dimension) {
                case kViewDimensionBuffer:
                    w[0] = f3, w[1] = f4;
                    if (d.Flags & kViewFlagRaw) {
                        // Undoes the folding of CommonDimension: raw access can only be expressed
                        // by the extended buffer form, dimension 6. A buffer without the raw flag
                        // goes out as a plain buffer, whose first two words are the same.
                        v->Dimension = 6;
                        if (iface >= kInterface11_0) w[2] = 1;
                    }
                    break;
                case kViewDimension2D:
                    if (planes) w[4] = f7;
                    [[fallthrough]];
                case kViewDimension1D:
                    w[0] = f3, w[1] = f4, w[2] = f5, w[3] = f6;
                    break;
                case kViewDimension3D:
                    w[0] = f3, w[1] = f5;
                    break;
                case kViewDimensionCube:
                    // The mip count comes before the first slice here. For First 0, MipCount 10,
                    // FirstSlice 6 and SliceCount 1 the words are 0, 10, 6, 1, where a 2D view
                    // would get 0, 6, 10, 1.
                    w[0] = f3, w[1] = f5, w[2] = f4, w[3] = f6;
                    break;
                default:
                    break;
            }
            break;
        case kViewDepthStencil: {
            UINT* u = w;
            if (iface >= kInterface11_0) {
                // Bit 0 is read-only depth and bit 1 read-only stencil, and the range then starts
                // at word 1. A view read-only in both, on mip 2 and slice 0 alone, gives 3, 2, 0,
                // 1.
                w[0] = ((d.Flags & kViewFlagReadOnlyDepth) ? 1u : 0u) | ((d.Flags & kViewFlagReadOnlyStencil) ? 2u : 0u);
                u = w + 1;
            }
            if (d.Dimension == kViewDimension1D || d.Dimension == kViewDimension2D || d.Dimension == kViewDimensionCube) {
                u[0] = f3, u[1] = f4, u[2] = f6;
            }
            break;
        }
        case kViewUnorderedAccess:
            if (d.Dimension == kViewDimensionBuffer) {
                w[0] = f3, w[1] = f4;
                if (iface >= kInterface11_0) w[2] = d.Flags & (kViewFlagRaw | kViewFlagAppend | kViewFlagCounter);
            } else if (d.Dimension != kViewDimensionCube && d.Dimension != kViewDimensionNone) {
                // Volumes pass here too, with FirstSlice and SliceCount holding their depth range.
                // Cubes have no unordered access form and leave the words at zero.
                w[0] = f3, w[1] = f4, w[2] = f6;
                if (d.Dimension == kViewDimension2D && planes) w[3] = f7;
            }
            break;
        default:
            break;
    }
}

// The video views' entries of GPU g's video table, by kind 5 to 7.
struct VideoViewEntries {
    void* Size;
    void* Create;
    void* Destroy;
};

VideoViewEntries VideoViewEntriesOf(MgpuDevice10* device, UINT gpu, UINT kind) {
    // The video table may be read only when its valid flag is set. The empty result has null
    // entries, which make the creation answer 0 and the destruction skip the vendor's call.
    if (gpu >= kShadowGpus || !device->GpuVideoFuncs[gpu].GpuVideoFuncsValid) return {};
    const D3D11_1DDI_VIDEODEVICEFUNCS& f = device->GpuVideoFuncs[gpu].Funcs;
    switch (kind) {
        case kViewVideoDecoderOutput:
            return {reinterpret_cast<void*>(f.pfnCalcPrivateVideoDecoderOutputViewSize),
                    reinterpret_cast<void*>(f.pfnCreateVideoDecoderOutputView),
                    reinterpret_cast<void*>(f.pfnDestroyVideoDecoderOutputView)};
        case kViewVideoProcessorInput:
            return {reinterpret_cast<void*>(f.pfnCalcPrivateVideoProcessorInputViewSize),
                    reinterpret_cast<void*>(f.pfnCreateVideoProcessorInputView),
                    reinterpret_cast<void*>(f.pfnDestroyVideoProcessorInputView)};
        case kViewVideoProcessorOutput:
            return {reinterpret_cast<void*>(f.pfnCalcPrivateVideoProcessorOutputViewSize),
                    reinterpret_cast<void*>(f.pfnCreateVideoProcessorOutputView),
                    reinterpret_cast<void*>(f.pfnDestroyVideoProcessorOutputView)};
        default:
            return {};
    }
}

// Relies on the three video kinds having consecutive values.
bool IsVideoView(UINT kind) { return kind >= kViewVideoDecoderOutput && kind <= kViewVideoProcessorOutput; }

// The video processor enumerator's handle on GPU g, from the view's video data.
void* EnumeratorOnGpu(const MgpuViewDesc& d, UINT gpu) {
    // For the processor views VideoData begins with the enumerator object's address; for a decoder
    // output view the same bytes hold the profile. A null object or a GPU index above 3 gives a
    // null handle.
    UINT64 object = 0;
    std::memcpy(&object, d.VideoData, sizeof object);
    const auto* e = reinterpret_cast<const MgpuVideoObjectBase*>(static_cast<UINT_PTR>(object));
    return e && gpu < 4 ? reinterpret_cast<void*>(static_cast<UINT_PTR>(e->GpuHandles[gpu])) : nullptr;
}

// A video view on GPU g: the worker paused whatever the vendor's threading, the arguments of
// the kind, the vendor's size, the block and the vendor's create.
UINT CreateVideoViewOnGpu(MgpuDevice10* device, UINT gpu, const MgpuViewCreateArgs& a, void* resource) {
    const MgpuViewDesc& d = a.View->Desc;
    const VideoViewEntries e = VideoViewEntriesOf(device, gpu, d.Kind);
    const UINT64 handle = device->GetGpuDevice(gpu);
    // A GPU without a vendor device or without the entries gets no view. The caller has already
    // zeroed *Out, so 0 is the handle recorded for it.
    if (!handle || !e.Size || !e.Create) return 0;
    VideoViewArgs10 v = {};
    // Resource is the first member of all three forms, so this one write serves whichever form the
    // kind selects below.
    v.DecoderOutput.Resource = resource;
    if (d.Kind == kViewVideoDecoderOutput) {
        std::memcpy(v.DecoderOutput.Profile, d.VideoData, sizeof v.DecoderOutput.Profile);
        v.DecoderOutput.MipSlice = d.First, v.DecoderOutput.FirstSlice = d.FirstSlice;
        v.DecoderOutput.SliceCount = d.SliceCount;
    } else if (d.Kind == kViewVideoProcessorInput) {
        v.ProcessorInput.Enumerator = EnumeratorOnGpu(d, gpu);
        // The layer's own format code is passed as it is, while CreateViewOnGpu translates formats
        // through FormatTranslator.
        v.ProcessorInput.Format = d.Format;
        v.ProcessorInput.MipSlice = d.First, v.ProcessorInput.FirstSlice = d.FirstSlice;
        v.ProcessorInput.SliceCount = d.SliceCount;
    } else {
        v.ProcessorOutput.Enumerator = EnumeratorOnGpu(d, gpu);
        v.ProcessorOutput.MipSlice = d.First, v.ProcessorOutput.FirstSlice = d.FirstSlice;
        v.ProcessorOutput.SliceCount = d.SliceCount;
    }
    void* runtime = reinterpret_cast<void*>(static_cast<MgpuView10*>(a.View)->RuntimeHandle);
    const D3D10DDI_HDEVICE h{reinterpret_cast<void*>(handle)};
    using SizeFn = SIZE_T(APIENTRY*)(D3D10DDI_HDEVICE, const void*);
    using CreateFn = HRESULT(APIENTRY*)(D3D10DDI_HDEVICE, const void*, void*, void*);
    // Size and create are called on this thread while GPU g's worker is held. The resume below
    // must be reached on every path, so a failed allocation skips the create call instead of
    // returning.
    GpuMtStall(&device->GpuMt, gpu);
    void* block = AllocGpuObjectBlock(reinterpret_cast<SizeFn>(e.Size)(h, &v));
    if (block) reinterpret_cast<CreateFn>(e.Create)(h, &v, block, runtime);
    GpuMtResume(&device->GpuMt, gpu);
    *a.Out = reinterpret_cast<UINT64>(block);
    return block ? 1 : 0;
}

// A video view goes with GPU g's worker drained: the vendor's destroy and the block's memory
// on the calling thread.
void DestroyVideoViewOnGpu(MgpuDevice10* device, UINT gpu, UINT kind, void* block) {
    const VideoViewEntries e = VideoViewEntriesOf(device, gpu, kind);
    const UINT64 handle = gpu < kShadowGpus ? device->GetGpuDevice(gpu) : 0;
    // Commands still queued for this GPU may use the view, so the queue has to run dry before the
    // vendor destroys it. A GPU without a queue has nothing to wait for.
    if (gpu < kShadowGpus && device->GpuMt.GpuQueues[gpu]) GpuMtWaitIdle(&device->GpuMt, gpu);
    if (handle && e.Destroy) {
        using DestroyFn = void(APIENTRY*)(D3D10DDI_HDEVICE, void*);
        reinterpret_cast<DestroyFn>(e.Destroy)(D3D10DDI_HDEVICE{reinterpret_cast<void*>(handle)}, block);
    }
    // Freed last, since the vendor's object lives inside the block. The memory goes back even when
    // there was no destroy entry to call.
    FreeAligned(block);
}

}  // namespace

// Makes one GPU's copy of the view and stores the block's address in *Out as its handle. The
// answer is 1 when a block was made and 0 when the vendor entries or the memory are missing.
UINT64 MgpuDevice10::CreateViewOnGpu(UINT gpu, void* args) {
    auto* a = static_cast<MgpuViewCreateArgs*>(args);
    if (!a || !a->View || !a->Out) return 0;
    const MgpuViewDesc& d = a->View->Desc;
    // A kind outside the table answers 1 and leaves *Out untouched.
    if (d.Kind < kViewRenderTarget || d.Kind > kViewVideoProcessorOutput) return 1;
    *a->Out = 0;
    // Has to come before the kViewEntries lookup: that table has four rows, and a video kind would
    // index past its end.
    if (IsVideoView(d.Kind)) {
        void* resource = d.Resource ? reinterpret_cast<void*>(
                                          d.Resource->GetViewGpuHandle(this, gpu, a->AllocationIndex, a->Second))
                                    : nullptr;
        return CreateVideoViewOnGpu(this, gpu, *a, resource);
    }
    const ViewEntries& e = kViewEntries[d.Kind - 1];
    const GpuTarget10 size = GpuTarget(this, gpu, e.Size);
    const GpuTarget10 create = GpuTarget(this, gpu, e.Create);
    // Both entries are resolved before anything is allocated or stalled, so this exit has nothing
    // to undo.
    if (!size || !create) return 0;
    VendorViewArgs v = {};
    v.Resource = d.Resource ? reinterpret_cast<void*>(d.Resource->GetViewGpuHandle(this, gpu, a->AllocationIndex, a->Second))
                            : nullptr;
    v.Format = FormatTranslator ? FormatTranslator->MapFormat(d.Format) : 0;
    v.Dimension = d.Dimension;
    // Runs after Dimension is set, because it may change a raw buffer's dimension to 6.
    FillVendorWords(d, DdiInterface, &v);
    void* runtime = reinterpret_cast<void*>(static_cast<MgpuView10*>(a->View)->RuntimeHandle);

    GpuMtStallChecked(this, gpu);
    using SizeFn = SIZE_T(APIENTRY*)(D3D10DDI_HDEVICE, const void*);
    using CreateFn = void(APIENTRY*)(D3D10DDI_HDEVICE, const void*, void*, void*);
    void* block = AllocGpuObjectBlock(reinterpret_cast<SizeFn>(size.Function)(size.Handle, &v));
    if (block) reinterpret_cast<CreateFn>(create.Function)(create.Handle, &v, block, runtime);
    GpuMtResumeChecked(this, gpu);
    *a->Out = reinterpret_cast<UINT64>(block);
    return block ? 1 : 0;
}

// Takes back the block address that CreateViewOnGpu stored. A zero handle is ignored, so a GPU on
// which no view was made can be passed in as well.
void MgpuDevice10::DestroyViewOnGpu(UINT gpu, void* args) {
    const auto* a = static_cast<const MgpuViewDestroyArgs*>(args);
    if (!a || !a->Handle || a->Kind < kViewRenderTarget || a->Kind > kViewVideoProcessorOutput) return;
    if (IsVideoView(a->Kind)) return DestroyVideoViewOnGpu(this, gpu, a->Kind, reinterpret_cast<void*>(a->Handle));
    DestroyGpuObject(this, gpu, kViewEntries[a->Kind - 1].Destroy, reinterpret_cast<void*>(a->Handle));
}

UINT FilterHandleType(UINT type) {
    switch (type) {
        case 1:
        case 2:
        case 3:
        case 12:
        case 16:
        case 17:
        case 18:
            return type;
        default:
            return 0;
    }
}

// --- the dispatch's resolvers ----------------------------------------------------------------------

namespace {

// Gives the dispatch an untyped entry for looking up a view's handle. The cast from void* adjusts
// nothing, so the caller must pass the address of the MgpuView itself.
UINT64 ViewHandle10(void* view, MgpuDevice* device, UINT gpu) {
    return static_cast<MgpuView*>(view)->GetGpuHandle(device, gpu);
}

}  // namespace

void RegisterObjectResolvers10() {
    // The current table is copied, two entries are replaced and the whole is written back, which
    // is how the other resolvers survive. A repeated call finds both entries in place and writes
    // nothing.
    GpuObjectResolvers10 r = GpuObjectResolvers();
    if (r.StateObject == &StateObjectHandle10 && r.View == &ViewHandle10) return;
    r.StateObject = &StateObjectHandle10;
    r.View = &ViewHandle10;
    SetGpuObjectResolvers10(r);
}

}  // namespace tdn
