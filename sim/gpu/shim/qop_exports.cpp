// The cross-adapter exports of a driver file of the simulated GPU, forwarding to libsimgpu.
#include "simgpu/qop.h"
#include "module_path.h"

using simgpu_shim::LoadedFrom;

TDN_EXPORT UINT APIENTRY QdxInitQopServices(void* handle, void* record) {
    return simgpu::QdxInitQopServices(handle, record);
}

TDN_EXPORT HRESULT APIENTRY QopQueryAdapters10(void* openInfo) { return simgpu::QopQueryAdapters10(openInfo); }

TDN_EXPORT HRESULT APIENTRY QopOpenAdapters10(void* record) { return simgpu::QopOpenAdapters10(record, LoadedFrom()); }

TDN_EXPORT UINT APIENTRY QdxQueryTlsLookupTable(void* record) { return simgpu::QdxQueryTlsLookupTable(record); }
