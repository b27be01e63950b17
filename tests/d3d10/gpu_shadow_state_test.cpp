// The per-GPU shadow writers: what they keep, the class-instance arrays, and that no write
// leaves its array whatever stage number or range it is given.
#include "d3d10/gpu_shadow_state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace tdn {
namespace {

// Element i is base + i, so the value found in a slot tells which source element was copied there:
// 0x22 is element 2 of Handles(3, 0x20).
std::vector<UINT64> Handles(UINT n, UINT64 base) {
    std::vector<UINT64> v(n);
    for (UINT i = 0; i < n; ++i) v[i] = base + i;
    return v;
}

std::vector<UINT> Words(UINT n, UINT base) {
    std::vector<UINT> v(n);
    for (UINT i = 0; i < n; ++i) v[i] = base + i;
    return v;
}

// The destructor's body runs before the state member is destroyed, so the class-instance arrays
// are freed while the record still holds their pointers.
class ShadowTest : public ::testing::Test {
protected:
    ShadowTest() : state(std::make_unique<GpuShadowState>()) {}
    ~ShadowTest() override { ShadowFreeClassInstances(state.get()); }
    GpuShadowState* S() { return state.get(); }
    std::unique_ptr<GpuShadowState> state;
};

// The enabled array has four entries, so GPU numbers 4 and 0xFFFFFFFF must be turned away before
// it is indexed. GPU 3 is in range and gets null because its entry is 0, and a null enabled array
// gives null even for GPU 0.
TEST(ShadowRecord, OnlyAnEnabledGpuBelowFourHasARecord) {
    auto states = std::make_unique<GpuShadowState[]>(kShadowGpus);
    const UINT enabled[kShadowGpus] = {1, 0, 0, 0};
    struct Case {
        UINT gpu;
        GpuShadowState* expected;
    } cases[] = {{0, &states[0]}, {1, nullptr}, {3, nullptr}, {4, nullptr}, {0xFFFFFFFF, nullptr}};
    for (const Case& c : cases) EXPECT_EQ(ShadowRecordOf(states.get(), enabled, c.gpu), c.expected) << c.gpu;
    EXPECT_EQ(ShadowRecordOf(states.get(), nullptr, 0), nullptr);
    // A null record takes every write and changes nothing.
    const UINT64 rt[1] = {5};
    ShadowSetRenderTargets(nullptr, rt, 1, 0, 0, nullptr, nullptr, 0, 0, 0);
    // False is the answer for class instances that cannot be allocated; a null record needs no
    // allocation, so the answer is true.
    EXPECT_TRUE(ShadowSetShader(nullptr, 0, 1, 0, nullptr, nullptr));
}

TEST_F(ShadowTest, StagesLieInPixelVertexGeometryHullDomainComputeOrder) {
    // Stage numbers 0 VS, 1 GS, 2 PS, 3 HS, 4 DS, 5 CS.
    const UINT slotOfStage[kShadowStageCount] = {1, 2, 0, 3, 4, 5};
    for (UINT stage = 0; stage < kShadowStageCount; ++stage) {
        ShadowSetShader(S(), stage, 0x100 + stage, 0, nullptr, nullptr);
        EXPECT_EQ(S()->Stages[slotOfStage[stage]].Shader, 0x100u + stage) << "stage " << stage;
    }
    EXPECT_EQ(ShadowStageOf(S(), 6), nullptr);
}

TEST_F(ShadowTest, FewerRenderTargetsKeepTheHighMarkAndUnbindTheRest) {
    const std::vector<UINT64> six = Handles(6, 0x10);
    ShadowSetRenderTargets(S(), six.data(), 6, 0, 0xD5, nullptr, nullptr, 0, 0, 0);
    const std::vector<UINT64> three = Handles(3, 0x20);
    const std::vector<UINT64> uavs = Handles(2, 0x40);
    const std::vector<UINT> counts = Words(2, 7);
    // Three targets are set and three more slots cleared, which covers slots 3 to 5 left by the
    // first call. The count falls to 3 while the high mark stays 6. The two UAVs start at slot 4,
    // so slot 3 stays 0.
    ShadowSetRenderTargets(S(), three.data(), 3, 3, 0xD6, uavs.data(), counts.data(), 4, 2, 1);
    EXPECT_EQ(S()->RenderTargetCount, 3u);
    EXPECT_EQ(S()->RenderTargetHigh, 6u);
    EXPECT_EQ(S()->RenderTargets[2], 0x22u);
    for (UINT i = 3; i < 6; ++i) EXPECT_EQ(S()->RenderTargets[i], 0u) << i;
    EXPECT_EQ(S()->DepthStencilView, 0xD6u);
    EXPECT_EQ(S()->OmUavFirst, 4u);
    EXPECT_EQ(S()->OmUavCount, 2u);
    EXPECT_EQ(S()->OmUavUpdated, 1u);
    EXPECT_EQ(S()->OmUavs[3], 0u);
    EXPECT_EQ(S()->OmUavs[4], 0x40u);
    EXPECT_EQ(S()->OmUavs[5], 0x41u);
    EXPECT_EQ(S()->OmUavInitialCounts[0], 7u);  // counts are kept from index 0
    EXPECT_EQ(S()->OmUavInitialCounts[1], 8u);
}

TEST_F(ShadowTest, StreamOutputTargetsClearAfterTheSetOnes) {
    const std::vector<UINT64> four = Handles(4, 0x50);
    const std::vector<UINT> offs = Words(4, 100);
    ShadowSetSoTargets(S(), 4, 0, four.data(), offs.data());
    // One target is set and the three after it are cleared, offsets included. The high mark stays
    // at 4, the furthest any set has reached.
    ShadowSetSoTargets(S(), 1, 3, four.data(), offs.data());
    EXPECT_EQ(S()->SoTargetHigh, 4u);
    EXPECT_EQ(S()->SoTargets[0], 0x50u);
    EXPECT_EQ(S()->SoOffsets[0], 100u);
    for (UINT i = 1; i < 4; ++i) {
        EXPECT_EQ(S()->SoTargets[i], 0u) << i;
        EXPECT_EQ(S()->SoOffsets[i], 0u) << i;
    }
}

// Walks one stage's arrays through their life: allocated for 2, replaced for 4, reused for 1, kept
// through a set with none, then freed. The count follows the latest set, while the capacity falls
// only when the arrays are freed.
TEST_F(ShadowTest, ClassInstanceArraysGrowAreReusedAndSurviveAPlainSet) {
    const std::vector<UINT> ifaces = Words(4, 1);
    std::vector<D3D11DDIARG_POINTERDATA> data(4);
    for (UINT i = 0; i < 4; ++i) data[i].Value = 0x1000 + i;
    ShadowStage& ps = S()->Stages[kShadowSlotPixel];

    ASSERT_TRUE(ShadowSetShader(S(), kShadowStagePixel, 0xA, 2, ifaces.data(), data.data()));
    EXPECT_EQ(ps.ClassInstanceCount, 2u);
    EXPECT_EQ(ps.ClassInstanceCapacity, 2u);
    const UINT* first = ps.InterfaceIndices;

    // More instances: both arrays are replaced.
    ASSERT_TRUE(ShadowSetShader(S(), kShadowStagePixel, 0xB, 4, ifaces.data(), data.data()));
    EXPECT_EQ(ps.ClassInstanceCapacity, 4u);
    EXPECT_EQ(ps.PointerData[3].Value, 0x1003u);
    const UINT* grown = ps.InterfaceIndices;
    EXPECT_NE(grown, first);

    // Fewer: the arrays are reused.
    ASSERT_TRUE(ShadowSetShader(S(), kShadowStagePixel, 0xC, 1, ifaces.data() + 3, data.data() + 3));
    EXPECT_EQ(ps.InterfaceIndices, grown);
    // The source starts at element 3 of 1, 2, 3, 4, so reading 4 at index 0 shows that the reused
    // array was overwritten and not left with its old 1.
    EXPECT_EQ(ps.InterfaceIndices[0], 4u);
    EXPECT_EQ(ps.ClassInstanceCount, 1u);

    // A plain set keeps the arrays and their capacity; a missing array counts as none.
    ShadowSetShader(S(), kShadowStagePixel, 0xD, 0, nullptr, nullptr);
    EXPECT_EQ(ps.ClassInstanceCount, 0u);
    EXPECT_EQ(ps.ClassInstanceCapacity, 4u);
    EXPECT_EQ(ps.InterfaceIndices, grown);
    // Instances need both arrays: with the pointer data null the count of 3 is stored as 0, yet
    // the shader is still recorded.
    ShadowSetShader(S(), kShadowStagePixel, 0xE, 3, ifaces.data(), nullptr);
    EXPECT_EQ(ps.ClassInstanceCount, 0u);
    EXPECT_EQ(ps.Shader, 0xEu);

    // The fixture's destructor frees the same record again, so freeing has to leave null pointers
    // and a capacity of 0 behind.
    ShadowFreeClassInstances(S());
    EXPECT_EQ(ps.InterfaceIndices, nullptr);
    EXPECT_EQ(ps.ClassInstanceCapacity, 0u);
}

// The call returns false but still records the shader. Count and capacity stay 0, so the record
// does not claim instances it does not hold. The sources have one element each, so copying the
// given count would run past them.
TEST_F(ShadowTest, ClassInstancesThatCannotBeAllocatedLeaveNone) {
    const UINT ifaces[1] = {1};
    const D3D11DDIARG_POINTERDATA data[1] = {{2}};
    // A count no heap can hold: the allocation fails before anything is copied.
    EXPECT_FALSE(ShadowSetShader(S(), kShadowStageVertex, 0xA, 0xFFFFFFFF, ifaces, data));
    const ShadowStage& vs = S()->Stages[kShadowSlotVertex];
    EXPECT_EQ(vs.ClassInstanceCount, 0u);
    EXPECT_EQ(vs.ClassInstanceCapacity, 0u);
    EXPECT_EQ(vs.InterfaceIndices, nullptr);
    EXPECT_EQ(vs.Shader, 0xAu);
}

TEST_F(ShadowTest, ConstantBuffersWithoutRangesAndAnEmptySet) {
    // An empty set still raises the high mark to first + count, here 5 + 0, and writes no slot:
    // the constant counts keep the 0 of a value-initialised record.
    ShadowSetConstantBuffers(S(), kShadowStageGeometry, 5, 0, nullptr, nullptr, nullptr);
    const ShadowStage& gs = S()->Stages[kShadowSlotGeometry];
    EXPECT_EQ(gs.ConstantBufferHigh, 5u);
    for (const ShadowConstantBuffer& cb : gs.ConstantBuffers) EXPECT_EQ(cb.ConstantCount, 0u);

    const std::vector<UINT64> buffers = Handles(2, 0x70);
    // Slots 1 and 2 are written, ending at 3, so the mark stays at 5. Without range arrays each
    // buffer is bound whole, from constant 0 for 4096 constants.
    ShadowSetConstantBuffers(S(), kShadowStageGeometry, 1, 2, buffers.data(), nullptr, nullptr);
    EXPECT_EQ(gs.ConstantBufferHigh, 5u);  // never lowered
    EXPECT_EQ(gs.ConstantBuffers[2].Buffer, 0x71u);
    EXPECT_EQ(gs.ConstantBuffers[2].FirstConstant, 0u);
    EXPECT_EQ(gs.ConstantBuffers[2].ConstantCount, 4096u);

    const std::vector<UINT> firsts = Words(1, 16), counts = Words(1, 32);
    ShadowSetConstantBuffers(S(), kShadowStageGeometry, 9, 1, buffers.data(), firsts.data(), counts.data());
    EXPECT_EQ(gs.ConstantBufferHigh, 10u);
    EXPECT_EQ(gs.ConstantBuffers[9].FirstConstant, 16u);
    EXPECT_EQ(gs.ConstantBuffers[9].ConstantCount, 32u);
}

TEST_F(ShadowTest, InitialContentsGiveEveryStageOneWholeBuffer) {
    // Setting a mark of 3 beforehand shows that ShadowInitRecord raises a mark to at least 1 but
    // does not lower it: pixel goes from 0 to 1, compute stays at 3.
    S()->Stages[kShadowSlotCompute].ConstantBufferHigh = 3;
    ShadowInitRecord(S());
    for (const ShadowStage& s : S()->Stages) {
        EXPECT_EQ(s.ConstantBuffers[0].Buffer, 0u);
        EXPECT_EQ(s.ConstantBuffers[0].ConstantCount, 4096u);
        EXPECT_EQ(s.ConstantBuffers[1].ConstantCount, 0u);
    }
    EXPECT_EQ(S()->Stages[kShadowSlotPixel].ConstantBufferHigh, 1u);
    EXPECT_EQ(S()->Stages[kShadowSlotCompute].ConstantBufferHigh, 3u);
}

TEST_F(ShadowTest, ViewsSamplersUavsAndVertexBuffersKeepTheirHighMarks) {
    const std::vector<UINT64> h = Handles(8, 0x90);
    const std::vector<UINT> w = Words(8, 3);
    ShadowSetShaderResources(S(), kShadowStageDomain, 5, 3, h.data());
    ShadowSetShaderResources(S(), kShadowStageDomain, 0, 1, nullptr);  // a missing array binds nulls
    const ShadowStage& ds = S()->Stages[kShadowSlotDomain];
    EXPECT_EQ(ds.ShaderResources[7], 0x92u);
    EXPECT_EQ(ds.ShaderResourceHigh, 8u);
    ShadowSetSamplers(S(), kShadowStageDomain, 15, 1, h.data());
    EXPECT_EQ(ds.Samplers[15], 0x90u);
    ShadowSetCsUnorderedAccessViews(S(), 2, 2, h.data(), w.data());
    EXPECT_EQ(S()->CsUavs[3], 0x91u);
    EXPECT_EQ(S()->CsUavInitialCounts[3], 4u);
    EXPECT_EQ(S()->CsUavHigh, 4u);
    // Slots 30 and 31 are the last two, so the mark reaches 32 and the later set of slot 0 does
    // not lower it. Offsets are read from w + 2, so slot 31 has stride 4 (element 1) and offset 6
    // (element 3).
    ShadowSetVertexBuffers(S(), 30, 2, h.data(), w.data(), w.data() + 2);
    ShadowSetVertexBuffers(S(), 0, 1, h.data(), w.data(), w.data());
    EXPECT_EQ(S()->VertexBuffers[31], 0x91u);
    EXPECT_EQ(S()->VertexStrides[31], 4u);
    EXPECT_EQ(S()->VertexOffsets[31], 6u);
    EXPECT_EQ(S()->VertexBufferHigh, 32u);
}

// ---------------------------------------------------------------------------------------
// Clipped writes: each case names the bytes it may change; every other byte of the record
// keeps its pattern, and the source arrays hold no more than the clipped count can read.
// ---------------------------------------------------------------------------------------
struct Region {
    // Offsets count bytes from the start of GpuShadowState, and the range is half-open: offset +
    // size is the first byte not covered.
    size_t offset;
    size_t size;
};

#define FIELD(f) Region{offsetof(GpuShadowState, f), sizeof(GpuShadowState::f)}
#define ELEMENTS(f, first, n) Region{offsetof(GpuShadowState, f) + (first) * sizeof(GpuShadowState::f[0]), (n) * sizeof(GpuShadowState::f[0])}
// The slot here is the position in Stages, not the stage number the writers take: pixel is stage 2
// but slot 0.
#define STAGE(slot, f, first, n)                                                                      \
    Region{offsetof(GpuShadowState, Stages) + (slot) * sizeof(ShadowStage) + offsetof(ShadowStage, f) + \
               (first) * sizeof(ShadowStage::f[0]),                                                    \
           (n) * sizeof(ShadowStage::f[0])}
#define STAGE_FIELD(slot, f) \
    Region{offsetof(GpuShadowState, Stages) + (slot) * sizeof(ShadowStage) + offsetof(ShadowStage, f), sizeof(ShadowStage::f)}

struct ClipCase {
    const char* name;
    std::function<void(GpuShadowState*, const UINT64*, const UINT*, const D3D10_DDI_VIEWPORT*,
                       const D3D10_DDI_RECT*)>
        write;
    // Regions the call may change, not ones it must: an unchanged byte inside them passes too. An
    // empty list means that the record has to stay as it was.
    std::vector<Region> written;
};

TEST(ShadowClip, NoWriteLeavesItsArray) {
    constexpr UINT kHuge = 0xFFFFFFFF;
    const ClipCase cases[] = {
        {"render targets past 64, UAVs past the end",
         [](GpuShadowState* s, const UINT64* h, const UINT* w, auto, auto) {
             // Of 100 targets 64 are kept. UAVs 60 to 69 fit only up to slot 63, so four handles
             // are stored, while their initial counts are kept from index 0 and all ten fit.
             ShadowSetRenderTargets(s, h, 100, kHuge, 1, h, w, 60, 10, kHuge);
         },
         {FIELD(RenderTargets), FIELD(RenderTargetCount), FIELD(RenderTargetHigh), FIELD(DepthStencilView),
          ELEMENTS(OmUavs, 60, 4), ELEMENTS(OmUavInitialCounts, 0, 10), FIELD(OmUavFirst), FIELD(OmUavUpdated),
          FIELD(OmUavCount)}},
        {"UAVs placed beyond the array",
         [](GpuShadowState* s, const UINT64* h, const UINT* w, auto, auto) {
             // No UAV slot may change when the first one lies past the array, but the initial
             // counts, indexed from 0, may be filled to their own end. With no targets set or
             // cleared, RenderTargets stays untouched too.
             ShadowSetRenderTargets(s, h, 0, 0, 0, h, w, kHuge, kHuge, 0);
         },
         {FIELD(RenderTargetCount), FIELD(RenderTargetHigh), FIELD(DepthStencilView), FIELD(OmUavInitialCounts),
          FIELD(OmUavFirst), FIELD(OmUavUpdated), FIELD(OmUavCount)}},
        {"stream output past 4",
         [](GpuShadowState* s, const UINT64* h, const UINT* w, auto, auto) { ShadowSetSoTargets(s, 9, kHuge, h, w); },
         {FIELD(SoTargets), FIELD(SoOffsets), FIELD(SoTargetHigh)}},
        {"views past 128",
         [](GpuShadowState* s, const UINT64* h, auto, auto, auto) {
             // In 32 bits 120 + 0xFFFFFFFF wraps to 119, so an end computed that way would look in
             // range. Just the eight slots 120 to 127 may change.
             ShadowSetShaderResources(s, kShadowStagePixel, 120, kHuge, h);
         },
         {STAGE(kShadowSlotPixel, ShaderResources, 120, 8), STAGE_FIELD(kShadowSlotPixel, ShaderResourceHigh)}},
        {"samplers past 16",
         [](GpuShadowState* s, const UINT64* h, auto, auto, auto) {
             ShadowSetSamplers(s, kShadowStageCompute, 10, kHuge, h);
         },
         {STAGE(kShadowSlotCompute, Samplers, 10, 6)}},
        {"constant buffers past 15",
         [](GpuShadowState* s, const UINT64* h, const UINT* w, auto, auto) {
             ShadowSetConstantBuffers(s, kShadowStageDomain, 14, 3, h, w, w);
         },
         {STAGE(kShadowSlotDomain, ConstantBuffers, 14, 1), STAGE_FIELD(kShadowSlotDomain, ConstantBufferHigh)}},
        {"an empty constant-buffer set far out",
         [](GpuShadowState* s, auto, auto, auto, auto) {
             ShadowSetConstantBuffers(s, kShadowStageHull, 0xFFFFFFF0, 0, nullptr, nullptr, nullptr);
         },
         {STAGE_FIELD(kShadowSlotHull, ConstantBufferHigh)}},
        {"compute UAVs past 64",
         [](GpuShadowState* s, const UINT64* h, const UINT* w, auto, auto) {
             ShadowSetCsUnorderedAccessViews(s, 63, 5, h, w);
         },
         {ELEMENTS(CsUavs, 63, 1), ELEMENTS(CsUavInitialCounts, 63, 1), FIELD(CsUavHigh)}},
        {"vertex buffers whose range wraps",
         [](GpuShadowState* s, const UINT64* h, const UINT* w, auto, auto) {
             // 31 + 0xFFFFFFFF wraps to 30, below the start. Slot 31 is still valid and is the one
             // slot that may be written.
             ShadowSetVertexBuffers(s, 31, kHuge, h, w, w);
         },
         {ELEMENTS(VertexBuffers, 31, 1), ELEMENTS(VertexStrides, 31, 1), ELEMENTS(VertexOffsets, 31, 1),
          FIELD(VertexBufferHigh)}},
        {"viewports past 16",
         [](GpuShadowState* s, auto, auto, const D3D10_DDI_VIEWPORT* v, auto) { ShadowSetViewports(s, 17, v); },
         {FIELD(Viewports), FIELD(ViewportCount)}},
        {"scissor rectangles past 16",
         [](GpuShadowState* s, auto, auto, auto, const D3D10_DDI_RECT* r) { ShadowSetScissorRects(s, 1000, r); },
         {FIELD(ScissorRects), FIELD(ScissorCount)}},
        {"stage numbers past compute",
         [](GpuShadowState* s, const UINT64* h, const UINT* w, auto, auto) {
             const D3D11DDIARG_POINTERDATA data[1] = {{1}};
             // 6 is the first number past compute, and 0x80000000 would be negative if taken as
             // signed. Each of the four writers has to reject the number before using it to find a
             // slot, or it would write outside Stages.
             for (UINT stage : {6u, 7u, 0x80000000u, kHuge}) {
                 ShadowSetShader(s, stage, 1, 1, w, data);
                 ShadowSetConstantBuffers(s, stage, 0, 1, h, w, w);
                 ShadowSetShaderResources(s, stage, 0, 1, h);
                 ShadowSetSamplers(s, stage, 0, 1, h);
             }
         },
         {}},
    };
    // Sources sized to the largest array a clipped write may read (128 views).
    const std::vector<UINT64> handles = Handles(kShadowShaderResources, 0x1000);
    const std::vector<UINT> words = Words(kShadowShaderResources, 0x2000);
    // This array and rects hold exactly 16 elements, so a writer that used the unclipped count of
    // 17 or 1000 would also read past its source.
    const std::vector<D3D10_DDI_VIEWPORT> viewports(kShadowViewports, D3D10_DDI_VIEWPORT{1, 2, 3, 4, 0, 1});
    const std::vector<D3D10_DDI_RECT> rects(kShadowScissorRects, D3D10_DDI_RECT{1, 2, 3, 4});
    for (const ClipCase& c : cases) {
        SCOPED_TRACE(c.name);
        // One record in a block of its own size, so that a write past its end is caught too.
        auto state = std::make_unique<GpuShadowState>();
        // The pattern is not 0, so a slot wrongly cleared shows as well as one wrongly filled.
        // Counts and marks start at 0xABABABAB here, so this test judges where bytes change, not
        // the values kept.
        std::memset(state.get(), 0xAB, sizeof(GpuShadowState));
        // The stages' array pointers must stay valid heap blocks or null.
        for (ShadowStage& s : state->Stages) {
            s.InterfaceIndices = nullptr;
            s.PointerData = nullptr;
            s.ClassInstanceCapacity = 0;
        }
        std::vector<BYTE> before(sizeof(GpuShadowState));
        // Taken after the pointers are nulled, so that only the write under test can make the
        // record differ from it.
        std::memcpy(before.data(), state.get(), before.size());
        c.write(state.get(), handles.data(), words.data(), viewports.data(), rects.data());
        const BYTE* after = reinterpret_cast<const BYTE*>(state.get());
        size_t changedOutside = 0;
        for (size_t i = 0; i < before.size(); ++i) {
            bool allowed = false;
            for (const Region& r : c.written) allowed = allowed || (i >= r.offset && i < r.offset + r.size);
            if (!allowed && after[i] != before[i]) ++changedOutside;
        }
        EXPECT_EQ(changedOutside, 0u);
        ShadowFreeClassInstances(state.get());
    }
}

// The record starts value-initialised, so the values checked come from these calls. Vertex buffers
// from 0xFFFFFFFF with a count of 2 would end at 1 in 32 bits, and views at 0xFFFFFFFE, so wrapped
// and merely huge ends are both covered.
TEST(ShadowClip, KeptCountsNeverPassTheirArrays) {
    auto state = std::make_unique<GpuShadowState>();
    const std::vector<UINT64> h = Handles(kShadowShaderResources, 1);
    const std::vector<UINT> w = Words(kShadowShaderResources, 1);
    ShadowSetRenderTargets(state.get(), h.data(), 100, 0, 0, h.data(), w.data(), 70, 9, 500);
    ShadowSetSoTargets(state.get(), 9, 0, h.data(), w.data());
    ShadowSetShaderResources(state.get(), kShadowStageVertex, 0x7FFFFFFF, 0x7FFFFFFF, h.data());
    ShadowSetConstantBuffers(state.get(), kShadowStageVertex, 100, 0, nullptr, nullptr, nullptr);
    ShadowSetCsUnorderedAccessViews(state.get(), 1, 0xFFFFFFFF, h.data(), w.data());
    ShadowSetVertexBuffers(state.get(), 0xFFFFFFFF, 2, h.data(), w.data(), w.data());
    ShadowSetViewports(state.get(), 0xFFFFFFFF, nullptr);
    struct Kept {
        const char* name;
        UINT value;
        UINT limit;
    } kept[] = {
        {"RenderTargetCount", state->RenderTargetCount, 64},
        {"RenderTargetHigh", state->RenderTargetHigh, 64},
        {"OmUavFirst + OmUavCount", state->OmUavFirst + state->OmUavCount, 64},
        {"OmUavUpdated", state->OmUavUpdated, 64},
        {"SoTargetHigh", state->SoTargetHigh, 4},
        {"ShaderResourceHigh", state->Stages[kShadowSlotVertex].ShaderResourceHigh, 128},
        {"ConstantBufferHigh", state->Stages[kShadowSlotVertex].ConstantBufferHigh, 15},
        {"CsUavHigh", state->CsUavHigh, 64},
        {"VertexBufferHigh", state->VertexBufferHigh, 32},
        {"ViewportCount", state->ViewportCount, 16},
    };
    for (const Kept& k : kept) EXPECT_LE(k.value, k.limit) << k.name;
    // The limits above would also accept 0, so these two check that clipping keeps what fits: 100
    // targets become 64, and compute UAVs from slot 1 end at 64 although 1 + 0xFFFFFFFF wraps to
    // 0.
    EXPECT_EQ(state->RenderTargetCount, 64u);
    EXPECT_EQ(state->CsUavHigh, 64u);
}

}  // namespace
}  // namespace tdn
