// The policy suites' device: the test flavour on two or three simulated GPUs that reach each
// other directly, without workers (each copy at once), with the suite's own state block
// current; the suite's resources go at the end.
#pragma once

#include "core_fixture.h"
#include "test_resource.h"

#include "core/mgpu_state_block.h"
#include "policy/base_policy.h"
#include "simgpu/simgpu.h"

#include <map>
#include <vector>

namespace coretest {

class PolicyFixture : public CoreFixture {
protected:
    void TearDown() override {
        for (TestResource* r : resources_) r->Destroy(device_);
        resources_.clear();
        if (device_) device_->CurrentStateBlock = saved_;
        TearDownInitialisedDevice();
        simgpu::ClearFailures();
        CoreFixture::TearDown();
    }

    // The device of `gpus` GPUs with the settings words given, `block` its current state; GpuMt
    // workers and the adapter's configuration flags when asked.
    void MakeDevice(UINT gpus, const std::map<UINT, UINT>& words, tdn::MgpuStateBlock* block, UINT workers = 0,
                    UINT configFlags = 0) {
        tdn::RegisterBasePolicy();
        DeviceOptions o;
        o.gpus = gpus;
        o.workers = workers;
        o.configFlags = configFlags;
        o.qop = false;
        Build(o);
        ASSERT_TRUE(InitialiseDevice(words, tdn::kModeAfr)) << Error;
        tdn::AdapterInfo* info = adapter_->GetAdapterInfo();
        info->Flags |= 1u;
        for (UINT g = 0; g < 4; ++g) info->GpuByte[g] = 0xF;
        saved_ = device_->CurrentStateBlock;
        device_->CurrentStateBlock = block;
    }

    tdn::MgpuStateBlock* saved_ = nullptr;
    std::vector<TestResource*> resources_;
};

}  // namespace coretest
