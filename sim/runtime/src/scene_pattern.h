// What the scripted scenes of both runtimes draw: the pattern's two triangles (vertices 0-5),
// coloured and textured by a 4x4 checker, then a full-screen quad (vertices 6-11) that samples
// the texture they were drawn into.
#pragma once

#include "simgpu/simgpu.h"

#include <cstdint>
#include <vector>

namespace simrt {

inline constexpr simgpu::Vertex kSceneVertices[] = {
    {-0.9f, 0.9f, 0.0f, 0.0f, 1.0f, 0.2f, 0.2f, 1.0f},  {0.8f, 0.7f, 1.0f, 0.0f, 0.2f, 1.0f, 0.2f, 1.0f},
    {-0.6f, -0.8f, 0.0f, 1.0f, 0.2f, 0.2f, 1.0f, 1.0f}, {0.9f, 0.9f, 1.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f},
    {0.9f, -0.9f, 1.0f, 1.0f, 0.0f, 1.0f, 1.0f, 1.0f},  {-0.2f, -0.9f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f, 1.0f},

    {-1.0f, 1.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f, 1.0f},  {1.0f, 1.0f, 1.0f, 0.0f, 1.0f, 1.0f, 1.0f, 1.0f},
    {-1.0f, -1.0f, 0.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f}, {1.0f, 1.0f, 1.0f, 0.0f, 1.0f, 1.0f, 1.0f, 1.0f},
    {1.0f, -1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f},  {-1.0f, -1.0f, 0.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f},
};

// The checker's texels as RGBA8.
inline std::vector<uint8_t> SceneChecker() {
    std::vector<uint8_t> texels(4 * 4 * 4);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            uint8_t* t = &texels[size_t(y * 4 + x) * 4];
            bool odd = ((x + y) & 1) != 0;
            t[0] = odd ? 255 : 40;
            t[1] = odd ? 96 : 160;
            t[2] = odd ? 32 : 255;
            t[3] = 255;
        }
    }
    return texels;
}

// The per-frame constant added to the quad's pixels.
inline void SceneConstant(unsigned frame, float k[4]) {
    k[0] = 0.04f * frame;
    k[1] = 0.02f * frame;
    k[2] = 0.08f * frame;
    k[3] = 0.0f;
}

// The full scene's dynamic vertex buffer: its size, and its contents in frame f: the
// pattern's six vertices moved right by 0.05 f (wrapping every 8 frames) and down by 0.02 f,
// repeated to fill the buffer.
inline constexpr UINT kSceneDynamicBytes = 64 * 1024;
inline void SceneDynamicVertices(unsigned frame, simgpu::Vertex* out, size_t count) {
    const float dx = 0.05f * float(frame % 8), dy = 0.02f * float(frame % 8);
    for (size_t i = 0; i < count; ++i) {
        simgpu::Vertex v = kSceneVertices[i % 6];
        v.x += dx;
        v.y -= dy;
        out[i] = v;
    }
}

// The full scene's staging square (texels on a side).
inline constexpr UINT kSceneStagingSize = 16;

// What an occlusion count adds to the red of the next frame's constant.
inline float SceneQueryShift(uint64_t count) { return float(count % 64) / 256.0f; }

}  // namespace simrt
