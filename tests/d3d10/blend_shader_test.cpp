// Blend states and shaders over the simulated driver on two to four GPUs: what each GPU's driver
// is given when the object is made and when a GPU joins it later from the kept copy, the
// class-instance binding, and what a failure releases.
#include "dispatch_fixture.h"

#include "base/heap.h"
#include "d3d10/shader_objects10.h"
#include "d3d10/state_objects10.h"
#include "d3d10/view_objects10.h"
#include "policy/base_policy.h"
#include "ddi/d3d10umddi_states.h"
#include "win32/machine.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace d3d10test {
namespace {

using namespace tdn;

// A policy whose object and state creation masks the test sets.
class MaskPolicy final : public BasePolicy {
public:
    explicit MaskPolicy(MgpuDevice* device) : BasePolicy(device) {}
    // Both masks are returned whatever object is asked about, and both start at 0. Make sets
    // ObjectMask to every GPU but leaves StateMask at 0, so a test that needs a state mask sets it
    // itself.
    UINT GetCreateMask(const void*) override { return ObjectMask; }
    UINT GetStateCreateMask(const void*) override { return StateMask; }
    UINT ObjectMask = 0;
    UINT StateMask = 0;
};

// Indexed by the stage number of the request: 0 vertex, 1 geometry, 2 pixel, 3 hull, 4 domain, 5
// compute. Geometry shaders with stream output go through a different driver call, which the tests
// name themselves.
const char* const kCreateByStage[6] = {"CreateVertexShader", "CreateGeometryShader", "CreatePixelShader",
                                       "CreateHullShader",   "CreateDomainShader",   "CreateComputeShader"};

// The application's records of one shader: code, signatures and stream output, each with
// recognisable words, in the forms of the device's interface.
struct AppShader {
    // Builds the records so that they point into this object's own vectors and members. The object
    // must therefore outlive the create call that reads them, and its vectors must not be resized
    // afterwards.
    AppShader(UINT stage, UINT iface, bool streamOut) : code(7, 0) {
        for (UINT i = 0; i < code.size(); ++i) code[i] = 0xC0DE0000u + i;
        // Word 1 of the code is its length in tokens, here 7 including the header. Keeping
        // creation data sizes the code from this word, so a test can overwrite it to claim another
        // length.
        code[1] = UINT(code.size());
        // A signature entry has 5 words (20 bytes) from interface 0xB000F on and 3 words (12
        // bytes) before it.
        const UINT entryWords = iface >= 0xB000F ? 5 : 3;
        // Gives every word its own value, counting up from the base. With 5-word entries, two
        // input entries hold 0x1000 to 0x1009, so a shifted or shortened copy compares unequal.
        auto fill = [&](std::vector<UINT>& v, UINT entries, UINT base) {
            v.resize(entries * entryWords);
            for (UINT i = 0; i < v.size(); ++i) v[i] = base + i;
        };
        fill(in, 2, 0x1000);
        fill(out, 1, 0x2000);
        // Only hull (3) and domain (4) shaders get patch constants. For the other stages the
        // vector stays empty, which becomes a null pointer and a count of 0 below.
        if (stage == 3 || stage == 4) fill(patch, 1, 0x3000);
        // The stage form is the first 32 bytes of the tessellation form.
        signatures.pInputSignature = reinterpret_cast<D3D11_1DDIARG_SIGNATURE_ENTRY*>(in.data());
        signatures.NumInputSignatureEntries = 2;
        signatures.pOutputSignature = reinterpret_cast<D3D11_1DDIARG_SIGNATURE_ENTRY*>(out.data());
        signatures.NumOutputSignatureEntries = 1;
        signatures.pPatchConstantSignature =
            patch.empty() ? nullptr : reinterpret_cast<D3D11_1DDIARG_SIGNATURE_ENTRY*>(patch.data());
        signatures.NumPatchConstantSignatureEntries = patch.empty() ? 0 : 1;
        // A marker value that the tests only compare, to see that the kept record carries the same
        // handle.
        record.RuntimeHandle = reinterpret_cast<void*>(0x5A7E);
        // The compute stage is created without signatures, so its kept shader has no signature
        // block either.
        record.Signatures = stage == 5 ? nullptr : &signatures;
        record.Code = code.data();
        if (streamOut) {
            // The declaration form changes at 0xB000A, earlier than the signature form: two
            // entries of 4 words from there on, of 3 words before. Interface 0xB000A thus pairs
            // the newer stream output with the older 12-byte signature entries.
            const bool eleven = iface >= 0xB000A;
            declaration.resize(2 * (eleven ? 4 : 3));
            for (UINT i = 0; i < declaration.size(); ++i) declaration[i] = 0x5000 + i;
            strides = {16, 48};
            // The older form carries one stride, 32, inside the record itself. The newer one
            // points at an array of two strides, 16 and 48, which a kept copy has to duplicate as
            // well.
            so10 = {code.data(), reinterpret_cast<const D3D10DDIARG_STREAM_OUTPUT_DECLARATION_ENTRY*>(declaration.data()),
                    2, 32};
            so11 = {code.data(), reinterpret_cast<const D3D11DDIARG_STREAM_OUTPUT_DECLARATION_ENTRY*>(declaration.data()),
                    2, strides.data(), 2, 1};
            record.StreamOutput = eleven ? static_cast<const void*>(&so11) : &so10;
            // With stream output the code is reached through the stream-output record alone, so
            // the plain code pointer is null and a kept copy must preserve that.
            record.Code = nullptr;
        }
        request = {0x11, 0x22, stage, 0, &record, nullptr};
    }
    // A copy would still point into the vectors and members of the object it was copied from.
    AppShader(const AppShader&) = delete;
    AppShader& operator=(const AppShader&) = delete;

    std::vector<UINT> code, in, out, patch, declaration, strides;
    D3D11_1DDIARG_TESSELLATION_IO_SIGNATURES signatures = {};
    D3D10DDIARG_CREATEGEOMETRYSHADERWITHSTREAMOUTPUT so10 = {};
    D3D11DDIARG_CREATEGEOMETRYSHADERWITHSTREAMOUTPUT so11 = {};
    GpuShaderCreateRecord10 record = {};
    MgpuObjectCreateDesc request = {};
};

// Make and Unmake enclose each table row. Make starts by undoing the previous row and TearDown
// undoes the last one, so every row gets its own check for heap blocks left behind.
class BlendShaderObjects : public DispatchFixture {
protected:
    void TearDown() override {
        // Runs before the base class's teardown because it still needs the live device, its
        // registry and its policy.
        Unmake();
        DispatchFixture::TearDown();
    }

    // A device of `gpus` GPUs of one interface, objects made on all of them, with or without a
    // GPU monitor (the device then keeps creation data) and the shadow state (which keeps
    // bindings of its own); the heap's live blocks counted after.
    void Make(UINT gpus, UINT iface, bool monitor, bool shadow = true) {
        Unmake();
        Build({.interfaces = std::vector<UINT>(gpus, iface), .shadow = shadow});
        ASSERT_NE(device_, nullptr);
        policy_ = new MaskPolicy(device_);
        // AllGpus reads the device's GPU count, so the mask can only be set once the device is
        // built.
        policy_->ObjectMask = AllGpus();
        device_->Policy = policy_;
        RegisterObjectResolvers10();
        RegisterShaderResolver10();
        // The address of an int, not a real thread: it merely makes the pointer non-null. Unmake
        // clears it again before the device is destroyed.
        if (monitor) device_->GpuMonitor = reinterpret_cast<WorkerThread*>(&monitor_);
        // The registry's table keeps its buckets once used: it is counted from empty.
        MgpuRegistry::Destroy(device_->ObjectRegistry);
        // Counted while no registry exists. Unmake also destroys the registry before it compares,
        // so the registry's own memory is in neither count.
        blocks_ = tdnwin32::HeapBlocksLive(PrivateHeap);
        device_->ObjectRegistry = MgpuRegistry::Create();
    }

    // Everything the test made is gone again: the heap holds what it held after Make.
    void Unmake() {
        if (!device_) return;
        MgpuRegistry::Destroy(device_->ObjectRegistry);
        device_->ObjectRegistry = nullptr;
        // An expectation rather than an assertion, so that the rest of the cleanup still runs when
        // blocks are left over and the next row starts from a fresh device.
        EXPECT_EQ(tdnwin32::HeapBlocksLive(PrivateHeap), blocks_) << "blocks left behind";
        device_->GpuMonitor = nullptr;
        device_->Adapter->AppMigrationActive = 0;
        // policy_ points to the same object and is stale from here until the next Make.
        MgpuPolicy::Destroy(device_->Policy);
        device_->Policy = nullptr;
        DestroyDevice();
        // The resolvers are registered without naming a device, so destroying the device does not
        // undo it; they are reset here for the next test.
        SetGpuObjectResolvers10({});
    }

    // One bit per GPU from bit 0: three GPUs give (1 << 3) - 1 = 0x7.
    UINT AllGpus() const { return (1u << device_->GpuCount()) - 1; }

    // The bytes GPU g's driver was given by each successful call of `function`, in order.
    static std::vector<std::vector<uint8_t>> Given(UINT gpu, const char* function) {
        std::vector<std::vector<uint8_t>> out;
        for (const simgpu::Call& c : Calls(gpu)) {
            if (c.function == function && c.result == S_OK) out.push_back(c.data);
        }
        return out;
    }

    MaskPolicy* policy_ = nullptr;
    SIZE_T blocks_ = 0;
    int monitor_ = 0;
};

// --- blend states -------------------------------------------------------------------------------

LayerBlendDesc MarkedBlend() {
    LayerBlendDesc d = {};
    d.AlphaToCoverageEnable = 1;
    d.IndependentBlendEnable = 1;
    // Fields vary with the target's index: target 0 starts 0, 0, 2, 3 and ends in 0xF, target 7
    // starts 1, 0, 9, 10 and ends in 8. Swapped or missing targets therefore change the bytes
    // compared.
    for (UINT i = 0; i < 8; ++i) d.Targets[i] = {i & 1u, 0, 2 + i, 3 + i, 1, 4, 5, 2, 0, 0xF - i};
    return d;
}

// The state is made on GPU 0 alone and then moved by one mask change. GPU 1 can only be served
// from the kept copy, so its driver must receive the bytes GPU 0 got, and without a copy it gets
// no object.
TEST_F(BlendShaderObjects, ABlendStateMovedToAnotherGpuIsMadeThereWithTheSameArguments) {
    const struct {
        UINT gpus, iface;
    } rows[] = {{2, 0xA0002}, {3, 0xB000F}, {4, 0xB0020}};
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.gpus << " GPUs, interface " << std::hex << row.iface);
        for (bool monitor : {true, false}) {
            SCOPED_TRACE(monitor ? "with a kept copy" : "without a kept copy");
            Make(row.gpus, row.iface, monitor);
            // Blend states follow the object-creation mask, not the state-creation mask.
            policy_->ObjectMask = 0x1;
            policy_->StateMask = AllGpus();
            LayerBlendDesc layer = MarkedBlend();
            void* desc = device_->CreateBlendState(&layer);
            ASSERT_NE(desc, nullptr);
            const std::vector<std::vector<uint8_t>> first = Given(0, "CreateBlendState");
            ASSERT_EQ(first.size(), 1u);
            for (UINT g = 1; g < row.gpus; ++g) EXPECT_EQ(simgpu::CallCount("CreateBlendState", int(g)), 0u);

            // The device hands out a pointer that stands for the state. FromDesc finds the object
            // behind it, while StateObjectOnGpu and DestroyBlendState take the pointer itself.
            MgpuBlendState* blend = MgpuBlendState::FromDesc(desc);
            EXPECT_EQ(blend->CreationCopy != nullptr, monitor);
            layer = {};  // the application's description is gone; the copy is the object's own
            simgpu::ClearLog();
            // Mask 0x2 drops GPU 0 and adds GPU 1 in the same call, so release and creation are
            // both exercised.
            blend->SetGpuMask(device_, 0x2);
            Drain();
            EXPECT_EQ(simgpu::CallCount("DestroyBlendState", 0), 1u);
            EXPECT_EQ(blend->GpuHandles[0], 0u);
            if (monitor) {
                EXPECT_EQ(Given(1, "CreateBlendState"), first);
                EXPECT_NE(blend->GpuHandles[1], 0u);
                EXPECT_EQ(StateObjectOnGpu(desc, 1), blend->GpuHandles[1]);
            } else {
                // Counted over all GPUs: with no copy to build from, creation does not even get as
                // far as asking a driver for the object's size.
                EXPECT_EQ(simgpu::CallCount("CalcPrivateBlendStateSize"), 0u);
                EXPECT_EQ(blend->GpuHandles[1], 0u);
            }
            // GPUs 2 and up are in neither the old mask nor the new one, so the move must not
            // touch them.
            for (UINT g = 2; g < row.gpus; ++g) EXPECT_TRUE(Calls(g).empty()) << "GPU " << g;
            device_->DestroyBlendState(desc);
            Drain();
            // The log was cleared before the move, so this counts the release of the object the
            // move made. Without a copy there was none to release.
            EXPECT_EQ(simgpu::CallCount("DestroyBlendState", 1), monitor ? 1u : 0u);
        }
    }
}

// Migration and the monitor are varied independently: the registry entry must follow the first
// alone and the creation copy the second alone, in all four combinations.
TEST_F(BlendShaderObjects, ABlendStateIsRegisteredUnderMigrationAndKeepsACopyOnlyWithAMonitor) {
    const struct {
        bool migration, monitor;
    } rows[] = {{false, false}, {false, true}, {true, false}, {true, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "migration " << row.migration << ", monitor " << row.monitor);
        Make(2, 0xB000F, row.monitor);
        device_->Adapter->AppMigrationActive = row.migration ? 1 : 0;
        LayerBlendDesc layer = MarkedBlend();
        D3D11_1_DDI_BLEND_DESC runtime = {};
        // Makes the runtime's description differ from the layer's, so the comparison below tells
        // which of the two reached the drivers.
        runtime.RenderTarget[3].SrcBlend = 9;
        // The entries' path: the runtime's own description goes to the GPUs made now, the copy
        // keeps the layer's form alone.
        const ObjectCreateArgs args = {7, &layer, &runtime, 0xB1E0};
        MgpuBlendState* blend = CreateStateObject10<BlendTraits10>(device_, &args);
        ASSERT_NE(blend, nullptr);
        for (UINT g = 0; g < 2; ++g) {
            const auto given = Given(g, "CreateBlendState");
            ASSERT_EQ(given.size(), 1u);
            ASSERT_EQ(given[0].size(), sizeof runtime);
            EXPECT_EQ(std::memcmp(given[0].data(), &runtime, sizeof runtime), 0);
        }
        EXPECT_EQ(MgpuRegistry::Count(device_->ObjectRegistry), row.migration ? 1u : 0u);
        // An assertion, because the checks below read through the copy.
        ASSERT_EQ(blend->CreationCopy != nullptr, row.monitor);
        if (row.monitor) {
            EXPECT_EQ(blend->CreationCopy->Reserved, 7u);
            // The runtime's description belongs to the caller and may be gone when a GPU joins
            // later, so the copy must not hold a pointer to it.
            EXPECT_EQ(blend->CreationCopy->RuntimeDesc, nullptr);
            EXPECT_EQ(blend->CreationCopy->RuntimeHandle, 0xB1E0u);
            // Another address with equal bytes shows that the description itself was duplicated,
            // not just the pointer to it.
            EXPECT_NE(blend->CreationCopy->LayerDesc, &layer);
            EXPECT_EQ(std::memcmp(blend->CreationCopy->LayerDesc, &layer, sizeof layer), 0);
        }
        blend->Destroy();
        Drain();
        EXPECT_EQ(MgpuRegistry::Count(device_->ObjectRegistry), 0u);
        EXPECT_EQ(simgpu::CallCount("DestroyBlendState"), 2u);
    }
}

// --- creation failures ----------------------------------------------------------------------------

TEST_F(BlendShaderObjects, ACreationFailingOnGpu1ReleasesGpu0sObjectAndLeavesNothing) {
    const struct {
        const char* what;
        const char* failing;  // the size query that fails on GPU 1
        const char* created;
        const char* destroyed;
    } rows[] = {{"blend state", "CalcPrivateBlendStateSize", "CreateBlendState", "DestroyBlendState"},
                {"shader", "CalcPrivateShaderSize", "CreatePixelShader", "DestroyShader"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Make(3, 0xB000F, true);
        device_->Adapter->AppMigrationActive = 1;
        // The size query comes before the create call, so its failure leaves GPU 1 with no create
        // call at all.
        simgpu::FailCall(row.failing, 0, 1, 1);
        LayerBlendDesc layer = MarkedBlend();
        AppShader shader(2, 0xB000F, false);
        // Compared as a std::string, since comparing the two character pointers would compare
        // addresses instead of text.
        void* made = std::string(row.what) == "shader" ? device_->CreateShaderObject(&shader.request)
                                                       : device_->CreateBlendState(&layer);
        EXPECT_EQ(made, nullptr);
        Drain();
        EXPECT_EQ(simgpu::CallCount(row.created, 0), 1u);
        EXPECT_EQ(simgpu::CallCount(row.destroyed, 0), 1u);
        EXPECT_EQ(simgpu::CallCount(row.created, 1), 0u);
        EXPECT_TRUE(Calls(2).empty()) << "the GPU after the failure is not reached";
        // Migration is on, so a finished object would be registered; a failed one must not stay
        // behind where a later walk would find it.
        EXPECT_EQ(MgpuRegistry::Count(device_->ObjectRegistry), 0u);
    }
}

// --- shaders ------------------------------------------------------------------------------------

TEST_F(BlendShaderObjects, EachStageIsMadeAndLaterRemadeOnEveryGpuFromTheSameBytes) {
    const struct {
        UINT stage, iface, gpus;
        bool streamOut;
    } rows[] = {{0, 0xB000F, 2, false}, {2, 0xA0002, 3, false}, {1, 0xA0002, 2, true}, {1, 0xB000A, 3, true},
                {1, 0xB0020, 4, true},  {3, 0xB000F, 2, false}, {4, 0xB000A, 3, false}, {5, 0xB0020, 2, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "stage " << row.stage << ", interface " << std::hex << row.iface
                                        << (row.streamOut ? ", stream output" : ""));
        Make(row.gpus, row.iface, true);
        // Only registered objects are reached by the walk over the registry further down, and
        // registration needs migration to be on.
        device_->Adapter->AppMigrationActive = 1;
        const char* create = row.streamOut ? "CreateGeometryShaderWithStreamOutput" : kCreateByStage[row.stage];
        auto app = std::make_unique<AppShader>(row.stage, row.iface, row.streamOut);
        auto* shader = static_cast<MgpuShader*>(device_->CreateShaderObject(&app->request));
        ASSERT_NE(shader, nullptr);
        EXPECT_EQ(MgpuRegistry::Count(device_->ObjectRegistry), 1u);

        // Every GPU's driver got the same code, stream output and signatures.
        const std::vector<std::vector<uint8_t>> first = Given(0, create);
        ASSERT_EQ(first.size(), 1u);
        // 7 tokens of 4 bytes, 28 in all, at the front of the bytes logged for the create call.
        const SIZE_T codeBytes = app->code.size() * 4;
        ASSERT_GE(first[0].size(), codeBytes);
        EXPECT_EQ(std::memcmp(first[0].data(), app->code.data(), codeBytes), 0);
        for (UINT g = 1; g < row.gpus; ++g) EXPECT_EQ(Given(g, create), first) << "GPU " << g;

        // The kept blocks: the code, the signatures packed behind their header, the stream
        // output's code pointer at the kept code.
        ASSERT_NE(shader->Code, nullptr);
        EXPECT_EQ(std::memcmp(shader->Code, app->code.data(), codeBytes), 0);
        ASSERT_NE(shader->GetCreationData(), nullptr);
        const auto* kept = static_cast<const GpuShaderCreateRecord10*>(shader->GetCreationData()->ApiArgs);
        EXPECT_EQ(shader->GetCreationData()->ShaderKind, row.stage);
        EXPECT_EQ(kept->RuntimeHandle, app->record.RuntimeHandle);
        // The kept record must point at the shader's own blocks, since the application's are freed
        // before the shader is remade.
        EXPECT_EQ(kept->Signatures, shader->Signatures);
        EXPECT_EQ(kept->StreamOutput, shader->StreamOutput);
        const SIZE_T entry = row.iface >= 0xB000F ? 20 : 12;
        if (row.stage == 5) {
            EXPECT_EQ(shader->Signatures, nullptr);
        } else {
            const bool tessellation = row.stage == 3 || row.stage == 4;
            const auto* block = static_cast<const BYTE*>(shader->Signatures);
            ASSERT_NE(block, nullptr);
            // Read through the larger tessellation type for every stage. For the others only the
            // first 32 bytes are a header, so the patch-constant pointer is read for stages 3 and
            // 4 alone.
            const auto* h = reinterpret_cast<const D3D11_1DDIARG_TESSELLATION_IO_SIGNATURES*>(block);
            // Entries follow the header without gaps: inputs, outputs, then patch constants. A
            // hull shader at 0xB000F has them at 48, 88 and 108; a domain shader at 0xB000A, with
            // 12-byte entries, at 48, 72 and 84.
            const BYTE* in = block + (tessellation ? 48 : 32);
            EXPECT_EQ(reinterpret_cast<const BYTE*>(h->pInputSignature), in);
            EXPECT_EQ(reinterpret_cast<const BYTE*>(h->pOutputSignature), in + 2 * entry);
            EXPECT_EQ(std::memcmp(in, app->in.data(), 2 * entry), 0);
            EXPECT_EQ(std::memcmp(in + 2 * entry, app->out.data(), entry), 0);
            if (tessellation) {
                EXPECT_EQ(reinterpret_cast<const BYTE*>(h->pPatchConstantSignature), in + 3 * entry);
                EXPECT_EQ(std::memcmp(in + 3 * entry, app->patch.data(), entry), 0);
            }
        }
        if (row.streamOut) {
            EXPECT_EQ(kept->Code, nullptr);
            const auto* block = static_cast<const BYTE*>(shader->StreamOutput);
            ASSERT_NE(block, nullptr);
            // Both forms begin with the code pointer, so it can be read through the older type for
            // either interface.
            const auto* so = reinterpret_cast<const D3D10DDIARG_CREATEGEOMETRYSHADERWITHSTREAMOUTPUT*>(block);
            EXPECT_EQ(so->pShaderCode, shader->Code);
            if (row.iface >= 0xB000A) {
                const auto* so11 = reinterpret_cast<const D3D11DDIARG_CREATEGEOMETRYSHADERWITHSTREAMOUTPUT*>(block);
                // The newer block is a 40-byte header, two 16-byte declaration entries from byte
                // 40, and the two strides from byte 72: 80 bytes in total.
                EXPECT_EQ(reinterpret_cast<const BYTE*>(so11->pOutputStreamDecl), block + 40);
                EXPECT_EQ(reinterpret_cast<const BYTE*>(so11->BufferStridesInBytes), block + 40 + 2 * 16);
                EXPECT_EQ(std::memcmp(block + 40 + 2 * 16, app->strides.data(), 8), 0);
            } else {
                // The older header is 24 bytes and holds its single stride, so nothing follows the
                // declaration entries.
                EXPECT_EQ(reinterpret_cast<const BYTE*>(so->pOutputStreamDecl), block + 24);
                EXPECT_EQ(so->StreamOutputStrideInBytes, 32u);
            }
        } else {
            EXPECT_EQ(kept->Code, shader->Code);
            EXPECT_EQ(shader->StreamOutput, nullptr);
        }

        // The application's records are gone; the migration walk takes the shader to GPU 0
        // alone and back to every GPU from the kept copy.
        app.reset();
        simgpu::ClearLog();
        MgpuRegistry::ForEachSetGpuMask(device_->ObjectRegistry, device_, 0x1);
        Drain();
        for (UINT g = 1; g < row.gpus; ++g) EXPECT_EQ(simgpu::CallCount("DestroyShader", int(g)), 1u);
        MgpuRegistry::ForEachSetGpuMask(device_->ObjectRegistry, device_, AllGpus());
        // GPU 0 was in both masks, so it keeps its object and must not be asked to make another.
        EXPECT_TRUE(Given(0, create).empty());
        for (UINT g = 1; g < row.gpus; ++g) {
            EXPECT_EQ(Given(g, create), first) << "GPU " << g;
            EXPECT_NE(ShaderOnGpu(shader, g), 0u);
        }
        DestroyShaderObject(shader, device_);
        Drain();
        EXPECT_EQ(MgpuRegistry::Count(device_->ObjectRegistry), 0u);
    }
}

// Made without the shadow state, which keeps bindings of its own, so that the log shows what
// SetShaderOnGpu sends from the shader's arrays.
TEST_F(BlendShaderObjects, ClassInstancesStayWithinTheirRoomAndEachGpuBindsTheSame) {
    Make(3, 0xB000F, false, false);
    AppShader app(2, 0xB000F, false);
    auto* shader = static_cast<MgpuShader*>(device_->CreateShaderObject(&app.request));
    ASSERT_NE(shader, nullptr);
    const UINT five[5] = {10, 11, 12, 13, 14}, fiveData[5] = {20, 21, 22, 23, 24};
    const UINT three[3] = {30, 31, 32}, threeData[3] = {40, 41, 42};
    shader->SetInterfaces(5, five, fiveData);
    const UINT* arrays = shader->Interfaces;
    // Three instances fit the room made for five, so the capacity stays 5 and only the count drops
    // to 3.
    shader->SetInterfaces(3, three, threeData);
    EXPECT_EQ(shader->ClassInstanceCapacity, 5u);
    EXPECT_EQ(shader->ClassInstanceCount, 3u);
    EXPECT_EQ(shader->Interfaces, arrays) << "the arrays are reused";

    simgpu::ClearLog();
    for (UINT g = 0; g < 3; ++g) device_->SetShaderOnGpu(g, 2, shader);
    // The expected bytes are the three instance words followed by their three data words, 24
    // bytes: 30, 31, 32, 40, 41, 42. The leftovers 13, 14 and 23, 24 of the first call must not be
    // sent.
    std::vector<uint8_t> bound(sizeof three + sizeof threeData);
    std::memcpy(bound.data(), three, sizeof three);
    std::memcpy(bound.data() + sizeof three, threeData, sizeof threeData);
    for (UINT g = 0; g < 3; ++g) {
        const auto calls = Calls(g);
        ASSERT_EQ(calls.size(), 1u) << "GPU " << g;
        EXPECT_EQ(calls[0].function, "PsSetShaderWithIfaces");
        EXPECT_EQ(calls[0].Arg("a2"), 3u);
        EXPECT_EQ(calls[0].data, bound);
    }

    // Growing arrays that cannot be had: no room, and no instances bound beyond it.
    const UINT eight[8] = {};
    // Each array needs 8 x 4 = 32 bytes. The first is allocated and the second refused, so the
    // first must be given back and the shader left with neither.
    tdnwin32::FailHeapAllocOfSize(sizeof eight, 1, 1);  // the second array
    shader->SetInterfaces(8, eight, eight);
    EXPECT_EQ(shader->ClassInstanceCapacity, 0u);
    EXPECT_EQ(shader->ClassInstanceCount, 0u);
    EXPECT_EQ(shader->Interfaces, nullptr);
    simgpu::ClearLog();
    device_->SetShaderOnGpu(1, 2, shader);
    ASSERT_EQ(Calls(1).size(), 1u);
    // With a count of 0 the binding falls back to the plain call, which carries no instances.
    EXPECT_EQ(Calls(1)[0].function, "PsSetShader");

    // A later request starts from nothing and gets room for exactly the 2 asked for, so the
    // earlier failure is not permanent.
    shader->SetInterfaces(2, three, threeData);
    EXPECT_EQ(shader->ClassInstanceCapacity, 2u);
    EXPECT_EQ(shader->ClassInstanceCount, 2u);
    DestroyShaderObject(shader, device_);
    Drain();
}

TEST_F(BlendShaderObjects, CreationDataThatCannotBeSizedOrAllocatedIsNotKept) {
    // A geometry shader with stream output and 11.1 signatures: signature block 32 + 3 x 20
    // bytes, stream-output block 40 + 2 x 16 + 2 x 4, code 7 tokens, the copy of the request.
    const struct {
        const char* what;
        // Length the code claims. 1 token is less than the two header words; 0x40000001 tokens are
        // 0x100000004 bytes, which cut to 32 bits would look like a mere 4.
        UINT tokens;
        SIZE_T failingSize;  // 0: none
    } rows[] = {{"code shorter than its own header", 1, 0},
                {"code whose length in bytes passes 32 bits", 0x40000001u, 0},
                {"no creation copy", 7, sizeof(ShaderCreationCopy10)},
                {"no signature block", 7, 32 + 3 * 20},
                {"no stream-output block", 7, 40 + 2 * 16 + 2 * 4},
                {"no code block", 7, 7 * 4}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Without a monitor the device keeps no creation data of its own, so the direct call below
        // is the first attempt to keep any for this shader.
        Make(2, 0xB000F, false);
        AppShader app(1, 0xB000F, true);
        app.code[1] = row.tokens;  // the stream holds 7 tokens whatever it claims
        auto* shader = static_cast<MgpuShader*>(device_->CreateShaderObject(&app.request));
        ASSERT_NE(shader, nullptr);
        // Taken after the shader exists, so the comparison covers just the blocks allocated and
        // released by the attempt to keep its data.
        const SIZE_T before = tdnwin32::HeapBlocksLive(PrivateHeap);
        if (row.failingSize) tdnwin32::FailHeapAllocOfSize(row.failingSize);
        // Keeping is all or nothing: whichever block fails, the result is 0, the blocks already
        // allocated are freed, and all four pointers of the shader stay null.
        EXPECT_EQ(KeepShaderCreationData10(shader, device_->DdiInterface, &app.request), 0u);
        EXPECT_EQ(tdnwin32::HeapBlocksLive(PrivateHeap), before);
        EXPECT_EQ(shader->GetCreationData(), nullptr);
        EXPECT_EQ(shader->Code, nullptr);
        EXPECT_EQ(shader->Signatures, nullptr);
        EXPECT_EQ(shader->StreamOutput, nullptr);

        // Without a copy the shader still works where it is and is made nowhere else.
        simgpu::ClearLog();
        shader->SetGpuMask(device_, 0x1);
        // Asks for GPU 1 again after the line above dropped it. With no copy to build from, GPU 1
        // gets no new object while GPU 0 keeps its own.
        shader->SetGpuMask(device_, 0x3);
        Drain();
        EXPECT_EQ(simgpu::CallCount("DestroyShader", 1), 1u);
        EXPECT_EQ(simgpu::CallCount("CreateGeometryShaderWithStreamOutput"), 0u);
        EXPECT_NE(ShaderOnGpu(shader, 0), 0u);
        DestroyShaderObject(shader, device_);
        Drain();
    }
}

TEST_F(BlendShaderObjects, Slot157RefusesAStageBeyondComputeAndMakesNothing) {
    Make(2, 0xB0020, true);
    AppShader app(2, 0xB0020, false);
    // Stages run from 0 to 5, so 6 is the first value out of range. Like the null request below,
    // it must be refused before any driver is called.
    app.request.ShaderKind = 6;
    EXPECT_EQ(device_->CreateShaderObject(&app.request), nullptr);
    EXPECT_EQ(device_->CreateShaderObject(nullptr), nullptr);
    EXPECT_TRUE(Calls(0).empty());
    EXPECT_TRUE(Calls(1).empty());
}

}  // namespace
}  // namespace d3d10test
