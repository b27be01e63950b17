// The device's copy routing over the simulated GPUs: copies from CPU-written staging resources
// become uploads of the source's CPU copy (one per subresource, a region, or one shared
// payload at the worker's threshold), every other copy goes to the GPUs, each shown by the bytes
// every GPU's copy holds.
#include "seeded_resources10.h"

#include "base/hash_table.h"
#include "core/mgpu_device_init.h"
#include "core/mgpu_device_services.h"

#include <cstring>

namespace d3d10test {
namespace {

// Adds a staging source whose CPU copy and GPU copies hold different bytes, so the bytes that
// reach a destination tell which route the copy took.
class Services10Test : public SeededResourceFixture {
protected:
    // A staging resource the CPU writes whose CPU copy holds Seeded(cpuSeed) and whose GPU
    // copies hold Seeded(seed).
    MgpuResource10* Staging(uint8_t seed, uint8_t cpuSeed, UINT policyFlags = kPolicySystemStaging,
                            D3D10DDIRESOURCE_TYPE dimension = D3D10DDIRESOURCE_TEXTURE2D, UINT bytes = kBytes) {
        // The initial data seeds the GPU copies only. The resource is in made_ from here on, so
        // the early null returns below still leave it to Release.
        MgpuResource10* r = Make(seed, dimension, 0, D3D10_DDI_USAGE_STAGING, D3D10_DDI_CPU_ACCESS_WRITE, bytes);
        if (!r) return nullptr;
        r->PolicyFlags |= policyFlags;
        r->CreateSystemStaging();
        if (!r->SystemStagingBlocks) return nullptr;
        MapRequest q = {};
        q.MapFlags = kMapWrite;
        // The bytes go in through a write mapping that is not ended here, so the copies under test
        // start from a source that is still locked. They are written as one run, which for a
        // texture relies on a mapped row pitch of kPitch.
        r->Lock(device_, &q);
        if (!q.pData) return nullptr;
        const std::vector<uint8_t> cpu = Seeded(cpuSeed, bytes);
        std::memcpy(q.pData, cpu.data(), cpu.size());
        return r;
    }
};

TEST_F(Services10Test, CopiesFromACpuWrittenStagingSourceAreUploadsAndTheRestGoToTheGpus) {
    // Boxes are left, top, front, right, bottom, back with exclusive ends: this one covers columns
    // 1-2 and rows 1-2.
    const UINT box[6] = {1, 1, 0, 3, 3, 1};
    const UINT point[6] = {2, 0, 0, 4, 2, 1};
    const UINT wide[6] = {0, 0, 0, 4, 2, 1};
    const UINT shifted[6] = {1, 0, 0, 5, 2, 1};
    const UINT inverted[6] = {3, 0, 0, 1, 2, 1};
    // A region names the destination subresource and the source subresource, then the destination
    // box and the source box.
    const MgpuCopyRegion inside = {0, 0, box, point, 0};
    // The source box spans columns 1 to 4 of a texture whose last column is 3.
    const MgpuCopyRegion outsideSource = {0, 0, wide, shifted, 0};
    const MgpuCopyRegion invertedBox = {0, 0, inverted, point, 0};
    const MgpuCopyRegion badSubresource = {0, 3, box, point, 0};
    // The CPU copy's rows 0-1, columns 2-3 at the destination's rows 1-2, columns 1-2.
    std::vector<uint8_t> boxed = Seeded(100);
    // Row 0 takes source bytes 8-15 (values 48 to 55) to destination byte 20; row 1 takes bytes
    // 24-31 to byte 36. The temporary vector lives until the end of the statement, so the pointer
    // into it holds during the copy.
    for (UINT y = 0; y < 2; ++y) std::copy_n(&Seeded(40)[y * kPitch + 8], 8, &boxed[(1 + y) * kPitch + 4]);
    struct Case {
        const char* name;
        bool staging;
        // Null means a copy of the whole resource.
        const MgpuCopyRegion* region;
        const char* entry;  // what each GPU's driver got
        std::vector<uint8_t> bytes;  // empty: not checked
    } cases[] = {
        {"whole, from the CPU copy", true, nullptr, "ResourceUpdateSubresourceUP", Seeded(40)},
        {"region, from the CPU copy", true, &inside, "ResourceUpdateSubresourceUP", boxed},
        {"region outside the source", true, &outsideSource, "ResourceCopyRegion", {}},
        {"inverted box", true, &invertedBox, "ResourceCopyRegion", {}},
        {"no such source subresource", true, &badSubresource, "ResourceCopyRegion", {}},
        {"not staging", false, nullptr, "ResourceCopy", Seeded(10)},
    };
    // With no workers the calls go straight to the drivers; with two they pass through queues, and
    // the results must be the same.
    for (UINT workers : {0u, 2u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (workers ? ", queued" : ", direct"));
            BuildGpus(2, workers);
            MgpuResource10* dst = Make(100);
            MgpuResource10* src = c.staging ? Staging(10, 40) : Make(10);
            ASSERT_TRUE(dst && src);
            // Driver calls logged while the resources were created must not count as the copy's.
            simgpu::ClearLog();
            const MgpuCopyRecord copy = {dst, src, c.region, 0, nullptr, c.region ? kGpuCopyRegion : kGpuCopy};
            EXPECT_EQ(device_->RouteResourceCopy(&copy), 0u);
            // The counts below read the drivers' logs, so queued commands must have run first.
            // BytesOnGpu also drains, but it is skipped for cases with no expected bytes.
            Drain();
            for (UINT g = 0; g < 2; ++g) {
                if (!c.bytes.empty()) {
                    EXPECT_EQ(BytesOnGpu(dst, g), c.bytes) << g;
                }
                EXPECT_EQ(Count(g, c.entry), 1u) << g;
                // The three entries sum to one, so a copy is never both uploaded and copied on the
                // GPU, nor issued twice.
                EXPECT_EQ(Count(g, "ResourceUpdateSubresourceUP") + Count(g, "ResourceCopyRegion") + Count(g, "ResourceCopy"),
                          1u)
                    << g;
            }
            // Each case needs a fresh device, because the next BuildGpus replaces this one.
            Release();
        }
    }
}

// Builds the upload record directly to see which form was chosen, then routes the same copy and
// checks what reached the three GPUs.
TEST_F(Services10Test, AtTheWorkersThresholdOneSharedPayloadServesEveryGpu) {
    struct Case {
        const char* name;
        int belowThreshold;  // bytes below GPU 0's largest command
        UINT policyFlags;
        bool payload;
        bool passedOn;
    } cases[] = {
        {"below the threshold", 1, kPolicySystemStaging, false, false},
        {"at the threshold", 0, kPolicySystemStaging, true, false},
        {"above it", -64, kPolicySystemStaging, true, false},
        {"the source passed on", 0, kPolicySystemStaging | kPolicyStagingWaits, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BuildGpus(3, 2);
        // The limit is made signed before the subtraction so that a negative offset enlarges the
        // buffer: for a limit of M the cases give M - 1, M and M + 64 bytes.
        const UINT size = UINT(INT(device_->GpuMt.GpuMtWorkers[0]->GetMaxCommandSize()) - c.belowThreshold);
        MgpuResource10* dst = Make(100, D3D10DDIRESOURCE_BUFFER, D3D10_DDI_BIND_SHADER_RESOURCE,
                                   D3D10_DDI_USAGE_DEFAULT, 0, size);
        MgpuResource10* src = Staging(10, 40, c.policyFlags, D3D10DDIRESOURCE_BUFFER, size);
        ASSERT_TRUE(dst && src);
        const MgpuCopyRecord copy = {dst, src, nullptr, 0, nullptr, kGpuCopy};

        D3D10_DDI_BOX box = {};
        MgpuUploadRecord upload = {};
        ASSERT_TRUE(BuildUploadFromMappedSource(device_, &copy, &box, &upload, 0));
        EXPECT_EQ(upload.SharedPayload != nullptr, c.payload);
        // Stamp names the source only when the source itself is passed on.
        EXPECT_EQ(upload.Stamp == src, c.passedOn);
        // Data points straight into the source's CPU block unless a shared payload was made, so
        // the two forms exclude each other.
        EXPECT_EQ(upload.Data == src->SystemStagingBlocks[0].Block, !c.payload);
        if (upload.SharedPayload) {
            EXPECT_EQ(std::memcmp(upload.SharedPayload, Seeded(40, size).data(), size), 0);
            // The payload is shared by three GPUs, so it takes one release for each of them. The
            // comparison above must come first.
            for (UINT g = 0; g < 3; ++g) ReleaseSharedPayload(const_cast<void*>(upload.SharedPayload), upload.PayloadSize);
        }

        simgpu::ClearLog();
        device_->RouteResourceCopy(&copy);
        for (UINT g = 0; g < 3; ++g) {
            EXPECT_EQ(BytesOnGpu(dst, g, size), Seeded(40, size)) << g;
            EXPECT_EQ(Count(g, "ResourceUpdateSubresourceUP"), 1u) << g;
        }
        // When the source's own memory is passed on, each GPU's batch must be recorded on the
        // source.
        if (c.passedOn) {
            for (UINT g = 0; g < 3; ++g) EXPECT_NE(src->GpuBatchIds[g], 0) << g;
        }
        Release();
    }
}

// A status-display bitmap that writes its pattern into each GPU's copy of the resource.
struct PatternBitmap10 final : MgpuHudBitmap {
    // Four bytes per pixel: a 2 x 2 bitmap holds 16 bytes, and seed 200 gives 200 to 215.
    PatternBitmap10(UINT w, UINT h, INT format, uint8_t seed) : pattern(size_t(w) * h * 4) {
        Width = w, Height = h, Format = format;
        for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = uint8_t(seed + i);
    }
    // Notes the resource it was given, so the test can compare the resources of successive blits,
    // then writes the pattern on each GPU in the resource's mask.
    void Fill(MgpuDevice* d, MgpuResource* r) override {
        filled.push_back(r);
        for (UINT g = 0; g < d->GpuCount(); ++g) {
            if (!HasGpu(r->GpuMask, g)) continue;
            MapRequest q = {};
            q.MapFlags = kMapWrite;
            MgpuMapArgs map = {r->CurrentAllocation, &q};
            d->MapOnGpu(g, &map);
            // Rows are copied one at a time because the mapped pitch may be wider than the
            // bitmap's row. A failed map leaves pData null and copies nothing.
            for (UINT y = 0; q.pData && y < Height; ++y) {
                std::memcpy(static_cast<uint8_t*>(q.pData) + size_t(y) * q.RowPitch, &pattern[size_t(y) * Width * 4], Width * 4);
            }
            MgpuUnmapArgs unmap = {r->CurrentAllocation, {0, 0}};
            d->UnmapOnGpu(g, &unmap);
        }
    }
    std::vector<uint8_t> pattern;
    std::vector<MgpuResource*> filled;
};

// Blits the same bitmap twice: the second blit fills it again but must reuse the resource of the
// first.
TEST_F(Services10Test, TheHudBitmapLandsAtItsPointOnEveryGpuThroughOneCachedResource) {
    BuildGpus(3, 2);
    // The cache must exist before the first blit, and its release callback is what frees the
    // cached resource when the table is destroyed.
    HashTableDesc cache = {0, kHashKindIdentity, 8, 0, 9, 0, &ReleaseCachedResourceEntry};
    device_->HudBitmapCache = HashTableCreate(&cache);
    ASSERT_NE(device_->HudBitmapCache, nullptr);
    MgpuResource10* target = Make(100);
    ASSERT_NE(target, nullptr);
    PatternBitmap10 bitmap(2, 2, target->Desc.Format, 200);
    const UINT point[3] = {1, 2, 0};
    device_->BlitHudBitmap(&bitmap, target, 0, point);
    device_->BlitHudBitmap(&bitmap, target, 0, point);
    ASSERT_EQ(bitmap.filled.size(), 2u);
    EXPECT_NE(bitmap.filled[0], nullptr);
    EXPECT_EQ(bitmap.filled[0], bitmap.filled[1]);
    std::vector<uint8_t> expect = Seeded(100);
    // The point is column 1, row 2, so the pattern's two 8-byte rows land at bytes 36 and 52.
    for (UINT y = 0; y < 2; ++y) std::copy_n(&bitmap.pattern[y * 8], 8, &expect[(2 + y) * kPitch + 4]);
    for (UINT g = 0; g < 3; ++g) {
        EXPECT_EQ(BytesOnGpu(target, g), expect) << g;
        EXPECT_EQ(Count(g, "ResourceCopyRegion"), 2u) << g;
    }
    // The cached resource goes with the cache.
    HashTableDestroy(device_->HudBitmapCache);
    // Cleared so that the device, torn down after the test body, holds no pointer to the destroyed
    // table.
    device_->HudBitmapCache = nullptr;
}

}  // namespace
}  // namespace d3d10test
