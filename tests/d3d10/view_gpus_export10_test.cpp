// Views of a resource that lives on both GPUs of a linked pair, through the module's export
// with the direct set: each view kind is made on every GPU the resource lives on, so a draw
// on either GPU finds the view it reads and the target it writes.
#include "../common/driver_key.h"

#include "simgpu/simgpu.h"
#include "simkmd/adapter_info.h"
#include "simkmd/simkmd.h"
#include "simrt/machine.h"
#include "simrt/runtime.h"
#include "win32/machine.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// The registry value name of settings word 149 (the EpMt worker).
constexpr char kEpMtEnable[] = "6806e76237dd26abc7e6d66cea995135f7f05469";

TEST(ViewGpusExport, EveryViewKindIsMadeOnBothGpusAndTheDrawFindsItsViews) {
    auto machine = std::make_unique<simrt::Machine>();
    ASSERT_TRUE(machine->Ready());
    tdnwin32::SetHostExecutable(u"C:\\Games\\AFR-FriendlyD3D.exe");
    simkmd::Install();
    simkmd::SetTopology(simkmd::LinkedTopology(2));
    tdntest::SetTdnText(kEpMtEnable, "0");
    auto runtime = std::make_unique<simrt::Runtime>();
    ASSERT_EQ(runtime->Start(), S_OK);

    const UINT bind = D3D10_DDI_BIND_RENDER_TARGET | D3D10_DDI_BIND_SHADER_RESOURCE;
    simrt::Resource source = runtime->CreateTexture2D(8, 8, DXGI_FORMAT_R8G8B8A8_UNORM, bind);
    simrt::Resource target = runtime->CreateTexture2D(8, 8, DXGI_FORMAT_R8G8B8A8_UNORM, bind);
    ASSERT_TRUE(source && target);
    simgpu::ClearLog();
    simrt::ShaderResourceView read = runtime->CreateShaderResourceView(source);
    simrt::RenderTargetView write = runtime->CreateRenderTargetView(target);
    ASSERT_TRUE(read && write);
    for (const char* create : {"CreateShaderResourceView", "CreateRenderTargetView"}) {
        for (int g = 0; g < 2; ++g) EXPECT_EQ(simgpu::CallCount(create, g), 1u) << create << " on GPU " << g;
    }

    const D3D10DDI_HDEVICE device = runtime->Device();
    const HRESULT hr = runtime->Step([&] {
        runtime->SetRenderTarget(&write);
        runtime->Funcs().pfnPsSetShaderResources(device, 0, 1, &read.handle);
        runtime->Funcs().pfnDraw(device, 3, 0);
    });
    EXPECT_EQ(hr, S_OK);
    unsigned draws = 0;
    for (unsigned g = 0; g < 2; ++g) {
        for (const simgpu::Call& c : simgpu::Log(g)) {
            if (c.function != "Draw") continue;
            ++draws;
            EXPECT_NE(c.Arg("texture"), 0u) << "GPU " << g << " drew without the shader-resource view";
            EXPECT_NE(c.Arg("target"), 0u) << "GPU " << g << " drew without the render target";
        }
    }
    EXPECT_GE(draws, 1u);

    runtime->DestroyShaderResourceView(read);
    runtime->DestroyRenderTargetView(write);
    runtime->DestroyResource(source);
    runtime->DestroyResource(target);
    runtime.reset();
    machine.reset();
}

}  // namespace
