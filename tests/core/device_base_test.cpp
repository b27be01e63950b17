// The device base: construction from settings word 53 and the adapter's GPU mask, the base
// bodies a flavour does not replace, and teardown without leaks.
#include "core_fixture.h"

#include "../common/test_platform.h"
#include "base/heap.h"
#include "settings/mgpu_settings.h"

#include <cstring>

namespace {

using coretest::RuntimeSide;
using coretest::TestDevice;

class DeviceBaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        tdnwin32::ResetMachine();
        adapter_ = new tdn::MgpuAdapter10();
        ASSERT_NE(adapter_, nullptr);
    }
    void TearDown() override {
        delete adapter_->Settings;
        adapter_->Settings = nullptr;
        delete adapter_;
    }
    void WithWord53(UINT value) {
        ASSERT_EQ(tdn::MgpuSettings::Create(nullptr, nullptr, nullptr, &adapter_->Settings), 0);
        adapter_->Settings->SetWord(tdn::MgpuSettings::EagerGpuOpen, value, tdn::SettingSource::Registry);
    }
    tdn::MgpuAdapter10* adapter_ = nullptr;
};

TEST_F(DeviceBaseTest, ConstructionOpensGpusLazilyUnlessWord53AsksForAll) {
    struct Case {
        const char* what;
        int word53;  // -1: no settings (the default)
        UINT adapterMask;
        UINT gpus;
        UINT active, pending;
        bool lazy;
    };
    const Case cases[] = {
        {"default, mask 0: GPU 0 still active", -1, 0x0, 2, 0x1, 0x2, true},
        {"default, four GPUs, mask of GPU 2", -1, 0x4, 4, 0x5, 0xA, true},
        {"word 53 = 0", 0, 0x3, 3, 0x3, 0x4, true},
        {"word 53 = 1 opens every GPU", 1, 0x1, 3, 0x7, 0x0, false},
        {"word 53 = 2 is not 1", 2, 0x2, 2, 0x3, 0x0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        delete adapter_->Settings;
        adapter_->Settings = nullptr;
        if (c.word53 >= 0) WithWord53(UINT(c.word53));
        adapter_->GpuMask = c.adapterMask;
        TestDevice* d = TestDevice::Make(adapter_, c.gpus, RuntimeSide{});
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->ActiveGpuMask, c.active);
        EXPECT_EQ(d->PendingGpuMask, c.pending);
        EXPECT_EQ(d->ActiveGpuMask & d->PendingGpuMask, 0u);
        EXPECT_EQ((d->DeviceFlags & tdn::kDeviceFlagLazyOpen) != 0, c.lazy);
        EXPECT_NE(d->DeviceFlags & tdn::kDeviceFlagPresentBit5, 0u);
        EXPECT_EQ(d->DeviceFlags & (tdn::kDeviceFlagBit6 | tdn::kDeviceFlagBit7), 0u);
        EXPECT_EQ(d->Adapter, adapter_);
        EXPECT_EQ(d->GetApiKind(), UINT(tdn::kAdapterApi10));
        TestDevice::Free(d);
    }
}

TEST_F(DeviceBaseTest, CreationMasksByPurpose) {
    adapter_->GpuMask = 0x6;
    TestDevice* d = TestDevice::Make(adapter_, 3, RuntimeSide{});
    ASSERT_NE(d, nullptr);
    const UINT expect[] = {0x6, 0x1, 0x6, 0x6, 0x1, 0x7, 0x0, 0x0};  // purposes 0 to 7 (no GPU monitor)
    for (UINT purpose = 0; purpose < 8; ++purpose) EXPECT_EQ(d->GetGpuMaskForPurpose(purpose), expect[purpose]) << purpose;
    TestDevice::Free(d);
}

TEST_F(DeviceBaseTest, OperationsAFlavourKeepsGiveTheBaseBody) {
    SIZE_T blocks = tdnwin32::HeapBlocksLive(tdn::PrivateHeap);
    TestDevice* d = TestDevice::Make(adapter_, 2, RuntimeSide{});
    ASSERT_NE(d, nullptr);
    tdn::MgpuDevice* base = d;

    // Failures where the base returns 1 or E_FAIL; nothing where it does nothing.
    EXPECT_EQ(base->QueryGetDataOnGpu(1, nullptr), 1u);
    EXPECT_EQ(base->ResizeTilePoolOnGpu(0, nullptr), 1u);
    EXPECT_EQ(base->VideoDecoderBeginFrameOnGpu(1, nullptr), 1u);
    EXPECT_EQ(base->SetDisplayModeOnGpu(0, nullptr), 1u);
    EXPECT_EQ(base->CreateGpuDevice(1), 1u);
    EXPECT_EQ(base->DxExtCmd9Sub1OnGpu(1, nullptr), E_FAIL);
    EXPECT_EQ(base->CreateQueryOnGpu(0, nullptr), 0u);
    EXPECT_EQ(base->GetRuntimeCallbacks(), nullptr);
    EXPECT_EQ(base->GetRuntimeDeviceHandle(), nullptr);
    EXPECT_EQ(base->HasGpuMonitor(), FALSE);
    EXPECT_EQ(base->IntersectResourceGpuMasks(0x5, nullptr), 0x5u);
    base->DrawOnGpu(1, nullptr);
    base->ClearOnGpu(0, nullptr);
    EXPECT_TRUE(d->Calls().empty());

    UINT supported = 7;
    base->CheckDirectFlipSupportOnGpu(1, nullptr, nullptr, nullptr, nullptr, &supported);
    EXPECT_EQ(supported, 0u);
    base->RestoreRenderTargetsOnGpu(1, nullptr);
    EXPECT_EQ(d->Calls(), std::vector<std::string>{"SetRenderTargetsOnGpu:1:0"});

    // The API-neutral setters reach their per-GPU operation on every GPU of the broadcast mask.
    d->ClearCalls();
    d->BroadcastGpuMask = 0x3;
    base->SetViewports(nullptr);
    base->SetVertexShader(nullptr);
    d->BroadcastGpuMask = 0;
    base->SetPixelShader(nullptr);
    EXPECT_EQ(d->Calls(), (std::vector<std::string>{"SetViewportsOnGpu:0", "SetViewportsOnGpu:1", "SetShaderOnGpu:0:0:0:0",
                                                     "SetShaderOnGpu:1:0:0:0"}));

    // The Direct3D 9 state objects: a private-heap copy of the whole description.
    BYTE desc[tdn::kBlendDesc9Bytes];
    for (size_t i = 0; i < sizeof desc; ++i) desc[i] = BYTE(i * 3 + 1);
    void* blend = base->CreateBlendState(desc);
    ASSERT_NE(blend, nullptr);
    EXPECT_EQ(std::memcmp(blend, desc, sizeof desc), 0);
    EXPECT_EQ(base->CreateSamplerState(nullptr), nullptr);
    base->DestroyBlendState(blend);
    base->DestroySamplerState(nullptr);

    UINT common[tdn::kResourceDescWords];
    for (UINT i = 0; i < tdn::kResourceDescWords; ++i) common[i] = 100 + i;
    UINT out[tdn::kResourceDescWords];
    std::memset(out, 0xEE, sizeof out);
    base->FillResourceDesc(common, 9, out);
    for (UINT w = 0; w < tdn::kResourceDescWords; ++w) {
        UINT expect = 0;
        if (w <= 3 || w == 5 || w == 6 || w == 8 || w == 9 || w == 14 || w == 17 || w == 18) expect = 100 + w;
        if (w == 7 || w == 10 || w == 11 || w == 12) expect = 1;
        if (w == 26) expect = 9;
        EXPECT_EQ(out[w], expect) << w;
    }

    TestDevice::Free(d);
    EXPECT_EQ(tdnwin32::HeapBlocksLive(tdn::PrivateHeap), blocks);
}

}  // namespace
