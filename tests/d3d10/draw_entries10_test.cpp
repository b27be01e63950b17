// The draw, dispatch and state-setter entries of the direct set, called through the device table
// the set fills, on a device of two simulated GPUs: what each GPU's driver received, the shadow
// state the entries kept and the bytes a draw wrote.
#include "seeded_resources10.h"

#include "core/mgpu_state_block.h"
#include "core/mgpu_view.h"
#include "d3d10/format_translator.h"
#include "d3d10/shader_objects10.h"
#include "d3d10/state_objects10.h"
#include "d3d10/view_objects10.h"
#include "ddi10/direct_ddi10.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace d3d10test {

namespace {

// The base policy with its draw and dispatch hooks recorded.
class HookPolicy final : public BasePolicy {
public:
    explicit HookPolicy(MgpuDevice* device) : BasePolicy(device) {}
    // Every object on both GPUs.
    UINT GetCreateMask(const void*) override { return 0x3; }
    UINT GetStateCreateMask(const void*) override { return 0x3; }
    // Copies the descriptor, since the pointer comes from the caller and the tests read the fields
    // after the entry has returned. The hook passes nothing on to BasePolicy; it records and
    // leaves the draw unchanged.
    void BeforeDraw(DrawDesc* desc) override { Draws.push_back(*desc); }
    void BeforeDispatch(DispatchDesc* desc) override { Dispatches.push_back(*desc); }
    void AfterDispatch() override { ++AfterDispatches; }
    // Gives the dispatch test control over the policy's answer, so that a shared write can be
    // tried both with and without the policy's consent to flush.
    BOOL FlushAfterSharedWrite() override { return FlushShared; }
    std::vector<DrawDesc> Draws;
    std::vector<DispatchDesc> Dispatches;
    UINT AfterDispatches = 0;
    BOOL FlushShared = TRUE;
};

// Slots of the device table (the 2.0 form) the tests call.
enum Slot : UINT {
    // The numbers are indices into funcs_, and Entry uses them without a bounds check, so a new
    // slot must stay below that array's 176 entries. The highest one here is 143.
    kVsSetConstantBuffers = 1, kPsSetShaderResources = 2, kPsSetShader = 3, kPsSetSamplers = 4, kDrawIndexed = 6,
    kDraw = 7, kIaSetInputLayout = 14, kIaSetVertexBuffers = 15, kIaSetIndexBuffer = 16, kDrawIndexedInstanced = 17,
    kDrawInstanced = 18, kIaSetTopology = 23, kSetRenderTargets = 30, kSetBlendState = 33, kSetDepthStencilState = 34,
    kSetRasterizerState = 35, kSoSetTargets = 40, kDrawAuto = 41, kSetViewports = 42, kSetScissorRects = 43,
    kSetPredication = 46, kDrawIndexedInstancedIndirect = 103, kDrawInstancedIndirect = 104,
    kPsSetShaderWithIfaces = 125, kCsSetUnorderedAccessViews = 141, kDispatch = 142, kDispatchIndirect = 143,
};

// Fixture that owns a flat device table and the views and states a test makes. SetUp swaps in the
// recording policy before it fills the table; tests then fetch entries by slot with Entry, wrap
// objects with Handle, and compare three things: the driver logs, the current state block and what
// hooks_ recorded. Calls may still be pending when an entry returns, so tests call Drain before
// they read the logs for calls they expect.
class DrawEntries : public SeededResourceFixture {
protected:
    void SetUp() override {
        SeededResourceFixture::SetUp();
        BuildGpus(2, 0);
        sim_->Adapter->GpuSlotCount = 2;  // the per-GPU loops run over the adapter's slots
        // The device's pointer is cleared before the old policy is deleted, so the device does not
        // hold a dangling policy while the new one is constructed from it.
        device_->Policy = nullptr;
        delete policy_;
        hooks_ = new HookPolicy(device_);
        // One object under two pointers: policy_ is the fixture's general handle, hooks_ gives the
        // tests the recorded lists and the settable answers. TearDown here must not delete it
        // through hooks_ as well.
        policy_ = hooks_;
        device_->Policy = policy_;
        // Bits 0 and 1 select both GPUs. This mask steers draws and dispatches, while state
        // setters follow the device's BroadcastGpuMask; the tests set the two independently.
        hooks_->GpuMask = 0x3;
        if (!device_->ObjectRegistry) device_->ObjectRegistry = MgpuRegistry::Create();
        RegisterObjectResolvers10();
        D3D10DDIARG_CREATEDEVICE args = sim_->Args();
        // The table is received as a plain array of pointers, which lets Entry pick a function by
        // number. The DXGI table and the sub-object pointer are set to null because the tests call
        // device entries alone.
        args.pDeviceFuncs = reinterpret_cast<D3D10DDI_DEVICEFUNCS*>(funcs_);
        args.DXGIBaseDDI.pDXGIDDIBaseFunctions = nullptr;
        args.ppfnRetrieveSubObject = nullptr;
        FillDeviceFuncs(device_, &args, DirectDdi10::Set());
        // Whatever setup made the simulated drivers log is dropped, so a test's counts start from
        // zero.
        simgpu::ClearLog();
    }
    void TearDown() override {
        // Pending calls finish first, while the views and states they may name still exist. After
        // that the order is views, states, registry, base fixture: the registry outlives the
        // objects made by the tests.
        Drain();
        for (MgpuView10* v : views_) v->DeletingDestructor(1);
        for (auto& destroy : states_) destroy();
        MgpuRegistry::Destroy(device_->ObjectRegistry);
        // Cleared so that the base TearDown, which runs next on the same device, does not find a
        // pointer to the destroyed registry.
        device_->ObjectRegistry = nullptr;
        SeededResourceFixture::TearDown();
    }

    // Reads a slot as the function type the caller names. Nothing checks that the type belongs to
    // the slot, so both must be changed together; a mismatched pair would call the entry with the
    // wrong signature.
    template <typename Fn>
    Fn Entry(UINT slot) {
        return reinterpret_cast<Fn>(funcs_[slot]);
    }
    // The device handle carries the device's address itself, unlike the object handles below,
    // which point to a cell that holds the address.
    D3D10DDI_HDEVICE Device() const { return D3D10DDI_HDEVICE{device_}; }
    // A runtime handle: driver memory holding the object's address (null for none).
    template <typename H>
    H Handle(void* object) {
        handles_.push_back(object);
        return H{&handles_.back()};
    }
    // Returns null when creation fails, so callers assert on the result. A view that was made is
    // noted in views_ and destroyed by TearDown; a test must not destroy it itself.
    MgpuView10* MakeView(MgpuResource* r, UINT kind) {
        const MgpuViewDesc d = Rgba8ViewDesc(r, kind);
        MgpuView10* v = CreateView10(device_, &d, 0);
        if (v) views_.push_back(v);
        return v;
    }
    template <typename Traits>
    MgpuStateObject10<Traits>* MakeState() {
        // One block of 512 zero bytes serves as creation data for whichever state kind Traits
        // names. A traits type that reads more than 512 bytes would need a larger block.
        static const BYTE zeros[512] = {};
        const ObjectCreateArgs args = {0, zeros, nullptr, 0};
        MgpuStateObject10<Traits>* s = CreateStateObject10<Traits>(device_, &args);
        // The pointer is captured by value because the lambda runs in TearDown, long after this
        // function has returned. Wrapping Destroy in a function also lets states of different
        // template types share one list.
        if (s) states_.push_back([s] { s->Destroy(); });
        return s;
    }
    // A vertex buffer of the vertices.
    MgpuResource10* MakeVertexBuffer(const std::vector<simgpu::Vertex>& vertices) {
        // The buffer is exactly the vertex count times sizeof(simgpu::Vertex), so draws must use
        // that size as their stride to find the vertices again.
        std::vector<uint8_t> bytes(vertices.size() * sizeof(simgpu::Vertex));
        std::memcpy(bytes.data(), vertices.data(), bytes.size());
        return MakeFrom(bytes, D3D10DDIRESOURCE_BUFFER, D3D10_DDI_BIND_VERTEX_BUFFER);
    }
    MgpuStateBlock* Block() const { return device_->CurrentStateBlock; }
    // Counts all logged calls, failed ones included, which makes a result of 0 mean that the
    // driver was not called at all.
    static size_t CallsOn(unsigned gpu) { return simgpu::Log(gpu).size(); }

    void* funcs_[176] = {};
    // A deque, because push_back leaves the addresses of its existing elements valid. Handles
    // point at these elements, and in a vector a reallocation would leave earlier handles
    // dangling. Entries stay until the fixture goes, so a handle lasts for the whole test.
    std::deque<void*> handles_;
    std::vector<MgpuView10*> views_;
    std::vector<std::function<void()>> states_;
    HookPolicy* hooks_ = nullptr;
};

// The state an application binds for one draw goes nowhere while no GPU takes broadcasts; the
// GPU that joins gets it replayed, and a draw on that GPU alone writes its target there.
TEST_F(DrawEntries, ADrawReachesThePolicysGpusWithTheShadowedStateReplayedThere) {
    // The seed 0x10 fixes the starting bytes, which the last check uses to show that GPU 0's copy
    // was left alone.
    MgpuResource10* target = Make(0x10, D3D10DDIRESOURCE_TEXTURE2D, D3D10_DDI_BIND_RENDER_TARGET);
    // One oversized triangle fills the whole target. Its long edge runs from (3, 1) to (-1, -3),
    // along x - y = 2, and so passes exactly through the corner (1, -1); the square from -1 to 1
    // lies inside. All three vertices have the colour (0, 1, 0, 1), so interpolation gives the
    // same colour everywhere.
    MgpuResource10* vertices = MakeVertexBuffer({{-1, 1, 0, 0, 0.0f, 1.0f, 0.0f, 1.0f},
                                                 {3, 1, 0, 0, 0.0f, 1.0f, 0.0f, 1.0f},
                                                 {-1, -3, 0, 0, 0.0f, 1.0f, 0.0f, 1.0f}});
    ASSERT_NE(target, nullptr);
    ASSERT_NE(vertices, nullptr);
    MgpuView10* rtv = MakeView(target, kViewRenderTarget);
    ASSERT_NE(rtv, nullptr);
    simgpu::ClearLog();

    // With no broadcast bits set, the four setters below may change the state block but must not
    // call a driver.
    device_->BroadcastGpuMask = 0;
    const D3D10DDI_HRENDERTARGETVIEW rtvs[1] = {Handle<D3D10DDI_HRENDERTARGETVIEW>(rtv)};
    // One render target and no depth view. The unordered-access range starts at slot 1, right
    // behind the target, and holds 0 views.
    Entry<PFND3D11DDI_SETRENDERTARGETS>(kSetRenderTargets)(Device(), rtvs, 1, 0, {}, nullptr, nullptr, 1, 0, 1, 0);
    const D3D10DDI_HRESOURCE vbs[1] = {Handle<D3D10DDI_HRESOURCE>(vertices)};
    const UINT strides[1] = {sizeof(simgpu::Vertex)}, offsets[1] = {0};
    Entry<PFND3D10DDI_IA_SETVERTEXBUFFERS>(kIaSetVertexBuffers)(Device(), 0, 1, vbs, strides, offsets);
    // Topology 4 is the triangle list, so the 3 vertices of the draw make one triangle.
    Entry<PFND3D10DDI_IA_SETTOPOLOGY>(kIaSetTopology)(Device(), D3D10_DDI_PRIMITIVE_TOPOLOGY(4));
    const D3D10_DDI_VIEWPORT viewport = {0, 0, float(kSide), float(kSide), 0, 1};
    Entry<PFND3D10DDI_SETVIEWPORTS>(kSetViewports)(Device(), 1, 0, &viewport);
    EXPECT_EQ(CallsOn(0) + CallsOn(1), 0u) << "shadowed only";
    // The block holds the object's own address, not the handle it arrived in, so the check
    // compares with the view pointer directly.
    EXPECT_EQ(Block()->TargetViews[0], rtv);
    EXPECT_EQ(Block()->VertexBuffers[0], vertices);

    // Mask 0x2 is bit 1, GPU 1. Replaying brings its driver the shadowed state, and the policy
    // mask set next sends the draw there; BroadcastGpuMask stays 0 throughout.
    policy_->ReplayState(0x2);  // GPU 1 joins
    hooks_->GpuMask = 0x2;
    Entry<PFND3D10DDI_DRAW>(kDraw)(Device(), 3, 0);
    Drain();
    EXPECT_EQ(CallsOn(0), 0u);
    std::vector<std::string> gpu1;
    for (const simgpu::Call& c : simgpu::Log(1)) {
        // Calls the driver refused are left out, so a state that was replayed but rejected counts
        // as missing in the checks below.
        if (c.result == S_OK) gpu1.push_back(c.function);
    }
    // Asserted before the loop because the order check measures distances to the first Draw, which
    // mean nothing if there is none.
    ASSERT_NE(std::find(gpu1.begin(), gpu1.end(), "Draw"), gpu1.end());
    for (const char* name : {"SetRenderTargets", "IaSetVertexBuffers", "IaSetTopology", "SetViewports"}) {
        const auto at = std::find(gpu1.begin(), gpu1.end(), name);
        EXPECT_NE(at, gpu1.end()) << name;
        // Compares positions of first occurrences: the state must have arrived before the draw
        // that uses it. A missing name has the end position and fails here too.
        EXPECT_LT(at - gpu1.begin(), std::find(gpu1.begin(), gpu1.end(), "Draw") - gpu1.begin()) << name;
    }
    EXPECT_EQ(Count(1, "Draw"), 1u);
    std::vector<uint8_t> green(kBytes);
    // In RGBA order the bytes i + 1 and i + 3 are green and alpha, so each pixel is 00 FF 00 FF,
    // the vertex colour (0, 1, 0, 1) in 8 bits per channel.
    for (UINT i = 0; i < kBytes; i += 4) green[i + 1] = green[i + 3] = 0xFF;
    EXPECT_EQ(BytesOnGpu(target, 1), green);
    EXPECT_EQ(BytesOnGpu(target, 0), Seeded(0x10)) << "GPU 0 did not draw";
}

// Every draw entry hands the policy a descriptor of its kind with the runtime's arguments, and
// each GPU of the policy's mask receives the matching draw.
TEST_F(DrawEntries, EachDrawEntryHandsThePolicyItsKindAndArguments) {
    MgpuResource10* args = Make(0, D3D10DDIRESOURCE_BUFFER, D3D11_DDI_BIND_UNORDERED_ACCESS);
    ASSERT_NE(args, nullptr);
    const D3D10DDI_HRESOURCE hArgs = Handle<D3D10DDI_HRESOURCE>(args);
    // The function name is the one the simulated driver logs. The words are the expected leading
    // entries of DrawDesc::Args, in the order of the entry's own parameters; the indirect cases
    // leave them empty and are checked by buffer and offset instead.
    struct Case {
        const char* function;
        std::function<void()> call;
        UINT kind;
        std::vector<UINT> words;
        bool indirect;
    };
    // Signed base vertices travel as unsigned words, so -4 is expected as 0xFFFFFFFC. DrawAuto has
    // no arguments, which makes the loop below require all 12 words to be zero.
    const Case cases[] = {
        {"Draw", [&] { Entry<PFND3D10DDI_DRAW>(kDraw)(Device(), 6, 2); }, kDrawKindDraw, {6, 2}, false},
        {"DrawIndexed", [&] { Entry<PFND3D10DDI_DRAWINDEXED>(kDrawIndexed)(Device(), 9, 3, -4); }, kDrawKindIndexed,
         {9, 3, UINT(-4)}, false},
        {"DrawInstanced", [&] { Entry<PFND3D10DDI_DRAWINSTANCED>(kDrawInstanced)(Device(), 3, 5, 1, 7); },
         kDrawKindInstanced, {3, 5, 1, 7}, false},
        {"DrawIndexedInstanced",
         [&] { Entry<PFND3D10DDI_DRAWINDEXEDINSTANCED>(kDrawIndexedInstanced)(Device(), 12, 2, 4, -1, 8); },
         kDrawKindIndexedInstanced, {12, 2, 4, UINT(-1), 8}, false},
        {"DrawAuto", [&] { Entry<PFND3D10DDI_DRAWAUTO>(kDrawAuto)(Device()); }, kDrawKindAuto, {}, false},
        {"DrawInstancedIndirect",
         [&] { Entry<PFND3D11DDI_DRAWINSTANCEDINDIRECT>(kDrawInstancedIndirect)(Device(), hArgs, 16); },
         kDrawKindInstancedIndirect, {}, true},
        {"DrawIndexedInstancedIndirect",
         [&] { Entry<PFND3D11DDI_DRAWINDEXEDINSTANCEDINDIRECT>(kDrawIndexedInstancedIndirect)(Device(), hArgs, 16); },
         kDrawKindIndexedInstancedIndirect, {}, true},
    };
    // The second mask drops GPU 1, which shows that the policy's mask decides who draws.
    for (const UINT mask : {0x3u, 0x1u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.function << " mask " << mask);
            hooks_->GpuMask = mask;
            hooks_->Draws.clear();
            simgpu::ClearLog();
            c.call();
            Drain();
            // One descriptor per entry call, also when mask 0x3 sends the draw to two GPUs: the
            // hook runs per draw, not per GPU. The assertion also guards the access to the first
            // element.
            ASSERT_EQ(hooks_->Draws.size(), 1u);
            const DrawDesc& d = hooks_->Draws[0];
            EXPECT_EQ(d.Kind, c.kind);
            if (c.indirect) {
                EXPECT_EQ(d.Indirect.ArgumentBuffer, args);
                EXPECT_EQ(d.Indirect.ArgumentOffset, 16u);
            } else {
                std::vector<UINT> words(c.words.size());
                for (size_t i = 0; i < words.size(); ++i) words[i] = d.Args[i];
                EXPECT_EQ(words, c.words);
                // The words behind the used ones must be zero, so that nothing left from another
                // draw reaches the policy. For DrawIndexed with its 3 arguments these are words 3
                // to 11.
                for (size_t i = c.words.size(); i < 12; ++i) EXPECT_EQ(d.Args[i], 0u) << "word " << i;
            }
            // Bit g of the mask is the expected count: mask 0x1 gives 1 for GPU 0 and 0 for GPU 1.
            for (unsigned g = 0; g < 2; ++g) EXPECT_EQ(Count(g, c.function), (mask >> g) & 1u) << "GPU " << g;
        }
    }
}

// A state setter writes the shadow and its dirty mark, and reaches no GPU while the broadcast
// mask is empty; a GPU that joins later gets the state, one with broadcasts gets it at once.
TEST_F(DrawEntries, StateSettersShadowWithAnEmptyBroadcastMaskAndReachAJoiningGpu) {
    MgpuBlendState* blend = MakeState<BlendTraits10>();
    MgpuDepthStencilState* depth = MakeState<DepthStencilTraits10>();
    MgpuRasterizerState* raster = MakeState<RasterizerTraits10>();
    MgpuSampler* sampler = MakeState<SamplerTraits10>();
    MgpuResource10* buffer = Make(1, D3D10DDIRESOURCE_BUFFER, D3D10_DDI_BIND_VERTEX_BUFFER);
    MgpuResource10* texture = Make(2, D3D10DDIRESOURCE_TEXTURE2D, D3D10_DDI_BIND_SHADER_RESOURCE);
    ASSERT_TRUE(blend && depth && raster && sampler && buffer && texture);
    MgpuView10* srv = MakeView(texture, kViewShaderResource);
    ASSERT_NE(srv, nullptr);
    // Four different values, so that checking element 2 against 0.75 would notice a shifted or
    // repeated factor.
    const float factor[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    const D3D10_DDI_VIEWPORT viewports[2] = {{0, 0, 4, 4, 0, 1}, {1, 1, 2, 2, 0, 1}};
    const D3D10_DDI_RECT rects[1] = {{0, 0, 3, 3}};
    const UINT zeros[2] = {};
    // The call is run twice per case, first with no broadcasts and then with both GPUs. The
    // predicate looks at the state block after the first run. Both capture the test's locals by
    // reference and so are valid only inside this test.
    struct Case {
        const char* function;  // as GPU drivers log it
        std::function<void()> call;
        std::function<bool(const MgpuStateBlock*)> shadowed;
    };
    const Case cases[] = {
        {"SetBlendState",
         [&] { Entry<PFND3D10DDI_SETBLENDSTATE>(kSetBlendState)(Device(), Handle<D3D10DDI_HBLENDSTATE>(blend), factor, 0xF0); },
         [&](const MgpuStateBlock* b) {
             // The block points at the description inside the state object, not at the object, and
             // the same holds for the depth, rasterizer and sampler states below. The state object
             // therefore has to outlive its binding.
             return b->BlendState == blend->Body.Desc && b->SampleMask == 0xF0 && b->BlendFactor[2] == 0.75f &&
                    (b->DirtyBits & kDirtyBlendState);
         }},
        {"SetDepthStencilState",
         [&] { Entry<PFND3D10DDI_SETDEPTHSTENCILSTATE>(kSetDepthStencilState)(Device(), Handle<D3D10DDI_HDEPTHSTENCILSTATE>(depth), 7); },
         [&](const MgpuStateBlock* b) {
             return b->DepthStencilState == depth->Body.Desc && b->StencilRef == 7 && (b->DirtyBits & kDirtyDepthStencilState);
         }},
        {"SetRasterizerState",
         [&] { Entry<PFND3D10DDI_SETRASTERIZERSTATE>(kSetRasterizerState)(Device(), Handle<D3D10DDI_HRASTERIZERSTATE>(raster)); },
         [&](const MgpuStateBlock* b) {
             return b->RasterizerState == raster->Body.Desc && (b->DirtyBits & kDirtyRasterizerState);
         }},
        {"PsSetSamplers",
         [&] {
             // This array ends with the lambda, before the loop drains pending work, so the entry
             // may not hand a pointer to it to a later call; it has to take over the contents
             // before it returns.
             const D3D10DDI_HSAMPLER s[1] = {Handle<D3D10DDI_HSAMPLER>(sampler)};
             Entry<PFND3D10DDI_SETSAMPLERS>(kPsSetSamplers)(Device(), 3, 1, s);
         },
         [&](const MgpuStateBlock* b) {
             // Index 2 in Stages is the pixel stage, and the per-stage dirty masks use the same
             // number as their bit, here 1 << 2. The vertex stage further down is index 0 with bit
             // 0.
             return b->Stages[2]->Samplers[3] == sampler->Body.Desc && (b->SamplerDirtyStages & (1u << 2));
         }},
        {"PsSetShaderResources",
         [&] {
             const D3D10DDI_HSHADERRESOURCEVIEW v[1] = {Handle<D3D10DDI_HSHADERRESOURCEVIEW>(srv)};
             Entry<PFND3D10DDI_SETSHADERRESOURCES>(kPsSetShaderResources)(Device(), 0, 1, v);
         },
         [&](const MgpuStateBlock* b) {
             return b->Stages[2]->ShaderResourceViews[0] == srv && b->Stages[2]->ViewCount == 1 &&
                    (b->ViewDirtyStages & (1u << 2));
         }},
        {"VsSetConstantBuffers",
         [&] {
             const D3D10DDI_HRESOURCE cb[1] = {Handle<D3D10DDI_HRESOURCE>(buffer)};
             // Both range arrays are null here, so the entry must accept a binding of whole
             // buffers without reading them.
             Entry<PFND3D11_1DDI_SETCONSTANTBUFFERS>(kVsSetConstantBuffers)(Device(), 2, 1, cb, nullptr, nullptr);
         },
         [&](const MgpuStateBlock* b) {
             return b->Stages[0]->ConstantBuffers[2] == buffer && (b->ConstantBufferDirtyStages & 1u);
         }},
        {"IaSetVertexBuffers",
         [&] {
             // Start slot 1 with two entries covers slots 1 and 2. The second handle is empty:
             // slot 2 must become null, yet its stride of 16 is still stored.
             const D3D10DDI_HRESOURCE vb[2] = {Handle<D3D10DDI_HRESOURCE>(buffer), {}};
             const UINT strides[2] = {32, 16};
             Entry<PFND3D10DDI_IA_SETVERTEXBUFFERS>(kIaSetVertexBuffers)(Device(), 1, 2, vb, strides, zeros);
         },
         [&](const MgpuStateBlock* b) {
             return b->VertexBuffers[1] == buffer && b->VertexBuffers[2] == nullptr && b->VertexStrides[2] == 16 &&
                    (b->DirtyBits & kDirtyVertexBuffers);
         }},
        {"IaSetIndexBuffer",
         [&] { Entry<PFND3D10DDI_IA_SETINDEXBUFFER>(kIaSetIndexBuffer)(Device(), Handle<D3D10DDI_HRESOURCE>(buffer), DXGI_FORMAT_R16_UINT, 12); },
         [&](const MgpuStateBlock* b) {
             // The index buffer is shadowed as a complete GPU record, copied out here to read its
             // fields. The format is kept already translated from DXGI to the driver's numbering,
             // while the offset 12 stays as the runtime gave it.
             GpuIndexBufferRecord10 r;
             std::memcpy(&r, b->IndexBuffer, sizeof r);
             return r.Buffer == buffer && r.Format == DxgiFormatToDdiFormat(DXGI_FORMAT_R16_UINT) && r.Offset == 12 &&
                    r.Reserved == 0 && (b->DirtyBits & kDirtyIndexBuffer);
         }},
        {"IaSetTopology",
         [&] { Entry<PFND3D10DDI_IA_SETTOPOLOGY>(kIaSetTopology)(Device(), D3D10_DDI_PRIMITIVE_TOPOLOGY(5)); },
         [&](const MgpuStateBlock* b) { return b->Topology == 5 && (b->DirtyBits & kDirtyTopology); }},
        {"IaSetInputLayout",
         [&] { Entry<PFND3D10DDI_SETINPUTLAYOUT>(kIaSetInputLayout)(Device(), D3D10DDI_HELEMENTLAYOUT{}); },
         [&](const MgpuStateBlock* b) { return b->InputLayout == nullptr && (b->DirtyBits & kDirtyInputLayout); }},
        {"SoSetTargets",
         [&] {
             const D3D10DDI_HRESOURCE so[1] = {Handle<D3D10DDI_HRESOURCE>(buffer)};
             const UINT at[1] = {8};
             Entry<PFND3D10DDI_SO_SETTARGETS>(kSoSetTargets)(Device(), 1, 0, so, at);
         },
         [&](const MgpuStateBlock* b) {
             return b->StreamOutTargets[0].Target == buffer && b->StreamOutTargets[0].Offset == 8 &&
                    (b->DirtyBits & kDirtyStreamOutput);
         }},
        {"SetViewports", [&] { Entry<PFND3D10DDI_SETVIEWPORTS>(kSetViewports)(Device(), 2, 0, viewports); },
         [&](const MgpuStateBlock* b) {
             // The second viewport is 2 wide and the first is 4, so this shows that element 1 came
             // from element 1 of the runtime's array.
             return b->ViewportCount == 2 && b->Viewports[1].Width == 2 && (b->DirtyBits & kDirtyViewports);
         }},
        {"SetScissorRects", [&] { Entry<PFND3D10DDI_SETSCISSORRECTS>(kSetScissorRects)(Device(), 1, 0, rects); },
         [&](const MgpuStateBlock* b) {
             return b->ScissorCount == 1 && b->ScissorRects[0].Right == 3 && (b->DirtyBits & kDirtyScissorRects);
         }},
        {"PsSetShader", [&] { Entry<PFND3D10DDI_SETSHADER>(kPsSetShader)(Device(), D3D10DDI_HSHADER{}); },
         [&](const MgpuStateBlock* b) { return b->Stages[2]->Shader == nullptr && (b->ShaderDirtyStages & (1u << 2)); }},
        {"SetPredication",
         [&] { Entry<PFND3D10DDI_SETPREDICATION>(kSetPredication)(Device(), D3D10DDI_HQUERY{}, TRUE); },
         [&](const MgpuStateBlock* b) {
             return b->PredicateQuery == nullptr && b->PredicateValue == 1 && (b->DirtyBits & kDirtyPredication);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        // Set again on each turn because the end of the previous turn left the mask at 0x3.
        device_->BroadcastGpuMask = 0;
        // Dirty marks of earlier cases are wiped, so a bit seen by the predicate was set by this
        // call. The bound state itself stays in the block and accumulates from case to case.
        Block()->DirtyBits = 0;
        Block()->ShaderDirtyStages = Block()->ViewDirtyStages = Block()->ConstantBufferDirtyStages = 0;
        Block()->SamplerDirtyStages = 0;
        simgpu::ClearLog();
        c.call();
        Drain();
        EXPECT_TRUE(c.shadowed(Block()));
        EXPECT_EQ(CallsOn(0) + CallsOn(1), 0u) << "no GPU is called";
        policy_->ReplayState(0x2);
        Drain();
        EXPECT_EQ(Count(0, c.function), 0u);
        EXPECT_GE(Count(1, c.function), 1u) << "the joining GPU gets the state";
        // The replay may also carry what earlier cases bound, so the whole log is checked for
        // refused calls, not just the function of this case.
        for (const simgpu::Call& call : simgpu::Log(1)) EXPECT_EQ(call.result, S_OK) << call.function;

        // The same call with the same values again. Both GPUs must receive it exactly once, so a
        // setter may not skip the broadcast because the shadow already holds an equal value: GPU 0
        // has not seen the state yet.
        device_->BroadcastGpuMask = 0x3;
        simgpu::ClearLog();
        c.call();
        Drain();
        for (unsigned g = 0; g < 2; ++g) {
            EXPECT_EQ(Count(g, c.function), 1u) << "GPU " << g;
            for (const simgpu::Call& call : simgpu::Log(g)) EXPECT_EQ(call.result, S_OK) << call.function;
        }
    }
}

// Counts and slots from the runtime are bounded by the arrays they index: the slots that fit are
// stored, nothing next to them changes, and the GPUs get no more than fits.
TEST_F(DrawEntries, RuntimeCountsAndSlotsStayWithinTheirArrays) {
    MgpuResource10* buffer = Make(1, D3D10DDIRESOURCE_BUFFER, D3D10_DDI_BIND_VERTEX_BUFFER);
    // One texture with three bind flags, so that a view of each kind needed below can be made from
    // it.
    MgpuResource10* texture = Make(2, D3D10DDIRESOURCE_TEXTURE2D,
                                   D3D10_DDI_BIND_SHADER_RESOURCE | D3D10_DDI_BIND_RENDER_TARGET |
                                       D3D11_DDI_BIND_UNORDERED_ACCESS);
    MgpuSampler* sampler = MakeState<SamplerTraits10>();
    ASSERT_TRUE(buffer && texture && sampler);
    MgpuView10* srv = MakeView(texture, kViewShaderResource);
    MgpuView10* rtv = MakeView(texture, kViewRenderTarget);
    MgpuView10* uav = MakeView(texture, kViewUnorderedAccess);
    ASSERT_TRUE(srv && rtv && uav);
    // One GPU is enough here: its log shows what got past the bounds, and GPU 1 gets no
    // broadcasts.
    device_->BroadcastGpuMask = 0x1;
    // The runtime's arrays: as many entries as each call names, every one the same object.
    std::vector<D3D10DDI_HRESOURCE> buffers(80, Handle<D3D10DDI_HRESOURCE>(buffer));
    // The arrays are at least as long as the largest count passed with them, for example 80
    // targets for a call that names 70. Reading as many entries as the call claims is therefore
    // valid, and the cases test where the entries store them.
    std::vector<D3D10DDI_HSHADERRESOURCEVIEW> views(200, Handle<D3D10DDI_HSHADERRESOURCEVIEW>(srv));
    std::vector<D3D10DDI_HSAMPLER> samplers(40, Handle<D3D10DDI_HSAMPLER>(sampler));
    std::vector<D3D10DDI_HRENDERTARGETVIEW> targets(80, Handle<D3D10DDI_HRENDERTARGETVIEW>(rtv));
    std::vector<D3D11DDI_HUNORDEREDACCESSVIEW> uavs(80, Handle<D3D11DDI_HUNORDEREDACCESSVIEW>(uav));
    // One array serves as strides, offsets, constant ranges and initial counts. A 7 in the shadow
    // thus shows that the matching element was taken over.
    std::vector<UINT> words(200, 7);
    std::vector<D3D10_DDI_VIEWPORT> viewports(40, D3D10_DDI_VIEWPORT{0, 0, 4, 4, 0, 1});
    struct Case {
        const char* what;
        std::function<void()> call;
        std::function<bool(const MgpuStateBlock*)> stored;
    };
    // The cases share one state block that is not reset, so their order matters. The first three
    // expect counts of 0 and must run before the cases that bind something; the sampler case
    // expects the view count of 128 left by the case before it.
    const Case cases[] = {
        {"views from slot 300", [&] { Entry<PFND3D10DDI_SETSHADERRESOURCES>(kPsSetShaderResources)(Device(), 300, 4, views.data()); },
         [&](const MgpuStateBlock* b) { return b->Stages[2]->ViewCount == 0 && CallsOn(0) == 0; }},
        {"compute views from slot 64",
         [&] { Entry<PFND3D11DDI_SETUNORDEREDACCESSVIEWS>(kCsSetUnorderedAccessViews)(Device(), 64, 2, uavs.data(), words.data()); },
         [&](const MgpuStateBlock* b) {
             // Stage 5 is the compute stage, whose state is the larger MgpuComputeStageState,
             // hence the cast. Slot 64 is the first one behind its 64 view slots, so nothing is
             // stored and no driver is called.
             return static_cast<const MgpuComputeStageState*>(b->Stages[5])->UavCount == 0 && CallsOn(0) == 0;
         }},
        {"vertex buffers from slot 32",
         [&] { Entry<PFND3D10DDI_IA_SETVERTEXBUFFERS>(kIaSetVertexBuffers)(Device(), 32, 1, buffers.data(), words.data(), words.data()); },
         [&](const MgpuStateBlock* b) { return b->VertexBufferCount == 0 && CallsOn(0) == 0; }},
        {"views from slot 120, 20 given",
         [&] { Entry<PFND3D10DDI_SETSHADERRESOURCES>(kPsSetShaderResources)(Device(), 120, 20, views.data()); },
         [&](const MgpuStateBlock* b) {
             // Slots 120 to 139 are asked for and 128 exist, so 8 views are stored, the last at
             // 127. The sampler array must still be empty, which shows that the other 12 did not
             // run on into it.
             const MgpuStageState* s = b->Stages[2];
             return s->ShaderResourceViews[127] == srv && s->ViewCount == 128 && s->Samplers[0] == nullptr;
         }},
        {"samplers from slot 10, 30 given",
         [&] { Entry<PFND3D10DDI_SETSAMPLERS>(kPsSetSamplers)(Device(), 10, 30, samplers.data()); },
         [&](const MgpuStateBlock* b) {
             // Of slots 10 to 39 only 10 to 15 exist. Slot 9, below the start, and the view count
             // must be unchanged.
             const MgpuStageState* s = b->Stages[2];
             return s->Samplers[15] == sampler->Body.Desc && s->Samplers[9] == nullptr && s->ViewCount == 128;
         }},
        {"constant buffers from slot 14, 5 given",
         [&] { Entry<PFND3D11_1DDI_SETCONSTANTBUFFERS>(kVsSetConstantBuffers)(Device(), 14, 5, buffers.data(), words.data(), words.data()); },
         [&](const MgpuStateBlock* b) {
             // There are 15 constant buffer slots, so of 14 to 18 just slot 14 is stored, and the
             // count becomes 14 + 1 = 15.
             const MgpuStageState* s = b->Stages[0];
             return s->ConstantBuffers[14] == buffer && s->ConstantBufferCount == 15 && s->NumConstants[14] == 7;
         }},
        {"vertex buffers from slot 30, 8 given",
         [&] { Entry<PFND3D10DDI_IA_SETVERTEXBUFFERS>(kIaSetVertexBuffers)(Device(), 30, 8, buffers.data(), words.data(), words.data()); },
         [&](const MgpuStateBlock* b) {
             // Slots 30 to 37 are asked for and 32 exist: 30 and 31 are stored, and the count ends
             // at 32.
             return b->VertexBuffers[31] == buffer && b->VertexBufferCount == 32 && b->VertexStrides[31] == 7;
         }},
        {"six stream-output targets",
         [&] { Entry<PFND3D10DDI_SO_SETTARGETS>(kSoSetTargets)(Device(), 6, 3, buffers.data(), words.data()); },
         [&](const MgpuStateBlock* b) { return b->StreamOutTargets[3].Target == buffer && b->StreamOutCount == 4; }},
        {"70 render targets",
         [&] { Entry<PFND3D11DDI_SETRENDERTARGETS>(kSetRenderTargets)(Device(), targets.data(), 70, 0, {}, nullptr, nullptr, 8, 0, 8, 0); },
         [&](const MgpuStateBlock* b) { return b->RenderTargetCount == 8 && b->TargetBindingCount <= 64; }},
        {"unordered-access views from output slot 62, 4 given",
         [&] {
             // Four views from slot 62 would reach slot 65, but the last slot is 63. The final
             // argument is a range size near the top of UINT: 62 + 0xFFFFFFF0 wraps round to 46,
             // so an end computed by plain addition would lie below the start.
             Entry<PFND3D11DDI_SETRENDERTARGETS>(kSetRenderTargets)(Device(), nullptr, 0, 0, {}, uavs.data(), words.data(),
                                                                    62, 4, 62, 0xFFFFFFF0u);
         },
         [&](const MgpuStateBlock* b) {
             // Render targets and output views share one array of 64, which is why the two counts
             // are checked as a sum.
             return b->TargetViews[63] == uav && b->TargetUavInitialCounts[63] == 7 &&
                    b->RenderTargetCount + b->TargetUavCount <= 64;
         }},
        {"compute views from slot 60, 8 given",
         [&] {
             Entry<PFND3D11DDI_SETUNORDEREDACCESSVIEWS>(kCsSetUnorderedAccessViews)(Device(), 60, 8, uavs.data(), words.data());
         },
         [&](const MgpuStateBlock* b) {
             const auto* cs = static_cast<const MgpuComputeStageState*>(b->Stages[5]);
             // Slots 60 to 67 are asked for, 60 to 63 are stored, and the count stops at 64.
             return cs->UnorderedAccessViews[63] == uav && cs->UavCount == 64 && cs->UavInitialCounts[63] == 7;
         }},
        {"40 viewports", [&] { Entry<PFND3D10DDI_SETVIEWPORTS>(kSetViewports)(Device(), 40, 0, viewports.data()); },
         [&](const MgpuStateBlock* b) { return b->ViewportCount == 16; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared before the call because the first three predicates require an empty log for GPU
        // 0.
        simgpu::ClearLog();
        c.call();
        Drain();
        EXPECT_TRUE(c.stored(Block()));
        for (const simgpu::Call& call : simgpu::Log(0)) {
            EXPECT_EQ(call.result, S_OK) << call.function << " refused what it was given";
        }
    }
}

// A view count only grows; null handles bind null; a null unordered-access view of the 11 form
// still hands on its initial count.
TEST_F(DrawEntries, NullHandlesBindNullAndTheViewCountOnlyGrows) {
    MgpuResource10* texture = Make(2, D3D10DDIRESOURCE_TEXTURE2D, D3D10_DDI_BIND_SHADER_RESOURCE);
    ASSERT_NE(texture, nullptr);
    MgpuView10* srv = MakeView(texture, kViewShaderResource);
    ASSERT_NE(srv, nullptr);
    const auto set = Entry<PFND3D10DDI_SETSHADERRESOURCES>(kPsSetShaderResources);
    // The same view twice, so a call can fill two slots; the checks are about slots and counts,
    // not about which view is where.
    const D3D10DDI_HSHADERRESOURCEVIEW one[2] = {Handle<D3D10DDI_HSHADERRESOURCEVIEW>(srv), Handle<D3D10DDI_HSHADERRESOURCEVIEW>(srv)};
    const D3D10DDI_HSHADERRESOURCEVIEW none[1] = {Handle<D3D10DDI_HSHADERRESOURCEVIEW>(nullptr)};
    set(Device(), 0, 2, one);
    EXPECT_EQ(Block()->Stages[2]->ViewCount, 2u);
    set(Device(), 3, 2, one);
    // The count is the highest slot bound so far plus one: slots 3 and 4 give 5, although slot 2
    // was skipped and is empty.
    EXPECT_EQ(Block()->Stages[2]->ViewCount, 5u);
    set(Device(), 4, 1, none);
    EXPECT_EQ(Block()->Stages[2]->ShaderResourceViews[4], nullptr);
    EXPECT_EQ(Block()->Stages[2]->ViewCount, 5u) << "unbinding keeps the count";
    set(Device(), 6, 1, none);
    EXPECT_EQ(Block()->Stages[2]->ViewCount, 5u) << "a null view above the count does not raise it";

    // Two forms of null: the first handle points to a cell that holds null, the second has no cell
    // at all. An entry must check the handle's pointer before it reads through it, and treat both
    // alike.
    const D3D11DDI_HUNORDEREDACCESSVIEW uav[2] = {Handle<D3D11DDI_HUNORDEREDACCESSVIEW>(nullptr), {}};
    const UINT counts[2] = {11, 12};
    // No render targets, and two views from slot 1. The initial counts follow the slots, so 11
    // belongs to slot 1 and 12 to slot 2.
    Entry<PFND3D11DDI_SETRENDERTARGETS>(kSetRenderTargets)(Device(), nullptr, 0, 0, {}, uav, counts, 1, 2, 1, 2);
    EXPECT_EQ(Block()->TargetViews[1], nullptr);
    EXPECT_EQ(Block()->TargetViews[2], nullptr);
    EXPECT_EQ(Block()->TargetUavInitialCounts[1], 11u);
    EXPECT_EQ(Block()->TargetUavInitialCounts[2], 12u);
    // The target count reaches up to the first unordered-access slot: it is 1 although the call
    // passed 0 render targets.
    EXPECT_EQ(Block()->RenderTargetCount, 1u);
    EXPECT_EQ(Block()->TargetUavCount, 2u);

    Entry<PFND3D11DDI_SETUNORDEREDACCESSVIEWS>(kCsSetUnorderedAccessViews)(Device(), 0, 1, uav, counts);
    EXPECT_EQ(static_cast<MgpuComputeStageState*>(Block()->Stages[5])->UnorderedAccessViews[0], nullptr);
}

// A shader set with class instances keeps them and each GPU gets the form with interfaces; the
// plain form sets the count back to 0, and a GPU then gets the plain shader.
TEST_F(DrawEntries, ClassInstancesGoWithTheShaderAndThePlainFormDropsThem) {
    RegisterShaderResolver10();
    std::vector<UINT> code(7);
    for (UINT i = 0; i < code.size(); ++i) code[i] = 0xC0DE0000u + i;
    // Word 1 holds the length of the code in words, 7 here, so it must be set after the loop that
    // fills the array.
    code[1] = UINT(code.size());
    GpuShaderCreateRecord10 record = {};
    record.Code = code.data();
    record.RuntimeHandle = reinterpret_cast<void*>(0x5A7E);
    MgpuObjectCreateDesc request = {0, 0, 2, 0, &record, nullptr};
    auto* shader = static_cast<MgpuShader*>(device_->CreateShaderObject(&request));
    ASSERT_NE(shader, nullptr);
    // The shader pointer is a local and is captured by value, since the lambda runs in TearDown
    // after this function's locals are gone. device_ is reached through the fixture, which still
    // exists then.
    states_.push_back([&, shader] { DestroyShaderObject(shader, device_); });
    const D3D10DDI_HSHADER h = Handle<D3D10DDI_HSHADER>(shader);
    const UINT interfaces[3] = {4, 5, 6};
    const D3D11DDIARG_POINTERDATA data[3] = {{7}, {8}, {9}};
    device_->BroadcastGpuMask = 0x3;
    simgpu::ClearLog();
    Entry<PFND3D11DDI_SETSHADER_WITH_IFACES>(kPsSetShaderWithIfaces)(Device(), h, 3, interfaces, data);
    Drain();
    // The instances are kept on the shader object, not in the state block, so binding the same
    // shader again in another form changes them for that shader.
    EXPECT_EQ(shader->ClassInstanceCount, 3u);
    ASSERT_NE(shader->Interfaces, nullptr);
    // The last of the three elements is checked in both arrays, which shows that the copy covers
    // the full count.
    EXPECT_EQ(shader->Interfaces[2], 6u);
    EXPECT_EQ(shader->PointerData[2], 9u);
    EXPECT_EQ(Block()->Stages[2]->Shader, shader);
    for (unsigned g = 0; g < 2; ++g) {
        EXPECT_EQ(Count(g, "PsSetShaderWithIfaces"), 1u) << "GPU " << g;
        // The interface form replaces the plain one; a GPU must not get both for one call.
        EXPECT_EQ(Count(g, "PsSetShader"), 0u) << "GPU " << g;
    }
    simgpu::ClearLog();
    Entry<PFND3D10DDI_SETSHADER>(kPsSetShader)(Device(), h);
    Drain();
    EXPECT_EQ(shader->ClassInstanceCount, 0u);
    for (unsigned g = 0; g < 2; ++g) EXPECT_EQ(Count(g, "PsSetShader"), 1u) << "GPU " << g;
    // With no class instances the interface form binds the plain shader too.
    simgpu::ClearLog();
    // Null arrays are valid together with a count of 0, and the entry has to choose the plain form
    // by that count.
    Entry<PFND3D11DDI_SETSHADER_WITH_IFACES>(kPsSetShaderWithIfaces)(Device(), h, 0, nullptr, nullptr);
    Drain();
    EXPECT_EQ(shader->ClassInstanceCount, 0u);
    for (unsigned g = 0; g < 2; ++g) EXPECT_EQ(Count(g, "PsSetShader"), 1u) << "GPU " << g;
}

// A dispatch runs the policy's hooks around the dispatch on each GPU of its mask, and flushes a
// GPU after it when a bound compute view writes a shared resource that is no present surface.
TEST_F(DrawEntries, ADispatchFlushesAfterSharedWritesOnly) {
    MgpuResource10* target = Make(3, D3D10DDIRESOURCE_TEXTURE2D, D3D11_DDI_BIND_UNORDERED_ACCESS);
    MgpuResource10* args = Make(0, D3D10DDIRESOURCE_BUFFER, D3D11_DDI_BIND_UNORDERED_ACCESS);
    ASSERT_TRUE(target && args);
    MgpuView10* uav = MakeView(target, kViewUnorderedAccess);
    ASSERT_NE(uav, nullptr);
    const D3D11DDI_HUNORDEREDACCESSVIEW h[1] = {Handle<D3D11DDI_HUNORDEREDACCESSVIEW>(uav)};
    // The view is bound once and stays bound for all cases. The initial counts are null, which the
    // entry must accept.
    Entry<PFND3D11DDI_SETUNORDEREDACCESSVIEWS>(kCsSetUnorderedAccessViews)(Device(), 0, 1, h, nullptr);
    const UINT flags = target->Desc.PropertyFlags;
    struct Case {
        const char* what;
        UINT addFlags;
        BOOL policyFlushes;
        UINT mask;
        bool flushes;
    };
    // A flush needs three things together: a shared resource, neither the present nor the primary
    // flag, and a policy that agrees. The mask then limits it to the GPUs that ran the dispatch.
    const Case cases[] = {
        {"a resource of its own", 0, TRUE, 0x3, false},
        {"a shared resource", kResShared, TRUE, 0x3, true},
        {"a shared resource, one GPU", kResShared, TRUE, 0x2, true},
        {"a shared present surface", kResShared | kResPresent, TRUE, 0x3, false},
        {"a shared primary", kResShared | kResPrimary, TRUE, 0x3, false},
        {"a policy that never flushes", kResShared, FALSE, 0x3, false},
    };
    const D3D10DDI_HRESOURCE hArgs = Handle<D3D10DDI_HRESOURCE>(args);
    for (const bool indirect : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << (indirect ? ", indirect" : ""));
            // The flags change after the view was bound, so the entry must look at the resource at
            // dispatch time; a decision remembered from the binding would give the first case's
            // answer throughout.
            target->Desc.PropertyFlags = flags | c.addFlags;
            hooks_->FlushShared = c.policyFlushes;
            hooks_->GpuMask = c.mask;
            hooks_->Dispatches.clear();
            hooks_->AfterDispatches = 0;
            simgpu::ClearLog();
            if (indirect) {
                Entry<PFND3D11DDI_DISPATCHINDIRECT>(kDispatchIndirect)(Device(), hArgs, 12);
            } else {
                Entry<PFND3D11DDI_DISPATCH>(kDispatch)(Device(), 4, 5, 6);
            }
            Drain();
            // As with draws, the hook runs once per dispatch whatever the number of GPUs in the
            // mask.
            ASSERT_EQ(hooks_->Dispatches.size(), 1u);
            const DispatchDesc& d = hooks_->Dispatches[0];
            EXPECT_EQ(d.Kind, indirect ? UINT(kDispatchKindIndirect) : UINT(kDispatchKindDirect));
            if (indirect) {
                EXPECT_EQ(d.ArgumentBuffer, args);
                EXPECT_EQ(d.AlignedByteOffsetForArgs, 12u);
            } else {
                // Packs the three counts into one number, 4 * 100 + 5 * 10 + 6 = 456, so swapped
                // dimensions show up, for example as 546.
                EXPECT_EQ(d.ThreadGroupCountX * 100 + d.ThreadGroupCountY * 10 + d.ThreadGroupCountZ, 456u);
            }
            EXPECT_EQ(hooks_->AfterDispatches, 1u);
            const char* dispatch = indirect ? "DispatchIndirect" : "Dispatch";
            for (unsigned g = 0; g < 2; ++g) {
                const bool on = (c.mask >> g) & 1u;
                EXPECT_EQ(Count(g, dispatch), on ? 1u : 0u) << "GPU " << g;
                // With mask 0x2 and a shared resource, GPU 1 gets one dispatch and one flush while
                // GPU 0 gets neither.
                EXPECT_EQ(Count(g, "Flush"), on && c.flushes ? 1u : 0u) << "GPU " << g;
            }
        }
    }
    // The resource gets back the flags it was created with before TearDown deals with it.
    target->Desc.PropertyFlags = flags;
}

}  // namespace

}  // namespace d3d10test
