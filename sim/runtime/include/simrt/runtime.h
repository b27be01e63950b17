// The simulated Direct3D 10/11 runtime: loads a user-mode driver by name, opens its adapter
// with the runtime's adapter callbacks, creates a device in memory of its own with the
// runtime's device, core-layer and DXGI callbacks, and from then on reaches the driver only
// through the tables that CreateDevice filled. Everything the driver asks of the runtime is
// served and recorded.
//
// Adapter callbacks:
// - pfnQueryAdapterInfoCb: gdi32's D3DKMTQueryAdapterInfo (driver-private type) on the
//   adapter opened from the display name; E_FAIL when gdi32 has no such thunk or the adapter
//   cannot be opened.
// - pfnGetMultisampleMethodListCb: 1 and 4 samples, one quality level each.
// - pfnQueryAdapterInfoCb2: driver-private queries as above; registry queries of the driver
//   key (adapter key), the service key or the driver paths, with the published status rules:
//   SUCCESS with the value in the output area and OutputValueSize its size; BUFFER_OVERFLOW
//   (callback S_OK) with OutputValueSize the size needed when the output area
//   (PrivateDriverDataSize less the record header) is short; FAIL (callback E_FAIL) when the
//   key or value is missing or of another type. A ValueName "A\B\Name" reads Name under the
//   subkey A\B. A record shorter than D3DDDI_QUERYREGISTRY_INFO is refused with E_INVALIDARG.
// Device callbacks: as many kernel-thunk, core-layer and DXGI entries as a runtime of the
// device interface offers (simgpu::RuntimeCallbackCounts), the rest null:
// - pfnAllocateCb gives each allocation a handle (and the resource a kernel handle),
//   pfnDeallocateCb releases listed handles (or every allocation of hResource when the list is
//   empty); unknown handles are refused with E_INVALIDARG.
// - pfnEscapeCb: gdi32's D3DKMTEscape on the opened adapter (E_FAIL without it).
// - pfnSetErrorCb records the error; the DXGI pfnPresentCb counts presented frames.
// - Synchronisation objects (entries 16-19, and 24-26 unless switched off): the kernel-mode
//   driver's, through gdi32's thunks on a kernel device of the display's adapter (E_FAIL
//   without gdi32); waits block until the kernel object is ready.
// - pfnCreateContextCb gives each context a handle and keeps its private data (Contexts());
//   pfnDestroyContextCb ends a live one and refuses any other handle with E_INVALIDARG.
// - Callbacks that would have to return objects (lock, overlays) answer E_NOTIMPL;
//   the others S_OK. All are recorded.
#pragma once

#include "ddi/d3d10umddi.h"

#include <cstdint>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace simrt {

struct RuntimeOptions {
    // The module under test: a file name searched by the loader, or a Windows path.
    std::string module = "zuvtdn64.dll";
    // When set, the adapter is opened through this entry instead of a loaded module.
    std::function<HRESULT(D3D10DDIARG_OPENADAPTER*)> openAdapter;
    bool secondForm = true;                // OpenAdapter10_2 (five adapter entries)
    UINT adapterInterface = 0x000B0009;    // D3D10DDIARG_OPENADAPTER::Interface
    UINT adapterVersion = 9;
    UINT deviceInterface = 0x000B0009;     // D3D10DDIARG_CREATEDEVICE::Interface (11.0)
    UINT deviceVersion = 9;
    UINT createFlags = 0;
    // The device and DXGI tables hold kTableSentinel in every entry before CreateDevice.
    bool sentinelTables = true;
    // As the runtime of an 11.x device does, CreateDevice first asks the adapter's threading
    // capabilities (GetCaps D3D11DDICAPS_THREADING); its answer is ThreadingCaps().
    bool threadingCapsFirst = true;
    std::u16string displayName = u"\\\\.\\DISPLAY1";
    std::u16string driverKey;              // empty: Machine::DriverKey()
    std::u16string serviceKey = u"SYSTEM\\CurrentControlSet\\Services\\zuvkmd";
    // The second-generation synchronisation callbacks (entries 24-26) are offered, where the
    // device interface has those entries (11.1 on).
    bool sync2Callbacks = true;
    // Entry 49 answers a non-empty buffer too small for the present data with the kernel's
    // 0xC0000206 (and the size needed) instead of S_OK and the size.
    bool presentDataTooSmallStatus = false;
    // The u32 at byte 64 of the present context of every flip present: 1, the runtime lets the
    // driver show the flip later, from another thread; 0, the flip is to be shown within the
    // call. Negative: the context stays as SetPresentContextWord left it.
    int flipContextQueueable = -1;
};

// One callback the driver made.
struct CallbackRecord {
    std::string name;   // "AllocateCb", "SetErrorCb", "DxgiPresentCb", "QueryAdapterInfoCb2" ...
    DWORD thread = 0;
    HRESULT result = S_OK;
    uint64_t value = 0; // handles, sizes or the error code, by callback
    // Kernel-thunk entries served without work of their own, and the DXGI entries past the
    // present: the device handle they were given and the bytes of their argument record.
    HANDLE handle = nullptr;
    std::vector<uint8_t> args;
};

// One pfnAllocateCb request as the driver made it: the resource's private data and, in order,
// each allocation-information record's private data, display source and primary flag.
struct AllocateRecord {
    HANDLE resource = nullptr;
    std::vector<uint8_t> resourceData;
    struct Info {
        std::vector<uint8_t> privateData;
        UINT vidPnSourceId = 0;
        bool primary = false;
    };
    std::vector<Info> infos;
};

// One context a driver made through pfnCreateContextCb: the handle given, the node asked for,
// the private data it came with, the thread, and whether it is still alive.
struct ContextRecord {
    D3DKMT_HANDLE handle = 0;
    UINT node = 0;
    std::vector<uint8_t> privateData;
    DWORD thread = 0;
    bool live = true;
};

// A driver object and the runtime's handle for it.
template <typename H, typename HRT>
struct DriverObject {
    H handle{};
    HRT rt{};
    HRESULT hr = E_FAIL;  // the creation's result: S_OK, or the first error it reported
    UINT dimension = 0;   // resources: D3D10DDIRESOURCE_TYPE
    explicit operator bool() const { return handle.pDrvPrivate && SUCCEEDED(hr); }
};
using Resource = DriverObject<D3D10DDI_HRESOURCE, D3D10DDI_HRTRESOURCE>;
using RenderTargetView = DriverObject<D3D10DDI_HRENDERTARGETVIEW, D3D10DDI_HRTRENDERTARGETVIEW>;
using ShaderResourceView = DriverObject<D3D10DDI_HSHADERRESOURCEVIEW, D3D10DDI_HRTSHADERRESOURCEVIEW>;
// A view of any kind: its handles are those of the kind's entries (one pointer each).
struct AnyViewHandle {
    void* pDrvPrivate;
};
struct AnyRtViewHandle {
    void* handle;
};
struct View : DriverObject<AnyViewHandle, AnyRtViewHandle> {
    UINT kind = 0;
};
// What a view is made of, laid out by CreateView in the form of the device's interface: the kind
// (1 render target, 2 shader resource, 3 depth stencil, 4 unordered access), the format, the
// dimension (D3D10DDIRESOURCE_TYPE, 6 the extended buffer) and the words of the dimension's
// record in order; the 11.x depth-stencil forms put `flags` before them.
struct ViewArgs {
    UINT kind = 1;
    DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
    UINT dimension = D3D10DDIRESOURCE_TEXTURE2D;
    UINT words[5] = {};
    UINT flags = 0;
};
using Shader = DriverObject<D3D10DDI_HSHADER, D3D10DDI_HRTSHADER>;
using ElementLayout = DriverObject<D3D10DDI_HELEMENTLAYOUT, D3D10DDI_HRTELEMENTLAYOUT>;
using Query = DriverObject<D3D10DDI_HQUERY, D3D10DDI_HRTQUERY>;
// A state object: its handles are those of the kind's entries (one pointer each).
enum class StateKind { Blend, Rasterizer, DepthStencil, Sampler };
struct StateObject : DriverObject<AnyViewHandle, AnyRtViewHandle> {
    StateKind kind = StateKind::Blend;
};

// What every entry of the device and DXGI tables holds before the driver fills them: an
// address no code lives at, so that calling an entry the driver left unfilled faults at once.
constexpr uintptr_t kTableSentinel = 0x5E5E5E5E5E5E5E5Eull;
inline bool IsTableSentinel(const void* entry) { return reinterpret_cast<uintptr_t>(entry) == kTableSentinel; }

class Runtime {
  public:
    explicit Runtime(RuntimeOptions options = RuntimeOptions());
    // Closes what is still open, in order: device, adapter (once more after a failed close),
    // module (kept loaded while the adapter stays open).
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The steps, in order. Each returns the HRESULT of the step.
    HRESULT LoadModule();  // LoadLibraryA + GetProcAddress of OpenAdapter10 / OpenAdapter10_2
    HRESULT OpenAdapter();
    HRESULT CreateDevice();  // CalcPrivateDeviceSize, the device memory, CreateDevice
    HRESULT DestroyDevice();
    HRESULT CloseAdapter();
    HRESULT FreeModule();  // E_FAIL, and the module stays loaded, while the adapter is open
    // LoadModule (unless an open entry is given), OpenAdapter, CreateDevice.
    HRESULT Start();

    // The tables the driver filled (zero before CreateDevice, zero again after a failed one).
    // The device table has room for the largest form; entries past the interface's form keep
    // the sentinel.
    const D3D11DDI_DEVICEFUNCS& Funcs() const { return *reinterpret_cast<const D3D11DDI_DEVICEFUNCS*>(deviceFuncs_); }
    const DXGI1_1_DDI_BASE_FUNCTIONS& Dxgi() const { return dxgiFuncs_.base; }
    // One entry of the device table (176 slots) or of the DXGI table (22 slots) as it stands;
    // null past the end.
    const void* DeviceFuncEntry(unsigned slot) const;
    const void* DxgiEntry(unsigned slot) const;
    const D3D10_2DDI_ADAPTERFUNCS& AdapterFuncs() const { return adapterFuncs_; }
    // The threading capabilities the adapter answered before CreateDevice (0 when not asked).
    UINT ThreadingCaps() const { return threadingCaps_; }
    const D3D10DDIARG_OPENADAPTER& OpenArgs() const { return openArgs_; }
    D3D10DDI_HDEVICE Device() const { return hDevice_; }
    DXGI_DDI_HDEVICE DxgiDevice() const { return DXGI_DDI_HDEVICE(hDevice_.pDrvPrivate); }
    HMODULE Module() const { return module_; }
    // The adapter callbacks handed to the driver (tests call them as a driver would).
    const D3DDDI_ADAPTERCALLBACKS& AdapterCallbacks() const { return adapterCallbacks_; }
    HANDLE RuntimeAdapterHandle() const { return openArgs_.hRTAdapter.handle; }
    // The device callbacks handed to the driver, and the runtime's device handle.
    const D3DDDI_DEVICECALLBACKS& DeviceCallbacks() const { return kt_; }
    HANDLE RuntimeDeviceHandle() const { return const_cast<DeviceObject*>(&deviceRecord_); }
    // The DXGI callbacks handed to the driver.
    const DXGI_DDI_BASE_CALLBACKS& DxgiCallbacks() const { return dxgiCallbacks_; }
    // The runtime's own device object (what hRTDevice points at) holds the device's context
    // handle as a u32 at bytes 72, 96 and 112, where the runtimes of the different interfaces
    // keep it.
    static constexpr UINT kContextHandle = 0x40000C01;

    // Objects: the runtime asks the driver's CalcPrivate*Size, allocates that memory and
    // calls the create entry. Errors reported during the call become the object's hr.
    Resource CreateResource(const D3D11DDIARG_CREATERESOURCE& args);
    // samples: SampleDesc.Count (quality 0).
    Resource CreateTexture2D(UINT width, UINT height, DXGI_FORMAT format, UINT bind, const void* initial = nullptr,
                             UINT usage = D3D10_DDI_USAGE_DEFAULT, UINT mapFlags = 0, UINT samples = 1);
    Resource CreateBuffer(UINT bytes, UINT bind, const void* initial = nullptr, UINT usage = D3D10_DDI_USAGE_DEFAULT,
                          UINT mapFlags = 0);
    void DestroyResource(Resource& r);
    RenderTargetView CreateRenderTargetView(const Resource& r, DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN);
    void DestroyRenderTargetView(RenderTargetView& v);
    ShaderResourceView CreateShaderResourceView(const Resource& r, DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN);
    void DestroyShaderResourceView(ShaderResourceView& v);
    // A view of any kind and dimension in the record form of the device's interface (render
    // targets 10.0 and 2.0, shader resources 10.0, 10.1, 11.0 and 2.0, depth stencils 10.0 and
    // 11.0, unordered access 11.0 and 2.0); an unknown kind gives an empty view.
    View CreateView(const Resource& r, const ViewArgs& args);
    void DestroyView(View& v);
    Shader CreateVertexShader();
    Shader CreatePixelShader();
    void DestroyShader(Shader& s);
    ElementLayout CreateElementLayout();  // position, texcoord and colour of simgpu::Vertex
    void DestroyElementLayout(ElementLayout& l);
    Query CreateQuery(D3D10DDI_QUERY type);
    void DestroyQuery(Query& q);
    // A state object of plain settings (blending off, solid fill without culling, depth test
    // off, point sampling with clamped addresses) in the description form of the device's
    // interface: blend 10.0, 10.1 (10.1 and 11.0) or 11.1; rasterizer 10.0, 11.1 or WDDM 2.0.
    StateObject CreateState(StateKind kind);
    void DestroyState(StateObject& s);
    // Render targets 0 to count - 1 (null entries: none), through the interface's form.
    void SetRenderTargets(const RenderTargetView* const* views, UINT count);
    // Render target 0 (null: none), through the SetRenderTargets form of the interface.
    void SetRenderTarget(const RenderTargetView* v);
    // DXGI present of subresource 0 of a resource.
    HRESULT Present(const Resource& surface);
    // DXGI flip present of subresource 0 of a primary, as a full-screen swap chain presents.
    HRESULT PresentFlip(const Resource& surface);
    // The runtime's present context that Present hands over (kPresentContextBytes, zero at
    // the start): its u32 words are set and read by byte offset (offsets past the end ignored,
    // read as 0); the contexts the DXGI present callback was given, in order.
    static constexpr size_t kPresentContextBytes = 1536;
    void SetPresentContextWord(UINT offset, UINT value);
    UINT PresentContextWord(UINT offset) const;
    const void* PresentContext() const { return dxgiContext_; }
    std::vector<const void*> PresentContextsReceived() const;
    // The private driver data of every DXGI present callback, in order (empty: none given).
    std::vector<std::vector<uint8_t>> PresentPrivateDataReceived() const;
    // Runs work on the device and answers the first error the driver reported meanwhile.
    HRESULT Step(const std::function<void()>& work);

    // Observation
    std::vector<CallbackRecord> Callbacks() const;
    unsigned CallbackCount(const std::string& name) const;
    std::vector<HRESULT> Errors() const;  // every pfnSetErrorCb, in order
    unsigned FramesPresented() const;     // DXGI pfnPresentCb calls that succeeded
    size_t LiveAllocations() const;       // allocations not released
    std::vector<AllocateRecord> AllocateRequests() const;  // every pfnAllocateCb request, in order
    std::vector<ContextRecord> Contexts() const;            // every context made, in order
    // Two threads were inside the device callbacks at once (the synchronisation waits and
    // signals, which may block, aside).
    bool CallbacksOverlapped() const;
    // The present data that kernel-thunk entry 49 serves for a live allocation; false when the
    // runtime made no allocation of that handle.
    bool SetPresentPrivateData(D3DKMT_HANDLE allocation, const void* data, size_t size);
    // Live allocations whose release the driver never asked for (a release the runtime
    // refused by an injected failure is not the driver's).
    size_t UnreleasedAllocations() const;
    // The next `count` calls of a callback ("AllocateCb", "DxgiPresentCb" ...), after `skip`
    // that run normally, answer hr without doing anything: a rule of the machine's failure
    // switch for the point "rt:pfn<name>" (win32/failpoints.h), which every runtime of the
    // process serves until the next simrt::Machine.
    void FailCallback(const std::string& name, unsigned skip = 0, unsigned count = 1, HRESULT hr = E_FAIL);
    // The next call of a callback (by its recorded name) stops on entry, before it is served
    // or recorded, until ReleaseCallback; a held call does not count as inside the callbacks.
    // WaitUntilHeld answers whether a call is held, waiting up to `milliseconds` for one.
    void HoldCallback(const std::string& name);
    bool WaitUntilHeld(unsigned milliseconds);
    void ReleaseCallback();

    struct Impl;

  private:
    struct Record {  // what the runtime's handles point at
        uint32_t magic;
        Runtime* runtime;
    };

    // A DXGI present of subresource 0: a flip (interval one) or a blit (immediate).
    HRESULT PresentAs(const Resource& surface, bool flip);
    void FillLaterCallbacks();
    void FillSentinel();
    void* NewObjectMemory(SIZE_T size);
    void FreeObjectMemory(void* memory);
    void* NewRuntimeHandle();

    RuntimeOptions options_;
    UINT threadingCaps_ = 0;
    HMODULE module_ = nullptr;
    PFND3D10DDI_OPENADAPTER open10_ = nullptr;
    PFND3D10DDI_OPENADAPTER open10_2_ = nullptr;
    struct DeviceObject {  // the runtime's device object: the record, then its fields
        Record head;
        uint8_t fields[104];
    };
    static_assert(sizeof(DeviceObject) == 120, "room for the context handle at byte 112");
    Record adapterRecord_{};
    DeviceObject deviceRecord_{};
    Record coreRecord_{};
    D3DDDI_ADAPTERCALLBACKS adapterCallbacks_{};
    D3D10_2DDI_ADAPTERFUNCS adapterFuncs_{};
    D3D10DDIARG_OPENADAPTER openArgs_{};
    bool adapterOpen_ = false;
    D3DDDI_DEVICECALLBACKS kt_{};
    void* core_[D3DDDI_CORELAYER_CALLBACKS_MAX] = {};
    DXGI_DDI_BASE_CALLBACKS dxgiCallbacks_{};
    void* deviceFuncs_[176] = {};
    union DxgiTable {
        DXGI1_1_DDI_BASE_FUNCTIONS base;
        void* slots[22];
    } dxgiFuncs_{};
    PFND3D10DDI_RETRIEVESUBOBJECT retrieveSubObject_ = nullptr;
    std::unique_ptr<uint8_t[]> deviceMemory_;
    D3D10DDI_HDEVICE hDevice_{};
    alignas(8) uint8_t dxgiContext_[kPresentContextBytes] = {};  // the present context Present hands over

    std::unique_ptr<Impl> impl_;
};

}  // namespace simrt
