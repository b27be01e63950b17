// The creation and destruction entries of the direct set through the module's export on a linked
// pair: each object reaches every GPU's driver with the description the runtime gave, in the
// layer's conversion, and goes from every GPU again; a failure on one GPU or of the heap leaves
// the runtime's handle memory null, releases what was made and is reported; the counter checks ask
// one GPU; resources with an extension header become the device's extension resources.
#include "../common/driver_key.h"
#include "extension_creation.h"

#include "d3d10/mgpu_device10.h"
#include "d3d10/state_objects10.h"
#include "ddi/d3d10umddi_states.h"
#include "ddi/d3d10umddi_wddm2.h"
#include "simgpu/simgpu.h"
#include "simkmd/adapter_info.h"
#include "simkmd/simkmd.h"
#include "simrt/machine.h"
#include "simrt/runtime.h"
#include "win32/machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// Registry value names of settings words 149 (the EpMt worker), 224 and 45.
constexpr char kEpMtEnable[] = "6806e76237dd26abc7e6d66cea995135f7f05469";
constexpr char kCounterInfoWord224[] = "12f52763fd12501103d753451287e0dab302c913";
constexpr char kExtensionResourceWord45[] = "9c8ab1cda0c6c047cbba567d20de88ec7a572c5c";

// The runtime's memory of one object: the pointer the driver keeps there, preset to a value no
// creation leaves.
struct HandleMemory {
    void* word = reinterpret_cast<void*>(uintptr_t(0x5A5A5A5A));
    template <typename H>
    H Handle() {
        H h{};
        h.pDrvPrivate = &word;
        return h;
    }
};

template <typename HRT>
HRT RuntimeHandle() {
    static int runtimeObject;
    HRT h{};
    h.handle = &runtimeObject;
    return h;
}

class CreateEntries : public testing::Test {
public:
    template <typename Fn>
    Fn Entry(unsigned slot) const {
        return reinterpret_cast<Fn>(const_cast<void*>(rt_->DeviceFuncEntry(slot)));
    }

protected:
    // The direct set on a linked pair at the interface, with registry words set.
    void Start(UINT iface, const std::vector<std::pair<const char*, const char*>>& words = {}) {
        machine_ = std::make_unique<simrt::Machine>();
        ASSERT_TRUE(machine_->Ready());
        tdnwin32::SetHostExecutable(u"C:\\Games\\AFR-FriendlyD3D.exe");
        simkmd::Install();
        simkmd::SetTopology(simkmd::LinkedTopology(2));
        tdntest::SetTdnText(kEpMtEnable, "0");
        for (const auto& w : words) tdntest::SetTdnText(w.first, w.second);
        simgpu::SetSupportedVersions({UINT64(iface) << 32});
        simrt::RuntimeOptions options;
        options.deviceInterface = iface;
        options.deviceVersion = 0;
        rt_ = std::make_unique<simrt::Runtime>(options);
        ASSERT_EQ(rt_->Start(), S_OK);
        simgpu::ClearLog();
    }
    void TearDown() override {
        if (rt_) {
            EXPECT_EQ(rt_->DestroyDevice(), S_OK);
            EXPECT_EQ(simgpu::LiveDevices(), 0u);
            rt_->CloseAdapter();
        }
        rt_.reset();
        machine_.reset();
    }
    D3D10DDI_HDEVICE Device() const { return rt_->Device(); }
    tdn::MgpuDevice10* Layer() const { return static_cast<tdn::MgpuDevice10*>(rt_->Device().pDrvPrivate); }
    // The errors the runtime received while `work` ran.
    std::vector<HRESULT> ErrorsOf(const std::function<void()>& work) {
        const size_t before = rt_->Errors().size();
        work();
        const std::vector<HRESULT> all = rt_->Errors();
        return std::vector<HRESULT>(all.begin() + std::ptrdiff_t(before), all.end());
    }
    // The description bytes GPU g's driver was given by its last call of `function`.
    static std::vector<uint8_t> LastData(const std::string& function, unsigned g) {
        std::vector<uint8_t> data;
        for (const simgpu::Call& c : simgpu::Log(g)) {
            if (c.function == function) data = c.data;
        }
        return data;
    }

    std::unique_ptr<simrt::Machine> machine_;
    std::unique_ptr<simrt::Runtime> rt_;
};

// --- one case per object kind ---------------------------------------------------------------------

constexpr UINT kVertexCode[] = {0x10040, 4, 0x11, 0x22};

// Makes the object into the handle memory and ends it again, through the slots of 11.1.
struct ObjectCase {
    const char* name;
    const char* created;    // the driver entry each GPU's creation reaches
    const char* destroyed;  // and each GPU's destroy
    const char* sized;      // the driver's size query before each GPU's creation
    bool everyGpu;          // made on both GPUs at once (a view is made where the policy needs it)
    std::function<void(CreateEntries&, D3D10DDI_HDEVICE, HandleMemory&)> create;
    std::function<void(CreateEntries&, D3D10DDI_HDEVICE, HandleMemory&)> destroy;
};

using ObjectStep = std::function<void(CreateEntries&, D3D10DDI_HDEVICE, HandleMemory&)>;

// The destroy entry of the slot, of its own handle type.
template <typename H>
ObjectStep DestroyBy(unsigned slot) {
    return [slot](CreateEntries& t, D3D10DDI_HDEVICE d, HandleMemory& m) {
        t.Entry<void(APIENTRY*)(D3D10DDI_HDEVICE, H)>(slot)(d, m.Handle<H>());
    };
}

class ObjectCases : public CreateEntries {
protected:
    // The texture the views are made of, made once per test.
    const simrt::Resource& Target() {
        if (!target_) target_ = rt_->CreateTexture2D(16, 16, DXGI_FORMAT_R8G8B8A8_UNORM, 0x28);
        return target_;
    }
    void TearDown() override {
        if (target_) rt_->DestroyResource(target_);
        CreateEntries::TearDown();
    }
    simrt::Resource target_;

    std::vector<ObjectCase> Cases() {
        static const D3D11_1_DDI_BLEND_DESC blend = {};
        static const D3D10_DDI_DEPTH_STENCIL_DESC depth = {1, 1, 2, 0, 0, 0, 0xFF, 0xFF, {}, {}};
        static const D3D11_1_DDI_RASTERIZER_DESC raster = {};
        static const D3D10_DDI_SAMPLER_DESC sampler = {};
        static const D3D10DDIARG_INPUT_ELEMENT_DESC element = {0, 0, DXGI_FORMAT_R32G32_FLOAT, D3D10_DDI_INPUT_PER_VERTEX_DATA, 0, 0};
        static const D3D10DDIARG_CREATEELEMENTLAYOUT layout = {&element, 1};
        static const D3D10DDIARG_CREATEQUERY query = {D3D10DDI_QUERY_EVENT, 0};
        return {
            {"blend", "CreateBlendState", "DestroyBlendState", "CalcPrivateBlendStateSize", true,
             [](CreateEntries& t, D3D10DDI_HDEVICE d, HandleMemory& m) {
                 t.Entry<PFND3D11_1DDI_CREATEBLENDSTATE>(74)(d, &blend, m.Handle<D3D10DDI_HBLENDSTATE>(),
                                                              RuntimeHandle<D3D10DDI_HRTBLENDSTATE>());
             },
             DestroyBy<D3D10DDI_HBLENDSTATE>(75)},
            {"depth-stencil", "CreateDepthStencilState", "DestroyDepthStencilState", "CalcPrivateDepthStencilStateSize", true,
             [](CreateEntries& t, D3D10DDI_HDEVICE d, HandleMemory& m) {
                 t.Entry<PFND3D10DDI_CREATEDEPTHSTENCILSTATE>(77)(d, &depth, m.Handle<D3D10DDI_HDEPTHSTENCILSTATE>(),
                                                                   RuntimeHandle<D3D10DDI_HRTDEPTHSTENCILSTATE>());
             },
             DestroyBy<D3D10DDI_HDEPTHSTENCILSTATE>(78)},
            {"rasterizer", "CreateRasterizerState", "DestroyRasterizerState", "CalcPrivateRasterizerStateSize", true,
             [](CreateEntries& t, D3D10DDI_HDEVICE d, HandleMemory& m) {
                 t.Entry<PFND3D11_1DDI_CREATERASTERIZERSTATE>(80)(d, &raster, m.Handle<D3D10DDI_HRASTERIZERSTATE>(),
                                                                   RuntimeHandle<D3D10DDI_HRTRASTERIZERSTATE>());
             },
             DestroyBy<D3D10DDI_HRASTERIZERSTATE>(81)},
            {"sampler", "CreateSampler", "DestroySampler", "CalcPrivateSamplerSize", true,
             [](CreateEntries& t, D3D10DDI_HDEVICE d, HandleMemory& m) {
                 t.Entry<PFND3D10DDI_CREATESAMPLER>(90)(d, &sampler, m.Handle<D3D10DDI_HSAMPLER>(),
                                                         RuntimeHandle<D3D10DDI_HRTSAMPLER>());
             },
             DestroyBy<D3D10DDI_HSAMPLER>(91)},
            {"element layout", "CreateElementLayout", "DestroyElementLayout", "CalcPrivateElementLayoutSize", true,
             [](CreateEntries& t, D3D10DDI_HDEVICE d, HandleMemory& m) {
                 t.Entry<PFND3D10DDI_CREATEELEMENTLAYOUT>(71)(d, &layout, m.Handle<D3D10DDI_HELEMENTLAYOUT>(),
                                                               RuntimeHandle<D3D10DDI_HRTELEMENTLAYOUT>());
             },
             DestroyBy<D3D10DDI_HELEMENTLAYOUT>(72)},
            {"vertex shader", "CreateVertexShader", "DestroyShader", "CalcPrivateShaderSize", true,
             [](CreateEntries& t, D3D10DDI_HDEVICE d, HandleMemory& m) {
                 const D3D11_1DDIARG_STAGE_IO_SIGNATURES signatures = {};
                 t.Entry<PFND3D11_1DDI_CREATEVERTEXSHADER>(83)(d, kVertexCode, m.Handle<D3D10DDI_HSHADER>(),
                                                                RuntimeHandle<D3D10DDI_HRTSHADER>(), &signatures);
             },
             DestroyBy<D3D10DDI_HSHADER>(88)},
            {"geometry shader with stream output", "CreateGeometryShaderWithStreamOutput", "DestroyShader",
             "CalcPrivateGeometryShaderWithStreamOutput", true,
             [](CreateEntries& t, D3D10DDI_HDEVICE d, HandleMemory& m) {
                 static const D3D11DDIARG_STREAM_OUTPUT_DECLARATION_ENTRY entry = {};
                 static const UINT stride = 16;
                 const D3D11DDIARG_CREATEGEOMETRYSHADERWITHSTREAMOUTPUT so = {kVertexCode, &entry, 1, &stride, 1, 0};
                 const D3D11_1DDIARG_STAGE_IO_SIGNATURES signatures = {};
                 t.Entry<PFND3D11_1DDI_CREATEGEOMETRYSHADERWITHSTREAMOUTPUT>(87)(
                     d, &so, m.Handle<D3D10DDI_HSHADER>(), RuntimeHandle<D3D10DDI_HRTSHADER>(), &signatures);
             },
             DestroyBy<D3D10DDI_HSHADER>(88)},
            {"hull shader", "CreateHullShader", "DestroyShader", "CalcPrivateTessellationShaderSize", true,
             [](CreateEntries& t, D3D10DDI_HDEVICE d, HandleMemory& m) {
                 const D3D11_1DDIARG_TESSELLATION_IO_SIGNATURES signatures = {};
                 t.Entry<PFND3D11_1DDI_CREATEHULLSHADER>(114)(d, kVertexCode, m.Handle<D3D10DDI_HSHADER>(),
                                                             RuntimeHandle<D3D10DDI_HRTSHADER>(), &signatures);
             },
             DestroyBy<D3D10DDI_HSHADER>(88)},
            {"compute shader", "CreateComputeShader", "DestroyShader", "CalcPrivateShaderSize", true,
             [](CreateEntries& t, D3D10DDI_HDEVICE d, HandleMemory& m) {
                 t.Entry<PFND3D11_1DDI_CREATECOMPUTESHADER>(131)(d, kVertexCode, m.Handle<D3D10DDI_HSHADER>(),
                                                                RuntimeHandle<D3D10DDI_HRTSHADER>());
             },
             DestroyBy<D3D10DDI_HSHADER>(88)},
            {"render-target view", "CreateRenderTargetView", "DestroyRenderTargetView",
             "CalcPrivateRenderTargetViewSize", false,
             [this](CreateEntries& t, D3D10DDI_HDEVICE d, HandleMemory& m) {
                 D3D10DDIARG_CREATERENDERTARGETVIEW a = {};
                 a.hDrvResource = Target().handle;
                 a.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
                 a.ResourceDimension = D3D10DDIRESOURCE_TEXTURE2D;
                 t.Entry<PFND3D10DDI_CREATERENDERTARGETVIEW>(65)(d, &a, m.Handle<D3D10DDI_HRENDERTARGETVIEW>(),
                                                                RuntimeHandle<D3D10DDI_HRTRENDERTARGETVIEW>());
             },
             DestroyBy<D3D10DDI_HRENDERTARGETVIEW>(66)},
            {"shader-resource view", "CreateShaderResourceView", "DestroyShaderResourceView",
             "CalcPrivateShaderResourceViewSize", false,
             [this](CreateEntries& t, D3D10DDI_HDEVICE d, HandleMemory& m) {
                 D3D11DDIARG_CREATESHADERRESOURCEVIEW a = {};
                 a.hDrvResource = Target().handle;
                 a.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
                 a.ResourceDimension = D3D10DDIRESOURCE_TEXTURE2D;
                 a.Tex2D.MipLevels = 1;
                 t.Entry<PFND3D11DDI_CREATESHADERRESOURCEVIEW>(62)(d, &a, m.Handle<D3D10DDI_HSHADERRESOURCEVIEW>(),
                                                                  RuntimeHandle<D3D10DDI_HRTSHADERRESOURCEVIEW>());
             },
             DestroyBy<D3D10DDI_HSHADERRESOURCEVIEW>(63)},
            {"query", "CreateQuery", "DestroyQuery", "CalcPrivateQuerySize", true,
             [](CreateEntries& t, D3D10DDI_HDEVICE d, HandleMemory& m) {
                 t.Entry<PFND3D10DDI_CREATEQUERY>(93)(d, &query, m.Handle<D3D10DDI_HQUERY>(),
                                                       RuntimeHandle<D3D10DDI_HRTQUERY>());
             },
             DestroyBy<D3D10DDI_HQUERY>(94)},
        };
    }
};

// Every object kind is made on both GPUs of the pair, kept in the handle memory, and goes from
// both GPUs again with the handle memory cleared.
TEST_F(ObjectCases, EachObjectReachesBothGpusAndGoesAgain) {
    Start(0xB000F);
    ASSERT_TRUE(Target());
    for (const ObjectCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        simgpu::ClearLog();
        HandleMemory m;
        EXPECT_TRUE(ErrorsOf([&] { c.create(*this, Device(), m); }).empty());
        ASSERT_NE(m.word, nullptr);
        EXPECT_GE(simgpu::CallCount(c.created), 1u);
        for (unsigned g = 0; g < 2; ++g) {
            if (c.everyGpu) {
                EXPECT_EQ(simgpu::CallCount(c.created, int(g)), 1u) << "GPU " << g;
            }
            EXPECT_EQ(simgpu::CallCount(c.destroyed, int(g)), 0u) << "GPU " << g;
        }
        c.destroy(*this, Device(), m);
        EXPECT_EQ(m.word, nullptr);
        for (unsigned g = 0; g < 2; ++g) {
            EXPECT_EQ(simgpu::CallCount(c.destroyed, int(g)), simgpu::CallCount(c.created, int(g))) << "GPU " << g;
        }
    }
}

// A creation GPU 1's driver cannot size (for a view, the first GPU it is made on) leaves the
// handle memory null and what the other GPU made destroyed; the runtime hears of it once.
TEST_F(ObjectCases, AFailureOnOneGpuLeavesNothingBehind) {
    Start(0xB000F);
    ASSERT_TRUE(Target());
    for (const ObjectCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        simgpu::ClearLog();
        simgpu::FailCall(c.sized, 0, 1, c.everyGpu ? 1 : simgpu::kAnyGpu);
        HandleMemory m;
        const std::vector<HRESULT> errors = ErrorsOf([&] { c.create(*this, Device(), m); });
        simgpu::ClearFailures();
        EXPECT_EQ(m.word, nullptr);
        EXPECT_EQ(errors.size(), 1u);
        for (unsigned g = 0; g < 2; ++g) {
            EXPECT_EQ(simgpu::CallCount(c.created, int(g)), simgpu::CallCount(c.destroyed, int(g))) << "GPU " << g;
        }
        if (c.everyGpu) {
            EXPECT_EQ(simgpu::CallCount(c.created, 0), 1u);
            EXPECT_EQ(simgpu::CallCount(c.created, 1), 0u);
        }
    }
}

// Without memory for the object itself nothing reaches a driver, the handle memory is null and
// the runtime hears E_OUTOFMEMORY.
TEST_F(ObjectCases, NoMemoryForTheObjectIsReported) {
    Start(0xB000F);
    ASSERT_TRUE(Target());
    for (const ObjectCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        simgpu::ClearLog();
        HandleMemory m;
        const std::vector<HRESULT> errors = ErrorsOf([&] {
            tdnwin32::FailHeapAlloc(0, 1);
            c.create(*this, Device(), m);
        });
        EXPECT_EQ(m.word, nullptr);
        EXPECT_EQ(errors, std::vector<HRESULT>{E_OUTOFMEMORY});
        EXPECT_EQ(simgpu::CallCount(c.created), 0u);
    }
}

// --- the descriptions each GPU's driver receives ----------------------------------------------------

struct BlendTarget {
    UINT enable, src, mask;
};

// Target i of the driver's blend description, in the form its size tells.
BlendTarget TargetOf(const std::vector<uint8_t>& data, unsigned i) {
    if (data.size() == sizeof(D3D10_DDI_BLEND_DESC)) {
        D3D10_DDI_BLEND_DESC d;
        std::memcpy(&d, data.data(), sizeof d);
        return {UINT(d.BlendEnable[i]), d.SrcBlend, d.RenderTargetWriteMask[i]};
    }
    if (data.size() == sizeof(D3D11_1_DDI_BLEND_DESC)) {
        D3D11_1_DDI_BLEND_DESC d;
        std::memcpy(&d, data.data(), sizeof d);
        return {UINT(d.RenderTarget[i].BlendEnable), d.RenderTarget[i].SrcBlend, d.RenderTarget[i].RenderTargetWriteMask};
    }
    ADD_FAILURE() << "a blend description of " << data.size() << " bytes";
    return {};
}

// The 10.0 form's one set of factors serves every target; each target keeps its own enable and
// write mask.
TEST_F(CreateEntries, TheSharedBlendFactorsReachEveryTarget) {
    Start(0xA0001);
    D3D10_DDI_BLEND_DESC desc = {};
    desc.BlendEnable[0] = 1;
    desc.SrcBlend = 5;
    desc.RenderTargetWriteMask[0] = 0xF;
    desc.RenderTargetWriteMask[1] = 0x3;
    HandleMemory m;
    Entry<PFND3D10DDI_CREATEBLENDSTATE>(74)(Device(), &desc, m.Handle<D3D10DDI_HBLENDSTATE>(),
                                             RuntimeHandle<D3D10DDI_HRTBLENDSTATE>());
    ASSERT_NE(m.word, nullptr);
    // The kept description the setters bind, one record per target.
    tdn::LayerBlendDesc kept;
    std::memcpy(&kept, static_cast<tdn::MgpuBlendState*>(m.word)->Body.Desc, sizeof kept);
    EXPECT_EQ(kept.Targets[0].BlendEnable, 1u);
    EXPECT_EQ(kept.Targets[1].BlendEnable, 0u);
    for (const tdn::LayerBlendTarget& t : kept.Targets) EXPECT_EQ(t.SrcBlend, 5u);
    EXPECT_EQ(kept.Targets[0].RenderTargetWriteMask, 0xFu);
    EXPECT_EQ(kept.Targets[1].RenderTargetWriteMask, 0x3u);
    EXPECT_EQ(kept.IndependentBlendEnable, 0u);
    for (unsigned g = 0; g < 2; ++g) {
        const std::vector<uint8_t> data = LastData("CreateBlendState", g);
        const BlendTarget t0 = TargetOf(data, 0), t1 = TargetOf(data, 1);
        EXPECT_EQ(t0.enable, 1u);
        EXPECT_EQ(t1.enable, 0u);
        EXPECT_EQ(t0.src, 5u);
        EXPECT_EQ(t1.src, 5u);
        EXPECT_EQ(t0.mask, 0xFu);
        EXPECT_EQ(t1.mask, 0x3u);
    }
    Entry<PFND3D10DDI_DESTROYBLENDSTATE>(75)(Device(), m.Handle<D3D10DDI_HBLENDSTATE>());
}

// The 11.1 form keeps each target's logic operation.
TEST_F(CreateEntries, TheLogicOperationOfEachTargetIsKept) {
    Start(0xB000F);
    D3D11_1_DDI_BLEND_DESC desc = {};
    desc.IndependentBlendEnable = 1;
    desc.RenderTarget[2].LogicOpEnable = 1;
    desc.RenderTarget[2].LogicOp = 7;
    HandleMemory m;
    Entry<PFND3D11_1DDI_CREATEBLENDSTATE>(74)(Device(), &desc, m.Handle<D3D10DDI_HBLENDSTATE>(),
                                               RuntimeHandle<D3D10DDI_HRTBLENDSTATE>());
    for (unsigned g = 0; g < 2; ++g) {
        const std::vector<uint8_t> data = LastData("CreateBlendState", g);
        ASSERT_EQ(data.size(), sizeof desc);
        D3D11_1_DDI_BLEND_DESC got;
        std::memcpy(&got, data.data(), sizeof got);
        EXPECT_EQ(got.IndependentBlendEnable, 1);
        EXPECT_EQ(got.RenderTarget[2].LogicOpEnable, 1);
        EXPECT_EQ(got.RenderTarget[2].LogicOp, 7u);
        EXPECT_EQ(got.RenderTarget[1].LogicOp, 0u);
    }
    Entry<PFND3D10DDI_DESTROYBLENDSTATE>(75)(Device(), m.Handle<D3D10DDI_HBLENDSTATE>());
}

// The depth-stencil state keeps the description the setters bind: only a DepthWriteMask of 1
// writes depth.
TEST_F(CreateEntries, OnlyAWriteMaskOfOneWritesDepth) {
    Start(0xB000F);
    struct Case {
        UINT mask, written;
    };
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{2, 0}, Case{0xFFFFFFFF, 0}}) {
        SCOPED_TRACE(c.mask);
        D3D10_DDI_DEPTH_STENCIL_DESC desc = {};
        desc.DepthEnable = 1;
        desc.DepthWriteMask = c.mask;
        desc.DepthFunc = 4;
        desc.StencilWriteMask = 0x0F;
        HandleMemory m;
        Entry<PFND3D10DDI_CREATEDEPTHSTENCILSTATE>(77)(Device(), &desc, m.Handle<D3D10DDI_HDEPTHSTENCILSTATE>(),
                                                        RuntimeHandle<D3D10DDI_HRTDEPTHSTENCILSTATE>());
        ASSERT_NE(m.word, nullptr);
        D3D10_DDI_DEPTH_STENCIL_DESC kept;
        std::memcpy(&kept, static_cast<tdn::MgpuDepthStencilState*>(m.word)->Body.Desc, sizeof kept);
        EXPECT_EQ(kept.DepthWriteMask, c.written);
        EXPECT_EQ(kept.DepthFunc, 4u);
        EXPECT_EQ(kept.StencilWriteMask, 0x0F);
        Entry<PFND3D10DDI_DESTROYDEPTHSTENCILSTATE>(78)(Device(), m.Handle<D3D10DDI_HDEPTHSTENCILSTATE>());
    }
}

// The 10.0 rasterizer form has no forced sample count; the 11.1 form's reaches the drivers.
TEST_F(CreateEntries, TheForcedSampleCountComesWithTheElevenOneForm) {
    Start(0xB000F);
    D3D11_1_DDI_RASTERIZER_DESC desc = {};
    desc.FillMode = 3;
    desc.CullMode = 2;
    desc.ForcedSampleCount = 4;
    HandleMemory m;
    Entry<PFND3D11_1DDI_CREATERASTERIZERSTATE>(80)(Device(), &desc, m.Handle<D3D10DDI_HRASTERIZERSTATE>(),
                                                    RuntimeHandle<D3D10DDI_HRTRASTERIZERSTATE>());
    for (unsigned g = 0; g < 2; ++g) {
        const std::vector<uint8_t> data = LastData("CreateRasterizerState", g);
        ASSERT_GE(data.size(), sizeof desc);
        D3D11_1_DDI_RASTERIZER_DESC got;
        std::memcpy(&got, data.data(), sizeof got);
        EXPECT_EQ(got.FillMode, 3u);
        EXPECT_EQ(got.CullMode, 2u);
        EXPECT_EQ(got.ForcedSampleCount, 4u);
    }
    Entry<PFND3D10DDI_DESTROYRASTERIZERSTATE>(81)(Device(), m.Handle<D3D10DDI_HRASTERIZERSTATE>());
}

// From WDDM 2.0 the rasterizer description keeps the twelfth word, the conservative mode.
TEST_F(CreateEntries, TheConservativeModeComesWithTheWddm2Form) {
    Start(0xB0020);
    D3DWDDM2_0DDI_RASTERIZER_DESC desc = {};
    desc.CullMode = 3;
    desc.ForcedSampleCount = 2;
    desc.ConservativeRasterizationMode = 1;
    HandleMemory m;
    Entry<PFND3DWDDM2_0DDI_CREATERASTERIZERSTATE>(80)(Device(), &desc, m.Handle<D3D10DDI_HRASTERIZERSTATE>(),
                                                       RuntimeHandle<D3D10DDI_HRTRASTERIZERSTATE>());
    ASSERT_NE(m.word, nullptr);
    D3DWDDM2_0DDI_RASTERIZER_DESC kept;
    std::memcpy(&kept, static_cast<tdn::MgpuRasterizerState*>(m.word)->Body.Desc, sizeof kept);
    EXPECT_EQ(kept.CullMode, 3u);
    EXPECT_EQ(kept.ForcedSampleCount, 2u);
    EXPECT_EQ(kept.ConservativeRasterizationMode, 1u);
    for (unsigned g = 0; g < 2; ++g) EXPECT_EQ(LastData("CreateRasterizerState", g).size(), sizeof desc);
    Entry<PFND3D10DDI_DESTROYRASTERIZERSTATE>(81)(Device(), m.Handle<D3D10DDI_HRASTERIZERSTATE>());
}

// A layout of up to 32 elements is made; the runtime's count above that is refused before it
// could overrun the conversion's room.
TEST_F(CreateEntries, ElementCountsAboveTheRoomAreRefused) {
    Start(0xB000F);
    std::vector<D3D10DDIARG_INPUT_ELEMENT_DESC> elements(40);
    for (UINT i = 0; i < elements.size(); ++i) {
        elements[i] = {0, 4 * i, DXGI_FORMAT_R32_FLOAT, D3D10_DDI_INPUT_PER_VERTEX_DATA, 0, i};
    }
    struct Case {
        UINT count;
        bool made;
    };
    for (const Case c : {Case{0, true}, Case{1, true}, Case{32, true}, Case{33, false}, Case{0xFFFFFFFF, false}}) {
        SCOPED_TRACE(c.count);
        simgpu::ClearLog();
        const D3D10DDIARG_CREATEELEMENTLAYOUT args = {elements.data(), c.count};
        HandleMemory m;
        const std::vector<HRESULT> errors = ErrorsOf([&] {
            Entry<PFND3D10DDI_CREATEELEMENTLAYOUT>(71)(Device(), &args, m.Handle<D3D10DDI_HELEMENTLAYOUT>(),
                                                       RuntimeHandle<D3D10DDI_HRTELEMENTLAYOUT>());
        });
        EXPECT_EQ(m.word != nullptr, c.made);
        EXPECT_EQ(simgpu::CallCount("CreateElementLayout"), c.made ? 2u : 0u);
        EXPECT_EQ(errors, c.made ? std::vector<HRESULT>{} : std::vector<HRESULT>{E_INVALIDARG});
        if (c.made && c.count == 32) {
            const std::vector<uint8_t> data = LastData("CreateElementLayout", 1);
            EXPECT_EQ(data.size(), sizeof(D3D10DDIARG_CREATEELEMENTLAYOUT));
        }
        Entry<PFND3D10DDI_DESTROYELEMENTLAYOUT>(72)(Device(), m.Handle<D3D10DDI_HELEMENTLAYOUT>());
    }
}

// --- the counter checks ------------------------------------------------------------------------------

// One GPU is asked; with word 224 at 1 the device-dependent counters are hidden.
TEST_F(CreateEntries, CounterInfoIsAskedOfOneGpu) {
    for (const char* word : {"0", "1"}) {
        SCOPED_TRACE(word);
        Start(0xB000F, {{kCounterInfoWord224, word}});
        D3D10DDI_COUNTER_INFO info = {};
        info.LastDeviceDependentCounter = D3D10DDI_QUERY(D3D10DDI_COUNTER_DEVICE_DEPENDENT_0 + 5);
        info.NumSimultaneousCounters = 3;
        Entry<PFND3D10DDI_CHECKCOUNTERINFO>(97)(Device(), &info);
        EXPECT_EQ(simgpu::CallCount("CheckCounterInfo", 0), 1u);
        EXPECT_EQ(simgpu::CallCount("CheckCounterInfo", 1), 0u);
        EXPECT_EQ(UINT(info.LastDeviceDependentCounter),
                  word[0] == '1' ? 0u : UINT(D3D10DDI_COUNTER_DEVICE_DEPENDENT_0) + 5);
        EXPECT_EQ(info.NumSimultaneousCounters, 3u);
        char name[16] = {};
        UINT nameLength = sizeof name;
        Entry<PFND3D10DDI_CHECKCOUNTER>(98)(Device(), D3D10DDI_COUNTER_DEVICE_DEPENDENT_0, nullptr, nullptr, name,
                                            &nameLength, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(simgpu::CallCount("CheckCounter", 0), 1u);
        EXPECT_EQ(simgpu::CallCount("CheckCounter", 1), 0u);
        TearDown();
    }
}

// --- resources ---------------------------------------------------------------------------------------

// A failed open reports the open's own result and leaves the handle memory null.
TEST_F(CreateEntries, AFailedOpenReportsTheOpensResult) {
    Start(0xB000F);
    const D3D10DDIARG_OPENRESOURCE args = {};
    HandleMemory m;
    const std::vector<HRESULT> errors = ErrorsOf([&] {
        Entry<PFND3D10DDI_OPENRESOURCE>(59)(Device(), &args, m.Handle<D3D10DDI_HRESOURCE>(),
                                            RuntimeHandle<D3D10DDI_HRTRESOURCE>());
    });
    EXPECT_EQ(m.word, nullptr);
    EXPECT_EQ(errors, std::vector<HRESULT>{E_INVALIDARG});
}

using tdntest::ExtensionCreation;

// A staging buffer with read-write access whose initial data begins with the tag becomes the
// device's first extension resource; the reply names a tagged 32-byte command block.
TEST_F(CreateEntries, AnExtensionCreationRepliesWithItsCommandBlock) {
    Start(0xB000F);
    ExtensionCreation first(24), second(0);
    simrt::Resource a = rt_->CreateResource(first.args);
    ASSERT_TRUE(a);
    EXPECT_EQ(first.reply[0], 9u);
    EXPECT_EQ(first.reply[1] >> 32, 32u);
    EXPECT_EQ(first.reply[1] & 0xFFFFFFFFu, 0x22222222u);
    ASSERT_NE(first.reply[2], 0u);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(first.reply[2]), "QELX", 4), 0);
    void* objectA = *static_cast<void**>(a.handle.pDrvPrivate);
    EXPECT_EQ(Layer()->ExtResource0, objectA);

    simrt::Resource b = rt_->CreateResource(second.args);
    ASSERT_TRUE(b);
    EXPECT_EQ(Layer()->ExtResource1, *static_cast<void**>(b.handle.pDrvPrivate));
    rt_->DestroyResource(a);
    EXPECT_EQ(Layer()->ExtResource0, nullptr);
    EXPECT_NE(Layer()->ExtResource1, nullptr);
    rt_->DestroyResource(b);
    EXPECT_EQ(Layer()->ExtResource1, nullptr);
}

// A header that is not an extension request makes an ordinary resource with its initial data;
// nothing is replied.
TEST_F(CreateEntries, OtherTaggedCreationsAreOrdinaryResources) {
    Start(0xB000F);
    struct Case {
        const char* name;
        ExtensionCreation creation;
    };
    Case cases[] = {
        {"data size 16", ExtensionCreation(16)},
        {"a 2D texture", ExtensionCreation(24, D3D10_DDI_USAGE_STAGING, 0, D3D10DDIRESOURCE_TEXTURE2D, 256)},
        {"a row pitch", ExtensionCreation(24, D3D10_DDI_USAGE_STAGING, 0, D3D10DDIRESOURCE_BUFFER, 4)},
        {"default usage without unordered access", ExtensionCreation(24, D3D10_DDI_USAGE_DEFAULT)},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        simrt::Resource r = rt_->CreateResource(c.creation.args);
        ASSERT_TRUE(r);
        EXPECT_EQ(c.creation.reply[0], 0u);
        EXPECT_EQ(c.creation.reply[2], 0u);
        EXPECT_EQ(Layer()->ExtResource0, nullptr);
        rt_->DestroyResource(r);
    }
}

// With word 45 off an extension request makes nothing and is reported as out of memory.
TEST_F(CreateEntries, ExtensionResourcesCanBeSwitchedOff) {
    Start(0xB000F, {{kExtensionResourceWord45, "0"}});
    ExtensionCreation c(24);
    simgpu::ClearLog();
    simrt::Resource r = rt_->CreateResource(c.args);
    EXPECT_FALSE(r);
    EXPECT_EQ(r.hr, E_OUTOFMEMORY);
    EXPECT_EQ(simgpu::CallCount("CreateResource"), 0u);
    EXPECT_EQ(Layer()->ExtResource0, nullptr);
}

}  // namespace
