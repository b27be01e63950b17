// The Direct3D 9 runtime's adapter-open export.
#include "d3d9/adapter9.h"

namespace {

// Interface versions of the runtime's open record that the module accepts: 0x000C, 0x2003 and
// every version from 0x3004 on.
bool AcceptedVersion(UINT version) { return version == 0x000C || version == 0x2003 || version >= 0x3004; }

}  // namespace

TDN_EXPORT HRESULT APIENTRY OpenAdapter(D3DDDIARG_OPENADAPTER* args) {
    if (!args) return E_FAIL;
    if (!AcceptedVersion(args->Version)) {
        args->hAdapter = nullptr;
        return E_FAIL;
    }
    return tdn::OpenAdapter9(args);
}
