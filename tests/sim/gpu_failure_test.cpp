// Any entry of the simulated GPU fails on demand, by name and count, in its own style; and
// the adapter answers its version and capability queries.
#include "sim_fixture.h"

namespace {

using simgpu::Vertex;
using simtest::DriverFixture;

using GpuFailures = DriverFixture;

TEST_F(GpuFailures, SkipAndCountChooseTheCallsThatFail) {
    // `skip` calls pass, the next `count` fail and later ones pass again: {1, 2} lets the first
    // Flush through, fails the second and third and passes the fourth.
    struct Case {
        unsigned skip, count;
        std::vector<bool> fails;
    };
    const Case cases[] = {
        {0, 1, {true, false, false, false}},
        {1, 2, {false, true, true, false}},
        {3, 5, {false, false, false, true}},
    };
    for (const Case& c : cases) {
        // Packs both numbers into one, so 12 in a failure message means skip 1, count 2.
        SCOPED_TRACE(c.skip * 10 + c.count);
        // A rule may have failures left over, as {3, 5} does after four calls; clearing keeps them
        // out of the next case.
        simgpu::ClearFailures();
        simgpu::FailCall("Flush", c.skip, c.count);
        std::vector<bool> fails;
        for (size_t i = 0; i < c.fails.size(); ++i) {
            // Flush returns nothing here, so its failure is seen through Step. E_FAIL is what a
            // rule reports when no code is given.
            fails.push_back(Rt().Step([&] { F().pfnFlush(D()); }) == E_FAIL);
        }
        EXPECT_EQ(fails, c.fails);
    }
}

TEST_F(GpuFailures, EachEntryFailsInItsOwnStyle) {
    // An entry that returns nothing reports through the error callback and does nothing.
    unsigned allocations = Rt().CallbackCount("AllocateCb");
    // Taken before the failure, so that "does nothing" can be checked as no new resource and no
    // new allocation.
    size_t resources = simgpu::Resources(0).size();
    simgpu::FailCall("CreateResource", 0, 1, simgpu::kAnyGpu, E_OUTOFMEMORY);
    simrt::Resource failed = Rt().CreateTexture2D(4, 4, DXGI_FORMAT_R8G8B8A8_UNORM, D3D10_DDI_BIND_RENDER_TARGET);
    EXPECT_EQ(failed.hr, E_OUTOFMEMORY);
    EXPECT_EQ(simgpu::Resources(0).size(), resources);
    EXPECT_EQ(Rt().CallbackCount("AllocateCb"), allocations);

    // A size query answers 0, which the runtime takes as failure.
    simgpu::FailCall("CalcPrivateResourceSize");
    EXPECT_EQ(Rt().CreateBuffer(64, D3D10_DDI_BIND_VERTEX_BUFFER).hr, E_FAIL);
    EXPECT_EQ(simgpu::Resources(0).size(), resources);

    // A failed draw draws nothing.
    simrt::Resource target = Rt().CreateTexture2D(2, 2, DXGI_FORMAT_R8G8B8A8_UNORM, D3D10_DDI_BIND_RENDER_TARGET);
    // Has to be read before the vertex buffer is created, since that becomes the newest resource.
    uint64_t targetId = LastResourceId();
    simrt::RenderTargetView rtv = Rt().CreateRenderTargetView(target);
    // Two white triangles covering all of clip space, so a draw that runs turns every byte of the
    // target to 255.
    const Vertex quad[6] = {{-1, 1, 0, 0, 1, 1, 1, 1}, {1, 1, 0, 0, 1, 1, 1, 1},  {-1, -1, 0, 0, 1, 1, 1, 1},
                            {1, 1, 0, 0, 1, 1, 1, 1},  {1, -1, 0, 0, 1, 1, 1, 1}, {-1, -1, 0, 0, 1, 1, 1, 1}};
    simrt::Resource vb = Rt().CreateBuffer(sizeof quad, D3D10_DDI_BIND_VERTEX_BUFFER, quad);
    ASSERT_TRUE(target && rtv && vb);
    UINT stride = sizeof(Vertex), offset = 0;
    Rt().SetRenderTarget(&rtv);
    F().pfnIaSetVertexBuffers(D(), 0, 1, &vb.handle, &stride, &offset);
    F().pfnIaSetTopology(D(), D3D10_DDI_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    // The rule is used up by the first draw. The second, with the same state still bound, succeeds
    // and shows that the failed one left the bindings intact: 16 bytes stay 0, then become 255.
    simgpu::FailCall("Draw", 0, 1, simgpu::kAnyGpu, E_OUTOFMEMORY);
    EXPECT_EQ(Rt().Step([&] { F().pfnDraw(D(), 6, 0); }), E_OUTOFMEMORY);
    EXPECT_EQ(Bytes(targetId), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(Rt().Step([&] { F().pfnDraw(D(), 6, 0); }), S_OK);
    EXPECT_EQ(Bytes(targetId), std::vector<uint8_t>(16, 255));

    // An HRESULT entry returns the failure; a failed present shows nothing.
    simgpu::FailCall("Present");
    EXPECT_EQ(Rt().Present(target), E_FAIL);
    // Both the GPU's scanout and the runtime's frame count must stay at zero, so neither side
    // takes the failed present for a frame.
    EXPECT_EQ(simgpu::Scanout(0).presentSeq, 0u);
    EXPECT_EQ(Rt().FramesPresented(), 0u);
    EXPECT_EQ(Rt().Present(target), S_OK);
    EXPECT_EQ(Rt().FramesPresented(), 1u);

    // A rule for one GPU leaves the others alone.
    simgpu::FailCall("Flush", 0, 1, 1);
    EXPECT_EQ(Rt().Step([&] { F().pfnFlush(D()); }), S_OK);
    EXPECT_EQ(simgpu::Log().back().injected, false);
}

TEST(GpuAdapterFailures, AdapterEntriesFailAndLeaveTheirObjects) {
    // A failure in OpenAdapter10_2 leaves no adapter, but one in the two later entries leaves the
    // adapter that was already opened. No case may leave a device.
    struct Case {
        const char* function;
        bool adapterLives;  // after the failed start
    };
    for (const Case& c : {Case{"OpenAdapter10_2", false}, Case{"CalcPrivateDeviceSize", true},
                          Case{"CreateDevice", true}}) {
        SCOPED_TRACE(c.function);
        simrt::Machine machine;
        // Has to be set before Start, which is what makes all three calls.
        simgpu::FailCall(c.function);
        simrt::Runtime rt(simtest::DriverOptions());
        EXPECT_EQ(rt.Start(), E_FAIL);
        EXPECT_EQ(rt.Funcs().pfnDraw, nullptr);
        EXPECT_EQ(simgpu::LiveDevices(), 0u);
        EXPECT_EQ(simgpu::LiveAdapters(), c.adapterLives ? 1u : 0u);
    }

    simrt::Machine machine;
    simrt::Runtime rt(simtest::DriverOptions());
    ASSERT_EQ(rt.Start(), S_OK);
    // The device goes first, so that only the adapter is left for the failing close.
    ASSERT_EQ(rt.DestroyDevice(), S_OK);
    simgpu::FailCall("CloseAdapter");
    EXPECT_EQ(rt.CloseAdapter(), E_FAIL);
    EXPECT_EQ(simgpu::LiveAdapters(), 1u);
    // The failed close kept the adapter alive and used up the rule, so closing again works and
    // brings the count to 0.
    EXPECT_EQ(rt.CloseAdapter(), S_OK);
    EXPECT_EQ(simgpu::LiveAdapters(), 0u);
}

TEST(GpuAdapter, AnswersSupportedVersionsAndCaps) {
    simrt::Machine machine;
    simrt::Runtime rt(simtest::DriverOptions());
    ASSERT_EQ(rt.Start(), S_OK);
    const D3D10_2DDI_ADAPTERFUNCS& a = rt.AdapterFuncs();
    D3D10DDI_HADAPTER h = rt.OpenArgs().hAdapter;

    // The 7 in the low half shows that the whole 64-bit value is returned, not only the interface.
    // The shift binds tighter than the |, so it lands in the low bits.
    simgpu::SetSupportedVersions({UINT64(0xB0009) << 32 | 7, UINT64(0xA0002) << 32});
    UINT32 n = 0;
    // With no list the call only reports how many versions there are.
    EXPECT_EQ(a.pfnGetSupportedVersions(h, &n, nullptr), S_OK);
    EXPECT_EQ(n, 2u);
    UINT64 list[4] = {};
    // Room for one of two: the call still succeeds, writes one version, returns 1 in n and leaves
    // list[1] at zero.
    n = 1;
    EXPECT_EQ(a.pfnGetSupportedVersions(h, &n, list), S_OK);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(list[0], UINT64(0xB0009) << 32 | 7);
    EXPECT_EQ(list[1], 0u);

    // Five bytes for type 200. A buffer of 8 receives them and keeps its last three bytes, one of
    // 4 is refused unwritten, and type 201 was never set.
    simgpu::SetCaps(200, {1, 2, 3, 4, 5});
    struct Case {
        UINT type;
        UINT size;
        HRESULT hr;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {D3D11DDICAPS_3DPIPELINESUPPORT, 4, S_OK, {7, 0, 0, 0}},
        {D3D11DDICAPS_THREADING, 4, S_OK, {0, 0, 0, 0}},
        {200, 8, S_OK, {1, 2, 3, 4, 5, 0xEE, 0xEE, 0xEE}},
        {200, 4, E_INVALIDARG, std::vector<uint8_t>(8, 0xEE)},
        {201, 8, E_INVALIDARG, std::vector<uint8_t>(8, 0xEE)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type * 100 + c.size);
        std::vector<uint8_t> data(8, 0xEE);
        D3D10_2DDIARG_GETCAPS q{c.type, nullptr, data.data(), c.size};
        EXPECT_EQ(a.pfnGetCaps(h, &q), c.hr);
        // Only as many bytes as the case lists are compared, so the two four-byte cases do not
        // look at the rest of the buffer.
        EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), data.begin()));
    }
}

TEST(GpuAdapter, FillsExactlyTheDeviceTableOfTheInterface) {
    struct Case {
        UINT iface;
        HRESULT hr;
        size_t entries;
    };
    for (const Case& c : {Case{0x000A0001, S_OK, 101}, Case{0x000A0002, S_OK, 103}, Case{0x000B000A, S_OK, 150},
                          Case{0x000B000F, S_OK, 155}, Case{0x000B0010, S_OK, 164}, Case{0x000B0021, S_OK, 168},
                          Case{0x000B0022, S_OK, 170}, Case{0x000B0026, S_OK, 174}, Case{0x000B0027, S_OK, 176},
                          Case{0x000B0028, E_NOTIMPL, 0}}) {
        SCOPED_TRACE(c.iface);
        simrt::Machine machine;
        // The interface is listed even for 0xB0028, so that refusal comes from the driver having
        // no table form for it and not from the list.
        simgpu::SetSupportedVersions({UINT64(c.iface) << 32});
        simrt::RuntimeOptions o = simtest::DriverOptions();
        o.deviceInterface = c.iface;
        simrt::Runtime rt(o);
        EXPECT_EQ(rt.Start(), c.hr);
        size_t filled = 0;
        // Counts the unbroken run of filled entries from the start, so a hole would shorten the
        // count. The bound is tested first, which keeps index 176 from being read.
        while (filled < 176 && rt.DeviceFuncEntry(unsigned(filled)) &&
               !simrt::IsTableSentinel(rt.DeviceFuncEntry(unsigned(filled)))) {
            ++filled;
        }
        EXPECT_EQ(filled, c.entries);
        // Past the form the runtime's sentinel stands; a failed creation leaves the table empty.
        for (size_t i = filled; i < 176; ++i) {
            if (c.hr == S_OK) {
                EXPECT_TRUE(simrt::IsTableSentinel(rt.DeviceFuncEntry(unsigned(i)))) << i;
            } else {
                EXPECT_EQ(rt.DeviceFuncEntry(unsigned(i)), nullptr) << i;
            }
        }
    }
}

}  // namespace
