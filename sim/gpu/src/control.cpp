// The machine-wide part of the simulated GPU driver: settings, failures, the call log, the
// GPUs' executors and scanouts, and the observation of live resources.
#include "simgpu/caps.h"
#include "device.h"

#include "win32/failpoints.h"

#include <algorithm>

namespace simgpu {
namespace detail {
namespace {

// Runs work on the submitting thread before Submit returns, so nothing is left for WaitIdle to
// wait for.
class InlineExecutor final : public Executor {
  public:
    void Submit(const char*, std::function<void()> work) override { work(); }
    void WaitIdle() override {}
};

// The key form of a module path: ASCII letters lowered by adding 32, slashes turned to
// backslashes, so "C:/Gpu/A.dll" and "c:\gpu\a.dll" give one key. Other bytes stay as they are.
std::string LowerPath(const std::string& path) {
    std::string r(path);
    for (char& c : r) {
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
        if (c == '/') c = '\\';
    }
    return r;
}

}  // namespace

Registry::Registry() { SetDefaults(); }

// Takes no lock: the constructor runs it before anyone else sees the registry, and Reset holds the
// lock. The object, resource and call counters, the resource map and the live counts are not
// touched, so ids stay unique across a reset.
void Registry::SetDefaults() {
    log.clear();
    devices.clear();
    keepPresented = false;
    presented.clear();
    tdnwin32::ClearFailPoints("gpu");
    modulePaths.clear();
    versions = {UINT64(0xA0001) << 32, UINT64(0xA0002) << 32, UINT64(0xB0009) << 32, UINT64(0xB000A) << 32,
                UINT64(0xB000B) << 32};
    caps.clear();
    auto word = [](UINT v) {
        std::vector<uint8_t> b(4);
        std::memcpy(b.data(), &v, 4);
        return b;
    };
    caps[D3D11DDICAPS_THREADING] = word(0);
    caps[D3D11DDICAPS_SHADER] = word(0);
    caps[D3D11DDICAPS_3DPIPELINESUPPORT] = word(D3D11DDI_ENCODE_3DPIPELINESUPPORT_CAP(D3D11DDI_3DPIPELINELEVEL_10_0) |
                                                D3D11DDI_ENCODE_3DPIPELINESUPPORT_CAP(D3D11DDI_3DPIPELINELEVEL_10_1) |
                                                D3D11DDI_ENCODE_3DPIPELINESUPPORT_CAP(D3D11DDI_3DPIPELINELEVEL_11_0));
    for (unsigned g = 0; g < kMaxGpus; ++g) {
        gpus[g].executor = std::make_shared<InlineExecutor>();
        gpus[g].scanout = Frame();
        gpus[g].scanout.gpu = g;
        gpus[g].presents = 0;
    }
}

Registry& Reg() {
    // Never destroyed: driver objects may outlive static destruction order.
    static Registry* r = new Registry;
    return *r;
}

// Returns a shared pointer, so the executor outlives the lock and a SetExecutor made while the
// caller waits on it. Numbers past the last GPU wrap around.
std::shared_ptr<Executor> ExecutorOf(unsigned gpu) {
    Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.lock);
    return r.gpus[gpu % kMaxGpus].executor;
}

uint64_t NextObjectId() {
    Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.lock);
    return r.nextObjectId++;
}

uint64_t NextResourceId(unsigned gpu) {
    Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.lock);
    return r.gpus[gpu % kMaxGpus].nextResourceId++;
}

// The order matters: the failure point is asked first, seq is taken next, and EnterDevice comes
// last because it may block there for a held call. A held call thus already has its place in the
// log's order.
Entry::Entry(unsigned gpu, const char* function, std::initializer_list<std::pair<const char*, uint64_t>> args) {
    call_.gpu = gpu;
    call_.function = function;
    for (const auto& a : args) call_.args.emplace_back(a.first, a.second);
    call_.thread = GetCurrentThreadId();
    long long code = E_FAIL;
    if (tdnwin32::PointFails("gpu", call_.function, int(gpu), &code)) {
        call_.injected = true;
        call_.result = HRESULT(code);
        injectedHr_ = HRESULT(code);
    }
    {
        Registry& r = Reg();
        std::lock_guard<std::mutex> g(r.lock);
        call_.seq = r.nextSeq++;
    }
    // Read from the arguments given at construction; without a device this is 0 and no thread is
    // recorded. A device argument added later, as CreateDevice9 does, leaves it unchanged.
    device_ = call_.Arg("device");
    EnterDevice(gpu, device_, call_.function);
}

// The device is left even when logging is off, or the thread would stay recorded inside it. The
// record is moved to the log here, so it carries the arguments and result added during the call.
Entry::~Entry() {
    LeaveDevice(device_);
    if (!CallLogging().load(std::memory_order_relaxed)) return;
    Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.lock);
    r.log.push_back(std::move(call_));
}

}  // namespace detail

using detail::Reg;

bool Call::Has(const std::string& name) const {
    for (const auto& a : args) {
        if (a.first == name) return true;
    }
    return false;
}

// The first argument of that name, or 0 when it is absent; Has tells an absent argument from one
// whose value is 0.
uint64_t Call::Arg(const std::string& name) const {
    for (const auto& a : args) {
        if (a.first == name) return a.second;
    }
    return 0;
}

// The registry lock is dropped before the other resets, since ones such as ResetD3d9 and
// ResetCalls take locks of their own.
void Reset() {
    {
        detail::Registry& r = Reg();
        std::lock_guard<std::mutex> g(r.lock);
        r.SetDefaults();
    }
    detail::ResetD3d9();
    detail::ResetDeviceTables();
    detail::ClearCoreLayerRequests();
    detail::ResetVendorCallbacks();
    detail::ResetTimestampFrequencies();
    detail::ResetCapsAnswers();
    detail::ResetCalls();
    detail::ResetCrossGpuCopies();
}

void SetGpuForModulePath(const std::string& windowsPath, unsigned gpu) {
    detail::Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.lock);
    r.modulePaths[detail::LowerPath(windowsPath)] = gpu % kMaxGpus;
}

unsigned GpuForModulePath(const std::string& windowsPath) {
    detail::Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.modulePaths.find(detail::LowerPath(windowsPath));
    return it == r.modulePaths.end() ? 0 : it->second;
}

void SetSupportedVersions(const std::vector<UINT64>& versions) {
    detail::Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.lock);
    r.versions = versions;
}

std::vector<UINT64> SupportedVersions() {
    detail::Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.lock);
    return r.versions;
}

void SetCaps(UINT type, const std::vector<uint8_t>& bytes) {
    detail::Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.lock);
    r.caps[type] = bytes;
}

void ClearCaps(UINT type) {
    detail::Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.lock);
    r.caps.erase(type);
}

// The point's name is "gpu:" plus the function, which is what Entry's constructor checks as each
// call begins.
void FailCall(const std::string& function, unsigned skip, unsigned count, int gpu, HRESULT hr) {
    tdnwin32::FailPoint("gpu:" + function, skip, count, gpu == kAnyGpu ? tdnwin32::kAnyScope : gpu, hr);
}

void ClearFailures() { tdnwin32::ClearFailPoints("gpu"); }

// Copies under the lock and sorts after it. With Render9 running inside Flush9, Render9 ends and
// is logged first, but its higher seq moves it behind Flush9.
std::vector<Call> Log() {
    detail::Registry& r = Reg();
    std::vector<Call> calls;
    {
        std::lock_guard<std::mutex> g(r.lock);
        calls = r.log;
    }
    // Calls are recorded when they end; the log is in the order they began.
    std::stable_sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) { return a.seq < b.seq; });
    return calls;
}

std::vector<Call> Log(unsigned gpu) {
    std::vector<Call> all = Log();
    std::vector<Call> mine;
    for (Call& c : all) {
        if (c.gpu == gpu) mine.push_back(std::move(c));
    }
    return mine;
}

void ClearLog() {
    detail::Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.lock);
    r.log.clear();
}

// Reads the log itself, so calls still running, held or made with logging off are not counted.
unsigned CallCount(const std::string& function, int gpu) {
    detail::Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.lock);
    unsigned n = 0;
    for (const Call& c : r.log) {
        if (c.function == function && (gpu == kAnyGpu || c.gpu == unsigned(gpu))) ++n;
    }
    return n;
}

std::map<std::string, unsigned> CallCounts(unsigned gpu) {
    detail::Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.lock);
    std::map<std::string, unsigned> counts;
    for (const Call& c : r.log) {
        if (c.gpu == gpu) ++counts[c.function];
    }
    return counts;
}

// The registry holds weak pointers, keyed by GPU and id; an entry whose resource is gone is
// skipped.
std::vector<ResourceInfo> Resources(unsigned gpu) {
    detail::Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.lock);
    std::vector<ResourceInfo> out;
    for (const auto& entry : r.resources) {
        if (entry.first.first != gpu) continue;
        std::shared_ptr<detail::Resource> res = entry.second.lock();
        if (!res) continue;
        ResourceInfo info;
        info.id = res->id;
        info.gpu = res->gpu;
        info.device = res->device ? res->device->id : 0;
        info.dimension = res->dimension;
        info.format = res->format;
        info.width = res->width;
        info.height = res->height;
        info.depth = res->depth;
        info.mipLevels = res->mips;
        info.arraySize = res->slices;
        info.bind = res->bind;
        info.usage = res->usage;
        info.subresources = UINT(res->storage ? res->storage->subs.size() : 0);
        info.allocation = res->allocation;
        out.push_back(info);
    }
    return out;
}

std::vector<uint8_t> AllocationData(unsigned gpu, uint64_t id) {
    detail::Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.resources.find({gpu, id});
    std::shared_ptr<detail::Resource> res = it == r.resources.end() ? nullptr : it->second.lock();
    return res ? res->privateData : std::vector<uint8_t>{};
}

// The shared pointer keeps the resource alive after the lock is dropped. The wait comes without
// the lock, because queued work may need the registry, and before the copy, so the bytes include
// what was submitted earlier.
std::vector<uint8_t> ResourceBytes(unsigned gpu, uint64_t id, UINT subresource) {
    std::shared_ptr<detail::Resource> res;
    {
        detail::Registry& r = Reg();
        std::lock_guard<std::mutex> g(r.lock);
        auto it = r.resources.find({gpu, id});
        if (it != r.resources.end()) res = it->second.lock();
    }
    if (!res || !res->storage || subresource >= res->storage->subs.size()) return {};
    detail::ExecutorOf(gpu)->WaitIdle();
    return res->storage->subs[subresource].bytes;
}

unsigned LiveAdapters() {
    detail::Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.lock);
    return r.liveAdapters;
}

unsigned UnclosedAdapters() {
    detail::Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.lock);
    return r.liveAdapters - unsigned(r.closeRefused.size());
}

unsigned LiveDevices() {
    detail::Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.lock);
    return r.liveDevices;
}

namespace detail {
namespace {

struct CrossGpuCopyState {
    std::mutex lock;
    CrossGpuCopyTotals totals;
    uint64_t toDrop = 0;
};

CrossGpuCopyState& CrossCopies() {
    static CrossGpuCopyState* state = new CrossGpuCopyState;
    return *state;
}

}  // namespace

// Uses up one pending drop. After DropCrossGpuCopies(2) the next two calls return true and count
// as dropped, the third returns false.
bool CrossGpuCopyDropped() {
    CrossGpuCopyState& c = CrossCopies();
    std::lock_guard<std::mutex> g(c.lock);
    if (!c.toDrop) return false;
    --c.toDrop;
    ++c.totals.dropped;
    return true;
}

void CountCrossGpuCopy(uint64_t bytes) {
    CrossGpuCopyState& c = CrossCopies();
    std::lock_guard<std::mutex> g(c.lock);
    ++c.totals.copies;
    c.totals.bytes += bytes;
}

void ResetCrossGpuCopies() {
    CrossGpuCopyState& c = CrossCopies();
    std::lock_guard<std::mutex> g(c.lock);
    c.totals = CrossGpuCopyTotals{};
    c.toDrop = 0;
}

}  // namespace detail

CrossGpuCopyTotals CrossGpuCopies() {
    detail::CrossGpuCopyState& c = detail::CrossCopies();
    std::lock_guard<std::mutex> g(c.lock);
    return c.totals;
}

// Adds to what is still pending: counts of 2 and 3 without a copy between leave 5 to drop.
void DropCrossGpuCopies(unsigned count) {
    detail::CrossGpuCopyState& c = detail::CrossCopies();
    std::lock_guard<std::mutex> g(c.lock);
    c.toDrop += count;
}

namespace detail {

// Takes no lock, so the caller must hold the registry's. The bytes are moved in and replace the
// last frame's.
void ShowOnScanout(Registry& reg, unsigned gpu, UINT width, UINT height, DXGI_FORMAT format, UINT rowPitch,
                   std::vector<uint8_t> bytes, uint64_t resource) {
    GpuState& state = reg.gpus[gpu % kMaxGpus];
    state.scanout.gpu = gpu;
    state.scanout.width = width;
    state.scanout.height = height;
    state.scanout.format = format;
    state.scanout.rowPitch = rowPitch;
    state.scanout.bytes = std::move(bytes);
    state.scanout.resource = resource;
    // presents counts this GPU's frames, while presentSeq runs across all GPUs, which is what lets
    // LastScanout compare them.
    state.scanout.presents = ++state.presents;
    state.scanout.presentSeq = reg.nextPresentSeq++;
    state.scanout.shownAt = CurrentOperationStart();
    state.scanout.tag = CurrentOperationTag();
    // Copied after the fields above are set, so the kept frame has its own counts, time and tag.
    if (reg.keepPresented) reg.presented.push_back(state.scanout);
}

}  // namespace detail

Frame Scanout(unsigned gpu) {
    detail::ExecutorOf(gpu)->WaitIdle();  // what the GPU shows once it ran what it was given
    detail::Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.lock);
    return r.gpus[gpu % kMaxGpus].scanout;
}

void KeepPresentedFrames(bool keep) {
    detail::Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.lock);
    r.keepPresented = keep;
    if (!keep) r.presented.clear();
}

std::vector<Frame> PresentedFrames() {
    // Each executor is drained before the lock is taken, since work still queued may need the lock
    // to show its frame.
    for (unsigned g = 0; g < kMaxGpus; ++g) detail::ExecutorOf(g)->WaitIdle();
    detail::Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.lock);
    return r.presented;
}

Frame LastScanout() {
    for (unsigned g = 0; g < kMaxGpus; ++g) detail::ExecutorOf(g)->WaitIdle();
    detail::Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.lock);
    // The highest presentSeq wins across GPUs; on a tie the first stays, and with no newer frame
    // the default Frame is returned.
    Frame best;
    for (const detail::GpuState& s : r.gpus) {
        if (s.scanout.presentSeq > best.presentSeq) best = s.scanout;
    }
    return best;
}

// Expects rows without padding: 2 x 2 texels of 4 bytes need 16 bytes. Too few bytes, a format
// that can't be read or a texel size of 0 give an empty answer. The size_t casts keep width x
// height from wrapping at 32 bits.
std::vector<uint8_t> ToRgba8(DXGI_FORMAT format, UINT width, UINT height, const std::vector<uint8_t>& bytes) {
    UINT size = FormatSize(format);
    if (!detail::CanRead(format) || size == 0 || bytes.size() < size_t(width) * height * size) return {};
    std::vector<uint8_t> out(size_t(width) * height * 4);
    for (size_t i = 0; i < size_t(width) * height; ++i) {
        detail::Float4 c = detail::ReadTexel(format, bytes.data() + i * size);
        detail::WriteTexel(DXGI_FORMAT_R8G8B8A8_UNORM, c, out.data() + i * 4);
    }
    return out;
}

void SetExecutor(unsigned gpu, std::shared_ptr<Executor> executor) {
    if (!executor) executor = std::make_shared<detail::InlineExecutor>();
    detail::Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.lock);
    r.gpus[gpu % kMaxGpus].executor = std::move(executor);
}

}  // namespace simgpu

namespace simgpu {

// Uses the first device listed for the GPU; without one, or without the escape entry, the reply
// goes back as it was constructed and no packet is made.
StatusEscapeReply SendStatusEscape(unsigned gpu, UINT bytes, UINT requestFlag) {
    StatusEscapeReply reply;
    const D3DDDI_DEVICECALLBACKS* kt = nullptr;
    HANDLE rtDevice = nullptr;
    {
        detail::Registry& r = Reg();
        std::lock_guard<std::mutex> g(r.lock);
        // The callback table and handle are copied out so the lock is free when the runtime is
        // called below.
        for (const detail::Device* d : r.devices) {
            if (d->gpu == gpu) {
                kt = d->kt;
                rtDevice = d->rtDevice.handle;
                break;
            }
        }
    }
    if (!kt || !kt->pfnEscapeCb) return reply;
    reply.sent = true;
    std::vector<uint8_t> packet(bytes, 0xAB);
    // Writes a word only where it fits whole. Word 21 lies at byte 84 and word 52 at 208, so a
    // 100-byte packet gets the first but not the second, and keeps its 0xAB fill elsewhere.
    auto put = [&](UINT word, UINT v) {
        if (4 * size_t(word) + 4 <= packet.size()) std::memcpy(&packet[4 * size_t(word)], &v, 4);
    };
    put(21, kEscapeMgpuStatus);
    put(52, requestFlag);
    D3DDDICB_ESCAPE e = {};
    e.hDevice = rtDevice;
    e.pPrivateDriverData = packet.empty() ? nullptr : packet.data();
    e.PrivateDriverDataSize = bytes;
    reply.result = kt->pfnEscapeCb(nullptr, &e);
    // Moved after the callback, as the escape points into the packet; the reply thus shows what
    // the runtime wrote there.
    reply.packet = std::move(packet);
    return reply;
}

}  // namespace simgpu
