// The scripted scene of the Direct3D 9 runtime, drawing the Direct3D 10/11 scene's picture:
// 1. Start: load the module (unless the options open the adapter through an entry of their
//    own), open the adapter, create the device (Version 0x9001).
// 2. Create: a 4x4 checker texture, a render-target texture (textureSize square), the back
//    buffer (width x height; a shared primary of present source 0 through CreateResource2 when
//    the device has that entry), all A8R8G8B8, and a vertex buffer (the pattern's two triangles,
//    then a full-screen quad); the checker and the vertices written through Lock and Unlock.
// 3. Each frame f: clear the render-target texture and draw the pattern into it (vertex colours
//    times the checker); clear the back buffer, set pixel-shader constant 0 to
//    (0.04 f, 0.02 f, 0.08 f, 0) and draw the quad sampling the render-target texture;
//    present the back buffer, flush.
// 4. Destroy the resources and the device (the device's queued work has run then), then read
//    the last presented frame from the scanout as RGBA8; close the adapter, free the module.
// The machine (simrt::Machine) is prepared by the caller.
#pragma once

#include "simrt/runtime9.h"
#include "simrt/scene.h"

#include <functional>
#include <vector>

namespace simrt {

struct Scene9Options {
    UINT width = 64;
    UINT height = 48;
    UINT textureSize = 32;
    unsigned frames = 3;
    Runtime9Options runtime;
    // Called once the adapter is open, before the device is made.
    std::function<void(Runtime9&)> adapterOpened;
};

struct Scene9Result {
    std::vector<SceneStep> steps;
    UINT width = 0, height = 0;
    std::vector<uint8_t> lastFrame;  // RGBA8 (empty when nothing was presented)
    unsigned scanoutGpu = 0;         // the GPU that showed it
    std::vector<Render9> renders;    // what the runtime's contexts received, in order
    std::vector<Present9> presents;
    std::vector<Callback9> callbacks;  // every callback until the device was destroyed

    bool Succeeded() const;
    HRESULT FirstFailure() const;  // S_OK when every step succeeded
};

Scene9Result RunScene9(const Scene9Options& options = Scene9Options());

}  // namespace simrt
