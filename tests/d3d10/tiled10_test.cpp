// The later per-GPU operations of the Direct3D 10/11 device over two simulated GPUs, without and
// with GpuMt workers: each GPU's driver gets the call once, with its own handles and the flag
// bits it takes; the calls that read earlier work run after the worker ran dry, the others go
// behind the worker's queue; the answers come back as the callers read them.
#include "seeded_resources10.h"

#include "core/mgpu_device_services.h"
#include "base/hash_table.h"
#include "core/mgpu_display_gpus.h"
#include "d3d10/state_objects10.h"
#include "ddi10/tiled_entries10.h"
#include "simgpu/calls.h"

#include "win32/win32.h"

#include <cstring>
#include <functional>

namespace d3d10test {
namespace {

using Coordinate = D3DWDDM1_3DDI_TILED_RESOURCE_COORDINATE;
using RegionSize = D3DWDDM1_3DDI_TILE_REGION_SIZE;
// The interface of every function used here.
constexpr UINT kLatest = 0xB0027;

// Drives the device and its policy directly on two simulated GPUs and judges them by what each
// GPU's driver logged. A test builds the GPUs, makes resources with MakeOnBoth, clears the log,
// makes its calls, drains the workers where calls may still be queued, then reads each GPU's log
// through Only. Resource ids tell whose handle was passed, and thread ids tell a queued call from
// one made on the test's thread. Every rebuild within a test comes after a Release.
class Tiled10Test : public SeededResourceFixture {
protected:
    void SetUp() override {
        SeededResourceFixture::SetUp();
        // The interface goes in the upper 32 bits of the version, so 0xB0027 becomes
        // 0x000B002700000000. It is set here, before a test calls BuildGpus with the same
        // interface.
        simgpu::SetSupportedVersions({UINT64(kLatest) << 32});
    }
    // A resource on both GPUs and its id at each GPU's driver.
    struct Made {
        // The ids are taken once, at creation, and stay 0 for a GPU that has no live resource.
        MgpuResource10* Resource = nullptr;
        uint64_t Ids[2] = {};
    };
    // Takes the last entry of each GPU's live list as the id of the resource just made, so nothing
    // else may create a resource between Make and the loop. Callers check Resource before they
    // trust the ids.
    Made MakeOnBoth(uint8_t seed, D3D10DDIRESOURCE_TYPE dimension = D3D10DDIRESOURCE_TEXTURE2D) {
        Made m;
        m.Resource = Make(seed, dimension);
        for (unsigned g = 0; g < 2; ++g) {
            const auto live = simgpu::Resources(g);
            if (!live.empty()) m.Ids[g] = live.back().id;
        }
        return m;
    }
    // The one call of `name` GPU g's driver logged (empty when it logged none or several).
    static std::vector<simgpu::Call> Only(unsigned gpu, const std::string& name) {
        // Keeps every call of that name in log order, so callers assert the size before they
        // index. The resize test relies on getting two calls back when a size is undone.
        std::vector<simgpu::Call> found;
        for (const simgpu::Call& c : simgpu::Log(gpu)) {
            if (c.function == name) found.push_back(c);
        }
        return found;
    }
    // The calling thread's id, against which a queued call shows as made on another thread.
    static DWORD Self() { return GetCurrentThreadId(); }
};

// Each operation runs as a table row with the same checks: one call per GPU, that GPU's ids, the
// reduced flags, the calling thread, and a place in the log after a marker queued earlier.
TEST_F(Tiled10Test, TiledOperationsReachEachGpuWithItsHandlesAndTheFlagBitsItTakes) {
    const Coordinate start = {1, 2, 0, 0};
    const RegionSize region = {4, FALSE, 0, 0, 0};
    // One value with bits above the lowest three and one without: 0xFF must arrive as 7, while 0x2
    // must arrive unchanged.
    const UINT rangeFlags[2] = {0xFF, 0x2};
    const UINT offsets[2] = {0, 4};
    // The two ranges take 1 + 3 = 4 tiles, the number the region names.
    const UINT counts[2] = {1, 3};
    for (const UINT workers : {0u, 2u}) {
        SCOPED_TRACE(workers ? "with workers" : "without workers");
        BuildGpus(2, workers, kLatest);
        const Made tiled = MakeOnBoth(1);
        const Made pool = MakeOnBoth(2, D3D10DDIRESOURCE_BUFFER);
        const Made other = MakeOnBoth(3);
        ASSERT_TRUE(tiled.Resource && pool.Resource && other.Resource);
        TileMappingUpdateArgs update = {tiled.Resource, 1, &start, &region, pool.Resource, 2, rangeFlags,
                                        offsets, counts, 1};
        TileMappingCopyArgs copyMappings = {tiled.Resource, &start, other.Resource, &start, &region, 0xFF};
        TileCopyArgs copyTiles = {tiled.Resource, &start, &region, pool.Resource, 64, 0xF9};
        const BYTE data[64] = {};
        TileUpdateArgs updateTiles = {tiled.Resource, &start, &region, data, 0xFF};
        TiledBarrierArgs barrier = {0, tiled.Resource, 0, nullptr};
        // The closures hold references to the argument blocks of this pass, so the rows are built
        // anew in each pass and must not outlive it.
        struct Case {
            const char* name;
            std::function<void()> run;
            const char* entry;
            const char* resourceArg;
            const Made* resource;
            const char* otherArg;  // a second resource the call names, or null
            const Made* second;
            uint64_t flags;        // the flags the driver gets (~0: not checked)
        };
        // The expected flags differ by operation: 0xFF arrives as 1 at CopyTileMappings but as 7
        // at UpdateTiles, and 0xF9 arrives as 1 at CopyTiles. One common mask for all of them
        // would fail here.
        const Case cases[] = {
            {"UpdateTileMappings", [&] { policy_->UpdateTileMappings(&update); }, "UpdateTileMappings", "resource",
             &tiled, "pool", &pool, 1},
            {"CopyTileMappings", [&] { policy_->CopyTileMappings(&copyMappings); }, "CopyTileMappings", "dst", &tiled,
             "src", &other, 1},
            {"CopyTiles", [&] { policy_->CopyTiles(&copyTiles); }, "CopyTiles", "resource", &tiled, "buffer", &pool, 1},
            {"UpdateTiles", [&] { policy_->UpdateTiles(&updateTiles); }, "UpdateTiles", "resource", &tiled, nullptr,
             nullptr, 7},
            {"TiledResourceBarrier", [&] { policy_->TiledResourceBarrier(&barrier); }, "TiledResourceBarrier",
             "before", &tiled, "after", nullptr, ~0ull},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // A marker queued first: the tiled call sees what was recorded before it.
            simgpu::ClearLog();
            // With workers the marker waits in each GPU's queue, so it gives the order check below
            // something that a call made too early would overtake.
            EXPECT_EQ(device_->SetMarker(), 0u);
            c.run();
            // The logs are complete only once the workers ran dry; reading them sooner could miss
            // a queued call.
            Drain();
            for (unsigned g = 0; g < 2; ++g) {
                const auto calls = Only(g, c.entry);
                ASSERT_EQ(calls.size(), 1u) << "GPU " << g;
                const simgpu::Call& call = calls[0];
                EXPECT_EQ(call.result, S_OK) << g;
                EXPECT_EQ(call.Arg(c.resourceArg), c.resource->Ids[g]) << g;
                // A null otherArg means there is no second argument to check. A named one with a
                // null second, as for the barrier's "after", must arrive as 0.
                if (c.otherArg) {
                    EXPECT_EQ(call.Arg(c.otherArg), c.second ? c.second->Ids[g] : 0u) << g;
                }
                if (c.flags != ~0ull) {
                    EXPECT_EQ(call.Arg("flags"), c.flags) << g;
                }
                EXPECT_EQ(call.thread, Self()) << "drained, then called here: GPU " << g;
                const auto marker = Only(g, "SetMarker");
                ASSERT_EQ(marker.size(), 1u) << g;
                // Sequence numbers are compared within one GPU's log, so the test asks for no
                // order between the two GPUs.
                EXPECT_LT(marker[0].seq, call.seq) << "the call ran before the work queued earlier: GPU " << g;
            }
        }
        // The range flags reach the driver reduced to their three bits, after the regions.
        simgpu::ClearLog();
        // No Drain is needed before reading the log here: the loop above showed that this call is
        // made on the calling thread, so it is logged by the time it returns.
        policy_->UpdateTileMappings(&update);
        for (unsigned g = 0; g < 2; ++g) {
            const auto calls = Only(g, "UpdateTileMappings");
            ASSERT_EQ(calls.size(), 1u);
            const std::vector<uint8_t>& bytes = calls[0].data;
            // The logged bytes are one coordinate, one region and the two range flags, back to
            // back. The flags therefore start at sizeof start + sizeof region.
            ASSERT_EQ(bytes.size(), sizeof start + sizeof region + sizeof rangeFlags) << g;
            UINT passed[2] = {};
            std::memcpy(passed, bytes.data() + sizeof start + sizeof region, sizeof passed);
            EXPECT_EQ(passed[0], 7u) << g;
            EXPECT_EQ(passed[1], 2u) << g;
            // The offsets are 0 and 4 and there are two ranges, so this 1 is neither a value nor a
            // count: it shows that the array was passed.
            EXPECT_EQ(calls[0].Arg("offsets"), 1u) << g;
            EXPECT_EQ(calls[0].Arg("tileCounts"), 1u) << g;
        }
        Release();
    }
}

// Both GPUs are asked for the mip packing, but GPU 1's answers, 3 and 11, must not replace GPU 0's
// 2 and 10. The resize part then checks that the pools of both GPUs keep one size when either
// driver refuses.
TEST_F(Tiled10Test, MipPackingAnswersAreTheFirstGpusAndAResizeFailureComesFromTheErrorCallback) {
    BuildGpus(2, 2, kLatest);
    const Made tiled = MakeOnBoth(1);
    const Made pool = MakeOnBoth(2, D3D10DDIRESOURCE_BUFFER);
    UINT mips = 0, tiles = 0;
    MipPackingArgs packing = {tiled.Resource, &mips, &tiles};
    simgpu::ClearLog();
    policy_->GetMipPacking(&packing);
    EXPECT_EQ(mips, 2u);  // GPU 0's driver answers GPU + 2 and GPU + 10
    EXPECT_EQ(tiles, 10u);
    for (unsigned g = 0; g < 2; ++g) EXPECT_EQ(Only(g, "GetMipPacking").size(), 1u) << g;

    // The size lists hold each size a GPU's driver was asked for, in order, refused requests
    // included.
    struct Case {
        const char* name;
        int failingGpu;  // -1: none
        std::vector<uint64_t> sizes0, sizes1;
    };
    // When GPU 1 refuses 200, GPU 0 has already grown, so it is asked for 200 and then for the old
    // 100. When GPU 0 refuses, nothing has changed yet, so there is no second call and GPU 1 sees
    // none.
    const Case cases[] = {
        {"both resize", -1, {200}, {200}},
        {"GPU 1 refuses: GPU 0 goes back", 1, {200, 100}, {200}},
        {"GPU 0 refuses: GPU 1 is not asked", 0, {200}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case leaves 200 behind; each case must start at 100, because that is the size
        // a refused resize goes back to.
        pool.Resource->TilePoolSize = 100;
        simgpu::ClearLog();
        simgpu::ClearFailures();
        if (c.failingGpu >= 0) simgpu::FailCall("ResizeTilePool", 0, 1, c.failingGpu);
        TilePoolResizeArgs resize = {pool.Resource, 200};
        policy_->ResizeTilePool(&resize);
        const std::vector<uint64_t>* expected[2] = {&c.sizes0, &c.sizes1};
        for (unsigned g = 0; g < 2; ++g) {
            std::vector<uint64_t> sizes;
            for (const simgpu::Call& call : Only(g, "ResizeTilePool")) {
                sizes.push_back(call.Arg("size"));
                // The pool id is checked only on calls that were not made to fail; a refused call
                // counts by its size alone.
                if (!call.injected) {
                    EXPECT_EQ(call.Arg("pool"), pool.Ids[g]) << g;
                }
            }
            EXPECT_EQ(sizes, *expected[g]) << "GPU " << g;
        }
        // The layer's own size follows the drivers: it becomes 200 only when both took the resize.
        EXPECT_EQ(pool.Resource->TilePoolSize, c.failingGpu < 0 ? 200u : 100u);
    }
    simgpu::ClearFailures();
    // An error this thread met before the resize is not the resize's.
    WriteLastError(device_, E_FAIL);
    TilePoolResizeArgs again = {pool.Resource, 300};
    // 0 means success. The resize is judged by the error recorded for this thread, so the E_FAIL
    // left there before the call must not be counted.
    EXPECT_EQ(device_->ResizeTilePoolOnGpu(0, &again), 0u);
}

// Markers and trims go to both GPUs, on the workers' threads when there are workers; acquire and
// release go to a single GPU. The calls return 0 even while the drivers' part is still queued.
TEST_F(Tiled10Test, MarkersTrimsAndResourceKeysAreQueuedBehindEachGpusWork) {
    for (const UINT workers : {0u, 2u}) {
        SCOPED_TRACE(workers ? "with workers" : "without workers");
        BuildGpus(2, workers, kLatest);
        const Made r = MakeOnBoth(1);
        simgpu::ClearLog();
        EXPECT_EQ(device_->SetMarkerMode(1, 0x5), 0u);
        // 0xFF without bit 2 is 0xFB, and its lowest three bits are 011, so the drivers must see
        // 3. The cleared bit shows that the flags are masked and not replaced by a constant 7.
        EXPECT_EQ(device_->TrimResidencySet(0xFF & ~0x4u), 0u);
        device_->AcquireResource(r.Resource, 0x1234);
        // A release without a resource is still passed on, with 0 in place of a driver handle.
        device_->ReleaseResource(nullptr, 0x99);
        Drain();
        for (unsigned g = 0; g < 2; ++g) {
            const auto mode = Only(g, "SetMarkerMode");
            ASSERT_EQ(mode.size(), 1u) << g;
            EXPECT_EQ(mode[0].Arg("a1"), 1u);
            EXPECT_EQ(mode[0].Arg("a2"), 0x5u);
            const auto trim = Only(g, "TrimResidencySet");
            ASSERT_EQ(trim.size(), 1u) << g;
            EXPECT_EQ(trim[0].Arg("flags"), 0x3u) << "the three trim bits only";
            // The comparison covers both passes: without workers the call must come from this
            // thread, with workers from another.
            EXPECT_EQ(mode[0].thread != Self(), workers != 0) << g;
            EXPECT_EQ(trim[0].thread != Self(), workers != 0) << g;
        }
        // Acquire and release on the policy's current GPU alone, with its handle or null.
        const UINT current = policy_->CurrentGpu;
        const auto acquire = Only(current, "DeviceFunc168");
        ASSERT_EQ(acquire.size(), 1u);
        EXPECT_EQ(acquire[0].Arg("resource"), r.Ids[current]);
        EXPECT_EQ(acquire[0].Arg("key"), 0x1234u);
        const auto release = Only(current, "DeviceFunc169");
        ASSERT_EQ(release.size(), 1u);
        EXPECT_EQ(release[0].Arg("resource"), 0u);
        // With two GPUs, 1 - current is the other one, which must get neither call.
        EXPECT_EQ(Only(1 - current, "DeviceFunc168").size() + Only(1 - current, "DeviceFunc169").size(), 0u);
        Release();
    }
    // Without a worker the trim's failure is the driver's answer.
    BuildGpus(2, 0, kLatest);
    simgpu::FailCall("TrimResidencySet", 0, 1, 1, E_OUTOFMEMORY);
    EXPECT_EQ(device_->TrimResidencySet(1), 2u);
}

// Runs with workers but reads the log without a Drain, so offer and reclaim must have reached both
// drivers by the time they return.
TEST_F(Tiled10Test, OfferReclaimAndPresentDurationAnswerAsTheDriversDo) {
    BuildGpus(2, 2, kLatest);
    const Made r = MakeOnBoth(1);
    simgpu::ClearLog();
    EXPECT_EQ(r.Resource->Offer(device_, 3), 0u);
    // Starts as TRUE so that the FALSE checked below proves the answer was written.
    BOOL discarded = TRUE;
    EXPECT_EQ(r.Resource->Reclaim(device_, &discarded), 0u);
    EXPECT_FALSE(discarded);
    for (unsigned g = 0; g < 2; ++g) {
        // A vendor device of WDDM 2.2 on has the flagged offer in the offer's entry.
        for (const char* name : {"OfferResources1", "ReclaimResources"}) {
            const auto calls = Only(g, name);
            ASSERT_EQ(calls.size(), 1u) << name << " on GPU " << g;
            EXPECT_EQ(calls[0].Arg("count"), 1u);
            uint64_t id = 0;
            // The logged data is the array of resource ids; with a count of 1 it is exactly one
            // 64-bit id.
            ASSERT_EQ(calls[0].data.size(), sizeof id);
            std::memcpy(&id, calls[0].data.data(), sizeof id);
            EXPECT_EQ(id, r.Ids[g]) << name << " on GPU " << g;
        }
        EXPECT_EQ(Only(g, "OfferResources1")[0].Arg("priority"), 3u);
    }
    // A failing driver, or one without the function, makes the offer fail; the worker still
    // ran dry first.
    simgpu::FailCall("OfferResources1", 0, 1, 1);
    // Only GPU 1's driver fails, and that is enough to fail the whole offer.
    EXPECT_NE(r.Resource->Offer(device_, 3), 0u);
    void* kept = device_->GpuDxgiFuncs[0][9];
    // Empties the table entry GPU 0's offer goes through, to stand for a driver without the
    // function. The pointer is put back below because the device goes on being used.
    device_->GpuDxgiFuncs[0][9] = nullptr;
    MgpuOfferArgs offer = {1, 3};
    simgpu::ClearLog();
    EXPECT_EQ(device_->SetMarker(), 0u);
    EXPECT_EQ(device_->OfferResourcesOnGpu(0, &offer), 1u);
    // The marker is found without a Drain, so the offer waited for the worker although there was
    // no driver function to call.
    EXPECT_EQ(Only(0, "SetMarker").size(), 1u) << "the worker ran dry before the offer";
    device_->GpuDxgiFuncs[0][9] = kept;

    struct Case {
        const char* name;
        bool fail;
        UINT result;
        UINT smaller, larger;
    };
    const Case cases[] = {
        {"answered", false, 0, 50, 200},
        {"refused", true, 1, 0xAA, 0xBB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simgpu::ClearFailures();
        if (c.fail) simgpu::FailCall("CheckPresentDurationSupport", 0, 1, 1);
        // The last two words receive the answers. They start as 0xAA and 0xBB, and a refused query
        // must leave both as they were.
        UINT words[4] = {7, 100, 0xAA, 0xBB};
        EXPECT_EQ(device_->CheckPresentDurationSupportOnGpu(1, words), c.result);
        EXPECT_EQ(words[2], c.smaller);
        EXPECT_EQ(words[3], c.larger);
    }
}

TEST_F(Tiled10Test, DirectFlipIsAskedOnlyOfAGpuThatHoldsBothResources) {
    BuildGpus(2, 0, kLatest);
    const Made a = MakeOnBoth(1);
    const Made b = MakeOnBoth(2);
    const UINT flags = 0x3;
    struct Case {
        const char* name;
        UINT bMask;
        UINT gpu;
        UINT answer;
        size_t asked;
    };
    // The second resource's mask decides: 0x3 contains GPU 1's bit 0x2, so the driver is asked;
    // 0x1 does not, so the answer is 0 without a driver call.
    const Case cases[] = {
        {"both on GPU 1", 0x3, 1, 1, 1},
        {"the second only on GPU 0", 0x1, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simgpu::ClearLog();
        b.Resource->GpuMask = c.bMask;
        // Neither expected answer is 0xFF, so an output left unwritten fails the check, also where
        // no driver is asked.
        UINT supported = 0xFF;
        device_->CheckDirectFlipSupportOnGpu(c.gpu, a.Resource, b.Resource, &flags, nullptr, &supported);
        EXPECT_EQ(supported, c.answer);
        const auto calls = Only(c.gpu, "CheckDirectFlipSupport");
        ASSERT_EQ(calls.size(), c.asked);
        if (c.asked) {
            EXPECT_EQ(calls[0].Arg("dst"), a.Ids[c.gpu]);
            EXPECT_EQ(calls[0].Arg("src"), b.Ids[c.gpu]);
            EXPECT_EQ(calls[0].Arg("flags"), flags);
        }
    }
    // The narrowed mask was only a pretence: the resource has a driver handle on both GPUs, so the
    // full mask is restored before teardown.
    b.Resource->GpuMask = 0x3;
}

// Each argument has its own value, so a swapped or dropped one shows. Some values need more than
// 32 bits, such as 0x600000000, and would be cut if passed as a UINT.
TEST_F(Tiled10Test, UnnamedFunctionsCarryTheirArgumentsToTheirGpu) {
    for (const UINT workers : {0u, 2u}) {
        SCOPED_TRACE(workers ? "with workers" : "without workers");
        BuildGpus(2, workers, kLatest);
        const Made r = MakeOnBoth(1);
        simgpu::ClearLog();
        DeviceFunc164Args f164 = {r.Resource, 0x64};
        DeviceFunc165Args f165 = {1, 2, 3, 4, 5, 0x600000000ull};
        DeviceFunc175Args f175 = {r.Resource, 11, 2, 13, 0x1400000000ull};
        // An OnGpu call reaches only the GPU it names, so the test loops over both here, while 165
        // and 175 below go to GPU 1 alone.
        for (unsigned g = 0; g < 2; ++g) device_->DeviceFunc164OnGpu(g, &f164);
        device_->DeviceFunc165OnGpu(1, &f165);
        device_->DeviceFunc175OnGpu(1, &f175);
        Drain();
        for (unsigned g = 0; g < 2; ++g) {
            const auto calls = Only(g, "DeviceFunc164");
            ASSERT_EQ(calls.size(), 1u) << g;
            EXPECT_EQ(calls[0].Arg("resource"), r.Ids[g]);
            EXPECT_EQ(calls[0].Arg("a1"), 0x64u);
            EXPECT_EQ(calls[0].thread != Self(), workers != 0) << g;
        }
        const auto c165 = Only(1, "DeviceFunc165");
        ASSERT_EQ(c165.size(), 1u);
        EXPECT_EQ(c165[0].thread, Self()) << "the worker is paused, the call made here";
        const uint64_t expected165[] = {1, 2, 3, 4, 5, 0x600000000ull};
        for (size_t i = 0; i < 6; ++i) EXPECT_EQ(c165[0].Arg("a" + std::to_string(i + 1)), expected165[i]) << i;
        EXPECT_EQ(Only(0, "DeviceFunc165").size(), 0u);
        const auto c175 = Only(1, "DeviceFunc175");
        ASSERT_EQ(c175.size(), 1u);
        EXPECT_EQ(c175[0].Arg("resource"), r.Ids[1]);
        EXPECT_EQ(c175[0].Arg("a"), 11u);
        EXPECT_EQ(c175[0].Arg("output"), 2u);
        EXPECT_EQ(c175[0].Arg("b"), 13u);
        EXPECT_EQ(c175[0].Arg("c"), 0x1400000000ull);
        Release();
    }
}

// Follows one session through create, set and destroy, and matches the later calls to the creation
// by the id each GPU's driver logged.
TEST_F(Tiled10Test, AShaderCacheSessionHasABlockOnEachGpuUntilItIsDestroyed) {
    for (const UINT workers : {0u, 2u}) {
        SCOPED_TRACE(workers ? "with workers" : "without workers");
        BuildGpus(2, workers, kLatest);
        simgpu::ClearLog();
        auto* session = static_cast<ShaderCacheSession*>(PrivateHeapAlloc(sizeof(ShaderCacheSession)));
        ASSERT_NE(session, nullptr);
        // Both GpuBlocks must start as null, so that a block found after the creation was really
        // made by it.
        std::memset(session, 0, sizeof *session);
        session->Device = device_;
        const UINT64 runtimeValue = 0x77;
        // The session's creation reports success as 1, unlike the device calls in these tests that
        // return 0 for it.
        ASSERT_EQ(CreateShaderCacheSession10(session, &runtimeValue), 1u);
        uint64_t ids[2] = {};
        for (unsigned g = 0; g < 2; ++g) {
            ASSERT_NE(session->GpuBlocks[g], nullptr) << g;
            const auto created = Only(g, "CreateShaderCacheSession");
            ASSERT_EQ(created.size(), 1u) << g;
            ids[g] = created[0].Arg("session");
            device_->SetShaderCacheSessionOnGpu(g, session);
        }
        // Destroyed right after the set, with no Drain between. With workers both calls may still
        // be queued, so each GPU's destroy has to go through the queue too. The session is not
        // read after this line; the checks use the copied ids.
        DestroyShaderCacheSession10(session);
        Drain();
        for (unsigned g = 0; g < 2; ++g) {
            const auto set = Only(g, "SetShaderCacheSession");
            ASSERT_EQ(set.size(), 1u) << g;
            EXPECT_EQ(set[0].Arg("session"), ids[g]) << g;
            const auto destroyed = Only(g, "DestroyShaderCacheSession");
            ASSERT_EQ(destroyed.size(), 1u) << g;
            EXPECT_EQ(destroyed[0].Arg("session"), ids[g]) << g;
            EXPECT_EQ(destroyed[0].thread != Self(), workers != 0) << g;
        }
        Release();
    }
    // A GPU whose driver cannot make its block leaves the session without one there.
    BuildGpus(2, 0, kLatest);
    // The size query comes before the creation, so its failure on GPU 1 must leave the block null
    // and the driver's create function uncalled.
    simgpu::FailCall("CalcPrivateShaderCacheSessionSize", 0, 1, 1);
    ShaderCacheSession session = {};
    session.Device = device_;
    device_->CreateShaderCacheSessionOnGpu(1, &session);
    EXPECT_EQ(session.GpuBlocks[1], nullptr);
    EXPECT_EQ(Only(1, "CreateShaderCacheSession").size(), 0u);
}

// The entries that pick one GPU themselves: 165 by the adapter's mode, 175 by the output's
// display GPUs; the session is set on the adapter's GPUs only.
TEST_F(Tiled10Test, TheEntriesThatPickOneGpuPickItAsTheAdapterAndOutputsSay) {
    BuildGpus(2, 0, kLatest);
    const D3D10DDI_HDEVICE h = {device_};
    MgpuAdapter* adapter = device_->Adapter;
    struct Case165 {
        const char* name;
        UINT primary, migration, asymmetric, mode;
        unsigned gpu;
    };
    // The primary GPU is used unless migration is active, or the pair is asymmetric and the mode
    // is AFR; then it is GPU 0. The primary is 1 in every row, so falling back to GPU 0 is
    // visible.
    const Case165 cases165[] = {
        {"the primary GPU", 1, 0, 0, kModeAfr, 1},
        {"migration runs on GPU 0", 1, 1, 0, kModeAfr, 0},
        {"an asymmetric AFR pair runs on GPU 0", 1, 0, 1, kModeAfr, 0},
        {"an asymmetric pair in another mode keeps the primary", 1, 0, 1, kModeUndecided, 1},
    };
    // The cases write to the adapter the device is using, so its four fields are saved and put
    // back before the later parts run.
    const UINT kept[4] = {adapter->PrimaryGpu, adapter->AppMigrationActive, adapter->AsymmetricPair, adapter->Mode};
    for (const Case165& c : cases165) {
        SCOPED_TRACE(c.name);
        adapter->PrimaryGpu = c.primary;
        adapter->AppMigrationActive = c.migration;
        adapter->AsymmetricPair = c.asymmetric;
        adapter->Mode = c.mode;
        simgpu::ClearLog();
        DirectDdi10::DeviceFunc165(h, 1, 2, 3, 4, 5, 6);
        EXPECT_EQ(Only(c.gpu, "DeviceFunc165").size(), 1u);
        EXPECT_EQ(Only(1 - c.gpu, "DeviceFunc165").size(), 0u);
    }
    adapter->PrimaryGpu = kept[0];
    adapter->AppMigrationActive = kept[1];
    adapter->AsymmetricPair = kept[2];
    adapter->Mode = kept[3];

    // Output 3 is shown by GPUs 1 and 2, output 4 has a record without GPUs.
    HashTableDesc desc = {0, kHashKindIdentity, 4, 0, 4, 0, nullptr};
    // The device's own table is set aside for a private one, which is destroyed before the old
    // pointer returns.
    HashTable* kept175 = device_->OutputGpuMasks;
    device_->OutputGpuMasks = HashTableCreate(&desc);
    ASSERT_NE(device_->OutputGpuMasks, nullptr);
    DisplayGpuRecord shown = {};
    shown.GpuMask = 0x6;
    DisplayGpuRecord none = {};
    const UINT three = 3, four = 4;
    ASSERT_EQ(HashTableInsert(device_->OutputGpuMasks, &shown, &three), 0u);
    ASSERT_EQ(HashTableInsert(device_->OutputGpuMasks, &none, &four), 0u);
    struct Case175 {
        UINT output;
        unsigned gpu;
    };
    // Output 3 has mask 0x6, whose lowest set bit is 1, so GPU 1 is chosen. The value 0xFFFFFFFF,
    // output 4 with its empty mask and output 9 without a record all end on GPU 0.
    for (const Case175& c : {Case175{0xFFFFFFFFu, 0}, Case175{3, 1}, Case175{4, 0}, Case175{9, 0}}) {
        SCOPED_TRACE(testing::Message() << "output " << c.output);
        simgpu::ClearLog();
        EXPECT_EQ(DirectDdi10::DeviceFunc175(h, D3D10DDI_HRESOURCE{}, 1, c.output, 2, 3), S_OK);
        EXPECT_EQ(Only(c.gpu, "DeviceFunc175").size(), 1u);
        EXPECT_EQ(Only(1 - c.gpu, "DeviceFunc175").size(), 0u);
    }
    HashTableDestroy(device_->OutputGpuMasks);
    device_->OutputGpuMasks = kept175;

    // A session set while the adapter drives GPU 1 alone reaches GPU 1 alone, though it has a
    // block on both.
    auto* session = static_cast<ShaderCacheSession*>(PrivateHeapAlloc(sizeof(ShaderCacheSession)));
    ASSERT_NE(session, nullptr);
    std::memset(session, 0, sizeof *session);
    session->Device = device_;
    ASSERT_EQ(CreateShaderCacheSession10(session, nullptr), 1u);
    // The handle points to this memory, whose first pointer leads to the session; the destroy
    // entry must set that pointer to null.
    ShaderCacheSession* memory[2] = {session, nullptr};
    const UINT mask = adapter->GpuMask;
    // 0x2 has only GPU 1's bit. The creation ran with the usual mask, and that mask returns before
    // the destroy, so only the set is narrowed.
    adapter->GpuMask = 0x2;
    simgpu::ClearLog();
    DirectDdi10::SetShaderCacheSession(h, D3DWDDM2_3DDI_HSHADERCACHESESSION{memory});
    adapter->GpuMask = mask;
    EXPECT_EQ(Only(0, "SetShaderCacheSession").size(), 0u);
    EXPECT_EQ(Only(1, "SetShaderCacheSession").size(), 1u);
    DirectDdi10::DestroyShaderCacheSession(h, D3DWDDM2_3DDI_HSHADERCACHESESSION{memory});
    EXPECT_EQ(memory[0], nullptr);
}

}  // namespace
}  // namespace d3d10test
