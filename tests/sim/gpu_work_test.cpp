// The simulated GPU executes work on real bytes: clears, copies, updates, maps and draws.
#include "sim_fixture.h"

#include "simgpu/calls.h"
#include "simgpu/timeline.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

namespace {

using simgpu::Vertex;
using simtest::DriverFixture;

std::vector<uint8_t> FloatBytes(std::initializer_list<float> v) {
    std::vector<uint8_t> b(v.size() * 4);
    std::memcpy(b.data(), std::data(v), b.size());
    return b;
}

// Two triangles covering the whole target, one colour, texcoords over [0,1].
std::vector<Vertex> Quad(float r, float g, float b, float a) {
    return {{-1, 1, 0, 0, r, g, b, a}, {1, 1, 1, 0, r, g, b, a}, {-1, -1, 0, 1, r, g, b, a},
            {1, 1, 1, 0, r, g, b, a},  {1, -1, 1, 1, r, g, b, a}, {-1, -1, 0, 1, r, g, b, a}};
}

using GpuWork = DriverFixture;

TEST_F(GpuWork, ClearFillsEveryTexelInTheTargetFormat) {
    struct Case {
        DXGI_FORMAT format;
        std::vector<uint8_t> texel;
    };
    const Case cases[] = {
        {DXGI_FORMAT_R8G8B8A8_UNORM, {51, 102, 153, 204}},
        {DXGI_FORMAT_B8G8R8A8_UNORM, {153, 102, 51, 204}},
        {DXGI_FORMAT_R32G32B32A32_FLOAT, FloatBytes({0.2f, 0.4f, 0.6f, 0.8f})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.format));
        simrt::Resource t = Rt().CreateTexture2D(5, 3, c.format, D3D10_DDI_BIND_RENDER_TARGET);
        ASSERT_TRUE(t);
        uint64_t id = LastResourceId();
        simrt::RenderTargetView v = Rt().CreateRenderTargetView(t);
        ASSERT_TRUE(v);
        FLOAT colour[4] = {0.2f, 0.4f, 0.6f, 0.8f};
        EXPECT_EQ(Rt().Step([&] { F().pfnClearRenderTargetView(D(), v.handle, colour); }), S_OK);
        std::vector<uint8_t> bytes = Bytes(id);
        ASSERT_EQ(bytes.size(), 15 * c.texel.size());
        for (size_t i = 0; i < 15; ++i) {
            EXPECT_TRUE(std::equal(c.texel.begin(), c.texel.end(), bytes.begin() + i * c.texel.size())) << i;
        }
    }
}

TEST_F(GpuWork, CopiesCopyWholeResourcesAndClippedRegions) {
    std::vector<uint8_t> source(4 * 4 * 4);
    for (size_t i = 0; i < source.size(); ++i) source[i] = uint8_t(i + 1);
    simrt::Resource src =
        Rt().CreateTexture2D(4, 4, DXGI_FORMAT_R8G8B8A8_UNORM, D3D10_DDI_BIND_SHADER_RESOURCE, source.data());
    ASSERT_TRUE(src);

    simrt::Resource whole = Rt().CreateTexture2D(4, 4, DXGI_FORMAT_R8G8B8A8_UNORM, D3D10_DDI_BIND_RENDER_TARGET);
    uint64_t wholeId = LastResourceId();
    EXPECT_EQ(Rt().Step([&] { F().pfnResourceCopy(D(), whole.handle, src.handle); }), S_OK);
    EXPECT_EQ(Bytes(wholeId), source);

    struct Case {
        const char* name;
        bool hasBox;
        D3D10_DDI_BOX box;
        UINT x, y;
    };
    const Case cases[] = {
        {"inner box", true, {1, 1, 0, 3, 3, 1}, 0, 0},
        {"box past the source", true, {2, 2, 0, 10, 10, 1}, 1, 1},
        {"whole source at an offset", false, {}, 2, 3},
        {"empty box", true, {3, 3, 0, 1, 1, 1}, 0, 0},
        {"destination outside", false, {}, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simrt::Resource dst = Rt().CreateTexture2D(4, 4, DXGI_FORMAT_R8G8B8A8_UNORM, D3D10_DDI_BIND_RENDER_TARGET);
        uint64_t dstId = LastResourceId();
        EXPECT_EQ(Rt().Step([&] {
            F().pfnResourceCopyRegion(D(), dst.handle, 0, c.x, c.y, 0, src.handle, 0, c.hasBox ? &c.box : nullptr);
        }),
                  S_OK);
        // Reference: texel (x, y) of the destination comes from the box, clipped to both.
        int l = c.hasBox ? std::max(c.box.left, 0) : 0, t = c.hasBox ? std::max(c.box.top, 0) : 0;
        int r = c.hasBox ? std::min(c.box.right, 4) : 4, b = c.hasBox ? std::min(c.box.bottom, 4) : 4;
        std::vector<uint8_t> expected(source.size(), 0);
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 4; ++x) {
                int sx = x - int(c.x) + l, sy = y - int(c.y) + t;
                if (x < int(c.x) || y < int(c.y) || sx >= r || sy >= b) continue;
                std::memcpy(&expected[size_t(y * 4 + x) * 4], &source[size_t(sy * 4 + sx) * 4], 4);
            }
        }
        EXPECT_EQ(Bytes(dstId), expected);
    }

    // Resources of different sizes are not copied.
    simrt::Resource small = Rt().CreateTexture2D(2, 2, DXGI_FORMAT_R8G8B8A8_UNORM, D3D10_DDI_BIND_RENDER_TARGET);
    uint64_t smallId = LastResourceId();
    EXPECT_EQ(Rt().Step([&] { F().pfnResourceCopy(D(), small.handle, src.handle); }), E_INVALIDARG);
    EXPECT_EQ(Bytes(smallId), std::vector<uint8_t>(16, 0));
}

TEST_F(GpuWork, UpdatesWriteTheirBoxAndMapsShowTheBytes) {
    simrt::Resource t = Rt().CreateTexture2D(4, 2, DXGI_FORMAT_R8G8B8A8_UNORM, D3D10_DDI_BIND_SHADER_RESOURCE);
    ASSERT_TRUE(t);
    uint64_t id = LastResourceId();
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    D3D10_DDI_BOX box{1, 1, 0, 3, 2, 1};
    EXPECT_EQ(Rt().Step([&] { F().pfnResourceUpdateSubresourceUP(D(), t.handle, 0, &box, data, 8, 0); }), S_OK);
    std::vector<uint8_t> expected(32, 0);
    std::memcpy(&expected[16 + 4], data, 8);
    EXPECT_EQ(Bytes(id), expected);

    D3D10DDI_MAPPED_SUBRESOURCE m{};
    EXPECT_EQ(Rt().Step([&] { F().pfnResourceMap(D(), t.handle, 0, D3D10_DDI_MAP_READWRITE, 0, &m); }), S_OK);
    ASSERT_NE(m.pData, nullptr);
    EXPECT_EQ(m.RowPitch, 16u);
    EXPECT_EQ(std::memcmp(static_cast<uint8_t*>(m.pData) + 16 + 4, data, 8), 0);
    static_cast<uint8_t*>(m.pData)[0] = 0x7F;
    EXPECT_EQ(Rt().Step([&] { F().pfnResourceUnmap(D(), t.handle, 0); }), S_OK);
    EXPECT_EQ(Bytes(id)[0], 0x7F);

    simrt::Resource cb = Rt().CreateBuffer(16, D3D10_DDI_BIND_CONSTANT_BUFFER);
    uint64_t cbId = LastResourceId();
    std::vector<uint8_t> k = FloatBytes({0.25f, 0.5f, 0.75f, 1.0f});
    EXPECT_EQ(Rt().Step([&] {
        F().pfnDefaultConstantBufferUpdateSubresourceUP(D(), cb.handle, 0, nullptr, k.data(), 0, 0);
    }),
              S_OK);
    EXPECT_EQ(Bytes(cbId), k);
}

// A draw into a small target: vertices, texture, constant buffer.
class GpuDraw : public DriverFixture {
  protected:
    void SetUp() override {
        DriverFixture::SetUp();
        target_ = Rt().CreateTexture2D(4, 4, DXGI_FORMAT_R8G8B8A8_UNORM, D3D10_DDI_BIND_RENDER_TARGET);
        targetId_ = LastResourceId();
        rtv_ = Rt().CreateRenderTargetView(target_);
        // red, green / blue, yellow
        const uint8_t texels[16] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 0, 255};
        texture_ = Rt().CreateTexture2D(2, 2, DXGI_FORMAT_R8G8B8A8_UNORM, D3D10_DDI_BIND_SHADER_RESOURCE, texels);
        srv_ = Rt().CreateShaderResourceView(texture_);
        std::vector<uint8_t> k = FloatBytes({0.1f, 0.0f, 0.0f, 0.0f});
        constants_ = Rt().CreateBuffer(16, D3D10_DDI_BIND_CONSTANT_BUFFER, k.data());
        SetVertices(Quad(0.5f, 0.5f, 0.5f, 1.0f));
        ASSERT_TRUE(target_ && rtv_ && texture_ && srv_ && constants_ && vertices_);
    }

    void SetVertices(const std::vector<Vertex>& v) {
        vertices_ = Rt().CreateBuffer(UINT(v.size() * sizeof(Vertex)), D3D10_DDI_BIND_VERTEX_BUFFER, v.data());
        count_ = UINT(v.size());
    }

    // Clears the target to zero, draws with the inputs bound as asked; the target's bytes.
    std::vector<uint8_t> Render(bool texture = true, bool constants = true) {
        EXPECT_EQ(Rt().Step([&] {
            UINT stride = sizeof(Vertex), offset = 0;
            Rt().SetRenderTarget(&rtv_);
            FLOAT zero[4] = {0, 0, 0, 0};
            F().pfnClearRenderTargetView(D(), rtv_.handle, zero);
            F().pfnIaSetVertexBuffers(D(), 0, 1, &vertices_.handle, &stride, &offset);
            F().pfnIaSetTopology(D(), D3D10_DDI_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
            D3D10DDI_HSHADERRESOURCEVIEW view = texture ? srv_.handle : D3D10DDI_HSHADERRESOURCEVIEW{};
            D3D10DDI_HRESOURCE cb = constants ? constants_.handle : D3D10DDI_HRESOURCE{};
            F().pfnPsSetShaderResources(D(), 0, 1, &view);
            F().pfnPsSetConstantBuffers(D(), 0, 1, &cb);
            F().pfnDraw(D(), count_, 0);
        }),
                  S_OK);
        return Bytes(targetId_);
    }

    static std::vector<uint8_t> Pixel(const std::vector<uint8_t>& image, int x, int y) {
        return std::vector<uint8_t>(image.begin() + (y * 4 + x) * 4, image.begin() + (y * 4 + x) * 4 + 4);
    }

    simrt::Resource target_, texture_, constants_, vertices_;
    simrt::RenderTargetView rtv_;
    simrt::ShaderResourceView srv_;
    uint64_t targetId_ = 0;
    UINT count_ = 0;
};

TEST_F(GpuDraw, PixelIsColourTimesTexelPlusConstant) {
    std::vector<uint8_t> image = Render();
    // Top left samples the red texel: (0.5, 0.5, 0.5, 1) x (1, 0, 0, 1) + (0.1, 0, 0, 0).
    EXPECT_EQ(Pixel(image, 0, 0), (std::vector<uint8_t>{153, 0, 0, 255}));
    // Bottom right samples the yellow texel.
    EXPECT_EQ(Pixel(image, 3, 3), (std::vector<uint8_t>{153, 128, 0, 255}));
    // Without the texture and the constant buffer only the vertex colour remains.
    EXPECT_EQ(Pixel(Render(false, false), 2, 1), (std::vector<uint8_t>{128, 128, 128, 255}));
}

TEST_F(GpuDraw, ChangingAnyInputChangesTheImage) {
    const std::vector<uint8_t> base = Render();
    struct Case {
        const char* name;
        std::function<std::vector<uint8_t>()> render;
        bool onlyTopRight;  // only the quarter that samples the changed texel differs
    };
    const Case cases[] = {
        {"one texel",
         [&] {
             const uint8_t black[4] = {0, 0, 0, 255};
             D3D10_DDI_BOX box{1, 0, 0, 2, 1, 1};
             F().pfnResourceUpdateSubresourceUP(D(), texture_.handle, 0, &box, black, 4, 0);
             std::vector<uint8_t> image = Render();
             const uint8_t green[4] = {0, 255, 0, 255};
             F().pfnResourceUpdateSubresourceUP(D(), texture_.handle, 0, &box, green, 4, 0);
             return image;
         },
         true},
        {"the constant",
         [&] {
             std::vector<uint8_t> k = FloatBytes({0.3f, 0.0f, 0.0f, 0.0f});
             F().pfnDefaultConstantBufferUpdateSubresourceUP(D(), constants_.handle, 0, nullptr, k.data(), 0, 0);
             std::vector<uint8_t> image = Render();
             k = FloatBytes({0.1f, 0.0f, 0.0f, 0.0f});
             F().pfnDefaultConstantBufferUpdateSubresourceUP(D(), constants_.handle, 0, nullptr, k.data(), 0, 0);
             return image;
         },
         false},
        {"no texture", [&] { return Render(false, true); }, false},
        {"no constant buffer", [&] { return Render(true, false); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> image = c.render();
        ASSERT_EQ(image.size(), base.size());
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 4; ++x) {
                bool changes = !c.onlyTopRight || (x >= 2 && y < 2);
                EXPECT_EQ(Pixel(image, x, y) != Pixel(base, x, y), changes) << x << "," << y;
            }
        }
    }
    EXPECT_EQ(Render(), base);  // everything restored
}

TEST_F(GpuDraw, TrianglesSharingAnEdgeCoverEachPixelOnce) {
    simrt::Query q = Rt().CreateQuery(D3D10DDI_QUERY_OCCLUSION);
    ASSERT_TRUE(q);
    auto pixels = [&](const std::vector<Vertex>& v) {
        SetVertices(v);
        F().pfnQueryBegin(D(), q.handle);
        Render(false, false);
        F().pfnQueryEnd(D(), q.handle);
        UINT64 n = ~0ull;
        EXPECT_EQ(Rt().Step([&] { F().pfnQueryGetData(D(), q.handle, &n, sizeof n, 0); }), S_OK);
        return n;
    };
    std::vector<Vertex> quad = Quad(1, 1, 1, 1);
    EXPECT_EQ(pixels(quad), 16u);
    // The shared diagonal runs through four pixel centres; each goes to one triangle.
    UINT64 first = pixels({quad.begin(), quad.begin() + 3});
    UINT64 second = pixels({quad.begin() + 3, quad.end()});
    EXPECT_EQ(first + second, 16u);
    EXPECT_NE(first, second);
    Rt().DestroyQuery(q);
}

TEST_F(GpuDraw, VerticesPastTheBufferAreNotRead) {
    std::vector<Vertex> quad = Quad(1, 1, 1, 1);
    SetVertices({quad.begin(), quad.begin() + 3});  // a buffer of one triangle
    count_ = 6;                                     // drawn as two
    std::vector<uint8_t> image = Render(false, false);
    unsigned written = 0;
    for (size_t i = 0; i < image.size(); i += 4) written += image[i + 3] != 0;
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, 16u);
    EXPECT_EQ(simgpu::CallCount("DrawSkippedTriangles"), 1u);
}

TEST_F(GpuWork, CallsWithBadHandlesIndicesOrSizesAreRefused) {
    simrt::Resource t = Rt().CreateTexture2D(2, 2, DXGI_FORMAT_R8G8B8A8_UNORM, D3D10_DDI_BIND_RENDER_TARGET);
    simrt::Query q = Rt().CreateQuery(D3D10DDI_QUERY_OCCLUSION);
    ASSERT_TRUE(t && q);
    alignas(16) uint8_t foreign[16] = {};
    D3D10DDI_HRESOURCE unknown{foreign};
    UINT stride = 32, offset = 0;
    D3D10DDI_HRESOURCE buffers[2] = {t.handle, t.handle};
    D3D10DDI_MAPPED_SUBRESOURCE m{};
    uint32_t small = 0;
    struct Case {
        const char* name;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"copy from an unknown handle", [&] { F().pfnResourceCopy(D(), t.handle, unknown); }},
        {"copy region from a missing subresource",
         [&] { F().pfnResourceCopyRegion(D(), t.handle, 0, 0, 0, 0, t.handle, 5, nullptr); }},
        {"map of a missing subresource", [&] { F().pfnResourceMap(D(), t.handle, 3, D3D10_DDI_MAP_READ, 0, &m); }},
        {"vertex buffers past the last slot",
         [&] {
             UINT strides[2] = {stride, stride}, offsets[2] = {offset, offset};
             F().pfnIaSetVertexBuffers(D(), 31, 2, buffers, strides, offsets);
         }},
        {"update without data", [&] { F().pfnResourceUpdateSubresourceUP(D(), t.handle, 0, nullptr, nullptr, 0, 0); }},
        {"query data larger than the buffer", [&] { F().pfnQueryGetData(D(), q.handle, &small, sizeof small, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Rt().Step(c.call), E_INVALIDARG);
    }
    EXPECT_EQ(m.pData, nullptr);
}

}  // namespace

namespace {

// A present shows the surface on the GPU's scanout and hands the runtime's own present context
// back to the runtime's present callback; with presents waiting for their scanout the call
// returns only once the GPU's timeline has shown the frame.
TEST_F(GpuWork, PresentsCarryTheRuntimesContextAndMayWaitForTheirScanout) {
    const std::vector<uint8_t> texels = FloatBytes({0.25f, 0.5f, 0.75f, 1.0f});
    simrt::Resource surface = Rt().CreateTexture2D(1, 1, DXGI_FORMAT_R32G32B32A32_FLOAT, D3D10_DDI_BIND_RENDER_TARGET,
                                                   texels.data());
    ASSERT_TRUE(surface);
    Rt().SetPresentContextWord(1492, 7);
    EXPECT_EQ(Rt().PresentContextWord(1492), 7u);
    EXPECT_EQ(Rt().PresentContextWord(simrt::Runtime::kPresentContextBytes), 0u) << "past the end";
    ASSERT_EQ(Rt().Present(surface), S_OK);
    EXPECT_EQ(Rt().PresentContextsReceived(), std::vector<const void*>{Rt().PresentContext()});
    EXPECT_EQ(simgpu::Scanout(0).bytes, texels);

    auto clock = std::make_shared<simgpu::ManualClock>();
    auto timelines = simgpu::InstallTimelines(1, clock);
    timelines[0]->SetCost("Present", 1000);
    simgpu::SetPresentsWaitForScanout(true);
    std::atomic<bool> returned{false};
    std::thread app([&] {
        EXPECT_EQ(Rt().Present(surface), S_OK);
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned.load()) << "the present returned before its GPU showed it";
    clock->Advance(1000);
    app.join();
    EXPECT_EQ(simgpu::Scanout(0).presents, 2u);
    simgpu::SetExecutor(0, nullptr);
}

}  // namespace
