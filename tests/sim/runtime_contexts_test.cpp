// The simulated runtime's contexts: each gets a handle of its own and keeps its private data;
// only a live context can be destroyed, and a failed creation gives no handle.
#include "sim_fixture.h"

#include "ddi/d3dumddi.h"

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

}  // namespace
