// The per-GPU copies of the Direct3D 10/11 device over the simulated driver: region copies,
// updates from CPU memory (inline, by shared payload and too large for a command) and
// discards, each by the bytes every GPU's copy holds afterwards.
#include "seeded_resources10.h"

#include "core/subresource_layout.h"
#include "d3d10/format_translator.h"
#include "d3d10/gpu_copies10.h"
#include "d3d10/gpu_replay10.h"
#include "d3d10/mgpu_resource10.h"
#include "d3d10/view_objects10.h"
#include "mt/gpu_queues.h"
#include "policy/base_policy.h"
#include "simgpu/simgpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <tuple>
#include <vector>

namespace d3d10test {
namespace {

using namespace tdn;

// The tests rely on a texture from Make(n) holding the bytes of Seeded(n) on each GPU at first. A
// copy that a call must not touch is therefore recognised by its old seed still being there.
class Copies10Test : public SeededResourceFixture {};

TEST_F(Copies10Test, ACopyOnGpu1ChangesOnlyGpu1sBytesOnBothRoutes) {
    // With no workers the call reaches the driver on this thread; with workers it passes through
    // the GPU's queue. Both must leave the same bytes.
    for (UINT workers : {0u, 2u}) {
        SCOPED_TRACE(workers ? "queued" : "direct");
        BuildGpus(2, workers);
        MgpuResource10* src = Make(10);
        MgpuResource10* whole = Make(100);
        MgpuResource10* region = Make(100);
        MgpuResource10* converted = Make(100);
        ASSERT_TRUE(src && whole && region && converted);
        // No box: the whole subresource at the destination's origin; a null region likewise.
        CopyRegion10 noBox = {0, 0, nullptr, nullptr, 0};
        CopyRecord10 request = {whole, src, &noBox, 0};
        device_->CopySubresourceRegionOnGpu(1, &request);
        // A box of the source's second row at the destination's third row.
        const UINT dstBox[6] = {0, 2, 0, kSide, 3, 1};
        // Boxes are left, top, front, right, bottom, back with exclusive ends, so rows 1 to 2 here
        // mean row 1 alone, and rows 2 to 3 above mean row 2. The signed form is passed through
        // the unsigned pointer that the region record takes.
        const INT srcBox[6] = {0, 1, 0, INT(kSide), 2, 1};
        CopyRegion10 boxed = {0, 0, dstBox, reinterpret_cast<const UINT*>(srcBox), 0};
        GpuCopyDescriptor10 copy = {region, src, &boxed, 0xFF, nullptr, kGpuCopyRegion};
        device_->CopyResourceOnGpu(1, &copy);
        // Without a region the conversion covers the whole resource, so the full source seed is
        // expected below.
        GpuCopyDescriptor10 convert = {converted, src, nullptr, 0, nullptr, kGpuConvert};
        device_->CopyResourceOnGpu(1, &convert);

        EXPECT_EQ(BytesOnGpu(whole, 1), Seeded(10));
        std::vector<uint8_t> expect = Seeded(100);
        // One row of kPitch bytes moves from offset kPitch to offset 2 * kPitch; the other rows
        // must keep seed 100.
        std::copy_n(Seeded(10).begin() + kPitch, kPitch, expect.begin() + 2 * kPitch);
        EXPECT_EQ(BytesOnGpu(region, 1), expect);
        EXPECT_EQ(BytesOnGpu(converted, 1), Seeded(10));
        for (MgpuResource10* r : {whole, region, converted}) EXPECT_EQ(BytesOnGpu(r, 0), Seeded(100)) << "GPU 0";
        EXPECT_EQ(BytesOnGpu(src, 1), Seeded(10)) << "the source is left as it was";
        // Two, because the first copy, though it has no box, also goes through the region entry.
        EXPECT_EQ(Count(1, "ResourceCopyRegion"), 2u);
        EXPECT_EQ(Count(1, "ResourceConvert"), 1u);
        EXPECT_EQ(Count(0, "ResourceCopyRegion") + Count(0, "ResourceConvert"), 0u);
        // Both resources carry GPU 1's batch, GPU 0's untouched.
        EXPECT_EQ(region->CurrentAllocation->LastUseBatch[1], src->CurrentAllocation->LastUseBatch[1]);
        EXPECT_EQ(region->CurrentAllocation->LastUseBatch[0], 0);
        // Two zeros would satisfy the equality above as well, so the queued route must also show a
        // real batch number.
        if (workers) {
            EXPECT_NE(region->CurrentAllocation->LastUseBatch[1], 0);
        }
        // The loop builds a new device for each route, so this one has to be taken down first.
        Release();
    }
}

TEST_F(Copies10Test, ADxgiBlitGetsGpu1sDeviceAndHandlesBackAtTheirPlaces) {
    BuildGpus(2, 2);
    MgpuResource10* src = Make(10);
    MgpuResource10* dst = Make(100);
    ASSERT_TRUE(src && dst);
    // The runtime's record names its own handles; the whole destination is the target.
    DXGI_DDI_ARG_BLT record = {};
    // These values belong to no simulated resource. The blit can only move bytes if the driver
    // gets GPU 1's own handles in their place, and the record may not be altered to do so, since
    // the other GPU would then read GPU 1's handles from it.
    record.hDstResource = DXGI_DDI_HRESOURCE(0x1111);
    record.hSrcResource = DXGI_DDI_HRESOURCE(0x2222);
    GpuCopyDescriptor10 blit = {dst, src, nullptr, 0, &record, kGpuDxgiBlt};
    device_->CopyResourceOnGpu(1, &blit);
    EXPECT_EQ(BytesOnGpu(dst, 1), Seeded(10));
    EXPECT_EQ(BytesOnGpu(dst, 0), Seeded(100));
    EXPECT_EQ(Count(1, "Blt"), 1u);
    EXPECT_EQ(record.hDstResource, DXGI_DDI_HRESOURCE(0x1111)) << "the runtime's record is left as it was";
}

// Below the flagged interface the blit never changes GPU 1's bytes, yet both resources still take
// the same nonzero batch, so later work that waits on their last use treats them as used.
TEST_F(Copies10Test, ABlit1BelowTheFlaggedInterfaceOnlyStamps) {
    BuildGpus(2, 2, 0xB000A);
    MgpuResource10* src = Make(10);
    MgpuResource10* dst = Make(100);
    ASSERT_TRUE(src && dst);
    BYTE record[80] = {};
    GpuCopyDescriptor10 blit1 = {dst, src, nullptr, 0, record, kGpuDxgiBlt1};
    device_->CopyResourceOnGpu(1, &blit1);
    EXPECT_NE(dst->CurrentAllocation->LastUseBatch[1], 0);
    EXPECT_EQ(dst->CurrentAllocation->LastUseBatch[1], src->CurrentAllocation->LastUseBatch[1]);
    EXPECT_EQ(BytesOnGpu(dst, 1), Seeded(100));
}

// What the driver got of region copies, conversions and updates: the copy flags (the three
// defined bits) in the flagged forms from 11.1 on, none before, and a box only when the caller
// gave one; on both routes.
TEST_F(Copies10Test, CopyFlagsAndBoxesReachTheDriverByItsInterface) {
    // Each interface runs on both routes, since a queued command has to carry the flags and the
    // box itself while the direct call passes them straight on.
    struct Case {
        UINT iface, workers;
        bool flagged;
    } cases[] = {{0xB000A, 0, false}, {0xB000A, 2, false}, {0xB000F, 0, true}, {0xB000F, 2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.iface << (c.workers ? " queued" : " direct"));
        BuildGpus(2, c.workers, c.iface);
        MgpuResource10* src = Make(10);
        MgpuResource10* dst = Make(100);
        ASSERT_TRUE(src && dst);
        const UINT dstBox[6] = {0, 0, 0, kSide, 1, 1};
        const UINT srcBox[6] = {0, 1, 0, kSide, 2, 1};
        CopyRegion10 boxed = {0, 0, dstBox, srcBox, 0};
        // The fourth member holds the copy flags, with undefined bits mixed in: 0x1B masked with 7
        // leaves 0x3. The second copy has no region, so the driver must see no box.
        GpuCopyDescriptor10 copies[] = {{dst, src, &boxed, 0x1B, nullptr, kGpuCopyRegion},
                                        {dst, src, nullptr, 0x2, nullptr, kGpuCopyRegion},
                                        {dst, src, &boxed, 0x1, nullptr, kGpuConvertRegion}};
        for (GpuCopyDescriptor10& copy : copies) device_->CopyResourceOnGpu(1, &copy);
        const std::vector<uint8_t> data = Seeded(200);
        const D3D10_DDI_BOX row = {0, 3, 0, INT(kSide), 4, 1};
        // Flags 0x9 masked with 7 leave 0x1. The first update writes row 3 only; the second has no
        // box and overwrites the whole texture, which makes the final bytes independent of the
        // copies before it.
        GpuUpdateRecord10 updates[] = {{dst, 0, &row, data.data(), kPitch, kPitch, nullptr, 0x9, nullptr},
                                       {dst, 0, nullptr, data.data(), kPitch, kBytes, nullptr, 0x2, nullptr}};
        for (GpuUpdateRecord10& u : updates) device_->UpdateSubresourceUPOnGpu(1, &u);
        // Queued calls show up in the log only once the worker has made them, so the queue is
        // emptied before the log is read.
        Drain();
        struct Seen {
            std::string function;
            uint64_t box, flags;
        };
        std::vector<Seen> seen;
        for (const simgpu::Call& call : Calls(1)) {
            // Matching on "Region" keeps both the copy and the convert entries; creation and other
            // calls in the log are passed over, so the rest can be compared by position.
            if (call.function.find("Region") == std::string::npos && call.function != "ResourceUpdateSubresourceUP")
                continue;
            // Presence is checked apart from the value, because the older form has no flags
            // argument at all and reading it gives 0, just like a flagged call with no flags set.
            EXPECT_EQ(call.Has("copyFlags"), c.flagged) << call.function;
            seen.push_back({call.function, call.Arg("box"), call.Arg("copyFlags")});
        }
        const std::vector<std::tuple<std::string, uint64_t, uint64_t>> expected = {
            {"ResourceCopyRegion", 1, c.flagged ? 0x3 : 0},
            {"ResourceCopyRegion", 0, c.flagged ? 0x2 : 0},
            {"ResourceConvertRegion", 1, c.flagged ? 0x1 : 0},
            {"ResourceUpdateSubresourceUP", 1, c.flagged ? 0x1 : 0},
            {"ResourceUpdateSubresourceUP", 0, c.flagged ? 0x2 : 0}};
        // The loop indexes both lists together, so a difference in length has to end the test
        // here.
        ASSERT_EQ(seen.size(), expected.size());
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].function, std::get<0>(expected[i])) << i;
            EXPECT_EQ(seen[i].box, std::get<1>(expected[i])) << seen[i].function << " " << i;
            EXPECT_EQ(seen[i].flags, std::get<2>(expected[i])) << seen[i].function << " " << i;
        }
        // The last update wrote the whole texture.
        EXPECT_EQ(BytesOnGpu(dst, 1), data);
        EXPECT_EQ(BytesOnGpu(dst, 0), Seeded(100));
        Release();
    }
}

// The device's own resources: one mip level of the description's size on the policy's GPUs,
// marked as the layer's, with no display source unless it is a primary.
TEST_F(Copies10Test, TheDeviceMakesItsOwnResourceOnEachOfItsGpus) {
    BuildGpus(2, 0, 0xB000F);
    MgpuResourceDesc d = {};
    d.Usage = kUsageDefault;
    d.ResourceDimension = 3;
    d.Width = 8, d.Height = 4, d.Depth = 1;
    d.ArraySize = 1, d.MipLevels = 1, d.SampleCount = 1;
    d.Format = DxgiFormatToDdiFormat(DXGI_FORMAT_R8G8B8A8_UNORM);
    // A definite display source is asked for on purpose: the description is no primary, so the
    // resource must come back with the "none" value instead of 2.
    d.VidPnSourceId = 2;
    // Emptied just before the creation, so that the single CreateResource expected on each GPU of
    // the mask is this resource's.
    simgpu::ClearLog();
    auto* r = static_cast<MgpuResource10*>(device_->CreateInternalResource(&d));
    ASSERT_NE(r, nullptr);
    made_.push_back(r);
    EXPECT_NE(r->Desc.PropertyFlags & 0x1000u, 0u);
    EXPECT_EQ(r->Desc.VidPnSourceId, 0xFFFFFFFFu);
    EXPECT_EQ(r->MiscFlags, 0u);
    ASSERT_EQ(r->SubresourceCount, 1u);
    EXPECT_EQ(r->Subresources[0].Width, 8u);
    EXPECT_EQ(r->Subresources[0].Height, 4u);
    // With an empty mask the loop below would skip both GPUs and check nothing.
    ASSERT_NE(r->GpuMask, 0u);
    for (UINT g = 0; g < 2; ++g) {
        std::vector<simgpu::Call> made;
        for (const simgpu::Call& call : Calls(g)) {
            if (call.function == "CreateResource") made.push_back(call);
        }
        if (!(r->GpuMask & (1u << g))) continue;
        ASSERT_EQ(made.size(), 1u) << "GPU " << g;
        EXPECT_EQ(made[0].Arg("width"), 8u);
        EXPECT_EQ(made[0].Arg("height"), 4u);
        EXPECT_EQ(made[0].Arg("mips"), 1u);
    }
    // A description the device cannot make gives nothing.
    EXPECT_EQ(device_->CreateInternalResource(nullptr), nullptr);
}

// An append (or counter) view of a buffer gets a layer resource of its own, placed where the
// buffer is and naming the view as its source; it goes with the view.
TEST_F(Copies10Test, AnAppendViewGetsItsLayerResourceThroughTheDevice) {
    BuildGpus(2, 0, 0xB000F);
    MgpuResource10* buffer =
        Make(0, D3D10DDIRESOURCE_BUFFER, D3D11_DDI_BIND_UNORDERED_ACCESS | D3D10_DDI_BIND_SHADER_RESOURCE);
    ASSERT_NE(buffer, nullptr);
    for (UINT flags : {UINT(kViewFlagAppend), UINT(kViewFlagCounter)}) {
        SCOPED_TRACE(flags);
        MgpuViewDesc desc = {};
        desc.Kind = kViewUnorderedAccess;
        desc.Resource = buffer;
        desc.Subresource = 0xFFFFFFFFu;
        desc.Dimension = kViewDimensionBuffer;
        // The buffer's kBytes are counted here in units of four bytes.
        desc.FirstSlice = kBytes / 4;
        desc.Flags = flags;
        MgpuView10* view = CreateView10(device_, &desc, 0x4400);
        ASSERT_NE(view, nullptr);
        MgpuResource* layer = view->LayerResource;
        ASSERT_NE(layer, nullptr);
        EXPECT_NE(layer->Desc.PropertyFlags & kResFromObject, 0u);
        EXPECT_EQ(layer->Desc.Usage, kUsageStaging);
        // The view's own resource must exist wherever the buffer does, or a GPU that can use the
        // view would find no counterpart behind it.
        EXPECT_EQ(layer->GpuMask, buffer->GpuMask);
        // The source pointer lies eight bytes into a raw byte record; memcpy reads it without
        // assuming alignment or a type there.
        const void* source = nullptr;
        std::memcpy(&source, layer->SourceRecord + 8, sizeof source);
        EXPECT_EQ(source, view);
        for (UINT g = 0; g < 2; ++g) {
            // GPUs outside the view's mask are not expected to have a handle, so only the others
            // are asked for one.
            if (!(view->GpuMask & (1u << g))) continue;
            EXPECT_NE(view->GetGpuHandle(device_, g), 0u) << "GPU " << g;
        }
        view->Destroy(device_);
    }
}

// Updates of a texture's second row: every route gives GPU 1 the same bytes and leaves GPU 0's.
TEST_F(Copies10Test, UpdatesDirectInlineAndBySharedPayloadGiveEqualBytes) {
    const std::vector<uint8_t> row = Seeded(200);
    D3D10_DDI_BOX box = {0, 1, 0, INT(kSide), 2, 1};
    std::vector<uint8_t> expect = Seeded(100);
    std::copy_n(row.begin(), kPitch, expect.begin() + kPitch);
    // A copy onto the texture is queued first: whatever the route, the update lands after it.
    expect = Seeded(50);
    // On GPU 1 row 1 comes from the update and the other rows from the queued copy. Were the
    // update to run before the copy, row 1 would show seed 50; were the copy lost, the other rows
    // would show seed 100.
    std::copy_n(row.begin(), kPitch, expect.begin() + kPitch);
    struct Case {
        const char* name;
        UINT workers;
        bool shared;
        UINT commandLimit;  // GPU 1's largest command; 0 leaves the worker's own
    } cases[] = {{"direct", 0, false, 0},
                 {"inline", 2, false, 0},
                 {"shared payload", 2, true, 0},
                 {"larger than a command", 2, false, 32}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BuildGpus(2, c.workers);
        MgpuResource10* r = Make(100);
        MgpuResource10* stamp = Make(1);
        MgpuResource10* earlier = Make(50);
        ASSERT_TRUE(r && stamp && earlier);
        // Lowering the limit makes a one-row update too large for a command, so the fallback is
        // reached without a huge texture. The queue has to exist already, hence after BuildGpus.
        if (c.commandLimit) device_->GpuMt.GpuQueues[1]->MaxCommandSize = c.commandLimit;
        GpuCopyDescriptor10 before = {r, earlier, nullptr, 0, nullptr, kGpuCopy};
        device_->CopyResourceOnGpu(1, &before);
        void* payload = nullptr;
        if (c.shared) {
            // The payload starts with two references, one for each GPU slot, although only GPU 1
            // updates from it. GPU 0's reference must therefore be dropped as well, or the payload
            // would never be freed.
            payload = AllocSharedPayload(kPitch, 2);
            ASSERT_NE(payload, nullptr);
            std::copy_n(row.begin(), kPitch, static_cast<uint8_t*>(payload));
        }
        // The record names the caller's bytes even when a payload is given; with a null payload
        // they are the only source. The last member is the resource that is to take the batch of
        // this update.
        GpuUpdateRecord10 u = {r, 0, &box, row.data(), kPitch, kPitch, payload, 0, stamp};
        device_->UpdateSubresourceUPOnGpu(1, &u);
        if (c.shared) {
            // Each GPU slot drops its reference; the last release frees the payload.
            GpuPayloadRelease10 release = {payload, kPitch};
            device_->ReleaseSharedPayloadOnGpu(0, &release);
            device_->ReleaseSharedPayloadOnGpu(1, &release);
        }
        EXPECT_EQ(BytesOnGpu(r, 1), expect);
        EXPECT_EQ(BytesOnGpu(r, 0), Seeded(100));
        // The batch is also required when the update was too large for a command: leaving the
        // queue's route must not lose the stamp.
        if (c.workers) {
            EXPECT_NE(stamp->GpuBatchIds[1], 0);
        }
        // One call whatever the route: an oversized update is not split into pieces.
        EXPECT_EQ(Count(1, "ResourceUpdateSubresourceUP"), 1u);
        if (c.commandLimit) {
            // The update was made on this thread, after the worker had run the copy.
            std::vector<simgpu::Call> calls = Calls(1);
            // The log holds the earlier copy and other calls as well, so the update is searched
            // for, and its presence is asserted before the iterator is read.
            auto update = std::find_if(calls.begin(), calls.end(), [](const simgpu::Call& call) {
                return call.function == "ResourceUpdateSubresourceUP";
            });
            ASSERT_NE(update, calls.end());
            EXPECT_EQ(update->thread, GetCurrentThreadId());
        }
        Release();
    }
}

// A box that does not fit the subresource has no layout and so no byte count to copy into a
// command. The call must still be made, once for each box, with the box unchanged.
TEST_F(Copies10Test, AnUpdateWhoseBoxLeavesTheSubresourceGoesToTheVendorAsItStands) {
    BuildGpus(2, 2);
    MgpuResource10* r = Make(100);
    ASSERT_NE(r, nullptr);
    const std::vector<uint8_t> data = Seeded(200);
    // Inverted, and reaching past the fourth row: neither is laid out into a command.
    const D3D10_DDI_BOX boxes[] = {{0, 3, 0, INT(kSide), 1, 1}, {0, 2, 0, INT(kSide), 9, 1}};
    for (const D3D10_DDI_BOX& box : boxes) {
        GpuUpdateRecord10 u = {r, 0, &box, data.data(), kPitch, kBytes, nullptr, 0, nullptr};
        device_->UpdateSubresourceUPOnGpu(1, &u);
    }
    // Only the number of calls is checked for GPU 1, since what such a box writes is up to the
    // driver. GPU 0 must not be touched in either case.
    EXPECT_EQ(Count(1, "ResourceUpdateSubresourceUP"), 2u);
    EXPECT_EQ(BytesOnGpu(r, 0), Seeded(100));
}

TEST_F(Copies10Test, SubresourceLayoutsOfBoxes) {
    BuildGpus(1, 0);
    MgpuResource10* r = Make(0);
    ASSERT_NE(r, nullptr);
    // Sizes are tight, taken from the box and not from the texture. From 1,1 to 3,2 is two texels
    // of four bytes in one row: pitch 8, total 8. An empty box, with left equal to right, is laid
    // out with zero sizes, whereas an inverted one, a negative edge or a right edge of 5 on a
    // width of 4 is refused.
    struct Case {
        SubresourceBox box;
        bool laidOut;
        UINT64 rowPitch, total;
    } cases[] = {
        {{0, 0, 0, 4, 4, 1}, true, 16, 64},  {{1, 1, 0, 3, 2, 1}, true, 8, 8},  {{2, 0, 0, 2, 4, 1}, true, 0, 0},
        {{3, 0, 0, 1, 4, 1}, false, 0, 0},   {{0, 0, 0, 5, 4, 1}, false, 0, 0}, {{-1, 0, 0, 4, 4, 1}, false, 0, 0},
        {{0, 0, 1, 4, 4, 0}, false, 0, 0},
    };
    for (const Case& c : cases) {
        SubresourceLayout layout = {r, 0, &c.box};
        EXPECT_EQ(ComputeSubresourceLayout(&layout), c.laidOut);
        // Refused boxes are held to zero sizes too, so a caller that reads the sizes after a
        // failure does not find stale ones.
        EXPECT_EQ(layout.RowPitch, c.rowPitch);
        EXPECT_EQ(layout.TotalSize, c.total);
    }
    SubresourceLayout whole = {r, 0, nullptr};
    EXPECT_TRUE(ComputeSubresourceLayout(&whole));
    EXPECT_EQ(whole.TotalSize, kBytes);
    // The texture has one subresource, so index 1 is the first past the end and must be refused
    // even without a box.
    SubresourceLayout missing = {r, 1, nullptr};
    EXPECT_FALSE(ComputeSubresourceLayout(&missing));
}

TEST_F(Copies10Test, ADefaultConstantBufferUpdatesThroughItsOwnEntry) {
    BuildGpus(2, 0);
    MgpuResource10* cb = Make(0, D3D10DDIRESOURCE_BUFFER, D3D10_DDI_BIND_CONSTANT_BUFFER);
    // The same bind flag with dynamic usage: it is the usage together with the binding that picks
    // the entry, not the binding alone.
    MgpuResource10* dynamicCb =
        Make(0, D3D10DDIRESOURCE_BUFFER, D3D10_DDI_BIND_CONSTANT_BUFFER, D3D10_DDI_USAGE_DYNAMIC);
    ASSERT_TRUE(cb && dynamicCb);
    const std::vector<uint8_t> data = Seeded(50);
    for (MgpuResource10* r : {cb, dynamicCb}) {
        GpuUpdateRecord10 u = {r, 0, nullptr, data.data(), kBytes, kBytes, nullptr, 0, nullptr};
        device_->UpdateSubresourceUPOnGpu(1, &u);
    }
    // Two updates, one call on each entry: the default buffer takes the constant buffer entry, the
    // dynamic one the general entry.
    EXPECT_EQ(Count(1, "DefaultConstantBufferUpdateSubresourceUP"), 1u);
    EXPECT_EQ(Count(1, "ResourceUpdateSubresourceUP"), 1u);
    EXPECT_EQ(BytesOnGpu(cb, 1), data);
    EXPECT_NE(BytesOnGpu(cb, 0), data);
}

TEST_F(Copies10Test, DiscardsPassTheirRectanglesInOrderOnEveryRoute) {
    for (UINT workers : {0u, 2u}) {
        SCOPED_TRACE(workers ? "queued" : "direct");
        BuildGpus(2, workers);
        MgpuResource10* r = Make(0);
        ASSERT_NE(r, nullptr);
        // No rectangles, a few, and more than any command holds.
        for (UINT count : {0u, 3u, 5000u}) {
            // The rectangles die at the end of each pass, before Drain. A queued discard must
            // therefore hold its own copy of them, or have been made by the time the call returns.
            std::vector<D3D10_DDI_RECT> rects(count);
            // Each rectangle carries its own index in its left edge, so a lost, repeated or
            // reordered one is noticed when the log is read back.
            for (UINT i = 0; i < count; ++i) rects[i] = {LONG(i), 0, LONG(i + 1), 1};
            // A count of 0 goes with a null pointer; the driver must still get the call, with no
            // rectangles.
            GpuDiscardRecord10 d = {0, r, count ? rects.data() : nullptr, count};
            device_->DiscardOnGpu(1, &d);
        }
        Drain();
        EXPECT_EQ(Count(1, "Discard"), 3u);
        EXPECT_EQ(Count(0, "Discard"), 0u);
        // The driver got each call's rectangles, in order, for the texture.
        std::vector<UINT> counts;
        for (const simgpu::Call& call : Calls(1)) {
            if (call.function != "Discard") continue;
            EXPECT_EQ(call.result, S_OK);
            EXPECT_NE(call.Arg("object"), 0u);
            const UINT n = UINT(call.Arg("count"));
            counts.push_back(n);
            // The logged bytes must match the count exactly before the loop copies rectangles out
            // of them; a shorter log would be read past its end.
            ASSERT_EQ(call.data.size(), n * sizeof(D3D10_DDI_RECT));
            for (UINT i = 0; i < n; ++i) {
                D3D10_DDI_RECT rect;
                std::memcpy(&rect, call.data.data() + i * sizeof rect, sizeof rect);
                EXPECT_EQ(rect.left, LONG(i));
                EXPECT_EQ(rect.right, LONG(i + 1));
            }
        }
        // The order of the counts matters as much as their values: the 5000 rectangles do not fit
        // a command, yet their discard must not overtake the two queued before it.
        EXPECT_EQ(counts, (std::vector<UINT>{0, 3, 5000}));
        Release();
    }
}

// Resolves by kind, mip generation and structure counts reach GPU 1's driver alone; the DXGI
// resolve moves GPU 1's bytes.
TEST_F(Copies10Test, ResolvesMipsAndStructureCountsRunOnTheirGpuOnly) {
    BuildGpus(2, 2);
    MgpuResource10* src = Make(10);
    MgpuResource10* dst = Make(100);
    MgpuResource10* buffer = Make(0, D3D10DDIRESOURCE_BUFFER, D3D10_DDI_BIND_VERTEX_BUFFER);
    ASSERT_TRUE(src && dst && buffer);
    DXGI_DDI_ARG_BLT record = {};
    GpuResolveRecord10 resolve = {dst, 0, src, 0, 0, nullptr, 0};
    device_->ResolveSubresourceOnGpu(1, &resolve);
    // The last member chooses the kind: 0 above calls the driver's resolve entry, while 1 with a
    // DXGI record goes through Blt. The record is empty, so the handles the driver gets have to
    // come from the two resources.
    GpuResolveRecord10 blit = {dst, 0, src, 0, 0, &record, 1};
    device_->ResolveSubresourceOnGpu(1, &blit);
    // No view is named, and the call must still reach the driver once. The structure count below
    // likewise goes out with a null view.
    GpuGenMipsRecord10 mips = {nullptr};
    device_->GenerateMipsOnGpu(1, &mips);
    GpuStructureCountRecord10 count = {buffer, 4, nullptr};
    device_->CopyStructureCountOnGpu(1, &count);
    EXPECT_EQ(BytesOnGpu(dst, 1), Seeded(10));
    EXPECT_EQ(BytesOnGpu(dst, 0), Seeded(100));
    for (const char* name : {"ResourceResolveSubresource", "Blt", "GenMips", "CopyStructureCount"}) {
        EXPECT_EQ(Count(1, name), 1u) << name;
        EXPECT_EQ(Count(0, name), 0u) << name;
    }
    // The buffer written by the structure count is stamped for GPU 1 only; a stamp for GPU 0 would
    // make it look busy on a GPU that did nothing with it.
    EXPECT_NE(buffer->CurrentAllocation->LastUseBatch[1], 0);
    EXPECT_EQ(buffer->CurrentAllocation->LastUseBatch[0], 0);
}

TEST_F(Copies10Test, QualityLevelsComeFromTheAskedGpuInEitherForm) {
    for (UINT iface : {0xB000Au, 0xB0020u}) {
        SCOPED_TRACE(iface);
        BuildGpus(2, 2, iface);
        // Neither expected answer is 7, so a call that leaves the output alone is noticed. The
        // second query starts from 1 and must write 0, which shows that "no levels" is stored and
        // not just skipped.
        UINT levels = 7;
        device_->CheckMultisampleQualityLevelsOnGpu(1, DXGI_FORMAT_R8G8B8A8_UNORM, 1, 0, &levels);
        // The answer is read with no Drain in between: although workers are running, the query has
        // to be complete when it returns.
        EXPECT_EQ(levels, 1u);
        device_->CheckMultisampleQualityLevelsOnGpu(1, DXGI_FORMAT_R8G8B8A8_UNORM, 4, 0, &levels);
        EXPECT_EQ(levels, 0u);
        // Both interfaces log the query under the same name, so one count serves for either form.
        EXPECT_EQ(Count(1, "CheckMultisampleQualityLevels"), 2u);
        EXPECT_EQ(Count(0, "CheckMultisampleQualityLevels"), 0u);
        Release();
    }
}

}  // namespace
}  // namespace d3d10test
