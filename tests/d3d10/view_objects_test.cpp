// Views and state objects over the simulated driver: each GPU gets a vendor object of its own
// copy, the dispatch hands each GPU its own handle, and failures release what was made.
#include "dispatch_fixture.h"

#include "core/mgpu_allocation.h"
#include "core/mgpu_resource.h"
#include "d3d10/copy_descriptor10.h"
#include "d3d10/format_translator.h"
#include "d3d10/state_objects10.h"
#include "d3d10/view_objects10.h"
#include "ddi/d3d10umddi_states.h"
#include "policy/base_policy.h"
#include "simgpu/calls.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

namespace d3d10test {
namespace {

using namespace tdn;

// A policy whose creation masks and extra-frame answers the test sets.
class ViewPolicy final : public BasePolicy {
public:
    explicit ViewPolicy(MgpuDevice* device) : BasePolicy(device) {}
    // Mask answers for views and state objects alike and ignores which object is asked about, so
    // one assignment decides the GPUs of both. The default 0x3 is GPUs 0 and 1, which is what the
    // per-GPU call counts in these tests assume.
    UINT GetCreateMask(const void*) override { return Mask; }
    UINT GetStateCreateMask(const void*) override { return Mask; }
    // Returned as set, with no clamp, so a test can claim more extra frames than a view has room
    // for and check that the view bounds the number itself.
    UINT ExtraFrameCount() override { return ExtraFrames; }
    UINT ExtraFrameGpu() override { return ExtraGpu; }
    // Keeps the address for comparison and nothing more. The object is being destroyed, so an
    // entry of Destroyed must not be dereferenced afterwards.
    void OnObjectDestroy(const void* object) override { Destroyed.push_back(object); }
    UINT Mask = 0x3;
    UINT ExtraFrames = 0;
    UINT ExtraGpu = 1;
    std::vector<const void*> Destroyed;
};

// An allocation and a resource of the core that only carry vendor handles.
class PlainAllocation final : public MgpuAllocation {
public:
    PlainAllocation() = default;
    void SetGpuPrivateData(const void*, UINT) override {}
    // Frees the object whatever the flag says, so a caller must not touch or free it again. The
    // fixture's TearDown deletes its allocations directly instead of coming through here.
    void DeletingDestructor(UINT) override { delete this; }
    const void* GetOpenArgs() override { return nullptr; }
    void FreeOpenArgs() override {}
    BOOL IsDynamic() override { return FALSE; }
    void SwapQopMappings(MgpuDevice*, MgpuAllocation*, UINT) override {}
};

// Tests drive this resource by assigning CurrentAllocation: that pointer is what a flip changes,
// and the views look at it when they are asked for a GPU's handle. The allocations it points to
// belong to the fixture's list, not to the resource.
class PlainResource final : public MgpuResource {
public:
    PlainResource() = default;
    void* GetAllocationRef(UINT, UINT, void* out) override { return out; }
    void RotateIdentities(MgpuDevice*, UINT, UINT) override {}
    MgpuAllocation* CreateAllocation(MgpuDevice*) override { return nullptr; }
    UINT ReleaseAllocation(MgpuDevice*, MgpuAllocation*) override { return 1; }
    // Two steps, because flag 0 runs the destructor and leaves the storage in place; the storage
    // came from plain new and is then given back by the global operator delete. A nonzero flag
    // here would risk freeing it twice.
    void Free() { DeletingDestructor(0), ::operator delete(this); }
};

// One vendor texture on one GPU: its block and the driver's id.
struct VendorTexture {
    void* Block = nullptr;
    uint64_t Id = 0;
};

// Fixture that owns what the tests make: textures, allocations and resources go into lists when
// they are created and are released in TearDown, so a test destroys only its views and state
// objects. The order of creation matters too, since tests find a GPU's texture by its position in
// textures_.
class ViewObjects : public DispatchFixture {
protected:
    void SetUp() override {
        DispatchFixture::SetUp();
        Build(Options());
        // The device takes over the policy: TearDown destroys it through device_->Policy. policy_
        // is a second, typed pointer to the same object that lets tests change its answers, and it
        // must not be deleted.
        policy_ = new ViewPolicy(device_);
        device_->Policy = policy_;
        // The registry counts in the tests start from zero, so a registry is made here when the
        // build left none. TearDown destroys it and clears the pointer in either case.
        if (!device_->ObjectRegistry) device_->ObjectRegistry = MgpuRegistry::Create();
        RegisterObjectResolvers10();
    }
    void TearDown() override {
        // Queued work may still name the textures and the resources, so it has to finish before
        // any of them is destroyed.
        Drain();
        for (auto& [gpu, t] : textures_) {
            // Each texture goes back to the driver of the GPU that made it, with that GPU's own
            // device handle. The block is freed only after the driver's destroy, because the
            // driver's object lives inside it.
            const GpuTarget10 destroy = GpuTarget(device_, gpu, TDN_DEVICE_ENTRY(pfnDestroyResource));
            reinterpret_cast<void(APIENTRY*)(D3D10DDI_HDEVICE, void*)>(destroy.Function)(destroy.Handle, t.Block);
            FreeAligned(t.Block);
        }
        for (PlainResource* r : resources_) r->Free();
        for (PlainAllocation* a : allocations_) delete a;
        // Some tests point GpuMonitor at a local variable that is out of scope by now, so the
        // pointer is cleared before the base class tears the device down.
        device_->GpuMonitor = nullptr;
        device_->Adapter->AppMigrationActive = 0;
        // The registry and the policy are destroyed while the device still exists, and both
        // pointers are nulled so that the base teardown does not meet freed objects.
        MgpuRegistry::Destroy(device_->ObjectRegistry);
        device_->ObjectRegistry = nullptr;
        MgpuPolicy::Destroy(device_->Policy);
        device_->Policy = nullptr;
        DispatchFixture::TearDown();
    }

    // 11.1 GPUs: their driver keeps views with contents (the 2.0 forms are plain objects).
    virtual DispatchOptions Options() const {
        DispatchOptions options;
        options.interfaces = {0xB000F, 0xB000F};
        return options;
    }

    // A 4 x 4 RGBA8 render-target texture of `samples` samples, `mips` levels and `slices` array
    // slices made by GPU g's driver.
    VendorTexture MakeTexture(UINT gpu, UINT samples = 1, UINT mips = 1, UINT slices = 1) {
        // Two levels are described, 4 x 4 and 2 x 2, and the count is not checked against the
        // array, so mips must be 1 or 2. A third level would make the driver read past the end.
        const D3D10DDI_MIPINFO levels[2] = {{4, 4, 1, 4, 4, 1}, {2, 2, 1, 2, 2, 1}};
        D3D11DDIARG_CREATERESOURCE args = {};
        args.pMipInfoList = levels;
        args.ResourceDimension = D3D10DDIRESOURCE_TEXTURE2D;
        args.BindFlags = 0x20 | 0x8;  // render target, shader resource
        args.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
        args.SampleDesc = {samples, 0};
        args.MipLevels = mips;
        args.ArraySize = slices;
        const GpuTarget10 size = GpuTarget(device_, gpu, TDN_DEVICE_ENTRY(pfnCalcPrivateResourceSize));
        const GpuTarget10 create = GpuTarget(device_, gpu, TDN_DEVICE_ENTRY(pfnCreateResource));
        VendorTexture t;
        // The driver's usual two-step creation: ask for the size of its private object, allocate a
        // block of that size, then let it build the object there. The same arguments go to both
        // calls, since the size may depend on them.
        t.Block = AllocGpuObjectBlock(
            reinterpret_cast<SIZE_T(APIENTRY*)(D3D10DDI_HDEVICE, const void*)>(size.Function)(size.Handle, &args));
        reinterpret_cast<void(APIENTRY*)(D3D10DDI_HDEVICE, const void*, void*, void*)>(create.Function)(
            create.Handle, &args, t.Block, nullptr);
        // The id is taken from the newest entry of that GPU's resource list, so it must be read
        // right after the creation, before anything else is created on the same GPU.
        t.Id = simgpu::Resources(gpu).back().id;
        // MakeAllocation calls this for GPU 0 and then GPU 1, so the n-th allocation, counted from
        // 0, has its textures at 2n and 2n + 1. The second allocation of a test is therefore at
        // textures_[2] and textures_[3].
        textures_.push_back({gpu, t});
        return t;
    }

    // An allocation holding GPU 0's and GPU 1's textures.
    PlainAllocation* MakeAllocation(UINT samples = 1, UINT mips = 1, UINT slices = 1) {
        auto* a = new PlainAllocation();
        for (UINT g = 0; g < 2; ++g) {
            // VendorHandles holds the address of the driver's block for each GPU, and that address
            // is what a driver receives as the view's resource. The block stays owned by
            // textures_.
            a->VendorHandles[g] = reinterpret_cast<UINT64>(MakeTexture(g, samples, mips, slices).Block);
        }
        allocations_.push_back(a);
        return a;
    }

    // A resource on GPUs 0 and 1 with one fresh allocation. The sample count is written to Desc as
    // well as given to the driver, because the layer decides from its own description whether a
    // target is multisampled.
    PlainResource* MakeResource(UINT samples = 1, UINT mips = 1, UINT slices = 1) {
        auto* r = new PlainResource();
        r->CurrentAllocation = MakeAllocation(samples, mips, slices);
        r->GpuMask = 0x3;
        r->Desc.SampleCount = samples;
        resources_.push_back(r);
        return r;
    }

    // Also the starting point for the other kinds: tests take this description and overwrite Kind
    // and the range fields.
    static MgpuViewDesc RenderTarget(MgpuResource* r) { return Rgba8ViewDesc(r, kViewRenderTarget); }

    // The runtime's view creation arguments of an RGBA8 view: the resource memory (which holds
    // the object), the format, the dimension, then up to eight words of the dimension's record.
    static void RuntimeViewArgs(MgpuResource* const* memory, UINT dimension, const UINT* words, size_t count,
                                BYTE (&args)[48]) {
        // The 48 bytes are the handle at 0, the format at 8, the dimension at 12 and the record
        // from 16, which leaves room for exactly eight words (16 + 8 * 4 = 48). Words the caller
        // does not give stay zero.
        std::memset(args, 0, sizeof args);
        // The handle is the address of the memory that holds the object pointer, not the object
        // itself, so a converter has to go through one more level to reach the resource. The
        // memory must outlive the conversion.
        const void* handle = memory;
        std::memcpy(args, &handle, sizeof handle);
        const UINT format = DXGI_FORMAT_R8G8B8A8_UNORM;
        std::memcpy(args + 8, &format, 4);
        std::memcpy(args + 12, &dimension, 4);
        std::memcpy(args + 16, words, std::min<size_t>(count, 8) * sizeof(UINT));
    }

    // The resource ids the driver of GPU g was asked to make views of, in order.
    static std::vector<uint64_t> ViewedResources(UINT gpu, const char* entry = "CreateRenderTargetView") {
        // Failed creations are left out, so the length of the result is the number of views the
        // driver really made since the log was last cleared.
        std::vector<uint64_t> ids;
        for (const simgpu::Call& c : Calls(gpu)) {
            if (c.function == entry && c.result == S_OK) ids.push_back(c.Arg("resource"));
        }
        return ids;
    }

    // A render-target view on GPUs 0 and 1: each GPU's driver views its own copy, a clear on
    // GPU 1 through the dispatch changes only GPU 1's bytes, and the destroy reaches each GPU once.
    void RunViewPerGpu() {
        PlainResource* r = MakeResource();
        // Valid because this is the first resource of the test: its two textures are the first
        // entries, GPU 0 and then GPU 1. The ids are copied so that later entries in textures_
        // cannot disturb them.
        const uint64_t ids[2] = {textures_[0].second.Id, textures_[1].second.Id};
        // With migration active a view enters the object registry, which the count of 1 below and
        // the count of 0 after the destroy depend on.
        device_->Adapter->AppMigrationActive = 1;
        const MgpuViewDesc desc = RenderTarget(r);
        MgpuView10* view = CreateView10(device_, &desc, 0x7700);
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(MgpuRegistry::Count(device_->ObjectRegistry), 1u);
        for (UINT g = 0; g < 2; ++g) {
            // Comparing the whole vector checks two things at once: the driver was asked for
            // exactly one view, and that view is of this GPU's own texture.
            EXPECT_EQ(ViewedResources(g), std::vector<uint64_t>{ids[g]}) << "GPU " << g;
            EXPECT_NE(view->GetGpuHandle(device_, g), 0u);
        }
        EXPECT_NE(view->GetGpuHandle(device_, 0), view->GetGpuHandle(device_, 1));

        // A clear through the dispatch on GPU 1 reaches only GPU 1's copy.
        const std::vector<uint8_t> before0 = simgpu::ResourceBytes(0, ids[0]);
        // Red makes the result readable in the bytes: in RGBA8 the first pixel becomes FF 00 00
        // FF, so byte 0 shows the clear and byte 1 shows that the channels are not mixed up.
        const float colour[4] = {1.0f, 0.0f, 0.0f, 1.0f};
        void* list[1] = {view};
        GpuClearRecord10 clear = {0x1, list, 1, colour};
        device_->ClearOnGpu(1, &clear);
        // With workers the clear is still queued at this point, and the bytes may be read only
        // once it has run.
        Drain();
        EXPECT_EQ(simgpu::ResourceBytes(0, ids[0]), before0);
        const std::vector<uint8_t> after1 = simgpu::ResourceBytes(1, ids[1]);
        // 4 x 4 pixels of 4 bytes, which also makes sure that the two byte reads below stay inside
        // the vector.
        ASSERT_EQ(after1.size(), 64u);
        EXPECT_EQ(after1[0], 0xFF);
        EXPECT_EQ(after1[1], 0x00);

        simgpu::ClearLog();
        view->Destroy(device_);
        // The destroys may be queued behind the GPU's work, so they are counted after the drain.
        // The log was cleared first so that it holds the calls of this destroy alone.
        Drain();
        EXPECT_EQ(MgpuRegistry::Count(device_->ObjectRegistry), 0u);
        for (UINT g = 0; g < 2; ++g) EXPECT_EQ(simgpu::CallCount("DestroyRenderTargetView", int(g)), 1u) << "GPU " << g;
    }

    // Not owned: device_->Policy is the owning pointer, and this one dangles once TearDown has
    // run.
    ViewPolicy* policy_ = nullptr;
    // Pairs of the GPU and its texture in order of creation. TearDown needs the GPU to pick the
    // driver that destroys the texture, and tests rely on the order.
    std::vector<std::pair<UINT, VendorTexture>> textures_;
    std::vector<PlainResource*> resources_;
    std::vector<PlainAllocation*> allocations_;
};

// --- views --------------------------------------------------------------------------------------

TEST_F(ViewObjects, EachGpuGetsAndBindsItsOwnViewOfItsOwnCopy) { RunViewPerGpu(); }

// The same with a GpuMt worker per GPU: creations pause the worker, the clear and the destroys
// are queued behind the GPU's work.
class ViewObjectsOnWorkers : public ViewObjects {
protected:
    DispatchOptions Options() const override {
        // Starts from the base options so that the interfaces stay the same and the worker count
        // is the one difference between the two fixtures.
        DispatchOptions options = ViewObjects::Options();
        options.workers = 2;
        return options;
    }
};

TEST_F(ViewObjectsOnWorkers, EachGpuGetsAndBindsItsOwnViewOfItsOwnCopy) { RunViewPerGpu(); }

// --- video views ---------------------------------------------------------------------------------

// A vendor's video view entries that keep what they were given (the simulated driver has no
// video device).
struct VideoViewCall {
    // One recorded call, creation or destruction. A destruction leaves Args empty and Runtime
    // null, because that entry receives neither. Thread tells whether the call ran on the caller's
    // thread or on a worker.
    UINT Kind;
    bool Create;
    void* Device;
    VideoViewArgs10 Args;
    void* Block;
    void* Runtime;
    std::thread::id Thread;
};
// The entries can be called from a worker thread as well as from the test, so every push happens
// under this lock. The test reads the list without it, after the call that filled the list has
// returned.
std::mutex g_videoLock;
std::vector<VideoViewCall> g_videoCalls;

template <typename Arg>
SIZE_T APIENTRY VideoViewSize(D3D10DDI_HDEVICE, const Arg*) {
    // The size does not matter to the recording entries: they keep the address of the block and
    // never write to it.
    return 48;
}
// K carries the view kind into the record, so one body serves three table entries. The other
// template arguments are deduced from the type of the function pointer it is assigned to, which
// means a change of signature in the table shows up at compile time.
template <UINT K, typename Arg, typename H, typename RT>
HRESULT APIENTRY VideoViewCreate(D3D10DDI_HDEVICE h, const Arg* args, H block, RT runtime) {
    static_assert(sizeof(RT) == sizeof(void*), "a handle");
    std::lock_guard<std::mutex> lock(g_videoLock);
    VideoViewCall c = {K, true, h.pDrvPrivate, {}, block.pDrvPrivate, nullptr, std::this_thread::get_id()};
    // Copies the full size of VideoViewArgs10 whichever kind is being created, so the caller has
    // to pass storage of that size and not just the record of one kind.
    std::memcpy(&c.Args, static_cast<const void*>(args), sizeof c.Args);
    // The runtime handle is a different struct type for each kind. Copying its bytes into a plain
    // pointer avoids naming its member, and the assertion above guarantees that the sizes agree.
    std::memcpy(&c.Runtime, &runtime, sizeof c.Runtime);
    g_videoCalls.push_back(c);
    return S_OK;
}
template <UINT K, typename H>
void APIENTRY VideoViewDestroy(D3D10DDI_HDEVICE h, H block) {
    std::lock_guard<std::mutex> lock(g_videoLock);
    g_videoCalls.push_back({K, false, h.pDrvPrivate, {}, block.pDrvPrivate, nullptr, std::this_thread::get_id()});
}

// A video processor enumerator with a handle per GPU.
class Enumerator final : public MgpuVideoObjectBase {
public:
    Enumerator() = default;
};

// Video views of the three kinds on GPUs 0 and 1: each GPU's vendor gets its own texture, the
// kind's data (the decode profile, or the enumerator's handle on that GPU), the slices and the
// runtime's handle; destroys wait for the GPU's work and run here.
void RunVideoViews(MgpuDevice10* device, const MgpuViewDesc& base, void* const blocks[2]) {
    for (UINT g = 0; g < 2; ++g) {
        GpuVideoFuncTable& t = device->GpuVideoFuncs[g];
        // The table is cleared before the nine view entries are set, so a call to any other video
        // entry meets a null pointer instead of something left over. The valid mark is what makes
        // the layer accept the GPU as having a video device.
        t = {};
        t.GpuVideoFuncsValid = 1;
        auto& f = t.Funcs;
        f.pfnCalcPrivateVideoDecoderOutputViewSize = &VideoViewSize;
        f.pfnCalcPrivateVideoProcessorInputViewSize = &VideoViewSize;
        f.pfnCalcPrivateVideoProcessorOutputViewSize = &VideoViewSize;
        f.pfnCreateVideoDecoderOutputView = &VideoViewCreate<kViewVideoDecoderOutput>;
        f.pfnCreateVideoProcessorInputView = &VideoViewCreate<kViewVideoProcessorInput>;
        f.pfnCreateVideoProcessorOutputView = &VideoViewCreate<kViewVideoProcessorOutput>;
        f.pfnDestroyVideoDecoderOutputView = &VideoViewDestroy<kViewVideoDecoderOutput>;
        f.pfnDestroyVideoProcessorInputView = &VideoViewDestroy<kViewVideoProcessorInput>;
        f.pfnDestroyVideoProcessorOutputView = &VideoViewDestroy<kViewVideoProcessorOutput>;
    }
    Enumerator enumerator;
    // The two handles differ in their last digit, so a creation that passed GPU 0's enumerator to
    // GPU 1 would be caught by the 0xE000 + g checks below.
    enumerator.GpuHandles[0] = 0xE000, enumerator.GpuHandles[1] = 0xE001;
    const BYTE profile[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (UINT kind : {kViewVideoDecoderOutput, kViewVideoProcessorInput, kViewVideoProcessorOutput}) {
        SCOPED_TRACE(kind);
        g_videoCalls.clear();
        MgpuViewDesc desc = base;
        desc.Kind = kind;
        desc.First = 0, desc.FirstSlice = 0, desc.SliceCount = 1;
        if (kind == kViewVideoDecoderOutput) {
            // VideoData has two meanings: for a decoder view it holds the 16 profile bytes
            // themselves, for the processor views its first 8 bytes hold the address of the
            // enumerator object. The layer must turn that address into the handle of each GPU.
            std::memcpy(desc.VideoData, profile, sizeof profile);
        } else {
            const UINT64 object = reinterpret_cast<UINT64>(&enumerator);
            std::memcpy(desc.VideoData, &object, sizeof object);
        }
        MgpuView10* view = CreateView10(device, &desc, 0x9900 + kind);
        ASSERT_NE(view, nullptr);
        // The creations have finished when CreateView10 returns, with workers too, and they come
        // in GPU order, so the record at index g belongs to GPU g. The ASSERT protects that
        // indexing.
        ASSERT_EQ(g_videoCalls.size(), 2u);
        for (UINT g = 0; g < 2; ++g) {
            const VideoViewCall& c = g_videoCalls[g];
            EXPECT_TRUE(c.Create);
            EXPECT_EQ(c.Kind, kind);
            EXPECT_EQ(c.Device, reinterpret_cast<void*>(device->GetGpuDevice(g))) << "GPU " << g;
            // Read through the decoder form for all three kinds, which relies on the resource
            // being at the same offset in each form.
            EXPECT_EQ(c.Args.DecoderOutput.Resource, blocks[g]) << "GPU " << g;
            EXPECT_EQ(c.Runtime, reinterpret_cast<void*>(UINT_PTR(0x9900 + kind)));
            // The handle the view answers for a GPU is the address of the block in which that
            // GPU's driver built its view.
            EXPECT_EQ(reinterpret_cast<UINT64>(c.Block), view->GetGpuHandle(device, g));
            if (kind == kViewVideoDecoderOutput) {
                EXPECT_EQ(std::memcmp(c.Args.DecoderOutput.Profile, profile, sizeof profile), 0);
                EXPECT_EQ(c.Args.DecoderOutput.SliceCount, 1u);
            } else if (kind == kViewVideoProcessorInput) {
                EXPECT_EQ(c.Args.ProcessorInput.Enumerator, reinterpret_cast<void*>(UINT_PTR(0xE000 + g)));
                EXPECT_EQ(c.Args.ProcessorInput.Format, desc.Format) << "the layer's own code";
                EXPECT_EQ(c.Args.ProcessorInput.SliceCount, 1u);
            } else {
                EXPECT_EQ(c.Args.ProcessorOutput.Enumerator, reinterpret_cast<void*>(UINT_PTR(0xE000 + g)));
                EXPECT_EQ(c.Args.ProcessorOutput.SliceCount, 1u);
            }
        }
        // The blocks are noted before the list is cleared, so the destroys can be matched with the
        // creations, GPU by GPU.
        const void* made[2] = {g_videoCalls[0].Block, g_videoCalls[1].Block};
        g_videoCalls.clear();
        view->Destroy(device);
        // There is deliberately no Drain before this check: both destroys must have happened by
        // the time Destroy returns, even when the device has workers.
        ASSERT_EQ(g_videoCalls.size(), 2u) << "destroyed at once, not queued";
        for (UINT g = 0; g < 2; ++g) {
            EXPECT_FALSE(g_videoCalls[g].Create);
            EXPECT_EQ(g_videoCalls[g].Block, made[g]);
            EXPECT_EQ(g_videoCalls[g].Thread, std::this_thread::get_id());
        }
    }

    // A GPU whose vendor has no video device fails the view; GPU 0's goes again.
    device->GpuVideoFuncs[1].GpuVideoFuncsValid = 0;
    g_videoCalls.clear();
    MgpuViewDesc desc = base;
    desc.Kind = kViewVideoProcessorOutput;
    EXPECT_EQ(CreateView10(device, &desc, 0), nullptr);
    // The two records are GPU 0's creation and the release of that same block. GPU 1 adds none,
    // because its table is marked invalid before any entry of it is called.
    ASSERT_EQ(g_videoCalls.size(), 2u);
    EXPECT_TRUE(g_videoCalls[0].Create);
    EXPECT_FALSE(g_videoCalls[1].Create);
    EXPECT_EQ(g_videoCalls[1].Block, g_videoCalls[0].Block);
    // Takes the recording entries out of the device again, so nothing later in the test or in the
    // teardown can reach them.
    for (UINT g = 0; g < 2; ++g) device->GpuVideoFuncs[g] = {};
    g_videoCalls.clear();
}

TEST_F(ViewObjects, VideoViewsGetEachGpusTextureAndTheKindsData) {
    PlainResource* r = MakeResource();
    void* const blocks[2] = {textures_[0].second.Block, textures_[1].second.Block};
    RunVideoViews(device_, RenderTarget(r), blocks);
}

TEST_F(ViewObjectsOnWorkers, VideoViewsGetEachGpusTextureAndTheKindsData) {
    PlainResource* r = MakeResource();
    void* const blocks[2] = {textures_[0].second.Block, textures_[1].second.Block};
    RunVideoViews(device_, RenderTarget(r), blocks);
}

TEST_F(ViewObjects, AFailureOnGpu1ReleasesGpu0sViewAndRegistersNothing) {
    PlainResource* r = MakeResource();
    device_->Adapter->AppMigrationActive = 1;
    // The first number is how many matching calls succeed before the failure: 0 fails GPU 1's
    // first size query, while the chain test passes 1 to fail its second. Failing the size query
    // means that the driver's create is never reached, hence the count of 0 for GPU 1 below.
    simgpu::FailCall("CalcPrivateRenderTargetViewSize", 0, 1, 1);
    const MgpuViewDesc desc = RenderTarget(r);
    EXPECT_EQ(CreateView10(device_, &desc, 0), nullptr);
    Drain();
    EXPECT_EQ(simgpu::CallCount("CreateRenderTargetView", 0), 1u);
    EXPECT_EQ(simgpu::CallCount("CreateRenderTargetView", 1), 0u);
    EXPECT_EQ(simgpu::CallCount("DestroyRenderTargetView", 0), 1u);
    EXPECT_EQ(MgpuRegistry::Count(device_->ObjectRegistry), 0u);
}

TEST_F(ViewObjects, APairViewAppearsOnTheFlipAndGoesWithItsGpu) {
    PlainResource* r = MakeResource();
    // A local object that the resource points to, so AllocationPair has to be reset before the
    // test ends; the resource itself lives on until TearDown.
    MgpuAllocationPair pair = {};
    pair.Entries[0] = r->CurrentAllocation;
    pair.Entries[1] = MakeAllocation();
    r->AllocationPair = &pair;
    r->PolicyFlags |= kPolicyPair;
    const MgpuViewDesc desc = RenderTarget(r);
    MgpuView10* view = CreateView10(device_, &desc, 0);
    ASSERT_NE(view, nullptr);
    const UINT64 first1 = view->GetGpuHandle(device_, 1);
    EXPECT_EQ(simgpu::CallCount("CreateRenderTargetView"), 2u) << "no pair view before the flip";

    // This assignment is the flip. Nothing is created by it; the pair views appear when the view
    // is next asked for a handle.
    r->CurrentAllocation = pair.Entries[1];
    // Asking for GPU 1's handle makes the pair view on both GPUs, as the two checks below show:
    // GPU 0's driver has also viewed the second allocation although nobody asked for GPU 0.
    const UINT64 second1 = view->GetGpuHandle(device_, 1);
    EXPECT_NE(second1, first1);
    // The pair views are views of the second allocation's textures (made third and fourth).
    EXPECT_EQ(ViewedResources(0).back(), textures_[2].second.Id);
    EXPECT_EQ(ViewedResources(1).back(), textures_[3].second.Id);

    simgpu::ClearLog();
    // Taking GPU 1 out of the mask must release both views it holds, the one of the first
    // allocation and the one of the second, whichever is current.
    view->SetGpuMask(device_, 0x1);
    Drain();
    EXPECT_EQ(simgpu::CallCount("DestroyRenderTargetView", 1), 2u) << "its view and its pair view";
    EXPECT_EQ(simgpu::CallCount("DestroyRenderTargetView", 0), 0u);
    EXPECT_EQ(view->GetGpuHandle(device_, 1), 0u);
    // After flipping back the handle has to stay 0: a GPU outside the mask must not get its view
    // made again by a mere request.
    r->CurrentAllocation = pair.Entries[0];
    EXPECT_EQ(view->GetGpuHandle(device_, 1), 0u);
    view->Destroy(device_);
    r->AllocationPair = nullptr;
}

// A flip chain of three allocations held on both GPUs.
class ViewChain : public ViewObjects {
protected:
    // Entry 0 is the allocation the resource already has, and entries 1 and 2 are new, so the
    // chain uses six textures. GpuIndex gives each allocation its position in the list, and that
    // position selects the view to answer with.
    PlainResource* MakeChain() {
        PlainResource* r = MakeResource();
        list_.Count = 3;
        for (UINT i = 0; i < 3; ++i) {
            list_.Entries[i] = i ? MakeAllocation() : r->CurrentAllocation;
            for (UINT g = 0; g < 2; ++g) list_.Entries[i]->GpuIndex[g] = i;
        }
        r->AllocationList = &list_;
        // These two flags and the opened mask go together with the list: the resource counts as
        // being in list form, which the first chain test asserts through IsListForm before it
        // makes a view.
        r->Desc.PropertyFlags |= kResOpened;
        r->Desc.ResourceFlags |= kResFlagAllocationList;
        r->Desc.OpenedGpuMask = 0x3;
        return r;
    }
    // A member and not a local of MakeChain, because the resource keeps a pointer to it for the
    // rest of the test.
    MgpuAllocationList list_ = {};
};

TEST_F(ViewChain, AFlipChainHasOneViewPerAllocationAndAnswersTheCurrentOne) {
    PlainResource* r = MakeChain();
    ASSERT_TRUE(r->IsListForm());
    const MgpuViewDesc desc = RenderTarget(r);
    MgpuView10* view = CreateView10(device_, &desc, 0);
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(view->MultiView, 1u);
    // All three views are made at creation, in contrast to the pair case, where the second view
    // waits for the flip.
    for (UINT g = 0; g < 2; ++g) EXPECT_EQ(ViewedResources(g).size(), 3u) << "GPU " << g;
    UINT64 seen[3];
    for (UINT i = 0; i < 3; ++i) {
        // Changing the current allocation is enough to change the answer. The three handles must
        // be present, and neighbouring ones must differ.
        r->CurrentAllocation = list_.Entries[i];
        seen[i] = view->GetGpuHandle(device_, 1);
        EXPECT_NE(seen[i], 0u);
    }
    EXPECT_NE(seen[0], seen[1]);
    EXPECT_NE(seen[1], seen[2]);
    // An allocation index outside the list, or a GPU without its views, answers no view.
    list_.Entries[2]->GpuIndex[1] = 7;
    // The last allocation is still current here, and its index 7 lies beyond the three entries.
    // The view has to answer 0 rather than read outside its array of handles.
    EXPECT_EQ(view->GetGpuHandle(device_, 1), 0u);
    view->DestroyMultiHandle(device_, 1);
    EXPECT_EQ(view->GetGpuHandle(device_, 1), 0u);
    simgpu::ClearLog();
    view->Destroy(device_);
    Drain();
    // GPU 1's views were already released by DestroyMultiHandle, so the final destroy touches GPU
    // 0's three and must not release GPU 1's a second time.
    EXPECT_EQ(simgpu::CallCount("DestroyRenderTargetView", 0), 3u);
    EXPECT_EQ(simgpu::CallCount("DestroyRenderTargetView", 1), 0u);
}

TEST_F(ViewChain, AFailureInsideTheChainFailsTheViewEvenWhenTheLastSucceeds) {
    PlainResource* r = MakeChain();
    // The second of GPU 1's three creations fails; the third succeeds.
    simgpu::FailCall("CalcPrivateRenderTargetViewSize", 1, 1, 1);
    const MgpuViewDesc desc = RenderTarget(r);
    EXPECT_EQ(CreateView10(device_, &desc, 0), nullptr);
    Drain();
    // The creations go on after the failure: the first and the third succeed, which makes 2. A
    // result taken from the last creation alone would report success, so the failure must be
    // remembered across the chain.
    EXPECT_EQ(simgpu::CallCount("CreateRenderTargetView", 1), 2u);
    // Exactly what was made is released: three views on GPU 0 and two on GPU 1, with no destroy
    // for the one that failed.
    EXPECT_EQ(simgpu::CallCount("DestroyRenderTargetView", 0), 3u);
    EXPECT_EQ(simgpu::CallCount("DestroyRenderTargetView", 1), 2u);
}

TEST_F(ViewObjects, ExtraFrameViewsStayWithinTheTwoTheViewHolds) {
    PlainResource* r = MakeResource();
    r->ExtraFrameAllocations[0] = MakeAllocation();
    r->ExtraFrameAllocations[1] = MakeAllocation();
    r->PolicyFlags |= kPolicyExtraFrames;
    policy_->ExtraFrames = 5;  // more than the resource and the view can hold
    const MgpuViewDesc desc = RenderTarget(r);
    MgpuView10* view = CreateView10(device_, &desc, 0);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(ViewedResources(1).size(), 3u) << "its own view and two extra-frame views";
    EXPECT_EQ(ViewedResources(0).size(), 1u);
    // With a count of 5 the view falls back to the GPU's own view instead of indexing its array of
    // two.
    EXPECT_EQ(view->GetGpuHandle(device_, 1), view->GpuViews[1]) << "a counter past 2 selects no extra view";
    // The count selects the view at count - 1, so 2 answers ExtraFrameViews[1]. GPU 0 is not the
    // policy's extra-frame GPU and keeps its ordinary view.
    policy_->ExtraFrames = 2;
    EXPECT_EQ(view->GetGpuHandle(device_, 1), view->ExtraFrameViews[1]);
    EXPECT_EQ(view->GetGpuHandle(device_, 0), view->GpuViews[0]);
    simgpu::ClearLog();
    view->Destroy(device_);
    Drain();
    EXPECT_EQ(simgpu::CallCount("DestroyRenderTargetView", 1), 3u);
}

TEST_F(ViewObjects, AStoredClearIsRepeatedForDepthAndMultisampledTargetsOnly) {
    // expected is the total over both GPUs: 2 means one repeated clear on each, 0 means none. A
    // single-sampled colour target is the one case here that gets no repeat.
    struct Case {
        UINT kind, samples;
        const char* clear;
        unsigned expected;
    };
    const Case cases[] = {
        {kViewRenderTarget, 1, "ClearRenderTargetView", 0},
        {kViewRenderTarget, 4, "ClearRenderTargetView", 2},
        {kViewDepthStencil, 1, "ClearDepthStencilView", 2},
    };
    for (const Case& c : cases) {
        PlainResource* r = MakeResource(c.samples);
        MgpuViewDesc desc = RenderTarget(r);
        desc.Kind = c.kind;
        MgpuView10* view = CreateView10(device_, &desc, 0);
        ASSERT_NE(view, nullptr);
        // Marks the view as having a stored clear without performing one, so each clear in the log
        // comes from ReapplyOnGpus.
        view->PendingClearKind = c.kind == kViewDepthStencil ? 0x2u : 0x1u;
        simgpu::ClearLog();
        view->ReapplyOnGpus(device_, 0x3);
        Drain();
        EXPECT_EQ(simgpu::CallCount(c.clear), c.expected) << c.clear << " samples " << c.samples;
        view->Destroy(device_);
    }
}

// The four converters over kinds, dimensions and interfaces, then what the driver got.
TEST_F(ViewObjects, ConvertersFillTheCommonDescriptionByKindDimensionAndInterface) {
    using Convert = void (*)(MgpuDevice10*, const void*, MgpuViewDesc*);
    // words are the runtime's record after the dimension, and the expected values follow in the
    // order named below. Words a row leaves out are zero.
    struct Case {
        const char* name;
        Convert convert;
        UINT iface, dimension;
        UINT words[6];
        // Expected First, FirstSlice, MipCount, SliceCount, PlaneSlice, Flags, Dimension.
        UINT first, firstSlice, mips, slices, plane, flags, expectedDimension;
    };
    // Worked rows: "srv cube 10.1" reads {1, 3, 6, 2} as first mip 1, 3 mips, first slice 6 and 2
    // slices, while 10.0 ignores the last two words. "dsv 2d 11 flags" has its flags in front, and
    // 3 becomes 0x18, moved up by three bits. "uav buffer" keeps the low three bits, so 0xF gives
    // 7. The fourth word of "rtv 2d" counts as a plane only from 0xB0020.
    const Case cases[] = {
        {"srv buffer", &ConvertShaderResourceViewDesc10, 0xA0001, 1, {5, 9}, 5, 9, 0, 0, 0, 0, 1},
        {"srv 2d 10.0", &ConvertShaderResourceViewDesc10, 0xA0001, 3, {1, 2, 3, 4, 5}, 1, 2, 3, 4, 0, 0, 3},
        {"srv 2d wddm2 plane", &ConvertShaderResourceViewDesc10, 0xB0020, 3, {1, 2, 3, 4, 5}, 1, 2, 3, 4, 5, 0, 3},
        {"srv 3d", &ConvertShaderResourceViewDesc10, 0xB000A, 4, {2, 6}, 2, 0, 6, 1, 0, 0, 4},
        {"srv cube 10.0", &ConvertShaderResourceViewDesc10, 0xA0001, 5, {1, 3, 7, 7}, 1, 0, 3, 0, 0, 0, 5},
        {"srv cube 10.1", &ConvertShaderResourceViewDesc10, 0xA0002, 5, {1, 3, 6, 2}, 1, 6, 3, 2, 0, 0, 5},
        {"srv raw bufferex 11", &ConvertShaderResourceViewDesc10, 0xB000A, 6, {4, 8, 1}, 4, 8, 0, 0, 0, 1, 1},
        {"srv bufferex 10.1", &ConvertShaderResourceViewDesc10, 0xA0002, 6, {4, 8, 1}, 0, 0, 0, 0, 0, 0, 1},
        {"rtv 3d", &ConvertRenderTargetViewDesc10, 0xB000A, 4, {2, 3, 4}, 2, 3, 1, 4, 0, 0, 4},
        {"rtv 2d 11.1", &ConvertRenderTargetViewDesc10, 0xB000F, 3, {1, 2, 3, 9}, 1, 2, 1, 3, 0, 0, 3},
        {"rtv 2d wddm2", &ConvertRenderTargetViewDesc10, 0xB0020, 3, {1, 2, 3, 9}, 1, 2, 1, 3, 9, 0, 3},
        {"dsv 2d 10.0", &ConvertDepthStencilViewDesc10, 0xA0001, 3, {2, 3, 4}, 2, 3, 1, 4, 0, 0, 3},
        {"dsv 2d 11 flags", &ConvertDepthStencilViewDesc10, 0xB000A, 3, {3, 2, 3, 4}, 2, 3, 1, 4, 0, 0x18, 3},
        {"dsv 3d", &ConvertDepthStencilViewDesc10, 0xB000A, 4, {0, 2, 3, 4}, 0, 0, 0, 0, 0, 0, 4},
        {"uav buffer", &ConvertUnorderedAccessViewDesc10, 0xB000A, 1, {3, 5, 0xF}, 3, 5, 0, 0, 0, 7, 1},
        {"uav cube", &ConvertUnorderedAccessViewDesc10, 0xB000A, 5, {1, 2, 3}, 0, 0, 0, 0, 0, 0, 5},
        {"uav 3d", &ConvertUnorderedAccessViewDesc10, 0xB000A, 4, {1, 2, 3}, 1, 2, 1, 3, 0, 0, 4},
        {"unknown dimension", &ConvertRenderTargetViewDesc10, 0xB000A, 9, {1, 2, 3}, 0, 0, 0, 0, 0, 0, 0},
    };
    PlainResource* r = MakeResource();
    MgpuResource* memory = r;  // the runtime's resource memory holds the object
    for (const Case& c : cases) {
        BYTE args[48];
        RuntimeViewArgs(&memory, c.dimension, c.words, std::size(c.words), args);
        // The converters read the form of the record from the device's interface, so it is set
        // before each conversion; the same words give different results under another value.
        device_->DdiInterface = c.iface;
        MgpuViewDesc d = {};
        c.convert(device_, args, &d);
        EXPECT_EQ(d.Resource, r) << c.name;
        EXPECT_EQ(d.Subresource, 0xFFFFFFFFu) << c.name;
        EXPECT_EQ(d.Format, DxgiFormatToDdiFormat(DXGI_FORMAT_R8G8B8A8_UNORM)) << c.name;
        EXPECT_EQ(d.Dimension, c.expectedDimension) << c.name;
        EXPECT_EQ(d.First, c.first) << c.name;
        EXPECT_EQ(d.FirstSlice, c.firstSlice) << c.name;
        EXPECT_EQ(d.MipCount, c.mips) << c.name;
        EXPECT_EQ(d.SliceCount, c.slices) << c.name;
        EXPECT_EQ(d.PlaneSlice, c.plane) << c.name;
        EXPECT_EQ(d.Flags, c.flags) << c.name;
    }
    // A null resource handle gives a view of no resource.
    BYTE empty[48] = {};
    MgpuViewDesc d = {};
    ConvertRenderTargetViewDesc10(device_, empty, &d);
    EXPECT_EQ(d.Resource, nullptr);
    // Even with no resource the converter still sets the kind, so a view of nothing can be told
    // apart by its type.
    EXPECT_EQ(d.Kind, kViewRenderTarget);
}

// The runtime's arguments of each kind and dimension, converted and created on GPUs of every
// interface from 10.0 to WDDM 2.0: what each GPU's driver got in its own form.
class ViewForms : public ViewObjects, public ::testing::WithParamInterface<UINT> {
protected:
    // Both GPUs get the interface of the test parameter, so one run covers the driver's form for
    // one interface and the same expectation holds for both GPUs.
    DispatchOptions Options() const override {
        DispatchOptions options;
        options.interfaces = {GetParam(), GetParam()};
        return options;
    }
};

TEST_P(ViewForms, EachGpusDriverGetsTheRuntimesViewInItsInterfacesForm) {
    using Convert = void (*)(MgpuDevice10*, const void*, MgpuViewDesc*);
    constexpr UINT kAll = 0xFFFFFFFFu;
    // A row states both ends of the path: what the runtime passes and what the driver must
    // receive, with the common description in between left unchecked here. minIface and maxIface
    // are inclusive.
    struct Case {
        const char* name;
        Convert convert;
        const char* entry;
        UINT minIface, maxIface;  // the interfaces the row is for
        UINT dimension;           // the runtime's
        std::vector<UINT> words;  // the runtime's, after the dimension
        UINT driverDimension;
        std::vector<UINT> driverWords;  // the driver's first record words (0 where the form has a gap)
        int driverFlags;                // the form's flags word; -1 where the form has none
    };
    const Convert rtv = &ConvertRenderTargetViewDesc10, srv = &ConvertShaderResourceViewDesc10,
                  dsv = &ConvertDepthStencilViewDesc10, uav = &ConvertUnorderedAccessViewDesc10;
    const char* const R = "CreateRenderTargetView";
    const char* const S = "CreateShaderResourceView";
    const char* const D = "CreateDepthStencilView";
    const char* const U = "CreateUnorderedAccessView";
    // Worked row: "dsv 2d read-only" takes {3, 1, 1, 2}, where 3 is the flags word, and the driver
    // must see the words {1, 1, 2} with flags 3 again. "rtv 2d" below 0xB0020 loses its plane 9
    // and expects 0 there. On 10.1 the extended buffer reaches the driver as dimension 1 with an
    // empty range.
    const Case cases[] = {
        {"rtv buffer", rtv, R, 0, kAll, 1, {2, 5}, 1, {2, 5}, -1},
        {"rtv 1d", rtv, R, 0, kAll, 2, {1, 1, 3}, 2, {1, 1, 3}, -1},
        {"rtv 2d", rtv, R, 0, 0xB001F, 3, {1, 1, 3, 9}, 3, {1, 1, 3, 0}, -1},
        {"rtv 2d plane", rtv, R, 0xB0020, kAll, 3, {1, 1, 3, 9}, 3, {1, 1, 3, 9}, -1},
        {"rtv 3d", rtv, R, 0, kAll, 4, {1, 4, 6}, 4, {1, 4, 6}, -1},
        {"rtv cube", rtv, R, 0, kAll, 5, {0, 1, 5}, 5, {0, 1, 5}, -1},
        {"srv buffer", srv, S, 0, kAll, 1, {3, 7}, 1, {3, 7}, -1},
        {"srv 1d", srv, S, 0, kAll, 2, {1, 1, 2, 5}, 2, {1, 1, 2, 5}, -1},
        {"srv 2d", srv, S, 0, 0xB001F, 3, {1, 1, 2, 5}, 3, {1, 1, 2, 5}, -1},
        {"srv 2d plane", srv, S, 0xB0020, kAll, 3, {1, 1, 2, 5, 8}, 3, {1, 1, 2, 5, 8}, -1},
        {"srv 3d", srv, S, 0, kAll, 4, {1, 6}, 4, {1, 6}, -1},
        {"srv cube 10.0", srv, S, 0, 0xA0001, 5, {1, 2, 3, 4}, 5, {1, 2, 0, 0}, -1},
        {"srv cube arrays", srv, S, 0xA0002, kAll, 5, {1, 2, 3, 4}, 5, {1, 2, 3, 4}, -1},
        {"srv extended buffer 10.1", srv, S, 0xA0002, 0xA0002, 6, {3, 7, 1}, 1, {0, 0}, -1},
        {"srv raw buffer", srv, S, 0xB000A, kAll, 6, {3, 7, 1}, 6, {3, 7, 1}, -1},
        {"dsv 2d 10.x", dsv, D, 0, 0xA0002, 3, {1, 1, 2}, 3, {1, 1, 2}, -1},
        {"dsv 2d read-only", dsv, D, 0xB000A, kAll, 3, {3, 1, 1, 2}, 3, {1, 1, 2}, 3},
        {"dsv cube", dsv, D, 0xB000A, kAll, 5, {0, 0, 1, 5}, 5, {0, 1, 5}, 0},
        {"uav raw buffer", uav, U, 0xB000A, kAll, 1, {2, 6, 1}, 1, {2, 6, 1}, -1},
        {"uav 2d", uav, U, 0xB000A, 0xB001F, 3, {1, 1, 3, 9}, 3, {1, 1, 3, 0}, -1},
        {"uav 2d plane", uav, U, 0xB0020, kAll, 3, {1, 1, 3, 9}, 3, {1, 1, 3, 9}, -1},
        {"uav 3d", uav, U, 0xB000A, kAll, 4, {1, 4, 6}, 4, {1, 4, 6}, -1},
    };
    const UINT iface = GetParam();
    PlainResource* r = MakeResource(1, 2, 2);  // two mips, two array slices
    MgpuResource* memory = r;                    // the runtime's resource memory holds the object
    unsigned rows = 0;
    for (const Case& c : cases) {
        if (iface < c.minIface || iface > c.maxIface) continue;
        SCOPED_TRACE(c.name);
        ++rows;
        BYTE args[48];
        RuntimeViewArgs(&memory, c.dimension, c.words.data(), c.words.size(), args);
        MgpuViewDesc desc = {};
        c.convert(device_, args, &desc);
        // Cleared for each row, so that exactly one matching creation per GPU can be demanded
        // below.
        simgpu::ClearLog();
        MgpuView10* view = CreateView10(device_, &desc, 0);
        ASSERT_NE(view, nullptr);
        for (UINT g = 0; g < 2; ++g) {
            std::vector<simgpu::Call> made;
            for (const simgpu::Call& call : Calls(g)) {
                if (call.function == c.entry) made.push_back(call);
            }
            ASSERT_EQ(made.size(), 1u) << "GPU " << g;
            const simgpu::Call& got = made[0];
            EXPECT_EQ(got.result, S_OK) << "GPU " << g;
            EXPECT_EQ(got.Arg("resource"), textures_[g].second.Id) << "GPU " << g;
            EXPECT_EQ(got.Arg("dimension"), c.driverDimension);
            for (size_t i = 0; i < c.driverWords.size(); ++i) {
                const std::string word = "w" + std::to_string(i);
                // Presence is asserted before the value, so a word missing from the log is
                // reported as missing and is not confused with a word whose value is 0.
                ASSERT_TRUE(got.Has(word)) << word;
                EXPECT_EQ(got.Arg(word), c.driverWords[i]) << word;
            }
            // Checked in both directions: a form without a flags word must not show one, and a
            // form with one must, even when its value is 0 as in "dsv cube".
            EXPECT_EQ(got.Has("flags"), c.driverFlags >= 0);
            if (c.driverFlags >= 0) {
                EXPECT_EQ(got.Arg("flags"), uint64_t(c.driverFlags));
            }
        }
        view->Destroy(device_);
    }
    // Guards against a parameter for which the interface ranges filter out every row, which would
    // otherwise pass without testing anything.
    EXPECT_NE(rows, 0u);
}

INSTANTIATE_TEST_SUITE_P(Interfaces, ViewForms, ::testing::Values(0xA0001u, 0xA0002u, 0xB000Au, 0xB000Fu, 0xB0020u),
                         [](const ::testing::TestParamInfo<UINT>& info) {
                             // The suffix may hold only letters, digits and underscores, so the
                             // interface is printed as hex digits after an x: 0xB000A becomes
                             // xb000a.
                             std::ostringstream name;
                             name << "x" << std::hex << info.param;
                             return name.str();
                         });

TEST_F(ViewObjects, EachGpusDriverGetsTheViewsPlaceInItsOwnCopy) {
    PlainResource* r = MakeResource(1, 2, 2);  // two mips, two array slices
    struct Case {
        const char* entry;
        UINT kind, first, firstSlice, mips, slices;
        // The driver's own result for the view. With two mips per slice the subresource is mip +
        // slice * 2, so mip 1 of slice 1 is 1 + 1 * 2 = 3, and a view that starts at mip 0 of
        // slice 0 is 0.
        uint64_t mip, subresource, viewSlices;  // as the driver placed the view
    };
    const Case cases[] = {
        {"CreateRenderTargetView", kViewRenderTarget, 1, 1, 1, 1, 1, 3, 1},
        {"CreateShaderResourceView", kViewShaderResource, 0, 0, 2, 2, 0, 0, 2},
        {"CreateShaderResourceView", kViewShaderResource, 1, 1, 1, 1, 1, 3, 1},
    };
    for (const Case& c : cases) {
        MgpuViewDesc desc = RenderTarget(r);
        desc.Kind = c.kind;
        desc.First = c.first, desc.FirstSlice = c.firstSlice, desc.MipCount = c.mips, desc.SliceCount = c.slices;
        simgpu::ClearLog();
        MgpuView10* view = CreateView10(device_, &desc, 0);
        ASSERT_NE(view, nullptr) << c.entry;
        for (UINT g = 0; g < 2; ++g) {
            std::vector<simgpu::Call> made;
            for (const simgpu::Call& call : Calls(g)) {
                if (call.function == c.entry) made.push_back(call);
            }
            ASSERT_EQ(made.size(), 1u) << c.entry << " GPU " << g;
            EXPECT_EQ(made[0].result, S_OK) << c.entry;
            EXPECT_EQ(made[0].Arg("resource"), textures_[g].second.Id) << c.entry;
            EXPECT_EQ(made[0].Arg("mip"), c.mip) << c.entry;
            EXPECT_EQ(made[0].Arg("subresource"), c.subresource) << c.entry;
            EXPECT_EQ(made[0].Arg("slices"), c.viewSlices) << c.entry;
            EXPECT_EQ(made[0].Arg("format"), uint64_t(DXGI_FORMAT_R8G8B8A8_UNORM)) << c.entry;
        }
        view->Destroy(device_);
    }
}

TEST_F(ViewObjects, AMigrationWalkMovesViewsAndStateObjectsAlike) {
    int monitor = 0;
    // GpuMonitor only has to be non-null here. It points at a local int, so nothing may use it as
    // a thread, and TearDown clears it after the test.
    device_->GpuMonitor = reinterpret_cast<WorkerThread*>(&monitor);
    device_->Adapter->AppMigrationActive = 1;
    PlainResource* r = MakeResource();
    const MgpuViewDesc desc = RenderTarget(r);
    MgpuView10* view = CreateView10(device_, &desc, 0);
    ASSERT_NE(view, nullptr);
    auto form = std::make_unique<D3D10_DDI_SAMPLER_DESC>();
    void* sampler = device_->CreateSamplerState(form.get());
    ASSERT_NE(sampler, nullptr);
    ASSERT_EQ(MgpuRegistry::Count(device_->ObjectRegistry), 2u);

    simgpu::ClearLog();
    // The walk applies the new mask to each registered object, and both kinds are in the registry,
    // so GPU 1 loses the view and the sampler while GPU 0 keeps its own.
    MgpuRegistry::ForEachSetGpuMask(device_->ObjectRegistry, device_, 0x1);
    Drain();
    EXPECT_EQ(simgpu::CallCount("DestroyRenderTargetView", 1), 1u);
    EXPECT_EQ(simgpu::CallCount("DestroySampler", 1), 1u);
    EXPECT_EQ(simgpu::CallCount("DestroyRenderTargetView", 0) + simgpu::CallCount("DestroySampler", 0), 0u);
    MgpuRegistry::ForEachSetGpuMask(device_->ObjectRegistry, device_, 0x3);
    // No Drain is needed before this check, because objects are made again during the walk. The
    // log was cleared before the first walk, so the single entry is the new creation and not the
    // original one.
    EXPECT_EQ(ViewedResources(1).size(), 1u);
    EXPECT_EQ(simgpu::CallCount("CreateSampler", 1), 1u);
    EXPECT_NE(view->GetGpuHandle(device_, 1), 0u);

    view->Destroy(device_);
    device_->DestroySamplerState(sampler);
    EXPECT_EQ(MgpuRegistry::Count(device_->ObjectRegistry), 0u);
}

// --- state objects ------------------------------------------------------------------------------

TEST_F(ViewObjects, ASamplerThatFailsOnGpu1IsReleasedOnGpu0AndTheSlotAnswersNull) {
    simgpu::FailCall("CalcPrivateSamplerSize", 0, 1, 1);
    auto form = std::make_unique<D3D10_DDI_SAMPLER_DESC>();  // exactly the form's bytes
    // A pattern instead of zeros, in a heap object of exactly the form's size, so a read beyond
    // the form lands outside the allocation and can be noticed by a memory checker.
    std::memset(form.get(), 0x11, sizeof *form);
    EXPECT_EQ(device_->CreateSamplerState(form.get()), nullptr);
    Drain();
    // GPU 0 succeeds before GPU 1 fails, so the sampler on GPU 0 has to be released again;
    // otherwise it would be left behind with no object that refers to it.
    EXPECT_EQ(simgpu::CallCount("CreateSampler", 0), 1u);
    EXPECT_EQ(simgpu::CallCount("CreateSampler", 1), 0u);
    EXPECT_EQ(simgpu::CallCount("DestroySampler", 0), 1u);
    device_->DestroySamplerState(nullptr);  // accepted
}

TEST_F(ViewObjects, AStateObjectShrinksAndGrowsBackFromItsCreationCopy) {
    int monitor = 0;
    device_->GpuMonitor = reinterpret_cast<WorkerThread*>(&monitor);
    device_->Adapter->AppMigrationActive = 1;
    auto form = std::make_unique<D3D10_DDI_SAMPLER_DESC>();
    std::memset(form.get(), 0x5A, sizeof *form);
    void* desc = device_->CreateSamplerState(form.get());
    ASSERT_NE(desc, nullptr);
    EXPECT_EQ(MgpuRegistry::Count(device_->ObjectRegistry), 1u);
    // The caller's handle is the address of the description, not of the object, and FromDesc goes
    // back from one to the other. The destroy call and the policy use the description's address as
    // well.
    auto* sampler = MgpuSampler::FromDesc(desc);
    ASSERT_NE(sampler->CreationCopy, nullptr);
    // The kept copy is the form, the rest of the block zero.
    const BYTE* copy = static_cast<const BYTE*>(sampler->CreationCopy->LayerDesc);
    EXPECT_EQ(std::memcmp(copy, form.get(), sizeof *form), 0);
    // The form is filled with 0x5A, so any byte copied from beyond it would most likely not be
    // zero and would show up here.
    for (SIZE_T i = sizeof *form; i < SamplerTraits10::kCopyBytes; ++i) ASSERT_EQ(copy[i], 0) << i;

    const UINT64 gpu0 = sampler->GpuHandles[0];
    simgpu::ClearLog();
    sampler->SetGpuMask(device_, 0x1);
    Drain();
    EXPECT_EQ(simgpu::CallCount("DestroySampler", 1), 1u);
    EXPECT_EQ(simgpu::CallCount("DestroySampler", 0), 0u);
    EXPECT_EQ(sampler->GpuHandles[1], 0u);

    sampler->SetGpuMask(device_, 0x3);
    // Growing the mask must not recreate what already exists: GPU 0 keeps the very handle it had
    // before the shrink.
    EXPECT_EQ(sampler->GpuHandles[0], gpu0);
    ASSERT_NE(sampler->GpuHandles[1], 0u);
    std::vector<simgpu::Call> created;
    for (const simgpu::Call& c : Calls(1)) {
        if (c.function == "CreateSampler") created.push_back(c);
    }
    ASSERT_EQ(created.size(), 1u);
    // The driver on GPU 1 must get the same bytes as at the first creation, which is what the kept
    // copy is for; size and content are both compared.
    ASSERT_EQ(created[0].data.size(), sizeof *form);
    EXPECT_EQ(std::memcmp(created[0].data.data(), form.get(), sizeof *form), 0);
    EXPECT_EQ(StateObjectOnGpu(desc, 1), sampler->GpuHandles[1]) << "the dispatch resolves the description it binds by";

    device_->DestroySamplerState(desc);
    Drain();
    EXPECT_EQ(policy_->Destroyed, std::vector<const void*>{desc});
    EXPECT_EQ(MgpuRegistry::Count(device_->ObjectRegistry), 0u);
    // The log has been running since before the shrink: one destroy on GPU 1 then, and one on each
    // GPU now, 1 + 2 = 3.
    EXPECT_EQ(simgpu::CallCount("DestroySampler"), 3u);
}

TEST_F(ViewObjects, WithoutAMonitorOrMigrationAStateObjectKeepsNoCopyAndStaysUnregistered) {
    // One row per kind of state object. The create and destroy methods are called through member
    // pointers, and object returns the common head of the three types, so the same loop can look
    // at CreationCopy. bytes is the size of the layer's form, which the zeroed buffer must cover.
    struct Case {
        const char* create;
        void* (MgpuDevice10::*make)(const void*);
        void (MgpuDevice10::*destroy)(void*);
        SIZE_T bytes;
        MgpuStateObjectHead10* (*object)(const void* desc);
    };
    const Case cases[] = {
        {"CreateRasterizerState", &MgpuDevice10::CreateRasterizerState, &MgpuDevice10::DestroyRasterizerState,
         sizeof(D3DWDDM2_0DDI_RASTERIZER_DESC),
         [](const void* d) -> MgpuStateObjectHead10* { return MgpuRasterizerState::FromDesc(d); }},
        {"CreateDepthStencilState", &MgpuDevice10::CreateDepthStencilState, &MgpuDevice10::DestroyDepthStencilState,
         sizeof(D3D10_DDI_DEPTH_STENCIL_DESC),
         [](const void* d) -> MgpuStateObjectHead10* { return MgpuDepthStencilState::FromDesc(d); }},
        {"CreateBlendState", &MgpuDevice10::CreateBlendState, &MgpuDevice10::DestroyBlendState, sizeof(LayerBlendDesc),
         [](const void* d) -> MgpuStateObjectHead10* { return MgpuBlendState::FromDesc(d); }},
    };
    for (const Case& c : cases) {
        std::vector<BYTE> form(c.bytes, 0);
        simgpu::ClearLog();
        void* desc = (device_->*c.make)(form.data());
        ASSERT_NE(desc, nullptr) << c.create;
        EXPECT_EQ(simgpu::CallCount(c.create, 0), 1u) << c.create;
        EXPECT_EQ(simgpu::CallCount(c.create, 1), 1u) << c.create;
        // With neither a monitor nor a migration the masks are not going to change, so the object
        // needs no copy to be rebuilt from and no place in the registry.
        EXPECT_EQ(MgpuRegistry::Count(device_->ObjectRegistry), 0u) << c.create;
        EXPECT_EQ(c.object(desc)->CreationCopy, nullptr) << c.create;
        (device_->*c.destroy)(desc);
    }
}

TEST_F(ViewObjects, AnElementLayoutOfSlot156IsMadePerGpuAndGrowsFromItsCopy) {
    LayerElementLayout layer = {};
    layer.Count = 1;
    layer.Elements[0] = {0, 0, DxgiFormatToDdiFormat(DXGI_FORMAT_R32G32B32A32_FLOAT), 0, 0, 0};
    ElementLayoutRequest10 request = {0, &layer};

    // A failure on GPU 1 gives null and releases GPU 0's layout.
    simgpu::FailCall("CalcPrivateElementLayoutSize", 0, 1, 1);
    // The same request is used again after this failure, so the failed attempt must leave both the
    // request and the layout it points to usable.
    EXPECT_EQ(device_->CreateElementLayoutObject(&request), nullptr);
    Drain();
    EXPECT_EQ(simgpu::CallCount("DestroyElementLayout", 0), 1u);

    int monitor = 0;
    // The monitor alone is enough for the copy to be kept; AppMigrationActive is not set in this
    // test.
    device_->GpuMonitor = reinterpret_cast<WorkerThread*>(&monitor);
    auto* layout = static_cast<MgpuElementLayout10*>(device_->CreateElementLayoutObject(&request));
    ASSERT_NE(layout, nullptr);
    ASSERT_NE(layout->CreationCopy, nullptr);
    EXPECT_NE(LayoutOnGpu(layout, 0), 0u);
    EXPECT_NE(LayoutOnGpu(layout, 1), 0u);
    simgpu::ClearLog();
    layout->SetGpuMask(device_, 0x1);
    // The copy is what makes this step possible: GPU 1's layout is rebuilt from it, and GPU 0 sees
    // no new creation because its layout never went away.
    layout->SetGpuMask(device_, 0x3);
    Drain();
    EXPECT_EQ(simgpu::CallCount("DestroyElementLayout", 1), 1u);
    EXPECT_EQ(simgpu::CallCount("CreateElementLayout", 1), 1u);
    EXPECT_EQ(simgpu::CallCount("CreateElementLayout", 0), 0u);
    DestroyElementLayoutObject(layout, device_);
    Drain();
    // One destroy from the shrink plus one per GPU from the final destroy.
    EXPECT_EQ(simgpu::CallCount("DestroyElementLayout"), 3u);
}

TEST_F(ViewObjects, AShaderCacheSessionFailsCleanlyWhileTheGpusGiveNone) {
    // Allocated from the private heap and not with new, because DestroyShaderCacheSession10 frees
    // the session itself. The pointer is invalid after that call and must not be freed here.
    auto* session = static_cast<ShaderCacheSession*>(PrivateHeapAlloc(sizeof(ShaderCacheSession)));
    ASSERT_NE(session, nullptr);
    session->Device = device_;
    const UINT64 args[2] = {0x5E55, 0};
    // A return of 0 means that no session was made. The blocks must then be null on every GPU, so
    // that the destroy below finds nothing of a GPU to release.
    EXPECT_EQ(CreateShaderCacheSession10(session, args), 0u);
    for (void* block : session->GpuBlocks) EXPECT_EQ(block, nullptr);
    DestroyShaderCacheSession10(session);  // ASan: freed once, nothing else touched
}

TEST(ViewHandleTypes, OnlyTheViewTypesPassTheFilter) {
    for (UINT type = 0; type < 40; ++type) {
        // These seven values come back unchanged and the others become 0. Going up to 39 covers
        // the gaps between them and the values just after 18, and the check below the loop adds
        // the largest UINT.
        const bool view = type == 1 || type == 2 || type == 3 || type == 12 || type == 16 || type == 17 || type == 18;
        EXPECT_EQ(FilterHandleType(type), view ? type : 0u) << type;
    }
    EXPECT_EQ(FilterHandleType(0xFFFFFFFFu), 0u);
}

TEST(CopyDescriptor, TheBlitRecordGivesTheDescriptorByItsKind) {
    // The order is left, top, front, right, bottom, back. The descriptor takes indices 0, 1, 3 and
    // 4, so the distinct numbers reveal a mix-up with the depth values at 2 and 5.
    const UINT box[6] = {10, 20, 0, 110, 220, 1};
    const UINT point[6] = {1, 2, 0, 0, 0, 0};
    // Made-up addresses that are compared but never read: the builder may only copy these
    // pointers, and a dereference would crash the test.
    auto* dst = reinterpret_cast<MgpuResource*>(0x1000);
    auto* src = reinterpret_cast<MgpuResource*>(0x2000);
    const CopyRegion10 present = {3, 5, box, nullptr, 2};
    const CopyRegion10 withPoint = {3, 5, box, point, 0};
    const CopyRegion10 noPoint = {3, 5, box, nullptr, 0};
    struct Case {
        const char* name;
        BlitRecord10 blit;
        UINT kind;
        bool blitBlock;
        UINT flags;
    };
    // The last number of a record makes it a present blit when bit 0 is set: 1 gives flags 0x4,
    // and 3 gives 0x100004. A region becomes the region kind only when it comes with a source
    // point; without one the descriptor is plain, yet it still carries the region pointer.
    const Case cases[] = {
        {"whole copy", {dst, src, nullptr, 2, 0}, kCopyDescriptorPlain, false, 0},
        {"region with point", {dst, src, &withPoint, 0, 0}, kCopyDescriptorRegion, false, 0},
        {"region without point", {dst, src, &noPoint, 0, 0}, kCopyDescriptorPlain, false, 0},
        {"present blit", {dst, src, &present, 0, 1}, kCopyDescriptorPresentBlit, true, 0x4},
        {"present blit, second form", {dst, src, &present, 0, 3}, kCopyDescriptorPresentBlit, true, 0x100004},
    };
    for (const Case& c : cases) {
        CopyDescriptor10 d;
        // Filled with a nonzero pattern so that a field the builder forgets to write is noticed. A
        // Blit pointer left untouched would be non-null and fail the check for the cases that have
        // no blit block.
        std::memset(&d, 0xCD, sizeof d);
        BuildCopyDescriptor10(c.blit, &d);
        EXPECT_EQ(d.Kind, c.kind) << c.name;
        EXPECT_EQ(d.Copy.Destination, dst) << c.name;
        EXPECT_EQ(d.Copy.Source, src) << c.name;
        EXPECT_EQ(d.Copy.Region, c.blit.Region) << c.name;
        EXPECT_EQ(d.Copy.CopyFlags, c.blit.CopyFlags) << c.name;
        EXPECT_EQ(d.Blit != nullptr, c.blitBlock) << c.name;
        if (!d.Blit) continue;
        EXPECT_EQ(d.Blit->Left, 10u);
        EXPECT_EQ(d.Blit->Top, 20u);
        EXPECT_EQ(d.Blit->Right, 110u);
        EXPECT_EQ(d.Blit->Bottom, 220u);
        EXPECT_EQ(d.Blit->DestinationSubresource, 3u);
        EXPECT_EQ(d.Blit->SourceSubresource, 5u);
        EXPECT_EQ(d.Blit->Rotation, 2u);
        EXPECT_EQ(d.Blit->BlitFlags, c.flags) << c.name;
        // Five fields in one check: the OR is zero only if each of them was cleared.
        EXPECT_EQ(d.Blit->Reserved[0] | d.Blit->Reserved[1] | d.Blit->Zero[0] | d.Blit->Zero[1] | d.Blit->Zero[2], 0u);
    }
}

}  // namespace
}  // namespace d3d10test
