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
// The feedback form (SceneOptions::feedback) adds, each frame f, after the back buffer's
// draws: in frame 0 the pattern drawn into a texture that no later frame draws; the pattern
// drawn into texture f % 2 of a pair sampling the other one (what frame f - 1 drew; in frame 0
// a cleared one); both textures' quads drawn into the back buffer's top band (the first in its
// leftmost quarter, the second beside it). A frame drawn by another GPU than the one before
// shows whether what the earlier frames drew reached it.
// The later-functions form (SceneOptions::laterFunctions) adds, each frame f, after the back
// buffer's draws and where the device's interface has the entries: a marker mode and a marker,
// a tile mapping of the checker texture with the vertex buffer as its pool, the texture's mip
// packing and a barrier on it, device functions 164 (on the texture) and 167 with f; in frame
// 0 also a shader cache session made, set and destroyed. None of it changes a frame's image.
// The work of frame f carries the work tag f + 1 (simgpu::SetWorkTag), the rest 0.
// Every presented frame is kept (SceneResult::frames).
// The machine (simrt::Machine) is prepared by the caller.
#pragma once

#include "simgpu/simgpu.h"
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
    bool feedback = false;  // the feedback form (above)
    bool laterFunctions = false;  // the later-functions form (above)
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
        uint64_t shownAt = 0;  // start of its present on the GPU's timeline, us (0 without one)
        unsigned sceneFrame = 0;  // the scene's frame that presented it
    };
    std::vector<Frame> frames;
    uint64_t lastOcclusionCount = 0;  // the full scene's last occlusion answer
    // Per frame of the scene, the draws each GPU ran (GPUs with draws).
    std::vector<std::map<unsigned, unsigned>> drawsPerFrame;
    // Per frame of the scene, the copies between GPUs made while it ran (simgpu::CrossGpuCopies).
    std::vector<simgpu::CrossGpuCopyTotals> copiesPerFrame;
    unsigned liveAllocationsAfter = 0;  // allocations the driver left alive (never asked to release)

    bool Succeeded() const;
    HRESULT FirstFailure() const;  // S_OK when every step succeeded
};

SceneResult RunScene(const SceneOptions& options = SceneOptions());

// The full-screen scene's back buffer: a render-target and present primary of present source 0
// whose mode is its own size, R8G8B8A8_UNORM, 60 Hz, with the creation's misc flags.
Resource CreateFullScreenBackBuffer(Runtime& rt, UINT width, UINT height, UINT miscFlags = 0);

// Where two runs' frames first differ, worded for a user: "frame N differs at pixel (X, Y):
// R G B A, expected R G B A", or the counts or sizes that differ; empty when every frame is
// equal.
std::string FirstFrameDifference(const std::vector<SceneResult::Frame>& got,
                                 const std::vector<SceneResult::Frame>& expected);

}  // namespace simrt
