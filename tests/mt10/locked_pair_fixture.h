// A device on a linked pair reached through the module's export with the EpMt worker on, for the
// suites of the locked EpMt set: its kernel driver can ask for DeviceLock (interface 0x2000).
#pragma once

#include "../common/driver_key.h"

#include "d3d10/mgpu_device10.h"
#include "simgpu/calls.h"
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

namespace tdntest {

// The registry value names of the settings words the suites set (their overrides below "TDN").
constexpr char kEpMtEnable[] = "6806e76237dd26abc7e6d66cea995135f7f05469";        // 149
constexpr char kGpuMtWorkerCount[] = "9d6899f10c42dbb3e68111f30a460eecf1386a02";  // 165
constexpr char kEpMtLockedMode[] = "680b5c6e3b61d19a9d4a4eb25968235c0bc71a7a";    // 176

class LockedPairDevice : public ::testing::Test {
protected:
    // With `kmd2000` the kernel driver has interface 0x2000; `words` are set before the device is
    // made, whose entry set must be `set`.
    void StartPair(bool kmd2000, bool freeThreaded, const std::vector<std::pair<const char*, const char*>>& words,
                   const std::string& set) {
        machine_ = std::make_unique<simrt::Machine>();
        ASSERT_TRUE(machine_->Ready());
        tdnwin32::SetHostExecutable(u"C:\\Games\\AFR-FriendlyD3D.exe");
        simkmd::Install();
        simkmd::Topology topology = simkmd::LinkedTopology(2);
        if (kmd2000) {
            topology.flags |= 1u << 9;
            topology.kmdInterfaceVersion = 0x2000;
        }
        simkmd::SetTopology(topology);
        for (unsigned g = 0; g < 2; ++g) simgpu::SetGpuFreeThreaded(g, freeThreaded);
        SetTdnText(kEpMtEnable, "1");
        for (const auto& w : words) SetTdnText(w.first, w.second);
        tdnwin32::ClearDebugOutput();
        runtime_ = std::make_unique<simrt::Runtime>();
        ASSERT_EQ(runtime_->Start(), S_OK) << [] {
            std::string text;
            for (const std::string& line : tdnwin32::DebugOutput()) text += line;
            return text;
        }();
        bool named = false;
        for (const std::string& line : tdnwin32::DebugOutput()) {
            if (line.rfind("zuvtdn64: device ", 0) == 0) named = line.find("entry set " + set + ",") != std::string::npos;
        }
        ASSERT_TRUE(named) << set;
        h_ = runtime_->Device();
        device_ = static_cast<tdn::MgpuDevice10*>(h_.pDrvPrivate);
        ASSERT_NE(device_->EpMtQueue, nullptr);
    }
    void Stop() {
        if (!runtime_) return;
        simgpu::ReleaseHeldCalls();
        EXPECT_EQ(runtime_->DestroyDevice(), S_OK);
        EXPECT_EQ(simgpu::LiveDevices(), 0u);
        runtime_.reset();
        machine_.reset();
    }
    void TearDown() override { Stop(); }
    const D3D11DDI_DEVICEFUNCS& F() const { return runtime_->Funcs(); }

    std::unique_ptr<simrt::Machine> machine_;
    std::unique_ptr<simrt::Runtime> runtime_;
    D3D10DDI_HDEVICE h_{};
    tdn::MgpuDevice10* device_ = nullptr;
};

}  // namespace tdntest
