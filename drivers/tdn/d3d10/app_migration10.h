// Moving the application between GPU 0 and GPU 1 while it runs.
#pragma once

#include "d3d10/mgpu_device10.h"

namespace tdn {

// Non-zero toGpu0: the device's objects and resources are made on GPU 0 and their contents
// copied there, the state replayed, and GPU 1 closed. Zero: GPU 1 is opened, every object and
// resource lives on both GPUs and the application draws on GPU 1. Both ways the adapter's
// primary GPU and reason change for every device of the adapter, the kernel driver is told,
// and the time since the monitor woke is kept when asked. Returns 0.
UINT MigrateApp(MgpuDevice10* device, UINT toGpu0);

}  // namespace tdn
