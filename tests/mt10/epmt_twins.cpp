/*
 * Builds a device of simulated GPUs, with or without a queue worker, and records what a script of
 * device calls does on it, in a form that two such devices can be compared by. The constructor
 * notes which GPU resources already exist, attaches a policy and perhaps a worker, then makes the
 * test objects through the direct entries. Run clears the logs, plays the script, waits for the
 * worker and the GPU queues, and gathers calls, memory, policy operations and errors. Raw ids and
 * addresses are turned into order numbers or list positions on the way. The destructor undoes the
 * setup in reverse, which the policy and the worker depend on.
 */
#include "epmt_twins.h"

#include "d3d10/mgpu_resource10.h"
#include "d3d10/view_objects10.h"
#include "mt/gpu_queues.h"
#include "ddi/d3d10umddi_states.h"
#include "ddi/d3d10umddi_wddm2.h"
#include "win32/machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace epmttest {

namespace {

// The log's argument names that hold an object id, by the kind of object they name: ids are
// replaced by their order of first appearance within the kind on each GPU.
const char* IdKind(const std::string& name) {
    // Several argument names share the kind "resource", so a resource that is a copy's dst and
    // later a draw's target keeps one number throughout.
    static const std::map<std::string, const char*> kinds = {
        {"device", "device"},       {"adapter", "adapter"},     {"resource", "resource"},
        {"dst", "resource"},        {"src", "resource"},        {"target", "resource"},
        {"texture", "resource"},    {"constants", "resource"},  {"vertexBuffer", "resource"},
        {"view", "view"},           {"object", "object"},       {"allocation", "allocation"},
    };
    // Null tells the caller to leave the value as it is: a count or an offset must not be
    // renumbered.
    auto it = kinds.find(name);
    return it == kinds.end() ? nullptr : it->second;
}

// The calls whose bytes are values (viewports, rectangles, class instances); the others hand
// the driver arrays of its own handles, which are addresses.
bool ValueData(const simgpu::Call& c) {
    const std::string& f = c.function;
    // Compared as a suffix, so the call matches for whichever shader stage its name begins with.
    // The size test has to come first: for a shorter name the subtraction would wrap and compare
    // would throw.
    const std::string ifaces = "SetShaderWithIfaces";
    return f == "SetViewports" || f == "Discard" ||
           (f.size() >= ifaces.size() && f.compare(f.size() - ifaces.size(), ifaces.size(), ifaces) == 0);
}

// A non-null runtime handle that points at one static per handle type. Handles of the same type
// are therefore equal, and nothing can tell two objects apart by them.
template <typename H>
H Runtime() {
    static int runtimeObject;
    H h{};
    h.handle = &runtimeObject;
    return h;
}

// A view of the resource through the direct entry, from the runtime's arguments of the form
// (their dimension's fields given).
template <UINT Kind, typename H, typename HRT, typename Args>
bool View(D3D10DDI_HDEVICE h, Obj& view, Obj& resource, DXGI_FORMAT format, D3D10DDIRESOURCE_TYPE dimension,
          Args args) {
    // The arguments came in by value, so filling in the common fields leaves the caller's copy
    // alone.
    args.hDrvResource = resource.As<D3D10DDI_HRESOURCE>();
    args.Format = format;
    args.ResourceDimension = dimension;
    DirectDdi10::CreateView<Kind>(h, &args, view.As<H>(), Runtime<HRT>());
    // Success is read from the word behind the handle, which stays null when no object was made.
    return view.word != nullptr;
}

}  // namespace

// Writes a call as one line for failure messages. The hex mode set for the result stays on for the
// data, while the arguments before it are decimal: data bytes 90 and 1 print as "5a 1". The casts
// to UINT make bytes print as numbers and not as characters.
std::string Describe(const LoggedCall& c) {
    std::ostringstream s;
    s << c.function << "(";
    for (const auto& [name, value] : c.args) s << name << "=" << value << " ";
    s << ") -> " << std::hex << UINT(c.result);
    if (!c.data.empty()) {
        s << " data";
        for (uint8_t b : c.data) s << " " << UINT(b);
    }
    return s.str();
}

// Splits the log by GPU and renumbers object ids. It has to run on the thread that ran the script,
// because that thread's id decides what counts as the caller. Both flags start true and one call
// from the other side clears them, so an empty log leaves both true.
std::vector<std::vector<LoggedCall>> NormalisedLog(UINT gpus, bool* fromWorker, bool* fromCaller) {
    std::vector<std::vector<LoggedCall>> out(gpus);
    // Per GPU: the GPUs' workers interleave their calls in any order.
    std::vector<std::map<std::string, std::map<uint64_t, uint64_t>>> order(gpus);
    *fromWorker = *fromCaller = true;
    for (const simgpu::Call& c : simgpu::Log()) {
        // Calls on GPUs beyond the count are dropped before the thread check and so do not touch
        // the flags either.
        if (c.gpu >= gpus) continue;
        const bool caller = c.thread == GetCurrentThreadId();
        *fromWorker = *fromWorker && !caller;
        *fromCaller = *fromCaller && caller;
        // Handle arrays are left out because their addresses differ from one device to the next.
        LoggedCall call{c.function, c.args, c.result, ValueData(c) ? c.data : std::vector<uint8_t>{}};
        for (auto& [name, value] : call.args) {
            const char* kind = IdKind(name);
            // A null object stays 0, which no numbered object can have since numbering starts at
            // 1.
            if (!kind || value == 0) continue;
            auto& ids = order[c.gpu][kind];
            // The emplace keeps an existing entry, so a repeated id gets its first number back:
            // ids 70, 42, 70 become 1, 2, 1.
            value = ids.emplace(value, ids.size() + 1).first->second;
        }
        out[c.gpu].push_back(std::move(call));
    }
    return out;
}

// Any failed step leaves its reason in Error, which the tests check before they use the object.
Twin::Twin(UINT gpus, bool queued, UINT gpuWorkers) : gpus_(gpus), before_(gpus) {
    for (UINT g = 0; g < gpus; ++g) {
        // Taken before the device exists, so that Memory can leave out resources that are not this
        // device's.
        for (const simgpu::ResourceInfo& r : simgpu::Resources(g)) before_[g].insert(r.id);
    }
    d3d10test::DispatchOptions options;
    options.interfaces.assign(gpus, 0xB0020);
    options.workers = gpuWorkers;
    sim_ = std::make_unique<d3d10test::SimDevice10>(options);
    if (!sim_->Error.empty()) {
        Error = sim_->Error;
        return;
    }
    device = sim_->Device;
    device->Adapter->GpuSlotCount = gpus;
    RegisterResourceServices10();
    RegisterObjectResolvers10();
    // Owned here; the device just holds the pointer, which the destructor clears before the
    // delete.
    policy = new TwinPolicy(device);
    policy->GpuMask = device->AllGpusMask();
    device->PolicyGpuMask = device->AllGpusMask();
    device->Policy = policy;
    if (queued) {
        worker = MtWorkerThread::Create(MtWorkerConfig::EpMt10());
        if (!worker) {
            Error = "worker";
            return;
        }
        // Set before the device is given the worker, so nothing can be queued through the device
        // without a way to discard it.
        worker->SetDiscardCallback(&EpMtDiscardCommand10, device);
        device->EpMtQueue = worker;
    }
    // Via holds the address of the objects member, so a Twin must stay where it was built. It is
    // filled before MakeObjects, which takes the device handle from it.
    via = {queued, device, worker, &objects, policy};
    if (!MakeObjects()) Error = "objects";
}

// The order matters. Queued commands may still use the objects, so the worker goes idle before
// they are destroyed. The worker and the policy are unhooked from the device before they are
// freed, and the simulated device goes last because the steps above still reach into it.
Twin::~Twin() {
    if (worker) worker->WaitIdle();
    if (device) DestroyObjects();
    if (worker) {
        device->EpMtQueue = nullptr;
        MtWorkerThread::Destroy(worker);
    }
    if (device) device->Policy = nullptr;
    delete policy;
    sim_.reset();
}

// Resources come first because the views are made from them. A failed resource or view ends the
// function at once; the states, shaders and queries are checked together at the end.
bool Twin::MakeObjects() {
    const D3D10DDI_HDEVICE h = via.h();
    TwinObjects& o = objects;
    // Width is in bytes for a buffer and in texels for a texture, whose height is the fixed side.
    auto resource = [&](Obj& obj, D3D10DDIRESOURCE_TYPE dim, DXGI_FORMAT format, UINT width, UINT bind,
                        const std::vector<uint8_t>& init, UINT misc = 0, UINT samples = 1) {
        const bool buffer = dim == D3D10DDIRESOURCE_BUFFER;
        const UINT height = buffer ? 1 : kSide;
        D3D10DDI_MIPINFO mip = {width, height, 1, width, height, 1};
        // For a texture of width w with 4-byte texels, the pitch is 4w with one sample and 8w with
        // two.
        const UINT pitch = buffer ? width : width * simgpu::FormatSize(format) * samples;
        D3D10_DDIARG_SUBRESOURCE_UP up = {init.data(), pitch, pitch * height};
        D3D11DDIARG_CREATERESOURCE a = {};
        a.pMipInfoList = &mip;
        // Without initial bytes the driver gets a null pointer and not a description of an empty
        // block.
        a.pInitialDataUP = init.empty() ? nullptr : &up;
        a.ResourceDimension = dim;
        a.Usage = D3D10_DDI_USAGE_DEFAULT;
        a.BindFlags = bind;
        a.MiscFlags = misc;
        a.Format = format;
        a.SampleDesc.Count = samples;
        a.MipLevels = 1;
        a.ArraySize = 1;
        DirectDdi10::CreateResource11(h, &a, obj.As<D3D10DDI_HRESOURCE>(), Runtime<D3D10DDI_HRTRESOURCE>());
        return obj.word != nullptr;
    };
    auto seeded = [](UINT bytes, uint8_t seed) {
        std::vector<uint8_t> v(bytes);
        // The cast wraps at 256: seed 1 gives 1, 4, 7 and so on, and reaches 0 at byte 85.
        // Textures with different seeds differ at every byte, so a copy from one to another
        // changes the whole destination.
        for (UINT i = 0; i < bytes; ++i) v[i] = uint8_t(seed + 3 * i);
        return v;
    };
    constexpr DXGI_FORMAT rgba = DXGI_FORMAT_R8G8B8A8_UNORM;
    constexpr UINT texBytes = kSide * kSide * 4;
    // A triangle over the upper left half of the target, coloured and textured.
    const simgpu::Vertex triangle[3] = {{-1, 1, 0, 0, 1, 0.5f, 0.25f, 1},
                                        {1, 1, 1, 0, 0.5f, 1, 0.25f, 1},
                                        {-1, -1, 0, 1, 0.25f, 0.5f, 1, 1}};
    std::vector<uint8_t> vertexBytes(sizeof triangle);
    std::memcpy(vertexBytes.data(), triangle, sizeof triangle);
    const UINT indexWords[4] = {0, 1, 2, 0};
    std::vector<uint8_t> indexBytes(sizeof indexWords);
    std::memcpy(indexBytes.data(), indexWords, sizeof indexWords);
    const float constant[4] = {0.125f, 0, 0.25f, 0};
    std::vector<uint8_t> constantBytes(sizeof constant);
    std::memcpy(constantBytes.data(), constant, sizeof constant);
    // One block serves both indirect draws: the plain one reads the first four words (3 vertices,
    // 1 instance, no offsets), the indexed one all five.
    const UINT drawArgs[5] = {3, 1, 0, 0, 0};
    std::vector<uint8_t> argumentBytes(sizeof drawArgs);
    std::memcpy(argumentBytes.data(), drawArgs, sizeof drawArgs);

    constexpr UINT rt = D3D10_DDI_BIND_RENDER_TARGET | D3D10_DDI_BIND_SHADER_RESOURCE;
    // The chain stops at the first resource that fails. Those given an empty list start without
    // initial data.
    if (!resource(o.target, D3D10DDIRESOURCE_TEXTURE2D, rgba, kSide, rt, seeded(texBytes, 1)) ||
        !resource(o.source, D3D10DDIRESOURCE_TEXTURE2D, rgba, kSide, D3D10_DDI_BIND_SHADER_RESOURCE,
                  seeded(texBytes, 90)) ||
        !resource(o.copy, D3D10DDIRESOURCE_TEXTURE2D, rgba, kSide, rt, seeded(texBytes, 170)) ||
        !resource(o.msaa, D3D10DDIRESOURCE_TEXTURE2D, rgba, kSide, D3D10_DDI_BIND_RENDER_TARGET, {}, 0, 2) ||
        !resource(o.depth, D3D10DDIRESOURCE_TEXTURE2D, DXGI_FORMAT_D32_FLOAT, kSide, D3D10_DDI_BIND_DEPTH_STENCIL,
                  {}) ||
        !resource(o.vertices, D3D10DDIRESOURCE_BUFFER, DXGI_FORMAT_UNKNOWN, UINT(vertexBytes.size()),
                  D3D10_DDI_BIND_VERTEX_BUFFER, vertexBytes) ||
        !resource(o.indices, D3D10DDIRESOURCE_BUFFER, DXGI_FORMAT_UNKNOWN, UINT(indexBytes.size()),
                  D3D10_DDI_BIND_INDEX_BUFFER, indexBytes) ||
        !resource(o.constants, D3D10DDIRESOURCE_BUFFER, DXGI_FORMAT_UNKNOWN, UINT(constantBytes.size()),
                  D3D10_DDI_BIND_CONSTANT_BUFFER, constantBytes) ||
        !resource(o.uavBuffer, D3D10DDIRESOURCE_BUFFER, DXGI_FORMAT_UNKNOWN, 64, D3D11_DDI_BIND_UNORDERED_ACCESS,
                  seeded(64, 7)) ||
        !resource(o.arguments, D3D10DDIRESOURCE_BUFFER, DXGI_FORMAT_UNKNOWN, UINT(argumentBytes.size()), 0,
                  argumentBytes, D3D11_DDI_RESOURCE_MISC_DRAWINDIRECT_ARGS) ||
        !resource(o.streamOut, D3D10DDIRESOURCE_BUFFER, DXGI_FORMAT_UNKNOWN, 256, D3D10_DDI_BIND_STREAM_OUTPUT, {}) ||
        !resource(o.large, D3D10DDIRESOURCE_BUFFER, DXGI_FORMAT_UNKNOWN, kLargeBytes, D3D10_DDI_BIND_SHADER_RESOURCE,
                  seeded(kLargeBytes, 40)))
        return false;

    auto rtvOf = [&](Obj& view, Obj& res) {
        D3DWDDM2_0DDIARG_CREATERENDERTARGETVIEW a = {};
        a.Tex2D.ArraySize = 1;
        return View<kViewRenderTarget, D3D10DDI_HRENDERTARGETVIEW, D3D10DDI_HRTRENDERTARGETVIEW>(
            h, view, res, rgba, D3D10DDIRESOURCE_TEXTURE2D, a);
    };
    if (!rtvOf(o.rtv, o.target) || !rtvOf(o.rtvCopy, o.copy)) return false;
    {
        D3DWDDM2_0DDIARG_CREATESHADERRESOURCEVIEW a = {};
        a.Tex2D.MipLevels = 1;
        a.Tex2D.ArraySize = 1;
        View<kViewShaderResource, D3D10DDI_HSHADERRESOURCEVIEW, D3D10DDI_HRTSHADERRESOURCEVIEW>(
            h, o.srv, o.source, rgba, D3D10DDIRESOURCE_TEXTURE2D, a);
    }
    {
        D3D11DDIARG_CREATEDEPTHSTENCILVIEW a = {};
        a.Tex2D.ArraySize = 1;
        View<kViewDepthStencil, D3D10DDI_HDEPTHSTENCILVIEW, D3D10DDI_HRTDEPTHSTENCILVIEW>(
            h, o.dsv, o.depth, DXGI_FORMAT_D32_FLOAT, D3D10DDIRESOURCE_TEXTURE2D, a);
    }
    {
        D3DWDDM2_0DDIARG_CREATEUNORDEREDACCESSVIEW a = {};
        // 16 elements of 4 bytes cover the buffer's 64 bytes exactly; the two sizes have to change
        // together.
        a.Buffer.NumElements = 16;
        View<kViewUnorderedAccess, D3D11DDI_HUNORDEREDACCESSVIEW, D3D11DDI_HRTUNORDEREDACCESSVIEW>(
            h, o.uav, o.uavBuffer, DXGI_FORMAT_R32_UINT, D3D10DDIRESOURCE_BUFFER, a);
    }
    // The results of the last three views were not looked at when they were made, so their words
    // are checked here.
    if (!o.srv.word || !o.dsv.word || !o.uav.word) return false;

    D3D11_1_DDI_BLEND_DESC blend = {};
    // A mask left at zero would keep draws from writing any colour channel.
    for (auto& t : blend.RenderTarget) t.RenderTargetWriteMask = 0xF;
    DirectDdi10::CreateBlendState(h, &blend, o.blend.As<D3D10DDI_HBLENDSTATE>(), Runtime<D3D10DDI_HRTBLENDSTATE>());
    D3DWDDM2_0DDI_RASTERIZER_DESC raster = {};
    // Zero is not a valid value for either mode, so both are set although the rest of the
    // description stays zero.
    raster.FillMode = 3;
    raster.CullMode = 1;
    DirectDdi10::CreateRasterizerState(h, &raster, o.rasterizer.As<D3D10DDI_HRASTERIZERSTATE>(),
                                       Runtime<D3D10DDI_HRTRASTERIZERSTATE>());
    D3D10_DDI_DEPTH_STENCIL_DESC depth = {};
    depth.DepthFunc = 8;
    DirectDdi10::CreateDepthStencilState(h, &depth, o.depthState.As<D3D10DDI_HDEPTHSTENCILSTATE>(),
                                         Runtime<D3D10DDI_HRTDEPTHSTENCILSTATE>());
    D3D10_DDI_SAMPLER_DESC sampler = {};
    sampler.AddressU = sampler.AddressV = sampler.AddressW = 3;
    sampler.MaxLOD = 1000;
    DirectDdi10::CreateSampler(h, &sampler, o.sampler.As<D3D10DDI_HSAMPLER>(), Runtime<D3D10DDI_HRTSAMPLER>());
    // Declares just the first two floats of a vertex, its position; the remaining floats are in
    // the buffer but not in the layout.
    const D3D10DDIARG_INPUT_ELEMENT_DESC element = {0, 0, DXGI_FORMAT_R32G32_FLOAT, D3D10_DDI_INPUT_PER_VERTEX_DATA, 0, 0};
    const D3D10DDIARG_CREATEELEMENTLAYOUT layout = {&element, 1};
    DirectDdi10::CreateElementLayout(h, &layout, o.layout.As<D3D10DDI_HELEMENTLAYOUT>(),
                                     Runtime<D3D10DDI_HRTELEMENTLAYOUT>());
    // The second word is the length in words, as in a Direct3D shader token stream, so it must
    // follow the array's size.
    const UINT code[8] = {0x10000, 8, 1, 2, 3, 4, 5, 6};
    const D3D10DDIARG_STAGE_IO_SIGNATURES* noSignatures = nullptr;
    auto shader = [&](UINT stage) { return o.shaders[stage].As<D3D10DDI_HSHADER>(); };
    const auto rtShader = Runtime<D3D10DDI_HRTSHADER>();
    // The stage is a template argument and must be a constant, hence a line per stage and no loop.
    // Slot 5 of the shaders holds the compute shader.
    DirectDdi10::CreateShader<0>(h, code, shader(0), rtShader, noSignatures);
    DirectDdi10::CreateShader<1>(h, code, shader(1), rtShader, noSignatures);
    DirectDdi10::CreateShader<2>(h, code, shader(2), rtShader, noSignatures);
    DirectDdi10::CreateShader<3>(h, code, shader(3), rtShader, noSignatures);
    DirectDdi10::CreateShader<4>(h, code, shader(4), rtShader, noSignatures);
    DirectDdi10::CreateComputeShader(h, code, shader(5), rtShader);
    const D3DWDDM2_0DDIARG_CREATEQUERY occlusion = {D3D10DDI_QUERY_OCCLUSION, 0, 0};
    const D3DWDDM2_0DDIARG_CREATEQUERY predicate = {D3D10DDI_QUERY_OCCLUSIONPREDICATE, 0, 0};
    DirectDdi10::CreateQuery(h, &occlusion, o.occlusion.As<D3D10DDI_HQUERY>(), Runtime<D3D10DDI_HRTQUERY>());
    DirectDdi10::CreateQuery(h, &predicate, o.predicate.As<D3D10DDI_HQUERY>(), Runtime<D3D10DDI_HRTQUERY>());
    for (Obj* obj : o.All()) {
        if (!obj->word) return false;
    }
    return true;
}

// Views go before the resources they were made from. A word can already be null here, as when a
// test has destroyed a view itself.
void Twin::DestroyObjects() {
    const D3D10DDI_HDEVICE h = via.h();
    TwinObjects& o = objects;
    for (Obj* v : {&o.rtv, &o.rtvCopy, &o.srv, &o.dsv, &o.uav})
        DirectDdi10::DestroyObject<DdiObject10::View>(h, v->As<D3D10DDI_HSHADERRESOURCEVIEW>());
    DirectDdi10::DestroyObject<DdiObject10::Blend>(h, o.blend.As<D3D10DDI_HBLENDSTATE>());
    DirectDdi10::DestroyObject<DdiObject10::Rasterizer>(h, o.rasterizer.As<D3D10DDI_HRASTERIZERSTATE>());
    DirectDdi10::DestroyObject<DdiObject10::DepthStencil>(h, o.depthState.As<D3D10DDI_HDEPTHSTENCILSTATE>());
    DirectDdi10::DestroyObject<DdiObject10::Sampler>(h, o.sampler.As<D3D10DDI_HSAMPLER>());
    DirectDdi10::DestroyObject<DdiObject10::ElementLayout>(h, o.layout.As<D3D10DDI_HELEMENTLAYOUT>());
    for (Obj& s : o.shaders) DirectDdi10::DestroyObject<DdiObject10::Shader>(h, s.As<D3D10DDI_HSHADER>());
    for (Obj* q : {&o.occlusion, &o.predicate})
        DirectDdi10::DestroyObject<DdiObject10::Query>(h, q->As<D3D10DDI_HQUERY>());
    for (Obj* r : o.Resources()) DirectDdi10::DestroyResource(h, r->As<D3D10DDI_HRESOURCE>());
}

// Reads back resources that were not there when the constructor ran, including any the device made
// for itself, and not just the test objects. Subresources follow one another in a flat list per
// GPU, so comparing two results relies on the resources being listed in the same order.
std::vector<std::vector<std::vector<uint8_t>>> Twin::Memory() const {
    std::vector<std::vector<std::vector<uint8_t>>> out(gpus_);
    for (UINT g = 0; g < gpus_; ++g) {
        for (const simgpu::ResourceInfo& r : simgpu::Resources(g)) {
            if (before_[g].count(r.id)) continue;
            for (UINT s = 0; s < r.subresources; ++s) out[g].push_back(simgpu::ResourceBytes(g, r.id, s));
        }
    }
    return out;
}

// Plays the script and returns its effects alone: logs and operations are cleared first, so what
// the setup did is not counted.
RunResult Twin::Run(const std::function<void(Via&)>& script) {
    simgpu::ClearLog();
    tdnwin32::ClearDebugOutput();
    // The error list is static and is not cleared here, so its length marks where this run's
    // errors begin.
    const size_t errorsBefore = d3d10test::SimDevice10::RuntimeErrors.size();
    policy->Operations.clear();
    if (!via.queued) {
        script(via);
    } else {
        // Nothing runs until every call is recorded and the runtime has scribbled over every
        // handle it gave; the handles are given back once the worker is done.
        worker->StallConsumer();
        script(via);
        std::vector<Obj*> all = objects.All();
        std::vector<void*> kept;
        for (Obj* obj : all) {
            // Read after the script, so a word the script itself set to null is put back as null.
            kept.push_back(obj->word);
            // A command that kept the handle's address finds 0xCD bytes here when the worker reads
            // it; one that took the object while recording is not affected.
            std::memset(&obj->word, 0xCD, sizeof obj->word);
        }
        worker->ResumeConsumer();
        // An expectation and not an assertion, so that the words are restored even when the wait
        // fails.
        EXPECT_TRUE(worker->WaitIdle());
        // The search through the resources below and the destructor both need the real words.
        for (size_t i = 0; i < all.size(); ++i) all[i]->word = kept[i];
    }
    // An idle worker may have passed commands on to the GPU queues that are still running, so
    // these are waited for before the log and memory are read.
    for (UINT g = 0; g < gpus_; ++g) GpuMtWaitIdle(&device->GpuMt, g);
    RunResult r;
    r.calls = NormalisedLog(gpus_, &r.fromWorker, &r.fromCaller);
    r.memory = Memory();
    const std::vector<Obj*> resources = objects.Resources();
    for (const TwinPolicy::Told& t : policy->Operations) {
        std::ostringstream s;
        s << t.what;
        for (const void* object : t.objects) {
            // Objects are named by their position in the resource list, as addresses differ
            // between devices: -2 is a null object and -1 one that is not in the list.
            auto it = std::find_if(resources.begin(), resources.end(), [&](Obj* o) { return o->word == object; });
            s << " resource " << (!object ? -2 : it == resources.end() ? -1 : int(it - resources.begin()));
        }
        for (uint8_t b : t.bytes) s << " " << UINT(b);
        r.operations.push_back(s.str());
    }
    for (const std::string& line : tdnwin32::DebugOutput()) {
        if (line.find("E_NOTIMPL") != std::string::npos) r.notServed.push_back(line);
    }
    const auto& errors = d3d10test::SimDevice10::RuntimeErrors;
    // With 2 errors before and 5 now, the last three are taken. The minimum keeps the start inside
    // the list if it has become shorter, and the result is then empty.
    r.runtimeErrors.assign(errors.begin() + std::ptrdiff_t(std::min(errorsBefore, errors.size())), errors.end());
    return r;
}

}  // namespace epmttest
