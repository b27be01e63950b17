// The device core's fixture: a multi-GPU device of the test flavour over the real cross-GPU
// service table on the simulated machine (CoreMachine).
#pragma once

#include "core_machine.h"

#include <gtest/gtest.h>

namespace coretest {

class CoreFixture : public ::testing::Test, public CoreMachine {
protected:
    void TearDown() override { TearDownMachine(); }

    // Builds the adapter, the vendor devices, the device, its workers and its QopDevice.
    void Build(const DeviceOptions& options) { ASSERT_TRUE(CoreMachine::Build(options)) << Error; }
};

}  // namespace coretest
