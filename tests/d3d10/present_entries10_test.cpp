// The calling-thread present, blit and DXGI entries over two simulated GPUs: the records they
// hand the policy (a double that keeps them), the frames they count and the recycle cache they
// sweep, the frame-interval cap, the per-GPU residency, priorities, offers and reclaims, and the
// video sub-object.
#include "seeded_resources10.h"

#include "base/hash_table.h"
#include "base/heap.h"
#include "core/mgpu_device_init.h"
#include "core/mgpu_resource.h"
#include "core/overlay_present_records.h"
#include "ddi10/direct_ddi10.h"
#include "settings/mgpu_settings.h"
#include "win32/failpoints.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <deque>
#include <vector>

namespace d3d10test {
namespace {

using namespace tdn;

// The base policy, keeping what the entries handed it.
class RecordingPolicy final : public BasePolicy {
public:
    explicit RecordingPolicy(MgpuDevice* device) : BasePolicy(device) {}

    // Surfaces and DstRect in the record are pointers into the caller's memory, so what they point
    // at is copied while the call runs. Once the entry has returned, tests read Surfaces and Rect
    // from the copies and use the raw pointers in Record for null checks alone.
    struct Shown {
        PresentRecord Record;
        std::vector<PresentSurface> Surfaces;
        std::array<UINT, 4> Rect;
    };
    // Region and the two boxes are copied for the same reason: Copy.Region and the box pointers
    // inside it are borrowed for the length of the call. Each box holds six words in the order
    // left, top, front, right, bottom, back.
    struct Copied {
        MgpuCopyRecord Copy;
        MgpuCopyRegion Region;
        std::array<UINT, 6> DestinationBox, SourceBox;
    };

    // Keeps the record and returns 0 without going on to the base policy. Rect stays all zero when
    // the record has no destination rectangle, so a test has to check Record.DstRect to tell that
    // apart from a real rectangle of zeros.
    UINT Present(PresentRecord* r) override {
        Shown s = {*r, {}, {}};
        if (r->Surfaces) s.Surfaces.assign(r->Surfaces, r->Surfaces + r->SurfaceCount);
        if (r->DstRect) std::memcpy(s.Rect.data(), r->DstRect, sizeof s.Rect);
        Presents.push_back(s);
        return 0;
    }
    // Builds one vector from the pointer range, so a request with Count 0 still adds an entry, an
    // empty one. Tests rely on that to tell "called with nothing" from "not called".
    void RotateResourceIdentities(RotateRequest* q) override {
        Rotations.emplace_back(q->Resources, q->Resources + q->Count);
    }
    void ResolveSubresource(ResolveRequest* q) override { Resolves.push_back(*q); }
    // Records first and then forwards to the base policy, which carries the copy on to the GPU
    // drivers. Region and both of its box pointers are read without a null check, so a copy record
    // must have all three set.
    void CopyResource(const MgpuCopyRecord* copy) override {
        Copied c = {*copy, *copy->Region, {}, {}};
        std::memcpy(c.DestinationBox.data(), copy->Region->DestinationBox, sizeof c.DestinationBox);
        std::memcpy(c.SourceBox.data(), copy->Region->SourceBox, sizeof c.SourceBox);
        Copies.push_back(c);
        BasePolicy::CopyResource(copy);
    }
    // The base classification runs first, and the recycle bit is added on top of its answer. The
    // flag is read at classification time, so a test sets Recycle before it makes the resources
    // that should go to the cache.
    void ClassifyResource(const MgpuResourceDesc* desc, ResourcePolicyRecord* record) override {
        BasePolicy::ClassifyResource(desc, record);
        if (Recycle) record->PolicyWords[1] |= kSyncRecycle;
    }

    // The overlay records, with their planes and attributes as the policy saw them.
    struct Overlaid {
        OverlayPresentRecord Record;
        std::vector<OverlayPlane> Planes;
        std::vector<OverlayPlaneAttributes> Attributes;
    };
    // Walks the planes only when the list is present. A plane without attributes gets a zeroed
    // entry, which keeps Attributes[i] paired with Planes[i].
    UINT PresentMultiplaneOverlay(OverlayPresentRecord* r) override {
        Overlaid o = {*r, {}, {}};
        for (UINT i = 0; r->Planes && i < r->PlaneCount; ++i) {
            o.Planes.push_back(r->Planes[i]);
            o.Attributes.push_back(r->Planes[i].Attributes ? *r->Planes[i].Attributes : OverlayPlaneAttributes{});
        }
        Overlays.push_back(o);
        return 0;
    }
    // Gives the same count for whichever resource is asked about. A test can choose a number that
    // differs from the two simulated GPUs and so prove that the value it sees came from the
    // policy.
    UINT GetResourceGpuCount(MgpuResource*) override { return GpuCount; }

    // Off by default, so a released resource is not marked for the recycle cache unless a test
    // turns this on.
    bool Recycle = false;
    UINT GpuCount = 1;
    std::vector<Overlaid> Overlays;
    std::vector<Shown> Presents;
    std::vector<std::vector<MgpuResource*>> Rotations;
    std::vector<ResolveRequest> Resolves;
    std::vector<Copied> Copies;
};

// GpuDxgiFuncs is indexed as an array of pointers, so the member's byte offset is divided by the
// pointer size to give its slot.
constexpr UINT kDxgiResidency = UINT(offsetof(DXGI1_3_DDI_BASE_FUNCTIONS, pfnQueryResourceResidency) / sizeof(void*));

// GPU 1's residency answers: the status, or a failure for the resource of the n-th call.
struct ResidencyDouble {
    static inline DXGI_DDI_RESIDENCY Status = DXGI_DDI_RESIDENCY_FULLY_RESIDENT;
    // A zero-based call number. Calls starts at 0 and counts up, so -1 matches no call and turns
    // the failure off. This state is static and outlives a test case, so all three fields are set
    // again before each use.
    static inline int FailCall = -1;
    static inline int Calls = 0;
    static HRESULT APIENTRY Answer(DXGI_DDI_ARG_QUERYRESOURCERESIDENCY* a) {
        // Compares the count before the increment: with FailCall at 1, the first call sees 0 and
        // succeeds, and the second sees 1 and fails. Calls goes up even for the failing call.
        if (Calls++ == FailCall) return E_OUTOFMEMORY;
        // Accepts one resource per call with its status cleared to 0. An entry that passed the
        // whole list, or left an old value in the status word, would get E_INVALIDARG here and
        // fail the test.
        if (a->Resources != 1 || !a->pStatus || *a->pStatus != 0) return E_INVALIDARG;
        *a->pStatus = Status;
        return S_OK;
    }
};

// The GPUs' shared-resource resolve: the resources each was handed.
struct ResolveSharedDouble {
    // Both GPUs share this list, so its order is the order in which the GPUs were called. Clear it
    // before use, since it is static and keeps what an earlier test added.
    static inline std::vector<DXGI_DDI_HRESOURCE> Resources;
    static HRESULT APIENTRY Answer(DXGI_DDI_ARG_RESOLVESHAREDRESOURCE* a) {
        Resources.push_back(a->hResource);
        return S_OK;
    }
};
constexpr UINT kDxgiResolveShared = UINT(offsetof(DXGI1_3_DDI_BASE_FUNCTIONS, pfnResolveSharedResource) / sizeof(void*));

// The runtime's escape: the present check packet (340 bytes) answered as the kernel driver asks
// for synchronous presents (words 71 and 72).
struct EscapeDouble {
    static inline int Checks = 0;
    // Escapes of other sizes get S_OK with their data untouched, so the device's remaining escape
    // traffic goes through without being counted in Checks.
    static HRESULT APIENTRY Answer(HANDLE, const D3DDDICB_ESCAPE* e) {
        if (e->PrivateDriverDataSize == 340) {
            ++Checks;
            const UINT asks[2] = {1, 5};
            // Word 71 begins at byte 71 * 4 = 284. The two words end at byte 292, inside the 340
            // bytes matched above.
            std::memcpy(static_cast<BYTE*>(e->pPrivateDriverData) + 71 * 4, asks, sizeof asks);
        }
        return S_OK;
    }
};

// Runs the entries on a device with two simulated GPUs, a recording policy and an allocation cache
// of its own. The cache lives in the fixture rather than the device, so it has to be detached from
// the device before it is destroyed.
class PresentEntriesTest : public SeededResourceFixture {
protected:
    // BuildGpus comes before the lines that use device_. The base fixture's policy is deleted and
    // replaced, and policy_ and recording_ then name the same object, the second with the derived
    // type. The log is cleared last so that a test counts its own driver calls and none from the
    // setup.
    void SetUp() override {
        SeededResourceFixture::SetUp();
        BuildGpus(2, 0);
        device_->Adapter->GpuSlotCount = 2;
        delete policy_;
        policy_ = recording_ = new RecordingPolicy(device_);
        device_->Policy = policy_;
        registry_.Table = HashTableCreate(&kCacheDesc);
        ASSERT_NE(registry_.Table, nullptr);
        InitializeCriticalSection(&registry_.Lock);
        device_->AllocationRegistry = &registry_;
        simgpu::ClearLog();
    }
    // The order matters. Fail points go first so that cleanup cannot trip over one. Resources are
    // destroyed before the sweep, because some may land in the cache, and the sweep needs the
    // registry still attached to the device. Only then is the registry detached and its table and
    // lock destroyed, before the base fixture takes down the rest.
    void TearDown() override {
        tdnwin32::ClearFailPoints();
        if (device_) {
            Drain();
            for (MgpuResource10* r : made_) r->Destroy(device_);
            made_.clear();
            SweepAllocationCache(device_);
            device_->AllocationRegistry = nullptr;
            // The seam is a local view over the device's limiter fields: releasing through it
            // clears the event and timer held by the device itself. This covers tests that armed
            // the timer and ended without releasing it.
            TarsoDeviceState seam = LimiterSeam(device_);
            ReleaseFrameInterval(&seam);
        }
        HashTableDestroy(registry_.Table);
        DeleteCriticalSection(&registry_.Lock);
        SeededResourceFixture::TearDown();
    }

    // The runtime's handle of an object: memory holding its address.
    DXGI_DDI_HRESOURCE Handle(MgpuResource* r) {
        // A deque keeps references to its elements valid when more are pushed at the end. With a
        // vector, a later Handle call could move the slots and leave earlier handles dangling.
        // Handle(nullptr) is a real handle whose slot holds null, which is a different input from
        // the handle value 0.
        handles_.push_back(r);
        return reinterpret_cast<DXGI_DDI_HRESOURCE>(&handles_.back());
    }
    DXGI_DDI_HDEVICE Dev() { return reinterpret_cast<DXGI_DDI_HDEVICE>(device_); }
    void SetWord(UINT word, UINT value) { device_->Adapter->Settings->SetWord(word, value, SettingSource::Registry); }

    // Fills the member present_ rather than a local, so a test can compare the RuntimeArgs in the
    // policy's record with &present_ after the call. A null surface or destination becomes handle
    // 0, not a handle to a null slot.
    HRESULT PresentOf(MgpuResource* surface, MgpuResource* destination, UINT flags, DXGI_DDI_FLIP_INTERVAL_TYPE flip) {
        present_ = {};
        present_.hDevice = Dev();
        present_.hSurfaceToPresent = surface ? Handle(surface) : 0;
        present_.SrcSubResourceIndex = 0;
        present_.hDstResource = destination ? Handle(destination) : 0;
        present_.Flags.Value = flags;
        present_.FlipInterval = flip;
        return DirectDdi10::Present(&present_);
    }
    // A template because the Blt and Blt1 arguments are separate types that share these field
    // names. The destination rectangle is 2 wide and 3 high, from (1,1) to (3,4). The source
    // rectangle exists only in Blt1 and is left to the caller.
    template <typename Args>
    void FillBlt(Args& a, MgpuResource* destination, MgpuResource* source, UINT flags) {
        a.hDevice = Dev();
        a.hDstResource = destination ? Handle(destination) : 0;
        a.DstSubresource = 0;
        a.DstLeft = 1;
        a.DstTop = 1;
        a.DstRight = 3;
        a.DstBottom = 4;
        a.hSrcResource = source ? Handle(source) : 0;
        a.SrcSubresource = 0;
        a.Flags.Value = flags;
    }
    // Reads the table's count directly, without taking the registry's lock. The tests call the
    // entries on their own thread and read the count between calls.
    size_t CacheCount() const { return registry_.Table->Count; }

    static constexpr HashTableDesc kCacheDesc = {0, kHashKindLookup2, 88, 0, 9, 0, nullptr};
    RecordingPolicy* recording_ = nullptr;
    MgpuAllocationCache registry_ = {};
    std::deque<MgpuResource*> handles_;
    // Kept as a member so that its address is still good when a test checks the recorded
    // RuntimeArgs.
    DXGI_DDI_ARG_PRESENT present_ = {};
};

// Each row makes one present and checks the whole record. A rotation needs all of these at once: a
// surface with the rotating bit, no destination, and the blit flag rather than the flip flag. The
// second, third and fourth rows each break one of those conditions.
TEST_F(PresentEntriesTest, PresentHandsOneRecordAndRotatesOnlyAWindowedRotatingSurface) {
    struct Case {
        const char* name;
        bool surface, destination, rotating;
        UINT flags;
        DXGI_DDI_FLIP_INTERVAL_TYPE flip;
        // In these rows kind follows the flip interval: IMMEDIATE gives 1, while ONE and TWO give
        // 2. recordFlags keeps the low two bits of the flags, so 2 | 4 | 8 = 14 arrives as 2 with
        // the stereo bits dropped.
        UINT kind, recordFlags;
        bool rotates;
    };
    const Case cases[] = {
        {"windowed, rotating surface", true, false, true, 1, DXGI_DDI_FLIP_INTERVAL_IMMEDIATE, 1, 1, true},
        {"windowed, plain surface", true, false, false, 1, DXGI_DDI_FLIP_INTERVAL_IMMEDIATE, 1, 1, false},
        {"to a destination", true, true, true, 1, DXGI_DDI_FLIP_INTERVAL_ONE, 2, 1, false},
        {"flip with stereo bits", true, false, true, 2 | 4 | 8, DXGI_DDI_FLIP_INTERVAL_TWO, 2, 2, false},
        {"no surface", false, false, false, 1, DXGI_DDI_FLIP_INTERVAL_IMMEDIATE, 1, 1, false},
        {"no surface to a destination", false, true, false, 2, DXGI_DDI_FLIP_INTERVAL_ONE, 2, 2, false},
    };
    // A running expectation, raised by one at the end of each row. The rows without a surface
    // count as frames too.
    UINT frames = device_->FrameCounter;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recording_->Presents.clear();
        recording_->Rotations.clear();
        MgpuResource10* surface = c.surface ? Make(1) : nullptr;
        MgpuResource10* destination = c.destination ? Make(2) : nullptr;
        // The bit is set on the finished resource, which works because the entry looks at Desc at
        // present time.
        if (surface && c.rotating) surface->Desc.PropertyFlags |= 0x8000000;
        ASSERT_EQ(PresentOf(surface, destination, c.flags, c.flip), S_OK);
        ASSERT_EQ(recording_->Presents.size(), 1u);
        const RecordingPolicy::Shown& s = recording_->Presents[0];
        EXPECT_EQ(s.Record.SurfaceCount, c.surface ? 1u : 0u);
        // With no surface the list pointer itself must be null, not just the count zero.
        EXPECT_EQ(s.Record.Surfaces == nullptr, !c.surface);
        if (c.surface) {
            EXPECT_EQ(s.Surfaces[0].Resource, surface);
            EXPECT_EQ(s.Surfaces[0].Subresource, 0u);
        }
        EXPECT_EQ(s.Record.DstResource, destination);
        EXPECT_EQ(s.Record.Flags, c.recordFlags);
        EXPECT_EQ(s.Record.Kind, c.kind);
        EXPECT_EQ(s.Record.PresentOrigin, 1u);
        // The record must point at the runtime's own argument block, not at a copy of it.
        EXPECT_EQ(s.Record.RuntimeArgs, &present_);
        EXPECT_EQ(s.Record.DstRect, nullptr);
        EXPECT_EQ(s.Record.PairSource, nullptr);
        ASSERT_EQ(recording_->Rotations.size(), c.rotates ? 1u : 0u);
        if (c.rotates) {
            EXPECT_EQ(recording_->Rotations[0], std::vector<MgpuResource*>{surface});
        }
        EXPECT_EQ(device_->FrameCounter, ++frames);
    }
}

// The source never gets the rotating bit, yet it is rotated whenever it is present. That is the
// difference from Present, where a surface without the bit stays as it is.
TEST_F(PresentEntriesTest, PresentBlitsCountAsFramesAndAlwaysRotateTheirSource) {
    MgpuResource10* source = Make(3);
    MgpuResource10* destination = Make(4);
    struct Case {
        const char* name;
        bool one, source;
        // The present origin tells the entries apart: 0 for Blt and 2 for Blt1, while Present
        // reports 1 and Present1 reports 3.
        UINT origin;
    };
    const Case cases[] = {
        {"Blt", false, true, 0}, {"Blt1", true, true, 2}, {"Blt without a source", false, false, 0},
        {"Blt1 without a source", true, false, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recording_->Presents.clear();
        recording_->Rotations.clear();
        const UINT frames = device_->FrameCounter;
        DXGI_DDI_ARG_BLT blt = {};
        DXGI_DDI_ARG_BLT1 blt1 = {};
        MgpuResource* from = c.source ? source : nullptr;
        const void* args = nullptr;
        if (c.one) {
            // Bit 3 of the blit flags makes the blit a present.
            FillBlt(blt1, destination, from, 1u << 3);
            blt1.SrcSubresource = 0;
            args = &blt1;
            ASSERT_EQ(DirectDdi10::Blt1(&blt1), S_OK);
        } else {
            FillBlt(blt, destination, from, (1u << 3) | 1u);  // the present bit wins over resolve
            args = &blt;
            ASSERT_EQ(DirectDdi10::Blt(&blt), S_OK);
        }
        ASSERT_EQ(recording_->Presents.size(), 1u);
        const RecordingPolicy::Shown& s = recording_->Presents[0];
        EXPECT_EQ(s.Record.Kind, 0u);
        EXPECT_EQ(s.Record.Flags, 1u);
        EXPECT_EQ(s.Record.PresentOrigin, c.origin);
        EXPECT_EQ(s.Record.RuntimeArgs, args);
        EXPECT_EQ(s.Record.DstResource, destination);
        // The rectangle is left, top, right, bottom as FillBlt set them, and it reaches the policy
        // even when there is no source.
        EXPECT_EQ(s.Rect, (std::array<UINT, 4>{1, 1, 3, 4}));
        EXPECT_EQ(s.Record.SurfaceCount, c.source ? 1u : 0u);
        if (c.source) {
            EXPECT_EQ(s.Surfaces[0].Resource, source);
        }
        EXPECT_EQ(recording_->Rotations.size(), c.source ? 1u : 0u);
        if (c.source) {
            EXPECT_EQ(recording_->Rotations[0], std::vector<MgpuResource*>{source});
        }
        // The Blt rows also set the resolve bit, so an empty list here shows that the present path
        // was taken instead of the resolve path and not in addition to it.
        EXPECT_TRUE(recording_->Resolves.empty());
        EXPECT_EQ(device_->FrameCounter, frames + 1);
    }
}

// Interval 3 with the counter at 0: the Present makes frame 1, the Blt frame 2, the plain copy
// adds none, and the Blt1 makes frame 3, which sweeps. The cache must therefore hold its entry
// right up to the Blt1 call.
TEST_F(PresentEntriesTest, TheSweepIsCountedOverPresentBltAndBlt1AndNeverAtIntervalZero) {
    // Set before Make, because the recycle bit is added when a resource is classified.
    recording_->Recycle = true;
    SetWord(MgpuSettings::ResourceSweepInterval, 3);
    device_->FrameCounter = 0;
    MgpuResource10* cached = Make(5);
    MgpuResource10* other = Make(6);
    // Takes cached, the first resource made, off the fixture's list. The test drops its last
    // reference itself, and TearDown would otherwise destroy it a second time.
    made_.erase(made_.begin());
    // Zero means the last reference is gone, yet the object moves into the cache instead of being
    // destroyed, as the count of 1 shows.
    EXPECT_EQ(cached->Release(device_), 0u);
    ASSERT_EQ(CacheCount(), 1u);
    simgpu::ClearLog();

    ASSERT_EQ(PresentOf(other, nullptr, 1, DXGI_DDI_FLIP_INTERVAL_ONE), S_OK);
    DXGI_DDI_ARG_BLT blt = {};
    FillBlt(blt, other, other, 1u << 3);
    ASSERT_EQ(DirectDdi10::Blt(&blt), S_OK);
    DXGI_DDI_ARG_BLT copy = {};
    FillBlt(copy, other, Make(7), 0);  // a copy blit is no frame
    ASSERT_EQ(DirectDdi10::Blt(&copy), S_OK);
    EXPECT_EQ(CacheCount(), 1u);
    // Sums both GPUs, so a destroy on either one before the third frame would show.
    EXPECT_EQ(Count(0, "DestroyResource") + Count(1, "DestroyResource"), 0u);
    DXGI_DDI_ARG_BLT1 blt1 = {};
    FillBlt(blt1, other, other, 1u << 3);
    ASSERT_EQ(DirectDdi10::Blt1(&blt1), S_OK);
    EXPECT_EQ(device_->FrameCounter, 3u);
    EXPECT_EQ(CacheCount(), 0u);
    // The cached resource lives on both GPUs, so the sweep gives one destroy on each.
    EXPECT_EQ(Count(0, "DestroyResource"), 1u);
    EXPECT_EQ(Count(1, "DestroyResource"), 1u);

    SetWord(MgpuSettings::ResourceSweepInterval, 0);
    MgpuResource10* again = Make(8);
    // again is the last resource made, so it is the one at the back of the fixture's list. It is
    // taken off for the same reason as cached.
    made_.pop_back();
    EXPECT_EQ(again->Release(device_), 0u);
    // Seven presents take the counter from 3 to 10, past 6 and 9, where the old interval of 3
    // would have swept. The entry still in the cache is swept in TearDown.
    for (int i = 0; i < 7; ++i) ASSERT_EQ(PresentOf(other, nullptr, 1, DXGI_DDI_FLIP_INTERVAL_ONE), S_OK);
    EXPECT_EQ(CacheCount(), 1u);
}

// Flag bits choose the path of a blit: none or the stretch bit is a copy, bit 0 is a resolve. Each
// path must hand over exactly one record and leave the lists of the other paths alone.
TEST_F(PresentEntriesTest, CopyAndResolveBlitsHandTheirBoxesAndRecords) {
    MgpuResource10* source = Make(9);
    MgpuResource10* destination = Make(10);
    DXGI_DDI_ARG_BLT blt = {};
    FillBlt(blt, destination, source, 0);
    ASSERT_EQ(DirectDdi10::Blt(&blt), S_OK);
    DXGI_DDI_ARG_BLT1 blt1 = {};
    FillBlt(blt1, destination, source, 1u << 2);  // a stretch is a copy too
    // A 2 by 2 source against the 2 by 3 destination. Blt has no source fields, so its source box
    // is the whole subresource, 0 to kSide on both axes, while Blt1 must carry these four values.
    blt1.SrcLeft = 0;
    blt1.SrcTop = 2;
    blt1.SrcRight = 2;
    blt1.SrcBottom = 4;
    ASSERT_EQ(DirectDdi10::Blt1(&blt1), S_OK);
    ASSERT_EQ(recording_->Copies.size(), 2u);
    for (const auto& c : recording_->Copies) {
        EXPECT_EQ(c.Copy.Destination, destination);
        EXPECT_EQ(c.Copy.Source, source);
        EXPECT_EQ(c.Copy.CopyFlags, 0u);
        // The flat destination rectangle becomes a box one slice deep: front 0 and back 1 are
        // added around (1,1) to (3,4).
        EXPECT_EQ(c.DestinationBox, (std::array<UINT, 6>{1, 1, 0, 3, 4, 1}));
    }
    EXPECT_EQ(recording_->Copies[0].Copy.Kind, UINT(kGpuDxgiBlt));
    EXPECT_EQ(recording_->Copies[0].Copy.DxgiArgs, &blt);
    EXPECT_EQ(recording_->Copies[0].SourceBox, (std::array<UINT, 6>{0, 0, 0, kSide, kSide, 1}));
    EXPECT_EQ(recording_->Copies[1].Copy.Kind, UINT(kGpuDxgiBlt1));
    EXPECT_EQ(recording_->Copies[1].Copy.DxgiArgs, &blt1);
    EXPECT_EQ(recording_->Copies[1].SourceBox, (std::array<UINT, 6>{0, 2, 0, 2, 4, 1}));
    // The copy reached the driver of each GPU the destination lives on as the runtime's blit.
    EXPECT_EQ(Count(0, "Blt"), 1u);
    // Two copies were recorded but each GPU logs a single "Blt", so the Blt1 copy does not reach
    // the driver under that name.
    EXPECT_EQ(Count(1, "Blt"), 1u);
    EXPECT_TRUE(recording_->Presents.empty());

    DXGI_DDI_ARG_BLT resolve = {};
    FillBlt(resolve, destination, source, 1u);
    resolve.SrcSubresource = 0;
    ASSERT_EQ(DirectDdi10::Blt(&resolve), S_OK);
    DXGI_DDI_ARG_BLT1 resolve1 = {};
    FillBlt(resolve1, destination, source, 1u);
    ASSERT_EQ(DirectDdi10::Blt1(&resolve1), S_OK);
    ASSERT_EQ(recording_->Resolves.size(), 2u);
    const void* args[] = {&resolve, &resolve1};
    for (UINT i = 0; i < 2; ++i) {
        const ResolveRequest& q = recording_->Resolves[i];
        EXPECT_EQ(q.Destination, destination);
        EXPECT_EQ(q.Source, source);
        EXPECT_EQ(q.Format, 0u);
        EXPECT_EQ(q.RuntimeArgs, args[i]);
        // Resolves number their origin 1 for Blt and 2 for Blt1, unlike the present records, where
        // Blt is 0.
        EXPECT_EQ(q.Origin, i + 1);
    }
    EXPECT_EQ(recording_->Copies.size(), 2u);

    // A blit missing a resource has nothing to copy or resolve.
    DXGI_DDI_ARG_BLT none = {};
    // The first call is a copy without a source, the second a resolve without a destination. Both
    // return S_OK, and the unchanged sizes below show that the policy was not called.
    FillBlt(none, destination, nullptr, 0);
    ASSERT_EQ(DirectDdi10::Blt(&none), S_OK);
    FillBlt(none, nullptr, source, 1);
    ASSERT_EQ(DirectDdi10::Blt(&none), S_OK);
    EXPECT_EQ(recording_->Copies.size(), 2u);
    EXPECT_EQ(recording_->Resolves.size(), 2u);
}

// The check goes out only in the first row, a flip with the setting at 1. Changing the flags to a
// blit or the setting to 2 stops it, and PresentRequest then stays at the 0 it was reset to.
TEST_F(PresentEntriesTest, AFlipPresentRequestsSynchronousPresentsWhenTheKernelDriverAsks) {
    struct Case {
        const char* name;
        UINT word183, flags;
        int checks;
        UINT requested;
    };
    const Case cases[] = {
        {"flip, word 183 at 1", 1, 2, 1, 1},
        {"blit, word 183 at 1", 1, 1, 0, 0},
        {"flip, word 183 at 2", 2, 2, 0, 0},
    };
    MgpuResource10* surface = Make(22);
    // A copy of the callback table with one entry replaced, so the other callbacks keep working.
    // It is a local, so the device's original pointer is put back at the end, before TearDown uses
    // the device again.
    D3DDDI_DEVICECALLBACKS kt = *device_->RuntimeCallbacks.KtCallbacks;
    kt.pfnEscapeCb = &EscapeDouble::Answer;
    const D3DDDI_DEVICECALLBACKS* runtime = device_->RuntimeCallbacks.KtCallbacks;
    device_->RuntimeCallbacks.KtCallbacks = &kt;
    SetWord(MgpuSettings::PeriodicEscapeWord184, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetWord(MgpuSettings::ThreadingEscapeEnable, c.word183);
        // The counter is reset for every row so that each starts at the same point of the escape's
        // period and two presents are enough to reach it.
        device_->EscapeCounter = 0;
        device_->PresentRequest = 0;
        EscapeDouble::Checks = 0;
        // The periodic escape goes out at the second present that reaches it.
        for (int i = 0; i < 2; ++i) ASSERT_EQ(PresentOf(surface, nullptr, c.flags, DXGI_DDI_FLIP_INTERVAL_ONE), S_OK);
        EXPECT_EQ(EscapeDouble::Checks, c.checks);
        EXPECT_EQ(device_->PresentRequest, c.requested);
    }
    device_->RuntimeCallbacks.KtCallbacks = runtime;
}

// A present with interval ONE creates neither the event nor the timer. The first IMMEDIATE present
// creates both, and a present blit, which has no interval field, takes the same path.
TEST_F(PresentEntriesTest, TheFrameIntervalCapWaitsOnlyForPresentsWithoutAFlipInterval) {
    MgpuResource10* surface = Make(11);
    device_->FrameIntervalMs = 16;
    ASSERT_EQ(PresentOf(surface, nullptr, 1, DXGI_DDI_FLIP_INTERVAL_ONE), S_OK);
    EXPECT_EQ(device_->FrameTimerEvent, nullptr);
    EXPECT_EQ(device_->FrameIntervalTimer, nullptr);
    ASSERT_EQ(PresentOf(surface, nullptr, 1, DXGI_DDI_FLIP_INTERVAL_IMMEDIATE), S_OK);
    EXPECT_NE(device_->FrameTimerEvent, nullptr);
    // Only checked for being set. Windows can reuse the value of a closed handle, so comparing it
    // with the later timer would prove nothing.
    const HANDLE first = device_->FrameIntervalTimer;
    EXPECT_NE(first, nullptr);
    // A present blit waits as well; the timer armed before it is replaced.
    DXGI_DDI_ARG_BLT blt = {};
    // The surface is passed as the source and there is no destination; the present bit alone is
    // enough to reach the limiter.
    FillBlt(blt, nullptr, surface, 1u << 3);
    ASSERT_EQ(DirectDdi10::Blt(&blt), S_OK);
    EXPECT_NE(device_->FrameIntervalTimer, nullptr);
    // Releasing through the seam must clear the device's own fields, which the two checks below
    // confirm.
    TarsoDeviceState seam = LimiterSeam(device_);
    ReleaseFrameInterval(&seam);
    EXPECT_EQ(device_->FrameTimerEvent, nullptr);
    EXPECT_EQ(device_->FrameIntervalTimer, nullptr);
}

// Each status is the larger of the two GPUs' answers, where GPU 0 reports fully resident, 1. In
// the last row the first resource gets max(1, 3) = 3. The second has GPU 0's answer of 1 when GPU
// 1 fails, and the third is not reached and keeps 0xEE.
TEST_F(PresentEntriesTest, ResidencyIsTheWorstOverTheGpusAndTheFirstFailureEndsIt) {
    struct Case {
        const char* name;
        DXGI_DDI_RESIDENCY gpu1;
        int failCall;
        HRESULT result;
        std::array<UINT, 3> status;
    };
    const Case cases[] = {
        {"GPU 1 in shared memory", DXGI_DDI_RESIDENCY_RESIDENT_IN_SHARED_MEMORY, -1, S_OK, {2, 2, 2}},
        {"both resident", DXGI_DDI_RESIDENCY_FULLY_RESIDENT, -1, S_OK, {1, 1, 1}},
        {"GPU 1 fails the second", DXGI_DDI_RESIDENCY_EVICTED_TO_DISK, 1, E_OUTOFMEMORY, {3, 1, 0xEE}},
    };
    MgpuResource10* rs[3] = {Make(12), Make(13), Make(14)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simgpu::ClearLog();
        ResidencyDouble::Status = c.gpu1;
        ResidencyDouble::FailCall = c.failCall;
        ResidencyDouble::Calls = 0;
        // The real entry is saved and put back within the same row, before the checks on the
        // results, so GPU 1's table is whole again whatever they find.
        void* real = device_->GpuDxgiFuncs[1][kDxgiResidency];
        device_->GpuDxgiFuncs[1][kDxgiResidency] = reinterpret_cast<void*>(&ResidencyDouble::Answer);
        const DXGI_DDI_HRESOURCE handles[3] = {Handle(rs[0]), Handle(rs[1]), Handle(rs[2])};
        // The statuses as plain words: one left untouched keeps a value no residency has.
        UINT status[3] = {0xEE, 0xEE, 0xEE};
        DXGI_DDI_ARG_QUERYRESOURCERESIDENCY q = {Dev(), handles, reinterpret_cast<DXGI_DDI_RESIDENCY*>(status), 3};
        EXPECT_EQ(DirectDdi10::QueryResourceResidency(&q), c.result);
        device_->GpuDxgiFuncs[1][kDxgiResidency] = real;
        for (UINT i = 0; i < 3; ++i) EXPECT_EQ(status[i], c.status[i]) << i;
        // GPU 0's driver was asked once per resource reached.
        EXPECT_EQ(Count(0, "QueryResourceResidency"), c.failCall < 0 ? 3u : 2u);
    }
    // A count of 2 with no lists must be turned down before either list is read.
    DXGI_DDI_ARG_QUERYRESOURCERESIDENCY missing = {Dev(), nullptr, nullptr, 2};
    EXPECT_EQ(DirectDdi10::QueryResourceResidency(&missing), E_INVALIDARG);
}

// If one resource of the rotation has the staging-transfer flag, all of them have it afterwards.
// Only the middle one starts with it, so the flag has to spread in both directions.
TEST_F(PresentEntriesTest, RotationSpreadsStagingTransfersAndFailsCleanlyWithoutMemory) {
    MgpuResource10* rs[3] = {Make(15), Make(16), Make(17)};
    rs[1]->PolicyFlags |= kPolicyStagingTransfers;
    const DXGI_DDI_HRESOURCE handles[3] = {Handle(rs[0]), Handle(rs[1]), Handle(rs[2])};
    DXGI_DDI_ARG_ROTATE_RESOURCE_IDENTITIES q = {Dev(), handles, 3};

    // Makes the entry's heap allocation fail. The checks after it show that the failure leaves
    // nothing half done: the policy was not called and the flag did not spread to the first
    // resource.
    ASSERT_TRUE(tdnwin32::FailPoint("win32:HeapAlloc"));
    EXPECT_EQ(DirectDdi10::RotateResourceIdentities(&q), E_OUTOFMEMORY);
    tdnwin32::ClearFailPoints();
    EXPECT_TRUE(recording_->Rotations.empty());
    EXPECT_FALSE(rs[0]->PolicyFlags & kPolicyStagingTransfers);

    EXPECT_EQ(DirectDdi10::RotateResourceIdentities(&q), S_OK);
    ASSERT_EQ(recording_->Rotations.size(), 1u);
    EXPECT_EQ(recording_->Rotations[0], (std::vector<MgpuResource*>{rs[0], rs[1], rs[2]}));
    for (MgpuResource10* r : rs) EXPECT_TRUE(r->PolicyFlags & kPolicyStagingTransfers);

    // The second handle is valid but its slot holds null. That rejects the whole request, whereas
    // a request with no resources is accepted.
    const DXGI_DDI_HRESOURCE withNull[2] = {Handle(rs[0]), Handle(nullptr)};
    DXGI_DDI_ARG_ROTATE_RESOURCE_IDENTITIES bad = {Dev(), withNull, 2};
    EXPECT_EQ(DirectDdi10::RotateResourceIdentities(&bad), E_INVALIDARG);
    DXGI_DDI_ARG_ROTATE_RESOURCE_IDENTITIES none = {Dev(), nullptr, 0};
    EXPECT_EQ(DirectDdi10::RotateResourceIdentities(&none), S_OK);
    // Two and not three: the request with the null resource did not reach the policy, and the
    // empty one did, with an empty list.
    EXPECT_EQ(recording_->Rotations.size(), 2u);
    EXPECT_TRUE(recording_->Rotations[1].empty());
}

// The first resource is refused, so the second must not be tried. Both entries return the failure
// to the caller.
TEST_F(PresentEntriesTest, OfferAndReclaimStopAtTheFirstRefusal) {
    MgpuResource10* rs[2] = {Make(18), Make(19)};
    const DXGI_DDI_HRESOURCE handles[2] = {Handle(rs[0]), Handle(rs[1])};
    // The first resource's drivers refuse its offer and then its reclaim (the offer's entry is
    // the flagged one from WDDM 2.2 on).
    simgpu::FailCall("OfferResources", 0, 1);
    simgpu::FailCall("OfferResources1", 0, 1);
    simgpu::FailCall("ReclaimResources", 0, 1);
    DXGI_DDI_ARG_OFFERRESOURCES offer = {Dev(), handles, 2, 1};
    EXPECT_EQ(DirectDdi10::OfferResources(&offer), E_INVALIDARG);
    // The refused resource still counts as offered on every GPU it lives on, while the one after
    // it has no bits set because the loop had already ended.
    EXPECT_EQ(rs[0]->OfferedGpuMask, rs[0]->GpuMask);
    EXPECT_EQ(rs[1]->OfferedGpuMask, 0u);
    BOOL discarded[2] = {7, 7};
    DXGI_DDI_ARG_RECLAIMRESOURCES reclaim = {Dev(), handles, discarded, 2};
    EXPECT_EQ(DirectDdi10::ReclaimResources(&reclaim), E_INVALIDARG);
    // A null list is fine when the count is 0. The reclaim below has a null list with a count of 1
    // and is rejected.
    DXGI_DDI_ARG_OFFERRESOURCES empty = {Dev(), nullptr, 0, 1};
    EXPECT_EQ(DirectDdi10::OfferResources(&empty), S_OK);
    DXGI_DDI_ARG_RECLAIMRESOURCES missing = {Dev(), nullptr, nullptr, 1};
    EXPECT_EQ(DirectDdi10::ReclaimResources(&missing), E_INVALIDARG);
}

// An ordinary priority goes to both GPUs unchanged. A four-character tag in the priority field is
// answered with E_NOTIMPL and makes no driver call.
TEST_F(PresentEntriesTest, PrioritiesReachEachGpuOfTheResourceAndChannelTagsDoNot) {
    MgpuResource10* r = Make(20);
    DXGI_DDI_ARG_SETRESOURCEPRIORITY q = {Dev(), Handle(r), 0x78000000};
    EXPECT_EQ(DirectDdi10::SetResourcePriority(&q), S_OK);
    for (UINT g = 0; g < 2; ++g) {
        // Held in a local so that the iterator found in it stays valid for the checks below.
        const auto calls = Calls(g);
        const auto it = std::find_if(calls.begin(), calls.end(),
                                     [](const simgpu::Call& c) { return c.function == "SetResourcePriority"; });
        ASSERT_NE(it, calls.end()) << g;
        EXPECT_EQ(it->Arg("priority"), 0x78000000u);
    }
    simgpu::ClearLog();
    UINT tag = 0;
    // Copies the four characters into the integer byte by byte, so the value follows the machine's
    // byte order.
    std::memcpy(&tag, "QELX", 4);
    q.Priority = tag;
    EXPECT_EQ(DirectDdi10::SetResourcePriority(&q), E_NOTIMPL);
    EXPECT_EQ(Count(0, "SetResourcePriority") + Count(1, "SetResourcePriority"), 0u);
    // The handle is good but names no resource, which is an error here. ResolveSharedResource
    // accepts the same input.
    q.hResource = Handle(nullptr);
    q.Priority = 1;
    EXPECT_EQ(DirectDdi10::SetResourcePriority(&q), E_INVALIDARG);
}

TEST_F(PresentEntriesTest, SharedResolveReachesEachGpuAndDirectFlipIsRefused) {
    MgpuResource10* r = Make(21);
    // Bits 0 and 1, one for each simulated GPU, so that the resolve goes to both.
    policy_->GpuMask = 0x3;
    ResolveSharedDouble::Resources.clear();
    // The same function answers for both GPUs. It cannot see which one called, so the test tells
    // them apart by the resource handles recorded.
    for (UINT g = 0; g < 2; ++g) device_->GpuDxgiFuncs[g][kDxgiResolveShared] = reinterpret_cast<void*>(&ResolveSharedDouble::Answer);
    DXGI_DDI_ARG_RESOLVESHAREDRESOURCE q = {Dev(), Handle(r)};
    EXPECT_EQ(DirectDdi10::ResolveSharedResource(&q), S_OK);
    // Each GPU's own handle of the resource, GPU 0 first.
    EXPECT_EQ(ResolveSharedDouble::Resources,
              (std::vector<DXGI_DDI_HRESOURCE>{DXGI_DDI_HRESOURCE(r->GetGpuHandle(device_, 0)),
                                               DXGI_DDI_HRESOURCE(r->GetGpuHandle(device_, 1))}));
    DXGI_DDI_ARG_RESOLVESHAREDRESOURCE none = {Dev(), Handle(nullptr)};
    // A null resource succeeds without calling a driver; the size of 2 below is still that of the
    // first resolve.
    EXPECT_EQ(DirectDdi10::ResolveSharedResource(&none), S_OK);
    EXPECT_EQ(ResolveSharedDouble::Resources.size(), 2u);
    for (UINT g = 0; g < 2; ++g) device_->GpuDxgiFuncs[g][kDxgiResolveShared] = nullptr;

    // The runtime handle points at memory that holds the object's address, so the test needs a
    // named variable to point at. supported starts as TRUE so that FALSE afterwards proves the
    // entry wrote it.
    MgpuResource* slot = r;
    BOOL supported = TRUE;
    DirectDdi10::CheckDirectFlipSupport(D3D10DDI_HDEVICE{device_}, D3D10DDI_HRESOURCE{&slot},
                                        D3D10DDI_HRESOURCE{&slot}, 0, &supported);
    EXPECT_EQ(supported, FALSE);
}

// Covers ids that are refused at full size, requests that are too short, and well-formed requests.
// All of them return E_FAIL and leave RuntimeVideoValue at 0.
TEST_F(PresentEntriesTest, SubObjectsOutsideTheVideoIdsOrShortRequestsFail) {
    struct Case {
        const char* name;
        UINT32 id;
        SIZE_T size;
    };
    const Case cases[] = {
        {"id 4", 4, 16}, {"id 6", 6, 16}, {"id 2, 8 bytes", 2, 8}, {"id 7, no bytes", 7, 0},
        // Until the GPUs serve sub-objects, the video ids fail at them.
        {"id 2, a value", 2, 16}, {"id 3, a value", 3, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The request in a block of exactly its size, so a read past it is seen.
        std::vector<BYTE> block(c.size ? c.size : 1);
        // The request begins with a 32-bit kind, and its 8-byte value sits at offset 8, for 16
        // bytes in total. Each part is written only if the block is long enough for it. The value
        // is filled with 0x5A so that storing it would make RuntimeVideoValue nonzero.
        UINT kind = 1;
        if (c.size >= 4) std::memcpy(block.data(), &kind, 4);
        if (c.size >= 16) std::memset(block.data() + 8, 0x5A, 8);
        EXPECT_EQ(DirectDdi10::RetrieveSubObject(D3D10DDI_HDEVICE{device_}, c.id, c.size, block.data(), 0, nullptr),
                  E_FAIL);
        EXPECT_EQ(device_->RuntimeVideoValue, 0u);
    }
}


// --- Present1, the overlay presents and the output queries ----------------------------------------

// Present1 hands every surface to the policy with origin 3; the first alone decides the rotation
// and, on a kernel driver of 0x2000 or later, BackBufferMultiplicity (the policy's copy count of
// a flip-chain surface); the WDDM 2.2 form gets that count back in the runtime's record.
TEST_F(PresentEntriesTest, Present1CarriesEverySurfaceAndTheFirstDecides) {
    struct Case {
        const char* name;
        bool flipChain;  // the first surface is a shared single-subresource primary marked for it
        UINT kmd;
        bool rotating, wddm2_2;
        UINT flags;
        UINT multiplicity;  // what the runtime's record holds afterwards
        bool rotates;
    };
    const Case cases[] = {
        {"a flip chain on 0x2000", true, 0x2000, false, false, 2, 3, false},
        {"the WDDM 2.2 form", true, 0x2000, false, true, 2, 3, false},
        {"a flip chain before 0x2000", true, 0x1000, false, false, 2, 0, false},
        {"a plain first surface", false, 0x2000, false, false, 2, 0, false},
        {"a windowed rotating first surface", false, 0x2000, true, false, 1, 0, true},
    };
    // Differs from the two simulated GPUs, so a multiplicity of 3 can only have come from the
    // policy's count.
    recording_->GpuCount = 3;
    AdapterInfo* info = device_->Adapter->GetAdapterInfo();
    info->Flags |= kInfoFlagInterfaceVersion;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recording_->Presents.clear();
        recording_->Rotations.clear();
        info->KmdInterfaceVersion = c.kmd;
        MgpuResource10* surfaces[3] = {Make(11), Make(12), Make(13)};
        // The flip-chain rows need these bits together on the first surface. Without them the
        // multiplicity stays 0, as the plain row shows even though the other two surfaces have
        // them.
        if (c.flipChain) {
            surfaces[0]->Desc.PropertyFlags |= kResShared | kResPrimary;
            surfaces[0]->Desc.ResourceFlags |= kResFlagSharedSingle;
        }
        // Only the first decides: the others have every bit that would.
        for (UINT i = 1; i < 3; ++i) {
            surfaces[i]->Desc.PropertyFlags |= kResShared | kResPrimary | 0x8000000;
            surfaces[i]->Desc.ResourceFlags |= kResFlagSharedSingle | kResFlagAllocationList;
        }
        // Only the last row gets here, and it also uses the blit flag. As with Present, both are
        // needed for the rotation.
        if (c.rotating) surfaces[0]->Desc.PropertyFlags |= 0x8000000;
        const DXGI_DDI_PRESENT_SURFACE list[3] = {{Handle(surfaces[0]), 0}, {Handle(surfaces[1]), 0}, {Handle(surfaces[2]), 0}};
        DXGI_DDI_ARG_PRESENT1 p = {};
        p.hDevice = Dev();
        p.phSurfacesToPresent = list;
        p.SurfacesToPresent = 3;
        p.Flags.Value = c.flags;
        p.FlipInterval = DXGI_DDI_FLIP_INTERVAL_ONE;
        const UINT frames = device_->FrameCounter;
        // Both forms take the same argument type, so the row only chooses which entry is called.
        ASSERT_EQ(c.wddm2_2 ? DirectDdi10::Present1WDDM2_2(&p) : DirectDdi10::Present1(&p), S_OK);
        ASSERT_EQ(recording_->Presents.size(), 1u);
        const RecordingPolicy::Shown& s = recording_->Presents[0];
        ASSERT_EQ(s.Surfaces.size(), 3u);
        for (UINT i = 0; i < 3; ++i) EXPECT_EQ(s.Surfaces[i].Resource, surfaces[i]) << i;
        EXPECT_EQ(s.Record.PresentOrigin, 3u);
        EXPECT_EQ(s.Record.Kind, 2u);
        EXPECT_EQ(s.Record.Flags, c.flags);
        // The WDDM 2.2 form hands the policy its own copy of the record.
        EXPECT_EQ(s.Record.RuntimeArgs == &p, !c.wddm2_2);
        // For the WDDM 2.2 form this also shows the copy back: the policy was given another
        // record, yet the count of 3 has to appear in the runtime's p.
        EXPECT_EQ(p.BackBufferMultiplicity, c.multiplicity);
        EXPECT_EQ(recording_->Rotations.size(), c.rotates ? 1u : 0u);
        EXPECT_EQ(device_->FrameCounter, frames + 1);
    }
    // A count without a surface list names no surface.
    recording_->Presents.clear();
    DXGI_DDI_ARG_PRESENT1 p = {};
    p.hDevice = Dev();
    // Two surfaces are announced but the list pointer is null. The call still presents, with a
    // surface count of 0, and does not read the list.
    p.SurfacesToPresent = 2;
    ASSERT_EQ(DirectDdi10::Present1(&p), S_OK);
    ASSERT_EQ(recording_->Presents.size(), 1u);
    EXPECT_EQ(recording_->Presents[0].Record.SurfaceCount, 0u);
}

// The overlay presents hand the policy the layer's record: the kind, the flip and blit bits with
// 0x200, the interval kind, the planes with their resources and attributes in the layer's order
// (the later forms with the u32 that ends the plane, the WDDM 2.2 form with the member after the
// plane list); the frame is counted, the recycle cache is not swept.
TEST_F(PresentEntriesTest, OverlayPresentsHandThePolicyTheLayersRecord) {
    recording_->Recycle = true;
    // At interval 1 every frame that went through the sweep would empty the cache, so an entry
    // that survives shows that overlay presents skip it.
    SetWord(MgpuSettings::ResourceSweepInterval, 1);
    MgpuResource10* cached = Make(20);
    MgpuResource10* shown = Make(21);
    // Removed from the fixture's list because the test releases it itself. It goes into the cache
    // and is swept in TearDown.
    made_.erase(std::find(made_.begin(), made_.end(), cached));
    EXPECT_EQ(cached->Release(device_), 0u);
    ASSERT_EQ(CacheCount(), 1u);

    RECT rects[2] = {{1, 2, 3, 4}, {5, 6, 7, 8}};
    DXGI_DDI_PRESENT_MULTIPLANE_OVERLAY planes[2] = {};
    planes[0].LayerIndex = 7;
    planes[0].Enabled = 1;
    planes[0].hResource = Handle(shown);
    planes[0].SubResourceIndex = 0;
    DXGI_DDI_MULTIPLANE_OVERLAY_ATTRIBUTES& a = planes[0].PlaneAttributes;
    // Most of these values differ from one another, so a field copied into the wrong place shows
    // up in the checks below.
    a.Flags = 0x11;
    a.SrcRect = {0, 0, 4, 3};
    a.DstRect = {1, 1, 5, 4};
    a.ClipRect = {0, 0, 2, 2};
    a.Rotation = 3;
    a.Blend = 1;
    a.DirtyRectCount = 2;
    a.pDirtyRects = rects;
    a.VideoFrameFormat = 41;
    a.StereoFlipMode = 46;
    a.StretchQuality = 2;
    const UINT trailing = 0x99;
    // Written by byte offset, so the same planes can serve all three forms. The first form must
    // report 0 for this word and the two later ones 0x99.
    std::memcpy(reinterpret_cast<BYTE*>(&a) + kDxgiOverlayAttributesTrailing, &trailing, 4);
    planes[1].LayerIndex = 8;  // no resource, not enabled
    const DXGI_DDI_PRESENT_MULTIPLANE_OVERLAY* list[2] = {&planes[0], &planes[1]};
    // Its contents are not looked at by the test; the address alone is compared with the record's
    // DxgiContext.
    BYTE context[304] = {};

    struct Case {
        const char* name;
        // Both the overlay kind expected in the record and the selector for the entry to call.
        UINT kind;
    } cases[] = {{"PresentMultiplaneOverlay", 2}, {"PresentMultiplaneOverlay1", 3}, {"the WDDM 2.2 form", 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recording_->Overlays.clear();
        // The largest of the argument types serves all three calls. The WDDM 2.2 entry is given
        // &args.Base and finds Extra behind it, so it must be passed a Base that sits inside this
        // larger record.
        DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY1_2 args = {};
        args.Base.hDevice = Dev();
        args.Base.pDXGIContext = context;
        args.Base.VidPnSourceId = 5;
        // The flags come in as 0x42. The record keeps the 2, drops the 0x40 and adds 0x200, which
        // gives 0x202.
        args.Base.Flags.Value = 2 | 0x40;  // a flip, and a bit the layer does not pass
        args.Base.FlipInterval = DXGI_DDI_FLIP_INTERVAL_ONE;
        args.Base.PresentPlaneCount = 2;
        args.Base.ppPresentPlanes = reinterpret_cast<const DXGI_DDI_PRESENT_MULTIPLANE_OVERLAY1* const*>(list);
        args.Extra = 0xABCDEF;
        const UINT frames = device_->FrameCounter;
        HRESULT hr = E_FAIL;
        if (c.kind == 2) hr = DirectDdi10::PresentMultiplaneOverlay(reinterpret_cast<DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY*>(&args));
        if (c.kind == 3) hr = DirectDdi10::PresentMultiplaneOverlay1(&args.Base);
        if (c.kind == 4) hr = DirectDdi10::PresentMultiplaneOverlay1WDDM2_2(&args.Base);
        EXPECT_EQ(hr, S_OK);
        ASSERT_EQ(recording_->Overlays.size(), 1u);
        const RecordingPolicy::Overlaid& o = recording_->Overlays[0];
        EXPECT_EQ(o.Record.OverlayKind, c.kind);
        EXPECT_EQ(o.Record.VidPnSourceId, 5u);
        EXPECT_EQ(o.Record.Flags, 2u | 0x200u);
        EXPECT_EQ(o.Record.IntervalKind, 2u);
        EXPECT_EQ(o.Record.DxgiContext, context);
        EXPECT_EQ(o.Record.Extra, c.kind == 4 ? 0xABCDEFu : 0u);
        ASSERT_EQ(o.Planes.size(), 2u);
        EXPECT_EQ(o.Planes[0].Resource, shown);
        EXPECT_EQ(o.Planes[0].LayerIndex, 7u);
        EXPECT_EQ(o.Planes[0].Enabled, 1u);
        EXPECT_EQ(o.Planes[1].Resource, nullptr);
        EXPECT_EQ(o.Planes[1].LayerIndex, 8u);
        const OverlayPlaneAttributes& got = o.Attributes[0];
        EXPECT_EQ(std::memcmp(&got.DstRect, &a.DstRect, sizeof(RECT)), 0);
        EXPECT_EQ(std::memcmp(&got.SrcRect, &a.SrcRect, sizeof(RECT)), 0);
        EXPECT_EQ(std::memcmp(&got.ClipRect, &a.ClipRect, sizeof(RECT)), 0);
        EXPECT_EQ(got.Flags, 0x11u);
        EXPECT_EQ(got.Rotation, 3u);
        EXPECT_EQ(got.Blend, 1u);
        EXPECT_EQ(got.StretchQuality, 2u);
        // The frame format lands in the first video word and the stereo flip mode in the sixth.
        EXPECT_EQ(got.VideoWords[0], 41u);
        EXPECT_EQ(got.VideoWords[5], 46u);
        EXPECT_EQ(got.DirtyRectCount, 2u);
        // The list of dirty rectangles is passed on by pointer, so the policy sees the runtime's
        // own array.
        EXPECT_EQ(got.DirtyRects, rects);
        EXPECT_EQ(got.Trailing, c.kind == 2 ? 0u : trailing);
        EXPECT_EQ(device_->FrameCounter, frames + 1);
        EXPECT_EQ(CacheCount(), 1u) << "an overlay present never sweeps the cache";
    }
    // A plane count without a plane list names no plane.
    recording_->Overlays.clear();
    DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY bare = {};
    bare.hDevice = Dev();
    // Three planes are announced with a null list. The present still goes through, with a plane
    // count of 0 and no plane pointer.
    bare.PresentPlaneCount = 3;
    EXPECT_EQ(DirectDdi10::PresentMultiplaneOverlay(&bare), S_OK);
    ASSERT_EQ(recording_->Overlays.size(), 1u);
    EXPECT_EQ(recording_->Overlays[0].Record.PlaneCount, 0u);
    EXPECT_EQ(recording_->Overlays[0].Record.Planes, nullptr);
    // Without memory for the planes nothing is presented, and the runtime hears of it.
    recording_->Overlays.clear();
    DXGI_DDI_ARG_PRESENTMULTIPLANEOVERLAY two = {};
    two.hDevice = Dev();
    two.PresentPlaneCount = 2;
    two.pPresentPlanes = list;
    const UINT frames = device_->FrameCounter;
    // Skip 0 fails the first allocation, and skip 1 lets that one through and fails the second.
    // Both must give E_OUTOFMEMORY, so the entry allocates at least twice before it calls the
    // policy.
    for (unsigned skip : {0u, 1u}) {
        tdnwin32::FailPoint("win32:HeapAlloc", skip, 1);
        EXPECT_EQ(DirectDdi10::PresentMultiplaneOverlay(&two), E_OUTOFMEMORY) << skip;
        tdnwin32::ClearFailPoints();
    }
    EXPECT_TRUE(recording_->Overlays.empty());
    // The frame is counted only once the allocations have succeeded, so the counter has not moved
    // after the two failures.
    EXPECT_EQ(device_->FrameCounter, frames);
}

// The vendor's answers to the output questions: which GPU was asked, with what, and what it
// answers.
struct OutputQuestionDouble {
    static inline std::vector<std::pair<UINT, UINT>> Asked;  // {GPU, source}
    static inline HRESULT Result = S_OK;
    static inline void* Devices[2] = {};
    // Any device other than GPU 1's counts as GPU 0, so Devices has to be filled before the first
    // question.
    static UINT GpuOf(DXGI_DDI_HDEVICE h) { return reinterpret_cast<void*>(h) == Devices[1] ? 1u : 0u; }
    // The answers are written even when Result is a failure, which lets the test see whether the
    // entry copies them back regardless. The GPU number is added to each, so the values show who
    // answered.
    static HRESULT APIENTRY Caps(DXGI_DDI_ARG_GETMULTIPLANEOVERLAYCAPS* a) {
        const UINT g = GpuOf(a->hDevice);
        Asked.push_back({g, a->VidPnSourceId});
        a->MaxPlanes = 10 + g;
        a->NumCapabilityGroups = 20 + g;
        return Result;
    }
    // The range is worked out from the Filter passed in, so the answer also proves that the input
    // reached the vendor: a filter of 4 gives -4 to 4.
    static HRESULT APIENTRY Range(DXGI_DDI_ARG_GETMULTIPLANEOVERLAYGROUPCAPS* a) {
        const UINT g = GpuOf(a->hDevice);
        Asked.push_back({g, a->VidPnSourceId});
        a->FilterRange = {-INT(a->Filter), INT(a->Filter), 1, 0.5f};
        a->FilterFlags = 30 + g;
        return Result;
    }
    // Sets Supported to TRUE whatever Result is, so a FALSE seen by the caller means that the
    // entry held the answer back.
    static HRESULT APIENTRY ColorSpace(DXGI_DDI_ARG_CHECKMULTIPLANEOVERLAYCOLORSPACESUPPORT* a) {
        Asked.push_back({GpuOf(a->hDevice), a->VidPnSourceId});
        a->Supported = TRUE;
        return Result;
    }
};

TEST_F(PresentEntriesTest, OutputQuestionsGoToTheOutputsGpuAndCopyTheirAnswersByTheRule) {
    HashTableDesc desc = {0, kHashKindLookup2, 4, 0, 4, 0, nullptr};
    // The device's own table is kept aside while the test's table stands in for it, and is put
    // back at the end.
    HashTable* const saved = device_->OutputGpuMasks;
    device_->OutputGpuMasks = HashTableCreate(&desc);
    ASSERT_NE(device_->OutputGpuMasks, nullptr);
    // The table is handed the address of each mask, and being static they outlive it.
    static const UINT kSecondGpu = 0x2, kBoth = 0x3, kEmpty = 0;
    const UINT sources[3] = {1, 2, 3};
    ASSERT_EQ(HashTableInsert(device_->OutputGpuMasks, const_cast<UINT*>(&kSecondGpu), &sources[0]), 0u);
    ASSERT_EQ(HashTableInsert(device_->OutputGpuMasks, const_cast<UINT*>(&kBoth), &sources[1]), 0u);
    ASSERT_EQ(HashTableInsert(device_->OutputGpuMasks, const_cast<UINT*>(&kEmpty), &sources[2]), 0u);
    for (UINT g = 0; g < 2; ++g) {
        // The double knows a GPU by its device handle, so these are recorded before any question
        // is asked.
        OutputQuestionDouble::Devices[g] = reinterpret_cast<void*>(device_->GetGpuDevice(g));
        device_->GpuDxgiFuncs[g][11] = reinterpret_cast<void*>(&OutputQuestionDouble::Caps);
        device_->GpuDxgiFuncs[g][12] = reinterpret_cast<void*>(&OutputQuestionDouble::Range);
        device_->GpuDxgiFuncs[g][19] = reinterpret_cast<void*>(&OutputQuestionDouble::ColorSpace);
    }
    // Source 1 has mask 0x2 and goes to GPU 1. Source 2 has mask 0x3 and goes to the lowest GPU in
    // it, 0. An empty mask, and a source the table does not hold, fall back to GPU 0.
    struct Case {
        UINT source, gpu;
    } cases[] = {{1, 1}, {2, 0}, {3, 0}, {0xFFFFFFFFu, 0}, {9, 0}};
    // A success, the one failure the color space query passes through, and another failure that it
    // turns into E_FAIL. The other two questions return all three results unchanged.
    for (const HRESULT vendor : {S_OK, E_INVALIDARG, HRESULT(0x887A0004)}) {
        OutputQuestionDouble::Result = vendor;
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "source " << c.source << " vendor " << std::hex << vendor);
            OutputQuestionDouble::Asked.clear();
            DXGI_DDI_ARG_GETMULTIPLANEOVERLAYCAPS caps = {Dev(), c.source, 0, 0};
            EXPECT_EQ(DirectDdi10::GetMultiplaneOverlayCaps(&caps), vendor);
            EXPECT_EQ(caps.MaxPlanes, 10 + c.gpu) << "copied whatever the result";
            EXPECT_EQ(caps.NumCapabilityGroups, 20 + c.gpu);
            // The vendor was given the GPU's own device handle, but the runtime's record must
            // still hold the runtime's handle afterwards.
            EXPECT_EQ(caps.hDevice, Dev());
            DXGI_DDI_ARG_GETMULTIPLANEOVERLAYGROUPCAPS range = {};
            range.hDevice = Dev();
            range.VidPnSourceId = c.source;
            range.Filter = 4;
            EXPECT_EQ(DirectDdi10::GetMultiplaneOverlayFilterRange(&range), vendor);
            EXPECT_EQ(range.FilterRange.Maximum, 4);
            EXPECT_EQ(range.FilterRange.Minimum, -4);
            EXPECT_EQ(range.FilterFlags, 30 + c.gpu);
            DXGI_DDI_ARG_CHECKMULTIPLANEOVERLAYCOLORSPACESUPPORT space = {Dev(), c.source, DXGI_FORMAT_R8G8B8A8_UNORM, 12, FALSE};
            // For the third result this gives E_FAIL, while S_OK and E_INVALIDARG stay as they
            // are.
            const HRESULT mapped = vendor == S_OK || vendor == E_INVALIDARG ? vendor : E_FAIL;
            EXPECT_EQ(DirectDdi10::CheckMultiplaneOverlayColorSpaceSupport(&space), mapped);
            EXPECT_EQ(space.Supported, vendor == S_OK ? TRUE : FALSE) << "copied only on success";
            // One entry for each question, all on the same GPU: the entries ask a single GPU and
            // do not try the other when it fails.
            const std::vector<std::pair<UINT, UINT>> asked = {{c.gpu, c.source}, {c.gpu, c.source}, {c.gpu, c.source}};
            EXPECT_EQ(OutputQuestionDouble::Asked, asked);
        }
    }
    for (UINT g = 0; g < 2; ++g) {
        device_->GpuDxgiFuncs[g][11] = nullptr;
        device_->GpuDxgiFuncs[g][12] = nullptr;
        device_->GpuDxgiFuncs[g][19] = nullptr;
    }
    // Source 1 maps to GPU 1, whose slot has just been cleared, so the entry must notice the null
    // function pointer before calling it.
    DXGI_DDI_ARG_GETMULTIPLANEOVERLAYCAPS caps = {Dev(), 1, 0, 0};
    EXPECT_EQ(DirectDdi10::GetMultiplaneOverlayCaps(&caps), E_FAIL) << "a GPU without the entry cannot be asked";
    HashTableDestroy(device_->OutputGpuMasks);
    device_->OutputGpuMasks = saved;
}

}  // namespace
}  // namespace d3d10test
