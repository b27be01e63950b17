// The core-layer hooks a vendor device calls: state refreshes answered from the GPU's shadow
// with the GPU's own set-functions, the error report, and the context creation of entry 41.
#include "d3d10/callback_hooks.h"
#include "d3d10/gpu_dispatch10.h"
#include "d3d10/vendor_devices.h"
#include "vendor_recorder.h"

#include "base/heap.h"
#include "mt/mt_worker_thread.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace tdn {
namespace {

// One call of a vendor set-function: its table slot, the vendor device, the range and the
// handles or values it was given (for render targets the targets, then the UAVs; for shaders
// the shader, then the interface indices).
struct SetCall {
    UINT entry;
    void* device;
    UINT start, count;
    std::vector<UINT64> items;
    std::vector<UINT> extra;  // clear counts, first constants, strides, initial counts ...
    bool operator==(const SetCall&) const = default;
};

std::vector<SetCall> g_calls;

template <UINT E>
void APIENTRY Slots(void* h, UINT start, UINT count, const UINT64* items) {
    g_calls.push_back({E, h, start, count, std::vector<UINT64>(items, items + count), {}});
}
template <UINT E>
void APIENTRY Slots11_1(void* h, UINT start, UINT count, const UINT64* items, const UINT* firsts, const UINT* counts) {
    SetCall c{E, h, start, count, std::vector<UINT64>(items, items + count), {}};
    for (UINT i = 0; i < count; ++i) c.extra.insert(c.extra.end(), {firsts[i], counts[i]});
    g_calls.push_back(c);
}
template <UINT E>
void APIENTRY Object(void* h, UINT64 object) {
    g_calls.push_back({E, h, 0, 0, {object}, {}});
}
template <UINT E>
void APIENTRY ShaderIfaces(void* h, UINT64 shader, UINT n, const UINT* ifaces, const D3D11DDIARG_POINTERDATA*) {
    g_calls.push_back({E, h, 0, n, {shader}, std::vector<UINT>(ifaces, ifaces + n)});
}
void APIENTRY VertexBuffers(void* h, UINT start, UINT count, const UINT64* b, const UINT* strides, const UINT* offs) {
    SetCall c{TDN_DEVICE_ENTRY(pfnIaSetVertexBuffers), h, start, count, std::vector<UINT64>(b, b + count), {}};
    for (UINT i = 0; i < count; ++i) c.extra.insert(c.extra.end(), {strides[i], offs[i]});
    g_calls.push_back(c);
}
void APIENTRY CsUavs(void* h, UINT start, UINT count, const UINT64* views, const UINT* initial) {
    g_calls.push_back({TDN_DEVICE_ENTRY(pfnCsSetUnorderedAccessViews), h, start, count,
                       std::vector<UINT64>(views, views + count), std::vector<UINT>(initial, initial + count)});
}
void APIENTRY Targets10(void* h, const UINT64* rtvs, UINT n, UINT clear, UINT64 dsv) {
    SetCall c{TDN_DEVICE_ENTRY(pfnSetRenderTargets), h, 0, n, std::vector<UINT64>(rtvs, rtvs + n), {clear}};
    c.items.push_back(dsv);
    g_calls.push_back(c);
}
void APIENTRY Targets11(void* h, const UINT64* rtvs, UINT n, UINT clear, UINT64 dsv, const UINT64* uavs,
                        const UINT* initial, UINT uavIndex, UINT uavCount, UINT firstToSet, UINT updated) {
    SetCall c{TDN_DEVICE_ENTRY(pfnSetRenderTargets), h, 0, n, std::vector<UINT64>(rtvs, rtvs + n), {clear}};
    c.items.push_back(dsv);
    c.items.insert(c.items.end(), uavs, uavs + uavCount);
    c.extra.insert(c.extra.end(), initial, initial + uavCount);
    c.extra.insert(c.extra.end(), {uavIndex, uavCount, firstToSet, updated});
    g_calls.push_back(c);
}
void APIENTRY Viewports(void* h, UINT n, UINT clear, const D3D10_DDI_VIEWPORT* v) {
    SetCall c{TDN_DEVICE_ENTRY(pfnSetViewports), h, 0, n, {}, {clear}};
    for (UINT i = 0; i < n; ++i) c.items.push_back(UINT64(v[i].TopLeftX));
    g_calls.push_back(c);
}
void APIENTRY BlendState(void* h, UINT64 state, const FLOAT* factor, UINT mask) {
    g_calls.push_back({TDN_DEVICE_ENTRY(pfnSetBlendState), h, 0, 0, {state, UINT64(factor[3])}, {mask}});
}

#define TDN_STAGE_FUNCS(S)                                                                  \
    t[TDN_DEVICE_ENTRY(pfn##S##SetShaderResources)] = (void*)&Slots<TDN_DEVICE_ENTRY(pfn##S##SetShaderResources)>; \
    t[TDN_DEVICE_ENTRY(pfn##S##SetSamplers)] = (void*)&Slots<TDN_DEVICE_ENTRY(pfn##S##SetSamplers)>;                \
    t[TDN_DEVICE_ENTRY(pfn##S##SetShader)] = (void*)&Object<TDN_DEVICE_ENTRY(pfn##S##SetShader)>;                   \
    t[TDN_DEVICE_ENTRY(pfn##S##SetShaderWithIfaces)] =                                                           \
        (void*)&ShaderIfaces<TDN_DEVICE_ENTRY(pfn##S##SetShaderWithIfaces)>;                                     \
    t[TDN_DEVICE_ENTRY(pfn##S##SetConstantBuffers)] =                                                            \
        cb11_1 ? (void*)&Slots11_1<TDN_DEVICE_ENTRY(pfn##S##SetConstantBuffers)>                                 \
               : (void*)&Slots<TDN_DEVICE_ENTRY(pfn##S##SetConstantBuffers)>;

void FillSetFunctions(void** t, bool cb11_1) {
    TDN_STAGE_FUNCS(Vs) TDN_STAGE_FUNCS(Gs) TDN_STAGE_FUNCS(Ps) TDN_STAGE_FUNCS(Hs) TDN_STAGE_FUNCS(Ds)
    TDN_STAGE_FUNCS(Cs)
    t[TDN_DEVICE_ENTRY(pfnIaSetVertexBuffers)] = reinterpret_cast<void*>(&VertexBuffers);
    t[TDN_DEVICE_ENTRY(pfnCsSetUnorderedAccessViews)] = reinterpret_cast<void*>(&CsUavs);
    t[TDN_DEVICE_ENTRY(pfnSetViewports)] = reinterpret_cast<void*>(&Viewports);
    t[TDN_DEVICE_ENTRY(pfnSetBlendState)] = reinterpret_cast<void*>(&BlendState);
    t[TDN_DEVICE_ENTRY(pfnIaSetInputLayout)] = reinterpret_cast<void*>(&Object<TDN_DEVICE_ENTRY(pfnIaSetInputLayout)>);
}
#undef TDN_STAGE_FUNCS

// A handle that names stage, kind and slot, so that which shadow slot was sent shows.
UINT64 Tag(UINT kind, UINT stage, UINT slot) { return 0x10000ull * kind + 0x1000ull * stage + slot; }

class CoreHooksTest : public VendorDevicesTest {
public:
    void SetUp() override {
        VendorDevicesTest::SetUp();
        std::memset(memory_, 0, sizeof memory_);  // each case's device starts from empty shadows
        device_ = nullptr;
        g_calls.clear();
    }
    // Each case of a table on a device of its own.
    void Fresh() {
        if (device_) TearDown();
        SetUp();
    }
    // A device whose GPUs' vendor devices are open, with shadows holding `views` shader-resource
    // views and `buffers` constant buffers per stage and `vbs` vertex buffers.
    MgpuDevice10* Open(UINT gpuInterface, UINT views = 8, UINT buffers = 4, UINT vbs = 4) {
        MgpuDevice10* d = Build(0xB0023);
        FillCallbackHooks(d, &args_);
        for (UINT g = 0; g < 2; ++g) {
            d->GpuDeviceHandles[g] = reinterpret_cast<UINT64>(AllocAligned(64));
            d->GpuDdiInterface[g] = gpuInterface;
            FillSetFunctions(d->GpuDeviceFuncs[g], gpuInterface >= 0xB000F);
            d->ShadowStateEnabled[g] = 1;
            Fill(d->ShadowRecord(g), views, buffers, vbs);
        }
        d->ActiveGpuMask = 0x3;
        return d;
    }
    static void Fill(GpuShadowState* s, UINT views, UINT buffers, UINT vbs) {
        ShadowInitRecord(s);
        for (UINT stage = 0; stage < kShadowStageCount; ++stage) {
            std::vector<UINT64> v(views), smp(16), cb(buffers);
            std::vector<UINT> firsts(buffers), counts(buffers);
            for (UINT i = 0; i < views; ++i) v[i] = Tag(1, stage, i);
            for (UINT i = 0; i < 16; ++i) smp[i] = Tag(2, stage, i);
            for (UINT i = 0; i < buffers; ++i) {
                cb[i] = Tag(3, stage, i);
                firsts[i] = 16 * i;
                counts[i] = 64;
            }
            ShadowSetShaderResources(s, stage, 0, views, v.data());
            ShadowSetSamplers(s, stage, 0, 16, smp.data());
            ShadowSetConstantBuffers(s, stage, 0, buffers, cb.data(), firsts.data(), counts.data());
        }
        std::vector<UINT64> b(vbs);
        std::vector<UINT> strides(vbs, 16), offsets(vbs, 4);
        for (UINT i = 0; i < vbs; ++i) b[i] = Tag(4, 0, i);
        ShadowSetVertexBuffers(s, 0, vbs, b.data(), strides.data(), offsets.data());
    }
    D3D10DDI_HRTCORELAYER Gpu(UINT g) const {
        return D3D10DDI_HRTCORELAYER{reinterpret_cast<HANDLE>(reinterpret_cast<UINT_PTR>(device_) + g)};
    }
    void Range(UINT entry, UINT gpu, UINT start, UINT count) {
        ASSERT_NE(device_->HookedCoreLayerCallbacks[entry], nullptr) << entry;
        reinterpret_cast<PFND3D10DDI_STATE_RANGE_CB>(device_->HookedCoreLayerCallbacks[entry])(Gpu(gpu), start, count);
    }
    void Single(UINT entry, UINT gpu) {
        ASSERT_NE(device_->HookedCoreLayerCallbacks[entry], nullptr) << entry;
        reinterpret_cast<PFND3D10DDI_STATE_CB>(device_->HookedCoreLayerCallbacks[entry])(Gpu(gpu));
    }
    void* Vendor(UINT g) const { return reinterpret_cast<void*>(device_->GpuDeviceHandles[g]); }
};

std::vector<UINT64> Tags(UINT kind, UINT stage, UINT first, UINT n) {
    std::vector<UINT64> out;
    for (UINT i = 0; i < n; ++i) out.push_back(Tag(kind, stage, first + i));
    return out;
}

// The range refreshes: the slots sent, by the view, sampler and constant-buffer rules, cut to the
// shadow's arrays however far the vendor's start and count reach.
TEST_F(CoreHooksTest, RangeRefreshesSendTheShadowsSlotsClippedToItsArrays) {
    constexpr UINT kAll = 0xFFFFFFFFu;
    struct Case {
        const char* name;
        UINT entry, start, count, views;
        UINT setFn, kind, stage;  // expected set-function and which shadow array
        UINT sentStart, sentCount;  // sentCount 0: no vendor call
    };
    const UINT ps = TDN_DEVICE_ENTRY(pfnPsSetShaderResources), vsSmp = TDN_DEVICE_ENTRY(pfnVsSetSamplers);
    const UINT psSmp = TDN_DEVICE_ENTRY(pfnPsSetSamplers), csSrv = TDN_DEVICE_ENTRY(pfnCsSetShaderResources);
    const UINT hsSrv = TDN_DEVICE_ENTRY(pfnHsSetShaderResources), gsSrv = TDN_DEVICE_ENTRY(pfnGsSetShaderResources);
    const UINT dsSmp = TDN_DEVICE_ENTRY(pfnDsSetSamplers);
    const Case cases[] = {
        {"pixel views 5 of 8, all", 2, 5, kAll, 8, ps, 1, kShadowStagePixel, 5, 3},
        {"pixel views 1..2", 2, 1, 2, 8, ps, 1, kShadowStagePixel, 1, 2},
        {"samplers 10 and 10", 4, 10, 10, 8, psSmp, 2, kShadowStagePixel, 10, 6},
        {"vertex samplers inside", 14, 3, 4, 8, vsSmp, 2, kShadowStageVertex, 3, 4},
        {"geometry views all from 0", 15, 0, kAll, 6, gsSrv, 1, kShadowStageGeometry, 0, 6},
        {"hull views", 26, 2, 1, 8, hsSrv, 1, kShadowStageHull, 2, 1},
        {"domain samplers all", 32, 0, kAll, 8, dsSmp, 2, kShadowStageDomain, 0, 16},
        {"compute views", 35, 7, kAll, 8, csSrv, 1, kShadowStageCompute, 7, 1},
        // Requests past what the shadow holds.
        {"all from past the views held", 2, 9, kAll, 8, ps, 1, kShadowStagePixel, 0, 0},
        {"views past the array", 2, 126, 10, 8, ps, 1, kShadowStagePixel, 126, 2},
        {"views starting beyond the array", 2, 128, 1, 8, ps, 1, kShadowStagePixel, 0, 0},
        {"views with a wrapping count", 2, 4, 0xFFFFFFF0u, 8, ps, 1, kShadowStagePixel, 4, 124},
        {"samplers starting beyond 16", 4, 16, 1, 8, psSmp, 2, kShadowStagePixel, 0, 0},
        {"samplers with a wrapping count", 4, 15, 0xFFFFFFFEu, 8, psSmp, 2, kShadowStagePixel, 15, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        Open(0xB0023, c.views);
        Range(c.entry, 1, c.start, c.count);
        std::vector<SetCall> want;
        if (c.sentCount) {
            want.push_back({c.setFn, Vendor(1), c.sentStart, c.sentCount, {}, {}});
            // Slots past the views set hold no view.
            for (UINT i = 0; i < c.sentCount; ++i) {
                const UINT slot = c.sentStart + i;
                want[0].items.push_back(c.kind == 1 && slot >= c.views ? 0 : Tag(c.kind, c.stage, slot));
            }
        }
        EXPECT_EQ(g_calls, want);
    }
}

// Constant buffers: slots start .. end-1 by the constant-buffer rule, with their ranges from the
// Direct3D 11.1 form on, only the buffers before it.
TEST_F(CoreHooksTest, ConstantBufferRefreshesFollowTheVendorsForm) {
    constexpr UINT kAll = 0xFFFFFFFFu;
    struct Case {
        const char* name;
        UINT entry, gpuInterface, start, count, stage, sentStart, sentCount;
    };
    const Case cases[] = {
        {"vertex, all of 4, 11.1", 1, 0xB0023, 0, kAll, kShadowStageVertex, 0, 4},
        {"pixel, 1..2, 11.1", 6, 0xB000F, 1, 2, kShadowStagePixel, 1, 2},
        {"geometry, all from 2, 11.0", 10, 0xB000A, 2, kAll, kShadowStageGeometry, 2, 2},
        {"hull past the slots", 29, 0xB0023, 13, 40, kShadowStageHull, 13, 2},
        {"domain, wrapping count", 33, 0xB0023, 3, 0xFFFFFFFEu, kShadowStageDomain, 3, 12},
        {"compute, start past the slots", 39, 0xB0023, 15, 1, kShadowStageCompute, 0, 0},
        {"compute, all from past the buffers", 39, 0xB0023, 6, kAll, kShadowStageCompute, 0, 0},
    };
    const UINT fns[kShadowStageCount] = {
        TDN_DEVICE_ENTRY(pfnVsSetConstantBuffers), TDN_DEVICE_ENTRY(pfnGsSetConstantBuffers),
        TDN_DEVICE_ENTRY(pfnPsSetConstantBuffers), TDN_DEVICE_ENTRY(pfnHsSetConstantBuffers),
        TDN_DEVICE_ENTRY(pfnDsSetConstantBuffers), TDN_DEVICE_ENTRY(pfnCsSetConstantBuffers)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        Open(c.gpuInterface);
        Range(c.entry, 0, c.start, c.count);
        std::vector<SetCall> want;
        if (c.sentCount) {
            SetCall w{fns[c.stage], Vendor(0), c.sentStart, c.sentCount, {}, {}};
            for (UINT i = 0; i < c.sentCount; ++i) {
                const UINT slot = c.sentStart + i;
                w.items.push_back(slot < 4 ? Tag(3, c.stage, slot) : 0);
                if (c.gpuInterface >= 0xB000F) w.extra.insert(w.extra.end(), {slot < 4 ? 16 * slot : 0, slot < 4 ? 64u : 0u});
            }
            want.push_back(w);
        }
        EXPECT_EQ(g_calls, want);
    }
}

// Vertex buffers and compute UAVs by the view rule on their own counts, with their strides,
// offsets and initial counts from the same slot.
TEST_F(CoreHooksTest, VertexBufferAndUavRefreshesCarryTheirSideArrays) {
    MgpuDevice10* d = Open(0xB0023, 8, 4, 5);
    const UINT64 uavs[3] = {0xA1, 0xA2, 0xA3};
    const UINT counts[3] = {7, 8, 9};
    ShadowSetCsUnorderedAccessViews(d->ShadowRecord(0), 2, 3, uavs, counts);
    Range(8, 0, 3, 0xFFFFFFFFu);
    Range(8, 0, 6, 0xFFFFFFFFu);  // past the five held: nothing
    Range(8, 0, 30, 8);           // cut at the 32 slots
    Range(36, 0, 3, 0xFFFFFFFFu);
    const std::vector<SetCall> want = {
        {TDN_DEVICE_ENTRY(pfnIaSetVertexBuffers), Vendor(0), 3, 2, Tags(4, 0, 3, 2), {16, 4, 16, 4}},
        {TDN_DEVICE_ENTRY(pfnIaSetVertexBuffers), Vendor(0), 30, 2, {0, 0}, {0, 0, 0, 0}},
        {TDN_DEVICE_ENTRY(pfnCsSetUnorderedAccessViews), Vendor(0), 3, 2, {0xA2, 0xA3}, {8, 9}},
    };
    EXPECT_EQ(g_calls, want);
}

// Shaders: with interfaces from Direct3D 11 on when the shadow holds class instances, the
// plain form otherwise; render targets with the slots to clear and, from 11 on, the UAVs.
TEST_F(CoreHooksTest, ShaderAndRenderTargetRefreshesFollowTheGpusInterface) {
    const UINT psIf = TDN_DEVICE_ENTRY(pfnPsSetShaderWithIfaces), ps = TDN_DEVICE_ENTRY(pfnPsSetShader);
    const UINT vs = TDN_DEVICE_ENTRY(pfnVsSetShader), rt = TDN_DEVICE_ENTRY(pfnSetRenderTargets);
    for (const UINT iface : {0xB000Au, 0xA0002u}) {
        SCOPED_TRACE(iface);
        Fresh();
        MgpuDevice10* d = Open(iface);
        d->GpuDeviceFuncs[1][rt] =
            iface >= 0xB000A ? reinterpret_cast<void*>(&Targets11) : reinterpret_cast<void*>(&Targets10);
        GpuShadowState* s = d->ShadowRecord(1);
        const UINT ifaces[2] = {4, 5};
        const D3D11DDIARG_POINTERDATA data[2] = {};
        ASSERT_TRUE(ShadowSetShader(s, kShadowStagePixel, 0x5A, 2, ifaces, data));
        ASSERT_TRUE(ShadowSetShader(s, kShadowStageVertex, 0x5B, 0, nullptr, nullptr));
        const UINT64 wide[3] = {0xB1, 0xB2, 0xB3}, narrow[1] = {0xC1}, om[2] = {0xD1, 0xD2};
        const UINT initial[2] = {11, 12};
        ShadowSetRenderTargets(s, wide, 3, 0, 0xE0, nullptr, nullptr, 0, 0, 0);
        ShadowSetRenderTargets(s, narrow, 1, 2, 0xE1, om, initial, 1, 2, 3);
        Single(3, 1);
        Single(5, 1);
        Single(17, 1);
        std::vector<SetCall> want;
        if (iface >= 0xB000A) {
            want.push_back({psIf, Vendor(1), 0, 2, {0x5A}, {4, 5}});
            want.push_back({vs, Vendor(1), 0, 0, {0x5B}, {}});
            want.push_back({rt, Vendor(1), 0, 1, {0xC1, 0xE1, 0xD1, 0xD2}, {2, 11, 12, 1, 2, 1, 3}});
        } else {
            want.push_back({ps, Vendor(1), 0, 0, {0x5A}, {}});
            want.push_back({vs, Vendor(1), 0, 0, {0x5B}, {}});
            want.push_back({rt, Vendor(1), 0, 1, {0xC1, 0xE1}, {2}});
        }
        EXPECT_EQ(g_calls, want);
    }
}

// The single-binding refreshes and the fixed arrays: what was last set, with the rest cleared.
TEST_F(CoreHooksTest, BindingRefreshesSendWhatWasLastSet) {
    MgpuDevice10* d = Open(0xB0023);
    GpuShadowState* s = d->ShadowRecord(0);
    s->InputLayout = 0x1A;
    s->BlendState = 0x2B;
    s->BlendFactor[3] = 0.5f * 4;
    s->SampleMask = 0xF0F0;
    D3D10_DDI_VIEWPORT vp[2] = {};
    vp[0].TopLeftX = 3;
    vp[1].TopLeftX = 9;
    ShadowSetViewports(s, 2, vp);
    Single(7, 0);
    Single(18, 0);
    Single(22, 0);
    Single(12, 0);  // the vendor offers no topology function here: nothing
    const std::vector<SetCall> want = {
        {TDN_DEVICE_ENTRY(pfnIaSetInputLayout), Vendor(0), 0, 0, {0x1A}, {}},
        {TDN_DEVICE_ENTRY(pfnSetBlendState), Vendor(0), 0, 0, {0x2B, 2}, {0xF0F0}},
        {TDN_DEVICE_ENTRY(pfnSetViewports), Vendor(0), 0, 2, {3, 9}, {14}},
    };
    EXPECT_EQ(g_calls, want);
    EXPECT_TRUE(Recorder::runtime.empty());  // nothing reaches the runtime
}

// Every ranged refresh over the edges of start and count: whatever the vendor asks, what it is
// sent lies inside the slots of that kind (ASan checks the reads behind it).
TEST_F(CoreHooksTest, EveryRangedRefreshStaysInsideItsSlotsOverTheEdgeValues) {
    const UINT edges[] = {0, 1, 5, 14, 15, 16, 31, 32, 63, 64, 127, 128, 129, 0x7FFFFFFFu, 0xFFFFFFF0u, 0xFFFFFFFEu,
                          0xFFFFFFFFu};
    MgpuDevice10* d = Open(0xB0023, 128, 15, 32);
    const UINT64 uavs[64] = {};
    ShadowSetCsUnorderedAccessViews(d->ShadowRecord(0), 0, 64, uavs, nullptr);
    auto bound = [](UINT entry) -> UINT {
        if (entry == TDN_DEVICE_ENTRY(pfnIaSetVertexBuffers)) return kShadowVertexBuffers;
        if (entry == TDN_DEVICE_ENTRY(pfnCsSetUnorderedAccessViews)) return kShadowUavs;
        for (UINT f : {TDN_DEVICE_ENTRY(pfnVsSetSamplers), TDN_DEVICE_ENTRY(pfnPsSetSamplers),
                       TDN_DEVICE_ENTRY(pfnGsSetSamplers), TDN_DEVICE_ENTRY(pfnHsSetSamplers),
                       TDN_DEVICE_ENTRY(pfnDsSetSamplers), TDN_DEVICE_ENTRY(pfnCsSetSamplers)})
            if (entry == f) return kShadowSamplers;
        for (UINT f : {TDN_DEVICE_ENTRY(pfnVsSetConstantBuffers), TDN_DEVICE_ENTRY(pfnPsSetConstantBuffers),
                       TDN_DEVICE_ENTRY(pfnGsSetConstantBuffers), TDN_DEVICE_ENTRY(pfnHsSetConstantBuffers),
                       TDN_DEVICE_ENTRY(pfnDsSetConstantBuffers), TDN_DEVICE_ENTRY(pfnCsSetConstantBuffers)})
            if (entry == f) return kShadowConstantBuffers;
        return kShadowShaderResources;
    };
    UINT sent = 0;
    for (UINT n = 1; n < 40; ++n) {
        if (n == 24 || n == 25 || n == 34) continue;
        for (UINT start : edges) {
            for (UINT count : edges) {
                g_calls.clear();
                reinterpret_cast<PFND3D10DDI_STATE_RANGE_CB>(d->HookedCoreLayerCallbacks[n])(Gpu(0), start, count);
                for (const SetCall& c : g_calls) {
                    if (c.count == 0 || c.entry == TDN_DEVICE_ENTRY(pfnSetViewports)) continue;
                    if (c.entry == TDN_DEVICE_ENTRY(pfnIaSetInputLayout) || c.entry == TDN_DEVICE_ENTRY(pfnSetBlendState))
                        continue;
                    ++sent;
                    EXPECT_LE(UINT64(c.start) + c.count, bound(c.entry)) << n << " " << start << " " << count;
                }
            }
        }
    }
    EXPECT_GT(sent, 0u);
}

// Under an EpMt worker the vendor asks for amortized processing from inside the entries the
// worker runs: none of its requests reaches the runtime from there, and each batch boundary after
// them makes exactly one runtime call, on the producing thread, however many were made.
TEST_F(CoreHooksTest, AmortizedRequestsOnTheEpMtWorkerBecomeOneCallPerBatchBoundary) {
    MgpuDevice10* d = Build(0xB0023);
    FillCallbackHooks(d, &args_);
    static std::atomic<bool> gate, done;
    static std::atomic<UINT> requests;
    static MgpuDevice10* device;
    device = d;
    const MtCommandHandler vendorEntry = [](void*, MtCommand*) {
        while (!gate.load()) std::this_thread::yield();
        const auto amortized =
            reinterpret_cast<PFND3D11DDI_PERFORM_AMORTIZED_PROCESSING_CB>(device->HookedCoreLayerCallbacks[34]);
        for (UINT i = 0; i < requests.load(); ++i) EXPECT_FALSE(amortized(D3D10DDI_HRTCORELAYER{device}));
        done = true;
    };
    const MtCommandHandler nop = [](void*, MtCommand*) {};
    MtWorkerThread* worker =
        MtWorkerThread::Create(4, 4096, 0, [](void* ctx) { EpMtIdleCallback(static_cast<MgpuDevice10*>(ctx)); }, d,
                               1000, 10);
    ASSERT_NE(worker, nullptr);
    d->EpMtQueue = worker;
    auto runtimeCalls = [] {
        UINT n = 0;
        for (const auto& c : Recorder::runtime) n += c.index == 34 ? 1 : 0;
        return n;
    };
    UINT expected = 0;
    for (const UINT n : {6u, 1u, 0u}) {
        SCOPED_TRACE(n);
        gate = false;
        done = false;
        requests = n;
        ASSERT_NE(worker->AllocCommand(vendorEntry, 16), nullptr);
        worker->FlushBatch();  // the worker holds the requests back until the boundary is past
        gate = true;
        for (int i = 0; i < 5000 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(done.load());
        EXPECT_EQ(runtimeCalls(), expected);
        ASSERT_NE(worker->AllocCommand(nop, 16), nullptr);
        worker->FlushBatch();
        expected += n ? 1 : 0;
        EXPECT_EQ(runtimeCalls(), expected);
        ASSERT_TRUE(worker->WaitIdle());
    }
    EXPECT_EQ(Recorder::runtime.back().handle, reinterpret_cast<void*>(0xC000));
    d->EpMtQueue = nullptr;
    MtWorkerThread::Destroy(worker);
}

// A refresh for a GPU whose vendor device is still pending opens that device first and is
// answered on it; a GPU whose shadow is off is not called.
TEST_F(CoreHooksTest, APendingGpuOpensBeforeItsRefresh) {
    adapter_.GpuMask = 0x1;
    MgpuDevice10* d = Build(0xB0023);
    ASSERT_EQ(d->PendingGpuMask, 0x2u);
    ASSERT_EQ(CreateGpuDevices(d, &args_), S_OK);
    FillCallbackHooks(d, &args_);
    ASSERT_EQ(d->GpuDeviceHandles[1], 0u);
    FillSetFunctions(d->GpuDeviceFuncs[1], true);
    d->ShadowStateEnabled[1] = 1;
    Fill(d->ShadowRecord(1), 8, 4, 4);
    Recorder::creates.clear();
    Range(2, 1, 5, 0xFFFFFFFFu);
    ASSERT_EQ(Recorder::creates.size(), 1u);
    EXPECT_EQ(Recorder::creates[0].gpu, 1u);
    ASSERT_NE(d->GpuDeviceHandles[1], 0u);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].device, Vendor(1));
    EXPECT_EQ(g_calls[0].items, Tags(1, kShadowStagePixel, 5, 3));

    g_calls.clear();
    d->ShadowStateEnabled[1] = 0;
    Range(2, 1, 0, 4);
    EXPECT_TRUE(g_calls.empty());
}

// Entry 41 marks a context made during the copy engine's creation as the copy engine's, only
// where its private data holds the flags word; 40 and 41 reach the runtime with its core layer.
TEST_F(CoreHooksTest, ContextCreationMarksTheCopyEngineOnlyInDataThatHoldsIt) {
    MgpuDevice10* d = Build(0xB0023);
    FillCallbackHooks(d, &args_);
    using Fn = HRESULT(APIENTRY*)(D3D10DDI_HRTCORELAYER, void*);
    const auto create = reinterpret_cast<Fn>(d->HookedCoreLayerCallbacks[41]);
    ASSERT_NE(create, nullptr);
    struct Case {
        const char* name;
        UINT flag, size;
        bool data;
        UINT word1;
    };
    const Case cases[] = {
        {"copy engine, 8 bytes", 1, 8, true, 0x10003},
        {"no copy engine", 0, 8, true, 0x3},
        {"copy engine, short data", 1, 7, true, 0x3},
        {"copy engine, no data", 1, 8, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder::runtime.clear();
        d->CopyEngineContextFlag = c.flag;
        UINT words[2] = {0x1, 0x3};
        D3DDDICB_CREATECONTEXTVIRTUAL context = {};
        context.pPrivateDriverData = c.data ? words : nullptr;
        context.PrivateDriverDataSize = c.size;
        EXPECT_EQ(create(Gpu(1), &context), HRESULT(0x100 + 41));
        if (c.data) {
            EXPECT_EQ(words[1], c.word1);
        }
        ASSERT_EQ(Recorder::runtime.size(), 1u);
        EXPECT_EQ(Recorder::runtime[0].handle, reinterpret_cast<void*>(0xC000));
        EXPECT_EQ(Recorder::runtime[0].arg, &context);
    }
    EXPECT_EQ(create(Gpu(0), nullptr), HRESULT(0x100 + 41));
}

}  // namespace
}  // namespace tdn
