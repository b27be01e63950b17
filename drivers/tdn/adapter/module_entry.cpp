// The module's entry point and exports.
#include "adapter/module_entry.h"

#include "base/heap.h"
#include "adapter/mgpu_adapter10.h"
#include "adapter/ombrel_query.h"
#include "adapter/passthrough_adapter10.h"
#include "ddi/d3d10umddi.h"

#include <atomic>

namespace tdn {
namespace {

std::atomic<HMODULE> ModuleHandle{nullptr};
// Written by the export and read by adapter opens on any thread.
std::atomic<UINT> AppControlRequest{AppControlNone};

// The size of the vendor-directory buffer that the probe fills.
constexpr size_t kVendorDirChars = MAX_PATH;

HRESULT OpenAdapter10Core(D3D10DDIARG_OPENADAPTER* args, BOOL secondForm) {
    void* memory = PrivateHeapAlloc(kMgpuAdapter10Size);
    if (!memory) return E_FAIL;
    MgpuAdapter10* adapter = new (memory) MgpuAdapter10();

    char vendorDir[kVendorDirChars] = {};
    if (MgpuAdapter10::Open(adapter, args, secondForm, vendorDir) == 0) return S_OK;

    BOOL newGen = adapter->NewGenDriver;
    MgpuAdapter::Release(adapter);
    return OpenPassThroughAdapter10(args, secondForm, vendorDir, newGen);
}

}  // namespace

UINT GetAppControlRequest() { return AppControlRequest.load(std::memory_order_acquire); }

HMODULE GetModuleHandleOfTdn() { return ModuleHandle.load(std::memory_order_acquire); }

}  // namespace tdn

using namespace tdn;

TDN_EXPORT BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) {
        ModuleHandle.store(module, std::memory_order_release);
        return PrivateHeap != nullptr ? TRUE : FALSE;
    }
    return TRUE;
}

TDN_EXPORT BOOL WINAPI QelExtRequestMgpuAppControl(UINT request) {
    if (request <= AppControlPairing) {
        AppControlRequest.store(request, std::memory_order_release);
        return TRUE;
    }
    AppControlRequest.store(AppControlNone, std::memory_order_release);
    return FALSE;
}

TDN_EXPORT HMODULE WINAPI QelGetTdnModuleHandle() { return GetModuleHandleOfTdn(); }

TDN_EXPORT HRESULT APIENTRY OpenAdapter10(D3D10DDIARG_OPENADAPTER* args) {
    if (args->Interface != D3D10_DDI_INTERFACE_VERSION && args->Interface != D3D10_1_DDI_INTERFACE_VERSION) {
        args->hAdapter.pDrvPrivate = nullptr;
        return E_NOTIMPL;
    }
    return OpenAdapter10Core(args, FALSE);
}

TDN_EXPORT HRESULT APIENTRY OpenAdapter10_2(D3D10DDIARG_OPENADAPTER* args) { return OpenAdapter10Core(args, TRUE); }

TDN_EXPORT HRESULT WINAPI QelQueryOmbrelDeviceInfoEx(HMONITOR monitor, UINT index, UINT flags, BYTE* out) {
    return QueryOmbrelDeviceInfo(monitor, index, flags, out);
}

TDN_EXPORT HRESULT WINAPI QelQueryOmbrelDeviceInfo(HMONITOR monitor, UINT index, BYTE* out) {
    return QueryOmbrelDeviceInfo(monitor, index, 0, out);
}
