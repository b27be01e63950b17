// The simulated driver's cross-adapter exports: the per-GPU cross-GPU service table, the
// adapter query and the group open, the adapter services and the TLS lookup.
#include "simgpu/qop.h"

#include "device.h"
#include "simgpu/kernel_sync.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace simgpu {
namespace detail {
namespace {

UINT Get32(const void* r, size_t o) {
    UINT v;
    std::memcpy(&v, static_cast<const uint8_t*>(r) + o, sizeof v);
    return v;
}
UINT64 Get64(const void* r, size_t o) {
    UINT64 v;
    std::memcpy(&v, static_cast<const uint8_t*>(r) + o, sizeof v);
    return v;
}
void* GetPtr(const void* r, size_t o) {
    void* v;
    std::memcpy(&v, static_cast<const uint8_t*>(r) + o, sizeof v);
    return v;
}
void Put32(void* r, size_t o, UINT v) { std::memcpy(static_cast<uint8_t*>(r) + o, &v, sizeof v); }
void Put64(void* r, size_t o, UINT64 v) { std::memcpy(static_cast<uint8_t*>(r) + o, &v, sizeof v); }
void PutPtr(void* r, size_t o, const void* v) { std::memcpy(static_cast<uint8_t*>(r) + o, &v, sizeof v); }

constexpr UINT kInterfaceVersion = 0x10003;
constexpr UINT kOk = 0, kFailed = 1, kBadArgument = 2;
// Kinds of the layer's synchronisation records the driver tells apart.
constexpr UINT kCpuNotificationKind = 3, kValueKind = 4;
// A GPU wait on a value-made object's event gives up after this long.
constexpr DWORD kValueWaitMs = 5000;

// Memory shared between GPUs: one byte array, seen through one handle per GPU it is mapped on.
struct SharedMemory {
    std::vector<uint8_t> bytes;
    UINT rowPitch = 0;  // a staging surface's rows; 0: a plain byte array
    UINT rows = 1;
    UINT texel = 1;
};
// Memory of a test's own resources that transfers may read and write, by handle.
struct ForeignMemory {
    unsigned gpu;
    UINT texel;
    std::vector<TransferSubresource> subs;
};
struct SharedHandle {
    unsigned gpu;
    std::shared_ptr<SharedMemory> memory;
};
struct SyncObject {
    unsigned gpu;
    UINT kernelHandle;
    UINT kind;
    UINT64 value;
};
struct GpuCaps {
    UINT capability = 0;
    UINT requirement = 0;
};
struct AdapterGroup {
    uint32_t magic = 0x51475053;  // "SPGQ"
    std::vector<std::pair<unsigned, void*>> adapters;  // GPU, vendor adapter handle
};

struct QopState {
    std::mutex lock;
    UINT64 nextHandle = 0x5100;
    std::map<UINT64, SharedHandle> shared;
    std::map<UINT64, ForeignMemory> foreign;
    std::map<void*, std::unique_ptr<SyncObject>> syncs;
    UINT driverYear = 0, driverMinor = 0, refreshRate = 0;
    GpuCaps caps[kMaxGpus];
    std::vector<ServiceConfig> configs;
    bool noTls = false;
    DWORD tlsIndex = TLS_OUT_OF_INDEXES;
    std::vector<std::unique_ptr<AdapterGroup>> groups;  // contexts handed out, kept to the end
    std::map<UINT64, void*> deviceMaps;  // handles of device resources mapped on a GPU (slot 8)
    // GPU 0's shared creations (slot 25) by their output's system block: the resource's GPU and id.
    std::map<UINT64, std::pair<unsigned, uint64_t>> sharedCreations;
    // Resources made from a shared creation output (slot 16), in memory of the driver's own.
    std::map<void*, std::unique_ptr<uint8_t[]>> driverBlocks;
    // What the display query (slot 29) and the usage query (slot 31) answer.
    DisplayQueryAnswer display;
    UINT usage[kMaxGpus] = {};
    // The transfer-engine handles slot 25 made (its engine form), by handle: the GPU.
    std::map<UINT64, unsigned> engineHandles;
    // The last mode slot 1 set.
    UINT mode = 0;
    // Engines slots 17 and 18 made and removed, per GPU and kind.
    std::map<std::pair<unsigned, UINT>, unsigned> engines;
    // Per GPU, where its delay engine stands in time (its delays and their brackets run there).
    uint64_t delayEngineAt[kMaxGpus] = {};
    // The delays slot 28 ran, in order.
    std::vector<InsertedDelay> delays;
    // Per cross-GPU object (kernel handle, or the event of a value-made one), the times of its
    // signals no wait has taken yet, oldest first.
    std::map<UINT64, std::deque<uint64_t>> signalTimes;
};

QopState& Q() {
    static QopState* state = new QopState;
    return *state;
}

unsigned GpuOfDevice(void* device) {
    Device* dev = DeviceOf(device);
    return dev ? dev->gpu : 0;
}

// The bytes a transfer handle names: a shared resource, or a resource of one of the driver's
// devices (its runtime-side memory).
struct Target {
    uint8_t* bytes = nullptr;
    size_t size = 0;
    UINT rowPitch = 0;  // 0: a plain byte array
    UINT rows = 1;
    UINT texel = 1;
    unsigned gpu = 0;
    bool shared = false;  // a shared resource of the driver's
};

bool Resolve(UINT64 handle, UINT subresource, Target* t) {
    QopState& q = Q();
    {
        std::lock_guard<std::mutex> g(q.lock);
        auto mapped = q.deviceMaps.find(handle);
        if (mapped != q.deviceMaps.end()) handle = UINT64(reinterpret_cast<uintptr_t>(mapped->second));
        auto it = q.shared.find(handle);
        if (it != q.shared.end()) {
            if (subresource != 0) return false;
            const SharedMemory& m = *it->second.memory;
            t->bytes = it->second.memory->bytes.data();
            t->size = m.bytes.size();
            t->rowPitch = m.rowPitch;
            t->rows = m.rows;
            t->texel = m.texel;
            t->gpu = it->second.gpu;
            t->shared = true;
            return true;
        }
        auto f = q.foreign.find(handle);
        if (f != q.foreign.end()) {
            if (subresource >= f->second.subs.size()) return false;
            const TransferSubresource& s = f->second.subs[subresource];
            t->bytes = s.bytes;
            t->size = s.size;
            t->rowPitch = s.rowPitch;
            t->rows = s.rows;
            t->texel = std::max<UINT>(1, f->second.texel);
            t->gpu = f->second.gpu;
            return true;
        }
    }
    void* memory = reinterpret_cast<void*>(static_cast<uintptr_t>(handle));
    if (!memory) return false;
    auto* header = static_cast<ObjectHeader*>(memory);
    if (header->magic != kObjectMagic || header->kind != Kind::Resource || !header->object) return false;
    auto* object = static_cast<Object*>(header->object);
    std::shared_ptr<Resource> r = object->resource;
    if (!r || !r->storage || ResourceOf(r->device, memory) != r) return false;
    if (subresource >= r->storage->subs.size()) return false;
    Subresource& s = r->storage->subs[subresource];
    t->bytes = s.bytes.data();
    t->size = s.bytes.size();
    t->rowPitch = s.rowPitch;
    t->rows = std::max<UINT>(1, s.height) * std::max<UINT>(1, s.depth);
    t->texel = std::max<UINT>(1, FormatSize(r->format));
    t->gpu = r->gpu;
    return true;
}

// Copies a box (or everything) of one target into another at the destination point.
bool CopyBytes(const Target& src, const D3D10_DDI_BOX* box, const Target& dst, const UINT* point) {
    if (!box) {
        size_t n = std::min(src.size, dst.size);
        std::memcpy(dst.bytes, src.bytes, n);
        return true;
    }
    if (box->right <= box->left || box->bottom <= box->top) return true;
    UINT srcPitch = src.rowPitch ? src.rowPitch : UINT(src.size);
    UINT dstPitch = dst.rowPitch ? dst.rowPitch : UINT(dst.size);
    UINT dx = point ? point[0] : 0, dy = point ? point[1] : 0;
    size_t rowBytes = size_t(box->right - box->left) * src.texel;
    for (UINT y = UINT(box->top); y < UINT(box->bottom); ++y) {
        size_t from = size_t(y) * srcPitch + size_t(box->left) * src.texel;
        size_t to = size_t(dy + y - box->top) * dstPitch + size_t(dx) * dst.texel;
        if (from + rowBytes > src.size || to + rowBytes > dst.size) return false;
        std::memcpy(dst.bytes + to, src.bytes + from, rowBytes);
    }
    return true;
}

// The staging layout a transfer names (driver record +80 size, +88 pitch; both 0: none) in
// place of a staging surface's own rows. A layout that does not fit the surface is refused.
bool ApplyLayout(Target* t, UINT pitch, UINT64 size) {
    if (!pitch && !size) return true;
    if (!t->rowPitch || !t->shared) return true;  // only a staging surface has a layout
    if (!pitch || !size || size > t->size || pitch < t->texel) return false;
    t->rowPitch = pitch;
    t->size = size_t(size);
    t->rows = UINT(std::min<UINT64>(size / pitch, 0xFFFFFFFFu));
    return true;
}

// Picoseconds per byte moved by slot 11, per GPU (0: free).
std::atomic<uint64_t> g_transferCost[kMaxGpus];

// Holds the calling thread until the steady clock reaches `until`: sleeps the most of it and
// yields through the rest, so that short costs are not stretched by the sleep's granularity.
void HoldUntil(std::chrono::steady_clock::time_point until) {
    constexpr auto kSpin = std::chrono::microseconds(200);
    auto now = std::chrono::steady_clock::now();
    if (until - now > kSpin) std::this_thread::sleep_for(until - now - kSpin);
    while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

// A copy of `bytes` keeps its GPU's timeline busy for their cost; the caller (the worker that
// asked for the copy) returns when it has passed.
void SpendTransferCost(unsigned gpu, size_t bytes) {
    if (gpu >= kMaxGpus) return;
    uint64_t ps = g_transferCost[gpu].load(std::memory_order_relaxed);
    if (!ps || !bytes) return;
    auto span = std::chrono::nanoseconds(uint64_t(bytes) * ps / 1000u);
    ExecutorOf(gpu)->Submit("QopTransferCost", [span] { HoldUntil(std::chrono::steady_clock::now() + span); });
    ExecutorOf(gpu)->WaitIdle();
}

// ---------------------------------------------------------------------------------------
// The per-GPU table
// ---------------------------------------------------------------------------------------
UINT APIENTRY OpenSync(void* device, void* rec) {
    unsigned gpu = GpuOfDevice(device);
    Entry e(gpu, "QopOpenSync", {{"handle", Get32(rec, 0)}, {"kind", Get32(rec, 20)}});
    if (e.Injected()) return kFailed;
    auto sync = std::make_unique<SyncObject>(SyncObject{gpu, Get32(rec, 0), Get32(rec, 20), 0});
    PutPtr(rec, 8, sync.get());
    std::lock_guard<std::mutex> g(Q().lock);
    Q().syncs[sync.get()] = std::move(sync);
    return kOk;
}

UINT APIENTRY SyncFromValue(void* device, void* rec) {
    unsigned gpu = GpuOfDevice(device);
    Entry e(gpu, "QopSyncFromValue", {{"kind", Get32(rec, 0)}, {"value", Get64(rec, 8)}});
    if (e.Injected()) return kFailed;
    auto sync = std::make_unique<SyncObject>(SyncObject{gpu, 0, Get32(rec, 0), Get64(rec, 8)});
    PutPtr(rec, 16, sync.get());
    std::lock_guard<std::mutex> g(Q().lock);
    Q().syncs[sync.get()] = std::move(sync);
    return kOk;
}

// The context of a wait or signal (its flags) that is the GPU's delay engine.
constexpr UINT kDelayEngineKind = 2;

bool HasDelayEngine(unsigned gpu) {
    auto it = Q().engines.find({gpu, kDelayEngineKind});
    return it != Q().engines.end() && it->second > 0;
}

// Where a signal stands in time: on the delay engine where that engine has come to (no earlier
// than the GPU's main work that queued it), else at the end of the running operation. The
// engine moves there.
uint64_t SignalTime(unsigned gpu, bool engine) {
    if (!engine) return CurrentOperationEnd();
    uint64_t& at = Q().delayEngineAt[gpu % kMaxGpus];
    if (at < CurrentOperationStart()) at = CurrentOperationStart();
    return at;
}

// A wait that consumed a signal ends no earlier than that signal: the delay engine moves to it,
// or the running operation of the GPU's main work does.
void WaitTook(UINT64 key, unsigned gpu, bool engine) {
    uint64_t t = 0;
    {
        std::lock_guard<std::mutex> g(Q().lock);
        auto it = Q().signalTimes.find(key);
        if (it == Q().signalTimes.end() || it->second.empty()) return;
        t = it->second.front();
        it->second.pop_front();
        if (engine) {
            uint64_t& at = Q().delayEngineAt[gpu % kMaxGpus];
            if (at < t) at = t;
            return;
        }
    }
    OperationEndsNoEarlierThan(t);
}

void SignalMade(UINT64 key, unsigned gpu, bool engine) {
    std::lock_guard<std::mutex> g(Q().lock);
    Q().signalTimes[key].push_back(SignalTime(gpu, engine));
}

// A GPU-side wait or signal: it runs on the GPU's timeline, through the kernel object the
// driver's object was made from (a value-made object stands for a CPU event), so that a wait
// blocks this GPU's later work and not the caller. A signal's time is noted before it is made;
// the wait that takes it ends no earlier (see SimulatedTime). Flags 2 on a GPU with a delay
// engine name that engine, whose time runs apart from the GPU's main work.
UINT SyncCall(void* device, void* rec, const char* name, bool wait) {
    unsigned gpu = GpuOfDevice(device);
    Entry e(gpu, name, {{"flags", Get32(rec, 8)}, {"value", Get64(rec, 16)}});
    if (e.Injected()) return kFailed;
    SyncObject object;
    bool engine = false;
    {
        std::lock_guard<std::mutex> g(Q().lock);
        auto it = Q().syncs.find(GetPtr(rec, 0));
        if (it == Q().syncs.end()) return kBadArgument;
        object = *it->second;
        engine = Get32(rec, 8) == kDelayEngineKind && HasDelayEngine(gpu);
    }
    UINT64 value = Get64(rec, 16);
    ExecutorOf(gpu)->Submit(name, [object, value, wait, gpu, engine] {
        if (object.kind == kValueKind) {
            auto event = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(object.value));
            if (!event) return;
            const UINT64 key = (UINT64(1) << 63) | object.value;
            if (wait) {
                if (WaitForSingleObject(event, kValueWaitMs) == WAIT_OBJECT_0) WaitTook(key, gpu, engine);
            } else {
                SignalMade(key, gpu, engine);
                SetEvent(event);
            }
            return;
        }
        if (!object.kernelHandle || object.kind == kCpuNotificationKind) return;
        if (wait) {
            if (DriverKernelSync().Wait(0, object.kernelHandle, value) == STATUS_SUCCESS) {
                WaitTook(object.kernelHandle, gpu, engine);
            }
        } else {
            SignalMade(object.kernelHandle, gpu, engine);
            DriverKernelSync().Signal(0, object.kernelHandle, value);
        }
    });
    return kOk;
}

// Slots 17 and 18: a GPU's engine of a kind ({+0 kind}) made and removed.
UINT APIENTRY CreateEngine(void* device, void* rec) {
    const unsigned gpu = GpuOfDevice(device);
    Entry e(gpu, "QopCreateEngine", {{"kind", Get32(rec, 0)}});
    if (e.Injected()) return kFailed;
    std::lock_guard<std::mutex> g(Q().lock);
    ++Q().engines[{gpu, Get32(rec, 0)}];
    return kOk;
}

UINT APIENTRY DestroyEngine(void* device, void* rec) {
    const unsigned gpu = GpuOfDevice(device);
    Entry e(gpu, "QopDestroyEngine", {{"kind", Get32(rec, 0)}});
    if (e.Injected()) return kFailed;
    std::lock_guard<std::mutex> g(Q().lock);
    auto it = Q().engines.find({gpu, Get32(rec, 0)});
    if (it == Q().engines.end() || it->second == 0) return kBadArgument;
    --it->second;
    return kOk;
}

// Slot 28: a delay on the GPU's delay engine ({+0 value, +4 bit 0: microseconds, else
// milliseconds}); 2 without a delay engine. It runs in order with the GPU's work: the engine
// starts it no earlier than the work before it, and the signals the engine makes after it
// stand at its end.
UINT APIENTRY Delay(void* device, void* rec) {
    const unsigned gpu = GpuOfDevice(device);
    const UINT value = Get32(rec, 0);
    const bool fine = (Get32(rec, 4) & 1u) != 0;
    Entry e(gpu, "QopDelay", {{"value", value}, {"fine", fine ? 1u : 0u}});
    if (e.Injected()) return kFailed;
    {
        std::lock_guard<std::mutex> g(Q().lock);
        if (!HasDelayEngine(gpu)) return kBadArgument;
    }
    const uint64_t microseconds = fine ? uint64_t(value) : uint64_t(value) * 1000u;
    ExecutorOf(gpu)->Submit("QopDelay", [gpu, value, fine, microseconds] {
        std::lock_guard<std::mutex> g(Q().lock);
        uint64_t& at = Q().delayEngineAt[gpu % kMaxGpus];
        const uint64_t start = at > CurrentOperationStart() ? at : CurrentOperationStart();
        at = start + microseconds;
        Q().delays.push_back(InsertedDelay{gpu, value, fine, start, at});
    });
    return kOk;
}

// Slot 34: a present event for the kernel driver ({+0 flags, +4 sync mode, +72 surface}).
UINT APIENTRY PresentEvent(void* device, void* rec) {
    Entry e(GpuOfDevice(device), "QopPresentEvent",
            {{"flags", Get32(rec, 0)}, {"mode", Get32(rec, 4)}, {"surface", Get64(rec, 72)}});
    return e.Injected() ? kFailed : kOk;
}
UINT APIENTRY SyncWait(void* device, void* rec) { return SyncCall(device, rec, "QopSyncWait", true); }
UINT APIENTRY SyncSignal(void* device, void* rec) { return SyncCall(device, rec, "QopSyncSignal", false); }

UINT APIENTRY CloseSync(void* device, void* rec) {
    Entry e(GpuOfDevice(device), "QopCloseSync");
    std::lock_guard<std::mutex> g(Q().lock);
    return Q().syncs.erase(GetPtr(rec, 0)) ? kOk : kBadArgument;
}

UINT APIENTRY CreateShared(void* device, void* rec) {
    unsigned gpu = GpuOfDevice(device);
    UINT64 bytes = Get64(rec, 0);
    auto memory = std::make_shared<SharedMemory>();
    // A staging surface (flag bit 0 at +16): width, height, depth and format at +0 to +12,
    // rows of width texels of the format.
    if (Get32(rec, 16) & 1u) {
        UINT width = Get32(rec, 0), height = std::max<UINT>(1, Get32(rec, 4)), depth = std::max<UINT>(1, Get32(rec, 8));
        memory->texel = std::max<UINT>(1, FormatSize(static_cast<DXGI_FORMAT>(Get32(rec, 12))));
        memory->rowPitch = width * memory->texel;
        memory->rows = height * depth;
        bytes = UINT64(memory->rowPitch) * memory->rows;
    }
    Entry e(gpu, "QopCreateShared", {{"bytes", bytes}});
    if (e.Injected()) return kFailed;
    if (bytes == 0 || bytes > (UINT64(1) << 30)) return kBadArgument;
    memory->bytes.assign(size_t(bytes), 0);
    std::lock_guard<std::mutex> g(Q().lock);
    UINT64 handle = ++Q().nextHandle;
    Q().shared[handle] = SharedHandle{gpu, memory};
    Put64(rec, 80, handle);
    e.Add("handle", handle);
    return kOk;
}

UINT APIENTRY MapShared(void* device, void* rec) {
    unsigned gpu = GpuOfDevice(device);
    UINT64 source = Get64(rec, 24);
    Entry e(gpu, "QopMapShared", {{"handle", source}});
    if (e.Injected()) return kFailed;
    std::lock_guard<std::mutex> g(Q().lock);
    auto it = Q().shared.find(source);
    if (it == Q().shared.end()) {
        // Outside memory is seen from another GPU under a handle of its own.
        auto f = Q().foreign.find(source);
        if (f == Q().foreign.end()) {
            // A resource of one of the driver's devices (its runtime-side memory).
            void* memory = reinterpret_cast<void*>(static_cast<uintptr_t>(source));
            auto* header = static_cast<ObjectHeader*>(memory);
            if (!memory || header->magic != kObjectMagic || header->kind != Kind::Resource) return kBadArgument;
            UINT64 handle = ++Q().nextHandle;
            Q().deviceMaps[handle] = memory;
            Put64(rec, 24, handle);
            e.Add("mapped", handle);
            return kOk;
        }
        UINT64 handle = ++Q().nextHandle;
        ForeignMemory alias = f->second;
        Q().foreign[handle] = std::move(alias);
        Put64(rec, 24, handle);
        return kOk;
    }
    UINT64 handle = ++Q().nextHandle;
    Q().shared[handle] = SharedHandle{gpu, it->second.memory};
    Put64(rec, 24, handle);
    return kOk;
}

UINT ReleaseShared(void* device, void* rec, const char* name) {
    UINT64 handle = Get64(rec, 0);
    Entry e(GpuOfDevice(device), name, {{"handle", handle}});
    std::unique_ptr<uint8_t[]> block;
    {
        std::lock_guard<std::mutex> g(Q().lock);
        if (Q().shared.erase(handle) || Q().foreign.erase(handle) || Q().deviceMaps.erase(handle)) return kOk;
        auto it = Q().driverBlocks.find(reinterpret_cast<void*>(static_cast<uintptr_t>(handle)));
        if (it == Q().driverBlocks.end()) return kBadArgument;
        block = std::move(it->second);
        Q().driverBlocks.erase(it);
    }
    // A resource made from a shared creation output: destroyed, then its memory freed.
    DestroyResource(D3D10DDI_HDEVICE{device}, D3D10DDI_HRESOURCE{block.get()});
    return kOk;
}
UINT APIENTRY DestroyShared(void* device, void* rec) { return ReleaseShared(device, rec, "QopDestroyShared"); }
UINT APIENTRY UnmapShared(void* device, void* rec) { return ReleaseShared(device, rec, "QopUnmapShared"); }

UINT APIENTRY Transfer(void* device, void* rec) {
    unsigned gpu = GpuOfDevice(device);
    UINT64 srcHandle = Get64(rec, 0), dstHandle = Get64(rec, 32);
    UINT srcSub = Get32(rec, 8), dstSub = Get32(rec, 40);
    auto* box = static_cast<const D3D10_DDI_BOX*>(GetPtr(rec, 16));
    auto* point = static_cast<const UINT*>(GetPtr(rec, 48));
    UINT64 layoutSize = Get64(rec, 80);
    UINT layoutPitch = Get32(rec, 88);
    Entry e(gpu, "QopTransfer",
            {{"src", srcHandle}, {"dst", dstHandle}, {"dstGpu", Get32(rec, 24)}, {"flags", Get32(rec, 64)},
             {"pitch", layoutPitch}, {"size", layoutSize}});
    if (e.Injected()) return kFailed;
    Target src, dst;
    if (!Resolve(srcHandle, srcSub, &src) || !Resolve(dstHandle, dstSub, &dst)) return kBadArgument;
    if (!ApplyLayout(&src, layoutPitch, layoutSize) || !ApplyLayout(&dst, layoutPitch, layoutSize)) return kBadArgument;
    size_t moved = box ? size_t(std::max(0, box->right - box->left)) * src.texel * size_t(std::max(0, box->bottom - box->top))
                       : std::min(src.size, dst.size);
    if (CrossGpuCopyDropped()) {
        e.Add("dropped", 1);
        return kOk;
    }
    // The copy sees what both GPUs were given before it.
    ExecutorOf(src.gpu)->WaitIdle();
    if (dst.gpu != src.gpu) ExecutorOf(dst.gpu)->WaitIdle();
    if (!CopyBytes(src, box, dst, point)) return kBadArgument;
    e.Add("bytes", moved);
    CountCrossGpuCopy(moved);
    SpendTransferCost(gpu, moved);
    return kOk;
}

UINT APIENTRY ResourceLayout(void* device, void* rec) {
    Entry e(GpuOfDevice(device), "QopResourceLayout", {{"handle", Get64(rec, 0)}});
    if (e.Injected()) return kFailed;
    Target t;
    if (!Resolve(Get64(rec, 0), 0, &t)) return kBadArgument;
    Put64(rec, 8, t.size);
    Put32(rec, 136, t.rowPitch ? t.rowPitch : UINT(t.size));
    return kOk;
}

// Slots whose records the driver takes without using them.
template <Name name>
UINT APIENTRY Accept(void* device, void*) {
    Entry e(GpuOfDevice(device), name.text);
    return e.Injected() ? kFailed : kOk;
}

// Slot 25's record flag (+20) of its engine form.
constexpr UINT kEngineForm = 1u << 0;

// Slot 25: the resource the layer's arguments describe (+96), made in the block at +104 for the
// allocation at +112. With the kernel-shared flag (0x10 at +20) GPU 0's creation also gives the
// 16-byte shared output: a system-memory block (+184) other GPUs' creations name, and the
// resource's bytes (+120). The handle (+88) is the block.
UINT APIENTRY CreateSlot28(void* device, void* rec) {
    Entry e(GpuOfDevice(device), "QopSlot28", {{"flags", Get32(rec, 20)}, {"mode", Get32(rec, 28)}});
    if (e.Injected()) return kFailed;
    if (Get32(rec, 20) & kEngineForm) {
        // The engine form {+0 GPU, +4 figure, +24 argument}: a transfer-engine handle at +88.
        const UINT gpu = Get32(rec, 0);
        e.Add("gpu", gpu);
        e.Add("figure", Get32(rec, 4));
        e.Add("argument", Get32(rec, 24));
        if (gpu >= kMaxGpus || Get32(rec, 4) == 0) return kBadArgument;
        std::lock_guard<std::mutex> g(Q().lock);
        const UINT64 handle = ++Q().nextHandle;
        Q().engineHandles[handle] = gpu;
        Put64(rec, 88, handle);
        return kOk;
    }
    auto* args = static_cast<const D3D11DDIARG_CREATERESOURCE*>(GetPtr(rec, 96));
    void* block = GetPtr(rec, 104);
    Device* dev = DeviceOf(device);
    if (!dev || !args || !block) return kBadArgument;
    CreateResourceImpl(D3D10DDI_HDEVICE{device}, args, D3D10DDI_HRESOURCE{block},
                       D3D10DDI_HRTRESOURCE{static_cast<HANDLE>(GetPtr(rec, 112))});
    std::shared_ptr<Resource> r = ResourceOf(dev, block);
    if (!r) return kFailed;
    Put64(rec, 88, UINT64(reinterpret_cast<uintptr_t>(block)));
    e.Add("resource", r->id);
    if (Get32(rec, 20) & 0x10u) {
        size_t bytes = 0;
        for (const Subresource& sub : r->storage->subs) bytes += sub.bytes.size();
        void* system = VirtualAlloc(nullptr, std::max<size_t>(bytes, 1), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        if (!system) {
            DestroyResource(D3D10DDI_HDEVICE{device}, D3D10DDI_HRESOURCE{block});
            return kFailed;
        }
        UINT64 output = UINT64(reinterpret_cast<uintptr_t>(system));
        Put64(rec, 184, output);
        Put32(rec, 120, UINT(bytes));
        e.Add("output", output);
        std::lock_guard<std::mutex> g(Q().lock);
        Q().sharedCreations[output] = {r->gpu, r->id};
    }
    return kOk;
}

// Slot 26: destroys what slot 25 made (+0 its handle); the block stays the caller's.
UINT APIENTRY DestroySlot28(void* device, void* rec) {
    Entry e(GpuOfDevice(device), "QopSlot26", {{"handle", Get64(rec, 0)}});
    if (e.Injected()) return kFailed;
    {
        std::lock_guard<std::mutex> g(Q().lock);
        if (Q().engineHandles.erase(Get64(rec, 0))) return kOk;
    }
    Device* dev = DeviceOf(device);
    void* block = GetPtr(rec, 0);
    std::shared_ptr<Resource> r = dev ? ResourceOf(dev, block) : nullptr;
    if (!r) return kBadArgument;
    {
        std::lock_guard<std::mutex> g(Q().lock);
        for (auto it = Q().sharedCreations.begin(); it != Q().sharedCreations.end();) {
            it = it->second == std::make_pair(r->gpu, r->id) ? Q().sharedCreations.erase(it) : std::next(it);
        }
    }
    DestroyResource(D3D10DDI_HDEVICE{device}, D3D10DDI_HRESOURCE{block});
    return kOk;
}

// Slot 16: another GPU's creation from GPU 0's shared output {+0 its low word, +20 its high
// word; +8 width, +12 height, +16 format}, with the layer's arguments (+96) for the allocation
// at +104. The resource shares GPU 0's bytes; its object (+24) lives in the driver's memory.
UINT APIENTRY CreateFromShared(void* device, void* rec) {
    const UINT64 output = (Get64(rec, 0) & 0xFFFFFFFFu) | (UINT64(Get32(rec, 20)) << 32);
    Entry e(GpuOfDevice(device), "QopSlot16", {{"output", output}, {"width", Get32(rec, 8)}, {"height", Get32(rec, 12)}});
    if (e.Injected()) return kFailed;
    auto* args = static_cast<const D3D11DDIARG_CREATERESOURCE*>(GetPtr(rec, 96));
    Device* dev = DeviceOf(device);
    if (!dev || !args) return kBadArgument;
    std::pair<unsigned, uint64_t> source;
    {
        std::lock_guard<std::mutex> g(Q().lock);
        auto it = Q().sharedCreations.find(output);
        if (it == Q().sharedCreations.end()) return kBadArgument;
        source = it->second;
    }
    std::shared_ptr<Resource> shared = FindResource(source.first, source.second);
    if (!shared || shared->width != Get32(rec, 8) || shared->height != Get32(rec, 12)) return kBadArgument;
    auto block = std::make_unique<uint8_t[]>(kObjectSize);
    std::memset(block.get(), 0, kObjectSize);
    CreateResourceImpl(D3D10DDI_HDEVICE{device}, args, D3D10DDI_HRESOURCE{block.get()},
                       D3D10DDI_HRTRESOURCE{static_cast<HANDLE>(GetPtr(rec, 104))});
    std::shared_ptr<Resource> r = ResourceOf(dev, block.get());
    if (!r) return kFailed;
    if (r->storage->subs.size() != shared->storage->subs.size()) {
        DestroyResource(D3D10DDI_HDEVICE{device}, D3D10DDI_HRESOURCE{block.get()});
        return kBadArgument;
    }
    r->storage = shared->storage;
    r->driverMemory = true;
    e.Add("resource", r->id);
    Put64(rec, 24, UINT64(reinterpret_cast<uintptr_t>(block.get())));
    std::lock_guard<std::mutex> g(Q().lock);
    Q().driverBlocks[block.get()] = std::move(block);
    return kOk;
}

// Slot 7: a resource's layout {+0 the resource; +8 out the first buffer's size, +16 that
// buffer; +24 out the second buffer's words, +32 that buffer}. The first buffer holds the
// row pitch of subresource 0 at +224, the second the byte offset of every subresource.
UINT APIENTRY ResourceLayoutSlot7(void* device, void* rec) {
    Entry e(GpuOfDevice(device), "QopSlot7", {{"handle", Get64(rec, 0)}});
    if (e.Injected()) return kFailed;
    Device* dev = DeviceOf(device);
    std::shared_ptr<Resource> r = dev ? ResourceOf(dev, GetPtr(rec, 0)) : nullptr;
    if (!r || !r->storage) return kBadArgument;
    constexpr UINT kFirstBytes = 240;
    const UINT subs = UINT(r->storage->subs.size());
    if (auto* first = static_cast<uint8_t*>(GetPtr(rec, 16))) {
        if (Get64(rec, 8) < kFirstBytes) return kBadArgument;
        std::memset(first, 0, kFirstBytes);
        Put32(first, 224, r->storage->subs.empty() ? 0 : r->storage->subs[0].rowPitch);
    }
    if (auto* second = static_cast<uint8_t*>(GetPtr(rec, 32))) {
        if (Get64(rec, 24) < subs) return kBadArgument;
        UINT offset = 0;
        for (UINT i = 0; i < subs; ++i) {
            Put32(second, 4 * size_t(i), offset);
            offset += UINT(r->storage->subs[i].bytes.size());
        }
    }
    Put64(rec, 8, kFirstBytes);
    Put64(rec, 24, subs);
    return kOk;
}

// The device's mode {u32 mode, u32 value, u32 flag}, logged; a failure can be injected.
UINT APIENTRY SetMode(void* device, void* rec) {
    Entry e(GpuOfDevice(device), "QopMode",
            {{"mode", rec ? Get32(rec, 0) : 0}, {"value", rec ? Get32(rec, 4) : 0}, {"flag", rec ? Get32(rec, 8) : 0}});
    if (e.Injected()) return kFailed;
    if (!rec) return kBadArgument;
    std::lock_guard<std::mutex> g(Q().lock);
    Q().mode = Get32(rec, 0);
    return kOk;
}

// Slot 29: what the display can do for a surface {+0 source, +4 width, +8 height, +12 format,
// +28 flags, +96 display GPU, +160 surface handle in; +16 capability bits, +32 + 4g figures,
// +64 + 4g arguments out}.
UINT APIENTRY DisplayQuery(void* device, void* rec) {
    Entry e(GpuOfDevice(device), "QopSlot29",
            {{"source", rec ? Get32(rec, 0) : 0}, {"width", rec ? Get32(rec, 4) : 0}, {"height", rec ? Get32(rec, 8) : 0},
             {"flags", rec ? Get32(rec, 28) : 0}, {"display", rec ? Get32(rec, 96) : 0}});
    if (e.Injected()) return kFailed;
    if (!rec) return kBadArgument;
    std::lock_guard<std::mutex> g(Q().lock);
    const DisplayQueryAnswer& a = Q().display;
    Put32(rec, 16, a.capabilities);
    for (unsigned i = 0; i < 4; ++i) {
        Put32(rec, 32 + 4 * size_t(i), a.figures[i]);
        Put32(rec, 64 + 4 * size_t(i), a.arguments[i]);
    }
    return kOk;
}

// Slot 31: the called GPU's memory use {+0 0, +4 figure out}.
UINT APIENTRY UsageQuery(void* device, void* rec) {
    const unsigned gpu = GpuOfDevice(device);
    Entry e(gpu, "QopSlot31");
    if (e.Injected()) return kFailed;
    if (!rec) return kBadArgument;
    std::lock_guard<std::mutex> g(Q().lock);
    Put32(rec, 0, 0);
    Put32(rec, 4, Q().usage[gpu % kMaxGpus]);
    return kOk;
}

void FillTable(void** slots) {
    std::memset(slots, 0, 64 * sizeof(void*));
    auto put = [&](unsigned i, UINT(APIENTRY * fn)(void*, void*)) { std::memcpy(&slots[i], &fn, sizeof fn); };
    put(1, &SetMode);
    put(2, &OpenSync);
    put(3, &SyncWait);
    put(4, &SyncSignal);
    put(5, &CloseSync);
    put(6, &CreateShared);
    put(7, &ResourceLayoutSlot7);
    put(8, &MapShared);
    put(9, &DestroyShared);
    put(10, &UnmapShared);
    put(11, &Transfer);
    put(16, &CreateFromShared);
    put(17, &CreateEngine);
    put(18, &DestroyEngine);
    put(20, &Accept<"QopSlot20">);
    put(21, &Accept<"QopSlot21">);
    put(22, &SyncFromValue);
    put(23, &Accept<"QopSlot23">);
    put(25, &CreateSlot28);
    put(26, &DestroySlot28);
    put(27, &Accept<"QopSlot27">);
    put(28, &Delay);
    put(29, &DisplayQuery);
    put(31, &UsageQuery);
    put(32, &ResourceLayout);
    put(33, &Accept<"QopSlot33">);
    put(34, &PresentEvent);
    put(36, &Accept<"QopSlot36">);
}

// ---------------------------------------------------------------------------------------
// Adapter services
// ---------------------------------------------------------------------------------------
AdapterGroup* GroupOf(void* context) {
    auto* group = static_cast<AdapterGroup*>(context);
    return group && group->magic == 0x51475053 ? group : nullptr;
}

HRESULT APIENTRY ServiceQuery(void* context, void* record) {
    AdapterGroup* group = GroupOf(context);
    if (!group || !record) return E_INVALIDARG;
    UINT gpu = Get32(record, 0);
    Entry e(gpu < kMaxGpus ? gpu : 0, "AdapterServiceQuery", {{"gpu", gpu}});
    if (e.Injected()) return e.InjectedResult();
    if (gpu >= kMaxGpus) return e.Result(E_INVALIDARG);
    std::lock_guard<std::mutex> g(Q().lock);
    Put32(record, 4, Q().caps[gpu].capability);
    Put32(record, 4 + 108, Q().caps[gpu].requirement);
    return S_OK;
}

HRESULT APIENTRY ServiceConfigure(void* context, void* record) {
    AdapterGroup* group = GroupOf(context);
    if (!group || !record) return E_INVALIDARG;
    UINT gpu = Get32(record, 0);
    Entry e(gpu < kMaxGpus ? gpu : 0, "AdapterServiceConfigure", {{"gpu", gpu}});
    if (e.Injected()) return e.InjectedResult();
    const auto* bytes = static_cast<const uint8_t*>(record);
    std::lock_guard<std::mutex> g(Q().lock);
    Q().configs.push_back(ServiceConfig{gpu, std::vector<uint8_t>(bytes, bytes + 304)});
    return S_OK;
}

}  // namespace
}  // namespace detail

using namespace detail;

UINT QdxInitQopServices(void*, void* record) {
    Entry e(0, "QdxInitQopServices");
    if (e.Injected()) return kFailed;
    if (!record || Get32(record, 0) != kInterfaceVersion || !GetPtr(record, 72)) return kBadArgument;
    FillTable(static_cast<void**>(GetPtr(record, 72)));
    return kOk;
}

HRESULT QopQueryAdapters10(void* openInfo) {
    Entry e(0, "QopQueryAdapters10");
    if (e.Injected()) return e.InjectedResult();
    if (!openInfo || Get32(openInfo, 0) != kInterfaceVersion) return e.Result(E_INVALIDARG);
    constexpr size_t kInfo = 20;
    {
        std::lock_guard<std::mutex> g(Q().lock);
        if (Q().driverYear) Put32(openInfo, kInfo + 1056, Q().driverYear);
        if (Q().driverYear) Put32(openInfo, kInfo + 1060, Q().driverMinor);
        if (Q().refreshRate) Put32(openInfo, kInfo + 1120, Q().refreshRate);
    }
    if (void* services = GetPtr(openInfo, 1184)) {
        auto put = [&](unsigned i, HRESULT(APIENTRY * fn)(void*, void*)) {
            std::memcpy(static_cast<uint8_t*>(services) + i * sizeof(void*), &fn, sizeof fn);
        };
        put(0, &ServiceQuery);
        put(1, &ServiceConfigure);
    }
    return S_OK;
}

HRESULT QopOpenAdapters10(void* record, const std::string& modulePath) {
    Entry e(0, "QopOpenAdapters10");
    if (e.Injected()) return e.InjectedResult();
    if (!record) return e.Result(E_INVALIDARG);
    auto* block = static_cast<D3D10DDIARG_OPENADAPTER*>(GetPtr(record, 0));
    UINT mask = Get32(record, 8);
    auto** handles = static_cast<void**>(GetPtr(record, 16));
    if (!block || !block->pAdapterFuncs_2 || !handles || mask == 0 || (mask >> kMaxGpus)) return e.Result(E_INVALIDARG);
    auto group = std::make_unique<AdapterGroup>();
    for (unsigned gpu = 0; gpu < kMaxGpus; ++gpu) {
        if (!((mask >> gpu) & 1u)) continue;
        // Each GPU's adapter is the one this driver file opens for that GPU.
        std::string path = modulePath + "|gpu" + std::to_string(gpu);
        SetGpuForModulePath(path, gpu);
        D3D10DDIARG_OPENADAPTER open = *block;
        HRESULT hr = OpenAdapter10_2(&open, path);
        if (hr != S_OK) {
            for (auto& opened : group->adapters) {
                D3D10DDI_HADAPTER h;
                h.pDrvPrivate = opened.second;
                block->pAdapterFuncs_2->pfnCloseAdapter(h);
            }
            return e.Result(hr);
        }
        handles[gpu] = open.hAdapter.pDrvPrivate;
        group->adapters.emplace_back(gpu, open.hAdapter.pDrvPrivate);
    }
    PutPtr(record, 24, group.get());
    std::lock_guard<std::mutex> g(Q().lock);
    Q().groups.push_back(std::move(group));
    return S_OK;
}

UINT QdxQueryTlsLookupTable(void* record) {
    Entry e(0, "QdxQueryTlsLookupTable");
    if (e.Injected()) return kFailed;
    if (!record) return kBadArgument;
    std::lock_guard<std::mutex> g(Q().lock);
    if (Q().noTls) {
        Put32(record, 0, TLS_OUT_OF_INDEXES);
        return kOk;
    }
    if (Q().tlsIndex == TLS_OUT_OF_INDEXES) Q().tlsIndex = TlsAlloc();
    Put32(record, 0, Q().tlsIndex);
    return kOk;
}

void ResetQop() {
    std::lock_guard<std::mutex> g(Q().lock);
    Q().engines.clear();
    for (uint64_t& at : Q().delayEngineAt) at = 0;
    Q().delays.clear();
    Q().signalTimes.clear();
    Q().shared.clear();
    Q().foreign.clear();
    Q().syncs.clear();
    Q().deviceMaps.clear();
    Q().sharedCreations.clear();
    Q().driverBlocks.clear();
    Q().driverYear = Q().driverMinor = Q().refreshRate = 0;
    for (auto& c : Q().caps) c = GpuCaps{};
    Q().configs.clear();
    Q().noTls = false;
    Q().display = DisplayQueryAnswer{};
    for (UINT& u : Q().usage) u = 0;
    Q().engineHandles.clear();
    Q().mode = 0;
    for (auto& c : g_transferCost) c.store(0, std::memory_order_relaxed);
}

void SetTransferCost(unsigned gpu, uint64_t picosecondsPerByte) {
    if (gpu < kMaxGpus) g_transferCost[gpu].store(picosecondsPerByte, std::memory_order_relaxed);
}

void SetDriverVersion(UINT year, UINT minor) {
    std::lock_guard<std::mutex> g(Q().lock);
    Q().driverYear = year;
    Q().driverMinor = minor;
}

void SetRefreshRate(UINT hz) {
    std::lock_guard<std::mutex> g(Q().lock);
    Q().refreshRate = hz;
}

void SetGpuServiceCaps(unsigned gpu, UINT capabilityFlags, UINT requirementFlags) {
    std::lock_guard<std::mutex> g(Q().lock);
    if (gpu < kMaxGpus) Q().caps[gpu] = GpuCaps{capabilityFlags, requirementFlags};
}

std::vector<ServiceConfig> ServiceConfigs() {
    std::lock_guard<std::mutex> g(Q().lock);
    return Q().configs;
}

void SetNoVendorTls(bool none) {
    std::lock_guard<std::mutex> g(Q().lock);
    Q().noTls = none;
}

void RegisterTransferMemory(UINT64 handle, unsigned gpu, UINT texel, std::vector<TransferSubresource> subs) {
    std::lock_guard<std::mutex> g(Q().lock);
    Q().foreign[handle] = ForeignMemory{gpu, texel, std::move(subs)};
}

void UnregisterTransferMemory(UINT64 handle) {
    std::lock_guard<std::mutex> g(Q().lock);
    Q().foreign.erase(handle);
}

unsigned LiveSharedResources() {
    std::lock_guard<std::mutex> g(Q().lock);
    return unsigned(Q().shared.size());
}

std::vector<uint8_t> SharedResourceBytes(UINT64 handle) {
    std::lock_guard<std::mutex> g(Q().lock);
    auto it = Q().shared.find(handle);
    return it == Q().shared.end() ? std::vector<uint8_t>() : it->second.memory->bytes;
}

bool WriteSharedResource(UINT64 handle, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> g(Q().lock);
    auto it = Q().shared.find(handle);
    if (it == Q().shared.end() || bytes.size() > it->second.memory->bytes.size()) return false;
    std::copy(bytes.begin(), bytes.end(), it->second.memory->bytes.begin());
    return true;
}

unsigned LiveQopSyncObjects() {
    std::lock_guard<std::mutex> g(Q().lock);
    return unsigned(Q().syncs.size());
}

void SetDisplayQueryAnswer(const DisplayQueryAnswer& answer) {
    std::lock_guard<std::mutex> g(Q().lock);
    Q().display = answer;
}

void SetUsageFigure(unsigned gpu, UINT figure) {
    std::lock_guard<std::mutex> g(Q().lock);
    if (gpu < kMaxGpus) Q().usage[gpu] = figure;
}

unsigned LiveEngineHandles() {
    std::lock_guard<std::mutex> g(Q().lock);
    return unsigned(Q().engineHandles.size());
}

std::vector<InsertedDelay> InsertedDelays() {
    std::lock_guard<std::mutex> g(Q().lock);
    return Q().delays;
}

unsigned LiveEngines(unsigned gpu, UINT kind) {
    std::lock_guard<std::mutex> g(Q().lock);
    auto it = Q().engines.find({gpu, kind});
    return it == Q().engines.end() ? 0u : it->second;
}

UINT QopModeSet() {
    std::lock_guard<std::mutex> g(Q().lock);
    return Q().mode;
}

}  // namespace simgpu
