// A recording vendor adapter per GPU and a recording runtime behind a device built in test
// memory: what each GPU's vendor CreateDevice received, which GPUs were destroyed, and every
// runtime callback with its handle, argument and whether CallbackLock was held.
#pragma once

#include "entry_set_fixture.h"
#include "d3d10/entry_sets.h"
#include "d3d10/mgpu_device10.h"

#include "settings/mgpu_settings.h"
#include "win32/machine.h"

#include <gtest/gtest.h>

#include <new>
#include <thread>
#include <utility>
#include <vector>

namespace tdn {
namespace {

constexpr UINT kRuntimeFlags = 0x11;

// What one vendor CreateDevice call received.
struct VendorCall {
    UINT gpu;
    D3D10DDIARG_CREATEDEVICE args;
};

struct Recorder {
    static inline std::vector<VendorCall> creates;
    static inline std::vector<UINT> sizes;  // GPUs asked for their size
    static inline UINT sizeZeroGpu = ~0u, failGpu = ~0u;
    static inline BYTE adapterTags[4];

    static UINT GpuOf(D3D10DDI_HADAPTER h) { return UINT(static_cast<BYTE*>(h.pDrvPrivate) - adapterTags); }
    static SIZE_T APIENTRY CalcSize(D3D10DDI_HADAPTER h, const D3D10DDIARG_CALCPRIVATEDEVICESIZE*) {
        sizes.push_back(GpuOf(h));
        return GpuOf(h) == sizeZeroGpu ? 0 : 512;
    }
    static inline std::vector<void*> destroyed;
    static void APIENTRY Destroy(D3D10DDI_HDEVICE h) { destroyed.push_back(h.pDrvPrivate); }
    static HRESULT APIENTRY Create(D3D10DDI_HADAPTER h, D3D10DDIARG_CREATEDEVICE* args) {
        creates.push_back({GpuOf(h), *args});
        if (GpuOf(h) == failGpu) return E_OUTOFMEMORY;
        args->pDeviceFuncs->pfnDestroyDevice = Destroy;
        return S_OK;
    }
    // The vendor's own list: 0xB0010 and 0xB0020.
    static HRESULT APIENTRY Versions(D3D10DDI_HADAPTER, UINT32* entries, UINT64* versions) {
        const UINT64 vendor[] = {UINT64(0xB0010) << 32, UINT64(0xB0020) << 32};
        if (versions) {
            for (UINT i = 0; i < *entries && i < 2; ++i) versions[i] = vendor[i];
        }
        *entries = 2;
        return S_OK;
    }

    // The runtime's side: every kernel-thunk, core-layer and DXGI entry records its index and
    // the handle and argument it got, and whether CallbackLock was held at the time.
    struct RuntimeCall {
        UINT table, index;
        void* handle;
        void* arg;
        bool locked;
    };
    static inline std::vector<RuntimeCall> runtime;
    static inline MgpuDevice10* device = nullptr;
    static bool LockHeld() {
        bool held = false;
        std::thread([&] {
            held = !TryEnterCriticalSection(&device->CallbackLock);
            if (!held) LeaveCriticalSection(&device->CallbackLock);
        }).join();
        return held;
    }
    template <UINT Table, UINT Index>
    static HRESULT APIENTRY Entry(HANDLE h, void* arg) {
        runtime.push_back({Table, Index, h, arg, LockHeld()});
        return HRESULT(0x100 + Index);
    }
    static void APIENTRY SetError(D3D10DDI_HRTCORELAYER h, HRESULT hr) {
        runtime.push_back({1, 0, h.handle, reinterpret_cast<void*>(INT_PTR(hr)), LockHeld()});
    }
    static BOOL APIENTRY Amortized(D3D10DDI_HRTCORELAYER h) {
        runtime.push_back({1, 34, h.handle, nullptr, LockHeld()});
        return TRUE;
    }
};

template <UINT Table, size_t... I>
void FillRuntimeTable(void** table, std::index_sequence<I...>) {
    ((table[I] = reinterpret_cast<void*>(&Recorder::Entry<Table, UINT(I)>)), ...);
}

class VendorDevicesTest : public ::testing::Test {
public:
    void SetUp() override {
        Recorder::creates.clear();
        Recorder::sizes.clear();
        Recorder::runtime.clear();
        Recorder::destroyed.clear();
        Recorder::sizeZeroGpu = Recorder::failGpu = ~0u;
        ASSERT_EQ(MgpuSettings::Create(nullptr, nullptr, nullptr, &adapter_.Settings), 0);
        adapter_.GpuCount = 2;
        adapter_.GpuMask = 0x3;
        adapter_.Mode = kModeAfr;
        adapter_.RuntimeAdapter = reinterpret_cast<HANDLE>(0xADA0);
        for (UINT g = 0; g < 4; ++g) {
            adapter_.GpuAdapterHandles[g] = &Recorder::adapterTags[g];
            adapter_.Info.Gpus[g].ChipFamily = 95;  // pair flags 0x2 on both GPUs of a pair
        }
        adapter_.VendorAdapterFuncs.pfnCalcPrivateDeviceSize = Recorder::CalcSize;
        adapter_.VendorAdapterFuncs.pfnCreateDevice = Recorder::Create;
        FillRuntimeTable<0>(kt_, std::make_index_sequence<65>());
        FillRuntimeTable<1>(core_, std::make_index_sequence<46>());
        FillRuntimeTable<2>(dxgi_, std::make_index_sequence<5>());
        core_[0] = reinterpret_cast<void*>(&Recorder::SetError);
        core_[34] = reinterpret_cast<void*>(&Recorder::Amortized);
        args_.hRTDevice.handle = reinterpret_cast<HANDLE>(0xDE00);
        args_.hRTCoreLayer.handle = reinterpret_cast<HANDLE>(0xC000);
        args_.Interface = 0xB0023;
        args_.Version = 0x50000;
        args_.pKTCallbacks = reinterpret_cast<const D3DDDI_DEVICECALLBACKS*>(kt_);
        args_.pUMCallbacks = reinterpret_cast<const D3D10DDI_CORELAYER_DEVICECALLBACKS*>(core_);
        args_.DXGIBaseDDI.pDXGIBaseCallbacks = reinterpret_cast<DXGI_DDI_BASE_CALLBACKS*>(dxgi_);
        args_.Flags = kRuntimeFlags;
    }
    void TearDown() override {
        tdnwin32::ClearFailures();
        if (device_) {
            for (UINT64& h : device_->GpuDeviceHandles) {
                FreeAligned(reinterpret_cast<void*>(h));
                h = 0;
            }
            device_->EpMtQueue = nullptr;
            device_->DeletingDestructor(0);
        }
    }
    MgpuDevice10* Build(UINT ddi = 0xB0023) {
        device_ = new (memory_) MgpuDevice10(&adapter_, adapter_.GpuCount);
        device_->DdiInterface = ddi;
        device_->TakeRuntimeCallbacks(&args_);
        Recorder::device = device_;
        return device_;
    }
    UINT Word(UINT w) { return adapter_.Settings->Word(w); }
    void SetWord(UINT w, UINT v) { adapter_.Settings->SetWord(w, v, SettingSource::Platform); }

    MgpuAdapter10 adapter_;
    alignas(16) BYTE memory_[kMgpuDevice10Size] = {};
    MgpuDevice10* device_ = nullptr;
    D3D10DDIARG_CREATEDEVICE args_ = {};
    void* kt_[65] = {};
    void* core_[46] = {};
    void* dxgi_[5] = {};
};

// The runtime's device and DXGI tables, every entry the sentinel until the driver fills it.
struct RuntimeTables : SentinelTables {
    // How far the device table was written (all entries below, none above).
    UINT DeviceWritten() const {
        UINT n = 0;
        while (n < kDeviceFuncEntries && device[n] != &sentinel) ++n;
        for (UINT k = n; k < kDeviceFuncEntries; ++k) {
            if (device[k] != &sentinel) return ~0u;
        }
        return n;
    }
    std::vector<UINT> DxgiWritten() const {
        std::vector<UINT> out;
        for (UINT k = 0; k < kDxgiFuncEntries; ++k) {
            if (dxgi[k] != &sentinel) out.push_back(k);
        }
        return out;
    }
    // Fills the runtime's tables (device, DXGI, RetrieveSubObject) from the set under `ddi`.
    void FillFrom(MgpuDevice10* device, D3D10DDIARG_CREATEDEVICE* args, UINT ddi, const EntrySet10& set) {
        args->Interface = ddi;
        HandTo(args);
        FillDeviceFuncs(device, args, set);
    }
};

}  // namespace
}  // namespace tdn
