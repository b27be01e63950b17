// The simulated machine under a multi-GPU device of the test flavour, without a test framework:
// the adapter's driver record names the simulated GPU's driver file loaded once per GPU, each
// GPU has a vendor device of that driver, the device's runtime callbacks are the simulated
// runtime's, and the kernel-mode driver is the simulated one behind gdi32. The device core's
// tests and benchmarks share it.
#pragma once

#include "test_device.h"

#include "adapter/mgpu_adapter10.h"
#include "base/kmt_adapter.h"
#include "core/qop_device.h"
#include "simrt/machine.h"
#include "simrt/runtime.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace coretest {

struct DeviceOptions {
    UINT gpus = 2;
    UINT workers = 2;            // GpuMt workers (0: every call at once)
    bool answerSlots0And1 = true;  // the Direct3D 9 case; false: the Direct3D 10/11 case
    bool sync2 = true;           // the runtime offers the second-generation callbacks
    UINT configFlags = 0;        // MgpuConfig::Flags (kMgpuConfigGpu0Foreign ...)
    UINT excluded = 0;           // GPUs whose vendor devices are not open yet
    bool kernel = false;         // a KmtAdapter on the adapter
    bool qop = true;             // a QopDevice on the layer table
};

class CoreMachine {
public:
    CoreMachine() = default;
    virtual ~CoreMachine();
    CoreMachine(const CoreMachine&) = delete;
    CoreMachine& operator=(const CoreMachine&) = delete;

    // Builds the adapter, the vendor devices, the device, its workers and its QopDevice; false
    // with Error naming the step that failed (what was built stays, for the teardown).
    bool Build(const DeviceOptions& options);
    // The device made whole by InitMgpuDevice over a copy of the adapter's service table, on new
    // settings with `words` set from the registry, the vendor devices opened and closed through
    // OpenGpu and CloseGpu; false with Error naming the step.
    bool InitialiseDevice(const std::map<UINT, UINT>& words, UINT mode);
    void TearDownDevice();
    // After InitMgpuDevice: the device torn down and freed, the adapter's settings deleted.
    void TearDownInitialisedDevice();
    // The device and the machine gone, every GPU back on the inline executor.
    void TearDownMachine();

    // The driver's calls of GPU g named `function`, from the simulated driver's log.
    static unsigned DriverCalls(const std::string& function, int gpu = -1);

    // The vendor device of GPU g opened (its handle, 0 when it could not be) or closed, for the
    // flavour's CreateGpuDevice and DestroyDeviceOnGpu.
    UINT64 OpenGpu(UINT g);
    void CloseGpu(UINT g);
    // Hands the flavour's vendor-device opening and closing to OpenGpu and CloseGpu.
    void ConnectGpuDevices();

    std::string Error;

protected:
    DeviceOptions options_;
    std::unique_ptr<simrt::Machine> machine_;
    std::unique_ptr<simrt::Runtime> runtime_;
    tdn::MgpuAdapter10* adapter_ = nullptr;
    TestDevice* device_ = nullptr;
    UINT64 handles_[4] = {};
    tdn::QopServiceTable deviceTable_ = {};  // the table InitialiseDevice hands the device

private:
    bool Fail(const std::string& step);
    bool OpenVendorDevice(UINT g);

    HMODULE modules_[4] = {};
    D3D10_2DDI_ADAPTERFUNCS adapterFuncs_[4] = {};
    D3D10DDI_HADAPTER adapters_[4] = {};
    D3D10DDI_DEVICEFUNCS deviceFuncs_[4] = {};
    D3DDDI_DEVICECALLBACKS vendorCallbacks_ = {};
    D3D10DDI_CORELAYER_DEVICECALLBACKS coreCallbacks_ = {};
    HRESULT vendorErrors_[4] = {};
    alignas(16) BYTE memory_[4][256] = {};
};

}  // namespace coretest
