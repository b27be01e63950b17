// Every recorded call replayed by the EpMt worker against the same call through the direct
// entries, on twin devices of 2 to 4 simulated GPUs: the same vendor calls on every GPU (order,
// arguments, results) and the same bytes in every resource on every GPU; the replayed calls come
// from the worker, after the runtime has scribbled over every handle it passed.
#include "epmt_twins.h"

#include "core/subresource_layout.h"
#include "d3d10/app_migration10.h"
#include "mt10/epmt_ddi10.h"
#include "mt10/epmt_replay_util10.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

namespace epmttest {
namespace {

using Script = std::function<void(Via&)>;

// Carries the stage number in a type, because the direct entries take the stage as a template
// argument. A generic lambda can read it back as a constant with decltype(s)::value or s(), which
// a plain UINT parameter would not allow.
template <UINT S>
using Stage = std::integral_constant<UINT, S>;

// Calls f with each stage, vertex to compute.
template <typename F>
void EachStage(F f) {
    // The numbers are 0 vertex, 1 geometry, 2 pixel, 3 hull, 4 domain and 5 compute, the order the
    // recorder table of SetShaderWithIfaces also follows. The comma operator runs the calls left
    // to right, so both twins see the stages in the same order.
    f(Stage<0>{}), f(Stage<1>{}), f(Stage<2>{}), f(Stage<3>{}), f(Stage<4>{}), f(Stage<5>{});
}

// The per-stage call: the recorder with the stage given last, or the direct entry of the stage.
#define EPMT_VIA_STAGE(v, S, recorder, direct, ...)                                        \
    do {                                                                                  \
        if ((v).queued) {                                                                 \
            EXPECT_EQ(EpMtRecord10::recorder((v).d, (v).w, __VA_ARGS__, S), 0u) << #recorder; \
        } else {                                                                          \
            DirectDdi10::direct<S>((v).h(), __VA_ARGS__);                                 \
        }                                                                                 \
    } while (0)

// Stands apart from EPMT_VIA_STAGE because here the recorder has one function for each stage,
// where the macro expects a single recorder with the stage as its last argument.
template <UINT S>
void SetShaderWithIfaces(Via& v, D3D10DDI_HSHADER shader, UINT count, const UINT* ifaces,
                         const D3D11DDIARG_POINTERDATA* data) {
    using Recorder = UINT (*)(MgpuDevice10*, MtCommandSink*, D3D10DDI_HSHADER, UINT, const UINT*,
                              const D3D11DDIARG_POINTERDATA*);
    // Indexed by stage number, so the entries must stay in vertex, geometry, pixel, hull, domain,
    // compute order: S = 3 has to pick the Hs recorder. The direct branch takes the same S as its
    // template argument.
    constexpr Recorder recorders[6] = {&EpMtRecord10::VsSetShaderWithIfaces, &EpMtRecord10::GsSetShaderWithIfaces,
                                       &EpMtRecord10::PsSetShaderWithIfaces, &EpMtRecord10::HsSetShaderWithIfaces,
                                       &EpMtRecord10::DsSetShaderWithIfaces, &EpMtRecord10::CsSetShaderWithIfaces};
    if (v.queued) {
        EXPECT_EQ(recorders[S](v.d, v.w, shader, count, ifaces, data), 0u);
    } else {
        DirectDdi10::SetShaderWithIfaces<S>(v.h(), shader, count, ifaces, data);
    }
}

// Uses the stage numbers of EachStage as the index, and takes the shader from the objects of the
// twin that v stands for, so one script works on either twin.
D3D10DDI_HSHADER ShaderOf(Via& v, UINT stage) { return v.o->shaders[stage].As<D3D10DDI_HSHADER>(); }

// A region copy (or conversion) of subresource 0 to (x, y, 0), with the 11.1 copy flags.
void CopyRegion(Via& v, bool convert, Obj& dst, UINT x, UINT y, Obj& src, const D3D10_DDI_BOX* box, UINT flags) {
    const auto d = dst.As<D3D10DDI_HRESOURCE>(), s = src.As<D3D10DDI_HRESOURCE>();
    if (v.queued) {
        // Both recorders share one signature, as do both direct entries below, so the choice is a
        // function pointer and each side has a single argument list. The fixed zeros are the
        // destination subresource, the destination z and the source subresource.
        const auto record = convert ? &EpMtRecord10::ResourceConvertRegion : &EpMtRecord10::ResourceCopyRegion;
        EXPECT_EQ(record(v.d, v.w, d, 0, x, y, 0, s, 0, box, flags), 0u);
    } else {
        const auto direct = convert ? &DirectDdi10::ResourceConvertRegion11_1 : &DirectDdi10::ResourceCopyRegion11_1;
        direct(v.h(), d, 0, x, y, 0, s, 0, box, flags);
    }
}

void DrawAuto(Via& v) {
    if (v.queued) {
        EXPECT_EQ(EpMtRecord10::DrawAuto(v.d, v.w), 0u);
    } else {
        DirectDdi10::DrawAuto(v.h());
    }
}

// The update with the layout its callers compute for the destination and box.
void Update(Via& v, Obj& dst, UINT subresource, const D3D10_DDI_BOX* box, const void* data, UINT rowPitch,
            UINT depthPitch, UINT copyFlags) {
    // The direct entry takes the raw arguments, so the layout below is worked out for the recorder
    // alone.
    if (!v.queued) {
        DirectDdi10::ResourceUpdateSubresourceUP11_1(v.h(), dst.As<D3D10DDI_HRESOURCE>(), subresource, box, data,
                                                     rowPitch, depthPitch, copyFlags);
        return;
    }
    // The recorder takes a finished layout beside the original arguments. It must describe the
    // same resource, subresource and box as those arguments, or the replayed upload would differ
    // from the direct one.
    SubresourceLayout layout = {};
    layout.Resource = dst.Object<MgpuResource>();
    layout.Subresource = subresource;
    // The cast relies on the two box types having the same members in the same order. A null box
    // stays null, which is how the scripts ask for a whole subresource.
    layout.Box = reinterpret_cast<const SubresourceBox*>(box);
    // The result is handed to the recorder and not asserted here.
    const bool valid = ComputeSubresourceLayout(&layout);
    EXPECT_EQ(EpMtRecord10::ResourceUpdateSubresourceUP(v.d, v.w, layout, valid, dst.As<D3D10DDI_HRESOURCE>(),
                                                        subresource, box, data, rowPitch, depthPitch, copyFlags),
              0u);
}

// The device operations behind the marker and resource-key functions, which the direct set
// reaches through the device itself.
void SetMarker(Via& v) {
    if (v.queued) {
        EXPECT_EQ(EpMtRecord10::SetMarker(v.d, v.w), 0u);
    } else {
        v.d->SetMarker();
    }
}
void SetMarkerMode(Via& v, UINT type, UINT flags) {
    if (v.queued) {
        EXPECT_EQ(EpMtRecord10::SetMarkerMode(v.d, v.w, type, flags), 0u);
    } else {
        v.d->SetMarkerMode(type, flags);
    }
}
void DeviceFunc167(Via& v, UINT value) {
    if (v.queued) {
        EXPECT_EQ(EpMtRecord10::DeviceFunc167(v.d, v.w, value), 0u);
    } else {
        v.d->DeviceFunc167(value);
    }
}
// The recorder is given the runtime's handle, while the device operations on the direct side take
// the MgpuResource behind it. DeviceFunc168 is thus paired with AcquireResource and DeviceFunc169
// with ReleaseResource.
void KeyedResource(Via& v, bool acquire, Obj& r, UINT64 key) {
    if (v.queued) {
        const auto record = acquire ? &EpMtRecord10::DeviceFunc168 : &EpMtRecord10::DeviceFunc169;
        EXPECT_EQ(record(v.d, v.w, r.As<D3D10DDI_HRESOURCE>(), key), 0u);
    } else if (acquire) {
        v.d->AcquireResource(r.Object<MgpuResource>(), key);
    } else {
        v.d->ReleaseResource(r.Object<MgpuResource>(), key);
    }
}

// Kind reaches the recorder as an ordinary argument together with the object's memory, but selects
// the direct entry at compile time. H must be the handle type that belongs to Kind, since only the
// direct branch uses it and a wrong pair would go unnoticed on the queued side.
template <DdiObject10 Kind, typename H>
void Destroy(Via& v, Obj& o) {
    if (v.queued) {
        EXPECT_EQ(EpMtRecord10::DestroyObject(v.d, v.w, Kind, o.Memory()), 0u);
    } else {
        DirectDdi10::DestroyObject<Kind>(v.h(), o.As<H>());
    }
}

// The target through viewport 0, the triangle in vertex slot 0, a triangle list.
void Bind(Via& v) {
    // Rows that draw call this first, because EveryRecordedCall gives each row a new pair of twins
    // with nothing bound by earlier rows. In the whole-script tests it also replaces the targets,
    // viewport and vertex buffer left behind by the row before.
    TwinObjects& o = *v.o;
    // The handle arrays, viewport, stride and offset are locals that end with this function. A
    // queued call may run later, so the replay can only match if recording copied what these
    // pointers lead to.
    const D3D10DDI_HRENDERTARGETVIEW rtv = o.rtv.As<D3D10DDI_HRENDERTARGETVIEW>();
    EPMT_VIA(v, SetRenderTargets, &rtv, 1, 0, D3D10DDI_HDEPTHSTENCILVIEW{nullptr});
    const D3D10_DDI_VIEWPORT vp = {0, 0, FLOAT(kSide), FLOAT(kSide), 0, 1};
    EPMT_VIA(v, SetViewports, 1, 0, &vp);
    const D3D10DDI_HRESOURCE vb = o.vertices.As<D3D10DDI_HRESOURCE>();
    const UINT stride = sizeof(simgpu::Vertex), offset = 0;
    EPMT_VIA(v, IaSetVertexBuffers, 0, 1, &vb, &stride, &offset);
    // 4 is the Direct3D 10 value of a triangle list, so the draws of 3 vertices in the scripts
    // make one triangle per instance.
    EPMT_VIA(v, IaSetTopology, D3D10_DDI_PRIMITIVE_TOPOLOGY(4));
}


// The runtime's DXGI handle of an object: the memory holding its address.
DXGI_DDI_HRESOURCE DxgiOf(Obj& o) { return reinterpret_cast<DXGI_DDI_HRESOURCE>(o.Memory()); }

// A DXGI call of the device: the recorder into the worker, or the direct set's entry (a loud
// placeholder where the direct set does not serve it).
template <typename Args>
void Dxgi(Via& v, UINT (*record)(MgpuDevice10*, MtCommandSink*, const Args*), HRESULT(APIENTRY* direct)(Args*),
          Args args) {
    // The scripts leave hDevice at 0 and it is filled in here, from the twin being run. As args is
    // passed by value, the caller's structure is unchanged and can be used again for a second
    // call.
    args.hDevice = reinterpret_cast<DXGI_DDI_HDEVICE>(v.d);
    if (v.queued) {
        EXPECT_EQ(record(v.d, v.w, &args), 0u);
    } else {
        direct(&args);
    }
}
// One name selects both the recorder and the DxgiMember of the direct entry, so the two sides
// cannot drift apart. Pfn must be the function type of that same member.
#define EPMT_DXGI(v, name, Pfn, args) \
    Dxgi(v, &EpMtRecord10::name, EpMtRun::DirectDxgi<Pfn, DxgiMember::name>(), args)

// Does not go through Dxgi because this recorder takes two further arguments, the first of which
// tells the two overlay calls apart. On the direct side the same choice picks the table member.
void Overlay(Via& v, bool second) {
    // One plane built as raw bytes: everything is zero except the resource handle at
    // kOverlayPlaneResource.
    BYTE plane[kOverlayPlaneBytes] = {};
    const DXGI_DDI_HRESOURCE surface = DxgiOf(v.o->target);
    // Copied as bytes because a BYTE array promises no alignment for a handle.
    std::memcpy(plane + kOverlayPlaneResource, &surface, sizeof surface);
    const BYTE* planes[1] = {plane};
    DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY a = {};
    a.hDevice = reinterpret_cast<DXGI_DDI_HDEVICE>(v.d);
    a.PresentPlaneCount = 1;
    a.pPresentPlanes = reinterpret_cast<const DXGI_DDI_PRESENT_MULTIPLANE_OVERLAY* const*>(planes);
    if (v.queued) {
        EXPECT_EQ(EpMtRecord10::PresentMultiplaneOverlay(v.d, v.w, &a, second, false), 0u);
    } else if (second) {
        // The second entry gets the very same structure under its own argument type, so both
        // entries are tested with one plane and one surface.
        EpMtRun::DirectDxgi<PFNDDXGIDDI_PRESENTMULTIPLANEOVERLAY1, DxgiMember::PresentMultiplaneOverlay1>()(
            reinterpret_cast<DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY1*>(&a));
    } else {
        EpMtRun::DirectDxgi<PFNDDXGIDDI_PRESENTMULTIPLANEOVERLAY, DxgiMember::PresentMultiplaneOverlay>()(&a);
    }
}

// An extension record of `size` bytes (its leading u32), `value` at 16, room for the longest.
template <typename T>
std::array<BYTE, kTransferRecordBytes> ExtensionRecord(UINT size, T value) {
    // The array has the full kTransferRecordBytes whatever size says; size is only the number
    // stored at byte 0. Callers choose it to cover the value: 16 + 4 = 20 for a UINT and 16 + 8 =
    // 24 for a UINT64. Bytes not written stay zero.
    std::array<BYTE, kTransferRecordBytes> r{};
    std::memcpy(r.data(), &size, sizeof size);
    std::memcpy(r.data() + 16, &value, sizeof value);
    return r;
}

// A direct extension entry the direct set does not serve yet, against its recorder.
template <UINT N>
void Extension(Via& v, const std::function<UINT()>& record, void* args) {
    // Only one of record and args is used in a run, so the caller must put the same values in
    // both. The recorder takes them as separate arguments, the direct entry through one untyped
    // pointer.
    if (v.queued) {
        EXPECT_EQ(record(), 0u) << "extension " << N;
    } else {
        EpMtRun::DirectExtension<N>()(v.h(), args);
    }
}

// What the policy is told by an extension command or the query retry, against the same
// operation of the policy on the direct twin.
void PolicyCall(Via& v, const std::function<UINT()>& record, const std::function<void(MgpuPolicy*)>& direct) {
    // The recorded command has to reach the policy through the worker with the effect that direct
    // has when called at once. On the queued twin direct is not run, so the operation happens
    // there only if the replay performs it.
    if (v.queued) {
        EXPECT_EQ(record(), 0u);
    } else {
        direct(v.policy);
    }
}

// A draw request of extension 15: its kind, then u32 words from byte 8.
std::array<BYTE, 56> DrawRequest(UINT kind, std::initializer_list<UINT> words) {
    // DrawRequest(1, {3, 0, 0}) puts 1 at byte 0, leaves bytes 4 to 7 zero, and puts 3 at byte 8
    // and zeros at 12 and 16. After byte 8 there is room for (56 - 8) / 4 = 12 words, and the loop
    // does not check, so the list must not be longer.
    std::array<BYTE, 56> r{};
    std::memcpy(r.data(), &kind, 4);
    UINT at = 8;
    for (UINT w : words) {
        std::memcpy(r.data() + at, &w, 4);
        at += 4;
    }
    return r;
}

// The two arrays must both have as many entries as the count of 2 passed with them in the
// SetShaderWithIfaces row.
constexpr UINT kIfaces[2] = {3, 4};
constexpr D3D11DDIARG_POINTERDATA kPointerData[2] = {};

// A script is run twice, once on a direct twin and once on a recording one, so it must reach every
// object through its Via and hold nothing that belongs to one twin. The name appears in the trace
// of a failure.
struct Row {
    std::string name;
    Script script;
    // The call reaches a member that is not served: both twins report it once, by the same name.
    bool notServed = false;
};

// The presents, blits and DXGI calls, the device functions, the query retry and the extension
// commands.
std::vector<Row> InlineRows() {
    using H = D3D10DDI_HRESOURCE;
    return {
        {"Present of a surface, then to a destination",
         [](Via& v) {
             DXGI_DDI_ARG_PRESENT a = {};
             a.hSurfaceToPresent = DxgiOf(v.o->target);
             a.Flags.Value = 1;
             a.FlipInterval = DXGI_DDI_FLIP_INTERVAL_ONE;
             EPMT_DXGI(v, Present, PFNDDXGIDDI_PRESENT, a);
             a.hDstResource = DxgiOf(v.o->copy);
             a.Flags.Value = 2;
             // The structure is used again, so the second present keeps the surface and the flip
             // interval and changes only the destination and the flags.
             EPMT_DXGI(v, Present, PFNDDXGIDDI_PRESENT, a);
         }},
        {"Blt and Blt1 copies and a present blit",
         [](Via& v) {
             DXGI_DDI_ARG_BLT b = {};
             b.hDstResource = DxgiOf(v.o->copy);
             b.DstRight = b.DstBottom = kSide;
             b.hSrcResource = DxgiOf(v.o->source);
             EPMT_DXGI(v, Blt, PFNDDXGIDDI_BLT, b);
             DXGI_DDI_ARG_BLT1 b1 = {};
             b1.hDstResource = DxgiOf(v.o->target);
             // The destination runs from (1, 1) to (3, 4) and the source from (0, 0) to (2, 3).
             // Both are 2 wide and 3 high, so the copy is moved but not stretched.
             b1.DstLeft = 1;
             b1.DstTop = 1;
             b1.DstRight = 3;
             b1.DstBottom = 4;
             b1.hSrcResource = DxgiOf(v.o->copy);
             b1.SrcRight = 2;
             b1.SrcBottom = 3;
             EPMT_DXGI(v, Blt1, PFNDDXGIDDI_BLT1, b1);
             // Repeats the first blit with just bit 3 of the flags set, which is the present blit
             // of the row's name.
             b.Flags.Value = 1u << 3;
             EPMT_DXGI(v, Blt, PFNDDXGIDDI_BLT, b);
         }},
        {"RotateResourceIdentities and OfferResources",
         [](Via& v) {
             const DXGI_DDI_HRESOURCE list[2] = {DxgiOf(v.o->target), DxgiOf(v.o->copy)};
             // The outer parentheses keep the commas of the braced list from splitting the macro's
             // arguments. The leading 0 is hDevice, which Dxgi fills in.
             EPMT_DXGI(v, RotateResourceIdentities, PFNDDXGIDDI_ROTATE_RESOURCE_IDENTITIES,
                       (DXGI_DDI_ARG_ROTATE_RESOURCE_IDENTITIES{0, list, 2}));
             // list + 1 with a count of 1 offers the second resource only, so a replay that kept
             // the wrong start of the list would name the target instead of the copy.
             EPMT_DXGI(v, OfferResources, PFNDDXGIDDI_OFFERRESOURCES, (DXGI_DDI_ARG_OFFERRESOURCES{0, list + 1, 1, 3}));
         }},
        {"Present1",
         [](Via& v) {
             const DXGI_DDI_PRESENT_SURFACE surfaces[1] = {{DxgiOf(v.o->target), 0}};
             const RECT dirty[1] = {{0, 0, 2, 2}};
             DXGI_DDI_ARG_PRESENT1 a = {};
             a.phSurfacesToPresent = surfaces;
             a.SurfacesToPresent = 1;
             a.pDirtyRects = dirty;
             a.DirtyRects = 1;
             EPMT_DXGI(v, Present1, PFNDDXGIDDI_PRESENT1, a);
         }},
        {"TrimResidencySet",
         [](Via& v) {
             EPMT_DXGI(v, TrimResidencySet, PFNDDXGIDDI_TRIMRESIDENCYSET,
                       (DXGI_DDI_ARG_TRIMRESIDENCYSET{0, 1, 4096}));
         }},
        {"PresentMultiplaneOverlay", [](Via& v) { Overlay(v, false); }},
        {"PresentMultiplaneOverlay1", [](Via& v) { Overlay(v, true); }},
        {"DeviceFunc164",
         [](Via& v) {
             if (v.queued) {
                 EXPECT_EQ(EpMtRecord10::DeviceFunc164(v.d, v.w, v.o->target.As<H>(), 6), 0u);
             } else {
                 // The direct entry is found by function type and table member, as it is not
                 // called through DirectDdi10 like the ordinary calls.
                 EpMtRun::Direct<PFND3DWDDM2_0DDI_DEVICEFUNC164, DeviceMember::DeviceFunc164>()(
                     v.h(), v.o->target.As<H>(), 6);
             }
         },
         false},
        {"DeviceFunc175",
         [](Via& v) {
             if (v.queued) {
                 EXPECT_EQ(EpMtRecord10::DeviceFunc175(v.d, v.w, v.o->copy.As<H>(), 1, 2, 3, 0x44), 0u);
             } else {
                 EpMtRun::Direct<PFND3DWDDM2_6DDI_DEVICEFUNC175, DeviceMember::DeviceFunc175>()(
                     v.h(), v.o->copy.As<H>(), 1, 2, 3, 0x44);
             }
         },
         false},
        {"Extension13",
         [](Via& v) {
             // Holds the same three values that the recorder gets as loose arguments in the next
             // statement; change them together.
             struct { UINT mode; FLOAT a, b; } args = {2, 0.5f, 1.5f};
             Extension<13>(v, [&] { return EpMtRecord10::Extension13(v.d, v.w, 2, 0.5f, 1.5f); }, &args);
         }},
        {"Extension14",
         [](Via& v) {
             // Wider than 32 bits, so a value cut short on its way through the recorder would no
             // longer match. The direct entry reads it through a pointer, the recorder takes it by
             // value.
             UINT64 value = 0x1122334455ull;
             Extension<14>(v, [&] { return EpMtRecord10::Extension14(v.d, v.w, value); }, &value);
         }},
        {"Extension18",
         [](Via& v) { Extension<18>(v, [&] { return EpMtRecord10::Extension18(v.d, v.w); }, nullptr); }},
        {"Extension19",
         [](Via& v) {
             UINT64 value = 7;
             Extension<19>(v, [&] { return EpMtRecord10::Extension19(v.d, v.w, value); }, &value);
         }},
        {"Extension50",
         [](Via& v) {
             const auto record = ExtensionRecord<UINT64>(kTransferRecordBytes, 0);
             // The argument structure wants a writable record pointer, hence the const_cast. The
             // record is a local of the script, as is the structure itself. This row is marked
             // notServed, so Compare expects one report from each twin.
             ExtensionTransferArgs args = {v.o->target.Memory(), v.o->copy.Memory(), const_cast<BYTE*>(record.data())};
             Extension<50>(v,
                           [&] {
                               return EpMtRecord10::Extension50(v.d, v.w, v.o->target.Memory(), v.o->copy.Memory(),
                                                                record.data());
                           },
                           &args);
         },
         true},
        {"Extension15 draws as the draw entries do",
         [](Via& v) {
             Bind(v);
             // Three vertices from vertex 0, matching Draw(3, 0). The indexed request is three
             // indices from index 0 with base vertex 0, matching DrawIndexed(3, 0, 0).
             const auto draw = DrawRequest(0, {3, 0});
             const auto indexed = DrawRequest(1, {3, 0, 0});
             if (v.queued) {
                 EXPECT_EQ(EpMtRecord10::Extension15(v.d, v.w, draw.data()), 0u);
                 // Set between the two requests on both twins, since only the indexed draw needs
                 // it. The direct twin uses the ordinary draw entries and no extension, so equal
                 // vendor calls show that the extension is replayed as those draws.
                 EXPECT_EQ(EpMtRecord10::IaSetIndexBuffer(v.d, v.w, v.o->indices.As<H>(), DXGI_FORMAT_R32_UINT, 0), 0u);
                 EXPECT_EQ(EpMtRecord10::Extension15(v.d, v.w, indexed.data()), 0u);
             } else {
                 DirectDdi10::Draw(v.h(), 3, 0);
                 DirectDdi10::IaSetIndexBuffer(v.h(), v.o->indices.As<H>(), DXGI_FORMAT_R32_UINT, 0);
                 DirectDdi10::DrawIndexed(v.h(), 3, 0, 0);
             }
         }},
        {"Extension49 sets the policy's GPUs",
         [](Via& v) {
             // The mask comes from the device of the twin itself and covers all its GPUs, so the
             // row fits each GPU count the suite is run with.
             const UINT mask = v.d->AllGpusMask();
             const auto record = ExtensionRecord(20, mask);
             PolicyCall(v, [&] { return EpMtRecord10::Extension49(v.d, v.w, record.data()); },
                        [&](MgpuPolicy* p) { p->SetGpuMask(mask); });
         }},
        {"Extension55 destroys a sync object",
         [](Via& v) {
             // The value needs more than 32 bits, and it is written a second time in the direct
             // call below; the two must stay equal.
             const auto record = ExtensionRecord<UINT64>(24, 0x123456789Aull);
             PolicyCall(v, [&] { return EpMtRecord10::Extension55(v.d, v.w, record.data()); },
                        [&](MgpuPolicy* p) { p->DestroySyncObject(0x123456789Aull); });
         }},
        {"Extension58 hands the policy its record",
         [](Via& v) {
             auto record = ExtensionRecord(20, 1u);
             PolicyCall(v, [&] { return EpMtRecord10::Extension58(v.d, v.w, record.data()); },
                        [&](MgpuPolicy* p) { p->DxExtCmd18Sub0(1, record.data()); });
         }},
        {"Extension61 and Extension62 end a resource's accesses",
         [](Via& v) {
             auto* target = v.o->target.Object<MgpuResource>();
             auto* copy = v.o->copy.Object<MgpuResource>();
             // These two recorders take the MgpuResource itself and not a runtime handle. The null
             // second argument of the policy operations has no counterpart in the recorder call.
             PolicyCall(v, [&] { return EpMtRecord10::Extension61(v.d, v.w, target); },
                        [&](MgpuPolicy* p) { p->EndWrites(target, nullptr); });
             PolicyCall(v, [&] { return EpMtRecord10::Extension62(v.d, v.w, copy); },
                        [&](MgpuPolicy* p) { p->EndAllAccess(copy, nullptr); });
         }},
        {"Extension70 hands the policy its record",
         [](Via& v) {
             auto record = ExtensionRecord<UINT64>(24, 0x5566);
             PolicyCall(v, [&] { return EpMtRecord10::Extension70(v.d, v.w, record.data()); },
                        [&](MgpuPolicy* p) { p->DxExtCmd23Sub1(record.data()); });
         }},
        {"the query retry",
         [](Via& v) {
             PolicyCall(v, [&] { return EpMtRecord10::QueryGetData(v.d, v.w, v.o->occlusion.Object()); },
                        [](MgpuPolicy* p) { p->FlushStalledQuery(); });
         }},
    };
}

// Builds the list in the order the whole-script tests run it, so a row's place matters there: it
// starts from the state the rows above left. The data below is static because the scripts use it
// without capturing it, after this function has returned.
std::vector<Row> Rows() {
    static const FLOAT colour[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    static const D3D10_DDI_RECT rects[2] = {{0, 0, 2, 2}, {1, 2, 4, 4}};
    static const std::vector<D3D10_DDI_RECT> manyRects = [] {
        std::vector<D3D10_DDI_RECT> r(500);
        // Each rectangle is one texel in size and the pattern repeats: i = 5 gives left 1, top 2,
        // right 2, bottom 3. Together the 500 take 500 * 16 = 8000 bytes, the long list for
        // ClearView.
        for (UINT i = 0; i < 500; ++i) r[i] = {LONG(i % 4), LONG(i % 3), LONG(i % 4 + 1), LONG(i % 3 + 1)};
        return r;
    }();
    // The long case for SetShaderWithIfaces: 2000 instance numbers are 8000 bytes, with pointer
    // data of the same count next to them.
    static const std::vector<UINT> manyIfaces(2000, 9);
    static const std::vector<D3D11DDIARG_POINTERDATA> manyPointerData(2000);
    static const std::vector<uint8_t> updateBytes = [] {
        std::vector<uint8_t> b(kLargeBytes);
        // Starts 3, 8, 13 and wraps at 256. As 5 is odd, 256 neighbouring bytes are all different,
        // so data read from a shifted offset shows up as a difference.
        for (UINT i = 0; i < kLargeBytes; ++i) b[i] = uint8_t(i * 5 + 3);
        return b;
    }();
    using H = D3D10DDI_HRESOURCE;
    std::vector<Row> rows = {
        {"Draw", [](Via& v) { Bind(v);
             EPMT_VIA(v, Draw, 3, 0); }},
        {"DrawIndexed",
         [](Via& v) {
             Bind(v);
             EPMT_VIA(v, IaSetIndexBuffer, v.o->indices.As<H>(), DXGI_FORMAT_R32_UINT, 0);
             EPMT_VIA(v, DrawIndexed, 3, 0, 0);
         }},
        {"DrawInstanced", [](Via& v) { Bind(v);
             EPMT_VIA(v, DrawInstanced, 3, 2, 0, 1); }},
        {"DrawIndexedInstanced",
         [](Via& v) {
             Bind(v);
             // The offset of 4 bytes skips one 32-bit index. With the start index of 1 in the draw
             // below, the first index read is at byte 8.
             EPMT_VIA(v, IaSetIndexBuffer, v.o->indices.As<H>(), DXGI_FORMAT_R32_UINT, 4);
             // The base vertex is -1 to check that a negative number keeps its sign through the
             // recording.
             EPMT_VIA(v, DrawIndexedInstanced, 3, 2, 1, -1, 0);
         }},
        {"DrawAuto", [](Via& v) {
             Bind(v);
             DrawAuto(v);
         }},
        {"indirect draws",
         [](Via& v) {
             Bind(v);
             EPMT_VIA(v, DrawInstancedIndirect, v.o->arguments.As<H>(), 0);
             EPMT_VIA(v, DrawIndexedInstancedIndirect, v.o->arguments.As<H>(), 0);
         }},
        {"dispatches",
         [](Via& v) {
             // The compute shader has to be bound before the dispatches; stage 5 is compute.
             EPMT_VIA_STAGE(v, 5, SetShader, SetShader, ShaderOf(v, 5));
             EPMT_VIA(v, Dispatch, 2, 3, 4);
             // The offset of 4 differs from the 0 of the indirect draws, so the replay must carry
             // the offset and not only the buffer.
             EPMT_VIA(v, DispatchIndirect, v.o->arguments.As<H>(), 4);
         }},
        {"IaSetInputLayout",
         [](Via& v) {
             EPMT_VIA(v, IaSetInputLayout, v.o->layout.As<D3D10DDI_HELEMENTLAYOUT>());
             EPMT_VIA(v, IaSetInputLayout, D3D10DDI_HELEMENTLAYOUT{nullptr});
         }},
        {"IaSetVertexBuffers 3 with a null",
         [](Via& v) {
             Bind(v);
             // The null sits in the middle so that it must keep its place: slot 2 still has to get
             // the constants buffer with stride 4 and offset 8.
             const H buffers[3] = {v.o->vertices.As<H>(), H{nullptr}, v.o->constants.As<H>()};
             const UINT strides[3] = {32, 16, 4}, offsets[3] = {0, 4, 8};
             EPMT_VIA(v, IaSetVertexBuffers, 0, 3, buffers, strides, offsets);
             EPMT_VIA(v, Draw, 3, 0);
         }},
        {"SetShader, every stage",
         [](Via& v) {
             EachStage([&](auto s) { EPMT_VIA_STAGE(v, decltype(s)::value, SetShader, SetShader, ShaderOf(v, s.value)); });
             // Unbinds the geometry stage again, which also covers a null shader handle.
             EPMT_VIA_STAGE(v, 1, SetShader, SetShader, D3D10DDI_HSHADER{nullptr});
         }},
        {"SetShaderResources, every stage, then a textured draw",
         [](Via& v) {
             Bind(v);
             const D3D10DDI_HSHADERRESOURCEVIEW views[2] = {v.o->srv.As<D3D10DDI_HSHADERRESOURCEVIEW>(),
                                                            D3D10DDI_HSHADERRESOURCEVIEW{nullptr}};
             EachStage([&](auto s) { EPMT_VIA_STAGE(v, decltype(s)::value, SetShaderResources, SetShaderResources, 0, 2, views); });
             // A count of 0 with no list at all, the empty case for a call whose payload normally
             // follows it.
             EPMT_VIA_STAGE(v, 3, SetShaderResources, SetShaderResources, 1, 0, nullptr);
             EPMT_VIA(v, Draw, 3, 0);
         }},
        {"SetSamplers, every stage",
         [](Via& v) {
             const D3D10DDI_HSAMPLER samplers[2] = {v.o->sampler.As<D3D10DDI_HSAMPLER>(), D3D10DDI_HSAMPLER{nullptr}};
             // Starts at slot 1, so the sampler goes to slot 1 and the null to slot 2, and a lost
             // start slot would show.
             EachStage([&](auto s) { EPMT_VIA_STAGE(v, decltype(s)::value, SetSamplers, SetSamplers, 1, 2, samplers); });
         }},
        {"SetConstantBuffers, every stage, then a draw",
         [](Via& v) {
             Bind(v);
             const H buffers[2] = {v.o->constants.As<H>(), H{nullptr}};
             const UINT first[2] = {0, 16}, num[2] = {16, 16};
             EachStage([&](auto s) {
                 EPMT_VIA_STAGE(v, decltype(s)::value, SetConstantBuffers, SetConstantBuffers11_1, 0, 2, buffers, nullptr, nullptr);
             });
             // Repeats the call for the pixel stage with ranges. The first buffer is bound from
             // constant 0 for 16 constants; the calls above pass null for both range arrays.
             EPMT_VIA_STAGE(v, 2, SetConstantBuffers, SetConstantBuffers11_1, 0, 2, buffers, first, num);
             EPMT_VIA(v, Draw, 3, 0);
         }},
        {"SoSetTargets",
         [](Via& v) {
             const H targets[2] = {v.o->streamOut.As<H>(), H{nullptr}};
             const UINT offsets[2] = {16, 0};
             EPMT_VIA(v, SoSetTargets, 2, 0, targets, offsets);
             // Binds nothing and clears 2 slots, with null arrays to go with the count of 0.
             EPMT_VIA(v, SoSetTargets, 0, 2, nullptr, nullptr);
         }},
        {"SetRenderTargets with a null target and a depth view",
         [](Via& v) {
             Bind(v);
             // The null comes first, so the view of the copy has to stay in slot 1 and not move up
             // to slot 0.
             const D3D10DDI_HRENDERTARGETVIEW rtvs[2] = {D3D10DDI_HRENDERTARGETVIEW{nullptr},
                                                         v.o->rtvCopy.As<D3D10DDI_HRENDERTARGETVIEW>()};
             EPMT_VIA(v, SetRenderTargets, rtvs, 2, 1, v.o->dsv.As<D3D10DDI_HDEPTHSTENCILVIEW>());
             EPMT_VIA(v, Draw, 3, 0);
         }},
        {"SetRenderTargets11 with unordered access",
         [](Via& v) {
             Bind(v);
             const D3D10DDI_HRENDERTARGETVIEW rtvs[1] = {v.o->rtvCopy.As<D3D10DDI_HRENDERTARGETVIEW>()};
             const D3D11DDI_HUNORDEREDACCESSVIEW uavs[1] = {v.o->uav.As<D3D11DDI_HUNORDEREDACCESSVIEW>()};
             const UINT counts[1] = {5};
             // Render targets and unordered-access views share their slots at this call, so with
             // one target in slot 0 the access view starts at slot 1.
             EPMT_VIA(v, SetRenderTargets11, rtvs, 1, 0, D3D10DDI_HDEPTHSTENCILVIEW{nullptr}, uavs, counts, 1, 1, 1,
                      1);
             EPMT_VIA(v, Draw, 3, 0);
         }},
        {"CsSetUnorderedAccessViews",
         [](Via& v) {
             const D3D11DDI_HUNORDEREDACCESSVIEW uavs[2] = {v.o->uav.As<D3D11DDI_HUNORDEREDACCESSVIEW>(),
                                                            D3D11DDI_HUNORDEREDACCESSVIEW{nullptr}};
             // In Direct3D 11 an initial count of all ones means that the hidden counter is kept,
             // so this pairs a real count of 7 with that special value.
             const UINT counts[2] = {7, 0xFFFFFFFFu};
             EPMT_VIA(v, CsSetUnorderedAccessViews, 1, 2, uavs, counts);
         }},
        {"viewports and scissors, then a draw",
         [](Via& v) {
             Bind(v);
             const D3D10_DDI_VIEWPORT vps[2] = {{1, 1, 2, 3, 0, 1}, {0, 0, 4, 4, 0.25f, 0.75f}};
             EPMT_VIA(v, SetViewports, 2, 1, vps);
             EPMT_VIA(v, SetScissorRects, 2, 0, rects);
             EPMT_VIA(v, Draw, 3, 0);
         }},
        {"SetRasterizerState",
         [](Via& v) {
             EPMT_VIA(v, SetRasterizerState, v.o->rasterizer.As<D3D10DDI_HRASTERIZERSTATE>());
             EPMT_VIA(v, SetRasterizerState, D3D10DDI_HRASTERIZERSTATE{nullptr});
         }},
        {"SetBlendState, a state and none",
         [](Via& v) {
             EPMT_VIA(v, SetBlendState, v.o->blend.As<D3D10DDI_HBLENDSTATE>(), colour, 0xF0F0u);
             EPMT_VIA(v, SetBlendState, D3D10DDI_HBLENDSTATE{nullptr}, colour, 0xFFFFFFFFu);
         }},
        {"SetDepthStencilState",
         [](Via& v) { EPMT_VIA(v, SetDepthStencilState, v.o->depthState.As<D3D10DDI_HDEPTHSTENCILSTATE>(), 3); }},
        {"SetPredication",
         [](Via& v) {
             EPMT_VIA(v, SetPredication, v.o->predicate.As<D3D10DDI_HQUERY>(), TRUE);
             EPMT_VIA(v, SetPredication, D3D10DDI_HQUERY{nullptr}, FALSE);
         }},
        {"SetTextFilterSize does nothing",
         [](Via& v) {
             // The direct side has no call to make, so the replay must not make one either: a
             // vendor call on the recording twin would be a difference. The recorder still has to
             // return 0.
             if (v.queued) {
                 EXPECT_EQ(EpMtRecord10::SetTextFilterSize(v.d, v.w, 8, 8), 0u);
             }
         }},
        {"ClearRenderTargetView",
         [](Via& v) {
             // A writable copy of the shared colour, local to the script, so the values have to be
             // taken over before a queued clear runs.
             FLOAT c[4] = {colour[0], colour[1], colour[2], colour[3]};
             EPMT_VIA(v, ClearRenderTargetView, v.o->rtv.As<D3D10DDI_HRENDERTARGETVIEW>(), c);
         }},
        {"ClearDepthStencilView",
         [](Via& v) { EPMT_VIA(v, ClearDepthStencilView, v.o->dsv.As<D3D10DDI_HDEPTHSTENCILVIEW>(), 3, 0.5f, 7); }},
        {"unordered-access clears",
         [](Via& v) {
             const UINT words[4] = {1, 2, 3, 4};
             const FLOAT floats[4] = {0.5f, 1.5f, 2.5f, 3.5f};
             EPMT_VIA(v, ClearUnorderedAccessViewUint, v.o->uav.As<D3D11DDI_HUNORDEREDACCESSVIEW>(), words);
             EPMT_VIA(v, ClearUnorderedAccessViewFloat, v.o->uav.As<D3D11DDI_HUNORDEREDACCESSVIEW>(), floats);
         }},
        {"ClearView with rectangles inline, none and out of line",
         [](Via& v) {
             EPMT_VIA(v, ClearView, D3D10DDI_HT_RENDERTARGETVIEW, v.o->rtv.Memory(), colour, rects, 2);
             // With no rectangles ClearView clears the whole view, so null and 0 must be replayed
             // as that and not as a list that clears nothing.
             EPMT_VIA(v, ClearView, D3D10DDI_HT_RENDERTARGETVIEW, v.o->rtvCopy.Memory(), colour, nullptr, 0);
             EPMT_VIA(v, ClearView, D3D10DDI_HT_RENDERTARGETVIEW, v.o->rtv.Memory(), colour, manyRects.data(), 500);
         }},
        {"Discard of a resource and a view",
         [](Via& v) {
             // The same object memory goes in for a resource or a view, and the handle type in
             // front tells which it is, so the two arguments must agree.
             EPMT_VIA(v, Discard, D3D10DDI_HT_RESOURCE, v.o->target.Memory(), rects, 2);
             EPMT_VIA(v, Discard, D3D10DDI_HT_RENDERTARGETVIEW, v.o->rtvCopy.Memory(), nullptr, 0);
         }},
        {"GenMips", [](Via& v) { EPMT_VIA(v, GenMips, v.o->srv.As<D3D10DDI_HSHADERRESOURCEVIEW>()); }},
        {"hazards",
         [](Via& v) {
             EPMT_VIA(v, ResourceReadAfterWriteHazard, v.o->target.As<H>());
             EPMT_VIA(v, ShaderResourceViewReadAfterWriteHazard, v.o->srv.As<D3D10DDI_HSHADERRESOURCEVIEW>(),
                      v.o->source.As<H>());
         }},
        {"ResourceResolveSubresource",
         [](Via& v) {
             EPMT_VIA(v, ResourceResolveSubresource, v.o->copy.As<H>(), 0, v.o->msaa.As<H>(), 0,
                      DXGI_FORMAT_R8G8B8A8_UNORM);
         }},
        {"ResourceCopy", [](Via& v) { EPMT_VIA(v, ResourceCopy, v.o->copy.As<H>(), v.o->source.As<H>()); }},
        {"ResourceConvert", [](Via& v) { EPMT_VIA(v, ResourceConvert, v.o->target.As<H>(), v.o->source.As<H>()); }},
        {"region copies with and without a box",
         [](Via& v) {
             const D3D10_DDI_BOX box = {1, 0, 0, 3, 2, 1};
             // The box from (1, 0) to (3, 2) is 2 by 2 and lands on (1, 2) to (3, 4). The second
             // call has no box and a copy flag of 1, and the third takes the convert path.
             CopyRegion(v, false, v.o->copy, 1, 2, v.o->source, &box, 0);
             CopyRegion(v, false, v.o->target, 0, 0, v.o->copy, nullptr, 1);
             CopyRegion(v, true, v.o->copy, 0, 0, v.o->source, &box, 0);
         }},
        {"CopyStructureCount",
         [](Via& v) {
             EPMT_VIA(v, CopyStructureCount, v.o->streamOut.As<H>(), 4, v.o->uav.As<D3D11DDI_HUNORDEREDACCESSVIEW>());
         }},
        {"a query around a draw",
         [](Via& v) {
             Bind(v);
             EPMT_VIA(v, QueryBegin, v.o->occlusion.As<D3D10DDI_HQUERY>());
             EPMT_VIA(v, Draw, 3, 0);
             EPMT_VIA(v, QueryEnd, v.o->occlusion.As<D3D10DDI_HQUERY>());
         }},
        {"updates with a box, without, and in a shared payload",
         [](Via& v) {
             const D3D10_DDI_BOX box = {1, 1, 0, 3, 4, 1};
             // The box is 2 wide and 3 high. A row pitch of 9 puts its rows at bytes 0, 9 and 18,
             // one byte further apart than the 8 that two 4-byte texels need, so a replay that
             // packed the rows must also adjust the pitch.
             Update(v, v.o->target, 0, &box, updateBytes.data(), 9, 0, 0);
             Update(v, v.o->copy, 0, nullptr, updateBytes.data(), kSide * 4, 0, 0);
             // Big enough for the shared payload named in the row, unlike the two small updates
             // above.
             Update(v, v.o->large, 0, nullptr, updateBytes.data(), kLargeBytes, kLargeBytes, 0);
         }},
        {"SetShaderWithIfaces, every stage, with 2, 0 and 2000 instances",
         [](Via& v) {
             EachStage([&](auto s) {
                 // s() is a constant expression, as the value is part of the type of s, and so can
                 // be used as the template argument.
                 SetShaderWithIfaces<s()>(v, ShaderOf(v, s()), 2, kIfaces, kPointerData);
             });
             SetShaderWithIfaces<2>(v, ShaderOf(v, 2), 0, nullptr, nullptr);
             SetShaderWithIfaces<0>(v, ShaderOf(v, 0), 2000, manyIfaces.data(),
                                    manyPointerData.data());
             // A null shader with no instances, on the domain stage. Together with the calls above
             // this covers a short list, no list, a long list and no shader.
             SetShaderWithIfaces<4>(v, D3D10DDI_HSHADER{nullptr}, 0, nullptr, nullptr);
         }},
        {"markers", [](Via& v) { SetMarkerMode(v, 1, 2);
             SetMarker(v); }},
        {"DeviceFunc167", [](Via& v) { DeviceFunc167(v, 0x55); }},
        {"resource keys",
         [](Via& v) { KeyedResource(v, true, v.o->target, 3);
             KeyedResource(v, false, v.o->target, 4); }},
        {"destroys of every kind",
         [](Via& v) {
             // Ends the use of these objects, which is why the row comes after those that bind
             // them. The target, its view, the vertices and the indices stay, since the rows
             // appended below still draw with them.
             Destroy<DdiObject10::View, D3D10DDI_HRENDERTARGETVIEW>(v, v.o->rtvCopy);
             Destroy<DdiObject10::Blend, D3D10DDI_HBLENDSTATE>(v, v.o->blend);
             Destroy<DdiObject10::DepthStencil, D3D10DDI_HDEPTHSTENCILSTATE>(v, v.o->depthState);
             Destroy<DdiObject10::Rasterizer, D3D10DDI_HRASTERIZERSTATE>(v, v.o->rasterizer);
             Destroy<DdiObject10::Sampler, D3D10DDI_HSAMPLER>(v, v.o->sampler);
             Destroy<DdiObject10::ElementLayout, D3D10DDI_HELEMENTLAYOUT>(v, v.o->layout);
             Destroy<DdiObject10::Shader, D3D10DDI_HSHADER>(v, v.o->shaders[3]);
             Destroy<DdiObject10::Query, D3D10DDI_HQUERY>(v, v.o->occlusion);
             // Resources have their own destroy call on both sides and are not one of the
             // DdiObject10 kinds, so Destroy cannot be used here.
             if (v.queued) {
                 EXPECT_EQ(EpMtRecord10::DestroyResource(v.d, v.w, v.o->large.As<H>()), 0u);
             } else {
                 DirectDdi10::DestroyResource(v.h(), v.o->large.As<H>());
             }
         }},
    };
    for (Row& row : InlineRows()) rows.push_back(std::move(row));
    // Comes last because it changes which GPUs the device works on; rows after it would no longer
    // test the calls on every GPU. The recording twin goes through SwitchGpuMode and the direct
    // one calls MigrateApp, and both must return 0.
    rows.push_back({"the move to GPU 0", [](Via& v) {
                        if (v.queued) {
                            EXPECT_EQ(EpMtDdi10::SwitchGpuMode(v.d, 1), 0u);
                        } else {
                            EXPECT_EQ(MigrateApp(v.d, 1), 0u);
                        }
                    }});
    return rows;
}

void ExpectSame(const RunResult& direct, const RunResult& replayed, UINT gpus, bool gpuWorkers) {
    // Without GpuMt workers the direct calls reach the drivers on the caller's thread.
    EXPECT_TRUE(direct.fromCaller || gpuWorkers);
    // Shows that the calls really took the worker's path. Without it, a recorder that ran
    // everything on the caller's thread could pass all the comparisons below.
    EXPECT_TRUE(replayed.fromWorker);
    // Asserted, not just expected, because the loop below indexes both lists by GPU. A failure
    // leaves this function only.
    ASSERT_EQ(direct.calls.size(), gpus);
    ASSERT_EQ(replayed.calls.size(), gpus);
    for (UINT g = 0; g < gpus; ++g) {
        SCOPED_TRACE("GPU " + std::to_string(g));
        const auto& a = direct.calls[g];
        const auto& b = replayed.calls[g];
        // Runs to the longer of the two lists, so a missing call is reported too: with 5 direct
        // and 4 replayed calls, the step i = 4 compares the fifth call with "(none)".
        for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
            const std::string x = i < a.size() ? Describe(a[i]) : "(none)";
            const std::string y = i < b.size() ? Describe(b[i]) : "(none)";
            if (x != y) {
                ADD_FAILURE() << "call " << i << ": direct " << x << ", replayed " << y;
                // Stops at the first difference for this GPU, because after one lost or extra call
                // the rest are out of step and would only repeat the failure.
                break;
            }
        }
        // Must hold before the loop below indexes both lists with the same r. If it fails, the
        // remaining GPUs and the lists at the end are not compared.
        ASSERT_EQ(direct.memory[g].size(), replayed.memory[g].size());
        for (size_t r = 0; r < direct.memory[g].size(); ++r)
            EXPECT_TRUE(direct.memory[g][r] == replayed.memory[g][r]) << "subresource " << r;
    }
    // These lists belong to the whole device and not to one GPU, so they are compared once, after
    // the loop.
    EXPECT_EQ(direct.operations, replayed.operations);
    EXPECT_EQ(direct.notServed, replayed.notServed);
    EXPECT_EQ(direct.runtimeErrors, replayed.runtimeErrors);
}

class EpMtReplayEqualsDirect : public ::testing::TestWithParam<UINT> {
protected:
    void SetUp() override {
        // The simulated GPUs are state shared by the whole process, so it is cleared before each
        // test. Within one test several twins are built one after another with no further reset
        // here.
        simgpu::Reset();
        // The version goes in the upper 32 bits. The cast to UINT64 has to come before the shift,
        // as shifting a 32-bit value by 32 is undefined.
        simgpu::SetSupportedVersions({UINT64(0xB0020) << 32});
    }
    // The script on a direct twin, then on a recording twin, both with or without a GpuMt
    // worker per GPU.
    void Compare(const Script& script, bool gpuWorkers = false, bool notServed = false) {
        const UINT gpus = GetParam();
        // Declared outside the two scopes so that the results outlive the twins. Each twin is gone
        // before the next is built, and the comparison starts after both are destroyed.
        RunResult direct, replayed;
        {
            Twin twin(gpus, false, gpuWorkers ? gpus : 0);
            // Leaves Compare at once if the twin could not be set up, so the script does not run
            // on it and an empty result is not compared.
            ASSERT_TRUE(twin.Error.empty()) << twin.Error;
            direct = twin.Run(script);
        }
        {
            Twin twin(gpus, true, gpuWorkers ? gpus : 0);
            ASSERT_TRUE(twin.Error.empty()) << twin.Error;
            replayed = twin.Run(script);
        }
        ExpectSame(direct, replayed, gpus, gpuWorkers);
        // ExpectSame has already found the two lists equal, but two empty lists are equal as well.
        // This makes sure the report was made, and made once.
        if (notServed) {
            EXPECT_EQ(direct.notServed.size(), 1u);
            EXPECT_EQ(replayed.notServed.size(), 1u);
        }
    }
};

TEST_P(EpMtReplayEqualsDirect, EveryRecordedCall) {
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.name);
        // Each row gets its own pair of twins, so a failure belongs to that row alone and not to
        // state from an earlier one.
        Compare(row.script, false, row.notServed);
    }
}

// All of them one after the other on one pair of twins, the state of each call left for the next.
TEST_P(EpMtReplayEqualsDirect, TheWholeScriptInOrder) {
    const std::vector<Row> rows = Rows();
    // notServed keeps its default here although one row does report such a member; it is then
    // enough that both twins report the same list. The rows are captured by reference, which holds
    // because Compare runs the script before it returns.
    Compare([&rows](Via& v) {
        for (const Row& row : rows) row.script(v);
    });
}

// The same with a GpuMt worker per GPU behind both devices.
TEST_P(EpMtReplayEqualsDirect, TheWholeScriptInOrderWithGpuWorkers) {
    const std::vector<Row> rows = Rows();
    // With workers behind the devices the direct calls need not come from the caller's thread, so
    // ExpectSame drops that demand, while the replayed calls must still come from the worker.
    Compare(
        [&rows](Via& v) {
            for (const Row& row : rows) row.script(v);
        },
        true);
}

// The parameter is the GPU count handed to Twin. The name function makes it the end of the test
// name, as in EveryRecordedCall/3, so one count can be run by itself.
INSTANTIATE_TEST_SUITE_P(Gpus, EpMtReplayEqualsDirect, ::testing::Values(2u, 3u, 4u),
                         [](const ::testing::TestParamInfo<UINT>& p) { return std::to_string(p.param); });

}  // namespace
}  // namespace epmttest
