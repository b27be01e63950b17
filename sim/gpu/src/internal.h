// The internals of the simulated GPU driver: the machine-wide registry (settings, log,
// failures, GPUs), the driver's objects and the texel and raster helpers.
#pragma once

#include "simgpu/simgpu.h"

#include <array>
#include <atomic>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace simgpu::detail {

// On a timeline's thread, the operation it runs: its start and its costed end (0 elsewhere).
uint64_t CurrentOperationStart();
uint64_t CurrentOperationEnd();
// The work tag of the operation running (SetWorkTag at its submission), or the tag now off a
// timeline's thread.
unsigned CurrentOperationTag();
// True on a timeline's thread while it runs an operation.
bool OnTimeline();
// The running operation ends no earlier than this (a wait for a signal made later); nothing off
// a timeline's thread.
void OperationEndsNoEarlierThan(uint64_t microseconds);
// The CPU saw work of a GPU that ended at this time (an answered query): simulated time, when
// installed, stands there at least.
void CpuSawGpuTime(uint64_t microseconds);
// A copy between GPUs is about to be made: true when it is to be dropped instead (counted as
// dropped). A copy made is counted with its bytes.
bool CrossGpuCopyDropped();
void CountCrossGpuCopy(uint64_t bytes);
void ResetCrossGpuCopies();

// ---------------------------------------------------------------------------------------
// Names usable as template arguments (for entries that share one body)
// ---------------------------------------------------------------------------------------
template <size_t N>
struct Name {
    char text[N];
    constexpr Name(const char (&s)[N]) {
        for (size_t i = 0; i < N; ++i) text[i] = s[i];
    }
};

// ---------------------------------------------------------------------------------------
// Machine-wide registry
// ---------------------------------------------------------------------------------------
struct Adapter;
struct Resource;

struct Device;

struct GpuState {
    std::shared_ptr<Executor> executor;
    Frame scanout;
    unsigned presents = 0;
    uint64_t nextResourceId = 1;
};

struct Registry {
    std::mutex lock;
    uint64_t nextSeq = 1;
    uint64_t nextObjectId = 1;
    uint64_t nextPresentSeq = 1;
    std::vector<Call> log;
    std::map<std::string, unsigned> modulePaths;  // lower-case path -> GPU
    std::vector<UINT64> versions;
    std::map<UINT, std::vector<uint8_t>> caps;
    std::array<GpuState, kMaxGpus> gpus;
    std::map<std::pair<unsigned, uint64_t>, std::weak_ptr<Resource>> resources;
    unsigned liveAdapters = 0;
    std::set<const Adapter*> closeRefused;  // open adapters whose close failed on purpose
    unsigned liveDevices = 0;
    std::vector<Device*> devices;  // live Direct3D 10/11 devices, in creation order
    bool keepPresented = false;    // every present's frame is kept in `presented`
    std::vector<Frame> presented;

    Registry();
    void SetDefaults();
};
Registry& Reg();
// The Direct3D 9 side back to its defaults (Reset does it too).
void ResetD3d9();

// Shows bytes on a GPU's scanout as its next present (call with the registry's lock held).
void ShowOnScanout(Registry& reg, unsigned gpu, UINT width, UINT height, DXGI_FORMAT format, UINT rowPitch,
                   std::vector<uint8_t> bytes, uint64_t resource);

// The executor of a GPU (the inline one unless a test set another).
std::shared_ptr<Executor> ExecutorOf(unsigned gpu);
uint64_t NextObjectId();
uint64_t NextResourceId(unsigned gpu);

// A call entering and leaving its device (calls.cpp): the one-thread check and held calls.
void EnterDevice(unsigned gpu, uint64_t device, const std::string& function);
void LeaveDevice(uint64_t device);
void ResetCalls();
std::atomic<bool>& CallLogging();
bool PresentsWaitForScanout();

// One entry call: checks the failure rules when made and records the call when it ends.
class Entry {
  public:
    Entry(unsigned gpu, const char* function, std::initializer_list<std::pair<const char*, uint64_t>> args = {});
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    bool Injected() const { return call_.injected; }
    HRESULT InjectedResult() const { return injectedHr_; }
    void Add(const char* name, uint64_t value) { call_.args.emplace_back(name, value); }
    // Bytes the call was given (a description, an array), kept with the call.
    void AddData(const void* bytes, size_t size) {
        if (bytes && size) call_.data.assign(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + size);
    }
    HRESULT Result(HRESULT hr) {
        call_.result = hr;
        return hr;
    }

  private:
    Call call_;
    HRESULT injectedHr_ = S_OK;
    uint64_t device_ = 0;
};

// ---------------------------------------------------------------------------------------
// Driver objects
// ---------------------------------------------------------------------------------------
constexpr uint32_t kAdapterMagic = 0x41475053;  // "SPGA"
constexpr uint32_t kDeviceMagic = 0x44475053;   // "SPGD"
constexpr uint32_t kObjectMagic = 0x4F475053;   // "SPGO"
constexpr uint32_t kAllocationTag = 0x55504753; // "SGPU": allocation private data

enum class Kind : uint32_t {
    Resource = 1,
    ShaderResourceView,
    RenderTargetView,
    DepthStencilView,
    UnorderedAccessView,
    ElementLayout,
    BlendState,
    DepthStencilState,
    RasterizerState,
    Shader,
    Sampler,
    Query,
    CommandList,
};

struct Adapter {
    uint32_t magic = kAdapterMagic;
    unsigned gpu = 0;
    uint64_t id = 0;
    std::string modulePath;
    D3D10DDIARG_OPENADAPTER open{};
    const D3DDDI_ADAPTERCALLBACKS* callbacks = nullptr;
    bool secondForm = false;
};

// The private data the driver puts on each allocation (see simgpu.h, AllocationData): the
// words an opened resource finds its source by, and the description the layer reads.
namespace vendor_data {
constexpr UINT kSize = 0, kTag = 4, kGpu = 8, kResource = 16;
constexpr UINT kFlags102 = 102, kSubresources = 136, kChecksum = 140, kFlags2 = 144, kSubBlock = 176;
constexpr UINT kOpenFlags = 200, kDescription = 208, kRecords = 228, kRecordBytes = 288, kSubBlockBytes = 40;
}  // namespace vendor_data

struct Subresource {
    UINT width = 0, height = 0, depth = 0;
    UINT samples = 1;  // a texel holds this many samples, side by side
    UINT rowPitch = 0, slicePitch = 0;
    std::vector<uint8_t> bytes;
};

struct Storage {
    std::vector<Subresource> subs;
};

struct Device;

struct Resource {
    Device* device = nullptr;
    unsigned gpu = 0;
    uint64_t id = 0;
    UINT dimension = 0, usage = 0, bind = 0, mapFlags = 0, misc = 0;
    DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
    UINT width = 0, height = 0, depth = 0, mips = 1, slices = 1, byteStride = 0;
    UINT samples = 1;  // 1, 2 or 4
    bool primary = false;
    bool opened = false;
    std::shared_ptr<Storage> storage;
    D3DKMT_HANDLE allocation = 0;
    bool allocated = false;  // the runtime's allocation callback succeeded for it
    D3D10DDI_HRTRESOURCE rt{};
    std::vector<uint8_t> privateData;  // what the allocation callback was given
    D3DKMT_HANDLE secondAllocation = 0;      // with two allocations per resource
    std::vector<uint8_t> secondPrivateData;  // what the second allocation call was given
    bool driverMemory = false;         // the object memory is the driver's (cross-GPU creation)
};

struct View {
    Kind kind = Kind::ShaderResourceView;
    uint64_t id = 0;
    std::shared_ptr<Resource> resource;
    DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
    UINT mip = 0, firstSlice = 0, slices = 1;
    UINT firstElement = 0, elements = 0;
};

struct Query {
    D3D10DDI_QUERY type = D3D10DDI_QUERY_EVENT;
    bool active = false;
    bool ended = false;
    uint64_t pixels = 0;
    uint64_t timestamp = 0;
    // Whether the GPU's timeline has run the query's end (set by the end's work item).
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    // Where the end's operation ended on its timeline (written before `done`).
    std::shared_ptr<std::atomic<uint64_t>> endedAt = std::make_shared<std::atomic<uint64_t>>(0);
    // A timestamp's answer, in ticks of the GPU's timestamp frequency (written before `done`).
    std::shared_ptr<std::atomic<uint64_t>> ticks = std::make_shared<std::atomic<uint64_t>>(0);
};

// What the driver writes into the runtime's memory for every object: a check word, the
// object's kind and the object.
struct ObjectHeader {
    uint32_t magic;
    Kind kind;
    void* object;
};
static_assert(sizeof(ObjectHeader) <= kObjectSize, "fits the object memory");

struct Object {
    Kind kind;
    uint64_t id = 0;
    std::shared_ptr<View> view;          // views
    std::shared_ptr<Resource> resource;  // resources
    std::shared_ptr<Query> query;        // queries
    UINT tokens = 0;                     // shaders: length of the token stream
};

constexpr unsigned kSlots = 128;        // shader-resource slots
constexpr unsigned kBufferSlots = 32;   // vertex-buffer slots
constexpr unsigned kCbSlots = 15;       // constant-buffer slots
constexpr unsigned kTargets = 8;        // render targets
constexpr unsigned kViewports = 16;

struct Device {
    uint32_t magic = kDeviceMagic;
    unsigned gpu = 0;
    uint64_t id = 0;
    uint64_t adapter = 0;
    UINT interfaceVersion = 0;
    UINT version = 0;
    D3D10DDI_HRTDEVICE rtDevice{};
    D3D10DDI_HRTCORELAYER rtCoreLayer{};
    const D3DDDI_DEVICECALLBACKS* kt = nullptr;
    const D3D10DDI_CORELAYER_DEVICECALLBACKS* core = nullptr;
    const DXGI_DDI_BASE_CALLBACKS* dxgi = nullptr;
    void* memory = nullptr;  // hDrvDevice

    // Objects made on this device (owned through their headers). A free-threaded driver makes
    // and destroys them beside the rendering thread: the map is guarded by objectsLock.
    std::map<void*, std::unique_ptr<Object>> objects;
    std::mutex objectsLock;

    // Pipeline state
    std::array<std::shared_ptr<Resource>, kBufferSlots> vertexBuffers;
    std::array<UINT, kBufferSlots> strides{};
    std::array<UINT, kBufferSlots> offsets{};
    std::shared_ptr<Resource> indexBuffer;
    DXGI_FORMAT indexFormat = DXGI_FORMAT_UNKNOWN;
    UINT indexOffset = 0;
    D3D10_DDI_PRIMITIVE_TOPOLOGY topology = D3D10_DDI_PRIMITIVE_TOPOLOGY_UNDEFINED;
    std::array<std::shared_ptr<View>, kTargets> targets;
    std::array<std::shared_ptr<View>, kSlots> psViews;
    std::array<std::shared_ptr<Resource>, kCbSlots> psConstants;
    std::array<std::shared_ptr<Resource>, kCbSlots> vsConstants;
    std::array<D3D10_DDI_VIEWPORT, kViewports> viewports{};
    UINT viewportCount = 0;
    uint64_t timestamp = 0;

    bool IsEleven() const { return (interfaceVersion >> 16) >= 11; }
    void Error(HRESULT hr) const {
        if (core && core->pfnSetErrorCb) core->pfnSetErrorCb(rtCoreLayer, hr);
    }
};

// ---------------------------------------------------------------------------------------
// Texels and drawing
// ---------------------------------------------------------------------------------------
struct Float4 {
    float v[4];
};
bool CanRead(DXGI_FORMAT format);
bool CanWrite(DXGI_FORMAT format);
Float4 ReadTexel(DXGI_FORMAT format, const uint8_t* p);
void WriteTexel(DXGI_FORMAT format, const Float4& c, uint8_t* p);

// A snapshot of the state a draw reads; the draw runs later on the GPU's executor.
struct DrawState {
    std::shared_ptr<Resource> vertexBuffer;
    UINT stride = 0, offset = 0;
    std::shared_ptr<Resource> indexBuffer;
    DXGI_FORMAT indexFormat = DXGI_FORMAT_UNKNOWN;
    UINT indexOffset = 0;
    D3D10_DDI_PRIMITIVE_TOPOLOGY topology = D3D10_DDI_PRIMITIVE_TOPOLOGY_UNDEFINED;
    std::shared_ptr<View> target;                                // slot 0
    std::array<std::shared_ptr<View>, kTargets - 1> moreTargets;  // slots 1 on
    std::shared_ptr<View> texture;
    std::shared_ptr<Resource> constants;
    bool hasViewport = false;
    D3D10_DDI_VIEWPORT viewport{};
};
struct DrawCall {
    bool indexed = false;
    UINT count = 0;       // vertices or indices
    UINT start = 0;       // first vertex or index
    INT baseVertex = 0;   // indexed draws
};
struct DrawResult {
    uint64_t pixels = 0;
    unsigned skippedTriangles = 0;  // read outside the vertex or index buffer
};
DrawResult Rasterize(const DrawState& state, const DrawCall& call);

// Where each sample of a pixel lies, in 1/256 pixel from the pixel's top left corner, for the
// sample counts the driver takes (1, 2, 4); empty for another count.
struct SamplePosition {
    int x, y;
};
std::vector<SamplePosition> SamplePositions(UINT samples);
// Averages the samples of every texel of `src` into `dst` (same width, height and depth, one
// sample) in `format`.
void ResolveSamples(const Subresource& src, Subresource& dst, DXGI_FORMAT format);

// The core-layer requests queued for the device's GPU (RequestCoreLayerCallback), made now
// through the device's core-layer table, from inside the entry that runs them.
void RunCoreLayerRequests(const Device* dev);
void ClearCoreLayerRequests();

// The vendor callbacks' settings (vendor_callbacks.cpp): the private data GPU g's presents
// carry (empty: none), whether resources make a second allocation, and a present whose record
// did not come back as the driver gave it.
std::vector<uint8_t> PresentPrivateDataOf(unsigned gpu);
bool TwoAllocationsPerResource();
void NotePresentDataNotRestored();
// The allocations asked of the device's next draw (RequestAllocationsInDraw), made now.
void RunAllocationRequests(Device* dev);
void ResetVendorCallbacks();

}  // namespace simgpu::detail
