// The policy's staging surfaces, one-region copies, present copies to further display GPUs,
// double-buffered present surfaces and extra present surfaces, over the core's test flavour.
#include "handler_fixture.h"

#include "core/entry_records.h"
#include "core/mgpu_display_gpus.h"
#include "core/mgpu_state_block.h"
#include "core/xfer_staging.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace coretest {
namespace {

constexpr UINT kDoubleBuffered = 1u << 17;
constexpr UINT kPresentFlagVideoStaging = 1u << 2;
constexpr UINT kPresentFlagStagingAsked = 1u << 3;
constexpr UINT kPresentFlagDoubleBuffered = 1u << 5;
constexpr UINT kPresentFlagExactWidth = 1u << 7;
constexpr UINT kFormat24Bits = 20;

// The base policy that records what its copies and present copies were asked.
class CopyPolicy final : public tdn::BasePolicy {
public:
    explicit CopyPolicy(tdn::MgpuDevice* device) : BasePolicy(device) {}
    void CopyResource(const tdn::MgpuCopyRecord* copy) override {
        CopyGpus.push_back(CurrentGpu);
        if (copy) Copies.push_back(*copy);
        if (copy && copy->Region) {
            const UINT* box = copy->Region->DestinationBox;
            if (box) DestinationBoxes.push_back(std::vector<UINT>(box, box + 6));
        }
    }
    UINT BltToDisplayGpu(tdn::PresentBltRecord* record) override {
        std::vector<UINT> box;
        if (record->Box) box.assign(record->Box, record->Box + 6);
        Blts.push_back({record->DestGpu, box});
        return 0;
    }
    UINT GetFramesInFlight() override { return Frames; }
    struct Blt {
        UINT Gpu;
        std::vector<UINT> Box;
    };
    std::vector<UINT> CopyGpus;
    std::vector<tdn::MgpuCopyRecord> Copies;
    std::vector<std::vector<UINT>> DestinationBoxes;
    std::vector<Blt> Blts;
    UINT Frames = 1;
};

class SurfaceCopiesTest : public DirectDeviceFixture {
protected:
    void TearDown() override {
        for (tdn::StagingSurface& s : staging_) {
            if (s.MappedResource) s.MappedResource->Destroy(device_);
            if (s.Resource) s.Resource->Destroy(device_);
            tdn::FreeAligned(s.SystemMemory);
        }
        if (policy_) policy_->ReleasePresentSurfaces();
        if (device_ && outputs_) {
            tdn::HashTableDestroy(device_->OutputGpuMasks);
            device_->OutputGpuMasks = saved_outputs_;
        }
        ReleaseResources();
        TearDownInitialisedDevice();
        CoreFixture::TearDown();
    }

    void Make(UINT gpus, const std::map<UINT, UINT>& words = {}) {
        policy_ = MakeDirect<CopyPolicy>(gpus, words);
        ASSERT_NE(policy_, nullptr);
    }

    tdn::StagingSurface& Staging() {
        staging_.push_back({});
        return staging_.back();
    }

    // Video-present source 4 shown by the GPUs of mask, with the display regions given.
    void ShowSource4On(UINT mask, std::vector<tdn::DisplayTargetItem> regions = {}, UINT spanning = 0) {
        if (!outputs_) {
            const tdn::HashTableDesc table = {0, tdn::kHashKindIdentity, 4, 0, 4, 0, [](void* v) {
                                                  auto* record = static_cast<tdn::DisplayGpuRecord*>(v);
                                                  tdn::PrivateHeapFree(record->Items);
                                                  tdn::PrivateHeapFree(record);
                                              }};
            saved_outputs_ = device_->OutputGpuMasks;
            device_->OutputGpuMasks = tdn::HashTableCreate(&table);
            ASSERT_NE(device_->OutputGpuMasks, nullptr);
            outputs_ = true;
        }
        const UINT source = 4;
        tdn::HashTableRemove(device_->OutputGpuMasks, &source, 1);
        auto* record = static_cast<tdn::DisplayGpuRecord*>(tdn::PrivateHeapAlloc(sizeof(tdn::DisplayGpuRecord)));
        ASSERT_NE(record, nullptr);
        *record = {mask, nullptr, UINT(regions.size()), spanning, 0};
        if (!regions.empty()) {
            record->Items = static_cast<tdn::DisplayTargetItem*>(
                tdn::PrivateHeapAlloc(sizeof(tdn::DisplayTargetItem) * regions.size()));
            ASSERT_NE(record->Items, nullptr);
            for (size_t i = 0; i < regions.size(); ++i) record->Items[i] = regions[i];
        }
        ASSERT_EQ(tdn::HashTableInsert(device_->OutputGpuMasks, record, &source), 0u);
    }

    // A present of the one surface given.
    static tdn::PresentRecord PresentOf(const tdn::PresentSurface (&surfaces)[1]) {
        tdn::PresentRecord present = {};
        present.Surfaces = surfaces;
        present.SurfaceCount = 1;
        return present;
    }

    TestResource* Surface(UINT valid) {
        TestResource* r = Texture(valid);
        if (r) r->Desc.VidPnSourceId = 4;
        return r;
    }

    std::vector<std::string> Named(const char* prefix) const {
        std::vector<std::string> calls;
        for (const std::string& call : device_->Calls()) {
            if (call.rfind(prefix, 0) == 0) calls.push_back(call);
        }
        return calls;
    }

    CopyPolicy* policy_ = nullptr;
    std::vector<tdn::StagingSurface> staging_;
    tdn::HashTable* saved_outputs_ = nullptr;
    bool outputs_ = false;
};

// The system-memory form: rows padded to 256 bytes in whole elements, page-aligned memory the
// resource is made over (on every GPU, as a present resource).
TEST_F(SurfaceCopiesTest, SystemMemoryStagingPadsEachRowTo256BytesInWholeElements) {
    Make(2);
    struct Case {
        UINT format, width, pitch;
    } cases[] = {
        {kTextureFormat, 100, 512},  // 4-byte elements: 128 of them
        {kFormat24Bits, 170, 510},   // 3-byte elements: 512 / 3 = 170
        {kTextureFormat, 64, 256},   // exactly one 256-byte row
        {118, 10, 256},              // one bit per element counts as one byte
    };
    staging_.reserve(8);
    for (const Case& c : cases) {
        tdn::StagingSurface& s = Staging();
        ASSERT_EQ(policy_->CreateStagingSurface(c.format, c.width, 8, 3, 1, 1, &s), 0u) << c.format;
        EXPECT_EQ(s.RowPitch, c.pitch) << c.format << " " << c.width;
        ASSERT_NE(s.SystemMemory, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(s.SystemMemory) % 4096, 0u);
        ASSERT_NE(s.Resource, nullptr);
        EXPECT_EQ(s.MappedResource, nullptr);
        EXPECT_EQ(s.Resource->Desc.PropertyFlags & 0x80080u, 0x80080u);
        EXPECT_EQ(s.Resource->Desc.Width, c.width);
        EXPECT_EQ(s.Resource->Desc.Usage, UINT(tdn::kUsageStaging));
    }
    EXPECT_EQ(policy_->CreateStagingSurface(kTextureFormat, 16, 16, 3, 1, 1, nullptr), 1u);
}

// The video-memory form (policy present flag 2, not system memory only): the padded width, or
// the given one under flag 7 with word 225 at 2; a failure clears present flag 3.
TEST_F(SurfaceCopiesTest, VideoMemoryStagingTakesThePaddedWidthUnlessAskedForTheExactOne) {
    Make(2);
    staging_.reserve(4);
    policy_->PresentFlags |= kPresentFlagVideoStaging | kPresentFlagStagingAsked;
    tdn::StagingSurface& padded = Staging();
    ASSERT_EQ(policy_->CreateStagingSurface(kTextureFormat, 100, 8, 3, 1, 0, &padded), 0u);
    ASSERT_NE(padded.Resource, nullptr);
    EXPECT_EQ(padded.Resource->Desc.Width, 128u);
    EXPECT_EQ(padded.SystemMemory, nullptr);
    EXPECT_NE(padded.Resource->Desc.PropertyFlags & tdn::kResBit30, 0u);

    adapter_->Settings->SetWord(tdn::MgpuSettings::StagingSurfaceWord225, 2, tdn::SettingSource::Registry);
    policy_->PresentFlags |= kPresentFlagExactWidth;
    tdn::StagingSurface& exact = Staging();
    ASSERT_EQ(policy_->CreateStagingSurface(kTextureFormat, 100, 8, 3, 1, 0, &exact), 0u);
    ASSERT_NE(exact.Resource, nullptr);
    EXPECT_EQ(exact.Resource->Desc.Width, 100u);

    device_->FailInternalResource = 1;
    tdn::StagingSurface& failed = Staging();
    EXPECT_EQ(policy_->CreateStagingSurface(kTextureFormat, 100, 8, 3, 1, 0, &failed), 1u);
    EXPECT_EQ(failed.Resource, nullptr);
    EXPECT_EQ(policy_->PresentFlags & kPresentFlagStagingAsked, 0u);
    EXPECT_NE(policy_->PresentFlags & kPresentFlagVideoStaging, 0u);
}

// When no resource can be made over the system memory: a plain staging resource of the padded
// width, mapped on GPU 0 (the current GPU restored after), and a second resource over that
// mapping; without the second the first goes too.
TEST_F(SurfaceCopiesTest, TheFallbackMapsAPlainStagingResourceOnGpu0AndWrapsItsMapping) {
    Make(2);
    staging_.reserve(4);
    policy_->SetCurrentGpu(1);
    device_->FailInternalResourceMask = 0x1;
    device_->ClearCalls();
    tdn::StagingSurface& s = Staging();
    ASSERT_EQ(policy_->CreateStagingSurface(kTextureFormat, 100, 8, 3, 1, 1, &s), 0u);
    EXPECT_EQ(s.SystemMemory, nullptr);
    ASSERT_NE(s.Resource, nullptr);
    ASSERT_NE(s.MappedResource, nullptr);
    EXPECT_EQ(s.Resource->Desc.Width, 128u);
    EXPECT_EQ(s.Resource->Desc.PropertyFlags & tdn::kResAllGpus, 0u);
    EXPECT_NE(s.MappedResource->Desc.PropertyFlags & tdn::kResAllGpus, 0u);
    EXPECT_EQ(Named("MapOnGpu"), (std::vector<std::string>{"MapOnGpu:0"}));
    EXPECT_EQ(policy_->CurrentGpu, 1u);

    // The wrapper cannot be made: nothing is left.
    const UINT made = device_->InternalResourcesMade;
    device_->FailInternalResourceMask = 0x5;
    tdn::StagingSurface& none = Staging();
    EXPECT_EQ(policy_->CreateStagingSurface(kTextureFormat, 100, 8, 3, 1, 1, &none), 1u);
    EXPECT_EQ(none.Resource, nullptr);
    EXPECT_EQ(none.MappedResource, nullptr);
    EXPECT_EQ(device_->InternalResourcesMade, made + 1);
}

// A one-region copy runs with the chosen GPU current, the destination box being the point plus
// the source box's extent; the current GPU is what it was before; a missing resource: 1.
TEST_F(SurfaceCopiesTest, ARegionCopyRunsOnItsGpuAndLeavesTheCurrentGpu) {
    Make(2);
    TestResource* source = Texture(3);
    TestResource* destination = Texture(3);
    ASSERT_TRUE(source && destination);
    policy_->SetCurrentGpu(0);
    const UINT box[6] = {2, 3, 0, 10, 7, 1};
    const UINT point[6] = {5, 6, 0, 0, 0, 0};
    EXPECT_EQ(policy_->CopyRegionOnGpu(1, source, 0, box, destination, 0, point), 0u);
    EXPECT_EQ(policy_->CopyGpus, (std::vector<UINT>{1}));
    ASSERT_EQ(policy_->DestinationBoxes.size(), 1u);
    EXPECT_EQ(policy_->DestinationBoxes[0], (std::vector<UINT>{5, 6, 0, 13, 10, 1}));
    EXPECT_EQ(policy_->CurrentGpu, 0u);
    EXPECT_EQ(policy_->CopyRegionOnGpu(1, nullptr, 0, box, destination, 0, point), 1u);
    EXPECT_EQ(policy_->CopyRegionOnGpu(1, source, 0, box, nullptr, 0, point), 1u);
    EXPECT_EQ(policy_->CopyGpus.size(), 1u);
}

// A region copy made while every GPU is addressed (a draw for all GPUs being prepared) leaves the
// policy's mask and the device's policy and broadcast masks as it found them.
TEST_F(SurfaceCopiesTest, ARegionCopyLeavesTheMasksAsFound) {
    struct Row {
        UINT current, mask, policyMask, broadcastMask;
    };
    const Row rows[] = {{0, 0x3, 0x3, 0x3}, {1, 0x3, 0x3, 0}, {0, 0x1, 0x1, 0x1}, {1, 0x2, 0x3, 0x2}};
    Make(2);
    TestResource* source = Texture(3);
    TestResource* destination = Texture(3);
    ASSERT_TRUE(source && destination);
    for (const Row& row : rows) {
        policy_->SetCurrentGpu(row.current);
        policy_->GpuMask = row.mask;
        device_->PolicyGpuMask = row.policyMask;
        device_->BroadcastGpuMask = row.broadcastMask;
        const UINT box[6] = {0, 0, 0, 4, 4, 1};
        const UINT point[6] = {};
        EXPECT_EQ(policy_->CopyRegionOnGpu(1 - row.current, source, 0, box, destination, 0, point), 0u);
        ASSERT_FALSE(policy_->CopyGpus.empty());
        EXPECT_EQ(policy_->CopyGpus.back(), 1 - row.current);
        EXPECT_EQ(policy_->CurrentGpu, row.current);
        EXPECT_EQ(policy_->GpuMask, row.mask);
        EXPECT_EQ(device_->PolicyGpuMask, row.policyMask);
        EXPECT_EQ(device_->BroadcastGpuMask, row.broadcastMask);
    }
}

// The present's first surface copied whole into its destination on the current GPU, unless the
// destination is an opened resource or one of PropertyFlags bit 27.
TEST_F(SurfaceCopiesTest, ABltSurfaceIsCopiedWholeIntoItsDestination) {
    Make(2);
    TestResource* surface = Texture(3, 32, 16);
    TestResource* destination = Texture(3, 64, 8);
    ASSERT_TRUE(surface && destination);
    const tdn::PresentSurface surfaces[1] = {{surface, 0}};
    tdn::PresentRecord present = PresentOf(surfaces);
    present.DstResource = destination;
    policy_->CopyBltSurface(&present);
    ASSERT_EQ(policy_->Copies.size(), 1u);
    EXPECT_EQ(policy_->Copies[0].Destination, destination);
    EXPECT_EQ(policy_->Copies[0].Source, surface);
    EXPECT_EQ(policy_->DestinationBoxes[0], (std::vector<UINT>{0, 0, 0, 64, 8, 1}));
    for (UINT property : {0x200u, 1u << 27}) {
        destination->Desc.PropertyFlags |= property;
        policy_->CopyBltSurface(&present);
        destination->Desc.PropertyFlags &= ~property;
    }
    present.DstResource = nullptr;
    policy_->CopyBltSurface(&present);
    EXPECT_EQ(policy_->Copies.size(), 1u);
}

// The further display GPUs of a surface: none with one display GPU, else each GPU of the mask
// but the source.
TEST_F(SurfaceCopiesTest, TheOtherDisplayGpusAreThoseOfASeveralGpuMaskButTheSource) {
    Make(4);
    TestResource* surface = Surface(1);
    ASSERT_NE(surface, nullptr);
    struct Case {
        UINT mask, source, expected;  // bit g of expected: GPU g is another display GPU
    } cases[] = {{0x1, 0, 0x0}, {0x2, 0, 0x0}, {0x3, 0, 0x2}, {0x3, 1, 0x1}, {0x5, 1, 0x5}, {0xF, 2, 0xB}};
    for (const Case& c : cases) {
        ShowSource4On(c.mask);
        UINT got = 0;
        for (UINT g = 0; g < 4; ++g) got |= policy_->IsOtherDisplayGpu(c.source, g, surface) ? 1u << g : 0u;
        EXPECT_EQ(got, c.expected) << "mask " << c.mask << " source " << c.source;
    }
    EXPECT_FALSE(policy_->IsOtherDisplayGpu(0, 1, nullptr));
}

// A surface shown by several GPUs goes to each further one, once, or once per region that GPU
// shows when word 55 asks for regions and the output does not span.
TEST_F(SurfaceCopiesTest, APresentCopyReachesEachFurtherDisplayGpuWholeOrByItsRegions) {
    Make(3, {{tdn::MgpuSettings::CrossGpuCopyWord55, 1}});
    TestResource* surface = Surface(1);
    ASSERT_NE(surface, nullptr);
    policy_->PresentFlags |= 1u;  // surfaces may be shown on several GPUs
    const tdn::PresentSurface surfaces[1] = {{surface, 0}};
    tdn::PresentRecord present = PresentOf(surfaces);
    auto blt = [&] {
        tdn::PresentBltRecord r = {};
        r.Args = &present;
        r.SourceGpu = 0;
        policy_->Blts.clear();
        return policy_->BltPresentSurface(&r);
    };
    const std::vector<tdn::DisplayTargetItem> regions = {{0, 0, 8, 8, 0x3}, {8, 0, 8, 8, 0x6}};
    ShowSource4On(0x7, regions);
    EXPECT_EQ(blt(), 0u);
    ASSERT_EQ(policy_->Blts.size(), 3u);
    EXPECT_EQ(policy_->Blts[0].Gpu, 1u);
    EXPECT_EQ(policy_->Blts[0].Box, (std::vector<UINT>{0, 0, 0, 8, 8, 1}));
    EXPECT_EQ(policy_->Blts[1].Gpu, 1u);
    EXPECT_EQ(policy_->Blts[1].Box, (std::vector<UINT>{8, 0, 0, 16, 8, 1}));
    EXPECT_EQ(policy_->Blts[2].Gpu, 2u);
    EXPECT_EQ(policy_->Blts[2].Box, (std::vector<UINT>{8, 0, 0, 16, 8, 1}));

    ShowSource4On(0x7, regions, 1);  // a spanning output: whole copies
    EXPECT_EQ(blt(), 0u);
    ASSERT_EQ(policy_->Blts.size(), 2u);
    EXPECT_EQ(policy_->Blts[0].Gpu, 1u);
    EXPECT_TRUE(policy_->Blts[0].Box.empty());
    EXPECT_EQ(policy_->Blts[1].Gpu, 2u);

    ShowSource4On(0x7);  // no regions: no copy
    EXPECT_EQ(blt(), 0u);
    EXPECT_TRUE(policy_->Blts.empty());

    ShowSource4On(0x1);  // one display GPU: the kind's own copy to it
    EXPECT_EQ(blt(), 0u);
    ASSERT_EQ(policy_->Blts.size(), 1u);
}

// Double buffering: without present flag 5 nothing changes; a written bit-17 surface gets its
// second allocation on its GPUs with the contents copied on the current GPU, swaps at each
// present it was written before, and marks the target slots bound to it for re-binding.
TEST_F(SurfaceCopiesTest, AWrittenDoubleBufferedSurfaceSwapsAndItsTargetsAreReboundOnce) {
    Make(2);
    TestResource* surface = Texture(3);
    ASSERT_NE(surface, nullptr);
    surface->PolicyFlags |= kDoubleBuffered;
    tdn::MgpuAllocation* first = surface->CurrentAllocation;
    const tdn::PresentSurface surfaces[1] = {{surface, 0}};
    tdn::PresentRecord present = PresentOf(surfaces);
    policy_->SetCurrentGpu(1);
    policy_->StampPresentFrame(surface);

    EXPECT_EQ(policy_->FlipDoubleBufferedSurfaces(&present), 1u);
    EXPECT_EQ(surface->AllocationPair, nullptr);
    EXPECT_EQ(surface->CurrentAllocation, first);

    MaskedView view(surface, 3);
    tdn::MgpuStateBlock block = {};
    device_->CurrentStateBlock = &block;
    device_->CurrentStateBlock->TargetViews[2] = &view;
    device_->CurrentStateBlock->RenderTargetCount = 3;
    policy_->PresentFlags |= kPresentFlagDoubleBuffered;
    const std::vector<BYTE> drawn = Bytes(surface, 1);
    device_->ClearCalls();
    EXPECT_EQ(policy_->FlipDoubleBufferedSurfaces(&present), 0u);
    ASSERT_NE(surface->AllocationPair, nullptr);
    EXPECT_NE(surface->CurrentAllocation, first);
    EXPECT_EQ(Named("CreateResourceOnGpu"), CallsOn("CreateResourceOnGpu", 0x3));
    EXPECT_EQ(Named("ResourceCopyOnGpu").front(), "ResourceCopyOnGpu:1");
    EXPECT_EQ(surface->GpuValidMask, 0x2u);
    EXPECT_EQ(Bytes(surface, 1), drawn);
    EXPECT_EQ(policy_->RebindTargetMask, 1u << 2);

    // Not written since: no swap.
    EXPECT_EQ(policy_->FlipDoubleBufferedSurfaces(&present), 1u);
    tdn::MgpuAllocation* second = surface->CurrentAllocation;
    policy_->StampPresentFrame(surface);
    EXPECT_EQ(policy_->FlipDoubleBufferedSurfaces(&present), 0u);
    EXPECT_EQ(surface->CurrentAllocation, first);
    EXPECT_NE(second, first);

    device_->CurrentStateBlock->DirtyBits = 0;
    device_->ClearCalls();
    policy_->RebindRenderTargets();
    EXPECT_EQ(Named("SetRenderTargetsOnGpu"), (std::vector<std::string>{"SetRenderTargetsOnGpu:1:0"}));
    EXPECT_NE(device_->CurrentStateBlock->DirtyBits & 1u, 0u);
    EXPECT_EQ(policy_->RebindTargetMask, 0u);
    device_->ClearCalls();
    policy_->RebindRenderTargets();
    EXPECT_TRUE(Named("SetRenderTargetsOnGpu").empty());
    device_->CurrentStateBlock = nullptr;
}

// A second allocation that cannot be made leaves the surface single-buffered.
TEST_F(SurfaceCopiesTest, ASurfaceWhoseSecondAllocationFailsStaysSingleBuffered) {
    Make(2);
    TestResource* surface = Texture(3);
    ASSERT_NE(surface, nullptr);
    surface->PolicyFlags |= kDoubleBuffered;
    tdn::MgpuAllocation* first = surface->CurrentAllocation;
    const tdn::PresentSurface surfaces[1] = {{surface, 0}};
    tdn::PresentRecord present = PresentOf(surfaces);
    policy_->PresentFlags |= kPresentFlagDoubleBuffered;
    policy_->StampPresentFrame(surface);
    device_->FailResourceMask = 1u << 1;
    EXPECT_EQ(policy_->FlipDoubleBufferedSurfaces(&present), 1u);
    device_->FailResourceMask = 0;
    EXPECT_EQ(surface->AllocationPair, nullptr);
    EXPECT_EQ(surface->CurrentAllocation, first);
    EXPECT_EQ(surface->PolicyFlags & kDoubleBuffered, 0u);
}

// The extra present surfaces: one per frame in flight after the surface's description; one
// that cannot be made takes the others with it.
TEST_F(SurfaceCopiesTest, ExtraPresentSurfacesAreMadePerFrameInFlightOrNotAtAll) {
    Make(2);
    TestResource* surface = Texture(3, 64, 32);
    ASSERT_NE(surface, nullptr);
    policy_->Frames = 3;
    policy_->CreatePresentSurfaces(surface, 3);
    EXPECT_EQ(policy_->PresentSurfaceCount, 3u);
    for (tdn::MgpuResource* r : policy_->PresentSurfaces) {
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->Desc.Width, 64u);
        EXPECT_EQ(r->Desc.Height, 32u);
    }
    policy_->ReleasePresentSurfaces();
    EXPECT_EQ(policy_->PresentSurfaceCount, 0u);
    for (tdn::MgpuResource* r : policy_->PresentSurfaces) EXPECT_EQ(r, nullptr);

    device_->FailInternalResourceMask = 0x2;
    policy_->CreatePresentSurfaces(surface, 3);
    EXPECT_EQ(policy_->PresentSurfaceCount, 0u);
    for (tdn::MgpuResource* r : policy_->PresentSurfaces) EXPECT_EQ(r, nullptr);
}

// The present geometry: width, height, format, PropertyFlags bit 29 and a missing destination.
TEST_F(SurfaceCopiesTest, ThePresentGeometryChangesWithSizeFormatFlagOrDestination) {
    Make(2);
    TestResource* surface = Texture(3, 64, 32);
    TestResource* other = Texture(3, 64, 32);
    ASSERT_TRUE(surface && other);
    const tdn::PresentSurface surfaces[1] = {{surface, 0}};
    tdn::PresentRecord present = PresentOf(surfaces);
    present.DstResource = other;
    const UINT same[5] = {64, 32, UINT(kTextureFormat), 0, 0};
    struct Case {
        UINT word, value;
    } cases[] = {{0, 65}, {1, 31}, {2, 7}, {3, 1}, {4, 1}};
    for (const Case& c : cases) {
        std::memcpy(policy_->PresentGeometry, same, sizeof same);
        EXPECT_FALSE(policy_->PresentGeometryChanged(&present));
        policy_->PresentGeometry[c.word] = c.value;
        EXPECT_TRUE(policy_->PresentGeometryChanged(&present)) << c.word;
    }
    std::memcpy(policy_->PresentGeometry, same, sizeof same);
    present.DstResource = nullptr;
    EXPECT_TRUE(policy_->PresentGeometryChanged(&present));
}

}  // namespace
}  // namespace coretest
