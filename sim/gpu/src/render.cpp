// Texel formats and the rasteriser of the simulated GPU.
#include "internal.h"

#include <algorithm>
#include <cmath>

namespace simgpu {

// Bytes of one sample. A typeless format has the same size as its typed relatives, which lets
// TargetOf and Rasterize accept a view whose format differs from its resource's as long as the
// sizes agree. A format not listed gives 0.
UINT FormatSize(DXGI_FORMAT f) {
    switch (f) {
        case DXGI_FORMAT_UNKNOWN:
            return 1;
        case DXGI_FORMAT_R32G32B32A32_TYPELESS:
        case DXGI_FORMAT_R32G32B32A32_FLOAT:
        case DXGI_FORMAT_R32G32B32A32_UINT:
        case DXGI_FORMAT_R32G32B32A32_SINT:
            return 16;
        case DXGI_FORMAT_R32G32B32_TYPELESS:
        case DXGI_FORMAT_R32G32B32_FLOAT:
        case DXGI_FORMAT_R32G32B32_UINT:
        case DXGI_FORMAT_R32G32B32_SINT:
            return 12;
        case DXGI_FORMAT_R16G16B16A16_TYPELESS:
        case DXGI_FORMAT_R16G16B16A16_FLOAT:
        case DXGI_FORMAT_R16G16B16A16_UNORM:
        case DXGI_FORMAT_R16G16B16A16_UINT:
        case DXGI_FORMAT_R16G16B16A16_SNORM:
        case DXGI_FORMAT_R16G16B16A16_SINT:
        case DXGI_FORMAT_R32G32_TYPELESS:
        case DXGI_FORMAT_R32G32_FLOAT:
        case DXGI_FORMAT_R32G32_UINT:
        case DXGI_FORMAT_R32G32_SINT:
        case DXGI_FORMAT_R32G8X24_TYPELESS:
        case DXGI_FORMAT_D32_FLOAT_S8X24_UINT:
        case DXGI_FORMAT_R32_FLOAT_X8X24_TYPELESS:
        case DXGI_FORMAT_X32_TYPELESS_G8X24_UINT:
            return 8;
        case DXGI_FORMAT_R10G10B10A2_TYPELESS:
        case DXGI_FORMAT_R10G10B10A2_UNORM:
        case DXGI_FORMAT_R10G10B10A2_UINT:
        case DXGI_FORMAT_R11G11B10_FLOAT:
        case DXGI_FORMAT_R8G8B8A8_TYPELESS:
        case DXGI_FORMAT_R8G8B8A8_UNORM:
        case DXGI_FORMAT_R8G8B8A8_UNORM_SRGB:
        case DXGI_FORMAT_R8G8B8A8_UINT:
        case DXGI_FORMAT_R8G8B8A8_SNORM:
        case DXGI_FORMAT_R8G8B8A8_SINT:
        case DXGI_FORMAT_R16G16_TYPELESS:
        case DXGI_FORMAT_R16G16_FLOAT:
        case DXGI_FORMAT_R16G16_UNORM:
        case DXGI_FORMAT_R16G16_UINT:
        case DXGI_FORMAT_R16G16_SNORM:
        case DXGI_FORMAT_R16G16_SINT:
        case DXGI_FORMAT_R32_TYPELESS:
        case DXGI_FORMAT_D32_FLOAT:
        case DXGI_FORMAT_R32_FLOAT:
        case DXGI_FORMAT_R32_UINT:
        case DXGI_FORMAT_R32_SINT:
        case DXGI_FORMAT_R24G8_TYPELESS:
        case DXGI_FORMAT_D24_UNORM_S8_UINT:
        case DXGI_FORMAT_R24_UNORM_X8_TYPELESS:
        case DXGI_FORMAT_X24_TYPELESS_G8_UINT:
        case DXGI_FORMAT_B8G8R8A8_UNORM:
        case DXGI_FORMAT_B8G8R8X8_UNORM:
        case DXGI_FORMAT_R10G10B10_XR_BIAS_A2_UNORM:
        case DXGI_FORMAT_B8G8R8A8_TYPELESS:
        case DXGI_FORMAT_B8G8R8A8_UNORM_SRGB:
        case DXGI_FORMAT_B8G8R8X8_TYPELESS:
        case DXGI_FORMAT_B8G8R8X8_UNORM_SRGB:
            return 4;
        case DXGI_FORMAT_R8G8_TYPELESS:
        case DXGI_FORMAT_R8G8_UNORM:
        case DXGI_FORMAT_R8G8_UINT:
        case DXGI_FORMAT_R8G8_SNORM:
        case DXGI_FORMAT_R8G8_SINT:
        case DXGI_FORMAT_R16_TYPELESS:
        case DXGI_FORMAT_R16_FLOAT:
        case DXGI_FORMAT_D16_UNORM:
        case DXGI_FORMAT_R16_UNORM:
        case DXGI_FORMAT_R16_UINT:
        case DXGI_FORMAT_R16_SNORM:
        case DXGI_FORMAT_R16_SINT:
        case DXGI_FORMAT_B5G6R5_UNORM:
        case DXGI_FORMAT_B5G5R5A1_UNORM:
        case DXGI_FORMAT_B4G4R4A4_UNORM:
            return 2;
        case DXGI_FORMAT_R8_TYPELESS:
        case DXGI_FORMAT_R8_UNORM:
        case DXGI_FORMAT_R8_UINT:
        case DXGI_FORMAT_R8_SNORM:
        case DXGI_FORMAT_R8_SINT:
        case DXGI_FORMAT_A8_UNORM:
            return 1;
        default:
            return 0;
    }
}

namespace detail {
namespace {

// Byte arrangements that ReadTexel and WriteTexel can convert. None covers the rest, including
// formats that FormatSize can measure, so having a size does not make a format drawable.
enum class Layout { None, Rgba8, Bgra8, Bgrx8, Rgba32f, Rgba16, R32f, R8 };

// Typeless and sRGB variants share the layout of their UNORM relative, so sRGB texels are read and
// written without applying the transfer curve.
Layout LayoutOf(DXGI_FORMAT f) {
    switch (f) {
        case DXGI_FORMAT_R8G8B8A8_TYPELESS:
        case DXGI_FORMAT_R8G8B8A8_UNORM:
        case DXGI_FORMAT_R8G8B8A8_UNORM_SRGB:
            return Layout::Rgba8;
        case DXGI_FORMAT_B8G8R8A8_TYPELESS:
        case DXGI_FORMAT_B8G8R8A8_UNORM:
        case DXGI_FORMAT_B8G8R8A8_UNORM_SRGB:
            return Layout::Bgra8;
        case DXGI_FORMAT_B8G8R8X8_TYPELESS:
        case DXGI_FORMAT_B8G8R8X8_UNORM:
        case DXGI_FORMAT_B8G8R8X8_UNORM_SRGB:
            return Layout::Bgrx8;
        case DXGI_FORMAT_R32G32B32A32_TYPELESS:
        case DXGI_FORMAT_R32G32B32A32_FLOAT:
            return Layout::Rgba32f;
        case DXGI_FORMAT_R16G16B16A16_UNORM:
            return Layout::Rgba16;
        case DXGI_FORMAT_R32_FLOAT:
            return Layout::R32f;
        case DXGI_FORMAT_R8_UNORM:
            return Layout::R8;
        default:
            return Layout::None;
    }
}

// Rounds to the nearest step by adding one half before the floor: 0.5 gives 127.5 + 0.5 = 128. The
// range checks come first because converting an out-of-range float to an integer is undefined.
uint8_t Unorm8(float v) {
    if (!(v > 0.0f)) return 0;  // also NaN
    if (v >= 1.0f) return 255;
    return uint8_t(std::floor(v * 255.0f + 0.5f));
}

uint16_t Unorm16(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 1.0f) return 65535;
    return uint16_t(std::floor(v * 65535.0f + 0.5f));
}

}  // namespace

// Rasterize asks this before sampling a texture and TargetOf asks CanWrite before accepting a
// target. A new layout therefore needs a case in both ReadTexel and WriteTexel, or draws would
// silently use defaults or write nothing.
bool CanRead(DXGI_FORMAT format) { return LayoutOf(format) != Layout::None; }
bool CanWrite(DXGI_FORMAT format) { return LayoutOf(format) != Layout::None; }

// Expands a texel to four floats. Channels the format lacks keep the starting values, so an R8
// texel of 255 reads as (1, 0, 0, 1). Multi-byte channels go through memcpy because the pointer
// need not be aligned.
Float4 ReadTexel(DXGI_FORMAT format, const uint8_t* p) {
    Float4 c{{0.0f, 0.0f, 0.0f, 1.0f}};
    switch (LayoutOf(format)) {
        case Layout::Rgba8:
            for (int i = 0; i < 4; ++i) c.v[i] = p[i] / 255.0f;
            break;
        case Layout::Bgra8:
            c.v[0] = p[2] / 255.0f;
            c.v[1] = p[1] / 255.0f;
            c.v[2] = p[0] / 255.0f;
            c.v[3] = p[3] / 255.0f;
            break;
        // The fourth byte is ignored and alpha keeps its initial 1.
        case Layout::Bgrx8:
            c.v[0] = p[2] / 255.0f;
            c.v[1] = p[1] / 255.0f;
            c.v[2] = p[0] / 255.0f;
            break;
        case Layout::Rgba32f:
            std::memcpy(c.v, p, 16);
            break;
        case Layout::Rgba16:
            for (int i = 0; i < 4; ++i) {
                uint16_t u;
                std::memcpy(&u, p + 2 * i, 2);
                c.v[i] = u / 65535.0f;
            }
            break;
        case Layout::R32f:
            std::memcpy(&c.v[0], p, 4);
            break;
        case Layout::R8:
            c.v[0] = p[0] / 255.0f;
            break;
        case Layout::None:
            break;
    }
    return c;
}

// Reverse of ReadTexel. Normalised layouts clamp to 0..1 and round, while the float layouts store
// the bits as they are, so negative values, values above 1 and NaN survive there. Channels without
// a place in the format are dropped.
void WriteTexel(DXGI_FORMAT format, const Float4& c, uint8_t* p) {
    switch (LayoutOf(format)) {
        case Layout::Rgba8:
            for (int i = 0; i < 4; ++i) p[i] = Unorm8(c.v[i]);
            break;
        case Layout::Bgra8:
            p[0] = Unorm8(c.v[2]);
            p[1] = Unorm8(c.v[1]);
            p[2] = Unorm8(c.v[0]);
            p[3] = Unorm8(c.v[3]);
            break;
        case Layout::Bgrx8:
            p[0] = Unorm8(c.v[2]);
            p[1] = Unorm8(c.v[1]);
            p[2] = Unorm8(c.v[0]);
            // The unused byte is set to full, so it reads as opaque if the same bytes are viewed
            // as B8G8R8A8.
            p[3] = 255;
            break;
        case Layout::Rgba32f:
            std::memcpy(p, c.v, 16);
            break;
        case Layout::Rgba16:
            for (int i = 0; i < 4; ++i) {
                uint16_t u = Unorm16(c.v[i]);
                std::memcpy(p + 2 * i, &u, 2);
            }
            break;
        case Layout::R32f:
            std::memcpy(p, &c.v[0], 4);
            break;
        case Layout::R8:
            p[0] = Unorm8(c.v[0]);
            break;
        case Layout::None:
            break;
    }
}

namespace {

constexpr int64_t kSubPixel = 256;  // vertex positions snap to 1/256 pixel

// Coverage is decided on the snapped integer position alone; the copied vertex supplies the
// attributes to interpolate. Both travel together when DrawTriangle swaps two corners.
struct ScreenVertex {
    int64_t x, y;  // in 1/256 pixel
    Vertex v;
};

// Reads vertex `index` of the bound vertex buffer; false when it lies outside the buffer.
bool FetchVertex(const DrawState& s, uint64_t index, Vertex* out) {
    // Rasterize has already checked that the buffer, its storage and its first subresource exist,
    // so a new caller must do the same.
    const Subresource& sub = s.vertexBuffer->storage->subs[0];
    // Computed in 64 bits so that a large index lands past the end and is refused, where a 32-bit
    // product could wrap back into the buffer. The check then asks for the whole vertex to fit,
    // not just its first byte.
    uint64_t at = uint64_t(s.offset) + index * uint64_t(s.stride);
    if (at + sizeof(Vertex) > sub.bytes.size()) return false;
    std::memcpy(out, sub.bytes.data() + at, sizeof(Vertex));
    return true;
}

// Reads index `i` of the bound index buffer; false outside it.
bool FetchIndex(const DrawState& s, uint64_t i, uint32_t* out) {
    // Rasterize does not check the index buffer beforehand, so an indexed draw without one fails
    // here for each triangle and shows up as skipped triangles.
    if (!s.indexBuffer || !s.indexBuffer->storage || s.indexBuffer->storage->subs.empty()) return false;
    const Subresource& sub = s.indexBuffer->storage->subs[0];
    // Only 16-bit and 32-bit indices are understood; another format gives size 0 and is refused.
    UINT size = s.indexFormat == DXGI_FORMAT_R16_UINT ? 2 : s.indexFormat == DXGI_FORMAT_R32_UINT ? 4 : 0;
    if (size == 0) return false;
    uint64_t at = uint64_t(s.indexOffset) + i * size;
    if (at + size > sub.bytes.size()) return false;
    // Must start at zero: a 16-bit index fills just two of the four bytes, which are the low ones
    // on a little-endian machine.
    uint32_t v = 0;
    std::memcpy(&v, sub.bytes.data() + at, size);
    *out = v;
    return true;
}

// Nearest 1/256 pixel, with halves going away from zero: 10.3 becomes 2636.8 and then 2637.
// Integer positions make the edge tests exact, so neighbouring triangles agree about a shared
// edge.
int64_t Snap(double v) { return int64_t(std::llround(v * double(kSubPixel))); }

// Twice the signed area of triangle a, b, p in squared 1/256 pixels, and zero when p is on the
// line. From (0,0) to (256,0), the point (0,256) below gives +65536. Rasterize limits vertices to
// 1e6 pixels, or 2.56e8 units, so each product stays near 2.6e17, well inside 64 bits.
int64_t Edge(const ScreenVertex& a, const ScreenVertex& b, int64_t px, int64_t py) {
    return (b.x - a.x) * (py - a.y) - (b.y - a.y) * (px - a.x);
}

// Top and left edges own the pixel centres that lie exactly on them (for triangles with
// positive area in y-down screen space).
bool TopLeft(const ScreenVertex& a, const ScreenVertex& b) {
    // With positive area the outline runs rightwards along a flat top and upwards along the left
    // side, hence dx > 0 on a horizontal edge or dy < 0.
    int64_t dx = b.x - a.x, dy = b.y - a.y;
    return dy < 0 || (dy == 0 && dx > 0);
}

// A render target resolved once per draw. The subresource pointer is borrowed from the view's
// resource, so the draw state must outlive it.
struct Target {
    Subresource* sub = nullptr;
    DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
    UINT size = 0;      // bytes of one sample
    unsigned slot = 0;  // the output's channels are rotated by the slot
    std::vector<SamplePosition> positions;
};

// A null subresource means nothing is sampled, and DrawTriangle then multiplies by white.
struct Texture {
    const Subresource* sub = nullptr;
    DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
    UINT size = 0;
};

// Writes the triangle into one target, each sample covered at its own position and shaded
// there; returns the samples written.
uint64_t DrawTriangle(const Target& t, const Texture& tex, const Float4& k, ScreenVertex v0,
                      ScreenVertex v1, ScreenVertex v2, int64_t clipX0, int64_t clipY0, int64_t clipX1,
                      int64_t clipY1) {
    // This is also the sum of the three edge weights below, so dividing by it normalises them.
    // Zero means the corners are collinear after snapping, and nothing is covered.
    int64_t area = Edge(v0, v1, v2.x, v2.y);
    if (area == 0) return 0;
    if (area < 0) {
        // Swapping two corners makes the area positive for either winding. Both the inside test
        // and TopLeft depend on that. The vertices are passed by value, so the caller's copies
        // keep their order for the next target.
        std::swap(v1, v2);
        area = -area;
    }
    int64_t minX = std::min({v0.x, v1.x, v2.x}), maxX = std::max({v0.x, v1.x, v2.x});
    int64_t minY = std::min({v0.y, v1.y, v2.y}), maxY = std::max({v0.y, v1.y, v2.y});
    // Pixels that a sample inside can lie in.
    int64_t x0 = std::max<int64_t>(clipX0, minX / kSubPixel - 1);
    // Integer division truncates towards zero, so -300 / 256 gives -1 where the floor is -2. The
    // extra pixel on each side absorbs this, and the edge tests reject any surplus.
    int64_t x1 = std::min<int64_t>(clipX1, maxX / kSubPixel + 1);
    int64_t y0 = std::max<int64_t>(clipY0, minY / kSubPixel - 1);
    int64_t y1 = std::min<int64_t>(clipY1, maxY / kSubPixel + 1);
    // Taken after the swap, since reversing an edge changes which side owns it.
    bool tl01 = TopLeft(v0, v1), tl12 = TopLeft(v1, v2), tl20 = TopLeft(v2, v0);
    // The samples of a pixel lie next to each other: a 4-byte format with 4 samples uses 16 bytes
    // per pixel.
    const size_t texelBytes = size_t(t.size) * t.positions.size();
    uint64_t written = 0;
    for (int64_t y = y0; y <= y1; ++y) {
        if (y < clipY0 || y > clipY1) continue;
        for (int64_t x = x0; x <= x1; ++x) {
            if (x < clipX0 || x > clipX1) continue;
            // The clip rectangle from Rasterize lies within this target, so x and y are
            // non-negative here and the address stays inside its rows.
            uint8_t* texelAt = t.sub->bytes.data() + size_t(y) * t.sub->rowPitch + size_t(x) * texelBytes;
            for (size_t si = 0; si < t.positions.size(); ++si) {
                // Pixel 3 with offset 128 is tested at 3 * 256 + 128 = 896, which is 3.5 pixels.
                int64_t px = x * kSubPixel + t.positions[si].x;
                int64_t py = y * kSubPixel + t.positions[si].y;
                // Each weight is the edge function of the side opposite its vertex. It equals the
                // full area at that vertex and falls to zero on the side.
                int64_t w2 = Edge(v0, v1, px, py);  // weight of v2
                int64_t w0 = Edge(v1, v2, px, py);  // weight of v0
                int64_t w1 = Edge(v2, v0, px, py);  // weight of v1
                if (w0 < 0 || w1 < 0 || w2 < 0) continue;
                // Two triangles sharing an edge walk it in opposite directions, so just one of
                // them sees it as top or left. A sample exactly on the edge is then written once,
                // neither twice nor not at all.
                if ((w2 == 0 && !tl01) || (w0 == 0 && !tl12) || (w1 == 0 && !tl20)) continue;
                // Weights of v1 and v2; an attribute equal at all three vertices stays exact.
                double l1 = double(w1) / double(area), l2 = double(w2) / double(area);
                // Starts from the first vertex and adds weighted differences: values 0, 1, 0 with
                // l1 = 0.25 give 0.25. The weights are linear in screen space, with no perspective
                // correction.
                auto lerp = [&](float a, float b, float c) {
                    return float(a + (double(b) - a) * l1 + (double(c) - a) * l2);
                };
                Float4 colour{{lerp(v0.v.r, v1.v.r, v2.v.r), lerp(v0.v.g, v1.v.g, v2.v.g),
                               lerp(v0.v.b, v1.v.b, v2.v.b), lerp(v0.v.a, v1.v.a, v2.v.a)}};
                Float4 texel{{1.0f, 1.0f, 1.0f, 1.0f}};
                // An empty texture is treated as none, because width - 1 would wrap for a zero
                // width.
                if (tex.sub && tex.sub->width > 0 && tex.sub->height > 0) {
                    float u = lerp(v0.v.u, v1.v.u, v2.v.u), v = lerp(v0.v.v, v1.v.v, v2.v.v);
                    // Picks the nearest texel and clamps at the borders. With width 4, u = 0.6
                    // gives 2.4 and texel 2, while u = 1.0 gives 4 and is held to 3. Clamping
                    // happens in double, before the cast to UINT could go out of range.
                    double fx = std::floor(double(u) * tex.sub->width), fy = std::floor(double(v) * tex.sub->height);
                    if (!(fx >= 0)) fx = 0;  // also NaN
                    if (!(fy >= 0)) fy = 0;
                    UINT tx = UINT(std::min(fx, double(tex.sub->width - 1)));
                    UINT ty = UINT(std::min(fy, double(tex.sub->height - 1)));
                    // A multisampled texture is read at its first sample.
                    texel = ReadTexel(tex.format, tex.sub->bytes.data() + size_t(ty) * tex.sub->rowPitch +
                                                      size_t(tx) * tex.size * tex.sub->samples);
                }
                Float4 shaded, out;
                // The fixed shading rule: interpolated colour times texel, plus the constant from
                // the constant buffer.
                for (int i = 0; i < 4; ++i) shaded.v[i] = colour.v[i] * texel.v[i] + k.v[i];
                // Rotating by slot gives the targets different contents from one shader result:
                // slot 0 receives r, g, b, a and slot 1 receives g, b, a, r.
                for (unsigned i = 0; i < 4; ++i) out.v[i] = shaded.v[(i + t.slot) % 4];
                // The sample is replaced outright, with no blending or depth test, so later
                // triangles cover earlier ones.
                WriteTexel(t.format, out, texelAt + si * t.size);
                ++written;
            }
        }
    }
    return written;
}

// The target bound at a slot, ready to be written; false when it cannot be written.
bool TargetOf(const std::shared_ptr<View>& view, unsigned slot, Target* out) {
    // An unbound slot ends here too; Rasterize simply leaves it out.
    if (!view || !view->resource || !view->resource->storage) return false;
    const Resource& rt = *view->resource;
    // Mips are numbered first within each slice: mip 1 of slice 2 in a resource with 3 mips is 1 +
    // 2 * 3 = 7.
    UINT targetSub = view->mip + view->firstSlice * rt.mips;
    if (targetSub >= rt.storage->subs.size() || !CanWrite(view->format)) return false;
    // Row pitch and texel spacing come from the resource, so a view may reinterpret the bits but
    // not change the texel size.
    if (FormatSize(view->format) != FormatSize(rt.format)) return false;
    Subresource* sub = &rt.storage->subs[targetSub];
    std::vector<SamplePosition> positions = SamplePositions(sub->samples);
    // A sample count without a known pattern makes the target unusable.
    if (positions.empty()) return false;
    *out = Target{sub, view->format, FormatSize(view->format), slot, std::move(positions)};
    return true;
}

}  // namespace

// Offsets from the pixel's top-left corner in 1/256 pixel, so {128, 128} is the centre. The order
// is the storage order of the samples, and the values are Direct3D's standard patterns. Counts
// other than 1, 2 and 4 return an empty list, which TargetOf treats as a refusal.
std::vector<SamplePosition> SamplePositions(UINT samples) {
    switch (samples) {
        case 1:
            return {{128, 128}};
        case 2:
            return {{192, 192}, {64, 64}};
        case 4:
            return {{96, 32}, {224, 96}, {32, 160}, {160, 224}};
        default:
            return {};
    }
}

// Averages the samples of each source pixel into a single-sample destination, over the area both
// share. Source and destination are read and written in the same format. If it has no layout,
// WriteTexel does nothing and the destination keeps its bytes.
void ResolveSamples(const Subresource& src, Subresource& dst, DXGI_FORMAT format) {
    const UINT size = FormatSize(format);
    // A count of 0 is taken as 1, which also keeps the division below valid.
    const UINT samples = src.samples ? src.samples : 1;
    for (UINT z = 0; z < dst.depth && z < src.depth; ++z) {
        for (UINT y = 0; y < dst.height && y < src.height; ++y) {
            for (UINT x = 0; x < dst.width && x < src.width; ++x) {
                const uint8_t* from = src.bytes.data() + size_t(z) * src.slicePitch + size_t(y) * src.rowPitch +
                                      size_t(x) * size * samples;
                Float4 sum{{0.0f, 0.0f, 0.0f, 0.0f}};
                for (UINT s = 0; s < samples; ++s) {
                    Float4 c = ReadTexel(format, from + size_t(s) * size);
                    for (int i = 0; i < 4; ++i) sum.v[i] += c.v[i];
                }
                // One white and three black samples average to 0.25, which an 8-bit channel stores
                // as 64.
                for (int i = 0; i < 4; ++i) sum.v[i] /= float(samples);
                WriteTexel(format, sum,
                           dst.bytes.data() + size_t(z) * dst.slicePitch + size_t(y) * dst.rowPitch + size_t(x) * size);
            }
        }
    }
}

namespace {
}  // namespace

// Resolves targets, texture, constants and viewport once, then fetches each triangle's three
// vertices and draws it into every usable target. Missing vertex data, an unsupported topology or
// the lack of a writable target returns the default result without drawing.
DrawResult Rasterize(const DrawState& s, const DrawCall& call) {
    DrawResult result;
    if (!s.vertexBuffer || !s.vertexBuffer->storage || s.vertexBuffer->storage->subs.empty()) return result;
    // FetchVertex copies a whole Vertex at each step, so a smaller stride, including 0, is
    // refused.
    if (s.stride < sizeof(Vertex)) return result;
    if (s.topology != D3D10_DDI_PRIMITIVE_TOPOLOGY_TRIANGLELIST &&
        s.topology != D3D10_DDI_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP) {
        return result;
    }
    // Every bound target that can be written; the first of them sizes the default viewport and
    // counts the samples written.
    std::vector<Target> targets;
    for (unsigned slot = 0; slot < kTargets; ++slot) {
        Target t;
        // Slot 0 has its own field and the others start at moreTargets[0]. Skipped slots close up
        // in the list, but each Target remembers its slot, so the channel rotation does not shift.
        if (TargetOf(slot == 0 ? s.target : s.moreTargets[slot - 1], slot, &t)) targets.push_back(std::move(t));
    }
    if (targets.empty()) return result;

    Texture tex;
    // A texture that cannot be read does not stop the draw; it continues as if untextured.
    if (s.texture && s.texture->resource && s.texture->resource->storage && CanRead(s.texture->format)) {
        const Resource& tr = *s.texture->resource;
        UINT sub = s.texture->mip + s.texture->firstSlice * tr.mips;
        if (sub < tr.storage->subs.size() && FormatSize(s.texture->format) == FormatSize(tr.format)) {
            tex.sub = &tr.storage->subs[sub];
            tex.format = s.texture->format;
            tex.size = FormatSize(s.texture->format);
        }
    }
    Float4 k{{0.0f, 0.0f, 0.0f, 0.0f}};
    if (s.constants && s.constants->storage && !s.constants->storage->subs.empty()) {
        const std::vector<uint8_t>& b = s.constants->storage->subs[0].bytes;
        // A short buffer fills just the leading channels and the rest stay 0: 8 bytes set the
        // first two.
        std::memcpy(k.v, b.data(), std::min<size_t>(16, b.size()));
    }

    double vx = 0, vy = 0, vw = targets[0].sub->width, vh = targets[0].sub->height;
    if (s.hasViewport) {
        vx = s.viewport.TopLeftX;
        vy = s.viewport.TopLeftY;
        vw = s.viewport.Width;
        vh = s.viewport.Height;
    }
    // Pixels inside the viewport (each target clips it to itself).
    int64_t viewX0 = int64_t(std::ceil(vx - 0.5)), viewY0 = int64_t(std::ceil(vy - 0.5));
    // A pixel counts when its centre is inside, with the left and top bounds included and the
    // right and bottom excluded. From 0 with width 4, ceil(-0.5) = 0 and ceil(3.5) - 1 = 3, giving
    // pixels 0 to 3. The upper bounds are inclusive.
    int64_t viewX1 = int64_t(std::ceil(vx + vw - 0.5)) - 1, viewY1 = int64_t(std::ceil(vy + vh - 0.5)) - 1;

    // Turns the n-th vertex of the draw into a snapped screen vertex, going through the index
    // buffer when the call is indexed. A false result makes the caller drop the triangle.
    auto fetch = [&](uint64_t n, ScreenVertex* out) {
        uint64_t index = call.start + n;
        if (call.indexed) {
            uint32_t i = 0;
            if (!FetchIndex(s, call.start + n, &i)) return false;
            // Signed, so index 2 with base -3 becomes -1 and is refused instead of wrapping to a
            // huge index.
            int64_t vi = int64_t(i) + call.baseVertex;
            if (vi < 0) return false;
            index = uint64_t(vi);
        }
        if (!FetchVertex(s, index, &out->v)) return false;
        // NaN has to be caught here, because it would compare false against the 1e6 limit below
        // and reach the rounding.
        if (!std::isfinite(out->v.x) || !std::isfinite(out->v.y)) return false;
        // Maps -1..1 onto the viewport: at width 640 and left edge 0, x = 0 lands on 320. The y
        // axis is flipped because screen rows grow downwards.
        double sx = (double(out->v.x) + 1.0) * 0.5 * vw + vx;
        double sy = (1.0 - double(out->v.y)) * 0.5 * vh + vy;
        // Far outside the target the fixed-point edge terms could overflow: such a vertex is
        // refused like one outside the buffer.
        if (std::fabs(sx) > 1e6 || std::fabs(sy) > 1e6) return false;
        out->x = Snap(sx);
        out->y = Snap(sy);
        return true;
    };

    uint64_t triangles = 0;
    if (s.topology == D3D10_DDI_PRIMITIVE_TOPOLOGY_TRIANGLELIST) {
        // Leftover vertices are ignored: 7 make 2 triangles.
        triangles = call.count / 3;
    } else if (call.count >= 3) {
        // Each vertex after the second adds a triangle, so 5 make 3. The guard above prevents a
        // count below 3 from turning into a huge unsigned number.
        triangles = call.count - 2;
    }
    for (uint64_t tIndex = 0; tIndex < triangles; ++tIndex) {
        ScreenVertex v[3];
        bool ok = true;
        for (int j = 0; j < 3 && ok; ++j) {
            // List triangle 2 uses vertices 6, 7, 8, while strip triangle 2 uses 2, 3, 4.
            uint64_t n = s.topology == D3D10_DDI_PRIMITIVE_TOPOLOGY_TRIANGLELIST ? tIndex * 3 + j : tIndex + j;
            ok = fetch(n, &v[j]);
        }
        if (!ok) {
            // One bad vertex drops its whole triangle, counted once however many targets are
            // bound, and later triangles are still drawn.
            ++result.skippedTriangles;
            continue;
        }
        // Strips alternate their winding; no culling is done, so order only matters for
        // which vertex is which.
        for (size_t ti = 0; ti < targets.size(); ++ti) {
            const Target& t = targets[ti];
            int64_t clipX0 = std::max<int64_t>(0, viewX0), clipY0 = std::max<int64_t>(0, viewY0);
            // Computed per target because bound targets may differ in size.
            int64_t clipX1 = std::min<int64_t>(int64_t(t.sub->width) - 1, viewX1);
            int64_t clipY1 = std::min<int64_t>(int64_t(t.sub->height) - 1, viewY1);
            // The viewport misses this target, but the others may still be hit.
            if (clipX1 < clipX0 || clipY1 < clipY0) continue;
            uint64_t written = DrawTriangle(t, tex, k, v[0], v[1], v[2], clipX0, clipY0, clipX1, clipY1);
            if (ti == 0) result.pixels += written;
        }
    }
    return result;
}

}  // namespace detail
}  // namespace simgpu
