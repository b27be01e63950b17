// Twin multi-GPU devices over the simulated driver for the EpMt replay suites: each has the same
// objects made through the direct entries, one is driven through the direct entries, the other
// through the recorders into an EpMt worker. What the GPUs' drivers saw (calls, order,
// arguments, object ids by order of appearance) and the bytes of every resource on every GPU
// are taken from each for comparison.
#pragma once

#include "mt10/epmt_record10.h"
#include "mt10/epmt_replay10.h"

#include "core/entry_records.h"
#include "d3d10/mgpu_device10.h"
#include "ddi10/direct_ddi10.h"
#include "mt/mt_worker_thread.h"
#include "policy/base_policy.h"
#include "sim_device10.h"
#include "simgpu/simgpu.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace epmttest {

using namespace tdn;

// The base policy on every GPU of the device, with the draws and the object destructions it
// was told of.
class TwinPolicy final : public BasePolicy {
public:
    explicit TwinPolicy(MgpuDevice* device) : BasePolicy(device) {}
    UINT GetCreateMask(const void*) override { return Device->AllGpusMask(); }
    void BeforeDraw(DrawDesc* desc) override {
        std::array<BYTE, sizeof(DrawDesc)> bytes;
        std::memcpy(bytes.data(), desc, sizeof bytes);
        Draws.push_back(bytes);
    }
    void OnObjectDestroy(const void* object) override {
        Destroyed.push_back(object);
        BasePolicy::OnObjectDestroy(object);
    }
    // The presents and rotations, and the operations the extension commands and the query retry
    // end in, each told with its objects and the values it was given.
    UINT Present(PresentRecord* record) override {
        std::vector<const void*> objects;
        for (UINT i = 0; record->Surfaces && i < record->SurfaceCount; ++i) objects.push_back(record->Surfaces[i].Resource);
        objects.push_back(record->DstResource);
        const UINT values[] = {record->SurfaceCount, record->DstSubresource, record->Flags, record->Kind,
                               record->PresentOrigin};
        Tell("Present", objects, values, sizeof values);
        return BasePolicy::Present(record);
    }
    void RotateResourceIdentities(RotateRequest* request) override {
        Tell("RotateResourceIdentities",
             std::vector<const void*>(request->Resources, request->Resources + request->Count), nullptr, 0);
        BasePolicy::RotateResourceIdentities(request);
    }
    void SetGpuMask(UINT mask) override {
        Tell("SetGpuMask", {}, &mask, sizeof mask);
        BasePolicy::SetGpuMask(mask);
    }
    void DestroySyncObject(UINT64 handle) override {
        Tell("DestroySyncObject", {}, &handle, sizeof handle);
        BasePolicy::DestroySyncObject(handle);
    }
    UINT DxExtCmd18Sub0(UINT gpu, void* data) override {
        UINT size = 0;
        if (data) std::memcpy(&size, data, sizeof size);
        Tell("DxExtCmd18Sub0 gpu " + std::to_string(gpu), {}, data, data ? size : 0);
        return BasePolicy::DxExtCmd18Sub0(gpu, data);
    }
    UINT DxExtCmd23Sub1(void* args) override {
        Tell("DxExtCmd23Sub1", {}, args, args ? 24 : 0);
        return BasePolicy::DxExtCmd23Sub1(args);
    }
    void EndWrites(MgpuResource* resource, void* args) override {
        Tell("EndWrites", {resource}, nullptr, 0);
        BasePolicy::EndWrites(resource, args);
    }
    void EndAllAccess(MgpuResource* resource, void* args) override {
        Tell("EndAllAccess", {resource}, nullptr, 0);
        BasePolicy::EndAllAccess(resource, args);
    }
    void FlushStalledQuery() override {
        Tell("FlushStalledQuery", {}, nullptr, 0);
        BasePolicy::FlushStalledQuery();
    }
    struct Told {
        std::string what;
        std::vector<const void*> objects;
        std::vector<uint8_t> bytes;
    };
    std::vector<std::array<BYTE, sizeof(DrawDesc)>> Draws;
    std::vector<const void*> Destroyed;
    std::vector<Told> Operations;

private:
    void Tell(std::string what, std::vector<const void*> objects, const void* bytes, size_t size) {
        const auto* b = static_cast<const uint8_t*>(bytes);
        Operations.push_back(
            {std::move(what), std::move(objects), b ? std::vector<uint8_t>(b, b + size) : std::vector<uint8_t>{}});
    }
};

// A runtime object handle: driver memory whose first pointer is the object.
struct Obj {
    void* word = nullptr;
    template <typename H>
    H As() {
        H h{};
        h.pDrvPrivate = &word;
        return h;
    }
    void* Memory() { return &word; }
    template <typename T = void>
    T* Object() const {
        return static_cast<T*>(word);
    }
};

// The objects every twin makes, in the same order.
struct TwinObjects {
    // 4 x 4 RGBA8 textures: a render target, a seeded source, a copy destination; a 2-sample
    // target; a depth texture.
    Obj target, source, copy, msaa, depth;
    // Buffers: vertices, indices, constants, unordered access, indirect arguments, stream
    // output, and one larger than the largest command.
    Obj vertices, indices, constants, uavBuffer, arguments, streamOut, large;
    Obj rtv, rtvCopy, srv, dsv, uav;
    Obj blend, rasterizer, depthState, sampler, layout;
    Obj shaders[6];
    Obj occlusion, predicate;

    std::vector<Obj*> Resources() {
        return {&target, &source, &copy, &msaa, &depth, &vertices, &indices, &constants, &uavBuffer, &arguments,
                &streamOut, &large};
    }
    // Every handle the runtime holds, for the scribble.
    std::vector<Obj*> All() {
        std::vector<Obj*> all = Resources();
        for (Obj* o : {&rtv, &rtvCopy, &srv, &dsv, &uav, &blend, &rasterizer, &depthState, &sampler, &layout,
                       &occlusion, &predicate})
            all.push_back(o);
        for (Obj& s : shaders) all.push_back(&s);
        return all;
    }
};

constexpr UINT kSide = 4;
constexpr UINT kLargeBytes = 9000;

// One vendor call with its object ids replaced by their order of appearance in the run.
struct LoggedCall {
    std::string function;
    std::vector<std::pair<std::string, uint64_t>> args;
    HRESULT result = S_OK;
    std::vector<uint8_t> data;  // the bytes the call was given, where they are values
    bool operator==(const LoggedCall&) const = default;
};
std::string Describe(const LoggedCall& c);

// What one run left: per GPU the calls and the bytes of every subresource of every resource of
// the twin, in creation order.
struct RunResult {
    std::vector<std::vector<LoggedCall>> calls;
    std::vector<std::vector<std::vector<uint8_t>>> memory;
    // What the policy was told beyond the draws, objects named by their place in the twin's
    // resources; the members that reported E_NOTIMPL, and the errors the runtime was given.
    std::vector<std::string> operations;
    std::vector<std::string> notServed;
    std::vector<HRESULT> runtimeErrors;
    bool fromWorker = true;  // every call came from a thread other than the test's
    bool fromCaller = true;  // every call came from the test's thread
};

// How a script reaches the device: through the direct entries or the recorders into the worker.
struct Via {
    bool queued = false;
    MgpuDevice10* d = nullptr;
    MtWorkerThread* w = nullptr;
    TwinObjects* o = nullptr;
    TwinPolicy* policy = nullptr;
    D3D10DDI_HDEVICE h() const { return D3D10DDI_HDEVICE{d}; }
};

class Twin {
public:
    // `queued`: the twin gets an EpMt worker as its EpMtQueue; `gpuWorkers` GpuMt workers.
    Twin(UINT gpus, bool queued, UINT gpuWorkers = 0);
    ~Twin();
    Twin(const Twin&) = delete;
    Twin& operator=(const Twin&) = delete;

    std::string Error;
    Via via;
    TwinObjects objects;
    TwinPolicy* policy = nullptr;
    MgpuDevice10* device = nullptr;
    MtWorkerThread* worker = nullptr;

    // Runs the script: directly, or recorded with the consumer held and every runtime handle
    // scribbled until the worker runs what was recorded. Takes the drivers' calls since the
    // start and the memory of every resource.
    RunResult Run(const std::function<void(Via&)>& script);
    // The bytes of every subresource of every live resource of this twin, per GPU.
    std::vector<std::vector<std::vector<uint8_t>>> Memory() const;

private:
    bool MakeObjects();
    void DestroyObjects();

    std::unique_ptr<d3d10test::SimDevice10> sim_;
    UINT gpus_ = 0;
    std::vector<std::set<uint64_t>> before_;  // resource ids live before the twin, per GPU
};

// The calls every GPU logged since the last ClearLog, ids by order of appearance on that GPU;
// whether they all came from other threads than the caller's, and whether all from the caller's.
std::vector<std::vector<LoggedCall>> NormalisedLog(UINT gpus, bool* fromWorker, bool* fromCaller);

}  // namespace epmttest

// The call `name` with the arguments after the device: the recorder into the worker or the
// direct entry.
#define EPMT_VIA(v, name, ...)                                                                \
    do {                                                                                      \
        if ((v).queued) {                                                                     \
            EXPECT_EQ(::tdn::EpMtRecord10::name((v).d, (v).w, __VA_ARGS__), 0u) << #name;     \
        } else {                                                                              \
            ::tdn::DirectDdi10::name((v).h(), __VA_ARGS__);                                   \
        }                                                                                     \
    } while (0)
