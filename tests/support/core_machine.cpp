/*
 * Builds a multi-GPU device on the simulated machine one layer at a time and takes the layers down
 * again in an order that keeps each one alive while another still calls into it. Build stops at
 * the first step that fails, and the teardown checks each piece before releasing it, so it works
 * on a half-built machine too. A nonzero entry in handles_ means that GPU's vendor device is open,
 * and OpenGpu and CloseGpu rely on it. InitialiseDevice needs a finished Build, and its device
 * must go through TearDownInitialisedDevice before TearDownDevice runs.
 */
#include "core_machine.h"

#include "../common/exports.h"
#include "core/mgpu_device_init.h"
#include "core/mgpu_sync_object.h"
#include "settings/mgpu_settings.h"
#include "simgpu/simgpu.h"
#include "simgpu/qop.h"
#include "simkmd/simkmd.h"
#include "win32/machine.h"

namespace coretest {

namespace {

// Each GPU gets its own path to the same file name, so every load is a separate module that can be
// tied to its GPU: GPU 1 loads C:\Drv\gpu1\qelxx64.dll.
std::string DriverPath(UINT g) { return "C:\\Drv\\gpu" + std::to_string(g) + "\\qelxx64.dll"; }

}  // namespace

// TearDownMachine clears machine_, so a machine already torn down by hand, or never built, is left
// alone here.
CoreMachine::~CoreMachine() {
    if (machine_) TearDownMachine();
}

// Keeps the first failure, so a later one cannot hide the cause. It returns false so that callers
// can report and leave in one statement.
bool CoreMachine::Fail(const std::string& step) {
    if (Error.empty()) Error = step;
    return false;
}

// At most four GPUs fit, since the per-GPU arrays have four entries and the count is not checked
// here.
bool CoreMachine::Build(const DeviceOptions& options) {
    options_ = options;
    machine_ = std::make_unique<simrt::Machine>();
    if (!machine_->Ready()) return Fail("the simulated machine");
    simkmd::Install();
    simkmd::Reset();
    simgpu::ResetQop();
    tdn::SetCrossGpuWaitLimitMs(tdn::kCrossGpuWaitLimitMs);

    simrt::RuntimeOptions rto;
    rto.sync2Callbacks = options.sync2;
    // A runtime offers the second synchronisation forms (kernel-thunk entries 24-26) from the
    // 11.1 device interface on.
    if (options.sync2) rto.deviceInterface = 0x000B0010;
    runtime_ = std::make_unique<simrt::Runtime>(rto);

    adapter_ = new tdn::MgpuAdapter10();
    if (!adapter_) return Fail("the adapter");
    adapter_->GpuCount = options.gpus;
    // One bit for each GPU from bit 0 up: two GPUs give (1 << 2) - 1 = 3.
    adapter_->GpuMask = (1u << options.gpus) - 1u;
    adapter_->GpuSlotCount = options.gpus;
    adapter_->Config.Flags = options.configFlags;
    tdn::FillQopServiceTable(&adapter_->QopServices);
    adapter_->QopDrivers = new tdn::VendorDriverSet10();
    adapter_->QopDrivers->GpuCount = options.gpus;
    for (UINT g = 0; g < options.gpus; ++g) {
        if (!simrt::Machine::Install(DriverPath(g), "qelxx64.dll")) return Fail("installing GPU " + std::to_string(g) + "'s driver");
        // The path is tied to its GPU before the module is loaded from it, and the file must be
        // installed before either.
        simgpu::SetGpuForModulePath(DriverPath(g), g);
        modules_[g] = LoadLibraryA(DriverPath(g).c_str());
        if (!modules_[g]) return Fail("loading GPU " + std::to_string(g) + "'s driver");
        adapter_->QopDrivers->Gpus[g].Module = modules_[g];
        adapter_->QopDrivers->Gpus[g].ChipFamily = 141;
        if (!OpenVendorDevice(g)) return Fail("GPU " + std::to_string(g) + "'s vendor device");
    }
    if (options.kernel) {
        adapter_->Kmt = tdn::CreateKmtAdapter(0);
        if (!adapter_->Kmt) return Fail("the kernel adapter");
    }

    RuntimeSide side;
    side.Callbacks = &runtime_->DeviceCallbacks();
    side.Device = runtime_->RuntimeDeviceHandle();
    side.AnswerSlots0And1 = options.answerSlots0And1;
    device_ = TestDevice::Make(adapter_, options.gpus, side);
    if (!device_) return Fail("the device");
    // The device receives pointers into this object's arrays, so this object must stay in place
    // for as long as the device lives.
    for (UINT g = 0; g < options.gpus; ++g) {
        device_->GpuDeviceHandles[g] = handles_[g];
        device_->VendorFuncs[g] = &deviceFuncs_[g];
        device_->VendorErrors[g] = &vendorErrors_[g];
    }
    // No more workers than GPUs are expected: asking for 4 with 2 GPUs must create 2. Zero skips
    // the step.
    if (options.workers &&
        tdn::GpuMtCreateWorkers(&device_->GpuMt, options.workers, tdn::MtWorkerConfig::GpuMt10()) !=
            std::min(options.workers, options.gpus)) {
        return Fail("the GPU workers");
    }
    if (options.qop) {
        device_->Qop = tdn::QopDevice::Create(handles_, options.gpus, &adapter_->QopServices, device_, options.excluded);
        if (!device_->Qop) return Fail("the QopDevice");
    }
    return true;
}

bool CoreMachine::InitialiseDevice(const std::map<UINT, UINT>& words, UINT mode) {
    if (!device_ || !adapter_) return Fail("no device to initialise");
    // Connected before InitMgpuDevice, so that the device can open and close vendor devices while
    // it is being initialised.
    ConnectGpuDevices();
    if (tdn::MgpuSettings::Create(nullptr, nullptr, nullptr, &adapter_->Settings) != 0) return Fail("the settings");
    for (auto [w, v] : words) adapter_->Settings->SetWord(w, v, tdn::SettingSource::Registry);
    // The device works on this copy, so changes made through its pointer leave the adapter's own
    // table as it was.
    deviceTable_ = adapter_->QopServices;
    if (tdn::InitMgpuDevice(device_, &deviceTable_, mode) != 0) return Fail("InitMgpuDevice");
    return true;
}

bool CoreMachine::OpenVendorDevice(UINT g) {
    // The adapter outlives its device, so reopening a GPU only creates a new device in the same
    // memory. A failed creation still returns true here and shows as a handle left at 0, which
    // OpenGpu passes on.
    if (adapters_[g].pDrvPrivate) {
        D3D10DDIARG_CREATEDEVICE again = {};
        again.Interface = 0xA0001;
        again.pKTCallbacks = &vendorCallbacks_;
        again.pDeviceFuncs = &deviceFuncs_[g];
        again.hDrvDevice.pDrvPrivate = memory_[g];
        again.pUMCallbacks = &coreCallbacks_;
        again.hRTCoreLayer.handle = &vendorErrors_[g];
        if (adapterFuncs_[g].pfnCreateDevice(adapters_[g], &again) == S_OK) {
            handles_[g] = UINT64(reinterpret_cast<uintptr_t>(memory_[g]));
        }
        return true;
    }
    D3DDDI_ADAPTERCALLBACKS callbacks = {};
    D3D10DDIARG_OPENADAPTER open = {};
    open.Interface = 0xA0001;
    open.pAdapterCallbacks = &callbacks;
    open.pAdapterFuncs_2 = &adapterFuncs_[g];
    auto entry = tdntest::Export<PFND3D10DDI_OPENADAPTER>(modules_[g], "OpenAdapter10_2");
    if (!entry || entry(&open) != S_OK) return false;
    adapters_[g] = open.hAdapter;
    D3D10DDIARG_CREATEDEVICE create = {};
    create.Interface = 0xA0001;
    create.pKTCallbacks = &vendorCallbacks_;
    create.pDeviceFuncs = &deviceFuncs_[g];
    create.hDrvDevice.pDrvPrivate = memory_[g];
    // The core layer handle is the address of that GPU's entry in vendorErrors_, so the callback
    // needs no other state. A later error overwrites an earlier one.
    coreCallbacks_.pfnSetErrorCb = [](D3D10DDI_HRTCORELAYER h, HRESULT hr) { *static_cast<HRESULT*>(h.handle) = hr; };
    create.pUMCallbacks = &coreCallbacks_;
    create.hRTCoreLayer.handle = &vendorErrors_[g];
    if (adapterFuncs_[g].pfnCreateDevice(open.hAdapter, &create) != S_OK) return false;
    handles_[g] = UINT64(reinterpret_cast<uintptr_t>(memory_[g]));
    return true;
}

// Opening an open GPU returns the handle it already has, and an index beyond the built GPUs gives
// 0.
UINT64 CoreMachine::OpenGpu(UINT g) {
    if (g >= options_.gpus) return 0;
    if (!handles_[g]) OpenVendorDevice(g);
    return handles_[g];
}

// Closes the device but not the adapter, which lets OpenGpu create the device again. A second
// close does nothing because the handle is already 0.
void CoreMachine::CloseGpu(UINT g) {
    if (g >= options_.gpus || !handles_[g]) return;
    D3D10DDI_HDEVICE h;
    h.pDrvPrivate = memory_[g];
    deviceFuncs_[g].pfnDestroyDevice(h);
    handles_[g] = 0;
}

void CoreMachine::ConnectGpuDevices() {
    device_->OpenGpu = [this](UINT g) { return OpenGpu(g); };
    device_->CloseGpu = [this](UINT g) { CloseGpu(g); };
}

// The settings go after the device that was initialised with them. Clearing device_ makes a later
// TearDownDevice skip the device and go on with the vendor side.
void CoreMachine::TearDownInitialisedDevice() {
    if (device_) {
        tdn::TeardownMgpuDevice(device_);
        tdn::PrivateHeapFree(device_);
        device_ = nullptr;
    }
    if (adapter_) {
        delete adapter_->Settings;
        adapter_->Settings = nullptr;
    }
}

// The order matters: the QopDevice goes before the device it was created on, and the device before
// the vendor devices whose handles it holds.
void CoreMachine::TearDownDevice() {
    if (device_) {
        if (device_->Qop) device_->Qop->Destroy();
        device_->Qop = nullptr;
        TestDevice::Free(device_);  // the workers run dry and end with it
        device_ = nullptr;
    }
    // Covers all four slots, so it needs no record of how far Build came. Each vendor device is
    // destroyed before its adapter is closed.
    for (UINT g = 0; g < 4; ++g) {
        CloseGpu(g);
        if (adapters_[g].pDrvPrivate) adapterFuncs_[g].pfnCloseAdapter(adapters_[g]);
        adapters_[g].pDrvPrivate = nullptr;
    }
    if (adapter_) {
        if (adapter_->Kmt) adapter_->Kmt->Release();
        adapter_->Kmt = nullptr;
        delete adapter_;
        adapter_ = nullptr;
    }
    // The modules are unloaded only now, because the destroy and close functions called above are
    // code inside them.
    for (HMODULE& m : modules_) {
        if (m) FreeLibrary(m);
        m = nullptr;
    }
    runtime_.reset();
    // GPU-side waits still blocked in the kernel driver end with its reset.
    simkmd::Reset();
}

void CoreMachine::TearDownMachine() {
    TearDownDevice();
    // Executors and the wait limit are set outside this object, so they are put back here lest
    // they carry over to the next machine.
    for (UINT g = 0; g < simgpu::kMaxGpus; ++g) simgpu::SetExecutor(g, nullptr);
    tdn::SetCrossGpuWaitLimitMs(tdn::kCrossGpuWaitLimitMs);
    machine_.reset();
}

unsigned CoreMachine::DriverCalls(const std::string& function, int gpu) { return simgpu::CallCount(function, gpu); }

}  // namespace coretest
