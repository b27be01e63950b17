// The vendor's RenderCb through the pass-through device's callback tracker: queued on the
// callback worker (the vendor's cost, then the whole burst until the worker has replayed it)
// against the direct per-node replay on the vendor's thread, measured in the same run on 2 and
// 4 nodes. The runtime's render sums the command bytes it is given. Prints the ratios at the end.
#include "d3d9/adapter9.h"
#include "d3d9/callback_tracker9.h"
#include "d3d9/single_adapter9.h"
#include "settings/mgpu_settings.h"
#include "settings/settings_store.h"

#include "../common/ratio_reporter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// A Device wires a callback tracker to stub runtime, vendor and service callbacks, so the measured
// time is the tracker's work plus a byte sum in Render. Each RenderOnce writes a command into the
// current buffers, sends it through the tracker's vendor-facing callback and picks up the buffers
// for the next one. Depending on the worker setting, the runtime's Render is reached from the
// callback worker or directly on the calling thread. VendorCost drains after the timed loop and
// Burst inside it, which is what separates the vendor's share from the full cost.
constexpr UINT kNodesMax = 4;
constexpr UINT kCommandBytes = 4096;
constexpr UINT kListEntries = 64;
constexpr UINT kRenderBytes = 1024;
constexpr UINT kAllocations = 8;
constexpr UINT kPatches = 8;
constexpr int kBurst = 256;

struct RuntimeContext {
    // One runtime context's buffers. An allocation entry takes 2 UINTs and a patch entry 6, so the
    // arrays hold 128 and 384 UINTs, while the sizes reported to the driver count entries (64).
    alignas(16) BYTE commands[kCommandBytes] = {};
    UINT allocations[kListEntries * 2] = {};
    UINT patches[kListEntries * 6] = {};
};
RuntimeContext g_contexts[kNodesMax];
// The volatile sum gives Render a visible result, so the compiler cannot drop the loop that reads
// the command bytes.
volatile UINT64 g_sum = 0;

HRESULT APIENTRY CreateContext(HANDLE, D3DDDICB_CREATECONTEXT* a) {
    // The loop picks the lowest set bit of the affinity mask: mask 4 gives node 2 and handle
    // 0x102. It stops at the last node, so a mask with none of the low bits set also ends on node
    // 3 and the index stays within g_contexts.
    UINT node = 0;
    while (node + 1 < kNodesMax && !(a->EngineAffinity & (1u << node))) ++node;
    RuntimeContext& c = g_contexts[node];
    a->hContext = reinterpret_cast<HANDLE>(uintptr_t(0x100 + node));
    a->pCommandBuffer = c.commands;
    a->CommandBufferSize = kCommandBytes;
    a->pAllocationList = c.allocations;
    a->AllocationListSize = kListEntries;
    a->pPatchLocationList = c.patches;
    a->PatchLocationListSize = kListEntries;
    return S_OK;
}
HRESULT APIENTRY DestroyContext(HANDLE, const D3DDDICB_DESTROYCONTEXT*) { return S_OK; }
HRESULT APIENTRY Render(HANDLE, D3DDDICB_RENDER* a) {
    // Undoes the handle encoding of CreateContext: 0x102 is g_contexts[2]. Only handles made there
    // may arrive here.
    const RuntimeContext& c = g_contexts[uintptr_t(a->hContext) - 0x100];
    UINT64 sum = 0;
    for (UINT i = 0; i < a->CommandLength; ++i) sum += c.commands[i];
    g_sum = g_sum + sum;
    // The same buffers are handed back as the new ones, so a context never runs out of space
    // however many renders a run makes.
    a->pNewCommandBuffer = const_cast<BYTE*>(c.commands);
    a->NewCommandBufferSize = kCommandBytes;
    a->pNewAllocationList = const_cast<UINT*>(c.allocations);
    a->NewAllocationListSize = kListEntries;
    a->pNewPatchLocationList = const_cast<UINT*>(c.patches);
    a->NewPatchLocationListSize = kListEntries;
    return S_OK;
}
HRESULT APIENTRY Escape(HANDLE, const D3DDDICB_ESCAPE*) { return S_OK; }

HRESULT APIENTRY VendorDestroyDevice(HANDLE) { return S_OK; }
HRESULT APIENTRY VendorCreateDevice(HANDLE, D3DDDIARG_CREATEDEVICE* args) {
    args->pDeviceFuncs->pfnDestroyDevice = &VendorDestroyDevice;
    // Any non-null value does as the device handle, since the vendor stubs never look at it.
    args->hDevice = reinterpret_cast<HANDLE>(uintptr_t(0x7E7D));
    return S_OK;
}
HRESULT APIENTRY Register(void* request) {
    const UINT64 registration = 1;
    // The registration handle is returned inside the request, as 8 bytes at offset 16, so the
    // caller's block must be at least 24 bytes long.
    std::memcpy(static_cast<BYTE*>(request) + 16, &registration, 8);
    return S_OK;
}
HRESULT APIENTRY Unregister(UINT64) { return S_OK; }
HRESULT APIENTRY Run(UINT64, void*) { return S_OK; }
// Failing every query means no setting comes from the machine's registry, which keeps runs
// comparable between machines.
HRESULT APIENTRY NoRegistry(HANDLE, const D3DDDICB_QUERYADAPTERINFO2*) { return E_FAIL; }

// A pass-through device's tracker over `nodes` nodes with one context per node; the vendor
// renders on node 0's context with the others as broadcast contexts.
class Device {
public:
    Device(UINT nodes, bool worker) {
        tdn::SettingsQueryContext query = {&NoRegistry, reinterpret_cast<HANDLE>(uintptr_t(1))};
        store_ = tdn::CreateCallbackSettings(&query);
        tdn::MgpuSettingsFacts facts = {};
        facts.GpuCount = nodes;
        tdn::MgpuSettings* settings = nullptr;
        tdn::MgpuSettings::Create(nullptr, &facts, store_, &settings);
        // The switch must be set before the tracker's Init below, as the tracker gets its settings
        // through adapter_. Worker() later tells whether the worker really came up.
        settings->SetWord(tdn::MgpuSettings::XlatMtEnable9, worker ? 1 : 0, tdn::SettingSource::Adapter);
        owner_.VendorProcs9.pfnCreateDevice = &VendorCreateDevice;
        adapter_.Owner = &owner_;
        adapter_.GpuCount = nodes;
        adapter_.Settings = settings;
        const tdn::NodeServiceTable9 service = {&Register, &Unregister, &Run};
        std::memcpy(adapter_.SingleAdapterServices, &service, sizeof service);
        // The tracker is given pointers to runtime_, funcs_ and adapter_, which is why they are
        // members: they have to outlive it. For the same reason a Device must stay at its address.
        runtime_.pfnCreateContextCb = &CreateContext;
        runtime_.pfnDestroyContextCb = &DestroyContext;
        runtime_.pfnRenderCb = &Render;
        runtime_.pfnEscapeCb = &Escape;
        D3DDDIARG_CREATEDEVICE create = {};
        create.Version = 0x9001;
        create.pCallbacks = &runtime_;
        create.pDeviceFuncs = &funcs_;
        tracker_ = new tdn::CallbackTracker9(&adapter_);
        const tdn::CreateTrackerArgs9 args = {&adapter_, &create};
        tracker_->Init(&args);
        for (UINT n = 0; n < nodes; ++n) {
            tdn::TrackedAllocationDesc9 desc = {};
            desc.HandleCount = nodes;
            // Each tracked allocation has one handle per node. With 2 nodes the first gets 0x10
            // and 0x11, the second 0x20 and 0x21. The step of 0x10 keeps the sets apart for up to
            // 16 nodes.
            for (UINT k = 0; k < nodes; ++k) desc.Handles[k] = 0x10 * (n + 1) + k;
            tracker_->AllocationMap.Insert(tdn::CreateTrackedAllocation9(tracker_, nodes, &desc));
        }
        for (UINT n = 0; n < nodes; ++n) {
            D3DDDICB_CREATECONTEXT c = {};
            c.EngineAffinity = 1u << n;
            // Contexts are created through the tracker's callbacks rather than runtime_, so that
            // the tracker knows them when a render names them. Only node 0's buffers are kept,
            // because the vendor writes its commands there alone.
            tracker_->VendorCallbacks.pfnCreateContextCb(tracker_, &c);
            contexts_.push_back(c.hContext);
            if (n == 0) {
                commands_ = c.pCommandBuffer;
                allocations_ = c.pAllocationList;
                patches_ = c.pPatchLocationList;
            }
        }
    }
    // Teardown runs in reverse: contexts while the tracker can still take the call, then the
    // tracker, then the settings store it worked from. The owner link is cleared before adapter_
    // and owner_ are destroyed as members.
    ~Device() {
        for (HANDLE c : contexts_) {
            D3DDDICB_DESTROYCONTEXT d = {c};
            tracker_->VendorCallbacks.pfnDestroyContextCb(tracker_, &d);
        }
        tdn::CallbackTracker9::Destroy(tracker_);
        adapter_.Owner = nullptr;
        tdn::DestroySettings(store_);
    }
    // One frame's render as a vendor writes it: commands, allocations and patch entries.
    void RenderOnce() {
        std::memset(commands_, 0x5A, kRenderBytes);
        auto* list = static_cast<UINT*>(allocations_);
        // Names the first handle of each tracked allocation in turn: with 2 nodes the list reads
        // 0x10, 0x20, 0x10, 0x20 and so on. This must follow the numbering used in the
        // constructor.
        for (UINT i = 0; i < kAllocations; ++i) list[2 * i] = 0x10 * (i % contexts_.size() + 1);
        auto* patch = static_cast<UINT*>(patches_);
        for (UINT i = 0; i < kPatches; ++i) {
            // The first UINT of a patch entry is an index into the allocation list, so kPatches
            // may not exceed kAllocations.
            patch[6 * i] = i;
            patch[6 * i + 1] = 0;
        }
        D3DDDICB_RENDER r = {};
        r.hContext = contexts_[0];
        // The main context is not counted among the broadcast ones: with 4 nodes the count is 3,
        // and slots 0 to 2 hold contexts 1 to 3.
        r.BroadcastContextCount = UINT(contexts_.size() - 1);
        for (size_t i = 1; i < contexts_.size(); ++i) r.BroadcastContext[i - 1] = contexts_[i];
        r.CommandLength = kRenderBytes;
        r.NumAllocations = kAllocations;
        r.NumPatchLocations = kPatches;
        tracker_->VendorCallbacks.pfnRenderCb(tracker_, &r);
        // The next command has to go where the callback says, so all three pointers are replaced
        // after every render. Writing to the old ones could overwrite a command that is still
        // queued.
        commands_ = r.pNewCommandBuffer;
        allocations_ = r.pNewAllocationList;
        patches_ = r.pNewPatchLocationList;
    }
    void Drain() { tdn::FlushXlatMtQueue9(tracker_); }
    bool Worker() const { return tracker_->XlatMtOn != 0; }

private:
    tdn::SettingsStore* store_ = nullptr;
    tdn::Adapter9 owner_;
    tdn::SingleAdapter9 adapter_;
    D3DDDI_DEVICECALLBACKS runtime_ = {};
    D3DDDI_DEVICEFUNCS funcs_ = {};
    tdn::CallbackTracker9* tracker_ = nullptr;
    std::vector<HANDLE> contexts_;
    void* commands_ = nullptr;
    void* allocations_ = nullptr;
    void* patches_ = nullptr;
};

// The vendor's cost of one RenderCb.
void VendorCost(benchmark::State& state, bool worker) {
    Device device(UINT(state.range(0)), worker);
    // After SkipWithError the timed loop does not run its body, so a device in the wrong mode
    // yields no figure instead of a misleading one.
    if (device.Worker() != worker) state.SkipWithError("the callback worker could not be made");
    for (auto _ : state) device.RenderOnce();
    device.Drain();
}
// A burst of renders until every node has them.
void Burst(benchmark::State& state, bool worker) {
    Device device(UINT(state.range(0)), worker);
    for (auto _ : state) {
        for (int i = 0; i < kBurst; ++i) device.RenderOnce();
        // Draining inside the loop puts the worker's replay into the time. One iteration is 256
        // renders, so the figure is per burst and not per render.
        device.Drain();
    }
}

void VendorCost_Worker(benchmark::State& s) { VendorCost(s, true); }
void VendorCost_Direct(benchmark::State& s) { VendorCost(s, false); }
void Burst_Worker(benchmark::State& s) { Burst(s, true); }
void Burst_Direct(benchmark::State& s) { Burst(s, false); }
BENCHMARK(VendorCost_Worker)->Arg(2)->Arg(4)->Unit(benchmark::kNanosecond);
BENCHMARK(VendorCost_Direct)->Arg(2)->Arg(4)->Unit(benchmark::kNanosecond);
BENCHMARK(Burst_Worker)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond);
BENCHMARK(Burst_Direct)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond);

using benchcommon::RatioReporter;

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nRatios (callback worker / direct per-node replay; below 1 the worker is faster):\n");
    for (const char* nodes : {"2", "4"}) {
        for (const char* kind : {"VendorCost", "Burst"}) {
            // Builds names such as "VendorCost_Worker/2". Both sides of a ratio are registered
            // with the same time unit, so it cancels out, although VendorCost uses nanoseconds and
            // Burst microseconds.
            const std::string w = std::string(kind) + "_Worker/" + nodes, d = std::string(kind) + "_Direct/" + nodes;
            auto a = reporter.times.find(w), b = reporter.times.find(d);
            // A run left out by a benchmark filter has no entry, and its row is skipped.
            if (a == reporter.times.end() || b == reporter.times.end() || b->second <= 0) continue;
            std::printf("%-12s %s nodes  worker %12.1f  direct %12.1f  ratio %6.2f\n", kind, nodes, a->second, b->second,
                        a->second / b->second);
        }
    }
    benchmark::Shutdown();
    return 0;
}
