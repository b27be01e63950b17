// The scripted scene: render a textured pattern into a texture, draw it into the back buffer
// with a per-frame constant, present; read back the last frame.
#include "simrt/scene.h"

#include "scene_pattern.h"
#include "simgpu/simgpu.h"

namespace simrt {
namespace {

using simgpu::Vertex;

}  // namespace

bool SceneResult::Succeeded() const { return FirstFailure() == S_OK; }

HRESULT FirstFailedStep(const std::vector<SceneStep>& steps) {
    for (const SceneStep& s : steps) {
        if (FAILED(s.hr)) return s.hr;
    }
    return S_OK;
}

HRESULT SceneResult::FirstFailure() const { return FirstFailedStep(steps); }

SceneResult RunScene(const SceneOptions& options) {
    SceneResult result;
    Runtime rt(options.runtime);
    auto step = [&](const std::string& name, HRESULT hr) {
        result.steps.push_back(SceneStep{name, hr});
        return SUCCEEDED(hr);
    };
    auto finish = [&] {
        for (unsigned g = 0; g < simgpu::kMaxGpus; ++g) {
            auto counts = simgpu::CallCounts(g);
            if (!counts.empty()) result.callsPerGpu[g] = counts;
        }
        result.framesPresented = rt.FramesPresented();
        result.liveAllocationsAfter = unsigned(rt.UnreleasedAllocations());
    };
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

    HRESULT created = rt.Step([&] {
        checkerTex = rt.CreateTexture2D(4, 4, DXGI_FORMAT_R8G8B8A8_UNORM, D3D10_DDI_BIND_SHADER_RESOURCE,
                                        checker.data(), D3D10_DDI_USAGE_IMMUTABLE);
        target = rt.CreateTexture2D(options.textureSize, options.textureSize, DXGI_FORMAT_R8G8B8A8_UNORM,
                                    D3D10_DDI_BIND_RENDER_TARGET | D3D10_DDI_BIND_SHADER_RESOURCE);
        backBuffer = rt.CreateTexture2D(options.width, options.height, DXGI_FORMAT_R8G8B8A8_UNORM,
                                        D3D10_DDI_BIND_RENDER_TARGET | D3D10_DDI_BIND_PRESENT);
        vertices = rt.CreateBuffer(sizeof kSceneVertices, D3D10_DDI_BIND_VERTEX_BUFFER, kSceneVertices);
        constants = rt.CreateBuffer(16, D3D10_DDI_BIND_CONSTANT_BUFFER);
        checkerView = rt.CreateShaderResourceView(checkerTex);
        targetView = rt.CreateShaderResourceView(target);
        targetRtv = rt.CreateRenderTargetView(target);
        backRtv = rt.CreateRenderTargetView(backBuffer);
        vs = rt.CreateVertexShader();
        ps = rt.CreatePixelShader();
        layout = rt.CreateElementLayout();
    });
    bool allMade = checkerTex && target && backBuffer && vertices && constants && checkerView && targetView &&
                   targetRtv && backRtv && vs && ps && layout;
    if (SUCCEEDED(created) && !allMade) created = E_FAIL;

    if (step("Create", created)) {
        for (unsigned frame = 0; frame < options.frames; ++frame) {
            HRESULT hr = rt.Step([&] {
                UINT stride = sizeof(Vertex), offset = 0;
                f.pfnIaSetInputLayout(dev, layout.handle);
                f.pfnIaSetVertexBuffers(dev, 0, 1, &vertices.handle, &stride, &offset);
                f.pfnIaSetTopology(dev, D3D10_DDI_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
                f.pfnVsSetShader(dev, vs.handle);
                f.pfnPsSetShader(dev, ps.handle);

                // The pattern into the texture.
                rt.SetRenderTarget(&targetRtv);
                D3D10_DDI_VIEWPORT vp{0, 0, FLOAT(options.textureSize), FLOAT(options.textureSize), 0, 1};
                f.pfnSetViewports(dev, 1, 0, &vp);
                FLOAT dark[4] = {0.1f, 0.1f, 0.1f, 1.0f};
                f.pfnClearRenderTargetView(dev, targetRtv.handle, dark);
                D3D10DDI_HRESOURCE noBuffer{};
                f.pfnPsSetConstantBuffers(dev, 0, 1, &noBuffer);
                f.pfnPsSetShaderResources(dev, 0, 1, &checkerView.handle);
                f.pfnDraw(dev, 6, 0);

                // The texture into the back buffer, with this frame's constant.
                D3D10DDI_HSHADERRESOURCEVIEW noView{};
                f.pfnPsSetShaderResources(dev, 0, 1, &noView);
                rt.SetRenderTarget(&backRtv);
                D3D10_DDI_VIEWPORT full{0, 0, FLOAT(options.width), FLOAT(options.height), 0, 1};
                f.pfnSetViewports(dev, 1, 0, &full);
                FLOAT black[4] = {0.0f, 0.0f, 0.0f, 1.0f};
                f.pfnClearRenderTargetView(dev, backRtv.handle, black);
                float k[4];
                SceneConstant(frame, k);
                f.pfnDefaultConstantBufferUpdateSubresourceUP(dev, constants.handle, 0, nullptr, k, 0, 0);
                f.pfnPsSetConstantBuffers(dev, 0, 1, &constants.handle);
                f.pfnPsSetShaderResources(dev, 0, 1, &targetView.handle);
                f.pfnDraw(dev, 6, 6);
                f.pfnPsSetShaderResources(dev, 0, 1, &noView);
            });
            if (SUCCEEDED(hr)) hr = rt.Present(backBuffer);
            if (SUCCEEDED(hr)) hr = rt.Step([&] { f.pfnFlush(dev); });
            if (!step("Frame " + std::to_string(frame), hr)) break;
        }
    }

    simgpu::Frame frame = simgpu::LastScanout();
    if (frame.presentSeq != 0) {
        result.width = frame.width;
        result.height = frame.height;
        result.lastFrame = simgpu::ToRgba8(frame.format, frame.width, frame.height, frame.bytes);
    }
    step("Readback", frame.presentSeq != 0 && !result.lastFrame.empty() ? S_OK : E_FAIL);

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
    });
    step("Destroy", destroyed);
    step("DestroyDevice", rt.DestroyDevice());
    step("CloseAdapter", rt.CloseAdapter());
    finish();
    step("FreeLibrary", rt.FreeModule());
    return result;
}

}  // namespace simrt
