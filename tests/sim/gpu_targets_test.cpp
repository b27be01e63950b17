// Draws into several targets at once and into multisampled targets, and their resolve.
#include "sim_fixture.h"

#include <cstring>
#include <functional>

namespace {

using simgpu::Vertex;
using simtest::DriverFixture;

// A rectangle from the left edge to x (clip space) over the whole height, one colour.
std::vector<Vertex> LeftRect(float x, float r, float g, float b, float a) {
    // Two triangles as a list of six vertices, sharing the diagonal from (x, 1) to (-1, -1). With
    // x at 1 they cover the whole target.
    return {{-1, 1, 0, 0, r, g, b, a}, {x, 1, 1, 0, r, g, b, a},  {-1, -1, 0, 1, r, g, b, a},
            {x, 1, 1, 0, r, g, b, a},  {x, -1, 1, 1, r, g, b, a}, {-1, -1, 0, 1, r, g, b, a}};
}

// Target makes a texture and, where it can, its view; Draw clears the bound targets, fills them
// and returns the occlusion count; Resolve runs one resolve and returns its result. Tests chain
// them and then read the textures' bytes by the ids Target kept.
class GpuTargets : public DriverFixture {
  protected:
    struct Made {
        simrt::Resource resource;
        simrt::RenderTargetView rtv;
        uint64_t id = 0;
    };

    Made Target(UINT width, UINT height, UINT samples = 1, UINT bind = D3D10_DDI_BIND_RENDER_TARGET) {
        Made m;
        m.resource = Rt().CreateTexture2D(width, height, DXGI_FORMAT_R8G8B8A8_UNORM, bind, nullptr,
                                          D3D10_DDI_USAGE_DEFAULT, 0, samples);
        // LastResourceId refers to the newest resource, so it is read before anything else is
        // created.
        m.id = LastResourceId();
        // Without the render target bind flag `rtv` stays empty, which is why tests check
        // `resource` for such a texture.
        if (m.resource && (bind & D3D10_DDI_BIND_RENDER_TARGET)) m.rtv = Rt().CreateRenderTargetView(m.resource);
        return m;
    }

    // Clears the bound targets to zero and draws the vertices into them inside an occlusion
    // query; the query's count.
    UINT64 Draw(const std::vector<const simrt::RenderTargetView*>& bound, const std::vector<Vertex>& v) {
        simrt::Resource vertices =
            Rt().CreateBuffer(UINT(v.size() * sizeof(Vertex)), D3D10_DDI_BIND_VERTEX_BUFFER, v.data());
        simrt::Query q = Rt().CreateQuery(D3D10DDI_QUERY_OCCLUSION);
        EXPECT_TRUE(vertices && q);
        // Starts with all bits set, so a query that never writes its result cannot be mistaken for
        // one that counted no samples.
        UINT64 count = ~0ull;
        EXPECT_EQ(Rt().Step([&] {
            UINT stride = sizeof(Vertex), offset = 0;
            Rt().SetRenderTargets(bound.data(), UINT(bound.size()));
            FLOAT zero[4] = {0, 0, 0, 0};
            for (const simrt::RenderTargetView* t : bound) {
                // An empty slot is passed as a null pointer, so it has to be skipped before its
                // handle is read.
                if (t) F().pfnClearRenderTargetView(D(), t->handle, zero);
            }
            F().pfnIaSetVertexBuffers(D(), 0, 1, &vertices.handle, &stride, &offset);
            F().pfnIaSetTopology(D(), D3D10_DDI_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
            // The query brackets the draw alone; the clears come before it and cannot add to the
            // count.
            F().pfnQueryBegin(D(), q.handle);
            F().pfnDraw(D(), UINT(v.size()), 0);
            F().pfnQueryEnd(D(), q.handle);
            // Read in the same step, directly after the query ends, so the result has to be ready
            // by then.
            F().pfnQueryGetData(D(), q.handle, &count, sizeof count, 0);
        }),
                  S_OK);
        Rt().DestroyQuery(q);
        Rt().DestroyResource(vertices);
        return count;
    }

    // The default format is the one Target uses, and a test passes another to provoke a refusal.
    // Errors come back as the result of Step.
    HRESULT Resolve(const simrt::Resource& dst, UINT dstSub, const simrt::Resource& src, UINT srcSub,
                    DXGI_FORMAT format = DXGI_FORMAT_R8G8B8A8_UNORM) {
        return Rt().Step([&] { F().pfnResourceResolveSubresource(D(), dst.handle, dstSub, src.handle, srcSub, format); });
    }
};

TEST_F(GpuTargets, EveryBoundTargetGetsTheOutputRotatedByItsSlot) {
    Made t0 = Target(4, 4), t1 = Target(4, 4), t3 = Target(4, 4);
    ASSERT_TRUE(t0.rtv && t1.rtv && t3.rtv);
    // Slot 2 left empty.
    UINT64 count = Draw({&t0.rtv, &t1.rtv, nullptr, &t3.rtv}, LeftRect(1.0f, 0.2f, 0.4f, 0.6f, 0.8f));
    // The colour in bytes: 0.2 * 255 is 51, 0.4 gives 102, 0.6 gives 153 and 0.8 gives 204.
    const std::vector<uint8_t> shaded = {51, 102, 153, 204};
    const struct {
        const Made* target;
        unsigned slot;
    } cases[] = {{&t0, 0}, {&t1, 1}, {&t3, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slot);
        std::vector<uint8_t> bytes = Bytes(c.target->id);
        ASSERT_EQ(bytes.size(), 4u * 4 * 4);
        for (size_t p = 0; p < bytes.size(); p += 4) {
            // Slot 0 gets the colour unchanged. In slot 1 channel 0 holds shaded[1], 102, and
            // channel 3 wraps round to 51; in slot 3 channel 0 holds 204. The empty slot 2 still
            // counts in the numbering.
            for (unsigned ch = 0; ch < 4; ++ch) ASSERT_EQ(bytes[p + ch], shaded[(ch + c.slot) % 4]) << p << " " << ch;
        }
    }
    // The samples written are counted once, not once per target.
    EXPECT_EQ(count, 16u);
}

TEST_F(GpuTargets, EachSampleIsCoveredAtItsOwnPositionAndTheResolveAveragesThem) {
    // The rectangle's right edge at 0.7 of the one pixel's width: samples left of it are
    // covered, each in its own bytes.
    const struct {
        UINT samples;
        std::vector<bool> covered;  // per sample, in order
        uint8_t resolved;           // the average of 255 and 0 over the samples
    } cases[] = {
        {2, {false, true}, 128},              // at x 0.75 and 0.25
        {4, {true, false, true, true}, 191},  // at x 0.375, 0.875, 0.125 and 0.625
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        Made ms = Target(1, 1, c.samples);
        Made out = Target(1, 1, 1, D3D10_DDI_BIND_SHADER_RESOURCE);
        ASSERT_TRUE(ms.rtv && out.resource);
        // Clip x 0.4 is (0.4 + 1) / 2 = 0.7 of the width. With two samples the one at 0.75 is
        // missed and the one at 0.25 covered, and the average 127.5 rounds to 128. With four,
        // three are covered and 191.25 gives 191.
        UINT64 count = Draw({&ms.rtv}, LeftRect(0.4f, 1.0f, 1.0f, 1.0f, 1.0f));
        std::vector<uint8_t> samples = Bytes(ms.id);
        ASSERT_EQ(samples.size(), 4u * c.samples);
        UINT64 covered = 0;
        for (UINT s = 0; s < c.samples; ++s) {
            // A pixel's samples lie one after another, four bytes each, so sample s starts at s *
            // 4. One channel is enough, as the rectangle is white.
            EXPECT_EQ(samples[s * 4], c.covered[s] ? 255 : 0) << "sample " << s;
            covered += c.covered[s];
        }
        // The query counts samples, not pixels: 1 and 3 for this single pixel.
        EXPECT_EQ(count, covered);
        ASSERT_EQ(Resolve(out.resource, 0, ms.resource, 0), S_OK);
        EXPECT_EQ(Bytes(out.id), (std::vector<uint8_t>{c.resolved, c.resolved, c.resolved, c.resolved}));
        // Takes the last logged call, so nothing between the resolve and this line may log one;
        // the Bytes call above relies on that too.
        const simgpu::Call call = simgpu::Log().back();
        EXPECT_EQ(call.function, "ResourceResolveSubresource");
        EXPECT_EQ(call.Arg("src"), ms.id);
        EXPECT_EQ(call.Arg("dst"), out.id);
        // The driver's allocation data describes the sample count.
        std::vector<uint8_t> data = simgpu::AllocationData(0, ms.id);
        UINT described = 0;
        // The sample count is read from bytes 216 to 219, so the data must have at least 220 or
        // the copy would read past its end.
        ASSERT_GE(data.size(), 220u);
        std::memcpy(&described, data.data() + 216, 4);
        EXPECT_EQ(described, c.samples);
    }
}

TEST_F(GpuTargets, ResolvesAndCopiesThatCannotBeDoneChangeNothing) {
    Made ms = Target(2, 2, 4), ms2 = Target(2, 2, 2), single = Target(2, 2), small = Target(1, 1),
         out = Target(2, 2, 1, D3D10_DDI_BIND_SHADER_RESOURCE);
    ASSERT_TRUE(ms.rtv && ms2.rtv && single.rtv && small.rtv && out.resource);
    Draw({&ms.rtv}, LeftRect(1.0f, 1, 1, 1, 1));
    // The one-sample target gets the same white rectangle, to serve as the reference for the
    // resolve at the end.
    Draw({&single.rtv}, LeftRect(1.0f, 1, 1, 1, 1));
    // Both are kept because the refused resolves aim at `out`, `ms2` or `small`, while the two
    // refused copies have `ms` as their destination.
    const std::vector<uint8_t> before = Bytes(out.id), msBefore = Bytes(ms.id);
    const struct {
        const char* name;
        // The calls are stored and run later in the loop. They capture by reference, so the
        // targets must outlive the table.
        std::function<HRESULT()> call;
        HRESULT hr;
    } cases[] = {
        {"a one-sample source", [&] { return Resolve(out.resource, 0, single.resource, 0); }, E_INVALIDARG},
        {"a multisampled destination", [&] { return Resolve(ms2.resource, 0, ms.resource, 0); }, E_INVALIDARG},
        {"another size", [&] { return Resolve(small.resource, 0, ms.resource, 0); }, E_INVALIDARG},
        {"a source subresource past the end", [&] { return Resolve(out.resource, 0, ms.resource, 1); }, E_INVALIDARG},
        {"a destination subresource past the end", [&] { return Resolve(out.resource, 1, ms.resource, 0); },
         E_INVALIDARG},
        {"a format of another size",
         [&] { return Resolve(out.resource, 0, ms.resource, 0, DXGI_FORMAT_R16G16B16A16_UNORM); }, E_INVALIDARG},
        {"a failed call",
         [&] {
             // Set inside the case rather than before the loop, since the earlier cases call the
             // same entry and would use the failure up.
             simgpu::FailCall("ResourceResolveSubresource");
             return Resolve(out.resource, 0, ms.resource, 0);
         },
         E_FAIL},
        {"a copy between sample counts",
         [&] { return Rt().Step([&] { F().pfnResourceCopy(D(), ms.resource.handle, ms2.resource.handle); }); },
         E_INVALIDARG},
        {"a region copy from one sample into four",
         [&] {
             return Rt().Step([&] {
                 F().pfnResourceCopyRegion(D(), ms.resource.handle, 0, 0, 0, 0, single.resource.handle, 0, nullptr);
             });
         },
         E_INVALIDARG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.hr);
        EXPECT_EQ(Bytes(out.id), before);
        EXPECT_EQ(Bytes(ms.id), msBefore);
    }
    // And the resolve that can be done is.
    EXPECT_EQ(Resolve(out.resource, 0, ms.resource, 0), S_OK);
    // All four samples of each pixel are white, so their average equals the one-sample draw
    // exactly.
    EXPECT_EQ(Bytes(out.id), Bytes(single.id));
}

TEST_F(GpuTargets, OnlyTwoAndFourSamplesAreTaken) {
    // Three lies between the two counts that are taken, so the refusal is not just an upper limit.
    const struct {
        UINT samples;
        bool made;
    } cases[] = {{1, true}, {2, true}, {3, false}, {4, true}, {8, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        simrt::Resource r = Rt().CreateTexture2D(4, 4, DXGI_FORMAT_R8G8B8A8_UNORM, D3D10_DDI_BIND_RENDER_TARGET,
                                                 nullptr, D3D10_DDI_USAGE_DEFAULT, 0, c.samples);
        EXPECT_EQ(bool(r), c.made);
        // A refusal shows both as an empty resource and as an error code in it.
        EXPECT_EQ(r.hr, c.made ? S_OK : E_INVALIDARG);
        if (r) {
            // Each sample has its own four bytes: 64 for the 4x4 texture with one sample, 256 with
            // four.
            EXPECT_EQ(Bytes(LastResourceId()).size(), 4u * 4 * 4 * c.samples);
            Rt().DestroyResource(r);
        }
    }
    // Nor a multisampled texture of a format draws cannot write.
    simrt::Resource depth = Rt().CreateTexture2D(4, 4, DXGI_FORMAT_D24_UNORM_S8_UINT, D3D10_DDI_BIND_DEPTH_STENCIL,
                                                 nullptr, D3D10_DDI_USAGE_DEFAULT, 0, 4);
    // Four samples are accepted for the colour format above, so this refusal is due to the format
    // alone.
    EXPECT_EQ(depth.hr, E_INVALIDARG);
}

}  // namespace
