// The draw and state entries as the runtime reaches them through the module's export, on two
// simulated GPUs, with the direct set and with the locked set: a state change and a draw reach
// the drivers without any entry reporting itself missing, and every GPU that draws was given
// the state first.
#include "../common/driver_key.h"

#include "simgpu/simgpu.h"
#include "simkmd/adapter_info.h"
#include "simkmd/simkmd.h"
#include "simrt/machine.h"
#include "simrt/runtime.h"
#include "win32/machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// The registry value name of settings word 149 (the EpMt worker).
constexpr char kEpMtEnable[] = "6806e76237dd26abc7e6d66cea995135f7f05469";

TEST(DrawExport, AStateChangeAndADrawReachTheDrawingGpusThroughBothCallingThreadSets) {
    for (const bool locked : {false, true}) {
        SCOPED_TRACE(locked ? "locked set" : "direct set");
        auto machine = std::make_unique<simrt::Machine>();
        ASSERT_TRUE(machine->Ready());
        tdnwin32::SetHostExecutable(u"C:\\Games\\AFR-FriendlyD3D.exe");
        simkmd::Install();
        simkmd::Topology topology = simkmd::LinkedTopology(2);
        if (locked) {
            topology.flags |= 1u << 9;
            topology.kmdInterfaceVersion = 0x2000;
        }
        simkmd::SetTopology(topology);
        tdntest::SetTdnText(kEpMtEnable, "0");
        auto runtime = std::make_unique<simrt::Runtime>();
        ASSERT_EQ(runtime->Start(), S_OK);
        simgpu::ClearLog();
        const D3D10DDI_HDEVICE device = runtime->Device();
        const HRESULT hr = runtime->Step([&] {
            runtime->Funcs().pfnIaSetTopology(device, D3D10_DDI_PRIMITIVE_TOPOLOGY(4));
            runtime->Funcs().pfnDraw(device, 3, 0);
            runtime->Funcs().pfnDrawAuto(device);
            runtime->Funcs().pfnDispatch(device, 1, 1, 1);
        });
        EXPECT_EQ(hr, S_OK) << "an entry reported an error";
        unsigned drawing = 0;
        for (unsigned g = 0; g < 2; ++g) {
            const std::vector<simgpu::Call> log = simgpu::Log(g);
            const auto draw = std::find_if(log.begin(), log.end(), [](const simgpu::Call& c) { return c.function == "Draw"; });
            if (draw == log.end()) continue;
            ++drawing;
            const auto topologySet = std::find_if(log.begin(), draw, [](const simgpu::Call& c) {
                return c.function == "IaSetTopology" && c.Arg("type") == 4;
            });
            EXPECT_NE(topologySet, draw) << "GPU " << g << " drew without the topology";
            EXPECT_EQ(simgpu::CallCount("DrawAuto", int(g)), 1u) << "GPU " << g;
            EXPECT_EQ(simgpu::CallCount("Dispatch", int(g)), 1u) << "GPU " << g;
        }
        EXPECT_GE(drawing, 1u);
        runtime.reset();
        machine.reset();
    }
}

}  // namespace
