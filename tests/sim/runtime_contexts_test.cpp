// The simulated runtime's contexts: each gets a handle of its own and keeps its private data;
// only a live context can be destroyed, and a failed creation gives no handle. And entry 49's
// kernel-style answer to a buffer too small for the present data.
#include "sim_fixture.h"

#include "ddi/d3dumddi.h"
#include "simgpu/simgpu.h"

#include <cstring>

namespace {

using simtest::DriverFixture;

TEST_F(DriverFixture, ContextsGetHandlesAndKeepTheirPrivateData) {
    const auto create = Rt().DeviceCallbacks().pfnCreateContextCb;
    const auto destroy = Rt().DeviceCallbacks().pfnDestroyContextCb;
    ASSERT_NE(create, nullptr);
    ASSERT_NE(destroy, nullptr);
    HANDLE device = Rt().RuntimeDeviceHandle();
    uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    D3DDDICB_CREATECONTEXT first = {};
    first.NodeOrdinal = 1;
    first.pPrivateDriverData = data;
    first.PrivateDriverDataSize = sizeof data;
    D3DDDICB_CREATECONTEXT second = {};
    ASSERT_EQ(create(device, &first), S_OK);
    ASSERT_EQ(create(device, &second), S_OK);
    EXPECT_NE(first.hContext, nullptr);
    EXPECT_NE(first.hContext, second.hContext);

    struct Bad {
        const char* name;
        UINT size;
        bool data;
    };
    for (const Bad& b : {Bad{"size without data", 8, false}, Bad{"oversized data", 0x10001, true}}) {
        D3DDDICB_CREATECONTEXT c = {};
        c.pPrivateDriverData = b.data ? data : nullptr;
        c.PrivateDriverDataSize = b.size;
        EXPECT_EQ(create(device, &c), E_INVALIDARG) << b.name;
        EXPECT_EQ(c.hContext, nullptr) << b.name;
    }
    EXPECT_EQ(create(device, nullptr), E_INVALIDARG);
    Rt().FailCallback("CreateContextCb", 0, 1, E_OUTOFMEMORY);
    D3DDDICB_CREATECONTEXT failed = {};
    EXPECT_EQ(create(device, &failed), E_OUTOFMEMORY);
    EXPECT_EQ(failed.hContext, nullptr);

    const D3DDDICB_DESTROYCONTEXT end = {first.hContext};
    EXPECT_EQ(destroy(device, &end), S_OK);
    EXPECT_EQ(destroy(device, &end), E_INVALIDARG) << "already ended";
    const D3DDDICB_DESTROYCONTEXT unknown = {reinterpret_cast<HANDLE>(uintptr_t(0x7777))};
    EXPECT_EQ(destroy(device, &unknown), E_INVALIDARG);
    EXPECT_EQ(destroy(device, nullptr), E_INVALIDARG);

    const std::vector<simrt::ContextRecord> made = Rt().Contexts();
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0].handle, D3DKMT_HANDLE(reinterpret_cast<uintptr_t>(first.hContext)));
    EXPECT_EQ(made[0].node, 1u);
    EXPECT_EQ(made[0].privateData, std::vector<uint8_t>(data, data + sizeof data));
    EXPECT_FALSE(made[0].live);
    EXPECT_TRUE(made[1].privateData.empty());
    EXPECT_TRUE(made[1].live);
    const D3DDDICB_DESTROYCONTEXT last = {second.hContext};
    EXPECT_EQ(destroy(device, &last), S_OK);
}

// With the kernel's status switched on, a non-empty buffer too small for the data is answered
// 0xC0000206 with the size needed and left untouched; a size query and room enough are served
// as before.
TEST_F(DriverFixture, PresentDataTooSmallIsAnsweredWithTheKernelsStatus) {
    simrt::RuntimeOptions options = simtest::DriverOptions();
    options.deviceInterface = 0xB0022;
    options.deviceVersion = 0;
    options.presentDataTooSmallStatus = true;
    rt_.reset();
    simgpu::SetSupportedVersions({UINT64(0xB0022) << 32});
    rt_ = std::make_unique<simrt::Runtime>(options);
    ASSERT_EQ(Rt().Start(), S_OK);
    simrt::Resource r = Rt().CreateTexture2D(4, 4, DXGI_FORMAT_R8G8B8A8_UNORM, D3D10_DDI_BIND_SHADER_RESOURCE);
    ASSERT_TRUE(SUCCEEDED(r.hr));
    D3DKMT_HANDLE allocation = 0;
    for (const simrt::CallbackRecord& c : Rt().Callbacks()) {
        if (c.name == "AllocateCb" && c.result == S_OK) allocation = D3DKMT_HANDLE(c.value);
    }
    ASSERT_NE(allocation, 0u);
    const uint8_t data[5] = {9, 8, 7, 6, 5};
    ASSERT_TRUE(Rt().SetPresentPrivateData(allocation, data, sizeof data));
    const auto get = Rt().DeviceCallbacks().pfnGetResourcePresentPrivateDriverDataCb;
    ASSERT_NE(get, nullptr);
    struct Case {
        UINT asked;
        HRESULT hr;
        bool filled;
    };
    for (const Case& c : {Case{0, S_OK, false}, Case{1, HRESULT(0xC0000206u), false},
                          Case{4, HRESULT(0xC0000206u), false}, Case{5, S_OK, true}, Case{8, S_OK, true}}) {
        uint8_t out[8] = {};
        D3DDDI_GETRESOURCEPRESENTPRIVATEDRIVERDATA q = {allocation, c.asked, out};
        EXPECT_EQ(get(Rt().RuntimeDeviceHandle(), &q), c.hr) << c.asked;
        EXPECT_EQ(q.PrivateDriverDataSize, 5u) << c.asked;
        EXPECT_EQ(std::memcmp(out, data, sizeof data) == 0, c.filled) << c.asked;
    }
    Rt().DestroyResource(r);
}

}  // namespace
