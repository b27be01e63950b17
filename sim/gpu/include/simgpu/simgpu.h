// The simulated single-GPU Direct3D 10/11 driver: control and observation.
//
// libsimgpu holds the whole driver; the driver files (zuvuxp64.dll, zuvdxx64.dll,
// qelxx64.dll) are thin libraries whose OpenAdapter10 / OpenAdapter10_2 exports forward here
// with the Windows path they were loaded from. The path chooses the GPU
// (SetGpuForModulePath, default GPU 0). Adapters and devices keep their own state; what is
// global is the machine's GPUs (executors, scanouts), the settings below and the call log.
//
// What the driver does with the work it is given (on real bytes, per GPU):
// - Resources are byte arrays, one per subresource (mip-major within each array slice:
//   subresource = mip + slice * MipLevels), rows of Width x texel size bytes, tightly
//   packed. Buffers are one row of Width bytes. Initial data is copied in at creation.
// - ClearRenderTargetView fills the view's subresource with the encoded colour.
// - ResourceCopy copies every subresource (both resources must have the same format size and
//   subresource sizes); ResourceCopyRegion copies a box, clipped to both resources.
// - (DefaultConstantBuffer)UpdateSubresourceUP writes a box (clipped) from the caller's
//   memory; Map gives the subresource's bytes (RowPitch = row bytes, DepthPitch = slice
//   bytes), Unmap ends the access.
// - Draw / DrawIndexed / DrawInstanced / DrawIndexedInstanced rasterise triangle lists and
//   strips from vertex buffer slot 0 in the layout of `Vertex` (the element layout and the
//   shaders are accepted and ignored) into render target 0 through viewport 0 (the whole
//   target when none is set). A pixel is covered when its centre lies inside the triangle;
//   pixel centres exactly on an edge belong to the triangle only for top and left edges, so
//   triangles sharing an edge cover each pixel once. Attributes are interpolated linearly.
//   The written value is
//       out = colour * texel + constant
//   per component, where colour is the interpolated vertex colour, texel the nearest texel
//   of pixel-shader resource slot 0 at the interpolated texcoord ((1,1,1,1) when nothing is
//   bound; coordinates clamp to the edge texels) and constant the first float4 of
//   pixel-shader constant buffer slot 0 ((0,0,0,0) when nothing is bound). UNORM targets
//   clamp to [0,1] and round to nearest. Formats written and read:
//   R8G8B8A8_UNORM(_SRGB), B8G8R8A8_UNORM, B8G8R8X8_UNORM, R32G32B32A32_FLOAT,
//   R16G16B16A16_UNORM, R32_FLOAT, R8_UNORM (missing channels read as 0, alpha as 1).
// - Occlusion queries count the pixels written between their begin and end; event queries
//   answer TRUE.
// - DXGI Present records the presented subresource as the GPU's scanout and calls the
//   runtime's DXGI pfnPresentCb; Blt copies with nearest scaling and format conversion;
//   RotateResourceIdentities rotates the contents of the listed resources.
// - Resource creation and destruction call the runtime's pfnAllocateCb / pfnDeallocateCb.
// Every call is logged; invalid handles, indices and sizes are refused (E_INVALIDARG, or
// through the runtime's pfnSetErrorCb for entries that return nothing) and logged.
#pragma once

#include "ddi/d3d10umddi.h"
#include "simgpu/api.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace simgpu {

constexpr unsigned kMaxGpus = 8;
constexpr int kAnyGpu = -1;

// The one vertex layout the driver reads (32 bytes): position in clip space, texcoord,
// colour.
struct Vertex {
    float x, y;
    float u, v;
    float r, g, b, a;
};
static_assert(sizeof(Vertex) == 32, "fixed layout");

// Back to the defaults: every path on GPU 0, the default supported versions and caps, no
// failures, empty log, empty scanouts, inline executors. Live adapters and devices stay.
SIMGPU_API void Reset();

// ---------------------------------------------------------------------------------------
// Which GPU a driver file serves
// ---------------------------------------------------------------------------------------
// Paths are Windows paths compared ignoring case ("C:\Windows\System32\zuvuxp64.dll").
SIMGPU_API void SetGpuForModulePath(const std::string& windowsPath, unsigned gpu);
SIMGPU_API unsigned GpuForModulePath(const std::string& windowsPath);

// The driver's adapter-open entries, as the driver files call them. Tests may call them
// directly to open an adapter on a GPU without loading a file.
SIMGPU_API HRESULT OpenAdapter10(D3D10DDIARG_OPENADAPTER* args, const std::string& modulePath);
SIMGPU_API HRESULT OpenAdapter10_2(D3D10DDIARG_OPENADAPTER* args, const std::string& modulePath);

// ---------------------------------------------------------------------------------------
// Adapter answers
// ---------------------------------------------------------------------------------------
// GetSupportedVersions entries: interface in the upper 32 bits, build in the lower.
// Default: 10.0, 10.1 and 11.0 (0xA0001, 0xA0002, 0xB0009, 0xB000A, 0xB000B). CreateDevice
// accepts an interface that is listed and that the driver implements (10.0, 10.1 and 11.0:
// device tables of 101, 103 and 150 entries, DXGI 1.0 or 1.1 tables); others E_NOTIMPL.
SIMGPU_API void SetSupportedVersions(const std::vector<UINT64>& versions);
SIMGPU_API std::vector<UINT64> SupportedVersions();
// GetCaps answers per capability type: the bytes copied to pData (the caller's DataSize must
// hold them). Defaults: threading (128) {0}, shader (129) {0}, 3D pipeline (130) the 10.0,
// 10.1 and 11.0 levels. A type without an answer is refused with E_INVALIDARG.
SIMGPU_API void SetCaps(UINT type, const std::vector<uint8_t>& bytes);
SIMGPU_API void ClearCaps(UINT type);
// The size the adapter asks for its devices (CalcPrivateDeviceSize).
constexpr SIZE_T kDeviceSize = 64;
constexpr SIZE_T kObjectSize = 16;  // every other CalcPrivate*Size

// ---------------------------------------------------------------------------------------
// Failures
// ---------------------------------------------------------------------------------------
// The next `count` calls of `function` (its name as logged: "CreateDevice", "Draw",
// "Present", "OpenAdapter10" ...) on `gpu`, after `skip` calls that run normally, fail: an
// entry that returns an HRESULT returns `hr`; a size query returns 0; an entry that returns
// nothing reports `hr` through the runtime's pfnSetErrorCb and does nothing else, but a destroy
// entry (DestroyResource, DestroyShader, DestroyDevice ...) reports `hr` and still destroys its
// object, whose memory the caller frees after the call. Each rule is
// one of the machine's failure switch for the point "gpu:<function>" (win32/failpoints.h),
// scoped to the GPU.
SIMGPU_API void FailCall(const std::string& function, unsigned skip = 0, unsigned count = 1, int gpu = kAnyGpu,
              HRESULT hr = E_FAIL);
SIMGPU_API void ClearFailures();

// ---------------------------------------------------------------------------------------
// The call log
// ---------------------------------------------------------------------------------------
struct SIMGPU_API Call {
    uint64_t seq = 0;      // order over all GPUs
    unsigned gpu = 0;
    std::string function;  // entry name without "pfn": "CreateResource", "Present"
    std::vector<std::pair<std::string, uint64_t>> args;  // the arguments that matter
    DWORD thread = 0;      // GetCurrentThreadId of the caller
    HRESULT result = S_OK; // the result returned or reported (E_INVALIDARG for refused calls)
    bool injected = false; // failed by FailCall
    std::vector<uint8_t> data;  // bytes the call was given: a description or an array

    bool Has(const std::string& name) const;
    uint64_t Arg(const std::string& name) const;  // 0 when absent
};
// Argument names used: "device", "adapter" (object ids), "resource", "dst", "src", "view",
// "subresource", "dstSubresource", "srcSubresource", "width", "height", "depth", "format",
// "bind", "usage", "mips", "slices", "start", "count", "vertices", "indices", "instances",
// "stride", "offset", "bytes", "slot", "size", "type", "interface", "version", "flags",
// "mapType", "pixels", "mip" (a view's mip slice), "box" (a region or update given a box),
// "copyFlags" (the 11.1 copy and update forms), "handleType" and "object" (discards).
SIMGPU_API std::vector<Call> Log();
SIMGPU_API std::vector<Call> Log(unsigned gpu);
SIMGPU_API void ClearLog();
SIMGPU_API unsigned CallCount(const std::string& function, int gpu = kAnyGpu);
SIMGPU_API std::map<std::string, unsigned> CallCounts(unsigned gpu);

// ---------------------------------------------------------------------------------------
// Observation of the driver's objects
// ---------------------------------------------------------------------------------------
struct ResourceInfo {
    uint64_t id = 0;  // per GPU, from 1, in creation order; an opened resource has its own id
    unsigned gpu = 0;
    uint64_t device = 0;
    UINT dimension = 0;
    DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
    UINT width = 0, height = 0, depth = 0;
    UINT mipLevels = 0, arraySize = 0;
    UINT bind = 0, usage = 0;
    UINT subresources = 0;
    D3DKMT_HANDLE allocation = 0;  // from the runtime's pfnAllocateCb
};
SIMGPU_API std::vector<ResourceInfo> Resources(unsigned gpu);  // live, by id
// A copy of one subresource's bytes; empty when the resource or subresource does not exist.
SIMGPU_API std::vector<uint8_t> ResourceBytes(unsigned gpu, uint64_t id, UINT subresource = 0);
SIMGPU_API unsigned LiveAdapters();
// Live adapters that nobody tried to close: an adapter whose CloseAdapter failed on purpose
// (FailCall) stays open, but is not the caller's leak.
SIMGPU_API unsigned UnclosedAdapters();
SIMGPU_API unsigned LiveDevices();

// What a GPU shows: the bytes of the last subresource presented on it.
struct Frame {
    unsigned gpu = 0;
    UINT width = 0, height = 0;
    DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
    UINT rowPitch = 0;
    std::vector<uint8_t> bytes;
    uint64_t resource = 0;      // id of the presented resource
    unsigned presents = 0;      // presents on this GPU since Reset
    uint64_t presentSeq = 0;    // order over all GPUs (0: nothing presented)
};
SIMGPU_API Frame Scanout(unsigned gpu);
// The most recent present over all GPUs (presentSeq 0 when none).
SIMGPU_API Frame LastScanout();
// Texels of a frame or a subresource as RGBA8 (width x height x 4 bytes; empty for a format
// the driver does not read).
SIMGPU_API std::vector<uint8_t> ToRgba8(DXGI_FORMAT format, UINT width, UINT height, const std::vector<uint8_t>& bytes);
// Texel size in bytes of a format the driver knows; 0 otherwise. DXGI_FORMAT_UNKNOWN is 1
// (buffers).
SIMGPU_API UINT FormatSize(DXGI_FORMAT format);

// ---------------------------------------------------------------------------------------
// GPU timelines
// ---------------------------------------------------------------------------------------
// Work that a device submits (clears, copies, updates, draws, presents) runs through its
// GPU's executor. The default runs all work at once on the submitting thread.
class SIMGPU_API Executor {
  public:
    virtual ~Executor() = default;
    virtual void Submit(const char* what, std::function<void()> work) = 0;
    // Returns when everything submitted so far has run.
    virtual void WaitIdle() = 0;
};
SIMGPU_API void SetExecutor(unsigned gpu, std::shared_ptr<Executor> executor);  // null: the inline one

}  // namespace simgpu
