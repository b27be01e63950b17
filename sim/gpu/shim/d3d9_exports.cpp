// The Direct3D 9 exports of a driver file of the simulated GPU, forwarding to libsimgpu.
#include "module_path.h"
#include "simgpu/d3d9.h"

using simgpu_shim::LoadedFrom;

TDN_EXPORT HRESULT APIENTRY OpenAdapter(D3DDDIARG_OPENADAPTER* args) { return simgpu::OpenAdapter9(args, LoadedFrom()); }

TDN_EXPORT HRESULT APIENTRY QopQueryAdapters9(void* record) { return simgpu::QopQueryAdapters9(record); }

TDN_EXPORT HRESULT APIENTRY QopOpenAdapters9(void* request) { return simgpu::QopOpenAdapters9(request, LoadedFrom()); }

TDN_EXPORT HRESULT APIENTRY QdxInitQopAdapterServices(void* handle, void* record) {
    return simgpu::QdxInitQopAdapterServices(handle, record, LoadedFrom());
}

TDN_EXPORT BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
