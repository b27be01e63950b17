// A driver file of the simulated GPU (zuvuxp64.dll and its siblings): the Windows-side entry
// points, forwarding to libsimgpu with the path this file was loaded from, which chooses the
// GPU it serves.
#include "simgpu/simgpu.h"
#include "module_path.h"

using simgpu_shim::LoadedFrom;

TDN_EXPORT HRESULT APIENTRY OpenAdapter10(D3D10DDIARG_OPENADAPTER* args) {
    return simgpu::OpenAdapter10(args, LoadedFrom());
}

TDN_EXPORT HRESULT APIENTRY OpenAdapter10_2(D3D10DDIARG_OPENADAPTER* args) {
    return simgpu::OpenAdapter10_2(args, LoadedFrom());
}

TDN_EXPORT BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
