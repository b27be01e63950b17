// Failures while things are taken down: a failed destroy still releases what the caller's
// memory held, a failed close keeps the module loaded until a close succeeds, and what was
// left alive is counted against the one who never asked to release it.
#include "sim_fixture.h"

#include "simkmd/simkmd.h"
#include "win32/failpoints.h"
#include "win32/machine.h"

#include <functional>

namespace {

using simtest::DriverFixture;

using TeardownFailures = DriverFixture;

// The four cases differ in which driver entry fails, and they share one device. A failed destroy
// that kept its resource or allocation would therefore show up in the counts checked after that
// case.
TEST_F(TeardownFailures, AFailedDestroyReportsAndStillReleases) {
    struct Case {
        const char* entry;
        // The value returned is the object's hr read after the destroy, which by then holds the
        // destroy's result instead of the creation's.
        std::function<HRESULT(simrt::Runtime&)> destroy;  // makes one object and destroys it
    };
    const Case cases[] = {
        {"DestroyResource",
         [](simrt::Runtime& rt) {
             simrt::Resource r = rt.CreateBuffer(64, D3D10_DDI_BIND_VERTEX_BUFFER);
             rt.DestroyResource(r);
             return r.hr;
         }},
        {"DestroyShaderResourceView",
         [](simrt::Runtime& rt) {
             simrt::Resource r = rt.CreateTexture2D(4, 4, DXGI_FORMAT_R8G8B8A8_UNORM, D3D10_DDI_BIND_SHADER_RESOURCE);
             simrt::ShaderResourceView v = rt.CreateShaderResourceView(r);
             rt.DestroyShaderResourceView(v);
             // The view's result is taken before its resource is destroyed, so the case answers
             // for the view alone. The view goes first because it was made from the resource.
             HRESULT hr = v.hr;
             rt.DestroyResource(r);
             return hr;
         }},
        {"DestroyShader",
         [](simrt::Runtime& rt) {
             simrt::Shader s = rt.CreatePixelShader();
             rt.DestroyShader(s);
             return s.hr;
         }},
        {"DestroyElementLayout",
         [](simrt::Runtime& rt) {
             simrt::ElementLayout l = rt.CreateElementLayout();
             rt.DestroyElementLayout(l);
             return l.hr;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        // The failure is armed before the object is made, but it names the destroy entry, so the
        // creation inside the case still succeeds.
        simgpu::FailCall(c.entry, 0, 1, simgpu::kAnyGpu, E_OUTOFMEMORY);
        EXPECT_EQ(c.destroy(Rt()), E_OUTOFMEMORY);
        // Checked inside the loop so that a leftover is blamed on the entry named in the trace.
        EXPECT_EQ(simgpu::Resources(0).size(), 0u);
        EXPECT_EQ(Rt().LiveAllocations(), 0u);
    }
    // The runtime has freed the memory of every object; ending the device touches none of it.
    EXPECT_EQ(Rt().DestroyDevice(), S_OK);
    EXPECT_EQ(simgpu::LiveDevices(), 0u);
}

// The buffer is deliberately never destroyed, so the device's end is the one thing that can remove
// it. Both the device and the buffer must be gone although the driver's DestroyDevice answered
// with a failure.
TEST_F(TeardownFailures, AFailedDestroyDeviceStillEndsTheDevice) {
    simrt::Resource leftOver = Rt().CreateBuffer(64, D3D10_DDI_BIND_VERTEX_BUFFER);
    ASSERT_TRUE(leftOver);
    simgpu::FailCall("DestroyDevice");
    EXPECT_EQ(Rt().DestroyDevice(), E_FAIL);
    EXPECT_EQ(simgpu::LiveDevices(), 0u);
    EXPECT_EQ(simgpu::Resources(0).size(), 0u);
}

// Two counts are told apart here. LiveAllocations counts what still exists, while
// UnreleasedAllocations leaves out an allocation whose release was requested and refused.
TEST_F(TeardownFailures, AllocationsLeftAliveAreTheDriversUnlessTheRuntimeRefusedTheirRelease) {
    simrt::Resource refused = Rt().CreateBuffer(64, D3D10_DDI_BIND_VERTEX_BUFFER);
    simrt::Resource leaked = Rt().CreateBuffer(64, D3D10_DDI_BIND_VERTEX_BUFFER);
    ASSERT_TRUE(refused && leaked);
    EXPECT_EQ(Rt().UnreleasedAllocations(), 2u);
    // The refusal is armed after both buffers exist, and it meets the one release that follows,
    // that of the first buffer.
    Rt().FailCallback("DeallocateCb");
    Rt().DestroyResource(refused);
    EXPECT_EQ(refused.hr, E_FAIL);  // the driver reports the refusal
    // The refused allocation still exists, so two are live, but only the second buffer's counts as
    // unreleased: 2 - 1 = 1.
    EXPECT_EQ(Rt().LiveAllocations(), 2u);
    EXPECT_EQ(Rt().UnreleasedAllocations(), 1u);
    ASSERT_EQ(Rt().DestroyDevice(), S_OK);  // never asked to release the other one
    EXPECT_EQ(Rt().UnreleasedAllocations(), 1u);
}

// This test holds the runtime in a unique_ptr instead of using the fixture, because it must run
// the runtime's destructor midway and look at the module and adapter counts afterwards.
TEST(CloseFailure, KeepsTheModuleLoadedUntilACloseSucceeds) {
    simrt::Machine machine;
    ASSERT_TRUE(machine.Ready());
    simkmd::Install();
    simkmd::Reset();
    auto rt = std::make_unique<simrt::Runtime>();  // the module, passing through to the GPU driver
    ASSERT_EQ(rt->Start(), S_OK);
    // The device goes first, so the adapter is all that is still open when its close is refused.
    ASSERT_EQ(rt->DestroyDevice(), S_OK);
    simgpu::FailCall("CloseAdapter");
    EXPECT_EQ(rt->CloseAdapter(), E_FAIL);
    // With the adapter still open the module must not unload, since the later close has to run
    // through its code.
    EXPECT_EQ(rt->FreeModule(), E_FAIL);
    EXPECT_EQ(tdnwin32::ModuleRefCount("zuvtdn64.dll"), 1u);
    EXPECT_EQ(simgpu::LiveAdapters(), 1u);
    EXPECT_EQ(simgpu::UnclosedAdapters(), 0u);  // its close was refused, not forgotten
    rt.reset();  // closes once more, then unloads
    // The count takes in the refused call as well: one refused close and one that succeeded make
    // two.
    EXPECT_EQ(simgpu::CallCount("CloseAdapter"), 2u);
    EXPECT_EQ(simgpu::LiveAdapters(), 0u);
    EXPECT_EQ(tdnwin32::ModuleRefCount("zuvtdn64.dll"), 0u);
    simkmd::Reset();
}

TEST(FailureFamilies, EveryComponentFailsThroughTheOneSwitch) {
    simrt::Machine machine;
    simkmd::Install();
    simkmd::Reset();
    simrt::Runtime rt(simtest::DriverOptions());
    ASSERT_EQ(rt.Start(), S_OK);
    BYTE info[2400];
    D3DDDICB_QUERYADAPTERINFO query{info, sizeof info};
    struct Case {
        const char* point;
        std::function<HRESULT()> call;
    };
    // The prefix of a point selects the component: gpu, rt or kmt. The last two cases make the
    // same call and differ only in the layer where it fails.
    const Case cases[] = {
        {"gpu:CreateResource", [&] { return rt.CreateBuffer(16, D3D10_DDI_BIND_CONSTANT_BUFFER).hr; }},
        {"rt:pfnAllocateCb", [&] { return rt.CreateBuffer(16, D3D10_DDI_BIND_CONSTANT_BUFFER).hr; }},
        {"kmt:D3DKMTQueryAdapterInfo",
         [&] { return rt.AdapterCallbacks().pfnQueryAdapterInfoCb(rt.RuntimeAdapterHandle(), &query); }},
        {"rt:pfnQueryAdapterInfoCb",
         [&] { return rt.AdapterCallbacks().pfnQueryAdapterInfoCb(rt.RuntimeAdapterHandle(), &query); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.point);
        // Cleared for each case, because CreateBuffer and the adapter query are each used by two
        // cases and earlier calls would add to the count.
        tdnwin32::ClearReachedPoints();
        ASSERT_TRUE(tdnwin32::FailPoint(c.point));
        // The first call uses up the armed failure and the second must succeed, which shows that a
        // point armed without further arguments fails once.
        EXPECT_TRUE(FAILED(c.call()));
        EXPECT_EQ(c.call(), S_OK);
        unsigned reached = 0;
        for (const auto& [point, calls] : tdnwin32::ReachedPoints()) {
            if (point == c.point) reached = calls;
        }
        // A point counts as reached whether it fails or passes, so the two calls give 2. A point
        // missing from the list leaves 0.
        EXPECT_EQ(reached, 2u);
    }
    simkmd::Reset();
}

}  // namespace
