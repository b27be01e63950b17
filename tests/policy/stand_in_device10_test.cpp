// The stand-in policy on a Direct3D 10/11 device over the simulated driver: what a target drawn
// on GPU 1 holds on each GPU, and what a copy of it into a staging resource and the CPU's map of
// that resource read, by the bytes of the simulated GPUs.
#include "seeded_resources10.h"

#include "core/mgpu_copy_records.h"
#include "core/mgpu_state_block.h"
#include "core/mgpu_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace d3d10test {
namespace {

using namespace tdn;

class TargetView final : public MgpuView {
public:
    explicit TargetView(MgpuResource* r) { Desc.Resource = r; }
    void DeletingDestructor(UINT) override {}
};

class StandInDevice10Test : public SeededResourceFixture {
protected:
    void TearDown() override {
        if (device_) {
            Drain();
            device_->Policy = nullptr;
            MgpuPolicy::Destroy(standIn_);
            standIn_ = nullptr;
        }
        SeededResourceFixture::TearDown();
    }

    // Two simulated GPUs that copy to each other through the driver's cross-GPU table; the
    // stand-in policy of kind 1 on GPU 1.
    void Build(UINT workers) {
        DispatchOptions o;
        o.interfaces.assign(2, 0xB0020);
        o.workers = workers;
        o.qop = true;
        DispatchFixture::Build(o);
        ASSERT_NE(device_, nullptr);
        RegisterResourceServices10();
        standIn_ = StandInPolicy::Create(device_, 1);
        ASSERT_NE(standIn_, nullptr);
        device_->Policy = standIn_;
        standIn_->SetCurrentGpu(1);
        // The GPUs reach each other's memory directly.
        AdapterInfo* info = device_->Adapter->GetAdapterInfo();
        ASSERT_NE(info, nullptr);
        info->Flags |= 1u;
        for (UINT g = 0; g < 2; ++g) info->GpuByte[g] = 0x3;
    }

    // A draw on the current GPU with the target bound; what it wrote lands on GPU 1's copy
    // through an update there.
    void DrawOnGpu1(MgpuResource10* target, const std::vector<uint8_t>& drawn) {
        MgpuStateBlock* block = device_->CurrentStateBlock;
        ASSERT_NE(block, nullptr);
        TargetView view(target);
        void* savedView = block->TargetViews[0];
        const UINT savedCount = block->RenderTargetCount;
        block->TargetViews[0] = &view;
        block->RenderTargetCount = 1;
        DrawDesc draw = {};
        device_->Draw(&draw);
        block->TargetViews[0] = savedView;
        block->RenderTargetCount = savedCount;
        GpuUpdateRecord10 update = {};
        update.Resource = target;
        update.Data = drawn.data();
        update.RowPitch = kPitch;
        update.DepthPitch = kBytes;
        device_->UpdateSubresourceUPOnGpu(1, &update);
    }

    // What the CPU reads through the resource's map.
    std::vector<uint8_t> Mapped(MgpuResource10* r) {
        Drain();
        MapRequest q = {};
        q.MapFlags = kMapRead;
        r->Lock(device_, &q);
        std::vector<uint8_t> bytes;
        if (!q.pData) return bytes;
        for (UINT y = 0; y < kSide; ++y) {
            const auto* row = static_cast<const uint8_t*>(q.pData) + size_t(y) * q.RowPitch;
            bytes.insert(bytes.end(), row, row + kPitch);
        }
        const UnmapRequest u = {0, kUnmapNotifyOnly};
        r->Unlock(device_, &u);
        return bytes;
    }

    MgpuPolicy* standIn_ = nullptr;
};

// A target drawn on GPU 1 keeps GPU 0's old bytes there; a copy into a staging resource reads
// the drawn bytes and runs on one GPU only, the drawing GPU or, after the application moved to
// GPU 0, GPU 0 once the drawn bytes reached it; the staging map reads what the copy wrote.
TEST_F(StandInDevice10Test, ACopyAndAStagingMapOfATargetDrawnOnGpu1SeeTheDrawnBytes) {
    struct Case {
        const char* name;
        UINT workers;
        UINT copyGpu;
    };
    const Case cases[] = {
        {"copied on the drawing GPU", 0, 1},
        {"copied on GPU 0 after the application moved there", 0, 0},
        {"copied on the drawing GPU, queued to the GPUs' workers", 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Build(c.workers);
        MgpuResource10* target = Make(10, D3D10DDIRESOURCE_TEXTURE2D, D3D10_DDI_BIND_RENDER_TARGET);
        MgpuResource10* staging =
            Make(50, D3D10DDIRESOURCE_TEXTURE2D, 0, D3D10_DDI_USAGE_STAGING, D3D10_DDI_CPU_ACCESS_READ);
        ASSERT_TRUE(target && staging);
        target->PolicyFlags |= 1u << 30;  // transferred directly, without staging
        const std::vector<uint8_t> drawn = Seeded(200);
        DrawOnGpu1(target, drawn);
        EXPECT_EQ(target->GpuValidMask & 0x3u, 0x2u);
        EXPECT_EQ(BytesOnGpu(target, 1), drawn);
        EXPECT_EQ(BytesOnGpu(target, 0), Seeded(10)) << "GPU 0 stays stale";

        standIn_->SetCurrentGpu(c.copyGpu);
        simgpu::ClearLog();
        const MgpuCopyRecord copy = {staging, target, nullptr, 0, nullptr, kGpuCopy};
        device_->RouteResourceCopy(&copy);
        Drain();
        EXPECT_EQ(Count(c.copyGpu, "ResourceCopy"), 1u);
        EXPECT_EQ(Count(1 - c.copyGpu, "ResourceCopy"), 0u);
        EXPECT_EQ(BytesOnGpu(target, c.copyGpu), drawn);
        EXPECT_EQ(target->GpuValidMask & 0x3u, 0x2u | (1u << c.copyGpu));
        EXPECT_EQ(staging->GpuValidMask & 0x3u, 1u << c.copyGpu);
        EXPECT_EQ(BytesOnGpu(staging, c.copyGpu), drawn);
        EXPECT_EQ(BytesOnGpu(staging, 1 - c.copyGpu), Seeded(50)) << "the other GPU's copy is left alone";
        EXPECT_EQ(Mapped(staging), drawn);
        Drain();
        device_->Policy = nullptr;
        MgpuPolicy::Destroy(standIn_);
        standIn_ = nullptr;
        Release();
    }
}

}  // namespace
}  // namespace d3d10test
