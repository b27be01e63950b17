// The simulated GPU running the Direct3D 9 driver's command stream on the allocations of a
// render, and showing a presented allocation on its scanout. Draws go through the same
// rasteriser and texel rules as the Direct3D 10/11 device, so both draw the same pixels.
#include "d3d9_commands.h"
#include "internal.h"
#include "simgpu/d3d9.h"

#include <algorithm>
#include <cmath>

namespace simgpu {
namespace detail {
namespace {

// Maps the Direct3D 9 format number kept in a surface to the DXGI format the texel functions take.
// It also decides what counts as an image: a code outside these three gives UNKNOWN, ImageBytes
// then returns 0, and the surface is refused as a clear target, a draw target, a texture, a blit
// end or a scanout. A format added here becomes usable in all of those places at once, so
// FormatSize, ReadTexel and WriteTexel must handle it too.
DXGI_FORMAT TexelFormat9(UINT format) {
    switch (format) {
        case 21: return DXGI_FORMAT_B8G8R8A8_UNORM;  // A8R8G8B8
        case 22: return DXGI_FORMAT_B8G8R8X8_UNORM;  // X8R8G8B8
        case 32: return DXGI_FORMAT_R8G8B8A8_UNORM;  // A8B8G8R8
        default: return DXGI_FORMAT_UNKNOWN;
    }
}

// The bytes a surface's texels take; 0 when the surface is not an image the GPU reads.
size_t ImageBytes(const Surface9& s) {
    const DXGI_FORMAT f = TexelFormat9(s.format);
    if (f == DXGI_FORMAT_UNKNOWN || !s.width || !s.height) return 0;
    // Rows are packed without padding: 640 x 480 in format 22 gives 640 * 480 * 4 = 1228800 bytes.
    // The cast comes first so that the product is not formed in 32 bits.
    return size_t(s.width) * s.height * FormatSize(f);
}

// The size test lets the callers index the image without checking against the allocation again. A
// surface of another format, such as a vertex buffer, fails here and is handled as plain bytes.
bool IsImage(const Surface9& s) { return s.bytes && ImageBytes(s) != 0 && ImageBytes(s) <= s.size; }

// A resource of the rasteriser holding a copy of the surface (an image, or a buffer of its
// whole memory).
std::shared_ptr<Resource> Wrap(const Surface9& s) {
    // The rasteriser works on this copy and does not touch the allocation, so Draw has to copy the
    // target back. It also means that a texture in the same allocation as the target is read as it
    // was before the draw.
    auto r = std::make_shared<Resource>();
    r->storage = std::make_shared<Storage>();
    Subresource sub;
    if (IsImage(s)) {
        r->format = TexelFormat9(s.format);
        sub.width = s.width;
        sub.height = s.height;
        sub.rowPitch = s.width * FormatSize(r->format);
    } else {
        // A buffer is laid out as one row of bytes: 600 bytes become width 600, height 1 and a row
        // pitch of 600. The clamp is there because the extents are UINT while the size may be
        // larger.
        sub.width = UINT(std::min<size_t>(s.size, UINT32_MAX));
        sub.height = 1;
        sub.rowPitch = sub.width;
    }
    sub.depth = 1;
    sub.slicePitch = sub.rowPitch * sub.height;
    if (s.bytes) sub.bytes.assign(s.bytes, s.bytes + size_t(sub.rowPitch) * sub.height);
    r->width = sub.width;
    r->height = sub.height;
    r->depth = 1;
    r->storage->subs.push_back(std::move(sub));
    return r;
}

// The view covers the resource in its own format and leaves the mip and slice fields at their
// defaults. It gets no id and enters no table, so it lives as long as the DrawState that holds it.
std::shared_ptr<View> ViewOver(const std::shared_ptr<Resource>& r, Kind kind) {
    auto v = std::make_shared<View>();
    v->kind = kind;
    v->resource = r;
    v->format = r->format;
    return v;
}

// Executes the records of one command buffer and adds up the pixels drawn. Both members are
// references, so the allocation list and the callback must outlive the object. Each operation gets
// the body behind the record's header and makes all its checks before its first write, so a
// refused record leaves the surfaces unchanged.
class Run9 {
  public:
    Run9(const std::vector<D3DKMT_HANDLE>& allocations, const SurfaceOf9& surfaceOf)
        : allocations_(allocations), surfaceOf_(surfaceOf) {}

    // The surface of allocation-list entry `index`; false when there is none.
    bool Surface(uint32_t index, Surface9* out) const {
        // A zero handle is an empty entry of the list. A surface that resolves but has no memory
        // also counts as missing, so callers may use bytes without a test of their own.
        if (index >= allocations_.size() || !allocations_[index]) return false;
        *out = surfaceOf_(allocations_[index]);
        return out->bytes != nullptr;
    }

    HRESULT Upload(const uint8_t* p, size_t bytes) {
        Upload9 u;
        // The payload follows the fixed part and its length is whatever remains of the record,
        // hence a lower bound here where Draw and Blt demand an exact size.
        if (bytes < sizeof u) return E_INVALIDARG;
        std::memcpy(&u, p, sizeof u);
        Surface9 s;
        const size_t length = bytes - sizeof u;
        // The offset is tested first, so the subtraction cannot wrap. With size 256 and offset
        // 200, 56 bytes fit and 60 are refused. No image format is needed, since vertex data is
        // uploaded this way too.
        if (!Surface(u.target, &s) || u.offset > s.size || length > s.size - u.offset) return E_INVALIDARG;
        std::memcpy(s.bytes + u.offset, p + sizeof u, length);
        return S_OK;
    }

    HRESULT Clear(const uint8_t* p, size_t bytes) {
        Clear9 c;
        ClearRect9 r = {};
        // Two lengths are valid: the fixed part alone clears the whole target, and one rectangle
        // behind it limits the clear.
        if (bytes != sizeof c && bytes != sizeof c + sizeof r) return E_INVALIDARG;
        std::memcpy(&c, p, sizeof c);
        Surface9 s;
        if (!Surface(c.target, &s) || !IsImage(s)) return E_INVALIDARG;
        // The colour is packed with alpha in the top byte, and Float4 takes red, green, blue,
        // alpha. 0x80FF0000 becomes red 1.0, green 0, blue 0 and alpha 128 / 255, about 0.5.
        const Float4 colour{{((c.colour >> 16) & 0xFF) / 255.0f, ((c.colour >> 8) & 0xFF) / 255.0f,
                             (c.colour & 0xFF) / 255.0f, (c.colour >> 24) / 255.0f}};
        const DXGI_FORMAT f = TexelFormat9(s.format);
        const UINT texel = FormatSize(f);
        // The rectangle within the target (the whole of it without one).
        int64_t x0 = 0, y0 = 0, x1 = s.width, y1 = s.height;
        if (bytes > sizeof c) {
            std::memcpy(&r, p + sizeof c, sizeof r);
            // The rectangle is cut to the target. On a target 16 wide, left -10 and right 20
            // become 0 and 16. An inverted rectangle, or one wholly outside, leaves the loops
            // empty and still returns S_OK.
            x0 = std::max<int64_t>(x0, r.rect[0]);
            y0 = std::max<int64_t>(y0, r.rect[1]);
            x1 = std::min<int64_t>(x1, r.rect[2]);
            y1 = std::min<int64_t>(y1, r.rect[3]);
        }
        for (int64_t y = y0; y < y1; ++y)
            for (int64_t x = x0; x < x1; ++x) {
                const size_t at = (size_t(y) * s.width + size_t(x)) * texel;
                if (at + texel <= ImageBytes(s)) WriteTexel(f, colour, s.bytes + at);
            }
        return S_OK;
    }

    HRESULT Draw(const uint8_t* p, size_t bytes) {
        Draw9 d;
        if (bytes != sizeof d) return E_INVALIDARG;
        std::memcpy(&d, p, sizeof d);
        Surface9 target, vertices, texture;
        // Target and texture must be images, while the vertices need only have memory because they
        // are read as bytes.
        if (!Surface(d.target, &target) || !IsImage(target) || !Surface(d.vertices, &vertices)) return E_INVALIDARG;
        if (d.texture != kNoResource9 && (!Surface(d.texture, &texture) || !IsImage(texture))) return E_INVALIDARG;
        if (d.topology != D3DPT_TRIANGLELIST && d.topology != D3DPT_TRIANGLESTRIP) return E_INVALIDARG;
        DrawState state;
        state.target = ViewOver(Wrap(target), Kind::RenderTargetView);
        state.vertexBuffer = Wrap(vertices);
        state.stride = d.stride;
        state.offset = d.offset;
        state.topology = d.topology == D3DPT_TRIANGLELIST ? D3D10_DDI_PRIMITIVE_TOPOLOGY_TRIANGLELIST
                                                          : D3D10_DDI_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP;
        if (d.texture != kNoResource9) state.texture = ViewOver(Wrap(texture), Kind::ShaderResourceView);
        // The constants travel inside the record, so they are wrapped as a one-subresource buffer,
        // the form in which DrawState takes them. Only the bytes are filled in.
        auto constants = std::make_shared<Resource>();
        constants->storage = std::make_shared<Storage>();
        constants->storage->subs.emplace_back();
        constants->storage->subs[0].bytes.assign(reinterpret_cast<const uint8_t*>(d.constant),
                                                 reinterpret_cast<const uint8_t*>(d.constant) + sizeof d.constant);
        state.constants = constants;
        if (d.viewport[2] > 0 && d.viewport[3] > 0) {
            state.hasViewport = true;
            state.viewport = D3D10_DDI_VIEWPORT{d.viewport[0], d.viewport[1], d.viewport[2], d.viewport[3], 0.0f, 1.0f};
        }
        // Vertices past the buffer are not fetched: the draw ends where the buffer does (a count
        // beyond it would only spin over triangles that cannot be read).
        const uint64_t held = d.stride && vertices.size > d.offset ? (vertices.size - d.offset) / d.stride : 0;
        DrawCall call;
        call.start = d.start;
        // With 240 bytes, offset 0 and stride 20 the buffer holds 12 vertices, so start 6 and
        // count 100 draw 6. A start past the end gives 0 instead of a wrapped difference, and a
        // stride of 0 also draws nothing.
        call.count = UINT(std::min<uint64_t>(d.count, held > d.start ? held - d.start : 0));
        const DrawResult result = Rasterize(state, call);
        pixels_ += result.pixels;
        // Brings the drawn copy back into the allocation. Its size equals ImageBytes of the
        // target, which IsImage has bounded by the allocation, so memory behind the image keeps
        // its contents.
        const std::vector<uint8_t>& out = state.target->resource->storage->subs[0].bytes;
        std::memcpy(target.bytes, out.data(), out.size());
        return S_OK;
    }

    HRESULT Blt(const uint8_t* p, size_t bytes) {
        Blt9 b;
        if (bytes != sizeof b) return E_INVALIDARG;
        std::memcpy(&b, p, sizeof b);
        Surface9 src, dst;
        if (!Surface(b.source, &src) || !IsImage(src) || !Surface(b.destination, &dst) || !IsImage(dst))
            return E_INVALIDARG;
        const int32_t* sr = b.sourceRect;
        const int32_t* dr = b.destinationRect;
        // Empty and mirrored rectangles are refused, which also keeps the divisors dw and dh above
        // zero.
        if (sr[2] <= sr[0] || sr[3] <= sr[1] || dr[2] <= dr[0] || dr[3] <= dr[1]) return E_INVALIDARG;
        const DXGI_FORMAT sf = TexelFormat9(src.format), df = TexelFormat9(dst.format);
        const int64_t sw = sr[2] - int64_t(sr[0]), sh = sr[3] - int64_t(sr[1]);
        const int64_t dw = dr[2] - int64_t(dr[0]), dh = dr[3] - int64_t(dr[1]);
        // Copies of the source first, so that a blit within one surface reads what was there.
        const std::vector<uint8_t> from(src.bytes, src.bytes + ImageBytes(src));
        for (int64_t y = std::max<int64_t>(dr[1], 0); y < std::min<int64_t>(dr[3], dst.height); ++y) {
            // Picks the nearest source row, counted from the unclipped top edge so that clipping
            // does not shift the picture. Two source rows stretched over four give 0, 0, 1, 1.
            // Where the source row or column lies outside its surface, the destination keeps its
            // old texels.
            const int64_t sy = sr[1] + (y - dr[1]) * sh / dh;
            if (sy < 0 || sy >= int64_t(src.height)) continue;
            for (int64_t x = std::max<int64_t>(dr[0], 0); x < std::min<int64_t>(dr[2], dst.width); ++x) {
                const int64_t sx = sr[0] + (x - dr[0]) * sw / dw;
                if (sx < 0 || sx >= int64_t(src.width)) continue;
                // Going through Float4 converts between formats, for example swapping red and blue
                // from format 32 to 21.
                const Float4 texel = ReadTexel(sf, from.data() + (size_t(sy) * src.width + size_t(sx)) * FormatSize(sf));
                WriteTexel(df, texel, dst.bytes + (size_t(y) * dst.width + size_t(x)) * FormatSize(df));
            }
        }
        return S_OK;
    }

    uint64_t Pixels() const { return pixels_; }

  private:
    const std::vector<D3DKMT_HANDLE>& allocations_;
    const SurfaceOf9& surfaceOf_;
    uint64_t pixels_ = 0;
};

}  // namespace
}  // namespace detail

using namespace detail;

// Reads a surface's description from its allocation data. The bytes pointer of out is not set
// here, so the caller has to supply the memory. On false, out is untouched.
bool DescribeAllocation9(const void* data, UINT size, Surface9* out) {
    if (!data || !out || size < kAllocationWords9 * 4) return false;
    UINT words[kAllocationWords9];
    std::memcpy(words, data, sizeof words);
    // The first word must hold the size of the word block itself, and a surface of zero bytes is
    // refused. Data longer than the block is accepted and the rest ignored.
    if (words[0] != sizeof words || !words[kWordBytes9]) return false;
    out->width = words[kWordWidth9];
    out->height = words[kWordHeight9];
    out->format = words[kWordFormat9];
    out->size = words[kWordBytes9];
    return true;
}

// Runs the records in order and stops at the first that fails. What earlier records wrote stays,
// and the counts logged at the end cover the records that succeeded.
HRESULT Execute9(unsigned node, const uint8_t* commands, size_t length, const std::vector<D3DKMT_HANDLE>& allocations,
                 const SurfaceOf9& surfaceOf) {
    Entry e(node, "Execute9", {{"node", node}, {"bytes", length}});
    if (e.Injected()) return e.InjectedResult();
    Run9 run(allocations, surfaceOf);
    size_t at = 0;
    unsigned done = 0;
    HRESULT hr = S_OK;
    while (at < length && hr == S_OK) {
        CommandHeader9 h;
        if (length - at < sizeof h) {
            hr = E_INVALIDARG;
            break;
        }
        std::memcpy(&h, commands + at, sizeof h);
        // A record holds at least its header, stays in the buffer and keeps the alignment.
        if (h.bytes < sizeof h || h.bytes > length - at || (h.bytes & 3u)) {
            hr = E_INVALIDARG;
            break;
        }
        // The record's length includes its header, so the body is that much shorter. As the length
        // is at least the header's size, each pass moves forward and the loop ends.
        const uint8_t* body = commands + at + sizeof h;
        const size_t bytes = h.bytes - sizeof h;
        switch (static_cast<Op9>(h.op)) {
            case Op9::Upload: hr = run.Upload(body, bytes); break;
            case Op9::Clear: hr = run.Clear(body, bytes); break;
            case Op9::Draw: hr = run.Draw(body, bytes); break;
            case Op9::Blt: hr = run.Blt(body, bytes); break;
            default: hr = E_INVALIDARG; break;
        }
        if (hr == S_OK) ++done;
        at += h.bytes;
    }
    e.Add("commands", done);
    e.Add("pixels", run.Pixels());
    return e.Result(hr);
}

// Shows a copy of the surface, so later writes to the allocation do not reach the scanout until
// the next call. The registry lock is held while the scanout changes.
HRESULT ScanOut9(unsigned gpu, const Surface9& surface) {
    Entry e(gpu, "ScanOut9", {{"width", surface.width}, {"height", surface.height}, {"format", surface.format}});
    if (e.Injected()) return e.InjectedResult();
    if (gpu >= kMaxGpus || !IsImage(surface)) return e.Result(E_INVALIDARG);
    const DXGI_FORMAT f = TexelFormat9(surface.format);
    Registry& reg = Reg();
    std::lock_guard<std::mutex> g(reg.lock);
    ShowOnScanout(reg, gpu, surface.width, surface.height, f, surface.width * FormatSize(f),
                  std::vector<uint8_t>(surface.bytes, surface.bytes + ImageBytes(surface)), 0);
    return S_OK;
}

}  // namespace simgpu
