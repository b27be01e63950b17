/*
 * Builds a layer device over simulated vendor drivers, as the tests' substitute for the runtime,
 * and creates resources on it. The constructor opens an adapter per GPU, fills the runtime
 * callback tables, constructs the device in storage it owns, opens the vendor devices, and then
 * adds optional cross-GPU services and worker threads. A step that fails leaves its name in Error
 * and ends construction, so a caller must check Error before using the device. The destructor
 * copes with such a partial build through its null checks. The two resource functions turn runtime
 * arguments into the layer's create record.
 */
#include "sim_device10.h"

#include "base/tls_slot.h"
#include "d3d10/callback_hooks.h"
#include "d3d10/vendor_devices.h"
#include "settings/mgpu_settings.h"
#include "adapter/qop_service_table.h"
#include "core/qop_device.h"
#include "simgpu/calls.h"
#include "simgpu/qop.h"
#include "simgpu/simgpu.h"
#include "win32/machine.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace d3d10test {

using namespace tdn;

namespace {

// Answers runtime callbacks with success and does nothing else, so output parameters stay as the
// caller set them.
HRESULT APIENTRY RuntimeEntry(HANDLE, void*) { return S_OK; }
// The list is static and so shared by devices: codes from an earlier device remain until someone
// clears them.
void APIENTRY RuntimeSetError(D3D10DDI_HRTCORELAYER, HRESULT hr) { SimDevice10::RuntimeErrors.push_back(hr); }

// The path identifies the GPU to the simulator: GPU 1 gets a gpu1 directory, while the file name
// is the same for each.
std::string ModulePath(UINT g) { return "C:\\Drv\\gpu" + std::to_string(g) + "\\qelxx64.dll"; }

}  // namespace

bool SimDevice10::Fail(const std::string& step) {
    Error = step;
    return false;
}

// Expects one interface per GPU and at least one, since the first entry also becomes the layer
// device's own interface.
SimDevice10::SimDevice10(const DispatchOptions& options) {
    const UINT gpus = UINT(options.interfaces.size());
    Adapter = new MgpuAdapter10();
    if (MgpuSettings::Create(nullptr, nullptr, nullptr, &Adapter->Settings) != 0) {
        Fail("settings");
        return;
    }
    Adapter->GpuCount = gpus;
    // One bit per GPU: three GPUs give (1 << 3) - 1 = 7.
    Adapter->GpuMask = (1u << gpus) - 1u;
    Adapter->Mode = kModeAfr;
    if (options.kmdInterface) {
        Adapter->Info.Flags |= kInfoFlagInterfaceVersion;
        Adapter->Info.KmdInterfaceVersion = options.kmdInterface;
    }
    for (UINT g = 0; g < gpus; ++g) {
        // The path must be tied to its GPU before the open below, which is given only the path.
        simgpu::SetGpuForModulePath(ModulePath(g), g);
        D3DDDI_ADAPTERCALLBACKS callbacks = {};
        D3D10DDIARG_OPENADAPTER open = {};
        open.Interface = 0xB0020;
        open.pAdapterCallbacks = &callbacks;
        // Each open fills the same function table, so the destructor closes the adapters through
        // one table.
        open.pAdapterFuncs_2 = &Adapter->VendorAdapterFuncs;
        if (simgpu::OpenAdapter10_2(&open, ModulePath(g)) != S_OK) {
            Fail("open adapter " + std::to_string(g));
            return;
        }
        // Stored only after a successful open, so if GPU 2 fails the destructor closes just GPUs 0
        // and 1.
        vendorAdapters_[g] = open.hAdapter;
        Adapter->GpuAdapterHandles[g] = open.hAdapter.pDrvPrivate;
        Adapter->GpuThreadingBits[g] = simgpu::GpuFreeThreaded(g) ? 1u : 0u;
    }

    for (void*& e : kt_) e = reinterpret_cast<void*>(&RuntimeEntry);
    for (void*& e : core_) e = reinterpret_cast<void*>(&RuntimeEntry);
    for (void*& e : dxgi_) e = reinterpret_cast<void*>(&RuntimeEntry);
    // Must follow the loop over core_, which would otherwise overwrite it with the plain success
    // entry.
    core_[0] = reinterpret_cast<void*>(&RuntimeSetError);
    args_.hRTDevice.handle = reinterpret_cast<HANDLE>(0xDE00);
    args_.hRTCoreLayer.handle = reinterpret_cast<HANDLE>(0xC000);
    args_.Interface = options.interfaces[0];
    args_.Version = 0x50000;
    args_.pKTCallbacks = reinterpret_cast<const D3DDDI_DEVICECALLBACKS*>(kt_);
    args_.pUMCallbacks = reinterpret_cast<const D3D10DDI_CORELAYER_DEVICECALLBACKS*>(core_);
    args_.DXGIBaseDDI.pDXGIBaseCallbacks = reinterpret_cast<DXGI_DDI_BASE_CALLBACKS*>(dxgi_);

    // The runtime hands a driver the storage for its device, so the block is allocated separately,
    // zeroed and passed as hDrvDevice before the device is constructed in it.
    memory_ = static_cast<BYTE*>(::operator new(kMgpuDevice10Size, std::align_val_t(16)));
    std::memset(memory_, 0, kMgpuDevice10Size);
    args_.hDrvDevice.pDrvPrivate = memory_;
    Device = new (memory_) MgpuDevice10(Adapter, gpus);
    Device->DdiInterface = options.interfaces[0];
    Device->TakeRuntimeCallbacks(&args_);
    Device->LastErrorTls = CreateTlsSlot();
    if (!Device->LastErrorTls) {
        Fail("last-error slot");
        return;
    }
    Device->DeviceFlags &= ~kDeviceFlagLazyOpen;
    Device->ActiveGpuMask = Adapter->GpuMask;
    Device->PendingGpuMask = 0;
    FillCallbackHooks(Device, &args_);
    // Each GPU gets a copy of the arguments with its own interface. A device that opens with a
    // different interface from the one requested counts as a failure, so tests can rely on the mix
    // they asked for.
    for (UINT g = 0; g < gpus; ++g) {
        D3D10DDIARG_CREATEDEVICE perGpu = args_;
        perGpu.Interface = options.interfaces[g];
        if (CreateGpuDevice(Device, g, &perGpu) != 0 || Device->GpuDdiInterface[g] != options.interfaces[g]) {
            Fail("vendor device " + std::to_string(g));
            return;
        }
        if (options.shadow) {
            Device->ShadowStateEnabled[g] = 1;
            ShadowInitRecord(&Device->ShadowStates[g]);
        }
    }
    Device->FormatTranslator = Device->CreateFormatTranslator();
    if (!Device->FormatTranslator) {
        Fail("format translator");
        return;
    }
    if (!CreateFirstStateBlock(Device)) {
        Fail("state block");
        return;
    }
    Device->BroadcastGpuMask = Adapter->GpuMask;
    if (options.qop) {
        // The driver's cross-GPU exports, reached by name as the layer reaches them.
        tdnwin32::RegisterBuiltinExport("simqop.dll", "QdxInitQopServices", reinterpret_cast<void*>(&simgpu::QdxInitQopServices));
        // The export is registered first so that the module can offer it once loaded.
        qopModule_ = LoadLibraryA("simqop.dll");
        if (!qopModule_) {
            Fail("cross-GPU module");
            return;
        }
        simgpu::ResetQop();
        FillQopServiceTable(&Adapter->QopServices);
        Adapter->QopDrivers = new VendorDriverSet10();
        Adapter->QopDrivers->GpuCount = gpus;
        for (UINT g = 0; g < gpus; ++g) {
            // The GPUs share one module handle, loaded once and freed once by the destructor.
            Adapter->QopDrivers->Gpus[g].Module = qopModule_;
            Adapter->QopDrivers->Gpus[g].ChipFamily = 141;
        }
        Device->Qop = QopDevice::Create(Device->GpuDeviceHandles, gpus, &Adapter->QopServices, Device, 0);
        if (!Device->Qop) {
            Fail("cross-GPU device");
            return;
        }
    }
    // Workers come last, when the device state they work on is complete. At most one per GPU is
    // expected: asking for four with two GPUs must give two.
    if (options.workers) {
        MtWorkerConfig config = MtWorkerConfig::GpuMt10();
        config.BatchSize = options.batchSize;
        config.MaxCommandSize = options.maxCommandSize;
        if (GpuMtCreateWorkers(&Device->GpuMt, options.workers, config) != std::min(options.workers, gpus)) {
            Fail("workers");
            return;
        }
    }
}

SimDevice10::~SimDevice10() {
    if (Device) {
        // The worker threads must stop before the vendor devices and state they use are destroyed.
        GpuMtDestroyWorkers(&Device->GpuMt);
        if (Device->Qop) Device->Qop->Destroy();
        Device->Qop = nullptr;
        // Runs over the maximum rather than the GPUs in use, so it also covers slots that were
        // never opened.
        for (UINT g = 0; g < kMgpuDeviceMaxGpus; ++g) Device->DestroyDeviceOnGpu(g);
        FreeStateBlocks(Device);
        if (Device->FormatTranslator) Device->FormatTranslator->Destroy(1);
        Device->FormatTranslator = nullptr;
        // The argument 0 leaves the storage alone. The next line frees it, with the same 16-byte
        // alignment it was allocated with.
        Device->DeletingDestructor(0);
        ::operator delete(memory_, std::align_val_t(16));
    }
    if (Adapter) {
        for (D3D10DDI_HADAPTER& a : vendorAdapters_) {
            if (a.pDrvPrivate) Adapter->VendorAdapterFuncs.pfnCloseAdapter(a);
        }
        // The adapter outlives the device built on it, and its function table is needed by the
        // loop above.
        delete Adapter;
    }
    if (qopModule_) FreeLibrary(qopModule_);
}

// The record keeps pointers to the caller's initial data and mip list, so both must stay valid
// during the call.
tdn::MgpuResource10* CreateLayerResource10(tdn::MgpuDevice10* device, const D3D11DDIARG_CREATERESOURCE& args,
                                           HRESULT* hr) {
    tdn::ResourceCreateRecord10 record = {};
    tdn::ConvertCreateResourceArgs10(device, &args, &record.Desc);
    record.Desc.InitialData = reinterpret_cast<const tdn::MgpuInitialData*>(args.pInitialDataUP);
    record.MipInfoList = args.pMipInfoList;
    record.MiscFlags = args.MiscFlags;
    record.SampleCount = args.SampleDesc.Count;
    record.SampleQuality = args.SampleDesc.Quality;
    record.PrimaryDesc = args.pPrimaryDesc;
    return tdn::MgpuResource10::Create(device, &record, 0x5000, hr);
}

// Creates a zero-filled square RGBA texture with a chosen transfer type. It repeats the steps of
// CreateLayerResource10 because the type has to be set between conversion and creation.
tdn::MgpuResource10* CreateControlledTexture10(tdn::MgpuDevice10* device, UINT side, UINT xferType, HRESULT* hr) {
    std::vector<uint8_t> bytes(size_t(side) * side * 4, 0);
    D3D10DDI_MIPINFO mip = {side, side, 1, side, side, 1};
    // For a side of 4 the row pitch is 16 and the size 64 bytes.
    D3D10_DDIARG_SUBRESOURCE_UP init = {bytes.data(), side * 4, UINT(bytes.size())};
    D3D11DDIARG_CREATERESOURCE a = {};
    a.pMipInfoList = &mip;
    a.pInitialDataUP = &init;
    a.ResourceDimension = D3D10DDIRESOURCE_TEXTURE2D;
    a.Usage = D3D10_DDI_USAGE_DEFAULT;
    a.BindFlags = D3D10_DDI_BIND_SHADER_RESOURCE;
    a.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    a.SampleDesc.Count = 1;
    a.MipLevels = 1;
    a.ArraySize = 1;
    tdn::ResourceCreateRecord10 record = {};
    tdn::ConvertCreateResourceArgs10(device, &a, &record.Desc);
    record.Desc.InitialData = reinterpret_cast<const tdn::MgpuInitialData*>(a.pInitialDataUP);
    // Set after the conversion, which fills the descriptor and could overwrite it.
    record.Desc.XferType = xferType;
    record.MipInfoList = a.pMipInfoList;
    record.SampleCount = 1;
    // A local result lets the caller pass a null hr.
    HRESULT made = S_OK;
    tdn::MgpuResource10* r = tdn::MgpuResource10::Create(device, &record, 0x5000, &made);
    if (hr) *hr = made;
    if (r) r->EnsureGpuInstances(device);
    return r;
}

}  // namespace d3d10test
