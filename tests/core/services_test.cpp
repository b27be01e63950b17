// The device's services over the test flavour and the real cross-GPU service table: the
// status-display blit into each GPU's copy, the present private-data ring, the frame tables
// read through the platform's process-memory reads, the flush, the trims of staging sets and
// transferred allocations at the service's log, markers and acquire/release.
#include "core_fixture.h"
#include "test_resource.h"

#include "base/hash_table.h"
#include "base/heap.h"
#include "core/mgpu_allocation.h"
#include "core/mgpu_device_init.h"
#include "core/mgpu_device_services.h"
#include "core/mgpu_objects.h"
#include "core/xfer_engine.h"
#include "core/xfer_staging.h"
#include "policy/base_policy.h"
#include "policy/policy_kind.h"
#include "simgpu/simgpu.h"
#include "win32/failpoints.h"
#include "win32/machine.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace coretest {
namespace {

using namespace tdn;

constexpr INT kFormat = 42;  // four bytes per texel

// Each test starts with Make, or with a SetUp that calls it, because the device does not exist
// before then. Helpers hand out objects that TearDown later gives back.
class ServicesTest : public CoreFixture {
protected:
    // Builds the device first and then creates the policy on it. A failed ASSERT here leaves only
    // this helper, so the calling test still runs on.
    void Make(UINT gpus, UINT workers = 0) {
        DeviceOptions o;
        o.gpus = gpus;
        o.workers = workers;
        Build(o);
        device_->Policy = BasePolicy::Create(device_, PolicyKindAfr);
        ASSERT_NE(device_->Policy, nullptr);
    }
    // Everything made on the device goes before the base fixture tears down: resources first, then
    // the present ring, the cache and the policy. Fail points are cleared even when no device was
    // built.
    void TearDown() override {
        if (device_) {
            for (TestResource* r : made_) r->Destroy(device_);
            made_.clear();
            DestroyPresentDataRing(device_);
            HashTableDestroy(device_->HudBitmapCache);
            device_->HudBitmapCache = nullptr;
            MgpuPolicy::Destroy(device_->Policy);
            device_->Policy = nullptr;
        }
        tdnwin32::ClearFailPoints();
        CoreFixture::TearDown();
    }
    // Returns null when the resource cannot be made or initialised, so callers check before use.
    // Only an initialised resource joins made_, and TearDown destroys it; a test must not free it
    // itself.
    TestResource* Resource(UINT width, UINT height, UINT usage = kUsageDefault) {
        MgpuResourceDesc desc = Describe(3, kFormat, width, height, usage);
        TestResource* r = TestResource::Make(desc);
        EXPECT_NE(r, nullptr);
        if (!r || r->Init(device_, &desc, nullptr) != 0) return nullptr;
        made_.push_back(r);
        return r;
    }
    std::vector<BYTE> Bytes(MgpuResource* r, UINT gpu) { return device_->CopyBytes(r->CurrentAllocation->VendorHandles[gpu]); }
    // Returns whole log entries in call order, GPU number included. The prefix has to reach
    // through "OnGpu" to tell neighbours apart: "SetMarkerOnGpu" does not match
    // "SetMarkerModeOnGpu:0".
    std::vector<std::string> Named(const std::string& prefix) {
        std::vector<std::string> out;
        for (const std::string& c : device_->Calls()) {
            if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
        }
        return out;
    }
    // Only tests that blit a HUD bitmap need the cache. TearDown destroys the table and clears the
    // device's pointer to it.
    void UseCache() {
        HashTableDesc desc = {0, kHashKindIdentity, 8, 0, 9, 0, &ReleaseCachedResourceEntry};
        device_->HudBitmapCache = HashTableCreate(&desc);
        ASSERT_NE(device_->HudBitmapCache, nullptr);
    }

    std::vector<TestResource*> made_;
};

// A bitmap that writes its pattern into every GPU's copy of the resource it is given.
struct PatternBitmap final : MgpuHudBitmap {
    PatternBitmap(TestDevice* d, UINT w, UINT h, BYTE seed) : device(d), pattern(size_t(w) * h * 4) {
        Width = w, Height = h, Format = kFormat;
        // The byte value wraps at 256. A 2 x 3 bitmap with seed 50 holds 24 bytes, 50 to 73, so a
        // misplaced row or texel shows up in a comparison.
        for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = BYTE(seed + i);
    }
    // Counts every call and remembers the resource it was given, which lets a test tell a reused
    // resource from a new one. The copies are written through the TestDevice kept at construction.
    void Fill(MgpuDevice* d, MgpuResource* r) override {
        ++fills;
        filled = r;
        for (UINT g = 0; g < d->GpuCount(); ++g) device->WriteCopy(r->CurrentAllocation->VendorHandles[g], pattern);
    }
    TestDevice* device;
    std::vector<BYTE> pattern;
    UINT fills = 0;
    MgpuResource* filled = nullptr;
};

TEST_F(ServicesTest, TheHudBitmapLandsAtItsPointOnEachGpuAndItsResourceIsReused) {
    Make(3);
    UseCache();
    TestResource* target = Resource(8, 8);
    ASSERT_NE(target, nullptr);
    PatternBitmap bitmap(device_, 2, 3, 50);
    const UINT point[3] = {5, 4, 0};
    device_->BlitHudBitmap(&bitmap, target, 0, point);
    device_->BlitHudBitmap(&bitmap, target, 0, point);
    // The second blit finds the resource made by the first, yet the bitmap is filled again: one
    // resource, two fills.
    EXPECT_EQ(device_->InternalResourcesMade, 1u);
    EXPECT_EQ(bitmap.fills, 2u);

    std::vector<BYTE> expect(8 * 8 * 4, 0);
    // A bitmap row is 2 texels of 4 bytes, so 8 bytes. Row 0 lands at texel (5, 4) of the 8-wide
    // target, byte (4 * 8 + 5) * 4 = 148. The rest of the target must still be zero, so a write
    // outside the 2 x 3 area fails too.
    for (UINT y = 0; y < 3; ++y) std::copy_n(&bitmap.pattern[y * 8], 8, &expect[((4 + y) * 8 + 5) * 4]);
    for (UINT g = 0; g < 3; ++g) EXPECT_EQ(Bytes(target, g), expect) << g;
    // Two blits on three GPUs give six copies.
    EXPECT_EQ(Named("CopyResourceOnGpu").size(), 6u);

    // Another size makes a resource of its own.
    PatternBitmap wide(device_, 4, 1, 7);
    device_->BlitHudBitmap(&wide, target, 0, nullptr);
    EXPECT_EQ(device_->InternalResourcesMade, 2u);
    EXPECT_NE(wide.filled, bitmap.filled);

    // A resource that cannot be made draws nothing and caches nothing.
    device_->FailInternalResource = 1;
    // Drops the copies of the earlier blits, so that the empty check below speaks for this blit
    // alone.
    device_->ClearCalls();
    PatternBitmap tall(device_, 1, 5, 3);
    device_->BlitHudBitmap(&tall, target, 0, nullptr);
    EXPECT_EQ(tall.fills, 0u);
    EXPECT_TRUE(Named("CopyResourceOnGpu").empty());
    // The entries are those of the 2 x 3 and 4 x 1 bitmaps; the failed 1 x 5 one left none behind.
    EXPECT_EQ(device_->HudBitmapCache->Count, 2u);
}

TEST_F(ServicesTest, APresentCopyRunsOnItsOneGpu) {
    Make(3);
    TestResource* r = Resource(4, 4);
    ASSERT_NE(r, nullptr);
    device_->ClearCalls();
    device_->CopyForPresentOnGpu(2, r, 0);
    EXPECT_EQ(Named("CopyResourceOnGpu"), std::vector<std::string>{"CopyResourceOnGpu:2"});
    // The copy stays within one resource, so the request names it on both sides.
    EXPECT_EQ(device_->BlitRequest.Destination, r);
    EXPECT_EQ(device_->BlitRequest.Source, r);
}

TEST_F(ServicesTest, BlockCompressedLayoutsCountBlocksAndEveryElementHasAByte) {
    Make(1);
    // The box holds the near corner and then the far corner, the far one exclusive. The last four
    // fields are the layout expected for it.
    struct Case {
        INT format;
        UINT width;
        UINT box[6];
        UINT bytesPerElement, perRow, rows;
        UINT64 rowPitch;
    } cases[] = {
        {407, 16, {0, 0, 0, 16, 16, 1}, 16, 4, 4, 64},  // 128 bits per 4 x 4 block
        {407, 16, {1, 1, 0, 15, 15, 1}, 16, 4, 4, 64},  // partial blocks count whole
        {402, 4, {0, 0, 0, 4, 1, 1}, 1, 4, 1, 4},
        {118, 4, {0, 0, 0, 4, 1, 1}, 1, 4, 1, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        MgpuResourceDesc desc = Describe(3, c.format, c.width, c.width);
        TestResource* r = TestResource::Make(desc);
        ASSERT_NE(r, nullptr);
        // The resource is never initialised, so its description is set by hand; the layout is
        // worked out without an allocation behind it.
        r->Desc = desc;
        SubresourceLayout layout = {r, 0, reinterpret_cast<const SubresourceBox*>(c.box)};
        // For the box from 1 to 15 the touched blocks are 0 to 3 in both directions: 4 elements
        // per row, 4 rows, and 4 * 16 = 64 bytes of pitch, the same as for the full 16 x 16 box.
        // The one-byte formats give 4 elements and a pitch of 4.
        EXPECT_TRUE(ComputeSubresourceLayout(&layout));
        EXPECT_EQ(layout.BytesPerElement, c.bytesPerElement);
        EXPECT_EQ(layout.ElementsPerRow, c.perRow);
        EXPECT_EQ(layout.Rows, c.rows);
        EXPECT_EQ(layout.RowPitch, c.rowPitch);
        // This resource is not in made_, so it is deleted here. The checks above are EXPECTs,
        // which do not return early, so a mismatch still gets this far.
        r->DeletingDestructor(1);
    }
}

// Records begin with their u32 size and a serial.
void* Record(UINT serial) {
    // Sixteen bytes hold four words, of which only the size and the serial are written. The result
    // is null when the allocation fails.
    auto* p = static_cast<UINT*>(AllocAligned(16));
    if (p) p[0] = 16, p[1] = serial;
    return p;
}

TEST_F(ServicesTest, SeventeenPresentRecordsKeepTheNewestSixteenInOrder) {
    Make(2);
    // The ring keeps sixteen records, so queueing the seventeenth pushes out the oldest, serial 1,
    // and leaves 2 to 17.
    for (UINT i = 1; i <= 17; ++i) device_->QueuePresentPrivateData(Record(i));
    std::vector<UINT> popped;
    // A null answer ends the drain. A popped record belongs to the caller, who frees it.
    while (void* p = device_->PopPresentPrivateData()) {
        popped.push_back(static_cast<UINT*>(p)[1]);
        FreeAlignedBlock(p);
    }
    std::vector<UINT> expect;
    for (UINT i = 2; i <= 17; ++i) expect.push_back(i);
    EXPECT_EQ(popped, expect);
    // What is still queued at teardown goes with the ring (the leak check sees it).
    for (UINT i = 0; i < 3; ++i) device_->QueuePresentPrivateData(Record(i));
    device_->QueuePresentPrivateData(nullptr);
    // The null record takes a place like the others: three records and one null make four.
    EXPECT_EQ(device_->PresentDataRing->Count, 4u);
}

// A frame table: a 64-byte header whose second u32 is the count, then 64-byte entries.
std::vector<BYTE> FrameTable(const std::vector<std::vector<UINT>>& entries) {
    // The zero fill pads entries shorter than 64 bytes. Two entries make 64 + 2 * 64 = 192 bytes.
    std::vector<BYTE> t(kFrameTableHeaderBytes + entries.size() * kFrameTableEntryBytes, 0);
    const UINT count = UINT(entries.size());
    std::memcpy(&t[4], &count, 4);
    for (size_t i = 0; i < entries.size(); ++i) {
        // An entry may have at most 16 words; a longer one would run into the next entry or past
        // the end of the table.
        std::memcpy(&t[kFrameTableHeaderBytes + i * kFrameTableEntryBytes], entries[i].data(), entries[i].size() * 4);
    }
    return t;
}

TEST_F(ServicesTest, FrameTableFlagsComeFromTheEntryAndAnEntryOutsideLeavesThemAlone) {
    Make(2);
    // The low word is 7 and the high word 5, so entry 0 of the first table matches. Entry 1
    // differs in the high word alone and must not match.
    device_->FrameTables.FrameKey = 0x500000007ull;
    // {key low, key high, flags}
    std::vector<BYTE> first = FrameTable({{7, 5, 0x5}, {7, 6, 0x2}});
    device_->FrameTables.Tables[0] = first.data();
    // Bit 0 tells whether the key matched and the entry's flags sit one bit higher: 0x5 becomes
    // 0xA and 0x2 becomes 0x4. Bits 4 to 7 of the caller's value survive. An index equal to the
    // count, or the largest UINT, answers 1 and changes nothing.
    struct Case {
        UINT n;
        UINT result;
        UINT flags;
    } cases[] = {{0, 0, 0xF0u | 0x1 | 0xA}, {1, 0, 0xF0u | 0x4}, {2, 1, 0xFF}, {0xFFFFFFFFu, 1, 0xFF}};
    for (const Case& c : cases) {
        // Starting with all eight bits set shows which ones the call clears and which it keeps.
        UINT flags = 0xFF;
        EXPECT_EQ(device_->GetFrameTableFlags(c.n, &flags), c.result) << c.n;
        EXPECT_EQ(flags, c.flags) << c.n;
    }
    // {word, second word}: bits 0-5 and bit 7 of the word become flag bits 0-6.
    std::vector<BYTE> second = FrameTable({{0xBF, 0}, {0x41, 1}});
    device_->FrameTables.Tables[1] = second.data();
    // Bit 8 lies outside the seven loaded bits and has to survive both loads. 0xBF has bits 0 to 5
    // and 7 set, giving 0x7F; 0x41 has bits 0 and 6, and bit 6 is not taken, giving 0x01. The
    // second load replaces the bits of the first instead of adding to them.
    device_->FrameTables.FrameFlags = 0x100;
    EXPECT_EQ(device_->LoadFrameTableFlags(0), 0u);
    EXPECT_EQ(device_->FrameTables.FrameFlags, 0x100u | 0x7F);
    EXPECT_EQ(device_->FrameTables.FrameWord, 0u);
    EXPECT_EQ(device_->LoadFrameTableFlags(1), 0u);
    EXPECT_EQ(device_->FrameTables.FrameFlags, 0x100u | 0x01);
    EXPECT_EQ(device_->FrameTables.FrameWord, 1u);
    EXPECT_EQ(device_->LoadFrameTableFlags(2), 1u);
    // An index beyond the count is refused, but the table itself stays in place, unlike after a
    // failed read.
    EXPECT_EQ(device_->FrameTables.Tables[1], second.data());
    // The tables point into vectors local to this test, so the device must let go of them before
    // they are destroyed.
    device_->FrameTables = {};
}

// Counts from the last ClearReachedPoints; a point that was not reached since then is not in the
// list and gives 0.
unsigned ProcessReads() {
    for (const auto& [point, calls] : tdnwin32::ReachedPoints()) {
        if (point == "win32:ReadProcessMemory") return calls;
    }
    return 0;
}

TEST_F(ServicesTest, AnUnreadableFrameTableIsDroppedOnce) {
    Make(2);
    struct Case {
        const char* name;
        bool revoke;
    } cases[] = {{"memory taken back", true}, {"read fails", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* block = tdnwin32::AllocateSharedBlock(4096);
        ASSERT_NE(block, nullptr);
        std::vector<BYTE> t = FrameTable({{1, 0, 1}});
        std::memcpy(block, t.data(), t.size());
        device_->FrameTables.Tables[0] = block;
        // Both slots share one block, so one revoke makes both tables unreadable.
        device_->FrameTables.Tables[1] = block;
        if (c.revoke) {
            tdnwin32::RevokeSharedBlock(block);
        } else {
            // Two failures are armed because two reads follow, one by each of the flag calls.
            ASSERT_TRUE(tdnwin32::FailPoint("win32:ReadProcessMemory", 0, 2));
        }
        UINT flags = 0x30;
        EXPECT_EQ(device_->GetFrameTableFlags(0, &flags), 1u);
        EXPECT_EQ(flags, 0x30u);
        EXPECT_EQ(device_->LoadFrameTableFlags(0), 1u);
        EXPECT_EQ(device_->FrameTables.Tables[0], nullptr);
        EXPECT_EQ(device_->FrameTables.Tables[1], nullptr);
        // Dropped: not read again.
        tdnwin32::ClearFailPoints();
        // With the fail point gone a read could succeed again, so the answers of 1 below come from
        // the emptied slots. Clearing the counts makes ProcessReads cover only these two calls.
        tdnwin32::ClearReachedPoints();
        EXPECT_EQ(device_->GetFrameTableFlags(0, &flags), 1u);
        EXPECT_EQ(device_->LoadFrameTableFlags(0), 1u);
        EXPECT_EQ(ProcessReads(), 0u);
    }
}

TEST_F(ServicesTest, FlushReachesTheActiveGpusOrThePolicysOwnAndReleasesQueuedRenames) {
    Make(3);
    device_->ActiveGpuMask = 0x5;
    // GPU 1 is outside the active mask 0x5, so the two ways of choosing GPUs cannot be mistaken
    // for each other.
    device_->Policy->SetCurrentGpu(1);
    device_->ClearCalls();
    EXPECT_EQ(device_->Flush(0, 1), 1u);
    EXPECT_EQ(Named("FlushOnGpu"), (std::vector<std::string>{"FlushOnGpu:0:1", "FlushOnGpu:2:1"}));
    device_->ClearCalls();
    // The policy's GPU is flushed although the active mask leaves it out.
    EXPECT_EQ(device_->Flush(kFlushPolicyMask, 5), 1u);
    EXPECT_EQ(Named("FlushOnGpu"), std::vector<std::string>{"FlushOnGpu:1:5"});
    device_->ActiveGpuMask = 0;
    EXPECT_EQ(device_->Flush(0, 1), 0u);

    // Mode bit 1: a registered resource's queued renames are released in ring order.
    device_->ResourceRegistry = MgpuRegistry::Create();
    ASSERT_NE(device_->ResourceRegistry, nullptr);
    TestResource* r = Resource(4, 4);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(r->RenameRing.Init(4));
    r->RenameMode = kRenameRing;
    for (UINT i = 0; i < 3; ++i) ASSERT_TRUE(r->RenameRing.Push(r->CreateAllocation(device_)));
    // The allocations were pushed straight into the ring, so the count of created renames is set
    // to agree with it.
    r->RenamesCreated = 3;
    ASSERT_EQ(MgpuRegistry::Insert(device_->ResourceRegistry, r), 0u);
    // Mode 1 has bit 1 clear and leaves the three renames queued; mode 2 releases them. The active
    // mask is still 0 here, so the release does not depend on a GPU being flushed.
    device_->Flush(0, 1);
    EXPECT_EQ(r->RenameRing.Count, 3u);
    device_->Flush(0, 2);
    EXPECT_EQ(r->RenameRing.Count, 0u);
    EXPECT_EQ(r->Released, 3u);
    EXPECT_EQ(r->RenamesCreated, 0u);
    // The resource leaves the registry before the registry is destroyed, and TearDown destroys the
    // resource only after that.
    MgpuRegistry::Remove(device_->ResourceRegistry, r);
    MgpuRegistry::Destroy(device_->ResourceRegistry);
    device_->ResourceRegistry = nullptr;
}

TEST_F(ServicesTest, MarkersStopAtTheFirstFailingGpuAndAnEmptyAdapterAnswersOne) {
    Make(3);
    device_->FailServiceOnGpu = 1;
    device_->ClearCalls();
    EXPECT_EQ(device_->SetMarker(), 1u);
    EXPECT_EQ(Named("SetMarkerOnGpu"), (std::vector<std::string>{"SetMarkerOnGpu:0", "SetMarkerOnGpu:1"}));
    // No GPU has this number, which turns the failure off again, so all three are reached.
    device_->FailServiceOnGpu = 0xFFFFFFFFu;
    EXPECT_EQ(device_->SetMarkerMode(1, 0), 0u);
    EXPECT_EQ(Named("SetMarkerModeOnGpu").size(), 3u);
    const UINT mask = adapter_->GpuMask;
    adapter_->GpuMask = 0;
    device_->ClearCalls();
    EXPECT_EQ(device_->SetMarker(), 1u);
    EXPECT_EQ(device_->SetMarkerMode(1, 0), 1u);
    EXPECT_TRUE(device_->Calls().empty());
    adapter_->GpuMask = mask;

    // Acquire and release run on the policy's current GPU alone.
    device_->Policy->SetCurrentGpu(2);
    device_->AcquireResource(nullptr, 7);
    device_->ReleaseResource(nullptr, 7);
    // The log was empty after the calls on the empty adapter, so the whole log can be compared:
    // one call each, both on GPU 2.
    EXPECT_EQ(device_->Calls(), (std::vector<std::string>{"AcquireResourceOnGpu:2", "ReleaseResourceOnGpu:2"}));
}

// Trims at the cross-GPU service's log: the staging sets of the engine's rings and the
// transferred allocations' mappings.
class TrimTest : public ServicesTest {
protected:
    // Frame 1000 is the present: stamps of 0 count as stale, 999 and 1000 as recent. Tests of this
    // class must not call Make again.
    void SetUp() override {
        Make(2, 2);
        device_->FrameCounter = 1000;
        // Unlike the HUD cache, both tables have no release callback, because their entries belong
        // to the fixture.
        HashTableDesc rings = {0, kHashKindLookup2, sizeof(StagingRingKey), 0, 4, 0, nullptr};
        HashTableDesc allocations = {0, kHashKindIdentity, 8, 0, 4, 0, nullptr};
        engine_.Device = device_;
        engine_.StagingRings = HashTableCreate(&rings);
        device_->TransferredAllocations = HashTableCreate(&allocations);
        ASSERT_TRUE(engine_.StagingRings && device_->TransferredAllocations);
        device_->XferEngine = &engine_;
        for (UINT g = 0; g < 2; ++g) qopHandles_[g] = {g, g, 0x77 + g, 0};
    }
    void TearDown() override {
        if (device_) {
            // Work queued on the workers has to finish before the tables and handles it may use
            // are taken away.
            device_->Qop->Drain();
            device_->XferEngine = nullptr;
            HashTableDestroy(engine_.StagingRings);
            HashTableDestroy(device_->TransferredAllocations);
            device_->TransferredAllocations = nullptr;
            for (XferStagingSet& s : sets_) s = {};
            for (MgpuAllocation* a : allocations_) {
                // The handles point into qopHandles_, a member of the fixture, so they are cleared
                // before the allocation is deleted.
                for (auto& row : a->QopHandles) std::fill(std::begin(row), std::end(row), nullptr);
                a->DeletingDestructor(1);
            }
        }
        ServicesTest::TearDown();
    }
    // A staging set last used at `frame`, mapped on GPU 0.
    void AddSet(UINT index, UINT frame) {
        XferStagingSet& s = sets_[index];
        s.Device = device_;
        s.Mappings[0] = &qopHandles_[0];
        s.FrameStamp = frame;
        ring_.Sets[index] = &s;
        // Both sets share one ring under the all-zero key, so the ring is inserted only for the
        // first set.
        StagingRingKey key = {};
        if (!HashTableFind(engine_.StagingRings, &key)) HashTableInsert(engine_.StagingRings, &ring_, &key);
    }
    // A transferred allocation of `subresources` last transferred at `frame`, with the own
    // handles and registered layouts of GPUs 0 and 1.
    MgpuAllocation* AddAllocation(UINT subresources, UINT frame) {
        MgpuAllocation* a = TestAllocation::Make();
        allocations_.push_back(a);
        a->SubresourceCount = subresources;
        a->LastTransferFrame = frame;
        for (UINT g = 0; g < 2; ++g) {
            a->QopHandles[g][g] = &qopHandles_[g];
            a->LayoutRegistered[g] = 1;
            // A value other than zero lets a test see that a trim has cleared it.
            a->LayoutWords[g] = 9;
        }
        device_->RegisterTransferredAllocation(a);
        return a;
    }
    // Drains first so that calls made by the workers are counted. The count runs on through the
    // test, so callers compare it with an earlier reading.
    unsigned Residency(int gpu) {
        device_->Qop->Drain();
        return DriverCalls("QopSlot33", gpu);
    }

    XferEngine engine_ = {};
    StagingRing ring_ = {};
    XferStagingSet sets_[2] = {};
    QopHandleRecord qopHandles_[2] = {};
    std::vector<MgpuAllocation*> allocations_;
};

TEST_F(TrimTest, NormalAndAggressiveTrimsAgeOnlyStaleSetsOnce) {
    AddSet(0, 0);    // stale
    AddSet(1, 999);  // recent
    // Flags 0 leave the staging sets alone, while 1 and 4 each give back the one stale set.
    struct Case {
        UINT flags;
        unsigned calls;
    } cases[] = {{0, 0}, {1, 1}, {4, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        // A set already marked would be skipped, so every case starts with the marks cleared.
        for (XferStagingSet& s : sets_) s.LayoutPending = 0;
        const unsigned before = Residency(0);
        EXPECT_EQ(device_->TrimResidencySet(c.flags), 0u);
        EXPECT_EQ(Residency(0) - before, c.calls);
        EXPECT_EQ(sets_[0].LayoutPending, c.calls);
        EXPECT_EQ(sets_[1].LayoutPending, 0u);
        // A trimmed set is not trimmed again.
        device_->TrimResidencySet(c.flags);
        EXPECT_EQ(Residency(0) - before, c.calls);
    }
    // Three cases, two trims each, two GPUs: twelve calls. The per-GPU trim is thus also sent with
    // flags 0.
    EXPECT_EQ(Named("TrimResidencySetOnGpu").size(), 6u * 2);
}

TEST_F(TrimTest, StaleMappingsAreGivenBackAndAFailedGpuIsAskedAgainForTheNextSubresource) {
    MgpuAllocation* stale = AddAllocation(3, 0);
    MgpuAllocation* recent = AddAllocation(3, 1000);
    // Arms a single failure on GPU 1, which the first case uses up.
    ASSERT_TRUE(tdnwin32::FailPoint("gpu:QopSlot33", 0, 1, 1));
    struct Case {
        UINT flags;
        // In the first case subresource 0 fails and subresource 1 succeeds, which clears the
        // registration, so subresource 2 asks nothing. In the second case the first call already
        // succeeds.
        unsigned gpu1Calls;  // the failed call, then the next subresource's
    } cases[] = {{4, 2}, {1, 1}};
    for (const Case& c : cases) {
        const UINT flags = c.flags;
        SCOPED_TRACE(flags);
        for (UINT g = 0; g < 2; ++g) stale->LayoutRegistered[g] = recent->LayoutRegistered[g] = 1;
        const unsigned g0 = Residency(0), g1 = Residency(1);
        TrimStaleQopMappings(device_, flags);
        // One call serves all three subresources, since the first success clears GPU 0's
        // registration.
        EXPECT_EQ(Residency(0) - g0, 1u);
        EXPECT_EQ(stale->LayoutRegistered[0], 0u);
        EXPECT_EQ(stale->LayoutWords[0], 0u);
        EXPECT_EQ(stale->LayoutRegistered[1], 0u);
        EXPECT_EQ(recent->LayoutRegistered[0], 1u);
        EXPECT_EQ(recent->LayoutRegistered[1], 1u);
        EXPECT_EQ(Residency(1) - g1, c.gpu1Calls);
    }
    // Other flags trim nothing.
    stale->LayoutRegistered[0] = 1;
    const unsigned before = Residency(0);
    TrimStaleQopMappings(device_, 2);
    EXPECT_EQ(Residency(0), before);
}

TEST_F(TrimTest, TheFirstFailingGpuTrimIsTheResult) {
    device_->FailServiceOnGpu = 1;
    device_->ClearCalls();
    EXPECT_EQ(device_->TrimResidencySet(1), 1u);
    // GPU 0 succeeds and GPU 1, the last of the two, fails, so both were asked.
    EXPECT_EQ(Named("TrimResidencySetOnGpu").size(), 2u);
}

}  // namespace
}  // namespace coretest
