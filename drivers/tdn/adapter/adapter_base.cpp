#include "adapter/adapter_base.h"

#include "base/proc_address.h"
#include "base/system_services.h"

namespace tdn {

AdapterBase::AdapterBase() {
    // Without AddDllDirectory the search flags are refused, and the default order is used.
    DwmModule = LoadSystemLibrary("dwmapi.dll", LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (DwmModule)
        DwmIsCompositionEnabled = GetProcAddressAs<PFN_DWM_IS_COMPOSITION_ENABLED>(DwmModule, "DwmIsCompositionEnabled");
}

AdapterBase::~AdapterBase() {
    if (DwmModule) FreeLibrary(DwmModule);
    DwmModule = nullptr;
    DwmIsCompositionEnabled = nullptr;
}

HRESULT AdapterBase::QueryDwmComposition(BOOL* enabled) const {
    if (!enabled) return E_INVALIDARG;
    if (!DwmIsCompositionEnabled) return E_NOTIMPL;
    return DwmIsCompositionEnabled(enabled);
}

}  // namespace tdn
