#include "dispatch_fixture.h"

#include "base/tls_slot.h"
#include "d3d10/callback_hooks.h"
#include "d3d10/vendor_devices.h"
#include "settings/mgpu_settings.h"
#include "simgpu/calls.h"
#include "simgpu/device_tables.h"
#include "win32/failpoints.h"

#include <cstring>
#include <new>
#include <utility>

namespace d3d10test {

using namespace tdn;

namespace {

HRESULT APIENTRY RuntimeEntry(HANDLE, void*) { return S_OK; }
void APIENTRY RuntimeSetError(D3D10DDI_HRTCORELAYER, HRESULT hr) {
    DispatchFixture::runtimeErrors.push_back(hr);
}

UINT64 StateHandle(void* object, UINT gpu) { return static_cast<ObjectDouble*>(object)->Handles[gpu]; }
UINT64 ObjectHandle(void* object, MgpuDevice*, UINT gpu) { return static_cast<ObjectDouble*>(object)->Handles[gpu]; }
void ShaderInterfaces(void* shader, UINT* count, const UINT** interfaces, const D3D11DDIARG_POINTERDATA** data) {
    auto* s = static_cast<ShaderDouble*>(shader);
    *count = s->InstanceCount;
    *interfaces = s->Interfaces;
    *data = s->PointerData;
}

std::string ModulePath(UINT g) { return "C:\\Drv\\gpu" + std::to_string(g) + "\\qelxx64.dll"; }

}  // namespace

void DispatchFixture::SetUp() {
    simgpu::Reset();
    simgpu::SetSupportedVersions({UINT64(0xA0001) << 32, UINT64(0xA0002) << 32, UINT64(0xB000A) << 32,
                                  UINT64(0xB000F) << 32, UINT64(0xB0010) << 32, UINT64(0xB0020) << 32});
    SetGpuObjectResolvers10({&StateHandle, &ObjectHandle, &ObjectHandle, &ShaderInterfaces});
    runtimeErrors.clear();
}

void DispatchFixture::TearDown() {
    DestroyDevice();
    SetGpuObjectResolvers10({});
    tdnwin32::ClearFailPoints();
    simgpu::ReleaseHeldCalls();
    EXPECT_EQ(simgpu::OverlappingCalls(), 0u) << "two threads were inside one vendor device at once";
    simgpu::Reset();
}

void DispatchFixture::Build(const DispatchOptions& options) {
    options_ = options;
    const UINT gpus = UINT(options.interfaces.size());
    adapter_ = new MgpuAdapter10();
    ASSERT_EQ(MgpuSettings::Create(nullptr, nullptr, nullptr, &adapter_->Settings), 0u);
    adapter_->GpuCount = gpus;
    adapter_->GpuMask = (1u << gpus) - 1u;
    adapter_->Mode = kModeAfr;
    for (UINT g = 0; g < gpus; ++g) {
        simgpu::SetGpuForModulePath(ModulePath(g), g);
        D3DDDI_ADAPTERCALLBACKS callbacks = {};
        D3D10DDIARG_OPENADAPTER open = {};
        open.Interface = 0xB0020;
        open.pAdapterCallbacks = &callbacks;
        open.pAdapterFuncs_2 = &adapter_->VendorAdapterFuncs;
        ASSERT_EQ(simgpu::OpenAdapter10_2(&open, ModulePath(g)), S_OK);
        vendorAdapters_[g] = open.hAdapter;
        adapter_->GpuAdapterHandles[g] = open.hAdapter.pDrvPrivate;
        adapter_->GpuThreadingBits[g] = simgpu::GpuFreeThreaded(g) ? 1u : 0u;
    }

    for (UINT i = 0; i < 65; ++i) kt_[i] = reinterpret_cast<void*>(&RuntimeEntry);
    for (UINT i = 0; i < 46; ++i) core_[i] = reinterpret_cast<void*>(&RuntimeEntry);
    for (UINT i = 0; i < 5; ++i) dxgi_[i] = reinterpret_cast<void*>(&RuntimeEntry);
    core_[0] = reinterpret_cast<void*>(&RuntimeSetError);
    args_ = {};
    args_.hRTDevice.handle = reinterpret_cast<HANDLE>(0xDE00);
    args_.hRTCoreLayer.handle = reinterpret_cast<HANDLE>(0xC000);
    args_.Interface = options.interfaces[0];
    args_.Version = 0x50000;
    args_.pKTCallbacks = reinterpret_cast<const D3DDDI_DEVICECALLBACKS*>(kt_);
    args_.pUMCallbacks = reinterpret_cast<const D3D10DDI_CORELAYER_DEVICECALLBACKS*>(core_);
    args_.DXGIBaseDDI.pDXGIBaseCallbacks = reinterpret_cast<DXGI_DDI_BASE_CALLBACKS*>(dxgi_);

    memory_ = static_cast<BYTE*>(::operator new(kMgpuDevice10Size, std::align_val_t(16)));
    std::memset(memory_, 0, kMgpuDevice10Size);
    args_.hDrvDevice.pDrvPrivate = memory_;
    device_ = new (memory_) MgpuDevice10(adapter_, gpus);
    device_->DdiInterface = options.interfaces[0];
    device_->TakeRuntimeCallbacks(&args_);
    device_->LastErrorTls = CreateTlsSlot();
    ASSERT_NE(device_->LastErrorTls, nullptr);
    device_->DeviceFlags &= ~kDeviceFlagLazyOpen;
    device_->ActiveGpuMask = adapter_->GpuMask;
    device_->PendingGpuMask = 0;
    FillCallbackHooks(device_, &args_);
    for (UINT g = 0; g < gpus; ++g) {
        D3D10DDIARG_CREATEDEVICE perGpu = args_;
        perGpu.Interface = options.interfaces[g];
        ASSERT_EQ(CreateGpuDevice(device_, g, &perGpu), 0u) << "GPU " << g;
        ASSERT_EQ(device_->GpuDdiInterface[g], options.interfaces[g]);
        if (options.shadow) {
            device_->ShadowStateEnabled[g] = 1;
            ShadowInitRecord(&device_->ShadowStates[g]);
        }
    }
    device_->FormatTranslator = device_->CreateFormatTranslator();
    ASSERT_NE(device_->FormatTranslator, nullptr);
    ASSERT_TRUE(CreateFirstStateBlock(device_));
    device_->BroadcastGpuMask = adapter_->GpuMask;
    if (options.workers) {
        MtWorkerConfig config = MtWorkerConfig::GpuMt10();
        config.BatchSize = options.batchSize;
        config.MaxCommandSize = options.maxCommandSize;
        ASSERT_EQ(GpuMtCreateWorkers(&device_->GpuMt, options.workers, config), std::min(options.workers, gpus));
    }
    simgpu::ClearLog();
}

void DispatchFixture::DestroyDevice() {
    if (device_) {
        GpuMtDestroyWorkers(&device_->GpuMt);
        for (UINT g = 0; g < kMgpuDeviceMaxGpus; ++g) device_->DestroyDeviceOnGpu(g);
        FreeStateBlocks(device_);
        if (device_->FormatTranslator) device_->FormatTranslator->Destroy(1);
        device_->FormatTranslator = nullptr;
        device_->DeletingDestructor(0);
        device_ = nullptr;
        ::operator delete(memory_, std::align_val_t(16));
        memory_ = nullptr;
    }
    if (adapter_) {
        for (D3D10DDI_HADAPTER& a : vendorAdapters_) {
            if (a.pDrvPrivate) adapter_->VendorAdapterFuncs.pfnCloseAdapter(a);
            a = {};
        }
        delete adapter_;
        adapter_ = nullptr;
    }
}

std::vector<simgpu::Call> DispatchFixture::Calls(unsigned gpu) { return simgpu::Log(gpu); }

std::vector<std::string> DispatchFixture::Names(unsigned gpu) {
    std::vector<std::string> names;
    for (const simgpu::Call& c : simgpu::Log(gpu)) names.push_back(c.function);
    return names;
}

void DispatchFixture::Drain() {
    if (device_) GpuMtWaitIdleAll(&device_->GpuMt);
}

}  // namespace d3d10test
