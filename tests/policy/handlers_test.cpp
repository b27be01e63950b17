// The base handlers of updates, resolves, structure counts, discards, maps, tiled resources and
// the driver extension commands over the test flavour: the per-GPU calls each makes, the bytes
// the GPUs' copies hold and the valid masks it leaves.
#include "handler_fixture.h"

#include "adapter/mgpu_adapter.h"
#include "core/entry_records.h"
#include "core/mgpu_allocation.h"
#include "core/mgpu_query.h"
#include "core/mgpu_state_block.h"
#include "d3d10/gpu_present10.h"
#include "policy/policy_kind.h"
#include "win32/machine.h"

#include <functional>

namespace coretest {
namespace {

class HandlersTest : public HandlerFixture {};

// An update reaches the destination's GPUs; a partial one first brings GPU 0's contents to the
// GPUs that lack them, a whole one does not; afterwards it is valid where it was updated.
TEST_F(HandlersTest, APartialUpdateReadsTheNewestContentsFirstAndAWholeOneDoesNot) {
    Make(2);
    struct Case {
        const char* name;
        bool box;
        UINT right, bottom;
        UINT property;
        bool transfers;
        std::vector<std::string> calls;
    };
    const std::vector<std::string> both = {"UpdateSubresourceUPOnGpu:0", "UpdateSubresourceUPOnGpu:1"};
    const Case cases[] = {
        {"no box", false, 0, 0, 0, false, both},
        {"the whole texture", true, 16, 8, 0, false, both},
        {"one column short", true, 15, 8, 0, true, both},
        {"one row short", true, 16, 7, 0, true, both},
        {"shared target", true, 16, 8, tdn::kResShared,
         false, {"UpdateSubresourceUPOnGpu:0", "FlushOnGpu:0:1", "UpdateSubresourceUPOnGpu:1", "FlushOnGpu:1:1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestResource* r = Texture(0x1, 16, 8, c.property);  // the boxes' size
        const std::vector<BYTE> gpu0 = Bytes(r, 0), gpu1 = Bytes(r, 1);
        D3D10_DDI_BOX box = {0, 0, 0, INT(c.right), INT(c.bottom), 1};
        tdn::MgpuUploadRecord upload = {};
        upload.Resource = r;
        upload.Box = c.box ? &box : nullptr;
        policy_->Updated.clear();
        device_->ClearCalls();
        policy_->UpdateSubresourceUP(&upload);
        EXPECT_EQ(Named({"UpdateSubresourceUPOnGpu", "FlushOnGpu"}), c.calls);
        EXPECT_EQ(Bytes(r, 1), c.transfers ? gpu0 : gpu1);
        EXPECT_EQ(r->GpuValidMask, 0x3u);
        EXPECT_EQ(policy_->Updated, (std::vector<tdn::MgpuResource*>{r}));
    }
}

// A resolve, a structure-count copy and extension command 4/1 read their source valid on the
// GPUs they run on and leave the destination valid only there; placement kind 1 chooses the
// destination's own GPUs (the adapter's for the structure count) and tells the kind so.
TEST_F(HandlersTest, CopyLikeWritesReadValidSourcesAndKeepTheDestinationWhereWritten) {
    Make(3);
    struct Case {
        const char* name;
        const char* call;
        UINT placement;
        UINT destinationMask;
        UINT ran;  // the GPUs the per-GPU call reached
        UINT note;
    };
    const Case cases[] = {
        {"resolve", "ResolveSubresourceOnGpu", 0, 0x7, 0x2, 0},
        {"resolve on the destination's GPUs", "ResolveSubresourceOnGpu", 1, 0x5, 0x5, 1},
        {"structure count", "CopyStructureCountOnGpu", 0, 0x7, 0x2, 0},
        {"structure count on the adapter's GPUs", "CopyStructureCountOnGpu", 1, 0x5, 0x7, 1},
        {"extension command 4/1", "DxExtCmd4Sub1OnGpu", 0, 0x7, 0x2, 0},
        {"extension command 4/1 on the destination's GPUs", "DxExtCmd4Sub1OnGpu", 1, 0x5, 0x5, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        policy_->GpuMask = 0x2;
        TestResource* source = Texture(0x1);
        TestResource* counter = Texture(0x1);
        TestResource* destination = Texture(0x7);
        destination->PlacementKind = c.placement;
        destination->GpuMask = c.destinationMask;
        MaskedView view(source, 0x7);
        view.LayerResource = counter;
        policy_->CopyNotes.clear();
        policy_->Resolved.clear();
        device_->ClearCalls();
        const std::string call = c.call;
        tdn::MgpuResource* read = source;
        if (call == "ResolveSubresourceOnGpu") {
            tdn::ResolveRequest request = {destination, 0, source, 0, 0, nullptr, tdn::kResolveFromEntry};
            policy_->ResolveSubresource(&request);
            EXPECT_EQ(policy_->Resolved, (std::vector<tdn::MgpuResource*>{destination}));
        } else if (call == "CopyStructureCountOnGpu") {
            tdn::StructureCountRequest request = {destination, 0, &view};
            policy_->CopyStructureCount(&request);
            read = counter;
        } else {
            policy_->DxExtCmd4Sub1(5, destination, source);
        }
        EXPECT_EQ(Named({c.call}), CallsOn(call, c.ran));
        // The source's newest contents (GPU 0's) reached every GPU it ran on that lives there.
        const TestResource* r = static_cast<const TestResource*>(read);
        for (UINT g = 1; g < 3; ++g) {
            if (c.ran & (1u << g)) {
                EXPECT_EQ(Bytes(r, g), Bytes(r, 0)) << g;
            }
        }
        EXPECT_EQ(destination->GpuValidMask, c.ran & c.destinationMask);
        ASSERT_EQ(policy_->CopyNotes.size(), 1u);
        EXPECT_EQ(policy_->CopyNotes[0].first, destination);
        EXPECT_EQ(policy_->CopyNotes[0].second, c.note);
    }
}

// A discard of a resource runs on its GPUs, of a view on the view's; the discarded contents count
// as valid there.
TEST_F(HandlersTest, ADiscardRunsWhereTheObjectLivesAndCountsAsValidThere) {
    Make(3);
    TestResource* r = Texture(0x1);
    MaskedView view(r, 0x6);
    struct Case {
        const char* name;
        UINT handleType;
        void* object;
        std::vector<std::string> calls;
        UINT valid;
    };
    const Case cases[] = {
        {"resource", 0, r, {"DiscardOnGpu:0", "DiscardOnGpu:1", "DiscardOnGpu:2"}, 0x7},
        {"view", 2, &view, {"DiscardOnGpu:1", "DiscardOnGpu:2"}, 0x6},
        {"nothing", 2, nullptr, {}, 0x1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        r->GpuValidMask = 0x1;
        tdn::DiscardRequest request = {c.handleType, c.object, 0, nullptr, 0};
        device_->ClearCalls();
        policy_->Discard(&request);
        EXPECT_EQ(Named({"DiscardOnGpu"}), c.calls);
        EXPECT_EQ(r->GpuValidMask, c.valid);
    }
}

// Before a map: the chosen GPU gets the newest contents unless the map discards them, and a
// write stamps the resource's frame.
TEST_F(HandlersTest, AMapReadsTheNewestContentsOnItsGpuUnlessItDiscards) {
    Make(2);
    struct Case {
        const char* name;
        UINT flags;
        bool transfers, stamps;
    };
    const Case cases[] = {
        {"read", tdn::kMapRead, true, false},
        {"write", tdn::kMapWrite, true, true},
        {"write discard", tdn::kMapWrite | tdn::kMapDiscard, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        policy_->SetCurrentGpu(1);
        TestResource* r = Texture(0x1);
        r->PolicyFlags = 1u << 17;
        r->LastCpuWriteFrame = 0;
        device_->FrameCounter = 77;
        const std::vector<BYTE> gpu0 = Bytes(r, 0), gpu1 = Bytes(r, 1);
        tdn::MapRequest request = {};
        request.MapFlags = c.flags;
        EXPECT_EQ(policy_->BeforeLock(r, &request), 1u);
        EXPECT_EQ(Bytes(r, 1), c.transfers ? gpu0 : gpu1);
        EXPECT_EQ(r->GpuValidMask, c.transfers ? 0x3u : 0x1u);
        EXPECT_EQ(r->LastCpuWriteFrame, c.stamps ? 77u : 0u);
    }
}

// The map GPU: GPU 0 for a shared resource and while a GPU switch is pending; GPU 0 for a
// CPU-visible swizzled default texture where the application can move or the asymmetric pair
// runs AFR; else the current GPU, or the lowest GPU of a resource that is not there.
TEST_F(HandlersTest, TheMapGpuIsTheCurrentOneUnlessTheResourceMustStayOnGpu0) {
    Make(2);
    struct Case {
        const char* name;
        UINT property, usage, dimension, cpu, layout, gpuMask;
        UINT migration, asymmetric, mode, switchPending;
        UINT gpu;
    };
    const UINT def = tdn::kUsageDefault;
    const Case cases[] = {
        {"private texture", 0, def, 3, 2, 0, 0x3, 0, 0, 1, 0, 1},
        {"shared texture", tdn::kResShared, def, 3, 2, 0, 0x3, 0, 0, 1, 0, 0},
        {"a switch pending", 0, def, 3, 2, 0, 0x3, 0, 0, 1, 1, 0},
        {"swizzled, CPU-visible, under migration", 0, def, 3, 2, 2, 0x3, 1, 0, 1, 0, 0},
        {"swizzled, CPU-visible, asymmetric AFR", 0, def, 3, 1, 3, 0x3, 0, 1, 1, 0, 0},
        {"swizzled, CPU-visible, asymmetric pass-through", 0, def, 3, 1, 3, 0x3, 0, 1, 2, 0, 1},
        {"row-major under migration", 0, def, 3, 2, 1, 0x3, 1, 0, 1, 0, 1},
        {"swizzled without CPU access", 0, def, 3, 0, 2, 0x3, 1, 0, 1, 0, 1},
        {"swizzled staging", 0, tdn::kUsageStaging, 3, 2, 2, 0x3, 1, 0, 1, 0, 1},
        {"a buffer", 0, def, 1, 2, 2, 0x3, 1, 0, 1, 0, 1},
        {"not on the current GPU", 0, def, 3, 2, 0, 0x1, 0, 0, 1, 0, 0},
    };
    policy_->SetCurrentGpu(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestResource* r = Texture(0x3);
        r->Desc.PropertyFlags |= c.property;
        r->Desc.Usage = c.usage;
        r->Desc.ResourceDimension = c.dimension;
        r->Desc.CpuAccess = c.cpu;
        r->Desc.FlavourWords[4] = c.layout;
        r->GpuMask = c.gpuMask;
        adapter_->AppMigrationActive = c.migration;
        adapter_->AsymmetricPair = c.asymmetric;
        adapter_->Mode = c.mode;
        device_->SwitchGpuPending = c.switchPending;
        tdn::MapRequest request = {};
        request.MapFlags = tdn::kMapDiscard;
        EXPECT_EQ(policy_->BeforeLock(r, &request), c.gpu);
        r->GpuMask = 0x3;
    }
    adapter_->AppMigrationActive = 0;
    adapter_->AsymmetricPair = 0;
    device_->SwitchGpuPending = 0;
}

// The tiled handlers run on the GPUs that hold what they name and leave the tiled resource
// valid only there; a barrier naming nothing reaches every GPU of the adapter.
TEST_F(HandlersTest, TiledOperationsRunWhereTheirResourcesLive) {
    Make(3);
    TestResource* tiled = Texture(0x7);
    TestResource* pool = Texture(0x7);
    TestResource* other = Texture(0x7);
    tiled->GpuMask = 0x7;
    pool->GpuMask = 0x3;
    other->GpuMask = 0x6;
    MaskedView view(other, 0x4);
    struct Case {
        const char* name;
        std::function<void()> run;
        const char* call;
        UINT ran;
        UINT tiledValid;  // 0x7 when the operation leaves it alone
    };
    tdn::TileMappingUpdateArgs withPool = {tiled, 0, nullptr, nullptr, pool, 0, nullptr, nullptr, nullptr, 0};
    tdn::TileMappingUpdateArgs noPool = {tiled, 0, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0};
    tdn::TileMappingCopyArgs copy = {tiled, nullptr, other, nullptr, nullptr, 0};
    tdn::TileUpdateArgs update = {tiled, nullptr, nullptr, nullptr, 0};
    tdn::TiledBarrierArgs both = {0, tiled, 1, &view};
    tdn::TiledBarrierArgs before = {0, other, 0, nullptr};
    tdn::TiledBarrierArgs none = {0, nullptr, 0, nullptr};
    const Case cases[] = {
        {"mappings with a pool", [&] { policy_->UpdateTileMappings(&withPool); }, "UpdateTileMappingsOnGpu", 0x3, 0x3},
        {"mappings without a pool", [&] { policy_->UpdateTileMappings(&noPool); }, "UpdateTileMappingsOnGpu", 0x7, 0x7},
        {"copied mappings", [&] { policy_->CopyTileMappings(&copy); }, "CopyTileMappingsOnGpu", 0x6, 0x6},
        {"updated tiles", [&] { policy_->UpdateTiles(&update); }, "UpdateTilesOnGpu", 0x7, 0x7},
        {"barrier between a resource and a view", [&] { policy_->TiledResourceBarrier(&both); }, "TiledResourceBarrierOnGpu", 0x4, 0x1},
        {"barrier before one resource", [&] { policy_->TiledResourceBarrier(&before); }, "TiledResourceBarrierOnGpu", 0x6, 0x1},
        {"barrier naming nothing", [&] { policy_->TiledResourceBarrier(&none); }, "TiledResourceBarrierOnGpu", 0x7, 0x1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tiled->GpuValidMask = 0x1;
        device_->ClearCalls();
        c.run();
        EXPECT_EQ(Named({c.call}), CallsOn(c.call, c.ran));
        EXPECT_EQ(tiled->GpuValidMask, c.tiledValid);
    }
}

// Tiles copied from a buffer: the buffer is realised on the tiled resource's GPUs it lacks and
// its newest contents reach them first; tiles copied into a buffer run only where both live,
// from the tiled resource's newest contents.
TEST_F(HandlersTest, TileCopiesBringTheSourceToTheGpusTheyRunOn) {
    Make(3);
    struct Case {
        const char* name;
        UINT flags;
        UINT bufferMask;
        UINT bufferProperty;
        UINT ran, bufferMaskAfter;
    };
    const Case cases[] = {
        {"buffer to tiled", tdn::kTileCopyBufferToTiled, 0x1, 0, 0x7, 0x7},
        {"dynamic buffer to tiled", tdn::kTileCopyBufferToTiled, 0x1, tdn::kResDynamic, 0x7, 0x1},
        {"tiled to buffer", tdn::kTileCopyTiledToBuffer, 0x3, 0, 0x3, 0x3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestResource* tiled = Texture(0x1);
        TestResource* buffer = Texture(0x1);
        buffer->GpuMask = c.bufferMask;
        buffer->Desc.PropertyFlags |= c.bufferProperty;
        tdn::TileCopyArgs args = {tiled, nullptr, nullptr, buffer, 0, c.flags};
        device_->ClearCalls();
        policy_->CopyTiles(&args);
        EXPECT_EQ(Named({"CopyTilesOnGpu"}), CallsOn("CopyTilesOnGpu", c.ran));
        EXPECT_EQ(buffer->GpuMask, c.bufferMaskAfter);
        const TestResource* source = c.flags == tdn::kTileCopyBufferToTiled ? buffer : tiled;
        EXPECT_EQ(source->GpuValidMask, c.ran & source->GpuMask);
        EXPECT_EQ(tiled->GpuValidMask, c.ran);
    }
}

// A pool is resized on all its GPUs or on none: a refusal sizes the earlier GPUs back to the
// recorded size, stopping at the first GPU that refuses that too; the recorded size changes only
// when every GPU took the new one.
TEST_F(HandlersTest, APoolResizeFailingOnOneGpuSizesTheEarlierOnesBack) {
    Make(3);
    struct Case {
        const char* name;
        UINT mask;
        std::vector<std::pair<UINT, UINT64>> refusals;  // {gpu, size}
        std::vector<std::string> calls;
        UINT64 recorded;
    };
    const Case cases[] = {
        {"every GPU resizes", 0x3, {}, {"ResizeTilePoolOnGpu:0:200", "ResizeTilePoolOnGpu:1:200"}, 200},
        {"GPU 1 refuses", 0x3, {{1, 200}}, {"ResizeTilePoolOnGpu:0:200", "ResizeTilePoolOnGpu:1:200", "ResizeTilePoolOnGpu:0:100"}, 100},
        {"GPU 0 refuses", 0x3, {{0, 200}}, {"ResizeTilePoolOnGpu:0:200"}, 100},
        {"GPU 2 refuses, GPU 0 refuses the way back", 0x7, {{2, 200}, {0, 100}},
         {"ResizeTilePoolOnGpu:0:200", "ResizeTilePoolOnGpu:1:200", "ResizeTilePoolOnGpu:2:200", "ResizeTilePoolOnGpu:0:100"}, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestResource* pool = Texture(0x7);
        pool->GpuMask = c.mask;
        pool->TilePoolSize = 100;
        device_->ResizeAnswers.clear();
        for (const auto& refusal : c.refusals) device_->ResizeAnswers[refusal] = 1;
        tdn::TilePoolResizeArgs args = {pool, 200};
        device_->ClearCalls();
        policy_->ResizeTilePool(&args);
        EXPECT_EQ(Named({"ResizeTilePoolOnGpu"}), c.calls);
        EXPECT_EQ(pool->TilePoolSize, c.recorded);
        pool->GpuMask = 0x7;
    }
    device_->ResizeAnswers.clear();
}

// Mip packing: the first GPU's answers are the caller's even when a later GPU answers otherwise;
// an out the caller did not give stays out of every call.
TEST_F(HandlersTest, MipPackingAnswersAreTheFirstGpusWhateverTheOthersSay) {
    Make(3);
    TestResource* r = Texture(0x7);
    r->GpuMask = 0x6;
    device_->MipPackingAnswers[1][0] = 3;
    device_->MipPackingAnswers[1][1] = 9;
    device_->MipPackingAnswers[2][0] = 4;
    device_->MipPackingAnswers[2][1] = 11;
    UINT mips = 0xEE, tiles = 0xEE;
    tdn::MipPackingArgs both = {r, &mips, &tiles};
    device_->ClearCalls();
    policy_->GetMipPacking(&both);
    EXPECT_EQ(mips, 3u);
    EXPECT_EQ(tiles, 9u);
    EXPECT_EQ(Named({"GetMipPackingOnGpu"}), (std::vector<std::string>{"GetMipPackingOnGpu:1:2", "GetMipPackingOnGpu:2:2"}));
    mips = 0xEE;
    tdn::MipPackingArgs oneOut = {r, &mips, nullptr};
    device_->ClearCalls();
    policy_->GetMipPacking(&oneOut);
    EXPECT_EQ(mips, 3u);
    EXPECT_EQ(Named({"GetMipPackingOnGpu"}), (std::vector<std::string>{"GetMipPackingOnGpu:1:1", "GetMipPackingOnGpu:2:1"}));
    r->GpuMask = 0x7;
}

// The extension commands' answers: 4/2 stops at the first GPU that answers 0; 9/1 asks the
// adapter's active GPUs with a running index and stops at the first non-zero answer; 23/1 and
// 23/2 ask the work GPUs until one answers non-zero; 18/0 is the named GPU's answer.
TEST_F(HandlersTest, ExtensionCommandsAnswerAsTheirGpusDo) {
    Make(3);
    TestResource* r = Texture(0x7);
    struct Case {
        const char* name;
        std::function<UINT()> run;
        UINT answers[3];
        UINT result;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"4/2, GPU 0 answers 0", [&] { return policy_->DxExtCmd4Sub2(r); }, {0, 5, 5}, 0, {"DxExtCmd4Sub2OnGpu:0"}},
        {"4/2, none answers 0", [&] { return policy_->DxExtCmd4Sub2(r); }, {5, 6, 7}, 7,
         {"DxExtCmd4Sub2OnGpu:0", "DxExtCmd4Sub2OnGpu:1", "DxExtCmd4Sub2OnGpu:2"}},
        {"4/2, no resource", [&] { return policy_->DxExtCmd4Sub2(nullptr); }, {0, 0, 0}, 1, {}},
        {"9/1, all answer 0", [&] { return policy_->DxExtCmd9Sub1(3, nullptr); }, {0, 0, 0}, 0,
         {"DxExtCmd9Sub1OnGpu:0:0", "DxExtCmd9Sub1OnGpu:1:1", "DxExtCmd9Sub1OnGpu:2:2"}},
        {"9/1, GPU 1 fails", [&] { return policy_->DxExtCmd9Sub1(3, nullptr); }, {0, 8, 0}, 8,
         {"DxExtCmd9Sub1OnGpu:0:0", "DxExtCmd9Sub1OnGpu:1:1"}},
        {"23/1 on the work GPU", [&] { return policy_->DxExtCmd23Sub1(nullptr); }, {4, 0, 0}, 0, {"DxExtCmd23Sub1OnGpu:1"}},
        {"23/2 on the work GPU", [&] { return policy_->DxExtCmd23Sub2(nullptr); }, {0, 6, 0}, 6, {"DxExtCmd23Sub2OnGpu:1"}},
        {"18/0 on GPU 2", [&] { return policy_->DxExtCmd18Sub0(2, nullptr); }, {0, 0, 9}, 9, {"DxExtCmd18Sub0OnGpu:2"}},
    };
    policy_->SetCurrentGpu(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::copy(c.answers, c.answers + 3, device_->ExtensionAnswers);
        device_->ClearCalls();
        EXPECT_EQ(c.run(), c.result);
        EXPECT_EQ(Named({"DxExt"}), c.calls);
    }
    // 9/1 skips GPUs that are not active.
    const UINT active = device_->ActiveGpuMask;
    device_->ActiveGpuMask = 0x5;
    std::fill(device_->ExtensionAnswers, device_->ExtensionAnswers + 3, 0u);
    device_->ClearCalls();
    EXPECT_EQ(policy_->DxExtCmd9Sub1(3, nullptr), 0u);
    EXPECT_EQ(Named({"DxExt"}), (std::vector<std::string>{"DxExtCmd9Sub1OnGpu:0:0", "DxExtCmd9Sub1OnGpu:2:1"}));
    device_->ActiveGpuMask = active;
}

// The base masks of views, uploads and queries, the display GPU of a present, and a binding that
// ends the pending rebind.
TEST_F(HandlersTest, TheBaseMasksFollowTheirPurposeTheResourceAndTheQuery) {
    Make(3);
    TestResource* r = Texture(0x7);
    r->GpuMask = 0x6;
    struct ViewCase {
        const char* name;
        UINT kind;
        bool resource;
        UINT mask;
    };
    const UINT adapterMask = adapter_->GpuMask;
    const UINT video = policy_->GetVideoGpuMask();
    const ViewCase views[] = {
        {"render-target view", 1, true, adapterMask & 0x6},
        {"video view", 6, true, adapterMask & 0x6 & video},
        {"no resource", 1, false, 0},
    };
    for (const ViewCase& c : views) {
        SCOPED_TRACE(c.name);
        tdn::MgpuViewDesc desc = {};
        desc.Kind = c.kind;
        desc.Resource = c.resource ? r : nullptr;
        desc.Purpose = 3;
        EXPECT_EQ(policy_->GetViewCreateMask(&desc), c.mask);
    }

    // Uploads: all of the resource's GPUs are its targets; at once only with word 160, several
    // subresources or a dynamic resource.
    struct UploadCase {
        const char* name;
        UINT word160, property;
        UINT now;
    };
    const UploadCase uploads[] = {
        {"one subresource", 0, 0, 0},
        {"word 160", 1, 0, 0x2},
        {"dynamic", 0, tdn::kResDynamic, 0x2},
    };
    policy_->SetCurrentGpu(1);
    for (const UploadCase& c : uploads) {
        SCOPED_TRACE(c.name);
        Word(tdn::MgpuSettings::UploadGpuMaskWord160, c.word160);
        const UINT saved = r->Desc.PropertyFlags;
        r->Desc.PropertyFlags |= c.property;
        UINT targets = 0, now = 0xFF;
        policy_->MgpuPolicy::GetUploadGpuMask(r, &targets, &now);
        EXPECT_EQ(targets, 0x6u);
        EXPECT_EQ(now, c.now);
        r->Desc.PropertyFlags = saved;
    }
    Word(tdn::MgpuSettings::UploadGpuMaskWord160, 0);

    // Query end masks and result modes.
    struct QueryCase {
        UINT type, mode;
    };
    for (const QueryCase& c : {QueryCase{0, tdn::kQueryResultEvent}, QueryCase{3, tdn::kQueryResultCombined},
                               QueryCase{tdn::kQueryTypeInternal, tdn::kQueryResultCombined},
                               QueryCase{1, tdn::kQueryResultPolicy}}) {
        SCOPED_TRACE(c.type);
        tdn::MgpuQuery* query = tdn::MgpuQuery::Allocate();
        ASSERT_NE(query, nullptr);
        query->Type = c.type;
        UINT mode = 99;
        EXPECT_EQ(policy_->GetQueryEndMask(query, nullptr, &mode), 0x2u);
        EXPECT_EQ(mode, c.mode);
        tdn::MgpuQuery::Destroy(query, device_);
    }

    // A binding with BindingFlags bit 0 ends the pending rebind; the later form's does not.
    for (UINT flags : {0u, 1u, 3u}) {
        policy_->RebindTargetMask = 0x5;
        tdn::MgpuRenderTargetsRecord binding = {};
        binding.BindingFlags = flags;
        policy_->OnSetRenderTargets(&binding);
        EXPECT_EQ(policy_->RebindTargetMask, (flags & 1u) ? 0u : 0x5u) << flags;
    }
}

// The stand-in's present hands the display GPU the per-GPU record built from the entries'
// record: the same surfaces, destination, rectangle and runtime block, its kind by the entry.
TEST_F(HandlersTest, TheStandInPresentsTheEntriesRecordInThePerGpuForm) {
    Make(2);
    tdn::MgpuPolicy::Destroy(device_->Policy);
    policy_ = nullptr;
    device_->Policy = tdn::StandInPolicy::Create(device_, tdn::PolicyKindPassthrough);
    ASSERT_NE(device_->Policy, nullptr);
    TestResource* surface = Texture(0x3);
    TestResource* destination = Texture(0x3);
    struct Case {
        UINT origin, kind;
    };
    const Case cases[] = {
        {tdn::kPresentOriginBlt, tdn::kPresentKindBlt},
        {tdn::kPresentOriginPresent, tdn::kPresentKindPresent},
        {tdn::kPresentOriginBlt1, tdn::kPresentKindPresent},
        {tdn::kPresentOriginPresent1, tdn::kPresentKindPresent1},
    };
    const UINT rect[4] = {1, 2, 3, 4};
    int runtimeBlock = 0;
    for (UINT count : {1u, 9u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(count) + " surfaces, origin " + std::to_string(c.origin));
            std::vector<tdn::PresentSurface> surfaces(count, tdn::PresentSurface{surface, 0});
            surfaces.back().Subresource = 7;
            tdn::PresentRecord present = {};
            present.Surfaces = surfaces.data();
            present.SurfaceCount = count;
            present.DstResource = destination;
            present.DstSubresource = 2;
            present.Flags = tdn::kPresentRecordBlt;
            present.DstRect = rect;
            present.RuntimeArgs = &runtimeBlock;
            present.PresentOrigin = c.origin;
            bool seen = false;
            device_->SeePresent = [&](UINT gpu, const void* args) {
                const auto* r = static_cast<const tdn::GpuPresentRecord10*>(args);
                seen = true;
                EXPECT_EQ(gpu, 0u);
                ASSERT_EQ(r->SurfaceCount, count);
                EXPECT_EQ(r->Surfaces[0].Resource, surface);
                EXPECT_EQ(r->Surfaces[count - 1].Subresource, 7u);
                EXPECT_EQ(r->Destination, destination);
                EXPECT_EQ(r->DestinationSubresource, 2u);
                EXPECT_EQ(r->Flags, tdn::kPresentRecordBlt);
                EXPECT_EQ(r->Rect, rect);
                EXPECT_EQ(r->DxgiArgs, &runtimeBlock);
                EXPECT_EQ(r->Kind, c.kind);
            };
            EXPECT_EQ(device_->Policy->Present(&present), 0u);
            EXPECT_TRUE(seen);
        }
    }
    device_->SeePresent = nullptr;

    // Without memory for the per-GPU list of many surfaces the present fails and reaches no GPU.
    std::vector<tdn::PresentSurface> many(9, tdn::PresentSurface{surface, 0});
    tdn::PresentRecord present = {};
    present.Surfaces = many.data();
    present.SurfaceCount = 9;
    tdnwin32::FailHeapAllocOfSize(9 * sizeof(tdn::GpuPresentSurface10));
    device_->ClearCalls();
    EXPECT_EQ(device_->Policy->Present(&present), 2u);
    EXPECT_EQ(Named({"PresentOnGpu"}), std::vector<std::string>{});
}

}  // namespace
}  // namespace coretest
