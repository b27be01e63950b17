// The form of each call follows the interface of the GPU's own vendor device: one device with
// a Direct3D 10.1 GPU and a WDDM 2.0 GPU, every operation made on both.
#include "dispatch_fixture.h"

#include "d3d10/format_translator.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <utility>
#include <thread>

namespace d3d10test {
namespace {

using namespace tdn;

// One call a log must hold. Arguments left out are not compared, so {"DrawInstanced", {}} checks
// the function name alone.
struct Expected {
    std::string function;
    std::vector<std::pair<std::string, uint64_t>> args;
};

class DispatchForms : public DispatchFixture {
protected:
    // GPU 0 is given 0xA0002 and GPU 1 0xB0020, hence the separate gpu0 and gpu1 lists in the
    // table below. Tests that want other interfaces or workers destroy this device and build
    // another.
    void SetUp() override {
        DispatchFixture::SetUp();
        Build({.interfaces = {0xA0002, 0xB0020}});
    }
    // Compares the whole log in order, so an extra call fails just as a lost one does. The sizes
    // are asserted first because the loop uses one index for both lists.
    static void Check(UINT gpu, const std::vector<Expected>& expected) {
        const auto log = Calls(gpu);
        ASSERT_EQ(log.size(), expected.size()) << "GPU " << gpu << (log.empty() ? "" : ", first " + log[0].function);
        for (size_t i = 0; i < log.size(); ++i) {
            EXPECT_EQ(log[i].function, expected[i].function) << "GPU " << gpu;
            for (const auto& [name, value] : expected[i].args) {
                // Presence is checked apart from the value, so an argument that was not logged
                // fails even where the expected value is 0.
                EXPECT_TRUE(log[i].Has(name)) << expected[i].function << " " << name;
                EXPECT_EQ(log[i].Arg(name), value) << "GPU " << gpu << " " << expected[i].function << " " << name;
            }
        }
    }
};

// Runs a table of operations on both GPUs and holds each GPU's log against its own list. An empty
// list is a check too: the operation must then make no driver call on that GPU.
TEST_F(DispatchForms, EachGpuGetsTheFormOfItsInterface) {
    void* nothing[2] = {};
    const MgpuSlotsRecord one = {nothing, 1};
    const UINT ifaces[2] = {1, 0};
    const D3D11DDIARG_POINTERDATA data[2] = {{0x10}, {0x20}};
    ShaderDouble withInstances;
    // A count of 2 must lead to PsSetShaderWithIfaces on GPU 1 and to no call on GPU 0. The plain
    // shader keeps a count of 0 and must use PsSetShader on both.
    withInstances.InstanceCount = 2;
    withInstances.Interfaces = ifaces;
    withInstances.PointerData = data;
    ShaderDouble plain;
    MgpuRenderTargetsRecord targets = {};
    targets.RenderTargetCount = 2;
    MgpuComputeStageState stage = {};
    stage.FirstConstants[0] = 16;
    stage.NumConstants[0] = 32;
    MgpuUavRecord uavs = {};
    uavs.Count = 1;
    const float colour[4] = {1, 0, 0, 1};
    // The clears name one null view, which must still reach the driver; the rows check which
    // function is called, not the handle.
    void* view = nullptr;
    // Kind 0x3 has bits 0 and 1 set, and one ClearRenderTargetView is expected: bit 0 decides, and
    // bit 1 adds no depth clear.
    GpuClearRecord10 clear = {0x3, &view, 1, colour};
    // Kind 11 here and dispatch kind 2 on the next line lie past the kinds that have a driver
    // function. Both must be dropped without a call.
    GpuDrawRecord10 draw11 = {11, {3, 0}};
    GpuDispatchRecord10 dispatch2 = {1, 1, 1, nullptr, 0, 2};
    // The record carries the layer's own code for the format, while the driver must be given the
    // DXGI value, so the row checks the translation back.
    const GpuIndexBufferRecord10 index = {nullptr, DxgiFormatToDdiFormat(DXGI_FORMAT_R16_UINT), 4, 0};
    MgpuQuery* query = MgpuQuery::Allocate();
    ASSERT_NE(query, nullptr);
    // The type 0x40000001 must not be passed as it stands: both drivers are to see 0x60006C00. The
    // last field, 0x13, must arrive as context type 3 where the form carries one.
    MgpuQueryDesc queryDesc = {0x40000001u, 1, 0, 0, 0x13};

    ObjectDouble resource{{0x100, 0x101}};
    // The first number is 10 + kind, so Draw shows 10 vertices and DrawIndexed 11 indices; a
    // record sent to the wrong function would show up in the count.
    auto allDraws = [&](UINT g) {
        for (UINT kind = 0; kind <= 6; ++kind) {
            GpuDrawRecord10 d = {kind, {10 + kind, 20, 30, 40, 50}};
            // Kinds 5 and 6 read their counts from a buffer. Its offset, 8, is what the driver
            // must log as a2.
            if (kind >= 5) d.Indirect = {&resource, 8};
            device_->DrawOnGpu(g, &d);
        }
    };
    const std::vector<Expected> tenOneDraws = {{"Draw", {{"vertices", 10}, {"start", 20}}},
                                               {"DrawIndexed", {{"indices", 11}, {"start", 20}}},
                                               {"DrawInstanced", {}},
                                               {"DrawIndexedInstanced", {}},
                                               {"DrawAuto", {}}};
    // The longer list starts as a copy, so kinds 0 to 4 are held to the same calls on both GPUs
    // and the two indirect draws are expected on GPU 1 alone.
    std::vector<Expected> elevenDraws = tenOneDraws;
    elevenDraws.push_back({"DrawInstancedIndirect", {{"a2", 8}}});
    elevenDraws.push_back({"DrawIndexedInstancedIndirect", {{"a2", 8}}});
    // Kind 0 passes its three group counts; kind 1 passes the buffer and offset 12, and its zero
    // counts play no part.
    GpuDispatchRecord10 dispatch0 = {2, 3, 4, nullptr, 0, 0}, dispatch1 = {0, 0, 0, &resource, 12, 1};
    // 0x6 is bits 1 and 2, and the driver's own flags start at bit 0, so the expected a2 is 0x6 >>
    // 1 = 3.
    GpuClearRecord10 depthClear = {0x6, &view, 1, colour};
    GpuClearRecord10 viewClear = {0x80, &view, 1, colour};

    // Here make runs one operation on the GPU whose index it is given; gpu0 and gpu1 are the calls
    // expected in the two logs.
    const struct {
        const char* what;
        std::function<void(UINT)> make;
        std::vector<Expected> gpu0, gpu1;
    } rows[] = {
        {"domain-stage samplers", [&](UINT g) { device_->SetSamplersOnGpu(g, 4, 0, &one); },
         {}, {{"DsSetSamplers", {{"a1", 0}, {"a2", 1}}}}},
        {"unordered-access views", [&](UINT g) { device_->SetUnorderedAccessViewsOnGpu(g, &uavs); },
         {}, {{"CsSetUnorderedAccessViews", {{"a1", 0}, {"a2", 1}}}}},
        {"a shader with class instances", [&](UINT g) { device_->SetShaderOnGpu(g, 2, &withInstances); },
         {}, {{"PsSetShaderWithIfaces", {{"a2", 2}}}}},
        {"a plain shader", [&](UINT g) { device_->SetShaderOnGpu(g, 2, &plain); },
         {{"PsSetShader", {}}}, {{"PsSetShader", {}}}},
        {"2 render targets after a binding of 5",
         [&](UINT g) {
             // With 5 slots bound before and 2 targets now, slots 2 to 4 hold stale bindings: 5 -
             // 2 = 3. The 10 form reports them as clear 3, while the 11 form keeps clear at 0 and
             // updates 3 unordered-access slots from slot 2.
             device_->CurrentStateBlock->TargetBindingCount = 5;
             device_->SetRenderTargetsOnGpu(g, &targets, 0);
         },
         {{"SetRenderTargets", {{"form", 10}, {"count", 2}, {"clear", 3}}}},
         {{"SetRenderTargets",
           {{"form", 11}, {"count", 2}, {"clear", 0}, {"uavIndex", 2}, {"uavFirst", 2}, {"uavsUpdated", 3}}}}},
        {"a binding no wider than the targets",
         [&](UINT g) {
             // The earlier binding of 1 is narrower than the 2 targets, so the difference must
             // stop at 0 instead of going below it.
             device_->CurrentStateBlock->TargetBindingCount = 1;
             device_->SetRenderTargetsOnGpu(g, &targets, 0);
         },
         {{"SetRenderTargets", {{"clear", 0}}}}, {{"SetRenderTargets", {{"uavsUpdated", 0}}}}},
        {"constant buffers without ranges", [&](UINT g) { device_->SetConstantBuffersOnGpu(g, 2, 0, 1, FALSE, &stage); },
         {{"PsSetConstantBuffers", {{"form", 0}}}}, {{"PsSetConstantBuffers", {{"form", 1}, {"ranges", 0}}}}},
        {"constant buffers with ranges", [&](UINT g) { device_->SetConstantBuffersOnGpu(g, 2, 0, 1, TRUE, &stage); },
         {{"PsSetConstantBuffers", {{"form", 0}}}}, {{"PsSetConstantBuffers", {{"form", 1}, {"ranges", 1}}}}},
        {"clear kind 0x3", [&](UINT g) { device_->ClearOnGpu(g, &clear); },
         {{"ClearRenderTargetView", {}}}, {{"ClearRenderTargetView", {}}}},
        {"a view clear, only where the table has ClearView", [&](UINT g) { device_->ClearOnGpu(g, &viewClear); },
         {}, {{"ClearView", {}}}},
        {"draws of kinds 0-6, the indirect ones only where the table has them", allDraws, tenOneDraws, elevenDraws},
        {"dispatches",
         [&](UINT g) {
             device_->DispatchOnGpu(g, &dispatch0);
             device_->DispatchOnGpu(g, &dispatch1);
         },
         {}, {{"Dispatch", {{"a1", 2}, {"a2", 3}, {"a3", 4}}}, {"DispatchIndirect", {{"a2", 12}}}}},
        {"the hazards",
         [&](UINT g) {
             device_->ResourceReadAfterWriteHazardOnGpu(g, &resource);
             device_->ShaderResourceViewReadAfterWriteHazardOnGpu(g, nullptr, &resource);
         },
         {{"ResourceReadAfterWriteHazard", {}}, {"ShaderResourceViewReadAfterWriteHazard", {}}},
         {{"ResourceReadAfterWriteHazard", {}}, {"ShaderResourceViewReadAfterWriteHazard", {}}}},
        {"a depth and stencil clear", [&](UINT g) { device_->ClearOnGpu(g, &depthClear); },
         {{"ClearDepthStencilView", {{"a2", 3}}}}, {{"ClearDepthStencilView", {{"a2", 3}}}}},
        {"draw kind 11 and dispatch kind 2",
         [&](UINT g) {
             device_->DrawOnGpu(g, &draw11);
             device_->DispatchOnGpu(g, &dispatch2);
         },
         {}, {}},
        {"an index buffer of the layer's R16_UINT code", [&](UINT g) { device_->SetIndexBufferOnGpu(g, &index); },
         {{"IaSetIndexBuffer", {{"format", DXGI_FORMAT_R16_UINT}, {"offset", 4}}}},
         {{"IaSetIndexBuffer", {{"format", DXGI_FORMAT_R16_UINT}, {"offset", 4}}}}},
        {"a flush of context type 3", [&](UINT g) { device_->FlushOnGpu(g, 3, 1); },
         {{"Flush", {{"form", 0}}}}, {{"Flush", {{"form", 2}, {"contextType", 3}, {"flags", 1}}}}},
        {"a flush without a context type", [&](UINT g) { device_->FlushOnGpu(g, 0xFF000000u, 0x7); },
         {{"Flush", {{"form", 0}}}}, {{"Flush", {{"form", 2}, {"contextType", 0}, {"flags", 3}}}}},
        {"a device-dependent query of context type 3",
         [&](UINT g) {
             MgpuQueryCall call = {query, &queryDesc};
             // A leftover batch id is planted here so the check after creation proves that
             // CreateQueryOnGpu resets it to 0. A stale id would tie the new query to a batch it
             // has no end in.
             query->EndBatchIds[g] = 9;
             query->GpuHandles[g] = device_->CreateQueryOnGpu(g, &call);
             EXPECT_EQ(query->EndBatchIds[g], 0u);
             device_->DestroyQueryOnGpu(g, &call);
         },
         {{"CalcPrivateQuerySize", {}},
          {"CreateQuery", {{"type", 0x60006C00u}, {"misc", 1}, {"form", 0}}},
          {"DestroyQuery", {}}},
         {{"CalcPrivateQuerySize", {}},
          {"CreateQuery", {{"type", 0x60006C00u}, {"misc", 1}, {"form", 2}, {"contextType", 3}}},
          {"DestroyQuery", {}}}},
    };
    // The log is cleared for each row and both GPUs run before either is checked, so a call that
    // landed on the wrong GPU appears as an extra entry.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        simgpu::ClearLog();
        for (UINT g = 0; g < 2; ++g) row.make(g);
        Check(0, row.gpu0);
        Check(1, row.gpu1);
    }
    // The argument 1 asks for the memory to be released as well as the object destroyed, which
    // suits a query that came from Allocate.
    query->DeletingDestructor(1);
}

TEST_F(DispatchForms, AQueuedFlushIsHandedToTheWorkerAtOnce) {
    DestroyDevice();
    Build({.interfaces = {0xB0020, 0xB000F}, .workers = 2});
    // Each GPU gets a draw and then a flush, so the flush has earlier work in its batch to carry
    // along. Bit 0x4 must not reach the driver: 0x4 | 0x1 is logged as flags 1.
    for (UINT g = 0; g < 2; ++g) {
        GpuDrawRecord10 draw = {0, {3, 0}};
        device_->DrawOnGpu(g, &draw);
        device_->FlushOnGpu(g, 3, 0x4 | 0x1);
    }
    // Nothing drains the workers: the flush itself handed the batch over.
    for (int i = 0; i < 5000 && simgpu::CallCount("Flush") < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (UINT g = 0; g < 2; ++g) {
        const auto log = Calls(g);
        // The wait above gives up after 5000 rounds, so this is where a flush that did not arrive
        // is reported. It also proves that log[1] exists before it is read.
        ASSERT_EQ(Names(g), (std::vector<std::string>{"Draw", "Flush"})) << "GPU " << g;
        EXPECT_NE(log[1].thread, GetCurrentThreadId());
        // 0xB0020 takes flush form 2 and 0xB000F form 1, so the two queues write different
        // commands for the same operation.
        EXPECT_EQ(log[1].Arg("form"), g == 0 ? 2u : 1u);
        EXPECT_EQ(log[1].Arg("flags"), 1u);
    }
}

}  // namespace
}  // namespace d3d10test

namespace d3d10test {
namespace {

using namespace tdn;

// A recorded command must hold the handles themselves, resolved for its GPU at recording time,
// since the object may change before the worker runs.
TEST_F(DispatchForms, EachGpuGetsItsOwnHandlesTakenWhenTheCommandIsWritten) {
    DestroyDevice();
    Build({.interfaces = {0xB0020, 0xB0020}, .workers = 2});
    ObjectDouble view{{0x70, 0x71}};
    // The null second entry must keep its place and arrive as handle 0.
    void* views[2] = {&view, nullptr};
    const MgpuSlotsRecord record = {views, 2};
    for (UINT g = 0; g < 2; ++g) device_->SetShaderResourcesOnGpu(g, 2, 3, &record);
    view.Handles[0] = view.Handles[1] = 0xF0;  // changed after recording: not what the GPUs get
    Drain();
    for (UINT g = 0; g < 2; ++g) {
        const auto log = Calls(g);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].function, "PsSetShaderResources");
        EXPECT_EQ(log[0].Arg("start"), 3u);
        // Two slots of 8 bytes make 16; the size is asserted before the copy below reads that
        // much.
        ASSERT_EQ(log[0].data.size(), 16u);
        UINT64 passed[2];
        std::memcpy(passed, log[0].data.data(), sizeof passed);
        // GPU 0 must have been given 0x70 and GPU 1 0x71. Handles read when the worker ran would
        // have shown 0xF0.
        EXPECT_EQ(passed[0], 0x70u + g);
        EXPECT_EQ(passed[1], 0u);
        // The binding started at slot 3, so the shadow holds the first handle there and not at
        // slot 0.
        EXPECT_EQ(device_->ShadowStates[g].Stages[kShadowSlotPixel].ShaderResources[3], 0x70u + g);
    }
}

// What the vendor's ClearView was given, beside the simulated driver's own entry (which logs the
// call with its thread).
struct ClearViewCall {
    UINT type = 0;
    void* view = nullptr;
    float colour[4] = {};
    // Kept apart from the rectangle list, because an empty list alone cannot tell a null pointer
    // from an array with a count of 0.
    bool rectsNull = true;
    std::vector<D3D10_DDI_RECT> rects;
    UINT count = 0;
};
// Guards clearViews, which the workers of two GPUs may append to at the same moment.
std::mutex clearViewLock;
std::vector<ClearViewCall> clearViews;
PFND3D11_1DDI_CLEARVIEW simClearView = nullptr;

// Takes the place of ClearView in the device's function tables: it copies what it was given, then
// forwards the call so that the simulator's log still has its entry.
void APIENTRY RecordClearView(D3D10DDI_HDEVICE h, D3D11DDI_HANDLETYPE type, VOID* view, const FLOAT colour[4],
                              const D3D10_DDI_RECT* rects, UINT count) {
    ClearViewCall c;
    c.type = UINT(type);
    c.view = view;
    // The colour and the rectangles are copied because their memory belongs to the caller or to
    // the command and need not last beyond this call.
    std::memcpy(c.colour, colour, sizeof c.colour);
    c.rectsNull = rects == nullptr;
    if (rects) c.rects.assign(rects, rects + count);
    c.count = count;
    {
        std::lock_guard<std::mutex> hold(clearViewLock);
        clearViews.push_back(c);
    }
    // The lock is released by now, so one GPU's worker does not wait for the other's driver call.
    simClearView(h, type, view, colour, rects, count);
}

class DispatchViewClears : public DispatchFixture {
protected:
    // Swaps the table entry right after Build, before a test can make a clear. The loop covers two
    // GPUs, so the options must name two interfaces.
    void BuildRecording(const DispatchOptions& options) {
        Build(options);
        const UINT entry = TDN_DEVICE_ENTRY(pfnClearView);
        for (UINT g = 0; g < 2; ++g) {
            // The driver's entry has to be saved before the next line replaces it; in the other
            // order RecordClearView would forward to itself.
            simClearView = reinterpret_cast<PFND3D11_1DDI_CLEARVIEW>(device_->GpuDeviceFuncs[g][entry]);
            device_->GpuDeviceFuncs[g][entry] = reinterpret_cast<void*>(&RecordClearView);
        }
        clearViews.clear();
    }
    static std::vector<ClearViewCall> Taken() {
        std::lock_guard<std::mutex> hold(clearViewLock);
        // The exchange hands over the list and leaves an empty one, so each reading covers just
        // the clears since the last.
        return std::exchange(clearViews, {});
    }
};

// Kind bits 5-10 reach ClearView with the handle type the first of them names, each GPU's view
// handle, the colour and the rectangles, on either route; the rectangles travel in the command,
// so the caller may reuse its array once the call returned.
TEST_F(DispatchViewClears, AViewClearNamesTheHandleTypeOfItsKindAndCarriesItsRectangles) {
    // The last two rows set two bits. 0x60 is 0x20 with 0x40 and must give 2, the type of 0x20;
    // 0x480 is 0x80 with 0x400 and must give 12. The lowest bit set therefore decides.
    const struct {
        UINT kind, type;
    } kinds[] = {{0x20, 2}, {0x40, 3}, {0x80, 12}, {0x100, 16}, {0x200, 17}, {0x400, 18}, {0x60, 2}, {0x480, 12}};
    // Without workers the clear runs on the calling thread, with 2 it travels through a queue; the
    // same expectations hold for both routes.
    for (const UINT workers : {0u, 2u}) {
        SCOPED_TRACE(testing::Message() << workers << " workers");
        BuildRecording({.interfaces = {0xB0020, 0xB000F}, .workers = workers});
        ObjectDouble view{{0x70, 0x71}};
        void* views[1] = {&view};
        const float colour[4] = {0.25f, 0.5f, 0.75f, 1.0f};
        for (const auto& k : kinds) {
            D3D10_DDI_RECT rects[2] = {{1, 2, 3, 4}, {5, 6, 7, 8}};
            GpuClearRecord10 clear = {k.kind, views, 1, colour, rects, 2};
            for (UINT g = 0; g < 2; ++g) device_->ClearOnGpu(g, &clear);
            rects[0] = rects[1] = {};  // the caller's array again: what was recorded is kept
            Drain();
            const auto calls = Taken();
            ASSERT_EQ(calls.size(), 2u) << std::hex << k.kind;
            for (UINT g = 0; g < 2; ++g) {
                const ClearViewCall& c = calls[g];
                EXPECT_EQ(c.type, k.type) << std::hex << k.kind;
                EXPECT_EQ(c.view, reinterpret_cast<void*>(0x70 + g));
                EXPECT_EQ(std::memcmp(c.colour, colour, sizeof colour), 0);
                ASSERT_EQ(c.count, 2u);
                ASSERT_EQ(c.rects.size(), 2u);
                EXPECT_EQ(c.rects[1].right, 7);
                EXPECT_EQ(c.rects[0].left, 1);
            }
        }
        for (UINT g = 0; g < 2; ++g) {
            // The comparison works both ways: the calls must be on this thread when there are no
            // workers and on another one when there are.
            for (const simgpu::Call& call : Calls(g)) EXPECT_EQ(call.thread == GetCurrentThreadId(), workers == 0);
        }
        // A rectangle array with a count of 0, and a count without an array: no rectangles.
        D3D10_DDI_RECT rect = {1, 1, 2, 2};
        GpuClearRecord10 none[] = {{0x20, views, 1, colour, &rect, 0}, {0x20, views, 1, colour, nullptr, 3}};
        for (GpuClearRecord10& clear : none) device_->ClearOnGpu(0, &clear);
        Drain();
        const auto calls = Taken();
        ASSERT_EQ(calls.size(), 2u);
        for (const ClearViewCall& c : calls) {
            EXPECT_TRUE(c.rectsNull);
            EXPECT_EQ(c.count, 0u);
        }
        DestroyDevice();
    }
}

// Rectangles above the largest command: the worker runs what was recorded first, then the clear
// is made here with the caller's own rectangles.
TEST_F(DispatchViewClears, AClearWithMoreRectanglesThanACommandHoldsRunsHereAfterTheWorker) {
    // 100 rectangles of 16 bytes are 1600 bytes, which cannot fit in a command of at most 512.
    BuildRecording({.interfaces = {0xB0020, 0xB0020}, .workers = 2, .maxCommandSize = 512});
    std::vector<D3D10_DDI_RECT> rects(100, D3D10_DDI_RECT{0, 0, 4, 4});
    void* views[1] = {nullptr};
    const float colour[4] = {};
    GpuDrawRecord10 draw = {0, {3, 0}};
    GpuClearRecord10 clear = {0x20, views, 1, colour, rects.data(), UINT(rects.size())};
    // The draw gives the worker something recorded earlier, so the log can show whether the clear
    // overtook it.
    device_->DrawOnGpu(0, &draw);
    device_->ClearOnGpu(0, &clear);
    // No Drain comes first: the clear itself must have waited for the worker, so both calls are
    // already in the log, in order.
    ASSERT_EQ(Names(0), (std::vector<std::string>{"Draw", "ClearView"}));
    EXPECT_NE(Calls(0)[0].thread, GetCurrentThreadId());
    EXPECT_EQ(Calls(0)[1].thread, GetCurrentThreadId());
    const auto calls = Taken();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].count, 100u);
    EXPECT_EQ(calls[0].rects.size(), 100u);
}

}  // namespace
}  // namespace d3d10test
