// The scripted Direct3D 9 scene: the 10/11 scene's pattern and quad through the Direct3D 9
// device functions.
#include "simrt/scene9.h"

#include "scene_pattern.h"
#include "simgpu/simgpu.h"

#include <cstring>

namespace simrt {
namespace {

constexpr UINT kA8R8G8B8 = 21;
constexpr UINT kVertexData = 100;

// The device's resources of the scene, made and freed through its functions.
class Scene9Device {
  public:
    explicit Scene9Device(Runtime9& rt) : f_(rt.DeviceFuncs()), device_(rt.Device()) {}

    static D3DDDI_SURFACEINFO Surface(UINT width, UINT height) {
        D3DDDI_SURFACEINFO surface = {};
        surface.Width = width;
        surface.Height = height;
        surface.Depth = 1;
        return surface;
    }
    HANDLE Create(UINT format, UINT width, UINT height) {
        const D3DDDI_SURFACEINFO surface = Surface(width, height);
        D3DDDIARG_CREATERESOURCE args = {};
        args.Format = format;
        args.pSurfList = &surface;
        args.SurfCount = 1;
        args.MipLevels = 1;
        if (!f_.pfnCreateResource || f_.pfnCreateResource(device_, &args) != S_OK) return nullptr;
        made_.push_back(args.hResource);
        return args.hResource;
    }
    // The back buffer: a shared primary of present source 0 through CreateResource2 when the
    // device has it (the runtime's handle of it is this object's address), else a resource.
    HANDLE CreatePrimary(UINT format, UINT width, UINT height) {
        if (!f_.pfnCreateResource2) return Create(format, width, height);
        const D3DDDI_SURFACEINFO surface = Surface(width, height);
        D3DDDIARG_CREATERESOURCE2 args = {};
        args.Format = format;
        args.pSurfList = &surface;
        args.SurfCount = 1;
        args.MipLevels = 1;
        args.hResource = &primary_;
        args.Flags = kPrimary | kSharedResource;
        args.Flags2 = kDisplayable;
        if (f_.pfnCreateResource2(device_, &args) != S_OK) return nullptr;
        made_.push_back(args.hResource);
        return args.hResource;
    }
    // Writes bytes at the start of the resource's memory through Lock and Unlock.
    HRESULT Write(HANDLE resource, const void* bytes, size_t size) {
        if (!f_.pfnLock || !f_.pfnUnlock) return E_NOTIMPL;
        D3DDDIARG_LOCK lock = {};
        lock.hResource = resource;
        HRESULT hr = f_.pfnLock(device_, &lock);
        if (hr != S_OK) return hr;
        if (lock.pSurfData) std::memcpy(lock.pSurfData, bytes, size);
        D3DDDIARG_UNLOCK unlock = {resource, 0, 0};
        hr = f_.pfnUnlock(device_, &unlock);
        return lock.pSurfData || hr != S_OK ? hr : E_FAIL;
    }
    HRESULT DestroyAll() {
        HRESULT first = S_OK;
        for (HANDLE r : made_) {
            const HRESULT hr = f_.pfnDestroyResource ? f_.pfnDestroyResource(device_, r) : E_NOTIMPL;
            if (first == S_OK) first = hr;
        }
        made_.clear();
        return first;
    }

    // The calls of one frame; the first failure ends it.
    HRESULT Frame(unsigned frame, HANDLE checker, HANDLE target, HANDLE back, HANDLE vertices, UINT textureSize,
                  UINT width, UINT height) {
        HRESULT hr = S_OK;
        auto call = [&](auto fn, auto... args) {
            if (hr == S_OK) hr = fn ? fn(device_, args...) : E_NOTIMPL;
        };
        const D3DDDIARG_SETSTREAMSOURCE stream = {0, vertices, 0, UINT(sizeof(simgpu::Vertex))};
        call(f_.pfnSetStreamSource, &stream);

        // The pattern into the texture.
        const D3DDDIARG_SETRENDERTARGET toTexture = {0, target, 0};
        call(f_.pfnSetRenderTarget, &toTexture);
        const D3DDDIARG_VIEWPORTINFO square = {0, 0, textureSize, textureSize};
        call(f_.pfnSetViewport, &square);
        const D3DDDIARG_CLEAR dark = {D3DCLEAR_TARGET, 0xFF1A1A1A, 1.0f, 0};  // 0.1 of full scale
        call(f_.pfnClear, &dark, UINT(0), static_cast<const D3DDDI_RECT*>(nullptr));
        const FLOAT none[4] = {0, 0, 0, 0};
        const D3DDDIARG_SETPIXELSHADERCONST constant0 = {0, 1};
        call(f_.pfnSetPixelShaderConst, &constant0, static_cast<const FLOAT*>(none));
        call(f_.pfnSetTexture, UINT(0), checker);
        const D3DDDIARG_DRAWPRIMITIVE pattern = {D3DPT_TRIANGLELIST, 0, 2};
        call(f_.pfnDrawPrimitive, &pattern, static_cast<const UINT*>(nullptr));

        // The texture into the back buffer, with this frame's constant.
        call(f_.pfnSetTexture, UINT(0), HANDLE(nullptr));
        const D3DDDIARG_SETRENDERTARGET toBack = {0, back, 0};
        call(f_.pfnSetRenderTarget, &toBack);
        const D3DDDIARG_VIEWPORTINFO full = {0, 0, width, height};
        call(f_.pfnSetViewport, &full);
        const D3DDDIARG_CLEAR black = {D3DCLEAR_TARGET, 0xFF000000, 1.0f, 0};
        call(f_.pfnClear, &black, UINT(0), static_cast<const D3DDDI_RECT*>(nullptr));
        FLOAT k[4];
        SceneConstant(frame, k);
        call(f_.pfnSetPixelShaderConst, &constant0, static_cast<const FLOAT*>(k));
        call(f_.pfnSetTexture, UINT(0), target);
        const D3DDDIARG_DRAWPRIMITIVE quad = {D3DPT_TRIANGLELIST, 6, 2};
        call(f_.pfnDrawPrimitive, &quad, static_cast<const UINT*>(nullptr));
        call(f_.pfnSetTexture, UINT(0), HANDLE(nullptr));

        const D3DDDIARG_PRESENT present = {back, 0, nullptr, 0, 0, 0};
        call(f_.pfnPresent, &present);
        call(f_.pfnFlush);
        return hr;
    }

  private:
    const D3DDDI_DEVICEFUNCS& f_;
    static constexpr UINT kSharedResource = 1u << 11, kPrimary = 1u << 15, kDisplayable = 1u << 3;
    HANDLE device_;
    std::vector<HANDLE> made_;
    int primary_ = 0;
};

// The checker's RGBA texels in the A8R8G8B8 byte order (B, G, R, A).
std::vector<uint8_t> CheckerBgra() {
    std::vector<uint8_t> texels = SceneChecker();
    for (size_t i = 0; i + 3 < texels.size(); i += 4) std::swap(texels[i], texels[i + 2]);
    return texels;
}

}  // namespace

bool Scene9Result::Succeeded() const { return FirstFailure() == S_OK; }

HRESULT Scene9Result::FirstFailure() const { return FirstFailedStep(steps); }

Scene9Result RunScene9(const Scene9Options& options) {
    Scene9Result result;
    Runtime9 rt(options.runtime);
    auto step = [&](const std::string& name, HRESULT hr) {
        result.steps.push_back(SceneStep{name, hr});
        return SUCCEEDED(hr);
    };
    HRESULT started = options.runtime.openAdapter ? S_OK : rt.LoadModule();
    if (started == S_OK) started = rt.OpenAdapter();
    if (started == S_OK && options.adapterOpened) options.adapterOpened(rt);
    if (started == S_OK) started = rt.CreateDevice(0x9001);
    if (!step("Start", started)) return result;

    Scene9Device dev(rt);
    const std::vector<uint8_t> checkerTexels = CheckerBgra();
    HANDLE checker = dev.Create(kA8R8G8B8, 4, 4);
    HANDLE target = dev.Create(kA8R8G8B8, options.textureSize, options.textureSize);
    HANDLE back = dev.CreatePrimary(kA8R8G8B8, options.width, options.height);
    HANDLE vertices = dev.Create(kVertexData, UINT(sizeof kSceneVertices), 1);
    HRESULT created = checker && target && back && vertices ? S_OK : E_FAIL;
    if (created == S_OK) created = dev.Write(checker, checkerTexels.data(), checkerTexels.size());
    if (created == S_OK) created = dev.Write(vertices, kSceneVertices, sizeof kSceneVertices);
    if (step("Create", created)) {
        for (unsigned frame = 0; frame < options.frames; ++frame) {
            const HRESULT hr = dev.Frame(frame, checker, target, back, vertices, options.textureSize, options.width,
                                         options.height);
            if (!step("Frame " + std::to_string(frame), hr)) break;
        }
    }
    step("Destroy", dev.DestroyAll());
    step("DestroyDevice", rt.DestroyDevice());

    const simgpu::Frame frame = simgpu::LastScanout();
    if (frame.presentSeq != 0) {
        result.width = frame.width;
        result.height = frame.height;
        result.scanoutGpu = frame.gpu;
        result.lastFrame = simgpu::ToRgba8(frame.format, frame.width, frame.height, frame.bytes);
    }
    step("Readback", frame.presentSeq != 0 && !result.lastFrame.empty() ? S_OK : E_FAIL);
    result.renders = rt.Renders();
    result.presents = rt.Presents();
    result.callbacks = rt.Callbacks();
    step("CloseAdapter", rt.CloseAdapter());
    step("FreeLibrary", rt.FreeModule());
    return result;
}

}  // namespace simrt
