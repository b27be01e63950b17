#include "adapter/passthrough_adapter10.h"

#include "base/heap.h"
#include "base/proc_address.h"
#include "base/system_services.h"
#include "adapter/vendor_drivers.h"

namespace tdn {
namespace {

PassThroughAdapter10* Record(D3D10DDI_HADAPTER h) { return static_cast<PassThroughAdapter10*>(h.pDrvPrivate); }

D3D10DDI_HADAPTER Vendor(const PassThroughAdapter10* record) {
    D3D10DDI_HADAPTER h;
    h.pDrvPrivate = record->VendorAdapter;
    return h;
}

}  // namespace

SIZE_T APIENTRY PassThroughAdapter10::CalcPrivateDeviceSize(D3D10DDI_HADAPTER h,
                                                            const D3D10DDIARG_CALCPRIVATEDEVICESIZE* args) {
    PassThroughAdapter10* record = Record(h);
    return record->VendorCalcPrivateDeviceSize(Vendor(record), args);
}

HRESULT APIENTRY PassThroughAdapter10::CreateDevice(D3D10DDI_HADAPTER h, D3D10DDIARG_CREATEDEVICE* args) {
    PassThroughAdapter10* record = Record(h);
    return record->VendorCreateDevice(Vendor(record), args);
}

HRESULT APIENTRY PassThroughAdapter10::GetSupportedVersions(D3D10DDI_HADAPTER h, UINT32* entries,
                                                            UINT64* versions) {
    PassThroughAdapter10* record = Record(h);
    return record->VendorGetSupportedVersions(Vendor(record), entries, versions);
}

HRESULT APIENTRY PassThroughAdapter10::GetCaps(D3D10DDI_HADAPTER h, const D3D10_2DDIARG_GETCAPS* args) {
    PassThroughAdapter10* record = Record(h);
    return record->VendorGetCaps(Vendor(record), args);
}

HRESULT APIENTRY PassThroughAdapter10::CloseAdapter(D3D10DDI_HADAPTER h) {
    PassThroughAdapter10* record = Record(h);
    HRESULT hr = record->VendorCloseAdapter(Vendor(record));
    if (hr != S_OK) return hr;  // the record and the library stay for a retry
    if (record->Module) FreeLibrary(record->Module);
    FreeAligned(record);
    return S_OK;
}

HRESULT OpenPassThroughAdapter10(D3D10DDIARG_OPENADAPTER* args, BOOL secondForm, const char* vendorDir,
                                 BOOL newGenDriver) {
    auto* record = static_cast<PassThroughAdapter10*>(AllocAligned(sizeof(PassThroughAdapter10)));
    if (!record) return E_FAIL;

    HMODULE module = nullptr;
    HRESULT hr;
    if (newGenDriver) {
        hr = OpenVendorAdapter10(args, secondForm);
    } else {
        module = LoadDriverLibrary("zuvuxp64.dll", vendorDir);
        auto open = GetProcAddressAs<PFND3D10DDI_OPENADAPTER>(module, secondForm ? "OpenAdapter10_2" : "OpenAdapter10");
        if (!open) {
            FreeAligned(record);
            if (module) FreeLibrary(module);
            return E_FAIL;
        }
        hr = open(args);
    }
    if (hr != S_OK) {
        FreeAligned(record);
        if (module) FreeLibrary(module);
        return hr;
    }

    record->Module = module;
    record->VendorAdapter = args->hAdapter.pDrvPrivate;
    D3D10DDI_ADAPTERFUNCS* funcs = args->pAdapterFuncs;
    record->VendorCalcPrivateDeviceSize = funcs->pfnCalcPrivateDeviceSize;
    record->VendorCreateDevice = funcs->pfnCreateDevice;
    record->VendorCloseAdapter = funcs->pfnCloseAdapter;
    funcs->pfnCalcPrivateDeviceSize = nullptr;
    funcs->pfnCreateDevice = nullptr;
    funcs->pfnCloseAdapter = nullptr;
    if (secondForm) {
        D3D10_2DDI_ADAPTERFUNCS* funcs2 = args->pAdapterFuncs_2;
        record->VendorGetSupportedVersions = funcs2->pfnGetSupportedVersions;
        record->VendorGetCaps = funcs2->pfnGetCaps;
        funcs2->pfnGetCaps = &PassThroughAdapter10::GetCaps;
        funcs2->pfnGetSupportedVersions = &PassThroughAdapter10::GetSupportedVersions;
    }
    funcs->pfnCalcPrivateDeviceSize = &PassThroughAdapter10::CalcPrivateDeviceSize;
    funcs->pfnCreateDevice = &PassThroughAdapter10::CreateDevice;
    funcs->pfnCloseAdapter = &PassThroughAdapter10::CloseAdapter;
    args->hAdapter.pDrvPrivate = record;
    return S_OK;
}

}  // namespace tdn
