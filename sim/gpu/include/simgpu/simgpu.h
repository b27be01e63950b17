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
//   shaders are accepted and ignored) into every bound render target through viewport 0 (the
//   whole of the first bound target when none is set). A sample is covered when its position
//   lies inside the triangle; positions exactly on an edge belong to the triangle only for
//   top and left edges, so triangles sharing an edge cover each sample once. One-sample
//   targets have their sample at the pixel centre; targets of 2 samples at (0.75, 0.75) and
//   (0.25, 0.25) of the pixel, of 4 samples at (0.375, 0.125), (0.875, 0.375),
//   (0.125, 0.625) and (0.625, 0.875). Attributes are interpolated linearly to each sample.
//   The value shaded is
//       out = colour * texel + constant
//   per component, and target slot k receives it with its channels rotated by k (channel c
//   of the target gets component (c + k) mod 4), where colour is the interpolated vertex colour, texel the nearest texel
//   of pixel-shader resource slot 0 at the interpolated texcoord ((1,1,1,1) when nothing is
//   bound; coordinates clamp to the edge texels) and constant the first float4 of
//   pixel-shader constant buffer slot 0 ((0,0,0,0) when nothing is bound). UNORM targets
//   clamp to [0,1] and round to nearest. Formats written and read:
//   R8G8B8A8_UNORM(_SRGB), B8G8R8A8_UNORM, B8G8R8X8_UNORM, R32G32B32A32_FLOAT,
//   R16G16B16A16_UNORM, R32_FLOAT, R8_UNORM (missing channels read as 0, alpha as 1).
// - Multisampled textures (2D, one mip level, SampleDesc.Count 2 or 4, a format draws write)
//   keep each texel's samples side by side (RowPitch = Width x texel size x samples); clears
//   fill every sample, copies need equal sample counts, a texture bound for reading is read at
//   its first sample. ResourceResolveSubresource writes into a one-sample subresource of the
//   same size the average of each texel's samples, in the format given (which both formats'
//   texel size must match).
// - Occlusion queries count the samples written (of the first bound target) between their
//   begin and end; event queries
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
// Core-layer requests
// ---------------------------------------------------------------------------------------
// The next draw on `gpu` first calls the runtime's core-layer entry `entry` `times` times from
// inside the draw, as a driver does when it needs state sent again: (start, count) for the
// ranged state refreshes, the handle alone for the others, `start` as the HRESULT for entry 0
// (pfnSetErrorCb). Each call is logged as "CoreLayerRequest" ("slot", "start", "count"), with
// E_NOTIMPL when the table lacks the entry. Reset drops requests not yet made.
SIMGPU_API void RequestCoreLayerCallback(unsigned gpu, UINT entry, UINT start = 0, UINT count = 0,
                                         unsigned times = 1);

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
// "copyFlags" (the 11.1 copy and update forms), "handleType" and "object" (discards); the
// overlay presents: "planes", "source", "interval", "rects", "context", "contextSum", "entries",
// "entryRects".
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
// The private data the driver gave its allocation callback for a live resource (empty when it
// does not exist): u32 +0 its size, +4 the driver's tag, +8 the GPU, u64 +16 the resource id
// (the words OpenResource finds the resource by, at the start or behind a 64-byte header
// whose +60 has bit 0); u16 +102 flags (0); u32 +136 the subresource count, +140 the checksum
// (the 32-bit sum of i XOR word i with this word 0), +144 bit 22 for a shared resource, +176
// the offset of a 40-byte block {+8 u64 resource id, +16 u64 bytes, +32 u32 GPU}, +200 bit 0
// (every subresource in this allocation) and bit 5 (a buffer), +208 {flags, buffer width,
// sample count, array size, mip levels}, +228 one 288-byte record per subresource {+0 bit 0
// primary, +8 kind 1 buffer 2 texture 3 volume, +12 the Direct3D 9 code of the format (0 for
// none), +16 width, +20 height, +24 depth}.
//
// Another GPU's resource may be opened (its bytes are the kernel's shared allocation).
// MapFlags D3D10_DDI_MAP_FLAG_DONOTWAIT and ResourceIsStagingBusy follow the GPU's timeline:
// while work the GPU's devices submitted has not run, the map answers
// DXGI_DDI_ERR_WASSTILLDRAWING (logged with "busy" 1) and the test answers TRUE.
SIMGPU_API std::vector<uint8_t> AllocationData(unsigned gpu, uint64_t id);
// A copy of one subresource's bytes; empty when the resource or subresource does not exist.
SIMGPU_API std::vector<uint8_t> ResourceBytes(unsigned gpu, uint64_t id, UINT subresource = 0);
SIMGPU_API unsigned LiveAdapters();
// Live adapters that nobody tried to close: an adapter whose CloseAdapter failed on purpose
// (FailCall) stays open, but is not the caller's leak.
SIMGPU_API unsigned UnclosedAdapters();
SIMGPU_API unsigned LiveDevices();

// The multi-GPU status escape a driver sends to learn how its layer runs the application:
// code 0x8000103 in word 21 of a packet of `bytes` bytes (0xAB elsewhere), the request flag in
// word 52, sent at once through the escape callback of GPU g's first live device.
constexpr UINT kEscapeMgpuStatus = 0x8000103u;
struct StatusEscapeReply {
    bool sent = false;  // false: GPU g has no live device with an escape callback
    HRESULT result = E_FAIL;
    std::vector<uint8_t> packet;  // as the callback left it
};
SIMGPU_API StatusEscapeReply SendStatusEscape(unsigned gpu, UINT bytes, UINT requestFlag = 0);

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
    uint64_t shownAt = 0;       // start of the present on the GPU's timeline (0 without one), us
    unsigned tag = 0;           // the work tag of the present (SetWorkTag, simgpu/timeline.h)
};
SIMGPU_API Frame Scanout(unsigned gpu);
// The most recent present over all GPUs (presentSeq 0 when none).
SIMGPU_API Frame LastScanout();
// Every present's frame over all GPUs in present order, once the GPUs ran what they were
// given; kept only while switched on (off after Reset; switching off forgets them).
SIMGPU_API void KeepPresentedFrames(bool keep);
SIMGPU_API std::vector<Frame> PresentedFrames();
// Copies between GPUs: the cross-GPU service's transfers (qop.h) and copies whose source or
// destination is memory that another GPU reaches (an opened resource, or one made from another
// GPU's shared creation). Totals since Reset.
struct CrossGpuCopyTotals {
    uint64_t copies = 0;   // copies made
    uint64_t bytes = 0;    // bytes they moved
    uint64_t dropped = 0;  // copies dropped (DropCrossGpuCopies)
};
SIMGPU_API CrossGpuCopyTotals CrossGpuCopies();
// The next `count` copies between GPUs (added to any still due) do nothing and answer success, as
// a copy that was lost on its way; each is logged with "dropped" 1. Reset drops none.
SIMGPU_API void DropCrossGpuCopies(unsigned count);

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
