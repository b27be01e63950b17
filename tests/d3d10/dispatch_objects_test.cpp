// What the per-GPU operations leave behind: the GPU's shadow state on both routes, the objects
// created on one GPU in its interface's form, and queries read on the GPUs' timelines.
#include "dispatch_fixture.h"

#include "adapter/qop_service_table.h"
#include "core/qop_device.h"
#include "policy/base_policy.h"
#include "simgpu/queries.h"
#include "d3d10/format_translator.h"
#include "ddi/d3d10umddi_states.h"
#include "simgpu/calls.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace d3d10test {
namespace {

using namespace tdn;
using namespace std::chrono_literals;

// --- shadow state -------------------------------------------------------------------------------

class DispatchShadow : public DispatchFixture {
protected:
    // One script of state changes on both GPUs; objects are doubles with per-GPU handles.
    void RunScript() {
        // A handle tells both the object and the GPU: the blend state is 0xB0 on GPU 0 and 0xB1 on
        // GPU 1, so a mix-up shows in the value.
        ObjectDouble blend{{0xB0, 0xB1}}, depth{{0xD0, 0xD1}}, raster{{0xE0, 0xE1}}, sampler{{0x50, 0x51}};
        ObjectDouble view{{0x70, 0x71}}, buffer{{0x90, 0x91}};
        const D3D10_DDI_VIEWPORT viewports[2] = {{0, 0, 64, 32, 0, 1}, {8, 8, 16, 16, 0, 1}};
        const D3D10_DDI_RECT rect = {1, 2, 3, 4};
        const float factor[4] = {0.25f, 0.5f, 0.75f, 1.0f};
        void* samplers[2] = {&sampler, nullptr};
        void* views[3] = {&view, nullptr, &view};
        void* buffers[1] = {&buffer};
        const UINT strides[1] = {32}, offsets[1] = {8};
        // One target and one unordered-access view share the Views array: slot 0 is the target and
        // slot 1 the view, whose initial count sits at the same index.
        MgpuRenderTargetsRecord targets = {};
        targets.Views[0] = &view;
        targets.Views[1] = &view;
        targets.RenderTargetCount = 1;
        targets.UavCount = 1;
        targets.InitialCounts[1] = 7;
        MgpuStreamOutRecord so = {};
        so.Targets[0] = {&buffer, 12};
        so.Count = 1;
        MgpuStageState stage = {};
        // Slot 1 is filled because the constant-buffer call below names start 1 and count 1; the
        // range is 48 constants from constant 16.
        stage.ConstantBuffers[1] = &buffer;
        stage.FirstConstants[1] = 16;
        stage.NumConstants[1] = 48;
        ShaderDouble shader;
        // A shader's handles are set in GpuHandles, inherited from MgpuShader, and not in a
        // Handles array as with the other doubles.
        shader.GpuHandles[0] = 0x5A0;
        shader.GpuHandles[1] = 0x5A1;
        const GpuIndexBufferRecord10 index = {&buffer, DxgiFormatToDdiFormat(DXGI_FORMAT_R32_UINT), 20, 0};
        // Pretends that 3 slots were bound before, so binding 1 target leaves 2 further slots to
        // clear or update.
        device_->CurrentStateBlock->TargetBindingCount = 3;
        for (UINT g = 0; g < 2; ++g) {
            const MgpuRectsRecord vp = {2, viewports, 0}, sc = {1, &rect, 0};
            const MgpuBlendRecord b = {&blend, factor, 0xFF};
            const MgpuDepthStencilRecord d = {&depth, 3};
            void* r = &raster;
            void* layout = nullptr;
            const MgpuSlotsRecord s = {samplers, 2}, v = {views, 3};
            const MgpuVertexBuffersRecord vb = {buffers, strides, offsets, nullptr, 1};
            device_->SetViewportsOnGpu(g, &vp);
            device_->SetScissorRectsOnGpu(g, &sc);
            device_->SetBlendStateOnGpu(g, &b);
            device_->SetDepthStencilStateOnGpu(g, &d);
            device_->SetRasterizerStateOnGpu(g, &r);
            device_->SetInputLayoutOnGpu(g, &layout);
            device_->SetSamplersOnGpu(g, 2, 1, &s);
            device_->SetShaderResourcesOnGpu(g, 0, 4, &v);
            device_->SetShaderOnGpu(g, 2, &shader);
            device_->SetRenderTargetsOnGpu(g, &targets, 0);
            device_->SetIndexBufferOnGpu(g, &index);
            device_->SetVertexBuffersOnGpu(g, 2, &vb);
            device_->SetTopologyOnGpu(g, 4);
            device_->SetConstantBuffersOnGpu(g, 2, 1, 1, TRUE, &stage);
            device_->SetStreamOutputTargetsOnGpu(g, &so);
        }
        // The callers read the shadow states next, so queued commands have to be finished first.
        Drain();
    }
};

// Runs one script without workers and then with 2, and demands the same shadow bytes. The field
// checks in between make sure that the first result is right, as two equal but wrong states would
// also compare equal.
TEST_F(DispatchShadow, AScriptLeavesTheSameShadowDirectAndQueued) {
    static GpuShadowState direct[2];
    Build({.interfaces = {0xA0002, 0xB0020}});
    RunScript();
    // Copied out because the states belong to the device, which is destroyed before the second
    // run.
    std::memcpy(direct, device_->ShadowStates, sizeof direct);
    EXPECT_EQ(direct[1].ViewportCount, 2u);
    EXPECT_EQ(direct[1].Viewports[1].TopLeftX, 8.0f);
    EXPECT_EQ(direct[1].BlendState, 0xB1u);
    EXPECT_EQ(direct[0].Stages[kShadowSlotPixel].Samplers[1], 0x50u);
    EXPECT_EQ(direct[1].Stages[kShadowSlotPixel].Shader, 0x5A1u);
    EXPECT_EQ(direct[1].Stages[kShadowSlotPixel].ConstantBuffers[1].ConstantCount, 48u);
    // GPU 0 cannot be given the range of 16 and 48, so its shadow must record the whole 4096
    // constants instead.
    EXPECT_EQ(direct[0].Stages[kShadowSlotPixel].ConstantBuffers[1].ConstantCount, 4096u) << "the 10.1 form has no ranges";
    // The script passed the layer's code for the format; the shadow must hold the DXGI value.
    EXPECT_EQ(direct[1].IndexFormat, UINT(DXGI_FORMAT_R32_UINT));
    EXPECT_EQ(direct[1].OmUavs[1], 0x71u);
    // The earlier width of 3 less 1 target gives 2 slots updated, although just one view was
    // given; the other slot is unbound by the same call.
    EXPECT_EQ(direct[1].OmUavUpdated, 2u);
    EXPECT_EQ(direct[0].OmUavCount, 0u) << "the 10.1 form binds no UAVs";
    EXPECT_EQ(direct[0].RenderTargets[1], 0u) << "slots past the targets are cleared";
    DestroyDevice();
    // SetUp is called by hand to reset the simulator and the runtime errors, so the second run
    // starts from the same state as the first.
    DispatchFixture::SetUp();
    Build({.interfaces = {0xA0002, 0xB0020}, .workers = 2});
    RunScript();
    for (UINT g = 0; g < 2; ++g) {
        // A byte comparison covers every field, those without a check above included, and any
        // padding as well. A new field has to be written alike on both routes.
        EXPECT_EQ(std::memcmp(&direct[g], &device_->ShadowStates[g], sizeof(GpuShadowState)), 0) << "GPU " << g;
    }
}

// With the shadow turned off, the driver calls must still be made while the states stay all zero.
TEST_F(DispatchShadow, AGpuWhoseShadowIsOffGetsTheCallsAndNoRecord) {
    static const GpuShadowState untouched = {};
    Build({.interfaces = {0xA0002, 0xB0020}, .workers = 2, .shadow = false});
    RunScript();
    EXPECT_EQ(simgpu::CallCount("SetViewports", 0), 1u);
    EXPECT_EQ(simgpu::CallCount("SetViewports", 1), 1u);
    for (UINT g = 0; g < 2; ++g) EXPECT_EQ(std::memcmp(&untouched, &device_->ShadowStates[g], sizeof untouched), 0);
}

TEST_F(DispatchShadow, RecordsAsEachHandlerSays) {
    Build({.interfaces = {0xA0002}});
    ObjectDouble view{{0x70}};
    MgpuRenderTargetsRecord targets = {};
    for (UINT i = 0; i < 5; ++i) targets.Views[i] = &view;
    targets.RenderTargetCount = 5;
    device_->SetRenderTargetsOnGpu(0, &targets, 0);
    // Set by hand to the 5 slots just bound, so the second call knows that slots 2 to 4 need
    // clearing.
    device_->CurrentStateBlock->TargetBindingCount = 5;
    targets.RenderTargetCount = 2;
    device_->SetRenderTargetsOnGpu(0, &targets, 0);
    const GpuShadowState& s = device_->ShadowStates[0];
    EXPECT_EQ(s.RenderTargetCount, 2u);
    // The high mark keeps the widest binding, 5, while the count follows the latest one, 2.
    EXPECT_EQ(s.RenderTargetHigh, 5u);
    for (UINT slot = 2; slot < 5; ++slot) EXPECT_EQ(s.RenderTargets[slot], 0u) << slot;

    ObjectDouble buffer{{0x90}};
    MgpuStageState stage = {};
    // Both slots hold the same buffer and are bound without ranges, so the recorded count must be
    // 4096 for them.
    stage.ConstantBuffers[3] = stage.ConstantBuffers[4] = &buffer;
    device_->SetConstantBuffersOnGpu(0, 0, 3, 2, FALSE, &stage);
    const ShadowStage& vs = s.Stages[kShadowSlotVertex];
    EXPECT_EQ(vs.ConstantBuffers[3].ConstantCount, 4096u);
    EXPECT_EQ(vs.ConstantBuffers[4].Buffer, 0x90u);
    // The mark is one past the last slot written: start 3 plus count 2 is 5.
    EXPECT_EQ(vs.ConstantBufferHigh, 5u);

    D3D10_DDI_VIEWPORT viewports[16] = {};
    // Widths run from 1 to 16, so slot 15 must show 16; this fills the shadow's viewport array
    // exactly.
    for (UINT i = 0; i < 16; ++i) viewports[i].Width = float(i + 1);
    const MgpuRectsRecord all = {16, viewports, 0};
    device_->SetViewportsOnGpu(0, &all);
    EXPECT_EQ(s.ViewportCount, 16u);
    EXPECT_EQ(s.Viewports[15].Width, 16.0f);

    // Stages 3-5 do not exist on a 10.1 GPU: no call and no record.
    void* samplers[1] = {&buffer};
    // The buffer double serves as a sampler here; what matters is that its handle is not 0, or the
    // check of the shadow below would prove nothing.
    const MgpuSlotsRecord one = {samplers, 1};
    simgpu::ClearLog();
    device_->SetSamplersOnGpu(0, 4, 0, &one);
    EXPECT_TRUE(Calls(0).empty());
    EXPECT_EQ(s.Stages[kShadowSlotDomain].Samplers[0], 0u);

    // A destroy of no block still reaches the vendor and frees nothing.
    DestroyGpuObject(device_, 0, TDN_DEVICE_ENTRY(pfnDestroyBlendState), nullptr);
    EXPECT_EQ(simgpu::CallCount("DestroyBlendState", 0), 1u);
}

// Counts larger than the arrays must be cut before they reach either the shadow or the driver, as
// copying them whole would run past the end.
TEST_F(DispatchShadow, CountsFromTheCallerAreClippedToTheShadowsArrays) {
    Build({.interfaces = {0xB0020}, .workers = 1});
    // One viewport more than the 16 slots, so the driver must see 16.
    D3D10_DDI_VIEWPORT viewports[17] = {};
    const MgpuRectsRecord tooMany = {17, viewports, 0};
    device_->SetViewportsOnGpu(0, &tooMany);
    void* none[20] = {};
    const MgpuSlotsRecord samplers = {none, 20};
    // Start 10 with 20 samplers would end at slot 30. The stage has 16 slots, which leaves 16 - 10
    // = 6.
    device_->SetSamplersOnGpu(0, 0, 10, &samplers);
    MgpuRenderTargetsRecord targets = {};
    // 70 targets are cut to 64, and as those fill the slots that targets and unordered-access
    // views share, the view count must become 0.
    targets.RenderTargetCount = 70;
    targets.UavCount = 70;
    device_->SetRenderTargetsOnGpu(0, &targets, 0);
    Drain();
    const auto log = Calls(0);
    ASSERT_EQ(Names(0), (std::vector<std::string>{"SetViewports", "VsSetSamplers", "SetRenderTargets"}));
    EXPECT_EQ(log[0].Arg("count"), 16u);
    EXPECT_EQ(log[1].Arg("a2"), 6u) << "slots 10-15";
    EXPECT_EQ(log[2].Arg("count"), 64u);
    EXPECT_EQ(log[2].Arg("uavCount"), 0u);
}

// --- objects on one GPU -------------------------------------------------------------------------

class DispatchObjects : public DispatchFixture {
protected:
    // Returns the bytes logged for the first call of that function, or an empty vector if there
    // was none. Callers therefore assert the size before they copy from it.
    static std::vector<uint8_t> CreatedWith(unsigned gpu, const std::string& function) {
        for (const auto& c : Calls(gpu)) {
            if (c.function == function) return c.data;
        }
        return {};
    }
};

// Gives four interfaces the same layer descriptions and checks the size and the fields of what
// each driver received. The fourth GPU has the newest form of the three state objects.
TEST_F(DispatchObjects, StateObjectsAreMadeAgainInTheFormOfEachGpusInterface) {
    Build({.interfaces = {0xA0001, 0xA0002, 0xB000F, 0xB0020}});
    LayerBlendDesc blend = {};
    for (UINT i = 0; i < 8; ++i) {
        // Values depend on i, so a swapped target shows: target 5 has source blend 2 + 5 = 7. Bit
        // 0x100 of the mask lies above the low byte and must be dropped, leaving 0xF5.
        blend.Targets[i] = {i & 1u, 2 + i, 3 + i, 1, 4, 5, 2, 0x100u | (0xF0u + i), 1, 7};
    }
    blend.AlphaToCoverageEnable = 1;
    D3D10_DDI_DEPTH_STENCIL_DESC depth = {};
    depth.DepthEnable = 1;
    // The 5 is not a valid mask on purpose: just its lowest bit may be passed on, so the driver
    // must see 1.
    depth.DepthWriteMask = 5;
    depth.DepthFunc = 4;
    D3DWDDM2_0DDI_RASTERIZER_DESC raster = {};
    raster.FillMode = 3;
    raster.MultisampleEnable = 1;
    raster.ForcedSampleCount = 4;
    raster.ConservativeRasterizationMode = 1;
    const GpuStateCreateRecord10 blendRecord = {&blend, nullptr, nullptr}, depthRecord = {&depth, nullptr, nullptr},
                                 rasterRecord = {&raster, nullptr, nullptr};
    for (UINT g = 0; g < 4; ++g) {
        SCOPED_TRACE(g);
        // The log starts empty for this GPU, so CreatedWith cannot pick up an older creation.
        simgpu::ClearLog();
        void* blocks[3] = {};
        device_->CreateBlendStateOnGpu(&blocks[0], g, &blendRecord);
        device_->CreateDepthStencilStateOnGpu(&blocks[1], g, &depthRecord);
        device_->CreateRasterizerStateOnGpu(&blocks[2], g, &rasterRecord);
        for (void* b : blocks) EXPECT_NE(b, nullptr);

        const std::vector<uint8_t> b = CreatedWith(g, "CreateBlendState");
        // 264 is 8 bytes of flags and 8 targets of 32 bytes; the later form adds two
        // logic-operation fields per target, giving 8 + 8 * 40 = 328. The 10.0 form is 68 because
        // its targets share one set of blend functions.
        const size_t blendBytes[4] = {68, 264, 328, 328};
        ASSERT_EQ(b.size(), blendBytes[g]);
        // The 10.0 form keeps an enable and a mask per target but one set of functions, so target
        // 0 has to supply them.
        if (g == 0) {
            D3D10_DDI_BLEND_DESC ten;
            std::memcpy(&ten, b.data(), sizeof ten);
            EXPECT_EQ(ten.AlphaToCoverageEnable, 1);
            EXPECT_EQ(ten.SrcBlend, 2u) << "target 0's functions";
            EXPECT_EQ(ten.DestBlend, 3u);
            for (UINT i = 0; i < 8; ++i) {
                EXPECT_EQ(ten.BlendEnable[i], BOOL(i & 1u));
                EXPECT_EQ(ten.RenderTargetWriteMask[i], 0xF0u + i) << "the low byte of each mask";
            }
        } else if (g == 1) {
            D3D10_1_DDI_BLEND_DESC tenOne;
            std::memcpy(&tenOne, b.data(), sizeof tenOne);
            EXPECT_EQ(tenOne.RenderTarget[5].SrcBlend, 7u);
            EXPECT_EQ(tenOne.RenderTarget[5].RenderTargetWriteMask, 0xF5u);
        } else {
            D3D11_1_DDI_BLEND_DESC elevenOne;
            std::memcpy(&elevenOne, b.data(), sizeof elevenOne);
            EXPECT_EQ(elevenOne.RenderTarget[3].LogicOp, 7u);
            EXPECT_EQ(elevenOne.RenderTarget[3].LogicOpEnable, 1);
        }

        const std::vector<uint8_t> d = CreatedWith(g, "CreateDepthStencilState");
        ASSERT_EQ(d.size(), sizeof(D3D10_DDI_DEPTH_STENCIL_DESC));
        D3D10_DDI_DEPTH_STENCIL_DESC passed;
        std::memcpy(&passed, d.data(), sizeof passed);
        EXPECT_EQ(passed.DepthWriteMask, 1u);
        EXPECT_EQ(passed.DepthFunc, 4u);

        const std::vector<uint8_t> r = CreatedWith(g, "CreateRasterizerState");
        // The first two forms have ten 4-byte fields. The third adds the forced sample count and
        // the fourth the conservative mode, 4 bytes each.
        const size_t rasterBytes[4] = {40, 40, 44, 48};
        ASSERT_EQ(r.size(), rasterBytes[g]);
        D3DWDDM2_0DDI_RASTERIZER_DESC given = {};
        // The shorter forms are the leading part of the longest, so the bytes can be copied into
        // it; the fields past r.size() stay zero.
        std::memcpy(&given, r.data(), r.size());
        EXPECT_EQ(given.FillMode, 3u);
        EXPECT_EQ(given.MultisampleEnable, 1);

        device_->DestroyBlendStateOnGpu(g, blocks[0]);
        device_->DestroyDepthStencilStateOnGpu(g, blocks[1]);
        device_->DestroyRasterizerStateOnGpu(g, blocks[2]);
    }
}

// When the record also carries a runtime description, that one must win over the layer's.
TEST_F(DispatchObjects, TheRuntimesOwnDescriptionIsPassedUnchanged) {
    Build({.interfaces = {0xA0002}});
    D3D10_1_DDI_BLEND_DESC runtime = {};
    // One odd value in target 2 makes the runtime's description differ from the zeroed layer
    // description, so the byte comparison can tell which was sent.
    runtime.RenderTarget[2].BlendOp = 5;
    LayerBlendDesc layer = {};
    const GpuStateCreateRecord10 record = {&layer, &runtime, nullptr};
    void* block = nullptr;
    device_->CreateBlendStateOnGpu(&block, 0, &record);
    const std::vector<uint8_t> passed = CreatedWith(0, "CreateBlendState");
    ASSERT_EQ(passed.size(), sizeof runtime);
    EXPECT_EQ(std::memcmp(passed.data(), &runtime, sizeof runtime), 0);
    device_->DestroyBlendStateOnGpu(0, block);
}

TEST_F(DispatchObjects, ShadersAreMadeByStageWhereTheGpuHasTheStage) {
    Build({.interfaces = {0xA0002, 0xB0020}});
    // The second word is the program's length in tokens, here 4, and the driver must be told the
    // same number.
    const UINT code[4] = {0x10001, 4, 0, 0};
    GpuShaderCreateRecord10 shader = {code, nullptr, nullptr, nullptr};
    const struct {
        UINT stage;
        const char* gpu0;  // null: nothing made
        const char* gpu1;
    } rows[] = {{0, "CreateVertexShader", "CreateVertexShader"},
                {2, "CreatePixelShader", "CreatePixelShader"},
                {3, nullptr, "CreateHullShader"},
                {5, nullptr, "CreateComputeShader"},
                {6, nullptr, nullptr}};
    // A null name in a row means that the GPU lacks the stage: the handle must be 0 and the log
    // empty. Stage 6 is past the last stage and is refused on both GPUs.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.stage);
        const MgpuObjectCreateDesc desc = {0, 0, row.stage, 0, &shader, nullptr};
        for (UINT g = 0; g < 2; ++g) {
            simgpu::ClearLog();
            const char* expected = g ? row.gpu1 : row.gpu0;
            const UINT64 handle = device_->CreateShaderOnGpu(g, const_cast<MgpuObjectCreateDesc*>(&desc));
            EXPECT_EQ(handle != 0, expected != nullptr) << "GPU " << g;
            if (!expected) {
                EXPECT_TRUE(Calls(g).empty());
                continue;
            }
            // The driver is asked for the size of its private data before the create call, so the
            // create is the second entry.
            ASSERT_EQ(Names(g).size(), 2u);
            EXPECT_EQ(Calls(g)[1].function, expected);
            EXPECT_EQ(Calls(g)[1].Arg("tokens"), 4u);
            device_->DestroyShaderOnGpu(g, row.stage, handle);
        }
    }
}

TEST_F(DispatchObjects, AnElementLayoutIsMadeAgainWithItsFormatsTranslated) {
    Build({.interfaces = {0xB0020}});
    LayerElementLayout layer = {};
    layer.Elements[0] = {0, 0, DxgiFormatToDdiFormat(DXGI_FORMAT_R32G32_FLOAT), 0, 0, 0};
    layer.Elements[1] = {0, 8, DxgiFormatToDdiFormat(DXGI_FORMAT_R8G8B8A8_UNORM), 0, 0, 1};
    layer.Count = 40;  // more than a layout holds: the 32 it holds are passed
    GpuElementLayoutCreateRecord10 record = {&layer, nullptr, nullptr};
    const MgpuObjectCreateDesc desc = {0, 0, 0, 0, &record, nullptr};
    // The operation takes a pointer to non-const, so the const is cast away for the call.
    const UINT64 handle = device_->CreateElementLayoutOnGpu(0, const_cast<MgpuObjectCreateDesc*>(&desc));
    ASSERT_NE(handle, 0u);
    const std::vector<uint8_t> passed = CreatedWith(0, "CreateElementLayout");
    ASSERT_EQ(passed.size(), sizeof(D3D10DDIARG_CREATEELEMENTLAYOUT));
    D3D10DDIARG_CREATEELEMENTLAYOUT made;
    std::memcpy(&made, passed.data(), sizeof made);
    // The layer's count of 40 must be cut to the 32 elements the array holds, or the driver would
    // be told to read past it.
    EXPECT_EQ(made.NumElements, 32u);
    device_->DestroyElementLayoutOnGpu(0, handle);
}

// --- queries and the cross-GPU services --------------------------------------------------------

class DispatchQueries : public DispatchFixture {
protected:
    // Makes a vendor query on each GPU of the built device without going through
    // MgpuQuery::Create, which is why Type is set by hand at the end. The test needs a device from
    // Build first.
    void MakeQuery(UINT type = 1) {
        query_ = MgpuQuery::Allocate();
        ASSERT_NE(query_, nullptr);
        desc_ = {type, 0, 0, 0, 0xFF000000u};
        for (UINT g = 0; g < device_->GpuCount(); ++g) {
            MgpuQueryCall call = {query_, &desc_};
            query_->GpuHandles[g] = device_->CreateQueryOnGpu(g, &call);
            ASSERT_NE(query_->GpuHandles[g], 0u);
        }
        query_->Type = type;
    }
    // Destroys the vendor queries while the device still exists, then lets the base class take the
    // device down. The early check covers tests that made no query.
    void TearDown() override {
        if (query_ && device_) {
            for (UINT g = 0; g < device_->GpuCount(); ++g) {
                MgpuQueryCall call = {query_, nullptr};
                device_->DestroyQueryOnGpu(g, &call);
            }
            // With workers the destroys may still be queued, so they have to run before the query
            // object is freed.
            Drain();
            query_->DeletingDestructor(1);
        }
        query_ = nullptr;
        DispatchFixture::TearDown();
    }
    // Makes one 8-byte request and returns the layer's code: in these tests 0 is data ready, 3 is
    // still drawing and 1 is a failure. Flag 1 means do not flush, and flag 2 marks the layer's
    // own request.
    UINT Read(UINT gpu, UINT flags, UINT64* out = nullptr) {
        UINT64 data = 0;
        MgpuQueryDataRequest request = {&data, 8, flags};
        MgpuQueryCall call = {query_, &request};
        const UINT r = device_->QueryGetDataOnGpu(gpu, &call);
        if (out) *out = data;
        return r;
    }
    // Lists the flags of the QueryGetData calls that reached the driver, in order, so a test can
    // see what became of the ones it passed.
    std::vector<uint64_t> VendorFlags(unsigned gpu) {
        std::vector<uint64_t> flags;
        for (const auto& c : Calls(gpu)) {
            if (c.function == "QueryGetData") flags.push_back(c.Arg("flags"));
        }
        return flags;
    }
    MgpuQuery* query_ = nullptr;
    MgpuQueryDesc desc_ = {};
};

// The four reads pass 1, 0, 1, 1 and the driver must see 1, 0, 0, 0: once a request has been
// allowed to flush, the later do-not-flush flags are dropped.
TEST_F(DispatchQueries, DoNotFlushIsPassedOnlyUntilARequestHasFlushed) {
    Build({.interfaces = {0xB0020}});
    MakeQuery();
    MgpuQueryCall call = {query_, nullptr};
    device_->QueryBeginOnGpu(0, &call);
    device_->QueryEndOnGpu(0, &call);
    simgpu::ClearLog();
    EXPECT_EQ(Read(0, 1), 0u);
    EXPECT_EQ(Read(0, 0), 0u);
    EXPECT_EQ(Read(0, 1), 0u);
    EXPECT_EQ(Read(0, 1), 0u);
    EXPECT_EQ(VendorFlags(0), (std::vector<uint64_t>{1, 0, 0, 0}));
}

TEST_F(DispatchQueries, AnEndStillInTheOpenBatchIsHandedToTheWorker) {
    Build({.interfaces = {0xB0020}, .workers = 1});
    MakeQuery(0);
    MgpuQueryCall call = {query_, nullptr};
    device_->QueryEndOnGpu(0, &call);
    // The open batch's id tells which batch would receive the next command; it goes up by one when
    // a batch is handed to the worker.
    MtWorkerThread* worker = device_->GpuMt.GpuQueues[0];
    const INT64 open = worker->OpenBatchId.load();
    // The end notes the id of the batch it was written into, which lets a later read see that the
    // batch is still open.
    EXPECT_EQ(query_->EndBatchIds[0], UINT64(open));
    // Flag 0 allows a flush, so this read must hand over the batch. Without that, polling could go
    // on forever with the end still waiting in it.
    UINT r = Read(0, 0);
    EXPECT_EQ(worker->OpenBatchId.load(), open + 1) << "the batch with the end went to the worker";
    for (int i = 0; i < 5000 && r == 3; ++i) {
        std::this_thread::sleep_for(1ms);
        r = Read(0, 1);
    }
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(simgpu::CallCount("QueryEnd", 0), 1u);
}

TEST_F(DispatchQueries, DataNotReadyAnswersStillDrawingAndTellsOnlyTheRuntime) {
    Build({.interfaces = {0xB0020}, .workers = 1});
    MakeQuery(0);
    // Stops the worker inside QueryEnd, so the query stays unfinished for as long as the test
    // needs.
    simgpu::HoldCalls("QueryEnd", 0);
    MgpuQueryCall call = {query_, nullptr};
    device_->QueryEndOnGpu(0, &call);
    // The batch is handed over here, and the loop below waits until the worker is really held;
    // reading earlier would test an end still in the open batch.
    GpuMtFlushBatch(&device_->GpuMt, 0);
    for (int i = 0; i < 5000 && simgpu::HeldCalls() == 0; ++i) std::this_thread::sleep_for(1ms);
    runtimeErrors.clear();
    // A runtime request that finds no data returns 3 and reports 0x887B0001, the DXGI
    // still-drawing code. The layer's own request, below, returns 3 as well but must add no
    // report.
    EXPECT_EQ(Read(0, 0), 3u);
    EXPECT_EQ(runtimeErrors, (std::vector<HRESULT>{HRESULT(0x887B0001u)}));
    EXPECT_EQ(ReadLastError(device_), HRESULT(0x887B0001u));
    EXPECT_EQ(Read(0, 2), 3u) << "the layer's own request";
    EXPECT_EQ(runtimeErrors.size(), 1u);
    EXPECT_EQ(simgpu::CallCount("QueryGetData", 0), 0u) << "not asked before the end ran";
    // The worker must be let go here, as the Drain in TearDown would otherwise wait for a call
    // that cannot return.
    simgpu::ReleaseHeldCalls();
}

// The cross-GPU service table's query read, as a double.
struct QopDouble {
    // The answer is set by the test and the other fields keep what the last read passed. They are
    // static because the table takes plain functions with no object behind them.
    static inline UINT answer = 0;
    static inline UINT calls = 0;
    static inline UINT gpu = ~0u, size = 0, flags = ~0u;
    // Stores a non-null handle at byte 80 of the record, so that creation succeeds. The byte it
    // points to is static and so outlives the call.
    static UINT APIENTRY Init(void*, void* record) {
        static BYTE handle;
        void* h = &handle;
        std::memcpy(static_cast<BYTE*>(record) + 80, &h, sizeof h);
        return 0;
    }
    // The record comes as raw memory: the GPU index is at byte 0, the size at byte 24 and the
    // flags at byte 28. A changed layout must be followed here.
    static UINT APIENTRY QueryData(void*, void* record) {
        ++calls;
        const BYTE* r = static_cast<const BYTE*>(record);
        std::memcpy(&gpu, r, 4);
        std::memcpy(&size, r + 24, 4);
        std::memcpy(&flags, r + 28, 4);
        return answer;
    }
};

// Follows one read through three setups: no services at all, the layer's own slot, and a double
// that returns chosen codes.
TEST_F(DispatchQueries, TheLayersOwnReadsGoThroughTheCrossGpuServices) {
    Build({.interfaces = {0xB0020, 0xB0020}});
    MakeQuery();
    EXPECT_EQ(Read(1, 2), 1u) << "no cross-GPU services";
    QopServiceTable table = {};
    FillQopServiceTable(&table);
    table.Slots[kQopInit] = &QopDouble::Init;
    // Clears the slots other than 0 and 38, so the device is created with the double's Init and
    // the layer's own query read alone.
    for (UINT s = 1; s < kQopSlots; ++s) {
        if (s != 38) table.Slots[s] = nullptr;
    }
    device_->Qop = QopDevice::Create(device_->GpuDeviceHandles, 2, &table, device_, 0);
    ASSERT_NE(device_->Qop, nullptr);
    EXPECT_EQ(Read(1, 2), 1u) << "the layer's own slot answers 3: not supported";
    // The slot is changed after Create and the double is still reached, so the service device
    // reads the caller's table and the table must outlive it.
    table.Slots[38] = &QopDouble::QueryData;
    // Maps a service answer to the layer's result: 0 stays 0, 4 becomes 3 for still drawing, and 2
    // becomes 1 for failure.
    const struct {
        UINT answer, result;
    } rows[] = {{0, 0}, {4, 3}, {2, 1}};
    for (const auto& row : rows) {
        QopDouble::answer = row.answer;
        EXPECT_EQ(Read(1, 2), row.result) << row.answer;
    }
    // Three rows make three calls; the two reads before them did not reach the double.
    EXPECT_EQ(QopDouble::calls, 3u);
    EXPECT_EQ(QopDouble::gpu, 1u);
    EXPECT_EQ(QopDouble::size, 8u);
    EXPECT_EQ(QopDouble::flags, 0u);
    EXPECT_EQ(simgpu::CallCount("QueryGetData"), 0u);
    // Destroyed here because the table is a local of this test and would be gone by the time of
    // TearDown.
    device_->Qop->Destroy();
    device_->Qop = nullptr;
}

// Checks result sizes and merging by query type on a bare device, with no simulator or fixture
// behind it.
TEST(DispatchQueryData, SizesAndMergesByQueryType) {
    // The device is built in this static buffer by placement new, which needs room for
    // kMgpuDevice10Size bytes and a fitting alignment.
    alignas(16) static BYTE memory[kMgpuDevice10Size];
    MgpuAdapter10 adapter;
    adapter.GpuCount = 2;
    auto* device = new (memory) MgpuDevice10(&adapter, 2);
    // The gpu words are merged into the accumulated ones, giving merged. In the row for type 3
    // neither side reports disjoint, yet the frequencies 2000 and 1000 differ and the result must
    // be 1.
    const struct {
        UINT type, size;
        std::vector<UINT64> gpu, accumulated, merged;  // u64 words
    } rows[] = {
        {0, 4, {1}, {0}, {0}},                                    // event: unchanged
        {1, 8, {7}, {5}, {12}},                                   // occlusion: summed
        {2, 8, {9}, {4}, {4}},                                    // timestamp: unchanged
        {3, 16, {2000, 0}, {1000, 0}, {2000, 1}},                 // disjoint: this GPU's frequency, disjoint
        {4, 64, {1, 2, 3, 4, 5, 6, 7, 8}, {8, 7, 6, 5, 4, 3, 2, 1}, {9, 9, 9, 9, 9, 9, 9, 9}},
        {5, 4, {0}, {1}, {1}},                                    // predicate: either
        {6, 16, {3, 4}, {1, 1}, {4, 5}},                          // stream-output statistics
        {7, 4, {0}, {0}, {0}},
        {8, 88, std::vector<UINT64>(11, 2), std::vector<UINT64>(11, 3), std::vector<UINT64>(11, 5)},
        {12, 16, {1, 1}, {1, 1}, {2, 2}},
        {16, 4, {1}, {0}, {1}},
        {17, 0, {5}, {6}, {6}},                                   // out of range: unchanged
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.type);
        EXPECT_EQ(device->GetQueryDataSize(row.type), row.size);
        // The merge writes its result into the accumulated words, so it works on copies of the
        // constant row.
        std::vector<UINT64> accumulated = row.accumulated;
        std::vector<UINT64> gpu = row.gpu;
        EXPECT_EQ(device->MergeQueryResults(row.type, gpu.data(), accumulated.data()), 0u);
        if (row.type == 3) accumulated[1] &= 0xFFFFFFFFu;  // Disjoint is a 32-bit BOOL
        // These types have a 4-byte result, so the upper half of the word is not part of the
        // answer and is masked off.
        if (row.type == 0 || row.type == 5 || row.type == 7 || row.type == 16) accumulated[0] &= 0xFFFFFFFFu;
        EXPECT_EQ(accumulated, row.merged);
    }
    // The argument 0 destroys the object without freeing its memory, which is static and did not
    // come from the heap.
    device->DeletingDestructor(0);
}

}  // namespace
}  // namespace d3d10test

namespace d3d10test {
namespace {

using namespace tdn;

TEST_F(DispatchQueries, AQueryObjectRunsEndToEndOnBothGpusTimelines) {
    Build({.interfaces = {0xB0020, 0xB000F}, .workers = 2});
    // Makes GPU 1's frequency differ from the 1000000 expected in the answer, so the type 3 row
    // must come back disjoint.
    simgpu::SetTimestampFrequency(1, 2000000);
    device_->Policy = BasePolicy::Create(device_, kModeAfr);
    ASSERT_NE(device_->Policy, nullptr);
    // Bits 0 and 1 select both GPUs, so the query is made, ended and destroyed on each of them.
    device_->Policy->GpuMask = 0x3;
    const struct {
        UINT type;
        UINT64 first, second;  // the answer's two words
    } rows[] = {{0, 1, 0}, {3, 1000000, 1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.type);
        MgpuQuery* query = MgpuQuery::Allocate();
        ASSERT_NE(query, nullptr);
        const MgpuQueryDesc desc = {row.type, 0, 0, 3, 0xFF000000u};
        ASSERT_EQ(MgpuQuery::Create(query, device_, &desc), 1u);
        EXPECT_NE(query->GpuHandles[0], 0u);
        EXPECT_NE(query->GpuHandles[1], 0u);
        MgpuQuery::Begin(query, device_, nullptr);
        MgpuQuery::End(query, device_, nullptr);
        UINT64 answer[2] = {};
        MgpuQueryDataRequest request = {answer, sizeof answer, 0};
        UINT r = MgpuQuery::GetData(query, device_, &request);
        // A result of 3 means a worker has not reached the end yet; any other result stops the
        // polling.
        for (int i = 0; i < 5000 && r == 3; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            r = MgpuQuery::GetData(query, device_, &request);
        }
        EXPECT_EQ(r, 0u);
        EXPECT_EQ(answer[0], row.first);
        // The disjoint flag is a 32-bit value, so the upper half is ignored. The event row leaves
        // this word at its initial 0.
        EXPECT_EQ(answer[1] & 0xFFFFFFFFu, row.second);
        for (UINT g = 0; g < 2; ++g) EXPECT_EQ(simgpu::CallCount("QueryEnd", g), 1u);
        MgpuQuery::Destroy(query, device_);  // frees the query too
        // The destroys are queued behind the other commands, so the workers must finish before
        // they are counted.
        Drain();
        EXPECT_EQ(simgpu::CallCount("DestroyQuery"), 2u);
        // Clearing the log keeps the counts of 1 end per GPU and 2 destroys true for the next row.
        simgpu::ClearLog();
    }
    // The policy is destroyed while its device is still alive, and the pointer is cleared so that
    // the device's teardown does not meet a freed policy.
    MgpuPolicy::Destroy(device_->Policy);
    device_->Policy = nullptr;
}

}  // namespace
}  // namespace d3d10test
