// The simulated GPU logs every call per GPU, in order, with its arguments and thread.
#include "sim_fixture.h"
#include "simgpu/calls.h"

#include <chrono>
#include <string>
#include <thread>

namespace {

struct DeviceRun {
    DWORD thread = 0;
    HRESULT hr = E_FAIL;
};

// One device's life on a GPU chosen by the path the adapter is opened under.
void UseDevice(const std::string& path, UINT width, DeviceRun* out) {
    simrt::RuntimeOptions o;
    o.openAdapter = [path](D3D10DDIARG_OPENADAPTER* a) { return simgpu::OpenAdapter10_2(a, path); };
    simrt::Runtime rt(o);
    out->thread = GetCurrentThreadId();
    out->hr = rt.Start();
    if (FAILED(out->hr)) return;
    simrt::Resource t = rt.CreateTexture2D(width, 8, DXGI_FORMAT_R8G8B8A8_UNORM, D3D10_DDI_BIND_RENDER_TARGET);
    simrt::RenderTargetView v = rt.CreateRenderTargetView(t);
    FLOAT colour[4] = {1, 0, 0, 1};
    rt.Funcs().pfnClearRenderTargetView(rt.Device(), v.handle, colour);
    rt.DestroyRenderTargetView(v);
    rt.DestroyResource(t);
    out->hr = rt.DestroyDevice();
    if (SUCCEEDED(out->hr)) out->hr = rt.CloseAdapter();
}

TEST(CallLog, RecordsEachGpusCallsInOrderWithArgumentsAndThreads) {
    simrt::Machine machine;
    const std::string paths[2] = {"C:\\Windows\\System32\\zuvuxp64.dll", "C:\\Gpu1\\zuvuxp64.dll"};
    simgpu::SetGpuForModulePath(paths[1], 1);
    const UINT widths[2] = {16, 32};
    DeviceRun runs[2];
    std::thread t0(UseDevice, paths[0], widths[0], &runs[0]);
    std::thread t1(UseDevice, paths[1], widths[1], &runs[1]);
    t0.join();
    t1.join();

    // An 11.x runtime asks the threading capabilities before it sizes the device.
    const std::vector<std::string> expected = {
        "OpenAdapter10_2",        "GetCaps",                         "CalcPrivateDeviceSize",           "CreateDevice",
        "CalcPrivateResourceSize", "CreateResource",                 "CalcPrivateRenderTargetViewSize",
        "CreateRenderTargetView", "ClearRenderTargetView",           "DestroyRenderTargetView",
        "DestroyResource",        "DestroyDevice",                   "CloseAdapter"};
    for (unsigned g = 0; g < 2; ++g) {
        SCOPED_TRACE(g);
        ASSERT_EQ(runs[g].hr, S_OK);
        std::vector<simgpu::Call> log = simgpu::Log(g);
        std::vector<std::string> names;
        for (const simgpu::Call& c : log) names.push_back(c.function);
        EXPECT_EQ(names, expected);
        uint64_t device = 0, resource = 0, seq = 0;
        for (const simgpu::Call& c : log) {
            EXPECT_EQ(c.thread, runs[g].thread) << c.function;
            EXPECT_GT(c.seq, seq) << c.function;
            seq = c.seq;
            EXPECT_EQ(c.result, S_OK) << c.function;
            if (c.function == "CreateDevice") device = c.Arg("device");
            if (c.function == "CreateResource") {
                EXPECT_EQ(c.Arg("width"), widths[g]);
                EXPECT_EQ(c.Arg("format"), uint64_t(DXGI_FORMAT_R8G8B8A8_UNORM));
                resource = c.Arg("resource");
            }
            if (c.function == "ClearRenderTargetView" || c.function == "DestroyResource") {
                EXPECT_EQ(c.Arg("resource"), resource) << c.function;
            }
            if (c.function != "OpenAdapter10_2" && c.function != "CalcPrivateDeviceSize" &&
                c.function != "CreateDevice" && c.function != "CloseAdapter") {
                EXPECT_EQ(c.Arg("device"), device) << c.function;
            }
        }
        EXPECT_NE(device, 0u);
        EXPECT_EQ(simgpu::CallCounts(g).at("ClearRenderTargetView"), 1u);
    }
    EXPECT_NE(runs[0].thread, runs[1].thread);
    EXPECT_EQ(simgpu::LiveDevices(), 0u);
    EXPECT_EQ(simgpu::LiveAdapters(), 0u);
}

TEST(CallLog, EachDriverFileServesTheGpuOfThePathItWasLoadedFrom) {
    simrt::Machine machine;
    ASSERT_TRUE(machine.Ready());
    simgpu::SetGpuForModulePath(simrt::Machine::SystemPath("zuvdxx64.dll"), 1);
    simgpu::SetGpuForModulePath(simrt::Machine::SystemPath("qelxx64.dll"), 2);
    struct Case {
        const char* file;
        unsigned gpu;
    };
    for (const Case& c : {Case{"zuvuxp64.dll", 0}, Case{"zuvdxx64.dll", 1}, Case{"qelxx64.dll", 2}}) {
        SCOPED_TRACE(c.file);
        simgpu::ClearLog();
        simrt::RuntimeOptions o;
        o.module = c.file;
        simrt::Runtime rt(o);
        ASSERT_EQ(rt.Start(), S_OK);
        EXPECT_EQ(simgpu::CallCount("OpenAdapter10_2", int(c.gpu)), 1u);
        EXPECT_EQ(simgpu::CallCount("CreateDevice", int(c.gpu)), 1u);
        EXPECT_EQ(simgpu::Log().size(), simgpu::Log(c.gpu).size());
    }
}

}  // namespace

// The one-thread-per-device check: a second thread entering a device another thread is inside
// is an overlap, except a creation on a free-threaded GPU beside any other call, whichever of the
// two came first.
TEST(CallLog, CountsTwoThreadsInOneDeviceExceptFreeThreadedCreations) {
    struct Case {
        const char* held;  // the call the first thread is inside
        bool freeThreaded;
        bool creates;  // the second thread creates a texture; else it draws
        bool overlaps;
    };
    const Case cases[] = {
        {"ClearRenderTargetView", false, true, true}, {"ClearRenderTargetView", true, true, false},
        {"CreateResource", false, false, true},       {"CreateResource", true, false, false},
        {"ClearRenderTargetView", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.held) + (c.freeThreaded ? ", free-threaded" : "") + (c.creates ? ", creates" : ", draws"));
        simrt::Machine machine;
        simgpu::SetGpuFreeThreaded(0, c.freeThreaded);
        simrt::RuntimeOptions o;
        o.openAdapter = [](D3D10DDIARG_OPENADAPTER* a) {
            return simgpu::OpenAdapter10_2(a, "C:\\Windows\\System32\\zuvuxp64.dll");
        };
        simrt::Runtime rt(o);
        ASSERT_EQ(rt.Start(), S_OK);
        simrt::Resource t = rt.CreateTexture2D(8, 8, DXGI_FORMAT_R8G8B8A8_UNORM, D3D10_DDI_BIND_RENDER_TARGET);
        simrt::RenderTargetView v = rt.CreateRenderTargetView(t);
        ASSERT_TRUE(t && v);
        FLOAT colour[4] = {1, 0, 0, 1};
        simgpu::HoldCalls(c.held);
        simrt::Resource made;
        std::thread first([&] {
            if (std::string(c.held) == "CreateResource") {
                made = rt.CreateTexture2D(4, 4, DXGI_FORMAT_R8G8B8A8_UNORM, D3D10_DDI_BIND_SHADER_RESOURCE);
            } else {
                rt.Funcs().pfnClearRenderTargetView(rt.Device(), v.handle, colour);
            }
        });
        for (int i = 0; i < 2000 && simgpu::HeldCalls() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(simgpu::HeldCalls(), 1u);
        const unsigned before = simgpu::OverlappingCalls();
        simrt::Resource second;
        if (c.creates) {
            second = rt.CreateTexture2D(4, 4, DXGI_FORMAT_R8G8B8A8_UNORM, D3D10_DDI_BIND_SHADER_RESOURCE);
        } else {
            rt.Funcs().pfnDraw(rt.Device(), 3, 0);
        }
        EXPECT_EQ(simgpu::OverlappingCalls() > before, c.overlaps);
        simgpu::ReleaseHeldCalls();
        first.join();
        rt.DestroyResource(second);
        rt.DestroyResource(made);
        rt.DestroyRenderTargetView(v);
        rt.DestroyResource(t);
        EXPECT_EQ(rt.DestroyDevice(), S_OK);
        EXPECT_EQ(rt.CloseAdapter(), S_OK);
    }
}
