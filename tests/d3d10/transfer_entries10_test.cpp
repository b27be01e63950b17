// The data-moving entries of the direct set over the simulated GPUs: maps, copies and their
// regions, updates, clears, discards, resolves, the hazards, SetResourceMinLOD, flushes and
// queries, each shown by what every GPU's driver received, the bytes its copy holds or the
// record the policy was handed.
#include "seeded_resources10.h"

#include "core/entry_records.h"
#include "core/mgpu_query.h"
#include "d3d10/format_translator.h"
#include "d3d10/view_objects10.h"
#include "ddi10/direct_ddi10.h"
#include "simgpu/timeline.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace d3d10test {
namespace {

// The base policy, with what the entries handed it kept.
class RecordingPolicy final : public BasePolicy {
public:
    explicit RecordingPolicy(MgpuDevice* device) : BasePolicy(device) {}
    // The base fills in the whole record first and only then is its GPU mask replaced, so the
    // other fields keep the base's choices. With Mask at 0 the base's mask stands too.
    void ClassifyResource(const MgpuResourceDesc* desc, ResourcePolicyRecord* r) override {
        BasePolicy::ClassifyResource(desc, r);
        if (Mask) r->GpuMask = Mask;
    }
    // Views and queries on every GPU of the device.
    UINT GetCreateMask(const void*) override { return Device->AllGpusMask(); }
    // The record reaches its region and source box through pointers, so both are copied out here
    // while the call is running. Tests read Regions and Boxes for this reason and do not follow
    // the pointer inside a kept record after the entry has returned.
    void CopyResource(const MgpuCopyRecord* copy) override {
        Copies.push_back(*copy);
        if (copy->Region) {
            Regions.push_back(*copy->Region);
            // Six destination words come first, then six source words if the copy has a source
            // box, so an entry of Boxes is 6 or 12 long. A copy without a region adds to Copies
            // alone, which means the indices of Copies and Boxes agree only while each copy has a
            // region.
            std::vector<UINT> boxes(copy->Region->DestinationBox, copy->Region->DestinationBox + 6);
            if (copy->Region->SourceBox) boxes.insert(boxes.end(), copy->Region->SourceBox, copy->Region->SourceBox + 6);
            Boxes.push_back(boxes);
        }
        // Copies and updates go on to the base after being recorded, because the tests also check
        // the bytes they leave on each GPU.
        BasePolicy::CopyResource(copy);
    }
    void UpdateSubresourceUP(const MgpuUploadRecord* upload) override {
        Updates.push_back(*upload);
        BasePolicy::UpdateSubresourceUP(upload);
    }
    // Records and returns without calling the base. The clear itself is still sent to the GPUs of
    // GpuMask afterwards, which is why a test that wants no driver call has to zero that mask.
    void BeforeClear(ClearRequest* request) override {
        Clears.push_back(*request);
        // Just the first view is kept, which is enough for entries that clear one view at a time.
        // A request without views is recorded as null, so ClearViews stays in step with Clears.
        ClearViews.push_back(request->Views ? request->Views[0] : nullptr);
        // The value's bytes the caller says it has: four words, or a depth and a stencil byte.
        std::vector<uint8_t> bytes(ValueBytes);
        // Reads exactly ValueBytes from the caller's value, so a test must set that to no more
        // than the entry supplies: 16 for four words, 5 for a depth and a stencil byte. A request
        // without a value is kept as zeros.
        if (request->Value) std::memcpy(bytes.data(), request->Value, ValueBytes);
        ClearValues.push_back(bytes);
    }
    // This request and the two below are recorded and not handed to the base. A test can therefore
    // pass subresource numbers or offsets chosen just to be recognisable, with no work following
    // from them.
    void ResolveSubresource(ResolveRequest* request) override { Resolves.push_back(*request); }
    void Discard(DiscardRequest* request) override { Discards.push_back(*request); }
    void CopyStructureCount(StructureCountRequest* request) override { Counts.push_back(*request); }

    // GPUs given to each resource classified from now on; 0 leaves the base's choice. It has to be
    // set before the resource is made.
    UINT Mask = 0;
    // Size of the clear value BeforeClear copies; the clear test sets it anew for each case.
    UINT ValueBytes = 16;
    std::vector<MgpuCopyRecord> Copies;
    std::vector<MgpuCopyRegion> Regions;
    // One entry for each copy that has a region, with every box in the order left, top, front,
    // right, bottom, back.
    std::vector<std::vector<UINT>> Boxes;
    std::vector<MgpuUploadRecord> Updates;
    std::vector<ClearRequest> Clears;
    std::vector<void*> ClearViews;
    std::vector<std::vector<uint8_t>> ClearValues;
    std::vector<ResolveRequest> Resolves;
    std::vector<DiscardRequest> Discards;
    std::vector<StructureCountRequest> Counts;
};

// An object's handle as the runtime holds it: driver memory whose first pointer is the object.
struct Handle {
    // The create entry writes the new object here and the destroy entry sets it back to null, so a
    // default Handle serves both as a missing object and as the place for one about to be created.
    void* memory = nullptr;
    explicit Handle(void* object = nullptr) : memory(object) {}
    // Hands out the address of the field, not the object, so the Handle must outlive the call. A
    // temporary such as Handle().Resource() written as an argument lives until the full expression
    // ends, which is long enough.
    D3D10DDI_HRESOURCE Resource() { return D3D10DDI_HRESOURCE{&memory}; }
    void* Raw() { return &memory; }
};

class TransferEntriesTest : public SeededResourceFixture {
protected:
    // Builds the simulated GPUs and then puts a RecordingPolicy in place of the policy the fixture
    // made. A workers count of 0 makes driver calls run directly, a higher one queues them. The
    // mask limits the GPUs of resources made afterwards, with 0 for no limit. Call it before Make,
    // as resources and views belong to the device it builds.
    void BuildOn(UINT gpus, UINT workers = 0, UINT mask = 0, UINT iface = 0xB0020) {
        BuildGpus(gpus, workers, iface);
        // The policy's per-GPU loops run over the adapter's GPU slots.
        device_->Adapter->GpuSlotCount = gpus;
        // The device lets go of the old policy before that is deleted, so it does not hold a
        // dangling pointer while the new one is being constructed and set up.
        device_->Policy = nullptr;
        delete policy_;
        recorder_ = new RecordingPolicy(device_);
        recorder_->Mask = mask;
        // The policy's own mask and the device's PolicyGpuMask are separate settings. Both start
        // with every GPU; the clear test empties the first and the hazard test narrows the second.
        recorder_->GpuMask = device_->AllGpusMask();
        device_->PolicyGpuMask = device_->AllGpusMask();
        // The fixture's pointer and recorder_ now name the same object. The next BuildOn replaces
        // it, so references into its record lists must not be kept across that call.
        policy_ = recorder_;
        device_->Policy = policy_;
        RegisterObjectResolvers10();
        // Drops whatever was reported while building, so that a test counts just the errors of its
        // own calls.
        runtimeErrors.clear();
    }
    void TearDown() override {
        // Destroy is handed the device, so the views have to go before the base fixture's
        // teardown.
        for (MgpuView10* v : views_) v->Destroy(device_);
        views_.clear();
        SeededResourceFixture::TearDown();
    }
    D3D10DDI_HDEVICE Device() const { return D3D10DDI_HDEVICE{device_}; }

    MgpuView10* RenderTargetView(MgpuResource10* r) { return ViewOf(r, kViewRenderTarget); }
    // A 2D RGBA view of the kind on the resource's one subresource.
    MgpuView10* ViewOf(MgpuResource10* r, UINT kind) {
        // Every field that is not set below stays zero. The resource must have the format and
        // shape named here, a single-mip, single-slice 2D RGBA texture.
        MgpuViewDesc d = {};
        d.Kind = kind;
        d.Resource = r;
        d.Subresource = 0xFFFFFFFFu;
        d.Format = DxgiFormatToDdiFormat(DXGI_FORMAT_R8G8B8A8_UNORM);
        d.Dimension = kViewDimension2D;
        d.MipCount = 1;
        d.SliceCount = 1;
        MgpuView10* v = CreateView10(device_, &d, 0x7700);
        // A view that could not be created is returned as null and not remembered, so TearDown has
        // no null to destroy; the calling test asserts on the result.
        if (v) views_.push_back(v);
        return v;
    }

    // The bytes a region copy of the 4 x 4 source leaves in the 4 x 4 destination: the source's
    // texels of [x0, x1) x [y0, y1) at (dx, dy).
    static std::vector<uint8_t> Copied(uint8_t dstSeed, uint8_t srcSeed, UINT x0, UINT y0, UINT x1, UINT y1, UINT dx,
                                       UINT dy) {
        // Starts from the destination's own bytes, so texels outside the copied box are checked to
        // be untouched as well.
        std::vector<uint8_t> out = Seeded(dstSeed);
        const std::vector<uint8_t> src = Seeded(srcSeed);
        for (UINT y = y0; y < y1; ++y) {
            // Copies one row at four bytes a texel, with no clipping, so the box must fit at the
            // point. For the box (1,1)-(3,3) placed at (2,0), source rows 1 and 2 each give 8
            // bytes from byte 4, and these land at byte 8 of destination rows 0 and 1.
            std::copy_n(&src[y * kPitch + x0 * 4], (x1 - x0) * 4, &out[(dy + y - y0) * kPitch + dx * 4]);
        }
        return out;
    }

    RecordingPolicy* recorder_ = nullptr;
    std::vector<MgpuView10*> views_;
};

// The type and the flags are translated independently. Types 0 and 6 give no access bits, yet type
// 0 with the do-not-wait flag still yields kMapDoNotWait. The last case sets every flag bit except
// that one and expects 0, which shows that the other bits are ignored.
TEST_F(TransferEntriesTest, TheMapRequestCarriesTheAccessOfTheMapTypeAndTheDoNotWaitFlag) {
    struct Case {
        UINT type, flags, access;
    } cases[] = {
        {D3D10_DDI_MAP_READ, 0, kMapRead},
        {D3D10_DDI_MAP_WRITE, 0, kMapWrite},
        {D3D10_DDI_MAP_READWRITE, 0, kMapRead | kMapWrite},
        {D3D10_DDI_MAP_WRITE_DISCARD, 0, kMapWrite | kMapDiscard},
        {D3D10_DDI_MAP_WRITE_DISCARD, D3D10_DDI_MAP_FLAG_DONOTWAIT, kMapWrite | kMapDiscard | kMapDoNotWait},
        {D3D10_DDI_MAP_WRITE_NOOVERWRITE, 0, kMapWrite | kMapNoOverwrite},
        {0, D3D10_DDI_MAP_FLAG_DONOTWAIT, kMapDoNotWait},
        {6, 0, 0},
        {0xFFFFFFFFu, ~UINT(D3D10_DDI_MAP_FLAG_DONOTWAIT), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "type " << c.type << " flags " << c.flags);
        MapRequest q;
        // Filled with a nonzero pattern so that a field InitMapRequest forgets to set shows up in
        // the checks below instead of passing as a lucky zero.
        std::memset(&q, 0xCD, sizeof q);
        DirectDdi10::InitMapRequest(&q, 7, c.type, c.flags);
        EXPECT_EQ(q.Subresource, 7u);
        EXPECT_EQ(q.MapFlags, c.access);
        for (UINT w : q.Box) EXPECT_EQ(w, 0u);
        EXPECT_EQ(q.pData, nullptr);
        // The OR of two unsigned values is 0 only if both are, so one check covers both pitches.
        EXPECT_EQ(q.RowPitch | q.DepthPitch, 0u);
    }
}

// Simulated time stands still until the test moves it, so the staging resource is busy for as long
// as the test needs and the outcome does not depend on thread timing.
TEST_F(TransferEntriesTest, ADoNotWaitMapOfABusyStagingResourceIsReportedOnceAndIsStagingBusyAnswersIt) {
    BuildOn(2);
    auto clock = std::make_shared<simgpu::ManualClock>();
    std::vector<std::shared_ptr<simgpu::TimelineExecutor>> timelines = simgpu::InstallTimelines(2, clock);
    // Only the update is given a cost here; with the clock stopped, it stays pending until 100
    // units have passed.
    for (auto& t : timelines) t->SetCost("ResourceUpdateSubresourceUP", 100);
    MgpuResource10* r = Make(3, D3D10DDIRESOURCE_TEXTURE2D, 0, D3D10_DDI_USAGE_STAGING, D3D10_DDI_CPU_ACCESS_READ);
    ASSERT_NE(r, nullptr);
    Handle h(r);
    // Each GPU's copy gets an update its timeline has not run yet.
    const std::vector<uint8_t> texels(kBytes, 0x5A);
    for (UINT g = 0; g < 2; ++g) {
        // The update is sent straight to each GPU's driver function, past the entry and the
        // policy, so the only thing it changes for the entries under test is that the copies are
        // busy.
        const GpuTarget10 t = GpuTarget(device_, g, TDN_DEVICE_ENTRY(pfnResourceUpdateSubresourceUP));
        ASSERT_TRUE(t);
        reinterpret_cast<PFND3D10DDI_RESOURCEUPDATESUBRESOURCEUP>(t.Function)(
            t.Handle, D3D10DDI_HRESOURCE{reinterpret_cast<void*>(r->CurrentAllocation->VendorHandles[g])}, 0, nullptr,
            texels.data(), kPitch, kBytes);
    }
    EXPECT_TRUE(DirectDdi10::ResourceIsStagingBusy(Device(), h.Resource()));
    // Cleared again so that the comparison below covers the map alone.
    runtimeErrors.clear();
    D3D10DDI_MAPPED_SUBRESOURCE mapped = {};
    DirectDdi10::ResourceMap(Device(), h.Resource(), 0, D3D10_DDI_MAP_READ, D3D10_DDI_MAP_FLAG_DONOTWAIT, &mapped);
    EXPECT_EQ(mapped.pData, nullptr);
    // Comparing the whole list shows that the runtime hears of the busy resource once, although
    // both GPUs still have work pending.
    EXPECT_EQ(runtimeErrors, std::vector<HRESULT>{DXGI_DDI_ERR_WASSTILLDRAWING});

    // Advancing by exactly the cost makes the updates due, and WaitIdle then lets the timelines
    // finish them before the resource is asked about again.
    clock->Advance(100);
    for (auto& t : timelines) t->WaitIdle();
    EXPECT_FALSE(DirectDdi10::ResourceIsStagingBusy(Device(), h.Resource()));
    runtimeErrors.clear();
    DirectDdi10::ResourceMap(Device(), h.Resource(), 0, D3D10_DDI_MAP_READ, D3D10_DDI_MAP_FLAG_DONOTWAIT, &mapped);
    ASSERT_NE(mapped.pData, nullptr);
    // The resource was made from seed 3, so finding 0x5A throughout shows that the mapped bytes
    // are those written by the delayed update.
    EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(mapped.pData), static_cast<uint8_t*>(mapped.pData) + kBytes),
              texels);
    EXPECT_TRUE(runtimeErrors.empty());
    DirectDdi10::ResourceUnmap(Device(), h.Resource(), 0);
    clock->Release();
    // The executors are set for each GPU of the simulator, not for the fixture's device, so they
    // are taken off by hand.
    for (UINT g = 0; g < 2; ++g) simgpu::SetExecutor(g, nullptr);
}

// Rejected regions are stopped before the policy: no record, no driver call and unchanged
// destination bytes. Each case runs directly and through the workers, since both ways must give
// the same result.
TEST_F(TransferEntriesTest, RegionCopiesReachEveryGpuWithTheirBoxesAndBadRegionsCopyNothing) {
    // Boxes are left, top, front, right, bottom, back, with the last three exclusive, so this one
    // covers texels 1 and 2 in both directions. Each of the next three is inverted along one axis;
    // in unsigned arithmetic the width of the first, 1 - 3, would become 0xFFFFFFFE.
    const D3D10_DDI_BOX inner = {1, 1, 0, 3, 3, 1};
    const D3D10_DDI_BOX reversed = {3, 0, 0, 1, 2, 1};
    const D3D10_DDI_BOX upsideDown = {0, 3, 0, 2, 1, 1};
    const D3D10_DDI_BOX backwards = {0, 0, 1, 2, 2, 0};
    struct Case {
        const char* name;
        UINT srcSubresource;
        const D3D10_DDI_BOX* box;
        // The wrapping points show why the sum must be checked: 0xFFFFFFFF plus the inner box's
        // width of 2 comes to 1, and 0xFFFFFFFE plus the source's height of 4 comes to 2. Either
        // would look like a small valid edge.
        UINT dstX, dstY;
        std::vector<uint8_t> bytes;  // empty: no copy
    } cases[] = {
        {"no box: the whole source at the point", 0, nullptr, 0, 0, Seeded(10)},
        {"a box at a point", 0, &inner, 2, 0, Copied(100, 10, 1, 1, 3, 3, 2, 0)},
        {"a source subresource past the table", 1, nullptr, 0, 0, {}},
        {"a source subresource past the table, with a box", 5, &inner, 0, 0, {}},
        {"right below left", 0, &reversed, 0, 0, {}},
        {"bottom below top", 0, &upsideDown, 0, 0, {}},
        {"back below front", 0, &backwards, 0, 0, {}},
        {"a destination point that wraps", 0, &inner, 0xFFFFFFFFu, 0, {}},
        {"a destination point that wraps, no box", 0, nullptr, 0, 0xFFFFFFFEu, {}},
    };
    for (UINT workers : {0u, 2u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (workers ? ", queued" : ", direct"));
            BuildOn(2, workers);
            MgpuResource10* dst = Make(100);
            MgpuResource10* src = Make(10);
            ASSERT_TRUE(dst && src);
            Handle d(dst), s(src);
            // Making the resources calls the drivers as well, so the log is emptied here to count
            // the copy alone.
            simgpu::ClearLog();
            DirectDdi10::ResourceCopyRegion(Device(), d.Resource(), 0, c.dstX, c.dstY, 0, s.Resource(),
                                            c.srcSubresource, c.box);
            // With workers the driver calls may still be queued when the entry returns, so counts
            // and bytes are read only after this.
            Drain();
            const bool copies = !c.bytes.empty();
            EXPECT_EQ(recorder_->Copies.size(), copies ? 1u : 0u);
            for (UINT g = 0; g < 2; ++g) {
                EXPECT_EQ(Count(g, "ResourceCopyRegion"), copies ? 1u : 0u) << g;
                // For a rejected region the destination must still hold its seed of 100, which
                // also rules out a partial copy.
                EXPECT_EQ(BytesOnGpu(dst, g), copies ? c.bytes : Seeded(100)) << g;
            }
            Release();
        }
    }
}

// Holding each entry in a pointer of its slot's type makes the compiler check that its signature
// fits the slot. The flags are cut to their low three bits: 0xFF becomes 7, and 0x102 becomes 2.
TEST_F(TransferEntriesTest, TheRegionFormsCarryTheirKindAndTheLowCopyFlags) {
    // Each form by its slot's type: the older forms without flags, the 11.1 forms with them.
    struct Case {
        const char* name;
        PFND3D10DDI_RESOURCECOPYREGION plain;
        PFND3D11_1DDI_RESOURCECOPYREGION withFlags;
        UINT flagsIn, kind, flags;
    } cases[] = {
        {"CopyRegion", &DirectDdi10::ResourceCopyRegion, nullptr, 0, kGpuCopyRegion, 0},
        {"CopyRegion11_1 with every flag", nullptr, &DirectDdi10::ResourceCopyRegion11_1, 0xFF, kGpuCopyRegion, 7},
        {"ConvertRegion", &DirectDdi10::ResourceConvertRegion, nullptr, 0, kGpuConvertRegion, 0},
        {"ConvertRegion11_1 with flag 2 and high bits", nullptr, &DirectDdi10::ResourceConvertRegion11_1, 0x102,
         kGpuConvertRegion, 2},
    };
    // Two texels wide, one high and one deep. Placed at (1, 2, 0) it must give a destination box
    // from (1, 2, 0) to (3, 3, 1). The offsets differ between source and destination, so mixing up
    // the two would show.
    const D3D10_DDI_BOX box = {0, 1, 0, 2, 2, 1};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BuildOn(2);
        MgpuResource10* dst = Make(100);
        MgpuResource10* src = Make(10);
        ASSERT_TRUE(dst && src);
        Handle d(dst), s(src);
        // Exactly one of the two pointers is set in each case.
        if (c.plain) c.plain(Device(), d.Resource(), 0, 1, 2, 0, s.Resource(), 0, &box);
        else c.withFlags(Device(), d.Resource(), 0, 1, 2, 0, s.Resource(), 0, &box, c.flagsIn);
        ASSERT_EQ(recorder_->Copies.size(), 1u);
        // A reference into the vector, which holds only while no further copy is recorded.
        const MgpuCopyRecord& copy = recorder_->Copies[0];
        EXPECT_EQ(copy.Destination, dst);
        EXPECT_EQ(copy.Source, src);
        EXPECT_EQ(copy.Kind, c.kind);
        EXPECT_EQ(copy.CopyFlags, c.flags);
        EXPECT_EQ(copy.DxgiArgs, nullptr);
        // The destination box is the source box's extent at the point.
        EXPECT_EQ(recorder_->Boxes[0], (std::vector<UINT>{1, 2, 0, 3, 3, 1, 0, 1, 0, 2, 2, 1}));
        Release();
    }
}

// An object can be missing in two ways: the handle points at memory that holds null, or the handle
// itself is null. Both are tried, and neither may reach the policy.
TEST_F(TransferEntriesTest, WholeCopiesMoveEveryGpusBytesAndNeedBothObjects) {
    for (UINT workers : {0u, 2u}) {
        SCOPED_TRACE(workers);
        BuildOn(2, workers);
        MgpuResource10* dst = Make(100);
        MgpuResource10* src = Make(10);
        ASSERT_TRUE(dst && src);
        Handle d(dst), s(src), none;
        simgpu::ClearLog();
        // A missing object on either side copies nothing.
        DirectDdi10::ResourceCopy(Device(), none.Resource(), s.Resource());
        DirectDdi10::ResourceCopy(Device(), d.Resource(), none.Resource());
        DirectDdi10::ResourceConvert(Device(), d.Resource(), D3D10DDI_HRESOURCE{nullptr});
        DirectDdi10::ResourceCopyRegion(Device(), d.Resource(), 0, 0, 0, 0, none.Resource(), 0, nullptr);
        Drain();
        EXPECT_TRUE(recorder_->Copies.empty());
        DirectDdi10::ResourceCopy(Device(), d.Resource(), s.Resource());
        Drain();
        for (UINT g = 0; g < 2; ++g) {
            EXPECT_EQ(Count(g, "ResourceCopy"), 1u) << g;
            EXPECT_EQ(BytesOnGpu(dst, g), Seeded(10)) << g;
        }
        // Runs in the opposite direction to the copy above. Both resources hold seed 10 by now, so
        // the bytes could not show it and only the records are checked. They can be read without
        // draining because the policy is called before the entry returns, even with workers.
        DirectDdi10::ResourceConvert(Device(), s.Resource(), d.Resource());
        ASSERT_EQ(recorder_->Copies.size(), 2u);
        EXPECT_EQ(recorder_->Copies[0].Kind, UINT(kGpuCopy));
        EXPECT_EQ(recorder_->Copies[1].Kind, UINT(kGpuConvert));
        EXPECT_EQ(recorder_->Copies[1].Region, nullptr);
        Release();
    }
}

// The refusal depends on the direction: the extension resource may not be read by a copy or
// written by an update, but a copy into it goes through as usual.
TEST_F(TransferEntriesTest, AnExtensionResourceIsNoCopySourceAndTakesNoUpdate) {
    BuildOn(2);
    // A read-write staging buffer whose initial data begins with the channel's tag, made by the
    // create entry.
    std::vector<uint8_t> command(kBytes, 0);
    std::memcpy(command.data(), "QELX", 4);
    // A buffer is described as a single row: kBytes wide, one high and one deep.
    D3D10DDI_MIPINFO mip = {kBytes, 1, 1, kBytes, 1, 1};
    D3D10_DDIARG_SUBRESOURCE_UP init = {command.data(), 0, 0};
    D3D11DDIARG_CREATERESOURCE a = {};
    a.pMipInfoList = &mip;
    a.pInitialDataUP = &init;
    a.ResourceDimension = D3D10DDIRESOURCE_BUFFER;
    a.Usage = D3D10_DDI_USAGE_STAGING;
    a.BindFlags = 0;
    a.MapFlags = D3D10_DDI_CPU_ACCESS_READ | D3D10_DDI_CPU_ACCESS_WRITE;
    a.Format = DXGI_FORMAT_UNKNOWN;
    a.SampleDesc.Count = 1;
    a.MipLevels = 1;
    a.ArraySize = 1;
    Handle ext;
    // Made through the entry and not by Make, so the object is written into the memory behind ext
    // and has to be picked up from there.
    DirectDdi10::CreateResource11(Device(), &a, ext.Resource(), D3D10DDI_HRTRESOURCE{});
    auto* extension = static_cast<MgpuResource10*>(ext.memory);
    ASSERT_NE(extension, nullptr);
    // Without this check, a resource that was not recognised by its first four bytes would make
    // the expectations below fail for a reason that is hard to see.
    ASSERT_TRUE(extension->IsExtensionResource());
    MgpuResource10* plain = Make(40, D3D10DDIRESOURCE_BUFFER);
    ASSERT_NE(plain, nullptr);
    Handle p(plain);
    simgpu::ClearLog();
    DirectDdi10::ResourceCopy(Device(), p.Resource(), ext.Resource());
    const std::vector<uint8_t> bytes(kBytes, 0x11);
    DirectDdi10::ResourceUpdateSubresourceUP(Device(), ext.Resource(), 0, nullptr, bytes.data(), kBytes, kBytes);
    Drain();
    // Empty lists show that the entries themselves turned the calls away, before the policy was
    // asked.
    EXPECT_TRUE(recorder_->Copies.empty());
    EXPECT_TRUE(recorder_->Updates.empty());
    for (UINT g = 0; g < 2; ++g) {
        EXPECT_EQ(Count(g, "ResourceCopy") + Count(g, "ResourceUpdateSubresourceUP"), 0u) << g;
        EXPECT_EQ(BytesOnGpu(plain, g), Seeded(40)) << g;
    }
    // As a destination it is copied into like any other.
    DirectDdi10::ResourceCopy(Device(), ext.Resource(), p.Resource());
    EXPECT_EQ(recorder_->Copies.size(), 1u);
    // The resource came from the create entry, so it is given back through the matching destroy
    // entry, which must also clear the handle's memory.
    DirectDdi10::DestroyResource(Device(), ext.Resource());
    EXPECT_EQ(ext.memory, nullptr);
}

// The 11.1 form is given 0xFF and must pass on 7, the low three bits. The second call names no
// resource and must leave no second record.
TEST_F(TransferEntriesTest, APartialUpdateWritesItsBoxOnEveryGpu) {
    BuildOn(2);
    MgpuResource10* r = Make(20);
    ASSERT_NE(r, nullptr);
    Handle h(r);
    // Columns 1 and 2 of rows 2 and 3: two rows of 8 bytes, which is the pitch of 8 and the total
    // of 16 passed below.
    const D3D10_DDI_BOX box = {1, 2, 0, 3, 4, 1};
    const std::vector<uint8_t> rows(16, 0xEE);  // two rows of two texels, pitch 8
    DirectDdi10::ResourceUpdateSubresourceUP11_1(Device(), h.Resource(), 0, &box, rows.data(), 8, 16, 0xFF);
    DirectDdi10::ResourceUpdateSubresourceUP(Device(), Handle().Resource(), 0, nullptr, rows.data(), 8, 16);
    Drain();
    ASSERT_EQ(recorder_->Updates.size(), 1u);
    EXPECT_EQ(recorder_->Updates[0].CopyFlags, 7u);
    std::vector<uint8_t> expected = Seeded(20);
    // The box starts at texel 1, so bytes 4 to 11 of rows 2 and 3 change and every other byte
    // keeps its seed.
    for (UINT y = 2; y < 4; ++y) std::fill_n(&expected[y * kPitch + 4], 8, 0xEE);
    for (UINT g = 0; g < 2; ++g) EXPECT_EQ(BytesOnGpu(r, g), expected) << g;
}

TEST_F(TransferEntriesTest, EachClearSendsItsKindAndValueAndANullViewNothing) {
    BuildOn(2);
    MgpuResource10* target = Make(30, D3D10DDIRESOURCE_TEXTURE2D, D3D10_DDI_BIND_RENDER_TARGET);
    ASSERT_NE(target, nullptr);
    MgpuView10* view = RenderTargetView(target);
    ASSERT_NE(view, nullptr);
    Handle v(view), none;
    // The GPUs are left out here: only what the policy is handed is looked at.
    recorder_->GpuMask = 0;
    FLOAT colour[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    const UINT uints[4] = {1, 2, 3, 0xFFFFFFFFu};
    const RECT rects[2] = {{0, 0, 1, 1}, {2, 2, 4, 4}};
    float depth = 0.5f;
    // Depth and stencil travel as one value, the four bytes of the float followed by the stencil
    // byte. Both are present even when the flags select just one of them or neither.
    std::vector<uint8_t> depthBytes(5);
    std::memcpy(depthBytes.data(), &depth, 4);
    depthBytes[4] = 0x7F;
    const auto words = [](const void* p) {
        return std::vector<uint8_t>(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + 16);
    };
    // For depth-stencil clears the kind is the flags shifted left by one: 3 gives 6, 2 gives 4 and
    // 0 gives 0. ClearView picks its kind from the handle type. A kind of 0 is still handed to the
    // policy, so it must not be taken to mean that no call was made.
    struct Case {
        const char* name;
        // Takes the handle's memory as an argument so that the same call can be made with a good
        // handle, an empty one and a null one.
        std::function<void(void*)> call;
        std::optional<UINT> kind;  // none: the policy is not called
        std::vector<uint8_t> value;
        UINT rects;
    } cases[] = {
        {"render target", [&](void* m) { DirectDdi10::ClearRenderTargetView(Device(), {m}, colour); }, 1u,
         words(colour), 0},
        {"depth and stencil", [&](void* m) { DirectDdi10::ClearDepthStencilView(Device(), {m}, 3, depth, 0x7F); }, 6u,
         depthBytes, 0},
        {"stencil", [&](void* m) { DirectDdi10::ClearDepthStencilView(Device(), {m}, 2, depth, 0x7F); }, 4u,
         depthBytes, 0},
        {"depth-stencil with no flag", [&](void* m) { DirectDdi10::ClearDepthStencilView(Device(), {m}, 0, depth, 0x7F); },
         0u, depthBytes, 0},
        {"unordered, uint", [&](void* m) { DirectDdi10::ClearUnorderedAccessViewUint(Device(), {m}, uints); }, 16u,
         words(uints), 0},
        {"unordered, float", [&](void* m) { DirectDdi10::ClearUnorderedAccessViewFloat(Device(), {m}, colour); }, 8u,
         words(colour), 0},
        {"view of a render target",
         [&](void* m) { DirectDdi10::ClearView(Device(), D3D11DDI_HANDLETYPE(2), m, colour, rects, 2); }, 32u,
         words(colour), 2},
        {"view of an unordered-access view",
         [&](void* m) { DirectDdi10::ClearView(Device(), D3D11DDI_HANDLETYPE(12), m, colour, rects, 1); }, 128u,
         words(colour), 1},
        {"view of a processor output view",
         [&](void* m) { DirectDdi10::ClearView(Device(), D3D11DDI_HANDLETYPE(18), m, colour, nullptr, 0); }, 1024u,
         words(colour), 0},
        {"view of a shader-resource view",
         [&](void* m) { DirectDdi10::ClearView(Device(), D3D11DDI_HANDLETYPE(1), m, colour, nullptr, 0); }, 0u,
         words(colour), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (void* memory : {v.Raw(), none.Raw(), static_cast<void*>(nullptr)}) {
            recorder_->Clears.clear();
            recorder_->ClearViews.clear();
            recorder_->ClearValues.clear();
            // Must be set before the call, because BeforeClear reads this many bytes from the
            // value while the entry runs.
            recorder_->ValueBytes = UINT(c.value.size());
            c.call(memory);
            if (memory != v.Raw()) {
                // A null handle, or a handle whose object is null, clears nothing.
                EXPECT_TRUE(recorder_->Clears.empty());
                continue;
            }
            ASSERT_EQ(recorder_->Clears.size(), 1u);
            EXPECT_EQ(recorder_->Clears[0].Kind, *c.kind);
            EXPECT_EQ(recorder_->Clears[0].ViewCount, 1u);
            // The recorder keeps views as void pointers, so the view is converted to its base
            // before comparing, in case the base part does not start at the object's own address.
            EXPECT_EQ(recorder_->ClearViews[0], static_cast<MgpuView*>(view));
            EXPECT_EQ(recorder_->ClearValues[0], c.value);
            EXPECT_EQ(recorder_->Clears[0].RectCount, c.rects);
            // The policy gets the caller's own array, compared by address, and a null pointer when
            // there are no rectangles.
            EXPECT_EQ(recorder_->Clears[0].Rects, c.rects ? rects : nullptr);
        }
    }
}

// Here GpuMask keeps both GPUs, so the clear goes through to the drivers and is judged by the
// texels it leaves.
TEST_F(TransferEntriesTest, ARenderTargetClearChangesTheBytesOfEveryGpu) {
    BuildOn(2);
    MgpuResource10* target = Make(30, D3D10DDIRESOURCE_TEXTURE2D, D3D10_DDI_BIND_RENDER_TARGET);
    ASSERT_NE(target, nullptr);
    MgpuView10* view = RenderTargetView(target);
    ASSERT_NE(view, nullptr);
    Handle v(view);
    FLOAT red[4] = {1.0f, 0.0f, 0.0f, 1.0f};
    DirectDdi10::ClearRenderTargetView(Device(), {v.Raw()}, red);
    Drain();
    for (UINT g = 0; g < 2; ++g) {
        const std::vector<uint8_t> bytes = BytesOnGpu(target, g);
        ASSERT_EQ(bytes.size(), kBytes);
        for (UINT i = 0; i < kBytes; i += 4) {
            // In an 8-bit normalised format 1.0 is stored as 0xFF and 0.0 as 0, in the order red,
            // green, blue, alpha, so opaque red reads FF 00 00 FF.
            EXPECT_EQ((std::vector<uint8_t>(&bytes[i], &bytes[i] + 4)), (std::vector<uint8_t>{0xFF, 0, 0, 0xFF}))
                << "GPU " << g << " texel " << i / 4;
        }
    }
}

// Type 0 is resolved as a resource and types 2, 12 and 17 as views. Types 4, 5 and 19 are dropped
// even though their handles hold real objects, so it is the type that decides there. The last two
// cases have no object at all.
TEST_F(TransferEntriesTest, DiscardsOfResourcesAndViewsReachThePolicyAndOtherHandleTypesDoNot) {
    BuildOn(2);
    MgpuResource10* target = Make(30, D3D10DDIRESOURCE_TEXTURE2D, D3D10_DDI_BIND_RENDER_TARGET);
    ASSERT_NE(target, nullptr);
    MgpuView10* view = RenderTargetView(target);
    ASSERT_NE(view, nullptr);
    Handle r(target), v(view), none;
    const RECT rect = {0, 0, 2, 2};
    struct Case {
        UINT type;
        void* memory;
        // Held as the base pointer that the policy is given. The field is a void pointer, so the
        // conversion has to be made before the address is stored.
        void* object;  // null: nothing reaches the policy
    } cases[] = {
        {0, r.Raw(), static_cast<MgpuResource*>(target)},
        {2, v.Raw(), static_cast<MgpuView*>(view)},
        {12, v.Raw(), static_cast<MgpuView*>(view)},
        {17, v.Raw(), static_cast<MgpuView*>(view)},
        {5, v.Raw(), nullptr},
        {4, v.Raw(), nullptr},
        {19, r.Raw(), nullptr},
        {0, none.Raw(), nullptr},
        {1, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // Emptied for each case so that a dropped discard is not hidden by the record of the one
        // before.
        recorder_->Discards.clear();
        DirectDdi10::Discard(Device(), D3D11DDI_HANDLETYPE(c.type), c.memory, &rect, 1);
        if (!c.object) {
            EXPECT_TRUE(recorder_->Discards.empty());
            continue;
        }
        ASSERT_EQ(recorder_->Discards.size(), 1u);
        EXPECT_EQ(recorder_->Discards[0].HandleType, c.type);
        EXPECT_EQ(recorder_->Discards[0].Object, c.object);
        EXPECT_EQ(recorder_->Discards[0].Rects, &rect);
        EXPECT_EQ(recorder_->Discards[0].RectCount, 1u);
    }
}

TEST_F(TransferEntriesTest, ResolvesAndStructureCountsHandThePolicyTheirObjects) {
    BuildOn(2);
    MgpuResource10* dst = Make(1);
    MgpuResource10* src = Make(2, D3D10DDIRESOURCE_TEXTURE2D, D3D10_DDI_BIND_RENDER_TARGET);
    ASSERT_TRUE(dst && src);
    MgpuView10* view = RenderTargetView(src);
    ASSERT_NE(view, nullptr);
    Handle d(dst), s(src), v(view), none;
    // Subresources 3 and 1 differ so that swapping destination and source would be noticed. The
    // recorder does not carry out the resolve, so the numbers need not exist in the textures.
    DirectDdi10::ResourceResolveSubresource(Device(), d.Resource(), 3, s.Resource(), 1, DXGI_FORMAT_R8G8B8A8_UNORM);
    DirectDdi10::ResourceResolveSubresource(Device(), none.Resource(), 0, s.Resource(), 0, DXGI_FORMAT_R8G8B8A8_UNORM);
    ASSERT_EQ(recorder_->Resolves.size(), 1u);
    const ResolveRequest& q = recorder_->Resolves[0];
    EXPECT_EQ(q.Destination, dst);
    EXPECT_EQ(q.DestinationSubresource, 3u);
    EXPECT_EQ(q.Source, src);
    EXPECT_EQ(q.SourceSubresource, 1u);
    EXPECT_EQ(q.Format, DxgiFormatToDdiFormat(DXGI_FORMAT_R8G8B8A8_UNORM));
    // Guards the check above, which would also pass if the translation failed and gave 0 on both
    // sides.
    EXPECT_NE(q.Format, 0u);
    EXPECT_EQ(q.RuntimeArgs, nullptr);
    EXPECT_EQ(q.Origin, UINT(kResolveFromEntry));

    DirectDdi10::CopyStructureCount(Device(), d.Resource(), 12, {v.Raw()});
    // The handle's memory holds no view, so this call must leave the count of records at one.
    DirectDdi10::CopyStructureCount(Device(), d.Resource(), 12, {none.Raw()});
    ASSERT_EQ(recorder_->Counts.size(), 1u);
    EXPECT_EQ(recorder_->Counts[0].Destination, dst);
    EXPECT_EQ(recorder_->Counts[0].DstAlignedByteOffset, 12u);
    EXPECT_EQ(recorder_->Counts[0].SourceView, static_cast<MgpuView*>(view));
}

// The two kinds of call follow different masks. With the policy on GPU 1 only, hazards skip GPU 0
// while the minimum LOD reaches both. With the resource on GPU 0 only, hazards still reach both
// GPUs while the minimum LOD skips GPU 1.
TEST_F(TransferEntriesTest, HazardsGoToThePolicyGpusAndMinLodToTheResourcesGpusOfTheAdapter) {
    struct Case {
        const char* name;
        UINT resourceMask, policyMask;
        UINT hazards[2], minLods[2];
    } cases[] = {
        {"everywhere", 0x3, 0x3, {1, 1}, {1, 1}},
        {"policy on GPU 1", 0x3, 0x2, {0, 1}, {1, 1}},
        {"resource on GPU 0 only", 0x1, 0x3, {1, 1}, {1, 0}},
    };
    for (UINT workers : {0u, 2u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (workers ? ", queued" : ", direct"));
            BuildOn(2, workers, c.resourceMask);
            MgpuResource10* r = Make(5);
            ASSERT_NE(r, nullptr);
            MgpuView10* view = ViewOf(r, kViewShaderResource);
            ASSERT_NE(view, nullptr);
            Handle h(r), v(view);
            // Narrowed after the resource and the view are made, so it affects the entries under
            // test and not the creation.
            device_->PolicyGpuMask = c.policyMask;
            simgpu::ClearLog();
            DirectDdi10::ResourceReadAfterWriteHazard(Device(), h.Resource());
            DirectDdi10::ShaderResourceViewReadAfterWriteHazard(Device(), {v.Raw()}, h.Resource());
            DirectDdi10::SetResourceMinLOD(Device(), h.Resource(), 2.0f);
            // Names no resource, so it must add nothing to the counts below.
            DirectDdi10::SetResourceMinLOD(Device(), Handle().Resource(), 1.0f);
            Drain();
            for (UINT g = 0; g < 2; ++g) {
                EXPECT_EQ(Count(g, "ResourceReadAfterWriteHazard"), c.hazards[g]) << g;
                EXPECT_EQ(Count(g, "ShaderResourceViewReadAfterWriteHazard"), c.hazards[g]) << g;
                EXPECT_EQ(Count(g, "SetResourceMinLOD"), c.minLods[g]) << g;
            }
            Release();
        }
    }
}

// One driver's refusal must neither stop the call for the next GPU nor be lost on a worker thread.
TEST_F(TransferEntriesTest, AMinLodGpu0sDriverRefusesStillReachesGpu1AndTheRuntimeHearsTheRefusal) {
    BuildOn(2, 2);
    MgpuResource10* r = Make(5);
    ASSERT_NE(r, nullptr);
    Handle h(r);
    simgpu::ClearLog();
    simgpu::FailCall("SetResourceMinLOD", 0, 1, 0);
    DirectDdi10::SetResourceMinLOD(Device(), h.Resource(), 3.0f);
    // The refusal can come after the entry has returned, so the errors are read only once the
    // queue is empty.
    Drain();
    simgpu::ClearFailures();
    // The log counts calls made, whether or not they succeed, so GPU 0 also shows one.
    for (UINT g = 0; g < 2; ++g) EXPECT_EQ(Count(g, "SetResourceMinLOD"), 1u) << g;
    ASSERT_EQ(runtimeErrors.size(), 1u);
    EXPECT_NE(runtimeErrors[0], S_OK);
}

TEST_F(TransferEntriesTest, FlushesReachEveryActiveGpuAndFlush11_1AnswersTrue) {
    for (UINT workers : {0u, 2u}) {
        SCOPED_TRACE(workers);
        BuildOn(2, workers, 0, 0xB000F);
        simgpu::ClearLog();
        DirectDdi10::Flush(Device());
        EXPECT_EQ(DirectDdi10::Flush11_1(Device(), 1), TRUE);
        Drain();
        // Both forms end in the same driver call, so each GPU sees two flushes, one from each
        // entry.
        for (UINT g = 0; g < 2; ++g) EXPECT_EQ(Count(g, "Flush"), 2u) << g;
        Release();
    }
}

// The query is made directly, not through an entry, and wrapped in a Handle for the entries to
// resolve. Calls on the empty handle must do nothing, which is why each GPU counts a single
// QueryEnd.
TEST_F(TransferEntriesTest, AnEventQueryIsBegunEndedAndAnsweredThroughItsHandle) {
    BuildOn(2);
    MgpuQuery* query = MgpuQuery::Allocate();
    ASSERT_NE(query, nullptr);
    const MgpuQueryDesc desc = {0, 0, 0, 3, 0xFF000000u};
    ASSERT_EQ(MgpuQuery::Create(query, device_, &desc), 1u);
    Handle h(query), none;
    simgpu::ClearLog();
    DirectDdi10::QueryBegin(Device(), D3D10DDI_HQUERY{h.Raw()});
    DirectDdi10::QueryEnd(Device(), D3D10DDI_HQUERY{h.Raw()});
    DirectDdi10::QueryEnd(Device(), D3D10DDI_HQUERY{none.Raw()});
    DirectDdi10::QueryGetData(Device(), D3D10DDI_HQUERY{none.Raw()}, nullptr, 0, 0);
    for (UINT g = 0; g < 2; ++g) EXPECT_EQ(Count(g, "QueryEnd"), 1u) << g;
    UINT answer = 0;
    // The GPUs finish in their own time, so the answer is polled for and the loop stops at the
    // first nonzero one. With a sleep of at least 1 ms after each miss, it gives up after 5000
    // tries, or five seconds at the least.
    for (int i = 0; i < 5000 && answer == 0; ++i) {
        DirectDdi10::QueryGetData(Device(), D3D10DDI_HQUERY{h.Raw()}, &answer, sizeof answer, 0);
        if (!answer) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(answer, 1u);
    // How often the drivers are asked depends on the polling, so only a lower bound can be
    // checked: the answer needs each GPU to have been asked.
    for (UINT g = 0; g < 2; ++g) EXPECT_GE(Count(g, "QueryGetData"), 1u) << g;
    // The fixture does not keep track of queries, so this one is destroyed here while the device
    // still exists.
    MgpuQuery::Destroy(query, device_);
}

}  // namespace
}  // namespace d3d10test
