// A short scripted scene through the simulated runtime, run for a number of frames:
// 1. Start: load the module, open the adapter, create the device.
// 2. Create: a 4x4 checker texture (initial data), a render-target texture (textureSize
//    square, R8G8B8A8_UNORM), the back buffer (width x height, R8G8B8A8_UNORM, render target
//    and present), a vertex buffer (the pattern's two triangles, then a full-screen quad), a
//    16-byte constant buffer, their views, two shaders and an element layout.
// 3. Each frame f: clear the render-target texture and draw the pattern into it (vertex
//    colours times the checker); clear the back buffer, write the frame's constant
//    (0.04 f, 0.02 f, 0.08 f, 0) and draw the quad sampling the render-target texture; unbind
//    the texture, present the back buffer, flush.
// 4. Read the last presented frame from the scanout as RGBA8.
// 5. Destroy the views, resources, shaders and layout; DestroyDevice; CloseAdapter;
//    FreeLibrary.
// The full scene (SceneOptions::full) adds, each frame f, in order:
// - blend, rasterizer and depth-stencil states and a pixel-shader sampler set;
// - a dynamic vertex buffer of kSceneDynamicBytes rewritten through a discard map with the
//   pattern moved by f (SceneDynamicVertices);
// - the pattern drawn from it into the render-target texture and a second target bound
//   together (slot 1 receives the output with its channels rotated), inside an occlusion
//   query;
// - the pattern drawn into a 4-sample target, resolved into a sampled texture;
// - on the back buffer, after the quad: the resolved texture drawn into its top right
//   quarter, the second target's top left quarter copied by region into the bottom left
//   corner, and a staging copy of the kSceneStagingSize square at (width / 4, height / 4),
//   read through a map, written back into the bottom right corner by a partial
//   UpdateSubresourceUP;
// - after the present: the occlusion query polled until ready (its count adds
//   SceneQueryShift(count) to the red of the next frame's constant) and an event query ended
//   and polled until ready.
// Every presented frame is kept (SceneResult::frames).
// The machine (simrt::Machine) is prepared by the caller.
#pragma once

#include "simrt/runtime.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace simrt {

struct SceneOptions {
    UINT width = 64;
    UINT height = 48;
    UINT textureSize = 32;
    unsigned frames = 3;
    bool full = false;        // the full scene (above)
    bool keepFrames = false;  // keep every presented frame (SceneResult::frames)
    // Full screen: the back buffer is a primary of present source 0 (its mode the back
    // buffer's size and format, 60 Hz) and each frame is a flip present of it.
    bool fullscreen = false;
    RuntimeOptions runtime;
    // Called on the scene's thread before each frame is drawn, with the frame's number.
    std::function<void(unsigned frame)> beforeFrame;
};

struct SceneStep {
    std::string name;  // "Start", "Create", "Frame 0" ..., "Readback", "Destroy", "DestroyDevice", ...
    HRESULT hr = S_OK;
};

// The result of the first failed step; S_OK when every step succeeded.
HRESULT FirstFailedStep(const std::vector<SceneStep>& steps);

struct SceneResult {
    std::vector<SceneStep> steps;
    unsigned framesPresented = 0;  // frames the runtime's DXGI present callback received
    std::map<unsigned, std::map<std::string, unsigned>> callsPerGpu;  // simgpu's log, GPUs with calls
    UINT width = 0, height = 0;
    std::vector<uint8_t> lastFrame;  // RGBA8, width x height x 4 (empty when nothing was presented)
    // Every frame presented, in order, as RGBA8 (each its own width x height x 4).
    struct Frame {
        unsigned gpu = 0;
        UINT width = 0, height = 0;
        std::vector<uint8_t> rgba;
    };
    std::vector<Frame> frames;
    uint64_t lastOcclusionCount = 0;  // the full scene's last occlusion answer
    // Per frame of the scene, the draws each GPU ran (GPUs with draws).
    std::vector<std::map<unsigned, unsigned>> drawsPerFrame;
    unsigned liveAllocationsAfter = 0;  // allocations the driver left alive (never asked to release)

    bool Succeeded() const;
    HRESULT FirstFailure() const;  // S_OK when every step succeeded
};

SceneResult RunScene(const SceneOptions& options = SceneOptions());

// Where two runs' frames first differ, worded for a user: "frame N differs at pixel (X, Y):
// R G B A, expected R G B A", or the counts or sizes that differ; empty when every frame is
// equal.
std::string FirstFrameDifference(const std::vector<SceneResult::Frame>& got,
                                 const std::vector<SceneResult::Frame>& expected);

}  // namespace simrt
