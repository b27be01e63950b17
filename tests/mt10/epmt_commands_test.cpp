// The EpMt commands as the recorders write them into a sink, and their release.
#include "mt10/epmt_record10.h"
#include "mt10/epmt_replay10.h"

#include "adapter/mgpu_adapter.h"
#include "base/heap.h"
#include "ddi10/direct_ddi10.h"
#include "policy/base_policy.h"
#include "core/mgpu_state_block.h"
#include "d3d10/mgpu_device10.h"
#include "sim_device10.h"
#include "simgpu/simgpu.h"
#include "../mt/mt_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace tdn;

// A sink over plain memory, standing in for a deferred context's recorder: a command above the
// largest size is refused without draining; a flush starts a fresh batch and keeps the old one.
class TestSink final : public MtCommandSink {
public:
    // The limit maxCommand applies to the payload alone, without the 16-byte command header, so
    // with a limit of 1024 the sink accepts a command that takes 1040 bytes of the batch.
    explicit TestSink(UINT batchBytes = 16384, UINT maxCommand = 7168) : batchBytes_(batchBytes), max_(maxCommand) {
        Open();
    }
    UINT GetMaxCommandSize() override { return max_; }
    void* AllocCommand(MtCommandHandler handler, UINT64 payloadSize) override {
        // A refusal returns null, and the recorder then reports 1 to its caller. refuseAll lets a
        // test force this for a command of whatever size. Nothing has been written at this point,
        // so Written() stays where it was.
        if (refuseAll || payloadSize > max_) {
            ++refusals;
            return nullptr;
        }
        return AllocCommandPacket(this, handler, payloadSize);
    }
    void FlushBatch() override {
        // No handler runs here. The sink opens a new batch and leaves the commands of the old one
        // in memory, so pointers taken into them stay valid. First() and Written() look at the new
        // batch from then on.
        ++flushes;
        Open();
    }
    // The first command written into the batch now open.
    MtCommand* First() { return reinterpret_cast<MtCommand*>(batches_.back().data()); }
    // Counts the bytes of the open batch alone, headers included. Open() sets both pointers to the
    // same address, so the count starts again at 0 after a flush.
    UINT64 Written() const { return UINT64(WritePtr - OpenBatch); }

    UINT flushes = 0;
    UINT refusals = 0;
    bool refuseAll = false;

private:
    void Open() {
        // The 16 extra bytes leave room to move the start up to a 16-byte boundary without losing
        // batch space. When the outer vector grows it moves the inner ones, and their buffers stay
        // where they are, so addresses inside earlier batches do not change.
        batches_.emplace_back(batchBytes_ + 16);
        BYTE* start = batches_.back().data();
        // Gives the distance to the next multiple of 16: a remainder of 8 moves the start by 8.
        // The outer modulo turns the 16 that a remainder of 0 would give into 0.
        start += (16 - reinterpret_cast<UINT_PTR>(start) % 16) % 16;
        OpenBatch = WritePtr = start;
        // With the default of 16384 this leaves 16360, which is 1022 * 16 + 8. Commands take
        // multiples of 16, so the 8 spare bytes remain however many are written.
        BytesLeft = batchBytes_ - 24;  // room for the batch end, as a worker keeps it
    }
    UINT batchBytes_;
    UINT max_;
    std::vector<std::vector<BYTE>> batches_;
};

// Reads a value of up to 8 bytes at a byte offset counted from the command's header; the payload
// starts at 16. The result starts at zero and the copy fills its low bytes, so a 4-byte field
// holding -4 comes back as 0xFFFFFFFC, not sign-extended. That is why expected values are written
// as UINT(-4).
UINT64 At(const MtCommand* c, UINT offset, UINT size = 8) {
    UINT64 v = 0;
    std::memcpy(&v, reinterpret_cast<const BYTE*>(c) + offset, size);
    return v;
}
// The expected value of a pointer that a command keeps into itself. It depends on where the sink
// placed the command, so it can be worked out only after recording.
UINT64 AddressOf(const MtCommand* c, UINT offset) { return UINT64(reinterpret_cast<UINT_PTR>(c) + offset); }

// A runtime handle: its private area holds the object's address.
struct FakeHandle {
    // One pointer-sized slot, playing the part of the memory a runtime hands the driver for an
    // object. Tests overwrite it after recording to see whether a command still depends on it.
    void* memory[1];
    explicit FakeHandle(void* object) { memory[0] = object; }
    template <typename H>
    H As() {
        // The handle points at this FakeHandle's own slot, so it is usable only while the
        // FakeHandle lives. The type H is chosen by the caller; what it names is the same slot for
        // each type.
        H h;
        h.pDrvPrivate = memory;
        return h;
    }
};

// Gives each test a freshly reset simulation and a device of its own. Tests that put their own
// policy into the device keep the old pointer and store it back before they end, because their
// policy lives on the test's stack while the device is torn down afterwards by sim_.
class EpMtCommands : public ::testing::Test {
protected:
    void SetUp() override {
        simgpu::Reset();
        // The value is widened to 64 bits before the shift; shifting a 32-bit integer by 32 is
        // undefined in C++.
        simgpu::SetSupportedVersions({UINT64(0xB0020) << 32});
        d3d10test::DispatchOptions options;
        sim_ = std::make_unique<d3d10test::SimDevice10>(options);
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a device
        // that could not be made. The simulation's own error text is printed with the failure.
        ASSERT_TRUE(sim_->Error.empty()) << sim_->Error;
        device_ = sim_->Device;
        // Two linked GPUs, one GPU slot each.
        sim_->Adapter->GpuSlotCount = 2;
    }
    std::unique_ptr<d3d10test::SimDevice10> sim_;
    MgpuDevice10* device_ = nullptr;
    // Plain zeroed bytes that stand in for driver objects. The layout tests compare their
    // addresses and do not look inside them, so commands that would use a real object are recorded
    // here but not run. Samplers and blend states are expected at the object's address plus 8,
    // which still lies inside the 64 bytes.
    alignas(16) BYTE objA_[64] = {}, objB_[64] = {}, objC_[64] = {};
};

// One recorded call: the expected size and handler and fields {offset, value, bytes}.
struct Field {
    // The offset counts from the command's header, so 16 is the first payload byte. The size is
    // the number of bytes compared, at most 8, and keeps neighbouring fields and padding out of
    // the comparison.
    UINT offset;
    UINT64 value;
    UINT size;
};
// One row of the layout table. A new recorder is covered by adding a row: how to call it, the
// bytes it must take with header and rounding to 16, its handler, and the fields worth checking.
struct LayoutCase {
    std::string name;
    // Returns the recorder's result: 0 when the command was written, 1 when it was refused and the
    // caller has to make the call itself.
    std::function<UINT(MgpuDevice10*, TestSink*)> record;
    UINT64 size;
    MtCommandHandler handler;
    // A function of the command and not a fixed list, because many expected values are addresses
    // inside the command itself.
    std::function<std::vector<Field>(const MtCommand*)> fields;
};

// Records one call for each row and compares the bytes. No handler runs here, which is why plain
// byte arrays can serve as objects and why odd counts and flag values do no harm.
TEST_F(EpMtCommands, RecordersWriteTheirLayouts) {
    // Two kinds of null appear below: `none` is a valid handle whose slot holds null, while a
    // handle with a null pDrvPrivate has no slot at all. Both have to be recorded as 0, so the
    // arrays mix them in.
    FakeHandle a(objA_), b(objB_), c(objC_), none(nullptr);
    const UINT64 A = UINT64(reinterpret_cast<UINT_PTR>(objA_)), B = UINT64(reinterpret_cast<UINT_PTR>(objB_)),
                 C = UINT64(reinterpret_cast<UINT_PTR>(objC_));
    const UINT64 D = UINT64(reinterpret_cast<UINT_PTR>(device_));
    D3D10DDI_HRESOURCE buffers[3] = {a.As<D3D10DDI_HRESOURCE>(), none.As<D3D10DDI_HRESOURCE>(), c.As<D3D10DDI_HRESOURCE>()};
    D3D10DDI_HSAMPLER samplers[2] = {b.As<D3D10DDI_HSAMPLER>(), D3D10DDI_HSAMPLER{nullptr}};
    D3D10DDI_HRENDERTARGETVIEW rtvs[2] = {a.As<D3D10DDI_HRENDERTARGETVIEW>(), D3D10DDI_HRENDERTARGETVIEW{nullptr}};
    const UINT strides[3] = {16, 32, 48}, offsets[3] = {1, 2, 3}, firsts[2] = {5, 6}, counts[2] = {7, 8};
    const FLOAT colour[4] = {1.0f, 0.5f, 0.25f, 0.0f};
    const D3D10_DDI_BOX box = {1, 2, 3, 4, 5, 6};
    const D3D10_DDI_VIEWPORT vps[2] = {{0, 0, 64, 32, 0, 1}, {8, 8, 16, 16, 0, 1}};
    // Gives the bit pattern of a float, because At() returns raw bytes and a numeric conversion
    // would turn 0.5f into 0.
    auto bits = [](FLOAT f) { UINT v; std::memcpy(&v, &f, 4); return UINT64(v); };

    const std::vector<LayoutCase> cases = {
        {"Draw", [&](auto* d, auto* s) { return EpMtRecord10::Draw(d, s, 3, 9); }, 32, &EpMtReplay10::Draw,
         [&](auto*) { return std::vector<Field>{{16, D, 8}, {24, 3, 4}, {28, 9, 4}}; }},
        {"DrawIndexedInstanced",
         [&](auto* d, auto* s) { return EpMtRecord10::DrawIndexedInstanced(d, s, 1, 2, 3, -4, 5); }, 48,
         &EpMtReplay10::DrawIndexedInstanced,
         [&](auto*) { return std::vector<Field>{{24, 1, 4}, {28, 2, 4}, {32, 3, 4}, {36, UINT(-4), 4}, {40, 5, 4}}; }},
        {"DrawInstancedIndirect",
         [&](auto* d, auto* s) { return EpMtRecord10::DrawInstancedIndirect(d, s, a.As<D3D10DDI_HRESOURCE>(), 12); },
         48, &EpMtReplay10::DrawInstancedIndirect,
         [&](auto* m) { return std::vector<Field>{{24, AddressOf(m, 40), 8}, {32, 12, 4}, {40, A, 8}}; }},
        {"IaSetVertexBuffers 3",
         [&](auto* d, auto* s) { return EpMtRecord10::IaSetVertexBuffers(d, s, 2, 3, buffers, strides, offsets); },
         16 + 112, &EpMtReplay10::IaSetVertexBuffers,
         [&](auto* m) {
             // The arrays follow the fixed part in a row: 3 buffers of 8 bytes at 72, 3 strides of
             // 4 at 96, 3 offsets of 4 at 108. They end at 120, which rounds up to 128. The last
             // elements are checked too: stride 48 at 96 + 8 and offset 3 at 108 + 8. The middle
             // buffer is the null one and stays 0 at 80.
             return std::vector<Field>{{16, AddressOf(m, 72), 8}, {24, AddressOf(m, 96), 8}, {32, AddressOf(m, 108), 8},
                                       {40, UINT64(reinterpret_cast<UINT_PTR>(device_->ZeroVertexOffsets)), 8},
                                       {48, 3, 4}, {56, D, 8}, {64, 2, 4}, {72, A, 8}, {80, 0, 8}, {88, C, 8},
                                       {96, 16, 4}, {104, 48, 4}, {108, 1, 4}, {116, 3, 4}};
         }},
        {"IaSetIndexBuffer",
         [&](auto* d, auto* s) {
             // The payload from 16 on has the same shape as the state block's index buffer entry:
             // buffer at 0, byte offset at 12, zero at 16. That gives 16, 28 and 32 here;
             // StateHandlersStoreWhatWasRecorded reads the same places after the handler ran.
             return EpMtRecord10::IaSetIndexBuffer(d, s, a.As<D3D10DDI_HRESOURCE>(), DXGI_FORMAT_R16_UINT, 64);
         },
         48, &EpMtReplay10::IaSetIndexBuffer,
         [&](auto*) { return std::vector<Field>{{16, A, 8}, {28, 64, 4}, {32, 0, 8}, {40, D, 8}}; }},
        {"SetShaderResources 0",
         [&](auto* d, auto* s) { return EpMtRecord10::SetShaderResources(d, s, 4, 0, nullptr, kStagePixel); }, 48,
         &EpMtReplay10::SetShaderResources,
         [&](auto*) { return std::vector<Field>{{24, 0, 4}, {32, D, 8}, {40, 4, 4}, {44, kStagePixel, 4}}; }},
        {"SetShaderResources 3",
         [&](auto* d, auto* s) {
             // The order b, a, null differs from the order of the objects, so a swapped or sorted
             // copy would show in the fields.
             D3D10DDI_HSHADERRESOURCEVIEW v[3] = {b.As<D3D10DDI_HSHADERRESOURCEVIEW>(),
                                                  a.As<D3D10DDI_HSHADERRESOURCEVIEW>(),
                                                  none.As<D3D10DDI_HSHADERRESOURCEVIEW>()};
             return EpMtRecord10::SetShaderResources(d, s, 1, 3, v, kStageCompute);
         },
         80, &EpMtReplay10::SetShaderResources,
         [&](auto* m) {
             // The array starts at 48, right behind the fixed part that the row with count 0 shows
             // on its own. Three views end at 72, which rounds up to 80.
             return std::vector<Field>{{16, AddressOf(m, 48), 8}, {24, 3, 4}, {48, B, 8}, {56, A, 8}, {64, 0, 8}};
         }},
        {"SetSamplers as address + 8",
         [&](auto* d, auto* s) { return EpMtRecord10::SetSamplers(d, s, 0, 2, samplers, kStageVertex); }, 64,
         &EpMtReplay10::SetSamplers, [&](auto*) { return std::vector<Field>{{48, B + 8, 8}, {56, 0, 8}}; }},
        {"SetConstantBuffers 2 without arrays",
         [&](auto* d, auto* s) {
             // Null for the two optional arrays must stay null in the command, at 48 and 56, and
             // take no space: two buffers from 64 end at exactly 80.
             return EpMtRecord10::SetConstantBuffers(d, s, 1, 2, buffers, nullptr, nullptr, kStageHull);
         },
         80, &EpMtReplay10::SetConstantBuffers,
         [&](auto* m) {
             return std::vector<Field>{{24, kStageHull, 4}, {28, 1, 4}, {32, 2, 4}, {40, AddressOf(m, 64), 8},
                                       {48, 0, 8}, {56, 0, 8}, {64, A, 8}, {72, 0, 8}};
         }},
        {"SetConstantBuffers 2 with arrays",
         [&](auto* d, auto* s) {
             return EpMtRecord10::SetConstantBuffers(d, s, 0, 2, buffers, firsts, counts, kStageVertex);
         },
         96, &EpMtReplay10::SetConstantBuffers,
         [&](auto* m) {
             // With both arrays given, the first constants follow the two buffers at 80 and the
             // counts follow at 88, so the command ends at 96. The two pointers that were null in
             // the row before now lead there.
             return std::vector<Field>{{48, AddressOf(m, 80), 8}, {56, AddressOf(m, 88), 8}, {80, 5, 4}, {84, 6, 4},
                                       {88, 7, 4}, {92, 8, 4}};
         }},
        {"SetRenderTargets with a null target",
         [&](auto* d, auto* s) {
             return EpMtRecord10::SetRenderTargets(d, s, rtvs, 2, 1, D3D10DDI_HDEPTHSTENCILVIEW{b.memory});
         },
         16 + 96, &EpMtReplay10::SetRenderTargets,
         [&](auto* m) {
             // Targets are kept in two steps. The handles at 64 and 72 point at slots at 80 and
             // 88, and the slots hold the objects. A null target keeps a handle whose slot is 0.
             // The depth view has its own slot at 96, so the command ends at 104 and takes 112.
             return std::vector<Field>{{24, AddressOf(m, 64), 8}, {32, 2, 4}, {36, 1, 4}, {40, AddressOf(m, 96), 8},
                                       {64, AddressOf(m, 80), 8}, {72, AddressOf(m, 88), 8}, {80, A, 8},
                                       {88, 0, 8}, {96, B, 8}};
         }},
        {"SetViewports 2",
         [&](auto* d, auto* s) { return EpMtRecord10::SetViewports(d, s, 2, 1, vps); }, 16 + 96,
         &EpMtReplay10::SetViewports,
         [&](auto* m) {
             // A viewport is six floats, 24 bytes. The first starts at 56 with its width at 56 + 8
             // = 64, the second at 56 + 24 = 80 with its left edge of 8. They end at 104, rounded
             // up to 112.
             return std::vector<Field>{{24, 2, 4}, {28, 1, 4}, {32, AddressOf(m, 56), 8}, {64, bits(64.0f), 4},
                                       {80, bits(8.0f), 4}};
         }},
        {"SetBlendState null",
         [&](auto* d, auto* s) { return EpMtRecord10::SetBlendState(d, s, D3D10DDI_HBLENDSTATE{nullptr}, colour, 0xF0); },
         80, &EpMtReplay10::SetBlendState,
         [&](auto* m) {
             // A null state is not recorded as a null pointer. The handle at 24 leads to the slot
             // at 72, and the slot is 0. The handler has to look at the slot to tell that there is
             // no state.
             return std::vector<Field>{{24, AddressOf(m, 72), 8}, {32, bits(1.0f), 4}, {36, bits(0.5f), 4},
                                       {48, 0xF0, 4}, {72, 0, 8}};
         }},
        {"ClearDepthStencilView",
         [&](auto* d, auto* s) {
             return EpMtRecord10::ClearDepthStencilView(d, s, c.As<D3D10DDI_HDEPTHSTENCILVIEW>(), 3, 0.75f, 0x5A);
         },
         64, &EpMtReplay10::ClearDepthStencilView,
         [&](auto* m) {
             // The stencil value is compared as a single byte, since it is one byte wide and what
             // follows it up to the next field is padding.
             return std::vector<Field>{{24, AddressOf(m, 48), 8}, {32, 3, 4}, {36, bits(0.75f), 4}, {40, 0x5A, 1},
                                       {48, C, 8}};
         }},
        {"ResourceCopyRegion with a box",
         [&](auto* d, auto* s) {
             return EpMtRecord10::ResourceCopyRegion(d, s, a.As<D3D10DDI_HRESOURCE>(), 1, 2, 3, 4,
                                                     b.As<D3D10DDI_HRESOURCE>(), 5, &box, 6);
         },
         128, &EpMtReplay10::ResourceCopyRegion,
         [&](auto* m) {
             // The handles at 24 and 48 lead to the object slots at 80 and 88; the box pointer at
             // 64 leads to a copy at 96. The box has six 4-byte values, so its last one, 6, is at
             // 96 + 20 = 116. The flags, also 6, are at 72.
             return std::vector<Field>{{24, AddressOf(m, 80), 8}, {32, 1, 4}, {44, 4, 4}, {48, AddressOf(m, 88), 8},
                                       {56, 5, 4}, {64, AddressOf(m, 96), 8}, {72, 6, 4}, {80, A, 8}, {88, B, 8},
                                       {96, 1, 4}, {116, 6, 4}};
         }},
        {"ResourceConvertRegion without a box",
         [&](auto* d, auto* s) {
             // Without a box the pointer at 64 is null but the command is still 128 bytes, the
             // size with a box: the room for it belongs to the fixed layout.
             return EpMtRecord10::ResourceConvertRegion(d, s, a.As<D3D10DDI_HRESOURCE>(), 0, 0, 0, 0,
                                                        b.As<D3D10DDI_HRESOURCE>(), 0, nullptr, 0);
         },
         128, &EpMtReplay10::ResourceConvertRegion, [&](auto*) { return std::vector<Field>{{64, 0, 8}}; }},
        {"CopyStructureCount",
         [&](auto* d, auto* s) {
             return EpMtRecord10::CopyStructureCount(d, s, a.As<D3D10DDI_HRESOURCE>(), 20,
                                                     b.As<D3D11DDI_HUNORDEREDACCESSVIEW>());
         },
         64, &EpMtReplay10::CopyStructureCount,
         [&](auto* m) {
             // The object slots are stored in the opposite order to the handles that use them: the
             // destination handle at 24 leads to 56, the source view at 40 leads to 48. Reading
             // the slots in handle order would swap the two objects.
             return std::vector<Field>{{24, AddressOf(m, 56), 8}, {32, 20, 4}, {40, AddressOf(m, 48), 8},
                                       {48, B, 8}, {56, A, 8}};
         }},
        {"ShaderWithIfaces 0 instances",
         [&](auto* d, auto* s) {
             return EpMtRecord10::PsSetShaderWithIfaces(d, s, a.As<D3D10DDI_HSHADER>(), 0, nullptr, nullptr);
         },
         96, &EpMtReplay10::PsSetShaderWithIfaces,
         [&](auto* m) {
             // With no class instances both array pointers are equal, 88, and describe empty
             // arrays just behind the shader's slot. The 0 at 72 says that the command owns no
             // separate block.
             return std::vector<Field>{{24, AddressOf(m, 80), 8}, {32, 0, 4}, {40, AddressOf(m, 88), 8},
                                       {48, AddressOf(m, 88), 8}, {72, 0, 8}, {80, A, 8}};
         }},
        {"DrawAuto", [&](auto* d, auto* s) { return EpMtRecord10::DrawAuto(d, s); }, 32, &EpMtReplay10::DrawAuto,
         [&](auto*) { return std::vector<Field>{{16, D, 8}}; }},
        {"SetMarkerMode", [&](auto* d, auto* s) { return EpMtRecord10::SetMarkerMode(d, s, 1, 2); }, 32,
         &EpMtReplay10::SetMarkerMode, [&](auto*) { return std::vector<Field>{{16, D, 8}, {24, 1, 4}, {28, 2, 4}}; }},
        {"DeviceFunc167", [&](auto* d, auto* s) { return EpMtRecord10::DeviceFunc167(d, s, 0x1234); }, 32,
         &EpMtReplay10::DeviceFunc167, [&](auto*) { return std::vector<Field>{{24, 0x1234, 8}}; }},
        {"DeviceFunc169",
         [&](auto* d, auto* s) { return EpMtRecord10::DeviceFunc169(d, s, b.As<D3D10DDI_HRESOURCE>(), 77); }, 48,
         &EpMtReplay10::DeviceFunc169, [&](auto*) { return std::vector<Field>{{24, B, 8}, {32, 77, 8}}; }},
        {"SetTextFilterSize",
         [&](auto* d, auto* s) { return EpMtRecord10::SetTextFilterSize(d, s, 7, 9); }, 32, &EpMtReplay10::Nothing,
         [&](auto*) { return std::vector<Field>{{24, 7, 4}, {28, 9, 4}}; }},
    };
    for (const LayoutCase& k : cases) {
        SCOPED_TRACE(k.name);
        // A new sink for each row, so that First() is the row's own command and Written() is its
        // whole size.
        TestSink sink;
        ASSERT_EQ(k.record(device_, &sink), 0u);
        const MtCommand* m = sink.First();
        EXPECT_EQ(sink.Written(), k.size);
        EXPECT_EQ(m->Handler, k.handler);
        // The header's link leads to the byte behind the command, where the following one would
        // start. A wrong size would therefore break the walk through a batch even if all fields
        // were right.
        EXPECT_EQ(reinterpret_cast<const BYTE*>(m->Next), reinterpret_cast<const BYTE*>(m) + k.size);
        for (const Field& f : k.fields(m)) EXPECT_EQ(At(m, f.offset, f.size), f.value) << "at +" << f.offset;
    }
}

// A batch always has 8 bytes more than a multiple of 16 left: a Draw fits into 40, not into 24.
TEST_F(EpMtCommands, FixedCommandFlushesOnlyWhenShort) {
    struct Case {
        UINT left;
        UINT flushes;
    };
    for (const Case k : {Case{40, 0}, Case{32, 0}, Case{24, 1}}) {
        TestSink sink;
        // Makes the batch look nearly full without filling it. A Draw takes 32 bytes: 40 leaves 8,
        // 32 is an exact fit, and 24 is too short, so the batch is flushed first.
        sink.BytesLeft = k.left;
        ASSERT_EQ(EpMtRecord10::Draw(device_, &sink, 1, 2), 0u);
        EXPECT_EQ(sink.flushes, k.flushes) << k.left;
        // After a flush BytesLeft belongs to the new batch and no longer relates to k.left; 24 -
        // 32 would also wrap in unsigned arithmetic.
        if (!k.flushes) {
            EXPECT_EQ(sink.BytesLeft, k.left - 32);
        }
    }
}

// Commands sized by the runtime's counts are refused above the largest command, so that the
// caller makes the call directly.
TEST_F(EpMtCommands, CountedCommandsAboveTheLargestAreRefused) {
    std::vector<D3D10DDI_HSHADERRESOURCEVIEW> views(2000, D3D10DDI_HSHADERRESOURCEVIEW{nullptr});
    std::vector<D3D10DDI_HRESOURCE> buffers(2000, D3D10DDI_HRESOURCE{nullptr});
    std::vector<D3D10_DDI_VIEWPORT> vps(2000);
    // A limit of 1024 bytes puts 2000 entries of 8 bytes or more far above what fits, while the
    // batch itself would have room for the 16000 bytes of views. The refusal therefore comes from
    // the command limit, not from a full batch.
    TestSink sink(16384, 1024);
    EXPECT_EQ(EpMtRecord10::SetShaderResources(device_, &sink, 0, 2000, views.data(), 0), 1u);
    EXPECT_EQ(EpMtRecord10::IaSetVertexBuffers(device_, &sink, 0, 2000, buffers.data(), nullptr, nullptr), 1u);
    EXPECT_EQ(EpMtRecord10::SetViewports(device_, &sink, 2000, 0, vps.data()), 1u);
    // The size has to be computed in 64 bits. In 32 bits, 0xFFFFFFFF * 8 + 32 wraps to 24, passes
    // the limit, and the recorder would then copy views far past the 2000 that exist.
    EXPECT_EQ(EpMtRecord10::SetShaderResources(device_, &sink, 0, 0xFFFFFFFFu, views.data(), 0), 1u);
    EXPECT_EQ(sink.Written(), 0u);
    // Just below the largest command it is written.
    EXPECT_EQ(EpMtRecord10::SetShaderResources(device_, &sink, 0, (1024 - 32) / 8, views.data(), 0), 0u);
    // (1024 - 32) / 8 is 124 views. With the 32 payload bytes in front of the array they make
    // exactly 1024, so the limit is inclusive. The header's 16 bytes come on top and do not count
    // against it.
    EXPECT_EQ(sink.Written(), 1024u + 16u);
}

TEST_F(EpMtCommands, UnmapOfBlockZeroWritesNothing) {
    TestSink sink;
    // The result is 0, not 1: an unmap without a block is finished as it is, and a 1 would make
    // the caller carry out the call directly.
    EXPECT_EQ(EpMtRecord10::ResourceUnmap(device_, &sink, nullptr, 0), 0u);
    EXPECT_EQ(sink.Written(), 0u);
}

// Rectangles and class instances that make the command too large travel in a block the
// command owns; a sink that refuses the command leaves no block behind.
TEST_F(EpMtCommands, LargeArraysTravelOutOfLine) {
    FakeHandle view(objA_);
    std::vector<D3D10_DDI_RECT> rects(500);
    // Each rectangle differs from its neighbours, so a block copied with a wrong offset or order
    // fails the comparison below.
    for (UINT i = 0; i < 500; ++i) rects[i] = {LONG(i), LONG(i + 1), LONG(i + 2), LONG(i + 3)};
    {
        TestSink sink;
        // 500 rectangles of 16 bytes are 8000 bytes, above the sink's limit of 7168. The recorder
        // moves the array into a block of its own instead of refusing the call.
        ASSERT_EQ(EpMtRecord10::ClearView(device_, &sink, D3D10DDI_HT_RENDERTARGETVIEW, view.memory, nullptr,
                                          rects.data(), 500),
                  0u);
        const MtCommand* m = sink.First();
        // Just the fixed part goes into the batch, whatever the number of rectangles.
        EXPECT_EQ(sink.Written(), 96u);
        const UINT64 block = At(m, 72);
        ASSERT_NE(block, 0u);
        // The block's address is stored twice: at 56 as the place to read the rectangles from, at
        // 72 as the sign that the command owns the block. For an inline array the two differ, as
        // the Discard command below shows.
        EXPECT_EQ(At(m, 56), block);
        EXPECT_EQ(block % 16, 0u);
        EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(block), rects.data(), 500 * 16), 0);
        // The handler does not run here, so the test has to give the block back itself. The
        // release takes the payload, which starts one header behind the command, hence the + 1.
        EpMtReleaseCommand10(m->Handler, const_cast<MtCommand*>(m) + 1);
    }
    {
        TestSink sink;
        ASSERT_EQ(EpMtRecord10::Discard(device_, &sink, D3D10DDI_HT_RESOURCE, view.memory, rects.data(), 3), 0u);
        const MtCommand* m = sink.First();
        EXPECT_EQ(sink.Written(), 16u + 112u);
        // Three rectangles fit inline from 72 to 120, rounded up to 128. The read pointer at 40
        // leads into the command and the owner field at 56 is 0, so there is nothing to release.
        EXPECT_EQ(At(m, 40), AddressOf(m, 72));
        EXPECT_EQ(At(m, 56), 0u);
        // The second rectangle starts at 72 + 16, and its left edge is 1 because rects[i] starts
        // with i.
        EXPECT_EQ(At(m, 72 + 16, 4), 1u);
    }
    std::vector<UINT> ifaces(2000, 7);
    std::vector<D3D11DDIARG_POINTERDATA> data(2000);
    {
        TestSink sink;
        ASSERT_EQ(EpMtRecord10::CsSetShaderWithIfaces(device_, &sink, D3D10DDI_HSHADER{view.memory}, 2000,
                                                      ifaces.data(), data.data()),
                  0u);
        const MtCommand* m = sink.First();
        EXPECT_EQ(sink.Written(), 96u);
        EXPECT_NE(At(m, 72), 0u);
        // Both arrays share one block: 2000 interface numbers of 4 bytes first, then the pointer
        // data 8000 bytes on. Releasing the block through the single owner field at 72 therefore
        // frees both.
        EXPECT_EQ(At(m, 48), At(m, 40) + 8000);
        EpMtReleaseCommand10(m->Handler, const_cast<MtCommand*>(m) + 1);
    }
    TestSink refusing;
    // The arrays are the same as above and still need a separate block. A refused command cannot
    // own one, so the recorder has to free what it has allocated before it returns 1.
    refusing.refuseAll = true;
    EXPECT_EQ(EpMtRecord10::ClearView(device_, &refusing, D3D10DDI_HT_RENDERTARGETVIEW, view.memory, nullptr,
                                      rects.data(), 500),
              1u);
    EXPECT_EQ(EpMtRecord10::CsSetShaderWithIfaces(device_, &refusing, D3D10DDI_HSHADER{view.memory}, 2000,
                                                  ifaces.data(), data.data()),
              1u);
    EXPECT_EQ(refusing.Written(), 0u);
}

// Update data inline up to the largest command, else in a payload every GPU slot reads once.
TEST_F(EpMtCommands, UpdateDataInlineOrShared) {
    FakeHandle dst(objA_);
    std::vector<BYTE> data(8000);
    // The factor 7 is odd, so the pattern repeats only after 256 bytes; data copied from a
    // slightly wrong start does not match.
    for (size_t i = 0; i < data.size(); ++i) data[i] = BYTE(i * 7 + 1);
    // Describes one tightly packed row of single-byte elements, so row pitch, depth pitch and
    // total size are all the same number. The case's byte count then directly sets the size of the
    // command.
    auto layoutOf = [](UINT bytes) {
        SubresourceLayout l = {};
        l.BytesPerElement = 1;
        l.ElementsPerRow = bytes;
        l.Rows = 1;
        l.Depth = 1;
        l.RowPitch = bytes;
        l.DepthPitch = bytes;
        l.TotalSize = bytes;
        return l;
    };
    struct Case {
        UINT bytes;
        bool shared;
    };
    // The fixed payload is 80 bytes. 7088 + 80 is exactly the limit of 7168 and stays inline; one
    // byte more makes 7169 and moves the data into a shared payload.
    for (const Case k : {Case{7088, false}, Case{7089, true}}) {
        SCOPED_TRACE(k.bytes);
        TestSink sink;
        ASSERT_EQ(EpMtRecord10::ResourceUpdateSubresourceUP(device_, &sink, layoutOf(k.bytes), true,
                                                            dst.As<D3D10DDI_HRESOURCE>(), 0, nullptr, data.data(),
                                                            k.bytes, k.bytes, 0xF),
                  0u);
        const MtCommand* m = sink.First();
        // The inline case takes 16 + 7168 = 7184 bytes, the shared one just the fixed 96. Inline
        // data starts at 96 as well, right behind the 80 bytes of fixed payload.
        EXPECT_EQ(sink.Written(), k.shared ? 96u : 16u + MtRound16(80 + k.bytes));
        EXPECT_EQ(At(m, 64, 4), 0xFu);
        const UINT64 payload = At(m, 72);
        EXPECT_EQ(payload != 0, k.shared);
        // The field at 48 is where the data is read in both cases, so a handler need not know
        // which one it has. The field at 72 is set only for a shared payload and decides what has
        // to be released.
        EXPECT_EQ(At(m, 48), k.shared ? payload : AddressOf(m, 96));
        EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(At(m, 48)), data.data(), k.bytes), 0);
        // Called for both cases: a shared payload is given back here, while the inline command has
        // 0 at 72 and owns nothing.
        EpMtReleaseCommand10(m->Handler, const_cast<MtCommand*>(m) + 1);
    }
    // A box the layout computation refused is not recorded.
    TestSink sink;
    // The false says that no layout could be computed for the box. The recorder must answer 1
    // without using the layout or the data, even though 16 bytes would easily fit.
    EXPECT_EQ(EpMtRecord10::ResourceUpdateSubresourceUP(device_, &sink, layoutOf(16), false,
                                                        dst.As<D3D10DDI_HRESOURCE>(), 0, nullptr, data.data(), 16, 16,
                                                        0),
              1u);
    EXPECT_EQ(sink.Written(), 0u);
}

// The command keeps the object, not the runtime's handle: memory the runtime scribbles after
// recording changes nothing.
TEST_F(EpMtCommands, CapturedHandlesOutliveTheRuntimeHandle) {
    FakeHandle h(objB_);
    TestSink sink;
    ASSERT_EQ(EpMtRecord10::SetRasterizerState(device_, &sink, h.As<D3D10DDI_HRASTERIZERSTATE>()), 0u);
    // Stands for the runtime reusing the handle's memory. Had the command kept the address of this
    // slot, it would now lead to 0xCD bytes instead of the object.
    std::memset(h.memory, 0xCD, sizeof h.memory);
    const MtCommand* m = sink.First();
    // The command rebuilds the handle: the pointer at 24 leads to the command's own slot at 48,
    // and that slot holds the object read at recording time.
    const UINT64 handle = At(m, 24);
    EXPECT_EQ(handle, AddressOf(m, 48));
    EXPECT_EQ(At(m, 48), UINT64(reinterpret_cast<UINT_PTR>(objB_)));
}


// Handlers run on their own command, with the device broadcasting to no GPU: what they leave in
// the current state block.
TEST_F(EpMtCommands, StateHandlersStoreWhatWasRecorded) {
    device_->BroadcastGpuMask = 0;
    MgpuStateBlock* b = device_->CurrentStateBlock;
    ASSERT_NE(b, nullptr);
    FakeHandle a(objA_);
    const FLOAT factor[4] = {0.5f, 0.5f, 0.5f, 1.0f};
    // Calls the handler the way a batch is run, with the address of the payload behind the header.
    // The second argument is null in all the tests here.
    auto run = [](TestSink& sink) {
        MtCommand* m = sink.First();
        m->Handler(m + 1, nullptr);
    };
    {
        // Sets a different value first. Without it, a handler that did nothing could pass the null
        // check below if the field was null to begin with.
        b->BlendState = objC_;
        TestSink sink;
        ASSERT_EQ(EpMtRecord10::SetBlendState(device_, &sink, D3D10DDI_HBLENDSTATE{nullptr}, factor, 0x3), 0u);
        run(sink);
        EXPECT_EQ(b->BlendState, nullptr);  // not the address 8
        EXPECT_EQ(b->SampleMask, 0x3u);
        EXPECT_EQ(b->BlendFactor[3], 1.0f);
    }
    {
        TestSink sink;
        ASSERT_EQ(EpMtRecord10::SetBlendState(device_, &sink, a.As<D3D10DDI_HBLENDSTATE>(), factor, 0x1), 0u);
        std::memset(a.memory, 0xCD, sizeof a.memory);  // the runtime reused the handle's memory
        run(sink);
        // The state block keeps the address 8 bytes into the object. The null case above has to be
        // tested before adding the 8, or it would end up as the address 8.
        EXPECT_EQ(b->BlendState, objA_ + 8);
        // Puts the object back, since the scribbled handle is used again for the index buffer
        // further down.
        a.memory[0] = objA_;
    }
    {
        TestSink sink;
        ASSERT_EQ(EpMtRecord10::IaSetTopology(device_, &sink, D3D10_DDI_PRIMITIVE_TOPOLOGY(5)), 0u);
        run(sink);
        EXPECT_EQ(b->Topology, 5u);
    }
    {
        TestSink sink;
        ASSERT_EQ(EpMtRecord10::IaSetIndexBuffer(device_, &sink, a.As<D3D10DDI_HRESOURCE>(), DXGI_FORMAT_R16_UINT, 12),
                  0u);
        run(sink);
        void* buffer = nullptr;
        UINT offset = 0;
        // Starts at 1 so that the zero expected below must come from the state block and not from
        // this variable.
        UINT64 tail = 1;
        // The entry is read by bytes: buffer at 0, byte offset at 12, and a last field at 16 that
        // the command always records as 0. The dirty bit checked below marks the index buffer as
        // changed.
        std::memcpy(&buffer, b->IndexBuffer, 8);
        std::memcpy(&offset, b->IndexBuffer + 12, 4);
        std::memcpy(&tail, b->IndexBuffer + 16, 8);
        EXPECT_EQ(buffer, objA_);
        EXPECT_EQ(offset, 12u);
        EXPECT_EQ(tail, 0u);
        EXPECT_NE(b->DirtyBits & kDirtyIndexBuffer, 0u);
    }
    {
        const D3D10_DDI_VIEWPORT vp[2] = {{1, 2, 30, 40, 0, 1}, {5, 6, 70, 80, 0, 1}};
        TestSink sink;
        ASSERT_EQ(EpMtRecord10::SetViewports(device_, &sink, 2, 0, vp), 0u);
        run(sink);
        EXPECT_EQ(b->ViewportCount, 2u);
    }
}

// The update's payload holds one reference per GPU slot: the handler gives every one back, and
// so does a command taken back unrun (LeakSanitizer sees what is left).
TEST_F(EpMtCommands, SharedPayloadReleasedPerGpuSlot) {
    ASSERT_EQ(device_->Adapter->GetGpuSlotCount(), 2u);
    // With an empty mask no GPU takes part in the update, yet the payload was counted for two
    // slots. The handler has to give back the references by slot count and not by mask, or the
    // payload would stay allocated.
    device_->BroadcastGpuMask = 0;
    MgpuPolicy* policy = device_->Policy;
    device_->Policy = nullptr;  // the update itself is the policy's; only the releases are looked at
    std::vector<BYTE> data(9000, 0x11);
    SubresourceLayout l = {};
    l.BytesPerElement = 4;
    // 2250 elements of 4 bytes are 9000 bytes. With the 80 fixed bytes this is above 7168, so the
    // data must go into a shared payload, which the check on the field at 72 confirms.
    l.ElementsPerRow = 2250;
    l.Rows = 1;
    l.Depth = 1;
    l.RowPitch = l.DepthPitch = l.TotalSize = 9000;
    FakeHandle dst(objA_);
    // The same command ends in both possible ways: run by its handler, or taken back unrun. Each
    // way releases the payload by itself, so a command must go through exactly one of them; both
    // would release it twice.
    for (bool run : {true, false}) {
        TestSink sink;
        ASSERT_EQ(EpMtRecord10::ResourceUpdateSubresourceUP(device_, &sink, l, true, dst.As<D3D10DDI_HRESOURCE>(), 0,
                                                            nullptr, data.data(), 9000, 9000, 0),
                  0u);
        MtCommand* m = sink.First();
        ASSERT_NE(At(m, 72), 0u);
        if (run) {
            m->Handler(m + 1, nullptr);
        } else {
            EpMtDiscardCommand10(device_, m->Handler, m + 1);
        }
    }
    // The fixture's device gets its policy back before it is torn down.
    device_->Policy = policy;
}


// A consumer ended from outside with commands that own blocks and payloads still queued: each
// is given back when the worker takes its batch back (LeakSanitizer and the heap count see it).
TEST_F(EpMtCommands, CommandsOfAnEndedConsumerGiveBackWhatTheyOwn) {
    // Counted before the worker exists, so the comparison at the end covers the worker's own
    // memory as well as what the commands own.
    const SIZE_T blocks = mttest::LiveBlocks();
    MtWorkerThread* w = MtWorkerThread::Create(MtWorkerConfig::EpMt10());
    ASSERT_NE(w, nullptr);
    // This callback is the only way the worker can release what an unrun command owns: the worker
    // sees handlers and payloads, not their fields. It is set before anything is recorded.
    w->SetDiscardCallback(&EpMtDiscardCommand10, device_);
    // The end command must go out in a batch of its own, hence the flush that follows. What is
    // recorded afterwards lands behind it and never reaches a handler.
    ASSERT_TRUE(mttest::WriteEndConsumer(w));
    w->FlushBatch();
    FakeHandle view(objA_);
    std::vector<D3D10_DDI_RECT> rects(500);
    std::vector<UINT> ifaces(2000, 1);
    std::vector<D3D11DDIARG_POINTERDATA> data(2000);
    std::vector<BYTE> bytes(9000, 0x22);
    SubresourceLayout l = {};
    l.BytesPerElement = 1;
    l.ElementsPerRow = 9000;
    l.Rows = l.Depth = 1;
    l.RowPitch = l.DepthPitch = l.TotalSize = 9000;
    // The three commands own different things: a block of 8000 bytes of rectangles, a block with
    // two arrays for the shader's instances, and a payload with one reference for each GPU slot.
    // Recording still succeeds although nobody will run them.
    ASSERT_EQ(EpMtRecord10::ClearView(device_, w, D3D10DDI_HT_RENDERTARGETVIEW, view.memory, nullptr, rects.data(), 500), 0u);
    ASSERT_EQ(EpMtRecord10::VsSetShaderWithIfaces(device_, w, D3D10DDI_HSHADER{view.memory}, 2000, ifaces.data(),
                                                  data.data()),
              0u);
    ASSERT_EQ(EpMtRecord10::ResourceUpdateSubresourceUP(device_, w, l, true, view.As<D3D10DDI_HRESOURCE>(), 0, nullptr,
                                                        bytes.data(), 9000, 9000, 0),
              0u);
    // The wait must return false instead of blocking forever on a batch that has no consumer left.
    // The worker then reports the consumer as lost.
    EXPECT_FALSE(w->WaitForBatch(w->OpenBatchId.load()));
    EXPECT_TRUE(w->IsConsumerLost());
    MtWorkerThread::Destroy(w);
    // Destroying the worker has to take back the queued commands before it frees the batch memory,
    // because the addresses of the blocks are stored in those commands alone.
    EXPECT_EQ(mttest::LiveBlocks(), blocks);
}


// Draws recorded into an EpMt worker reach every GPU of the policy's mask in order, with the
// call's counts, from the worker's thread.
class DrawPolicy final : public BasePolicy {
public:
    // Adds nothing to BasePolicy, so the calls seen in the tests are those the base class makes
    // for the mask that is set.
    explicit DrawPolicy(MgpuDevice* device) : BasePolicy(device) {}
};

// Records Draw(3, 9), DrawIndexed(6, 1, -2), DrawInstanced(7, 2, 3, 1) and
// DrawIndexedInstanced(12, 4, 0, 5, 2) into the worker, lets it run them and ends it.
void RecordDrawsAndRun(MgpuDevice10* d, MtWorkerThread* w) {
    EXPECT_EQ(EpMtRecord10::Draw(d, w, 3, 9), 0u);
    EXPECT_EQ(EpMtRecord10::DrawIndexed(d, w, 6, 1, -2), 0u);
    EXPECT_EQ(EpMtRecord10::DrawInstanced(d, w, 7, 2, 3, 1), 0u);
    EXPECT_EQ(EpMtRecord10::DrawIndexedInstanced(d, w, 12, 4, 0, 5, 2), 0u);
    // Waits until the worker has run the four draws, so the callers can read the log without
    // racing it. This is a non-fatal check so that the worker is destroyed in either case. Destroy
    // ends the worker's life; callers must not use the pointer again.
    EXPECT_TRUE(w->WaitIdle());
    MtWorkerThread::Destroy(w);
}

TEST_F(EpMtCommands, RecordedDrawsRunOnEveryGpuFromTheWorker) {
    DrawPolicy policy(device_);
    // Mask 3 has bits 0 and 1 set, which are the two GPUs whose logs are compared below.
    policy.GpuMask = 3;
    MgpuPolicy* kept = device_->Policy;
    device_->Policy = &policy;
    MtWorkerThread* w = MtWorkerThread::Create(MtWorkerConfig::EpMt10());
    ASSERT_NE(w, nullptr);
    // Drops the calls made while the device was created, so the logs hold the recorded draws and
    // nothing else.
    simgpu::ClearLog();
    RecordDrawsAndRun(device_, w);
    device_->Policy = kept;
    const std::vector<std::string> expect = {"Draw", "DrawIndexed", "DrawInstanced", "DrawIndexedInstanced"};
    for (unsigned g = 0; g < 2; ++g) {
        SCOPED_TRACE(g);
        std::vector<std::string> names;
        for (const simgpu::Call& c : simgpu::Log(g)) {
            names.push_back(c.function);
            // Checked for each call: a draw made on the test's own thread would show that the
            // recorder had not left it to the worker.
            EXPECT_NE(c.thread, GetCurrentThreadId());
            if (c.function == "DrawInstanced") {
                EXPECT_EQ(c.Arg("vertices"), 7u);
                EXPECT_EQ(c.Arg("instances"), 2u);
            }
        }
        // Compares the whole list, so a missing, doubled or reordered draw fails, and so does an
        // extra call between them.
        EXPECT_EQ(names, expect);
    }
}


// Destroys and the keyed-resource functions keep the object itself: the runtime frees, scribbles
// and reuses the handle's memory as soon as the destroy entry returns.
TEST_F(EpMtCommands, CommandsKeepObjectsWhoseHandlesTheRuntimeReuses) {
    struct Case {
        const char* name;
        std::function<UINT(MgpuDevice10*, TestSink*, void*)> record;
        MtCommandHandler handler;
        // Destroy commands also clear the runtime's slot while they are recorded; DeviceFunc168
        // leaves it alone because the resource lives on. The flag selects the layout as well,
        // since the destroys keep a rebuilt handle and DeviceFunc168 the bare object.
        bool clearsHandle;
    };
    const std::vector<Case> cases = {
        {"DestroyView",
         [](auto* d, auto* s, void* h) { return EpMtRecord10::DestroyObject(d, s, DdiObject10::View, h); },
         &EpMtReplay10::DestroyView, true},
        {"DestroyBlendState",
         [](auto* d, auto* s, void* h) { return EpMtRecord10::DestroyObject(d, s, DdiObject10::Blend, h); },
         &EpMtReplay10::DestroyBlendState, true},
        {"DestroyQuery",
         [](auto* d, auto* s, void* h) { return EpMtRecord10::DestroyObject(d, s, DdiObject10::Query, h); },
         &EpMtReplay10::DestroyQuery, true},
        {"DestroyResource",
         [](auto* d, auto* s, void* h) { return EpMtRecord10::DestroyResource(d, s, D3D10DDI_HRESOURCE{h}); },
         &EpMtReplay10::DestroyResource, true},
        {"DeviceFunc168",
         [](auto* d, auto* s, void* h) { return EpMtRecord10::DeviceFunc168(d, s, D3D10DDI_HRESOURCE{h}, 5); },
         &EpMtReplay10::DeviceFunc168, false},
        {"DestroyShaderCacheSession",
         [](auto* d, auto* s, void* h) {
             return EpMtRecord10::DestroyShaderCacheSession(d, s, D3DWDDM2_3DDI_HSHADERCACHESESSION{h});
         },
         &EpMtReplay10::DestroyShaderCacheSession, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FakeHandle h(objC_);
        TestSink sink;
        ASSERT_EQ(k.record(device_, &sink, h.memory), 0u);
        if (k.clearsHandle) {
            EXPECT_EQ(h.memory[0], nullptr);
        }
        std::memset(h.memory, 0xCD, sizeof h.memory);  // freed and scribbled
        // After the scribble the slot names another, living object. A command that read the slot
        // late would now find objA_ and act on the wrong object without any sign of it, which the
        // scribble alone would not show.
        h.memory[0] = objA_;                            // and reused for the next creation
        const MtCommand* m = sink.First();
        EXPECT_EQ(m->Handler, k.handler);
        EXPECT_EQ(sink.Written(), 48u);
        // For a destroy the handle at 24 leads to the slot at 24 + 8 = 32, and the object is
        // there. DeviceFunc168 has the object directly at 24. Both commands take 48 bytes.
        EXPECT_EQ(At(m, 24 + (k.clearsHandle ? 8 : 0)), UINT64(reinterpret_cast<UINT_PTR>(objC_)));
        if (k.clearsHandle) {
            EXPECT_EQ(At(m, 24), AddressOf(m, 32));
        }
    }
}


// A call a recorder refuses is made by the caller on its own thread: the worker has run
// everything recorded before it by then.
TEST_F(EpMtCommands, RefusedCallsFindTheWorkerDrained) {
    std::vector<D3D10DDI_HSHADERRESOURCEVIEW> views(2000, D3D10DDI_HSHADERRESOURCEVIEW{nullptr});
    std::vector<BYTE> data(64);
    SubresourceLayout l = {};
    FakeHandle dst(objA_);
    std::vector<RECT> dirty(2000);
    // Each resource takes 16 bytes in a rotate command, 8 for its handle and 8 for its object
    // slot, so 100 of them need 1600 bytes and exceed the 1024 set below.
    std::vector<DXGI_DDI_HRESOURCE> resources(100);
    alignas(8) BYTE longRecord[2000] = {};
    // An extension record states its own length in its first 4 bytes, and the recorder goes by
    // that number. The three values are chosen to be refused: 2000 is above the command limit, 8
    // ends before the field at 16 that entry 49 reads, and 57 is one more than entry 50 accepts.
    const UINT longSize = sizeof longRecord, shortSize = 8, transferSize = 57;
    std::memcpy(longRecord, &longSize, 4);
    alignas(8) BYTE shortRecord[24] = {};
    std::memcpy(shortRecord, &shortSize, 4);
    alignas(8) BYTE transfer[64] = {};
    std::memcpy(transfer, &transferSize, 4);
    // The reasons for refusing differ: too large for a command, a stated length out of range, and
    // a layout marked as unusable. Each must drain the worker before it answers 1, since the
    // caller cannot tell them apart.
    const std::vector<std::pair<const char*, std::function<UINT(MtWorkerThread*)>>> cases = {
        {"dirty rectangles above the largest command",
         [&](MtWorkerThread* w) {
             DXGI_DDI_ARG_PRESENT1 p = {};
             p.pDirtyRects = dirty.data();
             p.DirtyRects = 2000;
             return EpMtRecord10::Present1(device_, w, &p);
         }},
        {"resources above the largest command",
         [&](MtWorkerThread* w) {
             DXGI_DDI_ARG_ROTATE_RESOURCE_IDENTITIES p = {0, resources.data(), 100};
             return EpMtRecord10::RotateResourceIdentities(device_, w, &p);
         }},
        {"an extension record above the largest command",
         [&](MtWorkerThread* w) { return EpMtRecord10::Extension46(device_, w, longRecord); }},
        {"an extension record shorter than its fields",
         [&](MtWorkerThread* w) { return EpMtRecord10::Extension49(device_, w, shortRecord); }},
        {"a transfer record longer than 56 bytes",
         [&](MtWorkerThread* w) { return EpMtRecord10::Extension50(device_, w, nullptr, nullptr, transfer); }},
        {"views above the largest command",
         [&](MtWorkerThread* w) { return EpMtRecord10::SetShaderResources(device_, w, 0, 2000, views.data(), 0); }},
        {"a refused box",
         [&](MtWorkerThread* w) {
             // The data would fit; the false for the layout is what makes the recorder refuse.
             // This path needs the drain just as much as the size checks do.
             return EpMtRecord10::ResourceUpdateSubresourceUP(device_, w, l, false, dst.As<D3D10DDI_HRESOURCE>(), 0,
                                                              nullptr, data.data(), 16, 16, 0);
         }},
    };
    for (const auto& [name, refuse] : cases) {
        SCOPED_TRACE(name);
        MtWorkerConfig config = MtWorkerConfig::EpMt10();
        // Lowers the limit for this worker so that moderately sized arrays are already too large.
        config.MaxCommandSize = 1024;
        MtWorkerThread* w = MtWorkerThread::Create(config);
        ASSERT_NE(w, nullptr);
        // Leaves one command waiting in the open batch. The check after it makes sure that it is
        // still there; otherwise the drained state seen later would prove nothing.
        ASSERT_EQ(EpMtRecord10::Draw(device_, w, 3, 0), 0u);
        ASSERT_TRUE(w->HoldsCommands());
        EXPECT_EQ(refuse(w), 1u);
        // The refusal itself has to flush the batch and wait for it. If the Draw were still
        // queued, the caller's direct call would overtake it and the GPU would see the two in the
        // wrong order. The batch check after it shows that the Draw was run and not merely handed
        // over.
        EXPECT_FALSE(w->HoldsCommands());
        EXPECT_TRUE(w->IsBatchDone(w->LastFlushedBatchId.load()));
        MtWorkerThread::Destroy(w);
    }
}


// The same calls recorded into an EpMt worker and made through the direct entries leave the same
// vendor calls on each GPU (functions, order, arguments); the recorded ones from the worker.
TEST_F(EpMtCommands, ReplayEqualsDirect) {
    DrawPolicy policy(device_);
    policy.GpuMask = 3;
    MgpuPolicy* kept = device_->Policy;
    device_->Policy = &policy;
    const D3D10_DDI_VIEWPORT vps[2] = {{0, 0, 64, 32, 0, 1}, {8, 8, 16, 16, 0.5f, 1}};
    const D3D10_DDI_RECT rect = {1, 2, 30, 40};
    // A device handle carries the device's address itself, unlike the object handles, whose
    // private area holds the address.
    const D3D10DDI_HDEVICE h = {device_};
    // Leaves the thread out on purpose: it is the one thing that must differ between the two runs.
    // The function name and the named arguments are what has to match.
    struct Logged {
        std::string function;
        std::vector<std::pair<std::string, uint64_t>> args;
        bool operator==(const Logged&) const = default;
    };
    auto logs = [](bool fromWorker) {
        std::vector<std::vector<Logged>> out(2);
        for (unsigned g = 0; g < 2; ++g) {
            for (const simgpu::Call& c : simgpu::Log(g)) {
                // The threads are checked while the logs are copied: all calls from another thread
                // for the recorded run, all from this one for the direct run.
                EXPECT_EQ(c.thread != GetCurrentThreadId(), fromWorker) << c.function;
                out[g].push_back({c.function, c.args});
            }
        }
        return out;
    };

    MtWorkerThread* w = MtWorkerThread::Create(MtWorkerConfig::EpMt10());
    ASSERT_NE(w, nullptr);
    simgpu::ClearLog();
    ASSERT_EQ(EpMtRecord10::IaSetTopology(device_, w, D3D10_DDI_PRIMITIVE_TOPOLOGY(4)), 0u);
    ASSERT_EQ(EpMtRecord10::SetViewports(device_, w, 2, 0, vps), 0u);
    ASSERT_EQ(EpMtRecord10::SetScissorRects(device_, w, 1, 0, &rect), 0u);
    // Returns after the worker has finished and is gone, so the log can be read right after it
    // without waiting.
    RecordDrawsAndRun(device_, w);
    const auto replayed = logs(true);

    simgpu::ClearLog();
    // The direct calls repeat the recorded ones, including the four draws inside
    // RecordDrawsAndRun, with the same values and in the same order. A change to one side needs
    // the same change here.
    DirectDdi10::IaSetTopology(h, D3D10_DDI_PRIMITIVE_TOPOLOGY(4));
    DirectDdi10::SetViewports(h, 2, 0, vps);
    DirectDdi10::SetScissorRects(h, 1, 0, &rect);
    DirectDdi10::Draw(h, 3, 9);
    DirectDdi10::DrawIndexed(h, 6, 1, -2);
    DirectDdi10::DrawInstanced(h, 7, 2, 3, 1);
    DirectDdi10::DrawIndexedInstanced(h, 12, 4, 0, 5, 2);
    const auto direct = logs(false);
    device_->Policy = kept;

    for (unsigned g = 0; g < 2; ++g) {
        SCOPED_TRACE(g);
        // Keeps two empty logs from counting as equal: at the least, the four draws must have
        // reached each GPU.
        ASSERT_GE(direct[g].size(), 4u);
        EXPECT_TRUE(replayed[g] == direct[g]);
    }
}


// --- the inline commands ----------------------------------------------------------------------

// The inline commands as their writers lay them out. Every pointer a command keeps is into the
// command itself: the caller's records, arrays and context are scribbled before the command is
// read.
TEST_F(EpMtCommands, InlineCommandsKeepNothingOfTheCaller) {
    // These rows are recorded one after the other from the same caller data. The loop at the end
    // destroys that data after each recording and restores it for the next row.
    FakeHandle a(objA_), b(objB_);
    const UINT64 A = UINT64(reinterpret_cast<UINT_PTR>(objA_)), B = UINT64(reinterpret_cast<UINT_PTR>(objB_));
    const UINT64 D = UINT64(reinterpret_cast<UINT_PTR>(device_));
    // A DXGI handle is an integer that holds the address of the object's private area, so the slot
    // is passed as a number here.
    const DXGI_DDI_HRESOURCE ha = DXGI_DDI_HRESOURCE(reinterpret_cast<UINT_PTR>(a.memory));
    const DXGI_DDI_HRESOURCE hb = DXGI_DDI_HRESOURCE(reinterpret_cast<UINT_PTR>(b.memory));
    // The caller's present context (96 bytes copied), and an overlay's: 304 bytes with one
    // 120-byte entry, one 128-byte plane with one dirty rectangle.
    std::vector<BYTE> context(kOverlayContextBytes + kOverlayContextEntryBytes + kOverlayPlaneBytes + 16);
    for (size_t i = 0; i < context.size(); ++i) context[i] = BYTE(i);
    BYTE* overlayEntry = context.data() + kOverlayContextBytes;
    BYTE* overlayPlane = overlayEntry + kOverlayContextEntryBytes;
    BYTE* overlayRect = overlayPlane + kOverlayPlaneBytes;
    // Copies as many bytes as the value's type has, so the casts in the calls below matter:
    // UINT(1) writes 4 bytes, a void* writes 8.
    auto putAt = [](BYTE* at, auto value) { std::memcpy(at, &value, sizeof value); };
    putAt(context.data() + kOverlayContextEntryCount, UINT(1));
    putAt(context.data() + kOverlayContextEntries, static_cast<void*>(overlayEntry));
    putAt(overlayPlane + kOverlayPlaneResource, ha);
    putAt(overlayPlane + kOverlayPlaneDirtyRectCount, UINT(1));
    putAt(overlayPlane + kOverlayPlaneDirtyRects, static_cast<void*>(overlayRect));
    // Read as two 32-bit values, low half first: left is 1 and top is 2. The remaining 8 bytes of
    // the rectangle keep the fill pattern.
    putAt(overlayRect, UINT64(0x0000000200000001ull));
    const BYTE* overlayPlanes[1] = {overlayPlane};
    device_->EpMtPresentDataSize = 96;
    // The second surface has no resource but still has a subresource index of 4. The command has
    // to keep the null and the index both.
    DXGI_DDI_PRESENT_SURFACE surfaces[2] = {{ha, 3}, {0, 4}};
    RECT dirty = {1, 2, 3, 4};
    DXGI_DDI_HRESOURCE list[3] = {ha, 0, hb};
    // Entry 50's record: the length 56 at 0, pointers to two blocks of 16 bytes at 32 and 40, and
    // one marked byte at 48 that shows whether the end of the record is copied too.
    alignas(8) BYTE transfer[56] = {};
    alignas(8) BYTE blocks[2][16];
    std::memset(blocks, 0x5A, sizeof blocks);
    const UINT transferSize = 56;
    std::memcpy(transfer, &transferSize, 4);
    void* block0 = blocks[0];
    void* block1 = blocks[1];
    std::memcpy(transfer + 32, &block0, 8);
    std::memcpy(transfer + 40, &block1, 8);
    transfer[48] = 0x77;
    std::vector<UINT> indices = {7, 8};
    std::vector<BYTE> regions(32, 0x33);
    // Entry 60's record: the pointer to the indices at 16, the pointer to the regions at 24 and
    // their common count at 32. Two regions of 16 bytes account for the 32 bytes in `regions`.
    alignas(8) BYTE regionRecord[40] = {};
    const UINT two = 2;
    const void* pi = indices.data();
    const void* pr = regions.data();
    std::memcpy(regionRecord + 16, &pi, 8);
    std::memcpy(regionRecord + 24, &pr, 8);
    std::memcpy(regionRecord + 32, &two, 4);
    const SIZE_T liveBefore = mttest::LiveBlocks();

    struct Case {
        std::string name;
        std::function<UINT(TestSink*)> record;
        UINT64 size;
        MtCommandHandler handler;
        std::function<std::vector<Field>(const MtCommand*)> fields;
    };
    const std::vector<Case> cases = {
        {"Present with a context copy",
         [&](TestSink* s) {
             DXGI_DDI_ARG_PRESENT p = {UINT_PTR(D), ha, 1, 0, 2, context.data(), {}, DXGI_DDI_FLIP_INTERVAL_ONE};
             return EpMtRecord10::Present(device_, s, &p);
         },
         16 + 176, &EpMtReplay10::Present,
         [&](const MtCommand* m) {
             // The 96 bytes of context are copied to 72, and the source's slot follows at 72 + 96
             // = 168. The context's byte 72 must hold a pointer to the copy's own byte 48, so it
             // is rewritten; a plain copy would have left the caller's bytes there. The bytes at 8
             // are unchanged and show the copy itself.
             return std::vector<Field>{{16, D, 8},
                                       {24, AddressOf(m, 72 + 96), 8},
                                       {40, 0, 8},  // no destination
                                       {56, AddressOf(m, 72), 8},
                                       {72 + 72, AddressOf(m, 72 + 48), 8},  // the context's self-pointer
                                       {72 + 8, 0x0F0E0D0C0B0A0908ull, 8},   // the context's bytes
                                       {72 + 96, A, 8}};
         }},
        {"Present1 with two surfaces and a dirty rectangle",
         [&](TestSink* s) {
             DXGI_DDI_ARG_PRESENT1 p = {};
             p.hDevice = UINT_PTR(D);
             p.phSurfacesToPresent = surfaces;
             p.SurfacesToPresent = 2;
             p.hDstResource = hb;
             p.pDXGIContext = context.data();
             p.pDirtyRects = &dirty;
             p.DirtyRects = 1;
             return EpMtRecord10::Present1(device_, s, &p);
         },
         16 + 256, &EpMtReplay10::Present1,
         [&](const MtCommand* m) {
             // The fixed part ends at 96 and the context copy takes 96 more, so the surfaces start
             // at 192. From there: two surfaces of 16 bytes, their two slots at + 32, the dirty
             // rectangle at + 48 and the destination's slot at + 64. That ends at 264, rounded up
             // to 272.
             const UINT surf = 96 + 96;
             return std::vector<Field>{{24, AddressOf(m, surf), 8},     {32, 2, 4},
                                       {40, AddressOf(m, surf + 64), 8}, {surf + 64, B, 8},
                                       {56, AddressOf(m, 96), 8},       {surf, AddressOf(m, surf + 32), 8},
                                       {surf + 8, 3, 4},                {surf + 16, 0, 8},
                                       {surf + 24, 4, 4},               {surf + 32, A, 8},
                                       {80, AddressOf(m, surf + 48), 8}, {surf + 48, 1, 4},
                                       {surf + 60, 4, 4},               {88, 1, 4}};
         }},
        {"PresentMultiplaneOverlay with a context copy",
         [&](TestSink* s) {
             DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY p = {};
             p.hDevice = UINT_PTR(D);
             p.pDXGIContext = context.data();
             p.PresentPlaneCount = 1;
             p.pPresentPlanes = reinterpret_cast<const DXGI_DDI_PRESENT_MULTIPLANE_OVERLAY* const*>(overlayPlanes);
             return EpMtRecord10::PresentMultiplaneOverlay(device_, s, &p, false, true);
         },
         640, &EpMtReplay10::PresentMultiplaneOverlay,
         [&](const MtCommand* m) {
             // The parts follow each other without gaps: the context at 56, its entry at 56 + 304
             // = 360, the plane pointer at 480, the plane at 488, the resource slot at 616 and the
             // rectangle at 624, which ends at exactly 640.
             const UINT entries = 56 + kOverlayContextBytes, pointers = entries + kOverlayContextEntryBytes;
             const UINT plane = pointers + 8, stored = plane + kOverlayPlaneBytes, rect = stored + 8;
             // Pointers at several depths are redirected into the command: the context's entry
             // list, the list of planes, and the resource inside the plane. The entry and the
             // plane lead to the same copy of the dirty rectangle.
             return std::vector<Field>{{24, AddressOf(m, 56), 8},
                                       {56 + kOverlayContextEntries, AddressOf(m, entries), 8},
                                       {entries + kOverlayEntryDirtyRects, AddressOf(m, rect), 8},
                                       {44, 1, 4},
                                       {48, AddressOf(m, pointers), 8},
                                       {pointers, AddressOf(m, plane), 8},
                                       {plane + kOverlayPlaneResource, AddressOf(m, stored), 8},
                                       {plane + kOverlayPlaneDirtyRects, AddressOf(m, rect), 8},
                                       {stored, A, 8},
                                       {rect, 0x0000000200000001ull, 8}};
         }},
        {"Blt",
         [&](TestSink* s) {
             DXGI_DDI_ARG_BLT p = {UINT_PTR(D), hb, 1, 0, 0, 8, 8, ha, 2, {}, DXGI_DDI_MODE_ROTATION(1)};
             p.Flags.Value = 8;
             return EpMtRecord10::Blt(device_, s, &p);
         },
         96, &EpMtReplay10::Blt,
         [&](const MtCommand* m) {
             // The destination is B and the source is A, the reverse of most rows, so that swapped
             // handles would be noticed. The flags value of 8 is at 68.
             return std::vector<Field>{{24, AddressOf(m, 80), 8}, {56, AddressOf(m, 88), 8}, {68, 8, 4},
                                       {80, B, 8},                {88, A, 8}};
         }},
        {"Blt1 without a source",
         [&](TestSink* s) {
             DXGI_DDI_ARG_BLT1 p = {};
             p.hDevice = UINT_PTR(D);
             p.hDstResource = ha;
             p.SrcRight = 9;
             return EpMtRecord10::Blt1(device_, s, &p);
         },
         112, &EpMtReplay10::Blt1,
         [&](const MtCommand* m) {
             // Without a source the handle at 56 is null, and the source rectangle is recorded all
             // the same: its right edge of 9 is at 76.
             return std::vector<Field>{{24, AddressOf(m, 96), 8}, {56, 0, 8}, {76, 9, 4}, {96, A, 8}};
         }},
        {"RotateResourceIdentities",
         [&](TestSink* s) {
             DXGI_DDI_ARG_ROTATE_RESOURCE_IDENTITIES p = {UINT_PTR(D), list, 3};
             return EpMtRecord10::RotateResourceIdentities(device_, s, &p);
         },
         16 + 80, &EpMtReplay10::RotateResourceIdentities,
         [&](const MtCommand* m) {
             // Three handles from 40, then three slots from 64. The null in the middle keeps
             // handle 0 at 48, and its slot at 72 stays reserved, so the third handle leads to 80
             // and not to 72.
             return std::vector<Field>{{16, D, 8},  {24, AddressOf(m, 40), 8}, {32, 3, 4},
                                       {40, AddressOf(m, 64), 8}, {48, 0, 8}, {56, AddressOf(m, 80), 8},
                                       {64, A, 8},  {80, B, 8}};
         }},
        {"OfferResources",
         [&](TestSink* s) {
             DXGI_DDI_ARG_OFFERRESOURCES p = {UINT_PTR(D), list, 1, 3};
             return EpMtRecord10::OfferResources(device_, s, &p);
         },
         16 + 48, &EpMtReplay10::OfferResources,
         [&](const MtCommand* m) {
             return std::vector<Field>{{32, 1, 4}, {36, 3, 4}, {40, AddressOf(m, 48), 8}, {48, A, 8}};
         }},
        {"TrimResidencySet",
         [&](TestSink* s) {
             // A value above 32 bits shows that the size is kept in full; stored in 4 bytes, 1 <<
             // 33 would become 0.
             DXGI_DDI_ARG_TRIMRESIDENCYSET p = {UINT_PTR(D), 5, 1ull << 33};
             return EpMtRecord10::TrimResidencySet(device_, s, &p);
         },
         48, &EpMtReplay10::TrimResidencySet,
         [&](const MtCommand*) { return std::vector<Field>{{16, D, 8}, {24, 5, 4}, {32, 1ull << 33, 8}}; }},
        {"DeviceFunc164",
         [&](TestSink* s) { return EpMtRecord10::DeviceFunc164(device_, s, a.As<D3D10DDI_HRESOURCE>(), 9); }, 48,
         &EpMtReplay10::DeviceFunc164,
         [&](const MtCommand* m) { return std::vector<Field>{{24, AddressOf(m, 40), 8}, {32, 9, 8}, {40, A, 8}}; }},
        {"DeviceFunc175",
         [&](TestSink* s) {
             return EpMtRecord10::DeviceFunc175(device_, s, a.As<D3D10DDI_HRESOURCE>(), 1, 2, 3, 1ull << 40);
         },
         64, &EpMtReplay10::DeviceFunc175,
         [&](const MtCommand* m) {
             return std::vector<Field>{{24, AddressOf(m, 56), 8}, {32, 1, 4}, {36, 2, 4}, {40, 3, 4},
                                       {48, 1ull << 40, 8},       {56, A, 8}};
         }},
        {"SwitchGpuMode", [&](TestSink* s) { return EpMtRecord10::SwitchGpuMode(device_, s, 1); }, 32,
         &EpMtReplay10::SwitchGpuMode, [&](const MtCommand*) { return std::vector<Field>{{16, D, 8}, {24, 1, 8}}; }},
        {"Extension13", [&](TestSink* s) { return EpMtRecord10::Extension13(device_, s, 4, 0.5f, 2.0f); }, 48,
         &EpMtReplay10::Extension13,
         [&](const MtCommand*) { return std::vector<Field>{{24, 4, 4}, {28, 0x3F000000, 4}, {32, 0x40000000, 4}}; }},
        {"Extension50 with both blocks",
         [&](TestSink* s) { return EpMtRecord10::Extension50(device_, s, a.memory, b.memory, transfer); },
         16 + 128, &EpMtReplay10::Extension50,
         [&](const MtCommand* m) {
             // The record's copy is at 48, and the blocks follow its 56 bytes at 104 and 120,
             // which ends at 136 and rounds up to 144. The two pointers inside the copy are
             // rewritten to these places. The 0x5A bytes survive although the caller's blocks have
             // been overwritten by the time they are read.
             return std::vector<Field>{{24, A, 8},
                                       {32, B, 8},
                                       {40, AddressOf(m, 48), 8},
                                       {48 + 32, AddressOf(m, 48 + 56), 8},
                                       {48 + 40, AddressOf(m, 48 + 72), 8},
                                       {48 + 48, 0x77, 1},
                                       {48 + 56, 0x5A5A5A5A5A5A5A5Aull, 8},
                                       {48 + 72, 0x5A5A5A5A5A5A5A5Aull, 8}};
         }},
        {"Extension60 with two regions",
         [&](TestSink* s) { return EpMtRecord10::Extension60(device_, s, nullptr, regionRecord); }, 80,
         &EpMtReplay10::Extension60,
         [&](const MtCommand* m) {
             const UINT* copied = nullptr;
             std::memcpy(&copied, reinterpret_cast<const BYTE*>(m) + 40 + 16, 8);
             // The index array lives outside the command, in memory that the command owns. The
             // pointer must differ from the caller's, and the contents must be the same, 7 and 8.
             EXPECT_NE(copied, indices.data());
             EXPECT_TRUE(copied && copied[0] == 7 && copied[1] == 8);
             return std::vector<Field>{{24, 0, 8}, {32, AddressOf(m, 40), 8}, {40 + 32, 2, 4}};
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TestSink sink;
        ASSERT_EQ(k.record(&sink), 0u);
        // The caller's memory is gone once the call returns.
        a.memory[0] = b.memory[0] = nullptr;
        // Set aside because later rows use the context again. The scribbling comes before the
        // fields are read, so a pointer left to the caller's memory would show 0xEE bytes.
        std::vector<BYTE> kept = context;
        std::memset(context.data(), 0xEE, context.size());
        std::memset(blocks, 0xEE, sizeof blocks);
        MtCommand* m = sink.First();
        EXPECT_EQ(sink.Written(), k.size);
        EXPECT_EQ(m->Handler, k.handler);
        EXPECT_EQ(At(m, 8), AddressOf(m, UINT(k.size)));
        for (const Field& f : k.fields(m)) EXPECT_EQ(At(m, f.offset, f.size), f.value) << "at +" << f.offset;
        // Restores the context, the two blocks and both handle slots; without this the following
        // row would record scribbled data.
        context = kept;
        std::memset(blocks, 0x5A, sizeof blocks);
        a.memory[0] = objA_;
        b.memory[0] = objB_;
        // Called for each row, also for those that own nothing. Entry 60 is the one that would
        // otherwise leave its array copies behind and upset the count at the end.
        EpMtReleaseCommand10(m->Handler, m + 1);
    }
    EXPECT_EQ(mttest::LiveBlocks(), liveBefore);
}


// What the inline handlers hand the policy: the values the command holds, after the caller's
// records are gone.
class ExtensionPolicy final : public BasePolicy {
public:
    explicit ExtensionPolicy(MgpuDevice* device) : BasePolicy(device) {}
    // Keeps a copy of the whole request, so the test can look at it after the command's memory has
    // been left behind.
    void BeforeDraw(DrawDesc* desc) override { draws.push_back(*desc); }
    // Notes the call and stops there; the base policy does not hear of it, so the device's mask
    // stays as the test has set it.
    void SetGpuMask(UINT mask) override { seen.push_back({"SetGpuMask", mask}); }
    void DestroySyncObject(UINT64 handle) override { seen.push_back({"DestroySyncObject", handle}); }
    UINT DxExtCmd18Sub0(UINT gpu, void* data) override {
        UINT size = 0;
        std::memcpy(&size, data, 4);
        // Packs two numbers into one value: the GPU in the upper 32 bits and the record's stated
        // length in the lower. GPU 3 with a length of 32 gives 3 << 32 | 32.
        seen.push_back({"DxExtCmd18Sub0", UINT64(gpu) << 32 | size});
        return 0;
    }
    void EndWrites(MgpuResource* r, void*) override { seen.push_back({"EndWrites", UINT64(UINT_PTR(r))}); }
    void EndAllAccess(MgpuResource* r, void*) override { seen.push_back({"EndAllAccess", UINT64(UINT_PTR(r))}); }
    UINT DxExtCmd23Sub1(void* args) override {
        UINT64 v = 0;
        std::memcpy(&v, static_cast<BYTE*>(args) + 16, 8);
        seen.push_back({"DxExtCmd23Sub1", v});
        return 0;
    }
    void FlushStalledQuery() override { seen.push_back({"FlushStalledQuery", 0}); }
    // Noted so that a test can show that a destruction did not reach the policy, as the shader
    // cache session test does.
    void OnObjectDestroy(const void* object) override { seen.push_back({"OnObjectDestroy", UINT64(UINT_PTR(object))}); }
    void SetCurrentGpu(UINT gpu) override {
        seen.push_back({"SetCurrentGpu", gpu});
        // Also passes the call on to the base policy, so the switch takes effect here, unlike the
        // entries that are merely noted.
        BasePolicy::SetCurrentGpu(gpu);
    }
    // Resources placed while `dynamic` is set are dynamic (a vertex buffer then renames).
    void ClassifyResource(const MgpuResourceDesc* desc, ResourcePolicyRecord* r) override {
        BasePolicy::ClassifyResource(desc, r);
        // Runs after the base class has filled in the record; the other way round its result could
        // overwrite the flag.
        if (dynamic) r->Dynamic = 1;
    }
    bool dynamic = false;
    std::vector<DrawDesc> draws;
    std::vector<std::pair<std::string, UINT64>> seen;
};

TEST_F(EpMtCommands, InlineHandlersReachThePolicyWithWhatWasRecorded) {
    ExtensionPolicy policy(device_);
    MgpuPolicy* kept = device_->Policy;
    device_->Policy = &policy;
    device_->BroadcastGpuMask = 0;
    alignas(8) BYTE record[32] = {};
    // Fills the shared record anew for each case: the stated length at 0 and a value at 16. With a
    // length of 20 only the lower 4 bytes of the value belong to the record, which is enough for
    // the mask 6.
    auto sized = [&](UINT size, UINT64 at16) {
        std::memset(record, 0, sizeof record);
        std::memcpy(record, &size, 4);
        std::memcpy(record + 16, &at16, 8);
        return record;
    };
    // Serves as an address to be handed through. The policy here notes the pointer and does not
    // look into the object.
    auto* r = reinterpret_cast<MgpuResource*>(objB_);
    const UINT64 R = UINT64(reinterpret_cast<UINT_PTR>(objB_));
    struct Case {
        const char* name;
        std::function<UINT(TestSink*)> record;
        std::vector<std::pair<std::string, UINT64>> expect;
    };
    const std::vector<Case> cases = {
        {"entry 49", [&](TestSink* s) { return EpMtRecord10::Extension49(device_, s, sized(20, 6)); },
         {{"SetGpuMask", 6}}},
        {"entry 55", [&](TestSink* s) { return EpMtRecord10::Extension55(device_, s, sized(24, 1ull << 40)); },
         {{"DestroySyncObject", 1ull << 40}}},
        {"entry 58", [&](TestSink* s) { return EpMtRecord10::Extension58(device_, s, sized(32, 3)); },
         {{"DxExtCmd18Sub0", 3ull << 32 | 32}}},
        {"entry 61", [&](TestSink* s) { return EpMtRecord10::Extension61(device_, s, r); }, {{"EndWrites", R}}},
        {"entry 62", [&](TestSink* s) { return EpMtRecord10::Extension62(device_, s, r); }, {{"EndAllAccess", R}}},
        {"entry 70", [&](TestSink* s) { return EpMtRecord10::Extension70(device_, s, sized(24, 0xABCD)); },
         {{"DxExtCmd23Sub1", 0xABCD}}},
        {"query retry", [&](TestSink* s) { return EpMtRecord10::QueryGetData(device_, s, objA_); },
         {{"FlushStalledQuery", 0}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        policy.seen.clear();
        TestSink sink;
        ASSERT_EQ(k.record(&sink), 0u);
        // The handler must work from the command's copy; were it to read the caller's record it
        // would find 0xEE bytes.
        std::memset(record, 0xEE, sizeof record);
        MtCommand* m = sink.First();
        m->Handler(m + 1, nullptr);
        // Compares the complete list, so the handler has to reach the policy exactly once and
        // through no other entry.
        EXPECT_EQ(policy.seen, k.expect);
    }

    // Entry 15 draws the whole request it carries: the kind, then the arguments from byte 8;
    // bytes 4 to 7 are not part of it.
    alignas(8) BYTE request[56];
    for (UINT i = 0; i < 56; ++i) request[i] = BYTE(i + 1);
    const UINT kind = 2;
    std::memcpy(request, &kind, 4);
    TestSink sink;
    ASSERT_EQ(EpMtRecord10::Extension15(device_, &sink, request), 0u);
    std::memset(request, 0, sizeof request);
    MtCommand* m = sink.First();
    m->Handler(m + 1, nullptr);
    ASSERT_EQ(policy.draws.size(), 1u);
    EXPECT_EQ(policy.draws[0].Kind, 2u);
    // The request's bytes are numbered from 1, so byte 8 holds 9 and byte 55 holds 56. They must
    // arrive as the first and the last of the 48 bytes of arguments, which shows that bytes 4 to 7
    // were skipped and the end was not cut off.
    EXPECT_EQ(policy.draws[0].Block[0], 9);
    EXPECT_EQ(policy.draws[0].Block[47], 56);
    device_->Policy = kept;
}

// The queued GPU-mode switch: target 1 moves the application to GPU 0, and the switch is no
// longer marked once it ran.
TEST_F(EpMtCommands, QueuedModeSwitchMovesTheApplicationAndClearsTheMark) {
    ExtensionPolicy policy(device_);
    MgpuPolicy* kept = device_->Policy;
    device_->Policy = &policy;
    for (const auto& [target, gpu] : {std::pair<UINT, UINT64>{1, 0}, {0, 1}}) {
        SCOPED_TRACE(target);
        policy.seen.clear();
        // Sets the mark that stands for a queued switch: 1 for target 1 and 2 for target 0. The
        // handler has to reset it to 0, or the device would go on taking the switch for pending.
        device_->QueuedModeSwitch.store(target ? 1u : 2u);
        TestSink sink;
        ASSERT_EQ(EpMtRecord10::SwitchGpuMode(device_, &sink, target), 0u);
        MtCommand* m = sink.First();
        m->Handler(m + 1, nullptr);
        EXPECT_EQ(device_->QueuedModeSwitch.load(), 0u);
        const std::vector<std::pair<std::string, UINT64>> expect = {{"SetCurrentGpu", gpu}};
        EXPECT_EQ(policy.seen, expect);
    }
    device_->Policy = kept;
}

// A command whose work below is not built yet reports E_NOTIMPL once, naming itself and what it
// lacks, and gives back what it owns: the per-call blocks of entries 46 and 47 and entry 60's
// array copies (entry 34's block stays its maker's).
TEST_F(EpMtCommands, PlaceholdersReportOnceAndLeakNothing) {
    // A per-call block as the extension channel makes it: {u32 GPU, u64 saved value}, its heap
    // block's address in the 8 bytes before it.
    auto perCallBlock = [](UINT64 saved) {
        BYTE* raw = static_cast<BYTE*>(PrivateHeapAlloc(48));
        // Finds a 16-byte boundary with at least 8 bytes in front of it. From 0x1000 this gives
        // 0x1010, and from 0x1008 also 0x1010, with exactly 8 bytes before it. The boundary is at
        // most 23 bytes in, so the 16 bytes used still lie inside the 48.
        BYTE* block = reinterpret_cast<BYTE*>((reinterpret_cast<UINT_PTR>(raw) + 8 + 15) & ~UINT_PTR(15));
        // The free function gets the aligned address and needs the original one to return the
        // memory, so it is kept just in front of the block.
        std::memcpy(block - 8, &raw, 8);
        std::memcpy(block + 8, &saved, 8);
        return block;
    };
    std::vector<UINT> indices = {1};
    std::vector<BYTE> regions(16);
    struct Case {
        const char* name;
        std::function<UINT(TestSink*, BYTE* block)> record;
        const char* missing;
        // The two flags differ for entry 34 alone: it names a block and hands back its saved
        // value, but the block's maker frees it. Entries 46 and 47 do both, and the others have no
        // block.
        bool carriesBlock;  // the record names the per-call block, whose saved value goes back
        bool ownsBlock;
    };
    const std::vector<Case> cases = {
        {"ResetPipelineState", [&](TestSink* s, BYTE*) { return EpMtRecord10::ResetPipelineState(device_, s); },
         "EpMtReplay10::ResetPipelineState needs MgpuDevice10::ResetPipelineState", false, false},
        {"Extension8", [&](TestSink* s, BYTE*) { return EpMtRecord10::Extension8(device_, s, 1); },
         "EpMtReplay10::Extension8 needs MgpuDevice10::SendDriverExtension", false, false},
        {"Extension34",
         [&](TestSink* s, BYTE* block) {
             // Sets the first byte to 24 and the rest to zero, which reads as a stated length of
             // 24 in the first 4 bytes. The block's address goes to byte 8.
             alignas(8) BYTE rec[24] = {24};
             std::memcpy(rec + 8, &block, 8);
             return EpMtRecord10::Extension34(device_, s, rec, 105);
         },
         "EpMtReplay10::Extension34 needs MgpuDevice10::SendDriverExtension", true, false},
        {"Extension46",
         [&](TestSink* s, BYTE* block) {
             alignas(8) BYTE rec[16] = {16};
             std::memcpy(rec + 8, &block, 8);
             return EpMtRecord10::Extension46(device_, s, rec);
         },
         "EpMtReplay10::Extension46 needs MgpuDevice10::SendDriverExtension", true, true},
        {"Extension47",
         [&](TestSink* s, BYTE* block) {
             alignas(8) BYTE rec[16] = {16};
             std::memcpy(rec + 8, &block, 8);
             return EpMtRecord10::Extension47(device_, s, rec);
         },
         "EpMtReplay10::Extension47 needs MgpuDevice10::SendDriverExtension", true, true},
        {"Extension60",
         [&](TestSink* s, BYTE*) {
             // Entry 60 gets no stated length: its record is always taken as 40 bytes, with the
             // pointers at 16 and 24 and the count at 32.
             alignas(8) BYTE rec[40] = {};
             const void* pi = indices.data();
             const void* pr = regions.data();
             const UINT one = 1;
             std::memcpy(rec + 16, &pi, 8);
             std::memcpy(rec + 24, &pr, 8);
             std::memcpy(rec + 32, &one, 4);
             return EpMtRecord10::Extension60(device_, s, nullptr, rec);
         },
         "EpMtReplay10::Extension60 needs MgpuDevice10::SubmitResourceRegions", false, false},
    };
    for (bool run : {true, false}) {
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(k.name) + (run ? " run" : " taken back"));
            BYTE* block = perCallBlock(0x1234);
            // Taken after the block was made, so the block is part of the count. A command that
            // frees it brings the count one below this value.
            const SIZE_T live = mttest::LiveBlocks();
            // The list of errors is static and shared by all devices, so it is emptied for each
            // case; otherwise errors of the case before would be counted again.
            d3d10test::SimDevice10::RuntimeErrors.clear();
            TestSink sink;
            ASSERT_EQ(k.record(&sink, block), 0u);
            MtCommand* m = sink.First();
            if (run) {
                m->Handler(m + 1, nullptr);
                EXPECT_EQ(d3d10test::SimDevice10::RuntimeErrors, std::vector<HRESULT>{E_NOTIMPL});
                ASSERT_NE(LastMissingEntry10(), nullptr);
                EXPECT_EQ(std::string(LastMissingEntry10()), k.missing);
                if (k.carriesBlock) {
                    UINT64 restored = 0;
                    // The record's copy is at 40 in the command, and its field at 8 held the
                    // block's address. After the handler ran, the same field holds the saved
                    // value. It is read from the command because entries 46 and 47 have freed the
                    // block by now.
                    std::memcpy(&restored, reinterpret_cast<BYTE*>(m) + 40 + 8, 8);
                    EXPECT_EQ(restored, 0x1234u);
                }
            } else {
                EpMtDiscardCommand10(device_, m->Handler, m + 1);
                // Taking a command back is not an attempt to carry it out, so no E_NOTIMPL may be
                // reported; just the release happens.
                EXPECT_TRUE(d3d10test::SimDevice10::RuntimeErrors.empty());
            }
            // One block fewer when the command owned the per-call block. For entry 60 the count is
            // unchanged, because its copies were both made and freed after it was taken.
            EXPECT_EQ(mttest::LiveBlocks(), live - (k.ownsBlock ? 1 : 0));
            // Blocks not owned by a command are freed here, including those the case never used.
            // Freeing an owned one as well would release it twice.
            if (!k.ownsBlock) EpMtFreeOutOfLine(block);
        }
    }
}


// Entry 50's record: its stated length decides whether it is copied; the blocks go behind its
// 56 bytes (a record of 48 bytes included), and without the first block neither is kept.
TEST_F(EpMtCommands, TransferRecordLengths) {
    alignas(8) BYTE blocks[2][16];
    std::memset(blocks[0], 0x11, 16);
    std::memset(blocks[1], 0x22, 16);
    struct Case {
        UINT64 length;
        bool first, second;
        UINT result;
        UINT64 size;
    };
    // The sizes follow from the layout: the copy at 48 is always 56 bytes and ends at 104, which
    // gives 112. The first block brings it to 120, so 128, and the second to 136, so 144. A second
    // block without the first adds nothing. Lengths of 48 to 56 are accepted: 48 is where the two
    // block pointers end.
    const std::vector<Case> cases = {
        {0, false, false, 1, 0},          {47, true, false, 1, 0},   {48, true, false, 0, 128},
        {56, false, false, 0, 112},       {56, false, true, 0, 112}, {56, true, true, 0, 144},
        {57, false, false, 1, 0},         {0xFFFFFFFFull, true, true, 1, 0},
    };
    FakeHandle a(objA_), b(objB_);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.length);
        alignas(8) BYTE record[64];
        // The fill lets the last check tell the caller's bytes from zeros written by the recorder.
        std::memset(record, 0x99, sizeof record);
        const UINT length = UINT(k.length);
        std::memcpy(record, &length, 4);
        void* first = k.first ? blocks[0] : nullptr;
        void* second = k.second ? blocks[1] : nullptr;
        std::memcpy(record + 32, &first, 8);
        std::memcpy(record + 40, &second, 8);
        TestSink sink;
        EXPECT_EQ(EpMtRecord10::Extension50(device_, &sink, a.memory, b.memory, record), k.result);
        EXPECT_EQ(sink.Written(), k.size);
        if (k.result) continue;
        const MtCommand* m = sink.First();
        const UINT copy = 48;
        EXPECT_EQ(At(m, 40), AddressOf(m, copy));
        EXPECT_EQ(At(m, copy + 32), k.first ? AddressOf(m, copy + 56) : 0);
        EXPECT_EQ(At(m, copy + 40), k.first && k.second ? AddressOf(m, copy + 72) : 0);
        if (k.first) {
            EXPECT_EQ(At(m, copy + 56), 0x1111111111111111ull);
        }
        if (k.first && k.second) {
            EXPECT_EQ(At(m, copy + 72), 0x2222222222222222ull);
        }
        // Bytes past the stated length are zero, never the caller's.
        EXPECT_EQ(At(m, copy + 48), k.length == 56 ? 0x9999999999999999ull : 0);
    }
    // Without an EpMt worker nothing is written.
    ASSERT_EQ(device_->EpMtQueue, nullptr);
    alignas(8) BYTE record[56] = {56};
    // This overload takes no sink and depends on the device's own queue. The record is a valid one
    // of 56 bytes, so the 1 comes from the missing queue alone, and the caller makes the call
    // directly.
    EXPECT_EQ(EpMtRecord10::Extension50(device_, a.memory, b.memory, record), 1u);
}


// A session destroyed through its command goes with its memory, without the policy hearing of
// it.
TEST_F(EpMtCommands, ShaderCacheSessionDestroyedByItsCommand) {
    ExtensionPolicy policy(device_);
    MgpuPolicy* kept = device_->Policy;
    device_->Policy = &policy;
    // Counted before the session is made, so the count can be equal at the end only if the handler
    // has freed the session.
    const SIZE_T live = mttest::LiveBlocks();
    // Comes from the same heap that LiveBlocks() counts, since the destroy command frees the
    // session itself.
    auto* session = static_cast<ShaderCacheSession*>(PrivateHeapAlloc(sizeof(ShaderCacheSession)));
    ASSERT_NE(session, nullptr);
    session->Device = device_;
    FakeHandle h(session);
    TestSink sink;
    ASSERT_EQ(EpMtRecord10::DestroyShaderCacheSession(device_, &sink, h.As<D3DWDDM2_3DDI_HSHADERCACHESESSION>()), 0u);
    // The slot is already cleared by the recording, before the handler has run. The session is
    // reachable from then on through the command alone.
    EXPECT_EQ(h.memory[0], nullptr);
    MtCommand* m = sink.First();
    m->Handler(m + 1, nullptr);
    EXPECT_EQ(mttest::LiveBlocks(), live);
    EXPECT_TRUE(policy.seen.empty());
    device_->Policy = kept;
}


// A consumer ended from outside with unmaps and extension commands still queued: each map's
// block goes back to its resource (which then gives back all it holds) and each extension
// command its blocks; LeakSanitizer and the heap count see what is left.
TEST_F(EpMtCommands, UnmapsAndExtensionsOfAnEndedConsumerGiveBackWhatTheyOwn) {
    const SIZE_T blocks = mttest::LiveBlocks();
    MtWorkerThread* w = MtWorkerThread::Create(MtWorkerConfig::EpMt10());
    ASSERT_NE(w, nullptr);
    w->SetDiscardCallback(&EpMtDiscardCommand10, device_);
    device_->EpMtQueue = w;  // resources made now get their upload pool
    ExtensionPolicy policy(device_);
    MgpuPolicy* kept = device_->Policy;
    device_->Policy = &policy;
    auto buffer = [&](UINT bind) {
        // One mip level of 4096 bytes. The structure is local to the lambda, which is enough
        // because it is needed just for the creation call.
        D3D10DDI_MIPINFO mip = {4096, 1, 1, 4096, 1, 1};
        D3D11DDIARG_CREATERESOURCE a = {};
        a.pMipInfoList = &mip;
        a.ResourceDimension = D3D10DDIRESOURCE_BUFFER;
        a.Usage = D3D10_DDI_USAGE_DYNAMIC;
        a.BindFlags = bind;
        a.MapFlags = D3D10_DDI_CPU_ACCESS_WRITE;
        a.Format = DXGI_FORMAT_UNKNOWN;
        a.SampleDesc.Count = 1;
        a.MipLevels = 1;
        a.ArraySize = 1;
        return d3d10test::CreateLayerResource10(device_, a);
    };
    MgpuResource10* pooled = buffer(D3D10_DDI_BIND_SHADER_RESOURCE);
    // Changes how the next resource is classified: the first buffer was placed without the flag
    // and uses the upload pool, the second becomes dynamic and renames through a ring. The checks
    // below make sure that both kinds are really present.
    policy.dynamic = true;
    MgpuResource10* ringed = buffer(D3D10_DDI_BIND_VERTEX_BUFFER);
    ASSERT_NE(pooled, nullptr);
    ASSERT_NE(ringed, nullptr);
    ASSERT_EQ(pooled->RenameMode, kRenameUploadPool);
    ASSERT_NE(ringed->ResourceStateBits & kStateRenameRing, 0u);
    // The end command goes out by itself after the resources exist, so all unmaps and extension
    // commands below stay queued behind a consumer that has stopped.
    ASSERT_TRUE(mttest::WriteEndConsumer(w));
    w->FlushBatch();
    // Two discarding maps of each, every one unmapped through a queued command: the first
    // map's block is held by its command alone.
    for (int i = 0; i < 2; ++i) {
        // Each map discards the old contents, so each one gets memory of its own. The second time
        // round, CpuBlock names a new block while the first is still named by a queued unmap.
        MapRequest q = {};
        q.MapFlags = kMapWrite | kMapDiscard;
        pooled->LockForEpMt(device_, &q);
        ASSERT_NE(pooled->CpuBlock, nullptr);
        // The block's address travels in the command as a number. It has to be taken now, since
        // the resource's field changes with the next map.
        EXPECT_EQ(EpMtRecord10::ResourceUnmap(device_, w, pooled, UINT64(UINT_PTR(pooled->CpuBlock))), 0u);
        MapRequest r = {};
        r.MapFlags = kMapWrite | kMapDiscard;
        ringed->LockRenameForEpMt(device_, &r);
        ASSERT_NE(ringed->CpuMappedAllocation, nullptr);
        EXPECT_EQ(EpMtRecord10::ResourceUnmap(device_, w, ringed, UINT64(UINT_PTR(ringed->CpuMappedAllocation))), 0u);
    }
    // Extension commands owning a per-call block and region copies.
    BYTE* raw = static_cast<BYTE*>(PrivateHeapAlloc(48));
    BYTE* perCall = reinterpret_cast<BYTE*>((reinterpret_cast<UINT_PTR>(raw) + 8 + 15) & ~UINT_PTR(15));
    std::memcpy(perCall - 8, &raw, 8);
    alignas(8) BYTE rec[16] = {16};
    std::memcpy(rec + 8, &perCall, 8);
    // From here on the command owns the per-call block, so the test does not free it. Entry 60
    // below likewise owns the copies of the two arrays, while the vectors stay the test's.
    EXPECT_EQ(EpMtRecord10::Extension46(device_, w, rec), 0u);
    std::vector<UINT> indices(3, 1);
    std::vector<BYTE> regions(48, 2);
    alignas(8) BYTE regionRecord[40] = {};
    const void* pi = indices.data();
    const void* pr = regions.data();
    const UINT three = 3;
    std::memcpy(regionRecord + 16, &pi, 8);
    std::memcpy(regionRecord + 24, &pr, 8);
    std::memcpy(regionRecord + 32, &three, 4);
    EXPECT_EQ(EpMtRecord10::Extension60(device_, w, nullptr, regionRecord), 0u);

    EXPECT_FALSE(w->WaitForBatch(w->OpenBatchId.load()));
    EXPECT_TRUE(w->IsConsumerLost());
    // The device must not keep a pointer to a worker that is about to be destroyed; the two
    // resources are destroyed after it and still use the device.
    device_->EpMtQueue = nullptr;
    // The worker goes first: its queued unmaps hand their blocks back to the resources, which
    // therefore have to be alive. Each resource then frees those blocks together with its own
    // memory.
    MtWorkerThread::Destroy(w);
    pooled->Destroy(device_);
    ringed->Destroy(device_);
    device_->Policy = kept;
    // Equal only if the worker, the two resources, the four maps, the per-call block and the
    // region copies have all been given back.
    EXPECT_EQ(mttest::LiveBlocks(), blocks);
}

}  // namespace
