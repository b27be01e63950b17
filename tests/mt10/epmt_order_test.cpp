// One application script through the EpMt entries and through the direct entries (settings word
// 149 at 0), each on a linked pair of simulated GPUs reached through the module's export: every
// GPU gets the same vendor calls in the same order, and the application reads the same bytes
// and query answers. The recorded calls return before any vendor call is made for them.
#include "../common/driver_key.h"

#include "d3d10/mgpu_device10.h"
#include "simgpu/simgpu.h"
#include "simkmd/adapter_info.h"
#include "simkmd/simkmd.h"
#include "simrt/machine.h"
#include "simrt/runtime.h"
#include "win32/machine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// The registry value name of settings word 149 (the EpMt worker).
constexpr char kEpMtEnable[] = "6806e76237dd26abc7e6d66cea995135f7f05469";
constexpr UINT kSide = 8;
constexpr UINT kRowBytes = kSide * 4;

// What one run of the script showed.
struct Outcome {
    std::vector<std::string> calls[2];  // per GPU, in order
    std::vector<uint8_t> staged;        // the render target read back through a staging copy
    std::vector<uint8_t> mappedBack;    // the dynamic buffer as a read of its copy shows it
    UINT queryAnswer = 0;
    UINT polls = 0;
    unsigned drawsBeforeDrain = 0;  // vendor draws logged right after the recorded draws
    unsigned drawsAfterDrain = 0;
    bool epMtWorker = false;
};

std::vector<simgpu::Vertex> Triangle(float shift, float red) {
    return {{-1.0f + shift, -1.0f, 0, 0, red, 0.5f, 0.25f, 1.0f},
            {-1.0f + shift, 1.0f, 0, 0, red, 0.5f, 0.25f, 1.0f},
            {1.0f, -1.0f, 0, 0, red, 0.5f, 0.25f, 1.0f}};
}

Outcome RunScript(bool epMt) {
    Outcome out;
    auto machine = std::make_unique<simrt::Machine>();
    EXPECT_TRUE(machine->Ready());
    tdnwin32::SetHostExecutable(u"C:\\Games\\AFR-FriendlyD3D.exe");
    simkmd::Install();
    simkmd::SetTopology(simkmd::LinkedTopology(2));
    tdntest::SetTdnText(kEpMtEnable, epMt ? "1" : "0");
    auto runtime = std::make_unique<simrt::Runtime>();
    EXPECT_EQ(runtime->Start(), S_OK);
    const D3D10DDI_HDEVICE h = runtime->Device();
    auto* device = static_cast<tdn::MgpuDevice10*>(h.pDrvPrivate);
    out.epMtWorker = device->EpMtQueue != nullptr;
    const auto& f = runtime->Funcs();

    const std::vector<simgpu::Vertex> first = Triangle(0.0f, 1.0f), second = Triangle(0.5f, 0.0f);
    const UINT vertexBytes = UINT(first.size() * sizeof(simgpu::Vertex));
    simrt::Resource target = runtime->CreateTexture2D(kSide, kSide, DXGI_FORMAT_R8G8B8A8_UNORM,
                                                      D3D10_DDI_BIND_RENDER_TARGET);
    simrt::RenderTargetView view = runtime->CreateRenderTargetView(target);
    simrt::Resource vertices = runtime->CreateBuffer(vertexBytes, D3D10_DDI_BIND_VERTEX_BUFFER, first.data());
    simrt::Resource dynamic = runtime->CreateBuffer(vertexBytes, D3D10_DDI_BIND_VERTEX_BUFFER, nullptr,
                                                    D3D10_DDI_USAGE_DYNAMIC, D3D10_DDI_CPU_ACCESS_WRITE);
    simrt::Resource copyOfDynamic =
        runtime->CreateBuffer(vertexBytes, 0, nullptr, D3D10_DDI_USAGE_STAGING, D3D10_DDI_CPU_ACCESS_READ);
    simrt::Resource staging = runtime->CreateTexture2D(kSide, kSide, DXGI_FORMAT_R8G8B8A8_UNORM, 0, nullptr,
                                                       D3D10_DDI_USAGE_STAGING, D3D10_DDI_CPU_ACCESS_READ);
    simrt::Shader vs = runtime->CreateVertexShader(), ps = runtime->CreatePixelShader();
    simrt::ElementLayout layout = runtime->CreateElementLayout();
    simrt::Query query = runtime->CreateQuery(D3D10DDI_QUERY_EVENT);
    EXPECT_TRUE(target && view && vertices && dynamic && copyOfDynamic && staging && vs && ps && layout && query);

    simgpu::ClearLog();
    const HRESULT hr = runtime->Step([&] {
        const UINT stride = sizeof(simgpu::Vertex), offset = 0;
        const FLOAT clear[4] = {0.0f, 0.0f, 0.25f, 1.0f};
        runtime->SetRenderTarget(&view);
        f.pfnIaSetTopology(h, D3D10_DDI_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
        f.pfnIaSetInputLayout(h, layout.handle);
        f.pfnVsSetShader(h, vs.handle);
        f.pfnPsSetShader(h, ps.handle);
        f.pfnIaSetVertexBuffers(h, 0, 1, &vertices.handle, &stride, &offset);
        f.pfnClearRenderTargetView(h, view.handle, const_cast<FLOAT*>(clear));
        f.pfnDraw(h, 3, 0);
        out.drawsBeforeDrain = simgpu::CallCount("Draw");
        // A discard map, then a no-overwrite map of its second half, of the dynamic buffer.
        D3D10DDI_MAPPED_SUBRESOURCE m = {};
        f.pfnResourceMap(h, dynamic.handle, 0, D3D10_DDI_MAP_WRITE_DISCARD, 0, &m);
        if (m.pData) std::memcpy(m.pData, second.data(), vertexBytes);
        f.pfnResourceUnmap(h, dynamic.handle, 0);
        f.pfnResourceMap(h, dynamic.handle, 0, D3D10_DDI_MAP_WRITE_NOOVERWRITE, 0, &m);
        if (m.pData) std::memcpy(static_cast<BYTE*>(m.pData) + sizeof(simgpu::Vertex), &first[1], sizeof(simgpu::Vertex));
        f.pfnResourceUnmap(h, dynamic.handle, 0);
        f.pfnIaSetVertexBuffers(h, 0, 1, &dynamic.handle, &stride, &offset);
        f.pfnDraw(h, 3, 0);
        // An update of the first buffer, drawn from again.
        f.pfnResourceUpdateSubresourceUP(h, vertices.handle, 0, nullptr, second.data(), vertexBytes, vertexBytes);
        f.pfnIaSetVertexBuffers(h, 0, 1, &vertices.handle, &stride, &offset);
        f.pfnDraw(h, 3, 0);
        // A polled event query.
        f.pfnQueryEnd(h, query.handle);
        // Polled as an application does, until the GPUs have run the end (a generous limit on a
        // busy machine).
        for (out.polls = 1; out.polls <= 20000; ++out.polls) {
            const size_t before = runtime->Errors().size();
            UINT answer = 0;
            f.pfnQueryGetData(h, query.handle, &answer, sizeof answer, 0);
            const std::vector<HRESULT> errors = runtime->Errors();
            if (errors.size() == before || errors.back() != DXGI_DDI_ERR_WASSTILLDRAWING) {
                out.queryAnswer = answer;
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        // Staging reads of the target and of the dynamic buffer.
        f.pfnResourceCopy(h, staging.handle, target.handle);
        f.pfnResourceCopy(h, copyOfDynamic.handle, dynamic.handle);
        f.pfnStagingResourceMap(h, staging.handle, 0, D3D10_DDI_MAP_READ, 0, &m);
        for (UINT y = 0; m.pData && y < kSide; ++y) {
            const auto* row = static_cast<const uint8_t*>(m.pData) + y * m.RowPitch;
            out.staged.insert(out.staged.end(), row, row + kRowBytes);
        }
        f.pfnStagingResourceUnmap(h, staging.handle, 0);
        f.pfnStagingResourceMap(h, copyOfDynamic.handle, 0, D3D10_DDI_MAP_READ, 0, &m);
        if (m.pData) out.mappedBack.assign(static_cast<const uint8_t*>(m.pData), static_cast<const uint8_t*>(m.pData) + vertexBytes);
        f.pfnStagingResourceUnmap(h, copyOfDynamic.handle, 0);
        out.drawsAfterDrain = simgpu::CallCount("Draw");
    });
    // Still-drawing answers of the polled query aside, nothing was reported.
    (void)hr;
    for (const HRESULT e : runtime->Errors()) {
        EXPECT_EQ(e, DXGI_DDI_ERR_WASSTILLDRAWING) << (epMt ? "EpMt" : "direct") << " entries reported an error";
    }

    runtime->DestroyQuery(query);
    runtime->DestroyElementLayout(layout);
    runtime->DestroyShader(ps);
    runtime->DestroyShader(vs);
    runtime->DestroyRenderTargetView(view);
    for (simrt::Resource* r : {&staging, &copyOfDynamic, &dynamic, &vertices, &target}) runtime->DestroyResource(*r);
    f.pfnFlush(h);
    for (unsigned g = 0; g < 2; ++g) {
        for (const simgpu::Call& c : simgpu::Log(g)) {
            // The dynamic buffer's maps carry the application's bytes to the GPU: the EpMt entries
            // serve the no-overwrite map from the upload pool without one. The bytes are compared.
            if (c.function.rfind("DynamicIABuffer", 0) == 0) continue;
            out.calls[g].push_back(c.function);
        }
    }
    EXPECT_EQ(runtime->DestroyDevice(), S_OK);
    runtime.reset();
    machine.reset();
    return out;
}

TEST(EpMtOrder, TheScriptReachesEachGpuAsTheDirectEntriesDoAndReadsTheSameAnswers) {
    const Outcome direct = RunScript(false);
    const Outcome epMt = RunScript(true);
    ASSERT_FALSE(direct.epMtWorker);
    ASSERT_TRUE(epMt.epMtWorker);
    for (unsigned g = 0; g < 2; ++g) {
        SCOPED_TRACE(testing::Message() << "GPU " << g);
        EXPECT_FALSE(epMt.calls[g].empty());
        EXPECT_EQ(epMt.calls[g], direct.calls[g]);
    }
    EXPECT_EQ(epMt.staged.size(), size_t(kSide * kRowBytes));
    EXPECT_EQ(epMt.staged, direct.staged);
    EXPECT_EQ(epMt.mappedBack, direct.mappedBack);
    EXPECT_FALSE(epMt.mappedBack.empty());
    EXPECT_EQ(epMt.queryAnswer, 1u);
    EXPECT_EQ(direct.queryAnswer, 1u);
    // The first draw was recorded, not made, when its call returned; the reads waited for it.
    EXPECT_EQ(epMt.drawsBeforeDrain, 0u);
    EXPECT_EQ(epMt.drawsAfterDrain, direct.drawsAfterDrain);
}

}  // namespace
