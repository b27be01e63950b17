// The scripted scene: render a textured pattern into a texture, draw it into the back buffer
// with a per-frame constant, present; read back the last frame.
#include "simrt/scene.h"

#include "scene_pattern.h"
#include "simgpu/simgpu.h"
#include "simgpu/timeline.h"

#include "ddi/d3d10umddi_wddm2.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace simrt {
namespace {

using simgpu::Vertex;

// Asks a query for its answer until it is ready: the first error reported other than still
// drawing, or still drawing when it never became ready within about ten seconds.
HRESULT PollQuery(Runtime& rt, const Query& q, void* data, UINT size) {
    // Starting as still drawing gets the loop going, and the same code is what a caller gets when
    // the attempts run out. It is a failure code, so the callers' FAILED tests treat a timeout
    // like any other error.
    HRESULT hr = DXGI_DDI_ERR_WASSTILLDRAWING;
    // Attempt 0 runs at once, 1 to 63 only yield, and 64 to 10063 sleep 1 ms first. Those 10000
    // sleeps make up the ten seconds, or more where the system's sleeps are longer.
    for (unsigned attempt = 0; attempt < 10064 && hr == DXGI_DDI_ERR_WASSTILLDRAWING; ++attempt) {
        if (attempt >= 64) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else if (attempt > 0) {
            std::this_thread::yield();
        }
        // The call's outcome comes from Step, not from the call itself. Flags of 0 leave out the
        // do-not-flush flag, so the driver may submit pending work while being polled. The event
        // query depends on that, because it is ended after the frame's flush.
        hr = rt.Step([&] { rt.Funcs().pfnQueryGetData(rt.Device(), q.handle, data, size, 0); });
    }
    return hr;
}

// The later-functions form's calls of frame `frame` (scene.h); a slot the device's interface
// lacks is not called.
void LaterFunctions(Runtime& rt, const Resource& tiled, const Resource& pool, unsigned frame) {
    const D3D10DDI_HDEVICE dev = rt.Device();
    // A null slot and a sentinel slot both come back as null, so one pointer test before each call
    // is enough. The number must match the function type it is cast to, since nothing checks the
    // pair.
    auto entry = [&](unsigned slot) -> void* {
        const void* e = rt.DeviceFuncEntry(slot);
        return e && !IsTableSentinel(e) ? const_cast<void*>(e) : nullptr;
    };
    // The mode is set ahead of the marker so that it already holds when the marker is made.
    if (auto* mode = reinterpret_cast<PFND3DWDDM1_3DDI_SETMARKERMODE>(entry(163))) mode(dev, D3DWDDM1_3DDI_MARKER_TYPE(1), 0);
    if (auto* marker = reinterpret_cast<PFND3DWDDM1_3DDI_SETMARKER>(entry(162))) marker(dev);
    if (auto* map = reinterpret_cast<PFND3DWDDM1_3DDI_UPDATETILEMAPPINGS>(entry(155))) {
        // Maps one tile per frame: the tile's x cycles through 0 to 3 while the pool offset keeps
        // growing. Frame 5, for example, maps tile 1 to pool tile 5, replacing what frame 1 mapped
        // there.
        const D3DWDDM1_3DDI_TILED_RESOURCE_COORDINATE start = {frame % 4, 0, 0, 0};
        const D3DWDDM1_3DDI_TILE_REGION_SIZE region = {1, FALSE, 0, 0, 0};
        const UINT flags = 0, offset = frame, count = 1;
        map(dev, tiled.handle, 1, &start, &region, pool.handle, 1, &flags, &offset, &count, 0);
    }
    if (auto* packing = reinterpret_cast<PFND3DWDDM1_3DDI_GETMIPPACKING>(entry(160))) {
        // The answers are dropped; the call is made for its own sake.
        UINT mips = 0, tiles = 0;
        packing(dev, tiled.handle, &mips, &tiles);
    }
    if (auto* barrier = reinterpret_cast<PFND3DWDDM1_3DDI_TILEDRESOURCEBARRIER>(entry(159))) {
        barrier(dev, D3D10DDI_HT_RESOURCE, tiled.handle.pDrvPrivate, D3D10DDI_HT_RESOURCE, nullptr);
    }
    if (auto* f164 = reinterpret_cast<PFND3DWDDM2_0DDI_DEVICEFUNC164>(entry(164))) f164(dev, tiled.handle, frame);
    if (auto* f167 = reinterpret_cast<PFND3DWDDM2_0DDI_DEVICEFUNC167>(entry(167))) f167(dev, frame);
    // All three are looked up before any is called, so that a session is not created on a device
    // that could not destroy it.
    auto* create = reinterpret_cast<PFND3DWDDM2_3DDI_CREATESHADERCACHESESSION>(entry(171));
    auto* destroy = reinterpret_cast<PFND3DWDDM2_3DDI_DESTROYSHADERCACHESESSION>(entry(172));
    auto* set = reinterpret_cast<PFND3DWDDM2_3DDI_SETSHADERCACHESESSION>(entry(173));
    if (frame == 0 && create && destroy && set) {
        // Both handles point into this local array, the first slot being the driver's memory for
        // the session and the second the runtime's side. The session therefore has to be destroyed
        // before the block ends. If the first slot is still null after the create call, no session
        // is taken to exist and the other two calls are skipped.
        void* memory[2] = {};
        const D3DWDDM2_3DDI_HSHADERCACHESESSION session = {memory};
        create(dev, session, D3DWDDM2_3DDI_HRTSHADERCACHESESSION{memory + 1});
        if (memory[0]) {
            set(dev, session);
            destroy(dev, session);
        }
    }
}

// The objects the full scene adds.
struct FullObjects {
    // The pattern draw fills second together with the scene's own texture. The multisampled target
    // is not sampled itself: its contents are resolved into resolved, which the back buffer draw
    // reads through resolvedView.
    Resource dynamicVertices, second, multisampled, resolved, staging;
    RenderTargetView secondRtv, multisampledRtv;
    ShaderResourceView resolvedView;
    Query occlusion, event;
    StateObject blend, rasterizer, depthStencil, sampler;

    // Checks nothing on the way. The caller runs it inside its creation Step and asks AllMade
    // afterwards.
    void Create(Runtime& rt, UINT size) {
        const UINT target = D3D10_DDI_BIND_RENDER_TARGET;
        // Dynamic with CPU write access, because FullFramePrologue maps it with discard in each
        // frame.
        dynamicVertices = rt.CreateBuffer(kSceneDynamicBytes, D3D10_DDI_BIND_VERTEX_BUFFER, nullptr,
                                          D3D10_DDI_USAGE_DYNAMIC, D3D10_DDI_CPU_ACCESS_WRITE);
        second = rt.CreateTexture2D(size, size, DXGI_FORMAT_R8G8B8A8_UNORM, target);
        // The last argument asks for 4 samples. It is bound as a render target alone, as shaders
        // read the resolved copy.
        multisampled = rt.CreateTexture2D(size, size, DXGI_FORMAT_R8G8B8A8_UNORM, target, nullptr,
                                          D3D10_DDI_USAGE_DEFAULT, 0, 4);
        resolved = rt.CreateTexture2D(size, size, DXGI_FORMAT_R8G8B8A8_UNORM, D3D10_DDI_BIND_SHADER_RESOURCE);
        // Staging with CPU read access and no bind flags: it can be copied to and mapped, but not
        // drawn to or sampled.
        staging = rt.CreateTexture2D(kSceneStagingSize, kSceneStagingSize, DXGI_FORMAT_R8G8B8A8_UNORM, 0, nullptr,
                                     D3D10_DDI_USAGE_STAGING, D3D10_DDI_CPU_ACCESS_READ);
        secondRtv = rt.CreateRenderTargetView(second);
        multisampledRtv = rt.CreateRenderTargetView(multisampled);
        resolvedView = rt.CreateShaderResourceView(resolved);
        occlusion = rt.CreateQuery(D3D10DDI_QUERY_OCCLUSION);
        event = rt.CreateQuery(D3D10DDI_QUERY_EVENT);
        blend = rt.CreateState(StateKind::Blend);
        rasterizer = rt.CreateState(StateKind::Rasterizer);
        depthStencil = rt.CreateState(StateKind::DepthStencil);
        sampler = rt.CreateState(StateKind::Sampler);
    }
    // Catches an object that came back empty although the driver reported no error. A member added
    // to Create belongs here and in Destroy too.
    bool AllMade() const {
        return dynamicVertices && second && multisampled && resolved && staging && secondRtv && multisampledRtv &&
               resolvedView && occlusion && event && blend && rasterizer && depthStencil && sampler;
    }
    // Views go before the resources they look into. RunScene calls this even without the full
    // option, when the members are still default constructed, so the runtime's Destroy calls are
    // handed empty objects then.
    void Destroy(Runtime& rt) {
        rt.DestroyRenderTargetView(secondRtv);
        rt.DestroyRenderTargetView(multisampledRtv);
        rt.DestroyShaderResourceView(resolvedView);
        for (Resource* r : {&dynamicVertices, &second, &multisampled, &resolved, &staging}) rt.DestroyResource(*r);
        rt.DestroyQuery(occlusion);
        rt.DestroyQuery(event);
        for (StateObject* o : {&blend, &rasterizer, &depthStencil, &sampler}) rt.DestroyState(*o);
    }
};

// The objects the feedback form adds: a texture drawn in frame 0 only, and two textures
// that each frame draws in turn from the other's previous contents.
struct FeedbackObjects {
    // The two chain textures swap roles each frame by the parity of the frame number. once is
    // written in frame 0 and sampled in every frame, so its contents must last for the whole
    // scene.
    Resource once, chain[2];
    RenderTargetView onceRtv, chainRtv[2];
    ShaderResourceView onceView, chainView[2];

    void Create(Runtime& rt, UINT size) {
        // Each of these textures is drawn into and later sampled, so each needs both bind flags.
        const UINT bind = D3D10_DDI_BIND_RENDER_TARGET | D3D10_DDI_BIND_SHADER_RESOURCE;
        once = rt.CreateTexture2D(size, size, DXGI_FORMAT_R8G8B8A8_UNORM, bind);
        onceRtv = rt.CreateRenderTargetView(once);
        onceView = rt.CreateShaderResourceView(once);
        for (unsigned i = 0; i < 2; ++i) {
            chain[i] = rt.CreateTexture2D(size, size, DXGI_FORMAT_R8G8B8A8_UNORM, bind);
            chainRtv[i] = rt.CreateRenderTargetView(chain[i]);
            chainView[i] = rt.CreateShaderResourceView(chain[i]);
        }
    }
    bool AllMade() const {
        return once && onceRtv && onceView && chain[0] && chain[1] && chainRtv[0] && chainRtv[1] && chainView[0] &&
               chainView[1];
    }
    // The same order as in FullObjects: both views of a texture first, then the texture. RunScene
    // calls it only when the feedback option is set.
    void Destroy(Runtime& rt) {
        rt.DestroyRenderTargetView(onceRtv);
        rt.DestroyShaderResourceView(onceView);
        for (unsigned i = 0; i < 2; ++i) {
            rt.DestroyRenderTargetView(chainRtv[i]);
            rt.DestroyShaderResourceView(chainView[i]);
        }
        for (Resource* r : {&once, &chain[0], &chain[1]}) rt.DestroyResource(*r);
    }
};

}  // namespace

bool SceneResult::Succeeded() const { return FirstFailure() == S_OK; }

// Steps are looked at in the order they were recorded, so an early cause wins over the errors that
// follow from it. Success codes other than S_OK are passed over, and an empty list gives S_OK.
HRESULT FirstFailedStep(const std::vector<SceneStep>& steps) {
    for (const SceneStep& s : steps) {
        if (FAILED(s.hr)) return s.hr;
    }
    return S_OK;
}

HRESULT SceneResult::FirstFailure() const { return FirstFailedStep(steps); }

namespace {

// The states, and the dynamic vertex buffer rewritten through a discard map.
HRESULT FullFramePrologue(Runtime& rt, const FullObjects& full, unsigned frame) {
    const D3D11DDI_DEVICEFUNCS& f = rt.Funcs();
    D3D10DDI_HDEVICE dev = rt.Device();
    // Zeroed so that a driver that reports no error and yet returns no pointer is noticed below.
    D3D10DDI_MAPPED_SUBRESOURCE mapped{};
    HRESULT hr = rt.Step([&] {
        const FLOAT factor[4] = {1.0f, 1.0f, 1.0f, 1.0f};
        // Every state is held as the same StateObject type, so its private pointer is wrapped
        // again in the handle type each entry point expects.
        f.pfnSetBlendState(dev, D3D10DDI_HBLENDSTATE{full.blend.handle.pDrvPrivate}, factor, 0xFFFFFFFFu);
        f.pfnSetRasterizerState(dev, D3D10DDI_HRASTERIZERSTATE{full.rasterizer.handle.pDrvPrivate});
        f.pfnSetDepthStencilState(dev, D3D10DDI_HDEPTHSTENCILSTATE{full.depthStencil.handle.pDrvPrivate}, 0);
        D3D10DDI_HSAMPLER sampler{full.sampler.handle.pDrvPrivate};
        f.pfnPsSetSamplers(dev, 0, 1, &sampler);
        // A discard map gives the buffer fresh storage, so draws of earlier frames that the GPU
        // has not finished keep their old vertices.
        f.pfnDynamicIABufferMapDiscard(dev, full.dynamicVertices.handle, 0, D3D10_DDI_MAP_WRITE_DISCARD, 0, &mapped);
    });
    if (FAILED(hr)) return hr;
    if (!mapped.pData) return E_FAIL;
    // The whole buffer is refilled, as a discard map leaves its previous contents undefined. This
    // is a plain CPU write and needs no Step.
    SceneDynamicVertices(frame, static_cast<Vertex*>(mapped.pData), kSceneDynamicBytes / sizeof(Vertex));
    // The buffer must be unmapped before the frame's draws read from it.
    return rt.Step([&] { f.pfnDynamicIABufferUnmap(dev, full.dynamicVertices.handle, 0); });
}

// The full-screen back buffer: a primary of present source 0 in the mode of its own size.
Resource CreatePrimary(Runtime& rt, UINT width, UINT height, UINT miscFlags = 0) {
    // Texel and physical sizes are equal, as the format is not block compressed.
    D3D10DDI_MIPINFO mip{width, height, 1, width, height, 1};
    DXGI_DDI_PRIMARY_DESC primary{};
    primary.VidPnSourceId = 0;
    primary.ModeDesc.Width = width;
    primary.ModeDesc.Height = height;
    primary.ModeDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    primary.ModeDesc.RefreshRate = {60, 1};
    D3D11DDIARG_CREATERESOURCE a{};
    a.pMipInfoList = &mip;
    a.ResourceDimension = D3D10DDIRESOURCE_TEXTURE2D;
    a.Usage = D3D10_DDI_USAGE_DEFAULT;
    a.BindFlags = D3D10_DDI_BIND_RENDER_TARGET | D3D10_DDI_BIND_PRESENT;
    a.MiscFlags = miscFlags;
    a.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    a.SampleDesc = DXGI_SAMPLE_DESC{1, 0};
    a.MipLevels = 1;
    a.ArraySize = 1;
    // This description is what makes the texture a primary instead of an ordinary render target.
    // It and the mip info are locals, so the argument structure is good only for the call below.
    a.pPrimaryDesc = &primary;
    return rt.CreateResource(a);
}

// The second target's top left quarter into the bottom left corner of the back buffer; the
// back buffer's square at a quarter of its width and height through the staging texture into
// its bottom right corner.
HRESULT FullFrameCopies(Runtime& rt, const FullObjects& full, const Resource& backBuffer, const SceneOptions& o) {
    const D3D11DDI_DEVICEFUNCS& f = rt.Funcs();
    D3D10DDI_HDEVICE dev = rt.Device();
    // With a textureSize of 64, half is 32. The back buffer must be at least half high, or the
    // unsigned subtraction for the destination row wraps.
    const UINT half = o.textureSize / 2, s = kSceneStagingSize;
    D3D10DDI_MAPPED_SUBRESOURCE mapped{};
    HRESULT hr = rt.Step([&] {
        // Box edges are left, top, front, right, bottom, back, with the last three exclusive. With
        // half at 32 and a height of 256, texels 0 to 31 each way land on rows 224 to 255.
        const D3D10_DDI_BOX quarter{0, 0, 0, INT(half), INT(half), 1};
        f.pfnResourceCopyRegion(dev, backBuffer.handle, 0, 0, o.height - half, 0, full.second.handle, 0, &quarter);
        const INT x = INT(o.width / 4), y = INT(o.height / 4);
        const D3D10_DDI_BOX square{x, y, 0, x + INT(s), y + INT(s), 1};
        f.pfnResourceCopyRegion(dev, full.staging.handle, 0, 0, 0, 0, backBuffer.handle, 0, &square);
        // Flags of 0 let the map wait until the GPU has finished the copy just recorded, so the
        // texels read are those of this frame.
        f.pfnStagingResourceMap(dev, full.staging.handle, 0, D3D10_DDI_MAP_READ, 0, &mapped);
    });
    if (FAILED(hr)) return hr;
    // A texel takes 4 bytes, so a pitch below s * 4 cannot hold a row, and reading it would run
    // from one row into the next.
    if (!mapped.pData || mapped.RowPitch < s * 4) return E_FAIL;
    std::vector<uint8_t> texels(size_t(s) * s * 4);
    // Rows are copied one at a time to drop the driver's padding. For a 16 texel wide square with
    // a RowPitch of 256, each row gives 64 bytes and skips 192.
    for (UINT y = 0; y < s; ++y) {
        std::memcpy(texels.data() + size_t(y) * s * 4, static_cast<const uint8_t*>(mapped.pData) + size_t(y) * mapped.RowPitch,
                    size_t(s) * 4);
    }
    // The texels are in our own vector by now, so the staging texture can be unmapped before they
    // are uploaded. The upload's row pitch is the packed s * 4, not the mapped one.
    return rt.Step([&] {
        f.pfnStagingResourceUnmap(dev, full.staging.handle, 0);
        const D3D10_DDI_BOX into{INT(o.width - s), INT(o.height - s), 0, INT(o.width), INT(o.height), 1};
        f.pfnResourceUpdateSubresourceUP(dev, backBuffer.handle, 0, &into, texels.data(), s * 4, 0);
    });
}

// The occlusion count once ready, then an event query ended and polled until ready.
HRESULT FullFrameQueries(Runtime& rt, const FullObjects& full, uint64_t* occluded) {
    // Polled into a local, so the caller's count keeps its previous value when the query fails.
    uint64_t count = 0;
    HRESULT hr = PollQuery(rt, full.occlusion, &count, sizeof count);
    if (FAILED(hr)) return hr;
    *occluded = count;
    // An event query has an end but no begin; it becomes ready when the GPU has finished the work
    // before that end.
    hr = rt.Step([&] { rt.Funcs().pfnQueryEnd(rt.Device(), full.event.handle); });
    if (FAILED(hr)) return hr;
    BOOL done = FALSE;
    hr = PollQuery(rt, full.event, &done, sizeof done);
    if (FAILED(hr)) return hr;
    // A driver that says the query is ready while leaving the answer FALSE counts as failed.
    return done ? S_OK : E_FAIL;
}

// The feedback form's part of frame f, with the pattern's vertices, the shaders and the
// frame's constant bound: in frame 0 the pattern into `once` (and the second texture of the
// chain cleared, for frame 0 to read); every frame the pattern into chain[f % 2] sampling
// chain[(f + 1) % 2]; then `once` and chain[f % 2] into the back buffer's top band.
void FeedbackFrame(Runtime& rt, const FeedbackObjects& fb, const ShaderResourceView& checker,
                   const RenderTargetView& backRtv, const SceneOptions& o, unsigned frame) {
    const D3D11DDI_DEVICEFUNCS& f = rt.Funcs();
    D3D10DDI_HDEVICE dev = rt.Device();
    D3D10DDI_HSHADERRESOURCEVIEW noView{};
    FLOAT dark[4] = {0.1f, 0.1f, 0.1f, 1.0f};
    const D3D10_DDI_VIEWPORT square{0, 0, FLOAT(o.textureSize), FLOAT(o.textureSize), 0, 1};
    // Slot 0 is emptied before the targets change, here and further down, because a texture must
    // not be bound for reading and drawing at once.
    f.pfnPsSetShaderResources(dev, 0, 1, &noView);
    if (frame == 0) {
        rt.SetRenderTarget(&fb.onceRtv);
        f.pfnSetViewports(dev, 1, 0, &square);
        f.pfnClearRenderTargetView(dev, fb.onceRtv.handle, dark);
        // Frame 0 reads chain[1], which nothing has drawn yet; without this clear it would sample
        // undefined contents. The clear names its view directly, so the texture need not be the
        // bound target.
        f.pfnClearRenderTargetView(dev, fb.chainRtv[1].handle, dark);
        f.pfnPsSetShaderResources(dev, 0, 1, &checker.handle);
        f.pfnDraw(dev, 6, 0);
        f.pfnPsSetShaderResources(dev, 0, 1, &noView);
    }
    // Frame 3 draws into chain[1] and reads chain[0], which frame 2 drew. A lost or stale copy of
    // either texture thus carries on into the following frames.
    const unsigned into = frame % 2, from = 1 - into;
    rt.SetRenderTarget(&fb.chainRtv[into]);
    f.pfnSetViewports(dev, 1, 0, &square);
    f.pfnClearRenderTargetView(dev, fb.chainRtv[into].handle, dark);
    f.pfnPsSetShaderResources(dev, 0, 1, &fb.chainView[from].handle);
    f.pfnDraw(dev, 6, 0);
    f.pfnPsSetShaderResources(dev, 0, 1, &noView);

    rt.SetRenderTarget(&backRtv);
    // Each cell is a quarter of the back buffer each way, side by side from the left. With a width
    // of 256, once covers columns 0 to 63 and the chain texture 64 to 127.
    const FLOAT w = FLOAT(o.width / 4), h = FLOAT(o.height / 4);
    const ShaderResourceView* shown[2] = {&fb.onceView, &fb.chainView[into]};
    for (unsigned i = 0; i < 2; ++i) {
        const D3D10_DDI_VIEWPORT band{w * FLOAT(i), 0, w, h, 0, 1};
        f.pfnSetViewports(dev, 1, 0, &band);
        f.pfnPsSetShaderResources(dev, 0, 1, &shown[i]->handle);
        // Six vertices starting at vertex 6, the same range that RunScene uses to draw its texture
        // into the back buffer.
        f.pfnDraw(dev, 6, 6);
    }
    f.pfnPsSetShaderResources(dev, 0, 1, &noView);
}

}  // namespace

SceneResult RunScene(const SceneOptions& options) {
    SceneResult result;
    Runtime rt(options.runtime);
    // Records the outcome whether good or bad, and returns whether to go on. Callers that ignore
    // the return value are the teardown steps and the readback, which run regardless.
    auto step = [&](const std::string& name, HRESULT hr) {
        result.steps.push_back(SceneStep{name, hr});
        return SUCCEEDED(hr);
    };
    // Gathers the totals the result reports. On the full path it runs after the device and adapter
    // are gone, so an allocation still counted then was left behind by them.
    auto finish = [&] {
        for (unsigned g = 0; g < simgpu::kMaxGpus; ++g) {
            auto counts = simgpu::CallCounts(g);
            if (!counts.empty()) result.callsPerGpu[g] = counts;
        }
        result.framesPresented = rt.FramesPresented();
        result.liveAllocationsAfter = unsigned(rt.UnreleasedAllocations());
    };
    // Without a started runtime there is no device to draw with or destroy, so the result holds
    // this one step and the totals.
    if (!step("Start", rt.Start())) {
        finish();
        return result;
    }

    const D3D11DDI_DEVICEFUNCS& f = rt.Funcs();
    D3D10DDI_HDEVICE dev = rt.Device();
    std::vector<uint8_t> checker = SceneChecker();
    Resource checkerTex, target, backBuffer, vertices, constants;
    ShaderResourceView checkerView, targetView;
    RenderTargetView targetRtv, backRtv;
    Shader vs, ps;
    ElementLayout layout;
    FullObjects full;
    FeedbackObjects feedback;
    // Switched on before the first present, so that frame 0 is kept as well.
    if (options.keepFrames) simgpu::KeepPresentedFrames(true);

    // All objects are made in one Step, so one result covers any error the driver reports along
    // the way.
    HRESULT created = rt.Step([&] {
        checkerTex = rt.CreateTexture2D(4, 4, DXGI_FORMAT_R8G8B8A8_UNORM, D3D10_DDI_BIND_SHADER_RESOURCE,
                                        checker.data(), D3D10_DDI_USAGE_IMMUTABLE);
        target = rt.CreateTexture2D(options.textureSize, options.textureSize, DXGI_FORMAT_R8G8B8A8_UNORM,
                                    D3D10_DDI_BIND_RENDER_TARGET | D3D10_DDI_BIND_SHADER_RESOURCE);
        // The kind of back buffer has to agree with the present call in the frame loop: a primary
        // goes to PresentFlip, a plain texture to Present.
        backBuffer = options.fullscreen ? CreatePrimary(rt, options.width, options.height)
                                        : rt.CreateTexture2D(options.width, options.height, DXGI_FORMAT_R8G8B8A8_UNORM,
                                                             D3D10_DDI_BIND_RENDER_TARGET | D3D10_DDI_BIND_PRESENT);
        vertices = rt.CreateBuffer(sizeof kSceneVertices, D3D10_DDI_BIND_VERTEX_BUFFER, kSceneVertices);
        // 16 bytes hold the four floats written for each frame.
        constants = rt.CreateBuffer(16, D3D10_DDI_BIND_CONSTANT_BUFFER);
        checkerView = rt.CreateShaderResourceView(checkerTex);
        targetView = rt.CreateShaderResourceView(target);
        targetRtv = rt.CreateRenderTargetView(target);
        backRtv = rt.CreateRenderTargetView(backBuffer);
        vs = rt.CreateVertexShader();
        ps = rt.CreatePixelShader();
        layout = rt.CreateElementLayout();
        if (options.full) full.Create(rt, options.textureSize);
        if (options.feedback) feedback.Create(rt, options.textureSize);
    });
    bool allMade = checkerTex && target && backBuffer && vertices && constants && checkerView && targetView &&
                   targetRtv && backRtv && vs && ps && layout && (!options.full || full.AllMade()) &&
                   (!options.feedback || feedback.AllMade());
    // An empty object without a reported error becomes E_FAIL; an error the driver did report is
    // kept as it is.
    if (SUCCEEDED(created) && !allMade) created = E_FAIL;

    if (step("Create", created)) {
        uint64_t occluded = 0;  // the previous frame's occlusion count
        unsigned drawsBefore[simgpu::kMaxGpus];
        // The simulator's counters run on from whatever came before, so each frame's share is
        // found by subtracting the totals at its start.
        for (unsigned g = 0; g < simgpu::kMaxGpus; ++g) drawsBefore[g] = simgpu::CallCount("Draw", int(g));
        simgpu::CrossGpuCopyTotals copiesBefore = simgpu::CrossGpuCopies();
        for (unsigned frame = 0; frame < options.frames; ++frame) {
            // Tags start at 1 because 0 stands for untagged work; reading the kept frames
            // subtracts the 1 again.
            simgpu::SetWorkTag(frame + 1);
            if (options.beforeFrame) options.beforeFrame(frame);
            HRESULT hr = S_OK;
            if (options.full) hr = FullFramePrologue(rt, full, frame);
            if (SUCCEEDED(hr)) {
                hr = rt.Step([&] {
                    UINT stride = sizeof(Vertex), offset = 0;
                    f.pfnIaSetInputLayout(dev, layout.handle);
                    // In the full scene the pattern draws take the vertices just written by
                    // FullFramePrologue; otherwise they use the static buffer.
                    f.pfnIaSetVertexBuffers(dev, 0, 1, options.full ? &full.dynamicVertices.handle : &vertices.handle,
                                            &stride, &offset);
                    f.pfnIaSetTopology(dev, D3D10_DDI_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
                    f.pfnVsSetShader(dev, vs.handle);
                    f.pfnPsSetShader(dev, ps.handle);

                    // The pattern into the texture (and, in the full scene, the second target).
                    const RenderTargetView* both[2] = {&targetRtv, &full.secondRtv};
                    // Without the full option the second view is empty, and the count of 1 keeps
                    // it out.
                    rt.SetRenderTargets(both, options.full ? 2 : 1);
                    D3D10_DDI_VIEWPORT vp{0, 0, FLOAT(options.textureSize), FLOAT(options.textureSize), 0, 1};
                    f.pfnSetViewports(dev, 1, 0, &vp);
                    FLOAT dark[4] = {0.1f, 0.1f, 0.1f, 1.0f};
                    f.pfnClearRenderTargetView(dev, targetRtv.handle, dark);
                    if (options.full) f.pfnClearRenderTargetView(dev, full.secondRtv.handle, dark);
                    D3D10DDI_HRESOURCE noBuffer{};
                    // With no constant buffer bound, the shader reads zeros, so last frame's
                    // constant does not tint the pattern.
                    f.pfnPsSetConstantBuffers(dev, 0, 1, &noBuffer);
                    f.pfnPsSetShaderResources(dev, 0, 1, &checkerView.handle);
                    // The query encloses this one draw, so its count does not include the
                    // multisampled or back buffer draws.
                    if (options.full) f.pfnQueryBegin(dev, full.occlusion.handle);
                    f.pfnDraw(dev, 6, 0);
                    if (options.full) {
                        f.pfnQueryEnd(dev, full.occlusion.handle);
                        // The pattern into the 4-sample target, resolved for sampling.
                        rt.SetRenderTarget(&full.multisampledRtv);
                        f.pfnClearRenderTargetView(dev, full.multisampledRtv.handle, dark);
                        f.pfnDraw(dev, 6, 0);
                        f.pfnResourceResolveSubresource(dev, full.resolved.handle, 0, full.multisampled.handle, 0,
                                                        DXGI_FORMAT_R8G8B8A8_UNORM);
                        // Back to the static buffer for the draws that start at vertex 6.
                        f.pfnIaSetVertexBuffers(dev, 0, 1, &vertices.handle, &stride, &offset);
                    }

                    // The texture into the back buffer, with this frame's constant.
                    D3D10DDI_HSHADERRESOURCEVIEW noView{};
                    f.pfnPsSetShaderResources(dev, 0, 1, &noView);
                    // The texture stops being a render target here, ahead of being bound for
                    // sampling below.
                    rt.SetRenderTarget(&backRtv);
                    D3D10_DDI_VIEWPORT screen{0, 0, FLOAT(options.width), FLOAT(options.height), 0, 1};
                    f.pfnSetViewports(dev, 1, 0, &screen);
                    FLOAT black[4] = {0.0f, 0.0f, 0.0f, 1.0f};
                    f.pfnClearRenderTargetView(dev, backRtv.handle, black);
                    float k[4];
                    SceneConstant(frame, k);
                    // The previous frame's count shifts the colour, so a wrong query answer shows
                    // up in the picture. Frame 0 uses a count of 0.
                    if (options.full) k[0] += SceneQueryShift(occluded);
                    f.pfnDefaultConstantBufferUpdateSubresourceUP(dev, constants.handle, 0, nullptr, k, 0, 0);
                    f.pfnPsSetConstantBuffers(dev, 0, 1, &constants.handle);
                    f.pfnPsSetShaderResources(dev, 0, 1, &targetView.handle);
                    f.pfnDraw(dev, 6, 6);
                    if (options.full) {
                        // The resolved texture into the top right quarter.
                        D3D10_DDI_VIEWPORT quarter{FLOAT(options.width / 2), 0, FLOAT(options.width / 2),
                                                   FLOAT(options.height / 2), 0, 1};
                        // With a back buffer of 256 by 256 this covers columns 128 to 255 and rows
                        // 0 to 127, over the full-screen draw made before.
                        f.pfnSetViewports(dev, 1, 0, &quarter);
                        f.pfnPsSetShaderResources(dev, 0, 1, &full.resolvedView.handle);
                        f.pfnDraw(dev, 6, 6);
                    }
                    // Left bound, the texture would still be a shader input when the next frame
                    // makes it a render target.
                    f.pfnPsSetShaderResources(dev, 0, 1, &noView);
                    if (options.feedback) {
                        f.pfnIaSetVertexBuffers(dev, 0, 1, &vertices.handle, &stride, &offset);
                        FeedbackFrame(rt, feedback, checkerView, backRtv, options, frame);
                    }
                    // The checker texture serves as the tiled resource and the static vertex
                    // buffer as the tile pool.
                    if (options.laterFunctions) LaterFunctions(rt, checkerTex, vertices, frame);
                });
            }
            // The copies follow the draws they read from and come before the present that shows
            // them. From here each stage runs only if the ones before it succeeded.
            if (SUCCEEDED(hr) && options.full) hr = FullFrameCopies(rt, full, backBuffer, options);
            if (SUCCEEDED(hr)) hr = options.fullscreen ? rt.PresentFlip(backBuffer) : rt.Present(backBuffer);
            if (SUCCEEDED(hr)) hr = rt.Step([&] { f.pfnFlush(dev); });
            // Asked after the flush, so the draws being counted have been submitted. The count is
            // used by the next frame.
            if (SUCCEEDED(hr) && options.full) hr = FullFrameQueries(rt, full, &occluded);
            std::map<unsigned, unsigned> draws;
            for (unsigned g = 0; g < simgpu::kMaxGpus; ++g) {
                const unsigned total = simgpu::CallCount("Draw", int(g));
                // Only GPUs that drew in this frame get an entry: a total going from 7 to 9 is
                // stored as 2, and an unchanged one is left out.
                if (total > drawsBefore[g]) draws[g] = total - drawsBefore[g];
                drawsBefore[g] = total;
            }
            result.drawsPerFrame.push_back(std::move(draws));
            const simgpu::CrossGpuCopyTotals copies = simgpu::CrossGpuCopies();
            result.copiesPerFrame.push_back(simgpu::CrossGpuCopyTotals{copies.copies - copiesBefore.copies,
                                                                       copies.bytes - copiesBefore.bytes,
                                                                       copies.dropped - copiesBefore.dropped});
            copiesBefore = copies;
            // A failed frame is recorded with its counts before the loop ends, so drawsPerFrame
            // includes it.
            if (!step("Frame " + std::to_string(frame), hr)) break;
        }
        result.lastOcclusionCount = occluded;
        // Work done from here on, such as the teardown, belongs to no frame.
        simgpu::SetWorkTag(0);
    }

    // A driver's worker may still hold the last frames' presents when the scene ends: when every
    // frame is kept, the display is given a short while to show one frame per scene frame.
    if (options.keepFrames) {
        // Waits at most about a second in 2 ms naps. After a failed frame the display may hold one
        // frame fewer than drawsPerFrame, and the wait then runs to its end.
        for (int waited = 0; waited < 1000 && simgpu::PresentedFrames().size() < result.drawsPerFrame.size(); waited += 2) {
            Sleep(2);
        }
    }
    simgpu::Frame frame = simgpu::LastScanout();
    // A sequence number of 0 means nothing was shown; the sizes and the picture then keep their
    // initial values and the readback step fails.
    if (frame.presentSeq != 0) {
        result.width = frame.width;
        result.height = frame.height;
        result.lastFrame = simgpu::ToRgba8(frame.format, frame.width, frame.height, frame.bytes);
    }
    step("Readback", frame.presentSeq != 0 && !result.lastFrame.empty() ? S_OK : E_FAIL);
    if (options.keepFrames) {
        for (const simgpu::Frame& shown : simgpu::PresentedFrames()) {
            result.frames.push_back(SceneResult::Frame{shown.gpu, shown.width, shown.height,
                                                       simgpu::ToRgba8(shown.format, shown.width, shown.height, shown.bytes),
                                                       shown.shownAt, shown.tag ? shown.tag - 1 : 0});
        }
        // Keeping is turned off after the loop above has copied the frames out.
        simgpu::KeepPresentedFrames(false);
        // Each frame of the scene shows once: when the display holds one frame per scene frame,
        // the order tells which frame presented it. The work tag is only a guess where a
        // driver's worker shows a frame after the scene has gone on to the next one.
        if (result.frames.size() == result.drawsPerFrame.size()) {
            for (size_t i = 0; i < result.frames.size(); ++i) result.frames[i].sceneFrame = unsigned(i);
        }
    }

    // Runs after a failed creation or frame too, so that whatever was made is released. Views are
    // destroyed before their textures.
    HRESULT destroyed = rt.Step([&] {
        rt.DestroyShaderResourceView(checkerView);
        rt.DestroyShaderResourceView(targetView);
        rt.DestroyRenderTargetView(targetRtv);
        rt.DestroyRenderTargetView(backRtv);
        rt.DestroyResource(checkerTex);
        rt.DestroyResource(target);
        rt.DestroyResource(backBuffer);
        rt.DestroyResource(vertices);
        rt.DestroyResource(constants);
        rt.DestroyShader(vs);
        rt.DestroyShader(ps);
        rt.DestroyElementLayout(layout);
        full.Destroy(rt);
        if (options.feedback) feedback.Destroy(rt);
    });
    step("Destroy", destroyed);
    // Teardown goes from the inside out: the device, the adapter it was made on, then the module
    // whose code both calls run in. The totals are taken before the module is freed.
    step("DestroyDevice", rt.DestroyDevice());
    step("CloseAdapter", rt.CloseAdapter());
    finish();
    step("FreeLibrary", rt.FreeModule());
    return result;
}

// Compares pair by pair up to the shorter list, and looks at the counts last. A wrong pixel in a
// shared frame is thus reported ahead of a missing frame; an empty string means no difference.
std::string FirstFrameDifference(const std::vector<SceneResult::Frame>& got,
                                 const std::vector<SceneResult::Frame>& expected) {
    for (size_t i = 0; i < got.size() && i < expected.size(); ++i) {
        const SceneResult::Frame& a = got[i];
        const SceneResult::Frame& b = expected[i];
        if (a.width != b.width || a.height != b.height || a.rgba.size() != b.rgba.size()) {
            return "frame " + std::to_string(i) + " is " + std::to_string(a.width) + "x" + std::to_string(a.height) +
                   ", expected " + std::to_string(b.width) + "x" + std::to_string(b.height);
        }
        // Steps through whole 4 byte pixels. The size check above ensures that the same offset is
        // valid in both pictures.
        for (size_t p = 0; p + 4 <= a.rgba.size(); p += 4) {
            if (std::memcmp(&a.rgba[p], &b.rgba[p], 4) == 0) continue;
            // The index becomes column and row: at a width of 64, pixel 70 is reported as (6, 1).
            // A width of 0 gives 0 for both, avoiding a division by zero.
            const size_t pixel = p / 4;
            char text[160];
            std::snprintf(text, sizeof text, "frame %zu differs at pixel (%zu, %zu): %u %u %u %u, expected %u %u %u %u", i,
                          a.width ? pixel % a.width : 0, a.width ? pixel / a.width : 0, a.rgba[p], a.rgba[p + 1],
                          a.rgba[p + 2], a.rgba[p + 3], b.rgba[p], b.rgba[p + 1], b.rgba[p + 2], b.rgba[p + 3]);
            return text;
        }
    }
    if (got.size() != expected.size()) {
        return std::to_string(got.size()) + " frames, expected " + std::to_string(expected.size());
    }
    return std::string();
}

// Makes CreatePrimary, which is local to this file, available to other callers, with misc flags
// that RunScene leaves at 0.
Resource CreateFullScreenBackBuffer(Runtime& rt, UINT width, UINT height, UINT miscFlags) {
    return CreatePrimary(rt, width, height, miscFlags);
}

}  // namespace simrt
