// A Direct3D 10/11 device in test memory over two recording vendor devices and a runtime whose
// error callback counts what it is told, for calling the entries the sets put in its tables.
#pragma once

#include "d3d10/entry_sets.h"
#include "d3d10/vendor_devices.h"
#include "ddi10/entry_placeholders10.h"

#include "settings/mgpu_settings.h"
#include "win32/machine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <string>

namespace tdn {

// Ends a device a test built in its own memory: the vendor blocks go, then the destructor.
inline void EndTestDevice(MgpuDevice10* device) {
    for (UINT64& h : device->GpuDeviceHandles) {
        FreeAligned(reinterpret_cast<void*>(h));
        h = 0;
    }
    device->GpuMonitor = nullptr;
    device->DeletingDestructor(0);
}

class EntrySetFixture : public ::testing::Test {
protected:
    // The runtime's side: errors reported to it, and the vendor devices destroyed.
    static inline std::atomic<UINT> errors{0};
    static inline std::atomic<HRESULT> lastError{S_OK};
    static inline std::atomic<UINT> vendorDestroys{0};
    static inline BYTE adapterTags[4];

    static void APIENTRY SetError(D3D10DDI_HRTCORELAYER, HRESULT hr) {
        lastError = hr;
        errors.fetch_add(1);
    }
    static SIZE_T APIENTRY CalcSize(D3D10DDI_HADAPTER, const D3D10DDIARG_CALCPRIVATEDEVICESIZE*) { return 512; }
    static void APIENTRY Destroy(D3D10DDI_HDEVICE) { vendorDestroys.fetch_add(1); }
    static HRESULT APIENTRY Create(D3D10DDI_HADAPTER, D3D10DDIARG_CREATEDEVICE* args) {
        args->pDeviceFuncs->pfnDestroyDevice = Destroy;
        return S_OK;
    }

    void SetUp() override {
        errors = 0;
        vendorDestroys = 0;
        ASSERT_EQ(MgpuSettings::Create(nullptr, nullptr, nullptr, &adapter_.Settings), 0);
        adapter_.GpuCount = 2;
        adapter_.GpuMask = 0x3;
        adapter_.Mode = kModeAfr;
        for (UINT g = 0; g < 4; ++g) adapter_.GpuAdapterHandles[g] = &adapterTags[g];
        adapter_.VendorAdapterFuncs.pfnCalcPrivateDeviceSize = CalcSize;
        adapter_.VendorAdapterFuncs.pfnCreateDevice = Create;
        core_[0] = reinterpret_cast<void*>(&SetError);
        args_.pUMCallbacks = reinterpret_cast<const D3D10DDI_CORELAYER_DEVICECALLBACKS*>(core_);
        args_.pKTCallbacks = reinterpret_cast<const D3DDDI_DEVICECALLBACKS*>(kt_);
    }
    void TearDown() override {
        if (device_) EndTestDevice(device_);
        device_ = nullptr;
    }
    // A device of the runtime's interface `iface` (and version), its tables not yet filled.
    MgpuDevice10* Build(UINT iface, UINT version = 0) {
        TearDown();
        args_.Interface = iface;
        args_.Version = version;
        device_ = new (memory_) MgpuDevice10(&adapter_, adapter_.GpuCount);
        device_->DdiInterface = NormaliseDdiInterface(iface);
        device_->TakeRuntimeCallbacks(&args_);
        return device_;
    }
    void SetWord(UINT w, UINT v) { adapter_.Settings->SetWord(w, v, SettingSource::Platform); }
    static std::string Missing() {
        const char* name = LastMissingEntry10();
        return name ? name : "";
    }

    MgpuAdapter10 adapter_;
    alignas(16) BYTE memory_[kMgpuDevice10Size] = {};
    MgpuDevice10* device_ = nullptr;
    D3D10DDIARG_CREATEDEVICE args_ = {};
    void* kt_[65] = {};
    void* core_[46] = {};
};

// The runtime's tables, every entry first the runtime's own sentinel.
struct SentinelTables {
    static inline BYTE sentinel;
    void* device[kDeviceFuncEntries];
    void* dxgi[kDxgiFuncEntries];
    void* video[kVideoFuncEntries];
    PFND3D10DDI_RETRIEVESUBOBJECT retrieve = nullptr;
    SentinelTables() {
        for (void*& e : device) e = &sentinel;
        for (void*& e : dxgi) e = &sentinel;
        for (void*& e : video) e = &sentinel;
    }
    void HandTo(D3D10DDIARG_CREATEDEVICE* args) {
        args->pDeviceFuncs = reinterpret_cast<D3D10DDI_DEVICEFUNCS*>(device);
        args->DXGIBaseDDI.pDXGIDDIBaseFunctions = reinterpret_cast<DXGI_DDI_BASE_FUNCTIONS*>(dxgi);
        args->ppfnRetrieveSubObject = &retrieve;
    }
    static bool Unset(void* e) { return e == nullptr || e == &sentinel; }
};

// Calls an entry of type T with value-initialised arguments after the device handle.
template <typename T>
struct ZeroCall;
template <typename R, typename... A>
struct ZeroCall<R(APIENTRY*)(D3D10DDI_HDEVICE, A...)> {
    static INT64 Run(void* entry, MgpuDevice10* device) {
        auto fn = reinterpret_cast<R(APIENTRY*)(D3D10DDI_HDEVICE, A...)>(entry);
        if constexpr (std::is_void_v<R>) {
            fn(D3D10DDI_HDEVICE{device}, A{}...);
            return 0;
        } else {
            return INT64(fn(D3D10DDI_HDEVICE{device}, A{}...));
        }
    }
};
// A DXGI entry with a zeroed record whose hDevice is the device.
template <typename T>
struct DxgiZeroCall;
template <typename Arg>
struct DxgiZeroCall<HRESULT(APIENTRY*)(Arg*)> {
    static INT64 Run(void* entry, MgpuDevice10* device) {
        Arg arg = {};
        arg.hDevice = reinterpret_cast<decltype(arg.hDevice)>(device);
        return reinterpret_cast<HRESULT(APIENTRY*)(Arg*)>(entry)(&arg);
    }
};

}  // namespace tdn
