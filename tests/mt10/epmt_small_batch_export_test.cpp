// A device whose EpMt settings cannot hold the largest fixed command (a present with its copy of
// the runtime's context) gets no EpMt worker when the runtime creates it through the module's
// export: its calls run on the caller's thread, in order, through the direct set.
#include "../common/driver_key.h"

#include "d3d10/mgpu_device10.h"
#include "simgpu/simgpu.h"
#include "simkmd/adapter_info.h"
#include "simkmd/simkmd.h"
#include "simrt/machine.h"
#include "simrt/runtime.h"
#include "win32/machine.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// Registry value names of settings words 149 (the EpMt worker), 151 (its batch size) and 152
// (its largest command).
constexpr char kEpMtEnable[] = "6806e76237dd26abc7e6d66cea995135f7f05469";
constexpr char kEpMtBatchSize[] = "9460f47b81bd1150db2cff3959b7bb3347fdefe3";
constexpr char kEpMtMaxCommandSize[] = "6d7b015c2e2071668ba2abb2dd9488899dee93e1";

TEST(EpMtSmallBatchExport, SettingsBelowTheLargestCommandLeaveTheDeviceWithoutAWorker) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> words;
        bool worker;
    };
    const Case cases[] = {
        {"the defaults", {}, true},
        {"largest command of 2048 bytes", {{kEpMtMaxCommandSize, "2048"}}, true},
        {"largest command of 1024 bytes", {{kEpMtMaxCommandSize, "1024"}}, false},
        {"largest command of 16 bytes", {{kEpMtMaxCommandSize, "16"}}, false},
        {"batches of 1024 bytes", {{kEpMtBatchSize, "1024"}}, false},
        {"batches of 64 bytes", {{kEpMtBatchSize, "64"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto machine = std::make_unique<simrt::Machine>();
        ASSERT_TRUE(machine->Ready());
        tdnwin32::SetHostExecutable(u"C:\\Games\\AFR-FriendlyD3D.exe");
        simkmd::Install();
        simkmd::SetTopology(simkmd::LinkedTopology(2));
        tdntest::SetTdnText(kEpMtEnable, "1");
        for (const auto& [name, value] : c.words) tdntest::SetTdnText(name, value);
        auto runtime = std::make_unique<simrt::Runtime>();
        ASSERT_EQ(runtime->Start(), S_OK);
        const D3D10DDI_HDEVICE device = runtime->Device();
        const auto* layer = static_cast<const tdn::MgpuDevice10*>(device.pDrvPrivate);
        EXPECT_EQ(layer->EpMtQueue != nullptr, c.worker);
        if (!c.worker) {
            // The calls are made here, in the order given.
            simgpu::ClearLog();
            const HRESULT hr = runtime->Step([&] {
                runtime->Funcs().pfnIaSetTopology(device, D3D10_DDI_PRIMITIVE_TOPOLOGY(4));
                runtime->Funcs().pfnDraw(device, 3, 0);
                runtime->Funcs().pfnDispatch(device, 1, 2, 3);
            });
            EXPECT_EQ(hr, S_OK);
            unsigned drawing = 0;
            for (unsigned g = 0; g < 2; ++g) {
                std::vector<std::string> names;
                for (const simgpu::Call& call : simgpu::Log(g)) {
                    EXPECT_EQ(call.thread, GetCurrentThreadId()) << call.function;
                    if (call.function == "IaSetTopology" || call.function == "Draw" || call.function == "Dispatch")
                        names.push_back(call.function);
                }
                if (!names.empty()) {
                    ++drawing;
                    EXPECT_EQ(names, (std::vector<std::string>{"IaSetTopology", "Draw", "Dispatch"})) << "GPU " << g;
                }
            }
            EXPECT_GE(drawing, 1u);
        }
        EXPECT_EQ(runtime->DestroyDevice(), S_OK);
        runtime.reset();
        machine.reset();
    }
}

}  // namespace
